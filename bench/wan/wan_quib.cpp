/*
 * wan_quib.cpp - one quib bulk transfer for the WAN benchmark: the client
 * sends for a number of seconds at a target rate, the server reads and
 * reports its goodput, the time to reach 90% of the link and a timeline.
 *
 *   wan_quib server PORT --seconds S --link MBIT [--sessions N] [--vlink MBIT] [--dtls DIR]
 *            [--target-queue MODE]
 *   wan_quib client HOST:PORT --seconds S --rate MBIT [--dtls DIR] [--target-queue MODE]
 *
 * --dtls DIR negotiates over DTLS and seals every datagram: the server
 * presents DIR/server.crt and DIR/server.key, the client trusts DIR/ca.crt
 * (throwaway certificates that run-wan-bench makes for the run).
 *
 * Single thread over the qio_* API, waiting on the readiness descriptor.
 * The server prints one result line "quib goodput_mbit=... t90_ms=... jain=..."
 * (Jain's fairness index over N concurrent sessions) and its CPU seconds,
 * and the bytes read per 100 ms from the first one on ("bins first_s=..."
 * with the wall-clock time of the first byte, for a script that changes
 * the path at known times).
 * With --vlink the sessions are received on one virtual link of that
 * capacity; the server also prints the link's fill and queue against a fluid
 * queue of the bytes it received (it reads the library's link record).
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quibio.h"
#include "sock.h"

namespace {

double wall_s() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// WAN_QUIB_TRACE="pat1|pat2": also print debug and trace lines whose format
// contains one of the patterns, stamped with the time, for rate timelines.
std::vector<std::string> g_trace;

bool traced(const char* fmt) {
  for (const auto& p : g_trace)
    if (strstr(fmt, p.c_str())) return true;
  return false;
}

void sink(int level, const char*, int, const char* fmt, va_list ap) {
  if (level > 3 && !traced(fmt)) return;
  if (level > 3) fprintf(stderr, "%.3f ", now_s());
  fprintf(stderr, "[quib %d] ", level);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
}

bool wait_fd(QIO_SOCKET s, short ev, int ms) {
  pollfd p{qio_system_fd(s), ev, 0};
  return poll(&p, 1, ms) > 0;
}

double opt(int argc, char** argv, const char* name, double dflt) {
  for (int i = 1; i + 1 < argc; i++)
    if (strcmp(argv[i], name) == 0) return atof(argv[i + 1]);
  return dflt;
}

double cpu_s() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

const char* str_opt(int argc, char** argv, const char* name) {
  for (int i = 1; i + 1 < argc; i++)
    if (strcmp(argv[i], name) == 0) return argv[i + 1];
  return nullptr;
}

// DTLS on for s when --dtls names a certificate directory; false on error.
bool setup_dtls(QIO_SOCKET s, int argc, char** argv, bool server) {
  const char* dir = str_opt(argc, argv, "--dtls");
  if (!dir) return true;
  int on = 1;
  if (qio_setsockopt(s, QIO_SOL_QUIB, QIO_OPT_DTLS_ENABLED, &on, sizeof on) != 0) return false;
  struct File {
    const char* name;
    int id;
  };
  const File server_files[] = {{"server.crt", QIO_OPT_DTLS_CERTIFICATE}, {"server.key", QIO_OPT_DTLS_KEY}};
  const File client_files[] = {{"ca.crt", QIO_OPT_DTLS_CA}};
  const File* files = server ? server_files : client_files;
  size_t n = server ? 2 : 1;
  for (size_t i = 0; i < n; i++) {
    std::ifstream in(std::string(dir) + "/" + files[i].name);
    std::stringstream text;
    text << in.rdbuf();
    std::string pem = text.str();
    if (!in || pem.empty() ||
        qio_setsockopt(s, QIO_SOL_QUIB, files[i].id, pem.data(), static_cast<unsigned>(pem.size())) != 0) {
      fprintf(stderr, "dtls: cannot use %s/%s\n", dir, files[i].name);
      return false;
    }
  }
  return true;
}

// WAN_QUIB_SET="key=value,...": rate settings for experiments, applied to
// both directions' blocks of the configuration record (tqm, batch, nobatch,
// aggr, rc, pred). True when anything was set.
bool env_conf(quibio_conf* c) {
  const char* e = getenv("WAN_QUIB_SET");
  if (!e) return false;
  std::stringstream ss(e);
  bool any = false;
  for (std::string kv; std::getline(ss, kv, ',');) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string k = kv.substr(0, eq);
    double v = atof(kv.c_str() + eq + 1);
    for (quibio_rate_conf* b : {&c->rx, &c->tx}) {
      if (k == "tqm") b->target_queue_mode = static_cast<uint8_t>(v);
      if (k == "aggr") b->rate_aggressiveness = v;
      if (k == "rc") b->rc_module = static_cast<uint16_t>(v);
      if (k == "pred") b->rtt_predictor = static_cast<uint8_t>(v);
    }
    if (k == "batch") c->tx.tx_batch_sz = static_cast<uint32_t>(v);
    if (k == "nobatch") c->tx.disable_batching = static_cast<uint8_t>(v);
    any = true;
  }
  return any;
}

// The configuration record of a run. The receiving side sizes its target
// queue from the RTT statistics (mode 2, --target-queue 0 for the built-in
// choice): on a path whose RTT samples carry a few ms of scheduling noise,
// a queue sized by capacity alone (5 ms at 1 Gbit/s) reads that noise as
// congestion. The server's blocks decide both directions (its offer).
void run_conf(int argc, char** argv, quibio_conf* c) {
  quibio_conf_init(c);
  auto mode = static_cast<uint8_t>(opt(argc, argv, "--target-queue", 2));
  c->rx.target_queue_mode = c->tx.target_queue_mode = mode;
  env_conf(c);
}

// The receive link of one session against a fluid queue of all received
// bytes drained at the link's capacity (the same ceiling as the model).
struct VlinkProbe {
  double cap_bps = 0, fluid = 0, last_t = 0, err = 0, fill = 0, ql = 0, model_ms = 0;
  uint64_t seen = 0, n = 0;
  void sample(QIO_SOCKET s, uint64_t total, double t) {
    double qb = cap_bps * 100 / 8000 * 1.2;
    if (last_t > 0) fluid = std::min(qb, std::max(0.0, fluid + (total - seen) - (t - last_t) * cap_bps / 8));
    seen = total;
    last_t = t;
    vlinks_lock(&s->mgr->vlinks);
    const quib_vlink* l = &s->rx.vl_local;
    double q = static_cast<double>(l->queue_bytes);
    fill += l->ctx.fill;
    ql += l->ctx.ql;
    vlinks_unlock(&s->mgr->vlinks);
    err += std::abs(q - fluid) / qb;
    model_ms += fluid * 8000 / cap_bps;
    ++n;
  }
};

struct Session {
  QIO_SOCKET s = nullptr;
  uint64_t bytes = 0;
  bool done = false;
  std::vector<uint64_t> bins;  // bytes per 100 ms from the first byte of the run
};

// WAN_QUIB_STALLS=MS: a thread that sleeps 1 ms at a time and reports every
// wake-up later than MS (the process was not running), to tell scheduling
// stalls of the machine from the library's own.
void stall_watch() {
  const char* e = getenv("WAN_QUIB_STALLS");
  if (!e) return;
  double lim = atof(e) / 1000;
  std::thread([lim] {
    for (;;) {
      double a = now_s();
      timespec ts{0, 1000000};
      nanosleep(&ts, nullptr);
      double late = now_s() - a - 0.001;
      if (late > lim) fprintf(stderr, "%.3f stall %.1f ms\n", now_s(), late * 1000);
    }
  }).detach();
}

int server(int argc, char** argv) {
  stall_watch();
  double seconds = opt(argc, argv, "--seconds", 10), link = opt(argc, argv, "--link", 1000);
  size_t want = static_cast<size_t>(opt(argc, argv, "--sessions", 1));
  QIO_SOCKET l = qio_socket(AF_INET, SOCK_STREAM, 6);
  VlinkProbe vp;
  vp.cap_bps = opt(argc, argv, "--vlink", 0) * 1e6;
  quibio_conf conf;
  run_conf(argc, argv, &conf);
  if (vp.cap_bps > 0) {
    conf.vlink_rx.enabled = 1;
    conf.vlink_rx.id = 1;
    conf.vlink_rx.capacity_set = 1;
    conf.vlink_rx.capacity_src = 1;
    snprintf(conf.vlink_rx.capacity_kbps, sizeof conf.vlink_rx.capacity_kbps, "%.0f", vp.cap_bps / 1000);
  }
  if (l) qio_setsockopt(l, QIO_SOL_QUIB, QIO_OPT_CONF, &conf, sizeof conf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(atoi(argv[2])));
  if (!l || !setup_dtls(l, argc, argv, true) || qio_bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      qio_listen(l) != 0) {
    fprintf(stderr, "listen failed: %s\n", strerror(qio_errno()));
    return 1;
  }
  printf("listening\n");
  fflush(stdout);
  std::vector<Session> ss;
  std::vector<char> buf(1 << 20);
  double deadline = now_s() + seconds + 30, first = 0, first_wall = 0;
  const char* end = "eof";
  size_t done = 0;
  while (now_s() < deadline && (ss.size() < want || done < ss.size())) {
    std::vector<pollfd> pfds;
    if (ss.size() < want) pfds.push_back({qio_system_fd(l), POLLIN, 0});
    for (auto& x : ss)
      if (!x.done) pfds.push_back({qio_system_fd(x.s), POLLIN, 0});
    poll(pfds.data(), pfds.size(), 200);
    if (ss.size() < want) {
      if (QIO_SOCKET c = qio_accept(l, nullptr, nullptr)) {
        ss.push_back(Session{});
        ss.back().s = c;
      }
    }
    for (auto& x : ss) {
      while (!x.done) {
        int n = qio_recv(x.s, buf.data(), static_cast<int>(buf.size()));
        if (n == 0 || (n < 0 && qio_errno() != EAGAIN)) {
          if (n < 0) end = strerror(qio_errno());
          x.done = true;
          done++;
          break;
        }
        if (n < 0) break;
        double t = now_s();
        if (first == 0) first = t, first_wall = wall_s();
        size_t bin = static_cast<size_t>((t - first) * 10);
        if (x.bins.size() <= bin) x.bins.resize(bin + 1, 0);
        x.bins[bin] += static_cast<uint64_t>(n);
        x.bytes += static_cast<uint64_t>(n);
      }
    }
    // Every 100 ms after the ramp-up second, while all sessions run.
    double t = now_s();
    if (vp.cap_bps > 0 && first > 0 && t - first > 1 && ss.size() == want && done == 0 &&
        t - vp.last_t >= 0.1) {
      uint64_t total = 0;
      for (auto& x : ss) total += x.bytes;
      vp.sample(ss[0].s, total, t);
    }
  }
  size_t nb = 0;
  for (auto& x : ss) nb = std::max(nb, x.bins.size());
  std::vector<uint64_t> bins(nb, 0);
  uint64_t total = 0;
  for (auto& x : ss) {
    for (size_t i = 0; i < x.bins.size(); i++) bins[i] += x.bins[i];
    total += x.bytes;
  }
  double span = nb / 10.0;
  double t90 = -1;
  for (size_t i = 0; i < nb; i++) {
    if (bins[i] * 8 * 10 >= 0.9 * link * 1e6) {
      t90 = (i + 1) * 100.0;
      break;
    }
  }
  // Steady goodput: everything after the first second (the ramp-up).
  uint64_t steady = 0;
  for (size_t i = 10; i < nb; i++) steady += bins[i];
  double steady_mbit = nb > 10 ? steady * 8 / ((nb - 10) / 10.0) / 1e6 : 0;
  printf("timeline_mbit");
  for (size_t i = 0; i < nb; i += 5) printf(" %.0f", bins[i] * 8 * 10 / 1e6);
  // Jain's index over the sessions' steady shares.
  double sum = 0, sq = 0;
  printf("\nsessions_mbit");
  for (auto& x : ss) {
    uint64_t b = 0;
    for (size_t i = 10; i < x.bins.size(); i++) b += x.bins[i];
    double m = nb > 10 ? b * 8 / ((nb - 10) / 10.0) / 1e6 : 0;
    printf(" %.1f", m);
    sum += m;
    sq += m * m;
  }
  double jain = sq > 0 ? sum * sum / (ss.size() * sq) : 0;
  printf(
      "\nquib goodput_mbit=%.1f steady_mbit=%.1f t90_ms=%.0f bytes=%llu seconds=%.1f sessions=%zu "
      "jain=%.3f cpu_s=%.2f end=%s\n",
      span > 0 ? total * 8 / span / 1e6 : 0.0, steady_mbit, t90, static_cast<unsigned long long>(total), span,
      ss.size(), jain, cpu_s(), end);
  if (vp.n > 1)
    printf("vlink capacity_mbit=%.1f fill=%.2f queue_ms=%.1f model_queue_ms=%.1f queue_err_pct=%.1f\n",
           vp.cap_bps / 1e6, vp.fill / vp.n, vp.ql / vp.n, vp.model_ms / vp.n, 100 * vp.err / vp.n);
  printf("bins first_s=%.3f", first_wall);
  for (uint64_t b : bins) printf(" %llu", static_cast<unsigned long long>(b));
  printf("\n");
  for (auto& x : ss) qio_close(x.s);
  qio_close(l);
  return total > 0 ? 0 : 1;
}

int client(int argc, char** argv) {
  stall_watch();
  double seconds = opt(argc, argv, "--seconds", 10), rate = opt(argc, argv, "--rate", 1000);
  std::string hp = argv[2];
  size_t c = hp.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(atoi(hp.substr(c + 1).c_str())));
  inet_pton(AF_INET, hp.substr(0, c).c_str(), &a.sin_addr);
  QIO_SOCKET s = qio_socket(AF_INET, SOCK_STREAM, 6);
  uint64_t target = static_cast<uint64_t>(rate * 1e6);
  quibio_conf conf;
  run_conf(argc, argv, &conf);
  if (s) qio_setsockopt(s, QIO_SOL_QUIB, QIO_OPT_CONF, &conf, sizeof conf);
  if (!s || qio_setsockopt(s, QIO_SOL_QUIB, QIO_OPT_RATE_TARGET, &target, sizeof target) != 0 ||
      !setup_dtls(s, argc, argv, false)) {
    fprintf(stderr, "socket failed\n");
    return 1;
  }
  if (qio_connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    fprintf(stderr, "connect failed: %s\n", strerror(qio_errno()));
    return 1;
  }
  std::vector<char> buf(1 << 20);
  for (size_t i = 0; i < buf.size(); i++) buf[i] = static_cast<char>(i * 131);
  double end = now_s() + seconds;
  uint64_t sent = 0, waits = 0;
  double last_ok = now_s(), max_gap = 0;
  while (now_s() < end) {
    int n = qio_send(s, buf.data(), static_cast<int>(buf.size()));
    if (n < 0) {
      if (qio_errno() != EAGAIN) {
        fprintf(stderr, "send failed: %s\n", strerror(qio_errno()));
        break;
      }
      ++waits;
      wait_fd(s, POLLOUT, 100);
      continue;
    }
    double t = now_s();
    max_gap = std::max(max_gap, t - last_ok);
    last_ok = t;
    sent += static_cast<uint64_t>(n);
  }
  fprintf(stderr, "client waits=%llu max_gap_ms=%.1f\n", static_cast<unsigned long long>(waits),
          max_gap * 1000);
  qio_shutdown(s, 1);
  // Let the queued data drain before closing.
  double drain = now_s() + 20;
  char b;
  while (now_s() < drain && qio_recv(s, &b, 1) != 0) wait_fd(s, POLLIN, 200);
  printf("client sent=%llu cpu_s=%.2f\n", static_cast<unsigned long long>(sent), cpu_s());
  qio_close(s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s server PORT|client HOST:PORT [--seconds S] [--rate|--link MBIT]\n", argv[0]);
    return 2;
  }
  qio_set_log_sink(sink);
  qio_set_log_level(3);
  if (const char* t = getenv("WAN_QUIB_TRACE")) {
    std::stringstream ss(t);
    for (std::string p; std::getline(ss, p, '|');)
      if (!p.empty()) g_trace.push_back(p);
    if (!g_trace.empty()) qio_set_log_level(5);
  }
  if (qio_lib_init() != 0) {
    fprintf(stderr, "library init failed\n");
    return 1;
  }
  int rc = strcmp(argv[1], "server") == 0 ? server(argc, argv) : client(argc, argv);
  qio_lib_fini();
  return rc;
}
