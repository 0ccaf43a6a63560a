// Latency frequency table: a decade histogram of latencies (RTT samples of
// the receiver) and its printed distribution.
//
// No lock: a table belongs to one session and is used under its socket mutex.
#include <inttypes.h>
#include <string.h>

#include "tv_bits.h"
#include "tv_log.h"

namespace {

// Sorts samples into 29 bins whose width grows by decades, then prints them. The two adders divide
// a sample by the table's resolution, pick a bin and set the flag that tells the printer which
// unit and resolution apply; they share the bins, so the last adder called decides how the whole
// table is labelled. The printer rebuilds the bounds from bin_weight, which must stay in step with
// the boundaries in both adders.
constexpr const char kSource[] = "tvplatform/src/tvlatency_tab";
constexpr int kUsedBins = 29;
constexpr int kLastBin = 28;

// Width of bin i in resolution steps.
uint64_t bin_weight(int i) {
  // The result also serves as the bin's lower bound in steps: bin 9 gives 9, bin 10 gives 10, bin
  // 18 gives 90, bin 19 gives 100 and bin 27 gives 900.
  if (i <= 9) return static_cast<uint64_t>(i);
  if (i <= 18) return 10u * static_cast<uint64_t>(i - 9);
  if (i <= 27) return 100u * static_cast<uint64_t>(i - 18);
  return 1000;
}

// Next larger unit, used when bounds pass 1000.
const char* next_unit(const char* unit) { return strcmp(unit, "us") == 0 ? "ms" : " s"; }

}  // namespace

extern "C" {

void tv_latency_freqtab_add(tv_latency_freqtab* t, uint64_t usec) {
  t->millisecs = 1;
  t->microsecs = 0;
  // A resolution of 0 counts as 1, here and in the printer, which also avoids a division by zero.
  const uint64_t v = t->reso_ms != 0 ? usec / t->reso_ms : usec;
  int bin;
  if (v < 1000) {
    bin = 0;
  } else if (v < 10000) {
    bin = static_cast<int>(v / 1000);
  } else if (v < 100000) {
    // With resolution 1, 25000 us gives 9 + 2 = bin 11, printed as 20 to 30 ms.
    bin = 9 + static_cast<int>(v / 10000);
  } else if (v < 1000000) {
    bin = 18 + static_cast<int>(v / 100000);
  } else {
    bin = kLastBin;
  }
  ++t->bins[bin];
}

void tv_latency_microfreqtab_add(tv_latency_freqtab* t, uint64_t value) {
  t->microsecs = 1;
  t->millisecs = 0;
  const uint64_t v = t->reso_us != 0 ? value / t->reso_us : value;
  int bin;
  if (v <= 9) {
    bin = static_cast<int>(v);
  } else if (v <= 99) {
    bin = 9 + static_cast<int>(v / 10);
  } else if (v <= 999) {
    // With resolution 10, a value of 2500 is 250 steps and lands in bin 18 + 2 = 20, printed as
    // 2ms - 3ms.
    bin = 18 + static_cast<int>(v / 100);
  } else {
    bin = kLastBin;
  }
  ++t->bins[bin];
}

// Samples already counted keep their bin, so a change made after adding prints them under the new
// bounds.
void tv_latency_freqtab_set_reso_millisecs(tv_latency_freqtab* t, uint64_t ms) { t->reso_ms = ms; }

void tv_latency_freqtab_set_reso_microsecs(tv_latency_freqtab* t, uint64_t us) { t->reso_us = us; }

void tv_latency_freqtab_show_formatted_distrib(const tv_latency_freqtab* t, const char* name, int mode) {
  uint64_t r = t->millisecs ? t->reso_ms : t->reso_us;
  if (r == 0) r = 1;
  const char* unit = t->microsecs ? "us" : "ms";
  tv_log_msg(TV_LOG_INFO, kSource, __LINE__,
             "------- Latency Frequency Table %s (resolution %" PRIu64 "%s) -------", name, r, unit);
  uint64_t total = 0;
  uint64_t weighted = 0;
  for (int i = 0; i < kUsedBins; ++i) {
    total += t->bins[i];
    // Takes each sample at its bin's lower bound, so the printed mean leans low.
    weighted += t->bins[i] * bin_weight(i);
    // Skipped after the sums, so compact output shows the same count and mean as the full one.
    if (t->bins[i] == 0 && !(mode & TV_LATENCY_SHOW_ALL)) continue;
    if (i == kLastBin) {
      // The last bin has no upper bound. Resolution 1 prints 1000 in the base unit, resolution 2
      // prints 2 in the next one.
      uint64_t low = 1000 * r;
      const char* u = unit;
      if (low > 1000) {
        low /= 1000;
        u = next_unit(unit);
      }
      tv_log_msg(TV_LOG_INFO, kSource, __LINE__, "%s [%2d] freq[%4" PRIu64 "%s -       ) %8d", name, i, low,
                 u, static_cast<int>(t->bins[i]));
      continue;
    }
    uint64_t low = bin_weight(i) * r;
    uint64_t high = (i <= 9 ? bin_weight(i) + 1 : i <= 18 ? bin_weight(i) + 10 : bin_weight(i) + 100) * r;
    const char* u = unit;
    if (high > 1000) {
      low /= 1000;
      high /= 1000;
      u = next_unit(unit);
    }
    tv_log_msg(TV_LOG_INFO, kSource, __LINE__, "%s [%2d] freq[%4" PRIu64 "%s - %4" PRIu64 "%s) %8d", name, i,
               low, u, high, u, static_cast<int>(t->bins[i]));
  }
  tv_log_msg(TV_LOG_INFO, kSource, __LINE__, "%s Count : %" PRIu64, name, total);
  tv_log_msg(TV_LOG_INFO, kSource, __LINE__, "%s Mean  : %" PRIu64 " %s", name,
             total != 0 ? weighted * r / total : 0, unit);
  tv_log_msg(TV_LOG_INFO, kSource, __LINE__, "------- (end) -------");
}

void tv_latency_freqtab_show_distrib(const tv_latency_freqtab* t, const char* name) {
  tv_latency_freqtab_show_formatted_distrib(t, name, TV_LATENCY_SHOW_ALL);
}

void tv_latency_freqtab_show_distrib_compact(const tv_latency_freqtab* t, const char* name) {
  tv_latency_freqtab_show_formatted_distrib(t, name, 0);
}

// Keeps resolution and unit flags, unlike tv_latency_tab_reset.
void tv_latency_freqtab_clear(tv_latency_freqtab* t) { memset(t->bins, 0, sizeof(t->bins)); }

void tv_latency_tab_reset(tv_latency_freqtab* t) { memset(t, 0, sizeof(*t)); }

}  // extern "C"
