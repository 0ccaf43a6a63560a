/*
 * shutdown.h - the close exchange of a session. Not built yet: nothing is
 * exchanged with the peer. Starting it finishes it in the send thread's
 * next cycle, which ends the session locally (so a closed session still
 * reaches disposal); 'F' and 'G' datagrams that reach it are ignored.
 *
 * Runs under the socket mutex.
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

#define SHUT_F_STARTED 0x1
#define SHUT_F_STOPPED 0x2
#define SHUT_F_FINISHED 0x4

/* Figures reported to the peer at close. */
typedef struct quib_close_results {
    uint32_t rtt_ms, rto_ms;
    uint64_t rx_rex_rqs, rx_blk_tot, rx_blk_drp, rx_byt_tot, rx_byt_use;
    uint64_t tx_rex_rqs, tx_blk_tot, tx_blk_rex, tx_byt_org, tx_blk_dup, tx_byt_tot, tx_byt_rex;
    uint64_t ctrl_sent, ctrl_received;
} quib_close_results;

typedef struct quib_shutdown {
    struct qio_sock *s;
    uint32_t flags;              /* SHUT_F_* */
    uint64_t deadline;           /* manager tick */
    uint8_t final_stats_due;     /* report, cleared by dispatch */
    uint8_t finished;            /* report, cleared by dispatch */
    quib_close_results local;
    qio_timer timer;             /* "SHUTDOWN" */
} quib_shutdown;

void shutdown_init(quib_shutdown *c, struct qio_sock *s);
/* Starts the exchange (once) with a deadline in ms. */
void shutdown_start(quib_shutdown *c, uint32_t timeout_ms);
void shutdown_stop(quib_shutdown *c);
/* 'F' or 'G'; other types ignored. */
void shutdown_handle_pkt(quib_shutdown *c, struct cmn_dg_list *replies, struct cmn_dg *dg);
static inline bool shutdown_started(const quib_shutdown *c)
{
    return (c->flags & SHUT_F_STARTED) != 0;
}

#ifdef __cplusplus
}
#endif

#endif
