// Two daemons as black boxes joined by quib: X takes TCP and forwards over
// quib, Y takes quib and forwards TCP to an echo server; bytes cross both
// ways, with and without DTLS between them. Keys and certificates are made by
// the test with openssl.
#include <gtest/gtest.h>

#include <string>

#include "bridges_test_util.h"
#include "config_test_certs.h"
#include "quibio/test/support.h"

namespace {

using namespace bridges_test;
using quibio::test::Process;
using quibio::test::StartGateway;
using quibio::test::TempDir;

std::string BridgeToml(const std::string& name, const std::string& local_protocol, std::uint16_t local_port,
                       const std::string& forward_protocol, std::uint16_t forward_port,
                       const std::string& local_extra = "", const std::string& forward_extra = "") {
  return fmt::format(R"(
[[bridge]]
name = "{}"
session_buffer_size = "256 KB"
max_transfer_size = "64 KB"
[bridge.local]
protocol = "{}"
bind_address = "127.0.0.1"
port = "{}"
{}
[bridge.forward]
protocol = "{}"
host = "127.0.0.1"
port = "{}"
{}
)",
                     name, local_protocol, local_port, local_extra, forward_protocol, forward_port,
                     forward_extra);
}

// Started on `toml`; stopped with SIGTERM (status 0) at the end.
class Daemon {
 public:
  Daemon(const TempDir& dir, const std::string& toml) : process_(StartGateway(dir, toml)) {}
  ~Daemon() {
    if (process_->Running()) {
      EXPECT_EQ(process_->Stop(SIGTERM, 15s), 0) << process_->Stdout();
    }
  }
  Process* operator->() { return process_.get(); }

 private:
  std::unique_ptr<Process> process_;
};

// Both daemons have logged their bridge lines (`x_line`, `y_line`) and
// listen; a client of X gets the server's tag, its bytes echoed, and the end
// of its connection after its half-close.
void ExpectRelay(Daemon& x, Daemon& y, std::uint16_t x_port, const std::string& tag,
                 const std::string& x_line, const std::string& y_line) {
  ASSERT_TRUE(y->WaitForOutput(y_line, 30s)) << y->Stdout();
  ASSERT_TRUE(x->WaitForOutput(x_line, 30s)) << x->Stdout();
  ASSERT_TRUE(x->WaitForSignalHandler(SIGTERM, 30s));
  ASSERT_TRUE(y->WaitForSignalHandler(SIGTERM, 30s));
  std::string data(200 * 1000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  Client client(x_port);
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.Receive(tag.size(), 15s), tag) << x->Stdout() << y->Stdout();
  ASSERT_TRUE(client.Send(data));
  const std::string echoed = client.Receive(data.size(), 15s);
  EXPECT_EQ(echoed.size(), data.size());
  EXPECT_TRUE(echoed == data) << "echo differs";
  client.ShutdownSend();
  EXPECT_TRUE(client.WaitClosed(15s)) << x->Stdout() << y->Stdout();
}

TEST(QuibBlackBox, TwoGatewaysRelayTcpOverQuib) {
  TagServer server("over quib\n");
  TempDir x_dir, y_dir;
  const auto quib_port = FreePort(), x_port = FreePort();
  Daemon y(y_dir, BridgeToml("Y", "quib", quib_port, "tcp", server.port()));
  Daemon x(x_dir, BridgeToml("X", "tcp", x_port, "quib", quib_port));
  ExpectRelay(x, y, x_port, "over quib\n", "      TCP -> QUIB ", "     QUIB -> TCP ");
  EXPECT_EQ(x->Stdout().find("Session error"), std::string::npos) << x->Stdout();
  EXPECT_EQ(y->Stdout().find("Session error"), std::string::npos) << y->Stdout();
}

TEST(QuibBlackBox, TwoGatewaysRelayOverDtls) {
  quibio::gateway::test::TestPki pki("quib-blackbox");
  TagServer server("over dtls\n");
  TempDir x_dir, y_dir;
  const auto quib_port = FreePort(), x_port = FreePort();
  const std::string y_keys = fmt::format("tls_enabled = true\ncert_chain = \"{}\"\ncert_key = \"{}\"\n",
                                         pki.Path("server.pem"), pki.Path("server.key"));
  // The connecting side names its own certificate too (the file format asks
  // for a chain on every TLS end) and checks Y's against the CA.
  const std::string x_keys =
      fmt::format("tls_enabled = true\ncert_chain = \"{}\"\ncert_key = \"{}\"\nverify = \"{}\"\n",
                  pki.Path("client.pem"), pki.Path("client.key"), pki.Path("ca.pem"));
  Daemon y(y_dir, BridgeToml("Y", "quib", quib_port, "tcp", server.port(), y_keys));
  Daemon x(x_dir, BridgeToml("X", "tcp", x_port, "quib", quib_port, "", x_keys));
  ExpectRelay(x, y, x_port, "over dtls\n", "      TCP -> QUIB+tls ", " QUIB+tls -> TCP ");
}

}  // namespace
