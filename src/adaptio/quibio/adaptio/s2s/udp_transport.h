#pragma once
// The UDP socket kind of a relay session side (the datagram socket's base):
// half-close, close, the buffer-size options and their read-back. Runs on
// the session's strand; no outside input.
#include <boost/asio/basic_socket.hpp>
#include <boost/asio/ip/udp.hpp>

#include "quibio/adaptio/s2s/stream_traits.h"
#include "quibio/adaptio/s2s/tcp_transport.h"

namespace adaptio::s2s {

template <>
struct transport<boost::asio::ip::udp> {
  using Socket = boost::asio::basic_socket<boost::asio::ip::udp, boost::asio::any_io_executor>;

  // A UDP connect only fixes the peer; reopening per attempt still lets the
  // endpoint list mix address families.
  static constexpr bool reopen_per_attempt = true;

  static bool IsOpen(const Socket& socket) { return socket.is_open(); }

  // Sends nothing to the peer; later sends fail.
  static void HalfClose(Socket& socket) {
    boost::system::error_code ignored;
    if (socket.is_open()) socket.shutdown(Socket::shutdown_send, ignored);
  }

  static void Close(Socket& socket, boost::system::error_code& ec) { socket.close(ec); }

  static void SetOptions(Socket& socket, const OptionTarget& t) {
    transport<boost::asio::ip::tcp>::SetBufferSizes(socket, t);
  }

  static void PrepareConnect(Socket&, const OptionTarget&) {}

  static void ReadBufferSizes(const Socket& socket, int& rcv, boost::system::error_code& rcv_ec, int& snd,
                              boost::system::error_code& snd_ec) {
    boost::asio::socket_base::receive_buffer_size r;
    socket.get_option(r, rcv_ec);
    rcv = r.value();
    boost::asio::socket_base::send_buffer_size s;
    socket.get_option(s, snd_ec);
    snd = s.value();
  }
};

}  // namespace adaptio::s2s
