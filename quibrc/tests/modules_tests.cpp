// Queue-scaling, alpha, virtual-link and I/O modules; expected values from
// rate_formulas.py.
#include "quib_rate_api.h"

#include <gtest/gtest.h>
#include <math.h>

#include <random>

#include "rc_test_support.h"

namespace {

using rctest::at_us;
using rctest::log_count;
using rctest::log_reset;
using rctest::Rig;

// Rates are in bits per second: the 11936 that recurs in the tables is one 1492-byte datagram a
// second, 1492 x 8. Expected values throughout the tests were worked out for this target, so
// changing it means recomputing them.
constexpr uint64_t kC = 100000000;

// Calls the module's own update pointer instead of quib_rate_module_update, which Rig::update_at
// goes through. The clock is set before the call and last_update after it, so the update still
// sees the previous time and can measure the gap; setting last_update first would make every gap
// zero.
void run_update(Rig& r, int64_t t_us) {  // without the prediction refresh
  r.m->now = at_us(t_us);
  r.m->update(r.m, nullptr);
  r.m->last_update = r.m->now;
}

// ---------------------------------------------------------------- queue scaling

TEST(QuibrcQueueScaling, InitTable) {
  // The starting rate is a thousandth of the capacity, raised to the floor or to the configured
  // minimum: 100000000 gives 100000, while 4000000 would give 4000 and is lifted to 11936. The
  // interval is in microseconds and shrinks as capacity grows, from 130 ms at 4000000 to 60 ms at
  // 400000000, with the same 50 ms base RTT.
  struct Case {
    uint64_t c, min;
    uint64_t rate;
    uint32_t interval;
  } cases[] = {{kC, 0, 100000, 70000},
               {kC, 3000000, 3000000, 70000},
               {4000000, 0, 11936, 130000},
               {400000000, 0, 400000, 60000}};
  for (const auto& c : cases) {
    quib_rate_params p = rctest::params(c.c, RC_POLICY_ADAPTIVE, RC_PRIORITY_FAIR, c.min);
    Rig r(RC_ALG_QUEUE, p, 50);
    EXPECT_EQ(r.m->mode, RC_MODE_STARTUP);
    EXPECT_EQ(r.m->rate, c.rate) << c.c;
    EXPECT_EQ(r.m->interval, c.interval) << c.c;
  }
}

TEST(QuibrcQueueScaling, SteadyUpdateWithScaledQueue) {
  // rate equal to the receive rate, qos 0: od2 1, nqd 2, amp 1.9887
  quib_rate_params p = rctest::params(kC);
  Rig r(RC_ALG_QUEUE, p, 50);
  // Startup is skipped by hand, because in that mode the rate would follow the receive rate
  // instead of the queue formula.
  r.m->mode = RC_MODE_CON;
  r.m->rate = 10000000;
  r.rtt.rtt_p = 50;
  r.ns.rate_rcv_inst = r.ns.rate_rcv = r.ns.rs = r.ns.rate_rcv_inst_max = 10000000;
  run_update(r, 70000);
  EXPECT_NEAR((double)r.m->rate, 9944199.0, 2.0);
  EXPECT_EQ(r.m->mode, RC_MODE_CON);
}

TEST(QuibrcQueueScaling, StartupFollowsReceiveRateAndEndsWhenItFalls) {
  quib_rate_params p = rctest::params(kC);
  Rig r(RC_ALG_QUEUE, p, 50);
  // With 5000000 received, the startup rule asks for 50,000,000 plus 119,360. The envelope allows
  // 5 x 10,000,000 + 59,680 = 50,059,680, which is lower and so becomes the rate. The zero in the
  // expected sum is rs, which this test leaves unset.
  r.ns.rate_rcv = r.ns.rate_rcv_inst = 5000000;
  run_update(r, 70000);
  EXPECT_EQ(r.m->mode, RC_MODE_STARTUP);
  // ten receive rates plus ten floor rates, held by the flow-control envelope
  EXPECT_EQ(r.m->rate, 5 * (5000000ULL + 0 + 5000000) + 59680);
  // A receive rate below the previous one is what ends startup; the first update, with nothing
  // lower to compare, had to stay in it.
  r.ns.rate_rcv = r.ns.rate_rcv_inst = 3000000;
  run_update(r, 140000);
  EXPECT_EQ(r.m->mode, RC_MODE_CON);
}

TEST(QuibrcQueueScaling, EnvelopesHoldUnderRandomInputs) {
  // The seed is fixed so that a failing iteration, printed as i, can be reproduced with the same
  // standard library.
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(0, 1);
  quib_rate_params p = rctest::params(kC);
  Rig r(RC_ALG_QUEUE, p, 40);
  for (int i = 1; i <= 400; ++i) {
    // The lower bound depends on the rate before the update, so it has to be read first.
    const uint64_t before = r.m->rate;
    r.rtt.srtt = (float)(40 + 300 * u(rng));
    r.rtt.rtt_p = (float)(40 + 300 * u(rng));
    r.rtt.max = (float)(40 + 600 * u(rng));
    r.ns.rate_rcv = u(rng) < 0.1 ? 0 : (uint64_t)(2e8 * u(rng));
    r.ns.rate_rcv_inst = u(rng) < 0.1 ? 0 : (uint64_t)(2e8 * u(rng));
    r.ns.rs = (uint64_t)(1e8 * u(rng));
    // Nothing else maintains the peak in this rig, and a peak below the current instant rate would
    // be a state that contradicts itself.
    r.ns.rate_rcv_inst_max = std::max(r.ns.rate_rcv_inst_max, r.ns.rate_rcv_inst);
    r.ns.rate_loss = (uint64_t)(1e7 * u(rng));
    r.ns.qos = (float)u(rng);
    run_update(r, i * 70000);
    // One update may at most halve the rate, and never takes it under the floor: from 100000 the
    // lowest result is 50000, from 20000 it is 11936 and not 10000.
    const uint64_t half = before / 2 > RATE_FLOOR ? before / 2 : RATE_FLOOR;
    EXPECT_GE(r.m->rate, std::min<uint64_t>(half, kC)) << i;
    EXPECT_LE(r.m->rate, kC) << i;
    // The flow-control ceiling is checked only when something was received. If the ceiling lies
    // below half the old rate, the halving limit wins, hence the larger of the two in the check.
    if (r.ns.rate_rcv) {
      const double fc = 5.0 * (r.ns.rate_rcv + r.ns.rs + r.ns.rate_rcv_inst) + 59680;
      EXPECT_LE((double)r.m->rate, std::max(fc, (double)half)) << i;
    }
  }
}

TEST(QuibrcQueueScaling, CreditGrowsUntilSigmoidSaturates) {
  log_reset();
  quib_rate_params p = rctest::params(kC);
  Rig r(RC_ALG_QUEUE, p, 50);
  r.m->mode = RC_MODE_CON;
  r.rtt.rtt_p = 50;
  r.ns.rate_rcv_inst = r.ns.rate_rcv = r.ns.rs = 10000000;
  for (int i = 1; i <= 700; ++i) run_update(r, i * 1100000);  // a diagnostic line each time
  // x = 0.02 x credit passes 13.233 at credit 662
  // no line at the first update; update k logs credit k + 1 until 662
  EXPECT_EQ(log_count("credit=2 "), 0);
  // The trailing space in the needle matters: log_count searches for substrings, and without it
  // credit=3 would also match 30 or 300.
  EXPECT_EQ(log_count("credit=3 "), 1);
  // Credit 661 gives 13.22, still under the limit, and 662 gives 13.24, so growth stops there.
  // Update 661 is the first to log 662 and updates up to 700 repeat it, which makes 40 lines.
  EXPECT_EQ(log_count("credit=662 "), 700 - 660);
  EXPECT_EQ(log_count("credit=663 "), 0);
}

// ---------------------------------------------------------------- alpha

TEST(QuibrcAlpha, InitTable) {
  // The rate starts at capacity / 2000 and alpha at capacity / 4000. For 30000000 that is 15000
  // and 7500; for 8000000 the rate would be 4000 and is lifted to 11936, while alpha stays at
  // 2000. A configured minimum raises the rate but leaves alpha alone, as the last row shows.
  struct Case {
    uint64_t c, min;
    uint64_t rate;
    const char* alpha_log;
  } cases[] = {
      {8000000, 0, 11936, "t: Alpha updated, new alpha=2000.0 new queue=10.0"},
      {kC, 0, 50000, "t: Alpha updated, new alpha=25000.0 new queue=10.0"},
      {5000000, 0, 11936, "t: Alpha updated, new alpha=1250.0 new queue=10.0"},
      {20000000, 0, 11936, "t: Alpha updated, new alpha=5000.0 new queue=10.0"},
      {30000000, 0, 15000, "t: Alpha updated, new alpha=7500.0 new queue=10.0"},
      {kC, 1000000, 1000000, "t: Alpha updated, new alpha=25000.0 new queue=10.0"},
  };
  for (const auto& c : cases) {
    // Cleared before the rig is built, since the lines counted below are logged during
    // construction.
    log_reset();
    quib_rate_params p = rctest::params(c.c, RC_POLICY_ADAPTIVE, RC_PRIORITY_FAIR, c.min);
    Rig r(RC_ALG_ALPHA, p, 50);
    EXPECT_EQ(r.m->rate, c.rate) << c.c;
    EXPECT_EQ(r.m->interval, 60000u);
    EXPECT_EQ(log_count(c.alpha_log), 1) << c.c;
    EXPECT_EQ(log_count("RATE init mode=2"), 1);
  }
}

TEST(QuibrcAlpha, FirstUpdateStartsFromTheFloor) {
  for (uint64_t min : {0ULL, 20000ULL}) {
    quib_rate_params p = rctest::params(kC, RC_POLICY_ADAPTIVE, RC_PRIORITY_FAIR, min);
    Rig r(RC_ALG_ALPHA, p, 50);
    // This value must be thrown away by the first update, which restarts from the floor or from
    // the minimum if that is higher: 11936 for the first pass, 20000 for the second.
    r.m->rate = 5000000;
    r.update_at(60000);
    EXPECT_EQ(r.m->rate, std::max<uint64_t>(RATE_FLOOR, min));
    EXPECT_EQ(r.m->interval, 50000u);  // G is 0 after the first update
  }
}

TEST(QuibrcAlpha, CapTable) {
  // the base-RTT phase ends at the peak receive rate, held by the 2% cap
  struct Case {
    // The cap is 1.02 x target. A peak of 4050000 is under 4080000 and is kept as it is; 900000
    // against 800000 ends at 816000. The middle row ends on the target itself, not on 4080000, so
    // the rows are not interchangeable.
    uint64_t peak, target, rate;
  } cases[] = {{900000, 800000, 816000}, {5000000, 4000000, 4000000}, {4050000, 4000000, 4050000}};
  for (const auto& c : cases) {
    quib_rate_params p = rctest::params(c.target);
    Rig r(RC_ALG_ALPHA, p, 50);
    r.m->mode = RC_MODE_BRTT;
    r.ns.rate_rcv_inst_max = c.peak;
    // Six updates 250 ms apart span 1.5 s, which meets both conditions for leaving the phase: six
    // updates and one second.
    for (int i = 1; i <= 6; ++i) run_update(r, i * 250000);
    EXPECT_EQ(r.m->mode, RC_MODE_CON) << c.peak;
    EXPECT_EQ(r.m->rate, c.rate) << c.peak;
  }
}

TEST(QuibrcAlpha, SlowStartAndBaseRttPhases) {
  quib_rate_params p = rctest::params(kC);
  Rig r(RC_ALG_ALPHA, p, 50);
  r.m->mode = RC_MODE_SS;
  r.ns.rate_rcv_inst = 3000000;
  r.ns.rate_rcv_inst_max = 40000000;
  r.rtt.srtt = 60;
  run_update(r, 100000);
  EXPECT_EQ(r.m->rate, 30000000u);  // ten receive rates
  // The base RTT is 50 ms, so 120 is past double and switches the rule from ten receive rates to
  // twice the peak, 2 x 40000000.
  r.rtt.srtt = 120;
  run_update(r, 200000);
  EXPECT_EQ(r.m->rate, 80000000u);  // twice the peak once the RTT doubled
  // six updates are not enough before 2 s have passed
  for (int i = 3; i <= 8; ++i) run_update(r, i * 100000);
  EXPECT_EQ(r.m->mode, RC_MODE_SS);
  run_update(r, 2200000);
  EXPECT_EQ(r.m->mode, RC_MODE_BRTT);
  run_update(r, 2300000);
  EXPECT_EQ(r.m->rate, 40000u);  // a thousandth of the peak
  // A thousandth of this peak is only 1000, so the floor takes over.
  r.ns.rate_rcv_inst_max = 1000000;
  run_update(r, 2400000);
  EXPECT_EQ(r.m->rate, RATE_FLOOR);
  for (int i = 1; i <= 4; ++i) run_update(r, 2400000 + i * 100000);
  EXPECT_EQ(r.m->mode, RC_MODE_BRTT);  // six updates but not yet one second
  // The phase began at 2.2 s, so 1.2 s have now passed and the update count was already met. The
  // rate returns to the peak of 1000000, far below the cap.
  run_update(r, 3400000);
  EXPECT_EQ(r.m->mode, RC_MODE_CON);
  EXPECT_EQ(r.m->rate, 1000000u);
}

TEST(QuibrcAlpha, SteadyUpdateAndIntervalFollowQueueTarget) {
  quib_rate_params p = rctest::params(kC);
  Rig r(RC_ALG_ALPHA, p, 50);
  // Without this call the update at 120 ms would be the first one and would reset the rate to the
  // floor, as FirstUpdateStartsFromTheFloor shows. Mode and rate are set afterwards for the same
  // reason.
  run_update(r, 60000);  // the first update only starts the clock
  r.m->mode = RC_MODE_CON;
  r.m->rate = 10000000;
  r.rtt.max = 60;
  r.rtt.rtt_p = 55;
  r.ns.rate_rcv_inst = 10000000;
  r.ns.rate_rcv_inst_max = 20000000;
  run_update(r, 120000);
  EXPECT_EQ(r.m->interval, 60246u);  // (brtt + G) ms with G = 10.2465
  EXPECT_NEAR((double)r.m->rate, 10750883.0, 3.0);
  EXPECT_EQ(r.m->mode, RC_MODE_CON);
}

TEST(QuibrcAlpha, UnknownModeChangesNothing) {
  log_reset();
  quib_rate_params p = rctest::params(kC);
  Rig r(RC_ALG_ALPHA, p, 50);
  // The mode check comes before the first-update reset: this is the rig's first update, yet the
  // rate is not moved to the floor.
  r.m->mode = 9;
  r.m->rate = 777777;
  run_update(r, 60000);
  EXPECT_EQ(r.m->rate, 777777u);
  EXPECT_EQ(log_count("t: failed to update rate, unknown mode 9"), 1);
}

// ---------------------------------------------------------------- virtual link

struct VlinkRig {
  // ctx.capacity points at this member, so a test can change the link's capacity after
  // construction. It also means a copied rig would still point into the one it was copied from.
  uint64_t capacity = kC;
  vlink_rate_ctx ctx{};
  rtt_estimator rtt{};
  quib_rate_module* m = nullptr;
  explicit VlinkRig(const quib_rate_params& p, bool link_capacity = true) {
    ctx.swarm_size = 1;
    ctx.capacity = link_capacity ? &capacity : nullptr;
    ctx.e1 = ctx.e2 = 1;
    rtt_init(&rtt, RTT_KIND_NET, 50, "v: ");
    timeval t0 = at_us(0);
    m = quib_create_rate_module("v: ", RC_MODULE_VLINK, 0, 1, &rtt, nullptr, &ctx, &p, &t0);
    quib_rate_module_init(m);
  }
  // The destructor body runs before the members are destroyed, so the module is released while its
  // rtt and ctx still exist.
  ~VlinkRig() { quib_rate_module_cleanup(m); }
};

TEST(QuibrcVlink, InitFromLinkCapacity) {
  quib_rate_params p = rctest::params(kC);
  p.capacity = 1000000000;  // the link's own capacity wins
  VlinkRig v(p);
  ASSERT_NE(v.m, nullptr);
  EXPECT_EQ(v.m->type, RC_MODULE_VLINK);
  EXPECT_EQ(v.m->net_stats, nullptr);
  // A tenth of the link's 100000000; p.capacity would have given 100000000 here.
  EXPECT_EQ(v.m->rate, 10000000u);
  EXPECT_EQ(v.m->interval, 100000u);
  EXPECT_EQ(v.m->mode, RC_MODE_STARTUP);
  quib_rate_params f = rctest::params(kC, RC_POLICY_FIXED);
  VlinkRig fixed(f);
  EXPECT_EQ(fixed.m->rate, kC);
  EXPECT_EQ(fixed.m->mode, RC_MODE_CON);
  // a virtual-link module needs its link
  EXPECT_EQ(quib_create_rate_module("", RC_MODULE_VLINK, 0, 1, &v.rtt, nullptr, nullptr, &p, nullptr),
            nullptr);
}

TEST(QuibrcVlink, FillAndSwarmShapeTheRate) {
  struct Case {
    // The noted f_norm values match (1 - fill^e1)^(e2 x sa), with sa = 1 + (n - 1) / 4 cut to a
    // whole number. Five peers give sa 2, so a half-full link yields 0.5^2 = 0.25. In the rows
    // with one peer the rate is 9,833,333 + 3,333,333 x f_norm, so 0.25 gives 10,666,666.
    float fill, e1, e2;
    uint16_t n;
    uint64_t rate;  // f_norm noted for each
  } cases[] = {
      {0.5f, 1, 1, 1, 11500000},      // 0.5
      {0.5f, 1, 1, 4, 10857142},      // 0.5: sa 1.75 truncates to 1
      {0.5f, 1, 1, 5, 10333333},      // 0.25
      {0.5f, 1, 2, 1, 10666666},      // 0.25
      {1.0f, 1, 1, 1, 9836666},       // 0.001: a full link
      {0.25f, 0.5f, 1, 1, 11500000},  // square root
      {0.0f, 2, 3, 2, 12533333},      // empty link
      {0.5f, 1, 1, 0, 11500000},      // zero swarm counts as one
      {0.0f, 1, 1, 1, 13166666},      // 1
      {NAN, 1, 1, 1, 13166666},       // unreadable fill counts as empty
  };
  for (const auto& c : cases) {
    log_reset();
    quib_rate_params p = rctest::params(kC);
    VlinkRig v(p);
    v.m->mode = RC_MODE_CON;
    v.m->rate = 10000000;
    v.ctx.fill = c.fill;
    v.ctx.e1 = c.e1;
    v.ctx.e2 = c.e2;
    v.ctx.swarm_size = c.n;
    v.ctx.ql = 10;
    v.m->now = at_us(100000);
    quib_rate_module_update(v.m, nullptr);
    EXPECT_NEAR((double)v.m->rate, (double)c.rate, 2.0)
        << "fill " << c.fill << " e1 " << c.e1 << " e2 " << c.e2 << " n " << c.n;
    EXPECT_EQ(log_count("v: Warning: zero swarm_size, reset to 1"), c.n == 0 ? 1 : 0);
  }
}

TEST(QuibrcVlink, StartupStepsThenSettles) {
  quib_rate_params p = rctest::params(kC);
  VlinkRig v(p);
  // The step is added to the initial 10,000,000, and startup takes the larger of that sum and the
  // formula.
  v.m->now = at_us(100000);
  quib_rate_module_update(v.m, nullptr);
  // empty link: formula 12,833,333 overtaken by the 4,500,000 step
  EXPECT_EQ(v.m->rate, 14500000u);
  EXPECT_EQ(v.m->mode, RC_MODE_STARTUP);
  v.ctx.fill = 1;
  v.ctx.ql = 200;
  quib_rate_module_update(v.m, nullptr);
  EXPECT_EQ(v.m->mode, RC_MODE_CON);
}

TEST(QuibrcVlink, HostileLinkStateKeepsRateBounded) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(0, 1);
  const float specials[] = {0.0f, NAN, INFINITY, -1.0f, 1e30f, 2.0f};
  // With a capacity of zero both bounds below meet at the floor, so the rate has to be exactly
  // that on every pass.
  for (uint64_t c : {kC, (uint64_t)0}) {
    quib_rate_params p = rctest::params(c);
    VlinkRig v(p);
    v.capacity = c;
    for (int i = 1; i <= 300; ++i) {
      // The offsets into specials differ per field, so two fields that draw a special in the same
      // pass get different ones.
      v.ctx.fill = u(rng) < 0.2f ? specials[i % 6] : u(rng);
      v.ctx.e1 = u(rng) < 0.2f ? specials[(i + 1) % 6] : 2 * u(rng);
      v.ctx.e2 = u(rng) < 0.2f ? specials[(i + 2) % 6] : 2 * u(rng);
      v.ctx.ql = u(rng) < 0.2f ? specials[(i + 3) % 6] : 100 * u(rng);
      v.ctx.swarm_size = (uint16_t)(u(rng) * 5);
      v.rtt.brtt = u(rng) < 0.1f ? 0.0f : 50.0f;
      v.m->now = at_us(i * 100000);
      quib_rate_module_update(v.m, nullptr);
      EXPECT_GE(v.m->rate, RATE_FLOOR) << i;
      EXPECT_LE(v.m->rate, std::max<uint64_t>(c, RATE_FLOOR)) << i;
    }
  }
}

// ---------------------------------------------------------------- I/O

struct Window {
  float occupied = 0, max = 0, queue = 0;
};

void occupancy_cb(void* user, float* o, float* x, float* q) {
  auto* w = static_cast<Window*>(user);
  *o = w->occupied;
  *x = w->max;
  *q = w->queue;
}

struct IoRig {
  // ctx.user points at this window, so tests change occupancy by writing to win between updates.
  Window win;
  quib_rate_io_ctx ctx{};
  rtt_estimator rtt{};
  quib_rate_module* m = nullptr;
  double W;
  IoRig(const quib_rate_params& p, uint32_t brtt = 50) {
    ctx.block_size = 1456;
    // The window size in blocks of 1456 bytes. Slowing begins at half of it, and the maximum is
    // set to 1.25 times it, which leaves 0.75 W for the rate to fall over.
    W = (double)QUIB_RATE_IO_WINDOW_BYTES / 1456.0;
    ctx.threshold = ctx.target_occupancy = (float)(W / 2);
    ctx.occupancy = occupancy_cb;
    ctx.user = &win;
    win.max = (float)(1.25 * W);
    rtt_init(&rtt, RTT_KIND_IO, brtt, "io: ");
    m = quib_create_rate_module("io: ", RC_MODULE_IO, 0, 1, &rtt, nullptr, &ctx, &p, nullptr);
    quib_rate_module_init(m);
  }
  ~IoRig() { quib_rate_module_cleanup(m); }
  void update(uint64_t current, void* receiver = nullptr) {
    // Each call starts from a rate the test chooses, so results do not build on the previous
    // update.
    m->rate = current;
    quib_rate_module_update(m, receiver);
  }
};

TEST(QuibrcIo, InitForEveryPolicy) {
  for (uint32_t policy : {RC_POLICY_FIXED, RC_POLICY_ADAPTIVE, RC_POLICY_LOW}) {
    IoRig io(rctest::params(kC, policy));
    EXPECT_EQ(io.m->mode, RC_MODE_CON);
    EXPECT_EQ(io.m->rate, kC);
    EXPECT_EQ(io.m->interval, 50000u);
  }
  // The interval is the base RTT in microseconds, and a base of zero is raised to 1 ms.
  IoRig zero(rctest::params(kC), 0);
  EXPECT_EQ(zero.m->interval, 1000u);
}

TEST(QuibrcIo, RateFallsLinearlyAboveHalfWindow) {
  struct Case {
    // Occupancy in units of W. Above half the window the current rate of 50000000 is scaled by
    // (1.25 - occ) / 0.75: 0.875 gives one half, 1.0 gives one third, and 1.25 gives zero, which
    // the floor or the minimum replaces. At exactly 0.5 the module is not active and the target
    // rate applies.
    double occ_w;
    uint64_t min, rate;
  } cases[] = {{0.5, 0, kC},          {0.875, 0, 25000001},     {1.0, 0, 16666665},
               {1.25, 0, RATE_FLOOR}, {1.25, 2000000, 2000000}, {1.5, 0, RATE_FLOOR}};
  for (const auto& c : cases) {
    log_reset();
    IoRig io(rctest::params(kC, RC_POLICY_ADAPTIVE, RC_PRIORITY_FAIR, c.min));
    io.win.occupied = (float)(c.occ_w * io.W);
    io.update(50000000);
    EXPECT_NEAR((double)io.m->rate, (double)c.rate, 2.0) << c.occ_w;
    EXPECT_EQ(log_count("io: I/O Rate module activated"), c.occ_w > 0.5 ? 1 : 0);
    io.update(50000000);
    EXPECT_EQ(log_count("io: I/O Rate module activated"), c.occ_w > 0.5 ? 1 : 0);  // once only
  }
}

TEST(QuibrcIo, DegenerateWindowNeverDividesByZero) {
  IoRig io(rctest::params(kC));
  // Lowering the threshold is needed to reach the division: occupancy equal to the threshold does
  // not activate the module, so with the rig's default the zero span would go untested.
  io.ctx.threshold = io.ctx.target_occupancy / 2;
  io.win.max = io.ctx.target_occupancy;  // no room between target and maximum
  io.win.occupied = io.win.max;
  io.update(50000000);
  EXPECT_EQ(io.m->rate, RATE_FLOOR);
  io.win.occupied = NAN;  // an unreadable occupancy does not slow the session
  io.update(50000000);
  EXPECT_EQ(io.m->rate, kC);
  io.win.occupied = INFINITY;
  io.update(50000000);
  EXPECT_EQ(io.m->rate, RATE_FLOOR);
  io.ctx.occupancy = nullptr;  // no callback: nothing to slow down for
  io.update(50000000);
  EXPECT_EQ(io.m->rate, kC);
}

TEST(QuibrcIo, LongFormRateAppliedOnceByShortForm) {
  IoRig io(rctest::params(kC));
  io.win.occupied = (float)(0.875 * io.W);
  io.win.queue = 500;
  // A non-null receiver selects the long form, which keeps its result for the next short-form
  // update. That update uses it in place of the linear rate, and the one after is linear again:
  // half of 50000000.
  io.update(50000000, &io.win);  // the long form: its own rate is left alone
  EXPECT_EQ(io.m->rate, 50000000u);
  io.update(50000000);
  EXPECT_NEAR((double)io.m->rate, 73028774.0, 2.0);
  io.update(50000000);
  EXPECT_NEAR((double)io.m->rate, 25000000.0, 2.0);  // back to the linear form
}

}  // namespace
