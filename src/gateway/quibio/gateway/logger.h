#pragma once
// Base of the gateway's bridges and lanes: the shared "gateway" logger they
// write their lines to. Set once at construction; read from any thread.
#include <memory>
#include <utility>

#include <spdlog/logger.h>

namespace quibio::gateway {

class Logger {
 protected:
  explicit Logger(std::shared_ptr<spdlog::logger> logger) : logger_(std::move(logger)) {}
  Logger(Logger&&) noexcept = default;
  Logger& operator=(Logger&&) noexcept = default;
  ~Logger() = default;

  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace quibio::gateway
