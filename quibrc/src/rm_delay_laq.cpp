/*
 * Loss-adjusted-queue module (network algorithm "laq", the default): the
 * delay module's FAST-style update steered by the predicted RTT plus the
 * estimator's loss-adjusted queue term, a startup that ramps to the capacity
 * within a window of a few intervals, steps bounded to halving or doubling,
 * and its own base-RTT validator, which also moves the candidate.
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

struct laq_state {
  float alpha;            /* bits queued at capacity */
  float quibin;           /* leave TCP mode below queue x quibin */
  float quibout;          /* enter TCP mode above queue x quibout */
  float queue;            /* target queue, ms */
  float step;             /* startup increment per update, bps */
  struct timeval startup; /* when startup began */
};

constexpr double kMaxIntervalUs = 1000000.0;

laq_state* st(quib_rate_module* m) { return static_cast<laq_state*>(m->priv); }

void resize(quib_rate_module* m) {
  laq_state* s = st(m);
  const rtt_estimator* e = m->rtt;
  queue_sizing z = size_by_capacity(m->params.capacity, 40.0f);
  if (m->params.target_queue_mode == 2) {
    const double v = fmax(0.1 * e->brtt, 6.0 * e->rttvar);
    z.queue = (float)(ceil(v / 5.0) * 5.0);
    // a queue of 0 would leave alpha and the gain undefined
    if (!(z.queue >= 5.0f)) z.queue = 5.0f;
  }
  apply_sizing(m, s, z);
}

/* Startup lasts six intervals plus the larger of six intervals and 1 s. */
double startup_window(uint32_t interval) {
  const double six = 6.0 * interval;
  return six + fmax(six, 1000000.0);
}

uint32_t laq_interval(const rtt_estimator* e, float queue) {
  return to_interval(fmin(((double)e->brtt + queue) * 1000.0, kMaxIntervalUs));
}

}  // namespace

extern "C" void _rm_delay_laq_init(quib_rate_module* m) {
  if (init_settled(m)) return;
  const uint64_t c = m->params.capacity;
  resize(m);
  laq_state* s = st(m);
  if (m->net_stats) m->net_stats->TQ = s->queue;
  m->interval = to_interval(((double)m->rtt->brtt + s->queue) * 1000.0);
  uint64_t r = m->interval < 200000 ? c / 1000 : m->interval < 1000000 ? c / 100 : c / 10;
  if (r < RATE_FLOOR) r = RATE_FLOOR;
  if (r < m->params.min) r = m->params.min;
  m->rate = r;
  s->step = (float)startup_step(m->interval, c, r, startup_window(m->interval));
  s->startup = m->now;
  m->mode = RC_MODE_STARTUP;
  log_rate_init(m, s->step);
}

extern "C" void _rm_delay_laq_update(quib_rate_module* m, void* receiver) {
  (void)receiver;
  if (!m || !m->enabled || m->params.policy == RC_POLICY_FIXED) return;
  resize(m);
  laq_state* s = st(m);
  rtt_estimator* e = m->rtt;
  quib_rate_net_stats* ns = m->net_stats;
  const uint64_t c = m->params.capacity;
  const uint64_t r = m->rate;
  const double b = base_rtt(e);
  const bool startup = m->mode == RC_MODE_STARTUP;
  const double rtt = startup ? (double)e->srtt + e->laq : (double)e->rtt_p;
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
      g = fmin(safe_div(m->interval / 1000.0, (double)s->queue * 50.0, 0.5), 0.5);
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
      const double w = startup_window(m->interval);
      const double t = (double)usec_diff(m->now, s->startup);
      if (r < n && t < w && (c == 0 || c > n)) {
        if ((double)s->step > (double)r) {
          s->step = (float)startup_step(m->interval, c, r, w - t);
          n = r > UINT64_MAX / 2 ? UINT64_MAX : 2 * r;
        } else {
          n = to_rate((double)r + s->step);
        }
      } else {
        m->mode = RC_MODE_CON;
        RC_LOG(4, "%sinitiate RC_MODE_CON", m->prefix);
      }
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
  m->interval = laq_interval(e, s->queue);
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
