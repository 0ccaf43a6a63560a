// White-box tests of the stream adapter over a real readiness descriptor.
#include "stream.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "tv_basics.h"

namespace {

constexpr uint8_t kData = 0x58;
constexpr uint8_t kFinal = 0x78;

class Stream : public ::testing::Test {
 protected:
  void SetUp() override {
    fdev_init(&d);
    ASSERT_EQ(fdev_open(&d), 0);
    a.flags = QIO_IO_F_INUSE;
    ASSERT_EQ(stream_init(&s, &a, &d, "5:"), 0);
    block(1456, 1456);
  }
  void TearDown() override {
    a.fini(&a);
    fdev_fini(&d);
  }
  void block(uint32_t tx, uint32_t rx) {
    ASSERT_EQ(a.setopt(&a, QIO_IO_OPT_TX_BLOCK, &tx), 0);
    ASSERT_EQ(a.setopt(&a, QIO_IO_OPT_RX_BLOCK, &rx), 0);
  }
  short events() {
    pollfd p{d.app_fd, POLLIN | POLLOUT, 0};
    EXPECT_GE(poll(&p, 1, 0), 0);
    return p.revents;
  }
  bool readable() { return events() & POLLIN; }
  bool writable() { return events() & POLLOUT; }

  // Reads block b from the send side: status and payload.
  int tx(uint64_t b, std::string* out = nullptr) {
    cmn_dg* dg = cmn_dg_alloc_raw(nullptr, kData, 1500);
    int st = a.tx_read(&a, dg, b);
    if (out) out->assign(reinterpret_cast<char*>(dg->payload), cmn_dg_payload_len(dg));
    cmn_dg_free(dg);
    return st;
  }
  void ack(uint64_t low) {
    uint64_t marks[2] = {low, low};
    a.tx_update(&a, marks);
  }
  // Offers a received data block; returns the claim status (0: stored, or
  // only marked when empty).
  int rx(uint64_t b, const std::string& payload, uint8_t type = kData, bool end_of_write = false) {
    cmn_dg* dg = cmn_dg_alloc_raw(nullptr, type, 1500);
    if (end_of_write) dg->hdr[8] |= 0x80;
    EXPECT_EQ(cmn_dg_put(dg, payload.data(), static_cast<uint32_t>(payload.size())), 0);
    int st = a.rx_claim(&a, dg, b);
    if (st == 0) {
      qio_rx_report r{};
      r.low = low;
      EXPECT_EQ(a.rx_write(&a, dg, b, &r), 0);
      EXPECT_EQ(r.kept, payload.empty() ? 0 : 1);
      low = r.low;
      last_report = r;
      if (!r.kept) cmn_dg_free(dg);
    } else {
      cmn_dg_free(dg);
    }
    return st;
  }
  // What one kept block of the helper above costs.
  static uint64_t footprint() {
    cmn_dg* dg = cmn_dg_alloc_raw(nullptr, kData, 1500);
    uint64_t n = cmn_dg_footprint(dg);
    cmn_dg_free(dg);
    return n;
  }
  std::string read_all(int chunk = 100000) {
    std::string got;
    std::vector<char> buf(chunk);
    for (;;) {
      int n = stream_read(&s, buf.data(), chunk, nullptr);
      if (n <= 0) break;
      got.append(buf.data(), n);
    }
    return got;
  }

  qio_io_adapter a{};
  qio_stream s{};
  fdev_rec d{};
  uint64_t low = 0;
  qio_rx_report last_report{};
};

std::string bytes(size_t n, char seed) {
  std::string v(n, '\0');
  for (size_t i = 0; i < n; i++) v[i] = static_cast<char>(seed + i * 7);
  return v;
}

TEST_F(Stream, BlockSizesSetTheLimitsAndTheWindow) {
  EXPECT_EQ(s.write_limit, 3021u);
  EXPECT_EQ(s.writable_limit, 2197u);
  EXPECT_EQ(s.base_limit, 343406u);
  EXPECT_EQ(s.window, 8642u);
  EXPECT_EQ(s.half_window, 4321u);
  EXPECT_EQ(s.high_water, 10802.0f);
  EXPECT_EQ(a.io_ctx.block_size, 1456u);
  EXPECT_EQ(a.io_ctx.threshold, 4321.0f);
  EXPECT_EQ(a.io_ctx.target_occupancy, 4321.0f);
  EXPECT_EQ(a.io_ctx.user, &s);
  uint32_t zero = 0, v = 1000;
  EXPECT_EQ(a.setopt(&a, QIO_IO_OPT_TX_BLOCK, &zero), EINVAL);
  EXPECT_EQ(a.setopt(&a, 3, &v), EINVAL);
  EXPECT_EQ(a.periodic, nullptr);
  EXPECT_FALSE(readable());
  EXPECT_FALSE(writable());
}

TEST_F(Stream, WritesAreCutIntoBlocks) {
  const std::string w1 = bytes(3000, 'a'), w2 = bytes(10, 'z');
  ASSERT_EQ(stream_write(&s, w1.data(), 3000), 3000);
  ASSERT_EQ(stream_write(&s, w2.data(), 10), 10);
  ASSERT_EQ(stream_write(&s, nullptr, 0), 0);  // one empty block
  EXPECT_EQ(s.tx_next, 5u);

  std::string p0, p1, p2, p3, p4;
  EXPECT_EQ(tx(0, &p0), 0);
  EXPECT_EQ(tx(1, &p1), 0);
  EXPECT_EQ(tx(2, &p2), EBUFFER);
  EXPECT_EQ(tx(3, &p3), EBUFFER);
  EXPECT_EQ(tx(4, &p4), EBUFFER);
  EXPECT_EQ(p0 + p1 + p2, w1);
  EXPECT_EQ(p2.size(), 88u);
  EXPECT_EQ(p3, w2);
  EXPECT_TRUE(p4.empty());
  EXPECT_TRUE(writable());  // the sender's progress opened the window

  // A retransmission reads the same bytes again.
  std::string again;
  EXPECT_EQ(tx(1, &again), 0);
  EXPECT_EQ(again, p1);
  EXPECT_EQ(tx(5), EAGAIN);
  EXPECT_EQ(tx(9), EAGAIN);
}

TEST_F(Stream, QueueEndAfterShutdownIsTheFinalBlock) {
  ASSERT_EQ(stream_write(&s, "abc", 3), 3);
  EXPECT_EQ(tx(0), EBUFFER);
  EXPECT_EQ(tx(1), EAGAIN);
  a.shutdown(&a, 1);
  std::string p;
  EXPECT_EQ(tx(1, &p), EEND);
  EXPECT_TRUE(p.empty());
  // The last data block read after the shutdown carries the end.
  EXPECT_EQ(tx(0, &p), EEND);
  EXPECT_EQ(p, "abc");
  EXPECT_EQ(stream_write(&s, "x", 1), -ECONNRESET);
}

TEST_F(Stream, EmptyFinalBlockCountsAsSent) {
  // A stream shut before any write ends with one empty block 0; the
  // peer's low mark 1 then acknowledges it.
  sdktest::LogCapture logs;
  a.shutdown(&a, 1);
  EXPECT_EQ(tx(0), EEND);
  ack(1);
  EXPECT_EQ(s.tx_acked, 1u);
  EXPECT_EQ(logs.count("beyond the sent blocks"), 0);
}

TEST_F(Stream, WriteAtTheBaseLimitIsTheLastOneAccepted) {
  // Empty writes, each read at once, walk the queue end up to the limit.
  while (s.tx_next < s.base_limit) {
    ASSERT_EQ(stream_write(&s, nullptr, 0), 0);
    ASSERT_EQ(tx(s.tx_next - 1), EBUFFER);
  }
  EXPECT_EQ(s.tx_next, s.tx_acked + s.base_limit);
  EXPECT_EQ(stream_write(&s, "x", 1), 1);
  EXPECT_FALSE(writable());
  EXPECT_EQ(stream_write(&s, "y", 1), -EAGAIN);
  // An acknowledgement of what was sent opens the window again.
  ASSERT_EQ(tx(s.tx_next - 1), EBUFFER);
  ack(s.tx_next);
  EXPECT_TRUE(writable());
  EXPECT_EQ(stream_write(&s, "y", 1), 1);
}

TEST_F(Stream, SlowReaderGetsEagainWithBoundedMemory) {
  // Nothing is read by the sender: the queue stops at the write limit.
  const std::string w = bytes(65536, 'q');
  uint64_t queued = 0;
  int accepted = 0;
  for (int i = 0; i < 10000; i++) {
    int n = stream_write(&s, w.data(), static_cast<int>(w.size()));
    if (n < 0) {
      EXPECT_EQ(n, -EAGAIN);
      break;
    }
    queued += static_cast<uint64_t>(n);
    accepted++;
  }
  EXPECT_LT(accepted, 10000);
  EXPECT_LE(queued, static_cast<uint64_t>(QIO_STREAM_WRITE_BYTES) + w.size() + 1456);
  EXPECT_FALSE(writable());
  // The sender draining the queue opens it again.
  for (uint64_t b = 0; b < 1000; b++) ASSERT_NE(tx(b), EAGAIN);
  EXPECT_TRUE(writable());
  EXPECT_EQ(stream_write(&s, w.data(), static_cast<int>(w.size())), static_cast<int>(w.size()));
}

TEST(StreamTxBudget, TwiceTheBandwidthDelayProductPlusTheWindowClamped) {
  struct Case {
    uint64_t rate_bps;
    uint32_t rtt_ms;
    uint64_t want;
  } cases[] = {
      {0, 0, QIO_TX_BUDGET_MIN},
      // Loopback at the default target: the floor, not a 100-ms guess.
      {5000000000ULL, 1, QIO_TX_BUDGET_MIN},
      {1000000000ULL, 50, 12582912u + 2 * 6250000u},
      {5000000000ULL, 50, 12582912u + 2 * 31250000u},
      {5000000000ULL, 10000000u, QIO_TX_BUDGET_MAX},  // no RTT measured
      {~0ULL, ~0u, QIO_TX_BUDGET_MAX},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qio_tx_budget(c.rate_bps, c.rtt_ms), c.want) << c.rate_bps << " bit/s, " << c.rtt_ms << " ms";
}

// A dead peer: the sender reads every block as it is queued, nothing is
// ever acknowledged. Writes must stop at the budget, not at 500 MB.
TEST_F(Stream, UnacknowledgedBytesStopAtTheSendBudget) {
  stream_set_tx_budget(&s, QIO_TX_BUDGET_MIN);
  EXPECT_EQ(s.base_limit, QIO_TX_BUDGET_MIN / 1456);
  const std::string w = bytes(65536, 'd');
  uint64_t queued = 0;
  int n = 0;
  for (int i = 0; i < 2000 && (n = stream_write(&s, w.data(), static_cast<int>(w.size()))) > 0; i++) {
    queued += static_cast<uint64_t>(n);
    const uint64_t sendable = std::min(s.tx_next, s.tx_acked + s.base_limit + 1);
    for (uint64_t b = s.tx_read_any ? s.tx_high + 1 : 0; b < sendable; b++) ASSERT_NE(tx(b), EAGAIN);
  }
  EXPECT_EQ(n, -EAGAIN);
  // Counted in blocks: a write's last block is partly empty.
  EXPECT_GE(queued, QIO_TX_BUDGET_MIN * 9 / 10);
  EXPECT_LE(queued, QIO_TX_BUDGET_MIN + w.size() + 1456);
  EXPECT_FALSE(writable());
  // The peer acknowledging half of it lets writes in again.
  ack(s.tx_next / 2);
  EXPECT_TRUE(writable());
  EXPECT_EQ(stream_write(&s, w.data(), static_cast<int>(w.size())), static_cast<int>(w.size()));
}

// The peer's window spans the send budget from the last mark the sender
// heard: new data goes no further, even when one write crossed the bound,
// until a later mark moves it; repairs below it are still read.
TEST_F(Stream, NewDataStopsAtTheBudgetFromTheLastMarkHeard) {
  stream_set_tx_budget(&s, QIO_TX_BUDGET_MIN);
  const uint64_t bound = s.base_limit;
  const std::string w = bytes(65536, 'b');
  uint64_t b = 0;
  auto read_on = [&] {
    for (; b < s.tx_next && tx(b) != EAGAIN; ++b) {
    }
  };
  while (stream_write(&s, w.data(), static_cast<int>(w.size())) > 0) read_on();
  EXPECT_GT(s.tx_next, bound + 1) << "the last write crossed the bound";
  EXPECT_EQ(b, bound + 1);
  EXPECT_EQ(tx(bound + 1), EAGAIN);
  std::string repair;
  EXPECT_EQ(tx(5, &repair), 0);
  EXPECT_EQ(repair, w.substr(5 * 1456, 1456));
  ack(100);
  read_on();
  EXPECT_EQ(b, std::min(s.tx_next, bound + 101));
}

TEST_F(Stream, SendBudgetIsClampedAndFollowsTheBlockSize) {
  struct Case {
    uint64_t set;
    uint64_t want;
  } cases[] = {{1, QIO_TX_BUDGET_MIN}, {40ULL << 20, 40ULL << 20}, {~0ULL, QIO_TX_BUDGET_MAX}};
  for (const Case& c : cases) {
    stream_set_tx_budget(&s, c.set);
    EXPECT_EQ(s.tx_budget, c.want);
    EXPECT_EQ(s.base_limit, c.want / 1456);
  }
  // A budget set before the block size is known applies once it is.
  qio_io_adapter a2{};
  qio_stream s2{};
  a2.flags = QIO_IO_F_INUSE;
  ASSERT_EQ(stream_init(&s2, &a2, nullptr, "6:"), 0);
  stream_set_tx_budget(&s2, 20ULL << 20);
  uint32_t blk = 1000;
  ASSERT_EQ(a2.setopt(&a2, QIO_IO_OPT_TX_BLOCK, &blk), 0);
  EXPECT_EQ(s2.base_limit, (20ULL << 20) / 1000);
  a2.fini(&a2);
}

// Writes of up to 1 MiB come from records the peer acknowledged before:
// an acknowledgement that frees many at once keeps them all (within the
// send budget) for the next writes; once nothing is queued, only a few
// stay.
TEST_F(Stream, AcknowledgedWritesAreReusedAndFewAreKeptWhenIdle) {
  stream_set_tx_budget(&s, QIO_TX_BUDGET_MIN);
  const std::string w = bytes(1 << 20, 'r');
  auto records = [&] {
    std::vector<const void*> v;
    for (tx_buf_link* l = s.tx_queue.next; l != &s.tx_queue; l = l->next) v.push_back(l);
    return v;
  };
  auto write = [&](int n) {
    for (int i = 0; i < n; i++) {
      ASSERT_EQ(stream_write(&s, w.data(), static_cast<int>(w.size())), static_cast<int>(w.size()));
      for (uint64_t b = s.tx_read_any ? s.tx_high + 1 : 0; b < s.tx_next; b++) ASSERT_NE(tx(b), EAGAIN);
    }
  };
  write(12);
  std::vector<const void*> first = records();
  ASSERT_EQ(first.size(), 12u);
  // All but the last write acknowledged at once: eleven kept, more than an
  // idle session keeps.
  ack(s.tx_next - 1);
  EXPECT_EQ(s.tx_spare_count, 11u);
  EXPECT_LE(s.tx_spare_bytes + (s.tx_next - s.tx_acked) * 1456, s.tx_budget);
  write(11);
  EXPECT_EQ(s.tx_spare_count, 0u);
  for (const void* r : records()) EXPECT_NE(std::find(first.begin(), first.end(), r), first.end());
  // Up to the budget's end, fifteen freed at once: all kept, with the
  // queue within the budget.
  write(4);
  ack(s.tx_next - 1);
  EXPECT_EQ(s.tx_spare_count, 15u);
  EXPECT_LE(s.tx_spare_bytes + (s.tx_next - s.tx_acked) * 1456, s.tx_budget);
  write(15);
  // Everything acknowledged: the queue is empty, a few stay.
  ack(s.tx_next);
  EXPECT_EQ(s.tx_spare_count, static_cast<uint32_t>(QIO_STREAM_TX_SPARES));
  EXPECT_EQ(s.tx_spare_bytes, QIO_STREAM_TX_SPARES * w.size());
  // A larger write is never kept.
  const std::string big = bytes((1 << 20) + 1, 'b');
  ASSERT_EQ(stream_write(&s, big.data(), static_cast<int>(big.size())), static_cast<int>(big.size()));
  for (uint64_t b = s.tx_high + 1; b < s.tx_next; b++) ASSERT_NE(tx(b), EAGAIN);
  ack(s.tx_next);
  EXPECT_EQ(s.tx_spare_count, static_cast<uint32_t>(QIO_STREAM_TX_SPARES));
}

const tx_buf* record_of(const tx_buf_link* l) {
  return reinterpret_cast<const tx_buf*>(reinterpret_cast<const char*>(l) - offsetof(tx_buf, link));
}

std::vector<const tx_buf*> spare_list(const qio_stream& s) {
  std::vector<const tx_buf*> v;
  for (const tx_buf_link* l = s.tx_spares; l; l = l->next) v.push_back(record_of(l));
  return v;
}

// Every write that the allocator would map gets a full-size record, so any
// kept record serves any of them; only those are kept, and they go back
// when the stream ends.
TEST_F(Stream, WritesTheAllocatorWouldMapShareFullSizeRecords) {
  const int32_t heap_max = static_cast<int32_t>(QIO_STREAM_TX_HEAP_MAX - sizeof(tx_buf)) - 1;
  struct Case {
    int32_t len;
    int32_t room;
    bool kept;
  } cases[] = {
      {1000, 1000, false},                                                // from the heap
      {heap_max, heap_max, false},                                        // the largest from the heap
      {4 * 65483, QIO_STREAM_TX_SPARE_MAX, true},                         // four loopback TCP segments
      {QIO_STREAM_TX_SPARE_MAX, QIO_STREAM_TX_SPARE_MAX, true},           // a full write
      {QIO_STREAM_TX_SPARE_MAX + 1, QIO_STREAM_TX_SPARE_MAX + 1, false},  // larger: cut to size
  };
  for (const Case& c : cases) {
    // A write that takes a full-size record takes a kept one when there is one.
    const uint32_t before =
        s.tx_spare_count - (c.room == QIO_STREAM_TX_SPARE_MAX && s.tx_spare_count ? 1 : 0);
    const std::string w = bytes(static_cast<size_t>(c.len), 'm');
    ASSERT_EQ(stream_write(&s, w.data(), c.len), c.len);
    const tx_buf* r = record_of(s.tx_queue.prev);
    EXPECT_EQ(r->cap, c.room) << c.len;
    for (uint64_t b = s.tx_read_any ? s.tx_high + 1 : 0; b < s.tx_next; b++) ASSERT_NE(tx(b), EAGAIN);
    ack(s.tx_next);
    EXPECT_EQ(s.tx_spare_count, before + (c.kept ? 1 : 0)) << c.len;
  }
  // A short write above the heap's size takes a kept full one.
  const tx_buf* kept = spare_list(s).front();
  const std::string part = bytes(200000, 'q');
  ASSERT_EQ(stream_write(&s, part.data(), static_cast<int>(part.size())), static_cast<int>(part.size()));
  EXPECT_EQ(record_of(s.tx_queue.prev), kept);
  std::string got;
  EXPECT_EQ(tx(s.tx_next - 1, &got), EBUFFER);
  EXPECT_EQ(got, part.substr((s.tx_next - 1 - record_of(s.tx_queue.prev)->first) * 1456));
  a.fini(&a);
  EXPECT_EQ(s.tx_spare_count, 0u);
  EXPECT_EQ(s.tx_spares, nullptr);
  ASSERT_EQ(stream_init(&s, &a, &d, "5:"), 0);  // TearDown finalises again
}

// A source that paused sends in short bursts (a few TCP segments per
// read); the acknowledgement after the pause frees them all at once, while
// little is queued. The full writes after it, with the queue at the send
// budget, must still reuse the records the peer acknowledges instead of
// fresh ones (each a new mapping whose pages fault in as it is filled).
TEST_F(Stream, ShortWritesDoNotCrowdFullSizeRecordsOutOfTheSpares) {
  stream_set_tx_budget(&s, QIO_TX_BUDGET_MIN);
  auto write = [&](const std::string& w) {
    int n = stream_write(&s, w.data(), static_cast<int>(w.size()));
    if (n != static_cast<int>(w.size())) return false;
    const uint64_t sendable = std::min(s.tx_next, s.tx_acked + s.base_limit + 1);
    for (uint64_t b = s.tx_read_any ? s.tx_high + 1 : 0; b < sendable; b++) EXPECT_NE(tx(b), EAGAIN);
    return true;
  };
  const std::string part = bytes(4 * 65483, 'p');
  for (int i = 0; i < 40; i++) ASSERT_TRUE(write(part));
  ack(s.tx_next - 1);
  const std::string full = bytes(QIO_STREAM_TX_SPARE_MAX, 'f');
  for (int i = 0; i < 100 && write(full); i++) {
  }
  // The last short write goes too; the queue is full writes only.
  ack(record_of(s.tx_queue.next)->last + 1);
  for (int i = 0; i < 100 && write(full); i++) {
  }
  ASSERT_EQ(record_of(s.tx_queue.next)->len, QIO_STREAM_TX_SPARE_MAX);
  ASSERT_EQ(stream_write(&s, full.data(), static_cast<int>(full.size())), -EAGAIN);
  for (int round = 0; round < 5; round++) {
    // The peer acknowledges the four oldest writes; four more go in.
    std::vector<const tx_buf*> acked;
    const tx_buf_link* l = s.tx_queue.next;
    for (int i = 0; i < 4; i++, l = l->next) acked.push_back(record_of(l));
    ack(acked.back()->last + 1);
    for (const tx_buf* r : acked) {
      std::vector<const tx_buf*> spares = spare_list(s);
      EXPECT_NE(std::find(spares.begin(), spares.end(), r), spares.end()) << "round " << round;
    }
    for (int i = 0; i < 4; i++) {
      ASSERT_TRUE(write(full)) << "round " << round;
      const tx_buf* r = record_of(s.tx_queue.prev);
      EXPECT_NE(std::find(acked.begin(), acked.end(), r), acked.end()) << "round " << round;
    }
    EXPECT_LE((s.tx_next - s.tx_acked) * 1456, s.tx_budget + QIO_STREAM_TX_SPARE_MAX + 1456);
  }
}

// Lowering the budget below the queue end stops writes until the peer
// catches up.
TEST_F(Stream, LoweredSendBudgetTakesTheWritableMarkAway) {
  stream_set_tx_budget(&s, 64ULL << 20);
  const std::string w = bytes(65536, 'e');
  for (int i = 0; i < 400; i++) {
    ASSERT_EQ(stream_write(&s, w.data(), static_cast<int>(w.size())), static_cast<int>(w.size()));
    for (uint64_t b = s.tx_read_any ? s.tx_high + 1 : 0; b < s.tx_next; b++) ASSERT_NE(tx(b), EAGAIN);
  }
  fdev_set_w(&d);
  ASSERT_TRUE(writable());
  stream_set_tx_budget(&s, QIO_TX_BUDGET_MIN);
  EXPECT_FALSE(writable());
  EXPECT_EQ(stream_write(&s, "x", 1), -EAGAIN);
}

// The receive storage is a page mapping: a session that received a few
// blocks holds one of its pages (its first lists and ring words share it),
// not all 280 KiB of ring, lists and hints.
TEST_F(Stream, ReceiveStorageCostsOnlyThePagesInUse) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t bytes =
      static_cast<size_t>(reinterpret_cast<uint8_t*>(s.ring.bits) + QIO_STREAM_RING_BITS / 8 - s.store);
  auto resident = [&] {
    std::vector<unsigned char> v((bytes + page - 1) / page);
    EXPECT_EQ(mincore(s.store, bytes, v.data()), 0);
    return std::count_if(v.begin(), v.end(), [](unsigned char c) { return c & 1; });
  };
  for (uint64_t b = 0; b < 3; b++) ASSERT_EQ(rx(b, "abc"), 0);
  ASSERT_EQ(read_all(), "abcabcabc");
  EXPECT_EQ(resident(), 1);
  ASSERT_EQ(rx(1500, "z"), 0);  // out of order: another slot, kept
  EXPECT_LE(resident(), 3);
  EXPECT_FALSE(stream_rx_have(&a, 1499));
  EXPECT_TRUE(stream_rx_have(&a, 1500));
}

// A second start on the same record (a retried connect) keeps the mapping
// and starts with empty lists.
TEST_F(Stream, RestartKeepsTheReceiveStorageWithEmptyLists) {
  for (uint64_t b = 0; b < 3; b++) ASSERT_EQ(rx(b, "ab"), 0);
  ASSERT_EQ(read_all(), "ababab");
  uint8_t* kept = s.store;
  tv_mutex_destroy(&s.mutex);
  ASSERT_EQ(stream_init(&s, &a, &d, "5:"), 0);
  EXPECT_EQ(s.store, kept);
  block(1456, 1456);
  ASSERT_EQ(rx(0, "again"), 0);
  EXPECT_EQ(read_all(), "again");
}

// The store of a stream that received little goes to the next stream (no
// mapping made or torn down per session), clean: empty lists, no marks.
TEST_F(Stream, StoreOfAShortStreamIsReusedClean) {
  for (uint64_t b = 0; b < 3; b++) ASSERT_EQ(rx(b, "abc"), 0);
  ASSERT_EQ(rx(5, "left"), 0);  // still held when the stream ends
  uint8_t* used = s.store;
  a.fini(&a);
  ASSERT_EQ(stream_init(&s, &a, &d, "5:"), 0);
  EXPECT_EQ(s.store, used);
  for (uint32_t i = 0; i < QIO_STREAM_SLOTS; i++) ASSERT_EQ(stream_slot(&s, i)->head.next, nullptr) << i;
  block(1456, 1456);
  EXPECT_FALSE(stream_rx_have(&a, 5));
  ASSERT_EQ(rx(1, "b"), 0);
  ASSERT_EQ(rx(0, "a"), 0);
  EXPECT_EQ(read_all(), "ab");
  EXPECT_FALSE(stream_rx_have(&a, 2));
}

// Stores of a burst of short streams wait for the next streams instead of
// being unmapped one by one as the burst ends; what no stream took from one
// periodic memory release to the next goes back then, down to a small pool.
TEST(StreamStores, ABurstsSurplusGoesBackOnceUnused) {
  constexpr int kBurst = 600;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<std::unique_ptr<qio_stream>> streams;
  std::vector<qio_io_adapter> adapters(kBurst);
  std::vector<uint8_t*> stores;
  for (int i = 0; i < kBurst; ++i) {
    streams.push_back(std::make_unique<qio_stream>());
    adapters[i].flags = QIO_IO_F_INUSE;
    ASSERT_EQ(stream_init(streams.back().get(), &adapters[i], nullptr, "b:"), 0);
    stores.push_back(streams.back()->store);
  }
  for (auto& a : adapters) a.fini(&a);
  auto mapped = [&] {
    int n = 0;
    unsigned char v = 0;
    for (uint8_t* store : stores) n += mincore(store, page, &v) == 0;
    return n;
  };
  EXPECT_EQ(mapped(), kBurst);
  tv_mem_release();
  tv_mem_release();
  EXPECT_LE(mapped(), 256);
}

TEST_F(Stream, PeerMarkBeyondSentBlocksIsIgnored) {
  sdktest::LogCapture logs;
  const std::string w = bytes(1456 * 10, 'm');
  ASSERT_EQ(stream_write(&s, w.data(), static_cast<int>(w.size())), static_cast<int>(w.size()));
  ack(1);  // nothing read yet
  EXPECT_EQ(s.tx_acked, 0u);
  for (uint64_t b = 0; b < 4; b++) ASSERT_EQ(tx(b), 0);
  ack(1000000);  // forged: beyond the blocks sent
  EXPECT_EQ(s.tx_acked, 0u);
  EXPECT_EQ(logs.count("ignored 1 peer low marks beyond the sent blocks", 2), 1);
  EXPECT_EQ(logs.count("ignored 2 peer low marks beyond the sent blocks", 2), 1);
  ack(1000001);
  EXPECT_EQ(logs.count("peer low marks beyond the sent blocks", 2), 2);  // powers of two only
  std::string p;
  EXPECT_EQ(tx(0, &p), 0);
  EXPECT_EQ(p, w.substr(0, 1456));
  EXPECT_EQ(tx(9, &p), EBUFFER);
  EXPECT_EQ(p, w.substr(9 * 1456));

  // Every block sent: the write is freed only once all of it is acknowledged.
  ack(9);
  EXPECT_EQ(s.tx_acked, 9u);
  EXPECT_EQ(tx(3), ENOXFER);
  EXPECT_EQ(tx(9, &p), EBUFFER);
  ack(10);
  EXPECT_EQ(s.tx_queue.next, &s.tx_queue);
  EXPECT_EQ(s.tx_cursor, nullptr);
  ack(5);  // a lower mark changes nothing
  EXPECT_EQ(s.tx_acked, 10u);
}

TEST_F(Stream, BlocksAreReadInOrderWhateverTheirArrival) {
  std::string want;
  std::vector<std::string> p;
  for (int b = 0; b < 2100; b++) {
    p.push_back(bytes(1456, static_cast<char>(b)));
    want += p.back();
  }
  // 5, 1029 and 2053 share a slot; they arrive in reverse order.
  for (int b : {2053, 1029, 5}) ASSERT_EQ(rx(b, p[b]), 0);
  cmn_dg_link* h = &stream_slot(&s, 5)->head;
  EXPECT_EQ(cmn_dg_of(h->next)->blockno, 5u);
  EXPECT_EQ(cmn_dg_of(h->next->next)->blockno, 1029u);
  EXPECT_EQ(cmn_dg_of(h->prev)->blockno, 2053u);
  EXPECT_EQ(rx(1029, p[1029]), EEXIST);
  for (int b = 2099; b >= 0; b--) {
    if (b == 5 || b == 1029 || b == 2053) continue;
    ASSERT_EQ(rx(b, p[b]), 0) << b;
  }
  EXPECT_EQ(low, 2100u);
  EXPECT_EQ(last_report.received, want.size());
  EXPECT_EQ(read_all(5000), want);
  EXPECT_EQ(s.delivered, want.size());
  EXPECT_EQ(rx(7, p[7]), EEXIST);
}

TEST_F(Stream, ReaderIsWokenAtTheEndOfAWriteOrOfTheBatch) {
  ASSERT_EQ(rx(0, "mid"), 0);
  EXPECT_FALSE(readable());
  EXPECT_TRUE(stream_rx_pending(&s));
  a.rx_batch(&a);
  EXPECT_TRUE(readable());
  EXPECT_EQ(read_all(), "mid");
  EXPECT_FALSE(readable());
  EXPECT_FALSE(stream_rx_pending(&s));

  ASSERT_EQ(rx(1, "end", kData, true), 0);
  EXPECT_TRUE(readable());
  char buf[2];
  EXPECT_EQ(stream_read(&s, buf, 2, nullptr), 2);
  EXPECT_TRUE(readable());  // a byte is left
  EXPECT_EQ(stream_read(&s, buf, 2, nullptr), 1);
  EXPECT_FALSE(readable());
  EXPECT_EQ(stream_read(&s, buf, 2, nullptr), -EAGAIN);

  // A gap filled at once wakes the reader regardless.
  ASSERT_EQ(rx(3, "d"), 0);
  EXPECT_FALSE(readable());
  ASSERT_EQ(rx(2, "c"), 0);
  EXPECT_TRUE(readable());
  EXPECT_EQ(read_all(), "cd");
}

TEST_F(Stream, EarliestFinalBlockEndsTheStream) {
  ASSERT_EQ(rx(10, "ten", kFinal), 0);
  ASSERT_EQ(rx(7, "seven", kFinal), 0);
  EXPECT_EQ(s.rx_final, 7u);
  for (int b = 0; b < 7; b++) ASSERT_EQ(rx(b, std::string(1, static_cast<char>('0' + b))), 0);
  EXPECT_TRUE(readable());
  EXPECT_EQ(read_all(), "0123456seven");
  char c;
  EXPECT_EQ(stream_read(&s, &c, 1, nullptr), 0);
  EXPECT_TRUE(readable());
}

TEST_F(Stream, StopAndShutdownEndReading) {
  sdktest::LogCapture logs;
  a.shutdown(&a, 5);
  EXPECT_EQ(s.shut, 0u);
  EXPECT_EQ(logs.count("shutdown"), 0);

  a.stop(&a, 0);  // no final block ever seen
  char c;
  EXPECT_EQ(stream_read(&s, &c, 1, nullptr), 0);
  EXPECT_TRUE(readable());
  EXPECT_EQ(logs.count("signaling EOF", 4), 1);

  a.stop(&a, 1);
  EXPECT_TRUE(writable());
  EXPECT_EQ(stream_write(&s, "x", 1), -ECONNRESET);

  a.shutdown(&a, 0);
  a.shutdown(&a, 0);
  EXPECT_EQ(logs.count("shutdown RD", 4), 1);
  EXPECT_EQ(s.shut, QIO_STREAM_SHUT_RD | QIO_STREAM_SHUT_WR);
}

TEST_F(Stream, TimeoutAndFailureEndBothDirections) {
  struct Case {
    bool timeout;
    int err;
  };
  for (Case c : {Case{true, ETIMEDOUT}, Case{false, ECONNRESET}}) {
    SCOPED_TRACE(c.err);
    a.fini(&a);
    ASSERT_EQ(stream_init(&s, &a, &d, "5:"), 0);
    block(1456, 1456);
    ASSERT_EQ(rx(0, "data", kData, true), 0);
    if (c.timeout)
      a.timeout(&a);
    else
      stream_fail(&s, c.err);
    EXPECT_TRUE(readable());
    EXPECT_TRUE(writable());
    char buf[8];
    EXPECT_EQ(stream_read(&s, buf, 8, nullptr), -c.err);
    EXPECT_EQ(stream_write(&s, "x", 1), -c.err);
  }
}

TEST_F(Stream, ForgedFarBlockIsRefusedAndTheWindowStaysBounded) {
  // The ring alone would take 2^21 blocks (3 GiB); the budget is far less.
  EXPECT_EQ(a.rx_claim(&a, nullptr, 1ULL << 31), EBUSY);
  EXPECT_EQ(a.rx_claim(&a, nullptr, QIO_STREAM_RING_BITS), EBUSY);
  stream_set_rx_budget(&s, 0);  // clamped up to the minimum
  // The window spans what the budget keeps in whole buffers.
  const uint64_t n = QIO_RX_BUDGET_MIN / footprint();
  EXPECT_EQ(s.rx_budget_blocks, n);
  EXPECT_EQ(a.rx_limit(&a), n);
  EXPECT_EQ(a.rx_claim(&a, nullptr, n), EBUSY);
  EXPECT_EQ(a.rx_claim(&a, nullptr, n - 1), 0);

  // A reader that never reads: the window fills, within the budget in
  // memory, then refuses.
  const std::string p = bytes(1456, 'w');
  for (uint64_t b = 0; b < n; b++) ASSERT_EQ(rx(b, p), 0);
  EXPECT_EQ(rx(n, p), EBUSY);
  EXPECT_EQ(s.received, n * 1456);
  EXPECT_LE(s.rx_held, QIO_RX_BUDGET_MIN);
  // Reading moves the window.
  std::vector<char> buf(1456 * 10);
  EXPECT_EQ(stream_read(&s, buf.data(), static_cast<int>(buf.size()), nullptr), 1456 * 10);
  EXPECT_EQ(a.rx_limit(&a), n + 10);
  EXPECT_EQ(rx(n, p), 0);

  EXPECT_EQ(qio_rx_budget(0, 0), QIO_RX_BUDGET_MIN);
  EXPECT_EQ(qio_rx_budget(1000000000ULL, 50), 12582912u + 2 * 12500000u);
  EXPECT_EQ(qio_rx_budget(~0ULL, ~0u), QIO_RX_BUDGET_MAX);
}

// The budget counts the memory a kept block takes, not its bytes: tiny
// blocks beyond a hole must not pin a buffer each up to the budget's bytes
// in blocks.
TEST_F(Stream, TinyBlocksBeyondAHoleStopAtTheMemoryBudget) {
  block(1456, 256);
  stream_set_rx_budget(&s, QIO_RX_BUDGET_MIN);
  const uint64_t window = QIO_RX_BUDGET_MIN / footprint();
  EXPECT_EQ(a.rx_limit(&a), window);
  uint64_t accepted = 0;
  for (uint64_t b = 1; b < QIO_RX_BUDGET_MIN / 256; b++)
    if (rx(b, "x") == 0) ++accepted;
  EXPECT_EQ(accepted, window - 1);
  EXPECT_LE(s.rx_held, QIO_RX_BUDGET_MIN);
  // The block the reader waits for was kept room for, and reading gives
  // the memory back.
  ASSERT_EQ(rx(0, "a"), 0);
  EXPECT_LE(s.rx_held, QIO_RX_BUDGET_MIN);
  EXPECT_EQ(read_all(), "a" + std::string(accepted, 'x'));
  EXPECT_EQ(s.rx_held, 0u);
  EXPECT_EQ(rx(accepted + 1, "y"), 0);
}

// What the receive window offers, the memory keeps: a reader that stops
// while blocks arrive around gaps, then every gap filled by a repair. Each
// block not yet held inside the window must be claimable at any moment (a
// repair the receiver asked for is never turned away for memory), and the
// kept buffers never pass the budget. Buffers of the usual size and of a
// jumbo path (not pooled), tiny and full blocks. A window that must span
// the peer's send budget (cover, in blocks) keeps what that takes.
TEST(StreamWindow, OffersNoMoreThanTheMemoryKeeps) {
  enum Gaps { kNoGap, kFirst, kEveryOther, kEveryTenth, kFirstHalf, kRandomHalf };
  struct Case {
    uint64_t budget;
    uint32_t block;
    uint32_t buffer;  // data bytes of each datagram's buffer
    Gaps gaps;
    uint64_t cover = 0;
  };
  const uint64_t send_floor = QIO_TX_BUDGET_MIN / 1456 + 1;
  const Case cases[] = {
      {QIO_RX_BUDGET_MIN, 1456, 1500, kFirst},
      {QIO_RX_BUDGET_MIN, 1456, 1500, kEveryOther},
      {QIO_RX_BUDGET_MIN, 1456, 1500, kEveryTenth},
      {QIO_RX_BUDGET_MIN, 1456, 1500, kFirstHalf},
      {QIO_RX_BUDGET_MIN, 1456, 1500, kRandomHalf},
      {QIO_RX_BUDGET_MIN, 1456, 1500, kNoGap},
      {24ULL << 20, 1456, 1500, kEveryTenth},
      {QIO_RX_BUDGET_MIN, 256, 1500, kFirst},
      {QIO_RX_BUDGET_MIN, 8948, 9000, kFirst},
      {QIO_RX_BUDGET_MIN, 8948, 9000, kRandomHalf},
      {QIO_RX_BUDGET_MIN, 1456, 1500, kRandomHalf, send_floor},
      {QIO_RX_BUDGET_MIN, 1456, 1500, kFirst, send_floor},
      {24ULL << 20, 1456, 1500, kEveryTenth, 100},  // the budget spans more already
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "budget " << c.budget << ", block " << c.block << ", buffer "
                                    << c.buffer << ", gaps " << c.gaps << ", cover " << c.cover);
    fdev_rec d{};
    fdev_init(&d);
    ASSERT_EQ(fdev_open(&d), 0);
    qio_io_adapter a{};
    qio_stream s{};
    a.flags = QIO_IO_F_INUSE;
    ASSERT_EQ(stream_init(&s, &a, &d, "5:"), 0);
    ASSERT_EQ(a.setopt(&a, QIO_IO_OPT_RX_BLOCK, &c.block), 0);
    stream_set_rx_budget(&s, c.budget);
    stream_set_rx_cover(&s, c.cover);
    std::mt19937 rng(c.block + c.gaps);
    auto store = [&](uint64_t b) {
      cmn_dg* dg = cmn_dg_alloc_raw(nullptr, kData, c.buffer);
      std::vector<char> p(c.block, static_cast<char>(b * 7));
      EXPECT_EQ(cmn_dg_put(dg, p.data(), c.block), 0);
      const int st = a.rx_claim(&a, dg, b);
      if (st == 0) {
        qio_rx_report r{};
        EXPECT_EQ(a.rx_write(&a, dg, b, &r), 0);
      } else {
        cmn_dg_free(dg);
      }
      return st;
    };
    uint64_t cost = 0;
    {
      cmn_dg* dg = cmn_dg_alloc_raw(nullptr, kData, c.buffer);
      cost = cmn_dg_footprint(dg);
      cmn_dg_free(dg);
    }
    // The first block shows what a kept block costs; from then on the
    // window is what it will stay.
    uint64_t limit = 0;
    std::vector<uint64_t> gaps;
    uint64_t half = 0, refused = 0, held_max = 0;
    for (uint64_t b = 0; limit == 0 || b < limit; ++b) {
      if (b == 1) {
        limit = a.rx_limit(&a);
        half = limit / 2;
      }
      const bool gap = (c.gaps == kFirst && b == 1) || (c.gaps == kEveryOther && b % 2 == 1) ||
                       (c.gaps == kEveryTenth && b % 10 == 1) ||
                       (c.gaps == kFirstHalf && b >= 1 && b < half) ||
                       (c.gaps == kRandomHalf && b > 0 && rng() % 2 == 0);
      if (gap) {
        gaps.push_back(b);
        continue;
      }
      if (store(b) != 0) ++refused;
      held_max = std::max(held_max, s.rx_held);
    }
    // What the memory may keep: the budget, or the cover in whole buffers.
    const uint64_t keep = std::max(c.budget, c.cover * cost);
    EXPECT_GE(limit, c.cover);
    EXPECT_EQ(refused, 0u) << "blocks inside the window (" << limit << ") refused";
    EXPECT_EQ(a.rx_limit(&a), limit) << "the reader did not move";
    EXPECT_EQ(store(limit), EBUSY);
    // Every repair is taken, the one the reader waits for last.
    std::reverse(gaps.begin(), gaps.end());
    uint64_t repairs_refused = 0;
    for (uint64_t b : gaps) {
      if (store(b) != 0) ++repairs_refused;
      held_max = std::max(held_max, s.rx_held);
    }
    EXPECT_EQ(repairs_refused, 0u) << "of " << gaps.size() << " repairs";
    EXPECT_LE(held_max, keep);
    if (refused + repairs_refused) {
      a.fini(&a);
      fdev_fini(&d);
      continue;
    }
    EXPECT_EQ(s.ring.base, limit);
    // The window offered at least what the memory keeps, less one block.
    EXPECT_GT((limit + 1) * cost, keep);
    std::vector<char> buf(1 << 20);
    uint64_t read = 0;
    for (int n; (n = stream_read(&s, buf.data(), static_cast<int>(buf.size()), nullptr)) > 0;) {
      for (int i = 0; i < n; ++i)
        ASSERT_EQ(buf[i], static_cast<char>((read + i) / c.block * 7)) << "byte " << read + i;
      read += static_cast<uint64_t>(n);
    }
    EXPECT_EQ(read, limit * c.block);
    EXPECT_EQ(s.rx_held, 0u);
    EXPECT_EQ(a.rx_limit(&a), 2 * limit);
    a.fini(&a);
    fdev_fini(&d);
  }
}

// A buffer larger than those counted so far narrows the window at once: a
// block beyond the narrower window is refused, while repairs below it are
// still taken and the reader moves on.
TEST_F(Stream, ALargerBufferNarrowsTheWindow) {
  stream_set_rx_budget(&s, QIO_RX_BUDGET_MIN);
  const uint64_t wide = a.rx_limit(&a);
  const std::string p = bytes(1456, 'n');
  for (uint64_t b = 1; b < wide; b += 2) ASSERT_EQ(rx(b, p), 0);
  auto big = [&](uint64_t b) {
    cmn_dg* dg = cmn_dg_alloc_raw(nullptr, kData, 9000);
    EXPECT_EQ(cmn_dg_put(dg, p.data(), 1456), 0);
    const int st = a.rx_claim(&a, dg, b);
    qio_rx_report r{};
    if (st == 0) {
      EXPECT_EQ(a.rx_write(&a, dg, b, &r), 0);
    } else {
      cmn_dg_free(dg);
    }
    return st;
  };
  EXPECT_EQ(big(wide - 1), EBUSY);
  const uint64_t narrow = a.rx_limit(&a);
  EXPECT_EQ(narrow, QIO_RX_BUDGET_MIN / (sizeof(cmn_dg) + 9000));
  EXPECT_EQ(big(narrow - 2), 0);
  // Filling every gap below it in large buffers stays within the budget:
  // what the memory does not keep waits for the reader.
  for (uint64_t b = 4; b < narrow - 2; b += 2) big(b);
  EXPECT_LE(s.rx_held, QIO_RX_BUDGET_MIN);
  EXPECT_EQ(rx(0, p), 0);
  EXPECT_EQ(read_all().size(), 1456u * 2);
  EXPECT_EQ(a.rx_limit(&a), 2 + narrow);
}

// An empty block is marked, not kept: a flood of them holds no memory,
// and the bytes around them and an empty final block read as they should.
// The peer's sender holds its window at the last low mark it heard: a mark
// that moved is reported after 20 ms however few blocks it moved by, and
// every 4097 blocks at once as before; a mark that stayed is not.
TEST_F(Stream, AMovedLowMarkIsReportedWithinAShortTime) {
  const std::string p = bytes(100, 'm');
  auto at = [&](uint64_t b, uint64_t tick) {
    cmn_dg* dg = cmn_dg_alloc_raw(nullptr, kData, 1500);
    EXPECT_EQ(cmn_dg_put(dg, p.data(), static_cast<uint32_t>(p.size())), 0);
    dg->rx_tick = tick;
    EXPECT_EQ(a.rx_claim(&a, dg, b), 0);
    qio_rx_report r{};
    r.low = low;
    EXPECT_EQ(a.rx_write(&a, dg, b, &r), 0);
    low = r.low;
    return r.progress_due;
  };
  struct Step {
    uint64_t block, tick;
    uint32_t due;
  } steps[] = {
      {0, 1000, 1},  // moved, no report yet
      {1, 1005, 0},  // moved, reported 5 ms ago
      {2, 1019, 0},  // 19 ms
      {3, 1020, 1},  // 20 ms
      {5, 1100, 0},  // behind a gap the mark stays
      {6, 1200, 0},  // still
      {4, 1201, 1},  // the gap filled
  };
  for (const Step& st : steps) EXPECT_EQ(at(st.block, st.tick), st.due) << "block " << st.block;
  uint32_t reports = 0;
  for (uint64_t b = 7; b < 7 + 2 * 4097; ++b) reports += at(b, 1210);
  EXPECT_EQ(reports, 2u) << "every 4097 blocks within one tick";
}

TEST_F(Stream, EmptyBlocksAreMarkedNotKept) {
  const uint64_t n = a.rx_limit(&a) - 3;  // the whole window
  for (uint64_t b = 1; b <= n; b++) ASSERT_EQ(rx(b, ""), 0);
  EXPECT_EQ(s.rx_held, 0u);
  EXPECT_EQ(rx(5, ""), EEXIST);
  ASSERT_EQ(rx(0, "head"), 0);
  EXPECT_EQ(low, n + 1);
  ASSERT_EQ(rx(n + 1, "tail", kData, true), 0);
  ASSERT_EQ(rx(n + 2, "", kFinal), 0);
  EXPECT_TRUE(readable());
  EXPECT_EQ(read_all(2), "headtail");
  char c;
  EXPECT_EQ(stream_read(&s, &c, 1, nullptr), 0);  // end of stream
  EXPECT_EQ(s.rx_held, 0u);
}

TEST_F(Stream, HaveReflectsTheRing) {
  ASSERT_EQ(rx(0, "a"), 0);
  ASSERT_EQ(rx(2, "c"), 0);
  EXPECT_TRUE(a.rx_have(&a, 0));
  EXPECT_FALSE(a.rx_have(&a, 1));
  EXPECT_TRUE(a.rx_have(&a, 2));
  EXPECT_FALSE(a.rx_have(&a, 3));
  EXPECT_FALSE(a.rx_have(&a, 1ULL << 40));

  // Written again without a claim: refused and left to the caller.
  cmn_dg* dg = cmn_dg_alloc_raw(nullptr, kData, 100);
  qio_rx_report r{};
  EXPECT_EQ(a.rx_write(&a, dg, 2, &r), EEXIST);
  EXPECT_EQ(r.kept, 0);
  cmn_dg_free(dg);
  EXPECT_EQ(read_all(), "a");
}

TEST_F(Stream, ReadBelowHalfWindowRaisesTheFlagOnce) {
  const std::string p = bytes(1456, 'o');
  for (uint64_t b = 0; b < 5000; b++) ASSERT_EQ(rx(b, p), 0);
  float occ = 0, hw = 0;
  _rx_io_occupied_f(&s, &occ, &hw, nullptr);
  EXPECT_EQ(occ, 5000.0f);
  EXPECT_EQ(hw, 10802.0f);
  int raised = 0, reads = 0;
  std::vector<char> buf(1456 * 100);
  for (;;) {
    int flag = 0;
    int n = stream_read(&s, buf.data(), static_cast<int>(buf.size()), &flag);
    if (n <= 0) break;
    reads++;
    if (flag) {
      raised++;
      EXPECT_EQ(reads, 7);  // 5000 - 700 = 4300 <= 4321
    }
  }
  EXPECT_EQ(raised, 1);
}

TEST_F(Stream, FiniFreesWhatIsLeft) {
  sdktest::LogCapture logs;
  ASSERT_EQ(stream_write(&s, "abc", 3), 3);
  ASSERT_EQ(stream_write(&s, "de", 2), 2);
  ASSERT_EQ(rx(3, "xyz"), 0);
  ASSERT_EQ(rx(4, ""), 0);
  a.fini(&a);
  EXPECT_EQ(logs.count("Freed 2 unconsumed tx blocks (5 bytes)", 2), 1);
  EXPECT_EQ(logs.count("Freed 1 unconsumed rx blocks (3 bytes)", 2), 1);
  EXPECT_EQ(s.store, nullptr);
  ASSERT_EQ(stream_init(&s, &a, &d, "5:"), 0);  // TearDown finalises again
}

TEST_F(Stream, WritesWaitForTheBlockSize) {
  a.fini(&a);
  ASSERT_EQ(stream_init(&s, &a, &d, "5:"), 0);
  EXPECT_EQ(stream_write(&s, "abc", 3), -EAGAIN);
  uint32_t v = 1000;
  ASSERT_EQ(a.setopt(&a, QIO_IO_OPT_TX_BLOCK, &v), 0);
  EXPECT_EQ(stream_write(&s, "abc", 3), 3);
  // Queued blocks were numbered with this size: it can no longer change.
  uint32_t w = 500;
  EXPECT_EQ(a.setopt(&a, QIO_IO_OPT_TX_BLOCK, &w), EINVAL);
  EXPECT_EQ(stream_write(&s, nullptr, -1), -EINVAL);
}

}  // namespace

// Two streams joined by a lossy, reordering "network" thread: an application
// writer, the sender's block reads and acknowledgements, the receiver's
// claims and writes, and a slow application reader, all at once.
namespace {

uint8_t pattern(uint64_t i) {
  uint64_t x = i * 0x9E3779B97F4A7C15ULL;
  return static_cast<uint8_t>(x >> 56);
}

struct Side {
  Side() {
    fdev_init(&d);
    EXPECT_EQ(fdev_open(&d), 0);
    a.flags = QIO_IO_F_INUSE;
    EXPECT_EQ(stream_init(&s, &a, &d, "p:"), 0);
    uint32_t b = 1456;
    a.setopt(&a, QIO_IO_OPT_TX_BLOCK, &b);
    a.setopt(&a, QIO_IO_OPT_RX_BLOCK, &b);
  }
  ~Side() {
    a.fini(&a);
    fdev_fini(&d);
  }
  bool wait(short ev) {
    pollfd p{d.app_fd, ev, 0};
    return poll(&p, 1, 100) > 0;
  }
  qio_io_adapter a{};
  qio_stream s{};
  fdev_rec d{};
};

TEST(StreamPair, MovesBytesExactlyAcrossLossReorderingAndASlowReader) {
  const uint64_t total = 48u << 20;
  auto tx = std::make_unique<Side>();
  auto rx = std::make_unique<Side>();
  stream_set_rx_budget(&rx->s, 0);  // the smallest window: the reader falls behind it
  std::atomic<bool> stop{false};

  std::thread writer([&] {
    std::vector<uint8_t> buf(100000);
    uint64_t off = 0, seed = 1;
    while (off < total && !stop) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      uint64_t n = std::min<uint64_t>(1 + (seed >> 40) % buf.size(), total - off);
      for (uint64_t i = 0; i < n; i++) buf[i] = pattern(off + i);
      int r = stream_write(&tx->s, buf.data(), static_cast<int>(n));
      if (r == -EAGAIN) {
        tx->wait(POLLOUT);
        continue;
      }
      ASSERT_EQ(r, static_cast<int>(n));
      off += n;
    }
    tx->a.shutdown(&tx->a, 1);
  });

  std::atomic<uint64_t> got{0}, refused{0};
  std::atomic<bool> mismatch{false};
  std::thread reader([&] {
    std::vector<uint8_t> buf(70000);
    uint64_t off = 0;
    int slow = 0;
    while (!stop) {
      int n = stream_read(&rx->s, buf.data(), static_cast<int>(buf.size()), nullptr);
      if (n == 0) break;
      if (n == -EAGAIN) {
        rx->wait(POLLIN);
        continue;
      }
      ASSERT_GT(n, 0);
      for (int i = 0; i < n; i++)
        if (buf[i] != pattern(off + i)) mismatch = true;
      off += static_cast<uint64_t>(n);
      got = off;
      // Stall once, until the window is full and refuses blocks.
      while (off >= (8u << 20) && refused == 0 && !stop)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (++slow % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  // The network: new blocks in order, 3% lost and sent again later,
  // refusals (window full) sent again later, acknowledgements now and then.
  uint64_t next = 0, final_block = ~0ULL, low = 0, rng = 7, lost = 0;
  std::vector<uint64_t> resend;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!(final_block != ~0ULL && low > final_block)) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "stuck: low " << low << " next " << next;
      break;
    }
    bool again =
        !resend.empty() && (resend.size() > 64 || next > resend.front() + 200 || final_block != ~0ULL);
    uint64_t b = again ? resend.front() : next;
    if (!again && final_block != ~0ULL && b > final_block) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    cmn_dg* dg = cmn_dg_alloc_raw(nullptr, kData, 1500);
    int st = tx->a.tx_read(&tx->a, dg, b);
    if (st == EAGAIN || st == ENOXFER) {
      cmn_dg_free(dg);
      if (again && st == ENOXFER) resend.erase(resend.begin());
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      continue;
    }
    if (st != 0 && st != EBUFFER && st != EEND) {
      ADD_FAILURE() << "tx_read " << st;
      cmn_dg_free(dg);
      break;
    }
    if (st == EEND) {
      final_block = std::min(final_block, b);
      dg->hdr[0] = kFinal;
    }
    if (st != 0) dg->hdr[8] |= 0x80;
    if (again)
      resend.erase(resend.begin());
    else
      next++;
    rng = rng * 6364136223846793005ULL + 1442695040888963407ULL;
    if (!again && (rng >> 33) % 100 < 3) {
      resend.push_back(b);
      lost++;
      cmn_dg_free(dg);
    } else {
      int c = rx->a.rx_claim(&rx->a, dg, b);
      if (c == 0) {
        qio_rx_report r{};
        r.low = low;
        EXPECT_EQ(rx->a.rx_write(&rx->a, dg, b, &r), 0);
        low = r.low;
        // An empty block (the final one when the shutdown came after the
        // last write) is not kept: the caller frees it.
        if (!r.kept) cmn_dg_free(dg);
      } else {
        cmn_dg_free(dg);
        if (c == EBUSY) {
          refused++;
          resend.push_back(b);
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
    }
    if (b % 64 == 0 || again) {
      rx->a.rx_batch(&rx->a);
      uint64_t marks[2] = {low, next};
      tx->a.tx_update(&tx->a, marks);
    }
    std::sort(resend.begin(), resend.end());
    resend.erase(std::unique(resend.begin(), resend.end()), resend.end());
  }
  rx->a.rx_batch(&rx->a);
  if (!(final_block != ~0ULL && low > final_block)) stop = true;
  reader.join();
  stop = true;
  writer.join();
  EXPECT_EQ(got.load(), total);
  EXPECT_FALSE(mismatch.load());
  EXPECT_GT(lost, 0u);
  EXPECT_GT(refused.load(), 0u);
}

}  // namespace
