// Named loggers: registered ones are reused, missing ones made once.
#include "quibio/asio/logger.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>

namespace quibio::asio {
namespace {

// GetLogger must hand back the very object already registered under the name, not a second logger.
TEST(AsioGetLogger, ReturnsRegisteredLogger) {
  auto declared = spdlog::null_logger_mt("declared-by-file");
  EXPECT_EQ(GetLogger("declared-by-file"), declared);
  // Dropping the name frees it: spdlog throws when a name is registered twice.
  spdlog::drop("declared-by-file");
}

TEST(AsioGetLogger, ConcurrentFirstCallsShareOneLogger) {
  std::vector<std::shared_ptr<spdlog::logger>> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Each thread writes only its own preallocated slot, so the vector needs no lock; the joins
    // below come before any slot is read.
    threads.emplace_back([&got, i] { got[i] = GetLogger("made-on-first-use"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& logger : got) {
    EXPECT_EQ(logger, got.front());
  }
  EXPECT_EQ(spdlog::get("made-on-first-use"), got.front());
  spdlog::drop("made-on-first-use");
}

}  // namespace
}  // namespace quibio::asio
