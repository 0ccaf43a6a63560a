/*
 * RTT estimator and RTT predictors of the rate control library.
 *
 * An estimator turns round-trip samples (ms) into a smoothed RTT, a variation,
 * a base RTT and a retransmission timeout; the network kind also runs an
 * alpha-beta tracker, a loss-adjusted queue term and two 10-slot histories
 * that the predictors read. No locks: the owner (retransmission table or
 * receiver) calls under its socket mutex. Samples come from the peer's packet
 * ticks, so every input is treated as untrusted: no call divides by zero or
 * stores NaN.
 */
#ifndef QUIBRC_RTT_H
#define QUIBRC_RTT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One 1492-byte datagram per second: the lowest rate any module gives. */
#define RATE_FLOOR 11936ULL

#define RTT_HIST_LEN 10

typedef enum rtt_kind {
  RTT_KIND_REX = 1, /* retransmission RTT */
  RTT_KIND_NET = 2, /* network RTT, with tracker, laq and predictions */
  RTT_KIND_IO = 3,  /* I/O module */
  RTT_KIND_OOO = 4  /* out-of-order RTT */
} rtt_kind;

/* Predictor ids; the table rc_predictors is indexed by id - 1. */
enum {
  RC_PREDICTOR_UNSET = 0,
  RC_PREDICTOR_NONE = 1,
  RC_PREDICTOR_AB = 2,
  RC_PREDICTOR_FD31 = 3,
  RC_PREDICTOR_BEZIER = 4,
  RC_PREDICTOR_ETS = 5
};

struct quib_rate_net_stats;

/* All times in ms, rates in bits per second; single-precision state. */
typedef struct rtt_estimator {
  const char* prefix; /* session log prefix, borrowed; never null after init */
  float last;         /* last sample */
  float low;          /* lowest sample since the network module last read it; 0: none */
  float max;          /* largest sample */
  float srtt;         /* smoothed RTT, never below brtt */
  float laq;          /* loss-adjusted queue term, >= 0 (network kind) */
  float prev_rtt;     /* RTT the network module compared against last */
  float brtt;         /* base RTT: smallest sample or validator's reset */
  float rttvar;       /* RTT variation */
  float rto;          /* retransmission timeout, within [1, cap of kind] */
  float eta;          /* tracker drift: RTT change per ms of step */
  float etavar;       /* variation of the drift */
  float rtt_p;        /* predicted RTT used by delay modules */
  float alpha, beta;  /* tracker gains for level and drift */
  float step;         /* tracker step: one packet time at the current rate */
  float bw_est;       /* bandwidth estimate of rtt_loss_adjust (bps) */
  float srtt_hist[RTT_HIST_LEN];
  float rate_hist[RTT_HIST_LEN]; /* receive rate (bps) */
  int32_t hist_idx;              /* slot of the newest entry of both rings */
  uint8_t predictor;             /* RC_PREDICTOR_* */
  int32_t kind;                  /* rtt_kind */
  uint32_t loss_adjust;          /* receiver runs rtt_loss_adjust while set */
} rtt_estimator;

/* Predicted RTT over horizon h ms with step s ms. */
typedef float (*rc_predictor_fn)(rtt_estimator* e, float h, float s);

/* Zeroes e and starts it at base RTT base_ms; prefix may be null. */
void rtt_init(rtt_estimator* e, int32_t kind, uint32_t base_ms, const char* prefix);
/* Feeds one sample (ms). */
void rtt_update(rtt_estimator* e, uint32_t sample_ms);
/* The retransmission timeout in whole ms. */
int32_t rtt_get(const rtt_estimator* e);
/* Network kind: tracker step and gains from the rate (bps) and datagram size. */
void rtt_weight_calc(rtt_estimator* e, uint64_t rate, uint32_t dgram_size);
/* Network kind: bandwidth estimate and laq from the receiver's stats over
 * interval_us microseconds. */
void rtt_loss_adjust(rtt_estimator* e, const struct quib_rate_net_stats* ns, uint64_t interval_us);

/* History rings live in the estimator; these read and push them. */
void rc_stat_hist_add(rtt_estimator* e, float srtt, float rate);
float get_rtt_hist(const rtt_estimator* e, int32_t n);
float get_win_max_rate(const rtt_estimator* e);

/* Predictors; h is the horizon and s the step, both ms. */
float alphabeta(rtt_estimator* e, float h, float s);
float fd31(rtt_estimator* e, float h, float s);
float bezier(rtt_estimator* e, float h, float s);
float ets(rtt_estimator* e, float h, float s);

/* Indexed by predictor id - 1 (ids 1..5); entry 0 ("none") is null. */
extern const rc_predictor_fn rc_predictors[5];
/* Option-text name of a predictor id ("unset" .. "ets"); null when unknown. */
const char* rc_predictor_name(uint32_t id);

#ifdef __cplusplus
}
#endif

#endif
