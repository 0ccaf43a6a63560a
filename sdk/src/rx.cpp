/*
 * rx.cpp - the receiver's placeholder: started/stopped state and the end
 * mark. Data datagrams are not taken yet (the caller frees them).
 *
 * Runs under the socket mutex.
 */
#include "rx.h"

#include <string.h>

#include "sock.h"

extern "C" {

void rx_init(quib_rx *rx, struct qio_sock *s)
{
    memset(rx, 0, sizeof *rx);
    rx->s = s;
    rx->end_mark = UINT64_MAX;
    rx->flags = RX_F_INIT;
}

int rx_start(quib_rx *rx, uint32_t base_rtt_ms)
{
    rx->base_rtt_ms = base_rtt_ms;
    if (rx->counters) rx->counters->start_tick = mgr_tick(rx->s->mgr);
    rx->flags |= RX_F_STARTED;
    return 0;
}

int rx_handle_pkt(quib_rx *, struct cmn_dg_list *, struct cmn_dg *) { return 0; }

void rx_set_end(quib_rx *rx, uint64_t block)
{
    if (block < rx->end_mark) rx->end_mark = block;
}

void rx_update_rate(quib_rx *, int) {}

bool rx_is_done(quib_rx *rx)
{
    if (!rx->done && rx->low_mark >= rx->end_mark) {
        rx->done = 1;
        if (rx->counters) rx->counters->done_tick = mgr_tick(rx->s->mgr);
    }
    return rx->done != 0;
}

void rx_stop(quib_rx *rx)
{
    if (rx_started(rx) && !rx_stopped(rx) && rx->high_mark == 0 && rx->end_mark == UINT64_MAX)
        rx->end_mark = 0;
    rx->flags |= RX_F_STOPPED;
}

void rx_fini(quib_rx *rx) { rx_stop(rx); }

uint64_t rx_rate(const quib_rx *) { return 0; }

}  // extern "C"
