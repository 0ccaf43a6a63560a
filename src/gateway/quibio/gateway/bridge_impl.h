#pragma once
// The bridge of one (local, forward) transport pair: takes its local bind
// address (and the forward one, when set) from the answers looked up before,
// logs the bridge line, loads the TLS contexts its sessions use and opens one
// lane per local port.
//
// Threads: built on the caller's thread (start-up, or a loop thread once a
// REST request's names are back); it looks no name up itself. Start and Stop
// reach the lanes, which hand the actual accept and cancel to their strands.
//
// Outside input: the bridge configuration (file or REST API), already passed
// through ValidateBridgeConfig: names are looked up, TLS files loaded.
#include <cassert>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "quibio/asio/logger.h"
#include "quibio/gateway/bridge.h"
#include "quibio/gateway/bridge_config_checks.h"
#include "quibio/gateway/bridge_names.h"
#include "quibio/gateway/config_errors.h"
#include "quibio/gateway/lane.h"
#include "quibio/gateway/logger.h"
#include "quibio/gateway/self_forward.h"
#include "quibio/gateway/tls_context.h"

namespace quibio::gateway {

// "8000" for one port, "first-last" for more (also when not contiguous).
inline std::string PortsText(const std::vector<std::uint16_t>& ports) {
  if (ports.empty()) return {};
  if (ports.size() == 1) return std::to_string(ports.front());
  return fmt::format("{}-{}", ports.front(), ports.back());
}

// "TCP", "TCP+tls", ...
inline std::string ProtocolText(const AbutmentConfig& end) {
  return fmt::format("{}{}", end.protocol, end.tls_enabled ? "+tls" : "");
}

template <class L, class F>
class BridgeImpl : public Bridge, private Logger {
 public:
  // `names` holds the answers for BridgeNames::Of(config).
  BridgeImpl(boost::asio::io_context& io, BridgeConfig&& config, MetricsHandler&& metrics_handler,
             const BridgeNames& names)
      : Bridge(std::move(config), std::move(metrics_handler)),
        Logger(quibio::asio::GetLogger("gateway")),
        forward_context_(boost::asio::ssl::context::tlsv13_client),
        local_context_(boost::asio::ssl::context::tlsv13_server) {
    Configure(io, names);
  }

  ~BridgeImpl() override {
    while (!lanes_.empty()) lanes_.pop_back();
  }

  boost::asio::ssl::context& forward_context() { return forward_context_; }
  boost::asio::ssl::context& local_context() { return local_context_; }
  const std::vector<Lane<L, F>>& lanes() const { return lanes_; }

  // Logs "<name>: <address>:<ports> <local proto> -> <forward proto> [<hosts>]:<ports>".
  void LogBridgeInfo(const typename L::endpoint& local_endpoint) {
    const BridgeConfig& c = config();
    std::string hosts;
    for (const auto& host : c.forward.hosts) {
      if (!hosts.empty()) hosts += ", ";
      hosts += host;
    }
    logger_->info("{}: {}:{} {:>9} -> {:<9} [{}]:{}", name(), local_endpoint.address().to_string(),
                  PortsText(c.local.ports), ProtocolText(c.local), ProtocolText(c.forward), hosts,
                  PortsText(c.forward.ports));
  }

 protected:
  void DoStart() override {
    for (auto& lane : lanes_) lane.Start();
  }
  void DoStop() override {
    for (auto& lane : lanes_) lane.Stop();
  }

 private:
  void Configure(boost::asio::io_context& io, const BridgeNames& names) {
    const BridgeConfig& c = config();
    // ValidateBridgeConfig refused TLS on a UDP end: no TLS stream is ever
    // layered over a datagram socket.
    assert(!(kIsDatagram<L> && c.local.tls_enabled) && !(kIsDatagram<F> && c.forward.tls_enabled));
    // ParsePorts never yields an empty list, but a caller that builds the
    // configuration itself can hand one in; everything below reads ports[0].
    if (c.local.ports.empty()) {
      throw ValidationException(name(), AbutmentType::local, abutment_tags::PORT_TAG,
                                "has to name at least one port");
    }
    if (c.forward.ports.empty()) {
      throw ValidationException(name(), AbutmentType::forward, abutment_tags::PORT_TAG,
                                "has to name at least one port");
    }

    const auto local = names.Find(c.local.bind_address, BridgeNames::HintsOf(c.local.protocol));
    if (local->error) {
      std::string text = fmt::format("{}: {}. local.bind_address={} local.port={}", name(),
                                     local->error.message(), c.local.bind_address, c.local.ports[0]);
      spdlog::default_logger_raw()->error(text);
      throw std::runtime_error(text);
    }
    const typename L::endpoint local_endpoint(local->addresses.front(), c.local.ports[0]);

    std::optional<typename F::endpoint> forward_bind_endpoint;
    if (c.forward.bind_address) {
      const auto bind = names.Find(*c.forward.bind_address, BridgeNames::HintsOf(c.forward.protocol));
      if (bind->error) {
        std::string text = fmt::format("{}: {}. forward.bind_address={}", name(), bind->error.message(),
                                       *c.forward.bind_address);
        spdlog::default_logger_raw()->error(text);
        throw std::runtime_error(text);
      }
      forward_bind_endpoint.emplace(bind->addresses.front(), 0);
    }

    LogBridgeInfo(local_endpoint);

    // A quib end is protected by DTLS inside the transfer library instead.
    const bool local_tls_stream = c.local.tls_enabled && !kIsQuib<L>;
    if (local_tls_stream) LoadTLSContext(local_context_, c.local, name());
    // Wherever a TLS client stream is built over the forward end (also over
    // quib, when the local end is TLS too) it verifies its peer.
    if (c.forward.tls_enabled && (!kIsQuib<F> || local_tls_stream)) {
      LoadTLSContext(forward_context_, c.forward, name());
    }

    RefuseSelfForward(names, local_endpoint);

    lanes_.reserve(c.local.ports.size());
    std::size_t forward_index = 0;
    for (const std::uint16_t port : c.local.ports) {
      typename L::endpoint lane_endpoint = local_endpoint;
      lane_endpoint.port(port);
      lanes_.emplace_back(this, io, lane_endpoint, forward_bind_endpoint, c.forward.ports[forward_index]);
      if (forward_index + 1 < c.forward.ports.size()) ++forward_index;
    }
  }

  // Refuses a bridge any of whose lanes would forward into one of its own
  // listening endpoints (same transport on both ends). Forward hosts that did
  // not resolve are left to the per-connection lookups.
  void RefuseSelfForward(const BridgeNames& names, const typename L::endpoint& local_endpoint) {
    if constexpr (std::is_same_v<typename L::endpoint, typename F::endpoint>) {
      const BridgeConfig& c = config();
      std::size_t forward_index = 0;
      for (const std::uint16_t port : c.local.ports) {
        const std::uint16_t forward_port = c.forward.ports[forward_index];
        if (forward_index + 1 < c.forward.ports.size()) ++forward_index;
        for (const auto& host : c.forward.hosts) {
          const auto answer = names.Find(host, BridgeNames::HintsOf(c.forward.protocol));
          for (const auto& address : answer->addresses) {
            if (!ReachesListener(local_endpoint.address(), port, address, forward_port)) continue;
            typename L::endpoint listener = local_endpoint;
            listener.port(port);
            const typename F::endpoint target(address, forward_port);
            std::string text = fmt::format(
                "{}: forward endpoint {} (forward.host={}) is the bridge's own listening endpoint {}", name(),
                target, host, listener);
            spdlog::default_logger_raw()->error(text);
            throw std::invalid_argument(text);
          }
        }
      }
    }
  }

  boost::asio::ssl::context forward_context_;
  boost::asio::ssl::context local_context_;
  // Filled once in Configure and never changed: lanes' addresses stay put.
  std::vector<Lane<L, F>> lanes_;
};

}  // namespace quibio::gateway
