/*
 * Base-RTT validation: a window of (rate, queueing delay) samples that
 * detects a base RTT which no longer matches the path (after a route change
 * the queue alpha predicts and the measured delay disagree steadily) and
 * falls back on the candidate. The window belongs to the receiver; the
 * validators run under its socket mutex at most every 100 ms.
 */
#include <math.h>

#include "quib_rate_api.h"
#include "rc_internal.h"

namespace quibrc {

bool window_usable(const brtt_validation* v) { return v && v->len > 0 && v->rate_hist && v->qd_hist; }

void window_restart(brtt_validation* v) {
  v->index = 0;
  v->low_count = 0;
}

window_state window_push(const quib_rate_module* m, brtt_validation* v, double rate, double qd) {
  if (v->index < 0 || (uint32_t)v->index >= v->len) v->index = 0;
  v->rate_hist[v->index] = (float)rate;
  v->qd_hist[v->index] = (float)qd;
  if (qd < v->queue) v->low_count++;
  if (v->low_count > (int32_t)floor(v->len * 0.25)) {
    window_restart(v);
    return window_state::restarted;
  }
  RC_LOG(5, "%svalidate_brtt: alpha=%f brtt=%f rate=%f index_rtt=%f index_brtt=%f (len=%d varidx=%f)",
         m->prefix, (double)v->alpha, (double)m->rtt->brtt, rate, qd, rate, (int)v->len,
         (double)v->threshold);
  v->index = (int32_t)((v->index + 1) % v->len);
  if (v->index != 0) return window_state::filling;
  if (near_zero(v->qd_hist[0]) || near_zero(v->rate_hist[0])) {
    RC_LOG(5, "%svalidate_brtt: abort zero drtt=%f rate=%f", m->prefix, (double)v->qd_hist[0],
           (double)v->rate_hist[0]);
    v->index = 0;  // the low count carries over
    return window_state::restarted;
  }
  return window_state::full;
}

void window_stats(const quib_rate_module* m, const brtt_validation* v, double* varidx, double* mean_qd) {
  double var = 0.0, qsum = 0.0;
  for (uint32_t j = 0; j < v->len; ++j) {
    const double rate = v->rate_hist[j], qd = v->qd_hist[j];
    const double d = safe_div(safe_div(v->alpha, rate, INFINITY), qd, INFINITY) * 1000.0 - 1.0;
    var += d * d;
    qsum += qd;
  }
  *varidx = var / v->len;
  *mean_qd = qsum / v->len;
  RC_LOG(5, "%svariation_index=%.2f", m->prefix, *varidx);
}

}  // namespace quibrc

using namespace quibrc;

extern "C" int rm_validate_brtt(quib_rate_module* m, brtt_validation* v) {
  if (!m || !m->rtt || !window_usable(v) || m->rate == 0) return 0;
  rtt_estimator* e = m->rtt;
  const double rate = (double)m->rate;
  const double qd = (double)e->srtt - e->brtt;
  if (window_push(m, v, rate, qd) != window_state::full) return 0;
  double varidx = 0, mean_qd = 0;
  window_stats(m, v, &varidx, &mean_qd);
  window_restart(v);
  if (varidx < v->threshold && mean_qd > 2.5 && rate < (double)m->params.target) {
    RC_LOG(4, "%sbase RTT reset from %u(ms) to %u(ms), var=%.2f", m->prefix, (unsigned)e->brtt, v->candidate,
           varidx);
    e->brtt = (float)v->candidate;
    return 1;
  }
  return 0;
}
