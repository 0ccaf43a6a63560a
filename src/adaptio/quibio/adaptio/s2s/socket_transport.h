#pragma once
// What the operating system's socket kinds of a session side (TCP, UDP) share:
// open check, half-close, close, buffer sizes set and read back. Each kind's
// transport<> derives from it and adds its own options.
// Runs on the session's strand (Stop included); no outside input.
#include <cstdint>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/basic_socket.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "quibio/adaptio/s2s/stream_traits.h"
#include "quibio/asio/format.h"

namespace adaptio::s2s {

// The platform takes a buffer size as a signed 32-bit int: the byte count is
// narrowed to its low 32 bits, as the sockets API has always done.
inline int NarrowBufferSize(std::uint64_t bytes) {
  return static_cast<int>(static_cast<std::uint32_t>(bytes));
}

template <class Protocol>
struct socket_transport {
  using Socket = boost::asio::basic_socket<Protocol, boost::asio::any_io_executor>;

  static bool IsOpen(const Socket& socket) { return socket.is_open(); }

  // Closing a TCP socket whose peer has ended its own stream sends the same
  // end of stream after the bytes still queued as a half-close would; a UDP
  // socket sends nothing either way.
  static constexpr bool close_ends_stream = true;

  // For UDP this sends nothing to the peer; later sends fail.
  static void HalfClose(Socket& socket) {
    boost::system::error_code ignored;
    if (socket.is_open()) socket.shutdown(Socket::shutdown_send, ignored);
  }

  static void Close(Socket& socket, boost::system::error_code& ec) { socket.close(ec); }

  // Makes the next close reset a TCP connection instead of ending its
  // stream: a relayed stream cut short by a failure must not read as
  // complete. A UDP socket has no stream to end.
  static void AbortOnClose(Socket& socket) {
    if constexpr (std::is_same_v<Protocol, boost::asio::ip::tcp>) {
      boost::system::error_code ignored;
      socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
    }
  }

  // Nothing beyond the options before a connect.
  static void PrepareConnect(Socket&, const OptionTarget&) {}

  // A socket for a further connect attempt; `ec` set on failure.
  static void Open(Socket& socket, const Protocol& protocol, boost::system::error_code& ec) {
    socket.open(protocol, ec);
  }

  // Asio's connect; `handler(ec)` runs on the socket's executor, never inside this call.
  template <class Handler>
  static void AsyncConnect(Socket& socket, const typename Protocol::endpoint& endpoint, Handler&& handler) {
    socket.async_connect(endpoint, std::forward<Handler>(handler));
  }

  // Shared with the other socket kinds through their own set_option.
  template <class AnySocket>
  static void SetBufferSizes(AnySocket& socket, const OptionTarget& t) {
    if (t.config.send_buffer_size) {
      t.log.debug("{}:Set socket send buffer size: {}", t.uid, *t.config.send_buffer_size);
      socket.set_option(
          boost::asio::socket_base::send_buffer_size(NarrowBufferSize(t.config.send_buffer_size->value)));
    }
    if (t.config.receive_buffer_size) {
      t.log.debug("{}:Set socket receive buffer size: {}", t.uid, *t.config.receive_buffer_size);
      socket.set_option(boost::asio::socket_base::receive_buffer_size(
          NarrowBufferSize(t.config.receive_buffer_size->value)));
    }
  }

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
