#pragma once
// The quib transport as a bridge end: marks it as quib for the lane's session
// choice and sets up a quib lane's listening socket (the local end's DTLS
// material goes on it before it listens, and every accepted session inherits
// it). Include it wherever bridges or lanes over quib are instantiated.
//
// Threads: Configure runs on the thread that builds the bridge; accepts on the
// lane's strand. Outside input: the PEM files named by the local end, handed
// to the library unparsed.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include "quibio/adaptio/s2s/quib_transport.h"
#include "quibio/asio/logger.h"
#include "quibio/asio/quib.h"
#include "quibio/gateway/bridge.h"
#include "quibio/gateway/lane.h"

namespace quibio::gateway {

template <>
inline constexpr bool kIsQuib<quibio::asio::quib> = true;

template <>
struct LaneTransport<quibio::asio::quib> {
  using acceptor = quibio::asio::quib::acceptor;

  // Open, SO_REUSEADDR, the DTLS options when the local end has TLS, bind,
  // listen. Throws system_error ("open", "set_option", "bind", "listen") or
  // std::runtime_error "Could not properly open file: <path>".
  static void Configure(acceptor& a, const LocalAbutmentConfig& local,
                        const quibio::asio::quib::endpoint& ep) {
    a.open(ep.protocol());
    a.set_option(quibio::asio::reuse_address(true));
    // The listener takes its DTLS options when it starts listening.
    if (local.tls_enabled) adaptio::s2s::transport<quibio::asio::quib>::ApplyDtls(a, local);
    a.bind(ep);
    a.listen(128);
  }

  // A cancelled or failed wait ends the accept without a completion; the
  // bridge's Stop and Start arm a new one.
  template <class Handler>
  static void AsyncAccept(acceptor& a, boost::asio::any_io_executor connection, Handler&& handler) {
    a.async_accept(connection, std::forward<Handler>(handler));
  }

  // The transfer library closes the listener's UDP socket on its own
  // threads, once the sessions it accepted have ended: the share goes then.
  static void Close(std::optional<acceptor>& a, const boost::asio::any_io_executor&,
                    std::shared_ptr<void> hold, const std::string& name) {
    if (!a) return;
    a->async_close(PORT_RELEASE_LIMIT, [hold = std::move(hold), name](const boost::system::error_code& ec) {
      if (ec)
        quibio::asio::GetLogger("gateway")->warn("{}: listening port not released: {}", name, ec.message());
    });
    a.reset();
  }
};

}  // namespace quibio::gateway
