// The daemon as a black box on UDP bridges, with real UDP and TCP peers on
// loopback: datagrams become frames on the stream side and frames cut
// anywhere become exactly the right datagrams again; one peer per UDP lane;
// unframed reads; the largest datagram; the buffer size a UDP side needs.
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "d2s_gateway_daemon.h"
#include "d2s_test_support.h"
#include "quibio/test/support.h"

namespace {

using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using d2s_test::Bytes;
using d2s_test::Daemon;
using d2s_test::Filled;
using d2s_test::Frame;
using d2s_test::Hex;
using namespace std::chrono_literals;

using d2s_test::kLoopback;
using d2s_test::ReadExactly;
using d2s_test::SetTimeouts;
using d2s_test::UdpPeer;
using d2s_test::WritePieces;

std::string BridgeToml(const std::string& local, std::uint16_t local_port, const std::string& forward,
                       std::uint16_t forward_port, const std::string& extra_bridge = "",
                       const std::string& extra_local = "") {
  return fmt::format(R"(
[general]
thread_count = 2

[[bridge]]
name = "udp-test"
{}
[bridge.local]
protocol = "{}"
bind_address = "127.0.0.1"
port = {}
{}
[bridge.forward]
protocol = "{}"
host = "127.0.0.1"
port = {}
)",
                     extra_bridge, local, local_port, extra_local, forward, forward_port);
}

class D2sBridgeBlackboxTest : public ::testing::Test {
 protected:
  quibio::test::TempDir dir;
  boost::asio::io_context io;
};

TEST_F(D2sBridgeBlackboxTest, UdpToTcpBridgeFramesDatagramsBothWays) {
  const auto lane = quibio::test::FreePort();
  tcp::acceptor server(io, tcp::endpoint(kLoopback, 0));
  Daemon daemon(dir, BridgeToml("udp", lane, "tcp", server.local_endpoint().port()));
  ASSERT_TRUE(daemon.ready()) << daemon.process().Stdout();
  UdpPeer client(io), intruder(io);

  // A burst: the first datagram opens the forward connection, the others
  // arrive while it is being made.
  client.SendTo(Hex("61 62 63"), lane);
  client.SendTo(Hex("64 65"), lane);
  client.SendTo(Hex("66"), lane);
  tcp::socket conn(io);
  server.accept(conn);
  SetTimeouts(conn.native_handle());
  EXPECT_EQ(Hex("00 03 61 62 63 00 02 64 65 00 01 66"), ReadExactly(conn, 12));

  // A second peer is ignored while the first one's traffic flows.
  intruder.SendTo(Hex("7A 7A 7A"), lane);
  client.SendTo(Hex("6F 6B"), lane);
  EXPECT_EQ(Hex("00 02 6F 6B"), ReadExactly(conn, 4));

  // A length byte alone, a frame cut in the middle, several frames in one write.
  WritePieces(conn, {Hex("00"), Hex("02 78 79"), Hex("00 04 41 42"), Hex("43 44 00 01 31 00 02 32 33")});
  for (const auto& expected : {Hex("78 79"), Hex("41 42 43 44"), Hex("31"), Hex("32 33")}) {
    EXPECT_EQ(expected, client.Receive());
  }

  // The largest datagram, both ways.
  const Bytes largest = Filled(65507, 0x4D);
  client.SendTo(largest, lane);
  EXPECT_TRUE(Frame(largest) == ReadExactly(conn, largest.size() + 2));
  boost::asio::write(conn, boost::asio::buffer(Frame(largest)));
  EXPECT_TRUE(largest == client.Receive());
}

TEST_F(D2sBridgeBlackboxTest, UnframedUdpLaneSendsBarePayloads) {
  const auto lane = quibio::test::FreePort();
  tcp::acceptor server(io, tcp::endpoint(kLoopback, 0));
  Daemon daemon(dir,
                BridgeToml("udp", lane, "tcp", server.local_endpoint().port(), "", "dgp_enabled = false"));
  ASSERT_TRUE(daemon.ready()) << daemon.process().Stdout();
  UdpPeer client(io);
  client.SendTo(Hex("61 62 63"), lane);
  tcp::socket conn(io);
  server.accept(conn);
  SetTimeouts(conn.native_handle());
  EXPECT_EQ(Hex("61 62 63"), ReadExactly(conn, 3));
  client.SendTo(Hex("64 65"), lane);
  EXPECT_EQ(Hex("64 65"), ReadExactly(conn, 2));
  boost::asio::write(conn, boost::asio::buffer(Hex("00 02 79 7A")));
  EXPECT_EQ(Hex("79 7A"), client.Receive());
}

TEST_F(D2sBridgeBlackboxTest, TcpToUdpBridgeCutsTheStreamIntoDatagrams) {
  const auto lane = quibio::test::FreePort();
  UdpPeer server(io);
  Daemon daemon(dir, BridgeToml("tcp", lane, "udp", server.socket.local_endpoint().port()));
  ASSERT_TRUE(daemon.ready()) << daemon.process().Stdout();
  tcp::socket client(io);
  client.connect(tcp::endpoint(kLoopback, lane));
  SetTimeouts(client.native_handle());
  WritePieces(client, {Hex("00"), Hex("03 61 62"), Hex("63 00 01 64 00"), Hex("02 65 66")});
  udp::endpoint relay;
  EXPECT_EQ(Hex("61 62 63"), server.Receive(&relay));
  EXPECT_EQ(Hex("64"), server.Receive());
  EXPECT_EQ(Hex("65 66"), server.Receive());
  server.SendTo(Hex("71 72"), relay);
  server.SendTo(Hex("73"), relay);
  EXPECT_EQ(Hex("00 02 71 72 00 01 73"), ReadExactly(client, 7));
}

TEST_F(D2sBridgeBlackboxTest, UdpToUdpBridgeKeepsDatagrams) {
  const auto lane = quibio::test::FreePort();
  UdpPeer server(io), client(io);
  Daemon daemon(dir, BridgeToml("udp", lane, "udp", server.socket.local_endpoint().port()));
  ASSERT_TRUE(daemon.ready()) << daemon.process().Stdout();
  const std::vector<Bytes> datagrams = {Hex("01"), Filled(1400, 0x22), Hex("03 04 05")};
  for (const auto& d : datagrams) client.SendTo(d, lane);
  udp::endpoint relay;
  for (const auto& d : datagrams) EXPECT_EQ(d, server.Receive(&relay));
  for (const auto& d : datagrams) server.SendTo(d, relay);
  for (const auto& d : datagrams) EXPECT_EQ(d, client.Receive());
}

TEST_F(D2sBridgeBlackboxTest, BufferTooSmallForADatagramIsRefusedAtLoad) {
  const auto lane = quibio::test::FreePort();
  for (const std::string& pair : {std::string("udp tcp"), std::string("tcp udp")}) {
    SCOPED_TRACE(pair);
    const auto space = pair.find(' ');
    const auto toml = BridgeToml(pair.substr(0, space), lane, pair.substr(space + 1), lane + 1,
                                 "session_buffer_size = \"32 KB\"");
    dir.Write("gateway.toml", toml);
    auto result = quibio::test::RunProgram(
        {quibio::test::GatewayPath(), "--config", (dir.path() / "gateway.toml").string()}, 10s);
    EXPECT_EQ(255, result.status) << result.out << result.err;
    EXPECT_NE(std::string::npos, result.err.find("session_buffer_size")) << result.err;
  }
}

// Two UDP lanes on one port, in one bridge or in two, are refused at start
// as two TCP lanes are: sharing it, one lane would get none of the traffic
// (or another bridge's) while the daemon reports both started.
TEST_F(D2sBridgeBlackboxTest, TwoUdpLanesOnOnePortAreRefusedAtStart) {
  const auto lane = quibio::test::FreePort();
  const std::string second_bridge = fmt::format(R"(
[[bridge]]
name = "udp-second"
[bridge.local]
protocol = "udp"
bind_address = "127.0.0.1"
port = {}
[bridge.forward]
protocol = "udp"
host = "127.0.0.1"
port = {}
)",
                                                lane, lane + 2);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"two bridges", BridgeToml("udp", lane, "udp", lane + 1) + second_bridge},
      {"one bridge listing the port twice", fmt::format(R"(
[[bridge]]
name = "udp-twice"
[bridge.local]
protocol = "udp"
bind_address = "127.0.0.1"
port = "{0},{0}"
[bridge.forward]
protocol = "udp"
host = "127.0.0.1"
port = {1}
)",
                                                        lane, lane + 1)},
  };
  for (const auto& [label, toml] : cases) {
    SCOPED_TRACE(label);
    dir.Write("gateway.toml", toml);
    auto result = quibio::test::RunProgram(
        {quibio::test::GatewayPath(), "--config", (dir.path() / "gateway.toml").string()}, 10s);
    EXPECT_EQ(255, result.status) << result.out << result.err;
    EXPECT_NE(std::string::npos, result.err.find("Error: bind: Address already in use")) << result.err;
  }
}

}  // namespace
