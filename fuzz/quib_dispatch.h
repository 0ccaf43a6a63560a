// quib_dispatch.h - for fuzz targets of the transfer library: what the
// receive thread does with one datagram read on a socket, in its two
// halves: the read (the kernel's truncation, the reading socket's connect
// attempt stamped) and the dispatch (the listener's choice of child, the
// checks, then each target's handler under its mutex). A harness may run
// the application between the two, as the receive thread may be preempted
// there.
#ifndef QUIBIO_FUZZ_QUIB_DISPATCH_H
#define QUIBIO_FUZZ_QUIB_DISPATCH_H

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "common.h"
#include "mgr.h"
#include "pprocess.h"
#include "quibio_pkt_handler.h"
#include "sock.h"
#include "tv_time.h"

namespace quibfuzz {

// The datagram `bytes` from `from`, as the receive thread reads it on s:
// stamped with s's connect attempt of the moment. Null when the kernel
// would drop it (truncated) or no buffer is left.
inline cmn_dg* read(qio_sock* s, const uint8_t* bytes, size_t len, const sockaddr_storage& from) {
  cmn_dg* dg = cmn_dg_alloc(s, 0, 0);
  if (dg == nullptr) return nullptr;
  if (len > static_cast<size_t>(dg->end - dg->start)) {  // the kernel's truncation: dropped
    cmn_dg_free(dg);
    return nullptr;
  }
  cmn_dg_put(dg, bytes, static_cast<uint32_t>(len));
  dg->addr = from;
  dg->rx_tick = tv_time_tick();
  tv_time_getmonotime(&dg->rx_time);
  tv_mutex_acquire(&s->io_mutex);
  cmn_dg_stamp(dg, s);
  tv_mutex_release(&s->io_mutex);
  return dg;
}

// Dispatches dg, which `read` made on s; dg is consumed. Each target's
// replies go to `replies_done` (a cmn_dg_list*), which must empty the list.
template <class RepliesDone>
void dispatch_read(qio_sock* s, cmn_dg* dg, RepliesDone replies_done) {
  if (s->children) {
    if (qio_sock* child = qio_route_child(s->children, dg, nullptr)) dg->owner = child;
  }
  auto* target = static_cast<qio_sock*>(dg->owner);
  tv_mutex_acquire(&target->mutex);
  if (!mgr_open_read(s, target, dg)) {
    tv_mutex_release(&target->mutex);
    cmn_dg_free(dg);
    return;
  }
  cmn_dg_list replies;
  cmn_dg_list_init(&replies);
  for (;;) {
    qio_sock* next = nullptr;
    if (qio_flag_test(target, QIO_F_ENDED))
      cmn_dg_free(dg);
    else
      next = qio_handle_pkt(target, &replies, dg);
    qio_note_end(target);
    tv_mutex_release(&target->mutex);
    replies_done(&replies);
    if (next == nullptr) break;
    target = next;
    tv_mutex_acquire(&target->mutex);
  }
}

// Both halves at once.
template <class RepliesDone>
void dispatch(qio_sock* s, const uint8_t* bytes, size_t len, const sockaddr_storage& from,
              RepliesDone replies_done) {
  if (cmn_dg* dg = read(s, bytes, len, from)) dispatch_read(s, dg, replies_done);
}

}  // namespace quibfuzz

#endif
