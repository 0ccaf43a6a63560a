// The lookup threads of forward host names, with a stand-in lookup that can
// be held: requests for one name share a lookup, a held name holds up no
// other, the bounds answer "busy" at once, and a loop shut down while a
// lookup is held drops its requests without calling them.
#include "quibio/gateway/forward_resolver.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace quibio::gateway {
namespace {

using namespace std::chrono_literals;
using Answer = ForwardResolver::Answer;
using Hints = ForwardResolver::Hints;

// Lookups of names starting with "held" wait until Release; every lookup
// answers 127.0.0.1 and is counted by name. Shared with the lookup
// threads, which may outlive a test's loop.
struct HeldLookup : std::enable_shared_from_this<HeldLookup> {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  int running_held = 0;
  std::map<std::string, int> calls;

  ForwardResolver::Lookup Lookup() {
    return [self = shared_from_this(), this](const std::string& host, Hints) {
      std::unique_lock lock(mutex);
      ++calls[host];
      if (host.rfind("held", 0) == 0) {
        ++running_held;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
      }
      return Answer{{}, {boost::asio::ip::make_address("127.0.0.1")}};
    };
  }
  bool WaitHeld(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return running_held >= n; });
  }
  void Release() { Set(true); }
  void Hold() { Set(false); }
  void Set(bool release) {
    std::lock_guard lock(mutex);
    released = release;
    changed.notify_all();
  }
  int Calls(const std::string& host) {
    std::lock_guard lock(mutex);
    return calls[host];
  }
};

// A loop on a thread of its own, and the answers it received by tag.
struct AnswerLoop {
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard{
      io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, std::shared_ptr<const Answer>> answers;

  ~AnswerLoop() {
    guard.reset();
    io.stop();
    thread.join();
  }
  ForwardResolver::Handler Keep(const std::string& tag) {
    return [this, tag](std::shared_ptr<const Answer> answer) {
      EXPECT_TRUE(io.get_executor().running_in_this_thread()) << tag;
      std::lock_guard lock(mutex);
      answers[tag] = std::move(answer);
      changed.notify_all();
    };
  }
  std::shared_ptr<const Answer> Wait(const std::string& tag, std::chrono::milliseconds deadline = 10s) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, deadline, [&] { return answers.count(tag) > 0; });
    auto it = answers.find(tag);
    return it == answers.end() ? nullptr : it->second;
  }
};

TEST(ForwardResolver, OneNameIsLookedUpOnceForAllItsWaitersAndHeldNamesHoldUpNoOther) {
  auto owner = std::make_shared<HeldLookup>();
  HeldLookup& held = *owner;
  AnswerLoop loop;
  auto& resolver =
      boost::asio::make_service<ForwardResolver>(loop.io, held.Lookup(), ForwardResolver::Limits{2, 8, 16});
  const auto executor = loop.io.get_executor();
  resolver.Resolve("held.example", Hints::stream, executor, loop.Keep("a"));
  ASSERT_TRUE(held.WaitHeld(1));
  resolver.Resolve("held.example", Hints::stream, executor, loop.Keep("b"));
  // Other hints are another lookup; it takes the second thread and is held too.
  resolver.Resolve("held.example", Hints::datagram, executor, loop.Keep("udp"));
  ASSERT_TRUE(held.WaitHeld(2));
  // Both threads are held: a third name waits for one of them.
  resolver.Resolve("free.example", Hints::stream, executor, loop.Keep("free"));
  EXPECT_EQ(loop.Wait("free", 300ms), nullptr);
  held.Release();
  for (const char* tag : {"a", "b", "udp", "free"}) {
    const auto answer = loop.Wait(tag);
    ASSERT_NE(answer, nullptr) << tag;
    EXPECT_FALSE(answer->error) << tag;
    ASSERT_EQ(answer->addresses.size(), 1u) << tag;
  }
  EXPECT_EQ(loop.answers["a"], loop.answers["b"]) << "the waiters of one lookup share its answer";
  EXPECT_EQ(held.Calls("held.example"), 2);  // once per hints
  EXPECT_EQ(held.Calls("free.example"), 1);

  // With a thread free, a name is answered while another is held.
  held.Hold();
  resolver.Resolve("held.again", Hints::stream, executor, loop.Keep("held again"));
  resolver.Resolve("free.again", Hints::stream, executor, loop.Keep("free again"));
  EXPECT_NE(loop.Wait("free again"), nullptr);
  held.Release();
  EXPECT_NE(loop.Wait("held again"), nullptr);
}

TEST(ForwardResolver, RequestsOverTheBoundsAreAnsweredBusyAtOnce) {
  struct Case {
    const char* what;
    ForwardResolver::Limits limits;
    std::vector<std::string> before;  // held while `over` is asked
    std::string over;
    std::string still;  // asked after `over`, must get a place ("": none)
  };
  const Case cases[] = {
      {"names", {1, 2, 16}, {"held.1", "held.2"}, "free.3", ""},
      {"waiting", {1, 8, 3}, {"held.1", "held.1", "held.1"}, "held.1", ""},
      // A flood on one name leaves the others their places.
      {"one name's waiters", {1, 8, 16, 2}, {"held.1", "held.1"}, "held.1", "free.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto owner = std::make_shared<HeldLookup>();
    HeldLookup& held = *owner;
    AnswerLoop loop;
    auto& resolver = boost::asio::make_service<ForwardResolver>(loop.io, held.Lookup(), c.limits);
    for (std::size_t i = 0; i < c.before.size(); ++i)
      resolver.Resolve(c.before[i], Hints::stream, loop.io.get_executor(), loop.Keep(std::to_string(i)));
    ASSERT_TRUE(held.WaitHeld(1));
    resolver.Resolve(c.over, Hints::stream, loop.io.get_executor(), loop.Keep("over"));
    const auto busy = loop.Wait("over", 2s);
    ASSERT_NE(busy, nullptr) << "the request over the bound waited";
    EXPECT_EQ(busy->error, make_error_code(ForwardResolverError::busy));
    EXPECT_EQ(busy->error.message(), "Too many name lookups pending");
    if (!c.still.empty())
      resolver.Resolve(c.still, Hints::stream, loop.io.get_executor(), loop.Keep("still"));
    held.Release();
    for (std::size_t i = 0; i < c.before.size(); ++i) {
      const auto answer = loop.Wait(std::to_string(i));
      ASSERT_NE(answer, nullptr) << i;
      EXPECT_FALSE(answer->error) << i;
    }
    if (!c.still.empty()) {
      const auto answer = loop.Wait("still");
      ASSERT_NE(answer, nullptr);
      EXPECT_FALSE(answer->error) << answer->error.message();
    }
  }
}

// The daemon's bounds: several names whose name server does not answer hold
// up no other name, and the requests that may wait (each holds a client's
// descriptor) stay within a quarter of the descriptor limit.
TEST(ForwardResolver, TheDaemonsBoundsLeaveRoomBesideDeadNamesAndWithinTheDescriptorLimit) {
  auto owner = std::make_shared<HeldLookup>();
  HeldLookup& held = *owner;
  AnswerLoop loop;
  auto& resolver =
      boost::asio::make_service<ForwardResolver>(loop.io, held.Lookup(), ForwardResolver::SystemLimits());
  for (int i = 0; i < 8; ++i)
    resolver.Resolve("held." + std::to_string(i), Hints::stream, loop.io.get_executor(), loop.Keep("held"));
  ASSERT_TRUE(held.WaitHeld(8));
  resolver.Resolve("free.example", Hints::stream, loop.io.get_executor(), loop.Keep("free"));
  const auto free = loop.Wait("free", 5s);
  ASSERT_NE(free, nullptr) << "eight held names held up another";
  EXPECT_FALSE(free->error);
  held.Release();

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  for (const rlim_t soft : {rlim_t{1024}, rlim_t{256}, rlim_t{65536}}) {
    rlimit lowered = saved;
    lowered.rlim_cur = std::min(soft, saved.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const auto limits = ForwardResolver::SystemLimits();
    EXPECT_LE(limits.waiting, std::max<std::size_t>(lowered.rlim_cur / 4, 16)) << soft;
    EXPECT_LE(limits.waiting, 1024u) << soft;
    EXPECT_LT(limits.per_name, limits.waiting) << soft;
    EXPECT_GE(limits.threads, 8u) << soft;
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

TEST(ForwardResolver, ALoopShutDownWhileALookupIsHeldDropsItsRequestsUncalled) {
  auto owner = std::make_shared<HeldLookup>();
  HeldLookup& held = *owner;
  std::weak_ptr<int> kept;
  std::atomic<bool> called{false};
  {
    boost::asio::io_context io;
    auto& resolver = boost::asio::make_service<ForwardResolver>(io, held.Lookup(), ForwardResolver::Limits{});
    auto owned = std::make_shared<int>(1);
    kept = owned;
    resolver.Resolve("held.example", Hints::stream, io.get_executor(),
                     [owned, &called](std::shared_ptr<const Answer>) { called = true; });
    owned.reset();
    ASSERT_TRUE(held.WaitHeld(1));
    // The context goes while its lookup is still running.
  }
  EXPECT_TRUE(kept.expired()) << "the dropped request still holds what it captured";
  held.Release();
  // The lookup thread ends on its own and posts nowhere.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace quibio::gateway
