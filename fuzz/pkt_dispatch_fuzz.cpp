// Fuzz target: received datagrams through the transfer library's dispatch,
// into every packet handler (handshake, probing, receiver, sender, control,
// close), on a socket in one of four states picked by the first byte:
//   0 a listener; 1 a client waiting for the handshake's replies;
//   2 a client that was given the server's offer and is probing;
//   3 a server session waiting for the client's cookie echo.
// The rest is a list of datagrams: a flags byte (bit 0: from a third party
// instead of the peer; bit 1: stamp the socket's session-id byte; bit 7: a
// 2-byte length follows instead of 1), the length, the bytes. Each goes
// through the checks and dispatch the receive thread applies; replies are
// dropped. The library's own threads run as usual (timers fire), so a run
// is not exactly repeatable, but a finding keeps its input.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common.h"
#include "dgio.h"
#include "fuzz_log.h"
#include "mgr.h"
#include "pprocess.h"
#include "quib_dispatch.h"
#include "quibio.h"
#include "quibio_pkt_handler.h"
#include "sock.h"
#include "tv_time.h"

namespace {

const char kUuid[] = "123e4567-e89b-12d3-a456-426614174000";
// A server's offer, as a peer sends it (raw record: version, UUID, size).
std::vector<uint8_t> g_offer;

struct Peer {
  int fd = -1;
  sockaddr_storage addr{};
};
Peer g_peer, g_other;

Peer bind_peer() {
  Peer p;
  p.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (p.fd < 0 || bind(p.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) abort();
  socklen_t len = sizeof p.addr;
  getsockname(p.fd, reinterpret_cast<sockaddr*>(&p.addr), &len);
  return p;
}

// What the library sent to the peers is of no interest.
void drain(const Peer& p) {
  char buf[2048];
  while (recv(p.fd, buf, sizeof buf, 0) > 0) {
  }
}

// The receive thread's handling of one datagram from `from` on socket s;
// the replies are dropped.
void deliver(qio_sock* s, const uint8_t* bytes, size_t len, const sockaddr_storage& from) {
  quibfuzz::dispatch(s, bytes, len, from, [](cmn_dg_list* replies) { cmn_dg_list_free(replies); });
}

qio_sock* make_socket(uint8_t scenario) {
  qio_sock* s = qio_socket(AF_INET, SOCK_STREAM, 6);
  if (s == nullptr) return nullptr;
  switch (scenario) {
    case 0: {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (qio_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || qio_listen(s) != 0) break;
      return s;
    }
    case 1:
    case 2: {
      qio_setopt_str(s, QIO_SOL_QUIB, QIO_OPT_UUID, kUuid);
      if (scenario == 2)
        qio_setsockopt(s, QIO_SOL_QUIB, QIO_OPT_OFFER, g_offer.data(), static_cast<unsigned>(g_offer.size()));
      qio_fcntl(s, F_SETFL, O_NONBLOCK);
      qio_connect(s, reinterpret_cast<const sockaddr*>(&g_peer.addr), sizeof(sockaddr_in));
      return s;
    }
    default: {
      // A server session as a listener makes one, before the echo.
      tv_mutex_acquire(&s->mutex);
      qio_flag_set(s, QIO_F_SERVER);
      int rc = dg_setup_connector(&s->err, &s->dg, AF_INET, 0, 1 << 20, 0, 1 << 20);
      if (rc == 0) {
        dg_setup_responder(&s->dg);
        rc = qio_usr_init(s);
      }
      tv_mutex_release(&s->mutex);
      if (rc == 0) return s;
      break;
    }
  }
  qio_close(s);
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzlog::quiet_platform_log();
  if (qio_lib_init() != 0) abort();
  g_peer = bind_peer();
  g_other = bind_peer();
  // version 2.191, UUID, datagram size 1492
  const uint8_t version[] = {0x01, 0x06, 0x00, 0x02, 0x00, 0xBF};
  g_offer.assign(version, version + sizeof version);
  g_offer.push_back(0x02);
  g_offer.push_back(static_cast<uint8_t>(2 + sizeof kUuid));
  g_offer.insert(g_offer.end(), kUuid, kUuid + sizeof kUuid);
  const uint8_t dgram[] = {0x0B, 0x06, 0x00, 0x00, 0x05, 0xD4};
  g_offer.insert(g_offer.end(), dgram, dgram + sizeof dgram);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  qio_sock* s = make_socket(data[0] % 4);
  if (s == nullptr) return 0;
  size_t at = 1;
  while (at + 2 <= size) {
    const uint8_t flags = data[at++];
    size_t len = data[at++];
    if (flags & 0x80) {
      if (at >= size) break;
      len = (len << 8) | data[at++];
    }
    len = std::min(len, size - at);
    std::vector<uint8_t> dgram(data + at, data + at + len);
    at += len;
    if ((flags & 2) && dgram.size() >= 2 && !quib_pkt_is_dtls(dgram[0])) dgram[1] = s->pp.sessid;
    deliver(s, dgram.data(), dgram.size(), (flags & 1) ? g_other.addr : g_peer.addr);
  }
  // Ended first, so the close needs no exchange with a peer that never
  // answers and the record is disposed of at once.
  qio_flag_set(s, QIO_F_ENDED);
  qio_close(s);
  drain(g_peer);
  drain(g_other);
  return 0;
}
