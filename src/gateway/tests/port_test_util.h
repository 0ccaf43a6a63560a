#pragma once
// Whether a loopback port is free, for tests that check a port was released
// (or is in use). Header-only; any thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace quibio::test {

// Whether a socket of `type` (SOCK_STREAM, SOCK_DGRAM) can bind
// 127.0.0.1:`port`, without SO_REUSEADDR: no socket holds it.
inline bool LoopbackPortBindable(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return bound;
}

}  // namespace quibio::test
