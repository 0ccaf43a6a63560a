#pragma once
// Shared fixture pieces of the datagram adapter tests: hex byte strings, a
// captured "d2s" logger, running an io_context until a condition holds or a
// deadline passes, and blocking UDP and TCP peers on loopback.
#include <chrono>
#include <cstddef>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>

#include <thread>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <boost/asio.hpp>

#include "quibio/test/log_capture.h"

namespace d2s_test {

using Bytes = std::vector<std::byte>;

inline Bytes Hex(const std::string& text) {
  Bytes out;
  std::istringstream in(text);
  std::string byte;
  while (in >> byte) out.push_back(static_cast<std::byte>(std::stoul(byte, nullptr, 16)));
  return out;
}

inline Bytes Filled(std::size_t n, unsigned char value) { return Bytes(n, static_cast<std::byte>(value)); }

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A frame: big-endian length, then the payload.
inline Bytes Frame(const Bytes& payload) {
  Bytes out{static_cast<std::byte>(payload.size() >> 8), static_cast<std::byte>(payload.size() & 0xFF)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Replaces the registered "d2s" logger with one that keeps its lines as
// "<level> <message>". Sockets made afterwards log into it.
class LogCapture {
 public:
  std::vector<std::string> Lines() const { return log_->Lines(); }
  bool Has(const std::string& line) const { return log_->Has(line); }
  std::size_t CountPrefix(const std::string& prefix) const { return log_->CountPrefix(prefix); }

 private:
  mutable quibio::test::CapturingLogger log_{"d2s", "%l %v"};
};

// Compares datagram lists without printing every byte of large payloads.
inline ::testing::AssertionResult SameDatagrams(const std::vector<Bytes>& expected,
                                                const std::vector<Bytes>& actual) {
  if (expected == actual) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure()
                 << "expected " << expected.size() << " datagrams, got " << actual.size();
  for (std::size_t i = 0; i < expected.size() && i < actual.size(); ++i) {
    if (expected[i] != actual[i]) {
      failure << "; first difference at datagram " << i << " (" << expected[i].size() << " bytes expected, "
              << actual[i].size() << " received)";
      break;
    }
  }
  return failure;
}

template <class Done>
bool RunUntil(boost::asio::io_context& io, Done done,
              std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    io.run_one_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline const auto kLoopback = boost::asio::ip::address_v4::loopback();

// A 5 s deadline on blocking sends and receives, so a lost datagram fails the
// test instead of hanging it.
inline void SetTimeouts(int fd) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A blocking UDP peer on loopback with a receive deadline.
struct UdpPeer {
  explicit UdpPeer(boost::asio::io_context& io) : socket(io, boost::asio::ip::udp::endpoint(kLoopback, 0)) {
    SetTimeouts(socket.native_handle());
    socket.set_option(boost::asio::socket_base::receive_buffer_size(1 << 20));
  }
  explicit UdpPeer(boost::asio::io_context& io, std::uint16_t port)
      : socket(io, boost::asio::ip::udp::endpoint(kLoopback, port)) {
    SetTimeouts(socket.native_handle());
  }
  void SendTo(const Bytes& d, std::uint16_t port) {
    socket.send_to(boost::asio::buffer(d), boost::asio::ip::udp::endpoint(kLoopback, port));
  }
  void SendTo(const Bytes& d, const boost::asio::ip::udp::endpoint& to) {
    socket.send_to(boost::asio::buffer(d), to);
  }
  Bytes Receive(boost::asio::ip::udp::endpoint* from = nullptr) {
    Bytes buffer(70000);
    boost::asio::ip::udp::endpoint sender;
    boost::system::error_code ec;
    const std::size_t n = socket.receive_from(boost::asio::buffer(buffer), sender, 0, ec);
    EXPECT_FALSE(ec) << "no datagram: " << ec.message();
    if (from) *from = sender;
    return ec ? Bytes{} : Bytes(buffer.begin(), buffer.begin() + n);
  }
  boost::asio::ip::udp::endpoint endpoint() const { return socket.local_endpoint(); }
  boost::asio::ip::udp::socket socket;
};

inline Bytes ReadExactly(boost::asio::ip::tcp::socket& s, std::size_t n) {
  Bytes out(n);
  boost::system::error_code ec;
  const std::size_t got = boost::asio::read(s, boost::asio::buffer(out), ec);
  EXPECT_EQ(n, got) << ec.message();
  out.resize(got);
  return out;
}

// Each piece leaves alone (no delay, a pause between), so the gateway reads
// the frames cut where the pieces end.
inline void WritePieces(boost::asio::ip::tcp::socket& s, const std::vector<Bytes>& pieces) {
  s.set_option(boost::asio::ip::tcp::no_delay(true));
  for (const auto& p : pieces) {
    boost::asio::write(s, boost::asio::buffer(p));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
}

}  // namespace d2s_test
