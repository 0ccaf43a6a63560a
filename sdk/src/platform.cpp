/*
 * platform.cpp - UDP socket utilities: non-blocking UDP sockets with
 * negotiated buffers, port-range binding, path-MTU discovery control, and
 * socket-address comparison, splitting and resolution.
 *
 * No shared state; any thread. Host and address texts come from options,
 * configuration and the application; nothing here trusts their length.
 */
#include "platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dgio.h"
#include "log.h"
#include "tv_errno.h"
#include "tv_sock.h"

namespace {

bool is_ip(int fam) { return fam == AF_INET || fam == AF_INET6; }

// The port comes back in host order. 0 stands for both "no port set" and "family without ports",
// so tv_sock_bind_range handles an AF_UNIX address the same way as port 0.
uint16_t port_of(const sockaddr_storage* a) {
  if (a->ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(a)->sin_port);
  if (a->ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(a)->sin6_port);
  return 0;
}

// Takes host order and stores network order. Any family other than the two IP ones is left
// untouched.
void set_port(sockaddr_storage* a, uint16_t p) {
  if (a->ss_family == AF_INET)
    reinterpret_cast<sockaddr_in*>(a)->sin_port = htons(p);
  else if (a->ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(a)->sin6_port = htons(p);
}

// The port text of a "host:port" name as a number 0..65535. The system
// resolver takes a larger number modulo 65536, a port the name never named.
bool parse_port(const char* text, uint16_t* port) {
  // Digits only: strtoul would also take a sign or leading blanks.
  if (*text != '\0' && (*text < '0' || *text > '9')) return false;
  char* end = nullptr;
  // strtoul reports overflow only through errno and does not clear it on success, so a value left
  // by an earlier call would make a good port look bad.
  errno = 0;
  unsigned long p = strtoul(text, &end, 10);
  // The whole text must be consumed: "80x" stops at the x and fails, and "65536" fails the range
  // check instead of being cut to 0 by the cast below.
  if (errno || !end || *end || p > 65535) return false;
  *port = static_cast<uint16_t>(p);
  return true;
}

// The buffer is terminated first, so a caller can log the result even if the conversion writes
// nothing; size must be at least 1.
const char* addr_text(const sockaddr_storage* a, char* buf, size_t size) {
  buf[0] = '\0';
  tv_sockaddr_str_to(reinterpret_cast<const sockaddr*>(a), buf, size, nullptr, 0);
  return buf;
}

// Only the buffer-size calls in set_buf_once and get_buf go through these pointers; the reuse
// options in tv_dgram_sock call setsockopt directly. They are plain globals without a lock, so
// swap them only while no other thread is creating sockets.
udp_setsockopt_fn g_setsockopt = setsockopt;
udp_getsockopt_fn g_getsockopt = getsockopt;

// Linux counts its own bookkeeping in the buffer and reports twice what
// it was given; the FORCE options pass net.core.[rw]mem_max when we may.
int set_buf_once(int fd, int option, int n) {
  // A failed FORCE call, for lack of privilege or any other reason, is not reported: the ordinary
  // option is tried next, and only its errno reaches the caller.
  int force = option == SO_SNDBUF ? SO_SNDBUFFORCE : SO_RCVBUFFORCE;
  if (g_setsockopt(fd, SOL_SOCKET, force, &n, sizeof n) == 0) return 0;
  return g_setsockopt(fd, SOL_SOCKET, option, &n, sizeof n) == 0 ? 0 : errno;
}

// Gives the size in the same units that set_buf_once was passed, so _set_buf can compare the two
// directly. A kernel report of 425984 becomes 212992.
int get_buf(int fd, int option, int* out) {
  socklen_t len = sizeof *out;
  if (g_getsockopt(fd, SOL_SOCKET, option, out, &len) != 0) return errno;
  // What the kernel reports is the doubled value; the application's view
  // of the size is half of it.
  *out /= 2;
  return 0;
}

// tv_sockaddr_resolve, or with numeric_only its checks and a numeric host
// alone: a name that needs a lookup leaves addr as it was, *resolved 0.
int resolve_text(char* err, size_t size, struct sockaddr_storage* addr, const char* text, bool numeric_only,
                 int* resolved) {
  // Messages are cut to size by snprintf, and dropped when the caller gave no buffer; the return
  // value carries the error either way.
  auto say = [&](const char* fmt, auto... args) {
    if (err && size) snprintf(err, size, fmt, args...);
  };
  *resolved = 0;
  if (!addr) return EINVAL;
  if (!text) {
    say("%s", "Host must be specified.");
    return tv_sockaddr_ietferror2errno(EAI_NONAME);
  }
  int fam = addr->ss_family;
  // A path needs no lookup, so *resolved is set before the address is stored and stays 1 even if
  // storing fails. Callers must look at the return value first.
  if (fam == AF_UNIX) {
    *resolved = 1;
    return tv_sockaddr_set_addr(addr, text);
  }
  if (fam != AF_UNSPEC && !is_ip(fam)) {
    QIO_LOG(1, "tv_sockaddr_resolve: Bad family.");
    say("Bad address family %d", fam);
    return EINVAL;
  }
  char buf[256];
  const char *host, *port;
  _split_host_port(text, &host, &port, buf);
  // A text such as ":80" splits into an empty host and port "80", and ends here.
  if (!*host) {
    say("%s", "Host must be non-zero length.");
    return EINVAL;
  }
  // An empty port names none (the system resolver would take it as 0).
  uint16_t number = 0;
  if (port && (!*port || !parse_port(port, &number))) {
    say("%s", "Port must be a number from 0 to 65535.");
    return EINVAL;
  }
  // AF_UNSPEC in addr lets the resolver choose the family, while AF_INET or AF_INET6 restricts it.
  // Naming the socket type keeps the resolver from listing the same address once per type.
  addrinfo hints{};
  hints.ai_family = fam;
  hints.ai_socktype = SOCK_DGRAM;
  // AI_NUMERICHOST stops getaddrinfo from contacting a name server: a host that is not a literal
  // address fails with EAI_NONAME instead.
  if (numeric_only) hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host, port, &hints, &res);
  // In numeric mode this result means "needs a lookup", not failure. It has to be tested before
  // the general error branch, which would report an unknown host.
  if (rc == EAI_NONAME && numeric_only) return 0;
  if (rc != 0) {
    if (rc == EAI_NONAME)
      say("Cannot resolve %s: Unknown host", host);
    else
      say("%s", gai_strerror(rc));
    return tv_sockaddr_ietferror2errno(rc);
  }
  int out = 0;
  // Only the first result is used, and addr is not written until its family is known to be IP, so
  // the failures above leave the caller's address intact.
  if (res->ai_family == AF_INET || res->ai_family == AF_INET6) {
    // An IPv4 result fills only the front of the record; clearing it first keeps bytes of the
    // previous address out of the rest.
    memset(addr, 0, sizeof *addr);
    memcpy(addr, res->ai_addr, res->ai_addrlen);
    *resolved = 1;
  } else {
    say("name resolution returned bad family value %d", res->ai_family);
    out = EINVAL;
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace

extern "C" {

// Passing null for either function restores the system call for that one, so a test can undo its
// hook with two nulls.
void udp_test_set_sockopt_fns(udp_setsockopt_fn set, udp_getsockopt_fn get) {
  g_setsockopt = set ? set : setsockopt;
  g_getsockopt = get ? get : getsockopt;
}

socklen_t tv_sockaddr_family_len(int family) {
  switch (family) {
    case AF_INET: return sizeof(sockaddr_in);
    case AF_INET6: return sizeof(sockaddr_in6);
    case AF_UNIX: return sizeof(sockaddr_un);
    default: return 0;
  }
}

// IPv4 is 20 + 8 bytes and IPv6 is 40 + 8, without IP options or extension headers. For an
// IPv4-mapped address pass the result of tv_sockaddr_path_family, or 48 is counted where the
// packet carries 28.
uint32_t tv_sockaddr_hdr_size(int family) { return family == AF_INET ? 28 : family == AF_INET6 ? 48 : 0; }

int tv_sockaddr_path_family(const struct sockaddr_storage* addr) {
  if (addr->ss_family == AF_INET6 &&
      IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr))
    return AF_INET;
  return addr->ss_family;
}

// Each round sets n, reads back what was granted, and accepts it if it is at least n/2 or reaches
// the minimum m. Example with a cap of 212992 and n = 1000000: with m = 100000 the first round
// returns 212992. With m = 0, n goes to 500000 and then 250000, where 212992 >= 125000 is
// accepted.
long _set_buf(const char* prefix, int fd, int option, int32_t n, int32_t m) {
  const char* name = option == SO_SNDBUF ? "socket snd buffer" : "socket rcv buffer";
  const int32_t first = n;
  if (n <= 0) return -ERANGE;
  for (;;) {
    int rc = set_buf_once(fd, option, n);
    // ENOBUFS is not final: the read-back below shows the size in force, and a smaller request may
    // still succeed.
    if (rc != 0 && rc != ENOBUFS) {
      QIO_LOG(2, "%sCould not set %s size, errno=%s(%d)", QIO_PFX(prefix), name, tv_errno2str(rc), rc);
      return -rc;
    }
    int got = 0;
    rc = get_buf(fd, option, &got);
    if (rc != 0) {
      QIO_LOG(2, "%sCould not get %s size, errno=%s(%d)", QIO_PFX(prefix), name, tv_errno2str(rc), rc);
      return -rc;
    }
    int32_t h = n >> 1;
    if (got >= h || (m > 0 && got >= m)) return got;
    // Stops once the next request would be below the minimum. With the same cap, n = 1000000 and m
    // = 300000, the second round has n = 500000 and h = 250000, so it ends with -ERANGE.
    if (m > 0 && h < m) {
      QIO_LOG(2, "%sCould not setup %s. Requested %d bytes, minimum %d bytes", QIO_PFX(prefix), name, first,
              m);
      return -ERANGE;
    }
    if (n < 2) return -ERANGE;
    n = h;
  }
}

int tv_dgram_sock(quib_error_ctx* ctx, int* fd, int family, int reuse, int32_t snd_min, int32_t snd_max,
                  int32_t rcv_min, int32_t rcv_max) {
  const char* prefix = ctx ? ctx->prefix : nullptr;
  // Cleared so that the later steps, here and in create_udp_sock, can tell by a zero that no error
  // has been recorded yet. ctx->code is not cleared.
  if (ctx) ctx->os_error = 0;
  if (family != AF_UNIX && family != AF_INET && family != AF_INET6) {
    QIO_LOG(1, "%stv_dgram_sock: bad address family", QIO_PFX(prefix));
    if (ctx) ctx->os_error = EAFNOSUPPORT;
    quib_error(ctx, 48, "Bad address family");
    return EAFNOSUPPORT;
  }
  // Non-blocking from the start: two fcntl calls fewer per session.
  int s = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) {
    int e = errno;
    if (ctx) ctx->os_error = e;
    quib_error(ctx, 48, "Error creating socket");
    return e;
  }
  int err = 0;
  // Keeps the first error: a later call does not replace err, os_error or a code already in ctx. A
  // nonzero err also makes the remaining setup steps be skipped.
  auto record = [&](int code, int e) {
    if (!err) err = e;
    if (ctx && !ctx->os_error) ctx->os_error = e;
    if (ctx && !ctx->code) ctx->code = code;
  };
  if (is_ip(family) && reuse) {
    int one = 1;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
      int e = errno;
      QIO_LOG(1, "%sSet socket addr reuse - errno=%d", QIO_PFX(prefix), e);
      record(44, e);
    } else if (setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
      int e = errno;
      QIO_LOG(1, "%sSet socket port reuse - errno=%d", QIO_PFX(prefix), e);
      record(44, e);
    }
  }
  if (!err) {
    // Negotiation starts at the maximum and treats the minimum as its floor. A negative result is
    // a negated errno and is turned positive for the caller; a granted size of 0 counts as ERANGE.
    long got = _set_buf(prefix, s, SO_SNDBUF, snd_max, snd_min);
    if (got <= 0)
      record(46, got < 0 ? static_cast<int>(-got) : ERANGE);
    else
      QIO_LOG(4, "%sdgram sock snd buffer requested %d bytes, received %zd bytes", QIO_PFX(prefix), snd_max,
              static_cast<ssize_t>(got));
  }
  if (!err) {
    long got = _set_buf(prefix, s, SO_RCVBUF, rcv_max, rcv_min);
    if (got <= 0)
      record(45, got < 0 ? static_cast<int>(-got) : ERANGE);
    else
      QIO_LOG(4, "%sdgram sock rcv buffer requested %d bytes, received %zd bytes", QIO_PFX(prefix), rcv_max,
              static_cast<ssize_t>(got));
  }
  // The descriptor is closed here and *fd is left unwritten, so after an error the caller has
  // nothing to close.
  if (err) {
    QIO_LOG(1, "%sCould not create DGRAM socket", QIO_PFX(prefix));
    close(s);
    return err;
  }
  *fd = s;
  return 0;
}

int tv_sock_bind_range(const char* prefix, int fd, const struct sockaddr_storage* addr, uint16_t range) {
  const socklen_t len = addr ? tv_sockaddr_family_len(addr->ss_family) : 0;
  if (!len) {
    QIO_LOG(1, "%sbind_range: unknown address family.", QIO_PFX(prefix));
    return EINVAL;
  }
  // Works on a copy because the loop rewrites the port; the caller's address keeps the port it
  // asked for.
  sockaddr_storage a = *addr;
  const uint16_t p = port_of(&a);
  char text[128];
  auto one_bind = [&]() -> int {
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), len) == 0) return 0;
    int e = errno;
    QIO_LOG(5, "bind_range: errno=%d addr=%s", e, addr_text(&a, text, sizeof text));
    return e;
  };
  // With port 0 the system picks a free port, so one bind is enough and range is ignored apart
  // from the log line. AF_UNIX addresses come this way too.
  if (p == 0) {
    if (range != 0)
      QIO_LOG(2, "%sfixme: bind_range requested port=0  with non-zero range:%hu", QIO_PFX(prefix), range);
    return one_bind();
  }
  // The counter is wider than range: a 16-bit one could not pass 65535, and the loop would not end
  // for that range. Port 33001 with range 2 tries 33001, 33002 and 33003.
  for (uint32_t i = 0; i <= range; i++) {
    set_port(&a, static_cast<uint16_t>(p + i));
    int e = one_bind();
    if (e == 0) return 0;
    // Only a port in use moves the search on; any other error ends it at once and is returned as
    // it is.
    if (e != EADDRINUSE) {
      QIO_LOG(1, "%sbind_range: failed, errno=%d", QIO_PFX(prefix), e);
      return e;
    }
  }
  if (range != 0) QIO_LOG(1, "%sbind udp socket failed: range exceeded (%d)", QIO_PFX(prefix), range);
  return EADDRINUSE;
}

int create_udp_sock(quib_error_ctx* ctx, int* fd, const struct sockaddr_storage* addr, uint16_t range,
                    int reuse, int32_t snd_min, int32_t snd_max, int32_t rcv_min, int32_t rcv_max) {
  // Declared outside the branch because addr may point at it until the bind is done.
  sockaddr_storage any{};
  if (!addr) {
    auto* in = reinterpret_cast<sockaddr_in*>(&any);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    addr = &any;
  }
  int s = -1;
  int rc = tv_dgram_sock(ctx, &s, addr->ss_family, reuse, snd_min, snd_max, rcv_min, rcv_max);
  if (rc != 0) return rc;
  const char* prefix = ctx ? ctx->prefix : nullptr;
  rc = tv_sock_bind_range(prefix, s, addr, range);
  // The socket is already open at this point, so this path has to close it; a failure inside
  // tv_dgram_sock has closed its own.
  if (rc != 0) {
    if (ctx && !ctx->os_error) ctx->os_error = rc;
    quib_error(ctx, 47, "Error binding socket to port: %s(%d)", tv_errno2str(rc), rc);
    QIO_LOG(1, "%sCould not create UDP socket", QIO_PFX(prefix));
    close(s);
    return rc;
  }
  *fd = s;
  return 0;
}

int tv_sock_connect(int fd, const struct sockaddr_storage* addr) {
  if (fd < 0 || !addr) {
    QIO_LOG(1, "tv_sock_connect: called with bad argument");
    return EINVAL;
  }
  socklen_t len = tv_sockaddr_family_len(addr->ss_family);
  if (!len) {
    QIO_LOG(1, "tv_sock_connect: called with AF_UNSPEC addr");
    return EINVAL;
  }
  int rc;
  // A call interrupted by a signal is repeated and not reported as a failure.
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr*>(addr), len);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

int tv_sock_name(int fd, struct sockaddr_storage* addr) {
  memset(addr, 0, sizeof *addr);
  socklen_t len = sizeof *addr;
  return getsockname(fd, reinterpret_cast<sockaddr*>(addr), &len) == 0 ? 0 : errno;
}

int tv_sock_peer(int fd, struct sockaddr_storage* addr) {
  memset(addr, 0, sizeof *addr);
  socklen_t len = sizeof *addr;
  return getpeername(fd, reinterpret_cast<sockaddr*>(addr), &len) == 0 ? 0 : errno;
}

int tv_sock_sendto(int fd, const void* data, size_t len, int flags, const struct sockaddr_storage* addr,
                   size_t* sent) {
  // A zero length makes sendto get a null address, which sends to the peer set earlier by
  // tv_sock_connect.
  const socklen_t alen = addr ? tv_sockaddr_family_len(addr->ss_family) : 0;
  ssize_t n;
  do {
    n = sendto(fd, data, len, flags, alen ? reinterpret_cast<const sockaddr*>(addr) : nullptr, alen);
  } while (n < 0 && errno == EINTR);
  // The count is 0 on failure, so *sent can be read without checking the result.
  if (sent) *sent = n < 0 ? 0 : static_cast<size_t>(n);
  return n < 0 ? errno : 0;
}

uint16_t tv_sock_port(int fd) {
  // A failed query and a socket without an IP port both give 0; use tv_sock_name when the two must
  // be told apart.
  sockaddr_storage a;
  return tv_sock_name(fd, &a) == 0 ? port_of(&a) : 0;
}

uint16_t tv_sock_peer_port(int fd) {
  sockaddr_storage a;
  return tv_sock_peer(fd, &a) == 0 ? port_of(&a) : 0;
}

int tv_sockaddr_cmp(const struct sockaddr_storage* a, const struct sockaddr_storage* b) {
  if (a->ss_family != b->ss_family) return a->ss_family < b->ss_family ? -1 : 1;
  int port_a, port_b;
  switch (a->ss_family) {
    case AF_UNIX:
      return strncmp(reinterpret_cast<const sockaddr_un*>(a)->sun_path,
                     reinterpret_cast<const sockaddr_un*>(b)->sun_path, 104);
    case AF_INET6: {
      const auto* x = reinterpret_cast<const sockaddr_in6*>(a);
      const auto* y = reinterpret_cast<const sockaddr_in6*>(b);
      // Address bytes are stored most significant first, so memcmp gives numeric order.
      int c = memcmp(&x->sin6_addr, &y->sin6_addr, 16);
      if (c) return c < 0 ? -1 : 1;
      port_a = x->sin6_port;
      port_b = y->sin6_port;
      break;
    }
    case AF_INET: {
      const auto* x = reinterpret_cast<const sockaddr_in*>(a);
      const auto* y = reinterpret_cast<const sockaddr_in*>(b);
      uint32_t u = ntohl(x->sin_addr.s_addr), v = ntohl(y->sin_addr.s_addr);
      if (u != v) return u < v ? -1 : 1;
      port_a = x->sin_port;
      port_b = y->sin_port;
      break;
    }
    default: return -1;
  }
  return port_a - port_b;
}

void _split_host_port(const char* text, const char** host, const char** port, char* buf) {
  *host = text;
  *port = nullptr;
  // Looked for first because an IPv6 literal has colons of its own. "[::1]:80" gives host "::1"
  // and port "80".
  if (const char* rb = strstr(text, "]:")) {
    const char* lb = strchr(text, '[');
    const char* h = lb && lb < rb ? lb + 1 : text;
    size_t n = static_cast<size_t>(rb - h);
    // buf holds 255 characters and the terminator. A longer host is not cut: host stays the whole
    // text and port stays null.
    if (n > 255) return;
    memcpy(buf, h, n);
    buf[n] = '\0';
    *host = buf;
    *port = rb + 2;
    return;
  }
  const char* c = strchr(text, ':');
  // A second colon means a bare IPv6 literal such as "::1", which is returned whole, without a
  // port.
  if (!c || strchr(c + 1, ':')) return;
  size_t n = static_cast<size_t>(c - text);
  if (n > 255) return;
  memcpy(buf, text, n);
  buf[n] = '\0';
  *host = buf;
  *port = c + 1;
}

int tv_sockaddr_from_str(struct sockaddr_storage* addr, const char* text) {
  if (!addr || !text) return EINVAL;
  int fam = addr->ss_family;
  if (fam == AF_UNIX) return tv_sockaddr_set_addr(addr, text);
  if (fam != AF_UNSPEC && !is_ip(fam)) return EINVAL;
  char buf[256];
  const char *host, *port;
  _split_host_port(text, &host, &port, buf);
  int rc = tv_sockaddr_set_addr(addr, host);
  // Tests the family now in addr, not fam, which may have been AF_UNSPEC on entry.
  if (rc == 0 && port && is_ip(addr->ss_family)) {
    uint16_t p = 0;
    // The host has been handed to tv_sockaddr_set_addr by now, so on EINVAL for a bad port addr
    // may already have changed.
    if (!parse_port(port, &p)) return EINVAL;
    set_port(addr, p);
  }
  return rc;
}

int tv_sockaddr_resolve(char* err, size_t size, struct sockaddr_storage* addr, const char* text) {
  int resolved = 0;
  return resolve_text(err, size, addr, text, false, &resolved);
}

int tv_sockaddr_resolve_numeric(char* err, size_t size, struct sockaddr_storage* addr, const char* text,
                                int* resolved) {
  return resolve_text(err, size, addr, text, true, resolved);
}

// Any value not listed counts as irrecoverable, 0 included, so call this only with the error of a
// call that failed.
int udp_err_is_irrecoverable(int err) {
  switch (err) {
    case EINTR:
    case EAGAIN:
    case EMSGSIZE:
    case ECONNRESET:
    case ENOBUFS:
    case ENOTCONN: return 0;
    default: return 1;
  }
}

}  // extern "C"
