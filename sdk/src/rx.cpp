/*
 * rx.cpp - the receiver: end checks, claim and delivery through the I/O
 * adapter, loss detection by gaps in first transmissions, retransmission
 * requests 'R' built from the retransmission table on the REX timer, RTT
 * samples from the peer's data headers, the PERIODIC timer, and the rate
 * modules that decide the rate the peer is asked to send at.
 *
 * Runs under the socket mutex (datagrams on the receive thread, timers on
 * the send thread, forced rate updates in qio_recv). Block numbers are the
 * peer's: losses are registered only up to the adapter's bounded window,
 * so one forged number cannot fill the table.
 */
#include "rx.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "ctrl.h"
#include "log.h"
#include "quibio_pkt_handler.h"
#include "sock.h"
#include "stream.h"
#include "tv_errno.h"

namespace {

constexpr uint64_t kAllOnes = ~0ULL;
constexpr int32_t kCodeNoMem = 26;
constexpr int32_t kCodeInternal = 29;
constexpr int32_t kCodeClaim = 49;
constexpr uint32_t kTrailer = 24;

// a * b / d, saturated: rates come from the peer's negotiation and times
// from the clock, and their products must never wrap.
uint64_t mul_div(uint64_t a, uint64_t b, uint64_t d) {
  unsigned __int128 r = (unsigned __int128)a * b / d;
  return r > ~0ULL ? ~0ULL : (uint64_t)r;
}

int64_t usec_diff(const struct timeval& a, const struct timeval& b) {
  return ((int64_t)a.tv_sec - (int64_t)b.tv_sec) * 1000000 + ((int64_t)a.tv_usec - (int64_t)b.tv_usec);
}

void minmax(uint32_t s, uint32_t* mn, uint32_t* mx) {
  if (*mn == 0 || s < *mn) *mn = s;
  if (s > *mx) *mx = s;
}

// A sample past RX_HIST_LARGE_MS means congestion worth a picture: the
// histogram records every sample until its prints run out.
bool hist_switch_on(quib_rx* rx, quib_rx_hist* h, uint32_t sample) {
  if (h->on || sample < RX_HIST_LARGE_MS || !rx->opts || !opts_rtt_show_dist_on_congestion(rx->opts))
    return false;
  h->on = 1;
  return true;
}

void hist_add(quib_rx_hist* h, uint32_t sample) {
  if (h->on) tv_latency_freqtab_add(&h->tab, (uint64_t)sample * 1000);
}

void hist_print(quib_rx_hist* h, const char* name) {
  if (!h->on) return;
  if (h->left == 0) h->left = RX_HIST_PRINTS;
  tv_latency_freqtab_show_distrib_compact(&h->tab, name);
  tv_latency_freqtab_clear(&h->tab);
  if (--h->left == 0) h->on = 0;
}

int have_block_cb(void* arg, uint64_t block) {
  quib_rx* rx = static_cast<quib_rx*>(arg);
  bool have = rx->io && rx->io->rx_have && rx->io->rx_have(rx->io, block);
  if (have) ++rx->counters->already;
  return have ? 1 : 0;
}

// A forged block number beyond the end raised the high mark; the peer's
// sender would refuse that mark in every progress ack.
void set_end_mark(quib_rx* rx, uint64_t end) {
  rx->end_mark = end;
  if (rx->high_mark > end) rx->high_mark = end;
}

// At most a second: at a crawling rate the armed timer would hold an ended
// session's disposal for hours; the requests' budget grows with the time
// since the last one, so polling more often sends no more.
uint64_t poll_ms(const quib_rx* rx) {
  uint64_t ms = rx->poll_us / 1000;
  return ms < 1 ? 1 : ms > 1000 ? 1000 : ms;
}

// The highest receive rate this side names in its own settings: the
// configured target, the target option and, on a server, a set
// administrative cap. The peer may impose any rate; the requests it draws
// are sized by no more than this. A lower unlocked option caps nothing, so
// the largest counts. All ones: no bound.
uint64_t own_rate_limit(const quib_rx* rx) {
  const quib_opts* o = rx->opts;
  if (o == nullptr) return kAllOnes;
  uint64_t own = o->conf.rx.rate_target;
  if (opts_isset(o, QIO_OPT_RATE_TARGET) && o->rate.target > own) own = o->rate.target;
  uint64_t cap = o->conf.rx.rate_target_cap;
  if (opts_is_server(o) && cap != kAllOnes && cap > own) own = cap;
  return own == 0 ? kAllOnes : own;
}

// A retransmission request: the room one more entry needs, an entry, and
// the header once its entries are in (the request then goes out).
uint32_t req_room(const qio_sock* s) {
  return 6 + s->hdr_size + (qio_flag_test(s, QIO_F_ENCRYPTED) ? kTrailer : 0);
}

bool req_put(cmn_dg* dg, uint32_t room, uint64_t block, uint16_t idx) {
  if ((uint32_t)(dg->end - dg->wpos) < room) return false;
  cmn_put_u32(dg->wpos, (uint32_t)block);
  cmn_put_u16(dg->wpos + 4, idx);
  dg->wpos += 6;
  return true;
}

void req_send(quib_rx* rx, cmn_dg* dg, uint16_t count, uint64_t tick, cmn_dg_list* replies) {
  cmn_put_u16(dg->start + 2, (uint16_t)tick);
  cmn_put_u16(dg->start + 4, count);
  cmn_put_u32(dg->start + 6, rx->req_seq);
  cmn_dg_list_append(replies, dg);
  ++rx->req_seq;
  rx->counters->entries_req += count;
  ++rx->counters->rex_rqs;
}

// Notes a block being asked for: kept when it is among the lowest asked.
void hol_note(quib_rx* rx, uint64_t block, uint16_t idx, uint64_t tick) {
  rx_hol_entry* h = rx->hol;
  uint32_t* n = &rx->hol_n;
  if (*n == RX_HOL_ENTRIES && block > h[*n - 1].block) return;
  uint32_t i = 0;
  while (i < *n && h[i].block < block) ++i;
  if (i < *n && h[i].block == block) {
    h[i].idx = idx;
    h[i].tick = tick;
    if (h[i].asks < UINT16_MAX) ++h[i].asks;
    return;
  }
  if (*n == RX_HOL_ENTRIES) --*n;
  memmove(h + i + 1, h + i, (*n - i) * sizeof *h);
  h[i] = {block, tick, idx, 1};
  ++*n;
}

// Asks again, out of turn, for the lowest missing blocks that were asked
// for more than once already, while they hold the window half full or
// more: the window moves only once the lowest gap is filled, and at heavy
// loss each request and its answer get through together a quarter of the
// time or less, so the last gaps of a window took seconds asked once a
// retransmission timeout. Asked every quarter of it instead; a light loss
// (a gap filled at the first or second request) never gets here.
void hol_ask(quib_rx* rx, cmn_dg_list* replies, uint64_t tick) {
  qio_sock* s = rx->s;
  rx_hol_entry* h = rx->hol;
  if (rx->hol_n == 0) return;
  uint32_t k = 0;
  for (uint32_t i = 0; i < rx->hol_n; ++i)
    if (!(rx->io->rx_have && rx->io->rx_have(rx->io, h[i].block))) h[k++] = h[i];
  rx->hol_n = k;
  if (k == 0 || !rx->io->rx_limit) return;
  const uint64_t lim = rx->io->rx_limit(rx->io);
  if (lim <= rx->low_mark || (rx->high_mark - rx->low_mark) * 2 < lim - rx->low_mark) return;
  const int32_t rto = rex2_get_rex_rto(&rx->rex);
  const uint64_t every = rto >= 40 ? (uint64_t)rto / 4 : 10;
  cmn_dg* dg = nullptr;
  uint16_t count = 0;
  const uint32_t room = req_room(s);
  for (uint32_t i = 0; i < k; ++i) {
    if (h[i].asks < 2 || tick < h[i].tick + every) continue;
    if (!dg && !(dg = cmn_dg_alloc(s, 'R', 0))) return;
    if (!req_put(dg, room, h[i].block, h[i].idx)) break;
    ++count;
    h[i].tick = tick;
    if (h[i].asks < UINT16_MAX) ++h[i].asks;
  }
  if (!dg) return;
  if (count == 0) {
    cmn_dg_free(dg);
    return;
  }
  req_send(rx, dg, count, tick, replies);
}

void gen_rex_reqs(quib_rx* rx, cmn_dg_list* replies) {
  qio_sock* s = rx->s;
  struct timeval now;
  mgr_time(s->mgr, &now);
  int64_t e = usec_diff(now, rx->last_req);
  if (e < 0) e = 0;
  uint64_t budget;
  uint64_t per_block = (uint64_t)s->in_block * 8000000ULL;
  if (rx->params.target != 0 && per_block != 0) {
    uint64_t limit = own_rate_limit(rx);
    budget = mul_div((uint64_t)e, rx->rate < limit ? rx->rate : limit, per_block);
    rx->per_poll = (uint32_t)(budget > 0xFFFFFFFFu ? 0xFFFFFFFFu : budget);
  } else {
    budget = rx->per_poll;
  }
  uint64_t packets = budget / RX_REQ_MAX_ENTRIES + (budget % RX_REQ_MAX_ENTRIES != 0);
  if (packets == 0 || rx->rex.count == 0) return;
  uint32_t total = rx->rex.count, sent = 0;
  const uint32_t room = req_room(s);
  uint64_t blocks[RX_REQ_MAX_ENTRIES];
  uint16_t idx[RX_REQ_MAX_ENTRIES];
  for (uint64_t i = 1; i <= packets; ++i) {
    cmn_dg* dg = cmn_dg_alloc(s, 'R', 0);
    if (dg == nullptr) break;
    uint64_t n = i == packets ? budget - RX_REQ_MAX_ENTRIES * (packets - 1) : RX_REQ_MAX_ENTRIES;
    if (n > RX_REQ_MAX_ENTRIES) n = RX_REQ_MAX_ENTRIES;
    int got = rex2_tick_if(&rx->rex, have_block_cb, rx, blocks, idx, (uint32_t)n, 0);
    if (got < 0) QIO_LOG(1, "%srx internal error: build retransmission request, error=%d", s->prefix, got);
    if (got <= 0) {
      cmn_dg_free(dg);
      break;
    }
    QIO_LOG(5, "%srx build rex req=%d total=%d", s->prefix, got, (int)rx->rex.count);
    uint16_t count = 0;
    for (int k = 0; k < got; ++k) {
      if (!req_put(dg, room, blocks[k], idx[k])) {
        QIO_LOG(5, "%srx out of room in packet for rex", s->prefix);
        break;
      }
      ++count;
      hol_note(rx, blocks[k], idx[k], mgr_tick(s->mgr));
    }
    QIO_LOG(5, "%srx build RETRANSMIT: rex_count %d, ctl_rex_seqno_out %d", s->prefix, count,
            (int)rx->req_seq);
    if (count == 0) {
      cmn_dg_free(dg);
      break;
    }
    req_send(rx, dg, count, mgr_tick(s->mgr), replies);
    rx->last_req = now;
    sent += count;
    if (sent >= total) break;
  }
}

constexpr uint32_t kWindowUs = 25000;
constexpr uint32_t kBrttLenDefault = 36;
constexpr uint32_t kBrttLenMax = 256;
constexpr float kBrttThresholdDefault = 0.05f;

}  // namespace

// Rate modules and the statistics the network module reads.
struct quib_rx_rc {
  quib_rate_module_list mods;
  quib_rate_module* net;
  quib_rate_net_stats ns;
  brtt_validation brtt;
  uint8_t brtt_on;
  uint32_t wire;           /* bytes on the wire per data datagram */
  uint64_t peer_seen;      /* peer's sent count at the last rate_snd */
  uint64_t blk_win_start;  /* bl_total at the window start */
  uint64_t blk_last_upd;   /* bl_total at the last network update */
  uint64_t loss_win_start; /* losses at the window start */
  uint64_t snd_time_us;    /* since rate_snd was last computed */
  uint64_t win_time_us;    /* in the current window */
};

namespace {

quib_rate_params rate_params(const quib_rx* rx) {
  quib_rate_params p;
  memset(&p, 0, sizeof p);
  p.policy = rx->params.policy;
  p.priority = rx->params.priority;
  p.aggressiveness = rx->params.aggressiveness;
  p.tcp_mode = rx->params.tcp_fair != 0;
  p.target = rx->params.target;
  p.min = rx->params.min;
  p.capacity = rx->params.target;
  p.target_queue_mode = rx->params.target_queue_mode;
  return p;
}

uint64_t rate_of(uint64_t blocks, uint64_t f, uint64_t us, uint64_t cap) {
  if (us == 0) return 0;
  uint64_t r = mul_div(blocks, f, us);
  return r > cap ? cap : r;
}

void net_stats_update(quib_rx* rx, uint64_t t) {
  quib_rx_rc* rc = rx->rc;
  quib_rate_net_stats* ns = &rc->ns;
  quib_rx_counters* c = rx->counters;
  uint64_t target = rx->params.target;
  uint64_t f = (uint64_t)rc->wire * 8000000ULL;
  rc->snd_time_us += t;
  if (rx->peer_sent > rc->peer_seen) {
    ns->rate_snd = rate_of(rx->peer_sent - rc->peer_seen, f, rc->snd_time_us, ~0ULL);
    if (ns->rate_snd > ns->rate_snd_max) ns->rate_snd_max = ns->rate_snd;
    rc->peer_seen = rx->peer_sent;
    rc->snd_time_us = 0;
  }
  ns->rate_rcv_inst = rate_of(c->bl_total - rc->blk_last_upd, f, t, target);
  if (ns->rate_rcv_inst > ns->rate_rcv_inst_max) ns->rate_rcv_inst_max = ns->rate_rcv_inst;
  rc->blk_last_upd = c->bl_total;
  rc->win_time_us += t;
  if (rc->win_time_us > kWindowUs) {
    uint64_t got = c->bl_total - rc->blk_win_start;
    uint64_t lost = c->losses - rc->loss_win_start;
    ns->rate_rcv = rate_of(got, f, rc->win_time_us, target);
    ns->rate_loss = rate_of(lost, f, rc->win_time_us, target);
    ns->loss_pct = got + lost == 0 ? 0.0f : (float)((double)lost * 100.0 / (double)(got + lost));
    if (ns->rate_rcv > ns->rate_rcv_max) ns->rate_rcv_max = ns->rate_rcv;
    if (ns->rate_loss > ns->rate_loss_max) ns->rate_loss_max = ns->rate_loss;
    if (ns->loss_pct > ns->loss_pct_max) ns->loss_pct_max = ns->loss_pct;
    rc->blk_win_start = c->bl_total;
    rc->loss_win_start = c->losses;
    rc->win_time_us = 0;
  }
  ns->rs = (uint64_t)(((unsigned __int128)ns->rs * 99 + ns->rate_rcv) / 100);
  if (rx->net_rtt.loss_adjust) rtt_loss_adjust(&rx->net_rtt, ns, t);
}

// A virtual-link module for each enabled link: the session keeps within
// its share of the link.
int vlink_modules(quib_rx* rx, const struct timeval* now) {
  qio_sock* s = rx->s;
  quib_rate_params p = rate_params(rx);
  quib_vlink* links[2] = {&rx->vl_local, &rx->vl_remote};
  const char* names[2] = {"Local", "Remote"};
  for (int i = 0; i < 2; ++i) {
    quib_vlink* l = links[i];
    if (!l->conf.enabled) continue;
    quib_rate_module* m =
        quib_create_rm_vlink_delay(s->prefix, l->conf.enabled, &rx->net_rtt, &l->ctx, &p, now);
    if (m == nullptr || quib_add_rate_module(&rx->rc->mods, m) != 0) {
      if (m) quib_rate_module_cleanup(m);
      QIO_LOG(1, "%srx failed to create %s VLINK rate module", s->prefix, names[i]);
      return EINTERNAL1;
    }
    vlinks_lock(s->vlinks);
    quib_rate_module_init(m);
    vlinks_unlock(s->vlinks);
    l->rate_module = m;
  }
  return 0;
}

}  // namespace

extern "C" {

int rx_rate_setup(quib_rx* rx, uint32_t base_rtt_ms, uint32_t wire_bytes, const struct timeval* now) {
  const char* prefix = rx->s ? rx->s->prefix : "";
  rx_rate_free(rx);
  quib_rx_rc* rc = static_cast<quib_rx_rc*>(calloc(1, sizeof(quib_rx_rc)));
  if (rc == nullptr) {
    QIO_LOG(1, "%srx failed to create NET rate module", prefix);
    return EINTERNAL1;
  }
  rx->rc = rc;
  rc->wire = wire_bytes;
  rx->net_rtt.predictor = rx->params.rtt_predictor;
  quib_rate_params p = rate_params(rx);
  quib_rate_module* m = quib_create_rate_module(prefix, RC_MODULE_NET, rx->params.rc_module,
                                                rx->params.policy, &rx->net_rtt, &rc->ns, nullptr, &p, now);
  if (m == nullptr || quib_add_rate_module(&rc->mods, m) != 0) {
    if (m) quib_rate_module_cleanup(m);
    QIO_LOG(1, "%srx failed to create NET rate module", prefix);
    rx_rate_free(rx);
    return EINTERNAL1;
  }
  quib_rate_module_init(m);
  rc->net = m;
  if (rx->opts == nullptr || rx->opts->rtt_autocorrect) {
    uint32_t len = rx->opts ? opts_rtt_histlen(rx->opts) : 0;
    if (len == 0) len = kBrttLenDefault;
    if (len > kBrttLenMax) len = kBrttLenMax;
    double th = rx->opts ? opts_rtt_variation_index(rx->opts) : 0.0;
    rc->brtt.len = len;
    rc->brtt.candidate = base_rtt_ms;
    rc->brtt.threshold = th != 0.0 ? (float)th : kBrttThresholdDefault;
    rc->brtt.rate_hist = static_cast<float*>(calloc(len, sizeof(float)));
    rc->brtt.qd_hist = static_cast<float*>(calloc(len, sizeof(float)));
    if (rc->brtt.rate_hist == nullptr || rc->brtt.qd_hist == nullptr) {
      QIO_LOG(1, "%srx failed to allocate memory (brtt autocorrect)", prefix);
      rx_rate_free(rx);
      return EINTERNAL1;
    }
    rc->brtt_on = 1;
  }
  // The stream adapter reports its window's occupancy: the I/O module
  // slows the peer before a slow reader's window overflows.
  if (rx->io && rx->io->io_ctx.occupancy) {
    rtt_init(&rx->io->io_rtt, RTT_KIND_IO, base_rtt_ms, prefix);
    quib_rate_module* io = quib_create_rate_module(prefix, RC_MODULE_IO, RC_ALG_NONE, 1, &rx->io->io_rtt,
                                                   nullptr, &rx->io->io_ctx, &p, now);
    if (io == nullptr || quib_add_rate_module(&rc->mods, io) != 0) {
      if (io) quib_rate_module_cleanup(io);
      QIO_LOG(1, "%srx failed to create IO rate module", prefix);
      rx_rate_free(rx);
      return EINTERNAL1;
    }
    quib_rate_module_init(io);
  }
  return 0;
}

bool rx_rate_step(quib_rx* rx, const struct timeval* now, int force) {
  uint64_t target = rx->params.target;
  if (rx->params.policy == RC_POLICY_FIXED) {
    rx->rate = target;
    return false;
  }
  quib_rx_rc* rc = rx->rc;
  if (rc == nullptr || rc->mods.count == 0) return false;
  quib_rate_params p = rate_params(rx);
  for (uint32_t i = 0; i < rc->mods.count; ++i) {
    quib_rate_module* m = rc->mods.modules[i];
    int64_t dt = usec_diff(*now, m->last_update);
    uint64_t t = dt > 0 ? (uint64_t)dt : 0;
    if (!force && t <= m->interval) continue;
    quib_rate_module_update_params(m, &p);
    if (m->type == RC_MODULE_IO) m->rate = rx->rate;
    m->now = *now;
    if (m == rc->net) {
      if (t > 0) net_stats_update(rx, t);
      uint64_t r = rc->ns.rate_rcv_inst ? rc->ns.rate_rcv_inst : rx->rate;
      rtt_weight_calc(&rx->net_rtt, r, rc->wire);
    }
    // A virtual-link module reads what other sessions' swarm updates write.
    quib_vlinks* reg = m->type == RC_MODULE_VLINK && rx->s ? rx->s->vlinks : nullptr;
    if (reg) vlinks_lock(reg);
    quib_rate_module_update(m, rx);
    if (reg) vlinks_unlock(reg);
    m->last_update = *now;
    if (rc->brtt_on && quib_rate_module_check_brtt_reset(m, now)) {
      if (quib_rate_module_validate_brtt(m, &rc->brtt) && rx->counters) ++rx->counters->brtt_resets;
      m->last_brtt_check = *now;
    }
  }
  bool any = false;
  uint64_t nr = 0;
  for (uint32_t i = 0; i < rc->mods.count; ++i) {
    quib_rate_module* m = rc->mods.modules[i];
    if (!m->enabled) continue;
    if (!any || m->rate < nr) nr = m->rate;
    any = true;
  }
  if (!any) return false;
  // The modules bound themselves; the peer is never asked for less than
  // the negotiated minimum nor more than the target whatever they say.
  uint64_t lo = rx->params.min < target ? rx->params.min : target;
  if (nr > target) nr = target;
  if (nr < lo) nr = lo;
  if (nr == rx->rate) return false;
  rx->rate = nr;
  return true;
}

void rx_rate_free(quib_rx* rx) {
  quib_rx_rc* rc = rx->rc;
  if (rc == nullptr) return;
  rx->vl_local.rate_module = rx->vl_remote.rate_module = nullptr;
  quib_cleanup_all_rate_modules(&rc->mods);
  free(rc->brtt.rate_hist);
  free(rc->brtt.qd_hist);
  free(rc);
  rx->rc = nullptr;
}

void rx_init(quib_rx* rx, struct qio_sock* s) {
  memset(rx, 0, sizeof *rx);
  rx->s = s;
  rx->end_mark = kAllOnes;
  quib_blockno_init(&rx->blockno);
  qio_timer_init(&rx->rex_timer, s, rx, "REX", rx_handle_tmr);
  qio_timer_init(&rx->periodic_timer, s, rx, "PERIODIC", rx_handle_tmr);
  tv_latency_freqtab_set_reso_millisecs(&rx->rex_hist.tab, 100);
  tv_latency_freqtab_set_reso_millisecs(&rx->net_hist.tab, 100);
  rx->flags = RX_F_INIT;
}

void rx_calc_rex_poll_int(quib_rx* rx) {
  uint64_t t = rx->params.target;
  uint64_t blk = rx->s->in_block;
  if (t == 0 || blk == 0) return;
  rx->poll_us = 10000;
  uint64_t per = mul_div(t, 10000, blk * 8000000ULL);
  rx->per_poll = (uint32_t)(per < RX_REQ_MAX_ENTRIES ? per : RX_REQ_MAX_ENTRIES);
  uint64_t block_us = blk * 8000000ULL / t;
  if (block_us >= 10001) {
    rx->poll_us = (uint32_t)(block_us > 0xFFFFFFFFu ? 0xFFFFFFFFu : block_us);
    rx->per_poll = 1;
  }
}

int rx_start(quib_rx* rx, uint32_t base_rtt_ms) {
  qio_sock* s = rx->s;
  // Stopped stays stopped (until a new attempt resets the record): a
  // receiver started now would run its PERIODIC timer on a session that
  // is over.
  if (rx_stopped(rx)) return 0;
  rx->base_rtt_ms = base_rtt_ms;
  if (rex2_init(&rx->rex, s->prefix, opts_rex_timer_sz(rx->opts), base_rtt_ms, nullptr) != 0) {
    QIO_LOG(1, "%srx REX init failure", s->prefix);
    quib_error_noclobber(&s->err, kCodeNoMem, "REX init failure (insufficient memory)");
    return EINTERNAL1;
  }
  rx->rex_ready = 1;
  rtt_init(&rx->net_rtt, 2, base_rtt_ms, s->prefix);
  if (s->vlinks && rx->opts) {
    quib_vlink_conf vc;
    uint64_t tick = mgr_tick(s->mgr);
    vlinks_add(s->vlinks, &rx->vl_local, s->prefix, opts_vlink_rx_local(&vc, rx->opts), tick);
    vlinks_add(s->vlinks, &rx->vl_remote, s->prefix, opts_vlink_rx_remote(&vc, rx->opts), tick);
  }
  // The receive window and the table are bounded by one byte budget: the
  // window plus what the path holds in flight at the target rate.
  if (__atomic_load_n(&s->io_ready, __ATOMIC_ACQUIRE) && s->in_block != 0) {
    uint64_t budget = qio_rx_budget(rx->params.target, base_rtt_ms);
    stream_set_rx_budget(&s->stream, budget);
    // The peer's sender may have its whole send budget out beyond the low
    // mark it last heard, up to the block at its bound: the window spans
    // that much, or what it sends into the rest is refused and asked for
    // again.
    const uint64_t cover = qio_tx_budget(rx->params.target, base_rtt_ms) / s->in_block + 1;
    stream_set_rx_cover(&s->stream, cover);
    uint32_t limit = rex2_limit_for_budget(budget, s->in_block);
    rex2_set_limit(&rx->rex, limit > cover ? limit : (uint32_t)(cover < UINT32_MAX ? cover : UINT32_MAX));
  }
  mgr_time(s->mgr, &rx->last_req);
  uint32_t wire = s->hdr_size + s->in_block + (qio_flag_test(s, QIO_F_ENCRYPTED) ? kTrailer : 0);
  if (rx_rate_setup(rx, base_rtt_ms, wire, &rx->last_req) != 0 ||
      (s->vlinks && vlink_modules(rx, &rx->last_req) != 0)) {
    quib_error_noclobber(&s->err, kCodeNoMem, "rate module setup failure (insufficient memory)");
    return EINTERNAL1;
  }
  QIO_LOG(5, "%srx data_receiver: (IN) session", s->prefix);
  rx_calc_rex_poll_int(rx);
  if (rx->counters) rx->counters->start_tick = mgr_tick(s->mgr);
  rx->rate = rx->params.target;
  if (rx->params.policy != RC_POLICY_FIXED && rx->rc->net) {
    uint64_t lo = rx->params.min < rx->params.target ? rx->params.min : rx->params.target;
    rx->rate = rx->rc->net->rate < lo                  ? lo
               : rx->rc->net->rate > rx->params.target ? rx->params.target
                                                       : rx->rc->net->rate;
  }
  if (rx->params.policy != RC_POLICY_FIXED) ctrl_rateadapt_update_sched_immed(&s->ctrl, 1);
  if (s->err.code != 0) return -1;
  qio_timer_add(s->mgr, &rx->periodic_timer, mgr_tick(s->mgr) + 1000);
  rx->flags |= RX_F_STARTED;
  QIO_LOG(4, "%srx start", s->prefix);
  return 0;
}

int rx_handle_pkt(quib_rx* rx, struct cmn_dg_list*, struct cmn_dg* dg) {
  qio_sock* s = rx->s;
  quib_rx_counters* c = rx->counters;
  const uint8_t* h = dg->start;
  uint8_t type = h[0];
  uint32_t plen = cmn_dg_payload_len(dg);
  if (plen > s->in_block) {
    // No sender cuts blocks longer than the agreed size: dropped before
    // its number can move the marks.
    if (cmn_is_pow2(++rx->malformed))
      QIO_LOG(2, "%srx dropped %u data blocks longer than the block size (%u > %u)", s->prefix, rx->malformed,
              plen, s->in_block);
    return 0;
  }
  uint64_t b = 0;
  const uint64_t widened_to = rx->blockno.high;
  quib_blockno_decode(&rx->blockno, h + 4, &b);
  // A block the window cannot take is refused below; it must not move the
  // widening either, or one forged number would put every later block
  // number of the peer into another epoch.
  if (rx->io->rx_limit && b >= rx->io->rx_limit(rx->io)) rx->blockno.high = widened_to;
  uint16_t value = cmn_get_u16(h + 2);
  uint32_t word = cmn_get_u32(h + 8);
  uint64_t rtick = dg->rx_tick;
  bool final = (type & 0xF8) == 0x78;
  if (s->vlinks) vlinks_update_bytes(s->vlinks, &rx->vl_local, plen, dg->rx_tick);

  if (final && b + 1 < rx->end_mark) {
    QIO_LOG(4, "%srx received last block index %llu", s->prefix, (unsigned long long)b);
    set_end_mark(rx, b + 1);
  }
  if (b == rx->end_mark) {
    if (cmn_is_pow2(++c->dup_final))
      QIO_LOG(3, "%srx dropped %u dup final received packets.", s->prefix, c->dup_final);
    rx_update_rate(rx, 0);
    return 0;
  }
  if (rx->end_mark != kAllOnes && b > rx->end_mark) {
    if (!rx->end_local && cmn_is_pow2(++c->beyond_final))
      QIO_LOG(1, "%srx dropped %u packets received beyond final.", s->prefix, c->beyond_final);
    rx_update_rate(rx, 0);
    return 0;
  }

  bool accepted = false, dup = false;
  if (b < rx->low_mark) {
    dup = true;
  } else {
    int st = rx->io->rx_claim(rx->io, dg, b);
    if (st == 0) {
      accepted = true;
    } else if (st == EEXIST) {
      dup = true;
    } else if (st != EBUSY && st != EAGAIN) {
      if (!s->err.os_error) s->err.os_error = st;
      quib_error_noclobber(&s->err, kCodeClaim, "Unable to acquire buffer space. Fatal error.");
      qio_session_fail(s, kCodeClaim, nullptr);
    }
  }
  // A chunked claim copied the payload into the application's buffer.
  uint64_t copied = accepted && dg->claim_ptr ? dg->claim_len : 0;
  ++c->bl_total;
  c->byt_tot += accepted ? copied : plen;
  if (!accepted) ++c->blk_drp;
  if (dup) {
    ++c->dup_blks;
    if (rx->high_mark != 0 && b == rx->high_mark - 1) ++c->dup_last_blks;
  }
  bool rexmit = (word & 0xFFFFFF) != 0;
  bool ooo = false;
  if (!rexmit && ((rx->high_mark == 0 && b != 0) || b + 1 < rx->high_mark)) {
    ooo = true;
    ++c->ooo;
  }
  if (qio_flag_test(s, QIO_F_ENDED)) {
    rx_update_rate(rx, 0);
    return 0;
  }
  uint16_t t16 = (uint16_t)rtick;
  bool has_sample = t16 > value;
  uint32_t sample = (uint16_t)(t16 - value);
  if ((type & 0xFC) == 0x5C && !(s->vlinks && vlinks_set_reported(s->vlinks, &rx->vl_remote, value)))
    QIO_LOG(1, "received unexpected virtual queue tick");

  if (!rexmit) {
    uint64_t n = (!accepted && !dup) ? b + 1 : b;
    if (rx->io->rx_limit) {
      uint64_t lim = rx->io->rx_limit(rx->io);
      if (n > lim) n = lim;
    }
    if (accepted && !dup) ++c->bl_orig;
    uint64_t old_high = rx->high_mark;
    bool failed = false;
    uint64_t stopped_at = 0;
    for (uint64_t k = rx->high_mark; k < n; ++k) {
      int rc = rex2_add(&rx->rex, k, 0);
      if (rc == REX_OK) {
        ++c->losses;
        if (rx->rex.count == 1) qio_timer_add(s->mgr, &rx->rex_timer, mgr_tick(s->mgr) + poll_ms(rx));
        continue;
      }
      failed = true;
      stopped_at = k;
      ++c->add_fail;
      if (rc == REX_FULL) {
        ++c->table_full;
        if (rx->full_log++ == 0) QIO_LOG(1, "%srx rex_add: rex buffer full", s->prefix);
      } else {
        quib_error_noclobber(&s->err, kCodeInternal, "rex_add: fatal internal error %d rex_flag %d fblk %llu",
                             rc, 0, (unsigned long long)b);
        qio_session_fail(s, kCodeInternal, nullptr);
      }
      break;
    }
    if (b >= old_high) {
      uint64_t hm = failed ? stopped_at : n;
      if (accepted && !failed) hm += 1;
      if (hm > rx->high_mark) rx->high_mark = hm;
    }
  } else {
    ++c->bl_rex;
    if (accepted) {
      int rc = rex2_remove(&rx->rex, b, word & 0xFFFFFF);
      if (rc != REX_OK)
        QIO_LOG(4, "rex_remove: wrong block=%llu idx=%d (error %d)", (unsigned long long)b,
                (int)(word & 0xFFFFFF), rc);
    }
    if ((type & 0xFA) == 0x5A && has_sample) {
      rex2_update_rex_rtt(&rx->rex, sample);
      if (hist_switch_on(rx, &rx->rex_hist, sample))
        QIO_LOG(3, "%srx large REX_RTT %hu received at %hu (tick val %hu), recording histogram", s->prefix,
                (uint16_t)sample, t16, value);
      hist_add(&rx->rex_hist, sample);
      minmax(sample, &c->rex_rtt_min, &c->rex_rtt_max);
    }
  }
  if ((type & 0xF9) == 0x59 && has_sample) {
    if (ooo) {
      rex2_update_ooo_rtt(&rx->rex, sample);
      minmax(sample, &c->ooo_rtt_min, &c->ooo_rtt_max);
    } else {
      rtt_update(&rx->net_rtt, sample);
      if (hist_switch_on(rx, &rx->net_hist, sample))
        QIO_LOG(3, "%srx large NET_RTT %hu received at %hu (tick val %hu), recording histogram", s->prefix,
                (uint16_t)sample, t16, value);
      hist_add(&rx->net_hist, sample);
      minmax(sample, &c->net_rtt_min, &c->net_rtt_max);
    }
  }
  int result = 0;
  if (accepted) {
    qio_rx_report r;
    memset(&r, 0, sizeof r);
    r.low = rx->low_mark;
    rx->last_blk_tick = rtick;
    c->byte_used += copied;
    rx->io->rx_write(rx->io, dg, b, &r);
    rx->low_mark = r.low;
    c->xfer_bytes = r.received;
    c->file_bytes = r.delivered;
    result = RX_PKT_TAKEN | (r.kept ? RX_PKT_KEPT : 0);
    if (r.progress_due || final) ctrl_prog_ack_sched_immed(&s->ctrl, 1);
  }
  rx_update_rate(rx, 0);
  return result;
}

void rx_handle_tmr(void* arg, cmn_dg_list* replies, qio_timer* t) {
  quib_rx* rx = static_cast<quib_rx*>(arg);
  qio_sock* s = rx->s;
  if (t == &rx->rex_timer) {
    if (rx->rex.count == 0) return;
    if (rx->low_mark >= rx->end_mark) {
      rx_is_done(rx);
      return;
    }
    gen_rex_reqs(rx, replies);
    hol_ask(rx, replies, mgr_tick(s->mgr));
    qio_timer_add(s->mgr, &rx->rex_timer, mgr_tick(s->mgr) + poll_ms(rx));
    return;
  }
  rx->counters->srtt = (uint32_t)rx->net_rtt.srtt;
  // Progress is also acknowledged once a second when it moved, so a burst
  // that ends short of the 4097-block step still reopens the peer's window.
  if (rx->low_mark != rx->acked_low) {
    rx->acked_low = rx->low_mark;
    ctrl_prog_ack_sched_immed(&s->ctrl, 1);
  }
  if (rx->io && rx->io->periodic) {
    struct timeval now;
    mgr_time(s->mgr, &now);
    rx->io->periodic(rx->io, (uint64_t)now.tv_sec, (uint32_t)now.tv_usec, rx->counters->srtt);
  }
  hist_print(&rx->rex_hist, "REX RTT");
  hist_print(&rx->net_hist, "NET RTT");
  qio_timer_add(s->mgr, &rx->periodic_timer, mgr_tick(s->mgr) + 1000);
}

void rx_set_end(quib_rx* rx, uint64_t block) {
  if (block >= rx->end_mark) return;
  QIO_LOG(4, "%srx set end block to %llu", rx->s->prefix, (unsigned long long)block);
  set_end_mark(rx, block);
  rx->end_local = 1;
}

void rx_update_rate(quib_rx* rx, int force) {
  struct timeval now;
  mgr_time(rx->s->mgr, &now);
  if (rx_rate_step(rx, &now, force)) ctrl_rateadapt_update_sched_immed(&rx->s->ctrl, 1);
}

bool rx_is_done(quib_rx* rx) {
  if (!rx->done && rx->low_mark >= rx->end_mark) {
    rx->done = 1;
    if (rx->counters && rx->counters->done_tick == 0) rx->counters->done_tick = rx->last_blk_tick;
  }
  return rx->done != 0;
}

void rx_stop(quib_rx* rx) {
  if (rx_started(rx) && !rx_stopped(rx) && rx->high_mark == 0 && rx->end_mark == kAllOnes) rx->end_mark = 0;
  // Whatever the flags say: an armed timer holds the socket and must be
  // off the wheel before the record goes.
  if (rx->s && rx->s->mgr) {
    qio_timer_del(rx->s->mgr, &rx->rex_timer);
    qio_timer_del(rx->s->mgr, &rx->periodic_timer);
  }
  // Also after a failed start: the registry must not keep this record.
  if (rx->s && rx->s->vlinks) {
    vlinks_remove(rx->s->vlinks, &rx->vl_local);
    vlinks_remove(rx->s->vlinks, &rx->vl_remote);
  }
  rx->flags |= RX_F_STOPPED;
}

void rx_fini(quib_rx* rx) {
  rx_stop(rx);
  quib_blockno_fini(&rx->blockno);
  rx_rate_free(rx);
  if (rx->rex_ready) rex2_fini(&rx->rex);
  rx->rex_ready = 0;
}

void rx_reset(quib_rx* rx) {
  if (rx->s && rx->s->mgr) {
    qio_timer_del(rx->s->mgr, &rx->rex_timer);
    qio_timer_del(rx->s->mgr, &rx->periodic_timer);
  }
  rx_fini(rx);
  quib_rx fresh;
  rx_init(&fresh, rx->s);
  fresh.counters = rx->counters;
  fresh.io = rx->io;
  fresh.opts = rx->opts;
  fresh.ctrl = rx->ctrl;
  const size_t timers[] = {offsetof(quib_rx, rex_timer), offsetof(quib_rx, periodic_timer)};
  qio_copy_keeping_timers(rx, &fresh, sizeof fresh, timers, 2);
}

uint64_t rx_rate(const quib_rx* rx) { return rx_started(rx) ? rx->rate : 0; }

}  // extern "C"
