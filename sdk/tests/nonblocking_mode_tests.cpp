// Non-blocking mode set from one thread while another connects: the mode
// is read by the connect (under the socket mutex) and written by the
// option calls (without it). Run under ThreadSanitizer, where an unguarded
// pair is reported.
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "session_helpers.h"
#include "sock.h"

using namespace sdktest;

namespace {

class NonBlockingMode : public LibFixture {};

TEST_F(NonBlockingMode, SetWhileAnotherThreadConnects) {
  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);
  QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
  std::atomic<bool> go{false};
  int rc = -2;
  std::thread connector([&] {
    while (!go) std::this_thread::yield();
    sockaddr_in to = loopback(port);
    rc = qio_connect(c, (sockaddr*)&to, sizeof to);
  });
  go = true;
  // Blocking stays blocking: the connect's outcome does not depend on which
  // of these it sees, only the accesses race.
  int off = 0, fl = -1;
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(qio_fcntl(c, F_SETFL, 0), 0);
    EXPECT_EQ(qio_ioctl(c, FIONBIO, &off), 0);
    EXPECT_EQ(qio_fcntl(c, F_GETFL, &fl), 0);
  }
  connector.join();
  EXPECT_EQ(rc, 0) << qio_errno();
  EXPECT_EQ(fl, 0);
  QIO_SOCKET child = accept_one(l);
  EXPECT_NE(child, QIO_INVALID_SOCKET);
  if (child) qio_close(child);
  qio_close(c);
  qio_close(l);
}

}  // namespace
