/*
 * session_log.cpp - formatters of the session's report lines over plain
 * view records: names and rate texts, the start and parameter lines, the
 * statistics lines and the end-of-session summaries with their rates and
 * loss groups.
 *
 * No state and no locks: callers build the views under the socket mutex.
 * Outside input: peer texts (escaped here) and the peer's close counters,
 * which may be anything, so every ratio guards its divisor.
 */
#include "session_log.h"

#include <stdio.h>
#include <string.h>

#include "log.h"

namespace {

// A zero whole gives 0 instead of a division by zero, which matters because peer counters reach it
// as divisors. The result is not clamped: a part of 12 over a whole of 10 prints as 120.00%.
double pct(double part, double whole) { return whole == 0 ? 0.0 : part * 100.0 / whole; }

// Replaces null alone; an empty string stays empty.
const char* or_dash(const char* s) { return s ? s : "-"; }

// A server's session UUID is its peer's text: only its first 32 hex digits
// were checked. Room for 36 characters, each escaped.
struct UuidText {
  // The text is emptied first, so a null uuid prints as nothing; quib_escape_text would have
  // turned null into "-".
  explicit UuidText(const char* uuid) {
    text[0] = '\0';
    if (uuid) quib_escape_text(uuid, text, sizeof text);
  }
  // The longest escape is four bytes (\x1B), so 36 of them plus the terminator need 145. A longer
  // text is cut between escapes by quib_escape_text, not overrun.
  char text[4 * 36 + 1];
};

// A loss group: sent, rcvd, lost = sent - rcvd, and its percentage.
struct Loss {
  // Signed, because rcvd may exceed sent and lost then goes below zero.
  long long sent, rcvd, lost;
  double pct;
};

// The difference is taken unsigned and then read as signed, so sent 5 and rcvd 7 give a lost of
// -2. The ctl flag changes the percentage alone: with it set, rcvd at or above sent reports 0%,
// while lost still shows the negative count. Without it, sent 10 and rcvd 12 give -20%.
Loss loss(uint64_t sent, uint64_t rcvd, bool ctl) {
  Loss l;
  l.sent = static_cast<long long>(sent);
  l.rcvd = static_cast<long long>(rcvd);
  l.lost = static_cast<long long>(sent - rcvd);
  // The test for sent == 0 also protects the division below, whichever group is being computed.
  l.pct = (sent == 0 || (ctl && rcvd >= sent))
              ? 0.0
              : static_cast<double>(l.lost) * 100.0 / static_cast<double>(sent);
  return l;
}

// Rates of a summary in kilobits per second from two byte counters over
// e ms; k1 decides the case and the unit. False when no case applies.
struct Rates {
  // r1 belongs to the first byte counter and r2 to the second; both are in the one unit named
  // here.
  double r1, r2;
  const char* unit;
  // Kilobits of the first counter, then the elapsed time in microseconds and in whole seconds.
  uint64_t k1, u, s;
};

// Both rates use the divisor and unit chosen for the first counter, so they can be compared
// directly on one line. With bytes1 = 1,250,000, bytes2 = 1,500,000 and e = 1000, k1 is 10,000 and
// k2 is 12,000; the millisecond case applies and the results are 10 and 12 Mbps. A zero e fails
// each case and returns false.
bool rates(uint64_t bytes1, uint64_t bytes2, uint64_t e, Rates* out) {
  uint64_t k1 = bytes1 * 8 / 1000, k2 = bytes2 * 8 / 1000;
  uint64_t u = e * 1000, s = e / 1000;
  // Stored before a case is chosen, so a caller can log these inputs even when the result is
  // false.
  out->k1 = k1;
  out->u = u;
  out->s = s;
  out->r1 = out->r2 = 0;
  out->unit = "Kbps";
  bool ok = true;
  // At least one kilobit per microsecond. For 1,250,000,000 bytes in 1000 ms, k1 = 10,000,000 and
  // u = 1,000,000, giving 10,000,000 Kbps, which the scaling below turns into 10 Gbps.
  if (k1 >= u && u > 0) {
    out->r1 = static_cast<double>(k1) / static_cast<double>(u) * 1e6;
    out->r2 = static_cast<double>(k2) / static_cast<double>(u) * 1e6;
  } else if (k1 >= e && e > 0) {
    out->r1 = static_cast<double>(k1) / static_cast<double>(e) * 1000;
    out->r2 = static_cast<double>(k2) / static_cast<double>(e) * 1000;
  } else if (e >= 1000 && k1 >= s) {
    out->r1 = static_cast<double>(k1) / static_cast<double>(s);
    out->r2 = static_cast<double>(k2) / static_cast<double>(s);
  } else {
    // Reached when e is zero or the first counter holds too few kilobits for the time: 100 bytes
    // in 1000 ms truncate to k1 = 0, below s = 1. Both rates stay 0 and the unit stays Kbps.
    ok = false;
  }
  // The size of r1 picks the unit, and r2 is divided by the same factor even if it alone would
  // fall into another range.
  if (out->r1 > 0) {
    if (out->r1 >= 1e6) {
      out->r1 /= 1e6;
      out->r2 /= 1e6;
      out->unit = "Gbps";
    } else if (out->r1 >= 1000) {
      out->r1 /= 1000;
      out->r2 /= 1000;
      out->unit = "Mbps";
    }
  }
  return ok;
}

}  // namespace

extern "C" {

// Returns the scaled number and points letter at a string literal that the caller must not free.
// 1,500,000 becomes 1.5 with "m", which the formatters print directly before "bps". Below 1000 the
// value is unchanged and the letter is empty, so a rate of 0 prints as 0.00bps.
double quib_rate_scale(uint64_t bps, const char** letter) {
  static const struct {
    double at;
    const char* l;
  } steps[] = {{1e18, "e"}, {1e15, "p"}, {1e12, "t"}, {1e9, "g"}, {1e6, "m"}, {1e3, "k"}};
  double v = static_cast<double>(bps);
  // The steps must stay in descending order because the first one that fits wins; with "k" in
  // front, every rate from 1000 up would be shown in thousands.
  for (const auto& st : steps) {
    if (v >= st.at) {
      *letter = st.l;
      return v / st.at;
    }
  }
  *letter = "";
  return v;
}

// Priority matters for policy 1 alone, where it separates "high" from "fair". Values outside 0 to
// 2 are logged before a name is returned, so formatting a line with such a policy also writes log
// entries.
const char* quib_policy_name(uint32_t policy, uint32_t priority) {
  switch (policy) {
    case 0: return "fixed";
    case 2: return "low";
    case 1: return priority == 1 ? "high" : "fair";
    default: break;
  }
  QIO_LOG(1, "Unknown policy %d", static_cast<int>(policy));
  // Values 3 to 5 still get a usable name after the first log entry; anything else is logged a
  // second time and named "unknown".
  switch (policy) {
    case 3: return "high";
    case 4: return "fair";
    case 5: return "low";
    default: QIO_LOG(1, "Unknown transfer policy %d", static_cast<int>(policy)); return "unknown";
  }
}

const char* quib_module_name(uint32_t m) {
  // The position in the table is the module id, so reordering entries relabels modules; a new
  // entry also needs the bound below raised.
  static const char* const names[] = {"none", "delay", "queue", "alpha", "laq"};
  return m < 5 ? names[m] : "unknown";
}

// The numbers equal the QUIB_CIPHER_* ids in security.h and must follow them. An unlisted id is
// named "unknown" here, whereas quib_sec_key_len and the cipher lookup in security.cpp treat it as
// AES-128.
const char* quib_cipher_name(uint32_t c) {
  switch (c) {
    case 0: return "none";
    case 41256: return "aes-128";
    case 41362: return "aes-192";
    case 41558: return "aes-256";
    default: return "unknown";
  }
}

const char* quib_role_name(uint32_t role) { return role == 1 ? "server" : role == 2 ? "client" : "unknown"; }

// Makes text fit for a log line: control bytes become \xNN, so a newline cannot split the line,
// and quotes and backslashes get a backslash, so a value cannot close its quoted field. Output is
// terminated unless size is 0, when nothing is written. A null input becomes "-". The buffers must
// not overlap, since the output can grow past the input still to be read.
void quib_escape_text(const char* in, char* out, size_t size) {
  if (size == 0) return;
  if (!in) in = "-";
  size_t o = 0;
  // Read as unsigned so that bytes from 0x80 up are not negative and taken for control characters;
  // they pass through unchanged, which keeps UTF-8 text readable.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in); *p; p++) {
    // Four characters of \xNN plus the terminator snprintf writes.
    char tmp[5];
    size_t n;
    if (*p < 0x20 || *p == 0x7F) {
      n = static_cast<size_t>(snprintf(tmp, sizeof tmp, "\\x%02X", *p));
    } else if (*p == '"' || *p == '\\') {
      tmp[0] = '\\';
      tmp[1] = static_cast<char>(*p);
      n = 2;
    } else {
      tmp[0] = static_cast<char>(*p);
      n = 1;
    }
    // The >= keeps one byte for the terminator: with size 4, a newline needs four bytes and is
    // left out, giving an empty string. Copying ends here, even if a later, shorter character
    // would fit.
    if (o + n >= size) break;  // never half an escape
    memcpy(out + o, tmp, n);
    o += n;
  }
  out[o] = '\0';
}

// A start of 0 means no transfer began. A done tick not above start counts as still running and is
// measured to now: start 1000, done 0 and now 4500 give 3500, while done 3000 gives 2000 whatever
// now is. The comparisons keep the unsigned differences from wrapping.
uint64_t quib_xfer_time(uint64_t start, uint64_t done, uint64_t now) {
  if (start == 0) return 0;
  if (done > start) return done - start;
  return now > start ? now - start : 0;
}

// Returns what snprintf returns, the length the whole line needs, so a result of size or more
// means the text in buf was cut. The other quib_fmt_* line formatters follow the same rule.
int quib_fmt_sess_line(char* buf, size_t size, const quib_sess_view* v) {
  // Stays empty without an error, so the line reads "status= local="; otherwise the text brings
  // its own leading space before errcode.
  char status[256] = "";
  if (v->errcode != 0)
    snprintf(status, sizeof status, " errcode=%u errstr=\"%s\"", static_cast<unsigned>(v->errcode),
             quib_errno2str(static_cast<uint32_t>(v->errcode)));
  // The peer's texts are escaped into local copies, each cut to at most 255 characters, before
  // they reach the line.
  char peeros[256], peerver[256];
  quib_escape_text(v->peeros, peeros, sizeof peeros);
  quib_escape_text(v->peerver, peerver, sizeof peerver);
  const UuidText uuid(v->uuid);
  return snprintf(buf, size,
                  "%sQUIB %s uuid=%s role=%s status=%s local=%s peer=%s os=\"%s\" ver=%s "
                  "peeros=\"%s\" peerver=%s proto_sess=%x proto_udp=%x proto_bwmeas=%x proto_data=%x",
                  QIO_PFX(v->prefix), or_dash(v->event), uuid.text, quib_role_name(v->role), status,
                  QIO_PFX(v->local), QIO_PFX(v->peer), QIO_PFX(v->os), QUIB_LIB_VERSION, peeros, peerver,
                  v->proto[0], v->proto[1], v->proto[2], v->proto[3]);
}

// Each rate needs its number and its letter side by side in the argument list, receive before
// transmit: a target of 1,500,000,000 prints as 1.50gbps.
int quib_fmt_param_line(char* buf, size_t size, const quib_sess_view* v) {
  const char *lt_rx, *lt_tx, *lm_rx, *lm_tx;
  double t_rx = quib_rate_scale(v->rx.target, &lt_rx), t_tx = quib_rate_scale(v->tx.target, &lt_tx);
  double m_rx = quib_rate_scale(v->rx.min, &lm_rx), m_tx = quib_rate_scale(v->tx.min, &lm_tx);
  // The proxy_ip field is fixed as empty in the format, and vl_sess_id is a constant 0.
  return snprintf(
      buf, size,
      "%sQUIB Param(rx/tx) target=%0.2f%sbps/%0.2f%sbps min=%0.2f%sbps/%0.2f%sbps policy=%s/%s "
      "cipher=%s dgram_sz=%zu/%zu tcp_mode=%s/%s rtt_auto=%s cookie=\"%s\" vl_local=%llu/%llu "
      "vlink_remote=%llu/%llu vl_sess_id=%hu proxy_ip= rc_alg=%s/%s",
      QIO_PFX(v->prefix), t_rx, lt_rx, t_tx, lt_tx, m_rx, lm_rx, m_tx, lm_tx,
      quib_policy_name(v->rx.policy, v->rx.priority), quib_policy_name(v->tx.policy, v->tx.priority),
      quib_cipher_name(v->cipher), v->dgram_rx, v->dgram_tx, v->rx.tcp_fair ? "yes" : "no",
      v->tx.tcp_fair ? "yes" : "no", v->rtt_auto ? "yes" : "no", or_dash(v->cookie),
      static_cast<unsigned long long>(v->vl_local_rx), static_cast<unsigned long long>(v->vl_local_tx),
      static_cast<unsigned long long>(v->vl_remote_rx), static_cast<unsigned long long>(v->vl_remote_tx),
      static_cast<unsigned short>(0), quib_module_name(v->rx.rc_module), quib_module_name(v->tx.rc_module));
}

// Prints the same four rates as quib_fmt_param_line with three decimals instead of two:
// 1,234,567,000 is 1.235gbps here and 1.23gbps there. A null user is spelled out as "(null)",
// since passing null to %s is undefined; bwprobesz is a constant 0.
int quib_fmt_dbg_line(char* buf, size_t size, const quib_sess_view* v) {
  const char *lt_rx, *lt_tx, *lm_rx, *lm_tx;
  double t_rx = quib_rate_scale(v->rx.target, &lt_rx), t_tx = quib_rate_scale(v->tx.target, &lt_tx);
  double m_rx = quib_rate_scale(v->rx.min, &lm_rx), m_tx = quib_rate_scale(v->tx.min, &lm_tx);
  char peeros[256], peerver[256];
  quib_escape_text(v->peeros, peeros, sizeof peeros);
  quib_escape_text(v->peerver, peerver, sizeof peerver);
  const UuidText uuid(v->uuid);
  return snprintf(
      buf, size,
      "%sQUIB Session uuid=%s user=%s local=%s peer=%s policy=%s/%s target=%0.3f%sbps/%0.3f%sbps "
      "min=%0.3f%sbps/%0.3f%sbps bwmeasop=%d bwprobesz=%d bwproberate=%dkbps os=%s ver=%s peeros=%s "
      "peerver=%s proto_sess=%x proto_udp=%x proto_bwmeas=%x proto_data=%x",
      QIO_PFX(v->prefix), uuid.text, v->user ? v->user : "(null)", QIO_PFX(v->local), QIO_PFX(v->peer),
      quib_policy_name(v->rx.policy, v->rx.priority), quib_policy_name(v->tx.policy, v->tx.priority), t_rx,
      lt_rx, t_tx, lt_tx, m_rx, lm_rx, m_tx, lm_tx, v->bwmeas, 0, static_cast<int>(v->probe_rate_kbps),
      QIO_PFX(v->os), QUIB_LIB_VERSION, peeros, peerver, v->proto[0], v->proto[1], v->proto[2], v->proto[3]);
}

int quib_fmt_tx_stats(char* buf, size_t size, const quib_tx_stats_view* v) {
  const char *lt, *lm, *lc;
  double t = quib_rate_scale(v->target, &lt), m = quib_rate_scale(v->min, &lm),
         c = quib_rate_scale(v->current, &lc);
  // Holds the slash, up to 20 digits of a 64-bit number and the terminator, 22 bytes in all.
  char end[24];
  // All ones stands for an end that is not known yet, as with the receiver's end_mark, and prints
  // as a dash instead of a huge block number.
  if (v->peer_end == ~0ULL)
    snprintf(end, sizeof end, "/-");
  else
    snprintf(end, sizeof end, "/%llu", static_cast<unsigned long long>(v->peer_end));
  return snprintf(
      buf, size,
      "Sender bl t/o/r/dl=%llu/%llu/%llu/%llu ctl bs=%u rex b/r/n=%u/%llu/%u r_ott q/s/n=%llu/%llu/%llu "
      "rate t/m/c=%0.2f%sbps/%0.2f%sbps/%0.2f%sbps prog t/f/e/lo/hi/e=%llu/%llu/%llu/%llu/%llu%s",
      static_cast<unsigned long long>(v->blk_tot), static_cast<unsigned long long>(v->blk_orig),
      static_cast<unsigned long long>(v->blk_rex), static_cast<unsigned long long>(v->blk_dup), v->ctl_stale,
      v->req_entries, static_cast<unsigned long long>(v->rex_rqs), v->tree_count,
      static_cast<unsigned long long>(v->ott_q), static_cast<unsigned long long>(v->ott_s),
      static_cast<unsigned long long>(v->ott_n), t, lt, m, lm, c, lc,
      static_cast<unsigned long long>(v->peer_xfer_bytes),
      static_cast<unsigned long long>(v->peer_file_bytes),
      static_cast<unsigned long long>(quib_xfer_time(v->start_tick, v->done_tick, v->now)),
      static_cast<unsigned long long>(v->peer_low), static_cast<unsigned long long>(v->peer_high), end);
}

int quib_fmt_rx_stats(char* buf, size_t size, const quib_rx_stats_view* v) {
  const char* l[6];
  double r[6];
  // The order must match the first six labels of the rate group in the format, because r[i] and
  // l[i] are passed on by index.
  const uint64_t in[6] = {v->target, v->min, v->current, v->net, v->vl, v->vr};
  for (int i = 0; i < 6; i++) r[i] = quib_rate_scale(in[i], &l[i]);
  // The "a" value of the bl group is a literal 0 inside the format and has no argument; adding one
  // there without a conversion would shift nothing visibly at compile time but misplace every
  // later value.
  return snprintf(buf, size,
                  "Receiver bl t/o/r/d/ts=%llu/%llu/%llu/%llu/%llu rex_rtt l/h/s/o=%u/%u/%u/%u "
                  "ooo_rtt l/h/s/o=%u/%u/%u/%u rate_rtt b/l/h/s/r/f=%u/%u/%u/%u/%u/%d ctl bs=%u "
                  "rex n/s/q/v/a/r=%d/%u/%llu/%u/%u/%u bl l/d/o/r/a/dl/df=%llu/%llu/%u/%u/0/%llu/%u "
                  "rate t/m/c/n/vl/vr/r=%0.2f%sbps/%0.2f%sbps/%0.2f%sbps/%0.2f%sbps/%0.2f%sbps/%0.2f%sbps "
                  "prog t/f/e/lo/hi=%llu/%llu/%llu/%llu/%llu",
                  static_cast<unsigned long long>(v->blk_tot), static_cast<unsigned long long>(v->bl_orig),
                  static_cast<unsigned long long>(v->blk_rex), static_cast<unsigned long long>(v->blk_drp),
                  static_cast<unsigned long long>(v->ts), v->rex_l, v->rex_h, v->rex_s, v->rex_o, v->ooo_l,
                  v->ooo_h, v->ooo_s, v->ooo_o, v->rtt_b, v->rtt_l, v->rtt_h, v->rtt_s, v->rtt_r, v->rtt_f,
                  v->ctl_stale, v->rex_n, v->rex_s_cnt, static_cast<unsigned long long>(v->rex_q), v->rex_v,
                  v->rex_a, v->rex_r, static_cast<unsigned long long>(v->bl_l),
                  static_cast<unsigned long long>(v->bl_d), v->bl_o, v->bl_r,
                  static_cast<unsigned long long>(v->bl_dl), v->bl_df, r[0], l[0], r[1], l[1], r[2], l[2],
                  r[3], l[3], r[4], l[4], r[5], l[5], static_cast<unsigned long long>(v->xfer_bytes),
                  static_cast<unsigned long long>(v->file_bytes),
                  static_cast<unsigned long long>(quib_xfer_time(v->start_tick, v->done_tick, v->now)),
                  static_cast<unsigned long long>(v->low), static_cast<unsigned long long>(v->high));
}

// Logs the duration first, then one summary line built from local counters and those the peer
// reported. Delays and progress figures are taken from the peer's side, because the receiving end
// holds them.
void quib_log_tx_summary(const quib_tx_summary_view* v) {
  const char* pfx = QIO_PFX(v->prefix);
  uint64_t e = quib_xfer_time(v->start_tick, v->done_tick, v->now);
  QIO_LOG(4, "%stx data_xfer_dur %llu", pfx, static_cast<unsigned long long>(e));
  // These defaults are what the summary prints when the transfer has no duration or fewer than two
  // blocks: 0.00Kbps and zero percentages.
  Rates rt{0, 0, "Kbps", 0, 0, 0};
  double solicited = 0, unsolicited = 0, effective = 0;
  if (e != 0 && v->blk_tot >= 2) {
    // First-transmission bytes give the effective rate (r1) and all bytes sent give the average
    // transmit rate (r2). On false the inputs are logged, and the summary still follows with zero
    // rates.
    if (!rates(v->byt_org, v->byt_tot, e, &rt))
      QIO_LOG(4,
              "%sError: tx eff_rate 0 good_blks %llu bits %llu kbits %llu usecs %llu msecs %llu "
              "secs %llu",
              pfx, static_cast<unsigned long long>(v->blk_orig),
              static_cast<unsigned long long>(v->byt_org * 8), static_cast<unsigned long long>(rt.k1),
              static_cast<unsigned long long>(rt.u), static_cast<unsigned long long>(e),
              static_cast<unsigned long long>(rt.s));
    solicited = pct(static_cast<double>(v->blk_rex), static_cast<double>(v->blk_tot));
    unsolicited = pct(static_cast<double>(v->blk_dup), static_cast<double>(v->blk_tot));
    // Uses the local total as divisor and falls back to the view's own block total when that is 0.
    // 900 first transmissions out of 1000 blocks give 90%.
    effective = v->local.tx_blk_tot
                    ? pct(static_cast<double>(v->blk_orig), static_cast<double>(v->local.tx_blk_tot))
                    : pct(static_cast<double>(v->blk_orig), static_cast<double>(v->blk_tot));
  }
  // Each group pairs one side's sent count with the other side's received count.
  Loss pc = loss(v->peer.ctl_sent, v->local.ctl_rcvd, true);
  Loss lc = loss(v->local.ctl_sent, v->peer.ctl_rcvd, true);
  // A side's receiving half sends the retransmission requests and the other side's sending half
  // gets them, hence rx_ counters paired with tx_ ones: 40 sent and 38 received show 2 lost,
  // 5.00%.
  Loss pr = loss(v->local.rx_rex_rqs, v->peer.tx_rex_rqs, false);
  Loss lr = loss(v->peer.rx_rex_rqs, v->local.tx_rex_rqs, false);
  QIO_LOG(3,
          "%sQUIB Session Statistics [Sender] id=%s delay=%dms rex_delay=%dms solicited_rex=%.2f%% "
          "unsolicited_rex=%.2f%% ave_xmit_rate %.2f%s effective=%.2f%% effective_rate=%.2f%s "
          "(detail: bl_total %llu bl_orig %llu bl_rex %llu dup_last_blks %llu) "
          "(peer ctl: sent %lld rcvd %lld lost %lld lost %.2f%%) "
          "(local ctl: sent %lld rcvd %lld lost %lld lost %.2f%%) "
          "(peer rex: sent %lld rcvd %lld lost %lld lost %.2f%%) "
          "(local rex: rex: sent %lld rcvd %lld lost %lld lost %.2f%%) "
          "(progress: tx_bytes %llu file_bytes %llu tx_time %llu)",
          pfx, UuidText(v->uuid).text, v->peer.rtt, v->peer.rex_rtt, solicited, unsolicited, rt.r2, rt.unit,
          effective, rt.r1, rt.unit, static_cast<unsigned long long>(v->blk_tot),
          static_cast<unsigned long long>(v->blk_orig), static_cast<unsigned long long>(v->blk_rex),
          static_cast<unsigned long long>(v->blk_dup), pc.sent, pc.rcvd, pc.lost, pc.pct, lc.sent, lc.rcvd,
          lc.lost, lc.pct, pr.sent, pr.rcvd, pr.lost, pr.pct, lr.sent, lr.rcvd, lr.lost, lr.pct,
          static_cast<unsigned long long>(v->peer.rx_byt_use),
          static_cast<unsigned long long>(v->peer_file_bytes),
          static_cast<unsigned long long>(v->peer_xfer_time));
}

// The counterpart of quib_log_tx_summary for the receiving direction. Here the duration in the
// progress group is the local one, and the peer supplies what was sent.
void quib_log_rx_summary(const quib_rx_summary_view* v) {
  const char* pfx = QIO_PFX(v->prefix);
  uint64_t e = quib_xfer_time(v->start_tick, v->done_tick, v->now);
  QIO_LOG(4, "%srx data_xfer_dur %llu", pfx, static_cast<unsigned long long>(e));
  Rates rt{0, 0, "Kbps", 0, 0, 0};
  double rcvd_rex = 0, rcvd_dups = 0, effective = 0;
  uint64_t good = 0;
  if (e != 0 && v->blk_tot >= 2) {
    // Bytes used locally give the effective rate, and the bytes the peer says it sent give the
    // average transmit rate, both over the local duration.
    if (!rates(v->byt_use, v->peer.tx_byt_tot, e, &rt))
      QIO_LOG(4,
              "%sError: rx eff_rate 0 byte_used %llu bits %llu kbits %llu usecs %llu msecs %llu "
              "secs %llu",
              pfx, static_cast<unsigned long long>(v->byt_use),
              static_cast<unsigned long long>(v->byt_use * 8), static_cast<unsigned long long>(rt.k1),
              static_cast<unsigned long long>(rt.u), static_cast<unsigned long long>(e),
              static_cast<unsigned long long>(rt.s));
    rcvd_rex = pct(static_cast<double>(v->blk_rex), static_cast<double>(v->blk_tot));
    rcvd_dups = pct(static_cast<double>(v->dup_blks), static_cast<double>(v->blk_tot));
    // Compares used bytes with what the peer sent; if the peer reported 0, the bytes received here
    // are the divisor instead.
    effective = v->peer.tx_byt_tot
                    ? pct(static_cast<double>(v->byt_use), static_cast<double>(v->peer.tx_byt_tot))
                    : pct(static_cast<double>(v->byt_use), static_cast<double>(v->byt_tot));
    // Drops and duplicates are taken off the total and dup_last_blks is added back: 1000 - 10 - 20
    // + 5 = 975. It stays 0 when the block above is skipped.
    good = v->blk_tot - v->blk_drp - v->dup_blks + v->dup_last_blks;
  }
  // Built from the peer's counters alone, so it needs no local duration and sits outside the
  // guard; the same ratio is printed again as rex_xmit_pct.
  double solicited = pct(static_cast<double>(v->peer.tx_blk_rex), static_cast<double>(v->peer.tx_blk_tot));
  Loss pc = loss(v->peer.ctl_sent, v->local.ctl_rcvd, true);
  Loss lc = loss(v->local.ctl_sent, v->peer.ctl_rcvd, true);
  Loss pr = loss(v->local.rx_rex_rqs, v->peer.tx_rex_rqs, false);
  Loss lr = loss(v->peer.rx_rex_rqs, v->local.tx_rex_rqs, false);
  QIO_LOG(3,
          "%sQUIB Session Statistics [Receiver] id=%s delay=%dms rex_delay=%dms ooo_delay=%dms "
          "solicited_rex=%.2f%% rcvd_rex=%.2f%% rcvd_dups=%.2f%% ave_xmit_rate=%.2f%s effective=%.2f%% "
          "effective_rate=%.2f%s (detail: good_blks %llu bl_total %llu bl_orig %llu bl_rex %llu dup_blks "
          "%llu dup_last_blks %llu) (peer ctl: sent %lld rcvd %lld lost %lld lost %.2f%%) "
          "(local ctl: sent %lld rcvd %lld lost %lld lost %.2f%%) "
          "(peer rex: sent %lld rcvd %lld lost %lld lost %.2f%%) "
          "(local rex: sent %lld rcvd %lld lost %lld lost %.2f%%) "
          "(progress: tx_bytes %llu file_bytes %llu tx_time %llu) rex_xmit_blks %lld xmit_total %lld "
          "rex_xmit_pct %.2f%%",
          pfx, UuidText(v->uuid).text, v->delay, v->rex_delay, v->ooo_delay, solicited, rcvd_rex, rcvd_dups,
          rt.r2, rt.unit, effective, rt.r1, rt.unit, static_cast<unsigned long long>(good),
          static_cast<unsigned long long>(v->blk_tot), static_cast<unsigned long long>(v->bl_orig),
          static_cast<unsigned long long>(v->blk_rex), static_cast<unsigned long long>(v->dup_blks),
          static_cast<unsigned long long>(v->dup_last_blks), pc.sent, pc.rcvd, pc.lost, pc.pct, lc.sent,
          lc.rcvd, lc.lost, lc.pct, pr.sent, pr.rcvd, pr.lost, pr.pct, lr.sent, lr.rcvd, lr.lost, lr.pct,
          static_cast<unsigned long long>(v->peer.tx_byt_org), static_cast<unsigned long long>(v->delivered),
          static_cast<unsigned long long>(e), static_cast<long long>(v->peer.tx_blk_rex),
          static_cast<long long>(v->peer.tx_blk_tot),
          pct(static_cast<double>(v->peer.tx_blk_rex), static_cast<double>(v->peer.tx_blk_tot)));
}

}  // extern "C"
