// The byte stream end to end over loopback: bytes cross both ways at once
// intact, with the library's simulated loss, and each direction ends with
// end of stream after a half-close while the other still flows.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "session_helpers.h"
#include "sock.h"

using namespace sdktest;

namespace {

struct Side {
  QIO_SOCKET s;
  const std::vector<uint8_t>* out;
  size_t sent = 0;
  bool shut = false;
  std::vector<uint8_t> in;
  bool eof = false;
};

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = (uint8_t)g();
  return v;
}

// Drives both sides from one thread through their readiness descriptors
// until both have sent everything and seen end of stream.
bool pump(Side& a, Side& b, int budget_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms);
  std::vector<uint8_t> buf(256 * 1024);
  while (!(a.eof && b.eof && a.shut && b.shut)) {
    if (std::chrono::steady_clock::now() > end) return false;
    Side* sides[2] = {&a, &b};
    pollfd p[2];
    for (int i = 0; i < 2; ++i) {
      p[i].fd = qio_system_fd(sides[i]->s);
      p[i].events = (short)((sides[i]->eof ? 0 : POLLIN) | (sides[i]->shut ? 0 : POLLOUT));
      p[i].revents = 0;
    }
    poll(p, 2, 50);
    for (Side* x : sides) {
      while (!x->shut) {
        size_t left = x->out->size() - x->sent;
        if (left == 0) {
          qio_shutdown(x->s, 1);
          x->shut = true;
          break;
        }
        int n = qio_send(x->s, x->out->data() + x->sent, (int)std::min<size_t>(left, 64 * 1024));
        if (n < 0) {
          EXPECT_EQ(qio_errno(), EAGAIN);
          break;
        }
        x->sent += (size_t)n;
      }
      while (!x->eof) {
        int n = qio_recv(x->s, buf.data(), (int)buf.size());
        if (n > 0) {
          x->in.insert(x->in.end(), buf.begin(), buf.begin() + n);
        } else if (n == 0) {
          x->eof = true;
        } else {
          EXPECT_EQ(qio_errno(), EAGAIN);
          break;
        }
      }
    }
  }
  return true;
}

class Data : public LibFixture, public ::testing::WithParamInterface<int> {};

TEST_P(Data, BytesCrossBothWaysIntactAndEndWithEndOfStream) {
  int loss = GetParam();
  // Closing sessions wait for their last blocks to be through.
  fini_budget_ms = 10000;
  qio_test_set_deadline_scale(1, 4);  // an inactivity end would fail fast
  uint16_t port = 0;
  QIO_SOCKET l = qio_socket(AF_INET, SOCK_STREAM, 6);
  int32_t pct = loss;
  ASSERT_EQ(qio_setsockopt(l, QIO_SOL_QUIB, QIO_OPT_RX_LOSS, &pct, 4), 0);
  sockaddr_in a = loopback(0);
  ASSERT_EQ(qio_bind(l, (sockaddr*)&a, sizeof a), 0);
  ASSERT_EQ(qio_listen(l), 0);
  unsigned len = sizeof a;
  qio_getname(l, (sockaddr*)&a, &len);
  port = ntohs(a.sin_port);

  QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
  ASSERT_EQ(qio_setsockopt(c, QIO_SOL_QUIB, QIO_OPT_RX_LOSS, &pct, 4), 0);
  sockaddr_in to = loopback(port);
  ASSERT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), 0) << qio_errno();
  QIO_SOCKET child = accept_one(l);
  ASSERT_NE(child, QIO_INVALID_SOCKET);

  // QIO_DATA_TEST_BYTES sets the size (e.g. 1073741824 for a 1-GiB run in
  // a Release build); the default keeps the sanitizer runs short.
  size_t kBytes = 3 * 1024 * 1024 + 517;
  if (const char* e = getenv("QIO_DATA_TEST_BYTES")) kBytes = strtoull(e, nullptr, 10);
  auto up = random_bytes(kBytes, 1),
       down = random_bytes(getenv("QIO_DATA_TEST_BYTES") ? kBytes : kBytes / 2 + 3, 2);
  Side sc{c, &up, 0, false, {}, false}, sk{child, &down, 0, false, {}, false};
  ASSERT_TRUE(pump(sc, sk, getenv("QIO_DATA_TEST_BYTES") ? 600000 : 30000))
      << "sent " << sc.sent << "/" << sk.sent << " got " << sk.in.size() << "/" << sc.in.size();
  EXPECT_TRUE(sk.in == up);
  EXPECT_TRUE(sc.in == down);
  if (loss > 0) {
    EXPECT_GT(c->rx_counters.losses + child->rx_counters.losses, 0u);
    EXPECT_GT(c->tx_counters.bl_rex + child->tx_counters.bl_rex, 0u);
  }
  qio_close(c);
  qio_close(child);
  qio_close(l);
}

INSTANTIATE_TEST_SUITE_P(Loss, Data, ::testing::Values(0, 1, 10));

}  // namespace

namespace {

class Backpressure : public LibFixture {};

TEST_F(Backpressure, AFullUdpSendBufferHoldsDatagramsQueuedInsteadOfLosingThem) {
  fini_budget_ms = 10000;
  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);
  QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
  sockaddr_in to = loopback(port);
  ASSERT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), 0);
  QIO_SOCKET child = accept_one(l);
  ASSERT_NE(child, QIO_INVALID_SOCKET);
  // A tiny kernel send buffer: sendto keeps answering EAGAIN at full rate.
  int small = 4096;
  ASSERT_EQ(setsockopt(c->dg.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  auto up = random_bytes(1024 * 1024, 3);
  std::vector<uint8_t> none;
  Side sc{c, &up, 0, false, {}, false}, sk{child, &none, 0, false, {}, false};
  ASSERT_TRUE(pump(sc, sk, getenv("QIO_DATA_TEST_BYTES") ? 600000 : 30000));
  EXPECT_TRUE(sk.in == up);
  // Nothing was lost on the way: no gap, no retransmission.
  EXPECT_EQ(child->rx_counters.losses, 0u);
  EXPECT_EQ(c->tx_counters.bl_rex, 0u);
  qio_close(c);
  qio_close(child);
  qio_close(l);
}

}  // namespace
