/*
 * ctrl.cpp - the control channel's placeholder: started/stopped state;
 * control PDUs are counted and ignored.
 *
 * Runs under the socket mutex.
 */
#include "ctrl.h"

#include <string.h>

#include "sock.h"

extern "C" {

void ctrl_init(quib_ctrl *c, struct qio_sock *s, struct quib_tx *tx, struct quib_rx *rx)
{
    memset(c, 0, sizeof *c);
    c->s = s;
    c->tx = tx;
    c->rx = rx;
    qio_timer_init(&c->timer, s, c, "CTRL", nullptr);
}

void ctrl_start(quib_ctrl *c, uint8_t rx_policy, uint8_t tx_policy)
{
    if (c->flags & CTRL_F_STARTED) return;
    c->rx_policy = rx_policy;
    c->tx_policy = tx_policy;
    c->flags |= CTRL_F_STARTED;
}

void ctrl_stop(quib_ctrl *c)
{
    if (c->flags & CTRL_F_STARTED) qio_timer_del(c->s->mgr, &c->timer);
    c->flags |= CTRL_F_STOPPED;
}

int ctrl_handle_pkt(quib_ctrl *c, struct cmn_dg *)
{
    ++c->received;
    return 0;
}

}  // extern "C"
