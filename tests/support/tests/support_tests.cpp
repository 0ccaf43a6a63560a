// The support library's process control, on /bin/sh.
#include "quibio/test/support.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

// A sanitizer build's leak check holds an exiting program as a tracer; that
// time is not the program's, so a deadline that ran out while it lasted does
// not end the wait.
TEST(TestSupportProcess, WaitOutlastsATracerHoldingTheProgram) {
  Process process{{"/bin/sleep", "3"}};
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t tracer = ::fork();
  ASSERT_GE(tracer, 0);
  if (tracer == 0) {
    // Stops the program for a moment, then lets it go on.
    int failure = 0;
    if (::ptrace(PTRACE_SEIZE, process.pid(), nullptr, nullptr) != 0 ||
        ::ptrace(PTRACE_INTERRUPT, process.pid(), nullptr, nullptr) != 0) {
      failure = errno;
    } else {
      int stop = 0;
      ::waitpid(process.pid(), &stop, __WALL);
    }
    (void)!::write(ready[1], &failure, sizeof failure);
    if (failure) ::_exit(1);
    ::usleep(500 * 1000);
    ::ptrace(PTRACE_DETACH, process.pid(), nullptr, nullptr);
    ::_exit(0);
  }
  ::close(ready[1]);
  int failure = -1;
  const bool told = ::read(ready[0], &failure, sizeof failure) == sizeof failure;
  ::close(ready[0]);
  if (!told || failure != 0) {
    int ignored = 0;
    ::waitpid(tracer, &ignored, 0);
    GTEST_SKIP() << "cannot trace the program: " << std::strerror(told ? failure : EPIPE);
  }
  EXPECT_EQ(process.Wait(1s), 0);
  int status = -1;
  ASSERT_EQ(::waitpid(tracer, &status, 0), tracer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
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
