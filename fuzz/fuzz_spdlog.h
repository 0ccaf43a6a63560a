// The gateway's spdlog output for fuzz targets: the default logger formats
// every line at the most detailed level (formatting outside input is part of
// what is tested) and prints nothing, so a run is not slowed by its output.
#ifndef QUIBIO_FUZZ_SPDLOG_H
#define QUIBIO_FUZZ_SPDLOG_H

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <memory>

namespace fuzzlog {

inline void quiet_spdlog() {
  spdlog::set_default_logger(
      std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>()));
  spdlog::set_level(spdlog::level::trace);
}

}  // namespace fuzzlog

#endif
