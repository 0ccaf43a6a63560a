// The daemon's platform log and fault handlers, as a black box: they are in
// place from start-up, with no quib bridge configured, so a fatal signal
// leaves the signal's name and a backtrace in the log before the process
// aborts.
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "quibio/test/support.h"

namespace {

using namespace std::chrono_literals;

TEST(StartupFaultHandlers, FatalSignalLogsItsNameAndABacktraceThenAborts) {
  quibio::test::TempDir dir;
  auto gateway = quibio::test::StartGateway(dir, "[general]\nthread_count = 2\n");
  ASSERT_TRUE(gateway->WaitForSignalHandler(SIGTERM, 60s)) << gateway->Stdout() << gateway->Stderr();
  // SIGQUIT: a fault signal the sanitizers leave to the program.
  ::kill(gateway->pid(), SIGQUIT);
  EXPECT_EQ(gateway->Wait(30s), 128 + SIGABRT) << gateway->Stdout() << gateway->Stderr();
  const std::string out = gateway->Stdout() + gateway->Stderr();
  EXPECT_NE(out.find("[error] Process received signal SIGQUIT(3)"), std::string::npos) << out;
  // At least one frame line follows the signal line.
  const auto signal_line = out.find("Process received signal");
  EXPECT_NE(out.find("[error] ", out.find('\n', signal_line)), std::string::npos) << out;
}

}  // namespace
