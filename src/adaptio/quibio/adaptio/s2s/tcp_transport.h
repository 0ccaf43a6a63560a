#pragma once
// The TCP socket kind of a session side (plain, or beneath TLS): the options
// every TCP socket gets, and the pacing rate and algorithm where configured;
// a connect and reopen that spare Asio's system calls; the rest comes from
// socket_transport.
// Runs on the session's strand (Stop included); no outside input.
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "quibio/adaptio/s2s/fresh_socket.h"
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

  // A socket accepted from a listener that GiveAcceptedSocketsOptions
  // prepared has the first two already.
  static void SetOptions(Socket& socket, const OptionTarget& t) {
    const bool inherited = CarriesSessionTcpOptions(socket);
    t.log.debug("{}:Set socket TCP_NODELAY", t.uid);
    if (!inherited) socket.set_option(boost::asio::ip::tcp::no_delay(true));
    t.log.debug("{}:Set socket SO_KEEPALIVE", t.uid);
    if (!inherited) socket.set_option(boost::asio::socket_base::keep_alive(true));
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

  // Sets TCP_NODELAY and SO_KEEPALIVE on a listening socket: Linux copies
  // both to every socket accepted from it, which saves each session two
  // system calls. True when both took; otherwise the sessions set them.
  template <class Acceptor>
  static bool GiveAcceptedSocketsOptions(Acceptor& acceptor) {
#if defined(__linux__)
    boost::system::error_code ec;
    acceptor.set_option(boost::asio::ip::tcp::no_delay(true), ec);
    if (!ec) acceptor.set_option(boost::asio::socket_base::keep_alive(true), ec);
    return !ec;
#else
    (void)acceptor;
    return false;
#endif
  }

  // A socket made non-blocking by the kernel (fresh_socket.h).
  static void Open(Socket& socket, const boost::asio::ip::tcp& protocol, boost::system::error_code& ec) {
    socket = OpenFreshSocket(socket.get_executor(), protocol, ec);
  }

  // Connects without Asio's check of the completed connect (a poll, then
  // SO_ERROR): the wake-up for writing already says the handshake ended, so
  // only SO_ERROR is read. `handler(ec)` runs on the socket's executor, never
  // inside this call; the caller keeps the socket alive until then.
  template <class Handler>
  static void AsyncConnect(Socket& socket, const boost::asio::ip::tcp::endpoint& endpoint,
                           Handler&& handler) {
    boost::system::error_code ec;
    if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
    if (!ec &&
        ::connect(socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
      if (errno == EINPROGRESS) {
        socket.async_wait(Socket::wait_write, [&socket, handler = std::forward<Handler>(handler)](
                                                  boost::system::error_code ec) mutable {
          if (!ec) ec = ConnectResult(socket.native_handle());
          handler(ec);
        });
        return;
      }
      ec.assign(errno, boost::system::system_category());
    }
    boost::asio::post(socket.get_executor(),
                      [handler = std::forward<Handler>(handler), ec]() mutable { handler(ec); });
  }

 private:
  static boost::system::error_code ConnectResult(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    return boost::system::error_code(error, boost::system::system_category());
  }
};

}  // namespace adaptio::s2s
