// Delay and loss-adjusted-queue modules; expected values from rate_formulas.py.
#include "quib_rate_api.h"

#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "rc_test_support.h"

namespace {

using rctest::log_count;
using rctest::log_reset;
using rctest::Rig;

constexpr uint64_t kC = 100000000;

/* Reads the module's alpha and queue through its validator's copy. */
std::pair<float, float> alpha_queue(Rig& r) {
  float rate[4], qd[4];
  brtt_validation v{};
  v.len = 4;
  v.threshold = 0.05f;
  v.rate_hist = rate;
  v.qd_hist = qd;
  r.m->validate_brtt(r.m, &v);
  return {v.alpha, v.queue};
}

TEST(QuibrcDelay, SizingByCapacityAndRttStatistics) {
  // Nothing measured yet: the laq module sizes by the capacity too, with its
  // shorter queues, which above 200 Mbit/s grow with the rate up to 25 ms
  // and half the base RTT.
  struct Case {
    uint64_t c;
    uint8_t tq_mode;
    float eta;
    float queue_delay, queue_laq;
  } cases[] = {
      {4999999, 0, 0, 40, 32},
      {5000000, 0, 0, 10, 8},
      {200000000, 0, 0, 10, 8},
      {200000001, 0, 0, 5, 4.00000002f},
      {400000000, 0, 0, 5, 8},
      {5000000000, 0, 0, 5, 25},
      // from the RTT: max(6 x rttvar 2, 0.1 x brtt 50) = 12, rounded up to 15
      {kC, 2, 0, 15, 15},
      // the delay module's drift rule
      {kC, 2, 0.3f, 5, 15},
  };
  for (const auto& c : cases) {
    for (quib_rc_alg alg : {RC_ALG_DELAY, RC_ALG_LAQ}) {
      quib_rate_params p = rctest::params(c.c);
      p.target_queue_mode = c.tq_mode;
      Rig r(alg, p, 50);
      r.rtt.eta = c.eta;
      if (c.tq_mode == 2) {  // re-size with the drift in place
        r.m->mode = RC_MODE_UNINIT;
        quib_rate_module_init(r.m);
      }
      const float q = alg == RC_ALG_DELAY ? c.queue_delay : c.queue_laq;
      auto [alpha, queue] = alpha_queue(r);
      EXPECT_FLOAT_EQ(queue, q) << c.c << " alg " << alg;
      EXPECT_FLOAT_EQ(alpha, (float)((double)c.c * q / 1000.0)) << c.c;
    }
  }
}

TEST(QuibrcDelay, InitTable) {
  struct Case {
    quib_rc_alg alg;
    uint64_t c, min;
    uint32_t brtt;
    uint64_t rate;
    uint32_t interval;
  } cases[] = {
      {RC_ALG_DELAY, kC, 0, 50, 10000000, 60000},
      {RC_ALG_DELAY, kC, 20000000, 50, 20000000, 60000},
      {RC_ALG_DELAY, 50000, 0, 50, 11936, 90000},  // never below one datagram a second
      // startup updates twice per interval (brtt + queue)
      {RC_ALG_LAQ, kC, 0, 50, 100000, 29000},
      {RC_ALG_LAQ, kC, 0, 150, 100000, 79000},
      {RC_ALG_LAQ, kC, 0, 300, 1000000, 154000},
      {RC_ALG_LAQ, kC, 0, 1000, 10000000, 504000},
      {RC_ALG_LAQ, 1000000, 0, 50, 11936, 41000},
      {RC_ALG_LAQ, kC, 5000000, 50, 5000000, 29000},
      // the built-in 5 Gbit/s target: C / 100 would be 50 Mbit/s, too fast
      // for a slower path before its first feedback
      {RC_ALG_LAQ, 5000000000, 0, 300, 10000000, 162500},
  };
  for (const auto& c : cases) {
    log_reset();
    quib_rate_params p = rctest::params(c.c, RC_POLICY_ADAPTIVE, RC_PRIORITY_UNSET, c.min);
    Rig r(c.alg, p, c.brtt);
    EXPECT_EQ(r.m->mode, RC_MODE_STARTUP);
    EXPECT_EQ(r.m->rate, c.rate) << c.alg << " C " << c.c << " brtt " << c.brtt;
    EXPECT_EQ(r.m->interval, c.interval) << c.alg << " brtt " << c.brtt;
    EXPECT_EQ(r.m->params.priority, (uint32_t)RC_PRIORITY_FAIR);
    EXPECT_EQ(log_count("t: RATE init mode=2"), 1);
    if (c.alg == RC_ALG_LAQ) {
      EXPECT_EQ(r.ns.TQ, c.c > 200000000 ? 25.0f : c.c >= 5000000 ? 8.0f : 32.0f);
    }
    // init runs once
    r.m->rate = 1;
    quib_rate_module_init(r.m);
    EXPECT_EQ(r.m->rate, 1u);
  }
}

TEST(QuibrcDelay, FixedPolicyHoldsCapacity) {
  for (quib_rc_alg alg : {RC_ALG_DELAY, RC_ALG_LAQ, RC_ALG_QUEUE, RC_ALG_ALPHA}) {
    quib_rate_params p = rctest::params(kC, RC_POLICY_FIXED);
    Rig r(alg, p, 50);
    EXPECT_EQ(r.m->mode, RC_MODE_CON);
    EXPECT_EQ(r.m->rate, kC);
    EXPECT_EQ(r.m->interval, 0u);
    quib_enable_rate_module(r.m);  // even an enabled fixed module never moves
    r.rtt.srtt = 500;
    for (int i = 1; i <= 5; ++i) r.update_at(i * 60000);
    EXPECT_EQ(r.m->rate, kC) << alg;
  }
}

TEST(QuibrcDelay, DelayStartupStepsTowardsCapacity) {
  quib_rate_params p = rctest::params(kC);
  Rig r(RC_ALG_DELAY, p, 50);
  r.rtt.srtt = 52;
  r.update_at(60000);
  // formula 11,884,615 overtaken by one startup step of 2,700,000
  EXPECT_EQ(r.m->rate, 12700000u);
  EXPECT_EQ(r.m->mode, RC_MODE_STARTUP);
  EXPECT_EQ(r.rtt.prev_rtt, 52.0f);
  // a large queue makes the formula fall below the rate: steady mode
  r.rtt.srtt = 200;
  r.update_at(120000);
  EXPECT_EQ(r.m->mode, RC_MODE_CON);
  EXPECT_LT(r.m->rate, 12700000u);
}

TEST(QuibrcDelay, LaqStartupDoublesWithinWindow) {
  quib_rate_params p = rctest::params(kC);
  Rig r(RC_ALG_LAQ, p, 50);
  r.ns.rate_rcv_max = 10000000;  // data arrives
  const uint64_t expect[] = {200000, 400000, 800000, 1600000, 3200000};
  for (int k = 1; k <= 5; ++k) {
    r.update_at(60000 * k);
    EXPECT_EQ(r.m->rate, expect[k - 1]) << k;
    EXPECT_EQ(r.m->mode, RC_MODE_STARTUP);
    EXPECT_EQ(r.rtt.loss_adjust, 0u);
  }
  // past the startup window (1.36 s) the module settles
  log_reset();
  r.update_at(1400000);
  EXPECT_EQ(r.m->mode, RC_MODE_CON);
  EXPECT_EQ(log_count("t: initiate RC_MODE_CON"), 1);
  r.update_at(1460000);
  EXPECT_EQ(r.rtt.loss_adjust, 1u);
}

/* A session opens before its application writes: until data arrives the
 * rate holds at the start rate, whatever the built-in target, and the startup
 * window only begins with the data. On a short path (the host's loopback)
 * the delay formula with alpha sized by that target is far above it before
 * anything arrived; startup must not end on that. */
TEST(QuibrcDelay, LaqStartupWaitsForTheFirstData) {
  struct Case {
    uint32_t brtt;     // ms
    int64_t every_us;  // one update per interval
  } cases[] = {{300, 310000}, {50, 60000}, {1, 11000}};
  for (const auto& c : cases) {
    Rig r(RC_ALG_LAQ, rctest::params((uint64_t)5000000000), c.brtt);
    EXPECT_LE(r.m->rate, 10000000u) << c.brtt;
    // past the startup window (3.7 s at 300 ms)
    const int waits = (int)(4650000 / c.every_us);
    for (int k = 1; k <= waits; ++k) r.update_at(c.every_us * k);
    EXPECT_EQ(r.m->rate, 10000000u) << c.brtt;
    EXPECT_EQ(r.m->mode, RC_MODE_STARTUP) << c.brtt;
    r.ns.rate_rcv = r.ns.rate_rcv_max = 9000000;
    r.update_at(c.every_us * (waits + 1));
    EXPECT_EQ(r.m->rate, 20000000u) << c.brtt;
    EXPECT_EQ(r.m->mode, RC_MODE_STARTUP) << c.brtt;
  }
}

TEST(QuibrcDelay, SteadyUpdateTable) {
  struct Case {
    quib_rc_alg alg;
    uint64_t from;
    float rtt;
    uint64_t rate;
  } cases[] = {
      {RC_ALG_DELAY, 10000000, 58, 11586206},
      {RC_ALG_LAQ, 10000000, 58, 16206896},
      {RC_ALG_DELAY, 1000000, 51, 2958823},  // the delay module may jump
      {RC_ALG_LAQ, 1000000, 51, 2000000},    // formula 8,833,333, held at twice the rate
  };
  for (const auto& c : cases) {
    quib_rate_params p = rctest::params(kC);
    Rig r(c.alg, p, 50);
    r.m->mode = RC_MODE_CON;
    r.m->rate = c.from;
    r.rtt.srtt = c.rtt;  // no predictor: rtt_p = srtt + laq
    r.update_at(60000);
    EXPECT_EQ(r.rtt.rtt_p, c.rtt);
    EXPECT_NEAR((double)r.m->rate, (double)c.rate, 2.0) << c.alg << " from " << c.from;
    EXPECT_EQ(r.m->interval, c.alg == RC_ALG_LAQ ? 58000u : 60000u);
    EXPECT_EQ(r.rtt.loss_adjust, c.alg == RC_ALG_LAQ ? 1u : 0u);
  }
}

/* A laq rig in constant mode on a path measured at `path` (receive rates,
 * their history and the bandwidth estimate), asking for `rate`. */
void on_path(Rig& r, uint64_t path, uint64_t rate) {
  r.m->mode = RC_MODE_CON;
  r.m->rate = rate;
  r.ns.rate_rcv = r.ns.rate_rcv_max = path;
  for (float& x : r.rtt.rate_hist) x = (float)path;
  r.rtt.bw_est = (float)path;
}

/* The gateway never sets a rate target, so every session runs with the
 * built-in 5 Gbit/s: the target queue must come from the path. */
TEST(QuibrcDelay, LaqTargetQueueFollowsThePathNotTheCapacity) {
  uint64_t rates[2];
  int i = 0;
  for (uint64_t c : {kC, (uint64_t)5000000000}) {
    Rig r(RC_ALG_LAQ, rctest::params(c), 50);
    on_path(r, kC, kC);
    r.rtt.srtt = 80;  // 30 ms queued at 100 Mbit/s
    r.update_at(60000);
    auto [alpha, queue] = alpha_queue(r);
    EXPECT_FLOAT_EQ(queue, 8.0f) << c;
    EXPECT_FLOAT_EQ(alpha, 800000.0f) << c;  // 8 ms at the path's rate
    EXPECT_LT(r.m->rate, kC) << c;
    rates[i++] = r.m->rate;
  }
  EXPECT_EQ(rates[0], rates[1]);
}

TEST(QuibrcDelay, LaqStartupEndsOnAFullPipe) {
  struct Case {
    const char* name;
    float srtt, loss_pct;
    uint64_t rcv;
    int updates;
    bool ends;
    uint64_t rate;  // after the last update, 0: not checked
  } cases[] = {
      // 8 ms queued: the pipe is full, hold what it delivered
      {"queue at the target", 58, 0, 90000000, 1, true, 90000000},
      // otherwise doubling, but to no more than three times what arrived
      {"queue short", 53, 0, 40000000, 1, false, 120000000},
      // held at three times 90 Mbit/s until then, so halving is as far as it goes
      {"heavy loss three times", 50, 30, 90000000, 3, true, 135000000},
      {"heavy loss twice", 50, 30, 90000000, 2, false, 0},
      // a window of a few datagrams says nothing
      {"heavy loss on a trickle", 50, 30, 1000000, 3, false, 0},
  };
  for (const auto& c : cases) {
    Rig r(RC_ALG_LAQ, rctest::params((uint64_t)5000000000), 50);
    r.m->rate = 150000000;
    r.rtt.srtt = c.srtt;
    r.ns.rate_rcv = r.ns.rate_rcv_max = c.rcv;
    r.ns.loss_pct = c.loss_pct;
    for (int k = 1; k <= c.updates; ++k) {
      EXPECT_EQ(r.m->mode, RC_MODE_STARTUP) << c.name << " " << k;
      r.update_at(60000 * k);
    }
    EXPECT_EQ(r.m->mode, c.ends ? RC_MODE_CON : RC_MODE_STARTUP) << c.name;
    if (c.rate) {
      EXPECT_EQ(r.m->rate, c.rate) << c.name;
    }
    if (c.ends) {  // from a full pipe on, the path's rate is what it delivered
      EXPECT_EQ(get_win_max_rate(&r.rtt), (float)c.rcv) << c.name;
    }
  }
}

/* A full pipe holds the most the recent windows delivered: the last window
 * alone may fall in a pause of the receiving host. But never more than was
 * asked: a window above that is a burst of data that waited. */
TEST(QuibrcDelay, LaqStartupHoldsTheMostRecentlyDelivered) {
  struct Case {
    const char* name;
    float recent;  // the most of the earlier windows
    uint64_t rate;
  } cases[] = {
      {"a pause in the last window", 130000000, 130000000},
      {"a burst above the rate asked", 400000000, 150000000},
      {"the last window the most", 60000000, 90000000},
  };
  for (const auto& c : cases) {
    Rig r(RC_ALG_LAQ, rctest::params((uint64_t)5000000000), 50);
    r.m->rate = 150000000;
    r.rtt.rate_hist[2] = c.recent;
    r.rtt.srtt = 58;  // 8 ms queued: full
    r.ns.rate_rcv = r.ns.rate_rcv_max = 90000000;
    r.update_at(60000);
    EXPECT_EQ(r.m->mode, RC_MODE_CON) << c.name;
    EXPECT_EQ(r.m->rate, c.rate) << c.name;
  }
}

/* In the second after startup, below the rate startup had reached, the
 * rate climbs back at every update while the path delivers what was asked a
 * round trip earlier; otherwise a step waits for the previous one to arrive. */
TEST(QuibrcDelay, LaqClimbsBackAfterStartupWithoutWaitingForEachStep) {
  struct Case {
    const char* name;
    uint64_t reached;  // startup's rate when it ended on a full pipe
    int64_t after_us;  // from then to the first probe step
    bool steps_again;
  } cases[] = {
      {"just after startup", 150000000, 80000, true},
      {"over a second later", 150000000, 1100000, false},
      {"at startup's rate", 120000000, 80000, false},
  };
  for (const auto& c : cases) {
    Rig r(RC_ALG_LAQ, rctest::params((uint64_t)5000000000), 50);
    r.m->rate = c.reached;
    r.rtt.srtt = 58;  // 8 ms queued: startup ends, the rate held at the 100 Mbit/s delivered
    r.ns.rate_rcv = r.ns.rate_rcv_max = 100000000;
    r.update_at(60000);
    ASSERT_EQ(r.m->mode, RC_MODE_CON) << c.name;
    ASSERT_EQ(r.m->rate, 100000000u) << c.name;
    // the queue drained, the path delivers the 100 Mbit/s: one step up
    r.rtt.srtt = 50;
    const int64_t t1 = 60000 + c.after_us;
    r.update_at(t1);
    ASSERT_EQ(r.m->rate, 125000000u) << c.name;
    // 40 ms later the window still answers the 100 Mbit/s
    r.update_at(t1 + 40000);
    if (c.steps_again) {
      EXPECT_GT(r.m->rate, 125000000u) << c.name;
    } else {
      EXPECT_LE(r.m->rate, 125000000u) << c.name;
    }
  }
}

/* Loss while the queue is short is the path's own: the loss-adjusted queue
 * must not hold the rate for it; with a standing queue it counts. */
TEST(QuibrcDelay, LaqLossCountsOnlyWithAStandingQueue) {
  struct Case {
    float srtt;
    bool falls;
  } cases[] = {{52, false}, {72, true}};
  for (const auto& c : cases) {
    Rig r(RC_ALG_LAQ, rctest::params((uint64_t)5000000000), 50);
    on_path(r, kC, 95000000);
    r.ns.loss_pct = 1;
    r.rtt.srtt = c.srtt;
    r.rtt.laq = 40;
    r.update_at(60000);
    EXPECT_EQ(r.m->rate < 95000000u, c.falls) << c.srtt << " rate " << r.m->rate;
  }
}

/* With an empty queue the rate probes upwards: by a full step while no
 * queue stood in the recent updates, back to the path at once when far
 * below it, but no more than 5% above the most the path delivered once a
 * queue stood (it has shown its ceiling), nor above what it delivers with a
 * standing queue, even when one burst made the bandwidth estimate twice the
 * path's rate. */
TEST(QuibrcDelay, LaqProbesWhileAllArrivesAndNotFarAboveThePathOtherwise) {
  struct Case {
    uint64_t rate;  // what the sender asks; the path delivers 100 Mbit/s
    float srtt;     // base RTT 50 ms
    bool stood;     // a queue above the target in the recent updates
    uint64_t most;  // the rate after one update at most
    uint64_t least;
  } cases[] = {
      {kC, 50, false, 125000000, 125000000},       // no queue, all arrived: one probe step up
      {kC, 50, true, 105000000, 105000000},        // the same after a queue stood: 5% above the path
      {60000000, 50, true, 105000000, 100000000},  // far below the path: back to it
      {kC, 60, false, 105000000, 1},               // a standing queue: no more than 5% above the path
      {120000000, 50, false, 120000000, 1},        // a fifth lost on the way: no step above the rate asked
  };
  for (const auto& c : cases) {
    Rig r(RC_ALG_LAQ, rctest::params((uint64_t)5000000000), 50);
    on_path(r, kC, c.rate);
    if (c.stood) r.rtt.srtt_hist[3] = 70;
    r.rtt.srtt = c.srtt;
    r.update_at(60000);
    EXPECT_LE(r.m->rate, c.most) << c.rate << " " << c.srtt << " " << c.stood;
    EXPECT_GE(r.m->rate, c.least) << c.rate << " " << c.srtt << " " << c.stood;
  }
}

/* A bottleneck whose queue is too short to show in the RTT drops what
 * exceeds it: a quarter of the datagrams lost or more, update after update,
 * brings the rate down to what gets through; less is the path's own loss. */
TEST(QuibrcDelay, LaqHeavyLossBringsTheRateToWhatGetsThrough) {
  struct Case {
    float loss_pct;
    uint64_t rate;
  } cases[] = {
      {30, 116666666},  // 5% above 100 Mbit/s delivered, at most 10% of it counted as lost
      {20, 200000000},
  };
  for (const auto& c : cases) {
    Rig r(RC_ALG_LAQ, rctest::params((uint64_t)5000000000), 50);
    on_path(r, kC, 200000000);
    r.ns.loss_pct = c.loss_pct;
    r.rtt.srtt = 50;
    r.update_at(60000);
    EXPECT_NEAR((double)r.m->rate, (double)c.rate, 2.0) << c.loss_pct;
  }
}

/* A path whose bottleneck queue is too short to show in the RTT: it
 * delivers what was paced at the last update (a round trip ago), up to its
 * capacity, less a share it loses at random whatever the rate; the
 * receiver counts what did not arrive as lost. Runs the module in constant
 * mode from `start` and returns the rates it asked, one per update. */
std::vector<double> run_lossy_path(double capacity, double random, double start, int updates) {
  Rig r(RC_ALG_LAQ, rctest::params((uint64_t)5000000000), 50);
  on_path(r, (uint64_t)capacity, (uint64_t)start);
  r.rtt.bw_est = 0;  // the receiver's estimator does not run here
  r.rtt.srtt = 50;
  std::vector<double> asked;
  for (int k = 1; k <= updates; ++k) {
    const double paced = (double)r.m->rate;
    const double got = fmin(paced, capacity) * (1.0 - random);
    r.ns.rate_rcv = (uint64_t)got;
    r.ns.rate_rcv_max = std::max(r.ns.rate_rcv_max, r.ns.rate_rcv);
    r.ns.rate_loss = (uint64_t)(paced - got);
    r.ns.loss_pct = (float)(100.0 * (paced - got) / paced);
    r.update_at(60000 * k);
    asked.push_back((double)r.m->rate);
  }
  return asked;
}

double mean_of_last(const std::vector<double>& v, size_t n) {
  double sum = 0;
  for (size_t i = v.size() - n; i < v.size(); ++i) sum += v[i];
  return sum / (double)n;
}

/* Random loss takes the same share whatever the rate: once the rate fell
 * for it and the share held, the rate climbs back to what the path carries
 * and stays near it (with the loss below 10% it never fell). */
TEST(QuibrcDelay, LaqRandomLossKeepsTheRateNearThePath) {
  for (double random : {0.05, 0.2, 0.3, 0.4, 0.5}) {
    const std::vector<double> asked = run_lossy_path(kC, random, kC, 300);
    // the last 6 s: near the 100 Mbit/s the path carries, not far above it
    EXPECT_GE(mean_of_last(asked, 100), 0.8 * kC) << random;
    EXPECT_LE(*std::max_element(asked.end() - 100, asked.end()), 1.35 * kC) << random;
  }
}

/* Overflow takes a larger share the faster the sender goes: the rate comes
 * down to what gets through and stays there, with or without random loss
 * of the path's own beside it. */
TEST(QuibrcDelay, LaqOverflowHoldsTheRateAtWhatGetsThrough) {
  struct Case {
    double random, start;
  } cases[] = {{0, 2 * kC}, {0.05, 2 * kC}, {0.3, 2 * kC}, {0, 0.5 * kC}};
  for (const auto& c : cases) {
    const std::vector<double> asked = run_lossy_path(kC, c.random, c.start, 300);
    // once down, never more than a probe step above the path again, and
    // on the whole no further above it than the earlier mend holds it when
    // no queue shows in the RTT (1/6)
    const double most = *std::max_element(asked.begin() + 100, asked.end());
    EXPECT_LE(most, 1.35 * kC) << c.random << " from " << c.start;
    EXPECT_LE(mean_of_last(asked, 200), 1.2 * kC) << c.random << " from " << c.start;
    EXPECT_GE(mean_of_last(asked, 200), 0.8 * kC) << c.random << " from " << c.start;
  }
}

TEST(QuibrcDelay, TcpModeSettlesAtTcpRate) {
  struct Case {
    quib_rc_alg alg;
    uint32_t policy;
    double rate;
  } cases[] = {
      // 208634256 / M with M = 150 ms, a tenth of it with the low policy
      {RC_ALG_DELAY, RC_POLICY_LOW, 139089.5},
      {RC_ALG_LAQ, RC_POLICY_LOW, 139089.5},
      {RC_ALG_LAQ, RC_POLICY_ADAPTIVE, 1390895.0},
  };
  for (const auto& c : cases) {
    quib_rate_params p = rctest::params(kC, c.policy);
    p.tcp_mode = 1;
    Rig r(c.alg, p, 50);
    r.m->mode = RC_MODE_TCP;
    r.m->rate = 1000000;
    r.rtt.rtt_p = r.rtt.prev_rtt = 150;  // queue 100 ms: above quibin x queue, so it stays
    r.rtt.srtt = 150;
    for (int i = 1; i <= 60; ++i) {
      r.m->now = rctest::at_us(i * 60000);
      r.m->update(r.m, nullptr);  // keep the injected RTT: no prediction refresh
    }
    EXPECT_EQ(r.m->mode, RC_MODE_TCP);
    EXPECT_NEAR((double)r.m->rate, c.rate, c.rate * 1e-3) << c.alg << " policy " << c.policy;
  }
}

TEST(QuibrcDelay, ModeSwitchNeedsLowPolicyOrTcpMode) {
  struct Case {
    uint32_t policy, tcp_mode;
    float prev, rtt;
    int32_t from, to;
  } cases[] = {
      // queue 10 ms at 100 Mbps (laq: 8): out above 200 ms of queue (160),
      // back below 80 (64)
      {RC_POLICY_LOW, 0, 100, 260, RC_MODE_CON, RC_MODE_TCP},
      {RC_POLICY_ADAPTIVE, 1, 100, 260, RC_MODE_CON, RC_MODE_TCP},
      {RC_POLICY_ADAPTIVE, 0, 100, 260, RC_MODE_CON, RC_MODE_CON},
      {RC_POLICY_LOW, 0, 100, 205, RC_MODE_CON, RC_MODE_CON},
      {RC_POLICY_LOW, 0, 200, 110, RC_MODE_TCP, RC_MODE_CON},
      {RC_POLICY_LOW, 0, 200, 140, RC_MODE_TCP, RC_MODE_TCP},
  };
  for (const auto& c : cases) {
    for (quib_rc_alg alg : {RC_ALG_DELAY, RC_ALG_LAQ}) {
      quib_rate_params p = rctest::params(kC, c.policy);
      p.tcp_mode = c.tcp_mode;
      Rig r(alg, p, 50);
      r.m->mode = c.from;
      r.rtt.prev_rtt = c.prev;
      r.rtt.rtt_p = c.rtt;
      r.m->now = rctest::at_us(60000);
      r.m->update(r.m, nullptr);
      EXPECT_EQ(r.m->mode, c.to) << alg << " policy " << c.policy << " rtt " << c.rtt;
    }
  }
}

TEST(QuibrcDelay, UnsetPriorityLoggedAtEveryUpdate) {
  log_reset();
  quib_rate_params p = rctest::params(kC, RC_POLICY_ADAPTIVE, RC_PRIORITY_UNSET);
  Rig r(RC_ALG_LAQ, p, 50);
  for (int i = 1; i <= 3; ++i) {
    quib_rate_module_update_params(r.m, &p);  // the receiver brings the 0 back
    r.update_at(60000 * i);
  }
  EXPECT_EQ(log_count("t: priority unset before updating rate"), 3);
}

TEST(QuibrcDelay, IntervalCappedOnlyForLaq) {
  quib_rate_params p = rctest::params(kC);
  Rig d(RC_ALG_DELAY, p, 2000);
  d.update_at(3000000);
  EXPECT_EQ(d.m->interval, 2010000u);
  Rig l(RC_ALG_LAQ, p, 2000);
  l.update_at(3000000);
  EXPECT_EQ(l.m->interval, 500000u);  // startup: twice per interval
  l.m->mode = RC_MODE_CON;
  l.update_at(4000000);
  EXPECT_EQ(l.m->interval, 1000000u);
}

/* Startup updates twice per interval (what arrives answers the rate asked an
 * RTT earlier, whatever the cadence), but not more often than the receiver's
 * 25-ms rate window, and never less often than the interval itself. */
TEST(QuibrcDelay, LaqStartupCadence) {
  struct Case {
    uint32_t brtt;
    uint32_t startup, steady;                                             // µs
  } cases[] = {{50, 29000, 58000}, {20, 25000, 28000}, {1, 9000, 9000}};  // 8-ms queue
  for (const auto& c : cases) {
    Rig r(RC_ALG_LAQ, rctest::params((uint64_t)5000000000), c.brtt);
    r.ns.rate_rcv = r.ns.rate_rcv_max = 9000000;
    r.update_at(c.startup);
    EXPECT_EQ(r.m->mode, RC_MODE_STARTUP) << c.brtt;
    EXPECT_EQ(r.m->interval, c.startup) << c.brtt;
    r.rtt.srtt = (float)c.brtt + 30.0f;  // the pipe is full
    r.update_at(2 * c.startup);
    EXPECT_EQ(r.m->mode, RC_MODE_CON) << c.brtt;
    EXPECT_EQ(r.m->interval, c.steady) << c.brtt;
  }
}

TEST(QuibrcDelay, UnknownModeFallsBack) {
  log_reset();
  quib_rate_params p = rctest::params(kC, RC_POLICY_ADAPTIVE, RC_PRIORITY_FAIR, 2000000);
  Rig d(RC_ALG_DELAY, p, 50);
  d.m->mode = 7;
  d.update_at(60000);
  EXPECT_EQ(d.m->rate, 2000000u);  // the minimum
  Rig l(RC_ALG_LAQ, p, 50);
  l.m->mode = 7;
  l.m->rate = 30000000;
  l.update_at(60000);
  EXPECT_EQ(l.m->rate, 15000000u);  // halved
  EXPECT_EQ(log_count("t: failed to update rate, mode=7"), 2);
}

/* Degenerate and hostile inputs: the rate stays finite, within the floor
 * and the cap, and the laq module moves at most by a factor of two. */
TEST(QuibrcDelay, RateStaysBoundedUnderHostileInputs) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(0, 1);
  const float specials[] = {0.0f, NAN, INFINITY, -1.0f, 1e30f, 1e-30f};
  struct Setup {
    uint64_t c;
    uint32_t brtt;
  } setups[] = {{kC, 50}, {0, 50}, {kC, 0}, {0, 0}, {UINT64_MAX, 20}, {5000, 1}};
  for (const auto& s : setups) {
    for (quib_rc_alg alg : {RC_ALG_DELAY, RC_ALG_LAQ, RC_ALG_QUEUE, RC_ALG_ALPHA}) {
      quib_rate_params p = rctest::params(s.c);
      Rig r(alg, p, s.brtt, 0, RC_PREDICTOR_ETS);
      // the alpha module may run up to 2% above its target
      const double top = alg == RC_ALG_ALPHA ? 1.02 * (double)s.c : (double)s.c;
      const uint64_t cap = top > RATE_FLOOR ? (top >= 1.8e19 ? UINT64_MAX : (uint64_t)top) : RATE_FLOOR;
      for (int i = 1; i <= 300; ++i) {
        const uint64_t before = r.m->rate;
        r.rtt.srtt = u(rng) < 0.1f ? specials[i % 6] : 1 + 500 * u(rng);
        r.rtt.laq = u(rng) < 0.1f ? specials[(i + 1) % 6] : 50 * u(rng);
        if (u(rng) < 0.05f) r.rtt.brtt = specials[(i + 2) % 6];
        r.rtt.rttvar = u(rng) < 0.1f ? specials[(i + 3) % 6] : 10 * u(rng);
        r.ns.rate_rcv = (uint64_t)(u(rng) * 1e9);
        r.ns.rate_rcv_inst = u(rng) < 0.2f ? 0 : (uint64_t)(u(rng) * 1e9);
        r.ns.rate_rcv_inst_max = std::max(r.ns.rate_rcv_inst_max, r.ns.rate_rcv_inst);
        r.ns.qos = u(rng) < 0.1f ? specials[(i + 4) % 6] : u(rng);
        if (u(rng) < 0.02f) r.m->mode = (int32_t)(u(rng) * 5);
        r.update_at(i * 20000);
        EXPECT_GE(r.m->rate, RATE_FLOOR) << alg << " C " << s.c << " i " << i;
        EXPECT_LE(r.m->rate, cap) << alg << " C " << s.c << " i " << i;
        if (alg == RC_ALG_LAQ && before >= 2 * RATE_FLOOR && before <= s.c / 2) {
          EXPECT_LE(r.m->rate, 2 * before) << i;
          EXPECT_GE(r.m->rate, before / 2) << i;
        }
      }
    }
  }
}

/* A len-4 window for the laq validator (alpha 8e5 bits, queue 8 ms). */
struct Window {
  float rate[4] = {}, qd[4] = {};
  brtt_validation v{};
  explicit Window(uint32_t candidate) {
    v.len = 4;
    v.candidate = candidate;
    v.threshold = 0.05f;
    v.rate_hist = rate;
    v.qd_hist = qd;
  }
};

TEST(QuibrcDelay, LaqValidatorTable) {
  struct Case {
    const char* name;
    uint32_t candidate;
    float srtt, laq, eta;
    int result;
    float brtt_after, laq_after;
    uint32_t candidate_after;
    uint64_t rate_after;
    const char* log;
  } cases[] = {
      // qd = 62 - 50 + 8 = 20 ms at 40 Mbps: exactly what alpha predicts
      {"reset", 60, 62, 8, 0, 1, 60, 28, 60, 4000000,
       "t: base RTT reset from 50(ms) to 60(ms), var=0.00, eta=0.00, etavar=0.10"},
      // srtt too far above the candidate, candidate close to brtt: laq takes the gap
      {"readjust to srtt", 53, 62, 8, 0, 0, 50, 17, 62, 40000000,
       "t: Initial base rtt measurement readjustment from 53 to 62. Current srtt=62.00 var= 2.00"},
      // drifting RTT, candidate well above brtt: fall back on brtt
      {"readjust to brtt", 60, 62, 8, 0.1f, 0, 50, 8, 50, 40000000,
       "t: Initial base rtt measurement readjustment from 60 to 50. Current brtt=50.00 var= 2.00"},
      // candidate above srtt is lowered before anything else
      {"candidate above srtt", 70, 62, 8, 0, 1, 62, 32, 62, 4000000,
       "t: Initial base rtt measurement readjustment from 70 to 62. Current srtt=62.00 var= 2.00"},
  };
  for (const auto& c : cases) {
    log_reset();
    quib_rate_params p = rctest::params(kC);
    Rig r(RC_ALG_LAQ, p, 50);
    r.ns.rate_rcv_max = 200000000;
    Window w(c.candidate);
    int res = -1;
    for (int i = 0; i < 4; ++i) {
      r.m->rate = 40000000;
      r.rtt.srtt = c.srtt;
      r.rtt.laq = c.laq;
      r.rtt.eta = c.eta;
      res = quib_rate_module_validate_brtt(r.m, &w.v);
      if (i < 3) {
        EXPECT_EQ(res, 0);
      }
    }
    EXPECT_EQ(res, c.result) << c.name;
    EXPECT_EQ(r.rtt.brtt, c.brtt_after) << c.name;
    EXPECT_FLOAT_EQ(r.rtt.laq, c.laq_after) << c.name;
    EXPECT_EQ(w.v.candidate, c.candidate_after) << c.name;
    EXPECT_EQ(r.m->rate, c.rate_after) << c.name;
    EXPECT_EQ(w.v.index, 0);
    EXPECT_GE(log_count(c.log), 1) << c.name;
  }
}

TEST(QuibrcDelay, LaqValidatorNeedsSlowRateAndDeepQueue) {
  struct Case {
    const char* name;
    uint64_t rcv_max;
    uint64_t rate;
    float laq;
  } cases[] = {
      {"rate not below half the peak", 100000000, 50000000, 8},
      // qd 8 ms equals the queue: not deeper; alpha matches at 100 Mbps
      {"queue not deeper than target", 400000000, 100000000, -2},
  };
  for (const auto& c : cases) {
    quib_rate_params p = rctest::params(kC * 2);
    p.capacity = kC;
    Rig r(RC_ALG_LAQ, p, 50);
    r.ns.rate_rcv_max = c.rcv_max;
    Window w(58);
    int res = -1;
    for (int i = 0; i < 4; ++i) {
      r.m->rate = c.rate;
      r.rtt.srtt = 62;
      r.rtt.laq = c.laq < 0 ? 0 : c.laq;
      if (c.laq < 0) r.rtt.srtt = 58;
      res = quib_rate_module_validate_brtt(r.m, &w.v);
    }
    EXPECT_EQ(res, 0) << c.name;
    EXPECT_EQ(r.rtt.brtt, 50.0f) << c.name;
    EXPECT_EQ(w.v.candidate, 58u) << c.name;
  }
}

/* A clean path as the receiver sees it: capacity `capacity`, an RTT of
 * 50 ms split evenly, a drop-tail queue of one bandwidth-delay product, the
 * sender pacing at the rate asked half a round trip earlier. Every 5 ms the
 * receiver takes a few RTT samples and, as it does, updates the module
 * (loss adjustment and tracker gains first) once its interval has passed
 * and validates the base RTT at most every 100 ms. From 2 s on the path's
 * RTT is `rtt_after`, and the samples of the first `low_us` after 2 s
 * (one sample when 0) come `low_by` ms below that, queue or none. Each
 * sample comes up to `late_ms` late (0, a quarter, a half... of it in
 * turn: a host's scheduling, not a queue), and at 2 s the rate is cut to
 * `cut_to` of the capacity when that is not 0. Returns the rates asked, one
 * per 5 ms, and leaves the base RTT in `brtt`. */
struct Disturbance {
  uint32_t low_by;
  int64_t low_us;
  uint32_t rtt_after;
  uint32_t late_ms;
  double cut_to;
};
std::vector<double> run_clean_path(double capacity, int64_t run_us, const Disturbance& d, float* brtt) {
  constexpr int64_t kTickUs = 5000;
  constexpr int64_t kAt = 2000000;
  constexpr uint32_t kPathRtt = 50;
  constexpr size_t kOneWay = 5;  // ticks
  Rig r(RC_ALG_LAQ, rctest::params((uint64_t)5000000000), kPathRtt, 0, 3);
  on_path(r, (uint64_t)capacity, (uint64_t)(0.9 * capacity));
  r.rtt.bw_est = 0;
  float rate_hist[36], qd_hist[36];
  brtt_validation v{};
  v.len = 36;
  v.candidate = kPathRtt;
  v.threshold = 0.05f;
  v.rate_hist = rate_hist;
  v.qd_hist = qd_hist;
  const double limit = capacity * kPathRtt / 1000.0;  // bits the queue holds
  std::vector<double> paced(kOneWay, 0.9 * capacity), delivered(kOneWay, 0.9 * capacity), lost(kOneWay, 0.0);
  double queue = 0, rcv_max = 0;
  int64_t last_update = 0, last_check = 0;
  std::vector<double> asked;
  for (int64_t t = kTickUs; t <= run_us; t += kTickUs) {
    // the path: what the sender paced half a round trip ago enters the
    // queue, which drains at the capacity and drops what overflows it
    const double in = paced.front() * kTickUs / 1e6;
    const double room = capacity * kTickUs / 1e6 + (limit - queue);
    const double drop = fmax(in - room, 0.0);
    const double out = fmin(queue + in - drop, capacity * kTickUs / 1e6);
    queue = queue + in - drop - out;
    delivered.push_back(out * 1e6 / kTickUs);
    lost.push_back(drop * 1e6 / kTickUs);
    paced.erase(paced.begin());
    paced.push_back((double)r.m->rate);
    const double got = delivered.front(), loss = lost.front();
    delivered.erase(delivered.begin());
    lost.erase(lost.begin());
    const uint32_t path = t < kAt ? kPathRtt : d.rtt_after;
    const uint32_t rtt = path + (uint32_t)(queue / capacity * 1000.0);
    const bool low = t >= kAt && t < kAt + d.low_us;
    for (int k = 0; k < 4; ++k) rtt_update(&r.rtt, low ? path - d.low_by : rtt + d.late_ms * (uint32_t)k / 4);
    if (t == kAt && d.cut_to > 0) {
      // as after a long spell at that rate: what the path delivered lately
      r.m->rate = (uint64_t)(d.cut_to * capacity);
      for (float& x : r.rtt.rate_hist) x = (float)(d.cut_to * capacity);
    }
    if (t == kAt && d.low_us == 0) rtt_update(&r.rtt, path - d.low_by);
    rcv_max = fmax(rcv_max, got);
    r.ns.rate_rcv = r.ns.rate_rcv_inst = (uint64_t)got;
    r.ns.rate_rcv_max = r.ns.rate_rcv_inst_max = (uint64_t)rcv_max;
    r.ns.rate_snd = (uint64_t)(got + loss);
    r.ns.rate_loss = (uint64_t)loss;
    r.ns.loss_pct = got + loss > 0 ? (float)(100.0 * loss / (got + loss)) : 0.0f;
    if (t - last_update > (int64_t)r.m->interval) {
      if (r.rtt.loss_adjust) rtt_loss_adjust(&r.rtt, &r.ns, (uint64_t)(t - last_update));
      rtt_weight_calc(&r.rtt, r.ns.rate_rcv_inst ? r.ns.rate_rcv_inst : r.m->rate, 1500);
      r.update_at(t);
      last_update = t;
      if (t - last_check > 100000) {
        quib_rate_module_validate_brtt(r.m, &v);
        last_check = t;
      }
    }
    asked.push_back((double)r.m->rate);
  }
  *brtt = r.rtt.brtt;
  return asked;
}

/* RTT samples far below the path's (an answer stamped against a clock that
 * stepped) must not pin the base RTT there: the module would read a queue
 * that never drains and hold the rate at a small share of the path for
 * good. Within a few seconds the rate is back near the path's. A path that
 * really got shorter keeps a base near its new RTT. */
TEST(QuibrcDelay, LaqLowRttOutliersDoNotHoldTheRateDown) {
  struct Case {
    const char* name;
    Disturbance d;
    float base_lo, base_hi;  // the base RTT at the end
  } cases[] = {
      {"nothing", {0, 0, 50, 0, 0}, 50, 50},
      {"one sample 9 ms low", {9, 0, 50, 0, 0}, 49, 50},
      {"one sample 20 ms low", {20, 0, 50, 0, 0}, 49, 50},
      {"one sample of 0 ms", {50, 0, 50, 0, 0}, 49, 50},
      {"100 ms of samples 9 ms low", {9, 100000, 50, 0, 0}, 49, 50},
      {"a path 20 ms shorter", {0, 0, 30, 0, 0}, 30, 34},
  };
  for (const auto& c : cases) {
    float brtt = 0;
    // the last second of 7, 4 s after the disturbance
    const std::vector<double> asked = run_clean_path(kC, 7000000, c.d, &brtt);
    EXPECT_GE(mean_of_last(asked, 200), 0.8 * kC) << c.name << " base " << brtt;
    EXPECT_GE(brtt, c.base_lo) << c.name;
    EXPECT_LE(brtt, c.base_hi) << c.name;
  }
}

/* Samples that come late by a few ms at random (the hosts' scheduling, not
 * a queue: the lowest of them still shows the path's RTT) must not hold
 * a rate that fell (after a loss episode, say) below the path: it is back
 * near the path within two seconds and does not overrun it. */
TEST(QuibrcDelay, LaqClimbsBackThroughRttNoiseWithoutAQueue) {
  struct Case {
    const char* name;
    Disturbance d;
  } cases[] = {
      {"the rate cut to a fifth", {0, 0, 50, 0, 0.2}},
      {"the rate cut to a fifth, samples up to 16 ms late", {0, 0, 50, 16, 0.2}},
      {"samples up to 16 ms late", {0, 0, 50, 16, 0}},
  };
  for (const auto& c : cases) {
    float brtt = 0;
    const std::vector<double> asked = run_clean_path(kC, 5000000, c.d, &brtt);
    // ticks of 5 ms: the second from 2 s after the cut
    const double back = std::accumulate(asked.begin() + 800, asked.begin() + 1000, 0.0) / 200.0;
    EXPECT_GE(back, 0.8 * kC) << c.name;
    EXPECT_LE(back, 1.1 * kC) << c.name;
  }
}

}  // namespace
