// TLS-layered sessions against openssl s_client and s_server as the real
// peers: the client side in the server role with a required client
// certificate, the forward side in the client role with and without the host
// check, both at once, handshake failures, truncation, the TLS close before the
// half-close, and a stop during the client's handshake.
#include "quibio/adaptio/s2s/session_secure_impl.h"

#include <gtest/gtest.h>
#include <boost/asio/ssl.hpp>

#include "relay_fixture.h"
#include "tls_peers.h"

namespace adaptio::s2s::test {
namespace {

namespace ssl = boost::asio::ssl;
using TlsSocket = tls_tcp_stream;          // the session's TLS side
using TlsPeer = ssl::stream<tcp::socket>;  // test peers in process

SessionConfig Config() {
  SessionConfig c;
  c.session_buffer_size = quibio::asio::DataSize{1u << 20};
  c.max_transfer_size = quibio::asio::DataSize{1u << 18};
  return c;
}

template <class Down, class Up>
TestLane::MakeSession MakeSecure(ssl::context* local, ssl::context* forward,
                                 std::vector<tcp::endpoint> endpoints) {
  return [=](tcp::socket&& accepted, SessionManager& manager) -> std::shared_ptr<Session> {
    tcp::socket up(accepted.get_executor());
    up.open(tcp::v4());
    auto wrap_down = [&] {
      if constexpr (is_tls_stream_v<Down>)
        return Down(std::move(accepted), *local);
      else
        return std::move(accepted);
    };
    auto wrap_up = [&] {
      if constexpr (is_tls_stream_v<Up>)
        return Up(std::move(up), *forward);
      else
        return std::move(up);
    };
    using S = SessionSecureImpl<Down, Up>;
    return std::allocate_shared<S>(std::allocator<S>(), manager, wrap_down(), wrap_up(), std::nullopt,
                                   endpoints, Config());
  };
}

class S2sTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    S2sLog();
    local.use_certificate_chain_file(pki.Path("server.pem"));
    local.use_private_key_file(pki.Path("server.key"), ssl::context::pem);
    local.load_verify_file(pki.Path("ca.pem"));
    local.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  }

  // The forward context: verifies the server with `ca` (or trusts nothing),
  // optionally checking that its certificate names `host`.
  std::unique_ptr<ssl::context> Forward(bool trust_ca, const std::string& host) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tlsv13_client);
    if (trust_ca) ctx->load_verify_file(pki.Path("ca.pem"));
    ctx->set_verify_mode(ssl::verify_peer);
    if (!host.empty()) ctx->set_verify_callback(ssl::host_name_verification(host));
    return ctx;
  }

  std::vector<std::string> SClient(std::uint16_t port, bool with_certificate) {
    std::vector<std::string> argv{
        "openssl", "s_client",         "-connect", "127.0.0.1:" + std::to_string(port),
        "-CAfile", pki.Path("ca.pem"), "-quiet",   "-no_ign_eof",
        "-tls1_3"};
    if (with_certificate)
      argv.insert(argv.end(), {"-cert", pki.Path("client.pem"), "-key", pki.Path("client.key")});
    return argv;
  }

  // s_server answering each line reversed; returns once it accepts.
  std::unique_ptr<Process> SServer(std::uint16_t port) {
    auto p = std::make_unique<Process>(std::vector<std::string>{
        "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
        pki.Path("server.pem"), "-key", pki.Path("server.key"), "-naccept", "1", "-rev", "-tls1_3"});
    EXPECT_TRUE(p->ReadUntil("ACCEPT")) << p->output;
    return p;
  }

  Pki pki;
  ssl::context local{ssl::context::tlsv13_server};
  Loop loop;
};

// Echoes until end of stream, then ends its own direction.
void Echo(tcp::socket& s) {
  char buf[4096];
  boost::system::error_code ec;
  for (;;) {
    std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
    if (ec) break;
    boost::asio::write(s, boost::asio::buffer(buf, n), ec);
  }
  s.shutdown(tcp::socket::shutdown_send, ec);
}

TEST_F(S2sTlsTest, ClientSideRequiresAClientCertificate) {
  for (bool with_certificate : {true, false}) {
    SCOPED_TRACE(with_certificate ? "client certificate" : "no client certificate");
    BlockingServer server(Echo);
    {
      TestLane lane(loop.io, MakeSecure<TlsSocket, tcp::socket>(&local, nullptr, {server.endpoint()}));
      Process client(SClient(lane.port(), with_certificate));
      client.Write("hello gateway\n");
      if (with_certificate) {
        EXPECT_TRUE(client.ReadUntil("hello gateway\n")) << client.output;
        client.CloseStdin();
        client.Wait();
        ASSERT_TRUE(WaitFor([&] { return lane.LiveSessions() == 0; }));
        auto uid = lane.Uids().at(0);
        EXPECT_EQ(CountLines(uid, "SessionSecureImpl() - config={session_buffer_size: 1.00 MB"), 1);
        EXPECT_EQ(CountLines(uid, "downstream_secured=true, upstream_secured=false"), 1);
        EXPECT_EQ(CountLines(uid, "DownstreamHandshake: TLS Handshake successful"), 1);
        EXPECT_EQ(CountLines(uid, "Transport Connected! endpoint="), 1);
        EXPECT_EQ(CountLines(uid, "Stats downstream_received=14, upstream_sent=14"), 1);
        EXPECT_EQ(lane.record->active_peak, 1);
      } else {
        client.Wait();
        ASSERT_TRUE(WaitFor([&] { return lane.LiveSessions() == 0; }));
        auto uid = lane.Uids().at(0);
        EXPECT_EQ(lane.record->ErrorsOf(uid).size(), 1u);
        EXPECT_EQ(lane.record->Metric(Metric::Errors), 1);
        EXPECT_EQ(CountLines(uid, "DownstreamHandshake: error="), 1);
        EXPECT_EQ(CountLines(uid, "Stats "), 0);
        EXPECT_EQ(lane.record->active_peak, 0);
      }
    }
    EXPECT_EQ(server.accepted, with_certificate ? 1 : 0);
  }
}

TEST_F(S2sTlsTest, ForwardSideVerifiesTheServer) {
  struct Case {
    const char* name;
    bool trust_ca;
    std::string host;
    bool ok;
  };
  const Case cases[] = {
      {"chain only", true, "", true},
      {"chain and host", true, "localhost", true},
      {"wrong host", true, "elsewhere.example", false},
      {"unknown CA", false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto forward = Forward(c.trust_ca, c.host);
    auto port = FreePort();
    auto server = SServer(port);
    TestLane lane(
        loop.io, MakeSecure<tcp::socket, TlsSocket>(
                     nullptr, forward.get(), {tcp::endpoint(boost::asio::ip::address_v4::loopback(), port)}));
    auto client = Connect(lane.endpoint());
    boost::asio::write(client, boost::asio::buffer(std::string("hello\n")));
    if (c.ok) {
      std::string got(6, '\0');
      boost::asio::read(client, boost::asio::buffer(got));
      EXPECT_EQ(got, "olleh\n");
      client.close();
    } else {
      EXPECT_EQ(ReadToEnd(client), "");
    }
    ASSERT_TRUE(WaitFor([&] { return lane.LiveSessions() == 0; }));
    auto uid = lane.Uids().at(0);
    EXPECT_EQ(CountLines(uid, "UpstreamHandshake: TLS Handshake successful"), c.ok ? 1 : 0);
    if (!c.ok) {
      EXPECT_EQ(lane.record->Metric(Metric::Errors), 1);
      EXPECT_EQ(lane.record->StatesOf(uid), (std::vector<State>{State::Connecting, State::Closed}));
      EXPECT_EQ(CountLines(uid, "Stats downstream_received=0, upstream_sent=0"), 1);
    }
  }
}

TEST_F(S2sTlsTest, BothSidesBetweenRealPeers) {
  auto forward = Forward(true, "localhost");
  auto port = FreePort();
  auto server = SServer(port);
  TestLane lane(loop.io,
                MakeSecure<TlsSocket, TlsSocket>(
                    &local, forward.get(), {tcp::endpoint(boost::asio::ip::address_v4::loopback(), port)}));
  Process client(SClient(lane.port(), true));
  client.Write("both sides\n");
  EXPECT_TRUE(client.ReadUntil("sedis htob\n")) << client.output;
  client.CloseStdin();
  client.Wait();
  ASSERT_TRUE(WaitFor([&] { return lane.LiveSessions() == 0; }));
  auto uid = lane.Uids().at(0);
  EXPECT_EQ(CountLines(uid, "downstream_secured=true, upstream_secured=true"), 1);
  EXPECT_EQ(lane.record->active_peak, 1);
  EXPECT_EQ(lane.record->Metric(Metric::ActiveSessions), 0);
}

// An in-process TLS client with the client certificate.
struct TlsClient {
  explicit TlsClient(const Pki& pki, const tcp::endpoint& to) : ctx(Context(pki)), stream(Connect(to), ctx) {
    stream.set_verify_mode(ssl::verify_peer);
    stream.handshake(ssl::stream_base::client);
  }
  static ssl::context Context(const Pki& pki) {
    ssl::context ctx{ssl::context::tlsv13_client};
    ctx.load_verify_file(pki.Path("ca.pem"));
    ctx.use_certificate_chain_file(pki.Path("client.pem"));
    ctx.use_private_key_file(pki.Path("client.key"), ssl::context::pem);
    return ctx;
  }
  ssl::context ctx;
  TlsPeer stream;
};

TEST_F(S2sTlsTest, TransportEndWithoutCloseAlertIsTruncation) {
  BlockingServer server(Echo);
  TestLane lane(loop.io, MakeSecure<TlsSocket, tcp::socket>(&local, nullptr, {server.endpoint()}));
  TlsClient client(pki, lane.endpoint());
  boost::asio::write(client.stream, boost::asio::buffer(std::string("x")));
  char c;
  boost::asio::read(client.stream, boost::asio::buffer(&c, 1));
  client.stream.lowest_layer().close();
  ASSERT_TRUE(WaitFor([&] { return lane.LiveSessions() == 0; }));
  auto uid = lane.Uids().at(0);
  EXPECT_EQ(lane.record->ErrorsOf(uid), std::vector<boost::system::error_code>{ssl::error::stream_truncated});
  EXPECT_EQ(lane.record->Metric(Metric::Errors), 1);
}

TEST_F(S2sTlsTest, CloseAlertsPrecedeTheHalfClose) {
  BlockingServer server(Echo);
  TestLane lane(loop.io, MakeSecure<TlsSocket, tcp::socket>(&local, nullptr, {server.endpoint()}));
  TlsClient client(pki, lane.endpoint());
  boost::asio::write(client.stream, boost::asio::buffer(std::string("ping")));
  std::string got(4, '\0');
  boost::asio::read(client.stream, boost::asio::buffer(got));
  EXPECT_EQ(got, "ping");
  boost::system::error_code ec;
  client.stream.shutdown(ec);  // returns once the gateway's close alert arrived
  ASSERT_TRUE(WaitFor([&] { return lane.LiveSessions() == 0; }));
  auto uid = lane.Uids().at(0);
  EXPECT_EQ(CountLines(uid, "UpstreamShutdown$"), 2);  // override, then the plain half-close
  EXPECT_EQ(CountLines(uid, "DownstreamShutdown$"), 2);
  EXPECT_EQ(CountLines(uid, "DownstreamSecureShutdown: TLS shutdown successful"), 1);
  EXPECT_EQ(lane.record->StatesOf(uid),
            (std::vector<State>{State::Connecting, State::Open, State::HalfClosed, State::Closed}));
  EXPECT_EQ(lane.record->Metric(Metric::Errors), 0);
}

// A client that connects and never handshakes must not keep a stopped bridge's
// session (and the process) alive.
TEST_F(S2sTlsTest, StopDuringTheClientHandshakeEndsTheSession) {
  BlockingServer server(Echo);
  TestLane lane(loop.io, MakeSecure<TlsSocket, tcp::socket>(&local, nullptr, {server.endpoint()}));
  auto client = Connect(lane.endpoint());
  ASSERT_TRUE(WaitFor([&] { return lane.manager.size() == 1; }));
  auto uid = lane.Uids().at(0);
  // Registration comes before the start is queued on the session's strand: a
  // stop queued ahead of it would end a session that never handshook, with
  // nothing to report. Stop only once the handshake is under way.
  ASSERT_TRUE(WaitFor([&] { return CountLines(uid, "Start$") == 1; }));
  lane.manager.StopAll();
  ASSERT_TRUE(WaitFor([&] { return lane.LiveSessions() == 0; }, 5s));
  // The handshake ends cancelled, or on the closed socket if it was between
  // two of its operations when the stop came.
  auto errors = lane.record->ErrorsOf(uid);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0] == boost::asio::error::operation_aborted ||
              errors[0] == boost::asio::error::bad_descriptor)
      << errors[0];
  EXPECT_EQ(ReadToEnd(client), "");
  EXPECT_EQ(server.accepted, 0);
}

}  // namespace
}  // namespace adaptio::s2s::test
