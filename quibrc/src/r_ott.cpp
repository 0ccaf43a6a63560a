/*
 * One-way-time estimator: a ring of (local, remote) time observations, a
 * clock-skew estimate from the lower convex hull of the one-way times, and
 * the current and minimum one-way times over skew-corrected local times.
 * Observations would come from the peer's timestamps: hull and skew maths
 * divide only by non-zero time spans. One owner (the sender), no locks.
 */
#include "r_ott.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "rc_internal.h"

namespace {

// The % operator keeps the sign of its left operand, so len is added before the second %: wrap(-1,
// 8) gives 7. Differences such as b - a can therefore be passed in as they are.
int32_t wrap(int32_t i, int32_t len) { return ((i % len) + len) % len; }

// Stretches time around ref, which itself stays put: with ref 1000 and skew 0.01, a local time of
// 2000 becomes 2010.
int32_t corrected(int32_t local, int32_t ref, double skew) {
  if (fabs(skew) < RC_EPS) return local;
  return (int32_t)((double)local + ((double)local - ref) * skew);
}

// Contains the offset between the two clocks as well as the travel time, so only differences
// between these values mean anything.
double owt(const r_ott_record& r) { return (double)r.remote - r.local; }

}  // namespace

extern "C" {

int r_ott_init(r_ott_estimator* e, int no_skew) {
  if (!e) return -1;
  memset(e, 0, sizeof(*e));
  e->skew_on = no_skew == 0 ? 1 : 0;
  return 0;
}

void r_ott_fini(r_ott_estimator* e) {
  if (!e) return;
  free(e->records);
  e->records = nullptr;
}

int64_t r_ott_get_cur(const r_ott_estimator* e) { return e ? e->cur : 0; }
int64_t r_ott_get_min(const r_ott_estimator* e) { return e ? e->min : 0; }
float r_ott_get_skew(const r_ott_estimator* e) { return e ? e->skew : 0.0f; }

// Fills the slot at index but does not move index on; r_ott_update does that, so a second record
// without an update in between overwrites the first.
void r_ott_record_new(r_ott_estimator* e, int32_t local, int32_t remote) {
  if (!e || e->failed) return;
  if (!e->records) {
    e->records = static_cast<r_ott_record*>(calloc(R_OTT_LEN, sizeof(r_ott_record)));
    if (!e->records) {
      e->failed = 1;
      RC_LOG(1, "Cannot allocate memory for r_ott list !");
      return;
    }
  }
  r_ott_record& r = e->records[wrap(e->index, R_OTT_LEN)];
  r.valid = 1;
  r.on_hull = 0;
  r.next = -1;
  r.local = local;
  r.remote = remote;
  r.corrected = local;
  e->count++;
}

// Chains the lower hull from a to b through next. The point farthest below the chord splits the
// range: the left part recurses, the loop continues with the right. Both parts are shorter than
// the range, so the work ends.
void r_ott_skew_qhull_core(r_ott_record* recs, int32_t a, int32_t b, int32_t len) {
  if (!recs || len <= 0) return;
  a = wrap(a, len);
  b = wrap(b, len);
  RC_LOG(5, "r_ott_skew_qhull_core: start_idx=%d, end_idx=%d, obs_len=%d", a, b, len);
  for (;;) {
    const int32_t inner = wrap(b - a, len) - 1;
    // Ends with equal local times would make the slope divide by zero, and neighbouring ends have
    // nothing between them.
    if (recs[a].local == recs[b].local || inner < 1) return;
    const double la = recs[a].local, span = (double)recs[b].local - la;
    const double oa = owt(recs[a]), slope = (owt(recs[b]) - oa) / span;
    int32_t best = -1, below = 0, processed = 0;
    double best_dist = 0;
    for (int32_t k = 1; k <= inner; ++k) {
      r_ott_record& p = recs[wrap(a + k, len)];
      if (!p.valid) continue;
      processed++;
      const double chord = oa + slope * ((double)p.local - la);
      const double o = owt(p);
      // A point on or above the chord cannot be a corner of the lower hull. Clearing valid spares
      // the deeper passes from it; r_ott_update sets the flag again afterwards.
      if (o >= chord) {
        p.valid = 0;
        continue;
      }
      below++;
      const double dist = (chord - o) * span;
      if (best < 0 || dist > best_dist) {
        best = wrap(a + k, len);
        best_dist = dist;
      }
    }
    RC_LOG(5, "r_ott_skew_qhull_core: processed %d valid points", processed);
    if (best < 0) return;
    recs[a].next = best;
    recs[best].next = b;
    recs[best].on_hull = 1;
    if (below < 2) return;
    r_ott_skew_qhull_core(recs, a, best, len);
    a = best;
  }
}

float r_ott_update(r_ott_estimator* e, float skew) {
  if (!e || !e->records) return skew;
  r_ott_record* recs = e->records;
  const int32_t ei = wrap(e->index, R_OTT_LEN);
  const int32_t si = wrap(ei + 1, R_OTT_LEN);
  // Once the ring is full, si, the slot after the newest, holds the oldest observation; before
  // that the hull would run over unfilled slots.
  if (e->count <= R_OTT_LEN) {
    e->index = si;
    return skew;
  }
  double sk = skew;
  const int32_t newest = recs[ei].local;
  if ((int64_t)newest - e->last_est >= R_OTT_REESTIMATE) {
    e->ref_local = recs[si].local;
    if (e->skew_on) {
      RC_LOG(5, "r_ott_skew_qhull: start_idx=%d, end_idx=%d, obs_len=%d", si, ei, R_OTT_LEN);
      recs[si].on_hull = recs[ei].on_hull = 1;
      recs[si].next = ei;
      r_ott_skew_qhull_core(recs, si, ei, R_OTT_LEN);
      int32_t pa = si, pb = -1;
      double gap = -1;
      for (int32_t i = si, hops = 0; i != ei && i >= 0 && hops < R_OTT_LEN; ++hops) {
        const int32_t nx = recs[i].next;
        if (nx < 0) break;
        const double g = (double)recs[nx].local - recs[i].local;
        // The slope is taken from the hull edge spanning the most local time, the first one on a
        // tie.
        if (g > gap) {
          gap = g;
          pa = i;
          pb = nx;
        }
        i = nx;
      }
      double raw = 0;
      if (pb < 0 || gap <= 0) {
        RC_LOG(1, "Warning: unable to detect skew, points too close!");
      } else {
        const double dl = (double)recs[pb].local - recs[pa].local;
        // If remote advances 1010 while local advances 1000, raw is 0.01.
        raw = (((double)recs[pb].remote - recs[pa].remote) - dl) / dl;
      }
      // Averages with the previous raw value, not the previous average. raw_skew starts at zero,
      // so a first raw of 0.01 yields 0.005.
      e->skew = (float)((e->raw_skew + raw) / 2.0);
      e->raw_skew = (float)raw;
      RC_LOG(5, "r_ott_estimate_skew: skew %.6f, skew_n %.6f", (double)e->skew, raw);
      sk = e->skew;
    }
    e->min = (int64_t)recs[si].remote - recs[si].corrected;
    // Covers the slots strictly between oldest and newest; the newest is corrected below on every
    // call. Rebuilding min here drops minima that have left the ring.
    for (int32_t k = 1; k <= R_OTT_LEN - 2; ++k) {
      r_ott_record& r = recs[wrap(si + k, R_OTT_LEN)];
      r.corrected = corrected(r.local, e->ref_local, sk);
      r.valid = 1;
      r.on_hull = 0;
      const int64_t o = (int64_t)r.remote - r.corrected;
      if (o < e->min) e->min = o;
    }
    recs[si].on_hull = 0;
    recs[si].next = -1;
    e->last_est = newest;
  }
  r_ott_record& n = recs[ei];
  n.corrected = corrected(n.local, e->ref_local, sk);
  e->cur = (int64_t)n.remote - n.corrected;
  if (e->cur < e->min) e->min = e->cur;
  e->index = si;
  return (float)sk;
}

}  // extern "C"
