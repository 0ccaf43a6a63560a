// Log sinks for fuzz targets: every line is still formatted (the formatting
// of peer-supplied text is part of what is tested) but nothing is printed,
// so a run is not slowed down by its own output.
#ifndef QUIBIO_FUZZ_LOG_H
#define QUIBIO_FUZZ_LOG_H

#include <signal.h>
#include <stdarg.h>
#include <stdio.h>

#include "tv_log.h"

namespace fuzzlog {

inline void drop_line(int, const char*, int, const char* fmt, va_list ap) {
  char line[1024];
  vsnprintf(line, sizeof line, fmt, ap);
}

// The transfer library and platform logs at their most detailed level.
// Installing a sink also installs the platform's fault handlers, which log
// (here: into the void) and abort; the sanitizer's and the fuzzer's handlers
// are put back so that a crash is reported and its input kept.
inline void quiet_platform_log() {
  const int sigs[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGQUIT};
  struct sigaction saved[sizeof sigs / sizeof sigs[0]];
  for (size_t i = 0; i < sizeof sigs / sizeof sigs[0]; ++i) sigaction(sigs[i], nullptr, &saved[i]);
  tv_log_init_function(drop_line);
  tv_log_set_level(5);
  for (size_t i = 0; i < sizeof sigs / sizeof sigs[0]; ++i) sigaction(sigs[i], &saved[i], nullptr);
}

}  // namespace fuzzlog

#endif
