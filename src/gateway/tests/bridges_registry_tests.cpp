// The Gateway's bridge registry: ids, names, the limit, removal and the
// construction from a parsed configuration, plus concurrent callers.
#include "quibio/gateway/gateway.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <new>
#include <optional>
#include <sstream>

#include <cpptoml.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "bridges_test_util.h"
#include "quibio/gateway/bridge.h"

namespace {

using namespace bridges_test;
using quibio::gateway::AddBridgeFailure;
using quibio::gateway::Bridge;
using quibio::gateway::BridgeConfig;
using quibio::gateway::Gateway;

std::shared_ptr<cpptoml::table> Parse(const std::string& text) {
  std::istringstream in(text);
  return cpptoml::parser(in).parse();
}

BridgeConfig Unnamed() { return TcpBridge("", {FreePort()}, {1}); }

std::vector<std::pair<std::string, std::string>> Listing(const Gateway& gateway) {
  auto lock = gateway.Lock();
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& b : gateway) out.emplace_back(b->id(), b->name());
  return out;
}

template <class E>
std::string Message(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no exception>";
}

class GatewayRegistry : public ::testing::Test {
 protected:
  Loop loop_;
  Gateway gateway_{loop_.io, Parse(""), "/tmp"};
};

TEST_F(GatewayRegistry, AssignsIdsAndNames) {
  gateway_.AddBridge(Unnamed());
  gateway_.AddBridge(Unnamed());
  gateway_.AddBridge(Unnamed());
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(Listing(gateway_), (std::vector<P>{{"1", "Bridge-1"}, {"2", "Bridge-2"}, {"3", "Bridge-3"}}));
  auto given = Unnamed();
  given.name = "bridge-1";  // names compare exactly
  EXPECT_EQ(gateway_.AddBridge(std::move(given), "x")->id(), "x");
  EXPECT_EQ(Message<std::invalid_argument>([&] { gateway_.AddBridge(Unnamed(), "x"); }),
            "A bridge with id x already exists");
}

TEST_F(GatewayRegistry, GeneratedNameThatIsTakenIsRefused) {
  auto first = Unnamed();
  first.name = "Bridge-2";
  gateway_.AddBridge(std::move(first));
  EXPECT_EQ(Message<std::invalid_argument>([&] { gateway_.AddBridge(Unnamed()); }),
            "A bridge named Bridge-2 already exists");
  EXPECT_EQ(Listing(gateway_).size(), 1u);
}

TEST_F(GatewayRegistry, RemovalNeedsAStoppedRegisteredBridgeAndIdsAreNeverReused) {
  for (int i = 0; i < 3; ++i) gateway_.AddBridge(Unnamed())->Start();
  Bridge* first = nullptr;
  {
    auto lock = gateway_.Lock();
    first = gateway_.begin()->get();
  }
  EXPECT_EQ(Message<std::invalid_argument>([&] { gateway_.RemoveBridge(*first); }),
            "Bridge (id=1) has to be stopped before it can be removed");
  first->Stop();
  gateway_.RemoveBridge(*first);
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(Listing(gateway_), (std::vector<P>{{"2", "Bridge-2"}, {"3", "Bridge-3"}}));
  // Formerly the new id was the count plus one, "3", which collided.
  EXPECT_EQ(gateway_.AddBridge(Unnamed())->id(), "4");

  Loop other_loop;
  Gateway other(other_loop.io, Parse(""), "/tmp");
  Bridge* stranger = other.AddBridge(Unnamed());
  EXPECT_EQ(Message<std::invalid_argument>([&] { gateway_.RemoveBridge(*stranger); }),
            "Could not remove bridge with id=1");
  EXPECT_EQ(Listing(gateway_).size(), 3u);
}

TEST_F(GatewayRegistry, FailedAddsLeaveNoTraceAndDoNotConsumeIds) {
  auto taken = Unnamed();
  const auto port = taken.local.ports[0];
  gateway_.AddBridge(std::move(taken));
  auto clash = TcpBridge("", {port}, {1});
  EXPECT_THROW(gateway_.AddBridge(std::move(clash)), boost::system::system_error);
  EXPECT_EQ(gateway_.AddBridge(Unnamed())->id(), "2");
}

TEST_F(GatewayRegistry, HoldsAtMostFiftyBridges) {
  for (int i = 0; i < quibio::gateway::BRIDGES_MAX_SIZE; ++i) gateway_.AddBridge(Unnamed());
  EXPECT_EQ(
      Message<std::runtime_error>([&] { gateway_.AddBridge(Unnamed()); }),
      "Unable to add bridge (Bridge-51) as the maximum number of bridges (50) has already been reached");
  auto named = Unnamed();
  named.name = "Bridge-7";
  EXPECT_EQ(Message<std::invalid_argument>([&] { gateway_.AddBridge(std::move(named)); }),
            "A bridge named Bridge-7 already exists");
}

TEST_F(GatewayRegistry, ConcurrentAddsRemovesAndStopsAreSerialised) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 5; ++i) {
        Bridge* b = gateway_.AddBridge(Unnamed());
        b->Start();
        auto lock = gateway_.Lock();
        b->Stop();
        gateway_.RemoveBridge(*b);
      }
    });
  }
  threads.emplace_back([this] {
    for (int i = 0; i < 20; ++i) gateway_.Stop();
  });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(Listing(gateway_).empty());
  EXPECT_EQ(gateway_.AddBridge(Unnamed())->id(), "21");
}

TEST(GatewayConstruction, LoadsStartsAndStopsTheConfiguredBridges) {
  LogCapture log;
  TagServer server("cfg\n");
  Loop loop;
  const auto a = FreePort(), b = FreePort();
  auto config = Parse(fmt::format(R"(
[[bridge]]
[bridge.local]
protocol = "tcp"
bind_address = "127.0.0.1"
port = {}
[bridge.forward]
protocol = "tcp"
host = "127.0.0.1"
port = {}

[[bridge]]
name = "second"
[bridge.local]
protocol = "tcp"
bind_address = "127.0.0.1"
port = {}
[bridge.forward]
protocol = "tcp"
host = "127.0.0.1"
port = {}
)",
                                  a, server.port(), b, server.port()));
  Gateway gateway(loop.io, config, "/tmp");
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(Listing(gateway), (std::vector<P>{{"1", "Bridge-1"}, {"2", "second"}}));
  for (auto port : {a, b}) {
    Client client(port);
    EXPECT_EQ(client.Receive(4), "cfg\n");
  }
  gateway.Stop();
  auto lock = gateway.Lock();
  for (const auto& bridge : gateway) EXPECT_FALSE(bridge->started());
}

// Holds the thread that logs a line containing `text` until Release().
class PauseSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit PauseSink(std::string text) : text_(std::move(text)) {}
  bool WaitUntilPaused() {
    std::unique_lock lock(pause_mutex_);
    return changed_.wait_for(lock, 10s, [this] { return paused_; });
  }
  void Release() {
    std::lock_guard lock(pause_mutex_);
    released_ = true;
    changed_.notify_all();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (std::string_view(msg.payload.data(), msg.payload.size()).find(text_) == std::string_view::npos)
      return;
    std::unique_lock lock(pause_mutex_);
    paused_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  void flush_() override {}

 private:
  const std::string text_;
  std::mutex pause_mutex_;
  std::condition_variable changed_;
  bool paused_ = false;
  bool released_ = false;
};

// Waits until thread `tid` of this process sleeps in a futex wait on
// `word` (a mutex it cannot take); false after 10 s.
bool WaitUntilBlockedOn(pid_t tid, const void* word) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(fmt::format("/proc/self/task/{}/syscall", tid));
    long number = -1;
    std::string first;
    if (in >> number >> first && number == SYS_futex &&
        std::stoull(first, nullptr, 16) == reinterpret_cast<std::uintptr_t>(word)) {
      return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// What the test below needs of the host: a thread's futex wait shown in
// /proc/self/task/<tid>/syscall with the mutex's address as its word, and
// SCHED_IDLE for a thread of its own. Empty when all are there, else why not.
std::string MissingProbe() {
  std::mutex mutex;
  std::unique_lock held(mutex);
  std::atomic<pid_t> tid{0};
  std::thread waiter([&] {
    tid = gettid();
    std::lock_guard wait(mutex);
  });
  while (tid == 0) std::this_thread::yield();
  std::string why;
  if (!std::ifstream(fmt::format("/proc/self/task/{}/syscall", tid.load()))) {
    why = "/proc/self/task/<tid>/syscall cannot be read here";
  } else if (!WaitUntilBlockedOn(tid, mutex.native_handle())) {
    why = "no futex wait on the mutex's address shows in /proc/self/task/<tid>/syscall";
  } else {
    sched_param param{};
    if (sched_setscheduler(tid, SCHED_IDLE, &param) != 0)
      why = fmt::format("SCHED_IDLE is refused: {}", std::strerror(errno));
  }
  held.unlock();
  waiter.join();
  return why;
}

// The REST threads run while the constructor registers and starts the
// configured bridges, so a DELETE may come right after a bridge is
// registered. It must find the bridge started (and stop it) rather than
// destroy it under the constructor, which used to start it afterwards
// through its pointer. The window is made certain: the constructing thread
// and the remover both wait for the registry lock (held by the test), the
// constructor first; all threads share one CPU and the constructor runs at
// idle priority, so the remover, woken when the constructor lets the lock
// go, runs before the constructor's next step.
TEST(GatewayConstruction, ABridgeRemovedRightAfterRegistrationWasStartedFirst) {
  if (const std::string why = MissingProbe(); !why.empty()) GTEST_SKIP() << why;
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);  // inherited by the threads below

  Loop loop;
  const auto config = Parse(fmt::format(R"(
[[bridge]]
[bridge.local]
protocol = "tcp"
bind_address = "127.0.0.1"
port = {}
[bridge.forward]
protocol = "tcp"
host = "127.0.0.1"
port = 1
)",
                                        FreePort()));
  auto logger = quibio::asio::GetLogger("gateway");
  const auto level = logger->level();
  logger->set_level(spdlog::level::info);
  auto pause = std::make_shared<PauseSink>("Bridge-1: ");  // the bridge line, logged while it is built
  logger->sinks().push_back(pause);

  alignas(Gateway) unsigned char storage[sizeof(Gateway)];
  auto* gateway = reinterpret_cast<Gateway*>(storage);
  std::atomic<pid_t> builder_tid{0};
  bool built = false;
  std::thread builder([&] {
    builder_tid = gettid();
    try {
      new (storage) Gateway(loop.io, config, "/tmp");
      built = true;
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  });

  bool found = false, was_started = false;
  std::atomic<pid_t> remover_tid{0};
  std::thread remover;
  const bool paused = pause->WaitUntilPaused();
  EXPECT_TRUE(paused) << "no bridge line";
  if (paused) {
    // Bridge 1 is being built, with the registry lock released.
    auto lock = gateway->Lock();
    const void* word = lock.mutex()->native_handle();
    pause->Release();
    EXPECT_TRUE(WaitUntilBlockedOn(builder_tid, word)) << "constructor before registration";
    sched_param param{};
    EXPECT_EQ(sched_setscheduler(builder_tid, SCHED_IDLE, &param), 0);
    // As the REST delete route does.
    remover = std::thread([&] {
      remover_tid = gettid();
      auto remover_lock = gateway->Lock();
      for (const auto& bridge : *gateway) {
        if (bridge->id() != "1") continue;
        found = true;
        was_started = bridge->started();
        bridge->Stop();
        gateway->RemoveBridge(*bridge);
        break;
      }
    });
    while (remover_tid == 0) std::this_thread::yield();
    EXPECT_TRUE(WaitUntilBlockedOn(remover_tid, word)) << "remover";
  }
  pause->Release();
  if (remover.joinable()) remover.join();
  sched_param param{};
  sched_setscheduler(builder_tid, SCHED_OTHER, &param);
  builder.join();
  std::erase(logger->sinks(), std::shared_ptr<spdlog::sinks::sink>(pause));
  logger->set_level(level);
  sched_setaffinity(0, sizeof saved, &saved);

  ASSERT_TRUE(built);
  EXPECT_TRUE(found);
  EXPECT_TRUE(was_started);
  EXPECT_TRUE(Listing(*gateway).empty());
  gateway->~Gateway();
}

// What a later add tells its `done`: the kind and the text of a refusal or
// a failure, as a plain value made where it happened (the registry's
// refusals on the calling thread, build failures on the loop), never an
// exception object shared between the two threads.
TEST_F(GatewayRegistry, LaterAddsAnswerWithTheKindAndTextOfTheirFailure) {
  using Kind = AddBridgeFailure::Kind;
  gateway_.AddBridge(TcpBridge("taken", {FreePort()}, {1}));
  TagServer holder("");  // holds the port "bound" asks for
  struct Case {
    BridgeConfig config;
    std::optional<Kind> kind;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back(
      {TcpBridge("taken", {FreePort()}, {1}), Kind::taken, "A bridge named taken already exists"});
  cases.push_back({TcpBridge("bound", {holder.port()}, {1}), Kind::failed, "bind: Address already in use"});
  cases.push_back({TcpBridge("fine", {FreePort()}, {1}), std::nullopt, ""});
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::promise<std::optional<AddBridgeFailure>> answer;
    auto answered = answer.get_future();
    gateway_.AddBridgeLater(std::move(c.config), nullptr,
                            [&answer](std::optional<AddBridgeFailure> f) { answer.set_value(f); });
    ASSERT_EQ(answered.wait_for(20s), std::future_status::ready);
    const auto failure = answered.get();
    ASSERT_EQ(failure.has_value(), c.kind.has_value());
    if (!failure) continue;
    EXPECT_EQ(failure->kind, *c.kind);
    EXPECT_EQ(failure->text.rfind(c.text, 0), 0u) << failure->text;
  }
  EXPECT_EQ(Listing(gateway_).size(), 2u);
}

// A creation cancelled while its bridge is being built (with the registry
// lock released) is never registered: the cancel waits for nothing, the
// built bridge goes to the canceller once built, the creation's `done`
// hears it was cancelled, and its name and port are free again.
TEST_F(GatewayRegistry, ACreationCancelledWhileBeingBuiltIsNeverRegistered) {
  auto logger = quibio::asio::GetLogger("gateway");
  const auto level = logger->level();
  logger->set_level(spdlog::level::info);
  auto pause = std::make_shared<PauseSink>("late: ");  // the bridge line, logged while it is built
  logger->sinks().push_back(pause);
  const std::uint16_t port = FreePort();
  std::promise<std::optional<AddBridgeFailure>> answer;
  auto answered = answer.get_future();
  gateway_.AddBridgeLater(
      TcpBridge("late", {port}, {1}), [](Bridge& bridge) { bridge.Start(); },
      [&answer](std::optional<AddBridgeFailure> f) { answer.set_value(f); });
  const bool paused = pause->WaitUntilPaused();
  EXPECT_TRUE(paused) << "no bridge line";
  std::promise<bool> released;
  auto released_done = released.get_future();
  if (paused) {
    EXPECT_TRUE(gateway_.CancelBridgeCreation("late", [&released](std::unique_ptr<Bridge> built) {
      released.set_value(built && !built->started());
    }));
    EXPECT_FALSE(gateway_.CancelBridgeCreation("late", [](std::unique_ptr<Bridge>) {}));
    EXPECT_EQ(released_done.wait_for(0s), std::future_status::timeout) << "released while being built";
  }
  pause->Release();
  std::erase(logger->sinks(), std::shared_ptr<spdlog::sinks::sink>(pause));
  logger->set_level(level);
  ASSERT_TRUE(paused);
  ASSERT_EQ(released_done.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(released_done.get()) << "no built, unstarted bridge";
  ASSERT_EQ(answered.wait_for(20s), std::future_status::ready);
  const auto failure = answered.get();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, AddBridgeFailure::Kind::cancelled);
  EXPECT_TRUE(Listing(gateway_).empty());
  EXPECT_EQ(gateway_.AddBridge(TcpBridge("late", {port}, {1}))->name(), "late");
}

TEST(GatewayConstruction, NoBridgesNoAdmin) {
  LogCapture log;
  Loop loop;
  Gateway gateway(loop.io, Parse("[general]\nthread_count = 1\n"), "/tmp");
  EXPECT_TRUE(log->Contains("No Bridges defined and the REST API is disabled"));
}

}  // namespace
