// Threads: spawning with a minimum stack, joining, sleeping and identity.
//
// Any thread calls these; the only shared state is the flag that limits the
// stack-size warning to one line per process.
#include "tv_thread.h"

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

#include "tv_log.h"

namespace {

constexpr const char kSource[] = "tvplatform/src/tvthread";
constexpr size_t kMinStackSize = 0x40000;  // 256 KiB

std::atomic<bool> g_stack_warned{false};

}  // namespace

extern "C" {

int tv_thread_spawn(tv_thread* handle, tv_thread_func fn, void* arg) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) {
    tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "tv_thread_spawn: pthread_attr_init() error %d", rc);
    return rc;
  }
  size_t stack = 0;
  if (pthread_attr_getstacksize(&attr, &stack) == 0 && stack > 0 && stack < kMinStackSize) {
    rc = pthread_attr_setstacksize(&attr, kMinStackSize);
    if (rc != 0 && !g_stack_warned.exchange(true)) {
      tv_log_msg(TV_LOG_INFO, kSource, __LINE__, "tv_thread_spawn: pthread_attr_setstacksize(%zu) error %d",
                 kMinStackSize, rc);
    }
  }
  if (handle == nullptr) {
    rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (rc != 0) {
      pthread_attr_destroy(&attr);
      return rc;
    }
  }
  pthread_t thread;
  rc = pthread_create(&thread, &attr, fn, arg);
  pthread_attr_destroy(&attr);
  if (rc == 0 && handle != nullptr) *handle = thread;
  return rc;
}

int tv_thread_join(tv_thread handle) { return pthread_join(handle, nullptr); }

int tv_thread_sleep(int32_t ms) {
  // Full range, no 32-bit wrap of the microseconds: a long sleep stays long
  // and a negative one is refused instead of becoming a huge one.
  if (ms < 0) return EINVAL;
  struct timespec ts = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  return nanosleep(&ts, nullptr) == 0 ? 0 : errno;
}

tv_thread tv_thread_self(void) { return pthread_self(); }

tv_thread tv_thread_getid(const tv_thread* handle) { return handle != nullptr ? *handle : tv_thread{}; }

void tv_thread_exit(int code) { pthread_exit(reinterpret_cast<void*>(static_cast<intptr_t>(code))); }

bool tv_thread_alive(tv_thread handle) { return pthread_kill(handle, 0) == 0; }

}  // extern "C"
