// qio_setup_bench - quib session set-up time on loopback: 20 connects of a
// client to a listener in the same process (cookie handshake, path-MTU and
// base-RTT probing, both directions ready), median and spread, against the
// goal of 4 round trips plus the library's timer granularity. The round
// trip is measured in the same run with plain UDP ping-pong between two
// threads (the baseline).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "quibio.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Median UDP round trip between two threads on loopback (blocking sockets).
double udp_rtt_ms(int rounds) {
  int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in aa = loopback(0), ba = loopback(0);
  bind(a, (sockaddr*)&aa, sizeof aa);
  bind(b, (sockaddr*)&ba, sizeof ba);
  socklen_t l = sizeof aa;
  getsockname(a, (sockaddr*)&aa, &l);
  l = sizeof ba;
  getsockname(b, (sockaddr*)&ba, &l);
  connect(a, (sockaddr*)&ba, sizeof ba);
  connect(b, (sockaddr*)&aa, sizeof aa);
  std::thread echo([&] {
    char buf[64];
    for (int i = 0; i < rounds; ++i) {
      ssize_t n = recv(b, buf, sizeof buf, 0);
      send(b, buf, n > 0 ? n : 1, 0);
    }
  });
  std::vector<double> v;
  char buf[64] = "ping";
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    send(a, buf, 8, 0);
    recv(a, buf, sizeof buf, 0);
    v.push_back(ms(Clock::now() - t0));
  }
  echo.join();
  close(a);
  close(b);
  return median(v);
}

}  // namespace

int main() {
  constexpr int kConnects = 20;
  if (qio_lib_init() != 0) return 1;
  QIO_SOCKET l = qio_socket(AF_INET, SOCK_STREAM, 6);
  sockaddr_in at = loopback(0);
  if (!l || qio_bind(l, (sockaddr*)&at, sizeof at) != 0 || qio_listen(l) != 0) return 1;
  unsigned len = sizeof at;
  qio_getname(l, (sockaddr*)&at, &len);

  // Accepts children while the clients connect; the main thread closes
  // them once their client is connected, so finished sessions do not pile
  // up behind the measured ones.
  std::atomic<bool> stop{false};
  std::mutex kids_mutex;
  std::vector<QIO_SOCKET> kids;
  std::thread acceptor([&] {
    while (!stop) {
      pollfd p{qio_system_fd(l), POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      while (QIO_SOCKET c = qio_accept(l, nullptr, nullptr)) {
        std::lock_guard<std::mutex> g(kids_mutex);
        kids.push_back(c);
      }
    }
  });
  auto close_kids = [&] {
    std::lock_guard<std::mutex> g(kids_mutex);
    for (QIO_SOCKET c : kids) qio_close(c);
    kids.clear();
  };

  std::vector<double> times;
  int failed = 0;
  for (int i = 0; i < kConnects + 2; ++i) {
    QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
    auto t0 = Clock::now();
    int rc = qio_connect(c, (sockaddr*)&at, sizeof at);
    double t = ms(Clock::now() - t0);
    if (rc != 0) {
      ++failed;
      fprintf(stderr, "connect %d failed: errno %d\n", i, qio_errno());
    } else if (i >= 2) {
      times.push_back(t);  // the first two warm up
    }
    qio_close(c);
    // Let the child be accepted before closing it.
    for (int w = 0; w < 50 && rc == 0; ++w) {
      {
        std::lock_guard<std::mutex> g(kids_mutex);
        if (!kids.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    close_kids();
  }
  stop = true;
  acceptor.join();
  close_kids();
  qio_close(l);
  qio_lib_fini();

  double rtt = udp_rtt_ms(200);
  double med = median(times);
  std::sort(times.begin(), times.end());
  double goal = 4 * rtt + 10.0;
  printf("quib set-up on loopback, %d connects (after 2 warm-up)\n", (int)times.size());
  printf("  median %.2f ms, min %.2f ms, max %.2f ms, failed %d\n", med, times.front(), times.back(), failed);
  printf("  baseline UDP round trip (median of 200): %.3f ms\n", rtt);
  printf("  goal: 4 round trips + 10 ms timer granularity = %.2f ms -> %s (%.2fx of goal)\n", goal,
         med <= goal ? "met" : "MISSED", med / goal);
  return med <= goal && failed == 0 ? 0 : 1;
}
