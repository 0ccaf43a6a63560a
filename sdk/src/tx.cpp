/*
 * tx.cpp - the sender: paced rounds of data datagrams on the TX timer
 * (pending retransmission requests first, then new blocks, then an idle
 * probe of the last block), the peer's retransmission requests, the end of
 * the transfer from the peer's receive marks.
 *
 * Runs under the socket mutex (rounds on the send thread, requests on the
 * receive thread, tx_notify in API calls). Request contents and marks are
 * the peer's: block numbers are widened without moving the encoder, and
 * requests for blocks never sent are counted and skipped.
 */
#include "tx.h"

#include <errno.h>
#include <stddef.h>
#include <string.h>

#include "connini.h"
#include "ctrl.h"
#include "log.h"
#include "quibio_pkt_handler.h"
#include "rbt.h"
#include "sock.h"
#include "tv_errno.h"
#include "tv_time.h"

namespace {

constexpr uint64_t kAllOnes = ~0ULL;
constexpr uint32_t kStaleWindow = 1000001;
constexpr uint64_t kIdleProbeMs = 100;
constexpr uint64_t kNoAckGraceMs = 300;
constexpr uint64_t kMaxSleepMs = 1000;
/* A receiver that adapts sends its rate at its start and at least this
 * often after; one with a fixed policy sends none. */
constexpr uint64_t kRatePeriodMs = 1000;
constexpr int32_t kCodeAbort = 27;
constexpr int32_t kCodeDataTimeout = 36;
constexpr int32_t kCodeInternal = 29;

int64_t usec_diff(const struct timeval& a, const struct timeval& b) {
  return ((int64_t)a.tv_sec - (int64_t)b.tv_sec) * 1000000 + ((int64_t)a.tv_usec - (int64_t)b.tv_usec);
}

// The 64-bit block nearest to the encoder's highest number, without
// raising it: a request must not move the sender's numbering.
uint64_t widen(const quib_blockno* bn, uint32_t v) {
  uint64_t h = bn->high;
  uint64_t c = (h & ~0xFFFFFFFFULL) | v;
  if (c > h && c - h > 0x80000000ULL && c >= 0x100000000ULL)
    c -= 0x100000000ULL;
  else if (c < h && h - c > 0x80000000ULL)
    c += 0x100000000ULL;
  return c;
}

// Ends the session: the sender cannot go on.
void abort_tx(quib_tx* tx, int st) {
  qio_sock* s = tx->s;
  QIO_LOG(1, "send_batch error. Abort Transmitter!%s(%d)", tv_errno2str(st), st);
  quib_error_noclobber(&s->err, kCodeAbort, "%ssend_batch error", s->prefix);
  qio_session_fail(s, kCodeAbort, nullptr);
}

bool ok_status(int st) { return st == 0 || st == EBUFFER || st == EEND; }

bool answers_ticks(const quib_tx* tx) { return tx->params.policy != RC_POLICY_FIXED; }

// What to pace at before the peer's receiver has set a rate. It sends its
// rate at its start, but that message may be lost, or may arrive before
// this side starts sending; the transmit target (the library's built-in
// one is far above most paths) would then overdrive a slower path until
// the receiver's rate next changes or its next periodic update, up to a
// second. The rate control's start rate is what the receiver asks first.
uint64_t unheard_rate(const quib_tx* tx) {
  const uint64_t target = tx->params.target;
  if (tx->params.policy == RC_POLICY_FIXED) return target;
  uint64_t r = QUIB_RATE_START_MAX > tx->params.min ? QUIB_RATE_START_MAX : tx->params.min;
  return r < target ? r : target;
}

// No rate from the peer for a rate period and a round trip: its receiver
// does not adapt (a fixed policy sends none), and the target is its rate.
void check_rate_silence(quib_tx* tx) {
  if (tx->rate_heard || tx->params.policy == RC_POLICY_FIXED || mgr_tick(tx->s->mgr) < tx->rate_wait_until)
    return;
  QIO_LOG(4, "%stx no rate from the peer's receiver, pacing at the target", tx->s->prefix);
  tx_set_rate(tx, tx->params.target);
}

// The header kind and value of the next data datagram: new data carries a
// net-tick response when one is due; a retransmission echoes its request's
// tick, but not so many in a row that the peer's round-trip samples stop.
void choose_kind(quib_tx* tx, bool rex, uint16_t rtick, uint32_t* kind, uint16_t* value) {
  if (!rex) {
    uint16_t v = answers_ticks(tx) ? _net_tick_rsp_set_val(tx) : 0;
    *kind = v != 0 ? 1 : 0;
    *value = v;
    return;
  }
  *kind = 2;
  *value = rtick;
  uint32_t l = tx->last_kind, p = tx->prev_kind;
  bool try_tick = (l == 2 && (p == 2 || p == 4)) || (l == 4 && p == 2) || (l == 2 && p == 1);
  if (try_tick && answers_ticks(tx)) {
    uint16_t v = _net_tick_rsp_set_val(tx);
    if (v != 0) {
      *kind = 1;
      *value = v;
    }
  }
}

// The local link's queue level rides in a kind-4 header when it changed:
// on new data unless the last datagram already carried one, on a
// retransmission next to a net-tick response. True when it does; it goes
// before any other kind.
bool vq_kind(quib_tx* tx, bool rex, uint64_t b, uint32_t* kind, uint16_t* value) {
  quib_vlinks* reg = tx->s->vlinks;
  if (reg == nullptr || !tx->vl_local.conf.enabled || b == tx->final_blk) return false;
  uint32_t last = tx->last_kind, prev = tx->prev_kind;
  if (rex ? !((last == 2 && prev == 1) || (last == 1 && prev == 2)) : last == 4) return false;
  uint16_t q = 0;
  if (!vlinks_take_report(reg, &tx->vl_local, &q)) return false;
  *kind = 4;
  *value = q;
  return true;
}

void vlinks_start(quib_tx* tx) {
  qio_sock* s = tx->s;
  if (s->vlinks == nullptr || tx->opts == nullptr) return;
  quib_vlink_conf c;
  uint64_t tick = mgr_tick(s->mgr);
  vlinks_add(s->vlinks, &tx->vl_local, s->prefix, opts_vlink_tx_local(&c, tx->opts), tick);
  vlinks_add(s->vlinks, &tx->vl_remote, s->prefix, opts_vlink_tx_remote(&c, tx->opts), tick);
}

// Builds one data datagram onto replies: 0 built, 1 the round ends
// quietly, -1 the sender failed.
int build_one(quib_tx* tx, cmn_dg_list* replies, uint64_t* bytes) {
  qio_sock* s = tx->s;
  uint64_t tick = mgr_tick(s->mgr);
  cmn_dg* dg = cmn_dg_alloc(s, 0x58, 0);
  if (dg == nullptr) {
    abort_tx(tx, ENOMEM);
    return -1;
  }
  bool rex = false, probe = false;
  uint64_t b = 0;
  uint16_t idx = 0, rtick = 0;
  int st = 0;
  while (tx->tree && tx->tree->count > 0) {
    int rc = qio_rbt_getmin(tx->tree, &b, &idx, &rtick);
    if (rc != QIO_RBT_OK || b == kAllOnes) {
      if (!s->err.os_error) s->err.os_error = EINTERNAL1;
      quib_error(&s->err, kCodeInternal, "Internal error: rbt_getmin() rbt_rc=%d block=%d", rc, (int)b);
      cmn_dg_free(dg);
      abort_tx(tx, EINTERNAL1);
      return -1;
    }
    if (b < tx->peer_low || b > tx->final_blk) continue;
    st = tx->io->tx_read(tx->io, dg, b);
    if (st == ENOXFER) continue;
    if (ok_status(st)) {
      rex = true;
      break;
    }
    cmn_dg_free(dg);
    if (st == EAGAIN) return 1;
    abort_tx(tx, st);
    return -1;
  }
  if (!rex) {
    b = tx->next_blk;
    if (b < tx->peer_low) {
      cmn_dg_free(dg);
      return 1;
    }
    bool idle = b > tx->final_blk;
    if (!idle) {
      st = tx->io->tx_read(tx->io, dg, b);
      if (ok_status(st)) {
        tx->idle_count = 0;
      } else if ((st == ENOXFER || st == EAGAIN) && b != 0) {
        idle = true;
      } else {
        cmn_dg_free(dg);
        if (st == EAGAIN || st == ENOXFER) return 1;
        abort_tx(tx, st);
        return -1;
      }
    }
    if (idle) {
      if (tx->idle_count++ == 0) tx->idle_mark = tick;
      if (tick - tx->idle_mark < kIdleProbeMs || tx->next_blk == 0) {
        cmn_dg_free(dg);
        return 1;
      }
      b = tx->next_blk - 1;
      if (b < tx->peer_low || b > tx->final_blk) {
        cmn_dg_free(dg);
        return 1;
      }
      st = tx->io->tx_read(tx->io, dg, b);
      if (!ok_status(st)) {
        cmn_dg_free(dg);
        if (st == EAGAIN || st == ENOXFER) return 1;
        abort_tx(tx, st);
        return -1;
      }
      probe = true;
    }
  }
  if (st == EEND && b < tx->final_blk) tx->final_blk = b;

  uint32_t kind = 0;
  uint16_t value = 0;
  // A due queue report goes first; otherwise a net-tick response or the
  // retransmission's tick echo.
  vq_kind(tx, rex, b, &kind, &value);
  if (kind != 4) choose_kind(tx, rex, rtick, &kind, &value);
  if (quib_blockno_encode(&tx->blockno, dg->start + 4, b) != 0) {
    quib_error_noclobber(&s->err, kCodeInternal,
                         "Protocol error, rex block number out of range; Terminating transfer.");
    cmn_dg_free(dg);
    abort_tx(tx, ERANGE);
    return -1;
  }
  uint32_t word = ((st == EBUFFER || st == EEND) ? 0x80000000u : 0) | (rex ? idx : 0);
  dg->start[0] = (uint8_t)(b == tx->final_blk ? 0x78 : 0x58 + kind);
  if (b == tx->final_blk && tx->final_sent_tick == 0) tx->final_sent_tick = tick;
  cmn_put_u16(dg->start + 2, value);
  cmn_put_u32(dg->start + 8, word);
  tx->prev_kind = tx->last_kind;
  tx->last_kind = kind;

  uint32_t plen = cmn_dg_payload_len(dg);
  quib_tx_counters* c = tx->counters;
  ++c->bl_total;
  c->byt_tot += plen;
  if (rex) {
    ++c->bl_rex;
    c->byt_rex += plen;
  } else {
    tx->next_blk = b + 1;
    if (probe) {
      tx->idle_mark = tick;
      ++c->dup_last_blks;
    } else {
      ++c->bl_orig;
      c->byt_org += plen;
    }
  }
  *bytes += plen;
  cmn_dg_list_append(replies, dg);
  return 0;
}

void hand_marks(quib_tx* tx) {
  if (tx->peer_low == tx->handed_low && tx->peer_high == tx->handed_high) return;
  tx->handed_low = tx->peer_low;
  tx->handed_high = tx->peer_high;
  uint64_t marks[2] = {tx->peer_low, tx->peer_high};
  if (tx->io && tx->io->tx_update) tx->io->tx_update(tx->io, marks);
}

void rearm(quib_tx* tx) {
  qio_sock* s = tx->s;
  struct timeval now;
  tv_time_getmonotime(&now);
  int64_t e = usec_diff(now, tx->last_round);
  uint64_t delay = 1;
  if (e < 0) {
    QIO_LOG(1, "%stx sleep_left() called with timeval in the past", s->prefix);
  } else if ((uint64_t)e <= tx->sleep) {
    uint64_t r = tx->sleep + 100 - (uint64_t)e;
    delay = r <= 999 ? 1 : r / 1000;
  }
  // A crawling rate (set by the peer or the application) still wakes the
  // sender once a second: an armed timer holds its socket, and an ended
  // session must not wait hours for disposal. Waking early sends nothing.
  if (delay > kMaxSleepMs) delay = kMaxSleepMs;
  qio_timer_add(s->mgr, &tx->timer, mgr_tick(s->mgr) + delay);
}

// Until when a sender that built nothing may stop polling: 0 not at all,
// kAllOnes until tx_notify, else the tick of its next idle probe (or of the
// end of the wait for an acknowledgement of its final block). Its adapter
// must notify after every write, and no retransmission may be pending; new
// marks, retransmission requests, writes and shutdowns wake it early.
uint64_t quiet_until(const quib_tx* tx) {
  if (!tx->io || !(tx->io->flags & QIO_IO_F_NOTIFIES) || (tx->tree && tx->tree->count != 0)) return 0;
  if (tx->peer_low >= tx->next_blk && tx->final_blk == kAllOnes) return kAllOnes;
  if (tx->idle_count == 0) return 0;
  uint64_t until = tx->next_blk != 0 ? tx->idle_mark + kIdleProbeMs : kAllOnes;
  if (tx->final_sent_tick != 0 && tx->final_sent_tick + kNoAckGraceMs < until)
    until = tx->final_sent_tick + kNoAckGraceMs;
  return until == kAllOnes ? 0 : until;
}

// A period in us of at most 32 bits: a crawling rate saturates it.
uint32_t period_us(uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)v; }

}  // namespace

extern "C" {

void tx_init(quib_tx* tx, struct qio_sock* s) {
  memset(tx, 0, sizeof *tx);
  tx->s = s;
  tx->batch_period = 0xFFFFFFFFu;
  tx->final_blk = kAllOnes;
  tx->peer_end = kAllOnes;
  quib_blockno_init(&tx->blockno);
  tx->tree = qio_rbt_init(s ? s->prefix : "", TX_TREE_ENTRIES);
  qio_timer_init(&tx->timer, s, tx, "TX", tx_handle_tmr);
  tx->flags = TX_F_INIT | TX_F_IDLE;
}

void tx_pacing(quib_tx* tx, uint64_t r) {
  if (r == 0 || tx->ipd_const == 0) return;
  uint64_t k = tx->ipd_const;
  uint32_t configured = tx->opts ? opts_tx_batch_sz(tx->opts) : 0;
  if (tx->opts && opts_disable_batching(tx->opts)) {
    tx->batch_size = 1;
    tx->batch_period = period_us(k / r);
  } else if (configured != 0) {
    tx->batch_size = configured;
    tx->batch_period = period_us(k * configured / r);
  } else if (k / r > 4999) {
    tx->batch_size = 1;
    tx->batch_period = period_us(k / r);
  } else {
    uint64_t batch = r / (tx->wire_block * 1600);
    if (batch == 0) batch = 1;
    tx->batch_size = (uint32_t)batch;
    tx->batch_period = period_us(k * batch / r);
  }
}

int tx_start(quib_tx* tx, uint32_t wire_block) {
  qio_sock* s = tx->s;
  // A rate the peer's receiver sent before this side started stays.
  if (!tx->rate_heard) tx->rate = unheard_rate(tx);
  tx->rate_wait_until = mgr_tick(s->mgr) + kRatePeriodMs + s->connini.brtt;
  tx->wire_block = wire_block;
  tx->ipd_const = (uint64_t)wire_block * 8000000ULL;
  QIO_LOG(4, "%stx ipd_const:%llu", s->prefix, (unsigned long long)tx->ipd_const);
  if (tx->rate != 0) tx_pacing(tx, tx->rate);
  // Unsent and unacknowledged bytes are bounded by what the path can hold
  // at the target rate: a dead peer then stalls the writer, not memory.
  if (__atomic_load_n(&s->io_ready, __ATOMIC_ACQUIRE))
    stream_set_tx_budget(&s->stream, qio_tx_budget(tx->params.target, s->connini.brtt));
  QIO_LOG(5, "%stx init batch_size %u batch_period %u(us)", s->prefix, tx->batch_size, tx->batch_period);
  if (tx->counters) tx->counters->start_tick = mgr_tick(s->mgr);
  mgr_time(s->mgr, &tx->last_round);
  tx->sleep = 0;
  tx->rested = 1;  // a session often opens before its application writes
  r_ott_fini(&tx->ott);
  r_ott_init(&tx->ott, tx->opts ? !opts_rtt_estimate_skew(tx->opts) : 1);
  vlinks_start(tx);
  tx->flags |= TX_F_STARTED;
  return 0;
}

void tx_notify(quib_tx* tx) {
  if (!tx_started(tx)) return;
  if (tx->done) {
    if (tx->counters && tx->counters->done_tick == 0) tx->counters->done_tick = tx->last_send_tick;
    return;
  }
  if (tx_stopped(tx) || !(tx->flags & TX_F_IDLE)) return;
  if (qio_flag_test(tx->s, QIO_F_DISPOSING)) return;
  cmn_timer_add_imminent(tx->s->mgr, &tx->timer);
  tx->flags &= (uint8_t)~TX_F_IDLE;
}

void tx_handle_tmr(void* arg, cmn_dg_list* replies, qio_timer*) {
  quib_tx* tx = static_cast<quib_tx*>(arg);
  qio_sock* s = tx->s;
  if (tx_stopped(tx)) return;
  tx->flags &= (uint8_t)~TX_F_IDLE;  // running: a notify until the next wait only repeats the round
  hand_marks(tx);
  if (tx_is_done(tx)) {
    QIO_LOG(4, "%stx is done", s->prefix);
    qio_check_done(s);
    return;
  }
  check_rate_silence(tx);
  struct timeval now;
  mgr_time(s->mgr, &now);
  int64_t e = usec_diff(now, tx->last_round);
  bool send = true;
  if (e < 0) {
    QIO_LOG(1, "%stx sleep_left() called with timeval in the past", s->prefix);
  } else if ((uint64_t)e <= tx->sleep && tx->sleep - (uint64_t)e >= 900) {
    send = false;
  }
  if (send && tx->rate == 0) {
    tx->lateness = 0;
    tx->sleep = 100000;
    tx->last_round = now;
    send = false;
  }
  if (send) {
    uint64_t bytes = 0;
    bool failed = false, built = false;
    for (uint32_t i = 0; i < tx->batch_size; ++i) {
      int rc = build_one(tx, replies, &bytes);
      if (rc < 0) failed = true;
      if (rc != 0) break;
      built = true;
    }
    if (failed) return;
    const uint64_t until = built ? 0 : quiet_until(tx);
    if (until != 0) {
      // Nothing to send: wait for tx_notify (or the next probe) instead of
      // polling the adapter every cycle.
      tx->last_round = now;
      tx->rested = 1;
      tx->flags |= TX_F_IDLE;
      const uint64_t tick = mgr_tick(s->mgr);
      if (until != kAllOnes) qio_timer_add(s->mgr, &tx->timer, until > tick ? until : tick + 1);
      return;
    }
    if (bytes != 0 && s->vlinks)
      vlinks_update_bytes(s->vlinks, &tx->vl_local, (uint32_t)(bytes < 0xFFFFFFFFu ? bytes : 0xFFFFFFFFu),
                          mgr_tick(s->mgr));
    tx_pacing(tx, tx->rate);
    uint64_t es = e < 0 ? 0 : (uint64_t)e;
    tx->last_round = now;
    uint32_t S = tx->sleep, P = tx->batch_period, L = tx->lateness;
    uint32_t E = es > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)es;
    if (tx->rested) {
      // Time spent waiting for data is not lateness: catching it up would
      // send a burst of up to 128 rounds at once when the data comes.
      tx->rested = 0;
      if (E > S) E = S;
      L = 0;
    }
    if (E < S || E - S < P) {
      S = S - E + P;
      if (L != 0) {
        if (L > S) {
          L -= S;
          S = 0;
        } else {
          S -= L;
          L = 0;
        }
      }
    } else {
      uint64_t late = (uint64_t)L + (E - S - P);
      uint64_t cap = 128ULL * P;
      L = (uint32_t)(late < cap ? late : cap);
      S = 0;
    }
    tx->sleep = S;
    tx->lateness = L;
    if (!cmn_dg_list_empty(replies)) tx->last_send_tick = mgr_tick(s->mgr);
  }
  rearm(tx);
}

int tx_handle_pkt(quib_tx* tx, struct cmn_dg* dg) {
  qio_sock* s = tx->s;
  const uint8_t* h = dg->start;
  uint16_t rtick = cmn_get_u16(h + 2);
  uint16_t count = cmn_get_u16(h + 4);
  uint32_t seq = cmn_get_u32(h + 6);
  if ((uint32_t)(seq - tx->req_seq) >= kStaleWindow) {
    ++tx->stale;
    return 0;
  }
  size_t len = cmn_dg_payload_len(dg);
  if (len != 6u * count) {
    uint32_t n = ++tx->counters->invalid_reqs;
    if (cmn_is_pow2(n))
      QIO_LOG(1, "Parse rex: invalid PDU (count=%hu, len=%zu). Dropped %u invalid.", count, len, n);
    return 0;
  }
  QIO_LOG(5, "%stx Retransmission request: %hu blocks, rbtsz=%d seq=%u", s->prefix, count,
          tx->tree ? (int)tx->tree->count : 0, seq);
  bool any = false, news = false;
  const uint8_t* p = dg->payload;
  for (uint16_t i = 0; tx->tree && i < count && tx->tree->count <= TX_TREE_ENTRIES - 1; ++i) {
    uint64_t b = widen(&tx->blockno, cmn_get_u32(p + 6 * i));
    uint16_t idx = cmn_get_u16(p + 6 * i + 4);
    if (b >= tx->next_blk) {
      ++tx->stale;
      continue;
    }
    int rc = qio_rbt_insert(tx->tree, b, idx, rtick);
    ++tx->counters->req_entries;
    if (rc == QIO_RBT_OK || rc == QIO_RBT_DUP) any = true;
    // Only a first request for an unacknowledged block shows the peer
    // alive: repeats and acknowledged blocks are what a spoofer can replay.
    if (rc == QIO_RBT_OK && b >= tx->peer_low && b >= tx->asked_end) {
      tx->asked_end = b + 1;
      news = true;
    }
    if (rc == QIO_RBT_DUP)
      ++tx->counters->dup_entries;
    else if (rc == QIO_RBT_BADKEY)
      QIO_LOG(1, "%stx Internal error: rbt_insert invalid key", s->prefix);
    else if (rc != QIO_RBT_OK)
      QIO_LOG(1, "%stx Internal error: rbt_insert status=%d", s->prefix, rc);
  }
  if (any) {
    tx->req_seq = seq;
    tx_notify(tx);
  }
  ++tx->counters->rex_rqs;
  return news ? 1 : 0;
}

void tx_set_peer_marks(quib_tx* tx, uint64_t low, uint64_t high, uint64_t end) {
  // A mark beyond what was sent would free unsent data or claim a
  // completion that has not happened: it is refused alone, so a receiver
  // whose high mark a forged block raised still frees and ends the send.
  const bool low_ok = low <= tx->next_blk, high_ok = high <= tx->next_blk;
  const bool end_ok = end != kAllOnes && end <= tx->next_blk;
  if (!low_ok && !high_ok && !end_ok) return;
  tx->marks_seen = 1;
  const uint64_t was_end = tx->peer_end;
  if (low_ok && low > tx->peer_low) {
    tx->peer_low = low;
    tx->low_tick = mgr_tick(tx->s->mgr);
    tx->check_from = 0;
  }
  if (high_ok && high > tx->peer_high) tx->peer_high = high;
  if (end_ok) tx->peer_end = end;
  if (tx->peer_high < tx->peer_low) tx->peer_high = tx->peer_low;
  // A sleeping sender hands the marks on and sees whether it is done.
  if (tx->peer_low != tx->handed_low || tx->peer_high != tx->handed_high || tx->peer_end != was_end)
    tx_notify(tx);
}

void tx_set_rate(quib_tx* tx, uint64_t bps) {
  tx->rate = bps;
  tx->rate_heard = 1;
  tx_pacing(tx, bps);
  // A wait computed at a crawl (the peer may ask for any rate down to the
  // minimum) ends within one period of the new rate, or the sender would
  // sleep it out after the rate came back.
  if (bps != 0 && tx->sleep > tx->batch_period) tx->sleep = tx->batch_period;
}

bool tx_is_done(quib_tx* tx) {
  if (tx->done) return true;
  if (!tx_started(tx)) return false;
  bool done = (tx->final_blk != kAllOnes && tx->peer_low > tx->final_blk) ||
              (tx->peer_end != kAllOnes && tx->peer_low >= tx->peer_end);
  // Without progress acks (no control channel on this session yet), a
  // closed session counts as done once its final block has been out for
  // longer than an ack takes.
  if (!done && !tx->marks_seen && tx->final_sent_tick != 0 && qio_flag_test(tx->s, QIO_F_CLOSED) &&
      mgr_tick(tx->s->mgr) - tx->final_sent_tick >= kNoAckGraceMs)
    done = true;
  if (done) {
    // The adapter learns of the last acknowledgement before it is
    // stopped; a chunked sender would otherwise get its last chunks back
    // as unfinished.
    hand_marks(tx);
    tx->done = 1;
    if (tx->counters && tx->counters->done_tick == 0) tx->counters->done_tick = tx->last_send_tick;
  }
  return done;
}

void tx_stop(quib_tx* tx) {
  if (tx_started(tx) && !tx_stopped(tx)) {
    qio_timer_del(tx->s->mgr, &tx->timer);
    hand_marks(tx);
  }
  if (tx->s && tx->s->vlinks) {
    vlinks_remove(tx->s->vlinks, &tx->vl_local);
    vlinks_remove(tx->s->vlinks, &tx->vl_remote);
  }
  tx->flags |= TX_F_STOPPED;
}

void tx_fini(quib_tx* tx) {
  tx_stop(tx);
  quib_blockno_fini(&tx->blockno);
  r_ott_fini(&tx->ott);
  qio_rbt_free(tx->tree);
  tx->tree = nullptr;
}

void tx_reset(quib_tx* tx) {
  if (tx->s && tx->s->mgr) qio_timer_del(tx->s->mgr, &tx->timer);
  tx_fini(tx);
  quib_tx fresh;
  tx_init(&fresh, tx->s);
  fresh.counters = tx->counters;
  fresh.io = tx->io;
  fresh.opts = tx->opts;
  fresh.ctrl = tx->ctrl;
  const size_t timers[] = {offsetof(quib_tx, timer)};
  qio_copy_keeping_timers(tx, &fresh, sizeof fresh, timers, 1);
}

}  // extern "C"

namespace {

void check_reset(quib_tx* tx, uint64_t now) {
  tx->low_tick = now;
  tx->check_from = 0;
}

// The datagram size of a probe kind in the running check.
uint32_t kind_size(const quib_tx* tx, uint8_t kind) {
  const qio_sock* s = tx->s;
  if (kind == TX_PK_ALONE || kind == TX_PK_BATCH) return tx->check_big;
  if (kind == TX_PK_TINY)
    return s->hdr_size + CONNINI_ACK_LEN + (qio_flag_test(s, QIO_F_ENCRYPTED) ? QUIB_SEC_TRAILER_LEN : 0);
  return MTU_TABLE[kind - TX_PK_TABLE + 1];
}

// A new check of big-byte datagrams: the kinds of one run, interleaved
// so that a burst of loss meets the data's size and the smallest alike.
void check_begin(quib_tx* tx, uint64_t now, uint32_t big) {
  qio_sock* s = tx->s;
  tx->check_from = now;
  tx->check_seq = s->connini.probes_sent;
  tx->check_big = big;
  tx->check_sent = 0;
  memset(tx->sent_of, 0, sizeof tx->sent_of);
  memset(tx->answered_of, 0, sizeof tx->answered_of);
  memset(tx->answered_bits, 0, sizeof tx->answered_bits);
  uint8_t n = 0;
  for (uint32_t i = 0; i < TX_CHECK_EACH; ++i) {
    tx->round_kind[n++] = TX_PK_ALONE;
    tx->round_kind[n++] = TX_PK_TINY;
  }
  // A socket that does not segment sends the data one by one: a run
  // would only repeat the first kind.
  if (!__atomic_load_n(&s->dg.no_gso, __ATOMIC_RELAXED))
    for (uint32_t i = 0; i < TX_CHECK_EACH; ++i) tx->round_kind[n++] = TX_PK_BATCH;
  for (uint8_t k = TX_PK_TABLE; k < TX_PK_TINY; ++k)
    if (kind_size(tx, k) < big && kind_size(tx, k) > kind_size(tx, TX_PK_TINY)) tx->round_kind[n++] = k;
  tx->round_len = n;
}

// The chance that, with losses that do not depend on size, none of the
// data's one-by-one probes is answered while `a` of `n` others are: all
// a answers fall among the n (a hypergeometric tail, whatever the loss).
double chance_all_among(uint32_t a, uint32_t n, uint32_t alone) {
  double p = 1.0;
  for (uint32_t i = 0; i < a && p > 0.0; ++i) p *= (double)(n - i) / (double)(n + alone - i);
  return p;
}

// Whether the probes answered so far show that the data's size no longer
// passes one by one. Each set of other probes that could carry the
// evidence is tried (batched probes of the data's size; the smaller sizes
// from each size down), so the bound is shared among them.
bool shrink_shown(const quib_tx* tx) {
  const uint32_t alone = tx->sent_of[TX_PK_ALONE];
  if (alone == 0 || tx->answered_of[TX_PK_ALONE] != 0) return false;
  double best = tx->sent_of[TX_PK_BATCH] != 0
                    ? chance_all_among(tx->answered_of[TX_PK_BATCH], tx->sent_of[TX_PK_BATCH], alone)
                    : 1.0;
  uint32_t sets = tx->sent_of[TX_PK_BATCH] != 0 ? 1 : 0;
  for (uint8_t from = TX_PK_TABLE; from <= TX_PK_TINY; ++from) {
    uint32_t n = 0, a = 0;
    for (uint8_t k = from; k <= TX_PK_TINY; ++k) {
      n += tx->sent_of[k];
      a += tx->answered_of[k];
    }
    if (tx->sent_of[from] == 0) continue;
    ++sets;
    const double p = chance_all_among(a, n, alone);
    if (p < best) best = p;
  }
  return sets != 0 && best * sets < TX_CHECK_FALSE_END;
}

}  // namespace

extern "C" {

int tx_path_check(quib_tx* tx, cmn_dg_list* replies) {
  qio_sock* s = tx->s;
  const uint64_t now = mgr_tick(s->mgr);
  if (!tx_started(tx) || tx_stopped(tx) || tx->done || tx->peer_low >= tx->next_blk) {
    check_reset(tx, now);
    return 0;
  }
  if (now - tx->low_tick < qio_deadline_ms(TX_STALL_MS)) return 0;
  const uint32_t big = s->hdr_size + s->out_payload;
  if (big <= MTU_TABLE[CONNINI_SIZES - 1]) return 0;  // nothing smaller to tell a shrunk path by
  if (tx->check_from != 0 && tx->answered_of[TX_PK_ALONE] != 0) {
    // Full-size datagrams get through as the data's last ones leave: the
    // peer holds the blocks back (a closed window), not the path.
    QIO_LOG(4, "%stx path passes %u-byte datagrams", s->prefix, big);
    check_reset(tx, now);
    return 0;
  }
  const uint64_t still = now - tx->low_tick;
  if (tx->check_from != 0 && now - tx->check_from >= qio_deadline_ms(TX_CHECK_MS) && shrink_shown(tx)) {
    // Recording it logs it (whatever was recorded before: this ends it).
    if (tx->answered_of[TX_PK_BATCH] != 0) {
      quib_error(&s->err, kCodeDataTimeout,
                 "%sPath no longer passes %u-byte datagrams sent one by one (the peer answers them in "
                 "segmented batches): no block acknowledged for %u seconds",
                 s->prefix, big, (unsigned)(still / 1000));
    } else {
      uint32_t answered = 0;
      for (uint8_t k = TX_PK_TABLE; k <= TX_PK_TINY; ++k)
        if (tx->answered_of[k] != 0 && kind_size(tx, k) > answered) answered = kind_size(tx, k);
      quib_error(&s->err, kCodeDataTimeout,
                 "%sPath no longer passes %u-byte datagrams (the peer answers %u-byte ones): no block "
                 "acknowledged for %u seconds",
                 s->prefix, big, answered, (unsigned)(still / 1000));
    }
    return 1;
  }
  if (tx->check_from != 0 && tx->check_sent + tx->round_len > TX_CHECK_PROBES) {
    // Nothing conclusive in all those runs (no answer at all, say: an
    // outage, which is the watchdog's): counts start afresh.
    QIO_LOG(4, "%stx path check inconclusive after %u probes, starting again", s->prefix, tx->check_sent);
    tx->check_from = 0;
  }
  quib_connini* c = &s->connini;
  if (tx->check_from == 0) {
    check_begin(tx, now, big);
    QIO_LOG(3, "%stx no block acknowledged for %u seconds, probing the path with %u-byte datagrams",
            s->prefix, (unsigned)(still / 1000), big);
  }
  const bool enc = qio_flag_test(s, QIO_F_ENCRYPTED);
  // A probe's number tells its kind: each run takes a whole run of
  // numbers, even when a probe of it could not be made.
  const uint32_t first = tx->check_seq + tx->check_sent;
  tx->check_sent += tx->round_len;
  c->probes_sent = tx->check_seq + tx->check_sent;
  for (uint8_t i = 0; i < tx->round_len; ++i) {
    const uint8_t kind = tx->round_kind[i];
    const uint32_t size = kind_size(tx, kind);
    const uint32_t len = connini_probe_len(size, s->hdr_size, enc);
    cmn_dg* dg = cmn_dg_alloc(s, 'a', len + QUIB_SEC_TRAILER_LEN);
    if (dg == nullptr) continue;
    const uint32_t seq = first + i;
    connini_build_probe(dg, seq, size, (uint32_t)now, c->pmtu, c->uuid, len);
    ++tx->sent_of[kind];
    if (kind == TX_PK_ALONE || kind == TX_PK_BATCH) {
      // The data's size asks whether the data still gets through: it
      // leaves as the data does, in fragments where the kernel knows the
      // path is smaller (a probe kept whole would fail there while the
      // data flows), one by one or in a segmented run.
      dg->flags &= ~CMN_DG_F_DONTFRAG;
      if (kind == TX_PK_ALONE) dg->flags |= DG_OUT_F_ALONE;
    }
    cmn_dg_list_append(replies, dg);
  }
  return 0;
}

void tx_path_ack(quib_tx* tx, uint32_t seq, uint32_t size) {
  const uint32_t i = seq - tx->check_seq;
  if (tx->check_from == 0 || i >= tx->check_sent || tx->round_len == 0) return;
  const uint8_t kind = tx->round_kind[i % tx->round_len];
  uint64_t& word = tx->answered_bits[i / 64];
  const uint64_t bit = 1ULL << (i % 64);
  // One answer per probe, and only of the size it was sent at.
  if ((word & bit) || size != kind_size(tx, kind)) return;
  word |= bit;
  ++tx->answered_of[kind];
}

uint64_t tx_rate(const quib_tx* tx) { return tx_started(tx) ? tx->rate : 0; }

uint16_t _net_tick_rsp_set_val(quib_tx* tx) {
  quib_ctrl* c = tx->ctrl;
  if (c == nullptr || !c->peer_ntick_seen) return 0;
  struct timeval now;
  mgr_time(tx->s->mgr, &now);
  if (!c->ntick_rsp_always) {
    if (c->ntick_rsp_immediate != 0)
      --c->ntick_rsp_immediate;
    else if (c->ntick_rsp_period == 0 || usec_diff(now, c->ntick_rsp_last) < (int64_t)c->ntick_rsp_period)
      return 0;
  }
  float skew = r_ott_get_skew(&tx->ott);
  float f = skew > 0.0f ? 1.0f / (1.0f + skew) : 1.0f;
  // The round's clock may lag the request's arrival stamp by a fraction
  // of a cycle: the request never waited less than nothing.
  int64_t waited = usec_diff(now, c->peer_ntick_time);
  float w = (float)(waited > 0 ? waited : 0) / 1000.0f * f;
  float q = (float)(r_ott_get_cur(&tx->ott) - r_ott_get_min(&tx->ott)) * f;
  uint16_t req = c->peer_ntick;
  int64_t x1 = (int64_t)((float)req + w + q);
  int64_t x2 = (int64_t)req + ((int64_t)w & 0xFFFF);
  uint16_t v = (uint16_t)(x2 > (x1 & 0xFFFF) ? x2 : x1);
  c->ntick_rsp = v;
  c->ntick_rsp_last = now;
  return v;
}

}  // extern "C"
