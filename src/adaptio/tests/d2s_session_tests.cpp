// Relay sessions with a datagram side, over real loopback peers: a UDP lane
// (the one-peer acceptor) relaying to TCP and to UDP servers, and a TCP lane
// relaying to a UDP server. Frames cut anywhere on the stream side come out
// as exactly the right datagrams.
#include "quibio/adaptio/s2s/session_impl.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "d2s_test_support.h"
#include "quibio/adaptio/d2s/adapter.h"
#include "quibio/adaptio/s2s/session_secure_impl.h"
#include "relay_fixture.h"
#include "tls_peers.h"

namespace adaptio::s2s::test {
namespace {

using boost::asio::ip::udp;
using D2sSocket = d2s::adapter<udp>::socket;
using D2sAcceptor = d2s::adapter<udp>::acceptor;
using d2s_test::Bytes;
using d2s_test::Filled;
using d2s_test::Frame;
using d2s_test::Hex;

SessionConfig Config(std::uint64_t buffer = 5u << 20, std::uint64_t cap = 1u << 20) {
  SessionConfig c;
  c.session_buffer_size = quibio::asio::DataSize{buffer};
  c.max_transfer_size = quibio::asio::DataSize{cap};
  return c;
}

using d2s_test::kLoopback;
using d2s_test::ReadExactly;
using d2s_test::SetTimeouts;
using d2s_test::UdpPeer;
using d2s_test::WritePieces;

// A lane whose local side is UDP: its acceptor adopts the first sender and
// `make` builds the session; hooks record the errors.
class UdpLane {
 public:
  using Make = std::function<std::shared_ptr<Session>(D2sSocket&&, SessionManager&)>;

  UdpLane(boost::asio::io_context& io, Make make, bool dgp = true)
      : io_(io), make_(std::move(make)), acceptor_(boost::asio::make_strand(io)) {
    const udp::endpoint endpoint(kLoopback, 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
    acceptor_.set_option(d2s::dgp_option(dgp));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    boost::asio::post(acceptor_.get_executor(), [this] { Accept(); });
  }
  ~UdpLane() {
    std::promise<void> cancelled;
    boost::asio::post(acceptor_.get_executor(), [&] {
      boost::system::error_code ignored;
      if (acceptor_.is_open()) acceptor_.cancel(ignored);
      cancelled.set_value();
    });
    cancelled.get_future().wait();
    manager.StopAll();
    EXPECT_TRUE(WaitFor([this] { return session_.expired(); })) << "session leaked";
    // expired() orders nothing: the mutex makes the error hook's last write
    // happen before errors_ is destroyed.
    std::lock_guard lock(mutex_);
  }

  udp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
  std::vector<boost::system::error_code> Errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  bool Ended() { return accepted_ && session_.expired(); }

  SessionManager manager;

 private:
  void Accept() {
    acceptor_.async_accept(boost::asio::make_strand(io_), [this](const boost::system::error_code&,
                                                                 D2sSocket s) {
      auto session = make_(std::move(s), manager);
      session->error_handler = [this](const std::shared_ptr<Session>&, const boost::system::error_code& ec) {
        std::lock_guard lock(mutex_);
        errors_.push_back(ec);
      };
      session_ = session;
      accepted_ = true;
      manager.Start(session);
      Accept();  // logs the one-peer limitation
    });
  }

  boost::asio::io_context& io_;
  Make make_;
  D2sAcceptor acceptor_;
  std::mutex mutex_;
  std::vector<boost::system::error_code> errors_;
  std::weak_ptr<Session> session_;
  std::atomic<bool> accepted_{false};
};

template <class Up>
UdpLane::Make MakeToForward(typename Up::endpoint_type forward, SessionConfig config = Config()) {
  return [=](D2sSocket&& accepted, SessionManager& manager) -> std::shared_ptr<Session> {
    Up upstream(accepted.get_executor(), forward.protocol());
    using Relay = SessionImpl<D2sSocket, Up>;
    return std::allocate_shared<Relay>(std::allocator<Relay>(), manager, std::move(accepted),
                                       std::move(upstream), std::nullopt, std::vector{forward}, config,
                                       std::nullopt);
  };
}

// Sessions of a TCP lane whose forward side is the UDP server at `forward`.
auto TcpToUdp(udp::endpoint forward) {
  return [=](tcp::socket&& accepted, SessionManager& manager) -> std::shared_ptr<Session> {
    D2sSocket upstream(accepted.get_executor(), forward.protocol());
    using Relay = SessionImpl<tcp::socket, D2sSocket>;
    return std::allocate_shared<Relay>(std::allocator<Relay>(), manager, std::move(accepted),
                                       std::move(upstream), std::nullopt, std::vector{forward}, Config(),
                                       std::nullopt);
  };
}

class D2sSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { S2sLog(); }
  Loop loop;
  boost::asio::io_context peers;  // blocking peers only
};

// UDP client -> gateway UDP lane -> TCP server, both ways.
TEST_F(D2sSessionTest, UdpToTcpFramesBothWays) {
  tcp::acceptor server(peers, tcp::endpoint(kLoopback, 0));
  UdpLane lane(loop.io, MakeToForward<tcp::socket>(server.local_endpoint()));
  UdpPeer client(peers), intruder(peers);

  // Sent before the forward connection exists: they wait in the lane's socket.
  client.SendTo(Hex("61 62 63"), lane.endpoint());
  client.SendTo(Hex("64 65"), lane.endpoint());
  tcp::socket conn(peers);
  server.accept(conn);
  SetTimeouts(conn.native_handle());
  EXPECT_EQ(Hex("00 03 61 62 63 00 02 64 65"), ReadExactly(conn, 9));

  // A second peer is ignored while the first one's traffic flows.
  intruder.SendTo(Hex("7A 7A"), lane.endpoint());
  client.SendTo(Hex("6F 6B"), lane.endpoint());
  EXPECT_EQ(Hex("00 02 6F 6B"), ReadExactly(conn, 4));

  // Frames cut anywhere by the stream: a length byte alone, a frame cut in
  // the middle, several frames in one write.
  WritePieces(conn, {Hex("00"), Hex("02 78 79"), Hex("00 03 41"), Hex("42 43 00 01 31 00 01 32")});
  for (const auto& expected : {Hex("78 79"), Hex("41 42 43"), Hex("31"), Hex("32")})
    EXPECT_EQ(expected, client.Receive());

  // The largest IPv4 datagram, both ways.
  const Bytes largest = Filled(65507, 0x4D);
  client.SendTo(largest, lane.endpoint());
  EXPECT_EQ(Frame(largest), ReadExactly(conn, 65509));
  boost::asio::write(conn, boost::asio::buffer(Frame(largest)));
  EXPECT_EQ(largest, client.Receive());

  intruder.socket.non_blocking(true);
  Bytes none(16);
  boost::system::error_code ec;
  intruder.socket.receive(boost::asio::buffer(none), 0, ec);
  EXPECT_EQ(boost::asio::error::would_block, ec) << "nothing goes back to the second peer";
  EXPECT_TRUE(lane.Errors().empty());
}

TEST_F(D2sSessionTest, UnframedLaneForwardsBarePayloads) {
  tcp::acceptor server(peers, tcp::endpoint(kLoopback, 0));
  UdpLane lane(loop.io, MakeToForward<tcp::socket>(server.local_endpoint()), false);
  UdpPeer client(peers);
  client.SendTo(Hex("61 62 63"), lane.endpoint());
  client.SendTo(Hex("64 65"), lane.endpoint());
  tcp::socket conn(peers);
  server.accept(conn);
  SetTimeouts(conn.native_handle());
  EXPECT_EQ(Hex("61 62 63 64 65"), ReadExactly(conn, 5));
  // The way back is still framed.
  boost::asio::write(conn, boost::asio::buffer(Hex("00 02 79 7A")));
  EXPECT_EQ(Hex("79 7A"), client.Receive());
}

// UDP client -> gateway UDP lane -> UDP server: datagrams stay datagrams.
TEST_F(D2sSessionTest, UdpToUdpKeepsDatagramBoundaries) {
  UdpPeer server(peers), client(peers);
  UdpLane lane(loop.io, MakeToForward<D2sSocket>(server.endpoint()));
  const std::vector<Bytes> datagrams = {Hex("01"), Filled(1400, 0x22), Hex("03 04 05")};
  for (const auto& d : datagrams) client.SendTo(d, lane.endpoint());
  udp::endpoint relay;
  for (const auto& d : datagrams) EXPECT_EQ(d, server.Receive(&relay));
  for (const auto& d : datagrams) server.SendTo(d, relay);
  for (const auto& d : datagrams) EXPECT_EQ(d, client.Receive());
}

// TCP client -> gateway TCP lane -> UDP server.
TEST_F(D2sSessionTest, TcpToUdpCutsTheStreamIntoDatagrams) {
  UdpPeer server(peers);
  TestLane lane(loop.io, TcpToUdp(server.endpoint()));
  tcp::socket client(peers);
  client.connect(lane.endpoint());
  SetTimeouts(client.native_handle());
  WritePieces(client, {Hex("00"), Hex("03 61 62"), Hex("63 00 01 64 00"), Hex("02 65 66")});
  udp::endpoint relay;
  EXPECT_EQ(Hex("61 62 63"), server.Receive(&relay));
  EXPECT_EQ(Hex("64"), server.Receive());
  EXPECT_EQ(Hex("65 66"), server.Receive());
  server.SendTo(Hex("71 72"), relay);
  EXPECT_EQ(Hex("00 02 71 72"), ReadExactly(client, 4));
}

// After the client's end of stream the server's datagrams still reach the
// client, for as long as the server goes on sending within the reply time of
// its previous datagram (the last one here comes later than that time after
// the end of stream); once the server has been silent that long the session
// ends quietly and the client reads a clean end of stream.
TEST_F(D2sSessionTest, TcpToUdpAnswersFlowAfterTheClientsEndUntilTheServerIsSilent) {
  UdpPeer server(peers);
  TestLane lane(loop.io, TcpToUdp(server.endpoint()));
  tcp::socket client(peers);
  client.connect(lane.endpoint());
  SetTimeouts(client.native_handle());
  boost::asio::write(client, boost::asio::buffer(Hex("00 01 3F")));
  client.shutdown(tcp::socket::shutdown_send);
  udp::endpoint relay;
  EXPECT_EQ(Hex("3F"), server.Receive(&relay));
  const auto end_of_stream = std::chrono::steady_clock::now();
  const auto gap = kDatagramReplySilence * 3 / 5;
  for (const auto& answer : {Hex("31"), Hex("32"), Hex("33")}) {
    std::this_thread::sleep_for(answer == Hex("31") ? std::chrono::milliseconds(50) : gap);
    server.SendTo(answer, relay);
    EXPECT_EQ(Frame(answer), ReadExactly(client, 3));
  }
  ASSERT_GT(std::chrono::steady_clock::now() - end_of_stream, kDatagramReplySilence);
  ASSERT_TRUE(WaitFor([&] { return lane.LiveSessions() == 0; }, kDatagramReplySilence + 10s));
  std::uint8_t byte;
  boost::system::error_code end;
  client.read_some(boost::asio::buffer(&byte, 1), end);
  EXPECT_EQ(boost::asio::error::eof, end) << end.message();
  const auto uid = lane.Uids().at(0);
  EXPECT_EQ(lane.record->StatesOf(uid),
            (std::vector<State>{State::Connecting, State::Open, State::HalfClosed, State::Closed}));
  EXPECT_EQ(lane.record->Metric(Metric::Errors), 0);
  EXPECT_EQ(CountLines(uid, "Upstream silent for 5 s after the client's end of stream$"), 1);
}

// UDP client -> gateway UDP lane -> TLS server: the one TLS pairing a UDP
// side can have.
TEST_F(D2sSessionTest, UdpToTlsServer) {
  namespace ssl = boost::asio::ssl;
  Pki pki;
  ssl::context server_context(ssl::context::tlsv13_server);
  server_context.use_certificate_chain_file(pki.Path("server.pem"));
  server_context.use_private_key_file(pki.Path("server.key"), ssl::context::pem);
  ssl::context forward(ssl::context::tlsv13_client);
  forward.load_verify_file(pki.Path("ca.pem"));
  forward.set_verify_mode(ssl::verify_peer);

  tcp::acceptor server(peers, tcp::endpoint(kLoopback, 0));
  using Secure = SessionSecureImpl<D2sSocket, ssl::stream<tcp::socket>>;
  const tcp::endpoint to = server.local_endpoint();
  UdpLane lane(loop.io, [&](D2sSocket&& accepted, SessionManager& manager) -> std::shared_ptr<Session> {
    ssl::stream<tcp::socket> up(tcp::socket(accepted.get_executor(), tcp::v4()), forward);
    return std::allocate_shared<Secure>(std::allocator<Secure>(), manager, std::move(accepted), std::move(up),
                                        std::nullopt, std::vector{to}, Config());
  });
  UdpPeer client(peers);
  client.SendTo(Hex("61 62"), lane.endpoint());
  tcp::socket raw(peers);
  server.accept(raw);
  SetTimeouts(raw.native_handle());
  ssl::stream<tcp::socket&> tls(raw, server_context);
  tls.handshake(ssl::stream_base::server);
  Bytes frame(4);
  boost::asio::read(tls, boost::asio::buffer(frame));
  EXPECT_EQ(Hex("00 02 61 62"), frame);
  boost::asio::write(tls, boost::asio::buffer(Hex("00 01 7A")));
  EXPECT_EQ(Hex("7A"), client.Receive());
}

// Below one datagram's room a UDP side would read nothing forever. The bridge
// validator refuses such a bridge; a session built with one anyway is a broken
// invariant (asserted in debug builds).
TEST(D2sSessionDeathTest, BufferTooSmallForADatagramIsABrokenInvariant) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using Relay = SessionImpl<tcp::socket, D2sSocket>;
  EXPECT_DEBUG_DEATH(
      {
        boost::asio::io_context io;
        SessionManager manager;
        D2sSocket upstream(io.get_executor(), udp::v4());
        Relay relay(manager, tcp::socket(io), std::move(upstream), std::nullopt, std::vector<udp::endpoint>{},
                    Config(65534));
      },
      "kMinDatagramReadRoom");
}

}  // namespace
}  // namespace adaptio::s2s::test
