/*
 * Exercises the platform layer against the running system: signal names, byte order, memory,
 * locale, users, mounts, stack slots and program execution. The tests share one fixture, which
 * captures log lines so that messages can be checked along with return codes. Expected values come
 * from the system itself where possible, such as the password database or uname. Some tests change
 * state of the whole process, such as environment variables or the table of release functions;
 * others fork, so that a successful exec replaces only the child.
 */
#include "../src/tvplatform_internal.h"
#include "tv_basics.h"

#include "tv_errno.h"
#include "tv_log.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <unistd.h>

#include <pwd.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <vector>

#include <string>
#include <vector>

namespace {

// Fixture that checks exact log messages. LogCapture hands out its lines once, so the fixture
// collects them for repeated queries within a test.
class TvBasics : public ::testing::Test {
 protected:
  void SetUp() override {
    tvtest::LogCapture::Install();
    // Drops lines left by an earlier test, which could otherwise satisfy a check in this one.
    tvtest::LogCapture::Take();
  }
  // Moves the new lines into seen_ and then searches everything seen in this test, so checks may
  // come in any order and may repeat. Level and full text must both match.
  bool logged(int level, const std::string& text) {
    for (const auto& l : tvtest::LogCapture::Take()) seen_.push_back(l);
    for (const auto& l : seen_)
      if (l.level == level && l.text == text) return true;
    return false;
  }

 private:
  std::vector<tvtest::LogLine> seen_;
};

TEST_F(TvBasics, SignalNamesBothWays) {
  struct Case {
    int sig;
    const char* name;
  } cases[] = {{SIGHUP, "SIGHUP"},    {SIGSEGV, "SIGSEGV"},   {SIGABRT, "SIGABRT"},
               {SIGUSR2, "SIGUSR2"},  {SIGCHLD, "SIGCHLD"},   {SIGIO, "SIGIO"},
               {0, "UNKNOWN SIGNAL"}, {32, "UNKNOWN SIGNAL"}, {-1, "UNKNOWN SIGNAL"}};
  // 0, 32 and -1 stand for numbers without a name; they yield a fixed text, not a null pointer.
  for (const auto& c : cases) EXPECT_STREQ(tv_signal2str(c.sig), c.name) << c.sig;

  struct Back {
    const char* text;
    int sig;
  } back[] = {{"segv", SIGSEGV},   {"SIGSEGV", SIGSEGV}, {"SigTerm", SIGTERM}, {"IOT", SIGABRT},
              {"sigiot", SIGABRT}, {"SIGSEGVX", -1},     {"SIG", -1},          {"", -1}};
  // Lookup ignores case and the "SIG" prefix is optional, but the rest must match in full:
  // "SIGSEGVX" and a bare "SIG" both give -1. IOT is a second name for SIGABRT.
  for (const auto& b : back) EXPECT_EQ(tv_str2signal(b.text), b.sig) << b.text;
  EXPECT_TRUE(logged(1, "unrecognized signame SIGSEGVX"));
  // Every name this system knows maps back to its own number.
  for (int s = 1; s <= 31; ++s) {
    // Numbers without a name are skipped, since the unknown text could not map back.
    const char* n = tv_signal2str(s);
    if (strcmp(n, "UNKNOWN SIGNAL") != 0) {
      EXPECT_EQ(tv_str2signal(n), s) << n;
    }
  }
}

TEST_F(TvBasics, ByteOrderAndInitCount) {
  // Expects a little-endian host, where the conversion reverses all eight bytes. memcpy moves them
  // in and out without alignment or aliasing trouble.
  const uint8_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint64_t v;
  memcpy(&v, in, 8);
  uint64_t n = tv_htonll(v);
  uint8_t out[8];
  memcpy(out, &n, 8);
  const uint8_t want[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(memcmp(out, want, 8), 0);
  EXPECT_EQ(tv_ntohll(n), v);

  // Needs an init count of zero on entry. Two inits then take two finis, and a third fails again,
  // so the test leaves the count as it found it.
  EXPECT_EQ(tv_platform_fini(), EINVAL);
  EXPECT_EQ(tv_platform_init(), 0);
  EXPECT_EQ(tv_platform_init(), 0);
  EXPECT_EQ(tv_platform_fini(), 0);
  EXPECT_EQ(tv_platform_fini(), 0);
  EXPECT_EQ(tv_platform_fini(), EINVAL);
  EXPECT_EQ(tv_platform_thread_init(), 0);
}

TEST_F(TvBasics, AlignedMemory) {
  struct Case {
    size_t align, size, usable;
  } cases[] = {{4096, 100, 4096}, {0, 1, 65536}, {16, 33, 48}, {8, 0, 0}};
  // The usable size is the request rounded up to the alignment: 33 bytes at 16 give 48. Alignment
  // 0 means 65536, so one byte gets a block of that size. A size of 0 still succeeds and its
  // pointer can be freed.
  for (const auto& c : cases) {
    void* p = nullptr;
    ASSERT_EQ(tv_memalign(&p, c.align, c.size), 0);
    size_t a = c.align ? c.align : 65536;
    EXPECT_EQ((uintptr_t)p % a, 0u);
    const uint8_t* b = static_cast<const uint8_t*>(p);
    // Checked before the memset below, because the whole rounded block must arrive zeroed, not
    // just the bytes asked for.
    for (size_t i = 0; i < c.usable; ++i) ASSERT_EQ(b[i], 0) << i;
    memset(p, 0x5A, c.usable);  // the sanitizer checks the whole rounded size is ours
    EXPECT_EQ(tv_aligned_free(p), 0);
  }
  void* p = nullptr;
  EXPECT_EQ(tv_memalign(&p, 3, 100), EINVAL);
  EXPECT_TRUE(logged(1, "Block alignment must be to a power of 2"));
  // Rounding this size up to a multiple of 4096 would wrap around, so the call has to report
  // ENOMEM instead of returning a tiny block.
  EXPECT_EQ(tv_memalign(&p, 4096, SIZE_MAX - 10), ENOMEM);
  EXPECT_EQ(tv_aligned_free(nullptr), EINVAL);
}

// Page memory is zero, page-aligned and costs memory only where written.
TEST_F(TvBasics, PageMemoryIsZeroAndTouchedOnlyWhereWritten) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // The extra 100 bytes spill into a 65th page, so p[size - 1] lies on a different page from p[0]
  // and the odd tail is covered as well.
  const size_t size = 64 * page + 100;
  auto* p = static_cast<unsigned char*>(tv_pages_alloc(size));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % page, 0u);
  p[0] = 1;
  p[size - 1] = 2;
  // mincore fills one byte per page, so the count is rounded up: 65 entries here.
  std::vector<unsigned char> in((size + page - 1) / page);
  ASSERT_EQ(mincore(p, size, in.data()), 0);
  // Bit 0 marks a resident page. Only the first and the last page were written, hence 2.
  EXPECT_EQ(std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; }), 2);
  // Has to follow the mincore check, since reading an untouched page can itself bring it into
  // memory.
  EXPECT_EQ(p[page], 0);
  tv_pages_free(p, size);
  tv_pages_free(nullptr, 0);
  // A size this close to SIZE_MAX must give nullptr; the value lies within one page of the limit.
  EXPECT_EQ(tv_pages_alloc(SIZE_MAX - page), nullptr);
  // The allocator settings and the release are safe to call at any time.
  tv_mem_server_settings();
  tv_mem_release();
}

// Pools of pages register what the periodic memory release also runs: each
// function once however often added, and a full table says so.
int g_release_runs[9];
// Release functions take no argument, so the template supplies a distinct function for each slot.
// Distinct ones are needed because adding the same function twice counts once.
template <int N>
void CountRelease() {
  ++g_release_runs[N];
}

TEST_F(TvBasics, MemoryReleaseRunsTheAddedFunctions) {
  EXPECT_EQ(tv_mem_release_add(CountRelease<0>), 0);
  EXPECT_EQ(tv_mem_release_add(CountRelease<0>), 0);
  tv_mem_release();
  // Added twice above, yet run once.
  EXPECT_EQ(g_release_runs[0], 1);
  // Seven more fill the table (this test's process adds no others).
  EXPECT_EQ(tv_mem_release_add(CountRelease<1>), 0);
  EXPECT_EQ(tv_mem_release_add(CountRelease<2>), 0);
  EXPECT_EQ(tv_mem_release_add(CountRelease<3>), 0);
  EXPECT_EQ(tv_mem_release_add(CountRelease<4>), 0);
  EXPECT_EQ(tv_mem_release_add(CountRelease<5>), 0);
  EXPECT_EQ(tv_mem_release_add(CountRelease<6>), 0);
  EXPECT_EQ(tv_mem_release_add(CountRelease<7>), 0);
  // Functions 0 to 7 hold the eight places, so the ninth is refused with ENOSPC.
  EXPECT_EQ(tv_mem_release_add(CountRelease<8>), ENOSPC);
  tv_mem_release();
  // Function 0 ran in both releases and function 7 only in the second. Function 8 was refused, so
  // its counter stays 0.
  EXPECT_EQ(g_release_runs[0], 2);
  EXPECT_EQ(g_release_runs[7], 1);
  EXPECT_EQ(g_release_runs[8], 0);
}

TEST_F(TvBasics, LocaleNames) {
  struct Case {
    const char* name;
    int result;
    const char *lang, *territory, *codeset;
  } cases[] = {
      {"en_US.UTF-8", 0, "en", "US", "UTF-8"},
      {"de_DE.ISO-8859-1@euro", 0, "de", "DE", "ISO-8859-1"},
      {"C", 0, "C", "", ""},
      {"en_US", ELOCALE, "en", "US", ""},
  };
  // The modifier after '@' ends up in none of the fields. "C" is complete by itself, while "en_US"
  // lacks a codeset and returns ELOCALE; its language and territory are filled in all the same.
  for (const auto& c : cases) {
    tv_locale l;
    EXPECT_EQ(tv_platform_parse_locale(c.name, &l), c.result) << c.name;
    EXPECT_STREQ(l.language, c.lang);
    EXPECT_STREQ(l.territory, c.territory);
    EXPECT_STREQ(l.codeset, c.codeset);
  }
  tv_locale l;
  EXPECT_EQ(tv_platform_getlocale(&l), 0);  // the test runs in the "C" locale
  EXPECT_STREQ(l.language, "C");
}

// Saves one environment variable and restores it when the scope ends, including when a failed
// ASSERT returns early. The name pointer is kept, not copied, so it must outlive the guard.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    const char* v = getenv(name);
    // Tells an unset variable from an empty one, which the destructor has to restore differently.
    had_ = v != nullptr;
    // The value is copied because a later setenv or unsetenv may invalidate the pointer from
    // getenv.
    if (had_) old_ = v;
  }
  ~EnvGuard() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

TEST_F(TvBasics, UserNameFromEnvironmentOrOwner) {
  EnvGuard u("USER"), l("LOGNAME");
  struct passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  // Copied because getpwuid may return static storage that the next lookup overwrites.
  std::string owner = pw->pw_name;
  char buf[256];

  unsetenv("USER");
  unsetenv("LOGNAME");
  // With both variables unset, the name comes from the owner of the process, and a level 4 line
  // says so.
  ASSERT_EQ(tv_platform_usr(buf, sizeof buf), 0);
  EXPECT_EQ(owner, buf);
  EXPECT_TRUE(logged(4, "tv_platform_usr(): Env $USER name unset, using process owner name '" + owner + "'"));

  setenv("USER", "someone-else", 1);
  // USER wins even when it differs from the owner; the mismatch is only logged, at level 3.
  ASSERT_EQ(tv_platform_usr(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "someone-else");
  EXPECT_TRUE(logged(3, "tv_platform_usr(): Process owner '" + owner +
                            "' and env $USER name 'someone-else' mismatch, using latter"));
  char tiny[4];
  // "someone-else" needs 13 bytes with its NUL and does not fit in 4.
  EXPECT_EQ(tv_platform_usr(tiny, sizeof tiny), EBUFFER);

  unsetenv("USER");
  setenv("LOGNAME", owner.c_str(), 1);
  ASSERT_EQ(tv_platform_usr(buf, sizeof buf), 0);
  EXPECT_EQ(owner, buf);

  char msg[128];
  EXPECT_EQ(tv_platform_is_current_user(owner.c_str(), msg, sizeof msg), 1);
  EXPECT_EQ(tv_platform_is_current_user("nobody-at-all", msg, sizeof msg), 0);
  EXPECT_EQ(std::string(msg), "Current user " + owner + " is different from specified user nobody-at-all");
  EXPECT_EQ(tv_platform_is_current_user("", msg, sizeof msg), 0);
  EXPECT_STREQ(msg, "Specified user is null or empty");
  // The message buffer is optional: a null one with size 0 still gets an answer.
  EXPECT_EQ(tv_platform_is_current_user(nullptr, nullptr, 0), 0);

  // The environment names nobody's identity.
  setenv("USER", "someone-else", 1);
  setenv("LOGNAME", "someone-else", 1);
  EXPECT_EQ(tv_platform_is_current_user("someone-else", nullptr, 0), 0);
  EXPECT_EQ(tv_platform_is_current_user(owner.c_str(), nullptr, 0), 1);
}

TEST_F(TvBasics, UserAndGroupNames) {
  char buf[64];
  ASSERT_EQ(tv_platform_get_process_uname(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, getpwuid(getuid())->pw_name);
  // Relies on no account having this uid. An unknown id is no error: the call succeeds and writes
  // the number as text.
  ASSERT_EQ(tv_platform_uname(3999999999u, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "3999999999");
  // errno 0 in the message means the lookup found no entry, as opposed to failing.
  EXPECT_TRUE(logged(4, "uname not found for uid [3999999999] errno [0]"));
  ASSERT_EQ(tv_platform_gname(0, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "root");
  ASSERT_EQ(tv_platform_gname(3999999999u, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "3999999999");
  // The user's primary group counts as membership. An unknown uid is a member of nothing and gives
  // 0, not an error code.
  EXPECT_EQ(tv_platform_is_uid_member_of_group(getuid(), getpwuid(getuid())->pw_gid), 1);
  EXPECT_EQ(tv_platform_is_uid_member_of_group(3999999999u, 0), 0);
  // Starts at 1, so a call that leaves it unset shows up unless the test itself runs as uid 1.
  uid_t uid = 1;
  EXPECT_EQ(tv_platform_uid(&uid), 0);
  EXPECT_EQ(uid, getuid());
}

TEST_F(TvBasics, SystemStrings) {
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  char buf[512];
  ASSERT_EQ(tv_platform_os(buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), std::string(u.sysname) + " " + u.release + " " + u.version);
  ASSERT_EQ(tv_platform_useragent(buf, sizeof buf, "gw", "1.0"), 0);
  EXPECT_EQ(std::string(buf), std::string("gw/1.0, (") + u.sysname + " " + u.release + ")");
  // The text needs 12 bytes besides the two names: 9 for "gw/1.0, (", a blank, a bracket and the
  // NUL. A buffer with 17 is still refused, so the call demands more room than the text fills.
  EXPECT_EQ(tv_platform_useragent(buf, strlen(u.sysname) + strlen(u.release) + 17, "gw", "1.0"), ERANGE);
  EXPECT_EQ(tv_platform_useragent(buf, sizeof buf, nullptr, "1"), EINVAL);
  char small[8];
  EXPECT_EQ(tv_platform_build_ver(small), 0);
  EXPECT_STREQ(small, "...");
  EXPECT_EQ(tv_platform_build_os(small), 0);
  EXPECT_EQ(tv_platform_os_str(small), 0);
  EXPECT_EQ(tv_platform_build_os(nullptr), 0);
  EXPECT_EQ(tv_platform_root(buf, sizeof buf), 0);
  EXPECT_EQ(buf[0], '/');
  EXPECT_EQ(tv_platform_hostname(buf, sizeof buf), 0);
  EXPECT_GT(strlen(buf), 0u);
  EXPECT_EQ(tv_platform_hostname(nullptr, 5), EINVAL);
  // Level 3 is accepted and 4 is refused with EINVAL.
  EXPECT_EQ(tv_platform_normalize_set_level(3), 0);
  EXPECT_EQ(tv_platform_normalize_set_level(4), EINVAL);
  EXPECT_STREQ(tv_exc2str(5), "UNKNOWN EXCEPTION");
  EXPECT_EQ(tv_str2exc("x"), -1);
  uint64_t bs = 0;
  EXPECT_EQ(tv_blocksize("/", &bs), 0);
  EXPECT_EQ(bs, 65536u);
}

TEST_F(TvBasics, MountsDrivesAndVolumes) {
  tv_mount* m = nullptr;
  ASSERT_EQ(tv_platform_mnt(&m), 0);
  bool root = false;
  // If several entries are mounted on "/", the last one decides the result. With no such entry
  // root stays false and the check below fails.
  for (tv_mount* p = m; p; p = p->next)
    if (strcmp(p->mount_point, "/") == 0) root = p->total_bytes > 0 && p->used_bytes <= p->total_bytes;
  EXPECT_TRUE(root);
  // Freeing the list also clears the caller's pointer, as it does for drives below.
  EXPECT_EQ(tv_platform_free_mnt(&m), 0);
  EXPECT_EQ(m, nullptr);

  tv_drive* d = nullptr;
  ASSERT_EQ(tv_platform_drives(&d), 0);
  EXPECT_STREQ(d->path, "/");
  EXPECT_EQ(d->next, nullptr);
  EXPECT_EQ(tv_platform_free_drives(&d), 0);
  EXPECT_EQ(d, nullptr);

  uint64_t frag = 0, avail = 0, total = 0;
  EXPECT_EQ(tv_volume_info("/", &frag, &avail, &total), 0);
  EXPECT_GT(frag, 0u);
  EXPECT_GE(total, avail);
  EXPECT_EQ(tv_volume_info("", &frag, &avail, &total), EINVAL);
  EXPECT_EQ(tv_volume_info("/", nullptr, &avail, &total), EINVAL);
  // A missing directory is reported as EIO, unlike an empty path, which counts as a bad argument.
  EXPECT_EQ(tv_volume_info("/no/such/dir", &frag, &avail, &total), EIO);
}

TEST_F(TvBasics, AutostackSlots) {
  tv_autostack_slot slots[2];
  // This state tells the first call that the slots, left uninitialized above, are not yet in use.
  int state = TV_AUTOSTACK_UNINIT;
  // Later checks compare against this starting count, so blocks already live elsewhere do not
  // matter.
  int64_t live = tv_autostack_live_count();
  void* a = tv_autostack_allocate("f", "file.c", 10, 64, slots, 2, &state);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(state, TV_AUTOSTACK_INUSE);
  EXPECT_EQ(tv_autostack_allocate("f", "file.c", 10, 64, slots, 2, &state), a);
  void* b = tv_autostack_allocate("f", "file.c", 20, 64, slots, 2, &state);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(tv_autostack_live_count(), live + 2);
  EXPECT_EQ(tv_autostack_allocate("f", "file.c", 30, 64, slots, 2, &state), nullptr);
  EXPECT_EQ(state, TV_AUTOSTACK_FAILED);
  EXPECT_TRUE(logged(1, "Out of stack slots at file.c::30 (f)"));
  EXPECT_EQ(tv_autostack_allocate("f", "file.c", 10, 64, slots, 2, &state), nullptr);
  EXPECT_EQ(tv_autostack_release_all(slots, 2, 1), 1);
  EXPECT_EQ(tv_autostack_live_count(), live);

  // The failed state has to be reset before the slots can be used again.
  state = TV_AUTOSTACK_UNINIT;
  tv_autostack_slot* s = tv_autostack_get_slot("g", "x.c", 5, slots, 2, 1, &state, 100);
  ASSERT_EQ(s, &slots[0]);
  EXPECT_EQ(tv_autostack_get_slot("g", "x.c", 5, slots, 2, 1, &state, 50), &slots[0]);
  EXPECT_EQ(tv_autostack_get_slot("g", "x.c", 5, slots, 2, 1, &state, 200), &slots[1]);
  EXPECT_EQ(tv_autostack_get_slot("g", "x.c", 6, slots, 2, 0, &state, 1), nullptr);
  EXPECT_EQ(state, TV_AUTOSTACK_FAILED);
  EXPECT_TRUE(logged(1, "Out of stack memory before x.c::6 (g)"));
}

// Waits for the child and returns its exit code, or -1 if it did not exit normally, for example
// when a signal ended it.
int child_status(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST_F(TvBasics, ExecutionSearchesThePath) {
  // Holds no PATH, so finding "sh" cannot depend on the environment passed to the new program.
  // Exit code 7 shows that QB_VALUE arrived there.
  char* env[] = {(char*)"QB_VALUE=7", nullptr};
  pid_t pid = 0;
  ASSERT_EQ(tv_fork(&pid), 0);
  if (pid == 0) {
    char* argv[] = {(char*)"sh", (char*)"-c", (char*)"exit $QB_VALUE", nullptr};
    tv_execve("sh", argv, env);
    // Reached only if the exec returned. _exit keeps the child from running the parent's exit
    // handlers and flushing its copied stdio buffers.
    _exit(99);
  }
  EXPECT_EQ(child_status(pid), 7);

  ASSERT_EQ(tv_fork(&pid), 0);
  if (pid == 0) {
    tv_execl("sh", "sh", "-c", "exit 5", (char*)nullptr);
    _exit(99);
  }
  EXPECT_EQ(child_status(pid), 5);

  ASSERT_EQ(tv_fork(&pid), 0);
  if (pid == 0) {
    // The environment follows the null that ends the argument list.
    tv_execle("/bin/sh", "sh", "-c", "exit $QB_VALUE", (char*)nullptr, env);
    _exit(99);
  }
  EXPECT_EQ(child_status(pid), 7);

  char* argv[] = {(char*)"x", nullptr};
  // These calls need no fork: a failed exec returns the error code and leaves this process
  // running.
  EXPECT_EQ(tv_execve("no-such-program-qb", argv, env), ENOENT);
  EXPECT_EQ(tv_execv("no-such-program-qb", argv), ENOENT);
  EXPECT_EQ(tv_execve(nullptr, argv, env), EINVAL);

  // A program in the working directory is not found through the default path.
  ASSERT_EQ(tv_fork(&pid), 0);
  if (pid == 0) {
    char dir[] = "/tmp/tvbasics_exec_XXXXXX";
    // Exit codes tell the outcomes apart: 98 for failed setup, 3 if the script ran, 97 for a wrong
    // error and 42 for the expected ENOENT.
    if (!mkdtemp(dir) || chdir(dir) != 0) _exit(98);
    FILE* f = fopen("qbprog", "w");
    fputs("#!/bin/sh\nexit 3\n", f);
    fclose(f);
    chmod("qbprog", 0755);
    // Without PATH the search falls back to the default path, which must not include the working
    // directory.
    unsetenv("PATH");
    char* pargv[] = {(char*)"qbprog", nullptr};
    int rc = tv_execve("qbprog", pargv, env);
    unlink("qbprog");
    chdir("/");
    rmdir(dir);
    _exit(rc == ENOENT ? 42 : 97);
  }
  EXPECT_EQ(child_status(pid), 42);

  // A variadic call cannot take a vector, so the elements are spelled out one by one in the call
  // below.
  std::vector<const char*> many(101, "a");
  // 101 arguments do not fit: refused before anything runs.
  EXPECT_EQ(tv_execl("sh", many[0], many[1], many[2], many[3], many[4], many[5], many[6], many[7], many[8],
                     many[9], many[10], many[11], many[12], many[13], many[14], many[15], many[16], many[17],
                     many[18], many[19], many[20], many[21], many[22], many[23], many[24], many[25], many[26],
                     many[27], many[28], many[29], many[30], many[31], many[32], many[33], many[34], many[35],
                     many[36], many[37], many[38], many[39], many[40], many[41], many[42], many[43], many[44],
                     many[45], many[46], many[47], many[48], many[49], many[50], many[51], many[52], many[53],
                     many[54], many[55], many[56], many[57], many[58], many[59], many[60], many[61], many[62],
                     many[63], many[64], many[65], many[66], many[67], many[68], many[69], many[70], many[71],
                     many[72], many[73], many[74], many[75], many[76], many[77], many[78], many[79], many[80],
                     many[81], many[82], many[83], many[84], many[85], many[86], many[87], many[88], many[89],
                     many[90], many[91], many[92], many[93], many[94], many[95], many[96], many[97], many[98],
                     many[99], many[100], (char*)nullptr),
            ERANGE);
}

}  // namespace
