// The socket API's argument checks and error reports, the option and
// control calls, and the log level calls.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "resolve.h"
#include "session_helpers.h"
#include "sock.h"

using namespace sdktest;

namespace {

TEST(ApiBeforeInit, CreationFailsWithEinval) {
  errno = 0;
  EXPECT_EQ(qio_socket(AF_INET, SOCK_STREAM, 6), QIO_INVALID_SOCKET);
  EXPECT_EQ(errno, EINVAL);
  qio_lib_fini();  // nothing to stop
  EXPECT_STREQ(qio_lib_version(), "1.0.0.434");
}

class Api : public LibFixture {};

TEST_F(Api, SocketRefusesOtherFamiliesTypesAndProtocols) {
  struct Case {
    int family, type, protocol, err;
  } cases[] = {
      {AF_INET, SOCK_DGRAM, 6, EPROTOTYPE},
      {AF_INET, SOCK_STREAM, 17, EPROTONOSUPPORT},
      {AF_UNIX, SOCK_STREAM, 6, EAFNOSUPPORT},
      {AF_UNSPEC, SOCK_STREAM, 6, EAFNOSUPPORT},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(qio_socket(c.family, c.type, c.protocol), QIO_INVALID_SOCKET);
    EXPECT_EQ(errno, c.err) << c.family << " " << c.type << " " << c.protocol;
  }
  QIO_SOCKET a = qio_socket(AF_INET6, SOCK_STREAM, 6);
  QIO_SOCKET b = qio_socket(AF_INET, SOCK_STREAM, 6);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->id, a->id + 1);
  EXPECT_STREQ(a->prefix, (std::to_string(a->id) + ":").c_str());
  qio_close(a);
  qio_close(b);
}

TEST_F(Api, CallsRefuseBadArgumentsBeforeChangingState) {
  QIO_SOCKET s = qio_socket(AF_INET, SOCK_STREAM, 6);
  ASSERT_NE(s, QIO_INVALID_SOCKET);

  // An IPv4 address one byte short: refused before anything starts.
  sockaddr_in to = loopback(9);
  EXPECT_EQ(qio_connect(s, (sockaddr*)&to, 15), -1);
  EXPECT_EQ(qio_errno(), EINVAL);
  EXPECT_EQ(s->err.code, 112);
  EXPECT_EQ(s->dg.fd, -1);
  EXPECT_FALSE(qio_flag_test(s, QIO_F_CONNECTED));
  EXPECT_EQ(qio_connect(s, nullptr, 16), -1);
  EXPECT_EQ(qio_errno(), EINVAL);

  unsigned char big[129] = {};
  EXPECT_EQ(qio_bind(s, (sockaddr*)big, sizeof big), -1);
  EXPECT_EQ(qio_errno(), EINVAL);

  EXPECT_EQ(qio_listen(nullptr), -1);
  EXPECT_EQ(qio_errno(), EBADF);
  EXPECT_EQ(qio_listen(s), -1);
  EXPECT_EQ(qio_errno(), EDESTADDRREQ);
  EXPECT_TRUE(log.has("must bind before listen", 1));

  errno = 77;
  EXPECT_EQ(qio_accept(nullptr, nullptr, nullptr), QIO_INVALID_SOCKET);
  EXPECT_EQ(errno, 77);
  EXPECT_EQ(qio_accept(s, nullptr, nullptr), QIO_INVALID_SOCKET);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(s->err.code, 127);
  EXPECT_NE(strstr(s->err.message, "Cannot accept on non-listening socket"), nullptr);

  errno = 77;
  EXPECT_EQ(qio_shutdown(s, 3), -1);
  EXPECT_EQ(errno, 77);
  EXPECT_EQ(qio_close(nullptr), 0);
  qio_close(s);
}

TEST_F(Api, ListenIsForServersOnly) {
  QIO_SOCKET s = qio_socket(AF_INET, SOCK_STREAM, 6);
  int32_t client = QIO_ROLE_CLIENT;
  ASSERT_EQ(qio_setsockopt(s, QIO_SOL_QUIB, QIO_OPT_ROLE, &client, sizeof client), 0);
  sockaddr_in a = loopback(0);
  ASSERT_EQ(qio_bind(s, (sockaddr*)&a, sizeof a), 0);
  EXPECT_EQ(qio_listen(s), -1);
  EXPECT_EQ(qio_errno(), EINVAL);
  EXPECT_NE(strstr(s->err.message, "Listen mode only available for server."), nullptr);
  qio_close(s);
}

TEST_F(Api, BindTakenPortFailsWithAddressInUse) {
  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);
  // Reuse is off by default: a second socket may not share the port.
  QIO_SOCKET s = qio_socket(AF_INET, SOCK_STREAM, 6);
  sockaddr_in a = loopback(port);
  EXPECT_EQ(qio_bind(s, (sockaddr*)&a, sizeof a), -1);
  EXPECT_EQ(qio_errno(), EADDRINUSE);
  qio_close(s);
  qio_close(l);
}

// A socket binds once, as a system socket does: a second bind, with or
// without an address, on a bound socket, a listener, a connected client or
// an accepted child is refused with EINVAL and changes nothing: no
// descriptor is opened or left behind, the name and the role stay, and the
// listener takes its next client on its port.
TEST_F(Api, ASecondBindIsRefusedAndChangesNothing) {
  QIO_SOCKET l = nullptr, c = nullptr, child = nullptr;
  ASSERT_NO_FATAL_FAILURE(connected_pair(&l, &c, &child));
  QIO_SOCKET bound = qio_socket(AF_INET, SOCK_STREAM, 6);
  sockaddr_in any = loopback(0);
  ASSERT_EQ(qio_bind(bound, (sockaddr*)&any, sizeof any), 0);
  const struct {
    const char* what;
    QIO_SOCKET s;
  } cases[] = {{"bound", bound}, {"listener", l}, {"client", c}, {"child", child}};
  const int fds = open_fds();
  for (const auto& k : cases) {
    sockaddr_in before{}, after{};
    unsigned len = sizeof before;
    ASSERT_EQ(qio_getname(k.s, (sockaddr*)&before, &len), 0) << k.what;
    for (bool with_address : {true, false}) {
      errno = 0;
      EXPECT_EQ(with_address ? qio_bind(k.s, (sockaddr*)&any, sizeof any) : qio_bind(k.s, nullptr, 0), -1)
          << k.what << " " << with_address;
      EXPECT_EQ(qio_errno(), EINVAL) << k.what << " " << with_address;
    }
    len = sizeof after;
    ASSERT_EQ(qio_getname(k.s, (sockaddr*)&after, &len), 0) << k.what;
    EXPECT_EQ(after.sin_port, before.sin_port) << k.what;
  }
  EXPECT_EQ(open_fds(), fds);
  uint32_t role = 0;
  int rlen = sizeof role;
  EXPECT_EQ(qio_getsockopt(bound, QIO_SOL_QUIB, QIO_OPT_ROLE, &role, &rlen), ENOENT);

  sockaddr_in name{};
  unsigned nlen = sizeof name;
  ASSERT_EQ(qio_getname(l, (sockaddr*)&name, &nlen), 0);
  QIO_SOCKET c2 = qio_socket(AF_INET, SOCK_STREAM, 6);
  sockaddr_in to = loopback(ntohs(name.sin_port));
  EXPECT_EQ(qio_connect(c2, (sockaddr*)&to, sizeof to), 0) << qio_errno();
  QIO_SOCKET child2 = accept_one(l);
  EXPECT_NE(child2, QIO_INVALID_SOCKET);
  for (QIO_SOCKET s : {child2, c2, child, c, bound, l}) qio_close(s);
}

// A connect on a session that is up is refused as on a connected system
// socket, towards its peer or elsewhere: the session keeps its peer.
TEST_F(Api, AConnectOnASessionThatIsUpIsRefused) {
  QIO_SOCKET l = nullptr, c = nullptr, child = nullptr;
  ASSERT_NO_FATAL_FAILURE(connected_pair(&l, &c, &child));
  sockaddr_in name{};
  unsigned nlen = sizeof name;
  ASSERT_EQ(qio_getname(l, (sockaddr*)&name, &nlen), 0);
  uint16_t other_port = 0;
  QIO_SOCKET other = listener(&other_port);
  for (uint16_t port : {ntohs(name.sin_port), other_port}) {
    sockaddr_in to = loopback(port);
    errno = 0;
    EXPECT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), -1) << port;
    EXPECT_EQ(qio_errno(), EISCONN) << port;
  }
  EXPECT_EQ(pass_text(c, child, "still here"), "still here");
  EXPECT_EQ(pass_text(child, c, "and back"), "and back");
  for (QIO_SOCKET s : {child, c, other, l}) qio_close(s);
}

TEST_F(Api, AcceptCopiesAtMostTheBufferAndReportsTheFamilyLength) {
  QIO_SOCKET l = qio_socket(AF_INET6, SOCK_STREAM, 6);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  ASSERT_EQ(qio_bind(l, (sockaddr*)&a, sizeof a), 0) << qio_errno();
  ASSERT_EQ(qio_listen(l), 0);
  unsigned len = sizeof a;
  ASSERT_EQ(qio_getname(l, (sockaddr*)&a, &len), 0);
  EXPECT_EQ(len, sizeof(sockaddr_in6));

  QIO_SOCKET c = qio_socket(AF_INET6, SOCK_STREAM, 6);
  ASSERT_EQ(qio_connect(c, (sockaddr*)&a, sizeof a), 0) << qio_errno();
  ASSERT_TRUE(wait_fd(qio_system_fd(l), POLLIN, 5000));
  unsigned char buf[32];
  memset(buf, 0xEE, sizeof buf);
  unsigned blen = 8;
  QIO_SOCKET child = qio_accept(l, (sockaddr*)buf, &blen);
  ASSERT_NE(child, QIO_INVALID_SOCKET);
  EXPECT_EQ(blen, 28u);
  EXPECT_EQ(buf[8], 0xEE);
  sockaddr_in6 peer{};
  memcpy(&peer, buf, 8);
  EXPECT_EQ(peer.sin6_family, AF_INET6);
  // IPv6 headers: 48 bytes, so a 1492-byte path leaves 1432-byte blocks.
  int st[2] = {0, 0};
  qio_stat(c, st);
  EXPECT_EQ(st[0], 1492 - 48 - 12);
  qio_close(c);
  qio_close(child);
  qio_close(l);
}

TEST_F(Api, OptionCallsFollowTheirLevels) {
  QIO_SOCKET s = qio_socket(AF_INET, SOCK_STREAM, 6);
  int32_t v = 1;
  int len = 4;
  EXPECT_EQ(qio_setsockopt(nullptr, QIO_SOL_QUIB, QIO_OPT_DGRAM_SIZE, &v, 4), EINVAL);
  EXPECT_EQ(qio_setsockopt(s, QIO_SOL_QUIB, QIO_OPT_DGRAM_SIZE, nullptr, 4), EINVAL);
  EXPECT_EQ(qio_setsockopt(s, QIO_SOL_QUIB, 17, &v, 4), EINVAL);
  EXPECT_EQ(qio_setsockopt(s, QIO_SOL_QUIB, 22, &v, 4), EINVAL);
  EXPECT_EQ(qio_setsockopt(s, QIO_SOL_QUIB, QIO_OPT_MAX + 1, &v, 4), EINVAL);
  EXPECT_EQ(qio_setsockopt(s, QIO_SOL_QUIB, -1, &v, 4), EINVAL);
  EXPECT_EQ(qio_setsockopt(s, 99, 1, &v, 4), EINVAL);
  int32_t dg = 1200;
  EXPECT_EQ(qio_setsockopt(s, QIO_SOL_QUIB, QIO_OPT_DGRAM_SIZE, &dg, 4), 0);
  int32_t got = 0;
  len = 4;
  EXPECT_EQ(qio_getsockopt(s, QIO_SOL_QUIB, QIO_OPT_DGRAM_SIZE, &got, &len), 0);
  EXPECT_EQ(got, 1200);

  // SOL_SOCKET buffer sizes are accepted, ignored, and read as 20 MiB.
  int32_t sz = 4096;
  EXPECT_EQ(qio_setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sz, 4), 0);
  EXPECT_EQ(qio_setsockopt(s, SOL_SOCKET, SO_RCVBUF, &sz, 4), 0);
  EXPECT_EQ(qio_setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &sz, 4), EINVAL);
  int32_t out = 0;
  EXPECT_EQ(qio_getsockopt(s, SOL_SOCKET, SO_SNDBUF, &out, nullptr), 0);
  EXPECT_EQ(out, 0x1400000);
  EXPECT_EQ(qio_getsockopt(s, SOL_SOCKET, SO_RCVBUF, &out, nullptr), 0);
  EXPECT_EQ(out, 0x1400000);

  for (int id : {6, 17, 18, 22, 25, 37, QIO_OPT_MAX + 1, 0}) {
    len = 4;
    EXPECT_EQ(qio_getsockopt(s, QIO_SOL_QUIB, id, &got, &len), EINVAL) << id;
  }
  len = 4;
  EXPECT_EQ(qio_getsockopt(s, QIO_SOL_QUIB, QIO_OPT_BWMEAS, &got, &len), 0x7012);
  EXPECT_EQ(qio_getsockopt(s, QIO_SOL_QUIB, QIO_OPT_BINFMT, &got, &len), 0x7012);
  uint64_t rate = 99;
  len = 7;
  EXPECT_EQ(qio_getsockopt(s, QIO_SOL_QUIB, QIO_OPT_RATE_CURRENT, &rate, &len), EINVAL);
  len = 8;
  EXPECT_EQ(qio_getsockopt(s, QIO_SOL_QUIB, QIO_OPT_RATE_CURRENT, &rate, &len), 0);
  EXPECT_EQ(len, 8);
  EXPECT_EQ(rate, 0u);
  len = 3;
  EXPECT_EQ(qio_getsockopt(s, SOL_SOCKET, SO_ERROR, &out, &len), EINVAL);
  len = 4;
  EXPECT_EQ(qio_getsockopt(s, SOL_SOCKET, SO_ERROR, &out, &len), 0);
  EXPECT_EQ(out, 0);

  // SO_LINGER: off by default; on with 0 s (the abortive close) and off are
  // taken, a time above 0 and a short value are refused and change nothing.
  struct linger lg {};
  len = sizeof lg;
  EXPECT_EQ(qio_getsockopt(s, SOL_SOCKET, SO_LINGER, &lg, &len), 0);
  EXPECT_EQ(lg.l_onoff, 0);
  struct Linger {
    struct linger value;
    unsigned len;
    int result, reads_on;
  };
  const Linger lingers[] = {{{1, 0}, sizeof(struct linger), 0, 1},
                            {{1, 5}, sizeof(struct linger), EINVAL, 1},
                            {{0, 0}, sizeof(struct linger) - 1, EINVAL, 1},
                            {{0, 9}, sizeof(struct linger), 0, 0}};
  for (const Linger& k : lingers) {
    EXPECT_EQ(qio_setsockopt(s, SOL_SOCKET, SO_LINGER, &k.value, k.len), k.result) << k.value.l_onoff;
    lg = {7, 7};
    len = sizeof lg;
    EXPECT_EQ(qio_getsockopt(s, SOL_SOCKET, SO_LINGER, &lg, &len), 0);
    EXPECT_EQ(len, (int)sizeof lg);
    EXPECT_EQ(lg.l_onoff, k.reads_on);
    EXPECT_EQ(lg.l_linger, 0);
  }
  len = sizeof lg - 1;
  EXPECT_EQ(qio_getsockopt(s, SOL_SOCKET, SO_LINGER, &lg, &len), EINVAL);

  EXPECT_EQ(qio_setopt_str(s, QIO_SOL_QUIB, QIO_OPT_BINDADDR, nullptr), EINVAL);
  EXPECT_EQ(qio_setopt_str(s, QIO_SOL_QUIB, QIO_OPT_BINDADDR, "127.0.0.1"), 0);
  EXPECT_EQ(qio_setopt_bool(nullptr, QIO_SOL_QUIB, QIO_OPT_PORT_REUSE, 1), EINVAL);
  EXPECT_EQ(qio_setopt_bool(s, QIO_SOL_QUIB, QIO_OPT_PORT_REUSE, 1), 0);

  // Non-blocking mode.
  EXPECT_EQ(qio_fcntl(s, F_SETFL, O_NONBLOCK | O_APPEND), EINVAL);
  EXPECT_EQ(qio_fcntl(s, F_GETFD, 0), EINVAL);
  int on = 1;
  EXPECT_EQ(qio_ioctl(s, FIONBIO, &on), 0);
  EXPECT_EQ(s->nonblocking, 1);
  EXPECT_EQ(qio_ioctl(s, FIONREAD, &on), EINVAL);
  EXPECT_EQ(qio_fcntl(s, F_SETFL, 0), 0);
  EXPECT_EQ(s->nonblocking, 0);
  int st[2] = {-1, -1};
  EXPECT_EQ(qio_stat(s, nullptr), EINVAL);
  EXPECT_EQ(qio_stat(s, st), 0);
  EXPECT_EQ(st[0], 0);
  EXPECT_EQ(st[1], 0);
  qio_close(s);
}

TEST_F(Api, ManagerDefaultsReachNewSockets) {
  int32_t dg = 1000;
  EXPECT_EQ(qio_mgr_setopt(nullptr, QIO_SOL_QUIB, QIO_OPT_DGRAM_SIZE, &dg, 4), 0);
  EXPECT_EQ(qio_mgr_setopt(nullptr, QIO_SOL_QUIB, 9, &dg, 4), EINVAL);
  EXPECT_EQ(qio_mgr_setopt(nullptr, QIO_SOL_QUIB, QIO_OPT_DGRAM_SIZE, nullptr, 4), EINVAL);
  QIO_SOCKET s = qio_socket(AF_INET, SOCK_STREAM, 6);
  int32_t got = 0;
  int len = 4;
  EXPECT_EQ(qio_getsockopt(s, QIO_SOL_QUIB, QIO_OPT_DGRAM_SIZE, &got, &len), 0);
  EXPECT_EQ(got, 1000);
  qio_close(s);
}

TEST_F(Api, LogLevelAddsTheExtraTraceLevelOnlyAtFive) {
  qio_set_extra_trace_level(2);
  qio_set_log_level(5);
  EXPECT_EQ(qio_get_log_level(), 7);
  qio_set_log_level(4);
  EXPECT_EQ(qio_get_log_level(), 4);
  qio_set_extra_trace_level(0);
  EXPECT_EQ(qio_set_log_sink(nullptr), 34);
}

// A socket that serves one session on its own port: it must be bound, and
// then a plain client connects to that port.
TEST_F(Api, InlineAcceptServesOneSessionOnItsOwnPort) {
  qio_test_set_deadline_scale(1, 4);  // a failed set-up fails fast
  EXPECT_EQ(qio_accept_inline(nullptr), -1);
  EXPECT_EQ(qio_errno(), EBADF);
  QIO_SOCKET srv = qio_socket(AF_INET, SOCK_STREAM, 6);
  EXPECT_EQ(qio_accept_inline(srv), -1);
  EXPECT_EQ(qio_errno(), EDESTADDRREQ);
  EXPECT_EQ(srv->err.code, 127);
  EXPECT_STREQ(srv->err.message, "must bind before inline accept");

  sockaddr_in at = loopback(0);
  ASSERT_EQ(qio_bind(srv, (sockaddr*)&at, sizeof at), 0);
  unsigned len = sizeof at;
  ASSERT_EQ(qio_getname(srv, (sockaddr*)&at, &len), 0);
  int served = -2, err = 0;
  std::thread server([&] {
    served = qio_accept_inline(srv);
    err = qio_errno();
  });
  QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
  EXPECT_EQ(qio_connect(c, (sockaddr*)&at, sizeof at), 0) << qio_errno() << log.all();
  server.join();
  ASSERT_EQ(served, 0) << err;
  EXPECT_EQ(c->hs.state, (uint32_t)HS_ESTABLISHED);  // the cookie handshake ran
  EXPECT_EQ(pass_text(c, srv, "to the responder"), "to the responder");
  EXPECT_EQ(pass_text(srv, c, "and back"), "and back");
  // Its peer is the client's local address.
  sockaddr_in mine{}, peer{};
  unsigned ml = sizeof mine, pl = sizeof peer;
  ASSERT_EQ(qio_getname(c, (sockaddr*)&mine, &ml), 0);
  ASSERT_EQ(qio_getpeername(srv, (sockaddr*)&peer, &pl), 0);
  EXPECT_EQ(peer.sin_port, mine.sin_port);
  qio_close(c);
  qio_close(srv);
}

// A socket in inline accept has a peer from its first cookie echo on, and
// its set-up bound counts from there: cookie echoes repeated every 6 s
// (each restarts the probing's 10 s, well before it ends) while no probe
// arrives hold it no longer than the bound (scaled here to 5 s).
TEST_F(Api, InlineAcceptEndsAtItsBoundDespiteRepeatedEchoes) {
  qio_test_set_deadline_scale(1, 10);
  QIO_SOCKET srv = qio_socket(AF_INET, SOCK_STREAM, 6);
  sockaddr_in at = loopback(0);
  ASSERT_EQ(qio_bind(srv, (sockaddr*)&at, sizeof at), 0);
  unsigned len = sizeof at;
  ASSERT_EQ(qio_getname(srv, (sockaddr*)&at, &len), 0);
  CutRelay relay(
      ntohs(at.sin_port), [](const uint8_t* b, size_t) { return b[0] == 'D'; },
      [](const std::vector<uint8_t>& echo) { return std::vector<std::vector<uint8_t>>{echo}; },
      std::chrono::milliseconds(600));
  std::atomic<bool> returned{false};
  int served = -2, err = 0;
  std::thread server([&] {
    served = qio_accept_inline(srv);
    err = qio_errno();
    returned = true;
  });
  QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
  ASSERT_EQ(qio_fcntl(c, F_SETFL, O_NONBLOCK), 0);
  sockaddr_in to = loopback(relay.port());
  EXPECT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), -1);
  EXPECT_TRUE(relay.client_of(c));
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!relay.injections() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(relay.injections(), 1);
  const auto t0 = std::chrono::steady_clock::now();
  // At most the bound 5 times over.
  EXPECT_TRUE(wait_returned(returned, t0 + std::chrono::seconds(25), srv))
      << "still waiting after "
      << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()
      << " ms";
  server.join();
  EXPECT_EQ(served, -1);
  EXPECT_EQ(err, ETIMEDOUT);
  EXPECT_GE(relay.injections(), 3) << "the echo was repeated within the bound";
  EXPECT_TRUE(log.has(std::string(srv->prefix) + "Session not set up within 5 seconds"))
      << log.all().substr(0, 4000);
  qio_close(c);
  qio_close(srv);
}

// A proposal and an offer exchanged through the option calls alone, in
// either encoding, let the client skip the handshake and connect at once
// to an inline responder; the offer binds a socket that was not bound.
TEST_F(Api, ProposalAndOfferTravelThroughTheOptionCalls) {
  qio_test_set_deadline_scale(1, 4);
  for (int32_t fmt : {0, 1}) {
    SCOPED_TRACE(fmt);
    QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
    QIO_SOCKET srv = qio_socket(AF_INET, SOCK_STREAM, 6);
    const uint16_t port = closed_udp_port();
    int32_t port32 = port;
    for (QIO_SOCKET s : {c, srv}) ASSERT_EQ(qio_setsockopt(s, QIO_SOL_QUIB, QIO_OPT_BINFMT, &fmt, 4), 0);
    ASSERT_EQ(qio_setopt_str(srv, QIO_SOL_QUIB, QIO_OPT_BINDADDR, "127.0.0.1"), 0);
    ASSERT_EQ(qio_setsockopt(srv, QIO_SOL_QUIB, QIO_OPT_BIND_PORT, &port32, 4), 0);

    std::vector<char> rec(4096);
    int len = 3;
    EXPECT_EQ(qio_getsockopt(c, QIO_SOL_QUIB, QIO_OPT_PROPOSAL, rec.data(), &len), EBUFFER);
    EXPECT_EQ(qio_getsockopt(c, QIO_SOL_QUIB, QIO_OPT_PROPOSAL, rec.data(), nullptr), EINVAL);
    len = (int)rec.size();
    ASSERT_EQ(qio_getsockopt(c, QIO_SOL_QUIB, QIO_OPT_PROPOSAL, rec.data(), &len), 0);
    if (fmt == 1) {
      EXPECT_EQ(std::string(rec.data(), 2), "Ag");
      --len;  // the text's NUL
    }
    ASSERT_EQ(qio_setsockopt(srv, QIO_SOL_QUIB, QIO_OPT_PROPOSAL, rec.data(), (unsigned)len), 0);

    EXPECT_FALSE(srv->dg.flags & DG_F_BOUND);
    len = (int)rec.size();
    ASSERT_EQ(qio_getsockopt(srv, QIO_SOL_QUIB, QIO_OPT_OFFER, rec.data(), &len), 0);
    sockaddr_in at{};
    unsigned alen = sizeof at;
    ASSERT_EQ(qio_getname(srv, (sockaddr*)&at, &alen), 0);
    EXPECT_EQ(ntohs(at.sin_port), port);
    // Asked again, the offer it holds is given as it stands.
    std::vector<char> again(4096);
    int len2 = (int)again.size();
    ASSERT_EQ(qio_getsockopt(srv, QIO_SOL_QUIB, QIO_OPT_OFFER, again.data(), &len2), 0);
    EXPECT_EQ(std::string(again.data(), len2), std::string(rec.data(), len));
    if (fmt == 1) --len;
    ASSERT_EQ(qio_setsockopt(c, QIO_SOL_QUIB, QIO_OPT_OFFER, rec.data(), (unsigned)len), 0);

    int served = -2, err = 0;
    std::thread server([&] {
      served = qio_accept_inline(srv);
      err = qio_errno();
    });
    EXPECT_EQ(qio_connect(c, (sockaddr*)&at, sizeof at), 0) << qio_errno() << log.all();
    server.join();
    ASSERT_EQ(served, 0) << err;
    EXPECT_EQ(c->hs.state, (uint32_t)HS_IDLE);  // no handshake: the offer was known
    // The records carried the keys: both ends seal with them.
    EXPECT_TRUE(qio_flag_test(c, QIO_F_ENCRYPTED));
    EXPECT_TRUE(qio_flag_test(srv, QIO_F_ENCRYPTED));
    std::string big(100000, 'q');
    for (size_t i = 0; i < big.size(); ++i) big[i] = (char)('a' + i % 26);
    EXPECT_EQ(pass_text(c, srv, big), big);
    EXPECT_EQ(pass_text(srv, c, "ok"), "ok");
    qio_close(c);
    qio_close(srv);
  }
}

// A host-and-port text is resolved first; a text that cannot be is
// refused before anything starts.
TEST_F(Api, ConnectByNameResolvesFirst) {
  struct Case {
    int family;
    const char* host;
  } cases[] = {{AF_INET, "127.0.0.1"}, {AF_INET6, "[::1]"}};
  for (const auto& k : cases) {
    QIO_SOCKET l = qio_socket(k.family, SOCK_STREAM, 6);
    sockaddr_storage a{};
    a.ss_family = (sa_family_t)k.family;
    if (k.family == AF_INET)
      ((sockaddr_in*)&a)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    else
      ((sockaddr_in6*)&a)->sin6_addr = in6addr_loopback;
    ASSERT_EQ(qio_bind_sas(l, &a), 0) << k.host;
    ASSERT_EQ(qio_listen(l), 0);
    ASSERT_EQ(qio_getname_sas(l, &a), 0);
    uint16_t port = ntohs(((sockaddr_in*)&a)->sin_port);  // same offset in both
    QIO_SOCKET c = qio_socket(k.family, SOCK_STREAM, 6);
    std::string name = std::string(k.host) + ":" + std::to_string(port);
    EXPECT_EQ(qio_connect_by_name(c, name.c_str()), 0) << name << " " << qio_errno();
    QIO_SOCKET child = accept_one(l);
    EXPECT_NE(child, QIO_INVALID_SOCKET) << name;
    qio_close(c);
    qio_close(child);
    qio_close(l);
  }
  struct Bad {
    const char* name;
    int err;
  } bad[] = {{nullptr, ECONNREFUSED}, {":4000", EINVAL}};
  for (const auto& b : bad) {
    QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
    EXPECT_EQ(qio_connect_by_name(c, b.name), -1);
    EXPECT_EQ(qio_errno(), b.err) << (b.name ? b.name : "(null)");
    EXPECT_EQ(c->err.code, 112);
    EXPECT_STREQ(c->err.message, "Error resolving peer.");
    EXPECT_EQ(c->dg.fd, -1);  // nothing started
    qio_close(c);
  }
}

// A resolver that does not answer until the test lets it, or for 8 s (a
// name server that does not answer): the call must not wait for it.
struct StuckResolver {
  std::mutex mutex;
  std::condition_variable cond;
  bool released = false;
  int entered = 0, left = 0;
  int most_inside = 0;  // the most calls inside at one moment: resolver threads

  static StuckResolver& get() {
    static StuckResolver r;
    return r;
  }
  static int resolve(char* why, size_t size, sockaddr_storage* out, const char*) {
    StuckResolver& r = get();
    std::unique_lock<std::mutex> lock(r.mutex);
    ++r.entered;
    r.most_inside = std::max(r.most_inside, r.entered - r.left);
    r.cond.notify_all();
    // Only the test's release answers: a loaded machine may take many
    // seconds over the calls the test makes meanwhile. The bound is a net
    // for a test that failed before it released the calls.
    r.cond.wait_for(lock, std::chrono::minutes(5), [&] { return r.released; });
    *reinterpret_cast<sockaddr_in*>(out) = loopback(closed_udp_port());
    snprintf(why, size, "%s", "");
    ++r.left;
    r.cond.notify_all();
    return 0;
  }
  // Holds the calls again (after an earlier release, all of them gone).
  void hold_again() {
    std::lock_guard<std::mutex> lock(mutex);
    released = false;
    most_inside = entered - left;
  }
  int entered_now() {
    std::lock_guard<std::mutex> lock(mutex);
    return entered;
  }
  // Waits until n calls are inside (or have left); whether they got there.
  bool wait_entered(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, std::chrono::seconds(5), [&] { return entered >= n; });
  }
  bool release_and_wait_left() {
    std::unique_lock<std::mutex> lock(mutex);
    released = true;
    cond.notify_all();
    return cond.wait_for(lock, std::chrono::seconds(5), [&] { return left == entered; });
  }
};

// Left open by the stop row: reachable to the leak check at exit.
QIO_SOCKET g_left_by_stop = QIO_INVALID_SOCKET;

TEST(ConnectByName, ACloseOrTheLibrarysStopEndsItWhileTheResolverStillRuns) {
  struct Row {
    const char* name;
    bool stop;  // the library's stop, else a close from another thread
  } rows[] = {{"close", false}, {"library stop", true}};
  StuckResolver& r = StuckResolver::get();
  qio_test_set_resolver(&StuckResolver::resolve);
  int calls = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(qio_lib_init(), 0);
    QIO_SOCKET s = qio_socket(AF_INET, SOCK_STREAM, 6);
    ASSERT_NE(s, QIO_INVALID_SOCKET);
    std::atomic<bool> returned{false};
    int rc = -2, err = 0;
    std::chrono::steady_clock::time_point at{};
    std::thread call([&] {
      rc = qio_connect_by_name(s, "unanswered.invalid:4000");
      err = errno;
      at = std::chrono::steady_clock::now();
      returned = true;
    });
    ASSERT_TRUE(r.wait_entered(++calls));
    const auto t0 = std::chrono::steady_clock::now();
    if (row.stop) {
      g_left_by_stop = s;
      qio_test_set_deadline_scale(1, 10);  // the stop's wait for sockets never closed: 0.5 s
      qio_lib_fini();
      qio_test_set_deadline_scale(1, 1);
      EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                    .count(),
                1000)
          << "the stop waited for the resolver";
      EXPECT_TRUE(returned) << "still waiting when the stop returned";
    } else {
      qio_close(s);
    }
    for (int i = 0; i < 200 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(returned);
    if (!returned) {
      call.detach();  // it waits for the resolver
      r.release_and_wait_left();
      if (!row.stop) qio_lib_fini();
      break;
    }
    call.join();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, ECONNABORTED);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(at - t0).count(), 1000);
    if (!row.stop) {
      // Nothing of the call is left to hold the closed record.
      const auto f0 = std::chrono::steady_clock::now();
      qio_lib_fini();
      EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - f0)
                    .count(),
                1000);
    }
  }
  // The resolver's late answer goes nowhere: nothing of the call or the
  // library is touched by it.
  EXPECT_TRUE(r.release_and_wait_left());
  qio_test_set_resolver(nullptr);
}

// A connect by name to a lookup that does not answer, on a thread of its
// own.
struct LookupCall {
  QIO_SOCKET s = QIO_INVALID_SOCKET;
  std::thread t;
  std::atomic<bool> returned{false};
  int rc = -2, err = 0;
  int fd_at_return = -2;
  int32_t code_at_return = 0;
  std::chrono::steady_clock::time_point at{}, closed{};

  void start() {
    t = std::thread([this] {
      rc = qio_connect_by_name(s, "unanswered.invalid:4000");
      err = errno;
      at = std::chrono::steady_clock::now();
      returned = true;
    });
  }
};

// Waits (at most `within`) until every call is inside resolver r (counted
// from entered0 on) or has been answered; whether they all got there.
template <typename Calls>
bool wait_settled(StuckResolver& r, int entered0, const Calls& calls, std::chrono::seconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  const int want = static_cast<int>(std::size(calls));
  for (;;) {
    int settled = r.entered_now() - entered0;
    for (const LookupCall& c : calls) settled += c.returned ? 1 : 0;
    if (settled >= want) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Calls each ended by a close while the resolver does not answer leave at
// most the bound of resolver threads behind; a call past the bound is
// refused at once (EAGAIN, nothing started); the library's stop does not
// wait for the blocked resolvers, whose late answers touch nothing; once
// they answered, resolutions run again.
TEST(ConnectByName, ResolverThreadsLeftByClosedCallsStayWithinTheBound) {
  using Clock = std::chrono::steady_clock;
  constexpr int kCalls = 200, kWave = 20;
  StuckResolver& r = StuckResolver::get();
  r.hold_again();
  qio_test_set_resolver(&StuckResolver::resolve);
  ASSERT_EQ(qio_lib_init(), 0);
  int refused = 0, aborted = 0, other = 0;
  long long slowest_ms = 0;
  for (int w = 0; w < kCalls / kWave; ++w) {
    std::vector<LookupCall> calls(kWave);
    const int entered0 = r.entered_now();
    for (LookupCall& c : calls) {
      c.s = qio_socket(AF_INET, SOCK_STREAM, 6);
      ASSERT_NE(c.s, QIO_INVALID_SOCKET);
      c.start();
    }
    // A call closed before it settled would be counted wrong.
    EXPECT_TRUE(wait_settled(r, entered0, calls, std::chrono::seconds(60)));
    for (LookupCall& c : calls) {
      // An answered call's socket as it left it, read while still open.
      if (c.returned) {
        c.fd_at_return = c.s->dg.fd;
        c.code_at_return = c.s->err.code;
      }
      c.closed = Clock::now();
      qio_close(c.s);
    }
    for (LookupCall& c : calls) {
      c.t.join();
      if (c.rc == -1 && c.err == EAGAIN && c.at <= c.closed) {
        ++refused;
        EXPECT_EQ(c.fd_at_return, -1);  // nothing started
        EXPECT_EQ(c.code_at_return, 112);
      } else if (c.rc == -1 && c.err == ECONNABORTED) {
        ++aborted;
      } else {
        ++other;
      }
      slowest_ms = std::max<long long>(
          slowest_ms, std::chrono::duration_cast<std::chrono::milliseconds>(c.at - c.closed).count());
    }
  }
  EXPECT_LE(r.most_inside, QIO_RESOLVER_THREADS) << "resolver threads left by closed calls";
  EXPECT_EQ(aborted, QIO_RESOLVER_THREADS);
  EXPECT_EQ(refused, kCalls - QIO_RESOLVER_THREADS);
  EXPECT_EQ(other, 0);
  EXPECT_LT(slowest_ms, 1000) << "a call outlived its close";

  const auto f0 = Clock::now();
  qio_lib_fini();
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - f0).count(), 1000)
      << "the stop waited for the blocked resolvers";
  EXPECT_TRUE(r.release_and_wait_left());

  // The answered resolvers gave their places back.
  ASSERT_EQ(qio_lib_init(), 0);
  QIO_SOCKET s = qio_socket(AF_INET, SOCK_STREAM, 6);
  int on = 1;
  ASSERT_EQ(qio_ioctl(s, FIONBIO, &on), 0);
  EXPECT_EQ(qio_connect_by_name(s, "answered.invalid:4000"), -1);
  EXPECT_EQ(qio_errno(), EINPROGRESS);
  qio_close(s);
  qio_lib_fini();
  qio_test_set_resolver(nullptr);
}

// The port of a host-and-port text must name a port: one outside 0..65535
// is refused before any resolution, nothing sent, as the address parser
// refuses it; the system resolver would take it modulo 65536.
TEST_F(Api, ConnectByNameRefusesAPortOutsideTheRange) {
  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);
  const std::string good = "127.0.0.1:" + std::to_string(port);
  struct Row {
    std::string name;
    int err;  // 0: connects
  } rows[] = {
      {"127.0.0.1:122689", EINVAL},
      {"127.0.0.1:65536", EINVAL},
      {"[::1]:70000", EINVAL},
      {"127.0.0.1:-1", EINVAL},
      {good, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
    ASSERT_NE(c, QIO_INVALID_SOCKET);
    // Non-blocking: a set-up towards the wrong port ends at once here.
    int on = 1;
    ASSERT_EQ(qio_ioctl(c, FIONBIO, &on), 0);
    EXPECT_EQ(qio_connect_by_name(c, row.name.c_str()), -1);
    if (row.err != 0) {
      EXPECT_EQ(qio_errno(), row.err);
      EXPECT_EQ(c->err.code, 112);
      EXPECT_EQ(c->dg.fd, -1);  // nothing sent
    } else {
      EXPECT_EQ(qio_errno(), EINPROGRESS);
      QIO_SOCKET child = accept_one(l);
      EXPECT_NE(child, QIO_INVALID_SOCKET);
      qio_close(child);
    }
    qio_close(c);
  }
  qio_close(l);
}

// The socket whose connect by name is closed, from another thread, at the
// point where it is about to resolve.
std::atomic<qio_sock*> g_close_at_resolve{nullptr};
void close_at_resolve(qio_sock* s, const char* point) {
  if (s != g_close_at_resolve.load() || strcmp(point, "resolve") != 0) return;
  std::thread([s] { qio_close(s); }).join();
}

// Only a lookup takes a resolver place. With every place held by lookups
// that do not answer, a name whose port is not a number 0..65535 (or is
// empty) is still refused at once, a numeric address still connects, and
// only a further lookup is refused (EAGAIN); a call whose socket was closed
// before its lookup takes no place, which the four lookups after it find.
TEST_F(Api, ConnectByNameTakesAResolverPlaceOnlyForALookup) {
  using Clock = std::chrono::steady_clock;
  uint16_t port4 = 0;
  QIO_SOCKET l4 = listener(&port4);
  QIO_SOCKET l6 = qio_socket(AF_INET6, SOCK_STREAM, 6);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_loopback;
  ASSERT_EQ(qio_bind(l6, (sockaddr*)&a6, sizeof a6), 0) << qio_errno();
  ASSERT_EQ(qio_listen(l6), 0);
  unsigned len = sizeof a6;
  ASSERT_EQ(qio_getname(l6, (sockaddr*)&a6, &len), 0);
  StuckResolver& r = StuckResolver::get();
  r.hold_again();
  qio_test_set_resolver(&StuckResolver::resolve);
  {
    QIO_SOCKET s = qio_socket(AF_INET, SOCK_STREAM, 6);
    ASSERT_NE(s, QIO_INVALID_SOCKET);
    g_close_at_resolve = s;
    qio_test_set_call_hook(&close_at_resolve);
    EXPECT_EQ(qio_connect_by_name(s, "closed.invalid:4000"), -1);
    EXPECT_EQ(qio_errno(), ECONNABORTED);
    qio_test_set_call_hook(nullptr);
    g_close_at_resolve = nullptr;
  }

  LookupCall held[QIO_RESOLVER_THREADS];
  const int entered0 = r.entered_now();
  for (LookupCall& h : held) {
    h.s = qio_socket(AF_INET, SOCK_STREAM, 6);
    ASSERT_NE(h.s, QIO_INVALID_SOCKET);
  }
  for (LookupCall& h : held) h.start();
  EXPECT_TRUE(wait_settled(r, entered0, held, std::chrono::seconds(60)));
  const int entered = r.entered_now();

  struct Row {
    std::string name;
    int family;
    int err;                 // EINPROGRESS: connects
    QIO_SOCKET l = nullptr;  // where it connects
  } rows[] = {
      {"127.0.0.1:99999", AF_INET, EINVAL},
      {"127.0.0.1:", AF_INET, EINVAL},
      {"[::1]:", AF_INET6, EINVAL},
      {"unanswered.invalid:", AF_INET, EINVAL},
      {"unanswered.invalid:65536", AF_INET, EINVAL},
      {"127.0.0.1:" + std::to_string(port4), AF_INET, EINPROGRESS, l4},
      {"[::1]:" + std::to_string(ntohs(a6.sin6_port)), AF_INET6, EINPROGRESS, l6},
      {"unanswered.invalid:4000", AF_INET, EAGAIN},  // the bound still holds
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // No ASSERT while the lookups' threads run.
    QIO_SOCKET c = qio_socket(row.family, SOCK_STREAM, 6);
    EXPECT_NE(c, QIO_INVALID_SOCKET);
    if (c == QIO_INVALID_SOCKET) continue;
    int on = 1;
    EXPECT_EQ(qio_ioctl(c, FIONBIO, &on), 0);
    const auto t0 = Clock::now();
    EXPECT_EQ(qio_connect_by_name(c, row.name.c_str()), -1);
    const int err = qio_errno();
    EXPECT_EQ(err, row.err);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 1000);
    if (row.l != nullptr) {
      if (err != EINPROGRESS) {
        qio_close(c);
        continue;
      }
      QIO_SOCKET child = accept_one(row.l);
      EXPECT_NE(child, QIO_INVALID_SOCKET);
      if (child != QIO_INVALID_SOCKET) qio_close(child);
    } else {
      EXPECT_EQ(c->err.code, 112);
      EXPECT_EQ(c->dg.fd, -1);  // nothing sent
    }
    qio_close(c);
  }
  EXPECT_EQ(r.entered_now(), entered) << "a call that needed no lookup reached the resolver";

  for (LookupCall& h : held) qio_close(h.s);
  for (LookupCall& h : held) {
    h.t.join();
    EXPECT_EQ(h.rc, -1);
    EXPECT_EQ(h.err, ECONNABORTED) << "a lookup found no place";
  }
  qio_close(l4);
  qio_close(l6);
  EXPECT_TRUE(r.release_and_wait_left());
  qio_test_set_resolver(nullptr);
}

// The address-record forms pass the family's length, and a null record
// means what it means for each call.
TEST_F(Api, AddressRecordFormsForwardWithTheFamilyLength) {
  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);
  QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
  EXPECT_EQ(qio_connect_sas(c, nullptr), -1);
  EXPECT_EQ(qio_errno(), EINVAL);
  EXPECT_STREQ(c->err.message, "qio_connect: bad address argument.");
  sockaddr_storage to{};
  sockaddr_in lb = loopback(port);
  memcpy(&to, &lb, sizeof lb);
  ASSERT_EQ(qio_connect_sas(c, &to), 0) << qio_errno();
  ASSERT_TRUE(wait_fd(qio_system_fd(l), POLLIN, 5000));
  sockaddr_storage peer;
  memset(&peer, 0xEE, sizeof peer);
  QIO_SOCKET child = qio_accept_sas(l, &peer);
  ASSERT_NE(child, QIO_INVALID_SOCKET);
  EXPECT_EQ(qio_accept_sas(l, nullptr), QIO_INVALID_SOCKET);  // none left
  sockaddr_storage mine{}, via_getpeer{};
  ASSERT_EQ(qio_getname_sas(c, &mine), 0);
  EXPECT_EQ(memcmp(&peer, &mine, sizeof(sockaddr_in)), 0);
  EXPECT_EQ(((unsigned char*)&peer)[sizeof(sockaddr_in)], 0xEE);  // the family's length only
  EXPECT_EQ(qio_getpeer_sas(child, &via_getpeer), 0);
  EXPECT_EQ(memcmp(&via_getpeer, &mine, sizeof(sockaddr_in)), 0);
  EXPECT_EQ(qio_getpeer_sas(child, nullptr), 0);
  EXPECT_EQ(qio_getname_sas(child, nullptr), 0);

  // No record: bind from the options.
  QIO_SOCKET b = qio_socket(AF_INET, SOCK_STREAM, 6);
  const uint16_t free_port = closed_udp_port();
  int32_t p32 = free_port;
  ASSERT_EQ(qio_setopt_str(b, QIO_SOL_QUIB, QIO_OPT_BINDADDR, "127.0.0.1"), 0);
  ASSERT_EQ(qio_setsockopt(b, QIO_SOL_QUIB, QIO_OPT_BIND_PORT, &p32, 4), 0);
  ASSERT_EQ(qio_bind_sas(b, nullptr), 0) << qio_errno();
  sockaddr_storage bound{};
  ASSERT_EQ(qio_getname_sas(b, &bound), 0);
  EXPECT_EQ(ntohs(((sockaddr_in*)&bound)->sin_port), free_port);
  for (QIO_SOCKET s : {b, c, child, l}) qio_close(s);
}

}  // namespace
