#pragma once
// The bridge factory: picks the bridge class for the pair of the two ends'
// transports and builds it (configured, listening, not started).
// Called by the registry on the start-up thread or a REST handler thread.
#include <memory>

#include <boost/asio/io_context.hpp>

#include "quibio/gateway/bridge.h"
#include "quibio/gateway/bridge_config.h"

namespace quibio::gateway {

// Chooses by local.protocol, then forward.protocol (quib, tcp, udp). An
// unknown value throws std::logic_error "Unsupported local Protocol" /
// "Unsupported forward Protocol". Configuration failures (resolution, TLS or
// DTLS files, bind) propagate; nothing is created then.
std::unique_ptr<Bridge> DoCreateBridge(boost::asio::io_context& io, BridgeConfig&& config,
                                       MetricsHandler&& metrics_handler);

}  // namespace quibio::gateway
