/*
 * Rate-control simulator: one bottleneck link (capacity, drop-tail buffer,
 * base RTT, random loss) in 100-µs steps, paced senders that follow the rate
 * their receiver computes, and on each receiver the network estimator and the
 * default rate module (loss-adjusted queue, fd31 predictor, base-RTT
 * validation) run as the transfer library runs them, with the simulated time
 * injected. A Reno-style window sender over the same link is the baseline.
 * Prints figures and ratios; single-threaded, deterministic for a seed.
 *   rate_sim [SEED]            the scenarios with their checks (heavy random
 *                              loss among them)
 *   rate_sim path MBIT RTT_MS LOSS_PERCENT [JITTER_MS [SEED [trace]]]
 *                              one session as the gateway runs it (built-in
 *                              target, one-BDP queue); "trace" prints a line
 *                              per rate update
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <random>
#include <vector>

#include "quib_rate_api.h"

namespace {

constexpr double kStepMs = 0.1;
constexpr double kDatagram = 1500.0;  // bytes on the wire, headers included
constexpr double kWireBits = kDatagram * 8.0;

struct Config {
  double capacity = 100e6;  // bps
  double target = 100e6;    // the receivers' negotiated target rate, bps
  double base_rtt = 50;     // ms
  double buffer_ms = 50;    // drop-tail buffer, ms of capacity
  double loss = 0;          // random loss on the path
  double seconds = 30;
  double measure_from = 20;  // s
  int flows = 1;
  double second_start = 0;  // s
  bool reno = false;        // the baseline instead of the rate module
  uint64_t seed = 1;
  uint8_t queue_mode = 1;  // the module's target queue: 1 by rate, 2 from the RTT's variation
  double jitter_ms = 0;    // RTT samples late by up to this much (a loaded host's scheduling)
  bool trace = false;      // a line per update of the first flow
};

struct Packet {
  int flow;
  uint64_t seq;
  double sent;  // ms
};

timeval tv_of(double ms) {
  timeval t;
  const int64_t us = (int64_t)llround(ms * 1000.0);
  t.tv_sec = 1000 + us / 1000000;
  t.tv_usec = us % 1000000;
  return t;
}

/* One flow: its sender and the receiver that rates it. */
struct Flow {
  int id = 0;
  double start = 0;  // ms
  // sender
  double rate = 0;    // bps the sender paces at
  double credit = 0;  // bytes
  uint64_t next_seq = 0, sent = 0;
  std::deque<std::pair<double, double>> rate_msgs;  // (arrival ms, rate)
  // Reno baseline
  double cwnd = 2, ssthresh = 1e9;
  uint64_t in_flight = 0;
  double recover_until = -1;
  std::deque<std::pair<double, bool>> acks;  // (arrival ms, carries a loss signal)
  // receiver
  rtt_estimator rtt{};
  quib_rate_net_stats ns{};
  quib_rate_module* m = nullptr;
  brtt_validation v{};
  std::vector<float> vrate, vqd;
  uint64_t expected = 0, bl_total = 0, losses = 0;
  uint64_t bl_at_update = 0, bl_at_window = 0, loss_at_window = 0;
  uint64_t peer_sent = 0, peer_seen = 0;
  double snd_time_us = 0, window_us = 0;
  double last_update = 0, next_tick_sample = 0, next_progress = 0;
  uint64_t cur_rate = 0;
  // figures
  double delivered_bytes = 0, rate_sum = 0;
  uint64_t rate_samples = 0, updates = 0;
  double max_up = 1, max_down = 1;
  uint64_t out_of_bounds = 0;
  double reached90 = -1;              // ms from start until the rate first reached 90% of capacity
  const size_t* queue_len = nullptr;  // the link's, for the trace
  std::mt19937_64 jitter_rng{7};
  std::uniform_real_distribution<double> jitter{0, 1};
};

struct Link {
  double capacity_bps = 0, buffer_bytes = 0, prop_ms = 0, loss = 0;
  std::deque<Packet> queue;
  double queue_bytes = 0, service = 0;
  std::deque<std::pair<double, Packet>> wire;  // (arrival ms, packet)
};

struct Result {
  double rate[2] = {0, 0};          // mean computed rate, bps
  double throughput[2] = {0, 0};    // delivered bps
  double queue_ms = 0;              // mean standing queue
  double sent = 0, tail_drops = 0;  // datagrams while measuring
  double t90 = -1;  // s until the first flow's deliveries in 0.5 s first reached 90% of capacity
  double max_up = 1, max_down = 1;
  uint64_t updates = 0, out_of_bounds = 0;
  double reached90 = -1;  // ms, first flow
  double lowest = 1;      // first flow's smallest 0.5-s delivery after 3 s, share of capacity
  // the first 10 s, start-up included (what a 10-s transfer sees)
  double first10 = 0, sent10 = 0, drops10 = 0;
  double first1 = 0;  // delivered in the first second, bps
};

void receiver_start(Flow& f, const Config& c, double now) {
  rtt_init(&f.rtt, RTT_KIND_NET, (uint32_t)c.base_rtt, "");
  f.rtt.predictor = RC_PREDICTOR_FD31;
  quib_rate_params p{};
  p.policy = RC_POLICY_ADAPTIVE;
  p.priority = RC_PRIORITY_FAIR;
  p.target = p.capacity = (uint64_t)c.target;
  p.target_queue_mode = c.queue_mode;
  const timeval t = tv_of(now);
  f.m = quib_create_rate_module("", RC_MODULE_NET, RC_ALG_LAQ, 1, &f.rtt, &f.ns, nullptr, &p, &t);
  if (!f.m) {
    fprintf(stderr, "rate module creation failed\n");
    exit(1);
  }
  quib_rate_module_init(f.m);
  f.v.len = 36;
  f.v.candidate = (uint32_t)c.base_rtt;
  f.v.threshold = 0.05f;
  f.vrate.assign(f.v.len, 0);
  f.vqd.assign(f.v.len, 0);
  f.v.rate_hist = f.vrate.data();
  f.v.qd_hist = f.vqd.data();
  f.cur_rate = f.m->rate;
  f.rate = (double)f.cur_rate;
  f.last_update = now;
}

/* The receiver's rate update after each datagram, with its statistics. */
void receiver_update(Flow& f, const Config& c, double now) {
  quib_rate_module* m = f.m;
  if (now - f.last_update <= m->interval / 1000.0) return;
  const double t_us = (now - f.last_update) * 1000.0;
  const double F = kWireBits * 1e6;  // bits per block x µs per s
  quib_rate_net_stats& ns = f.ns;
  f.snd_time_us += t_us;
  if (f.peer_sent > f.peer_seen) {
    ns.rate_snd = (uint64_t)((f.peer_sent - f.peer_seen) * F / f.snd_time_us);
    ns.rate_snd_max = std::max(ns.rate_snd_max, ns.rate_snd);
    f.peer_seen = f.peer_sent;
    f.snd_time_us = 0;
  }
  const uint64_t target = m->params.target;
  ns.rate_rcv_inst = std::min<uint64_t>((uint64_t)((f.bl_total - f.bl_at_update) * F / t_us), target);
  ns.rate_rcv_inst_max = std::max(ns.rate_rcv_inst_max, ns.rate_rcv_inst);
  f.bl_at_update = f.bl_total;
  f.window_us += t_us;
  if (f.window_us > 25000) {
    const double got = (double)(f.bl_total - f.bl_at_window), lost = (double)(f.losses - f.loss_at_window);
    ns.rate_rcv = std::min<uint64_t>((uint64_t)(got * F / f.window_us), target);
    ns.rate_loss = std::min<uint64_t>((uint64_t)(lost * F / f.window_us), target);
    ns.loss_pct = (got + lost) > 0 ? (float)(lost * 100.0 / (got + lost)) : 0.0f;
    ns.rate_rcv_max = std::max(ns.rate_rcv_max, ns.rate_rcv);
    ns.rate_loss_max = std::max(ns.rate_loss_max, ns.rate_loss);
    ns.loss_pct_max = std::max(ns.loss_pct_max, ns.loss_pct);
    f.bl_at_window = f.bl_total;
    f.loss_at_window = f.losses;
    f.window_us = 0;
  }
  ns.rs = (ns.rs * 99 + ns.rate_rcv) / 100;
  if (f.rtt.loss_adjust) rtt_loss_adjust(&f.rtt, &ns, (uint64_t)t_us);
  rtt_weight_calc(&f.rtt, ns.rate_rcv_inst ? ns.rate_rcv_inst : f.cur_rate, (uint32_t)kDatagram);

  const uint64_t before = m->rate;
  m->now = tv_of(now);
  quib_rate_module_update(m, nullptr);
  m->last_update = m->now;
  f.last_update = now;
  const timeval tnow = tv_of(now);
  if (quib_rate_module_check_brtt_reset(m, &tnow)) {
    quib_rate_module_validate_brtt(m, &f.v);
    m->last_brtt_check = tnow;
  }
  f.updates++;
  if (c.trace && f.id == 0)
    printf(
        "T %8.1f rate %7.2f rcv %7.2f snd %7.2f loss %5.2f%% srtt %6.1f brtt %5.1f rtt_p %6.1f laq %6.1f "
        "bw %7.2f mode %d q %zu\n",
        now, m->rate / 1e6, ns.rate_rcv / 1e6, ns.rate_snd / 1e6, (double)ns.loss_pct, (double)f.rtt.srtt,
        (double)f.rtt.brtt, (double)f.rtt.rtt_p, (double)f.rtt.laq, (double)f.rtt.bw_est / 1e6, m->mode,
        f.queue_len ? *f.queue_len : 0);
  if (before > 0) {
    const double ratio = (double)m->rate / (double)before;
    f.max_up = std::max(f.max_up, ratio);
    f.max_down = std::min(f.max_down, ratio);
    if (ratio > 2.0 + 1e-9 || ratio < 0.5 - 1e-9) f.out_of_bounds++;
  }
  if (m->rate < RATE_FLOOR || m->rate > target) f.out_of_bounds++;
  if (m->rate != f.cur_rate) {
    f.cur_rate = m->rate;
    f.rate_msgs.emplace_back(now + c.base_rtt / 2, (double)m->rate);  // immediate control PDU
  }
}

void on_arrival(Flow& f, const Config& c, const Packet& p, double now, bool measuring) {
  if (p.seq > f.expected) f.losses += p.seq - f.expected;
  if (p.seq >= f.expected) f.expected = p.seq + 1;
  f.bl_total++;
  if (measuring) f.delivered_bytes += kDatagram;
  if (c.reno) {
    f.acks.emplace_back(now + c.base_rtt / 2, f.losses > 0);
    f.losses = 0;
    return;
  }
  // net-tick responses ride in data headers about once a millisecond; their
  // RTT is a difference of whole-millisecond ticks
  if (now >= f.next_tick_sample) {
    const double rtt = (now - p.sent) + c.base_rtt / 2 + c.jitter_ms * f.jitter(f.jitter_rng);
    const uint32_t sample = (uint32_t)(floor(now) - floor(now - rtt));
    rtt_update(&f.rtt, sample);
    f.next_tick_sample = now + 1.0;
  }
  receiver_update(f, c, now);
}

Result simulate(const Config& c) {
  std::mt19937_64 rng(c.seed);
  std::uniform_real_distribution<double> uni(0, 1);
  Link link;
  link.capacity_bps = c.capacity;
  link.buffer_bytes = c.capacity * c.buffer_ms / 8000.0;
  link.prop_ms = c.base_rtt / 2;
  link.loss = c.loss;
  std::vector<Flow> flows(c.flows);
  size_t queue_len = 0;
  for (int i = 0; i < c.flows; ++i) {
    flows[i].id = i;
    flows[i].start = i == 0 ? 0 : c.second_start * 1000.0;
    flows[i].queue_len = &queue_len;
  }
  Result res;
  double queue_sum = 0;
  uint64_t queue_samples = 0;
  double bin_end = 500.0, bin_bytes = 0;
  const double end = c.seconds * 1000.0, measure = c.measure_from * 1000.0;
  for (double now = 0; now < end; now += kStepMs) {
    const bool measuring = now >= measure;
    for (Flow& f : flows) {
      if (now < f.start) continue;
      if (!c.reno && !f.m) receiver_start(f, c, now);
      // control messages and progress reports cross the path one way
      while (!f.rate_msgs.empty() && f.rate_msgs.front().first <= now) {
        f.rate = f.rate_msgs.front().second;
        f.rate_msgs.pop_front();
      }
      if (!c.reno && now >= f.next_progress) {
        f.peer_sent = f.sent;  // progress ack, about once a second
        f.next_progress = now + 1000.0;
      }
      if (c.reno) {
        while (!f.acks.empty() && f.acks.front().first <= now) {
          const bool loss = f.acks.front().second;
          f.acks.pop_front();
          if (f.in_flight) f.in_flight--;
          if (loss && now > f.recover_until) {
            f.ssthresh = std::max(2.0, f.cwnd / 2);
            f.cwnd = f.ssthresh;
            f.recover_until = now + c.base_rtt;
          } else {
            f.cwnd += f.cwnd < f.ssthresh ? 1.0 : 1.0 / f.cwnd;
          }
        }
      }
      if (!c.reno) {
        f.credit += f.rate * kStepMs / 8000.0;
        // pacing, not bursts: at most four datagrams or two steps' worth
        f.credit = std::min(f.credit, std::max(4 * kDatagram, 2 * f.rate * kStepMs / 8000.0));
        if (f.reached90 < 0 && f.rate >= 0.9 * c.capacity) f.reached90 = now - f.start;
      }
      while (c.reno ? f.in_flight < (uint64_t)f.cwnd : f.credit >= kDatagram) {
        if (!c.reno) f.credit -= kDatagram;
        Packet p{f.id, f.next_seq++, now};
        f.sent++;
        if (c.reno) f.in_flight++;
        if (measuring) res.sent++;
        if (now < 10000.0) res.sent10++;
        if (uni(rng) < link.loss) continue;                      // lost on the path
        if (link.queue_bytes + kDatagram > link.buffer_bytes) {  // tail drop
          if (measuring) res.tail_drops++;
          if (now < 10000.0) res.drops10++;
          continue;
        }
        link.queue.push_back(p);
        link.queue_bytes += kDatagram;
      }
    }
    link.service += link.capacity_bps * kStepMs / 8000.0;
    while (!link.queue.empty() && link.service >= kDatagram) {
      link.service -= kDatagram;
      link.queue_bytes -= kDatagram;
      link.wire.emplace_back(now + link.prop_ms, link.queue.front());
      link.queue.pop_front();
    }
    if (link.queue.empty()) link.service = std::min(link.service, kDatagram);
    queue_len = link.queue.size();
    while (!link.wire.empty() && link.wire.front().first <= now) {
      const Packet p = link.wire.front().second;
      link.wire.pop_front();
      Flow& f = flows[p.flow];
      if (p.flow == 0) {
        // deliveries of the first flow in 0.5-s bins
        if (now >= bin_end) {
          const double bps = bin_bytes * 8.0 / 0.5;
          if (res.t90 < 0 && bps >= 0.9 * c.capacity * (1 - c.loss)) res.t90 = bin_end / 1000.0;
          // later bins that are empty count too
          const double empty = floor((now - bin_end) / 500.0);
          if (bin_end > 3000.0) res.lowest = std::min(res.lowest, empty > 0 ? 0.0 : bps / c.capacity);
          bin_end += 500.0 * (empty + 1.0);
          bin_bytes = 0;
        }
        bin_bytes += kDatagram;
        if (now < 10000.0) res.first10 += kDatagram * 8.0 / 10.0;
        if (now < 1000.0) res.first1 += kDatagram * 8.0;
      }
      if (c.reno) {
        // a lost datagram frees its window slot when the gap is seen
        if (p.seq > f.expected) f.in_flight -= std::min<uint64_t>(f.in_flight, p.seq - f.expected);
      }
      on_arrival(f, c, p, now, measuring);
    }
    if (measuring) {
      queue_sum += link.queue_bytes * 8000.0 / link.capacity_bps;
      queue_samples++;
      for (Flow& f : flows) {
        f.rate_sum += c.reno ? 0 : f.rate;
        f.rate_samples++;
      }
    }
  }
  const double span = (c.seconds - c.measure_from);
  for (int i = 0; i < c.flows && i < 2; ++i) {
    Flow& f = flows[i];
    res.rate[i] = f.rate_samples ? f.rate_sum / f.rate_samples : 0;
    res.throughput[i] = f.delivered_bytes * 8.0 / span;
    res.max_up = std::max(res.max_up, f.max_up);
    res.max_down = std::min(res.max_down, f.max_down);
    res.updates += f.updates;
    res.out_of_bounds += f.out_of_bounds;
    if (i == 0) res.reached90 = f.reached90;
    quib_rate_module_cleanup(f.m);
  }
  res.queue_ms = queue_samples ? queue_sum / queue_samples : 0;
  return res;
}

struct GatewayPath {
  double mbit, rtt, loss, jitter = 0;
};

/* One session over a path as the gateway runs it: the built-in target, a
 * one-BDP drop-tail queue; figures from 10 s on. */
Result gateway_path(const GatewayPath& g, uint64_t seed, uint8_t mode, int flows = 1, bool trace = false) {
  Config gw;
  gw.seed = seed;
  gw.capacity = g.mbit * 1e6;
  gw.target = 5e9;
  gw.base_rtt = gw.buffer_ms = g.rtt;
  gw.loss = g.loss;
  gw.jitter_ms = g.jitter;
  gw.measure_from = 10;
  gw.queue_mode = mode;
  gw.flows = flows;
  gw.trace = trace;
  const Result r = simulate(gw);
  const double drops = r.sent > 0 ? 100.0 * r.tail_drops / r.sent : 0;
  printf(
      "  %4.0f Mbit/s %3.0f ms %4.1f%%: sender %.1f Mbit/s, delivered %.1f Mbit/s, queue %.1f ms, "
      "queue drops %.1f%%, t90 %.1f s, lowest 0.5 s after 3 s %.0f%%; first 10 s: delivered %.1f Mbit/s, "
      "queue drops %.1f%%; first 1 s: delivered %.1f Mbit/s\n",
      g.mbit, g.rtt, 100 * g.loss, r.rate[0] / 1e6, r.throughput[0] / 1e6, r.queue_ms, drops, r.t90,
      100 * r.lowest, r.first10 / 1e6, r.sent10 > 0 ? 100.0 * r.drops10 / r.sent10 : 0.0, r.first1 / 1e6);
  return r;
}

double jain(double a, double b) { return (a + b) * (a + b) / (2.0 * (a * a + b * b)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && strcmp(argv[1], "path") == 0) {
    // one path: path MBIT RTT_MS LOSS_PERCENT [JITTER_MS [SEED [trace]]]
    const GatewayPath g{atof(argv[2]), atof(argv[3]), atof(argv[4]) / 100.0, argc > 5 ? atof(argv[5]) : 0};
    gateway_path(g, argc > 6 ? strtoull(argv[6], nullptr, 10) : 1, 1, 1, argc > 7);
    return 0;
  }
  uint64_t seed = argc > 1 ? strtoull(argv[1], nullptr, 10) : 1;
  int failures = 0;
  auto check = [&](bool ok, const char* what) {
    printf("  %-58s %s\n", what, ok ? "yes" : "NO");
    if (!ok) failures++;
  };
  printf(
      "rate control simulator: 100 Mbit/s bottleneck, 50 ms base RTT, 50 ms drop-tail buffer,\n"
      "1500-byte datagrams, default module (laq, fd31 predictor), seed %llu\n\n",
      (unsigned long long)seed);

  Config clean;
  clean.seed = seed;
  const Result r0 = simulate(clean);
  printf("1. one flow, no loss, target = capacity (30 s, figures over the last 10 s)\n");
  printf("  computed rate %.1f Mbit/s (%.1f%% of capacity), delivered %.1f Mbit/s, queue %.1f ms\n",
         r0.rate[0] / 1e6, 100 * r0.rate[0] / clean.capacity, r0.throughput[0] / 1e6, r0.queue_ms);
  printf("  rate first reached 90%% of capacity after %.2f s\n", r0.reached90 / 1000.0);
  check(fabs(r0.rate[0] - clean.capacity) <= 0.1 * clean.capacity, "rate within 10% of capacity");

  Config above = clean;
  above.target = 1.1 * clean.capacity;
  const Result ra = simulate(above);
  printf("\n1b. one flow, no loss, target 10%% above capacity (the queue is what stops it)\n");
  printf("  computed rate %.1f Mbit/s, delivered %.1f Mbit/s (%.1f%%), queue %.1f ms (module target 10 ms)\n",
         ra.rate[0] / 1e6, ra.throughput[0] / 1e6, 100 * ra.throughput[0] / above.capacity, ra.queue_ms);
  check(ra.throughput[0] >= 0.9 * above.capacity, "delivered within 10% of capacity");
  check(ra.queue_ms >= 5 && ra.queue_ms <= 20, "standing queue near the 10-ms target");

  Config lossy = clean;
  lossy.loss = 0.01;
  const Result r1 = simulate(lossy);
  Config reno = lossy;
  reno.reno = true;
  const Result rb = simulate(reno);
  printf("\n2. one flow, 1%% random loss\n");
  printf("  computed rate %.1f Mbit/s (%.1f%%), delivered %.1f Mbit/s, queue %.1f ms\n", r1.rate[0] / 1e6,
         100 * r1.rate[0] / lossy.capacity, r1.throughput[0] / 1e6, r1.queue_ms);
  printf("  baseline Reno-style window over the same link: delivered %.1f Mbit/s\n", rb.throughput[0] / 1e6);
  printf("  ratio delivered / baseline: %.1fx\n",
         rb.throughput[0] > 0 ? r1.throughput[0] / rb.throughput[0] : 0.0);
  check(r1.throughput[0] >= 0.85 * lossy.capacity * (1 - lossy.loss) && r1.rate[0] >= 0.85 * lossy.capacity,
        "settled rate at least 85% of capacity");

  Config two = clean;
  two.flows = 2;
  two.seconds = 60;
  two.measure_from = 40;
  two.second_start = 5;
  const Result r2 = simulate(two);
  const double j = jain(r2.throughput[0], r2.throughput[1]);
  printf("\n3. two flows sharing the link (second starts at 5 s; figures over the last 20 s)\n");
  printf("  delivered %.1f + %.1f Mbit/s, computed %.1f + %.1f Mbit/s, queue %.1f ms, Jain %.3f\n",
         r2.throughput[0] / 1e6, r2.throughput[1] / 1e6, r2.rate[0] / 1e6, r2.rate[1] / 1e6, r2.queue_ms, j);
  check(j >= 0.9, "Jain fairness index at least 0.9");

  printf("\n5. as the gateway runs it: target 5 Gbit/s (the library's built-in), buffer one BDP\n");
  for (uint8_t mode : {1, 2}) {
    if (mode == 2)
      printf("  the same with target queue mode 2 (queue from the RTT's variation; for comparison)\n");
    for (const GatewayPath& g :
         {GatewayPath{100, 50, 0.01}, GatewayPath{100, 50, 0.05}, GatewayPath{20, 300, 0.02}}) {
      const Result r = gateway_path(g, seed, mode);
      if (mode != 1) continue;
      const double drops = r.sent > 0 ? 100.0 * r.tail_drops / r.sent : 0;
      check(r.rate[0] <= 1.1 * g.mbit * 1e6, "sender's rate at most 10% above the link");
      check(drops <= 3.0, "at most 3% of what is sent dropped at the queue");
      check(r.throughput[0] >= 0.85 * g.mbit * 1e6 * (1 - g.loss), "delivered at least 85% of the link");
      check(r.lowest >= 0.33, "no 0.5 s after the first 3 s under a third of the link");
    }
  }

  printf("\n6. fast paths as the gateway runs them, with RTT samples up to 2 ms late\n");
  for (const GatewayPath& g :
       {GatewayPath{1000, 50, 0.01, 2}, GatewayPath{1000, 200, 0.001, 2}, GatewayPath{1000, 10, 0, 2}}) {
    const Result r = gateway_path(g, seed, 1);
    check(r.throughput[0] >= 0.9 * g.mbit * 1e6 * (1 - g.loss), "delivered at least 90% of the link");
  }

  printf(
      "\n7. heavy random loss as the gateway runs it (loss before the queue: the link carries what is "
      "left)\n");
  for (const GatewayPath& g : {GatewayPath{100, 50, 0.3}, GatewayPath{100, 50, 0.4}}) {
    const Result r = gateway_path(g, seed, 1);
    const double drops = r.sent > 0 ? 100.0 * r.tail_drops / r.sent : 0;
    check(r.throughput[0] >= 0.6 * g.mbit * 1e6, "the link at least 60% busy");
    check(drops <= 3.0, "at most 3% of what is sent dropped at the queue");
  }

  const double up = std::max({r0.max_up, ra.max_up, r1.max_up, r2.max_up});
  const double down = std::min({r0.max_down, ra.max_down, r1.max_down, r2.max_down});
  const uint64_t n = r0.updates + ra.updates + r1.updates + r2.updates;
  const uint64_t oob = r0.out_of_bounds + ra.out_of_bounds + r1.out_of_bounds + r2.out_of_bounds;
  printf("\n4. step bounds over all %llu updates of the runs above\n", (unsigned long long)n);
  printf("  largest rise x%.3f, largest fall x%.3f, updates outside [x0.5, x2] or [floor, target]: %llu\n",
         up, down, (unsigned long long)oob);
  check(oob == 0, "every update within the bounds");
  return failures ? 1 : 0;
}
