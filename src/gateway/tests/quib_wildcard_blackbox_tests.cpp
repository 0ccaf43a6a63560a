// Two daemons joined by quib on a host with several addresses: Y's quib lane
// listens on a wildcard address ("0.0.0.0" or "::") and X forwards to one
// that routing would not pick for an answer (127.0.0.2). Every session must
// answer from the address X sent to, or X's connected socket never takes
// the answers. Plain and DTLS; healthy layouts beside them.
#include <gtest/gtest.h>

#include "config_test_certs.h"
#include "quib_tunnel_test_util.h"

namespace {

using namespace tunnel_test;

constexpr const char* kSession = "session_buffer_size = \"256KB\"\nmax_transfer_size = \"64KB\"";

const quibio::gateway::test::TestPki& Pki() {
  static const quibio::gateway::test::TestPki pki("wildcard");
  return pki;
}
std::string Keys(const std::string& who) {
  return fmt::format("tls_enabled = true\ncert_chain = \"{}\"\ncert_key = \"{}\"\nverify = \"{}\"\n",
                     Pki().Path(who + ".pem"), Pki().Path(who + ".key"), Pki().Path("ca.pem"));
}

bool HaveIpv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

struct Layout {
  const char* name;
  const char* y_bind;  // Y's quib lane
  const char* x_host;  // where X forwards to
  bool dtls;
};

void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

// Echoed on each connection: many blocks each way.
constexpr std::uint64_t kBulk = 48 * 1024;

class QuibWildcard : public ::testing::TestWithParam<Layout> {};

TEST_P(QuibWildcard, SessionsSetUpAndEchoOnEveryConnection) {
  const Layout& l = GetParam();
  if ((std::string(l.y_bind) + l.x_host).find(':') != std::string::npos && !HaveIpv6Loopback()) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  EchoServer echo;
  const std::uint16_t x_port = FreePort(), y_port = FreePort();
  std::string y_toml = GeneralToml() + BridgeToml("y", {"quib", y_port, l.dtls ? Keys("server") : ""},
                                                  "\"127.0.0.1\"", {"tcp", echo.port(), ""}, kSession);
  const std::string loopback_bind = "bind_address = \"127.0.0.1\"";
  y_toml.replace(y_toml.find(loopback_bind), loopback_bind.size(),
                 fmt::format("bind_address = \"{}\"", l.y_bind));
  Daemon y(y_toml);
  Daemon x(GeneralToml() + BridgeToml("x", {"tcp", x_port, ""}, fmt::format("\"{}\"", l.x_host),
                                      {"quib", y_port, l.dtls ? Keys("client") : ""}, kSession));
  ASSERT_TRUE(y.Ready() && x.Ready()) << x.Output() << y.Output();

  // Several connections at once, each its own quib session from its own port.
  constexpr int kConnections = 3;
  std::vector<Transfer> results(kConnections);
  std::vector<std::thread> clients;
  const auto start = Clock::now();
  for (int i = 0; i < kConnections; ++i) {
    clients.emplace_back([&, i] { results[i] = StreamEcho(x_port, kBulk, 100 + i, 60s); });
  }
  for (auto& c : clients) c.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  RecordProperty("seconds", fmt::format("{:.2f}", seconds));
  int ok = 0;
  for (const Transfer& r : results) ok += r.ok(kBulk);
  EXPECT_EQ(ok, kConnections) << "in " << seconds << " s\n--- X:\n"
                              << x.Output() << "\n--- Y:\n"
                              << y.Output();
  EXPECT_EQ(echo.accepted(), kConnections);
}

INSTANTIATE_TEST_SUITE_P(Layouts, QuibWildcard,
                         ::testing::Values(
                             // A second address of the host behind a wildcard listener.
                             Layout{"AnyV4ToSecondAddress", "0.0.0.0", "127.0.0.2", false},
                             Layout{"AnyV4ToSecondAddressDtls", "0.0.0.0", "127.0.0.2", true},
                             Layout{"DualStackToSecondAddress", "::", "127.0.0.2", false},
                             Layout{"DualStackToSecondAddressDtls", "::", "127.0.0.2", true},
                             // Healthy: the address routing picks, IPv6, a lane bound to the address.
                             Layout{"AnyV4ToFirstAddress", "0.0.0.0", "127.0.0.1", false},
                             Layout{"AnyV4ToFirstAddressDtls", "0.0.0.0", "127.0.0.1", true},
                             Layout{"DualStackToIpv6", "::", "::1", false},
                             Layout{"BoundToSecondAddress", "127.0.0.2", "127.0.0.2", false},
                             Layout{"BoundToSecondAddressDtls", "127.0.0.2", "127.0.0.2", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
