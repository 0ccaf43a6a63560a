// White-box tests of the virtual-link registry and queue model.
#include "vlink.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "log_capture.h"

namespace {

// Builds an enabled swarm link whose queue range is given in milliseconds. A test turns it into
// bytes as capacity x ms / 8000, so the 100 ms qmax is 625000 bytes at 50 Mbit/s and 100000 bytes
// at 8 Mbit/s.
quib_vlink_conf conf(uint16_t id, uint64_t capacity, uint32_t locality = VLINK_LOCAL,
                     uint32_t direction = VLINK_RECEIVING) {
  quib_vlink_conf c;
  // Fields not set below, such as mode, must read as zero, because the matching of links depends
  // on them.
  memset(&c, 0, sizeof c);
  c.id = id;
  c.enabled = 1;
  c.locality = locality;
  c.direction = direction;
  c.capacity = capacity;
  c.policy = VLINK_POLICY_SWARM;
  c.k_in = 500;
  c.k_out = 1000;
  c.ten = 10;
  c.qmax = 100;
  c.qmin = 0;
  c.factor = 1.2f;
  return c;
}

// Owns one registry and the links added to it. TearDown takes each link out of the registry before
// vlinks_fini, while the link objects are still alive.
class Vlinks : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(vlinks_init(&r), 0); }
  void TearDown() override {
    for (auto& l : links) vlinks_remove(&r, l.get());
    vlinks_fini(&r);
  }
  // Each link is allocated on its own, so the returned pointer stays valid when a later add makes
  // the vector grow. Tests hold several of these pointers at once.
  quib_vlink* add(const quib_vlink_conf& c, uint64_t tick = 1000) {
    links.push_back(std::make_unique<quib_vlink>());
    vlinks_add(&r, links.back().get(), "9:", &c, tick);
    return links.back().get();
  }
  // A division by a zero capacity or an empty queue range would show up here as infinity or NaN.
  static bool finite(const quib_vlink* l) {
    return std::isfinite(l->ctx.queue) && std::isfinite(l->ctx.ql) && std::isfinite(l->ctx.fill);
  }

  quib_vlinks r;
  std::vector<std::unique_ptr<quib_vlink>> links;
};

TEST_F(Vlinks, AddDerivesTheQueueRange) {
  sdktest::LogCapture logs;
  quib_vlink* l = add(conf(3, 50000000));
  EXPECT_EQ(l->Qmax, 625000u);
  EXPECT_EQ(l->Qmin, 0u);
  // The ceiling is Qmax times the factor: 625000 x 1.2 = 750000.
  EXPECT_EQ(l->QB, 750000u);
  EXPECT_EQ(l->swarm_threshold, 50000000u);
  EXPECT_EQ(l->swarm_period, 10u);
  EXPECT_EQ(l->ctx.swarm_size, 1);
  // The context points at the link's own capacity field, so a link must not be copied or moved
  // once it has been added.
  EXPECT_EQ(l->ctx.capacity, &l->conf.capacity);
  EXPECT_FLOAT_EQ(l->ctx.e1, 0.5f);
  EXPECT_FLOAT_EQ(l->ctx.e2, 1.0f);
  EXPECT_EQ(logs.count("9: vlink enabled and added: id=3, type=local, capacity=50000000, policy=1, "
                       "Qmax=625000, Qmin=0, QB=750000, k_inner=0.50, k_outer=1.00, swarm_size=1",
                       3),
            1);
}

// Policy 1 drains the old queue before adding the arrivals: 3000 - 2 x 1000 leaves 1000, plus 5000
// makes 6000. Policy 2 adds first and then drains: 1000 + 5000 - 3000 = 3000. Neither goes below
// zero, so under policy 1 a short queue still keeps all its new arrivals.
TEST_F(Vlinks, QueueModelDrainsAtCapacity) {
  struct Case {
    uint32_t policy;
    uint64_t queue, arrived, elapsed_ms, want;
  };
  // 8 Mbit/s drains 1000 bytes per ms.
  for (Case c : {Case{1, 3000, 5000, 2, 6000}, Case{1, 1000, 5000, 3, 5000}, Case{2, 1000, 5000, 3, 3000},
                 Case{2, 1000, 0, 3, 0}, Case{1, 0, 900000, 0, 120000}}) {  // capped at QB = 100000 x 1.2
    SCOPED_TRACE(c.policy * 1000000 + c.queue);
    quib_vlink_conf k = conf(1, 8000000);
    k.policy = c.policy;
    quib_vlink* l = add(k, 5000);
    l->queue_bytes = c.queue;
    l->arrived = c.arrived;
    vlinks_lock(&r);
    vlinks_update_Ql(&r, l, 5000 + c.elapsed_ms);
    vlinks_unlock(&r);
    EXPECT_EQ(l->queue_bytes, c.want);
    // Starting from zero, one update takes in an eighth of the new level: a queue of 6000 gives
    // 750.
    EXPECT_EQ(l->smoothed_bytes, c.want >> 3);
    EXPECT_EQ(l->arrived, 0u);
    EXPECT_EQ(l->last_q_update, 5000 + c.elapsed_ms);
  }
}

// Fill is the position of the smoothed queue between Qmin and Qmax, clamped to 0..1: (375000 -
// 125000) / (625000 - 125000) = 0.5.
TEST_F(Vlinks, FillFollowsTheSmoothedQueue) {
  quib_vlink_conf k = conf(1, 50000000);
  k.qmin = 20;
  quib_vlink* l = add(k);
  ASSERT_EQ(l->Qmin, 125000u);
  struct Case {
    uint64_t smoothed;
    float fill;
  };
  for (Case c : {Case{0, 0}, Case{125000, 0}, Case{375000, 0.5f}, Case{625000, 1}, Case{700000, 1}}) {
    l->smoothed_bytes = c.smoothed;
    vlinks_update_vlq_info(l);
    EXPECT_FLOAT_EQ(l->ctx.fill, c.fill) << c.smoothed;
  }
  // The two levels differ on purpose, to show that queue comes from the raw bytes and ql from the
  // smoothed ones. At 50 Mbit/s a millisecond is 6250 bytes, which gives 100 and 50.
  l->queue_bytes = 625000;
  l->smoothed_bytes = 312500;
  vlinks_update_vlq_info(l);
  EXPECT_FLOAT_EQ(l->ctx.queue, 100.0f);
  EXPECT_FLOAT_EQ(l->ctx.ql, 50.0f);
}

TEST_F(Vlinks, SwarmPoolsTrafficOfMatchingLinks) {
  quib_vlink* a = add(conf(7, 8000000));
  quib_vlink* b = add(conf(7, 8000000));
  quib_vlink_conf any = conf(7, 8000000, VLINK_LOCAL, VLINK_SENDING);
  any.mode = 1;  // counts in any direction
  quib_vlink* c = add(any);
  quib_vlink* other_id = add(conf(8, 8000000));
  quib_vlink* other_dir = add(conf(7, 8000000, VLINK_LOCAL, VLINK_SENDING));
  quib_vlink* remote = add(conf(7, 8000000, VLINK_REMOTE));
  quib_vlink_conf off = conf(7, 8000000);
  off.enabled = 0;
  quib_vlink* disabled = add(off);

  // The update runs at the tick the links were added, so no time has passed and the 5000 bytes
  // arrive undrained in each matching queue.
  a->pending = 5000;
  EXPECT_EQ(vlinks_update_swarm(&r, a, 1000), 3);
  EXPECT_EQ(a->ctx.swarm_size, 3);
  EXPECT_EQ(a->pending, 0u);
  for (quib_vlink* l : {a, b, c}) EXPECT_EQ(l->queue_bytes, 5000u);
  for (quib_vlink* l : {other_id, other_dir, remote, disabled}) EXPECT_EQ(l->queue_bytes, 0u);
  EXPECT_EQ(c->update_pending, 1u);  // a sending link has a new level to report
  EXPECT_EQ(b->ctx.swarm_size, 1);   // b learns its swarm at its own update
}

TEST_F(Vlinks, CountingTriggersSwarmUpdates) {
  quib_vlink* a = add(conf(2, 8000000), 1000);
  quib_vlink* b = add(conf(2, 8000000), 1000);
  vlinks_update_bytes(&r, a, 1500, 1005);
  EXPECT_EQ(a->pending, 1500u);  // neither threshold nor period reached
  vlinks_update_bytes(&r, a, 1500, 1011);
  EXPECT_EQ(a->pending, 0u);
  EXPECT_EQ(a->ctx.swarm_size, 2);
  // The 1500 bytes held back at tick 1005 are pooled together with the second 1500. The drain for
  // the elapsed 11 ms applies to the old, empty queue, so all 3000 remain.
  EXPECT_EQ(b->queue_bytes, 3000u);
  vlinks_update_bytes(&r, b, 8000000, 1012);  // threshold: the capacity in bytes
  EXPECT_EQ(b->pending, 0u);

  quib_vlink_conf off = conf(2, 8000000);
  off.enabled = 0;
  quib_vlink* d = add(off);
  vlinks_update_bytes(&r, d, 1000, 5000);
  EXPECT_EQ(d->pending, 0u);
}

TEST_F(Vlinks, PeerLinkWithoutCapacityOrQueueRangeIsDisabled) {
  sdktest::LogCapture logs;
  quib_vlink_conf zero = conf(4, 0, VLINK_REMOTE);
  quib_vlink_conf flat = conf(4, 50000000, VLINK_REMOTE);
  flat.qmax = flat.qmin = 30;
  quib_vlink_conf inverted = conf(4, 50000000, VLINK_REMOTE);
  inverted.qmin = 200;
  for (const quib_vlink_conf& k : {zero, flat, inverted}) {
    quib_vlink* l = add(k);
    EXPECT_EQ(l->conf.enabled, 0);
    vlinks_update_bytes(&r, l, 100000, 2000);
    EXPECT_EQ(l->pending, 0u);
    // With the smoothed level at Qmin, the flat range would make the fill 0 / 0 if it were
    // computed.
    l->smoothed_bytes = l->Qmin;
    vlinks_update_vlq_info(l);
    EXPECT_TRUE(finite(l));
    EXPECT_EQ(l->ctx.fill, 0.0f);
  }
  EXPECT_EQ(logs.count("disabled", 2), 3);

  // The control channel's update can switch a link off and on again.
  quib_vlink* l = add(conf(5, 50000000, VLINK_REMOTE));
  // The record holds id, enabled, swarm size and capacity. The peer says enabled, but the zero
  // capacity overrides that, and the swarm size still reads 1, not 0.
  quib_vlink_peer rec{5, 1, 0, 0};
  vlinks_set_peer(&r, l, &rec);
  EXPECT_EQ(l->conf.enabled, 0);
  EXPECT_EQ(l->ctx.swarm_size, 1);
  rec = {6, 1, 3, 100000000};
  vlinks_set_peer(&r, l, &rec);
  EXPECT_EQ(l->conf.enabled, 1);
  EXPECT_EQ(l->conf.id, 6);
  EXPECT_EQ(l->ctx.swarm_size, 3);
  // The byte range is derived again from the new capacity: 100000000 x 100 / 8000.
  EXPECT_EQ(l->Qmax, 1250000u);
  quib_vlink_peer out{};
  vlinks_get_peer(&r, l, &out);
  EXPECT_EQ(out.id, 6);
  EXPECT_EQ(out.enabled, 1);
  EXPECT_EQ(out.swarm_size, 3);
  EXPECT_EQ(out.capacity, 100000000u);
}

// Unlike a peer's link, a local one with an empty range stays enabled after a warning. Its fill
// becomes a step: 0 up to 250000 bytes and 1 from the next byte on.
TEST_F(Vlinks, LocalLinkWithEmptyRangeStaysFinite) {
  sdktest::LogCapture logs;
  quib_vlink_conf k = conf(1, 50000000);
  k.qmax = k.qmin = 40;
  quib_vlink* l = add(k);
  EXPECT_EQ(logs.count("vlink setting Qmin (250000) is not smaller than Qmax (250000)", 1), 1);
  EXPECT_EQ(l->conf.enabled, 1);
  for (uint64_t s : {0ull, 250000ull, 250001ull}) {
    l->smoothed_bytes = s;
    vlinks_update_vlq_info(l);
    EXPECT_TRUE(finite(l));
    EXPECT_EQ(l->ctx.fill, s > 250000 ? 1.0f : 0.0f);
  }
}

TEST_F(Vlinks, AbsurdPeerValuesSaturate) {
  quib_vlink* l = add(conf(1, ~0ULL, VLINK_REMOTE));
  EXPECT_EQ(l->conf.enabled, 1);
  EXPECT_EQ(l->swarm_threshold, UINT32_MAX);
  // Capacity x 100 would overflow 64 bits, so quotient and remainder are scaled separately.
  EXPECT_EQ(l->Qmax, ~0ULL / 8000 * 100 + (~0ULL % 8000) * 100 / 8000);
  // Adding these two values would wrap around 64 bits, so the sum has to saturate before the QB
  // cap is applied.
  l->arrived = ~0ULL;
  l->queue_bytes = ~0ULL - 5;
  vlinks_lock(&r);
  vlinks_update_Ql(&r, l, 1000 + 1000000000);  // long idle: drains everything
  vlinks_update_Ql(&r, l, 500);                // a tick from the past drains nothing
  vlinks_unlock(&r);
  EXPECT_LE(l->queue_bytes, l->QB);
  EXPECT_TRUE(finite(l));
}

// The queue level a sender reports and the peer's receiver takes back:
// reported once per change, rebuilt as bytes at the link's capacity, and
// saturated rather than overflowing for an absurd peer capacity.
TEST_F(Vlinks, QueueReportsRoundTripAndSaturate) {
  quib_vlink* tx = add(conf(4, 50000000, VLINK_LOCAL, VLINK_SENDING));
  uint16_t q = 0;
  EXPECT_FALSE(vlinks_take_report(&r, tx, &q));  // nothing changed yet
  tx->arrived = 250000;                          // 40 ms of the link
  vlinks_lock(&r);
  vlinks_update_Ql(&r, tx, 1000);
  vlinks_unlock(&r);
  ASSERT_TRUE(vlinks_take_report(&r, tx, &q));
  // The report carries the smoothed level: an eighth of 250000 is 31250 bytes, or 5 ms. The first
  // case below turns 5 back into 31250.
  EXPECT_EQ(q, static_cast<uint16_t>(tx->ctx.ql));
  EXPECT_FALSE(vlinks_take_report(&r, tx, &q));  // once per change

  const struct {
    uint64_t capacity;
    uint16_t value;
    uint64_t smoothed;
  } cases[] = {{50000000, 5, 31250}, {50000000, 0, 0}, {~0ULL, 65535, ~0ULL}};
  for (const auto& k : cases) {
    quib_vlink* rx = add(conf(4, k.capacity, VLINK_REMOTE, VLINK_RECEIVING));
    ASSERT_TRUE(vlinks_set_reported(&r, rx, k.value));
    EXPECT_EQ(rx->smoothed_bytes, k.smoothed) << k.capacity << " " << k.value;
    EXPECT_TRUE(finite(rx));
  }
  quib_vlink* off = add(conf(4, 0, VLINK_REMOTE, VLINK_RECEIVING));
  EXPECT_FALSE(vlinks_set_reported(&r, off, 100));
  EXPECT_EQ(off->smoothed_bytes, 0u);
}

// Each thread counts into its own link, but a swarm update also writes to the queues of the other
// three, so the registry has to serialise them. The threads advance their ticks independently, so
// a queue can be given a tick older than its last update. The results are read after the joins and
// need no lock.
TEST_F(Vlinks, SessionsCountConcurrently) {
  std::vector<quib_vlink*> ls;
  for (int i = 0; i < 4; i++) ls.push_back(add(conf(9, 50000000)));
  std::vector<std::thread> th;
  for (quib_vlink* l : ls) {
    th.emplace_back([this, l] {
      for (uint64_t t = 0; t < 2000; t++) vlinks_update_bytes(&r, l, 1456, 1000 + t);
    });
  }
  for (auto& t : th) t.join();
  for (quib_vlink* l : ls) {
    EXPECT_EQ(l->ctx.swarm_size, 4);
    EXPECT_LE(l->queue_bytes, l->QB);
    EXPECT_TRUE(finite(l));
  }
}

}  // namespace
