/*
 * tx.h - the sender of a session: paced rounds of data datagrams on the
 * TX timer (retransmissions first, then new blocks from the I/O adapter,
 * then an idle probe of the last block), retransmission requests 'R' from
 * the peer, and the end of the transfer from the peer's receive marks.
 *
 * Runs under the socket mutex: rounds on the send thread, requests on the
 * receive thread, tx_notify in API calls. Requests and marks are the
 * peer's: marks are clamped to what was sent.
 */
#ifndef QUIBIO_TX_H
#define QUIBIO_TX_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/time.h>

#include "common.h"
#include "mgr.h"
#include "opts.h"
#include "r_ott.h"
#include "vlink.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qio_sock;
struct qio_io_adapter;
struct quib_ctrl;
struct cmn_dg;
struct qio_rbt;

/* Sender counters (session logs, statistics, close results). */
typedef struct quib_tx_counters {
  uint64_t bl_total;      /* data datagrams built */
  uint64_t bl_orig;       /* new-data datagrams other than idle probes */
  uint64_t bl_rex;        /* retransmitted blocks */
  uint64_t dup_last_blks; /* idle probes */
  uint64_t byt_tot, byt_rex, byt_org;
  uint64_t start_tick, done_tick;
  uint32_t invalid_reqs; /* 'R' whose length does not match its count */
  uint32_t req_entries;  /* entries offered to the request tree */
  uint32_t dup_entries;  /* entries already pending */
  uint64_t rex_rqs;      /* valid 'R' received */
  uint64_t peer_xfer_bytes, peer_file_bytes, peer_xfer_time;
  uint32_t peer_rtt;
} quib_tx_counters;

#define TX_F_INIT 0x1
#define TX_F_STARTED 0x2
#define TX_F_STOPPED 0x4
#define TX_F_IDLE 0x8 /* not armed: waits for tx_notify (before the first, or nothing to send) */

#define TX_TREE_ENTRIES 5760
#define TX_DATA_HDR 12

/* Kinds of the path check's probes: the data's size, leaving one by one
 * (as retransmissions and last blocks do) and in a segmented run (as new
 * data does); every smaller probing size; and the smallest probe, which
 * tells a peer that answers from one that hears nothing. */
#define TX_PK_ALONE 0
#define TX_PK_BATCH 1
#define TX_PK_TABLE 2 /* + index - 1 of a smaller size in MTU_TABLE (1006, 508, 296) */
#define TX_PK_TINY 5
#define TX_PK_KINDS 6
/* Probes of each of the data's kinds and of the smallest per run; a run
 * holds at most those and one of each smaller probing size. */
#define TX_CHECK_EACH 3u
#define TX_CHECK_ROUND_MAX (3u * TX_CHECK_EACH + 3u)
/* Probes one check numbers; past them it starts again. */
#define TX_CHECK_PROBES 1024u

typedef struct quib_tx {
  uint8_t flags; /* TX_F_* */
  struct qio_sock* s;
  uint64_t ipd_const;    /* wire block x 8,000,000 */
  uint32_t batch_period; /* us between rounds; all ones until computed */
  uint32_t batch_size;   /* datagrams per round */
  struct qio_rbt* tree;  /* pending retransmission requests */
  quib_blockno blockno;
  uint32_t req_seq;   /* last applied request sequence */
  uint64_t asked_end; /* one past the highest block a request named first */
  uint64_t next_blk;  /* next block never sent */
  uint64_t final_blk; /* all ones until the adapter reports it */
  uint32_t idle_count;
  uint64_t idle_mark; /* manager tick */
  struct timeval last_round;
  uint64_t last_send_tick;
  uint32_t lateness, sleep; /* us */
  uint8_t rested;           /* the last round found nothing to send */
  uint32_t last_kind, prev_kind;
  uint64_t wire_block; /* bytes a data datagram counts for pacing */
  quib_tx_counters* counters;
  struct qio_io_adapter* io;
  quib_opts* opts;
  struct quib_ctrl* ctrl;
  quib_flow_params params; /* resolved sending rate settings */
  quib_flow_params caps;
  uint64_t rate;            /* bits per second paced to */
  uint8_t rate_heard;       /* the peer's receiver (or a fixed policy) has set the rate */
  uint64_t rate_wait_until; /* manager tick after which silence means a fixed receiver */
  uint64_t peer_high, handed_high;
  uint64_t peer_low, handed_low; /* every block below peer_low is received */
  uint64_t peer_end;             /* all ones until known */
  uint32_t stale;                /* stale requests and entries for unsent blocks */
  uint8_t done;
  uint8_t marks_seen;       /* a progress ack has arrived */
  uint64_t final_sent_tick; /* manager tick the final block first left; 0 before */
  r_ott_estimator ott;      /* one-way time and clock skew towards the peer */
  qio_timer timer;          /* "TX" */
  quib_vlink vl_local;      /* counts what this side sends */
  quib_vlink vl_remote;     /* the peer's receiving link (0x67 updates) */
  /* Path check: whether blocks that go unacknowledged still fit the path. */
  uint64_t low_tick;   /* manager tick the peer low mark last rose (or nothing was out) */
  uint64_t check_from; /* manager tick the running check began; 0 none */
  uint32_t check_seq;  /* number of its first probe */
  uint32_t check_big;  /* datagram size it tests (the data's) */
  uint32_t check_sent; /* probes sent: numbers check_seq .. check_seq + check_sent - 1 */
  uint8_t round_len;   /* probes per run, and the kind (TX_PK_*) of each */
  uint8_t round_kind[TX_CHECK_ROUND_MAX];
  uint16_t sent_of[TX_PK_KINDS], answered_of[TX_PK_KINDS];
  uint64_t answered_bits[TX_CHECK_PROBES / 64]; /* each probe counts once */
} quib_tx;

/* Low mark still for this long with blocks out: check the path. */
#define TX_STALL_MS 5000u
/* The least time a check probes before it may conclude that the path
 * shrank. */
#define TX_CHECK_MS 4000u
/* Chance, at most, that a path whose losses do not depend on size (random
 * loss, an outage) is taken for a shrunk one at one look. */
#define TX_CHECK_FALSE_END 1e-6

void tx_init(quib_tx* tx, struct qio_sock* s);
/* Starts sending with wire_block bytes per data datagram (header, block,
 * trailer). With a fixed policy it paces to the transmit target; otherwise
 * to the rate control's start rate at most until the peer's receiver sets
 * a rate (one it set already is kept), and to the target once a rate
 * period and a round trip passed without one. 0. */
int tx_start(quib_tx* tx, uint32_t wire_block);
/* Wakes the sender after new data or a shutdown. */
void tx_notify(quib_tx* tx);
/* One round: the TX timer's callback. */
void tx_handle_tmr(void* tx, struct cmn_dg_list* replies, qio_timer* t);
/* A retransmission request 'R' (payload after its 12-byte header). The
 * sender takes entries for blocks it sent; the result is 1 when one of them
 * is news: a block not yet acknowledged that no request named before (above
 * every block named so far, and not pending). Else 0: stale, malformed, or
 * only blocks never sent, acknowledged, pending or named before. */
int tx_handle_pkt(quib_tx* tx, struct cmn_dg* dg);
/* The peer's receive marks (progress ack): clamped to the blocks sent;
 * end all ones when unknown. */
void tx_set_peer_marks(quib_tx* tx, uint64_t low, uint64_t high, uint64_t end);
/* The rate the peer's receiver asks for (bits per second); 0 pauses. */
void tx_set_rate(quib_tx* tx, uint64_t bps);
/* Done once the peer has every block up to the final one (latched; the
 * done tick is recorded the first time). */
bool tx_is_done(quib_tx* tx);
void tx_stop(quib_tx* tx);
void tx_fini(quib_tx* tx);
/* Once a second (the INACTIVITY timer, socket mutex held): when the peer's
 * low mark has not risen for TX_STALL_MS while blocks are out, a run of
 * probes 'a' goes on replies: of the data's datagram size, one by one and
 * as a segmented run (fragments allowed, as the data leaves), of every
 * smaller probing size and of the smallest size (don't-fragment). A
 * one-by-one probe of the data's size answered clears the check (a closed
 * window, a slow reader). The path shrank only when, after TX_CHECK_MS,
 * none of those was answered while smaller or batched ones were, beyond
 * what chance in losses that do not depend on size explains
 * (TX_CHECK_FALSE_END): 1, with the reason recorded in the socket's error
 * context. No answer at all proves nothing (an outage of one direction, a
 * silent peer: the watchdog's); the check goes on. */
int tx_path_check(quib_tx* tx, struct cmn_dg_list* replies);
/* An ack 'c' of probe number seq of size bytes after set-up. */
void tx_path_ack(quib_tx* tx, uint32_t seq, uint32_t size);
/* A new attempt on the same socket: disarms the timer, releases what the
 * record holds (tx_fini) and puts every field back as tx_init leaves it
 * (with a new request tree), keeping the counters, adapter, options and
 * control links. The timer keeps its binding. */
void tx_reset(quib_tx* tx);
/* Batch size and period for rate r (bits/s); r 0 leaves them. */
void tx_pacing(quib_tx* tx, uint64_t r);
static inline bool tx_started(const quib_tx* tx) { return (tx->flags & TX_F_STARTED) != 0; }
static inline bool tx_stopped(const quib_tx* tx) { return (tx->flags & TX_F_STOPPED) != 0; }
uint64_t tx_rate(const quib_tx* tx);
/* The net-tick response to carry in the next data datagram: the peer's
 * last request tick advanced by the time it waited here (and by the queue
 * above the least one-way time). 0 when none is due; a value marks the
 * response as sent. */
uint16_t _net_tick_rsp_set_val(quib_tx* tx);

#ifdef __cplusplus
}
#endif

#endif
