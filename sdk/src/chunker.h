/*
 * chunker.h - the chunked I/O adapter: the second implementation of the I/O
 * adapter table, for applications that move data through their own chunk
 * callbacks (option 37) instead of the byte stream. Each direction cuts the
 * application's chunks into blocks; the sender asks for a chunk when it
 * first needs one of its blocks and hands it back once the peer has all of
 * it; the receiver asks for a chunk buffer when its first block arrives,
 * copies payloads straight into it at claim time and hands it back complete.
 *
 * Threads: the operations run on the manager's threads under the socket
 * mutex; the adapter mutex guards both chunkers (except in tx_update and
 * rx_have, which run under the socket mutex only). The application's
 * callbacks are called with both mutexes held.
 * Outside input: block numbers and the peer's receive marks. Claims are
 * refused beyond a bounded number of chunks ahead of the delivered base and
 * marks beyond the blocks handed out are ignored, so a far block number
 * never makes the adapter loop over (or allocate) chunks without bound; a
 * chunk shorter than its block slots is never read or written past its end.
 */
#ifndef QUIBIO_CHUNKER_H
#define QUIBIO_CHUNKER_H

#include <stdint.h>

#include "stream.h"
#include "tv_bits.h"
#include "tv_thread.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The application's buffer of one chunk. */
typedef struct qio_vio_buf {
  uint8_t* data;
  uint64_t len; /* bytes; the receive side's final chunk is cut to what arrived */
} qio_vio_buf;

/* Chunk descriptor exchanged with the application: four 64-bit words. */
typedef struct qio_vio_chunk {
  qio_vio_buf* buf; /* the application's; null or len 0 = an empty chunk */
  uint64_t user1;   /* the application's */
  uint64_t index;   /* chunk index, filled in by the adapter before get */
  uint64_t user2;   /* the application's */
} qio_vio_chunk;

/* One direction's callbacks (option 37 holds a pair: send, receive). get
 * fills the descriptor's buffer for chunk `index`: 0, EEND (sending: this is
 * the last chunk) or an error that ends the session. put hands a chunk back
 * (sent and acknowledged, or received complete); put(v, null) is the
 * receive side's end-of-stream notice. Called on the manager's threads. */
typedef struct qio_vio {
  uint32_t chunk_size; /* bytes; 0 lets the adapter choose (one block) */
  int (*get)(struct qio_vio* v, qio_vio_chunk* c);
  int (*put)(struct qio_vio* v, qio_vio_chunk* c);
} qio_vio;

#define CNK_LISTS 1024
/* Receive side: chunks may be requested at most this far (bytes, and at
 * least CNK_RX_AHEAD_MIN chunks) beyond the delivered base. */
#define CNK_RX_AHEAD_BYTES (64ULL << 20)
#define CNK_RX_AHEAD_MIN 16u

typedef struct cnk_link {
  struct cnk_link *next, *prev;
} cnk_link;

/* One chunk held by the adapter; its ring's bitmap follows the record. */
typedef struct cnk_chunk {
  cnk_link link;      /* in the chunker's list for index % CNK_LISTS */
  qio_vio_chunk desc; /* the application's descriptor */
  uint64_t block;     /* block size (bytes) */
  uint64_t count;     /* blocks in the chunk: ceil(len / block), at least 1 */
  tv_bitring ring;    /* blocks done (received; unused when sending) */
  uint64_t bits[];
} cnk_chunk;

/* One direction. Every block below base is done (acknowledged when sending,
 * delivered when receiving); chunk indexes 0 .. chunks - 1 were obtained. */
typedef struct cnk_chunker {
  qio_vio* cb;
  uint64_t block;     /* payload bytes per block; 0 until set */
  uint64_t chunk;     /* max(block, cb->chunk_size) */
  uint64_t per_chunk; /* blocks per chunk (c) */
  uint64_t base;
  uint64_t chunks;
  uint64_t final_blk;  /* all ones until known */
  uint64_t end_blk;    /* sending: one past the last block of the highest chunk */
  uint32_t bad_marks;  /* sending: peer marks ignored as beyond end_blk */
  uint32_t far_claims; /* receiving: claims refused as too far ahead */
  uint8_t eos;         /* receiving: end of stream handed to the application */
  uint64_t bytes_in;   /* receiving: payload bytes copied into chunks */
  uint64_t bytes_out;  /* receiving: bytes of the chunks handed back */
  cnk_link lists[CNK_LISTS];
} cnk_chunker;

#define CNK_F_TX_DONE 1u
#define CNK_F_RX_DONE 2u
#define CNK_SHUT_RD 1u
#define CNK_SHUT_WR 2u

typedef struct qio_chunked {
  uint8_t flags; /* CNK_F_*: chunker finished */
  cnk_chunker tx, rx;
  tv_mutex mutex;
  uint32_t shut;      /* CNK_SHUT_* */
  const char* prefix; /* the socket's log prefix, borrowed */
  uint8_t inited;     /* mutex initialised */
} qio_chunked;

/* Zero-filled record (kept by the socket across connects); null on ENOMEM. */
qio_chunked* cnk_alloc(void);
/* Frees the record; the adapter must have been finished (io.fini) first. */
void cnk_free(qio_chunked* c);
/* Installs the chunked adapter into a: context and operations (no timeout,
 * no periodic, no occupancy callback, so no I/O rate module). tx_cb/rx_cb
 * may be null for a direction the application does not use. 0 or the
 * mutex error. */
int cnk_init(qio_chunked* c, qio_io_adapter* a, qio_vio* tx_cb, qio_vio* rx_cb, const char* prefix);

/* The receive side's delivered base: every block below it was handed back
 * to the application (0 before the adapter is initialised). */
uint64_t cnk_rx_base(qio_chunked* c);

/* Blocks per chunk for a block and chunk size (1 for a zero block size or a
 * chunk no larger than a block). */
uint64_t cnk_blocks_per_chunk(uint64_t block, uint64_t chunk);

/* (Re)starts one direction: frees the chunk records it holds (without
 * handing them back), keeps cb, block size `block`, chunk size
 * max(block, chunk), base 0, no chunks, final block unknown. The adapter
 * does this when it learns a direction's block size. */
void chunker_init(cnk_chunker* ch, qio_vio* cb, uint64_t block, uint64_t chunk);
/* A block was sent: nothing to do, its chunk stays held until the peer's
 * mark passes it (a retransmission reads the block again). */
void chunker_tx_return(cnk_chunker* ch, uint64_t block);
/* The adapter's form of chunker_tx_return: always 0. */
int cnk_tx_return(qio_io_adapter* a, cmn_dg* dg, uint64_t block);

/* Chunk records. Positions count blocks inside the chunk. */
/* Address and length of block pos: never past the buffer; null and 0 for a
 * chunk without buffer, an empty chunk or a position beyond its end. */
void tracker_read(const cnk_chunk* k, uint64_t pos, uint8_t** data, uint64_t* len);
/* Marks block pos: 0 newly marked, 1 already marked, -1 beyond the chunk. */
int tracker_mark(cnk_chunk* k, uint64_t pos);
/* Cuts the chunk to pos * block + bytes (never lengthens it); the block
 * count follows, at least 1. */
void tracker_truncate(cnk_chunk* k, uint64_t pos, uint64_t bytes);
/* Every block of the chunk is marked. */
bool tracker_is_done(const cnk_chunk* k);
bool tracker_block_is_marked(const cnk_chunk* k, uint64_t pos);

#ifdef __cplusplus
}
#endif

#endif
