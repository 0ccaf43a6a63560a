#pragma once
// The bridge factory: picks the bridge class for the pair of the two ends'
// transports and builds it (configured, listening, not started).
// Called by the registry on the start-up thread, or on a loop thread once a
// REST request's names are looked up.
#include <memory>

#include <boost/asio/io_context.hpp>

#include "quibio/gateway/bridge.h"
#include "quibio/gateway/bridge_config.h"
#include "quibio/gateway/bridge_names.h"

namespace quibio::gateway {

// Chooses by local.protocol, then forward.protocol (quib, tcp, udp). An
// unknown value throws std::logic_error "Unsupported local Protocol" /
// "Unsupported forward Protocol". Configuration failures (a name that did
// not resolve, TLS or DTLS files, bind) propagate; nothing is created then.
// `names` holds the answers for BridgeNames::Of(config); nothing is looked
// up here.
std::unique_ptr<Bridge> DoCreateBridge(boost::asio::io_context& io, BridgeConfig&& config,
                                       MetricsHandler&& metrics_handler, const BridgeNames& names);

// The same, looking the names up first and waiting for them on the calling
// thread, which must run no loop's handlers.
std::unique_ptr<Bridge> DoCreateBridge(boost::asio::io_context& io, BridgeConfig&& config,
                                       MetricsHandler&& metrics_handler);

}  // namespace quibio::gateway
