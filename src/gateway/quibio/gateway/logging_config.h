#pragma once
// Reads a logging file in the spdlog_setup TOML format and registers the
// loggers it declares in spdlog. Called once at start-up on the main thread.
// Outside input: the logging file (sink types, file names, levels, patterns).
//
// Format:
//   global_pattern = "<pattern>"            # optional, applies to every logger
//   [global_thread_pool]                    # optional, for async loggers
//   queue_size = 8192
//   num_threads = 1
//   [[sink]]
//   name = "file_out"
//   type = "basic_file_sink_mt"            # see below
//   filename = "/var/log/quibio-gateway.log"
//   level = "info"                          # optional
//   [[pattern]]
//   name = "short"
//   value = "%l: %v"
//   [[logger]]
//   name = "gateway"
//   sinks = ["file_out"]
//   pattern = "short"                       # optional, a [[pattern]] name
//   level = "debug"                         # optional
//   type = "async"                          # optional, default "sync"
//
// Sink types, each with a _st or _mt ending: stdout_sink, stderr_sink,
// color_stdout_sink, color_stderr_sink, null_sink; basic_file_sink (filename,
// truncate); rotating_file_sink (base_filename, max_size as bytes or "10M",
// max_files); daily_file_sink (base_filename, rotation_hour, rotation_minute);
// syslog_sink (ident, syslog_option, syslog_facility).
#include <filesystem>

namespace quibio::gateway {

// Applies `file`. Nothing is registered, and no sink's file is opened,
// unless the whole file is valid.
// Throws std::runtime_error naming the file and the faulty entry, or the
// TOML reader's and spdlog's exceptions.
void LoadLoggingConfig(const std::filesystem::path& file);

}  // namespace quibio::gateway
