/*
 * rex.h - the receiver's retransmission table: every block found missing,
 * scheduled on a 10-ms timing wheel for its next request, plus the two RTT
 * estimators of retransmissions (REX) and out-of-order arrivals (OOO).
 *
 * No lock: the table is used under its socket's mutex (entries are added on
 * the receive thread, collected on the send thread). Block numbers come from
 * the network, so the table holds at most `limit` entries: a forged far
 * block can never make it register more than that.
 */
#ifndef QUIBIO_REX_H
#define QUIBIO_REX_H

#include <stdint.h>

#include "rtt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Entries per 64-KiB page; an entry's retransmission index is its position
 * in its page plus 1 (1 .. REX_PAGE_ENTRIES). */
#define REX_PAGE_ENTRIES 2730
#define REX_PAGE_BYTES 65536
/* Index given to an entry that no page holds (flag bit 0 collections). */
#define REX_INDEX_NONE (REX_PAGE_ENTRIES + 1)
#define REX_DEFAULT_SLOTS 10000

/* Statuses of rex2_add and rex2_remove. */
#define REX_OK 0
#define REX_FULL 1    /* no page could be added, or the entry limit is reached */
#define REX_INVALID 4 /* block all ones, bad index, or no such entry */

/* Entry limit of a fresh table: 24 pages, 1.5 MiB. */
#define REX_DEFAULT_LIMIT (24u * REX_PAGE_ENTRIES)

typedef struct rex_link {
  struct rex_link *next, *prev;
} rex_link;

typedef struct rex_entry {
  uint64_t block; /* all ones while free */
  rex_link link;  /* in one wheel slot or in the free list */
} rex_entry;

typedef struct rex_page {
  struct rex_page* next; /* older page */
  uint64_t fresh;        /* entries never handed out, taken from the end */
  rex_entry e[REX_PAGE_ENTRIES];
} rex_page;

typedef uint64_t (*rex_time_fn)(void);
/* Filter of rex2_tick_if: non-zero when the block needs no request. */
typedef int (*rex_filter_fn)(void* arg, uint64_t block);

typedef struct quib_rex_table {
  const char* prefix; /* log prefix, borrowed */
  rex_page* pages;    /* newest page; older ones through next; null until the first add */
  rex_link* slots;    /* n list heads, one per 10 ms; null until the first add */
  rex_link free_list;
  uint32_t count;              /* entries in the table */
  uint32_t wheel_count;        /* entries linked into the wheel */
  uint32_t cursor;             /* slot of the wheel's current time */
  uint64_t cur;                /* wheel time, 10-ms units */
  uint32_t n;                  /* slots */
  rtt_estimator rex;           /* kind 1 */
  rtt_estimator ooo;           /* kind 4 */
  rex_time_fn time;            /* tick in ms */
  uint64_t last_overflow_warn; /* 10-ms units */
  uint32_t limit;              /* most entries the table will hold */
} quib_rex_table;

/* Sets up an empty table: size_ms / 10 slots (REX_DEFAULT_SLOTS when 0),
 * both estimators started at base_rtt_ms, limit REX_DEFAULT_LIMIT. The first
 * page and the slots are allocated by the first rex2_add. time null means
 * tv_time_tick. Returns 0. */
int rex2_init(quib_rex_table* t, const char* prefix, uint32_t size_ms, uint32_t base_rtt_ms,
              rex_time_fn time);
/* Frees every page and the slots. Safe on a table that failed init. */
void rex2_fini(quib_rex_table* t);

/* Caps the number of entries (at least 1); entries already held stay. */
void rex2_set_limit(quib_rex_table* t, uint32_t entries);
/* Entry limit matching a receive budget of budget_bytes in blocks of
 * block_size bytes: the missing blocks the window can hold. */
uint32_t rex2_limit_for_budget(uint64_t budget_bytes, uint32_t block_size);

/* Registers a missing block, due after the OOO margin unless flag bit 0 is
 * set. REX_OK, REX_FULL (table unchanged; also when the first page or the
 * slots cannot be allocated, logged), REX_INVALID for all ones. */
int rex2_add(quib_rex_table* t, uint64_t block, uint32_t flag);
/* Drops the entry (block, index) that a retransmission echoed: REX_OK, or
 * REX_INVALID when the index is out of range or no page holds it. */
int rex2_remove(quib_rex_table* t, uint64_t block, uint32_t index);
/* Collects up to max due entries into blocks[] and indexes[]; entries the
 * filter reports as received are freed instead, the others rescheduled one
 * REX RTO later. Returns the number collected. */
int rex2_tick_if(quib_rex_table* t, rex_filter_fn filter, void* arg, uint64_t* blocks, uint16_t* indexes,
                 uint32_t max, uint32_t flag);
/* Removes every entry with low <= block <= high; returns how many. */
uint32_t rex2_remove_range(quib_rex_table* t, uint64_t low, uint64_t high);
/* Smallest block in the wheel; all ones when empty. */
uint64_t rex2_get_min(quib_rex_table* t);

void rex2_update_rex_rtt(quib_rex_table* t, uint32_t sample_ms);
void rex2_update_ooo_rtt(quib_rex_table* t, uint32_t sample_ms);
int32_t rex2_get_rex_rto(const quib_rex_table* t);
int32_t rex2_get_ooo_rto(const quib_rex_table* t);

#ifdef __cplusplus
}
#endif

#endif
