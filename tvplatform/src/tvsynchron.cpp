// Locks: error-checking and recursive mutexes with the re-acquire policy,
// conditions with timed waits, named mutexes between processes (System V
// semaphores), unnamed POSIX semaphores and read-write locks.
//
// Any thread calls these. The re-acquire handler and the semaphore name
// counter are process-wide atomics. No outside input reaches this file
// except the path a caller names a named mutex by.
#include "tv_thread.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/select.h>
#include <sys/sem.h>
#include <unistd.h>

#include <atomic>

#include "tv_log.h"
#include "tv_time.h"

namespace {

// Wraps pthread locks, System V semaphores and POSIX semaphores behind C functions that report
// failure as a returned error number instead of leaving it in errno. Create calls hand out heap
// objects that the matching dispose call frees and sets to null, while init and destroy work on
// storage the caller owns. A condition keeps a pointer to its mutex, so the mutex must be set up
// first and outlive it. Timed semaphore waits poll in fixed steps, while timed condition waits
// turn a relative time into an absolute deadline through the time functions.
constexpr const char kSource[] = "tvplatform/src/tvsynchron";
// Time budgets are divided by this and rounded down, so it is also the resolution of the timed
// semaphore waits.
constexpr uint32_t kSemStepMs = 500;

// Null means that a re-acquire of an error-checking mutex aborts the process.
std::atomic<tv_mutex_reacquire_handler> g_reacquire_handler{nullptr};
std::atomic<unsigned> g_sem_pid{0};
std::atomic<unsigned> g_sem_counter{0};

int init_mutex(tv_mutex* m, int type) {
  pthread_mutexattr_t attr;
  int rc = pthread_mutexattr_init(&attr);
  if (rc != 0) return rc;
  rc = pthread_mutexattr_settype(&attr, type);
  if (rc == 0) rc = pthread_mutex_init(m, &attr);
  // The mutex does not depend on the attributes after its init, so they are destroyed on success
  // and on failure alike.
  pthread_mutexattr_destroy(&attr);
  return rc;
}

// Absolute time-of-day deadline rel from now, as the condition wants it.
void deadline_after(const struct timeval* rel, struct timespec* abs) {
  struct timeval now;
  tv_time_gettimeofday(&now, nullptr);
  // The add carries full seconds, which keeps tv_nsec below the 1000000000 that a timed wait
  // accepts: 10.800000 plus 0.500000 gives 11 s and 300000000 ns.
  tv_time_tv_add(&now, rel);
  abs->tv_sec = now.tv_sec;
  abs->tv_nsec = now.tv_usec * 1000;
}

// One 500-ms pause of the semaphore waits; false when it was cut short.
bool sem_pause() {
  struct timeval tv = {0, static_cast<suseconds_t>(kSemStepMs) * 1000};
  // With no descriptors to watch, select returns 0 when the time ran out and -1 when a signal
  // interrupted it.
  return select(0, nullptr, nullptr, nullptr, &tv) == 0;
}

// Takes one unit within tries pauses: 0, EAGAIN, or another error.
int sem_take(sem_t* sem, uint32_t tries) {
  // The first attempt comes before any pause, so tries = 2 means up to three attempts and two
  // pauses, about one second.
  for (;;) {
    if (sem_trywait(sem) == 0) return 0;
    const int err = errno;
    // An interrupted attempt is repeated at once and costs no try.
    if (err == EINTR) continue;
    if (err != EAGAIN) {
      tv_log_msg(TV_LOG_INFO, kSource, __LINE__, "tv_sem_trywait failed, err=%d", err);
      return err;
    }
    if (tries == 0) return EAGAIN;
    // A signal during the pause ends the whole wait early, and the caller sees the same EAGAIN as
    // for a timeout.
    if (!sem_pause()) return EAGAIN;
    --tries;
  }
}

// ftok works from an existing file. For a name that is no such file, the bytes are XORed in turn
// into four key bytes: in "abcde" the fifth letter lands on the first, 0x61 ^ 0x65 = 0x04.
// Processes share a mutex only if they arrive at the same key.
key_t named_key(const char* name) {
  const key_t key = ftok(name, 1);
  if (key != static_cast<key_t>(-1)) return key;
  uint32_t folded = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&folded);
  for (size_t i = 0; name[i] != '\0'; ++i) bytes[i % 4] ^= static_cast<unsigned char>(name[i]);
  return static_cast<key_t>(folded);
}

int named_op(tv_named_mutex id, short delta, short flags) {
  // SEM_UNDO makes the kernel reverse the change when the process ends, so a holder that dies does
  // not leave the mutex locked.
  struct sembuf op = {0, delta, static_cast<short>(SEM_UNDO | flags)};
  // An interrupted wait is not repeated here: EINTR goes back to the caller, who then does not
  // hold the mutex.
  return semop(id, &op, 1) == 0 ? 0 : errno;
}

}  // namespace

extern "C" {

// ------------------------------------------------------------------- mutexes

int tv_mutex_init(tv_mutex* m) { return init_mutex(m, PTHREAD_MUTEX_ERRORCHECK); }

// The owner may lock again and must release as many times, so the re-acquire policy of
// tv_mutex_acquire does not come into play.
int tv_mutex_init_recursive(tv_mutex* m) { return init_mutex(m, PTHREAD_MUTEX_RECURSIVE); }

int tv_mutex_create(tv_mutex** out) {
  auto* m = static_cast<tv_mutex*>(calloc(1, sizeof(tv_mutex)));
  if (m == nullptr) return ENOMEM;
  tv_mutex_init(m);
  *out = m;
  return 0;
}

int tv_mutex_destroy(tv_mutex* m) {
  const int rc = pthread_mutex_destroy(m);
  if (rc != 0) tv_log_msg(TV_LOG_INFO, kSource, __LINE__, "tv_mutex_destroy failed. err=%d", rc);
  return rc;
}

// The memory is freed whatever the destroy returns, so no thread may still hold or wait for the
// mutex. A second call on the same pointer does nothing.
void tv_mutex_dispose(tv_mutex** m) {
  if (m == nullptr || *m == nullptr) return;
  tv_mutex_destroy(*m);
  free(*m);
  *m = nullptr;
}

// An error-checking mutex answers EDEADLK when the calling thread already owns it. With a handler
// set, the call runs it and returns EDEADLK; the mutex stays locked once, so the failed call needs
// no release of its own.
int tv_mutex_acquire(tv_mutex* m) {
  const int rc = pthread_mutex_lock(m);
  if (rc == 0) return 0;
  if (rc == EDEADLK) {
    // One load serves both the null test and the call, so a handler swapped by another thread in
    // between cannot turn into a null call.
    tv_mutex_reacquire_handler handler = g_reacquire_handler.load();
    if (handler != nullptr) {
      handler();
      return EDEADLK;
    }
    tv_log_msg(TV_LOG_ERR, kSource, __LINE__,
               "tv_mutex_acquire: attempt to reacquire non-recursive mutex.  Aborting.");
    tv_btrace_log();
    abort();
  }
  if (rc == EINVAL) {
    tv_log_msg(TV_LOG_INFO, kSource, __LINE__, "tv_mutex_acquire: err=%d", rc);
    tv_btrace_log();
    return rc;
  }
  tv_log_msg(TV_LOG_INFO, kSource, __LINE__, "tv_mutex_acquire: unknown err=%d:", rc);
  return rc;
}

int tv_mutex_acquire_nb(tv_mutex* m) {
  const int rc = pthread_mutex_trylock(m);
  // EBUSY is the normal answer for a held mutex and is not logged. The owner of an error-checking
  // mutex gets it too, so the handler is not involved.
  if (rc == 0 || rc == EBUSY) return rc;
  if (rc == EDEADLK || rc == EINVAL) {
    tv_log_msg(TV_LOG_INFO, kSource, __LINE__, "tv_mutex_acquire_nb: err=%d", rc);
  } else {
    tv_log_msg(TV_LOG_INFO, kSource, __LINE__, "tv_mutex_acquire_nb: unknown err=%d: ", rc);
  }
  return rc;
}

int tv_mutex_release(tv_mutex* m) {
  const int rc = pthread_mutex_unlock(m);
  if (rc != 0) tv_log_msg(TV_LOG_INFO, kSource, __LINE__, "tv_mutex_release failed. err=%d", rc);
  return rc;
}

int tv_mutex_upgrade(tv_mutex*) { return 0; }

tv_mutex_reacquire_handler tv_set_mutex_reaquire_handler(tv_mutex_reacquire_handler h) {
  // The previous handler is returned so that a caller can put it back later.
  return g_reacquire_handler.exchange(h);
}

// ---------------------------------------------------------------- conditions

int tv_cond_init(tv_cond* c, tv_mutex* m) {
  c->mutex = m;
  // Default attributes measure deadlines on the realtime clock, which is why deadline_after starts
  // from the time of day.
  const int rc = pthread_cond_init(&c->cond, nullptr);
  if (rc != 0) tv_log_msg(TV_LOG_INFO, kSource, __LINE__, "tv_cond_init failed. err=%d", rc);
  return rc;
}

int tv_cond_destroy(tv_cond* c) {
  const int rc = pthread_cond_destroy(&c->cond);
  if (rc != 0) tv_log_msg(TV_LOG_INFO, kSource, __LINE__, "tv_cond_destroy failed. err=%d", rc);
  return rc;
}

// The caller must hold the mutex and test its own predicate again afterwards, since a wait may
// wake without a signal.
int tv_cond_wait(tv_cond* c) { return pthread_cond_wait(&c->cond, c->mutex); }

int tv_cond_timedwait_ms(tv_cond* c, int32_t ms) {
  if (ms < 0) return pthread_cond_wait(&c->cond, c->mutex);
  // 1500 ms becomes 1 s and 500000 us.
  const struct timeval rel = {ms / 1000, static_cast<suseconds_t>(ms % 1000) * 1000};
  struct timespec abs;
  deadline_after(&rel, &abs);
  return pthread_cond_timedwait(&c->cond, c->mutex, &abs);
}

int tv_cond_timedwait(tv_cond* c, const struct timeval* rel) {
  if (rel == nullptr) return pthread_cond_wait(&c->cond, c->mutex);
  struct timespec abs;
  deadline_after(rel, &abs);
  return pthread_cond_timedwait(&c->cond, c->mutex, &abs);
}

int tv_cond_signal(tv_cond* c) { return pthread_cond_signal(&c->cond); }

int tv_cond_signal_all(tv_cond* c) { return pthread_cond_broadcast(&c->cond); }

// ------------------------------------------------------------- named mutexes

int tv_named_mutex_init(tv_named_mutex* out, const char* name) {
  if (out == nullptr || name == nullptr) return EINVAL;
  const key_t key = named_key(name);
  // Only the creator sets the value: setting it on every open would hand a
  // lock that another process holds to a second holder.
  int id = semget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
  if (id >= 0) {
    *out = id;
    // On Linux a new semaphore starts at 0, which reads as locked, so a process that opens it
    // before this line waits until the value is 1.
    if (semctl(id, 0, SETVAL, 1) != 0) return errno;
    return 0;
  }
  // Only EEXIST leads to the second semget, which opens without creating. 0 can be a real id, so
  // callers must judge by the result, not by *out.
  if (errno != EEXIST || (id = semget(key, 1, 0600)) < 0) {
    *out = 0;
    return errno;
  }
  *out = id;
  return 0;
}

int tv_named_local_mutex_init(tv_named_mutex* out, const char* name) {
  return tv_named_mutex_init(out, name);
}

int tv_named_mutex_acquire(tv_named_mutex id) { return named_op(id, -1, 0); }

int tv_named_mutex_acquire_nb(tv_named_mutex id) { return named_op(id, -1, IPC_NOWAIT); }

// Adds one unit without checking who holds the mutex, so each release must match a successful
// acquire; an extra one would admit two holders.
int tv_named_mutex_release(tv_named_mutex id) { return named_op(id, 1, 0); }

// The semaphore stays, because other processes may still use it; tv_named_mutex_force_destroy
// removes it for all of them.
int tv_named_mutex_destroy(tv_named_mutex) { return 0; }

int tv_named_mutex_force_destroy(tv_named_mutex id) { return semctl(id, 0, IPC_RMID) == 0 ? 0 : errno; }

// ---------------------------------------------------------------- semaphores

int tv_sem_init(tv_sem* s, unsigned int value) {
  unsigned expected = 0;
  // Only the first call finds 0 and stores the process id; later calls leave the stored value
  // alone.
  g_sem_pid.compare_exchange_strong(expected, static_cast<unsigned>(getpid()));
  char name[64];
  snprintf(name, sizeof(name), "_tv_mutex_%u_%u", g_sem_pid.load(), ++g_sem_counter);
  tv_log_msg(TV_LOG_DEBUG, kSource, __LINE__, "tv_sem_init: Opening [%s]", name);
  sem_t* sem = sem_open(name, O_CREAT | O_EXCL, 0700, value);
  if (sem == SEM_FAILED) {
    const int err = errno;
    tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "tv_sem_init failed, err=%d", err);
    // The null makes a later tv_sem_destroy a no-op.
    s->sem = nullptr;
    return err;
  }
  // Unnamed from here on: nothing else can open it, and it goes with us.
  sem_unlink(name);
  s->sem = sem;
  return 0;
}

int tv_sem_create(tv_sem** out, unsigned int value) {
  auto* s = static_cast<tv_sem*>(calloc(1, sizeof(tv_sem)));
  if (s == nullptr) return ENOMEM;
  const int rc = tv_sem_init(s, value);
  if (rc != 0) {
    free(s);
    return rc;
  }
  *out = s;
  return 0;
}

int tv_sem_destroy(tv_sem* s) {
  if (s == nullptr || s->sem == nullptr) return 0;
  const int rc = sem_close(s->sem) == 0 ? 0 : errno;
  if (rc != 0) tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "tv_sem_destroy failed, err=%d", rc);
  s->sem = nullptr;
  return rc;
}

void tv_sem_dispose(tv_sem** s) {
  if (s == nullptr || *s == nullptr) return;
  tv_sem_destroy(*s);
  free(*s);
  *s = nullptr;
}

int tv_sem_post(tv_sem* s) {
  if (sem_post(s->sem) == 0) return 0;
  const int err = errno;
  tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "tv_sem_post failed, err=%d", err);
  return err;
}

int tv_sem_wait(tv_sem* s) {
  for (;;) {
    if (sem_wait(s->sem) == 0) return 0;
    const int err = errno;
    if (err == EINTR) continue;
    tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "tv_sem_wait failed, err=%d", err);
    return err;
  }
}

// The budget is cut to whole steps: 1200 ms allows two pauses, and 499 ms allows a single attempt
// with no pause.
int tv_sem_trywait(tv_sem* s, uint32_t ms) { return sem_take(s->sem, ms / kSemStepMs); }

// Takes count units one by one under one shared time budget. Units taken before a failure stay
// taken, so a caller cannot assume all or nothing. A count of 0 succeeds, and ms = 0 with any
// units wanted gives EAGAIN.
int tv_sem_ntrywait(tv_sem* s, uint32_t count, uint32_t ms) {
  struct timeval start;
  int rc = tv_time_gettimeofday(&start, nullptr);
  if (rc != 0) {
    tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "tv_sem_ntrywait get current time failed, err%d", rc);
    return rc;
  }
  for (uint32_t unit = 0; unit < count; ++unit) {
    uint64_t usec = 0;
    rc = tv_time_get_usec_since(&start, &usec);
    if (rc != 0) {
      tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "tv_sem_ntrywait get time diff failed, err%d", rc);
      return rc;
    }
    const uint64_t elapsed = usec / 1000;
    if (elapsed >= ms) return EAGAIN;
    // Each unit gets what is left: with 2000 ms in total and 600 ms gone, 1400 / 500 allows two
    // pauses.
    rc = sem_take(s->sem, static_cast<uint32_t>((ms - elapsed) / kSemStepMs));
    if (rc != 0) return rc;
  }
  return 0;
}

// ------------------------------------------------------------ read-write locks

int tv_rwlock_create(tv_rwlock* out) {
  auto* lock = static_cast<pthread_rwlock_t*>(calloc(1, sizeof(pthread_rwlock_t)));
  if (lock == nullptr) return ENOMEM;
  const int rc = pthread_rwlock_init(lock, nullptr);
  if (rc != 0) {
    pthread_rwlock_destroy(lock);
    free(lock);
    return rc;
  }
  *out = lock;
  return 0;
}

// No thread may hold or wait for the lock at this point, since its memory is freed.
void tv_rwlock_dispose(tv_rwlock* lock) {
  if (lock == nullptr || *lock == nullptr) return;
  pthread_rwlock_destroy(*lock);
  free(*lock);
  *lock = nullptr;
}

int tv_rwlock_write_acquire(tv_rwlock lock) { return pthread_rwlock_wrlock(lock); }
// Both release functions make the same unlock call; the lock itself knows whether it was held for
// reading or writing.
int tv_rwlock_write_release(tv_rwlock lock) { return pthread_rwlock_unlock(lock); }
int tv_rwlock_read_acquire(tv_rwlock lock) { return pthread_rwlock_rdlock(lock); }
int tv_rwlock_read_release(tv_rwlock lock) { return pthread_rwlock_unlock(lock); }

}  // extern "C"
