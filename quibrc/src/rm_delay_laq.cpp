/*
 * Loss-adjusted-queue module (network algorithm "laq", the default): the
 * delay module's FAST-style update steered by the predicted RTT plus the
 * estimator's loss-adjusted queue term, a startup that ramps towards the
 * capacity within a window of a few intervals until the pipe is full, steps
 * bounded to halving or doubling, and its own base-RTT validator, which also
 * moves the candidate. The target queue is in ms of the path, turned into
 * bits with the rate the receiver measures, never with the configured
 * capacity (with the library's built-in target that is far above most
 * paths). Loss whose share grows with the rate is overflow and brings the
 * rate down to what gets through; loss that takes the same share at every
 * rate is the path's own, and the rate stays near what the path carries.
 * Inputs: the receiver's network estimator, net stats and params. Runs under
 * the receiver's socket mutex with the time the receiver injects in `now`.
 */
#include <math.h>
#include <stdlib.h>

#include <algorithm>

#include "quib_rate_api.h"
#include "rc_internal.h"
#include "rm_modules.h"

using namespace quibrc;

namespace {

constexpr uint32_t kAskedLen = 8;
constexpr uint32_t kPeriods = 6;

/* What the path delivered of what was sent over a period of enough
 * datagrams, and the rate they were paced at. */
struct kept_period {
  double rate;
  double kept;
};

struct laq_state {
  float alpha;            /* bits the target queue holds at the path's rate */
  float quibin;           /* leave TCP mode below queue x quibin */
  float quibout;          /* enter TCP mode above queue x quibout */
  float queue;            /* target queue, ms */
  float step;             /* startup increment per update, bps */
  struct timeval startup; /* when startup began */
  uint32_t lossy;         /* consecutive startup updates with heavy loss */
  /* The rates asked in the recent updates, newest at `asked_at`: what
   * arrives now was paced at the rates asked a round trip earlier. */
  struct timeval asked_time[kAskedLen];
  uint64_t asked[kAskedLen];
  uint32_t asked_at;
  struct timeval ended; /* when startup ended */
  uint64_t peak;        /* the rate startup had reached then */
  /* The period being summed (bits delivered and paced, µs) and the recent
   * ones, newest at `period_at`. */
  double got, paced, span;
  kept_period periods[kPeriods];
  uint32_t period_at;
  /* The share of what is sent that the path loses whatever the rate: its
   * random loss, which overflow does not explain. 0 while none is known. */
  double path_loss;
  /* The base RTT accepted so far, and a lower one not yet borne out by
   * later samples (while `watching`): the base it came from, when it came
   * and the lowest RTT seen since. */
  float base, low, low_from, low_seen;
  struct timeval low_at;
  uint32_t watching, seen_base;
};

constexpr double kMaxIntervalUs = 1000000.0;
/* Loss share (%) of a receive window that random loss on a usable path does
 * not reach but a startup running past the bottleneck does, in this many
 * updates in a row, over windows that carried enough datagrams for a share
 * to mean something (40 of 1500 bytes in the 25-ms window). */
constexpr float kStartupLossPct = 25.0f;
constexpr uint32_t kStartupLossUpdates = 3;
constexpr uint64_t kStartupLossMinRate = 19200000;
/* Constant mode against the path: the rate probes this much per update
 * while the queue is short and the receiver gets what it asked for (this
 * share of it, after the path's own loss, counted as at most 10%), and
 * never asks for more than 5% above what the path delivers. */
constexpr double kProbeGain = 0.25;
constexpr double kDeliveredShare = 0.97;
constexpr double kKeptMin = 0.9;
constexpr double kPathHeadroom = 0.05;
/* Random loss is told from overflow by the rate: overflow takes a larger
 * share the faster the sender goes, random loss the same share. A period
 * counts once it carried this many bits (400 datagrams of 1500 bytes) over
 * at least 200 ms; two periods tell when one was paced at least a quarter
 * faster than the other, and their shares delivered differ by more than
 * kKeptNoise when overflow shows. Random loss is believed up to 60%, and
 * a window that delivers less than kOverflowShare below the path's own
 * share overflows. A window whose data, delivered and missed, come to less
 * than kSentShare of the rate paced says nothing of the path (the sender
 * had less to send). */
constexpr double kPeriodBits = 400.0 * 1500 * 8;
constexpr double kPeriodMinUs = 200000.0;
constexpr double kPeriodRateStep = 1.25;
constexpr double kKeptNoise = 0.05;
constexpr double kKeptPathMin = 0.4;
constexpr double kOverflowShare = 0.1;
constexpr double kSentShare = 0.5;
/* The gain's divisor: the rate moves by (interval / queue / 10) of the way
 * to the FAST target, at most half of it. */
constexpr double kGainDivisor = 10.0;
/* Target queue below 5 Mbit/s; a quarter of it up to 200 Mbit/s. */
constexpr float kQueueLowMs = 32.0f;
/* Above 200 Mbit/s the target grows with the rate, to at most 25 ms. */
constexpr uint64_t kFastRate = 200000000;
constexpr double kFastQueueMs = 25.0;
constexpr double kShortPathQueueMs = 10.0;
/* Start rate at most: the capacity is a setting, and a start rate derived
 * from the built-in target would overflow slower paths for a whole RTT
 * before the first feedback. */
constexpr uint64_t kStartMax = QUIB_RATE_START_MAX;
constexpr uint32_t kStartupMinIntervalUs = 25000;

/* The receiver's rate window: what arrived in it left the sender from a
 * round trip plus a window ago. */
constexpr int64_t kRcvWindowUs = 25000;
/* How long after startup the rate climbs back towards where startup had
 * got at every update rather than every other one. */
constexpr int64_t kRecoveryUs = 1000000;
/* A base RTT that fell by more than half the target queue at once must be
 * borne out: some RTT seen from kLowSettleUs to kLowWatchUs after it comes
 * within half the target queue of it. The first span passes over the other
 * answers to the same mis-stamped request; the second is how long the rate
 * may be held down by a base that is not the path's. */
constexpr int64_t kLowSettleUs = 250000;
constexpr int64_t kLowWatchUs = 2000000;

laq_state* st(quib_rate_module* m) { return static_cast<laq_state*>(m->priv); }

void note_asked(laq_state* s, const struct timeval& now, uint64_t rate) {
  s->asked_at = (s->asked_at + 1) % kAskedLen;
  s->asked[s->asked_at] = rate;
  s->asked_time[s->asked_at] = now;
}

/* The lowest rate the data arriving now were paced at: the rates asked from
 * a round trip plus a receive window ago up to a round trip ago. 0 while the
 * recent updates do not reach back that far. */
uint64_t answered_rate(const quib_rate_module* m) {
  const laq_state* s = static_cast<const laq_state*>(m->priv);
  const int64_t rtt = (int64_t)((double)m->rtt->srtt * 1000.0);
  uint64_t low = UINT64_MAX;
  for (uint32_t k = 0; k < kAskedLen; ++k) {
    const uint32_t i = (s->asked_at + kAskedLen - k) % kAskedLen;
    if (s->asked[i] == 0) return 0;
    const int64_t age = usec_diff(m->now, s->asked_time[i]);
    if (age < rtt) continue;  // its answer is still on the way
    low = std::min(low, s->asked[i]);
    if (age >= rtt + kRcvWindowUs) return low;  // in force when the window's first data left
  }
  return 0;
}

/* The rate the data arriving now were paced at: the one asked a round
 * trip ago, or the rate asked while the recent updates do not reach back
 * that far. */
double paced_rate(const quib_rate_module* m) {
  const laq_state* s = static_cast<const laq_state*>(m->priv);
  const int64_t rtt = (int64_t)((double)m->rtt->srtt * 1000.0);
  for (uint32_t k = 0; k < kAskedLen; ++k) {
    const uint32_t i = (s->asked_at + kAskedLen - k) % kAskedLen;
    if (s->asked[i] == 0) break;
    if (usec_diff(m->now, s->asked_time[i]) >= rtt) return (double)s->asked[i];
  }
  return (double)m->rate;
}

/* Ends a period and sets the path's own share delivered from it against
 * the recent periods paced clearly slower or faster. A share that falls
 * as the rate grows is overflow: the random loss is at most what the
 * slower period lost. A share that holds is random loss, the lowest of
 * the shares compared the path's (one read a little high would stop the
 * probe below the path). Without a rate far enough apart nothing tells the
 * two apart, and the share only goes up, to a clearly better one. */
void end_period(laq_state* s, const kept_period& n) {
  bool overflow = false, random = false;
  double slower = 0, held = n.kept;
  for (const kept_period& k : s->periods) {
    if (k.rate <= 0) continue;
    if (k.rate * kPeriodRateStep <= n.rate) {
      if (k.kept > n.kept + kKeptNoise)
        overflow = true, slower = std::max(slower, k.kept);
      else
        random = true, held = std::min(held, k.kept);
    } else if (n.rate * kPeriodRateStep <= k.rate) {
      if (n.kept > k.kept + kKeptNoise)
        overflow = true, slower = std::max(slower, n.kept);
      else
        random = true, held = std::min(held, k.kept);
    }
  }
  const double kept = 1.0 - s->path_loss;
  if (overflow)
    s->path_loss = 1.0 - std::max(kept, std::min(slower, 1.0));
  else if (random)
    s->path_loss = 1.0 - std::min(std::max(held, kKeptPathMin), 1.0);
  else if (n.kept > kept + kKeptNoise)
    s->path_loss = 1.0 - std::min(n.kept, 1.0);
  s->period_at = (s->period_at + 1) % kPeriods;
  s->periods[s->period_at] = n;
}

/* Sums the window the receiver just measured into the period, unless the
 * sender had less to send. */
void track_kept(quib_rate_module* m) {
  laq_state* s = st(m);
  const quib_rate_net_stats* ns = m->net_stats;
  const int64_t dt = usec_diff(m->now, m->last_update);
  if (!ns || dt <= 0 || dt > (int64_t)kMaxIntervalUs || m->rate == 0) return;
  const double paced = paced_rate(m);
  if ((double)(ns->rate_rcv + ns->rate_loss) < kSentShare * paced) return;
  s->got += (double)ns->rate_rcv * (double)dt / 1e6;
  s->paced += paced * (double)dt / 1e6;
  s->span += (double)dt;
  if (s->paced < kPeriodBits || s->span < kPeriodMinUs) return;
  end_period(s, {s->paced / s->span * 1e6, s->got / s->paced});
  s->got = s->paced = s->span = 0;
}

/* A window that lost a quarter of its datagrams, over enough of them for a
 * share to mean something: overflow, not the path's random loss. */
bool heavy_loss(const quib_rate_net_stats* ns) {
  return ns && ns->rate_rcv >= kStartupLossMinRate && ns->loss_pct >= kStartupLossPct;
}

/* The path's bandwidth as the receiver measures it: the estimator's
 * bandwidth estimate, but no more than the mean receive rate of its recent
 * updates (a receiver that falls behind reads a burst that one window
 * counts at twice the path's rate); before loss adjustment runs the mean
 * alone, then the largest receive rate seen, and the capacity only while
 * nothing has arrived. The capacity is a setting (the built-in target is
 * far above most paths): sizing the target queue by it would keep
 * queue x C / R ms queued on a path of rate R. */
uint64_t path_rate(const quib_rate_module* m) {
  const rtt_estimator* e = m->rtt;
  const uint64_t c = m->params.capacity;
  double sum = 0;
  int k = 0;
  for (float x : e->rate_hist)
    if (x > 0.0f) sum += x, ++k;
  double r = k ? sum / k : 0.0;
  if (e->bw_est > 0.0f && (r == 0.0 || e->bw_est < r)) r = e->bw_est;
  if (r == 0.0 && m->net_stats) r = (double)m->net_stats->rate_rcv_max;
  const uint64_t p = to_rate(r);
  return p == 0 || (c != 0 && p > c) ? c : p;
}

void resize(quib_rate_module* m) {
  laq_state* s = st(m);
  const rtt_estimator* e = m->rtt;
  const uint64_t p = path_rate(m);
  queue_sizing z = size_by_capacity(p, kQueueLowMs);
  // Above 200 Mbit/s the receiver's own work per datagram shows in its RTT
  // samples as a few ms of queueing delay that no queue causes; a target
  // under that would hold the rate below the path. It grows with the rate,
  // to 25 ms at 1 Gbit/s, but to no more than half the base RTT (a short
  // path's queue is short too) or 10 ms (on a host's own loopback the
  // receiver's work is all the delay there is).
  if (p > kFastRate) {
    const double grown = fmin(kFastQueueMs, (double)z.queue * (double)p / (double)kFastRate);
    z.queue = (float)fmax((double)z.queue, fmin(grown, fmax(0.5 * base_rtt(e), kShortPathQueueMs)));
  }
  if (m->params.target_queue_mode == 2) {
    const double v = fmax(0.1 * e->brtt, 6.0 * e->rttvar);
    z.queue = (float)(ceil(v / 5.0) * 5.0);
    // a queue of 0 would leave alpha and the gain undefined
    if (!(z.queue >= 5.0f)) z.queue = 5.0f;
  }
  apply_sizing(m, s, z, p);
}

/* A queue above the target in the RTTs of the recent updates. */
bool queue_stood(const rtt_estimator* e, double b, float queue) {
  for (float x : e->srtt_hist)
    if ((double)x - b > (double)queue) return true;
  return false;
}

/* Constant mode's rate N against the path: while the queue is under half the
 * target the rate goes back to what the path recently delivered, and once
 * the receiver gets what was asked (after the path's own loss) it probes
 * one step above; never more than one step above the path's bandwidth.
 * The queue is read from the lowest RTT sample since the last update
 * (`low_rtt`) when that is below the smoothed RTT: a standing queue delays
 * every sample, the hosts' scheduling only some. Read from the smoothed RTT
 * alone, a few ms of such delay hold the rate wherever it is (the update's
 * target queue scales with the rate), and after a loss episode it climbs
 * back over tens of seconds. */
double probe(const quib_rate_module* m, double n, double b, double low_rtt) {
  const laq_state* s = static_cast<const laq_state*>(m->priv);
  const rtt_estimator* e = m->rtt;
  const quib_rate_net_stats* ns = m->net_stats;
  if (!ns) return n;
  const double r = (double)m->rate;
  // Random loss the path has shown at every rate is its own: the rate
  // stays near what it carries, and only a window delivering clearly less
  // than that share overflows. Otherwise loss up to 10% is the path's.
  const bool lossy = 1.0 - s->path_loss < kKeptMin;
  const double kept = lossy ? 1.0 - s->path_loss : fmax(1.0 - (double)ns->loss_pct / 100.0, kKeptMin);
  const double p = (double)path_rate(m);
  const double path = fmax(p, (double)ns->rate_rcv) / kept;
  const bool heavy =
      heavy_loss(ns) && (!lossy || (double)ns->rate_rcv < (kept - kOverflowShare) * paced_rate(m));
  if (fmin((double)e->srtt, low_rtt) - b < s->queue / 2.0) {
    n = fmax(n, fmin(p / kept, 2.0 * r));
    // In the second after startup, below the rate startup had reached,
    // delivered is weighed against the rate the arriving data were paced
    // at: against the rate just asked, whose answer is a round trip away,
    // each step waits an update for the previous one, and the climb back
    // from startup's drain takes twice as long. Later a step waits: one
    // that does not lets a session that holds the path keep more than its
    // share of it.
    const bool recovering = s->peak != 0 && r < (double)s->peak && usec_diff(m->now, s->ended) < kRecoveryUs;
    const uint64_t a = recovering ? answered_rate(m) : 0;
    const double asked = a != 0 ? fmin(r, (double)a) : r;
    // (a share of random loss is known only to within its noise)
    const double share = lossy ? kept - kKeptNoise : kDeliveredShare * kept;
    if ((double)ns->rate_rcv >= share * asked) {
      // No queue and all that was sent arrived: the probe is not held to
      // the rate or to the mean the path delivered. But once a queue stood
      // above the target in the recent updates the path has shown its
      // ceiling: one step above the most it delivered. A larger step fills
      // the queue a whole RTT before the RTT shows it, and the rate then
      // swings between half the path and more than it; with no queue
      // seen (a rate that fell far, or a path that got faster) the rate
      // climbs freely.
      n = fmax(n, r * (1.0 + kProbeGain));
      if (queue_stood(e, b, s->queue))
        n = fmin(n, fmax(r, (1.0 + kPathHeadroom) * (double)get_win_max_rate(e) / kept));
      if (!heavy) return n;
    }
  }
  const double cap = (1.0 + kPathHeadroom) * path;
  // Heavy loss is overflow, of a bottleneck whose queue is too short to
  // show in the RTT: down to what gets through.
  if (heavy) return fmin(n, cap);
  return fmin(n, fmax(r, cap));
}

/* Keeps a lone low RTT sample from holding the base down for good: the
 * estimator's base is the lowest sample ever, and one sample below the path
 * (an answer stamped against a clock that stepped, say) makes a queue that
 * never drains, under which the rate falls to a fraction of the path and
 * stays there (the loss-adjusted term grows with it, so the validator's
 * variation index never settles either). A fall of at most half the target
 * queue is taken as found; a larger one is taken once a later RTT comes near
 * it, and otherwise the base goes back up to the lowest RTT seen since, at
 * most the base it fell from. */
void check_low_base(quib_rate_module* m) {
  laq_state* s = st(m);
  rtt_estimator* e = m->rtt;
  const float b = e->brtt;
  if (!isfinite(b)) return;
  const float known = s->watching ? s->low : s->base;
  if (!s->seen_base || b > known) {
    s->base = b;  // the first look, or the validator reset it
    s->seen_base = 1;
    s->watching = 0;
    return;
  }
  const double near = (double)s->queue / 2.0;
  if (b < known) {
    if (!s->watching && (double)s->base - b <= near) {
      s->base = b;
      return;
    }
    if (!s->watching) s->low_from = s->base;
    s->watching = 1;
    s->low = b;
    s->low_at = m->now;
    s->low_seen = INFINITY;
    return;
  }
  if (!s->watching) return;
  const int64_t since = usec_diff(m->now, s->low_at);
  if (since >= kLowSettleUs) s->low_seen = fminf(s->low_seen, e->last);
  if ((double)s->low_seen - s->low <= near) {
    s->base = s->low;  // borne out
    s->watching = 0;
    return;
  }
  if (since < kLowWatchUs) return;
  const float lifted = fminf(s->low_from, s->low_seen);
  RC_LOG(3, "%sbase RTT %.0f(ms) not seen again, back to %.0f(ms)", m->prefix, (double)s->low,
         (double)lifted);
  e->brtt = lifted;
  if (!(e->srtt >= e->brtt)) e->srtt = e->brtt;
  s->base = lifted;
  s->watching = 0;
}

/* Startup lasts six intervals plus the larger of six intervals and 1 s. */
double startup_window(uint32_t interval) {
  const double six = 6.0 * interval;
  return six + fmax(six, 1000000.0);
}

uint32_t laq_interval(const rtt_estimator* e, float queue) {
  return to_interval(fmin(((double)e->brtt + queue) * 1000.0, kMaxIntervalUs));
}

/* Startup updates twice per interval, but no more often than the
 * receiver's 25-ms rate window: what arrives answers the rate asked an RTT
 * earlier whatever the cadence, so the ramp, held to a multiple of what
 * arrived, climbs by that multiple per RTT instead of per two intervals,
 * and the full pipe shows an update sooner. */
uint32_t startup_interval(uint32_t interval) {
  return std::min(interval, std::max(kStartupMinIntervalUs, interval / 2));
}

}  // namespace

extern "C" void _rm_delay_laq_init(quib_rate_module* m) {
  if (init_settled(m)) return;
  const uint64_t c = m->params.capacity;
  resize(m);
  laq_state* s = st(m);
  if (m->net_stats) m->net_stats->TQ = s->queue;
  const uint32_t nominal = to_interval(((double)m->rtt->brtt + s->queue) * 1000.0);
  m->interval = startup_interval(nominal);
  uint64_t r = nominal < 200000 ? c / 1000 : nominal < 1000000 ? c / 100 : c / 10;
  if (r > kStartMax) r = kStartMax;
  if (r < RATE_FLOOR) r = RATE_FLOOR;
  if (r < m->params.min) r = m->params.min;
  m->rate = r;
  note_asked(s, m->now, r);
  s->step = (float)startup_step(m->interval, c, r, startup_window(nominal));
  s->startup = m->now;
  s->base = m->rtt->brtt;
  s->seen_base = 1;
  m->mode = RC_MODE_STARTUP;
  log_rate_init(m, s->step);
}

extern "C" void _rm_delay_laq_update(quib_rate_module* m, void* receiver) {
  (void)receiver;
  if (!m || !m->enabled || m->params.policy == RC_POLICY_FIXED) return;
  resize(m);
  check_low_base(m);
  laq_state* s = st(m);
  rtt_estimator* e = m->rtt;
  quib_rate_net_stats* ns = m->net_stats;
  const uint64_t c = m->params.capacity;
  const uint64_t r = m->rate;
  const double b = base_rtt(e);
  const bool startup = m->mode == RC_MODE_STARTUP;
  track_kept(m);
  // the lowest sample since the last update, and a fresh start for the next
  const double low_rtt = e->low > 0.0f ? (double)e->low : (double)e->srtt;
  e->low = 0.0f;
  double rtt = startup ? (double)e->srtt + e->laq : (double)e->rtt_p;
  if (!startup) {
    // The loss-adjusted queue counts in full only once the queue stands
    // above the target: loss while the queue is short is the path's own
    // (random) loss, not the queue overflowing, and holding the rate for it
    // only leaves the link idle.
    const double own = fmax(rtt - e->laq, b);
    const double w = fmin(fmax((own - b - s->queue) / s->queue, 0.0), 1.0);
    rtt = own + w * fmin((double)e->laq, own - b);
  }
  const double mm = rtt > b ? rtt : b;
  const double ratio = near_zero(mm) ? 1.0 : b / mm;
  const double qd = mm - b;
  e->loss_adjust = startup ? 0 : 1;

  const bool low = m->params.policy == RC_POLICY_LOW;
  switch_tcp_mode(m, mm, qd > 0 ? qd : 0, s->queue, s->quibin, s->quibout);
  fix_priority(m);
  if (ns) ns->TQ = s->queue;

  double a = 0, g = 0;
  uint64_t n;
  switch (m->mode) {
    case RC_MODE_CON:
    case RC_MODE_STARTUP:
      a = scaled_alpha(m, 2.0, s->alpha);
      // per interval of the path, whatever startup's cadence was
      g = fmin(safe_div(laq_interval(e, s->queue) / 1000.0, (double)s->queue * kGainDivisor, 0.5), 0.5);
      break;
    case RC_MODE_TCP:
      a = tcp_alpha(qd, mm, low);
      g = 0.5;
      break;
    default: RC_LOG(1, "%sfailed to update rate, mode=%d", m->prefix, m->mode); break;
  }
  if (m->mode == RC_MODE_CON || m->mode == RC_MODE_STARTUP || m->mode == RC_MODE_TCP) {
    e->prev_rtt = (float)mm;
    const double f = (1.0 - g) * r + g * (r * ratio + 1000.0 * a / mm);
    n = to_rate(f);
    if (m->mode == RC_MODE_STARTUP) {
      const double w = startup_window(laq_interval(e, s->queue));
      // Until the first data arrives (a session often opens before its
      // application writes) nothing says how fast the path is: the start
      // rate holds and the startup window has not begun.
      const bool waiting = ns && ns->rate_rcv_max == 0;
      if (waiting) s->startup = m->now;
      const double t = (double)usec_diff(m->now, s->startup);
      // Heavy loss, update after update: the bottleneck's queue overflows.
      const bool lossy = heavy_loss(ns);
      s->lossy = lossy ? s->lossy + 1 : 0;
      const bool full = qd >= s->queue || s->lossy >= kStartupLossUpdates;
      // Startup's own next rate, not the delay formula's, is what must stay
      // under the capacity: on a short path, before anything arrived, alpha
      // is sized by the capacity and alpha / RTT alone is above it, which
      // ended startup at its first update at the start rate.
      uint64_t up = 0;
      if (!full && t < w) {
        if ((double)s->step > (double)r) {
          s->step = (float)startup_step(m->interval, c, r, w - t);
          up = r > UINT64_MAX / 2 ? UINT64_MAX : 2 * r;
        } else {
          up = to_rate((double)r + s->step);
        }
        // at most three times what the path has delivered (the receive rate
        // trails the rate by an update or two), the start rate until then
        if (ns && ns->rate_rcv_max < UINT64_MAX / 3)
          up = std::min(up, std::max(3 * ns->rate_rcv_max, kStartMax));
      }
      if (up != 0 && (c == 0 || c > up)) {
        n = up;
      } else {
        m->mode = RC_MODE_CON;
        RC_LOG(4, "%sinitiate RC_MODE_CON", m->prefix);
        s->ended = m->now;
        s->peak = r;
        // The pipe is full: what it delivered is the rate to hold, not the
        // doubled one still on its way; the most of the recent windows, as
        // one window alone may fall in a pause of the receiving host, but
        // no more than was asked (a window above it is a burst).
        if (full && ns && ns->rate_rcv != 0) {
          const uint64_t got = std::min(std::max(ns->rate_rcv, to_rate(get_win_max_rate(e))), r);
          if (got < n) n = got;
          // and the path's rate from here on, not the mean of a ramp that
          // started far below it
          for (float& x : e->rate_hist) x = std::max(x, (float)got);
        }
      }
    } else if (m->mode == RC_MODE_CON) {
      n = to_rate(probe(m, (double)n, b, low_rtt));
    }
  } else {
    n = r / 2;
  }
  RC_LOG(5,
         "%srate_update t=%llu r=%llu f=%d TQ=%.1f alpha=%.2f gamma=%.4f C=%.2f srtt=%.2f "
         "brtt=%.2f rtt_p=%.2f artt=%.2f rate_snd=%llu rate_rcv=%llu rate_loss=%llu eta=%.6f",
         m->prefix, (unsigned long long)tv_time_tick(), (unsigned long long)n, m->mode, (double)s->queue, a,
         g, RC_TCP_CONST, (double)e->srtt, (double)e->brtt, (double)e->rtt_p, (double)e->laq,
         (unsigned long long)(ns ? ns->rate_snd : 0), (unsigned long long)(ns ? ns->rate_rcv : 0),
         (unsigned long long)(ns ? ns->rate_loss : 0), (double)e->eta);
  // At most halve or double per update, whatever the inputs.
  const uint64_t lo = r / 2;
  const uint64_t hi = r > UINT64_MAX / 2 ? UINT64_MAX : 2 * r;
  if (n < lo) n = lo;
  if (n > hi) n = hi;
  m->rate = bound_rate(n, m->params.target, m->params.min);
  note_asked(s, m->now, m->rate);
  m->interval = laq_interval(e, s->queue);
  if (m->mode == RC_MODE_STARTUP) m->interval = startup_interval(m->interval);
}

extern "C" void _rm_delay_laq_cleanup(quib_rate_module* m) { free_module(m); }

extern "C" int _rm_delay_laq_validate_brtt(quib_rate_module* m, brtt_validation* v) {
  if (!m || !m->priv || !m->rtt || !window_usable(v) || m->rate == 0) return 0;
  laq_state* s = st(m);
  rtt_estimator* e = m->rtt;
  v->alpha = s->alpha;
  v->queue = s->queue;
  const uint32_t srtt_ms = (uint32_t)e->srtt;
  if (v->candidate > srtt_ms) {
    RC_LOG(4, "%sInitial base rtt measurement readjustment from %u to %u. Current srtt=%5.2f var=%5.2f",
           m->prefix, v->candidate, srtt_ms, (double)e->srtt, (double)e->rttvar);
    v->candidate = srtt_ms;
  }
  const double rate = (double)m->rate;
  const double qd = (double)e->srtt - e->brtt + e->laq;
  if (window_push(m, v, rate, qd) != window_state::full) return 0;
  double varidx = 0, mean_qd = 0;
  window_stats(m, v, &varidx, &mean_qd);
  window_restart(v);
  const double rcv_max = m->net_stats ? (double)m->net_stats->rate_rcv_max : 0.0;
  if (!(varidx < v->threshold && mean_qd > s->queue && rate < rcv_max / 2.0)) return 0;

  const double cand = v->candidate;
  const double above = cand - e->brtt;
  if (2.0 * e->rttvar >= (double)e->srtt - cand && fabs(e->eta) < 0.02 && above > s->queue / 2.0) {
    RC_LOG(3, "%sbase RTT reset from %u(ms) to %u(ms), var=%.2f, eta=%.2f, etavar=%.2f", m->prefix,
           (unsigned)e->brtt, v->candidate, varidx, (double)e->eta, (double)e->etavar);
    e->laq = (float)fmax((double)e->laq + 2.0 * above, 0.0);
    e->brtt = (float)cand;
    m->rate = bound_rate(m->rate / 10, m->params.target, m->params.min);
    return 1;
  }
  if (above < s->queue / 2.0) {
    RC_LOG(4, "%sInitial base rtt measurement readjustment from %u to %u. Current srtt=%5.2f var=%5.2f",
           m->prefix, v->candidate, srtt_ms, (double)e->srtt, (double)e->rttvar);
    e->laq = (float)fmax((double)e->laq + e->srtt - cand, 0.0);
    v->candidate = srtt_ms;
  } else {
    RC_LOG(4, "%sInitial base rtt measurement readjustment from %u to %u. Current brtt=%5.2f var=%5.2f",
           m->prefix, v->candidate, (uint32_t)e->brtt, (double)e->brtt, (double)e->rttvar);
    v->candidate = (uint32_t)e->brtt;
  }
  return 0;
}

extern "C" quib_rate_module* quib_create_rm_delay_laq(const char* prefix, uint16_t on, rtt_estimator* rtt,
                                                      quib_rate_net_stats* ns, const quib_rate_params* params,
                                                      const struct timeval* time) {
  if (!params || !rtt) return nullptr;
  return new_module(
      prefix, RC_MODULE_NET, on, rtt, ns, nullptr, params, time, sizeof(laq_state),
      {_rm_delay_laq_init, _rm_delay_laq_update, _rm_delay_laq_cleanup, _rm_delay_laq_validate_brtt});
}
