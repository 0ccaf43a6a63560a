/*
 * stream.cpp - the stream adapter: application writes queued as blocks for
 * the sender, received datagrams kept in a reordering window (slot lists by
 * block number modulo 1024 plus a received-block ring) and read out in
 * order, and the readiness descriptor's marks that follow both.
 *
 * Threads: operations on the manager's threads under the socket mutex,
 * stream_write/stream_read on the application's thread; the stream mutex
 * guards all state. Outside input: block numbers (bounded by the ring and
 * the receive budget before anything is stored) and the peer's low mark
 * (never beyond the blocks the sender has read).
 */
#include "stream.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <vector>

#include "log.h"
#include "tv_basics.h"
#include "tv_idle_pool.h"

namespace {

constexpr uint64_t kNone = ~0ULL;
constexpr size_t kRingBytes = QIO_STREAM_RING_BITS / 8;
constexpr size_t kSlotBytes = QIO_STREAM_SLOTS * sizeof(cmn_dg_list);
constexpr size_t kHintBytes = QIO_STREAM_SLOTS * sizeof(cmn_dg*);
// Mapping layout: hints, then the slot lists ending where the ring starts,
// kShared bytes into a page (the first 128 lists share it with the ring's
// first 16,384 blocks).
constexpr size_t kPage = 4096;
constexpr size_t kShared = 2048;
constexpr size_t kRingOff = (kHintBytes + kSlotBytes + kPage - 1) / kPage * kPage + kShared;
constexpr size_t kStoreBytes = kRingOff + kRingBytes;
static_assert(kRingOff - kSlotBytes >= kHintBytes, "the lists lie after the hints");
constexpr uint64_t kProgressBlocks = 4097;
// A low mark that moved is also reported after this long: the peer's sender
// holds its window at the last mark it heard, and under heavy loss the
// reports that the block count alone sends are lost too often (a sender
// whose window is full sends nothing more until one gets through).
constexpr uint64_t kProgressMs = 20;
constexpr int32_t kWakeForced = 1001;

qio_stream* of(qio_io_adapter* a) { return static_cast<qio_stream*>(a->context); }

struct Lock {
  explicit Lock(qio_stream* s) : m(&s->mutex) { tv_mutex_acquire(m); }
  ~Lock() { tv_mutex_release(m); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  tv_mutex* m;
};

tx_buf* buf_of(tx_buf_link* l) {
  return reinterpret_cast<tx_buf*>(reinterpret_cast<char*>(l) - offsetof(tx_buf, link));
}

tx_buf* queue_head(qio_stream* s) {
  return s->tx_queue.next == &s->tx_queue ? nullptr : buf_of(s->tx_queue.next);
}

tx_buf* queue_next(qio_stream* s, tx_buf* b) {
  return b->link.next == &s->tx_queue ? nullptr : buf_of(b->link.next);
}

void queue_unlink(tx_buf* b) {
  b->link.prev->next = b->link.next;
  b->link.next->prev = b->link.prev;
  b->link.next = b->link.prev = &b->link;
}

void queue_append(qio_stream* s, tx_buf* b) {
  b->link.prev = s->tx_queue.prev;
  b->link.next = &s->tx_queue;
  s->tx_queue.prev->next = &b->link;
  s->tx_queue.prev = &b->link;
}

uint64_t last_block(uint64_t first, int32_t len, uint32_t block) {
  if (len <= 0 || block == 0) return first;
  return first + static_cast<uint64_t>(len - 1) / block;
}

// Writability: the queue's end is back within both send limits.
void maybe_writable(qio_stream* s, uint64_t high) {
  if (s->fdev && !s->fdev->writable && s->tx_next <= s->tx_acked + s->base_limit &&
      s->tx_next <= high + s->writable_limit)
    fdev_set_w(s->fdev);
}

bool ring_bit(const tv_bitring* r, uint64_t b) {
  uint64_t pos = b % r->size;
  return (r->bits[pos / 64] >> (pos % 64)) & 1u;
}

// What a kept block costs before one arrived: the buffer a data block of
// the receive size comes in. A larger buffer raises it when claimed.
uint64_t block_cost(uint32_t block) {
  return cmn_dg_alloc_footprint((block ? block : 1456) + cmn_dg_hdr_size(0x58));
}

void set_budget_blocks(qio_stream* s) {
  const uint64_t estimate = block_cost(s->rx_block);
  if (s->rx_cost < estimate) s->rx_cost = estimate;
  s->rx_keep = s->rx_budget;
  if (s->rx_cover > s->rx_keep / s->rx_cost) {
    const uint64_t most = QIO_RX_BUDGET_MAX / s->rx_cost;
    s->rx_keep = (s->rx_cover < most ? s->rx_cover : most) * s->rx_cost;
    if (s->rx_keep < s->rx_budget) s->rx_keep = s->rx_budget;
  }
  uint64_t n = s->rx_keep / s->rx_cost;
  if (n < 1) n = 1;
  if (n > QIO_STREAM_RING_BITS) n = QIO_STREAM_RING_BITS;
  s->rx_budget_blocks = n;
}

uint64_t rx_limit_locked(const qio_stream* s) {
  uint64_t ring_end = s->ring.base + s->ring.size;
  uint64_t budget_end = s->rx_next + s->rx_budget_blocks;
  return ring_end < budget_end ? ring_end : budget_end;
}

// Receive storage straight from the kernel rather than the allocator: its
// pages are zero and untouched until used, and unmapping gives them back at
// once (a heap block of this size would be zero-filled, and kept by the
// allocator after the session).
//
// The stores of streams that ended having received fewer blocks than the
// shared page holds lists for wait in a small pool for the next streams:
// mapping one and unmapping it cost a short session more than its transfer
// (page tables, first touches, and a TLB flush on every core that runs a
// thread of the process). Such a store holds that one page, and goes back
// clean: its lists zero again; the ring clears the positions it grows over.
constexpr uint64_t kPooledBlocks = kShared / sizeof(cmn_dg_list);
// Enough for a burst of sessions ending at once: unmapping each store costs
// a TLB flush on every core, and the next session's fresh mapping a
// page-table page and its first faults. Past the first kPoolKept, stores
// that no stream took between two of the process's periodic memory releases
// (tv_mem_release) are unmapped then.
constexpr size_t kPoolMax = 4096;
constexpr size_t kPoolKept = 256;

struct store_pool {
  std::mutex mu;
  tv_idle_pool free{kPoolMax};
};

void trim_stores();

store_pool& stores() {
  static store_pool* p = [] {
    tv_mem_release_add(trim_stores);
    return new store_pool;  // never destroyed: streams may end during exit
  }();
  return *p;
}

void trim_stores() {
  std::vector<void*> gone;
  {
    store_pool& p = stores();
    std::lock_guard<std::mutex> g(p.mu);
    p.free.trim(kPoolKept, gone);
  }
  for (void* store : gone) tv_pages_free(store, kStoreBytes);
}

// A clean store; null when out of memory.
uint8_t* take_store() {
  {
    store_pool& p = stores();
    std::lock_guard<std::mutex> g(p.mu);
    if (void* store = p.free.take()) return static_cast<uint8_t*>(store);
  }
  return static_cast<uint8_t*>(tv_pages_alloc(kStoreBytes));
}

// Makes the lists of s empty and not initialised again, writing only what
// was used: the lists of blocks below the ring's end, and the hints once one
// was set (so a store keeps no more resident pages than it had).
void clear_lists(qio_stream* s) {
  const uint64_t end = s->ring.end < QIO_STREAM_SLOTS ? s->ring.end : QIO_STREAM_SLOTS;
  if (end)
    memset(static_cast<void*>(stream_slot(s, static_cast<uint32_t>(end - 1))), 0, end * sizeof(cmn_dg_list));
  if (s->hinted) memset(static_cast<void*>(s->hints), 0, kHintBytes);
  s->hinted = 0;
}

void release_store(qio_stream* s) {
  if (!s->store) return;
  bool kept = false;
  if (!s->hinted && s->ring.end <= kPooledBlocks) {
    clear_lists(s);
    store_pool& p = stores();
    std::lock_guard<std::mutex> g(p.mu);
    kept = p.free.put(s->store);
  }
  if (!kept) tv_pages_free(s->store, kStoreBytes);
  s->store = nullptr;
  s->ring.bits = nullptr;
  s->slots = nullptr;
  s->hints = nullptr;
}

// Slot list i, initialised on first use.
cmn_dg_list* slot(qio_stream* s, uint32_t i) {
  cmn_dg_list* l = stream_slot(s, i);
  if (l->head.next == nullptr) cmn_dg_list_init(l);
  return l;
}

bool slot_empty(const qio_stream* s, uint32_t i) {
  const cmn_dg_list* l = stream_slot(const_cast<qio_stream*>(s), i);
  return l->head.next == nullptr || cmn_dg_list_empty(l);
}

// Inserts dg into its slot list, keeping the list in ascending block order.
void slot_insert(qio_stream* s, cmn_dg* dg, uint64_t b) {
  uint32_t i = static_cast<uint32_t>(b % QIO_STREAM_SLOTS);
  cmn_dg_list* l = slot(s, i);
  cmn_dg_link* head = &l->head;
  if (cmn_dg_list_empty(l) || cmn_dg_of(head->prev)->blockno < b) {
    cmn_dg_list_append(l, dg);
    return;
  }
  cmn_dg_link* before = nullptr;
  cmn_dg* hint = s->hints[i];
  if (hint && hint->blockno > b && (hint->link.prev == head || cmn_dg_of(hint->link.prev)->blockno < b)) {
    before = &hint->link;
  } else {
    for (cmn_dg_link* p = head->next; p != head; p = p->next) {
      if (cmn_dg_of(p)->blockno > b) {
        before = p;
        break;
      }
    }
    s->hints[i] = cmn_dg_of(before);
    s->hinted = 1;
  }
  dg->link.next = before;
  dg->link.prev = before->prev;
  before->prev->next = &dg->link;
  before->prev = &dg->link;
}

// Takes the kept record *at off the list of spares. Caller holds the
// stream mutex.
tx_buf* unlink_spare(qio_stream* s, tx_buf_link** at) {
  tx_buf* b = buf_of(*at);
  *at = b->link.next;
  s->tx_spare_count--;
  s->tx_spare_bytes -= static_cast<uint64_t>(b->cap);
  return b;
}

// Room of the record for a write of len bytes: the full size for every
// write that the allocator would map, so that kept records fit any of them.
int32_t record_room(int32_t len) {
  const size_t n = len > 0 ? static_cast<size_t>(len) : 0;
  if (sizeof(tx_buf) + n >= QIO_STREAM_TX_HEAP_MAX && n <= QIO_STREAM_TX_SPARE_MAX)
    return QIO_STREAM_TX_SPARE_MAX;
  return static_cast<int32_t>(n);
}

// Fills record b as tx_buf_alloc would.
tx_buf* fill_record(tx_buf* b, const void* src, int32_t len, uint64_t first, uint32_t block_size) {
  size_t n = len > 0 ? static_cast<size_t>(len) : 0;
  b->first = first;
  b->last = last_block(first, len, block_size);
  b->link.next = b->link.prev = &b->link;
  b->len = static_cast<int32_t>(n);
  if (n) memcpy(b->data, src, n);
  return b;
}

// A record for a write of len bytes: a kept one when the write takes a
// full-size record and one is kept, else a fresh one; null when out of
// memory. Caller holds the stream mutex.
tx_buf* new_record(qio_stream* s, const void* src, int32_t len, uint64_t first) {
  const int32_t room = record_room(len);
  if (room == QIO_STREAM_TX_SPARE_MAX && s->tx_spares)
    return fill_record(unlink_spare(s, &s->tx_spares), src, len, first, s->tx_block);
  tx_buf* b = static_cast<tx_buf*>(malloc(sizeof(tx_buf) + static_cast<size_t>(room)));
  if (!b) return nullptr;
  b->cap = room;
  return fill_record(b, src, len, first, s->tx_block);
}

// Keeps an acknowledged full-size record for reuse while the kept ones
// with the queue stay within the send budget (else frees it): a session's
// send memory stays what its queue may hold. Caller holds the stream
// mutex.
void keep_spare(qio_stream* s, tx_buf* w) {
  const uint64_t room = static_cast<uint64_t>(w->cap);
  const uint64_t bound = s->tx_budget ? s->tx_budget : QIO_TX_BUDGET_MIN;
  const uint64_t queued = (s->tx_next - s->tx_acked) * s->tx_block;
  if (w->cap == QIO_STREAM_TX_SPARE_MAX &&
      (s->tx_spare_count < QIO_STREAM_TX_SPARES || s->tx_spare_bytes + room + queued <= bound)) {
    w->link.next = s->tx_spares;
    s->tx_spares = &w->link;
    s->tx_spare_count++;
    s->tx_spare_bytes += room;
    return;
  }
  free(w);
}

// Frees the kept records beyond keep (the oldest go first: the list is
// newest first). Caller holds the stream mutex.
void trim_spares(qio_stream* s, uint32_t keep) {
  tx_buf_link** at = &s->tx_spares;
  for (uint32_t i = 0; *at && i < keep; ++i) at = &(*at)->next;
  while (*at) free(unlink_spare(s, at));
}

// The fields of a new stream besides the zeros, its store and its mutex.
void fresh_state(qio_stream* s) {
  s->tx_queue.next = s->tx_queue.prev = &s->tx_queue;
  s->rx_final = kNone;
  s->rx_budget = QIO_RX_BUDGET_DEFAULT;
  set_budget_blocks(s);
}

// Lays the hints, the slot lists and the ring out on store.
void use_store(qio_stream* s, uint8_t* store) {
  s->store = store;
  s->hints = reinterpret_cast<cmn_dg**>(store);
  s->slots = reinterpret_cast<cmn_dg_list*>(store + kRingOff - kSlotBytes);
  tv_bitring_init(&s->ring, reinterpret_cast<uint64_t*>(store + kRingOff), QIO_STREAM_RING_BITS);
}

// Frees the queued writes, the kept records and the received datagrams the
// reader never took (logged); the store stays. Caller holds the stream
// mutex.
void drop_contents(qio_stream* s) {
  uint32_t nw = 0;
  unsigned long long wbytes = 0;
  for (tx_buf* w = queue_head(s); w; w = queue_head(s)) {
    nw++;
    wbytes += static_cast<unsigned long long>(w->len);
    queue_unlink(w);
    free(w);
  }
  s->tx_cursor = nullptr;
  trim_spares(s, 0);
  if (nw) QIO_LOG(2, "%sFreed %u unconsumed tx blocks (%llu bytes)", QIO_PFX(s->prefix), nw, wbytes);
  uint32_t nr = 0;
  unsigned long long rbytes = 0;
  // Only the lists of blocks below the ring's end were ever used: the
  // others are not even read (a read may cost a page).
  const uint64_t used = s->slots && s->rx_held ? s->ring.end : 0;
  for (uint32_t i = 0; i < used && i < QIO_STREAM_SLOTS; i++) {
    if (slot_empty(s, i)) continue;
    while (cmn_dg* dg = cmn_dg_list_pop(stream_slot(s, i))) {
      uint32_t plen = cmn_dg_payload_len(dg);
      if (plen) {
        nr++;
        rbytes += plen;
      }
      cmn_dg_free(dg);
    }
    if (s->hinted) s->hints[i] = nullptr;
  }
  s->rx_held = 0;
  if (nr) QIO_LOG(2, "%sFreed %u unconsumed rx blocks (%llu bytes)", QIO_PFX(s->prefix), nr, rbytes);
}

// The receive window plus twice the bandwidth-delay product, clamped.
// Wide arithmetic: absurd rates saturate at the maximum, never wrap.
uint64_t window_and_twice_bdp(uint64_t rate_bps, uint32_t rtt_ms, uint64_t min, uint64_t max) {
  unsigned __int128 b =
      static_cast<unsigned __int128>(rate_bps / 8) * rtt_ms / 1000 * 2 + QIO_STREAM_RX_WINDOW_BYTES;
  if (b < min) b = min;
  if (b > max) b = max;
  return static_cast<uint64_t>(b);
}

}  // namespace

extern "C" {

uint64_t qio_rx_budget(uint64_t rate_bps, uint32_t rtt_ms) {
  if (rtt_ms < 100) rtt_ms = 100;
  return window_and_twice_bdp(rate_bps, rtt_ms, QIO_RX_BUDGET_MIN, QIO_RX_BUDGET_MAX);
}

uint64_t qio_tx_budget(uint64_t rate_bps, uint32_t rtt_ms) {
  return window_and_twice_bdp(rate_bps, rtt_ms, QIO_TX_BUDGET_MIN, QIO_TX_BUDGET_MAX);
}

tx_buf* tx_buf_alloc(const void* src, int32_t len, uint64_t first, uint32_t block_size) {
  size_t n = len > 0 ? static_cast<size_t>(len) : 0;
  tx_buf* b = static_cast<tx_buf*>(malloc(sizeof(tx_buf) + n));
  if (!b) return nullptr;
  b->cap = static_cast<int32_t>(n);
  return fill_record(b, src, len, first, block_size);
}

int stream_init(qio_stream* s, qio_io_adapter* a, fdev_rec* d, const char* prefix) {
  uint8_t* store = s->store;
  // Kept from an earlier start: its lists start empty again.
  if (store) clear_lists(s);
  trim_spares(s, 0);
  memset(static_cast<void*>(s), 0, sizeof *s);
  s->prefix = prefix;
  s->fdev = d;
  fresh_state(s);
  if (!store && !(store = take_store())) return ENOMEM;
  use_store(s, store);
  int rc = tv_mutex_init(&s->mutex);
  if (rc != 0) {
    release_store(s);
    return rc;
  }
  a->context = s;
  // qio_send and the shut paths notify the sender after each write.
  a->flags |= QIO_IO_F_NOTIFIES;
  a->setopt = stream_setopt;
  a->timeout = stream_timeout;
  a->fini = stream_fini;
  a->tx_read = stream_tx_read;
  a->tx_update = stream_tx_update;
  a->rx_have = stream_rx_have;
  a->rx_claim = stream_rx_claim;
  a->rx_write = stream_rx_write;
  a->rx_batch = stream_rx_batch;
  a->rx_limit = stream_rx_limit;
  a->shutdown = stream_shutdown;
  a->stop = stream_stop;
  a->periodic = nullptr;
  return 0;
}

void stream_reset(qio_stream* s) {
  Lock g(s);
  drop_contents(s);
  uint8_t* store = s->store;
  if (store) clear_lists(s);
  // Everything past the mutex; the prefix and the descriptor stay.
  constexpr size_t kept = offsetof(qio_stream, mutex) + sizeof(tv_mutex);
  memset(reinterpret_cast<char*>(s) + kept, 0, sizeof *s - kept);
  fresh_state(s);
  if (store) use_store(s, store);
  if (s->fdev) {
    fdev_clr_r(s->fdev);
    fdev_clr_w(s->fdev);
  }
}

int stream_setopt(qio_io_adapter* a, int kind, const uint32_t* value) {
  qio_stream* s = of(a);
  if (!value || *value == 0) return EINVAL;
  uint32_t v = *value;
  Lock g(s);
  if (kind == QIO_IO_OPT_TX_BLOCK) {
    // Queued writes were cut with the old size; they would lose bytes.
    if (s->tx_block != 0 && s->tx_block != v && queue_head(s)) return EINVAL;
    s->tx_block = v;
    s->write_limit = QIO_STREAM_WRITE_BYTES / v;
    s->writable_limit = QIO_STREAM_WRITABLE_BYTES / v;
    s->base_limit = (s->tx_budget ? s->tx_budget : QIO_STREAM_BASE_BYTES) / v;
    return 0;
  }
  if (kind == QIO_IO_OPT_RX_BLOCK) {
    s->rx_block = v;
    s->window = QIO_STREAM_RX_WINDOW_BYTES / v;
    s->half_window = s->window / 2;
    s->high_water = static_cast<float>(s->window + s->window / 4);
    a->io_ctx.block_size = v;
    a->io_ctx.threshold = static_cast<float>(s->window / 2);
    a->io_ctx.target_occupancy = static_cast<float>(s->window / 2);
    a->io_ctx.occupancy = _rx_io_occupied_f;
    a->io_ctx.user = s;
    set_budget_blocks(s);
    return 0;
  }
  return EINVAL;
}

void stream_set_rx_budget(qio_stream* s, uint64_t budget) {
  if (budget < QIO_RX_BUDGET_MIN) budget = QIO_RX_BUDGET_MIN;
  if (budget > QIO_RX_BUDGET_MAX) budget = QIO_RX_BUDGET_MAX;
  Lock g(s);
  s->rx_budget = budget;
  set_budget_blocks(s);
}

void stream_set_rx_cover(qio_stream* s, uint64_t blocks) {
  Lock g(s);
  s->rx_cover = blocks;
  set_budget_blocks(s);
}

void stream_set_tx_budget(qio_stream* s, uint64_t budget) {
  if (budget < QIO_TX_BUDGET_MIN) budget = QIO_TX_BUDGET_MIN;
  if (budget > QIO_TX_BUDGET_MAX) budget = QIO_TX_BUDGET_MAX;
  Lock g(s);
  s->tx_budget = budget;
  if (s->tx_block == 0) return;
  s->base_limit = budget / s->tx_block;
  if (s->fdev && s->tx_next > s->tx_acked + s->base_limit) fdev_clr_w(s->fdev);
}

/* ---- Send side ---- */

int stream_write(qio_stream* s, const void* buf, int len) {
  if (len < 0 || (len > 0 && !buf)) return -EINVAL;
  Lock g(s);
  if (s->timed_out) {
    QIO_LOG(5, "%sstream_write called when timed out", QIO_PFX(s->prefix));
    return -ETIMEDOUT;
  }
  if (s->shut & QIO_STREAM_SHUT_WR) {
    QIO_LOG(5, "%sstream_write called when shut down", QIO_PFX(s->prefix));
    return -ECONNRESET;
  }
  if (s->error) return -s->error;
  // Until the send block size is known a write cannot be cut into blocks.
  if (s->tx_block == 0) return -EAGAIN;
  uint64_t next = s->tx_next;
  if (next > s->tx_acked + s->base_limit || next > s->tx_high + s->write_limit) return -EAGAIN;
  tx_buf* b = new_record(s, buf, len, next);
  if (!b) {
    QIO_LOG(5, "%sstream_write no memory", QIO_PFX(s->prefix));
    return -ENOMEM;
  }
  queue_append(s, b);
  s->tx_next = b->last + 1;
  if (s->fdev && (s->tx_next > s->tx_acked + s->base_limit || s->tx_next > s->tx_high + s->writable_limit))
    fdev_clr_w(s->fdev);
  return len;
}

int stream_tx_read(qio_io_adapter* a, cmn_dg* dg, uint64_t b) {
  qio_stream* s = of(a);
  Lock g(s);
  if (b < s->tx_acked) return ENOXFER;
  // Nothing new beyond the budget from the low mark last heard: the peer's
  // window spans that much and no more. The rest of a write that crossed
  // the bound waits for the next mark.
  if ((!s->tx_read_any || b > s->tx_high) && s->base_limit != 0 && b > s->tx_acked + s->base_limit)
    return EAGAIN;
  if (b >= s->tx_next) {
    if (b != s->tx_next || !(s->shut & QIO_STREAM_SHUT_WR)) return EAGAIN;
    // The empty final block goes out like data: the peer's marks may
    // count it.
    s->tx_high = b;
    s->tx_read_any = 1;
    return EEND;
  }
  tx_buf* w;
  uint64_t high;
  if (s->tx_read_any && b < s->tx_high) {
    high = s->tx_high;
    for (w = queue_head(s); w && !(w->first <= b && b <= w->last); w = queue_next(s, w)) {
    }
  } else {
    s->tx_high = b;
    s->tx_read_any = 1;
    high = b;
    w = s->tx_cursor ? s->tx_cursor : queue_head(s);
    while (w && w->last < b) w = queue_next(s, w);
    if (w) s->tx_cursor = w;
  }
  maybe_writable(s, high);
  if (!w || w->first > b) return ENOXFER;
  uint64_t off = (b - w->first) * s->tx_block;
  uint64_t n = 0;
  if (off < static_cast<uint64_t>(w->len)) {
    n = static_cast<uint64_t>(w->len) - off;
    if (n > s->tx_block) n = s->tx_block;
  }
  if (n && cmn_dg_put(dg, w->data + off, static_cast<uint32_t>(n)) != 0) return ENOBUFS;
  if ((s->shut & QIO_STREAM_SHUT_WR) && b == s->tx_next - 1) return EEND;
  return b == w->last ? EBUFFER : 0;
}

void stream_tx_update(qio_io_adapter* a, const uint64_t* marks) {
  qio_stream* s = of(a);
  Lock g(s);
  uint64_t low = marks[0];
  uint64_t sent_end = s->tx_read_any ? s->tx_high + 1 : 0;
  if (low > sent_end) {
    // The peer cannot have received what was never sent: a forged or
    // corrupted mark must not free queued writes.
    uint32_t n = ++s->tx_bad_marks;
    if (cmn_is_pow2(n))
      QIO_LOG(2, "%sstream ignored %u peer low marks beyond the sent blocks (last %llu, sent %llu)",
              QIO_PFX(s->prefix), n, static_cast<unsigned long long>(low),
              static_cast<unsigned long long>(sent_end));
    return;
  }
  if (low > s->tx_acked) {
    s->tx_acked = low;
    maybe_writable(s, s->tx_high);
  }
  for (tx_buf* w = queue_head(s); w && w->last < s->tx_acked; w = queue_head(s)) {
    if (s->tx_cursor == w) s->tx_cursor = queue_next(s, w);
    queue_unlink(w);
    keep_spare(s, w);
  }
  // Nothing queued: a pause, or the end of the writing; an idle session
  // keeps only a few.
  if (!queue_head(s)) trim_spares(s, QIO_STREAM_TX_SPARES);
}

/* ---- Receive side ---- */

bool stream_rx_have(qio_io_adapter* a, uint64_t b) {
  qio_stream* s = of(a);
  Lock g(s);
  if (b < s->ring.base) return true;
  if (b >= s->ring.end) return false;
  return ring_bit(&s->ring, b);
}

uint64_t stream_rx_limit(qio_io_adapter* a) {
  qio_stream* s = of(a);
  Lock g(s);
  return rx_limit_locked(s);
}

int stream_rx_claim(qio_io_adapter* a, cmn_dg* dg, uint64_t b) {
  qio_stream* s = of(a);
  Lock g(s);
  if (b > s->ring.base + s->ring.size - 1 || b >= rx_limit_locked(s)) return EBUSY;
  if (b < s->ring.base || (b < s->ring.end && ring_bit(&s->ring, b))) return EEXIST;
  if (!dg || cmn_dg_payload_len(dg) == 0) return 0;
  // What a kept block costs is its whole buffer, however few bytes it
  // carries; a larger buffer than counted so far narrows the window.
  const uint64_t cost = cmn_dg_footprint(dg);
  if (cost > s->rx_cost) {
    s->rx_cost = cost;
    set_budget_blocks(s);
    if (b >= rx_limit_locked(s)) return EBUSY;
  }
  // Inside the window this never refuses while every buffer costs what the
  // window counted; it holds the budget when a larger buffer narrowed the
  // window below blocks already kept. The block the reader waits for is
  // always taken: reading it frees the rest.
  const bool waited_for = b == s->ring.base && b == s->rx_next;
  if (!waited_for && s->rx_held + cost > s->rx_keep) return EBUSY;
  return 0;
}

int stream_rx_write(qio_io_adapter* a, cmn_dg* dg, uint64_t b, qio_rx_report* r) {
  qio_stream* s = of(a);
  Lock g(s);
  dg->blockno = b;
  dg->consumed = 0;
  uint8_t type = dg->hdr ? dg->hdr[0] : 0;
  if ((type & 0xF8) == 0x78 && b < s->rx_final) s->rx_final = b;
  // Claimed first; a block written twice or beyond the ring is not kept
  // (the caller frees it) rather than linked twice.
  int marked = tv_bitring_set(&s->ring, b);
  if (marked != 0) {
    r->kept = 0;
    r->low = s->ring.base;
    r->delivered = s->delivered;
    r->received = s->received;
    return marked < 0 ? EBUSY : EEXIST;
  }
  // An empty block has nothing to read: its mark in the ring is all the
  // reader needs, and its buffer goes back at once.
  const bool keep = cmn_dg_payload_len(dg) != 0;
  if (keep) {
    slot_insert(s, dg, b);
    s->received += cmn_dg_payload_len(dg);
    s->rx_held += cmn_dg_footprint(dg);
  }

  uint64_t base = s->ring.base;
  r->kept = keep ? 1 : 0;
  if (base - r->low > 1)
    s->wake = kWakeForced;
  else
    s->wake++;
  r->low = base;
  r->delivered = s->delivered;
  r->received = s->received;
  if (base - s->progress_mark >= kProgressBlocks ||
      (base > s->progress_mark && dg->rx_tick >= s->progress_tick + kProgressMs)) {
    s->progress_mark = base;
    s->progress_tick = dg->rx_tick;
    r->progress_due = 1;
  } else {
    r->progress_due = 0;
  }
  bool end_of_write = dg->hdr && cmn_dg_len(dg) > 8 && (dg->hdr[8] & 0x80);
  if (s->fdev && !fdev_is_readable(s->fdev) &&
      ((s->rx_final != kNone && base > s->rx_final) ||
       (base > s->rx_next && (s->wake > 1000 || end_of_write)))) {
    fdev_set_r(s->fdev);
    s->wake = 0;
  }
  return 0;
}

void stream_rx_batch(qio_io_adapter* a) {
  qio_stream* s = of(a);
  Lock g(s);
  if (s->rx_next < s->ring.base) {
    if (s->fdev) fdev_set_r(s->fdev);
    s->wake = 0;
  }
}

bool stream_rx_pending(qio_stream* s) {
  Lock g(s);
  return s->rx_next < s->ring.base;
}

int stream_read(qio_stream* s, void* buf, int len, int* flag) {
  if (flag) *flag = 0;
  Lock g(s);
  bool above = static_cast<int32_t>(s->ring.base - s->rx_next) > static_cast<int32_t>(s->half_window);
  if (s->timed_out) {
    QIO_LOG(4, "%sstream_read called when timed out", QIO_PFX(s->prefix));
    return -ETIMEDOUT;
  }
  if (s->error) return -s->error;
  if (s->shut & QIO_STREAM_SHUT_RD) {
    QIO_LOG(4, "%sstream_read is %s", QIO_PFX(s->prefix), "Shutdown");
    if (s->fdev) fdev_set_r(s->fdev);
    return 0;
  }
  if (s->rx_final != kNone && s->rx_next > s->rx_final) {
    QIO_LOG(4, "%sstream_read is %s", QIO_PFX(s->prefix), "EOF");
    if (s->fdev) fdev_set_r(s->fdev);
    return 0;
  }
  if (len <= 0 || !buf) return -EAGAIN;

  uint8_t* out = static_cast<uint8_t*>(buf);
  int copied = 0;
  while (copied < len) {
    uint32_t i = static_cast<uint32_t>(s->rx_next % QIO_STREAM_SLOTS);
    cmn_dg_list* l = stream_slot(s, i);
    cmn_dg* dg = slot_empty(s, i) ? nullptr : cmn_dg_of(l->head.next);
    if (dg == nullptr || dg->blockno != s->rx_next) {
      // Received but not kept: an empty block.
      if (s->rx_next >= s->ring.base) break;
      s->rx_next++;
      continue;
    }
    uint64_t plen = cmn_dg_payload_len(dg);
    uint64_t n = plen > dg->consumed ? plen - dg->consumed : 0;
    if (n > static_cast<uint64_t>(len - copied)) n = static_cast<uint64_t>(len - copied);
    if (n) {
      memcpy(out + copied, dg->payload + dg->consumed, n);
      dg->consumed += n;
      copied += static_cast<int>(n);
    }
    if (dg->consumed >= plen) {
      if (s->hinted && s->hints[i] == dg) s->hints[i] = nullptr;
      s->rx_held -= cmn_dg_footprint(dg);
      cmn_dg_free(dg);
      s->rx_next++;
    }
  }

  int result;
  bool ended = s->rx_final != kNone && s->rx_next > s->rx_final;
  if (ended) {
    if (s->fdev) fdev_set_r(s->fdev);
    result = copied;
  } else {
    result = copied ? copied : -EAGAIN;
  }
  if (s->ring.base <= s->rx_next && !ended && s->fdev) fdev_clr_r(s->fdev);
  s->delivered += static_cast<uint64_t>(copied);
  if (above && flag &&
      !(static_cast<int32_t>(s->ring.base - s->rx_next) > static_cast<int32_t>(s->half_window)))
    *flag = 1;
  return result;
}

void _rx_io_occupied_f(void* stream, float* occupied, float* high_water, float*) {
  qio_stream* s = static_cast<qio_stream*>(stream);
  Lock g(s);
  if (occupied) {
    int32_t occ = static_cast<int32_t>(s->ring.base - s->rx_next);
    if (occ < 0) occ = 0;
    if (static_cast<uint32_t>(occ) > s->window) occ = static_cast<int32_t>(s->window);
    *occupied = static_cast<float>(occ);
  }
  if (high_water) *high_water = s->high_water;
}

/* ---- Shutdown, stop, time-out, end ---- */

void stream_shutdown(qio_io_adapter* a, int how) {
  static const char* const names[] = {"RD", "WR", "RDWR"};
  if (how < 0 || how > 2) return;
  qio_stream* s = of(a);
  Lock g(s);
  uint32_t add = static_cast<uint32_t>(how) + 1;
  if ((s->shut | add) != s->shut) {
    s->shut |= add;
    QIO_LOG(4, "%sshutdown %s", QIO_PFX(s->prefix), names[how]);
  }
  if ((s->shut & QIO_STREAM_SHUT_RD) && s->fdev) fdev_set_r(s->fdev);
}

void stream_stop(qio_io_adapter* a, int how) {
  qio_stream* s = of(a);
  if (how == 0 || how == 2) {
    QIO_LOG(4, "%ssignaling EOF", QIO_PFX(s->prefix));
    Lock g(s);
    if (s->rx_final == kNone) {
      s->rx_final = 0;
      s->rx_next = 1;
    }
    if (s->fdev) fdev_set_r(s->fdev);
  }
  if (how == 1 || how == 2) {
    Lock g(s);
    s->shut |= QIO_STREAM_SHUT_WR;
    if (s->fdev) fdev_set_w(s->fdev);
  }
}

void stream_timeout(qio_io_adapter* a) {
  qio_stream* s = of(a);
  QIO_LOG(4, "%ssignalling time out", QIO_PFX(s->prefix));
  Lock g(s);
  s->timed_out = 1;
  if (s->fdev) {
    fdev_set_w(s->fdev);
    fdev_set_r(s->fdev);
  }
}

void stream_fail(qio_stream* s, int err) {
  if (err <= 0) return;
  Lock g(s);
  if (!s->error) s->error = err;
  if (s->fdev) {
    fdev_set_w(s->fdev);
    fdev_set_r(s->fdev);
  }
}

void stream_fini(qio_io_adapter* a) {
  qio_stream* s = of(a);
  {
    Lock g(s);
    drop_contents(s);
    release_store(s);
  }
  tv_mutex_destroy(&s->mutex);
}

}  // extern "C"
