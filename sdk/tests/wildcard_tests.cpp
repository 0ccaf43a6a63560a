// A listener bound to a wildcard address on a host with several addresses:
// each session answers from the address its client sent to, since a client's
// connected UDP socket takes nothing from any other.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "dgio.h"
#include "records.h"
#include "session_helpers.h"
#include "tv_time.h"

using namespace sdktest;

namespace {

bool have_ipv6_loopback() {
  const int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_storage a = v6("::1", 0);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in6)) == 0;
  close(fd);
  return ok;
}

socklen_t len_of(const sockaddr_storage& a) {
  return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

uint16_t port_of(const sockaddr_storage& a) {
  return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port
                                       : reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
}

sockaddr_storage at(const char* ip, uint16_t port) { return strchr(ip, ':') ? v6(ip, port) : v4(ip, port); }

// A local address as text, a v4-mapped one in its IPv4 form ("" for none).
std::string text_of(const cmn_dg_local& l) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (l.family == AF_INET) inet_ntop(AF_INET, l.addr, buf, sizeof buf);
  if (l.family == AF_INET6) {
    in6_addr a;
    memcpy(&a, l.addr, sizeof a);
    if (IN6_IS_ADDR_V4MAPPED(&a))
      inet_ntop(AF_INET, l.addr + 12, buf, sizeof buf);
    else
      inet_ntop(AF_INET6, l.addr, buf, sizeof buf);
  }
  return buf;
}

// Sends "answer" to the datagram's sender from the local address it reports
// (routing's choice without one), as the library answers; sendmsg's result.
ssize_t AnswerFromItsLocal(const dg_endpoint& d, const cmn_dg& dg) {
  alignas(cmsghdr) char ctl[DG_LOCAL_CMSG_ROOM];
  iovec iov{const_cast<char*>("answer"), 6};
  msghdr h{};
  h.msg_name = const_cast<sockaddr_storage*>(&dg.addr);
  h.msg_namelen = len_of(dg.addr);
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  h.msg_control = ctl;
  h.msg_controllen = dg_local_cmsg(&dg.local, ctl, sizeof ctl);
  if (h.msg_controllen == 0) h.msg_control = nullptr;
  return sendmsg(d.fd, &h, 0);
}

// The endpoint of a listener: each arrival carries the address it came to
// where the socket is bound to a wildcard address, and an answer sent with
// that address as its source reaches a client whose socket is connected to
// it. A socket bound to one address learns nothing (it needs nothing).
TEST(WildcardEndpoint, ArrivalsCarryTheirLocalAddressAndAnswersLeaveFromIt) {
  struct Case {
    const char* bind;
    const char* client;  // the client's socket is connected to this address
    const char* local;   // what the arrival reports ("": nothing)
  } cases[] = {
      {"0.0.0.0", "127.0.0.2", "127.0.0.2"}, {"0.0.0.0", "127.0.0.1", "127.0.0.1"},
      {"::", "127.0.0.2", "127.0.0.2"},      {"::", "::1", "::1"},
      {"127.0.0.2", "127.0.0.2", ""},
  };
  tv_time_init();
  const bool v6ok = have_ipv6_loopback();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bind) + " <- " + c.client);
    if ((strchr(c.bind, ':') || strchr(c.client, ':')) && !v6ok) continue;
    quib_error_ctx ctx{};
    dg_endpoint d;
    dg_init(&d, nullptr, "7:");
    sockaddr_storage b = at(c.bind, 0);
    ASSERT_EQ(dg_bind(&ctx, &d, &b, 0, 1, 0, 1 << 20, 0, 1 << 20), 0);
    dg_setup_listener(&d);
    EXPECT_EQ((dg_flags(&d) & DG_F_LOCAL) != 0, *c.local != '\0');
    sockaddr_storage me{};
    ASSERT_EQ(dg_name(&d, &me), 0);

    sockaddr_storage to = at(c.client, port_of(me));
    const int cl = socket(to.ss_family, SOCK_DGRAM, 0);
    ASSERT_EQ(connect(cl, reinterpret_cast<sockaddr*>(&to), len_of(to)), 0);
    ASSERT_EQ(send(cl, "init", 4, 0), 4);
    ASSERT_TRUE(wait_fd(d.fd, POLLIN, 2000));
    cmn_dg* dgs[1] = {cmn_dg_alloc_raw(nullptr, 0, 0)};
    unsigned got = 0;
    ASSERT_EQ(dg_recv_batch(&d, dgs, 1, &got), 0);
    ASSERT_EQ(got, 1u);
    EXPECT_EQ(text_of(dgs[0]->local), c.local);

    // The answer, from the reported address (routing's choice without one).
    EXPECT_EQ(AnswerFromItsLocal(d, *dgs[0]), 6) << errno;
    char buf[16] = "";
    EXPECT_TRUE(wait_fd(cl, POLLIN, 2000));
    EXPECT_EQ(recv(cl, buf, sizeof buf, MSG_DONTWAIT), 6);
    EXPECT_STREQ(buf, "answer");

    cmn_dg_free(dgs[0]);
    close(cl);
    dg_close(&d);
  }
}

// An IPv4 datagram sent to a broadcast address reaches a wildcard listener
// (a dual-stack one reports it v4-mapped): no answer may leave from that
// address, so it leaves from the one routing picks for the arrival, as the
// IPv4 socket's own report names it, and reaches the sender.
TEST(WildcardEndpoint, ABroadcastArrivalIsAnsweredFromTheRoutingAddress) {
  tv_time_init();
  for (const char* bind : {"0.0.0.0", "::"}) {
    SCOPED_TRACE(bind);
    if (strchr(bind, ':') && !have_ipv6_loopback()) continue;
    quib_error_ctx ctx{};
    dg_endpoint d;
    dg_init(&d, nullptr, "7:");
    sockaddr_storage b = at(bind, 0);
    ASSERT_EQ(dg_bind(&ctx, &d, &b, 0, 1, 0, 1 << 20, 0, 1 << 20), 0);
    dg_setup_listener(&d);
    sockaddr_storage me{};
    ASSERT_EQ(dg_name(&d, &me), 0);

    const int cl = socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    ASSERT_EQ(setsockopt(cl, SOL_SOCKET, SO_BROADCAST, &one, sizeof one), 0);
    sockaddr_storage to = v4("127.255.255.255", port_of(me));
    ASSERT_EQ(sendto(cl, "init", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof(sockaddr_in)), 4) << errno;
    ASSERT_TRUE(wait_fd(d.fd, POLLIN, 2000));
    cmn_dg* dgs[1] = {cmn_dg_alloc_raw(nullptr, 0, 0)};
    unsigned got = 0;
    ASSERT_EQ(dg_recv_batch(&d, dgs, 1, &got), 0);
    ASSERT_EQ(got, 1u);
    EXPECT_EQ(text_of(dgs[0]->local), "127.0.0.1");

    EXPECT_EQ(AnswerFromItsLocal(d, *dgs[0]), 6) << errno;
    char buf[16] = "";
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    EXPECT_TRUE(wait_fd(cl, POLLIN, 2000));
    EXPECT_EQ(recvfrom(cl, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen), 6);
    EXPECT_STREQ(buf, "answer");
    EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

    cmn_dg_free(dgs[0]);
    close(cl);
    dg_close(&d);
  }
}

class Wildcard : public LibFixture {};

// A quib socket bound to `ip` on a free port, its bound address in `name`;
// QIO_INVALID_SOCKET on failure.
QIO_SOCKET BoundTo(const char* ip, sockaddr_storage& name) {
  sockaddr_storage b = at(ip, 0);
  QIO_SOCKET s = qio_socket(b.ss_family, SOCK_STREAM, 6);
  unsigned len = sizeof name;
  if (qio_bind(s, reinterpret_cast<sockaddr*>(&b), len_of(b)) != 0 ||
      qio_getname(s, reinterpret_cast<sockaddr*>(&name), &len) != 0) {
    ADD_FAILURE() << "bind to " << ip << ": " << qio_errno();
    qio_close(s);
    return QIO_INVALID_SOCKET;
  }
  return s;
}

// A client sets up a session with a listener, and a few bytes pass each way.
TEST_F(Wildcard, ASessionAnswersFromTheAddressItsClientSentTo) {
  struct Case {
    const char* bind;     // the listener's address
    const char* connect;  // the address the client sends to
  } cases[] = {
      {"0.0.0.0", "127.0.0.2"},    // a second address of the host
      {"::", "127.0.0.2"},         // the same through a dual-stack listener
      {"0.0.0.0", "127.0.0.1"},    // the address routing picks anyway
      {"::", "::1"},               // IPv6 on a dual-stack listener
      {"127.0.0.2", "127.0.0.2"},  // bound to the address itself
  };
  // A failed set-up ends within seconds, not the 30-s handshake deadline.
  qio_test_set_deadline_scale(1, 10);
  const bool v6ok = have_ipv6_loopback();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bind) + " <- " + c.connect);
    if ((strchr(c.bind, ':') || strchr(c.connect, ':')) && !v6ok) continue;
    log.clear();
    sockaddr_storage got{};
    QIO_SOCKET l = BoundTo(c.bind, got);
    ASSERT_NE(l, QIO_INVALID_SOCKET);
    ASSERT_EQ(qio_listen(l), 0) << qio_errno();

    sockaddr_storage to = at(c.connect, port_of(got));
    QIO_SOCKET cl = qio_socket(to.ss_family, SOCK_STREAM, 6);
    const int rc = qio_connect(cl, reinterpret_cast<sockaddr*>(&to), len_of(to));
    EXPECT_EQ(rc, 0) << qio_errno() << "\n" << log.all().substr(0, 3000);
    if (rc == 0) {
      QIO_SOCKET child = accept_one(l);
      ASSERT_NE(child, QIO_INVALID_SOCKET);
      EXPECT_EQ(pass_text(cl, child, "question"), "question");
      EXPECT_EQ(pass_text(child, cl, "answer"), "answer");
      qio_close(child);
    }
    qio_close(cl);
    qio_close(l);
  }
}

// A socket that serves one session itself (inline accept), bound to a
// wildcard address, follows the same rule: it answers from the address its
// client sent to, and hears that client there.
TEST_F(Wildcard, AnInlineAcceptAnswersFromTheAddressItsClientSentTo) {
  struct Case {
    const char* bind;
    const char* connect;
  } cases[] = {{"0.0.0.0", "127.0.0.2"}, {"::", "127.0.0.2"}, {"0.0.0.0", "127.0.0.1"}, {"::", "::1"}};
  qio_test_set_deadline_scale(1, 10);
  const bool v6ok = have_ipv6_loopback();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bind) + " <- " + c.connect);
    if ((strchr(c.bind, ':') || strchr(c.connect, ':')) && !v6ok) continue;
    log.clear();
    sockaddr_storage got{};
    QIO_SOCKET srv = BoundTo(c.bind, got);
    ASSERT_NE(srv, QIO_INVALID_SOCKET);
    int served = -2, err = 0;
    std::thread server([&] {
      served = qio_accept_inline(srv);
      err = qio_errno();
    });
    sockaddr_storage to = at(c.connect, port_of(got));
    QIO_SOCKET cl = qio_socket(to.ss_family, SOCK_STREAM, 6);
    const int rc = qio_connect(cl, reinterpret_cast<sockaddr*>(&to), len_of(to));
    EXPECT_EQ(rc, 0) << qio_errno() << "\n" << log.all().substr(0, 3000);
    // A client that gave up leaves the responder waiting: its close ends
    // the wait.
    if (rc != 0) qio_close(srv);
    server.join();
    if (rc == 0) {
      EXPECT_EQ(served, 0) << err;
      if (served == 0) {
        EXPECT_EQ(pass_text(cl, srv, "question"), "question");
        EXPECT_EQ(pass_text(srv, cl, "answer"), "answer");
      }
      qio_close(srv);
    }
    qio_close(cl);
  }
}

}  // namespace
