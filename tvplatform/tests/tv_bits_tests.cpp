// Tests of the bit tools: bit counting and search, the bit ring's window and
// its base movement (also against a reference set), and the latency table's
// bins and printout.
#include "tv_bits.h"

#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"

namespace {

using tvtest::LogCapture;

// The sink is installed once for the suite, and the lines are dropped before each test, so a
// printout check sees only its own output.
class TvBits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { LogCapture::Install(); }
  void SetUp() override { LogCapture::Take(); }
};

TEST_F(TvBits, CountAndFind) {
  EXPECT_EQ(tv_ffs64(0), 0);
  EXPECT_EQ(tv_ffs64(1), 1);
  // Positions count from 1, which leaves 0 free to mean that no bit is set.
  EXPECT_EQ(tv_ffs64(uint64_t{1} << 63), 64);
  EXPECT_EQ(tv_popcnt64(0xF0F0), 8);
  EXPECT_EQ(tv_popcnt32(0xFFFFFFFFu), 32);
  EXPECT_EQ(tv_popcnt(~uint64_t{0}), 64);

  uint64_t map[3] = {0, 0, 0};
  // The arguments are start and length: bits 60 to 129, which is 4 bits in the first word, 64 in
  // the second and 2 in the third.
  tv_bitmap_set_range_val(map, 60, 70, 1);  // crosses two word boundaries
  EXPECT_EQ(map[0], uint64_t{0xF} << 60);
  EXPECT_EQ(map[1], ~uint64_t{0});
  EXPECT_EQ(map[2], uint64_t{0x3});
  EXPECT_EQ(tv_bitmap_ff_val(map, 0, 192, 1), 60u);
  // Results are relative to the start: the first clear bit is 130, and 130 - 61 = 69.
  EXPECT_EQ(tv_bitmap_ff_val(map, 61, 100, 0), 69u);
  EXPECT_EQ(tv_bitmap_ff_val(map, 0, 0, 1), 0u);
  EXPECT_EQ(tv_bitmap_ff_val(map, 0, 60, 1), 60u);  // none in range: the length
  tv_bitmap_set_range_val(map, 64, 64, 0);
  EXPECT_EQ(map[1], 0u);
  EXPECT_EQ(tv_bitmap_ff_val(map, 62, 10, 0), 2u);
}

TEST_F(TvBits, RingMovesBaseOverMarks) {
  // Starts with all bits set, so the test fails unless the init clears them.
  uint64_t bits[1] = {~uint64_t{0}};
  tv_bitring r;
  tv_bitring_init(&r, bits, 8);
  EXPECT_EQ(tv_bitring_set(&r, 0), 0);
  EXPECT_EQ(r.base, 1u);
  EXPECT_EQ(tv_bitring_set(&r, 3), 0);
  EXPECT_EQ(tv_bitring_set(&r, 2), 0);
  // Marks 3 and 2 wait above the gap at 1. Filling it moves the base over all three, to 4, and
  // leaves no marks to count.
  EXPECT_EQ(r.count, 2u);
  EXPECT_EQ(tv_bitring_set(&r, 1), 0);
  EXPECT_EQ(r.base, 4u);
  EXPECT_EQ(r.count, 0u);
  // With base 4 and size 8 the window covers 4 to 11: 12 is too far ahead (-1), 3 is already
  // passed (1) and 11 is new (0).
  EXPECT_EQ(tv_bitring_set(&r, 12), -1);
  EXPECT_EQ(tv_bitring_set(&r, 3), 1);
  EXPECT_EQ(tv_bitring_set(&r, 11), 0);
  EXPECT_EQ(tv_bitring_set(&r, 11), 1);
  EXPECT_EQ(tv_bitring_countbits(&r), 1u);
}

TEST_F(TvBits, RingOpeningClearsOldMarks) {
  uint64_t bits[1] = {0};
  tv_bitring r = {2, 7, 0, 8, bits};
  bits[0] = uint64_t{1} << 1;  // a stale mark at position 1
  // Index 9 maps to position 9 % 8 = 1, where the stale mark sits. It must still count as new, so
  // the ring has to clear positions as the window opens over them.
  EXPECT_EQ(tv_bitring_set(&r, 9), 0);
  EXPECT_EQ(r.end, 10u);
  EXPECT_EQ(r.count, 1u);
  EXPECT_EQ(tv_bitring_set(&r, 9), 1);
}

TEST_F(TvBits, RingMatchesReferenceSet) {
  constexpr uint32_t kSize = 200;  // not a multiple of 64: exercises the wrap
  uint64_t bits[4] = {0, 0, 0, 0};
  tv_bitring r;
  tv_bitring_init(&r, bits, kSize);
  std::set<uint64_t> marked;
  uint64_t base = 0;
  // The fixed seed repeats the same sequence in every run, so a failing step can be reproduced.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    // Once base is 10 or more, n runs from base - 10 to base + 209, which covers passed indexes,
    // the window of 200 and some beyond it.
    const uint64_t n = base + rng() % (kSize + 20) - std::min<uint64_t>(base, 10);
    int want;
    if (n < base || marked.count(n)) {
      want = 1;
    } else if (n > base + kSize - 1) {
      want = -1;
    } else {
      want = 0;
      marked.insert(n);
      while (marked.count(base)) marked.erase(base++);
    }
    ASSERT_EQ(tv_bitring_set(&r, n), want) << "index " << n << " step " << i;
    ASSERT_EQ(r.base, base);
    ASSERT_EQ(r.count, marked.size());
  }
}

TEST_F(TvBits, LatencyTableBinsAndPrintout) {
  tv_latency_freqtab t;
  tv_latency_tab_reset(&t);
  tv_latency_freqtab_set_reso_millisecs(&t, 100);
  tv_latency_freqtab_add(&t, 250000);     // 250 ms
  tv_latency_freqtab_add(&t, 1500000);    // 1.5 s
  tv_latency_freqtab_add(&t, 15000000);   // 15 s
  tv_latency_freqtab_add(&t, 500000000);  // 500 s
  // At 100 ms resolution, 250 ms falls in bin 2. From one second on the bins widen: 1.5 s is in
  // bin 10, 15 s in bin 19 and 500 s in the open last bin.
  EXPECT_EQ(t.bins[2], 1u);
  EXPECT_EQ(t.bins[10], 1u);
  EXPECT_EQ(t.bins[19], 1u);
  EXPECT_EQ(t.bins[28], 1u);
  EXPECT_EQ(t.millisecs, 1u);

  tv_latency_freqtab_show_distrib_compact(&t, "NET RTT");
  auto lines = LogCapture::Take();
  std::vector<std::string> texts;
  for (const auto& l : lines) texts.push_back(l.text);
  // The mean is built from the lower bounds of the bins, not from the samples: (200 + 1000 + 10000
  // + 100000) / 4 = 27800 ms. The compact form leaves out empty bins.
  const std::vector<std::string> want = {
      "------- Latency Frequency Table NET RTT (resolution 100ms) -------",
      "NET RTT [ 2] freq[ 200ms -  300ms)        1",
      "NET RTT [10] freq[   1 s -    2 s)        1",
      "NET RTT [19] freq[  10 s -   20 s)        1",
      "NET RTT [28] freq[ 100 s -       )        1",
      "NET RTT Count : 4",
      "NET RTT Mean  : 27800 ms",
      "------- (end) -------",
  };
  EXPECT_EQ(texts, want);

  tv_latency_freqtab_show_distrib(&t, "ALL");
  // The full form prints all 29 bins plus the heading, count, mean and end lines.
  EXPECT_EQ(LogCapture::Take().size(), 29u + 4u);
  tv_latency_freqtab_clear(&t);
  EXPECT_EQ(t.bins[2], 0u);
  // Clearing empties the bins but keeps the resolution.
  EXPECT_EQ(t.reso_ms, 100u);

  tv_latency_microfreqtab_add(&t, 7);
  tv_latency_microfreqtab_add(&t, 55);
  tv_latency_microfreqtab_add(&t, 5000);
  // The micro variant shares the same bins but ignores reso_ms: 7 goes to bin 7, 55 to bin 14 and
  // 5000 to the last one.
  EXPECT_EQ(t.bins[7], 1u);
  EXPECT_EQ(t.bins[14], 1u);
  EXPECT_EQ(t.bins[28], 1u);
  EXPECT_EQ(t.millisecs, 0u);
}

}  // namespace
