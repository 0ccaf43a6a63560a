#pragma once
// Loopback helpers of the two-gateway tests: gateway X (TCP or UDP in, quib
// out) and gateway Y (quib in, TCP or UDP out) started as daemons on their
// own configuration files; an echo server that can be killed and restarted
// on its port; a client that streams a checkable byte pattern through the
// tunnel and verifies the echo; a UDP impairment proxy (loss, cut, reorder,
// duplicate, a smaller path MTU) to put between the two gateways; the keys
// of DTLS and TLS sides; and /proc figures of a daemon. Every wait is
// bounded. Outside input: only loopback peers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config_test_certs.h"
#include "quibio/test/support.h"

namespace tunnel_test {

using namespace std::chrono_literals;
using quibio::test::FreePort;
using quibio::test::OpenDescriptors;
using quibio::test::Process;
using quibio::test::TempDir;
using Clock = std::chrono::steady_clock;

// Transport between the two gateways: quib, or what QUIBIO_TUNNEL_VIA
// names (tcp: a baseline for telling a fault of quib from one of a test).
inline std::string Via() {
  const char* via = std::getenv("QUIBIO_TUNNEL_VIA");
  return via && *via ? via : "quib";
}

// Byte `offset` of the pattern `seed`: position-dependent, so a lost,
// doubled or reordered piece shows at its offset.
inline std::uint64_t Mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}
inline void FillPattern(std::uint64_t seed, std::uint64_t offset, char* out, std::size_t n) {
  for (std::size_t i = 0; i < n;) {
    const std::uint64_t at = offset + i;
    const std::uint64_t word = Mix((at >> 3) ^ (seed << 40));
    const unsigned shift = static_cast<unsigned>(at & 7) * 8;
    out[i++] = static_cast<char>(word >> shift);
  }
}

inline sockaddr_in Loopback(std::uint16_t port, const char* address = "127.0.0.1") {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

inline int ConnectTcp(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What one streamed exchange saw.
struct Transfer {
  bool connected = false;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::int64_t mismatch_at = -1;  // first offset whose echoed byte was wrong
  bool peer_closed = false;       // end of stream or reset before all came back
  bool timed_out = false;
  bool ok(std::uint64_t bytes) const { return connected && received == bytes && mismatch_at < 0; }
};

// Streams `bytes` of the pattern `seed` to `port` from a second thread while
// this one reads and checks the echo; ends at the full echo, at end of
// stream, or when nothing moved for `idle`. `progress` (optional) counts the
// bytes received so far for another thread.
inline Transfer StreamEcho(std::uint16_t port, std::uint64_t bytes, std::uint64_t seed,
                           std::chrono::milliseconds idle = 60s,
                           std::atomic<std::uint64_t>* progress = nullptr) {
  Transfer t;
  const int fd = ConnectTcp(port);
  if (fd < 0) return t;
  t.connected = true;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> sent{0};
  std::thread sender([&] {
    std::vector<char> buf(64 * 1024);
    while (!stop && sent < bytes) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), bytes - sent));
      FillPattern(seed, sent, buf.data(), n);
      std::size_t off = 0;
      while (off < n && !stop) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t w = ::send(fd, buf.data() + off, n - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (w <= 0) return;
        off += static_cast<std::size_t>(w);
        sent += static_cast<std::uint64_t>(w);
      }
    }
  });
  std::vector<char> buf(64 * 1024), want(64 * 1024);
  auto last = Clock::now();
  while (t.received < bytes) {
    if (Clock::now() - last > idle) {
      t.timed_out = true;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      t.peer_closed = true;
      break;
    }
    last = Clock::now();
    FillPattern(seed, t.received, want.data(), static_cast<std::size_t>(n));
    if (t.mismatch_at < 0 && std::memcmp(buf.data(), want.data(), static_cast<std::size_t>(n)) != 0) {
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[static_cast<std::size_t>(i)] != want[static_cast<std::size_t>(i)]) {
          t.mismatch_at = static_cast<std::int64_t>(t.received) + i;
          break;
        }
      }
    }
    t.received += static_cast<std::uint64_t>(n);
    if (progress) *progress = t.received;
  }
  stop = true;
  sender.join();
  t.sent = sent;
  ::close(fd);
  return t;
}

// TCP echo server on 127.0.0.1 (kernel-chosen port, or a given one): one
// thread per connection; half-closes back after the client's end of stream.
// Kill() resets every connection and stops listening; a new server may then
// take the same port.
class EchoServer {
 public:
  explicit EchoServer(std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = Loopback(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1024) != 0) {
      throw std::runtime_error(fmt::format("echo server cannot listen on {}", port));
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Run(); });
  }
  ~EchoServer() { Kill(); }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }
  int live() const { return live_; }
  bool WaitLive(int n, std::chrono::milliseconds deadline) const {
    for (auto end = Clock::now() + deadline; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
      if (live_ == n) return true;
    }
    return live_ == n;
  }
  void Kill() {
    if (stop_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
    std::lock_guard lock(mutex_);
    for (auto& w : workers_) w.join();
    workers_.clear();
  }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      ++live_;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    std::vector<char> buf(256 * 1024);
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      std::size_t off = 0;
      while (off < static_cast<std::size_t>(n) && !stop_) {
        pollfd q{c, POLLOUT, 0};
        if (::poll(&q, 1, 50) <= 0) continue;
        const ssize_t w = ::send(c, buf.data() + off, static_cast<std::size_t>(n) - off, MSG_NOSIGNAL);
        if (w <= 0) break;
        off += static_cast<std::size_t>(w);
      }
    }
    if (stop_) {
      linger l{1, 0};  // killed: reset, as a crashed server would
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    } else {
      ::shutdown(c, SHUT_WR);
    }
    ::close(c);
    --live_;
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> live_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::list<std::thread> workers_;
};

// UDP echo server on 127.0.0.1: sends every datagram back to its sender.
class UdpEchoServer {
 public:
  UdpEchoServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto a = Loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      std::vector<char> buf(65536);
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        const ssize_t n =
            ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 0) continue;
        ::sendto(fd_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), flen);
      }
    });
  }
  ~UdpEchoServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A UDP relay between the two gateways' quib sockets: X sends to port(),
// the proxy forwards from one socket per X address to Y and back. Each
// direction can lose, hold back (reorder) or double datagrams, or drop
// those larger than a path MTU, and the path can be cut (everything
// dropped) and restored.
class ImpairProxy {
 public:
  struct Impairment {
    int loss_permille = 0;
    int reorder_permille = 0;    // held back until the next datagram of its direction has passed
    int duplicate_permille = 0;  // sent twice
    int path_mtu = 0;            // a datagram whose IPv4 packet is larger is dropped; 0: none
  };

  explicit ImpairProxy(std::uint16_t target) : target_(Loopback(target)) {
    front_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    auto a = Loopback(0);
    ::bind(front_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~ImpairProxy() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    for (auto& [key, peer] : peers_) ::close(peer.fd);
  }
  ImpairProxy(const ImpairProxy&) = delete;
  ImpairProxy& operator=(const ImpairProxy&) = delete;

  std::uint16_t port() const { return port_; }
  void Set(Impairment impairment) {
    std::lock_guard lock(mutex_);
    impairment_ = impairment;
  }
  void Cut(bool cut) { cut_ = cut; }
  std::uint64_t forwarded() const { return forwarded_; }
  std::uint64_t dropped() const { return dropped_; }

 private:
  struct Peer {
    sockaddr_in from{};
    int fd = -1;
  };
  struct Held {
    std::vector<char> data;
    int fd = -1;
    sockaddr_in to{};
    bool set = false;
  };

  void Emit(int fd, const sockaddr_in& to, const char* data, std::size_t n, Held& held) {
    Impairment imp;
    {
      std::lock_guard lock(mutex_);
      imp = impairment_;
    }
    std::uniform_int_distribution<int> permille(0, 999);
    if (cut_ || permille(random_) < imp.loss_permille ||
        (imp.path_mtu && n + 28 > (std::size_t)imp.path_mtu)) {
      ++dropped_;
      return;
    }
    if (!held.set && permille(random_) < imp.reorder_permille) {
      held.data.assign(data, data + n);
      held.fd = fd;
      held.to = to;
      held.set = true;
      return;
    }
    const int copies = permille(random_) < imp.duplicate_permille ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      ::sendto(fd, data, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      ++forwarded_;
    }
    Release(held);
  }
  void Release(Held& held) {
    if (!held.set) return;
    held.set = false;
    if (cut_) return;
    ::sendto(held.fd, held.data.data(), held.data.size(), 0, reinterpret_cast<const sockaddr*>(&held.to),
             sizeof held.to);
    ++forwarded_;
  }
  void Run() {
    std::vector<char> buf(65536);
    Held up, down;
    while (!stop_) {
      std::vector<pollfd> fds{{front_, POLLIN, 0}};
      std::vector<Peer*> order{nullptr};
      for (auto& [key, peer] : peers_) {
        fds.push_back({peer.fd, POLLIN, 0});
        order.push_back(&peer);
      }
      if (::poll(fds.data(), fds.size(), 5) <= 0) {
        Release(up);  // nothing followed within 5 ms: let the held one go
        Release(down);
        continue;
      }
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        for (int burst = 0; burst < 64; ++burst) {
          sockaddr_in from{};
          socklen_t flen = sizeof from;
          const ssize_t n = ::recvfrom(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &flen);
          if (n < 0) break;
          if (i == 0) {
            const auto key = (std::uint64_t{from.sin_addr.s_addr} << 16) | from.sin_port;
            auto it = peers_.find(key);
            if (it == peers_.end()) {
              Peer peer;
              peer.from = from;
              peer.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
              auto any = Loopback(0);
              ::bind(peer.fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
              it = peers_.emplace(key, peer).first;
            }
            Emit(it->second.fd, target_, buf.data(), static_cast<std::size_t>(n), up);
          } else {
            Emit(front_, order[i]->from, buf.data(), static_cast<std::size_t>(n), down);
          }
        }
      }
    }
  }

  sockaddr_in target_;
  int front_ = -1;
  std::uint16_t port_ = 0;
  std::map<std::uint64_t, Peer> peers_;  // by X's address; proxy thread only
  std::mutex mutex_;
  Impairment impairment_;
  std::atomic<bool> cut_{false};
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> forwarded_{0}, dropped_{0};
  std::mt19937 random_{12345};
  std::thread thread_;
};

// A gateway daemon on its own configuration; stopped with SIGTERM (status 0
// expected) at the end unless the test stopped it.
class Daemon {
 public:
  Daemon(const std::string& toml, const std::map<std::string, std::string>& files = {}) {
    for (const auto& [name, text] : files) dir_.Write(name, text);
    process_ = quibio::test::StartGateway(dir_, toml);
  }
  ~Daemon() {
    if (process_->Running()) {
      const int status = process_->Stop(SIGTERM, 60s);
      if (status != 0) ADD_FAILURE() << "daemon ended with " << status << "\n" << Output();
    }
  }
  Process& operator*() { return *process_; }
  Process* operator->() { return process_.get(); }
  const TempDir& dir() const { return dir_; }
  std::string Output() const { return process_->Stdout() + process_->Stderr(); }
  // Ready once its signal handler is installed: every bridge of the file is
  // then built and started.
  bool Ready() { return process_->WaitForSignalHandler(SIGTERM, 60s); }

 private:
  TempDir dir_;
  std::unique_ptr<Process> process_;
};

inline int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// The [general] and plain-HTTP [admin] tables (metrics and REST API, no
// authentication: loopback tests only).
inline std::string GeneralToml(std::optional<std::uint16_t> admin_port = std::nullopt) {
  std::string text = "[general]\nthread_count = 2\n";
  if (admin_port) {
    text += fmt::format(
        "[admin]\nbind_address = \"127.0.0.1\"\nport = {}\ntls_enabled = false\nrest_api_enabled = true\n"
        "rest_api_auth = \"none\"\nprometheus_enabled = true\nprometheus_auth = \"none\"\n",
        *admin_port);
  }
  return text;
}

// One [[bridge]]; `hosts` is a TOML value (a quoted string or an array).
struct Side {
  std::string protocol;
  std::uint16_t port = 0;
  std::string extra;                       // further keys of the table (TLS)
  std::string bind_address = "127.0.0.1";  // of a local side
};
inline std::string BridgeToml(const std::string& name, const Side& local, const std::string& hosts,
                              const Side& forward, const std::string& session = "") {
  return fmt::format(R"(
[[bridge]]
name = "{}"
{}
[bridge.local]
protocol = "{}"
bind_address = "{}"
port = {}
{}
[bridge.forward]
protocol = "{}"
host = {}
port = {}
{}
)",
                     name, session, local.protocol, local.bind_address, local.port, local.extra,
                     forward.protocol, hosts, forward.port, forward.extra);
}

// Keys for DTLS and TLS sides, made once per test program: the table keys
// of a side that is `who` ("server" or "client").
inline const quibio::gateway::test::TestPki& Pki() {
  static const quibio::gateway::test::TestPki pki("tunnel");
  return pki;
}
inline std::string Keys(const std::string& who) {
  return fmt::format("tls_enabled = true\ncert_chain = \"{}\"\ncert_key = \"{}\"\nverify = \"{}\"\n",
                     Pki().Path(who + ".pem"), Pki().Path(who + ".key"), Pki().Path("ca.pem"));
}

// curl against a loopback admin port; the HTTP status is the last line.
inline quibio::test::RunResult Curl(std::vector<std::string> args) {
  // Generous bounds: they only stop a hang (a loaded machine answers late).
  std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "60", "-w", "\n%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  return quibio::test::RunProgram(argv, 90s);
}
inline std::string HttpCode(const quibio::test::RunResult& r) { return r.out.substr(r.out.rfind('\n') + 1); }

// One sample of the bridge's Prometheus series `family` whose labels hold
// every `label="value"` of `labels`; nullopt when absent.
inline std::optional<double> MetricValue(const std::string& text, const std::string& family,
                                         const std::vector<std::string>& labels) {
  std::size_t pos = 0;
  while ((pos = text.find(family + "{", pos)) != std::string::npos) {
    const auto eol = text.find('\n', pos);
    const std::string line = text.substr(pos, eol - pos);
    pos = eol;
    bool all = true;
    for (const auto& l : labels) all = all && line.find(l) != std::string::npos;
    if (all) return std::strtod(line.substr(line.rfind(' ') + 1).c_str(), nullptr);
  }
  return std::nullopt;
}
inline std::string Scrape(std::uint16_t admin_port) {
  return Curl({fmt::format("http://127.0.0.1:{}/metrics", admin_port)}).out;
}

// /proc figures of a process.
inline long StatusField(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}
// Waits until `now()` returns at most `limit`; returns the last value.
template <typename F>
long SettlesAtMost(F now, long limit, std::chrono::milliseconds deadline) {
  long v = now();
  for (auto end = Clock::now() + deadline; v > limit && Clock::now() < end; v = now()) {
    std::this_thread::sleep_for(100ms);
  }
  return v;
}

// Raises the soft descriptor limit to the hard one, so this process and
// the daemons it starts can pass 1024 descriptors.
inline rlim_t RaiseDescriptorLimit() {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
  return r.rlim_cur;
}

// Size of the bulk exchanges: QUIBIO_TUNNEL_BYTES (bytes, or with a K, M or
// G suffix) or `fallback`.
inline std::uint64_t BulkBytes(std::uint64_t fallback) {
  const char* text = std::getenv("QUIBIO_TUNNEL_BYTES");
  if (!text || !*text) return fallback;
  char* end = nullptr;
  std::uint64_t n = std::strtoull(text, &end, 10);
  switch (*end) {
    case 'K':
    case 'k': n <<= 10; break;
    case 'M':
    case 'm': n <<= 20; break;
    case 'G':
    case 'g': n <<= 30; break;
    default: break;
  }
  return n;
}

}  // namespace tunnel_test
