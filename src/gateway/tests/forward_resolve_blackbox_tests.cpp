// Forward hosts given by name, with the daemon in a mount namespace of its
// own whose hosts file and resolv.conf point at a name server of the test's
// (name_server_test_util.h: good.test in the hosts file, dns-good.test and
// pair.test on the server, dead* dropped, slow* answered late, NXDOMAIN
// otherwise). A host that does not resolve is skipped; hosts are tried in
// order, each as soon as its own answer is in, so a dead backup costs the
// hosts before it nothing and a long list with its good host last relays
// within one lookup time; start-up and creations over the API wait for their
// own names once, all at once; a flood of connections on dead names leaves
// the other bridges their places; a client that leaves during its lookup
// frees its descriptor at once; slow lookups stall neither sessions nor
// admin requests; deleting a bridge or stopping the daemon during a lookup
// ends cleanly; a burst to a name answered within a second takes no waiting
// place; a lookup nobody waits for is not asked again. The SystemResolver
// tests hold the daemon to `getent ahosts` on the same files: a family whose
// queries are dropped, SERVFAIL on a search candidate, timeout:0, a refusing
// first server, hosts-file order, and resolv.conf changed while lookups are
// out.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "name_server_test_util.h"
#include "quib_tunnel_test_util.h"

namespace {

using namespace tunnel_test;
using quibio::test::ResolverFiles;
using quibio::test::TestNameServer;

constexpr const char* kSession = "session_buffer_size = \"64KB\"\nmax_transfer_size = \"16KB\"";
constexpr auto kPatience = 60s;

// The daemon on `toml` beside a name server of its own; stopped with
// SIGTERM (status 0 expected) at the end unless the test stopped it.
// `files` sets resolv.conf's timeout and attempts (a dead name's lookup
// time is their product).
struct Resolved {
  TestNameServer dns;
  quibio::test::TempDir dir;
  Clock::time_point started;  // once the name server is up, as the daemon starts
  std::unique_ptr<Process> daemon;

  explicit Resolved(const std::string& toml, ResolverFiles files = ResolverFiles(5, 2))
      : dns({{"dns-good.test", "127.0.0.1"},
             {"pair.test", "127.0.0.2"},
             {"pair.test", "127.0.0.1"},
             {"slow-good.test", "127.0.0.1"}}),
        started(Clock::now()),
        daemon(quibio::test::StartGatewayWithResolver(dir, toml, dns, files)) {}
  ~Resolved() {
    if (daemon->Running()) {
      const int status = daemon->Stop(SIGTERM, kPatience);
      if (status != 0) ADD_FAILURE() << "daemon ended with " << status << "\n" << Output();
    }
  }
  bool Ready() { return daemon->WaitForSignalHandler(SIGTERM, kPatience); }
  std::string Output() const { return daemon->Stdout() + daemon->Stderr(); }
};

// A TCP bridge on `port` to `hosts` (a TOML value) at `target`.
std::string TcpBridge(const std::string& name, std::uint16_t port, const std::string& hosts,
                      std::uint16_t target, const std::string& local_extra = "") {
  return BridgeToml(name, {"tcp", port, local_extra}, hosts, {"tcp", target, ""}, kSession);
}

// A TOML or JSON array of the names.
std::string List(const std::vector<std::string>& names) {
  std::string text = "[";
  for (const auto& name : names) text += (text.size() > 1 ? ", \"" : "\"") + name + "\"";
  return text + "]";
}

// The time until `port` relays `bytes` (tried again every 0.2 s), or
// nullopt at the deadline.
std::optional<std::chrono::milliseconds> TimeToRelay(std::uint16_t port, Clock::time_point since,
                                                     std::chrono::milliseconds deadline,
                                                     std::uint64_t bytes = 1024) {
  while (Clock::now() - since < deadline) {
    const auto left = deadline - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
    if (StreamEcho(port, bytes, port, std::max<std::chrono::milliseconds>(left, 100ms)).ok(bytes))
      return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
    std::this_thread::sleep_for(200ms);
  }
  return std::nullopt;
}

// A client that sends 100 bytes every 0.2 s on one connection and keeps the
// longest round trip after the first.
class Pinger {
 public:
  explicit Pinger(std::uint16_t port) : fd_(ConnectTcp(port)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Pinger() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool WaitRounds(int n, std::chrono::milliseconds deadline) const {
    for (auto end = Clock::now() + deadline; Clock::now() < end; std::this_thread::sleep_for(20ms))
      if (rounds_ >= n) return true;
    return rounds_ >= n;
  }
  int rounds() const { return rounds_; }
  bool failed() const { return failed_; }
  std::chrono::milliseconds worst() const { return std::chrono::milliseconds(worst_ms_.load()); }

 private:
  void Run() {
    char out[100], in[100];
    for (int round = 0; !stop_ && fd_ >= 0; ++round) {
      std::memset(out, 'a' + round % 26, sizeof out);
      const auto sent = Clock::now();
      if (::send(fd_, out, sizeof out, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof out)) break;
      std::size_t got = 0;
      while (got < sizeof in && Clock::now() - sent < 30s) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd_, in + got, sizeof in - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
      // The first round trip includes the set-up of the session.
      if (round > 0) worst_ms_ = std::max<long>(worst_ms_, took.count());
      if (got != sizeof in || std::memcmp(in, out, sizeof in) != 0) break;
      ++rounds_;
      std::this_thread::sleep_until(sent + 200ms);
    }
    if (!stop_) failed_ = true;
  }

  int fd_;
  std::atomic<bool> stop_{false}, failed_{false};
  std::atomic<int> rounds_{0};
  std::atomic<long> worst_ms_{0};
  std::thread thread_;
};

// Waits until the peer closes `fd` (end of stream or reset); the time it
// took, or nullopt at the deadline. Bytes that arrive first are counted.
std::optional<std::chrono::milliseconds> WaitClosed(int fd, std::chrono::milliseconds deadline,
                                                    std::size_t* bytes = nullptr) {
  const auto start = Clock::now();
  char buf[256];
  while (Clock::now() - start < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (bytes) *bytes += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// `n` clients of `port`, once the daemon holds their descriptors beyond its
// `before` (or after 2 s); fewer when a connect fails.
std::vector<int> ConnectWaiting(std::uint16_t port, int n, pid_t daemon, long before) {
  std::vector<int> clients;
  for (int i = 0; i < n; ++i) {
    const int fd = ConnectTcp(port);
    if (fd < 0) return clients;
    clients.push_back(fd);
  }
  for (int i = 0; i < 100 && quibio::test::OpenDescriptors(daemon) < before + n; ++i)
    std::this_thread::sleep_for(20ms);
  return clients;
}

// The time from `since` until the daemon is back to its `before`
// descriptors (two more allowed), or nullopt after 8 s.
std::optional<std::chrono::milliseconds> TimeToFree(pid_t daemon, long before, Clock::time_point since) {
  while (Clock::now() - since < 12s) {
    if (quibio::test::OpenDescriptors(daemon) <= before + 2)
      return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// Sends a CONNECT request and reads the 19-byte answer; true on 200.
bool ProxyConnect(int fd) {
  const std::string request = "CONNECT anywhere.example:443 HTTP/1.1\r\nHost: anywhere.example\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return false;
  std::string answer;
  char buf[64];
  for (auto end = Clock::now() + 10s; answer.size() < 19 && Clock::now() < end;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, 19 - answer.size(), 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  return answer == "HTTP/1.1 200 OK\r\n\r\n";
}

// One echo exchange of `n` bytes on a connected socket.
bool EchoOnce(int fd, std::size_t n = 100) {
  std::string out(n, 'q'), in;
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return false;
  char buf[256];
  for (auto end = Clock::now() + 20s; in.size() < n && Clock::now() < end;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - in.size()), 0);
    if (r <= 0) break;
    in.append(buf, static_cast<std::size_t>(r));
  }
  return in == out;
}

// A bridge for POST /bridges: TCP on `bind`:`port` to TCP `hosts` (a JSON
// value):9, so that its creation checks the forward hosts against its own
// listener.
std::string TcpBridgeJson(const std::string& name, std::uint16_t port, const std::string& hosts,
                          const std::string& bind = "127.0.0.1") {
  return fmt::format(
      R"({{"name":"{}","local":{{"protocol":"tcp","tls_enabled":false,"port":"{}","bind_address":"{}"}},)"
      R"("forward":{{"protocol":"tcp","tls_enabled":false,"port":"9","host":{}}}}})",
      name, port, bind, hosts);
}

// GET `path` on the admin port from this process (no client program to
// start, whose own start-up a loaded machine would add): the time to the
// whole answer's status line, or nullopt when no 200 came within 30 s.
std::optional<std::chrono::milliseconds> TimedGet(std::uint16_t admin, const std::string& path) {
  const auto start = Clock::now();
  const int fd = ConnectTcp(admin);
  if (fd < 0) return std::nullopt;
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string answer;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    while (answer.find("\r\n") == std::string::npos && Clock::now() - start < 30s) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (answer.rfind("HTTP/1.1 200", 0) != 0) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// POSTs `body` to X's admin API, in the background; the HTTP status.
std::future<std::string> PostBridge(std::uint16_t admin, const std::string& body) {
  return std::async(std::launch::async, [admin, body] {
    return HttpCode(Curl({"--max-time", "60", "-H", "Content-Type: application/json", "--data-binary", body,
                          fmt::format("http://127.0.0.1:{}/bridges", admin)}));
  });
}

// A backup host that does not resolve, after or before the working one
// (literal, hosts file, name server): it is logged and skipped, every
// connection comes through.
TEST(ForwardResolve, AHostThatDoesNotResolveIsSkippedInEitherPlace) {
  SKIP_WITHOUT_PRIVATE_RESOLVER();
  EchoServer echo;
  const std::vector<std::vector<std::string>> cases = {{"127.0.0.1", "nx.test"},
                                                       {"nx.test", "127.0.0.1"},
                                                       {"good.test", "nx.test"},
                                                       {"nx.test", "dns-good.test"}};
  std::vector<std::uint16_t> ports;
  std::string toml = GeneralToml();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ports.push_back(FreePort());
    toml += TcpBridge(fmt::format("b{}", i), ports.back(), List(cases[i]), echo.port());
  }
  Resolved x(toml);
  ASSERT_TRUE(x.Ready()) << x.Output();
  constexpr int kConnections = 3;
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(List(cases[c]));
    for (int i = 0; i < kConnections; ++i) {
      const Transfer t = StreamEcho(ports[c], 4096, static_cast<std::uint64_t>(i), 20s);
      EXPECT_TRUE(t.ok(4096)) << "connection " << i << " received " << t.received << "\n" << x.Output();
    }
  }
  EXPECT_EQ(echo.accepted(), kConnections * static_cast<int>(cases.size()));
  // Only where the missing host comes first is it reached.
  for (const int b : {1, 3}) {
    EXPECT_EQ(CountOf(x.Output(), fmt::format("b{}: Host not found (authoritative). forward.host=nx.test "
                                              "forward.port={}",
                                              b, echo.port())),
              kConnections)
        << x.Output();
  }
}

// A first host that is a literal, a name of the hosts file or a name the
// server answers, with a dead name after it (10-s lookups): every connection
// echoes at once, never waiting for the backup's lookup.
TEST(ForwardResolve, AnAnsweredHostIsTriedWithoutWaitingForADeadOneAfterIt) {
  SKIP_WITHOUT_PRIVATE_RESOLVER();
  EchoServer echo;
  const std::vector<std::string> first = {"127.0.0.1", "good.test", "dns-good.test"};
  std::vector<std::uint16_t> ports;
  std::string toml = GeneralToml();
  for (std::size_t i = 0; i < first.size(); ++i) {
    ports.push_back(FreePort());
    toml += TcpBridge(fmt::format("b{}", i), ports.back(), List({first[i], fmt::format("dead{}.test", i)}),
                      echo.port());
  }
  Resolved x(toml);
  ASSERT_TRUE(x.Ready()) << x.Output();
  for (std::size_t b = 0; b < first.size(); ++b) {
    for (int i = 0; i < 3; ++i) {
      const auto start = Clock::now();
      const int fd = ConnectTcp(ports[b]);
      ASSERT_GE(fd, 0);
      const bool echoed = EchoOnce(fd);
      const auto took = Clock::now() - start;
      ::close(fd);
      EXPECT_TRUE(echoed) << first[b] << " " << i << "\n" << x.Output();
      EXPECT_LT(took, 2s) << first[b] << " connection " << i << " waited for the dead backup";
      std::printf(
          "%s first, connection %d: %lld ms\n", first[b].c_str(), i,
          static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    }
  }
}

// 120 hosts that fail (dead names with 2-s lookups, names that do not exist)
// before a good one: the connection reaches it within one lookup time and a
// few seconds, the hosts' lookups having run at once.
TEST(ForwardResolve, ALongListWithItsGoodHostLastRelaysWithinOneLookupTime) {
  SKIP_WITHOUT_PRIVATE_RESOLVER();
  EchoServer echo;
  std::vector<std::string> hosts;
  for (int i = 0; i < 60; ++i) hosts.push_back(fmt::format("dead{}.test", i));
  for (int i = 0; i < 60; ++i) hosts.push_back(fmt::format("nx{}.test", i));
  hosts.push_back("good.test");
  const std::uint16_t port = FreePort();
  Resolved x(GeneralToml() + TcpBridge("long", port, List(hosts), echo.port()), ResolverFiles(2, 1));
  ASSERT_TRUE(x.Ready()) << x.Output();
  const auto start = Clock::now();
  const Transfer t = StreamEcho(port, 4096, 3, 30s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_TRUE(t.ok(4096)) << x.Output();
  EXPECT_LT(took, 2s + 5s);
  std::printf("121 hosts, the good one last: relayed after %lld ms\n", static_cast<long long>(took.count()));
}

// Start-up with 16 bridges to dead names, and with 32 bridges to two dead
// names each (64 names; the daemon takes 50 bridges at most), 10-s lookups,
// one bridge of five ports, then a bridge to a literal: the names are looked
// up at once, so the literal bridge relays within one lookup time and some
// seconds (lookups that queued would take 40 s and 160 s).
TEST(ForwardResolve, StartUpWithManyDeadBridgesTakesOneLookupTime) {
  SKIP_WITHOUT_PRIVATE_RESOLVER();
  for (const auto& [n, per_bridge] : {std::pair{16, 1}, std::pair{32, 2}}) {
    SCOPED_TRACE(n);
    EchoServer echo;
    const std::uint16_t five = quibio::test::FreePortRange(5);
    std::vector<std::string> dead0;
    for (int k = 0; k < per_bridge; ++k) dead0.push_back(fmt::format("dead0-{}.test", k));
    std::string toml = GeneralToml() + fmt::format(R"(
[[bridge]]
name = "dead0"
[bridge.local]
protocol = "tcp"
bind_address = "127.0.0.1"
port = "{}-{}"
[bridge.forward]
protocol = "tcp"
host = {}
port = 9
)",
                                                   five, five + 4, List(dead0));
    for (int i = 1; i < n; ++i) {
      std::vector<std::string> names;
      for (int k = 0; k < per_bridge; ++k) names.push_back(fmt::format("dead{}-{}.test", i, k));
      toml += TcpBridge(fmt::format("dead{}", i), FreePort(), List(names), 9);
    }
    const std::uint16_t literal = FreePort();
    toml += TcpBridge("literal", literal, "\"127.0.0.1\"", echo.port());
    Resolved x(toml, ResolverFiles(10, 1));
    const auto relayed = TimeToRelay(literal, x.started, 45s);
    ASSERT_TRUE(relayed.has_value()) << "nothing relayed within 45 s\n" << x.Output();
    // Room for 32 bridges built under a sanitizer on a loaded machine (up
    // to 12 s seen at a load of 20 on 8 cores).
    EXPECT_LT(*relayed, 10s + 15s) << x.Output();
    std::printf("%d dead bridges (%d names): the literal bridge relayed %lld ms after the start\n", n,
                n * per_bridge, static_cast<long long>(relayed->count()));
    EXPECT_GE(x.dns.Queries(fmt::format("dead{}-{}.test", n - 1, per_bridge - 1)), 1);
  }
}

// Two creations whose twelve forward hosts are dead each (10-s lookups),
// then a creation to good.test and one whose bind address is "localhost"
// (the hosts file): the last two wait only for their own names.
TEST(ForwardResolve, ACreationWaitsOnlyForItsOwnNames) {
  SKIP_WITHOUT_PRIVATE_RESOLVER();
  const std::uint16_t admin = FreePort();
  Resolved x(GeneralToml(admin));
  ASSERT_TRUE(x.Ready()) << x.Output();
  std::vector<std::future<std::string>> dead;
  for (int p = 0; p < 2; ++p) {
    std::vector<std::string> hosts;
    for (int i = 0; i < 12; ++i) hosts.push_back(fmt::format("dead{}-{}.test", p, i));
    dead.push_back(PostBridge(admin, TcpBridgeJson(fmt::format("dead{}", p), FreePort(), List(hosts))));
  }
  std::this_thread::sleep_for(500ms);
  for (const auto& [name, body] : std::vector<std::pair<std::string, std::string>>{
           {"good", TcpBridgeJson("good", FreePort(), "\"good.test\"")},
           {"localhost", TcpBridgeJson("localhost", FreePort(), "\"127.0.0.1\"", "localhost")}}) {
    const auto start = Clock::now();
    const std::string status = PostBridge(admin, body).get();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_EQ(status, "201") << name << "\n" << x.Output();
    EXPECT_LT(took, 3s) << name << " waited for the dead creations";
    std::printf("%s created in %lld ms behind two dead creations\n", name.c_str(),
                static_cast<long long>(took.count()));
  }
  for (auto& post : dead) EXPECT_EQ(post.get(), "201") << x.Output();
}

// Four bridges to dead names, 300 connections held on each, beside a bridge
// to a good name: every connection to the good bridge echoes, and a long
// list of names that do not exist before a good one is still walked whole.
TEST(ForwardResolve, AFloodOnDeadNamesLeavesGoodNamesTheirPlaces) {
  SKIP_WITHOUT_PRIVATE_RESOLVER();
  EchoServer echo;
  std::vector<std::uint16_t> flood_ports;
  std::string toml = GeneralToml();
  for (int b = 0; b < 4; ++b) {
    flood_ports.push_back(FreePort());
    toml += TcpBridge(fmt::format("flood{}", b), flood_ports.back(),
                      List({fmt::format("dead{}a.test", b), fmt::format("dead{}b.test", b)}), echo.port());
  }
  std::vector<std::string> long_list;
  for (int i = 0; i < 69; ++i) long_list.push_back(fmt::format("nx{}.test", i));
  long_list.push_back("dns-good.test");
  const std::uint16_t good = FreePort(), long_port = FreePort();
  toml += TcpBridge("good", good, "\"good.test\"", echo.port()) +
          TcpBridge("long", long_port, List(long_list), echo.port());
  Resolved x(toml);
  ASSERT_TRUE(x.Ready()) << x.Output();

  std::vector<int> flood;
  for (const auto port : flood_ports) {
    for (int i = 0; i < 300; ++i) {
      const int fd = ConnectTcp(port);
      ASSERT_GE(fd, 0) << i;
      flood.push_back(fd);
    }
  }
  // Accepted and waiting on their lookups (or refused at once).
  std::this_thread::sleep_for(1s);
  int echoed = 0;
  for (int i = 0; i < 3; ++i) {
    const Transfer t = StreamEcho(good, 4096, static_cast<std::uint64_t>(i), 5s);
    echoed += t.ok(4096);
  }
  EXPECT_EQ(echoed, 3) << x.Output().substr(0, 20000);
  std::printf("beside 4 x 300 held connections on dead names: %d of 3 echoed\n", echoed);
  EXPECT_TRUE(StreamEcho(long_port, 4096, 9, 20s).ok(4096)) << "the long list's good host";
  for (const int fd : flood) ::close(fd);
  // A refused connection logs its refusal once, not once per host.
  const std::string out = x.Output();
  EXPECT_GT(CountOf(out, "Too many name lookups pending. forward.host=dead0a.test"), 0)
      << out.substr(0, 20000);
  for (int b = 0; b < 4; ++b)
    EXPECT_EQ(CountOf(out, fmt::format("Too many name lookups pending. forward.host=dead{}b.test", b)), 0)
        << out.substr(0, 20000);
}

// Clients of a bridge to a dead name (10-s lookups) that leave with a reset
// while their lookup runs: the daemon closes their connections at once
// instead of holding the descriptors until the lookup ends. (An end of
// stream alone is kept as a half-close.)
TEST(ForwardResolve, AClientLeavingDuringItsLookupFreesItsDescriptorAtOnce) {
  SKIP_WITHOUT_PRIVATE_RESOLVER();
  const std::uint16_t port = FreePort();
  Resolved x(GeneralToml() + TcpBridge("dead", port, "\"dead.test\"", 9));
  ASSERT_TRUE(x.Ready()) << x.Output();
  const long before = quibio::test::OpenDescriptors(x.daemon->pid());
  const std::vector<int> clients = ConnectWaiting(port, 50, x.daemon->pid(), before);
  ASSERT_EQ(clients.size(), 50u);
  EXPECT_GE(quibio::test::OpenDescriptors(x.daemon->pid()), before + 50);
  const auto left = Clock::now();
  for (const int fd : clients) {
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
  }
  const auto freed = TimeToFree(x.daemon->pid(), before, left);
  ASSERT_TRUE(freed.has_value()) << "descriptors held: " << quibio::test::OpenDescriptors(x.daemon->pid())
                                 << " (before " << before << ")";
  // Held until the lookup ends (10 s) when the daemon does not notice;
  // room for a loaded machine.
  EXPECT_LT(*freed, 5s);
  std::printf("50 clients left during their lookup: descriptors freed after %lld ms\n",
              static_cast<long long>(freed->count()));
}

// slow.test is answered (NXDOMAIN) after 2 s while three established
// sessions echo every 0.2 s and new connections keep arriving, plain and
// through CONNECT: no round trip of the established sessions reaches 1 s, a
// new connection to a name that resolves is not held up, and each connection
// to slow.test ends with the error line once its answer is in.
TEST(ForwardResolve, ASlowLookupStallsNeitherSessionsNorOtherConnections) {
  SKIP_WITHOUT_PRIVATE_RESOLVER();
  EchoServer echo;
  const std::uint16_t ok_port = FreePort(), slow_port = FreePort(), proxy_port = FreePort();
  Resolved x(GeneralToml() + TcpBridge("ok", ok_port, "\"dns-good.test\"", echo.port()) +
             TcpBridge("slow", slow_port, "\"slow.test\"", echo.port()) +
             TcpBridge("slowproxy", proxy_port, "\"slow.test\"", echo.port(), "http_proxy_enabled = true"));
  ASSERT_TRUE(x.Ready()) << x.Output();

  std::vector<std::unique_ptr<Pinger>> pingers;
  for (int i = 0; i < 3; ++i) pingers.push_back(std::make_unique<Pinger>(ok_port));
  for (auto& p : pingers) ASSERT_TRUE(p->WaitRounds(2, 20s)) << x.Output();

  std::vector<int> slow;
  std::optional<std::chrono::milliseconds> fresh_took;
  for (int i = 0; i < 6; ++i) {
    const bool proxied = i % 2 == 1;
    const int fd = ConnectTcp(proxied ? proxy_port : slow_port);
    ASSERT_GE(fd, 0);
    if (proxied) {
      EXPECT_TRUE(ProxyConnect(fd)) << x.Output();
    }
    slow.push_back(fd);
    if (i == 2) {
      const auto start = Clock::now();
      const int fresh = ConnectTcp(ok_port);
      ASSERT_GE(fresh, 0);
      if (EchoOnce(fresh))
        fresh_took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      ::close(fresh);
    }
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_TRUE(fresh_took.has_value()) << "a new connection to dns-good.test failed\n" << x.Output();
  EXPECT_LT(*fresh_took, 2s) << "a new connection to dns-good.test waited for slow.test";

  for (std::size_t i = 0; i < slow.size(); ++i) {
    std::size_t bytes = 0;
    const auto closed = WaitClosed(slow[i], 30s, &bytes);
    EXPECT_TRUE(closed.has_value()) << "connection " << i << " to slow.test was kept";
    EXPECT_EQ(bytes, 0u) << i;
    ::close(slow[i]);
  }
  const std::string out = x.Output();
  for (const char* bridge : {"slow", "slowproxy"}) {
    EXPECT_EQ(
        CountOf(out, fmt::format("{}: Host not found (authoritative). forward.host=slow.test forward.port={}",
                                 bridge, echo.port())),
        3)
        << out;
  }
  for (std::size_t i = 0; i < pingers.size(); ++i) {
    EXPECT_FALSE(pingers[i]->failed()) << i;
    EXPECT_GE(pingers[i]->rounds(), 10) << i;
    EXPECT_LT(pingers[i]->worst(), 1s) << "session " << i << " stalled";
  }
}

// Names on the other paths: a name with two addresses (one refuses, the
// other serves), a literal that refuses before a name answered 2 s later
// (the session waits for it and connects), a UDP bridge to a name, a quib
// forward end to a name (to a second daemon), a CONNECT lane to a name, and
// a single name that does not exist (closed at once with the error line).
TEST(ForwardResolve, NamesOnEveryForwardEndResolveAndAMissingOneClosesPromptly) {
  SKIP_WITHOUT_PRIVATE_RESOLVER();
  EchoServer echo;
  UdpEchoServer udp_echo;
  const std::uint16_t y_port = FreePort();
  Daemon y(GeneralToml() +
           BridgeToml("y", {Via(), y_port, ""}, "\"127.0.0.1\"", {"tcp", echo.port(), ""}, kSession));
  ASSERT_TRUE(y.Ready()) << y.Output();
  const std::uint16_t pair = FreePort(), udp = FreePort(), quib = FreePort(), proxy = FreePort(),
                      gone = FreePort(), later = FreePort();
  Resolved x(
      GeneralToml() + TcpBridge("pair", pair, "\"pair.test\"", echo.port()) +
      BridgeToml("udp", {"udp", udp, ""}, "\"dns-good.test\"", {"udp", udp_echo.port(), ""}, kSession) +
      BridgeToml("quib", {"tcp", quib, ""}, "\"good.test\"", {Via(), y_port, ""}, kSession) +
      TcpBridge("proxy", proxy, "\"dns-good.test\"", echo.port(), "http_proxy_enabled = true") +
      TcpBridge("gone", gone, "\"gone.test\"", echo.port()) +
      TcpBridge("later", later, List({"127.0.0.2", "slow-good.test"}), echo.port()));
  ASSERT_TRUE(x.Ready()) << x.Output();
  EXPECT_TRUE(StreamEcho(pair, 4096, 1, 20s).ok(4096)) << x.Output();
  const auto start = Clock::now();
  EXPECT_TRUE(StreamEcho(later, 4096, 3, 20s).ok(4096)) << x.Output();
  EXPECT_GE(Clock::now() - start, 1500ms) << "slow-good.test was answered early";
  EXPECT_EQ(CountOf(x.Output(), "Upstream connect failed"), 0) << x.Output();
  EXPECT_TRUE(StreamEcho(quib, 4096, 2, 20s).ok(4096)) << x.Output() << y.Output();
  {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto to = Loopback(udp);
    const std::string datagram = "datagram over names";
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    char buf[64] = {};
    ssize_t n = -1;
    if (::poll(&p, 1, 20000) > 0) n = ::recv(fd, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), datagram) << x.Output();
    ::close(fd);
  }
  {
    const int fd = ConnectTcp(proxy);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(ProxyConnect(fd));
    EXPECT_TRUE(EchoOnce(fd)) << x.Output();
    ::close(fd);
  }
  const int fd = ConnectTcp(gone);
  ASSERT_GE(fd, 0);
  const auto closed = WaitClosed(fd, 20s);
  ::close(fd);
  ASSERT_TRUE(closed.has_value());
  EXPECT_LT(*closed, 3s);
  EXPECT_TRUE(x.daemon->WaitForOutput(fmt::format(
      "gone: Host not found (authoritative). forward.host=gone.test forward.port={}", echo.port())))
      << x.Output();
}

// Lookups hanging (60-s lookups) while their bridge is deleted (the
// connection ends at once or with its lookup) and while the daemon is
// stopped (the stop does not wait for the lookup): nothing crashes and
// nothing is left behind (the sanitizer build checks leaks at exit).
TEST(ForwardResolve, DeletingTheBridgeOrStoppingTheDaemonDuringALookupEndsCleanly) {
  SKIP_WITHOUT_PRIVATE_RESOLVER();
  const std::uint16_t admin = FreePort(), slow_port = FreePort(), other_port = FreePort();
  // Forward ends of another transport: the start-up does not look their
  // hosts up (no check against the bridge's own listeners).
  Resolved x(GeneralToml(admin) +
                 BridgeToml("slow", {"tcp", slow_port, ""}, "\"dead1.test\"", {Via(), 9, ""}) +
                 BridgeToml("other", {"tcp", other_port, ""}, "\"dead2.test\"", {Via(), 9, ""}),
             ResolverFiles(30, 2));
  ASSERT_TRUE(x.Ready()) << x.Output();

  const int deleted = ConnectTcp(slow_port);
  ASSERT_GE(deleted, 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(HttpCode(Curl({"-X", "DELETE", fmt::format("http://127.0.0.1:{}/bridges/1", admin)})), "204");
  EXPECT_TRUE(WaitClosed(deleted, 50s).has_value());
  ::close(deleted);
  EXPECT_TRUE(x.daemon->Running()) << x.Output();

  const int stopped = ConnectTcp(other_port);
  ASSERT_GE(stopped, 0);
  std::this_thread::sleep_for(500ms);
  const auto start = Clock::now();
  EXPECT_EQ(x.daemon->Stop(SIGTERM, 45s), 0) << x.Output();
  EXPECT_LT(Clock::now() - start, 30s) << "the stop waited for the lookup (60 s)";
  ::close(stopped);
}

// Deleting a bridge whose 50 connections wait on dead names (20-s lookups)
// closes them at once and gives their descriptors back, instead of leaving
// them to their lookups.
TEST(ForwardResolve, DeletingTheBridgeClosesItsConnectionsWaitingForNames) {
  SKIP_WITHOUT_PRIVATE_RESOLVER();
  const std::uint16_t admin = FreePort(), port = FreePort();
  Resolved x(GeneralToml(admin) + TcpBridge("deadfl", port, List({"deadfl.test", "deadfl2.test"}), 9),
             ResolverFiles(10, 2));
  ASSERT_TRUE(x.Ready()) << x.Output();
  const long before = quibio::test::OpenDescriptors(x.daemon->pid());
  const std::vector<int> clients = ConnectWaiting(port, 50, x.daemon->pid(), before);
  ASSERT_EQ(clients.size(), 50u);
  ASSERT_GE(quibio::test::OpenDescriptors(x.daemon->pid()), before + 50);

  const auto deleted = Clock::now();
  EXPECT_EQ(HttpCode(Curl({"-X", "DELETE", fmt::format("http://127.0.0.1:{}/bridges/1", admin)})), "204");
  int closed = 0;
  for (const int fd : clients) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - deleted);
    closed += WaitClosed(fd, std::max<std::chrono::milliseconds>(8s - left, 1ms)).has_value();
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - deleted);
  EXPECT_EQ(closed, 50) << "connections still held " << took.count() << " ms after the delete";
  const auto freed = TimeToFree(x.daemon->pid(), before, deleted);
  ASSERT_TRUE(freed.has_value()) << "descriptors held: " << quibio::test::OpenDescriptors(x.daemon->pid())
                                 << " (before " << before << ")";
  // Held for the lookups' 20 s when a stop leaves them; room for a loaded
  // machine (3.9 s seen at a load of 20 on 8 cores).
  EXPECT_LT(*freed, 8s);
  std::printf(
      "bridge deleted with 50 connections waiting for names: %d closed, descriptors freed after %lld ms\n",
      closed, static_cast<long long>(freed->count()));
  for (const int fd : clients) ::close(fd);
  EXPECT_TRUE(x.daemon->Running()) << x.Output();
}

// Three bridges created through the API at once, each to a dead name (10-s
// lookups), while ten established sessions echo every 0.2 s: no round trip
// reaches 1 s, /ping, /bridges and /metrics answer within 1 s meanwhile,
// and each creation is answered 201 once its lookup is back. A creation
// still waiting when the daemon is stopped does not hold up the stop.
TEST(ForwardResolve, BridgesCreatedToDeadNamesStallNeitherSessionsNorAdminRequests) {
  SKIP_WITHOUT_PRIVATE_RESOLVER();
  EchoServer echo;
  const std::uint16_t admin = FreePort(), ok_port = FreePort();
  Resolved x(GeneralToml(admin) + TcpBridge("ok", ok_port, "\"good.test\"", echo.port()));
  ASSERT_TRUE(x.Ready()) << x.Output();

  std::vector<std::unique_ptr<Pinger>> pingers;
  for (int i = 0; i < 10; ++i) pingers.push_back(std::make_unique<Pinger>(ok_port));
  for (auto& p : pingers) ASSERT_TRUE(p->WaitRounds(2, 20s)) << x.Output();

  const auto start = Clock::now();
  std::vector<std::future<std::string>> posts;
  for (int i = 1; i <= 3; ++i)
    posts.push_back(PostBridge(
        admin, TcpBridgeJson(fmt::format("dead{}", i), FreePort(), fmt::format("\"dead{}.test\"", i))));
  std::chrono::milliseconds worst_admin{0};
  int asked = 0;
  while (Clock::now() - start < 8s) {
    for (const char* route : {"/ping", "/bridges", "/metrics"}) {
      const auto took = TimedGet(admin, route);
      EXPECT_TRUE(took.has_value()) << route;
      if (took) worst_admin = std::max(worst_admin, *took);
      ++asked;
    }
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_GE(asked, 9);
  EXPECT_LT(worst_admin, 3s) << "an admin request waited for the creations' lookups";
  std::printf("admin requests during the creations: %d, slowest %lld ms\n", asked,
              static_cast<long long>(worst_admin.count()));
  for (auto& post : posts) EXPECT_EQ(post.get(), "201") << x.Output();
  const auto listed = Curl({fmt::format("http://127.0.0.1:{}/bridges", admin)}).out;
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(CountOf(listed, fmt::format("\"dead{}.test\"", i)), 1) << listed;

  std::chrono::milliseconds worst_round{0};
  for (std::size_t i = 0; i < pingers.size(); ++i) {
    EXPECT_FALSE(pingers[i]->failed()) << i;
    EXPECT_LT(pingers[i]->worst(), 3s) << "session " << i << " stalled";
    worst_round = std::max(worst_round, pingers[i]->worst());
  }
  std::printf("slowest round trip of the sessions: %lld ms\n", static_cast<long long>(worst_round.count()));
  pingers.clear();

  auto hanging = PostBridge(admin, TcpBridgeJson("hang", FreePort(), "\"dead-hang.test\""));
  std::this_thread::sleep_for(500ms);
  const auto stop = Clock::now();
  EXPECT_EQ(x.daemon->Stop(SIGTERM, 45s), 0) << x.Output();
  EXPECT_LT(Clock::now() - stop, 20s) << "the stop waited for a creation's lookup";
  EXPECT_NE(hanging.get(), "201");
}

namespace system_resolver {

using quibio::test::GetentAhosts;
using quibio::test::StartGatewayWithResolver;

// A loopback address block of this test's own where nothing listens: a
// name server there answers "port unreachable".
std::string RefusingServer() {
  const std::uint16_t block = FreePort();
  return fmt::format("127.54.{}.{}", block >> 8, block & 0xff);
}

// Gives a running daemon `files` for its later lookups. The daemon looks
// at resolv.conf once a second at most, when a lookup comes: the wait makes
// sure the next lookup starts on the new settings.
void SetResolvConf(const quibio::test::TempDir& dir, const TestNameServer& dns, const ResolverFiles& files) {
  dir.Write("resolv.conf", quibio::test::ResolvConfText(dns, files));
  std::this_thread::sleep_for(1100ms);
}

// A daemon with one TCP bridge to `name` (at the echo server's port) beside
// `dns`, on `files`.
struct NamedBridge {
  quibio::test::TempDir dir;
  std::uint16_t port = FreePort();
  std::unique_ptr<Process> daemon;
  NamedBridge(const TestNameServer& dns, const ResolverFiles& files, const std::string& hosts,
              std::uint16_t target, const std::vector<std::string>& wrap = {}) {
    const auto config = dir.Write("gateway.toml", GeneralToml() + TcpBridge("named", port, hosts, target));
    std::vector<std::string> argv = wrap;
    argv.insert(argv.end(), {quibio::test::GatewayPath(), "--config", config.string()});
    daemon = std::make_unique<Process>(quibio::test::WithPrivateResolver(dir, dns, files, std::move(argv)),
                                       std::string_view{}, dir.path());
  }
  ~NamedBridge() {
    if (daemon->Running()) daemon->Stop(SIGTERM, kPatience);
  }
  bool Ready() { return daemon->WaitForSignalHandler(SIGTERM, kPatience); }
  std::string Output() const { return daemon->Stdout() + daemon->Stderr(); }
};

// Names the system resolver connects (or not) for the way it takes a family,
// a search candidate or a setting; the daemon, on the same files, relays to
// the name (or closes the connection) likewise. `getent ahosts` in the same
// namespace is the reference.
TEST(SystemResolver, FamiliesSearchCandidatesAndSettingsAreTakenAsTheSystemResolverTakesThem) {
  SKIP_WITHOUT_PRIVATE_RESOLVER();
  EchoServer echo;
  const TestNameServer dns({{"noaaaa.test", "127.0.0.1"},
                            {"sfs.zone.test", "127.0.0.1"},
                            {"sft.zone.test", "127.0.0.1"},
                            {"slow-quick.test", "127.0.0.1"}},
                           300ms);
  struct Case {
    const char* what;
    std::string name;
    ResolverFiles files;
    bool connects;
  };
  const auto with = [](int timeout, int attempts, const std::string& extra,
                       std::vector<std::string> servers_first = {}) {
    ResolverFiles files(timeout, attempts);
    files.resolv_conf_extra = extra;
    files.servers_first = std::move(servers_first);
    return files;
  };
  const std::vector<Case> cases = {
      {"AAAA queries dropped: the A answer is used", "noaaaa.test", with(1, 2, ""), true},
      {"SERVFAIL on the first search candidate: the next is asked", "sfs",
       with(1, 1, "search servfail.test zone.test\n"), true},
      {"a timeout on a search candidate ends the walk", "sft", with(1, 1, "search dead.test zone.test\n"),
       false},
      {"timeout:0 waits a second (answer after 0.3 s)", "slow-quick.test", with(0, 1, ""), true},
      {"only the first three servers are asked (three refuse, the fourth answers)", "sfs.zone.test",
       with(1, 1, "", {RefusingServer(), RefusingServer(), RefusingServer()}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto system = GetentAhosts(dns, c.files, c.name);
    EXPECT_EQ(system.resolved, c.connects) << "getent ahosts " << c.name;
    NamedBridge x(dns, c.files, fmt::format("\"{}\"", c.name), echo.port());
    ASSERT_TRUE(x.Ready()) << x.Output();
    const auto start = Clock::now();
    const bool relayed = StreamEcho(x.port, 1024, 1, 30s).ok(1024);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_EQ(relayed, c.connects) << x.Output() << dns.Log();
    std::printf("%s: daemon %s after %lld ms, getent %s\n", c.what, relayed ? "relayed" : "failed",
                static_cast<long long>(took.count()),
                system.resolved ? system.addresses.front().c_str() : "failed");
  }
}

// A first name server whose port is closed (port unreachable) before a good
// one (8-s timeout): each connection reaches its name at once, as getent
// does, instead of waiting out the timeout on the first server.
TEST(SystemResolver, AFirstServerThatRefusesIsLeftAtOnce) {
  SKIP_WITHOUT_PRIVATE_RESOLVER();
  EchoServer echo;
  const TestNameServer dns;
  ResolverFiles files(8, 1);
  files.servers_first = {RefusingServer()};
  const auto asked = Clock::now();
  const auto system = GetentAhosts(dns, files, "dns-good.test");
  const auto system_took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
  EXPECT_TRUE(system.resolved);
  NamedBridge x(dns, files, "\"dns-good.test\"", echo.port());
  ASSERT_TRUE(x.Ready()) << x.Output();
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    EXPECT_TRUE(StreamEcho(x.port, 1024, static_cast<std::uint64_t>(i), 30s).ok(1024)) << x.Output();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    // The timeout is 8 s; room for a loaded machine.
    EXPECT_LT(took, 4s) << "connection " << i << " waited for the refusing server";
    std::printf("refusing first server, connection %d: %lld ms (getent %lld ms)\n", i,
                static_cast<long long>(took.count()), static_cast<long long>(system_took.count()));
  }
}

// A name on two hosts-file lines, 127.0.0.2 first: both the daemon and
// getent try 127.0.0.1 first, as for a DNS answer (a listener on 127.0.0.2
// that never answers would hold the connection).
TEST(SystemResolver, SeveralHostsFileLinesForANameAreSortedAsDnsAnswers) {
  SKIP_WITHOUT_PRIVATE_RESOLVER();
  EchoServer echo;
  const int decoy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto at = Loopback(echo.port(), "127.0.0.2");
  ASSERT_EQ(::bind(decoy, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(decoy, 16), 0);
  const TestNameServer dns;
  ResolverFiles files;
  files.hosts += "127.0.0.2 multi.test\n127.0.0.1 multi.test\n";
  const auto system = GetentAhosts(dns, files, "multi.test");
  ASSERT_TRUE(system.resolved);
  EXPECT_EQ(system.addresses, (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
  NamedBridge x(dns, files, "\"multi.test\"", echo.port());
  ASSERT_TRUE(x.Ready()) << x.Output();
  const int fd = ConnectTcp(x.port);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(EchoOnce(fd)) << x.Output();
  ::close(fd);
  pollfd p{decoy, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "127.0.0.2 was tried first";
  ::close(decoy);
}

// resolv.conf changed while 1 and 20 lookups are out (10-s lookups): the
// names added to the hosts file at the same time, or a server with no route
// (IPv4, IPv6; the test runs in a network namespace of its own, so there is
// none). The daemon keeps running: the waiting connection relays to the
// hosts file's address, or is closed, as getent resolves the name or not.
TEST(SystemResolver, AResolvConfChangeWhileLookupsAreOutEndsNothing) {
  SKIP_WITHOUT_PRIVATE_RESOLVER();
  ASSERT_TRUE(quibio::test::EnterPrivateNetwork());
  // A node freed under a walk of the daemon's is read inside the standard
  // library, which the address sanitizer does not watch: freed memory is
  // scribbled over so that such a read fails as in a build without it.
  const char* asan = std::getenv("ASAN_OPTIONS");
  ::setenv("ASAN_OPTIONS",
           fmt::format("{}{}max_free_fill_size=4096:free_fill_byte=190", asan ? asan : "", asan ? ":" : "")
               .c_str(),
           1);
  EchoServer echo;
  const TestNameServer dns;
  enum class Change { hosts, ipv4, ipv6 };
  for (const Change change : {Change::hosts, Change::ipv4, Change::ipv6}) {
    for (const int n : {1, 20}) {
      SCOPED_TRACE(fmt::format("change {} with {} lookups", static_cast<int>(change), n));
      std::vector<std::string> names;
      for (int i = 0; i < n; ++i)
        names.push_back(fmt::format("dead-c{}-{}-{}.test", static_cast<int>(change), n, i));
      // Short lookups while the daemon starts (it looks its forward hosts
      // up once), long ones once it runs.
      ResolverFiles files(1, 1);
      NamedBridge x(dns, files, List(names), echo.port());
      ASSERT_TRUE(x.Ready()) << x.Output();
      files.timeout_seconds = 10;
      SetResolvConf(x.dir, dns, files);
      const int before = dns.Queries(names.back());
      const int fd = ConnectTcp(x.port);
      ASSERT_GE(fd, 0);
      const auto asked = Clock::now();
      while (dns.Queries(names.back()) == before && Clock::now() - asked < 30s)
        std::this_thread::sleep_for(20ms);
      ASSERT_GT(dns.Queries(names.back()), before) << x.Output();
      if (change == Change::hosts) {
        for (const auto& name : names) files.hosts += "127.0.0.1 " + name + "\n";
        x.dir.Write("hosts", files.hosts);
        files.resolv_conf_extra = "# edited\n";
      } else {
        files.servers_first = {change == Change::ipv4 ? "192.0.2.1" : "2001:db8::1"};
      }
      std::string resolv = quibio::test::ResolvConfText(dns, files);
      if (change != Change::hosts)
        resolv = "nameserver " + files.servers_first.front() + "\noptions timeout:10 attempts:1\n";
      x.dir.Write("resolv.conf", resolv);
      // What the system resolver answers on the changed files.
      quibio::test::TempDir reference;
      const auto system = quibio::test::RunProgram(
          {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
           "mount --bind \"$1\" /etc/resolv.conf && mount --bind \"$2\" /etc/hosts && getent ahosts \"$3\"",
           "sh", (x.dir.path() / "resolv.conf").string(), (x.dir.path() / "hosts").string(), names.front()},
          60s);
      const bool resolves = system.status == 0;
      EXPECT_EQ(resolves, change == Change::hosts) << system.out << system.err;
      if (resolves) {
        EXPECT_TRUE(EchoOnce(fd)) << x.Output();
      } else {
        EXPECT_TRUE(WaitClosed(fd, 30s).has_value()) << "the connection was kept";
      }
      ::close(fd);
      // A crash comes about a second after the change.
      std::this_thread::sleep_for(1500ms);
      EXPECT_TRUE(x.daemon->Running()) << x.Output();
      if (!x.daemon->Running()) continue;
      EXPECT_EQ(StreamEcho(x.port, 1024, 2, 30s).ok(1024), resolves) << x.Output();
      EXPECT_EQ(x.daemon->Stop(SIGTERM, kPatience), 0) << x.Output();
    }
  }
}

// 40 clients at once to a bridge whose name the server answers in 0.3 s,
// and to one whose name is in the hosts file, with the daemon's descriptor
// limit at 256 (16 waiting places per bridge): every connection relays. A
// name answered within a second takes no waiting place; the places bound
// what slow names hold.
TEST(ForwardResolve, ABurstToANameAnsweredWithinASecondTakesNoWaitingPlace) {
  SKIP_WITHOUT_PRIVATE_RESOLVER();
  EchoServer echo;
  const TestNameServer dns({{"slow-burst.test", "127.0.0.1"}}, 300ms);
  for (const std::string name : {"slow-burst.test", "good.test"}) {
    SCOPED_TRACE(name);
    NamedBridge x(dns, ResolverFiles(5, 1), fmt::format("\"{}\"", name), echo.port(),
                  {"/usr/bin/prlimit", "--nofile=256:256"});
    ASSERT_TRUE(x.Ready()) << x.Output();
    std::vector<int> clients;
    for (int i = 0; i < 40; ++i) {
      const int fd = ConnectTcp(x.port);
      ASSERT_GE(fd, 0);
      clients.push_back(fd);
    }
    int relayed = 0;
    for (const int fd : clients) {
      relayed += EchoOnce(fd);
      ::close(fd);
    }
    EXPECT_EQ(relayed, 40) << x.Output().substr(0, 5000);
    std::printf("%s: %d of 40 clients at once relayed\n", name.c_str(), relayed);
  }
}

// A client that resets while its only host's lookup runs (1-s timeout, 5
// attempts): the daemon asks the name server nothing more for it.
TEST(ForwardResolve, ALookupNobodyWaitsForIsNotAskedAgain) {
  SKIP_WITHOUT_PRIVATE_RESOLVER();
  const TestNameServer dns;
  ResolverFiles files(1, 1);
  NamedBridge x(dns, files, "\"dead-left.test\"", 9);
  ASSERT_TRUE(x.Ready()) << x.Output();
  files.attempts = 5;
  SetResolvConf(x.dir, dns, files);
  const long descriptors = quibio::test::OpenDescriptors(x.daemon->pid());
  const int before = dns.Queries("dead-left.test");
  const int fd = ConnectTcp(x.port);
  ASSERT_GE(fd, 0);
  const auto asked = Clock::now();
  while (dns.Queries("dead-left.test") < before + 2 && Clock::now() - asked < 30s)
    std::this_thread::sleep_for(10ms);
  // A reset: an end of stream would be kept for the upstream.
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
  ASSERT_TRUE(TimeToFree(x.daemon->pid(), descriptors, Clock::now()).has_value());
  const int at_leave = dns.Queries("dead-left.test");
  // Three more attempts' worth.
  std::this_thread::sleep_for(3s);
  const int later = dns.Queries("dead-left.test");
  EXPECT_EQ(later, at_leave) << dns.Log();
  std::printf("queries for a name nobody waits for: %d when the client left, %d 3 s later\n",
              at_leave - before, later - before);
}

}  // namespace system_resolver

}  // namespace
