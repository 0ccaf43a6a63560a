/*
 * dgio.cpp - the datagram endpoint (create, bind, connect, share, receive,
 * send, close a socket's UDP socket; tally receive errors) and the address
 * parsing of the option layer.
 *
 * Receiving runs on the manager's receive thread, sending on its send
 * thread, the rest in API calls under the socket mutex. Received bytes and
 * source addresses are the network's; a datagram cut short by the kernel
 * (larger than the buffer) is dropped here so nobody parses half a packet.
 */
#include "dgio.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "log.h"
#include "platform.h"
#include "sock.h"
#include "tv_errno.h"
#include "tv_sock.h"
#include "tv_time.h"

namespace {

// Arrival times come from the kernel's receive stamp where it gives one:
// a datagram that waited in the socket buffer while this thread was busy
// or not scheduled arrived when the kernel took it, and round-trip samples
// must not grow by the wait. Switched on with the socket (level 1); a
// socket whose fd came from elsewhere gets it at its first receive.
void want_kernel_stamps(dg_endpoint* d) {
  if (dg_flags(d) & DG_F_KSTAMP) return;
  int on = 1;
  tv_sock fd = d->fd;
  if (tv_sock_set_timestamp(&fd, &on) == 0) __atomic_fetch_or(&d->flags, DG_F_KSTAMP, __ATOMIC_RELAXED);
}

// Switching stamps on is the probe itself: level 1 where the socket takes
// it, 3 otherwise (one call instead of on, off and on again).
void detect_timer_level(dg_endpoint* d) {
  if (d->fd >= 0) want_kernel_stamps(d);
  int level = (dg_flags(d) & DG_F_KSTAMP) ? 1 : 3;
  QIO_LOG(4, "%sdetected timer level: %d", QIO_PFX(d->prefix), level);
}

// Tallies a receive failure as the endpoint's log policy says.
void tally_recv_error(dg_endpoint* d, int e) {
  if (e == EAGAIN || e == EWOULDBLOCK) return;
  if (e == ECONNREFUSED) {
    dg_note_refused(d);
    if (cmn_is_pow2(d->refused))
      QIO_LOG(4, "%ssocket recv %s(%d) count:%u", QIO_PFX(d->prefix), tv_errno2str(e), e, d->refused);
    return;
  }
  QIO_LOG(1, "%ssocket recv %s(%d)", QIO_PFX(d->prefix), tv_errno2str(e), e);
}

void tally_truncated(dg_endpoint* d, size_t room) {
  d->truncated++;
  if (cmn_is_pow2(d->truncated))
    QIO_LOG(2, "%sdropped datagram larger than %zu bytes count:%u", QIO_PFX(d->prefix), room, d->truncated);
}

// The clocks read once per receive call; each datagram's arrival is set
// back from them by its age in the socket buffer. Arrivals are on the
// monotonic clocks (tick, tv_time_getmonotime): they are subtracted from
// the manager's cycle time, and a step of the time of day must not move
// the difference. The time of day serves only to age the kernel's stamps.
struct Now {
  uint64_t tick;
  struct timeval mono;
  struct timeval real;
  Now() {
    tv_time_getrealtime(&real);
    tick = tv_time_tick();
    tv_time_getmonotime(&mono);
  }
};

// Room for the kernel's timestamp message of one datagram.
constexpr size_t kStampRoom = CMSG_SPACE(sizeof(struct timeval));
// Room for the local address of one arrival: a dual-stack socket gets an
// IPv4 arrival's in both options.
constexpr size_t kLocalRoom = DG_LOCAL_CMSG_ROOM + CMSG_SPACE(sizeof(struct in_pktinfo));

// Local addresses on a socket bound to a wildcard address: it receives for
// every address of the host, while routing picks the source of what it
// sends, so a client that sent to another address of ours would get its
// answers from a stranger (its connected socket drops them). The kernel
// reports each arrival's local address, and an answer names it as its
// source. Linux pktinfo options, kept here.
static_assert(sizeof(struct in_pktinfo) <= 20 && sizeof(struct in6_pktinfo) <= 20,
              "DG_LOCAL_CMSG_ROOM holds either pktinfo");

// An IPv6 socket learns the local address of its IPv4 (v4-mapped) arrivals
// through the IPv6 option too.
void want_local_addresses(dg_endpoint* d) {
  sockaddr_storage me;
  if (d->fd < 0 || tv_sock_name(d->fd, &me) != 0 || (me.ss_family != AF_INET && me.ss_family != AF_INET6) ||
      !tv_sock_is_null_ipaddr(reinterpret_cast<const sockaddr*>(&me)))
    return;
  int one = 1;
  const int rc = me.ss_family == AF_INET
                     ? setsockopt(d->fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one)
                     : setsockopt(d->fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
  // A dual-stack socket also takes the IPv4 option: for an IPv4 arrival at
  // a broadcast or multicast address, which no answer may leave from, it
  // names the address routing answers from (a v6-only socket refuses it).
  if (rc == 0 && me.ss_family == AF_INET6) (void)setsockopt(d->fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  if (rc != 0) {
    QIO_LOG(2, "%scannot learn local addresses (errno=%d): answers leave from the address routing picks",
            QIO_PFX(d->prefix), errno);
    return;
  }
  __atomic_fetch_or(&d->flags, DG_F_LOCAL, __ATOMIC_RELAXED);
}

// The local address of an arrival (family 0 when the kernel gave none, or
// only a broadcast or multicast one, which no answer may leave from). A
// control message shorter than its record is not read.
void read_local(msghdr* h, cmn_dg_local* out) {
  out->family = 0;
  bool have_v4 = false, have_v6 = false;
  in_pktinfo v4{};
  in6_pktinfo v6{};
  for (cmsghdr* c = CMSG_FIRSTHDR(h); c != nullptr; c = CMSG_NXTHDR(h, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof v4)) {
      memcpy(&v4, CMSG_DATA(c), sizeof v4);
      have_v4 = true;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
               c->cmsg_len >= CMSG_LEN(sizeof v6)) {
      memcpy(&v6, CMSG_DATA(c), sizeof v6);
      have_v6 = true;
    }
  }
  if (have_v6 && IN6_IS_ADDR_V4MAPPED(&v6.ipi6_addr)) {
    // An IPv4 arrival at a dual-stack socket: the address routing answers
    // from (the IPv4 option's), in its v4-mapped form, as an IPv4 socket
    // does; without it a broadcast or multicast destination leaves the
    // choice to routing.
    if (have_v4 && v4.ipi_spec_dst.s_addr != htonl(INADDR_ANY)) {
      memcpy(v6.ipi6_addr.s6_addr + 12, &v4.ipi_spec_dst, 4);
    } else {
      uint32_t a;
      memcpy(&a, v6.ipi6_addr.s6_addr + 12, 4);
      a = ntohl(a);
      if (IN_MULTICAST(a) || a == INADDR_BROADCAST) return;
    }
  }
  if (have_v6) {
    if (IN6_IS_ADDR_MULTICAST(&v6.ipi6_addr)) return;
    out->family = AF_INET6;
    memcpy(out->addr, &v6.ipi6_addr, sizeof v6.ipi6_addr);
  } else if (have_v4) {
    out->family = AF_INET;
    memcpy(out->addr, &v4.ipi_spec_dst, sizeof v4.ipi_spec_dst);
  }
}

// The arrival of a datagram: the reading time set back by its age, the
// kernel's stamp (null: none, age 0) against the time of day.
void stamp_arrival(cmn_dg* dg, const struct timeval* stamp, const Now& now) {
  dg->rx_tick = now.tick;
  dg->rx_time = now.mono;
  if (stamp == nullptr) return;
  int64_t age = ((int64_t)now.real.tv_sec - stamp->tv_sec) * 1000000 + (now.real.tv_usec - stamp->tv_usec);
  // A stamp from the future or from long ago means the clock was set
  // while the datagram waited: the reading time stands.
  if (age <= 0 || age > 10000000) return;
  const int64_t at = (int64_t)now.mono.tv_sec * 1000000 + now.mono.tv_usec - age;
  dg->rx_time.tv_sec = static_cast<time_t>(at / 1000000);
  dg->rx_time.tv_usec = static_cast<suseconds_t>(at % 1000000);
  uint64_t back = static_cast<uint64_t>(age) / 1000;
  dg->rx_tick = now.tick > back ? now.tick - back : 0;
}

// One datagram with its arrival stamp; the source into addr (null: none).
int recv_one(dg_endpoint* d, cmn_dg* dg, int flags, struct sockaddr_storage* addr) {
  const size_t room = static_cast<size_t>(dg->end - dg->wpos);
  want_kernel_stamps(d);
  // Level 1 reads the kernel's stamp and the source; without stamps and
  // without a source buffer a plain receive is enough.
  const int level = (dg_flags(d) & DG_F_KSTAMP) || addr ? 1 : 3;
  for (;;) {
    struct sockaddr_storage src {};
    struct timeval at;
    tv_sock fd = d->fd;
    ssize_t n;
    do {
      // MSG_TRUNC: the datagram's real length, so a cut one is seen.
      n = tv_sock_recv_udp_ts(&fd, dg->wpos, static_cast<int>(room), flags | MSG_TRUNC, addr ? &src : nullptr,
                              level, &at);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      int e = errno;
      dg->result = -e;
      tally_recv_error(d, e);
      return e;
    }
    if (static_cast<size_t>(n) > room) {
      // The rest of the datagram is gone; it is not a shorter packet.
      tally_truncated(d, room);
      continue;
    }
    dg->result = n;
    dg->wpos += n;
    if (addr) *addr = src;
    stamp_arrival(dg, &at, Now());
    return 0;
  }
}

// One of the endpoint's addresses (get: dg_name, dg_peer) as text.
int addr_text_of(int (*get)(const dg_endpoint*, struct sockaddr_storage*), const dg_endpoint* d, char* text,
                 size_t size) {
  if (!text || size == 0) return EINVAL;
  text[0] = '\0';
  sockaddr_storage a;
  int rc = get(d, &a);
  if (rc != 0) return rc;
  return tv_sockaddr_str_to(reinterpret_cast<const sockaddr*>(&a), text, size, nullptr, 0);
}

static_assert(DG_LISTENER_READ_MAX == QIO_DGRAM_MAX, "a listener reads the largest datagram of a session");

// Where a listener's datagram goes on past its buffer: one area per batch
// slot, per receiving thread.
uint8_t* spill_area(unsigned i) {
  static thread_local std::vector<uint8_t> area;
  if (area.empty()) area.resize(64 * static_cast<size_t>(DG_LISTENER_READ_MAX));
  return area.data() + static_cast<size_t>(i) * DG_LISTENER_READ_MAX;
}

// A buffer of the datagram's own size holding what landed in dg and in the
// spill area after it; dg is freed. Null (dg kept) when out of memory.
cmn_dg* take_spilled(cmn_dg* dg, const void* spill, size_t total) {
  const size_t head = static_cast<size_t>(dg->end - dg->wpos);
  cmn_dg* big = cmn_dg_alloc_raw(dg->owner, 0, static_cast<uint32_t>(total));
  if (big == nullptr) return nullptr;
  memcpy(big->wpos, dg->wpos, head);
  memcpy(big->wpos + head, spill, total - head);
  big->wpos += total;
  big->addr = dg->addr;
  cmn_dg_free(dg);
  return big;
}

// Address and port reuse on a bound IP socket (others: nothing to do).
// 0 or the error, recorded in ctx as a failed reuse option.
int share_port(quib_error_ctx* ctx, int fd) {
  sockaddr_storage got;
  if (tv_sock_name(fd, &got) != 0 || (got.ss_family != AF_INET && got.ss_family != AF_INET6)) return 0;
  int one = 1;
  for (int opt : {SO_REUSEADDR, SO_REUSEPORT}) {
    if (setsockopt(fd, SOL_SOCKET, opt, &one, sizeof one) == 0) continue;
    const int e = errno;
    QIO_LOG(1, "%sSet socket %s reuse - errno=%d", QIO_PFX(ctx ? ctx->prefix : nullptr),
            opt == SO_REUSEADDR ? "addr" : "port", e);
    if (ctx && !ctx->os_error) ctx->os_error = e;
    if (ctx && !ctx->code) ctx->code = 44;
    return e;
  }
  return 0;
}

// An IP address and port as a peer is compared: an IPv6 socket reports an
// IPv4 sender as ::ffff:a.b.c.d, which is that IPv4 address.
struct IpOf {
  int family = 0;
  const uint8_t* addr = nullptr;
  uint16_t port = 0;
  uint32_t scope = 0;
  explicit IpOf(const sockaddr_storage* a) {
    if (a->ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a);
      family = AF_INET;
      addr = reinterpret_cast<const uint8_t*>(&in->sin_addr);
      port = in->sin_port;
    } else if (a->ss_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
      const bool mapped = IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr);
      family = mapped ? AF_INET : AF_INET6;
      addr = in6->sin6_addr.s6_addr + (mapped ? 12 : 0);
      port = in6->sin6_port;
      scope = mapped ? 0 : in6->sin6_scope_id;
    }
  }
};

uint8_t ld8(const uint8_t* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
void st8(uint8_t* p, uint8_t v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }

// The descriptor is new (or gone): its don't-fragment state is not known.
void forget_out_modes(dg_endpoint* d) {
  st8(&d->out_family, 0);
  st8(&d->out_v4, DG_V4_ANY);
  st8(&d->out_v6, 0);
}

// The family of the endpoint's own descriptor, read once (send thread).
int out_family(dg_endpoint* d) {
  uint8_t f = ld8(&d->out_family);
  if (f == 0) {
    f = static_cast<uint8_t>(dg_addr_family(d));
    st8(&d->out_family, f);
  }
  return f;
}

// Sends one datagram with don't-fragment as dg_out_dontfrag says (d owns
// the descriptor, or its listener's setting is d's own).
int send_bytes(dg_endpoint* d, cmn_dg* dg, int flags, const sockaddr_storage* addr) {
  const bool df = dg_out_dontfrag(d, dg);
  dg_out_prepare(d, dg_out_v4(d, addr, dg, df));
  union {
    char buf[DG_DONTFRAG_CMSG_ROOM];
    cmsghdr align;
  } ctl;
  iovec iov{dg->start, static_cast<size_t>(dg->wpos - dg->start)};
  msghdr m{};
  m.msg_name = const_cast<sockaddr_storage*>(addr);
  m.msg_namelen = addr ? tv_sockaddr_family_len(addr->ss_family) : 0;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_controllen = dg_out_cmsg(d, df, ctl.buf, sizeof ctl.buf);
  if (m.msg_controllen) m.msg_control = ctl.buf;
  ssize_t n;
  do {
    n = sendmsg(d->fd, &m, flags | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  const int e = n < 0 ? errno : 0;
  dg->result = e ? -e : n;
  cmn_dg_free(dg);
  return e;
}

}  // namespace

// Writes one control message holding `value` at buf; returns its space.
template <class T>
static size_t put_cmsg(void* buf, int level, int type, const T& value) {
  auto* c = static_cast<cmsghdr*>(buf);
  c->cmsg_level = level;
  c->cmsg_type = type;
  c->cmsg_len = CMSG_LEN(sizeof value);
  memcpy(CMSG_DATA(c), &value, sizeof value);
  return CMSG_SPACE(sizeof value);
}

extern "C" {

void dg_init(dg_endpoint* d, struct qio_sock* owner, const char* prefix) {
  memset(d, 0, sizeof *d);
  d->owner = owner;
  d->prefix = prefix;
  d->fd = -1;
  d->snd_max = DG_SND_MAX_DEFAULT;
  d->rcv_max = DG_RCV_MAX_DEFAULT;
}

int dg_bind(quib_error_ctx* ctx, dg_endpoint* d, const struct sockaddr_storage* addr, uint16_t range,
            int reuse, int32_t snd_min, int32_t snd_max, int32_t rcv_min, int32_t rcv_max) {
  // The endpoint's descriptor is never replaced while open.
  if (d->fd >= 0 || (dg_flags(d) & DG_F_BOUND)) return EINVAL;
  d->snd_min = snd_min;
  d->snd_max = snd_max;
  d->rcv_min = rcv_min;
  d->rcv_max = rcv_max;
  int fd = -1;
  int rc;
  if (reuse) {
    rc = create_udp_sock(ctx, &fd, addr, range, 1, snd_min, snd_max, rcv_min, rcv_max);
  } else {
    // Search the range without sharing a port (with reuse on, the kernel
    // may hand out a port another reusing socket holds), then let the
    // port found be shared so a restarted listener can rebind at once.
    // The same socket keeps it: closed and bound again, another process
    // could take it in between.
    rc = create_udp_sock(ctx, &fd, addr, range, 0, snd_min, snd_max, rcv_min, rcv_max);
    if (rc == 0) {
      rc = share_port(ctx, fd);
      if (rc != 0) {
        close(fd);
        fd = -1;
      }
    }
  }
  if (rc != 0) return rc;
  d->fd = fd;
  forget_out_modes(d);
  __atomic_fetch_and(&d->flags, ~(uint32_t)DG_F_KSTAMP, __ATOMIC_RELAXED);
  char text[53];
  dg_name_s(d, text, sizeof text);
  QIO_LOG(4, "%sbound [%s]", QIO_PFX(d->prefix), text);
  __atomic_fetch_or(&d->flags, DG_F_BOUND, __ATOMIC_RELAXED);
  detect_timer_level(d);
  return 0;
}

int dg_setup_connector(quib_error_ctx* ctx, dg_endpoint* d, int family, int32_t snd_min, int32_t snd_max,
                       int32_t rcv_min, int32_t rcv_max) {
  if (!(dg_flags(d) & DG_F_BOUND) || d->fd < 0) {
    // A retried connect starts from a fresh socket: the old one is
    // connected to the old peer and may hold its pending errors.
    if (d->fd >= 0 && !(dg_flags(d) & DG_F_CHILD)) close(d->fd);
    d->fd = -1;
    __atomic_fetch_and(&d->flags, ~(uint32_t)((DG_F_CONNECTED | DG_F_DONTFRAG | DG_F_KSTAMP)),
                       __ATOMIC_RELAXED);
    d->snd_min = snd_min;
    d->snd_max = snd_max;
    d->rcv_min = rcv_min;
    d->rcv_max = rcv_max;
    int fd = -1;
    int rc = tv_dgram_sock(ctx, &fd, family, 0, snd_min, snd_max, rcv_min, rcv_max);
    if (rc != 0) return rc;
    d->fd = fd;
    forget_out_modes(d);
  }
  detect_timer_level(d);
  return 0;
}

void dg_setup_listener(dg_endpoint* d) {
  __atomic_fetch_or(&d->flags, DG_F_LISTENER | DG_F_RESPONDER, __ATOMIC_RELAXED);
  want_local_addresses(d);
}

void dg_setup_responder(dg_endpoint* d) {
  __atomic_fetch_or(&d->flags, DG_F_RESPONDER, __ATOMIC_RELAXED);
  // One session on a socket of its own (inline accept) answers from where
  // its client sent to, as a listener's children do.
  if (!(dg_flags(d) & DG_F_CHILD)) want_local_addresses(d);
}

int dg_connect(quib_error_ctx* ctx, dg_endpoint* d, const struct sockaddr_storage* peer) {
  if (dg_flags(d) & DG_F_LISTENER) QIO_LOG(1, "%sattempt to connect listener", QIO_PFX(d->prefix));
  int rc = tv_sock_connect(d->fd, peer);
  char text[128] = "";
  if (peer) tv_sockaddr_str_to(reinterpret_cast<const sockaddr*>(peer), text, sizeof text, nullptr, 0);
  if (rc != 0) {
    if (ctx && !ctx->os_error) ctx->os_error = rc;
    quib_error(ctx, 8, "%sdg_connect connection failure to %s", QIO_PFX(d->prefix), text);
    return rc;
  }
  if (tv_log_get_level() > 3) QIO_LOG(4, "%sconnected to %s", QIO_PFX(d->prefix), text);
  // The kernel's own peer: connected to a wildcard address, the socket
  // hears from the address the kernel chose for it, which the receive
  // checks compare with.
  if (tv_sock_peer(d->fd, &d->peer) != 0) d->peer = *peer;
  if (d->owner) {
    d->owner->dest = *peer;
    qio_flag_set(d->owner, QIO_F_CONNECTED);
  }
  __atomic_fetch_or(&d->flags, DG_F_CONNECTED, __ATOMIC_RELAXED);
  return 0;
}

int dg_pin_local(dg_endpoint* d, const cmn_dg_local* local) {
  const uint32_t f = dg_flags(d);
  if (!(f & DG_F_LOCAL) || (f & (DG_F_CHILD | DG_F_LISTENER)) || d->fd < 0 || local == nullptr) return 0;
  sockaddr_storage at;
  if (dg_name(d, &at) != 0) return 0;
  if (at.ss_family == AF_INET && local->family == AF_INET)
    memcpy(&reinterpret_cast<sockaddr_in*>(&at)->sin_addr, local->addr, 4);
  else if (at.ss_family == AF_INET6 && local->family == AF_INET6)
    memcpy(&reinterpret_cast<sockaddr_in6*>(&at)->sin6_addr, local->addr, 16);
  else
    return 0;
  char text[64] = "";
  tv_sockaddr_str_to(reinterpret_cast<const sockaddr*>(&at), text, sizeof text, nullptr, 0);
  // The wildcard socket carries address and port reuse (dg_bind), so the
  // port is shared until the new socket takes the descriptor's place.
  quib_error_ctx ctx{};
  int fd = -1;
  int rc = create_udp_sock(&ctx, &fd, &at, 0, 1, d->snd_min, d->snd_max, d->rcv_min, d->rcv_max);
  // The same number: the manager's threads may be using it meanwhile.
  if (rc == 0 && dup2(fd, d->fd) < 0) rc = errno;
  if (fd >= 0) close(fd);
  if (rc != 0) {
    QIO_LOG(2, "%scannot answer from %s, errno=%s(%d): answers leave from the address routing picks",
            QIO_PFX(d->prefix), text, tv_errno2str(rc), rc);
    return -rc;
  }
  // A socket of one address: no local addresses to learn; the send
  // thread sets don't-fragment on the new one afresh.
  __atomic_fetch_and(&d->flags, ~(uint32_t)(DG_F_LOCAL | DG_F_KSTAMP), __ATOMIC_RELAXED);
  forget_out_modes(d);
  QIO_LOG(4, "%sbound [%s] for its peer", QIO_PFX(d->prefix), text);
  return 1;
}

void dg_set_child(dg_endpoint* child, const dg_endpoint* listener, const struct sockaddr_storage* peer) {
  __atomic_fetch_or(&child->flags, DG_F_BOUND | DG_F_CHILD | (dg_flags(listener) & DG_F_LOCAL),
                    __ATOMIC_RELAXED);
  child->fd = listener->fd;
  child->snd_min = listener->snd_min;
  child->snd_max = listener->snd_max;
  child->rcv_min = listener->rcv_min;
  child->rcv_max = listener->rcv_max;
  child->peer = *peer;
  if (child->owner) {
    child->owner->dest = *peer;
    qio_flag_set(child->owner, QIO_F_CONNECTED);
  }
  __atomic_fetch_or(&child->flags, DG_F_CONNECTED, __ATOMIC_RELAXED);
}

void dg_set_local(dg_endpoint* child, const cmn_dg_local* local) { child->local = *local; }

size_t dg_local_cmsg(const cmn_dg_local* local, void* buf, size_t room) {
  if (room < DG_LOCAL_CMSG_ROOM || (local->family != AF_INET && local->family != AF_INET6)) return 0;
  memset(buf, 0, DG_LOCAL_CMSG_ROOM);
  // The source address; interface 0: routing picks the way out.
  if (local->family == AF_INET) {
    in_pktinfo pi{};
    memcpy(&pi.ipi_spec_dst, local->addr, sizeof pi.ipi_spec_dst);
    return put_cmsg(buf, IPPROTO_IP, IP_PKTINFO, pi);
  }
  // A v4-mapped source serves an IPv4 peer of a dual-stack socket.
  in6_pktinfo pi{};
  memcpy(&pi.ipi6_addr, local->addr, sizeof pi.ipi6_addr);
  return put_cmsg(buf, IPPROTO_IPV6, IPV6_PKTINFO, pi);
}

int dg_recv_ts(dg_endpoint* d, cmn_dg* dg, int flags) {
  memset(&dg->addr, 0, sizeof dg->addr);
  return recv_one(d, dg, flags, &dg->addr);
}

int dg_recv(dg_endpoint* d, cmn_dg* dg, int flags) { return dg_recv_ts(d, dg, flags); }

int dg_recvfrom(dg_endpoint* d, cmn_dg* dg, int flags, struct sockaddr_storage* addr) {
  return recv_one(d, dg, flags, addr);
}

void dg_discard_pending(dg_endpoint* d) {
  if (d->fd < 0 || (dg_flags(d) & DG_F_CHILD)) return;
  char b[1];
  // Bounded: a peer that keeps sending cannot hold the caller.
  for (int i = 0; i < 10000; ++i) {
    ssize_t r = recv(d->fd, b, sizeof b, MSG_DONTWAIT | MSG_TRUNC);
    // A connected socket reports an ICMP error once, then reads on.
    if (r < 0 && errno != EINTR && errno != ECONNREFUSED) return;
  }
}

void dg_refusals_reset(dg_endpoint* d) {
  d->refused = 0;
  d->refused_first = d->refused_last = 0;
  d->heard = 0;
}

void dg_note_refused(dg_endpoint* d) {
  const uint64_t now = tv_time_tick();
  if (d->refused++ == 0) d->refused_first = now;
  d->refused_last = now;
}

bool dg_refused_persistently(const dg_endpoint* d) {
  return !d->heard && d->refused >= 2 && d->refused_last - d->refused_first >= DG_REFUSED_SPAN_MS;
}

int dg_recv_batch(dg_endpoint* d, cmn_dg** dgs, unsigned n, unsigned* got) {
  enum { kMax = 64 };
  *got = 0;
  if (n > kMax) n = kMax;
  if (n == 0) return 0;
  const bool listener = (dg_flags(d) & DG_F_LISTENER) != 0;
  const bool local = (dg_flags(d) & DG_F_LOCAL) != 0;
  want_kernel_stamps(d);
  for (;;) {
    mmsghdr mm[kMax];
    iovec iov[kMax][2];
    alignas(cmsghdr) char ctl[kMax][kStampRoom + kLocalRoom];
    memset(mm, 0, sizeof(mmsghdr) * n);
    for (unsigned i = 0; i < n; i++) {
      cmn_dg* dg = dgs[i];
      iov[i][0] = {dg->wpos, static_cast<size_t>(dg->end - dg->wpos)};
      mm[i].msg_hdr.msg_iov = iov[i];
      mm[i].msg_hdr.msg_iovlen = 1;
      if (listener && iov[i][0].iov_len < DG_LISTENER_READ_MAX) {
        iov[i][1] = {spill_area(i), DG_LISTENER_READ_MAX - iov[i][0].iov_len};
        mm[i].msg_hdr.msg_iovlen = 2;
      }
      mm[i].msg_hdr.msg_control = ctl[i];
      mm[i].msg_hdr.msg_controllen = local ? sizeof ctl[i] : kStampRoom;
      // The source even when connected: what the kernel queued before
      // the connect, or in the batch that fixed a responder's peer, came
      // from anyone.
      memset(&dg->addr, 0, sizeof dg->addr);
      mm[i].msg_hdr.msg_name = &dg->addr;
      mm[i].msg_hdr.msg_namelen = sizeof dg->addr;
    }
    int r;
    do {
      r = recvmmsg(d->fd, mm, n, MSG_DONTWAIT, nullptr);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      int e = errno;
      tally_recv_error(d, e);
      return e;
    }
    // Keep the good ones in order at the front; cut-short ones are reused.
    const Now now;
    unsigned keep = 0;
    for (int i = 0; i < r; i++) {
      cmn_dg* dg = dgs[i];
      const size_t room = iov[i][0].iov_len;
      if (mm[i].msg_hdr.msg_flags & MSG_TRUNC) {
        tally_truncated(d, mm[i].msg_hdr.msg_iovlen > 1 ? DG_LISTENER_READ_MAX : room);
        memset(&dg->addr, 0, sizeof dg->addr);
        continue;
      }
      if (mm[i].msg_len > room) {
        cmn_dg* big = take_spilled(dg, iov[i][1].iov_base, mm[i].msg_len);
        if (big == nullptr) {
          tally_truncated(d, room);
          memset(&dg->addr, 0, sizeof dg->addr);
          continue;
        }
        dgs[i] = dg = big;
      } else {
        dg->wpos += mm[i].msg_len;
      }
      dg->result = mm[i].msg_len;
      struct timeval at;
      stamp_arrival(dg, tv_sock_msg_timestamp(&mm[i].msg_hdr, &at) == 0 ? &at : nullptr, now);
      if (local) read_local(&mm[i].msg_hdr, &dg->local);
      if (static_cast<unsigned>(i) != keep) std::swap(dgs[keep], dgs[i]);
      keep++;
    }
    *got = keep;
    if (keep || r == 0) return 0;
    // Every datagram of this call was cut short: read on.
  }
}

int dg_send(dg_endpoint* d, cmn_dg* dg) {
  if (dg->addr.ss_family == AF_UNSPEC) {
    // A child shares its listener's unconnected socket: its peer is
    // where unaddressed datagrams go.
    if ((dg_flags(d) & DG_F_CHILD) && d->peer.ss_family != AF_UNSPEC) return send_bytes(d, dg, 0, &d->peer);
    return send_bytes(d, dg, 0, nullptr);
  }
  return send_bytes(d, dg, 0, &dg->addr);
}

int dg_sendto(dg_endpoint* d, cmn_dg* dg, int flags, const struct sockaddr_storage* addr) {
  return send_bytes(d, dg, flags, addr);
}

int dg_sendto_ts(dg_endpoint* d, cmn_dg* dg, int flags, const struct sockaddr_storage* addr, int level) {
  const int len = static_cast<int>(dg->wpos - dg->start);
  tv_sock fd = d->fd;
  ssize_t n;
  do {
    errno = 0;
    n = tv_sock_send_udp_ts(&fd, dg->start, len, flags | MSG_NOSIGNAL,
                            reinterpret_cast<const sockaddr*>(addr), level);
  } while (n < 0 && errno == EINTR);
  // A short send without a system error still lost the datagram.
  int e = n < 0 ? (errno ? errno : EIO) : 0;
  dg->result = n < 0 ? -e : n;
  cmn_dg_free(dg);
  return e;
}

int dg_timer_level(dg_endpoint* d) {
  if (dg_flags(d) & DG_F_KSTAMP) return 1;
  if (d->fd < 0) return 3;
  // The probe switches stamping on and off again.
  int level = 3;
  tv_sock fd = d->fd;
  tv_sock_timer_level(&fd, &level);
  return level;
}

void dg_close(dg_endpoint* d) {
  if (d->fd < 0) return;
  if (dg_flags(d) & DG_F_CHILD) {
    d->fd = -1;
    return;
  }
  if (close(d->fd) != 0) QIO_LOG(1, "%sfailed to close UDP socket, errno=%d", QIO_PFX(d->prefix), errno);
  d->fd = -1;
  forget_out_modes(d);
  __atomic_fetch_and(&d->flags, ~(uint32_t)DG_F_KSTAMP, __ATOMIC_RELAXED);
}

bool dg_is_peer(const dg_endpoint* d, const struct sockaddr_storage* src) {
  if (!(dg_flags(d) & DG_F_CONNECTED) || src == nullptr || src->ss_family == AF_UNSPEC) return false;
  const IpOf peer(&d->peer), from(src);
  if (peer.family == 0 || from.family == 0) return tv_sockaddr_cmp(&d->peer, src) == 0;  // a path
  // A link-local peer may be named without its interface: a scope id counts
  // only against another.
  return peer.family == from.family && peer.port == from.port &&
         memcmp(peer.addr, from.addr, peer.family == AF_INET ? 4 : 16) == 0 &&
         (peer.scope == 0 || from.scope == 0 || peer.scope == from.scope);
}

int dg_name(const dg_endpoint* d, struct sockaddr_storage* addr) { return tv_sock_name(d->fd, addr); }

int dg_peer(const dg_endpoint* d, struct sockaddr_storage* addr) { return tv_sock_peer(d->fd, addr); }

int dg_addr_family(const dg_endpoint* d) {
  sockaddr_storage a;
  return dg_name(d, &a) == 0 ? a.ss_family : 0;
}

int dg_name_s(const dg_endpoint* d, char* text, size_t size) { return addr_text_of(dg_name, d, text, size); }

int dg_peer_s(const dg_endpoint* d, char* text, size_t size) { return addr_text_of(dg_peer, d, text, size); }

void dg_dontfragment(dg_endpoint* d, int on) {
  // A child's descriptor is its listener's, shared by every session on the
  // port, each in its own phase: switching the descriptor for one session's
  // data would let the others' probes out in fragments (concluding a path
  // MTU the path does not carry), or keep their data whole. The send
  // thread applies the session's setting to each of its datagrams.
  if (on)
    __atomic_fetch_or(&d->flags, DG_F_DONTFRAG, __ATOMIC_RELAXED);
  else
    __atomic_fetch_and(&d->flags, ~(uint32_t)(DG_F_DONTFRAG), __ATOMIC_RELAXED);
}

bool dg_out_dontfrag(const dg_endpoint* d, const cmn_dg* dg) {
  return (dg->flags & CMN_DG_F_DONTFRAG) != 0 || (dg_flags(d) & DG_F_DONTFRAG) != 0;
}

int dg_out_v4(dg_endpoint* fdd, const struct sockaddr_storage* to, const cmn_dg* dg, bool df) {
  // Control datagrams beside data would switch the descriptor back and
  // forth for nothing.
  if (!(dg->flags & CMN_DG_F_DONTFRAG) && cmn_dg_len(dg) <= DG_V4_WHOLE) return DG_V4_ANY;
  const int want = df ? DG_V4_DF : DG_V4_FRAG;
  if (to == nullptr) to = &fdd->peer;
  if (to->ss_family == AF_INET) return want;
  if (to->ss_family == AF_INET6) {
    // A v4-mapped peer of a dual-stack socket goes out under the IPv4 rule.
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(to);
    return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) ? want : DG_V4_ANY;
  }
  return want;  // not known: the IPv4 rule costs an IPv6 datagram nothing
}

int dg_out_prepare(dg_endpoint* fdd, int v4) {
  if (fdd->fd < 0) return EBADF;
  int fam = out_family(fdd);
  if (fam != AF_INET && fam != AF_INET6) return 0;  // nothing fragments a local socket's datagrams
  int rc = 0;
  if (fam == AF_INET6 && !ld8(&fdd->out_v6)) {
    // IPv6 datagrams ask for don't-fragment one by one (dg_out_cmsg).
    const int mode = IPV6_PMTUDISC_DONT;
    if (setsockopt(fdd->fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &mode, sizeof mode) == 0)
      st8(&fdd->out_v6, 1);
    else
      rc = errno;
  }
  if (rc == 0 && v4 != DG_V4_ANY && ld8(&fdd->out_v4) != v4) {
    const int mode = v4 == DG_V4_DF ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
    if (setsockopt(fdd->fd, IPPROTO_IP, IP_MTU_DISCOVER, &mode, sizeof mode) == 0)
      st8(&fdd->out_v4, static_cast<uint8_t>(v4));
    else
      rc = errno;
  }
  if (rc != 0) {
    // Sent as the descriptor stands: a probe may then be fragmented, data
    // kept whole; logged at powers of two, the next run tries again.
    static std::atomic<uint32_t> failures{0};
    const uint32_t n = ++failures;
    if (cmn_is_pow2(n))
      QIO_LOG(2, "%sdon't-fragment cannot be switched, errno=%s(%d) count:%u", QIO_PFX(fdd->prefix),
              tv_errno2str(rc), rc, n);
  }
  return rc;
}

size_t dg_out_cmsg(dg_endpoint* fdd, bool df, void* buf, size_t room) {
  if (!df || room < DG_DONTFRAG_CMSG_ROOM || out_family(fdd) != AF_INET6) return 0;
  memset(buf, 0, DG_DONTFRAG_CMSG_ROOM);
  const int one = 1;
  return put_cmsg(buf, IPPROTO_IPV6, IPV6_DONTFRAG, one);
}

int tv_sockaddr_set_addr(struct sockaddr_storage* addr, const char* text) {
  if (!addr || !text) return EINVAL;
  const int fam = addr->ss_family;
  if (fam == AF_UNIX) {
    auto* un = reinterpret_cast<sockaddr_un*>(addr);
    size_t n = strnlen(text, 104);
    memcpy(un->sun_path, text, n);
    un->sun_path[n] = '\0';
    return 0;
  }
  if (fam != AF_UNSPEC && fam != AF_INET && fam != AF_INET6) return EINVAL;
  if (fam == AF_UNSPEC || fam == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(addr);
    if (strcmp(text, "0") == 0) {
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_ANY);
      return 0;
    }
    in_addr a;
    if (tv_inet_pton(AF_INET, text, &a) == 1) {
      in->sin_family = AF_INET;
      in->sin_addr = a;
      return 0;
    }
    if (fam == AF_INET) return EINVAL;
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(addr);
  in6_addr a6;
  if (tv_inet_pton(AF_INET6, text, &a6) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = a6;
    return 0;
  }
  // A scoped literal (fe80::1%eth0) parses without its scope.
  if (const char* pct = strchr(text, '%')) {
    std::string bare;
    try {
      bare.assign(text, static_cast<size_t>(pct - text));
    } catch (...) {
      return ENOMEM;
    }
    if (tv_inet_pton(AF_INET6, bare.c_str(), &a6) == 1) {
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = a6;
      return 0;
    }
  }
  return EINVAL;
}

}  // extern "C"
