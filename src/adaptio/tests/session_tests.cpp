// Session base and manager: numbering, the sent-bytes window, state and error
// reports, and the manager's registration rules. No sockets.
#include "quibio/adaptio/s2s/session.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "quibio/adaptio/s2s/relay_buffer.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace adaptio::s2s {
namespace {

using namespace std::chrono_literals;

// Resident bytes of this process.
long ResidentBytes() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Direction buffers cost memory only where bytes were put, and all of it goes
// back to the system with the buffer: idle sessions stay cheap and a burst of
// them leaves nothing behind.
TEST(RelayBuffer, CostsMemoryOnlyWhereWrittenAndReturnsIt) {
  constexpr long kMiB = 1 << 20;
  const long base = ResidentBytes();
  {
    std::vector<RelayBuffer> buffers;
    for (int i = 0; i < 16; ++i) buffers.emplace_back(16 * kMiB);  // 256 MiB in all
    EXPECT_LT(ResidentBytes() - base, 4 * kMiB);
    for (const auto& b : buffers) EXPECT_EQ(b.size(), static_cast<std::size_t>(16 * kMiB));
    // What a read left unwritten reads as zero; what it wrote stays.
    EXPECT_EQ(buffers[0].data()[12345], 0);
    std::memset(buffers[0].data(), 0x5A, 8 * kMiB);
    buffers[0].Written(8 * kMiB);
    EXPECT_GE(ResidentBytes() - base, 7 * kMiB);
    RelayBuffer moved(std::move(buffers[0]));
    EXPECT_EQ(moved.data()[8 * kMiB - 1], 0x5A);
    EXPECT_EQ(buffers[0].data(), nullptr);
    EXPECT_EQ(buffers[0].size(), 0u);
  }
  EXPECT_LT(ResidentBytes() - base, 4 * kMiB);
  RelayBuffer empty(0);
  EXPECT_EQ(empty.data(), nullptr);
}

// A released buffer is taken again by the next session of its size instead
// of being unmapped; only its first pages stay resident and what lay past
// them reads as zero. The pool is bounded, so a burst leaves little behind.
TEST(RelayBuffer, ReleasedBuffersAreReusedWithTheirTailReturned) {
  constexpr std::size_t kSize = 3 << 20;  // a size no other test uses
  constexpr long kMiB = 1 << 20;
  const std::uint8_t* first = nullptr;
  {
    RelayBuffer b(kSize);
    first = b.data();
    std::memset(b.data(), 0x5A, kSize);
    b.Written(kSize);
  }
  EXPECT_EQ(RelayBuffer::Pooled(kSize), 1u);
  {
    RelayBuffer again(kSize);
    EXPECT_EQ(again.data(), first);
    EXPECT_EQ(RelayBuffer::Pooled(kSize), 0u);
    EXPECT_EQ(again.data()[RelayBuffer::kKeptBytes], 0);
    EXPECT_EQ(again.data()[kSize - 1], 0);
  }
  const long base = ResidentBytes();
  constexpr std::size_t kBurst = RelayBuffer::kWarmPooled + 64;
  {
    std::vector<RelayBuffer> burst;
    for (std::size_t i = 0; i < kBurst; ++i) {
      burst.emplace_back(kSize);
      std::memset(burst.back().data(), 1, 64 * 1024);
      burst.back().Written(64 * 1024);
    }
  }
  EXPECT_EQ(RelayBuffer::Pooled(kSize), kBurst);
  // Past the first kWarmPooled, a waiting mapping keeps a single page.
  EXPECT_LT(ResidentBytes() - base,
            static_cast<long>(RelayBuffer::kWarmPooled * RelayBuffer::kKeptBytes +
                              (kBurst - RelayBuffer::kWarmPooled) * RelayBuffer::kColdKeptBytes) +
                4 * kMiB);
  // The burst's surplus goes back once it waited unused from one periodic
  // release to the next; what sessions took meanwhile is not counted idle.
  RelayBuffer::TrimPool();
  EXPECT_EQ(RelayBuffer::Pooled(kSize), kBurst);
  { RelayBuffer taken(kSize); }
  {
    std::vector<RelayBuffer> taken;
    for (int i = 0; i < 8; ++i) taken.emplace_back(kSize);
  }
  RelayBuffer::TrimPool();
  EXPECT_EQ(RelayBuffer::Pooled(kSize), RelayBuffer::kWarmPooled + 8);
  RelayBuffer::TrimPool();
  EXPECT_EQ(RelayBuffer::Pooled(kSize), RelayBuffer::kWarmPooled);
}

// Exposes the operations the relay engine calls, and counts Start/Stop.
class TestSession : public Session {
 public:
  using Session::ChangeState;
  using Session::HandleError;
  using Session::Session;
  using Session::UpdateDownstreamReceived;
  using Session::UpdateDownstreamSent;
  using Session::UpdateUpstreamReceived;
  using Session::UpdateUpstreamSent;
  using Session::window_length;
  using Session::window_start;
  void Start() override {
    Session::Start();
    ++starts;
  }
  void Stop() override { ++stops; }
  int starts = 0;
  int stops = 0;
};

struct Reports {
  std::vector<std::pair<Metric, long long>> metrics;
  std::vector<State> states;
  std::vector<boost::system::error_code> errors;

  void Install(Session& s) {
    s.metrics_handler = [this](const std::shared_ptr<Session>&, Metric m, long long v) {
      metrics.emplace_back(m, v);
    };
    s.state_handler = [this](const std::shared_ptr<Session>& session) {
      states.push_back(session->state.load());
    };
    s.error_handler = [this](const std::shared_ptr<Session>&, const boost::system::error_code& ec) {
      errors.push_back(ec);
    };
  }
  long long Sum(Metric m) const {
    long long total = 0;
    for (auto& [metric, value] : metrics)
      if (metric == m) total += value;
    return total;
  }
};

TEST(S2sSessionTest, NumbersAreConsecutiveAndUnique) {
  SessionManager manager;
  auto a = std::make_shared<TestSession>(manager);
  auto b = std::make_shared<TestSession>(manager);
  EXPECT_EQ(b->uid, a->uid + 1);
  EXPECT_EQ(Session::NextUID(), b->uid + 1);
}

TEST(S2sSessionTest, FirstWriteOpensWindowWithZeroHistory) {
  SessionManager manager;
  auto s = std::make_shared<TestSession>(manager);
  s->UpdateDownstreamSent(100);
  EXPECT_EQ(s->downstream_stats.window_sent, 100u);
  EXPECT_EQ(s->downstream_stats.last_window_sent, 0u);
  EXPECT_EQ(s->upstream_stats.last_window_sent, 0u);
  EXPECT_NE(s->window_start, Session::clock::time_point{});
}

TEST(S2sSessionTest, WindowRollsOnlyStrictlyAfterItsLengthAndMovesBothDirections) {
  SessionManager manager;
  auto s = std::make_shared<TestSession>(manager);
  const auto t0 = Session::clock::now();
  s->window_start = t0;
  s->downstream_stats.window_sent = 10;
  s->upstream_stats.window_sent = 20;

  s->UpdateWindow(t0 + s->window_length);  // exactly the length: no roll
  EXPECT_EQ(s->downstream_stats.last_window_sent, 0u);
  EXPECT_EQ(s->window_start, t0);

  s->UpdateWindow(t0 + s->window_length + 1ns);
  EXPECT_EQ(s->downstream_stats.last_window_sent, 10u);
  EXPECT_EQ(s->upstream_stats.last_window_sent, 20u);  // rolled though it wrote nothing
  EXPECT_EQ(s->downstream_stats.window_sent, 0u);
  EXPECT_EQ(s->upstream_stats.window_sent, 0u);
  EXPECT_EQ(s->window_start, t0 + s->window_length + 1ns);
}

TEST(S2sSessionTest, CountersReportEachCompletedOperation) {
  SessionManager manager;
  auto s = std::make_shared<TestSession>(manager);
  Reports r;
  r.Install(*s);
  s->UpdateDownstreamReceived(1);
  s->UpdateUpstreamSent(1);
  s->UpdateUpstreamReceived(3);
  s->UpdateDownstreamSent(3);
  EXPECT_EQ(r.metrics, (std::vector<std::pair<Metric, long long>>{{Metric::DownstreamReceived, 1},
                                                                  {Metric::UpstreamSent, 1},
                                                                  {Metric::UpstreamReceived, 3},
                                                                  {Metric::DownstreamSent, 3}}));
  EXPECT_EQ(s->downstream_stats.received, 1u);
  EXPECT_EQ(s->upstream_stats.sent, 1u);
  EXPECT_EQ(s->upstream_stats.received, 3u);
  EXPECT_EQ(s->downstream_stats.sent, 3u);
}

TEST(S2sSessionTest, CountersCountWithoutMetricsHook) {
  SessionManager manager;
  auto s = std::make_shared<TestSession>(manager);
  s->UpdateDownstreamSent(7);
  s->UpdateUpstreamReceived(9);
  EXPECT_EQ(s->downstream_stats.sent, 7u);
  EXPECT_EQ(s->upstream_stats.received, 9u);
}

TEST(S2sSessionTest, ActiveSessionsCountsOnlySessionsThatWereOpen) {
  struct Case {
    std::vector<State> path;
    long long active_sum;
    int active_reports;
  };
  const Case cases[] = {
      {{State::Connecting, State::Closed}, 0, 0},  // failed connect
      {{State::Connecting, State::Open, State::HalfClosed, State::Closed}, 0, 2},
      {{State::Connecting, State::Open, State::Closed}, 0, 2},
      {{State::Connecting, State::Open}, 1, 1},
  };
  for (const auto& c : cases) {
    SessionManager manager;
    auto s = std::make_shared<TestSession>(manager);
    Reports r;
    r.Install(*s);
    for (State st : c.path) s->ChangeState(st);
    int reports = 0;
    for (auto& [m, v] : r.metrics) reports += m == Metric::ActiveSessions;
    EXPECT_EQ(r.Sum(Metric::ActiveSessions), c.active_sum);
    EXPECT_EQ(reports, c.active_reports);
    EXPECT_EQ(r.states, c.path);  // the state hook runs on every change
  }
}

TEST(S2sSessionTest, HandleErrorReportsFailuresAndAlwaysStops) {
  for (bool failed : {true, false}) {
    SessionManager manager;
    auto s = std::make_shared<TestSession>(manager);
    Reports r;
    r.Install(*s);
    manager.Start(s);
    ASSERT_EQ(manager.size(), 1u);
    s->HandleError(failed ? make_error_code(boost::system::errc::connection_refused)
                          : boost::system::error_code{});
    EXPECT_EQ(r.errors.size(), failed ? 1u : 0u);
    EXPECT_EQ(r.Sum(Metric::Errors), failed ? 1 : 0);
    EXPECT_EQ(s->stops, 1);
    EXPECT_EQ(manager.size(), 0u);
    // A failure reported after the session's first one (an operation that
    // completes after the stop) only stops it again.
    s->HandleError(make_error_code(boost::system::errc::broken_pipe));
    EXPECT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.Sum(Metric::Errors), 1);
    EXPECT_EQ(s->stops, 2);
  }
}

TEST(S2sManagerTest, RegistrationRules) {
  SessionManager manager;
  auto s = std::make_shared<TestSession>(manager);
  manager.Start(s);
  manager.Start(s);  // already registered: Start runs again, one entry
  EXPECT_EQ(s->starts, 2);
  EXPECT_EQ(manager.size(), 1u);

  auto other = std::make_shared<TestSession>(manager);
  manager.Stop(other);  // not registered: still stopped
  EXPECT_EQ(other->stops, 1);

  manager.StopAll();
  EXPECT_EQ(s->stops, 1);
  EXPECT_EQ(manager.size(), 0u);
  manager.StopAll();  // empty: nothing happens
  manager.Start(other);
  EXPECT_EQ(manager.size(), 1u);
  manager.StopAll();
}

TEST(S2sManagerTest, StopAllDropsSessionsNobodyElseHolds) {
  SessionManager manager;
  std::weak_ptr<TestSession> weak;
  {
    auto s = std::make_shared<TestSession>(manager);
    weak = s;
    manager.Start(s);
  }
  ASSERT_FALSE(weak.expired());
  manager.StopAll();
  EXPECT_TRUE(weak.expired());
}

// A connection accepted before a stop must not start behind it, whichever
// thread the stop came from: a session of an older generation is refused and
// never started. A copy of the manager is the same set.
TEST(S2sManagerTest, SessionsOfAnOlderGenerationAreRefused) {
  struct Case {
    const char* between;
    std::function<void(SessionManager&)> step;
    bool started;
  } cases[] = {
      {"nothing", [](SessionManager&) {}, true},
      {"StopAll", [](SessionManager& m) { m.StopAll(); }, false},
      {"NewGeneration", [](SessionManager& m) { m.NewGeneration(); }, false},
      {"a copy's StopAll", [](SessionManager& m) { SessionManager(m).StopAll(); }, false},
  };
  for (const auto& c : cases) {
    SessionManager manager;
    SessionManager handle = manager;
    const std::uint64_t generation = handle.generation();
    c.step(manager);
    auto s = std::make_shared<TestSession>(handle);
    EXPECT_EQ(handle.Start(s, generation), c.started) << c.between;
    EXPECT_EQ(s->starts, c.started ? 1 : 0) << c.between;
    EXPECT_EQ(manager.size(), c.started ? 1u : 0u) << c.between;
    // A new read of the generation starts again.
    auto next = std::make_shared<TestSession>(handle);
    EXPECT_TRUE(manager.Start(next, manager.generation())) << c.between;
    manager.StopAll();
  }
}

// A late handler of a stopped session still reports and deregisters after its
// bridge (and with it the manager) is gone.
TEST(S2sManagerTest, LateHandlerAfterManagerIsDestroyedIsSafe) {
  auto manager = std::make_unique<SessionManager>();
  auto s = std::make_shared<TestSession>(*manager);
  manager->Start(s);
  manager->StopAll();
  manager.reset();
  s->HandleError(boost::asio::error::operation_aborted);
  EXPECT_EQ(s->stops, 2);
}

TEST(S2sSessionTest, StateStreamsByName) {
  std::ostringstream out;
  out << State::HalfClosed << ' ' << State::Connecting;
  EXPECT_EQ(out.str(), "HalfClosed Connecting");
  EXPECT_THROW(out << static_cast<State>(4), std::logic_error);
  EXPECT_EQ(fmt::format("[{:>12}]", State::Open), "[        Open]");
  EXPECT_THROW((void)fmt::format(fmt::runtime("{:d}"), State::Open), fmt::format_error);
}

TEST(S2sSessionTest, BitsPerSecondUseWholeSeconds) {
  EXPECT_EQ(ComputeBitsPerSecond(1000, 999ms), 0u);
  EXPECT_EQ(ComputeBitsPerSecond(1000, 1500ms), 8000u);
  EXPECT_EQ(ComputeBitsPerSecond(1000, 2s), 4000u);
}

}  // namespace
}  // namespace adaptio::s2s
