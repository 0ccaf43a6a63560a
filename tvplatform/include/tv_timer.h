/*
 * tv_timer.h - hierarchical timer wheel: 7 levels of 32 slots over a
 * millisecond tick. Timers are intrusive nodes in the caller's records, so
 * nothing here allocates.
 *
 * The wheel has no lock and no clock: the caller passes every time and holds
 * its own mutex around every call. A timer may be added only while idle
 * (tv_timer_is_init); its owner deletes it before freeing it.
 */
#ifndef TV_TIMER_H
#define TV_TIMER_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TV_TIMER_LEVELS 7
#define TV_TIMER_SLOTS 32

/* Circular list links; a head, or an idle node, points to itself. */
typedef struct tv_timer_link {
  struct tv_timer_link* next;
  struct tv_timer_link* prev;
} tv_timer_link;

typedef struct tv_timer {
  tv_timer_link link; /* first member: a link is convertible to its timer */
  uint64_t expiry;    /* absolute tick; all ones while idle after init */
} tv_timer;

typedef struct tv_timers {
  int32_t count;      /* timers linked in the wheel */
  uint64_t start;     /* tick given to tv_timers_init */
  uint64_t cursor;    /* tick up to which the wheel has advanced */
  tv_timer* earliest; /* cached earliest pending timer, null: search */
  int32_t late_warnings;
  tv_timer_link slots[TV_TIMER_LEVELS][TV_TIMER_SLOTS];
  /* bit 32 * level + slot; set whenever a timer is placed in the slot,
   * cleared only by tv_timers_expire. */
  uint64_t occupancy[4];
} tv_timers;

void tv_timers_init(tv_timers* w, uint64_t start);
void tv_timers_fini(tv_timers* w);
bool tv_timers_empty(const tv_timers* w);

void tv_timer_init(tv_timer* t);
bool tv_timer_is_init(const tv_timer* t);

/* Places an idle timer to expire at tick expiry. */
void tv_timer_add(tv_timers* w, tv_timer* t, uint64_t expiry);
/* Unlinks a pending timer (true); false for an idle one. */
bool tv_timer_del(tv_timers* w, tv_timer* t);

/* Pending timer with the earliest expiry, or null. */
tv_timer* tv_timers_next(tv_timers* w);
/* First timer of level 0's slot at the cursor (not unlinked), or null. */
tv_timer* tv_timers_expired(tv_timers* w);
/* Advances towards now and returns one due timer, unlinked, or null when
 * none is due up to now. Call in a loop until null. */
tv_timer* tv_timers_expire(tv_timers* w, uint64_t now);

#ifdef __cplusplus
}
#endif

#endif /* TV_TIMER_H */
