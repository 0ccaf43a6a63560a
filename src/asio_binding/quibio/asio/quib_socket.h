#pragma once
// quib_socket and quib_stream_socket: one transfer-library session as an I/O
// object of the event loop. Relay sessions use a quib_stream_socket as they
// use a TCP socket (and as the next layer of a TLS stream).
//
// Threads: not thread-safe; its owner serialises every call and completion
// through the socket's executor (the session's strand). Outside input: the
// peer's bytes, handed through unchanged.
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/io_object_impl.hpp>
#include <boost/asio/detail/throw_error.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "quibio.h"
#include "quibio/asio/quib_protocol.h"
#include "quibio/asio/quibio_socket_service.h"

namespace quibio::asio {

template <class Protocol, class Executor, class EndpointSequence, class ConnectCondition, class Handler>
class range_connect_op;

template <class Protocol, class Executor = boost::asio::any_io_executor>
class quib_socket {
 public:
  using executor_type = Executor;
  using protocol_type = Protocol;
  using endpoint_type = typename Protocol::endpoint;
  using service_type = detail::quibio_socket_service<Protocol>;
  using implementation_type = typename service_type::implementation_type;
  using native_handle_type = QIO_SOCKET;
  using lowest_layer_type = quib_socket;

  // A closed socket on `ex`.
  explicit quib_socket(const executor_type& ex) : impl_(0, ex) {}
  template <
      class ExecutionContext,
      std::enable_if_t<std::is_convertible_v<ExecutionContext&, boost::asio::execution_context&>, int> = 0>
  explicit quib_socket(ExecutionContext& context) : impl_(0, 0, context) {}

  // An open socket for the protocol's family; throws system_error "open".
  quib_socket(const executor_type& ex, const protocol_type& protocol) : impl_(0, ex) {
    open_or_throw(protocol);
  }
  template <
      class ExecutionContext,
      std::enable_if_t<std::is_convertible_v<ExecutionContext&, boost::asio::execution_context&>, int> = 0>
  quib_socket(ExecutionContext& context, const protocol_type& protocol) : impl_(0, 0, context) {
    open_or_throw(protocol);
  }

  // The source is left closed; destroying it does nothing.
  quib_socket(quib_socket&&) = default;
  quib_socket& operator=(quib_socket&&) = default;
  quib_socket(const quib_socket&) = delete;
  quib_socket& operator=(const quib_socket&) = delete;

  // Closes the library socket when it is still open.
  ~quib_socket() = default;

  executor_type get_executor() noexcept { return impl_.get_executor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }

  bool is_open() const { return impl_.get_service().is_open(impl_.get_implementation()); }
  // The library handle, QIO_INVALID_SOCKET when closed (for qio_shutdown,
  // qio_getsockopt and the like); the socket keeps owning it.
  native_handle_type native_handle() { return impl_.get_implementation().qio_; }

  // Binds the library socket's UDP endpoint (address length 16 for IPv4, 28
  // for IPv6). Throws system_error "bind"; a failure without an error number
  // is still one (EIO).
  void bind(const endpoint_type& endpoint) {
    boost::system::error_code ec;
    bind(endpoint, ec);
    boost::asio::detail::throw_error(ec, "bind");
  }
  void bind(const endpoint_type& endpoint, boost::system::error_code& ec) {
    ec = {};
    const unsigned length = endpoint.protocol().family() == AF_INET ? 16 : 28;
    if (qio_bind(native_handle(), endpoint.data(), length) != 0) {
      ec = detail::LibraryError(qio_errno());
    }
  }

  // Passes the option's level, name and bytes to qio_setsockopt; a nonzero
  // answer (the error number itself) throws system_error "set_option".
  template <class SettableOption>
  void set_option(const SettableOption& option) {
    boost::system::error_code ec;
    set_option(option, ec);
    boost::asio::detail::throw_error(ec, "set_option");
  }
  template <class SettableOption>
  void set_option(const SettableOption& option, boost::system::error_code& ec) {
    const auto& protocol = impl_.get_implementation().protocol;
    int r = qio_setsockopt(native_handle(), option.level(protocol), option.name(protocol),
                           option.data(protocol), static_cast<unsigned>(option.size(protocol)));
    ec =
        r == 0 ? boost::system::error_code{} : boost::system::error_code(r, boost::system::system_category());
  }

  // Reads an option back through qio_getsockopt; throws system_error
  // "get_option" with the library's answer.
  template <class GettableOption>
  void get_option(GettableOption& option) {
    boost::system::error_code ec;
    get_option(option, ec);
    boost::asio::detail::throw_error(ec, "get_option");
  }
  template <class GettableOption>
  void get_option(GettableOption& option, boost::system::error_code& ec) {
    const auto& protocol = impl_.get_implementation().protocol;
    int length = static_cast<int>(option.size(protocol));
    int r = qio_getsockopt(native_handle(), option.level(protocol), option.name(protocol),
                           option.data(protocol), &length);
    if (r != 0) {
      ec = boost::system::error_code(r, boost::system::system_category());
      return;
    }
    ec = {};
    option.resize(protocol, static_cast<std::size_t>(length));
  }

  // Aborts the waits (operation_aborted), deregisters the descriptor and
  // closes the library socket. Never reports an error.
  void close() {
    boost::system::error_code ignored;
    impl_.get_service().close(impl_.get_implementation(), ignored);
  }
  void close(boost::system::error_code& ec) {
    ec = {};
    impl_.get_service().close(impl_.get_implementation(), ec);
  }

  // One connect attempt to `endpoint`, opening the socket for the endpoint's
  // family first when it is closed. The library's connect is started without
  // blocking; the handler (error_code) runs once through the socket's
  // executor, never inside this call: success once the session is
  // established, the library's reason for a failed attempt (the socket stays
  // usable for another, with its bind and options), or operation_aborted
  // when the socket was closed meanwhile.
  template <class ConnectToken>
  auto async_connect(const endpoint_type& endpoint, ConnectToken&& token) {
    return boost::asio::async_initiate<ConnectToken, void(boost::system::error_code)>(
        initiate_single_connect{this}, token, endpoint);
  }

  // One connect attempt of a range connect: posts `op` with the error left by
  // opening the socket, or starts the library's connect to `endpoint`.
  struct initiate_async_connect {
    template <class Op>
    void operator()(Op&& op, quib_socket* self, const endpoint_type& endpoint,
                    const boost::system::error_code& open_ec) const {
      if (open_ec) {
        boost::asio::post(self->get_executor(),
                          boost::asio::detail::bind_handler(std::forward<Op>(op), open_ec));
        return;
      }
      std::decay_t<Op> moved(std::forward<Op>(op));
      self->impl_.get_service().async_connect(self->impl_.get_implementation(), endpoint, moved,
                                              self->impl_.get_executor());
    }
  };

 protected:
  // Adapts a plain connect handler to what the service's connect wait calls.
  template <class Handler>
  struct single_connect_op {
    quib_socket* socket;
    Handler handler;

    void operator()(boost::system::error_code ec) {
      // The wait ends successfully also when a close came after readiness.
      if (!ec && !socket->is_open()) ec = boost::asio::error::operation_aborted;
      std::move(handler)(ec);
    }
    void finish(const boost::system::error_code& ec) { std::move(handler)(ec); }
  };

  struct initiate_single_connect {
    quib_socket* self;
    using executor_type = Executor;
    executor_type get_executor() const noexcept { return self->get_executor(); }

    template <class Handler>
    void operator()(Handler&& handler, const endpoint_type& endpoint) const {
      boost::system::error_code open_ec;
      if (!self->is_open()) self->open(endpoint.protocol(), open_ec);
      single_connect_op<std::decay_t<Handler>> op{self, std::forward<Handler>(handler)};
      initiate_async_connect{}(std::move(op), self, endpoint, open_ec);
    }
  };

  template <class, class, class, class>
  friend class detail::quib_accept_op;
  template <class, class, class, class, class>
  friend class range_connect_op;

  implementation_type& implementation() { return impl_.get_implementation(); }
  // The service of the socket's own execution context, which may differ from
  // the acceptor's: its reactor is the one that must watch the socket.
  auto& service() { return impl_.get_service(); }

  // Opens a closed socket for a range connect; the error is the caller's.
  void open(const protocol_type& protocol, boost::system::error_code& ec) {
    impl_.get_service().open(impl_.get_implementation(), protocol, ec);
  }

  void open_or_throw(const protocol_type& protocol) {
    boost::system::error_code ec;
    open(protocol, ec);
    boost::asio::detail::throw_error(ec, "open");
  }

  boost::asio::detail::io_object_impl<service_type, Executor> impl_;
};

template <class Protocol, class Executor = boost::asio::any_io_executor>
class quib_stream_socket : public quib_socket<Protocol, Executor> {
  using base = quib_socket<Protocol, Executor>;

 public:
  using typename base::endpoint_type;
  using typename base::executor_type;
  using typename base::protocol_type;

  template <class Executor1>
  struct rebind_executor {
    using other = quib_stream_socket<Protocol, Executor1>;
  };

  // Closed; the accept builds its new sockets this way.
  explicit quib_stream_socket(const executor_type& ex) : base(ex) {}
  template <
      class ExecutionContext,
      std::enable_if_t<std::is_convertible_v<ExecutionContext&, boost::asio::execution_context&>, int> = 0>
  explicit quib_stream_socket(ExecutionContext& context) : base(context) {}
  // Open for the protocol's family; throws system_error "open".
  quib_stream_socket(const executor_type& ex, const protocol_type& protocol) : base(ex, protocol) {}
  template <
      class ExecutionContext,
      std::enable_if_t<std::is_convertible_v<ExecutionContext&, boost::asio::execution_context&>, int> = 0>
  quib_stream_socket(ExecutionContext& context, const protocol_type& protocol) : base(context, protocol) {}

  quib_stream_socket(quib_stream_socket&&) = default;
  quib_stream_socket& operator=(quib_stream_socket&&) = default;

  // Reads what the library holds, up to the buffer's size, once the
  // descriptor is readable. Completion (error_code, std::size_t) through the
  // socket's executor, never inside this call; the buffer must outlive it.
  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
        initiate_async_receive{this}, token, buffers);
  }

  // Hands the buffer to the library as one piece once the descriptor is
  // writable. Completion (error_code, std::size_t) through the socket's
  // executor, never inside this call; the buffer must outlive it.
  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return boost::asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
        initiate_async_send{this}, token, buffers);
  }

 private:
  struct initiate_async_receive {
    quib_stream_socket* self;
    using executor_type = Executor;
    executor_type get_executor() const noexcept { return self->get_executor(); }

    template <class Handler, class MutableBufferSequence>
    void operator()(Handler&& handler, const MutableBufferSequence& buffers) const {
      std::decay_t<Handler> h(std::forward<Handler>(handler));
      self->impl_.get_service().async_receive(self->impl_.get_implementation(), buffers, 0, h,
                                              self->impl_.get_executor());
    }
  };

  struct initiate_async_send {
    quib_stream_socket* self;
    using executor_type = Executor;
    executor_type get_executor() const noexcept { return self->get_executor(); }

    template <class Handler, class ConstBufferSequence>
    void operator()(Handler&& handler, const ConstBufferSequence& buffers) const {
      std::decay_t<Handler> h(std::forward<Handler>(handler));
      self->impl_.get_service().async_send(self->impl_.get_implementation(), buffers, 0, h,
                                           self->impl_.get_executor());
    }
  };
};

}  // namespace quibio::asio
