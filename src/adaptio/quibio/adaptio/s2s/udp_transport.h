#pragma once
// The UDP socket kind of a relay session side (the datagram socket's base):
// only the buffer-size options; the rest comes from socket_transport. Without
// a configured receive buffer a UDP side asks for a large one, since a burst
// the relay cannot read at once is otherwise dropped by the kernel. Runs on
// the session's strand; no outside input.
#include <boost/asio/basic_socket.hpp>
#include <boost/asio/ip/udp.hpp>

#include "quibio/adaptio/s2s/socket_transport.h"
#include "quibio/adaptio/s2s/stream_traits.h"

namespace adaptio::s2s {

// Receive buffer a UDP socket asks for when none is configured. The kernel
// caps it (net.core.rmem_max on Linux); what it granted is in the buffer-size
// line each session logs.
inline constexpr int kDatagramReceiveBufferRequest = 8 * 1024 * 1024;

// Asks for kDatagramReceiveBufferRequest; a refusal leaves the system's
// default, which still works.
template <class AnySocket>
void AskForDatagramReceiveBuffer(AnySocket& socket) {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::socket_base::receive_buffer_size(kDatagramReceiveBufferRequest), ignored);
}

template <>
struct transport<boost::asio::ip::udp> : socket_transport<boost::asio::ip::udp> {
  // A UDP connect only fixes the peer; reopening per attempt still lets the
  // endpoint list mix address families.
  static constexpr bool reopen_per_attempt = true;
  // Datagrams have no end of stream in either direction.
  static constexpr bool carries_end_of_stream = false;

  static void SetOptions(Socket& socket, const OptionTarget& t) {
    if (!t.config.receive_buffer_size) AskForDatagramReceiveBuffer(socket);
    SetBufferSizes(socket, t);
  }
};

}  // namespace adaptio::s2s
