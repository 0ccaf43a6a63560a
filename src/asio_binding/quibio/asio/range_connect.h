#pragma once
// Connecting one quib socket over a list of endpoints, in order, on the same
// library socket: a bind and the options set before the connect hold for
// every attempt. Each attempt starts the library's connect without blocking
// and waits for the descriptor to turn writable, then reads the session's
// status (SO_ERROR).
//
// Threads: runs on the socket's executor (the session's strand); the socket
// may be closed meanwhile, which ends the operation with operation_aborted.
// Outside input: none; endpoints come from the resolver.
#include <cstddef>
#include <utility>

#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "quibio/asio/quib_socket.h"

namespace quibio::asio {

template <class Protocol, class Executor, class EndpointSequence, class ConnectCondition, class Handler>
class range_connect_op {
 public:
  using socket_type = quib_socket<Protocol, Executor>;
  using endpoint_type = typename Protocol::endpoint;
  using iterator = typename EndpointSequence::const_iterator;

  range_connect_op(socket_type& socket, const EndpointSequence& endpoints, Handler&& handler)
      : socket_(&socket), endpoints_(endpoints), handler_(std::move(handler)) {}

  iterator begin() const { return endpoints_.begin(); }
  iterator end() const { return endpoints_.end(); }

  // A posted continuation, or an attempt's result.
  void operator()(const boost::system::error_code& ec) { process(ec, 0, begin(), end()); }

  // Ends the operation with `ec` and the default endpoint.
  void finish(const boost::system::error_code& ec) { std::move(handler_)(ec, endpoint_type()); }

  void process(boost::system::error_code ec, int start, iterator first, iterator last) {
    start_ = start;
    const auto size = static_cast<std::size_t>(last - first);
    if (start) {
      if (size == 0) {
        auto ex = socket_->get_executor();
        boost::asio::post(
            ex, boost::asio::detail::bind_handler(std::move(*this),
                                                  boost::system::error_code{boost::asio::error::not_found}));
        return;
      }
      attempt();
      return;
    }
    if (index_ >= size) {
      finish(ec);
      return;
    }
    if (!socket_->is_open()) {
      finish(boost::asio::error::operation_aborted);
      return;
    }
    if (!ec) {
      endpoint_type connected = endpoints_[index_];
      std::move(handler_)(ec, connected);
      return;
    }
    if (++index_ >= size) {
      finish(ec);
      return;
    }
    attempt();
  }

 private:
  void attempt() {
    const endpoint_type endpoint = endpoints_[index_];
    boost::system::error_code open_ec;
    // Only the first attempt may open the socket: later ones reuse it, with
    // its bind and options, whatever the endpoint's family.
    if (start_ && !socket_->is_open()) socket_->open(endpoint.protocol(), open_ec);
    socket_type* socket = socket_;
    typename socket_type::initiate_async_connect{}(std::move(*this), socket, endpoint, open_ec);
  }

  socket_type* socket_;
  EndpointSequence endpoints_;
  std::size_t index_ = 0;
  int start_ = 0;
  Handler handler_;
};

// Starts a range connect: (handler, &socket, endpoints, connect condition).
// The handler (const error_code&, const endpoint&) runs once, through the
// socket's executor and never inside this call: (success, the endpoint that
// connected), (not_found, default) for an empty list, (operation_aborted,
// default) when the socket has no library socket (closed meanwhile, or it
// could not be created), or the last attempt's error with the default
// endpoint. The condition is not consulted. Usable with async_initiate.
struct initiate_async_range_connect {
  template <class Handler, class Protocol, class Executor, class EndpointSequence, class ConnectCondition>
  void operator()(Handler&& handler, quib_socket<Protocol, Executor>* socket,
                  const EndpointSequence& endpoints, const ConnectCondition& /*condition*/) const {
    using op_type =
        range_connect_op<Protocol, Executor, EndpointSequence, ConnectCondition, std::decay_t<Handler>>;
    op_type op(*socket, endpoints, std::decay_t<Handler>(std::forward<Handler>(handler)));
    auto first = op.begin();
    auto last = op.end();
    op.process(boost::system::error_code{}, 1, first, last);
  }
};

}  // namespace quibio::asio
