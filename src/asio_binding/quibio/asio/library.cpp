// Library start/stop counting, the log level tables and the log sink.
// Threads: the sink runs on the library's manager threads and on every
// thread that calls the library; Start/Stop on event-loop threads or the
// thread that destroys an event loop. Outside input: log line texts, which
// are formatted only by the library's own formats.
#include "quibio/asio/library.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "quibio.h"
#include "quibio/asio/logger.h"

namespace quibio::asio::detail {
namespace {

std::mutex users_mutex;
int users = 0;

}  // namespace

void StartLibrary() {
  std::lock_guard lock{users_mutex};
  if (users++ == 0) qio_lib_init();
}

void StopLibrary() {
  std::lock_guard lock{users_mutex};
  if (users > 0 && --users == 0) qio_lib_fini();
}

int LibraryLevelFor(int spdlog_level) {
  switch (spdlog_level) {
    case 0: return 5;
    case 1: return 4;
    case 2: return 3;
    case 3: return 2;
    case 4: return 1;
    case 5: return 0;
    case 6: return -1;
    case 7: return 5;
    default: throw std::logic_error("Unsupported spdlog level");
  }
}

int SpdlogLevelFor(int library_level) {
  auto level = static_cast<unsigned>(library_level);
  return level > 5 ? static_cast<int>(spdlog::level::trace) : static_cast<int>(5 - level);
}

void LibraryLogSink(int level, const char* /*file*/, int /*line*/, const char* fmt, va_list ap) {
  // Looked up once: a logger removed from the registry before the first line
  // leaves the library's lines with nowhere to go, and they are dropped.
  static const std::shared_ptr<spdlog::logger> logger = spdlog::get("quibio-c");
  if (!logger || fmt == nullptr) return;
  // The library may log between failing and returning: its caller must still
  // find the reason in errno.
  const int saved_errno = errno;
  char text[4096];
  int n = std::vsnprintf(text, sizeof text, fmt, ap);
  if (n < 0) {
    errno = saved_errno;
    return;
  }
  std::size_t len = static_cast<std::size_t>(n) < sizeof text ? static_cast<std::size_t>(n) : sizeof text - 1;
  logger->log(spdlog::source_loc{}, static_cast<spdlog::level::level_enum>(SpdlogLevelFor(level)),
              spdlog::string_view_t{text, len});
  errno = saved_errno;
}

void InstallLibraryLog() {
  auto logger = GetLogger("quibio-c");
  qio_set_log_sink(&LibraryLogSink);
  qio_set_log_level(LibraryLevelFor(static_cast<int>(logger->level())));
}

boost::system::error_code LibraryError(int error_number) {
  return {error_number != 0 ? error_number : EIO, boost::system::system_category()};
}

}  // namespace quibio::asio::detail
