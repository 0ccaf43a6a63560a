// log_capture.h - test helper: collects the library's log lines through the
// platform's callback sink so tests can check what was (not) logged.
#ifndef SDK_TESTS_LOG_CAPTURE_H
#define SDK_TESTS_LOG_CAPTURE_H

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "tv_log.h"

namespace sdktest {

struct LogLine {
  int level;
  std::string text;
};

inline std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

inline std::vector<LogLine>& log_lines() {
  static std::vector<LogLine> v;
  return v;
}

inline void log_sink(int level, const char*, int, const char* fmt, va_list ap) {
  char buf[8192];
  vsnprintf(buf, sizeof buf, fmt, ap);
  std::lock_guard<std::mutex> g(log_mutex());
  log_lines().push_back({level, buf});
}

// Installs the sink at trace level and starts from an empty list.
class LogCapture {
 public:
  LogCapture() {
    tv_log_init_function(log_sink);
    tv_log_set_level(5);
    clear();
  }
  void clear() {
    std::lock_guard<std::mutex> g(log_mutex());
    log_lines().clear();
  }
  // Number of lines containing the text (at the level, when given).
  int count(const std::string& needle, int level = -1) const {
    std::lock_guard<std::mutex> g(log_mutex());
    int n = 0;
    for (const auto& l : log_lines())
      if (l.text.find(needle) != std::string::npos && (level < 0 || l.level == level)) n++;
    return n;
  }
  bool has(const std::string& needle, int level = -1) const { return count(needle, level) > 0; }
  std::string all() const {
    std::lock_guard<std::mutex> g(log_mutex());
    std::string s;
    for (const auto& l : log_lines()) s += std::to_string(l.level) + " " + l.text + "\n";
    return s;
  }
};

}  // namespace sdktest

#endif
