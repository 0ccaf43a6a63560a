// Process logic of the daemon: command line, the digest command, start-up,
// the event-loop threads, the signal wait and the teardown order. Runs on the
// main thread, which runs the main loop (ThreadMain); each worker thread runs
// one connection loop (event_loops.h). Outside input: the
// command line and, for digest, a password read from standard input.
#include <pthread.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <CLI/CLI.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "quibio/asio/library.h"
#include "quibio/gateway/config_errors.h"
#include "quibio/gateway/event_loops.h"
#include "quibio/gateway/gateway.h"
#include "quibio/gateway/load_config.h"
#include "quibio/gateway/main_loop.h"
#include "quibio/gateway/memory_release.h"
#include "quibio/gateway/password_digest.h"
#include "quibio/gateway/version.h"
#include "tv_basics.h"

namespace quibio::gateway {
namespace {

// How long the connection loops may take to finish after the main loop ended.
constexpr std::chrono::milliseconds kConnectionLoopGrace{2000};

constexpr const char* kVersionNotice = "Relays TCP, TLS, UDP and quib connections between transports.";

// What a command prints is its result: output that did not reach standard
// output (a full disk, a closed pipe) fails the command.
void FlushStandardOutput() {
  std::cout.flush();
  if (!std::cout) throw std::runtime_error("Could not write to standard output");
}

// Writes the digest of a password given on the command line or typed with
// echo off; the password itself is never echoed or logged.
void RunDigest(std::string password, const std::filesystem::path& config_file) {
  if (password.empty()) {
    std::cout << "Enter the password: " << std::flush;
    HideInputFromStdin(true);
    const bool read = static_cast<bool>(std::getline(std::cin, password));
    HideInputFromStdin(false);
    // End of input before any line is no password: printing the digest of
    // an empty text would pass a failed read off as a result.
    if (!read) throw std::runtime_error("No password read from standard input");
  }
  const auto path = MakeAbsolute(config_file);
  std::cout << fmt::format(
      "\n\nAdd the following to the [admin.basic_auth] section in {}:\npassword_digest = \"{}\"\n",
      path.string(), GenerateSHA512Digest(password));
}

// SIGINT and SIGTERM are held pending (blocked, in every thread made
// meanwhile) from the start of the run until the signal set below catches
// them: one that comes while start-up waits for names ends that wait, and
// then the daemon as any stop does, instead of killing it. Threads made once
// they are unblocked again take them as usual.
void HoldStopSignals(bool hold) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  ::pthread_sigmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &stop_signals, nullptr);
}

// Every relayed connection holds two descriptors, and the waiting places of
// name lookups are cut to this limit, so the soft limit (1024 under most
// service managers and shells) would refuse bursts long before memory or
// the hard limit does. Descriptors are watched with epoll and poll only, so
// a soft limit above 1024 is safe. A limit that cannot be raised is kept.
void RaiseDescriptorLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
  const rlim_t before = files.rlim_cur;
  files.rlim_cur = files.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) {
    spdlog::warn("Could not raise the descriptor limit from {} to {}: {}", before, files.rlim_max,
                 std::strerror(errno));
    return;
  }
  spdlog::debug("Descriptor limit raised from {} to {}", before, files.rlim_max);
}

bool StopSignalPending() {
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1;
}

// Returns with `ran` set when the daemon ran (rather than printing help,
// the version or a digest); only then are the loggers shut down.
void Run(std::span<const std::string_view> args, bool& ran) {
  bool version = false;
  bool help = false;
  std::string password;
  const std::string default_config =
      (std::filesystem::path{GetDefaultConfigDirectory()} / "gateway.toml").string();
  std::string config_file = default_config;

  CLI::App app{"", args.empty() ? std::string{"quibio-gateway"} : std::string{args[0]}};
  // Help is a plain flag so that "digest --help" prints the command's own usage.
  app.set_help_flag();
  auto* digest = app.add_subcommand("digest", "Creates a password digest");
  digest->set_help_flag();
  digest->add_flag("-?,-h,--help", help, "Display usage information.");
  digest
      ->add_option("-p,--password", password,
                   "User password. If empty, the password is requested interactively.")
      ->type_name("password");
  app.add_flag("-?,-h,--help", help, "Display usage information.");
  app.add_flag("-v,--version", version, "display the version");
  app.add_option("-c,--config", config_file, fmt::format("config filename (default: {})", default_config))
      ->type_name("config");

  // CLI11 takes the arguments in reverse order, without the program name.
  std::vector<std::string> reversed;
  for (std::size_t i = args.size(); i > 1; --i) reversed.emplace_back(args[i - 1]);
  try {
    app.parse(std::move(reversed));
  } catch (const CLI::ParseError& error) {
    throw Logged<std::runtime_error>("Error in command line: {}", std::string{error.what()});
  }

  if (digest->parsed()) {
    if (help) {
      std::cout << digest->help();
    } else {
      RunDigest(password, config_file);
    }
    FlushStandardOutput();
    return;
  }
  if (help) {
    std::cout << app.help();
    FlushStandardOutput();
    return;
  }
  if (version) {
    std::cout << fmt::format("Orvan Tovask quibio Gateway {}\n{}\n", Version::ToString(), kVersionNotice);
    FlushStandardOutput();
    return;
  }

  HoldStopSignals(true);
  const std::filesystem::path config_path{config_file};
  const auto config = LoadConfig(config_path);
  RaiseDescriptorLimit();
  // Platform and library lines reach "quibio-c" from now on, quib bridges or
  // not, and a fatal signal leaves a backtrace in the log.
  quibio::asio::detail::InstallLibraryLog();
  const std::uint16_t thread_count = GetNbThreads(config);
  // The main thread runs the main loop (signals, the REST API, the accepts and
  // a share of the connections); every other thread one connection loop.
  MainLoop io;
  auto& loops = boost::asio::make_service<EventLoops>(io, thread_count);
  // Each loop's reactor (and its descriptors) is made now rather than with the
  // first connection placed there, so the daemon's own descriptors are all
  // open from the start.
  for (std::size_t i = 0; i <= loops.size(); ++i) boost::asio::steady_timer warm(loops.Next());

  Gateway& gateway = io.EmplaceGateway(config, config_path.parent_path(), StopSignalPending);

  // One wait only: a second signal while the stop is under way is absorbed
  // by the set and does not kill the process.
  boost::asio::signal_set signals{io, SIGINT, SIGTERM};
  signals.async_wait([&gateway](const boost::system::error_code&, int) { gateway.Stop(); });
  HoldStopSignals(false);

  spdlog::default_logger()->flush();

  // Memory freed when sessions end goes back to the system once the daemon
  // is quiet; the allocator alone would keep most of it in its per-thread
  // heaps. Only a running daemon needs it: a thread still starting when a
  // short command (digest, help) exits deadlocks the leak checker of
  // sanitizer builds.
  std::thread([] {
    MemoryReleasePacer pacer(MemoryReleasePacer::Clock::now(), ProcessCpuTime());
    for (;;) {
      std::this_thread::sleep_for(MemoryReleasePacer::kTick);
      if (pacer.Due(MemoryReleasePacer::Clock::now(), ProcessCpuTime())) tv_mem_release();
    }
  }).detach();

  std::vector<std::thread> workers;
  try {
    for (std::size_t i = 0; i < loops.size(); ++i) {
      workers.emplace_back([&loops, i] {
        const std::string label = MakeLabelWithThreadId(i + 1);
        spdlog::trace("{}: enter", label);
        loops.Run(i, label);
        spdlog::trace("{}: exit", label);
      });
    }
  } catch (...) {
    // Joinable threads must not be destroyed: stop those already running.
    loops.Finish(std::chrono::milliseconds(0));
    for (auto& worker : workers) worker.join();
    throw;
  }
  ThreadMain(io, 0);
  // The sessions asked to stop get a moment to finish their closes and the
  // log lines that go with them.
  loops.Finish(kConnectionLoopGrace);
  for (auto& worker : workers) worker.join();
  ran = true;
}

}  // namespace

int Gateway::Main(std::span<const std::string_view> args) {
  bool ran = false;
  try {
    // Run's locals are torn down in reverse order of construction: the signal
    // set, the worker threads, the event loop with the Gateway (main_loop.h),
    // the table.
    Run(args, ran);
  } catch (const std::exception& error) {
    std::cerr << "Error: " << error.what() << "\n";
    return -1;
  }
  if (ran) spdlog::shutdown();
  return 0;
}

void ThreadMain(boost::asio::io_context& io, std::size_t index) {
  const std::string label = MakeLabelWithThreadId(index);
  spdlog::trace("{}: enter", label);
  try {
    io.run();
  } catch (const std::exception& error) {
    spdlog::error("{}: except caught - {}", label, error.what());
  } catch (...) {
    spdlog::error("{}: except caught", label);
  }
  spdlog::trace("{}: exit", label);
}

std::string MakeLabelWithThreadId(std::size_t index) {
  return fmt::format("ThreadMain[{}]({})", index, fmt::ptr(reinterpret_cast<const void*>(::pthread_self())));
}

namespace {

// While echo is off, a signal that ends the process (Ctrl-C at the prompt)
// first puts the terminal's settings back: the shell it returns to would
// otherwise show nothing that is typed.
constexpr int kEndingSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
termios terminal_before_hiding{};
struct sigaction actions_before_hiding[std::size(kEndingSignals)];
bool hiding = false;

extern "C" void RestoreTerminalAndEnd(int signal) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &terminal_before_hiding);
  // The handler was reset to the default on entry (SA_RESETHAND); the signal
  // ends the process as soon as the handler returns.
  ::raise(signal);
}

}  // namespace

void HideInputFromStdin(bool hide) {
  termios attributes{};
  if (::tcgetattr(STDIN_FILENO, &attributes) != 0) return;
  if (hide) {
    if (!hiding) {
      terminal_before_hiding = attributes;
      struct sigaction restore {};
      restore.sa_handler = RestoreTerminalAndEnd;
      restore.sa_flags = SA_RESETHAND;
      sigemptyset(&restore.sa_mask);
      for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
        ::sigaction(kEndingSignals[i], &restore, &actions_before_hiding[i]);
      hiding = true;
    }
    attributes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &attributes);
    return;
  }
  attributes.c_lflag |= ECHO;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &attributes);
  if (hiding) {
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
      ::sigaction(kEndingSignals[i], &actions_before_hiding[i], nullptr);
    hiding = false;
  }
}

}  // namespace quibio::gateway
