// One-way-time estimator: fresh state, degenerate records and skew feeds.
#include "r_ott.h"

#include <gtest/gtest.h>
#include <string.h>

#include "rc_test_support.h"

namespace {

struct Ott {
  r_ott_estimator e{};
  explicit Ott(int no_skew = 0) { EXPECT_EQ(r_ott_init(&e, no_skew), 0); }
  ~Ott() { r_ott_fini(&e); }
  float feed(int32_t local, int32_t remote, float skew) {
    r_ott_record_new(&e, local, remote);
    return r_ott_update(&e, skew);
  }
};

TEST(QuibrcOtt, FreshEstimatorIsZero) {
  Ott o;
  EXPECT_EQ(r_ott_get_cur(&o.e), 0);
  EXPECT_EQ(r_ott_get_min(&o.e), 0);
  EXPECT_EQ(r_ott_get_skew(&o.e), 0.0f);
  EXPECT_EQ(o.e.skew_on, 1);
  Ott off(1);
  EXPECT_EQ(off.e.skew_on, 0);
}

// A sender that is never fed an observation holds no ring.
TEST(QuibrcOtt, RingIsAllocatedByTheFirstObservation) {
  Ott o;
  EXPECT_EQ(o.e.records, nullptr);
  EXPECT_EQ(r_ott_update(&o.e, 0.25f), 0.25f);
  EXPECT_EQ(o.e.records, nullptr);
  o.feed(1000, 8000, 0);
  ASSERT_NE(o.e.records, nullptr);
  EXPECT_EQ(o.e.records[0].remote, 8000);
  EXPECT_EQ(o.e.count, 1);
}

TEST(QuibrcOtt, EstimatorWithoutRecordsDoesNothing) {
  // what an estimator whose allocation failed looks like
  r_ott_estimator e;
  memset(&e, 0, sizeof e);
  e.failed = 1;
  r_ott_record_new(&e, 1, 2);
  EXPECT_EQ(r_ott_update(&e, 0.5f), 0.5f);
  EXPECT_EQ(e.count, 0);
  r_ott_fini(&e);
  r_ott_fini(nullptr);
  EXPECT_EQ(r_ott_get_cur(nullptr), 0);
}

TEST(QuibrcOtt, NothingBeforeTheRingIsFull) {
  Ott o;
  for (int i = 0; i < R_OTT_LEN; ++i) o.feed(1000 * i, 1000 * i + 7000, 0);
  EXPECT_EQ(r_ott_get_cur(&o.e), 0);
  EXPECT_EQ(o.e.index, 0);  // still advanced, wrapped once
  o.feed(300000, 307000, 0);
  EXPECT_EQ(r_ott_get_cur(&o.e), 7000);
  EXPECT_EQ(r_ott_get_min(&o.e), 7000);
}

TEST(QuibrcOtt, EqualClocksGiveNoSkew) {
  Ott o;
  float skew = 0;
  for (int i = 0; i < 500; ++i) skew = o.feed(1000 * i, 1000 * i + 5000 + (i % 3) * 40, skew);
  EXPECT_EQ(skew, 0.0f);
  EXPECT_EQ(r_ott_get_skew(&o.e), 0.0f);
  EXPECT_EQ(r_ott_get_cur(&o.e), 5000 + (499 % 3) * 40);
  EXPECT_EQ(r_ott_get_min(&o.e), 5000);
}

TEST(QuibrcOtt, SkewFromLowerHullIgnoresQueueingSpikes) {
  // the remote clock runs 0.1% fast; odd samples carry 300 units of queueing
  Ott o;
  float skew = 0;
  auto remote = [](int i) { return 1001 * i + 5000 + (i % 2) * 300; };
  for (int i = 0; i <= R_OTT_LEN; ++i) skew = o.feed(1000 * i, remote(i), skew);
  // first estimate: the mean of no previous estimate and 0.001
  EXPECT_NEAR(skew, 0.0005, 2e-5);
  for (int i = R_OTT_LEN + 1; i <= R_OTT_LEN + 40; ++i) skew = o.feed(1000 * i, remote(i), skew);
  EXPECT_NEAR(skew, 0.001, 2e-5);
  // corrected for the skew, the one-way time stops drifting
  const int64_t cur_even = r_ott_get_cur(&o.e);
  for (int i = R_OTT_LEN + 41; i <= R_OTT_LEN + 60; ++i) skew = o.feed(1000 * i, remote(i), skew);
  EXPECT_NEAR((double)r_ott_get_cur(&o.e), (double)cur_even, 2.0);
  EXPECT_LE(r_ott_get_min(&o.e), r_ott_get_cur(&o.e));
}

TEST(QuibrcOtt, HullCoreMarksPointsBelowTheChord) {
  r_ott_record recs[6] = {};
  const int32_t owt[] = {100, 80, 150, 60, 90, 100};
  for (int i = 0; i < 6; ++i) recs[i] = {1, 0, -1, 10 * i, 10 * i + owt[i], 10 * i};
  recs[0].next = 5;
  r_ott_skew_qhull_core(recs, 0, 5, 6);
  // lower hull 0 -> 3 -> 5, with 1 between 0 and 3
  EXPECT_EQ(recs[0].next, 1);
  EXPECT_EQ(recs[1].next, 3);
  EXPECT_EQ(recs[3].next, 5);
  EXPECT_EQ(recs[2].valid, 0);  // above the chord
  EXPECT_EQ(recs[4].valid, 0);
  // end points sharing a local time stop at once
  r_ott_record same[3] = {{1, 0, -1, 5, 9, 5}, {1, 0, -1, 5, 1, 5}, {1, 0, -1, 5, 3, 5}};
  r_ott_skew_qhull_core(same, 0, 2, 3);
  EXPECT_EQ(same[1].valid, 1);
}

}  // namespace
