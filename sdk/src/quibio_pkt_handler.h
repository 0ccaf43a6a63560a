/*
 * quibio_pkt_handler.h - packet dispatch: hands each received datagram to
 * the sub-protocol that owns it (handshake, probing, DTLS, receiver,
 * sender, control, close), creates a listener's child sockets for new
 * peers and turns probing's milestones into the session's start; plus the
 * listener's child table (children by peer address).
 *
 * qio_handle_pkt runs on the receive thread with the target socket's mutex
 * held. Child creation also takes the manager's list mutex; the accept
 * step takes the listener's mutex inside the child's. Datagrams and their
 * source addresses are the network's.
 */
#ifndef QUIBIO_PKT_HANDLER_H
#define QUIBIO_PKT_HANDLER_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/socket.h>

#include "tv_thread.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qio_sock;
struct cmn_dg;
struct cmn_dg_list;

/* Buckets of a new table; it doubles whenever it holds more children than
 * buckets, up to the most, so a lookup walks a short chain however many
 * sessions a listener holds. */
#define QIO_CHILD_BUCKETS 128
#define QIO_CHILD_BUCKETS_MAX 65536

typedef struct qio_child_node {
  struct qio_child_node* next;
  struct qio_sock* child;
  /* Atomic, set under the table mutex: the child's session is over (its
   * close exchange began, or it ended). Its entry stays (the listener must
   * outlive a child the application still holds), but its address no
   * longer claims what starts a new session. */
  uint8_t over;
} qio_child_node;

/* A listener's children by peer address: for one address at most one
 * child whose session is not over, beside those whose session is; each
 * bucket holds its entries newest first. Lookups run on the receive thread
 * without the mutex (it is the only thread that adds, and so the only one
 * that regrows the bucket array); additions, removals and marks take it. */
typedef struct qio_childinfo {
  uint32_t count;
  tv_mutex mutex;
  uint32_t nbuckets; /* a power of two */
  qio_child_node** buckets;
} qio_childinfo;

/* A new empty table; null when out of memory. */
qio_childinfo* qio_new_childinfo(void);
/* Frees the table (its nodes too; never the children). Null: nothing. */
void qio_dispose_childinfo(qio_childinfo* t);
/* Hash of a peer address: IPv4 by address and port, IPv6 by its first and
 * last four bytes and port (a NAT64 prefix counts as 0). A table of n
 * buckets takes its low bits; qio_child_hash is the bucket in one of 128. */
uint32_t qio_child_key(const struct sockaddr_storage* addr);
uint32_t qio_child_hash(const struct sockaddr_storage* addr);
/* The child whose peer address equals addr: the one whose session is not
 * over, else the newest; null when none. */
struct qio_sock* qio_get_child(qio_childinfo* t, const struct sockaddr_storage* addr);
/* 0, EINVAL (a child with the same peer address whose session is not
 * over exists) or ENOMEM. The children whose session is over for that
 * address stay. */
int qio_add_child(qio_childinfo* t, struct qio_sock* child);
/* Once child is fully made: the older children of its peer address are
 * cancelled, none of their datagrams leaves any more. */
void qio_child_took_address(qio_childinfo* t, struct qio_sock* child);
/* Removes child's own entry (never another child's for the same peer). */
void qio_rm_child(qio_childinfo* t, struct qio_sock* child);
/* Marks child's session over (child's mutex held; takes the table's,
 * which no one holds while taking a socket mutex). Idempotent. */
void qio_child_over(qio_childinfo* t, struct qio_sock* child);

/* The last source of a run of reads on one listener and its entry, so
 * that a run from one peer costs one lookup. valid 0: none yet. */
typedef struct qio_child_memo {
  struct sockaddr_storage src;
  qio_child_node* node;
  uint8_t valid;
} qio_child_memo;
/* The child a datagram read on a listener's port goes to, or null for the
 * listener: the child of its source address as qio_get_child finds it,
 * unless that child's session is over and the datagram starts a new
 * session (init, cookie echo, DTLS record). Receive thread; memo may be
 * null. A caller that adds a child forgets its memo (valid 0). */
struct qio_sock* qio_route_child(qio_childinfo* t, const struct cmn_dg* dg, qio_child_memo* memo);
/* Calls fn for every child (under the table mutex; fn must not take a
 * socket mutex). */
void qio_for_each_child(qio_childinfo* t, void (*fn)(struct qio_sock* child, void* arg), void* arg);

/* Dispatches one datagram to socket s (mutex held, replies empty). The
 * datagram is freed here unless the receiver keeps it, or handed on: a
 * listener that created a child for the datagram's peer returns the child
 * (datagram owner set to it), and the caller dispatches the same datagram
 * to it under the child's mutex, after releasing the listener's. Else null. */
struct qio_sock* qio_handle_pkt(struct qio_sock* s, struct cmn_dg_list* replies, struct cmn_dg* dg);
/* Begins the close exchange (once): stops handshake, sender and receiver,
 * fills the close figures and starts the exchange, which ends within
 * QIO_CLOSE_DEADLINE_MS. Mutex held. */
#define QIO_CLOSE_DEADLINE_MS 3000u
void _shutdown_start(struct qio_sock* s);
/* After progress of a session (a datagram handled, or the sender's
 * timer): sender done -> adapter stop 1; both directions done -> close
 * exchange. Mutex held. */
void qio_check_done(struct qio_sock* s);
/* A set-up that fails or is given up (mutex held): a client tells a peer
 * that may hold a session for it, once
 * (in a DTLS handshake through the DTLS abort, where the protocol lets it;
 * otherwise through one close 'F'); no other datagram of the attempt
 * leaves afterwards (QIO_F_CANCELLED). */
void qio_tell_peer_end(struct qio_sock* s);
/* Ends a session because of a protocol failure: records code (when none is
 * recorded yet), sets QIO_F_ENDED and lets a waiting application see it
 * (stream failed, descriptor readable and writable). Mutex held. */
void qio_session_fail(struct qio_sock* s, int32_t code, const char* why);
/* Once per session, after QIO_F_ENDED was set by any module: a failed
 * session's stream is marked failed (descriptor readable and writable),
 * a waiting connect is woken, and a child nobody accepted is closed.
 * Called by the manager threads after every timer callback and dispatch;
 * mutex held. */
void qio_note_end(struct qio_sock* s);

#ifdef __cplusplus
}
#endif

#endif
