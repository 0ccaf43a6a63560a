// Lookup-or-create of named loggers in spdlog's registry. Any thread; the
// mutex keeps two first calls for one name from racing to register it.
#include "quibio/asio/logger.h"

#include <mutex>

#include <spdlog/sinks/stdout_color_sinks.h>

namespace quibio::asio {

std::shared_ptr<spdlog::logger> GetLogger(const std::string& name) {
  if (auto logger = spdlog::get(name)) return logger;
  static std::mutex creating;
  std::lock_guard lock{creating};
  if (auto logger = spdlog::get(name)) return logger;
  return spdlog::stdout_color_mt(name, spdlog::color_mode::automatic);
}

}  // namespace quibio::asio
