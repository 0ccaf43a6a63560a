#pragma once
// Log capture for tests: a spdlog sink that keeps every line it is given, and
// two ways to put one in place for the lifetime of an object (added to
// existing loggers, or as the only sink of a logger registered for the test).
// Header-only. Lines arrive from any thread that logs; every accessor takes
// the sink's mutex.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace quibio::test {

// Keeps each line formatted with `pattern` ("%v": the message only), without
// its line end.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CaptureSink(const std::string& pattern = "%v") { set_pattern(pattern); }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // Every line followed by '\n'.
  std::string Text() {
    std::string text;
    for (const auto& line : Lines()) text += line + '\n';
    return text;
  }
  // Whether some line contains `text`.
  bool Contains(std::string_view text) {
    for (const auto& line : Lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  // Whether some line is exactly `line`.
  bool Has(std::string_view line) {
    for (const auto& l : Lines())
      if (l == line) return true;
    return false;
  }
  // Lines that start with `prefix`.
  std::size_t CountPrefix(std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& line : Lines())
      if (line.rfind(prefix, 0) == 0) ++n;
    return n;
  }
  // Waits until some line contains `text`; false when `limit` passes first.
  bool WaitFor(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!Contains(text)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::string line(formatted.data(), formatted.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    lines_.push_back(std::move(line));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// Adds one capture sink to existing loggers, lowering them to `level`, and
// takes it off again on destruction.
class LogCapture {
 public:
  explicit LogCapture(std::vector<std::shared_ptr<spdlog::logger>> loggers,
                      spdlog::level::level_enum level = spdlog::level::debug)
      : sink_(std::make_shared<CaptureSink>()), loggers_(std::move(loggers)) {
    for (auto& l : loggers_) {
      l->sinks().push_back(sink_);
      l->set_level(level);
    }
  }
  ~LogCapture() {
    for (auto& l : loggers_) {
      auto& sinks = l->sinks();
      std::erase(sinks, sink_);
    }
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  CaptureSink& operator*() { return *sink_; }
  CaptureSink* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::vector<std::shared_ptr<spdlog::logger>> loggers_;
};

// Registers a logger named `name` whose only sink is a capture sink (in place
// of any logger of that name) and drops it on destruction. An empty name
// stands for the default logger, which is restored on destruction.
class CapturingLogger {
 public:
  explicit CapturingLogger(std::string name, const std::string& pattern = "%v",
                           spdlog::level::level_enum level = spdlog::level::trace)
      : sink_(std::make_shared<CaptureSink>(pattern)), name_(std::move(name)) {
    auto logger = std::make_shared<spdlog::logger>(name_.empty() ? "capture" : name_, sink_);
    logger->set_level(level);
    if (name_.empty()) {
      previous_ = spdlog::default_logger();
      spdlog::set_default_logger(logger);
    } else {
      spdlog::drop(name_);
      spdlog::register_logger(logger);
    }
  }
  ~CapturingLogger() {
    if (name_.empty())
      spdlog::set_default_logger(previous_);
    else
      spdlog::drop(name_);
  }
  CapturingLogger(const CapturingLogger&) = delete;
  CapturingLogger& operator=(const CapturingLogger&) = delete;

  CaptureSink& operator*() { return *sink_; }
  CaptureSink* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::string name_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace quibio::test
