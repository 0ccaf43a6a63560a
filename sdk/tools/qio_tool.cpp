/*
 * qio_tool.cpp - a small command-line tool over the qio_* API: listen for
 * quib sessions or connect to one, report when each reaches duplex, hold
 * it open for a while, then close and stop the library.
 *
 *   qio_tool listen [ADDR:]PORT [--count N] [--hold MS] [--log LEVEL]
 *   qio_tool connect HOST:PORT [--hold MS] [--log LEVEL]
 *
 * The library's log goes to standard error (level 4 by default: the
 * probed path MTU and base RTT of each direction); the tool's own lines
 * ("listening", "duplex", "closed") go to standard output. Single thread;
 * addresses come from the command line.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <string>
#include <vector>

#include "quibio.h"
#include "tv_sock.h"

namespace {

void log_sink(int level, const char*, int, const char* fmt, va_list ap) {
  char buf[2048];
  vsnprintf(buf, sizeof buf, fmt, ap);
  fprintf(stderr, "[quibio-c %d] %s\n", level, buf);
}

long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// "PORT", "ADDR:PORT" or "[V6]:PORT" into a socket address.
bool parse_addr(const std::string& text, const char* dflt_host, sockaddr_storage* out, socklen_t* len) {
  std::string host = dflt_host, port = text;
  if (!text.empty() && text[0] == '[') {
    size_t e = text.find("]:");
    if (e == std::string::npos) return false;
    host = text.substr(1, e - 1);
    port = text.substr(e + 2);
  } else if (size_t c = text.rfind(':'); c != std::string::npos) {
    host = text.substr(0, c);
    port = text.substr(c + 1);
  }
  char* end = nullptr;
  long p = strtol(port.c_str(), &end, 10);
  if (port.empty() || *end || p < 0 || p > 65535) return false;
  memset(out, 0, sizeof *out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons((uint16_t)p);
    *len = sizeof *v4;
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons((uint16_t)p);
    *len = sizeof *v6;
    return true;
  }
  return false;
}

// "addr:port", "[addr]:port" for IPv6; "?" when it cannot be written.
std::string addr_str(const sockaddr_storage& a) {
  char text[64];
  if (tv_sockaddr_str_to(reinterpret_cast<const sockaddr*>(&a), text, sizeof text, nullptr,
                         TV_SA_ADDR | TV_SA_PORT))
    return "?";
  return text;
}

bool wait_fd(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, ms) == 1 && (p.revents & events);
}

void report_duplex(QIO_SOCKET s, const std::string& peer) {
  int st[2] = {0, 0};
  qio_stat(s, st);
  printf("duplex %s out_block=%d in_block=%d\n", peer.c_str(), st[0], st[1]);
  fflush(stdout);
}

int usage() {
  fprintf(stderr,
          "usage: qio_tool listen [ADDR:]PORT [--count N] [--hold MS] [--log LEVEL]\n"
          "       qio_tool connect HOST:PORT [--hold MS] [--log LEVEL]\n");
  return 2;
}

int run_listen(const sockaddr_storage& at, socklen_t len, int count, int hold_ms) {
  QIO_SOCKET l = qio_socket(at.ss_family, SOCK_STREAM, 6);
  if (!l || qio_bind(l, (const sockaddr*)&at, len) != 0 || qio_listen(l) != 0) {
    fprintf(stderr, "listen failed: %s\n", strerror(qio_errno()));
    if (l) qio_close(l);
    return 1;
  }
  sockaddr_storage name{};
  unsigned nl = sizeof name;
  qio_getname(l, (sockaddr*)&name, &nl);
  printf("listening %s\n", addr_str(name).c_str());
  fflush(stdout);
  std::vector<QIO_SOCKET> children;
  while ((int)children.size() < count) {
    if (!wait_fd(qio_system_fd(l), POLLIN, 60000)) break;
    sockaddr_storage peer{};
    unsigned pl = sizeof peer;
    QIO_SOCKET c = qio_accept(l, (sockaddr*)&peer, &pl);
    if (!c) continue;
    // Acceptable once it can read; duplex once it can also write.
    if (wait_fd(qio_system_fd(c), POLLOUT, 15000))
      report_duplex(c, addr_str(peer));
    else
      printf("failed %s\n", addr_str(peer).c_str());
    fflush(stdout);
    children.push_back(c);
  }
  long long end = now_ms() + hold_ms;
  while (now_ms() < end) poll(nullptr, 0, 10);
  for (QIO_SOCKET c : children) qio_close(c);
  qio_close(l);
  return (int)children.size() == count ? 0 : 1;
}

int run_connect(const sockaddr_storage& to, socklen_t len, int hold_ms) {
  QIO_SOCKET c = qio_socket(to.ss_family, SOCK_STREAM, 6);
  if (!c) {
    fprintf(stderr, "socket failed: %s\n", strerror(qio_errno()));
    return 1;
  }
  long long t0 = now_ms();
  if (qio_connect(c, (const sockaddr*)&to, len) != 0) {
    int e = qio_errno();
    printf("connect failed: %s (%s)\n", strerror(e),
           e == ECONNREFUSED ? "ECONNREFUSED"
           : e == ETIMEDOUT  ? "ETIMEDOUT"
                             : "other");
    qio_close(c);
    return 1;
  }
  printf("connected in %lld ms\n", now_ms() - t0);
  report_duplex(c, addr_str(to));
  long long end = now_ms() + hold_ms;
  while (now_ms() < end) poll(nullptr, 0, 10);
  qio_close(c);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string mode = argv[1];
  int count = 1, hold = 200, level = 4;
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    int v = atoi(argv[i + 1]);
    if (k == "--count")
      count = v;
    else if (k == "--hold")
      hold = v;
    else if (k == "--log")
      level = v;
    else
      return usage();
  }
  if ((argc - 3) % 2 != 0) return usage();
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (!parse_addr(argv[2], "127.0.0.1", &addr, &len)) return usage();

  qio_set_log_sink(log_sink);
  qio_set_log_level(level);
  if (qio_lib_init() != 0) return 1;
  int rc;
  if (mode == "listen")
    rc = run_listen(addr, len, count, hold);
  else if (mode == "connect")
    rc = run_connect(addr, len, hold);
  else
    rc = usage();
  qio_lib_fini();
  printf("closed\n");
  return rc;
}
