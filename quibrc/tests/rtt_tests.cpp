// Estimator and predictor tables; expected values from rate_formulas.py.
#include "rtt.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include "quib_rate_api.h"
#include "rc_test_support.h"

namespace {

// Expected values are written with about nine digits while the estimator stores floats, so the
// tolerance sits well above float rounding.
constexpr double kRel = 2e-6;

// The small absolute term keeps the tolerance above zero when the expected value is zero.
void expect_rel(double expected, double actual, const char* what) {
  EXPECT_NEAR(actual, expected, fabs(expected) * kRel + 1e-9) << what;
}

TEST(QuibrcRtt, InitClampsRtoByKind) {
  // The timeout starts at base + 8 and is then capped, at 8000 for the network kind and at 20000
  // for the other two. A base of 50 gives 58, and 7992 lands exactly on the network cap.
  struct Case {
    int32_t kind;
    uint32_t base;
    int32_t rto;
  } cases[] = {{RTT_KIND_NET, 0, 8},         {RTT_KIND_NET, 30000, 8000}, {RTT_KIND_REX, 30000, 20000},
               {RTT_KIND_OOO, 30000, 20000}, {RTT_KIND_REX, 50, 58},      {RTT_KIND_NET, 7992, 8000}};
  for (const auto& c : cases) {
    rtt_estimator e;
    rtt_init(&e, c.kind, c.base, nullptr);
    EXPECT_EQ(rtt_get(&e), c.rto) << "kind " << c.kind << " base " << c.base;
    EXPECT_STREQ(e.prefix, "");
    EXPECT_EQ(e.srtt, (float)c.base);
    EXPECT_EQ(e.brtt, (float)c.base);
    EXPECT_EQ(e.predictor, RC_PREDICTOR_NONE);
  }
}

TEST(QuibrcRtt, JacobsonSmoothingTable) {
  // srtt moves by an eighth of the error, rttvar by a quarter of its distance to the absolute
  // error, and rto is srtt + 4 x rttvar. For the first sample of 60: 50 + 10 / 8 = 51.25, 2 + (10
  // - 2) / 4 = 4, and 51.25 + 16 = 67.25. brtt keeps the smallest sample, so it drops only at 40.
  struct Row {
    uint32_t x;
    double srtt, rttvar, brtt, rto;
  } rows[] = {{60, 51.25, 4, 50, 67.25},
              {40, 49.84375, 5.8125, 40, 73.09375},
              {55, 50.4882812, 5.6484375, 40, 73.0820312}};
  for (int32_t kind : {RTT_KIND_REX, RTT_KIND_NET}) {
    // The network kind with predictor "none" smooths like the others.
    rtt_estimator e;
    rtt_init(&e, kind, 50, "p: ");
    for (const auto& r : rows) {
      rtt_update(&e, r.x);
      expect_rel(r.srtt, e.srtt, "srtt");
      expect_rel(r.rttvar, e.rttvar, "rttvar");
      expect_rel(r.brtt, e.brtt, "brtt");
      expect_rel(r.rto, e.rto, "rto");
      EXPECT_EQ(e.last, (float)r.x);
    }
    EXPECT_EQ(e.max, 60.0f);
    // The timeout is 73.08 here, and rtt_get returns it cut to whole milliseconds.
    EXPECT_EQ(rtt_get(&e), 73);
  }
}

TEST(QuibrcRtt, TrackerFollowsWeightedGains) {
  rtt_estimator e;
  rtt_init(&e, RTT_KIND_NET, 50, nullptr);
  e.predictor = RC_PREDICTOR_AB;
  // The gains must be computed before the first sample, otherwise the tracker would run with its
  // initial gains of 1. The step is the time to send one datagram: 1500 x 8 / 100000000 s = 0.12
  // ms.
  rtt_weight_calc(&e, 100000000, 1500);
  expect_rel(0.119999997, e.step, "step");
  expect_rel(0.00925783534, e.alpha, "alpha");
  EXPECT_NEAR(e.beta, 4.30532818e-05, 1e-9);
  // Each sample is compared with srtt + step x eta, then alpha corrects srtt, and beta / step
  // corrects the slope eta. For 52 the error is 2, so srtt is 50 + 0.009258 x 2 = 50.0185 and eta
  // is 0.00004305 x 2 / 0.12 = 0.000718.
  struct Row {
    uint32_t x;
    double srtt, eta, etavar, rttvar, rto;
  } rows[] = {{52, 50.0185165, 0.000717554707, 0.253364831, 1.99999917, 58.0185127},
              {55, 50.0647202, 0.00250476738, 0.635304034, 2.00012565, 58.0652237},
              {51, 50.0736771, 0.00284021674, 0.701528549, 2.00007939, 58.0739937}};
  for (const auto& r : rows) {
    rtt_update(&e, r.x);
    EXPECT_NEAR(e.srtt, r.srtt, 2e-4);
    EXPECT_NEAR(e.eta, r.eta, 2e-5);
    EXPECT_NEAR(e.etavar, r.etavar, 2e-4);
    EXPECT_NEAR(e.rttvar, r.rttvar, 2e-4);
    EXPECT_NEAR(e.rto, r.rto, 2e-3);
  }
}

TEST(QuibrcRtt, TrackerWithInitialGainsAndFallingBase) {
  // Gains 1 and 1 until the first weight calculation; srtt never below brtt.
  rtt_estimator e;
  rtt_init(&e, RTT_KIND_NET, 50, nullptr);
  e.predictor = RC_PREDICTOR_FD31;
  rtt_update(&e, 60);
  EXPECT_NEAR(e.srtt, 60, 1e-5);
  EXPECT_NEAR(e.eta, 0.01, 1e-7);
  EXPECT_NEAR(e.rttvar, 0.5, 1e-6);
  EXPECT_NEAR(e.rto, 62, 1e-5);
  // The tracker predicts 60 + 0.01 x 1000 = 70, so the error is -25. With gains of 1, srtt jumps
  // to the sample and eta becomes 0.01 - 25 / 1000 = -0.015.
  rtt_update(&e, 45);
  EXPECT_NEAR(e.srtt, 45, 1e-5);
  EXPECT_NEAR(e.eta, -0.015, 1e-7);
  EXPECT_NEAR(e.etavar, 0.01, 1e-7);
  EXPECT_EQ(e.brtt, 45.0f);
  EXPECT_NEAR(e.rto, 47, 1e-5);
}

TEST(QuibrcRtt, WeightCalcTable) {
  struct Case {
    // Both variances feed the weights, so each row sets them before the call. The step is b x 8 /
    // rate in milliseconds: 1464 bytes at 10000000 give 1.1712.
    float rttvar, etavar;
    uint64_t rate;
    uint32_t b;
    double step, alpha, beta;
  } cases[] = {
      // rate 0 uses the floor: one 1492-byte datagram a second caps lambda
      {2.0f, 0.1f, 0, 1492, 1000, 0.864911199, 0.800000489},
      {2.0f, 0.1f, 100000000, 1500, 0.119999997, 0.00925783534, 4.30532818e-05},
      {5.0f, 0.5f, 10000000, 1464, 1.17120004, 0.133911714, 0.0096219955},
      {1.0f, 0.0f, 1000000, 1464, 11.7119999, 0.472060829, 0.149501428},
  };
  for (const auto& c : cases) {
    rtt_estimator e;
    rtt_init(&e, RTT_KIND_NET, 50, nullptr);
    e.rttvar = c.rttvar;
    e.etavar = c.etavar;
    rtt_weight_calc(&e, c.rate, c.b);
    expect_rel(c.step, e.step, "step");
    EXPECT_NEAR(e.alpha, c.alpha, 1e-6) << c.rate;
    EXPECT_NEAR(e.beta, c.beta, 1e-6) << c.rate;
  }
}

TEST(QuibrcRtt, WeightCalcWithoutDatagramSizeKeepsGains) {
  rtt_estimator e;
  rtt_init(&e, RTT_KIND_NET, 50, nullptr);
  e.predictor = RC_PREDICTOR_AB;
  // A size of zero would make the step zero, and the slope correction divides by the step; the
  // call therefore leaves the earlier values in place.
  rtt_weight_calc(&e, 1000000, 0);
  EXPECT_EQ(e.step, 1000.0f);
  EXPECT_EQ(e.alpha, 1.0f);
  rtt_update(&e, 55);
  EXPECT_TRUE(std::isfinite(e.srtt) && std::isfinite(e.eta) && std::isfinite(e.etavar));
}

TEST(QuibrcRtt, LossAdjustTable) {
  struct Case {
    const char* name;
    // With an estimate and a history present, bw_est moves toward the history maximum by t / (t +
    // 200 ms). The row with 5e6, 6e6 and 60 ms gives 5e6 + 60 / 260 x 1e6 = 5230769. Without an
    // estimate, the history maximum is taken at once, or the send rate if there is no history
    // either.
    float srtt, brtt, rttvar, eta, laq, bw, hist_rate;
    uint64_t snd, rcv_max, loss;
    float tq;
    uint64_t t_us;
    // laq_out is in milliseconds. In the two rows where it grows from zero it equals loss x
    // interval / (1.1 x bw_est): 1000000 over 0.1 s is 100000 bits, and divided by 11000000 that
    // is 9.09 ms.
    double bw_est, laq_out;
  } cases[] = {
      {"fallback snd", 50, 50, 2, 0, 0, 0, 0, 10000000, 0, 0, 10, 100000, 10000000, 0},
      {"loss grows laq", 50, 50, 2, 0, 0, 0, 0, 10000000, 0, 1000000, 10, 100000, 10000000, 9.090909},
      {"short queue shrinks", 51, 50, 2, 0, 30, 20e6, 0, 10000000, 50000000, 0, 10, 50000, 22000000,
       3.15009713},
      {"eta negative", 60, 50, 2, -0.1f, 20, 5e6, 6e6, 4000000, 8000000, 0, 10, 60000, 5230769, 19.9440002},
      {"queue above TQ", 80, 50, 1, 0.01f, 5, 5e6, 7e6, 4000000, 9000000, 0, 10, 60000, 5461538.5,
       7.96878147},
      {"high laq", 50, 50, 2, 0, 0, 1e6, 0, 10000000, 1000000, 10000000, 10, 10000, 1000000, 90.9090881},
      // The first call after startup: no estimate yet, 1% loss at a send
      // rate (a stale one) well below what was received. Grown from zero,
      // the estimate made this 22 ms of queue that was not there.
      {"first estimate", 51, 50, 2, 0, 0, 0, 700e6, 182000000, 750000000, 5000000, 5, 122000, 700e6, 0},
  };
  for (const auto& c : cases) {
    rctest::log_reset();
    rtt_estimator e;
    rtt_init(&e, RTT_KIND_NET, (uint32_t)c.brtt, "p: ");
    e.srtt = c.srtt;
    e.rttvar = c.rttvar;
    e.eta = c.eta;
    e.laq = c.laq;
    e.bw_est = c.bw;
    // Rows with a zero history rate leave the ring empty, which is what sends them to the other
    // sources for the estimate.
    if (c.hist_rate > 0) rc_stat_hist_add(&e, c.srtt, c.hist_rate);
    quib_rate_net_stats ns{};
    ns.rate_snd = c.snd;
    ns.rate_rcv_max = c.rcv_max;
    ns.rate_loss = c.loss;
    ns.TQ = c.tq;
    rtt_loss_adjust(&e, &ns, c.t_us);
    EXPECT_NEAR(e.bw_est, c.bw_est, c.bw_est * 1e-6) << c.name;
    EXPECT_NEAR(e.laq, c.laq_out, 1e-4) << c.name;
    EXPECT_GE(e.laq, 0.0f);
    EXPECT_EQ(rctest::log_count("p: High laq"), strcmp(c.name, "high laq") == 0 ? 1 : 0) << c.name;
  }
}

TEST(QuibrcRtt, LossAdjustDegenerateInputsStayFinite) {
  // Zero target queue, zero variation, zero rates: nothing may become NaN.
  rtt_estimator e;
  rtt_init(&e, RTT_KIND_NET, 0, nullptr);
  e.rttvar = 0;
  e.srtt = 30;
  e.eta = -1;
  quib_rate_net_stats ns{};
  ns.rate_loss = 5000;
  // The interval of zero comes first, while there is no earlier estimate to fall back on.
  for (uint64_t t : {0ULL, 1000ULL, 200000ULL}) {
    rtt_loss_adjust(&e, &ns, t);
    EXPECT_TRUE(std::isfinite(e.laq) && std::isfinite(e.bw_est));
    EXPECT_GE(e.laq, 0.0f);
    // The slope is negative for the first interval only, so both signs are covered.
    e.eta = 1;
  }
}

TEST(QuibrcRtt, HistoryRingsWrap) {
  rtt_estimator e;
  rtt_init(&e, RTT_KIND_NET, 50, nullptr);
  EXPECT_EQ(get_win_max_rate(&e), 0.0f);
  // Thirteen entries overwrite the first three of a ring of ten, so index 9 is entry 4. Entries 6
  // and 13 both carry 600, the largest rate.
  for (int i = 1; i <= 13; ++i) rc_stat_hist_add(&e, (float)i, (float)(100 * (i % 7)));
  EXPECT_EQ(get_rtt_hist(&e, 0), 13.0f);
  EXPECT_EQ(get_rtt_hist(&e, 1), 12.0f);
  EXPECT_EQ(get_rtt_hist(&e, 9), 4.0f);
  EXPECT_EQ(get_rtt_hist(&e, 10), 13.0f);  // a full turn is the newest again
  EXPECT_EQ(get_win_max_rate(&e), 600.0f);
}

TEST(QuibrcRtt, PredictorTable) {
  rtt_estimator e;
  rtt_init(&e, RTT_KIND_NET, 40, nullptr);
  // A straight ramp from 40 to 58 in steps of 2; on it fd31 and bezier agree, which is why their
  // columns are equal.
  for (int i = 0; i < 10; ++i) rc_stat_hist_add(&e, 40.0f + 2 * i, 0);
  e.eta = 0.05f;
  struct Case {
    // With k = h / s steps ahead, the ab and fd columns fit a damped reach of k / (1 + (k / 6)^2).
    // For k = 10 that is 2.647 steps, so ab is 58 + 2.647 x 10 x 0.05 = 59.3235 and fd is 58 +
    // 2.647 x 2 = 63.2941.
    float h, s;
    double ab, fd, bz, et;
  } cases[] = {{100, 10, 59.3235294, 63.2941176, 63.2941176, 68.0267831},
               {120, 60, 63.4000001, 61.6, 61.6, 61.1102842}};
  for (const auto& c : cases) {
    EXPECT_NEAR(alphabeta(&e, c.h, c.s), c.ab, 1e-4);
    EXPECT_NEAR(fd31(&e, c.h, c.s), c.fd, 1e-4);
    EXPECT_NEAR(bezier(&e, c.h, c.s), c.bz, 1e-4);
    EXPECT_NEAR(ets(&e, c.h, c.s), c.et, 1e-3);
  }
  // The table is indexed by id - 1; "none" has no operation.
  EXPECT_EQ(rc_predictors[0], nullptr);
  EXPECT_EQ(rc_predictors[RC_PREDICTOR_AB - 1], alphabeta);
  EXPECT_EQ(rc_predictors[RC_PREDICTOR_ETS - 1], ets);
  // Unlike the table, the name lookup takes the id itself; an id outside the range gives null.
  EXPECT_STREQ(rc_predictor_name(3), "fd31");
  EXPECT_EQ(rc_predictor_name(6), nullptr);
}

TEST(QuibrcRtt, PredictorsWithEmptyStepAndNegativeHorizon) {
  rctest::log_reset();
  rtt_estimator e;
  rtt_init(&e, RTT_KIND_NET, 40, nullptr);
  for (int i = 0; i < 10; ++i) rc_stat_hist_add(&e, 40.0f + i, 0);
  for (auto fn : {alphabeta, fd31, bezier, ets}) {
    EXPECT_TRUE(std::isfinite(fn(&e, 100, 0)));
    // Zero over zero would be NaN, unlike the infinite ratio in the line above, so it needs its
    // own check.
    EXPECT_TRUE(std::isfinite(fn(&e, 0, 0)));
  }
  EXPECT_EQ(fd31(&e, 100, 0), 49.0f);  // an infinite horizon damps to the newest entry
  ets(&e, -10, 5);
  // A count of one also shows that the calls with a horizon of zero were accepted without a log
  // line.
  EXPECT_EQ(rctest::log_count("RTT predictor requires t >= 0"), 1);
}

}  // namespace
