// Relay throughput: one bulk TCP stream on loopback, measured in the same run
// directly, through socat (default and 1 MiB buffers), and through a
// TCP-to-TCP bridge of the built daemon; prints each rate and its ratio to
// the direct stream.
//
//   relay_bench [--seconds N] [--runs N] [--threads N] [--gateway PATH] [--socat PATH]
//
// Every path sends the same way: 1 MiB writes for N seconds (default 2), then
// a close; the rate is what the receiving end read, over the time from the
// first write to its end of stream. All relays are started first and each
// gets a short warm-up stream; then the paths are measured in turns, --runs
// rounds (default 5), and each path's best run counts. Taking turns spreads
// the load of a shared machine over all paths alike. Every program it starts
// is killed on exit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

using bench::Child;
using bench::Clock;
using bench::Connect;
using bench::FreePort;
using bench::Loopback;
using bench::WaitListening;
constexpr std::size_t kChunk = 1 << 20;

// Accepts connections and reads them to their end. A connection that carries
// no data (a readiness probe) is ignored; the first one that does is measured.
class Sink {
 public:
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = Loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Sink() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

  // Reads connections until one delivered data; returns its byte count and
  // the time its end of stream arrived.
  std::pair<std::uint64_t, Clock::time_point> Drain() {
    std::vector<char> buf(kChunk);
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::uint64_t total = 0;
      for (;;) {
        ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        total += static_cast<std::uint64_t>(n);
      }
      auto end = Clock::now();
      ::close(c);
      if (total > 0) return {total, end};
    }
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Bytes per second of one stream sent to `port` for `seconds`, read by `sink`.
double MeasureOnce(Sink& sink, std::uint16_t port, double seconds) {
  std::pair<std::uint64_t, Clock::time_point> result;
  std::thread reader([&] { result = sink.Drain(); });
  int fd = Connect(port);
  if (fd < 0) {
    std::fprintf(stderr, "cannot connect to %u\n", port);
    std::exit(1);
  }
  std::vector<char> chunk(kChunk, 'q');
  const auto start = Clock::now();
  const auto stop =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < stop) {
    std::size_t off = 0;
    while (off < chunk.size()) {
      ssize_t n = ::send(fd, chunk.data() + off, chunk.size() - off, MSG_NOSIGNAL);
      if (n <= 0) {
        std::perror("send");
        std::exit(1);
      }
      off += static_cast<std::size_t>(n);
    }
  }
  ::shutdown(fd, SHUT_WR);
  reader.join();
  ::close(fd);
  const double secs = std::chrono::duration<double>(result.second - start).count();
  return static_cast<double>(result.first) / secs;
}

void Print(const char* what, double rate, double direct) {
  std::printf("%-10s %9.1f MB/s  %6.1f Gbit/s  %5.1f%% of direct\n", what, rate / 1e6, rate * 8 / 1e9,
              100.0 * rate / direct);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 2;
  int runs = 5;
  int threads = 2;  // the daemon's default thread_count
  std::string gateway = QUIBIO_GATEWAY_PATH;
  std::string socat = "/usr/bin/socat";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--seconds")
      seconds = std::max(1, std::atoi(argv[i + 1]));
    else if (key == "--gateway")
      gateway = argv[i + 1];
    else if (key == "--socat")
      socat = argv[i + 1];
    else if (key == "--threads")
      threads = std::atoi(argv[i + 1]);
    else if (key == "--runs")
      runs = std::max(1, std::atoi(argv[i + 1]));
  }
  ::signal(SIGPIPE, SIG_IGN);
  const auto dir = std::filesystem::temp_directory_path() / ("relay_bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  Sink sink;
  struct Path {
    const char* name;
    std::uint16_t port;
    double best = 0;
  };
  std::vector<Path> paths = {{"direct", sink.port()}};
  std::vector<std::unique_ptr<Child>> relays;

  // socat as usually run (8 KiB buffer), and with buffers as large as the writes.
  auto start_socat = [&](const char* name, const std::vector<std::string>& options) {
    const auto port = FreePort();
    std::vector<std::string> argv = {socat};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork");
    argv.push_back("TCP:127.0.0.1:" + std::to_string(sink.port()));
    relays.push_back(std::make_unique<Child>(argv, (dir / (std::string(name) + ".log")).string()));
    paths.push_back({name, port});
  };
  start_socat("socat", {});
  start_socat("socat-b1M", {"-b", std::to_string(kChunk)});

  const auto bridge_port = FreePort();
  std::ofstream(dir / "gateway.toml") << "[general]\nthread_count = " << threads
                                      << "\n\n"
                                         "[[bridge]]\nname = \"bench\"\n\n"
                                         "[bridge.local]\nprotocol = \"tcp\"\nbind_address = \"127.0.0.1\"\n"
                                      << "port = " << bridge_port << "\n\n"
                                      << "[bridge.forward]\nprotocol = \"tcp\"\nhost = \"127.0.0.1\"\n"
                                      << "port = " << sink.port() << "\n";
  relays.push_back(
      std::make_unique<Child>(std::vector<std::string>{gateway, "--config", (dir / "gateway.toml").string()},
                              (dir / "gateway.log").string()));
  paths.push_back({"bridge", bridge_port});

  for (const auto& path : paths) {
    if (!WaitListening(path.port)) {
      std::fprintf(stderr, "%s did not listen; see the logs in %s\n", path.name, dir.c_str());
      return 1;
    }
  }
  // Warm-up: first connections, page faults and buffer growth stay out of the figures.
  for (const auto& path : paths) MeasureOnce(sink, path.port, 0.3);
  for (int run = 0; run < runs; ++run)
    for (auto& path : paths) path.best = std::max(path.best, MeasureOnce(sink, path.port, seconds));
  relays.clear();
  std::filesystem::remove_all(dir);

  const double direct = paths[0].best;
  std::printf(
      "one TCP stream on loopback, best of %d runs of %d s taken in turns, 1 MiB writes, gateway "
      "thread_count %d\n",
      runs, seconds, threads);
  for (const auto& path : paths) Print(path.name, path.best, direct);
  std::printf("bridge/socat %.2f  bridge/socat-b1M %.2f\n", paths[3].best / paths[1].best,
              paths[3].best / paths[2].best);
  return 0;
}
