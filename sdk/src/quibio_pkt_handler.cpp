/*
 * quibio_pkt_handler.cpp - dispatch of received datagrams to handshake,
 * probing, DTLS, receiver, sender, control and close; a listener's child
 * sockets and their table; the session milestones (write-ready,
 * read-ready, established) and the session's end.
 *
 * Runs on the receive thread with the target socket's mutex held (the
 * done check and failure path also from the send thread's timers, mutex
 * held). Child creation takes the manager's list mutex; the accept step
 * takes the listener's mutex inside the child's. Datagrams and their
 * source addresses are the network's.
 */
#include "quibio_pkt_handler.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "log.h"
#include "platform.h"
#include "quib_tlv.h"
#include "session_log.h"
#include "sock.h"
#include "tv_sock.h"

namespace {

constexpr uint32_t kConniniDeadlineMs = 10000;
constexpr uint32_t kBlockOverhead = 12;
constexpr uint32_t kTrailer = 24;
constexpr int32_t kCodePeerAbort = 19;  // "Peer aborted session"

void addr_text(const struct sockaddr_storage* a, char* buf, size_t size) {
  size_t off = 0;
  buf[0] = '\0';
  tv_sockaddr_str_to((const struct sockaddr*)a, buf, size, &off, TV_SA_ADDR | TV_SA_PORT);
}

// A datagram the dispatcher refuses: every one is counted, and its line is
// written only when the socket's count reaches a power of two, so a flood
// from an off-path sender cannot fill the log.
bool count_reject(qio_sock* s) { return cmn_is_pow2(++s->pp_counters.refused); }

// The application agreed the session out of band: it holds the offer
// before any peer spoke, and its client starts with probes.
bool agreed_out_of_band(const qio_sock* s) { return s->opts.offer != nullptr; }

// A responder for one session (inline accept) whose peer is not fixed
// yet: its port takes datagrams from anyone.
bool awaits_peer(const qio_sock* s) {
  return !s->children && (dg_flags(&s->dg) & DG_F_RESPONDER) && !(dg_flags(&s->dg) & DG_F_CONNECTED);
}

// A datagram that would end a waiting responder's wait, or commit it to
// its sender, without being the packet that fixes its peer: anyone can
// send it. Counted and dropped, as a listener drops what it does not take.
void refuse_before_peer(qio_sock* s, const cmn_dg* dg) {
  if (!count_reject(s)) return;
  char text[80];
  addr_text(&dg->addr, text, sizeof text);
  QIO_LOG(2, "%s%s from %s before the peer is fixed: dropped (%u refused)", s->prefix,
          quib_pkt_type_name(dg->start[0]), text, s->pp_counters.refused);
}

// A datagram for a sub-protocol that is not running yet.
void before_ready(qio_sock* s) {
  uint32_t n = ++s->pp_counters.before_ready;
  if (cmn_is_pow2(n)) QIO_LOG(1, "%sDropped %u packets received before ready.", s->prefix, n);
}

uint32_t block_size(uint32_t dgram, uint32_t hdr, bool encrypted) {
  uint32_t payload = dgram > hdr ? dgram - hdr : 0;
  if (payload < 256) payload = 256;
  if (payload > 0xC000) payload = 0xC000;
  return payload - kBlockOverhead - (encrypted ? kTrailer : 0);
}

void start_connini(qio_sock* s) {
  connini_start(&s->connini, (int32_t)opts_probe_rate_kbps(&s->opts), qio_deadline_ms(kConniniDeadlineMs),
                opts_uuid_str(&s->opts));
}

// Protection and probing once the session is agreed (handshake or DTLS).
void start_session(qio_sock* s, const cmn_dg* dg) {
  // A socket configured for DTLS is agreed only by a completed DTLS
  // handshake: nothing else may start it unprotected.
  if (opts_dtls_enabled(&s->opts) && !dtls_conversed(&s->dtls)) return;
  if (qio_flag_test(s, QIO_F_CONNECTED) && !(dg_flags(&s->dg) & DG_F_CONNECTED))
    dg_connect(&s->err, &s->dg, &dg->addr);
  dg_dontfragment(&s->dg, 1);
  if (qio_setup_sealing(s) != 0) {
    qio_session_fail(s, syserrno2quiberr(EPROTONOSUPPORT), "packet sealing is not available");
    return;
  }
  start_connini(s);
}

// A server-side session that its application does not hold yet (an inline
// accept still waiting, a child not yet acceptable) and whose client closed
// during the set-up ends at once: nobody will read its end, and its client
// is gone. A child already acceptable keeps its close exchange, so that its
// application reads the reset.
void end_unclaimed_setup(qio_sock* s) {
  if (!qio_flag_test(s, QIO_F_SERVER) || connini_duplex(&s->connini) || qio_flag_test(s, QIO_F_ENDED)) return;
  if (qio_sock* l = s->parent) {
    tv_mutex_acquire(&l->mutex);
    const bool claimed = qio_flag_test(s, QIO_F_ACCEPTED) || !qio_link_empty(&s->accept_link);
    tv_mutex_release(&l->mutex);
    if (claimed) return;
  }
  qio_session_fail(s, kCodePeerAbort, "Peer closed the session during its set-up");
  qio_stop_all(s);
}

// The peer may hold a session for this client's set-up: the cookie echo
// that creates it, or a probe, has gone out.
bool peer_may_hold_session(const qio_sock* s) {
  return s->hs.state == HS_ECHO_SENT || s->hs.state == HS_ESTABLISHED ||
         (s->connini.state & CONNINI_F_RUNNING);
}

// A responder for one session (inline accept) takes its peer from the
// first packet that commits it to one: its first valid cookie echo, its
// first cookie-checked ClientHello or, with an offer agreed out of band,
// its first probe. Its set-up bound counts from then: before that nothing
// runs for it, and nothing repeated afterwards moves the bound.
void fix_responder_peer(qio_sock* s, const cmn_dg* dg) {
  if (!awaits_peer(s)) return;
  // Bound to a wildcard address, it answers from (and hears at) the
  // address its client sent to, as a listener's children do.
  // The send thread sends on the descriptor under io_mutex.
  tv_mutex_acquire(&s->io_mutex);
  const bool pinned = dg_pin_local(&s->dg, &dg->local) == 1;
  tv_mutex_release(&s->io_mutex);
  if (pinned && s->on_list == QIO_LIST_ACTIVE) mgr_add_active(s->mgr, s);
  dg_connect(&s->err, &s->dg, &dg->addr);
  qio_set_path_family(s, &dg->addr);
  qio_start_setup_bound(s);
  qio_arm_inactivity(s);
}

void write_ready(qio_sock* s) {
  bool enc = qio_flag_test(s, QIO_F_ENCRYPTED);
  dg_dontfragment(&s->dg, 0);
  uint32_t dgram = opts_dgram_sz(&s->opts, s->connini.pmtu);
  // The receive thread sizes its buffers from it without the socket mutex.
  __atomic_store_n(&s->out_payload, dgram > s->hdr_size ? dgram - s->hdr_size : 0, __ATOMIC_RELAXED);
  uint32_t ob = block_size(dgram, s->hdr_size, enc);
  s->out_block = ob;
  if (s->io.setopt) s->io.setopt(&s->io, QIO_IO_OPT_TX_BLOCK, &ob);
  ctrl_start(&s->ctrl, s->rx.params.policy, s->tx.params.policy);
  QIO_LOG(4, "%stx start, OUT block size %uB", s->prefix, ob);
  tx_start(&s->tx, s->hdr_size + ob + (enc ? kTrailer : 0));
  if (qio_flag_test(s, QIO_F_CLOSED)) {
    // Closed before it could send: the stream ends at block 0.
    if (s->io.stop) s->io.stop(&s->io, 1);
  } else {
    tv_mutex_acquire(&s->stream.mutex);
    fdev_set_w(&s->fdev);
    tv_mutex_release(&s->stream.mutex);
  }
  // A close, shutdown or write before the sender started asked for a round
  // that could not run then: an end of stream must still reach the peer.
  tx_notify(&s->tx);
  qio_arm_inactivity(s);
}

void read_ready(qio_sock* s) {
  bool enc = qio_flag_test(s, QIO_F_ENCRYPTED);
  uint32_t dgram = opts_dgram_sz(&s->opts, s->connini.peer_pmtu);
  __atomic_store_n(&s->in_payload, dgram > s->hdr_size ? dgram - s->hdr_size : 0, __ATOMIC_RELAXED);
  uint32_t ib = block_size(dgram, s->hdr_size, enc);
  s->in_block = ib;
  if (s->io.setopt) s->io.setopt(&s->io, QIO_IO_OPT_RX_BLOCK, &ib);
  ctrl_start(&s->ctrl, s->rx.params.policy, s->tx.params.policy);
  QIO_LOG(4, "%srx start, IN block size %uB", s->prefix, ib);
  if (rx_start(&s->rx, s->connini.peer_brtt) != 0) {
    qio_session_fail(s, 26, "receiver start failure");
    return;
  }
  qio_sock* l = s->parent;
  if (l == nullptr) return;
  tv_mutex_acquire(&l->mutex);
  // The listener's reads stay as they are: it reads for every session on
  // its port, whatever size this one agreed (the endpoint takes the
  // largest any session may use).
  if (l->in_block < s->in_block) l->in_block = s->in_block;
  if ((l->state & QIO_S_LISTENING) && !qio_flag_test(s, QIO_F_CLOSED)) {
    QIO_LOG(4, "%ssignalling listener [%s] readable", s->prefix, l->prefix);
    qio_link_append(&l->accept_list, &s->accept_link);
    fdev_set_r(&l->fdev);
  }
  tv_mutex_release(&l->mutex);
}

void milestones(qio_sock* s) {
  // The close exchange has stopped the sender and the receiver for good: a
  // stop or stop-ack still in flight may bring a direction up, but nothing
  // starts on the closing record (a receiver started now would re-arm its
  // timer until the session ends, whatever its later stops).
  if (shutdown_started(&s->close)) {
    s->connini.report = 0;
    return;
  }
  if (!(s->state & QIO_S_RATES_APPLIED)) {
    QIO_LOG(5, "%sapplying resolved rate params", s->prefix);
    s->state |= QIO_S_RATES_APPLIED;
    opts_tx_rate_params(&s->tx.params, &s->opts);
    opts_tx_rate_caps(&s->tx.caps, &s->opts);
    opts_rx_rate_params(&s->rx.params, &s->opts);
    opts_rx_rate_caps(&s->rx.caps, &s->opts);
  }
  if (s->connini.report & CONNINI_R_WRITE) {
    s->connini.report &= ~CONNINI_R_WRITE;
    write_ready(s);
  }
  if (s->connini.report & CONNINI_R_READ) {
    s->connini.report &= ~CONNINI_R_READ;
    read_ready(s);
    // A receiver that failed to start ended the session: nothing follows.
    if (qio_flag_test(s, QIO_F_ENDED)) return;
  }
  if (s->connini.report & CONNINI_R_DUPLEX) {
    s->connini.report &= ~CONNINI_R_DUPLEX;
    // DTLS carried only the negotiation; a non-blocking connect has no
    // waiting call to release it.
    if (!qio_flag_test(s, QIO_F_SERVER) && (s->dtls.flags & DTLS_F_INIT) && qio_nonblocking(s)) {
      dtls_stop(&s->dtls);
      dtls_fini(&s->dtls);
    }
    quib_sess_log(s, "Start");
    qio_arm_stats(s);
    if (opts_isset(&s->opts, QIO_OPT_VIOS)) tx_notify(&s->tx);
    tv_cond_signal_all(&s->cond);
  }
}

// A listener's new peer: a child socket that shares its UDP port.
qio_sock* create_child(qio_sock* l, const cmn_dg* dg, bool dtls) {
  qio_sock* c = qio_create(l->mgr, &l->opts);
  if (c == nullptr) return nullptr;
  socklen_t flen = tv_sockaddr_family_len(dg->addr.ss_family);
  if (flen != 0) memcpy(&c->peer_addr, &dg->addr, flen);
  if (qio_add_child(l->children, c) != 0) {
    qio_dispose(&c);
    return nullptr;
  }
  c->parent = l;
  if (dtls) {
    QIO_LOG(5, "%screated DTLS child [%s]", l->prefix, c->prefix);
  } else {
    mgr_add_inactive(c->mgr, c);
    QIO_LOG(5, "%screated child [%s]", l->prefix, c->prefix);
    qio_usr_init(c);
  }
  dg_set_child(&c->dg, &l->dg, &c->peer_addr);
  dg_set_local(&c->dg, &dg->local);
  qio_flag_set(c, QIO_F_SERVER);
  // Before DTLS takes it: a dual-stack listener's IPv4 peer is an IPv4 path.
  qio_set_path_family(c, &c->peer_addr);
  if (dtls) {
    int rc = dtls_init_child(&c->dtls, c, &l->dtls);
    if (rc != 0) {
      if (rc == EINVAL) {
        l->state |= QIO_S_DTLS_INVALID;
        fdev_set_r(&l->fdev);
      }
      qio_rm_child(l->children, c);
      qio_dispose(&c);
      return nullptr;
    }
    mgr_add_inactive(c->mgr, c);
    qio_usr_init(c);
    dtls_start(&c->dtls);
  }
  dg_setup_responder(&c->dg);
  qio_arm_inactivity(c);
  qio_child_took_address(l->children, c);
  return c;
}

// Encodes a negotiation record and sends it over DTLS as a ticket.
void send_ticket(qio_sock* s, quib_tlv* rec) {
  if (rec == nullptr) return;
  int fmt = (int)opts_negotiation_binfmt(&s->opts);
  int32_t need = quib_tlv_encode_rqsz(rec, fmt);
  if (need <= 0) return;
  uint8_t* buf = static_cast<uint8_t*>(malloc((size_t)need));
  if (buf == nullptr) return;
  int32_t len = need;
  if (quib_tlv_encode(rec, fmt, buf, &len) == 0) dtls_write_tkt(&s->dtls, buf, (uint32_t)len);
  free(buf);
}

// A cookie-handshake packet for a socket that negotiates with DTLS is
// dropped: the session's terms and keys come only from DTLS.
bool refuse_plain_handshake(qio_sock* s, const cmn_dg* dg) {
  if (!opts_dtls_enabled(&s->opts)) return false;
  uint32_t n = ++s->hs.plain_on_dtls;
  if (cmn_is_pow2(n)) {
    char text[80];
    addr_text(&dg->addr, text, sizeof text);
    QIO_LOG(2, "%sNon-DTLS handshake packet from %s for DTLS-enabled socket (%u dropped)", s->prefix, text,
            n);
  }
  return true;
}

// Before its session starts (the probing not yet running) a DTLS socket
// has no keys: a probe or a close would be unsealed, anyone's.
bool dtls_before_session(qio_sock* s) {
  return opts_dtls_enabled(&s->opts) && !(s->connini.state & CONNINI_F_RUNNING);
}

// A socket whose probing has not started (a client in its handshake, or
// retrying on a port it keeps) has no session a peer could close or stop,
// and has sent no probe or stop to answer: such a datagram is for an
// earlier attempt, or forged. Probes are still answered, as ever.
bool before_probing(const qio_sock* s, uint8_t t) {
  return !(s->connini.state & CONNINI_F_RUNNING) && t != 'a' && !awaits_peer(s);
}

bool has_dtls_state(const qio_sock* s) { return (s->dtls.flags & (DTLS_F_INIT | DTLS_F_CONVERSED)) != 0; }

// *moved: the record moved the session's own set-up on (never for a
// listener's record).
qio_sock* handle_dtls(qio_sock* s, cmn_dg_list* replies, cmn_dg* dg, bool* moved) {
  *moved = false;
  if (!has_dtls_state(s)) {
    if (count_reject(s)) {
      char text[80];
      addr_text(&dg->addr, text, sizeof text);
      QIO_LOG(1, "%sDTLS packet from %s when DTLS is disabled", s->prefix, text);
    }
    return nullptr;
  }
  if (s->children) {
    if (!(s->state & QIO_S_LISTENING)) return nullptr;
    if (!(s->dtls.flags & DTLS_F_INIT)) {
      if (count_reject(s)) QIO_LOG(1, "%sDTLS enabled after socket was already listening.", s->prefix);
      return nullptr;
    }
    dtls_handle_pkt(&s->dtls, replies, dg);
    if (dtls_take_report(&s->dtls, DTLS_R_CHILD)) return create_child(s, dg, true);
    return nullptr;
  }
  const bool listened = (s->dtls.flags & DTLS_F_LISTEN_DONE) != 0;
  *moved = dtls_handle_pkt(&s->dtls, replies, dg);
  if (!listened && (s->dtls.flags & DTLS_F_LISTEN_DONE)) fix_responder_peer(s, dg);
  uint32_t len = 0;
  if (dg_flags(&s->dg) & DG_F_RESPONDER) {
    const uint8_t* tkt = dtls_take_ticket(&s->dtls, &len);
    if (tkt) {
      opts_apply_record(&s->opts, QIO_OPT_PROPOSAL, tkt, (int32_t)len);
      struct sockaddr_storage local;
      dg_name(&s->dg, &local);
      send_ticket(s, opts_offer(&s->opts, (const struct sockaddr*)&local));
      start_session(s, dg);
    }
  } else {
    if (dtls_take_report(&s->dtls, DTLS_R_PROPOSAL)) send_ticket(s, opts_proposal(&s->opts));
    const uint8_t* tkt = dtls_take_ticket(&s->dtls, &len);
    if (tkt) {
      opts_apply_record(&s->opts, QIO_OPT_OFFER, tkt, (int32_t)len);
      start_session(s, dg);
    }
  }
  return nullptr;
}

// The close exchange's reports, acted on after each of its datagrams.
void close_reports(qio_sock* s) {
  if (s->close.final_stats_due) {
    s->close.final_stats_due = 0;
    qio_timer_del(s->mgr, &s->stats_timer);
    quib_rx_log_final_stats(s, mgr_tick(s->mgr));
    quib_tx_log_final_stats(s, mgr_tick(s->mgr));
    ctrl_stop(&s->ctrl);
  }
  if (s->close.finished) {
    s->close.finished = 0;
    qio_timer_del(s->mgr, &s->inactivity_timer);
    qio_timer_del(s->mgr, &s->stats_timer);
  }
}

}  // namespace

extern "C" {

/* ---- Child table ---- */

qio_childinfo* qio_new_childinfo(void) {
  qio_childinfo* t = static_cast<qio_childinfo*>(calloc(1, sizeof(qio_childinfo)));
  if (t == nullptr) return nullptr;
  t->buckets = static_cast<qio_child_node**>(calloc(QIO_CHILD_BUCKETS, sizeof(qio_child_node*)));
  if (t->buckets == nullptr) {
    free(t);
    return nullptr;
  }
  t->nbuckets = QIO_CHILD_BUCKETS;
  tv_mutex_init(&t->mutex);
  return t;
}

void qio_dispose_childinfo(qio_childinfo* t) {
  if (t == nullptr) return;
  for (uint32_t b = 0; b < t->nbuckets; ++b) {
    while (qio_child_node* n = t->buckets[b]) {
      t->buckets[b] = n->next;
      free(n);
    }
  }
  free(t->buckets);
  tv_mutex_destroy(&t->mutex);
  free(t);
}

static uint32_t fold(uint32_t w) { return w + (w >> 8) + (w >> 16) + (w >> 24); }

static uint32_t le32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

uint32_t qio_child_key(const struct sockaddr_storage* addr) {
  uint32_t h;
  if (addr->ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(addr);
    const uint8_t* pb = reinterpret_cast<const uint8_t*>(&in->sin_port);
    uint32_t p = (uint32_t)pb[0] | ((uint32_t)pb[1] << 8);
    h = fold(le32(reinterpret_cast<const uint8_t*>(&in->sin_addr))) ^ (p + (p >> 7));
  } else if (addr->ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(addr);
    const uint8_t* a = in6->sin6_addr.s6_addr;
    const uint8_t* pb = reinterpret_cast<const uint8_t*>(&in6->sin6_port);
    uint32_t p = (uint32_t)pb[0] | ((uint32_t)pb[1] << 8);
    bool nat64 = a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xFF && a[3] == 0x9B;
    uint32_t sum = (nat64 ? 0 : fold(le32(a))) + fold(le32(a + 12));
    h = sum ^ (p + (p >> 7));
  } else {
    h = addr->ss_family;
  }
  return h;
}

uint32_t qio_child_hash(const struct sockaddr_storage* addr) {
  return qio_child_key(addr) & (QIO_CHILD_BUCKETS - 1);
}

// Doubles the bucket array (mutex held, receive thread): a full table
// would make every datagram of a listener walk a chain that grows with its
// sessions. Bucket i splits into i and i + the old count, each keeping the
// order (newest first) its entries had. Without memory the table keeps its
// size and works on.
static void grow(qio_childinfo* t) {
  const uint32_t n = t->nbuckets * 2;
  auto* b = static_cast<qio_child_node**>(calloc(n, sizeof(qio_child_node*)));
  if (b == nullptr) return;
  for (uint32_t i = 0; i < t->nbuckets; ++i) {
    qio_child_node** tail[2] = {&b[i], &b[i + t->nbuckets]};
    while (qio_child_node* node = t->buckets[i]) {
      t->buckets[i] = node->next;
      node->next = nullptr;
      const bool high = (qio_child_key(&node->child->peer_addr) & t->nbuckets) != 0;
      *tail[high] = node;
      tail[high] = &node->next;
    }
  }
  free(t->buckets);
  t->buckets = b;
  t->nbuckets = n;
}

static bool node_over(const qio_child_node* n) { return __atomic_load_n(&n->over, __ATOMIC_ACQUIRE) != 0; }

// The entry for addr: its live child whatever the bucket's order, else the
// newest whose session is over (new entries go to the head of their
// bucket). Only the receive thread adds (and regrows); removals take the
// mutex and happen between its batches, so the walk needs no lock there.
// Other threads (tests, close) must not call this without the mutex.
static qio_child_node* find_node(qio_childinfo* t, const struct sockaddr_storage* addr) {
  qio_child_node* ended = nullptr;
  for (qio_child_node* n = t->buckets[qio_child_key(addr) & (t->nbuckets - 1)]; n; n = n->next) {
    if (tv_sockaddr_cmp(&n->child->peer_addr, addr) != 0) continue;
    if (!node_over(n)) return n;
    if (ended == nullptr) ended = n;
  }
  return ended;
}

struct qio_sock* qio_get_child(qio_childinfo* t, const struct sockaddr_storage* addr) {
  if (t == nullptr) return nullptr;
  qio_child_node* n = find_node(t, addr);
  return n ? n->child : nullptr;
}

struct qio_sock* qio_route_child(qio_childinfo* t, const struct cmn_dg* dg, qio_child_memo* memo) {
  if (t == nullptr) return nullptr;
  qio_child_node* n;
  if (memo && memo->valid && tv_sockaddr_cmp(&memo->src, &dg->addr) == 0) {
    n = memo->node;
  } else {
    n = find_node(t, &dg->addr);
    if (memo) {
      memcpy(&memo->src, &dg->addr, sizeof memo->src);
      memo->node = n;
      memo->valid = 1;
    }
  }
  if (n == nullptr) return nullptr;
  // A session that is over takes no new one: a client that kept its port
  // (and a NAT its outside port) must reach the listener with it, whether
  // or not the application still holds the old child. The rest (a late
  // close the old child still answers) stays with the old child.
  if (node_over(n) && cmn_dg_len(dg) > 0) {
    const uint8_t type = dg->start[0];
    if (type == 'B' || type == 'D' || quib_pkt_is_dtls(type)) return nullptr;
  }
  return n->child;
}

int qio_add_child(qio_childinfo* t, struct qio_sock* child) {
  tv_mutex_acquire(&t->mutex);
  if (t->count >= t->nbuckets && t->nbuckets < QIO_CHILD_BUCKETS_MAX) grow(t);
  const uint32_t b = qio_child_key(&child->peer_addr) & (t->nbuckets - 1);
  for (qio_child_node* n = t->buckets[b]; n; n = n->next) {
    if (tv_sockaddr_cmp(&n->child->peer_addr, &child->peer_addr) == 0 && !node_over(n)) {
      tv_mutex_release(&t->mutex);
      return EINVAL;
    }
  }
  qio_child_node* node = static_cast<qio_child_node*>(malloc(sizeof(qio_child_node)));
  if (node == nullptr) {
    tv_mutex_release(&t->mutex);
    return ENOMEM;
  }
  node->child = child;
  node->over = 0;
  node->next = t->buckets[b];
  t->buckets[b] = node;
  ++t->count;
  tv_mutex_release(&t->mutex);
  return 0;
}

void qio_child_took_address(qio_childinfo* t, struct qio_sock* child) {
  tv_mutex_acquire(&t->mutex);
  const uint32_t b = qio_child_key(&child->peer_addr) & (t->nbuckets - 1);
  // The send thread drops what a cancelled socket queues: the older
  // children's peer address is the new session's, and a close or stop they
  // still repeat would reach that session, which tells them apart only by
  // a session-id byte that may be the same.
  for (qio_child_node* n = t->buckets[b]; n; n = n->next) {
    if (n->child != child && tv_sockaddr_cmp(&n->child->peer_addr, &child->peer_addr) == 0)
      qio_flag_set(n->child, QIO_F_CANCELLED);
  }
  tv_mutex_release(&t->mutex);
}

void qio_rm_child(qio_childinfo* t, struct qio_sock* child) {
  if (t == nullptr) return;
  tv_mutex_acquire(&t->mutex);
  const uint32_t b = qio_child_key(&child->peer_addr) & (t->nbuckets - 1);
  for (qio_child_node** pn = &t->buckets[b]; *pn; pn = &(*pn)->next) {
    if ((*pn)->child == child) {
      qio_child_node* n = *pn;
      *pn = n->next;
      free(n);
      --t->count;
      break;
    }
  }
  tv_mutex_release(&t->mutex);
}

void qio_child_over(qio_childinfo* t, struct qio_sock* child) {
  if (t == nullptr) return;
  tv_mutex_acquire(&t->mutex);
  const uint32_t b = qio_child_key(&child->peer_addr) & (t->nbuckets - 1);
  for (qio_child_node* n = t->buckets[b]; n; n = n->next) {
    if (n->child == child) {
      __atomic_store_n(&n->over, 1, __ATOMIC_RELEASE);
      break;
    }
  }
  tv_mutex_release(&t->mutex);
}

void qio_for_each_child(qio_childinfo* t, void (*fn)(struct qio_sock* child, void* arg), void* arg) {
  if (t == nullptr) return;
  tv_mutex_acquire(&t->mutex);
  for (uint32_t b = 0; b < t->nbuckets; ++b) {
    for (qio_child_node* n = t->buckets[b]; n; n = n->next) fn(n->child, arg);
  }
  tv_mutex_release(&t->mutex);
}

/* ---- Dispatch ---- */

struct qio_sock* qio_handle_pkt(struct qio_sock* s, struct cmn_dg_list* replies, struct cmn_dg* dg) {
  uint8_t t = dg->start[0];
  // A datagram the receiver keeps belongs to the stream from then on (the
  // reader may free it at once): read what is needed afterwards now.
  const uint64_t rx_tick = dg->rx_tick;
  // reached: a sub-protocol handled it (the done check follows); used: it
  // moved the session on, which alone feeds the inactivity watchdog: a
  // control PDU with a newer freshness whose body parsed, a block the
  // receiver took, a first request for an unacknowledged block, a set-up or
  // close packet that moved its state (a probe numbered above those seen, a
  // DTLS record that moved the handshake or carried the ticket). Anything
  // else (repeats, stale or refused packets, set-up packets after set-up)
  // is handled but not used: a closed session that makes no progress must
  // reach its deadline whatever its peer, or a spoofer, keeps sending.
  bool reached = false;
  bool used = false;
  bool kept = false;
  qio_sock* next = nullptr;

  if (quib_pkt_is_dtls(t)) {
    bool moved = false;
    next = handle_dtls(s, replies, dg, &moved);
    if (next) return next;  // the child handles the same record
    reached = !s->children && has_dtls_state(s);
    // Only a record the engine took and that moved its handshake or
    // carried the ticket: junk and repeats from the peer's address must
    // not keep a set-up alive.
    used = reached && moved && !connini_duplex(&s->connini);
  } else if (quib_pkt_is_data(t)) {
    if (rx_started(&s->rx) && !rx_stopped(&s->rx)) {
      const int r = rx_handle_pkt(&s->rx, replies, dg);
      kept = (r & RX_PKT_KEPT) != 0;
      used = (r & RX_PKT_TAKEN) != 0;
      reached = true;
    } else if (!rx_started(&s->rx)) {
      before_ready(s);
    }
  } else if (s->children) {
    if (!(s->state & QIO_S_LISTENING)) {
      // closed listener: new peers are not taken
    } else if (t == 'B' || t == 'D') {
      if (opts_dtls_enabled(&s->opts)) {
        if (count_reject(s)) {
          char text[80];
          addr_text(&dg->addr, text, sizeof text);
          QIO_LOG(1, "%sNon-DTLS connect from %s for DTLS-enabled listener", s->prefix, text);
        }
      } else if (handshake_listener_handle_pkt(&s->hs, replies, dg)) {
        next = create_child(s, dg, false);
        if (next) {
          dg->owner = next;
          return next;
        }
      }
    } else if (t == 'F' || t == 'G') {
      if (count_reject(s)) QIO_LOG(5, "%sTODO: Received protocol close. Should ack.", s->prefix);
    } else if (count_reject(s)) {
      QIO_LOG(1, "%sUnexpected listener packet type %d.", s->prefix, t);
    }
  } else {
    switch (t) {
      case 'B':
        if (refuse_plain_handshake(s, dg)) break;
        if (!(dg_flags(&s->dg) & DG_F_CONNECTED)) {
          // Agreed out of band, the session-id byte is the session's: an
          // init is not its client's, and adopting the init's byte would
          // refuse the client's probes.
          if (agreed_out_of_band(s)) {
            refuse_before_peer(s, dg);
            break;
          }
          // Answered without state, with the init's own byte: nothing moves
          // until the cookie echo, and the session takes its client's byte
          // from its UUID then. Until then no byte is compared or stamped,
          // so another sender's init cannot change a client's answer.
          __atomic_store_n(&s->pp.sessid, 0, __ATOMIC_RELAXED);
          handshake_send_cookieless_ack(&s->hs, replies, dg, dg->start[1]);
          reached = true;
        }
        break;
      case 'C':
      case 'D':
      case 'E': {
        if (refuse_plain_handshake(s, dg)) break;
        // The close exchange stopped the handshake for good (its state
        // reads idle): a repeated echo would be taken for a first one,
        // answered, and start the probing again on the closing record.
        if (shutdown_started(&s->close)) break;
        const uint32_t was = s->hs.state;
        if (handshake_handle_pkt(&s->hs, replies, dg)) {
          reached = true;
          used = s->hs.state != was;
          if (t == 'D' && s->hs.state == HS_ESTABLISHED) fix_responder_peer(s, dg);
          // A repeat during set-up (the peer lost our answer) restarts the
          // probing's deadline; after set-up it has nothing left to start.
          // No restart outlives the set-up bound, which the INACTIVITY
          // timer keeps.
          if (s->hs.state == HS_ESTABLISHED && !connini_duplex(&s->connini)) start_session(s, dg);
        } else {
          before_ready(s);
        }
        break;
      }
      case 'F':
      case 'G': {
        if (dtls_before_session(s)) {
          before_ready(s);
          break;
        }
        // A waiting responder has no session to close yet.
        if (awaits_peer(s)) {
          refuse_before_peer(s, dg);
          break;
        }
        if (before_probing(s, t)) {
          before_ready(s);
          break;
        }
        const bool had_close = s->close.closes_rcvd != 0, had_ack = s->close.acks_rcvd != 0;
        _shutdown_start(s);
        shutdown_handle_pkt(&s->close, replies, dg);
        used = (!had_close && s->close.closes_rcvd != 0) || (!had_ack && s->close.acks_rcvd != 0);
        close_reports(s);
        if (t == 'F') end_unclaimed_setup(s);
        reached = true;
        break;
      }
      case 'H':
      case 'I':
      case 'a':
      case 'c': {
        if (dtls_before_session(s)) {
          before_ready(s);
          break;
        }
        if (opts_dtls_enabled(&s->opts)) {
          if (s->connini.state & CONNINI_F_STOPPED) break;
          // A connected client has released its engine but still
          // answers: what counts is that a conversation took place.
          if (!dtls_conversed(&s->dtls)) {
            QIO_LOG(4, "%s MTU packet without DTLS conversation", s->prefix);
            before_ready(s);
            break;
          }
          dtls_conclude(&s->dtls);
        }
        if (before_probing(s, t)) {
          before_ready(s);
          break;
        }
        if (awaits_peer(s)) {
          // Only the first probe of a session agreed out of band commits
          // the responder to its sender.
          if (t != 'a' || !agreed_out_of_band(s)) {
            refuse_before_peer(s, dg);
            break;
          }
          fix_responder_peer(s, dg);
          dg_dontfragment(&s->dg, 1);
          start_connini(s);
        }
        used = connini_handle_pkt(&s->connini, replies, dg);
        milestones(s);
        reached = true;
        break;
      }
      case 'R':
        if (tx_started(&s->tx) && !tx_stopped(&s->tx)) {
          used = tx_handle_pkt(&s->tx, dg) != 0;
          reached = true;
        } else if (!tx_started(&s->tx)) {
          before_ready(s);
        }
        break;
      case 'S':
        if (ctrl_running(&s->ctrl)) {
          used = ctrl_handle_pkt(&s->ctrl, dg) != 0;
          reached = true;
        } else if (!ctrl_stopped(&s->ctrl)) {
          before_ready(s);
        }
        break;
      default: break;
    }
  }
  if (used) {
    s->last_rx = rx_tick;
    s->inactivity_warnings = 0;
    s->dg.heard = 1;  // refusals no longer end its set-up
  }
  if (reached) qio_check_done(s);
  if (!kept) cmn_dg_free(dg);
  return nullptr;
}

void qio_check_done(struct qio_sock* s) {
  if (!tx_is_done(&s->tx)) return;
  if (s->io.stop) s->io.stop(&s->io, 1);
  if (rx_is_done(&s->rx)) _shutdown_start(s);
}

void _shutdown_start(struct qio_sock* s) {
  if (shutdown_started(&s->close)) return;
  if (s->parent) qio_child_over(s->parent->children, s);
  // First: a reader must see the reset of an incomplete receive
  // direction, never the clean end that stop(2) would show.
  shutdown_fail_incomplete(&s->close);
  handshake_stop(&s->hs);
  tx_stop(&s->tx);
  rx_stop(&s->rx);
  qio_timer_del(s->mgr, &s->inactivity_timer);
  if (s->io.stop) s->io.stop(&s->io, 2);
  quib_close_results* r = &s->close.local;
  r->rtt_ms = (uint32_t)s->rx.net_rtt.srtt;
  r->rto_ms = s->rx.rex_ready ? (uint32_t)rex2_get_rex_rto(&s->rx.rex) : 0;
  r->rx_rex_rqs = s->rx_counters.rex_rqs;
  r->rx_blk_tot = s->rx_counters.bl_total;
  r->rx_blk_drp = s->rx_counters.blk_drp;
  r->rx_byt_tot = s->rx_counters.byt_tot;
  r->rx_byt_use = s->rx_counters.byte_used;
  r->tx_rex_rqs = s->tx_counters.rex_rqs;
  r->tx_blk_tot = s->tx_counters.bl_total;
  r->tx_blk_rex = s->tx_counters.bl_rex;
  r->tx_byt_org = s->tx_counters.byt_org;
  r->tx_blk_dup = s->tx_counters.dup_last_blks;
  r->tx_byt_tot = s->tx_counters.byt_tot;
  r->tx_byt_rex = s->tx_counters.byt_rex;
  r->ctrl_sent = s->ctrl.sent;
  r->ctrl_received = s->ctrl.received;
  shutdown_start(&s->close, QIO_CLOSE_DEADLINE_MS);
}

void qio_tell_peer_end(struct qio_sock* s) {
  if (qio_flag_test(s, QIO_F_CANCELLED)) return;  // told already
  cmn_dg_list out;
  cmn_dg_list_init(&out);
  // A server's client learns of its end through its own deadlines.
  if (!qio_flag_test(s, QIO_F_SERVER)) {
    dtls_abort(&s->dtls, &out);
    if (cmn_dg_list_empty(&out) && peer_may_hold_session(s)) shutdown_notify(&s->close, &out);
  }
  mgr_queue_abort(s->mgr, s, &out);
}

void qio_session_fail(struct qio_sock* s, int32_t code, const char* why) {
  if (code != 0 && why != nullptr) quib_error_noclobber(&s->err, code, "%s%s", s->prefix, why);
  qio_flag_set(s, QIO_F_ENDED);
  qio_note_end(s);
}

void qio_note_end(struct qio_sock* s) {
  if (!qio_flag_test(s, QIO_F_ENDED) || s->end_signalled) return;
  s->end_signalled = 1;
  if (s->parent) qio_child_over(s->parent->children, s);
  // A client's set-up that failed, at any step (its last, the start of a
  // direction, included) once its peer may hold a session: the peer's
  // application would otherwise wait for its watchdog. A close exchange
  // that has started tells the peer itself.
  const bool set_up = connini_duplex(&s->connini) && tx_started(&s->tx) && rx_started(&s->rx);
  if (!qio_flag_test(s, QIO_F_SERVER) && qio_flag_test(s, QIO_F_CONNECTED) && !set_up &&
      !shutdown_started(&s->close))
    qio_tell_peer_end(s);
  // Nothing runs for an ended session: its statistics and watchdog
  // timers would only hold its disposal back.
  qio_timer_del(s->mgr, &s->stats_timer);
  qio_timer_del(s->mgr, &s->inactivity_timer);
  if (!qio_flag_test(s, QIO_F_SERVER) && (s->dtls.flags & DTLS_F_INIT) && qio_nonblocking(s)) {
    dtls_stop(&s->dtls);
    dtls_fini(&s->dtls);
  }
  if (!(s->close.flags & SHUT_F_FINISHED)) {  // a failure, not an orderly end
    // Kept apart from the error code, which SO_ERROR and connect reset.
    s->end_errno = s->err.code ? qio_code_to_errno(s->err.code) : ECONNRESET;
    // A failed session wakes whoever waits on its descriptor: the stream
    // answers with the failure and the descriptor turns readable and
    // writable.
    if ((s->io.flags & QIO_IO_F_INUSE) && s->io.timeout) s->io.timeout(&s->io);
    tv_cond_signal_all(&s->cond);
  }
  // A child nobody accepted (nor will: it never became acceptable) is
  // owned by no one, however it ended (a close by its peer during set-up
  // too); closing it, its set-up timers stopped, lets it reach disposal
  // now and frees its peer address in the listener's table. Once the
  // listener stopped listening, its close has collected (or will collect)
  // the children it did not hand out and closes each itself: deciding
  // under the listener's mutex leaves each child one closer.
  qio_sock* l = s->parent;
  if (l == nullptr) return;
  tv_mutex_acquire(&l->mutex);
  if ((l->state & QIO_S_LISTENING) && !qio_flag_test(s, QIO_F_ACCEPTED) && qio_link_empty(&s->accept_link)) {
    qio_stop_all(s);
    tv_mutex_acquire(&s->mgr->list_mutex);
    qio_flag_set(s, QIO_F_CLOSED);
    tv_mutex_release(&s->mgr->list_mutex);
  }
  tv_mutex_release(&l->mutex);
}

}  // extern "C"
