/*
 * fdev.cpp - the readiness descriptor: marker bytes moved through a local
 * stream-socket pair so that any reactor sees the application end become
 * readable or writable.
 *
 * No lock here; callers serialise. Readiness is asked with poll and a zero
 * timeout (descriptors above 1024 are common in a gateway). Nothing read
 * here comes from outside the process.
 */
#include "fdev.h"

#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace {

// The marker's contents do not matter.
char g_marker[FDEV_MARK_SIZE];

// True when fd polls writable right now.
bool poll_writable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  int r;
  do {
    r = poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r > 0 && (p.revents & POLLOUT);
}

// Of the pair's four buffers only the application end's send buffer shapes
// anything: it bounds the markers that make that end unwritable, and the
// kernel reports the end writable by it. A local stream socket charges what
// it sends to its own send buffer and never looks at the receiver's, and
// the library end only ever holds one readability marker, so the other
// three stay at the kernel's default: three system calls fewer per socket.
void set_buffers(int fd) {
  int sz = FDEV_BUF_SIZE;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
}

}  // namespace

extern "C" {

void fdev_init(fdev_rec* d) {
  d->app_fd = -1;
  d->lib_fd = -1;
}

int fdev_open(fdev_rec* d) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return errno;
  d->app_fd = fds[0];
  d->lib_fd = fds[1];
  // TCP_NODELAY means nothing on a local pair; not attempted.
  set_buffers(d->app_fd);
  d->writable = 1;
  d->readable = 0;
  fdev_clr_w(d);
  return 0;
}

// The readable mark is set and cleared under different locks (a listener's
// close shuts its stream while an accept drains the mark under the socket's
// mutex), so it is claimed atomically: one caller moves the marker.
int fdev_set_r(fdev_rec* d) {
  if (__atomic_exchange_n(&d->readable, 1, __ATOMIC_ACQ_REL)) return 0;
  ssize_t n;
  do {
    n = write(d->lib_fd, g_marker, sizeof g_marker);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    __atomic_store_n(&d->readable, 0, __ATOMIC_RELEASE);
    return -1;
  }
  return 0;
}

bool fdev_is_readable(const fdev_rec* d) { return __atomic_load_n(&d->readable, __ATOMIC_ACQUIRE) != 0; }

int fdev_clr_r(fdev_rec* d) {
  // A marker whose setter has claimed the mark but not yet written it is
  // waited for below.
  if (!__atomic_exchange_n(&d->readable, 0, __ATOMIC_ACQ_REL)) return 0;
  char buf[FDEV_MARK_SIZE];
  int rc = 0;
  for (;;) {
    ssize_t n = read(d->app_fd, buf, sizeof buf);
    if (n > 0) break;
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      sched_yield();
      continue;
    }
    rc = -1;
    break;
  }
  return rc;
}

int fdev_set_w(fdev_rec* d) {
  if (d->writable) return 0;
  char buf[FDEV_MARK_SIZE];
  for (;;) {
    ssize_t n = read(d->lib_fd, buf, sizeof buf);
    if (n == 0) return -1;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return -1;
    if (poll_writable(d->app_fd)) break;
    if (n < 0 && errno == EAGAIN) sched_yield();
  }
  d->writable = 1;
  return 0;
}

int fdev_clr_w(fdev_rec* d) {
  if (!d->writable) return 0;
  int rc = 0;
  for (;;) {
    ssize_t n = write(d->app_fd, g_marker, sizeof g_marker);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      rc = -1;
      break;
    }
    if (!poll_writable(d->app_fd)) break;
  }
  d->writable = 0;
  return rc;
}

void fdev_fini(fdev_rec* d) {
  if (d->app_fd < 0 && d->lib_fd < 0) return;
  // No SO_LINGER: a local socket drops what it holds when closed and never
  // waits, so a zero linger would change nothing and cost two calls.
  for (int32_t* fd : {&d->app_fd, &d->lib_fd}) {
    if (*fd < 0) continue;
    close(*fd);
    *fd = -1;
  }
}

}  // extern "C"
