// The process-wide Prometheus registry and the per-bridge series. Static
// initialisation builds the registry and its families before main runs.
#include "quibio/gateway/bridge_metrics.h"

#include <algorithm>

#include <prometheus/text_serializer.h>

#include "tv_utf8.h"

namespace quibio::gateway {

// Keeps traffic, session and error figures per bridge and renders them as Prometheus text.
// CreateMetricsHandler builds a BridgeMetrics, which asks the families for the bridge's labelled
// series, and the handler it returns passes each event to Add. CollectMetrics serializes what the
// shared registry holds, for all bridges together. The registry owns families and series, so the
// references kept here depend on it staying alive.
std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();

// Must stay below registry: statics of one file are initialised from top to bottom, and Register
// needs the object that pointer holds.
prometheus::Family<prometheus::Counter>& bytes_counter_family = prometheus::BuildCounter()
                                                                    .Name("quibio_gateway_bytes_observed")
                                                                    .Help("Number of bytes observed")
                                                                    .Register(*registry);

prometheus::Family<prometheus::Gauge>& active_sessions_gauge_family =
    prometheus::BuildGauge()
        .Name("quibio_gateway_active_sessions")
        .Help("Number of active sessions")
        .Register(*registry);

prometheus::Family<prometheus::Counter>& total_sessions_counter_family =
    prometheus::BuildCounter()
        .Name("quibio_gateway_total_sessions")
        .Help("Number of total sessions")
        .Register(*registry);

prometheus::Family<prometheus::Counter>& error_counter_family = prometheus::BuildCounter()
                                                                    .Name("quibio_gateway_errors")
                                                                    .Help("Number of errors observed")
                                                                    .Register(*registry);

namespace {

// The bridge label: the name with every byte sequence that is not UTF-8
// written as U+FFFD. Names from the configuration file are taken byte for
// byte, and a label value that is not UTF-8 fails a scraper's whole scrape.
// The platform's replacement stops at a NUL, which a name may hold: each
// run between NULs goes through it.
std::string BridgeLabel(const BridgeConfig& config) {
  const std::string& name = config.name;
  std::string label;
  for (std::size_t at = 0;;) {
    // Without a further NUL find gives npos, which min turns into the end of the name. For the
    // three bytes a, NUL, b the runs are 0 to 1 and 2 to 3; a trailing NUL leaves an empty last
    // run and is kept.
    const std::size_t end = std::min(name.find('\0', at), name.size());
    const std::string run = name.substr(at, end - at);
    // U+FFFD takes three bytes in UTF-8 and one more is for the terminator, so a run of 4 bytes
    // gets 13.
    std::string out(3 * run.size() + 1, '\0');  // each bad byte at most one U+FFFD
    std::size_t size = out.size();
    tv_utf8_replace_invalid_sequence(out.data(), run.c_str(), &size, nullptr, 0);
    label.append(out, 0, size);
    if (end == name.size()) return label;
    label.push_back('\0');
    at = end + 1;
  }
}

prometheus::Counter& Bytes(const BridgeConfig& config, Protocol protocol, const char* type,
                           const char* direction) {
  // Add returns the existing series when the labels are already known, so bridges with the same
  // label and protocol count into one series.
  return bytes_counter_family.Add({{gateway_tags::BRIDGE_TAG, BridgeLabel(config)},
                                   {"protocol", std::string(ToString(protocol))},
                                   {metrics_tags::TYPE_TAG, type},
                                   {metrics_tags::DIRECTION_TAG, direction}});
}

}  // namespace

// Downstream series carry the local end's protocol and upstream ones the forward end's: a tcp to
// quib bridge has two of each. Sessions and errors are labelled by bridge alone.
BridgeMetrics::BridgeMetrics(const BridgeConfig& config)
    : downstream_sent(Bytes(config, config.local.protocol, metrics_tags::DOWNSTREAM, metrics_tags::SEND)),
      downstream_received(
          Bytes(config, config.local.protocol, metrics_tags::DOWNSTREAM, metrics_tags::RECEIVE)),
      upstream_sent(Bytes(config, config.forward.protocol, metrics_tags::UPSTREAM, metrics_tags::SEND)),
      upstream_received(
          Bytes(config, config.forward.protocol, metrics_tags::UPSTREAM, metrics_tags::RECEIVE)),
      active_sessions(active_sessions_gauge_family.Add({{gateway_tags::BRIDGE_TAG, BridgeLabel(config)}})),
      total_sessions(total_sessions_counter_family.Add({{gateway_tags::BRIDGE_TAG, BridgeLabel(config)}})),
      errors(error_counter_family.Add({{gateway_tags::BRIDGE_TAG, BridgeLabel(config)}})) {}

void BridgeMetrics::Add(adaptio::s2s::Metric metric, long long value) const {
  using adaptio::s2s::Metric;
  const auto v = static_cast<double>(value);
  switch (metric) {
    case Metric::DownstreamSent: downstream_sent.Increment(v); break;
    case Metric::DownstreamReceived: downstream_received.Increment(v); break;
    case Metric::UpstreamSent: upstream_sent.Increment(v); break;
    case Metric::UpstreamReceived: upstream_received.Increment(v); break;
    case Metric::ActiveSessions:
      // One event feeds both. A counter ignores negative amounts, so +1, +1, -1 leaves the gauge
      // at 1 and the total at 2.
      active_sessions.Increment(v);
      total_sessions.Increment(v);
      break;
    case Metric::Errors: errors.Increment(v); break;
  }
}

MetricsHandler CreateMetricsHandler(const BridgeConfig& config) {
  // The metrics are built once and captured by value, so no event repeats the label work and
  // config need not outlive this call.
  return [metrics = BridgeMetrics(config)](const std::shared_ptr<adaptio::s2s::Session>&,
                                           adaptio::s2s::Metric metric,
                                           long long value) { metrics.Add(metric, value); };
}

std::string CollectMetrics() {
  static const prometheus::TextSerializer serializer;
  return serializer.Serialize(registry->Collect());
}

}  // namespace quibio::gateway
