// Tests of the configuration record, the block-number codec and the
// datagram buffers.
#include "common.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quibio.h"

namespace {

// The defaults are checked through both direction records, so a value set for only one of rx and
// tx fails here.
TEST(QuibioConf, DefaultsMatchTheBuiltInRecord) {
  quibio_conf c;
  // Filling the record with 0xAB first makes a field that init leaves untouched show up as
  // garbage; on zeroed memory the checks for 0 and null could pass by accident.
  memset(&c, 0xAB, sizeof c);
  quibio_conf_init(&c);
  for (const quibio_rate_conf* r : {&c.rx, &c.tx}) {
    EXPECT_EQ(r->rate_target, 5000000000ULL);
    EXPECT_EQ(r->rate_target_cap, ~0ULL);
    EXPECT_EQ(r->rate_min_cap, ~0ULL);
    EXPECT_EQ(r->rate_min, 0u);
    EXPECT_EQ(r->rate_policy, 4u);
    EXPECT_EQ(r->rate_policy_cap, 0u);
    EXPECT_EQ(r->rc_module, 4);
  }
  EXPECT_EQ(c.rx.rtt_show_dist_on_congestion, 1);
  EXPECT_EQ(c.tx.rtt_histlen, 0xFFFFFFFFu);
  EXPECT_EQ(c.server_port, 33001);
  EXPECT_EQ(c.log_stats_interval, 20u);
  EXPECT_EQ(c.udp_buf_max, 0u);
  EXPECT_EQ(c.bindaddr, nullptr);
  EXPECT_EQ(c.vlink_tx.addr, nullptr);
  quibio_conf_fini(&c);
}

TEST(QuibioConf, CopyDuplicatesTextsAndKeepsNulls) {
  quibio_conf src;
  quibio_conf_init(&src);
  src.vlink_rx.addr = strdup("10.0.0.1");
  src.server_port = 4000;
  // dst goes into the copy uninitialised, so the copy has to treat it as raw storage and must not
  // read or release what it held before.
  quibio_conf dst;
  quibio_conf_copy(&dst, &src);
  EXPECT_EQ(dst.bindaddr, nullptr);
  ASSERT_NE(dst.vlink_rx.addr, nullptr);
  // Equal text at a different address proves a real duplicate; a shared pointer would leave dst
  // dangling after src is finished below.
  EXPECT_NE(dst.vlink_rx.addr, src.vlink_rx.addr);
  EXPECT_STREQ(dst.vlink_rx.addr, "10.0.0.1");
  EXPECT_EQ(dst.server_port, 4000);
  quibio_conf_fini(&src);
  // The copy outlives its source.
  EXPECT_STREQ(dst.vlink_rx.addr, "10.0.0.1");
  quibio_conf_reset(&dst);
  EXPECT_EQ(dst.vlink_rx.addr, nullptr);
  EXPECT_EQ(dst.server_port, 33001);
}

// The window reaches 0x40000000 on either side of the highest number, bounds included; one step
// further gives ERANGE.
TEST(QuibBlockno, EncodeWindowAroundHighest) {
  struct Case {
    uint64_t high, n;
    int rc;
    uint64_t high_after;
  } cases[] = {
      {0, 0x40000000, 0, 0x40000000},
      {0, 0x40000001, ERANGE, 0},
      {0x100000000, 0x100000000 - 0x40000000, 0, 0x100000000},  // behind, in window
      {0x100000000, 0x100000000 - 0x40000001, ERANGE, 0x100000000},
      {0xFFFFFFFFFULL, 0x1000000005ULL, 0, 0x1000000005ULL},
  };
  for (const auto& c : cases) {
    quib_blockno b;
    quib_blockno_init(&b);
    b.high = c.high;
    // The 0xEE filler shows whether a refused number wrote to the output.
    uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(quib_blockno_encode(&b, out, c.n), c.rc) << std::hex << c.n;
    // The highest number only moves up: a block behind it encodes without lowering it, and a
    // refused one leaves it alone.
    EXPECT_EQ(b.high, c.high_after);
    if (c.rc == 0) {
      // Only the low 32 bits go out, most significant byte first, so 0x1000000005 is sent as 00 00
      // 00 05.
      uint32_t v = static_cast<uint32_t>(c.n);
      uint8_t want[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
      EXPECT_EQ(memcmp(out, want, 4), 0);
    } else {
      EXPECT_EQ(out[0], 0xEE);
    }
    quib_blockno_fini(&b);
  }
}

// Of the numbers sharing the 32 received bits, decoding takes the one closest to the highest seen.
// With high 0x100000005, 0xFFFFFFFE becomes 0xFFFFFFFE, 7 behind, rather than 0x1FFFFFFFE, almost
// 2^32 ahead.
TEST(QuibBlockno, DecodeWidensToNearest) {
  struct Case {
    uint64_t high;
    uint32_t v;
    uint64_t want, high_after;
  } cases[] = {
      {0x100000005, 3, 0x100000003, 0x100000005},
      {0x100000005, 0xFFFFFFFE, 0xFFFFFFFE, 0x100000005},
      {0x100000005, 0x10, 0x100000010, 0x100000010},
      {0, 0, 0, 0},
      {0, 7, 7, 7},
      // Nearest would be negative early in a session: never below 0.
      {5, 0xFFFFFFF0, 0xFFFFFFF0, 0xFFFFFFF0},
      {0xFFFFFFF0, 0x00000010, 0x100000010, 0x100000010},
  };
  for (const auto& c : cases) {
    quib_blockno b;
    quib_blockno_init(&b);
    b.high = c.high;
    uint8_t in[4] = {uint8_t(c.v >> 24), uint8_t(c.v >> 16), uint8_t(c.v >> 8), uint8_t(c.v)};
    uint64_t n = 0;
    EXPECT_EQ(quib_blockno_decode(&b, in, &n), 0);
    EXPECT_EQ(n, c.want) << std::hex << c.high << " " << c.v;
    EXPECT_EQ(b.high, c.high_after);
  }
}

TEST(QuibBlockno, EncodeDecodeRoundTripAcrossWrap) {
  quib_blockno tx, rx;
  quib_blockno_init(&tx);
  quib_blockno_init(&rx);
  tx.high = rx.high = 0xFFFFFE00;
  // Steps of 7 cross the 32-bit boundary between 0xFFFFFFFC and 0x100000003, where the sent value
  // drops to 3 and the receiver must supply the carry.
  for (uint64_t n = 0xFFFFFF00; n < 0x100000100; n += 7) {
    uint8_t w[4];
    ASSERT_EQ(quib_blockno_encode(&tx, w, n), 0);
    uint64_t got;
    quib_blockno_decode(&rx, w, &got);
    ASSERT_EQ(got, n);
    // A retransmission of an older block still widens right.
    if (n > 0xFFFFFF00 + 100) {
      // At n = 0x100000003 the older block is 0xFFFFFF9F, so it has to widen without the carry
      // although the highest number is already past the wrap.
      uint32_t old = static_cast<uint32_t>(n - 100);
      EXPECT_EQ(quib_blockno_calc(&rx, old), n - 100);
    }
  }
}

TEST(CmnDg, HeaderSizesByType) {
  const struct {
    uint8_t type;
    uint32_t hdr;
  } cases[] = {{0x58, 12}, {0x5F, 12}, {0x78, 12}, {0x7F, 12}, {'B', 8},  {'C', 8},  {'D', 8},
               {'E', 8},   {'F', 128}, {'G', 128}, {'H', 14},  {'I', 14}, {'R', 12}, {'S', 16},
               {'a', 20},  {'c', 20},  {'A', 0},   {'b', 0},   {0x60, 0}, {0x20, 0}};
  // A type without a header gives 0. The table probes both ends of 0x58-0x5F and 0x78-0x7F, 0x60
  // just past the first, and letter case: 'a' has 20 bytes, 'A' none.
  for (const auto& c : cases) EXPECT_EQ(cmn_dg_hdr_size(c.type), c.hdr) << std::hex << int(c.type);
}

TEST(CmnDg, InitZeroesTheHeaderAndPlacesThePayload) {
  uint8_t area[64];
  memset(area, 0xEE, sizeof area);
  cmn_dg dg;
  // The datagram only points into the caller's area here, so nothing is freed at the end.
  cmn_dg_init(&dg, 'H', area, sizeof area);
  EXPECT_EQ(dg.start, area);
  EXPECT_EQ(dg.hdr, area);
  EXPECT_EQ(dg.payload, area + 14);
  EXPECT_EQ(dg.wpos, area + 14);
  EXPECT_EQ(dg.end, area + 64);
  EXPECT_EQ(area[0], 'H');
  for (int i = 1; i < 14; i++) EXPECT_EQ(area[i], 0) << i;
  EXPECT_EQ(area[14], 0xEE);  // payload untouched
  EXPECT_EQ(cmn_dg_len(&dg), 14u);
  EXPECT_EQ(cmn_dg_payload_len(&dg), 0u);

  // Type 0 means no header at all: the payload starts at the first byte and the length is 0.
  cmn_dg_init(&dg, 0, area, sizeof area);
  EXPECT_EQ(dg.payload, area);
  EXPECT_EQ(cmn_dg_len(&dg), 0u);
}

TEST(CmnDg, PutIsBoundedByTheDataArea) {
  // Of the 16 bytes the 'E' header takes 8, so exactly 8 payload bytes fit and a ninth is refused
  // with the length unchanged.
  cmn_dg* dg = cmn_dg_alloc_raw(nullptr, 'E', 16);
  ASSERT_NE(dg, nullptr);
  uint8_t bytes[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(cmn_dg_put(dg, bytes, 8), 0);
  EXPECT_EQ(cmn_dg_put(dg, bytes, 1), ENOBUFS);
  EXPECT_EQ(cmn_dg_len(dg), 16u);
  EXPECT_EQ(cmn_dg_payload_len(dg), 8u);
  cmn_dg_free(dg);
}

TEST(CmnDg, AllocStampsOwnerAndReinitKeepsIt) {
  int owner;
  // A length of 0 asks for the default size of 1492 bytes.
  cmn_dg* dg = cmn_dg_alloc_raw(&owner, 'a', 0);
  ASSERT_NE(dg, nullptr);
  EXPECT_EQ(dg->end - dg->start, 1492);
  EXPECT_EQ(dg->owner, &owner);
  dg->rx_tick = 7;
  dg->blockno = 9;
  // Going from 'a' to 'S' shrinks the header from 20 to 16 bytes, so the payload start must move
  // as well as the stamps being cleared.
  cmn_dg_reinit(dg, 'S');
  EXPECT_EQ(dg->owner, &owner);
  EXPECT_EQ(dg->rx_tick, 0u);
  EXPECT_EQ(dg->blockno, 0u);
  EXPECT_EQ(dg->payload - dg->start, 16);
  cmn_dg_free(dg);
}

// Freed buffers are reused: a reused one must look freshly allocated (its
// size as asked, not the pooled capacity; no stale flags or bytes), and a
// large one keeps its own size.
TEST(CmnDg, ReusedBuffersStartClean) {
  struct Case {
    uint32_t len;
  };
  // The sizes lie below, at and above the 1492-byte default.
  for (Case c : {Case{16}, Case{1492}, Case{9000}}) {
    SCOPED_TRACE(c.len);
    std::vector<cmn_dg*> held;
    // All eight are held before any is freed, so they are distinct buffers and the second round
    // can meet several dirty ones.
    for (int i = 0; i < 8; i++) {
      cmn_dg* dg = cmn_dg_alloc_raw(nullptr, 'E', c.len);
      ASSERT_NE(dg, nullptr);
      dg->flags = 0x80000001u;
      dg->rx_tick = 5;
      memset(dg->payload, 0xAB, static_cast<size_t>(dg->end - dg->payload));
      held.push_back(dg);
    }
    for (cmn_dg* dg : held) cmn_dg_free(dg);
    cmn_dg_list l;
    cmn_dg_list_init(&l);
    for (int i = 0; i < 8; i++) {
      int owner;
      cmn_dg* dg = cmn_dg_alloc_raw(&owner, 'E', c.len);
      ASSERT_NE(dg, nullptr);
      EXPECT_EQ(dg->end - dg->start, static_cast<ptrdiff_t>(c.len));
      EXPECT_EQ(dg->owner, &owner);
      EXPECT_EQ(dg->flags, 0u);
      EXPECT_EQ(dg->rx_tick, 0u);
      EXPECT_EQ(dg->start[0], 'E');
      EXPECT_EQ(cmn_dg_payload_len(dg), 0u);
      // Only the header after the type byte must be zero; payload bytes are not checked, since the
      // payload length is 0.
      for (uint8_t* p = dg->start + 1; p < dg->payload; p++) EXPECT_EQ(*p, 0);
      cmn_dg_list_append(&l, dg);
    }
    cmn_dg_list_free(&l);
    EXPECT_TRUE(cmn_dg_list_empty(&l));
  }
}

TEST(CmnDg, ListsKeepOrderAcrossSplice) {
  cmn_dg_list a, b;
  cmn_dg_list_init(&a);
  cmn_dg_list_init(&b);
  cmn_dg* d[4];
  for (int i = 0; i < 4; i++) {
    d[i] = cmn_dg_alloc_raw(nullptr, 'B', 8);
    d[i]->blockno = i;
    cmn_dg_list_append(i < 2 ? &a : &b, d[i]);
  }
  // Splicing appends b's blocks 2 and 3 behind a's 0 and 1 and leaves b empty, so no buffer sits
  // on two lists.
  cmn_dg_list_splice(&a, &b);
  EXPECT_TRUE(cmn_dg_list_empty(&b));
  for (int i = 0; i < 4; i++) {
    cmn_dg* x = cmn_dg_list_pop(&a);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->blockno, static_cast<uint64_t>(i));
    // A popped buffer belongs to the caller, who has to free it.
    cmn_dg_free(x);
  }
  EXPECT_EQ(cmn_dg_list_pop(&a), nullptr);
  // Freeing a listed buffer unlinks it; freeing a list frees the rest.
  cmn_dg *x = cmn_dg_alloc_raw(nullptr, 'B', 8), *y = cmn_dg_alloc_raw(nullptr, 'B', 8);
  cmn_dg_list_append(&a, x);
  cmn_dg_list_append(&a, y);
  cmn_dg_free(x);
  // With x gone the head must point straight at y; a stale link would make the list free below
  // touch released memory.
  EXPECT_EQ(a.head.next, &y->link);
  cmn_dg_list_free(&a);
  EXPECT_TRUE(cmn_dg_list_empty(&a));
}

TEST(CmnDg, BigEndianFieldsRoundTrip) {
  uint8_t b[8];
  cmn_put_u32(b, 0x01020304u);
  // The single-byte checks pin the byte order, which a round trip alone would not: a matching pair
  // in host order would pass it too.
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[3], 4);
  EXPECT_EQ(cmn_get_u32(b), 0x01020304u);
  cmn_put_u64(b, 0x1122334455667788ULL);
  EXPECT_EQ(b[0], 0x11);
  EXPECT_EQ(b[7], 0x88);
  EXPECT_EQ(cmn_get_u64(b), 0x1122334455667788ULL);
  cmn_put_u16(b, 0xABCD);
  EXPECT_EQ(cmn_get_u16(b), 0xABCD);
}

}  // namespace
