// chunker_tests.cpp - the chunked I/O adapter: chunk geometry, the send and
// receive chunkers through the adapter table, the far-block bounds, and a
// byte-exact transfer between two adapters across loss and reordering.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "chunker.h"
#include "log_capture.h"

namespace {

constexpr uint64_t kAllOnes = ~uint64_t{0};

// The callback record with a way back to its test application.
struct VioHook {
  qio_vio vio;
  void* owner;
};

uint8_t byte_at(uint64_t off) { return static_cast<uint8_t>((off * 2654435761u) >> 13 ^ off); }

// Sending application: `total` bytes of byte_at() in chunks of chunk_size,
// the last one answered with EEND. Records what was handed back.
struct TxApp {
  VioHook hook{};
  qio_vio& vio = hook.vio;
  uint64_t total = 0;
  uint32_t chunk = 0;
  std::map<uint64_t, std::unique_ptr<qio_vio_buf>> bufs;
  std::map<uint64_t, std::vector<uint8_t>> data;
  std::vector<uint64_t> gets, puts;
  bool empty_last = false;  // one extra, empty chunk ends the stream

  TxApp(uint64_t total_, uint32_t chunk_) : total(total_), chunk(chunk_) {
    hook.owner = this;
    vio.chunk_size = chunk_;
    vio.get = [](qio_vio* v, qio_vio_chunk* c) { return self(v)->get(c); };
    vio.put = [](qio_vio* v, qio_vio_chunk* c) { return self(v)->put(c); };
  }
  static TxApp* self(qio_vio* v) { return static_cast<TxApp*>(reinterpret_cast<VioHook*>(v)->owner); }
  uint64_t chunks() const { return (total + chunk - 1) / chunk + (empty_last ? 1 : 0); }
  int get(qio_vio_chunk* c) {
    gets.push_back(c->index);
    uint64_t off = c->index * chunk;
    uint64_t len = off < total ? std::min<uint64_t>(chunk, total - off) : 0;
    auto& d = data[c->index];
    d.resize(len);
    for (uint64_t i = 0; i < len; ++i) d[i] = byte_at(off + i);
    auto b = std::make_unique<qio_vio_buf>();
    b->data = d.data();
    b->len = len;
    c->buf = b.get();
    bufs[c->index] = std::move(b);
    return c->index + 1 >= chunks() ? EEND : 0;
  }
  int put(qio_vio_chunk* c) {
    puts.push_back(c->index);
    bufs.erase(c->index);
    data.erase(c->index);
    return 0;
  }
};

// Receiving application: buffers of `chunk` bytes (or `short_len` when set),
// checked against byte_at() when handed back; counts the end notice.
struct RxApp {
  VioHook hook{};
  qio_vio& vio = hook.vio;
  uint32_t chunk = 0;
  uint64_t short_len = 0;
  std::map<uint64_t, std::unique_ptr<qio_vio_buf>> bufs;
  std::map<uint64_t, std::vector<uint8_t>> data;
  uint64_t gets = 0, delivered = 0, bad = 0, eos = 0;
  std::vector<uint64_t> puts, lens;
  bool verify = true;

  explicit RxApp(uint32_t chunk_) : chunk(chunk_) {
    hook.owner = this;
    vio.chunk_size = chunk_;
    vio.get = [](qio_vio* v, qio_vio_chunk* c) { return self(v)->get(c); };
    vio.put = [](qio_vio* v, qio_vio_chunk* c) { return self(v)->put(c); };
  }
  static RxApp* self(qio_vio* v) { return static_cast<RxApp*>(reinterpret_cast<VioHook*>(v)->owner); }
  int get(qio_vio_chunk* c) {
    ++gets;
    uint64_t len = short_len ? short_len : chunk;
    auto& d = data[c->index];
    d.assign(len, 0xEE);
    auto b = std::make_unique<qio_vio_buf>();
    b->data = d.data();
    b->len = len;
    c->buf = b.get();
    bufs[c->index] = std::move(b);
    return 0;
  }
  int put(qio_vio_chunk* c) {
    if (!c) {
      ++eos;
      return 0;
    }
    puts.push_back(c->index);
    lens.push_back(c->buf->len);
    if (verify) {
      uint64_t off = c->index * chunk;
      for (uint64_t i = 0; i < c->buf->len; ++i)
        if (c->buf->data[i] != byte_at(off + i)) ++bad;
    }
    delivered += c->buf->len;
    bufs.erase(c->index);
    data.erase(c->index);
    return 0;
  }
};

struct Adapter {
  qio_chunked* c = cnk_alloc();
  qio_io_adapter io{};
  Adapter(qio_vio* tx, qio_vio* rx, uint32_t tx_block, uint32_t rx_block) {
    EXPECT_EQ(cnk_init(c, &io, tx, rx, "T:"), 0);
    if (tx_block) {
      EXPECT_EQ(io.setopt(&io, QIO_IO_OPT_TX_BLOCK, &tx_block), 0);
    }
    if (rx_block) {
      EXPECT_EQ(io.setopt(&io, QIO_IO_OPT_RX_BLOCK, &rx_block), 0);
    }
  }
  ~Adapter() {
    io.fini(&io);
    cnk_free(c);
  }
};

struct Dg {
  cmn_dg* dg;
  explicit Dg(uint8_t type = 0x58) : dg(cmn_dg_alloc_raw(nullptr, type, 1492)) {}
  ~Dg() { cmn_dg_free(dg); }
};

// Reads block b through the adapter: status and payload.
int read_block(Adapter& a, uint64_t b, std::vector<uint8_t>* out) {
  Dg d;
  int st = a.io.tx_read(&a.io, d.dg, b);
  if (out) out->assign(d.dg->payload, d.dg->wpos);
  return st;
}

// Hands block b with payload p to the receive side: claim status, then write.
int deliver(Adapter& a, uint64_t b, const std::vector<uint8_t>& p, bool final, qio_rx_report* rep = nullptr) {
  Dg d(final ? 0x78 : 0x58);
  if (!p.empty()) cmn_dg_put(d.dg, p.data(), static_cast<uint32_t>(p.size()));
  int st = a.io.rx_claim(&a.io, d.dg, b);
  if (st != 0) return st;
  qio_rx_report r{};
  a.io.rx_write(&a.io, d.dg, b, &r);
  EXPECT_EQ(r.kept, 0);
  if (rep) *rep = r;
  return 0;
}

std::vector<uint8_t> payload_of(uint64_t off, uint64_t n) {
  std::vector<uint8_t> v(n);
  for (uint64_t i = 0; i < n; ++i) v[i] = byte_at(off + i);
  return v;
}

TEST(Chunker, BlocksPerChunk) {
  struct Case {
    uint64_t block, chunk, want;
  } cases[] = {{1400, 10000, 8}, {1400, 1400, 1}, {1400, 1000, 1}, {0, 10000, 1}, {1000, 1001, 2}};
  for (const auto& c : cases)
    EXPECT_EQ(cnk_blocks_per_chunk(c.block, c.chunk), c.want) << c.block << "/" << c.chunk;
}

// A chunk record of len bytes (no buffer when len < 0) cut into `count`
// block slots of `block` bytes, as the adapter makes them.
struct Record {
  std::vector<uint8_t> data;
  qio_vio_buf buf{};
  cnk_chunk* k;
  Record(int64_t len, uint64_t block, uint64_t count) {
    size_t words = static_cast<size_t>((count + 63) / 64);
    k = static_cast<cnk_chunk*>(calloc(1, sizeof(cnk_chunk) + words * sizeof(uint64_t)));
    if (len >= 0) {
      data = payload_of(0, static_cast<uint64_t>(len));
      buf.data = data.data();
      buf.len = static_cast<uint64_t>(len);
      k->desc.buf = &buf;
    }
    k->block = block;
    k->count = count;
    tv_bitring_init(&k->ring, k->bits, static_cast<uint32_t>(count));
  }
  ~Record() { free(k); }
};

TEST(Chunker, TrackerReadsBlocksInsideTheBufferOnly) {
  struct Case {
    const char* what;
    int64_t len;
    uint64_t count, pos;
    int64_t off;  // -1: no address
    uint64_t n;
  } cases[] = {
      {"first block", 2800, 2, 0, 0, 1400},
      {"last full block", 2800, 2, 1, 1400, 1400},
      {"beyond the block count", 2800, 2, 2, -1, 0},
      {"short last block", 3000, 3, 2, 2800, 200},
      {"buffer shorter than the slots", 3000, 8, 3, -1, 0},
      {"empty chunk", 0, 1, 0, -1, 0},
      {"no buffer", -1, 1, 0, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Record r(c.len, 1400, c.count);
    uint8_t stale = 0;
    uint8_t* p = &stale;
    uint64_t n = 99;
    tracker_read(r.k, c.pos, &p, &n);
    EXPECT_EQ(n, c.n);
    if (c.off < 0)
      EXPECT_EQ(p, nullptr);
    else
      EXPECT_EQ(p, r.data.data() + c.off);
  }
}

TEST(Chunker, TrackerMarksEachBlockOnceAndTruncatesWithoutLengthening) {
  Record r(3000, 1400, 3);
  EXPECT_EQ(tracker_mark(r.k, 1), 0);
  EXPECT_EQ(tracker_mark(r.k, 1), 1);
  EXPECT_TRUE(tracker_block_is_marked(r.k, 1));
  EXPECT_FALSE(tracker_block_is_marked(r.k, 0));
  EXPECT_EQ(tracker_mark(r.k, 3), -1);  // beyond the chunk
  EXPECT_EQ(tracker_mark(r.k, 0), 0);
  EXPECT_FALSE(tracker_is_done(r.k));
  // The final block turns out to be position 1 with 100 bytes.
  tracker_truncate(r.k, 1, 100);
  EXPECT_EQ(r.buf.len, 1500u);
  EXPECT_EQ(r.k->count, 2u);
  EXPECT_TRUE(tracker_is_done(r.k));
  tracker_truncate(r.k, 2, 1400);
  EXPECT_EQ(r.buf.len, 1500u);
  EXPECT_EQ(r.k->count, 2u);
}

TEST(Chunker, InitRestartsADirectionAndSentBlocksStayHeld) {
  cnk_chunker ch;
  memset(&ch, 0, sizeof ch);
  TxApp app(30000, 10000);
  chunker_init(&ch, &app.vio, 1400, 10000);
  EXPECT_EQ(ch.cb, &app.vio);
  EXPECT_EQ(ch.chunk, 10000u);
  EXPECT_EQ(ch.per_chunk, 8u);
  EXPECT_EQ(ch.chunks, 0u);
  EXPECT_EQ(ch.final_blk, kAllOnes);
  chunker_init(&ch, &app.vio, 1400, 1000);  // a chunk below a block: one block
  EXPECT_EQ(ch.chunk, 1400u);
  EXPECT_EQ(ch.per_chunk, 1u);

  Adapter a(&app.vio, nullptr, 1400, 0);
  std::vector<uint8_t> p;
  ASSERT_EQ(read_block(a, 0, &p), 0);
  Dg d;
  chunker_tx_return(&a.c->tx, 0);
  EXPECT_EQ(cnk_tx_return(&a.io, d.dg, 0), 0);
  ASSERT_EQ(read_block(a, 0, &p), 0);  // read again for a retransmission
  EXPECT_EQ(p, payload_of(0, 1400));
  EXPECT_EQ(app.gets, (std::vector<uint64_t>{0}));
  EXPECT_TRUE(app.puts.empty());
  // Restarting drops what it holds without handing it back.
  chunker_init(&a.c->tx, &app.vio, 1400, 10000);
  EXPECT_EQ(a.c->tx.chunks, 0u);
  ASSERT_EQ(read_block(a, 0, &p), 0);
  EXPECT_EQ(app.gets, (std::vector<uint64_t>{0, 0}));
  EXPECT_TRUE(app.puts.empty());
}

TEST(Chunker, SendsChunksAsBlocksAndMarksTheApplicationsLastOneFinal) {
  // Chunks of 10,000 bytes, block 1400: c = 8; the last chunk (index 3)
  // holds 2,800 bytes, so block 3c + 1 = 25 is final.
  TxApp app(3 * 10000 + 2800, 10000);
  Adapter a(&app.vio, nullptr, 1400, 0);
  std::vector<uint8_t> p;
  for (uint64_t b = 0; b < 25; ++b) {
    ASSERT_EQ(read_block(a, b, &p), 0) << b;
    uint64_t g = b / 8, f = b % 8;
    uint64_t off = g * 10000 + f * 1400;
    uint64_t want = (f == 7) ? 10000 - 7 * 1400 : 1400;
    EXPECT_EQ(p, payload_of(off, want)) << "block " << b;
  }
  EXPECT_EQ(read_block(a, 25, &p), EEND);
  EXPECT_EQ(p, payload_of(30000 + 1400, 1400));
  EXPECT_EQ(read_block(a, 26, &p), ENOXFER);  // beyond the final block
  EXPECT_EQ(app.gets, (std::vector<uint64_t>{0, 1, 2, 3}));

  // Block 17 is position 1 of chunk 2, read again for a retransmission.
  ASSERT_EQ(read_block(a, 17, &p), 0);
  EXPECT_EQ(p, payload_of(2 * 10000 + 1400, 1400));

  // The peer's low mark hands chunks back once all of their blocks are in.
  uint64_t marks[2] = {17, 0};
  a.io.tx_update(&a.io, marks);
  EXPECT_EQ(app.puts, (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(read_block(a, 3, &p), ENOXFER);  // below the acknowledged base
  marks[0] = 26;
  a.io.tx_update(&a.io, marks);
  EXPECT_EQ(app.puts, (std::vector<uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(app.gets.size(), 4u);
}

TEST(Chunker, AnEmptyChunkIsOneEmptyBlock) {
  TxApp app(10000, 10000);
  app.empty_last = true;
  Adapter a(&app.vio, nullptr, 1400, 0);
  std::vector<uint8_t> p;
  for (uint64_t b = 0; b < 8; ++b) ASSERT_EQ(read_block(a, b, &p), 0);
  EXPECT_EQ(read_block(a, 8, &p), EEND);
  EXPECT_TRUE(p.empty());
}

TEST(Chunker, AShortSendChunkIsNeverReadPastItsEnd) {
  // The application hands out 3,000-byte chunks although it announced
  // 10,000: the slots past the buffer go out as empty blocks, so the
  // sender moves on to the next chunk and nothing is read past the end.
  TxApp app(4 * 3000, 3000);
  app.vio.chunk_size = 10000;
  Adapter a(&app.vio, nullptr, 1400, 0);
  std::vector<uint8_t> p;
  std::vector<size_t> sizes;
  for (uint64_t b = 0; b < 8; ++b) {
    ASSERT_EQ(read_block(a, b, &p), 0) << b;
    sizes.push_back(p.size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{1400, 1400, 200, 0, 0, 0, 0, 0}));
  ASSERT_EQ(read_block(a, 8, &p), 0);
  EXPECT_EQ(p, payload_of(3000, 1400));
  EXPECT_EQ(app.gets, (std::vector<uint64_t>{0, 1}));
}

TEST(Chunker, FarBlockNumbersNeverLoopOverChunks) {
  // Receive side: a block billions of chunks ahead is refused without a
  // single get; the limit the receiver clamps loss detection to is bounded.
  RxApp rx(10000);
  TxApp tx(1 << 20, 10000);
  Adapter a(&tx.vio, &rx.vio, 1400, 1400);
  sdktest::LogCapture logs;
  std::vector<uint8_t> p(1400, 1);
  uint64_t far[] = {uint64_t{1} << 40, kAllOnes - 1, 8 * (CNK_RX_AHEAD_BYTES / 10000 + 64)};
  for (uint64_t b : far) {
    EXPECT_EQ(deliver(a, b, p, false), EBUSY) << b;
    EXPECT_FALSE(a.io.rx_have(&a.io, b));
  }
  EXPECT_EQ(rx.gets, 0u);
  uint64_t lim = a.io.rx_limit(&a.io);
  EXPECT_LE(lim, 8 * (CNK_RX_AHEAD_BYTES / 10000 + 1));
  EXPECT_GE(lim, 8u * CNK_RX_AHEAD_MIN);
  EXPECT_GE(logs.count("chunks ahead"), 1);

  // Send side: a retransmission request for a block never handed out asks
  // the application for nothing, and a far peer mark frees nothing.
  EXPECT_EQ(read_block(a, uint64_t{1} << 40, nullptr), ENOXFER);
  EXPECT_EQ(read_block(a, 0, nullptr), 0);
  uint64_t marks[2] = {uint64_t{1} << 40, 0};
  a.io.tx_update(&a.io, marks);
  EXPECT_TRUE(tx.puts.empty());
  EXPECT_EQ(tx.gets, (std::vector<uint64_t>{0}));
  EXPECT_EQ(read_block(a, 1, nullptr), 0);  // base unchanged: still readable
}

TEST(Chunker, ReceivesOutOfOrderAndDeliversChunksInOrder) {
  RxApp app(10000);
  Adapter a(nullptr, &app.vio, 0, 1400);
  sdktest::LogCapture logs;
  // Two chunks (c = 8) and a final block at 17 with 300 bytes.
  std::vector<uint64_t> order = {9, 3, 0, 1, 2, 4, 5, 6, 10, 11, 12, 13, 14, 15, 8, 16, 17, 7};
  for (uint64_t b : order) {
    uint64_t g = b / 8, f = b % 8;
    uint64_t n = b == 17 ? 300 : (f == 7 ? 10000 - 7 * 1400 : 1400);
    qio_rx_report r{};
    ASSERT_EQ(deliver(a, b, payload_of(g * 10000 + f * 1400, n), b == 17, &r), 0) << b;
    if (b == 6) {
      EXPECT_EQ(r.low, 7u);
    }
    if (b != 7) {
      EXPECT_TRUE(app.puts.empty());
    }
  }
  EXPECT_EQ(app.puts, (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(app.lens, (std::vector<uint64_t>{10000, 10000, 1400 + 300}));
  EXPECT_EQ(app.bad, 0u);
  EXPECT_EQ(app.eos, 1u);
  EXPECT_EQ(app.gets, 3u);
  EXPECT_TRUE(a.io.rx_have(&a.io, 17));

  // A second copy of a block is refused at claim: nothing changes.
  EXPECT_EQ(deliver(a, 9, payload_of(0, 1400), false), EEXIST);
  EXPECT_EQ(logs.count("already marked"), 0);
}

TEST(Chunker, ASecondWriteOfABlockIsLoggedAndChangesNothing) {
  RxApp app(10000);
  Adapter a(nullptr, &app.vio, 0, 1400);
  sdktest::LogCapture logs;
  Dg d;
  auto p = payload_of(1400, 1400);
  cmn_dg_put(d.dg, p.data(), 1400);
  ASSERT_EQ(a.io.rx_claim(&a.io, d.dg, 1), 0);
  qio_rx_report r{};
  a.io.rx_write(&a.io, d.dg, 1, &r);
  a.io.rx_write(&a.io, d.dg, 1, &r);
  EXPECT_EQ(logs.count("T:Block 1 was already marked!", 1), 1);
  EXPECT_EQ(r.low, 0u);
  EXPECT_TRUE(app.puts.empty());
}

TEST(Chunker, ShortApplicationBuffersAreNeverOverrunAndTheBaseMovesOn) {
  // The receiving application hands out 3,000-byte buffers for chunks of
  // 10,000: the last block that fits is cut to the buffer, and blocks past
  // it are refused as held once the chunk is handed back.
  RxApp app(10000);
  app.short_len = 3000;
  app.verify = false;
  Adapter a(nullptr, &app.vio, 0, 1400);
  for (uint64_t b = 0; b < 16; ++b)
    ASSERT_EQ(deliver(a, b, std::vector<uint8_t>(1400, 7), false), b % 8 < 3 ? 0 : EEXIST) << b;
  for (const auto& [i, d] : app.data) EXPECT_EQ(d.size(), 3000u) << i;
  EXPECT_EQ(app.puts, (std::vector<uint64_t>{0, 1}));
  qio_rx_report r{};
  ASSERT_EQ(deliver(a, 16, std::vector<uint8_t>(1400, 7), false, &r), 0);
  EXPECT_EQ(r.low, 17u);
}

TEST(Chunker, ShutAndStoppedSidesHandChunksBackOnce) {
  TxApp tx(100000, 10000);
  RxApp rx(10000);
  Adapter a(&tx.vio, &rx.vio, 1400, 1400);
  sdktest::LogCapture logs;
  ASSERT_EQ(read_block(a, 0, nullptr), 0);
  ASSERT_EQ(deliver(a, 0, payload_of(0, 1400), false), 0);
  a.io.shutdown(&a.io, 1);
  a.io.shutdown(&a.io, 1);
  EXPECT_EQ(logs.count("T:shutdown WR", 4), 1);
  // The write side shut: the block after the chunks handed out ends it.
  EXPECT_EQ(read_block(a, 8, nullptr), EEND);
  a.io.shutdown(&a.io, 0);
  EXPECT_EQ(deliver(a, 1, payload_of(1400, 1400), false), EEXIST);
  a.io.stop(&a.io, 2);
  a.io.stop(&a.io, 2);
  EXPECT_EQ(tx.puts, (std::vector<uint64_t>{0}));
  EXPECT_EQ(rx.puts, (std::vector<uint64_t>{0}));
  EXPECT_EQ(rx.lens, (std::vector<uint64_t>{0}));  // handed back empty
}

// Pumps `total` bytes from a send adapter to a receive adapter through a
// lossy, reordering "path", with retransmission of what was refused or lost
// and the receiver's low mark fed back to the sender.
void pump(uint64_t total, uint32_t chunk, uint32_t block, unsigned loss_pct) {
  TxApp tx(total, chunk);
  RxApp rx(chunk);
  Adapter snd(&tx.vio, nullptr, block, 0);
  Adapter rcv(nullptr, &rx.vio, 0, block);
  std::mt19937_64 rng(42);
  std::deque<uint64_t> resend;
  uint64_t next = 0, final_blk = kAllOnes, rounds = 0;
  bool done = false;
  std::vector<std::pair<uint64_t, std::unique_ptr<Dg>>> window;
  uint64_t max_rounds = 4 * (total / block / 64 + 16) * (100 + loss_pct) / (100 - loss_pct);
  while (!done) {
    ASSERT_LT(++rounds, max_rounds) << "stalled at next block " << next;
    // The sender reads retransmissions first, then new blocks in order;
    // the path then loses and reorders the round's datagrams.
    window.clear();
    while (window.size() < 64) {
      uint64_t b;
      if (!resend.empty()) {
        b = resend.front();
        resend.pop_front();
      } else if (final_blk == kAllOnes || next <= final_blk) {
        b = next++;
      } else {
        break;
      }
      auto d = std::make_unique<Dg>();
      int st = snd.io.tx_read(&snd.io, d->dg, b);
      if (st == ENOXFER) continue;  // acknowledged meanwhile
      ASSERT_TRUE(st == 0 || st == EEND) << st << " at " << b;
      if (st == EEND) {
        final_blk = b;
        d->dg->start[0] = 0x78;
      }
      window.emplace_back(b, std::move(d));
    }
    std::shuffle(window.begin(), window.end(), rng);
    for (auto& [b, d] : window) {
      if (rng() % 100 < loss_pct) {
        resend.push_back(b);
        continue;
      }
      if (rcv.io.rx_have(&rcv.io, b)) continue;
      int st = rcv.io.rx_claim(&rcv.io, d->dg, b);
      if (st == EEXIST) continue;
      if (st != 0) {
        resend.push_back(b);
        continue;
      }
      qio_rx_report r{};
      rcv.io.rx_write(&rcv.io, d->dg, b, &r);
      uint64_t marks[2] = {r.low, 0};
      snd.io.tx_update(&snd.io, marks);
      if (final_blk != kAllOnes && r.low > final_blk) done = true;
    }
  }
  EXPECT_EQ(rx.bad, 0u);
  EXPECT_EQ(rx.delivered, total);
  EXPECT_EQ(rx.eos, 1u);
  EXPECT_EQ(tx.puts.size(), tx.chunks());
  EXPECT_TRUE(tx.bufs.empty());
  EXPECT_TRUE(rx.bufs.empty());
}

TEST(ChunkerTransfer, ByteExactAcrossLossAndReordering) {
  struct Case {
    uint64_t total;
    uint32_t chunk, block;
    unsigned loss;
  } cases[] = {
      {1000000, 10000, 1400, 0},
      {1000000 + 123, 10000, 1400, 10},
      {3 * 65536, 65536, 1000, 5},
      {50000, 1400, 1400, 20},
      {7, 0, 1400, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.total << "/" << c.chunk << "/" << c.block << " loss " << c.loss);
    pump(c.total, c.chunk ? c.chunk : c.block, c.block, c.loss);
  }
}

// The size: 256 MiB in 1 MiB chunks with 1% loss.
TEST(ChunkerTransfer, Moves256MiBByteExact) { pump(256ull << 20, 1 << 20, 1448, 1); }

}  // namespace
