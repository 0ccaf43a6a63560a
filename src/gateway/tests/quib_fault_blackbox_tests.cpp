// Faults injected into a two-gateway quib tunnel (X: TCP in, quib out; Y:
// quib in, TCP out to an echo server), as a black box: the forward server
// dies mid-transfer; loss, reordering and duplication of the quib datagrams
// (a UDP proxy between X and Y); the path cut for 5 s (and, run by hand,
// 70 s); SIGTERM under load. Each time the sessions end with the right
// outcome, the bytes that arrive are the bytes sent, and the daemons keep
// serving. Run the long cut with --gtest_also_run_disabled_tests.
#include <gtest/gtest.h>

#include <csignal>

#include "quib_tunnel_test_util.h"

namespace {

using namespace tunnel_test;

constexpr const char* kSession = "session_buffer_size = \"256KB\"\nmax_transfer_size = \"64KB\"";

// X and Y; with `proxied`, X reaches Y through an impairment proxy.
struct Pair {
  std::uint16_t x_port = FreePort(), y_port = FreePort(), x_admin = FreePort(), y_admin = FreePort();
  std::uint16_t target;
  std::unique_ptr<ImpairProxy> proxy;
  std::unique_ptr<Daemon> y, x;
  explicit Pair(std::uint16_t target_port, bool proxied = false) : target(target_port) {
    if (proxied) proxy = std::make_unique<ImpairProxy>(y_port);
    StartY();
    x = std::make_unique<Daemon>(GeneralToml(x_admin) +
                                 BridgeToml("x", {"tcp", x_port, ""}, "\"127.0.0.1\"",
                                            {Via(), proxy ? proxy->port() : y_port, ""}, kSession));
  }
  void StartY() {
    y = std::make_unique<Daemon>(GeneralToml(y_admin) + BridgeToml("y", {Via(), y_port, ""}, "\"127.0.0.1\"",
                                                                   {"tcp", target, ""}, kSession));
  }
  bool Ready() { return y->Ready() && x->Ready(); }
  std::string Output() const { return "--- X:\n" + x->Output() + "\n--- Y:\n" + y->Output(); }
  double Metric(std::uint16_t admin, const std::string& family, const std::string& bridge) const {
    return MetricValue(Scrape(admin), family, {fmt::format("bridge=\"{}\"", bridge)}).value_or(-1);
  }
  // Both daemons back to no active session.
  bool Idle(std::chrono::milliseconds deadline = 90s) const {
    for (auto end = Clock::now() + deadline; Clock::now() < end; std::this_thread::sleep_for(200ms)) {
      if (Metric(x_admin, "quibio_gateway_active_sessions", "x") == 0 &&
          Metric(y_admin, "quibio_gateway_active_sessions", "y") == 0) {
        return true;
      }
    }
    return false;
  }
};

// Runs `sessions` endless exchanges in the background until each ends.
struct Load {
  std::vector<std::atomic<std::uint64_t>> progress;
  std::vector<Transfer> results;
  std::vector<std::thread> threads;
  Load(std::uint16_t port, int sessions, std::chrono::milliseconds idle = 90s)
      : progress(sessions), results(sessions) {
    for (int i = 0; i < sessions; ++i) {
      threads.emplace_back(
          [this, port, i, idle] { results[i] = StreamEcho(port, 1ull << 40, 500 + i, idle, &progress[i]); });
    }
  }
  ~Load() { Join(); }
  bool Flowing(std::uint64_t bytes, std::chrono::milliseconds deadline = 90s) {
    for (auto end = Clock::now() + deadline; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
      bool all = true;
      for (auto& p : progress) all = all && p >= bytes;
      if (all) return true;
    }
    return false;
  }
  void Join() {
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
  // Every session ended by its peer (not stalled), with nothing corrupted
  // before the end.
  void ExpectEndedCleanly() {
    Join();
    for (std::size_t i = 0; i < results.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(results[i].peer_closed);
      EXPECT_FALSE(results[i].timed_out);
      EXPECT_LT(results[i].mismatch_at, 0);
    }
  }
};

TEST(QuibFaults, ForwardServerKilledMidTransferEndsTheSessionAndTheTunnelServesOn) {
  auto echo = std::make_unique<EchoServer>();
  const auto target = echo->port();
  Pair p(target);
  ASSERT_TRUE(p.Ready()) << p.Output();
  {
    Load load(p.x_port, 2);
    ASSERT_TRUE(load.Flowing(1 << 20)) << p.Output();
    echo->Kill();  // resets its connections
    load.ExpectEndedCleanly();
  }
  EXPECT_TRUE(p.Idle()) << p.Output();
  EXPECT_GE(p.Metric(p.y_admin, "quibio_gateway_errors", "y"), 1) << "the reset was not counted";
  // A server back on the same port gets new sessions through the same daemons.
  echo = std::make_unique<EchoServer>(target);
  const Transfer again = StreamEcho(p.x_port, 1 << 20, 7);
  EXPECT_TRUE(again.ok(1 << 20)) << p.Output();
}

// Loss, reordering and duplication of quib datagrams, alone and together,
// both directions: the exchange still arrives whole and in order.
TEST(QuibFaults, ImpairedPathStillDeliversEveryByteInOrder) {
  EchoServer echo;
  Pair p(echo.port(), true);
  ImpairProxy& proxy = *p.proxy;
  ASSERT_TRUE(p.Ready()) << p.Output();
  struct Case {
    const char* name;
    ImpairProxy::Impairment impairment;
  };
  const Case cases[] = {
      {"10% loss", {100, 0, 0}},
      {"10% reordered", {0, 100, 0}},
      {"10% duplicated", {0, 0, 100}},
      {"5% loss, 5% reordered, 5% duplicated", {50, 50, 50}},
  };
  std::uint64_t seed = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proxy.Set(c.impairment);
    const std::uint64_t dropped = proxy.dropped();
    const Transfer r = StreamEcho(p.x_port, 4 << 20, ++seed, 90s);
    EXPECT_TRUE(r.ok(4 << 20)) << "received " << r.received << " mismatch at " << r.mismatch_at
                               << (r.timed_out ? " (stalled)" : "") << "\n"
                               << p.Output();
    if (c.impairment.loss_permille) {
      EXPECT_GT(proxy.dropped(), dropped);
    }
  }
  proxy.Set({});
  EXPECT_TRUE(p.Idle()) << p.Output();
  EXPECT_EQ(p.Metric(p.x_admin, "quibio_gateway_errors", "x"), 0);
  EXPECT_EQ(p.Metric(p.y_admin, "quibio_gateway_errors", "y"), 0);
}

// The path between X and Y cut mid-transfer for `cut`; `survives` says
// whether the session is to ride it out (then every byte arrives) or end
// (then both daemons end it and serve new sessions once the path is back).
void CutThePath(std::chrono::seconds cut, bool survives) {
  EchoServer echo;
  Pair p(echo.port(), true);
  ImpairProxy& proxy = *p.proxy;
  ASSERT_TRUE(p.Ready()) << p.Output();
  const std::uint64_t bytes = 16 << 20;
  std::atomic<std::uint64_t> progress{0};
  Transfer r;
  std::thread client([&] { r = StreamEcho(p.x_port, bytes, 60, cut + 60s, &progress); });
  for (auto end = Clock::now() + 90s; progress < (1 << 20) && Clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
  }
  proxy.Cut(true);
  std::this_thread::sleep_for(cut);
  proxy.Cut(false);
  client.join();
  EXPECT_LT(r.mismatch_at, 0);
  EXPECT_FALSE(r.timed_out) << p.Output();
  if (survives) {
    EXPECT_TRUE(r.ok(bytes)) << "received " << r.received << "\n" << p.Output();
  } else {
    EXPECT_TRUE(r.peer_closed);
    EXPECT_LT(r.received, bytes);
    EXPECT_TRUE(echo.WaitLive(0, 90s)) << p.Output();
    EXPECT_TRUE(StreamEcho(p.x_port, 1 << 20, 61).ok(1 << 20)) << p.Output();
  }
  EXPECT_TRUE(p.Idle()) << p.Output();
}

TEST(QuibFaults, PathCutForFiveSecondsIsRiddenOut) { CutThePath(5s, true); }

TEST(QuibFaults, DISABLED_PathCutForSeventySecondsEndsTheSession) { CutThePath(70s, false); }

TEST(QuibFaults, SigtermUnderLoadEndsEachDaemonCleanly) {
  EchoServer echo;
  Pair p(echo.port());
  ASSERT_TRUE(p.Ready()) << p.Output();
  {
    // Y stops first: X's sessions lose their far end and end; X serves on.
    Load load(p.x_port, 4);
    ASSERT_TRUE(load.Flowing(1 << 20)) << p.Output();
    EXPECT_EQ((*p.y)->Stop(SIGTERM, 90s), 0) << p.Output();
    load.ExpectEndedCleanly();
    EXPECT_TRUE(echo.WaitLive(0, 90s));
  }
  EXPECT_TRUE((*p.x)->Running());
  for (auto end = Clock::now() + 90s; Clock::now() < end; std::this_thread::sleep_for(200ms)) {
    if (p.Metric(p.x_admin, "quibio_gateway_active_sessions", "x") == 0) break;
  }
  EXPECT_EQ(p.Metric(p.x_admin, "quibio_gateway_active_sessions", "x"), 0) << p.Output();
  // Y back on its port; then X stops under load.
  p.StartY();
  ASSERT_TRUE(p.y->Ready());
  Load load(p.x_port, 4);
  ASSERT_TRUE(load.Flowing(1 << 20)) << p.Output();
  EXPECT_EQ((*p.x)->Stop(SIGTERM, 90s), 0) << p.Output();
  load.ExpectEndedCleanly();
  EXPECT_TRUE(echo.WaitLive(0, 90s)) << "Y kept sessions of a stopped X\n" << p.Output();
}

}  // namespace
