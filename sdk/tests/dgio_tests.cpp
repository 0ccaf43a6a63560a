// Tests of the datagram endpoint and the UDP utilities on loopback.
#include "dgio.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "log_capture.h"
#include "records.h"
#include "tv_time.h"

// A rival for the port a bind found: while armed, before every bind after
// the first successful one, another socket (no reuse) tries to take the
// port that one got, as another process could at any moment. Every bind in
// this program passes through here (the library is linked in statically).
namespace rival {
std::atomic<bool> armed{false};
uint16_t found = 0;  // the port of the first successful bind while armed
int fd = -1;         // the rival's socket, once it took the port
}  // namespace rival

extern "C" int bind(int fd, const struct sockaddr* addr, socklen_t len) {
  if (rival::armed && rival::found != 0 && rival::fd < 0) {
    const int r = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(rival::found);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (syscall(SYS_bind, r, &at, sizeof at) == 0)
      rival::fd = r;
    else
      close(r);
  }
  const int rc = static_cast<int>(syscall(SYS_bind, fd, addr, len));
  if (rival::armed && rc == 0 && rival::found == 0) rival::found = tv_sock_port(fd);
  return rc;
}

namespace {

sockaddr_storage v6(const char* ip, uint16_t port, uint32_t scope = 0) {
  sockaddr_storage a{};
  auto* in = reinterpret_cast<sockaddr_in6*>(&a);
  in->sin6_family = AF_INET6;
  in->sin6_port = htons(port);
  in->sin6_scope_id = scope;
  inet_pton(AF_INET6, ip, &in->sin6_addr);
  return a;
}

uint16_t port_of(int fd) { return tv_sock_port(fd); }

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

// A plain UDP socket bound on loopback (port 0: kernel's choice).
int plain_udp(uint16_t port = 0) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_storage a = sdktest::v4("127.0.0.1", port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Three consecutive free loopback ports, held by plain sockets.
std::vector<int> hold_three_ports(uint16_t* first) {
  for (int attempt = 0; attempt < 50; attempt++) {
    int a = plain_udp();
    uint16_t p = port_of(a);
    int b = plain_udp(p + 1), c = plain_udp(p + 2);
    if (b >= 0 && c >= 0 && p < 65533) {
      *first = p;
      return {a, b, c};
    }
    for (int fd : {a, b, c})
      if (fd >= 0) close(fd);
  }
  return {};
}

class Endpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    tv_time_init();
    ctx.prefix = "7:";
    dg_init(&d, nullptr, "7:");
  }
  void TearDown() override { dg_close(&d); }
  // Binds the endpoint to a free loopback port and gives its address.
  bool BindLoopback(sockaddr_storage* me) {
    sockaddr_storage a = sdktest::v4("127.0.0.1", 0);
    return dg_bind(&ctx, &d, &a, 0, 1, 0, 1 << 20, 0, 1 << 20) == 0 && dg_name(&d, me) == 0;
  }
  quib_error_ctx ctx{};
  dg_endpoint d{};
  sdktest::LogCapture logs;
};

TEST_F(Endpoint, BindSkipsTakenPortsWithinTheRange) {
  uint16_t p = 0;
  std::vector<int> held = hold_three_ports(&p);
  ASSERT_EQ(held.size(), 3u);
  close(held[2]);  // p and p + 1 stay taken
  sockaddr_storage a = sdktest::v4("127.0.0.1", p);
  ASSERT_EQ(dg_bind(&ctx, &d, &a, 2, 0, 0, 1 << 20, 0, 1 << 20), 0);
  EXPECT_EQ(port_of(d.fd), p + 2);
  EXPECT_TRUE(d.flags & DG_F_BOUND);
  EXPECT_TRUE(logs.has("7:bound [127.0.0.1:" + std::to_string(p + 2) + "]", 4));
  close(held[0]);
  close(held[1]);
}

TEST_F(Endpoint, BindFailsWhenTheWholeRangeIsTaken) {
  uint16_t p = 0;
  std::vector<int> held = hold_three_ports(&p);
  ASSERT_EQ(held.size(), 3u);
  sockaddr_storage a = sdktest::v4("127.0.0.1", p);
  EXPECT_EQ(dg_bind(&ctx, &d, &a, 2, 0, 0, 1 << 20, 0, 1 << 20), EADDRINUSE);
  EXPECT_EQ(d.fd, -1);
  EXPECT_TRUE(logs.has("7:bind udp socket failed: range exceeded (2)", 1));
  EXPECT_EQ(ctx.code, 47);
  EXPECT_EQ(ctx.os_error, EADDRINUSE);
  for (int fd : held) close(fd);
}

TEST_F(Endpoint, PortZeroWithRangeWarnsAndTakesTheSystemsPort) {
  sockaddr_storage a = sdktest::v4("127.0.0.1", 0);
  ASSERT_EQ(dg_bind(&ctx, &d, &a, 5, 1, 0, 1 << 20, 0, 1 << 20), 0);
  EXPECT_NE(port_of(d.fd), 0);
  EXPECT_TRUE(logs.has("7:fixme: bind_range requested port=0  with non-zero range:5", 2));
}

TEST_F(Endpoint, BufferSizesAreNegotiatedReadBackAndLogged) {
  sockaddr_storage a = sdktest::v4("127.0.0.1", 0);
  ASSERT_EQ(dg_bind(&ctx, &d, &a, 0, 1, 0, 1 << 20, 0, 2 << 20), 0);
  EXPECT_TRUE(logs.has("7:dgram sock snd buffer requested 1048576 bytes, received", 4));
  EXPECT_TRUE(logs.has("7:dgram sock rcv buffer requested 2097152 bytes, received", 4));
  // What is granted is at least half of a request, or the request was
  // halved until it was.
  long got = _set_buf("7:", d.fd, SO_RCVBUF, 256 * 1024, 0);
  EXPECT_GE(got, 128 * 1024);
  EXPECT_EQ(_set_buf("7:", d.fd, SO_RCVBUF, 0, 0), -ERANGE);
}

TEST_F(Endpoint, BadFamilyIsRefusedWithCode48) {
  int fd = -1;
  EXPECT_EQ(tv_dgram_sock(&ctx, &fd, AF_APPLETALK, 0, 0, 1024, 0, 1024), EAFNOSUPPORT);
  EXPECT_EQ(ctx.code, 48);
  EXPECT_EQ(ctx.os_error, EAFNOSUPPORT);
  EXPECT_TRUE(logs.has("7:tv_dgram_sock: bad address family", 1));
}

// The receive thread reads until a socket has nothing left: a blocking
// descriptor would hold it there.
TEST_F(Endpoint, DatagramSocketIsNonBlockingAndCloseOnExec) {
  int fd = -1;
  ASSERT_EQ(tv_dgram_sock(&ctx, &fd, AF_INET, 0, 0, 1 << 16, 0, 1 << 16), 0);
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  char b;
  EXPECT_EQ(recv(fd, &b, 1, 0), -1);
  EXPECT_EQ(errno, EAGAIN);
  close(fd);
}

// A datagram larger than the buffer is dropped whole; the next one is
// received as it is.
TEST_F(Endpoint, TruncatedDatagramsAreDroppedNotParsed) {
  sockaddr_storage me;
  ASSERT_TRUE(BindLoopback(&me));
  int tx = plain_udp();
  std::vector<uint8_t> big(2000, 'X'), small(60, 'a');
  ASSERT_EQ(sendto(tx, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&me), sizeof(sockaddr_in)),
            2000);
  ASSERT_EQ(sendto(tx, small.data(), small.size(), 0, reinterpret_cast<sockaddr*>(&me), sizeof(sockaddr_in)),
            60);
  usleep(20000);
  cmn_dg* dg = cmn_dg_alloc_raw(nullptr, 0, 1492);
  ASSERT_EQ(dg_recv(&d, dg, 0), 0);
  EXPECT_EQ(cmn_dg_len(dg), 60u);
  EXPECT_EQ(dg->start[0], 'a');
  EXPECT_EQ(d.truncated, 1u);
  EXPECT_EQ(dg->addr.ss_family, AF_INET);
  EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&dg->addr)->sin_port, htons(port_of(tx)));
  EXPECT_GT(dg->rx_tick + 1, 0u);
  cmn_dg_reinit(dg, 0);
  EXPECT_EQ(dg_recv(&d, dg, 0), EAGAIN);
  cmn_dg_free(dg);

  // The batch receive drops them the same way and keeps the order.
  for (size_t n : {size_t(100), size_t(3000), size_t(200)})
    sendto(tx, std::vector<uint8_t>(n, 'b').data(), n, 0, reinterpret_cast<sockaddr*>(&me),
           sizeof(sockaddr_in));
  usleep(20000);
  cmn_dg* dgs[4];
  for (auto& x : dgs) x = cmn_dg_alloc_raw(nullptr, 0, 1492);
  unsigned got = 0;
  ASSERT_EQ(dg_recv_batch(&d, dgs, 4, &got), 0);
  ASSERT_EQ(got, 2u);
  EXPECT_EQ(cmn_dg_len(dgs[0]), 100u);
  EXPECT_EQ(cmn_dg_len(dgs[1]), 200u);
  EXPECT_EQ(d.truncated, 2u);
  for (auto& x : dgs) cmn_dg_free(x);
  close(tx);
}

// A listener reads for all of its sessions: buffers sized for a small
// session still take any datagram a session may use, whole and in order;
// only what no session may send is dropped.
TEST_F(Endpoint, AListenerTakesEveryDatagramSizeASessionMayUse) {
  sockaddr_storage me;
  ASSERT_TRUE(BindLoopback(&me));
  dg_setup_listener(&d);
  int tx = plain_udp();
  const size_t sizes[] = {100, 269, 1500, 10000, 10001, 60};
  for (size_t n : sizes) {
    std::vector<uint8_t> b(n);
    for (size_t k = 0; k < n; ++k) b[k] = static_cast<uint8_t>(n + k);
    ASSERT_EQ(sendto(tx, b.data(), n, 0, reinterpret_cast<sockaddr*>(&me), sizeof(sockaddr_in)), (ssize_t)n);
  }
  usleep(20000);
  cmn_dg* dgs[8];
  for (auto& x : dgs) x = cmn_dg_alloc_raw(nullptr, 0, 268);
  unsigned got = 0;
  ASSERT_EQ(dg_recv_batch(&d, dgs, 8, &got), 0);
  ASSERT_EQ(got, 5u);
  const size_t want[] = {100, 269, 1500, 10000, 60};
  for (unsigned i = 0; i < got; ++i) {
    SCOPED_TRACE(want[i]);
    ASSERT_EQ(cmn_dg_len(dgs[i]), want[i]);
    bool same = true;
    for (size_t k = 0; k < want[i]; ++k) same = same && dgs[i]->start[k] == static_cast<uint8_t>(want[i] + k);
    EXPECT_TRUE(same);
    EXPECT_EQ(dgs[i]->addr.ss_family, AF_INET);
  }
  EXPECT_EQ(d.truncated, 1u);
  for (auto& x : dgs) cmn_dg_free(x);
  close(tx);
}

// A datagram that waited in the socket buffer keeps the time it arrived,
// not the time it was read: round-trip samples must not include the wait.
TEST_F(Endpoint, ArrivalIsWhenTheKernelTookTheDatagramNotWhenItWasRead) {
  sockaddr_storage me;
  ASSERT_TRUE(BindLoopback(&me));
  int tx = plain_udp();
  auto send_one = [&] {
    return sendto(tx, "x", 1, 0, reinterpret_cast<sockaddr*>(&me), sizeof(sockaddr_in)) == 1;
  };
  auto age_ms = [](const cmn_dg* dg, uint64_t tick, const timeval& tod) {
    int64_t us = ((int64_t)tod.tv_sec - dg->rx_time.tv_sec) * 1000000 + (tod.tv_usec - dg->rx_time.tv_usec);
    return std::make_pair(static_cast<int64_t>(tick - dg->rx_tick), us / 1000);
  };
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "batch" : "single");
    // The first receive turns the stamps on; the datagram it reads may
    // predate that.
    ASSERT_TRUE(send_one());
    usleep(5000);
    cmn_dg* dg = cmn_dg_alloc_raw(nullptr, 0, 1492);
    unsigned got = 0;
    ASSERT_EQ(batch ? dg_recv_batch(&d, &dg, 1, &got) : dg_recv(&d, dg, 0), 0);

    // The kernel turns arrival stamping on a moment after the first socket
    // asks (deferred work), so early datagrams may be stamped when read.
    int64_t ticks = 0, ms = 0;
    for (int attempt = 0; attempt < 20 && ticks < 70; attempt++) {
      ASSERT_TRUE(send_one());
      usleep(80000);
      uint64_t tick = tv_time_tick();
      timeval tod;
      tv_time_gettimeofday(&tod, nullptr);
      cmn_dg_reinit(dg, 0);
      ASSERT_EQ(batch ? dg_recv_batch(&d, &dg, 1, &got) : dg_recv(&d, dg, 0), 0);
      if (batch) {
        ASSERT_EQ(got, 1u);
      }
      std::tie(ticks, ms) = age_ms(dg, tick, tod);
    }
    EXPECT_GE(ticks, 70);
    EXPECT_LT(ticks, 5000);
    EXPECT_GE(ms, 70);
    EXPECT_LT(ms, 5000);
    cmn_dg_free(dg);
  }
  close(tx);
}

TEST_F(Endpoint, RefusedReceivesAreTalliedAndLoggedAtPowersOfTwo) {
  ASSERT_EQ(dg_setup_connector(&ctx, &d, AF_INET, 0, 1 << 20, 0, 1 << 20), 0);
  int closed = plain_udp();
  sockaddr_storage there;
  tv_sock_name(closed, &there);
  close(closed);  // nobody listens there now
  ASSERT_EQ(dg_connect(&ctx, &d, &there), 0);
  EXPECT_TRUE(d.flags & DG_F_CONNECTED);
  for (int i = 0; i < 3; i++) {
    cmn_dg* out = cmn_dg_alloc_raw(nullptr, 'B', 8);
    EXPECT_EQ(dg_send(&d, out), 0);
    usleep(5000);
    cmn_dg* in = cmn_dg_alloc_raw(nullptr, 0, 1492);
    EXPECT_EQ(dg_recv(&d, in, 0), ECONNREFUSED);
    cmn_dg_free(in);
  }
  EXPECT_EQ(d.refused, 3u);
  EXPECT_EQ(logs.count("7:socket recv ECONNREFUSED"), 2);  // counts 1 and 2
  EXPECT_TRUE(logs.has("count:2", 4));
}

// A bind to port 0 without reuse keeps the port the kernel gave it from
// that bind on: a rival that tries to take it at every later bind of the
// call (as another process could) never gets it, and the bind succeeds on
// that port. The port is still shared as a reusing bind shares it: a
// socket with address and port reuse binds it beside the endpoint.
TEST_F(Endpoint, APortZeroBindWithoutReuseHoldsItsPortFromTheFirstBind) {
  sockaddr_storage a = sdktest::v4("127.0.0.1", 0);
  rival::found = 0;
  rival::fd = -1;
  rival::armed = true;
  const int rc = dg_bind(&ctx, &d, &a, 0, 0, 0, 1 << 20, 0, 1 << 20);
  rival::armed = false;
  EXPECT_EQ(rc, 0) << "errno " << ctx.os_error << ", the rival took port " << rival::found << ": "
                   << (rival::fd >= 0);
  EXPECT_LT(rival::fd, 0) << "another socket took port " << rival::found << " during the bind";
  if (rival::fd >= 0) close(rival::fd);
  if (rc != 0) return;
  EXPECT_NE(rival::found, 0);
  EXPECT_EQ(port_of(d.fd), rival::found);
  // Not free for a socket without reuse; shared with one that reuses.
  const int plain = plain_udp(rival::found);
  EXPECT_LT(plain, 0);
  if (plain >= 0) close(plain);
  const int peer = socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  setsockopt(peer, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(peer, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_storage same = sdktest::v4("127.0.0.1", rival::found);
  EXPECT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&same), sizeof(sockaddr_in)), 0) << strerror(errno);
  close(peer);
}

TEST_F(Endpoint, RetriedConnectorReplacesItsSocketWithoutLeakingIt) {
  ASSERT_EQ(dg_setup_connector(&ctx, &d, AF_INET, 0, 1 << 20, 0, 1 << 20), 0);
  int first = d.fd;
  sockaddr_storage peer = sdktest::v4("127.0.0.1", 9);
  ASSERT_EQ(dg_connect(&ctx, &d, &peer), 0);
  ASSERT_EQ(dg_setup_connector(&ctx, &d, AF_INET6, 0, 1 << 20, 0, 1 << 20), 0);
  EXPECT_GE(d.fd, 0);
  EXPECT_FALSE(d.flags & DG_F_CONNECTED);
  EXPECT_EQ(dg_addr_family(&d), AF_INET6);
  if (d.fd != first) {
    EXPECT_EQ(fcntl(first, F_GETFD), -1);  // the old one is closed
  }
}

// The timer level is 1 wherever the kernel stamps arrivals, and a socket
// that replaces another (a retried connect) is stamped too.
TEST_F(Endpoint, TimerLevelAndStampsFollowTheSocket) {
  EXPECT_EQ(dg_timer_level(&d), 3);  // no socket yet
  ASSERT_EQ(dg_setup_connector(&ctx, &d, AF_INET, 0, 1 << 20, 0, 1 << 20), 0);
  EXPECT_TRUE(logs.has("7:detected timer level: 1", 4));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(dg_timer_level(&d), 1);
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(getsockopt(d.fd, SOL_SOCKET, SO_TIMESTAMP, &on, &len), 0);
    EXPECT_EQ(on, 1);
    // A retry in the other family replaces the socket.
    ASSERT_EQ(dg_setup_connector(&ctx, &d, AF_INET6, 0, 1 << 20, 0, 1 << 20), 0);
  }
}

// Stamped sends at both levels, the peer as text, and the plain sendto.
TEST_F(Endpoint, StampedSendsPeerTextAndSendto) {
  int rx = plain_udp();
  sockaddr_storage there;
  ASSERT_EQ(tv_sock_name(rx, &there), 0);
  ASSERT_EQ(dg_setup_connector(&ctx, &d, AF_INET, 0, 1 << 20, 0, 1 << 20), 0);
  char text[64];
  EXPECT_EQ(dg_peer_s(&d, text, sizeof text), ENOTCONN);
  EXPECT_EQ(dg_peer_s(&d, nullptr, 8), EINVAL);

  // Level 1 goes to the address; other levels need the connected peer.
  cmn_dg* dg = cmn_dg_alloc_raw(nullptr, 'B', 8);
  EXPECT_EQ(dg_sendto_ts(&d, dg, 0, &there, 1), 0);
  dg = cmn_dg_alloc_raw(nullptr, 'B', 8);
  EXPECT_EQ(dg_sendto_ts(&d, dg, 0, &there, 3), EDESTADDRREQ);
  ASSERT_EQ(dg_connect(&ctx, &d, &there), 0);
  EXPECT_EQ(dg_peer_s(&d, text, sizeof text), 0);
  EXPECT_EQ(std::string(text), "127.0.0.1:" + std::to_string(port_of(rx)));
  dg = cmn_dg_alloc_raw(nullptr, 'C', 8);
  EXPECT_EQ(dg_sendto_ts(&d, dg, 0, nullptr, 2), 0);
  char buf[16];
  for (char want : {'B', 'C'}) {
    ASSERT_TRUE(readable(rx, 2000));
    ASSERT_EQ(recv(rx, buf, sizeof buf, 0), 8);
    EXPECT_EQ(buf[0], want);
  }

  size_t sent = 99;
  EXPECT_EQ(tv_sock_sendto(rx, "hello", 5, 0, nullptr, &sent), EDESTADDRREQ);
  EXPECT_EQ(sent, 0u);
  sockaddr_storage me;
  ASSERT_EQ(dg_name(&d, &me), 0);
  EXPECT_EQ(tv_sock_sendto(rx, "hello", 5, 0, &me, &sent), 0);
  EXPECT_EQ(sent, 5u);
  cmn_dg* in = cmn_dg_alloc_raw(nullptr, 0, 1492);
  ASSERT_TRUE(readable(d.fd, 2000));
  ASSERT_EQ(dg_recv_ts(&d, in, 0), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(in->start), cmn_dg_len(in)), "hello");
  cmn_dg_free(in);
  close(rx);
}

TEST_F(Endpoint, ChildSharesAndNeverClosesTheListenersSocket) {
  sockaddr_storage a = sdktest::v4("127.0.0.1", 0);
  ASSERT_EQ(dg_bind(&ctx, &d, &a, 0, 1, 100, 1 << 20, 200, 1 << 21), 0);
  dg_setup_listener(&d);
  EXPECT_EQ(d.flags & (DG_F_LISTENER | DG_F_RESPONDER), DG_F_LISTENER | DG_F_RESPONDER);
  dg_endpoint child;
  dg_init(&child, nullptr, "8:");
  sockaddr_storage peer = sdktest::v4("127.0.0.1", 9);
  dg_set_child(&child, &d, &peer);
  EXPECT_EQ(child.fd, d.fd);
  EXPECT_EQ(child.flags, unsigned(DG_F_BOUND | DG_F_CHILD | DG_F_CONNECTED));
  EXPECT_EQ(child.snd_min, 100);
  EXPECT_EQ(child.rcv_max, 1 << 21);
  EXPECT_EQ(tv_sockaddr_cmp(&child.peer, &peer), 0);
  dg_close(&child);
  EXPECT_EQ(child.fd, -1);
  EXPECT_NE(fcntl(d.fd, F_GETFD), -1);  // still open
}

// Sessions on one port share the listener's socket: one of them going over
// to data (fragments allowed) only records its wish; the descriptor is left
// to the send thread, which sets it per datagram.
TEST_F(Endpoint, AChildLeavesTheSharedSocketsPathMtuSettingAlone) {
  sockaddr_storage a = sdktest::v4("127.0.0.1", 0);
  ASSERT_EQ(dg_bind(&ctx, &d, &a, 0, 1, 0, 1 << 20, 0, 1 << 20), 0);
  dg_setup_listener(&d);
  dg_dontfragment(&d, 1);
  auto mode = [&] {
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(getsockopt(d.fd, IPPROTO_IP, IP_MTU_DISCOVER, &v, &len), 0);
    return v;
  };
  const int was = mode();
  dg_endpoint child;
  dg_init(&child, nullptr, "8:");
  sockaddr_storage peer = sdktest::v4("127.0.0.1", 9);
  dg_set_child(&child, &d, &peer);
  dg_dontfragment(&child, 1);
  EXPECT_TRUE(child.flags & DG_F_DONTFRAG);
  dg_dontfragment(&child, 0);
  EXPECT_FALSE(child.flags & DG_F_DONTFRAG);
  EXPECT_TRUE(d.flags & DG_F_DONTFRAG);
  EXPECT_EQ(mode(), was);
  dg_close(&child);
}

// What a datagram needs of the descriptor: IPv4 peers (v4-mapped ones of an
// IPv6 socket included) switch it; native IPv6 ones carry IPV6_DONTFRAG.
TEST_F(Endpoint, EachDatagramsDontFragmentFollowsItsKindAndPeer) {
  cmn_dg* data = cmn_dg_alloc_raw(nullptr, 0x58, 1000);
  cmn_dg* probe = cmn_dg_alloc_raw(nullptr, 'a', 100);
  probe->flags |= CMN_DG_F_DONTFRAG;
  EXPECT_FALSE(dg_out_dontfrag(&d, data));
  EXPECT_TRUE(dg_out_dontfrag(&d, probe));
  dg_dontfragment(&d, 1);  // a session in its set-up: all of its datagrams
  EXPECT_TRUE(dg_out_dontfrag(&d, data));
  dg_dontfragment(&d, 0);
  const sockaddr_storage v4 = sdktest::v4("10.0.0.1", 1), mapped = v6("::ffff:10.0.0.1", 1),
                         native = v6("fd00::1", 1);
  data->wpos = data->start + DG_V4_WHOLE;
  EXPECT_EQ(dg_out_v4(&d, &v4, data, true), DG_V4_ANY) << "fits every path";
  data->wpos = data->start + DG_V4_WHOLE + 1;
  EXPECT_EQ(dg_out_v4(&d, &v4, data, true), DG_V4_DF);
  EXPECT_EQ(dg_out_v4(&d, &v4, data, false), DG_V4_FRAG);
  EXPECT_EQ(dg_out_v4(&d, &v4, probe, true), DG_V4_DF) << "a probe of any size";
  EXPECT_EQ(dg_out_v4(&d, &mapped, data, true), DG_V4_DF);
  EXPECT_EQ(dg_out_v4(&d, &native, data, true), DG_V4_ANY);
  EXPECT_EQ(dg_out_v4(&d, nullptr, data, false), DG_V4_FRAG) << "no peer known: the IPv4 rule";
  alignas(cmsghdr) char buf[DG_DONTFRAG_CMSG_ROOM];
  sockaddr_storage a6 = v6("::1", 0);
  ASSERT_EQ(dg_bind(&ctx, &d, &a6, 0, 1, 0, 1 << 20, 0, 1 << 20), 0);
  EXPECT_EQ(dg_out_cmsg(&d, false, buf, sizeof buf), 0u);
  ASSERT_EQ(dg_out_cmsg(&d, true, buf, sizeof buf), sizeof buf);
  const auto* c = reinterpret_cast<const cmsghdr*>(buf);
  EXPECT_EQ(c->cmsg_level, IPPROTO_IPV6);
  EXPECT_EQ(c->cmsg_type, IPV6_DONTFRAG);
  EXPECT_EQ(dg_out_cmsg(&d, true, buf, sizeof buf - 1), 0u) << "short room";
  cmn_dg_free(data);
  cmn_dg_free(probe);
}

TEST_F(Endpoint, UnaddressedSendOfAChildGoesToItsPeer) {
  sockaddr_storage a = sdktest::v4("127.0.0.1", 0);
  ASSERT_EQ(dg_bind(&ctx, &d, &a, 0, 1, 0, 1 << 20, 0, 1 << 20), 0);
  int rx = plain_udp();
  sockaddr_storage peer;
  tv_sock_name(rx, &peer);
  dg_endpoint child;
  dg_init(&child, nullptr, "8:");
  dg_set_child(&child, &d, &peer);
  cmn_dg* out = cmn_dg_alloc_raw(nullptr, 'H', 14);
  EXPECT_EQ(dg_send(&child, out), 0);
  usleep(10000);
  char buf[64];
  EXPECT_EQ(recv(rx, buf, sizeof buf, MSG_DONTWAIT), 14);
  EXPECT_EQ(buf[0], 'H');
  close(rx);
}

// Connecting does not empty the socket's queue: what arrived before comes
// from anyone, and must be read with its source (single and batch reads),
// so that it can be told from the peer's.
TEST_F(Endpoint, DatagramsQueuedBeforeTheConnectAreReadWithTheirSource) {
  sockaddr_storage me;
  ASSERT_TRUE(BindLoopback(&me));
  const int stranger = plain_udp(), peer = plain_udp();
  auto send_from = [&](int fd, const char* text) {
    return sendto(fd, text, strlen(text), 0, reinterpret_cast<sockaddr*>(&me), sizeof(sockaddr_in));
  };
  ASSERT_EQ(send_from(stranger, "s1"), 2);
  ASSERT_EQ(send_from(stranger, "s2"), 2);
  sockaddr_storage there;
  ASSERT_EQ(tv_sock_name(peer, &there), 0);
  ASSERT_EQ(dg_connect(&ctx, &d, &there), 0);
  ASSERT_EQ(send_from(peer, "p"), 1);
  ASSERT_TRUE(readable(d.fd, 2000));
  usleep(20000);
  auto port = [](const cmn_dg* dg) {
    return dg->addr.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in*>(&dg->addr)->sin_port)
                                         : 0;
  };
  cmn_dg* one = cmn_dg_alloc_raw(nullptr, 0, 1492);
  ASSERT_EQ(dg_recv(&d, one, 0), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(one->start), cmn_dg_len(one)), "s1");
  EXPECT_EQ(port(one), port_of(stranger));
  EXPECT_FALSE(dg_is_peer(&d, &one->addr));
  cmn_dg_free(one);
  cmn_dg* dgs[4];
  for (auto& x : dgs) x = cmn_dg_alloc_raw(nullptr, 0, 1492);
  unsigned got = 0;
  ASSERT_EQ(dg_recv_batch(&d, dgs, 4, &got), 0);
  ASSERT_EQ(got, 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dgs[0]->start), cmn_dg_len(dgs[0])), "s2");
  EXPECT_EQ(port(dgs[0]), port_of(stranger));
  EXPECT_FALSE(dg_is_peer(&d, &dgs[0]->addr));
  EXPECT_EQ(port(dgs[1]), port_of(peer));
  EXPECT_TRUE(dg_is_peer(&d, &dgs[1]->addr));
  for (auto& x : dgs) cmn_dg_free(x);
  close(stranger);
  close(peer);
}

// The receive thread reads the flags (under the io_mutex) while a connect
// switches path-MTU discovery (under the socket mutex only), and each side
// changes bits of its own: every access is atomic. ThreadSanitizer saw the
// plain reads race with the other side's writes.
TEST_F(Endpoint, FlagsAreReadAndWrittenFromTwoThreadsWithoutARace) {
  sockaddr_storage me;
  ASSERT_TRUE(BindLoopback(&me));
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    cmn_dg* dg = cmn_dg_alloc_raw(nullptr, 0, 1492);
    while (!stop) {
      unsigned got = 0;
      dg_recv_batch(&d, &dg, 1, &got);
      cmn_dg_reinit(dg, 0);
      dg_recv_ts(&d, dg, MSG_DONTWAIT);
      cmn_dg_reinit(dg, 0);
    }
    cmn_dg_free(dg);
  });
  for (int i = 0; i < 2000; ++i) dg_dontfragment(&d, i % 2 == 0);  // ends off
  stop = true;
  reader.join();
  EXPECT_FALSE(dg_flags(&d) & DG_F_DONTFRAG);
}

sockaddr_storage ip_port(const char* ip, uint16_t port) {
  return strchr(ip, ':') ? v6(ip, port) : sdktest::v4(ip, port);
}

// A UDP socket bound to ip (any port): -1 when the host cannot.
int udp_at(const char* ip) {
  const sockaddr_storage a = ip_port(ip, 0);
  const int fd = socket(a.ss_family, SOCK_DGRAM, 0);
  if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&a), tv_sockaddr_family_len(a.ss_family)) == 0)
    return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// However the peer was named to the connect, and whatever form the socket
// reports its datagrams' sources in, the peer's are its peer's and a
// stranger's (queued before the connect) are not: an IPv6 socket reports
// an IPv4 sender v4-mapped, and a wildcard peer is the address the kernel
// chose.
TEST(PeerOf, ARealPeerIsThePeerInEveryFormTheKernelGivesIt) {
  tv_time_init();
  const struct {
    const char* what;
    const char *bind_ip, *peer_ip, *connect_ip;
  } rows[] = {
      {"IPv4", "127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"IPv4, connected to the wildcard", "127.0.0.1", "127.0.0.1", "0.0.0.0"},
      {"IPv4 peer of a dual-stack socket", "::", "127.0.0.1", "127.0.0.1"},
      {"v4-mapped peer of a dual-stack socket", "::", "127.0.0.1", "::ffff:127.0.0.1"},
      {"IPv6", "::1", "::1", "::1"},
      {"IPv6, connected to the wildcard", "::1", "::1", "::"},
  };
  const int probe6 = udp_at("::1");
  if (probe6 < 0) GTEST_SKIP() << "no IPv6 loopback here";
  close(probe6);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    quib_error_ctx ctx{};
    dg_endpoint e;
    dg_init(&e, nullptr, "9:");
    const sockaddr_storage at = ip_port(r.bind_ip, 0);
    ASSERT_EQ(dg_bind(&ctx, &e, &at, 0, 1, 0, 1 << 20, 0, 1 << 20), 0);
    const sockaddr_storage reach = ip_port(r.peer_ip, port_of(e.fd));
    const int stranger = udp_at(r.peer_ip), peer = udp_at(r.peer_ip);
    ASSERT_GE(stranger, 0);
    ASSERT_GE(peer, 0);
    const socklen_t len = tv_sockaddr_family_len(reach.ss_family);
    ASSERT_EQ(sendto(stranger, "s", 1, 0, reinterpret_cast<const sockaddr*>(&reach), len), 1);
    const sockaddr_storage named = ip_port(r.connect_ip, port_of(peer));
    ASSERT_EQ(dg_connect(&ctx, &e, &named), 0);
    ASSERT_EQ(sendto(peer, "p", 1, 0, reinterpret_cast<const sockaddr*>(&reach), len), 1);
    usleep(20000);
    cmn_dg* dgs[2];
    for (auto& x : dgs) x = cmn_dg_alloc_raw(nullptr, 0, 1492);
    unsigned got = 0;
    ASSERT_EQ(dg_recv_batch(&e, dgs, 2, &got), 0);
    ASSERT_EQ(got, 2u);
    EXPECT_EQ(dgs[0]->start[0], 's');
    EXPECT_FALSE(dg_is_peer(&e, &dgs[0]->addr));
    EXPECT_EQ(dgs[1]->start[0], 'p');
    EXPECT_TRUE(dg_is_peer(&e, &dgs[1]->addr));
    for (auto& x : dgs) cmn_dg_free(x);
    close(stranger);
    close(peer);
    dg_close(&e);
  }
}

// What the kernel cannot show on loopback: a flow label or a missing scope
// id does not make another peer; another scope, port or address does, and
// so does no source at all or no fixed peer.
TEST(PeerOf, FlowLabelsAndAMissingScopeIdDoNotMakeAnotherPeer) {
  auto flow = [](sockaddr_storage a, uint32_t label) {
    reinterpret_cast<sockaddr_in6*>(&a)->sin6_flowinfo = htonl(label);
    return a;
  };
  const struct {
    const char* what;
    sockaddr_storage peer, src;
    bool same;
  } rows[] = {
      {"same", v6("fe80::1", 5000, 2), v6("fe80::1", 5000, 2), true},
      {"a flow label", v6("fe80::1", 5000, 2), flow(v6("fe80::1", 5000, 2), 0x12345), true},
      {"peer named without its scope", v6("fe80::1", 5000), v6("fe80::1", 5000, 2), true},
      {"another scope", v6("fe80::1", 5000, 2), v6("fe80::1", 5000, 3), false},
      {"another port", v6("fe80::1", 5000, 2), v6("fe80::1", 5001, 2), false},
      {"another address", v6("fe80::1", 5000, 2), v6("fe80::2", 5000, 2), false},
      {"v4-mapped source", sdktest::v4("10.0.0.1", 5000), v6("::ffff:10.0.0.1", 5000), true},
      {"v4-mapped, another port", sdktest::v4("10.0.0.1", 5000), v6("::ffff:10.0.0.1", 5001), false},
      {"IPv4 and a v6 address that is not mapped", sdktest::v4("10.0.0.1", 5000), v6("::a00:1", 5000), false},
      {"no source", sdktest::v4("10.0.0.1", 5000), sockaddr_storage{}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    dg_endpoint e;
    dg_init(&e, nullptr, "9:");
    e.peer = r.peer;
    EXPECT_FALSE(dg_is_peer(&e, &r.src)) << "no fixed peer";
    e.flags = DG_F_CONNECTED;
    EXPECT_EQ(dg_is_peer(&e, &r.src), r.same);
  }
}

TEST(SockaddrCmp, OrdersByFamilyAddressAndPortIgnoringScope) {
  sockaddr_storage a = sdktest::v4("10.0.0.1", 5000), b = sdktest::v4("10.0.0.1", 5001);
  EXPECT_NE(tv_sockaddr_cmp(&a, &b), 0);
  EXPECT_EQ(tv_sockaddr_cmp(&a, &a), 0);
  sockaddr_storage c = sdktest::v4("10.0.0.2", 1);
  EXPECT_LT(tv_sockaddr_cmp(&a, &c), 0);
  EXPECT_GT(tv_sockaddr_cmp(&c, &a), 0);
  sockaddr_storage x = v6("fe80::1", 7, 1), y = v6("fe80::1", 7, 2);
  EXPECT_EQ(tv_sockaddr_cmp(&x, &y), 0);
  sockaddr_storage z = v6("fe80::2", 7);
  EXPECT_LT(tv_sockaddr_cmp(&x, &z), 0);
  EXPECT_NE(tv_sockaddr_cmp(&a, &x), 0);
  sockaddr_storage u{}, w{};
  u.ss_family = w.ss_family = AF_APPLETALK;
  EXPECT_EQ(tv_sockaddr_cmp(&u, &w), -1);
}

TEST(SplitHostPort, Forms) {
  const struct {
    const char *text, *host, *port;
  } cases[] = {
      {"[::1]:5000", "::1", "5000"},           {"::1", "::1", nullptr},
      {"example.org:80", "example.org", "80"}, {"example.org", "example.org", nullptr},
      {"127.0.0.1:0", "127.0.0.1", "0"},
  };
  for (const auto& c : cases) {
    char buf[256];
    const char *h, *p;
    _split_host_port(c.text, &h, &p, buf);
    EXPECT_STREQ(h, c.host) << c.text;
    if (c.port)
      EXPECT_STREQ(p, c.port) << c.text;
    else
      EXPECT_EQ(p, nullptr) << c.text;
  }
  std::string longhost(300, 'h');
  longhost += ":1";
  char buf[256];
  const char *h, *p;
  _split_host_port(longhost.c_str(), &h, &p, buf);
  EXPECT_EQ(h, longhost.c_str());
  EXPECT_EQ(p, nullptr);
}

TEST(SockaddrText, ScopedLiteralAndHostPortParse) {
  sockaddr_storage a{};
  ASSERT_EQ(tv_sockaddr_set_addr(&a, "fe80::1%en0"), 0);
  EXPECT_EQ(a.ss_family, AF_INET6);
  sockaddr_storage want = v6("fe80::1", 0);
  EXPECT_EQ(memcmp(&reinterpret_cast<sockaddr_in6*>(&a)->sin6_addr,
                   &reinterpret_cast<sockaddr_in6*>(&want)->sin6_addr, 16),
            0);
  sockaddr_storage b{};
  ASSERT_EQ(tv_sockaddr_from_str(&b, "[::1]:5000"), 0);
  sockaddr_storage wb = v6("::1", 5000);
  EXPECT_EQ(tv_sockaddr_cmp(&b, &wb), 0);
  sockaddr_storage c{};
  ASSERT_EQ(tv_sockaddr_resolve(nullptr, 0, &c, "127.0.0.1:33001"), 0);
  sockaddr_storage wc = sdktest::v4("127.0.0.1", 33001);
  EXPECT_EQ(tv_sockaddr_cmp(&c, &wc), 0);
  char err[128] = "";
  sockaddr_storage d{};
  EXPECT_NE(tv_sockaddr_resolve(err, sizeof err, &d, ":1"), 0);
  EXPECT_STREQ(err, "Host must be non-zero length.");
}

// Don't-fragment per datagram on a loopback whose MTU is 1280, in a network
// namespace of our own, on one socket in turn: a datagram that asks for it
// (a probe, or any datagram of a session in its set-up) and is larger than
// the path fails with EMSGSIZE (the prober counts it as lost); one that
// does not is sent in fragments, right after a refused probe as before it.
// IPv4, IPv6, and an IPv4 peer of a dual-stack socket.
struct DfStep {
  bool session_df;  // the session's own setting
  bool probe;       // the datagram is a probe
  uint32_t size;    // IP packet size
  int want;         // dg_sendto's result
};
constexpr DfStep kDfSteps[] = {
    {true, false, 1492, EMSGSIZE}, {true, false, 1006, 0},        {false, false, 1492, 0},
    {false, true, 1492, EMSGSIZE}, {false, false, 1492, 0},       {false, true, 1006, 0},
    {false, true, 1492, EMSGSIZE}, {true, false, 1492, EMSGSIZE}, {false, false, 1492, 0},
};

// Exit status: 0, 77 (no namespace), or 10 x (case + 1) + the failed step.
int run_df_steps() {
  if (unshare(CLONE_NEWNET) != 0) return 77;
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  strcpy(ifr.ifr_name, "lo");
  ifr.ifr_mtu = 1280;
  if (ioctl(s, SIOCSIFMTU, &ifr) != 0) return 77;
  ioctl(s, SIOCGIFFLAGS, &ifr);
  ifr.ifr_flags |= IFF_UP;
  if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) return 77;
  close(s);
  const struct {
    const char* bind;
    const char* to;
    uint32_t hdr;
  } cases[] = {{"127.0.0.1", "127.0.0.1", 28}, {"::1", "::1", 48}, {"::", "::ffff:127.0.0.1", 28}};
  for (int k = 0; k < 3; ++k) {
    quib_error_ctx ctx{};
    dg_endpoint d;
    dg_init(&d, nullptr, "");
    sockaddr_storage a = ip_port(cases[k].bind, 0);
    if (dg_bind(&ctx, &d, &a, 0, 1, 0, 1 << 20, 0, 1 << 20) != 0) return 10 * (k + 1);
    sockaddr_storage me;
    dg_name(&d, &me);
    sockaddr_storage to = ip_port(cases[k].to, 0);
    reinterpret_cast<sockaddr_in6*>(&to)->sin6_port = reinterpret_cast<sockaddr_in6*>(&me)->sin6_port;
    if (to.ss_family == AF_INET)
      reinterpret_cast<sockaddr_in*>(&to)->sin_port = reinterpret_cast<sockaddr_in*>(&me)->sin_port;
    int step = 0;
    for (const DfStep& st : kDfSteps) {
      ++step;
      dg_dontfragment(&d, st.session_df);
      cmn_dg* dg = cmn_dg_alloc_raw(nullptr, st.probe ? 'a' : 0x58, st.size - cases[k].hdr);
      if (st.probe) dg->flags |= CMN_DG_F_DONTFRAG;
      dg->wpos = dg->end;
      if (dg_sendto(&d, dg, 0, &to) != st.want) {
        fprintf(stderr, "case %d step %d\n", k, step);
        return 10 * (k + 1) + step;
      }
    }
    dg_close(&d);
  }
  return 0;
}

TEST(PathMtu, DontFragmentIsEachDatagramsOwn) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(run_df_steps());
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  if (WEXITSTATUS(st) == 77) GTEST_SKIP() << "no network namespace available";
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace

namespace {

// A system that refuses buffer sizes above a limit (ENOBUFS) and, like
// Linux, reports twice the size last set.
int g_limit = 0;
int g_last = 0;
int fake_set(int, int level, int opt, const void* v, socklen_t) {
  if (level != SOL_SOCKET || (opt != SO_RCVBUF && opt != SO_SNDBUF)) {
    errno = EPERM;  // the FORCE variants: not privileged
    return -1;
  }
  int n = *static_cast<const int*>(v);
  if (n > g_limit) {
    errno = ENOBUFS;
    return -1;
  }
  g_last = n;
  return 0;
}
int fake_get(int, int, int, void* v, socklen_t*) {
  *static_cast<int*>(v) = 2 * g_last;
  return 0;
}

struct FakeSockopts {
  FakeSockopts(int limit, int initial) {
    g_limit = limit;
    g_last = initial;
    udp_test_set_sockopt_fns(fake_set, fake_get);
  }
  ~FakeSockopts() { udp_test_set_sockopt_fns(nullptr, nullptr); }
};

TEST(SetBuf, HalvesTheRequestUntilHalfOfItIsGranted) {
  FakeSockopts sys(8 << 20, 212992);
  EXPECT_EQ(_set_buf("7:", 3, SO_RCVBUF, 40 << 20, 0), 5 << 20);
}

TEST(SetBuf, FailsWhenTheMinimumCannotBeHad) {
  sdktest::LogCapture logs;
  FakeSockopts sys(256 << 10, 212992);
  EXPECT_EQ(_set_buf("7:", 3, SO_RCVBUF, 4 << 20, 1 << 20), -ERANGE);
  EXPECT_TRUE(
      logs.has("7:Could not setup socket rcv buffer. Requested 4194304 bytes, minimum "
               "1048576 bytes",
               2));
}

TEST(SetBuf, AMinimumThatIsMetEndsTheSearchEarly) {
  FakeSockopts sys(3 << 20, 0);
  // 8 MiB refused, 4 MiB refused (last set stays 0), 2 MiB granted.
  EXPECT_EQ(_set_buf("7:", 3, SO_SNDBUF, 8 << 20, 1 << 20), 2 << 20);
}

}  // namespace
