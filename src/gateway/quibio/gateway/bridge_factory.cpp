// The factory's dispatch over (local, forward) transports and the one place
// the bridge and lane templates are instantiated: nine bridge classes, one
// per pair of quib, TCP and the UDP adapter.
#include "quibio/gateway/bridge_factory.h"

#include <stdexcept>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "quibio/adaptio/d2s/adapter.h"
#include "quibio/asio/quib.h"
#include "quibio/gateway/bridge_impl.h"
#include "quibio/gateway/quib_lane.h"

namespace quibio::gateway {
namespace {

using Datagram = adaptio::d2s::adapter<boost::asio::ip::udp>;
using Quib = quibio::asio::quib;

// Turns two protocol values known at run time into one BridgeImpl type fixed at compile time.
// DoCreateBridge picks the local transport and hands it as a template argument to CreateBridge,
// which picks the forward one. The configuration and metrics handler travel through as rvalue
// references and are consumed only by the bridge's constructor. The overload without names does
// its lookup first and then joins the same path.
bool IsKnown(Protocol protocol) {
  return protocol == Protocol::quib || protocol == Protocol::tcp || protocol == Protocol::udp;
}

template <class L>
std::unique_ptr<Bridge> CreateBridge(boost::asio::io_context& io, BridgeConfig&& config,
                                     MetricsHandler&& metrics_handler, const BridgeNames& names) {
  // The protocol can still be read here although the caller wrote std::move: that is only a cast,
  // and nothing is moved out until a case runs.
  switch (config.forward.protocol) {
    case Protocol::tcp:
      return std::make_unique<BridgeImpl<L, boost::asio::ip::tcp>>(io, std::move(config),
                                                                   std::move(metrics_handler), names);
    case Protocol::udp:
      return std::make_unique<BridgeImpl<L, Datagram>>(io, std::move(config), std::move(metrics_handler),
                                                       names);
    case Protocol::quib:
      return std::make_unique<BridgeImpl<L, Quib>>(io, std::move(config), std::move(metrics_handler), names);
  }
  throw std::logic_error("Unsupported forward Protocol");
}

}  // namespace

std::unique_ptr<Bridge> DoCreateBridge(boost::asio::io_context& io, BridgeConfig&& config,
                                       MetricsHandler&& metrics_handler, const BridgeNames& names) {
  // Both ends are checked before a bridge type is chosen, local first, so with two unknown values
  // the local one is reported.
  if (!IsKnown(config.local.protocol)) throw std::logic_error("Unsupported local Protocol");
  if (!IsKnown(config.forward.protocol)) throw std::logic_error("Unsupported forward Protocol");
  switch (config.local.protocol) {
    case Protocol::tcp:
      return CreateBridge<boost::asio::ip::tcp>(io, std::move(config), std::move(metrics_handler), names);
    case Protocol::udp:
      return CreateBridge<Datagram>(io, std::move(config), std::move(metrics_handler), names);
    case Protocol::quib: return CreateBridge<Quib>(io, std::move(config), std::move(metrics_handler), names);
  }
  throw std::logic_error("Unsupported local Protocol");
}

std::unique_ptr<Bridge> DoCreateBridge(boost::asio::io_context& io, BridgeConfig&& config,
                                       MetricsHandler&& metrics_handler) {
  // The lookup needs config whole, so it comes before the move. names may end with this call
  // because the bridge reads it only while being constructed.
  const BridgeNames names = LookUpBridgeNamesNow(io, {&config});
  return DoCreateBridge(io, std::move(config), std::move(metrics_handler), names);
}

}  // namespace quibio::gateway
