/*
 * Socket helpers: select sets, address text and parsing, resolution, socket
 * options, descriptor modes, local pairs and UDP datagrams with arrival
 * timestamps (Linux layer: IP_DONTFRAG is IP_MTU_DISCOVER here).
 * Threads: no shared state but the once-per-process MTU-discovery log flag;
 * a select set belongs to one thread at a time.
 * Input: address texts from configuration and peers, datagrams from the
 * network.
 */
#include "tv_sock.h"

#include "tv_errno.h"
#include "tv_log.h"
#include "tv_string.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>

// Wraps socket calls and address handling for C callers. Status-returning wrappers give back 0 or
// an errno value and put results in out-parameters, the address predicates give a truth value, and
// UDP send and receive give a byte count or -1. Address text reaches a socket address through
// parse_ip for numeric forms or getaddrinfo for names, and the sockaddr helpers then compare,
// classify or print it. Integer options funnel through set_int and get_int. For timed UDP,
// tv_sock_timer_level picks the level that is later passed to the send and receive calls.
#define TVSOCKET_SRC "tvplatform/src/tvsocket"

namespace {

// Flipped with an atomic exchange in tv_sock_set_ip_mtudiscover, so that of several threads
// calling at once just one sees false and logs.
std::atomic<bool> g_mtudiscover_logged{false};

// The FD_SET family of macros indexes into a fixed-size bitmap without a bounds check, so set,
// clear and test all pass through this guard. The limit must not exceed what fd_set can hold.
bool fd_in_range(int fd) { return fd >= 0 && fd < TV_SELECT_FD_LIMIT; }

// The family has to be checked beforehand: anything other than AF_INET is read as an IPv6 address.
// Callers establish this with is_ip or an equivalent family test.
const void* ip_bytes(const struct sockaddr* sa) {
  if (sa->sa_family == AF_INET) return &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
  return &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
}

// Gives the length by family, not sizeof(sockaddr_storage), so a copy reads no further than the
// source object, which may be a plain sockaddr_in.
socklen_t addr_len(const struct sockaddr* sa) {
  return sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

bool is_ip(const struct sockaddr* sa) {
  return sa && (sa->sa_family == AF_INET || sa->sa_family == AF_INET6);
}

// Integer options share this path. The errno value is the return value, so callers need not look
// at errno themselves.
int set_int(tv_sock* s, int level, int opt, const int* v) {
  if (!s || !v) return EINVAL;
  return setsockopt(*s, level, opt, v, sizeof *v) == 0 ? 0 : errno;
}

int get_int(tv_sock* s, int level, int opt, int* v) {
  if (!s || !v) return EINVAL;
  socklen_t len = sizeof *v;
  return getsockopt(*s, level, opt, v, &len) == 0 ? 0 : errno;
}

/* The 64-bit size options travel as the system's int. */
int set_u64(tv_sock* s, int opt, const uint64_t* v) {
  if (!v) return EINVAL;
  int iv = *v > (uint64_t)INT32_MAX ? INT32_MAX : (int)*v;
  return set_int(s, SOL_SOCKET, opt, &iv);
}

// Writes the output only on success, and reports a negative system value as 0 because the result
// is unsigned.
int get_u64(tv_sock* s, int opt, uint64_t* v) {
  if (!v) return EINVAL;
  int iv = 0;
  int rc = get_int(s, SOL_SOCKET, opt, &iv);
  if (rc == 0) *v = (uint64_t)(iv < 0 ? 0 : iv);
  return rc;
}

/* Parses IPv4, then IPv6, then IPv6 cut at its first '%'. */
int parse_ip(const char* text, struct sockaddr_storage* out, int* is_ipv6) {
  if (!text) return EINVAL;
  struct in_addr a4;
  struct in6_addr a6;
  int v6 = 0;
  if (inet_pton(AF_INET, text, &a4) == 1) {
    v6 = 0;
  } else if (inet_pton(AF_INET6, text, &a6) == 1) {
    v6 = 1;
  } else {
    // inet_pton does not accept a zone suffix, so "fe80::1%eth0" is cut to its first 7 characters,
    // "fe80::1", and tried again. The zone itself is dropped here; tv_sockaddr_set_scope_id is the
    // call that stores one.
    const char* pct = strchr(text, '%');
    char cut[INET6_ADDRSTRLEN];
    size_t n = pct ? (size_t)(pct - text) : 0;
    // The strict bound keeps one byte of cut free for the terminator. Text without a '%' has
    // already failed both parses and ends here.
    if (!pct || n >= sizeof cut) return EINVAL;
    memcpy(cut, text, n);
    cut[n] = '\0';
    if (inet_pton(AF_INET6, cut, &a6) != 1) return EINVAL;
    v6 = 1;
  }
  if (out) {
    if (v6) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(out);
      s6->sin6_family = AF_INET6;
      s6->sin6_addr = a6;
    } else {
      auto* s4 = reinterpret_cast<sockaddr_in*>(out);
      s4->sin_family = AF_INET;
      s4->sin_addr = a4;
    }
  }
  if (is_ipv6) *is_ipv6 = v6;
  return 0;
}

/* One to three decimal digits without a leading zero; advances p. */
bool parse_small_number(const char*& p, unsigned& value) {
  if (*p < '0' || *p > '9') return false;
  if (*p == '0' && p[1] >= '0' && p[1] <= '9') return false;
  value = 0;
  int digits = 0;
  while (*p >= '0' && *p <= '9') {
    if (++digits > 3) return false;
    value = value * 10 + (unsigned)(*p++ - '0');
  }
  return true;
}

}  // namespace

extern "C" {

/* ---- select sets ---- */

int tv_select_fd_zero(tv_select_fdset* s) {
  if (!s) return EINVAL;
  FD_ZERO(&s->registered);
  FD_ZERO(&s->ready);
  s->max_registered = -1;
  s->max_ready = -1;
  return 0;
}

// The descriptor is entered in both bitmaps: registered is what the caller wants watched, ready is
// what tv_select_fd_isset tests. A newly added descriptor therefore tests as set until the next
// tv_select overwrites ready.
int tv_select_fd_set(int fd, tv_select_fdset* s) {
  if (!s) return EINVAL;
  /* select cannot watch these; entering one would write past the set. */
  if (!fd_in_range(fd)) return ERANGE;
  FD_SET(fd, &s->registered);
  FD_SET(fd, &s->ready);
  if (fd > s->max_registered) s->max_registered = fd;
  return 0;
}

int tv_select_fd_clr(int fd, tv_select_fdset* s) {
  if (!s) return EINVAL;
  if (!fd_in_range(fd)) return ERANGE;
  FD_CLR(fd, &s->registered);
  FD_CLR(fd, &s->ready);
  // Only removing the highest descriptor can change the maximum, so the downward scan is limited
  // to that case. With 3 and 7 registered, clearing 7 walks down to 3, and clearing 3 afterwards
  // ends at -1.
  if (fd == s->max_registered) {
    int m = fd - 1;
    while (m >= 0 && !FD_ISSET(m, &s->registered)) --m;
    s->max_registered = m;
  }
  return 0;
}

// Answers from the ready bitmap, so after tv_select it tells which descriptors fired, not which
// are registered.
int tv_select_fd_isset(int fd, const tv_select_fdset* s) {
  if (!s || !fd_in_range(fd)) return 0;
  return FD_ISSET(fd, &s->ready) ? 1 : 0;
}

// Index and descriptor number are the same thing in these sets, so a valid index is returned
// unchanged. An invalid one yields 0, which is also the answer for index 0.
int tv_select_fd_atidx(int idx, const tv_select_fdset* s) {
  return (s && idx >= 0 && idx < TV_SELECT_FD_LIMIT) ? idx : 0;
}

int tv_select(tv_select_fdset* rd, tv_select_fdset* wr, tv_select_fdset* ex, const struct timeval* timeout,
              int* count) {
  if (!count) return EINVAL;
  tv_select_fdset* sets[3] = {rd, wr, ex};
  int nfds = 0;
  for (tv_select_fdset* s : sets) {
    if (!s) continue;
    // select overwrites the sets it is given, so it works on a copy and the registrations survive
    // for the next call without being entered again.
    s->ready = s->registered;
    // select takes the highest descriptor plus one, over all three sets: with maxima 7 and 9 and a
    // null third set, nfds becomes 10.
    if (s->max_registered + 1 > nfds) nfds = s->max_registered + 1;
  }
  // Linux select writes the remaining time back into its timeout. The copy keeps the caller's
  // value intact for reuse. A null timeout stays null and blocks indefinitely.
  struct timeval tcopy, *tp = nullptr;
  if (timeout) {
    tcopy = *timeout;
    tp = &tcopy;
  }
  int n = select(nfds, rd ? &rd->ready : nullptr, wr ? &wr->ready : nullptr, ex ? &ex->ready : nullptr, tp);
  *count = n;
  // After a failure count holds -1 and the ready bitmaps are no answer, since they may still
  // contain the copied registrations. max_ready keeps its earlier value.
  if (n < 0) return errno;
  for (tv_select_fdset* s : sets) {
    if (!s) continue;
    // On timeout nothing is ready and the scan is skipped. Otherwise it starts at the highest
    // registered descriptor, because no higher bit can be set in ready.
    int m = n == 0 ? -1 : s->max_registered;
    while (m >= 0 && !FD_ISSET(m, &s->ready)) --m;
    s->max_ready = m;
  }
  return 0;
}

/* ---- addresses ---- */

const char* tv_inet_ntop(int af, const void* src, char* dst, socklen_t size) {
  return inet_ntop(af, src, dst, size);
}

int tv_inet_pton(int af, const char* src, void* dst) { return inet_pton(af, src, dst); }

// The family must already be stored, as tv_sock_store_ipaddr or a resolve call does, because it
// decides which port field is written. The port is given in host order and kept in network order.
int tv_sock_set_port(struct sockaddr* sa, uint16_t port) {
  if (!sa) return EINVAL;
  if (sa->sa_family == AF_INET)
    reinterpret_cast<sockaddr_in*>(sa)->sin_port = htons(port);
  else if (sa->sa_family == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(sa)->sin6_port = htons(port);
  else
    return EINVAL;
  return 0;
}

// Appends at *offset, or at 0 when offset is null, with the parts in the fixed order family,
// address, port, scope. An IPv6 address ::1 with port 80 and scope 2 and all parts requested gives
// inet6-[::1]:80%2. With flags 0 it prints address and port.
int tv_sockaddr_str_to(const struct sockaddr* sa, char* buf, size_t size, size_t* offset, int flags) {
  size_t local = 0;
  size_t* off = offset ? offset : &local;
  if (!sa) return EINVAL;
  if (!buf || size == 0 || *off >= size) return ENOBUFS;
  int fam = sa->sa_family;
  if (fam != AF_UNSPEC && fam != AF_UNIX && fam != AF_INET && fam != AF_INET6) return EAFNOSUPPORT;
  if (flags == 0) flags = TV_SA_ADDR | TV_SA_PORT;
  const size_t start = *off;
  int rc = 0;
  // The first failure sticks in rc and turns later calls into no-ops, so the steps below need no
  // check after each piece.
  auto put = [&](const char* text) {
    if (rc == 0) rc = tv_str_nto(buf, text, (size_t)-1, size, off);
  };
  if (flags & TV_SA_FAMILY) {
    put(fam == AF_UNSPEC ? "unspec" : fam == AF_UNIX ? "unix" : fam == AF_INET ? "inet" : "inet6");
    if ((flags & TV_SA_ADDR) && fam != AF_UNSPEC) put("-");
  }
  if (flags & TV_SA_ADDR) {
    if (fam == AF_UNIX) {
      const auto* un = reinterpret_cast<const sockaddr_un*>(sa);
      char path[105];
      // A socket path may fill sun_path without a terminator, so its length is measured with a
      // bound. At most 104 bytes are copied, which leaves the last byte of path for the zero.
      size_t n = strnlen(un->sun_path, 104);
      memcpy(path, un->sun_path, n);
      path[n] = '\0';
      bool quote = flags & (TV_SA_FAMILY | TV_SA_QUOTE);
      if (quote) put("\"");
      put(path);
      if (quote) put("\"");
    } else if (fam == AF_INET || fam == AF_INET6) {
      char text[INET6_ADDRSTRLEN];
      if (!inet_ntop(fam, ip_bytes(sa), text, sizeof text)) return errno;
      // IPv6 text contains colons itself, so without brackets a following port could not be told
      // from the last group. A bare address request stays unbracketed, giving "::1".
      bool brackets = fam == AF_INET6 && (flags & (TV_SA_FAMILY | TV_SA_PORT | TV_SA_SCOPE | TV_SA_QUOTE));
      if (brackets) put("[");
      put(text);
      if (brackets) put("]");
    }
  }
  if ((flags & TV_SA_PORT) && (fam == AF_INET || fam == AF_INET6) && rc == 0) {
    uint16_t port = fam == AF_INET ? reinterpret_cast<const sockaddr_in*>(sa)->sin_port
                                   : reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port;
    rc = tv_str_printf_to(buf, size, off, *off > start ? ":%hu" : "%hu", ntohs(port));
  }
  if ((flags & TV_SA_SCOPE) && fam == AF_INET6 && rc == 0) {
    uint32_t scope = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_scope_id;
    rc = tv_str_printf_to(buf, size, off, *off > start ? "%%%u" : "%u", scope);
  }
  if (rc) return rc;
  // Nothing was written although no step failed, for example when only a port was asked of a Unix
  // address, or an AF_UNSPEC address was printed without its family.
  return *off == start ? ERANGE : 0;
}

int tv_sock_get_ipaddrstr(const struct sockaddr* sa, char* buf, size_t size) {
  if (!is_ip(sa) || !buf) return EINVAL;
  if (size < (sa->sa_family == AF_INET ? 16u : 46u)) return ERANGE;
  if (!inet_ntop(sa->sa_family, ip_bytes(sa), buf, (socklen_t)size)) return errno;
  return 0;
}

int tv_sock_copy_ipaddrstr(const struct sockaddr* sa, char* buf, size_t size, int* is_ipv6) {
  if (!is_ip(sa) || !buf) return EINVAL;
  if (size < (sa->sa_family == AF_INET ? 16u : 46u)) return ERANGE;
  if (is_ipv6) *is_ipv6 = sa->sa_family == AF_INET6;
  errno = 0;
  if (!inet_ntop(sa->sa_family, ip_bytes(sa), buf, (socklen_t)size)) return errno;
  return 0;
}

int tv_sock_store_ipaddr(const char* text, struct sockaddr_storage* out, int* is_ipv6) {
  if (!out) return EINVAL;
  return parse_ip(text, out, is_ipv6);
}

// Passing no storage turns the parse into a pure check of the text and its family.
int tv_sock_ip6_or_ip4(const char* text, int* is_ipv6) { return parse_ip(text, nullptr, is_ipv6); }

int tv_sockaddr_ietferror2errno(int code) {
  switch (code) {
    case EAI_ADDRFAMILY: return EAFNOSUPPORT;
    case EAI_AGAIN: return EAGAIN;
    case EAI_BADFLAGS: return EINVAL;
    case EAI_FAIL: return EHOSTUNREACH;
    case EAI_FAMILY: return EPROTONOSUPPORT;
    case EAI_MEMORY:
    case EAI_OVERFLOW: return ENOMEM;
    case EAI_NODATA:
    case EAI_NONAME:
    case EAI_SERVICE: return ECONNREFUSED;
    case EAI_SOCKTYPE: return ESOCKTNOSUPPORT;
    // Codes without a mapping, such as EAI_SYSTEM, take their meaning from errno. The caller must
    // therefore clear errno before the lookup, or a stale value would be reported here.
    default: return errno ? errno : EINTERNAL1;
  }
}

// Splits "[v6]:port", "host:port", "[v6]" or a bare host, then looks the host up and keeps the
// first result only. Just family, address and port are written to out; the remaining bytes stay as
// they were.
int tv_sock_resolve_prot_addr(const char* text, int protocol, struct sockaddr_storage* out) {
  if (!text) return ECONNREFUSED;
  if (!out) return EINVAL;
  char host[256] = {};
  const char* port = nullptr;
  const char* rb = strstr(text, "]:");
  const char* lb = strchr(text, '[');
  const char* colon = strchr(text, ':');
  size_t hlen = strlen(text);
  const char* hstart = text;
  // Bracketed text with a port: for "[::1]:53" the host is the 3 characters between the brackets
  // and the port starts after "]:".
  if (rb && lb && lb < rb) {
    hstart = lb + 1;
    hlen = (size_t)(rb - hstart);
    // Exactly one colon separates host and port, as in "example:53". Two or more, as in "::1",
    // mean an unbracketed IPv6 address, which stays whole.
    port = rb + 2;
  } else if (colon && !strchr(colon + 1, ':')) {
    hlen = (size_t)(colon - text);
    port = colon + 1;
  } else if (text[0] == '[' && hlen >= 2 && text[hlen - 1] == ']') {
    hstart = text + 1;
    hlen -= 2;
  }
  if (hlen > 254) {
    /* Too long to split off: the whole text is looked up, and fails. */
    hstart = text;
    hlen = strlen(text);
    port = nullptr;
  }
  if (hlen == 0) return ECONNREFUSED;
  char* owned = nullptr;
  const char* h = host;
  // The zero-filled array supplies the terminator for up to 255 characters. Longer text goes to a
  // heap copy, which is freed right after the lookup.
  if (hlen < sizeof host) {
    memcpy(host, hstart, hlen);
  } else {
    owned = strndup(hstart, hlen);
    if (!owned) return ENOMEM;
    h = owned;
  }
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type. A
  // nonzero protocol has to be compatible with datagram sockets.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = protocol;
  struct addrinfo* res = nullptr;
  errno = 0;
  // An empty port, as in "host:", is passed as null like a missing one, and the resulting port is
  // 0.
  int gai = getaddrinfo(h, port && *port ? port : nullptr, &hints, &res);
  free(owned);
  if (gai != 0) return tv_sockaddr_ietferror2errno(gai);
  int rc = 0;
  if (res->ai_family == AF_INET6) {
    auto* dst = reinterpret_cast<sockaddr_in6*>(out);
    const auto* src = reinterpret_cast<const sockaddr_in6*>(res->ai_addr);
    dst->sin6_family = AF_INET6;
    dst->sin6_addr = src->sin6_addr;
    dst->sin6_port = src->sin6_port;
  } else if (res->ai_family == AF_INET) {
    auto* dst = reinterpret_cast<sockaddr_in*>(out);
    const auto* src = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    dst->sin_family = AF_INET;
    dst->sin_addr = src->sin_addr;
    dst->sin_port = src->sin_port;
  } else {
    rc = EINVAL;
  }
  freeaddrinfo(res);
  return rc;
}

int tv_sock_resolve_addr(const char* text, struct sockaddr_storage* out) {
  return tv_sock_resolve_prot_addr(text, 0, out);
}

// Accepts a full "fe80::1%eth0", a bare interface name or a bare number. The stored scope changes
// only on success.
int tv_sockaddr_set_scope_id(struct sockaddr_in6* sa, const char* text) {
  if (!sa || !text) return EINVAL;
  const char* pct = strchr(text, '%');
  const char* id = pct ? pct + 1 : text;
  if (!*id) return EINVAL;
  size_t n = strlen(id);
  // Ten digits are enough for the largest 32-bit value, 4294967295. A ten-digit number above it,
  // such as 4294967296, gives ERANGE. Longer digit strings are treated as interface names.
  if (n <= 10 && strspn(id, "0123456789") == n) {
    unsigned long long v = strtoull(id, nullptr, 10);
    if (v > 4294967295ull) return ERANGE;
    sa->sin6_scope_id = (uint32_t)v;
    return 0;
  }
  unsigned idx = if_nametoindex(id);
  if (idx == 0) return EINVAL;
  sa->sin6_scope_id = idx;
  return 0;
}

// Copies the whole address structure for its family, port included, and leaves the rest of the
// storage untouched.
int tv_sock_copy_addr(struct sockaddr_storage* dst, const struct sockaddr* src, int* is_ipv6) {
  if (!dst || !is_ip(src)) return EINVAL;
  memcpy(dst, src, addr_len(src));
  if (is_ipv6) *is_ipv6 = src->sa_family == AF_INET6;
  return 0;
}

// Compares address bytes only, ignoring port and scope. Different families are simply unequal, so
// an IPv4-mapped IPv6 address does not match its IPv4 form. Null or non-IP input yields 0 in
// equal, not an error.
int tv_sock_ipaddr_is_equal(const struct sockaddr* a, const struct sockaddr* b, int* equal) {
  if (!equal) return EINVAL;
  *equal = 0;
  if (is_ip(a) && b && a->sa_family == b->sa_family)
    *equal = memcmp(ip_bytes(a), ip_bytes(b), a->sa_family == AF_INET ? 4 : 16) == 0;
  return 0;
}

int tv_sock_addr_is_equal(const struct sockaddr* a, const struct sockaddr* b, int* equal) {
  if (!equal) return EINVAL;
  tv_sock_ipaddr_is_equal(a, b, equal);
  // A nonzero result proves that both pointers are valid and share an IP family, so the ports can
  // be read without more checks. Both are in network order and compare directly.
  if (*equal) {
    uint16_t pa = a->sa_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(a)->sin_port
                                          : reinterpret_cast<const sockaddr_in6*>(a)->sin6_port;
    uint16_t pb = b->sa_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(b)->sin_port
                                          : reinterpret_cast<const sockaddr_in6*>(b)->sin6_port;
    *equal = pa == pb;
  }
  return 0;
}

int tv_sock_is_null_ipaddr(const struct sockaddr* sa) {
  if (!sa) return 0;
  // AF_UNSPEC counts as null, so zero-filled storage qualifies. A null pointer does not.
  if (sa->sa_family == AF_UNSPEC) return 1;
  if (sa->sa_family == AF_INET)
    return reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr == htonl(INADDR_ANY);
  if (sa->sa_family == AF_INET6)
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  return 0;
}

int tv_sock_is_loopback_ipaddr(const struct sockaddr* sa) {
  if (!sa) return 0;
  if (sa->sa_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr) >> 24) == 127;
  if (sa->sa_family == AF_INET6)
    return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  return 0;
}

int tv_sock_is_valid_mcast_addr(const struct sockaddr* sa) {
  if (!sa) return 0;
  if (sa->sa_family == AF_INET6)
    return reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr[0] == 0xFF;
  if (sa->sa_family == AF_INET) {
    uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    uint32_t first = a >> 24;
    return first >= 224 && first <= 239 && a != 0xFFFFFFFFu;
  }
  return 0;
}

int tv_sock_is_private_network(const struct sockaddr* sa, int* flag) {
  if (!flag) return EINVAL;
  *flag = 0;
  if (sa && sa->sa_family == AF_INET) {
    uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    *flag = (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1) || (a >> 16) == ((192u << 8) | 168);
  }
  return 0;
}

int tv_sock_is_local_interface_address(const struct sockaddr* sa, int* flag) {
  if (!flag) return EINVAL;
  *flag = 0;
  // Loopback addresses sit on an interface too, but are answered with 0 here;
  // tv_sock_is_local_address is the call that counts them as local.
  if (!is_ip(sa) || tv_sock_is_loopback_ipaddr(sa)) return 0;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return errno;
  for (struct ifaddrs* i = list; i && !*flag; i = i->ifa_next) {
    int eq = 0;
    // An interface entry may have no address, and link-layer entries carry another family, which
    // the comparison reports as unequal.
    if (i->ifa_addr) tv_sock_ipaddr_is_equal(sa, i->ifa_addr, &eq);
    *flag = eq;
  }
  freeifaddrs(list);
  return 0;
}

int tv_sock_is_local_address(const struct sockaddr* sa, int* flag) {
  if (!flag) return EINVAL;
  if (sa && (tv_sock_is_null_ipaddr(sa) || tv_sock_is_loopback_ipaddr(sa))) {
    *flag = 1;
    return 0;
  }
  return tv_sock_is_local_interface_address(sa, flag);
}

int tv_sock_ip_string_to_cidr_addr(tv_cidr_addr* out, const char* text) {
  if (!text) return EINVAL;
  const char* p = text;
  uint32_t addr = 0;
  for (int i = 0; i < 4; ++i) {
    unsigned v;
    if (!parse_small_number(p, v) || v > 255) return EINVAL;
    addr = (addr << 8) | v;
    if (i < 3 && *p++ != '.') return EINVAL;
  }
  unsigned prefix = 32;
  if (*p == '/') {
    ++p;
    if (!parse_small_number(p, prefix) || prefix > 32) return EINVAL;
  }
  if (*p) return EINVAL;
  if (out) {
    out->addr = addr;
    out->prefix = (uint8_t)prefix;
    // Prefix 0 needs its own case because shifting a 32-bit value by 32 is undefined in C++. The
    // cast to 32 bits keeps the upper half of the wider mask field zero.
    out->mask = prefix == 0 ? 0 : (uint64_t)(uint32_t)(0xFFFFFFFFu << (32 - prefix));
  }
  return 0;
}

int tv_sock_cidr_int_match(const char* cidr, uint32_t addr, int* match) {
  if (!match || !cidr || !*cidr) return EINVAL;
  tv_cidr_addr c;
  int rc = tv_sock_ip_string_to_cidr_addr(&c, cidr);
  if (rc) return rc;
  *match = ((addr ^ c.addr) & (uint32_t)c.mask) == 0;
  return 0;
}

// The address goes through the CIDR parser as well, so a "/prefix" on it is accepted but has no
// effect on the match.
int tv_sock_cidr_str_match(const char* cidr, const char* addr, int* match) {
  if (!match || !addr || !*addr) return EINVAL;
  tv_cidr_addr a;
  int rc = tv_sock_ip_string_to_cidr_addr(&a, addr);
  if (rc) return rc;
  return tv_sock_cidr_int_match(cidr, a.addr, match);
}

/* ---- descriptors and modes ---- */

int tv_sock_init(void) { return 0; }
void tv_sock_fini(void) {}

// Success stores -1 in the caller's handle, because the kernel may give the same number to the
// next descriptor opened and a second close would hit that one.
int tv_sock_close(tv_sock* s) {
  if (!s) return EINVAL;
  if (close(*s) != 0) return errno;
  *s = -1;
  return 0;
}

int tv_sock_shutdown(tv_sock* s, int how) {
  if (!s) return EINVAL;
  // A socket whose peer has gone or that was never connected reports ENOTCONN. That counts as
  // success, since there is nothing left to shut down.
  if (shutdown(*s, how) != 0 && errno != ENOTCONN) return errno;
  return 0;
}

int tv_sock_shutdown_rw(tv_sock* s) { return tv_sock_shutdown(s, SHUT_RDWR); }

int tv_sock_ioctl(tv_sock* s, unsigned long request, void* arg) {
  if (!s) return EINVAL;
  return ioctl(*s, request, arg) == 0 ? 0 : errno;
}

// Reads the flags first and changes one bit, because F_SETFL replaces the whole set and would
// otherwise clear others such as O_APPEND.
static int change_flags(tv_sock* s, bool nonblocking) {
  if (!s) return EINVAL;
  int fl = fcntl(*s, F_GETFL, 0);
  if (fl < 0) return errno;
  fl = nonblocking ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
  return fcntl(*s, F_SETFL, fl) == 0 ? 0 : errno;
}

int tv_sock_set_nonblocking(tv_sock* s) { return change_flags(s, true); }
int tv_sock_set_blocking(tv_sock* s) { return change_flags(s, false); }

int tv_sock_get_nonblocking(tv_sock* s, int* flags) {
  if (!s || !flags) return EINVAL;
  int fl = fcntl(*s, F_GETFL, 0);
  if (fl < 0) return errno;
  *flags = (fl & O_NONBLOCK) != 0;
  return 0;
}

int tv_sock_is_nonblocking_safe(void) { return 0; }

int tv_sock_set_flag(tv_sock* s, int level, int option, int value) {
  return set_int(s, level, option, &value);
}
int tv_sock_get_flag(tv_sock* s, int level, int option, int* value) {
  return get_int(s, level, option, value);
}

// The second argument is ignored: the pair is made of stream sockets whatever type is passed.
int tv_sock_pair_unix(tv_sock fds[2], int) { return tv_sock_pair(fds); }

int tv_sock_pair(tv_sock fds[2]) {
  if (!fds) return EINVAL;
  return socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0 ? 0 : errno;
}

int tv_sock_pair_ex(tv_sock fds[2]) { return tv_sock_pair(fds); }

// End of stream is not an error: it returns 0 with bytes set to 0, which callers must tell apart
// from data. On failure bytes is left alone.
int tv_sock_readv(tv_sock* s, const struct iovec* iov, int count, size_t* bytes) {
  if (!s || !bytes) return EINVAL;
  ssize_t n = readv(*s, iov, count);
  if (n < 0) return errno;
  *bytes = (size_t)n;
  return 0;
}

int tv_sock_writev(tv_sock* s, const struct iovec* iov, int count, size_t* bytes) {
  if (!s || !bytes) return EINVAL;
  ssize_t n = writev(*s, iov, count);
  if (n < 0) return errno;
  *bytes = (size_t)n;
  return 0;
}

// MSG_PEEK leaves the data queued, so the next read returns the same bytes. recvmsg is used
// because readv takes no flags; the const_cast only satisfies the msghdr field type.
int tv_sock_peekv(tv_sock* s, const struct iovec* iov, int count, size_t* bytes) {
  if (!s || !bytes) return EINVAL;
  struct msghdr m = {};
  m.msg_iov = const_cast<struct iovec*>(iov);
  m.msg_iovlen = (size_t)count;
  ssize_t n = recvmsg(*s, &m, MSG_PEEK);
  if (n < 0) return errno;
  *bytes = (size_t)n;
  return 0;
}

/* ---- socket options ---- */

int tv_sock_set_reuseaddr(tv_sock* s, const int* v) { return set_int(s, SOL_SOCKET, SO_REUSEADDR, v); }
int tv_sock_get_reuseaddr(tv_sock* s, int* v) { return get_int(s, SOL_SOCKET, SO_REUSEADDR, v); }
int tv_sock_set_tcp_keepalive(tv_sock* s, const int* v) { return set_int(s, SOL_SOCKET, SO_KEEPALIVE, v); }
int tv_sock_get_tcp_keepalive(tv_sock* s, int* v) { return get_int(s, SOL_SOCKET, SO_KEEPALIVE, v); }
int tv_sock_set_broadcast(tv_sock* s, const int* v) { return set_int(s, SOL_SOCKET, SO_BROADCAST, v); }
int tv_sock_get_broadcast(tv_sock* s, int* v) { return get_int(s, SOL_SOCKET, SO_BROADCAST, v); }
int tv_sock_set_timestamp(tv_sock* s, const int* v) { return set_int(s, SOL_SOCKET, SO_TIMESTAMP, v); }
int tv_sock_get_timestamp(tv_sock* s, int* v) { return get_int(s, SOL_SOCKET, SO_TIMESTAMP, v); }
int tv_sock_set_rcvbuf(tv_sock* s, const uint64_t* v) { return set_u64(s, SO_RCVBUF, v); }
// Linux doubles the requested buffer size for its own bookkeeping, so setting 65536 normally reads
// back as 131072. Do not compare the two for equality.
int tv_sock_get_rcvbuf(tv_sock* s, uint64_t* v) { return get_u64(s, SO_RCVBUF, v); }
int tv_sock_set_sndbuf(tv_sock* s, const uint64_t* v) { return set_u64(s, SO_SNDBUF, v); }
int tv_sock_get_sndbuf(tv_sock* s, uint64_t* v) { return get_u64(s, SO_SNDBUF, v); }
int tv_sock_set_rcvlowat(tv_sock* s, const uint64_t* v) { return set_u64(s, SO_RCVLOWAT, v); }
int tv_sock_get_rcvlowat(tv_sock* s, uint64_t* v) { return get_u64(s, SO_RCVLOWAT, v); }
int tv_sock_set_sndlowat(tv_sock* s, const uint64_t* v) { return set_u64(s, SO_SNDLOWAT, v); }
int tv_sock_get_sndlowat(tv_sock* s, uint64_t* v) { return get_u64(s, SO_SNDLOWAT, v); }
// Reading SO_ERROR also clears the pending error, so a second call gives 0 unless a new one has
// arrived.
int tv_sock_get_error(tv_sock* s, int* v) { return get_int(s, SOL_SOCKET, SO_ERROR, v); }
int tv_sock_get_type(tv_sock* s, int* v) { return get_int(s, SOL_SOCKET, SO_TYPE, v); }

int tv_sock_set_linger(tv_sock* s, const uint16_t* seconds) {
  if (!s || !seconds) return EINVAL;
  // Lingering is switched on whatever the value. With 0 seconds, closing a TCP socket discards
  // unsent data and resets the connection.
  struct linger l = {1, *seconds};
  return setsockopt(*s, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0 ? 0 : errno;
}

int tv_sock_get_linger(tv_sock* s, int* seconds) {
  if (!s || !seconds) return EINVAL;
  struct linger l = {};
  socklen_t len = sizeof l;
  if (getsockopt(*s, SOL_SOCKET, SO_LINGER, &l, &len) != 0) return errno;
  *seconds = l.l_linger;
  return 0;
}

// The options are passed as exactly four raw bytes, in the memory order of the value.
int tv_sock_set_ip_options(tv_sock* s, const uint32_t* v) {
  if (!s || !v) return EINVAL;
  return setsockopt(*s, IPPROTO_IP, IP_OPTIONS, v, sizeof *v) == 0 ? 0 : errno;
}

int tv_sock_get_ip_options(tv_sock* s, uint32_t* v) {
  if (!s || !v) return EINVAL;
  *v = 0;
  // The kernel may return fewer than four bytes when few or no options are set, which is why the
  // value is zeroed beforehand.
  socklen_t len = sizeof *v;
  return getsockopt(*s, IPPROTO_IP, IP_OPTIONS, v, &len) == 0 ? 0 : errno;
}

int tv_sock_set_ip_tos(tv_sock* s, const int* v) { return set_int(s, IPPROTO_IP, IP_TOS, v); }
int tv_sock_get_ip_tos(tv_sock* s, int* v) { return get_int(s, IPPROTO_IP, IP_TOS, v); }
int tv_sock_set_ip_ttl(tv_sock* s, const int* v) { return set_int(s, IPPROTO_IP, IP_TTL, v); }
int tv_sock_get_ip_ttl(tv_sock* s, int* v) { return get_int(s, IPPROTO_IP, IP_TTL, v); }

int tv_sock_set_ip_dontfrag(tv_sock* s, const int* v) {
  if (!v) return EINVAL;
  // IP_PMTUDISC_DO sets the don't-fragment bit, so oversized datagrams fail with EMSGSIZE, while
  // IP_PMTUDISC_DONT lets them be fragmented.
  int mode = *v ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
  return set_int(s, IPPROTO_IP, IP_MTU_DISCOVER, &mode);
}

int tv_sock_get_ip_dontfrag(tv_sock* s, int* v) {
  if (!v) return EINVAL;
  int mode = 0;
  int rc = get_int(s, IPPROTO_IP, IP_MTU_DISCOVER, &mode);
  // IP_PMTUDISC_PROBE also sends with the don't-fragment bit, so it reads as 1. Other modes,
  // including IP_PMTUDISC_WANT, read as 0.
  if (rc == 0) *v = mode == IP_PMTUDISC_DO || mode == IP_PMTUDISC_PROBE;
  return rc;
}

int tv_sock_set_ip_mcast_loop(tv_sock* s, const int* v) {
  return set_int(s, IPPROTO_IP, IP_MULTICAST_LOOP, v);
}
int tv_sock_get_ip_mcast_loop(tv_sock* s, int* v) { return get_int(s, IPPROTO_IP, IP_MULTICAST_LOOP, v); }
int tv_sock_set_ip_mcast_ttl(tv_sock* s, const int* v) { return set_int(s, IPPROTO_IP, IP_MULTICAST_TTL, v); }
int tv_sock_get_ip_mcast_ttl(tv_sock* s, int* v) { return get_int(s, IPPROTO_IP, IP_MULTICAST_TTL, v); }

int tv_sock_set_ip_mcast_if(tv_sock* s, const struct in_addr* v) {
  if (!s || !v) return EINVAL;
  return setsockopt(*s, IPPROTO_IP, IP_MULTICAST_IF, v, sizeof *v) == 0 ? 0 : errno;
}

int tv_sock_get_ip_mcast_if(tv_sock* s, struct in_addr* v) {
  if (!s || !v) return EINVAL;
  socklen_t len = sizeof *v;
  return getsockopt(*s, IPPROTO_IP, IP_MULTICAST_IF, v, &len) == 0 ? 0 : errno;
}

int tv_sock_add_ip_mcast_membership(tv_sock* s, const struct ip_mreq* v) {
  if (!s || !v) return EINVAL;
  return setsockopt(*s, IPPROTO_IP, IP_ADD_MEMBERSHIP, v, sizeof *v) == 0 ? 0 : errno;
}

int tv_sock_drp_ip_mcast_membership(tv_sock* s, const struct ip_mreq* v) {
  if (!s || !v) return EINVAL;
  return setsockopt(*s, IPPROTO_IP, IP_DROP_MEMBERSHIP, v, sizeof *v) == 0 ? 0 : errno;
}

// Takes numeric IPv4 text only. iface is the address of a local interface, not its name, and null
// leaves the choice to the system. The socket pointer is checked by the membership call.
int tv_sock_mcast_join(tv_sock* s, const char* group, const char* iface) {
  struct ip_mreq m = {};
  if (!group || inet_pton(AF_INET, group, &m.imr_multiaddr) != 1) return EINVAL;
  if (!iface)
    m.imr_interface.s_addr = htonl(INADDR_ANY);
  else if (inet_pton(AF_INET, iface, &m.imr_interface) != 1)
    return EINVAL;
  return tv_sock_add_ip_mcast_membership(s, &m);
}

int tv_sock_mcast_join_source_group(tv_sock* s, const char* group, const char* iface, const char* source) {
  // Without a source this is an ordinary join that accepts every sender. With one, only datagrams
  // from that sender are requested.
  if (!source) return tv_sock_mcast_join(s, group, iface);
  struct ip_mreq_source m = {};
  if (!group || inet_pton(AF_INET, group, &m.imr_multiaddr) != 1 ||
      inet_pton(AF_INET, source, &m.imr_sourceaddr) != 1)
    return EINVAL;
  if (!iface)
    m.imr_interface.s_addr = htonl(INADDR_ANY);
  else if (inet_pton(AF_INET, iface, &m.imr_interface) != 1)
    return EINVAL;
  if (!s) return EINVAL;
  return setsockopt(*s, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &m, sizeof m) == 0 ? 0 : errno;
}

int tv_sock_set_tcp_nodelay(tv_sock* s, const int* v) { return set_int(s, IPPROTO_TCP, TCP_NODELAY, v); }
int tv_sock_get_tcp_nodelay(tv_sock* s, int* v) { return get_int(s, IPPROTO_TCP, TCP_NODELAY, v); }

int tv_sock_get_tcp_inq_size(tv_sock* s, int* v) {
  if (!s || !v) return EINVAL;
  return ioctl(*s, FIONREAD, v) == 0 ? 0 : errno;
}

int tv_sock_set_ip_mtudiscover(tv_sock*, const int*) {
  if (!g_mtudiscover_logged.exchange(true))
    tv_log_msg(2, TVSOCKET_SRC, __LINE__, "MTU discovery not implemented");
  return -1;
}

int tv_sock_set_priority(tv_sock*, const int*) { return 0; }
int tv_sock_get_priority(tv_sock*, int*) { return 0; }
int tv_sock_set_bindtodevice(tv_sock*, const char*) { return 0; }
int tv_sock_get_bindtodevice(tv_sock*, char*) { return 0; }
int tv_sock_set_ip_pktinfo(tv_sock*, const int*) { return 0; }
int tv_sock_get_ip_pktinfo(tv_sock*, int*) { return 0; }
int tv_sock_set_ip_rcverr(tv_sock*, const int*) { return 0; }
int tv_sock_get_ip_rcverr(tv_sock*, int*) { return 0; }
int tv_sock_get_ip_mtudiscover(tv_sock*, int*) { return 0; }
int tv_sock_set_tcp_keepcnt(tv_sock*, const int*) { return 0; }
int tv_sock_get_tcp_keepcnt(tv_sock*, int*) { return 0; }
int tv_sock_set_tcp_keepidl(tv_sock*, const int*) { return 0; }
int tv_sock_get_tcp_keepidl(tv_sock*, int*) { return 0; }
int tv_sock_set_tcp_keepitvl(tv_sock*, const int*) { return 0; }
int tv_sock_get_tcp_keepitvl(tv_sock*, int*) { return 0; }
int tv_sock_set_tcp_linger(tv_sock*, const int*) { return 0; }
int tv_sock_get_tcp_linger(tv_sock*, int*) { return 0; }
int tv_sock_get_tcp_outq_size(tv_sock*, int*) { return 0; }

/* ---- UDP with arrival timestamps ---- */

int tv_sock_timer_level(tv_sock* s, int* level) {
  int on = 1, off = 0;
  int lvl = 1;
  if (tv_sock_set_timestamp(s, &on) != 0) {
    tv_log_msg(5, TVSOCKET_SRC, __LINE__, "setsockopt(SO_TIMESTAMP,1) failed");
    lvl = 3;
  } else if (tv_sock_set_timestamp(s, &off) != 0) {
    tv_log_msg(5, TVSOCKET_SRC, __LINE__, "setsockopt(SO_TIMESTAMP,0) failed");
    lvl = 3;
  }
  if (level) *level = lvl;
  return 0;
}

ssize_t tv_sock_send_udp_ts(tv_sock* s, const void* data, int len, int flags, const struct sockaddr* dest,
                            int level) {
  // A null buffer is allowed with length 0, since an empty datagram is valid.
  if (!s || len < 0 || (!data && len)) {
    errno = EINVAL;
    return -1;
  }
  ssize_t n;
  if (level == 1) {
    struct iovec iov = {const_cast<void*>(data), (size_t)len};
    struct msghdr m = {};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    // The destination is used at level 1 only. Without one, and at the other levels, the socket
    // must already be connected.
    if (dest) {
      m.msg_name = const_cast<struct sockaddr*>(dest);
      m.msg_namelen = addr_len(dest);
    }
    n = sendmsg(*s, &m, flags);
    // Covers both a -1 result and a short count, so callers see either the full length or -1.
    if (n < len) {
      tv_log_msg(5, TVSOCKET_SRC, __LINE__, "tv_send_udp_pkt_ts(sock_snd_dat,snd_buf), sendmsg");
      return -1;
    }
  } else {
    n = send(*s, data, (size_t)len, flags);
    if (n < len) {
      tv_log_msg(5, TVSOCKET_SRC, __LINE__, "tv_send_udp_pkt_ts(sock_snd_dat,snd_buf), send");
      return -1;
    }
  }
  return n;
}

// Looks at the first control message only, so other ancillary data placed ahead of the stamp makes
// it return ENOENT. The exact length check guards the copy into out.
int tv_sock_msg_timestamp(const struct msghdr* m, struct timeval* out) {
  if (m == nullptr || out == nullptr || m->msg_controllen < sizeof(struct cmsghdr)) return ENOENT;
  const struct cmsghdr* c = CMSG_FIRSTHDR(m);
  if (c == nullptr || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMP ||
      c->cmsg_len != CMSG_LEN(sizeof(struct timeval)))
    return ENOENT;
  // Copied bytewise because control data is not guaranteed to be aligned for a timeval.
  memcpy(out, CMSG_DATA(c), sizeof *out);
  return 0;
}

ssize_t tv_sock_recv_udp_ts(tv_sock* s, void* buf, int size, int flags, struct sockaddr_storage* src,
                            int level, struct timeval* arrival) {
  if (!s || !buf || size < 0 || !arrival) {
    errno = EINVAL;
    return -1;
  }
  // These levels stamp the datagram after recv returns, so the time includes any wait in the
  // socket queue. src is not filled in.
  if (level == 2 || level == 3) {
    ssize_t n = recv(*s, buf, (size_t)size, flags);
    if (n < 0) {
      // Logging may change errno, so it is saved first and restored for the caller. The recvmsg
      // path does the same.
      int e = errno;
      tv_log_msg(4, TVSOCKET_SRC, __LINE__, "recv(udp_fd) bytes=%zd size=%d error=%d", n, size, e);
      errno = e;
      return -1;
    }
    gettimeofday(arrival, nullptr);
    return n;
  }
  if (level != 1) {
    tv_log_msg(4, TVSOCKET_SRC, __LINE__, "invalid timer precision level");
    errno = EINVAL;
    return -1;
  }
  struct iovec iov = {buf, (size_t)size};
  // The cmsghdr member gives the byte array the alignment that the control-message macros need.
  // The space fits one timeval stamp.
  union {
    char space[CMSG_SPACE(sizeof(struct timeval))];
    struct cmsghdr align;
  } control;
  struct msghdr m = {};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  if (src) {
    m.msg_name = src;
    m.msg_namelen = sizeof *src;
  }
  m.msg_control = control.space;
  m.msg_controllen = sizeof control.space;
  ssize_t n = recvmsg(*s, &m, flags);
  if (n < 0) {
    int e = errno;
    tv_log_msg(4, TVSOCKET_SRC, __LINE__, "recvmsg(udp_fd) bytes=%zd size=%d error=%d", n, size, e);
    errno = e;
    return -1;
  }
  // A missing stamp, for example when SO_TIMESTAMP is off, does not lose the datagram: the current
  // time is used, so arrival is filled on every successful return.
  if (tv_sock_msg_timestamp(&m, arrival) != 0) {
    tv_log_msg(4, TVSOCKET_SRC, __LINE__,
               "Warning: Extracting timestamp failed, falling back to gettimeofday");
    gettimeofday(arrival, nullptr);
  }
  return n;
}

}  // extern "C"
