// A session whose path changes under it: a path that stops passing the
// blocks already cut ends both sides with the reason instead of holding them
// for good, while a closed window, a lossy path of full size (however
// lossy) and an outage of one direction keep their sessions. A relay
// between client and listener drops what the path would. The protocol
// deadlines are scaled down, so seconds here stand for minutes.
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "session_helpers.h"
#include "sock.h"

using namespace sdktest;
using Clock = std::chrono::steady_clock;

namespace {

bool ended(QIO_SOCKET s) {
  tv_mutex_acquire(&s->mutex);
  const bool e = qio_flag_test(s, QIO_F_ENDED);
  tv_mutex_release(&s->mutex);
  return e;
}

// The byte at offset i of the test stream.
char pattern(uint64_t i) { return static_cast<char>((i * 131 + (i >> 13)) & 0xFF); }

// A writer of the pattern on s until stop or a failed write; sent counts
// the bytes queued, err the errno that ended it (0: stopped).
struct Writer {
  Writer(QIO_SOCKET s, const std::atomic<bool>& stop) {
    t = std::thread([this, s, &stop] {
      std::vector<char> buf(64 * 1024);
      while (!stop) {
        if (!wait_fd(qio_system_fd(s), POLLOUT, 20)) continue;
        for (size_t i = 0; i < buf.size(); ++i) buf[i] = pattern(sent + i);
        const int n = qio_send(s, buf.data(), static_cast<int>(buf.size()));
        if (n > 0) {
          sent += static_cast<uint64_t>(n);
        } else if (qio_errno() != EAGAIN) {
          err = qio_errno();
          return;
        }
      }
    });
  }
  ~Writer() { join(); }
  void join() {
    if (t.joinable()) t.join();
  }
  std::atomic<uint64_t> sent{0};
  std::atomic<int> err{0};
  std::thread t;
};

// Reads from s while more() holds or until a failed read (its errno in
// *err); checks every byte against the pattern. Bytes read so far go to got.
void read_checked(QIO_SOCKET s, std::atomic<uint64_t>& got, int* err, const std::function<bool()>& more,
                  uint64_t* mismatch) {
  std::vector<char> buf(256 * 1024);
  while (more()) {
    if (!wait_fd(qio_system_fd(s), POLLIN, 20)) continue;
    const int n = qio_recv(s, buf.data(), static_cast<int>(buf.size()));
    if (n < 0 && qio_errno() == EAGAIN) continue;
    if (n <= 0) {
      *err = n < 0 ? qio_errno() : 0;
      return;
    }
    for (int i = 0; i < n; ++i)
      if (buf[i] != pattern(got + i) && *mismatch == ~0ULL) *mismatch = got + i;
    got += static_cast<uint64_t>(n);
  }
}

class PathChange : public LibFixture {
 protected:
  // A client that reaches listener port through relay r, and its child.
  void pair_through(RelayPorts& r, QIO_SOCKET l, QIO_SOCKET* c, QIO_SOCKET* child) {
    *c = qio_socket(AF_INET, SOCK_STREAM, 6);
    sockaddr_in me = bind_loopback(*c);
    r.client(me);
    sockaddr_in to = loopback(r.port);
    ASSERT_EQ(qio_connect(*c, (sockaddr*)&to, sizeof to), 0) << qio_errno() << log.all();
    *child = accept_one(l);
    ASSERT_NE(*child, QIO_INVALID_SOCKET);
  }
};

// The relay starts dropping datagrams above `mtu` bytes (IPv4 packet size)
// after 2 MB went through, without a word (a black hole): the sender's
// full-size blocks are lost from then on while the peer still answers.
// Both ends fail their reads with ECONNRESET well before the (scaled)
// watchdog, the reason logged: the largest probe size the peer still
// answers.
struct ShrinkCase {
  const char* what;
  int mtu;
  const char* reason;
};
void PrintTo(const ShrinkCase& k, std::ostream* os) { *os << k.what; }

class PathShrinks : public PathChange, public ::testing::WithParamInterface<ShrinkCase> {};

TEST_P(PathShrinks, ATransferEndsBothSidesWithTheReason) {
  const ShrinkCase& k = GetParam();
  fini_budget_ms = 6000;
  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);
  RelayPorts relay(port);
  std::atomic<int> mtu{0};
  std::atomic<bool> stop_relay{false};
  auto fits = [&](const uint8_t*, ssize_t n) { return mtu == 0 || n + 28 <= mtu; };
  std::thread pump([&] { relay.pump(stop_relay, fits, fits); });
  QIO_SOCKET c = nullptr, child = nullptr;
  ASSERT_NO_FATAL_FAILURE(pair_through(relay, l, &c, &child));
  // Watchdog 12 s, path check after 1 s of stall, 0.8 s of probing.
  qio_test_set_deadline_scale(1, 5);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> got{0};
  int rerr = -1;
  uint64_t mismatch = ~0ULL;
  Clock::time_point dropped{};
  {
    Writer w(c, stop);
    read_checked(
        child, got, &rerr, [&] { return got < (2u << 20); }, &mismatch);
    mtu = k.mtu;
    dropped = Clock::now();
    read_checked(
        child, got, &rerr, [&] { return Clock::now() - dropped < std::chrono::seconds(30); }, &mismatch);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - dropped).count();
    // The writer's side fails too (its session is over).
    for (auto end = Clock::now() + std::chrono::seconds(10); w.err == 0 && Clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    EXPECT_EQ(rerr, ECONNRESET) << log.all().substr(0, 20000);
    EXPECT_NE(w.err.load(), 0);
    EXPECT_LT(took, 12000) << "ended by the watchdog, not the path check";
    RecordProperty("end_after_drop_ms", std::to_string(took));
  }
  EXPECT_EQ(mismatch, ~0ULL) << "bytes arrived wrong";
  EXPECT_TRUE(log.has(k.reason)) << log.all().substr(0, 20000);
  EXPECT_FALSE(log.has("Connection timed out after"));
  for (auto end = Clock::now() + std::chrono::seconds(10); !(ended(c) && ended(child)) && Clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ended(c));
  EXPECT_TRUE(ended(child));
  qio_close(c);
  qio_close(child);
  qio_close(l);
  stop_relay = true;
  pump.join();
}

INSTANTIATE_TEST_SUITE_P(
    BlackHoles, PathShrinks,
    ::testing::Values(
        ShrinkCase{"To1400", 1400,
                   "Path no longer passes 1492-byte datagrams (the peer answers 1006-byte ones)"},
        ShrinkCase{"To1000", 1000,
                   "Path no longer passes 1492-byte datagrams (the peer answers 508-byte ones)"},
        // Below every probing size: the smallest probe (88 bytes) tells.
        ShrinkCase{"To200", 200,
                   "Path no longer passes 1492-byte datagrams (the peer answers 88-byte ones)"}),
    [](const auto& info) { return std::string(info.param.what); });

// Sessions whose low mark stands still for reasons other than the path keep
// going: a reader that stops for 90 (scaled) seconds while its writer fills
// the window, then reads everything; a path of full size that loses 30% of
// the datagrams each way. The check probes the path (and finds it whole)
// without ending either.
struct KeptCase {
  const char* what;
  int loss_percent;
  int pause_ms;
};

void PrintTo(const KeptCase& k, std::ostream* os) { *os << k.what; }

class PathKept : public PathChange, public ::testing::WithParamInterface<KeptCase> {};

TEST_P(PathKept, TheSessionCarriesOnWhole) {
  const KeptCase& k = GetParam();
  fini_budget_ms = 6000;
  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);
  RelayPorts relay(port);
  std::mt19937 rng(7);
  std::atomic<bool> stop_relay{false};
  std::atomic<bool> lossy{false};
  // Only the pump thread draws from rng.
  auto pass = [&](const uint8_t*, ssize_t) {
    return !lossy || static_cast<int>(rng() % 100) >= k.loss_percent;
  };
  std::thread pump([&] { relay.pump(stop_relay, pass, pass); });
  QIO_SOCKET c = nullptr, child = nullptr;
  ASSERT_NO_FATAL_FAILURE(pair_through(relay, l, &c, &child));
  if (k.pause_ms) {
    // The window closes with blocks out: narrower than what the peer's
    // sender may have out (as a peer with a larger send budget has), and
    // no slowing down for the reader's absence, so the writer fills it
    // and what it sends beyond is refused and stays unacknowledged. (The
    // receiver otherwise slows the sender before its window fills, and
    // hears every block it gets within a few ms: nothing stalls.)
    auto started = [&] {
      tv_mutex_acquire(&child->mutex);
      const bool up = rx_started(&child->rx);
      tv_mutex_release(&child->mutex);
      return up;
    };
    for (auto end = Clock::now() + std::chrono::seconds(10); !started() && Clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(started());
    stream_set_rx_cover(&child->stream, 0);
    tv_mutex_acquire(&child->mutex);
    child->io.io_ctx.threshold = 1e9f;
    tv_mutex_release(&child->mutex);
  }
  // Watchdog 2 s, path check after 167 ms of stall, 133 ms of probing.
  qio_test_set_deadline_scale(1, 30);
  lossy = true;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> got{0};
  int rerr = 0;
  uint64_t mismatch = ~0ULL;
  uint64_t sent = 0;
  // The child holds half its receive window unread: from there on its
  // receiver slows the peer down to nothing. That half in bytes, else 0.
  auto half_full = [&]() -> uint64_t {
    tv_mutex_acquire(&child->stream.mutex);
    const qio_stream& st = child->stream;
    const uint64_t half =
        st.ring.base >= st.rx_next + st.half_window ? uint64_t{st.half_window} * st.rx_block : 0;
    tv_mutex_release(&child->stream.mutex);
    return half;
  };
  uint64_t window = 0;
  {
    Writer w(c, stop);
    if (k.pause_ms) {
      // The reader stays away until the window has closed, then for the
      // pause with the low mark standing still, and until the check has
      // found the path whole (a loaded machine fills the window slowly).
      const auto end = Clock::now() + std::chrono::seconds(60);
      while ((window = half_full()) == 0 && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_NE(window, 0u) << "the window never closed: " << w.sent << " bytes sent";
      const auto paused = Clock::now() + std::chrono::milliseconds(k.pause_ms);
      while ((Clock::now() < paused || !log.has("tx path passes 1492-byte datagrams")) && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto start = Clock::now();
    read_checked(
        child, got, &rerr,
        [&] { return got < (4u << 20) && Clock::now() - start < std::chrono::seconds(60); }, &mismatch);
    stop = true;
    w.join();
    sent = w.sent;
    EXPECT_EQ(w.err.load(), 0) << log.all().substr(0, 20000);
  }
  EXPECT_GE(sent, window) << "half a window's worth of bytes was written";
  read_checked(
      child, got, &rerr, [&] { return got < sent; }, &mismatch);
  EXPECT_EQ(got.load(), sent);
  EXPECT_EQ(rerr, 0);
  EXPECT_EQ(mismatch, ~0ULL);
  EXPECT_FALSE(ended(c));
  EXPECT_FALSE(ended(child));
  if (k.pause_ms) {
    EXPECT_TRUE(log.has("tx path passes 1492-byte datagrams")) << "the check never ran";
  }
  EXPECT_FALSE(log.has("Path no longer passes")) << log.all().substr(0, 20000);
  EXPECT_FALSE(log.has("Connection timed out after"));
  qio_test_set_deadline_scale(1, 1);
  lossy = false;  // the close exchange crosses the relay too
  qio_close(c);
  qio_close(child);
  qio_close(l);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop_relay = true;
  pump.join();
}

INSTANTIATE_TEST_SUITE_P(StalledOrLossy, PathKept,
                         ::testing::Values(KeptCase{"ReaderStopsFor90s", 0, 3000},
                                           KeptCase{"Loss30Percent", 30, 0}),
                         [](const auto& info) { return std::string(info.param.what); });

// Losses that do not depend on size, while writers keep their windows
// full: half of the datagrams each way lost for 120 (scaled) seconds on
// four sessions at once (each check is a draw; a session alone might pass
// by luck), or one direction (the data's) dropped whole for 15 while the
// other works (a route flap). Full-size probes are lost as often as small
// ones, or all of them are: no evidence of a shrunk path, and no session is
// ended (silence is the watchdog's, and the peer's datagrams keep coming).
struct EpisodeCase {
  const char* what;
  int up_loss;    // percent of the writers' datagrams lost
  int down_loss;  // percent of the readers'
  int seconds;    // of protocol time
  uint32_t scale;
  int sessions;
};
void PrintTo(const EpisodeCase& k, std::ostream* os) { *os << k.what; }

class LossEpisode : public PathChange, public ::testing::WithParamInterface<EpisodeCase> {};

TEST_P(LossEpisode, EndsNoSession) {
  const EpisodeCase& k = GetParam();
  fini_budget_ms = 6000;
  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);
  std::atomic<bool> stop_relays{false}, lossy{false}, stop{false};
  // One relay, writer and checked reader per session; each pump thread
  // alone draws from its own generators.
  struct Session {
    std::unique_ptr<RelayPorts> relay;
    std::thread pump, reader;
    QIO_SOCKET c = nullptr, child = nullptr;
    std::unique_ptr<Writer> writer;
    std::atomic<uint64_t> got{0};
    int rerr = 0;
    uint64_t mismatch = ~0ULL;
  };
  std::vector<Session> ss(k.sessions);
  for (int i = 0; i < k.sessions; ++i) {
    Session& x = ss[i];
    x.relay = std::make_unique<RelayPorts>(port);
    x.pump = std::thread([&, i] {
      std::mt19937 up_rng(11 + i), down_rng(101 + i);
      auto up = [&](const uint8_t*, ssize_t) {
        return !lossy || static_cast<int>(up_rng() % 100) >= k.up_loss;
      };
      auto down = [&](const uint8_t*, ssize_t) {
        return !lossy || static_cast<int>(down_rng() % 100) >= k.down_loss;
      };
      ss[i].relay->pump(stop_relays, up, down);
    });
    pair_through(*x.relay, l, &x.c, &x.child);
    if (HasFatalFailure()) break;
  }
  if (HasFatalFailure()) {
    // Not every session came up: the relays stop before the test ends.
    stop_relays = true;
    for (Session& x : ss) {
      if (x.pump.joinable()) x.pump.join();
      if (x.c) qio_close(x.c);
      if (x.child) qio_close(x.child);
    }
    qio_close(l);
    return;
  }
  qio_test_set_deadline_scale(1, k.scale);
  for (Session& x : ss) {
    x.writer = std::make_unique<Writer>(x.c, stop);
    x.reader = std::thread([&x, &stop] {
      read_checked(
          x.child, x.got, &x.rerr, [&] { return !stop; }, &x.mismatch);
    });
  }
  // Every session has at least that many bytes, or one ended (no use
  // waiting longer).
  auto each_got = [&](uint64_t at_least) {
    for (const Session& x : ss)
      if (ended(x.c) || ended(x.child)) return true;
    for (const Session& x : ss)
      if (x.got < at_least) return false;
    return true;
  };
  for (auto end = Clock::now() + std::chrono::seconds(30); !each_got(1u << 20) && Clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  lossy = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(1000LL * k.seconds / k.scale));
  lossy = false;
  // Still the same sessions afterwards: more of each stream comes, in order.
  uint64_t most = 0;
  for (const Session& x : ss) most = std::max<uint64_t>(most, x.got);
  for (auto end = Clock::now() + std::chrono::seconds(30);
       !each_got(most + (256u << 10)) && Clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop = true;
  for (Session& x : ss) {
    x.writer->join();
    x.reader.join();
    EXPECT_EQ(x.writer->err.load(), 0);
    EXPECT_EQ(x.rerr, 0);
    EXPECT_EQ(x.mismatch, ~0ULL);
    EXPECT_GE(x.got.load(), most) << "the session stopped moving";
    EXPECT_FALSE(ended(x.c));
    EXPECT_FALSE(ended(x.child));
  }
  RecordProperty("checks", std::to_string(log.count("probing the path")));
  EXPECT_FALSE(log.has("Path no longer passes")) << log.all().substr(0, 20000);
  EXPECT_FALSE(log.has("Connection timed out after"));
  qio_test_set_deadline_scale(1, 1);
  for (Session& x : ss) {
    qio_close(x.c);
    qio_close(x.child);
  }
  qio_close(l);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop_relays = true;
  for (Session& x : ss) x.pump.join();
}

INSTANTIATE_TEST_SUITE_P(SizeBlind, LossEpisode,
                         ::testing::Values(EpisodeCase{"HalfEachWayFor120s", 50, 50, 120, 30, 4},
                                           EpisodeCase{"DataWayDroppedFor15s", 100, 0, 15, 2, 1}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
