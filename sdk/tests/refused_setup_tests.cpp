// A client whose datagrams meet a closed port (the kernel reports
// ECONNREFUSED after an ICMP port-unreachable): its set-up ends as refused
// once the refusals persist across retries a second apart with nothing
// heard from the peer, not at the first one, which a stray or forged
// message can cause; that one only decides how the handshake's deadline
// is reported.
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/udp.h>
#include <sys/ioctl.h>

#include <chrono>

#include "records.h"
#include "session_helpers.h"

namespace {

using namespace sdktest;
using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Starts a non-blocking connect of a new socket to `to`.
QIO_SOCKET start_connect(const sockaddr_storage& to) {
  QIO_SOCKET c = qio_socket(to.ss_family, SOCK_STREAM, 6);
  EXPECT_NE(c, QIO_INVALID_SOCKET);
  int on = 1;
  EXPECT_EQ(qio_ioctl(c, FIONBIO, &on), 0);
  const unsigned len = to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  EXPECT_EQ(qio_connect(c, reinterpret_cast<const sockaddr*>(&to), len), -1);
  EXPECT_EQ(qio_errno(), EINPROGRESS);
  return c;
}

// Waits until the connect of c has an outcome: its SO_ERROR (0 connected),
// or -1 when none came within ms.
int outcome(QIO_SOCKET c, int ms) {
  if (!wait_fd(qio_system_fd(c), POLLOUT, ms)) return -1;
  int err = 0, len = sizeof err;
  EXPECT_EQ(qio_getsockopt(c, SOL_SOCKET, SO_ERROR, &err, &len), 0);
  return err;
}

uint16_t ip_checksum(const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += (uint32_t)(p[i] << 8 | p[i + 1]);
  if (len & 1) sum += (uint32_t)(p[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons((uint16_t)~sum);
}

// Sends a port-unreachable for a datagram from `local` to `remote` (as a
// router or an attacker could), to `local`. False without a raw socket.
bool forge_port_unreachable(const sockaddr_in& local, const sockaddr_in& remote) {
  const int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (fd < 0) return false;
  struct {
    icmphdr icmp;
    iphdr ip;
    udphdr udp;
  } __attribute__((packed)) m{};
  m.icmp.type = ICMP_DEST_UNREACH;
  m.icmp.code = ICMP_PORT_UNREACH;
  m.ip.version = 4;
  m.ip.ihl = 5;
  m.ip.ttl = 64;
  m.ip.protocol = IPPROTO_UDP;
  m.ip.tot_len = htons(sizeof m.ip + sizeof m.udp + 8);
  m.ip.saddr = local.sin_addr.s_addr;
  m.ip.daddr = remote.sin_addr.s_addr;
  m.ip.check = ip_checksum(&m.ip, sizeof m.ip);
  m.udp.source = local.sin_port;
  m.udp.dest = remote.sin_port;
  m.udp.len = htons(sizeof m.udp + 8);
  m.icmp.checksum = ip_checksum(&m, sizeof m);
  const bool sent = sendto(fd, &m, sizeof m, 0, reinterpret_cast<const sockaddr*>(&local), sizeof local) ==
                    (ssize_t)sizeof m;
  close(fd);
  return sent;
}

class RefusedSetUp : public LibFixture {};

// Nothing listens: the inits (0, 100, 700, 1,800 ms) are refused, and the
// set-up ends at the first refusal a second after the first (the fourth
// init's, well before the fifth at 3.4 s), not at the handshake's 30-s
// deadline.
TEST_F(RefusedSetUp, ClosedPortEndsTheConnectWithinSeconds) {
  struct Case {
    const char* name;
    sockaddr_storage to;
  } cases[] = {{"IPv4", v4("127.0.0.1", closed_udp_port())}, {"IPv6", v6("::1", closed_udp_port())}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto t0 = Clock::now();
    QIO_SOCKET c = start_connect(k.to);
    EXPECT_EQ(outcome(c, 35000), ECONNREFUSED);
    const long long took = ms_since(t0);
    EXPECT_GE(took, (long long)DG_REFUSED_SPAN_MS) << "ended by a single refusal";
    EXPECT_LT(took, 3300) << log.all();
    qio_close(c);
  }
}

// One port-unreachable from a peer that is otherwise silent: the set-up
// goes on to its deadline (30 s, a tenth of it here), which reports the
// refusal it counted.
TEST_F(RefusedSetUp, OneForgedRefusalDoesNotEndTheSetUp) {
  qio_test_set_deadline_scale(1, 10);
  uint16_t port = 0;
  const int silent = udp_on_loopback(&port);  // bound, never read: no answer, no ICMP
  const auto t0 = Clock::now();
  QIO_SOCKET c = start_connect(v4("127.0.0.1", port));
  const sockaddr_in local = udp_name(c);
  ASSERT_NE(local.sin_port, 0);
  if (!forge_port_unreachable(local, loopback(port))) {
    qio_close(c);
    close(silent);
    GTEST_SKIP() << "no raw socket here (CAP_NET_RAW)";
  }
  EXPECT_EQ(outcome(c, 10000), ECONNREFUSED) << "the forged refusal was not counted";
  EXPECT_GE(ms_since(t0), 2900) << "ended before the handshake's deadline\n" << log.all();
  qio_close(c);
  close(silent);
}

}  // namespace
