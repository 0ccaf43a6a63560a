// Tests of the time module: the tick, time-of-day arithmetic with its
// infinity rules, "%L" text forms and stopwatches driven by a mock source.
#include "tv_time.h"

#include <errno.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "log_capture.h"

namespace {

using tvtest::LogCapture;

// Capture is installed once for the suite. Taking the lines before each test empties the log, so a
// later match can't come from a line that an earlier test left behind.
class TvTime : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { LogCapture::Install(); }
  void SetUp() override { LogCapture::Take(); }
};

// Compares both fields exactly, so a result that is right in total but not carried into whole
// seconds still fails.
bool Same(const timeval& a, long long sec, long long usec) { return a.tv_sec == sec && a.tv_usec == usec; }

TEST_F(TvTime, TickStartsAtInitAndNeverDecreases) {
  // This holds only while nothing in the process has called tv_time_init() yet, so a test that
  // calls it must not run ahead of this one.
  EXPECT_EQ(tv_time_tick(), 0u);  // before the time base is set
  ASSERT_EQ(tv_time_init(), 0);
  uint64_t last = tv_time_tick();
  EXPECT_LT(last, 5u);
  timespec pause = {0, 20 * 1000 * 1000};
  nanosleep(&pause, nullptr);
  const uint64_t later = tv_time_tick();
  // The tick counts milliseconds and last was read before the 20 ms sleep, so the gap can't be
  // smaller than 20. The upper bound of 2000 leaves room for a slow scheduler.
  EXPECT_GE(later, last + 20);
  EXPECT_LT(later, last + 2000);
  for (int i = 0; i < 1000; ++i) {
    const uint64_t now = tv_time_tick();
    ASSERT_GE(now, last);
    last = now;
  }
}

TEST_F(TvTime, IncrementAddDecrement) {
  timeval t = {10, 700000};
  // 10.7 s plus 2.5 s: the microseconds sum to 1200000, so one second is carried and 200000 stays.
  tv_time_tv_incr(&t, 2500000);
  EXPECT_TRUE(Same(t, 13, 200000));
  // UINT64_MAX stands for an infinite increment, not for a number of microseconds to add.
  tv_time_tv_incr(&t, UINT64_MAX);
  EXPECT_TRUE(tv_time_is_infinite(&t));
  // Drops earlier lines, so the message found below must come from the next increment.
  LogCapture::Take();
  tv_time_tv_incr(&t, 5);
  EXPECT_TRUE(tv_time_is_infinite(&t));
  EXPECT_TRUE(LogCapture::Contains(LogCapture::Take(), "Ignoring request to increment infinite time value"));
  // Increments past the end of time saturate instead of wrapping.
  timeval big = {INT64_MAX - 5, 0};
  // Ten seconds from five below INT64_MAX passes the largest second by five.
  tv_time_tv_incr(&big, 10ull * 1000000);
  EXPECT_TRUE(tv_time_is_infinite(&big));

  timeval a = {1, 600000};
  const timeval b = {2, 500000};
  // 1.6 s plus 2.5 s is 4.1 s, again with a carry out of the microseconds.
  tv_time_tv_add(&a, &b);
  EXPECT_TRUE(Same(a, 4, 100000));
  const timeval minus_inf = {INT64_MIN, 0};
  // An infinite operand wins over a finite one: the sum takes its sign and the old 4.1 s is gone.
  tv_time_tv_add(&a, &minus_inf);
  EXPECT_EQ(a.tv_sec, INT64_MIN);

  timeval d = {5, 200000};
  tv_time_tv_dec(&d, 3000000);
  EXPECT_TRUE(Same(d, 4, 200000));
  tv_time_tv_dec(&d, 300000);
  EXPECT_TRUE(Same(d, 3, 900000));
}

TEST_F(TvTime, SubtractAndDifferences) {
  const timeval x = {5, 100};
  const timeval y = {3, 900000};
  timeval r;
  // Borrows a second: 100 - 900000 + 1000000 gives 100100, and 5 - 3 - 1 gives 1. The return value
  // tells the sign: 0 here, 1 when the result is negative, as in the swapped call below.
  EXPECT_EQ(tv_time_val_subtract(&r, &x, &y), 0);
  EXPECT_TRUE(Same(r, 1, 100100));
  EXPECT_EQ(tv_time_val_subtract(&r, &y, &x), 1);
  EXPECT_EQ(tv_time_get_usec_diff(&x, &y), 1100100);
  EXPECT_EQ(tv_time_get_usec_diff(&y, &x), -1100100);

  timeval start;
  ASSERT_EQ(tv_time_gettimeofday(&start, nullptr), 0);
  // Preset to a value the call has to replace; the 99 further down likewise shows that a failing
  // call writes 0 itself.
  uint64_t usec = 99;
  EXPECT_EQ(tv_time_get_usec_since(&start, &usec), 0);
  EXPECT_LT(usec, 1000000u);
  timeval now;
  EXPECT_EQ(tv_time_getnstore_usec_since(&start, &now, &usec), 0);
  EXPECT_GE(now.tv_sec, start.tv_sec);

  timeval ahead = start;
  // One second ahead of start counts as the future only if the calls above took less than a
  // second.
  ahead.tv_sec += 1;
  usec = 99;
  EXPECT_EQ(tv_time_get_usec_since(&ahead, &usec), EINVAL);
  EXPECT_EQ(usec, 0u);
  EXPECT_TRUE(LogCapture::Contains(LogCapture::Take(), "get_usec_since (start ticks 0): big old"));
  EXPECT_EQ(tv_time_get_usec_since_small(&ahead, &usec), EINVAL);
  EXPECT_TRUE(LogCapture::Contains(LogCapture::Take(), "get_usec_since_small (start ticks 0)"));
  EXPECT_EQ(tv_time_gettimeofday(nullptr, nullptr), EINVAL);
}

TEST_F(TvTime, TextFormsWithMilliseconds) {
  // 2021-03-04 05:06:07 UTC, checked with Python's datetime.
  const timeval t = {1614834367, 123456};
  char buf[64];
  // %L is cut, not rounded, from the microseconds: 123456 gives 123.
  ASSERT_EQ(tv_time_strftime_usec(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S.%L", &t), 0);
  EXPECT_STREQ(buf, "2021-03-04 05:06:07.123");
  ASSERT_EQ(tv_time_strftime_usec(buf, sizeof(buf), "%L|%L", &t), 0);
  EXPECT_STREQ(buf, "123|123");
  // The pair %% is consumed first as a literal percent sign, so the L after it is plain text and
  // is not expanded.
  ASSERT_EQ(tv_time_strftime_usec(buf, sizeof(buf), "100%%L", &t), 0);
  EXPECT_STREQ(buf, "100%L");
  const time_t secs = t.tv_sec;
  // A time_t carries no fraction, so %L prints 000.
  ASSERT_EQ(tv_time_strftime_sec(buf, sizeof(buf), "%H:%M:%S.%L", &secs), 0);
  EXPECT_STREQ(buf, "05:06:07.000");
  // The date needs ten characters and a NUL, which four bytes can't hold.
  EXPECT_EQ(tv_time_strftime_sec(buf, 4, "%Y-%m-%d", &secs), ERANGE);
  EXPECT_EQ(tv_time_strftime_sec(nullptr, 4, "%Y", &secs), EINVAL);
  tm parts;
  ASSERT_EQ(tv_time_gmtime(&secs, &parts), 0);
  time_t back = 0;
  ASSERT_EQ(tv_time_timegm(&parts, &back), 0);
  EXPECT_EQ(back, secs);
}

TEST_F(TvTime, StopwatchWithMockSource) {
  uint64_t now = 100;
  tv_stopwatch sw;
  // The mock source gets the address of now as its context, so assigning to now moves the clock.
  // The variable has to outlive the stopwatch.
  ASSERT_EQ(tv_stopwatch_init_ex(&sw, reinterpret_cast<uintptr_t>(&now), tv_stopwatch_mock_function), 0);
  uint64_t v = 0;
  // Before the first start the era reads as 0, but there is no epoch to report, which is an error.
  EXPECT_EQ(tv_stopwatch_era(&sw, &v), 0);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(tv_stopwatch_epoch(&sw, &v), EINVAL);
  uint64_t start = 0;
  ASSERT_EQ(tv_stopwatch_start_ex(&sw, &start), 0);
  EXPECT_EQ(start, 100u);
  EXPECT_EQ(tv_stopwatch_start_ex(&sw, nullptr), EINVAL);
  ASSERT_EQ(tv_stopwatch_count(&sw, &v), 0);
  EXPECT_EQ(v, 1u);
  now = 130;
  uint64_t total = 0, lap = 0;
  // Reading does not stop the watch. With one running lap, total and lap are both 130 - 100.
  ASSERT_EQ(tv_stopwatch_read(&sw, &total, &lap), 0);
  EXPECT_EQ(total, 30u);
  EXPECT_EQ(lap, 30u);
  uint64_t elapsed = 0, stop = 0;
  ASSERT_EQ(tv_stopwatch_stop_ex(&sw, &elapsed, nullptr, &stop), 0);
  EXPECT_EQ(elapsed, 30u);
  EXPECT_EQ(stop, 130u);
  // The watch is stopped from 130 to 200, so those 70 ticks count towards the era but not towards
  // elapsed time.
  now = 200;
  ASSERT_EQ(tv_stopwatch_start_ex(&sw, nullptr), 0);
  now = 210;
  tv_stopwatch_stats st;
  // The report includes the lap still running: era 210 - 100 = 110, elapsed 30 + 10 = 40, mean 40
  // / 2 = 20.
  ASSERT_EQ(tv_stopwatch_report(&sw, &st), 0);
  EXPECT_EQ(st.epoch, 100u);
  EXPECT_EQ(st.era, 110u);
  EXPECT_EQ(st.elapsed, 40u);
  EXPECT_EQ(st.mean, 20u);
  EXPECT_EQ(st.count, 2u);
  tv_stopwatch_fini(&sw);
  EXPECT_EQ(tv_stopwatch_report(&sw, &st), EINVAL);
}

TEST_F(TvTime, NestedStopwatches) {
  uint64_t now = 0;
  tv_conc_stopwatch* cs = nullptr;
  EXPECT_EQ(tv_conc_stopwatch_create(&cs, 0), EINVAL);
  ASSERT_EQ(
      tv_conc_stopwatch_create_ex(&cs, 2, reinterpret_cast<uintptr_t>(&now), tv_stopwatch_mock_function), 0);
  EXPECT_EQ(tv_conc_stopwatch_size(cs), 2u);
  // Each start opens the next inner level and each stop closes the innermost one. Level 0 runs
  // from 0 to 40 and level 1 from 10 to 15, which gives the 40 and 5 checked below.
  EXPECT_EQ(tv_conc_stopwatch_start(cs), 0);
  now = 10;
  EXPECT_EQ(tv_conc_stopwatch_start(cs), 0);
  EXPECT_EQ(tv_conc_stopwatch_start(cs), EINVAL);
  EXPECT_TRUE(LogCapture::Contains(LogCapture::Take(), "Timers exceeded. Cannot start."));
  // The refused third start leaves the depth at 2, so two stops are still enough to unwind.
  EXPECT_EQ(tv_conc_stopwatch_level(cs), 2);
  now = 15;
  EXPECT_EQ(tv_conc_stopwatch_stop(cs), 0);
  now = 40;
  EXPECT_EQ(tv_conc_stopwatch_stop(cs), 0);
  EXPECT_EQ(tv_conc_stopwatch_stop(cs), EINVAL);
  // The report fills one entry per level, so the array needs as many as tv_conc_stopwatch_size()
  // returns.
  tv_stopwatch_stats stats[2];
  ASSERT_EQ(tv_conc_stopwatch_report(cs, stats), 0);
  EXPECT_EQ(stats[0].elapsed, 40u);
  EXPECT_EQ(stats[1].elapsed, 5u);
  tv_conc_stopwatch_log(cs);
  EXPECT_TRUE(LogCapture::Contains(LogCapture::Take(), "level:1 era:5 elapsed:5 count:1 mean:5"));
  tv_conc_stopwatch_dispose(&cs);
  EXPECT_EQ(cs, nullptr);
  EXPECT_EQ(tv_conc_stopwatch_level(nullptr), -1);
}

}  // namespace
