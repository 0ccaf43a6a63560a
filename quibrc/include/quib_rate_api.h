/*
 * Rate module framework of the rate control library.
 *
 * A receiver holds a list of rate modules; each computes a rate of its own
 * and the receiver takes the smallest rate of the enabled ones. Modules are
 * driven with injected time: the caller writes `now` before each update, so
 * only creation and check_brtt_reset read the clock, and only when given a
 * null time. No locks: the receiver calls everything under its socket mutex.
 * Nothing here throws; creators give null and list calls -1 on failure.
 */
#ifndef QUIBRC_QUIB_RATE_API_H
#define QUIBRC_QUIB_RATE_API_H

#include <stdint.h>
#include <sys/time.h>

#include "quib_rate_ctx.h"
#include "rtt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint16_t quib_rate_module_type;
enum { RC_MODULE_NET = 1, RC_MODULE_VLINK = 2, RC_MODULE_IO = 3 };

typedef uint16_t quib_rc_alg;
enum { RC_ALG_NONE = 0, RC_ALG_DELAY = 1, RC_ALG_QUEUE = 2, RC_ALG_ALPHA = 3, RC_ALG_LAQ = 4 };

typedef uint32_t quib_rate_policy;
enum { RC_POLICY_FIXED = 0, RC_POLICY_ADAPTIVE = 1, RC_POLICY_LOW = 2, RC_POLICY_UNSET = 255 };

enum { RC_PRIORITY_UNSET = 0, RC_PRIORITY_HIGH = 1, RC_PRIORITY_FAIR = 2 };

typedef int32_t quib_rc_mode;
enum {
  RC_MODE_UNINIT = -1,
  RC_MODE_TCP = 0,
  RC_MODE_CON = 1,
  RC_MODE_STARTUP = 2,
  RC_MODE_SS = 3,  /* alpha module only */
  RC_MODE_BRTT = 4 /* alpha module only */
};

#define QUIB_RATE_MAX_MODULES 10
/* The most the default network module starts at (bps): before anything
 * arrives nothing says how fast the path is, and a start derived from the
 * configured capacity (the built-in target is far above most paths) would
 * overflow a slower path for a round trip. */
#define QUIB_RATE_START_MAX 10000000ULL
/* Least time between two base-RTT validations (µs). */
#define QUIB_RATE_BRTT_CHECK_US 100000

/* A module's parameters, refreshed by the receiver before every update. */
typedef struct quib_rate_params {
  uint32_t policy;           /* quib_rate_policy */
  uint32_t priority;         /* 0 unset, 1 high, 2 fair */
  uint32_t aggressiveness;   /* thousandths; 0 means no scaling */
  uint32_t tcp_mode;         /* non-zero allows RC_MODE_TCP like the low policy */
  uint64_t target;           /* bps: negotiated target and ceiling */
  uint64_t min;              /* bps: negotiated minimum */
  uint64_t capacity;         /* bps: link capacity queues are sized by */
  uint8_t target_queue_mode; /* 2: queue from RTT statistics */
} quib_rate_params;

/* Written by the receiver before each network-module update. */
typedef struct quib_rate_net_stats {
  uint64_t rate_snd;      /* peer's sending rate */
  uint64_t rate_rcv;      /* receive rate over >= 25 ms */
  uint64_t rate_rcv_inst; /* receive rate over the last update interval */
  uint64_t rate_loss;     /* rate of lost data */
  uint64_t rate_snd_max, rate_rcv_max, rate_rcv_inst_max, rate_loss_max;
  uint64_t rs;       /* rate_rcv smoothed over 100 updates */
  float qos, s1, s2; /* read by the queue-scaling module; 0 here */
  float TQ;          /* target queue (ms), written by the laq module */
  float loss_pct, loss_pct_max;
} quib_rate_net_stats;

/* Base-RTT validation window of a receiver. */
typedef struct brtt_validation {
  uint32_t len;       /* window length, 1..256 */
  uint32_t candidate; /* base RTT to fall back on (ms) */
  float threshold;    /* variation-index threshold */
  float* rate_hist;   /* len entries, owned by the receiver */
  float* qd_hist;     /* len entries, owned by the receiver */
  float alpha;        /* copied from the module before each call */
  float queue;        /* module's target queue (ms), copied likewise */
  int32_t index;      /* next slot */
  int32_t low_count;  /* samples whose queueing delay was below queue */
} brtt_validation;

typedef struct quib_rate_module quib_rate_module;

struct quib_rate_module {
  const char* prefix; /* session log prefix, borrowed, never null */
  uint16_t type;      /* quib_rate_module_type */
  uint16_t enabled;
  int32_t mode;  /* quib_rc_mode, -1 until init */
  uint64_t rate; /* bps */
  quib_rate_params params;
  rtt_estimator* rtt;             /* borrowed */
  quib_rate_net_stats* net_stats; /* borrowed; null for vlink and I/O */
  void* context;                  /* vlink_rate_ctx or quib_rate_io_ctx; borrowed */
  void* priv;                     /* algorithm state, owned */
  void (*init)(quib_rate_module* m);
  void (*update)(quib_rate_module* m, void* receiver);
  void (*cleanup)(quib_rate_module* m); /* frees priv and the module */
  int (*validate_brtt)(quib_rate_module* m, brtt_validation* v);
  uint32_t interval;  /* µs between updates */
  struct timeval now; /* time of the current update (caller writes) */
  struct timeval last_update;
  struct timeval last_brtt_check;
  rc_predictor_fn predictor; /* network modules; null: srtt is used */
};

typedef struct quib_rate_module_list {
  uint32_t count;
  quib_rate_module* modules[QUIB_RATE_MAX_MODULES];
} quib_rate_module_list;

/* Validates params and creates one module; prefix null = "", time null = now.
 * Returns null on an invalid policy or priority, unknown type or no memory.
 * The module borrows rtt, net_stats and context; free it with cleanup. */
quib_rate_module* quib_create_rate_module(const char* prefix, quib_rate_module_type type, quib_rc_alg alg,
                                          uint16_t on, rtt_estimator* rtt, quib_rate_net_stats* net_stats,
                                          void* context, const quib_rate_params* params,
                                          const struct timeval* time);
/* Appends m; -1 when the list is full, else 0. */
int quib_add_rate_module(quib_rate_module_list* list, quib_rate_module* m);
void quib_rate_module_init(quib_rate_module* m);
/* Copies params when policy and priority are valid; else logs and keeps the old. */
void quib_rate_module_update_params(quib_rate_module* m, const quib_rate_params* params);
/* Refreshes the predicted RTT of a network module, then runs its update. */
void quib_rate_module_update(quib_rate_module* m, void* receiver);
/* 1 when a validation is due at time (null = now), else 0. */
int quib_rate_module_check_brtt_reset(quib_rate_module* m, const struct timeval* time);
/* Runs the module's validator; 1 when it reset the base RTT. */
int quib_rate_module_validate_brtt(quib_rate_module* m, brtt_validation* v);
void quib_cleanup_all_rate_modules(quib_rate_module_list* list);
void quib_rate_module_cleanup(quib_rate_module* m);
int quib_enable_rate_module(quib_rate_module* m);
int quib_disable_rate_module(quib_rate_module* m);
/* First module of that type, or null (logged). */
quib_rate_module* quib_locate_rate_module_by_type(quib_rate_module_list* list, quib_rate_module_type type);
/* Sets m's predictor for ids 1..5; other ids are ignored. */
void rc_predictor_select(uint8_t id, quib_rate_module* m);
/* Option-text name of an algorithm ("none", "delay", ...); null when unknown. */
const char* quib_rc_alg_name(uint32_t alg);

/* Generic base-RTT validator; 1 when it reset the base RTT. */
int rm_validate_brtt(quib_rate_module* m, brtt_validation* v);

/* Creators of the individual modules (normally reached through
 * quib_create_rate_module); null when memory runs out. */
quib_rate_module* quib_create_rm_delay_generic(const char* prefix, uint16_t on, rtt_estimator* rtt,
                                               quib_rate_net_stats* ns, const quib_rate_params* params,
                                               const struct timeval* time);
quib_rate_module* quib_create_rm_delay_laq(const char* prefix, uint16_t on, rtt_estimator* rtt,
                                           quib_rate_net_stats* ns, const quib_rate_params* params,
                                           const struct timeval* time);
quib_rate_module* quib_create_rm_queue_scaling(const char* prefix, uint16_t on, rtt_estimator* rtt,
                                               quib_rate_net_stats* ns, const quib_rate_params* params,
                                               const struct timeval* time);
quib_rate_module* quib_create_rm_adv_generic(const char* prefix, uint16_t on, rtt_estimator* rtt,
                                             quib_rate_net_stats* ns, const quib_rate_params* params,
                                             const struct timeval* time);
quib_rate_module* quib_create_rm_vlink_delay(const char* prefix, uint16_t on, rtt_estimator* rtt,
                                             vlink_rate_ctx* ctx, const quib_rate_params* params,
                                             const struct timeval* time);
quib_rate_module* quib_create_rm_io_generic(const char* prefix, uint16_t on, rtt_estimator* rtt,
                                            quib_rate_io_ctx* ctx, const quib_rate_params* params,
                                            const struct timeval* time);

#ifdef __cplusplus
}
#endif

#endif
