/*
 * dtls_mbio.cpp - queue and log BIOs of the DTLS engine.
 *
 * Owns the two process-wide BIO methods. Each queue is touched only under
 * its DTLS record's socket mutex; the methods themselves are read-only
 * after library start. Bytes read from a queue are the network's.
 */
#include "dtls_mbio.h"

#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log.h"

namespace {

constexpr int kBioType = 1025;
constexpr const char* kBioName = "dg_buf queue";
// The engine fragments its handshake to fit this datagram size.
constexpr long kQueryMtu = 296;
constexpr size_t kLogMax = 2047;

// The two method pointers are set together and cleared together, so either both BIO kinds can be
// created or neither can.
BIO_METHOD* g_queue_method = nullptr;
BIO_METHOD* g_log_method = nullptr;

dtls_mbio* data_of(BIO* b) { return static_cast<dtls_mbio*>(BIO_get_data(b)); }

// Runs inside BIO_new, before dtls_mbio_new has attached any state. With init at 0, OpenSSL
// refuses reads and writes until the queue is in place.
int mbio_new(BIO* b) {
  BIO_set_data(b, nullptr);
  BIO_set_init(b, 0);
  return 1;
}

int mbio_free(BIO* b) {
  if (!b) return 0;
  // The state is null when the BIO is freed before one was attached; only the BIO's own fields are
  // then reset.
  dtls_mbio* m = data_of(b);
  if (m) {
    if (m->read_side) {
      // Received datagrams belong to the dispatcher.
      while (cmn_dg_list_pop(&m->q))
        ;
    } else {
      cmn_dg_list_free(&m->q);
    }
    free(m);
  }
  BIO_set_data(b, nullptr);
  BIO_set_init(b, 0);
  return 1;
}

int mbio_read(BIO* b, char* out, int size) {
  dtls_mbio* m = data_of(b);
  BIO_clear_retry_flags(b);
  if (!m || !out || size < 0) return -1;
  cmn_dg* dg = cmn_dg_list_pop(&m->q);
  if (!dg) {
    // The retry flag tells OpenSSL that the queue is merely empty, so the engine sees "want read"
    // instead of a broken transport.
    BIO_set_retry_read(b);
    return m->empty_result;
  }
  m->count--;
  // A datagram is one record boundary: what does not fit is lost.
  uint32_t n = cmn_dg_len(dg);
  // The return value is the shortened length: a 100-byte datagram read with size 60 returns 60.
  // The popped datagram is not freed here, because it still belongs to whoever pushed it.
  if (n > static_cast<uint32_t>(size)) n = static_cast<uint32_t>(size);
  memcpy(out, dg->start, n);
  return static_cast<int>(n);
}

int mbio_write(BIO* b, const char* in, int len) {
  dtls_mbio* m = data_of(b);
  BIO_clear_retry_flags(b);
  if (!m || !in || len < 0) {
    ERR_raise(ERR_LIB_BIO, BIO_R_NULL_PARAMETER);
    return -1;
  }
  if (m->read_side) {
    ERR_raise(ERR_LIB_BIO, BIO_R_WRITE_TO_READ_ONLY_BIO);
    return -1;
  }
  // A zero-length write asks for one byte of room, yet still queues a datagram and returns 0.
  cmn_dg* dg = cmn_dg_alloc_raw(m->owner, 0, static_cast<uint32_t>(len > 0 ? len : 1));
  if (!dg) {
    ERR_raise(ERR_LIB_BIO, ERR_R_MALLOC_FAILURE);
    return -1;
  }
  cmn_dg_put(dg, in, static_cast<uint32_t>(len));
  if (m->peer.ss_family != 0) memcpy(&dg->addr, &m->peer, sizeof dg->addr);
  cmn_dg_list_append(&m->q, dg);
  m->count++;
  return len;
}

// Clearing first means that a null address or an unsupported family leaves family 0, which
// mbio_write and the peer query take as no peer. Only the family's own length is copied, since ptr
// may point to an address shorter than sockaddr_storage.
void store_peer(dtls_mbio* m, const void* addr) {
  memset(&m->peer, 0, sizeof m->peer);
  if (!addr) return;
  const sockaddr* sa = static_cast<const sockaddr*>(addr);
  socklen_t n = dtls_mbio_addr_len(sa->sa_family);
  if (n > 0) memcpy(&m->peer, addr, n);
}

long mbio_ctrl(BIO* b, int cmd, long num, void* ptr) {
  dtls_mbio* m = data_of(b);
  if (!m) return 0;
  switch (cmd) {
    case BIO_CTRL_GET_CLOSE: return m->close_flag;
    case BIO_CTRL_SET_CLOSE: m->close_flag = static_cast<int>(num); return 1;
    case BIO_CTRL_DGRAM_SET_CONNECTED:
      store_peer(m, ptr);
      m->connected = ptr != nullptr;
      return 1;
    case BIO_CTRL_DGRAM_SET_PEER: store_peer(m, ptr); return 1;
    case BIO_CTRL_DGRAM_GET_PEER: {
      socklen_t n = dtls_mbio_addr_len(m->peer.ss_family);
      if (!ptr) return 0;
      // A positive num caps the copy, while zero or less means the family's full length. With an
      // IPv4 peer of 16 bytes and num 8, 8 bytes are copied and 8 is returned; with no peer the
      // result is 0.
      if (num > 0 && static_cast<long>(n) > num) n = static_cast<socklen_t>(num);
      memcpy(ptr, &m->peer, n);
      return n;
    }
    // The answer is the room left for DTLS data: with hdr_size 28 it is 296 - 28 = 268.
    case BIO_CTRL_DGRAM_QUERY_MTU: return kQueryMtu - static_cast<long>(m->hdr_size);
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD: return m->hdr_size;
    // Writes are queued at once and reads never block, so a flush or a timeout has nothing to act
    // on; 1 reports success.
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
    case BIO_CTRL_DGRAM_SET_NEXT_TIMEOUT: return 1;
    case BIO_C_SET_BUF_MEM_EOF_RETURN: m->empty_result = static_cast<int>(num); return 1;
    default: return 0;
  }
}

int lbio_read(BIO*, char*, int) { return 0; }

// Returns the full len even when text was trimmed or cut, so that OpenSSL does not take it for a
// short write. "abc\r\n" logs three characters and returns 5.
int lbio_write(BIO* b, const char* in, int len) {
  if (!in || len <= 0) return 0;
  size_t n = static_cast<size_t>(len);
  while (n > 0 && (in[n - 1] == '\n' || in[n - 1] == '\r')) n--;
  if (n > kLogMax) n = kLogMax;
  const char* prefix = static_cast<const char*>(BIO_get_data(b));
  QIO_LOG(3, "%s%.*s", QIO_PFX(prefix), static_cast<int>(n), in);
  return len;
}

long lbio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int lbio_puts(BIO* b, const char* s) { return lbio_write(b, s, static_cast<int>(strlen(s))); }

}  // namespace

extern "C" {

socklen_t dtls_mbio_addr_len(int family) {
  switch (family) {
    case AF_INET: return sizeof(sockaddr_in);
    case AF_INET6: return sizeof(sockaddr_in6);
    case AF_UNIX: return sizeof(sockaddr_un);
    default: return 0;
  }
}

int dtls_mbio_module_init(void) {
  if (g_queue_method && g_log_method) return 0;
  BIO_METHOD* q = BIO_meth_new(kBioType, kBioName);
  BIO_METHOD* l = BIO_meth_new(kBioType, kBioName);
  if (!q || !l || !BIO_meth_set_create(q, mbio_new) || !BIO_meth_set_destroy(q, mbio_free) ||
      !BIO_meth_set_read(q, mbio_read) || !BIO_meth_set_write(q, mbio_write) ||
      !BIO_meth_set_ctrl(q, mbio_ctrl) || !BIO_meth_set_read(l, lbio_read) ||
      !BIO_meth_set_write(l, lbio_write) || !BIO_meth_set_puts(l, lbio_puts) ||
      !BIO_meth_set_ctrl(l, lbio_ctrl)) {
    // Nothing has been published yet, so a failure leaves the globals null and init can be called
    // again. BIO_meth_free accepts null, which covers a failed allocation.
    BIO_meth_free(q);
    BIO_meth_free(l);
    return ENOMEM;
  }
  g_queue_method = q;
  g_log_method = l;
  return 0;
}

// Each BIO keeps a pointer to its method, so every queue and log BIO must be freed before this
// runs.
void dtls_mbio_module_fini(void) {
  BIO_meth_free(g_queue_method);
  BIO_meth_free(g_log_method);
  g_queue_method = nullptr;
  g_log_method = nullptr;
}

int dtls_mbio_ready(void) { return g_queue_method && g_log_method; }

BIO* dtls_mbio_new(const char* prefix, void* owner, uint32_t hdr_size, int read_side) {
  if (!g_queue_method) return nullptr;
  auto* m = static_cast<dtls_mbio*>(calloc(1, sizeof(dtls_mbio)));
  if (!m) return nullptr;
  BIO* b = BIO_new(g_queue_method);
  if (!b) {
    free(m);
    return nullptr;
  }
  m->prefix = prefix;
  m->owner = owner;
  m->hdr_size = hdr_size;
  m->read_side = read_side;
  m->close_flag = BIO_CLOSE;
  m->empty_result = -1;
  // The list is circular through its own head, so zeroed memory is not a valid empty list. The
  // head lives inside m, which therefore must not be moved.
  cmn_dg_list_init(&m->q);
  BIO_set_data(b, m);
  BIO_set_init(b, 1);
  return b;
}

dtls_mbio* dtls_mbio_of(BIO* b) {
  // Callers pass the engine's read or write BIO; the log BIO shares the
  // type but never sits there.
  if (!b || BIO_method_type(b) != kBioType) return nullptr;
  return data_of(b);
}

void dtls_mbio_push(dtls_mbio* m, cmn_dg* dg) {
  cmn_dg_list_append(&m->q, dg);
  m->count++;
}

void dtls_mbio_forget(dtls_mbio* m, cmn_dg* dg) {
  // A datagram the engine has already read is not found, and the count stays untouched.
  for (cmn_dg_link* l = m->q.head.next; l != &m->q.head; l = l->next) {
    if (cmn_dg_of(l) == dg) {
      l->prev->next = l->next;
      l->next->prev = l->prev;
      // The node now points at itself, so the loop must return here; stepping on from it would
      // never reach the head.
      l->next = l->prev = l;
      m->count--;
      return;
    }
  }
}

void dtls_mbio_drain(dtls_mbio* m, cmn_dg_list* out) {
  cmn_dg_list_splice(out, &m->q);
  m->count = 0;
}

void dtls_mbio_set_peer(dtls_mbio* m, const struct sockaddr_storage* peer, int connect) {
  store_peer(m, peer);
  // With connect 0 the connected mark keeps its earlier value, even when a null peer clears the
  // address.
  if (connect) m->connected = peer != nullptr;
}

BIO* dtls_lbio_new(const char* prefix) {
  if (!g_log_method) return nullptr;
  BIO* b = BIO_new(g_log_method);
  if (!b) return nullptr;
  // The BIO's data is the prefix string itself, not a dtls_mbio. It is borrowed, so it must
  // outlive the BIO.
  BIO_set_data(b, const_cast<char*>(prefix));
  BIO_set_init(b, 1);
  return b;
}

}  // extern "C"
