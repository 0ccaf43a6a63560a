/*
 * connini.cpp - connection initiation: each side probes its own sending
 * direction with padded 'a' probes of four sizes, concludes its path MTU
 * and base RTT from the acks 'c', and tells the peer with 'H' until it is
 * acknowledged with 'I'.
 *
 * Runs with the socket mutex held: the timer on the send thread, packets on
 * the receive thread. Packets are the network's: sizes and the session
 * UUID are checked before use; a client takes them only from the address it
 * connects to. Ticks on the wire are 32-bit and compared modulo 2^32.
 */
#include "connini.h"

#include <algorithm>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "log.h"
#include "platform.h"
#include "sock.h"
#include "tv_time.h"

extern "C" const uint32_t MTU_TABLE[CONNINI_SIZES] = {1492, 1006, 508, 296};

namespace {

constexpr uint32_t kBig = 1492;
constexpr uint32_t kTrailer = 24;  // packet protection brings it back

// Every datagram leaves room for the protection trailer: a sealed session
// appends it in place before sending.
cmn_dg* alloc_pkt(qio_sock* s, uint8_t type, uint32_t len) { return cmn_dg_alloc(s, type, len + kTrailer); }

uint64_t now_tick(const quib_connini* c) {
  return c->sock && c->sock->mgr ? mgr_tick(c->sock->mgr) : tv_time_tick();
}

int size_index(uint32_t size) {
  for (int i = 0; i < CONNINI_SIZES; i++)
    if (MTU_TABLE[i] == size) return i;
  return -1;
}

// The UUID field of 'a' and 'c': the first 36 characters must be ours
// (the comparison stops at a NUL); with no UUID, 40 zero bytes.
bool uuid_matches(const quib_connini* c, const uint8_t* field) {
  if (!c->uuid) {
    static const uint8_t zeros[CONNINI_UUID_FIELD] = {};
    return memcmp(field, zeros, sizeof zeros) == 0;
  }
  return strncmp(reinterpret_cast<const char*>(field), c->uuid, QIO_UUID_LEN) == 0;
}

void put_uuid(uint8_t* field, const char* uuid) {
  memset(field, 0, CONNINI_UUID_FIELD);
  if (uuid) memcpy(field, uuid, strnlen(uuid, QIO_UUID_LEN));
}

bool from_foreign_peer(qio_sock* s, const cmn_dg* dg) {
  if (qio_flag_test(s, QIO_F_SERVER) || (dg_flags(&s->dg) & DG_F_CONNECTED)) return false;
  if (dg->addr.ss_family == AF_UNSPEC) return false;
  return tv_sockaddr_cmp(&dg->addr, &s->dest) != 0;
}

void reply_to(cmn_dg* out, const cmn_dg* in) {
  const int fam = in->addr.ss_family;
  if (fam == AF_INET || fam == AF_INET6 || fam == AF_UNIX) out->addr = in->addr;
}

// Drops are logged at the 1st, 2nd, 4th, ... one: a peer sending garbage
// must not turn into one error line per packet.
bool log_reject(quib_connini* c) { return cmn_is_pow2(++c->rejects); }

void conclude(quib_connini* c, uint32_t pmtu, uint32_t brtt) {
  qio_sock* s = c->sock;
  c->concluded = true;
  c->pmtu = pmtu;
  c->brtt = brtt;
  cmn_timer_add_imminent(s->mgr, &c->timer);
  QIO_LOG(5, "%sconnini concludes mtu after receiving %d ACK packets. pmtu=%dB brtt=%dms", s->prefix,
          static_cast<int>(c->acks), static_cast<int>(pmtu), static_cast<int>(brtt));
}

void set_duplex(quib_connini* c) {
  if (qio_timer_del(c->sock->mgr, &c->timer)) QIO_LOG(4, "%sconnini duplex ready", c->sock->prefix);
  c->report |= CONNINI_R_DUPLEX;
}

void send_probe(quib_connini* c, cmn_dg_list* replies, uint64_t now) {
  qio_sock* s = c->sock;
  const uint32_t size = MTU_TABLE[c->size_idx];
  const uint32_t len = connini_probe_len(size, s->hdr_size, qio_flag_test(s, QIO_F_ENCRYPTED));
  cmn_dg* out = alloc_pkt(s, 'a', len);
  if (!out) return;
  connini_build_probe(out, c->probes_sent++, size, static_cast<uint32_t>(now), c->pmtu, c->uuid, len);
  cmn_dg_list_append(replies, out);
  if (++c->sent_of[c->size_idx] == CONNINI_RUN) c->after_run[c->size_idx] = c->probes_sent;
}

// The wait after a probe. Until the peer answers one, the first round of
// sizes goes faster: on a path below 1492 bytes nothing answers the
// largest size, and each side (a server starts at its client's first
// probe) would otherwise spend 357 ms on it at 100 kbps before a smaller
// size gets through. A round is a dozen datagrams, under 10 kB.
uint32_t probe_wait(const quib_connini* c) {
  const uint32_t gap = connini_probe_gap(MTU_TABLE[c->size_idx], c->probe_rate);
  if (c->acks > 0 || c->probes_sent > CONNINI_SIZES * CONNINI_RUN) return gap;
  return std::max(gap / CONNINI_UNANSWERED_PACE, 1u);
}

// The ack of probe `seq` said that the peer had received no 1492-byte probe,
// and that probe left after a full run of every size larger than the
// largest one answered: those sizes do not get through (the path is below
// them), and the answered size needs no 24 acks to stand.
bool larger_sizes_lost(const quib_connini* c, uint32_t seq) {
  int best = 0;
  while (best < CONNINI_SIZES && c->best_rtt[best] >= CONNINI_RTT_NONE) best++;
  // A 1492-byte probe answered without its size reported is no peer's.
  if (best == 0 || best == CONNINI_SIZES) return false;
  for (int i = 0; i < best; i++)
    if (c->after_run[i] == 0 || seq < c->after_run[i]) return false;
  return true;
}

// Each handler returns whether the packet moved the set-up on.
bool handle_probe(quib_connini* c, cmn_dg_list* replies, const cmn_dg* dg) {
  qio_sock* s = c->sock;
  const uint8_t* p = dg->start;
  if (cmn_dg_len(dg) < CONNINI_ACK_LEN || !uuid_matches(c, p + CONNINI_PROBE_HDR)) {
    if (log_reject(c)) QIO_LOG(1, "%sconnini error parsing pmtu_brtt_probe message", s->prefix);
    return false;
  }
  // Every probe is answered, but only one numbered above every probe seen
  // before moves the set-up on: a repeat (the peer's or anyone's from its
  // address) must not keep a set-up alive. Once both directions are up
  // nothing does.
  const uint64_t seq = cmn_get_u32(p + 4);
  const bool moves = !connini_duplex(c) && seq >= c->peer_probe_next;
  if (seq >= c->peer_probe_next) c->peer_probe_next = seq + 1;
  const uint32_t size = cmn_get_u32(p + 8);
  const uint32_t send_tick = cmn_get_u32(p + 12);
  const bool had_big = c->last_big_time.tv_sec || c->last_big_time.tv_usec;
  if (size == kBig) {
    if (c->peer_pmtu == 0) {
      c->peer_pmtu = kBig;
      QIO_LOG(5, "%sconnini seen largest rx pmtu %u", s->prefix, kBig);
    }
    c->last_big_time = dg->rx_time;
    c->last_big_tick = send_tick;
  }
  uint32_t echo;
  if (!had_big && size != kBig) {
    echo = send_tick;
  } else if (size == kBig) {
    echo = send_tick;
  } else {
    int64_t ago = tv_time_get_usec_diff(&dg->rx_time, &c->last_big_time);
    echo = ago >= 0 && ago <= 999999 ? c->last_big_tick : 0;
  }
  cmn_dg* out = alloc_pkt(s, 'c', CONNINI_ACK_LEN);
  if (!out) return moves;
  connini_build_ack(out, p + 4, echo, c->peer_pmtu, c->uuid);
  reply_to(out, dg);
  cmn_dg_list_append(replies, out);
  return moves;
}

bool handle_ack(quib_connini* c, const cmn_dg* dg) {
  qio_sock* s = c->sock;
  const uint8_t* p = dg->start;
  if (c->concluded) {
    // After set-up the sender probes again when its blocks stop getting
    // through; an answer tells it which sizes the path still takes.
    if (cmn_dg_len(dg) >= CONNINI_ACK_LEN && uuid_matches(c, p + CONNINI_PROBE_HDR) && tx_started(&s->tx))
      tx_path_ack(&s->tx, cmn_get_u32(p + 4), cmn_get_u32(p + 8));
    else
      QIO_LOG(5, "%sconnini pmtu concluded ignoring pmtu acks", s->prefix);
    return false;
  }
  const uint32_t r = cmn_get_u32(p + 16);
  const bool bad_r = r != 0 && r != kBig;
  if (cmn_dg_len(dg) < CONNINI_ACK_LEN || !uuid_matches(c, p + CONNINI_PROBE_HDR) || bad_r) {
    if (log_reject(c)) {
      if (bad_r) QIO_LOG(1, "%sconnini peer sent invalid pmtu conclusion %d", s->prefix, static_cast<int>(r));
      QIO_LOG(1, "%sconnini received improper probe message", s->prefix);
    }
    return false;
  }
  c->acks++;
  const uint32_t rtt = connini_rtt(static_cast<uint32_t>(dg->rx_tick), cmn_get_u32(p + 12));
  if (r == kBig) {
    uint32_t brtt = c->brtt;
    if (rtt < CONNINI_RTT_NONE) {
      brtt = rtt < c->best_rtt[0] ? rtt : c->best_rtt[0];
      c->best_rtt[0] = brtt;
    }
    conclude(c, kBig, brtt);
    return true;
  }
  int idx = size_index(cmn_get_u32(p + 8));
  if (idx >= 0 && rtt < c->best_rtt[idx]) c->best_rtt[idx] = rtt;
  if (c->acks < CONNINI_ACKS_TO_CONCLUDE && !larger_sizes_lost(c, cmn_get_u32(p + 4))) return true;
  for (int i = 0; i < CONNINI_SIZES; i++)
    if (c->best_rtt[i] < CONNINI_RTT_NONE) {
      conclude(c, MTU_TABLE[i], c->best_rtt[i]);
      return true;
    }
  conclude(c, 0, 0);
  return true;
}

bool handle_stop(quib_connini* c, cmn_dg_list* replies, const cmn_dg* dg) {
  qio_sock* s = c->sock;
  const uint8_t* p = dg->start;
  const uint32_t pm = cmn_get_u32(p + 6);
  // The receiver's estimators keep the base RTT as a float and read it
  // back as 32 bits: a value near 2^32 must never reach them.
  const uint32_t br = std::min(cmn_get_u32(p + 10), CONNINI_PEER_BRTT_MAX_MS);
  const bool first = !c->peer_stop_seen;
  if (first) {
    c->peer_stop_seen = true;
    c->report |= CONNINI_R_READ;
    if (c->peer_pmtu && c->peer_pmtu != pm)
      QIO_LOG(5, "%sconnini peer overriding mtu was:%u now:%u", s->prefix, c->peer_pmtu, pm);
    c->peer_pmtu = pm;
    c->peer_brtt = br;
    QIO_LOG(4, "%sconnini read-ready pmtu=%dB brtt=%dms", s->prefix, static_cast<int>(pm),
            static_cast<int>(br));
    if (c->stop_acked) set_duplex(c);
  } else if ((pm != c->peer_pmtu || br != c->peer_brtt) && log_reject(c)) {
    // Counted with the rejects: a stream of forged stops must not write a
    // line each.
    if (pm != c->peer_pmtu)
      QIO_LOG(1, "%sconnini peer reported conflicting pMTU prev:%u new:%u", s->prefix, c->peer_pmtu, pm);
    if (br != c->peer_brtt)
      QIO_LOG(1, "%sconnini peer reported conflicting brtt prev:%u new:%u", s->prefix, c->peer_brtt, br);
  }
  cmn_dg* out = alloc_pkt(s, 'I', CONNINI_STOP_LEN);
  if (!out) return first;
  connini_build_stop(out, 'I', 0, c->peer_pmtu, c->peer_brtt);
  reply_to(out, dg);
  cmn_dg_list_append(replies, out);
  return first;
}

bool handle_stop_ack(quib_connini* c) {
  qio_sock* s = c->sock;
  QIO_LOG(5, "%sconnini peer acknowledged stop", s->prefix);
  const bool first = !c->stop_acked;
  if (first) {
    QIO_LOG(4, "%sconnini write-ready pmtu=%dB brtt=%dms", s->prefix, static_cast<int>(c->pmtu),
            static_cast<int>(c->brtt));
    c->report |= CONNINI_R_WRITE;
    if (c->peer_stop_seen) set_duplex(c);
  }
  c->stop_acked = true;
  return first;
}

}  // namespace

extern "C" {

uint32_t connini_probe_len(uint32_t size, uint32_t hdr_size, bool encrypted) {
  uint32_t len = size > hdr_size ? size - hdr_size : 0;
  if (encrypted) len = len > kTrailer ? len - kTrailer : 0;
  return len < CONNINI_ACK_LEN ? CONNINI_ACK_LEN : len;
}

uint32_t connini_probe_gap(uint32_t size, int32_t rate_kbps) {
  if (rate_kbps <= 0) rate_kbps = 100;
  uint64_t per_bit = static_cast<uint64_t>(size) * 1000000ULL / (static_cast<uint64_t>(rate_kbps) * 1000ULL);
  const auto gap = static_cast<uint32_t>(8 * per_bit / 1000);
  // The wheel counts whole ticks: a probe shorter than one on the wire
  // still waits one, or its timer is due again at the moment it runs and
  // each pass of the send thread sends another.
  return gap > 0 ? gap : 1;
}

uint32_t connini_rtt(uint32_t ack_tick, uint32_t echo_tick) {
  if (echo_tick == 0) return CONNINI_RTT_NONE;
  // Modulo 2^32: the low 32 bits of the tick wrap every 49.7 days.
  const uint32_t d = ack_tick - echo_tick;
  if (d >= 0x80000000u || d >= CONNINI_RTT_NONE) return CONNINI_RTT_NONE;
  // An ack back within the same tick is a round trip under a millisecond
  // (a LAN, loopback): it still proves the size got through. It counts as
  // one tick, as 0 stands for "nothing measured" in the results.
  return d == 0 ? 1 : d;
}

int connini_build_probe(cmn_dg* dg, uint32_t seq, uint32_t size, uint32_t send_tick, uint32_t own_pmtu,
                        const char* uuid, uint32_t len) {
  if (len < CONNINI_ACK_LEN || static_cast<size_t>(dg->end - dg->start) < len) return ENOBUFS;
  uint8_t* p = dg->start;
  p[0] = 'a';
  p[2] = p[3] = 0;
  cmn_put_u32(p + 4, seq);
  cmn_put_u32(p + 8, size);
  cmn_put_u32(p + 12, send_tick);
  cmn_put_u32(p + 16, own_pmtu);
  put_uuid(p + CONNINI_PROBE_HDR, uuid);
  memset(p + CONNINI_ACK_LEN, 'A', len - CONNINI_ACK_LEN);
  dg->payload = p + CONNINI_PROBE_HDR;
  dg->wpos = p + len;
  // A probe tests the size whole: let through in fragments it would
  // conclude a path MTU the path does not carry.
  dg->flags |= CMN_DG_F_DONTFRAG;
  return 0;
}

int connini_build_ack(cmn_dg* dg, const uint8_t* probe_4_12, uint32_t echo_tick, uint32_t reported,
                      const char* uuid) {
  if (static_cast<size_t>(dg->end - dg->start) < CONNINI_ACK_LEN) return ENOBUFS;
  uint8_t* p = dg->start;
  p[0] = 'c';
  p[2] = p[3] = 0;
  memcpy(p + 4, probe_4_12, 8);
  cmn_put_u32(p + 12, echo_tick);
  cmn_put_u32(p + 16, reported);
  put_uuid(p + CONNINI_PROBE_HDR, uuid);
  dg->payload = p + CONNINI_PROBE_HDR;
  dg->wpos = p + CONNINI_ACK_LEN;
  return 0;
}

int connini_build_stop(cmn_dg* dg, uint8_t type, uint32_t seq, uint32_t pmtu, uint32_t brtt) {
  if (static_cast<size_t>(dg->end - dg->start) < CONNINI_STOP_LEN) return ENOBUFS;
  uint8_t* p = dg->start;
  p[0] = type;
  cmn_put_u32(p + 2, seq);
  cmn_put_u32(p + 6, pmtu);
  cmn_put_u32(p + 10, brtt);
  dg->payload = dg->wpos = p + CONNINI_STOP_LEN;
  return 0;
}

void connini_init(quib_connini* c, struct qio_sock* s) {
  memset(c, 0, sizeof *c);
  c->sock = s;
  qio_timer_init(&c->timer, s, c, "CONNINI", connini_handle_tmr);
  for (uint32_t& r : c->best_rtt) r = CONNINI_RTT_NONE;
  c->state = CONNINI_F_INIT;
}

void connini_start(quib_connini* c, int32_t probe_rate_kbps, uint64_t deadline_ms, const char* uuid) {
  qio_sock* s = c->sock;
  // Counted from the clock, one tick late: never earlier than promised.
  c->deadline = deadline_ms ? tv_time_tick() + deadline_ms + 1 : 0;
  c->state |= CONNINI_F_RUNNING;
  c->probe_rate = probe_rate_kbps;
  c->uuid = uuid;
  cmn_timer_add_imminent(s->mgr, &c->timer);
  QIO_LOG(5, "%sconnini start", s->prefix);
}

void connini_stop(quib_connini* c) {
  c->state |= CONNINI_F_STOPPED;
  if (c->sock && c->sock->mgr) qio_timer_del(c->sock->mgr, &c->timer);
  QIO_LOG(5, "%sconnini stop", c->sock ? c->sock->prefix : "");
}

void connini_reset(quib_connini* c) {
  connini_stop(c);
  quib_connini fresh;
  connini_init(&fresh, c->sock);
  const size_t timers[] = {offsetof(quib_connini, timer)};
  qio_copy_keeping_timers(c, &fresh, sizeof fresh, timers, 1);
}

void connini_handle_tmr(void* arg, struct cmn_dg_list* replies, qio_timer* t) {
  auto* c = static_cast<quib_connini*>(arg);
  qio_sock* s = c->sock;
  const uint64_t now = now_tick(c);
  if (c->state & CONNINI_F_STOPPED) return;
  // Both directions are up: a restart (a repeated 'D' or 'E') only
  // refreshed the deadline, which must not end a working session.
  if (connini_duplex(c)) return;
  if (c->deadline && now > c->deadline) {
    QIO_LOG(1, "%sconnini timeout, exiting...", s->prefix);
    c->state |= CONNINI_F_STOPPED;
    // A code of its own: a connect that waits for writability reads the
    // outcome from SO_ERROR, which would otherwise report success.
    if (c->concluded)
      qio_session_fail(s, 14, "Unable to receive a valid stop message (pmtu-brtt)");
    else
      qio_session_fail(s, 13, "Unable to conclude a valid pmtu-brtt value");
    return;
  }
  if ((c->concluded && c->stop_acked) || (qio_flag_test(s, QIO_F_SERVER) && c->pkts == 0)) {
    if (!c->deadline) return;
    qio_timer_add(s->mgr, t, c->deadline > now ? c->deadline : now + 10);
    return;
  }
  if (c->concluded) {
    cmn_dg* out = alloc_pkt(s, 'H', CONNINI_STOP_LEN);
    if (out) {
      connini_build_stop(out, 'H', c->stops_sent++, c->pmtu, c->brtt);
      cmn_dg_list_append(replies, out);
    }
    QIO_LOG(5, "%sconnini sending mtu stop", s->prefix);
    qio_timer_add(s->mgr, t, now + CONNINI_STOP_RESEND_MS);
    return;
  }
  if (c->probes_sent > 0) {
    QIO_LOG(5, "%sconnini timer probe %u ind %d, seq %d", s->prefix, MTU_TABLE[c->size_idx], c->size_idx,
            c->run_pos % 3);
    if (c->rewind) {
      c->rewind = false;
      QIO_LOG(5, "%sconnini rewind=1, index and seq rewinding...", s->prefix);
      c->size_idx = 0;
      c->run_pos = 0;
    } else if (c->run_pos % 3 == 0) {
      c->size_idx = (c->size_idx + 1) % CONNINI_SIZES;
    }
  }
  c->run_pos++;
  send_probe(c, replies, now);
  qio_timer_add(s->mgr, t, now + probe_wait(c));
}

bool connini_handle_pkt(quib_connini* c, struct cmn_dg_list* replies, cmn_dg* dg) {
  qio_sock* s = c->sock;
  const uint8_t type = cmn_dg_len(dg) ? dg->start[0] : 0;
  const uint32_t need = type == 'H' || type == 'I' ? CONNINI_STOP_LEN : CONNINI_PROBE_HDR;
  if (cmn_dg_len(dg) < need) {
    if (log_reject(c)) QIO_LOG(1, "%sconnini received wrong message type=0x%hhx", s->prefix, type);
    return false;
  }
  if (from_foreign_peer(s, dg)) {
    c->wrong_source++;
    pprocess_reject(&s->pp, dg, "foreign peer");
    return false;
  }
  if (++c->pkts == 1) {
    QIO_LOG(5, "%sconnini received first packet, rewind...", s->prefix);
    c->rewind = true;
    if (!c->concluded && (c->state & CONNINI_F_RUNNING) && !(c->state & CONNINI_F_STOPPED))
      qio_timer_add(s->mgr, &c->timer, dg->rx_tick);
  }
  switch (type) {
    case 'a': return handle_probe(c, replies, dg);
    case 'c': return handle_ack(c, dg);
    case 'H': return handle_stop(c, replies, dg);
    case 'I': return handle_stop_ack(c);
    default:
      if (log_reject(c)) QIO_LOG(1, "%sconnini received wrong message type=0x%hhx", s->prefix, type);
      return false;
  }
}

}  // extern "C"
