// Sessions of one lane run in parallel: each connection has a strand of its
// own on the event loop rather than one nested in the lane's.
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "bridges_test_util.h"
#include "quibio/gateway/bridge_factory.h"

namespace {

using namespace bridges_test;

// The first session to report bytes from its client holds its handler until
// a second session has reported too. Were the sessions serialised on the
// lane's strand, the second could not run meanwhile and the wait would end
// at its deadline instead.
TEST(BridgeParallel, SessionsOfOneLaneRunHandlersAtTheSameTime) {
  TagServer server("t");
  // Declared before the loop, whose threads may run late handlers until it ends.
  std::mutex mutex;
  std::condition_variable cv;
  int arrived = 0;
  bool overlapped = false;
  Loop loop;  // two event-loop threads
  auto metrics = [&](const std::shared_ptr<adaptio::s2s::Session>&, adaptio::s2s::Metric metric, long long) {
    if (metric != adaptio::s2s::Metric::DownstreamReceived) return;
    std::unique_lock lock(mutex);
    ++arrived;
    cv.notify_all();
    if (arrived == 1 && cv.wait_for(lock, 5s, [&] { return arrived >= 2; })) overlapped = true;
  };
  const std::uint16_t port = FreePort();
  auto bridge =
      quibio::gateway::DoCreateBridge(loop.io, TcpBridge("Parallel", {port}, {server.port()}), metrics);
  bridge->Start();

  Client a(port), b(port);
  ASSERT_TRUE(a.connected() && b.connected());
  EXPECT_EQ(a.Receive(1), "t");
  EXPECT_EQ(b.Receive(1), "t");
  ASSERT_TRUE(a.Send("a"));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return arrived >= 1; }));
  }
  ASSERT_TRUE(b.Send("b"));
  EXPECT_EQ(b.Receive(1), "b");
  EXPECT_EQ(a.Receive(1), "a");
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(overlapped);
  }
  bridge->Stop();
}

}  // namespace
