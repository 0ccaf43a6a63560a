/*
 * resolve.cpp - name resolution for qio_connect_by_name: each resolution
 * runs on a detached resolver thread, at most QIO_RESOLVER_THREADS at
 * once, while the calling thread waits and may give up.
 *
 * The call and its thread share only the job; whichever leaves last frees
 * it, so a call ended by a close or by the library's stop leaves nothing
 * that a late answer could touch. The name comes from the application.
 */
#include "resolve.h"

#include <errno.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "mgr.h"
#include "platform.h"

namespace {

// Static storage with trivial destructors: a resolver thread still waiting
// at the program's exit never meets a destroyed object.
std::atomic<qio_test_resolver_fn> g_resolver{nullptr};
std::atomic<int> g_running{0};  // resolver threads holding a place

struct ResolveJob {
  std::mutex mutex;
  std::condition_variable done_cond;
  bool done = false;  // mutex; the fields below are the thread's until then
  std::string name;
  struct sockaddr_storage peer {};
  char why[256] = "";
  int rc = 0;
};

bool take_place() {
  int n = g_running.load();
  do {
    if (n >= QIO_RESOLVER_THREADS) return false;
  } while (!g_running.compare_exchange_weak(n, n + 1));
  return true;
}

void run_job(ResolveJob& job) {
  qio_test_resolver_fn fn = g_resolver.load();
  // Family 0 in peer: the resolver's choice.
  const int rc = fn ? fn(job.why, sizeof job.why, &job.peer, job.name.c_str())
                    : tv_sockaddr_resolve(job.why, sizeof job.why, &job.peer, job.name.c_str());
  // Given back before the answer, so that a caller who goes again at once
  // finds the place free; only the thread's exit is left.
  g_running.fetch_sub(1);
  std::lock_guard<std::mutex> lock(job.mutex);
  job.rc = rc;
  job.done = true;
  job.done_cond.notify_all();
}

int resolve_on_thread(const char* name, struct sockaddr_storage* peer, char* why, size_t why_size,
                      int (*abandoned)(void*), void* arg) {
  // A call already ended takes no place.
  if (int e = abandoned(arg)) return e;
  auto job = std::make_shared<ResolveJob>();
  job->name = name;
  if (!take_place()) {
    snprintf(why, why_size, "%d name resolutions are already running", QIO_RESOLVER_THREADS);
    return EAGAIN;
  }
  try {
    std::thread([job] { run_job(*job); }).detach();
  } catch (...) {
    g_running.fetch_sub(1);
    throw;
  }
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(job->mutex);
      if (job->done_cond.wait_for(lock, std::chrono::milliseconds(100), [&] { return job->done; })) break;
    }
    if (int e = abandoned(arg)) return e;
  }
  if (job->rc != 0) {
    snprintf(why, why_size, "%s", job->why);
    return job->rc;
  }
  *peer = job->peer;
  return 0;
}

}  // namespace

int qio_resolve_name(const char* name, struct sockaddr_storage* peer, char* why, size_t why_size,
                     int (*abandoned)(void* arg), void* arg) {
  if (why_size > 0) why[0] = '\0';
  // A malformed name is refused and a numeric address answered at once,
  // with the resolver's own checks and words: neither waits for a place.
  int resolved = 0;
  if (int e = tv_sockaddr_resolve_numeric(why, why_size, peer, name, &resolved)) return e;
  if (resolved) return 0;
  try {
    return resolve_on_thread(name, peer, why, why_size, abandoned, arg);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  } catch (const std::system_error&) {
    return EAGAIN;  // no thread could be started
  }
}

extern "C" void qio_test_set_resolver(qio_test_resolver_fn fn) { g_resolver = fn; }
