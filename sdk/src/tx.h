/*
 * tx.h - the sender of a session. Not built yet: this record keeps only
 * the started/stopped state, the counters and the entry points that packet
 * dispatch and the socket calls need. Without a sender nothing is ever in
 * flight, so the sender counts as done once the application has shut its
 * write side and the stream has nothing queued.
 *
 * Runs under the socket mutex (API calls, the send thread's timer, the
 * receive thread's dispatch).
 */
#ifndef QUIBIO_TX_H
#define QUIBIO_TX_H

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

/* Sender counters (read by statistics and close results). */
typedef struct quib_tx_counters {
    uint64_t blk_tot, blk_orig, blk_rex, blk_dup;
    uint64_t byt_tot, byt_rex, byt_org;
    uint64_t start_tick, done_tick;
    uint32_t rex_rqs, req_entries, invalid_reqs;
} quib_tx_counters;

#define TX_F_INIT 0x1
#define TX_F_STARTED 0x2
#define TX_F_STOPPED 0x4
#define TX_F_IDLE 0x8

typedef struct quib_tx {
    struct qio_sock *s;
    uint32_t flags;              /* TX_F_* */
    uint32_t wire_block;         /* header + block (+ trailer) bytes */
    uint8_t done;                /* latched by tx_is_done */
    quib_tx_counters *counters;
    struct qio_io_adapter *io;
    quib_opts *opts;
    struct quib_ctrl *ctrl;
    quib_flow_params params;     /* resolved rate parameters */
    quib_flow_params caps;
    qio_timer timer;             /* "TX" */
} quib_tx;

void tx_init(quib_tx *tx, struct qio_sock *s);
/* Starts sending with the given wire block size; 0. */
int tx_start(quib_tx *tx, uint32_t wire_block);
/* Wakes the sender after new data or a shutdown. */
void tx_notify(quib_tx *tx);
/* A retransmission request ('R'); 0. */
int tx_handle_pkt(quib_tx *tx, struct cmn_dg *dg);
/* True once everything the application wrote is through (latched). */
bool tx_is_done(quib_tx *tx);
void tx_stop(quib_tx *tx);
void tx_fini(quib_tx *tx);
static inline bool tx_started(const quib_tx *tx) { return (tx->flags & TX_F_STARTED) != 0; }
static inline bool tx_stopped(const quib_tx *tx) { return (tx->flags & TX_F_STOPPED) != 0; }
/* Current sending rate, bits per second (0 while not sending). */
uint64_t tx_rate(const quib_tx *tx);

#ifdef __cplusplus
}
#endif

#endif
