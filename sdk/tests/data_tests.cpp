// The byte stream end to end over loopback: bytes cross both ways at once
// intact, with the library's simulated loss, and each direction ends with
// end of stream after a half-close while the other still flows; a close
// with SO_LINGER on and 0 s reaches the peer as a reset instead.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <thread>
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
  // An inactivity end fails within 30 s. The handshake keeps 15 s: at 10%
  // loss each way a 7.5-s handshake failed about once in 5,000 runs, more
  // often on a loaded machine (seen once under ThreadSanitizer).
  qio_test_set_deadline_scale(1, 2);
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
  QIO_SOCKET l = nullptr, c = nullptr, child = nullptr;
  ASSERT_NO_FATAL_FAILURE(connected_pair(&l, &c, &child));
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

namespace {

// A UDP relay on loopback that holds every datagram for a fixed one-way
// delay in both directions between the client it is given and the server.
// Other senders (a session of another process still sending to a port the
// relay now has) are dropped and counted.
class DelayRelay {
 public:
  explicit DelayRelay(int delay_ms) : delay_(std::chrono::milliseconds(delay_ms)) {
    fd_ = udp_on_loopback(&port_);
    int big = 8 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    thread_ = std::thread([this] { run(); });
  }
  ~DelayRelay() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  void set_server(uint16_t port) { server_port_ = htons(port); }
  void set_client(const sockaddr_in& a) {
    client_addr_ = a.sin_addr.s_addr;
    client_port_ = a.sin_port;
  }
  int strangers() const { return strangers_; }

 private:
  struct Held {
    std::chrono::steady_clock::time_point due;
    sockaddr_in to;
    std::vector<uint8_t> bytes;
  };
  void run() {
    std::deque<Held> q;
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      int wait = 5;
      auto now = std::chrono::steady_clock::now();
      while (!q.empty() && q.front().due <= now) {
        const Held& h = q.front();
        sendto(fd_, h.bytes.data(), h.bytes.size(), 0, (const sockaddr*)&h.to, sizeof h.to);
        q.pop_front();
      }
      if (!q.empty())
        wait = (int)std::chrono::duration_cast<std::chrono::milliseconds>(q.front().due - now).count();
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, wait < 1 ? 1 : wait) <= 0) continue;
      for (;;) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, (sockaddr*)&from, &fl);
        if (n < 0) break;
        sockaddr_in server = loopback(ntohs(server_port_));
        bool from_server = from.sin_port == server.sin_port && from.sin_addr.s_addr == server.sin_addr.s_addr;
        sockaddr_in client{};
        client.sin_family = AF_INET;
        client.sin_addr.s_addr = client_addr_;
        client.sin_port = client_port_;
        const bool from_client = client.sin_port != 0 && from.sin_port == client.sin_port &&
                                 from.sin_addr.s_addr == client.sin_addr.s_addr;
        if (!from_server && !from_client) {
          ++strangers_;
          continue;
        }
        q.push_back({std::chrono::steady_clock::now() + delay_, from_server ? client : server,
                     std::vector<uint8_t>(buf.begin(), buf.begin() + n)});
      }
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<uint16_t> server_port_{0};  // network order
  std::atomic<uint32_t> client_addr_{0};  // network order
  std::atomic<uint16_t> client_port_{0};  // network order; 0: none yet
  std::atomic<int> strangers_{0};
  std::chrono::steady_clock::duration delay_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class Blocks : public LibFixture {};

// A data block longer than the agreed block size comes from no sender: it
// is dropped before its number moves the marks, and the stream goes on.
TEST_F(Blocks, ABlockLongerThanTheBlockSizeIsDropped) {
  fini_budget_ms = 10000;
  QIO_SOCKET l = nullptr, c = nullptr, child = nullptr;
  ASSERT_NO_FATAL_FAILURE(connected_pair(&l, &c, &child));
  tv_mutex_acquire(&child->mutex);
  const uint64_t high = child->rx.high_mark, decoded = child->rx.blockno.high;
  for (uint32_t extra : {1u, 4000u}) {
    cmn_dg* dg = cmn_dg_alloc_raw(child->owner, 0x58, child->in_block + 12 + extra);
    ASSERT_NE(dg, nullptr);
    cmn_put_u32(dg->start + 4, 1000);
    std::vector<uint8_t> payload(child->in_block + extra, 0x33);
    ASSERT_EQ(cmn_dg_put(dg, payload.data(), (uint32_t)payload.size()), 0);
    cmn_dg_list replies;
    cmn_dg_list_init(&replies);
    EXPECT_EQ(rx_handle_pkt(&child->rx, &replies, dg), 0);
    cmn_dg_free(dg);
    cmn_dg_list_free(&replies);
  }
  EXPECT_EQ(child->rx.malformed, 2u);
  EXPECT_EQ(child->rx.high_mark, high);
  EXPECT_EQ(child->rx.blockno.high, decoded);
  EXPECT_EQ(child->rx_counters.bl_total, 0u);
  tv_mutex_release(&child->mutex);
  const std::vector<uint8_t> up = random_bytes(100000, 3), none;
  Side sc{c, &up, 0, false, {}, false}, sk{child, &none, 0, false, {}, false};
  ASSERT_TRUE(pump(sc, sk, 30000));
  EXPECT_TRUE(sk.in == up);
  EXPECT_TRUE(log.has("rx dropped 1 data blocks longer than the block size")) << log.all();
  qio_close(c);
  qio_close(child);
  qio_close(l);
}

// The relay outlives the library's end, so close exchanges still cross it.
class DelaySignal : public LibFixture {
 protected:
  void SetUp() override {
    relay = std::make_unique<DelayRelay>(15);
    LibFixture::SetUp();
  }
  // A listener, a client connected to it through the relay, the accepted side.
  void connected_through_relay(QIO_SOCKET* l, QIO_SOCKET* c, QIO_SOCKET* child) {
    uint16_t port = 0;
    *l = listener(&port);
    relay->set_server(port);
    *c = qio_socket(AF_INET, SOCK_STREAM, 6);
    relay->set_client(bind_loopback(*c));
    sockaddr_in to = loopback(relay->port());
    ASSERT_EQ(qio_connect(*c, (sockaddr*)&to, sizeof to), 0) << qio_errno();
    *child = accept_one(*l);
    ASSERT_NE(*child, QIO_INVALID_SOCKET);
  }
  std::unique_ptr<DelayRelay> relay;
};

// The receiver's rate modules see the path's delay: its net-tick requests
// are answered inside the peer's data, so round-trip samples arrive.
TEST_F(DelaySignal, NetTickResponsesGiveTheReceiverRoundTripSamples) {
  fini_budget_ms = 10000;
  qio_test_set_deadline_scale(1, 4);
  QIO_SOCKET l = nullptr, c = nullptr, child = nullptr;
  ASSERT_NO_FATAL_FAILURE(connected_through_relay(&l, &c, &child));
  ASSERT_NE(child->rx.params.policy, RC_POLICY_FIXED);
  // A steady trickle for longer than several request periods: every
  // request finds data to ride on.
  std::vector<uint8_t> chunk(16 * 1024, 0x5a), buf(256 * 1024);
  size_t got = 0, sent = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < end) {
    int n = qio_send(c, chunk.data(), (int)chunk.size());
    if (n > 0) sent += (size_t)n;
    while ((n = qio_recv(child, buf.data(), (int)buf.size())) > 0) got += (size_t)n;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(got, 0u);
  std::vector<uint8_t> none;
  Side sc{c, &none, 0, false, {}, false}, sk{child, &none, 0, false, {}, false};
  ASSERT_TRUE(pump(sc, sk, 30000));
  EXPECT_EQ(got + sk.in.size(), sent);
  tv_mutex_acquire(&child->mutex);
  uint32_t lo = child->rx_counters.net_rtt_min, hi = child->rx_counters.net_rtt_max;
  float srtt = child->rx.net_rtt.srtt;
  tv_mutex_release(&child->mutex);
  // 30 ms of path, a few of scheduling; never the 0 of no samples.
  EXPECT_GE(lo, 28u);
  EXPECT_LT(lo, 60u);
  EXPECT_GE(hi, lo);
  EXPECT_GT(srtt, 25.0f);
  qio_close(c);
  qio_close(child);
  qio_close(l);
}

// The accepted side shuts for writing while the handshake's last leg is
// still on the path, before its sender has started: that end of stream
// still reaches the peer, and the data the other way still arrive.
TEST_F(DelaySignal, AnEndWrittenBeforeTheSenderStartsStillArrives) {
  fini_budget_ms = 10000;
  QIO_SOCKET l = nullptr, c = nullptr, child = nullptr;
  ASSERT_NO_FATAL_FAILURE(connected_through_relay(&l, &c, &child));
  ASSERT_EQ(qio_shutdown(child, 1), 0);
  const std::vector<uint8_t> up = random_bytes(20000, 7), none;
  Side sc{c, &up, 0, false, {}, false}, sk{child, &none, 0, true, {}, false};
  ASSERT_TRUE(pump(sc, sk, 20000));
  EXPECT_TRUE(sk.in == up);
  EXPECT_TRUE(sc.in.empty());
  qio_close(c);
  qio_close(child);
  qio_close(l);
}

// How a session's end reaches its peer, through the 15-ms relay (so that
// bytes queued at a close are still on their way).
class Ends : public DelaySignal {
 protected:
  // Queues all of `bytes` on s, waiting for room: whether all went in time.
  static bool send_all(QIO_SOCKET s, const std::vector<uint8_t>& bytes, int ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    size_t sent = 0;
    while (sent < bytes.size() && std::chrono::steady_clock::now() < end) {
      const int n = qio_send(s, bytes.data() + sent, (int)std::min<size_t>(bytes.size() - sent, 64 * 1024));
      if (n > 0) {
        sent += (size_t)n;
      } else {
        EXPECT_EQ(qio_errno(), EAGAIN);
        if (qio_errno() != EAGAIN) return false;
        wait_fd(qio_system_fd(s), POLLOUT, 10);
      }
    }
    return sent == bytes.size();
  }
  // Reads s until its end: 0 at the end of stream, the errno of a failure,
  // or ETIME when `ms` passed first. The bytes go to `into`.
  static int read_to_end(QIO_SOCKET s, std::vector<uint8_t>& into, int ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::vector<uint8_t> buf(256 * 1024);
    while (std::chrono::steady_clock::now() < end) {
      const int n = qio_recv(s, buf.data(), (int)buf.size());
      if (n == 0) return 0;
      if (n > 0) {
        into.insert(into.end(), buf.begin(), buf.begin() + n);
      } else if (qio_errno() != EAGAIN) {
        return qio_errno();
      } else {
        wait_fd(qio_system_fd(s), POLLIN, 10);
      }
    }
    return ETIME;
  }
  static int set_linger(QIO_SOCKET s, int on, int seconds) {
    const struct linger l = {on, seconds};
    return qio_setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  // Sends a byte now and then until s refuses: the errno (ETIME after ms).
  static int send_until_refused(QIO_SOCKET s, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    const uint8_t b = 1;
    while (std::chrono::steady_clock::now() < end) {
      if (qio_send(s, &b, 1) < 0 && qio_errno() != EAGAIN) return qio_errno();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ETIME;
  }
};

// A close with SO_LINGER on and 0 s drops what is queued and resets the
// session: the peer reads a prefix of the bytes, then ECONNRESET, and its
// writes fail alike. An ordinary close (SO_LINGER off, also when it was on
// before) delivers every byte and then the end of stream.
TEST_F(Ends, ALingerZeroCloseResetsThePeerAndAnOrdinaryCloseEndsItsStream) {
  fini_budget_ms = 10000;
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> lingers;  // set in turn before the close
    bool reset;
  };
  const Case cases[] = {
      {"ordinary close", {}, false},
      {"linger on, 0 s", {{1, 0}}, true},
      {"linger on, then off", {{1, 0}, {0, 0}}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    log.clear();
    QIO_SOCKET l = nullptr, c = nullptr, child = nullptr;
    ASSERT_NO_FATAL_FAILURE(connected_through_relay(&l, &c, &child));
    const std::vector<uint8_t> up = random_bytes(2 * 1024 * 1024 + 77, 11);
    ASSERT_TRUE(send_all(c, up));
    for (auto [on, seconds] : k.lingers) ASSERT_EQ(set_linger(c, on, seconds), 0);
    ASSERT_EQ(qio_close(c), 0);
    std::vector<uint8_t> got;
    const int end = read_to_end(child, got);
    ASSERT_LE(got.size(), up.size());
    EXPECT_EQ(0, memcmp(got.data(), up.data(), got.size())) << "not a prefix of what was sent";
    if (k.reset) {
      EXPECT_EQ(end, ECONNRESET) << strerror(end);
      // The last piece was queued a path delay before the close at least.
      EXPECT_LT(got.size(), up.size());
      EXPECT_EQ(qio_recv(child, nullptr, 0), -1);
      EXPECT_EQ(qio_errno(), ECONNRESET);
      EXPECT_EQ(send_until_refused(child), ECONNRESET);
      // The close exchange carried it: the peer found its direction cut.
      EXPECT_TRUE(log.has("Session closed with the receive direction incomplete")) << log.all();
    } else {
      EXPECT_EQ(end, 0) << strerror(end);
      EXPECT_EQ(got.size(), up.size());
      EXPECT_FALSE(log.has("receive direction incomplete")) << log.all();
    }
    qio_close(child);
    qio_close(l);
  }
}

// After a half-close the other direction still flows; an abortive close
// that comes after the peer has read the end of stream leaves it that end,
// while the peer's writes fail with ECONNRESET.
TEST_F(Ends, AHalfCloseKeepsTheOtherDirectionAndALaterResetKeepsTheEnd) {
  fini_budget_ms = 10000;
  QIO_SOCKET l = nullptr, c = nullptr, child = nullptr;
  ASSERT_NO_FATAL_FAILURE(connected_through_relay(&l, &c, &child));
  const std::vector<uint8_t> up = random_bytes(300000, 12), down = random_bytes(500000, 13);
  ASSERT_TRUE(send_all(c, up));
  ASSERT_EQ(qio_shutdown(c, 1), 0);
  std::vector<uint8_t> got_up, got_down;
  ASSERT_EQ(read_to_end(child, got_up), 0);
  EXPECT_TRUE(got_up == up);
  ASSERT_TRUE(send_all(child, down));
  std::vector<uint8_t> buf(64 * 1024);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (got_down.size() < down.size() && std::chrono::steady_clock::now() < end) {
    const int n = qio_recv(c, buf.data(), (int)buf.size());
    if (n > 0)
      got_down.insert(got_down.end(), buf.begin(), buf.begin() + n);
    else
      wait_fd(qio_system_fd(c), POLLIN, 10);
  }
  EXPECT_TRUE(got_down == down);
  ASSERT_EQ(set_linger(c, 1, 0), 0);
  ASSERT_EQ(qio_close(c), 0);
  EXPECT_EQ(send_until_refused(child), ECONNRESET);
  EXPECT_EQ(qio_recv(child, buf.data(), (int)buf.size()), 0);
  qio_close(child);
  qio_close(l);
}

// One thread reads a session while another closes it abortively: the calls
// share the record safely (the ThreadSanitizer run checks), and the peer,
// writing all along, is refused with ECONNRESET.
TEST_F(Ends, AnAbortiveCloseFromAnotherThreadWhileOneReads) {
  fini_budget_ms = 10000;
  QIO_SOCKET l = nullptr, c = nullptr, child = nullptr;
  ASSERT_NO_FATAL_FAILURE(connected_through_relay(&l, &c, &child));
  std::atomic<bool> closing{false};
  std::atomic<size_t> read{0};
  std::thread reader([&] {
    std::vector<uint8_t> buf(64 * 1024);
    while (!closing) {
      const int n = qio_recv(child, buf.data(), (int)buf.size());
      if (n > 0) read += (size_t)n;
      if (n <= 0) wait_fd(qio_system_fd(child), POLLIN, 5);
    }
  });
  int writer_end = 0;
  std::thread writer([&] {
    const std::vector<uint8_t> chunk = random_bytes(64 * 1024, 14);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (qio_send(c, chunk.data(), (int)chunk.size()) > 0) continue;
      if (qio_errno() != EAGAIN) {
        writer_end = qio_errno();
        return;
      }
      wait_fd(qio_system_fd(c), POLLOUT, 10);
    }
    writer_end = ETIME;
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (read < 256 * 1024 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(read, 256u * 1024);
  ASSERT_EQ(set_linger(child, 1, 0), 0);
  closing = true;
  qio_close(child);
  reader.join();
  writer.join();
  EXPECT_EQ(writer_end, ECONNRESET) << strerror(writer_end);
  qio_close(c);
  qio_close(l);
}

// The side that finds its path a black hole (its full-size blocks lost
// while its peer still answers) reads one answer on every call, as a TCP
// sender on a black hole does: ETIMEDOUT from the write that meets the end,
// from later writes and reads, and from SO_ERROR. Both reasons: the peer
// answers smaller probes, or none at all.
TEST_F(Ends, TheSideThatFindsABlackHoleReadsETimedOutOnEveryCall) {
  fini_budget_ms = 10000;
  for (const int mtu : {1000, 200}) {
    SCOPED_TRACE("path shrinks to " + std::to_string(mtu));
    uint16_t port = 0;
    QIO_SOCKET l = listener(&port);
    RelayPorts hole(port);
    std::atomic<int> limit{0};
    std::atomic<bool> stop_relay{false};
    auto fits = [&](const uint8_t*, ssize_t n) { return limit == 0 || n + 28 <= limit; };
    std::thread pump([&] { hole.pump(stop_relay, fits, fits); });
    QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
    hole.client(bind_loopback(c));
    sockaddr_in to = loopback(hole.port);
    ASSERT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), 0) << qio_errno();
    QIO_SOCKET child = accept_one(l);
    ASSERT_NE(child, QIO_INVALID_SOCKET);
    // Watchdog 12 s: the path check ends the session well before it.
    qio_test_set_deadline_scale(1, 5);
    const std::vector<uint8_t> bytes = random_bytes(256 * 1024, 15);
    ASSERT_TRUE(send_all(c, bytes));
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(256 * 1024);
    while (got.size() < bytes.size()) {
      const int n = qio_recv(child, buf.data(), (int)buf.size());
      if (n > 0) {
        got.insert(got.end(), buf.begin(), buf.begin() + n);
        continue;
      }
      ASSERT_TRUE(n < 0 && qio_errno() == EAGAIN) << qio_errno();
      wait_fd(qio_system_fd(child), POLLIN, 10);
    }
    limit = mtu;
    // A writer of full blocks meets the end.
    int first = ETIME;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         first == ETIME && std::chrono::steady_clock::now() < end;) {
      if (qio_send(c, bytes.data(), 64 * 1024) > 0) continue;
      if (qio_errno() != EAGAIN) first = qio_errno();
      wait_fd(qio_system_fd(c), POLLOUT, 20);
    }
    EXPECT_EQ(first, ETIMEDOUT) << strerror(first) << log.all().substr(0, 20000);
    EXPECT_TRUE(log.has("Path no longer passes 1492-byte datagrams")) << log.all().substr(0, 20000);
    auto over = [&] {
      tv_mutex_acquire(&c->mutex);
      const bool e = qio_flag_test(c, QIO_F_ENDED);
      tv_mutex_release(&c->mutex);
      return e;
    };
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !over() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(over());
    const uint8_t b = 1;
    EXPECT_EQ(qio_send(c, &b, 1), -1);
    EXPECT_EQ(qio_errno(), ETIMEDOUT) << strerror(qio_errno());
    EXPECT_EQ(qio_recv(c, buf.data(), (int)buf.size()), -1);
    EXPECT_EQ(qio_errno(), ETIMEDOUT) << strerror(qio_errno());
    int32_t so_error = 0;
    int len = sizeof so_error;
    EXPECT_EQ(qio_getsockopt(c, SOL_SOCKET, SO_ERROR, &so_error, &len), 0);
    EXPECT_EQ(so_error, ETIMEDOUT) << strerror(so_error);
    // Reading SO_ERROR clears it, not the session's failure.
    EXPECT_EQ(qio_send(c, &b, 1), -1);
    EXPECT_EQ(qio_errno(), ETIMEDOUT) << strerror(qio_errno());
    qio_test_set_deadline_scale(1, 1);
    qio_close(c);
    qio_close(child);
    qio_close(l);
    stop_relay = true;
    pump.join();
    log.clear();
  }
}

// A listener closed with a child nobody accepted: that child's client,
// whose bytes nobody read, reads a reset (as a TCP client of a closed
// listener does), not an end of stream, and its writes fail alike.
TEST_F(Ends, AListenerClosedWithAChildNobodyAcceptedResetsTheChildsClient) {
  fini_budget_ms = 10000;
  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);
  QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
  sockaddr_in to = loopback(port);
  ASSERT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), 0) << qio_errno();
  ASSERT_TRUE(wait_fd(qio_system_fd(l), POLLIN, 5000)) << "the child never became acceptable";
  ASSERT_TRUE(send_all(c, random_bytes(100 * 1000, 16)));
  qio_close(l);
  std::vector<uint8_t> got;
  const int end = read_to_end(c, got);
  EXPECT_EQ(end, ECONNRESET) << strerror(end);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(send_until_refused(c), ECONNRESET);
  qio_close(c);
}

}  // namespace

namespace {

// Peak resident set of this process in KiB (VmHWM).
long rss_hwm_kib() {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  fclose(f);
  return kib;
}

class SlowReader : public LibFixture {};

// A reader that stops reading holds the writer back: qio_send answers
// EAGAIN, the bytes queued stay bounded, and once reading resumes every
// byte arrives intact. The peak resident set is printed for the record
// (sanitizer builds inflate it).
TEST_F(SlowReader, SendReportsEagainAndQueuedBytesStayBounded) {
  fini_budget_ms = 10000;
  qio_test_set_deadline_scale(1, 4);
  QIO_SOCKET l = nullptr, c = nullptr, child = nullptr;
  ASSERT_NO_FATAL_FAILURE(connected_pair(&l, &c, &child));
  const long hwm_before = rss_hwm_kib();

  std::vector<uint8_t> chunk = random_bytes(1 << 20, 7);
  size_t sent = 0;
  int eagain = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(3000);
  while (std::chrono::steady_clock::now() < end) {
    int n = qio_send(c, chunk.data(), (int)chunk.size());
    if (n > 0) {
      sent += (size_t)n;
      continue;
    }
    ASSERT_EQ(qio_errno(), EAGAIN);
    ++eagain;
    wait_fd(qio_system_fd(c), POLLOUT, 10);
  }
  const long hwm_stalled = rss_hwm_kib();
  printf("slow reader: %zu MiB accepted by qio_send in 3 s, %d EAGAIN, VmHWM %ld -> %ld MiB\n", sent >> 20,
         eagain, hwm_before >> 10, hwm_stalled >> 10);
  EXPECT_GT(eagain, 0);
  // Nothing was read: what was accepted sits in the two windows, which
  // are bounded (the receive budget and the send queue's limits).
  EXPECT_LT(sent, (size_t)(QIO_RX_BUDGET_MAX + QIO_STREAM_BASE_BYTES));

  // Reading resumes: everything arrives, in order.
  std::vector<uint8_t> none;
  Side sc{c, &none, 0, false, {}, false}, sk{child, &none, 0, false, {}, false};
  ASSERT_TRUE(pump(sc, sk, 60000));
  ASSERT_EQ(sk.in.size(), sent);
  for (size_t off = 0; off < sent; off += chunk.size())
    ASSERT_EQ(0, memcmp(sk.in.data() + off, chunk.data(), chunk.size())) << off;
  qio_close(c);
  qio_close(child);
  qio_close(l);
}

}  // namespace

namespace {

class Segmented : public LibFixture {};

// Runs of equal datagrams leave as segmented sends; a socket whose path
// refuses segmentation (here: UDP checksums switched off, which the kernel
// requires for it) falls back to datagram-by-datagram sending without
// losing or reordering anything.
TEST_F(Segmented, RefusedSegmentationFallsBackWithoutLoss) {
  fini_budget_ms = 10000;
  for (bool refuse : {false, true}) {
    QIO_SOCKET l = nullptr, c = nullptr, child = nullptr;
    ASSERT_NO_FATAL_FAILURE(connected_pair(&l, &c, &child));
    int one = 1;
    if (refuse) {
      ASSERT_EQ(setsockopt(c->dg.fd, SOL_SOCKET, SO_NO_CHECK, &one, sizeof one), 0);
    }
    auto up = random_bytes(2 * 1024 * 1024 + 77, refuse ? 11 : 12);
    std::vector<uint8_t> none;
    Side sc{c, &up, 0, false, {}, false}, sk{child, &none, 0, false, {}, false};
    ASSERT_TRUE(pump(sc, sk, 30000)) << refuse;
    EXPECT_TRUE(sk.in == up) << refuse;
    EXPECT_EQ(child->rx_counters.losses, 0u) << refuse;
    EXPECT_EQ(c->dg.no_gso, refuse ? 1 : 0);
    qio_close(c);
    qio_close(child);
    qio_close(l);
  }
}

class IdleSender : public LibFixture {};

// Counts the rounds of the TX timers under watch. The send thread reads a
// timer's callback under its socket's mutex, where the test swaps it in.
std::atomic<const qio_timer*> g_watched[2];
std::atomic<int> g_rounds[2];

void counting_round(void* tx, cmn_dg_list* replies, qio_timer* t) {
  for (int i = 0; i < 2; ++i)
    if (g_watched[i].load() == t) ++g_rounds[i];
  tx_handle_tmr(tx, replies, t);
}

void count_rounds(QIO_SOCKET s, int i, bool on) {
  tv_mutex_acquire(&s->mutex);
  g_watched[i] = on ? &s->tx.timer : nullptr;
  g_rounds[i] = 0;
  s->tx.timer.cb = on ? counting_round : tx_handle_tmr;
  tv_mutex_release(&s->mutex);
}

// A sender with nothing to send and nothing unacknowledged stops polling (no
// timer runs per idle session); a write, and the peer's end of the stream,
// wake it, and bytes still cross both ways. The peer's marks may wake it for
// a round now and then; a polling sender runs a round every few ms.
TEST_F(IdleSender, StopsPollingUntilTheNextWrite) {
  fini_budget_ms = 10000;
  QIO_SOCKET l = nullptr, c = nullptr, child = nullptr;
  ASSERT_NO_FATAL_FAILURE(connected_pair(&l, &c, &child));
  // Every block sent is acknowledged. Until then the sender probes its last
  // block every 100 ms, and progress acknowledgements come up to a second
  // apart.
  auto acked = [](QIO_SOCKET s) {
    tv_mutex_acquire(&s->mutex);
    bool all = s->tx.peer_low >= s->tx.next_blk;
    tv_mutex_release(&s->mutex);
    return all;
  };
  count_rounds(c, 0, true);
  count_rounds(child, 1, true);
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(pass_text(c, child, "ping" + std::to_string(round)), "ping" + std::to_string(round));
    ASSERT_EQ(pass_text(child, c, "pong" + std::to_string(round)), "pong" + std::to_string(round));
    for (int i = 0; i < 500 && !(acked(c) && acked(child)); ++i) usleep(10000);
    EXPECT_TRUE(acked(c) && acked(child)) << round;
    const int before[2] = {g_rounds[0], g_rounds[1]};
    usleep(1000000);
    EXPECT_LE(g_rounds[0] - before[0], 5) << "client, round " << round;
    EXPECT_LE(g_rounds[1] - before[1], 5) << "child, round " << round;
  }
  count_rounds(c, 0, false);
  count_rounds(child, 1, false);
  // The end of the stream still reaches the peer from a sleeping sender.
  ASSERT_EQ(qio_shutdown(c, 1), 0);
  char buf[16];
  int n = -1;
  for (int i = 0; i < 500 && n != 0; ++i) {
    if (wait_fd(qio_system_fd(child), POLLIN, 10)) n = qio_recv(child, buf, sizeof buf);
  }
  EXPECT_EQ(n, 0);
  qio_close(c);
  qio_close(child);
  qio_close(l);
}

// A sender that rested for want of data does not count the rest as
// lateness to catch up: the first write after it leaves at the paced rate,
// not as a burst of every round it "missed" (which overflowed the queue of
// a slow path at the start of each transfer).
TEST_F(IdleSender, AWriteAfterARestLeavesPacedNotInABurst) {
  fini_budget_ms = 10000;
  QIO_SOCKET l = nullptr, c = nullptr, child = nullptr;
  ASSERT_NO_FATAL_FAILURE(connected_pair(&l, &c, &child));
  struct Sent {
    uint64_t blocks, rate, wire, batch;
  };
  auto sent = [&] {
    tv_mutex_acquire(&c->mutex);
    Sent x{c->tx.next_blk, c->tx.rate, c->tx.wire_block, c->tx.batch_size};
    tv_mutex_release(&c->mutex);
    return x;
  };
  ASSERT_EQ(pass_text(c, child, "ping"), "ping");
  // A slow path's rate, and a rest of many rounds at it.
  tv_mutex_acquire(&c->mutex);
  tx_set_rate(&c->tx, 5000000);
  tv_mutex_release(&c->mutex);
  usleep(300000);
  const Sent before = sent();
  const std::string bulk(256 * 1024, 'x');
  const auto t0 = std::chrono::steady_clock::now();
  const int n = qio_send(c, bulk.data(), (int)bulk.size());
  ASSERT_GT(n, 64 * 1024);
  usleep(30000);
  const Sent after = sent();
  const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  // At most what the (highest) rate allows in the time passed, plus a round.
  const double rate = (double)std::max(before.rate, after.rate);
  const double allowed = rate * us / 1e6 / (8.0 * (double)after.wire) + 2.0 * after.batch + 4;
  EXPECT_LE((double)(after.blocks - before.blocks), allowed)
      << "rate " << rate << " bit/s over " << us << " us, " << n << " bytes written";
  qio_close(c);
  qio_close(child);
  qio_close(l);
}

}  // namespace
