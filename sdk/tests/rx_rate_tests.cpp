// White-box tests of the receiver's rate control: injected RTT samples and
// losses drive rx_rate_step with an injected clock, as the receiver does
// per datagram; the rate must move the right way and stay in [min, target].
#include "quib_rate_api.h"

#include <gtest/gtest.h>
#include <string.h>

#include "rx.h"

namespace {

constexpr uint64_t kTarget = 1000000000ULL;  // 1 Gbit/s
constexpr uint64_t kMin = 10000000ULL;       // 10 Mbit/s
constexpr uint32_t kBaseMs = 50;
constexpr uint32_t kWire = 1492 + 28;
constexpr int kStepUs = 2000;

struct Receiver {
  quib_rx rx;
  quib_rx_counters c;
  struct timeval now = {1000, 0};
  uint64_t changes = 0;
  double carry = 0, cap_carry = 0;

  Receiver(uint8_t policy, uint16_t module) {
    memset(&rx, 0, sizeof rx);
    memset(&c, 0, sizeof c);
    rx.counters = &c;
    rx.params.policy = policy;
    rx.params.priority = 2;
    rx.params.rc_module = module;
    rx.params.rtt_predictor = 2;
    rx.params.target = kTarget;
    rx.params.min = kMin;
    rtt_init(&rx.net_rtt, 2, kBaseMs, "");
    EXPECT_EQ(rx_rate_setup(&rx, kBaseMs, kWire, &now), 0);
    rx.rate = kTarget;
    if (policy != 0 && rx.rc) step(false);
  }
  ~Receiver() { rx_rate_free(&rx); }

  void advance(int us) {
    now.tv_usec += us;
    while (now.tv_usec >= 1000000) {
      now.tv_usec -= 1000000;
      ++now.tv_sec;
    }
  }
  void step(bool force) {
    if (rx_rate_step(&rx, &now, force)) ++changes;
    ASSERT_GE(rx.rate, kMin);
    ASSERT_LE(rx.rate, kTarget);
  }
  // Runs ms of traffic at the current rate: the peer sends what it is
  // asked for; loss_pct of it is lost at random, and a bottleneck of
  // cap bit/s (0: none) drops what exceeds it; the receiver registers
  // the gaps, and every datagram carries an RTT sample of base + queue_ms.
  void run(int ms, double queue_ms, double loss_pct, double cap = 0) {
    for (int t = 0; t < ms * 1000; t += kStepUs) {
      advance(kStepUs);
      carry += (double)rx.rate * kStepUs / 1e6 / (kWire * 8.0);
      uint64_t sent = (uint64_t)carry;
      carry -= (double)sent;
      uint64_t lost = (uint64_t)((double)sent * loss_pct / 100.0 + 0.5);
      if (cap > 0) {
        cap_carry += cap * kStepUs / 1e6 / (kWire * 8.0);
        uint64_t fit = (uint64_t)cap_carry;
        if (fit > sent) fit = sent;
        cap_carry -= (double)fit;
        if (cap_carry > 2) cap_carry = 2;
        lost = sent - fit;
      }
      rx.peer_sent += sent;
      c.bl_total += sent - lost;
      c.losses += lost;
      if (sent > lost) rtt_update(&rx.net_rtt, (uint32_t)(kBaseMs + queue_ms));
      step(false);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
};

struct Case {
  const char* name;
  uint8_t policy;
  uint16_t module;                 // 4 loss-adjusted queue, 1 delay
  double queue_ms, loss_pct, cap;  // observations of the second phase
  double lo, hi;                   // bounds of its rate / a clean path's
};

class RxRate : public ::testing::TestWithParam<Case> {};

TEST_P(RxRate, ObservationsMoveRateWithinBounds) {
  const Case& k = GetParam();
  Receiver clean(k.policy, k.module), hit(k.policy, k.module);
  clean.run(5000, 0, 0);
  hit.run(5000, 0, 0);
  ASSERT_EQ(clean.rx.rate, hit.rx.rate);  // same inputs, same rate
  clean.run(5000, 0, 0);
  uint64_t changes = hit.changes;
  hit.run(5000, k.queue_ms, k.loss_pct, k.cap);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  double ratio = (double)hit.rx.rate / (double)clean.rx.rate;
  EXPECT_GE(ratio, k.lo) << hit.rx.rate << " vs " << clean.rx.rate;
  EXPECT_LE(ratio, k.hi) << hit.rx.rate << " vs " << clean.rx.rate;
  if (k.policy == 0) {
    EXPECT_EQ(hit.rx.rate, kTarget);
    EXPECT_EQ(hit.changes, 0u);  // a fixed rate is never re-announced
  } else if (k.hi < 1.0) {
    EXPECT_GT(hit.changes, changes);
  }
  // A forced update (the reader freed space) keeps the bounds too.
  hit.step(true);
}

// Queueing delay brings the rate down to a small share of the clean path's;
// random loss without queueing costs the loss-adjusted module little and
// the delay module nothing; a bottleneck that drops a third of the traffic
// makes the loss-adjusted module back off; a fixed policy ignores it all.
const Case kCases[] = {
    {"laq_clean", 1, 4, 0, 0, 0, 0.99, 1.0},
    {"laq_queue_200ms", 1, 4, 200, 0, 0, 0.0, 0.1},
    {"laq_random_loss_1pct", 1, 4, 0, 1, 0, 0.95, 1.0},
    {"laq_random_loss_10pct", 1, 4, 0, 10, 0, 0.8, 1.0},
    {"laq_bottleneck_loss", 1, 4, 0, 0, 300e6, 0.3, 0.9},
    {"delay_queue_200ms", 1, 1, 200, 0, 0, 0.0, 0.1},
    {"delay_random_loss_10pct", 1, 1, 0, 10, 0, 0.99, 1.0},
    {"fixed_policy", 0, 4, 200, 10, 300e6, 1.0, 1.0},
};

INSTANTIATE_TEST_SUITE_P(Cases, RxRate, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// A clean path lets the rate climb from its start towards the target; a
// huge queue then pushes it down to the minimum but never below.
TEST(RxRateBounds, ClimbsOnCleanPathAndStopsAtMinimum) {
  Receiver r(1, 4);
  uint64_t start = r.rx.rate;
  r.run(10000, 0, 0);
  EXPECT_GT(r.rx.rate, start);
  r.run(20000, 5000, 50);
  EXPECT_EQ(r.rx.rate, kMin);
}

}  // namespace
