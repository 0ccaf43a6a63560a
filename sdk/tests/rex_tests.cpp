// White-box tests of the retransmission table, with the clock injected.
#include "rex.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

#include "log_capture.h"

namespace {

uint64_t g_now_ms;
uint64_t fake_time() { return g_now_ms; }

// A table on the fake clock, with both timeouts settable.
class RexTable : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now_ms = 1000000;
    ASSERT_EQ(rex2_init(&t, "7:", 0, 10, fake_time), 0);
    set_rto(20, 20);
  }
  void TearDown() override { rex2_fini(&t); }

  void set_rto(float rex, float ooo) {
    t.rex.rto = rex;
    t.ooo.rto = ooo;
  }
  // Collects every due entry (no filter) at the current fake time.
  std::vector<std::pair<uint64_t, uint16_t>> due(uint32_t max = 1000) {
    std::vector<uint64_t> b(max + 1);
    std::vector<uint16_t> ix(max + 1);
    int k = rex2_tick_if(&t, nullptr, nullptr, b.data(), ix.data(), max, 0);
    std::vector<std::pair<uint64_t, uint16_t>> out;
    for (int i = 0; i < k; i++) out.emplace_back(b[i], ix[i]);
    return out;
  }
  // The first fake time (in 10-ms steps from now) at which block is due.
  int units_until_due(uint64_t block, int horizon = 50) {
    for (int u = 0; u <= horizon; u++) {
      for (auto& e : due())
        if (e.first == block) return u;
      g_now_ms += 10;
    }
    return -1;
  }

  quib_rex_table t;
};

TEST_F(RexTable, FreshEntriesAreTakenFromTheEndOfThePage) {
  for (uint64_t b : {10, 11, 12}) ASSERT_EQ(rex2_add(&t, b, 1), REX_OK);
  EXPECT_EQ(t.count, 3u);
  g_now_ms += 10;
  auto d = due();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0], std::make_pair(uint64_t{10}, uint16_t{2730}));
  EXPECT_EQ(d[1], std::make_pair(uint64_t{11}, uint16_t{2729}));
  EXPECT_EQ(d[2], std::make_pair(uint64_t{12}, uint16_t{2728}));
}

TEST_F(RexTable, OutputEntriesComeBackOneRexTimeoutLater) {
  struct Case {
    float rto;
    int units;
  };
  for (Case c : {Case{35, 4}, Case{8, 1}, Case{11, 2}, Case{100, 10}}) {
    SCOPED_TRACE(c.rto);
    rex2_fini(&t);
    ASSERT_EQ(rex2_init(&t, "7:", 0, 10, fake_time), 0);
    set_rto(c.rto, c.rto);
    ASSERT_EQ(rex2_add(&t, 5, 0), REX_OK);
    // An entry is collected by the first call after its slot's time has
    // passed: one unit after it is due.
    EXPECT_EQ(units_until_due(5), 1);
    EXPECT_EQ(units_until_due(5), c.units + 1);
    EXPECT_EQ(units_until_due(5), c.units + 1);
  }
}

TEST_F(RexTable, OutOfOrderMarginDelaysTheFirstRequest) {
  set_rto(20, 70);
  ASSERT_EQ(rex2_add(&t, 1, 0), REX_OK);
  // Due 5 units after now; collected once the wheel's time has passed it.
  EXPECT_EQ(units_until_due(1), 6);

  // Flag bit 0 skips the margin.
  ASSERT_EQ(rex2_add(&t, 2, 1), REX_OK);
  EXPECT_EQ(units_until_due(2), 1);
}

TEST_F(RexTable, RemoveChecksIndexAndBlock) {
  ASSERT_EQ(rex2_add(&t, 40, 1), REX_OK);
  EXPECT_EQ(rex2_remove(&t, 40, 0), REX_INVALID);
  EXPECT_EQ(rex2_remove(&t, 40, 2731), REX_INVALID);
  EXPECT_EQ(rex2_remove(&t, 41, 2730), REX_INVALID);
  EXPECT_EQ(rex2_remove(&t, ~0ULL, 2730), REX_INVALID);
  // A never-used entry holds no block, not block 0.
  EXPECT_EQ(rex2_remove(&t, 0, 1), REX_INVALID);
  EXPECT_EQ(rex2_add(&t, ~0ULL, 1), REX_INVALID);
  EXPECT_EQ(t.count, 1u);

  EXPECT_EQ(rex2_remove(&t, 40, 2730), REX_OK);
  EXPECT_EQ(t.count, 0u);
  EXPECT_EQ(t.wheel_count, 0u);
  EXPECT_EQ(rex2_remove(&t, 40, 2730), REX_INVALID);
  g_now_ms += 100;
  EXPECT_TRUE(due().empty());

  // The freed entry is reused before a fresh one.
  ASSERT_EQ(rex2_add(&t, 41, 1), REX_OK);
  g_now_ms += 10;
  auto d = due();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].second, 2730);
}

TEST_F(RexTable, EntriesSpanPagesAndAreRemovedByBlockAndIndex) {
  const uint64_t n = 3 * REX_PAGE_ENTRIES + 17;
  rex2_set_limit(&t, 100000);
  for (uint64_t b = 0; b < n; b++) ASSERT_EQ(rex2_add(&t, b, 1), REX_OK);
  EXPECT_EQ(t.count, n);
  EXPECT_EQ(rex2_get_min(&t), 0u);
  g_now_ms += 10;
  auto d = due(100000);
  ASSERT_EQ(d.size(), n);
  std::set<std::pair<uint64_t, uint16_t>> seen;
  for (auto& e : d) {
    EXPECT_GE(e.second, 1);
    EXPECT_LE(e.second, REX_PAGE_ENTRIES);
    seen.insert(e);
  }
  EXPECT_EQ(seen.size(), n);
  for (auto& e : d) ASSERT_EQ(rex2_remove(&t, e.first, e.second), REX_OK) << e.first;
  EXPECT_EQ(t.count, 0u);
  EXPECT_EQ(rex2_get_min(&t), ~0ULL);
}

TEST_F(RexTable, FilteredBlocksAreFreedNotRequested) {
  for (uint64_t b = 100; b < 110; b++) ASSERT_EQ(rex2_add(&t, b, 1), REX_OK);
  g_now_ms += 10;
  auto even = [](void*, uint64_t b) -> int { return b % 2 == 0; };
  uint64_t blocks[16];
  uint16_t idx[16];
  int k = rex2_tick_if(&t, even, nullptr, blocks, idx, 16, 0);
  ASSERT_EQ(k, 5);
  for (int i = 0; i < k; i++) EXPECT_EQ(blocks[i], 101u + 2 * i);
  EXPECT_EQ(t.count, 5u);
}

TEST_F(RexTable, CollectionStopsAtMaxAndResumesInOrder) {
  for (uint64_t b = 0; b < 10; b++) ASSERT_EQ(rex2_add(&t, b, 1), REX_OK);
  g_now_ms += 10;
  auto a = due(4);
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a.front().first, 0u);
  auto b = due(100);
  ASSERT_EQ(b.size(), 6u);
  EXPECT_EQ(b.front().first, 4u);
  EXPECT_EQ(b.back().first, 9u);
}

TEST_F(RexTable, LaggingWheelCatchesUpWithoutSpinning) {
  ASSERT_EQ(rex2_add(&t, 3, 1), REX_OK);
  g_now_ms += 3600 * 1000;  // an hour without collections
  auto d = due();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].first, 3u);
  // An empty table jumps straight to the present.
  ASSERT_EQ(rex2_remove(&t, 3, d[0].second), REX_OK);
  g_now_ms += 3600 * 1000;
  EXPECT_TRUE(due().empty());
  EXPECT_EQ(t.cur, g_now_ms / 10);
}

TEST_F(RexTable, DueTimesBeyondTheHorizonAreClamped) {
  sdktest::LogCapture logs;
  rex2_fini(&t);
  ASSERT_EQ(rex2_init(&t, "7:", 100, 10, fake_time), 0);  // 10 slots
  set_rto(20, 1000);                                      // margin 98 units
  ASSERT_EQ(rex2_add(&t, 9, 0), REX_OK);
  EXPECT_EQ(logs.count("rex Warning: rex timer overflow auto-adjusted", 3), 1);
  EXPECT_EQ(units_until_due(9), 10);
}

TEST_F(RexTable, ForgedFarBlockCannotRegisterMoreThanTheLimit) {
  // A receiver walking from its high mark towards a forged block number
  // 2^31 away stops at the first REX_FULL.
  const uint32_t limit = rex2_limit_for_budget(64ULL << 20, 1456);
  EXPECT_EQ(limit, (64u << 20) / 1456);
  rex2_set_limit(&t, limit);
  uint64_t added = 0;
  for (uint64_t b = 0; b < (1ULL << 31); b++) {
    if (rex2_add(&t, b, 0) != REX_OK) break;
    added++;
  }
  EXPECT_EQ(added, limit);
  EXPECT_EQ(t.count, limit);
  EXPECT_EQ(rex2_add(&t, 1ULL << 31, 0), REX_FULL);
  // Room comes back as entries are removed.
  ASSERT_EQ(rex2_remove_range(&t, 0, 9), 10u);
  EXPECT_EQ(rex2_add(&t, 5, 0), REX_OK);

  EXPECT_EQ(rex2_limit_for_budget(100, 0), 100u);
  EXPECT_EQ(rex2_limit_for_budget(0, 1456), 1u);
}

TEST_F(RexTable, EstimatorsFeedTheTimeouts) {
  quib_rex_table u;
  ASSERT_EQ(rex2_init(&u, nullptr, 0, 27, fake_time), 0);
  EXPECT_EQ(u.n, static_cast<uint32_t>(REX_DEFAULT_SLOTS));
  EXPECT_EQ(rex2_get_rex_rto(&u), 35);
  EXPECT_EQ(rex2_get_ooo_rto(&u), 35);
  for (int i = 0; i < 50; i++) rex2_update_rex_rtt(&u, 200);
  EXPECT_GT(rex2_get_rex_rto(&u), 150);
  EXPECT_EQ(rex2_get_ooo_rto(&u), 35);
  rex2_fini(&u);
  rex2_fini(&u);  // twice is harmless
}

// A receiver that loses nothing never allocates the wheel or a page. The
// first missing block, however long after the start, is due on time: the
// empty wheel's time has caught up, so nothing is clamped to the horizon.
TEST_F(RexTable, StorageComesWithTheFirstMissingBlockWhenEverThatIs) {
  EXPECT_EQ(t.pages, nullptr);
  EXPECT_EQ(t.slots, nullptr);
  g_now_ms += 50;
  EXPECT_TRUE(due().empty());
  EXPECT_EQ(rex2_remove(&t, 3, 2730), REX_INVALID);
  EXPECT_EQ(t.slots, nullptr);

  sdktest::LogCapture log;
  g_now_ms += 250 * 1000;  // past the wheel's 100-s horizon
  ASSERT_EQ(rex2_add(&t, 3, 0), REX_OK);
  EXPECT_NE(t.pages, nullptr);
  EXPECT_NE(t.slots, nullptr);
  EXPECT_FALSE(log.has("rex timer overflow")) << log.all();
  EXPECT_EQ(units_until_due(3), 1);
  ASSERT_EQ(rex2_add(&t, 4, 0), REX_OK);
  g_now_ms += 10;
  auto d = due();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0], std::make_pair(uint64_t{4}, uint16_t{2729}));
}

}  // namespace
