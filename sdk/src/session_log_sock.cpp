/*
 * session_log_sock.cpp - the session's report lines and the statistics
 * record (option 40) taken from a live socket: fills the views of
 * session_log.h from the option store, the endpoint, the sender, the
 * receiver, the control channel and the close results.
 *
 * Runs under the socket mutex (dispatch, STATS timer, disposal); option 40
 * takes it itself. Outside input: the peer's record texts and counters,
 * escaped and guarded by the formatters.
 */
#include <errno.h>
#include <string.h>

#include "log.h"
#include "rbt.h"
#include "session_log.h"
#include "sock.h"
#include "tv_basics.h"
#include "tv_sock.h"

namespace {

// Bytes added to header and block in the reported datagram sizes when QIO_F_ENCRYPTED is set.
constexpr uint32_t kTrailer = 24;
constexpr size_t kAddrText = 111;  // at most 110 characters

// Capacity (bits/s) of an enabled virtual link, else 0; read under the
// registry's lock, since the peer's link updates change it.
uint64_t link_capacity(qio_sock* s, const quib_vlink& l) {
  // Without a registry there is no lock to take and the fields are read directly. The capacity is
  // copied to c so that the lock is released before the return.
  if (s->vlinks) vlinks_lock(s->vlinks);
  uint64_t c = l.conf.enabled ? l.conf.capacity : 0;
  if (s->vlinks) vlinks_unlock(s->vlinks);
  return c;
}

// The view holds pointers, not copies: local and peer are the caller's buffers of at least
// kAddrText bytes, and the other texts are not copied here either. Format the view while those
// buffers are in scope and the socket mutex is still held.
void fill_session(qio_sock* s, const char* event, quib_sess_view* v, char* local, char* peer) {
  memset(v, 0, sizeof *v);
  v->prefix = s->prefix;
  v->event = event;
  v->uuid = opts_uuid_str(&s->opts);
  v->role = opts_role(&s->opts);
  v->errcode = s->err.code;
  // Both texts start empty because the result of dg_name_s is not checked and both peer lookups
  // may fail; the formatter then still gets a terminated string.
  local[0] = peer[0] = '\0';
  dg_name_s(&s->dg, local, kAddrText);
  // Non-zero means the session's stored peer address gave no text; the datagram socket is then
  // asked for its peer.
  if (tv_sockaddr_str_to(reinterpret_cast<const sockaddr*>(&s->peer_addr), peer, kAddrText, nullptr, 0) !=
      0) {
    sockaddr_storage p;
    // Drops whatever the failed attempt may have left, so that a failure of dg_peer as well leaves
    // an empty text.
    peer[0] = '\0';
    if (dg_peer(&s->dg, &p) == 0)
      tv_sockaddr_str_to(reinterpret_cast<const sockaddr*>(&p), peer, kAddrText, nullptr, 0);
  }
  v->local = local;
  v->peer = peer;
  v->os = opts_local_os();
  v->peeros = opts_peer_os(&s->opts);
  v->peerver = opts_peer_version(&s->opts);
  memcpy(v->proto, s->proto, sizeof v->proto);
  v->rx = s->rx.params;
  v->tx = s->tx.params;
  v->cipher = opts_security_params(&s->opts)->cipher;
  // The trailer counts in both directions, so the two sizes differ only by block size. For
  // instance, a header of 32, an in_block of 1400 and encryption give dgram_rx = 32 + 1400 + 24 =
  // 1456.
  uint32_t trailer = qio_flag_test(s, QIO_F_ENCRYPTED) ? kTrailer : 0;
  v->dgram_rx = s->hdr_size + s->in_block + trailer;
  v->dgram_tx = s->hdr_size + s->out_block + trailer;
  v->rtt_auto = s->opts.rtt_autocorrect;
  v->cookie = s->opts.cookie;
  // Each call takes and releases the registry's lock by itself, so the four capacities are
  // separate readings, and a link update can fall between them.
  v->vl_local_rx = link_capacity(s, s->rx.vl_local);
  v->vl_local_tx = link_capacity(s, s->tx.vl_local);
  v->vl_remote_rx = link_capacity(s, s->rx.vl_remote);
  v->vl_remote_tx = link_capacity(s, s->tx.vl_remote);
  v->user = s->opts.user;
  v->bwmeas = s->opts.bwmeas;
  v->probe_rate_kbps = opts_probe_rate_kbps(&s->opts);
}

void fill_close(const quib_close_results* r, quib_close_view* v) {
  // The view's delays are signed: a peer value of 0xFFFFFFFF arrives here as -1.
  v->rtt = static_cast<int32_t>(r->rtt_ms);
  v->rex_rtt = static_cast<int32_t>(r->rto_ms);
  v->rx_rex_rqs = r->rx_rex_rqs;
  v->rx_blk_tot = r->rx_blk_tot;
  v->rx_blk_drp = r->rx_blk_drp;
  v->rx_byt_tot = r->rx_byt_tot;
  v->rx_byt_use = r->rx_byt_use;
  v->tx_rex_rqs = r->tx_rex_rqs;
  v->tx_blk_tot = r->tx_blk_tot;
  v->tx_blk_rex = r->tx_blk_rex;
  v->tx_byt_tot = r->tx_byt_tot;
  v->tx_byt_rex = r->tx_byt_rex;
  v->tx_byt_org = r->tx_byt_org;
  v->tx_blk_dup = r->tx_blk_dup;
  v->ctl_sent = r->ctrl_sent;
  v->ctl_rcvd = r->ctrl_received;
}

}  // namespace

extern "C" {

// Both lines come from one fill and so show the same addresses and settings. The buffer can be
// reused because the first line is logged before the second is formatted.
void quib_sess_log(qio_sock* s, const char* event) {
  quib_sess_view v;
  char local[kAddrText], peer[kAddrText];
  fill_session(s, event, &v, local, peer);
  char line[2048];
  quib_fmt_sess_line(line, sizeof line, &v);
  // The line is passed as an argument, not as the format, so a percent sign in the peer's texts or
  // the cookie is printed as it is.
  QIO_LOG(3, "%s", line);
  quib_fmt_param_line(line, sizeof line, &v);
  QIO_LOG(3, "%s", line);
}

void quib_sess_dbg_log(qio_sock* s) {
  quib_sess_view v;
  char local[kAddrText], peer[kAddrText];
  fill_session(s, nullptr, &v, local, peer);
  // The debug line prints the session's peer address without a fallback.
  peer[0] = '\0';
  // v.peer already points at this buffer, so rewriting it in place changes what the formatter
  // prints.
  tv_sockaddr_str_to(reinterpret_cast<const sockaddr*>(&s->peer_addr), peer, kAddrText, nullptr, 0);
  char line[2048];
  quib_fmt_dbg_line(line, sizeof line, &v);
  QIO_LOG(4, "%s", line);
}

void quib_tx_stats_to_str(qio_sock* s, uint64_t now, char* buf, size_t size) {
  const quib_tx& tx = s->tx;
  const quib_tx_counters& c = s->tx_counters;
  quib_tx_stats_view v{};
  v.blk_tot = c.bl_total;
  v.blk_orig = c.bl_orig;
  v.blk_rex = c.bl_rex;
  v.blk_dup = c.dup_last_blks;
  v.ctl_stale = s->ctrl.stale;
  v.req_entries = c.req_entries;
  v.rex_rqs = c.rex_rqs;
  // A sender without a request tree reports 0 entries.
  v.tree_count = tx.tree ? tx.tree->count : 0;
  v.ott_q = (uint64_t)(r_ott_get_cur(&tx.ott) - r_ott_get_min(&tx.ott));
  // The step through int64_t matters for a negative skew, since converting a negative float
  // straight to an unsigned type is undefined. A skew of 0.5 gives 5000; -0.5 gives -5000, which
  // wraps to 2^64 - 5000.
  v.ott_s = (uint64_t)(int64_t)(r_ott_get_skew(&tx.ott) * 10000.0f);
  // A negative count is reported as 0 instead of wrapping to a huge number.
  v.ott_n = (uint64_t)(tx.ott.count > 0 ? tx.ott.count : 0);
  v.target = tx.params.target;
  v.min = tx.params.min;
  v.current = tx.rate;
  v.peer_xfer_bytes = c.peer_xfer_bytes;
  v.peer_file_bytes = c.peer_file_bytes;
  v.start_tick = c.start_tick;
  v.done_tick = c.done_tick;
  v.now = now;
  v.peer_low = tx.peer_low;
  v.peer_high = tx.peer_high;
  v.peer_end = tx.peer_end;
  quib_fmt_tx_stats(buf, size, &v);
}

// Unlike the sender's version this changes the session: once the line is formatted, the RTT
// extremes and the reset count start again from 0. An extra call therefore takes those figures
// away from the next periodic line.
void quib_rx_stats_to_str(qio_sock* s, uint64_t now, char* buf, size_t size) {
  quib_rx& rx = s->rx;
  quib_rx_counters& c = s->rx_counters;
  quib_rx_stats_view v{};
  v.blk_tot = c.bl_total;
  v.bl_orig = c.bl_orig;
  v.blk_rex = c.bl_rex;
  v.blk_drp = c.blk_drp;
  v.ts = c.table_full;
  v.rex_l = c.rex_rtt_min;
  v.rex_h = c.rex_rtt_max;
  v.ooo_l = c.ooo_rtt_min;
  v.ooo_h = c.ooo_rtt_max;
  // The retransmission estimators are read only once they are ready; until then these five fields
  // keep the zeros of v{}.
  if (rx.rex_ready) {
    v.rex_s = static_cast<uint32_t>(rx.rex.rex.srtt);
    v.rex_o = static_cast<uint32_t>(rex2_get_rex_rto(&rx.rex));
    v.ooo_s = static_cast<uint32_t>(rx.rex.ooo.srtt);
    v.ooo_o = static_cast<uint32_t>(rex2_get_ooo_rto(&rx.rex));
    v.rex_n = static_cast<int32_t>(rx.rex.count);
  }
  v.rtt_b = static_cast<uint32_t>(rx.net_rtt.brtt);
  v.rtt_l = c.net_rtt_min;
  v.rtt_h = c.net_rtt_max;
  v.rtt_s = static_cast<uint32_t>(rx.net_rtt.srtt);
  v.rtt_r = c.brtt_resets;
  v.ctl_stale = s->ctrl.stale;
  v.rex_s_cnt = c.entries_req;
  v.rex_q = c.rex_rqs;
  v.rex_v = c.already;
  v.rex_a = c.add_fail;
  v.rex_r = 0;
  v.bl_l = c.losses;
  v.bl_d = c.dup_blks;
  v.bl_o = c.ooo;
  v.bl_r = c.beyond_final;
  v.bl_dl = c.dup_last_blks;
  v.bl_df = s->pp_counters.other + c.dup_final;
  v.target = rx.params.target;
  v.min = rx.params.min;
  v.current = rx.rate;
  // Policy 0 reports the target, any other policy the current rate. With a target of 100000 and a
  // rate of 40000, net is 100000 under policy 0 and 40000 otherwise.
  v.net = rx.params.policy != 0 ? rx.rate : rx.params.target;
  uint64_t vl = link_capacity(s, rx.vl_local), vr = link_capacity(s, rx.vl_remote);
  // A link that is disabled or has capacity 0 is shown with the target rate, whereas the session
  // lines show 0 for it.
  v.vl = vl ? vl : rx.params.target;
  v.vr = vr ? vr : rx.params.target;
  v.xfer_bytes = c.xfer_bytes;
  v.file_bytes = c.file_bytes;
  v.start_tick = c.start_tick;
  v.done_tick = c.done_tick;
  v.now = now;
  v.low = rx.low_mark;
  v.high = rx.high_mark;
  quib_fmt_rx_stats(buf, size, &v);
  // Each line reports the extremes since the previous one.
  c.rex_rtt_min = c.rex_rtt_max = c.net_rtt_min = c.net_rtt_max = 0;
  // Cleared after formatting, as the view took its values from here. The block and byte counters
  // are not touched and keep running totals.
  c.ooo_rtt_min = c.ooo_rtt_max = 0;
  c.brtt_resets = 0;
}

void quib_rx_log_final_stats(qio_sock* s, uint64_t now) {
  const quib_rx& rx = s->rx;
  const quib_rx_counters& c = s->rx_counters;
  quib_rx_summary_view v{};
  v.prefix = s->prefix;
  v.uuid = opts_uuid_str(&s->opts);
  v.delay = rtt_get(&rx.net_rtt);
  // Without ready estimators both delays stay 0 in the summary.
  if (rx.rex_ready) {
    v.rex_delay = rex2_get_rex_rto(&rx.rex);
    v.ooo_delay = rex2_get_ooo_rto(&rx.rex);
  }
  v.blk_tot = c.bl_total;
  v.bl_orig = c.bl_orig;
  v.blk_rex = c.bl_rex;
  v.blk_drp = c.blk_drp;
  v.dup_blks = c.dup_blks;
  v.dup_last_blks = c.dup_last_blks;
  v.byt_tot = c.byt_tot;
  v.byt_use = c.byte_used;
  v.delivered = c.file_bytes;
  v.start_tick = c.start_tick;
  v.done_tick = c.done_tick;
  v.now = now;
  fill_close(&s->close.local, &v.local);
  // The peer's figures are those of its first close; they are still zero if none arrived.
  fill_close(&s->close.peer, &v.peer);
  quib_log_rx_summary(&v);
}

void quib_tx_log_final_stats(qio_sock* s, uint64_t now) {
  const quib_tx_counters& c = s->tx_counters;
  quib_tx_summary_view v{};
  v.prefix = s->prefix;
  v.uuid = opts_uuid_str(&s->opts);
  v.blk_tot = c.bl_total;
  v.blk_orig = c.bl_orig;
  v.blk_rex = c.bl_rex;
  v.blk_dup = c.dup_last_blks;
  v.byt_tot = c.byt_tot;
  v.byt_org = c.byt_org;
  v.start_tick = c.start_tick;
  v.done_tick = c.done_tick;
  v.now = now;
  // These two come from the sender's own counters, not from the close results, so they do not
  // depend on a close from the peer.
  v.peer_file_bytes = c.peer_file_bytes;
  v.peer_xfer_time = c.peer_xfer_time;
  fill_close(&s->close.local, &v.local);
  fill_close(&s->close.peer, &v.peer);
  quib_log_tx_summary(&v);
}

int quib_stats_get(qio_sock* s, void* value, int* len) {
  // The record is 56 bytes: a *len of 55 is refused and left unchanged, a *len of 64 is accepted
  // and becomes 56. The cast to int keeps the comparison signed, so that a negative *len is
  // refused too; as unsigned it would pass as a huge size.
  if (!value || !len || *len < static_cast<int>(sizeof(quib_stats_record))) return EINVAL;
  quib_stats_record r{};
  tv_mutex_acquire(&s->mutex);
  const quib_tx_counters& t = s->tx_counters;
  const quib_rx_counters& x = s->rx_counters;
  r.dgram = s->hdr_size + s->in_block + (qio_flag_test(s, QIO_F_ENCRYPTED) ? kTrailer : 0);
  // A tie goes to the receive side, which includes an idle session with both totals 0. The send
  // branch leaves c4 and c5 at 0.
  if (t.bl_total > x.bl_total) {
    r.bl_total = t.bl_total;
    r.bl_orig = t.bl_orig;
    r.c3 = t.invalid_reqs;
    r.rtt_ms = t.peer_rtt;
    r.c8 = t.req_entries;
  } else {
    r.bl_total = x.bl_total;
    r.bl_orig = x.bl_orig;
    r.c3 = x.blk_drp;
    r.c4 = x.dup_blks;
    r.c5 = x.dup_last_blks;
    r.rtt_ms = static_cast<uint32_t>(s->rx.net_rtt.srtt);
    // The 64-bit count is held at the 32-bit maximum; a plain cast would turn 0x100000000 losses
    // into 0.
    r.c8 = x.losses > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(x.losses);
  }
  tv_mutex_release(&s->mutex);
  // The caller's memory is written after the mutex is released, from the local copy. memcpy also
  // allows a value pointer with no particular alignment.
  memcpy(value, &r, sizeof r);
  *len = static_cast<int>(sizeof r);
  return 0;
}

}  // extern "C"
