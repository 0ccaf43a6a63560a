// The daemon as a black box on a TCP-to-UDP bridge, at the client's end of
// stream: a client that sends its request and half-closes (nc -N) still gets
// the UDP server's answer, and sessions whose clients closed fully end once
// the server has been silent for the reply time, leaving no descriptor
// behind.
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "d2s_gateway_daemon.h"
#include "d2s_test_support.h"
#include "quibio/adaptio/s2s/session_impl.h"
#include "quibio/test/support.h"

namespace {

using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using d2s_test::Bytes;
using d2s_test::Daemon;
using d2s_test::Frame;
using d2s_test::Hex;
using d2s_test::kLoopback;
using d2s_test::ReadExactly;
using d2s_test::UdpPeer;
using namespace std::chrono_literals;

constexpr auto kReplySilence = adaptio::s2s::kDatagramReplySilence;

std::string TcpToUdpToml(std::uint16_t lane, std::uint16_t server) {
  return fmt::format(R"(
[general]
thread_count = 2

[[bridge]]
name = "tcp-udp"
[bridge.local]
protocol = "tcp"
bind_address = "127.0.0.1"
port = {}
[bridge.forward]
protocol = "udp"
host = "127.0.0.1"
port = {}
)",
                     lane, server);
}

Bytes Text(std::string_view text) {
  const auto* p = reinterpret_cast<const std::byte*>(text.data());
  return Bytes(p, p + text.size());
}

void SetTimeouts(int fd, std::chrono::seconds limit) {
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

class D2sHalfCloseBlackboxTest : public ::testing::Test {
 protected:
  quibio::test::TempDir dir;
  boost::asio::io_context io;
};

// Five clients at once, as `printf request | nc -N`: each request reaches the
// UDP server, whose answer 50 ms later reaches the client after its
// half-close; each client then reads a clean end of stream once the server
// has been silent for the reply time.
TEST_F(D2sHalfCloseBlackboxTest, AnswerReachesAClientThatHalfClosedAfterItsRequest) {
  constexpr int kClients = 5;
  const auto lane = quibio::test::FreePort();
  UdpPeer server(io);
  Daemon daemon(dir, TcpToUdpToml(lane, server.endpoint().port()));
  ASSERT_TRUE(daemon.ready()) << daemon.process().Stdout();

  std::vector<tcp::socket> clients;
  for (int i = 0; i < kClients; ++i) {
    auto& client = clients.emplace_back(io);
    client.connect(tcp::endpoint(kLoopback, lane));
    SetTimeouts(client.native_handle(), kReplySilence + 10s);
    boost::asio::write(client, boost::asio::buffer(Frame(Text(fmt::format("request {}", i)))));
    client.shutdown(tcp::socket::shutdown_send);
  }
  for (int i = 0; i < kClients; ++i) {
    udp::endpoint relay;
    const Bytes request = server.Receive(&relay);
    ASSERT_FALSE(request.empty()) << i;
    std::this_thread::sleep_for(50ms);
    server.SendTo(d2s_test::Concat({Text("a:"), request}), relay);
  }
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    const Bytes answer = Frame(Text(fmt::format("a:request {}", i)));
    EXPECT_EQ(answer, ReadExactly(clients[i], answer.size()));
  }
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    char byte;
    boost::system::error_code end;
    clients[i].read_some(boost::asio::buffer(&byte, 1), end);
    EXPECT_EQ(boost::asio::error::eof, end) << end.message();
  }
  EXPECT_TRUE(daemon.process().Stdout().find("Session error") == std::string::npos)
      << daemon.process().Stdout();
}

// A TCP client that closes fully looks the same at its end of stream as one
// that half-closed, and the UDP side never ends: the sessions of 1,000 such
// clients still deliver each request and end once the server has been silent
// for the reply time, so the daemon's descriptors come back to idle.
TEST_F(D2sHalfCloseBlackboxTest, SessionsOfClientsThatClosedEndOnceTheServerIsSilent) {
  // Up to 1,000 sessions hold two descriptors each during the reply time;
  // the daemon inherits this limit.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 4096) GTEST_SKIP() << "descriptor limit " << limit.rlim_cur << " below 4096";

  const auto lane = quibio::test::FreePort();
  UdpPeer server(io);
  Daemon daemon(dir, TcpToUdpToml(lane, server.endpoint().port()));
  ASSERT_TRUE(daemon.ready()) << daemon.process().Stdout();
  const pid_t pid = daemon.process().pid();
  auto clients = [&](int count) {
    for (int i = 0; i < count; ++i) {
      tcp::socket client(io);
      client.connect(tcp::endpoint(kLoopback, lane));
      boost::asio::write(client, boost::asio::buffer(Hex("00 02 41 42")));
      client.close();
      ASSERT_EQ(Hex("41 42"), server.Receive()) << i;
    }
  };
  auto settled = [&](long expected, std::chrono::milliseconds limit) {
    long now = quibio::test::OpenDescriptors(pid);
    for (auto end = std::chrono::steady_clock::now() + limit;
         now != expected && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(50ms);
      now = quibio::test::OpenDescriptors(pid);
    }
    return now;
  };
  // Idle is measured after a few sessions have come and gone (the first ones
  // make what the daemon keeps for later sessions), once the count has held
  // still: on a loaded machine the last of them end well after the reply time.
  auto held_still = [&](std::chrono::milliseconds still, std::chrono::milliseconds limit) {
    long now = quibio::test::OpenDescriptors(pid);
    auto changed = std::chrono::steady_clock::now();
    for (auto end = changed + limit; std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(100ms);
      const long next = quibio::test::OpenDescriptors(pid);
      if (next != now) {
        now = next;
        changed = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - changed >= still) {
        break;
      }
    }
    return now;
  };
  clients(20);
  std::this_thread::sleep_for(kReplySilence);
  const long idle = held_still(2s, 30s);
  clients(1000);
  EXPECT_EQ(settled(idle, kReplySilence + 15s), idle);
  EXPECT_TRUE(daemon.process().Stdout().find("Session error") == std::string::npos)
      << daemon.process().Stdout();
}

}  // namespace
