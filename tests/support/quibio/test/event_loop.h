#pragma once
// An event loop run by a few threads for the duration of a test: the
// io_context stays busy until the object is destroyed, then the threads are
// stopped and joined.
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace quibio::test {

class EventLoop {
 public:
  explicit EventLoop(int threads = 2) : guard_(io.get_executor()) {
    for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { io.run(); });
  }
  ~EventLoop() {
    guard_.reset();
    io.stop();
    for (auto& t : workers_) t.join();
  }
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  boost::asio::io_context io;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> workers_;
};

}  // namespace quibio::test
