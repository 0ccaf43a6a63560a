// Test helper: a callback log sink that keeps every formatted line so tests
// can check what the libraries logged. Installed once per test process (the
// first sink installed wins).
#ifndef TVPLATFORM_TESTS_LOG_CAPTURE_H
#define TVPLATFORM_TESTS_LOG_CAPTURE_H

#include <stdarg.h>
#include <stdio.h>

#include <mutex>
#include <string>
#include <vector>

#include "tv_log.h"

namespace tvtest {

struct LogLine {
  int level;
  std::string file;
  int line;
  std::string text;
};

class LogCapture {
 public:
  // Installs the capturing sink and opens logging to every level.
  static void Install() {
    tv_log_init_function(&Sink);
    tv_log_set_level(TV_LOG_TRACE);
  }

  // Returns and forgets everything logged so far.
  static std::vector<LogLine> Take() {
    std::lock_guard<std::mutex> lock(Mutex());
    std::vector<LogLine> out;
    out.swap(Lines());
    return out;
  }

  static bool Contains(const std::vector<LogLine>& lines, const std::string& needle) {
    for (const auto& l : lines) {
      if (l.text.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  static void Sink(int level, const char* file, int line, const char* fmt, va_list ap) {
    char text[4096];
    vsnprintf(text, sizeof(text), fmt, ap);
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().push_back({level, file ? file : "", line, text});
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<LogLine>& Lines() {
    static std::vector<LogLine> lines;
    return lines;
  }
};

}  // namespace tvtest

#endif  // TVPLATFORM_TESTS_LOG_CAPTURE_H
