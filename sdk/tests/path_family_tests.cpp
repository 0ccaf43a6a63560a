// Sessions whose two ends see the path through sockets of different
// families: a server bound to the IPv6 any address (which takes IPv4
// clients as ::ffff:a.b.c.d) and a client whose IPv6 socket connects to an
// IPv4-mapped address. Both ends must size blocks and probes for the
// header of the packets that actually travel, or every full block one
// side sends is longer than what the other takes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "session_helpers.h"
#include "sock.h"

using namespace sdktest;

namespace {

// Text of an IPv4 or IPv6 address and a port, as a socket address.
sockaddr_storage address(const char* text, uint16_t port) {
  sockaddr_storage a{};
  auto* in = reinterpret_cast<sockaddr_in*>(&a);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
  if (inet_pton(AF_INET, text, &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text, &in6->sin6_addr), 1) << text;
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
  }
  return a;
}

socklen_t length_of(const sockaddr_storage& a) {
  return a.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

uint16_t port_of(QIO_SOCKET s) {
  sockaddr_storage a{};
  unsigned len = sizeof a;
  EXPECT_EQ(qio_getname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  return ntohs(a.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                      : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

class PathFamily : public LibFixture {};

TEST_F(PathFamily, BothEndsCutBlocksForTheHeaderOfThePacketsThatTravel) {
  const struct {
    const char* what;
    const char* server_at;  // the server's bind address
    bool inline_accept;     // a responder for one session instead of a listener
    const char* client_to;  // the address the client connects to
    int block;              // each way, on a 1492-byte path
  } rows[] = {
      {"dual-stack listener, IPv4 client", "::", false, "127.0.0.1", 1492 - 28 - 12},
      {"dual-stack listener, IPv6 client", "::", false, "::1", 1492 - 48 - 12},
      {"dual-stack inline responder, IPv4 client", "::", true, "127.0.0.1", 1492 - 28 - 12},
      {"IPv4 listener, IPv6 client socket to ::ffff:127.0.0.1", "127.0.0.1", false, "::ffff:127.0.0.1",
       1492 - 28 - 12},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    log.clear();
    sockaddr_storage at = address(row.server_at, 0);
    QIO_SOCKET srv = qio_socket(at.ss_family, SOCK_STREAM, 6);
    ASSERT_EQ(qio_bind(srv, reinterpret_cast<sockaddr*>(&at), length_of(at)), 0) << qio_errno();
    if (!row.inline_accept) {
      ASSERT_EQ(qio_listen(srv), 0) << qio_errno();
    }
    std::atomic<int> served{-2};
    std::thread responder;
    if (row.inline_accept) responder = std::thread([&] { served = qio_accept_inline(srv); });

    sockaddr_storage to = address(row.client_to, port_of(srv));
    QIO_SOCKET c = qio_socket(to.ss_family, SOCK_STREAM, 6);
    ASSERT_EQ(qio_connect(c, reinterpret_cast<sockaddr*>(&to), length_of(to)), 0) << qio_errno();
    QIO_SOCKET child = srv;
    if (row.inline_accept) {
      responder.join();
      ASSERT_EQ(served, 0);
    } else {
      child = accept_one(srv);
      ASSERT_NE(child, QIO_INVALID_SOCKET);
    }
    ASSERT_TRUE(wait_fd(qio_system_fd(child), POLLOUT, 5000));
    int cs[2] = {0, 0}, ss[2] = {0, 0};
    ASSERT_EQ(qio_stat(c, cs), 0);
    ASSERT_EQ(qio_stat(child, ss), 0);
    EXPECT_EQ(cs[0], row.block);
    EXPECT_EQ(cs[1], row.block);
    EXPECT_EQ(ss[0], row.block);
    EXPECT_EQ(ss[1], row.block);
    // Many full blocks each way, byte-exact.
    std::string text(24000, '\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i * 7 % 26);
    for (const bool to_server : {true, false}) {
      const std::string got = to_server ? pass_text(c, child, text) : pass_text(child, c, text);
      EXPECT_EQ(got.size(), text.size()) << (to_server ? "to the server" : "to the client");
      EXPECT_TRUE(got == text) << (to_server ? "to the server" : "to the client");
    }
    EXPECT_EQ(log.count("longer than the block size"), 0);
    qio_close(c);
    if (child != srv) qio_close(child);
    qio_close(srv);
  }
}

// A probe must arrive whole or not at all: fragmented on the way, it would
// conclude a path MTU the path does not carry. An IPv6 socket sends to
// IPv4 peers (::ffff:a.b.c.d) under the IPv4 rule, which Linux sets per
// socket only: the probes of a session with an IPv4 client leave with it
// forbidding fragments, while the socket's IPv6 rule allows them (an IPv6
// probe asks for itself).
TEST_F(PathFamily, AnIpv6SocketProbesItsIpv4PeersUnfragmented) {
  sockaddr_storage at = address("::", 0);
  QIO_SOCKET l = qio_socket(AF_INET6, SOCK_STREAM, 6);
  ASSERT_EQ(qio_bind(l, reinterpret_cast<sockaddr*>(&at), length_of(at)), 0) << qio_errno();
  ASSERT_EQ(qio_listen(l), 0) << qio_errno();
  QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
  sockaddr_storage to = address("127.0.0.1", port_of(l));
  ASSERT_EQ(qio_connect(c, reinterpret_cast<sockaddr*>(&to), length_of(to)), 0) << qio_errno();
  QIO_SOCKET child = accept_one(l);
  ASSERT_NE(child, QIO_INVALID_SOCKET);
  // The child concluded before the client's connect returned: its probes
  // went last through the shared socket (nothing larger followed: no data).
  int v4 = -1, v6 = -1;
  socklen_t len = sizeof v4;
  ASSERT_EQ(getsockopt(l->dg.fd, IPPROTO_IP, IP_MTU_DISCOVER, &v4, &len), 0);
  len = sizeof v6;
  ASSERT_EQ(getsockopt(l->dg.fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v6, &len), 0);
  EXPECT_EQ(v4, IP_PMTUDISC_DO);
  EXPECT_EQ(v6, IPV6_PMTUDISC_DONT);
  qio_close(c);
  qio_close(child);
  qio_close(l);
}

}  // namespace
