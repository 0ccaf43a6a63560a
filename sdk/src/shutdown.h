/*
 * shutdown.h - the close exchange of a session: close 'F' and close-ack
 * 'G', each carrying this side's final statistics, until this side has
 * both a close-ack for its close and the peer's close, or 3 s have passed.
 *
 * Runs under the socket mutex: the timer on the send thread, packets on
 * the receive thread. The peer's figures come from the network and are
 * only recorded and logged.
 */
#ifndef QUIBIO_SHUTDOWN_H
#define QUIBIO_SHUTDOWN_H

#include <stdbool.h>
#include <stdint.h>

#include "mgr.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qio_sock;
struct cmn_dg;
struct cmn_dg_list;

/* flags */
#define SHUT_F_STARTED 0x1
#define SHUT_F_STOPPED 0x2
#define SHUT_F_FINISHED 0x4 /* done: completed or timed out */
#define SHUT_F_PEER 0x8     /* peer results recorded */

#define SHUT_PKT_LEN 128 /* 'F' and 'G' */
#define SHUT_BUF 1024
#define SHUT_RESEND_MS 100u

/* Figures reported to the peer at close (bytes 8..127 of 'F'/'G'). */
typedef struct quib_close_results {
  uint32_t rtt_ms, rto_ms;
  uint64_t rx_rex_rqs, rx_blk_tot, rx_blk_drp, rx_byt_tot, rx_byt_use;
  uint64_t tx_rex_rqs, tx_blk_tot, tx_blk_rex, tx_byt_org, tx_blk_dup, tx_byt_tot, tx_byt_rex;
  uint64_t ctrl_sent, ctrl_received;
} quib_close_results;

typedef struct quib_shutdown {
  struct qio_sock* s;
  uint32_t flags;           /* SHUT_F_* */
  uint64_t deadline;        /* manager tick */
  uint8_t final_stats_due;  /* event: peer close received; cleared by dispatch */
  uint8_t finished;         /* event: exchange done; cleared by dispatch */
  quib_close_results local; /* taken once, when the exchange starts */
  quib_close_results peer;  /* from the peer's first 'F' */
  uint32_t acks_rcvd, acks_sent, closes_rcvd, closes_sent;
  uint32_t seq;    /* shared by 'F' and 'G'; 0 first */
  qio_timer timer; /* "SHUTDOWN" */
} quib_shutdown;

/* Zeroes c and binds the "SHUTDOWN" timer to s. */
void shutdown_init(quib_shutdown* c, struct qio_sock* s);
/* Starts the exchange (once): deadline timeout_ms from now, first 'F' at
 * the next timer round. A receive direction that is not complete ends the
 * stream with ECONNRESET (see shutdown_fail_incomplete). */
void shutdown_start(quib_shutdown* c, uint32_t timeout_ms);
/* One close 'F' on out, with no exchange behind it: what a client whose
 * set-up ended tells a peer that may hold a session for it. */
void shutdown_notify(quib_shutdown* c, struct cmn_dg_list* out);
/* Disarms the timer; marks stopped. */
void shutdown_stop(quib_shutdown* c);
/* A new attempt on the same socket: stops the exchange and puts every
 * field back as shutdown_init leaves it. The timer keeps its binding. */
void shutdown_reset(quib_shutdown* c);
/* The "SHUTDOWN" timer: resends 'F' every 100 ms, ends at the deadline. */
void shutdown_handle_tmr(void* c, struct cmn_dg_list* replies, qio_timer* t);
/* 'F' (answered with 'G' in every state) or 'G'; other types ignored. */
void shutdown_handle_pkt(quib_shutdown* c, struct cmn_dg_list* replies, struct cmn_dg* dg);
/* When the receive direction is not complete, the stream fails with
 * ECONNRESET (never a clean end of stream). Call before the adapter is
 * told to stop; idempotent. */
void shutdown_fail_incomplete(quib_shutdown* c);
/* Writes bytes 8..127 of a close datagram from r. */
void _write_close_results(const quib_close_results* r, uint8_t* pkt);
/* Reads bytes 8..127 of a close datagram into r. */
void shutdown_read_results(quib_close_results* r, const uint8_t* pkt);
static inline bool shutdown_started(const quib_shutdown* c) { return (c->flags & SHUT_F_STARTED) != 0; }

#ifdef __cplusplus
}
#endif

#endif
