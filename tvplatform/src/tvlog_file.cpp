// The log facility's file sink (rotating numbered files, or standard
// error) and syslog sink.
//
// Any thread logs. One mutex orders the repeat filter and the writes so
// that lines never interleave and the repeat count stays exact; rotation
// additionally takes log_filelock, so tv_log_rotate from outside and the
// writers agree. A message that arrives while its own thread is already
// inside the sink (a fault in the middle of a write) is written without
// the lock. The previous file stays open until the next rotation.
// Messages are the libraries' own formats; outside text only as arguments.
#include "tv_log_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "tv_errno.h"
#include "tv_file.h"
#include "tv_path.h"
#include "tv_thread.h"
#include "tv_time.h"
#include "tvlog_sinks.h"
#include "tvplatform_internal.h"

namespace {

// Writes log lines to numbered files, standard error or syslog. tv_log_init settles the path and
// opens the first file through tv_log_rotate, which leaves the choice of number to
// tv_log_openfile. After that a line runs from tv_log_file_vmsg through the repeat filter to
// emit_line, which adds the header and asks for a rotation once enough bytes have gone out. The
// current descriptor lives in flog and the one before it in last_flog; tv_log_file_cleanup closes
// both, after which tv_log_init can run again.
constexpr uint64_t kDefaultMaxSize = 10485760;  // 10 MiB
constexpr int kDefaultMaxCount = 9;
constexpr int kMaxCount = 250;
// The file size is looked at once per this many bytes written, not per line, so a file can pass
// its limit by about this much.
constexpr uint64_t kRotateCheckBytes = 65536;
// With the four characters of a tag such as "ERR " this makes 4093, exactly kLineMax, so emit_line
// cuts nothing from a full message.
constexpr size_t kFileMessageMax = 4089;
constexpr size_t kSyslogMessageMax = 4091;
constexpr size_t kLastTextSize = 4352;
constexpr size_t kLineMax = 4093;
constexpr size_t kHeaderMax = 256;
constexpr size_t kBasenameMax = 2043;
constexpr size_t kExtensionMax = 6;
constexpr unsigned long kSizeSuffixMax = 536870911;

char g_log_file_basename[TV_LOG_PATH_SIZE];
std::atomic<int> flog{-1};
std::atomic<int> last_flog{-1};
// Separate from the flag of the same name in tvlog.cpp, as both sit in unnamed namespaces;
// tv_log_init sets this one for the path "-".
std::atomic<bool> log_to_stderr{false};
std::atomic<uint64_t> max_logfile_size{kDefaultMaxSize};
std::atomic<int> max_logfile_count{kDefaultMaxCount};
tv_mutex log_filelock;
bool log_filelock_ready = false;
std::atomic<pid_t> mypid{0};
std::atomic<bool> syslog_open{false};

// Repeat filter and growth counter, under g_write_mutex.
std::mutex g_write_mutex;
// Holds tag and message together, so equal text under a different tag is not a repeat.
char g_last_text[kLastTextSize];
int g_repeat_count = 0;
uint64_t g_growth = 0;
thread_local bool t_in_sink = false;

const char* level_tag(int level) {
  static const char* const kTags[] = {"ERR", "ERR", "LOG", "LOG", "DBG"};
  return (level >= 0 && level <= 4) ? kTags[level] : "DBG";
}

int file_size(int fd, uint64_t* size) {
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  *size = static_cast<uint64_t>(st.st_size);
  return 0;
}

// The configured name's parts: directory, stem and extension (with its
// dot, at most 6 characters after it, or empty).
struct LogName {
  std::string dir;
  std::string stem;
  std::string ext;
  // For /tmp/a.log and n = 3 this gives /tmp/a.3.log.
  std::string Numbered(int n) const { return dir + "/" + stem + "." + std::to_string(n) + ext; }
};

int split_name(LogName* out) {
  const std::string path(g_log_file_basename);
  if (path.empty() || path.size() > kBasenameMax) return EINVAL;
  const size_t slash = path.rfind('/');
  out->dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // A name whose sole dot comes first, such as .trace, is all stem and has no extension.
  if (dot == std::string::npos || dot == 0) {
    out->stem = name;
    out->ext.clear();
  } else {
    out->stem = name.substr(0, dot);
    // Longer extensions are cut: .archive1 becomes .archiv.
    out->ext = name.substr(dot, 1 + kExtensionMax);
  }
  if (out->dir == "/") out->dir.clear();  // Numbered() adds the slash
  return 0;
}

// N of an entry named <stem>.<N><ext>, or -1.
int entry_number(const LogName& ln, const char* entry) {
  const size_t stem_len = ln.stem.size();
  if (strncmp(entry, ln.stem.c_str(), stem_len) != 0 || entry[stem_len] != '.') return -1;
  const char* digits = entry + stem_len + 1;
  const char* p = digits;
  long n = 0;
  while (*p >= '0' && *p <= '9') {
    n = n * 10 + (*p - '0');
    // Stops long before n could overflow; the caller drops numbers above its file count anyway.
    if (n > 100000) return -1;
    ++p;
  }
  // Requires at least one digit, so the plain link a.log does not count as a numbered file of stem
  // a.
  if (p == digits || strcmp(p, ln.ext.c_str()) != 0) return -1;
  return static_cast<int>(n);
}

// Makes the plain configured path a hard link to the numbered file.
void relink_plain(const std::string& numbered) {
  // link() does not replace an existing name, so the old one has to go first. Results are ignored:
  // logging goes on in the numbered file even where the link cannot be made.
  unlink(g_log_file_basename);
  link(numbered.c_str(), g_log_file_basename);
}

// O_APPEND puts each write at the current end of the file, and O_CLOEXEC keeps the descriptor out
// of programs started with exec.
int open_append(const std::string& path, int* fd) {
  *fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  return *fd >= 0 ? 0 : errno;
}

// Dispatches one finished line: standard error and/or the log file.
void emit_line(int level, int echo, const char* text) {
  char line[kLineMax + 2];
  const size_t len = strnlen(text, kLineMax);
  memcpy(line, text, len);
  line[len] = '\n';
  const bool to_stderr_only = log_to_stderr.load(std::memory_order_relaxed);
  // Standard error gets the line without a header. An echo of 1 passes levels 0 and 1; the default
  // of -1 passes no level from 0 up.
  if (to_stderr_only || echo >= level) tv_platform_write_all(STDERR_FILENO, line, len + 1);
  if (to_stderr_only) return;

  struct timeval now;
  struct tm tm;
  if (tv_time_gettimeofday(&now, nullptr) != 0) return;
  const time_t secs = now.tv_sec;
  if (tv_time_localtime(&secs, &tm) != 0) return;
  char header[kHeaderMax + 64];
  const int ms = static_cast<int>(now.tv_usec / 1000);
  const unsigned pid = static_cast<unsigned>(mypid.load(std::memory_order_relaxed));
  const void* thread = reinterpret_cast<const void*>(pthread_self());
  int n;
  // A message logged four times in a row was written once and left a count of 3; the next
  // different message then opens with "Last message repeated 3 times" on a line of its own.
  if (g_repeat_count != 0) {
    n = snprintf(header, sizeof(header),
                 "Last message repeated %.*d times\n%04d-%02d-%02d %02d:%02d:%02d.%03d [%x-%p] ", 0,
                 g_repeat_count, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                 tm.tm_sec, ms, pid, thread);
  } else {
    // Precision 0 with value 0 prints no characters, so the line starts directly with the year.
    n = snprintf(header, sizeof(header), "%.*d%04d-%02d-%02d %02d:%02d:%02d.%03d [%x-%p] ", 0, 0,
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms, pid,
                 thread);
  }
  if (n < 0 || static_cast<size_t>(n) > kHeaderMax) return;
  const int fd = flog.load(std::memory_order_acquire);
  if (fd < 0) return;
  // Header and text go out in a single call, so they stay together in the file.
  std::string piece(header, static_cast<size_t>(n));
  piece.append(line, len + 1);
  // Returning here keeps the repeat count, so the next line that gets written still reports it.
  if (tv_platform_write_all(fd, piece.data(), piece.size()) != 0) return;
  g_growth += piece.size();
  g_repeat_count = 0;
  if (g_growth >= kRotateCheckBytes) {
    g_growth = 0;
    // Runs with g_write_mutex held on the normal path and takes log_filelock inside it. Code that
    // holds log_filelock must therefore not wait for g_write_mutex.
    tv_log_rotate();
  }
}

// Size suffix ":N" (N MiB) of a configured path, removed in place.
void take_size_suffix(char* path) {
  for (char* colon = strchr(path + 1, ':'); colon != nullptr; colon = strchr(colon + 1, ':')) {
    // A colon without a digit after it belongs to the path, and the search moves on.
    if (colon[1] < '0' || colon[1] > '9') continue;
    char* end = colon + 1;
    unsigned long n = 0;
    bool overflow = false;
    while (*end >= '0' && *end <= '9') {
      // Stops growing past the bound, so a long run of digits cannot wrap round to a small value.
      if (n <= kSizeSuffixMax) n = n * 10 + static_cast<unsigned long>(*end - '0');
      if (n > kSizeSuffixMax) overflow = true;
      ++end;
    }
    // Closes the gap, NUL included: /tmp/a:5.log becomes /tmp/a.log with a limit of 5 MiB. A
    // suffix of 0 or one past the bound is removed too but leaves the limit as it was.
    memmove(colon, end, strlen(end) + 1);
    if (!overflow && n >= 1) max_logfile_size = static_cast<uint64_t>(n) * 1048576;
    return;
  }
}

}  // namespace

extern "C" {

void tv_log_set_logfile_size(int mib) {
  if (mib >= 1 && mib <= 4095) max_logfile_size = static_cast<uint64_t>(mib) * 1048576;
}

void tv_log_set_logfile_count(int count) {
  // This is the highest file number, not the number of files: 9 allows 0 to 9. The cap of 250
  // keeps the index into used[256] in tv_log_openfile within bounds.
  if (count > 0) max_logfile_count = count < kMaxCount ? count : kMaxCount;
}

// The buffer must hold TV_LOG_PATH_SIZE bytes; a path that does not fit leaves it empty and
// returns ERANGE.
int tv_log_dirpath(char* buf) {
  if (buf == nullptr) return EINVAL;
  char home[TV_LOG_PATH_SIZE];
  const int len = tv_path_home_dir(home, sizeof(home));
  if (len < 0) return EINVAL;
  // Root's logs (and those of a process without a home) are system-wide.
  const bool system_wide = len == 0 || strcmp(home, "/root") == 0 || strcmp(home, "/") == 0;
  const int n = system_wide ? snprintf(buf, TV_LOG_PATH_SIZE, "/var/log/tovask")
                            : snprintf(buf, TV_LOG_PATH_SIZE, "%s/.local/state/tovask", home);
  if (n < 0 || n >= TV_LOG_PATH_SIZE) {
    buf[0] = '\0';
    return ERANGE;
  }
  return 0;
}

int tv_log_openfile(void) {
  LogName ln;
  int rc = split_name(&ln);
  if (rc != 0) return rc;
  const int max_count = max_logfile_count.load();
  bool used[256] = {};
  int highest = -1;
  DIR* d = opendir(ln.dir.empty() ? "/" : ln.dir.c_str());
  if (d != nullptr) {
    while (const struct dirent* e = readdir(d)) {
      const int n = entry_number(ln, e->d_name);
      if (n < 0 || n > max_count) continue;
      used[n] = true;
      if (n > highest) highest = n;
    }
    closedir(d);
  }
  const bool none_before = highest < 0;
  int current = 0;
  // Numbers have not reached the top yet, so the highest one is the newest file.
  if (highest >= 0 && highest < max_count) {
    current = highest;
  } else if (highest == max_count) {
    // The numbers have wrapped: continue before the gap.
    int first_unused = -1;
    for (int i = 0; i <= max_count; ++i) {
      if (!used[i]) {
        first_unused = i;
        break;
      }
    }
    // With a maximum of 9 and only 3 missing, the newest file is 2. A gap at 0, or no gap at all,
    // means the newest is 9.
    current = first_unused > 0 ? first_unused - 1 : highest;
  }
  std::string path = ln.Numbered(current);
  int fd = -1;
  rc = open_append(path, &fd);
  // Moves on until a file has room. The bound on attempts ends the search when files stay full or
  // cannot be measured, and the result is then EIO.
  for (int attempt = 0; rc == 0 && attempt <= max_count + 1; ++attempt) {
    uint64_t size = 0;
    if (file_size(fd, &size) == 0 && size < max_logfile_size.load()) {
      flog.store(fd, std::memory_order_release);
      // An existing file with room at the first try keeps the link it has; a new or advanced one
      // needs it moved.
      if (none_before || attempt > 0) relink_plain(path);
      return 0;
    }
    close(fd);
    const int next = current >= max_count ? 0 : current + 1;
    const int after = next >= max_count ? 0 : next + 1;
    // Going from 8 to 9 deletes 0, so the following step opens a fresh 0 and deletes 1. Without
    // the gap a restart could not tell the newest file once the numbers have wrapped.
    unlink(ln.Numbered(after).c_str());  // keep a gap after the newest file
    current = next;
    path = ln.Numbered(current);
    rc = open_append(path, &fd);
  }
  flog.store(-1, std::memory_order_release);
  return rc != 0 ? rc : EIO;
}

int tv_log_rotate(void) {
  if (!log_filelock_ready) return EINVAL;
  int rc = tv_mutex_acquire(&log_filelock);
  if (rc != 0) return rc;
  const int fd = flog.load(std::memory_order_acquire);
  uint64_t size = 0;
  if (fd >= 0) rc = file_size(fd, &size);
  // Having no open file also counts as due, which is how tv_log_init opens the first one and how a
  // later call retries after a failed open.
  if (rc == 0 && (fd < 0 || size >= max_logfile_size.load())) {
    // Parks the full file and closes the one parked before it, so a thread that has just read flog
    // still holds an open descriptor.
    const int previous = last_flog.exchange(fd);
    if (previous >= 0) {
      fsync(previous);
      close(previous);
    }
    flog.store(-1, std::memory_order_release);
    rc = tv_log_openfile();
  }
  tv_mutex_release(&log_filelock);
  return rc;
}

int tv_log_init(int kind, const char* path) {
  // With a sink already in place, a callback included, the call succeeds and changes nothing.
  if (tv_log_is_init() != TV_LOG_KIND_NONE) return 0;
  if (kind == TV_LOG_KIND_CALLBACK || path == nullptr) return EINVAL;
  if (strlen(path) > TV_LOG_PATH_SIZE) return ENAMETOOLONG;
  // The mutex outlives a failed call, so a retry must not initialise it again.
  if (!log_filelock_ready) {
    const int rc = tv_mutex_init(&log_filelock);
    if (rc != 0) return rc;
    log_filelock_ready = true;
  }
  int rc = 0;
  if (strcmp(path, "-") == 0) {
    log_to_stderr = true;
  } else {
    char name[TV_LOG_PATH_SIZE];
    if (strlen(path) >= sizeof(name)) return ENAMETOOLONG;
    strcpy(name, path);
    take_size_suffix(name);
    tv_file_tounixpath(name);
    // A bare file name goes to the default log directory, which is created first; a name with a
    // slash is used as given.
    if (strchr(name, '/') == nullptr) {
      char dir[TV_LOG_PATH_SIZE];
      rc = tv_log_dirpath(dir);
      if (rc == 0) rc = tv_dir_create(dir, 0755, true);
      if (rc == 0) rc = tv_file_append_path(dir, name, g_log_file_basename, sizeof(g_log_file_basename));
      if (rc != 0) return rc;
    } else {
      strcpy(g_log_file_basename, name);
    }
    rc = tv_log_rotate();
  }
  // Set before the pending lines are replayed, because their headers print it.
  mypid = getpid();
  tv_btrace_init();
  if (rc != 0) return rc;
  {
    std::lock_guard<std::mutex> lock(g_write_mutex);
    g_last_text[0] = '\0';
    g_repeat_count = 0;
    g_growth = 0;
  }
  // Replays pending lines (and selects the file kind) when they are kept.
  dump_pending_log_lines(kind);
  // Needed when no lines were kept back, as dump_pending_log_lines then returns before it selects
  // the kind.
  return _tv_set_logtype(TV_LOG_KIND_FILE);
}

int tv_log_file_vmsg(int level, int echo, const char* fmt, va_list ap) {
  if (flog.load(std::memory_order_acquire) < 0 && !log_to_stderr.load()) return 0;
  char text[kLastTextSize];
  const int tag_len = snprintf(text, sizeof(text), "%s ", level_tag(level));
  char message[kFileMessageMax + 1];
  if (vsnprintf(message, sizeof(message), fmt, ap) < 0) message[0] = '\0';
  snprintf(text + tag_len, sizeof(text) - static_cast<size_t>(tag_len), "%s", message);
  // Without this test a nested call would wait for a mutex its own thread may hold.
  if (t_in_sink) {
    // Re-entered from a fault inside the sink: the lock may be ours.
    emit_line(level, echo, text);
    return 0;
  }
  // Set before locking and cleared after unlocking, so the flag covers the whole time the mutex
  // can be held.
  t_in_sink = true;
  {
    std::lock_guard<std::mutex> lock(g_write_mutex);
    if (strcmp(text, g_last_text) == 0) {
      ++g_repeat_count;
    } else {
      // Fits, since text and g_last_text have the same size.
      memcpy(g_last_text, text, strlen(text) + 1);
      emit_line(level, echo, text);
    }
  }
  t_in_sink = false;
  return 0;
}

int tv_log_syslog_vmsg(int level, const char* fmt, va_list ap) {
  static const int kPriorities[] = {LOG_CRIT, LOG_ERR, LOG_WARNING, LOG_INFO, LOG_DEBUG, LOG_DEBUG};
  // Level 2 maps to LOG_WARNING; a level outside 0 to 5 becomes LOG_NOTICE.
  const int priority = LOG_LOCAL2 | ((level >= 0 && level <= 5) ? kPriorities[level] : LOG_NOTICE);
  char message[kSyslogMessageMax + 1];
  if (vsnprintf(message, sizeof(message), fmt, ap) < 0) return ELOG;
  // Lets cleanup call closelog() only if syslog was used.
  syslog_open = true;
  syslog(priority, "%s %s", level_tag(level), message);
  return 0;
}

void tv_log_file_flush(void) {
  const int fd = flog.load(std::memory_order_acquire);
  if (fd >= 0) fsync(fd);
}

void tv_log_file_cleanup(void) {
  // The exchange takes each descriptor out before closing it, so a second cleanup finds -1 and
  // does not close it twice.
  for (std::atomic<int>* fd : {&flog, &last_flog}) {
    const int old = fd->exchange(-1);
    if (old >= 0) {
      fsync(old);
      close(old);
    }
  }
  if (log_filelock_ready) {
    tv_mutex_destroy(&log_filelock);
    log_filelock_ready = false;
  }
  if (syslog_open.exchange(false)) closelog();
  log_to_stderr = false;
  // Makes tv_log_openfile return EINVAL until a new path is set. The size and count limits survive
  // cleanup.
  g_log_file_basename[0] = '\0';
}

}  // extern "C"
