#pragma once
// quib_socket_acceptor: a listening library socket on the event loop. A lane
// opens it, sets its options (DTLS material before listen), binds, listens
// and then accepts one library session at a time; async_close lets it know
// when the library has let go of the UDP port.
//
// Threads: not thread-safe; used from its lane's strand (cancel may come from
// the thread that stops the bridge). Outside input: none parsed here.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/io_object_impl.hpp>
#include <boost/asio/detail/throw_error.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "quibio.h"
#include "quibio/asio/quib_protocol.h"
#include "quibio/asio/quib_socket.h"
#include "quibio/asio/quibio_socket_service.h"

namespace quibio::asio {

template <class Protocol, class Executor = boost::asio::any_io_executor>
class quib_socket_acceptor {
 public:
  using executor_type = Executor;
  using protocol_type = Protocol;
  using endpoint_type = typename Protocol::endpoint;
  using service_type = detail::quibio_socket_service<Protocol>;
  using implementation_type = typename service_type::implementation_type;
  using native_handle_type = QIO_SOCKET;
  using socket_type = quib_stream_socket<Protocol, Executor>;

  // A closed acceptor on `ex`.
  explicit quib_socket_acceptor(const executor_type& ex) : impl_(0, ex) {}
  template <
      class ExecutionContext,
      std::enable_if_t<std::is_convertible_v<ExecutionContext&, boost::asio::execution_context&>, int> = 0>
  explicit quib_socket_acceptor(ExecutionContext& context) : impl_(0, 0, context) {}

  quib_socket_acceptor(quib_socket_acceptor&&) = default;
  quib_socket_acceptor& operator=(quib_socket_acceptor&&) = default;
  quib_socket_acceptor(const quib_socket_acceptor&) = delete;
  quib_socket_acceptor& operator=(const quib_socket_acceptor&) = delete;

  // Closes the library socket when it is still open.
  ~quib_socket_acceptor() = default;

  executor_type get_executor() noexcept { return impl_.get_executor(); }
  bool is_open() const { return impl_.get_service().is_open(impl_.get_implementation()); }
  native_handle_type native_handle() { return impl_.get_implementation().qio_; }

  // Creates the library socket for the protocol's family; throws
  // system_error "open".
  void open(const protocol_type& protocol = protocol_type::v4()) {
    boost::system::error_code ec;
    open(protocol, ec);
    boost::asio::detail::throw_error(ec, "open");
  }
  void open(const protocol_type& protocol, boost::system::error_code& ec) {
    impl_.get_service().open(impl_.get_implementation(), protocol, ec);
  }

  // As quib_socket::set_option: throws system_error "set_option".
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

  // As quib_socket::bind: throws system_error "bind".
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

  // Makes the bound socket a listener; it takes its DTLS options now. The
  // backlog is not used (the library keeps its own accept list). Throws
  // system_error "listen"; a failure without an error number is still one.
  void listen(int backlog = 128) {
    boost::system::error_code ec;
    listen(backlog, ec);
    boost::asio::detail::throw_error(ec, "listen");
  }
  void listen(int /*backlog*/, boost::system::error_code& ec) {
    ec = {};
    if (qio_listen(native_handle()) != 0) ec = detail::LibraryError(qio_errno());
  }

  // The local address of the library socket's UDP endpoint.
  endpoint_type local_endpoint() const {
    boost::system::error_code ec;
    endpoint_type endpoint = local_endpoint(ec);
    boost::asio::detail::throw_error(ec, "local_endpoint");
    return endpoint;
  }
  endpoint_type local_endpoint(boost::system::error_code& ec) const {
    endpoint_type endpoint;
    unsigned length = static_cast<unsigned>(endpoint.capacity());
    int r = qio_getname(impl_.get_implementation().qio_, endpoint.data(), &length);
    ec =
        r == 0 ? boost::system::error_code{} : boost::system::error_code(r, boost::system::system_category());
    if (r == 0) endpoint.resize(length);
    return endpoint;
  }

  // Aborts a pending accept (which then ends without calling its handler);
  // bad_descriptor when no descriptor is registered. The acceptor stays open.
  boost::system::error_code cancel(boost::system::error_code& ec) {
    return impl_.get_service().cancel(impl_.get_implementation(), ec);
  }

  // Aborts the waits, deregisters the descriptor and closes the library
  // socket. Never reports an error.
  void close() {
    boost::system::error_code ignored;
    impl_.get_service().close(impl_.get_implementation(), ignored);
  }

  // Closes as close() does, then completes once the library has disposed of
  // the listener, so that its UDP port can be bound again; that waits for
  // the sessions it accepted to end as well. The handler (error_code) runs
  // through the acceptor's executor, never inside this call: success (at
  // once for an acceptor without a library socket, which holds no port),
  // timed_out when `limit` passed first, or the errno of a disposal that
  // cannot be watched (the port may then still be held). Not called when the
  // event loop goes away first. The acceptor may be destroyed meanwhile.
  template <class Handler>
  void async_close(std::chrono::milliseconds limit, Handler&& handler) {
    const bool held = is_open();
    const int fd = impl_.get_service().close_watching_disposal(impl_.get_implementation());
    const int error = held && fd < 0 ? errno : 0;
    auto watch = std::make_shared<disposal_watch<std::decay_t<Handler>>>(
        impl_.get_executor(), fd, std::chrono::steady_clock::now() + limit, std::forward<Handler>(handler));
    boost::asio::post(impl_.get_executor(), [watch, error, held] {
      if (!held) {
        watch->finish({});
      } else if (error != 0) {
        watch->finish(boost::system::error_code(error, boost::system::system_category()));
      } else {
        watch->check();
      }
    });
  }

  // Accepts one session as an open socket_type running on `peer_executor`
  // (the caller's strand). Completion (error_code, socket_type) through the
  // acceptor's executor, never inside this call. A failed wait (cancel,
  // close) ends the operation without a completion.
  template <class PeerExecutor, class AcceptToken>
  auto async_accept(const PeerExecutor& peer_executor, AcceptToken&& token) {
    return boost::asio::async_initiate<AcceptToken, void(boost::system::error_code, socket_type)>(
        initiate_async_accept{this}, token, peer_executor);
  }

 private:
  struct initiate_async_accept {
    quib_socket_acceptor* self;
    using executor_type = Executor;
    executor_type get_executor() const noexcept { return self->get_executor(); }

    template <class Handler, class PeerExecutor>
    void operator()(Handler&& handler, const PeerExecutor& peer_executor) const {
      std::decay_t<Handler> h(std::forward<Handler>(handler));
      self->impl_.get_service().template async_move_accept<socket_type>(
          self->impl_.get_implementation(), peer_executor, nullptr, h, self->impl_.get_executor());
    }
  };

  // The wait behind async_close: polls the copied readiness descriptor for
  // hang-up every few milliseconds (the library gives no other sign).
  template <class Handler>
  struct disposal_watch : std::enable_shared_from_this<disposal_watch<Handler>> {
    static constexpr std::chrono::milliseconds interval{5};

    disposal_watch(const Executor& executor, int descriptor, std::chrono::steady_clock::time_point end,
                   Handler&& h)
        : timer(executor), fd(descriptor), deadline(end), handler(std::move(h)) {}
    ~disposal_watch() {
      if (fd >= 0) ::close(fd);
    }

    void check() {
      // Hang-up is reported whatever events are asked for; readability
      // (the library's markers) must not count.
      pollfd p{fd, 0, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return finish({});
      if (std::chrono::steady_clock::now() >= deadline) return finish(boost::asio::error::timed_out);
      timer.expires_after(interval);
      timer.async_wait([self = this->shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) self->check();
      });
    }

    void finish(const boost::system::error_code& ec) { std::move(handler)(ec); }

    boost::asio::steady_timer timer;
    int fd;
    std::chrono::steady_clock::time_point deadline;
    Handler handler;
  };

  boost::asio::detail::io_object_impl<service_type, Executor> impl_;
};

}  // namespace quibio::asio
