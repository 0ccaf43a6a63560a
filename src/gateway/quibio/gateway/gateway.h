#pragma once
// The daemon's top object and its process logic. `Gateway::Main` parses the
// command line, loads the configuration, builds the Gateway on one event loop,
// runs the loop on `general.thread_count` threads until SIGINT or SIGTERM and
// tears everything down. The Gateway lives on Main's stack for the whole run.
// Threads: Main and the constructor run on the main thread; Stop runs on an
// event-loop thread (the signal handler).
#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <cpptoml.h>

namespace quibio::gateway {

class Gateway {
 public:
  // Builds the gateway from the table LoadConfig returned; `config_dir` is
  // the directory of the configuration file (relative paths in it are taken
  // below it). Throws on every failure.
  Gateway(boost::asio::io_context& io, const std::shared_ptr<cpptoml::table>& config,
          const std::filesystem::path& config_dir);
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;
  ~Gateway();

  // The stop step of the daemon, called once by the SIGINT/SIGTERM handler.
  void Stop();

  // The whole program: `args` holds every argument, the program name first.
  // Returns 0 after help, version, digest or a normal run; -1 after printing
  // "Error: <message>" on standard error.
  static int Main(std::span<const std::string_view> args);

 private:
  boost::asio::io_context& io_;
};

// Body of every event-loop thread: runs `io` until it returns. An exception
// escaping a handler is logged and ends this thread's loop only.
void ThreadMain(boost::asio::io_context& io, std::size_t index);

// "ThreadMain[<index>](0x<thread id>)" for the calling thread.
std::string MakeLabelWithThreadId(std::size_t index);

// Switches terminal echo on standard input off (true) or on (false).
// Failures (standard input is no terminal) are ignored.
void HideInputFromStdin(bool hide);

}  // namespace quibio::gateway
