#pragma once
// Stream sockets the daemon makes itself (socket, accept4) already
// non-blocking and handed to Asio as such. Asio would otherwise switch each
// one to non-blocking mode with an ioctl before its first operation, and
// remove an adopted descriptor from its reactor with an epoll_ctl before
// closing it in case another descriptor shared it; a descriptor made here has
// no duplicate, so closing it is enough.
// An accepted socket may also be marked as carrying the TCP options every
// session side gets, copied by the kernel from a listener that has them, so
// the session need not set them again.
// Any thread; the descriptor is registered with the reactor of `executor`.
// No outside input.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/detail/reactive_socket_service_base.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/system/system_error.hpp>

namespace adaptio::s2s {

template <class Protocol>
using stream_socket_t = boost::asio::basic_stream_socket<Protocol, boost::asio::any_io_executor>;

namespace detail {

namespace ops = boost::asio::detail::socket_ops;

// A state bit Asio 1.81 leaves unused (its own end at possible_dup); it moves
// with the socket and is cleared when the socket is closed.
inline constexpr ops::state_type kCarriesSessionTcpOptions = ops::possible_dup << 1;

// The state bits live in Asio's implementation, reachable from a derived
// class only; the socket is then moved out as the plain type, bits and all.
template <class Protocol>
class SocketState : public boost::asio::basic_socket<Protocol, boost::asio::any_io_executor> {
 public:
  static auto& Of(boost::asio::basic_socket<Protocol, boost::asio::any_io_executor>& socket) {
    return (socket.*(&SocketState::impl_)).get_implementation();
  }
};

// Makes the reactor wait for the readiness event before the socket's first
// read instead of trying the read at once (fresh_socket.cpp).
void WaitBeforeFirstRead(boost::asio::detail::reactive_socket_service_base::base_implementation_type& impl);

template <class Protocol>
class FreshSocket : public stream_socket_t<Protocol> {
 public:
  FreshSocket(const boost::asio::any_io_executor& executor, const Protocol& protocol, int fd,
              bool carries_session_options)
      : stream_socket_t<Protocol>(executor, protocol, fd) {
    auto& state = this->impl_.get_implementation().state_;
    state = static_cast<ops::state_type>((state | ops::internal_non_blocking) & ~ops::possible_dup);
    if (carries_session_options) state |= kCarriesSessionTcpOptions;
  }
};

}  // namespace detail

// Whether `socket` was accepted already carrying TCP_NODELAY and SO_KEEPALIVE.
template <class Protocol>
bool CarriesSessionTcpOptions(boost::asio::basic_socket<Protocol, boost::asio::any_io_executor>& socket) {
  return (detail::SocketState<Protocol>::Of(socket).state_ & detail::kCarriesSessionTcpOptions) != 0;
}

// Wraps `fd`, a non-blocking stream socket of `protocol` that no other
// descriptor refers to; `carries_session_options` when it was accepted from a
// listener with TCP_NODELAY and SO_KEEPALIVE set. The socket owns it from here
// on; when registering it fails it is closed and boost::system::system_error
// thrown.
template <class Protocol>
stream_socket_t<Protocol> AdoptFreshSocket(const boost::asio::any_io_executor& executor,
                                           const Protocol& protocol, int fd,
                                           bool carries_session_options = false) {
  try {
    return detail::FreshSocket<Protocol>(executor, protocol, fd, carries_session_options);
  } catch (...) {
    ::close(fd);
    throw;
  }
}

// A new non-blocking stream socket of `protocol`, to be connected, or `ec`
// set and a closed socket. Nothing can be read from it before it connects,
// and whatever arrives after brings a readiness event: its first read waits
// for that event instead of trying first and finding nothing.
template <class Protocol>
stream_socket_t<Protocol> OpenFreshSocket(const boost::asio::any_io_executor& executor,
                                          const Protocol& protocol, boost::system::error_code& ec) {
  const int fd =
      ::socket(protocol.family(), protocol.type() | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
    return stream_socket_t<Protocol>(executor);
  }
  try {
    ec.clear();
    auto socket = AdoptFreshSocket(executor, protocol, fd);
    detail::WaitBeforeFirstRead(detail::SocketState<Protocol>::Of(socket));
    return socket;
  } catch (const boost::system::system_error& e) {
    ec = e.code();
    return stream_socket_t<Protocol>(executor);
  }
}

// Takes one pending connection from the non-blocking listener `listener` as a
// non-blocking descriptor. Returns it, or -1 with `ec` set (would_block when
// none is pending). Aborted handshakes and interruptions are passed over.
inline int AcceptFreshDescriptor(int listener, boost::system::error_code& ec) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      ec.clear();
      return fd;
    }
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    if (errno == EWOULDBLOCK || errno == EAGAIN)
      ec = boost::asio::error::would_block;
    else
      ec.assign(errno, boost::system::system_category());
    return -1;
  }
}

}  // namespace adaptio::s2s
