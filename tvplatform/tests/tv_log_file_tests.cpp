// The log facility's file sink: line format and repeat filter, numbering
// and rotation, the size suffix and default directory, standard error,
// pending lines, and failures. Each test removes its sink again.
#include "tv_log_file.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tv_file.h"

namespace {

// A macro, so that __FILE__ and __LINE__ name the place of the call.
#define LOG(level, ...) tv_log_msg(level, __FILE__, __LINE__, __VA_ARGS__)

// True when line is "<yyyy-mm-dd hh:mm:ss.mmm> [<pid>-<thread>] <rest>".
bool IsLogLine(const std::string& line, const std::string& rest) {
  int y, mo, d, h, mi, s, ms, used = 0;
  unsigned pid;
  void* thread;
  // %n is not counted in the 9 conversions. It is reached only when the closing bracket matched as
  // well, so used staying 0 reveals a line that breaks off after the thread.
  if (sscanf(line.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%3d [%x-%p] %n", &y, &mo, &d, &h, &mi, &s, &ms, &pid,
             &thread, &used) != 9 ||
      used == 0) {
    return false;
  }
  // A space in the sscanf format matches any amount of white space, and the widths are only upper
  // limits. The fixed positions make the check strict: the date takes 10 characters, the time ends
  // at 19 and the milliseconds at 23.
  return line.compare(static_cast<size_t>(used), std::string::npos, rest) == 0 && line[10] == ' ' &&
         line[19] == '.' && line[23] == ' ' && line[24] == '[';
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) lines.push_back(line);
  return lines;
}

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tvlogfile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // These settings belong to no particular sink, so each test starts by setting them again and
    // does not depend on what ran before it.
    tv_log_set_level(TV_LOG_INFO);
    tv_log_set_logfile_size(10);
    tv_log_set_logfile_count(9);
  }
  void TearDown() override {
    // The sink is taken down first, because its files lie in the directory that is deleted next.
    tv_log_cleanup();
    EXPECT_EQ(tv_dir_delete(dir_.c_str(), true), 0);
  }
  std::string At(const std::string& name) const { return dir_ + "/" + name; }
  // A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
  // comparison or search.
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
  std::string dir_;
};

TEST_F(LogFile, LineFormatAndRepeatFilter) {
  ASSERT_EQ(tv_log_init(TV_LOG_KIND_FILE, At("x.log").c_str()), 0);
  EXPECT_EQ(tv_log_is_init(), TV_LOG_KIND_FILE);
  // The first of the three is written and the other two are only counted. The count appears as a
  // line of its own, without time or level prefix, ahead of the next different message.
  for (int i = 0; i < 3; ++i) LOG(TV_LOG_INFO, "same %d", 1);
  LOG(TV_LOG_DEBUG, "dropped by the level");
  LOG(TV_LOG_ERR, "other");
  tv_log_flush();
  const std::string text = Read(At("x.0.log"));
  const std::vector<std::string> lines = Lines(text);
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_TRUE(IsLogLine(lines[0], "LOG same 1")) << lines[0];
  EXPECT_EQ(lines[1], "Last message repeated 2 times");
  EXPECT_TRUE(IsLogLine(lines[2], "ERR other")) << lines[2];
  // The plain name is the same file.
  struct stat a, b;
  // stat follows links, so equal inode numbers show that both names lead to one file.
  ASSERT_EQ(stat(At("x.log").c_str(), &a), 0);
  ASSERT_EQ(stat(At("x.0.log").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
}

// The missing number marks the place where writing stopped: with 4 absent, file 3 is the newest
// and 5 to 9 are left from the round before. Logging goes on in 3, not in the highest number.
TEST_F(LogFile, ContinuesBeforeTheGapAfterWrapping) {
  for (int n = 0; n <= 9; ++n) {
    if (n == 4) continue;
    std::ofstream(At("x." + std::to_string(n) + ".log")) << "old " << n << "\n";
  }
  // Neither file may influence the choice: 12 lies beyond the count of 9 and the other has a
  // different extension.
  std::ofstream(At("x.12.log")) << "beyond the count\n";
  std::ofstream(At("x.5.txt")) << "other extension\n";
  ASSERT_EQ(tv_log_init(TV_LOG_KIND_FILE, At("x.log").c_str()), 0);
  LOG(TV_LOG_INFO, "continued");
  EXPECT_NE(Read(At("x.3.log")).find("LOG continued"), std::string::npos);
  EXPECT_EQ(Read(At("x.9.log")), "old 9\n");
}

TEST_F(LogFile, RotatesAtTheSizeFromTheSuffix) {
  // The ":1" is cut off the name and sets the limit to 1 MiB, which is 1048576 bytes.
  ASSERT_EQ(tv_log_init(TV_LOG_KIND_FILE, At("r.log:1").c_str()), 0);
  EXPECT_FALSE(Exists(At("r.log:1")));
  const std::string filler(100, 'f');
  // Each line has 100 filler characters plus its prefix, roughly 150 bytes, so all of them come to
  // about 1.8 million: enough for one rotation but not for two.
  for (int i = 0; i < 12000; ++i) LOG(TV_LOG_INFO, "%d %s", i, filler.c_str());
  tv_log_flush();
  struct stat first, second, plain;
  ASSERT_EQ(stat(At("r.0.log").c_str(), &first), 0);
  ASSERT_EQ(stat(At("r.1.log").c_str(), &second), 0);
  EXPECT_GE(first.st_size, 1048576);
  // The limit is a threshold, not a hard cap; the file may pass it by less than 65536 + 4096
  // bytes.
  EXPECT_LT(first.st_size, 1048576 + 65536 + 4096);
  EXPECT_FALSE(Exists(At("r.2.log")));  // the gap after the newest file
  ASSERT_EQ(stat(At("r.log").c_str(), &plain), 0);
  // After the rotation the plain name leads to the new file, so it follows the one being written.
  EXPECT_EQ(plain.st_ino, second.st_ino);
  EXPECT_NE(Read(At("r.1.log")).find("11999 f"), std::string::npos);
}

TEST_F(LogFile, BareNameGoesToDefaultDirectory) {
  const char* old_home = getenv("HOME");
  const std::string saved = old_home != nullptr ? old_home : "";
  // The default directory is derived from HOME, so this keeps the test's log inside the scratch
  // directory.
  setenv("HOME", dir_.c_str(), 1);
  char expected[TV_LOG_PATH_SIZE];
  ASSERT_EQ(tv_log_dirpath(expected), 0);
  EXPECT_EQ(std::string(expected), dir_ + "/.local/state/tovask");
  // The test itself never creates .local/state/tovask, so the library has to. For a path given in
  // full a missing directory is an error, as SetUpErrorsAndFirstSinkWins shows.
  ASSERT_EQ(tv_log_init(TV_LOG_KIND_FILE, "name.log:5"), 0);
  LOG(TV_LOG_INFO, "in the default directory");
  EXPECT_NE(Read(std::string(expected) + "/name.0.log").find("default directory"), std::string::npos);
  EXPECT_TRUE(Exists(std::string(expected) + "/name.log"));
  setenv("HOME", "/root", 1);
  ASSERT_EQ(tv_log_dirpath(expected), 0);
  EXPECT_STREQ(expected, "/var/log/tovask");
  if (old_home != nullptr) {
    setenv("HOME", saved.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  EXPECT_EQ(tv_log_dirpath(nullptr), EINVAL);
}

TEST_F(LogFile, StandardErrorAndEcho) {
  const std::string capture = At("stderr.txt");
  // Keeps a second descriptor for the real standard error so that it can be put back after the
  // capture.
  const int saved = dup(STDERR_FILENO);
  const int fd = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  dup2(fd, STDERR_FILENO);
  close(fd);
  ASSERT_EQ(tv_log_init(TV_LOG_KIND_FILE, "-"), 0);
  LOG(TV_LOG_WARN, "to stderr %s", "only");
  // The first sink has to go before the next tv_log_init, since a second one would be ignored
  // while it is active.
  tv_log_cleanup();
  ASSERT_EQ(tv_log_init(TV_LOG_KIND_FILE, At("e.log").c_str()), 0);
  // From here on errors go to the file and to standard error as well, while less severe lines
  // reach only the file.
  tv_log_set_echo(TV_LOG_ERR);
  LOG(TV_LOG_ERR, "echoed");
  LOG(TV_LOG_INFO, "file only");
  dup2(saved, STDERR_FILENO);
  close(saved);
  // Lines on standard error carry the level but no time, process or thread.
  EXPECT_EQ(Read(capture), "LOG to stderr only\nERR echoed\n");
  const std::string file = Read(At("e.0.log"));
  EXPECT_NE(file.find("ERR echoed"), std::string::npos);
  EXPECT_NE(file.find("LOG file only"), std::string::npos);
}

TEST_F(LogFile, PendingLinesAreReplayed) {
  // Must come before the first message, since there is no sink yet that could take it.
  ASSERT_EQ(tv_log_enable_pending_log_lines(), 0);
  LOG(TV_LOG_INFO, "kept before %s", "the sink");
  ASSERT_EQ(tv_log_init(TV_LOG_KIND_FILE, At("p.log").c_str()), 0);
  EXPECT_EQ(tv_log_is_init(), TV_LOG_KIND_FILE);
  LOG(TV_LOG_INFO, "after");
  const std::string text = Read(At("p.0.log"));
  const size_t kept = text.find("kept before the sink");
  const size_t after = text.find("LOG after");
  ASSERT_NE(kept, std::string::npos);
  ASSERT_NE(after, std::string::npos);
  // Replayed lines have to stand before those logged after the sink was set up, so the file keeps
  // the order of the calls.
  EXPECT_LT(kept, after);
}

TEST_F(LogFile, SetUpErrorsAndFirstSinkWins) {
  EXPECT_EQ(tv_log_init(TV_LOG_KIND_CALLBACK, At("a.log").c_str()), EINVAL);
  EXPECT_EQ(tv_log_init(TV_LOG_KIND_FILE, nullptr), EINVAL);
  const std::string too_long(3000, 'a');
  EXPECT_EQ(tv_log_init(TV_LOG_KIND_FILE, too_long.c_str()), ENAMETOOLONG);
  EXPECT_EQ(tv_log_init(TV_LOG_KIND_FILE, At("missing/a.log").c_str()), ENOENT);
  // None of the failed attempts may leave a sink behind, or the next tv_log_init would be ignored.
  EXPECT_EQ(tv_log_is_init(), TV_LOG_KIND_NONE);

  ASSERT_EQ(tv_log_init(TV_LOG_KIND_FILE, At("first.log").c_str()), 0);
  // The second call returns 0 although its path is not used, so success does not prove that this
  // file is being written.
  EXPECT_EQ(tv_log_init(TV_LOG_KIND_FILE, At("second.log").c_str()), 0);
  // An error code that writing a file would hardly set by itself, so finding it again shows that
  // it was preserved.
  errno = EHOSTDOWN;
  LOG(TV_LOG_INFO, "where");
  EXPECT_EQ(errno, EHOSTDOWN);  // logging never changes errno
  EXPECT_NE(Read(At("first.0.log")).find("where"), std::string::npos);
  EXPECT_FALSE(Exists(At("second.0.log")));
  // The system log kind formats and hands the line over.
  EXPECT_EQ(tv_log_pending(TV_LOG_KIND_SYSLOG, TV_LOG_INFO, "to syslog %d", 1), 0);
}

TEST_F(LogFile, ConcurrentWritersNeverInterleave) {
  ASSERT_EQ(tv_log_init(TV_LOG_KIND_FILE, At("c.log").c_str()), 0);
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each message is unique through its two numbers, so the repeat filter cannot merge any and
      // all 4 * 500 = 2000 lines must arrive.
      for (int i = 0; i < kLines; ++i) LOG(TV_LOG_INFO, "thread %d line %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  const std::vector<std::string> lines = Lines(Read(At("c.0.log")));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const std::string& line : lines) {
    int t = -1, i = -1, used = 0;
    const size_t at = line.find("] LOG thread ");
    ASSERT_NE(at, std::string::npos) << line;
    ASSERT_EQ(sscanf(line.c_str() + at, "] LOG thread %d line %d%n", &t, &i, &used), 2) << line;
    // used is where the second number ended. If that is also the end of the line, no text from
    // another thread was mixed in behind it.
    EXPECT_EQ(at + static_cast<size_t>(used), line.size()) << line;
  }
}

}  // namespace
