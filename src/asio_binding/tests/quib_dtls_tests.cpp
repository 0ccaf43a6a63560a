// Quib sessions protected by DTLS between binding sockets on loopback: the
// PEM material goes from files through the byte-string options, the client
// verifies the server against its CA, and bytes cross the sealed session.
#include "quibio/asio/quib.h"

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "quib_test_util.h"
#include "quibio/test/pki.h"

namespace quibio::asio {
namespace {

using quibtest::Loopback;
using quibtest::RunUntil;
using namespace std::chrono_literals;

// A CA and a server certificate for "localhost" signed by it, as PEM files.
struct Pki {
  std::string prefix;
  // Members are initialised in declaration order, so `prefix` must stay above the three paths
  // built from it.
  std::string ca_path = prefix + "ca.pem";
  std::string cert_path = prefix + "cert.pem";
  std::string key_path = prefix + "key.pem";

  // The name goes into every file name, which keeps two instances in one test apart: "server" and
  // "other" get separate CA, certificate and key files.
  explicit Pki(const std::string& name) : prefix(::testing::TempDir() + "quib_dtls_" + name + "_") {
    quibio::test::Issued ca = quibio::test::issue("Quib Test Root", nullptr, true);
    quibio::test::Issued cert = quibio::test::issue("localhost", &ca, false);
    // The PEM texts are copied out before the certificates are freed below; nothing after the
    // constructor needs the certificate objects.
    const quibio::test::Pem server = cert.pem();
    Write(ca_path, quibio::test::pem_of(ca.cert));
    Write(cert_path, server.cert);
    Write(key_path, server.key);
    cert.free();
    ca.free();
  }
  // Removing the files cannot disturb a socket that already has its options, because from_file
  // reads the whole content into the option.
  ~Pki() {
    std::remove(ca_path.c_str());
    std::remove(cert_path.c_str());
    std::remove(key_path.c_str());
  }

  static void Write(const std::string& path, const std::string& text) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before anyone reads it.
    std::ofstream(path, std::ios::binary) << text;
  }
};

TEST(QuibDtls, SealedSessionCarriesBytesBothWays) {
  quibtest::ShortDeadlines short_deadlines;
  Pki pki("sealed");
  boost::asio::io_context io;

  // As a lane sets up a quib acceptor with tls_enabled.
  quib::acceptor acceptor(io);
  acceptor.open(quib::v4());
  acceptor.set_option(reuse_address(true));
  // The DTLS options have to be set before listen, since that is when the library takes the
  // certificate and key.
  acceptor.set_option(dtls_enabled(1));
  acceptor.set_option(dtls_certificate::from_file(pki.cert_path));
  acceptor.set_option(dtls_key::from_file(pki.key_path));
  acceptor.bind(Loopback(0));
  acceptor.listen(128);

  // Empty until the accept handler stores the accepted socket, so it also serves as the sign that
  // the accept has completed.
  std::optional<quib::socket> server;
  acceptor.async_accept(boost::asio::make_strand(io),
                        [&](const boost::system::error_code& ec, quib::socket s) {
                          EXPECT_FALSE(ec) << ec.message();
                          server.emplace(std::move(s));
                        });

  // Naming the protocol opens the socket at once, so options can be set before the connect. The
  // range connect then finds it open and keeps it, with its DTLS settings.
  quib::socket client(io, quib::v4());
  client.set_option(dtls_enabled(1));
  client.set_option(dtls_ca::from_file(pki.ca_path));
  bool connected = false;
  // The list holds the acceptor's real endpoint, asked for after bind. The condition only fills
  // the parameter and is not consulted.
  initiate_async_range_connect{}(
      [&](const boost::system::error_code& ec, const quib::endpoint&) {
        EXPECT_FALSE(ec) << ec.message();
        connected = true;
      },
      &client, std::vector<quib::endpoint>{acceptor.local_endpoint()},
      boost::asio::detail::default_connect_condition{});
  // Connect and accept complete through separate handlers in no fixed order, so the loop runs
  // until both have reported.
  ASSERT_TRUE(RunUntil(
      io, [&] { return connected && server; }, 20s));

  // Larger than the write cap, so the composed write needs several steps: three full ones of 65536
  // make 196608 bytes, and at least one more carries the other 3392.
  const std::string hello(200000, 's');
  // Asio buffers do not copy, so `hello` must outlive the write. The write handler sets no flag:
  // the finished read below shows that the bytes have crossed.
  boost::asio::async_write(client, boost::asio::buffer(hello), transfer_all_with_max_transfer_size_t{65536},
                           [](const boost::system::error_code& ec, std::size_t) { EXPECT_FALSE(ec); });
  std::string got(hello.size(), '\0');
  bool read = false;
  // async_read completes only when the buffer is full or an error occurs, so one handler call
  // covers all 200000 bytes however they arrive.
  boost::asio::async_read(*server, boost::asio::buffer(got),
                          [&](const boost::system::error_code& ec, std::size_t n) {
                            EXPECT_FALSE(ec) << ec.message();
                            EXPECT_EQ(n, hello.size());
                            read = true;
                          });
  ASSERT_TRUE(RunUntil(
      io, [&] { return read; }, 20s));
  // Compared inside EXPECT_TRUE so that a mismatch does not print both long strings.
  EXPECT_TRUE(got == hello);

  const std::string reply = "sealed reply";
  // The opposite direction uses the accepted socket and the default completion condition, with no
  // cap of the test's own.
  boost::asio::async_write(*server, boost::asio::buffer(reply),
                           [](const boost::system::error_code& ec, std::size_t) { EXPECT_FALSE(ec); });
  std::string back(reply.size(), '\0');
  bool read_back = false;
  boost::asio::async_read(client, boost::asio::buffer(back),
                          [&](const boost::system::error_code& ec, std::size_t) {
                            EXPECT_FALSE(ec) << ec.message();
                            read_back = true;
                          });
  ASSERT_TRUE(RunUntil(
      io, [&] { return read_back; }, 20s));
  EXPECT_EQ(back, reply);
}

// The client refuses a server its CA did not sign: the connect fails through
// its handler.
TEST(QuibDtls, UntrustedServerFailsTheConnect) {
  quibtest::ShortDeadlines short_deadlines;
  // Two separate CAs, both issued under the name "Quib Test Root", so the name alone does not tell
  // them apart.
  Pki pki("server"), other("other");
  boost::asio::io_context io;
  quib::acceptor acceptor(io);
  acceptor.open(quib::v4());
  acceptor.set_option(dtls_enabled(1));
  acceptor.set_option(dtls_certificate::from_file(pki.cert_path));
  acceptor.set_option(dtls_key::from_file(pki.key_path));
  acceptor.bind(Loopback(0));
  acceptor.listen(128);

  quib::socket client(io, quib::v4());
  client.set_option(dtls_enabled(1));
  // The client gets the CA of `other`, while the acceptor presents a certificate signed by the CA
  // of `pki`.
  client.set_option(dtls_ca::from_file(other.ca_path));
  bool done = false;
  boost::system::error_code got;
  // With a single endpoint there is nothing left to try after the refusal: the index goes from 0
  // to 1, reaches the list's size, and the operation ends with that attempt's error.
  initiate_async_range_connect{}(
      [&](const boost::system::error_code& ec, const quib::endpoint&) {
        got = ec;
        done = true;
      },
      &client, std::vector<quib::endpoint>{acceptor.local_endpoint()},
      boost::asio::detail::default_connect_condition{});
  ASSERT_TRUE(RunUntil(
      io, [&] { return done; }, 20s));
  // Only failure is required, not a particular code. `got` starts as success, so the handler must
  // have stored an error for this to hold.
  EXPECT_TRUE(got.failed());
}

}  // namespace
}  // namespace quibio::asio
