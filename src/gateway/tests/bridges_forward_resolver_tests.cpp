// The lookups of bridges' names, with a stand-in lookup the test answers by
// hand: requests for one name share a lookup, each name's answer reaches a
// connection as it comes, a connection walks its hosts in order as their
// answers come and gives up at its limit, the waiting places are bounded
// per bridge and in all (a smaller bridge pushes the largest one's oldest
// out) and taken only by connections still waiting at the end of their
// grace, a cancelled request frees its place at once, and a bridge's names
// waited for with a limit meet their timer on one strand. The DNS client
// itself gives up at the system resolver's time and moves its lookups to
// the name server resolv.conf names once it changes.
#include "quibio/gateway/forward_resolver.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "quibio/gateway/bridge_names.h"
#include "quibio/gateway/dns_client.h"
#include "quibio/gateway/forward_walk.h"

namespace quibio::gateway {
namespace {

using namespace std::chrono_literals;
using Answer = ForwardResolver::Answer;
using Answers = ForwardResolver::Answers;
using Hints = ForwardResolver::Hints;
using Waiter = ForwardResolver::Waiter;
using AnswerRef = std::shared_ptr<const Answer>;

std::vector<ForwardResolver::Name> Names(const std::vector<std::string>& hosts) {
  std::vector<ForwardResolver::Name> names;
  for (const auto& host : hosts) names.push_back({host, Hints::stream});
  return names;
}

Answer Address(const std::string& text) { return Answer{{}, {boost::asio::ip::make_address(text)}}; }

// Lookups wait until the test answers them (from its own thread, as the DNS
// client's thread would).
struct HandLookup : std::enable_shared_from_this<HandLookup> {
  std::mutex mutex;
  std::map<std::string, std::vector<std::function<void(Answer)>>> out;
  std::map<std::string, int> calls;

  ForwardResolver::Lookup Lookup() {
    return [self = shared_from_this()](const std::string& host, Hints, std::function<void(Answer)> done) {
      std::lock_guard lock(self->mutex);
      ++self->calls[host];
      self->out[host].push_back(std::move(done));
    };
  }
  void Give(const std::string& host, const Answer& answer) {
    std::vector<std::function<void(Answer)>> done;
    {
      std::lock_guard lock(mutex);
      done.swap(out[host]);
    }
    for (auto& d : done) d(answer);
  }
  int Calls(const std::string& host) {
    std::lock_guard lock(mutex);
    return calls[host];
  }
};

// A loop on a thread of its own, and what its handlers received, by tag.
struct AnswerLoop {
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard{
      io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, std::vector<std::pair<std::size_t, AnswerRef>>> got;

  ~AnswerLoop() {
    guard.reset();
    io.stop();
    thread.join();
  }
  ForwardResolver::EachHandler Keep(const std::string& tag) {
    return [this, tag](std::size_t i, AnswerRef answer) {
      EXPECT_TRUE(io.get_executor().running_in_this_thread()) << tag;
      std::lock_guard lock(mutex);
      got[tag].emplace_back(i, std::move(answer));
      changed.notify_all();
    };
  }
  ForwardResolver::Handler KeepAll(const std::string& tag) {
    return [this, tag](Answers answers) {
      std::lock_guard lock(mutex);
      for (std::size_t i = 0; i < answers.size(); ++i) got[tag].emplace_back(i, answers[i]);
      got[tag + ".done"].emplace_back(0, nullptr);
      changed.notify_all();
    };
  }
  // The answers of `tag` once there are `n`; fewer at the deadline.
  std::vector<std::pair<std::size_t, AnswerRef>> Wait(const std::string& tag, std::size_t n,
                                                      std::chrono::milliseconds deadline = 10s) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, deadline, [&] { return got[tag].size() >= n; });
    return got[tag];
  }
  std::size_t Count(const std::string& tag) {
    std::lock_guard lock(mutex);
    return got[tag].size();
  }
  // Runs `f` on the loop and waits for it.
  template <class F>
  void On(F f) {
    std::promise<void> done;
    boost::asio::post(io, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }
};

bool IsBusy(const AnswerRef& a) { return a && a->error == make_error_code(ForwardResolverError::busy); }

TEST(ForwardResolver, EachNameIsAnsweredAsItComesAndOneLookupServesAllItsWaiters) {
  AnswerLoop loop;
  auto hand = std::make_shared<HandLookup>();
  auto& resolver =
      boost::asio::make_service<ForwardResolver>(loop.io, hand->Lookup(), ForwardResolver::Limits{});
  resolver.ResolveEach(Names({"127.0.0.1", "a.test", "b.test", "fe80::1%lo"}), "x", Waiter::connection,
                       loop.io.get_executor(), loop.Keep("one"));
  resolver.ResolveEach(Names({"b.test"}), "y", Waiter::connection, loop.io.get_executor(), loop.Keep("two"));
  // The literals come without a lookup.
  auto one = loop.Wait("one", 2);
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0].first, 0u);
  EXPECT_EQ(one[1].first, 3u);
  EXPECT_EQ(hand->Calls("b.test"), 1);
  hand->Give("b.test", Address("127.0.0.2"));
  one = loop.Wait("one", 3);
  ASSERT_EQ(one.size(), 3u);
  EXPECT_EQ(one[2].first, 2u) << "b.test came before a.test";
  ASSERT_EQ(loop.Wait("two", 1).size(), 1u);
  hand->Give("a.test", Answer{boost::asio::error::host_not_found, {}});
  one = loop.Wait("one", 4);
  ASSERT_EQ(one.size(), 4u);
  EXPECT_EQ(one[3].second->error, boost::asio::error::host_not_found);
  // A bridge being built gets its answers at once.
  resolver.Resolve(Names({"c.test", "::1"}), "", Waiter::bridge, loop.io.get_executor(), loop.KeepAll("all"));
  EXPECT_EQ(loop.Count("all"), 0u);
  hand->Give("c.test", Address("127.0.0.3"));
  ASSERT_EQ(loop.Wait("all.done", 1).size(), 1u);
  EXPECT_EQ(loop.Count("all"), 2u);
}

// Limits{waiting 4, per bridge 3}: a bridge's fourth connection is refused;
// with every place taken, a bridge with fewer waiting connections takes the
// oldest place of the bridge with the most, whose connection learns it is
// busy; the largest bridge's own newcomer is refused; a cancelled request
// frees its place at once and hears nothing more; a bridge being built is
// never refused.
TEST(ForwardResolver, WaitingPlacesAreBoundedAndAFloodedBridgeMakesRoomForOthers) {
  AnswerLoop loop;
  auto hand = std::make_shared<HandLookup>();
  auto& resolver =
      boost::asio::make_service<ForwardResolver>(loop.io, hand->Lookup(), ForwardResolver::Limits{4, 3, 0ms});
  const auto ask = [&](const std::string& bridge, const std::string& tag) {
    return resolver.ResolveEach(Names({"dead.test"}), bridge, Waiter::connection, loop.io.get_executor(),
                                loop.Keep(tag));
  };
  ask("flood", "f1");
  ask("flood", "f2");
  ask("flood", "f3");
  ask("flood", "f4");
  EXPECT_TRUE(IsBusy(loop.Wait("f4", 1)[0].second)) << "over the bridge's bound";
  const auto cancelled = ask("other", "o1");
  // Full (3 + 1): a bridge with none pushes out flood's oldest.
  ask("third", "t1");
  EXPECT_TRUE(IsBusy(loop.Wait("f1", 1)[0].second)) << "the largest bridge's oldest";
  // 2 + 1 + 1: flood may not push anyone out now; other's second neither.
  ask("flood", "f5");
  EXPECT_TRUE(IsBusy(loop.Wait("f5", 1)[0].second));
  ask("other", "o2");
  EXPECT_TRUE(IsBusy(loop.Wait("o2", 1)[0].second));
  // A cancelled request's place is free at once.
  resolver.Cancel(cancelled);
  ask("other", "o3");
  // A bridge being built waits whatever the places.
  resolver.Resolve(Names({"dead.test"}), "", Waiter::bridge, loop.io.get_executor(), loop.KeepAll("built"));
  EXPECT_EQ(hand->Calls("dead.test"), 1) << "one lookup for every waiter";
  hand->Give("dead.test", Answer{boost::asio::error::host_not_found_try_again, {}});
  for (const char* tag : {"f2", "f3", "t1", "o3"}) EXPECT_EQ(loop.Wait(tag, 1).size(), 1u) << tag;
  EXPECT_EQ(loop.Wait("built.done", 1).size(), 1u);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(loop.Count("o1"), 0u) << "a cancelled request was answered";
  // Every place is free again.
  for (int i = 0; i < 3; ++i) ask("flood", "g" + std::to_string(i));
  hand->Give("dead.test", Address("127.0.0.1"));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(IsBusy(loop.Wait("g" + std::to_string(i), 1)[0].second)) << i;
}

TEST(ForwardResolver, AGivenUpRequestIsAnsweredAndAWaitingCallerLearnsOfTheShutdown) {
  auto hand = std::make_shared<HandLookup>();
  {
    AnswerLoop loop;
    auto& resolver =
        boost::asio::make_service<ForwardResolver>(loop.io, hand->Lookup(), ForwardResolver::Limits{});
    const auto ticket = resolver.Resolve(Names({"hang.test", "127.0.0.1"}), "", Waiter::bridge,
                                         loop.io.get_executor(), loop.KeepAll("given"));
    resolver.GiveUp(ticket);
    const auto given = loop.Wait("given", 2);
    ASSERT_EQ(given.size(), 2u);
    EXPECT_EQ(given[0].second->error, make_error_code(ForwardResolverError::given_up));
    EXPECT_FALSE(given[1].second->error);
  }
  auto io = std::make_unique<boost::asio::io_context>();
  auto& resolver = boost::asio::make_service<ForwardResolver>(*io, hand->Lookup(), ForwardResolver::Limits{});
  auto answers = std::async(std::launch::async, [&] {
    return resolver.ResolveNow(Names({"now.test", "::1"}), "", Waiter::bridge);
  });
  for (int i = 0; i < 500 && hand->Calls("now.test") == 0; ++i) std::this_thread::sleep_for(10ms);
  hand->Give("now.test", Address("127.0.0.9"));
  const auto got = answers.get();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->addresses.front().to_string(), "127.0.0.9");
  auto dropped = std::async(std::launch::async,
                            [&] { return resolver.ResolveNow(Names({"never.test"}), "", Waiter::bridge); });
  for (int i = 0; i < 500 && hand->Calls("never.test") == 0; ++i) std::this_thread::sleep_for(10ms);
  io.reset();
  EXPECT_THROW(dropped.get(), std::runtime_error);
}

// Limits{waiting 4, per bridge 1, grace 300 ms}: two connections of one
// bridge waiting for a name both wait during their grace, and at its end
// the second is refused; two more whose first host is a literal or a name
// answered at once hold no place, so neither is refused while their dead
// backup is out.
TEST(ForwardResolver, OnlyConnectionsStillWaitingAfterTheirGraceTakePlaces) {
  AnswerLoop loop;
  auto hand = std::make_shared<HandLookup>();
  auto& resolver = boost::asio::make_service<ForwardResolver>(loop.io, hand->Lookup(),
                                                              ForwardResolver::Limits{4, 1, 300ms});
  const auto ask = [&](const std::vector<std::string>& hosts, const std::string& tag) {
    return resolver.ResolveEach(Names(hosts), "b", Waiter::connection, loop.io.get_executor(),
                                loop.Keep(tag));
  };
  ask({"127.0.0.1", "dead.test"}, "literal");
  ask({"quick.test", "dead.test"}, "quick");
  ask({"slow.test"}, "first");
  ask({"slow.test"}, "second");
  hand->Give("quick.test", Address("127.0.0.2"));
  EXPECT_EQ(loop.Wait("quick", 1).size(), 1u);
  // The end of the grace: "second" is refused, nobody else.
  const auto second = loop.Wait("second", 1);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(IsBusy(second[0].second));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(loop.Count("first"), 0u);
  EXPECT_EQ(loop.Count("literal"), 1u) << "only its literal";
  hand->Give("slow.test", Address("127.0.0.3"));
  EXPECT_FALSE(IsBusy(loop.Wait("first", 1)[0].second));
  hand->Give("dead.test", Answer{boost::asio::error::host_not_found_try_again, {}});
  for (const char* tag : {"literal", "quick"}) EXPECT_EQ(loop.Wait(tag, 2).size(), 2u) << tag;
  for (const auto& [tag, answers] : std::map<std::string, std::size_t>{{"literal", 2}, {"quick", 2}})
    for (const auto& got : loop.Wait(tag, answers)) EXPECT_FALSE(IsBusy(got.second)) << tag;
}

// A connection's walk through ["a.test", "b.test", "c.test"]: c's answer
// first gives nothing (a's is out); a's gives a alone; b failing gives c's.
// A walk whose names never answer ends at its limit with every host given
// up, and its place is free.
TEST(ForwardResolver, AConnectionTakesItsHostsInOrderAsTheirAnswersComeAndGivesUpAtItsLimit) {
  using Endpoint = boost::asio::ip::tcp::endpoint;
  using Walk = ForwardWalk<Endpoint>;
  AnswerLoop loop;
  auto hand = std::make_shared<HandLookup>();
  auto& resolver =
      boost::asio::make_service<ForwardResolver>(loop.io, hand->Lookup(), ForwardResolver::Limits{2, 1, 0ms});
  std::shared_ptr<Walk> walk;
  std::mutex mutex;
  std::vector<std::vector<Endpoint>> handed;
  const auto await = [&] {
    loop.On([&] {
      walk->Await([&](std::vector<Endpoint> e) {
        std::lock_guard lock(mutex);
        handed.push_back(std::move(e));
      });
    });
  };
  const auto handed_count = [&] {
    std::lock_guard lock(mutex);
    return handed.size();
  };
  loop.On([&] {
    walk = std::make_shared<Walk>(resolver, loop.io.get_executor(),
                                  std::vector<std::string>{"a.test", "b.test", "c.test"}, Hints::stream, 9,
                                  "walk", "w");
    walk->Start(30s);
    EXPECT_TRUE(walk->TakeReady().empty());
  });
  await();
  hand->Give("c.test", Address("127.0.0.3"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(handed_count(), 0u) << "c.test was handed out before a.test";
  hand->Give("a.test", Address("127.0.0.1"));
  for (int i = 0; i < 500 && handed_count() < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(handed_count(), 1u);
  EXPECT_EQ(handed[0], std::vector<Endpoint>{Endpoint(boost::asio::ip::make_address("127.0.0.1"), 9)});
  await();
  hand->Give("b.test", Answer{boost::asio::error::host_not_found, {}});
  for (int i = 0; i < 500 && handed_count() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(handed_count(), 2u);
  EXPECT_EQ(handed[1], std::vector<Endpoint>{Endpoint(boost::asio::ip::make_address("127.0.0.3"), 9)});
  loop.On([&] {
    EXPECT_TRUE(walk->Over());
    walk.reset();
  });

  // The limit; bridge "w" holds one place at most (Limits per bridge 1).
  loop.On([&] {
    walk = std::make_shared<Walk>(resolver, loop.io.get_executor(),
                                  std::vector<std::string>{"dead1.test", "dead2.test"}, Hints::stream, 9,
                                  "walk", "w");
    walk->Start(200ms);
  });
  const auto start = std::chrono::steady_clock::now();
  await();
  for (int i = 0; i < 500 && handed_count() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(handed_count(), 3u);
  EXPECT_TRUE(handed[2].empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  loop.On([&] { walk.reset(); });
  resolver.ResolveEach(Names({"dead3.test"}), "w", Waiter::connection, loop.io.get_executor(),
                       loop.Keep("after"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(loop.Count("after"), 0u) << "the given-up walk still held its place";
}

// The names of a bridge whose hosts are literals, waited for with a limit on
// a loop of several threads, many times: the answer, which may come before
// LookUpBridgeNames returns, and the limit's timer never meet on two
// threads (ThreadSanitizer). A dead name is given up at the limit.
TEST(ForwardResolver, ABridgesNamesWaitedForWithALimitMeetTheirTimerOnOneStrand) {
  boost::asio::io_context io;
  auto hand = std::make_shared<HandLookup>();
  boost::asio::make_service<ForwardResolver>(io, hand->Lookup(), ForwardResolver::Limits{});
  auto guard = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  BridgeConfig config;
  config.name = "lit";
  config.local.bind_address = "127.0.0.1";
  config.forward.hosts = {"127.0.0.1", "::1"};
  std::atomic<int> answered{0};
  constexpr int kRounds = 200;
  for (int i = 0; i < kRounds; ++i) {
    LookUpBridgeNames(
        io, {&config}, io.get_executor(), [&](BridgeNames) { ++answered; }, 40s);
  }
  for (int i = 0; i < 1000 && answered < kRounds; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(answered, kRounds);

  config.forward.hosts = {"dead.test"};
  std::promise<std::string> given_up;
  LookUpBridgeNames(
      io, {&config}, io.get_executor(),
      [&](BridgeNames names) { given_up.set_value(names.Find("dead.test", Hints::stream)->error.message()); },
      100ms);
  auto future = given_up.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get(), "Name lookup given up");
  guard.reset();
  io.stop();
  for (auto& t : threads) t.join();
}

// A name server that never answers: a UDP socket on a free loopback port
// that nobody reads (port 0 if it could not be bound). Closed with it.
struct SilentServer {
  SilentServer() : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) == 0)
      port = ntohs(at.sin_port);
  }
  ~SilentServer() {
    if (fd >= 0) ::close(fd);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  int fd;
  std::uint16_t port = 0;
};

// The DNS client against a server that never answers (a bound UDP socket on
// loopback): the lookup ends with "try again" once the timeout times the
// attempts has passed, not at c-ares's own (doubling) schedule; a name of
// the hosts file is answered without a query.
TEST(DnsClient, ALookupEndsAtTheSystemResolversTimeAndTheHostsFileNeedsNoServer) {
  const SilentServer silent;
  ASSERT_NE(silent.port, 0);
  const auto conf =
      std::filesystem::temp_directory_path() / ("dns_client_test_" + std::to_string(::getpid()));
  std::ofstream(conf) << "nameserver 127.0.0.1\n";
  DnsClient::Settings settings;
  settings.resolv_conf = conf.string();
  settings.port = silent.port;
  settings.timeout = 300ms;
  settings.attempts = 2;
  {
    DnsClient client(settings);
    std::promise<DnsClient::Answer> dead, local;
    const auto start = std::chrono::steady_clock::now();
    client.Lookup("dead.invalid", SOCK_STREAM, [&](DnsClient::Answer a) { dead.set_value(std::move(a)); });
    client.Lookup("localhost", SOCK_STREAM, [&](DnsClient::Answer a) { local.set_value(std::move(a)); });
    auto local_answer = local.get_future();
    ASSERT_EQ(local_answer.wait_for(5s), std::future_status::ready);
    const auto l = local_answer.get();
    EXPECT_FALSE(l.error) << l.error.message();
    auto dead_answer = dead.get_future();
    ASSERT_EQ(dead_answer.wait_for(10s), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(dead_answer.get().error, boost::asio::error::host_not_found_try_again);
    EXPECT_GE(took, 550ms);
    EXPECT_LT(took, 850ms) << "c-ares's own schedule (300 + 600 ms)";
  }
  std::filesystem::remove(conf);
}

// A name server on 127.0.0.2 that answers every A query with 127.0.0.9
// and every other with no records, until destroyed.
class AnsweringServer {
 public:
  explicit AnsweringServer(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(0x7f000002);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    thread_ = std::thread([this] { Run(); });
  }
  ~AnsweringServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool bound() const { return bound_; }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      unsigned char q[512];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const auto n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 12) continue;
      std::size_t end = 12;
      while (end < static_cast<std::size_t>(n) && q[end] != 0) end += q[end] + 1;
      end += 5;  // the root label, type and class
      if (end > static_cast<std::size_t>(n)) continue;
      const bool a = q[end - 4] == 0 && q[end - 3] == 1;
      std::vector<unsigned char> r(q, q + end);
      r[2] = 0x81;
      r[3] = 0x80;
      r[6] = 0;
      r[7] = a ? 1 : 0;
      r[8] = r[9] = r[10] = r[11] = 0;
      if (a) {
        const unsigned char record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 9};
        r.insert(r.end(), std::begin(record), std::end(record));
      }
      ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }

  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A lookup waiting on a server that never answers (3-s lookups) when
// resolv.conf is rewritten to name a server that answers: the lookup is
// answered by the new one within about a second.
TEST(DnsClient, ALookupOutMovesToTheNameServerOfAChangedResolvConf) {
  const SilentServer silent;
  ASSERT_NE(silent.port, 0);
  const std::uint16_t port = silent.port;
  AnsweringServer answering(port);
  ASSERT_TRUE(answering.bound());
  const auto conf =
      std::filesystem::temp_directory_path() / ("dns_switch_test_" + std::to_string(::getpid()));
  std::ofstream(conf) << "nameserver 127.0.0.1\n";
  DnsClient::Settings settings;
  settings.resolv_conf = conf.string();
  settings.port = port;
  settings.timeout = 3s;
  settings.attempts = 1;
  {
    DnsClient client(settings);
    std::promise<DnsClient::Answer> answer;
    const auto start = std::chrono::steady_clock::now();
    client.Lookup("switch.test", SOCK_STREAM, [&](DnsClient::Answer a) { answer.set_value(std::move(a)); });
    std::this_thread::sleep_for(300ms);
    std::ofstream(conf) << "# switched\nnameserver 127.0.0.2\n";
    auto future = answer.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - start;
    const auto got = future.get();
    EXPECT_FALSE(got.error) << got.error.message();
    ASSERT_FALSE(got.addresses.empty());
    EXPECT_EQ(got.addresses.front().to_string(), "127.0.0.9");
    EXPECT_LT(took, 2500ms) << "answered at the old server's deadline";
  }
  std::filesystem::remove(conf);
}

}  // namespace
}  // namespace quibio::gateway
