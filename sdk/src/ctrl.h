/*
 * ctrl.h - the control channel of a session. Not built yet: the record
 * keeps the started/stopped state and the sent/received PDU counts;
 * control PDUs that reach it are ignored.
 *
 * Runs under the socket mutex.
 */
#ifndef QUIBIO_CTRL_H
#define QUIBIO_CTRL_H

#include <stdbool.h>
#include <stdint.h>

#include "mgr.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qio_sock;
struct quib_tx;
struct quib_rx;
struct cmn_dg;

#define CTRL_F_STARTED 0x1
#define CTRL_F_STOPPED 0x2

typedef struct quib_ctrl {
    struct qio_sock *s;
    struct quib_tx *tx;
    struct quib_rx *rx;
    uint32_t flags;          /* CTRL_F_* */
    uint8_t rx_policy, tx_policy;
    uint64_t sent, received; /* PDUs */
    qio_timer timer;         /* "CTRL" */
} quib_ctrl;

void ctrl_init(quib_ctrl *c, struct qio_sock *s, struct quib_tx *tx, struct quib_rx *rx);
/* Starts the channel (once) with the two directions' policy bytes. */
void ctrl_start(quib_ctrl *c, uint8_t rx_policy, uint8_t tx_policy);
void ctrl_stop(quib_ctrl *c);
/* A control PDU ('S'); 0. */
int ctrl_handle_pkt(quib_ctrl *c, struct cmn_dg *dg);
static inline bool ctrl_running(const quib_ctrl *c)
{
    return (c->flags & (CTRL_F_STARTED | CTRL_F_STOPPED)) == CTRL_F_STARTED;
}
static inline bool ctrl_stopped(const quib_ctrl *c) { return (c->flags & CTRL_F_STOPPED) != 0; }

#ifdef __cplusplus
}
#endif

#endif
