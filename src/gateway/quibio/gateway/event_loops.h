#pragma once
// The connection loops of the daemon. Of its `thread_count` event-loop
// threads, the main thread runs the main loop (signals, the REST API, the
// lanes' accepts and timers); each other thread runs a single-threaded loop
// of its own, registered here as a service of the main loop. A TCP lane
// accepts on every loop, and a connection runs on the loop that accepted it
// (on the main loop, on the lane's strand); other lanes accept on the main
// loop and place their connections round robin on the main loop and on these
// loops. All the handlers of a connection placed on a loop run on that
// loop's one thread: its completions never hop between threads and the loop
// is its strand.
//
// Threads: made on the main thread before the Gateway; Run is the body of
// each worker thread; Next and Executor are called from the lanes (any
// thread); Finish from the main thread once the main loop has returned.
// The main loop's shutdown shuts the connection loops down too, destroying
// their queued handlers while the bridges those handlers refer to still exist.
// No outside input.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace quibio::gateway {

class EventLoops : public boost::asio::execution_context::service {
 public:
  using key_type = EventLoops;
  static inline boost::asio::execution_context::id id;

  // Places connections on `threads` threads: the main loop's and
  // `threads - 1` loops of their own, each kept running by a work guard until
  // Finish. Register with boost::asio::make_service<EventLoops>(main, threads).
  // `main` is always an io_context: the loop the lanes accept on.
  explicit EventLoops(boost::asio::execution_context& main, std::size_t threads = 1)
      : boost::asio::execution_context::service(main), main_(static_cast<boost::asio::io_context&>(main)) {
    for (std::size_t i = 1; i < threads; ++i) {
      loops_.push_back(std::make_unique<Loop>());
      loops_.back()->guard.emplace(loops_.back()->context.get_executor());
    }
  }

  // Number of loops besides the main loop, each needing a thread of its own.
  std::size_t size() const { return loops_.size(); }

  // The executor a new connection accepted on `main` runs on: the next slot's
  // when `main` has connection loops, else a new strand on `main` (a single
  // loop run by one or more threads, as in the unit tests).
  static boost::asio::any_io_executor NextConnectionExecutor(boost::asio::io_context& main) {
    if (boost::asio::has_service<EventLoops>(main)) return boost::asio::use_service<EventLoops>(main).Next();
    return boost::asio::make_strand(main);
  }

  // The next slot's executor, round robin: a new strand on the main loop,
  // which other threads (the REST API's) also run, or a loop's own executor.
  // Any thread.
  boost::asio::any_io_executor Next() {
    const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % (loops_.size() + 1);
    if (i == 0) return boost::asio::make_strand(main_);
    return Executor(i - 1);
  }

  // Loop `index`'s executor (0 <= index < size()).
  boost::asio::any_io_executor Executor(std::size_t index) { return loops_[index]->context.get_executor(); }

  // Runs loop `index` on the calling thread until Finish has let it end or it
  // is stopped. An exception escaping a handler is logged and the loop goes
  // on, since the connections placed on it have no other thread.
  void Run(std::size_t index, const std::string& label) {
    auto& context = loops_[index]->context;
    for (;;) {
      try {
        context.run();
        return;
      } catch (const std::exception& error) {
        spdlog::error("{}: except caught - {}", label, error.what());
      } catch (...) {
        spdlog::error("{}: except caught", label);
      }
    }
  }

  // Lets every loop end once its queued work is done, waiting at most
  // `grace`, then stops those still running. Main thread, after the main loop
  // has returned; the worker threads are joined afterwards.
  void Finish(std::chrono::milliseconds grace) {
    for (auto& loop : loops_) loop->guard.reset();
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (auto& loop : loops_) {
      while (!loop->context.stopped() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      loop->context.stop();
    }
  }

 private:
  // execution_context::shutdown is protected; a derived class may name it.
  struct Context : boost::asio::io_context {
    Context() : boost::asio::io_context(1) {}
    void Shutdown() { shutdown(); }
  };
  struct Loop {
    Context context;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  };

  // Part of the main loop's shutdown (MainLoop's teardown): the connection loops
  // have stopped; their queued handlers are destroyed now, before the bridges.
  void shutdown() override {
    for (auto& loop : loops_) {
      loop->guard.reset();
      loop->context.stop();
      loop->context.Shutdown();
    }
  }

  boost::asio::io_context& main_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace quibio::gateway
