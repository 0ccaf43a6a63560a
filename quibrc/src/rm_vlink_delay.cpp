/*
 * Virtual-link module: keeps a session within its share of a virtual link,
 * a configured bandwidth shared by a swarm of sessions. A delay-style update
 * whose alpha shrinks as the link fills and is divided among the swarm.
 * Inputs: the link's published state (swarm size, smoothed queue, fill,
 * exponents; written by other sessions' swarm updates, so read as untrusted:
 * out-of-range fills and a zero swarm are tolerated) and the receiver's
 * network estimator. Runs under the receiver's socket mutex.
 */
#include <math.h>
#include <stdlib.h>

#include "quib_rate_api.h"
#include "rc_internal.h"
#include "rm_modules.h"

using namespace quibrc;

namespace {

struct vlink_state {
  float alpha; /* bits */
  float queue; /* ms */
  float step;  /* startup increment, bps */
};

vlink_state* st(quib_rate_module* m) { return static_cast<vlink_state*>(m->priv); }
vlink_rate_ctx* ctx(quib_rate_module* m) { return static_cast<vlink_rate_ctx*>(m->context); }

uint64_t link_capacity(quib_rate_module* m) {
  const vlink_rate_ctx* c = ctx(m);
  return (c && c->capacity) ? *c->capacity : m->params.capacity;
}

void resize(quib_rate_module* m, uint64_t c) {
  vlink_state* s = st(m);
  s->queue = size_by_capacity(c, 40.0f).queue;
  s->alpha = (float)((double)c * s->queue / 1000.0);
  RC_LOG(5, "%sAlpha updated, new alpha=%.1f new queue=%.1f", m->prefix, (double)s->alpha, (double)s->queue);
}

bool same(double a, double b) { return fabs(a - b) < RC_EPS; }

/* fill^e with the exact cases kept exact. */
double fill_pow(double fill, double e) {
  if (same(fill, 0) || same(fill, 1) || same(e, 1)) return fill;
  if (same(e, 0.5)) return sqrt(fill);
  return pow(fill, e);
}

}  // namespace

extern "C" void _rm_vlink_delay_init(quib_rate_module* m) {
  if (init_settled(m)) return;
  const uint64_t c = link_capacity(m);
  resize(m, c);
  vlink_state* s = st(m);
  uint64_t r = c / 10;
  if (r < m->params.min) r = m->params.min;
  if (r < RATE_FLOOR) r = RATE_FLOOR;
  m->rate = r;
  m->interval = to_interval((double)m->rtt->brtt * 2000.0);
  s->step = (float)startup_step(m->interval, c, r, 2000000.0);
  m->mode = RC_MODE_STARTUP;
  log_rate_init(m, s->step);
}

extern "C" void _rm_vlink_delay_update(quib_rate_module* m, void* receiver) {
  (void)receiver;
  if (!m || !m->enabled || m->params.policy == RC_POLICY_FIXED || !ctx(m)) return;
  const uint64_t c = link_capacity(m);
  resize(m, c);
  vlink_state* s = st(m);
  const vlink_rate_ctx* vc = ctx(m);
  rtt_estimator* e = m->rtt;
  const uint64_t r = m->rate;
  const double b = base_rtt(e);
  const double ql = isfinite(vc->ql) && vc->ql > 0 ? vc->ql : 0.0;
  const double mm = fmax(b, b + ql);
  const double ratio = near_zero(mm) ? 1.0 : b / mm;
  uint32_t n = vc->swarm_size;
  if (n == 0) {
    RC_LOG(1, "%sWarning: zero swarm_size, reset to 1", m->prefix);
    n = 1;
  }
  double fill = vc->fill;
  if (!(fill > 0)) fill = 0;
  if (fill > 1) fill = 1;
  const double x = fill_pow(fill, vc->e1);
  const double y = same(vc->e2, 1) ? 1.0 - x : pow(1.0 - x, (double)vc->e2);
  fix_priority(m);
  double a = 4.0 * s->alpha / m->params.priority;
  if (m->params.aggressiveness)
    a *= m->params.aggressiveness / 1000.0;
  else if (m->params.policy == RC_POLICY_LOW)
    a /= 2.0;
  const double sa = 1.0 + (n - 1) / 4.0;
  const double f_norm = fmax(y, 0.001) / trunc(sa);  // fmax also maps NaN to 0.001
  double g = safe_div(b, (double)s->queue * 50.0 * sa, 1.0);
  g = fmin(fmax(g, 0.001), 1.0);
  const double f = (1.0 - g) * r + g * (r * ratio + f_norm * a / mm * 1000.0);
  uint64_t nr = to_rate(f);
  if (m->mode == RC_MODE_STARTUP) {
    if (r < nr && (double)s->step > (double)(nr - r) && !(c != 0 && c <= nr))
      nr = to_rate((double)r + s->step);
    else
      m->mode = RC_MODE_CON;
  }
  RC_LOG(5,
         "%svlink_rate_update r=%llu f=%d alpha=%.2f gamma=%.4f ql=%.2f f_norm=%.2f sa=%.2f "
         "srtt=%.2f brtt=%.2f rtt=%.2f",
         m->prefix, (unsigned long long)nr, m->mode, a, g, ql, f_norm, sa, (double)e->srtt, (double)e->brtt,
         (double)e->last);
  m->interval = to_interval((double)e->brtt * 2000.0);
  m->rate = bound_rate(nr, m->params.target, m->params.min);
}

extern "C" void _rm_vlink_delay_cleanup(quib_rate_module* m) { free_module(m); }

extern "C" quib_rate_module* quib_create_rm_vlink_delay(const char* prefix, uint16_t on, rtt_estimator* rtt,
                                                        vlink_rate_ctx* vc, const quib_rate_params* params,
                                                        const struct timeval* time) {
  if (!params || !rtt || !vc) return nullptr;
  return new_module(prefix, RC_MODULE_VLINK, on, rtt, nullptr, vc, params, time, sizeof(vlink_state),
                    {_rm_vlink_delay_init, _rm_vlink_delay_update, _rm_vlink_delay_cleanup, nullptr});
}
