// Steps of the time of day (NTP, a resumed VM) against the durations the
// library measures: the wait a net-tick answer reports, the manager's cycle
// time, datagram arrival stamps, and the round trips a session measures
// through a path with a known delay. None of them may move with the step.
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ctrl.h"
#include "dgio.h"
#include "records.h"
#include "session_helpers.h"
#include "sock.h"
#include "tv_time.h"
#include "tx.h"

using namespace sdktest;
using Clock = std::chrono::steady_clock;

namespace {

int64_t us(const timeval& tv) { return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec; }

// The time of day stepped for the test's length.
class ClockStep : public LibFixture {
 protected:
  void TearDown() override {
    _tv_time_test_wall_offset(0);
    LibFixture::TearDown();
  }
  // Waits until the manager ran a cycle at or after tick.
  void wait_cycle(uint64_t tick) {
    while (mgr_tick(qio_global_mgr()) < tick) usleep(200);
  }
};

// A plain UDP socket on loopback that sends to `to`.
struct Sender {
  explicit Sender(const sockaddr_storage& to) : to(to) { fd = socket(AF_INET, SOCK_DGRAM, 0); }
  ~Sender() { close(fd); }
  bool send(const std::vector<uint8_t>& b) const {
    return sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in)) ==
           static_cast<ssize_t>(b.size());
  }
  int fd;
  sockaddr_storage to;
};

// A datagram endpoint on loopback, reading as the receive thread does.
struct Endpoint {
  Endpoint() {
    dg_init(&d, nullptr, "9:");
    sockaddr_storage a = sdktest::v4("127.0.0.1", 0);
    ok = dg_bind(&ctx, &d, &a, 0, 1, 0, 1 << 20, 0, 1 << 20) == 0 && dg_name(&d, &me) == 0;
  }
  ~Endpoint() { dg_close(&d); }
  // The next datagram (null when none came within a second).
  cmn_dg* recv(bool batch) {
    pollfd p{d.fd, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) return nullptr;
    cmn_dg* dg = cmn_dg_alloc_raw(nullptr, 0, 1492);
    unsigned got = 0;
    const int rc = batch ? dg_recv_batch(&d, &dg, 1, &got) : dg_recv(&d, dg, 0);
    if (rc != 0 || (batch && got != 1)) {
      cmn_dg_free(dg);
      return nullptr;
    }
    return dg;
  }
  quib_error_ctx ctx{};
  dg_endpoint d{};
  sockaddr_storage me{};
  bool ok = false;
};

// A control PDU that carries only a net-tick request.
std::vector<uint8_t> ntick_request(uint32_t fresh, uint16_t req) {
  std::vector<uint8_t> b(CTRL_HDR_LEN + 4, 0);
  b[0] = 'S';
  cmn_put_u32(b.data() + 4, fresh);
  cmn_put_u32(b.data() + 8, CTRL_M_NTICK_REQ);
  cmn_put_u32(b.data() + 12, fresh);
  b[CTRL_HDR_LEN] = 0x60;
  b[CTRL_HDR_LEN + 1] = 4;
  cmn_put_u16(b.data() + CTRL_HDR_LEN + 2, req);
  return b;
}

// The sender's answer to the last request, with the manager's cycle it was
// computed in: the cycle's tick and the time the answer used.
struct Answer {
  uint16_t waited_ms;
  uint64_t cycle_tick;
  timeval cycle_time;
};

Answer answer(qio_sock* s, uint16_t req) {
  tv_mutex_acquire(&s->mutex);
  for (;;) {
    const uint64_t t = mgr_tick(s->mgr);
    const uint16_t v = _net_tick_rsp_set_val(&s->tx);
    if (mgr_tick(s->mgr) != t) continue;
    const Answer a{static_cast<uint16_t>(v - req), t, s->ctrl.ntick_rsp_last};
    tv_mutex_release(&s->mutex);
    return a;
  }
}

// A request arrives, waits 20 ms, the time of day steps, and the sender
// answers after the step: the wait it reports grows by what the monotonic
// clock saw pass, within a millisecond of rounding on each side, and so
// does the manager's cycle time. Before, the answer took the step in (a
// forward one made the requester's round trip look shorter by it).
TEST_F(ClockStep, NetTickWaitAndCycleTimeIgnoreAStepOfTheTimeOfDay) {
  Endpoint ep;
  ASSERT_TRUE(ep.ok);
  Sender peer(ep.me);
  qio_sock* s = qio_socket(AF_INET, SOCK_STREAM, 6);
  ASSERT_NE(s, nullptr);
  // The manager skips an ended socket's timers; the socket mutex is held
  // only around the channel's calls (its send thread takes it too).
  qio_flag_set(s, QIO_F_ENDED);
  tv_mutex_acquire(&s->mutex);
  ctrl_start(&s->ctrl, RC_POLICY_ADAPTIVE, RC_POLICY_ADAPTIVE);
  tv_mutex_release(&s->mutex);
  ASSERT_EQ(s->tx.ctrl, &s->ctrl);

  const int64_t steps[] = {2000000, -2000000, 50000, -50000};
  uint32_t fresh = 0;
  for (int64_t step : steps) {
    SCOPED_TRACE(testing::Message() << "step " << step << " us");
    const uint16_t req = static_cast<uint16_t>(0x1000 + fresh);
    ASSERT_TRUE(peer.send(ntick_request(++fresh, req)));
    cmn_dg* dg = ep.recv(false);
    ASSERT_NE(dg, nullptr);
    tv_mutex_acquire(&s->mutex);
    const int fresh_pdu = ctrl_handle_pkt(&s->ctrl, dg);
    const uint16_t seen = s->ctrl.peer_ntick;
    tv_mutex_release(&s->mutex);
    ASSERT_EQ(fresh_pdu, 1);
    ASSERT_EQ(seen, req);
    const uint64_t arrived = dg->rx_tick;
    cmn_dg_free(dg);

    wait_cycle(arrived + 20);
    const Answer before = answer(s, req);
    EXPECT_NEAR(before.waited_ms, before.cycle_tick - arrived, 2);
    _tv_time_test_wall_offset(step);
    wait_cycle(tv_time_tick() + 1);
    const Answer after = answer(s, req);
    _tv_time_test_wall_offset(0);

    const int64_t passed_ms = static_cast<int64_t>(after.cycle_tick - before.cycle_tick);
    EXPECT_LE(std::abs(static_cast<int64_t>(after.waited_ms) - before.waited_ms - passed_ms), 2)
        << "waited " << before.waited_ms << " ms, then " << after.waited_ms << " ms " << passed_ms
        << " ms later";
    EXPECT_LE(std::abs((us(after.cycle_time) - us(before.cycle_time)) / 1000 - passed_ms), 2);
  }
  tv_mutex_acquire(&s->mutex);
  ctrl_stop(&s->ctrl);
  tv_mutex_release(&s->mutex);
  qio_close(s);
}

// A datagram that waited in the socket buffer keeps the kernel's arrival
// time, on the monotonic clock, whatever the library's time of day reads.
TEST_F(ClockStep, ArrivalIsTheKernelsStampOnTheMonotonicClock) {
  Endpoint ep;
  ASSERT_TRUE(ep.ok);
  Sender peer(ep.me);
  // The first receive turns the kernel's stamps on.
  ASSERT_TRUE(peer.send({1}));
  cmn_dg_free(ep.recv(false));
  for (bool batch : {false, true}) {
    for (int64_t offset : {0LL, 2000000LL, -2000000LL}) {
      SCOPED_TRACE(testing::Message() << (batch ? "batch" : "single") << ", offset " << offset << " us");
      _tv_time_test_wall_offset(offset);
      // Stamping may start a moment after it was asked for: a few tries.
      int64_t age_us = 0, tick_age = 0;
      bool within = true;
      for (int attempt = 0; attempt < 20 && age_us < 29000; ++attempt) {
        timeval sent;
        tv_time_getmonotime(&sent);
        const uint64_t sent_tick = tv_time_tick();
        ASSERT_TRUE(peer.send({2}));
        while (tv_time_tick() < sent_tick + 31) usleep(1000);
        cmn_dg* dg = ep.recv(batch);
        ASSERT_NE(dg, nullptr);
        timeval read;
        tv_time_getmonotime(&read);
        const uint64_t read_tick = tv_time_tick();
        age_us = us(read) - us(dg->rx_time);
        tick_age = static_cast<int64_t>(read_tick - dg->rx_tick);
        within = us(dg->rx_time) >= us(sent) && dg->rx_tick >= sent_tick;
        cmn_dg_free(dg);
        EXPECT_TRUE(within) << "arrived before it was sent";
      }
      EXPECT_GE(age_us, 29000);
      EXPECT_LT(age_us, 5000000);
      EXPECT_NEAR(tick_age, age_us / 1000, 2);
    }
  }
}

// A transfer through a path of 40 ms round trip while the time of day
// steps 30 ms forward or back every 150 ms: the receiver's smallest
// net round trip stays that of the path. Before, every answer given in a
// forward-stepped stretch reported a wait 30 ms too long, and the samples
// came out near 10 ms.
TEST_F(ClockStep, SessionRoundTripsThroughSteps) {
  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);
  RelayPorts relay(port);
  std::atomic<bool> stop_relay{false};
  DelayLine up(std::chrono::milliseconds(20)), down(std::chrono::milliseconds(20));
  std::thread pump([&] { relay.pump_delayed(stop_relay, up, down); });
  const uint64_t rate = 20000000;
  EXPECT_EQ(qio_setsockopt(l, QIO_SOL_QUIB, QIO_OPT_RATE_TARGET, &rate, sizeof rate), 0);
  QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
  EXPECT_EQ(qio_setsockopt(c, QIO_SOL_QUIB, QIO_OPT_RATE_TARGET, &rate, sizeof rate), 0);
  relay.client(bind_loopback(c));
  sockaddr_in to = loopback(relay.port);
  QIO_SOCKET child = nullptr;
  if (qio_connect(c, (sockaddr*)&to, sizeof to) == 0) child = accept_one(l);
  ASSERT_NE(child, QIO_INVALID_SOCKET) << qio_errno();

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::vector<char> buf(16 * 1024, 'q');
    while (!stop) {
      if (!wait_fd(qio_system_fd(c), POLLOUT, 20)) continue;
      if (qio_send(c, buf.data(), static_cast<int>(buf.size())) < 0 && qio_errno() != EAGAIN) return;
    }
  });
  uint64_t got = 0;
  int steps = 0;
  std::vector<char> buf(256 * 1024);
  auto next_step = Clock::now();
  const auto end = Clock::now() + std::chrono::seconds(4);
  while (Clock::now() < end) {
    if (Clock::now() >= next_step) {
      // +30 ms, 0, -30 ms, 0: steps forward and back from either side.
      const int64_t offsets[] = {30000, 0, -30000, 0};
      _tv_time_test_wall_offset(offsets[++steps % 4]);
      next_step += std::chrono::milliseconds(150);
    }
    if (!wait_fd(qio_system_fd(child), POLLIN, 10)) continue;
    const int n = qio_recv(child, buf.data(), static_cast<int>(buf.size()));
    if (n > 0) got += static_cast<uint64_t>(n);
  }
  _tv_time_test_wall_offset(0);
  stop = true;
  writer.join();

  tv_mutex_acquire(&child->mutex);
  const uint32_t rtt_min = child->rx_counters.net_rtt_min, rtt_max = child->rx_counters.net_rtt_max;
  tv_mutex_release(&child->mutex);
  EXPECT_GT(got, 0u);
  EXPECT_GE(steps, 20);
  EXPECT_GT(rtt_max, 0u) << "no round trip measured";
  EXPECT_GE(rtt_min, 38u) << "the path's round trip is 40 ms";
  EXPECT_LE(rtt_min, 60u);
  // The sender's pacing reads the same clock as its rounds.
  EXPECT_FALSE(log.has("sleep_left() called with timeval in the past"));

  qio_close(c);
  qio_close(child);
  qio_close(l);
  // The close exchange runs through the relay: it stays until the library
  // keeps no record.
  const auto freed_by = Clock::now() + std::chrono::seconds(10);
  while (sockets_listed() != 0 && Clock::now() < freed_by) usleep(10000);
  stop_relay = true;
  pump.join();
}

}  // namespace
