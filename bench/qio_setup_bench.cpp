// qio_setup_bench - quib session set-up time on loopback: 20 connects of a
// client to a listener in the same process (cookie handshake, path-MTU and
// base-RTT probing, both directions ready), median and spread, against the
// goal of 4 round trips plus the library's timer granularity. The round
// trip is measured in the same run with plain UDP ping-pong between two
// threads (the baseline).
//
// qio_setup_bench many [N]: N sessions (default 1000) set up at once by
// non-blocking connects, until every client can send, then N more while
// the first N stay open: how set-up scales with the sessions a manager
// already serves.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Starts the library and a listener on loopback; null when either fails.
QIO_SOCKET start_listener(sockaddr_in* at) {
  if (qio_lib_init() != 0) return nullptr;
  QIO_SOCKET l = qio_socket(AF_INET, SOCK_STREAM, 6);
  *at = loopback(0);
  if (!l || qio_bind(l, (sockaddr*)at, sizeof *at) != 0 || qio_listen(l) != 0) return nullptr;
  unsigned len = sizeof *at;
  qio_getname(l, (sockaddr*)at, &len);
  return l;
}

// Accepts children of l while running; they stay open until close_all.
struct Acceptor {
  explicit Acceptor(QIO_SOCKET l) : l(l), th([this] { run(); }) {}
  ~Acceptor() {
    stop = true;
    th.join();
    close_all();
  }
  void run() {
    while (!stop) {
      pollfd p{qio_system_fd(l), POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      while (QIO_SOCKET c = qio_accept(l, nullptr, nullptr)) {
        std::lock_guard<std::mutex> g(mutex);
        kids.push_back(c);
      }
    }
  }
  size_t count() {
    std::lock_guard<std::mutex> g(mutex);
    return kids.size();
  }
  void close_all() {
    std::lock_guard<std::mutex> g(mutex);
    for (QIO_SOCKET c : kids) qio_close(c);
    kids.clear();
  }
  QIO_SOCKET l;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::vector<QIO_SOCKET> kids;
  std::thread th;
};

// CPU time of the whole process (every thread), ms.
double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// n clients connect at once (non-blocking); ms until every one can send,
// or -1 when one failed or 60 s passed.
double open_at_once(const sockaddr_in& at, int n, std::vector<QIO_SOCKET>* out) {
  std::vector<QIO_SOCKET> cs;
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
    if (!c || qio_fcntl(c, F_SETFL, O_NONBLOCK) != 0) return -1;
    if (qio_connect(c, (const sockaddr*)&at, sizeof at) != -1 || qio_errno() != EINPROGRESS) return -1;
    cs.push_back(c);
  }
  std::vector<pollfd> wait;
  for (QIO_SOCKET c : cs) wait.push_back({qio_system_fd(c), POLLOUT, 0});
  while (!wait.empty() && ms(Clock::now() - t0) < 60000) {
    if (poll(wait.data(), wait.size(), 100) <= 0) continue;
    std::vector<pollfd> left;
    for (const pollfd& p : wait) {
      if (p.revents & (POLLERR | POLLHUP)) return -1;
      if (!(p.revents & POLLOUT)) left.push_back({p.fd, POLLOUT, 0});
    }
    wait.swap(left);
  }
  double t = ms(Clock::now() - t0);
  out->insert(out->end(), cs.begin(), cs.end());
  return wait.empty() ? t : -1;
}

int many(int n) {
  sockaddr_in at;
  QIO_SOCKET l = start_listener(&at);
  if (!l) return 1;
  int rc = 0;
  {
    Acceptor acc(l);
    std::vector<QIO_SOCKET> clients;
    double cpu0 = cpu_ms();
    double first = open_at_once(at, n, &clients);
    double cpu1 = cpu_ms();
    double second = first < 0 ? -1 : open_at_once(at, n, &clients);
    double cpu2 = cpu_ms();
    printf("quib set-up of many sessions at once on loopback (CPU: all threads of the process)\n");
    printf("  %d sessions: %.0f ms (%.0f sessions/s), CPU %.0f us per session\n", n, first,
           first > 0 ? n * 1000.0 / first : 0.0, (cpu1 - cpu0) * 1000 / n);
    printf("  %d more while those stay open: %.0f ms (%.0f sessions/s), CPU %.0f us per session\n", n, second,
           second > 0 ? n * 1000.0 / second : 0.0, (cpu2 - cpu1) * 1000 / n);
    rc = first < 0 || second < 0 ? 1 : 0;
    for (QIO_SOCKET c : clients) qio_close(c);
    acc.close_all();
  }
  qio_close(l);
  qio_lib_fini();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "many") == 0) return many(argc > 2 ? atoi(argv[2]) : 1000);
  constexpr int kConnects = 20;
  sockaddr_in at;
  QIO_SOCKET l = start_listener(&at);
  if (!l) return 1;

  std::vector<double> times;
  int failed = 0;
  {
    // Children are closed once their client is connected, so finished
    // sessions do not pile up behind the measured ones.
    Acceptor acc(l);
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
      for (int w = 0; w < 50 && rc == 0 && acc.count() == 0; ++w)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      acc.close_all();
    }
  }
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
