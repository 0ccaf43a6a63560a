// Installation as a black box: `cmake --install` of this build tree into a
// fresh prefix, then the installed daemon run on the installed example
// configuration with -c, as the installed systemd unit runs it, and stopped
// with SIGTERM, as the unit stops it.
#include <sys/socket.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "port_test_util.h"
#include "quibio/test/support.h"

namespace {

using namespace std::chrono_literals;

// The example's lane.
constexpr std::uint16_t kExamplePort = 18080;

TEST(Install, InstalledDaemonRunsOnTheInstalledExample) {
  quibio::test::TempDir dir;
  const std::filesystem::path prefix = dir.path() / "prefix";
  const auto installed = quibio::test::RunProgram(
      {QUIBIO_CMAKE_COMMAND, "--install", QUIBIO_BINARY_DIR, "--prefix", prefix}, 120s);
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

  const std::filesystem::path daemon = prefix / QUIBIO_INSTALL_SBINDIR / "quibio-gateway";
  const std::filesystem::path conf = prefix / QUIBIO_INSTALL_SYSCONFDIR / "quibio-gateway";
  EXPECT_TRUE(std::filesystem::is_regular_file(daemon)) << installed.out;
  for (const char* name : {"gateway.toml", "logging.toml", "quibio-gateway.service"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(conf / name)) << name << "\n" << installed.out;
  }
  const std::string unit = quibio::test::ReadFile(conf / "quibio-gateway.service");
  const std::string config = (conf / "gateway.toml").string();
  EXPECT_NE(unit.find("\nExecStart=" + daemon.string() + " -c " + config + "\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nKillSignal=SIGTERM\n"), std::string::npos) << unit;

  if (!quibio::test::LoopbackPortBindable(SOCK_STREAM, kExamplePort))
    GTEST_SKIP() << "127.0.0.1:18080, the example's lane, is in use";
  quibio::test::Process gateway({daemon.string(), "-c", config}, {}, dir.path());
  ASSERT_TRUE(gateway.WaitForSignalHandler(SIGTERM)) << gateway.Stdout() << gateway.Stderr();
  // The example's logging file is in use and its bridge listens.
  EXPECT_TRUE(gateway.WaitForOutput("[gateway] [info] example-tcp: 127.0.0.1:18080"))
      << gateway.Stdout() << gateway.Stderr();
  EXPECT_FALSE(quibio::test::LoopbackPortBindable(SOCK_STREAM, kExamplePort));
  EXPECT_EQ(gateway.Stop(SIGTERM), 0) << gateway.Stdout() << gateway.Stderr();
}

}  // namespace
