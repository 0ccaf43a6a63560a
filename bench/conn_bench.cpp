// Connection cost: how much memory the daemon holds per idle relayed
// connection, how fast it sets connections up next to socat, and how much it
// keeps once they are gone.
//
//   conn_bench [--connections N] [--rounds N] [--threads N] [--gateway PATH] [--socat PATH]
//              [--host NAME]
//
// One TCP-to-TCP bridge (default session settings: two 5 MiB buffers per
// session) in front of an in-process echo server on 127.0.0.1, its forward
// host given as --host (default the literal 127.0.0.1; a name of the hosts
// file such as localhost measures the cost of a lookup per connection). A set-up is: connect, send
// one byte, read it back through the relay; N set-ups (default 1,000) are
// made one after the other and held open. The daemon's resident memory is
// read from /proc before (idle, after a warm-up connection), while the N
// connections are held, and after they are closed and the daemon's
// descriptors are back to the idle count. The same set-ups go through
// `socat TCP-LISTEN:...,fork` (one process per connection); each path is
// measured --rounds times (default 3) in turns and keeps its best rate.
// Every program it starts is stopped on exit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

using bench::Child;
using bench::Clock;
using bench::Connect;
using bench::EchoServer;
using bench::FreePort;
using bench::Loopback;
using bench::WaitListening;

// One connection set up and proven: a byte goes through the relay and back.
int SetUp(std::uint16_t port) {
  int fd = Connect(port);
  if (fd < 0) return -1;
  char byte = 'x';
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1 || ::recv(fd, &byte, 1, 0) != 1) {
    ::close(fd);
    return -1;
  }
  return fd;
}

long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

long OpenDescriptors(pid_t pid) {
  long count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

// Sets up `count` connections to `port` and holds them; the rate is set-ups
// per second over the whole run. Empty when a set-up failed.
std::vector<int> SetUpAll(std::uint16_t port, int count, double& rate) {
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(count));
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const int fd = SetUp(port);
    if (fd < 0) {
      std::fprintf(stderr, "set-up %d to port %u failed\n", i, port);
      for (int f : fds) ::close(f);
      return {};
    }
    fds.push_back(fd);
  }
  rate = count / std::chrono::duration<double>(Clock::now() - start).count();
  return fds;
}

void CloseAll(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

}  // namespace

int main(int argc, char** argv) {
  int connections = 1000;
  int rounds = 3;
  int threads = 2;  // the daemon's default thread_count
  std::string gateway = QUIBIO_GATEWAY_PATH;
  std::string socat = "/usr/bin/socat";
  std::string host = "127.0.0.1";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--connections")
      connections = std::max(1, std::atoi(argv[i + 1]));
    else if (key == "--rounds")
      rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (key == "--threads")
      threads = std::atoi(argv[i + 1]);
    else if (key == "--gateway")
      gateway = argv[i + 1];
    else if (key == "--socat")
      socat = argv[i + 1];
    else if (key == "--host")
      host = argv[i + 1];
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Each held connection costs this process two descriptors and the daemon
  // two; the children inherit the raised limit.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t needed = static_cast<rlim_t>(connections) * 2 + 256;
  if (limit.rlim_cur < needed) {
    limit.rlim_cur = std::min(needed, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < needed) {
    std::fprintf(stderr, "need %lu descriptors, the hard limit is %lu\n", static_cast<unsigned long>(needed),
                 static_cast<unsigned long>(limit.rlim_max));
    return 1;
  }

  const auto dir = std::filesystem::temp_directory_path() / ("conn_bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  EchoServer echo;

  const auto bridge_port = FreePort();
  std::ofstream(dir / "gateway.toml") << "[general]\nthread_count = " << threads << "\n\n"
                                      << "[[bridge]]\nname = \"bench\"\n\n"
                                      << "[bridge.local]\nprotocol = \"tcp\"\nbind_address = \"127.0.0.1\"\n"
                                      << "port = " << bridge_port << "\n\n"
                                      << "[bridge.forward]\nprotocol = \"tcp\"\nhost = \"" << host << "\"\n"
                                      << "port = " << echo.port() << "\n";
  // A warning-level logging file keeps 1,000 sessions' info lines out of the figures.
  std::ofstream(dir / "logging.toml")
      << "[[sink]]\nname = \"out\"\ntype = \"stdout_sink_mt\"\n\n"
      << "[[logger]]\nname = \"gateway\"\nsinks = [\"out\"]\nlevel = \"warn\"\n\n"
      << "[[logger]]\nname = \"s2s\"\nsinks = [\"out\"]\nlevel = \"warn\"\n";
  auto daemon =
      std::make_unique<Child>(std::vector<std::string>{gateway, "--config", (dir / "gateway.toml").string()},
                              (dir / "gateway.log").string());
  const auto socat_port = FreePort();
  auto relay = std::make_unique<Child>(
      std::vector<std::string>{
          socat, "TCP-LISTEN:" + std::to_string(socat_port) + ",bind=127.0.0.1,reuseaddr,fork,backlog=4096",
          "TCP:127.0.0.1:" + std::to_string(echo.port())},
      (dir / "socat.log").string());
  if (!WaitListening(bridge_port) || !WaitListening(socat_port)) {
    std::fprintf(stderr, "a relay did not listen; see the logs in %s\n", dir.c_str());
    return 1;
  }
  // Warm-up: the first sessions' one-time allocations stay out of the figures.
  for (std::uint16_t port : {bridge_port, socat_port}) {
    double ignored = 0;
    auto warm = SetUpAll(port, 20, ignored);
    CloseAll(warm);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const pid_t pid = daemon->pid();
  const long idle_kib = ResidentKiB(pid);
  const long idle_fds = OpenDescriptors(pid);
  long held_kib = 0;
  long after_kib = 0;
  double bridge_rate = 0, socat_rate = 0;
  for (int round = 0; round < rounds; ++round) {
    double rate = 0;
    auto fds = SetUpAll(bridge_port, connections, rate);
    if (fds.empty()) return 1;
    bridge_rate = std::max(bridge_rate, rate);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    held_kib = std::max(held_kib, ResidentKiB(pid));
    CloseAll(fds);
    for (auto end = Clock::now() + std::chrono::seconds(10);
         OpenDescriptors(pid) > idle_fds && Clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    after_kib = std::max(after_kib, ResidentKiB(pid));

    fds = SetUpAll(socat_port, connections, rate);
    if (fds.empty()) return 1;
    socat_rate = std::max(socat_rate, rate);
    CloseAll(fds);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // socat's children exit
  }
  relay.reset();
  daemon.reset();
  std::filesystem::remove_all(dir);

  const double per_connection_kib = static_cast<double>(held_kib - idle_kib) / connections;
  std::printf(
      "%d connections through one TCP-to-TCP bridge to %s (session_buffer_size 5 MB), each echoing one "
      "byte, held idle; gateway thread_count %d, best of %d rounds\n",
      connections, host.c_str(), threads, rounds);
  std::printf("daemon RSS idle        %8.1f MiB\n", idle_kib / 1024.0);
  std::printf("daemon RSS held        %8.1f MiB  = %.1f KiB per connection (goal <= 64 KiB)\n",
              held_kib / 1024.0, per_connection_kib);
  std::printf("daemon RSS after close %8.1f MiB  = %+.1f MiB over idle (goal <= 50 MB)\n", after_kib / 1024.0,
              (after_kib - idle_kib) / 1024.0);
  std::printf("set-up rate: bridge %.0f/s, socat (fork) %.0f/s, bridge/socat %.2f\n", bridge_rate, socat_rate,
              bridge_rate / socat_rate);
  return 0;
}
