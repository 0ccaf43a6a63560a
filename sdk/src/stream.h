/*
 * stream.h - the I/O adapter table through which a session's sender and
 * receiver reach application data, and the stream adapter that implements
 * it as a byte stream: a send queue of application writes cut into blocks,
 * and a reordering window of received datagrams read out in order.
 *
 * Threads: the operations run on the manager's threads under the socket
 * mutex; stream_write and stream_read run on the application's thread
 * without it. The stream's own mutex guards every field of qio_stream and
 * every change of the readiness descriptor's marks (socket mutex first).
 * Outside input: block numbers and the peer's receive marks; the window
 * refuses blocks beyond a byte budget and marks beyond what was sent.
 */
#ifndef QUIBIO_STREAM_H
#define QUIBIO_STREAM_H

#include <stdbool.h>
#include <stdint.h>

#include "common.h"
#include "fdev.h"
#include "quib_rate_ctx.h"
#include "rtt.h"
#include "tv_bits.h"
#include "tv_errno.h"
#include "tv_thread.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- The I/O adapter table ---- */

/* Statuses of the operations besides 0: EBUFFER (last block of a write),
 * ENOXFER (below the acknowledged base), EEND (final block), EAGAIN (no data
 * for the block yet), EBUSY (beyond the receive window), EEXIST (already
 * received). The first three are platform codes of tv_errno.h. */

#define QIO_IO_F_INUSE 0x1
/* Every write of new data is followed by tx_notify, so a sender with
 * nothing to send may sleep until then instead of polling the adapter. */
#define QIO_IO_F_NOTIFIES 0x2

/* setopt kinds */
#define QIO_IO_OPT_TX_BLOCK 1 /* send block size (bytes) */
#define QIO_IO_OPT_RX_BLOCK 2 /* receive block size (bytes) */

/* What rx_write tells the receiver; zero-filled by the caller except low. */
typedef struct qio_rx_report {
  uint64_t low;          /* in: receiver's low mark; out: the adapter's */
  uint32_t progress_due; /* 1 when a progress report is due: the low mark moved 4097 blocks, or
                          * moved and the last report is 20 ms old */
  uint8_t kept;          /* 1 when the adapter keeps the datagram */
  uint64_t delivered;    /* bytes delivered to the application so far */
  uint64_t received;     /* payload bytes written into the window so far */
} qio_rx_report;

typedef struct qio_io_adapter {
  uint8_t flags; /* QIO_IO_F_INUSE: set before init; fini only when set. QIO_IO_F_NOTIFIES */
  /* Once a second from the receiver's PERIODIC timer; optional. */
  void (*periodic)(struct qio_io_adapter* a, uint64_t sec, uint32_t usec, uint32_t srtt_ms);
  /* The peer's receive marks changed: marks[0] low, marks[1] high. */
  void (*tx_update)(struct qio_io_adapter* a, const uint64_t* marks);
  /* Appends block b's payload to dg: 0, EBUFFER, EEND, ENOXFER, EAGAIN. */
  int (*tx_read)(struct qio_io_adapter* a, cmn_dg* dg, uint64_t b);
  /* True when block b needs no retransmission request. */
  bool (*rx_have)(struct qio_io_adapter* a, uint64_t b);
  /* Whether block b may be stored: 0, EBUSY, EEXIST (or EAGAIN). */
  int (*rx_claim)(struct qio_io_adapter* a, cmn_dg* dg, uint64_t b);
  /* Stores a claimed block; fills the report. 0 or a status. */
  int (*rx_write)(struct qio_io_adapter* a, cmn_dg* dg, uint64_t b, qio_rx_report* r);
  /* End of a receive batch: wake the reader if data wait. */
  void (*rx_batch)(struct qio_io_adapter* a);
  void (*shutdown)(struct qio_io_adapter* a, int how);
  void (*stop)(struct qio_io_adapter* a, int how);
  void (*timeout)(struct qio_io_adapter* a); /* optional */
  void (*fini)(struct qio_io_adapter* a);
  /* QIO_IO_OPT_*; 0, or EINVAL for an unknown kind or a zero size. */
  int (*setopt)(struct qio_io_adapter* a, int kind, const uint32_t* value);
  /* One past the highest block the receiver may accept or register as
   * missing; null means no bound. The receiver clamps loss detection to
   * it so one forged block number cannot register billions of losses. */
  uint64_t (*rx_limit)(struct qio_io_adapter* a);
  void* context;        /* qio_stream, or the chunked adapter's record */
  rtt_estimator io_rtt; /* kind 3, started by the receiver */
  quib_rate_io_ctx io_ctx;
} qio_io_adapter;

/* ---- The stream adapter ---- */

#define QIO_STREAM_SLOTS 1024
#define QIO_STREAM_RING_BITS 2097152u
#define QIO_STREAM_RX_WINDOW_BYTES 12582912u /* W in bytes */
#define QIO_STREAM_WRITE_BYTES 4400000u      /* queue end beyond highest read */
#define QIO_STREAM_WRITABLE_BYTES 3200000u   /* ... below which writes resume */
#define QIO_STREAM_BASE_BYTES 500000000u     /* queue end beyond the peer's low mark, until budgeted */

/* Receive budget: bytes of memory the window may hold from the reader's
 * position on (the receive window plus what the path holds in flight),
 * counted as whole buffers. The window spans as many blocks as the budget
 * keeps at that cost, so every block inside it, a repair above all, can be
 * taken whatever the gaps. */
#define QIO_RX_BUDGET_MIN (16ULL << 20)
#define QIO_RX_BUDGET_MAX (256ULL << 20)
#define QIO_RX_BUDGET_DEFAULT (64ULL << 20)

/* Send budget: bytes the queue may hold beyond the peer's low mark (sent
 * and unacknowledged, plus unsent), so a dead or slow peer makes writes
 * wait instead of filling memory. */
#define QIO_TX_BUDGET_MIN (16ULL << 20)
#define QIO_TX_BUDGET_MAX (256ULL << 20)

#define QIO_STREAM_SHUT_RD 1u
#define QIO_STREAM_SHUT_WR 2u

typedef struct tx_buf_link {
  struct tx_buf_link *next, *prev;
} tx_buf_link;

/* One queued application write; the bytes follow the record. */
typedef struct tx_buf {
  uint64_t first;   /* first block number */
  uint64_t last;    /* last block number */
  tx_buf_link link; /* in the send queue, oldest first */
  int32_t len;      /* bytes */
  int32_t cap;      /* bytes of room behind the record */
  uint8_t data[];
} tx_buf;

/* Acknowledged writes kept for reuse, so steady writing does not map and
 * fault in fresh pages for every write (the allocator maps writes of this
 * size afresh each time). While writes are queued, as many as the send
 * budget holds (one acknowledgement can free many at once, and every one
 * not kept is mapped again for the next writes); once the queue is empty,
 * at most this many (8 MiB).
 *
 * Every write whose record reaches QIO_STREAM_TX_HEAP_MAX, up to writes of
 * QIO_STREAM_TX_SPARE_MAX, gets a record of the full QIO_STREAM_TX_SPARE_MAX,
 * and only those are kept: any kept record serves any such write. Records cut to size let a
 * run of short writes (a source that paused: 2 to 8 TCP segments per read)
 * fill the list with records too small for the full writes after it, whose
 * room then turned the full ones away. Smaller writes come from the
 * allocator's heap (the daemon maps only larger blocks) and are not kept;
 * larger ones are cut to size and not kept. */
#define QIO_STREAM_TX_SPARES 8
#define QIO_STREAM_TX_SPARE_MAX (1024 * 1024)
#define QIO_STREAM_TX_HEAP_MAX (128 * 1024)

typedef struct qio_stream {
  const char* prefix; /* the socket's log prefix, borrowed */
  fdev_rec* fdev;     /* the socket's readiness descriptor */
  tv_mutex mutex;     /* guards everything below */
  uint32_t shut;      /* QIO_STREAM_SHUT_* */
  uint8_t timed_out;
  int32_t error; /* errno the session ended with (stream_fail); 0 */

  /* Send side. Blocks [acked, next) are queued; the peer has every block
   * below acked; the sender has read every block up to high. */
  uint32_t tx_block;     /* payload bytes per block sent */
  tx_buf* tx_cursor;     /* write holding the highest block read; null before */
  uint64_t tx_next;      /* first block of the next write */
  uint64_t tx_high;      /* highest block read as new data */
  uint8_t tx_read_any;   /* 1 once a block was read (tx_high is meaningful) */
  uint32_t tx_bad_marks; /* peer low marks ignored as beyond the sent blocks */
  uint64_t tx_acked;     /* the peer's receive low mark */
  tx_buf_link tx_queue;
  tx_buf_link* tx_spares; /* kept records, linked by link.next, newest first */
  uint32_t tx_spare_count;
  uint64_t tx_spare_bytes; /* their room */
  uint64_t write_limit;    /* blocks */
  uint64_t writable_limit; /* blocks */
  uint64_t base_limit;     /* blocks */
  uint64_t tx_budget;      /* bytes behind base_limit; 0: QIO_STREAM_BASE_BYTES */

  /* Receive side. Every block below ring.base is here or was read (an
   * empty block is only marked in the ring: it has nothing to read); the
   * reader's next block is rx_next; blocks at or beyond rx_limit are
   * refused. The window [rx_next, rx_limit) holds rx_keep / rx_cost
   * blocks, so what it offers the memory keeps: a block that fills a gap
   * is always taken. A block whose buffer would take rx_held past rx_keep
   * is refused, unless it is the one the reader waits for: that happens
   * only once a larger buffer narrowed the window below kept blocks. */
  uint64_t rx_final;         /* final block; all ones until one is seen */
  uint64_t rx_next;          /* next block stream_read delivers */
  uint64_t progress_mark;    /* ring base at the last progress report */
  uint32_t rx_block;         /* payload bytes per block received */
  uint64_t delivered;        /* bytes copied to the application */
  uint64_t received;         /* payload bytes written into the window */
  int32_t wake;              /* blocks written since the reader was woken */
  uint32_t window;           /* W, blocks */
  uint32_t half_window;      /* W / 2 */
  float high_water;          /* W + W/4 */
  uint64_t rx_budget;        /* bytes (QIO_RX_BUDGET_DEFAULT until set) */
  uint64_t rx_held;          /* bytes of memory of the kept buffers (cmn_dg_footprint) */
  uint64_t rx_cost;          /* bytes one kept block takes: its whole buffer (the largest seen) */
  uint64_t rx_budget_blocks; /* rx_keep / rx_cost, at most the ring */
  /* Blocks the window spans at least: what the peer's sender may have out
   * beyond the low mark it last heard (its send budget, and the block at
   * its bound). A window short of it refuses what the sender sends into
   * the rest, and asks for it again. */
  uint64_t rx_cover;
  uint64_t rx_keep;       /* bytes the kept buffers may take: rx_budget, or rx_cover blocks at rx_cost */
  uint64_t progress_tick; /* receive tick of the last progress report */
  /* The ring's storage, the 1024 slot lists (by block mod 1024, ascending)
   * and their hints live in one page mapping made at stream_init and kept
   * across it: its pages cost memory only once touched, so an idle session
   * holds a few pages, not 280 KiB. The slot lists lie below the ring in
   * reverse order (stream_slot), and the ring starts halfway into a page:
   * the first lists and the first ring words share that page, the one page
   * a session that moved a little holds. A slot list whose head is all zero
   * is empty and not yet initialised. */
  cmn_dg_list* slots; /* stream_slot(s, i) is slots[QIO_STREAM_SLOTS - 1 - i] */
  cmn_dg** hints;
  uint8_t hinted;  /* a hint was set: until then their page is not read */
  tv_bitring ring; /* received blocks, QIO_STREAM_RING_BITS */
  uint8_t* store;  /* the mapping, kept across stream_init */
} qio_stream;

/* Slot list i (block numbers equal to i modulo QIO_STREAM_SLOTS). */
static inline cmn_dg_list* stream_slot(qio_stream* s, uint32_t i) {
  return &s->slots[QIO_STREAM_SLOTS - 1 - i];
}

/* Sets up the stream over descriptor d and installs its operations in a.
 * 0, or ENOMEM when the ring storage cannot be allocated. */
int stream_init(qio_stream* s, qio_io_adapter* a, fdev_rec* d, const char* prefix);

/* A new attempt on the same socket: frees what the stream holds (queued
 * writes, received blocks) and puts every field back as stream_init leaves
 * it, keeping its mutex, its receive storage (lists emptied), the prefix
 * and the descriptor, whose readable and writable marks it clears. Under
 * the stream mutex: the manager's sweep may look at the stream meanwhile. */
void stream_reset(qio_stream* s);

/* Queues a copy of len bytes as one write (application thread).
 * len, or -ETIMEDOUT, -ECONNRESET (send side shut), -EAGAIN (send window
 * full, nothing queued), -ENOMEM. */
int stream_write(qio_stream* s, const void* buf, int len);
/* Copies up to len bytes in order (application thread). Bytes, 0 at end
 * of stream, -ETIMEDOUT or -EAGAIN. *flag (may be null) is 1 when this read
 * brought the window's occupancy down to half the window or below. */
int stream_read(qio_stream* s, void* buf, int len, int* flag);

/* Ends both directions with err (ECONNRESET for a session that ended
 * before the stream was complete): reads and writes then return -err and
 * the descriptor becomes readable and writable. The first error stays. */
void stream_fail(qio_stream* s, int err);

/* Bounds the receive window to budget bytes from the reader's position
 * (clamped to [QIO_RX_BUDGET_MIN, QIO_RX_BUDGET_MAX]); the receiver sets it
 * at start from qio_rx_budget. Any thread. */
void stream_set_rx_budget(qio_stream* s, uint64_t budget);
/* The window spans at least this many blocks (the peer's send budget in
 * blocks), its memory bound growing to keep them, within
 * QIO_RX_BUDGET_MAX; 0 drops the floor. Any thread. */
void stream_set_rx_cover(qio_stream* s, uint64_t blocks);
/* Budget for a receive target rate (bits/s) and base RTT (ms): the receive
 * window plus twice the bandwidth-delay product (RTT at least 100 ms),
 * clamped as above. */
uint64_t qio_rx_budget(uint64_t rate_bps, uint32_t rtt_ms);
/* Bounds the send queue to budget bytes beyond the peer's low mark
 * (clamped to [QIO_TX_BUDGET_MIN, QIO_TX_BUDGET_MAX]); the sender sets it
 * at start from qio_tx_budget. Writes already queued stay; the descriptor
 * stops being writable until the queue is back within it. Any thread. */
void stream_set_tx_budget(qio_stream* s, uint64_t budget);
/* Budget for a send target rate (bits/s) and base RTT (ms): twice the
 * bandwidth-delay product plus the peer's receive window, clamped as
 * above. The measured RTT is used as it is (no floor): on a short path the
 * floor alone bounds a session that a dead peer stalls. */
uint64_t qio_tx_budget(uint64_t rate_bps, uint32_t rtt_ms);
/* True when received blocks wait that the reader was not woken for (the
 * manager's sweep then calls rx_batch). Takes the stream mutex. */
bool stream_rx_pending(qio_stream* s);

/* The operations, installed by stream_init (exposed for tests). */
int stream_setopt(qio_io_adapter* a, int kind, const uint32_t* value);
/* New data goes no further than the acknowledged base plus the send budget
 * in blocks (EAGAIN until the peer's mark moves): the peer's window spans
 * that much. */
int stream_tx_read(qio_io_adapter* a, cmn_dg* dg, uint64_t b);
/* Stores the peer's low mark when it rises and is not beyond the blocks
 * read so far; a mark beyond them is ignored (logged), never frees unsent
 * writes. */
void stream_tx_update(qio_io_adapter* a, const uint64_t* marks);
bool stream_rx_have(qio_io_adapter* a, uint64_t b);
int stream_rx_claim(qio_io_adapter* a, cmn_dg* dg, uint64_t b);
int stream_rx_write(qio_io_adapter* a, cmn_dg* dg, uint64_t b, qio_rx_report* r);
void stream_rx_batch(qio_io_adapter* a);
uint64_t stream_rx_limit(qio_io_adapter* a);
void stream_shutdown(qio_io_adapter* a, int how);
void stream_stop(qio_io_adapter* a, int how);
void stream_timeout(qio_io_adapter* a);
void stream_fini(qio_io_adapter* a);

/* The I/O rate module's occupancy callback: blocks received but not read
 * (0 .. W) and the high-water level; either pointer may be null. */
void _rx_io_occupied_f(void* stream, float* occupied, float* high_water, float* queue);

/* A self-linked write record with a copy of len bytes starting at block
 * first; null when out of memory. Free with free(). */
tx_buf* tx_buf_alloc(const void* src, int32_t len, uint64_t first, uint32_t block_size);

#ifdef __cplusplus
}
#endif

#endif
