/*
 * Alpha module (network algorithm "alpha"): startup from the receive rate,
 * slow start at a multiple of it, a base-RTT measurement phase at a
 * thousandth of the peak receive rate, then a delay-based steady mode that
 * tracks its own queue target, smooths the rate over two terms and bounds
 * the step by the bottleneck rate its queue volume implies.
 * Inputs: the receiver's network estimator, net stats and params. Runs under
 * the receiver's socket mutex with the time the receiver injects in `now`.
 */
#include <math.h>
#include <stdlib.h>

#include "quib_rate_api.h"
#include "rc_internal.h"
#include "rm_modules.h"

using namespace quibrc;

namespace {

// Zero-filled at creation, and a zero counter marks the first update of its phase, when the
// phase's start time is taken. a0 and t carry the smoothing from one update to the next.
struct adv_state {
  float a, a0, g, t;    /* alpha (bits), queue volume (bits), gamma, trend (bps) */
  float queue;          /* ms */
  float step;           /* startup increment, bps */
  float G, G33, G5, G8; /* queue target (ms) and fractions, for logs */
  int32_t brtt_count, con_count, ss_count;
  struct timeval startup, ss_start, brtt_start;
};

// Compared with >=, so a rate of exactly 10 Mbps still counts as small.
constexpr double kBigRate = 10000001.0;

adv_state* st(quib_rate_module* m) { return static_cast<adv_state*>(m->priv); }

void size_alpha(quib_rate_module* m) {
  adv_state* s = st(m);
  s->a = (float)((double)m->params.capacity * 10.0 / 1000.0 / 40.0);
  s->queue = 10.0f;
  RC_LOG(5, "%sAlpha updated, new alpha=%.1f new queue=%.1f", m->prefix, (double)s->a, (double)s->queue);
}

/* One update of the steady and startup modes; returns the proposed rate. */
double update_con(quib_rate_module* m, adv_state* s) {
  rtt_estimator* e = m->rtt;
  const quib_rate_net_stats* ns = m->net_stats;
  const double c = (double)m->params.capacity;
  const double r = (double)m->rate;
  const double ri = (double)ns->rate_rcv_inst;
  const double rmax = (double)ns->rate_rcv_inst_max;
  const double b = base_rtt(e);
  const double u = e->max;
  const bool startup = m->mode == RC_MODE_STARTUP;
  const bool steady = !startup;

  // Startup works on the smoothed RTT, steady mode on the predicted one. Raising it to at least b
  // keeps the queueing delay f0 from going negative.
  const double rtt = startup ? e->srtt : e->rtt_p;
  const double ee = rtt > b ? rtt : b;
  const double z = (b > 200 && steady) ? (double)e->last : ee;
  const double f0 = fmax(0.0, z - b);
  // The 600 ms limit affects only f, which is later compared with half of G; dp below comes from
  // the unlimited f0.
  const double f = (f0 > 600 && steady && r >= kBigRate) ? 600.0 : f0;
  const bool big = c >= kBigRate;
  const double h = big ? ee - 3.0 : ee;
  const double dp = big ? f0 - 3.0 : f0;
  fix_priority(m);

  // The first call only starts the clock and asks for the floor rate. Startup and steady mode
  // share con_count, so steady mode does not come through here again.
  if (s->con_count++ == 0) {
    s->startup = m->now;
    s->G = s->G33 = s->G5 = s->G8 = 0;
    return (double)RATE_FLOOR;
  }

  double ap = scaled_alpha(m, 2.0, s->a);
  // Half the bits that rmax delivers in the RTT spread u - b: 20 ms at 10 Mbps gives 100000 bits.
  // It can only lower alpha, and l below keeps at least 5000 bits.
  const double eb = 0.5 * (u - b) * rmax / 1000.0;
  if (steady && rmax != 0 && eb < ap && u - b > 10) ap = eb;
  const double l = fmax(5000.0, ap);

  // Clamps the midpoint of u and b to 9 to 10 ms above b. With b 50 and u 80 the midpoint 65 is
  // cut to 60, so bq is 10; a base above 200 ms gets 3 ms more.
  const double nq = fmax(b + 9.0, fmin(b + 10.0, (u + b) / 2.0));
  const double br = b > 200 ? nq + 3.0 : nq;
  const double bq = br - b;

  double d_cap = 2.5, ar = 2.5;
  if (r != 0 && c != 0) {
    d_cap = 1000.0 * l / c;
    // Milliseconds needed to send l bits: 5000 bits at 1 Mbps take 5 ms. The added 56000 keeps the
    // divisor above zero while nothing has been received.
    ar = startup ? d_cap : 1000.0 * l / (rmax + 56000.0);
  }
  const double G = bq + ar;

  // With rmax above 5 Mbps, b 50 and bq 10 give 50 / 400 = 0.125. The halving below comes after
  // the clamp, so g can go down to 0.05.
  double g0 = rmax > 5000000.0 ? safe_div(b, bq * 40.0, 1.0) : (b - 12000000.0 / (c + 1.0)) / 2000.0;
  double g = fmin(fmax(g0, 0.1), 1.0);
  if ((b > 200 || c > 200000000.0) && rmax > 5000000.0) g /= 2.0;
  RC_LOG(5, "%srate_update_con, alpha = %.1f, gamma =%.1f", m->prefix, l, g);

  const double q = r;
  double sv, d;
  // The target volume sv and the measured delay d must be in the same terms, since p subtracts one
  // from the other: the first case counts the whole RTT on both sides, the second only the
  // queueing part.
  if (d_cap < 2.5 || big) {
    sv = br * q / 1000.0 + l;
    d = h;
  } else {
    sv = bq * q / 1000.0 + l;
    d = dp;
  }
  // Moves 1.1 times the way to sv, a slight overshoot: from 1000 towards 200 it lands on 120. The
  // 0.45 floor takes over once the old a0 exceeds 6.5 times sv.
  const double a0 = fmax(0.45 * sv, (double)s->a0 + 1.1 * (sv - s->a0));
  const double p = a0 - q * d / 1000.0;
  const double gpe = 1000.0 * g * p / ee;
  const double v = 450.0 * g * p / ee;
  const double w = (double)s->t + 2.0 * (gpe - s->t);
  // The larger term softens a sudden fall: with an old t of 100 and gpe at -100, w is -300 but v
  // is -45, so t becomes -45.
  const double t = fmax(v, w);
  const double rb = d > 0 ? 1000.0 * a0 / d : 0.0;
  const double w9 = 0.9f;
  const double sp = w9 * t + (1.0 - w9) * gpe + q;
  // rb is the rate at which a0 bits take d ms. The limit of 10.1 times sp keeps the result between
  // about 0.909 and 1.01 times sp, however far off rb is.
  double fr = (0.5 * G < f && rb > 0 && rb < 10.1 * sp) ? 1.01 * sp - 0.01 * rb : sp;

  if (startup) {
    const double target = (double)m->params.target;
    const double T = (b > 0 && ee > 2.0 * b) ? 4000000.0 : 2000000.0;
    // The first exit needs both signs of a full pipe: the formula no longer raises the rate, and
    // the delay beyond br already holds l bits.
    if (fr <= r && l <= (ee - br) * r / 1000.0) {
      m->mode = RC_MODE_SS;
    } else if (fr >= 1.02 * target) {
      m->mode = RC_MODE_SS;
    } else if ((double)usec_diff(m->now, s->startup) >= T && s->con_count > 5) {
      m->mode = RC_MODE_SS;
    } else if (c != 0 && fr >= 0.9 * c) {
      m->mode = RC_MODE_SS;
    } else if (usec_diff(m->now, m->last_update) >= 10001) {
      // While no exit applies, the linear ramp replaces the formula's rate. con_count rises a
      // second time here, so the count of 5 above is passed on the fourth update.
      fr = fmin(5.0 * (r + ri + (double)RATE_FLOOR), r + s->step);
      s->con_count++;
      const double plr = ri != 0 ? ns->loss_pct : 0.0;
      const double od = ri != 0 ? r / ri : 0.0;
      RC_LOG(3,
             "Startup mode: c=%d f=%d g=%.2f a0=%.2f a=%.2f plr=%.2f od=%.2f b=%.1f s=%.1f "
             "r_u=%llu rcv=%.1f",
             s->con_count, m->mode, g, a0, l, plr, od, (double)e->brtt, (double)e->srtt,
             (unsigned long long)m->rate, ri);
    }
  }

  s->a = (float)l;
  s->a0 = (float)a0;
  s->g = (float)g;
  s->t = (float)t;
  s->G = (float)G;
  s->G33 = (float)(0.33 * G);
  s->G5 = (float)(0.5 * G);
  s->G8 = (float)(0.8 * G);
  RC_LOG(5,
         "%srate_update_con f=%d g=%.2f a0=%.1f a=%.1f packet_loss_ratio=%.2f od=%.2f b=%.1f "
         "s=%.1f rate=%.1f rcv=%llu lst=%llu d=%.1f m=%.1f drs=%.1f dqs=%.1f bq=%.1f br=%.1f "
         "ar=%.1f at=%.1f od=%.1f dr=%.3f eb=%1.f",
         m->prefix, m->mode, g, a0, l, (double)ns->loss_pct, ri != 0 ? r / ri : 0.0, (double)e->brtt,
         (double)e->srtt, fr, (unsigned long long)ri, (unsigned long long)ns->rate_loss, d, ee, f, dp, bq, br,
         ar, (double)s->G5, ri != 0 ? r / ri : 0.0, rb, eb);
  return fr;
}

}  // namespace

extern "C" void _rm_adv_generic_init(quib_rate_module* m) {
  if (init_settled(m)) return;
  const uint64_t c = m->params.capacity;
  adv_state* s = st(m);
  size_alpha(m);
  // The divisor grows with the capacity, so 5, 10 and 20 Mbps all start at 10 kbps before the
  // minimum and the floor are applied.
  uint64_t r = c < 5000001ULL ? c / 500 : c < 10000001ULL ? c / 1000 : c / 2000;
  if (r < m->params.min) r = m->params.min;
  if (r < RATE_FLOOR) r = RATE_FLOOR;
  m->rate = r;
  m->interval = to_interval(((double)m->rtt->brtt + 10.0) * 1000.0);
  // Needs the interval set just above. At 60 ms per update, going from 10 kbps to 10 Mbps in 2 s
  // takes steps of 299700 bps.
  s->step = (float)startup_step(m->interval, c, r, 2000000.0);
  m->mode = RC_MODE_STARTUP;
  RC_LOG(3,
         "RATE init mode=%d target=%llu min=%llu policy=%u rate_current=%llu r_step=%.1f "
         "aggressiveness=%.2f, update_interval=%u",
         m->mode, (unsigned long long)m->params.target, (unsigned long long)m->params.min, m->params.policy,
         (unsigned long long)m->rate, (double)s->step, m->params.aggressiveness / 1000.0, m->interval / 1000);
}

extern "C" void _rm_adv_generic_update(quib_rate_module* m, void* receiver) {
  (void)receiver;
  if (!m || !m->enabled || m->params.policy == RC_POLICY_FIXED || !m->net_stats) return;
  adv_state* s = st(m);
  rtt_estimator* e = m->rtt;
  const quib_rate_net_stats* ns = m->net_stats;
  s->a = (float)((double)m->params.capacity / 4000.0);
  s->queue = 10.0f;
  RC_LOG(5, "%sAlpha updated, new alpha=%.1f new queue=%.1f", m->prefix, (double)s->a, (double)s->queue);
  const double rmax = (double)ns->rate_rcv_inst_max;
  double n;
  // Modes advance one way, from startup through SS and BRTT to CON. A mode set here governs the
  // next update, while this one still finishes with the rate n chosen below.
  switch (m->mode) {
    case RC_MODE_SS:
      if (s->ss_count == 0) s->ss_start = m->now;
      n = e->srtt > 2.0 * e->brtt ? 2.0 * rmax : 10.0 * (double)ns->rate_rcv_inst;
      // Both conditions must hold, so long update intervals cannot end the phase on too few
      // updates, nor short ones too early.
      if (++s->ss_count >= 6 && usec_diff(m->now, s->ss_start) >= 2000001) m->mode = RC_MODE_BRTT;
      RC_LOG(3, "rate_update_ss: c=%d m=%d g=%.2f a0=%.2f a=%.2f b=%.1f s=%.1f r_u=%llu rcv=%llu",
             s->ss_count, m->mode, (double)s->g, (double)s->a0, (double)s->a, (double)e->brtt,
             (double)e->srtt, (unsigned long long)m->rate, (unsigned long long)ns->rate_rcv_inst);
      break;
    case RC_MODE_BRTT:
      if (s->brtt_count == 0) s->brtt_start = m->now;
      // Sending almost nothing lets the queue drain, so that RTT samples can come down to the
      // path's own delay.
      n = rmax * 0.001;
      if (++s->brtt_count >= 6 && usec_diff(m->now, s->brtt_start) >= 1000001) {
        m->mode = RC_MODE_CON;
        // update_con builds on the current rate, so steady mode starts from the peak receive rate
        // instead of climbing from the drained one.
        n = rmax;
      }
      RC_LOG(3, "rate_update_brtt: c=%d, f=%d g=%.2f a0=%.2f a=%.2f b=%.1f s=%.1f r_u=%llu rcv=%llu",
             s->brtt_count, m->mode, (double)s->g, (double)s->a0, (double)s->a, (double)e->brtt,
             (double)e->srtt, (unsigned long long)m->rate, (unsigned long long)ns->rate_rcv_inst);
      break;
    case RC_MODE_CON:
    case RC_MODE_STARTUP: n = update_con(m, s); break;
    default: RC_LOG(1, "%sfailed to update rate, unknown mode %d", m->prefix, m->mode); return;
  }

  e->prev_rtt = (e->brtt > 200 && m->mode == RC_MODE_CON) ? e->last : e->srtt;
  // Up to 2% above the target stands; beyond it small rates keep the 2%.
  const double target = (double)m->params.target;
  const double cap = 1.02 * target;
  // With a 500 kbps target, 600 kbps is cut to 510 kbps; with a 2 Mbps target, 5 Mbps is cut to 2
  // Mbps. NaN fails both comparisons and takes the target.
  if (!(n <= cap)) n = n < 1000000.0 ? cap : target;  // NaN too
  uint64_t rate = to_rate(n);
  // Applied after the target, so a minimum or floor above the target wins.
  if (rate < m->params.min) rate = m->params.min;
  if (rate < RATE_FLOOR) rate = RATE_FLOOR;
  m->rate = rate;
  RC_LOG(5, "%srate_update mode=%d rmax=%llu rmin=%llu rate=%llu", m->prefix, m->mode,
         (unsigned long long)m->params.target, (unsigned long long)m->params.min,
         (unsigned long long)m->rate);
  // SS and BRTT do not compute G and keep the last one from startup. A 50 ms base with G at 15
  // gives 65 ms.
  m->interval = to_interval(((double)e->brtt + s->G) * 1000.0);
}

extern "C" void _rm_adv_generic_cleanup(quib_rate_module* m) { free_module(m); }

extern "C" quib_rate_module* quib_create_rm_adv_generic(const char* prefix, uint16_t on, rtt_estimator* rtt,
                                                        quib_rate_net_stats* ns,
                                                        const quib_rate_params* params,
                                                        const struct timeval* time) {
  // Both are dereferenced later without a check, whereas a null ns only makes each update return
  // early.
  if (!params || !rtt) return nullptr;
  return new_module(prefix, RC_MODULE_NET, on, rtt, ns, nullptr, params, time, sizeof(adv_state),
                    {_rm_adv_generic_init, _rm_adv_generic_update, _rm_adv_generic_cleanup, nullptr});
}
