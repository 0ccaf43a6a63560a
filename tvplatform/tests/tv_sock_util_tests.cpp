// Socket utilities over loopback: server and clients, buffered I/O with
// and without time-outs, destination addresses, interface look-ups.
#include "tv_sock_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

// Closes the descriptors it holds at the end of a test.
struct Fds {
  // Kept in order of adding, so a test can close an entry itself and put -1 in its place.
  std::vector<int> fds;
  // Returns its argument so that a call can be wrapped where it is made. A failed call's -1 may be
  // added too; the destructor skips it.
  int Add(int fd) {
    fds.push_back(fd);
    return fd;
  }
  ~Fds() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
};

// Gives the port in host order, for a socket bound to an IPv4 address. Use it after bind, when the
// kernel has replaced port 0 with a real one.
uint16_t LocalPort(int fd) {
  struct sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len), 0);
  return ntohs(reinterpret_cast<struct sockaddr_in*>(&ss)->sin_port);
}

TEST(TvSockUtil, ServerAndClientsOnLoopback) {
  Fds fds;
  tv_sock server = -1;
  ASSERT_EQ(tv_sock_create_server("127.0.0.1", "0", SOCK_STREAM, 0, &server), 0);
  fds.Add(server);
  const std::string port = std::to_string(LocalPort(server));

  tv_sock client = -1;
  // The kernel completes the handshake through the listen queue, so one thread can connect first
  // and accept afterwards.
  ASSERT_EQ(tv_sock_create_client("127.0.0.1", port.c_str(), SOCK_STREAM, 0, &client), 0);
  fds.Add(client);
  const int accepted = fds.Add(accept(server, nullptr, nullptr));
  ASSERT_GE(accepted, 0);

  tv_sock bound = -1;
  ASSERT_EQ(tv_sock_create_client2("127.0.0.1", "127.0.0.1", port.c_str(), SOCK_STREAM, 0, &bound), 0);
  fds.Add(bound);
  // The failure overwrites the variable with -1. The earlier socket is not lost, because it was
  // added to fds just before.
  EXPECT_EQ(tv_sock_create_client2("not-an-ip", "127.0.0.1", port.c_str(), SOCK_STREAM, 0, &bound), EINVAL);
  EXPECT_EQ(bound, -1);

  const struct timeval tmo = {2, 0};
  tv_sock timed = -1;
  ASSERT_EQ(tv_sock_create_client_timeout("127.0.0.1", port.c_str(), SOCK_STREAM, 0, &timed, &tmo), 0);
  fds.Add(timed);
  int flags = 0;
  EXPECT_EQ(tv_sock_get_nonblocking(&timed, &flags), 0);
  EXPECT_EQ(flags, 0);  // back to blocking

  // A port nobody listens on: refused, out socket stays -1.
  close(fds.fds[0]);
  fds.fds[0] = -1;
  // The 7 is just a marker that must be replaced by -1; no such descriptor is opened here.
  tv_sock refused = 7;
  EXPECT_EQ(tv_sock_create_client("127.0.0.1", port.c_str(), SOCK_STREAM, 0, &refused), ECONNREFUSED);
  EXPECT_EQ(refused, -1);
  EXPECT_EQ(tv_sock_create_client_timeout("127.0.0.1", port.c_str(), SOCK_STREAM, 0, &refused, &tmo),
            ECONNREFUSED);
  EXPECT_EQ(refused, -1);
}

TEST(TvSockUtil, ConnectTimeoutWhenSynsAreDropped) {
  // A listener whose accept queue is full drops new connection requests.
  Fds fds;
  const int lfd = fds.Add(socket(AF_INET, SOCK_STREAM, 0));
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)), 0);
  // Even a backlog of 0 lets a connection or so into the queue, so it takes a few attempts before
  // one is dropped.
  ASSERT_EQ(listen(lfd, 0), 0);
  const std::string port = std::to_string(LocalPort(lfd));
  const struct timeval tmo = {0, 300000};
  tv_sock s = -1;
  int rc = 0;
  // Nobody accepts, so each success uses up a place in the queue. The loop ends at the first
  // time-out or after 8 attempts.
  for (int i = 0; i < 8 && rc != ETIMEDOUT; ++i) {
    const auto start = std::chrono::steady_clock::now();
    rc = tv_sock_create_client_timeout("127.0.0.1", port.c_str(), SOCK_STREAM, 0, &s, &tmo);
    if (rc == 0) {
      fds.Add(s);
    } else {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
              .count();
      // The limit is 300 ms; 250 leaves a margin for timer granularity while still catching a call
      // that gives up at once.
      EXPECT_GE(ms, 250);
    }
  }
  EXPECT_EQ(rc, ETIMEDOUT);
  EXPECT_EQ(s, -1);
}

TEST(TvSockUtil, BufferedIo) {
  Fds fds;
  tv_sock pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  fds.Add(pair[0]);
  fds.Add(pair[1]);
  uint64_t count = 99;
  // Writing nothing succeeds, and the count must be set to 0 rather than keep the old 99.
  EXPECT_EQ(tv_buf_write(&pair[0], "x", 0, &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(tv_buf_io(3, &pair[0], nullptr, "x", 1, &count, 0), EINVAL);
  EXPECT_EQ(tv_buf_read_tmout(&pair[0], nullptr, 1, &count, -1), EINVAL);

  const std::string data(100000, 'q');
  // The writer fills the socket buffer; the reader takes everything.
  ASSERT_EQ(tv_sock_set_nonblocking(&pair[0]), 0);
  EXPECT_EQ(tv_buf_write(&pair[0], data.data(), data.size(), &count), 0);
  EXPECT_GT(count, 0u);  // non-blocking without time-out: as much as fits
  // Saved because later calls reuse count. It splits the data into the part already in the socket
  // and the remainder.
  const uint64_t first = count;
  std::string got(data.size(), '\0');
  uint64_t read_count = 0;
  // Draining the first part makes room for the remainder. With a single thread, the write below
  // could not finish otherwise.
  ASSERT_EQ(tv_buf_read_tmout(&pair[1], got.data(), first, &read_count, 2), 0);
  EXPECT_EQ(read_count, first);
  EXPECT_EQ(tv_buf_write_tmout(&pair[0], data.data() + first, data.size() - first, &count, 2), 0);

  // Silence: a 1-second read gives up with ETIMEDOUT after about a second.
  ASSERT_EQ(tv_buf_read_tmout(&pair[1], got.data(), data.size() - first, &read_count, 2), 0);
  char byte;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tv_buf_read_tmout(&pair[1], &byte, 1, &read_count, 1), ETIMEDOUT);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // The bounds are loose on purpose: a little under one second for rounding, and up to three for a
  // busy machine.
  EXPECT_GE(ms, 900);
  EXPECT_LT(ms, 3000);

  // The peer closes early: success with a short count.
  ASSERT_EQ(write(pair[0], "ab", 2), 2);
  close(pair[0]);
  fds.fds[0] = -1;
  char buf[8];
  EXPECT_EQ(tv_buf_read(&pair[1], buf, sizeof(buf), &read_count), 0);
  EXPECT_EQ(read_count, 2u);
  // Writing to a closed peer reports EPIPE instead of raising SIGPIPE.
  EXPECT_EQ(tv_buf_write(&pair[1], "zz", 2, &count), EPIPE);
}

TEST(TvSockUtil, DatagramDestinationAddress) {
  Fds fds;
  const int rx = fds.Add(socket(AF_INET, SOCK_DGRAM, 0));
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(rx, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)), 0);
  tv_sock s = rx;
  ASSERT_EQ(tv_sock_set_recvmsg_dstaddr(&s), 0);
  const int tx = fds.Add(socket(AF_INET, SOCK_DGRAM, 0));
  struct sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(LocalPort(rx));
  to.sin_addr.s_addr = inet_addr("127.0.0.3");
  ASSERT_EQ(sendto(tx, "ping", 4, 0, reinterpret_cast<struct sockaddr*>(&to), sizeof(to)), 4);
  char buf[16];
  char text[INET_ADDRSTRLEN];
  struct sockaddr_storage src;
  ASSERT_EQ(tv_sock_recvmsg_dstaddr(&s, 0, buf, sizeof(buf), 0, &src, text, sizeof(text)), 0);
  EXPECT_STREQ(text, "127.0.0.3");
  EXPECT_EQ(memcmp(buf, "ping", 4), 0);
  // Without the option there is no destination to report.
  tv_sock plain = fds.Add(socket(AF_INET, SOCK_DGRAM, 0));
  // The port in sin is still 0, since bind does not write to it, so this socket gets a port of its
  // own.
  ASSERT_EQ(bind(plain, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)), 0);
  to.sin_port = htons(LocalPort(plain));
  ASSERT_EQ(sendto(tx, "x", 1, 0, reinterpret_cast<struct sockaddr*>(&to), sizeof(to)), 1);
  EXPECT_EQ(tv_sock_recvmsg_dstaddr(&plain, 0, buf, sizeof(buf), 0, nullptr, text, sizeof(text)), -1);
}

TEST(TvSockUtil, InterfacesAndPorts) {
  char* name = nullptr;
  unsigned int index = 0;
  ASSERT_EQ(tv_sock_if_addrtonamidx("127.0.0.1", &name, &index), 0);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "lo");
  EXPECT_GT(index, 0u);
  // The name is allocated for the caller, who has to free it.
  free(name);
  EXPECT_EQ(tv_sock_if_addrtoname("192.0.2.77", &name), ENOTPRESENT);
  // A failed look-up sets the pointer to null, so the name freed above cannot be used by mistake.
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(tv_sock_if_addrtoindex("bogus", &index), EINVAL);

  struct sockaddr_storage addr;
  const int found = tv_sock_get_1host_ipaddr(&addr);
  // Either result is accepted because it depends on the machine; the address is used further down
  // only when the call returned 0.
  EXPECT_TRUE(found == 0 || found == 1);
  Fds fds;
  tv_sock s = fds.Add(socket(AF_INET, SOCK_DGRAM, 0));
  // Six pairs of hex digits and five separators make 17 characters, plus the terminator.
  char mac[18];
  struct sockaddr_in lo = {};
  lo.sin_family = AF_INET;
  lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(tv_sock_get_mac_addr(&s, reinterpret_cast<struct sockaddr*>(&lo), mac, sizeof(mac)), EINVAL);
  if (found == 0 && addr.ss_family == AF_INET) {
    EXPECT_EQ(tv_sock_get_mac_addr(&s, reinterpret_cast<struct sockaddr*>(&addr), mac, sizeof(mac)), 0);
    EXPECT_EQ(strlen(mac), 17u);
  }

  for (int i = 0; i < 5; ++i) {
    uint16_t port = 0;
    ASSERT_EQ(tv_sock_get_random_open_port(&port), 0);
    // There is no need to check an upper limit, as the type ends at 65535. Five rounds make a low
    // port more likely to show up.
    EXPECT_GE(port, 10000);
  }
}

}  // namespace
