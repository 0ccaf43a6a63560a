/*
 * tv_thread.h - threads, error-checking and recursive mutexes, conditions
 * with timed waits, named (inter-process) mutexes, semaphores and
 * read-write locks.
 *
 * Mutexes and conditions live in their owner's storage. Every lock failure
 * is logged; re-locking a held error-checking mutex calls the re-acquire
 * handler or, without one, logs a backtrace and aborts the process.
 */
#ifndef TV_THREAD_H
#define TV_THREAD_H

#include <pthread.h>
#include <semaphore.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef pthread_mutex_t tv_mutex;

typedef struct tv_cond {
  tv_mutex* mutex;     /* bound at init; used by every wait */
  pthread_cond_t cond; /* default attributes: timed waits use the time of day */
} tv_cond;

typedef pthread_t tv_thread;
typedef void* (*tv_thread_func)(void* arg);
typedef void (*tv_mutex_reacquire_handler)(void);

/* ---- mutexes ---- */
int tv_mutex_init(tv_mutex* m);           /* error-checking; 0 or the error */
int tv_mutex_init_recursive(tv_mutex* m); /* recursive; 0 or the error */
int tv_mutex_create(tv_mutex** out);      /* allocated, error-checking; ENOMEM */
void tv_mutex_dispose(tv_mutex** m);      /* destroys, frees, clears */
int tv_mutex_destroy(tv_mutex* m);
/* Locks, waiting. EDEADLK (after calling the handler) when this thread holds
 * it already; without a handler that aborts the process. */
int tv_mutex_acquire(tv_mutex* m);
int tv_mutex_acquire_nb(tv_mutex* m); /* 0 or EBUSY when held elsewhere */
int tv_mutex_release(tv_mutex* m);    /* EPERM when not held by caller */
int tv_mutex_upgrade(tv_mutex* m);    /* does nothing; 0 */
/* Installs the re-acquire handler (null removes it); returns the old one. */
tv_mutex_reacquire_handler tv_set_mutex_reaquire_handler(tv_mutex_reacquire_handler h);

/* ---- conditions ---- */
int tv_cond_init(tv_cond* c, tv_mutex* m);
int tv_cond_destroy(tv_cond* c);
int tv_cond_wait(tv_cond* c); /* caller holds the bound mutex */
/* Waits at most ms (negative: no limit); 0 on a wake-up, ETIMEDOUT. */
int tv_cond_timedwait_ms(tv_cond* c, int32_t ms);
/* Waits at most the relative time rel (null: no limit). */
int tv_cond_timedwait(tv_cond* c, const struct timeval* rel);
int tv_cond_signal(tv_cond* c);
int tv_cond_signal_all(tv_cond* c);

/* ---- threads ---- */
/* Starts fn(arg) with a stack of at least 256 KiB; joinable when handle is
 * not null, else detached. Returns the creation result (ENOMEM also when
 * the thread's bookkeeping cannot be allocated). */
int tv_thread_spawn(tv_thread* handle, tv_thread_func fn, void* arg);
int tv_thread_join(tv_thread handle);
int tv_thread_sleep(int32_t ms);
tv_thread tv_thread_self(void);
tv_thread tv_thread_getid(const tv_thread* handle); /* 0 for null */
void tv_thread_exit(int code) __attribute__((noreturn));
/* True for the calling thread, and for a thread started by tv_thread_spawn
 * until its entry function returns (or it calls tv_thread_exit); false for
 * any other handle, a joined one included. Never touches the thread itself,
 * so any handle may be given; but the system may reuse a joined thread's
 * handle for a new thread, which then counts. */
bool tv_thread_alive(tv_thread handle);

/* ---- named mutexes (between processes) ---- */
typedef int32_t tv_named_mutex;
int tv_named_mutex_init(tv_named_mutex* out, const char* name);
int tv_named_local_mutex_init(tv_named_mutex* out, const char* name);
int tv_named_mutex_acquire(tv_named_mutex id);
int tv_named_mutex_acquire_nb(tv_named_mutex id); /* EAGAIN when held */
int tv_named_mutex_release(tv_named_mutex id);
int tv_named_mutex_destroy(tv_named_mutex id);       /* does nothing */
int tv_named_mutex_force_destroy(tv_named_mutex id); /* removes the set */

/* ---- semaphores (unnamed while in use) ---- */
typedef struct tv_sem {
  sem_t* sem;
} tv_sem;
int tv_sem_create(tv_sem** out, unsigned int value);
int tv_sem_init(tv_sem* s, unsigned int value);
int tv_sem_destroy(tv_sem* s);
void tv_sem_dispose(tv_sem** s);
int tv_sem_post(tv_sem* s);
int tv_sem_wait(tv_sem* s);
int tv_sem_trywait(tv_sem* s, uint32_t ms);                  /* EAGAIN on time-out */
int tv_sem_ntrywait(tv_sem* s, uint32_t count, uint32_t ms); /* EAGAIN on time-out */

/* ---- read-write locks ---- */
typedef pthread_rwlock_t* tv_rwlock;
int tv_rwlock_create(tv_rwlock* out);
void tv_rwlock_dispose(tv_rwlock* lock);
int tv_rwlock_write_acquire(tv_rwlock lock);
int tv_rwlock_write_release(tv_rwlock lock);
int tv_rwlock_read_acquire(tv_rwlock lock);
int tv_rwlock_read_release(tv_rwlock lock);

#ifdef __cplusplus
}
#endif

#endif /* TV_THREAD_H */
