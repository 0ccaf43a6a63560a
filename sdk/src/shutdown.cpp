/*
 * shutdown.cpp - the close exchange: 'F' every 100 ms until both latches
 * (a close-ack received, a close received) are set or the deadline passes;
 * every 'F' is answered with a 'G'.
 *
 * Runs under the socket mutex (timer on the send thread, packets on the
 * receive thread). The peer's statistics are the network's: recorded from
 * its first close only, and only logged.
 */
#include "shutdown.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "log.h"
#include "sock.h"

namespace {

// Added to the allocation only; the close itself stays SHUT_PKT_LEN bytes.
constexpr uint32_t kTrailer = 24;  // room for the protection trailer

void log_results(const qio_sock* s, const char* who, const quib_close_results& r) {
  // The arguments must keep the order of the format text, which differs from the field order on
  // the wire. The casts make the uint64_t fields match %llu on every platform.
  QIO_LOG(4,
          "%sshutdown %s tx(blk_tot:%llu blk_rex:%llu blk_dup:%llu rex_rqs:%llu byt_tot:%llu "
          "byt_org:%llu byt_rex:%llu) rx(blk_tot:%llu blk_drp:%llu byt_tot:%llu byt_use:%llu "
          "rex_rqs:%llu rtt:%u rex_rtt:%u) ctl(sent:%llu rcvd:%llu)",
          s->prefix, who, (unsigned long long)r.tx_blk_tot, (unsigned long long)r.tx_blk_rex,
          (unsigned long long)r.tx_blk_dup, (unsigned long long)r.tx_rex_rqs,
          (unsigned long long)r.tx_byt_tot, (unsigned long long)r.tx_byt_org,
          (unsigned long long)r.tx_byt_rex, (unsigned long long)r.rx_blk_tot,
          (unsigned long long)r.rx_blk_drp, (unsigned long long)r.rx_byt_tot,
          (unsigned long long)r.rx_byt_use, (unsigned long long)r.rx_rex_rqs, r.rtt_ms, r.rto_ms,
          (unsigned long long)r.ctrl_sent, (unsigned long long)r.ctrl_received);
}

void send_close(quib_shutdown* c, cmn_dg_list* replies, uint8_t type) {
  cmn_dg* out = cmn_dg_alloc(c->s, type, SHUT_BUF + kTrailer);
  // Without a buffer nothing is queued and no sequence number is used. The callers are not told,
  // but a lost 'F' is made up for by the timer's next round.
  if (!out) return;
  uint8_t* p = out->start;
  // Bytes 1 to 3 are not written below, so this is what sends them as zero rather than as old
  // buffer content.
  memset(p, 0, SHUT_PKT_LEN);
  p[0] = type;
  // Both types draw on one sequence: an 'F', a 'G' and another 'F' carry 0, 1 and 2.
  cmn_put_u32(p + 4, c->seq++);
  _write_close_results(&c->local, p);
  out->payload = p + SHUT_PKT_LEN;
  out->wpos = p + SHUT_PKT_LEN;
  cmn_dg_list_append(replies, out);
}

// Callers test SHUT_F_STOPPED first, and shutdown_stop sets it here, so an exchange completes at
// most once even when late packets follow.
void complete(quib_shutdown* c) {
  qio_sock* s = c->s;
  shutdown_stop(c);
  c->flags |= SHUT_F_FINISHED;
  c->finished = 1;
  qio_flag_set(s, QIO_F_ENDED);
  qio_note_end(s);
}

}  // namespace

extern "C" {

void _write_close_results(const quib_close_results* r, uint8_t* p) {
  cmn_put_u32(p + 8, r->rtt_ms);
  cmn_put_u32(p + 12, r->rto_ms);
  // The array order is the wire order and must match shutdown_read_results entry for entry. The 14
  // values fill bytes 16 to 127; tx_byt_org, at index 8, starts at 16 + 8 * 8 = 80.
  const uint64_t v[] = {r->rx_rex_rqs, r->rx_blk_tot, r->rx_blk_drp, r->rx_byt_tot,   r->rx_byt_use,
                        r->tx_rex_rqs, r->tx_blk_tot, r->tx_blk_rex, r->tx_byt_org,   r->tx_blk_dup,
                        r->tx_byt_tot, r->tx_byt_rex, r->ctrl_sent,  r->ctrl_received};
  for (size_t i = 0; i < sizeof v / sizeof v[0]; i++) cmn_put_u64(p + 16 + 8 * i, v[i]);
}

// Needs 128 readable bytes at p; shutdown_handle_pkt checks the length before it calls. The values
// are taken as they come, with no range check.
void shutdown_read_results(quib_close_results* r, const uint8_t* p) {
  r->rtt_ms = cmn_get_u32(p + 8);
  r->rto_ms = cmn_get_u32(p + 12);
  uint64_t* v[] = {&r->rx_rex_rqs, &r->rx_blk_tot, &r->rx_blk_drp, &r->rx_byt_tot,   &r->rx_byt_use,
                   &r->tx_rex_rqs, &r->tx_blk_tot, &r->tx_blk_rex, &r->tx_byt_org,   &r->tx_blk_dup,
                   &r->tx_byt_tot, &r->tx_byt_rex, &r->ctrl_sent,  &r->ctrl_received};
  for (size_t i = 0; i < sizeof v / sizeof v[0]; i++) *v[i] = cmn_get_u64(p + 16 + 8 * i);
}

void shutdown_init(quib_shutdown* c, struct qio_sock* s) {
  // This wipes the timer as well, so it is not for a c whose timer is armed; shutdown_reset
  // handles that case.
  memset(c, 0, sizeof *c);
  c->s = s;
  qio_timer_init(&c->timer, s, c, "SHUTDOWN", shutdown_handle_tmr);
}

void shutdown_fail_incomplete(quib_shutdown* c) {
  qio_sock* s = c->s;
  // An error already on the stream is kept and not replaced by ECONNRESET.
  if (rx_is_done(&s->rx) || s->stream.error) return;
  // Blocks are missing: the peer's end is a reset, not an end of stream.
  QIO_LOG(2, "%sSession closed with the receive direction incomplete", s->prefix);
  stream_fail(&s->stream, ECONNRESET);
}

void shutdown_start(quib_shutdown* c, uint32_t timeout_ms) {
  // A second call returns here and cannot move the deadline.
  if (c->flags & SHUT_F_STARTED) return;
  qio_sock* s = c->s;
  shutdown_fail_incomplete(c);
  c->flags |= SHUT_F_STARTED;
  // At tick 5000 with a timeout of 3000 the deadline is 8000. The timer tests for later than the
  // deadline, so a round at tick 8000 still sends and one at 8001 ends the exchange.
  c->deadline = mgr_tick(s->mgr) + timeout_ms;
  QIO_LOG(4, "%sshutdown begin, timeout in %llu", s->prefix, (unsigned long long)timeout_ms);
  cmn_timer_add_imminent(s->mgr, &c->timer);
}

void shutdown_notify(quib_shutdown* c, struct cmn_dg_list* out) { send_close(c, out, 'F'); }

void shutdown_stop(quib_shutdown* c) {
  // With no socket or manager there is no timer to remove, but the stopped mark is set all the
  // same.
  if (c->s && c->s->mgr) qio_timer_del(c->s->mgr, &c->timer);
  c->flags |= SHUT_F_STOPPED;
}

void shutdown_reset(quib_shutdown* c) {
  shutdown_stop(c);
  quib_shutdown fresh;
  shutdown_init(&fresh, c->s);
  // Lists the timers the copy must leave alone. A timer added to quib_shutdown needs its offset
  // here and a higher count below. The fresh flags are 0, which clears the stopped mark and lets
  // shutdown_start run again.
  const size_t timers[] = {offsetof(quib_shutdown, timer)};
  qio_copy_keeping_timers(c, &fresh, sizeof fresh, timers, 1);
}

void shutdown_handle_tmr(void* arg, struct cmn_dg_list* replies, qio_timer* t) {
  auto* c = static_cast<quib_shutdown*>(arg);
  qio_sock* s = c->s;
  const uint64_t now = mgr_tick(s->mgr);
  if (now > c->deadline) {
    QIO_LOG(4, "%sshutdown finished (timeout %s)", s->prefix, qio_flag_test(s, QIO_F_SERVER) ? "S" : "C");
    // Returning without adding the timer again ends the resending.
    if (!(c->flags & SHUT_F_STOPPED)) complete(c);
    return;
  }
  if (c->acks_rcvd == 0 || c->closes_rcvd == 0) {
    send_close(c, replies, 'F');
    c->closes_sent++;
    QIO_LOG(4, "%sshutdown sent close (%d)", s->prefix, static_cast<int>(c->closes_sent));
  }
  // The next round counts from this one, so a late round delays those after it.
  qio_timer_add(s->mgr, t, now + SHUT_RESEND_MS);
}

void shutdown_handle_pkt(quib_shutdown* c, struct cmn_dg_list* replies, struct cmn_dg* dg) {
  qio_sock* s = c->s;
  // Shorter packets are dropped before a byte is read; in longer ones the bytes past 128 are
  // ignored.
  if (cmn_dg_len(dg) < SHUT_PKT_LEN) return;
  const uint8_t* p = dg->start;
  if (p[0] == 'F') {
    // Answered before any state is looked at, so a peer that missed a 'G' gets another for its
    // repeated 'F', even after this side has finished.
    send_close(c, replies, 'G');
    c->acks_sent++;
    QIO_LOG(4, "%sshutdown sent close-ack (%d)", s->prefix, static_cast<int>(c->acks_sent));
    c->closes_rcvd++;
    QIO_LOG(4, "%sshutdown handle PROTOCOL_CLOSE (%d)", s->prefix, static_cast<int>(c->closes_rcvd));
    // A repeated 'F' neither replaces the recorded figures nor raises the final statistics event
    // again.
    if (!(c->flags & SHUT_F_PEER)) {
      c->flags |= SHUT_F_PEER;
      c->final_stats_due = 1;
      shutdown_read_results(&c->peer, p);
      log_results(s, "PEER", c->peer);
      log_results(s, "LOCL", c->local);
    }
    if (c->acks_rcvd > 0 && !(c->flags & SHUT_F_STOPPED)) complete(c);
  } else if (p[0] == 'G') {
    c->acks_rcvd++;
    QIO_LOG(4, "%sshutdown handle PROTOCOL_CLOSE_ACK (%d)", s->prefix, static_cast<int>(c->acks_rcvd));
    // Whichever of 'F' and 'G' comes second completes the exchange. If 'G' comes first,
    // closes_rcvd is still 0 and nothing ends here; the later 'F' then finds acks_rcvd at 1 and
    // completes.
    if (c->closes_rcvd > 0 && !(c->flags & SHUT_F_STOPPED)) complete(c);
  }
}

}  // extern "C"
