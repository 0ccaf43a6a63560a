/*
 * RTT estimator: Jacobson smoothing for the retransmission, out-of-order and
 * I/O kinds, an alpha-beta tracker with drift for the network kind, the
 * loss-adjusted queue term and the histories the predictors read.
 * Samples come from tick values the peer echoes, so every division here is
 * guarded: a zero step, bandwidth or queue never turns the state into NaN.
 * Called under the owner's socket mutex; no state of its own.
 */
#include "rtt.h"

#include <math.h>
#include <string.h>

#include "quib_rate_api.h"
#include "rc_internal.h"

using quibrc::safe_div;

namespace {

float clamp_rto(const rtt_estimator* e, double v) {
  double cap = e->kind == RTT_KIND_NET ? 8000.0 : 20000.0;
  if (!(v >= 1.0)) return 1.0f;  // also catches NaN
  return (float)(v > cap ? cap : v);
}

int hist_slot(int32_t idx) { return ((idx % RTT_HIST_LEN) + RTT_HIST_LEN) % RTT_HIST_LEN; }

}  // namespace

extern "C" {

void rtt_init(rtt_estimator* e, int32_t kind, uint32_t base_ms, const char* prefix) {
  if (!e) return;
  memset(e, 0, sizeof(*e));
  e->prefix = prefix ? prefix : "";
  e->srtt = e->brtt = (float)base_ms;
  e->rttvar = 2.0f;
  e->etavar = 0.1f;
  e->alpha = 1.0f;
  e->beta = 1.0f;
  e->step = 1000.0f;
  e->predictor = RC_PREDICTOR_NONE;
  e->kind = kind;
  e->rto = clamp_rto(e, (double)base_ms + 8.0);
}

void rtt_update(rtt_estimator* e, uint32_t sample_ms) {
  if (!e) return;
  const double x = (double)sample_ms;
  e->last = (float)x;
  if (e->low == 0.0f || x < e->low) e->low = (float)x;
  if (x < e->brtt) e->brtt = (float)x;
  if (x > e->max) e->max = (float)x;

  if (e->kind != RTT_KIND_NET || e->predictor == RC_PREDICTOR_NONE) {
    double err = x - e->srtt;
    e->srtt = (float)(e->srtt + err / 8.0);
    e->rttvar = (float)(e->rttvar + (fabs(err) - e->rttvar) / 4.0);
  } else {
    const double step = e->step;
    const double m = e->srtt + (double)e->eta * step;
    const double r = x - m;
    e->srtt = (float)(m + e->alpha * r);
    const double r_step = safe_div(r, step);
    e->eta = (float)(e->eta + e->beta * r_step);
    e->etavar = (float)(e->etavar + e->alpha * (fabs(r_step - e->eta) - e->etavar));
    double dev = fabs(x - e->srtt);
    if (dev < 0.5) dev = 0.5;
    double v = e->rttvar + e->beta * (dev - e->rttvar);
    if (v > 0.0) e->rttvar = (float)v;
  }
  if (!(e->srtt >= e->brtt)) e->srtt = e->brtt;  // NaN too
  e->rto = clamp_rto(e, (double)e->srtt + 4.0 * e->rttvar);
}

int32_t rtt_get(const rtt_estimator* e) { return e ? (int32_t)e->rto : 0; }

void rtt_weight_calc(rtt_estimator* e, uint64_t rate, uint32_t dgram_size) {
  if (!e || dgram_size == 0) return;  // no step to track by: keep the gains
  const double rr = rate < RATE_FLOOR ? (double)RATE_FLOOR : (double)rate;
  const double t = 8.0 * dgram_size / rr * 1000.0;
  e->step = (float)t;
  const double sigma = sqrt((double)e->rttvar * e->rttvar + (double)e->etavar * e->etavar);
  double lambda = (double)0.0015f * sigma * t * t;
  if (!(lambda <= (double)2.17661f)) lambda = (double)2.17661f;
  const double r = (4.0 + lambda - sqrt(8.0 * lambda + lambda * lambda)) / 4.0;
  const double alpha = 1.0 - r * r;
  e->alpha = (float)alpha;
  e->beta = (float)(2.0 * (2.0 - alpha) - 4.0 * sqrt(1.0 - alpha));
}

void rtt_loss_adjust(rtt_estimator* e, const quib_rate_net_stats* ns, uint64_t interval_us) {
  if (!e || !ns) return;
  const double o = (double)(interval_us / 1000);
  const double qd = (double)e->srtt - e->brtt;
  const double h = 4.0 * e->rttvar;
  const double tq = ns->TQ;
  const double snd = (double)ns->rate_snd;
  const double loss = (double)ns->rate_loss;

  // Loss only counts against a bandwidth that was estimated: without an
  // estimate yet (loss adjustment starts when startup ends), growing one
  // from nothing would weigh the loss rate against a near-zero bandwidth
  // and add tens of ms of phantom queue. The first estimate is what the
  // window received, taken whole.
  const bool first = !(e->bw_est > 0.0f);
  double c = (first || qd > h) ? get_win_max_rate(e) : 1.5 * e->bw_est;
  if (c > (double)ns->rate_rcv_max) c = (double)ns->rate_rcv_max;
  if (fabs(c) < RC_EPS) c = snd;
  e->bw_est = first ? (float)c : (float)(e->bw_est + (c - e->bw_est) * o / (200.0 + o));
  const double bw = e->bw_est;

  const double u = safe_div(safe_div(snd * loss, loss + bw), bw) * o;
  const double laq = e->laq;
  double v = laq;
  if (qd < h && bw > snd) {
    const double z = safe_div(qd, h);
    v += exp(-z * z) * (safe_div(snd, bw, 1.0) - 1.0) * o;
  }
  if (u > o) RC_LOG(4, "%sHigh laq %.1f bw_est %.1f", e->prefix, u, bw);
  v += u;
  if (e->eta < 0) {
    v -= safe_div(safe_div((laq + qd) * 0.0002, tq) * (laq + h), qd + h) * o;
  } else if (qd > tq) {
    const double x = o * (e->eta + 1.0) * safe_div(qd * 0.02, sqrt((laq + tq) * tq));
    if (u < x) v += x;
  }
  e->laq = (v > 0.0) ? (float)v : 0.0f;  // NaN too
  if (!isfinite(e->laq)) e->laq = 0.0f;
}

void rc_stat_hist_add(rtt_estimator* e, float srtt, float rate) {
  if (!e) return;
  e->hist_idx = hist_slot(e->hist_idx + 1);
  e->srtt_hist[e->hist_idx] = srtt;
  e->rate_hist[e->hist_idx] = rate;
}

float get_rtt_hist(const rtt_estimator* e, int32_t n) {
  return e ? e->srtt_hist[hist_slot(e->hist_idx - n % RTT_HIST_LEN)] : 0.0f;
}

float get_win_max_rate(const rtt_estimator* e) {
  float m = 0.0f;
  if (!e) return m;
  for (float r : e->rate_hist)
    if (r > m) m = r;
  return m;
}

}  // extern "C"

namespace {

/* Steps of s ms in a horizon of h ms; an empty step reaches infinitely far. */
double horizon_steps(double h, double s) {
  if (s > 0.0) return h / s;
  return h > 0.0 ? INFINITY : 0.0;
}

/* Damped step count: grows with k, then falls back so far horizons do not
 * extrapolate a short trend without end. */
double damped(double k) {
  if (!isfinite(k)) return 0.0;
  return k / (k * k / 36.0 + 1.0);
}

}  // namespace

extern "C" {

float alphabeta(rtt_estimator* e, float h, float s) {
  const double d = damped(horizon_steps(h, s));
  return (float)(get_rtt_hist(e, 0) + d * e->eta * s);
}

float fd31(rtt_estimator* e, float h, float s) {
  const double d = damped(horizon_steps(h, s));
  const double y0 = get_rtt_hist(e, 0), y1 = get_rtt_hist(e, 1), y2 = get_rtt_hist(e, 2);
  return (float)(y0 * (1.0 + 1.5 * d) - 2.0 * d * y1 + 0.5 * d * y2);
}

float bezier(rtt_estimator* e, float h, float s) {
  const double d = damped(horizon_steps(h, s));
  const double y0 = get_rtt_hist(e, 0), y1 = get_rtt_hist(e, 1), y2 = get_rtt_hist(e, 2);
  return (float)(y0 * (1.0 + d + d * d / 4.0) - y1 * (d + d * d / 2.0) + y2 * d * d / 4.0);
}

float ets(rtt_estimator* e, float h, float s) {
  const double k = horizon_steps(h, s);
  if (k < 0) RC_LOG(1, "RTT predictor requires t >= 0");
  const double wl = 0.9f, wt = 0.7f, phi = 0.88f;
  double level = get_rtt_hist(e, RTT_HIST_LEN - 1);
  double trend = (double)get_rtt_hist(e, RTT_HIST_LEN - 2) - level;
  for (int n = RTT_HIST_LEN; n >= 0; --n) {
    const double y = get_rtt_hist(e, n);
    const double next = wl * y + (1.0 - wl) * (level + phi * trend);
    trend = wt * (next - level) + (1.0 - wt) * phi * trend;
    level = next;
  }
  return (float)(level + trend * phi * (1.0 - pow(phi, k)) / (1.0 - phi));
}

const rc_predictor_fn rc_predictors[5] = {nullptr, alphabeta, fd31, bezier, ets};

const char* rc_predictor_name(uint32_t id) {
  static const char* const names[] = {"unset", "none", "ab", "fd31", "bezier", "ets"};
  return id < 6 ? names[id] : nullptr;
}

}  // extern "C"
