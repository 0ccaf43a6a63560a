// The HTTP CONNECT exchange of proxy lanes: the answers, the relay behind
// them, the bytes a client pipelines behind its request, the limits, the read
// deadline and the end of pending exchanges on Stop.
#include "quibio/gateway/http_proxy.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "bridges_test_util.h"
#include "quibio/gateway/bridge_factory.h"

namespace {

using namespace bridges_test;

class ProxyLane : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    auto config = TcpBridge("Proxy", {port_}, {server_.port()}, {"127.0.0.1"});
    config.id = "7";
    config.local.http_proxy_enabled = true;
    bridge_ = quibio::gateway::DoCreateBridge(loop_.io, std::move(config), {});
    bridge_->Start();
  }
  void TearDown() override { bridge_->Stop(); }

  LogCapture log_;
  TagServer server_{"tag\n"};
  Loop loop_;
  std::uint16_t port_ = 0;
  std::unique_ptr<quibio::gateway::Bridge> bridge_;
};

TEST_F(ProxyLane, ConnectIsAnsweredThenRelayedToTheBridgesForwardHost) {
  struct Case {
    std::string request;
    std::string answer;
  } cases[] = {
      {"CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n"},
      {"CONNECT 10.9.9.9:22 HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n\r\n"},
  };
  for (const auto& c : cases) {
    Client client(port_);
    ASSERT_TRUE(client.Send(c.request));
    EXPECT_EQ(client.Receive(c.answer.size()), c.answer);
    EXPECT_EQ(client.Receive(4), "tag\n");
    ASSERT_TRUE(client.Send("echo"));
    EXPECT_EQ(client.Receive(4), "echo");
  }
  EXPECT_EQ(cases[0].answer.size(), 19u);
  EXPECT_TRUE(log_->Contains("HTTP Proxy: Sent 19 bytes response:\n200"));
  EXPECT_TRUE(log_->Contains("7: Successfully handled Proxy request"));
  EXPECT_TRUE(log_->Contains("7: Handling HTTP Proxy request"));
}

TEST_F(ProxyLane, BytesPipelinedBehindTheRequestReachTheForwardHost) {
  struct Case {
    std::string sent;       // request and the client's first bytes in one write
    std::string forwarded;  // what must reach the forward host
  } cases[] = {
      {"CONNECT h:1 HTTP/1.1\r\n\r\nfirst-bytes", "first-bytes"},
      // A body announced by the request belongs to it, not to the relay.
      {"CONNECT h:1 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcafter-body", "after-body"},
      {"CONNECT h:1 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nxy\r\n0\r\n\r\nafter-chunks",
       "after-chunks"},
  };
  for (const auto& c : cases) {
    Client client(port_);
    ASSERT_TRUE(client.Send(c.sent));
    EXPECT_EQ(client.Receive(19), "HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_EQ(client.Receive(4 + c.forwarded.size()), "tag\n" + c.forwarded);
  }
  // The head arriving in pieces, with data right behind its last piece.
  Client slow(port_);
  for (const char* piece : {"CONN", "ECT h:1 HTTP/1.1\r", "\nHost: h\r\n", "\r\nrest"}) {
    ASSERT_TRUE(slow.Send(piece));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(slow.Receive(19 + 4 + 4), "HTTP/1.1 200 OK\r\n\r\ntag\nrest");
}

TEST_F(ProxyLane, OtherMethodsGet405AndNoSession) {
  const char* requests[] = {
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
      "BREW /pot HTTP/1.1\r\n\r\n",
  };
  for (const char* request : requests) {
    Client client(port_);
    ASSERT_TRUE(client.Send(request));
    EXPECT_EQ(client.Receive(64), "HTTP/1.1 405 Method Not Allowed\r\n\r\n") << request;
    EXPECT_TRUE(client.closed()) << request;
  }
  EXPECT_EQ(server_.accepted(), 0);
  EXPECT_EQ(bridge_->manager().size(), 0u);
  EXPECT_TRUE(log_->Contains("HTTP Proxy: Sent 35 bytes response:\n405"));
  EXPECT_TRUE(log_->Contains("7: HTTP Proxy error: Operation not permitted"));
}

// A chunked body that trickles in a byte at a time is read to its end (the
// parser once aborted on a last chunk it was given again in a short piece).
TEST_F(ProxyLane, AChunkedBodyArrivingByteByByteIsReadToItsEnd) {
  const std::string request = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n";
  Client client(port_);
  for (char c : request) {
    ASSERT_TRUE(client.Send(std::string(1, c)));
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(client.Receive(64), "HTTP/1.1 405 Method Not Allowed\r\n\r\n");
  EXPECT_TRUE(client.closed());
}

TEST_F(ProxyLane, MalformedOversizedOrAbandonedRequestsAreClosedWithoutAnswer) {
  struct Case {
    std::string bytes;
    std::string log;
  } cases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", "7: HTTP Proxy error: bad"},
      {"CONNECT a:1 HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n",
       "7: HTTP Proxy error: header limit exceeded"},
      {"CONNECT a:1 HTTP/1.1\r\n", "7: HTTP Proxy error: partial message"},
      {"", "7: HTTP Proxy error: end of stream"},
  };
  for (const auto& c : cases) {
    Client client(port_);
    if (!c.bytes.empty()) client.Send(c.bytes);
    client.ShutdownSend();
    EXPECT_EQ(client.Receive(64), "") << c.log;
    EXPECT_TRUE(client.closed()) << c.log;
    EXPECT_TRUE(log_->WaitFor(c.log)) << c.log;
  }
  EXPECT_EQ(server_.accepted(), 0);
}

// The pieces of a request that the parser needs whole (a chunk line, the
// trailer) are bounded like the head: a client that never ends one is cut
// off instead of filling the gateway's memory for as long as it sends.
TEST_F(ProxyLane, EndlessChunkLinesAndTrailersAreRefusedAtTheHeadLimit) {
  const std::string head = "CONNECT a:1 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string start;
    std::string filler;  // repeated without ever ending the piece
  } cases[] = {
      {"1;", "ext=value;"},
      {"0\r\n", "X-Trailer: value\r\n"},
  };
  for (const auto& c : cases) {
    Client client(port_);
    ASSERT_TRUE(client.Send(head + c.start));
    std::string piece;
    while (piece.size() < 4096) piece += c.filler;
    for (int i = 0; i < 64 && client.Send(piece); ++i) {
    }
    EXPECT_TRUE(client.WaitClosed(3000ms)) << c.start;
    EXPECT_TRUE(log_->WaitFor("7: HTTP Proxy error: header limit exceeded")) << c.start;
    log_->Clear();
  }
  EXPECT_EQ(server_.accepted(), 0);
}

TEST_F(ProxyLane, LaneAcceptsWhileAnExchangeWaitsAndStopEndsIt) {
  Client idle(port_);
  ASSERT_TRUE(idle.Send("CONNECT a:1 HTTP/1.1\r\n"));
  Client busy(port_);
  ASSERT_TRUE(busy.Send("CONNECT a:1 HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(busy.Receive(19 + 4), "HTTP/1.1 200 OK\r\n\r\ntag\n");
  bridge_->Stop();
  EXPECT_TRUE(idle.WaitClosed(2000ms)) << "pending exchange outlived Stop";
  EXPECT_TRUE(busy.WaitClosed(2000ms));
}

TEST(HandleHTTPProxy, AnIncompleteHeadTimesOut) {
  namespace asio = boost::asio;
  Loop loop;
  asio::ip::tcp::acceptor acceptor(loop.io, {asio::ip::make_address("127.0.0.1"), 0});
  Client client(acceptor.local_endpoint().port());
  asio::ip::tcp::socket accepted(loop.io);
  acceptor.accept(accepted);
  client.Send("CONNECT a:1 HTTP/1.1\r\nHost");
  auto start = std::chrono::steady_clock::now();
  auto exchange = [](asio::ip::tcp::socket s) -> asio::awaitable<boost::system::error_code> {
    auto [ec, stream] = co_await quibio::gateway::HandleHTTPProxy(std::move(s), 200ms);
    co_return ec;
  };
  auto ec = asio::co_spawn(loop.io, exchange(std::move(accepted)), asio::use_future).get();
  EXPECT_EQ(ec, asio::error::timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(client.Receive(64, 100ms), "");
}

}  // namespace
