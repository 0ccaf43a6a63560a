/*
 * attempt.cpp - a client's connect attempt: the retry decision and what a
 * retry checks before it gives the earlier attempt up, the notice to the
 * old peer, the attempt's descriptor, the reset of the per-attempt records,
 * the start of the handshake, DTLS exchange or probing, and the wait of the
 * call that started it.
 *
 * API calls only, with the socket mutex held. The peer address comes from
 * the application.
 */
#include "attempt.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dtls.h"
#include "log.h"
#include "mgr.h"
#include "platform.h"
#include "sock.h"
#include "tv_sock.h"

namespace {

constexpr uint32_t kConnectDeadlineMs = 30000;
constexpr uint32_t kConniniDeadlineMs = 10000;

// A client socket whose earlier connect attempt ran and is not up: a new
// connect is a retry.
bool earlier_attempt_ran(const qio_sock* s) {
  if (s->children || qio_flag_test(s, QIO_F_SERVER)) return false;
  const bool ended = qio_flag_test(s, QIO_F_ENDED);
  // A session that is up is no retry.
  if (!ended && connini_duplex(&s->connini)) return false;
  // Not QIO_F_CONNECTED: a connect sets it before the attempt starts.
  return ended || s->hs.deadline != 0 || s->connini.state != CONNINI_F_INIT || rx_started(&s->rx) ||
         rx_stopped(&s->rx) || tx_started(&s->tx) || tx_stopped(&s->tx) || s->ctrl.flags != 0 ||
         s->close.flags != 0 || s->dtls.flags != 0 || (s->state & QIO_S_RATES_APPLIED);
}

// What the retry's descriptor would meet towards peer, tried on a socket
// of its own: a broadcast peer (EACCES), a family the bound socket cannot
// reach, no route. 0 when nothing stands in the way. A socket that has a
// descriptor needs no new one (a bound one keeps it, another's is closed
// before the new one opens): running short of them stops no retry.
int try_peer(const qio_sock* s, const struct sockaddr_storage* peer) {
  const bool bound = (dg_flags(&s->dg) & DG_F_BOUND) != 0;
  struct sockaddr_storage local {};
  int family = peer->ss_family;
  if (bound) {
    if (dg_name(&s->dg, &local) != 0) return 0;
    family = local.ss_family;
    if (family == AF_INET) reinterpret_cast<struct sockaddr_in*>(&local)->sin_port = 0;
    if (family == AF_INET6) reinterpret_cast<struct sockaddr_in6*>(&local)->sin6_port = 0;
  }
  const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int e = errno;
    return bound || (s->dg.fd >= 0 && (e == EMFILE || e == ENFILE)) ? 0 : e;
  }
  // From the bound address: the route is the one the socket would take.
  if (bound &&
      bind(fd, reinterpret_cast<const struct sockaddr*>(&local), tv_sockaddr_family_len(family)) != 0) {
    close(fd);
    return 0;
  }
  const int rc = tv_sock_connect(fd, peer);
  close(fd);
  return rc;
}

// Gives the earlier attempt up: a peer that may hold a session for it
// hears so from the old port, before the port goes (a failed attempt's
// notice may still be queued too), and nothing of it runs any more. A call
// waiting on it leaves once the attempt count moves on.
void give_up(qio_sock* s) {
  if (!qio_flag_test(s, QIO_F_ENDED) && !shutdown_started(&s->close)) qio_tell_peer_end(s);
  mgr_send_notice(s->mgr, s);
  qio_stop_all(s);
}

// Puts every per-attempt record back as at creation once an earlier
// attempt ran and is not up: sub-protocols, DTLS, counters, block sizes,
// the stream (or the chunked adapter), the descriptor's marks and the
// records its set-up negotiated. The options, records given out of band,
// the UDP endpoint, the descriptor and the adapter's kind stay. 0, or the
// chunked adapter's error.
int reset_attempt(qio_sock* s) {
  if (!earlier_attempt_ran(s)) return 0;
  QIO_LOG(4, "%snew attempt: the previous one's state is reset", s->prefix);
  // Every timer first: a record re-initialised while armed would corrupt
  // the manager's wheel.
  qio_stop_all(s);
  qio_flag_clr(s, QIO_F_CANCELLED);
  // The records a set-up negotiated (cookie handshake, DTLS) are that
  // session's; records the application gave out of band (neither ran) stay.
  if (s->hs.deadline != 0 || (s->dtls.flags & (DTLS_F_INIT | DTLS_F_CONVERSED)))
    opts_forget_negotiation(&s->opts);
  if (s->dtls.flags & DTLS_F_INIT) dtls_fini(&s->dtls);
  // Zero-filled until DTLS is set up: a DTLS attempt initialises it whole.
  s->dtls.flags = 0;
  handshake_reset(&s->hs);
  connini_reset(&s->connini);
  shutdown_reset(&s->close);
  ctrl_reset(&s->ctrl);
  tx_reset(&s->tx);
  rx_reset(&s->rx);
  memset(&s->rx_counters, 0, sizeof s->rx_counters);
  memset(&s->tx_counters, 0, sizeof s->tx_counters);
  qio_flag_clr(s, QIO_F_ENCRYPTED);
  s->state &= (uint8_t)~QIO_S_RATES_APPLIED;
  // The receive thread sizes its buffers from the payloads without the
  // socket mutex.
  __atomic_store_n(&s->in_payload, 0u, __ATOMIC_RELAXED);
  __atomic_store_n(&s->out_payload, 0u, __ATOMIC_RELAXED);
  s->in_block = s->out_block = 0;
  s->inactivity_warnings = 0;
  s->end_signalled = 0;
  s->end_errno = 0;
  if (!(s->io.flags & QIO_IO_F_INUSE)) return 0;
  // The manager's sweep looks at the stream under the list mutex (and the
  // stream's own), without the socket mutex.
  int rc = 0;
  tv_mutex_acquire(&s->mgr->list_mutex);
  stream_reset(&s->stream);
  if (qio_is_chunked(s))
    rc = cnk_init(s->cnk, &s->io, static_cast<qio_vio*>(s->opts.vios[0]),
                  static_cast<qio_vio*>(s->opts.vios[1]), s->prefix);
  tv_mutex_release(&s->mgr->list_mutex);
  if (rc != 0) QIO_LOG(1, "%sno chunked I/O adapter (error %d)", s->prefix, rc);
  return rc;
}

// Points the socket's UDP endpoint at peer for attempt *mine (io_mutex
// taken here). A retry on a socket the application did not bind gets a new
// UDP socket, and so a new port: the peer may still hold the given-up
// attempt's session for the old address, which would take the new
// handshake for its own. Another family needs a new socket anyway.
int point_endpoint(qio_sock* s, const struct sockaddr_storage* peer, bool retry, uint32_t* mine) {
  tv_mutex_acquire(&s->io_mutex);
  // Every connect starts an attempt: what an earlier one made and has not
  // sent yet stays behind (its keys, sequence numbers and data are gone
  // with it), before the descriptor changes. Nothing makes a datagram for
  // s meanwhile: that takes the socket mutex, held here.
  *mine = __atomic_add_fetch(&s->attempt, 1, __ATOMIC_ACQ_REL);
  bool keeps_port = false;
  if (s->dg.fd >= 0 && !(dg_flags(&s->dg) & DG_F_BOUND) &&
      (dg_addr_family(&s->dg) != peer->ss_family || retry)) {
    dg_close(&s->dg);
    __atomic_fetch_and(&s->dg.flags, ~(uint32_t)DG_F_CONNECTED, __ATOMIC_RELAXED);
  } else {
    keeps_port = s->dg.fd >= 0 && retry;
  }
  int rc = 0;
  if (s->dg.fd < 0 || (dg_flags(&s->dg) & DG_F_BOUND))
    rc = dg_setup_connector(&s->err, &s->dg, peer->ss_family, opts_udp_send_min(&s->opts),
                            opts_udp_send_max(&s->opts), opts_udp_recv_min(&s->opts),
                            opts_udp_recv_max(&s->opts));
  // Linux reports an ICMP port-unreachable (ECONNREFUSED) only on a
  // connected UDP socket; connected, the kernel also drops datagrams from
  // any other source. So the client's endpoint is fixed to its peer now.
  // A new attempt on the same socket re-points the endpoint and forgets
  // what the previous one saw.
  if (rc == 0 && !(dg_flags(&s->dg) & DG_F_CHILD)) {
    dg_refusals_reset(&s->dg);
    if (!(dg_flags(&s->dg) & DG_F_CONNECTED) || tv_sockaddr_cmp(&s->dg.peer, peer) != 0)
      rc = dg_connect(&s->err, &s->dg, peer);
  }
  // The port stays: what the kernel holds for it (until the connect above,
  // from the old peer too) came for the attempt given up, and would be read
  // under the new attempt's count.
  if (rc == 0 && keeps_port) dg_discard_pending(&s->dg);
  tv_mutex_release(&s->io_mutex);
  return rc;
}

// Starts what sets the session up: the DTLS exchange, the probing of a
// session agreed out of band, or the cookie handshake. 0 or the error.
int start_setup(qio_sock* s, const struct sockaddr_storage* peer) {
  if (opts_dtls_enabled(&s->opts)) {
    dtls_conf c = qio_dtls_conf(s);
    int rc = dtls_init(&s->dtls, s, 0, reinterpret_cast<const struct sockaddr*>(peer), nullptr, &c);
    if (rc != 0) return rc;
    dtls_start(&s->dtls);
  } else if (opts_isset(&s->opts, QIO_OPT_OFFER)) {
    dg_dontfragment(&s->dg, 1);
    if (qio_setup_sealing(s) != 0) {
      qio_session_fail(s, syserrno2quiberr(EPROTONOSUPPORT), "packet sealing is not available");
    } else {
      connini_start(&s->connini, (int32_t)opts_probe_rate_kbps(&s->opts), qio_deadline_ms(kConniniDeadlineMs),
                    opts_uuid_str(&s->opts));
    }
  } else {
    dg_dontfragment(&s->dg, 1);
    uint32_t none = 0;
    opts_set(&s->err, &s->opts, QIO_OPT_CIPHER, &none, sizeof none);
    qio_setup_sealing(s);
    handshake_client_start(&s->hs, qio_deadline_ms(kConnectDeadlineMs));
  }
  return 0;
}

}  // namespace

extern "C" {

int qio_call_refused(struct qio_sock* s) { return s->closing || mgr_stopping(s->mgr) ? ECONNABORTED : 0; }

int qio_attempt_start(struct qio_sock* s, const struct sockaddr_storage* peer, uint32_t* mine) {
  const bool retry = earlier_attempt_ran(s);
  if (retry) {
    if (int e = try_peer(s, peer)) {
      QIO_LOG(4, "%sretry refused before giving the attempt under way up (errno %d)", s->prefix, e);
      return e;
    }
    give_up(s);
  }
  memcpy(&s->peer_addr, peer, sizeof *peer);
  int rc = point_endpoint(s, peer, retry, mine);
  // A call still waiting on the given-up attempt leaves now.
  tv_cond_signal_all(&s->cond);
  // A new attempt: a code an earlier call recorded (a refused address or
  // option, a failed attempt) was reported then, and must not fail this one.
  if (rc == 0) s->err.code = 0;
  if (rc == 0) rc = reset_attempt(s);
  if (rc == 0) {
    char text[80] = "";
    size_t off = 0;
    tv_sockaddr_str_to((const struct sockaddr*)peer, text, sizeof text, &off,
                       TV_SA_FAMILY | TV_SA_ADDR | TV_SA_PORT);
    QIO_LOG(4, "%sConnecting to %s", s->prefix, text);
    memcpy(&s->dest, peer, sizeof *peer);
    qio_flag_set(s, QIO_F_CONNECTED);
    qio_set_path_family(s, peer);
    s->last_rx = mgr_tick(s->mgr);
    qio_start_setup_bound(s);
    qio_flag_clr(s, QIO_F_ENDED);
    s->end_signalled = 0;
    s->end_errno = 0;
    rc = start_setup(s, peer);
  }
  if (rc != 0) {
    memset(&s->peer_addr, 0, sizeof s->peer_addr);
    qio_flag_clr(s, QIO_F_CONNECTED);
    if (retry) {
      // The given-up attempt has ended: whoever watches the descriptor (or
      // asks SO_ERROR) learns it, and nothing of the socket is polled.
      qio_session_fail(s, QIO_CODE_ABORT, "attempt given up by a retry that could not start");
      qio_stop_all(s);
      mgr_add_inactive(s->mgr, s);
    }
    return rc;
  }
  qio_arm_inactivity(s);
  mgr_add_active(s->mgr, s);
  return 0;
}

void qio_attempt_end_if_refused(struct qio_sock* s) {
  if (qio_flag_test(s, QIO_F_SERVER) || s->children || !qio_flag_test(s, QIO_F_CONNECTED) ||
      qio_flag_test(s, QIO_F_ENDED) || connini_duplex(&s->connini))
    return;
  tv_mutex_acquire(&s->io_mutex);
  const bool refused = dg_refused_persistently(&s->dg);
  const uint32_t count = s->dg.refused;
  tv_mutex_release(&s->io_mutex);
  if (!refused) return;
  QIO_LOG(4, "%sset-up refused %u times with nothing heard from the peer", s->prefix, count);
  // As the handshake's deadline reports a refused peer.
  s->err.code = 0;
  qio_session_fail(s, QIO_CODE_REFUSED, quib_errno2str(QIO_CODE_REFUSED));
  qio_stop_all(s);
}

int qio_attempt_wait(struct qio_sock* s, uint32_t mine) {
  for (;;) {
    // Given up by another call, which owns the socket now.
    if (__atomic_load_n(&s->attempt, __ATOMIC_ACQUIRE) != mine) return ECANCELED;
    if (qio_flag_test(s, QIO_F_ENDED)) {
      int err = qio_code_to_errno(s->err.code);
      s->err.code = 0;
      // The receive thread sets the marks under the stream mutex.
      tv_mutex_acquire(&s->stream.mutex);
      fdev_clr_r(&s->fdev);
      tv_mutex_release(&s->stream.mutex);
      if (qio_call_refused(s)) return ECONNABORTED;
      return err ? err : ECONNRESET;
    }
    // Closed before it was up: the close ends the session on its own.
    if (s->aborted) return ECONNABORTED;
    if (mgr_stopping(s->mgr)) {
      qio_session_fail(s, QIO_CODE_ABORT, "ended at library stop");
      qio_stop_all(s);
      continue;
    }
    if (s->err.code != 0) return qio_code_to_errno(s->err.code);
    if (s->connini.peer_stop_seen && s->connini.stop_acked) return 0;
    tv_cond_timedwait_ms(&s->cond, 100);
  }
}

int qio_attempt_leave(struct qio_sock* s, uint32_t mine, int err) {
  if (__atomic_load_n(&s->attempt, __ATOMIC_ACQUIRE) == mine) {
    // DTLS carried only the negotiation.
    if (!qio_flag_test(s, QIO_F_SERVER) && (s->dtls.flags & DTLS_F_INIT)) {
      dtls_stop(&s->dtls);
      dtls_fini(&s->dtls);
    }
    // Taken off the polled list before the mutex goes: a retry from
    // another thread may put it back on at once. A close let its session go
    // on to tell the peer: it stays polled until it ends.
    if (err != 0 && !(s->aborted && !qio_flag_test(s, QIO_F_ENDED))) mgr_add_inactive(s->mgr, s);
  }
  tv_mutex_release(&s->mutex);
  qio_test_call_point(s, "left");
  if (err == 0) return 0;
  errno = err;
  return -1;
}

}  // extern "C"
