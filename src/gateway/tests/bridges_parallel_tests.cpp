// Sessions of one lane run in parallel: each connection has a strand of its
// own on the event loop rather than one nested in the lane's, or, where the
// daemon has connection loops, runs on the loop that accepted it.
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "bridges_test_util.h"
#include "quibio/gateway/bridge_factory.h"
#include "quibio/gateway/event_loops.h"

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

// The daemon's layout with three threads: the main loop and two connection
// loops, each on a thread of its own.
struct LoopRig {
  LoopRig() : guard(io.get_executor()), loops(boost::asio::make_service<quibio::gateway::EventLoops>(io, 3)) {
    main = std::thread([this] { io.run(); });
    for (std::size_t i = 0; i < loops.size(); ++i) workers.emplace_back([this, i] { loops.Run(i, "test"); });
  }
  ~LoopRig() {
    guard.reset();
    io.stop();
    main.join();
    loops.Finish(2s);
    for (auto& w : workers) w.join();
  }
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  quibio::gateway::EventLoops& loops;
  std::thread main;
  std::vector<std::thread> workers;
};

// Every loop accepts on its own: with the other two held busy, a connection
// is still taken, and run on the one free thread. Every handler of a session
// runs on that thread.
TEST(BridgeLoops, EachLoopAcceptsAndRunsItsConnectionsWhileTheOthersAreBusy) {
  TagServer server("t");
  std::mutex mutex;
  std::map<std::uint32_t, std::set<std::thread::id>> threads;  // by session number
  LoopRig rig;
  auto metrics = [&](const std::shared_ptr<adaptio::s2s::Session>& s, adaptio::s2s::Metric, long long) {
    std::lock_guard lock(mutex);
    threads[s->uid].insert(std::this_thread::get_id());
  };
  const std::uint16_t port = FreePort();
  auto bridge = quibio::gateway::DoCreateBridge(rig.io, TcpBridge("Loops", {port}, {server.port()}), metrics);
  bridge->Start();
  {
    Client first(port);  // its metrics come before those of the clients below
    ASSERT_EQ(first.Receive(1), "t");
    ASSERT_TRUE(first.Send("x"));
    ASSERT_EQ(first.Receive(1), "x");
  }
  const std::vector<boost::asio::any_io_executor> loops = {rig.io.get_executor(), rig.loops.Executor(0),
                                                           rig.loops.Executor(1)};
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t free = 0; free < loops.size(); ++free) {
    std::promise<std::thread::id> free_thread;
    boost::asio::post(loops[free], [&] { free_thread.set_value(std::this_thread::get_id()); });
    const std::thread::id expected = free_thread.get_future().get();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> held{0};
    for (std::size_t i = 0; i < loops.size(); ++i) {
      if (i == free) continue;
      boost::asio::post(loops[i], [&held, released] {
        ++held;
        released.wait();
      });
    }
    for (int i = 0; i < 500 && held < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(held, 2);
    std::set<std::uint32_t> before;
    {
      std::lock_guard lock(mutex);
      for (const auto& entry : threads) before.insert(entry.first);
    }
    {
      auto client = std::make_unique<Client>(port);
      EXPECT_EQ(client->Receive(1), "t") << free;
      EXPECT_TRUE(client->Send("x"));
      EXPECT_EQ(client->Receive(1), "x") << free;
      clients.push_back(std::move(client));
    }
    release.set_value();
    std::lock_guard lock(mutex);
    int fresh = 0;
    for (const auto& [uid, ids] : threads) {
      if (before.count(uid)) continue;
      ++fresh;
      EXPECT_EQ(ids, std::set<std::thread::id>{expected}) << "loop " << free;
    }
    EXPECT_EQ(fresh, 1) << "loop " << free;
  }
  bridge->Stop();
  for (auto& c : clients) EXPECT_TRUE(c->WaitClosed());
  bridge.reset();
  std::lock_guard lock(mutex);
  for (const auto& [uid, ids] : threads)
    EXPECT_EQ(ids.size(), 1u) << "session " << uid << " ran on several threads";
}

// Deleting a bridge whose sessions and accepted connections sit on the
// connection loops: every client is closed, and the main loop's shutdown
// destroys what is still queued on the connection loops (the sanitizer build
// is the oracle for that part).
TEST(BridgeLoops, DeletingABridgeEndsItsConnectionsOnTheLoops) {
  TagServer server("y");
  auto rig = std::make_unique<LoopRig>();
  const std::uint16_t port = FreePort();
  auto bridge = quibio::gateway::DoCreateBridge(rig->io, TcpBridge("Gone", {port}, {server.port()}), {});
  bridge->Start();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 6; ++i) clients.push_back(std::make_unique<Client>(port));
  EXPECT_EQ(clients.front()->Receive(1), "y");
  bridge->Stop();
  bridge.reset();
  for (auto& c : clients) EXPECT_TRUE(c->WaitClosed());
  rig.reset();
  // The listening port was released with the bridge.
  Client late(port);
  EXPECT_FALSE(late.connected());
}

// A bridge replaced on its port, as through the REST API: the old one says
// its ports are free only once every loop has closed its handle on the
// listening socket, and from then on the port binds at once and every
// connection reaches the new bridge.
TEST(BridgeLoops, ABridgeReplacedOnItsPortGetsEveryConnection) {
  TagServer old_server("o"), new_server("n");
  LoopRig rig;
  const std::uint16_t port = FreePort();
  auto old_bridge =
      quibio::gateway::DoCreateBridge(rig.io, TcpBridge("Old", {port}, {old_server.port()}), {});
  std::atomic<bool> released{false};
  old_bridge->OnPortsReleased([&] { released = true; });
  old_bridge->Start();
  {
    Client c(port);
    ASSERT_EQ(c.Receive(1), "o");
  }
  old_bridge->Stop();
  old_bridge.reset();
  for (int i = 0; i < 500 && !released; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(released);
  auto new_bridge =
      quibio::gateway::DoCreateBridge(rig.io, TcpBridge("New", {port}, {new_server.port()}), {});
  new_bridge->Start();
  for (int i = 0; i < 6; ++i) {
    Client c(port);
    EXPECT_EQ(c.Receive(1), "n") << i;
  }
  new_bridge->Stop();
}

}  // namespace
