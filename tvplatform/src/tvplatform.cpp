/*
 * Platform basics: initialisation count, byte order, system and build names,
 * host/user/group names, locale, mounts, volume sizes, signal names, aligned
 * memory, autostack slots and program execution (Linux layer).
 * Threads: the counters are process-wide; callers initialise from one thread.
 * User and group lookups go through the system databases.
 * Input: environment variables (USER, LOGNAME, PATH), signal names, paths.
 */
#include "tv_basics.h"
#include "tvplatform_internal.h"

#include "tv_errno.h"
#include "tv_log.h"
#include "tv_path.h"
#include "tv_string.h"

#include <ctype.h>
#include <errno.h>
#include <grp.h>
#include <locale.h>
#include <malloc.h>
#include <mntent.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>

// Pages mapped by tv_pages_alloc may hold the only pointers to allocated
// blocks: under the leak checker they are registered for it to scan.
#if defined(__SANITIZE_ADDRESS__)
#define TV_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TV_LEAK_CHECKED 1
#endif
#endif
#ifdef TV_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

#define TVPLATFORM_SRC "tvplatform/src/tvplatform"

namespace {

// Depth of nested tv_platform_init calls. It is a plain int, so it relies on init and fini being
// called from one thread.
int g_init_count = 0;
// Goes up by one for each block tv_autostack_allocate obtains and down by one for each block
// tv_autostack_release_all frees. It is atomic because threads with their own slot arrays share
// it.
std::atomic<int64_t> g_autostack_live{0};

/* Installation root on this platform (the product's /Library folder elsewhere). */
constexpr const char* PLATFORM_ROOT = "/opt/tovask";
constexpr const char* BUILD_OS = "Linux";
constexpr const char* OS_STR = "Linux";
/* No "." : a program in the working directory must not shadow a system one. */
constexpr const char* DEFAULT_EXEC_PATH = "/bin:/usr/bin";
// Counts argv[0] but not the closing null, which is why the array in exec_collect has one entry
// more.
constexpr int MAX_EXEC_ARGS = 100;

// One row serves both directions, number to name and name to number. Names must keep their "SIG"
// prefix, since tv_str2signal skips the first three characters without looking at them.
struct signal_name {
  int sig;
  const char* name;
};

/* Built from the symbolic constants, so the numbers are this system's. */
const signal_name SIGNALS[] = {
    {SIGHUP, "SIGHUP"},     {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"},     {SIGILL, "SIGILL"},
    {SIGTRAP, "SIGTRAP"},   {SIGABRT, "SIGABRT"},
#ifdef SIGEMT
    {SIGEMT, "SIGEMT"},
#endif
    {SIGFPE, "SIGFPE"},     {SIGKILL, "SIGKILL"}, {SIGBUS, "SIGBUS"},       {SIGSEGV, "SIGSEGV"},
    {SIGSYS, "SIGSYS"},     {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"},     {SIGTERM, "SIGTERM"},
    {SIGURG, "SIGURG"},     {SIGSTOP, "SIGSTOP"}, {SIGTSTP, "SIGTSTP"},     {SIGCONT, "SIGCONT"},
    {SIGCHLD, "SIGCHLD"},   {SIGTTIN, "SIGTTIN"}, {SIGTTOU, "SIGTTOU"},     {SIGIO, "SIGIO"},
    {SIGXCPU, "SIGXCPU"},   {SIGXFSZ, "SIGXFSZ"}, {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},
    {SIGWINCH, "SIGWINCH"},
#ifdef SIGINFO
    {SIGINFO, "SIGINFO"},
#endif
    {SIGUSR1, "SIGUSR1"},   {SIGUSR2, "SIGUSR2"},
};

const char* errtext(int err, char* buf, size_t size) { return tv_platform_errstr_inline(err, buf, size); }

// Gathers the char* arguments up to the first null into an argv on the stack, then hands over to
// tv_execv or tv_execve. The first variadic argument becomes argv[0]; prog is not added to the
// list. It returns only on failure, with an errno value.
int exec_collect(const char* prog, va_list ap, bool with_env) {
  char* argv[MAX_EXEC_ARGS + 1];
  int n = 0;
  for (;;) {
    char* a = va_arg(ap, char*);
    if (!a) break;
    // Tested before the store, so index 100 stays free for the null: 100 arguments pass, and a
    // 101st ends the call with ERANGE before anything is executed.
    if (n == MAX_EXEC_ARGS) return ERANGE;
    argv[n++] = a;
  }
  argv[n] = nullptr;
  if (with_env) {
    // The environment pointer sits behind the null that ends the arguments, so it can be read only
    // after the loop has consumed that null.
    char* const* envp = va_arg(ap, char* const*);
    return tv_execve(prog, argv, envp);
  }
  return tv_execv(prog, argv);
}

}  // namespace

extern "C" {

// Calls may nest. Only the step from 0 to 1 fills the path store; once the count is back at 0, the
// next call fills it again.
int tv_platform_init(void) {
  /* Fill the executable path store before any other thread can read it. */
  if (g_init_count++ == 0) tv_path_executable_path(nullptr, 0);
  return 0;
}

int tv_platform_fini(void) {
  // An unmatched call is refused, so the count cannot go below zero and upset the first-call test
  // in tv_platform_init.
  if (g_init_count == 0) return EINVAL;
  --g_init_count;
  return 0;
}

int tv_platform_thread_init(void) { return 0; }

// Turns host order into big-endian order. On a little-endian machine 0x0102030405060708 becomes
// 0x0807060504030201; on a big-endian one the value is returned unchanged.
uint64_t tv_htonll(uint64_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return __builtin_bswap64(v);
#else
  return v;
#endif
}

// Swapping the bytes twice restores the value, so one function serves both directions.
uint64_t tv_ntohll(uint64_t v) { return tv_htonll(v); }

int tv_platform_root(char* buf, size_t size) {
  return tv_str_nto(buf, PLATFORM_ROOT, (size_t)-1, size, nullptr);
}

int tv_platform_build_ver(char* out) {
  if (out) memcpy(out, "...", 4);
  return 0;
}

// No size is passed, so out must have room for the name and its terminator, six bytes for "Linux".
// A null out is accepted and still yields 0.
int tv_platform_build_os(char* out) {
  if (out) memcpy(out, BUILD_OS, strlen(BUILD_OS) + 1);
  return 0;
}

int tv_platform_os_str(char* out) {
  if (out) memcpy(out, OS_STR, strlen(OS_STR) + 1);
  return 0;
}

// Asks the running kernel, so the result can differ between machines, while tv_platform_os_str
// gives a constant.
int tv_platform_os(char* buf, size_t size) {
  struct utsname u;
  if (uname(&u) != 0) return errno;
  return tv_str_printf_to(buf, size, nullptr, "%s %s %s", u.sysname, u.release, u.version);
}

int tv_platform_useragent(char* buf, size_t size, const char* product, const char* version) {
  if (!product || !version) return EINVAL;
  struct utsname u;
  if (uname(&u) != 0) return errno;
  if (size < strlen(u.sysname) + strlen(u.release) + 18) return ERANGE;
  return tv_str_printf_to(buf, size, nullptr, "%s/%s, (%s %s)", product, version, u.sysname, u.release);
}

int tv_platform_hostname(char* buf, size_t size) {
  if (!buf) return EINVAL;
  if (gethostname(buf, size) != 0) return errno;
  // POSIX leaves open whether a truncated host name is terminated, so the last byte is forced to
  // null. The size test keeps a zero size from indexing before the buffer.
  if (size) buf[size - 1] = '\0';
  char domain[256];
  if (getdomainname(domain, sizeof domain) != 0) return errno;
  return 0;
}

// Gives the database name, or the uid in decimal when no entry is found, such as "1234" for uid
// 1234. The fallback also returns 0, so a caller can't tell from the result which of the two it
// got.
int tv_platform_uname(uid_t uid, char* buf, size_t size) {
  // getpwuid returns null both for a missing entry and for a failed look-up. Clearing errno first
  // lets the log line show which it was.
  errno = 0;
  struct passwd* pw = getpwuid(uid);
  if (pw) return tv_str_nto(buf, pw->pw_name, (size_t)-1, size, nullptr);
  tv_log_msg(4, TVPLATFORM_SRC, __LINE__, "uname not found for uid [%u] errno [%d]", (unsigned)uid, errno);
  tv_str_printf_to(buf, size, nullptr, "%u", (unsigned)uid);
  return 0;
}

// Uses the real uid, so a set-uid program reports the user who started it rather than the file's
// owner.
int tv_platform_get_process_uname(char* buf, size_t size) { return tv_platform_uname(getuid(), buf, size); }

// Works like tv_platform_uname: the group's name, or the decimal gid with a result of 0 when the
// look-up finds nothing.
int tv_platform_gname(gid_t gid, char* buf, size_t size) {
  errno = 0;
  struct group* gr = getgrgid(gid);
  if (gr) return tv_str_nto(buf, gr->gr_name, (size_t)-1, size, nullptr);
  tv_log_msg(4, TVPLATFORM_SRC, __LINE__, "gname not found for uid [%u] errno [%d]", (unsigned)gid, errno);
  tv_str_printf_to(buf, size, nullptr, "%u", (unsigned)gid);
  return 0;
}

int tv_platform_is_uid_member_of_group(uid_t uid, gid_t gid) {
  struct passwd* pw = getpwuid(uid);
  // The primary group is recorded in the user's own entry and is often absent from the group's
  // member list, so it needs its own test.
  if (pw && pw->pw_gid == gid) return 1;
  struct group* gr = getgrgid(gid);
  if (!gr || !gr->gr_mem) return 0;
  for (char** m = gr->gr_mem; *m; ++m) {
    // Members are listed by name, so each is mapped back to a uid before comparing. This also
    // matches a second account name that shares the uid; names without a user entry are passed
    // over.
    struct passwd* mp = getpwnam(*m);
    if (mp && mp->pw_uid == uid) return 1;
  }
  return 0;
}

int tv_platform_uid(uid_t* uid) {
  if (uid) *uid = getuid();
  return 0;
}

// Takes the name from USER, then from LOGNAME, then from the real uid's database entry. The entry
// is looked up even when the environment supplied a name, but then only to log a mismatch: the
// environment's value wins. The result therefore must not serve as proof of identity;
// tv_platform_is_current_user takes the database route for that.
int tv_platform_usr(char* buf, size_t size) {
  if (!buf) return EINVAL;
  if (size) buf[0] = '\0';
  int rc = 0;
  bool have_env = false, logname_unset = false, user_unset = true;
  const char* user = getenv("USER");
  if (user && *user) {
    user_unset = false;
    rc = tv_str_nto(buf, user, (size_t)-1, size, nullptr);
    have_env = rc == 0;
  } else {
    const char* logname = getenv("LOGNAME");
    if (!logname) {
      logname_unset = true;
    } else {
      rc = tv_str_nto(buf, logname, (size_t)-1, size, nullptr);
      have_env = rc == 0;
    }
  }
  if (rc == 0) {
    errno = 0;
    struct passwd* pw = getpwuid(getuid());
    if (!pw) {
      // An errno still at zero means the look-up worked but found no entry, which is reported as
      // ENOENT.
      int e = errno ? errno : ENOENT;
      tv_log_msg(3, TVPLATFORM_SRC, __LINE__, "%s(): Failed to getpwuid()", "tv_platform_usr");
      // This flag is set only after USER gave nothing and LOGNAME was missing, so here it means
      // that no name exists at all. Otherwise the name already in buf is kept and the call
      // succeeds without the database.
      if (logname_unset)
        rc = e;
      else
        return 0;
    } else if (!have_env) {
      if (user_unset && logname_unset)
        tv_log_msg(4, TVPLATFORM_SRC, __LINE__, "%s(): Env $USER name unset, using process owner name '%s'",
                   "tv_platform_usr", pw->pw_name);
      rc = tv_str_nto(buf, pw->pw_name, (size_t)-1, size, nullptr);
      if (rc == 0) return 0;
    } else {
      if (strcmp(buf, pw->pw_name) != 0)
        tv_log_msg(3, TVPLATFORM_SRC, __LINE__,
                   "%s(): Process owner '%s' and env $USER name '%s' mismatch, using latter",
                   "tv_platform_usr", pw->pw_name, buf);
      return 0;
    }
  }
  char text[256];
  tv_log_msg(1, TVPLATFORM_SRC, __LINE__, "Failed to resolve user name, errno:%d, err desc:%s", rc,
             errtext(rc, text, sizeof text));
  return rc;
}

// Returns 1 only for an exact match. A null name, a failed look-up and a different user all return
// 0, and only the text in msg tells them apart.
int tv_platform_is_current_user(const char* name, char* msg, size_t msg_size) {
  if (!name || !*name) {
    if (msg) tv_str_printf_to(msg, msg_size, nullptr, "Specified user is null or empty");
    return 0;
  }
  /* Identity from the real uid's entry: USER and LOGNAME are anyone's to set. */
  char cur[256];
  int rc = tv_platform_get_process_uname(cur, sizeof cur);
  if (rc != 0) {
    if (msg) tv_str_printf_to(msg, msg_size, nullptr, "Error retrieving current user: %d", rc);
    return 0;
  }
  if (strcmp(cur, name) != 0) {
    if (msg)
      tv_str_printf_to(msg, msg_size, nullptr, "Current user %s is different from specified user %s", cur,
                       name);
    return 0;
  }
  return 1;
}

int tv_platform_parse_locale(const char* name, tv_locale* out) {
  if (!name || !out) return ELOCALE;
  memset(out, 0, sizeof *out);
  // "en_US.UTF-8" fills all three fields, and the codeset stops before any "@". "C" and "C.UTF-8"
  // contain no underscore, so the whole name lands in language and n is 1. "en_US" gives 2 and is
  // refused, as is an empty name. Each field needs room for 128 characters and a terminator.
  int n = sscanf(name, "%128[^_]_%128[^.].%128[^@]", out->language, out->territory, out->codeset);
  return (n == 1 || n == 3) ? 0 : ELOCALE;
}

int tv_platform_getlocale(tv_locale* out) {
  // A null locale argument only queries. A program that has never set a locale gets "C".
  const char* name = setlocale(LC_ALL, nullptr);
  if (!name) return ELOCALE;
  return tv_platform_parse_locale(name, out);
}

int tv_platform_normalize_set_level(unsigned level) { return level < 4 ? 0 : EINVAL; }
int tv_platform_normalize_user_name(const char*, char*, size_t) { return 0; }
int tv_platform_normalize_user_name_ex(const char*, char*, size_t, int) { return 0; }

// Builds a list with the single entry "/". The zeroed node has a null next, which ends the list;
// the caller releases it with tv_platform_free_drives.
int tv_platform_drives(tv_drive** out) {
  if (!out) return EINVAL;
  *out = static_cast<tv_drive*>(calloc(1, sizeof(tv_drive)));
  if (!*out) return errno ? errno : ENOMEM;
  return tv_str_nto((*out)->path, "/", (size_t)-1, sizeof(*out)->path, nullptr);
}

int tv_platform_free_drives(tv_drive** list) {
  if (!list) return 0;
  for (tv_drive* d = *list; d;) {
    // next has to be read before the node that holds it is freed.
    tv_drive* next = d->next;
    free(d);
    d = next;
  }
  *list = nullptr;
  return 0;
}

// Returns the mounts as a linked list in the order of the mount table, to be released with
// tv_platform_free_mnt. If a node can't be allocated, the part already built is freed and *out is
// null again.
int tv_platform_mnt(tv_mount** out) {
  if (!out) return EINVAL;
  *out = nullptr;
  FILE* f = setmntent("/proc/self/mounts", "r");
  if (!f) return errno;
  // link holds the address where the next node must be stored: first out itself, then the next
  // field of the last node. The first mount thus needs no special case, and the list is complete
  // after each step.
  tv_mount** link = out;
  struct mntent ent;
  char strings[3 * TV_PATH_TEXT_MAX];
  while (getmntent_r(f, &ent, strings, sizeof strings)) {
    auto* m = static_cast<tv_mount*>(calloc(1, sizeof(tv_mount)));
    if (!m) {
      // Saved at once, because closing the table and freeing the list may change errno.
      int e = errno;
      endmntent(f);
      tv_platform_free_mnt(out);
      return e;
    }
    // The entry's pointers lead into the strings buffer, which the next getmntent_r call
    // overwrites, so the texts are copied into the node.
    tv_str_nto(m->device, ent.mnt_fsname, (size_t)-1, sizeof m->device, nullptr);
    tv_str_nto(m->mount_point, ent.mnt_dir, (size_t)-1, sizeof m->mount_point, nullptr);
    tv_str_nto(m->fs_type, ent.mnt_type, (size_t)-1, sizeof m->fs_type, nullptr);
    struct statvfs st;
    // A mount that can't be queried stays in the list, with its sizes left at the zeros from
    // calloc.
    if (statvfs(ent.mnt_dir, &st) == 0) {
      // Block counts are in units of f_frsize, with f_bsize as the fallback when that is zero.
      // With 4096-byte units, 1000 blocks, 400 free and 350 available, the total is 4096000, used
      // 2457600 and available 1433600. Used and available needn't add up to the total, since
      // f_bfree includes blocks reserved for privileged users.
      uint64_t bs = st.f_frsize ? st.f_frsize : st.f_bsize;
      m->total_bytes = st.f_blocks * bs;
      m->used_bytes = bs * (st.f_blocks - st.f_bfree);
      m->available_bytes = bs * st.f_bavail;
      m->file_nodes = st.f_files;
    }
    *link = m;
    link = &m->next;
  }
  endmntent(f);
  return 0;
}

int tv_platform_free_mnt(tv_mount** list) {
  if (!list) return 0;
  for (tv_mount* m = *list; m;) {
    tv_mount* next = m->next;
    free(m);
    m = next;
  }
  *list = nullptr;
  return 0;
}

// Both counts are in units of *frag_size, so available bytes are *frag_size times *avail_blocks.
// Any statvfs failure is reported as EIO, with the outputs left untouched.
int tv_volume_info(const char* path, uint64_t* frag_size, uint64_t* avail_blocks, uint64_t* total_blocks) {
  if (!path || !*path || !frag_size || !avail_blocks || !total_blocks) return EINVAL;
  struct statvfs st;
  if (statvfs(path, &st) != 0) return EIO;
  *frag_size = st.f_frsize;
  *avail_blocks = st.f_bavail;
  *total_blocks = st.f_blocks;
  return 0;
}

// Returns a constant string that must not be freed. Numbers outside 1 to 31, real-time signals
// among them, skip the table; a signal in range without a row gets the same fallback text.
const char* tv_signal2str(int sig) {
  if (sig >= 1 && sig <= 31)
    for (const auto& s : SIGNALS)
      if (s.sig == sig) return s.name;
  return "UNKNOWN SIGNAL";
}

int tv_str2signal(const char* name) {
  if (name) {
    // Case and the "SIG" prefix don't matter: "SIGTERM", "sigterm" and "term" all leave "term" to
    // compare.
    const char* bare = strncasecmp(name, "SIG", 3) == 0 ? name + 3 : name;
    // IOT is a second name for SIGABRT. It is handled here because the table keeps one name per
    // number, which tv_signal2str returns.
    if (strcasecmp(bare, "IOT") == 0) return SIGABRT;
    for (const auto& s : SIGNALS)
      if (strcasecmp(bare, s.name + 3) == 0) return s.sig;
  }
  tv_log_msg(1, TVPLATFORM_SRC, __LINE__, "unrecognized signame %s", name ? name : "(null)");
  return -1;
}

const char* tv_exc2str(int) { return "UNKNOWN EXCEPTION"; }
int tv_str2exc(const char*) { return -1; }

// Reports 64 KiB whatever the path, the same value tv_memalign uses as its default alignment.
int tv_blocksize(const char*, uint64_t* size) {
  if (size) *size = 65536;
  return 0;
}

// The pages arrive zeroed. Null means failure, which includes a size of 0. Release them with
// tv_pages_free, not free.
void* tv_pages_alloc(size_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
#ifdef TV_LEAK_CHECKED
  __lsan_register_root_region(p, size);
#endif
  return p;
}

void tv_pages_free(void* block, size_t size) {
  if (!block) return;
#ifdef TV_LEAK_CHECKED
  // The size must be the one given to tv_pages_alloc. The region is taken off the leak checker's
  // list before it is unmapped, so that the checker never scans memory that is gone.
  __lsan_unregister_root_region(block, size);
#endif
  munmap(block, size);
}

// Has malloc serve large requests, from 128 KiB up, with mappings of their own, which go back to
// the system as soon as they are freed.
void tv_mem_server_settings(void) {
  // A fixed bound also ends the allocator's own raising of it.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

namespace {
constexpr int kReleaseFns = 8;
// Filled from the front and never cleared, so a registered function stays registered for the life
// of the process.
std::atomic<void (*)(void)> g_release_fns[kReleaseFns];
}  // namespace

int tv_mem_release_add(void (*fn)(void)) {
  for (auto& slot : g_release_fns) {
    void (*expected)(void) = nullptr;
    // A failed exchange leaves the slot's occupant in expected, so the second test spots a
    // function that is already registered and adding it twice makes one entry. The strong form
    // matters: a spurious failure would pass over a free slot. A ninth distinct function gets
    // ENOSPC.
    if (slot.compare_exchange_strong(expected, fn) || expected == fn) return 0;
  }
  return ENOSPC;
}

// The registered functions run first, so that whatever they free can be handed back to the system
// by the trim that follows.
void tv_mem_release(void) {
  for (auto& slot : g_release_fns) {
    if (auto fn = slot.load()) fn();
  }
  malloc_trim(0);
}

// Allocates more than asked, aligns a pointer inside that space and keeps the malloc pointer in
// the word just before the block, where tv_aligned_free finds it. An align of 0 means 65536; other
// values must be powers of two. The caller must not pass the block to free.
int tv_memalign(void** out, size_t align, size_t size) {
  if (!out) return EINVAL;
  *out = nullptr;
  if (align == 0) align = 65536;
  if ((align & (align - 1)) != 0) {
    tv_log_msg(1, TVPLATFORM_SRC, __LINE__, "Block alignment must be to a power of 2");
    return EINVAL;
  }
  size_t rounded = (size + align - 1) & ~(align - 1);
  // The first test catches a round-up that wrapped: SIZE_MAX with align 64 rounds to 0. The second
  // keeps the sum passed to malloc from wrapping.
  if (rounded < size || rounded > SIZE_MAX - align - sizeof(void*)) {
    tv_log_msg(1, TVPLATFORM_SRC, __LINE__, "Error allocating aligned memory, err = %d", ENOMEM);
    return ENOMEM;
  }
  errno = 0;
  void* raw = malloc(align + rounded + sizeof(void*));
  if (!raw) {
    int e = errno ? errno : ENOMEM;
    tv_log_msg(1, TVPLATFORM_SRC, __LINE__, "Error allocating aligned memory, err = %d", e);
    return e;
  }
  // Skipping one word before aligning guarantees room for the saved pointer. With align 64, size
  // 100 and raw at 0x1010, 200 bytes are allocated, start is 0x1018, block is 0x1040 and raw is
  // stored at 0x1038. The 128 usable bytes end at 0x10C0, inside the allocation's end at 0x10D8.
  uintptr_t start = (uintptr_t)raw + sizeof(void*);
  uintptr_t block = (start + align - 1) & ~(uintptr_t)(align - 1);
  ((void**)block)[-1] = raw;
  memset((void*)block, 0, rounded);
  *out = (void*)block;
  return 0;
}

// Accepts only blocks from tv_memalign, since it reads the word before the block. Unlike free, it
// reports a null pointer as EINVAL.
int tv_aligned_free(void* block) {
  if (!block) return EINVAL;
  free(((void**)block)[-1]);
  return 0;
}

// Gives each source line one zeroed block that lasts until tv_autostack_release_all. A line
// reached again, as in a loop, gets its earlier block back with the contents kept. Running out of
// slots or memory sets the state to failed, and later calls with that state return null.
void* tv_autostack_allocate(const char* func, const char* file, int line, size_t size,
                            tv_autostack_slot* slots, int nslots, int* state) {
  if (!state || !slots) return nullptr;
  if (*state == TV_AUTOSTACK_UNINIT) {
    // The array may hold garbage until its first use, so the caller has to set only *state to
    // TV_AUTOSTACK_UNINIT beforehand.
    memset(slots, 0, sizeof(*slots) * (size_t)nslots);
    *state = TV_AUTOSTACK_INUSE;
  }
  if (*state != TV_AUTOSTACK_INUSE) return nullptr;
  for (int i = 0; i < nslots; ++i) {
    tv_autostack_slot& s = slots[i];
    if (s.key == line) return s.memory;
    // Key 0 marks a free slot, so line must not be 0. Slots fill from the front, so the first free
    // one also proves that this line has no block yet.
    if (s.key != 0) continue;
    // A zero size becomes one byte, so a null result can only mean that memory ran out.
    s.memory = calloc(1, size ? size : 1);
    if (!s.memory) {
      tv_log_msg(1, TVPLATFORM_SRC, __LINE__, "Out of stack memory at %s::%d (%s)", file, line, func);
      *state = TV_AUTOSTACK_FAILED;
      return nullptr;
    }
    s.key = line;
    s.size = size;
    ++g_autostack_live;
    return s.memory;
  }
  tv_log_msg(1, TVPLATFORM_SRC, __LINE__, "Out of stack slots at %s::%d (%s)", file, line, func);
  *state = TV_AUTOSTACK_FAILED;
  return nullptr;
}

// Hands out the slot itself and allocates nothing, leaving the memory field to the caller. With
// search at 0 it looks at no slot: it logs, marks the state failed and returns null.
tv_autostack_slot* tv_autostack_get_slot(const char* func, const char* file, int line,
                                         tv_autostack_slot* slots, int nslots, int search, int* state,
                                         size_t size) {
  if (!state || !slots) return nullptr;
  if (*state == TV_AUTOSTACK_UNINIT) {
    memset(slots, 0, sizeof(*slots) * (size_t)nslots);
    *state = TV_AUTOSTACK_INUSE;
  }
  if (*state != TV_AUTOSTACK_INUSE) {
    *state = TV_AUTOSTACK_FAILED;
    return nullptr;
  }
  if (search) {
    for (int i = 0; i < nslots; ++i) {
      tv_autostack_slot& s = slots[i];
      // Slots fill from the front, so a free one ends the search. A slot of the same line is taken
      // again only if its recorded size covers the request; otherwise the search moves on.
      if (s.key == 0 || (s.key == line && s.size >= size)) {
        s.key = line;
        s.size = size;
        return &s;
      }
    }
  }
  tv_log_msg(1, TVPLATFORM_SRC, __LINE__,
             search ? "Out of stack slots at %s::%d (%s)" : "Out of stack memory before %s::%d (%s)", file,
             line, func);
  *state = TV_AUTOSTACK_FAILED;
  return nullptr;
}

// Does nothing when flag is 0 and returns 1 either way. It doesn't look at the state, so blocks
// obtained before a failure are freed too.
int tv_autostack_release_all(tv_autostack_slot* slots, int nslots, int flag) {
  if (flag && slots) {
    for (int i = 0; i < nslots; ++i) {
      if (slots[i].memory) {
        free(slots[i].memory);
        --g_autostack_live;
      }
      // Clearing the slot keeps a second release from freeing the same block again.
      slots[i] = tv_autostack_slot{};
    }
  }
  return 1;
}

int64_t tv_autostack_live_count(void) { return g_autostack_live.load(); }

// Returns 0 in both processes on success; they are told apart by *pid, which is 0 in the child.
int tv_fork(pid_t* pid) {
  pid_t p = fork();
  if (p < 0) return errno;
  if (pid) *pid = p;
  return 0;
}

// A prog without a slash is searched for along PATH. Control comes back only when the program
// could not be started.
int tv_execv(const char* prog, char* const argv[]) {
  if (!prog) return EINVAL;
  execvp(prog, argv);
  return errno;
}

// Like tv_execv, but with an environment for the new program. A bare name is tried in each PATH
// directory in turn, and the call returns only if none of them worked.
int tv_execve(const char* prog, char* const argv[], char* const envp[]) {
  if (!envp) return tv_execv(prog, argv);
  if (!prog) return EINVAL;
  if (!*prog || strchr(prog, '/')) {
    execve(prog, argv, envp);
    return errno;
  }
  // The search uses the PATH of the calling process, not one that envp may contain.
  const char* path = getenv("PATH");
  if (!path || !*path) path = DEFAULT_EXEC_PATH;
  bool eacces = false;
  int last = ENOENT;
  const char* p = path;
  for (;;) {
    const char* colon = strchr(p, ':');
    size_t dlen = colon ? (size_t)(colon - p) : strlen(p);
    char cand[2048];
    // Leaves one byte of cand for the terminator. Candidates that are too long are skipped, and so
    // are empty PATH entries, which execvp would take as the working directory: "/bin::/usr/bin"
    // tries two places.
    if (dlen > 0 && dlen + 1 + strlen(prog) <= 2047) {
      memcpy(cand, p, dlen);
      cand[dlen] = '/';
      strcpy(cand + dlen + 1, prog);
      execve(cand, argv, envp);
      last = errno;
      // Remembered because a later directory usually ends in ENOENT, which would hide that the
      // program was found but could not be run.
      eacces |= last == EACCES;
    }
    if (!colon) break;
    p = colon + 1;
  }
  return eacces ? EACCES : last;
}

int tv_execl(const char* prog, ...) {
  va_list ap;
  va_start(ap, prog);
  int rc = exec_collect(prog, ap, false);
  va_end(ap);
  return rc;
}

int tv_execle(const char* prog, ...) {
  va_list ap;
  va_start(ap, prog);
  int rc = exec_collect(prog, ap, true);
  va_end(ap);
  return rc;
}

// Works on a copy, so the caller's ap is not advanced and remains the caller's to end.
int tv_execvl(const char* prog, va_list ap) {
  va_list cp;
  va_copy(cp, ap);
  int rc = exec_collect(prog, cp, false);
  va_end(cp);
  return rc;
}

int tv_execvle(const char* prog, va_list ap) {
  va_list cp;
  va_copy(cp, ap);
  int rc = exec_collect(prog, cp, true);
  va_end(cp);
  return rc;
}

}  // extern "C"
