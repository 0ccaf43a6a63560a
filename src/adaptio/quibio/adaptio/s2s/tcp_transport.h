#pragma once
// The TCP socket kind of a session side (plain, or beneath TLS): the options
// every TCP socket gets, and the pacing rate and algorithm where configured;
// the rest comes from socket_transport.
// Runs on the session's strand (Stop included); no outside input.
#include <cstdint>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>

#include "quibio/adaptio/s2s/socket_transport.h"
#include "quibio/adaptio/s2s/stream_traits.h"
#include "quibio/adaptio/s2s/tcp_options.h"
#include "quibio/asio/format.h"

namespace adaptio::s2s {

template <>
struct transport<boost::asio::ip::tcp> : socket_transport<boost::asio::ip::tcp> {
  // A failed TCP connect leaves the socket unusable for another attempt.
  static constexpr bool reopen_per_attempt = true;
  // A half-close reaches the peer, whose own end of stream comes back.
  static constexpr bool carries_end_of_stream = true;

  static void SetOptions(Socket& socket, const OptionTarget& t) {
    t.log.debug("{}:Set socket TCP_NODELAY", t.uid);
    socket.set_option(boost::asio::ip::tcp::no_delay(true));
    t.log.debug("{}:Set socket SO_KEEPALIVE", t.uid);
    socket.set_option(boost::asio::socket_base::keep_alive(true));
    // A refused pacing rate or algorithm leaves the system's own; the
    // session goes on.
    if (t.config.max_pacing_rate) {
      t.log.info("{}:Set socket SO_MAX_PACING_RATE={}", t.uid, *t.config.max_pacing_rate);
      if (SetTcpPacingRate(socket.native_handle(), t.config.max_pacing_rate->value))
        t.log.warn("{}: Not able to set SO_MAX_PACING_RATE on this platform", t.uid);
    }
    if (t.config.tcp_congestion) {
      t.log.info("{}:Set socket TCP_CONGESTION=\"{}\"", t.uid, *t.config.tcp_congestion);
      if (SetTcpCongestion(socket.native_handle(), *t.config.tcp_congestion))
        t.log.warn("{}: Not able to set TCP_CONGESTION on this platform", t.uid);
    }
    SetBufferSizes(socket, t);
  }
};

}  // namespace adaptio::s2s
