#pragma once
// The TCP socket kind of a session side (plain, or beneath TLS): half-close,
// close, the options every TCP socket gets, and the buffer-size read-back.
// Runs on the session's strand (Stop included); no outside input.
#include <cstdint>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "quibio/adaptio/s2s/stream_traits.h"
#include "quibio/asio/format.h"

namespace adaptio::s2s {

// The platform takes a buffer size as a signed 32-bit int: the byte count is
// narrowed to its low 32 bits, as the sockets API has always done.
inline int NarrowBufferSize(std::uint64_t bytes) {
  return static_cast<int>(static_cast<std::uint32_t>(bytes));
}

template <>
struct transport<boost::asio::ip::tcp> {
  using Socket = boost::asio::basic_socket<boost::asio::ip::tcp, boost::asio::any_io_executor>;

  // A failed TCP connect leaves the socket unusable for another attempt.
  static constexpr bool reopen_per_attempt = true;

  static bool IsOpen(const Socket& socket) { return socket.is_open(); }

  static void HalfClose(Socket& socket) {
    boost::system::error_code ignored;
    if (socket.is_open()) socket.shutdown(Socket::shutdown_send, ignored);
  }

  static void Close(Socket& socket, boost::system::error_code& ec) { socket.close(ec); }

  static void SetOptions(Socket& socket, const OptionTarget& t) {
    t.log.debug("{}:Set socket TCP_NODELAY", t.uid);
    socket.set_option(boost::asio::ip::tcp::no_delay(true));
    t.log.debug("{}:Set socket SO_KEEPALIVE", t.uid);
    socket.set_option(boost::asio::socket_base::keep_alive(true));
    if (t.config.max_pacing_rate) {
      t.log.info("{}:Set socket SO_MAX_PACING_RATE={}", t.uid, *t.config.max_pacing_rate);
      t.log.warn("{}: Not able to set SO_MAX_PACING_RATE on this platform", t.uid);
    }
    if (t.config.tcp_congestion) {
      t.log.info("{}:Set socket TCP_CONGESTION=\"{}\"", t.uid, *t.config.tcp_congestion);
      t.log.warn("{}: Not able to set TCP_CONGESTION on this platform", t.uid);
    }
    SetBufferSizes(socket, t);
  }

  // Nothing beyond the options before a TCP connect.
  static void PrepareConnect(Socket&, const OptionTarget&) {}

  // Shared with the other socket kinds through their own set_option.
  template <class AnySocket>
  static void SetBufferSizes(AnySocket& socket, const OptionTarget& t) {
    if (t.config.send_buffer_size) {
      t.log.debug("{}:Set socket send buffer size: {}", t.uid, *t.config.send_buffer_size);
      socket.set_option(boost::asio::socket_base::send_buffer_size(
          NarrowBufferSize(t.config.send_buffer_size->value)));
    }
    if (t.config.receive_buffer_size) {
      t.log.debug("{}:Set socket receive buffer size: {}", t.uid, *t.config.receive_buffer_size);
      socket.set_option(boost::asio::socket_base::receive_buffer_size(
          NarrowBufferSize(t.config.receive_buffer_size->value)));
    }
  }

  static void ReadBufferSizes(const Socket& socket, int& rcv, boost::system::error_code& rcv_ec,
                              int& snd, boost::system::error_code& snd_ec) {
    boost::asio::socket_base::receive_buffer_size r;
    socket.get_option(r, rcv_ec);
    rcv = r.value();
    boost::asio::socket_base::send_buffer_size s;
    socket.get_option(s, snd_ec);
    snd = s.value();
  }
};

}  // namespace adaptio::s2s
