/*
 * Helpers shared by the rate control library's sources: logging through the
 * platform log facility, time-of-day arithmetic, the guards that keep
 * degenerate or peer-supplied inputs from producing NaN or runaway rates,
 * the module allocation every creator does, and the init, sizing and
 * TCP-mode steps the adaptive modules share. Not installed.
 */
#ifndef QUIBRC_RC_INTERNAL_H
#define QUIBRC_RC_INTERNAL_H

#include <math.h>
#include <stdint.h>
#include <sys/time.h>

#include "quib_rate_api.h"
#include "tv_log.h"
#include "tv_time.h"

#define RC_LOG(level, ...) tv_log_msg((level), __FILE__, __LINE__, __VA_ARGS__)

/* 2^-23: single-precision epsilon, the "is zero" test of the modules. */
#define RC_EPS 1.1920928955078125e-07

/* FAST constant: the rate at which a TCP flow keeps its window (bps x ms). */
#define RC_TCP_CONST 208634256.0

namespace quibrc {

inline bool near_zero(double x) { return fabs(x) < RC_EPS; }

/* Microseconds from b to a (negative when a is earlier). */
inline int64_t usec_diff(const struct timeval& a, const struct timeval& b) {
  return (int64_t)(a.tv_sec - b.tv_sec) * 1000000 + (a.tv_usec - b.tv_usec);
}

inline struct timeval now_or(const struct timeval* t) {
  struct timeval tv = {0, 0};
  if (t) return *t;
  tv_time_gettimeofday(&tv, nullptr);
  return tv;
}

/* Double to rate: NaN and negatives give 0, values past 2^64 saturate. */
inline uint64_t to_rate(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551615.0) return UINT64_MAX;
  return (uint64_t)x;
}

/* Double to a microsecond interval, saturating at the u32 range. */
inline uint32_t to_interval(double us) {
  if (!(us > 0.0)) return 0;
  if (us >= 4294967295.0) return UINT32_MAX;
  return (uint32_t)us;
}

/* a / b, or fallback when b is zero or the quotient is not finite. */
inline double safe_div(double a, double b, double fallback = 0.0) {
  if (b == 0.0) return fallback;
  double q = a / b;
  return isfinite(q) ? q : fallback;
}

/* Final bound of every adaptive module: within [min, target] and never below
 * the floor, so the peer always may send at least one datagram a second. */
inline uint64_t bound_rate(uint64_t n, uint64_t target, uint64_t min) {
  if (n > target) n = target;
  if (n < min) n = min;
  if (n < RATE_FLOOR) n = RATE_FLOOR;
  return n;
}

/* Base RTT the updates divide by: 1 ms when the estimate is zero. */
inline double base_rtt(const rtt_estimator* e) {
  double b = e->brtt;
  return (near_zero(b) || !isfinite(b)) ? 1.0 : b;
}

/* The entry points a creator installs; validate_brtt may be null. */
struct module_ops {
  void (*init)(quib_rate_module* m);
  void (*update)(quib_rate_module* m, void* receiver);
  void (*cleanup)(quib_rate_module* m);
  int (*validate_brtt)(quib_rate_module* m, brtt_validation* v);
};

/* Allocates a zero-filled module with priv_size bytes of private state and
 * sets the fields every creator sets, ops included; null when memory runs
 * out. */
quib_rate_module* new_module(const char* prefix, uint16_t type, uint16_t on, rtt_estimator* rtt,
                             quib_rate_net_stats* ns, void* ctx, const quib_rate_params* params,
                             const struct timeval* time, size_t priv_size, const module_ops& ops);
/* Frees priv and the module; null ignored. */
void free_module(quib_rate_module* m);

/* Target queue (ms) and in/out factors by capacity, shared by the delay
 * family: base is the queue below 5 Mbps, halved per tier. */
struct queue_sizing {
  float queue, quibin, quibout;
};
queue_sizing size_by_capacity(uint64_t capacity, float queue_low);

/* Alpha of TCP mode: what a TCP flow keeps queued with qd ms of queueing
 * delay at this RTT; the low policy keeps a tenth of it. */
inline double tcp_alpha(double qd, double rtt, bool low) {
  return qd * RC_TCP_CONST / rtt / (low ? 10000.0 : 1000.0);
}

/* Start of the adaptive modules' init: true when nothing is left to do (no
 * module, already initialised, or the fixed policy, which sends at the
 * capacity in constant mode). Sets the fair priority when none was given. */
inline bool init_settled(quib_rate_module* m) {
  if (!m || m->mode != RC_MODE_UNINIT) return true;
  if (m->params.priority == RC_PRIORITY_UNSET) m->params.priority = RC_PRIORITY_FAIR;
  if (m->params.policy != RC_POLICY_FIXED) return false;
  m->mode = RC_MODE_CON;
  m->rate = m->params.capacity;
  return true;
}

/* TCP-mode hysteresis of the delay family, for the low policy or when TCP
 * mode is asked for, never in startup: enter when the RTT grows and the
 * queueing delay (ms) is above queue x quibout, leave when it does not grow
 * and the delay is below queue x quibin. */
inline void switch_tcp_mode(quib_rate_module* m, double rtt, double queued, float queue, float quibin,
                            float quibout) {
  if (m->mode == RC_MODE_STARTUP) return;
  if (m->params.policy != RC_POLICY_LOW && !m->params.tcp_mode) return;
  if (rtt > m->rtt->prev_rtt && queued > (double)queue * quibout)
    m->mode = RC_MODE_TCP;
  else if (rtt <= m->rtt->prev_rtt && queued < (double)queue * quibin)
    m->mode = RC_MODE_CON;
}

/* Logs the priority fallback and sets priority 2 when unset. */
void fix_priority(quib_rate_module* m);
/* Alpha with priority and aggressiveness applied: k x alpha / priority. */
double scaled_alpha(const quib_rate_module* m, double k, double alpha);

void log_sizing(const quib_rate_module* m, float alpha, const queue_sizing& s);
/* Stores a sizing in a delay-family state (its alpha, quibin, quibout and
 * queue fields), alpha being the bits the queue holds at `rate`, and logs
 * it. */
template <class State>
void apply_sizing(const quib_rate_module* m, State* s, const queue_sizing& z, uint64_t rate) {
  s->queue = z.queue;
  s->quibin = z.quibin;
  s->quibout = z.quibout;
  s->alpha = (float)((double)rate * z.queue / 1000.0);
  log_sizing(m, s->alpha, z);
}
/* The "RATE init" line of the adaptive modules. */
void log_rate_init(const quib_rate_module* m, double step);
/* Startup step per update that reaches the capacity over window_us:
 * interval x (C - R) / window; negative when R already exceeds C. */
inline double startup_step(double interval_us, uint64_t c, uint64_t r, double window_us) {
  return safe_div(interval_us * ((double)c - (double)r), window_us);
}

/* Base-RTT validation window steps shared by the validators. */
enum class window_state { filling, restarted, full };
/* Stores one (rate, qd) sample; restarts on too many low-delay samples and
 * on a full window whose first entries are zero. */
window_state window_push(const quib_rate_module* m, brtt_validation* v, double rate, double qd);
/* Mean squared distance of the samples from the delay alpha predicts at
 * their rate (infinite when a sample has no rate or delay), and mean qd. */
void window_stats(const quib_rate_module* m, const brtt_validation* v, double* varidx, double* mean_qd);
void window_restart(brtt_validation* v);
bool window_usable(const brtt_validation* v);

}  // namespace quibrc

#endif
