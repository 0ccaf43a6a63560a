#pragma once
// Named loggers of the relay sessions ("s2s") and the datagram adapter ("d2s").
// Any thread may call it; a logger declared by the logging file wins over the
// console logger made here on first use.
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace adaptio {

// The spdlog logger registered under `name`; when none is registered yet,
// registers a coloured standard-output logger of that name and returns it.
std::shared_ptr<spdlog::logger> GetLogger(const std::string& name);

}  // namespace adaptio
