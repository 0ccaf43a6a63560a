// Backtraces and the fault handler: call-stack capture, its text form with
// module and symbol names, and the handler that logs a fatal signal with the
// stack through the installed sink and then aborts.
//
// Capture runs on any thread. The fault handler runs on the faulting thread
// with every signal blocked; it is installed once per process by the first
// log sink.
#include "tv_log.h"

#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "tv_basics.h"
#include "tv_hash.h"
#include "tv_string.h"

namespace {

constexpr const char kSource[] = "tvplatform/src/tvbtrace";
constexpr size_t kLineBufferSize = 1024;
constexpr int kFaultSignals[] = {SIGSEGV, SIGILL, SIGFPE, SIGBUS, SIGQUIT};

std::atomic<bool> _tv_btrace_initialized{false};

void fault_trampoline(int sig, siginfo_t*, void*) { _tv_btrace_fault_handler(sig); }

void newline_cb(char* buf, size_t size, size_t* offset) {
  (void)tv_str_nto(buf, "\n", TV_STR_ALL, size, offset);
}

}  // namespace

extern "C" {

int tv_btrace_init(void) {
  if (_tv_btrace_initialized.exchange(true)) return 0;
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_sigaction = fault_trampoline;
  sa.sa_flags = SA_SIGINFO;
  sigfillset(&sa.sa_mask);
  for (int sig : kFaultSignals) sigaction(sig, &sa, nullptr);
  // backtrace() loads the unwinder on first use; do that now, not in a fault.
  void* frames[TV_BTRACE_MAX_FRAMES];
  (void)backtrace(frames, TV_BTRACE_MAX_FRAMES);
  return 0;
}

void tv_btrace_cleanup(void) { _tv_btrace_initialized.store(false); }

int _tv_btrace(void** frames, int max, uint32_t* hash) {
  int count = 0;
  if (frames != nullptr && max > 0) count = backtrace(frames, max);
  if (count < 0) count = 0;
  if (hash != nullptr) {
    *hash = static_cast<uint32_t>(tv_fnv_hash(frames, static_cast<size_t>(count) * sizeof(uint64_t)));
  }
  return count;
}

int tv_btrace(void** frames, int max, uint32_t* hash) { return _tv_btrace(frames, max, hash); }

void _tv_btrace_to(void* const* frames, int count, uint32_t hash, tv_btrace_line_cb line_cb, char* buf,
                   size_t size, size_t* offset) {
  if (buf == nullptr) return;
  if (count <= 0 || frames == nullptr) {
    (void)tv_str_nto(buf, "Backtrace unavailable.", TV_STR_ALL, size, offset);
    if (line_cb) line_cb(buf, size, offset);
    return;
  }
  if (tv_str_printf_to(buf, size, offset, "Backtrace hash:%#x ", hash) == 0) {
    for (int j = 0; j < count; ++j) {
      const auto addr = reinterpret_cast<unsigned long>(frames[j]);
      if (tv_str_printf_to(buf, size, offset, "0x%.*lx ", 16, addr) != 0) break;
    }
  }
  if (line_cb) line_cb(buf, size, offset);
  for (int j = 0; j < count; ++j) {
    const auto addr = reinterpret_cast<unsigned long>(frames[j]);
    tv_str_printf_to(buf, size, offset, "%2d:0x%.*lx", j, 16, addr);
    Dl_info info;
    if (dladdr(frames[j], &info) != 0) {
      tv_str_printf_to(buf, size, offset, " %s", info.dli_fname ? info.dli_fname : "");
      if (info.dli_sname != nullptr) {
        const auto delta = static_cast<int32_t>(
            static_cast<uint32_t>(addr - reinterpret_cast<unsigned long>(info.dli_saddr)));
        tv_str_printf_to(buf, size, offset, " %s+%d", info.dli_sname, delta);
      }
    }
    if (line_cb) line_cb(buf, size, offset);
  }
}

void _tvb_log_cb(char* buf, size_t size, size_t* offset) {
  (void)size;
  tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "%s", buf);
  *offset = 0;
  buf[0] = '\0';
}

void tv_btrace_log(void) {
  void* frames[TV_BTRACE_MAX_FRAMES];
  uint32_t hash = 0;
  const int count = _tv_btrace(frames, TV_BTRACE_MAX_FRAMES, &hash);
  char buf[kLineBufferSize];
  size_t off = 0;
  buf[0] = '\0';
  _tv_btrace_to(frames, count, hash, _tvb_log_cb, buf, sizeof(buf), &off);
}

int tv_btrace_to(char* buf, size_t size, size_t* offset) {
  if (buf == nullptr) return EINVAL;
  void* frames[TV_BTRACE_MAX_FRAMES - 1];
  uint32_t hash = 0;
  const int count = _tv_btrace(frames, TV_BTRACE_MAX_FRAMES - 1, &hash);
  _tv_btrace_to(frames, count, hash, newline_cb, buf, size, offset);
  return 0;
}

void _tv_btrace_fault_handler(int sig) {
  tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "Process received signal %s(%d)", tv_signal2str(sig), sig);
  tv_btrace_log();
  tv_log_flush();
  abort();
}

}  // extern "C"
