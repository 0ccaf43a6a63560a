// Two daemons joined by quib on the paths real hosts have, as a black box:
// gateway X (TCP in, quib out) and gateway Y (quib in on 127.0.0.1, TCP out
// to an echo server). A first forward host that refuses (nothing listens
// on its port: the kernel answers port-unreachable) costs a connection
// seconds, not the handshake's 30 s, plain and with DTLS; a silent first
// host still holds it. A path whose MTU is below the largest probe (a UDP
// proxy between X and Y drops the larger datagrams) brings a session up as
// fast as a 1500-byte path, and bulk moves with the smaller blocks. A path
// that starts dropping the larger datagrams under a running transfer ends
// the session at both gateways with its reason, well within the watchdog's
// minute, while a lossy path of full size keeps its sessions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <initializer_list>
#include <optional>
#include <thread>

#include "quib_tunnel_test_util.h"

namespace {

using namespace tunnel_test;

constexpr const char* kSession = "session_buffer_size = \"256KB\"\nmax_transfer_size = \"64KB\"";

// X and Y; X forwards to `hosts` (a TOML value) at Y's port, or through a
// proxy in front of Y.
struct Pair {
  struct Options {
    std::string hosts = "\"127.0.0.1\"";
    bool dtls = false;
    bool proxied = false;
  };
  std::uint16_t x_port = FreePort(), y_port = FreePort();
  std::unique_ptr<ImpairProxy> proxy;
  std::unique_ptr<Daemon> y, x;
  Pair(std::uint16_t target, const Options& o) {
    if (o.proxied) proxy = std::make_unique<ImpairProxy>(y_port);
    y = std::make_unique<Daemon>(GeneralToml() + BridgeToml("y",
                                                            {"quib", y_port, o.dtls ? Keys("server") : ""},
                                                            "\"127.0.0.1\"", {"tcp", target, ""}, kSession));
    x = std::make_unique<Daemon>(
        GeneralToml() + BridgeToml("x", {"tcp", x_port, ""}, o.hosts,
                                   {"quib", proxy ? proxy->port() : y_port, o.dtls ? Keys("client") : ""},
                                   kSession));
  }
  bool Ready() { return y->Ready() && x->Ready(); }
  std::string Output() const { return "--- X:\n" + x->Output() + "\n--- Y:\n" + y->Output(); }
};

// Seconds from the connection to X until `bytes` came back whole through
// the tunnel; nullopt when they did not (nothing moved for `idle`).
std::optional<double> EchoSeconds(std::uint16_t port, std::uint64_t bytes, std::chrono::milliseconds idle,
                                  std::uint64_t seed = 7) {
  const auto t0 = Clock::now();
  const Transfer r = StreamEcho(port, bytes, seed, idle);
  if (!r.ok(bytes)) return std::nullopt;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

class FirstForwardHost : public ::testing::TestWithParam<bool> {};  // parameter: DTLS

// Every connection tries the refusing host first (the hosts are resolved
// again for each): each comes through within 5 s, two in a row.
TEST_P(FirstForwardHost, RefusedOneFallsOverWithinSeconds) {
  const bool dtls = GetParam();
  for (const char* hosts : {R"(["127.0.0.3", "127.0.0.1"])", R"(["::1", "127.0.0.1"])"}) {
    SCOPED_TRACE(hosts);
    EchoServer echo;
    Pair t(echo.port(), {hosts, dtls});
    ASSERT_TRUE(t.Ready()) << t.Output();
    for (int i = 0; i < 2; ++i) {
      const auto took = EchoSeconds(t.x_port, 1000, 8s, 10 + i);
      ASSERT_TRUE(took) << "connection " << i << " not through\n" << t.Output();
      RecordProperty(fmt::format("{}_{}_s", hosts[2] == ':' ? "v6_first" : "v4_first", i),
                     fmt::format("{:.2f}", *took));
      EXPECT_LT(*took, 5.0) << "connection " << i << "\n" << t.Output();
    }
    // Each refused attempt was reported as such.
    EXPECT_GE(CountOf(t.x->Output(), "Data reception error"), 2) << t.Output();
  }
}

// A first host that takes the datagrams and never answers (no
// port-unreachable either) is not taken for a refusing one: the
// connection still waits for the handshake's deadline there.
TEST_P(FirstForwardHost, SilentOneStillHoldsTheConnection) {
  const bool dtls = GetParam();
  EchoServer echo;
  Pair t(echo.port(), {R"(["127.0.0.4", "127.0.0.1"])", dtls});
  const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto a = Loopback(t.y_port, "127.0.0.4");
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_TRUE(t.Ready()) << t.Output();
  EXPECT_FALSE(EchoSeconds(t.x_port, 1000, 3s)) << "fell over from a silent host\n" << t.Output();
  ::close(silent);
}

INSTANTIATE_TEST_SUITE_P(PlainAndDtls, FirstForwardHost, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Dtls" : "Plain"; });

// A path below the largest probe (1492 bytes): a session is up about as
// fast as on a full path (the fastest of three new sessions, as a loaded
// machine slows some: probing alone took 2.7 s before), and bulk goes
// through with the blocks the path takes. 0: no limit.
TEST(SmallPathMtu, SessionIsUpWithinASecondAndBulkMoves) {
  for (const int mtu : {0, 1400, 576}) {
    SCOPED_TRACE(mtu);
    EchoServer echo;
    Pair t(echo.port(), {.proxied = true});
    t.proxy->Set({.path_mtu = mtu});
    ASSERT_TRUE(t.Ready()) << t.Output();
    double first = 1e9;
    for (int i = 0; i < 3; ++i) {
      const auto took = EchoSeconds(t.x_port, 100, 10s, 20 + i);
      ASSERT_TRUE(took) << t.Output();
      first = std::min(first, *took);
    }
    RecordProperty(fmt::format("mtu_{}_first_echo_s", mtu), fmt::format("{:.2f}", first));
    EXPECT_LT(first, 1.0) << t.Output();
    EXPECT_EQ(t.proxy->dropped() > 0, mtu != 0) << "datagrams dropped as too large for the path";
    const std::uint64_t bulk = 4 << 20;
    const auto took = EchoSeconds(t.x_port, bulk, 20s, 3);
    EXPECT_TRUE(took) << "bulk did not come back whole\n" << t.Output();
  }
}

// Seconds since t.
double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Whether d's output came to satisfy every one of `checks` within `bound`
// (the daemons flush their logs once a second).
bool OutputHolds(const Daemon& d, std::initializer_list<std::function<bool(const std::string&)>> checks,
                 std::chrono::seconds bound = 10s) {
  for (const auto end = Clock::now() + bound;; std::this_thread::sleep_for(100ms)) {
    const std::string out = d.Output();
    if (std::all_of(checks.begin(), checks.end(), [&](const auto& f) { return f(out); })) return true;
    if (Clock::now() >= end) return false;
  }
}

// The path between X and Y shrinks to 1400 bytes, or to 1000 (below all but
// the smallest probing sizes), in the middle of a long echo (a tunnel or VPN
// coming up on the way) and drops the larger datagrams without a word (no
// ICMP, nothing fragmented: a black hole). The blocks already cut at the
// full size cannot cross any more: the transfer either still completes
// byte-exact or both gateways close the connection within 60 s, the reason
// in the log; before, it stalled until the client gave up (at 1000 bytes
// for 200 s and more, with nothing logged).
TEST(ShrinkingPath, ATransferCompletesOrBothGatewaysCloseItWithTheReason) {
  for (const auto& [dtls, mtu] : {std::pair{false, 1400}, {true, 1400}, {false, 1000}, {true, 1000}}) {
    SCOPED_TRACE(fmt::format("{} {}", dtls ? "DTLS" : "plain", mtu));
    EchoServer echo;
    Pair t(echo.port(), {.dtls = dtls, .proxied = true});
    ASSERT_TRUE(t.Ready()) << t.Output();
    const std::uint64_t bytes = 1ULL << 30;
    std::atomic<std::uint64_t> progress{0};
    Transfer r;
    std::thread client([&] { r = StreamEcho(t.x_port, bytes, 11, 100s, &progress); });
    const auto start = Clock::now();
    while (progress < (4u << 20) && SecondsSince(start) < 60) std::this_thread::sleep_for(20ms);
    const std::uint64_t before = progress;
    t.proxy->Set({.path_mtu = mtu});
    const auto dropped = Clock::now();
    client.join();
    const double took = SecondsSince(dropped);
    const std::string name = fmt::format("{}_{}", dtls ? "dtls" : "plain", mtu);
    RecordProperty(name + "_end_after_drop_s", fmt::format("{:.1f}", took));
    RecordProperty(name + "_bytes", fmt::format("{} of {}", r.received, bytes));
    ASSERT_GE(before, 4u << 20) << "the transfer never got going\n" << t.Output();
    EXPECT_LT(r.mismatch_at, 0) << "bytes came back wrong at " << r.mismatch_at;
    if (r.ok(bytes)) continue;
    EXPECT_FALSE(r.timed_out) << "the connection stalled for 100 s after the drop\n" << t.Output();
    EXPECT_TRUE(r.peer_closed);
    EXPECT_LT(took, 60.0) << t.Output();
    // Each gateway ended its session (its statistics line comes at the
    // end), with a reason: the one that found the path shrunk says so, the
    // other learns through the close exchange that its data stopped short.
    const auto ended = [](const std::string& out) { return CountOf(out, ":Stats ") >= 1; };
    const auto reason = [](const std::string& out) {
      return CountOf(out, "Path no longer passes") + CountOf(out, "receive direction incomplete") >= 1;
    };
    for (const Daemon* d : {t.x.get(), t.y.get()})
      EXPECT_TRUE(OutputHolds(*d, {ended, reason})) << t.Output();
    EXPECT_GE(CountOf(t.Output(), "Path no longer passes 1492-byte datagrams"), 1) << t.Output();
  }
}

// A path of full size that loses a fifth of the datagrams each way is slow,
// not shrunk: its blocks get through in the end, and no session ends.
TEST(ShrinkingPath, ALossyFullSizePathIsNotTakenForAShrunkOne) {
  EchoServer echo;
  Pair t(echo.port(), {.proxied = true});
  t.proxy->Set({.loss_permille = 200});
  ASSERT_TRUE(t.Ready()) << t.Output();
  const auto took = EchoSeconds(t.x_port, 2 << 20, 60s, 13);
  EXPECT_TRUE(took) << "bulk did not come back whole\n" << t.Output();
  if (took) RecordProperty("lossy_2MB_s", fmt::format("{:.1f}", *took));
  EXPECT_EQ(CountOf(t.Output(), "Path no longer passes"), 0) << t.Output();
  EXPECT_EQ(CountOf(t.Output(), "Session error"), 0) << t.Output();
}

}  // namespace
