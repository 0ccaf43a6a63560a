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
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "session_helpers.h"
#include "sock.h"

using namespace sdktest;
using Clock = std::chrono::steady_clock;

namespace {

long long ms_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// A UDP port nobody listens on (bound, then closed).
uint16_t closed_udp_port() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = loopback(0);
  bind(fd, (sockaddr*)&a, sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, (sockaddr*)&a, &len);
  close(fd);
  return ntohs(a.sin_port);
}

class Session : public LibFixture {};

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
  // refusal and failed stream.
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
  // 240 ms).
  qio_test_set_deadline_scale(1, 50);
  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);
  QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
  sockaddr_in to = loopback(port);
  ASSERT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), 0);
  QIO_SOCKET child = accept_one(l);
  ASSERT_NE(child, QIO_INVALID_SOCKET);
  ASSERT_TRUE(wait_fd(qio_system_fd(child), POLLOUT, 5000));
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
