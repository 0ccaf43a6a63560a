#pragma once
// Named spdlog loggers of the binding and the gateway ("quibio-cpp",
// "quibio-c", "gateway", ...). Any thread may call it; a logger declared by
// the logging file wins over the console logger made here on first use.
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace quibio::asio {

// The spdlog logger registered under `name`; when none is registered yet,
// registers a coloured standard-output logger of that name (colour only on a
// terminal) and returns it. Two threads asking at once get the same logger.
std::shared_ptr<spdlog::logger> GetLogger(const std::string& name);

// Base of the binding's objects that log: holds their named logger.
class Logger {
 public:
  explicit Logger(const std::string& name) : logger(GetLogger(name)) {}

 protected:
  std::shared_ptr<spdlog::logger> logger;
};

}  // namespace quibio::asio
