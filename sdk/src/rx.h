/*
 * rx.h - the receiver of a session. Not built yet: this record keeps only
 * the started/stopped state, the end mark, the counters and the entry
 * points that packet dispatch and the socket calls need. Data datagrams
 * that reach it are dropped.
 *
 * Runs under the socket mutex (API calls, the manager's threads).
 */
#ifndef QUIBIO_RX_H
#define QUIBIO_RX_H

#include <stdbool.h>
#include <stdint.h>

#include "mgr.h"
#include "opts.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qio_sock;
struct qio_io_adapter;
struct quib_ctrl;
struct cmn_dg;
struct cmn_dg_list;

/* Receiver counters (read by statistics and close results). */
typedef struct quib_rx_counters {
    uint64_t blk_tot, blk_drp, byt_tot, byt_use;
    uint64_t bl_orig, blk_rex, rex_rqs;
    uint64_t start_tick, done_tick;
    uint64_t dup_blks, dup_last_blks, losses;
} quib_rx_counters;

#define RX_F_INIT 0x1
#define RX_F_STARTED 0x2
#define RX_F_STOPPED 0x4

typedef struct quib_rx {
    struct qio_sock *s;
    uint32_t flags;              /* RX_F_* */
    uint32_t base_rtt_ms;        /* from probing */
    uint64_t low_mark;           /* every block below it received */
    uint64_t high_mark;          /* one past the highest first transmission */
    uint64_t end_mark;           /* one past the final block; all ones until known */
    uint8_t done;                /* latched by rx_is_done */
    quib_rx_counters *counters;
    struct qio_io_adapter *io;
    quib_opts *opts;
    struct quib_ctrl *ctrl;
    quib_flow_params params;     /* resolved rate parameters */
    quib_flow_params caps;
} quib_rx;

void rx_init(quib_rx *rx, struct qio_sock *s);
/* Starts receiving with the base RTT from probing; 0. */
int rx_start(quib_rx *rx, uint32_t base_rtt_ms);
/* A data datagram; 1 when kept (never yet), else 0 (caller frees). */
int rx_handle_pkt(quib_rx *rx, struct cmn_dg_list *replies, struct cmn_dg *dg);
/* Ends the receive direction at block (when below the end mark). */
void rx_set_end(quib_rx *rx, uint64_t block);
/* Forced or periodic rate update; nothing yet. */
void rx_update_rate(quib_rx *rx, int force);
/* True once every block below the end mark is in (latched). */
bool rx_is_done(quib_rx *rx);
void rx_stop(quib_rx *rx);
void rx_fini(quib_rx *rx);
static inline bool rx_started(const quib_rx *rx) { return (rx->flags & RX_F_STARTED) != 0; }
static inline bool rx_stopped(const quib_rx *rx) { return (rx->flags & RX_F_STOPPED) != 0; }
/* Current receiving rate, bits per second (0 while not receiving). */
uint64_t rx_rate(const quib_rx *rx);

#ifdef __cplusplus
}
#endif

#endif
