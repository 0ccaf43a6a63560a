// Tests of the log facility: the level test, the callback sink, pending
// lines, backtrace text, and the fault handler in a child process.
#include "tv_log.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "log_capture.h"

namespace {

using tvtest::LogCapture;

// A sink registered later does not replace the first one, so the capture sink goes in once for the
// whole suite and each test resets only the level and the captured lines.
class TvLog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { LogCapture::Install(); }
  void SetUp() override {
    tv_log_set_level(TV_LOG_INFO);
    // The returned lines are dropped on purpose: taking them empties the capture, so a test sees
    // only its own messages.
    LogCapture::Take();
  }
  void TearDown() override { tv_log_set_level(TV_LOG_TRACE); }
};

// A sink for child processes: one line per message on standard error, where
// the death-test machinery can see it.
void StderrSink(int level, const char*, int, const char* fmt, va_list ap) {
  // Messages are cut at 2047 characters. The hash line of a backtrace spends 19 characters on each
  // frame ("0x", 16 digits, a blank), so about a hundred frames fit.
  char text[2048];
  vsnprintf(text, sizeof(text), fmt, ap);
  fprintf(stderr, "[%d] %s\n", level, text);
}

// Swallows every message. If it ever became the active sink, the message logged after its
// registration would be missing from the capture.
void FirstSink(int, const char*, int, const char*, va_list) {}

TEST_F(TvLog, LevelDecidesWhatReachesTheSink) {
  tv_log_msg(TV_LOG_DEBUG, "src/x", 10, "debug %d", 1);
  tv_log_msg(TV_LOG_INFO, "src/x", 11, "info %d", 2);
  tv_log_msg(TV_LOG_CRIT, "src/x", 12, "crit");
  auto lines = LogCapture::Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "info 2");
  EXPECT_EQ(lines[0].level, TV_LOG_INFO);
  EXPECT_EQ(lines[0].file, "src/x");
  EXPECT_EQ(lines[0].line, 11);
  EXPECT_EQ(lines[1].level, TV_LOG_CRIT);

  // Any negative level is expected back as -1, not as the value passed, and it silences even
  // critical messages.
  EXPECT_EQ(tv_log_set_level(-7), -1);
  EXPECT_FALSE(tv_log_get());
  tv_log_msg(TV_LOG_CRIT, "src/x", 13, "nothing");
  EXPECT_TRUE(LogCapture::Take().empty());

  EXPECT_EQ(tv_log_set(true), TV_LOG_INFO);
  EXPECT_TRUE(tv_log_is_default_level());
  EXPECT_EQ(tv_dbg_set(true), TV_LOG_DEBUG);
  EXPECT_TRUE(tv_dbg_get());
  EXPECT_EQ(tv_dbg_set_all(3), 6);
  EXPECT_EQ(tv_log_get_level(), 6);
  // The return value is not always the level in effect: 3 above gives 6 both times, while -2
  // returns 1 and the level then reads 3.
  EXPECT_EQ(tv_dbg_set_all(-2), 1);
  EXPECT_EQ(tv_log_get_level(), 3);
}

TEST_F(TvLog, FirstSinkWinsAndLoggingKeepsErrno) {
  EXPECT_EQ(tv_log_is_init(), TV_LOG_KIND_CALLBACK);
  EXPECT_EQ(tv_log_init_function(nullptr), ERANGE);
  // Success here does not mean the sink was taken: the message below must still arrive in the
  // capture.
  EXPECT_EQ(tv_log_init_function(&FirstSink), 0);
  // Callers may log between a failed call and their look at errno, so a logging call has to leave
  // it as it was.
  errno = ENOSPC;
  tv_log_msg(TV_LOG_ERR, "src/x", 1, "still captured");
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_TRUE(LogCapture::Contains(LogCapture::Take(), "still captured"));

  errno = ECONNRESET;
  EXPECT_EQ(tv_log_last_error(), ECONNRESET);
  EXPECT_TRUE(LogCapture::Contains(LogCapture::Take(), "err=ECONNRESET"));
  // The list is never meant to be read: the call must be refused with EINVAL, and the format has
  // no conversions.
  va_list none{};
  EXPECT_EQ(tv_log_vmsg_local(7, TV_LOG_ERR, nullptr, -1, "x", none), EINVAL);
}

TEST_F(TvLog, PendingLinesAreKeptUntilASinkExists) {
  // Runs in a child because it tears down the log, which would cost the other tests their capture
  // sink. The pattern is anchored at both ends, so it also proves an absence: replay at debug
  // level lets through "early debug" (4) and "early error" (1) but drops "early trace".
  EXPECT_EXIT(
      {
        tv_log_cleanup();
        tv_log_set_level(TV_LOG_INFO);
        if (tv_log_enable_pending_log_lines() != 0) _exit(2);
        // Kept whatever the level while no sink exists; the level applies again
        // when the lines are replayed.
        tv_log_msg(TV_LOG_DEBUG, "src/x", 1, "early %s", "debug");
        tv_log_msg(TV_LOG_TRACE, "src/x", 1, "early trace");
        tv_log_msg(TV_LOG_ERR, "src/x", 2, "early error");
        tv_log_init_function(&StderrSink);
        tv_log_set_level(TV_LOG_DEBUG);
        dump_pending_log_lines(TV_LOG_KIND_CALLBACK);
        tv_log_msg(TV_LOG_ERR, "src/x", 3, "late, kind %d", tv_log_is_init());
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "^\\[4\\] early debug\n\\[1\\] early error\n\\[1\\] late, kind 3\n$");
}

// Captures the same stack twice. Two unrolled call sites would have different return addresses,
// and the hashes could then differ for no fault of the hash.
void CaptureTwice(uint32_t hashes[2], int counts[2]) {
  // One call site for both captures: an opaque bound keeps the loop rolled.
  volatile int rounds = 2;
  for (int i = 0; i < rounds; ++i) {
    void* frames[TV_BTRACE_MAX_FRAMES];
    counts[i] = tv_btrace(frames, TV_BTRACE_MAX_FRAMES, &hashes[i]);
  }
}

TEST_F(TvLog, BacktraceTextAndHash) {
  uint32_t hashes[2] = {0, 0};
  int counts[2] = {0, 0};
  CaptureTwice(hashes, counts);
  EXPECT_GT(counts[0], 0);
  EXPECT_EQ(counts[0], counts[1]);
  EXPECT_EQ(hashes[0], hashes[1]);

  char text[8192];
  size_t off = 0;
  ASSERT_EQ(tv_btrace_to(text, sizeof(text), &off), 0);
  const std::string s(text);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(s.rfind("Backtrace hash:0x", 0), 0u) << s;
  EXPECT_NE(s.find("\n 0:0x"), std::string::npos) << s;
  EXPECT_NE(s.find("tv_btrace_to"), std::string::npos) << s;  // names resolve
  EXPECT_EQ(tv_btrace_to(nullptr, 10, nullptr), EINVAL);

  char none[64] = "";
  off = 0;
  // With no frames the text must still say something, so a fixed sentence takes the place of the
  // hash line.
  _tv_btrace_to(nullptr, 0, 0, nullptr, none, sizeof(none), &off);
  EXPECT_STREQ(none, "Backtrace unavailable.");

  tv_btrace_log();
  auto lines = LogCapture::Take();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].text.rfind("Backtrace hash:", 0), 0u);
  EXPECT_EQ(lines[1].text.rfind(" 0:0x", 0), 0u);
  EXPECT_EQ(lines[1].level, TV_LOG_ERR);
}

TEST_F(TvLog, FaultLogsSignalAndBacktraceThroughSinkThenAborts) {
  // The child must end by SIGABRT, not SIGSEGV, which shows that the handler ran to its end.
  // Cleanup comes first so that StderrSink can become the active sink, and the "[1]" it prints
  // before each line proves the report went through it. If the write did not fault, the child
  // would exit with 0 and the test would fail.
  EXPECT_EXIT(
      {
        tv_log_cleanup();
        tv_log_init_function(&StderrSink);
        // A real fault, not a raised signal: write to a page with no access.
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int*>(page) = 1;
        _exit(0);
      },
      ::testing::KilledBySignal(SIGABRT),
      "\\[1\\] Process received signal SIGSEGV\\([0-9]+\\)\n"
      "\\[1\\] Backtrace hash:0x[0-9a-f]+ (0x[0-9a-f]{16} )+\n"
      "\\[1\\]  0:0x[0-9a-f]{16}.*\n"
      "\\[1\\]  1:0x");
}

}  // namespace
