// The daemon's start-up against a resolver the test controls
// (name_server_test_util.h): bridges built from names of the hosts file and
// of the name server relay, a name the server never answers costs the
// resolv.conf timeout once.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include <fmt/format.h>

#include "name_server_test_util.h"
#include "quib_tunnel_test_util.h"

namespace {

using namespace tunnel_test;
using quibio::test::ResolverFiles;
using quibio::test::StartGatewayWithResolver;
using quibio::test::TestNameServer;

// How long the daemon may take to get ready or to stop: a sanitized build
// on a loaded machine starts slowly.
constexpr auto kPatience = 60s;

std::string TcpBridge(const std::string& name, std::uint16_t port, const std::string& host,
                      std::uint16_t target) {
  return BridgeToml(name, {"tcp", port, ""}, fmt::format("\"{}\"", host), {"tcp", target, ""});
}

TEST(StartupResolver, NamesOfTheHostsFileAndTheNameServerRelayADeadNameCostsItsTimeout) {
  SKIP_WITHOUT_PRIVATE_RESOLVER();
  TestNameServer dns;
  EchoServer echo;
  const std::uint16_t from_hosts = FreePort(), from_dns = FreePort(), dead = FreePort();
  quibio::test::TempDir dir;
  const auto start = Clock::now();
  auto daemon =
      StartGatewayWithResolver(dir,
                               GeneralToml() + TcpBridge("hosts", from_hosts, "good.test", echo.port()) +
                                   TcpBridge("dns", from_dns, "dns-good.test", echo.port()) +
                                   TcpBridge("dead", dead, "dead.test", echo.port()),
                               dns, ResolverFiles(2, 1));
  ASSERT_TRUE(daemon->WaitForSignalHandler(SIGTERM, kPatience)) << daemon->Stdout() << daemon->Stderr();
  const auto ready = Clock::now() - start;
  EXPECT_GE(ready, 2s) << "the dead name was not asked";
  RecordProperty("ready_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(ready).count()));
  EXPECT_GE(dns.Queries("dead.test"), 1) << dns.Log();
  EXPECT_GE(dns.Queries("dns-good.test"), 1) << dns.Log();
  EXPECT_EQ(dns.Queries("good.test"), 0) << "the hosts file answers it\n" << dns.Log();
  for (const auto port : {from_hosts, from_dns}) {
    SCOPED_TRACE(port);
    EXPECT_TRUE(StreamEcho(port, 4096, port, 20s).ok(4096));
  }
  EXPECT_EQ(daemon->Stop(SIGTERM, kPatience), 0) << daemon->Stderr();
}

}  // namespace
