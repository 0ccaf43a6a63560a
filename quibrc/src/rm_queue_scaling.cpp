/*
 * Queue-scaling module (network algorithm "queue"): a FAST-style update whose
 * queue term grows with how far the current rate runs ahead of the measured
 * receive rate, a credit sigmoid that lets alpha grow from the largest queue
 * seen towards the configured alpha, a startup that follows the receive rate,
 * and two envelopes: at most halving per update and at most five times the
 * measured receive rates.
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

// Startup tests the stored step for equality with this value, so both are floats and compare
// exactly.
constexpr float kStepUnset = (float)RATE_FLOOR;

struct qs_state {
  float alpha, quibin, quibout, queue; /* bits; factors; ms */
  float step;                          /* startup step (bps); RATE_FLOOR until computed */
  uint32_t started;
  struct timeval last_diag;   /* last diagnostic line */
  // Grows only in RC_MODE_CON and stops once the sigmoid reaches 0.99; a change of mode does not
  // set it back.
  uint64_t credit;            /* sigmoid credit, starts at 1 */
  uint64_t prev_startup_rate; /* startup rate of the previous update */
  struct timeval last_step;   /* last step computation */
  // Kept from the last update with a non-zero rate_rcv_inst, so an empty window does not drag the
  // smoothing down.
  float last_ri;              /* rate_rcv_inst of the previous update */
};

qs_state* st(quib_rate_module* m) { return static_cast<qs_state*>(m->priv); }

void resize(quib_rate_module* m) {
  qs_state* s = st(m);
  const queue_sizing z = size_by_capacity(m->params.capacity, 80.0f);
  apply_sizing(m, s, z, m->params.capacity);
}

/* Two arctangent approximations, blended. */
double atan_a1(double y) { return 0.7854 * y - y * (y - 1.0) * (0.2447 + 0.0663 * y); }
double atan_a2(double y) { return (0.4378497304 * y * y + 1.6867629106) * y / (y * y + 1.6867633134); }

}  // namespace

extern "C" void _rm_queue_scaling_init(quib_rate_module* m) {
  if (init_settled(m)) return;
  resize(m);
  qs_state* s = st(m);
  // A capacity of 100 Mbit/s starts at 100 kbit/s; a capacity of 0 ends up at the minimum or the
  // floor, whichever is higher.
  uint64_t r = m->params.capacity / 1000;
  if (r < m->params.min) r = m->params.min;
  if (r < RATE_FLOOR) r = RATE_FLOOR;
  m->rate = r;
  m->interval = to_interval(((double)m->rtt->brtt + s->queue) * 1000.0);
  s->step = kStepUnset;
  m->mode = RC_MODE_STARTUP;
  log_rate_init(m, s->step);
}

extern "C" void _rm_queue_scaling_update(quib_rate_module* m, void* receiver) {
  (void)receiver;
  if (!m || !m->enabled || m->params.policy == RC_POLICY_FIXED || !m->net_stats) return;
  resize(m);
  qs_state* s = st(m);
  rtt_estimator* e = m->rtt;
  const quib_rate_net_stats* ns = m->net_stats;
  const uint64_t c = m->params.capacity;
  const uint64_t r = m->rate;
  const double ri = (double)ns->rate_rcv_inst;
  const uint64_t rs = ns->rs;
  if (!s->started) {
    s->started = 1;
    s->last_diag = m->now;
  }
  const double b = base_rtt(e);
  const double rtt = m->mode == RC_MODE_STARTUP ? e->srtt : e->rtt_p;
  // Written so that a NaN RTT falls back to the base, which leaves a queueing delay of 0.
  const double mm = rtt > b ? rtt : b;
  const double qd = mm - b;
  // A dead band, not an offset: 2.9 ms gives 0, 3.0 ms counts in full.
  const double drtt = qd >= 3.0 ? qd : 0.0;

  double od1 = 1, od2 = 1, nqd = 1, nqdp = 1, amp = 1, drttp = drtt;
  // With nothing received the ratios would divide by zero; the factors stay 1 and drttp stays the
  // plain drtt.
  if (ri != 0) {
    const double sm = s->last_ri > 0 ? 0.75 * s->last_ri + 0.25 * ri : ri;
    od2 = r / sm;
    // A rate equal to the smoothed receive rate gives 2. The bounds are met at about 0.35 and 256
    // times that receive rate.
    nqd = log2(od2) + 2.0;
    if (!(nqd >= 0.5)) nqd = 0.5;  // also a rate of 0
    if (nqd > 10.0) nqd = 10.0;
    const double y = nqd >= 1.0 ? log2(nqd) : 1.0;
    nqdp = 1.25663706 * (0.15 * atan_a1(y) + 0.85 * atan_a2(y));
    const double q = ns->qos;
    // Equal rates give y = 1, an exponent near 0.99 and, with qos 0, an amp of about 1.99. The qos
    // polynomial falls from 0.999 at 0 to 0.541 at 1, which softens the queue term.
    amp = pow(nqd, nqdp) * ((36791.68 * q * q - 495580.72) * q * q + 999403.07) / 1000000.0;
    // A sixth of the target queue is added before scaling, so even at a drtt of 0 there is a queue
    // term to balance alpha.
    drttp = (s->queue / 6.0 + drtt) * amp;
    s->last_ri = (float)ri;
    od1 = ((double)r + (double)ns->rate_loss + ri) / ri / 2.0;
  }

  const bool low = m->params.policy == RC_POLICY_LOW;
  switch_tcp_mode(m, mm, drtt, s->queue, s->quibin, s->quibout);
  fix_priority(m);

  double a = 0, g = 0, n = 0;
  bool failed = false;
  const double g_fast = fmin(safe_div(b, (double)s->queue * 50.0, 0.5), 0.5);
  switch (m->mode) {
    case RC_MODE_STARTUP:
      a = scaled_alpha(m, 2.0, s->alpha);
      g = g_fast;
      break;
    case RC_MODE_CON: {
      const double ap = scaled_alpha(m, 2.0, s->alpha);
      const double dmax = fmax(b + 1.0, (double)e->max) - b;
      // A quarter of the bits that the largest queue seen held at the peak receive rate: 100
      // Mbit/s and 20 ms give 500000 bits. dmax is at least 1 ms.
      const double ad = (double)ns->rate_rcv_inst_max * dmax / 4000.0;
      const double x = fmax(0.02, b / 5000.0) * (double)s->credit;
      // Runs from 0 towards 1. With a base RTT up to 100 ms each credit adds 0.02 to x, so 0.99
      // takes about 660 updates; a base of 200 ms takes half as many.
      const double sig = 2.0 * (1.0 / (1.0 + exp(-0.4 * x)) - 0.5);
      if (sig < 0.99) s->credit++;
      a = ad < ap ? ad + sig * (ap - ad) : ap;
      g = g_fast;
      break;
    }
    case RC_MODE_TCP:
      a = tcp_alpha(qd, mm, low);
      g = 0.5;
      break;
    default:
      RC_LOG(1, "%sfailed to update rate, mode=%d", m->prefix, m->mode);
      // n stays 0 here, so the limits further down turn an unknown mode into a halved rate, unless
      // the minimum is higher or the receive rate caps it lower.
      failed = true;
      break;
  }

  if (!failed) {
    e->prev_rtt = (float)mm;
    // Turns bits into a rate change: a gain of 0.1 over 50 ms gives 2 per second, so 1000000 bits
    // of alpha beyond the queued bits add 2 Mbit/s.
    const double h = 1000.0 * g / mm;
    if (m->mode == RC_MODE_STARTUP) {
      n = r + h * (a - drtt * r / 1000.0);
    } else {
      const double f = r + h * (a - drttp * r / 1000.0);
      // NaN fails this test as well and takes the fallback; only a negative result also moves the
      // module out of TCP mode.
      if (fabs(mm) > RC_EPS && f > 0) {
        n = f;
      } else {
        n = (double)rs;
        if (f < 0) m->mode = RC_MODE_CON;
      }
    }
    if (m->mode == RC_MODE_STARTUP) {
      const uint64_t nn = to_rate(n);
      const double sstep = s->step;
      // Startup goes on while the formula stays under the capacity (0 means no limit) and asks for
      // a rise smaller than one step, or no step exists yet. The formula only decides this; the
      // rate comes from np.
      if (((nn > r && sstep > (double)(nn - r)) || sstep == kStepUnset) && (c == 0 || nn < c)) {
        RC_LOG(4,
               "%sIn STARTUP mode: n=%llu c=%llu rs=%llu ru=%llu r=%llu d=%1.f r_s= %1.f a=%1.f "
               "g=%.3f srtt=%.1f drttp=%.1f m=%d",
               m->prefix, (unsigned long long)nn, (unsigned long long)r, (unsigned long long)rs,
               (unsigned long long)ns->rate_rcv, (unsigned long long)ri, n - (double)r, sstep, a, g, mm,
               drttp, 2);
        // ten receive rates plus ten floor rates
        const double rcv10 = 10.0 * (double)ns->rate_rcv + 10.0 * RATE_FLOOR;
        const uint64_t np = to_rate(rcv10);
        // A falling receive rate ends startup, yet this update still uses np.
        if (np < s->prev_startup_rate) m->mode = RC_MODE_CON;
        s->prev_startup_rate = np;
        if (usec_diff(m->now, s->last_step) >= 1001) {
          s->step = (float)startup_step(m->interval, c, r, 2000000.0);
          s->last_step = m->now;
        }
        n = (double)np;
      } else {
        m->mode = RC_MODE_CON;
        RC_LOG(4,
               "%sExiting STARTUP mode: n=%llu c=%llu rs=%llu ru=%llu r=%llu d=%1.f r_s= %1.f "
               "a=%1.f g=%.3f srtt=%.1f drttp=%.1f m=%d",
               m->prefix, (unsigned long long)nn, (unsigned long long)r, (unsigned long long)rs,
               (unsigned long long)ns->rate_rcv, (unsigned long long)ri, n - (double)r, sstep, a, g, mm,
               drttp, 2);
        n = (double)r + sstep;
      }
    }
    if (usec_diff(m->now, s->last_diag) > 1000000) {
      RC_LOG(4,
             "%sc=%llu r=%llu rc=%llu qos=%.3f od1=%.2f od2=%.2f nqd=%.2f a=%1.f g=%.3f brtt=%1.f "
             "rtt=%1.f nqdp=%.1f amp=%.1f credit=%llu srtt=%.1f drtt=%.1f drttp=%.1f s1=%1.f "
             "s2=%.2f rex=%d ring=%d",
             m->prefix, (unsigned long long)r, (unsigned long long)ri, (unsigned long long)rs,
             (double)ns->qos, od1, od2, nqd, a, g, b, (double)e->last, nqdp, amp,
             (unsigned long long)s->credit, mm, drtt, drttp, (double)ns->s1, (double)ns->s2, 0, 0);
      s->last_diag = m->now;
    }
    RC_LOG(5, "%srate_update r=%llu f=%d alpha=%.2f gamma=%.4f C=%.2f srtt=%.2f brtt=%.2f rtt=%.2f",
           m->prefix, (unsigned long long)to_rate(n), m->mode, a, g, RC_TCP_CONST, (double)e->srtt,
           (double)e->brtt, (double)e->last);
  }

  uint64_t nr = to_rate(n);
  if (nr > m->params.target) nr = m->params.target;
  if (nr < m->params.min) nr = m->params.min;
  if (nr < r / 2) {
    RC_LOG(4, "%sRATE capped by exponential MD envelop: rs=%llu r=%llu n=%llu c=%llu", m->prefix,
           (unsigned long long)rs, (unsigned long long)ri, (unsigned long long)(r / 2),
           (unsigned long long)r);
    nr = r / 2;
  }
  // Needed after the halving limit: half of a rate close to the floor lies below it.
  if (nr < RATE_FLOOR) nr = RATE_FLOOR;
  const double fc = 5.0 * ((double)ns->rate_rcv + (double)rs + ri) + 5.0 * RATE_FLOOR;
  // Receive rates of 2 Mbit/s each allow 30 Mbit/s plus five floor rates. Skipped while rate_rcv
  // is 0, when the cap could shrink to five floor rates.
  if ((double)nr > fc && ns->rate_rcv != 0) {
    RC_LOG(4, "%sRATE capped by flow control envelop: rs=%llu r=%llu n=%llu c=%llu", m->prefix,
           (unsigned long long)rs, (unsigned long long)ri, (unsigned long long)to_rate(fc),
           (unsigned long long)r);
    nr = to_rate(fc);
  }
  // The halving envelope yields to a lowered target.
  m->rate = bound_rate(nr, m->params.target, m->params.min);
  m->interval = to_interval(((double)e->brtt + s->queue) * 1000.0);
}

extern "C" void _rm_queue_scaling_cleanup(quib_rate_module* m) { free_module(m); }

extern "C" quib_rate_module* quib_create_rm_queue_scaling(const char* prefix, uint16_t on, rtt_estimator* rtt,
                                                          quib_rate_net_stats* ns,
                                                          const quib_rate_params* params,
                                                          const struct timeval* time) {
  // ns may be null: the module is still created, but its updates return at once.
  if (!params || !rtt) return nullptr;
  quib_rate_module* m =
      new_module(prefix, RC_MODULE_NET, on, rtt, ns, nullptr, params, time, sizeof(qs_state),
                 {_rm_queue_scaling_init, _rm_queue_scaling_update, _rm_queue_scaling_cleanup, nullptr});
  if (m) st(m)->credit = 1;
  return m;
}
