// Module creation, the module list, dispatch and the generic base-RTT validator.
#include "quib_rate_api.h"

#include <gtest/gtest.h>

#include "rc_test_support.h"
#include "rm_modules.h"

namespace {

using rctest::log_count;
using rctest::log_reset;
using rctest::Rig;

// The "c: " prefix begins the module log lines the tests count, and the fixed 1 is the id shown as
// "on 1". The caller owns the result: it must clean it up or hand it to a list that does.
quib_rate_module* create(quib_rate_module_type type, quib_rc_alg alg, const quib_rate_params& p,
                         rtt_estimator* e, quib_rate_net_stats* ns, void* ctx = nullptr) {
  timeval t0 = rctest::at_us(0);
  return quib_create_rate_module("c: ", type, alg, 1, e, ns, ctx, &p, &t0);
}

TEST(QuibrcFramework, CreationChecksPolicyPriorityAndType) {
  rtt_estimator e;
  rtt_init(&e, RTT_KIND_NET, 50, nullptr);
  quib_rate_net_stats ns{};
  struct Case {
    uint32_t policy, priority;
    quib_rate_module_type type;
    bool created;
    // Text that must be logged exactly once. Accepted rows look for a creation line and rejected
    // rows for the reason, so a null result alone does not pass.
    const char* log;
  } cases[] = {
      {RC_POLICY_UNSET, RC_PRIORITY_UNSET, RC_MODULE_NET, true, "c: Creating rate module: type 1 alg 4 on 1"},
      {RC_POLICY_LOW, RC_PRIORITY_HIGH, RC_MODULE_NET, true,
       "c: create net rate module: target_queue_mode=0 predictor=1"},
      {3, RC_PRIORITY_FAIR, RC_MODULE_NET, false, "c: Internal error: invalid rate policy 3"},
      {RC_POLICY_ADAPTIVE, 3, RC_MODULE_NET, false, "c: Internal error: invalid rate priority 3"},
      {RC_POLICY_ADAPTIVE, RC_PRIORITY_FAIR, 4, false, "Unsupported rate module type 4"},
      {RC_POLICY_ADAPTIVE, RC_PRIORITY_FAIR, 0, false, "Unsupported rate module type 0"},
  };
  for (const auto& c : cases) {
    // Each row counts its own messages, so lines left from the previous row must be dropped first.
    log_reset();
    quib_rate_params p = rctest::params(100000000, c.policy, c.priority);
    quib_rate_module* m = create(c.type, RC_ALG_LAQ, p, &e, &ns);
    EXPECT_EQ(m != nullptr, c.created) << c.log;
    EXPECT_EQ(log_count(c.log), 1) << c.log;
    if (m) {
      EXPECT_EQ(m->mode, RC_MODE_UNINIT);
      EXPECT_EQ(m->type, c.type);
      EXPECT_EQ(m->enabled, 1);
      EXPECT_EQ(m->rtt, &e);
      EXPECT_EQ(m->net_stats, &ns);
      EXPECT_EQ(m->last_update.tv_sec, rctest::at_us(0).tv_sec);
      EXPECT_EQ(m->last_brtt_check.tv_sec, rctest::at_us(0).tv_sec);
    }
    // Rejected rows get here with a null module, so cleanup has to accept null.
    quib_rate_module_cleanup(m);
  }
  // Name, parameters and start time are all null at once, so this shows that the combination is
  // refused, not which argument decides it.
  EXPECT_EQ(
      quib_create_rate_module(nullptr, RC_MODULE_NET, RC_ALG_LAQ, 1, &e, &ns, nullptr, nullptr, nullptr),
      nullptr);
}

TEST(QuibrcFramework, AlgorithmChoiceAndFallback) {
  rtt_estimator e;
  rtt_init(&e, RTT_KIND_NET, 50, nullptr);
  quib_rate_net_stats ns{};
  quib_rate_params p = rctest::params(100000000);
  struct Case {
    quib_rc_alg alg;
    void (*update)(quib_rate_module*, void*);
    // A fallback row still yields a working module: it gets the update and validator of the delay
    // algorithm plus one warning. The RC_ALG_DELAY row has the same functions but must stay
    // silent.
    bool has_validator, fallback;
  } cases[] = {
      {RC_ALG_NONE, _rm_delay_generic_update, true, true},
      {RC_ALG_DELAY, _rm_delay_generic_update, true, false},
      {RC_ALG_QUEUE, _rm_queue_scaling_update, false, false},
      {RC_ALG_ALPHA, _rm_adv_generic_update, false, false},
      {RC_ALG_LAQ, _rm_delay_laq_update, true, false},
      {5, _rm_delay_generic_update, true, true},
  };
  for (const auto& c : cases) {
    log_reset();
    quib_rate_module* m = create(RC_MODULE_NET, c.alg, p, &e, &ns);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->update, c.update) << c.alg;
    EXPECT_EQ(m->validate_brtt != nullptr, c.has_validator) << c.alg;
    // Built for every row, including supported algorithms, so that a count of 0 proves no warning
    // was logged for that number.
    const std::string msg =
        "Unsupported NET rate adapt alg " + std::to_string(c.alg) + ". Using default alg 1";
    EXPECT_EQ(log_count(msg), c.fallback ? 1 : 0) << c.alg;
    quib_rate_module_cleanup(m);
  }
  EXPECT_STREQ(quib_rc_alg_name(RC_ALG_LAQ), "laq");
  EXPECT_EQ(quib_rc_alg_name(9), nullptr);
}

TEST(QuibrcFramework, PredictorChosenFromEstimatorId) {
  quib_rate_params p = rctest::params(100000000);
  struct Case {
    uint8_t id;
    rc_predictor_fn fn;
  } cases[] = {{0, nullptr}, {1, nullptr}, {2, alphabeta}, {3, fd31}, {4, bezier}, {5, ets}, {6, nullptr}};
  for (const auto& c : cases) {
    Rig r(RC_ALG_LAQ, p, 50, 0, c.id);
    ASSERT_NE(r.m, nullptr);
    EXPECT_EQ(r.m->predictor, c.fn) << (int)c.id;
  }
  // rc_predictor_select ignores ids outside 1..5
  Rig r(RC_ALG_LAQ, p, 50, 0, 4);
  // Starting from id 4 leaves a non-null predictor in place, which tells an ignored id (9 keeps
  // bezier) from one that clears it (1 sets null).
  rc_predictor_select(9, r.m);
  EXPECT_EQ(r.m->predictor, bezier);
  rc_predictor_select(1, r.m);
  EXPECT_EQ(r.m->predictor, nullptr);
}

TEST(QuibrcFramework, PredictedRttRefreshedBeforeNetworkUpdate) {
  quib_rate_params p = rctest::params(100000000);
  {
    // With no predictor the result is plain srtt + laq, 60 + 5 = 65. The same update also records
    // srtt in the RTT history and the received rate in the window maximum, which the next two
    // checks read back.
    Rig r(RC_ALG_DELAY, p, 50, 0, RC_PREDICTOR_UNSET);
    r.rtt.srtt = 60;
    r.rtt.laq = 5;
    r.ns.rate_rcv = 7000000;
    r.update_at(60000);
    EXPECT_EQ(r.rtt.rtt_p, 65.0f);
    EXPECT_EQ(get_rtt_hist(&r.rtt, 0), 60.0f);
    EXPECT_EQ(get_win_max_rate(&r.rtt), 7000000.0f);
  }
  {
    Rig r(RC_ALG_DELAY, p, 50, 0, RC_PREDICTOR_FD31);
    for (float s : {50.0f, 52.0f}) rc_stat_hist_add(&r.rtt, s, 0);
    r.rtt.srtt = 56;
    r.rtt.laq = 1;
    // Taken before the update, so the expected value uses the interval in force when the update
    // ran.
    const uint32_t interval = r.m->interval;  // 60 ms
    r.update_at(60000);
    // Evaluated after the update, so fd31 reads the history the update left behind. 112 is twice
    // the srtt of 56, the division turns microseconds into 60 ms, and the added 1 is laq.
    const float expect = fd31(&r.rtt, 112.0f, (float)(interval / 1000)) + 1.0f;
    EXPECT_FLOAT_EQ(r.rtt.rtt_p, expect);
    // 57 is srtt + laq, the value that would result without a predictor.
    EXPECT_GT(r.rtt.rtt_p, 57.0f);  // a rising RTT is extrapolated
  }
  {
    // A prediction below the base RTT is raised to it.
    Rig r(RC_ALG_DELAY, p, 50, 0, RC_PREDICTOR_FD31);
    // Samples falling 70, 60, 50 extrapolate to below 50, which is the base RTT given to the Rig.
    for (float s : {70.0f, 60.0f}) rc_stat_hist_add(&r.rtt, s, 0);
    r.rtt.srtt = 50;
    r.update_at(60000);
    EXPECT_EQ(r.rtt.rtt_p, 50.0f);
  }
}

TEST(QuibrcFramework, ModuleListHoldsTen) {
  log_reset();
  rtt_estimator e;
  rtt_init(&e, RTT_KIND_NET, 50, nullptr);
  quib_rate_net_stats ns{};
  quib_rate_params p = rctest::params(100000000);
  quib_rate_module_list list{};
  for (int i = 0; i < QUIB_RATE_MAX_MODULES; ++i)
    ASSERT_EQ(quib_add_rate_module(&list, create(RC_MODULE_NET, RC_ALG_DELAY, p, &e, &ns)), 0);
  // The list refuses this one and does not take ownership, so the test frees it itself below.
  quib_rate_module* extra = create(RC_MODULE_NET, RC_ALG_DELAY, p, &e, &ns);
  EXPECT_EQ(quib_add_rate_module(&list, extra), -1);
  EXPECT_EQ(list.count, 10u);
  EXPECT_EQ(log_count("c: failed to add rate module, too many modules (10)"), 1);
  quib_rate_module_cleanup(extra);

  // All ten modules have the same type, so the lookup must return the first match.
  EXPECT_EQ(quib_locate_rate_module_by_type(&list, RC_MODULE_NET), list.modules[0]);
  EXPECT_EQ(quib_locate_rate_module_by_type(&list, RC_MODULE_IO), nullptr);
  EXPECT_EQ(log_count("Unable to locate rate module: type 3"), 1);

  quib_cleanup_all_rate_modules(&list);  // the sanitizer checks every module is freed
  EXPECT_EQ(list.count, 0u);
  quib_cleanup_all_rate_modules(nullptr);
}

TEST(QuibrcFramework, EnableDisableAndParamsUpdate) {
  log_reset();
  quib_rate_params p = rctest::params(100000000);
  Rig r(RC_ALG_DELAY, p, 50);
  EXPECT_EQ(quib_disable_rate_module(r.m), 0);
  const uint64_t before = r.m->rate;
  r.update_at(100000);
  EXPECT_EQ(r.m->rate, before);  // a disabled module does not move
  EXPECT_EQ(quib_enable_rate_module(r.m), 0);
  EXPECT_EQ(quib_enable_rate_module(nullptr), -1);
  EXPECT_EQ(quib_disable_rate_module(nullptr), -1);

  quib_rate_params bad = p;
  bad.policy = 7;
  // A marker value: if any part of the rejected set were applied, the target would no longer be
  // 100000000.
  bad.target = 1;
  quib_rate_module_update_params(r.m, &bad);
  EXPECT_EQ(r.m->params.target, 100000000u);
  EXPECT_EQ(log_count("t: Internal error: invalid rate policy 7"), 1);
  bad = p;
  bad.priority = 5;
  quib_rate_module_update_params(r.m, &bad);
  EXPECT_EQ(log_count("t: Internal error: invalid rate priority 5"), 1);
  quib_rate_params good = p;
  good.target = 50000000;
  quib_rate_module_update_params(r.m, &good);
  EXPECT_EQ(r.m->params.target, 50000000u);
  // Either argument may be null. There is nothing to assert; the calls only have to return.
  quib_rate_module_update_params(nullptr, &good);
  quib_rate_module_update_params(r.m, nullptr);
}

TEST(QuibrcFramework, BaseRttCheckDueAfterOneHundredMilliseconds) {
  quib_rate_params p = rctest::params(100000000);
  struct Case {
    quib_rc_alg alg;
    int64_t t;
    // The limit is strict: 100000 us is not yet due, 100001 is. The queue and alpha algorithms
    // have no validator, so they are not due even at 500000 us.
    int due;
  } cases[] = {{RC_ALG_LAQ, 100000, 0},
               {RC_ALG_LAQ, 100001, 1},
               {RC_ALG_DELAY, 100001, 1},
               {RC_ALG_QUEUE, 500000, 0},
               {RC_ALG_ALPHA, 500000, 0}};
  for (const auto& c : cases) {
    Rig r(c.alg, p, 50);
    timeval t = rctest::at_us(c.t);
    EXPECT_EQ(quib_rate_module_check_brtt_reset(r.m, &t), c.due) << c.alg << " " << c.t;
  }
  Rig r(RC_ALG_LAQ, p, 50);
  quib_disable_rate_module(r.m);
  timeval t = rctest::at_us(500000);
  EXPECT_EQ(quib_rate_module_check_brtt_reset(r.m, &t), 0);
  // The history pointers are null here, so a disabled module has to return 0 before it stores a
  // sample.
  brtt_validation v{};
  EXPECT_EQ(quib_rate_module_validate_brtt(r.m, &v), 0);
}

/* A len-4 window over the delay module (alpha 1e6 bits, queue 10 ms). */
struct Window {
  float rate[4] = {}, qd[4] = {};
  brtt_validation v{};
  // v points into this object's own arrays, so pass a Window by reference: a copy would still
  // write to the original's arrays. The length must match the array size of 4.
  Window(uint32_t candidate) {
    v.len = 4;
    v.candidate = candidate;
    v.threshold = 0.05f;
    v.rate_hist = rate;
    v.qd_hist = qd;
  }
};

// Offers one sample. The queueing delay is set through srtt on top of the current base RTT, so the
// validator sees qd even if an earlier call changed the base.
int feed(Rig& r, Window& w, uint64_t rate, float qd) {
  r.m->rate = rate;
  r.rtt.srtt = r.rtt.brtt + qd;
  return quib_rate_module_validate_brtt(r.m, &w.v);
}

TEST(QuibrcFramework, GenericValidatorResetsOnlyOnSteadyQueue) {
  quib_rate_params p = rctest::params(100000000);
  struct Case {
    const char* name;
    uint64_t rates[4];
    float qds[4];
    int result;
  } cases[] = {
      // variation index 5.0015e-05, mean queueing delay 100 ms
      {"steady", {10000000, 10000000, 10000000, 10000000}, {100, 100, 101, 99}, 1},
      // variation index 0.5
      {"noisy", {10000000, 5000000, 10000000, 10000000}, {100, 100, 50, 100}, 0},
      // steady, but the rate already reached the target
      {"at target", {100000000, 100000000, 100000000, 100000000}, {10, 10, 10, 10}, 0},
  };
  for (const auto& c : cases) {
    log_reset();
    Rig r(RC_ALG_DELAY, p, 50);
    Window w(40);
    int res = 0;
    // Only the fourth sample fills the window, so the last result is the verdict.
    for (int i = 0; i < 4; ++i) res = feed(r, w, c.rates[i], c.qds[i]);
    EXPECT_EQ(res, c.result) << c.name;
    EXPECT_EQ(w.v.alpha, 1000000.0f);
    // 1e6 bits at the target rate of 1e8 take 10 ms.
    EXPECT_EQ(w.v.queue, 10.0f);
    // A full window starts over whatever the verdict, so the next sample goes into slot 0.
    EXPECT_EQ(w.v.index, 0) << c.name;
    EXPECT_EQ(w.v.low_count, 0) << c.name;
    EXPECT_EQ(r.rtt.brtt, c.result ? 40.0f : 50.0f) << c.name;
    EXPECT_EQ(log_count("t: base RTT reset from 50(ms) to 40(ms), var=0.00"), c.result) << c.name;
    EXPECT_EQ(log_count("t: variation_index="), 1) << c.name;
  }
}

TEST(QuibrcFramework, GenericValidatorRestartsEarly) {
  quib_rate_params p = rctest::params(100000000);
  {
    // A second low-delay sample in four is more than a quarter.
    Rig r(RC_ALG_DELAY, p, 50);
    Window w(40);
    EXPECT_EQ(feed(r, w, 10000000, 100), 0);
    // 5 ms is under the 10 ms queue limit. One low sample in four is exactly a quarter, so it is
    // stored and the window goes on.
    EXPECT_EQ(feed(r, w, 10000000, 5), 0);
    EXPECT_EQ(w.v.index, 2);
    EXPECT_EQ(w.v.low_count, 1);
    // The second low sample makes 2 of 4, and the window restarts without waiting for the fourth.
    EXPECT_EQ(feed(r, w, 10000000, 4), 0);
    EXPECT_EQ(w.v.index, 0);
    EXPECT_EQ(w.v.low_count, 0);
  }
  {
    // A full window whose first delay is zero restarts but keeps its low count.
    log_reset();
    Rig r(RC_ALG_DELAY, p, 50);
    Window w(40);
    const float qds[] = {0, 100, 100, 100};
    for (float q : qds) EXPECT_EQ(feed(r, w, 10000000, q), 0);
    EXPECT_EQ(w.v.index, 0);
    EXPECT_EQ(w.v.low_count, 1);
    EXPECT_EQ(log_count("t: validate_brtt: abort zero drtt=0.000000 rate=10000000.000000"), 1);
    EXPECT_EQ(r.rtt.brtt, 50.0f);
  }
  {
    // A zero rate changes nothing.
    Rig r(RC_ALG_DELAY, p, 50);
    Window w(40);
    // The delay of 100 ms is well above the limit, so it is the zero rate that keeps this sample
    // out of the window.
    EXPECT_EQ(feed(r, w, 0, 100), 0);
    EXPECT_EQ(w.v.index, 0);
  }
}

}  // namespace
