// Sessions end to end over loopback through the qio_* API: set-up to
// duplex, many clients on one listener, refused and silent peers, the
// readiness descriptor's states, failure and disposal, and the library's
// clean stop.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pprocess.h"
#include "quibio_pkt_handler.h"
#include "records.h"
#include "rx.h"
#include "session_helpers.h"
#include "shutdown.h"
#include "sock.h"

using namespace sdktest;
using Clock = std::chrono::steady_clock;

namespace {

long long ms_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Whether a log line begins with text (a socket's prefix and what
// follows: "5:" must not match "15:").
bool has_line_start(const std::string& text) {
  std::lock_guard<std::mutex> g(log_mutex());
  for (const auto& l : log_lines())
    if (l.text.compare(0, text.size(), text) == 0) return true;
  return false;
}

class Session : public LibFixture {
 protected:
  // A client of listener l (on port) and its accepted child, set up under
  // the full deadlines whatever scale a test uses afterwards.
  void pair_on(QIO_SOCKET l, uint16_t port, QIO_SOCKET* c, QIO_SOCKET* child) {
    qio_test_set_deadline_scale(1, 1);
    *c = qio_socket(AF_INET, SOCK_STREAM, 6);
    sockaddr_in to = loopback(port);
    ASSERT_EQ(qio_connect(*c, (sockaddr*)&to, sizeof to), 0) << qio_errno();
    *child = accept_one(l);
    ASSERT_NE(*child, QIO_INVALID_SOCKET);
    ASSERT_EQ(pass_text(*c, *child, "request"), "request");
  }
};

TEST_F(Session, ClientAndServerReachDuplexWithProbedBlockSizes) {
  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);
  // A fresh listener's descriptor is neither readable nor writable.
  EXPECT_EQ(poll_now(qio_system_fd(l)), 0);

  QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
  ASSERT_NE(c, QIO_INVALID_SOCKET);
  EXPECT_EQ(poll_now(qio_system_fd(c)), 0);
  sockaddr_in to = loopback(port);
  ASSERT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), 0) << qio_errno();

  QIO_SOCKET child = accept_one(l);
  ASSERT_NE(child, QIO_INVALID_SOCKET);
  // One child only: the accept list is empty again and the listener is
  // no longer readable.
  errno = 1234;
  EXPECT_EQ(qio_accept(l, nullptr, nullptr), QIO_INVALID_SOCKET);
  EXPECT_EQ(errno, 1234);
  EXPECT_FALSE(poll_now(qio_system_fd(l)) & POLLIN);

  int cs[2] = {0, 0}, ss[2] = {0, 0};
  ASSERT_EQ(qio_stat(c, cs), 0);
  // 1492-byte path on IPv4: payload 1464, block 1452 each way.
  EXPECT_EQ(cs[0], 1452);
  EXPECT_EQ(cs[1], 1452);
  ASSERT_TRUE(wait_fd(qio_system_fd(child), POLLOUT, 5000));
  ASSERT_EQ(qio_stat(child, ss), 0);
  EXPECT_EQ(ss[0], 1452);
  EXPECT_EQ(ss[1], 1452);

  // Writable once the sender is ready; nothing to read yet.
  EXPECT_EQ(poll_now(qio_system_fd(c)), POLLOUT);
  char buf[16];
  EXPECT_EQ(qio_recv(c, buf, sizeof buf), -1);
  EXPECT_EQ(qio_errno(), EAGAIN);

  // Both sides logged what they measured.
  EXPECT_GE(log.count("connini write-ready pmtu=1492B"), 2) << log.all();
  EXPECT_GE(log.count("connini read-ready pmtu=1492B"), 2);

  // The child's peer is the client's local address.
  sockaddr_in mine{}, peer{};
  unsigned ml = sizeof mine, pl = sizeof peer;
  ASSERT_EQ(qio_getname(c, (sockaddr*)&mine, &ml), 0);
  ASSERT_EQ(qio_getpeername(child, (sockaddr*)&peer, &pl), 0);
  EXPECT_EQ(pl, sizeof(sockaddr_in));
  EXPECT_EQ(peer.sin_port, mine.sin_port);

  EXPECT_EQ(qio_close(c), 0);
  EXPECT_EQ(qio_close(child), 0);
  EXPECT_EQ(qio_close(l), 0);
}

// The send queue is bounded by the path's budget from the sender's start,
// so a peer that stops acknowledging stalls the writer long before 500 MB.
TEST_F(Session, SendQueueIsBoundedByTheBudgetOfThePath) {
  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);
  QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
  ASSERT_NE(c, QIO_INVALID_SOCKET);
  sockaddr_in to = loopback(port);
  ASSERT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), 0) << qio_errno();
  QIO_SOCKET child = accept_one(l);
  ASSERT_NE(child, QIO_INVALID_SOCKET);
  ASSERT_TRUE(wait_fd(qio_system_fd(child), POLLOUT, 5000));
  for (QIO_SOCKET q : {c, child}) {
    qio_sock* s = reinterpret_cast<qio_sock*>(q);
    tv_mutex_acquire(&s->mutex);
    uint64_t want = qio_tx_budget(s->tx.params.target, s->connini.brtt);
    tv_mutex_acquire(&s->stream.mutex);
    EXPECT_EQ(s->stream.tx_budget, want);
    EXPECT_EQ(s->stream.base_limit, want / s->stream.tx_block);
    tv_mutex_release(&s->stream.mutex);
    tv_mutex_release(&s->mutex);
    EXPECT_LT(want, static_cast<uint64_t>(QIO_STREAM_BASE_BYTES));
  }
  EXPECT_EQ(qio_close(c), 0);
  EXPECT_EQ(qio_close(child), 0);
  EXPECT_EQ(qio_close(l), 0);
}

// The peer's sender may have its whole send budget out beyond the last
// low mark it heard (under heavy loss a mark is often seconds old): the
// receiving side's window spans that many blocks, or what the sender sends
// into the rest is refused and asked for again. At a target whose budgets
// are their floors (16 MiB each, the receiver's counted in whole buffers)
// and at 1 Gbit/s.
TEST_F(Session, TheReceiveWindowSpansWhatThePeersSenderMayHaveOut) {
  for (uint64_t rate : {80000000ULL, 1000000000ULL}) {
    SCOPED_TRACE(testing::Message() << rate << " bit/s");
    uint16_t port = 0;
    QIO_SOCKET l = listener(&port);
    QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
    ASSERT_NE(c, QIO_INVALID_SOCKET);
    for (QIO_SOCKET q : {l, c})
      ASSERT_EQ(qio_setsockopt(q, QIO_SOL_QUIB, QIO_OPT_RATE_TARGET, &rate, sizeof rate), 0);
    sockaddr_in to = loopback(port);
    ASSERT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), 0) << qio_errno();
    QIO_SOCKET child = accept_one(l);
    ASSERT_NE(child, QIO_INVALID_SOCKET);
    auto started = [](QIO_SOCKET q) {
      qio_sock* s = reinterpret_cast<qio_sock*>(q);
      tv_mutex_acquire(&s->mutex);
      const bool up = tx_started(&s->tx) && rx_started(&s->rx);
      tv_mutex_release(&s->mutex);
      return up;
    };
    const auto t0 = Clock::now();
    while (!(started(c) && started(child)) && ms_since(t0) < 10000)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(started(c) && started(child));
    auto field = [](QIO_SOCKET q, uint64_t qio_stream::*f) {
      qio_sock* s = reinterpret_cast<qio_sock*>(q);
      tv_mutex_acquire(&s->stream.mutex);
      const uint64_t v = s->stream.*f;
      tv_mutex_release(&s->stream.mutex);
      return v;
    };
    for (auto [from, to_] : {std::pair{c, child}, std::pair{child, c}}) {
      const uint64_t out = field(from, &qio_stream::base_limit);
      // blocks up to and including the one at the bound
      EXPECT_GE(field(to_, &qio_stream::rx_budget_blocks), out + 1);
    }
    EXPECT_EQ(qio_close(c), 0);
    EXPECT_EQ(qio_close(child), 0);
    EXPECT_EQ(qio_close(l), 0);
  }
}

TEST_F(Session, TwentyConcurrentClientsAreToldApart) {
  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);
  constexpr int kClients = 20;
  std::vector<QIO_SOCKET> clients(kClients);
  std::vector<int> results(kClients, -1);
  std::vector<std::thread> th;
  for (int i = 0; i < kClients; ++i) {
    clients[i] = qio_socket(AF_INET, SOCK_STREAM, 6);
    ASSERT_NE(clients[i], QIO_INVALID_SOCKET);
    th.emplace_back([&, i] {
      sockaddr_in to = loopback(port);
      results[i] = qio_connect(clients[i], (sockaddr*)&to, sizeof to);
    });
  }
  std::vector<QIO_SOCKET> children;
  auto t0 = Clock::now();
  while ((int)children.size() < kClients && ms_since(t0) < 15000) {
    QIO_SOCKET c = accept_one(l, 500);
    if (c) children.push_back(c);
  }
  for (auto& t : th) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(results[i], 0) << i;
  ASSERT_EQ((int)children.size(), kClients);

  // Every child's peer is a distinct client endpoint, and each client's
  // local port appears exactly once.
  std::set<uint16_t> client_ports, peer_ports;
  for (auto c : clients) {
    sockaddr_in a{};
    unsigned len = sizeof a;
    ASSERT_EQ(qio_getname(c, (sockaddr*)&a, &len), 0);
    client_ports.insert(ntohs(a.sin_port));
  }
  std::set<int> ids;
  for (auto c : children) {
    sockaddr_in a{};
    unsigned len = sizeof a;
    ASSERT_EQ(qio_getpeername(c, (sockaddr*)&a, &len), 0);
    peer_ports.insert(ntohs(a.sin_port));
    ids.insert(c->id);
  }
  EXPECT_EQ(client_ports.size(), (size_t)kClients);
  EXPECT_EQ(peer_ports, client_ports);
  EXPECT_EQ(ids.size(), (size_t)kClients);

  for (auto c : clients) qio_close(c);
  for (auto c : children) qio_close(c);
  qio_close(l);
}

TEST_F(Session, ConnectToAClosedPortIsRefused) {
  // The handshake keeps retrying until its deadline; the refused receive
  // it saw decides the answer. The hook shortens the 30-s deadline.
  qio_test_set_deadline_scale(1, 30);
  QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
  sockaddr_in to = loopback(closed_udp_port());
  auto t0 = Clock::now();
  EXPECT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), -1);
  EXPECT_EQ(qio_errno(), ECONNREFUSED);
  EXPECT_GE(ms_since(t0), 900);
  EXPECT_LT(ms_since(t0), 5000);
  // The failed session's stream answers at once (writable), but connect
  // took back the readable mark.
  EXPECT_EQ(poll_now(qio_system_fd(c)), POLLOUT);
  EXPECT_EQ(qio_send(c, "x", 1), -1);
  EXPECT_EQ(qio_errno(), ECONNREFUSED);
  qio_close(c);
}

TEST_F(Session, AFailedConnectCanBeRetriedOnTheSameSocket) {
  qio_test_set_deadline_scale(1, 30);
  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);
  QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
  sockaddr_in dead = loopback(closed_udp_port());
  EXPECT_EQ(qio_connect(c, (sockaddr*)&dead, sizeof dead), -1);
  EXPECT_EQ(qio_errno(), ECONNREFUSED);
  // The second attempt goes to the listener and forgets the first one's
  // refusal and failed stream. It gets the full set-up deadlines: a loaded
  // machine may need them.
  qio_test_set_deadline_scale(1, 1);
  sockaddr_in to = loopback(port);
  ASSERT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), 0) << qio_errno();
  EXPECT_EQ(poll_now(qio_system_fd(c)), POLLOUT);
  char buf[4];
  EXPECT_EQ(qio_recv(c, buf, sizeof buf), -1);
  EXPECT_EQ(qio_errno(), EAGAIN);
  QIO_SOCKET child = accept_one(l);
  ASSERT_NE(child, QIO_INVALID_SOCKET);
  qio_close(c);
  qio_close(child);
  qio_close(l);
}

TEST_F(Session, ConnectToASilentPeerTimesOutAtTheDeadline) {
  // A UDP socket that reads nothing and answers nothing.
  int silent = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = loopback(0);
  ASSERT_EQ(bind(silent, (sockaddr*)&a, sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(silent, (sockaddr*)&a, &len);

  qio_test_set_deadline_scale(1, 20);  // 30 s -> 1.5 s
  QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
  auto t0 = Clock::now();
  EXPECT_EQ(qio_connect(c, (sockaddr*)&a, sizeof a), -1);
  long long took = ms_since(t0);
  EXPECT_EQ(qio_errno(), ETIMEDOUT);
  // The deadline plus at most one 100-ms wait and a timer cycle.
  EXPECT_GE(took, 1500);
  EXPECT_LT(took, 2500);
  // The failure was read by connect: SO_ERROR has nothing left.
  int err = -1, elen = 4;
  EXPECT_EQ(qio_getsockopt(c, SOL_SOCKET, SO_ERROR, &err, &elen), 0);
  EXPECT_EQ(err, 0);
  qio_close(c);
  close(silent);
}

TEST_F(Session, TheDefaultConnectDeadlineIsThirtySeconds) {
  // Without the hook the deadline is the handshake's 30 s.
  EXPECT_EQ(qio_deadline_ms(30000), 30000u);
  qio_test_set_deadline_scale(1, 30);
  EXPECT_EQ(qio_deadline_ms(30000), 1000u);
}

// A non-blocking connect whose probing runs out (the peer is known from an
// offer set beforehand, so no handshake runs, and it never answers) ends
// with a failure that SO_ERROR reports, as a blocking connect would.
TEST_F(Session, ANonBlockingConnectWhoseProbingRunsOutReportsAFailure) {
  QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
  QIO_SOCKET srv = qio_socket(AF_INET, SOCK_STREAM, 6);
  ASSERT_EQ(qio_setopt_str(srv, QIO_SOL_QUIB, QIO_OPT_BINDADDR, "127.0.0.1"), 0);
  // Not the default server port: another test may hold it.
  const int32_t free_port = closed_udp_port();
  ASSERT_EQ(qio_setsockopt(srv, QIO_SOL_QUIB, QIO_OPT_BIND_PORT, &free_port, 4), 0);
  agree_out_of_band(c, srv);
  sockaddr_in at{};
  unsigned alen = sizeof at;
  ASSERT_EQ(qio_getname(srv, (sockaddr*)&at, &alen), 0);  // bound, never served

  qio_test_set_deadline_scale(1, 50);  // probing 200 ms
  ASSERT_EQ(qio_fcntl(c, F_SETFL, O_NONBLOCK), 0);
  ASSERT_EQ(qio_connect(c, (sockaddr*)&at, sizeof at), -1);
  ASSERT_EQ(qio_errno(), EINPROGRESS);
  ASSERT_TRUE(wait_fd(qio_system_fd(c), POLLOUT, 5000));
  int err = 0, elen = 4;
  EXPECT_EQ(qio_getsockopt(c, SOL_SOCKET, SO_ERROR, &err, &elen), 0);
  EXPECT_EQ(err, ECONNRESET);
  EXPECT_EQ(qio_send(c, "x", 1), -1);
  EXPECT_EQ(qio_errno(), ECONNRESET);
  EXPECT_TRUE(log.has("connini timeout, exiting..."));
  qio_close(c);
  qio_close(srv);
}

// A relay that lets a plain set-up run until the client's first probe has
// crossed. From then on it delivers nothing either side sends; instead each
// side gets its peer's own packets again, from the peer's address: the
// child the client's cookie echo 'D' and the client the child's cookie-ack
// 'E' every `repeat`, each its peer's first probe 'a' every `probe`.
class RepeatRelay {
 public:
  RepeatRelay(uint16_t server_port, std::chrono::milliseconds repeat, std::chrono::milliseconds probe)
      : ports_(server_port), repeat_(repeat), probe_(probe) {
    thread_ = std::thread([this] { run(); });
  }
  ~RepeatRelay() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return ports_.port; }
  bool client_of(QIO_SOCKET s) { return ports_.client_of(s); }
  bool cut() const { return cut_; }

 private:
  void run() {
    std::vector<uint8_t> echo, ack, client_probe, child_probe;
    Clock::time_point next_repeat, next_probe;
    auto resend = [](int fd, const std::vector<uint8_t>& b, const sockaddr_storage* to, socklen_t len) {
      if (!b.empty()) sendto(fd, b.data(), b.size(), 0, (const sockaddr*)to, len);
    };
    ports_.pump(
        stop_,
        [&](uint8_t* b, ssize_t n) {
          if (cut_) return false;
          if (b[0] == 'D' && echo.empty()) echo.assign(b, b + n);
          if (b[0] == 'a') {
            client_probe.assign(b, b + n);
            next_repeat = next_probe = Clock::now();
            cut_ = true;
          }
          return true;
        },
        [&](uint8_t* b, ssize_t n) {
          if (b[0] == 'E' && ack.empty()) ack.assign(b, b + n);
          if (b[0] == 'a' && child_probe.empty()) child_probe.assign(b, b + n);
          return !cut_;
        },
        [&](const sockaddr_storage& client, socklen_t clen) {
          if (!cut_) return;
          const auto now = Clock::now();
          if (now >= next_repeat) {
            resend(ports_.back, echo, nullptr, 0);
            resend(ports_.front, ack, &client, clen);
            next_repeat = now + repeat_;
          }
          if (now >= next_probe) {
            resend(ports_.back, client_probe, nullptr, 0);
            resend(ports_.front, child_probe, &client, clen);
            next_probe = now + probe_;
          }
        });
  }
  RelayPorts ports_;
  const std::chrono::milliseconds repeat_, probe_;
  std::atomic<bool> stop_{false}, cut_{false};
  std::thread thread_;
};

// A set-up that its peer keeps alive with repeats ends at its bound on both
// ends: after the client's first probe nothing either side sends arrives,
// and each side gets its peer's cookie echo or cookie-ack again and again
// (each restarts the probing's deadline) and now and then the peer's first
// probe. The client and the child each end when their (scaled) 50-s bound
// runs out, and the connect, blocking or not, fails with ETIMEDOUT.
TEST_F(Session, ASetUpKeptAliveWithRepeatsEndsAtItsBound) {
  const struct {
    const char* what;
    bool nonblocking;
  } cases[] = {{"blocking connect", false}, {"non-blocking connect", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Bound 5 s, handshake 3 s, probing 1 s, watchdog 6 s (room for a
    // loaded machine to reach the first probes); a repeat every 1.2 s and
    // a probe every 8 s of the unscaled clock.
    qio_test_set_deadline_scale(1, 10);
    const std::string line = "Session not set up within 5 seconds";
    uint16_t port = 0;
    QIO_SOCKET l = listener(&port);
    RepeatRelay relay(port, std::chrono::milliseconds(120), std::chrono::milliseconds(800));
    QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
    sockaddr_in to = loopback(relay.port());
    std::atomic<bool> returned{false};
    int rc = 0, err = 0;
    std::thread connector;
    auto t0 = Clock::now();
    if (k.nonblocking) {
      ASSERT_EQ(qio_fcntl(c, F_SETFL, O_NONBLOCK), 0);
      ASSERT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), -1);
      ASSERT_EQ(qio_errno(), EINPROGRESS);
    } else {
      connector = std::thread([&] {
        rc = qio_connect(c, (sockaddr*)&to, sizeof to);
        err = qio_errno();
        returned = true;
      });
    }
    EXPECT_TRUE(relay.client_of(c));
    for (auto end = Clock::now() + std::chrono::seconds(5); !relay.cut() && Clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(relay.cut());
    std::vector<std::string> children = child_prefixes(l);
    EXPECT_EQ(children.size(), 1u);
    children.resize(1);  // (a failure already reported)

    // Both ends, or at most 25 s (the bound 5 times over).
    auto end = t0 + std::chrono::seconds(25);
    if (k.nonblocking) {
      const int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      EXPECT_TRUE(wait_fd(qio_system_fd(c), POLLOUT, std::max(left, 0)));
      int so = 0, elen = 4;
      EXPECT_EQ(qio_getsockopt(c, SOL_SOCKET, SO_ERROR, &so, &elen), 0);
      EXPECT_EQ(so, ETIMEDOUT);
    } else {
      EXPECT_TRUE(wait_returned(returned, end, c));
      connector.join();
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(err, ETIMEDOUT);
    }
    const std::string child_line = children[0] + line;
    while (!log.has(child_line) && Clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(log.has(child_line)) << log.all().substr(0, 4000);
    EXPECT_TRUE(log.has(std::string(c->prefix) + line));
    EXPECT_FALSE(log.has(std::string(c->prefix) + c->prefix)) << "the prefix twice";
    qio_close(c);
    qio_close(l);
  }
}

// A close (and a close-ack) from the client's address, once the child has
// answered the cookie echo and nothing else arrives: the child ends in
// order before anyone could accept it, and must be freed then (its entry
// in the listener's table, its descriptors), long before its set-up bound
// or the listener's close. With 'F' alone it ends at its 3-s close
// deadline. The other deadlines are doubled (probing 20 s, bound 100 s),
// so only the close can free the child in the time allowed.
TEST_F(Session, AChildClosedByItsPeerDuringSetUpIsFreed) {
  const struct {
    const char* what;
    std::string types;
    int within_ms;
  } cases[] = {{"close and close-ack", "FG", 2000}, {"close alone", "F", 3000 + 2000}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    log.clear();
    qio_test_set_deadline_scale(2, 1);
    uint16_t port = 0;
    QIO_SOCKET l = listener(&port);
    {
      // The child's prefix, taken before the close can free it. The answer
      // that sets the close off may be the listener's to a repeated hello,
      // sent before the echo (already passed on) makes the child.
      std::vector<std::string> children;
      CutRelay relay(
          port, [](const uint8_t* b, size_t) { return b[0] == 'D'; },
          [&](const std::vector<uint8_t>& echo) {
            for (auto end = Clock::now() + std::chrono::seconds(5); children.empty() && Clock::now() < end;) {
              children = child_prefixes(l);
              if (children.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::vector<std::vector<uint8_t>> out;
            for (char t : k.types) {
              std::vector<uint8_t> d(SHUT_PKT_LEN, 0);
              d[0] = (uint8_t)t;
              d[1] = echo[1];  // the echo's session id
              out.push_back(d);
            }
            return out;
          });
      const int fds = open_fds();  // before the client came
      QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
      ASSERT_EQ(qio_fcntl(c, F_SETFL, O_NONBLOCK), 0);
      sockaddr_in to = loopback(relay.port());
      EXPECT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), -1);
      EXPECT_TRUE(relay.client_of(c));
      for (auto end = Clock::now() + std::chrono::seconds(10); !relay.injections() && Clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_EQ(relay.injections(), 1) << log.all().substr(0, 4000);
      ASSERT_EQ(children.size(), 1u);
      const auto t0 = Clock::now();
      qio_close(c);  // only the child is left
      const long long took = wait_children_freed(l, fds, k.within_ms);
      EXPECT_GE(took, 0) << child_prefixes(l).size() << " children, " << open_fds() << " descriptors (" << fds
                         << " before), after " << ms_since(t0) << " ms";
      EXPECT_TRUE(log.has(children[0] + "shutdown begin")) << "ended by its close";
      EXPECT_FALSE(log.has("Session not set up within"));
    }
    qio_close(l);
  }
}

// A client whose first cookie-ack is lost repeats its echo; the child
// answers again and restarts its probing, and both come up within the
// set-up bound (scaled here to 10 s, the handshake to 6 s, the probing to
// 2 s: a loaded machine still sets up in time).
TEST_F(Session, AClientThatLostTheCookieAckStillComesUp) {
  qio_test_set_deadline_scale(1, 5);
  fini_budget_ms = 6000;  // a close exchange the relay's end cut short
  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);
  std::atomic<int> acks{0};
  std::atomic<bool> stop{false};
  RelayPorts ports(port);
  std::thread relay([&] {
    ports.pump(
        stop, [](uint8_t*, ssize_t) { return true; },
        [&](uint8_t* b, ssize_t) { return b[0] != 'E' || ++acks > 1; });
  });
  QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
  ports.client(bind_loopback(c));
  sockaddr_in to = loopback(ports.port);
  EXPECT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), 0) << qio_errno();
  QIO_SOCKET child = accept_one(l);
  EXPECT_NE(child, QIO_INVALID_SOCKET);
  if (child) {
    EXPECT_EQ(pass_text(c, child, "request"), "request");
    EXPECT_EQ(pass_text(child, c, "answer"), "answer");
    qio_close(child);
  }
  EXPECT_GE(acks, 2);
  EXPECT_FALSE(log.has("Session not set up within"));
  qio_close(c);
  // The close exchange crosses the relay too.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  relay.join();
  qio_close(l);
}

// A client on a port it bound fails its probing (the relay drops the
// server's stop-acks) and tells its server, whose child it had accepted:
// that child's session is over. The retry keeps the port, and the relay,
// as a NAT does, keeps the outside port, so the retry speaks from the
// ended child's address. It comes up as a first connect does (within
// 1.5 s, not after the old child's 3-s close exchange or its handshake
// deadline) whether the server application holds the old child unread
// (and then reads ECONNRESET from it) or closed it first; the new child
// is accepted and carries text both ways, also once the old child's record
// is gone (its disposal leaves the new child's entry in the table). With
// a UUID of the application's the retry keeps its session-id byte, and
// the old child's close, repeated until its deadline, must not reach the
// new session, which it would close.
TEST_F(Session, ABoundRetryFromAnEndedChildsAddressComesUp) {
  fini_budget_ms = 5000;  // the old child's close exchange with a client that moved on
  const struct {
    const char* what;
    bool close_old;
    bool own_uuid;  // the retry keeps it, and so its session-id byte
  } cases[] = {{"old child held unread", false, false},
               {"old child closed first", true, false},
               {"old child held, the client's own UUID", false, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    log.clear();
    // Handshake 3 s, probing 1 s, set-up bound 5 s.
    qio_test_set_deadline_scale(1, 10);
    uint16_t port = 0;
    QIO_SOCKET l = listener(&port);
    std::atomic<bool> stop{false}, retrying{false};
    std::atomic<int> notices{0};
    RelayPorts ports(port);
    std::thread relay([&] {
      ports.pump(
          stop,
          [&](uint8_t* b, ssize_t) {
            if (b[0] == 'F' && !retrying) ++notices;
            return true;
          },
          [&](uint8_t* b, ssize_t) { return retrying || b[0] != 'I'; });
    });
    QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
    if (k.own_uuid) {
      ASSERT_EQ(qio_setopt_str(c, QIO_SOL_QUIB, QIO_OPT_UUID, "6ba7b810-9dad-41d1-80b4-00c04fd430c8"), 0);
    }
    const sockaddr_in bound = bind_loopback(c);
    ports.client(bound);
    sockaddr_in to = loopback(ports.port);
    std::atomic<bool> returned{false};
    int rc = -2, err = 0;
    std::thread connector([&] {
      rc = qio_connect(c, (sockaddr*)&to, sizeof to);
      err = errno;
      returned = true;
    });
    QIO_SOCKET old = accept_one(l);
    EXPECT_NE(old, QIO_INVALID_SOCKET) << log.all().substr(0, 4000);
    EXPECT_TRUE(wait_returned(returned, Clock::now() + std::chrono::seconds(10), c));
    connector.join();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, ECONNRESET);
    const std::string old_prefix = old ? old->prefix : "";
    // The failed attempt's notice has reached the old child.
    for (auto end = Clock::now() + std::chrono::seconds(2);
         !has_line_start(old_prefix + "shutdown begin") && Clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(notices, 0) << "the failed attempt sent no close";
    EXPECT_TRUE(has_line_start(old_prefix + "shutdown begin")) << log.all().substr(0, 4000);
    if (k.close_old && old) {
      qio_close(old);
      old = QIO_INVALID_SOCKET;
    }

    retrying = true;
    ASSERT_EQ(qio_fcntl(c, F_SETFL, O_NONBLOCK), 0);
    const auto t0 = Clock::now();
    EXPECT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), -1);
    EXPECT_EQ(qio_errno(), EINPROGRESS);
    const sockaddr_in again = udp_name(c);
    EXPECT_EQ(again.sin_port, bound.sin_port) << "the retry moved to another port";
    // Both directions up (writable alone comes a moment earlier), or ended.
    bool up = false, ended = false;
    for (const auto end = t0 + std::chrono::milliseconds(1500); !up && !ended && Clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      tv_mutex_acquire(&c->mutex);
      ended = qio_flag_test(c, QIO_F_ENDED);
      up = connini_duplex(&c->connini) && !ended;
      tv_mutex_release(&c->mutex);
    }
    EXPECT_TRUE(up) << "the retry not up after " << ms_since(t0) << " ms\n" << log.all().substr(0, 6000);
    if (old) {
      char buf[64];
      int got = -2, got_err = 0;
      if (wait_fd(qio_system_fd(old), POLLIN, 2000)) {
        got = qio_recv(old, buf, sizeof buf);
        got_err = errno;
      }
      EXPECT_EQ(got, -1);
      EXPECT_EQ(got_err, ECONNRESET);
    }
    QIO_SOCKET child = up ? accept_one(l, 3000) : QIO_INVALID_SOCKET;
    if (child != QIO_INVALID_SOCKET) {
      EXPECT_NE(child, old);
      const std::string child_prefix = child->prefix;
      EXPECT_EQ(pass_text(c, child, "there"), "there");
      if (old) qio_close(old);
      old = QIO_INVALID_SOCKET;
      // The old record goes at the end of its close exchange; the new
      // child keeps its place and its session. "fini" is logged before the
      // record leaves the table: wait for both.
      const std::vector<std::string> only_child{child_prefix};
      for (auto end = Clock::now() + std::chrono::seconds(5);
           (!has_line_start(old_prefix + "fini") || child_prefixes(l) != only_child) && Clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_TRUE(has_line_start(old_prefix + "fini")) << "the old child was not freed";
      EXPECT_EQ(child_prefixes(l), only_child);
      EXPECT_EQ(pass_text(child, c, "and back"), "and back");
      EXPECT_EQ(pass_text(c, child, "once more"), "once more");
      qio_close(child);
    } else if (up) {
      ADD_FAILURE() << "no second child";
    }
    qio_close(c);
    if (old) qio_close(old);
    // The close exchange crosses the relay too.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    relay.join();
    qio_close(l);
  }
}

// The table's routing of what arrives from one address, by the state of
// the child there and what the datagram asks for. While the child's
// session runs it takes everything; once over, what starts a new session
// (init, cookie echo, DTLS record) goes to the listener and the rest (a
// late close it still answers) to the old child, also through the
// shortcut a run from one peer takes, made while the child still ran. A
// new child for the address then takes everything (the old one, which
// would still repeat its close there, is silenced), and the old child's
// removal leaves it in place.
TEST(ChildRouting, AnEndedChildsAddressStartsANewSessionAtTheListener) {
  qio_childinfo* t = qio_new_childinfo();
  ASSERT_NE(t, nullptr);
  // Bare records are enough: the table reads only the peer address.
  std::vector<qio_sock> kids(2);
  for (auto& k : kids) memset(&k, 0, sizeof k);
  const sockaddr_storage peer = v4("10.0.0.1", 5000);
  kids[0].peer_addr = kids[1].peer_addr = peer;
  ASSERT_EQ(qio_add_child(t, &kids[0]), 0);
  EXPECT_EQ(qio_add_child(t, &kids[1]), EINVAL);  // one running session per peer
  const struct {
    const char* what;
    uint8_t type;
    bool starts;
  } rows[] = {
      {"init", 'B', true},     {"cookie echo", 'D', true}, {"DTLS handshake", 22, true},
      {"close", 'F', false},   {"close-ack", 'G', false},  {"probe", 'a', false},
      {"control", 'S', false}, {"data", 0x58, false},
  };
  qio_child_memo memo;
  memo.valid = 0;
  // Every row through the shortcut (memo) and through a lookup of its own.
  auto check = [&](const char* stage, qio_sock* running, qio_sock* over) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(stage) + ": " + row.what);
      cmn_dg* dg = cmn_dg_alloc_raw(nullptr, 0, 64);
      const uint8_t b[2] = {row.type, 0};
      cmn_dg_put(dg, b, sizeof b);
      dg->addr = peer;
      qio_sock* want = running ? running : (row.starts ? nullptr : over);
      EXPECT_EQ(qio_route_child(t, dg, &memo), want);
      EXPECT_EQ(qio_route_child(t, dg, nullptr), want);
      dg->addr = v4("10.0.0.1", 5001);
      EXPECT_EQ(qio_route_child(t, dg, nullptr), nullptr);
      cmn_dg_free(dg);
    }
  };
  check("running", &kids[0], nullptr);
  qio_child_over(t, &kids[0]);
  check("over", nullptr, &kids[0]);
  EXPECT_FALSE(qio_flag_test(&kids[0], QIO_F_CANCELLED));
  ASSERT_EQ(qio_add_child(t, &kids[1]), 0);
  EXPECT_EQ(t->count, 2u);
  // Until the new child is fully made the old one may still speak.
  EXPECT_FALSE(qio_flag_test(&kids[0], QIO_F_CANCELLED));
  qio_child_took_address(t, &kids[1]);
  // The old child sends nothing more: the address is the new session's.
  EXPECT_TRUE(qio_flag_test(&kids[0], QIO_F_CANCELLED));
  EXPECT_FALSE(qio_flag_test(&kids[1], QIO_F_CANCELLED));
  memo.valid = 0;  // as the receive thread does once it added a child
  check("new child", &kids[1], nullptr);
  qio_rm_child(t, &kids[0]);
  EXPECT_EQ(t->count, 1u);
  check("old child removed", &kids[1], nullptr);
  qio_rm_child(t, &kids[1]);
  EXPECT_EQ(t->count, 0u);
  qio_dispose_childinfo(t);
}

TEST_F(Session, AFailedSessionWakesItsReaderWithTheMappedErrno) {
  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);
  QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
  sockaddr_in to = loopback(port);
  ASSERT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), 0);
  QIO_SOCKET child = accept_one(l);
  ASSERT_NE(child, QIO_INVALID_SOCKET);
  int fd = qio_system_fd(c);
  EXPECT_FALSE(poll_now(fd) & POLLIN);

  // The peer of the surviving child is gone: its close exchange runs to
  // its 3-s deadline.
  fini_budget_ms = 6000;
  // The session fails as the inactivity watchdog would fail it.
  tv_mutex_acquire(&c->mutex);
  qio_session_fail(c, 30, "test failure");
  tv_mutex_release(&c->mutex);

  EXPECT_EQ(poll_now(fd), POLLIN | POLLOUT);
  char buf[8];
  EXPECT_EQ(qio_recv(c, buf, sizeof buf), -1);
  EXPECT_EQ(qio_errno(), ETIMEDOUT);
  EXPECT_EQ(qio_send(c, "x", 1), -1);
  EXPECT_EQ(qio_errno(), ETIMEDOUT);
  int err = 0, elen = 4;
  EXPECT_EQ(qio_getsockopt(c, SOL_SOCKET, SO_ERROR, &err, &elen), 0);
  EXPECT_EQ(err, ETIMEDOUT);
  EXPECT_EQ(qio_getsockopt(c, SOL_SOCKET, SO_ERROR, &err, &elen), 0);
  EXPECT_EQ(err, 0);

  // The ended socket still reaches disposal (the fixture's fini checks).
  qio_close(c);
  qio_close(child);
  qio_close(l);
}

TEST_F(Session, ASilentSessionEndsWithEtimedoutAfterWarnings) {
  // The child falls silent (it ends without a word), so the client hears
  // nothing. The hook scales the 60-s watchdog to 1.2 s (warnings every
  // 240 ms); only once the pair is up, since it scales the set-up's
  // deadlines too.
  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);
  QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
  sockaddr_in to = loopback(port);
  ASSERT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), 0);
  QIO_SOCKET child = accept_one(l);
  ASSERT_NE(child, QIO_INVALID_SOCKET);
  ASSERT_TRUE(wait_fd(qio_system_fd(child), POLLOUT, 5000));
  qio_test_set_deadline_scale(1, 50);
  tv_mutex_acquire(&child->mutex);
  qio_session_fail(child, 30, "silenced by the test");
  tv_mutex_release(&child->mutex);
  auto t0 = Clock::now();
  ASSERT_TRUE(wait_fd(qio_system_fd(c), POLLIN, 5000));
  EXPECT_GE(ms_since(t0), 900);
  EXPECT_EQ(poll_now(qio_system_fd(c)), POLLIN | POLLOUT);
  char buf[8];
  EXPECT_EQ(qio_recv(c, buf, sizeof buf), -1);
  EXPECT_EQ(qio_errno(), ETIMEDOUT);
  EXPECT_EQ(qio_send(c, "x", 1), -1);
  EXPECT_EQ(qio_errno(), ETIMEDOUT);
  EXPECT_TRUE(log.has("Have not received a packet for", 2)) << log.all();
  EXPECT_TRUE(log.has("Connection timed out after 1 seconds"));
  qio_close(c);
  qio_close(child);
  qio_close(l);
}

using Bytes = std::vector<uint8_t>;

// Hands s one datagram as its receive thread would (packet processing,
// then dispatch under the socket mutex), built by make from the session's
// state; nothing once the session has ended, as the threads skip it.
// The same with the socket mutex already held.
void deliver_locked(QIO_SOCKET s, Bytes bytes) {
  if (qio_flag_test(s, QIO_F_ENDED)) return;
  bytes[1] = s->pp.sessid;
  cmn_dg* dg = cmn_dg_alloc_raw(s->owner, 0, 1492);
  cmn_dg_put(dg, bytes.data(), (uint32_t)bytes.size());
  dg->rx_tick = mgr_tick(s->mgr);
  mgr_time(s->mgr, &dg->rx_time);
  cmn_dg_list replies;
  cmn_dg_list_init(&replies);
  if (pprocess_in(&s->pp, dg) == 0)
    qio_handle_pkt(s, &replies, dg);
  else
    cmn_dg_free(dg);
  qio_note_end(s);
  cmn_dg_list_free(&replies);
}

template <class Make>
void deliver(QIO_SOCKET s, Make make) {
  tv_mutex_acquire(&s->mutex);
  if (!qio_flag_test(s, QIO_F_ENDED)) deliver_locked(s, make(s));
  tv_mutex_release(&s->mutex);
}

// A control PDU header 'S' with the given flags and freshness.
Bytes ctrl_pdu(uint32_t flags, uint32_t fresh) {
  Bytes b(16, 0);
  b[0] = 'S';
  cmn_put_u32(b.data() + 4, 1);
  cmn_put_u32(b.data() + 8, flags);
  cmn_put_u32(b.data() + 12, fresh);
  return b;
}

// A data block with the given number and 16 bytes of payload.
Bytes data_block(uint64_t block) {
  Bytes b(12 + 16, 0x2a);
  b[0] = 0x58;
  cmn_put_u16(b.data() + 2, 0);
  cmn_put_u32(b.data() + 4, (uint32_t)block);
  cmn_put_u32(b.data() + 8, 0);
  return b;
}

bool ended(QIO_SOCKET s) {
  tv_mutex_acquire(&s->mutex);
  bool e = qio_flag_test(s, QIO_F_ENDED);
  tv_mutex_release(&s->mutex);
  return e;
}

// A retransmission request 'R' with one entry.
Bytes rex_request(uint32_t seq, uint64_t block) {
  Bytes b(12 + 6, 0);
  b[0] = 'R';
  cmn_put_u16(b.data() + 4, 1);
  cmn_put_u32(b.data() + 6, seq);
  cmn_put_u32(b.data() + 12, (uint32_t)block);
  return b;
}

// A zero-filled packet of the given type and length (as a spoofer who
// knows only the type sends it).
Bytes zeros(uint8_t type, size_t len) {
  Bytes b(len, 0);
  b[0] = type;
  return b;
}

// A probe 'a' that passes every check of the probing (the session's UUID)
// and is numbered above every probe s received, so only the rule for a
// session already set up can refuse it.
Bytes new_probe(QIO_SOCKET s) {
  cmn_dg* dg = cmn_dg_alloc_raw(nullptr, 'a', 1492);
  const uint32_t len = connini_probe_len(1492, s->hdr_size, qio_flag_test(s, QIO_F_ENCRYPTED));
  connini_build_probe(dg, (uint32_t)s->connini.peer_probe_next + 1000, 1492, 1, 0, s->connini.uuid, len);
  Bytes b(dg->start, dg->wpos);
  cmn_dg_free(dg);
  return b;
}

// Waits until the peer has acknowledged every block s sent.
bool all_acknowledged(QIO_SOCKET s) {
  for (auto end = Clock::now() + std::chrono::seconds(10); Clock::now() < end;) {
    tv_mutex_acquire(&s->mutex);
    const bool acked = s->tx.peer_low >= s->tx.next_blk;
    tv_mutex_release(&s->mutex);
    if (acked) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Makes every genuine control PDU of s's peer stale at s, as one forged
// header far ahead would: s then hears no progress acks.
void forge_freshness(QIO_SOCKET s) {
  deliver(s, [](QIO_SOCKET t) { return ctrl_pdu(0, t->ctrl.peer_fresh + 1000000); });
}

struct Input {
  const char* what;
  Bytes (*make)(QIO_SOCKET);
};

// Inputs that move nothing in an established session: none may feed the
// watchdog.
const Input kNoProgress[] = {
    {"stale control PDU", [](QIO_SOCKET s) { return ctrl_pdu(CTRL_M_PROGRESS, s->ctrl.peer_fresh - 1); }},
    {"control PDU whose body does not parse",
     [](QIO_SOCKET s) {
       Bytes b = ctrl_pdu(CTRL_M_RATEADAPT, s->ctrl.peer_fresh + 1);
       b.insert(b.end(), {0x65, 0x30, 0, 0});
       return b;
     }},
    {"control header at the current freshness", [](QIO_SOCKET s) { return ctrl_pdu(0, s->ctrl.peer_fresh); }},
    {"duplicate data block", [](QIO_SOCKET) { return data_block(0); }},
    {"stale retransmission request", [](QIO_SOCKET s) { return rex_request(s->tx.req_seq - 2000000, 0); }},
    {"request for a block never sent",
     [](QIO_SOCKET s) { return rex_request(s->tx.req_seq + 1, s->tx.next_blk + 5); }},
    {"request for an acknowledged block", [](QIO_SOCKET s) { return rex_request(s->tx.req_seq + 1, 0); }},
    {"request for the last block sent, again",
     [](QIO_SOCKET s) { return rex_request(s->tx.req_seq + 1, s->tx.next_blk - 1); }},
    {"new probe 'a' with the session's UUID", [](QIO_SOCKET s) { return new_probe(s); }},
    {"zero-filled probe ack 'c'", [](QIO_SOCKET) { return zeros('c', 64); }},
    {"zero-filled stop 'H'", [](QIO_SOCKET) { return zeros('H', 14); }},
    {"zero-filled stop ack 'I'", [](QIO_SOCKET) { return zeros('I', 14); }},
    {"zero-filled init-ack 'C'", [](QIO_SOCKET) { return zeros('C', 8); }},
    {"zero-filled cookie echo 'D'", [](QIO_SOCKET) { return zeros('D', 8); }},
    {"zero-filled cookie-ack 'E'", [](QIO_SOCKET) { return zeros('E', 8); }},
};

// Whether delivering make's datagram to s (under its mutex, so the peer's
// own traffic cannot move the clock meanwhile) moved the watchdog's clock.
bool moves_watchdog(QIO_SOCKET s, Bytes (*make)(QIO_SOCKET)) {
  tv_mutex_acquire(&s->mutex);
  EXPECT_FALSE(qio_flag_test(s, QIO_F_ENDED));
  const uint64_t long_ago = mgr_tick(s->mgr) - 5000;
  const uint64_t was = s->last_rx;
  s->last_rx = long_ago;
  deliver_locked(s, make(s));
  const bool moved = s->last_rx != long_ago;
  if (!moved) s->last_rx = was;
  tv_mutex_release(&s->mutex);
  return moved;
}

// Forges both ends' freshness, so that no progress ack arrives and the close
// cannot complete, shuts both ends down and calls spoof every `every` until
// both have ended (15 s at most); how long they took from the shutdown.
template <class Spoof>
long long closing_pair_lifetime(QIO_SOCKET c, QIO_SOCKET child, Spoof spoof,
                                std::chrono::milliseconds every) {
  for (QIO_SOCKET s : {c, child}) forge_freshness(s);
  auto t0 = Clock::now();
  EXPECT_EQ(qio_shutdown(c, 2), 0);
  EXPECT_EQ(qio_shutdown(child, 2), 0);
  std::atomic<bool> stop{false};
  std::thread spoofer([&] {
    while (!stop) {
      spoof();
      std::this_thread::sleep_for(every);
    }
  });
  auto deadline = Clock::now() + std::chrono::seconds(15);
  while (!(ended(c) && ended(child)) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const long long took = ms_since(t0);
  stop = true;
  spoofer.join();
  return took;
}

// The watchdog's clock moves only with progress: a control PDU with a newer
// freshness whose body parsed, a block the receiver takes, a first request
// for an unacknowledged block. The child's freshness is forged ahead for the
// test, so that a block it sends stays unacknowledged; the packets of set-up
// change nothing once the session is up.
TEST_F(Session, TheWatchdogCountsProgressOnly) {
  QIO_SOCKET l = nullptr, c = nullptr, child = nullptr;
  ASSERT_NO_FATAL_FAILURE(connected_pair(&l, &c, &child));
  ASSERT_EQ(pass_text(c, child, "request"), "request");
  ASSERT_EQ(pass_text(child, c, "answer"), "answer");
  ASSERT_TRUE(all_acknowledged(child));
  tv_mutex_acquire(&child->mutex);
  const uint32_t genuine = child->ctrl.peer_fresh;
  tv_mutex_release(&child->mutex);
  forge_freshness(child);
  ASSERT_EQ(pass_text(child, c, "unacknowledged"), "unacknowledged");
  tv_mutex_acquire(&child->mutex);
  const uint64_t low = child->tx.peer_low, next = child->tx.next_blk;
  tv_mutex_release(&child->mutex);
  ASSERT_GT(low, 0u);
  ASSERT_LT(low, next);

  const struct {
    const char* what;
    Bytes (*make)(QIO_SOCKET);
    bool moves;
  } steps[] = {
      {"newer control header", [](QIO_SOCKET s) { return ctrl_pdu(0, s->ctrl.peer_fresh + 1); }, true},
      {"the same again", [](QIO_SOCKET s) { return ctrl_pdu(0, s->ctrl.peer_fresh); }, false},
      {"first request for an unacknowledged block",
       [](QIO_SOCKET s) { return rex_request(s->tx.req_seq + 1, s->tx.peer_low); }, true},
      {"the same request again", [](QIO_SOCKET s) { return rex_request(s->tx.req_seq + 1, s->tx.peer_low); },
       false},
      {"new data block", [](QIO_SOCKET s) { return data_block(s->rx.high_mark); }, true},
      {"that block again", [](QIO_SOCKET s) { return data_block(s->rx.high_mark - 1); }, false},
  };
  for (const auto& k : steps) EXPECT_EQ(moves_watchdog(child, k.make), k.moves) << k.what;
  // After those, in an established session.
  for (const Input& k : kNoProgress) EXPECT_FALSE(moves_watchdog(child, k.make)) << k.what;
  EXPECT_FALSE(child->dg.flags & DG_F_DONTFRAG) << "a handshake packet after set-up restarted the set-up";

  // The genuine peer's control PDUs count again, so the close completes.
  tv_mutex_acquire(&child->mutex);
  child->ctrl.peer_fresh = genuine;
  tv_mutex_release(&child->mutex);
  qio_close(c);
  qio_close(child);
  qio_close(l);
}

// Each input that moves nothing, arriving every 50 ms at both ends of a
// closing pair whose close cannot complete (each end's freshness forged
// ahead, so no progress ack arrives), leaves both ends to the watchdog's
// (scaled) deadline.
TEST_F(Session, NoInputWithoutProgressKeepsAClosingPairAlive) {
  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);
  for (const Input& k : kNoProgress) {
    SCOPED_TRACE(k.what);
    QIO_SOCKET c = nullptr, child = nullptr;
    ASSERT_NO_FATAL_FAILURE(pair_on(l, port, &c, &child));
    ASSERT_EQ(pass_text(child, c, "answer"), "answer");
    for (QIO_SOCKET s : {c, child}) ASSERT_TRUE(all_acknowledged(s));
    qio_test_set_deadline_scale(1, 30);  // watchdog 2 s
    const long long took = closing_pair_lifetime(
        c, child,
        [&] {
          for (QIO_SOCKET s : {c, child}) deliver(s, k.make);
        },
        std::chrono::milliseconds(50));
    EXPECT_TRUE(ended(c));
    EXPECT_TRUE(ended(child));
    // The deadline counts from the last progress, which came before the
    // shutdown (or, for a request, with the first of them).
    EXPECT_LT(took, 10000);
    qio_close(c);
    qio_close(child);
  }
  EXPECT_EQ(log.count("Connection timed out after"), 2 * (int)std::size(kNoProgress)) << log.all();
  qio_close(l);
}

// Healthy sessions live well past the watchdog's (scaled) deadline: an idle
// pair (its control PDUs keep it), a one-way bulk transfer, and a pair
// whose receiver gets nothing but duplicates beside its peer's control PDUs.
TEST_F(Session, HealthySessionsOutliveThreeWatchdogPeriods) {
  enum class Load { Idle, Bulk, Duplicates };
  const struct {
    const char* what;
    Load load;
  } cases[] = {{"idle", Load::Idle}, {"one-way bulk transfer", Load::Bulk}, {"duplicates", Load::Duplicates}};
  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    QIO_SOCKET c = nullptr, child = nullptr;
    ASSERT_NO_FATAL_FAILURE(pair_on(l, port, &c, &child));
    qio_test_set_deadline_scale(1, 30);  // watchdog 2 s
    std::atomic<bool> stop{false};
    uint64_t sent = 0, got = 0;
    std::thread load([&] {
      std::vector<char> buf(64 * 1024, 'b');
      while (!stop) {
        if (k.load == Load::Duplicates) {
          deliver(child, [](QIO_SOCKET) { return data_block(0); });
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } else if (k.load == Load::Bulk) {
          if (wait_fd(qio_system_fd(c), POLLOUT, 20)) {
            int n = qio_send(c, buf.data(), (int)buf.size());
            if (n > 0) sent += (uint64_t)n;
          }
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
    });
    // The reader runs here, the writer in the thread above.
    std::vector<char> rbuf(256 * 1024);
    auto read_until = [&](Clock::time_point end, auto enough) {
      while (!enough() && Clock::now() < end) {
        if (!wait_fd(qio_system_fd(child), POLLIN, 20)) continue;
        int n = qio_recv(child, rbuf.data(), (int)rbuf.size());
        if (n > 0) got += (uint64_t)n;
      }
    };
    if (k.load == Load::Bulk) {
      read_until(Clock::now() + std::chrono::milliseconds(6500), [] { return false; });
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(6500));
    }
    stop = true;
    load.join();
    // What was queued arrives, so both ends close cleanly.
    if (k.load == Load::Bulk)
      read_until(Clock::now() + std::chrono::seconds(10), [&] { return got >= sent; });
    EXPECT_FALSE(ended(c)) << log.all();
    EXPECT_FALSE(ended(child)) << log.all();
    if (k.load == Load::Bulk) {
      EXPECT_GT(sent, 1000000u);
      EXPECT_EQ(got, sent);
    }
    qio_close(c);
    qio_close(child);
  }
  EXPECT_FALSE(log.has("Connection timed out after")) << log.all();
  qio_close(l);
}

// Two forged control headers with freshness values far ahead make every
// genuine control PDU stale, so no progress ack reaches either sender and
// the close never completes. The watchdog then counts only what the session
// used: the stale PDUs, the senders' repeated final blocks and a stream of
// stale, unparsable, duplicate and past-the-end datagrams do not keep it,
// and both ends time out at the (scaled) 60-s deadline.
TEST_F(Session, ForgedControlPdusDoNotKeepAClosingSessionAlive) {
  QIO_SOCKET l = nullptr, c = nullptr, child = nullptr;
  ASSERT_NO_FATAL_FAILURE(connected_pair(&l, &c, &child));
  // Watchdog 2 s: an idle session's control PDUs come once a second, so a
  // loaded machine keeps a healthy pair within the deadline.
  qio_test_set_deadline_scale(1, 30);
  ASSERT_EQ(pass_text(c, child, "request"), "request");
  ASSERT_EQ(pass_text(child, c, "answer"), "answer");

  // An idle, healthy session lives on: its control PDUs keep it.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_FALSE(ended(c)) << log.all();
  ASSERT_FALSE(ended(child)) << log.all();

  const long long took = closing_pair_lifetime(
      c, child,
      [&] {
        for (QIO_SOCKET s : {c, child}) {
          deliver(s, [](QIO_SOCKET t) { return ctrl_pdu(CTRL_M_PROGRESS, t->ctrl.peer_fresh - 1); });
          deliver(s, [](QIO_SOCKET t) {
            Bytes b = ctrl_pdu(CTRL_M_RATEADAPT, t->ctrl.peer_fresh + 1000);
            b.insert(b.end(), {0x65, 0x30, 0, 0});  // an entry past the end
            return b;
          });
          deliver(s, [](QIO_SOCKET) { return data_block(0); });
          deliver(s, [](QIO_SOCKET t) {
            return data_block(t->rx.end_mark != ~0ULL ? t->rx.end_mark + 3 : t->rx.high_mark + 1000000);
          });
        }
      },
      std::chrono::milliseconds(20));
  EXPECT_TRUE(ended(c));
  EXPECT_TRUE(ended(child));
  EXPECT_LT(took, 10000);
  EXPECT_EQ(log.count("Connection timed out after"), 2) << log.all();
  qio_close(c);
  qio_close(child);
  qio_close(l);
}

struct Targets {
  uint64_t tx, rx, tx_rate, rx_rate;
  uint32_t negotiated;
};

Targets targets(QIO_SOCKET s) {
  tv_mutex_acquire(&s->mutex);
  Targets t{s->tx.params.target, s->rx.params.target, tx_rate(&s->tx), rx_rate(&s->rx), s->ctrl.negotiated};
  tv_mutex_release(&s->mutex);
  return t;
}

// A connecting socket's locked rate target is a ceiling on both directions:
// the server's rate request above it is answered with the ceiling, and one
// below it is taken as it stands.
TEST_F(Session, ALockedTargetIsACeilingThePeerCannotRaise) {
  constexpr uint64_t kCeiling = 100000000, kMore = 10000000000ULL, kLess = 10000000;
  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);
  QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
  uint64_t target = kCeiling;
  int lock = 1;
  ASSERT_EQ(qio_setsockopt(c, QIO_SOL_QUIB, QIO_OPT_RATE_TARGET, &target, sizeof target), 0);
  ASSERT_EQ(qio_setsockopt(c, QIO_SOL_QUIB, QIO_OPT_RATE_TARGET_LOCK, &lock, sizeof lock), 0);
  sockaddr_in to = loopback(port);
  ASSERT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), 0) << qio_errno();
  QIO_SOCKET child = accept_one(l);
  ASSERT_NE(child, QIO_INVALID_SOCKET);
  ASSERT_EQ(pass_text(child, c, "up"), "up");

  // Each request ends when the server adopts the client's answer.
  auto request = [&](uint64_t rate, uint32_t round) {
    quib_rate_req r{2, 0, rate, 0, 0};
    EXPECT_EQ(qio_setsockopt(child, QIO_SOL_QUIB, QIO_OPT_RATE, &r, sizeof r), 0);
    auto end = Clock::now() + std::chrono::seconds(5);
    while (targets(child).negotiated < round && Clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(targets(child).negotiated, round);
    // Data both ways lets each receiver send its computed rate.
    EXPECT_EQ(pass_text(c, child, "ping"), "ping");
    EXPECT_EQ(pass_text(child, c, "pong"), "pong");
  };

  request(kMore, 1);
  for (QIO_SOCKET s : {c, child}) {
    Targets t = targets(s);
    EXPECT_EQ(t.tx, kCeiling) << (s == c ? "client" : "server");
    EXPECT_EQ(t.rx, kCeiling) << (s == c ? "client" : "server");
    EXPECT_LE(t.tx_rate, kCeiling) << (s == c ? "client" : "server");
    EXPECT_LE(t.rx_rate, kCeiling) << (s == c ? "client" : "server");
  }
  EXPECT_TRUE(
      log.has("Target tx rate requested by peer: 10000000000, cap to administrative limit: 100000000"))
      << log.all();

  request(kLess, 2);
  for (QIO_SOCKET s : {c, child}) {
    Targets t = targets(s);
    EXPECT_EQ(t.tx, kLess) << (s == c ? "client" : "server");
    EXPECT_EQ(t.rx, kLess) << (s == c ? "client" : "server");
    // The current rates follow with the next rate adaptation (once a second).
    auto end = Clock::now() + std::chrono::seconds(5);
    while ((t.tx_rate > kLess || t.rx_rate > kLess) && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      t = targets(s);
    }
    EXPECT_LE(t.tx_rate, kLess) << (s == c ? "client" : "server");
    EXPECT_LE(t.rx_rate, kLess) << (s == c ? "client" : "server");
  }
  qio_close(c);
  qio_close(child);
  qio_close(l);
}

TEST_F(Session, ClosingAListenerClosesChildrenNobodyAccepted) {
  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);
  QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
  sockaddr_in to = loopback(port);
  ASSERT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), 0);
  ASSERT_TRUE(wait_fd(qio_system_fd(l), POLLIN, 5000));
  // The child waits on the accept list; the application never takes it.
  qio_close(l);
  qio_close(c);
  // TearDown's qio_lib_fini returns only once listener and child are gone.
}

TEST_F(Session, FiniWithoutSocketsReturnsPromptly) {
  // The fixture times qio_lib_fini; nothing to do here.
}

// Hands the receiver of s a copy of its last first transmission (a
// duplicate, so the stream is untouched) whose header value makes an RTT
// sample of `ms` ticks: type 0x59 a net-tick response, 0x5A a
// retransmission echoing its request's tick. Under the socket mutex.
void inject_rtt_sample(QIO_SOCKET s, uint8_t type, uint16_t ms) {
  uint64_t b = s->rx.high_mark - 1;
  cmn_dg* dg = cmn_dg_alloc(s, type, 0);
  ASSERT_NE(dg, nullptr);
  uint64_t tick = mgr_tick(s->mgr);
  if ((uint16_t)tick <= ms) tick += ms + 1;
  cmn_put_u16(dg->start + 2, (uint16_t)((uint16_t)tick - ms));
  cmn_put_u32(dg->start + 4, (uint32_t)b);
  cmn_put_u32(dg->start + 8, type == 0x5A ? 1 : 0);  // retransmission index
  uint8_t payload[16] = {};
  cmn_dg_put(dg, payload, sizeof payload);
  dg->rx_tick = tick;
  cmn_dg_list replies;
  cmn_dg_list_init(&replies);
  EXPECT_EQ(rx_handle_pkt(&s->rx, &replies, dg), 0);
  cmn_dg_free(dg);
  cmn_dg_list_free(&replies);
}

TEST_F(Session, LargeRttSamplesRecordAndPrintHistogramsOnlyWhenTheOptionIsOn) {
  QIO_SOCKET l, c, child;
  ASSERT_NO_FATAL_FAILURE(connected_pair(&l, &c, &child));
  ASSERT_EQ(qio_send(c, "hello", 5), 5);
  ASSERT_TRUE(wait_fd(qio_system_fd(child), POLLIN, 5000));
  char buf[8];
  ASSERT_EQ(qio_recv(child, buf, sizeof buf), 5);
  auto hist_on = [&] {
    tv_mutex_acquire(&child->mutex);
    int on = child->rx.rex_hist.on + child->rx.net_hist.on;
    tv_mutex_release(&child->mutex);
    return on;
  };

  // Off: neither the line nor a distribution, also after a PERIODIC run.
  tv_mutex_acquire(&child->mutex);
  opts_conf(&child->opts)->rx.rtt_show_dist_on_congestion = 0;
  inject_rtt_sample(child, 0x5A, 6000);
  inject_rtt_sample(child, 0x59, 6000);
  tv_mutex_release(&child->mutex);
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(hist_on(), 0);
  EXPECT_FALSE(log.has("rx large")) << log.all();
  EXPECT_FALSE(log.has("Latency Frequency Table")) << log.all();

  // On: 5000 ms is not congestion yet; 5001 and more switch recording on
  // with one line each, and every later sample is recorded too.
  tv_mutex_acquire(&child->mutex);
  opts_conf(&child->opts)->rx.rtt_show_dist_on_congestion = 1;
  inject_rtt_sample(child, 0x59, 5000);
  EXPECT_EQ(child->rx.net_hist.on, 0);
  inject_rtt_sample(child, 0x59, 5001);
  inject_rtt_sample(child, 0x5A, 6000);
  inject_rtt_sample(child, 0x5A, 6500);
  tv_mutex_release(&child->mutex);
  const std::string pfx = child->prefix;
  EXPECT_EQ(log.count(pfx + "rx large NET_RTT 5001 received at ", 3), 1) << log.all();
  EXPECT_EQ(log.count(pfx + "rx large REX_RTT 6000 received at ", 3), 1) << log.all();
  EXPECT_EQ(log.count("recording histogram"), 2);

  // Printed once a second, three times, then switched off.
  auto until = Clock::now() + std::chrono::seconds(10);
  while (hist_on() != 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(hist_on(), 0);
  EXPECT_EQ(log.count("------- Latency Frequency Table REX RTT (resolution 100ms) -------", 3), 3)
      << log.all();
  EXPECT_EQ(log.count("------- Latency Frequency Table NET RTT (resolution 100ms) -------", 3), 3);
  EXPECT_EQ(log.count("REX RTT [15] freq[   6 s -    7 s)        2", 3), 1) << log.all();
  EXPECT_EQ(log.count("NET RTT [14] freq[   5 s -    6 s)        1", 3), 1);
  EXPECT_EQ(log.count("REX RTT Count : 2"), 1);

  qio_close(c);
  qio_close(child);
  qio_close(l);
}

// Retransmission requests built in one poll, 10 ms after the last, with
// the table holding `missing` due entries and the receiver running at
// `rate`. Leaves the table empty and the receiver's settings as they were.
uint64_t entries_in_one_poll(QIO_SOCKET s, uint64_t rate, uint32_t missing) {
  quib_rx* rx = &s->rx;
  tv_mutex_acquire(&s->mutex);
  const uint64_t first = rx->high_mark + 1000000;
  const uint32_t limit = rx->rex.limit;
  rex2_set_limit(&rx->rex, missing);
  for (uint32_t i = 0; i < missing; ++i) EXPECT_EQ(rex2_add(&rx->rex, first + i, 0), REX_OK);
  tv_mutex_release(&s->mutex);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // every entry comes due

  tv_mutex_acquire(&s->mutex);
  const quib_flow_params saved = rx->params;
  const uint64_t saved_rate = rx->rate;
  rx->params.target = rate;
  rx->rate = rate;
  struct timeval now;
  mgr_time(s->mgr, &now);
  rx->last_req = now;
  rx->last_req.tv_usec -= 10000;
  if (rx->last_req.tv_usec < 0) {
    rx->last_req.tv_usec += 1000000;
    --rx->last_req.tv_sec;
  }
  const uint32_t before = rx->counters->entries_req;
  cmn_dg_list replies;
  cmn_dg_list_init(&replies);
  rx_handle_tmr(rx, &replies, &rx->rex_timer);
  cmn_dg_list_free(&replies);
  const uint64_t built = rx->counters->entries_req - before;
  rex2_remove_range(&rx->rex, first, first + missing);
  rex2_set_limit(&rx->rex, limit);
  rx->params = saved;
  rx->rate = saved_rate;
  tv_mutex_release(&s->mutex);
  return built;
}

// A peer may impose any receive rate; the requests it draws per poll are
// sized by no more than the highest rate this side names itself (its
// configured target, 5 Gbit/s by default, or a server's administrative
// cap), while a rate within that keeps its budget.
TEST_F(Session, RetransmissionRequestsPerPollAreBoundedByTheLocalRates) {
  QIO_SOCKET l, c, child;
  ASSERT_NO_FATAL_FAILURE(connected_pair(&l, &c, &child));
  const uint64_t block_bits = (uint64_t)child->in_block * 8;
  ASSERT_GT(block_bits, 0u);
  // Entries for 10 ms at rate; the manager's cycle time may move on a
  // little between setting the last request and the poll, and a full
  // request leaves a few entries for the next one.
  auto lo = [&](uint64_t rate) { return (uint64_t)((unsigned __int128)rate / 120 / block_bits); };
  auto hi = [&](uint64_t rate) { return (uint64_t)((unsigned __int128)rate / 40 / block_bits); };
  const uint64_t huge = 33602593657716736ULL;
  struct Case {
    const char* name;
    uint64_t rate;
    uint64_t cap;   // the server's administrative cap on its receive rate
    uint64_t sets;  // the rate that sizes the requests
  } cases[] = {
      {"imposed rate far above the configured target", huge, ~0ULL, 5000000000ULL},
      {"imposed rate above a set cap", huge, 20000000000ULL, 20000000000ULL},
      {"rate within the configured target", 1000000000ULL, ~0ULL, 1000000000ULL},
  };
  const uint32_t missing = (uint32_t)(hi(20000000000ULL) * 4);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    tv_mutex_acquire(&child->mutex);
    opts_conf(&child->opts)->rx.rate_target_cap = k.cap;
    tv_mutex_release(&child->mutex);
    uint64_t built = entries_in_one_poll(child, k.rate, missing);
    EXPECT_GE(built, lo(k.sets));
    EXPECT_LE(built, hi(k.sets));
  }
  tv_mutex_acquire(&child->mutex);
  opts_conf(&child->opts)->rx.rate_target_cap = ~0ULL;
  tv_mutex_release(&child->mutex);

  qio_close(c);
  qio_close(child);
  qio_close(l);
}

// Under heavy loss the window moves only once its lowest gap is filled, and
// a request and its answer then get through together a quarter of the time
// or less. The lowest missing blocks, once asked for twice and while they
// hold the window half full, are asked for again between their regular
// requests; a block further up is asked for on the regular schedule only.
// The rounds are counted by that block's regular requests.
TEST_F(Session, TheLowestGapsOfAFillingWindowAreAskedForOutOfTurn) {
  QIO_SOCKET l, c, child;
  ASSERT_NO_FATAL_FAILURE(connected_pair(&l, &c, &child));
  quib_rx* rx = &child->rx;
  constexpr uint32_t kHead = 8;
  tv_mutex_acquire(&child->mutex);
  const uint64_t low = rx->low_mark, high = rx->high_mark;
  const uint64_t far = low + 1000;
  // Retransmissions that take 200 ms: a regular request every 210 ms.
  for (int i = 0; i < 50; ++i) rex2_update_rex_rtt(&rx->rex, 200);
  for (uint64_t b = low; b < low + kHead; ++b) EXPECT_EQ(rex2_add(&rx->rex, b, 0), REX_OK);
  EXPECT_EQ(rex2_add(&rx->rex, far, 0), REX_OK);
  // everything up to the window's end sent, the gaps at its start
  rx->high_mark = child->io.rx_limit(&child->io);
  tv_mutex_release(&child->mutex);
  std::vector<uint32_t> asked(kHead + 1, 0);
  auto poll = [&] {
    tv_mutex_acquire(&child->mutex);
    cmn_dg_list replies;
    cmn_dg_list_init(&replies);
    rx_handle_tmr(rx, &replies, &rx->rex_timer);
    qio_timer_del(child->mgr, &rx->rex_timer);  // every poll is the test's
    for (cmn_dg* dg = cmn_dg_list_pop(&replies); dg; dg = cmn_dg_list_pop(&replies)) {
      const uint16_t n = cmn_get_u16(dg->start + 4);
      for (uint16_t i = 0; i < n; ++i) {
        const uint32_t b = cmn_get_u32(dg->payload + 6 * i);
        if (b == (uint32_t)far) ++asked[kHead];
        if (b >= (uint32_t)low && b < (uint32_t)(low + kHead)) ++asked[b - (uint32_t)low];
      }
      cmn_dg_free(dg);
    }
    tv_mutex_release(&child->mutex);
  };
  const auto t0 = Clock::now();
  while (asked[kHead] < 5 && ms_since(t0) < 20000) {
    poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_GE(asked[kHead], 5u) << "the far block's regular requests";
  for (uint32_t i = 0; i < kHead; ++i) EXPECT_GE(asked[i], 2 * asked[kHead]) << "block low + " << i;

  // A window that is not filling: regular requests only.
  tv_mutex_acquire(&child->mutex);
  rx->high_mark = low + kHead + 1;
  tv_mutex_release(&child->mutex);
  std::fill(asked.begin(), asked.end(), 0);
  const auto t1 = Clock::now();
  while (asked[kHead] < 3 && ms_since(t1) < 20000) {
    poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_GE(asked[kHead], 3u);
  for (uint32_t i = 0; i < kHead; ++i) EXPECT_LE(asked[i], asked[kHead] + 1) << "block low + " << i;

  tv_mutex_acquire(&child->mutex);
  rex2_remove_range(&rx->rex, low, far);
  rx->high_mark = high;
  tv_mutex_release(&child->mutex);
  qio_close(c);
  qio_close(child);
  qio_close(l);
}

// Sockets the application never closed: the stop waits its bound, then
// returns with them still open and says how many. Their records stay
// reachable from here (the library can no longer release them).
QIO_SOCKET g_left_open[3];

TEST(LibFini, ReturnsAfterItsBoundNamingTheSocketsLeftOpen) {
  std::thread([] {}).join();
  const int threads_before = threads();
  ASSERT_EQ(qio_lib_init(), 0);
  qio_test_set_deadline_scale(1, 10);  // a 500-ms bound
  LogCapture log;
  uint16_t port = 0;
  QIO_SOCKET l = qio_socket(AF_INET, SOCK_STREAM, 6);
  sockaddr_in a = loopback(0);
  ASSERT_EQ(qio_bind(l, (sockaddr*)&a, sizeof a), 0);
  ASSERT_EQ(qio_listen(l), 0);
  unsigned len = sizeof a;
  ASSERT_EQ(qio_getname(l, (sockaddr*)&a, &len), 0);
  port = ntohs(a.sin_port);
  QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
  sockaddr_in to = loopback(port);
  ASSERT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), 0) << qio_errno();
  QIO_SOCKET child = QIO_INVALID_SOCKET;
  for (int i = 0; i < 50 && !child; ++i) {
    wait_fd(qio_system_fd(l), POLLIN, 100);
    child = qio_accept(l, nullptr, nullptr);
  }
  ASSERT_NE(child, QIO_INVALID_SOCKET);
  g_left_open[0] = c;
  g_left_open[1] = child;
  g_left_open[2] = qio_socket(AF_INET, SOCK_STREAM, 6);
  qio_close(l);  // closed, but held by the child the application keeps

  auto t0 = Clock::now();
  qio_lib_fini();
  EXPECT_LT(ms_since(t0), 5000) << log.all();
  qio_test_set_deadline_scale(1, 1);
  EXPECT_EQ(log.count("qio_lib_fini: 3 sockets the application never closed are left open", 1), 1)
      << log.all();
  for (int i = 0; i < 100 && threads() != threads_before; ++i) usleep(10000);
  EXPECT_EQ(threads(), threads_before);
}

TEST_F(Session, NonBlockingConnectReturnsInProgressAndBecomesWritable) {
  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);
  QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
  ASSERT_EQ(qio_fcntl(c, F_SETFL, O_NONBLOCK), 0);
  int fl = 0;
  ASSERT_EQ(qio_fcntl(c, F_GETFL, &fl), 0);
  EXPECT_EQ(fl, O_NONBLOCK);
  sockaddr_in to = loopback(port);
  EXPECT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), -1);
  EXPECT_EQ(qio_errno(), EINPROGRESS);
  EXPECT_TRUE(wait_fd(qio_system_fd(c), POLLOUT, 5000));
  QIO_SOCKET child = accept_one(l);
  ASSERT_NE(child, QIO_INVALID_SOCKET);
  qio_close(c);
  qio_close(child);
  qio_close(l);
}

}  // namespace
