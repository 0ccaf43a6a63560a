#pragma once
// The TCP options the sockets API has no portable name for: a pacing rate and
// the congestion-control algorithm. Where the system lacks one, its setter
// reports ENOPROTOOPT and the caller says the platform cannot do it.
// Any thread, on a socket the caller owns; the algorithm name comes from the
// configuration and reaches the kernel as an option value only.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include <boost/system/error_code.hpp>

namespace adaptio::s2s {

namespace detail {
inline boost::system::error_code LastSocketError(int result) {
  return result == 0 ? boost::system::error_code{}
                     : boost::system::error_code(errno, boost::system::system_category());
}
inline boost::system::error_code NoSuchOption() {
  return boost::system::error_code(ENOPROTOOPT, boost::system::system_category());
}
}  // namespace detail

// Caps the socket's sending rate at `bits_per_second` (the kernel takes bytes
// per second; a rate under 8 bit/s becomes 1 byte/s rather than "no pacing").
inline boost::system::error_code SetTcpPacingRate(int fd, std::uint64_t bits_per_second) {
#if defined(SO_MAX_PACING_RATE)
  std::uint64_t bytes = bits_per_second / 8;
  if (bytes == 0) bytes = 1;
  return detail::LastSocketError(::setsockopt(fd, SOL_SOCKET, SO_MAX_PACING_RATE, &bytes, sizeof bytes));
#else
  (void)fd;
  (void)bits_per_second;
  return detail::NoSuchOption();
#endif
}

// Selects the congestion-control algorithm by name; the kernel refuses names
// it does not know or does not allow this process.
inline boost::system::error_code SetTcpCongestion(int fd, const std::string& algorithm) {
#if defined(TCP_CONGESTION)
  return detail::LastSocketError(::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, algorithm.data(),
                                              static_cast<socklen_t>(algorithm.size())));
#else
  (void)fd;
  (void)algorithm;
  return detail::NoSuchOption();
#endif
}

}  // namespace adaptio::s2s
