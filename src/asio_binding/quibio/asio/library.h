#pragma once
// What the binding's service needs of the transfer library beyond the socket
// calls: starting and stopping it once per process, routing its log lines
// into the "quibio-c" logger, and turning its error numbers into error codes.
// Any thread; Start/Stop are counted under a lock so several event loops can
// share the one library.
#include <cstdarg>

#include <boost/system/error_code.hpp>

namespace quibio::asio::detail {

// qio_lib_init for the first user; later users only count. Its result is not
// checked: a library that did not start makes qio_socket fail.
void StartLibrary();
// qio_lib_fini when the last user stops.
void StopLibrary();

// The library level for a spdlog level value: trace 5, debug 4, info 3,
// warn 2, err 1, critical 0, off -1, 7 gives 5; anything else throws
// std::logic_error "Unsupported spdlog level".
int LibraryLevelFor(int spdlog_level);
// The spdlog level value of a library line: 5 minus the level, trace for any
// level above 5 (the level is taken unsigned, so negative ones give trace).
int SpdlogLevelFor(int library_level);

// The library's log sink: formats into 4096 bytes (longer text is cut to
// 4095 characters) and logs on "quibio-c", found on the first call and kept.
// Lines arrive on the library's threads and on callers' threads.
void LibraryLogSink(int level, const char* file, int line, const char* fmt, va_list ap);

// Routes the platform's and the library's log lines into the "quibio-c"
// logger (created when missing) at that logger's current level, and with it
// installs the platform's fault handlers (a fatal signal logs a backtrace,
// then aborts). A sink installed before is kept. Any thread; the daemon calls
// it once its logging is configured, the service again when it starts.
void InstallLibraryLog();

// A failed library call's error number as an error code of the system
// category. A failure that left the error number at 0 is still a failure: it
// becomes EIO.
boost::system::error_code LibraryError(int error_number);

}  // namespace quibio::asio::detail
