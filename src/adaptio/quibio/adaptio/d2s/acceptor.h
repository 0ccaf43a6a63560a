#pragma once
// The acceptor of a UDP lane: waits for the first datagram on the lane's
// port, adopts its sender as the lane's one peer by connecting the bound
// socket to it, and hands that socket (descriptor, port and queued
// datagrams) to the lane. Later accepts only log the limitation.
//
// Threads and lifetime, the idiom of every asynchronous object here: the
// acceptor's state is shared, every handler holds it (as a session's handlers
// hold shared_from_this), and accepts, cancels, the close and every completion
// run on the lane's strand (the executor given at construction), so the state
// needs no lock. Set-up runs on the thread that creates the bridge; deleting
// the acceptor while an accept waits only queues its close on the strand.
// Outside input: the first datagram's sender address (its bytes stay queued
// for the session and are not read here).
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <exception>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/executor.hpp>
#include <boost/asio/is_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "quibio/adaptio/d2s/socket.h"
#include "quibio/asio/format.h"

namespace adaptio::d2s {

template <class Protocol, class Executor = boost::asio::any_io_executor>
class acceptor {
 public:
  using executor_type = Executor;
  using protocol_type = Protocol;
  using endpoint_type = typename Protocol::endpoint;
  using socket_type = d2s::socket<Protocol, Executor>;

  static constexpr std::string_view labl = "d2s_acceptor";
  static constexpr std::string_view lm = "d2s_acceptor::async_accept";

  // Closed, on `executor` (the lane's strand).
  explicit acceptor(const Executor& executor) : state_(std::make_shared<State>(executor)) {
    state_->logger->debug("{}/1", labl);
  }

  acceptor(acceptor&&) noexcept = default;
  acceptor& operator=(acceptor&&) = delete;
  acceptor(const acceptor&) = delete;
  acceptor& operator=(const acceptor&) = delete;

  // Closes the socket unless it was handed out. When an accept is pending,
  // the close runs on the strand and its cancelled completion releases the
  // state.
  ~acceptor() {
    if (!state_) return;
    if (state_.use_count() == 1) return;  // nothing pending; the socket closes with the state
    const Executor executor = state_->executor;
    boost::asio::post(executor, [state = std::move(state_)] {
      boost::system::error_code ignored;
      if (state->socket.is_open()) state->socket.close(ignored);
    });
  }

  executor_type get_executor() const { return state_->executor; }

  // Throws boost::system::system_error ("open").
  void open(const Protocol& protocol) {
    state_->logger->debug("{}::open", labl);
    boost::system::error_code ec;
    state_->socket.open(protocol, ec);
    if (ec) throw boost::system::system_error(ec, "open");
  }

  // Passed to the socket: a system option throws ("set_option") when
  // refused; dgp_option is stored and cannot fail.
  template <class Option>
  void set_option(const Option& option) {
    state_->logger->debug("{}::set_option: value={}, name={}", labl, option.value(),
                          option.name(Protocol::v4()));
    state_->socket.set_option(option);
  }

  // Throws boost::system::system_error ("bind"), also when another socket
  // has the port: address reuse would let this one share it, and the system
  // would then give each datagram to only one of the two.
  void bind(const endpoint_type& endpoint) {
    state_->logger->trace("{}::bind", labl);
    state_->local = endpoint;
    boost::system::error_code ec;
    if (endpoint.port() != 0 && PortInUse(endpoint)) {
      throw boost::system::system_error(boost::asio::error::address_in_use, "bind");
    }
    state_->socket.bind(endpoint, ec);
    if (ec) throw boost::system::system_error(ec, "bind");
    // The port actually bound, for logs and for lanes bound to port 0.
    endpoint_type bound = state_->socket.local_endpoint(ec);
    if (!ec) state_->local = bound;
  }

  // Nothing to do for a datagram socket; kept so lanes drive every
  // acceptor alike.
  void listen() { state_->logger->debug("{}::listen", labl); }

  // Cancels a pending accept, on the lane's strand (inline when called
  // there). `ec` is always cleared.
  void cancel(boost::system::error_code& ec) {
    state_->logger->debug("{}::cancel(ec)", labl);
    ec.clear();
    boost::asio::dispatch(state_->executor, [state = state_] {
      boost::system::error_code ignored;
      if (state->socket.is_open()) state->socket.cancel(ignored);
    });
  }

  // Whether the socket is still here (bound and not handed out). Lane strand.
  bool is_open() const { return state_->socket.is_open(); }

  // The endpoint the socket was bound to (kept after the hand-over).
  endpoint_type local_endpoint() const { return state_->local; }

  // Waits for the first datagram, connects the socket to its sender and
  // calls `handler(success, socket)` on the lane's strand; the socket handed
  // over runs on `connection`, so its session has a strand of its own.
  // The handler is called at most once and never with an error: a
  // cancelled or failed wait, or a failed connect, is logged and drops it.
  // After the hand-over every call logs the one-peer limitation and drops
  // the handler. Lane strand only.
  template <class ConnectionExecutor, class Handler>
  requires(boost::asio::execution::is_executor<ConnectionExecutor>::value ||
           boost::asio::is_executor<ConnectionExecutor>::value) void async_accept(const ConnectionExecutor&
                                                                                      connection,
                                                                                  Handler&& handler) {
    auto& log = *state_->logger;
    log.debug("d2s_acceptor::async_accept");
    if (!state_->socket.is_open()) {
      log.warn("{}: UDP acceptor can only accept one connection (Limitation)", lm);
      return;
    }
    // MSG_PEEK leaves the whole datagram queued for the session's first read.
    state_->socket.async_receive_from(
        boost::asio::buffer(state_->peek), state_->remote, MSG_PEEK,
        [state = state_, connection = Executor(connection), handler = std::forward<Handler>(handler)](
            const boost::system::error_code& ec, std::size_t) mutable {
          Complete(*state, connection, ec, std::move(handler));
        });
  }

 private:
  struct State : Logger {
    explicit State(const Executor& executor) : executor(executor), socket(executor) {}
    using Logger::logger;

    Executor executor;                // the lane's strand
    socket_type socket;               // bound to `local`; moved out at the hand-over
    endpoint_type local;              // default IPv4 endpoint until bound
    endpoint_type remote;             // sender of the first datagram
    std::array<std::byte, 1> peek{};  // receives the first byte; never read
  };

  // Whether a socket bound without address reuse is refused the endpoint.
  bool PortInUse(const endpoint_type& endpoint) const {
    typename Protocol::socket probe(state_->executor);
    boost::system::error_code ec;
    probe.open(endpoint.protocol(), ec);
    if (!ec) probe.bind(endpoint, ec);
    return ec == boost::asio::error::address_in_use;
  }

  template <class Handler>
  static void Complete(State& state, const Executor& connection, const boost::system::error_code& ec,
                       Handler&& handler) {
    auto& log = *state.logger;
    log.trace("{}: completion", lm);
    if (ec) {
      if (ec == boost::asio::error::operation_aborted)
        log.debug("async_accept wait_read ec={}", ec.message());
      else
        log.error("async_accept wait_read ec={}", ec.message());
      return;
    }
    log.debug("Accepted! local={} remote={}", state.local, state.remote);
    // Makes the sender the destination of every send, and the only source
    // the system delivers to this socket from now on.
    boost::system::error_code error;
    state.socket.connect(state.remote, error);
    if (error) {
      log.error("{}: connect failed: {}", lm, error.message());
      return;
    }
    socket_type accepted(connection);
    accepted.take_over(state.socket, state.local.protocol(), error);
    if (error) {
      log.error("{}: hand-over failed: {}", lm, error.message());
      return;
    }
    accepted.receive_only_from(state.remote);
    try {
      std::move(handler)(boost::system::error_code(), std::move(accepted));
    } catch (const std::exception& e) {
      log.error("{}: except caught - {}", lm, e.what());
    } catch (...) {
      log.error("{}: except caught", lm);
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace adaptio::d2s
