// Tests of the clocks under a step of the time of day: the monotonic
// timeval and the tick keep their pace, the time of day moves by the step,
// the clock the kernel's socket stamps use does not see a test's step, and
// intervals on the time of day read both ends on the same clock.
#include "tv_time.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace {

int64_t us(const timeval& tv) { return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec; }

class WallStep : public ::testing::Test {
 protected:
  void SetUp() override { tv_time_init(); }
  void TearDown() override {
    _tv_time_test_wall_offset(0);
    _tv_time_test_clock(nullptr);
  }
};

TEST_F(WallStep, OnlyTheTimeOfDayMoves) {
  for (int64_t step : {2000000LL, -2000000LL, 50000LL, -50000LL}) {
    SCOPED_TRACE(step);
    timeval mono0, wall0, mono1, wall1, real1;
    tv_time_getmonotime(&mono0);
    tv_time_gettimeofday(&wall0, nullptr);
    const uint64_t tick0 = tv_time_tick();
    _tv_time_test_wall_offset(step);
    tv_time_getmonotime(&mono1);
    tv_time_gettimeofday(&wall1, nullptr);
    tv_time_getrealtime(&real1);
    const uint64_t tick1 = tv_time_tick();
    // The reads themselves take far less than 20 ms.
    EXPECT_NEAR(us(wall1) - us(wall0), step, 20000);
    EXPECT_NEAR(us(wall1) - us(real1), step, 20000);
    EXPECT_GE(us(mono1) - us(mono0), 0);
    EXPECT_LT(us(mono1) - us(mono0), 20000);
    EXPECT_LT(tick1 - tick0, 20u);
    // An interval started on the stepped clock is read on it too.
    timeval start;
    tv_time_gettimeofday(&start, nullptr);
    uint64_t since = ~0ULL;
    EXPECT_EQ(tv_time_get_usec_since(&start, &since), 0);
    EXPECT_LT(since, 20000u);
    _tv_time_test_wall_offset(0);
  }
}

TEST_F(WallStep, MonotonicTimevalKeepsThePaceOfTheTick) {
  timeval m0, m1;
  tv_time_getmonotime(&m0);
  const uint64_t t0 = tv_time_tick();
  // It reads like the time of day when nothing stepped.
  timeval wall;
  tv_time_getrealtime(&wall);
  EXPECT_NEAR(us(m0), us(wall), 5000000);
  uint64_t t1 = t0;
  while (t1 < t0 + 30) t1 = tv_time_tick();
  tv_time_getmonotime(&m1);
  const int64_t ms = (us(m1) - us(m0)) / 1000;
  EXPECT_GE(ms, 29);
  EXPECT_LE(ms, static_cast<int64_t>(tv_time_tick() - t0) + 1);
}

TEST_F(WallStep, TestClockDrivesTheMonotonicTimevalButNotItsStep) {
  uint64_t clock_ms = 5000;
  _tv_time_test_clock(&clock_ms);
  timeval mono, wall;
  tv_time_getmonotime(&mono);
  tv_time_gettimeofday(&wall, nullptr);
  EXPECT_EQ(us(mono), us(wall));
  _tv_time_test_wall_offset(-2000000);
  clock_ms += 250;
  timeval mono2, wall2;
  tv_time_getmonotime(&mono2);
  tv_time_gettimeofday(&wall2, nullptr);
  EXPECT_EQ(us(mono2) - us(mono), 250000);
  EXPECT_EQ(us(wall2) - us(wall), 250000 - 2000000);
  EXPECT_EQ(tv_time_tick(), 5250u);
}

}  // namespace
