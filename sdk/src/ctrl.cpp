/*
 * ctrl.cpp - the control channel: schedules, the PDU builder and the
 * parser that hands each sub-message to the sender, the receiver or the
 * rate negotiation.
 *
 * Runs under the socket mutex (timer on the send thread, parsing on the
 * receive thread). PDUs are the network's: every field is read only when
 * present, stale PDUs are dropped by their freshness counter, the peer's
 * rates keep the local locks and caps, and its acknowledgement marks go
 * through the sender's own clamp.
 */
#include "ctrl.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "log.h"
#include "quib_rate_api.h"
#include "sock.h"
#include "tv_time.h"
#include "tv_tlv.h"

namespace {

constexpr uint64_t kAllOnes = ~0ULL;
constexpr uint32_t kNtickReqPeriod = 100000;
constexpr uint32_t kNtickRspPeriod = 1000;
constexpr uint32_t kSecond = 1000000;
// Freshness is compared as an unsigned 32-bit difference, so a PDU 0 to 1000000 ahead of the last
// accepted one passes, also across the wrap. With 10 accepted last, 9 gives 4294967295 and is
// stale.
constexpr uint32_t kStaleGap = 1000001;
constexpr uint32_t kTrailer = 24;  // room for the protection trailer

// Periods and the net-tick wait are durations: the monotonic clock of the
// cycle and of the arrival stamps (a step of the time of day would stretch
// or cut them).
void now_of(const quib_ctrl* c, timeval* tv) {
  if (c->s && c->s->mgr)
    mgr_time(c->s->mgr, tv);
  else
    tv_time_getmonotime(tv);
}

// Ticks are the millisecond count that timers are armed with; the periods are measured on the
// timeval from now_of instead.
uint64_t tick_of(const quib_ctrl* c) { return c->s && c->s->mgr ? mgr_tick(c->s->mgr) : tv_time_tick(); }

// An immediate request wins over the period, so a kind with period 0 goes out only when asked for.
// A period counts as over once exactly that many microseconds have passed.
bool due(const ctrl_sched& k, const timeval& now) {
  if (k.immediate) return true;
  if (!k.period) return false;
  return tv_time_get_usec_diff(&now, &k.last) >= static_cast<int64_t>(k.period);
}

// A short TLV entry with a big-endian value built by the caller.
void put(tv_tlv* t, uint8_t type, const uint8_t* v, size_t n) { tv_tlv_write(t, type, nullptr, n, v); }

// Writes 28 bytes: target at 0, minimum at 8, the code that folds policy and priority into one
// number at 16, and the cap's target at 20. read_flow takes the fields in this same order, so the
// two must change together.
void put_flow(uint8_t* p, const quib_flow_params& f, const quib_flow_params& cap) {
  cmn_put_u64(p, f.target);
  cmn_put_u64(p + 8, f.min);
  cmn_put_u32(p + 16, ctrl_policy_code(f.policy, f.priority));
  cmn_put_u64(p + 20, cap.target);
}

// A field of a sub-message, read only when present.
struct Reader {
  const uint8_t* v;
  uint16_t len;
  // off never passes len. A read that does not fit returns false and leaves both off and *out
  // alone, so callers preset a default or keep the old value. The sums are done in int and cannot
  // wrap at 16 bits.
  uint16_t off = 0;
  bool u16(uint16_t* out) {
    if (off + 2 > len) return false;
    *out = cmn_get_u16(v + off);
    off += 2;
    return true;
  }
  bool u32(uint32_t* out) {
    if (off + 4 > len) return false;
    *out = cmn_get_u32(v + off);
    off += 4;
    return true;
  }
  bool u64(uint64_t* out) {
    if (off + 8 > len) return false;
    *out = cmn_get_u64(v + off);
    off += 8;
    return true;
  }
};

void read_flow(const char* prefix, Reader& r, quib_flow_params* p) {
  uint64_t u;
  uint32_t code;
  // A field that is absent leaves the present parameter in place; an unknown policy code likewise
  // keeps the old policy and priority.
  if (r.u64(&u)) p->target = u;
  if (r.u64(&u)) p->min = u;
  if (r.u32(&code)) {
    if (code == QIO_EFF_FIXED || code == QIO_EFF_HIGH || code == QIO_EFF_FAIR || code == QIO_EFF_LOW)
      policy_expand(code, &p->policy, &p->priority);
    else
      QIO_LOG(1, "%sUnknown transfer policy %d", prefix, static_cast<int>(code));
  }
  // The value is dropped, but the read must stay: it moves the reader past the last 8 bytes of
  // this record, so that the second read_flow call on the same reader starts at its own record.
  r.u64(&u);  // the peer's administrative cap: informative only
}

uint64_t xfer_time_ms(const quib_rx_counters& rc, uint64_t now) {
  // A start tick of 0 means no transfer yet. With start 1000, a done tick of 1300 gives a fixed
  // 300; with done still 0 and now at 1500 the running time is 500.
  if (!rc.start_tick) return 0;
  if (rc.done_tick > rc.start_tick) return rc.done_tick - rc.start_tick;
  return now >= rc.start_tick ? now - rc.start_tick : 0;
}

// Virtual-link update 0x67: two 13-byte link records.
void put_vlink(uint8_t* p, const quib_vlink_peer& r) {
  cmn_put_u16(p, r.id);
  p[2] = r.enabled;
  cmn_put_u16(p + 3, r.swarm_size);
  cmn_put_u64(p + 5, r.capacity);
}

// The peer's sending link is this receiver's remote link, its receiving
// link this sender's. A link the record disables (no capacity, empty
// queue range) takes its rate module out of the receiver's minimum.
void apply_vlinks(quib_ctrl* c, const uint8_t* v, uint16_t len) {
  quib_vlinks* reg = c->s ? c->s->vlinks : nullptr;
  if (reg == nullptr) return;
  // The order matches what ctrl_msg_build writes: the peer's sending link first, its receiving
  // link second. A direction that has not started gets a null entry, which is skipped while its 13
  // bytes still count, so the other record is read from the right place.
  quib_vlink* links[2] = {rx_started(c->rx) ? &c->rx->vl_remote : nullptr,
                          tx_started(c->tx) ? &c->tx->vl_remote : nullptr};
  // Only whole records are applied: a length of 20 updates the first link and leaves the second
  // untouched.
  for (int i = 0; i < 2 && len >= 13 * (i + 1); ++i) {
    if (links[i] == nullptr) continue;
    const uint8_t* p = v + 13 * i;
    quib_vlink_peer r{cmn_get_u16(p), p[2], cmn_get_u16(p + 3), cmn_get_u64(p + 5)};
    vlinks_set_peer(reg, links[i], &r);
    if (auto* m = static_cast<quib_rate_module*>(links[i]->rate_module)) m->enabled = links[i]->conf.enabled;
  }
}

void process(quib_ctrl* c, uint16_t type, const uint8_t* v, uint16_t len) {
  qio_sock* s = c->s;
  Reader r{v, len};
  switch (type) {
    case 0x63: {
      uint32_t u;
      // These are the peer's own_seq, ack_seq and phase, in the order ctrl_msg_build writes them.
      // rate_follow_up compares them with the local numbers after the whole body has been read.
      if (r.u32(&u)) c->rcvd_seq = u;
      if (r.u32(&u)) c->rcvd_ack = u;
      if (r.u32(&u)) c->phase = u;
      // The peer's receive direction is our transmit direction. What it
      // asks for keeps the local locks and caps at once: a later
      // sub-message of the same PDU (0x65) already clamps to it.
      const quib_flow_params prev_tx = c->tx->params, prev_rx = c->rx->params;
      read_flow(s->prefix, r, &c->tx->params);
      read_flow(s->prefix, r, &c->rx->params);
      ctrl_rate_bound_peer(c, &prev_rx, &prev_tx);
      break;
    }
    case 0x64: {
      uint32_t u;
      if (r.u32(&u)) c->rcvd_ack = u;
      break;
    }
    case 0x65: {
      // Starting from the current rate means that an entry without a value just clamps the present
      // rate again. With target 100 Mbit/s and minimum 10, a request for 150 becomes 100 and one
      // for 5 becomes 10.
      uint64_t rate = tx_rate(c->tx);
      r.u64(&rate);
      const quib_flow_params& p = c->tx->params;
      if (rate > p.target) rate = p.target;
      if (rate < p.min) rate = p.min;
      tx_set_rate(c->tx, rate);
      break;
    }
    case 0x6b: {
      uint64_t sent, end = kAllOnes, high = 0, low = 0, u;
      if (r.u64(&sent)) c->rx->peer_sent = sent;
      bool have_end = r.u64(&end), have_high = r.u64(&high), have_low = r.u64(&low);
      // The three marks are passed on only as a complete set, so the preset values never reach the
      // sender from a short entry. They arrive as end, high, low, but the call takes low, high,
      // end.
      if (have_end && have_high && have_low) tx_set_peer_marks(c->tx, low, high, end);
      quib_tx_counters& tc = s->tx_counters;
      if (r.u64(&u)) tc.peer_xfer_bytes = u;
      if (r.u64(&u)) tc.peer_file_bytes = u;
      if (r.u64(&u)) tc.peer_xfer_time = u;
      uint32_t rtt;
      if (r.u32(&rtt)) tc.peer_rtt = rtt;
      break;
    }
    case 0x67: apply_vlinks(c, v, len); break;
    default:
      // 0x66 keepalive and 0x6a carry nothing to apply; others are skipped.
      break;
  }
}

// The negotiation's follow-up once every sub-message was applied.
void rate_follow_up(quib_ctrl* c, uint32_t flags, const quib_flow_params& prev_rx,
                    const quib_flow_params& prev_tx) {
  // Only an ack for the current sequence ends the periodic resending of the parameters. With
  // own_seq at 5, a late ack for 4 changes nothing here and the updates go on.
  if ((flags & CTRL_M_RATEACK) && c->rcvd_ack == c->own_seq) {
    c->ack_seq = c->rcvd_ack;
    ctrl_rateparams_update_set_period(c, 0);
  }
  if (!(flags & CTRL_M_RATEPARAMS)) return;
  // A different sequence means the peer opened a new exchange, so its number is adopted as both
  // own and acknowledged before ctrl_rate_neg runs. The state follows from the peer's phase:
  // request 2 gives 3, answer 5 gives 6, concluded 0 gives 1.
  if (c->rcvd_seq != c->own_seq) {
    c->own_seq = c->ack_seq = c->rcvd_seq;
    c->neg_state = c->phase + 1;
  }
  ctrl_rate_neg(c, &prev_rx, &prev_tx);
  const quib_flow_params &rx = c->rx->params, &tx = c->tx->params;
  // The schedules are rewritten only on a real policy change, since ctrl_set_policy would
  // otherwise overwrite periods set by other callers.
  if (rx.policy != prev_rx.policy || tx.policy != prev_tx.policy)
    ctrl_set_policy(c, rx.policy != RC_POLICY_FIXED, tx.policy != RC_POLICY_FIXED);
  // A repeated update is acknowledged again too, which gives the peer another ack if the first one
  // was lost. It must come after the sequence was adopted, because the ack carries ack_seq.
  ctrl_rateparams_ack_sched_immed(c, 1);
}

}  // namespace

extern "C" {

void ctrl_init(quib_ctrl* c, struct qio_sock* s, struct quib_tx* tx, struct quib_rx* rx) {
  memset(c, 0, sizeof *c);
  c->s = s;
  c->tx = tx;
  c->rx = rx;
  c->max_interval = CTRL_MAX_INTERVAL;
  qio_timer_init(&c->timer, s, c, "CTRL", ctrl_handle_tmr);
}

void ctrl_start(quib_ctrl* c, uint8_t rx_policy, uint8_t tx_policy) {
  // ctrl_stop leaves the started flag set, so a stopped channel cannot be started again until
  // ctrl_reset has cleared both flags.
  if (c->flags & CTRL_F_STARTED) return;
  c->rx_policy = rx_policy;
  c->tx_policy = tx_policy;
  timeval now;
  now_of(c, &now);
  for (ctrl_sched* k : {&c->ntick_req_s, &c->rateparams_s, &c->rateack_s, &c->rateadapt_s, &c->vlink_s,
                        &c->keepalive_s, &c->prog_s})
    k->last = now;
  c->ntick_rsp_last = now;
  c->max_interval = CTRL_MAX_INTERVAL;
  c->ntick_rsp_period = kNtickRspPeriod;
  c->prog_s.period = kSecond;
  c->rateadapt_s.period = kSecond;
  c->ntick_rsp_always = tx_policy != RC_POLICY_FIXED;
  // A fixed receive policy neither requests net ticks nor sends rate adaptation, so both periods
  // go to 0.
  if (rx_policy != RC_POLICY_FIXED) {
    c->ntick_req_s.period = kNtickReqPeriod;
  } else {
    c->ntick_req_s.period = 0;
    c->rateadapt_s.period = 0;
  }
  c->flags |= CTRL_F_STARTED;
  qio_timer_add(c->s->mgr, &c->timer, tick_of(c));
}

void ctrl_stop(quib_ctrl* c) {
  if (ctrl_running(c) && c->s && c->s->mgr) qio_timer_del(c->s->mgr, &c->timer);
  c->flags |= CTRL_F_STOPPED;
}

void ctrl_reset(quib_ctrl* c) {
  // The timer is disarmed first, so that it cannot be pending while the record around it is
  // rewritten.
  if (c->s && c->s->mgr) qio_timer_del(c->s->mgr, &c->timer);
  quib_ctrl fresh;
  ctrl_init(&fresh, c->s, c->tx, c->rx);
  // ctrl_init bound the timer in fresh to that stack object. Its offset is handed over so the copy
  // keeps the timer already in c, whose binding stays valid after this function returns.
  const size_t timers[] = {offsetof(quib_ctrl, timer)};
  qio_copy_keeping_timers(c, &fresh, sizeof fresh, timers, 1);
}

void ctrl_set_policy(quib_ctrl* c, uint32_t request_side, uint32_t response_side) {
  c->ntick_rsp_always = response_side != 0;
  if (request_side) {
    c->ntick_req_s.period = kNtickReqPeriod;
  } else {
    c->ntick_req_s.period = 0;
    c->rateadapt_s.period = 0;
  }
}

uint32_t ctrl_msg_build(quib_ctrl* c, uint8_t* buf, size_t space, size_t* len, uint64_t tick,
                        const struct timeval* now) {
  qio_sock* s = c->s;
  tv_tlv t;
  tv_tlv_init(&t, buf + CTRL_HDR_LEN, space > CTRL_HDR_LEN ? space - CTRL_HDR_LEN : 0);
  uint32_t flags = 0;
  uint32_t n = c->max_interval;
  bool first = true;
  auto interval = [&](uint32_t p, bool zero_counts) {
    if (first)
      n = p > n ? p : n;
    else if (p || zero_counts)
      n = p < n ? p : n;
    first = false;
  };
  // Whether the period or the immediate flag made the entry due, the period starts again from now
  // and the one-shot flag is used up.
  auto sent = [&](ctrl_sched& k) {
    k.last = *now;
    k.immediate = 0;
  };
  uint8_t v[72];  // the largest value: 68 bytes (0x63)

  // This entry has to be the first one. Its value is filled in at the fixed offset CTRL_HDR_LEN +
  // 2, and ctrl_msg_parse reads it there and starts its entry loop 4 bytes further on.
  if (due(c->ntick_req_s, *now)) {
    cmn_put_u16(v, 0);  // filled in last
    put(&t, 0x60, v, 2);
    flags |= CTRL_M_NTICK_REQ;
    sent(c->ntick_req_s);
    interval(c->ntick_req_s.period, false);
  }
  if (due(c->rateparams_s, *now)) {
    cmn_put_u32(v, c->own_seq);
    cmn_put_u32(v + 4, c->ack_seq);
    cmn_put_u32(v + 8, c->phase);
    // The layout is 12 bytes of sequence numbers and phase, then 28 bytes for each direction, 68
    // in all. The receive direction goes first, and the peer applies it to its transmit side.
    put_flow(v + 12, c->rx->params, c->rx->caps);
    put_flow(v + 40, c->tx->params, c->tx->caps);
    put(&t, 0x63, v, 68);
    flags |= CTRL_M_RATEPARAMS;
    sent(c->rateparams_s);
    c->rp_sent++;
    interval(c->rateparams_s.period, true);
  }
  // Only the immediate flag is looked at, so an ack is sent once per request and a period would
  // have no effect.
  if (c->rateack_s.immediate) {
    cmn_put_u32(v, c->ack_seq);
    put(&t, 0x64, v, 4);
    flags |= CTRL_M_RATEACK;
    sent(c->rateack_s);
    c->ack_sent++;
    first = false;
  }
  if (due(c->rateadapt_s, *now)) {
    // This is the rate wanted by the local receiver; the peer clamps it to its own transmit limits
    // and sets its sender to it.
    cmn_put_u64(v, rx_rate(c->rx));
    put(&t, 0x65, v, 8);
    flags |= CTRL_M_RATEADAPT;
    sent(c->rateadapt_s);
    c->ra_sent++;
    interval(c->rateadapt_s.period, true);
  }
  // Virtual-link update: written when a local link is enabled, at once
  // when the sending link's queue changed; with neither enabled a due
  // update keeps its flag.
  if (quib_vlinks* reg = s ? s->vlinks : nullptr) {
    quib_vlink *tl = &c->tx->vl_local, *rl = &c->rx->vl_local;
    uint16_t q;
    // The queue report is taken only when the sending link is enabled, and taking it comes before
    // the due test so that a change is noticed even if the update is due anyway.
    bool changed = tl->conf.enabled && vlinks_take_report(reg, tl, &q);
    if ((tl->conf.enabled || rl->conf.enabled) && (changed || due(c->vlink_s, *now))) {
      quib_vlink_peer a{}, b{};
      vlinks_get_peer(reg, tl, &a);
      vlinks_get_peer(reg, rl, &b);
      put_vlink(v, a);
      put_vlink(v + 13, b);
      put(&t, 0x67, v, 26);
      flags |= CTRL_M_VLINK;
      sent(c->vlink_s);
      c->vl_sent++;
      interval(c->vlink_s.period, false);
    }
  }
  if (c->keepalive_s.immediate) {
    cmn_put_u32(v, ++c->keepalive);
    put(&t, 0x66, v, 4);
    flags |= CTRL_M_KEEPALIVE;
    sent(c->keepalive_s);
    c->ka_sent++;
    first = false;
  }
  if (due(c->prog_s, *now)) {
    const quib_rx* rx = c->rx;
    const quib_rx_counters& rc = s->rx_counters;
    // The first value counts what this side has sent, while all the others describe what it has
    // received. Seven 8-byte values and a 4-byte round trip make 60 bytes.
    cmn_put_u64(v, s->tx_counters.bl_total);
    cmn_put_u64(v + 8, rx->end_mark);
    cmn_put_u64(v + 16, rx->high_mark);
    cmn_put_u64(v + 24, rx->low_mark);
    cmn_put_u64(v + 32, rc.xfer_bytes);
    cmn_put_u64(v + 40, rc.file_bytes);
    cmn_put_u64(v + 48, xfer_time_ms(rc, tick));
    cmn_put_u32(v + 56, rc.srtt);
    put(&t, 0x6b, v, 60);
    flags |= CTRL_M_PROGRESS;
    sent(c->prog_s);
    interval(c->prog_s.period, false);
  }
  timeval next = *now;
  tv_time_tv_incr(&next, n);
  // Set even when no PDU results, because ctrl_handle_tmr computes its next wake-up from it.
  c->next_due = next;
  *len = 0;
  // Nothing due, or an entry that did not fit, ends here with length 0. The sequence and freshness
  // counters below therefore advance only for a PDU that is really produced.
  if (!flags || t.status != 0) return t.status != 0 ? 0 : flags;
  uint8_t* h = buf;
  memset(h, 0, CTRL_HDR_LEN);
  h[0] = 'S';
  cmn_put_u32(h + 4, ++c->seq);
  cmn_put_u32(h + 8, flags);
  // The counter is raised before use, so the first PDU carries 1, which is ahead of the 0 that a
  // new peer record holds.
  cmn_put_u32(h + 12, ++c->fresh);
  if (flags & CTRL_M_NTICK_REQ) {
    c->ntick_req = static_cast<uint16_t>(tick);
    cmn_put_u16(buf + CTRL_HDR_LEN + 2, c->ntick_req);
  }
  *len = CTRL_HDR_LEN + t.offset;
  return flags;
}

void ctrl_handle_tmr(void* arg, struct cmn_dg_list* replies, qio_timer* t) {
  auto* c = static_cast<quib_ctrl*>(arg);
  qio_sock* s = c->s;
  // Returning without arming the timer again is what ends the cycle once the channel is stopped.
  if (!ctrl_running(c)) return;
  cmn_dg* dg = cmn_dg_alloc(s, 'S', 0);
  if (!dg) {
    QIO_LOG(1, "%sctrl OOM", s->prefix);
    return;
  }
  timeval now;
  now_of(c, &now);
  const uint64_t tick = tick_of(c);
  size_t room = static_cast<size_t>(dg->end - dg->start);
  // The trailer's 24 bytes are set aside first, so a datagram needs at least 226 free bytes for
  // the 202 that the builder may use.
  room = room > kTrailer ? room - kTrailer : 0;
  size_t len = 0;
  if (room >= CTRL_PDU_MAX && ctrl_msg_build(c, dg->start, room, &len, tick, &now) && len) {
    dg->payload = dg->start + CTRL_HDR_LEN;
    dg->wpos = dg->start + len;
    cmn_dg_list_append(replies, dg);
    c->sent++;
  } else {
    cmn_dg_free(dg);
  }
  int64_t wait_us = tv_time_get_usec_diff(&c->next_due, &now);
  // Timers count whole milliseconds: 250000 us becomes 250, and anything up to 1000 us, or already
  // past, becomes 1, so the timer is never armed for the current tick.
  uint64_t wait_ms = wait_us > 1000 ? static_cast<uint64_t>(wait_us / 1000) : 1;
  qio_timer_add(s->mgr, t, tick + wait_ms);
}

int ctrl_handle_pkt(quib_ctrl* c, struct cmn_dg* dg) {
  // Must be read before the parse, which overwrites peer_fresh when it accepts the PDU.
  const uint32_t was = c->peer_fresh;
  // A repeat at the same freshness passes but is no news from the peer.
  return ctrl_msg_parse(c, &dg->rx_time, dg->start, cmn_dg_len(dg)) == 0 && c->peer_fresh != was ? 1 : 0;
}

int ctrl_msg_parse(quib_ctrl* c, const struct timeval* at, const uint8_t* pdu, size_t len) {
  qio_sock* s = c->s;
  // The fixed header is 16 bytes, and this test covers every header field read below, the last
  // being the freshness at offset 12.
  if (len <= 15) {
    QIO_LOG(1, "%sctrl  runt pdu len %zu", s->prefix, len);
    return -1;
  }
  const uint32_t fresh = cmn_get_u32(pdu + 12);
  if (fresh - c->peer_fresh >= kStaleGap) {
    c->stale++;
    return -1;
  }
  // The freshness moves only with a PDU whose body parsed: one forged
  // header whose body does not would otherwise make every genuine PDU
  // after it stale.
  auto accept = [&] {
    c->peer_seq = cmn_get_u32(pdu + 4);
    c->received++;
    c->peer_fresh = fresh;
  };
  const uint32_t flags = cmn_get_u32(pdu + 8);
  // A bare header with no flags is valid: it carries no entries but still moves the sequence and
  // freshness.
  if (!flags) {
    accept();
    return 0;
  }
  size_t area = CTRL_HDR_LEN;
  if (flags & CTRL_M_NTICK_REQ) {
    if (len < CTRL_HDR_LEN + 4) {
      QIO_LOG(1, "%sctrl  runt pdu len %zu", s->prefix, len);
      return -1;
    }
    c->peer_ntick = cmn_get_u16(pdu + CTRL_HDR_LEN + 2);
    // The PDU's arrival time is stored rather than the present time, so a delay before parsing
    // does not count as part of the tick's age.
    c->peer_ntick_time = *at;
    c->peer_ntick_seen = 1;
    area = CTRL_HDR_LEN + 4;
  }
  // Taken before any entry is applied, so that rate_follow_up can compare the final parameters
  // with those from before this PDU.
  const quib_flow_params prev_rx = c->rx->params, prev_tx = c->tx->params;
  if (flags & CTRL_M_RATEPARAMS) c->rp_rcvd++;
  if (flags & CTRL_M_RATEACK) c->ack_rcvd++;
  if (flags & CTRL_M_RATEADAPT) c->ra_rcvd++;
  if (flags & CTRL_M_KEEPALIVE) c->ka_rcvd++;
  if (flags & CTRL_M_VLINK) c->vl_rcvd++;
  // The mask joins the six flags other than the net-tick request (0x4, 0x8, 0x20, 0x40, 0x80 and
  // 0x400). A PDU with only a net tick has been handled above and needs no entry loop.
  if (!(flags & 0x4ec)) {
    accept();
    return 0;
  }
  tv_tlv t;
  tv_tlv_init(&t, const_cast<uint8_t*>(pdu) + area, len - area);
  for (;;) {
    uint16_t type = 0, vlen = 0;
    const uint8_t* v = nullptr;
    int rc = tv_tlv_readp(&t, &type, &vlen, &v);
    if (rc == EEND) break;
    if (rc != 0) {
      QIO_LOG(1, "%sctrl parse: %s", s->prefix, t.errtext);
      return -1;
    }
    // Entries are applied one by one in the order they arrive, chosen by their own type; the
    // header flags steer only the counters, the net tick and the follow-up.
    process(c, type, v, vlen);
  }
  accept();
  rate_follow_up(c, flags, prev_rx, prev_tx);
  return 0;
}

void ctrl_sched_immediate(quib_ctrl* c) {
  if (!ctrl_running(c)) {
    QIO_LOG(1, "%sctrl immediate scheduled when not started.", c->s ? c->s->prefix : "");
    return;
  }
  // Brings the timer forward; the entry itself is still built by ctrl_msg_build on the timer's
  // run, so several requests made close together can share one PDU.
  cmn_timer_add_imminent(c->s->mgr, &c->timer);
}

// Changing a period does not wake the timer: the new value counts from the next build. ctrl_start
// overwrites this period, so a value set before the start is lost.
void ctrl_net_tick_req_set_period(quib_ctrl* c, uint32_t period) { c->ntick_req_s.period = period; }
void ctrl_net_tick_req_sched_immed(quib_ctrl* c, uint8_t value) {
  c->ntick_req_s.immediate = value;
  ctrl_sched_immediate(c);
}
void ctrl_net_tick_rsp_set_period(quib_ctrl* c, uint32_t period) { c->ntick_rsp_period = period; }
void ctrl_net_tick_rsp_sched_immed(quib_ctrl* c, uint32_t count) {
  c->ntick_rsp_immediate = count;
  ctrl_sched_immediate(c);
}
void ctrl_net_tick_rsp_sched_always(quib_ctrl* c, uint8_t flag) { c->ntick_rsp_always = flag; }
// ctrl_start leaves this period alone. A nonzero value makes the parameters go out repeatedly
// until rate_follow_up sets it to 0 on the matching ack.
void ctrl_rateparams_update_set_period(quib_ctrl* c, uint32_t period) { c->rateparams_s.period = period; }
void ctrl_rateparams_update_sched_immed(quib_ctrl* c, uint8_t value) {
  c->rateparams_s.immediate = value;
  ctrl_sched_immediate(c);
}
void ctrl_rateadapt_update_set_period(quib_ctrl* c, uint32_t period) { c->rateadapt_s.period = period; }
int ctrl_rateadapt_update_sched_immed(quib_ctrl* c, uint8_t value) {
  c->rateadapt_s.immediate = value;
  ctrl_sched_immediate(c);
  return 0;
}
void ctrl_vlink_update_set_period(quib_ctrl* c, uint32_t period) { c->vlink_s.period = period; }
void ctrl_vlink_update_sched_immed(quib_ctrl* c, uint8_t value) {
  c->vlink_s.immediate = value;
  ctrl_sched_immediate(c);
}
void ctrl_rateparams_ack_sched_immed(quib_ctrl* c, uint8_t value) {
  c->rateack_s.immediate = value;
  ctrl_sched_immediate(c);
}
void ctrl_keepalive_sched_immed(quib_ctrl* c, uint8_t value) {
  c->keepalive_s.immediate = value;
  ctrl_sched_immediate(c);
}
// ctrl_start sets this to one second, so another period has to be set after the start.
void ctrl_prog_ack_set_period(quib_ctrl* c, uint32_t period) { c->prog_s.period = period; }
void ctrl_prog_ack_sched_immed(quib_ctrl* c, uint8_t value) {
  c->prog_s.immediate = value;
  ctrl_sched_immediate(c);
}

}  // extern "C"
