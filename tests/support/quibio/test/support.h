#pragma once
// Black-box test support: run programs with a deadline, start the built
// daemon on a configuration written to a temporary directory, stop it with a
// signal, and pick loopback ports that parallel test runs do not share.
//
//   quibio::test::TempDir dir;
//   const auto port = quibio::test::FreePort();
//   auto gateway = quibio::test::StartGateway(dir, fmt::format(R"(
//     [general]
//     thread_count = 1
//   )"));
//   ASSERT_TRUE(gateway->WaitForSignalHandler(SIGTERM));  // ready to stop
//   EXPECT_EQ(gateway->Stop(SIGTERM), 0);
//
//   auto result = quibio::test::RunProgram({quibio::test::GatewayPath(), "--version"});
//   EXPECT_EQ(result.status, 0);
//
// Output goes to files in the TempDir, so a chatty program never blocks on a
// full pipe. Everything here is for one test thread; nothing is shared.
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quibio::test {

using namespace std::chrono_literals;

// Path of the built quibio-gateway executable.
std::string GatewayPath();

// A fresh directory below $TMPDIR (or /tmp), removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `text` to `name` (relative to the directory; parents are made)
  // and returns the file's full path.
  std::filesystem::path Write(const std::string& name, std::string_view text) const;

 private:
  std::filesystem::path path_;
};

// The whole content of a file, or "" when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// How a program ended. `status` is the exit status (0..255), 128 + the signal
// when a signal ended it, or -1 when it outlived its deadline (it is then
// killed).
struct RunResult {
  int status = -1;
  bool timed_out = false;
  std::string out;  // standard output
  std::string err;  // standard error
};

// A program running in the background; `argv[0]` is its path. Standard input
// is `input` (then end of file), standard output and error go to files.
// The destructor kills (SIGKILL) and reaps a program still running.
class Process {
 public:
  Process(std::vector<std::string> argv, std::string_view input = {}, std::filesystem::path workdir = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;

  // Every deadline below counts the program's own time, the wall time less
  // its RunQueueTime: a busy host can keep a sanitizer build from a processor
  // for longer than its work takes.

  // True once `text` appears on standard output or error; false at the
  // deadline or when the program ended without writing it.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds deadline = 15s);
  // True once the program catches `signal` (its handler is installed), so
  // sending it no longer kills the program outright.
  bool WaitForSignalHandler(int signal, std::chrono::milliseconds deadline = 60s);
  // True while the program has not ended.
  bool Running();
  // Waits for the end of the program; see RunResult::status. Once a
  // sanitizer build's exit-time leak check holds the program (its threads are
  // traced), the deadline no longer counts: the check is bounded on its own.
  int Wait(std::chrono::milliseconds deadline = 15s);
  // Sends `signal` (when still running), then Wait.
  int Stop(int signal = SIGTERM, std::chrono::milliseconds deadline = 15s);

 private:
  bool Reap(bool block);

  pid_t pid_ = -1;
  int status_ = -1;
  std::filesystem::path dir_;
};

// The time the main thread of `pid` has spent ready to run but waiting for a
// processor (/proc/<pid>/schedstat); 0 where that file cannot be read.
std::chrono::nanoseconds RunQueueTime(pid_t pid);

// The number of descriptors `pid` holds open (its /proc/<pid>/fd entries);
// 0 once the process is gone.
long OpenDescriptors(pid_t pid);

// Runs a program to its end or the deadline.
RunResult RunProgram(std::vector<std::string> argv, std::chrono::milliseconds deadline = 30s,
                     std::string_view input = {});

// Writes `config` as gateway.toml into `dir` and starts the daemon on it
// ("--config <dir>/gateway.toml", then `extra_args`), working directory `dir`.
std::unique_ptr<Process> StartGateway(const TempDir& dir, std::string_view config,
                                      std::vector<std::string> extra_args = {});

// A loopback port free for both TCP and UDP, outside the ephemeral range,
// never handed out twice by this process and, while it runs, not by another
// test program on the host (a lock on PortReservationFile(port)).
std::uint16_t FreePort();
// The first of `count` consecutive such ports.
std::uint16_t FreePortRange(int count);
// The file whose lock reserves `port` for the program that holds it.
std::filesystem::path PortReservationFile(std::uint16_t port);

}  // namespace quibio::test
