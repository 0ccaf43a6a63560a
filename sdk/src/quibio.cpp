/*
 * quibio.cpp - the library's socket interface: start and end of the
 * library, creation and disposal of socket records, bind, listen, accept,
 * connect, send, receive, shutdown, close, the STATS and INACTIVITY timers,
 * and the option, control and log calls. A connect attempt's own life
 * (retry, reset, wait) is attempt.cpp's.
 *
 * API calls run on the application's threads and take the socket mutex
 * around their protocol work; disposal runs on the manager's threads.
 * Addresses and option values come from the application.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <vector>

#include "attempt.h"
#include "dtls.h"
#include "log.h"
#include "mgr.h"
#include "platform.h"
#include "quibio.h"
#include "resolve.h"
#include "session_log.h"
#include "sock.h"
#include "tv_log.h"
#include "tv_sock.h"
#include "tv_time.h"

namespace {

int32_t g_nxt_id = 0;  // g_fs_mutex; 0 while not initialised
tv_mutex g_fs_mutex;
qio_mgr* g_mgr = nullptr;
int g_extra_trace = 0;

constexpr uint64_t kInactivityEndMs = 60000;
constexpr uint64_t kInactivityStepMs = 12000;
constexpr uint64_t kInactivityTickMs = 1000;
constexpr int32_t kCodeConnTimeout = 30;
constexpr int32_t kCodeBadArg = 112;
constexpr int32_t kCodeAccept = 127;
constexpr int32_t kCodeNoMem = 26;
constexpr int32_t kCodeBindAddr = 43;

bool lib_ready() {
  tv_mutex_acquire(&g_fs_mutex);
  bool ready = g_nxt_id != 0;
  tv_mutex_release(&g_fs_mutex);
  return ready;
}

socklen_t family_len(int family) { return tv_sockaddr_family_len(family); }

// Copies an address out by the family-length rule.
void copy_addr_out(const struct sockaddr_storage* src, struct sockaddr* addr, unsigned* len) {
  if (addr == nullptr || len == nullptr) return;
  unsigned flen = family_len(src->ss_family);
  unsigned n = *len < flen ? *len : flen;
  memcpy(addr, src, n);
  *len = flen;
}

// Before both directions are up, the watchdog also ends a set-up that
// outlived its bound: repeats of the handshake restart the probing's
// deadline, so only a deadline that nothing received moves ends every
// set-up.
bool setup_overdue(qio_sock* s, uint64_t now) {
  if (connini_duplex(&s->connini) || s->setup_deadline == 0 || now < s->setup_deadline) return false;
  char why[96];
  snprintf(why, sizeof why, "Session not set up within %u seconds",
           (unsigned)((s->setup_deadline - s->setup_start) / 1000));
  qio_session_fail(s, kCodeConnTimeout, why);
  return true;
}

// How long a session closed during its set-up, whose peer may be up, waits
// for the rest of its set-up (a stop-ack in flight; the stop is resent
// every 300 ms) before it tells its peer through the close exchange. The
// whole close keeps the close exchange's deadline, counted from the close.
constexpr uint64_t kLateSetupMs = 1000;

// The close of a session closed during its set-up is due (INACTIVITY
// timer, socket mutex held): its directions did not come up in time. The
// moment is spent once it has passed, whatever the session did meanwhile.
bool late_close_due(qio_sock* s, uint64_t now) {
  if (s->close_by == 0 || now < s->close_by) return false;
  const uint64_t close_by = s->close_by;
  s->close_by = 0;
  if (connini_duplex(&s->connini) || shutdown_started(&s->close)) return false;
  connini_stop(&s->connini);
  _shutdown_start(s);
  // The whole close keeps the exchange's deadline, counted from the close;
  // a run that comes later than that still tells the peer, with one resend
  // interval for its answer.
  uint64_t end = close_by - kLateSetupMs + QIO_CLOSE_DEADLINE_MS;
  if (end < now + SHUT_RESEND_MS) end = now + SHUT_RESEND_MS;
  if (s->close.deadline > end) s->close.deadline = end;
  return true;
}

// Ends a session with a reset both ways (socket mutex held): the local
// stream fails with `err`, nothing more of it leaves, and the close exchange
// tells the peer, whose receive direction is then incomplete and so fails
// with ECONNRESET instead of ending.
void end_with_reset(qio_sock* s, int err) {
  if (!qio_is_chunked(s)) stream_fail(&s->stream, err);
  _shutdown_start(s);
}

void inactivity_tmr(void* arg, cmn_dg_list* replies, qio_timer* t) {
  qio_sock* s = static_cast<qio_sock*>(arg);
  uint64_t now = mgr_tick(s->mgr);
  uint64_t last = s->last_rx;
  const uint64_t end_ms = qio_deadline_ms(kInactivityEndMs);
  const uint64_t step_ms = qio_deadline_ms(kInactivityStepMs);
  if (setup_overdue(s, now) || late_close_due(s, now)) return;
  // Refusals a send took from the receive thread end a set-up here.
  qio_attempt_end_if_refused(s);
  if (qio_flag_test(s, QIO_F_ENDED)) return;
  // The path stopped passing the session's blocks while its peer still
  // answers: each datagram of the peer feeds the watchdog, so the session
  // would hold its applications for good.
  // Nothing reset this side: it reads what a TCP sender on a black hole
  // reads.
  if (!shutdown_started(&s->close) && tx_path_check(&s->tx, replies)) {
    end_with_reset(s, ETIMEDOUT);
    return;
  }
  if (now < last + 100) {
    s->inactivity_warnings = 0;
  } else if (now > last + end_ms) {
    quib_error_noclobber(&s->err, kCodeConnTimeout, "%sConnection timed out after %u seconds", s->prefix,
                         (unsigned)((now - last) / 1000));
    qio_session_fail(s, kCodeConnTimeout, nullptr);
    return;
  } else if (now > last + (uint64_t)s->inactivity_warnings * step_ms) {
    s->inactivity_warnings = (uint16_t)(s->inactivity_warnings + 1);
    if (s->inactivity_warnings >= 2)
      QIO_LOG(2, "%sHave not received a packet for %u seconds.", s->prefix, (unsigned)((now - last) / 1000));
  }
  uint64_t next = now + qio_deadline_ms(kInactivityTickMs);
  // A set-up ends at its bound, not up to a tick later.
  if (!connini_duplex(&s->connini) && s->setup_deadline != 0 && s->setup_deadline < next)
    next = s->setup_deadline;
  if (!connini_duplex(&s->connini) && s->close_by != 0 && s->close_by < next) next = s->close_by;
  // Never at or before this run: the send thread would take it again at
  // the same moment.
  if (next <= now) next = now + 1;
  qio_timer_add(s->mgr, t, next);
}

// Each started direction's statistics line, the sender's first.
void log_stats_lines(qio_sock* s) {
  char b[QUIB_STATS_LINE_SIZE];
  if (tx_started(&s->tx)) {
    quib_tx_stats_to_str(s, mgr_tick(s->mgr), b, sizeof b);
    QIO_LOG(3, "%s%s", s->prefix, b);
  }
  if (rx_started(&s->rx)) {
    quib_rx_stats_to_str(s, mgr_tick(s->mgr), b, sizeof b);
    QIO_LOG(3, "%s%s", s->prefix, b);
  }
}

void stats_tmr(void* arg, cmn_dg_list*, qio_timer* t) {
  qio_sock* s = static_cast<qio_sock*>(arg);
  log_stats_lines(s);
  qio_timer_add(s->mgr, t, mgr_tick(s->mgr) + opts_log_stats_interval(&s->opts));
}

// Option 37 with at least one callback record selects the chunked adapter.
bool wants_chunks(const qio_sock* s) {
  return opts_isset(&s->opts, QIO_OPT_VIOS) && (s->opts.vios[0] != nullptr || s->opts.vios[1] != nullptr);
}

void idle_stream_fini(qio_sock* s) {
  qio_io_adapter a{};
  a.context = &s->stream;
  stream_fini(&a);
}

// The next block the application takes: where a local end of the receive
// direction falls.
uint64_t stream_next_read(qio_sock* s) {
  if (!(s->io.flags & QIO_IO_F_INUSE)) return 0;
  if (qio_is_chunked(s)) return cnk_rx_base(s->cnk);
  tv_mutex_acquire(&s->stream.mutex);
  uint64_t n = s->stream.rx_next;
  tv_mutex_release(&s->stream.mutex);
  return n;
}

// A client whose set-up (handshake, DTLS exchange or probing) runs and has
// not brought both directions up.
bool still_connecting(const qio_sock* s) {
  if (qio_flag_test(s, QIO_F_SERVER) || !qio_flag_test(s, QIO_F_CONNECTED)) return false;
  const quib_connini& c = s->connini;
  if (connini_duplex(&c)) return false;
  if (s->hs.state == HS_INIT_SENT || s->hs.state == HS_ECHO_SENT) return true;
  // Started, its first init not sent yet.
  if (s->hs.state == HS_IDLE && s->hs.deadline != 0 && !shutdown_started(&s->close)) return true;
  // A DTLS client before its session starts: its handshake, or the wait
  // for the server's offer.
  if ((s->dtls.flags & DTLS_F_INIT) && !(c.state & CONNINI_F_RUNNING)) return true;
  return (c.state & CONNINI_F_RUNNING) && !(c.state & CONNINI_F_STOPPED);
}

// The peer's session may already be up, and so in its application's
// hands: this side has sent its stop (the peer's read direction comes up
// with it, and a server's session then waits to be accepted) or answered
// the peer's. Until then a close that ends the set-up loses nothing.
bool peer_may_be_up(const qio_sock* s) { return s->connini.stops_sent > 0 || s->connini.peer_stop_seen; }

// Closes a session whose set-up has not brought both directions up but
// whose peer may be up (socket mutex held): the set-up goes on, so that
// the end of stream reaches the peer once the directions are up, and the
// close exchange follows; when they are not up in time, the close exchange
// tells the peer at once.
void close_before_up(qio_sock* s) {
  // A close exchange already under way (the peer's close came first) tells
  // the peer and ends within its own deadline.
  if (shutdown_started(&s->close)) return;
  const uint64_t now = mgr_tick(s->mgr);
  s->close_by = now + kLateSetupMs;
  rx_set_end(&s->rx, stream_next_read(s));
  tx_notify(&s->tx);
  qio_timer_add(s->mgr, &s->inactivity_timer, s->close_by);
}

// Ends a set-up that nobody will use (socket mutex held): its timers
// would hold the record and its UDP socket until their deadlines. A client
// tells a server that may hold a session for it, so that the server's
// session ends too.
void cancel_setup(qio_sock* s) {
  qio_tell_peer_end(s);
  qio_session_fail(s, 0, nullptr);
  qio_stop_all(s);
}

// Holds a socket for the run of an API call: a close from another thread
// leaves the record to the manager, which frees it only once every call
// inside it has left. `point` names the call to the test hook, which sees
// it once the record is held; `waits`: the call waits for a set-up.
class CallHold {
 public:
  CallHold(qio_sock* s, const char* point, bool waits = false) : s_(s), waits_(waits) {
    mgr_hold_call(s_->mgr, s_, waits_);
    qio_test_call_point(s_, point);
  }
  ~CallHold() { mgr_release_call(s_->mgr, s_, waits_); }
  CallHold(const CallHold&) = delete;
  CallHold& operator=(const CallHold&) = delete;

 private:
  qio_sock* s_;
  bool waits_;
};

// A close has begun, perhaps from another thread while a call holds the
// socket: what the call is left with is the close's, not the peer's.
bool closing(const qio_sock* s) { return __atomic_load_n(&s->closing, __ATOMIC_ACQUIRE) != 0; }

// For the calls that answer through errno: a closed handle, as a closed
// descriptor answers.
bool refuse_closed(const qio_sock* s) {
  if (!closing(s)) return false;
  errno = EBADF;
  return true;
}

void set_closed(qio_sock* s) {
  tv_mutex_acquire(&s->mgr->list_mutex);
  qio_flag_set(s, QIO_F_CLOSED);
  tv_mutex_release(&s->mgr->list_mutex);
}

// The socket's failure as errno for send/recv once the session is over:
// the one the stream was failed with (a reset, a black hole) first, also
// when the end has shut the write side since.
int ended_errno(qio_sock* s, int fallback) {
  tv_mutex_acquire(&s->stream.mutex);
  const int failed = s->stream.error;
  tv_mutex_release(&s->stream.mutex);
  if (failed != 0) return failed;
  // The manager's threads write the close's flags under the socket mutex.
  tv_mutex_acquire(&s->mutex);
  int e = qio_flag_test(s, QIO_F_ENDED) && !(s->close.flags & SHUT_F_FINISHED) ? s->end_errno : 0;
  tv_mutex_release(&s->mutex);
  return e ? e : fallback;
}

int set_u32_opt(qio_sock* s, int id, uint32_t v) { return opts_set(&s->err, &s->opts, id, &v, sizeof v); }

// A negotiation record encoded in the socket's format into value (*len in:
// its size, out: the bytes written). Socket mutex held.
int encode_record(qio_sock* s, quib_tlv* rec, void* value, int* len) {
  if (rec == nullptr) return ENOMEM;
  int32_t n = *len;
  int rc = quib_tlv_encode(rec, (int)opts_negotiation_binfmt(&s->opts), static_cast<uint8_t*>(value), &n);
  if (rc == 0) *len = n;
  return rc;
}

}  // namespace

extern "C" {

/* ---- Library ---- */

qio_mgr* qio_global_mgr(void) { return g_mgr; }

int qio_lib_init(void) {
  if (g_mgr != nullptr) return 0;
  tv_mutex_init(&g_fs_mutex);
  tv_time_init();
  quib_sec_lib_init();
  qio_mgr* m = qio_mgr_create();
  if (m == nullptr) return errno;
  int rc = dtls_module_init();
  if (rc != 0) {
    qio_mgr_dispose(&m);
    return rc;
  }
  tv_mutex_acquire(&g_fs_mutex);
  g_nxt_id = 1;
  tv_mutex_release(&g_fs_mutex);
  g_mgr = m;
  mgr_start(m);
  return 0;
}

// Sockets still listed that the application never closed.
static uint32_t never_closed(qio_mgr* m) {
  uint32_t n = 0;
  tv_mutex_acquire(&m->list_mutex);
  for (qio_link* head : {&m->active, &m->inactive, &m->dispose})
    for (qio_link* l = head->next; l != head; l = l->next)
      if (!qio_flag_test(qio_sock_of_mgr_link(l), QIO_F_CLOSED)) ++n;
  tv_mutex_release(&m->list_mutex);
  return n;
}

void qio_lib_fini(void) {
  if (g_mgr == nullptr) return;
  tv_mutex_acquire(&g_fs_mutex);
  g_nxt_id = 0;
  tv_mutex_release(&g_fs_mutex);
  qio_mgr_stop(g_mgr);
  // The stop is bounded rather than waiting for them: such sockets keep
  // their records and descriptors and must not be used any more.
  if (uint32_t left = never_closed(g_mgr))
    QIO_LOG(1, "qio_lib_fini: %u sockets the application never closed are left open", left);
  qio_mgr_dispose(&g_mgr);
  dtls_module_fini();
  tv_mutex_destroy(&g_fs_mutex);
}

const char* qio_lib_version(void) { return "1.0.0.434"; }

/* ---- Records ---- */

qio_sock* qio_create(qio_mgr* mgr, const quib_opts* defaults) {
  if (mgr == nullptr) mgr = g_mgr;
  if (mgr == nullptr || !lib_ready()) {
    errno = EINVAL;
    return nullptr;
  }
  if (defaults == nullptr) defaults = &mgr->defaults;
  qio_sock* s = static_cast<qio_sock*>(calloc(1, sizeof(qio_sock)));
  if (s == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  tv_mutex_init(&s->mutex);
  tv_mutex_init(&s->io_mutex);
  tv_cond_init(&s->cond, &s->mutex);
  qio_link_init(&s->mgr_link);
  qio_link_init(&s->accept_link);
  qio_link_init(&s->accept_list);

  tv_mutex_acquire(&g_fs_mutex);
  s->id = g_nxt_id++;
  tv_mutex_release(&g_fs_mutex);
  s->proto[0] = 0x000200BF;
  s->proto[1] = 0x00040000;
  s->proto[2] = 0;
  s->proto[3] = 0x00040000;
  s->owner = s;
  s->mgr = mgr;
  s->vlinks = &mgr->vlinks;
  snprintf(s->prefix, sizeof s->prefix, "%u:", (unsigned)s->id);
  s->err.prefix = s->prefix;

  handshake_init(&s->hs, s);
  connini_init(&s->connini, s);
  pprocess_init(&s->pp, s, &s->pp_counters);
  dg_init(&s->dg, s, s->prefix);
  opts_init(&s->opts, defaults, s->prefix);
  shutdown_init(&s->close, s);
  fdev_init(&s->fdev);
  ctrl_init(&s->ctrl, s, &s->tx, &s->rx);
  tx_init(&s->tx, s);
  s->tx.counters = &s->tx_counters;
  s->tx.io = &s->io;
  s->tx.opts = &s->opts;
  s->tx.ctrl = &s->ctrl;
  rx_init(&s->rx, s);
  s->rx.counters = &s->rx_counters;
  s->rx.io = &s->io;
  s->rx.opts = &s->opts;
  s->rx.ctrl = &s->ctrl;

  qio_timer_init(&s->stats_timer, s, s, "STATS", stats_tmr);
  s->last_rx = mgr_tick(mgr);
  qio_start_setup_bound(s);  // a child's counts from here; a client's from its connect
  qio_timer_init(&s->inactivity_timer, s, s, "INACTIVITY", inactivity_tmr);

  int rc = fdev_open(&s->fdev);
  if (rc != 0) {
    qio_dispose(&s);
    errno = rc;
    return nullptr;
  }
  return s;
}

void qio_dispose(qio_sock** ps) {
  if (ps == nullptr || *ps == nullptr) return;
  qio_sock* s = *ps;
  qio_flag_set(s, QIO_F_DISPOSING);
  if (!qio_flag_test(s, QIO_F_CLOSED)) qio_close(s);
  QIO_LOG(4, "%sfini", s->prefix);

  qio_stop_all(s);
  log_stats_lines(s);

  tx_fini(&s->tx);
  rx_fini(&s->rx);
  opts_fini(&s->opts);
  if ((s->io.flags & QIO_IO_F_INUSE) && s->io.fini) s->io.fini(&s->io);
  if (qio_is_chunked(s)) idle_stream_fini(s);
  cnk_free(s->cnk);
  s->cnk = nullptr;
  dg_close(&s->dg);
  handshake_fini(&s->hs);
  pprocess_fini(&s->pp);
  dtls_fini(&s->dtls);
  // The wheel links an armed timer in place: one left there would run on
  // freed memory. The stops above take each off; one that a stop skipped
  // is a fault, mended here and named.
  qio_timer* const timers[] = {&s->hs.retry_timer, &s->hs.rotate_timer,   &s->connini.timer,
                               &s->close.timer,    &s->dtls.tmr,          &s->dtls.tkt_tmr,
                               &s->rx.rex_timer,   &s->rx.periodic_timer, &s->tx.timer,
                               &s->ctrl.timer,     &s->stats_timer,       &s->inactivity_timer};
  for (qio_timer* t : timers) {
    // A DTLS record never set up has no owner: its timers were never bound.
    if (t->owner != nullptr && qio_timer_del(s->mgr, t))
      QIO_LOG(1, "%stimer %s still armed at disposal", s->prefix, t->name);
  }

  qio_link_remove(&s->mgr_link);
  qio_link_remove(&s->accept_link);
  fdev_fini(&s->fdev);
  tv_cond_destroy(&s->cond);
  tv_mutex_destroy(&s->mutex);
  tv_mutex_destroy(&s->io_mutex);

  if (s->children) {
    qio_dispose_childinfo(s->children);
    s->children = nullptr;
  } else if (s->parent && s->parent->children) {
    qio_rm_child(s->parent->children, s);
  }
  free(s);
  *ps = nullptr;
}

int qio_usr_init(qio_sock* s) {
  if (s->io.flags & QIO_IO_F_INUSE) return 0;
  s->io.flags |= QIO_IO_F_INUSE;
  bool chunked = wants_chunks(s);
  // A chunked session still gets an idle stream record: the end of a
  // session (stream_fail) and the readiness paths look at it, and it never
  // holds data. Its own operation table is thrown away.
  qio_io_adapter idle{};
  int rc = stream_init(&s->stream, chunked ? &idle : &s->io, &s->fdev, s->prefix);
  if (rc == 0 && chunked) {
    if (s->cnk == nullptr) s->cnk = cnk_alloc();
    rc = s->cnk ? cnk_init(s->cnk, &s->io, static_cast<qio_vio*>(s->opts.vios[0]),
                           static_cast<qio_vio*>(s->opts.vios[1]), s->prefix)
                : ENOMEM;
    if (rc != 0) {
      QIO_LOG(1, "%sno chunked I/O adapter (error %d)", s->prefix, rc);
      idle_stream_fini(s);
    }
  }
  if (rc != 0) {
    s->io.flags &= (uint8_t)~QIO_IO_F_INUSE;
    return rc;
  }
  // The manager's sweep looks at the stream without the socket mutex.
  __atomic_store_n(&s->io_ready, 1, __ATOMIC_RELEASE);
  return 0;
}

int qio_setup_sealing(qio_sock* s) {
  tv_mutex_acquire(&s->io_mutex);
  int rc = pprocess_setup_sec(&s->pp, opts_uuid_str(&s->opts), opts_security_params(&s->opts));
  tv_mutex_release(&s->io_mutex);
  return rc;
}

dtls_conf qio_dtls_conf(qio_sock* s) {
  dtls_conf c{};
  c.ciphers = opts_dtls_ciphers(&s->opts);
  c.cert = opts_dtls_certificate(&s->opts);
  c.key = opts_dtls_key(&s->opts);
  c.chain = opts_dtls_cert_chain(&s->opts);
  c.ca = opts_dtls_ca(&s->opts);
  c.verify_host = opts_dtls_verify_host(&s->opts);
  return c;
}

bool qio_is_chunked(const qio_sock* s) {
  return s->cnk != nullptr && (s->io.flags & QIO_IO_F_INUSE) && s->io.context == s->cnk;
}

bool qio_can_dispose(qio_sock* s) {
  uint8_t f = qio_flags(s);
  if (!(f & QIO_F_CLOSED) || (f & QIO_F_DISPOSING)) return false;
  if (mgr_in_use(s->mgr, s)) return false;
  if (s->children) {
    tv_mutex_acquire(&s->children->mutex);
    uint32_t n = s->children->count;
    tv_mutex_release(&s->children->mutex);
    return n == 0;
  }
  return !((f & QIO_F_CONNECTED) && !(f & QIO_F_ENDED));
}

void qio_force_end(qio_sock* s) {
  tv_mutex_acquire(&s->mutex);
  if (!qio_flag_test(s, QIO_F_ENDED)) {
    // What it waited for, so a session that never ends can be traced.
    QIO_LOG(2, "%ssession still open at library stop, ending it (flags 0x%x hs %u close 0x%x tx %s rx %s)",
            s->prefix, (unsigned)qio_flags(s), (unsigned)s->hs.state, (unsigned)s->close.flags,
            tx_is_done(&s->tx) ? "done" : "busy", rx_is_done(&s->rx) ? "done" : "busy");
    qio_session_fail(s, QIO_CODE_ABORT, "ended at library stop");
  }
  qio_stop_all(s);
  tv_mutex_release(&s->mutex);
}

int qio_code_to_errno(int32_t code) {
  switch (code) {
    case 0: return 0;
    case 30: return ETIMEDOUT;
    // A path that stopped passing the session's data: what a TCP sender
    // on a black hole reads.
    case QIO_CODE_DATA_TIMEOUT: return ETIMEDOUT;
    case 33: return ECONNREFUSED;
    default: return ECONNRESET;
  }
}

void qio_start_setup_bound(qio_sock* s) {
  s->setup_start = mgr_tick(s->mgr);
  s->setup_deadline = s->setup_start + qio_deadline_ms(QIO_SETUP_BOUND_MS);
}

void qio_arm_inactivity(qio_sock* s) { cmn_timer_add_imminent(s->mgr, &s->inactivity_timer); }

void qio_arm_stats(qio_sock* s) {
  qio_timer_add(s->mgr, &s->stats_timer, mgr_tick(s->mgr) + opts_log_stats_interval(&s->opts));
}

void qio_stop_all(qio_sock* s) {
  ctrl_stop(&s->ctrl);
  shutdown_stop(&s->close);
  tx_stop(&s->tx);
  rx_stop(&s->rx);
  connini_stop(&s->connini);
  dtls_stop(&s->dtls);
  handshake_stop(&s->hs);
  qio_timer_del(s->mgr, &s->inactivity_timer);
  qio_timer_del(s->mgr, &s->stats_timer);
}

void qio_close_unaccepted(qio_sock* child) {
  tv_mutex_acquire(&child->mutex);
  if (qio_flag_test(child, QIO_F_ENDED)) {
    qio_stop_all(child);
  } else if (!child->connini.peer_stop_seen) {
    // Never acceptable: its client has sent nothing yet. A set-up nobody
    // will use would hold the record, and with it the listener and its
    // port, until its deadlines.
    cancel_setup(child);
  } else if (!connini_duplex(&child->connini)) {
    // Its client may already be up: the close exchange tells it now, and
    // ends within its own deadline if the client is gone.
    _shutdown_start(child);
  } else {
    // Nobody took the connection: its client reads a reset, as a TCP
    // client of a closed listener does, not an end of stream.
    end_with_reset(child, ECONNRESET);
  }
  tv_mutex_release(&child->mutex);
  if ((child->io.flags & QIO_IO_F_INUSE) && child->io.shutdown) child->io.shutdown(&child->io, 2);
  tv_mutex_acquire(&child->mutex);
  if (!qio_flag_test(child, QIO_F_ENDED)) tx_notify(&child->tx);
  tv_mutex_release(&child->mutex);
  set_closed(child);
}

/* ---- Sockets ---- */

QIO_SOCKET qio_create_socket(qio_mgr* mgr) {
  qio_sock* s = qio_create(mgr, nullptr);
  if (s) mgr_add_inactive(s->mgr, s);
  return s;
}

QIO_SOCKET qio_socket(int family, int type, int protocol) {
  if (family != AF_INET && family != AF_INET6) {
    errno = EAFNOSUPPORT;
    return QIO_INVALID_SOCKET;
  }
  if (type != SOCK_STREAM) {
    errno = EPROTOTYPE;
    return QIO_INVALID_SOCKET;
  }
  if (protocol != 6) {
    errno = EPROTONOSUPPORT;
    return QIO_INVALID_SOCKET;
  }
  return qio_create_socket(nullptr);
}

int qio_bind(QIO_SOCKET s, const struct sockaddr* addr, unsigned len) {
  if (s == nullptr) {
    errno = EBADF;
    return -1;
  }
  CallHold hold(s, "qio_bind");
  if (refuse_closed(s)) return -1;
  struct sockaddr_storage a;
  memset(&a, 0, sizeof a);
  tv_mutex_acquire(&s->mutex);
  // A socket binds once, as a system socket does: a second bind would
  // replace a descriptor that is still open (a listener's stays in the
  // receive thread's set). Bound, listening, connected or a child: refused,
  // nothing changed.
  if (s->dg.fd >= 0 || (dg_flags(&s->dg) & DG_F_BOUND)) {
    tv_mutex_release(&s->mutex);
    errno = EINVAL;
    return -1;
  }
  if (addr != nullptr && len > 0) {
    if (len > QIO_SA_LEN) {
      tv_mutex_release(&s->mutex);
      errno = EINVAL;
      return -1;
    }
    memcpy(&a, addr, len);
  } else {
    if (!opts_isset(&s->opts, QIO_OPT_ROLE)) set_u32_opt(s, QIO_OPT_ROLE, QIO_ROLE_SERVER);
    QIO_LOG(4, "%sbind: No address specified. Using conf.", s->prefix);
    int rc = opts_bindaddr(&a, &s->opts);
    if (rc != 0) {
      quib_error(&s->err, kCodeBindAddr, "Error parsing bindaddr");
      tv_mutex_release(&s->mutex);
      errno = rc;
      return -1;
    }
  }
  int rc = dg_bind(&s->err, &s->dg, &a, opts_port_range(&s->opts), opts_port_reuse(&s->opts),
                   opts_udp_send_min(&s->opts), opts_udp_send_max(&s->opts), opts_udp_recv_min(&s->opts),
                   opts_udp_recv_max(&s->opts));
  if (rc != 0) {
    int e = s->err.os_error ? s->err.os_error : rc;
    tv_mutex_release(&s->mutex);
    errno = e;
    return -1;
  }
  s->family = dg_addr_family(&s->dg);
  s->hdr_size = tv_sockaddr_hdr_size(s->family);
  tv_mutex_release(&s->mutex);
  return 0;
}

int qio_listen(QIO_SOCKET s) {
  if (s == nullptr) {
    errno = EBADF;
    return -1;
  }
  CallHold hold(s, "qio_listen");
  if (refuse_closed(s)) return -1;
  tv_mutex_acquire(&s->mutex);
  int err = 0;
  if (!(dg_flags(&s->dg) & DG_F_BOUND)) {
    QIO_LOG(1, "%smust bind before listen", s->prefix);
    err = EDESTADDRREQ;
  } else {
    if (!opts_isset(&s->opts, QIO_OPT_ROLE)) set_u32_opt(s, QIO_OPT_ROLE, QIO_ROLE_SERVER);
    if (opts_role(&s->opts) != QIO_ROLE_SERVER) {
      quib_error(&s->err, syserrno2quiberr(EINVAL), "Listen mode only available for server.");
      err = EINVAL;
    }
  }
  if (err == 0) err = qio_usr_init(s);
  if (err == 0) {
    dg_setup_listener(&s->dg);
    if (s->children == nullptr) s->children = qio_new_childinfo();
    if (s->children == nullptr) {
      quib_error(&s->err, kCodeNoMem, "%slisten: no memory for the child table", s->prefix);
      err = ENOMEM;
    }
  }
  if (err == 0) {
    qio_flag_set(s, QIO_F_SERVER);
    s->state |= QIO_S_LISTENING;
    dg_dontfragment(&s->dg, 1);
    if (opts_dtls_enabled(&s->opts)) {
      dtls_conf c = qio_dtls_conf(s);
      int rc = dtls_init(&s->dtls, s, 1, nullptr, nullptr, &c);
      if (rc != 0) {
        err = rc;
      } else {
        dtls_start(&s->dtls);
      }
    } else {
      set_u32_opt(s, QIO_OPT_CIPHER, 0);
    }
  }
  if (err == 0) {
    handshake_server_start(&s->hs);
    mgr_add_active(s->mgr, s);
    char name[53] = "";
    dg_name_s(&s->dg, name, sizeof name);
    QIO_LOG(3, "%sQUIB Listening [%s]", s->prefix, name);
  }
  tv_mutex_release(&s->mutex);
  if (err != 0) {
    errno = err;
    return -1;
  }
  return 0;
}

QIO_SOCKET qio_accept(QIO_SOCKET s, struct sockaddr* addr, unsigned* len) {
  if (s == nullptr) return QIO_INVALID_SOCKET;
  CallHold hold(s, "qio_accept");
  if (refuse_closed(s)) return QIO_INVALID_SOCKET;
  qio_sock* child = nullptr;
  int err = 0;
  tv_mutex_acquire(&s->mutex);
  if ((s->state & QIO_S_LISTENING) && !(s->state & QIO_S_DTLS_INVALID)) {
    if (!qio_link_empty(&s->accept_list)) {
      qio_link* l = s->accept_list.next;
      child = qio_sock_of_accept_link(l);
      qio_flag_set(child, QIO_F_ACCEPTED);
      qio_link_remove(l);
    }
  } else if (closing(s)) {
    // A close overtook the call: answer as a closed descriptor would.
    err = EBADF;
  } else {
    quib_error(&s->err, kCodeAccept, "%s",
               (s->state & QIO_S_LISTENING) ? "Unable to accept with invalid DTLS options"
                                            : "Cannot accept on non-listening socket");
    err = EINVAL;
  }
  if (qio_link_empty(&s->accept_list)) fdev_clr_r(&s->fdev);
  tv_mutex_release(&s->mutex);
  QIO_LOG(4, "%saccepting [%s]", s->prefix, child ? child->prefix : "NONE");
  if (err != 0) {
    errno = err;
    return QIO_INVALID_SOCKET;
  }
  if (child) copy_addr_out(&child->peer_addr, addr, len);
  return child;
}

int qio_connect(QIO_SOCKET s, const struct sockaddr* addr, unsigned len) {
  if (s == nullptr) {
    errno = EBADF;
    return -1;
  }
  CallHold hold(s, "held", true);
  tv_mutex_acquire(&s->mutex);
  int fam = addr ? addr->sa_family : AF_UNSPEC;
  unsigned need = (fam == AF_INET || fam == AF_INET6 || fam == AF_UNIX) ? family_len(fam) : 0;
  int ue = qio_call_refused(s);
  // A session that is up is connected: a new attempt would re-point it.
  if (ue == 0 && connini_duplex(&s->connini) && !qio_flag_test(s, QIO_F_ENDED)) ue = EISCONN;
  // A listener, its child or an inline responder serves a peer on a
  // descriptor that is not a client's (a child's is its listener's).
  if (ue == 0 && (s->children != nullptr || s->parent != nullptr || qio_flag_test(s, QIO_F_SERVER) ||
                  (s->state & QIO_S_LISTENING)))
    ue = EISCONN;
  if (ue == 0 && (need == 0 || len < need)) {
    quib_error(&s->err, kCodeBadArg, "qio_connect: bad address argument.");
    ue = EINVAL;
  }
  if (ue == 0) ue = qio_usr_init(s);
  uint32_t mine = 0;
  if (ue == 0) {
    if (!opts_isset(&s->opts, QIO_OPT_ROLE)) set_u32_opt(s, QIO_OPT_ROLE, QIO_ROLE_CLIENT);
    struct sockaddr_storage peer;
    opts_connect_peer(&peer, &s->opts, addr, len);
    ue = qio_attempt_start(s, &peer, &mine);
  }
  if (ue == 0 && qio_nonblocking(s)) ue = EINPROGRESS;
  if (ue != 0) {
    tv_mutex_release(&s->mutex);
    errno = ue;
    return -1;
  }
  return qio_attempt_leave(s, mine, qio_attempt_wait(s, mine));
}

int qio_accept_inline(QIO_SOCKET s) {
  if (s == nullptr) {
    errno = EBADF;
    return -1;
  }
  CallHold hold(s, "held", true);
  tv_mutex_acquire(&s->mutex);
  int err = qio_call_refused(s);
  // A listener, its child, a client that connects and a responder whose
  // peer is fixed already have their sessions: nothing changes.
  if (err == 0 && (s->children != nullptr || s->parent != nullptr || qio_flag_test(s, QIO_F_CONNECTED) ||
                   (s->state & QIO_S_LISTENING)))
    err = EISCONN;
  // Another call (an inline accept, a connect by name) waits on it.
  if (err == 0 && mgr_other_call_waits(s->mgr, s)) err = EALREADY;
  if (err == 0 && !(dg_flags(&s->dg) & DG_F_BOUND)) {
    quib_error(&s->err, kCodeAccept, "must bind before inline accept");
    err = EDESTADDRREQ;
  }
  if (err != 0) {
    tv_mutex_release(&s->mutex);
    errno = err;
    return -1;
  }
  err = qio_usr_init(s);
  if (err == 0) {
    dg_setup_responder(&s->dg);
    qio_flag_set(s, QIO_F_SERVER);
    if (opts_dtls_enabled(&s->opts)) {
      dtls_conf c = qio_dtls_conf(s);
      err = dtls_init(&s->dtls, s, 0, nullptr, nullptr, &c);
      if (err == 0) dtls_start(&s->dtls);
    } else {
      // Without an offer agreed out of band the client runs the cookie
      // handshake, which carries no keys: no protection, as on a listener.
      if (s->opts.offer == nullptr) set_u32_opt(s, QIO_OPT_CIPHER, 0);
      if (qio_setup_sealing(s) != 0) {
        quib_error(&s->err, syserrno2quiberr(EPROTONOSUPPORT), "packet sealing is not available");
        err = EPROTONOSUPPORT;
      }
    }
  }
  if (err != 0) {
    tv_mutex_release(&s->mutex);
    errno = err;
    return -1;
  }
  s->err.code = 0;  // as in qio_connect: only this attempt's failures count
  handshake_server_start(&s->hs);
  mgr_add_active(s->mgr, s);
  const uint32_t mine = __atomic_load_n(&s->attempt, __ATOMIC_ACQUIRE);
  err = qio_attempt_wait(s, mine);
  if (err != 0 && err != ECONNABORTED && s->err.os_error != 0) err = s->err.os_error;
  if (err == 0) memcpy(&s->peer_addr, &s->dg.peer, sizeof s->peer_addr);
  return qio_attempt_leave(s, mine, err);
}

int qio_connect_by_name(QIO_SOCKET s, const char* name) {
  if (s == nullptr) {
    errno = EBADF;
    return -1;
  }
  // The resolution may take seconds: a close meanwhile must find the
  // record held.
  CallHold hold(s, "resolve", true);
  struct sockaddr_storage peer {};
  char why[256];
  int rc = qio_resolve_name(
      name, &peer, why, sizeof why,
      [](void* arg) {
        qio_sock* k = static_cast<qio_sock*>(arg);
        tv_mutex_acquire(&k->mutex);
        int refused = qio_call_refused(k);
        tv_mutex_release(&k->mutex);
        return refused;
      },
      s);
  if (why[0] != '\0') QIO_LOG(2, "%s%s", s->prefix, why);
  if (rc != 0) {
    tv_mutex_acquire(&s->mutex);
    if (int e = qio_call_refused(s)) {
      rc = e;
    } else {
      quib_error(&s->err, kCodeBadArg, "Error resolving peer.");
    }
    tv_mutex_release(&s->mutex);
    errno = rc;
    return -1;
  }
  return qio_connect(s, reinterpret_cast<const struct sockaddr*>(&peer), family_len(peer.ss_family));
}

int qio_bind_sas(QIO_SOCKET s, const struct sockaddr_storage* addr) {
  if (addr == nullptr) return qio_bind(s, nullptr, 0);
  return qio_bind(s, reinterpret_cast<const struct sockaddr*>(addr), family_len(addr->ss_family));
}

int qio_connect_sas(QIO_SOCKET s, const struct sockaddr_storage* addr) {
  if (s != nullptr && addr == nullptr) {
    CallHold hold(s, "qio_connect_sas");
    if (refuse_closed(s)) return -1;
    tv_mutex_acquire(&s->mutex);
    quib_error(&s->err, kCodeBadArg, "qio_connect: bad address argument.");
    tv_mutex_release(&s->mutex);
    errno = EINVAL;
    return -1;
  }
  const struct sockaddr* a = reinterpret_cast<const struct sockaddr*>(addr);
  return qio_connect(s, a, addr ? family_len(addr->ss_family) : 0);
}

QIO_SOCKET qio_accept_sas(QIO_SOCKET s, struct sockaddr_storage* addr) {
  unsigned len = addr ? QIO_SA_LEN : 0;
  return qio_accept(s, reinterpret_cast<struct sockaddr*>(addr), &len);
}

int qio_getname_sas(QIO_SOCKET s, struct sockaddr_storage* addr) {
  unsigned len = addr ? QIO_SA_LEN : 0;
  return qio_getname(s, reinterpret_cast<struct sockaddr*>(addr), &len);
}

int qio_getpeer_sas(QIO_SOCKET s, struct sockaddr_storage* addr) {
  if (s == nullptr) return EBADF;
  CallHold hold(s, "qio_getpeer_sas");
  if (closing(s)) return EBADF;
  if (addr) memcpy(addr, &s->peer_addr, QIO_SA_LEN);
  return 0;
}

// Why s cannot move bytes through the stream calls (0: it can).
static int stream_io_refusal(QIO_SOCKET s) {
  if (!(s->io.flags & QIO_IO_F_INUSE)) return ENOTCONN;
  if (qio_is_chunked(s)) return EOPNOTSUPP;  // data moves through the chunk callbacks
  return 0;
}

int qio_send(QIO_SOCKET s, const void* buf, int len) {
  if (s == nullptr) {
    errno = EBADF;
    return -1;
  }
  CallHold hold(s, "qio_send");
  if (int e = stream_io_refusal(s)) {
    errno = e;
    return -1;
  }
  int n = stream_write(&s->stream, buf, len);
  if (n < 0) {
    int e = -n;
    if (e == ETIMEDOUT || e == ECONNRESET) e = ended_errno(s, e);
    errno = closing(s) ? EBADF : e;
    return -1;
  }
  tv_mutex_acquire(&s->mutex);
  tx_notify(&s->tx);
  tv_mutex_release(&s->mutex);
  return len;
}

int qio_recv(QIO_SOCKET s, void* buf, int len) {
  if (s == nullptr) {
    errno = EBADF;
    return -1;
  }
  CallHold hold(s, "qio_recv");
  if (int e = stream_io_refusal(s)) {
    errno = e;
    return -1;
  }
  int flag = 0;
  int n = stream_read(&s->stream, buf, len, &flag);
  // The end a local close makes is not the peer's end of stream.
  if (n <= 0 && closing(s)) {
    errno = EBADF;
    return -1;
  }
  if (n < 0) {
    int e = -n;
    if (e == ETIMEDOUT) e = ended_errno(s, e);
    errno = e;
    return -1;
  }
  if (flag) {
    tv_mutex_acquire(&s->mutex);
    rx_update_rate(&s->rx, 1);
    tv_mutex_release(&s->mutex);
  }
  return n;
}

int qio_shutdown(QIO_SOCKET s, int how) {
  if (s == nullptr) {
    errno = EBADF;
    return -1;
  }
  if (how < 0 || how > 2) return -1;
  CallHold hold(s, "qio_shutdown");
  if (refuse_closed(s)) return -1;
  tv_mutex_acquire(&s->mutex);
  if (s->children) {
    handshake_stop(&s->hs);
  } else {
    if (how == 0 || how == 2) rx_set_end(&s->rx, stream_next_read(s));
    if (how == 1 || how == 2) tx_notify(&s->tx);
  }
  tv_mutex_release(&s->mutex);
  if ((s->io.flags & QIO_IO_F_INUSE) && s->io.shutdown) s->io.shutdown(&s->io, how);
  if (how != 0 && !s->children) {
    tv_mutex_acquire(&s->mutex);
    tx_notify(&s->tx);
    tv_mutex_release(&s->mutex);
  }
  return 0;
}

int qio_close(QIO_SOCKET s) {
  if (s == nullptr) return 0;
  std::vector<qio_sock*> orphans;
  tv_mutex_acquire(&s->mutex);
  __atomic_store_n(&s->closing, 1, __ATOMIC_RELEASE);
  if (s->children) {
    handshake_stop(&s->hs);
    dtls_stop(&s->dtls);
    // Children the application never accepted belong to no one else:
    // they close with their listener, or it could never be disposed of.
    while (!qio_link_empty(&s->accept_list)) {
      qio_link* l = s->accept_list.next;
      qio_link_remove(l);
    }
    qio_for_each_child(
        s->children,
        [](qio_sock* c, void* arg) {
          if (!qio_flag_test(c, QIO_F_ACCEPTED) && !qio_flag_test(c, QIO_F_CLOSED))
            static_cast<std::vector<qio_sock*>*>(arg)->push_back(c);
        },
        &orphans);
  } else {
    // A call waiting for the set-up returns ECONNABORTED, unless the
    // session came up first (also when it then ends before the call wakes).
    const bool up = connini_duplex(&s->connini);
    s->aborted = !up && mgr_call_waits(s->mgr, s);
    if (qio_flag_test(s, QIO_F_ENDED)) {
      // Nothing is left to run; the armed timers would only delay disposal.
      qio_stop_all(s);
    } else if (still_connecting(s) || s->aborted) {
      if (!peer_may_be_up(s)) {
        cancel_setup(s);
      } else if (s->linger_abort) {
        connini_stop(&s->connini);
        end_with_reset(s, ECONNRESET);
      } else {
        close_before_up(s);
      }
    } else if (s->linger_abort) {
      // What is queued is dropped, as a TCP reset drops it.
      QIO_LOG(4, "%sclosed with linger 0: the session ends with a reset", s->prefix);
      end_with_reset(s, ECONNRESET);
    } else {
      rx_set_end(&s->rx, stream_next_read(s));
      tx_notify(&s->tx);
    }
  }
  s->state &= (uint8_t)~QIO_S_LISTENING;
  tv_mutex_release(&s->mutex);
  if ((s->io.flags & QIO_IO_F_INUSE) && s->io.shutdown) s->io.shutdown(&s->io, 2);
  for (qio_sock* c : orphans) qio_close_unaccepted(c);
  // The sender looks at the stream once it is shut. Done before the
  // closed mark: from that mark on the manager may dispose of the record.
  tv_mutex_acquire(&s->mutex);
  if (!s->children && !qio_flag_test(s, QIO_F_ENDED)) tx_notify(&s->tx);
  tv_mutex_release(&s->mutex);
  set_closed(s);
  return 0;
}

int qio_errno(void) { return errno; }

int qio_system_fd(QIO_SOCKET s) {
  if (s == nullptr) return -1;
  CallHold hold(s, "qio_system_fd");
  return refuse_closed(s) ? -1 : s->fdev.app_fd;
}

int qio_getname(QIO_SOCKET s, struct sockaddr* addr, unsigned* len) {
  if (s == nullptr) return EBADF;
  CallHold hold(s, "qio_getname");
  if (closing(s)) return EBADF;
  struct sockaddr_storage a;
  int rc = dg_name(&s->dg, &a);
  if (rc != 0) return rc;
  copy_addr_out(&a, addr, len);
  return 0;
}

int qio_getpeername(QIO_SOCKET s, struct sockaddr* addr, unsigned* len) {
  if (s == nullptr) return EBADF;
  CallHold hold(s, "qio_getpeername");
  if (closing(s)) return EBADF;
  copy_addr_out(&s->peer_addr, addr, len);
  return 0;
}

void qio_inc_count(QIO_SOCKET s) { ++s->refs; }
void qio_dec_count(QIO_SOCKET s) { --s->refs; }

/* ---- Options and control calls ---- */

int qio_setsockopt(QIO_SOCKET s, int level, int id, const void* value, unsigned len) {
  if (s == nullptr || value == nullptr) return EINVAL;
  CallHold hold(s, "qio_setsockopt");
  if (closing(s)) return EBADF;
  if (level == IPPROTO_IP) {
    if (s->dg.fd < 0) return EBADF;
    return setsockopt(s->dg.fd, level, id, value, len) == 0 ? 0 : errno;
  }
  if (level == QIO_SOL_QUIB) {
    if (id == QIO_OPT_RATE) {
      if (len < sizeof(quib_rate_req)) return EINVAL;
      tv_mutex_acquire(&s->mutex);
      int rc = ctrl_set_rate(&s->ctrl, static_cast<const quib_rate_req*>(value));
      tv_mutex_release(&s->mutex);
      return rc;
    }
    if ((id < 1 || id > 38 || id == 17 || id == 22) && id != QIO_OPT_DTLS_VERIFY_HOST) return EINVAL;
    tv_mutex_acquire(&s->mutex);
    int rc = opts_set(&s->err, &s->opts, id, value, (int32_t)len);
    tv_mutex_release(&s->mutex);
    return rc;
  }
  if (level == SOL_SOCKET) {
    if (id == SO_REUSEADDR || id == SO_SNDBUF || id == SO_RCVBUF) return 0;
    if (id == SO_LINGER) {
      struct linger l;
      if (len < sizeof l) return EINVAL;
      memcpy(&l, value, sizeof l);
      // Only the abortive form: a close never waits for its queue to drain.
      if (l.l_onoff && l.l_linger != 0) return EINVAL;
      tv_mutex_acquire(&s->mutex);
      s->linger_abort = l.l_onoff != 0;
      tv_mutex_release(&s->mutex);
      return 0;
    }
    return EINVAL;
  }
  return EINVAL;
}

int qio_getsockopt(QIO_SOCKET s, int level, int id, void* value, int* len) {
  if (s == nullptr) return EINVAL;
  CallHold hold(s, "qio_getsockopt");
  if (closing(s)) return EBADF;
  if (level == IPPROTO_IP) {
    if (s->dg.fd < 0) return EBADF;
    if (value == nullptr || len == nullptr) return EINVAL;
    socklen_t l = (socklen_t)*len;
    if (getsockopt(s->dg.fd, level, id, value, &l) != 0) return errno;
    *len = (int)l;
    return 0;
  }
  if (level == QIO_SOL_QUIB) {
    if (id < 1 || id > QIO_OPT_MAX) return EINVAL;
    switch (id) {
      case 6:
      case 17:
      case 18:
      case 22:
      case 25:
      case 37: return EINVAL;
      case QIO_OPT_BWMEAS:
      case QIO_OPT_BINFMT: return 0x7012;
      case QIO_OPT_RATE_CURRENT: {
        if (value == nullptr || len == nullptr || *len < 8) return EINVAL;
        tv_mutex_acquire(&s->mutex);
        uint64_t r = tx_rate(&s->tx);
        if (r == 0) r = rx_rate(&s->rx);
        tv_mutex_release(&s->mutex);
        memcpy(value, &r, 8);
        *len = 8;
        return 0;
      }
      case QIO_OPT_STATS: return quib_stats_get(s, value, len);  // takes the socket mutex itself
      case QIO_OPT_PROPOSAL: {
        if (value == nullptr || len == nullptr) return EINVAL;
        tv_mutex_acquire(&s->mutex);
        int rc = encode_record(s, opts_proposal(&s->opts), value, len);
        tv_mutex_release(&s->mutex);
        return rc;
      }
      case QIO_OPT_OFFER: {
        if (value == nullptr || len == nullptr) return EINVAL;
        tv_mutex_acquire(&s->mutex);
        // The side that makes the offer is the server, also when a proposal
        // came before the role was set (the role is never in a record).
        if (s->opts.offer == nullptr) opts_take_server_role(&s->opts);
        bool unbound = s->opts.offer == nullptr && !(dg_flags(&s->dg) & DG_F_BOUND);
        tv_mutex_release(&s->mutex);
        // The offer names the local address, so it needs one.
        if (unbound && qio_bind(s, nullptr, 0) != 0) return -1;
        tv_mutex_acquire(&s->mutex);
        quib_tlv* rec = s->opts.offer;
        if (rec == nullptr) {
          struct sockaddr_storage local;
          rec = dg_name(&s->dg, &local) == 0
                    ? opts_offer(&s->opts, reinterpret_cast<struct sockaddr*>(&local))
                    : nullptr;
        }
        int rc = rec ? encode_record(s, rec, value, len) : EINVAL;
        tv_mutex_release(&s->mutex);
        return rc;
      }
      default: break;
    }
    tv_mutex_acquire(&s->mutex);
    int rc = opts_get(&s->opts, id, value, len);
    tv_mutex_release(&s->mutex);
    return rc;
  }
  if (level == SOL_SOCKET) {
    if (id == SO_SNDBUF || id == SO_RCVBUF) {
      if (value == nullptr) return EINVAL;
      int32_t v = 0x1400000;
      memcpy(value, &v, 4);
      return 0;
    }
    if (id == SO_ERROR) {
      if (value == nullptr || len == nullptr || *len != 4) return EINVAL;
      tv_mutex_acquire(&s->mutex);
      int32_t v = qio_code_to_errno(s->err.code);
      s->err.code = 0;
      tv_mutex_release(&s->mutex);
      memcpy(value, &v, 4);
      return 0;
    }
    if (id == SO_LINGER) {
      struct linger l {};
      if (value == nullptr || len == nullptr || *len < (int)sizeof l) return EINVAL;
      tv_mutex_acquire(&s->mutex);
      l.l_onoff = s->linger_abort;
      tv_mutex_release(&s->mutex);
      memcpy(value, &l, sizeof l);
      *len = (int)sizeof l;
      return 0;
    }
    if (id == SO_REUSEADDR) {
      if (s->dg.fd < 0) return EBADF;
      if (value == nullptr || len == nullptr) return EINVAL;
      socklen_t l = (socklen_t)*len;
      if (getsockopt(s->dg.fd, SOL_SOCKET, SO_REUSEADDR, value, &l) != 0) return errno;
      *len = (int)l;
      return 0;
    }
    return EINVAL;
  }
  return EINVAL;
}

int qio_setopt_str(QIO_SOCKET s, int level, int id, const char* text) {
  if (s == nullptr || text == nullptr) return EINVAL;
  return qio_setsockopt(s, level, id, text, (unsigned)strlen(text));
}

int qio_setopt_bool(QIO_SOCKET s, int level, int id, int on) {
  if (s == nullptr) return EINVAL;
  int32_t v = on;
  return qio_setsockopt(s, level, id, &v, sizeof v);
}

int qio_fcntl(QIO_SOCKET s, int cmd, ...) {
  if (s == nullptr) return EINVAL;
  CallHold hold(s, "qio_fcntl");
  if (closing(s)) return EBADF;
  va_list ap;
  va_start(ap, cmd);
  int rc = 0;
  if (cmd == F_GETFL) {
    int* out = va_arg(ap, int*);
    if (out)
      *out = qio_nonblocking(s) ? O_NONBLOCK : 0;
    else
      rc = EINVAL;
  } else if (cmd == F_SETFL) {
    int fl = va_arg(ap, int);
    if (fl == O_NONBLOCK) {
      QIO_LOG(4, "%s setting nonblock", s->prefix);
      qio_set_nonblocking(s, true);
    } else if (fl == 0) {
      qio_set_nonblocking(s, false);
    } else {
      rc = EINVAL;
    }
  } else {
    rc = EINVAL;
  }
  va_end(ap);
  return rc;
}

int qio_ioctl(QIO_SOCKET s, unsigned long request, ...) {
  if (s == nullptr || request != FIONBIO) return EINVAL;
  CallHold hold(s, "qio_ioctl");
  if (closing(s)) return EBADF;
  va_list ap;
  va_start(ap, request);
  int* on = va_arg(ap, int*);
  va_end(ap);
  if (on == nullptr) return EINVAL;
  qio_set_nonblocking(s, *on != 0);
  return 0;
}

int qio_stat(QIO_SOCKET s, int out[2]) {
  if (s == nullptr || out == nullptr) return EINVAL;
  CallHold hold(s, "qio_stat");
  if (closing(s)) return EBADF;
  tv_mutex_acquire(&s->mutex);
  out[0] = (int)s->out_block;
  out[1] = (int)s->in_block;
  tv_mutex_release(&s->mutex);
  return 0;
}

int qio_mgr_setopt(struct qio_mgr* mgr, int level, int id, const void* value, unsigned len) {
  if (mgr == nullptr) mgr = g_mgr;
  if (mgr == nullptr || value == nullptr) return EINVAL;
  if (level == QIO_SOL_QUIB && id >= 1 && id <= 38 && id != 6 && id != 9 && id != 17 && id != 22)
    return opts_set(nullptr, &mgr->defaults, id, value, (int32_t)len);
  if (level == SOL_SOCKET && id == SO_REUSEADDR)
    return opts_set(nullptr, &mgr->defaults, QIO_OPT_PORT_REUSE, value, (int32_t)len);
  return EINVAL;
}

/* ---- Log ---- */

int qio_set_log_sink(qio_log_sink_fn fn) { return tv_log_init_function(fn); }

void qio_set_log_level(int level) { tv_log_set_level(level == 5 ? 5 + g_extra_trace : level); }

int qio_get_log_level(void) { return tv_log_get_level(); }

void qio_set_extra_trace_level(int n) { g_extra_trace = n; }

}  // extern "C"
