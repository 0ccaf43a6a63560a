/*
 * handshake.cpp - the cookie handshake ('B', 'C', 'D', 'E'): the client's
 * retries and deadline, the listener's stateless cookie (HMAC-SHA1 under a
 * secret rotated every two minutes), the server session's offer.
 *
 * Every function runs with the owning socket's mutex held: packets on the
 * receive thread, timers on the send thread, start/stop in API calls.
 * Datagrams are the network's: every length is checked before a read, a
 * client takes replies only from the address it connects to, and the
 * offer is written with a bound check.
 */
#include "handshake.h"

#include <netinet/in.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "opts.h"
#include "platform.h"
#include "sock.h"
#include "tv_time.h"

namespace {

uint64_t now_tick(const quib_handshake* hs) {
  return hs->sock && hs->sock->mgr ? mgr_tick(hs->sock->mgr) : tv_time_tick();
}

uint64_t wall_ms() {
  timeval tv{};
  tv_time_gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

void fill_secret(quib_cks_slot* s, uint64_t tick) {
  if (RAND_bytes(s->secret, sizeof s->secret) != 1) {
    // The pool failing is not a reason to hand out guessable cookies.
    QIO_LOG(1, "cookie secret: random generator failed");
    abort();
  }
  s->created = tick;
}

// The peer address as it enters the MAC: a clean copy of what identifies
// it (family, port, address, scope), so padding never changes a cookie.
size_t mac_addr(const sockaddr_storage* peer, uint8_t* out) {
  sockaddr_storage c{};
  switch (peer->ss_family) {
    case AF_INET: {
      auto* s = reinterpret_cast<const sockaddr_in*>(peer);
      auto* d = reinterpret_cast<sockaddr_in*>(&c);
      d->sin_family = AF_INET;
      d->sin_port = s->sin_port;
      d->sin_addr = s->sin_addr;
      break;
    }
    case AF_INET6: {
      auto* s = reinterpret_cast<const sockaddr_in6*>(peer);
      auto* d = reinterpret_cast<sockaddr_in6*>(&c);
      d->sin6_family = AF_INET6;
      d->sin6_port = s->sin6_port;
      d->sin6_addr = s->sin6_addr;
      d->sin6_scope_id = s->sin6_scope_id;
      break;
    }
    case AF_UNIX: {
      auto* d = reinterpret_cast<sockaddr_un*>(&c);
      d->sun_family = AF_UNIX;
      // Up to the path's end; the rest of `c` stays zero (strncpy warns at -O3).
      const char* path = reinterpret_cast<const sockaddr_un*>(peer)->sun_path;
      memcpy(d->sun_path, path, strnlen(path, sizeof d->sun_path - 1));
      break;
    }
    default: return 0;
  }
  size_t n = tv_sockaddr_family_len(peer->ss_family);
  memcpy(out, &c, n);
  return n;
}

void make_cookie(const uint8_t secret[HS_SECRET_LEN], uint64_t ts, uint32_t lifetime,
                 const sockaddr_storage* peer, uint8_t out[HS_COOKIE_LEN]) {
  uint8_t in[8 + 4 + sizeof(sockaddr_storage)];
  memcpy(in, &ts, 8);  // host order: the MAC input never leaves this server
  memcpy(in + 8, &lifetime, 4);
  size_t n = 12 + mac_addr(peer, in + 12);
  cmn_put_u64(out, ts);
  cmn_put_u32(out + 8, lifetime);
  unsigned int maclen = 20;
  HMAC(EVP_sha1(), secret, HS_SECRET_LEN, in, n, out + 12, &maclen);
}

// Room for the protection trailer, which a sealed session appends in place.
constexpr uint32_t kTrailer = 24;

cmn_dg* alloc_pkt(qio_sock* s, uint8_t type, uint32_t len) { return cmn_dg_alloc(s, type, len + kTrailer); }

void log_held(const qio_sock* s, const char* what, uint32_t n) {
  if (cmn_is_pow2(n)) QIO_LOG(2, "%shandshake rate limit: %u %s packets not answered", s->prefix, n, what);
}

// The next resend one retry interval from now (never past the deadline);
// each arming lengthens the interval.
void arm_retry(quib_handshake* hs, qio_timer* t, uint64_t now) {
  const uint64_t left = hs->deadline > now ? hs->deadline - now : 0;
  qio_timer_add(hs->sock->mgr, t, now + (left < hs->retry_ms ? left : hs->retry_ms));
  hs->retry_ms += HS_RETRY_STEP;
}

const char* role_name(const qio_sock* s) { return qio_flag_test(s, QIO_F_SERVER) ? "Server" : "Client"; }

// Replies to a client's set-up come from the address it connects to; a
// connected endpoint has the kernel check that already.
bool from_foreign_peer(qio_sock* s, const cmn_dg* dg) {
  if (qio_flag_test(s, QIO_F_SERVER) || (dg_flags(&s->dg) & DG_F_CONNECTED)) return false;
  if (dg->addr.ss_family == AF_UNSPEC) return false;
  return tv_sockaddr_cmp(&dg->addr, &s->dest) != 0;
}

void set_reply_addr(cmn_dg* out, const sockaddr_storage* to) {
  if (to->ss_family == AF_INET || to->ss_family == AF_INET6 || to->ss_family == AF_UNIX)
    out->addr = *to;
  else
    memset(&out->addr, 0, sizeof out->addr);
}

void send_init(quib_handshake* hs, cmn_dg_list* replies) {
  qio_sock* s = hs->sock;
  cmn_dg* out = alloc_pkt(s, 'B', HS_HDR_LEN);
  if (!out) return;
  set_reply_addr(out, &s->dest);
  cmn_dg_list_append(replies, out);
  QIO_LOG(5, "%shandshake sent init", s->prefix);
}

void send_echo(quib_handshake* hs, cmn_dg_list* replies) {
  qio_sock* s = hs->sock;
  quib_tlv* prop = opts_proposal(&s->opts);
  int32_t plen = prop ? quib_tlv_encode_rqsz(prop, QUIB_TLV_FMT_RAW) : 0;
  if (plen < 0) plen = 0;
  cmn_dg* out = alloc_pkt(s, 'D', HS_HDR_LEN + hs->cookie_len + static_cast<uint32_t>(plen));
  if (!out) return;
  uint8_t* pbuf = nullptr;
  if (plen > 0) {
    pbuf = static_cast<uint8_t*>(malloc(static_cast<size_t>(plen)));
    int32_t got = plen;
    if (!pbuf || quib_tlv_encode(prop, QUIB_TLV_FMT_RAW, pbuf, &got) != 0) {
      QIO_LOG(1, "%shandshake could not encode the proposal", s->prefix);
      free(pbuf);
      cmn_dg_free(out);
      return;
    }
    plen = got;
  }
  hs_build_d(out, hs->cookie, hs->cookie_len, hs->echo_attempts++, pbuf, static_cast<uint32_t>(plen));
  free(pbuf);
  set_reply_addr(out, &s->dest);
  cmn_dg_list_append(replies, out);
  QIO_LOG(5, "%shandshake sent cookie-echoed", s->prefix);
}

// The server session's 'E' with its offer, to where the 'D' came from.
void send_ack(quib_handshake* hs, cmn_dg_list* replies, const cmn_dg* echo) {
  qio_sock* s = hs->sock;
  sockaddr_storage local{};
  dg_name(&s->dg, &local);
  quib_tlv* offer = opts_offer(&s->opts, reinterpret_cast<sockaddr*>(&local));
  cmn_dg* out = alloc_pkt(s, 'E', HS_E_BUF);
  if (!out) return;
  int32_t room = static_cast<int32_t>(HS_E_BUF - HS_HDR_LEN);
  int32_t len = room;
  if (!offer || quib_tlv_encode(offer, QUIB_TLV_FMT_RAW, out->wpos, &len) != 0 || len > room) {
    QIO_LOG(1, "%shandshake offer does not fit in a cookie-ack (%d bytes)", s->prefix,
            offer ? quib_tlv_encode_rqsz(offer, QUIB_TLV_FMT_RAW) : -1);
    cmn_dg_free(out);
    return;
  }
  out->wpos += len;
  set_reply_addr(out, &echo->addr);
  cmn_dg_list_append(replies, out);
}

// Only a listener makes and checks cookies: its store draws its first
// secret when it starts listening (or answers its first packet), not every
// session's socket at creation, which drew a secret it never used.
void ensure_store(quib_handshake* hs) {
  if (hs->cks.cur == nullptr) cks_init(&hs->cks, now_tick(hs));
}

}  // namespace

extern "C" {

void hs_put_hdr(uint8_t* p, uint8_t type, uint8_t sessid, uint8_t cookie_len, uint32_t attempt) {
  p[0] = type;
  p[1] = sessid;
  p[2] = cookie_len;
  p[3] = 0;
  cmn_put_u32(p + 4, attempt);
}

int hs_build_d(cmn_dg* dg, const uint8_t* cookie, uint8_t cookie_len, uint32_t attempt,
               const uint8_t* proposal, uint32_t proposal_len) {
  if (static_cast<size_t>(dg->end - dg->start) < HS_HDR_LEN + size_t(cookie_len) + proposal_len)
    return ENOBUFS;
  hs_put_hdr(dg->start, 'D', dg->start[1], cookie_len, attempt);
  dg->wpos = dg->payload = dg->start + HS_HDR_LEN;
  cmn_dg_put(dg, cookie, cookie_len);
  cmn_dg_put(dg, proposal, proposal_len);
  return 0;
}

int hs_build_e(cmn_dg* dg, const uint8_t* offer, uint32_t offer_len) {
  if (static_cast<size_t>(dg->end - dg->start) < HS_HDR_LEN + size_t(offer_len)) return ENOBUFS;
  hs_put_hdr(dg->start, 'E', dg->start[1], 0, 0);
  dg->wpos = dg->payload = dg->start + HS_HDR_LEN;
  return cmn_dg_put(dg, offer, offer_len);
}

void hs_gate_init(quib_hs_gate* g, uint32_t burst, uint64_t now) {
  g->last = now;
  g->tokens = burst;
  g->held = 0;
}

bool hs_gate_pass(quib_hs_gate* g, uint32_t burst, uint32_t count, uint32_t every_ms, uint64_t now) {
  if (now > g->last) {
    const uint64_t periods = (now - g->last) / every_ms;
    if (g->tokens + periods * count >= burst) {
      g->tokens = burst;
      g->last = now;
    } else {
      g->tokens += static_cast<uint32_t>(periods * count);
      g->last += periods * every_ms;
    }
  }
  if (g->tokens == 0) {
    g->held++;
    return false;
  }
  g->tokens--;
  return true;
}

void cks_init(quib_cks* c, uint64_t tick) {
  memset(c, 0, sizeof *c);
  fill_secret(&c->slot[0], tick);
  c->cur = &c->slot[0];
  c->prev = &c->slot[1];
  c->base = wall_ms();
}

void cks_rotate(quib_cks* c, uint64_t tick) {
  quib_cks_slot* t = c->cur;
  c->cur = c->prev;
  c->prev = t;
  fill_secret(c->cur, tick);
}

void cks_gen_cookie(const quib_cks* c, uint64_t tick, uint8_t out[HS_COOKIE_LEN],
                    const struct sockaddr_storage* peer) {
  uint64_t t = tick > c->cur->created ? tick : c->cur->created;
  make_cookie(c->cur->secret, c->base + t, HS_COOKIE_LIFETIME, peer, out);
}

const char* cks_vfy_cookie(const quib_cks* c, uint64_t tick, const uint8_t* cookie, uint32_t len,
                           const struct sockaddr_storage* peer) {
  if (!cookie || !peer || !c->cur) return "bad arg";  // no secret drawn: nothing verifies
  if (len != HS_COOKIE_LEN) return "bad size";
  const uint64_t ts = cmn_get_u64(cookie);
  if (ts < c->base) return "invalid timestamp";
  const uint64_t made = ts - c->base;
  const uint64_t now = tick > c->cur->created ? tick : c->cur->created;
  if (now > made && now - made > HS_COOKIE_LIFETIME) return "expired";
  const quib_cks_slot* s;
  if (made >= c->cur->created)
    s = c->cur;
  else if (made >= c->prev->created)
    s = c->prev;
  else
    return "expired";
  uint8_t want[HS_COOKIE_LEN];
  make_cookie(s->secret, ts, cmn_get_u32(cookie + 8), peer, want);
  // Constant time: the comparison must not tell how much of a guess was right.
  if (CRYPTO_memcmp(want, cookie, HS_COOKIE_LEN) != 0) return "bad value";
  return nullptr;
}

void handshake_init(quib_handshake* hs, struct qio_sock* s) {
  memset(hs, 0, sizeof *hs);
  hs->sock = s;
  qio_timer_init(&hs->retry_timer, s, hs, "HANDSHAKE", handshake_client_handle_tmr);
  qio_timer_init(&hs->rotate_timer, s, hs, "HS_SECRET", handshake_server_handle_tmr);
  hs_gate_init(&hs->init_acks, HS_INIT_ACK_BURST, now_tick(hs));
  hs_gate_init(&hs->cookie_acks, HS_COOKIE_ACK_BURST, now_tick(hs));
}

void handshake_client_start(quib_handshake* hs, uint64_t timeout_ms) {
  qio_sock* s = hs->sock;
  uint64_t now = now_tick(hs);
  // The cycle tick lags the clock by up to a cycle and ticks are whole
  // milliseconds: count the deadline from the clock, one tick late, so
  // the connect never gives up before its full time.
  hs->deadline = tv_time_tick() + timeout_ms + 1;
  hs->retry_ms = HS_RETRY_FIRST;
  qio_timer_add(s->mgr, &hs->retry_timer, now);
  QIO_LOG(4, "%shandshake _start, timeout in %llu", s->prefix, static_cast<unsigned long long>(timeout_ms));
}

void handshake_server_start(quib_handshake* hs) {
  handshake_server_handle_tmr(hs, nullptr, &hs->rotate_timer);
}

void handshake_server_handle_tmr(void* arg, struct cmn_dg_list*, qio_timer*) {
  auto* hs = static_cast<quib_handshake*>(arg);
  uint64_t now = now_tick(hs);
  ensure_store(hs);
  cks_rotate(&hs->cks, now);
  qio_timer_add(hs->sock->mgr, &hs->rotate_timer, now + HS_ROTATE_MS);
}

void handshake_client_handle_tmr(void* arg, struct cmn_dg_list* replies, qio_timer* t) {
  auto* hs = static_cast<quib_handshake*>(arg);
  qio_sock* s = hs->sock;
  const uint64_t now = now_tick(hs);
  if (now >= hs->deadline) {
    QIO_LOG(4, "%shandshake handshake (timeout %s)", s->prefix, role_name(s));
    hs->state = HS_IDLE;
    // A port-unreachable answer means nobody listens there.
    int32_t code = s->dg.refused ? QIO_CODE_REFUSED : 30;
    s->err.code = 0;
    qio_session_fail(s, code, quib_errno2str(static_cast<uint32_t>(code)));
    return;
  }
  switch (hs->state) {
    case HS_IDLE:
    case HS_INIT_SENT:
      send_init(hs, replies);
      hs->state = HS_INIT_SENT;
      break;
    case HS_ECHO_SENT: send_echo(hs, replies); break;
    default: return;
  }
  arm_retry(hs, t, now);
}

bool handshake_listener_handle_pkt(quib_handshake* hs, struct cmn_dg_list* replies, cmn_dg* dg) {
  qio_sock* s = hs->sock;
  const uint32_t len = cmn_dg_len(dg);
  if (len < HS_HDR_LEN) return false;
  const uint8_t* p = dg->start;
  ensure_store(hs);
  if (p[0] == 'B') {
    QIO_LOG(5, "%shandshake received init (sessid=%d)", s->prefix, p[1]);
    if (!hs_gate_pass(&hs->init_acks, HS_INIT_ACK_BURST, HS_INIT_ACK_COUNT, HS_INIT_ACK_EVERY_MS,
                      now_tick(hs))) {
      log_held(s, "init", hs->init_acks.held);
      return false;
    }
    cmn_dg* out = alloc_pkt(s, 'C', HS_HDR_LEN + HS_COOKIE_LEN);
    if (!out) return false;
    hs_put_hdr(out->start, 'C', p[1], HS_COOKIE_LEN, 0);
    cks_gen_cookie(&hs->cks, now_tick(hs), out->wpos, &dg->addr);
    out->wpos += HS_COOKIE_LEN;
    set_reply_addr(out, &dg->addr);
    cmn_dg_list_append(replies, out);
    return false;
  }
  if (p[0] != 'D') return false;
  const uint8_t clen = p[2];
  const char* why;
  if (len - HS_HDR_LEN < clen)
    why = "malformed";
  else
    why = cks_vfy_cookie(&hs->cks, now_tick(hs), p + HS_HDR_LEN, clen, &dg->addr);
  QIO_LOG(5, "%shandshake %s cookie-echo %s%s%s(sessid=%d)", s->prefix, why ? "rejected" : "accepted",
          why ? "[" : "", why ? why : "", why ? "] " : "", p[1]);
  return why == nullptr;
}

bool handshake_handle_pkt(quib_handshake* hs, struct cmn_dg_list* replies, cmn_dg* dg) {
  qio_sock* s = hs->sock;
  const uint32_t len = cmn_dg_len(dg);
  if (len < HS_HDR_LEN) return false;
  const uint8_t* p = dg->start;
  const uint8_t type = p[0];
  if ((type == 'C' || type == 'E') && from_foreign_peer(s, dg)) {
    hs->wrong_source++;
    pprocess_reject(&s->pp, dg, "foreign peer");
    return true;
  }
  switch (type) {
    case 'C': {
      QIO_LOG(5, "%shandshake received init-ack (sessid=%d)", s->prefix, p[1]);
      if (hs->state != HS_INIT_SENT) return true;
      const uint8_t clen = p[2];
      if (len - HS_HDR_LEN < clen) return true;  // cut short: the retry timer goes on
      if (!hs->cookie) {
        hs->cookie = static_cast<uint8_t*>(malloc(HS_COOKIE_BUF));
        if (!hs->cookie) return true;
      }
      memcpy(hs->cookie, p + HS_HDR_LEN, clen);
      hs->cookie_len = clen;
      send_echo(hs, replies);
      hs->state = HS_ECHO_SENT;
      hs->retry_ms = HS_RETRY_FIRST;
      // The echo's resend is a retry interval after the echo, not when the
      // init's would have been: an init-ack that took most of that interval
      // (a server busy with a burst of sessions) otherwise had its echo
      // resent a few milliseconds later, before any answer could be back.
      // While an init is out the timer is armed, or taken off the wheel by
      // the send pass and not yet run: disarming skips that run, which
      // would resend this echo at once.
      qio_timer_del(s->mgr, &hs->retry_timer);
      arm_retry(hs, &hs->retry_timer, now_tick(hs));
      return true;
    }
    case 'E':
      QIO_LOG(5, "%shandshake received cookie-ack (sessid=%d)", s->prefix, p[1]);
      if (hs->state == HS_ECHO_SENT) {
        // What the store then holds is what the session uses.
        opts_set(&s->err, &s->opts, QIO_OPT_OFFER, p + HS_HDR_LEN, static_cast<int32_t>(len - HS_HDR_LEN));
        QIO_LOG(4, "%shandshake established", s->prefix);
        _handshake_established(hs);
      }
      return true;
    case 'D': {
      QIO_LOG(5, "%shandshake received cookie-echo (sessid=%d) (len=%d)", s->prefix, p[1],
              static_cast<int>(len));
      if (hs->state == HS_INIT_SENT || hs->state == HS_ECHO_SENT) {
        hs->retry_ms = HS_RETRY_FIRST;
        return false;
      }
      if (hs->state == HS_IDLE) {
        const uint32_t skip = HS_HDR_LEN + p[2];
        if (len >= skip)
          opts_set(&s->err, &s->opts, QIO_OPT_PROPOSAL, p + skip, static_cast<int32_t>(len - skip));
      }
      // The first echo is always answered; repeats (the client lost the
      // cookie-ack) within the rate.
      if (hs_gate_pass(&hs->cookie_acks, HS_COOKIE_ACK_BURST, HS_COOKIE_ACK_COUNT, HS_COOKIE_ACK_EVERY_MS,
                       now_tick(hs)) ||
          hs->state == HS_IDLE)
        send_ack(hs, replies, dg);
      else
        log_held(s, "cookie-echo", hs->cookie_acks.held);
      _handshake_established(hs);
      return true;
    }
    default: return false;
  }
}

void handshake_send_cookieless_ack(quib_handshake* hs, struct cmn_dg_list* replies, const cmn_dg* dg,
                                   uint8_t sessid) {
  cmn_dg* out = alloc_pkt(hs->sock, 'C', HS_E_BUF);
  if (!out) return;
  hs_put_hdr(out->start, 'C', sessid, 0, 0);
  set_reply_addr(out, &dg->addr);
  cmn_dg_list_append(replies, out);
}

void _handshake_established(quib_handshake* hs) {
  const uint32_t was = hs->state;
  hs->state = HS_ESTABLISHED;
  if (was == HS_ECHO_SENT) {
    free(hs->cookie);
    hs->cookie = nullptr;
    hs->cookie_len = 0;
    qio_timer_del(hs->sock->mgr, &hs->retry_timer);
  }
}

void handshake_stop(quib_handshake* hs) {
  if (hs->sock && hs->sock->mgr) {
    qio_timer_del(hs->sock->mgr, &hs->retry_timer);
    qio_timer_del(hs->sock->mgr, &hs->rotate_timer);
  }
  hs->state = HS_IDLE;
}

void handshake_fini(quib_handshake* hs) {
  handshake_stop(hs);
  free(hs->cookie);
  hs->cookie = nullptr;
  hs->cookie_len = 0;
}

void handshake_reset(quib_handshake* hs) {
  handshake_fini(hs);
  quib_handshake fresh;
  handshake_init(&fresh, hs->sock);
  const size_t timers[] = {offsetof(quib_handshake, retry_timer), offsetof(quib_handshake, rotate_timer)};
  qio_copy_keeping_timers(hs, &fresh, sizeof fresh, timers, 2);
}

}  // extern "C"
