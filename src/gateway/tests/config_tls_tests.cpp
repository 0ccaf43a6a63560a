// TLS contexts of bridge ends: the files loaded and logged, the verification
// modes, the cipher list, and real handshakes between a local (server) and a
// forward (client) context over loopback.
#include "quibio/gateway/tls_context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "config_test_certs.h"
#include "config_test_util.h"
#include "quibio/test/log_capture.h"

namespace quibio::gateway {
namespace {

namespace ssl = boost::asio::ssl;
using boost::asio::ip::tcp;
using test::ErrorOf;

// The default logger, into a capture sink for the lifetime of the object.
class LogCapture : public quibio::test::CapturingLogger {
 public:
  LogCapture() : CapturingLogger("") {}
  std::string text() { return (*this)->Text(); }
};

// The certificates are shared by the whole suite, while Local() and Forward() return a new
// configuration on each call, so a test can alter its copy without affecting others.
class TlsContextTest : public ::testing::Test {
 protected:
  // Making the PKI runs several openssl commands, hence once per suite and not per test.
  // TlsHandshakeTest inherits this function and the same static pointer, so its suite makes a PKI
  // of its own after the previous suite has released the last one.
  static void SetUpTestSuite() { pki_ = new test::TestPki("tls"); }
  static void TearDownTestSuite() {
    // Deleting the object also removes its directory, so paths taken from it are of no use after
    // this.
    delete pki_;
    pki_ = nullptr;
  }

  // Valid only between the suite's setup and teardown, as the paths come from pki_. Both ends
  // verify against the same ca.pem, which signed the server and the client certificate.
  static LocalAbutmentConfig Local() {
    LocalAbutmentConfig local;
    local.protocol = Protocol::tcp;
    local.tls_enabled = true;
    local.cert_chain = pki_->Path("server.pem");
    local.cert_key = pki_->Path("server.key");
    local.verify = pki_->Path("ca.pem");
    local.cipher_list = DEFAULT_TLS_CIPHER_LIST;
    return local;
  }
  static ForwardAbutmentConfig Forward() {
    ForwardAbutmentConfig forward;
    forward.protocol = Protocol::tcp;
    forward.tls_enabled = true;
    forward.cert_chain = pki_->Path("client.pem");
    forward.cert_key = pki_->Path("client.key");
    forward.verify = pki_->Path("ca.pem");
    forward.cipher_list = DEFAULT_TLS_CIPHER_LIST;
    // This name is in the server certificate, so the host check passes unless a test replaces it.
    forward.hosts = {"localhost"};
    return forward;
  }

  static test::TestPki* pki_;
};

test::TestPki* TlsContextTest::pki_ = nullptr;

TEST_F(TlsContextTest, LocalEndLogsItsFilesAndDemandsAClientCertificate) {
  ssl::context context(ssl::context::tlsv13_server);
  // The capture has to exist before the load, or the lines would go elsewhere.
  LogCapture log;
  LoadTLSContext(context, Local(), "b1");
  // Comparing the whole text pins the order as well: chain, key, default paths, then the CA file.
  EXPECT_EQ(log.text(), "b1: Loading   local.cert_chain = " + pki_->Path("server.pem") + "\n" +
                            "b1: Loading   local.cert_key   = " + pki_->Path("server.key") + "\n" +
                            "b1: Adding default verify paths\n" +
                            "b1: Loading   local.verify     = " + pki_->Path("ca.pem") + "\n");
  // With SSL_VERIFY_PEER alone a server asks for a client certificate but accepts a client that
  // sends none. The second flag turns that into a failed handshake. It has no effect on a client,
  // so the forward end is expected to have only the first.
  EXPECT_EQ(SSL_CTX_get_verify_mode(context.native_handle()),
            SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
}

TEST_F(TlsContextTest, ForwardEndWithoutCaFileAndWithHostCheck) {
  auto forward = Forward();
  forward.verify.clear();
  forward.host_verify_enabled = true;
  // Two hosts are given, but the log line expected below names only the first, the one that is
  // compared.
  forward.hosts = {"a.example", "b.example"};
  ssl::context context(ssl::context::tlsv13_client);
  LogCapture log;
  LoadTLSContext(context, forward, "b2");
  const auto text = log.text();
  EXPECT_NE(text.find("b2: No forward.verify     defined. Only default verify paths will be used\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("b2: forward.host_verify_enabled. TLS host name verification (RFC 6125) "
                      "enabled (host=a.example)\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(SSL_CTX_get_verify_mode(context.native_handle()), SSL_VERIFY_PEER);
}

TEST_F(TlsContextTest, ChainFileHoldingTheKeyLoads) {
  auto local = Local();
  // One file can serve both settings because PEM readers pick out the block type they need and
  // skip the rest.
  local.cert_chain = local.cert_key = pki_->Path("server-with-key.pem");
  ssl::context context(ssl::context::tlsv13_server);
  EXPECT_EQ(ErrorOf([&] { LoadTLSContext(context, local, "b1"); }), "");
}

TEST_F(TlsContextTest, Failures) {
  {
    auto local = Local();
    local.cipher_list = "NOT-A-CIPHER";
    ssl::context context(ssl::context::tlsv13_server);
    EXPECT_EQ(ErrorOf([&] { LoadTLSContext(context, local, "b1"); }),
              "Could not set cipher list: NOT-A-CIPHER");
  }
  {
    auto local = Local();
    local.cert_key = pki_->Path("missing.key");
    ssl::context context(ssl::context::tlsv13_server);
    LogCapture log;
    EXPECT_THROW(LoadTLSContext(context, local, "b1"), boost::system::system_error);
    // The load throws on the missing key, yet both lines are expected: a path is logged before its
    // file is read, so the log names the file that failed.
    EXPECT_NE(log.text().find("local.cert_chain"), std::string::npos);
    EXPECT_NE(log.text().find("local.cert_key   = " + local.cert_key), std::string::npos);
  }
  {
    auto forward = Forward();
    // An empty chain path is an error and does not mean "no certificate". A client without one
    // therefore cannot be set up through LoadTLSContext.
    forward.cert_chain.clear();
    ssl::context context(ssl::context::tlsv13_client);
    EXPECT_THROW(LoadTLSContext(context, forward, "b1"), boost::system::system_error);
  }
  {
    auto forward = Forward();
    forward.host_verify_enabled = true;
    // The check compares against the first host, so an empty list leaves it nothing to use and
    // must be refused.
    forward.hosts.clear();
    ssl::context context(ssl::context::tlsv13_client);
    EXPECT_EQ(ErrorOf([&] { LoadTLSContext(context, forward, "b1"); }),
              "b1[forward.host_verify_enabled]: needs at least one host to verify");
  }
}

struct HandshakeResult {
  boost::system::error_code server, client;
};

// One TLS handshake over loopback on one event loop, bounded by a deadline.
// With TLS 1.3 the server learns of a refused client certificate in its own
// handshake; the client may already have finished its side.
// `streams_made` runs once both streams exist, before any handshake step.
HandshakeResult Handshake(ssl::context& server_context, ssl::context& client_context,
                          const std::function<void()>& streams_made = nullptr) {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, so parallel runs don't collide. The acceptor listens
  // once constructed, so the connect below cannot come too early.
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  ssl::stream<tcp::socket> server(io, server_context);
  ssl::stream<tcp::socket> client(io, client_context);
  // Each stream has created its SSL object from its context by now, which is what lets a caller
  // destroy the context here.
  if (streams_made) streams_made();
  HandshakeResult result;
  // A default error_code means success. Starting from timed_out makes a side whose handler never
  // ran count as failed.
  result.server = result.client = boost::asio::error::timed_out;
  acceptor.async_accept(server.lowest_layer(), [&](boost::system::error_code ec) {
    if (ec) return void(result.server = ec);
    server.async_handshake(ssl::stream_base::server, [&](boost::system::error_code ec) {
      result.server = ec;
      // Closing the socket ends the connection for a client still waiting for handshake bytes,
      // which would otherwise hold the loop until the deadline.
      server.lowest_layer().close();
    });
  });
  client.lowest_layer().async_connect(acceptor.local_endpoint(), [&](boost::system::error_code ec) {
    if (ec) return void(result.client = ec);
    client.async_handshake(ssl::stream_base::client,
                           [&](boost::system::error_code ec) { result.client = ec; });
  });
  // Ends as soon as both handshakes have; the bound only stops a hang.
  io.run_for(std::chrono::seconds(60));
  return result;
}

struct HandshakeCase {
  const char* name;
  std::vector<std::string> hosts;
  bool host_verify;
  // When false, the test ignores hosts and host_verify, because the client context is then set up
  // by hand.
  bool client_certificate;
  bool server_ok, client_ok;
  // GoogleTest finds this through argument-dependent lookup and prints the case's name in place of
  // the struct's raw bytes.
  friend void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }
};

// One test per case: each loads the system's CA store twice, which takes
// seconds under the sanitizers on a busy machine.
class TlsHandshakeTest : public TlsContextTest, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(TlsHandshakeTest, FollowsTheVerificationRules) {
  const HandshakeCase& c = GetParam();
  ssl::context server_context(ssl::context::tlsv13_server);
  LoadTLSContext(server_context, Local(), "b1");
  ssl::context client_context(ssl::context::tlsv13_client);
  if (c.client_certificate) {
    auto forward = Forward();
    forward.hosts = c.hosts;
    forward.host_verify_enabled = c.host_verify;
    LoadTLSContext(client_context, forward, "b1");
  } else {
    // LoadTLSContext would throw without a certificate chain, so this client gets just the CA file
    // and peer verification. It can check the server but has nothing to present when asked for a
    // certificate.
    client_context.load_verify_file(pki_->Path("ca.pem"));
    client_context.set_verify_mode(ssl::verify_peer);
  }
  const auto result = Handshake(server_context, client_context);
  // An error_code converts to true on failure, so the negation reads as "this side succeeded".
  EXPECT_EQ(!result.server, c.server_ok) << result.server.message();
  EXPECT_EQ(!result.client, c.client_ok) << result.client.message();
}

// The server certificate names localhost and 127.0.0.1. With "other.example" first the client
// breaks off, and the server fails too since the client never completes the handshake. The same
// hosts in the other order pass. The names given by the lambda become part of the test names, so
// they must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsHandshakeTest,
    ::testing::Values(
        HandshakeCase{"HostCheckAgainstTheFirstHost", {"localhost", "other.example"}, true, true, true, true},
        HandshakeCase{"OnlyTheFirstHostIsCompared", {"other.example", "localhost"}, true, true, false, false},
        HandshakeCase{"AnyNameWithoutTheHostCheck", {"other.example"}, false, true, true, true},
        HandshakeCase{"AnAddressIsComparedAsAnAddress", {"127.0.0.1"}, true, true, true, true},
        HandshakeCase{"AnAddressAbsentFromTheCertificate", {"127.0.0.2"}, true, true, false, false},
        HandshakeCase{"ClientWithoutCertificateIsRefused", {"localhost"}, false, false, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A bridge deleted while one of its sessions is still in its handshake frees
// the forward context first: the stream must keep the host check.
TEST_F(TlsContextTest, HostCheckOutlivesTheContext) {
  // Both halves are needed: the matching host alone would also pass if the check were lost with
  // the context, and the other host alone would also pass if every handshake failed.
  for (const bool matching : {true, false}) {
    ssl::context server_context(ssl::context::tlsv13_server);
    LoadTLSContext(server_context, Local(), "b1");
    // Held by pointer so that it can be destroyed in the middle of Handshake.
    auto client_context = std::make_unique<ssl::context>(ssl::context::tlsv13_client);
    auto forward = Forward();
    forward.hosts = {matching ? "localhost" : "other.example"};
    forward.host_verify_enabled = true;
    LoadTLSContext(*client_context, forward, "b1");
    // The reset runs after the streams are made and before any handshake step. An SSL object keeps
    // its SSL_CTX alive by reference count, but a verify callback installed through the Asio
    // context is freed with that context, so a host check held only there would not survive.
    const auto result = Handshake(server_context, *client_context, [&] { client_context.reset(); });
    EXPECT_EQ(!result.client, matching) << forward.hosts[0] << ": " << result.client.message();
  }
}

}  // namespace
}  // namespace quibio::gateway
