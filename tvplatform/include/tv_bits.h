/*
 * tv_bits.h - bit counting and search on 64-bit words and bitmaps, the bit
 * ring (a sliding window of "received" marks over an unbounded index space)
 * and the decade latency histogram.
 *
 * No locks: a ring or table belongs to one owner at a time. Bitmaps are
 * arrays of uint64_t; bit i lives in word i / 64 at position i % 64.
 */
#ifndef TV_BITS_H
#define TV_BITS_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int tv_popcnt(uint64_t v);
int tv_popcnt64(uint64_t v);
int tv_popcnt32(uint32_t v);
int tv_ffs64(uint64_t v); /* 1-based index of the lowest set bit; 0 for 0 */

/* Sets (val != 0) or clears bits [start, start + length). */
void tv_bitmap_set_range_val(uint64_t* map, uint64_t start, uint64_t length, uint8_t val);
/* Offset from start of the first bit in [start, start + length) equal to
 * val (0 or 1); length when there is none. */
uint64_t tv_bitmap_ff_val(const uint64_t* map, uint64_t start, uint64_t length, int val);

typedef struct tv_bitring {
  uint64_t base;  /* lowest index not yet marked; all below count as marked */
  uint64_t end;   /* one past the highest index opened */
  uint32_t count; /* marked indexes above base */
  uint32_t size;  /* window in bits; index n uses bit n % size */
  uint64_t* bits; /* caller's bitmap of at least size bits */
} tv_bitring;

void tv_bitring_init(tv_bitring* r, uint64_t* bits, uint32_t size);
/* Marks n: 0 newly marked, 1 already marked or below base, -1 beyond the
 * window (base + size - 1). */
int tv_bitring_set(tv_bitring* r, uint64_t n);
uint32_t tv_bitring_countbits(const tv_bitring* r);

#define TV_LATENCY_BINS 32

typedef struct tv_latency_freqtab {
  uint64_t microsecs;             /* 1 once fed by tv_latency_microfreqtab_add */
  uint64_t millisecs;             /* 1 once fed by tv_latency_freqtab_add */
  uint64_t reso_ms;               /* 0 means 1 */
  uint64_t reso_us;               /* 0 means 1 */
  uint32_t bins[TV_LATENCY_BINS]; /* 29 used: 0..9, 10..18, 19..27, 28 */
} tv_latency_freqtab;

void tv_latency_freqtab_add(tv_latency_freqtab* t, uint64_t usec);
void tv_latency_microfreqtab_add(tv_latency_freqtab* t, uint64_t value);
void tv_latency_freqtab_set_reso_millisecs(tv_latency_freqtab* t, uint64_t ms);
void tv_latency_freqtab_set_reso_microsecs(tv_latency_freqtab* t, uint64_t us);
void tv_latency_freqtab_show_distrib(const tv_latency_freqtab* t, const char* name);
void tv_latency_freqtab_show_distrib_compact(const tv_latency_freqtab* t, const char* name);
/* mode TV_LATENCY_SHOW_ALL: print every bin, else only non-empty ones. */
#define TV_LATENCY_SHOW_ALL 1
void tv_latency_freqtab_show_formatted_distrib(const tv_latency_freqtab* t, const char* name, int mode);
void tv_latency_freqtab_clear(tv_latency_freqtab* t);
void tv_latency_tab_reset(tv_latency_freqtab* t);

#ifdef __cplusplus
}
#endif

#endif /* TV_BITS_H */
