/*
 * vlink.h - virtual links: configured aggregate bandwidths shared by the
 * sessions (a swarm) whose links carry the same id. Each link models one
 * queue draining at the link's capacity; the fill of a receiver's links
 * drives its virtual-link rate modules. All links of a manager are kept in
 * one registry.
 *
 * Threads: a link belongs to its session (socket mutex), but a swarm update
 * of any session walks every link and advances their queue models, so the
 * registry mutex guards the list, every queue-model update and the fields a
 * swarm update reads (id, enabled, locality, direction). Lock order: socket
 * mutex, then registry mutex. Outside input: the peer's link parameters
 * (negotiation record and 0x67 updates); a link without capacity or queue
 * range is disabled, so no division by zero reaches the rate modules.
 */
#ifndef QUIBIO_VLINK_H
#define QUIBIO_VLINK_H

#include <stdbool.h>
#include <stdint.h>

#include "opts.h"
#include "quib_rate_ctx.h"
#include "tv_thread.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VLINK_LOCAL 1
#define VLINK_REMOTE 2
#define VLINK_SENDING 1
#define VLINK_RECEIVING 2
#define VLINK_POLICY_SWARM 1 /* queue advanced by swarm updates */
#define VLINK_POLICY_TIMED 2 /* queue advanced by the link's own period */

typedef struct quib_vlink_link {
  struct quib_vlink_link *next, *prev;
} quib_vlink_link;

typedef struct quib_vlink {
  const char* prefix; /* the owning session's log prefix, borrowed */
  vlink_rate_ctx ctx; /* swarm size, capacity (-> conf.capacity),
                         queue and smoothed queue (ms), fill, e1, e2;
                         read by the rate module */
  struct quib_vlink* self;
  quib_vlink_conf conf;    /* copy of the configuration */
  uint32_t update_pending; /* sending link: queue changed since reported */
  uint64_t arrived;        /* bytes added since the last queue update */
  uint64_t queue_bytes;
  uint64_t smoothed_bytes;
  uint64_t Qmax, Qmin;        /* capacity x qmax / 8000, x qmin / 8000 */
  uint64_t QB;                /* Qmax x factor: the queue's ceiling */
  uint64_t last_q_update;     /* manager tick */
  uint64_t pending;           /* bytes counted since the last swarm update */
  uint32_t swarm_threshold;   /* pending bytes that force a swarm update */
  uint64_t last_swarm_update; /* manager tick */
  uint64_t swarm_period;      /* ms */
  void* rate_module;          /* the receiver's module for this link, if any */
  quib_vlink_link link;       /* registry membership */
} quib_vlink;

/* The registry: part of the manager record. */
typedef struct quib_vlinks {
  quib_vlink_link head;
  tv_mutex mutex;
} quib_vlinks;

/* One link's part of the control channel's virtual-link update (0x67). */
typedef struct quib_vlink_peer {
  uint16_t id;
  uint8_t enabled;
  uint16_t swarm_size;
  uint64_t capacity; /* bits per second */
} quib_vlink_peer;

/* Empty registry (manager start); 0 or the mutex error. */
int vlinks_init(quib_vlinks* r);
/* Manager end; every link must have been removed. */
void vlinks_fini(quib_vlinks* r);
/* Registers link (sender or receiver start) with a copy of conf at tick. A
 * link without capacity, or a peer's link whose qmax is not above its qmin,
 * is registered disabled. */
void vlinks_add(quib_vlinks* r, quib_vlink* link, const char* prefix, const quib_vlink_conf* conf,
                uint64_t tick);
/* Unregisters link (sender or receiver stop); unregistered links are ignored. */
void vlinks_remove(quib_vlinks* r, quib_vlink* link);
/* Counts bytes of an enabled link's traffic; may run a swarm update. */
void vlinks_update_bytes(quib_vlinks* r, quib_vlink* link, uint32_t bytes, uint64_t tick);
/* Pools the pending bytes into the swarm and advances every link's queue;
 * returns the link's new swarm size (at least 1). */
uint16_t vlinks_update_swarm(quib_vlinks* r, quib_vlink* link, uint64_t tick);
/* Advances the link's queue model to tick. Caller holds the registry mutex. */
void vlinks_update_Ql(quib_vlinks* r, quib_vlink* link, uint64_t tick);
/* Recomputes queue, smoothed queue (ms) and fill from the byte values. */
void vlinks_update_vlq_info(quib_vlink* link);
/* Takes id, enabled, swarm size and capacity from the peer's 0x67 record;
 * a capacity of 0 or an empty queue range disables the link. */
void vlinks_set_peer(quib_vlinks* r, quib_vlink* link, const quib_vlink_peer* rec);
/* Fills a 0x67 record from the link. */
void vlinks_get_peer(quib_vlinks* r, quib_vlink* link, quib_vlink_peer* rec);

/* Sender: when the enabled link's queue changed since it was last reported,
 * clears the mark and gives the smoothed queue (ms, cut to 16 bits) for a
 * kind-4 data header; false otherwise. */
bool vlinks_take_report(quib_vlinks* r, quib_vlink* link, uint16_t* queue_ms);
/* Receiver: the peer's reported smoothed queue (ms) becomes the enabled
 * link's smoothed bytes and fill; false (nothing changed) for a disabled
 * link. */
bool vlinks_set_reported(quib_vlinks* r, quib_vlink* link, uint16_t queue_ms);

/* The registry mutex, for reading a link's published values (swarm size,
 * queue, fill) consistently, e.g. around a virtual-link module update. */
void vlinks_lock(quib_vlinks* r);
void vlinks_unlock(quib_vlinks* r);

#ifdef __cplusplus
}
#endif

#endif
