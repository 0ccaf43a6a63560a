// When the daemon gives freed memory back to the system.
#pragma once

#include <chrono>

namespace quibio::gateway {

// Paces the daemon's periodic memory release (tv_mem_release): at most one
// every kSpacing, and only after a tick in which the process was quiet.
// Memory given back while relaying is faulted back in page by page at once,
// and the allocator's trim holds each heap's lock while it walks it: a
// gateway receiving 1 Gbit/s stalled for a third of a second at each
// release. Once the traffic ends (sessions closed) the next quiet tick
// releases what they left.
class MemoryReleasePacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kSpacing{10};
  static constexpr std::chrono::seconds kTick{1};
  // Quiet: under this share of one core's time over the tick.
  static constexpr double kQuietCpuShare = 0.1;

  // `cpu` is the process's CPU time so far (ProcessCpuTime()).
  MemoryReleasePacer(Clock::time_point now, std::chrono::nanoseconds cpu);

  // Called about every kTick; true when the release is due now.
  bool Due(Clock::time_point now, std::chrono::nanoseconds cpu);

 private:
  Clock::time_point last_release_;
  Clock::time_point last_tick_;
  std::chrono::nanoseconds last_cpu_;
};

// CPU time of the whole process, all threads.
std::chrono::nanoseconds ProcessCpuTime();

}  // namespace quibio::gateway
