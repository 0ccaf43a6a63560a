#pragma once
// The service behind every quib socket and acceptor of one execution context:
// starts the transfer library (and routes its log into "quibio-c"), keeps
// the per-socket state (library handle plus the reactor registration of the
// library's readiness descriptor) and runs the waits on that descriptor.
//
// Threads: operations run on the event-loop thread of the caller, which
// serialises each socket through its executor (a strand for sessions);
// completions run through the socket's executor. The library's calls used
// here never block (connect is started in the library's non-blocking mode).
// Outside input: none parsed here; the library owns the protocol.
//
// The readiness descriptor belongs to the library: it is registered with the
// reactor, deregistered before qio_close, and never closed here.
#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <utility>

#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/buffer_sequence_adapter.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/reactive_socket_service.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

#include "quibio.h"
#include "quibio/asio/library.h"
#include "quibio/asio/logger.h"

namespace quibio::asio::detail {

template <class Protocol>
class quibio_socket_service;

// The wait behind one async_receive: drains the library into the caller's
// buffer once the descriptor is readable.
template <class Protocol, class Handler, class IoExecutor>
class quib_receive_op;
// The wait behind one async_send: hands one piece to the library once the
// descriptor is writable.
template <class Protocol, class Handler, class IoExecutor>
class quib_send_op;
// The wait behind one accept.
template <class Protocol, class Socket, class Handler, class IoExecutor>
class quib_accept_op;
// The wait after a started connect: reads the connection status once the
// descriptor is writable.
template <class Protocol, class Op>
class quib_connect_wait_op;

template <class Protocol>
class quibio_socket_service
    : public boost::asio::detail::execution_context_service_base<quibio_socket_service<Protocol>>,
      public quibio::asio::Logger {
  using reactor_service = boost::asio::detail::reactive_socket_service<Protocol>;

 public:
  using protocol_type = Protocol;
  using endpoint_type = typename Protocol::endpoint;

  // One socket's state. Open while `qio_` is set; an open socket normally has
  // its descriptor registered in `reactor` (not after a failed registration).
  struct implementation_type {
    typename reactor_service::implementation_type reactor;
    Protocol protocol = Protocol::v4();
    QIO_SOCKET qio_ = QIO_INVALID_SOCKET;
  };

  // Made by the execution context for its first quib socket or acceptor:
  // starts the library and installs the log sink; the library's level comes
  // from the "quibio-c" logger's level now (later changes only filter).
  // Throws std::logic_error "Unsupported spdlog level".
  explicit quibio_socket_service(boost::asio::execution_context& context)
      : boost::asio::detail::execution_context_service_base<quibio_socket_service>(context),
        Logger("quibio-cpp"),
        reactor_(context) {
    StartLibrary();
    InstallLibraryLog();
  }

  // The library stops with the last service. Not in shutdown: handlers the
  // scheduler destroys after this service's shutdown may still own sockets,
  // and closing those needs the library.
  ~quibio_socket_service() override { StopLibrary(); }

  void shutdown() override { reactor_.shutdown(); }

  // The callback given to qio_set_log_sink.
  static void spdlog_sink(int level, const char* file, int line, const char* fmt, va_list ap) {
    LibraryLogSink(level, file, line, fmt, ap);
  }

  void construct(implementation_type& impl) {
    reactor_.construct(impl.reactor);
    impl.protocol = Protocol::v4();
    impl.qio_ = QIO_INVALID_SOCKET;
  }

  void move_construct(implementation_type& impl, implementation_type& other) noexcept {
    reactor_.move_construct(impl.reactor, other.reactor);
    impl.protocol = other.protocol;
    impl.qio_ = std::exchange(other.qio_, QIO_INVALID_SOCKET);
    other.protocol = Protocol::v4();
  }

  void move_assign(implementation_type& impl, quibio_socket_service& other_service,
                   implementation_type& other) {
    destroy(impl);
    reactor_.move_assign(impl.reactor, other_service.reactor_, other.reactor);
    impl.protocol = other.protocol;
    impl.qio_ = std::exchange(other.qio_, QIO_INVALID_SOCKET);
    other.protocol = Protocol::v4();
  }

  // Closes an open socket; nothing else.
  void destroy(implementation_type& impl) {
    if (impl.qio_ == QIO_INVALID_SOCKET) return;
    boost::system::error_code ignored;
    close(impl, ignored);
  }

  bool is_open(const implementation_type& impl) const { return impl.qio_ != QIO_INVALID_SOCKET; }

  // Creates a library socket and registers its descriptor. A failed creation
  // leaves the socket closed with the library's reason; a failed registration
  // leaves it open without a descriptor (its waits then fail with
  // bad_descriptor) and is logged.
  boost::system::error_code open(implementation_type& impl, const Protocol& protocol,
                                 boost::system::error_code& ec) {
    ec = {};
    QIO_SOCKET s = qio_socket(protocol.family(), protocol.type(), protocol.protocol());
    if (s == QIO_INVALID_SOCKET) {
      ec = LibraryError(qio_errno());
      return ec;
    }
    impl.qio_ = s;
    impl.protocol = protocol;
    if (register_descriptor(impl, protocol, ec)) {
      logger->error("Could not assign native handle({}): error={}", qio_system_fd(s), ec.message());
    }
    return ec;
  }

  // Takes over a session the library handed out (accept) and registers its
  // descriptor; the registration's result is returned, not logged.
  boost::system::error_code adopt(implementation_type& impl, QIO_SOCKET s, const Protocol& protocol,
                                  boost::system::error_code& ec) {
    impl.qio_ = s;
    impl.protocol = protocol;
    return register_descriptor(impl, protocol, ec);
  }

  // Aborts every wait (operation_aborted, through each wait's executor),
  // deregisters the descriptor while the library still holds it open, then
  // closes the library socket. Reports nothing to the caller.
  void close(implementation_type& impl, boost::system::error_code& /*ec*/) {
    if (impl.qio_ == QIO_INVALID_SOCKET) return;
    if (reactor_.is_open(impl.reactor)) {
      boost::system::error_code ignored;
      reactor_.release(impl.reactor, ignored);
    } else {
      logger->error("close: cancel failed: ec={}",
                    boost::system::error_code{boost::asio::error::bad_descriptor}.message());
    }
    qio_close(impl.qio_);
    impl.qio_ = QIO_INVALID_SOCKET;
  }

  // As close, and returns a descriptor that reports hang-up (POLLHUP) once
  // the library has disposed of the socket, which it does after closing the
  // socket's UDP endpoint: a copy of the readiness descriptor, whose other
  // end the library closes last. The caller closes it. -1 when the socket was
  // not open (errno untouched) or the copy failed (errno says why).
  int close_watching_disposal(implementation_type& impl) {
    if (impl.qio_ == QIO_INVALID_SOCKET) return -1;
    const int watch = ::fcntl(qio_system_fd(impl.qio_), F_DUPFD_CLOEXEC, 0);
    const int copy_error = errno;
    boost::system::error_code ignored;
    close(impl, ignored);
    errno = copy_error;  // the close may log, and logging may change errno
    return watch;
  }

  // Aborts every wait; bad_descriptor when no descriptor is registered.
  boost::system::error_code cancel(implementation_type& impl, boost::system::error_code& ec) {
    return reactor_.cancel(impl.reactor, ec);
  }

  // Reads into one buffer (the first non-empty one of the sequence). The
  // handler (error_code, std::size_t) runs once through io_ex, never inside
  // this call: (success, n) when anything was read, else (eof, 0) at the end
  // of the peer's stream, the library's error, or the wait's error
  // (operation_aborted after close, also when the close came between the
  // descriptor's readiness and the completion). The buffer must live until
  // then.
  template <class MutableBufferSequence, class Handler, class IoExecutor>
  void async_receive(implementation_type& impl, const MutableBufferSequence& buffers, int flags,
                     Handler& handler, const IoExecutor& io_ex) {
    auto buffer = boost::asio::detail::buffer_sequence_adapter<boost::asio::mutable_buffer,
                                                               MutableBufferSequence>::first(buffers);
    if (buffer.size() == 0) {
      post_result(std::move(handler), io_ex, boost::system::error_code{});
      return;
    }
    quib_receive_op<Protocol, Handler, IoExecutor> op{*this, impl, buffer, flags, std::move(handler), io_ex};
    wait(impl, boost::asio::socket_base::wait_read, op, io_ex);
  }

  // Writes one buffer (the first non-empty one of the sequence) as one piece,
  // at once when the library takes it, else once the descriptor is writable.
  // The handler (error_code, std::size_t) runs once through io_ex, never
  // inside this call: (success, n) once the library took n bytes (all of
  // them, unless the piece exceeds what one library call takes), the
  // library's error, or the wait's error (operation_aborted after close, as for
  // a receive).
  template <class ConstBufferSequence, class Handler, class IoExecutor>
  void async_send(implementation_type& impl, const ConstBufferSequence& buffers, int flags, Handler& handler,
                  const IoExecutor& io_ex) {
    auto buffer =
        boost::asio::detail::buffer_sequence_adapter<boost::asio::const_buffer, ConstBufferSequence>::first(
            buffers);
    if (buffer.size() == 0) {
      post_result(std::move(handler), io_ex, boost::system::error_code{});
      return;
    }
    // The send window is nearly always open: offer the piece at once and
    // wait only when the library refuses it for now. A wait first would cost
    // the reactor a re-arm of the descriptor (epoll_ctl) and a round through
    // epoll_wait for every piece. The handler still runs through io_ex.
    if (impl.qio_ != QIO_INVALID_SOCKET && reactor_.is_open(impl.reactor)) {
      int e = 0;
      const std::size_t n = offer(impl.qio_, buffer, e);
      if (e != EAGAIN) {
        post_result(std::move(handler), io_ex, e ? LibraryError(e) : boost::system::error_code{}, n);
        return;
      }
    }
    quib_send_op<Protocol, Handler, IoExecutor> op{*this, impl, buffer, flags, std::move(handler), io_ex};
    wait(impl, boost::asio::socket_base::wait_write, op, io_ex);
  }

  // Waits until the listener has a session, takes exactly one and hands it to
  // the handler (error_code, Socket) as an open Socket on `peer_executor`.
  // Readiness without a queued session waits again. A failed wait ends the
  // operation without calling the handler (logged: debug when aborted). The
  // peer endpoint is not filled.
  template <class Socket, class PeerExecutor, class Handler, class IoExecutor>
  void async_move_accept(implementation_type& impl, const PeerExecutor& peer_executor,
                         endpoint_type* /*peer_endpoint*/, Handler& handler, const IoExecutor& io_ex) {
    quib_accept_op<Protocol, Socket, Handler, IoExecutor> op{
        *this, impl, typename Socket::executor_type(peer_executor), std::move(handler), io_ex};
    wait(impl, boost::asio::socket_base::wait_read, op, io_ex);
  }

  // One connect attempt on the socket's library handle. The library answers at
  // once (non-blocking connect); the session's outcome arrives later as
  // writability, and `op` (callable with an error_code, and with finish()) is
  // then called with the connection status. An attempt the library refuses at
  // once is posted to io_ex with its error. Never calls `op` inside this call.
  template <class Op, class IoExecutor>
  void async_connect(implementation_type& impl, const endpoint_type& endpoint, Op& op,
                     const IoExecutor& io_ex) {
    // qio_connect must never hold an event-loop thread for the handshake.
    qio_fcntl(impl.qio_, F_SETFL, O_NONBLOCK);
    errno = 0;
    const unsigned length = endpoint.protocol().family() == AF_INET ? 16 : 28;
    int rc = qio_connect(impl.qio_, endpoint.data(), length);
    int e = rc == 0 ? 0 : qio_errno();
    if (rc == 0 || e == EINPROGRESS) {
      quib_connect_wait_op<Protocol, Op> wait_op{*this, impl, std::move(op)};
      wait(impl, boost::asio::socket_base::wait_write, wait_op, io_ex);
      return;
    }
    boost::asio::post(io_ex, boost::asio::detail::bind_handler(std::move(op), LibraryError(e)));
  }

  // Starts a reactor wait on the socket's descriptor; `op` is moved from.
  // Without a registered descriptor the wait completes with bad_descriptor.
  template <class Op, class IoExecutor>
  void wait(implementation_type& impl, boost::asio::socket_base::wait_type what, Op& op,
            const IoExecutor& io_ex) {
    reactor_.async_wait(impl.reactor, what, op, io_ex);
  }

  spdlog::logger& log() { return *logger; }

  // Offers a piece to the library; one call takes at most INT_MAX bytes, so
  // a longer piece is offered in parts, and the parts taken count. Returns
  // the bytes taken; `error` is set (the library's errno) only when none was.
  static std::size_t offer(QIO_SOCKET s, boost::asio::const_buffer buffer, int& error) {
    const auto* data = static_cast<const char*>(buffer.data());
    std::size_t accepted = 0;
    while (accepted < buffer.size()) {
      const std::size_t part = std::min<std::size_t>(buffer.size() - accepted, INT_MAX);
      const int n = qio_send(s, data + accepted, static_cast<int>(part));
      if (n <= 0) {
        if (n < 0 && accepted == 0) error = qio_errno();
        break;
      }
      accepted += static_cast<std::size_t>(n);
    }
    return accepted;
  }

 private:
  template <class Handler, class IoExecutor>
  static void post_result(Handler&& handler, const IoExecutor& io_ex, const boost::system::error_code& ec,
                          std::size_t n = 0) {
    boost::asio::post(io_ex, boost::asio::detail::bind_handler(std::forward<Handler>(handler), ec, n));
  }

  boost::system::error_code register_descriptor(implementation_type& impl, const Protocol& protocol,
                                                boost::system::error_code& ec) {
    reactor_.assign(impl.reactor, protocol, qio_system_fd(impl.qio_), ec);
    // The library makes its descriptor non-blocking: the reactor need not
    // set it again (an ioctl per socket at its first wait).
    if (!ec) impl.reactor.state_ |= boost::asio::detail::socket_ops::internal_non_blocking;
    return ec;
  }

  reactor_service reactor_;
};

template <class Protocol, class Handler, class IoExecutor>
class quib_receive_op {
 public:
  using service_type = quibio_socket_service<Protocol>;

  quib_receive_op(service_type& service, typename service_type::implementation_type& impl,
                  boost::asio::mutable_buffer buffer, int flags, Handler&& handler, const IoExecutor& io_ex)
      : service_(&service),
        impl_(&impl),
        buffer_(buffer),
        flags_(flags),
        handler_(std::move(handler)),
        io_ex_(io_ex) {}

  void operator()(const boost::system::error_code& wait_ec) {
    if (wait_ec) {
      std::move(handler_)(wait_ec, std::size_t{0});
      return;
    }
    QIO_SOCKET s = impl_->qio_;
    // Closed after readiness, before this completion ran (another handler of
    // the strand): aborted as a close during the wait is.
    if (s == QIO_INVALID_SOCKET) {
      std::move(handler_)(boost::system::error_code{boost::asio::error::operation_aborted}, std::size_t{0});
      return;
    }
    auto* data = static_cast<char*>(buffer_.data());
    const std::size_t size = buffer_.size();
    std::size_t total = 0;
    int attempt = 1;
    boost::system::error_code ec;
    for (;;) {
      // One library call takes at most INT_MAX bytes.
      const std::size_t want = std::min<std::size_t>(size - total, INT_MAX);
      int n = qio_recv(s, data + total, static_cast<int>(want));
      if (n == 0) {
        ec = boost::asio::error::eof;
        break;
      }
      if (n < 0) {
        int e = qio_errno();
        if (e == EAGAIN && total == 0) {
          service_->log().warn("async_receive({}): Unexpected error, No data and {}", attempt,
                               boost::system::error_code(e, boost::system::system_category()).message());
          IoExecutor io_ex = io_ex_;
          auto& service = *service_;
          auto& impl = *impl_;
          service.wait(impl, boost::asio::socket_base::wait_read, *this, io_ex);
          return;
        }
        if (e != EAGAIN) ec = LibraryError(e);
        break;
      }
      total += static_cast<std::size_t>(n);
      ++attempt;
      if (total >= size) break;
    }
    // An end or error met after some bytes is reported by the next receive:
    // the library keeps the descriptor readable for it.
    if (total > 0) {
      std::move(handler_)(boost::system::error_code{}, total);
    } else {
      std::move(handler_)(ec, std::size_t{0});
    }
  }

  friend bool asio_handler_is_continuation(quib_receive_op* op) {
    return boost_asio_handler_cont_helpers::is_continuation(op->handler_);
  }

 private:
  service_type* service_;
  typename service_type::implementation_type* impl_;
  boost::asio::mutable_buffer buffer_;
  int flags_;
  Handler handler_;
  IoExecutor io_ex_;
};

template <class Protocol, class Handler, class IoExecutor>
class quib_send_op {
 public:
  using service_type = quibio_socket_service<Protocol>;

  quib_send_op(service_type& service, typename service_type::implementation_type& impl,
               boost::asio::const_buffer buffer, int flags, Handler&& handler, const IoExecutor& io_ex)
      : service_(&service),
        impl_(&impl),
        buffer_(buffer),
        flags_(flags),
        handler_(std::move(handler)),
        io_ex_(io_ex) {}

  void operator()(const boost::system::error_code& wait_ec) {
    if (wait_ec) {
      std::move(handler_)(wait_ec, std::size_t{0});
      return;
    }
    QIO_SOCKET s = impl_->qio_;
    if (s == QIO_INVALID_SOCKET) {
      std::move(handler_)(boost::system::error_code{boost::asio::error::operation_aborted}, std::size_t{0});
      return;
    }
    int e = 0;
    const std::size_t accepted = service_type::offer(s, buffer_, e);
    if (e == EAGAIN) {
      service_->log().warn("async_send({}.{}): Unexpected error, No data and {}", 1, 1,
                           boost::system::error_code(e, boost::system::system_category()).message());
      IoExecutor io_ex = io_ex_;
      auto& service = *service_;
      auto& impl = *impl_;
      service.wait(impl, boost::asio::socket_base::wait_write, *this, io_ex);
      return;
    }
    std::move(handler_)(e ? LibraryError(e) : boost::system::error_code{}, accepted);
  }

  friend bool asio_handler_is_continuation(quib_send_op* op) {
    return boost_asio_handler_cont_helpers::is_continuation(op->handler_);
  }

 private:
  service_type* service_;
  typename service_type::implementation_type* impl_;
  boost::asio::const_buffer buffer_;
  int flags_;
  Handler handler_;
  IoExecutor io_ex_;
};

template <class Protocol, class Socket, class Handler, class IoExecutor>
class quib_accept_op {
 public:
  using service_type = quibio_socket_service<Protocol>;
  using peer_executor_type = typename Socket::executor_type;

  quib_accept_op(service_type& service, typename service_type::implementation_type& impl,
                 const peer_executor_type& peer_executor, Handler&& handler, const IoExecutor& io_ex)
      : service_(&service),
        impl_(&impl),
        peer_executor_(peer_executor),
        handler_(std::move(handler)),
        io_ex_(io_ex) {}

  void operator()(boost::system::error_code ec) {
    if (!ec && impl_->qio_ == QIO_INVALID_SOCKET) ec = boost::asio::error::operation_aborted;
    if (ec) {
      const bool aborted = ec == boost::system::error_code{boost::asio::error::operation_aborted};
      service_->log().log(aborted ? spdlog::level::debug : spdlog::level::err, "async_accept wait_read ec={}",
                          ec.message());
      return;
    }
    Socket peer(peer_executor_);
    // The library leaves errno alone when nothing is queued.
    errno = 0;
    QIO_SOCKET s = qio_accept(impl_->qio_, nullptr, nullptr);
    if (s == QIO_INVALID_SOCKET) {
      int e = qio_errno();
      if (e == 0 || e == EAGAIN) {
        service_->log().debug("async_accept: no session queued, waiting again");
        IoExecutor io_ex = io_ex_;
        auto& service = *service_;
        auto& impl = *impl_;
        service.wait(impl, boost::asio::socket_base::wait_read, *this, io_ex);
        return;
      }
      ec = boost::system::error_code(e, boost::system::system_category());
    } else {
      // Registered with the peer's own context, which runs its handlers.
      peer.service().adopt(peer.implementation(), s, impl_->protocol, ec);
    }
    std::move(handler_)(ec, std::move(peer));
  }

 private:
  service_type* service_;
  typename service_type::implementation_type* impl_;
  peer_executor_type peer_executor_;
  Handler handler_;
  IoExecutor io_ex_;
};

template <class Protocol, class Op>
class quib_connect_wait_op {
 public:
  using service_type = quibio_socket_service<Protocol>;

  quib_connect_wait_op(service_type& service, typename service_type::implementation_type& impl, Op&& op)
      : service_(&service), impl_(&impl), op_(std::move(op)) {}

  void operator()(const boost::system::error_code& ec) {
    if (ec) {
      // The connect still completes: a lost handler would leave its session
      // connecting for ever.
      service_->log().error("async_connect signal_handler error={}", ec.message());
      op_.finish(ec);
      return;
    }
    if (impl_->qio_ == QIO_INVALID_SOCKET) {
      op_(boost::system::error_code{});
      return;
    }
    int status = 0;
    int length = sizeof status;
    qio_getsockopt(impl_->qio_, SOL_SOCKET, SO_ERROR, &status, &length);
    op_(boost::system::error_code(status, boost::system::system_category()));
  }

 private:
  service_type* service_;
  typename service_type::implementation_type* impl_;
  Op op_;
};

}  // namespace quibio::asio::detail
