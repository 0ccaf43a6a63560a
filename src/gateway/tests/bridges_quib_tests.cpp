// Bridges with a quib end, in process over loopback: the factory's quib rows,
// the quib lane's listening socket with and without DTLS, a TCP connection
// carried over quib between two bridges (both directions, half-close, the
// upstream socket's options), a reset of either peer crossing as a reset, a
// DTLS pair with its peer check, a silent quib peer that must stall neither
// the event loop nor other bridges, and a session that keeps its own copy of
// the forward DTLS settings.
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "bridges_test_util.h"
#include "config_test_certs.h"
#include "quibio/adaptio/logger.h"
#include "quibio/adaptio/s2s/quib_transport.h"
#include "quibio/adaptio/s2s/session_impl.h"
#include "quibio/asio/quib.h"
#include "quibio/gateway/bridge_factory.h"
#include "quibio/gateway/bridge_impl.h"
#include "quibio/gateway/quib_lane.h"
#include "relay_fixture.h"

extern "C" void qio_test_set_deadline_scale(std::uint32_t num, std::uint32_t den);

namespace {

using namespace bridges_test;
using quibio::gateway::BridgeConfig;
using quibio::gateway::DoCreateBridge;
using quibio::gateway::Protocol;
using quibio::gateway::test::TestPki;

std::unique_ptr<quibio::gateway::Bridge> Create(Loop& loop, BridgeConfig config) {
  return DoCreateBridge(loop.io, std::move(config), {});
}

// Captures the session and binding loggers besides "gateway".
class SessionLog : public quibio::test::LogCapture {
 public:
  SessionLog()
      : quibio::test::LogCapture({quibio::asio::GetLogger("gateway"), adaptio::GetLogger("s2s"),
                                  quibio::asio::GetLogger("quibio-cpp")}) {}
};

// X: TCP on `local_port` to quib on 127.0.0.1:`quib_port`.
BridgeConfig TcpToQuib(const std::string& name, std::uint16_t local_port, std::uint16_t quib_port) {
  auto c = TcpBridge(name, {local_port}, {quib_port});
  c.forward.protocol = Protocol::quib;
  return c;
}

// Y: quib on 127.0.0.1:`quib_port` to TCP on 127.0.0.1:`server_port`.
BridgeConfig QuibToTcp(const std::string& name, std::uint16_t quib_port, std::uint16_t server_port) {
  auto c = TcpBridge(name, {quib_port}, {server_port});
  c.local.protocol = Protocol::quib;
  return c;
}

// The TLS settings of a DTLS end: a listening end presents the server
// certificate; a connecting end checks it against `ca`.
void ServerDtls(quibio::gateway::AbutmentConfig& end, const TestPki& pki) {
  end.tls_enabled = true;
  end.cert_chain = pki.Path("server.pem");
  end.cert_key = pki.Path("server.key");
  end.cipher_list = quibio::gateway::DEFAULT_TLS_CIPHER_LIST;
}
void ClientDtls(quibio::gateway::AbutmentConfig& end, const TestPki& ca) {
  end.tls_enabled = true;
  end.verify = ca.Path("ca.pem");
  end.cipher_list = quibio::gateway::DEFAULT_TLS_CIPHER_LIST;
}

std::string Pattern(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 997) & 0xff);
  return data;
}

// Sends `data` and expects it echoed back byte for byte, in pieces, while the
// echo goes on (both directions at once).
void ExpectEcho(Client& client, const std::string& data) {
  std::string echoed;
  const std::size_t piece = 64 * 1024;
  for (std::size_t off = 0; off < data.size(); off += piece) {
    ASSERT_TRUE(client.Send(data.substr(off, piece)));
    const std::size_t want = std::min(data.size(), off + piece) - echoed.size();
    echoed += client.Receive(want, 10s);
  }
  echoed += client.Receive(data.size() - echoed.size(), 10s);
  ASSERT_EQ(echoed.size(), data.size());
  EXPECT_TRUE(echoed == data) << "echo differs";
}

TEST(QuibBridgeFactory, EveryPairWithAQuibEndIsBuilt) {
  struct Case {
    Protocol local;
    Protocol forward;
    const char* line;  // the transports of the bridge line
  } cases[] = {
      {Protocol::quib, Protocol::tcp, "QUIB -> TCP "},  {Protocol::quib, Protocol::udp, "QUIB -> UDP "},
      {Protocol::quib, Protocol::quib, "QUIB -> QUIB"}, {Protocol::tcp, Protocol::quib, " TCP -> QUIB"},
      {Protocol::udp, Protocol::quib, " UDP -> QUIB"},
  };
  LogCapture log;
  Loop loop;
  for (const auto& c : cases) {
    auto config = TcpBridge("q", {FreePort()}, {FreePort()});
    config.local.protocol = c.local;
    config.forward.protocol = c.forward;
    std::unique_ptr<quibio::gateway::Bridge> bridge;
    ASSERT_NO_THROW(bridge = Create(loop, std::move(config))) << c.line;
    bridge->Start();
    EXPECT_TRUE(log->Contains(c.line)) << c.line << "\n" << log->Text();
    bridge->Stop();
  }
}

// The local end's DTLS material goes on the listening socket before it
// listens; a file that cannot be read refuses the bridge.
TEST(QuibLane, DtlsFilesOfTheLocalEndAreReadWhenTheBridgeIsBuilt) {
  TestPki pki("quib-lane");
  Loop loop;
  auto config = QuibToTcp("lane", FreePort(), 1);
  ServerDtls(config.local, pki);
  EXPECT_NO_THROW(Create(loop, config));

  config.local.cert_key = pki.Path("missing.key");
  try {
    Create(loop, config);
    ADD_FAILURE() << "a missing key file was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Could not properly open file: " + pki.Path("missing.key"));
  }
}

// X (TCP to quib) and Y (quib to TCP) carry one connection both ways; the
// client's half-close travels over quib to the server, whose close comes back
// the same way. The quib upstream gets its datagram size before connecting
// and reads back the library's buffer sizes.
TEST(QuibRelay, TcpOverQuibBothWaysWithHalfClose) {
  SessionLog log;
  TagServer server("hello\n");
  Loop loop;
  const auto quib_port = FreePort(), x_port = FreePort();
  auto y = Create(loop, QuibToTcp("Y", quib_port, server.port()));
  auto x_config = TcpToQuib("X", x_port, quib_port);
  x_config.session.udp_datagram_size = 1200;
  auto x = Create(loop, std::move(x_config));
  y->Start();
  x->Start();

  Client client(x_port);
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.Receive(6), "hello\n");
  ExpectEcho(client, "ping");
  ExpectEcho(client, Pattern(1 << 20));
  client.ShutdownSend();
  EXPECT_TRUE(client.WaitClosed(10s)) << log->Text();

  EXPECT_TRUE(log->Contains(":Set socket datagram size: 1200"));
  EXPECT_TRUE(log->Contains(":socket buffer-sizes for recv=20971520, send=20971520"));
  EXPECT_TRUE(
      log->WaitFor(":Stats downstream_received=1048580, upstream_sent=1048580, "
                   "upstream_received=1048586, downstream_sent=1048586"))
      << log->Text();
  EXPECT_FALSE(log->Contains("Session error")) << log->Text();
  x->Stop();
  y->Stop();
}

// A reset of either peer of a connection carried over quib reaches the other
// peer as a reset, never as an end of stream: the gateway that sees it ends
// its quib side abortively, and the other gateway resets its TCP side.
TEST(QuibRelay, AResetOfEitherPeerCrossesAsAReset) {
  namespace relay = adaptio::s2s::test;
  using boost::asio::ip::tcp;
  const std::string data = Pattern(256 * 1024);
  for (bool client_resets : {false, true}) {
    SCOPED_TRACE(client_resets ? "the client resets" : "the server resets");
    SessionLog log;
    std::promise<void> server_read;
    std::promise<boost::system::error_code> server_end;
    relay::BlockingServer server([&](tcp::socket& s) {
      if (!client_resets) {
        boost::asio::write(s, boost::asio::buffer(data));
        s.set_option(boost::asio::socket_base::linger(true, 0));
        s.close();
        return;
      }
      std::string first(64 * 1024, '\0');
      boost::system::error_code end;
      boost::asio::read(s, boost::asio::buffer(first), end);
      server_read.set_value();
      relay::ReadToEnd(s, end);
      server_end.set_value(end);
    });
    Loop loop;
    const auto quib_port = FreePort(), x_port = FreePort();
    auto y = Create(loop, QuibToTcp("Y", quib_port, server.endpoint().port()));
    auto x = Create(loop, TcpToQuib("X", x_port, quib_port));
    y->Start();
    x->Start();
    auto client = relay::Connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), x_port));
    boost::system::error_code end;
    if (client_resets) {
      boost::asio::write(client, boost::asio::buffer(data));
      ASSERT_EQ(server_read.get_future().wait_for(20s), std::future_status::ready) << log->Text();
      client.set_option(boost::asio::socket_base::linger(true, 0));
      client.close();
      auto f = server_end.get_future();
      ASSERT_EQ(f.wait_for(20s), std::future_status::ready) << log->Text();
      end = f.get();
    } else {
      relay::ReadToEnd(client, end);
    }
    EXPECT_EQ(end, boost::asio::error::connection_reset) << end.message() << "\n" << log->Text();
    x->Stop();
    y->Stop();
  }
}

// A quib-to-quib bridge in the middle: its forward DTLS settings go on its
// upstream socket only; the socket it accepted keeps its plain listener's.
TEST(QuibRelay, QuibToQuibPutsForwardDtlsOnTheUpstreamOnly) {
  TestPki pki("quib-quib");
  SessionLog log;
  TagServer server("relayed\n");
  Loop loop;
  const auto y_port = FreePort(), q_port = FreePort(), x_port = FreePort();
  auto y_config = QuibToTcp("Y", y_port, server.port());
  ServerDtls(y_config.local, pki);
  auto y = Create(loop, std::move(y_config));
  auto q_config = QuibToTcp("Q", q_port, y_port);
  q_config.forward.protocol = Protocol::quib;
  ClientDtls(q_config.forward, pki);
  auto q = Create(loop, std::move(q_config));
  auto x = Create(loop, TcpToQuib("X", x_port, q_port));
  y->Start();
  q->Start();
  x->Start();
  Client client(x_port);
  EXPECT_EQ(client.Receive(8, 10s), "relayed\n") << log->Text();
  ExpectEcho(client, Pattern(100 * 1000));
  EXPECT_FALSE(log->Contains("Could not set option")) << log->Text();
  x->Stop();
  q->Stop();
  y->Stop();
}

// A DTLS pair: X checks Y's certificate against its CA. A CA that did not
// sign it fails the connect, which ends the client's connection and is
// reported as a session error.
TEST(QuibRelay, DtlsPairRelaysAndChecksThePeer) {
  TestPki pki("quib-dtls"), other("quib-dtls-other");
  SessionLog log;
  TagServer server("sealed\n");
  Loop loop;
  const auto quib_port = FreePort(), x_port = FreePort(), rogue_port = FreePort();
  auto y_config = QuibToTcp("Y", quib_port, server.port());
  ServerDtls(y_config.local, pki);
  auto y = Create(loop, std::move(y_config));
  auto x_config = TcpToQuib("X", x_port, quib_port);
  ClientDtls(x_config.forward, pki);
  auto x = Create(loop, std::move(x_config));
  auto rogue_config = TcpToQuib("R", rogue_port, quib_port);
  ClientDtls(rogue_config.forward, other);
  auto rogue = Create(loop, std::move(rogue_config));
  y->Start();
  x->Start();
  rogue->Start();

  {
    Client client(x_port);
    EXPECT_EQ(client.Receive(7, 10s), "sealed\n") << log->Text();
    ExpectEcho(client, Pattern(256 * 1024));
  }
  {
    Client client(rogue_port);
    EXPECT_EQ(client.Receive(7, 10s), "");
    EXPECT_TRUE(client.WaitClosed(20s));
    EXPECT_TRUE(log->WaitFor(":Session error: ")) << log->Text();
  }
  // A CA file that cannot be read refuses the upstream socket before any
  // attempt: the session ends with an error.
  const auto missing_port = FreePort();
  auto missing_config = TcpToQuib("M", missing_port, quib_port);
  ClientDtls(missing_config.forward, pki);
  missing_config.forward.verify = pki.Path("missing-ca.pem");
  auto missing = Create(loop, std::move(missing_config));
  missing->Start();
  {
    Client client(missing_port);
    EXPECT_TRUE(client.WaitClosed(10s));
    EXPECT_TRUE(
        log->WaitFor(": Could not set option: Could not properly open file: " + pki.Path("missing-ca.pem")))
        << log->Text();
  }
  missing->Stop();
  rogue->Stop();
  x->Stop();
  y->Stop();
}

// TLS on both ends of a TCP-to-quib bridge runs TLS over the quib stream, to
// the far server: the quib socket itself carries no DTLS (Y's lane is plain),
// and X checks that server's certificate with its forward settings. A quib
// lane can also start the TLS itself towards a TCP server.
TEST(QuibRelay, TlsOverQuibReachesTheFarServerWithoutDtls) {
  TestPki pki("quib-tls");
  auto tls_end = [&pki](quibio::gateway::AbutmentConfig& end, const std::string& certificate) {
    end.tls_enabled = true;
    end.cert_chain = pki.Path(certificate + ".pem");
    end.cert_key = pki.Path(certificate + ".key");
    end.verify = pki.Path("ca.pem");
    end.cipher_list = quibio::gateway::DEFAULT_TLS_CIPHER_LIST;
  };
  SessionLog log;
  TagServer server("tls\n");
  Loop loop;
  const auto z_port = FreePort(), quib_port = FreePort(), x_port = FreePort();
  auto z_config = TcpBridge("Z", {z_port}, {server.port()});
  tls_end(z_config.local, "server");
  auto z = Create(loop, std::move(z_config));
  auto y = Create(loop, QuibToTcp("Y", quib_port, z_port));
  auto x_config = TcpToQuib("X", x_port, quib_port);
  tls_end(x_config.local, "server");
  tls_end(x_config.forward, "client");
  auto x = Create(loop, std::move(x_config));
  z->Start();
  y->Start();
  x->Start();

  boost::asio::io_context io;
  boost::asio::ssl::context context = ClientTlsContext(pki);
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> client(io, context);
  client.lowest_layer().connect({boost::asio::ip::make_address("127.0.0.1"), x_port});
  timeval limit{10, 0};
  ::setsockopt(client.lowest_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  client.handshake(boost::asio::ssl::stream_base::client);
  std::string got(4, '\0');
  boost::asio::read(client, boost::asio::buffer(got));
  EXPECT_EQ(got, "tls\n");
  boost::asio::write(client, boost::asio::buffer(std::string("abc")));
  std::string echoed(3, '\0');
  boost::asio::read(client, boost::asio::buffer(echoed));
  EXPECT_EQ(echoed, "abc");
  EXPECT_TRUE(log->Contains(":UpstreamHandshake: TLS Handshake successful")) << log->Text();

  // A quib lane whose forward end is TLS over TCP: the TLS starts at that
  // lane's gateway (W), behind a plain TCP-to-quib bridge (V).
  const auto w_port = FreePort(), v_port = FreePort();
  auto w_config = QuibToTcp("W", w_port, z_port);
  tls_end(w_config.forward, "client");
  auto w = Create(loop, std::move(w_config));
  auto v = Create(loop, TcpToQuib("V", v_port, w_port));
  w->Start();
  v->Start();
  Client plain(v_port);
  EXPECT_EQ(plain.Receive(4, 10s), "tls\n") << log->Text();
  ExpectEcho(plain, "def");
  v->Stop();
  w->Stop();
  x->Stop();
  y->Stop();
  z->Stop();
}

// With host_verify_enabled the server's certificate must name the first
// forward host (as configured, a name or an address); without it the CA alone
// decides.
TEST(QuibRelay, DtlsHostCheckUsesTheFirstForwardHost) {
  TestPki pki("quib-host");
  struct Case {
    const char* certificate;  // "server" names localhost and 127.0.0.1, "client" neither
    const char* host;
    bool verify;
    bool relays;
  } cases[] = {
      {"server", "localhost", true, true},
      {"server", "127.0.0.1", true, true},
      {"client", "localhost", true, false},
      {"client", "localhost", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} verify={}", c.certificate, c.host, c.verify));
    TagServer server("named\n");
    Loop loop;
    const auto quib_port = FreePort(), x_port = FreePort();
    auto y_config = QuibToTcp("Y", quib_port, server.port());
    ServerDtls(y_config.local, pki);
    y_config.local.cert_chain = pki.Path(std::string(c.certificate) + ".pem");
    y_config.local.cert_key = pki.Path(std::string(c.certificate) + ".key");
    auto y = Create(loop, std::move(y_config));
    auto x_config = TcpToQuib("X", x_port, quib_port);
    x_config.forward.hosts = {c.host};
    ClientDtls(x_config.forward, pki);
    x_config.forward.host_verify_enabled = c.verify;
    auto x = Create(loop, std::move(x_config));
    y->Start();
    x->Start();
    Client client(x_port);
    EXPECT_EQ(client.Receive(6, 10s), c.relays ? "named\n" : "");
    if (!c.relays) {
      EXPECT_TRUE(client.WaitClosed(20s));
    }
    x->Stop();
    y->Stop();
  }
}

// The forward DTLS settings of a session are its own: the configuration they
// came from may be gone before the session connects.
TEST(QuibRelay, SessionKeepsItsOwnForwardDtlsSettings) {
  TestPki pki("quib-copy");
  TagServer server("copy\n");
  Loop loop;
  const auto quib_port = FreePort();
  auto y_config = QuibToTcp("Y", quib_port, server.port());
  ServerDtls(y_config.local, pki);
  auto y = Create(loop, std::move(y_config));
  y->Start();

  boost::asio::ip::tcp::acceptor acceptor(loop.io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  Client client(acceptor.local_endpoint().port());
  auto strand = boost::asio::make_strand(loop.io);
  boost::asio::ip::tcp::socket downstream(strand);
  acceptor.accept(downstream);
  quibio::asio::quib::socket upstream(downstream.get_executor(), quibio::asio::quib::v4());

  adaptio::s2s::SessionManager manager;
  using Session = adaptio::s2s::SessionImpl<boost::asio::ip::tcp::socket, quibio::asio::quib::socket>;
  std::shared_ptr<Session> session;
  {
    auto forward = std::make_unique<quibio::gateway::ForwardAbutmentConfig>();
    ClientDtls(*forward, pki);
    session = std::make_shared<Session>(
        manager, std::move(downstream), std::move(upstream), std::nullopt,
        std::vector<quibio::asio::quib::endpoint>{{boost::asio::ip::make_address("127.0.0.1"), quib_port}},
        TcpBridge("s", {1}, {1}).session, *forward);
  }
  manager.Start(session);
  EXPECT_EQ(client.Receive(5, 10s), "copy\n");
  ExpectEcho(client, "through");
  manager.StopAll();
  EXPECT_TRUE(client.WaitClosed());
  y->Stop();
}

// A quib peer that never answers: the session's connect waits in the library,
// not on the event loop's only thread, so another bridge on the same loop
// goes on relaying; stopping the bridge ends the waiting session.
TEST(QuibRelay, SilentQuibPeerStallsNeitherTheLoopNorOtherBridges) {
  // A closed connecting session lingers in the library until its handshake
  // deadline, which the end of the event loop waits for: keep it short.
  struct Deadlines {
    Deadlines() { qio_test_set_deadline_scale(1, 3); }
    ~Deadlines() { qio_test_set_deadline_scale(1, 1); }
  } deadlines;
  SessionLog log;
  TagServer server("alive\n");
  Loop loop(1);
  boost::asio::ip::udp::socket silent(loop.io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto x_port = FreePort(), other_port = FreePort();
  auto x = Create(loop, TcpToQuib("X", x_port, silent.local_endpoint().port()));
  auto other = Create(loop, TcpBridge("Other", {other_port}, {server.port()}));
  x->Start();
  other->Start();

  Client waiting(x_port);
  ASSERT_TRUE(waiting.connected());
  ASSERT_TRUE(log->WaitFor(": Setting Upstream socket options:"));
  const auto t0 = std::chrono::steady_clock::now();
  {
    Client client(other_port);
    EXPECT_EQ(client.Receive(6, 3s), "alive\n");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(waiting.Receive(1, 100ms), "");
  EXPECT_FALSE(waiting.closed());

  x->Stop();
  EXPECT_TRUE(waiting.WaitClosed(3s));
  EXPECT_TRUE(log->WaitFor(":HandleUpstreamConnect: error=Operation canceled")) << log->Text();
  other->Stop();
}

}  // namespace
