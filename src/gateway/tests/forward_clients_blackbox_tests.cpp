// Clients of bridges whose forward host is a name, as clients in the field
// behave, with the daemon in a mount namespace of its own beside a name
// server of the test's (name_server_test_util.h: good.test in the hosts
// file, dns-good.test answered at once, slow-good.test after 2 s, dead*
// never). A client that sends nothing and half-closes (`nc -N` with empty
// stdin) to a server that speaks first gets the whole banner, whatever the
// host is written as; a reset still frees the client's place at once. A
// burst of 500 clients with the daemon started at the usual soft descriptor
// limit of 1024 is served whole.
#include <fcntl.h>

#include <fstream>
#include <future>

#include "name_server_test_util.h"
#include "quib_tunnel_test_util.h"

namespace {

using namespace tunnel_test;
using quibio::test::ResolverFiles;
using quibio::test::TestNameServer;

constexpr const char* kSession = "session_buffer_size = \"64KB\"\nmax_transfer_size = \"16KB\"";

// A server that speaks first, as SMTP or SSH servers do: sends its banner
// to every client at once, then reads until the client's end of stream and
// closes. One thread polls every connection.
class BannerServer {
 public:
  explicit BannerServer(std::size_t size) : banner_(size, '\0') {
    FillPattern(7, 0, banner_.data(), banner_.size());
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = Loopback(0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1024) != 0)
      throw std::runtime_error("banner server cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~BannerServer() {
    stop_ = true;
    thread_.join();
    for (const auto& c : connections_) ::close(c.fd);
    ::close(fd_);
  }
  BannerServer(const BannerServer&) = delete;
  BannerServer& operator=(const BannerServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& banner() const { return banner_; }

 private:
  struct Connection {
    int fd;
    std::size_t sent = 0;
  };

  void Run() {
    std::vector<pollfd> polled;
    while (!stop_) {
      polled.assign(1, {fd_, POLLIN, 0});
      for (const auto& c : connections_)
        polled.push_back({c.fd, static_cast<short>(c.sent < banner_.size() ? POLLOUT : POLLIN), 0});
      if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
      for (std::size_t i = connections_.size(); i > 0; --i) {
        if (polled[i].revents && !Serve(connections_[i - 1])) {
          ::close(connections_[i - 1].fd);
          connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i - 1));
        }
      }
      if (polled[0].revents)
        for (int fd; (fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;)
          connections_.push_back({fd});
    }
  }
  // False once the connection is over.
  bool Serve(Connection& c) {
    if (c.sent < banner_.size()) {
      const ssize_t n = ::send(c.fd, banner_.data() + c.sent, banner_.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      c.sent += static_cast<std::size_t>(n);
      return true;
    }
    char buf[4096];
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
  }

  std::string banner_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<Connection> connections_;  // the server thread's
  std::thread thread_;
};

// What a client read up to the end of stream (or the deadline): true when
// it is `banner` exactly.
bool ReadsBanner(int fd, const std::string& banner, std::chrono::milliseconds deadline) {
  std::string got;
  char buf[16384];
  for (const auto end = Clock::now() + deadline; Clock::now() < end;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return got == banner;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return false;
}

struct HostCase {
  const char* what;
  const char* host;
};

// The daemon's configuration: a TCP bridge per case, each on a free port
// (appended to `ports`) with the case's forward host and `server_port`.
template <std::size_t N>
std::string BridgesTo(const HostCase (&cases)[N], std::uint16_t server_port,
                      std::vector<std::uint16_t>& ports) {
  std::string toml = GeneralToml();
  for (const auto& c : cases) {
    ports.push_back(FreePort());
    toml += BridgeToml(fmt::format("b{}", ports.size()), {"tcp", ports.back(), ""},
                       fmt::format("\"{}\"", c.host), {"tcp", server_port, ""}, kSession);
  }
  return toml;
}

// The daemon on `toml` beside a name server of its own, with 2-s answers
// for slow* names and 5 s x 2 for dead ones; `wrapper` goes before the
// daemon's command line. Stopped with SIGTERM (status 0 expected) at the
// end.
struct NamedDaemon {
  TestNameServer dns{{{"dns-good.test", "127.0.0.1"}, {"slow-good.test", "127.0.0.1"}}};
  quibio::test::TempDir dir;
  std::unique_ptr<Process> daemon;

  explicit NamedDaemon(const std::string& toml, std::vector<std::string> wrapper = {}) {
    std::vector<std::string> argv = std::move(wrapper);
    for (auto arg :
         {quibio::test::GatewayPath(), std::string("--config"), dir.Write("gateway.toml", toml).string()})
      argv.push_back(std::move(arg));
    daemon = std::make_unique<Process>(
        quibio::test::WithPrivateResolver(dir, dns, ResolverFiles(5, 2), std::move(argv)), std::string_view{},
        dir.path());
  }
  ~NamedDaemon() {
    if (daemon->Running()) {
      const int status = daemon->Stop(SIGTERM, 60s);
      if (status != 0) ADD_FAILURE() << "daemon ended with " << status << "\n" << Output();
    }
  }
  bool Ready() { return daemon->WaitForSignalHandler(SIGTERM, 60s); }
  std::string Output() const { return daemon->Stdout() + daemon->Stderr(); }
};

// Clients that send nothing and half-close at once, to a speak-first server
// behind a literal, a hosts-file name, a name answered at once and one
// answered after 2 s: each reads the whole 64-KiB banner, then the end of
// stream the server sends once it has read the client's. Five clients per
// host at once.
TEST(ForwardClients, AHalfClosingClientGetsTheWholeBannerWhateverTheHost) {
  SKIP_WITHOUT_PRIVATE_RESOLVER();
  BannerServer server(64 * 1024);
  const HostCase cases[] = {{"literal", "127.0.0.1"},
                            {"hosts file", "good.test"},
                            {"name answered at once", "dns-good.test"},
                            {"name answered after 2 s", "slow-good.test"}};
  std::vector<std::uint16_t> ports;
  const std::string toml = BridgesTo(cases, server.port(), ports);
  NamedDaemon x(toml);
  ASSERT_TRUE(x.Ready()) << x.Output();

  constexpr int kClients = 5;
  std::vector<std::future<bool>> clients;
  for (const auto port : ports) {
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::async(std::launch::async, [port, &server] {
        const int fd = ConnectTcp(port);
        if (fd < 0) return false;
        ::shutdown(fd, SHUT_WR);
        const bool whole = ReadsBanner(fd, server.banner(), 30s);
        ::close(fd);
        return whole;
      }));
    }
  }
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    int whole = 0;
    for (int i = 0; i < kClients; ++i) whole += clients[c * kClients + i].get();
    EXPECT_EQ(whole, kClients) << cases[c].what << "\n" << x.Output();
    std::printf("%s: %d of %d half-closing clients got the whole banner\n", cases[c].what, whole, kClients);
  }
}

// Clients of a dead name (10-s lookups) that half-close and then reset
// while their lookup runs: their descriptors are freed at once, not when the
// lookup ends.
TEST(ForwardClients, AResetAfterAHalfCloseFreesTheClientsPlaceAtOnce) {
  SKIP_WITHOUT_PRIVATE_RESOLVER();
  const std::uint16_t port = FreePort();
  // A forward end of another transport: start-up does not look its host up.
  NamedDaemon x(GeneralToml() + BridgeToml("dead", {"tcp", port, ""}, "\"dead.test\"", {Via(), 9, ""}));
  ASSERT_TRUE(x.Ready()) << x.Output();
  const pid_t pid = x.daemon->pid();
  const long before = OpenDescriptors(pid);
  constexpr int kClients = 20;
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(ConnectTcp(port));
    ASSERT_GE(clients.back(), 0);
  }
  for (const auto end = Clock::now() + 20s; OpenDescriptors(pid) < before + kClients && Clock::now() < end;)
    std::this_thread::sleep_for(20ms);
  ASSERT_GE(OpenDescriptors(pid), before + kClients) << "the daemon did not take the clients";
  for (const int fd : clients) ::shutdown(fd, SHUT_WR);
  // The daemon sees the ends of stream before the resets, as such a client's
  // would come; in either order the places must be freed.
  std::this_thread::sleep_for(300ms);
  EXPECT_GE(OpenDescriptors(pid), before + kClients) << "half-closed clients were dropped";
  const auto reset = Clock::now();
  for (const int fd : clients) {
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
  }
  std::optional<std::chrono::milliseconds> freed;
  for (; !freed && Clock::now() - reset < 12s; std::this_thread::sleep_for(20ms))
    if (OpenDescriptors(pid) <= before + 4)
      freed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - reset);
  ASSERT_TRUE(freed.has_value()) << "descriptors held: " << OpenDescriptors(pid) << " (before " << before
                                 << ")";
  // Held until the lookup ends (10 s) when the daemon does not notice.
  EXPECT_LT(*freed, 5s);
  std::printf("%d half-closed clients reset during their lookup: freed after %lld ms\n", kClients,
              static_cast<long long>(freed->count()));
}

// 500 clients at once, each held until every client is served, to a bridge
// with a literal forward host, a hosts-file name and a name answered at
// once, the daemon started with a soft descriptor limit of 1024 (the hard
// limit as this process's): every client reads the whole banner.
TEST(ForwardClients, ABurstOf500ClientsIsServedWholeAtTheUsualDescriptorLimit) {
  SKIP_WITHOUT_PRIVATE_RESOLVER();
  // A burst overflows a lane's accept queue (128) when the daemon is slow
  // to accept, as on a loaded machine. With SYN cookies the kernel then
  // drops a client's handshake it keeps no record of, and a client that
  // waits for the server's banner waits for good; without them it asks
  // again, as it would of any server. The burst must measure the daemon's
  // waiting places, not that: the test runs in a network namespace of its
  // own without SYN cookies.
  ASSERT_TRUE(quibio::test::EnterPrivateNetwork());
  {
    std::ofstream cookies("/proc/sys/net/ipv4/tcp_syncookies");
    cookies << "0\n";
    ASSERT_TRUE(cookies.flush()) << "cannot turn SYN cookies off";
  }
  constexpr int kClients = 500;
  // This process holds both ends of every client.
  RaiseDescriptorLimit();
  BannerServer server(512);
  const HostCase cases[] = {
      {"literal", "127.0.0.1"}, {"hosts file", "good.test"}, {"name answered at once", "dns-good.test"}};
  std::vector<std::uint16_t> ports;
  const std::string toml = BridgesTo(cases, server.port(), ports);
  NamedDaemon x(toml, {"/usr/bin/prlimit", "--nofile=1024:"});
  ASSERT_TRUE(x.Ready()) << x.Output();
  const pid_t pid = x.daemon->pid();
  const long before = OpenDescriptors(pid);

  for (std::size_t c = 0; c < std::size(cases); ++c) {
    SCOPED_TRACE(cases[c].what);
    const auto start = Clock::now();
    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      auto a = Loopback(ports[c]);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)
        ::close(fd);
      else
        clients.push_back(fd);
    }
    // Reads every client until its banner is whole or its connection ends.
    std::vector<std::string> got(clients.size());
    std::vector<bool> over(clients.size(), false);
    std::size_t open = clients.size();
    char buf[4096];
    for (const auto end = Clock::now() + 60s; open > 0 && Clock::now() < end;) {
      std::vector<pollfd> polled;
      std::vector<std::size_t> index;
      for (std::size_t i = 0; i < clients.size(); ++i) {
        if (over[i]) continue;
        polled.push_back({clients[i], POLLIN, 0});
        index.push_back(i);
      }
      if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
      for (std::size_t k = 0; k < polled.size(); ++k) {
        if (!polled[k].revents) continue;
        const std::size_t i = index[k];
        const ssize_t n = ::recv(clients[i], buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n > 0) got[i].append(buf, static_cast<std::size_t>(n));
        if (n <= 0 || got[i].size() >= server.banner().size()) {
          over[i] = true;
          --open;
        }
      }
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    int served = 0;
    for (const auto& text : got) served += text == server.banner();
    for (const int fd : clients) ::close(fd);
    ASSERT_TRUE(x.daemon->Running()) << x.Output().substr(0, 20000);
    EXPECT_EQ(served, kClients) << x.Output().substr(0, 20000);
    std::printf("%s: %d of %d clients at once served (%lld ms)\n", cases[c].what, served, kClients,
                static_cast<long long>(took.count()));
    // The next burst starts from the daemon's own descriptors.
    const long left = SettlesAtMost([pid] { return OpenDescriptors(pid); }, before + 4, 20s);
    ASSERT_LE(left, before + 4) << "descriptors still held after the clients left";
  }
}

}  // namespace
