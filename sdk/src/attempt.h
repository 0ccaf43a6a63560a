/*
 * attempt.h - the life of a client's connect attempt: whether a connect is
 * a retry, what a retry checks before it gives the earlier attempt up, the
 * notice to the old peer, the attempt's descriptor, the reset of every
 * per-attempt record, and the wait of the call that started it.
 *
 * An attempt has a number (the socket's atomic `attempt` count). A call
 * waits only on the attempt it started: another call that gives that
 * attempt up owns the socket from then on, and the first call leaves at
 * once without touching it.
 *
 * Everything here runs in API calls with the socket mutex held; the wait
 * releases it while it sleeps.
 */
#ifndef QUIBIO_ATTEMPT_H
#define QUIBIO_ATTEMPT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct qio_sock;
struct sockaddr_storage;

/* ECONNABORTED when a close (from another thread, once the call held the
 * record) or the library's stop came first, else 0. Socket mutex held. */
int qio_call_refused(struct qio_sock* s);

/* Starts an attempt of client s towards peer (socket mutex held; the
 * caller has checked that s may connect and that its adapter is set up).
 * A retry first tries what the new attempt's descriptor would meet
 * (EACCES for a broadcast peer, another family than a bound socket's,
 * no route): failing there, it has given nothing up. Then it gives the
 * earlier attempt up: its peer is told from the old port, calls waiting on
 * it leave, and should the new attempt then fail to start, the given-up
 * one has ended (the descriptor raised, SO_ERROR set) when this returns.
 * *mine: the new attempt's number. 0, or the error. */
int qio_attempt_start(struct qio_sock* s, const struct sockaddr_storage* peer, uint32_t* mine);

/* Ends the set-up of client s with code 33 (ECONNREFUSED) when its
 * datagrams keep being refused and nothing of its peer's came in (see
 * dg_refused_persistently); a set-up that heard its peer keeps its
 * deadlines. Socket mutex held. */
void qio_attempt_end_if_refused(struct qio_sock* s);

/* Waits (socket mutex held, released while asleep) until attempt `mine`
 * has both directions up: 0, or the errno of its failure; ECANCELED at
 * once when another call gave it up, ECONNABORTED for a close or the
 * library's stop. */
int qio_attempt_wait(struct qio_sock* s, uint32_t mine);

/* Ends a call's wait on attempt `mine` with err, releasing the socket
 * mutex: 0, or -1 with err in errno. An attempt that is still the socket's
 * lets its client's DTLS engine go (it carried only the negotiation) and,
 * when it failed, leaves the polled list (unless a close let it go on to
 * tell its peer). One given up since belongs to the call that gave it up
 * and is not touched. */
int qio_attempt_leave(struct qio_sock* s, uint32_t mine, int err);

#ifdef __cplusplus
}
#endif

#endif
