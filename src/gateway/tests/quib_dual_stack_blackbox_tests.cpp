// Two daemons joined by quib where Y's quib listener is bound to "::" and so
// takes IPv4 and IPv6 peers on one port: X forwards to 127.0.0.1 (Y sees an
// IPv4-mapped peer) or to ::1. Several connections echo bulk byte-exact both
// ways, plain and with DTLS on both quib sides; Y refuses no block as too
// long.
#include <gtest/gtest.h>

#include <future>

#include "quib_tunnel_test_util.h"

namespace {

using namespace tunnel_test;

constexpr const char* kSession = "session_buffer_size = \"1MB\"\nmax_transfer_size = \"256KB\"";

struct Layout {
  const char* name;
  const char* x_hosts;  // X's forward host towards Y, a TOML value
  bool dtls;
};

void PrintTo(const Layout& layout, std::ostream* os) { *os << layout.name; }

class QuibDualStack : public ::testing::TestWithParam<Layout> {};

TEST_P(QuibDualStack, ConnectionsEchoBulkThroughAListenerOnTheIpv6AnyAddress) {
  if (Via() != "quib") GTEST_SKIP() << "a quib listener's layout";
  const Layout& layout = GetParam();
  EchoServer echo;
  const std::uint16_t x_port = FreePort(), y_port = FreePort();
  Side y_local{"quib", y_port, layout.dtls ? Keys("server") : "", "::"};
  Side x_forward{"quib", y_port, layout.dtls ? Keys("client") : ""};
  Daemon y(GeneralToml() + BridgeToml("y", y_local, "\"127.0.0.1\"", {"tcp", echo.port(), ""}, kSession));
  Daemon x(GeneralToml() + BridgeToml("x", {"tcp", x_port, ""}, layout.x_hosts, x_forward, kSession));
  ASSERT_TRUE(y.Ready() && x.Ready()) << x.Output() << y.Output();

  const std::uint64_t bytes = BulkBytes(256 << 10);
  std::vector<std::future<Transfer>> runs;
  for (std::uint64_t seed = 1; seed <= 3; ++seed)
    runs.push_back(
        std::async(std::launch::async, [&, seed] { return StreamEcho(x_port, bytes, seed, 60s); }));
  for (auto& run : runs) {
    const Transfer r = run.get();
    EXPECT_TRUE(r.ok(bytes)) << "sent " << r.sent << " received " << r.received << " mismatch at "
                             << r.mismatch_at << (r.timed_out ? " (stalled)" : "");
  }
  EXPECT_EQ(CountOf(y.Output(), "longer than the block size"), 0);
  if (HasFailure()) ADD_FAILURE() << "--- X:\n" << x.Output() << "\n--- Y:\n" << y.Output();
}

INSTANTIATE_TEST_SUITE_P(Layouts, QuibDualStack,
                         ::testing::Values(Layout{"Ipv4Peer", "\"127.0.0.1\"", false},
                                           Layout{"Ipv4PeerDtls", "\"127.0.0.1\"", true},
                                           Layout{"Ipv6Peer", "\"::1\"", false},
                                           Layout{"Ipv6PeerDtls", "\"::1\"", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
