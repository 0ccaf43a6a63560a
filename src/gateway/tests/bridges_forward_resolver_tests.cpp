// The lookup threads of bridges' names, with a stand-in lookup that can be
// held: requests for one name share a lookup, a held name holds up no other,
// a connection holds one waiting place whatever its list, one bridge's flood
// leaves the others their places and turns, the bounds answer "busy" at
// once, and a loop shut down while a lookup is held drops its requests
// without calling them.
#include "quibio/gateway/forward_resolver.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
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
using Answers = ForwardResolver::Answers;
using Hints = ForwardResolver::Hints;
using Waiter = ForwardResolver::Waiter;

std::vector<ForwardResolver::Name> Names(const std::vector<std::string>& hosts, Hints hints = Hints::stream) {
  std::vector<ForwardResolver::Name> names;
  for (const auto& host : hosts) names.push_back({host, hints});
  return names;
}

// Lookups of names starting with "held" wait until Release; names starting
// with "nx" do not exist; every other lookup answers 127.0.0.1. Lookups are
// counted by name and their order kept. Shared with the lookup threads,
// which may outlive a test's loop.
struct HeldLookup : std::enable_shared_from_this<HeldLookup> {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  int running_held = 0;
  std::map<std::string, int> calls;
  std::vector<std::string> order;

  ForwardResolver::Lookup Lookup() {
    return [self = shared_from_this(), this](const std::string& host, Hints) {
      std::unique_lock lock(mutex);
      ++calls[host];
      order.push_back(host);
      if (host.rfind("nx", 0) == 0) return Answer{boost::asio::error::host_not_found, {}};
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
  std::vector<std::string> Order() {
    std::lock_guard lock(mutex);
    return order;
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
  std::map<std::string, Answers> answers;

  ~AnswerLoop() {
    guard.reset();
    io.stop();
    thread.join();
  }
  ForwardResolver::Handler Keep(const std::string& tag) {
    return [this, tag](Answers got) {
      EXPECT_TRUE(io.get_executor().running_in_this_thread()) << tag;
      std::lock_guard lock(mutex);
      EXPECT_EQ(answers.count(tag), 0u) << tag << " answered twice";
      answers[tag] = std::move(got);
      changed.notify_all();
    };
  }
  // Every answer of request `tag`, or none when it did not come in time.
  std::optional<Answers> WaitAll(const std::string& tag, std::chrono::milliseconds deadline = 10s) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, deadline, [&] { return answers.count(tag) > 0; });
    auto it = answers.find(tag);
    if (it == answers.end()) return std::nullopt;
    return it->second;
  }
  // The answer of a request of one name.
  std::shared_ptr<const Answer> Wait(const std::string& tag, std::chrono::milliseconds deadline = 10s) {
    const auto all = WaitAll(tag, deadline);
    if (!all) return nullptr;
    EXPECT_EQ(all->size(), 1u) << tag;
    return all->empty() ? nullptr : all->front();
  }
};

// A connection of bridge "b" asking for one name.
void Ask(ForwardResolver& resolver, AnswerLoop& loop, const std::string& host, const std::string& tag,
         Hints hints = Hints::stream, const std::string& bridge = "b") {
  resolver.Resolve(Names({host}, hints), bridge, Waiter::connection, loop.io.get_executor(), loop.Keep(tag));
}

TEST(ForwardResolver, OneNameIsLookedUpOnceForAllItsWaitersAndHeldNamesHoldUpNoOther) {
  auto owner = std::make_shared<HeldLookup>();
  HeldLookup& held = *owner;
  AnswerLoop loop;
  auto& resolver =
      boost::asio::make_service<ForwardResolver>(loop.io, held.Lookup(), ForwardResolver::Limits{2, 16, 16});
  Ask(resolver, loop, "held.example", "a");
  ASSERT_TRUE(held.WaitHeld(1));
  Ask(resolver, loop, "held.example", "b");
  // Other hints are another lookup; it takes the second thread and is held too.
  Ask(resolver, loop, "held.example", "udp", Hints::datagram);
  ASSERT_TRUE(held.WaitHeld(2));
  // Both threads are held: a third name waits for one of them.
  Ask(resolver, loop, "free.example", "free");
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
  Ask(resolver, loop, "held.again", "held again");
  Ask(resolver, loop, "free.again", "free again");
  EXPECT_NE(loop.Wait("free again"), nullptr);
  held.Release();
  EXPECT_NE(loop.Wait("held again"), nullptr);
}

// One request is answered once, whole: literals on the spot, a name listed
// twice looked up once, every name of a list longer than any bound tried
// (69 names that do not exist before a good one).
TEST(ForwardResolver, ARequestIsAnsweredWholeWhateverItsLength) {
  auto owner = std::make_shared<HeldLookup>();
  HeldLookup& held = *owner;
  AnswerLoop loop;
  auto& resolver =
      boost::asio::make_service<ForwardResolver>(loop.io, held.Lookup(), ForwardResolver::Limits{4, 16, 4});
  std::vector<std::string> hosts{"10.0.0.1", "good.example", "::1", "good.example"};
  resolver.Resolve(Names(hosts), "b", Waiter::connection, loop.io.get_executor(), loop.Keep("mixed"));
  const auto mixed = loop.WaitAll("mixed");
  ASSERT_TRUE(mixed);
  ASSERT_EQ(mixed->size(), hosts.size());
  EXPECT_EQ((*mixed)[0]->addresses.at(0).to_string(), "10.0.0.1");
  EXPECT_EQ((*mixed)[1]->addresses.at(0).to_string(), "127.0.0.1");
  EXPECT_EQ((*mixed)[2]->addresses.at(0).to_string(), "::1");
  EXPECT_EQ((*mixed)[3], (*mixed)[1]);
  EXPECT_EQ(held.Calls("good.example"), 1);

  std::vector<std::string> long_list;
  for (int i = 0; i < 69; ++i) long_list.push_back("nx" + std::to_string(i) + ".example");
  long_list.push_back("good.long");
  resolver.Resolve(Names(long_list), "b", Waiter::connection, loop.io.get_executor(), loop.Keep("long"));
  const auto all = loop.WaitAll("long");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), long_list.size());
  for (std::size_t i = 0; i + 1 < all->size(); ++i)
    EXPECT_EQ((*all)[i]->error, boost::asio::error::host_not_found) << long_list[i];
  EXPECT_FALSE(all->back()->error) << "the good host past the 64th was not tried: "
                                   << all->back()->error.message();
}

TEST(ForwardResolver, RequestsOverTheBoundsAreAnsweredBusyAtOnce) {
  struct Ask {
    std::string bridge;
    std::vector<std::string> hosts;
  };
  struct Case {
    const char* what;
    ForwardResolver::Limits limits;
    std::vector<Ask> before;  // held while `over` is asked
    Ask over;
    Ask still;  // asked after `over`, must get a place (no hosts: none)
  };
  const Case cases[] = {
      {"waiting",
       {1, 3, 16},
       {{"a", {"held.1"}}, {"b", {"held.1"}}, {"c", {"held.2"}}},
       {"d", {"free.3"}},
       {}},
      // A flood of one bridge leaves the other bridges their places.
      {"one bridge's share",
       {1, 16, 2},
       {{"a", {"held.1"}}, {"a", {"held.2"}}},
       {"a", {"free.3"}},
       {"b", {"free.3"}}},
      // A connection holds one place whatever the length of its list.
      {"a list counts once",
       {1, 2, 2},
       {{"a", {"held.1", "held.2", "held.3", "held.4"}}},
       {"b", {"free.5"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto owner = std::make_shared<HeldLookup>();
    HeldLookup& held = *owner;
    AnswerLoop loop;
    auto& resolver = boost::asio::make_service<ForwardResolver>(loop.io, held.Lookup(), c.limits);
    const auto ask = [&](const Ask& a, const std::string& tag) {
      resolver.Resolve(Names(a.hosts), a.bridge, Waiter::connection, loop.io.get_executor(), loop.Keep(tag));
    };
    for (std::size_t i = 0; i < c.before.size(); ++i) ask(c.before[i], std::to_string(i));
    ASSERT_TRUE(held.WaitHeld(1));
    const bool refused = std::string(c.what) != "a list counts once";
    ask(c.over, "over");
    if (refused) {
      const auto busy = loop.Wait("over", 2s);
      ASSERT_NE(busy, nullptr) << "the request over the bound waited";
      EXPECT_EQ(busy->error, make_error_code(ForwardResolverError::busy));
      EXPECT_EQ(busy->error.message(), "Too many name lookups pending");
    }
    if (!c.still.hosts.empty()) ask(c.still, "still");
    held.Release();
    for (std::size_t i = 0; i < c.before.size(); ++i) {
      const auto answers = loop.WaitAll(std::to_string(i));
      ASSERT_TRUE(answers) << i;
      for (const auto& answer : *answers) EXPECT_FALSE(answer->error) << i;
    }
    std::vector<std::string> answered;  // must come through
    if (!refused) answered.push_back("over");
    if (!c.still.hosts.empty()) answered.push_back("still");
    for (const auto& tag : answered) {
      const auto answer = loop.Wait(tag);
      ASSERT_NE(answer, nullptr) << tag;
      EXPECT_FALSE(answer->error) << tag << ": " << answer->error.message();
    }
  }
}

// A bridge being built holds no client's descriptor: its lookups are never
// refused, and literals of a refused connection still get their address.
TEST(ForwardResolver, ABridgeBeingBuiltIsNeverRefusedAndARefusedConnectionKeepsItsLiterals) {
  auto owner = std::make_shared<HeldLookup>();
  HeldLookup& held = *owner;
  AnswerLoop loop;
  auto& resolver =
      boost::asio::make_service<ForwardResolver>(loop.io, held.Lookup(), ForwardResolver::Limits{1, 1, 1});
  Ask(resolver, loop, "held.1", "held");
  ASSERT_TRUE(held.WaitHeld(1));
  resolver.Resolve(Names({"127.0.0.2", "free.2"}), "b", Waiter::connection, loop.io.get_executor(),
                   loop.Keep("refused"));
  resolver.Resolve(Names({"free.3"}), "", Waiter::bridge, loop.io.get_executor(), loop.Keep("building"));
  const auto refused = loop.WaitAll("refused", 2s);
  ASSERT_TRUE(refused);
  EXPECT_FALSE((*refused)[0]->error);
  EXPECT_EQ((*refused)[1]->error, make_error_code(ForwardResolverError::busy));
  held.Release();
  const auto building = loop.Wait("building");
  ASSERT_NE(building, nullptr);
  EXPECT_FALSE(building->error);
}

// The lookup threads take queued names from the bridges in turn: a bridge
// with a long list does not hold up another bridge's name until it is done.
TEST(ForwardResolver, BridgesTakeTurnsAtTheLookupThreads) {
  auto owner = std::make_shared<HeldLookup>();
  HeldLookup& held = *owner;
  AnswerLoop loop;
  auto& resolver =
      boost::asio::make_service<ForwardResolver>(loop.io, held.Lookup(), ForwardResolver::Limits{1, 16, 16});
  resolver.Resolve(Names({"held.a0", "a1", "a2", "a3", "a4"}), "a", Waiter::connection,
                   loop.io.get_executor(), loop.Keep("a"));
  ASSERT_TRUE(held.WaitHeld(1));
  resolver.Resolve(Names({"b1"}), "b", Waiter::connection, loop.io.get_executor(), loop.Keep("b"));
  held.Release();
  ASSERT_TRUE(loop.WaitAll("a"));
  ASSERT_TRUE(loop.WaitAll("b"));
  const auto order = held.Order();
  const auto at = [&](const std::string& host) {
    return std::find(order.begin(), order.end(), host) - order.begin();
  };
  EXPECT_LT(at("b1"), at("a2")) << "bridge b waited for bridge a's whole list";
}

// One bridge runs at most its share of the lookup threads: its list of dead
// names leaves the others threads, and its own names still all get their
// turn. A waiter that gives up gets its missing names answered at once.
TEST(ForwardResolver, ABridgeRunsAtMostItsShareOfThreadsAndAWaiterMayGiveUp) {
  auto owner = std::make_shared<HeldLookup>();
  HeldLookup& held = *owner;
  AnswerLoop loop;
  auto& resolver = boost::asio::make_service<ForwardResolver>(loop.io, held.Lookup(),
                                                              ForwardResolver::Limits{8, 16, 16, 2});
  resolver.Resolve(Names({"held.1", "held.2", "held.3", "held.4", "free.5"}), "a", Waiter::connection,
                   loop.io.get_executor(), loop.Keep("a"));
  ASSERT_TRUE(held.WaitHeld(2));
  Ask(resolver, loop, "free.b", "b", Hints::stream, "b");
  EXPECT_NE(loop.Wait("b", 5s), nullptr) << "bridge a's held names took every thread";
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(held.Calls("held.3"), 0) << "bridge a ran more than its share";

  // Bridge c's third name waits for c's turn when c gives up.
  const auto ticket = resolver.Resolve(Names({"127.0.0.9", "held.c1", "held.c2", "held.c3"}), "c",
                                       Waiter::connection, loop.io.get_executor(), loop.Keep("given up"));
  ASSERT_TRUE(held.WaitHeld(4));
  resolver.GiveUp(ticket);
  const auto given_up = loop.WaitAll("given up", 2s);
  ASSERT_TRUE(given_up);
  EXPECT_FALSE((*given_up)[0]->error);
  for (std::size_t i = 1; i < 4; ++i)
    EXPECT_EQ((*given_up)[i]->error, make_error_code(ForwardResolverError::given_up)) << i;

  held.Release();
  const auto a = loop.WaitAll("a");
  ASSERT_TRUE(a);
  for (const auto& answer : *a) EXPECT_FALSE(answer->error);
  EXPECT_EQ(held.Calls("held.c3"), 0) << "a name nobody waits for any more was still looked up";
  resolver.GiveUp(ticket);  // answered already: nothing
}

// A caller that waits on its own thread gets its answers without any loop
// running, and an exception once the loop shuts down under it.
TEST(ForwardResolver, AWaitingCallerNeedsNoLoopAndLearnsOfTheShutdown) {
  auto owner = std::make_shared<HeldLookup>();
  HeldLookup& held = *owner;
  struct Context : boost::asio::io_context {
    using boost::asio::io_context::shutdown;
  } io;
  auto& resolver = boost::asio::make_service<ForwardResolver>(io, held.Lookup(), ForwardResolver::Limits{});
  const auto answers = resolver.ResolveNow(Names({"free.1", "::1"}), "", Waiter::bridge);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_FALSE(answers[0]->error);
  EXPECT_EQ(answers[1]->addresses.at(0).to_string(), "::1");

  auto waiting = std::async(std::launch::async, [&] {
    try {
      resolver.ResolveNow(Names({"held.1"}), "", Waiter::bridge);
      return std::string("answered");
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
  });
  ASSERT_TRUE(held.WaitHeld(1));
  io.shutdown();
  EXPECT_EQ(waiting.get(), "Name lookups were cancelled");
  held.Release();
}

// The daemon's bounds: several names whose name server does not answer hold
// up no other name, and the connections that may wait (each holds a client's
// descriptor) stay within a quarter of the descriptor limit.
TEST(ForwardResolver, TheDaemonsBoundsLeaveRoomBesideDeadNamesAndWithinTheDescriptorLimit) {
  auto owner = std::make_shared<HeldLookup>();
  HeldLookup& held = *owner;
  AnswerLoop loop;
  auto& resolver =
      boost::asio::make_service<ForwardResolver>(loop.io, held.Lookup(), ForwardResolver::SystemLimits());
  for (int i = 0; i < 8; ++i) {
    const std::string n = std::to_string(i);
    Ask(resolver, loop, "held." + n, "held" + n, Hints::stream, "bridge" + n);
  }
  ASSERT_TRUE(held.WaitHeld(8));
  Ask(resolver, loop, "free.example", "free");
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
    EXPECT_LE(limits.per_bridge * 2, limits.waiting) << soft;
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
    resolver.Resolve(Names({"held.example"}), "b", Waiter::connection, io.get_executor(),
                     [owned, &called](Answers) { called = true; });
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
