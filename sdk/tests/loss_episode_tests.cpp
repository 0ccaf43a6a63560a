// Long transfers through relays that delay each direction and, for a minute
// in the middle, lose half the datagrams each way. Once the path is clean
// again each session must take every repair it asked for, be back within
// seconds at the rate it had before the loss, never end, and deliver every
// byte in place.
#include <errno.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "session_helpers.h"
#include "sock.h"

using namespace sdktest;
using Clock = std::chrono::steady_clock;

namespace {

// Well below what the relays and sessions carry here with sanitizers on two
// cores: the rate before and after the loss is the target's, not what the
// machine could spare at the time.
constexpr uint64_t kRateBps = 40000000;
constexpr auto kOneWay = std::chrono::milliseconds(25);
constexpr auto kStep = std::chrono::milliseconds(100);
// Steps of clean path first: until two seconds deliver 80% of the target
// (at least kWarmUp steps, at most kWarmUpMax). The rate they deliver is
// the session's clean rate.
constexpr size_t kWarmUp = 40;
constexpr size_t kWarmUpMax = 200;
constexpr size_t kEpisode = 600;  // steps of loss
// Within kWhole of the path being clean, nothing is waiting for a repair;
// within kBack, kHeld steps deliver 90% of the clean rate (and no second of
// them less than three quarters of it).
constexpr size_t kWhole = 100;
constexpr size_t kBack = 150;
constexpr size_t kHeld = 40;

char pattern(uint64_t i) { return static_cast<char>((i * 131 + (i >> 13)) & 0xFF); }

bool ended(QIO_SOCKET s) {
  tv_mutex_acquire(&s->mutex);
  const bool e = qio_flag_test(s, QIO_F_ENDED);
  tv_mutex_release(&s->mutex);
  return e;
}

// Blocks the receiver has asked for and not yet had.
uint32_t repairs_due(QIO_SOCKET s) {
  tv_mutex_acquire(&s->mutex);
  const uint32_t n = s->rx.rex.count;
  tv_mutex_release(&s->mutex);
  return n;
}

void set_rate(QIO_SOCKET s) {
  uint64_t r = kRateBps;
  EXPECT_EQ(qio_setsockopt(s, QIO_SOL_QUIB, QIO_OPT_RATE_TARGET, &r, sizeof r), 0);
}

class LossEpisode : public LibFixture {
 protected:
  // One session through its own relay, its loss drawn from seed.
  void run(uint32_t seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    uint16_t port = 0;
    QIO_SOCKET l = listener(&port);
    set_rate(l);
    RelayPorts relay(port);
    std::atomic<bool> stop_relay{false}, lossy{false};
    DelayLine up(kOneWay, seed), down(kOneWay, seed + 1000);
    std::thread pump([&] { relay.pump_delayed(stop_relay, up, down, &lossy); });
    QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
    set_rate(c);
    sockaddr_in me = bind_loopback(c);
    relay.client(me);
    sockaddr_in to = loopback(relay.port);
    QIO_SOCKET child = nullptr;
    if (qio_connect(c, (sockaddr*)&to, sizeof to) == 0) child = accept_one(l);
    EXPECT_NE(child, QIO_INVALID_SOCKET) << qio_errno();
    if (child) transfer(c, child, lossy);
    qio_close(c);
    if (child) qio_close(child);
    qio_close(l);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop_relay = true;
    pump.join();
  }

  void transfer(QIO_SOCKET c, QIO_SOCKET child, std::atomic<bool>& lossy) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    std::atomic<int> werr{0};
    std::thread writer([&] {
      std::vector<char> buf(64 * 1024);
      while (!stop) {
        if (!wait_fd(qio_system_fd(c), POLLOUT, 20)) continue;
        for (size_t i = 0; i < buf.size(); ++i) buf[i] = pattern(sent + i);
        const int n = qio_send(c, buf.data(), static_cast<int>(buf.size()));
        if (n > 0) {
          sent += static_cast<uint64_t>(n);
        } else if (qio_errno() != EAGAIN) {
          werr = qio_errno();
          return;
        }
      }
    });

    // The reader checks every byte and notes, at the end of each step, what
    // it had read and how many repairs were due.
    uint64_t got = 0, mismatch = ~0ULL;
    int rerr = 0;
    std::vector<uint64_t> steps;
    std::vector<uint32_t> due;
    auto step_end = Clock::now() + kStep;
    std::vector<char> buf(256 * 1024);
    auto read_until = [&](const std::function<bool()>& done) {
      while (!done() && !rerr) {
        for (; Clock::now() >= step_end; step_end += kStep) {
          steps.push_back(got);
          due.push_back(repairs_due(child));
        }
        if (!wait_fd(qio_system_fd(child), POLLIN, 10)) continue;
        const int n = qio_recv(child, buf.data(), static_cast<int>(buf.size()));
        if (n < 0 && qio_errno() == EAGAIN) continue;
        if (n <= 0) {
          rerr = n < 0 ? qio_errno() : -1;
          break;
        }
        for (int i = 0; i < n; ++i)
          if (buf[i] != pattern(got + i) && mismatch == ~0ULL) mismatch = got + i;
        got += static_cast<uint64_t>(n);
      }
    };
    // What is still on its way, within a minute (a session that crawls
    // fails the count below instead of holding the test).
    auto drain = [&] {
      const auto end = Clock::now() + std::chrono::seconds(60);
      read_until([&] { return got >= sent || Clock::now() > end; });
    };
    // Bits per second over the steps [from, to).
    auto rate = [&](size_t from, size_t to) {
      const uint64_t before = from ? steps[from - 1] : 0;
      return static_cast<double>(steps[to - 1] - before) * 8.0 * 1000.0 /
             static_cast<double>((to - from) * kStep.count());
    };
    const size_t second = std::chrono::seconds(1) / kStep;
    // Stops the writer and reads what is still on its way: every byte
    // arrived, in order.
    auto finish = [&] {
      stop = true;
      writer.join();
      drain();
      EXPECT_EQ(werr.load(), 0);
      EXPECT_EQ(rerr, 0);
      EXPECT_EQ(got, sent.load());
      EXPECT_EQ(mismatch, ~0ULL) << "bytes arrived wrong";
    };
    read_until([&] {
      const size_t n = steps.size();
      return n >= kWarmUpMax || (n >= kWarmUp && rate(n - 2 * second, n) >= 0.8 * kRateBps);
    });
    const size_t warm = steps.size();
    const double clean = warm >= kWarmUp ? rate(warm - 2 * second, warm) : 0;
    EXPECT_GE(clean, kRateBps / 5.0) << "the clean path never carried a fifth of " << kRateBps << " bit/s";
    lossy = true;
    read_until([&] { return steps.size() >= warm + kEpisode; });
    EXPECT_GE(steps.size(), warm + kEpisode)
        << "the read failed " << (steps.size() - warm) * kStep.count() / 1000.0 << " s into the loss ("
        << rerr << "): " << log.all().substr(0, 20000);
    const double during = steps.size() >= warm + kEpisode ? rate(warm, warm + kEpisode) : 0;
    lossy = false;
    const size_t from = steps.size();
    // Back: the first step from which kHeld steps deliver 90% of the clean
    // rate, no second of them less than three quarters of it (the burst of
    // what waited behind gaps alone is not).
    size_t back = 0, looked = 0;
    read_until([&] {
      const size_t n = steps.size();
      if (n == looked) return false;
      looked = n;
      for (size_t s = from; s + kHeld <= n && !back; ++s) {
        bool all = clean > 0 && rate(s, s + kHeld) >= 0.9 * clean;
        for (size_t k = s + second; k <= s + kHeld && all; ++k) all = rate(k - second, k) >= 0.75 * clean;
        if (all) back = s;
      }
      return back || n >= from + kBack + kHeld;
    });
    size_t whole = 0;
    for (size_t s = from; s < due.size() && !whole; ++s)
      if (due[s] == 0) whole = s;
    std::string after;
    for (size_t k = from + second; k <= steps.size(); k += second) {
      char one[16];
      std::snprintf(one, sizeof one, " %.1f", rate(k - second, k) * 1e-6);
      after += one;
    }
    auto secs = [&](size_t s) { return s ? static_cast<double>((s - from) * kStep.count()) / 1000.0 : -1.0; };
    std::printf(
        "clean %.1f Mbit/s, during the loss %.2f; after it no repair due at %.1f s, back at 90%% at %.1f s; "
        "Mbit/s each second after:%s\n",
        clean * 1e-6, during * 1e-6, secs(whole), secs(back), after.c_str());
    EXPECT_NE(whole, 0u) << "repairs still due " << kBack * kStep.count() / 1000 << " s after the loss";
    EXPECT_LE(whole, from + kWhole) << "repairs due until " << secs(whole) << " s after the loss";
    EXPECT_NE(back, 0u) << "not back at 90% of the rate before the loss";
    EXPECT_LE(back, from + kBack) << "back at 90% only " << secs(back) << " s after the loss";

    finish();
    EXPECT_FALSE(ended(c));
    EXPECT_FALSE(ended(child));
  }
};

// Two sessions side by side, each through its own relay with its own draw
// of losses.
TEST_F(LossEpisode, HalfLostEachWayForAMinuteThenBackAtTheRate) {
  fini_budget_ms = 6000;
  std::thread one([&] { run(1); });
  run(2);
  one.join();
  EXPECT_FALSE(log.has("Path no longer passes")) << log.all().substr(0, 20000);
}

}  // namespace
