#pragma once
// Helpers of the quib socket tests: log lines captured from the "quibio-c"
// and "quibio-cpp" loggers, an event loop run until a condition holds (with a
// deadline), loopback endpoints and a look at the reactor's epoll sets.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "quibio/asio/quib.h"

// The library's test hook: scales its protocol deadlines (handshake 30 s,
// probing 10 s, set-up bound 50 s, inactivity 60 s) started afterwards by
// num/den.
extern "C" void qio_test_set_deadline_scale(std::uint32_t num, std::uint32_t den);

namespace quibtest {

// Protocol deadlines cut to a tenth while it lives (a refused or silent peer
// is given up after 3 s instead of 30 s; probing still has 1 s on a busy
// machine).
struct ShortDeadlines {
  ShortDeadlines() { qio_test_set_deadline_scale(1, 10); }
  ~ShortDeadlines() { qio_test_set_deadline_scale(1, 1); }
  ShortDeadlines(const ShortDeadlines&) = delete;
  ShortDeadlines& operator=(const ShortDeadlines&) = delete;
};

struct Line {
  std::string logger;
  spdlog::level::level_enum level;
  std::string text;
};

// Keeps every line logged through it.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Line> Lines() {
    std::lock_guard lock{base_sink<std::mutex>::mutex_};
    return lines_;
  }
  void Clear() {
    std::lock_guard lock{base_sink<std::mutex>::mutex_};
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (std::getenv("QUIB_TEST_ECHO") != nullptr) {
      std::fprintf(stderr, "[%.*s] %.*s\n", static_cast<int>(msg.logger_name.size()), msg.logger_name.data(),
                   static_cast<int>(msg.payload.size()), msg.payload.data());
    }
    lines_.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                      std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<Line> lines_;
};

// The capture sink behind "quibio-c" and "quibio-cpp", registered before the
// first quib socket exists (the library's sink keeps the logger it finds).
inline std::shared_ptr<CaptureSink> Capture() {
  static std::shared_ptr<CaptureSink> sink = [] {
    auto s = std::make_shared<CaptureSink>();
    for (const char* name : {"quibio-c", "quibio-cpp"}) {
      auto logger = std::make_shared<spdlog::logger>(name, s);
      logger->set_level(spdlog::level::debug);
      spdlog::drop(name);
      spdlog::register_logger(logger);
    }
    return s;
  }();
  return sink;
}

// Installed before main, so no quib object can make the loggers first.
inline const bool capture_installed = (Capture(), true);

inline std::size_t CountLines(const std::string& logger, spdlog::level::level_enum level,
                              const std::string& part) {
  auto lines = Capture()->Lines();
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const Line& l) {
    return l.logger == logger && l.level == level && l.text.find(part) != std::string::npos;
  }));
}

// Runs the loop until `done` holds; false when the deadline passed first.
inline bool RunUntil(boost::asio::io_context& io, const std::function<bool()>& done,
                     std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline quibio::asio::quib::endpoint Loopback(unsigned short port) {
  return {boost::asio::ip::make_address("127.0.0.1"), port};
}

// Open descriptors of this process.
inline int OpenDescriptors() {
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n - 1;  // less the directory's own
}

// Calls f(descriptor, events) for each entry of every epoll set of this
// process (the sets' fdinfo: "tfd: N events: MASK ...").
template <class F>
void ForEachEpollEntry(F&& f) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  std::vector<std::string> fds;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') fds.emplace_back(e->d_name);
  }
  closedir(dir);
  for (const auto& fd : fds) {
    char link[256] = {};
    std::string path = "/proc/self/fd/" + fd;
    ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
    if (n <= 0 || std::string(link, static_cast<std::size_t>(n)) != "anon_inode:[eventpoll]") continue;
    std::ifstream info("/proc/self/fdinfo/" + fd);
    std::string word;
    while (info >> word) {
      if (word != "tfd:" || !(info >> word)) continue;
      const int target = std::atoi(word.c_str());
      std::string key, mask;
      unsigned events = 0;
      if (info >> key >> mask && key == "events:")
        events = static_cast<unsigned>(std::stoul(mask, nullptr, 16));
      f(target, events);
    }
  }
}

// The descriptors registered in any epoll set of this process.
inline std::set<int> EpollTargets() {
  std::set<int> targets;
  ForEachEpollEntry([&](int target, unsigned) { targets.insert(target); });
  return targets;
}

// The events an epoll set of this process watches `fd` for (fdinfo's
// mask); 0 when no set holds it.
inline unsigned EpollEvents(int fd) {
  std::optional<unsigned> found;
  ForEachEpollEntry([&](int target, unsigned events) {
    if (target == fd && !found) found = events;
  });
  return found.value_or(0);
}

}  // namespace quibtest
