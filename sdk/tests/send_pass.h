// send_pass.h - for tests that drive a manager whose threads are not
// started: one pass of its send thread at a moment the test chooses (due
// timers taken off the wheel and run, then the queue taken as if sent).
#ifndef QUIBIO_SDK_TESTS_SEND_PASS_H
#define QUIBIO_SDK_TESTS_SEND_PASS_H

#include <cstddef>
#include <cstdint>
#include <functional>

#include "common.h"
#include "mgr.h"
#include "sock.h"

namespace sdktest {

// Takes every datagram off m's queue, handing each to `seen` (may be empty)
// before it is freed, and drops its socket reference, as a send does.
inline void take_queued(qio_mgr* m, const std::function<void(const cmn_dg*)>& seen = nullptr) {
  tv_mutex_acquire(&m->ref_mutex);
  while (cmn_dg* dg = cmn_dg_list_pop(&m->outbound)) {
    if (seen) seen(dg);
    --static_cast<qio_sock*>(dg->owner)->refs;
    cmn_dg_free(dg);
  }
  tv_mutex_release(&m->ref_mutex);
}

// One send pass at `tick`: the cycle clock moves there, the timers due
// then run, and the queue is taken (take_queued).
inline void send_pass(qio_mgr* m, uint64_t tick, const std::function<void(const cmn_dg*)>& seen = nullptr) {
  __atomic_store_n(&m->cycle_tick, tick, __ATOMIC_RELEASE);
  cmn_dg_list replies;
  cmn_dg_list_init(&replies);
  qio_timer* taken[16];
  const size_t n = mgr_timers_take_due(m, tick, taken, 16);
  for (size_t i = 0; i < n; ++i) mgr_run_timer(m, taken[i], &replies);
  take_queued(m, seen);
}

}  // namespace sdktest

#endif
