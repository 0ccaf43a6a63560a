// Threads: spawning with a minimum stack, joining, sleeping, identity and
// liveness.
//
// Any thread calls these. Shared state: the flag that limits the stack-size
// warning to one line per process, and the set of running threads (under its
// own mutex) that liveness is read from.
#include "tv_thread.h"

#include <errno.h>
#include <stdint.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "tv_log.h"

namespace {

constexpr const char kSource[] = "tvplatform/src/tvthread";
constexpr size_t kMinStackSize = 0x40000;  // 256 KiB

std::atomic<bool> g_stack_warned{false};

// Threads started by tv_thread_spawn whose entry function has not returned.
// Liveness is read here, not probed with a signal: the handle of a joined
// thread is undefined to the system (and glibc answers a probe of a thread
// that has ended with success all the same).
struct RunningThreads {
  std::mutex mutex;
  std::vector<pthread_t> threads;  // under mutex
};

// Never destroyed: detached threads may still end while the process exits.
RunningThreads& Running() {
  static auto* running = new RunningThreads;
  return *running;
}

struct StartRecord {
  tv_thread_func fn;
  void* arg;
};

// Leaves the running set when the entry function returns, and when the
// thread ends inside it (tv_thread_exit unwinds through this frame).
struct RunningGuard {
  RunningGuard() = default;
  RunningGuard(const RunningGuard&) = delete;
  RunningGuard& operator=(const RunningGuard&) = delete;
  ~RunningGuard() {
    auto& running = Running();
    const pthread_t self = pthread_self();
    std::lock_guard<std::mutex> lock(running.mutex);
    auto& threads = running.threads;
    threads.erase(std::remove_if(threads.begin(), threads.end(),
                                 [self](pthread_t t) { return pthread_equal(t, self) != 0; }),
                  threads.end());
  }
};

void* RunThread(void* record) {
  const StartRecord start = *static_cast<StartRecord*>(record);
  delete static_cast<StartRecord*>(record);
  RunningGuard guard;
  return start.fn(start.arg);
}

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
  auto* start = new (std::nothrow) StartRecord{fn, arg};
  if (start == nullptr) {
    pthread_attr_destroy(&attr);
    return ENOMEM;
  }
  pthread_t thread;
  {
    // Held across the creation so that the new thread, however short, leaves
    // the set only after it has entered it.
    auto& running = Running();
    std::lock_guard<std::mutex> lock(running.mutex);
    try {
      running.threads.reserve(running.threads.size() + 1);
      rc = pthread_create(&thread, &attr, RunThread, start);
    } catch (const std::bad_alloc&) {
      rc = ENOMEM;
    }
    if (rc == 0) running.threads.push_back(thread);
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return rc;
  }
  if (handle != nullptr) *handle = thread;
  return 0;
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

bool tv_thread_alive(tv_thread handle) {
  if (pthread_equal(handle, pthread_self()) != 0) return true;
  auto& running = Running();
  std::lock_guard<std::mutex> lock(running.mutex);
  return std::any_of(running.threads.begin(), running.threads.end(),
                     [handle](pthread_t t) { return pthread_equal(t, handle) != 0; });
}

}  // extern "C"
