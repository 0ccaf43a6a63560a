/*
 * Rate module framework: creation and validation of modules, the module
 * list, dispatch of init, update and base-RTT validation, the refresh of the
 * predicted RTT before a network update, and the helpers every module shares.
 * Parameters come from the negotiated session settings (partly the peer's),
 * so policy and priority are checked before they are stored.
 * Called by the receiver under its socket mutex; no state of its own.
 */
#include "quib_rate_api.h"

#include <stdlib.h>

#include "rc_internal.h"

namespace quibrc {

// Shared allocation step for the module creators. Both blocks are zeroed, so fields not assigned
// here, such as rate, interval and predictor, start at 0 or null. params is dereferenced
// unchecked, so the caller must pass a non-null one; rtt, ns and ctx are stored as borrowed
// pointers. Null means no memory, with nothing left allocated.
quib_rate_module* new_module(const char* prefix, uint16_t type, uint16_t on, rtt_estimator* rtt,
                             quib_rate_net_stats* ns, void* ctx, const quib_rate_params* params,
                             const struct timeval* time, size_t priv_size, const module_ops& ops) {
  auto* m = static_cast<quib_rate_module*>(calloc(1, sizeof(quib_rate_module)));
  if (!m) return nullptr;
  // calloc may return null for a zero size, which would read as out of memory; asking for at least
  // one byte keeps null meaning failure alone.
  m->priv = calloc(1, priv_size ? priv_size : 1);
  if (!m->priv) {
    free(m);
    return nullptr;
  }
  m->prefix = prefix ? prefix : "";
  m->enabled = on;
  m->type = type;
  m->mode = RC_MODE_UNINIT;
  m->params = *params;
  m->rtt = rtt;
  m->net_stats = ns;
  m->context = ctx;
  m->last_update = now_or(time);
  // init reads the same instant, so a simulator's clock drives startup too
  m->now = m->last_update;
  m->init = ops.init;
  m->update = ops.update;
  m->cleanup = ops.cleanup;
  m->validate_brtt = ops.validate_brtt;
  // network modules count the time to their first base-RTT check from here
  if (type == RC_MODULE_NET) m->last_brtt_check = m->last_update;
  return m;
}

// Releases just what new_module allocated; the estimator, stats and context belong to others.
void free_module(quib_rate_module* m) {
  if (!m) return;
  free(m->priv);
  free(m);
}

// The faster the link, the smaller the share of queue_low aimed at and the larger the two factors.
// Both bounds fall in the middle tier: with queue_low 20, 5 Mbps and 200 Mbps each give {5, 8,
// 20}, while 201 Mbps gives {2.5, 16, 40}.
queue_sizing size_by_capacity(uint64_t c, float queue_low) {
  if (c < 5000000ULL) return {queue_low, 2.0f, 5.0f};
  if (c <= 200000000ULL) return {queue_low / 4.0f, 8.0f, 20.0f};
  return {queue_low / 8.0f, 16.0f, 40.0f};
}

// The default is stored in the module, so the message appears once until
// quib_rate_module_update_params copies in another unset priority, which params_valid lets
// through.
void fix_priority(quib_rate_module* m) {
  if (m->params.priority == RC_PRIORITY_UNSET) {
    RC_LOG(1, "%spriority unset before updating rate", m->prefix);
    m->params.priority = RC_PRIORITY_FAIR;
  }
}

// Dividing by the priority gives high (1) twice the alpha of fair (2). An unset priority counts as
// fair without being written back, which also avoids a division by zero. With k 1, alpha 8, fair
// priority and aggressiveness 1500, the result is 8 / 2 * 1.5 = 6.
double scaled_alpha(const quib_rate_module* m, double k, double alpha) {
  const uint32_t prio = m->params.priority ? m->params.priority : (uint32_t)RC_PRIORITY_FAIR;
  double a = k * alpha / prio;
  if (m->params.aggressiveness) a *= m->params.aggressiveness / 1000.0;
  return a;
}

void log_sizing(const quib_rate_module* m, float alpha, const queue_sizing& s) {
  RC_LOG(5, "%sAlpha updated, new alpha=%.1f new queue=%.1f", m->prefix, (double)alpha, (double)s.queue);
  RC_LOG(5, "%sQUIB in-out factors updated, quibin=%.1f quibout=%.1f", m->prefix, (double)s.quibin,
         (double)s.quibout);
}

void log_rate_init(const quib_rate_module* m, double step) {
  RC_LOG(5,
         "%sRATE init mode=%d target=%llu min=%llu policy=%u rate_current=%llu r_step=%.1f "
         "aggressiveness=%.2f, update_interval=%u",
         m->prefix, m->mode, (unsigned long long)m->params.target, (unsigned long long)m->params.min,
         m->params.policy, (unsigned long long)m->rate, step, m->params.aggressiveness / 1000.0,
         m->interval / 1000);
}

}  // namespace quibrc

namespace {

// Takes the prefix separately because creation checks the parameters before a module exists.
// Policies 0, 1, 2 and 255 pass; 3 is refused.
bool params_valid(const char* prefix, const quib_rate_params* p) {
  switch (p->policy) {
    case RC_POLICY_FIXED:
    case RC_POLICY_ADAPTIVE:
    case RC_POLICY_LOW:
    case RC_POLICY_UNSET: break;
    default: RC_LOG(1, "%sInternal error: invalid rate policy %d", prefix, (int)p->policy); return false;
  }
  // priority is unsigned, so the upper bound is enough; 0 (unset) is accepted.
  if (p->priority > RC_PRIORITY_FAIR) {
    RC_LOG(1, "%sInternal error: invalid rate priority %d", prefix, (int)p->priority);
    return false;
  }
  return true;
}

/* The predicted RTT the delay modules steer by: the chosen predictor over a
 * horizon of two RTTs plus the loss-adjusted queue, never below the base. */
void refresh_prediction(quib_rate_module* m) {
  rtt_estimator* e = m->rtt;
  const float rcv = m->net_stats ? (float)m->net_stats->rate_rcv : 0.0f;
  // Pushed before the predictor runs, so the newest history slot already holds this update's RTT
  // and rate.
  rc_stat_hist_add(e, e->srtt, rcv);
  double p = e->srtt;
  if (m->predictor) {
    p = m->predictor(e, 2.0f * e->srtt, (float)(m->interval / 1000));
    // A NaN or infinite prediction would spread into rtt_p; the smoothed RTT stands in for it.
    if (!isfinite(p)) p = e->srtt;
  }
  p += e->laq;
  // With brtt 50 and laq 5, a prediction of 60 gives 65, while one of 40 sums to 45 and is raised
  // to 50.
  e->rtt_p = (float)(p > e->brtt ? p : e->brtt);
}

}  // namespace

extern "C" {

quib_rate_module* quib_create_rate_module(const char* prefix, quib_rate_module_type type, quib_rc_alg alg,
                                          uint16_t on, rtt_estimator* rtt, quib_rate_net_stats* ns,
                                          void* context, const quib_rate_params* params,
                                          const struct timeval* time) {
  if (!prefix) prefix = "";
  if (!params || !params_valid(prefix, params)) return nullptr;
  RC_LOG(4, "%sCreating rate module: type %hu alg %hu on %hu", prefix, type, alg, on);
  // Every module reads an estimator and network modules write their stats.
  if (!rtt || (type == RC_MODULE_NET && !ns)) {
    RC_LOG(1, "%sInternal error: rate module type %hu without estimator or stats", prefix, type);
    return nullptr;
  }
  quib_rate_module* m = nullptr;
  // context is cast by type alone, so the caller must pass the record that matches. I/O and vlink
  // modules return directly and skip the predictor choice below.
  switch (type) {
    case RC_MODULE_IO:
      return quib_create_rm_io_generic(prefix, on, rtt, static_cast<quib_rate_io_ctx*>(context), params,
                                       time);
    case RC_MODULE_VLINK:
      return quib_create_rm_vlink_delay(prefix, on, rtt, static_cast<vlink_rate_ctx*>(context), params, time);
    case RC_MODULE_NET:
      switch (alg) {
        case RC_ALG_DELAY: m = quib_create_rm_delay_generic(prefix, on, rtt, ns, params, time); break;
        case RC_ALG_QUEUE: m = quib_create_rm_queue_scaling(prefix, on, rtt, ns, params, time); break;
        case RC_ALG_ALPHA: m = quib_create_rm_adv_generic(prefix, on, rtt, ns, params, time); break;
        case RC_ALG_LAQ: m = quib_create_rm_delay_laq(prefix, on, rtt, ns, params, time); break;
        default:
          RC_LOG(3, "Unsupported NET rate adapt alg %hu. Using default alg %d", alg, RC_ALG_DELAY);
          m = quib_create_rm_delay_generic(prefix, on, rtt, ns, params, time);
          break;
      }
      break;
    default: RC_LOG(1, "Unsupported rate module type %hu", type); return nullptr;
  }
  if (m) {
    RC_LOG(4, "%screate net rate module: target_queue_mode=%hhu predictor=%hhu", prefix,
           params->target_queue_mode, rtt->predictor);
    // Runs after the creator, so a valid id in the estimator overrides the predictor set there; id
    // 0 leaves it as it was.
    rc_predictor_select(rtt->predictor, m);
  }
  return m;
}

int quib_add_rate_module(quib_rate_module_list* list, quib_rate_module* m) {
  if (!list || !m) return -1;
  // On refusal the list does not hold m, so the caller still has to clean it up.
  if (list->count >= QUIB_RATE_MAX_MODULES) {
    RC_LOG(1, "%sfailed to add rate module, too many modules (%u)", m->prefix, list->count);
    return -1;
  }
  list->modules[list->count++] = m;
  return 0;
}

void quib_rate_module_init(quib_rate_module* m) {
  if (m && m->init) m->init(m);
}

void quib_rate_module_update_params(quib_rate_module* m, const quib_rate_params* params) {
  if (!m || !params || !params_valid(m->prefix, params)) return;
  m->params = *params;
}

// A disabled module also skips the prediction, so it adds nothing to the estimator's history.
void quib_rate_module_update(quib_rate_module* m, void* receiver) {
  if (!m || !m->enabled || !m->update) return;
  if (m->type == RC_MODULE_NET && m->rtt) refresh_prediction(m);
  m->update(m, receiver);
}

// Only compares times and leaves last_brtt_check alone, so it keeps answering 1 until that field
// is moved on elsewhere. Exactly 100000 µs is not yet due.
int quib_rate_module_check_brtt_reset(quib_rate_module* m, const struct timeval* time) {
  if (!m || !m->enabled || !m->validate_brtt) return 0;
  const struct timeval now = quibrc::now_or(time);
  return quibrc::usec_diff(now, m->last_brtt_check) > QUIB_RATE_BRTT_CHECK_US ? 1 : 0;
}

int quib_rate_module_validate_brtt(quib_rate_module* m, brtt_validation* v) {
  if (!m || !m->enabled || !m->validate_brtt) return 0;
  return m->validate_brtt(m, v);
}

void quib_cleanup_all_rate_modules(quib_rate_module_list* list) {
  if (!list) return;
  for (uint32_t i = 0; i < list->count && i < QUIB_RATE_MAX_MODULES; ++i) {
    quib_rate_module_cleanup(list->modules[i]);
    list->modules[i] = nullptr;
  }
  // With the count at 0, a second call does nothing and the list can be filled again.
  list->count = 0;
}

// The cleanup hook frees the module itself, so m must not be used afterwards.
void quib_rate_module_cleanup(quib_rate_module* m) {
  if (m && m->cleanup) m->cleanup(m);
}

// Only the flag changes; rate, mode and last_update keep their values from before the pause.
int quib_enable_rate_module(quib_rate_module* m) {
  if (!m) return -1;
  m->enabled = 1;
  return 0;
}

int quib_disable_rate_module(quib_rate_module* m) {
  if (!m) return -1;
  m->enabled = 0;
  return 0;
}

// Disabled modules are found too; among several of one type, the one added first wins.
quib_rate_module* quib_locate_rate_module_by_type(quib_rate_module_list* list, quib_rate_module_type type) {
  if (list) {
    for (uint32_t i = 0; i < list->count && i < QUIB_RATE_MAX_MODULES; ++i) {
      quib_rate_module* m = list->modules[i];
      if (m && m->type == type) return m;
    }
  }
  RC_LOG(1, "Unable to locate rate module: type %hu", type);
  return nullptr;
}

void rc_predictor_select(uint8_t id, quib_rate_module* m) {
  if (!m || id < 1 || id > 5) return;
  // Id 1 stores null, which makes refresh_prediction use the smoothed RTT.
  m->predictor = rc_predictors[id - 1];
}

const char* quib_rc_alg_name(uint32_t alg) {
  static const char* const names[] = {"none", "delay", "queue", "alpha", "laq"};
  // The table order must follow the RC_ALG_ values, so 4 gives "laq". The strings are static and
  // must not be freed.
  return alg < 5 ? names[alg] : nullptr;
}

}  // extern "C"
