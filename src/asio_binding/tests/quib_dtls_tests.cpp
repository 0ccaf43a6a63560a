// Quib sessions protected by DTLS between binding sockets on loopback: the
// PEM material goes from files through the byte-string options, the client
// verifies the server against its CA, and bytes cross the sealed session.
#include "quibio/asio/quib.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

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

namespace quibio::asio {
namespace {

using quibtest::Loopback;
using quibtest::RunUntil;
using namespace std::chrono_literals;

template <class Write>
std::string ToPem(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A CA and a server certificate for "localhost" signed by it, as PEM files.
struct Pki {
  std::string prefix;
  std::string ca_path = prefix + "ca.pem";
  std::string cert_path = prefix + "cert.pem";
  std::string key_path = prefix + "key.pem";

  explicit Pki(const std::string& name) : prefix(::testing::TempDir() + "quib_dtls_" + name + "_") {
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    X509* ca = Make("Quib Test Root", ca_key, nullptr, nullptr, true);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = Make("localhost", key, ca, ca_key, false);
    Write(ca_path, ToPem([&](BIO* b) { PEM_write_bio_X509(b, ca); }));
    Write(cert_path, ToPem([&](BIO* b) { PEM_write_bio_X509(b, cert); }));
    Write(key_path,
          ToPem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); }));
    X509_free(cert);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(ca_key);
  }
  ~Pki() {
    std::remove(ca_path.c_str());
    std::remove(cert_path.c_str());
    std::remove(key_path.c_str());
  }

  static X509* Make(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), ca ? 1 : 2);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509* signer = issuer ? issuer : x;
    X509_set_issuer_name(x, X509_get_subject_name(signer));
    if (ca) {
      AddExtension(x, signer, NID_basic_constraints, "critical,CA:TRUE");
      AddExtension(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      AddExtension(x, signer, NID_basic_constraints, "CA:FALSE");
      AddExtension(x, signer, NID_subject_alt_name, "DNS:localhost");
    }
    X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256());
    return x;
  }

  static void Write(const std::string& path, const std::string& text) {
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
  acceptor.set_option(dtls_enabled(1));
  acceptor.set_option(dtls_certificate::from_file(pki.cert_path));
  acceptor.set_option(dtls_key::from_file(pki.key_path));
  acceptor.bind(Loopback(0));
  acceptor.listen(128);

  std::optional<quib::socket> server;
  acceptor.async_accept(boost::asio::make_strand(io),
                        [&](const boost::system::error_code& ec, quib::socket s) {
                          EXPECT_FALSE(ec) << ec.message();
                          server.emplace(std::move(s));
                        });

  quib::socket client(io, quib::v4());
  client.set_option(dtls_enabled(1));
  client.set_option(dtls_ca::from_file(pki.ca_path));
  bool connected = false;
  initiate_async_range_connect{}(
      [&](const boost::system::error_code& ec, const quib::endpoint&) {
        EXPECT_FALSE(ec) << ec.message();
        connected = true;
      },
      &client, std::vector<quib::endpoint>{acceptor.local_endpoint()},
      boost::asio::detail::default_connect_condition{});
  ASSERT_TRUE(RunUntil(
      io, [&] { return connected && server; }, 20s));

  const std::string hello(200000, 's');
  boost::asio::async_write(client, boost::asio::buffer(hello), transfer_all_with_max_transfer_size_t{65536},
                           [](const boost::system::error_code& ec, std::size_t) { EXPECT_FALSE(ec); });
  std::string got(hello.size(), '\0');
  bool read = false;
  boost::asio::async_read(*server, boost::asio::buffer(got),
                          [&](const boost::system::error_code& ec, std::size_t n) {
                            EXPECT_FALSE(ec) << ec.message();
                            EXPECT_EQ(n, hello.size());
                            read = true;
                          });
  ASSERT_TRUE(RunUntil(
      io, [&] { return read; }, 20s));
  EXPECT_TRUE(got == hello);

  const std::string reply = "sealed reply";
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
  client.set_option(dtls_ca::from_file(other.ca_path));
  bool done = false;
  boost::system::error_code got;
  initiate_async_range_connect{}(
      [&](const boost::system::error_code& ec, const quib::endpoint&) {
        got = ec;
        done = true;
      },
      &client, std::vector<quib::endpoint>{acceptor.local_endpoint()},
      boost::asio::detail::default_connect_condition{});
  ASSERT_TRUE(RunUntil(
      io, [&] { return done; }, 20s));
  EXPECT_TRUE(got.failed());
}

}  // namespace
}  // namespace quibio::asio
