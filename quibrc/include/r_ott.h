/*
 * One-way-time estimator of a sending session: a ring of 300 (local, remote)
 * time observations whose local times are corrected for the clock skew
 * between the hosts, estimated from the lower convex hull. Times are in the
 * feeder's unit. One owner, no locks (the sender's socket mutex).
 */
#ifndef QUIBRC_R_OTT_H
#define QUIBRC_R_OTT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define R_OTT_LEN 300
/* Least local-time advance between two skew estimates. */
#define R_OTT_REESTIMATE 30001

typedef struct r_ott_record {
  uint8_t valid;
  uint8_t on_hull;
  int32_t next;      /* next hull point, -1 none */
  int32_t local;     /* local time */
  int32_t remote;    /* remote time */
  int32_t corrected; /* local time corrected for skew */
} r_ott_record;

typedef struct r_ott_estimator {
  int32_t skew_on;   /* 1 when skew estimation is on */
  int32_t ref_local; /* local time of the oldest record at the last estimate */
  int32_t last_est;  /* local time of the newest record at the last estimate */
  int32_t index;     /* slot of the next observation */
  int32_t count;     /* observations added */
  int64_t min;       /* minimum one-way time */
  int64_t cur;       /* current one-way time */
  float skew;        /* smoothed skew */
  float raw_skew;    /* last estimate */
  /* R_OTT_LEN entries, owned; allocated with the first observation, since a
   * sender that is never fed one (every session here) needs none. */
  r_ott_record* records;
  uint8_t failed; /* the allocation failed: the estimator does nothing */
} r_ott_estimator;

/* Zeroes e; skew estimation is on when no_skew is 0. 0 (-1 for a null e).
 * The ring is allocated by the first r_ott_record_new; when memory runs out
 * there, e does nothing from then on. */
int r_ott_init(r_ott_estimator* e, int no_skew);
void r_ott_fini(r_ott_estimator* e);
int64_t r_ott_get_cur(const r_ott_estimator* e);
int64_t r_ott_get_min(const r_ott_estimator* e);
float r_ott_get_skew(const r_ott_estimator* e);
/* Stores one observation at the current slot. */
void r_ott_record_new(r_ott_estimator* e, int32_t local, int32_t remote);
/* Processes the newest observation, advances the slot; the skew in use. */
float r_ott_update(r_ott_estimator* e, float skew);
/* Marks the lower convex hull of recs[start..end] (wrapping at len). */
void r_ott_skew_qhull_core(r_ott_record* recs, int32_t start, int32_t end, int32_t len);

#ifdef __cplusplus
}
#endif

#endif
