// The support library's process control, on /bin/sh.
#include "quibio/test/support.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quibio::test {
namespace {

TEST(TestSupportRunProgram, StatusOutputAndInput) {
  auto result =
      RunProgram({"/bin/sh", "-c", "read line; echo \"out:$line\"; echo err >&2; exit 3"}, 5s, "hello\n");
  EXPECT_EQ(result.status, 3);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.out, "out:hello\n");
  EXPECT_EQ(result.err, "err\n");
}

TEST(TestSupportRunProgram, DeadlineKillsTheProgram) {
  auto result = RunProgram({"/bin/sh", "-c", "exec sleep 30"}, 100ms);
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.status, -1);
}

TEST(TestSupportRunProgram, MissingProgramIs127) {
  EXPECT_EQ(RunProgram({"/nonexistent/program"}).status, 127);
}

TEST(TestSupportProcess, WaitForSignalHandler) {
  Process process{{"/bin/sh", "-c", "trap 'exit 7' USR1; echo ready; while :; do sleep 0.01; done"}};
  ASSERT_TRUE(process.WaitForSignalHandler(SIGUSR1));
  EXPECT_FALSE(process.WaitForSignalHandler(SIGUSR2, 50ms));
  EXPECT_EQ(process.Stop(SIGUSR1), 7);
}

TEST(TestSupportProcess, WaitForOutputThenStopWithSignal) {
  TempDir dir;
  Process process{{"/bin/sh", "-c", "echo ready; exec sleep 30"}, {}, dir.path()};
  ASSERT_TRUE(process.WaitForOutput("ready", 5s));
  EXPECT_TRUE(process.Running());
  EXPECT_EQ(process.Stop(SIGTERM), 128 + SIGTERM);
  EXPECT_FALSE(process.WaitForOutput("never", 50ms));
}

TEST(TestSupportFreePort, DistinctAndBindable) {
  const auto first = FreePortRange(3);
  const auto other = FreePort();
  EXPECT_TRUE(other < first || other >= first + 3);
  EXPECT_GE(first, 20000);
}

// Another program (here: another open of the lock file, which flock treats
// as another holder) cannot take a port this one was handed.
TEST(TestSupportFreePort, ReservedAgainstOtherPrograms) {
  const auto port = FreePort();
  const int fd = ::open(PortReservationFile(port).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

TEST(TestSupportTempDir, WritesBelowItselfAndCleansUp) {
  std::filesystem::path kept;
  {
    TempDir dir;
    kept = dir.path();
    const auto file = dir.Write("sub/file.txt", "abc");
    EXPECT_EQ(ReadFile(file), "abc");
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace quibio::test
