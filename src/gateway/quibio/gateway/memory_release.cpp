/*
 * Compares CPU time with elapsed time between successive calls to decide when memory may be
 * released; ProcessCpuTime supplies the CPU figure that Due expects.
 */
#include "quibio/gateway/memory_release.h"

#include <time.h>

namespace quibio::gateway {

MemoryReleasePacer::MemoryReleasePacer(Clock::time_point now, std::chrono::nanoseconds cpu)
    : last_release_(now), last_tick_(now), last_cpu_(cpu) {}

bool MemoryReleasePacer::Due(Clock::time_point now, std::chrono::nanoseconds cpu) {
  const auto wall = now - last_tick_;
  const auto used = cpu - last_cpu_;
  // Updated even when the answer is false, so each call judges only the time since the previous
  // one.
  last_tick_ = now;
  last_cpu_ = cpu;
  const bool quiet = std::chrono::duration<double>(used).count() <
                     kQuietCpuShare * std::chrono::duration<double>(wall).count();
  if (!quiet || now - last_release_ < kSpacing) return false;
  last_release_ = now;
  return true;
}

std::chrono::nanoseconds ProcessCpuTime() {
  timespec ts{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return {};
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace quibio::gateway
