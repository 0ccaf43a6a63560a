// Log facility: the process-wide level and sink, the callback sink through
// which the program receives every line of the libraries, and the list of
// pending lines kept until a sink exists.
//
// Any thread logs. Level, sink kind and callback are atomics written at
// set-up; the callback is called without a lock (it must cope with
// concurrent calls and calls from the fault handler). The pending list is
// guarded by its mutex. Messages are the libraries' own; arguments may carry
// peer-supplied text but only ever as arguments, never as formats.
#include "tv_log.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "tv_errno.h"
#include "tv_thread.h"
#include "tvlog_sinks.h"

namespace {

constexpr const char kSource[] = "tvplatform/src/tvlog";
constexpr int kDefaultLevel = TV_LOG_INFO;
constexpr size_t kPendingTextSize = 4096;  // 4095 characters and the NUL

std::atomic<int> g_log_level{kDefaultLevel};
std::atomic<int> logtype{TV_LOG_KIND_NONE};
std::atomic<tv_log_vmsg_func> log_vmsg_func{nullptr};
std::atomic<int> echo_to_stderr{-1};
std::atomic<bool> log_to_stderr{false};

struct PendingLine {
  PendingLine* next;
  int level;
  char text[kPendingTextSize];
};

std::atomic<bool> enable_pending_log_lines{false};
tv_mutex pending_log_mutex;
struct {
  PendingLine* first;
  PendingLine** last_link;
} pl_handle{nullptr, &pl_handle.first};

bool level_passes(int level) {
  const int current = g_log_level.load(std::memory_order_relaxed);
  if (current == TV_LOG_OFF) return false;
  return static_cast<unsigned>(level) <= static_cast<unsigned>(current) ||
         enable_pending_log_lines.load(std::memory_order_relaxed);
}

// Unlinks the whole pending list; the caller frees or replays it.
PendingLine* take_pending_list() {
  PendingLine* first = pl_handle.first;
  pl_handle.first = nullptr;
  pl_handle.last_link = &pl_handle.first;
  return first;
}

void free_pending_list(PendingLine* node) {
  while (node != nullptr) {
    PendingLine* next = node->next;
    free(node);
    node = next;
  }
}

}  // namespace

extern "C" {

int tv_log_set_level(int level) {
  if (level < 0) level = TV_LOG_OFF;
  g_log_level.store(level, std::memory_order_relaxed);
  return level;
}

int tv_log_get_level(void) { return g_log_level.load(std::memory_order_relaxed); }

int tv_log_set(bool on) { return tv_log_set_level(on ? TV_LOG_INFO : TV_LOG_OFF); }

bool tv_log_get(void) { return tv_log_get_level() != TV_LOG_OFF; }

int tv_dbg_set(bool on) { return tv_log_set_level(on ? TV_LOG_DEBUG : TV_LOG_INFO); }

bool tv_dbg_get(void) { return tv_log_get_level() > TV_LOG_INFO; }

int tv_dbg_set_all(int n) {
  tv_log_set_level(n > 0 ? n + 3 : 3);
  return n + 3;
}

bool tv_log_is_default_level(void) { return tv_log_get_level() == kDefaultLevel; }

int tv_log_is_init(void) { return logtype.load(std::memory_order_acquire); }

int tv_log_init_function(tv_log_vmsg_func fn) {
  if (fn == nullptr) return ERANGE;
  // The first installer wins; a later one leaves the sink as it is.
  if (logtype.load(std::memory_order_acquire) != TV_LOG_KIND_NONE) return 0;
  tv_log_vmsg_func none = nullptr;
  if (!log_vmsg_func.compare_exchange_strong(none, fn)) return 0;
  logtype.store(TV_LOG_KIND_CALLBACK, std::memory_order_release);
  tv_btrace_init();
  return 0;
}

int _tv_set_logtype(int kind) {
  if (kind == TV_LOG_KIND_CALLBACK) return EINVAL;
  logtype.store(TV_LOG_KIND_FILE, std::memory_order_release);
  return 0;
}

int tv_syslog_init(void) { return 0; }

int tv_log_set_echo(int level) {
  if (level < 0) level = -1;
  echo_to_stderr.store(level, std::memory_order_relaxed);
  return level;
}

void tv_log_cleanup(void) {
  logtype.store(TV_LOG_KIND_NONE, std::memory_order_release);
  log_vmsg_func.store(nullptr, std::memory_order_release);
  log_to_stderr.store(false, std::memory_order_relaxed);
  echo_to_stderr.store(-1, std::memory_order_relaxed);
  tv_log_file_cleanup();
  tv_btrace_cleanup();
  if (enable_pending_log_lines.exchange(false)) {
    tv_mutex_acquire(&pending_log_mutex);
    PendingLine* list = take_pending_list();
    tv_mutex_release(&pending_log_mutex);
    free_pending_list(list);
    tv_mutex_destroy(&pending_log_mutex);
  } else {
    free_pending_list(take_pending_list());
  }
}

int tv_log_vmsg_local(int kind, int level, const char* file, int line, const char* fmt, va_list ap) {
  if (!level_passes(level)) return 0;
  const int saved_errno = errno;
  int rc = 0;
  switch (kind) {
    case TV_LOG_KIND_NONE: add_pending_log_line(level, fmt, ap); break;
    case TV_LOG_KIND_CALLBACK: {
      tv_log_vmsg_func fn = log_vmsg_func.load(std::memory_order_acquire);
      if (fn != nullptr) fn(level, file, line, fmt, ap);
      break;
    }
    case TV_LOG_KIND_SYSLOG: rc = tv_log_syslog_vmsg(level, fmt, ap); break;
    case TV_LOG_KIND_FILE:
      tv_log_file_vmsg(level, echo_to_stderr.load(std::memory_order_relaxed), fmt, ap);
      break;
    default: rc = EINVAL; break;
  }
  errno = saved_errno;
  return rc;
}

void tv_log_msg(int level, const char* file, int line, const char* fmt, ...) {
  if (!level_passes(level)) return;
  va_list ap;
  va_start(ap, fmt);
  tv_log_vmsg_local(logtype.load(std::memory_order_acquire), level, file, line, fmt, ap);
  va_end(ap);
}

void tv_log_vmsg(int level, const char* fmt, va_list ap) {
  tv_log_vmsg_local(logtype.load(std::memory_order_acquire), level, nullptr, -1, fmt, ap);
}

int tv_log_pending(int kind, int level, const char* fmt, ...) {
  if (tv_log_get_level() == TV_LOG_OFF) return 0;
  va_list ap;
  va_start(ap, fmt);
  tv_log_vmsg_local(kind, level, nullptr, -1, fmt, ap);
  va_end(ap);
  return 0;
}

void tv_log_flush(void) {
  // Only the file sink buffers; the callback sink flushes on its own.
  if (logtype.load(std::memory_order_acquire) == TV_LOG_KIND_FILE) tv_log_file_flush();
}

int tv_log_last_error(void) {
  const int err = errno;
  tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "err=%s", tv_errno2str(err));
  return err;
}

void tv_log_btrace(void) { tv_btrace_log(); }

int tv_log_enable_pending_log_lines(void) {
  if (enable_pending_log_lines.load()) return 0;
  const int rc = tv_mutex_init(&pending_log_mutex);
  if (rc == 0) enable_pending_log_lines.store(true);
  return rc;
}

int tv_log_add_pending_log_line_va_list(int level, const char* fmt, ...) {
  if (!enable_pending_log_lines.load()) return 0;
  va_list ap;
  va_start(ap, fmt);
  const int rc = add_pending_log_line(level, fmt, ap);
  va_end(ap);
  return rc;
}

int add_pending_log_line(int level, const char* fmt, va_list ap) {
  if (!enable_pending_log_lines.load()) return 0;
  const int kind = logtype.load(std::memory_order_acquire);
  if (kind != TV_LOG_KIND_NONE) {
    // A sink appeared meanwhile: no reason to keep the line back.
    return tv_log_vmsg_local(kind, level, nullptr, -1, fmt, ap);
  }
  auto* node = static_cast<PendingLine*>(malloc(sizeof(PendingLine)));
  if (node == nullptr) return ENOMEM;
  node->next = nullptr;
  node->level = level;
  if (vsnprintf(node->text, sizeof(node->text), fmt, ap) < 0) node->text[0] = '\0';
  const int rc = tv_mutex_acquire(&pending_log_mutex);
  if (rc != 0) {
    free(node);
    return rc;
  }
  *pl_handle.last_link = node;
  pl_handle.last_link = &node->next;
  tv_mutex_release(&pending_log_mutex);
  return 0;
}

int dump_pending_log_lines(int kind) {
  if (!enable_pending_log_lines.exchange(false)) return 0;
  tv_mutex_acquire(&pending_log_mutex);
  PendingLine* list = take_pending_list();
  tv_mutex_release(&pending_log_mutex);
  for (PendingLine* node = list; node != nullptr; node = node->next) {
    tv_log_pending(kind, node->level, "%s", node->text);
  }
  free_pending_list(list);
  // Never demote an installed callback sink to the (empty) file kind.
  if (logtype.load(std::memory_order_acquire) != TV_LOG_KIND_CALLBACK) {
    logtype.store(TV_LOG_KIND_FILE, std::memory_order_release);
  }
  return 0;
}

}  // extern "C"
