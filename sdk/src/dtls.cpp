/*
 * dtls.cpp - the DTLS engine of a session: context set-up from the PEM
 * options, the stateless cookie exchange of a listener, the handshake,
 * the two tickets and the two timers.
 *
 * Runs under the owning socket's mutex: datagrams on the receive thread,
 * timers on the send thread, set-up and release on the application's
 * thread. Every datagram handed in is the network's. Keys, PEM texts,
 * tickets (they carry the session key) and cookie secrets are never
 * logged.
 */
#include "dtls.h"

#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "dtls_mbio.h"
#include "log.h"
#include "sock.h"
#include "tv_errno.h"
#include "tv_sock.h"
#include "tv_string.h"

namespace {

int g_ex_index = -1;

// Rejections come from the network: log the 1st, 2nd, 4th, ... only.
bool count_reject(qio_dtls* d) { return cmn_is_pow2(++d->rejects); }
constexpr uint32_t kCookieLen = 20;  // HMAC-SHA1

const char* pfx(const qio_dtls* d) { return QIO_PFX(d->env.prefix); }

uint64_t now(const qio_dtls* d) {
  if (d->env.mgr) return mgr_tick(d->env.mgr);
  return d->env.clock ? d->env.clock() : 0;
}

void addr_text(const sockaddr_storage* sa, char* buf, size_t size) {
  size_t off = 0;
  buf[0] = '\0';
  if (sa->ss_family == 0 ||
      tv_sockaddr_str_to(reinterpret_cast<const sockaddr*>(sa), buf, size, &off, 0) != 0)
    snprintf(buf, size, "(none)");
}

// Reports a failure through the socket's error context: the protocol code
// mapped from num, one level-1 line, num kept as the first OS error.
int report(qio_dtls* d, int num, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int report(qio_dtls* d, int num, const char* fmt, ...) {
  char msg[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  quib_error_ctx* err = d->env.err;
  if (err) {
    if (err->code == 0)
      quib_error(err, syserrno2quiberr(num), "%s", msg);
    else
      QIO_LOG(1, "%s%s", pfx(d), msg);
    if (err->os_error == 0) err->os_error = num;
  } else {
    QIO_LOG(1, "%s%s", pfx(d), msg);
  }
  return num;
}

const char* ssl_error_name(int e) {
  switch (e) {
    case SSL_ERROR_NONE: return "NONE";
    case SSL_ERROR_SSL: return "SSL";
    case SSL_ERROR_WANT_READ: return "WANT_READ";
    case SSL_ERROR_WANT_WRITE: return "WANT_WRITE";
    case SSL_ERROR_WANT_X509_LOOKUP: return "WANT_X509_LOOKUP";
    case SSL_ERROR_SYSCALL: return "SYSCALL";
    case SSL_ERROR_ZERO_RETURN: return "ZERO_RETURN";
    case SSL_ERROR_WANT_CONNECT: return "WANT_CONNECT";
    case SSL_ERROR_WANT_ACCEPT: return "WANT_ACCEPT";
    default: return "UNKNOWN";
  }
}

int ssl_error(const qio_dtls* d, SSL* ssl, const char* op, int ret) {
  int e = SSL_get_error(ssl, ret);
  if (e == SSL_ERROR_NONE || e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return e;
  int sys = errno;
  QIO_LOG(1, "%sdtls %s get_ssl_error() ret:%d %s(%d) %s", pfx(d), op, ret, ssl_error_name(e), e,
          e == SSL_ERROR_SYSCALL ? strerror(sys) : "");
  return e;
}

qio_dtls* record_of(SSL* ssl) { return static_cast<qio_dtls*>(SSL_get_ex_data(ssl, g_ex_index)); }

// The certificate's one-line subject ("" without a certificate).
const char* _cert_name(X509* cert, char* buf, size_t size) {
  buf[0] = '\0';
  if (cert) X509_NAME_oneline(X509_get_subject_name(cert), buf, static_cast<int>(size));
  return buf;
}

// One policy list as one line: the policies' OIDs, or " <empty>".
void _nodes_print(const char* name, const STACK_OF(X509_POLICY_NODE) * nodes) {
  char line[512];
  size_t off = 0;
  tv_str_printf_to(line, sizeof line, &off, "DTLS %s Policies:", name);
  int n = nodes ? sk_X509_POLICY_NODE_num(nodes) : 0;
  if (n <= 0) tv_str_printf_to(line, sizeof line, &off, " <empty>");
  for (int i = 0; i < n; ++i) {
    char oid[128];
    const ASN1_OBJECT* pol = X509_policy_node_get0_policy(sk_X509_POLICY_NODE_value(nodes, i));
    if (OBJ_obj2txt(oid, sizeof oid, pol, 1) <= 0) snprintf(oid, sizeof oid, "?");
    tv_str_printf_to(line, sizeof line, &off, " %s", oid);
  }
  QIO_LOG(1, "%s", line);
}

void policies_print(X509_STORE_CTX* store) {
  X509_POLICY_TREE* tree = X509_STORE_CTX_get0_policy_tree(store);
  QIO_LOG(1, "DTLS Require explicit Policy: %s",
          X509_STORE_CTX_get_explicit_policy(store) ? "True" : "False");
  _nodes_print("Authority", tree ? X509_policy_tree_get0_policies(tree) : nullptr);
  _nodes_print("User", tree ? X509_policy_tree_get0_user_policies(tree) : nullptr);
}

// The peer's certificate stands or falls as OpenSSL decides; this only
// tells the log why. When the verification parameters ask for policy
// checking with notification, OpenSSL calls once more with ok = 2 after a
// successful policy check: its policies are logged.
int vfy_cert(int ok, X509_STORE_CTX* store) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  qio_dtls* d = ssl ? record_of(ssl) : nullptr;
  const char* p = d ? pfx(d) : "";
  char subject[256];
  _cert_name(X509_STORE_CTX_get_current_cert(store), subject, sizeof subject);
  QIO_LOG(4, "%sdtls verify certificate %d %s \"%s\"", p, ok, ok == 1 ? "OK" : "FAILED", subject);
  int err = X509_STORE_CTX_get_error(store);
  if (ok == 2 && err == X509_V_OK) {
    policies_print(store);
    return 1;
  }
  if (!ok) {
    QIO_LOG(1, "%sdtls verify certificate %serror %d at %d depth lookup:%s \"%s\"", p,
            X509_STORE_CTX_get0_parent_ctx(store) ? "[CRL path]" : "", err,
            X509_STORE_CTX_get_error_depth(store), X509_verify_cert_error_string(err), subject);
    if (err == X509_V_ERR_NO_EXPLICIT_POLICY) policies_print(store);
  }
  return ok;
}

void info_cb(const SSL* ssl, int where, int ret) {
  qio_dtls* d = record_of(const_cast<SSL*>(ssl));
  bool alert = (where & SSL_CB_ALERT) != 0;
  bool fatal = false;
  int e = SSL_ERROR_NONE;
  if ((where & SSL_CB_EXIT) && ret < 0) {
    e = SSL_get_error(ssl, ret);
    fatal = e == SSL_ERROR_SSL || e == SSL_ERROR_SYSCALL;
  }
  if (!alert && !fatal) return;
  char line[512];
  size_t off = 0;
  tv_str_printf_to(line, sizeof line, &off, "DTLS ssl_info w:%.4x r:%2d, s:%.4x", where, ret,
                   static_cast<unsigned>(SSL_get_state(ssl)));
  if (alert)
    tv_str_printf_to(line, sizeof line, &off, " ALERT %s %s %s", (where & SSL_CB_READ) ? "read" : "write",
                     SSL_alert_type_string_long(ret), SSL_alert_desc_string_long(ret));
  if (where & SSL_CB_HANDSHAKE_START) tv_str_printf_to(line, sizeof line, &off, " handshake start");
  if (where & SSL_CB_HANDSHAKE_DONE) tv_str_printf_to(line, sizeof line, &off, " handshake done");
  if (where & (SSL_CB_LOOP | SSL_CB_EXIT))
    tv_str_printf_to(line, sizeof line, &off, " %s%s",
                     (where & SSL_ST_CONNECT)  ? "connect_"
                     : (where & SSL_ST_ACCEPT) ? "accept_"
                                               : "",
                     (where & SSL_CB_LOOP) ? "loop" : "exit");
  if (fatal) tv_str_printf_to(line, sizeof line, &off, " %s", ssl_error_name(e));
  tv_str_printf_to(line, sizeof line, &off, " %s", SSL_state_string_long(ssl));
  QIO_LOG(1, "%sdtls %s", d ? pfx(d) : "", line);
}

bool cookie_of(const uint8_t secret[DTLS_COOKIE_SECRET_LEN], const sockaddr_storage* peer,
               uint8_t out[kCookieLen]) {
  unsigned int n = 0;
  socklen_t alen = dtls_mbio_addr_len(peer->ss_family);
  return HMAC(EVP_sha1(), secret, DTLS_COOKIE_SECRET_LEN, reinterpret_cast<const uint8_t*>(peer), alen, out,
              &n) != nullptr &&
         n == kCookieLen;
}

const sockaddr_storage* cookie_peer(SSL* ssl) {
  dtls_mbio* rq = dtls_mbio_of(SSL_get_rbio(ssl));
  return rq ? &rq->peer : nullptr;
}

int gen_cookie(SSL* ssl, unsigned char* cookie, unsigned int* len) {
  qio_dtls* d = record_of(ssl);
  const sockaddr_storage* peer = cookie_peer(ssl);
  if (!d || !peer || !cookie_of(d->cookie_secret, peer, cookie)) return 0;
  *len = kCookieLen;
  char text[80];
  addr_text(peer, text, sizeof text);
  QIO_LOG(5, "%sdtls generate cookie %s", pfx(d), text);
  return 1;
}

int vfy_cookie(SSL* ssl, const unsigned char* cookie, unsigned int len) {
  qio_dtls* d = record_of(ssl);
  const sockaddr_storage* peer = cookie_peer(ssl);
  if (!d || !peer) return 0;
  char text[80];
  addr_text(peer, text, sizeof text);
  uint8_t want[kCookieLen];
  bool ok = false;
  if (len == kCookieLen) {
    ok = cookie_of(d->cookie_secret, peer, want) && CRYPTO_memcmp(want, cookie, kCookieLen) == 0;
    // A cookie handed out just before the last rotation still counts.
    if (!ok && d->has_prev)
      ok = cookie_of(d->cookie_prev, peer, want) && CRYPTO_memcmp(want, cookie, kCookieLen) == 0;
  }
  if (!ok) {
    if (count_reject(d))
      QIO_LOG(1, "%sdtls rejected cookie %s (%llu)", pfx(d), text,
              static_cast<unsigned long long>(d->rejects));
    return 0;
  }
  if (d->flags & DTLS_F_LISTENER) QIO_LOG(4, "%sdtls verified cookie %s", pfx(d), text);
  return 1;
}

// Encrypted PEM keys are not supported: never prompt on a terminal.
int no_password(char*, int, int, void*) { return -1; }

BIO* mem_bio(const char* text, size_t len) { return BIO_new_mem_buf(text, static_cast<int>(len)); }

// First PEM block of a chain: the text up to and including the line that
// holds "END CERTIFICATE".
bool first_block(const char* chain, size_t* len) {
  const char* end = strstr(chain, "END CERTIFICATE");
  if (!end) return false;
  const char* nl = strchr(end, '\n');
  *len = nl ? static_cast<size_t>(nl - chain + 1) : strlen(chain);
  return true;
}

X509* read_cert(const char* text, size_t len) {
  BIO* b = mem_bio(text, len);
  X509* x = b ? PEM_read_bio_X509(b, nullptr, no_password, nullptr) : nullptr;
  BIO_free(b);
  return x;
}

EVP_PKEY* read_key(const char* text, size_t len) {
  BIO* b = mem_bio(text, len);
  EVP_PKEY* k = b ? PEM_read_bio_PrivateKey(b, nullptr, no_password, nullptr) : nullptr;
  BIO_free(b);
  return k;
}

int load_identity(qio_dtls* d, const dtls_conf* c) {
  SSL_CTX* ctx = d->ctx;
  size_t chain_first = 0;
  if (c->chain && !first_block(c->chain, &chain_first) && !c->cert)
    return report(d, EINVAL, "Certificate chain parse error");
  if (c->cert || c->chain) {
    X509* x = c->cert ? read_cert(c->cert, strlen(c->cert)) : read_cert(c->chain, chain_first);
    if (!x || SSL_CTX_use_certificate(ctx, x) != 1) {
      X509_free(x);
      return report(d, EINVAL, "DTLS certificate parse error");
    }
    X509_free(x);
    EVP_PKEY* k = nullptr;
    if (c->key)
      k = read_key(c->key, strlen(c->key));
    else if (c->cert)
      k = read_key(c->cert, strlen(c->cert));
    else
      k = read_key(c->chain, chain_first);
    if (!k) return report(d, EINVAL, "DTLS private key parse error");
    // Taking the key checks it against the certificate.
    int used = SSL_CTX_use_PrivateKey(ctx, k);
    EVP_PKEY_free(k);
    if (used != 1 || SSL_CTX_check_private_key(ctx) != 1)
      return report(d, EINVAL, "DTLS private key/cert mismatch");
  }
  if (c->chain) {
    BIO* b = mem_bio(c->chain, strlen(c->chain));
    X509* leaf = b ? PEM_read_bio_X509(b, nullptr, no_password, nullptr) : nullptr;
    bool ok = leaf && SSL_CTX_use_certificate(ctx, leaf) == 1 && SSL_CTX_clear_chain_certs(ctx) == 1;
    X509_free(leaf);
    while (ok) {
      X509* x = PEM_read_bio_X509(b, nullptr, no_password, nullptr);
      if (!x) break;
      ok = SSL_CTX_add0_chain_cert(ctx, x) == 1;
      if (!ok) X509_free(x);
    }
    BIO_free(b);
    ERR_clear_error();  // the end of the text reads as "no start line"
    if (!ok) return report(d, EINVAL, "DTLS unable to load certificate chain");
    if (SSL_CTX_check_private_key(ctx) != 1) return report(d, EINVAL, "DTLS private key/cert mismatch");
  }
  return 0;
}

// Certificates and revocation lists of the CA text into the trust store;
// the number of certificates.
int load_ca(qio_dtls* d, const char* ca) {
  BIO* b = mem_bio(ca, strlen(ca));
  STACK_OF(X509_INFO)* infos = b ? PEM_X509_INFO_read_bio(b, nullptr, no_password, nullptr) : nullptr;
  BIO_free(b);
  int certs = 0;
  X509_STORE* store = SSL_CTX_get_cert_store(d->ctx);
  for (int i = 0; infos && i < sk_X509_INFO_num(infos); i++) {
    X509_INFO* xi = sk_X509_INFO_value(infos, i);
    if (xi->x509 && X509_STORE_add_cert(store, xi->x509) == 1) certs++;
    if (xi->crl) X509_STORE_add_crl(store, xi->crl);
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  ERR_clear_error();
  return certs;
}

bool is_server(const qio_dtls* d) { return SSL_is_server(d->ssl) != 0; }

// A fresh engine over two new queues, reading from rq and writing to sq.
int new_engine(qio_dtls* d) {
  BIO* rb = dtls_mbio_new(d->env.prefix, d->env.owner, d->env.hdr_size, 1);
  BIO* wb = dtls_mbio_new(d->env.prefix, d->env.owner, d->env.hdr_size, 0);
  SSL* ssl = SSL_new(d->ctx);
  if (!rb || !wb || !ssl) {
    BIO_free(rb);
    BIO_free(wb);
    SSL_free(ssl);
    return report(d, ENOMEM, "DTLS unable to create a connection");
  }
  SSL_set_bio(ssl, rb, wb);
  SSL_set_ex_data(ssl, g_ex_index, d);
  d->ssl = ssl;
  d->rq = dtls_mbio_of(rb);
  d->sq = dtls_mbio_of(wb);
  return 0;
}

// Moves what the engine wrote to `out`, stamped with the socket's connect
// attempt (the engine's queue makes them without it); `out` may already
// hold other sockets' datagrams, which keep their own stamps.
void drain(qio_dtls* d, cmn_dg_list* out) {
  cmn_dg_link* last = out->head.prev;
  dtls_mbio_drain(d->sq, out);
  if (d->env.sock == nullptr) return;
  for (cmn_dg_link* l = last->next; l != &out->head; l = l->next) cmn_dg_stamp(cmn_dg_of(l), d->env.sock);
}

void arm(qio_dtls* d, qio_timer* t, uint64_t at) {
  uint32_t bit = t == &d->tmr ? DTLS_F_TMR_ARMED : DTLS_F_TKT_ARMED;
  (t == &d->tmr ? d->tmr_due : d->tkt_due) = at;
  d->flags |= bit;
  if (d->env.mgr) qio_timer_add(d->env.mgr, t, at);
}

void disarm(qio_dtls* d, qio_timer* t) {
  uint32_t bit = t == &d->tmr ? DTLS_F_TMR_ARMED : DTLS_F_TKT_ARMED;
  d->flags &= ~bit;
  (t == &d->tmr ? d->tmr_due : d->tkt_due) = 0;
  if (d->env.mgr) qio_timer_del(d->env.mgr, t);
}

// Re-arms "DTLS" from the engine's retransmission timeout, when one runs.
void set_timeout(qio_dtls* d) {
  struct timeval tv;
  if (d->ssl && DTLSv1_get_timeout(d->ssl, &tv) > 0)
    arm(d, &d->tmr, now(d) + static_cast<uint64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000);
}

void bind_timers(qio_dtls* d) {
  if (d->env.sock) {
    qio_timer_init(&d->tmr, d->env.sock, d, "DTLS", dtls_handle_tmr);
    qio_timer_init(&d->tkt_tmr, d->env.sock, d, "DTLS_TKT", dtls_handle_tmr);
    return;
  }
  d->tmr = qio_timer{nullptr, d, "DTLS", dtls_handle_tmr, {}, 0, 0};
  d->tkt_tmr = qio_timer{nullptr, d, "DTLS_TKT", dtls_handle_tmr, {}, 0, 0};
  tv_timer_init(&d->tmr.node);
  tv_timer_init(&d->tkt_tmr.node);
}

void fail_session(qio_dtls* d);

void handshake_failed(qio_dtls* d) {
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    const char* why = ERR_reason_error_string(e);
    report(d, ECONNREFUSED, "DTLS handshake failed: %s", why ? why : "unknown");
  }
  if (!d->env.err || d->env.err->code == 0) report(d, ECONNREFUSED, "DTLS handshake failed");
  fail_session(d);
}

void read_app_data(qio_dtls* d) {
  uint8_t buf[DTLS_TICKET_MAX + 1];
  for (;;) {
    int n = SSL_read(d->ssl, buf, sizeof buf);
    if (n <= 0) {
      int e = ssl_error(d, d->ssl, "read", n);
      if (e == SSL_ERROR_SSL) handshake_failed(d);
      if (e == SSL_ERROR_ZERO_RETURN) {
        // The peer's close_notify: it gave its session up during set-up
        // (a client never closes its engine once the session runs).
        report(d, ECONNRESET, "DTLS peer closed the session");
        fail_session(d);
      }
      ERR_clear_error();
      return;
    }
    if (d->tkt_in) continue;  // a repeated ticket of the peer
    if (n > DTLS_TICKET_MAX) {
      QIO_LOG(1, "%sdtls ticket of %d bytes refused", pfx(d), n);
      continue;
    }
    cmn_dg* t = cmn_dg_alloc_raw(d->env.owner, 0, static_cast<uint32_t>(n));
    if (!t) continue;
    cmn_dg_put(t, buf, static_cast<uint32_t>(n));
    OPENSSL_cleanse(buf, sizeof buf);
    d->tkt_in = t;
    d->tkt_received = 1;
    QIO_LOG(5, "%sdtls received %db ticket", pfx(d), n);
    // The peer has ours: stop resending it.
    disarm(d, &d->tkt_tmr);
  }
}

void handshake_step(qio_dtls* d) {
  int r = SSL_do_handshake(d->ssl);
  if (r == 1) {
    if (tv_log_get_level() >= 5) {
      char shared[1024];
      if (SSL_get_shared_ciphers(d->ssl, shared, sizeof shared))
        QIO_LOG(5, "%sdtls shared ciphers:%s", pfx(d), shared);
    }
    const SSL_CIPHER* c = SSL_get_current_cipher(d->ssl);
    QIO_LOG(4, "%sdtls handshake CIPHERS:%s", pfx(d), c ? SSL_CIPHER_get_name(c) : "NONE");
    d->flags |= DTLS_F_HS_DONE | DTLS_F_CONVERSED;
    if (!is_server(d)) d->reports |= DTLS_R_PROPOSAL;
    // Records behind the last handshake message may already be here.
    read_app_data(d);
    return;
  }
  int e = ssl_error(d, d->ssl, "handshake", r);
  if (e == SSL_ERROR_SSL || e == SSL_ERROR_SYSCALL) handshake_failed(d);
  ERR_print_errors(d->lbio);
}

void listener_pkt(qio_dtls* d, cmn_dg_list* replies, cmn_dg* dg) {
  if (d->pending) {
    // A child the dispatcher did not create: its engine goes.
    SSL_free(d->pending);
    d->pending = nullptr;
  }
  if (!d->ssl) {
    // The last hand-over could not make a fresh engine.
    if (new_engine(d) != 0) return;
    SSL_set_accept_state(d->ssl);
  }
  uint64_t t = now(d);
  if (t - d->secret_tick >= DTLS_SECRET_ROTATE_MS) {
    uint8_t next[DTLS_COOKIE_SECRET_LEN];
    if (RAND_bytes(next, sizeof next) == 1) {
      memcpy(d->cookie_prev, d->cookie_secret, sizeof next);
      memcpy(d->cookie_secret, next, sizeof next);
      OPENSSL_cleanse(next, sizeof next);
      d->has_prev = 1;
    }
    d->secret_tick = t;
  }
  // Stateless: every datagram gets a fresh look at its own source.
  dtls_mbio_set_peer(d->rq, &dg->addr, 1);
  dtls_mbio_set_peer(d->sq, &dg->addr, 0);
  dtls_mbio_push(d->rq, dg);
  BIO_ADDR* client = BIO_ADDR_new();
  int r = client ? DTLSv1_listen(d->ssl, client) : -1;
  BIO_ADDR_free(client);
  dtls_mbio_forget(d->rq, dg);
  QIO_LOG(5, "%sdtls DTLSv1_listen returns %d", pfx(d), r);
  drain(d, replies);
  if (r > 0) {
    QIO_LOG(5, "%sdtls forwarding initial DTLS packet to child", pfx(d));
    d->pending = d->ssl;
    d->ssl = nullptr;
    d->rq = d->sq = nullptr;
    d->reports |= DTLS_R_CHILD;
    if (new_engine(d) == 0) SSL_set_accept_state(d->ssl);
    return;
  }
  if (r < 0 && count_reject(d)) {
    ERR_print_errors(d->lbio);
    ssl_error(d, d->ssl, "listen", r);
  }
  ERR_clear_error();
}

void server_addresses(qio_dtls* d, const cmn_dg* dg) {
  if (d->flags & DTLS_F_ADDR_FINAL) return;
  const sockaddr_storage* src = &dg->addr;
  if (src->ss_family == 0) return;
  bool final = (d->flags & DTLS_F_CHILD) != 0;
  dtls_mbio_set_peer(d->sq, src, final);
  dtls_mbio_set_peer(d->rq, src, 1);
  if (final) d->flags |= DTLS_F_ADDR_FINAL;
  char text[80];
  addr_text(src, text, sizeof text);
  QIO_LOG(5, "%sdtls server setting bios connected to %s %s", pfx(d), text, final ? "FINAL" : "");
}

// True when t is already this socket's timer record for d: the record was
// set up before (a retried connect initialises it again). A zero-filled
// record (DTLS never set up) has no owner.
bool bound_before(const qio_dtls* d, const qio_timer* t, const dtls_env* env) {
  return env->sock != nullptr && t->owner == env->sock && t->arg == d && t->cb == dtls_handle_tmr;
}

void init_common(qio_dtls* d, const dtls_env* env) {
  if (!bound_before(d, &d->tmr, env) || !bound_before(d, &d->tkt_tmr, env)) {
    memset(d, 0, sizeof *d);
    d->env = *env;
    bind_timers(d);
    return;
  }
  // A run of the previous engine's timer that the send thread has already
  // taken off the wheel keeps its skip mark: zeroing the record would let
  // it run on this engine. Disarming again also covers a record not
  // stopped first (it leaves the wheel before the bytes around it change).
  if (env->mgr) {
    qio_timer_del(env->mgr, &d->tmr);
    qio_timer_del(env->mgr, &d->tkt_tmr);
  }
  qio_dtls fresh;
  memset(&fresh, 0, sizeof fresh);
  fresh.env = *env;
  static const size_t kTimers[] = {offsetof(qio_dtls, tmr), offsetof(qio_dtls, tkt_tmr)};
  qio_copy_keeping_timers(d, &fresh, sizeof *d, kTimers, 2);
}

}  // namespace

extern "C" {

int dtls_module_init(void) {
  if (g_ex_index < 0) g_ex_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  if (g_ex_index < 0) return ENOMEM;
  return dtls_mbio_module_init();
}

void dtls_module_fini(void) { dtls_mbio_module_fini(); }

int dtls_init_env(qio_dtls* d, const dtls_env* env, int listener, const struct sockaddr* peer,
                  const uint8_t* cookie_secret, const dtls_conf* conf) {
  static const dtls_conf none = {};
  const dtls_conf* c = conf ? conf : &none;
  init_common(d, env);
  if (!dtls_mbio_ready() || g_ex_index < 0)
    return report(d, EINVAL, "dtls_init() without dtls_module_init()");
  d->lbio = dtls_lbio_new(d->env.prefix);
  bool server = listener || !peer;
  int rc = 0;
  if (server) {
    QIO_LOG(5, "%sdtls configuring server", pfx(d));
    d->ctx = SSL_CTX_new(DTLS_server_method());
    if (cookie_secret)
      memcpy(d->cookie_secret, cookie_secret, DTLS_COOKIE_SECRET_LEN);
    else if (RAND_bytes(d->cookie_secret, DTLS_COOKIE_SECRET_LEN) != 1)
      rc = report(d, EINTERNAL1, "DTLS error generating random cookie secret");
    d->secret_tick = now(d);
  } else {
    QIO_LOG(5, "%sdtls configuring client", pfx(d));
    d->ctx = SSL_CTX_new(DTLS_client_method());
  }
  if (rc) goto fail;
  if (!d->lbio || !d->ctx || SSL_CTX_set_min_proto_version(d->ctx, DTLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(d->ctx, DTLS1_2_VERSION) != 1) {
    rc = report(d, EINVAL, "DTLS unable to create a context");
    goto fail;
  }
  if (server) SSL_CTX_set_dh_auto(d->ctx, 1);
  // A listener hands its engine to each child, so it carries the identity too.
  rc = load_identity(d, c);
  if (rc) goto fail;
  {
    int cas = c->ca ? load_ca(d, c->ca) : 0;
    if (!server && cas == 0) {
      rc = report(d, EINVAL, "DTLS client without a CA cannot verify the server");
      goto fail;
    }
    // A server without a trust store cannot judge a client certificate,
    // so it does not ask for one; with one it asks without requiring.
    int mode = !server ? SSL_VERIFY_PEER : cas > 0 ? SSL_VERIFY_PEER : SSL_VERIFY_NONE;
    SSL_CTX_set_verify(d->ctx, mode, vfy_cert);
  }
  SSL_CTX_set_options(d->ctx, SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_info_callback(d->ctx, info_cb);
  if (c->ciphers) {
    QIO_LOG(4, "%sdtls setting cipher list %s", pfx(d), c->ciphers);
    if (SSL_CTX_set_cipher_list(d->ctx, c->ciphers) != 1) {
      ERR_clear_error();
      rc = report(d, EINVAL, "ERROR could not select a cipher suite set");
      goto fail;
    }
  }
  SSL_CTX_set_cookie_generate_cb(d->ctx, gen_cookie);
  SSL_CTX_set_cookie_verify_cb(d->ctx, vfy_cookie);
  if (server) SSL_CTX_set_options(d->ctx, SSL_OP_COOKIE_EXCHANGE);
  rc = new_engine(d);
  if (rc) goto fail;
  if (!server) {
    sockaddr_storage ss{};
    memcpy(&ss, peer, dtls_mbio_addr_len(peer->sa_family));
    dtls_mbio_set_peer(d->rq, &ss, 1);
    dtls_mbio_set_peer(d->sq, &ss, 1);
    if (c->verify_host) {
      d->verify_host = tv_str_ndup(c->verify_host, strlen(c->verify_host));
      if (!d->verify_host || SSL_set1_host(d->ssl, d->verify_host) != 1) {
        rc = report(d, EINVAL, "DTLS unable to set the host name to verify");
        goto fail;
      }
      SSL_set_hostflags(d->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    }
  }
  if (listener)
    d->flags |= DTLS_F_LISTENER;
  else if (server)
    d->flags |= DTLS_F_QUEUEING;
  d->flags |= DTLS_F_INIT;
  return 0;
fail:
  ERR_clear_error();
  dtls_fini(d);
  d->flags &= ~DTLS_F_CONVERSED;
  return rc;
}

int dtls_init_child_env(qio_dtls* d, const dtls_env* env, qio_dtls* listener) {
  init_common(d, env);
  if (!listener || !listener->pending) return report(d, EINVAL, "DTLS child without a verified peer");
  d->lbio = dtls_lbio_new(d->env.prefix);
  if (!d->lbio) return report(d, ENOMEM, "DTLS unable to create a log");
  d->ctx = listener->ctx;
  SSL_CTX_up_ref(d->ctx);
  d->ssl = listener->pending;
  listener->pending = nullptr;
  SSL_set_ex_data(d->ssl, g_ex_index, d);
  d->rq = dtls_mbio_of(SSL_get_rbio(d->ssl));
  d->sq = dtls_mbio_of(SSL_get_wbio(d->ssl));
  for (dtls_mbio* m : {d->rq, d->sq}) {
    m->prefix = d->env.prefix;
    m->owner = d->env.owner;
    m->hdr_size = d->env.hdr_size;
  }
  memcpy(d->cookie_secret, listener->cookie_secret, sizeof d->cookie_secret);
  memcpy(d->cookie_prev, listener->cookie_prev, sizeof d->cookie_prev);
  d->has_prev = listener->has_prev;
  d->secret_tick = listener->secret_tick;
  d->flags = DTLS_F_INIT | DTLS_F_CHILD | DTLS_F_QUEUEING | DTLS_F_LISTEN_DONE | DTLS_F_FIRST_HELD;
  return 0;
}

void dtls_start(qio_dtls* d) {
  if (!(d->flags & DTLS_F_INIT)) return;
  d->flags |= DTLS_F_STARTED;
  if (d->flags & (DTLS_F_LISTENER | DTLS_F_QUEUEING)) {
    // An adopted engine is already past the cookie exchange.
    if (!(d->flags & DTLS_F_LISTEN_DONE)) SSL_set_accept_state(d->ssl);
    return;
  }
  SSL_set_connect_state(d->ssl);
  int r = SSL_do_handshake(d->ssl);
  if (r != 1 && (ssl_error(d, d->ssl, "handshake", r) == SSL_ERROR_SSL)) handshake_failed(d);
  ERR_clear_error();
  arm(d, &d->tmr, now(d));
}

bool dtls_handle_pkt(qio_dtls* d, cmn_dg_list* replies, cmn_dg* dg) {
  if (!(d->flags & DTLS_F_INIT) || (d->flags & DTLS_F_FAILED)) return false;
  if (d->flags & DTLS_F_LISTENER) {
    listener_pkt(d, replies, dg);
    return false;
  }
  // What the engine held before: a record moved the set-up on only when
  // the handshake went a step further or the peer's ticket came with it.
  const uint32_t was_flags = d->flags;
  const int was_state = d->ssl ? static_cast<int>(SSL_get_state(d->ssl)) : -1;
  const bool had_ticket = d->tkt_in != nullptr;
  if (d->flags & DTLS_F_FIRST_HELD)
    d->flags &= ~DTLS_F_FIRST_HELD;
  else
    dtls_mbio_push(d->rq, dg);
  if (d->flags & DTLS_F_HS_DONE) {
    read_app_data(d);
  } else if (is_server(d)) {
    server_addresses(d, dg);
    bool go = true;
    if (!(d->flags & DTLS_F_LISTEN_DONE)) {
      BIO_ADDR* client = BIO_ADDR_new();
      int r = client ? DTLSv1_listen(d->ssl, client) : -1;
      BIO_ADDR_free(client);
      QIO_LOG(5, "%sdtls DTLSv1_listen returns %d", pfx(d), r);
      if (r > 0) {
        d->flags |= DTLS_F_LISTEN_DONE;
      } else {
        if (r < 0 && count_reject(d)) {
          ERR_print_errors(d->lbio);
          ssl_error(d, d->ssl, "listen", r);
        }
        go = false;
      }
    }
    if (go) handshake_step(d);
  } else {
    handshake_step(d);
  }
  ERR_clear_error();
  if (d->rq) dtls_mbio_forget(d->rq, dg);
  dtls_flush(d, replies);
  set_timeout(d);
  if (d->flags & DTLS_F_FAILED) return false;
  const uint32_t steps = DTLS_F_LISTEN_DONE | DTLS_F_HS_DONE;
  return (d->flags & steps) != (was_flags & steps) ||
         (d->ssl && static_cast<int>(SSL_get_state(d->ssl)) != was_state) || (!had_ticket && d->tkt_in);
}

void dtls_handle_tmr(void* arg, cmn_dg_list* replies, qio_timer* t) {
  auto* d = static_cast<qio_dtls*>(arg);
  if (!(d->flags & DTLS_F_INIT) || !d->ssl) return;
  // The manager already took the expired timer off its wheel.
  d->flags &= ~(t == &d->tmr ? DTLS_F_TMR_ARMED : DTLS_F_TKT_ARMED);
  (t == &d->tmr ? d->tmr_due : d->tkt_due) = 0;
  if ((d->env.err && d->env.err->code != 0) || (d->flags & DTLS_F_FAILED)) return;
  if (t == &d->tmr) {
    if (DTLSv1_handle_timeout(d->ssl) < 0) ssl_error(d, d->ssl, "timeout", -1);
    ERR_clear_error();
    set_timeout(d);
  } else if (t == &d->tkt_tmr && d->tkt_out) {
    int r = SSL_write(d->ssl, d->tkt_out->start, static_cast<int>(cmn_dg_len(d->tkt_out)));
    if (r <= 0) ssl_error(d, d->ssl, "write", r);
    ERR_clear_error();
    arm(d, &d->tkt_tmr, now(d) + DTLS_TKT_INTERVAL_MS);
  }
  dtls_flush(d, replies);
}

void dtls_flush(qio_dtls* d, cmn_dg_list* replies) {
  if (d->sq) drain(d, replies);
}

int dtls_write_tkt(qio_dtls* d, const void* tkt, uint32_t len) {
  if (!(d->flags & DTLS_F_HS_DONE) || !d->ssl) return EINVAL;
  if (len > DTLS_TICKET_MAX) return EMSGSIZE;
  cmn_dg* t = cmn_dg_alloc_raw(d->env.owner, 0, len ? len : 1);
  if (!t) return ENOMEM;
  cmn_dg_put(t, tkt, len);
  if (d->tkt_out) {
    OPENSSL_cleanse(d->tkt_out->start, cmn_dg_len(d->tkt_out));
    cmn_dg_free(d->tkt_out);
  }
  d->tkt_out = t;
  arm(d, &d->tkt_tmr, now(d));
  return 0;
}

void dtls_abort(qio_dtls* d, cmn_dg_list* out) {
  if (!(d->flags & DTLS_F_STARTED) || !d->ssl || (d->flags & DTLS_F_FAILED) || is_server(d)) return;
  if (d->flags & DTLS_F_HS_DONE) {
    if (SSL_shutdown(d->ssl) < 0) ssl_error(d, d->ssl, "shutdown", -1);
    ERR_clear_error();
    dtls_flush(d, out);
    return;
  }
  // The engine sends no alert during its handshake. Until the client's
  // ChangeCipherSpec its records are plaintext in epoch 0, and so may a
  // fatal user_canceled alert be. A sequence number above any the
  // handshake used passes the server's replay check.
  switch (SSL_get_state(d->ssl)) {
    case TLS_ST_BEFORE:
    case TLS_ST_CW_CLNT_HELLO:
    case DTLS_ST_CR_HELLO_VERIFY_REQUEST:
    case TLS_ST_CR_SRVR_HELLO:
    case TLS_ST_CR_CERT:
    case TLS_ST_CR_CERT_STATUS:
    case TLS_ST_CR_KEY_EXCH:
    case TLS_ST_CR_CERT_REQ: break;
    default: return;  // keys in use: the server's own bound ends its side
  }
  // Record header: type, version, epoch 0, sequence number, length 2.
  static const uint8_t alert[] = {
      SSL3_RT_ALERT, DTLS1_2_VERSION >> 8, DTLS1_2_VERSION & 0xFF, 0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF, 0, 2,
      SSL3_AL_FATAL, SSL_AD_USER_CANCELLED};
  cmn_dg* a = cmn_dg_alloc_raw(d->env.owner, 0, sizeof alert);
  if (a == nullptr) return;
  cmn_dg_put(a, alert, sizeof alert);
  if (d->env.sock) cmn_dg_stamp(a, d->env.sock);
  cmn_dg_list_append(out, a);
  QIO_LOG(4, "%sdtls handshake cancelled: alert sent", pfx(d));
}

void dtls_conclude(qio_dtls* d) {
  if (d->flags & DTLS_F_TKT_ARMED) disarm(d, &d->tkt_tmr);
}

void dtls_stop(qio_dtls* d) {
  if (!(d->flags & DTLS_F_STARTED)) return;
  disarm(d, &d->tkt_tmr);
  disarm(d, &d->tmr);
  d->flags &= ~DTLS_F_STARTED;
}

void dtls_fini(qio_dtls* d) {
  if (d->flags & DTLS_F_TMR_ARMED) disarm(d, &d->tmr);
  if (d->flags & DTLS_F_TKT_ARMED) disarm(d, &d->tkt_tmr);
  // Freeing the engine frees its queues: the write queue's datagrams go,
  // the read queue's (the dispatcher's) are only unlinked.
  SSL_free(d->ssl);
  SSL_free(d->pending);
  SSL_CTX_free(d->ctx);
  BIO_free(d->lbio);
  for (cmn_dg** t : {&d->tkt_out, &d->tkt_in}) {
    if (*t) {
      OPENSSL_cleanse((*t)->start, cmn_dg_len(*t));
      cmn_dg_free(*t);
      *t = nullptr;
    }
  }
  OPENSSL_cleanse(d->cookie_secret, sizeof d->cookie_secret);
  OPENSSL_cleanse(d->cookie_prev, sizeof d->cookie_prev);
  free(d->verify_host);
  d->verify_host = nullptr;
  d->ssl = d->pending = nullptr;
  d->ctx = nullptr;
  d->lbio = nullptr;
  d->rq = d->sq = nullptr;
  d->reports = 0;
  d->tkt_received = 0;
  d->flags &= DTLS_F_CONVERSED | DTLS_F_FAILED;
}

bool dtls_conversed(const qio_dtls* d) { return (d->flags & DTLS_F_CONVERSED) != 0; }

bool dtls_take_report(qio_dtls* d, uint32_t report_bit) {
  bool on = (d->reports & report_bit) != 0;
  d->reports &= ~report_bit;
  return on;
}

const uint8_t* dtls_take_ticket(qio_dtls* d, uint32_t* len) {
  if (!d->tkt_received || !d->tkt_in) return nullptr;
  d->tkt_received = 0;
  *len = cmn_dg_len(d->tkt_in);
  return d->tkt_in->start;
}

}  // extern "C"

namespace {

void fail_session(qio_dtls* d) {
  d->flags |= DTLS_F_FAILED;
  if (d->env.sock) qio_flag_set(d->env.sock, QIO_F_ENDED);
}

dtls_env env_of(qio_sock* s) {
  dtls_env e{};
  e.sock = s;
  e.owner = s->owner;
  e.prefix = s->prefix;
  e.err = &s->err;
  e.mgr = s->mgr;
  e.hdr_size = s->hdr_size;
  return e;
}

}  // namespace

extern "C" {

int dtls_init(qio_dtls* d, struct qio_sock* s, int listener, const struct sockaddr* peer,
              const uint8_t* cookie_secret, const dtls_conf* conf) {
  dtls_env e = env_of(s);
  return dtls_init_env(d, &e, listener, peer, cookie_secret, conf);
}

int dtls_init_child(qio_dtls* d, struct qio_sock* s, qio_dtls* listener) {
  dtls_env e = env_of(s);
  return dtls_init_child_env(d, &e, listener);
}

}  // extern "C"
