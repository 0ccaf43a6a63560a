/*
 * tx.cpp - the sender's placeholder: started/stopped state and the done
 * test. Nothing is sent yet. Its timer only checks, after the application
 * shut the write side, whether the stream holds anything: an empty,
 * shut stream means the sender is done, which lets a closed session end.
 *
 * Runs under the socket mutex (API calls, send thread, receive thread).
 */
#include "tx.h"

#include <errno.h>
#include <string.h>

#include "quibio_pkt_handler.h"
#include "sock.h"

namespace {

constexpr uint64_t kRecheckMs = 10;

void tx_tmr(void *arg, cmn_dg_list *, qio_timer *)
{
    quib_tx *tx = static_cast<quib_tx *>(arg);
    qio_sock *s = tx->s;
    if (!tx_started(tx) || tx_stopped(tx)) return;
    qio_check_done(s);
    if (!tx->done && qio_flag_test(s, QIO_F_CLOSED))
        qio_timer_add(s->mgr, &tx->timer, mgr_tick(s->mgr) + kRecheckMs);
}

}  // namespace

extern "C" {

void tx_init(quib_tx *tx, struct qio_sock *s)
{
    memset(tx, 0, sizeof *tx);
    tx->s = s;
    tx->flags = TX_F_INIT | TX_F_IDLE;
    qio_timer_init(&tx->timer, s, tx, "TX", tx_tmr);
}

int tx_start(quib_tx *tx, uint32_t wire_block)
{
    tx->wire_block = wire_block;
    if (tx->counters) tx->counters->start_tick = mgr_tick(tx->s->mgr);
    tx->flags |= TX_F_STARTED;
    return 0;
}

void tx_notify(quib_tx *tx)
{
    if (!tx_started(tx) || tx_stopped(tx)) return;
    if (qio_flag_test(tx->s, QIO_F_DISPOSING)) return;
    cmn_timer_add_imminent(tx->s->mgr, &tx->timer);
}

int tx_handle_pkt(quib_tx *, struct cmn_dg *) { return 0; }

bool tx_is_done(quib_tx *tx)
{
    if (tx->done) return true;
    if (!tx_started(tx) || tx->io == nullptr || tx->io->tx_read == nullptr) return false;
    // With no sender, the stream is through only when nothing was queued
    // and the write side is shut: block 0 is then the end.
    cmn_dg *dg = cmn_dg_alloc(tx->s, 0x58, 0);
    if (dg == nullptr) return false;
    int st = tx->io->tx_read(tx->io, dg, 0);
    bool empty = cmn_dg_payload_len(dg) == 0;
    cmn_dg_free(dg);
    if (st == EEND && empty) {
        tx->done = 1;
        if (tx->counters) tx->counters->done_tick = mgr_tick(tx->s->mgr);
    }
    return tx->done != 0;
}

void tx_stop(quib_tx *tx)
{
    if (tx_started(tx) && !tx_stopped(tx)) qio_timer_del(tx->s->mgr, &tx->timer);
    tx->flags |= TX_F_STOPPED;
}

void tx_fini(quib_tx *tx) { tx_stop(tx); }

uint64_t tx_rate(const quib_tx *) { return 0; }

}  // extern "C"
