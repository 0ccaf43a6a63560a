#pragma once
// Fills the TLS context of a bridge end whose transport is TCP (or UDP) from
// the end's configuration: certificate chain, private key, CA locations,
// cipher list and the peer-verification policy. Runs on the thread that
// constructs the bridge, before any session shares the context.
// Outside input: the PEM files named in the configuration.
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "quibio/gateway/bridge_config.h"
#include "quibio/gateway/config_errors.h"

namespace quibio::gateway {

// Server side: also demands and verifies a client certificate.
void LoadTLSContext(boost::asio::ssl::context& context, const LocalAbutmentConfig& local,
                    const std::string& name);

// Client side: verifies the server's certificate and, with
// host_verify_enabled, its name against the first forward host.
void LoadTLSContext(boost::asio::ssl::context& context, const ForwardAbutmentConfig& forward,
                    const std::string& name);

// Chain, key, default and configured CA locations, cipher list. Loading
// failures throw boost::system::system_error; a refused cipher list throws
// std::runtime_error "Could not set cipher list: <list>".
void LoadBaseTLSContext(boost::asio::ssl::context& context, const AbutmentConfig& end,
                        const std::string& name, AbutmentType type);

}  // namespace quibio::gateway
