// Packet pre-processing and dispatch: the checks every received datagram
// passes (runts, unknown types, session-id byte) with their counters and
// power-of-two log lines, the child table, what a live listener or a
// waiting inline responder does with stray, truncated and foreign
// datagrams, what a socket whose peer is fixed does with another sender's
// datagrams queued before, and what a closing record may still start or
// leave armed.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common.h"
#include "pprocess.h"
#include "quibio/test/pki.h"
#include "records.h"
#include "session_helpers.h"
#include "sock.h"

using namespace sdktest;

namespace {

// A datagram holding the given bytes, as the receive path hands it over.
struct Dg {
  cmn_dg* dg;
  explicit Dg(const std::vector<uint8_t>& bytes) {
    dg = cmn_dg_alloc_raw(nullptr, 0, 2048);
    if (!bytes.empty()) memcpy(dg->wpos, bytes.data(), bytes.size());
    dg->wpos += bytes.size();
  }
  ~Dg() { cmn_dg_free(dg); }
};

std::vector<uint8_t> pkt(uint8_t type, size_t len, uint8_t sessid = 0) {
  std::vector<uint8_t> v(len, 0);
  if (len > 0) v[0] = type;
  if (len > 1) v[1] = sessid;
  return v;
}

TEST(PProcessIn, AcceptsAndRejectsByLengthTypeAndSessionId) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint8_t own_sessid;
    const char* reason;  // null: accepted
    uint32_t header;     // payload offset when accepted
  };
  const Case cases[] = {
      {"one byte", {0x42}, 0, "runt", 0},
      {"empty", {}, 0, "runt", 0},
      {"init of 7", pkt('B', 7), 0, "runt", 0},
      {"init of 8", pkt('B', 8, 0x55), 0, nullptr, 8},
      {"init with a foreign sessid", pkt('B', 8, 0x55), 0x12, nullptr, 8},
      {"nop", pkt('A', 40), 0, "unrecognized", 0},
      {"bwm-stop", pkt('J', 40), 0, "unrecognized", 0},
      {"bwm-stop-ack", pkt('K', 40), 0, "unrecognized", 0},
      {"bwm-probe", pkt('b', 40), 0, "unrecognized", 0},
      {"zero type", pkt(0x00, 40), 0, "unrecognized", 0},
      {"type 0xff", pkt(0xFF, 40), 0, "unrecognized", 0},
      {"control, wrong sessid", pkt('S', 16, 0x34), 0x12, "bad sessid", 0},
      {"control, own sessid", pkt('S', 16, 0x12), 0x12, nullptr, 16},
      {"control, no own sessid", pkt('S', 16, 0x99), 0, nullptr, 16},
      {"control of 15", pkt('S', 15), 0, "runt", 0},
      {"data of 11", pkt(0x58, 11), 0, "runt", 0},
      {"data of 12", pkt(0x58, 12), 0, nullptr, 12},
      {"final data", pkt(0x7F, 20), 0, nullptr, 12},
      {"probe of 19", pkt('a', 19), 0, "runt", 0},
      {"mtu-stop of 14", pkt('H', 14), 0, nullptr, 14},
      {"close of 127", pkt('F', 127), 0, "runt", 0},
      {"rex-req of 12", pkt('R', 12), 0, nullptr, 12},
      {"dtls record", pkt(0x16, 30, 0xFE), 0x12, nullptr, 0},
      {"dtls of 1", {0x16}, 0, "runt", 0},
  };
  for (const auto& c : cases) {
    quib_pp_counters counters{};
    quib_pp pp;
    pprocess_init(&pp, nullptr, &counters);
    pp.sessid = c.own_sessid;
    Dg d(c.bytes);
    int rc = pprocess_in(&pp, d.dg);
    if (c.reason == nullptr) {
      EXPECT_EQ(rc, 0) << c.what;
      EXPECT_EQ(d.dg->payload - d.dg->start, (long)c.header) << c.what;
      EXPECT_EQ(pp.rejects, 0u) << c.what;
    } else {
      EXPECT_EQ(rc, EINVAL) << c.what;
      EXPECT_EQ(pp.rejects, 1u) << c.what;
      bool sess = std::strcmp(c.reason, "bad sessid") == 0;
      EXPECT_EQ(counters.bad_sessid, sess ? 1u : 0u) << c.what;
      EXPECT_EQ(counters.other, sess ? 0u : 1u) << c.what;
    }
  }
}

TEST(PProcessIn, RejectionsAreLoggedAtPowersOfTwo) {
  LogCapture log;
  quib_pp_counters counters{};
  quib_pp pp;
  pprocess_init(&pp, nullptr, &counters);
  for (int i = 0; i < 9; ++i) {
    Dg d({0x42});
    EXPECT_EQ(pprocess_in(&pp, d.dg), EINVAL);
  }
  EXPECT_TRUE(log.has("recv len=1 DROPPED(1) runt type=init(0x42)", 2)) << log.all();
  EXPECT_TRUE(log.has("DROPPED(2) runt"));
  EXPECT_FALSE(log.has("DROPPED(3)"));
  EXPECT_TRUE(log.has("DROPPED(4) runt"));
  EXPECT_FALSE(log.has("DROPPED(5)"));
  EXPECT_TRUE(log.has("DROPPED(8) runt"));
  EXPECT_FALSE(log.has("DROPPED(9)"));
  EXPECT_EQ(counters.other, 9u);
  // An empty datagram has no type to name.
  log.clear();
  pprocess_init(&pp, nullptr, &counters);
  Dg e({});
  pprocess_in(&pp, e.dg);
  EXPECT_TRUE(log.has("recv len=0 DROPPED(1) runt")) << log.all();
  EXPECT_FALSE(log.has("type="));
}

TEST(PProcessOut, StampsTheSessionIdExceptOnDtlsRecords) {
  quib_pp pp;
  pprocess_init(&pp, nullptr, nullptr);
  ASSERT_EQ(pprocess_setup_sec(&pp, "12345678-aaaa", nullptr), 0);
  uint8_t want = '1' ^ '2' ^ '3' ^ '4' ^ '5' ^ '6' ^ '7' ^ '8';
  EXPECT_EQ(pp.sessid, want);
  for (uint8_t t : {(uint8_t)'B', (uint8_t)'a', (uint8_t)'S', (uint8_t)0x58}) {
    Dg d(pkt(t, 20));
    EXPECT_EQ(pprocess_out(&pp, d.dg), 0);
    EXPECT_EQ(d.dg->start[1], want) << (int)t;
    EXPECT_EQ(cmn_dg_len(d.dg), 20u);
  }
  Dg dtls(pkt(0x16, 20, 0x77));
  EXPECT_EQ(pprocess_out(&pp, dtls.dg), 0);
  EXPECT_EQ(dtls.dg->start[1], 0x77);
}

sockaddr_storage v6(const char* ip, uint16_t port) {
  sockaddr_storage s{};
  auto* a = reinterpret_cast<sockaddr_in6*>(&s);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(port);
  inet_pton(AF_INET6, ip, &a->sin6_addr);
  return s;
}

TEST(ChildTable, HashFollowsTheAddressAndPortRule) {
  // IPv4 10.0.0.1:5000: w = 0x0100000A (little-endian read), port bytes
  // 0x13 0x88 read as 0x8813.
  uint32_t w = 0x0100000A;
  uint32_t f = w + (w >> 8) + (w >> 16) + (w >> 24);
  uint32_t p = 0x8813;
  sockaddr_storage a = sdktest::v4("10.0.0.1", 5000);
  EXPECT_EQ(qio_child_hash(&a), (f ^ (p + (p >> 7))) & 0x7F);
  // NAT64 peers hash by their embedded IPv4 address only: the same as an
  // address whose first four bytes are zero.
  sockaddr_storage n1 = v6("64:ff9b::a00:1", 7000), n2 = v6("64:ff9b::a00:2", 7000);
  sockaddr_storage z1 = v6("::a00:1", 7000), z2 = v6("::a00:2", 7000);
  EXPECT_EQ(qio_child_hash(&n1), qio_child_hash(&z1));
  EXPECT_EQ(qio_child_hash(&n2), qio_child_hash(&z2));
  sockaddr_storage o = v6("2001:db8::a00:1", 7000);
  EXPECT_NE(qio_child_hash(&o), qio_child_hash(&n1));
  sockaddr_storage u{};
  u.ss_family = AF_UNIX;
  EXPECT_EQ(qio_child_hash(&u), (uint32_t)AF_UNIX);
}

TEST(ChildTable, AddFindRemoveAndRefuseASecondChildForOnePeer) {
  qio_childinfo* t = qio_new_childinfo();
  ASSERT_NE(t, nullptr);
  // Bare records are enough: the table reads only the peer address.
  std::vector<qio_sock> kids(3);
  for (auto& k : kids) memset(&k, 0, sizeof k);
  kids[0].peer_addr = sdktest::v4("10.0.0.1", 5000);
  kids[1].peer_addr = sdktest::v4("10.0.0.1", 5001);
  kids[2].peer_addr = sdktest::v4("10.0.0.1", 5000);  // same peer as kids[0]
  EXPECT_EQ(qio_add_child(t, &kids[0]), 0);
  EXPECT_EQ(qio_add_child(t, &kids[1]), 0);
  EXPECT_EQ(qio_add_child(t, &kids[2]), EINVAL);
  EXPECT_EQ(t->count, 2u);
  sockaddr_storage q = sdktest::v4("10.0.0.1", 5001);
  EXPECT_EQ(qio_get_child(t, &q), &kids[1]);
  q = sdktest::v4("10.0.0.2", 5001);
  EXPECT_EQ(qio_get_child(t, &q), nullptr);
  // Removing a record that is not the table's entry for its peer does
  // nothing.
  qio_rm_child(t, &kids[2]);
  EXPECT_EQ(t->count, 2u);
  qio_rm_child(t, &kids[0]);
  EXPECT_EQ(t->count, 1u);
  q = sdktest::v4("10.0.0.1", 5000);
  EXPECT_EQ(qio_get_child(t, &q), nullptr);
  qio_dispose_childinfo(t);
  qio_dispose_childinfo(nullptr);
}

// A listener with thousands of sessions from one address (a gateway's
// tunnel): the table grows with them, every child stays found across the
// growth and removals, and no bucket holds a long chain.
TEST(ChildTable, GrowsWithItsChildrenAndFindsEveryOne) {
  qio_childinfo* t = qio_new_childinfo();
  ASSERT_NE(t, nullptr);
  const int kKids = 5000;
  std::vector<qio_sock> kids(kKids + 2);
  for (auto& k : kids) memset(&k, 0, sizeof k);
  for (int i = 0; i < kKids; ++i)
    kids[i].peer_addr = sdktest::v4("127.0.0.1", static_cast<uint16_t>(20000 + i));
  kids[kKids].peer_addr = v6("2001:db8::1", 4000);
  kids[kKids + 1].peer_addr = v6("64:ff9b::a00:1", 4000);
  for (auto& k : kids) ASSERT_EQ(qio_add_child(t, &k), 0);
  EXPECT_EQ(t->count, kids.size());
  EXPECT_GE(t->nbuckets, kids.size());
  EXPECT_LE(t->nbuckets, static_cast<uint32_t>(QIO_CHILD_BUCKETS_MAX));
  uint32_t longest = 0;
  for (uint32_t b = 0; b < t->nbuckets; ++b) {
    uint32_t n = 0;
    for (qio_child_node* node = t->buckets[b]; node; node = node->next) ++n;
    longest = std::max(longest, n);
  }
  EXPECT_LE(longest, 4u);  // 128 fixed buckets held chains of about 40
  for (auto& k : kids) EXPECT_EQ(qio_get_child(t, &k.peer_addr), &k);
  qio_sock again{};
  again.peer_addr = kids[17].peer_addr;
  EXPECT_EQ(qio_add_child(t, &again), EINVAL);  // still one child per peer
  for (int i = 0; i < kKids; i += 2) qio_rm_child(t, &kids[i]);
  EXPECT_EQ(t->count, kids.size() - kKids / 2);
  for (int i = 0; i < kKids; ++i)
    EXPECT_EQ(qio_get_child(t, &kids[i].peer_addr), i % 2 ? &kids[i] : nullptr) << i;
  size_t seen = 0;
  qio_for_each_child(
      t, [](qio_sock*, void* n) { ++*static_cast<size_t*>(n); }, &seen);
  EXPECT_EQ(seen, t->count);
  qio_dispose_childinfo(t);
}

// A plain UDP socket that sends raw datagrams to a listener.
class Raw {
 public:
  Raw() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(0);
    bind(fd, (sockaddr*)&a, sizeof a);
  }
  ~Raw() { close(fd); }
  void send_to(uint16_t port, const std::vector<uint8_t>& b) {
    sockaddr_in to = loopback(port);
    sendto(fd, b.data(), b.size(), 0, (sockaddr*)&to, sizeof to);
  }
  uint16_t port() {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    getsockname(fd, (sockaddr*)&a, &l);
    return ntohs(a.sin_port);
  }
  int fd;
};

bool eventually(const std::function<bool()>& f, int ms = 3000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

class Dispatch : public LibFixture {};

TEST_F(Dispatch, AListenerCountsAndLogsStrayDatagrams) {
  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);
  Raw raw;
  raw.send_to(port, {0x42});                                     // runt
  raw.send_to(port, pkt('A', 40));                               // unrecognised
  raw.send_to(port, pkt('S', 16));                               // control to a listener
  for (int i = 0; i < 4; ++i) raw.send_to(port, pkt(0x58, 40));  // data, no receiver
  ASSERT_TRUE(eventually([&] { return log.has("Dropped 4 packets received before ready."); })) << log.all();
  EXPECT_TRUE(log.has("recv len=1 DROPPED(1) runt type=init(0x42)"));
  EXPECT_TRUE(log.has("recv len=40 DROPPED(2) unrecognized type=nop(0x41)"));
  EXPECT_TRUE(log.has("Unexpected listener packet type 83."));
  EXPECT_TRUE(log.has("Dropped 1 packets received before ready."));
  EXPECT_TRUE(log.has("Dropped 2 packets received before ready."));
  EXPECT_FALSE(log.has("Dropped 3 packets"));
  EXPECT_EQ(l->pp_counters.other, 2u);
  EXPECT_EQ(l->pp_counters.before_ready, 4u);
  qio_close(l);
}

// The counter is the receive thread's, kept under the socket's mutex.
uint32_t refused(QIO_SOCKET l) {
  tv_mutex_acquire(&l->mutex);
  const uint32_t n = l->pp_counters.refused;
  tv_mutex_release(&l->mutex);
  return n;
}

// An off-path flood: every refused datagram is counted, but only the
// 1st, 2nd, 4th, ... of the listener's count writes a line.
TEST_F(Dispatch, AFloodOfRefusedDatagramsWritesALineAtPowersOfTwoOnly) {
  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);
  Raw raw;
  constexpr uint32_t kRounds = 20, kPerRound = 100;  // paced: the kernel must not drop any
  for (uint32_t r = 0; r < kRounds; ++r) {
    for (uint32_t i = 0; i < kPerRound / 2; ++i) {
      raw.send_to(port, pkt(0x16, 40));  // a DTLS record, DTLS off
      raw.send_to(port, pkt('S', 16));   // control to a listener
    }
    uint32_t want = (r + 1) * kPerRound;
    ASSERT_TRUE(eventually([&] { return refused(l) >= want; })) << refused(l) << " of " << want;
  }
  EXPECT_EQ(l->pp_counters.refused, kRounds * kPerRound);
  // 1, 2, 4, ..., 1024 of 2000.
  EXPECT_EQ(log.count("when DTLS is disabled") + log.count("Unexpected listener packet type 83."), 11)
      << log.all();
  EXPECT_TRUE(log.has("DTLS packet from 127.0.0.1:" + std::to_string(raw.port()) + " when DTLS is disabled"));
  EXPECT_EQ(l->pp_counters.other, 0u);
  qio_close(l);
}

TEST_F(Dispatch, TruncatedDatagramsAreDroppedNotParsed) {
  uint16_t port = 0;
  tv_log_set_level(5);
  QIO_SOCKET l = listener(&port);
  Raw raw;
  // An init padded past what a listener reads (the largest datagram of a
  // session, 10,000 bytes): cut short by the kernel, it must not be read as
  // an init.
  std::vector<uint8_t> big = pkt('B', 12000);
  raw.send_to(port, big);
  raw.send_to(port, {0x42});
  ASSERT_TRUE(eventually([&] { return log.has("DROPPED(1) runt"); })) << log.all();
  EXPECT_EQ(l->dg.truncated, 1u);
  EXPECT_FALSE(log.has("handshake received init"));
  qio_close(l);
}

TEST_F(Dispatch, CookieEchoToADtlsListenerIsRefusedWithoutAChild) {
  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);
  int32_t on = 1;
  ASSERT_EQ(qio_setsockopt(l, QIO_SOL_QUIB, QIO_OPT_DTLS_ENABLED, &on, sizeof on), 0);
  Raw raw;
  raw.send_to(port, pkt('D', 8 + 32));
  raw.send_to(port, pkt('B', 8));
  ASSERT_TRUE(eventually([&] { return log.count("Non-DTLS connect from") >= 2; })) << log.all();
  EXPECT_TRUE(log.has(
      "Non-DTLS connect from 127.0.0.1:" + std::to_string(raw.port()) + " for DTLS-enabled listener", 1));
  EXPECT_EQ(l->children->count, 0u);
  qio_close(l);
}

// The listener reads for every session on its port: a first client with
// the smallest datagram size must not shrink what it reads for the next.
TEST_F(Dispatch, AFirstClientWithSmallDatagramsDoesNotStopTheNext) {
  qio_test_set_deadline_scale(1, 10);  // handshake deadline 3 s
  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);
  sockaddr_in to = loopback(port);
  QIO_SOCKET small = qio_socket(AF_INET, SOCK_STREAM, 6);
  int32_t dgram = 296;
  ASSERT_EQ(qio_setsockopt(small, QIO_SOL_QUIB, QIO_OPT_DGRAM_SIZE, &dgram, sizeof dgram), 0);
  ASSERT_EQ(qio_connect(small, (sockaddr*)&to, sizeof to), 0) << qio_errno();
  QIO_SOCKET c1 = accept_one(l);
  ASSERT_NE(c1, QIO_INVALID_SOCKET);
  QIO_SOCKET next = qio_socket(AF_INET, SOCK_STREAM, 6);
  EXPECT_EQ(qio_connect(next, (sockaddr*)&to, sizeof to), 0) << qio_errno() << log.all();
  QIO_SOCKET c2 = accept_one(l);
  EXPECT_NE(c2, QIO_INVALID_SOCKET);
  EXPECT_EQ(l->dg.truncated, 0u);
  for (QIO_SOCKET s : {c2, next, c1, small, l})
    if (s) qio_close(s);
}

TEST_F(Dispatch, AClientTakesSetUpRepliesOnlyFromItsPeer) {
  // The peer is silent; a third party answers the client's init with an
  // init-ack of its own. The client must not move on.
  tv_log_set_level(5);
  Raw silent, forger;
  qio_test_set_deadline_scale(1, 30);  // handshake deadline 1 s
  QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
  int rc = 0, err = 0;
  std::thread th([&] {
    sockaddr_in to = loopback(silent.port());
    rc = qio_connect(c, (sockaddr*)&to, sizeof to);
    err = qio_errno();
  });
  // The client's first init tells its port.
  uint8_t buf[64];
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  ASSERT_TRUE(wait_fd(silent.fd, POLLIN, 3000));
  ASSERT_GT(recvfrom(silent.fd, buf, sizeof buf, 0, (sockaddr*)&from, &fl), 0);
  EXPECT_EQ(buf[0], 'B');
  uint16_t cport = ntohs(from.sin_port);
  std::vector<uint8_t> ack = pkt('C', 40);
  ack[2] = 32;
  for (int i = 0; i < 5; ++i) {
    forger.send_to(cport, ack);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  th.join();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, ETIMEDOUT);
  EXPECT_FALSE(log.has("handshake received init-ack")) << log.all();
  EXPECT_FALSE(log.has("handshake sent cookie-echoed"));
  qio_close(c);
}

// What a socket's checks and dispatch counted of the datagrams it
// received, read under its mutex.
quib_pp_counters counters(QIO_SOCKET s) {
  tv_mutex_acquire(&s->mutex);
  const quib_pp_counters c = s->pp_counters;
  tv_mutex_release(&s->mutex);
  return c;
}

uint32_t counted(const quib_pp_counters& c) { return c.bad_sessid + c.before_ready + c.other + c.refused; }

// qio_accept_inline on a thread of its own; the constructor returns once
// the accept waits (it holds the socket mutex until then).
class WaitingAccept {
 public:
  explicit WaitingAccept(QIO_SOCKET srv)
      : srv_(srv), thread_([this] {
          served = qio_accept_inline(srv_);
          err = qio_errno();
          returned = true;
        }) {
    EXPECT_TRUE(eventually([&] {
      tv_mutex_acquire(&srv_->mutex);
      const bool waits = qio_flag_test(srv_, QIO_F_SERVER);
      tv_mutex_release(&srv_->mutex);
      return waits;
    }));
  }
  ~WaitingAccept() {
    if (thread_.joinable()) thread_.join();
  }
  WaitingAccept(const WaitingAccept&) = delete;
  WaitingAccept& operator=(const WaitingAccept&) = delete;
  void join() { thread_.join(); }

  std::atomic<bool> returned{false};
  int served = -2, err = 0;

 private:
  QIO_SOCKET srv_;
  std::thread thread_;
};

// How an inline responder's session is agreed: by the cookie handshake,
// or out of band (the client's proposal and the responder's offer handed
// over through the option calls), sealed or, both sides configured for
// no cipher, in clear.
enum class Agreed { kHandshake, kOutOfBand, kOutOfBandClear };

// A socket in inline accept takes its peer from anyone's first cookie
// echo (or, agreed out of band, first probe), but nothing else an
// unrelated sender sends may end the wait or fix the peer: a flood of one
// kind, with every session-id byte, is counted as refused, the accept
// keeps waiting, and a real client then connects and passes data.
TEST_F(Dispatch, AStrangerCannotEndOrTakeAWaitingInlineAccept) {
  qio_test_set_deadline_scale(1, 4);  // probing 2.5 s: a stolen peer fails fast
  struct Case {
    const char* what;
    Agreed agreed;
    std::vector<uint8_t> bytes;  // byte 1 takes every value
  };
  const Case cases[] = {
      {"close", Agreed::kHandshake, pkt('F', 128)},
      {"close-ack", Agreed::kHandshake, pkt('G', 128)},
      {"mtu-stop", Agreed::kHandshake, pkt('H', 14)},
      {"mtu-stop-ack", Agreed::kHandshake, pkt('I', 14)},
      {"mtu-probe", Agreed::kHandshake, pkt('a', 60)},
      {"mtu-probe-ack", Agreed::kHandshake, pkt('c', 60)},
      {"init, agreed out of band", Agreed::kOutOfBand, pkt('B', 8)},
      {"mtu-stop, agreed out of band in clear", Agreed::kOutOfBandClear, pkt('H', 14)},
      {"mtu-stop-ack, agreed out of band in clear", Agreed::kOutOfBandClear, pkt('I', 14)},
      {"mtu-probe-ack, agreed out of band in clear", Agreed::kOutOfBandClear, pkt('c', 60)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    QIO_SOCKET srv = qio_socket(AF_INET, SOCK_STREAM, 6);
    QIO_SOCKET cl = qio_socket(AF_INET, SOCK_STREAM, 6);
    const sockaddr_in at = bind_loopback(srv);
    if (c.agreed != Agreed::kHandshake) agree_out_of_band(cl, srv, c.agreed == Agreed::kOutOfBandClear);
    WaitingAccept server(srv);
    std::atomic<bool>& returned = server.returned;
    const int& served = server.served;
    const int& err = server.err;
    const quib_pp_counters before = counters(srv);
    Raw stranger;
    std::vector<uint8_t> b = c.bytes;
    for (uint32_t id = 0; id < 256; ++id) {
      b[1] = (uint8_t)id;
      stranger.send_to(ntohs(at.sin_port), b);
      // Paced: the kernel must not drop any. One may be taken uncounted.
      if (id % 16 == 15)
        eventually([&] { return returned || counted(counters(srv)) - counted(before) >= id; });
    }
    eventually([&] { return returned || counted(counters(srv)) - counted(before) >= 256; });
    EXPECT_FALSE(returned) << "the accept ended: " << served << " errno " << err;
    EXPECT_GT(counters(srv).refused, before.refused);
    // At least: a client of another process may still send to the port it
    // had before this socket took it (seen with 8 copies at once).
    EXPECT_GE(counted(counters(srv)) - counted(before), 256u);
    EXPECT_TRUE(log.has("before the peer is fixed: dropped (1 refused)")) << log.all().substr(0, 2000);
    int rc = -1;
    if (!returned) {
      rc = qio_connect(cl, (const sockaddr*)&at, sizeof at);
      EXPECT_EQ(rc, 0) << qio_errno();
    }
    EXPECT_TRUE(wait_returned(
        returned, std::chrono::steady_clock::now() + std::chrono::seconds(rc == 0 ? 10 : 1), srv));
    server.join();
    EXPECT_EQ(served, 0) << err;
    if (served == 0 && rc == 0) {
      EXPECT_EQ(pass_text(cl, srv, "to the responder"), "to the responder");
      EXPECT_EQ(pass_text(srv, cl, "and back"), "and back");
      EXPECT_EQ(srv->dg.peer.ss_family, AF_INET);
      EXPECT_EQ(reinterpret_cast<const sockaddr_in*>(&srv->dg.peer)->sin_port, udp_name(cl).sin_port);
    }
    qio_close(cl);
    qio_close(srv);
  }
}

// A blocking connect of cl through relay, on a thread of its own (the
// relay learns cl's address meanwhile): the call's result and errno.
std::pair<int, int> connect_through(RelayPorts& relay, QIO_SOCKET cl) {
  int rc = -2, err = 0;
  std::thread client([&] {
    sockaddr_in via = loopback(relay.port);
    rc = qio_connect(cl, (const sockaddr*)&via, sizeof via);
    err = qio_errno();
  });
  EXPECT_TRUE(relay.client_of(cl));
  client.join();
  return {rc, err};
}

// A plain inline responder answers each init with the init's session-id
// byte and takes its client's byte for good only from the cookie echo
// that fixes its peer. Another sender's init, between a client's init and
// its echo, must not make the responder refuse that echo (the client only
// repeats its echo, and would fail at its handshake deadline).
TEST_F(Dispatch, AStrangersInitBeforeAClientsEchoDoesNotWedgeTheAccept) {
  qio_test_set_deadline_scale(1, 10);  // handshake 3 s
  QIO_SOCKET srv = qio_socket(AF_INET, SOCK_STREAM, 6);
  QIO_SOCKET cl = qio_socket(AF_INET, SOCK_STREAM, 6);
  const sockaddr_in at = bind_loopback(srv);
  WaitingAccept server(srv);
  std::atomic<bool>& returned = server.returned;
  const int& served = server.served;
  const int& err = server.err;
  RelayPorts relay(ntohs(at.sin_port));
  Raw stranger;
  std::atomic<bool> stop{false};
  std::atomic<int> injected{0};
  std::thread pump([&] {
    relay.pump(
        stop,
        [&](uint8_t* b, ssize_t) {
          if (b[0] == 'D' && injected++ == 0) {
            stranger.send_to(ntohs(at.sin_port), pkt('B', 8, (uint8_t)(b[1] ^ 0x5a)));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
          return true;
        },
        [](uint8_t*, ssize_t) { return true; });
  });
  const auto [rc, cerr] = connect_through(relay, cl);
  EXPECT_EQ(rc, 0) << cerr << "\n" << log.all().substr(0, 3000);
  EXPECT_GT(injected.load(), 0);
  EXPECT_TRUE(wait_returned(returned, std::chrono::steady_clock::now() + std::chrono::seconds(5), srv));
  server.join();
  EXPECT_EQ(served, 0) << err;
  if (rc == 0 && served == 0) {
    EXPECT_EQ(pass_text(cl, srv, "through"), "through");
  }
  stop = true;
  pump.join();
  qio_close(cl);
  qio_close(srv);
}

// The session-id bytes a UUID can give: the XOR of its first eight
// characters, lowercase hex digits (an even count of 0x3_ and 0x6_ high
// nibbles leaves 0x0_ or 0x5_).
std::vector<uint8_t> uuid_sessids() {
  std::vector<uint8_t> ids;
  for (uint8_t low = 0; low < 16; ++low) {
    ids.push_back(low);
    ids.push_back((uint8_t)(0x50 | low));
  }
  return ids;
}

// Certificates for the DTLS cases, made once per process.
struct DtlsPki {
  std::string ca;
  quibio::test::Pem server;
  DtlsPki() {
    quibio::test::Issued root = quibio::test::issue("Dispatch Root", nullptr, true);
    quibio::test::Issued cert = quibio::test::issue("server", &root, false);
    ca = quibio::test::pem_of(root.cert);
    server = cert.pem();
    cert.free();
    root.free();
  }
};

const DtlsPki& dtls_pki() {
  static DtlsPki p;
  return p;
}

void set_text(QIO_SOCKET s, int id, const std::string& v) {
  ASSERT_EQ(qio_setsockopt(s, QIO_SOL_QUIB, id, v.c_str(), (unsigned)v.size()), 0);
}

void enable_dtls(QIO_SOCKET s) {
  int32_t on = 1;
  ASSERT_EQ(qio_setsockopt(s, QIO_SOL_QUIB, QIO_OPT_DTLS_ENABLED, &on, sizeof on), 0);
}

// A ClientHello (record type 22, handshake type 1) that carries a cookie:
// the one a DTLS responder commits to.
bool hello_with_cookie(const uint8_t* b, size_t n) {
  const size_t sid = 13 + 12 + 2 + 32;  // record and handshake headers, version, random
  if (n <= sid || b[0] != 22 || b[13] != 1) return false;
  const size_t cookie = sid + 1 + b[sid];
  return n > cookie && b[cookie] != 0;
}

// A waiting inline responder connects its socket to the client that the
// first committing datagram came from: its cookie echo, its first probe
// (agreed out of band, here in clear so that nothing is refused for its
// seal) or its cookie-checked ClientHello. What a stranger sent after that
// datagram and the kernel queued before the connect, read in the same
// batch as it or in the next ones, is not the client's: a close with every
// session-id byte a UUID gives (one is the session's) and a plaintext
// fatal DTLS alert. The relay holds the responder's reads (its io_mutex)
// while the committing datagram and the stranger's go in, so all of them
// predate the connect. Each was taken for the client's: the session's
// close ended the set-up ("Peer closed the session during its set-up"),
// the alert the DTLS handshake.
TEST_F(Dispatch, AResponderTakesNothingAStrangerQueuedBehindTheDatagramThatFixedItsPeer) {
  qio_test_set_deadline_scale(1, 4);  // probing 2.5 s
  enum class Kind { kHandshake, kOutOfBandClear, kDtls };
  const struct {
    const char* what;
    Kind kind;
    bool (*commits)(const uint8_t*, size_t);
  } cases[] = {
      {"cookie echo", Kind::kHandshake, [](const uint8_t* b, size_t) { return b[0] == 'D'; }},
      {"first probe, agreed out of band", Kind::kOutOfBandClear,
       [](const uint8_t* b, size_t) { return b[0] == 'a'; }},
      {"cookie-checked ClientHello", Kind::kDtls, hello_with_cookie},
  };
  std::vector<std::vector<uint8_t>> strange;
  for (uint8_t id : uuid_sessids()) strange.push_back(pkt('F', 128, id));
  // Epoch 0, a fresh sequence number, fatal unexpected_message.
  strange.push_back({21, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 100, 0, 2, 2, 10});
  for (const auto& c : cases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
      log.clear();
      QIO_SOCKET srv = qio_socket(AF_INET, SOCK_STREAM, 6);
      QIO_SOCKET cl = qio_socket(AF_INET, SOCK_STREAM, 6);
      if (c.kind == Kind::kDtls) {
        enable_dtls(srv);
        set_text(srv, QIO_OPT_DTLS_CERTIFICATE, dtls_pki().server.cert);
        set_text(srv, QIO_OPT_DTLS_KEY, dtls_pki().server.key);
        enable_dtls(cl);
        set_text(cl, QIO_OPT_DTLS_CA, dtls_pki().ca);
      }
      const sockaddr_in at = bind_loopback(srv);
      if (c.kind == Kind::kOutOfBandClear) agree_out_of_band(cl, srv, true);
      const quib_pp_counters before = counters(srv);
      WaitingAccept server(srv);
      RelayPorts relay(ntohs(at.sin_port));
      Raw stranger;
      std::atomic<bool> stop{false}, injected{false};
      std::thread pump([&] {
        relay.pump(
            stop,
            [&](uint8_t* b, ssize_t n) {
              if (injected || !c.commits(b, (size_t)n)) return true;
              injected = true;
              tv_mutex_acquire(&srv->io_mutex);
              send(relay.back, b, (size_t)n, 0);
              for (const auto& d : strange) stranger.send_to(ntohs(at.sin_port), d);
              tv_mutex_release(&srv->io_mutex);
              return false;
            },
            [](uint8_t*, ssize_t) { return true; });
      });
      const auto [rc, cerr] = connect_through(relay, cl);
      EXPECT_TRUE(
          wait_returned(server.returned, std::chrono::steady_clock::now() + std::chrono::seconds(5), srv));
      server.join();
      EXPECT_TRUE(injected.load());
      EXPECT_EQ(server.served, 0) << server.err << "\n" << log.all().substr(0, 3000);
      EXPECT_EQ(rc, 0) << cerr;
      if (server.served == 0 && rc == 0) {
        EXPECT_EQ(pass_text(cl, srv, "to the responder"), "to the responder");
        EXPECT_EQ(pass_text(srv, cl, "and back"), "and back");
      }
      EXPECT_TRUE(eventually([&] { return counters(srv).other - before.other >= strange.size(); }));
      EXPECT_EQ(counters(srv).other - before.other, strange.size());
      EXPECT_TRUE(log.has("not from peer")) << log.all().substr(0, 3000);
      stop = true;
      pump.join();
      qio_close(cl);
      qio_close(srv);
    }
  }
}

// A client bound by its application reads, at its first connect, what
// arrived at its port before: a stranger's init-acks, one with each
// session-id byte a UUID gives. None is its peer's: its handshake goes on
// with the listener's answer. The client took the matching one for its
// peer's, echoed the stranger's cookie (which the listener refuses) and
// ignored the real init-ack until its deadline.
TEST_F(Dispatch, ABoundClientsFirstConnectTakesNothingAStrangerQueuedAtItsPort) {
  qio_test_set_deadline_scale(1, 10);  // handshake 3 s
  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    log.clear();
    QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
    const sockaddr_in me = bind_loopback(c);
    Raw forger;
    std::vector<uint8_t> ack = pkt('C', 40);
    ack[2] = 32;  // the cookie's length
    for (uint8_t id : uuid_sessids()) {
      ack[1] = id;
      forger.send_to(ntohs(me.sin_port), ack);
    }
    const sockaddr_in to = loopback(port);
    EXPECT_EQ(qio_connect(c, (const sockaddr*)&to, sizeof to), 0) << qio_errno() << log.all().substr(0, 3000);
    EXPECT_EQ(counters(c).other, (uint32_t)uuid_sessids().size());
    EXPECT_TRUE(log.has("not from peer"));
    QIO_SOCKET k = accept_one(l);
    EXPECT_NE(k, QIO_INVALID_SOCKET);
    if (k != QIO_INVALID_SOCKET) {
      EXPECT_EQ(pass_text(c, k, "bound"), "bound");
      qio_close(k);
    }
    qio_close(c);
  }
  qio_close(l);
}

// A record on a manager that is not started, so that what it arms stays
// on the wheel for the test to read; datagrams go to qio_handle_pkt as
// the receive thread hands them over.
class IdleRecord {
 public:
  IdleRecord() {
    m = qio_mgr_create();
    EXPECT_NE(m, nullptr);
    s = qio_create_socket(m);
    EXPECT_NE(s, QIO_INVALID_SOCKET);
    cmn_dg_list_init(&replies);
  }
  ~IdleRecord() {
    cmn_dg_list_free(&replies);
    if (s) {
      tv_mutex_acquire(&s->mutex);
      qio_stop_all(s);
      tv_mutex_release(&s->mutex);
      dispose();
    }
    qio_mgr_dispose(&m);
  }
  IdleRecord(const IdleRecord&) = delete;
  IdleRecord& operator=(const IdleRecord&) = delete;

  // Dispatches bytes to the record (its mutex held).
  void feed(const std::vector<uint8_t>& bytes) {
    cmn_dg* dg = cmn_dg_alloc_raw(nullptr, 0, 2048);
    memcpy(dg->wpos, bytes.data(), bytes.size());
    dg->wpos += bytes.size();
    EXPECT_EQ(qio_handle_pkt(s, &replies, dg), nullptr);
  }
  bool armed(qio_timer* t) { return qio_timer_armed(m, t); }
  // Disposes of the record: the timers it left on the wheel. Those are
  // forgotten at once, before anything walks the wheel past freed memory.
  int32_t dispose() {
    qio_dispose(&s);
    tv_mutex_acquire(&m->timer_mutex);
    const int32_t left = m->timers.count;
    if (left != 0) tv_timers_init(&m->timers, mgr_tick(m));
    tv_mutex_release(&m->timer_mutex);
    return left;
  }
  uint32_t replies_of(uint8_t type) {
    uint32_t n = 0;
    for (cmn_dg_link* k = replies.head.next; k != &replies.head; k = k->next)
      if (cmn_dg_of(k)->start[0] == type) ++n;
    return n;
  }

  qio_mgr* m = nullptr;
  QIO_SOCKET s = nullptr;
  cmn_dg_list replies;
};

void put_u32(std::vector<uint8_t>* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = (uint8_t)(v >> (24 - 8 * i));
}

// The peer's stop 'H' (or stop-ack 'I'), path MTU 1492 and base RTT 1 ms.
std::vector<uint8_t> stop_pkt(uint8_t type) {
  std::vector<uint8_t> b = pkt(type, 14);
  put_u32(&b, 6, 1492);
  put_u32(&b, 10, 1);
  return b;
}

// A plain client whose write direction is up and read direction not is
// closed: its close exchange stops the receiver, which never started. The
// server's stop still in flight then brings the read direction up, and
// it must start nothing on the closing record: a receiver started there
// re-armed its PERIODIC timer every second, which no later stop removed
// (the record was freed with it on the wheel).
TEST_F(Dispatch, AStopInFlightStartsNothingOnAClosingRecord) {
  IdleRecord r;
  QIO_SOCKET s = r.s;
  tv_mutex_acquire(&s->mutex);
  EXPECT_EQ(qio_usr_init(s), 0);
  const char* uuid = opts_uuid_str(&s->opts);
  connini_start(&s->connini, 100, CONNINI_DEADLINE_MS, uuid);
  // The server's ack reports our 1492-byte probe: probing concludes.
  std::vector<uint8_t> ack = pkt('c', CONNINI_ACK_LEN);
  put_u32(&ack, 8, 1492);
  put_u32(&ack, 16, 1492);
  memcpy(ack.data() + CONNINI_PROBE_HDR, uuid, strlen(uuid));
  r.feed(ack);
  r.feed(stop_pkt('I'));
  EXPECT_TRUE(tx_started(&s->tx)) << "the write direction is up";
  EXPECT_FALSE(rx_started(&s->rx));
  _shutdown_start(s);
  EXPECT_TRUE(rx_stopped(&s->rx));
  r.feed(stop_pkt('H'));
  EXPECT_TRUE(s->connini.peer_stop_seen);
  EXPECT_EQ(r.replies_of('I'), 1u) << "a stop is still answered";
  EXPECT_FALSE(rx_started(&s->rx));
  EXPECT_FALSE(r.armed(&s->rx.periodic_timer));
  EXPECT_FALSE(r.armed(&s->stats_timer));
  EXPECT_FALSE(r.armed(&s->inactivity_timer));
  tv_mutex_release(&s->mutex);
}

// A plain responder answers each init with an init-ack carrying that
// init's session-id byte, whatever init came after it: the send thread
// stamps a reply when it sends it, and a later sender's init (a stranger's,
// or another client's in the same batch) must not change what the first
// client's answer carries (that client would drop it, again and again,
// until its handshake deadline).
TEST_F(Dispatch, EachInitOfAWaitingResponderIsAnsweredWithItsOwnByte) {
  IdleRecord r;
  QIO_SOCKET s = r.s;
  tv_mutex_acquire(&s->mutex);
  EXPECT_EQ(qio_usr_init(s), 0);
  dg_setup_responder(&s->dg);
  qio_flag_set(s, QIO_F_SERVER);
  EXPECT_EQ(qio_setup_sealing(s), 0);
  handshake_server_start(&s->hs);
  r.feed(pkt('B', 8, 0x21));
  r.feed(pkt('B', 8, 0x5c));
  std::vector<uint8_t> sent;
  for (cmn_dg_link* k = r.replies.head.next; k != &r.replies.head; k = k->next) {
    cmn_dg* dg = cmn_dg_of(k);
    EXPECT_EQ(pprocess_out(&s->pp, dg), 0);  // as the send thread seals it
    if (dg->start[0] == 'C') sent.push_back(dg->start[1]);
  }
  EXPECT_EQ(sent, (std::vector<uint8_t>{0x21, 0x5c}));
  tv_mutex_release(&s->mutex);
}

// A client whose probing has not started (in its handshake, or a retry on
// the port it kept, while its earlier attempt's server still answers) has
// no session to close or stop and sent no probe or stop: a close, a
// close-ack, a stop, a stop-ack or a probe-ack is counted as received
// before ready and changes nothing. The earlier attempt's close-ack used
// to start the retry's close exchange, and its stop-ack to bring the
// retry's write direction up.
TEST_F(Dispatch, AClientBeforeItsProbingTakesNoCloseStopOrAck) {
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } rows[] = {
      {"close", pkt('F', 128)},
      {"close-ack", pkt('G', 128)},
      {"stop", stop_pkt('H')},
      {"stop-ack", stop_pkt('I')},
      {"probe-ack", pkt('c', CONNINI_ACK_LEN)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    IdleRecord r;
    QIO_SOCKET s = r.s;
    tv_mutex_acquire(&s->mutex);
    EXPECT_EQ(qio_usr_init(s), 0);
    handshake_client_start(&s->hs, 30000);
    const uint32_t before = s->pp_counters.before_ready;
    r.feed(row.bytes);
    EXPECT_EQ(s->pp_counters.before_ready, before + 1);
    EXPECT_FALSE(shutdown_started(&s->close));
    EXPECT_FALSE(s->connini.peer_stop_seen);
    EXPECT_FALSE(s->connini.stop_acked);
    EXPECT_FALSE(tx_started(&s->tx));
    EXPECT_EQ(r.replies_of('I') + r.replies_of('G') + r.replies_of('F'), 0u);
    EXPECT_FALSE(qio_flag_test(s, QIO_F_ENDED));
    tv_mutex_release(&s->mutex);
  }
}

// The receiver on its own: once stopped it stays stopped (a start arms
// nothing), and its stop takes both its timers off the wheel whatever its
// flags say (the record started after its stop kept them).
TEST_F(Dispatch, AStoppedReceiverNeitherStartsNorKeepsATimer) {
  IdleRecord r;
  QIO_SOCKET s = r.s;
  tv_mutex_acquire(&s->mutex);
  EXPECT_EQ(qio_usr_init(s), 0);
  rx_stop(&s->rx);
  EXPECT_EQ(rx_start(&s->rx, 10), 0);
  EXPECT_FALSE(rx_started(&s->rx));
  EXPECT_FALSE(r.armed(&s->rx.periodic_timer));
  s->rx.flags |= RX_F_STARTED;
  for (qio_timer* t : {&s->rx.rex_timer, &s->rx.periodic_timer}) qio_timer_add(r.m, t, mgr_tick(r.m) + 1000);
  rx_stop(&s->rx);
  EXPECT_FALSE(r.armed(&s->rx.rex_timer));
  EXPECT_FALSE(r.armed(&s->rx.periodic_timer));
  tv_mutex_release(&s->mutex);
}

// However a record's stops left its timers, disposing of it takes every
// one off the manager's wheel: a timer linked there would be run after
// the record was freed.
TEST_F(Dispatch, ADisposedRecordLeavesNoTimerOnTheWheel) {
  IdleRecord r;
  QIO_SOCKET s = r.s;
  qio_timer* const timers[] = {&s->rx.rex_timer,   &s->rx.periodic_timer, &s->tx.timer,
                               &s->ctrl.timer,     &s->connini.timer,     &s->close.timer,
                               &s->hs.retry_timer, &s->stats_timer,       &s->inactivity_timer};
  tv_mutex_acquire(&s->mutex);
  // Armed with their sub-protocols idle, as after a start that a stop
  // did not see.
  for (qio_timer* t : timers) qio_timer_add(r.m, t, mgr_tick(r.m) + 1000);
  tv_mutex_release(&s->mutex);
  EXPECT_EQ(r.dispose(), 0);
}

}  // namespace
