/*
 * mgr.h - the manager behind every socket: one timer wheel for all protocol
 * timers, a send thread (timers, outbound queue, sweep towards disposal) and
 * a receive thread (UDP input, dispatch, disposal), the socket lists and the
 * outbound datagram queue.
 *
 * This header does not include sock.h: the sub-records that sock.h embeds
 * (handshake, probing, close, ...) hold `qio_timer` records from here.
 * Locks: timer mutex (wheel), list mutex (recursive: lists, active count,
 * QIO_F_CLOSED), reference mutex (socket references, outbound queue). A
 * socket mutex is taken before any of them; timer and reference mutexes are
 * never held together.
 */
#ifndef QUIBIO_MGR_H
#define QUIBIO_MGR_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#include "common.h"
#include "opts.h"
#include "tv_thread.h"
#include "tv_timer.h"
#include "vlink.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qio_sock;
struct sockaddr_storage;
struct qio_mgr;
struct cmn_dg;
struct cmn_dg_list;
typedef struct qio_mgr qio_mgr;

/* Intrusive doubly linked list node / head; an empty head or an unlinked
 * node points at itself. */
typedef struct qio_link {
  struct qio_link* next;
  struct qio_link* prev;
} qio_link;

static inline void qio_link_init(qio_link* l) { l->next = l->prev = l; }
static inline bool qio_link_empty(const qio_link* l) { return l->next == l; }
static inline void qio_link_remove(qio_link* l) {
  l->prev->next = l->next;
  l->next->prev = l->prev;
  l->next = l->prev = l;
}
static inline void qio_link_append(qio_link* head, qio_link* l) {
  l->prev = head->prev;
  l->next = head;
  head->prev->next = l;
  head->prev = l;
}

struct qio_timer;
/* A protocol timer's callback: runs on the send thread with the owner's
 * socket mutex held, never for an ended socket. Datagrams to send go on
 * `replies` (the send thread queues them). */
typedef void (*qio_timer_fn)(void* arg, struct cmn_dg_list* replies, struct qio_timer* t);

/* One protocol timer of one socket. While armed it holds one reference on
 * `owner`, so the socket is not disposed of under it. */
typedef struct qio_timer {
  struct qio_sock* owner; /* socket whose mutex the callback runs under */
  void* arg;              /* owner record handed to the callback */
  const char* name;       /* "HANDSHAKE", "CONNINI", "STATS", ... */
  qio_timer_fn cb;
  tv_timer node; /* wheel node; guarded by the timer mutex */
  /* Timer mutex: taken off the wheel, its callback not run yet; and
   * disarmed meanwhile, so that the callback is not run. */
  uint8_t in_flight, cancelled;
} qio_timer;

/* Binds a timer record to its socket; the timer starts idle. Call once,
 * when the owning record is initialised. */
void qio_timer_init(qio_timer* t, struct qio_sock* owner, void* arg, const char* name, qio_timer_fn cb);
/* Copies `fresh`, a newly initialised record of `size` bytes, over rec,
 * except rec's timer records at the offsets `timers` (n of them, in
 * ascending order): disarmed, a timer may still be in the send thread's
 * hands (its owner read, its in-flight run to be skipped). For the reset
 * of a sub-protocol's record when a socket starts a new attempt. */
void qio_copy_keeping_timers(void* rec, const void* fresh, size_t size, const size_t* timers, size_t n);
/* Arms t at the absolute manager tick `expiry` (ms). An idle timer takes a
 * socket reference; an armed one is moved without a new one. Any thread,
 * socket mutex held or not; takes the timer mutex, then the reference
 * mutex (never both at once). */
void qio_timer_add(qio_mgr* m, qio_timer* t, uint64_t expiry);
/* Disarms t; returns true when it was armed (its reference is dropped).
 * A run the send thread has already taken off the wheel is skipped. */
bool qio_timer_del(qio_mgr* m, qio_timer* t);
/* True while t is armed (snapshot under the timer mutex). */
bool qio_timer_armed(qio_mgr* m, qio_timer* t);
/* Arms t at the manager's current tick: it fires in the send thread's next
 * cycle. */
void cmn_timer_add_imminent(qio_mgr* m, qio_timer* t);

/* The manager's cycle tick (ms, tv_time_tick of the current send cycle)
 * and cycle time (tv_time_getmonotime: for differences only, never a
 * date). Written by the send thread only; any thread may read them without
 * a lock. */
uint64_t mgr_tick(const qio_mgr* m);
void mgr_time(const qio_mgr* m, struct timeval* out);

/* The manager record. */
struct qio_mgr {
  quib_opts defaults;   /* copied into every new socket; prefix "MGR" */
  quib_vlinks vlinks;   /* virtual links of every session */
  tv_mutex timer_mutex; /* guards timers */
  tv_timers timers;
  uint64_t cycle_usec; /* monotonic time of the current send cycle, us; atomic */
  uint64_t cycle_tick; /* tick (ms) of the current send cycle; atomic */
  tv_mutex list_mutex; /* recursive: lists, active_count, QIO_F_CLOSED */
  tv_mutex ref_mutex;  /* socket references, outbound queue */
  tv_mutex send_mutex;
  tv_cond send_cond;                        /* start/stop hand-shake */
  uint8_t send_running, send_started, stop; /* atomic */
  uint32_t send_bell; /* atomic futex word: 0 running, 1 work queued (skip the sleep), 2 asleep */
  uint8_t force_end;  /* atomic: stop waited too long, end what is left */
  uint8_t stopping;   /* atomic: mgr_stop runs */
  int32_t calls;      /* API calls inside any socket: atomic */
  tv_thread send_thread;
  tv_mutex recv_mutex;
  tv_cond recv_cond;
  uint8_t recv_running, recv_started; /* atomic */
  tv_thread recv_thread;
  int wake_fd[2];        /* pipe: wakes the receive thread's wait */
  int epoll_fd;          /* the active sockets' UDP descriptors; follows the active list */
  uint32_t active_count; /* list mutex */
  qio_link inactive;     /* not polled */
  qio_link active;       /* UDP descriptors polled */
  qio_link dispose;      /* closed, waiting for the receive thread */
  cmn_dg_list outbound;  /* ref mutex; one socket reference each */
  /* Ref mutex: runs of the outbound queue the send thread has taken, and
   * those it has finished (sent, dropped or put back). */
  uint64_t send_runs_taken, send_runs_done;
  /* Receive batch limits (184 / 50 / 20 by default). */
  uint32_t batch_one, batch_many, batch_busy;
};

/* Socket lists. Both take the list mutex; callers may hold a socket mutex. */
void mgr_add_active(qio_mgr* m, struct qio_sock* s);
void mgr_add_inactive(qio_mgr* m, struct qio_sock* s);

/* Wakes the receive thread's wait (stop) / the send thread's sleep (work
 * queued, a timer due now). */
void mgr_wake_recv(qio_mgr* m);
void mgr_kick_send(qio_mgr* m);

/* Socket references (armed timers, queued datagrams). Both take the
 * reference mutex. */
void mgr_ref(qio_mgr* m, struct qio_sock* s);
void mgr_unref(qio_mgr* m, struct qio_sock* s);
/* Every API call on s holds it for its whole run: a qio_close from
 * another thread must not let the manager free the record under it.
 * `waits`: the call waits on s for a set-up (connect, inline accept).
 * Atomic counts: no mutex is taken. */
void mgr_hold_call(qio_mgr* m, struct qio_sock* s, bool waits);
void mgr_release_call(qio_mgr* m, struct qio_sock* s, bool waits);
/* True while an armed timer, a queued datagram or a call still uses s
 * (takes the reference mutex). */
bool mgr_in_use(qio_mgr* m, struct qio_sock* s);
/* True while a call waits on s for a set-up. */
bool mgr_call_waits(qio_mgr* m, struct qio_sock* s);
/* True while a call other than the caller's own (which holds s) waits on
 * s. */
bool mgr_other_call_waits(qio_mgr* m, struct qio_sock* s);
/* True while the manager's stop runs: a waiting call ends its wait, and
 * mgr_stop returns only after every call has left. */
bool mgr_stopping(const qio_mgr* m);

/* Moves every datagram of `replies` to the tail of the outbound queue,
 * one socket reference each (under the reference mutex). The send thread
 * transmits them; the list is left empty. */
void mgr_queue_replies(qio_mgr* m, struct cmn_dg_list* replies);
/* A set-up that socket s gives up (its mutex held): queues the datagrams
 * that tell its peer (`out`, emptied, may be empty) and marks s
 * cancelled. From then on no other datagram of s leaves: those it made
 * before, still on their way to the send thread, would start a session
 * for nobody behind the abort. */
void mgr_queue_abort(qio_mgr* m, struct qio_sock* s, struct cmn_dg_list* out);
/* Before a retry replaces what a set-up of s gave up (its descriptor, its
 * connect attempt; s's mutex held): sends the datagrams that tell the
 * peer, queued by mgr_queue_abort and not sent yet, on s's descriptor now,
 * and waits (1 s at most) for those the send thread has already taken. The
 * send thread would drop them as an earlier attempt's, or send them from
 * the new port, where the peer's session for the old one never sees them. */
void mgr_send_notice(qio_mgr* m, struct qio_sock* s);

/* Whether a queued datagram of s may still leave (the send thread's rule):
 * not one made for an earlier connect attempt of s, nor, once s is
 * cancelled (a given-up set-up, a child whose address a new child took),
 * any but the abort that tells its peer. */
bool mgr_dg_may_leave(struct qio_sock* s, const struct cmn_dg* dg);

/* The receive thread's checks of one datagram read on `reader` for
 * `target` (the reader, or the child of a listener its source maps to),
 * target's mutex held: false when it must go (the caller frees it). One
 * read for a connect attempt of the reader's that a retry has replaced
 * since is rejected, and so is one whose source is not the fixed peer of
 * a target that has one (a client, or a responder past its first
 * committing datagram; not a child), counted as "not from peer";
 * otherwise pprocess_in decides, under the mutex that a starting
 * session's sealing parameters are set under. */
bool mgr_open_read(struct qio_sock* reader, struct qio_sock* target, struct cmn_dg* dg);

/* Manager lifecycle (the library uses one global manager, started by
 * qio_lib_init). init: zero and prepare, threads not started (0 or an
 * error number). start: spawn send then receive thread, waiting for each.
 * stop: ask both threads to end and wait until they have; they end once
 * every socket is closed and disposed of, or, after a bounded wait
 * (MGR_STOP_WAIT_MS through qio_deadline_ms), once the closed sockets left
 * have been ended with an error and disposed of (sockets the application
 * still holds are left alone). A call still waiting on a socket ends its
 * wait at the stop; stop returns only once every such call has left.
 * fini: log leftovers and destroy the locks. */
#define MGR_STOP_WAIT_MS 5000u
int mgr_init(qio_mgr* m);
void mgr_start(qio_mgr* m);
void mgr_stop(qio_mgr* m);
void mgr_fini(qio_mgr* m);

/* Takes one timer due at the cycle tick (at `now`) off the wheel (null:
 * none); the caller runs it with mgr_run_timer. */
struct qio_timer* mgr_timers_expire(qio_mgr* m);
struct qio_timer* mgr_timers_expire_at(qio_mgr* m, uint64_t now);
/* Takes the timers due at `now` off the wheel, at most max of them, into
 * out (their number returned) under one hold of the timer mutex; the
 * caller runs each with mgr_run_timer. A timer that their callbacks re-arm
 * for `now` or earlier is left for the next call, so a pass of the send
 * thread always ends. */
size_t mgr_timers_take_due(qio_mgr* m, uint64_t now, struct qio_timer** out, size_t max);
/* Runs an expired timer under its socket's mutex (unless the session has
 * ended or the timer was disarmed since it expired), queues what it sends
 * and drops the timer's reference. */
void mgr_run_timer(qio_mgr* m, struct qio_timer* t, struct cmn_dg_list* replies);

/* Ends a closed socket's session with an error and stops all its timers,
 * so it can be disposed of (socket layer; the send thread at a stop that
 * waited too long). Takes the socket mutex. */
void qio_force_end(struct qio_sock* s);

/* Test hook: multiplies every protocol deadline started afterwards
 * (handshake 30 s, probing 10 s, the set-up bound's 50 s, the inactivity
 * watchdog's 60 s with its 12-s warning steps) by num/den; 1/1 restores
 * the defaults. Tests only. */
void qio_test_set_deadline_scale(uint32_t num, uint32_t den);
uint64_t qio_deadline_ms(uint64_t ms);

/* Test hook: the calls that may wait (connect, connect by name, inline
 * accept) call fn(s, point) on their own thread at the points of their
 * first steps that another thread's close may meet: "resolve" (the call
 * holds the record, the name is not resolved yet) and "held" (it holds the
 * record, not yet its mutex), and where it has let go of the mutex after
 * its wait: "left"; every other call on a socket calls it with its own
 * name ("qio_send", ...) once it holds the record, before it looks at it;
 * the receive thread calls it with "read" after each run of datagrams it
 * read on s, before it checks and dispatches them. Null (the default) for
 * none. Tests only. */
typedef void (*qio_test_call_hook_fn)(struct qio_sock* s, const char* point);
void qio_test_set_call_hook(qio_test_call_hook_fn fn);
void qio_test_call_point(struct qio_sock* s, const char* point);

/* Test hook: the name resolver that qio_connect_by_name runs on a thread of
 * its own (tv_sockaddr_resolve's form: 0, or an error with its text in
 * why); null (the default) for the system's. Numeric addresses and
 * malformed names never reach it. Tests only. */
typedef int (*qio_test_resolver_fn)(char* why, size_t why_size, struct sockaddr_storage* out,
                                    const char* name);
void qio_test_set_resolver(qio_test_resolver_fn fn);

#ifdef __cplusplus
}
#endif

#endif
