// When the daemon's periodic memory release runs.
#include "quibio/gateway/memory_release.h"

#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quibio::gateway {
namespace {

using namespace std::chrono_literals;

// One-second ticks, each with the CPU time the process used in it: the
// ticks at which the release runs.
TEST(MemoryReleasePacer, ReleasesEveryTenSecondsOnlyWhenQuiet) {
  struct Case {
    std::string name;
    std::vector<int> cpu_ms;  // per tick
    std::vector<int> due;     // tick numbers, from 1
  };
  const auto quiet = [](int n) { return std::vector<int>(n, 5); };
  const auto busy = [](int n) { return std::vector<int>(n, 900); };
  const auto join = [](std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"quiet throughout", quiet(25), {10, 20}},
      {"busy throughout", busy(40), {}},
      {"busy, then quiet", join(busy(15), quiet(10)), {16}},
      {"one busy tick when due", join(quiet(9), join(busy(1), quiet(5))), {11}},
      {"just under a tenth of a core", std::vector<int>(12, 99), {10}},
      {"a tenth of a core", std::vector<int>(12, 100), {}},
  };
  for (const auto& c : cases) {
    auto now = MemoryReleasePacer::Clock::time_point{} + 1000s;
    std::chrono::nanoseconds cpu = 7s;
    MemoryReleasePacer pacer(now, cpu);
    std::vector<int> due;
    for (std::size_t i = 0; i < c.cpu_ms.size(); ++i) {
      now += 1s;
      cpu += std::chrono::milliseconds(c.cpu_ms[i]);
      if (pacer.Due(now, cpu)) due.push_back(static_cast<int>(i + 1));
    }
    EXPECT_EQ(due, c.due) << c.name;
  }
}

// A late tick (a stopped or starved thread) weighs its CPU time against
// the time that passed, not against one tick.
TEST(MemoryReleasePacer, LateTickWeighsTheTimeThatPassed) {
  auto now = MemoryReleasePacer::Clock::time_point{} + 1000s;
  MemoryReleasePacer pacer(now, 0s);
  EXPECT_TRUE(pacer.Due(now + 12s, 600ms));    // 5% of the 12 s
  EXPECT_FALSE(pacer.Due(now + 24s, 3600ms));  // 25% of the next 12 s
}

// This thread's own CPU clock, independent of the function under test.
std::chrono::nanoseconds ThreadCpuTime() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Work is counted in CPU time, not wall time: on a loaded machine 20 ms of
// spinning may get only a few ms of a core.
TEST(MemoryReleasePacer, ProcessCpuTimeGrowsWithWork) {
  const auto before = ProcessCpuTime();
  const auto thread_before = ThreadCpuTime();
  volatile unsigned long x = 0;
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (ThreadCpuTime() - thread_before < 20ms && std::chrono::steady_clock::now() < limit) x = x + 1;
  ASSERT_GE(ThreadCpuTime() - thread_before, 20ms) << "no CPU time in 30 s";
  EXPECT_GE(ProcessCpuTime() - before, 20ms);
}

}  // namespace
}  // namespace quibio::gateway
