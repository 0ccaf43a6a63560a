// Tests of threads and locks: the error-checking mutex policy, recursive
// mutexes, timed condition waits, spawning, sleeping, semaphores, named
// mutexes and read-write locks.
#include "tv_thread.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/sem.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "log_capture.h"

namespace {

using tvtest::LogCapture;
using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class TvThread : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { LogCapture::Install(); }
  void SetUp() override { LogCapture::Take(); }
  void TearDown() override { tv_set_mutex_reaquire_handler(nullptr); }
};

std::atomic<int> g_handler_calls{0};
void CountingHandler() { ++g_handler_calls; }

void StderrSink(int, const char*, int, const char* fmt, va_list ap) {
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
}

TEST_F(TvThread, ReacquireCallsHandlerOrAborts) {
  tv_mutex m;
  tv_mutex_init(&m);
  ASSERT_EQ(tv_mutex_acquire(&m), 0);
  EXPECT_EQ(tv_set_mutex_reaquire_handler(&CountingHandler), nullptr);
  EXPECT_EQ(tv_mutex_acquire(&m), EDEADLK);
  EXPECT_EQ(g_handler_calls.load(), 1);
  EXPECT_EQ(tv_set_mutex_reaquire_handler(nullptr), &CountingHandler);
  EXPECT_EXIT(
      {
        tv_log_cleanup();
        tv_log_init_function(&StderrSink);
        // Locked in this process: a forked child is not the parent's owner.
        tv_mutex n;
        tv_mutex_init(&n);
        tv_mutex_acquire(&n);
        tv_mutex_acquire(&n);
        _exit(0);
      },
      ::testing::KilledBySignal(SIGABRT),
      "tv_mutex_acquire: attempt to reacquire non-recursive mutex.  Aborting.\n"
      "Backtrace hash:");
  EXPECT_EQ(tv_mutex_release(&m), 0);
  EXPECT_EQ(tv_mutex_destroy(&m), 0);
}

// Releasing a mutex one does not hold is the error under test; the thread
// sanitizer reports it as such, so these checks run in the other builds.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

TEST_F(TvThread, RecursiveAndReleaseErrors) {
  if (kThreadSanitizer) GTEST_SKIP() << "deliberate misuse of a mutex";
  tv_mutex r;
  tv_mutex_init_recursive(&r);
  EXPECT_EQ(tv_mutex_acquire(&r), 0);
  EXPECT_EQ(tv_mutex_acquire(&r), 0);
  EXPECT_EQ(tv_mutex_release(&r), 0);
  EXPECT_EQ(tv_mutex_release(&r), 0);
  EXPECT_EQ(tv_mutex_release(&r), EPERM);
  EXPECT_TRUE(
      LogCapture::Contains(LogCapture::Take(), "tv_mutex_release failed. err=" + std::to_string(EPERM)));
  tv_mutex_destroy(&r);

  tv_mutex* m = nullptr;
  ASSERT_EQ(tv_mutex_create(&m), 0);
  EXPECT_EQ(tv_mutex_release(m), EPERM);
  tv_mutex_dispose(&m);
  EXPECT_EQ(m, nullptr);
  tv_mutex_dispose(&m);
  tv_mutex_dispose(nullptr);
}

struct Shared {
  tv_mutex mutex;
  tv_cond cond;
  bool flag = false;
  std::atomic<int> result{-1};
};

void* HoldAndTry(void* arg) {
  auto* s = static_cast<Shared*>(arg);
  s->result = tv_mutex_acquire_nb(&s->mutex);
  return nullptr;
}

TEST_F(TvThread, NonBlockingAcquireOnHeldMutexIsQuietBusy) {
  Shared s;
  tv_mutex_init(&s.mutex);
  tv_mutex_acquire(&s.mutex);
  tv_thread t;
  ASSERT_EQ(tv_thread_spawn(&t, HoldAndTry, &s), 0);
  ASSERT_EQ(tv_thread_join(t), 0);
  EXPECT_EQ(s.result.load(), EBUSY);
  EXPECT_TRUE(LogCapture::Take().empty());
  tv_mutex_release(&s.mutex);
  EXPECT_EQ(tv_mutex_acquire_nb(&s.mutex), 0);
  tv_mutex_release(&s.mutex);
  tv_mutex_destroy(&s.mutex);
}

void* SignalLater(void* arg) {
  auto* s = static_cast<Shared*>(arg);
  tv_thread_sleep(30);
  tv_mutex_acquire(&s->mutex);
  s->flag = true;
  tv_cond_signal(&s->cond);
  tv_mutex_release(&s->mutex);
  return nullptr;
}

TEST_F(TvThread, ConditionsTimeOutOrWake) {
  Shared s;
  tv_mutex_init(&s.mutex);
  ASSERT_EQ(tv_cond_init(&s.cond, &s.mutex), 0);
  tv_mutex_acquire(&s.mutex);
  auto start = Clock::now();
  EXPECT_EQ(tv_cond_timedwait_ms(&s.cond, 0), ETIMEDOUT);
  // At once: a loaded machine may hold the thread back a while, but not for
  // the length of a real wait.
  EXPECT_LT(MsSince(start), 400);
  start = Clock::now();
  EXPECT_EQ(tv_cond_timedwait_ms(&s.cond, 60), ETIMEDOUT);
  EXPECT_GE(MsSince(start), 59);
  const timeval rel = {0, 20000};
  EXPECT_EQ(tv_cond_timedwait(&s.cond, &rel), ETIMEDOUT);

  // -1 waits until signalled; the signaller is a detached thread.
  ASSERT_EQ(tv_thread_spawn(nullptr, SignalLater, &s), 0);
  while (!s.flag) ASSERT_EQ(tv_cond_timedwait_ms(&s.cond, -1), 0);
  tv_mutex_release(&s.mutex);
  EXPECT_EQ(tv_cond_signal_all(&s.cond), 0);
  // Let the detached thread leave before its Shared goes away.
  tv_mutex_acquire(&s.mutex);
  tv_mutex_release(&s.mutex);
  tv_thread_sleep(10);
  EXPECT_EQ(tv_cond_destroy(&s.cond), 0);
  tv_mutex_destroy(&s.mutex);
}

TEST_F(TvThread, SleepAndIdentity) {
  auto start = Clock::now();
  EXPECT_EQ(tv_thread_sleep(25), 0);
  EXPECT_GE(MsSince(start), 25);
  // A negative time is refused, not turned into a sleep of over an hour.
  start = Clock::now();
  EXPECT_EQ(tv_thread_sleep(-1), EINVAL);
  EXPECT_LT(MsSince(start), 400);
  const tv_thread self = tv_thread_self();
  EXPECT_TRUE(pthread_equal(tv_thread_getid(&self), self));
  EXPECT_TRUE(tv_thread_alive(self));
}

struct Gate {
  std::atomic<bool> open{false};
  std::atomic<bool> running{false};
  tv_thread self{};  // the thread's own handle, published before running
};

void* RunUntilOpen(void* arg) {
  auto* gate = static_cast<Gate*>(arg);
  gate->self = tv_thread_self();
  gate->running = true;
  while (!gate->open) tv_thread_sleep(1);
  return nullptr;
}

void* ExitWithinEntry(void* arg) {
  RunUntilOpen(arg);
  tv_thread_exit(3);
}

// Whether the thread stops counting as alive within 5 s.
bool StopsBeingAlive(tv_thread thread) {
  const auto start = Clock::now();
  while (tv_thread_alive(thread)) {
    if (MsSince(start) > 5000) return false;
    tv_thread_sleep(1);
  }
  return true;
}

// A thread whose entry function has returned, joined or not, is no longer
// alive; nothing probes a handle the system may have released. Every check
// is made from another thread than the one asked about: a thread always
// counts itself alive.
TEST_F(TvThread, AliveOnlyUntilTheEntryFunctionEnds) {
  using Entry = void* (*)(void*);
  for (Entry entry : {Entry{RunUntilOpen}, Entry{ExitWithinEntry}}) {
    Gate gate;
    tv_thread thread;
    ASSERT_EQ(tv_thread_spawn(&thread, entry, &gate), 0);
    EXPECT_TRUE(tv_thread_alive(thread));
    while (!gate.running) tv_thread_sleep(1);
    EXPECT_TRUE(pthread_equal(gate.self, thread));
    EXPECT_TRUE(tv_thread_alive(thread));
    gate.open = true;
    EXPECT_TRUE(StopsBeingAlive(thread)) << "ended but not joined";
    ASSERT_EQ(tv_thread_join(thread), 0);
    EXPECT_FALSE(tv_thread_alive(thread)) << "joined";
  }
  // A detached thread, whose handle only the thread itself can give out, is
  // alive to others while it runs and not once its entry function returned.
  static Gate detached;  // outlives the thread, which nobody waits for
  ASSERT_EQ(tv_thread_spawn(nullptr, RunUntilOpen, &detached), 0);
  while (!detached.running) tv_thread_sleep(1);
  EXPECT_TRUE(tv_thread_alive(detached.self));
  detached.open = true;
  EXPECT_TRUE(StopsBeingAlive(detached.self)) << "detached";
}

TEST_F(TvThread, SemaphoresWaitInSteps) {
  tv_sem* s = nullptr;
  ASSERT_EQ(tv_sem_create(&s, 1), 0);
  EXPECT_EQ(tv_sem_trywait(s, 0), 0);
  auto start = Clock::now();
  EXPECT_EQ(tv_sem_trywait(s, 0), EAGAIN);
  EXPECT_LT(MsSince(start), 400);  // less than one 500-ms step, with room for a loaded machine
  start = Clock::now();
  EXPECT_EQ(tv_sem_trywait(s, 600), EAGAIN);  // one 500-ms step
  EXPECT_GE(MsSince(start), 490);
  EXPECT_EQ(tv_sem_post(s), 0);
  EXPECT_EQ(tv_sem_post(s), 0);
  EXPECT_EQ(tv_sem_ntrywait(s, 2, 100), 0);
  EXPECT_EQ(tv_sem_ntrywait(s, 0, 100), 0);
  EXPECT_EQ(tv_sem_post(s), 0);
  EXPECT_EQ(tv_sem_wait(s), 0);
  tv_sem_dispose(&s);
  EXPECT_EQ(s, nullptr);
}

TEST_F(TvThread, NamedMutexReopenDoesNotReleaseHeldLock) {
  char path[] = "/tmp/tv_named_mutex_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  tv_named_mutex a = 0;
  ASSERT_EQ(tv_named_mutex_init(&a, path), 0);
  // Only its owner may open the lock (or release someone else's hold).
  struct semid_ds ds {};
  ASSERT_EQ(semctl(a, 0, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.sem_perm.mode & 0777, 0600u);
  ASSERT_EQ(tv_named_mutex_acquire(a), 0);
  EXPECT_EQ(tv_named_mutex_acquire_nb(a), EAGAIN);
  // Opening the same name again must not hand out the held lock.
  tv_named_mutex b = 0;
  ASSERT_EQ(tv_named_local_mutex_init(&b, path), 0);
  EXPECT_EQ(b, a);
  EXPECT_EQ(tv_named_mutex_acquire_nb(b), EAGAIN);
  EXPECT_EQ(tv_named_mutex_release(a), 0);
  EXPECT_EQ(tv_named_mutex_acquire_nb(b), 0);
  EXPECT_EQ(tv_named_mutex_release(b), 0);
  EXPECT_EQ(tv_named_mutex_destroy(a), 0);
  EXPECT_EQ(tv_named_mutex_force_destroy(a), 0);
  unlink(path);
}

TEST_F(TvThread, ReadWriteLock) {
  tv_rwlock lock = nullptr;
  ASSERT_EQ(tv_rwlock_create(&lock), 0);
  EXPECT_EQ(tv_rwlock_read_acquire(lock), 0);
  EXPECT_EQ(tv_rwlock_read_acquire(lock), 0);
  EXPECT_EQ(tv_rwlock_read_release(lock), 0);
  EXPECT_EQ(tv_rwlock_read_release(lock), 0);
  EXPECT_EQ(tv_rwlock_write_acquire(lock), 0);
  EXPECT_EQ(tv_rwlock_write_release(lock), 0);
  tv_rwlock_dispose(&lock);
  EXPECT_EQ(lock, nullptr);
}

}  // namespace
