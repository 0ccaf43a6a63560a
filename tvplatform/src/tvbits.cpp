// Bit tools: counting and searching bits in words and bitmaps, and the bit
// ring that tracks which block numbers of a stream have arrived.
//
// No shared state; a ring belongs to one owner (the stream adapter, under
// its lock). Indexes reaching tv_bitring_set come from peers' block numbers
// and are range-checked against the window before any bit is touched.
#include "tv_bits.h"

namespace {

constexpr uint64_t kAllOnes = ~uint64_t{0};

bool bit_get(const uint64_t* map, uint64_t i) { return (map[i / 64] >> (i % 64)) & 1u; }

void bit_put(uint64_t* map, uint64_t i, bool on) {
  if (on) {
    map[i / 64] |= uint64_t{1} << (i % 64);
  } else {
    map[i / 64] &= ~(uint64_t{1} << (i % 64));
  }
}

// Opens the ring's positions for indexes from..to (inclusive): clears them.
void clear_positions(tv_bitring* r, uint64_t from, uint64_t to) {
  const uint64_t n = to - from + 1;
  if (n >= r->size) {
    tv_bitmap_set_range_val(r->bits, 0, r->size, 0);
    return;
  }
  const uint64_t pos = from % r->size;
  const uint64_t first = pos + n <= r->size ? n : r->size - pos;
  tv_bitmap_set_range_val(r->bits, pos, first, 0);
  if (first < n) tv_bitmap_set_range_val(r->bits, 0, n - first, 0);
}

}  // namespace

extern "C" {

int tv_popcnt(uint64_t v) { return __builtin_popcountll(v); }
int tv_popcnt64(uint64_t v) { return __builtin_popcountll(v); }
int tv_popcnt32(uint32_t v) { return __builtin_popcount(v); }
int tv_ffs64(uint64_t v) { return __builtin_ffsll(static_cast<long long>(v)); }

void tv_bitmap_set_range_val(uint64_t* map, uint64_t start, uint64_t length, uint8_t val) {
  uint64_t i = start;
  const uint64_t end = start + length;
  while (i < end) {
    const uint64_t word = i / 64;
    const uint64_t bit = i % 64;
    const uint64_t span = end - i < 64 - bit ? end - i : 64 - bit;
    const uint64_t mask = (span == 64 ? kAllOnes : ((uint64_t{1} << span) - 1)) << bit;
    if (val) {
      map[word] |= mask;
    } else {
      map[word] &= ~mask;
    }
    i += span;
  }
}

uint64_t tv_bitmap_ff_val(const uint64_t* map, uint64_t start, uint64_t length, int val) {
  uint64_t i = start;
  const uint64_t end = start + length;
  while (i < end) {
    const uint64_t bit = i % 64;
    uint64_t word = map[i / 64];
    if (!val) word = ~word;
    word >>= bit;
    if (word != 0) {
      const uint64_t found = i + static_cast<uint64_t>(__builtin_ctzll(word));
      return found < end ? found - start : length;
    }
    i += 64 - bit;
  }
  return length;
}

void tv_bitring_init(tv_bitring* r, uint64_t* bits, uint32_t size) {
  r->base = 0;
  r->end = 1;
  r->count = 0;
  r->size = size;
  r->bits = bits;
  bit_put(bits, 0, false);
}

int tv_bitring_set(tv_bitring* r, uint64_t n) {
  if (n < r->base) return 1;
  if (n > r->base + r->size - 1) return -1;
  if (n >= r->end) {
    clear_positions(r, r->end, n);
    r->end = n + 1;
  }
  const uint64_t pos = n % r->size;
  if (n != r->base) {
    if (bit_get(r->bits, pos)) return 1;
    bit_put(r->bits, pos, true);
    ++r->count;
    return 0;
  }
  if (bit_get(r->bits, pos)) --r->count;
  r->base = n + 1;
  // Move base over the marks that follow it, up to the end.
  const uint64_t remaining = r->end - r->base;
  const uint64_t bpos = r->base % r->size;
  const uint64_t first = bpos + remaining <= r->size ? remaining : r->size - bpos;
  uint64_t skip = tv_bitmap_ff_val(r->bits, bpos, first, 0);
  if (skip == first && first < remaining) skip += tv_bitmap_ff_val(r->bits, 0, remaining - first, 0);
  r->base += skip;
  r->count -= static_cast<uint32_t>(skip);
  if (r->base == r->end) {
    bit_put(r->bits, r->base % r->size, false);
    r->end = r->base + 1;
  }
  return 0;
}

uint32_t tv_bitring_countbits(const tv_bitring* r) {
  uint32_t n = 0;
  for (uint64_t i = r->base; i < r->end; ++i) n += bit_get(r->bits, i % r->size);
  return n;
}

}  // extern "C"
