#pragma once
// The UDP socket kind of a relay session side (the datagram socket's base):
// only the buffer-size options; the rest comes from socket_transport. Runs on
// the session's strand; no outside input.
#include <boost/asio/basic_socket.hpp>
#include <boost/asio/ip/udp.hpp>

#include "quibio/adaptio/s2s/socket_transport.h"
#include "quibio/adaptio/s2s/stream_traits.h"

namespace adaptio::s2s {

template <>
struct transport<boost::asio::ip::udp> : socket_transport<boost::asio::ip::udp> {
  // A UDP connect only fixes the peer; reopening per attempt still lets the
  // endpoint list mix address families.
  static constexpr bool reopen_per_attempt = true;
  // Datagrams have no end of stream in either direction.
  static constexpr bool carries_end_of_stream = false;

  static void SetOptions(Socket& socket, const OptionTarget& t) { SetBufferSizes(socket, t); }
};

}  // namespace adaptio::s2s
