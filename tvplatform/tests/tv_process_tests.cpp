// Processes: argument splitting, spawning and waiting, pipes, the user
// switch, daemonising with a pid file, environment and look-ups.
#include "tv_process.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tv_file.h"
#include "tv_string.h"

namespace {

// Takes over the descriptor and closes it. Reading ends only when every write end of the pipe is
// closed, so a copy left open in the parent would block the test here.
std::string ReadAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

TEST(TvProcessArgs, ParseShellArgs) {
  struct Case {
    const char* line;
    int rc;
    // Adjacent quoted and bare pieces join into one word, so x'y z'"w" gives "xy zw", and '' gives
    // a word that is empty but counts. An unclosed quote fails the whole line: the "a" before it
    // is not returned.
    std::vector<std::string> words;
  } cases[] = {
      {"a \"b c\"d 'e'", 0, {"a", "b cd", "e"}},
      {"  one   two ", 0, {"one", "two"}},
      {"x'y z'\"w\"", 0, {"xy zw"}},
      {"''", 0, {""}},
      {"", 0, {}},
      {"a \"b", EINVAL, {}},
      {"'", EINVAL, {}},
  };
  for (const auto& c : cases) {
    // Junk start values show that both outputs are written on failure too; otherwise the count
    // check and the release below would work on them.
    char** argv = reinterpret_cast<char**>(0x1);
    int count = -1;
    EXPECT_EQ(tv_process_parse_shell_args(c.line, &argv, &count), c.rc) << c.line;
    ASSERT_EQ(count, static_cast<int>(c.words.size())) << c.line;
    for (int i = 0; i < count; ++i) EXPECT_EQ(argv[i], c.words[i]) << c.line;
    // A list with words ends in a null pointer, as exec expects. No words means no list at all.
    if (count > 0) {
      EXPECT_EQ(argv[count], nullptr);
    } else {
      EXPECT_EQ(argv, nullptr);
    }
    tv_str_free_array(&argv, static_cast<size_t>(count));
  }
  // Growth past the first 16 slots.
  std::string many;
  for (int i = 0; i < 40; ++i) many += "w" + std::to_string(i) + " ";
  char** argv = nullptr;
  int count = 0;
  ASSERT_EQ(tv_process_parse_shell_args(many.c_str(), &argv, &count), 0);
  EXPECT_EQ(count, 40);
  EXPECT_STREQ(argv[39], "w39");
  tv_str_free_array(&argv, static_cast<size_t>(count));
}

TEST(TvProcessSpawn, CreateWaitAndProbe) {
  std::vector<std::string> words(199, "x");
  std::vector<char*> args;
  // The argument list borrows the strings' own buffers, so words must not change or go away before
  // the call.
  for (auto& w : words) args.push_back(w.data());
  tv_pid pid = 0;
  // Too many arguments are refused before anything is started, so pid keeps its 0.
  EXPECT_EQ(tv_process_create(&pid, "/bin/true", args.data(), 199), ERANGE);
  EXPECT_EQ(pid, 0);

  // The list leaves out the program name: "-c" comes first, and the shell still sees it as its
  // first real argument.
  char* exit3[] = {const_cast<char*>("-c"), const_cast<char*>("exit 3")};
  ASSERT_EQ(tv_process_create(&pid, "/bin/sh", exit3, 2), 0);
  int code = 0;
  ASSERT_EQ(tv_process_wait_for_finished(&pid, 5000, &code), 0);
  EXPECT_EQ(code, 3);
  int gone = -1;
  // The flag means gone, not present: 1 once the child has been reaped by the wait above, 0 while
  // it runs.
  EXPECT_EQ(tv_process_exists(&pid, &gone), 0);
  EXPECT_EQ(gone, 1);
  tv_pid bad = 0;
  // For kill, process id 0 means the caller's whole group, so it must not pass as a process to
  // probe.
  EXPECT_EQ(tv_process_exists(&bad, &gone), EINVAL);

  // A program that cannot be executed ends its child with the exec error.
  ASSERT_EQ(tv_process_create(&pid, "/nonexistent/prog", nullptr, 0), 0);
  ASSERT_EQ(tv_process_wait_for_finished(&pid, 5000, &code), 0);
  // The creation itself succeeded, because exec fails only after the fork. The error reaches the
  // caller solely as the exit code.
  EXPECT_EQ(code, ENOENT);

  // With exec the shell is replaced by sleep, so the kill below hits the sleeping process itself
  // and not a shell in front of it.
  ASSERT_EQ(tv_shell_create(&pid, "exec sleep 5"), 0);
  int state = -1;
  EXPECT_EQ(tv_process_wait(&pid, 0, &state), 0);
  EXPECT_EQ(state, TV_PROC_RUNNING);
  EXPECT_EQ(tv_process_exists(&pid, &gone), 0);
  EXPECT_EQ(gone, 0);
  // Running out of time leaves the child alone: it still runs and still has to be killed and
  // waited for.
  EXPECT_EQ(tv_process_wait_for_finished(&pid, 100, &code), ETIMEDOUT);
  EXPECT_EQ(tv_process_kill(&pid), 0);
  ASSERT_EQ(tv_process_wait_for_finished(&pid, 5000, &code), 0);
  EXPECT_EQ(code, -1);  // killed by a signal
  // The wait above already reaped the child, so its exit status can no longer be fetched, but the
  // state is filled in all the same.
  EXPECT_EQ(tv_process_exited(&pid, &state, &code), ECHILD);
  EXPECT_EQ(state, TV_PROC_KILLED);
}

TEST(TvProcessSpawn, DetachedWithPipes) {
  // Each stream carries different text, so swapped pipes would show up in the comparisons.
  char* args[] = {const_cast<char*>("-c"), const_cast<char*>("read l; echo got $l; echo err >&2")};
  int in = -1, out = -1, err = -1;
  ASSERT_EQ(tv_process_spawnas_ex("/bin/sh", args, 2, nullptr, 0, nullptr, &in, &out, &err), 0);
  ASSERT_EQ(write(in, "hi\n", 3), 3);
  close(in);
  // Reading the two pipes one after the other works only because the output is tiny; a child that
  // filled the error pipe first would block while this waits for the end of standard output.
  EXPECT_EQ(ReadAll(out), "got hi\n");
  EXPECT_EQ(ReadAll(err), "err\n");
  EXPECT_EQ(tv_process_spawnas("/bin/true", nullptr, 0, nullptr, 0, "no-such-user-xyz"), EUNAME);
}

TEST(TvProcessSpawn, ForkaWithCallbackAndWorkdir) {
  char* args[] = {const_cast<char*>("-c"), const_cast<char*>("pwd; echo $MARK")};
  // Runs in the child before the program is executed, so the variable it sets shows up in the
  // shell's output. Returning 0 lets the start go on.
  auto cb = [](void* value) { return setenv("MARK", static_cast<const char*>(value), 1); };
  int out = -1;
  tv_pid pid = 0;
  ASSERT_EQ(tv_process_forka(&pid, "/bin/sh", args, 2, "/", nullptr, 0, TV_FORK_CLOSEFDS, cb,
                             const_cast<char*>("marked"), nullptr, &out, nullptr, nullptr),
            0);
  EXPECT_EQ(ReadAll(out), "/\nmarked\n");
  int code = -1;
  ASSERT_EQ(tv_process_wait_for_finished(&pid, 5000, &code), 0);
  EXPECT_EQ(code, 0);

  // A result other than 0 stops the start and becomes the child's exit code; /bin/true itself
  // would have ended with 0.
  auto fail = [](void*) { return 7; };
  ASSERT_EQ(tv_process_forka(&pid, "/bin/true", nullptr, 0, nullptr, nullptr, 0, 0, fail, nullptr, nullptr,
                             nullptr, nullptr, nullptr),
            0);
  ASSERT_EQ(tv_process_wait_for_finished(&pid, 5000, &code), 0);
  EXPECT_EQ(code, 7);
}

// True when pid has exited (reaped, or a zombie not yet reaped).
bool Ended(pid_t pid) {
  const std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = fopen(stat_path.c_str(), "r");
  if (f == nullptr) return true;
  char line[512] = {};
  // The process may vanish between opening and reading, so a failed read counts as ended as well.
  const bool read_ok = fgets(line, sizeof(line), f) != nullptr;
  fclose(f);
  // The command name stands in parentheses and may itself contain blanks or a parenthesis, so the
  // last one is searched for. The state letter follows after one blank, as in "42 (x) Z".
  const char* close_paren = strrchr(line, ')');
  return !read_ok || close_paren == nullptr || close_paren[2] == 'Z';
}

// The daemon writes its pid file from the callback and waits for the test
// to remove it.
struct DaemonArgs {
  const char* root;
};

int DaemonBody(void* v1, void*) {
  const auto* a = static_cast<DaemonArgs*>(v1);
  char* path = nullptr;
  if (tv_process_create_pidfile(a->root, "daemon-test", &path) != 0) return 1;
  // Waits at most 100 times 20 ms, about 2 seconds, so the daemon ends by itself even if the test
  // never removes the file.
  for (int i = 0; i < 100 && access(path, F_OK) == 0; ++i) usleep(20000);
  free(path);
  return 0;
}

TEST(TvProcessDaemon, DaemoniseAndPidFile) {
  char tmpl[] = "/tmp/tvproc-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  ASSERT_EQ(tv_dir_create((root + "/var/run/tovask").c_str(), 0755, true), 0);
  DaemonArgs args{tmpl};

  // Daemonising ends the process that calls it, so a forked child has to do it or the test run
  // itself would exit.
  const pid_t starter = fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    tv_process_daemonize_ex(DaemonBody, &args, nullptr, 0, "daemon-test", 1);
    _exit(99);  // never reached: both sides exit inside
  }
  int status = 0;
  ASSERT_EQ(waitpid(starter, &status, 0), starter);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);  // the parent side exits 0 at once

  const std::string pidfile = root + "/var/run/tovask/daemon-test.pid";
  std::string text;
  // Polls for up to 2 seconds. The file can exist before its content does, so the loop goes by the
  // text read and not by a successful open.
  for (int i = 0; i < 200 && text.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    FILE* f = fopen(pidfile.c_str(), "r");
    if (f == nullptr) continue;
    char buf[32] = {};
    if (fgets(buf, sizeof(buf), f) != nullptr) text = buf;
    fclose(f);
  }
  ASSERT_FALSE(text.empty());
  // The newline comes after the number, so its presence shows that the process id was read whole.
  ASSERT_EQ(text.back(), '\n');
  const tv_pid daemon_pid = atoi(text.c_str());
  EXPECT_NE(daemon_pid, starter);
  int gone = 1;
  EXPECT_EQ(tv_process_exists(&daemon_pid, &gone), 0);
  EXPECT_EQ(gone, 0);
  // The daemon is in its own session.
  EXPECT_EQ(getsid(daemon_pid), daemon_pid);

  // A heap copy, like the string that tv_process_create_pidfile hands out, because the destroy
  // call takes the string over and sets the pointer to null.
  char* path = strdup(pidfile.c_str());
  EXPECT_EQ(tv_process_destroy_pidfile(&path), 0);
  EXPECT_EQ(path, nullptr);
  // The daemon ends once its pid file is gone; init may take a while to
  // reap it, so a zombie counts as ended.
  bool ended = false;
  for (int i = 0; i < 300 && !ended; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ended = Ended(daemon_pid);
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(tv_dir_delete(root.c_str(), true), 0);
}

TEST(TvProcessPidFile, NamesStayInRunDirectory) {
  char tmpl[] = "/tmp/tvproc-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  ASSERT_EQ(tv_dir_create((root + "/var/run/tovask").c_str(), 0755, true), 0);
  char* path = reinterpret_cast<char*>(0x1);
  // The name becomes part of a path, so one with a slash, the name ".." and an empty one are
  // refused, and the output pointer must come back null.
  for (const char* bad : {"../../../escape", "a/b", "..", ""}) {
    EXPECT_EQ(tv_process_create_pidfile(tmpl, bad, &path), EINVAL) << bad;
    EXPECT_EQ(path, nullptr);
  }
  // The run directory is not created on demand; a root without it is an error.
  EXPECT_EQ(tv_process_create_pidfile((root + "/missing").c_str(), "x", &path), ENOENT);
  EXPECT_EQ(path, nullptr);
  // A planted link is not written through.
  const std::string victim = root + "/victim";
  // The link points to a file that does not exist. Following it would create that file, so its
  // absence afterwards proves that nothing was written through the link.
  ASSERT_EQ(tv_file_symlink(victim.c_str(), (root + "/var/run/tovask/l.pid").c_str()), 0);
  EXPECT_EQ(tv_process_create_pidfile(tmpl, "l", &path), ELOOP);
  EXPECT_EQ(tv_file_exist(victim.c_str(), 0), 0);

  ASSERT_EQ(tv_process_create_pidfile(tmpl, "ok", &path), 0);
  FILE* f = fopen(path, "r");
  ASSERT_NE(f, nullptr);
  int pid = 0;
  EXPECT_EQ(fscanf(f, "%d", &pid), 1);
  fclose(f);
  EXPECT_EQ(pid, getpid());
  EXPECT_EQ(tv_process_destroy_pidfile(&path), 0);
  // The first call set the pointer to null, so a repeated one is refused instead of releasing the
  // string twice.
  EXPECT_EQ(tv_process_destroy_pidfile(&path), EINVAL);
  EXPECT_EQ(tv_dir_delete(root.c_str(), true), 0);
}

// The switch runs in a child, since it cannot be undone.
TEST(TvProcessRunas, DropsGroupsThenIds) {
  // Only root may change to another user, so without it there is nothing to test.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  struct passwd pw;
  char buf[4096];
  ASSERT_EQ(tv_process_getpwnam("nobody", &pw, buf, sizeof(buf)), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Each check leaves with its own exit code, so the value the parent reports tells which step
    // failed.
    if (tv_process_runas(0, "nobody") != 0) _exit(1);
    if (getuid() != pw.pw_uid || geteuid() != pw.pw_uid) _exit(2);
    if (getgid() != pw.pw_gid || getegid() != pw.pw_gid) _exit(3);
    gid_t groups[64];
    const int n = getgroups(64, groups);
    for (int i = 0; i < n; ++i) {
      if (groups[i] == 0) _exit(4);  // root's groups must be gone
    }
    // The real and effective ids checked above do not show the saved one. If that were still 0,
    // this call would succeed and root could be regained.
    if (setuid(0) == 0) _exit(5);  // no way back
    const char* user = getenv("USER");
    if (user == nullptr || strcmp(user, "nobody") != 0) _exit(6);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // This runs in the test process itself and relies on an unknown name being refused before any id
  // changes.
  EXPECT_EQ(tv_process_runas(0, "no-such-user-xyz"), EUNAME);
}

TEST(TvProcessEnv, GetSetAndDirs) {
  EXPECT_EQ(tv_process_setenv("TV_PROC_TEST", "value"), 0);
  char buf[8];
  EXPECT_EQ(tv_process_getenv("TV_PROC_TEST", buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "value");
  // "value" needs 6 bytes with its terminator. A buffer that is too small gives EBUFFER, which
  // keeps it apart from the EINVAL for a variable that is not set.
  EXPECT_EQ(tv_process_getenv("TV_PROC_TEST", buf, 3), EBUFFER);
  EXPECT_EQ(tv_process_unsetenv("TV_PROC_TEST"), 0);
  EXPECT_EQ(tv_process_getenv("TV_PROC_TEST", buf, sizeof(buf)), EINVAL);

  struct passwd pw {};
  // The "/./" splits the entry: the part before it is the new root, the part after it the home
  // directory as seen from inside that root. Without the marker the root comes back empty and the
  // whole entry is the home directory.
  char dir[] = "/srv/jail/./home/u";
  pw.pw_dir = dir;
  char home[64], root[64];
  EXPECT_EQ(tv_process_get_dirs(&pw, home, sizeof(home), root, sizeof(root)), 0);
  EXPECT_STREQ(root, "/srv/jail");
  EXPECT_STREQ(home, "/home/u");
  char plain[] = "/home/u";
  pw.pw_dir = plain;
  EXPECT_EQ(tv_process_get_dirs(&pw, home, sizeof(home), root, sizeof(root)), 0);
  EXPECT_STREQ(root, "");
  EXPECT_STREQ(home, "/home/u");

  struct group gr;
  // The strings in gr point into this buffer, so it must live as long as the record is used.
  char gbuf[4096];
  EXPECT_EQ(tv_process_getgrnam("root", &gr, gbuf, sizeof(gbuf)), 0);
  EXPECT_EQ(gr.gr_gid, 0u);
  // The system's reentrant look-up can report a missing group as success with a null result; here
  // it has to be a plain ENOENT.
  EXPECT_EQ(tv_process_getgrnam("no-such-group-xyz", &gr, gbuf, sizeof(gbuf)), ENOENT);
  tv_pid me = 0;
  EXPECT_EQ(tv_process_get_pid(&me), 0);
  EXPECT_EQ(me, getpid());
}

}  // namespace
