// TLS-layered sessions against openssl s_client and s_server as the real
// peers: the client side in the server role with a required client
// certificate, the forward side in the client role with and without the host
// check, both at once, handshake failures, truncation, the TLS close before the
// half-close, a stop during the client's handshake, and the deadline of the
// handshakes on both sides.
#include "quibio/adaptio/s2s/session_secure_impl.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/ssl.hpp>

#include "quibio/test/support.h"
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
    auto port = quibio::test::FreePort();  // outside the ephemeral range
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
  auto port = quibio::test::FreePort();  // outside the ephemeral range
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

// A TLS echo server in process (it needs no client certificate): echoes until
// the peer's close alert, then answers it.
void TlsEcho(ssl::context& context, tcp::socket& s) {
  ssl::stream<tcp::socket&> tls(s, context);
  boost::system::error_code ec;
  tls.handshake(ssl::stream_base::server, ec);
  std::vector<char> buf(1 << 16);
  while (!ec) {
    std::size_t n = tls.read_some(boost::asio::buffer(buf), ec);
    if (!ec) boost::asio::write(tls, boost::asio::buffer(buf.data(), n), ec);
  }
  if (ec == boost::asio::error::eof) tls.shutdown(ec);
}

// Both sides TLS: the client writes a pattern in pieces of `piece` bytes while
// it reads the echo back at the same time, then closes; what comes back must
// be what went out, byte for byte, and every close alert answered.
TEST_F(S2sTlsTest, LargeTransfersBothWaysAreByteExact) {
  struct Case {
    const char* name;
    std::size_t piece;
    std::size_t total;
    std::chrono::milliseconds read_delay;  // the client reads nothing before: the gateway's writes back up
  };
  const Case cases[] = {
      {"tiny writes", 7, 64 << 10, 0ms},
      {"odd writes", 1000, 2 << 20, 0ms},
      {"a record and a byte", 16385, 4 << 20, 0ms},
      {"large writes", 1 << 20, 12 << 20, 0ms},
      {"a client that reads late", 64 << 10, 16 << 20, 500ms},
  };
  ssl::context server_context{ssl::context::tlsv13_server};
  server_context.use_certificate_chain_file(pki.Path("server.pem"));
  server_context.use_private_key_file(pki.Path("server.key"), ssl::context::pem);
  auto forward = Forward(true, "localhost");
  std::uint64_t seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlockingServer server([&](tcp::socket& s) { TlsEcho(server_context, s); });
    TestLane lane(loop.io, MakeSecure<TlsSocket, TlsSocket>(&local, forward.get(), {server.endpoint()}));
    boost::asio::io_context io;
    auto client_context = TlsClient::Context(pki);
    TlsPeer client(tcp::socket(io), client_context);
    client.lowest_layer().connect(lane.endpoint());
    client.handshake(ssl::stream_base::client);

    ++seed;
    Pattern pattern(seed);
    std::vector<std::uint8_t> out(c.piece), in(1 << 16);
    std::size_t sent = 0;
    Checksum received;
    boost::system::error_code write_error, read_error, close_error;
    std::function<void()> write_next = [&] {
      if (sent == c.total) return;
      const std::size_t n = std::min(c.piece, c.total - sent);
      pattern.Fill(out.data(), n);
      boost::asio::async_write(client, boost::asio::buffer(out.data(), n),
                               [&, n](boost::system::error_code ec, std::size_t) {
                                 write_error = ec;
                                 sent += n;
                                 if (!ec) write_next();
                               });
    };
    std::function<void()> read_next = [&] {
      client.async_read_some(boost::asio::buffer(in), [&](boost::system::error_code ec, std::size_t n) {
        read_error = ec;
        if (ec) return;
        received.Add(in.data(), n);
        if (received.bytes < c.total) return read_next();
        client.async_shutdown([&](boost::system::error_code ec) { close_error = ec; });
      });
    };
    write_next();
    boost::asio::steady_timer late(io, c.read_delay);
    late.async_wait([&](boost::system::error_code) { read_next(); });
    io.run_for(60s);
    EXPECT_FALSE(write_error) << write_error.message();
    EXPECT_FALSE(read_error) << read_error.message();
    EXPECT_FALSE(close_error) << close_error.message();
    EXPECT_EQ(received, PatternChecksum(seed, c.total));

    ASSERT_TRUE(WaitFor([&] { return lane.LiveSessions() == 0; }));
    auto uid = lane.Uids().at(0);
    EXPECT_EQ(lane.record->Metric(Metric::Errors), 0);
    EXPECT_EQ(CountLines(uid, "UpstreamSecureShutdown: TLS shutdown successful"), 1);
    EXPECT_EQ(CountLines(uid, "DownstreamSecureShutdown: TLS shutdown successful"), 1);
    EXPECT_EQ(CountLines(uid, "Stats downstream_received=" + std::to_string(c.total) + ", upstream_sent=" +
                                  std::to_string(c.total) + ", upstream_received=" + std::to_string(c.total) +
                                  ", downstream_sent=" + std::to_string(c.total)),
              1);
  }
}

// A client that stops in the middle of a record and ends its transport: the
// half record is never taken for data, the session ends as truncated.
TEST_F(S2sTlsTest, PeerThatEndsMidRecordIsTruncation) {
  BlockingServer server(Echo);
  TestLane lane(loop.io, MakeSecure<TlsSocket, tcp::socket>(&local, nullptr, {server.endpoint()}));
  TlsClient client(pki, lane.endpoint());
  // An application-data record header announcing 64 bytes, then 10 of them.
  const std::uint8_t part[] = {0x17, 0x03, 0x03, 0x00, 0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  boost::asio::write(client.stream.next_layer(), boost::asio::buffer(part));
  // A half-close, not a close: closing with the gateway's session tickets
  // still unread would send a reset, which ends the session as an abrupt
  // close instead.
  client.stream.lowest_layer().shutdown(tcp::socket::shutdown_send);
  ASSERT_TRUE(WaitFor([&] { return lane.LiveSessions() == 0; }));
  auto uid = lane.Uids().at(0);
  EXPECT_EQ(lane.record->ErrorsOf(uid), std::vector<boost::system::error_code>{ssl::error::stream_truncated});
  EXPECT_EQ(CountLines(uid, "Stats downstream_received=0, upstream_sent=0"), 1);
}

// The server ends first: the gateway's close alert reaches the client, which
// may still send; its bytes and then its own alert must get through, and only
// then is the client side half-closed.
TEST_F(S2sTlsTest, BytesAfterTheGatewaysCloseAlertStillArrive) {
  auto got = std::make_shared<std::string>();
  auto served = std::make_shared<std::atomic<bool>>(false);
  BlockingServer server([got, served](tcp::socket& s) {
    boost::asio::write(s, boost::asio::buffer(std::string("bye")));
    s.shutdown(tcp::socket::shutdown_send);
    *got = ReadToEnd(s);
    *served = true;
  });
  TestLane lane(loop.io, MakeSecure<TlsSocket, tcp::socket>(&local, nullptr, {server.endpoint()}));
  TlsClient client(pki, lane.endpoint());
  std::string bye(3, '\0');
  boost::asio::read(client.stream, boost::asio::buffer(bye));
  EXPECT_EQ(bye, "bye");
  boost::system::error_code ec;
  char c;
  client.stream.read_some(boost::asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);  // the gateway's close alert
  boost::asio::write(client.stream, boost::asio::buffer(std::string("late data")));
  client.stream.shutdown(ec);
  EXPECT_FALSE(ec) << ec.message();
  ASSERT_TRUE(WaitFor([&] { return lane.LiveSessions() == 0; }));
  auto uid = lane.Uids().at(0);
  ASSERT_TRUE(WaitFor([&] { return served->load(); }));
  EXPECT_EQ(*got, "late data");
  EXPECT_EQ(CountLines(uid, "DownstreamSecureShutdown: TLS shutdown successful"), 1);
  EXPECT_EQ(lane.record->StatesOf(uid),
            (std::vector<State>{State::Connecting, State::Open, State::HalfClosed, State::Closed}));
  EXPECT_EQ(lane.record->Metric(Metric::Errors), 0);
}

// A close that waits for a client that never answers it ends with the stop
// (as cancelled) instead of keeping the session.
TEST_F(S2sTlsTest, StopEndsACloseThatWaitsForThePeer) {
  BlockingServer server([](tcp::socket& s) {
    s.shutdown(tcp::socket::shutdown_send);
    ReadToEnd(s);
  });
  TestLane lane(loop.io, MakeSecure<TlsSocket, tcp::socket>(&local, nullptr, {server.endpoint()}));
  TlsClient client(pki, lane.endpoint());
  boost::system::error_code ec;
  char c;
  client.stream.read_some(boost::asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
  auto uid = lane.Uids().at(0);
  lane.manager.StopAll();
  ASSERT_TRUE(WaitFor([&] { return lane.LiveSessions() == 0; }));
  EXPECT_EQ(lane.record->ErrorsOf(uid),
            std::vector<boost::system::error_code>{boost::asio::error::operation_aborted});
  EXPECT_EQ(CountLines(uid, "DownstreamSecureShutdown: error="), 1);
}

// Scales the handshake deadline for the life of the object.
struct HandshakeDeadlineScale {
  HandshakeDeadlineScale(std::uint32_t num, std::uint32_t den) { TestSetHandshakeDeadlineScale(num, den); }
  ~HandshakeDeadlineScale() { TestSetHandshakeDeadlineScale(1, 1); }
};

// A plain TCP client of a lane, opened before the process's descriptors are
// counted (with the loop's own), so that the count holds what the lane's
// session leaves behind.
struct DeadlineClient {
  explicit DeadlineClient(const tcp::endpoint& lane) {
    socket.connect(lane);
    SetTimeouts(socket);
  }
  boost::asio::io_context io;
  tcp::socket socket{io, tcp::v4()};
  const long descriptors = quibio::test::OpenDescriptors(::getpid());
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

// The lane's one session ends, no sooner than the deadline after the client
// connected, and the client reads the end of its connection.
void ExpectEndedAtTheDeadline(TestLane& lane, DeadlineClient& client,
                              std::chrono::steady_clock::duration deadline) {
  ASSERT_TRUE(WaitFor([&] { return lane.LiveSessions() == 0 && !lane.Uids().empty(); },
                      std::chrono::duration_cast<std::chrono::milliseconds>(deadline) + 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - client.start, deadline);
  EXPECT_EQ(ReadToEnd(client.socket), "");
}

// The process holds no more descriptors than when the client was opened. At
// most: another thread of the process may have held one for a moment then
// (a loaded run counted 21 before and 19 after).
void ExpectDescriptorsBack(const DeadlineClient& client) {
  EXPECT_TRUE(WaitFor([&] { return quibio::test::OpenDescriptors(::getpid()) <= client.descriptors; }))
      << quibio::test::OpenDescriptors(::getpid()) << " open, " << client.descriptors << " before";
}

// A client that does not finish its handshake in time loses its session, with
// one error and every descriptor and TLS state back; one that finishes it in
// time, even late, or that stays idle afterwards, keeps it.
TEST_F(S2sTlsTest, ClientHandshakeHasADeadline) {
  enum class Client { silent, half_client_hello, late_handshake, idle_after_handshake };
  struct Case {
    const char* name;
    Client client;
    std::uint32_t scale_den;  // the deadline is 30 s / scale_den
  };
  const Case cases[] = {
      {"silent client", Client::silent, 15},
      {"half a ClientHello", Client::half_client_hello, 15},
      {"handshake begun after 3 s", Client::late_handshake, 1},
      {"idle past the deadline after the handshake", Client::idle_after_handshake, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakeDeadlineScale scale(1, c.scale_den);
    const auto deadline = TlsHandshakeDeadline();
    BlockingServer server(Echo);
    TestLane lane(loop.io, MakeSecure<TlsSocket, tcp::socket>(&local, nullptr, {server.endpoint()}));
    if (c.client == Client::silent || c.client == Client::half_client_hello) {
      DeadlineClient client(lane.endpoint());
      if (c.client == Client::half_client_hello) {
        // A handshake record announcing 200 bytes, then the first 31 of them.
        std::vector<std::uint8_t> part{0x16, 0x03, 0x01, 0x00, 0xc8, 0x01, 0x00, 0x00, 0xc4, 0x03, 0x03};
        part.resize(5 + 31, 0x5a);
        boost::asio::write(client.socket, boost::asio::buffer(part));
      }
      ASSERT_NO_FATAL_FAILURE(ExpectEndedAtTheDeadline(lane, client, deadline));
      ExpectDescriptorsBack(client);
      auto uid = lane.Uids().at(0);
      EXPECT_EQ(lane.record->ErrorsOf(uid),
                std::vector<boost::system::error_code>{boost::asio::error::timed_out});
      EXPECT_EQ(lane.record->Metric(Metric::Errors), 1);
      EXPECT_EQ(
          CountLines(uid, fmt::format("DownstreamHandshake: TLS handshake with the client {} not finished "
                                      "within 2 s",
                                      client.socket.local_endpoint())),
          1);
      EXPECT_EQ(lane.record->active_peak, 0);
      EXPECT_EQ(server.accepted, 0);
      continue;
    }

    boost::asio::io_context io;
    auto client_context = TlsClient::Context(pki);
    TlsPeer client(tcp::socket(io), client_context);
    client.lowest_layer().connect(lane.endpoint());
    if (c.client == Client::late_handshake) std::this_thread::sleep_for(3s);
    client.handshake(ssl::stream_base::client);
    if (c.client == Client::idle_after_handshake) std::this_thread::sleep_for(deadline * 2);
    boost::asio::write(client, boost::asio::buffer(std::string("still here")));
    std::string got(10, '\0');
    boost::asio::read(client, boost::asio::buffer(got));
    EXPECT_EQ(got, "still here");
    boost::system::error_code ec;
    client.shutdown(ec);
    EXPECT_FALSE(ec) << ec.message();
    ASSERT_TRUE(WaitFor([&] { return lane.LiveSessions() == 0; }));
    EXPECT_EQ(lane.record->Metric(Metric::Errors), 0);
    EXPECT_EQ(CountLines(lane.Uids().at(0), "not finished within"), 0);
  }
}

// A forward server that accepts the connection and never answers the
// handshake: the session ends at the deadline with one error, both
// connections closed.
TEST_F(S2sTlsTest, ForwardHandshakeHasADeadline) {
  HandshakeDeadlineScale scale(1, 15);
  const auto deadline = TlsHandshakeDeadline();
  auto forward = Forward(true, "localhost");
  auto server_saw_end = std::make_shared<std::atomic<bool>>(false);
  BlockingServer server([server_saw_end](tcp::socket& s) {
    boost::system::error_code end;
    ReadToEnd(s, end);
    *server_saw_end = true;
  });
  TestLane lane(loop.io, MakeSecure<tcp::socket, TlsSocket>(nullptr, forward.get(), {server.endpoint()}));
  DeadlineClient client(lane.endpoint());
  ASSERT_NO_FATAL_FAILURE(ExpectEndedAtTheDeadline(lane, client, deadline));
  ASSERT_TRUE(WaitFor([&] { return server_saw_end->load(); }));
  auto uid = lane.Uids().at(0);
  EXPECT_EQ(lane.record->ErrorsOf(uid),
            std::vector<boost::system::error_code>{boost::asio::error::timed_out});
  EXPECT_EQ(lane.record->Metric(Metric::Errors), 1);
  EXPECT_EQ(lane.record->StatesOf(uid), (std::vector<State>{State::Connecting, State::Closed}));
  EXPECT_EQ(CountLines(uid, fmt::format("UpstreamHandshake: TLS handshake with the server {} not finished "
                                        "within 2 s",
                                        server.endpoint())),
            1);
  EXPECT_EQ(CountLines(uid, "Stats downstream_received=0, upstream_sent=0"), 1);
  // The server's side of the connection goes once its reader has returned.
  ExpectDescriptorsBack(client);
}

}  // namespace
}  // namespace adaptio::s2s::test
