// Socket utilities: servers and clients by name, whole-buffer I/O with a
// time-out, destination addresses of datagrams, and interface look-ups.
//
// No shared state; any thread. Peers control what arrives on the sockets;
// every transfer is bounded by the caller's length, and waits use poll so
// any descriptor number works.
#include "tv_sock_util.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "tv_errno.h"
#include "tv_log.h"
#include "tv_time.h"

namespace {

constexpr const char kSource[] = "tvplatform/src/tvsocket_util";
// Queue length passed to listen() in tv_sock_create_server; connections the caller has not
// accepted yet wait there.
constexpr int kBacklog = 128;
// Length of one poll in tv_buf_io. The step count there uses 1000 / kStepMs, so a value that does
// not divide 1000 evenly would shorten the time-out, and one above 1000 would make it zero steps.
constexpr int kStepMs = 10;
constexpr int kPortTries = 500;
// Base and span go together: the highest candidate is 10000 + 55535 = 65535, the largest port a
// uint16_t holds. Raising either alone would wrap the cast in tv_sock_get_random_open_port.
constexpr uint32_t kPortBase = 10000;
constexpr uint32_t kPortSpan = 55536;

// Returns the raw getaddrinfo code, which is not an errno value. On success the caller owns the
// list and must pass it to freeaddrinfo. With AF_UNSPEC the list can mix IPv4 and IPv6 entries.
int resolve(const char* host, const char* service, int socktype, int protocol, bool passive,
            struct addrinfo** out) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  hints.ai_protocol = protocol;
  // AI_PASSIVE matters only for a null host: the result is then the wildcard address, which a
  // server can bind, instead of loopback.
  if (passive) hints.ai_flags = AI_PASSIVE;
  return getaddrinfo(host, service, &hints, out);
}

// Blocking connect shared by both plain client calls. *out stays -1 unless a connect succeeds, and
// the caller then owns the descriptor. The local text is parsed before the lookup, so a malformed
// one costs no name resolution.
int connect_any(const char* local, const char* host, const char* service, int socktype, int protocol,
                tv_sock* out) {
  if (out == nullptr) return EINVAL;
  *out = -1;
  struct in_addr local_addr;
  if (local != nullptr && inet_pton(AF_INET, local, &local_addr) != 1) return EINVAL;
  struct addrinfo* list = nullptr;
  const int gai = resolve(host, service, socktype, protocol, false, &list);
  if (gai != 0) return tv_sockaddr_ietferror2errno(gai);
  int rc = ENOENT;
  for (struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    const int fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) {
      rc = errno;
      break;
    }
    if (local != nullptr) {
      struct sockaddr_in sin;
      // Zeroing also leaves sin_port at 0, so the kernel picks the source port and only the source
      // address is fixed.
      memset(&sin, 0, sizeof(sin));
      sin.sin_family = AF_INET;
      sin.sin_addr = local_addr;
      if (bind(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)) != 0) {
        rc = errno;
        close(fd);
        break;
      }
    }
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      *out = fd;
      rc = 0;
      break;
    }
    // Save errno before close(), which may overwrite it. The loop then moves on to the next
    // address, so the caller sees the error of the last attempt.
    rc = errno;
    close(fd);
  }
  freeaddrinfo(list);
  return rc;
}

// Converts to the form poll() takes: null becomes -1, no limit; 2 s 500000 us becomes 2500.
// Anything below one millisecond truncates to 0, which makes poll return at once. Larger values
// are capped at the int maximum.
int ms_of(const struct timeval* tv) {
  if (tv == nullptr) return -1;
  const long long ms = static_cast<long long>(tv->tv_sec) * 1000 + tv->tv_usec / 1000;
  return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}

// Waits until fd is writable, at most ms (-1: no limit); 0, ETIMEDOUT, errno.
int wait_writable(int fd, int ms) {
  struct timeval start;
  tv_time_gettimeofday(&start, nullptr);
  int left = ms;
  for (;;) {
    struct pollfd p = {fd, POLLOUT, 0};
    const int n = poll(&p, 1, left);
    // poll also reports a positive count for POLLERR and POLLHUP, so 0 means only that the wait
    // ended. The caller has to read SO_ERROR to learn whether the connect worked.
    if (n > 0) return 0;
    if (n == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
    if (ms >= 0) {
      uint64_t usec = 0;
      tv_time_get_usec_since(&start, &usec);
      if (usec / 1000 >= static_cast<uint64_t>(ms)) return errno;
      // Subtract from the original limit, since start is never reset: with ms = 500 and a signal
      // after 200 ms, the next poll gets 300. Subtracting from left would count earlier time
      // twice.
      left = ms - static_cast<int>(usec / 1000);
    }
  }
}

// Has the result convention of read and write, with errno left for tv_buf_io to judge. rbuf is
// used only for reads and wbuf only for writes.
ssize_t transfer(int kind, int fd, void* rbuf, const void* wbuf, size_t len) {
  if (kind == TV_BUF_IO_READ) return read(fd, rbuf, len);
  // Never let a closed peer raise SIGPIPE in the caller.
  const ssize_t n = send(fd, wbuf, len, MSG_NOSIGNAL);
  // send() works on sockets only; the fallback lets the same call serve other descriptors, such as
  // pipes.
  if (n < 0 && errno == ENOTSOCK) return write(fd, wbuf, len);
  return n;
}

// The interface that is up and carries the IPv4 address text.
int find_ipv4_interface(const char* addr, char** name, unsigned int* index) {
  if (addr == nullptr) return EINVAL;
  struct in_addr want;
  if (inet_pton(AF_INET, addr, &want) != 1) return EINVAL;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return errno;
  int rc = ENOTPRESENT;
  for (struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // Entries can come without an address, so the null test must precede the family test.
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
    if ((ifa->ifa_flags & IFF_UP) == 0) continue;
    const auto* sin = reinterpret_cast<const struct sockaddr_in*>(ifa->ifa_addr);
    if (sin->sin_addr.s_addr != want.s_addr) continue;
    rc = 0;
    if (index != nullptr) {
      *index = if_nametoindex(ifa->ifa_name);
      if (*index == 0) rc = errno;
    }
    // The name is allocated only after the index look-up succeeded, so an error return never
    // leaves the caller a string to free.
    if (rc == 0 && name != nullptr) {
      *name = strdup(ifa->ifa_name);
      if (*name == nullptr) rc = ENOMEM;
    }
    break;
  }
  freeifaddrs(list);
  return rc;
}

}  // namespace

extern "C" {

// Binds the first address that accepts it, then listens. Because listen() is part of the job,
// socktype has to be one that takes connections. On success the caller owns *out; on failure it is
// -1.
int tv_sock_create_server(const char* host, const char* service, int socktype, int protocol, tv_sock* out) {
  if (out == nullptr) return EINVAL;
  *out = -1;
  struct addrinfo* list = nullptr;
  const int gai = resolve(host, service, socktype, protocol, true, &list);
  if (gai != 0) return tv_sockaddr_ietferror2errno(gai);
  int rc = ENOENT;
  int fd = -1;
  for (struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) {
      rc = errno;
      break;
    }
    const int on = 1;
    // SO_REUSEADDR has to be set before bind to have effect; it lets a restarted server take its
    // port while old connections linger in TIME_WAIT.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 &&
        bind(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      rc = 0;
      break;
    }
    rc = errno;
    close(fd);
    // The test after the loop tells success by fd, so a closed descriptor must not stay in it when
    // the list runs out.
    fd = -1;
  }
  freeaddrinfo(list);
  if (fd < 0) return rc;
  if (listen(fd, kBacklog) != 0) {
    rc = errno;
    close(fd);
    return rc;
  }
  *out = fd;
  return 0;
}

int tv_sock_create_client(const char* host, const char* service, int socktype, int protocol, tv_sock* out) {
  return connect_any(nullptr, host, service, socktype, protocol, out);
}

int tv_sock_create_client2(const char* local, const char* host, const char* service, int socktype,
                           int protocol, tv_sock* out) {
  return connect_any(local, host, service, socktype, protocol, out);
}

// Connects in non-blocking mode so that the wait can be bounded, then switches the socket back to
// blocking before handing it over. The limit applies to each address: two unresponsive ones with a
// 3 s time-out can take 6 s. A null timeout waits without limit.
int tv_sock_create_client_timeout(const char* host, const char* service, int socktype, int protocol,
                                  tv_sock* out, const struct timeval* timeout) {
  if (out == nullptr) return EINVAL;
  *out = -1;
  struct addrinfo* list = nullptr;
  const int gai = resolve(host, service, socktype, protocol, false, &list);
  if (gai != 0) return gai;
  int rc = 0;
  for (struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) {
      rc = errno;
      continue;
    }
    tv_sock s = fd;
    rc = tv_sock_set_nonblocking(&s);
    if (rc == 0) {
      if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
        rc = 0;
      } else if (errno == EINPROGRESS || errno == EAGAIN) {
        rc = wait_writable(fd, ms_of(timeout));
        if (rc == 0) {
          int pending = 0;
          socklen_t len = sizeof(pending);
          // Writability only says that the connect has finished; SO_ERROR holds its outcome, 0 or
          // an errno such as ECONNREFUSED, which becomes rc.
          rc = getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) == 0 ? pending : errno;
        }
      } else {
        rc = errno;
      }
    }
    if (rc == 0) rc = tv_sock_set_blocking(&s);
    if (rc == 0) {
      *out = fd;
      break;
    }
    close(fd);
  }
  freeaddrinfo(list);
  return rc;
}

// Moves len bytes in as many pieces as needed, with *count as the running offset. A return of 0
// does not prove a full transfer: it also covers a closed peer and a partial transfer on a
// non-blocking socket, so callers must compare *count with len. timeout is in seconds; 0 skips
// poll altogether.
int tv_buf_io(int kind, tv_sock* s, void* rbuf, const void* wbuf, uint64_t len, uint64_t* count,
              int32_t timeout) {
  if (kind != TV_BUF_IO_READ && kind != TV_BUF_IO_WRITE) return EINVAL;
  if (s == nullptr || count == nullptr || timeout < 0) return EINVAL;
  *count = 0;
  if (len == 0) return 0;
  if ((kind == TV_BUF_IO_READ && rbuf == nullptr) || (kind == TV_BUF_IO_WRITE && wbuf == nullptr)) {
    return EINVAL;
  }
  // One step is one poll of at most 10 ms, so timeout 3 gives 300 steps. The 64-bit type keeps the
  // largest int32_t timeout from overflowing when multiplied by 100.
  int64_t steps = static_cast<int64_t>(timeout) * (1000 / kStepMs);
  const short event = kind == TV_BUF_IO_READ ? POLLIN : POLLOUT;
  for (;;) {
    if (timeout > 0) {
      // With a time-out, never touch the socket without a wait: a
      // blocking read after the last step would hang.
      if (steps <= 0) return ETIMEDOUT;
      struct pollfd p = {*s, event, 0};
      const int n = poll(&p, 1, kStepMs);
      --steps;
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) {
        if (steps == 0) return ETIMEDOUT;
        continue;
      }
    }
    const size_t want = static_cast<size_t>(len - *count);
    // The offset is added only to the buffer in use; the other pointer may be null and is passed
    // through unchanged.
    const ssize_t n = transfer(kind, *s, static_cast<char*>(rbuf) + (rbuf ? *count : 0),
                               static_cast<const char*>(wbuf) + (wbuf ? *count : 0), want);
    if (n > 0) {
      *count += static_cast<uint64_t>(n);
      if (*count >= len) {
        tv_log_msg(TV_LOG_TRACE, kSource, __LINE__, "tv_buf_io: successful completion bytes %u",
                   static_cast<unsigned>(*count));
        return 0;
      }
      continue;
    }
    // want is at least 1 here, so a read of 0 means end of stream and not an empty request. *count
    // tells how much arrived before it.
    if (n == 0) {
      tv_log_msg(TV_LOG_TRACE, kSource, __LINE__, "tv_buf_io: IO closed, pending %s buf %d",
                 kind == TV_BUF_IO_READ ? "read" : "write", static_cast<int>(len - *count));
      return 0;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // steps is above 0 only when a time-out was given, so the loop goes back to poll. Without
      // one, a non-blocking socket returns here at once: 0 if some bytes moved, EAGAIN if none
      // did.
      if (steps > 0) continue;
      return *count > 0 ? 0 : EAGAIN;
    }
    tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "tv_buf_io: IO error %d (%s)", err, tv_errno2str(err));
    return err;
  }
}

int tv_buf_read(tv_sock* s, void* buf, uint64_t len, uint64_t* count) {
  return tv_buf_io(TV_BUF_IO_READ, s, buf, nullptr, len, count, 0);
}

int tv_buf_write(tv_sock* s, const void* buf, uint64_t len, uint64_t* count) {
  return tv_buf_io(TV_BUF_IO_WRITE, s, nullptr, buf, len, count, 0);
}

int tv_buf_read_tmout(tv_sock* s, void* buf, uint64_t len, uint64_t* count, int32_t timeout) {
  return tv_buf_io(TV_BUF_IO_READ, s, buf, nullptr, len, count, timeout);
}

int tv_buf_write_tmout(tv_sock* s, const void* buf, uint64_t len, uint64_t* count, int32_t timeout) {
  return tv_buf_io(TV_BUF_IO_WRITE, s, nullptr, buf, len, count, timeout);
}

// Call this once on the socket before tv_sock_recvmsg_dstaddr; without the option no packet-info
// message arrives and that call returns -1. Failure is reported as -1 with the reason in errno,
// not as an errno value.
int tv_sock_set_recvmsg_dstaddr(tv_sock* s) {
  if (s == nullptr) return -1;
  // Linux delivers the destination address in the packet-info message.
  const int on = 1;
  const int rc = setsockopt(*s, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
  if (rc != 0) {
    tv_log_msg(TV_LOG_TRACE, kSource, __LINE__,
               "tv_sock_set_recvmsg_dstaddr: setsockopt(sock, IPPROTO_IP, IP_RECVDSTADDR) errno %d", errno);
  }
  return rc;
}

// Receives one datagram and writes its IPv4 destination as text. Success is 0, not the byte count,
// and the unnamed int is ignored. A failure after recvmsg still leaves the payload in buf and the
// sender in src.
int tv_sock_recvmsg_dstaddr(tv_sock* s, int, void* buf, size_t len, int flags, struct sockaddr_storage* src,
                            char* text, size_t text_size) {
  static const char kName[] = "tv_sock_recvmsg_dstaddr";
  if (s == nullptr || buf == nullptr || text == nullptr || text_size == 0) return -1;
  struct sockaddr_storage from;
  struct iovec iov = {buf, len};
  // Holds exactly one in_pktinfo message with its header and padding. If other options on the
  // socket add control data, the kernel sets MSG_CTRUNC and the call fails, so enlarge this when
  // enabling more. alignas is needed because cmsghdr is read in place.
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct in_pktinfo))];
  struct msghdr msg;
  memset(&msg, 0, sizeof(msg));
  msg.msg_name = &from;
  msg.msg_namelen = sizeof(from);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  const ssize_t bytes = recvmsg(*s, &msg, flags);
  if (bytes < 0) {
    tv_log_msg(TV_LOG_TRACE, kSource, __LINE__, "%s: recvmsg, bytes=%zd failed errno=%d,  ", kName, bytes,
               errno);
    return -1;
  }
  if (src != nullptr) memcpy(src, &from, sizeof(from));
  if (msg.msg_controllen < sizeof(struct cmsghdr) || (msg.msg_flags & MSG_CTRUNC) != 0) {
    tv_log_msg(TV_LOG_TRACE, kSource, __LINE__, "%s: ctrlmsg broken, bytes=%zd, len=%d minlen=%d", kName,
               bytes, static_cast<int>(msg.msg_controllen), static_cast<int>(sizeof(struct cmsghdr)));
    return -1;
  }
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
    struct in_pktinfo info;
    // Copied out because CMSG_DATA is not guaranteed to be aligned for in_pktinfo.
    memcpy(&info, CMSG_DATA(c), sizeof(info));
    if (inet_ntop(AF_INET, &info.ipi_addr, text, static_cast<socklen_t>(text_size)) == nullptr) {
      return -1;
    }
    return 0;
  }
  tv_log_msg(TV_LOG_TRACE, kSource, __LINE__, "%s: bytes=%zd, unable to retrieve ctr msg", kName, bytes);
  return -1;
}

int tv_sock_if_addrtoname(const char* addr, char** name) {
  if (name == nullptr) return EINVAL;
  *name = nullptr;
  return find_ipv4_interface(addr, name, nullptr);
}

// When no interface matches, *index keeps its old value, so test the return code before using it.
int tv_sock_if_addrtoindex(const char* addr, unsigned int* index) {
  if (index == nullptr) return EINVAL;
  return find_ipv4_interface(addr, nullptr, index);
}

// Either output may be null. A non-null *name is cleared first, so it can be freed after failure
// as well.
int tv_sock_if_addrtonamidx(const char* addr, char** name, unsigned int* index) {
  if (name != nullptr) *name = nullptr;
  return find_ipv4_interface(addr, name, index);
}

// Takes the first IPv4 or IPv6 address in system order that is neither null nor loopback. Returns
// 1, not an errno, if there is none, and out is then untouched.
int tv_sock_get_1host_ipaddr(struct sockaddr_storage* out) {
  if (out == nullptr) return EINVAL;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return errno;
  int rc = 1;
  for (struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    const struct sockaddr* sa = ifa->ifa_addr;
    if (sa == nullptr || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) continue;
    if (tv_sock_is_null_ipaddr(sa) || tv_sock_is_loopback_ipaddr(sa)) continue;
    // The copy fills only the part its family needs, 16 bytes for IPv4, so the rest of the storage
    // is cleared first.
    memset(out, 0, sizeof(*out));
    memcpy(out, sa, sa->sa_family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6));
    rc = 0;
    break;
  }
  freeifaddrs(list);
  return rc;
}

// Finds the interface that carries addr, then asks the kernel for its hardware address. The socket
// serves only as a handle for the ioctl; its own connection plays no part.
int tv_sock_get_mac_addr(tv_sock* s, const struct sockaddr* addr, char* text, size_t size) {
  if (s == nullptr || addr == nullptr || text == nullptr) return EINVAL;
  if (addr->sa_family != AF_INET && addr->sa_family != AF_INET6) return EINVAL;
  if (tv_sock_is_null_ipaddr(addr) || tv_sock_is_loopback_ipaddr(addr)) return EINVAL;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return errno;
  // A copy is needed because ifa_name belongs to the list, which is freed before the ioctl uses
  // the name.
  char ifname[IF_NAMESIZE] = {};
  int rc = EINVAL;
  for (struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    const struct sockaddr* sa = ifa->ifa_addr;
    if (sa == nullptr || sa->sa_family != addr->sa_family) continue;
    int equal = 0;
    if (tv_sock_ipaddr_is_equal(sa, addr, &equal) != 0 || !equal) continue;
    if (if_nametoindex(ifa->ifa_name) == 0) {
      rc = errno;
      continue;
    }
    snprintf(ifname, sizeof(ifname), "%s", ifa->ifa_name);
    rc = 0;
    break;
  }
  freeifaddrs(list);
  if (rc != 0) return rc;
  struct ifreq req;
  memset(&req, 0, sizeof(req));
  snprintf(req.ifr_name, sizeof(req.ifr_name), "%s", ifname);
  if (ioctl(*s, SIOCGIFHWADDR, &req) != 0) return errno;
  const auto* b = reinterpret_cast<const unsigned char*>(req.ifr_hwaddr.sa_data);
  const int n = snprintf(text, size, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
  // The text takes 17 characters plus the terminator, so size must be at least 18; with 17,
  // snprintf truncates and the result is EBUFFER.
  return (n < 0 || static_cast<size_t>(n) >= size) ? EBUFFER : 0;
}

// Probes random ports by binding to them. The socket is closed before returning, so the port was
// free at the time of the check but is not reserved for the caller.
int tv_sock_get_random_open_port(uint16_t* port) {
  static const char kName[] = "tv_sock_get_random_open_port";
  if (port == nullptr) return EINVAL;
  const int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) {
    const int err = errno;
    tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "%s: error opening socket, err=%s", kName, tv_errno2str(err));
    return err;
  }
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
    const int err = errno;
    tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "%s: error setting reuseaddr, err=%s", kName,
               tv_errno2str(err));
    close(fd);
    return err;
  }
  for (int i = 0; i < kPortTries; ++i) {
    *port = static_cast<uint16_t>(arc4random() % kPortSpan + kPortBase);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_port = htons(*port);
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    // A failed bind leaves the socket unbound, so the same descriptor serves the next try.
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)) != 0) continue;
    tv_log_msg(TV_LOG_DEBUG, kSource, __LINE__, "%s: found open port=%hu", kName, *port);
    int rc = 0;
    // The socket was never connected, so ENOTCONN is the expected answer and does not count as a
    // failure.
    if (shutdown(fd, SHUT_RDWR) != 0 && errno != ENOTCONN) {
      rc = errno;
      tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "%s: could not shutdown, port=%hu, err=%s", kName, *port,
                 tv_errno2str(rc));
    }
    if (close(fd) != 0) {
      tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "%s: error closing socket, port=%hu, err=%s", kName, *port,
                 tv_errno2str(errno));
    }
    return rc;
  }
  // All tries failed. *port still holds the last rejected candidate, so only the return code tells
  // whether it is usable.
  close(fd);
  tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "%s: could not detect an open port, err=%s", kName,
             tv_errno2str(ENOENT));
  return ENOENT;
}

}  // extern "C"
