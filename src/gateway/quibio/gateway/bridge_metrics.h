#pragma once
// Prometheus series of every bridge: bytes per side and direction, open
// sessions, sessions opened in all, and session errors, in one process-wide
// registry that the REST metrics route renders.
//
// Threads: the handler runs on any event-loop thread without a lock (each
// addition is an atomic update of an existing series); adding a bridge's
// series and collecting take the registry's own mutexes. Outside input: the
// bridge name (from gateway.toml or a REST request) becomes a label value,
// with bytes that are not UTF-8 replaced; the serializer escapes it.
#include <memory>
#include <string>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include "quibio/adaptio/s2s/session.h"
#include "quibio/gateway/bridge_config.h"

namespace quibio::gateway {

namespace gateway_tags {
inline constexpr const char* BRIDGE_TAG = "bridge";
}  // namespace gateway_tags

namespace metrics_tags {
inline constexpr const char* TYPE_TAG = "type";
inline constexpr const char* DIRECTION_TAG = "direction";
inline constexpr const char* DOWNSTREAM = "downstream";
inline constexpr const char* UPSTREAM = "upstream";
inline constexpr const char* SEND = "snd";
inline constexpr const char* RECEIVE = "rcv";
}  // namespace metrics_tags

// The registry and its four families exist from program start to exit; the
// families are owned by the registry. No other family is registered.
extern std::shared_ptr<prometheus::Registry> registry;
extern prometheus::Family<prometheus::Counter>& bytes_counter_family;
extern prometheus::Family<prometheus::Gauge>& active_sessions_gauge_family;
extern prometheus::Family<prometheus::Counter>& total_sessions_counter_family;
extern prometheus::Family<prometheus::Counter>& error_counter_family;

using adaptio::s2s::MetricsHandler;

// The seven series of one bridge; copies share the same series. Series are
// never removed: a bridge added again under the same name (and protocols)
// continues them.
struct BridgeMetrics {
  // Adds (or finds) the bridge's series; reads only the name and the two
  // sides' protocols.
  explicit BridgeMetrics(const BridgeConfig& config);

  // Adds `value` to the series of `metric`. Counters ignore negative values,
  // so -1 ActiveSessions lowers the gauge but not total_sessions.
  void Add(adaptio::s2s::Metric metric, long long value) const;

  prometheus::Counter& downstream_sent;
  prometheus::Counter& downstream_received;
  prometheus::Counter& upstream_sent;
  prometheus::Counter& upstream_received;
  prometheus::Gauge& active_sessions;
  prometheus::Counter& total_sessions;
  prometheus::Counter& errors;
};

// A session hook feeding the bridge's series; it owns its BridgeMetrics, so
// it stays valid after the bridge is gone.
MetricsHandler CreateMetricsHandler(const BridgeConfig& config);

// The whole registry in the Prometheus text format 0.0.4. Any thread.
std::string CollectMetrics();

}  // namespace quibio::gateway
