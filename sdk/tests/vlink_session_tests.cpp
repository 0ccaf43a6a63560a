// vlink_session_tests.cpp - virtual links in the receiver's loop: sessions
// whose receivers share one configured link count their data into the
// registry per datagram, and their virtual-link rate modules (updated under
// the registry mutex every other base RTT) set the rate their senders pace
// to, one RTT later. Checks that two and four sessions split a 50 Mbit/s
// link fairly, that the pooled queue follows a fluid model of the link, and
// that peer parameters without capacity or queue range never reach a rate
// module as a division by zero.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <memory>
#include <vector>

#include "log_capture.h"
#include "quib_rate_api.h"
#include "rtt.h"
#include "vlink.h"

namespace {

constexpr uint64_t kCapacity = 50000000;  // bits per second
constexpr uint32_t kBrttMs = 20;
constexpr uint32_t kDgram = 1448;  // payload bytes per data datagram

quib_vlink_conf link_conf(uint16_t id, uint32_t locality, uint64_t capacity, uint32_t qmax, uint32_t qmin) {
  quib_vlink_conf c{};
  c.id = id;
  c.enabled = 1;
  c.locality = locality;
  c.direction = VLINK_RECEIVING;
  c.capacity = capacity;
  c.policy = VLINK_POLICY_SWARM;
  c.k_in = 1000;
  c.k_out = 1000;
  c.ten = 10;
  c.qmax = qmax;
  c.qmin = qmin;
  c.factor = 1.2f;
  return c;
}

// The receiver's part of a session as far as virtual links go: its two
// links, its network estimator and one virtual-link module per enabled link.
struct Receiver {
  std::string prefix;
  quib_vlinks* reg;
  quib_vlink local{}, remote{};
  rtt_estimator rtt{};
  quib_rate_params params{};
  quib_rate_module_list modules{};
  uint64_t rate = 0;  // bits/s, what the peer's sender is told
  double carry = 0;   // bytes owed by the pacing below one datagram
  uint64_t received = 0;
  uint64_t next_update = 0;

  Receiver(quib_vlinks* r, int n, const quib_vlink_conf& lc, const quib_vlink_conf& rc, uint64_t tick)
      : prefix(std::to_string(n) + ":"), reg(r) {
    rtt_init(&rtt, 2, kBrttMs, prefix.c_str());
    vlinks_add(reg, &local, prefix.c_str(), &lc, tick);
    vlinks_add(reg, &remote, prefix.c_str(), &rc, tick);
    params.policy = RC_POLICY_ADAPTIVE;
    params.priority = RC_PRIORITY_FAIR;
    params.target = 1000000000;
    params.min = 0;
    params.capacity = params.target;
    rate = params.target;
    struct timeval now = tv_of(tick);
    for (quib_vlink* l : {&local, &remote}) {
      if (!l->conf.enabled) continue;
      quib_rate_module* m =
          quib_create_rm_vlink_delay(prefix.c_str(), l->conf.enabled, &rtt, &l->ctx, &params, &now);
      EXPECT_NE(m, nullptr);
      if (!m) continue;
      quib_add_rate_module(&modules, m);
      quib_rate_module_init(m);
      l->rate_module = m;
    }
    update_rate(tick);
    next_update = tick;
  }
  ~Receiver() {
    vlinks_remove(reg, &local);
    vlinks_remove(reg, &remote);
    quib_cleanup_all_rate_modules(&modules);
  }
  static struct timeval tv_of(uint64_t tick) {
    struct timeval t;
    t.tv_sec = static_cast<time_t>(tick / 1000);
    t.tv_usec = static_cast<suseconds_t>(tick % 1000 * 1000);
    return t;
  }
  // One data datagram: counted into the local link.
  void on_datagram(uint32_t bytes, uint64_t tick) {
    vlinks_update_bytes(reg, &local, bytes, tick);
    received += bytes;
  }
  // A kind-4 report of the peer's queue (ms) for the remote link.
  bool on_queue_report(uint16_t value) {
    if (!remote.conf.enabled) return false;
    vlinks_lock(reg);
    remote.smoothed_bytes =
        static_cast<uint64_t>(static_cast<float>(value) * static_cast<float>(remote.conf.capacity) / 8000.0f);
    vlinks_update_vlq_info(&remote);
    vlinks_unlock(reg);
    return true;
  }
  // The smallest rate of the modules whose links are still enabled.
  void update_rate(uint64_t tick) {
    uint64_t r = params.target;
    vlinks_lock(reg);
    for (quib_vlink* l : {&local, &remote}) {
      auto* m = static_cast<quib_rate_module*>(l->rate_module);
      if (!m || !l->conf.enabled) continue;
      m->now = tv_of(tick);
      quib_rate_module_update(m, nullptr);
      if (m->rate < r) r = m->rate;
    }
    vlinks_unlock(reg);
    rate = r;
  }
};

struct Figures {
  std::vector<double> mbps;
  double jain = 0, total_mbps = 0;
  double max_queue_err = 0;   // |link queue - fluid queue| / QB, worst
  double mean_queue_err = 0;  // ... and mean
  double min_queue_diff = 0;  // (link queue - fluid queue) / QB, lowest
  float fill = 0, ql = 0;
};

// Runs n sessions on link 7 for `seconds`, session i starting at i x
// stagger ms. The senders pace to the rate their receiver computed one base
// RTT earlier. Throughput is taken over the last half of the run.
Figures run(int n, int seconds, uint64_t stagger_ms) {
  quib_vlinks reg;
  EXPECT_EQ(vlinks_init(&reg), 0);
  quib_vlink_conf lc = link_conf(7, VLINK_LOCAL, kCapacity, 100, 0);
  quib_vlink_conf rc = link_conf(7, VLINK_REMOTE, 0, 0, 0);  // the peer configured none
  rc.enabled = 0;
  std::vector<std::unique_ptr<Receiver>> rx(n);
  std::vector<std::deque<uint64_t>> told(n);  // rate in flight to the sender
  std::vector<uint64_t> from(n, 0);
  const uint64_t end = static_cast<uint64_t>(seconds) * 1000, half = end / 2;
  double fluid = 0;  // bytes: the link's queue, drained at capacity each ms
  const double QB = kCapacity * 100.0 / 8000.0 * 1.2;
  Figures f;
  uint64_t samples = 0;
  for (uint64_t tick = 1; tick <= end; ++tick) {
    double arrived = 0;
    for (int i = 0; i < n; ++i) {
      if (!rx[i]) {
        if (tick < 1 + i * stagger_ms) continue;
        rx[i] = std::make_unique<Receiver>(&reg, i + 1, lc, rc, tick);
        told[i].assign(kBrttMs, rx[i]->rate / 10);  // a fresh sender starts slow
      }
      Receiver& r = *rx[i];
      uint64_t pace = told[i].front();
      told[i].pop_front();
      r.carry += pace / 8000.0;
      while (r.carry >= kDgram) {
        r.carry -= kDgram;
        r.on_datagram(kDgram, tick);
        arrived += kDgram;
        if (tick > half) from[i] += kDgram;
      }
      // The RTT the receiver measures: base plus the link's queue.
      rtt_update(&r.rtt, kBrttMs + static_cast<uint32_t>(fluid * 8000.0 / kCapacity));
      if (tick >= r.next_update) {
        r.update_rate(tick);
        r.next_update = tick + 2 * kBrttMs;
      }
      told[i].push_back(r.rate);
    }
    fluid = std::min(QB, std::max(0.0, fluid + arrived - kCapacity / 8000.0));
    if (tick > 2000 && tick % 10 == 0 && rx[0]) {
      vlinks_lock(&reg);
      // The model as of now: its queue at its last update, plus the
      // bytes the links have counted but not yet pooled, less what
      // drained since.
      double q = static_cast<double>(rx[0]->local.queue_bytes);
      for (auto& r : rx)
        if (r) q += static_cast<double>(r->local.pending);
      q -= static_cast<double>(tick - rx[0]->local.last_q_update) * kCapacity / 8000.0;
      q = std::min(QB, std::max(0.0, q));
      f.fill = rx[0]->local.ctx.fill;
      f.ql = rx[0]->local.ctx.ql;
      vlinks_unlock(&reg);
      f.max_queue_err = std::max(f.max_queue_err, std::fabs(q - fluid) / QB);
      f.mean_queue_err += std::fabs(q - fluid) / QB;
      f.min_queue_diff = std::min(f.min_queue_diff, (q - fluid) / QB);
      ++samples;
    }
  }
  if (samples) f.mean_queue_err /= samples;
  double sum = 0, sq = 0;
  for (int i = 0; i < n; ++i) {
    double m = from[i] * 8.0 / (end - half) / 1000.0;
    f.mbps.push_back(m);
    sum += m;
    sq += m * m;
  }
  f.total_mbps = sum;
  f.jain = sum * sum / (n * sq);
  rx.clear();
  vlinks_fini(&reg);
  return f;
}

TEST(VlinkSessions, SessionsOnOneLinkSplitItAndTheQueueFollowsTheModel) {
  for (int n : {2, 4}) {
    Figures f = run(n, 30, 3000);
    std::string shares;
    for (double m : f.mbps) shares += std::to_string(m).substr(0, 5) + " ";
    std::printf(
        "vlink %d sessions on 50 Mbit/s: %sMbit/s, total %.1f, Jain %.3f, fill %.3f, ql %.1f ms, "
        "queue vs fluid model mean %.1f%%, worst %.1f%% of QB\n",
        n, shares.c_str(), f.total_mbps, f.jain, f.fill, f.ql, 100 * f.mean_queue_err, 100 * f.max_queue_err);
    EXPECT_GE(f.jain, 0.9) << n;
    // The swarm fills the link but the queue model holds it: the sum
    // stays near the capacity and the queue inside its range.
    EXPECT_GT(f.total_mbps, 0.8 * kCapacity / 1e6) << n;
    EXPECT_LT(f.total_mbps, 1.1 * kCapacity / 1e6) << n;
    EXPECT_GT(f.fill, 0.0f) << n;
    EXPECT_LT(f.fill, 1.0f) << n;
    // The pooled queue tracks a fluid queue of all sessions' bytes
    // drained at capacity: it loses no bytes, and it stays above the
    // fluid queue by at most one swarm period of traffic (the model
    // keeps a period's arrivals undrained when the queue runs empty).
    const double period_bytes = 12 * kCapacity / 8000.0;
    EXPECT_LT(f.max_queue_err, period_bytes / (kCapacity * 100.0 / 8000.0 * 1.2)) << n;
    EXPECT_GT(f.min_queue_diff, -0.01) << n;
  }
}

TEST(VlinkSessions, PeerLinksWithoutCapacityOrQueueRangeNeverReachTheModules) {
  sdktest::LogCapture logs;
  quib_vlinks reg;
  ASSERT_EQ(vlinks_init(&reg), 0);
  struct Case {
    const char* name;
    uint64_t capacity;
    uint32_t qmax, qmin;
  } cases[] = {
      {"capacity 0", 0, 100, 0}, {"qmax = qmin", kCapacity, 50, 50}, {"qmax < qmin", kCapacity, 10, 50}};
  quib_vlink_conf lc = link_conf(3, VLINK_LOCAL, kCapacity, 100, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // At start: a peer link that cannot be modelled gets no module.
    Receiver r(&reg, 1, lc, link_conf(4, VLINK_REMOTE, c.capacity, c.qmax, c.qmin), 1);
    EXPECT_EQ(r.remote.conf.enabled, 0);
    EXPECT_EQ(r.remote.rate_module, nullptr);
    EXPECT_FALSE(r.on_queue_report(30));
    r.update_rate(50);
    EXPECT_GT(r.rate, 0u);

    // Later: a usable peer link turned unusable by the peer's update
    // (0x67 carries the capacity) keeps its module, which is no longer run.
    if (c.capacity != 0) continue;
    Receiver s(&reg, 2, lc, link_conf(4, VLINK_REMOTE, kCapacity, 100, 0), 1);
    ASSERT_NE(s.remote.rate_module, nullptr);
    EXPECT_TRUE(s.on_queue_report(30));
    EXPECT_GT(s.remote.ctx.fill, 0.0f);
    quib_vlink_peer rec{4, 1, 1, c.capacity};
    vlinks_set_peer(&reg, &s.remote, &rec);
    EXPECT_EQ(s.remote.conf.enabled, 0);
    EXPECT_FALSE(s.on_queue_report(30));
    for (uint64_t t = 100; t < 1000; t += 40) s.update_rate(t);
    EXPECT_GT(s.rate, 0u);
    EXPECT_LE(s.rate, s.params.target);
    EXPECT_TRUE(std::isfinite(s.remote.ctx.fill));
    EXPECT_TRUE(std::isfinite(s.remote.ctx.ql));
  }
  vlinks_fini(&reg);
}

}  // namespace
