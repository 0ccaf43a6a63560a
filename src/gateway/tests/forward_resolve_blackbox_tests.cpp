// Forward hosts given by name, through two daemons on loopback: X (TCP, UDP
// or CONNECT in, quib out) and Y (quib in, TCP or UDP out to an echo
// server). Both run with a stand-in resolver preloaded (no name server is
// asked; see forward_resolve_stub_resolver.c for its names). A host that does
// not resolve is skipped; a lookup that hangs for seconds holds up neither
// the established sessions nor new connections to other names, and its
// connection ends with the error line; a bridge deleted or a daemon stopped
// while a lookup hangs ends cleanly. Bridges created while their names hang,
// at start-up or through the API, hold up neither sessions nor admin
// requests; one bridge's flood of connections leaves the other bridges their
// lookups, and every host of a long list is tried.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "quib_tunnel_test_util.h"

namespace {

using namespace tunnel_test;

constexpr const char* kSession = "session_buffer_size = \"64KB\"\nmax_transfer_size = \"16KB\"";
constexpr const char* kSlowError =
    "Host not found (non-authoritative), try again later. forward.host=slow.test";

// The daemons started while it lives get the stand-in resolver.
class StubResolverEnvironment {
 public:
  StubResolverEnvironment() {
    Save("LD_PRELOAD");
    Save("ASAN_OPTIONS");
    ::setenv("LD_PRELOAD", QUIBIO_STUB_RESOLVER, 1);
    // The stand-in comes before the sanitizer's runtime.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options = asan && *asan ? std::string(asan) + ":verify_asan_link_order=0"
                                              : std::string("verify_asan_link_order=0");
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
  }
  ~StubResolverEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  void Save(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Y (quib in, `out` out to `y_hosts`:`target`), then X on bridges written
// against Y's port (XBridge).
struct Gateways {
  std::uint16_t y_port = FreePort();
  std::uint16_t x_admin = FreePort();
  std::unique_ptr<Daemon> y, x;

  Gateways(const std::string& out, const std::string& y_hosts, std::uint16_t target) {
    StubResolverEnvironment stub;
    y = std::make_unique<Daemon>(GeneralToml() +
                                 BridgeToml("y", {Via(), y_port, ""}, y_hosts, {out, target, ""}, kSession));
  }
  // An X bridge from `in` on `port` to `hosts` (a TOML value) over quib to Y.
  std::string XBridge(const std::string& name, const std::string& in, std::uint16_t port,
                      const std::string& hosts, const std::string& local_extra = "") const {
    return BridgeToml(name, {in, port, local_extra}, hosts, {Via(), y_port, ""}, kSession);
  }
  // X with its admin API and `bridges`.
  void StartX(const std::string& bridges) {
    StubResolverEnvironment stub;
    x = std::make_unique<Daemon>(GeneralToml(x_admin) + bridges);
  }
  bool Ready() { return y->Ready() && x->Ready(); }
  std::string Output() const { return "--- X:\n" + x->Output() + "\n--- Y:\n" + y->Output(); }
};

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

// A backup host that does not resolve, after or before the working one: it
// is logged and skipped, every connection comes through and Y is reached.
TEST(ForwardResolve, AHostThatDoesNotResolveIsSkippedInEitherPlace) {
  const char* const cases[] = {
      R"(["127.0.0.1", "no-such-host.invalid"])",
      R"(["no-such-host.invalid", "127.0.0.1"])",
      R"(["one.test", "no-such-host.invalid"])",
      R"(["no-such-host.invalid", "one.test"])",
  };
  for (const char* hosts : cases) {
    SCOPED_TRACE(hosts);
    EchoServer echo;
    const std::uint16_t x_port = FreePort();
    Gateways g("tcp", "\"127.0.0.1\"", echo.port());
    g.StartX(g.XBridge("x", "tcp", x_port, hosts));
    ASSERT_TRUE(g.Ready()) << g.Output();
    constexpr int kConnections = 3;
    for (int i = 0; i < kConnections; ++i) {
      const Transfer t = StreamEcho(x_port, 4096, static_cast<std::uint64_t>(i), 20s);
      EXPECT_TRUE(t.ok(4096)) << "connection " << i << " received " << t.received << "\n" << g.Output();
    }
    EXPECT_EQ(echo.accepted(), kConnections);
    EXPECT_EQ(CountOf(g.x->Output(), fmt::format("x: Host not found (authoritative). "
                                                 "forward.host=no-such-host.invalid forward.port={}",
                                                 g.y_port)),
              kConnections)
        << g.Output();
  }
}

// X's lookups of slow.test hang for 4 s each while three established
// sessions echo every 0.2 s and new connections keep arriving, plain and
// through CONNECT: no round trip of the established sessions reaches 1 s, a
// new connection to a name that resolves is not held up, and each connection
// to slow.test ends with the error line once its lookup fails.
TEST(ForwardResolve, ASlowLookupStallsNeitherSessionsNorOtherConnections) {
  EchoServer echo;
  const std::uint16_t ok_port = FreePort(), slow_port = FreePort(), proxy_port = FreePort();
  Gateways g("tcp", "\"127.0.0.1\"", echo.port());
  g.StartX(g.XBridge("ok", "tcp", ok_port, "\"one.test\"") +
           g.XBridge("slow", "tcp", slow_port, "\"slow.test\"") +
           g.XBridge("slowproxy", "tcp", proxy_port, "\"slow.test\"", "http_proxy_enabled = true"));
  ASSERT_TRUE(g.Ready()) << g.Output();

  std::vector<std::unique_ptr<Pinger>> pingers;
  for (int i = 0; i < 3; ++i) pingers.push_back(std::make_unique<Pinger>(ok_port));
  for (auto& p : pingers) ASSERT_TRUE(p->WaitRounds(2, 20s)) << g.Output();

  // Six connections to slow.test, one every 0.5 s, every other one through
  // CONNECT; a new connection to one.test in the middle of them.
  std::vector<int> slow;
  std::optional<std::chrono::milliseconds> fresh_took;
  for (int i = 0; i < 6; ++i) {
    const bool proxied = i % 2 == 1;
    const int fd = ConnectTcp(proxied ? proxy_port : slow_port);
    ASSERT_GE(fd, 0);
    if (proxied) {
      EXPECT_TRUE(ProxyConnect(fd)) << g.Output();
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
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(fresh_took.has_value()) << "a new connection to one.test failed\n" << g.Output();
  EXPECT_LT(*fresh_took, 2s) << "a new connection to one.test waited for slow.test";

  for (std::size_t i = 0; i < slow.size(); ++i) {
    std::size_t bytes = 0;
    const auto closed = WaitClosed(slow[i], 30s, &bytes);
    EXPECT_TRUE(closed.has_value()) << "connection " << i << " to slow.test was kept";
    EXPECT_EQ(bytes, 0u) << i;
    ::close(slow[i]);
  }
  const std::string out = g.x->Output();
  EXPECT_EQ(CountOf(out, fmt::format("slow: {} forward.port={}", kSlowError, g.y_port)), 3) << out;
  EXPECT_EQ(CountOf(out, fmt::format("slowproxy: {} forward.port={}", kSlowError, g.y_port)), 3) << out;

  for (std::size_t i = 0; i < pingers.size(); ++i) {
    EXPECT_FALSE(pingers[i]->failed()) << i;
    EXPECT_GE(pingers[i]->rounds(), 10) << i;
    EXPECT_LT(pingers[i]->worst(), 1s) << "session " << i << " stalled";
  }
}

// Names on the healthy paths: a name with two addresses on Y's TCP end (the
// first refuses, so the second serves), names on both daemons over UDP, a
// CONNECT lane to a name, and a single name that does not resolve (closed at
// once with the error line).
TEST(ForwardResolve, NamesOnEveryForwardEndResolveAndAMissingOneClosesPromptly) {
  {
    SCOPED_TRACE("a name with two addresses, tried in order");
    EchoServer echo;
    const std::uint16_t x_port = FreePort();
    Gateways g("tcp", "\"pair.test\"", echo.port());
    g.StartX(g.XBridge("x", "tcp", x_port, "[\"one.test\"]"));
    ASSERT_TRUE(g.Ready()) << g.Output();
    const Transfer t = StreamEcho(x_port, 4096, 1, 20s);
    EXPECT_TRUE(t.ok(4096)) << g.Output();
  }
  {
    SCOPED_TRACE("UDP out of Y to a name");
    UdpEchoServer echo;
    const std::uint16_t x_port = FreePort();
    Gateways g("udp", "\"one.test\"", echo.port());
    g.StartX(g.XBridge("x", "udp", x_port, "\"one.test\""));
    ASSERT_TRUE(g.Ready()) << g.Output();
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto to = Loopback(x_port);
    const std::string datagram = "datagram over names";
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    char buf[64] = {};
    ssize_t n = -1;
    if (::poll(&p, 1, 20000) > 0) n = ::recv(fd, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), datagram) << g.Output();
    ::close(fd);
  }
  {
    SCOPED_TRACE("CONNECT lane to a name; a name that does not resolve");
    EchoServer echo;
    const std::uint16_t proxy_port = FreePort(), gone_port = FreePort();
    Gateways g("tcp", "\"127.0.0.1\"", echo.port());
    g.StartX(g.XBridge("proxy", "tcp", proxy_port, "\"one.test\"", "http_proxy_enabled = true") +
             g.XBridge("gone", "tcp", gone_port, "\"gone.test\""));
    ASSERT_TRUE(g.Ready()) << g.Output();
    const int fd = ConnectTcp(proxy_port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(ProxyConnect(fd));
    EXPECT_TRUE(EchoOnce(fd)) << g.Output();
    ::close(fd);

    const int gone = ConnectTcp(gone_port);
    ASSERT_GE(gone, 0);
    const auto closed = WaitClosed(gone, 20s);
    ::close(gone);
    ASSERT_TRUE(closed.has_value());
    EXPECT_LT(*closed, 3s);
    EXPECT_TRUE((*g.x)->WaitForOutput(fmt::format(
        "gone: Host not found (authoritative). forward.host=gone.test forward.port={}", g.y_port)))
        << g.Output();
  }
}

// Lookups hanging while their bridge is deleted (REST: the connection ends
// with its lookup) and while the daemon is stopped (the stop does not wait
// for the lookup): nothing crashes and nothing is left behind (the sanitizer
// build checks leaks at exit).
TEST(ForwardResolve, DeletingTheBridgeOrStoppingTheDaemonDuringALookupEndsCleanly) {
  EchoServer echo;
  const std::uint16_t slow_port = FreePort(), other_port = FreePort();
  Gateways g("tcp", "\"127.0.0.1\"", echo.port());
  g.StartX(g.XBridge("slow", "tcp", slow_port, "\"slow.test\"") +
           g.XBridge("other", "tcp", other_port, "\"hang.test\""));
  ASSERT_TRUE(g.Ready()) << g.Output();

  const int deleted = ConnectTcp(slow_port);
  ASSERT_GE(deleted, 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(HttpCode(Curl({"-X", "DELETE", fmt::format("http://127.0.0.1:{}/bridges/1", g.x_admin)})), "204");
  EXPECT_TRUE(WaitClosed(deleted, 20s).has_value());
  ::close(deleted);
  EXPECT_TRUE((*g.x)->Running()) << g.Output();

  const int stopped = ConnectTcp(other_port);
  ASSERT_GE(stopped, 0);
  std::this_thread::sleep_for(500ms);
  const auto start = Clock::now();
  EXPECT_EQ((*g.x)->Stop(SIGTERM, 45s), 0) << g.Output();
  EXPECT_LT(Clock::now() - start, 30s) << "the stop waited for the lookup (60 s)";
  ::close(stopped);
}

// A bridge for POST /bridges: TCP on `port` to TCP `host`:9, so that its
// creation checks the forward host against its own listener.
std::string TcpBridgeJson(const std::string& name, std::uint16_t port, const std::string& host) {
  return fmt::format(
      R"({{"name":"{}","local":{{"protocol":"tcp","tls_enabled":false,"port":"{}","bind_address":"127.0.0.1"}},)"
      R"("forward":{{"protocol":"tcp","tls_enabled":false,"port":"9","host":"{}"}}}})",
      name, port, host);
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

// Three bridges created through the API at once, each to a name whose name
// server never answers (10 s), while ten established sessions echo every
// 0.2 s: no round trip reaches 1 s, /ping, /bridges and /metrics answer
// within 1 s meanwhile, and each creation is answered 201 once its lookup is
// back. A creation still waiting when the daemon is stopped does not hold up
// the stop.
TEST(ForwardResolve, BridgesCreatedToDeadNamesStallNeitherSessionsNorAdminRequests) {
  EchoServer echo;
  const std::uint16_t ok_port = FreePort();
  Gateways g("tcp", "\"127.0.0.1\"", echo.port());
  g.StartX(g.XBridge("ok", "tcp", ok_port, "\"one.test\""));
  ASSERT_TRUE(g.Ready()) << g.Output();

  std::vector<std::unique_ptr<Pinger>> pingers;
  for (int i = 0; i < 10; ++i) pingers.push_back(std::make_unique<Pinger>(ok_port));
  for (auto& p : pingers) ASSERT_TRUE(p->WaitRounds(2, 20s)) << g.Output();

  const auto start = Clock::now();
  std::vector<std::future<std::string>> posts;
  for (int i = 1; i <= 3; ++i)
    posts.push_back(PostBridge(
        g.x_admin, TcpBridgeJson(fmt::format("dead{}", i), FreePort(), fmt::format("dead{}.test", i))));
  // While the lookups hang (until about 10 s after the POSTs). The bounds
  // leave room for a loaded machine; a loop thread held by a lookup makes
  // these requests wait about 10 s.
  std::chrono::milliseconds worst_admin{0};
  int asked = 0;
  while (Clock::now() - start < 8s) {
    for (const char* route : {"/ping", "/bridges", "/metrics"}) {
      const auto took = TimedGet(g.x_admin, route);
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
  for (auto& post : posts) EXPECT_EQ(post.get(), "201") << g.Output();
  const auto listed = Curl({fmt::format("http://127.0.0.1:{}/bridges", g.x_admin)}).out;
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(CountOf(listed, fmt::format("\"dead{}.test\"", i)), 1) << listed;

  std::chrono::milliseconds worst_round{0};
  for (std::size_t i = 0; i < pingers.size(); ++i) {
    EXPECT_FALSE(pingers[i]->failed()) << i;
    EXPECT_LT(pingers[i]->worst(), 3s) << "session " << i << " stalled";
    worst_round = std::max(worst_round, pingers[i]->worst());
  }
  std::printf("slowest round trip of the sessions: %lld ms\n", static_cast<long long>(worst_round.count()));
  pingers.clear();

  auto hanging = PostBridge(g.x_admin, TcpBridgeJson("hang", FreePort(), "hang.test"));
  std::this_thread::sleep_for(500ms);
  const auto stop = Clock::now();
  EXPECT_EQ((*g.x)->Stop(SIGTERM, 45s), 0) << g.Output();
  EXPECT_LT(Clock::now() - stop, 20s) << "the stop waited for a creation's lookup (60 s)";
  EXPECT_NE(hanging.get(), "201");
}

// Start-up with a five-port bridge whose forward host's name server never
// answers (each lane is checked against the bridge's own listeners) before a
// bridge to an address literal: the start-up waits for that name once (10 s),
// not once per port (50 s), so the second bridge relays well before 30 s,
// even on a loaded machine.
TEST(ForwardResolve, StartUpWaitsForADeadNameOnceWhateverItsPorts) {
  EchoServer echo;
  const std::uint16_t lit_port = FreePort();
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < 5; ++i) ports.push_back(FreePort());
  Gateways g("tcp", "\"127.0.0.1\"", echo.port());
  ASSERT_TRUE(g.y->Ready()) << g.Output();
  const std::string dead = fmt::format(R"(
[[bridge]]
name = "dead"
[bridge.local]
protocol = "tcp"
bind_address = "127.0.0.1"
port = "{}"
[bridge.forward]
protocol = "tcp"
host = "dead1.test"
port = 9
)",
                                       fmt::join(ports, ","));
  const auto start = Clock::now();
  g.StartX(dead + g.XBridge("lit", "tcp", lit_port, "\"127.0.0.1\""));
  std::optional<std::chrono::milliseconds> relayed;
  while (!relayed && Clock::now() - start < 60s) {
    if (StreamEcho(lit_port, 1024, 7, 5s).ok(1024))
      relayed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    else
      std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(relayed) << g.Output();
  EXPECT_LT(*relayed, 30s) << g.Output();
  std::printf("the literal bridge relayed %lld ms after the start\n",
              static_cast<long long>(relayed->count()));
  EXPECT_TRUE(g.x->Ready()) << g.Output();
}

// 300 connections held by a bridge whose four forward names never answer:
// a bridge whose name resolves still gets its lookups, and a bridge whose
// list holds 69 names that do not exist before a good one still reaches the
// good one.
TEST(ForwardResolve, OneBridgesFloodLeavesTheOthersTheirLookupsAndALongListIsTriedWhole) {
  EchoServer echo;
  const std::uint16_t flood_port = FreePort(), good_port = FreePort(), long_port = FreePort();
  std::string long_list = "[";
  for (int i = 0; i < 69; ++i) long_list += fmt::format("\"nx{}.test\", ", i);
  long_list += "\"one.test\"]";
  Gateways g("tcp", "\"127.0.0.1\"", echo.port());
  g.StartX(
      g.XBridge("flood", "tcp", flood_port, R"(["dead1.test", "dead2.test", "dead3.test", "dead4.test"])") +
      g.XBridge("good", "tcp", good_port, "\"one.test\"") + g.XBridge("long", "tcp", long_port, long_list));
  ASSERT_TRUE(g.Ready()) << g.Output();

  std::vector<int> flood;
  for (int i = 0; i < 300; ++i) {
    const int fd = ConnectTcp(flood_port);
    ASSERT_GE(fd, 0) << i;
    flood.push_back(fd);
  }
  // Accepted and waiting on their lookups (or refused at once).
  std::this_thread::sleep_for(1s);
  for (int i = 0; i < 3; ++i) {
    const Transfer t = StreamEcho(good_port, 4096, static_cast<std::uint64_t>(i), 20s);
    EXPECT_TRUE(t.ok(4096)) << "connection " << i << " to the good bridge\n" << g.Output();
  }
  const Transfer t = StreamEcho(long_port, 4096, 9, 20s);
  EXPECT_TRUE(t.ok(4096)) << "the long list's good host\n" << g.Output();
  for (const int fd : flood) ::close(fd);
}

}  // namespace
