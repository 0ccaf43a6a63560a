/*
 * I/O module: slows the session down when the receiving application does
 * not drain its receive window. Reads the window's occupancy through the
 * stream adapter's callback; the rate falls linearly from the current rate
 * at the target occupancy to nothing at the window's maximum.
 * Runs under the receiver's socket mutex (also from qio_recv's forced update).
 */
#include <math.h>
#include <stdlib.h>

#include "quib_rate_api.h"
#include "rc_internal.h"
#include "rm_modules.h"

using namespace quibrc;

namespace {

struct io_state {
  float c;                /* bits held at the target occupancy */
  uint32_t long_flag;     /* long form is above its threshold */
  uint32_t long_count;    /* long-form rates produced */
  uint32_t activated;     /* logged once */
  uint64_t long_rate;     /* last long-form rate */
  uint64_t applied_count; /* long_count when the short form last took it */
};

io_state* st(quib_rate_module* m) { return static_cast<io_state*>(m->priv); }
quib_rate_io_ctx* ctx(quib_rate_module* m) { return static_cast<quib_rate_io_ctx*>(m->context); }

uint32_t io_interval(const rtt_estimator* e) {
  const uint32_t i = to_interval((double)e->brtt * 1000.0);
  return i ? i : 1000;
}

void occupancy(quib_rate_io_ctx* c, float* o, float* x, float* q) {
  *o = *x = *q = 0.0f;
  if (c->occupancy) c->occupancy(c->user, o, x, q);
}

void update_long(quib_rate_module* m, io_state* s, quib_rate_io_ctx* c) {
  float o, x, ql;
  occupancy(c, &o, &x, &ql);
  uint64_t r = 0;
  if (o > c->threshold) {
    if (!s->long_flag) {
      s->long_flag = 1;
      s->long_rate = m->rate;
    }
    const rtt_estimator* e = m->rtt;
    const double b = base_rtt(e);
    const double q = isfinite(ql) && ql > 0 ? ql : 0.0;
    const double mm = fmax(b, b + q);
    const double l = (double)s->long_rate;
    if (m->mode != RC_MODE_CON) {
      RC_LOG(1, "%sfailed to update rate, mode=%d", m->prefix, m->mode);
    } else {
      r = to_rate(l + 0.5 * (1000.0 * s->c / mm - q * l / mm));
      RC_LOG(5,
             "%src_long_update r=%llu r_old=%llu f=%d alpha=%.2f gamma=%.4f ql=%.2f srtt=%.2f "
             "brtt=%.2f rtt=%.2f",
             m->prefix, (unsigned long long)r, (unsigned long long)s->long_rate, m->mode, (double)s->c, 0.5,
             q, (double)e->srtt, (double)e->brtt, (double)e->last);
    }
    s->long_count++;
    s->long_rate = bound_rate(r, m->params.target, m->params.min);
  } else {
    s->long_flag = 0;
    s->long_rate = m->params.target;
  }
  RC_LOG(5, "%src_long_update r=%llu f=%d cur=%.1f", m->prefix, (unsigned long long)s->long_rate, m->mode,
         (double)o);
}

}  // namespace

extern "C" void _rm_io_generic_init(quib_rate_module* m) {
  if (!m || m->mode != RC_MODE_UNINIT) return;
  if (m->params.priority == RC_PRIORITY_UNSET) m->params.priority = RC_PRIORITY_FAIR;
  quib_rate_io_ctx* c = ctx(m);
  m->rate = m->params.capacity;
  m->interval = io_interval(m->rtt);
  m->mode = RC_MODE_CON;
  st(m)->c = c ? (float)((double)c->block_size * c->target_occupancy * 8.0) : 0.0f;
  RC_LOG(5, "%sRATE init mode=%d target=%llu min=%llu policy=%u rate_current=%llu update_interval=%u",
         m->prefix, m->mode, (unsigned long long)m->params.target, (unsigned long long)m->params.min,
         m->params.policy, (unsigned long long)m->rate, m->interval / 1000);
}

extern "C" void _rm_io_generic_update(quib_rate_module* m, void* receiver) {
  if (!m || !m->enabled || m->params.policy == RC_POLICY_FIXED || !ctx(m)) return;
  io_state* s = st(m);
  quib_rate_io_ctx* c = ctx(m);
  if (receiver && receiver == c->user) {
    update_long(m, s, c);
    return;
  }
  float o, x, q;
  occupancy(c, &o, &x, &q);
  const uint64_t r_old = m->rate;
  uint64_t r;
  if (o > c->threshold) {
    if (!s->activated) {
      RC_LOG(3, "%sI/O Rate module activated - destination write speed is slower than transfer rate",
             m->prefix);
      s->activated = 1;
    }
    // A window no larger than its target leaves no room to slow down in.
    r = to_rate((double)r_old * safe_div((double)x - o, (double)x - c->target_occupancy, 0.0));
    if (s->long_count != s->applied_count) {
      r = s->long_rate;
      s->applied_count = s->long_count;
    }
  } else {
    r = m->params.target;
  }
  RC_LOG(5, "%src_short_update r=%llu r_old=%llu f=%d cur=%.1f max=%.1f alpha=%.2f", m->prefix,
         (unsigned long long)r, (unsigned long long)r_old, m->mode, (double)o, (double)x, (double)s->c);
  m->rate = bound_rate(r, m->params.target, m->params.min);
  m->interval = io_interval(m->rtt);
}

extern "C" void _rm_io_generic_cleanup(quib_rate_module* m) { free_module(m); }

extern "C" quib_rate_module* quib_create_rm_io_generic(const char* prefix, uint16_t on, rtt_estimator* rtt,
                                                       quib_rate_io_ctx* c, const quib_rate_params* params,
                                                       const struct timeval* time) {
  if (!params || !rtt || !c) return nullptr;
  return new_module(prefix, RC_MODULE_IO, on, rtt, nullptr, c, params, time, sizeof(io_state),
                    {_rm_io_generic_init, _rm_io_generic_update, _rm_io_generic_cleanup, nullptr});
}
