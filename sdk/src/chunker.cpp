/*
 * chunker.cpp - the chunked I/O adapter: application chunks cut into
 * blocks, requested and handed back through the application's callbacks.
 *
 * Threads: manager threads under the socket mutex; the adapter mutex
 * guards the chunkers. The application's callbacks run with both held.
 * Outside input: block numbers of received datagrams and of retransmission
 * requests, and the peer's receive marks. Claims are bounded to a window of
 * chunks ahead of the delivered base, marks to the blocks handed out, and
 * every read or write of a chunk to the application's buffer length.
 */
#include "chunker.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "log.h"

namespace {

constexpr uint64_t kAllOnes = ~uint64_t{0};
constexpr uint8_t kFinalMask = 0xF8;
constexpr uint8_t kFinalType = 0x78;

qio_chunked* ctx_of(qio_io_adapter* a) { return static_cast<qio_chunked*>(a->context); }

void lists_init(cnk_chunker* ch) {
  for (auto& l : ch->lists) l.next = l.prev = &l;
}

cnk_chunk* chunk_of_link(cnk_link* l) {
  return reinterpret_cast<cnk_chunk*>(reinterpret_cast<char*>(l) - offsetof(cnk_chunk, link));
}

cnk_chunk* find(cnk_chunker* ch, uint64_t index) {
  cnk_link* head = &ch->lists[index % CNK_LISTS];
  for (cnk_link* l = head->next; l != head; l = l->next) {
    cnk_chunk* k = chunk_of_link(l);
    if (k->desc.index == index) return k;
  }
  return nullptr;
}

void unlink(cnk_chunk* k) {
  k->link.prev->next = k->link.next;
  k->link.next->prev = k->link.prev;
  k->link.next = k->link.prev = &k->link;
}

uint64_t chunk_len(const cnk_chunk* k) { return k->desc.buf ? k->desc.buf->len : 0; }

// Block slots a chunk of len bytes fills, at least 1 (an empty chunk takes
// one empty block) and at most the chunker's blocks per chunk.
uint64_t count_for(const cnk_chunker* ch, uint64_t len) {
  uint64_t n = (len != 0 && ch->block != 0) ? (len - 1) / ch->block + 1 : 1;
  return n > ch->per_chunk ? ch->per_chunk : n;
}

// One allocation: record and a bitmap of count bits in 64-bit words.
cnk_chunk* new_chunk(cnk_chunker* ch, const qio_vio_chunk* desc) {
  uint64_t len = desc->buf ? desc->buf->len : 0;
  uint64_t count = count_for(ch, len);
  if (count > UINT32_MAX) return nullptr;
  size_t words = static_cast<size_t>((count + 63) / 64);
  auto* k = static_cast<cnk_chunk*>(calloc(1, sizeof(cnk_chunk) + words * sizeof(uint64_t)));
  if (!k) return nullptr;
  k->desc = *desc;
  k->block = ch->block;
  k->count = count;
  tv_bitring_init(&k->ring, k->bits, static_cast<uint32_t>(count));
  cnk_link* head = &ch->lists[desc->index % CNK_LISTS];
  k->link.next = head->next;
  k->link.prev = head;
  head->next->prev = &k->link;
  head->next = &k->link;
  return k;
}

}  // namespace

// Bytes of block position pos inside the chunk: never past the buffer.
void tracker_read(const cnk_chunk* k, uint64_t pos, uint8_t** data, uint64_t* len) {
  *data = nullptr;
  *len = 0;
  if (!k->desc.buf || !k->desc.buf->data || pos >= k->count) return;
  uint64_t size = k->desc.buf->len, off = pos * k->block;
  if (off >= size) return;
  *data = k->desc.buf->data + off;
  *len = size - off < k->block ? size - off : k->block;
}

int tracker_mark(cnk_chunk* k, uint64_t pos) {
  if (pos >= k->count) return -1;
  return tv_bitring_set(&k->ring, pos);
}

// Sets the chunk's length (and block count) to what ends at position pos.
void tracker_truncate(cnk_chunk* k, uint64_t pos, uint64_t bytes) {
  uint64_t len = pos * k->block + bytes;
  if (k->desc.buf && len < k->desc.buf->len) k->desc.buf->len = len;
  uint64_t n = (len != 0 && k->block != 0) ? (len - 1) / k->block + 1 : 1;
  if (n < k->count) k->count = n;
}

bool tracker_is_done(const cnk_chunk* k) { return k->ring.base >= k->count; }

bool tracker_block_is_marked(const cnk_chunk* k, uint64_t pos) {
  if (pos < k->ring.base) return true;
  if (pos >= k->ring.end || pos >= k->count) return false;
  uint64_t i = pos % k->ring.size;
  return (k->bits[i / 64] >> (i % 64)) & 1u;
}

void chunker_init(cnk_chunker* ch, qio_vio* cb, uint64_t block, uint64_t chunk) {
  for (auto& head : ch->lists) {
    if (!head.next) continue;  // never initialised
    while (head.next != &head) {
      cnk_chunk* k = chunk_of_link(head.next);
      unlink(k);
      free(k);
    }
  }
  memset(ch, 0, sizeof *ch);
  ch->cb = cb;
  lists_init(ch);
  ch->block = block;
  ch->chunk = chunk > block ? chunk : block;
  ch->per_chunk = cnk_blocks_per_chunk(block, ch->chunk);
  ch->final_blk = kAllOnes;
}

// A sent block's payload stays in its chunk until the peer's mark passes
// it (a retransmission reads it again): nothing to give back per block.
void chunker_tx_return(cnk_chunker*, uint64_t) {}

int cnk_tx_return(qio_io_adapter*, cmn_dg*, uint64_t) { return 0; }

namespace {

int put_back(cnk_chunker* ch, cnk_chunk* k) {
  unlink(k);
  int st = (ch->cb && ch->cb->put) ? ch->cb->put(ch->cb, &k->desc) : 0;
  free(k);
  return st;
}

// Hands every held chunk back empty (the direction ends with it unfinished)
// and forgets everything, callbacks included.
void chunker_fini(cnk_chunker* ch) {
  if (ch->per_chunk != 0) {
    for (uint64_t g = ch->base / ch->per_chunk; g < ch->chunks; ++g) {
      cnk_chunk* k = find(ch, g);
      if (!k) continue;
      if (k->desc.buf) k->desc.buf->len = 0;
      k->count = 1;
      put_back(ch, k);
    }
  }
  for (auto& head : ch->lists) {
    if (!head.next) continue;
    while (head.next != &head) {
      cnk_chunk* k = chunk_of_link(head.next);
      unlink(k);
      free(k);
    }
  }
  memset(ch, 0, sizeof *ch);
}

// Sending: the payload of block b (pointer and length) in *iov. 0, EEND for
// the final block, ENOXFER for a block that is not (or no longer) to be
// sent, or the application's get status.
int chunker_tx_read(cnk_chunker* ch, const uint8_t** iov, uint64_t* iov_len, uint64_t b) {
  *iov = nullptr;
  *iov_len = 0;
  if (!ch->cb || !ch->cb->get) return ENOXFER;
  if (ch->block == 0) return EAGAIN;
  if (b < ch->base || (ch->final_blk != kAllOnes && b > ch->final_blk)) return ENOXFER;
  uint64_t c = ch->per_chunk, g = b / c, f = b % c;
  if (ch->cb->chunk_size == 0) ch->cb->chunk_size = static_cast<uint32_t>(ch->chunk);
  cnk_chunk* k = find(ch, g);
  if (!k) {
    // Only the next chunk may be asked for: a block of a chunk already
    // handed back, or beyond the next one (a retransmission request for
    // a block never sent), is not to be sent.
    if (g != ch->chunks) return ENOXFER;
    qio_vio_chunk d{};
    d.index = g;
    int st = ch->cb->get(ch->cb, &d);
    if (st != 0 && st != EEND) return st;
    uint64_t len = d.buf ? d.buf->len : 0;
    uint64_t count = count_for(ch, len);
    if (st == EEND) ch->final_blk = g * c + count - 1;
    k = new_chunk(ch, &d);
    if (!k) return ENOMEM;
    ch->chunks = g + 1;
    ch->end_blk = g * c + count;
    if (ch->final_blk != kAllOnes && b > ch->final_blk) return ENOXFER;
  }
  uint8_t* data;
  tracker_read(k, f, &data, iov_len);
  *iov = data;
  return b == ch->final_blk ? EEND : 0;
}

// Sending: the peer holds every block below mark; hand back the chunks it
// completes. Marks beyond the blocks handed out are ignored.
void chunker_tx_update(cnk_chunker* ch, uint64_t mark, const char* prefix) {
  if (mark == kAllOnes || mark <= ch->base || ch->per_chunk == 0) return;
  if (mark > ch->end_blk) {
    if (cmn_is_pow2(++ch->bad_marks))
      QIO_LOG(2, "%schunker ignored peer mark %llu beyond block %llu (%u)", QIO_PFX(prefix),
              static_cast<unsigned long long>(mark), static_cast<unsigned long long>(ch->end_blk),
              ch->bad_marks);
    return;
  }
  uint64_t c = ch->per_chunk;
  for (uint64_t g = ch->base / c; g < mark / c; ++g) {
    cnk_chunk* k = find(ch, g);
    if (k) put_back(ch, k);
  }
  cnk_chunk* k = find(ch, mark / c);
  if (k && mark % c >= k->count) put_back(ch, k);
  ch->base = mark;
}

// Receiving: the application buffer for block b (chunks requested up to
// its chunk). 0, EBUSY beyond the window of chunks ahead, or get's status.
int chunker_rx_claim(cnk_chunker* ch, uint8_t** iov, uint64_t* iov_len, uint64_t b, const char* prefix) {
  *iov = nullptr;
  *iov_len = 0;
  if (!ch->cb || !ch->cb->get) return EBUSY;
  if (ch->block == 0) return EAGAIN;
  uint64_t c = ch->per_chunk, e = b / c, a = b % c;
  uint64_t ahead = CNK_RX_AHEAD_BYTES / (c * ch->block);
  if (ahead < CNK_RX_AHEAD_MIN) ahead = CNK_RX_AHEAD_MIN;
  if (e >= ch->base / c + ahead) {
    if (cmn_is_pow2(++ch->far_claims))
      QIO_LOG(2, "%schunker refused block %llu: beyond %llu chunks ahead of block %llu (%u)", QIO_PFX(prefix),
              static_cast<unsigned long long>(b), static_cast<unsigned long long>(ahead),
              static_cast<unsigned long long>(ch->base), ch->far_claims);
    return EBUSY;
  }
  while (e >= ch->chunks) {
    qio_vio_chunk d{};
    d.index = ch->chunks;
    int st = ch->cb->get(ch->cb, &d);
    if (st != 0) return st;
    if (!new_chunk(ch, &d)) return ENOMEM;
    ++ch->chunks;
  }
  cnk_chunk* k = find(ch, e);
  if (!k) return EEXIST;
  tracker_read(k, a, iov, iov_len);
  return 0;
}

// Receiving: block b's payload (iov_len bytes) is in its chunk. Completed
// chunks at the base are handed back in order; *delivered = 1 when one was.
// Returns the last put status, or at the end of the stream the status of
// the end notice (EEND when 0).
int chunker_rx_write(cnk_chunker* ch, uint64_t iov_len, uint64_t b, uint32_t* delivered, const char* prefix) {
  *delivered = 0;
  ch->bytes_in += iov_len;
  uint64_t c = ch->per_chunk;
  cnk_chunk* k = find(ch, b / c);
  uint64_t pos = b % c;
  if (k) {
    if (tracker_mark(k, pos) == 1)
      QIO_LOG(1, "%sBlock %llu was already marked!", QIO_PFX(prefix), static_cast<unsigned long long>(pos));
    if (b == ch->final_blk) tracker_truncate(k, pos, iov_len);
  }
  int st = 0;
  for (;;) {
    uint64_t g = ch->base / c;
    cnk_chunk* h = find(ch, g);
    if (!h) break;
    uint64_t rb = h->ring.base < h->count ? h->ring.base : h->count;
    ch->base = g * c + rb;
    if (!tracker_is_done(h)) break;
    uint64_t len = chunk_len(h);
    st = put_back(ch, h);
    *delivered = 1;
    ch->bytes_out += len;
    // A chunk shorter than its slots: its unused slots never arrive, so
    // the base moves on to the next chunk (unless the stream ends here).
    if (ch->final_blk == kAllOnes || ch->final_blk >= (g + 1) * c) ch->base = (g + 1) * c;
    if (st != 0) break;
  }
  if (ch->final_blk == kAllOnes || ch->final_blk >= ch->base) return st;
  if (ch->eos) return EEND;
  ch->eos = 1;
  int e = (ch->cb && ch->cb->put) ? ch->cb->put(ch->cb, nullptr) : 0;
  return e != 0 ? e : EEND;
}

// Adapter operations.

int cnk_setopt(qio_io_adapter* a, int kind, const uint32_t* value) {
  qio_chunked* c = ctx_of(a);
  if (!value || *value == 0 || (kind != QIO_IO_OPT_TX_BLOCK && kind != QIO_IO_OPT_RX_BLOCK)) return EINVAL;
  tv_mutex_acquire(&c->mutex);
  cnk_chunker* ch = kind == QIO_IO_OPT_TX_BLOCK ? &c->tx : &c->rx;
  chunker_init(ch, ch->cb, *value, ch->cb ? ch->cb->chunk_size : 0);
  tv_mutex_release(&c->mutex);
  return 0;
}

int cnk_tx_read(qio_io_adapter* a, cmn_dg* dg, uint64_t b) {
  qio_chunked* c = ctx_of(a);
  tv_mutex_acquire(&c->mutex);
  int st;
  if ((c->shut & CNK_SHUT_WR) && b == c->tx.end_blk) {
    if (b < c->tx.final_blk) c->tx.final_blk = b;
    st = EEND;
  } else {
    const uint8_t* iov;
    uint64_t n;
    st = chunker_tx_read(&c->tx, &iov, &n, b);
    if ((st == 0 || st == EEND) && n != 0 && cmn_dg_put(dg, iov, static_cast<uint32_t>(n)) != 0) st = ENOBUFS;
  }
  tv_mutex_release(&c->mutex);
  return st;
}

void cnk_tx_update(qio_io_adapter* a, const uint64_t* marks) {
  qio_chunked* c = ctx_of(a);
  if (marks[0] == 0) return;
  tv_mutex_acquire(&c->mutex);
  chunker_tx_update(&c->tx, marks[0], c->prefix);
  tv_mutex_release(&c->mutex);
}

bool cnk_rx_have(qio_io_adapter* a, uint64_t b) {
  cnk_chunker* ch = &ctx_of(a)->rx;
  if (b < ch->base) return true;
  if (ch->per_chunk == 0) return false;
  cnk_chunk* k = find(ch, b / ch->per_chunk);
  return k && tracker_block_is_marked(k, b % ch->per_chunk);
}

int cnk_rx_claim(qio_io_adapter* a, cmn_dg* dg, uint64_t b) {
  qio_chunked* c = ctx_of(a);
  cnk_chunker* ch = &c->rx;
  tv_mutex_acquire(&c->mutex);
  int st;
  cnk_chunk* k = ch->per_chunk ? find(ch, b / ch->per_chunk) : nullptr;
  if ((c->shut & CNK_SHUT_RD) || b < ch->base || (k && tracker_block_is_marked(k, b % ch->per_chunk))) {
    st = EEXIST;
  } else {
    uint8_t* iov;
    uint64_t n;
    st = chunker_rx_claim(ch, &iov, &n, b, c->prefix);
    if (st == 0) {
      // The payload goes straight into the application's buffer here;
      // the claim area tells the receiver where and how much.
      uint64_t plen = cmn_dg_payload_len(dg);
      if (n > plen) n = plen;
      if (n) memcpy(iov, dg->payload, n);
      dg->claim_ptr = iov;
      dg->claim_len = n;
    }
  }
  tv_mutex_release(&c->mutex);
  return st;
}

int cnk_rx_write(qio_io_adapter* a, cmn_dg* dg, uint64_t b, qio_rx_report* r) {
  qio_chunked* c = ctx_of(a);
  cnk_chunker* ch = &c->rx;
  tv_mutex_acquire(&c->mutex);
  int st = 0;
  if (!(c->shut & CNK_SHUT_RD) && ch->per_chunk != 0) {
    if (dg->start && (dg->start[0] & kFinalMask) == kFinalType && b < ch->final_blk) ch->final_blk = b;
    st = chunker_rx_write(ch, dg->claim_len, b, &r->progress_due, c->prefix);
  }
  r->low = ch->base;
  r->kept = 0;
  r->received = ch->bytes_in;
  r->delivered = ch->bytes_out;
  tv_mutex_release(&c->mutex);
  return st;
}

void cnk_rx_batch(qio_io_adapter*) {}

uint64_t cnk_rx_limit(qio_io_adapter* a) {
  qio_chunked* c = ctx_of(a);
  tv_mutex_acquire(&c->mutex);
  cnk_chunker* ch = &c->rx;
  uint64_t lim = kAllOnes;
  if (ch->per_chunk != 0 && ch->block != 0) {
    uint64_t ahead = CNK_RX_AHEAD_BYTES / (ch->per_chunk * ch->block);
    if (ahead < CNK_RX_AHEAD_MIN) ahead = CNK_RX_AHEAD_MIN;
    lim = (ch->base / ch->per_chunk + ahead) * ch->per_chunk;
  }
  tv_mutex_release(&c->mutex);
  return lim;
}

void cnk_shutdown(qio_io_adapter* a, int how) {
  qio_chunked* c = ctx_of(a);
  if (how < 0 || how > 2) return;
  static const char* const names[] = {"RD", "WR", "RDWR"};
  tv_mutex_acquire(&c->mutex);
  uint32_t old = c->shut;
  c->shut |= static_cast<uint32_t>(how + 1);
  if (c->shut != old) QIO_LOG(4, "%sshutdown %s", QIO_PFX(c->prefix), names[how]);
  tv_mutex_release(&c->mutex);
}

void cnk_stop(qio_io_adapter* a, int how) {
  qio_chunked* c = ctx_of(a);
  tv_mutex_acquire(&c->mutex);
  if ((how == 1 || how == 2) && !(c->flags & CNK_F_TX_DONE)) {
    chunker_fini(&c->tx);
    c->flags |= CNK_F_TX_DONE;
  }
  if ((how == 0 || how == 2) && !(c->flags & CNK_F_RX_DONE)) {
    chunker_fini(&c->rx);
    c->flags |= CNK_F_RX_DONE;
  }
  tv_mutex_release(&c->mutex);
}

void cnk_fini(qio_io_adapter* a) {
  qio_chunked* c = ctx_of(a);
  if (!c || !c->inited) return;
  cnk_stop(a, 2);
  tv_mutex_destroy(&c->mutex);
  c->inited = 0;
}

}  // namespace

uint64_t cnk_blocks_per_chunk(uint64_t block, uint64_t chunk) {
  if (block == 0 || block >= chunk) return 1;
  return (chunk + block - 1) / block;
}

uint64_t cnk_rx_base(qio_chunked* c) {
  if (!c || !c->inited) return 0;
  tv_mutex_acquire(&c->mutex);
  uint64_t b = c->rx.base;
  tv_mutex_release(&c->mutex);
  return b;
}

qio_chunked* cnk_alloc(void) { return static_cast<qio_chunked*>(calloc(1, sizeof(qio_chunked))); }

void cnk_free(qio_chunked* c) { free(c); }

int cnk_init(qio_chunked* c, qio_io_adapter* a, qio_vio* tx_cb, qio_vio* rx_cb, const char* prefix) {
  if (c->inited) {
    cnk_stop(a, 2);
    tv_mutex_destroy(&c->mutex);
    c->inited = 0;
  }
  memset(c, 0, sizeof *c);
  int rc = tv_mutex_init(&c->mutex);
  if (rc != 0) return rc;
  c->inited = 1;
  c->prefix = prefix;
  c->tx.cb = tx_cb;
  c->rx.cb = rx_cb;
  lists_init(&c->tx);
  lists_init(&c->rx);
  c->tx.final_blk = c->rx.final_blk = kAllOnes;
  a->context = c;
  // Data come from the application's callback when asked: the sender polls.
  a->flags &= (uint8_t)~QIO_IO_F_NOTIFIES;
  a->setopt = cnk_setopt;
  a->tx_read = cnk_tx_read;
  a->tx_update = cnk_tx_update;
  a->rx_have = cnk_rx_have;
  a->rx_claim = cnk_rx_claim;
  a->rx_write = cnk_rx_write;
  a->rx_batch = cnk_rx_batch;
  a->rx_limit = cnk_rx_limit;
  a->shutdown = cnk_shutdown;
  a->stop = cnk_stop;
  a->fini = cnk_fini;
  a->timeout = nullptr;
  a->periodic = nullptr;
  a->io_ctx.occupancy = nullptr;
  return 0;
}
