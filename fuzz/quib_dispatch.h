// quib_dispatch.h - for fuzz targets of the transfer library: what the
// receive thread does with one datagram read on a socket (the kernel's
// truncation, the listener's choice of child, the checks, then dispatch
// under each target's mutex).
#ifndef QUIBIO_FUZZ_QUIB_DISPATCH_H
#define QUIBIO_FUZZ_QUIB_DISPATCH_H

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "common.h"
#include "pprocess.h"
#include "quibio_pkt_handler.h"
#include "sock.h"
#include "tv_time.h"

namespace quibfuzz {

// The datagram `bytes` from `from`, read on s. Each target's replies go to
// `replies_done` (a cmn_dg_list*), which must empty the list.
template <class RepliesDone>
void dispatch(qio_sock* s, const uint8_t* bytes, size_t len, const sockaddr_storage& from,
              RepliesDone replies_done) {
  cmn_dg* dg = cmn_dg_alloc(s, 0, 0);
  if (dg == nullptr) return;
  if (len > static_cast<size_t>(dg->end - dg->start)) {  // the kernel's truncation: dropped
    cmn_dg_free(dg);
    return;
  }
  cmn_dg_put(dg, bytes, static_cast<uint32_t>(len));
  dg->addr = from;
  dg->rx_tick = tv_time_tick();
  tv_time_gettimeofday(&dg->rx_time, nullptr);
  if (s->children) {
    if (qio_sock* child = qio_get_child(s->children, &dg->addr)) dg->owner = child;
  }
  auto* target = static_cast<qio_sock*>(dg->owner);
  if (pprocess_in(&target->pp, dg) != 0) {
    cmn_dg_free(dg);
    return;
  }
  cmn_dg_list replies;
  cmn_dg_list_init(&replies);
  while (target != nullptr) {
    tv_mutex_acquire(&target->mutex);
    qio_sock* next = nullptr;
    if (qio_flag_test(target, QIO_F_ENDED))
      cmn_dg_free(dg);
    else
      next = qio_handle_pkt(target, &replies, dg);
    qio_note_end(target);
    tv_mutex_release(&target->mutex);
    replies_done(&replies);
    target = next;
  }
}

}  // namespace quibfuzz

#endif
