/*
 * vlink.cpp - the virtual-link registry and queue model: each enabled link
 * counts its session's bytes, pools them into every link of its swarm at a
 * swarm update, and advances a queue that drains at the link's capacity;
 * the smoothed queue gives the fill that the rate modules read.
 *
 * Threads: session threads under their socket mutex; the registry mutex
 * guards the list and every queue-model update (a swarm update touches
 * other sessions' links). Outside input: the peer's capacity, queue range
 * and swarm size; arithmetic on them saturates instead of wrapping, and a
 * link that cannot be modelled is disabled.
 */
#include "vlink.h"

#include <math.h>
#include <string.h>

#include "log.h"

namespace {

quib_vlink* link_of(quib_vlink_link* l) {
  return reinterpret_cast<quib_vlink*>(reinterpret_cast<char*>(l) - offsetof(quib_vlink, link));
}

uint64_t sat_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

uint64_t sat_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

// capacity x ms / 8000 bytes, saturating.
uint64_t bytes_of_ms(uint64_t capacity, uint32_t ms) {
  unsigned __int128 v = static_cast<unsigned __int128>(capacity) * ms / 8000;
  return v > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(v);
}

// Queue thresholds from the capacity and the configured range.
void derive(quib_vlink* l) {
  l->Qmax = bytes_of_ms(l->conf.capacity, l->conf.qmax);
  l->Qmin = bytes_of_ms(l->conf.capacity, l->conf.qmin);
  double factor = isfinite(l->conf.factor) ? l->conf.factor : 0.0;
  l->QB = sat_u64(static_cast<double>(static_cast<float>(l->Qmax)) * factor);
  // Kept in 32 bits; a capacity beyond that saturates rather than wraps.
  l->swarm_threshold = l->conf.capacity > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(l->conf.capacity);
}

// A link is modelled only with a capacity to divide by; a peer's link also
// needs a queue range (the fill divides by Qmax - Qmin).
void disable_if_unusable(quib_vlink* l) {
  if (!l->conf.enabled) return;
  bool remote = l->conf.locality == VLINK_REMOTE;
  if (l->conf.capacity == 0 || (remote && l->Qmax <= l->Qmin)) {
    QIO_LOG(2, "%s vlink %hu disabled: capacity=%llu, Qmax=%llu, Qmin=%llu", QIO_PFX(l->prefix), l->conf.id,
            static_cast<unsigned long long>(l->conf.capacity), static_cast<unsigned long long>(l->Qmax),
            static_cast<unsigned long long>(l->Qmin));
    l->conf.enabled = 0;
  }
}

struct Lock {
  explicit Lock(quib_vlinks* r) : m(&r->mutex) { tv_mutex_acquire(m); }
  ~Lock() { tv_mutex_release(m); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  tv_mutex* m;
};

}  // namespace

extern "C" {

int vlinks_init(quib_vlinks* r) {
  r->head.next = r->head.prev = &r->head;
  return tv_mutex_init(&r->mutex);
}

void vlinks_fini(quib_vlinks* r) { tv_mutex_destroy(&r->mutex); }

void vlinks_lock(quib_vlinks* r) { tv_mutex_acquire(&r->mutex); }

void vlinks_unlock(quib_vlinks* r) { tv_mutex_release(&r->mutex); }

void vlinks_add(quib_vlinks* r, quib_vlink* l, const char* prefix, const quib_vlink_conf* conf,
                uint64_t tick) {
  memset(static_cast<void*>(l), 0, sizeof *l);
  l->self = l;
  l->prefix = prefix;
  l->conf = *conf;
  l->ctx.capacity = &l->conf.capacity;
  derive(l);
  if (l->Qmin >= l->Qmax)
    QIO_LOG(1, "%s vlink setting Qmin (%llu) is not smaller than Qmax (%llu)", QIO_PFX(prefix),
            static_cast<unsigned long long>(l->Qmin), static_cast<unsigned long long>(l->Qmax));
  disable_if_unusable(l);
  l->last_q_update = tick;
  l->last_swarm_update = tick;
  l->swarm_period = l->conf.ten;
  l->ctx.swarm_size = 1;
  l->ctx.e1 = l->conf.k_in / 1000.0f;
  l->ctx.e2 = l->conf.k_out / 1000.0f;
  if (l->conf.enabled)
    QIO_LOG(3,
            "%s vlink enabled and added: id=%hu, type=%s, capacity=%llu, policy=%u, Qmax=%llu, "
            "Qmin=%llu, QB=%llu, k_inner=%.2f, k_outer=%.2f, swarm_size=%d",
            QIO_PFX(prefix), l->conf.id, l->conf.locality == VLINK_LOCAL ? "local" : "remote",
            static_cast<unsigned long long>(l->conf.capacity), l->conf.policy,
            static_cast<unsigned long long>(l->Qmax), static_cast<unsigned long long>(l->Qmin),
            static_cast<unsigned long long>(l->QB), static_cast<double>(l->ctx.e1),
            static_cast<double>(l->ctx.e2), 1);
  Lock g(r);
  l->link.next = r->head.next;
  l->link.prev = &r->head;
  r->head.next->prev = &l->link;
  r->head.next = &l->link;
}

void vlinks_remove(quib_vlinks* r, quib_vlink* l) {
  Lock g(r);
  if (!l->link.next || l->link.next == &l->link) return;
  l->link.prev->next = l->link.next;
  l->link.next->prev = l->link.prev;
  l->link.next = l->link.prev = &l->link;
}

void vlinks_update_bytes(quib_vlinks* r, quib_vlink* l, uint32_t bytes, uint64_t tick) {
  if (!l->conf.enabled) return;
  l->pending += bytes;
  if (l->pending >= l->swarm_threshold || tick - l->last_swarm_update > l->swarm_period)
    vlinks_update_swarm(r, l, tick);
  if (l->conf.policy == VLINK_POLICY_TIMED && tick - l->last_q_update > l->conf.ten) {
    Lock g(r);
    vlinks_update_Ql(r, l, tick);
  }
}

uint16_t vlinks_update_swarm(quib_vlinks* r, quib_vlink* l, uint64_t tick) {
  Lock g(r);
  uint32_t n = 0;
  for (quib_vlink_link* p = r->head.next; p != &r->head; p = p->next) {
    quib_vlink* o = link_of(p);
    if (o->conf.id == l->conf.id && o->conf.enabled && o->conf.locality == l->conf.locality &&
        (o->conf.mode != 0 || o->conf.direction == l->conf.direction)) {
      o->arrived += l->pending;
      n++;
    }
  }
  for (quib_vlink_link* p = r->head.next; p != &r->head; p = p->next) {
    quib_vlink* o = link_of(p);
    if (o->conf.policy == VLINK_POLICY_SWARM) vlinks_update_Ql(r, o, tick);
  }
  l->pending = 0;
  l->last_swarm_update = tick;
  l->ctx.swarm_size = static_cast<uint16_t>(n == 0 ? 1 : (n > UINT16_MAX ? UINT16_MAX : n));
  return l->ctx.swarm_size;
}

void vlinks_update_Ql(quib_vlinks*, quib_vlink* l, uint64_t tick) {
  if (!l->conf.enabled) return;
  // Sessions stamp with their own receive ticks; one from the past drains
  // nothing instead of wrapping into an enormous interval.
  uint64_t elapsed = tick > l->last_q_update ? tick - l->last_q_update : 0;
  uint64_t drained =
      sat_u64(static_cast<double>(elapsed) * static_cast<double>(l->conf.capacity) / 1000.0 * 0.125);
  uint64_t before = l->queue_bytes;
  uint64_t q = l->queue_bytes;
  if (l->conf.policy == VLINK_POLICY_SWARM) {
    q = q >= drained ? sat_add(q - drained, l->arrived) : l->arrived;
  } else if (l->conf.policy == VLINK_POLICY_TIMED) {
    uint64_t in = sat_add(q, l->arrived);
    q = in > drained ? in - drained : 0;
  } else {
    QIO_LOG(1, "quib_vlink_update_Ql failed: invalid update policy (%d)", static_cast<int>(l->conf.policy));
  }
  if (q > l->QB) q = l->QB;
  l->queue_bytes = q;
  if (q > l->smoothed_bytes)
    l->smoothed_bytes += (q - l->smoothed_bytes) >> 3;
  else
    l->smoothed_bytes -= (l->smoothed_bytes - q) >> 3;
  QIO_LOG(5, "vlink queue updated: original=%llu, current=%llu, smoothed=%llu",
          static_cast<unsigned long long>(before), static_cast<unsigned long long>(q),
          static_cast<unsigned long long>(l->smoothed_bytes));
  vlinks_update_vlq_info(l);
  l->arrived = 0;
  if (tick > l->last_q_update) l->last_q_update = tick;
  if (l->conf.direction == VLINK_SENDING) l->update_pending = 1;
}

void vlinks_update_vlq_info(quib_vlink* l) {
  if (!l->conf.enabled || l->conf.capacity == 0) {
    l->ctx.queue = l->ctx.ql = l->ctx.fill = 0;
    return;
  }
  double cap = static_cast<double>(l->conf.capacity);
  l->ctx.queue = static_cast<float>(static_cast<double>(l->queue_bytes) * 8 * 1000 / cap);
  l->ctx.ql = static_cast<float>(static_cast<double>(l->smoothed_bytes) * 8 * 1000 / cap);
  if (l->Qmin > l->smoothed_bytes)
    l->ctx.fill = 0;
  else if (l->smoothed_bytes > l->Qmax)
    l->ctx.fill = 1;
  else if (l->Qmax > l->Qmin)
    l->ctx.fill = static_cast<float>(static_cast<double>(l->smoothed_bytes - l->Qmin) /
                                     static_cast<double>(l->Qmax - l->Qmin));
  else
    l->ctx.fill = 0;  // an empty range: at Qmin the link is not yet full
}

void vlinks_set_peer(quib_vlinks* r, quib_vlink* l, const quib_vlink_peer* rec) {
  Lock g(r);
  l->conf.id = rec->id;
  l->conf.enabled = rec->enabled;
  l->ctx.swarm_size = rec->swarm_size ? rec->swarm_size : 1;
  if (rec->capacity != l->conf.capacity) {
    l->conf.capacity = rec->capacity;
    derive(l);
  }
  disable_if_unusable(l);
  if (!l->conf.enabled) {
    l->queue_bytes = l->smoothed_bytes = 0;
    l->arrived = l->pending = 0;
  }
  vlinks_update_vlq_info(l);
}

bool vlinks_take_report(quib_vlinks* r, quib_vlink* l, uint16_t* queue_ms) {
  Lock g(r);
  if (!l->conf.enabled || !l->update_pending) return false;
  l->update_pending = 0;
  float ql = l->ctx.ql;
  *queue_ms =
      static_cast<uint16_t>(isfinite(ql) && ql > 0 && ql < 4294967296.0f ? static_cast<uint32_t>(ql) : 0);
  return true;
}

bool vlinks_set_reported(quib_vlinks* r, quib_vlink* l, uint16_t queue_ms) {
  Lock g(r);
  if (!l->conf.enabled) return false;
  // value x capacity / 8000 in single precision, as the peer computes it;
  // a huge capacity saturates instead of overflowing the conversion.
  l->smoothed_bytes = sat_u64(
      static_cast<double>(static_cast<float>(queue_ms) * static_cast<float>(l->conf.capacity) / 8000.f));
  vlinks_update_vlq_info(l);
  return true;
}

void vlinks_get_peer(quib_vlinks* r, quib_vlink* l, quib_vlink_peer* rec) {
  Lock g(r);
  rec->id = l->conf.id;
  rec->enabled = l->conf.enabled;
  rec->swarm_size = l->ctx.swarm_size;
  rec->capacity = l->conf.capacity;
}

}  // extern "C"
