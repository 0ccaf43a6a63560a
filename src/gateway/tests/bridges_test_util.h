#pragma once
// Loopback helpers of the bridge tests: blocking clients with deadlines,
// small TCP servers that greet with a tag and then echo, a log capture sink
// and an event loop running on two threads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "config_test_certs.h"
#include "quibio/asio/logger.h"
#include "quibio/gateway/bridge_config.h"
#include "quibio/test/event_loop.h"
#include "quibio/test/log_capture.h"
#include "quibio/test/support.h"

namespace bridges_test {

using namespace std::chrono_literals;

// Loopback ports outside the ephemeral range, never handed out twice.
using quibio::test::FreePort;

// A blocking TCP client whose every wait is bounded.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void ShutdownSend() { ::shutdown(fd_, SHUT_WR); }
  bool Send(const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Reads until `count` bytes arrived, the peer closed, or the deadline passed.
  std::string Receive(std::size_t count, std::chrono::milliseconds deadline = 5000ms) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + deadline;
    while (out.size() < count) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, count - out.size()), 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // True when the peer closes (or resets) within the deadline.
  bool WaitClosed(std::chrono::milliseconds deadline = 5000ms) {
    while (!closed_) {
      std::string got = Receive(65536, deadline);
      if (!closed_ && got.empty()) return false;
    }
    return true;
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

// Accepts on 127.0.0.1:<port>, greets every connection with `tag` (at once,
// or with `on_data` after the client's first bytes), then echoes until the
// client closes.
class TagServer {
 public:
  explicit TagServer(std::string tag, bool on_data = false) : tag_(std::move(tag)), on_data_(on_data) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 128);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Run(); });
  }
  ~TagServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
    std::lock_guard lock(mutex_);
    for (auto& t : workers_) t.join();
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++accepted_;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    bool greeted = !on_data_;
    if (greeted) ::send(c, tag_.data(), tag_.size(), MSG_NOSIGNAL);
    char buf[65536];
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (!greeted) {
        ::send(c, tag_.data(), tag_.size(), MSG_NOSIGNAL);
        greeted = true;
        continue;
      }
      ::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    }
    ::close(c);
  }

  std::string tag_;
  bool on_data_ = false;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::list<std::thread> workers_;
};

using quibio::test::CaptureSink;

// A TLS 1.3 client with the test PKI's client certificate that verifies
// its peer against the PKI's CA.
inline boost::asio::ssl::context ClientTlsContext(const quibio::gateway::test::TestPki& pki) {
  boost::asio::ssl::context context(boost::asio::ssl::context::tlsv13_client);
  context.use_certificate_chain_file(pki.Path("client.pem"));
  context.use_private_key_file(pki.Path("client.key"), boost::asio::ssl::context::pem);
  context.load_verify_file(pki.Path("ca.pem"));
  context.set_verify_mode(boost::asio::ssl::verify_peer);
  return context;
}

// A capture sink on the "gateway" and default loggers at debug level for the
// lifetime of the object.
class LogCapture : public quibio::test::LogCapture {
 public:
  LogCapture() : quibio::test::LogCapture({quibio::asio::GetLogger("gateway"), spdlog::default_logger()}) {}
};

// An event loop running on two threads until destruction.
using Loop = quibio::test::EventLoop;

// A plain TCP-to-TCP bridge on 127.0.0.1 towards 127.0.0.1.
inline quibio::gateway::BridgeConfig TcpBridge(const std::string& name,
                                               std::vector<std::uint16_t> local_ports,
                                               std::vector<std::uint16_t> forward_ports,
                                               std::vector<std::string> hosts = {"127.0.0.1"}) {
  quibio::gateway::BridgeConfig c;
  c.id = name;
  c.name = name;
  c.local.protocol = quibio::gateway::Protocol::tcp;
  c.local.bind_address = "127.0.0.1";
  c.local.ports = std::move(local_ports);
  c.forward.protocol = quibio::gateway::Protocol::tcp;
  c.forward.ports = std::move(forward_ports);
  c.forward.hosts = std::move(hosts);
  // Small relay buffers keep the sanitizer build quick.
  c.session.session_buffer_size = quibio::asio::DataSize{256 * 1024};
  c.session.max_transfer_size = quibio::asio::DataSize{64 * 1024};
  return c;
}

}  // namespace bridges_test
