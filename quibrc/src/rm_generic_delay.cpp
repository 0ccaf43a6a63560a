/*
 * Delay module (network algorithm "delay"): a FAST-style update that mixes
 * the current rate with the rate keeping alpha bits queued at the current
 * RTT, a linear startup towards the capacity, a TCP-like mode for the low
 * policy, and the generic base-RTT validator.
 * Inputs: the receiver's network estimator and negotiated params. Runs under
 * the receiver's socket mutex with the time the receiver injects in `now`.
 */
#include <math.h>
#include <stdlib.h>

#include "quib_rate_api.h"
#include "rc_internal.h"
#include "rm_modules.h"

using namespace quibrc;

namespace {

struct delay_state {
  float alpha;   /* bits queued at capacity */
  float quibin;  /* leave TCP mode below queue x quibin */
  float quibout; /* enter TCP mode above queue x quibout */
  float queue;   /* target queue, ms */
  float step;    /* startup increment per update, bps */
};

delay_state* st(quib_rate_module* m) { return static_cast<delay_state*>(m->priv); }

void resize(quib_rate_module* m) {
  delay_state* s = st(m);
  const rtt_estimator* e = m->rtt;
  queue_sizing z = size_by_capacity(m->params.capacity, 40.0f);
  if (m->params.target_queue_mode == 2) {
    if (e->eta > 0.25f) {
      z.queue = 5.0f;
    } else {
      const double v = fmax(6.0 * e->rttvar, 0.1 * e->brtt);
      z.queue = (float)(ceil(v / 5.0) * 5.0);
    }
    // a queue of 0 would leave alpha and the gain undefined
    if (!(z.queue >= 5.0f)) z.queue = 5.0f;
  }
  apply_sizing(m, s, z, m->params.capacity);
}

}  // namespace

extern "C" void _rm_delay_generic_init(quib_rate_module* m) {
  if (init_settled(m)) return;
  const uint64_t c = m->params.capacity;
  resize(m);
  delay_state* s = st(m);
  m->interval = to_interval(((double)m->rtt->brtt + s->queue) * 1000.0);
  uint64_t r = c / 10;
  if (r < m->params.min) r = m->params.min;
  if (r < RATE_FLOOR) r = RATE_FLOOR;
  m->rate = r;
  s->step = (float)startup_step(m->interval, c, r, 2000000.0);
  m->mode = RC_MODE_STARTUP;
  log_rate_init(m, s->step);
}

extern "C" void _rm_delay_generic_update(quib_rate_module* m, void* receiver) {
  (void)receiver;
  if (!m || !m->enabled || m->params.policy == RC_POLICY_FIXED) return;
  resize(m);
  delay_state* s = st(m);
  rtt_estimator* e = m->rtt;
  const uint64_t c = m->params.capacity;
  const uint64_t r = m->rate;
  const double b = base_rtt(e);
  const double rtt = m->mode == RC_MODE_STARTUP ? e->srtt : e->rtt_p;
  const double mm = rtt > b ? rtt : b;
  const double ratio = near_zero(mm) ? 1.0 : b / mm;
  const double qd = mm - b;

  const bool low = m->params.policy == RC_POLICY_LOW;
  switch_tcp_mode(m, mm, qd > 0 ? qd : 0, s->queue, s->quibin, s->quibout);
  fix_priority(m);

  double a = 0, g = 0;
  uint64_t n = 0;
  bool failed = false;
  switch (m->mode) {
    case RC_MODE_CON:
    case RC_MODE_STARTUP:
      a = scaled_alpha(m, 2.0, s->alpha);
      g = fmin(safe_div(b, (double)s->queue * 50.0, 0.5), 0.5);
      break;
    case RC_MODE_TCP:
      a = tcp_alpha(qd, mm, low);
      g = 0.5;
      break;
    default:
      RC_LOG(1, "%sfailed to update rate, mode=%d", m->prefix, m->mode);
      n = m->params.min;
      failed = true;
      break;
  }
  if (!failed) {
    e->prev_rtt = (float)mm;
    const double f = (1.0 - g) * r + g * (r * ratio + 1000.0 * a / mm);
    n = to_rate(f);
    if (m->mode == RC_MODE_STARTUP) {
      if (r < n && (double)s->step > (double)(n - r)) {
        if (c == 0 || c > n)
          n = to_rate((double)r + s->step);
        else
          m->mode = RC_MODE_CON;
      } else {
        m->mode = RC_MODE_CON;
      }
    }
  }
  RC_LOG(5,
         "%srate_update t=%llu r=%llu f=%d alpha=%.2f gamma=%.4f C=%.2f srtt=%.2f brtt=%.2f "
         "rtt_p=%.2f eta=%10.5e",
         m->prefix, (unsigned long long)tv_time_tick(), (unsigned long long)n, m->mode, a, g, RC_TCP_CONST,
         (double)e->srtt, (double)e->brtt, (double)e->rtt_p, (double)e->eta);
  m->rate = bound_rate(n, m->params.target, m->params.min);
  m->interval = to_interval(((double)e->brtt + s->queue) * 1000.0);
}

extern "C" void _rm_delay_generic_cleanup(quib_rate_module* m) { free_module(m); }

extern "C" int _rm_delay_generic_validate_brtt(quib_rate_module* m, brtt_validation* v) {
  if (!m || !m->priv || !v) return 0;
  v->alpha = st(m)->alpha;
  v->queue = st(m)->queue;
  return rm_validate_brtt(m, v);
}

extern "C" quib_rate_module* quib_create_rm_delay_generic(const char* prefix, uint16_t on, rtt_estimator* rtt,
                                                          quib_rate_net_stats* ns,
                                                          const quib_rate_params* params,
                                                          const struct timeval* time) {
  if (!params || !rtt) return nullptr;
  return new_module(prefix, RC_MODULE_NET, on, rtt, ns, nullptr, params, time, sizeof(delay_state),
                    {_rm_delay_generic_init, _rm_delay_generic_update, _rm_delay_generic_cleanup,
                     _rm_delay_generic_validate_brtt});
}
