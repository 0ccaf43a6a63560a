/*
 * shutdown.cpp - the close exchange's placeholder. Nothing is exchanged
 * with the peer yet: a started exchange finishes in the send thread's next
 * cycle and ends the session locally, so a closed session reaches
 * disposal.
 *
 * Runs under the socket mutex.
 */
#include "shutdown.h"

#include <string.h>

#include "log.h"
#include "sock.h"

namespace {

void shutdown_tmr(void *arg, cmn_dg_list *, qio_timer *)
{
    quib_shutdown *c = static_cast<quib_shutdown *>(arg);
    qio_sock *s = c->s;
    c->flags |= SHUT_F_FINISHED;
    c->final_stats_due = 0;
    c->finished = 0;
    qio_timer_del(s->mgr, &s->stats_timer);
    qio_timer_del(s->mgr, &s->inactivity_timer);
    ctrl_stop(&s->ctrl);
    shutdown_stop(c);
    qio_flag_set(s, QIO_F_ENDED);
}

}  // namespace

extern "C" {

void shutdown_init(quib_shutdown *c, struct qio_sock *s)
{
    memset(c, 0, sizeof *c);
    c->s = s;
    qio_timer_init(&c->timer, s, c, "SHUTDOWN", shutdown_tmr);
}

void shutdown_start(quib_shutdown *c, uint32_t timeout_ms)
{
    if (c->flags & SHUT_F_STARTED) return;
    c->flags |= SHUT_F_STARTED;
    c->deadline = mgr_tick(c->s->mgr) + timeout_ms;
    QIO_LOG(4, "%sshutdown begin, timeout in %llu", c->s->prefix, (unsigned long long)timeout_ms);
    cmn_timer_add_imminent(c->s->mgr, &c->timer);
}

void shutdown_stop(quib_shutdown *c)
{
    qio_timer_del(c->s->mgr, &c->timer);
    c->flags |= SHUT_F_STOPPED;
}

void shutdown_handle_pkt(quib_shutdown *, struct cmn_dg_list *, struct cmn_dg *) {}

}  // extern "C"
