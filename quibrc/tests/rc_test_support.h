/*
 * Test support for the rate control library: captures the library's log
 * lines through the platform log's callback sink and builds the estimator,
 * net stats and params a module reads. Single-threaded tests only.
 */
#ifndef QUIBRC_TESTS_RC_TEST_SUPPORT_H
#define QUIBRC_TESTS_RC_TEST_SUPPORT_H

#include <stdarg.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "quib_rate_api.h"
#include "tv_log.h"

namespace rctest {

inline std::vector<std::string>& log_lines() {
  static std::vector<std::string> lines;
  return lines;
}

inline void capture_sink(int level, const char*, int, const char* fmt, va_list ap) {
  char buf[1024];
  vsnprintf(buf, sizeof buf, fmt, ap);
  log_lines().push_back(std::to_string(level) + " " + buf);
}

/* Installs the capturing sink once, at the deepest level, and clears it. */
inline void log_reset() {
  static bool installed = [] {
    tv_log_init_function(capture_sink);
    tv_log_set_level(5);
    return true;
  }();
  (void)installed;
  log_lines().clear();
}

inline int log_count(const std::string& needle) {
  int n = 0;
  for (const auto& l : log_lines())
    if (l.find(needle) != std::string::npos) n++;
  return n;
}

inline timeval at_us(int64_t us) {
  timeval tv;
  tv.tv_sec = 1000 + us / 1000000;
  tv.tv_usec = us % 1000000;
  return tv;
}

inline quib_rate_params params(uint64_t target, uint32_t policy = RC_POLICY_ADAPTIVE,
                               uint32_t priority = RC_PRIORITY_FAIR, uint64_t min = 0) {
  quib_rate_params p{};
  p.policy = policy;
  p.priority = priority;
  p.target = target;
  p.min = min;
  p.capacity = target;
  return p;
}

/* An estimator, net stats and one module over them, freed at scope end. */
struct Rig {
  rtt_estimator rtt{};
  quib_rate_net_stats ns{};
  quib_rate_module* m = nullptr;

  Rig(quib_rc_alg alg, const quib_rate_params& p, uint32_t brtt, int64_t t0_us = 0,
      uint8_t predictor = RC_PREDICTOR_NONE) {
    rtt_init(&rtt, RTT_KIND_NET, brtt, "t: ");
    rtt.predictor = predictor;
    timeval t0 = at_us(t0_us);
    m = quib_create_rate_module("t: ", RC_MODULE_NET, alg, p.policy != RC_POLICY_FIXED, &rtt, &ns, nullptr,
                                &p, &t0);
    if (m) quib_rate_module_init(m);
  }
  ~Rig() { quib_rate_module_cleanup(m); }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  /* One update at time t (µs after the rig's epoch), as the receiver runs it. */
  void update_at(int64_t t_us) {
    m->now = at_us(t_us);
    quib_rate_module_update(m, nullptr);
    m->last_update = m->now;
  }
};

}  // namespace rctest

#endif
