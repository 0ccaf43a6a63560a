// Tests of connection initiation: probe, ack and stop layouts against the
// independent encoder, the probing schedule, conclusions from acks (path
// MTU and base RTT, with 32-bit tick wrap), the stop exchange, foreign
// sources, and a whole session over a loopback whose MTU is 1280 (the
// 1492-byte probes fail with EMSGSIZE and count as lost); probes at a
// high rate still a tick apart.
#include "connini.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "golden.h"
#include "log_capture.h"
#include "platform.h"
#include "quibio.h"
#include "records.h"
#include "send_pass.h"
#include "sock.h"

namespace {

using Bytes = std::vector<uint8_t>;
const char* const kUuid = "123e4567-e89b-12d3-a456-426614174000";

Bytes bytes_of(const cmn_dg* dg) { return Bytes(dg->start, dg->wpos); }

TEST(ConniniLayout, PacketsMatchTheIndependentEncoder) {
  auto g = sdktest::pkt_cases();
  ASSERT_FALSE(g.empty()) << "golden_pkt.py did not run";
  cmn_dg* dg = cmn_dg_alloc_raw(nullptr, 'a', 1492);

  uint32_t len = connini_probe_len(1006, 28, false);
  EXPECT_EQ(len, 978u);
  ASSERT_EQ(connini_build_probe(dg, 7, 1006, 0xFFFFFFF0u, 0, kUuid, len), 0);
  EXPECT_EQ(bytes_of(dg), g["a_1006_v4"]);

  // Sealed: the 24-byte trailer brings the IP packet back to 508.
  len = connini_probe_len(508, 48, true);
  EXPECT_EQ(len + 24 + 48, 508u);
  ASSERT_EQ(connini_build_probe(dg, 8, 508, 12345, 1492, kUuid, len), 0);
  EXPECT_EQ(bytes_of(dg), g["a_508_v6_sealed"]);

  uint8_t probe_4_12[8];
  cmn_put_u32(probe_4_12, 7);
  cmn_put_u32(probe_4_12 + 4, 1006);
  cmn_dg_reinit(dg, 'c');
  ASSERT_EQ(connini_build_ack(dg, probe_4_12, 0xFFFFFFF0u, 1492, kUuid), 0);
  EXPECT_EQ(bytes_of(dg), g["c"]);

  cmn_dg_reinit(dg, 'H');
  ASSERT_EQ(connini_build_stop(dg, 'H', 2, 1492, 17), 0);
  EXPECT_EQ(bytes_of(dg), g["H"]);
  cmn_dg_reinit(dg, 'I');
  ASSERT_EQ(connini_build_stop(dg, 'I', 0, 1006, 3), 0);
  EXPECT_EQ(bytes_of(dg), g["I"]);
  cmn_dg_free(dg);
}

TEST(ConniniMath, ProbeGapsAndLengths) {
  const uint32_t gaps[] = {119, 80, 40, 23};
  for (int i = 0; i < CONNINI_SIZES; i++)
    EXPECT_EQ(connini_probe_gap(MTU_TABLE[i], 100), gaps[i]) << MTU_TABLE[i];
  // Under a millisecond on the wire: still a tick.
  EXPECT_EQ(connini_probe_gap(296, 2368), 1u);
  EXPECT_EQ(connini_probe_gap(296, 2369), 1u);
  EXPECT_EQ(connini_probe_gap(1492, 11937), 1u);
  EXPECT_EQ(connini_probe_gap(1492, 2000000000), 1u);
  for (uint32_t size : MTU_TABLE) {
    EXPECT_EQ(connini_probe_len(size, 28, false), size - 28);
    EXPECT_EQ(connini_probe_len(size, 28, true) + 24 + 28, size);
    EXPECT_EQ(connini_probe_len(size, 0, false), size);
  }
}

// Round trips across the 32-bit wrap of the tick (49.7 days of uptime).
TEST(ConniniMath, RoundTripIsModulo32Bits) {
  const struct {
    uint32_t ack, echo, rtt;
  } cases[] = {
      {1005, 1000, 5},
      {4, 0xFFFFFFFCu, 8},  // wrapped between probe and ack
      {0, 0xFFFFFFFFu, 1},
      {1000, 0, CONNINI_RTT_NONE},     // no usable echo
      {1000, 1000, 1},                 // back within the same millisecond
      {1000, 1001, CONNINI_RTT_NONE},  // from the future
      {0x90000000u, 0x00000010u, CONNINI_RTT_NONE},
  };
  for (const auto& c : cases) EXPECT_EQ(connini_rtt(c.ack, c.echo), c.rtt) << c.ack << " " << c.echo;
}

// ---- A whole session where the path is smaller than the largest probe ----

// The loopback's MTU (and up) in this thread's network namespace; false
// when it cannot be set.
bool set_lo_mtu(int mtu) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  strcpy(ifr.ifr_name, "lo");
  ifr.ifr_mtu = mtu;
  bool ok = ioctl(fd, SIOCSIFMTU, &ifr) == 0;
  ioctl(fd, SIOCGIFFLAGS, &ifr);
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}

// Results are read under each socket's mutex, as the threads write them.
template <class F>
auto read_locked(QIO_SOCKET x, F f) {
  tv_mutex_acquire(&x->mutex);
  auto v = f(x);
  tv_mutex_release(&x->mutex);
  return v;
}

// A session to listener l (at `where`): the client and its accepted child,
// or a null child.
std::pair<QIO_SOCKET, QIO_SOCKET> session_to(QIO_SOCKET l, const sockaddr_storage& where) {
  QIO_SOCKET cl = qio_socket(AF_INET, SOCK_STREAM, 6);
  if (qio_connect(cl, reinterpret_cast<const sockaddr*>(&where), sizeof(sockaddr_in)) != 0)
    return {cl, nullptr};
  QIO_SOCKET child = QIO_INVALID_SOCKET;
  for (int i = 0; i < 200 && !child; i++) {
    child = qio_accept(l, nullptr, nullptr);
    if (!child) usleep(10000);
  }
  // The server concludes its own direction the same way; its stop ack is
  // on the way once the client's connect has returned (10 s: a loaded
  // machine).
  for (int i = 0;
       child && i < 1000 && !read_locked(child, [](QIO_SOCKET x) { return x->connini.stop_acked; }); i++)
    usleep(10000);
  return {cl, child};
}

QIO_SOCKET loopback_listener(sockaddr_storage* where) {
  QIO_SOCKET l = qio_socket(AF_INET, SOCK_STREAM, 6);
  sockaddr_storage a = sdktest::v4("127.0.0.1", 0);
  if (qio_bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in)) != 0 || qio_listen(l) != 0)
    return nullptr;
  unsigned wl = sizeof *where;
  qio_getname(l, reinterpret_cast<sockaddr*>(where), &wl);
  return l;
}

// Both directions of a session concluded `pmtu`.
bool concluded(QIO_SOCKET cl, QIO_SOCKET child, uint32_t pmtu) {
  return read_locked(cl,
                     [&](QIO_SOCKET x) { return x->connini.pmtu == pmtu && x->connini.peer_pmtu == pmtu; }) &&
         read_locked(child, [&](QIO_SOCKET x) { return x->connini.pmtu == pmtu; });
}

// Runs in a child process with a network namespace of its own whose
// loopback has an MTU of 1280. Exit status: 0 ok, 77 no namespace, else
// the step that failed.
int run_small_mtu_session() {
  if (unshare(CLONE_NEWNET) != 0 || !set_lo_mtu(1280)) return 77;
  sockaddr_storage where{};
  QIO_SOCKET l = loopback_listener(&where);
  if (!l) return 2;
  auto [cl, child] = session_to(l, where);
  if (!child) return 4;
  int rc = 0;
  if (!concluded(cl, child, 1006)) rc = 5;
  if (read_locked(cl, [](QIO_SOCKET x) { return x->out_payload; }) != 1006 - 28) rc = 7;
  qio_close(cl);
  qio_close(child);
  qio_close(l);
  return rc;
}

// Runs in a child process with a network namespace of its own: session A
// concludes 1492 on a loopback of 1500, and its server side (sending
// through the listener's socket) keeps sending while the loopback shrinks
// to 1280. A's data goes on in fragments; session B, set up on the same
// listener meanwhile, still concludes 1006 both ways: its probes leave
// whole. Exit status as above.
int run_probes_beside_fragmented_data() {
  if (unshare(CLONE_NEWNET) != 0 || !set_lo_mtu(1500)) return 77;
  sockaddr_storage where{};
  QIO_SOCKET l = loopback_listener(&where);
  if (!l) return 2;
  auto [a_cl, a_child] = session_to(l, where);
  if (!a_child) return 3;
  if (!concluded(a_cl, a_child, 1492)) return 4;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> got{0};
  std::thread sender([&, a_child = a_child] {
    std::vector<char> buf(64 * 1024, 'x');
    while (!stop)
      if (qio_send(a_child, buf.data(), static_cast<int>(buf.size())) < 0) usleep(1000);
  });
  std::thread reader([&, a_cl = a_cl] {
    std::vector<char> buf(256 * 1024);
    while (!stop) {
      const int n = qio_recv(a_cl, buf.data(), static_cast<int>(buf.size()));
      if (n > 0)
        got += static_cast<uint64_t>(n);
      else
        usleep(1000);
    }
  });
  int rc = 0;
  for (int i = 0; i < 2000 && got < (2u << 20); i++) usleep(10000);
  if (got < (2u << 20)) rc = 5;
  if (rc == 0 && !set_lo_mtu(1280)) rc = 6;
  const uint64_t at_drop = got;
  auto [b_cl, b_child] = session_to(l, where);
  if (rc == 0 && !b_child) rc = 7;
  if (rc == 0 && !concluded(b_cl, b_child, 1006)) rc = 8;
  // A's data after the drop: 2 MB within 20 s (it stalled at once when the
  // shared socket kept every datagram whole).
  for (int i = 0; rc == 0 && i < 2000 && got < at_drop + (2u << 20); i++) usleep(10000);
  if (rc == 0 && got < at_drop + (2u << 20)) rc = 9;
  stop = true;
  sender.join();
  reader.join();
  for (QIO_SOCKET x : {a_cl, a_child, b_cl, b_child})
    if (x) qio_close(x);
  qio_close(l);
  return rc;
}

// Runs `body` in a forked child with the library started there: its exit
// status (77: skipped). The child's log goes to stderr on a failure.
int in_child(int (*body)()) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    sdktest::LogCapture trace;
    qio_lib_init();
    int rc = body();
    // What each side probed and concluded, for the failure report.
    if (rc && rc != 77) fprintf(stderr, "%s", trace.all().c_str());
    _exit(rc);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(ConniniSession, OversizedProbesCountAsLostOnASmallPath) {
  // The child starts the library itself; a fork copies only the calling
  // thread, so the parent must not have started it yet.
  if (qio_global_mgr()) GTEST_SKIP() << "library already running in this process";
  const int rc = in_child(run_small_mtu_session);
  if (rc == 77) GTEST_SKIP() << "no network namespace available";
  EXPECT_EQ(rc, 0);
}

TEST(ConniniSession, ProbesConcludeThePathBesideDataInFragmentsOnOneListener) {
  if (qio_global_mgr()) GTEST_SKIP() << "library already running in this process";
  const int rc = in_child(run_probes_beside_fragmented_data);
  if (rc == 77) GTEST_SKIP() << "no network namespace available";
  EXPECT_EQ(rc, 0);
}

// Over IPv6 loopback both directions conclude at 1492 and size their
// blocks with the 48-byte IPv6 and UDP headers.
TEST(ConniniSession, Ipv6LoopbackSizesBlocksForItsHeaders) {
  qio_lib_init();
  QIO_SOCKET l = qio_socket(AF_INET6, SOCK_STREAM, 6);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  ASSERT_EQ(qio_bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(qio_listen(l), 0);
  sockaddr_storage where{};
  unsigned wl = sizeof where;
  ASSERT_EQ(qio_getname(l, reinterpret_cast<sockaddr*>(&where), &wl), 0);
  QIO_SOCKET cl = qio_socket(AF_INET6, SOCK_STREAM, 6);
  ASSERT_EQ(qio_connect(cl, reinterpret_cast<sockaddr*>(&where), sizeof(sockaddr_in6)), 0);
  tv_mutex_acquire(&cl->mutex);
  EXPECT_EQ(cl->hdr_size, 48u);
  EXPECT_EQ(cl->connini.pmtu, 1492u);
  EXPECT_EQ(cl->connini.peer_pmtu, 1492u);
  EXPECT_EQ(cl->out_payload, 1492u - 48);
  EXPECT_EQ(cl->in_payload, 1492u - 48);
  tv_mutex_release(&cl->mutex);
  QIO_SOCKET child = QIO_INVALID_SOCKET;
  for (int i = 0; i < 200 && !child; i++) {
    child = qio_accept(l, nullptr, nullptr);
    if (!child) usleep(10000);
  }
  ASSERT_NE(child, QIO_INVALID_SOCKET);
  qio_close(cl);
  qio_close(child);
  qio_close(l);
}

// ---- Behaviour on real socket records ----

class LibEnv : public ::testing::Environment {
 public:
  void TearDown() override { qio_lib_fini(); }
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new LibEnv);

class Connini : public ::testing::Test {
 protected:
  void SetUp() override {
    qio_lib_init();
    s = qio_socket(AF_INET, SOCK_STREAM, 6);
    ASSERT_NE(s, nullptr);
    // The manager skips an ended socket's timers: the test drives them.
    qio_flag_set(s, QIO_F_ENDED);
    cmn_dg_list_init(&replies);
    tv_mutex_acquire(&s->mutex);
    s->hdr_size = 28;
    c = &s->connini;
    c->uuid = kUuid;
    c->state |= CONNINI_F_RUNNING;
    c->probe_rate = 100;
  }
  void TearDown() override {
    connini_stop(c);
    tv_mutex_release(&s->mutex);
    cmn_dg_list_free(&replies);
    qio_close(s);
  }
  cmn_dg* rx(const Bytes& b, uint64_t tick, const sockaddr_storage* from = nullptr) {
    cmn_dg* dg = cmn_dg_alloc_raw(s, 0, 1492);
    cmn_dg_put(dg, b.data(), static_cast<uint32_t>(b.size()));
    dg->rx_tick = tick;
    dg->rx_time.tv_sec = static_cast<time_t>(tick / 1000);
    dg->rx_time.tv_usec = static_cast<suseconds_t>(tick % 1000 * 1000);
    if (from) dg->addr = *from;
    return dg;
  }
  void feed(const Bytes& b, uint64_t tick, const sockaddr_storage* from = nullptr) {
    cmn_dg* dg = rx(b, tick, from);
    connini_handle_pkt(c, &replies, dg);
    cmn_dg_free(dg);
  }
  std::vector<Bytes> take() {
    std::vector<Bytes> out;
    while (cmn_dg* dg = cmn_dg_list_pop(&replies)) {
      out.push_back(bytes_of(dg));
      cmn_dg_free(dg);
    }
    return out;
  }
  static Bytes ack(uint32_t seq, uint32_t size, uint32_t echo, uint32_t reported, const char* uuid = kUuid) {
    cmn_dg* dg = cmn_dg_alloc_raw(nullptr, 'c', 60);
    uint8_t b[8];
    cmn_put_u32(b, seq);
    cmn_put_u32(b + 4, size);
    connini_build_ack(dg, b, echo, reported, uuid);
    Bytes out = bytes_of(dg);
    cmn_dg_free(dg);
    return out;
  }
  static Bytes probe(uint32_t seq, uint32_t size, uint32_t tick, const char* uuid = kUuid) {
    cmn_dg* dg = cmn_dg_alloc_raw(nullptr, 'a', 1492);
    connini_build_probe(dg, seq, size, tick, 0, uuid, connini_probe_len(size, 28, false));
    Bytes out = bytes_of(dg);
    cmn_dg_free(dg);
    return out;
  }
  static Bytes stop(uint8_t type, uint32_t seq, uint32_t pmtu, uint32_t brtt) {
    cmn_dg* dg = cmn_dg_alloc_raw(nullptr, type, 14);
    connini_build_stop(dg, type, seq, pmtu, brtt);
    Bytes out = bytes_of(dg);
    cmn_dg_free(dg);
    return out;
  }
  qio_sock* s = nullptr;
  quib_connini* c = nullptr;
  cmn_dg_list replies;
  sdktest::LogCapture logs;
};

TEST_F(Connini, EachSizeIsProbedThreeTimesInTableOrder) {
  std::vector<uint32_t> sizes;
  for (int i = 0; i < 14; i++) {
    connini_handle_tmr(c, &replies, &c->timer);
    auto out = take();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0][0], 'a');
    uint32_t size = cmn_get_u32(out[0].data() + 8);
    EXPECT_EQ(out[0].size(), size - 28);  // the IP packet is the table size
    EXPECT_EQ(cmn_get_u32(out[0].data() + 4), static_cast<uint32_t>(i));
    sizes.push_back(size);
  }
  const std::vector<uint32_t> want = {1492, 1492, 1492, 1006, 1006, 1006, 508,
                                      508,  508,  296,  296,  296,  1492, 1492};
  EXPECT_EQ(sizes, want);

  // The first packet from the peer rewinds to 1492.
  feed(ack(0, 508, 0, 0), 1);
  connini_handle_tmr(c, &replies, &c->timer);
  auto out = take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(cmn_get_u32(out[0].data() + 8), 1492u);
}

TEST_F(Connini, SealedProbesFillTheTableSizeAndLeaveTrailerRoom) {
  qio_flag_set(s, QIO_F_ENCRYPTED);
  connini_handle_tmr(c, &replies, &c->timer);
  // Sealing appends its trailer in place: the buffer must have the room.
  ASSERT_FALSE(cmn_dg_list_empty(&replies));
  const cmn_dg* dg = cmn_dg_of(replies.head.next);
  EXPECT_GE(dg->end - dg->wpos, 24);
  auto out = take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size() + 24 + 28, 1492u);
  qio_flag_clr(s, QIO_F_ENCRYPTED);
}

TEST_F(Connini, ServerSendsNoProbeBeforeTheClientsFirst) {
  qio_flag_set(s, QIO_F_SERVER);
  c->deadline = 0;
  connini_handle_tmr(c, &replies, &c->timer);
  EXPECT_TRUE(take().empty());
  feed(probe(0, 1492, 77), 100);
  auto out = take();
  ASSERT_EQ(out.size(), 1u);  // the ack
  EXPECT_EQ(out[0][0], 'c');
  connini_handle_tmr(c, &replies, &c->timer);
  out = take();
  ASSERT_EQ(out.size(), 1u);  // now it probes, from 1492
  EXPECT_EQ(out[0][0], 'a');
  EXPECT_EQ(cmn_get_u32(out[0].data() + 8), 1492u);
  qio_flag_clr(s, QIO_F_SERVER);
}

TEST_F(Connini, FirstAckReporting1492ConcludesAtOnce) {
  feed(ack(0, 1492, 1000, 1492), 1012);
  EXPECT_TRUE(c->concluded);
  EXPECT_EQ(c->pmtu, 1492u);
  EXPECT_EQ(c->brtt, 12u);
  EXPECT_TRUE(logs.has("connini concludes mtu after receiving 1 ACK packets. pmtu=1492B brtt=12ms", 5));
  // Later acks are ignored; the timer now sends the stop.
  feed(ack(1, 1492, 1000, 1492), 1013);
  EXPECT_EQ(c->acks, 1u);
  connini_handle_tmr(c, &replies, &c->timer);
  auto out = take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], stop('H', 0, 1492, 12));
}

// The probe was sent just before the low 32 bits of the tick wrapped.
TEST_F(Connini, BaseRttSurvivesTheTickWrap) {
  const uint64_t ack_tick = (1ULL << 32) + 3;
  feed(ack(0, 1492, 0xFFFFFFFBu, 1492), ack_tick);
  EXPECT_TRUE(c->concluded);
  EXPECT_EQ(c->brtt, 8u);
}

TEST_F(Connini, OnlySmallProbesArriveAfter24Acks) {
  // Acks of 508-byte probes with round trips 9, 8, 7, ... and a few of
  // 296 with shorter ones that must not win over the larger size.
  for (uint32_t i = 0; i < 23; i++) {
    feed(ack(i, 508, 1000, 0), 1000 + 9 + (i % 5));
    feed(ack(100 + i, 296, 1000, 0), 1001);
    if (c->concluded) break;
  }
  ASSERT_TRUE(c->concluded);
  EXPECT_EQ(c->acks, 24u);
  EXPECT_EQ(c->pmtu, 508u);
  EXPECT_EQ(c->brtt, 9u);
}

// On a LAN or loopback most acks come back within the tick that sent the
// probe: they still prove the size got through.
TEST_F(Connini, AcksWithinTheSendingTickCountTheirSize) {
  for (uint32_t i = 0; i < 12; i++) {
    feed(ack(i, 1006, 2000 + i, 0), 2000 + i);
    feed(ack(100 + i, 508, 2000 + i, 0), 2001 + i);
  }
  ASSERT_TRUE(c->concluded);
  EXPECT_EQ(c->pmtu, 1006u);
  EXPECT_EQ(c->brtt, 1u);
}

// On a path below the larger sizes: an ack saying that the peer had
// received no 1492-byte probe, for a probe sent after a run of three of
// every size larger than the one answered, concludes at once; an ack of an
// earlier probe waits for the 24th.
TEST_F(Connini, SmallerSizeConcludesOnceTheLargerRunsWentUnanswered) {
  struct Case {
    int probes;      // sent: 1492 x3, 1006 x3, 508 ...
    uint32_t acked;  // the acked probe's number
    uint32_t size;
    uint32_t pmtu;  // concluded; 0 not yet
  } cases[] = {
      {4, 3, 1006, 1006},  // the first 1006 after three 1492s
      {4, 1, 1006, 0},     // numbered inside the run of 1492s
      {7, 6, 508, 508},    // 1006 lost as well
      {7, 4, 1006, 1006},  // a 1006 ack that came late still stands first
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.acked);
    connini_reset(c);
    c->uuid = kUuid;
    c->state |= CONNINI_F_RUNNING;
    c->probe_rate = 100;
    for (int i = 0; i < k.probes; i++) connini_handle_tmr(c, &replies, &c->timer);
    take();
    feed(ack(k.acked, k.size, 500, 0), 509);
    EXPECT_EQ(c->concluded, k.pmtu != 0);
    if (k.pmtu) {
      EXPECT_EQ(c->pmtu, k.pmtu);
      EXPECT_EQ(c->brtt, 9u);
      EXPECT_EQ(c->acks, 1u);
    }
  }
}

TEST_F(Connini, NoUsableEchoConcludesWithZeros) {
  for (uint32_t i = 0; i < 24; i++) feed(ack(i, 1006, 0, 0), 2000 + i);
  ASSERT_TRUE(c->concluded);
  EXPECT_EQ(c->pmtu, 0u);
  EXPECT_EQ(c->brtt, 0u);
}

TEST_F(Connini, ForeignOrMalformedAcksAreDropped) {
  feed(ack(0, 1492, 1000, 1492, "00000000-e89b-12d3-a456-426614174000"), 1010);
  feed(ack(0, 1492, 1000, 1006), 1010);
  Bytes cut = ack(0, 1492, 1000, 1492);
  cut.resize(40);
  feed(cut, 1010);
  EXPECT_FALSE(c->concluded);
  EXPECT_EQ(c->acks, 0u);
  EXPECT_TRUE(logs.has("connini peer sent invalid pmtu conclusion 1006", 1));
  // Rejections 1 and 2 are logged, the 3rd is not (powers of two).
  EXPECT_EQ(logs.count("connini received improper probe message", 1), 2);
}

TEST_F(Connini, RepeatedRejectionsAreLoggedAtPowersOfTwo) {
  for (int i = 0; i < 9; i++) feed(probe(i, 1006, 10, "not-our-session"), 10);
  EXPECT_EQ(logs.count("connini error parsing pmtu_brtt_probe message", 1), 4);  // 1 2 4 8
  EXPECT_EQ(c->rejects, 9u);
  EXPECT_TRUE(take().empty());
}

TEST_F(Connini, ProbesAreAnsweredOnlyWithTheRightUuid) {
  feed(probe(5, 1006, 4242, "not-our-session"), 10);
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(logs.has("connini error parsing pmtu_brtt_probe message", 1));

  feed(probe(5, 1006, 4242), 10);
  auto out = take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], ack(5, 1006, 4242, 0));  // no 1492 seen: its own tick

  feed(probe(6, 1492, 5000), 20);
  out = take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], ack(6, 1492, 5000, 1492));
  EXPECT_EQ(c->peer_pmtu, 1492u);

  // A smaller probe within a second echoes the big one's tick; later, 0.
  feed(probe(7, 508, 5100), 500);
  out = take();
  EXPECT_EQ(out[0], ack(7, 508, 5000, 1492));
  feed(probe(8, 508, 7000), 1021);
  out = take();
  EXPECT_EQ(out[0], ack(8, 508, 0, 1492));
}

TEST_F(Connini, StopExchangeLatchesAndKeepsTheFirstValues) {
  feed(stop('H', 0, 1006, 14), 10);
  EXPECT_EQ(c->report, unsigned(CONNINI_R_READ));
  auto out = take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], stop('I', 0, 1006, 14));
  EXPECT_TRUE(logs.has("connini read-ready pmtu=1006B brtt=14ms", 4));

  feed(stop('H', 1, 1492, 20), 20);
  out = take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], stop('I', 0, 1006, 14));  // the same answer
  EXPECT_EQ(c->peer_pmtu, 1006u);
  EXPECT_EQ(c->peer_brtt, 14u);
  EXPECT_TRUE(logs.has("connini peer reported conflicting pMTU prev:1006 new:1492", 1));
  EXPECT_TRUE(logs.has("connini peer reported conflicting brtt prev:14 new:20", 1));

  c->report = 0;
  c->concluded = true;
  c->pmtu = 1492;
  c->brtt = 3;
  feed(stop('I', 0, 0, 0), 30);
  EXPECT_EQ(c->report, unsigned(CONNINI_R_WRITE | CONNINI_R_DUPLEX));
  EXPECT_TRUE(logs.has("connini write-ready pmtu=1492B brtt=3ms", 4));
  c->report = 0;
  feed(stop('I', 0, 0, 0), 40);  // a repeated ack reports nothing new
  EXPECT_EQ(c->report, 0u);
}

// The receiver keeps the peer's base RTT as a float and reads it back as
// 32 bits: a stop claiming ~2^32 ms is bounded where it arrives.
TEST_F(Connini, PeersBaseRttIsBoundedOnReceipt) {
  feed(stop('H', 0, 1006, 0xFFFFFFF0u), 10);
  EXPECT_EQ(c->peer_brtt, CONNINI_PEER_BRTT_MAX_MS);
  auto out = take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], stop('I', 0, 1006, CONNINI_PEER_BRTT_MAX_MS));
  feed(stop('H', 1, 1006, 0xFFFFFFF0u), 20);  // the same claim repeated is no conflict
  EXPECT_FALSE(logs.has("conflicting brtt", 1));
}

// Every probe is answered, but only one numbered above every probe seen
// before moves the set-up on (a repeat, or a late one, does not keep a
// set-up alive), and once both directions are up none does.
TEST_F(Connini, OnlyAProbeNumberedAboveThoseSeenMovesTheSetUpOn) {
  const struct {
    uint32_t seq;
    bool duplex;
    bool moves;
  } steps[] = {{0, false, true}, {0, false, false}, {2, false, true}, {1, false, false},
               {3, false, true}, {3, false, false}, {9, true, false}};
  for (const auto& k : steps) {
    SCOPED_TRACE(k.seq);
    c->peer_stop_seen = c->stop_acked = k.duplex;
    cmn_dg* dg = rx(probe(k.seq, 508, 5), 10);
    EXPECT_EQ(connini_handle_pkt(c, &replies, dg), k.moves);
    cmn_dg_free(dg);
    auto out = take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][0], 'c');
  }
}

// A duplicate cookie-ack or cookie-echo restarts connection initiation;
// once both directions are up that must not end the session later.
TEST_F(Connini, RestartAfterDuplexDoesNotTimeOut) {
  c->concluded = c->stop_acked = c->peer_stop_seen = true;
  c->deadline = 1;  // long past
  connini_handle_tmr(c, &replies, &c->timer);
  EXPECT_FALSE(logs.has("connini timeout"));
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(s->err.code, 0);
}

// The failure has a code of its own (SO_ERROR reads it), mapped to
// ECONNRESET as a session end without a code was.
TEST_F(Connini, DeadlineEndsASessionStillProbing) {
  c->deadline = 1;
  connini_handle_tmr(c, &replies, &c->timer);
  EXPECT_TRUE(logs.has("connini timeout, exiting...", 1));
  EXPECT_TRUE(qio_flag_test(s, QIO_F_ENDED));
  EXPECT_EQ(s->err.code, 13);  // no conclusion
  EXPECT_EQ(qio_code_to_errno(s->err.code), ECONNRESET);
  EXPECT_TRUE(take().empty());
}

TEST_F(Connini, DeadlineEndsASessionWhoseStopWasNotAcknowledged) {
  c->concluded = true;
  c->deadline = 1;
  connini_handle_tmr(c, &replies, &c->timer);
  EXPECT_TRUE(qio_flag_test(s, QIO_F_ENDED));
  EXPECT_EQ(s->err.code, 14);
  EXPECT_EQ(qio_code_to_errno(s->err.code), ECONNRESET);
}

TEST_F(Connini, ClientIgnoresSetUpPacketsFromOtherAddresses) {
  const sockaddr_storage server = sdktest::v4("127.0.0.1", 41000), other = sdktest::v4("127.0.0.1", 41001);
  s->dest = server;
  feed(stop('H', 0, 1492, 1), 10, &other);
  feed(ack(0, 1492, 1000, 1492), 1010, &other);
  feed(probe(0, 1492, 5), 10, &other);
  feed(stop('I', 0, 0, 0), 10, &other);
  EXPECT_EQ(c->wrong_source, 4u);
  EXPECT_EQ(c->pkts, 0u);
  EXPECT_FALSE(c->peer_stop_seen);
  EXPECT_FALSE(c->concluded);
  EXPECT_FALSE(c->stop_acked);
  EXPECT_TRUE(take().empty());
  feed(stop('H', 0, 1492, 1), 10, &server);
  EXPECT_TRUE(c->peer_stop_seen);
}

// At a probe rate where a probe takes under a millisecond on the wire, the
// next probe is still due a tick later. Due at the moment it ran, the
// timer would be taken again by every pass of the send thread at that
// moment: tens of thousands of probes a second.
TEST(ConniniProbing, FastProbeRateStillSpacesProbesByATick) {
  qio_lib_init();
  qio_mgr* m = qio_mgr_create();  // not started: this thread runs the passes
  ASSERT_NE(m, nullptr);
  QIO_SOCKET s = qio_create_socket(m);
  ASSERT_NE(s, QIO_INVALID_SOCKET);
  quib_connini* c = &s->connini;
  auto pass = [&](uint64_t tick) { sdktest::send_pass(m, tick); };
  const uint64_t t0 = mgr_tick(m);
  tv_mutex_acquire(&s->mutex);
  connini_start(c, 20000, CONNINI_DEADLINE_MS, kUuid);
  tv_mutex_release(&s->mutex);
  for (int i = 0; i < 5; i++) pass(t0);
  EXPECT_EQ(c->probes_sent, 1u) << "probes in five passes at one moment";
  for (uint64_t tick = t0 + 1; tick < t0 + 100; ++tick)
    for (int i = 0; i < 3; i++) pass(tick);
  EXPECT_EQ(c->probes_sent, 100u) << "probes in 100 ms, three passes a tick";

  tv_mutex_acquire(&s->mutex);
  connini_stop(c);
  tv_mutex_release(&s->mutex);
  tv_mutex_acquire(&m->ref_mutex);
  EXPECT_EQ(s->refs, 0);
  tv_mutex_release(&m->ref_mutex);
  qio_dispose(&s);
  qio_mgr_dispose(&m);
}

}  // namespace
