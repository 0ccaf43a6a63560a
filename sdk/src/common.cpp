/*
 * common.cpp - the configuration record's defaults and copies, the
 * block-number codec, and datagram buffers with their lists.
 *
 * No threads of its own: a configuration record is read under its socket's
 * mutex or before the session starts; a datagram buffer is used by one
 * thread at a time. Block numbers decoded here come from the peer's
 * datagrams. Freed datagram buffers of the common size go to a small pool
 * shared by all threads (its own mutex): a sender's round allocates and
 * frees a few thousand of them, and through malloc each cycle trimmed and
 * re-faulted the heap's pages.
 */
#include "common.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "log.h"
#include "quibio.h"
#include "sock.h"

namespace {

constexpr uint64_t kAllOnes = ~0ULL;

// Pooled buffers hold this many data bytes (the common datagram sizes fit);
// at most kPoolMax of them wait for reuse (about 4 MiB).
constexpr uint32_t kPoolData = 2048;
constexpr uint32_t kPoolMax = 2048;

struct dg_pool {
  std::mutex mu;
  cmn_dg* head = nullptr;  // linked through link.next
  uint32_t count = 0;
};

dg_pool& pool() {
  // Never destroyed: manager threads may free buffers during exit.
  static dg_pool* p = new dg_pool;
  return *p;
}

// Under AddressSanitizer a pooled buffer stays poisoned (all but its link)
// until reused, so a use after cmn_dg_free is still reported.
#if defined(__SANITIZE_ADDRESS__)
#define QIO_ASAN 1
#endif

void pool_poison(cmn_dg* dg, bool on) {
#ifdef QIO_ASAN
  char* a = reinterpret_cast<char*>(dg);
  char* l = reinterpret_cast<char*>(&dg->link);
  char* z = a + sizeof(cmn_dg) + kPoolData;
  if (on) {
    __asan_poison_memory_region(a, static_cast<size_t>(l - a));
    __asan_poison_memory_region(l + sizeof dg->link, static_cast<size_t>(z - l - sizeof dg->link));
  } else {
    __asan_unpoison_memory_region(a, static_cast<size_t>(z - a));
  }
#else
  (void)dg;
  (void)on;
#endif
}

cmn_dg* pool_take() {
  dg_pool& p = pool();
  std::lock_guard<std::mutex> g(p.mu);
  cmn_dg* dg = p.head;
  if (dg) {
    p.head = reinterpret_cast<cmn_dg*>(dg->link.next);
    --p.count;
    pool_poison(dg, false);
  }
  return dg;
}

// Frees dg's memory, keeping a pooled buffer for reuse while there is room.
void dg_release(cmn_dg* dg) {
  if (dg->cap == kPoolData) {
    dg_pool& p = pool();
    std::lock_guard<std::mutex> g(p.mu);
    if (p.count < kPoolMax) {
      dg->link.next = reinterpret_cast<cmn_dg_link*>(p.head);
      p.head = dg;
      ++p.count;
      pool_poison(dg, true);
      return;
    }
  }
  free(dg);
}

constexpr quibio_rate_conf rate_defaults(bool receive) {
  quibio_rate_conf r{};
  r.rate_target_cap = kAllOnes;
  r.rate_target = 5000000000ULL;
  r.rate_min_cap = kAllOnes;
  r.rate_min = 0;
  r.rate_policy_cap = 0;
  r.rate_policy = 4;
  r.rc_module = 4;
  if (receive) {
    r.rex_timer_sz = 0;
    r.rtt_histlen = 0;
    r.rtt_show_dist_on_congestion = 1;
  } else {
    r.disable_batching = 0;
    r.rtt_histlen = 0xFFFFFFFFu;
  }
  return r;
}

constexpr quibio_conf make_defaults() {
  quibio_conf c{};
  c.rx = rate_defaults(true);
  c.tx = rate_defaults(false);
  c.server_port = QIO_DEFAULT_SERVER_PORT;
  c.log_stats_interval = 20;
  return c;
}

// The eight owned texts, in one place so copy and free never disagree.
template <typename Conf, typename Fn>
void for_each_text(Conf* c, Fn fn) {
  fn(c->bindaddr);
  fn(c->text2);
  fn(c->vlink_rx.name);
  fn(c->vlink_rx.addr);
  fn(c->vlink_rx.addr2);
  fn(c->vlink_tx.name);
  fn(c->vlink_tx.addr);
  fn(c->vlink_tx.addr2);
}

char* dup_or_null(const char* s) { return s ? strdup(s) : nullptr; }

}  // namespace

extern "C" {

const quibio_conf CONF_DFT = make_defaults();

void quibio_conf_init(quibio_conf* c) { *c = CONF_DFT; }

void quibio_conf_fini(quibio_conf* c) {
  for_each_text(c, [](char*& t) {
    free(t);
    t = nullptr;
  });
}

void quibio_conf_dup_dynamic(quibio_conf* dst, const quibio_conf* src) {
  dst->bindaddr = dup_or_null(src->bindaddr);
  dst->text2 = dup_or_null(src->text2);
  dst->vlink_rx.name = dup_or_null(src->vlink_rx.name);
  dst->vlink_rx.addr = dup_or_null(src->vlink_rx.addr);
  dst->vlink_rx.addr2 = dup_or_null(src->vlink_rx.addr2);
  dst->vlink_tx.name = dup_or_null(src->vlink_tx.name);
  dst->vlink_tx.addr = dup_or_null(src->vlink_tx.addr);
  dst->vlink_tx.addr2 = dup_or_null(src->vlink_tx.addr2);
}

void quibio_conf_copy(quibio_conf* dst, const quibio_conf* src) {
  if (dst == src) return;
  *dst = *src;
  quibio_conf_dup_dynamic(dst, src);
}

void quibio_conf_reset(quibio_conf* c) {
  quibio_conf_fini(c);
  *c = CONF_DFT;
}

void quib_blockno_init(quib_blockno* b) { b->high = 0; }

void quib_blockno_fini(quib_blockno*) {}

int quib_blockno_encode(quib_blockno* b, uint8_t* out, uint64_t n) {
  uint64_t d1 = b->high - n;
  uint64_t d2 = n - b->high;
  if (d1 > QUIB_BLOCKNO_WINDOW && d2 > QUIB_BLOCKNO_WINDOW) return ERANGE;
  if (n > b->high) b->high = n;
  uint32_t v = static_cast<uint32_t>(n);
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
  return 0;
}

uint64_t quib_blockno_calc(quib_blockno* b, uint32_t v) {
  int32_t diff = static_cast<int32_t>(static_cast<uint32_t>(b->high) - v);
  uint64_t r = b->high - static_cast<uint64_t>(static_cast<int64_t>(diff));
  // Early in a session the nearest value can lie below 0; block numbers
  // never do, so take the value itself.
  if (static_cast<int64_t>(diff) > 0 && static_cast<uint64_t>(diff) > b->high) r = v;
  if (r > b->high) b->high = r;
  return r;
}

int quib_blockno_decode(quib_blockno* b, const uint8_t* in, uint64_t* n) {
  uint32_t v = (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
               (static_cast<uint32_t>(in[2]) << 8) | in[3];
  *n = quib_blockno_calc(b, v);
  return 0;
}

uint32_t cmn_dg_hdr_size(uint8_t type) {
  if ((type & 0xD8) == 0x58) return 12;
  switch (type) {
    case 'B':
    case 'C':
    case 'D':
    case 'E': return 8;
    case 'F':
    case 'G': return 128;
    case 'H':
    case 'I': return 14;
    case 'R': return 12;
    case 'S': return 16;
    case 'a':
    case 'c': return 20;
    default: return 0;
  }
}

void cmn_dg_init(cmn_dg* dg, uint8_t type, uint8_t* data, uint32_t len) {
  memset(dg, 0, sizeof *dg);
  dg->start = dg->payload = dg->wpos = dg->hdr = data;
  dg->end = data + len;
  dg->link.next = dg->link.prev = &dg->link;
  if (type) {
    uint32_t h = cmn_dg_hdr_size(type);
    if (h > len) h = len;
    if (h) memset(data, 0, h);
    if (len) data[0] = type;
    dg->payload = dg->wpos = data + h;
  }
}

void cmn_dg_reinit(cmn_dg* dg, uint8_t type) {
  void* owner = dg->owner;
  uint32_t cap = dg->cap, attempt = dg->attempt;
  cmn_dg_init(dg, type, dg->start, static_cast<uint32_t>(dg->end - dg->start));
  dg->owner = owner;
  dg->cap = cap;
  dg->attempt = attempt;
}

cmn_dg* cmn_dg_alloc_raw(void* owner, uint8_t type, uint32_t len) {
  if (len == 0) len = 1492;
  bool pooled = len <= kPoolData;
  void* mem = pooled ? pool_take() : nullptr;
  if (!mem) mem = malloc(sizeof(cmn_dg) + (pooled ? kPoolData : len));
  if (!mem) {
    QIO_LOG(1, "dgb alloc err");
    return nullptr;
  }
  auto* dg = static_cast<cmn_dg*>(mem);
  cmn_dg_init(dg, type, reinterpret_cast<uint8_t*>(dg + 1), len);
  dg->owner = owner;
  dg->cap = pooled ? kPoolData : 0;
  return dg;
}

uint64_t cmn_dg_alloc_footprint(uint32_t len) {
  if (len == 0) len = 1492;
  return sizeof(cmn_dg) + (len <= kPoolData ? kPoolData : len);
}

cmn_dg* cmn_dg_alloc(qio_sock* s, uint8_t type, uint32_t len) {
  if (len == 0 && s) {
    // The receive thread reads them without the socket mutex.
    const uint32_t in = __atomic_load_n(&s->in_payload, __ATOMIC_RELAXED);
    const uint32_t out = __atomic_load_n(&s->out_payload, __ATOMIC_RELAXED);
    len = in > out ? in : out;
  }
  cmn_dg* dg = cmn_dg_alloc_raw(s ? s->owner : nullptr, type, len);
  if (dg && s) cmn_dg_stamp(dg, s);
  return dg;
}

void cmn_dg_stamp(cmn_dg* dg, const qio_sock* s) {
  dg->attempt = __atomic_load_n(&s->attempt, __ATOMIC_ACQUIRE);
}

static void link_unlink(cmn_dg_link* l) {
  l->prev->next = l->next;
  l->next->prev = l->prev;
  l->next = l->prev = l;
}

void cmn_dg_free(cmn_dg* dg) {
  if (!dg) return;
  if (dg->link.next) link_unlink(&dg->link);
  dg_release(dg);
}

int cmn_dg_put(cmn_dg* dg, const void* src, uint32_t n) {
  if (n > static_cast<size_t>(dg->end - dg->wpos)) return ENOBUFS;
  if (n) memcpy(dg->wpos, src, n);
  dg->wpos += n;
  return 0;
}

void cmn_dg_list_init(cmn_dg_list* l) { l->head.next = l->head.prev = &l->head; }

int cmn_dg_list_empty(const cmn_dg_list* l) { return l->head.next == &l->head; }

void cmn_dg_list_append(cmn_dg_list* l, cmn_dg* dg) {
  link_unlink(&dg->link);
  dg->link.prev = l->head.prev;
  dg->link.next = &l->head;
  l->head.prev->next = &dg->link;
  l->head.prev = &dg->link;
}

void cmn_dg_list_remove(cmn_dg* dg) { link_unlink(&dg->link); }

cmn_dg* cmn_dg_list_pop(cmn_dg_list* l) {
  if (cmn_dg_list_empty(l)) return nullptr;
  cmn_dg_link* first = l->head.next;
  link_unlink(first);
  return cmn_dg_of(first);
}

void cmn_dg_list_splice(cmn_dg_list* dst, cmn_dg_list* src) {
  if (cmn_dg_list_empty(src)) return;
  cmn_dg_link *first = src->head.next, *last = src->head.prev;
  first->prev = dst->head.prev;
  last->next = &dst->head;
  dst->head.prev->next = first;
  dst->head.prev = last;
  cmn_dg_list_init(src);
}

void cmn_dg_list_free(cmn_dg_list* l) {
  while (cmn_dg* dg = cmn_dg_list_pop(l)) dg_release(dg);
}

}  // extern "C"
