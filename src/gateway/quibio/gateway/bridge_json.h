#pragma once
// JSON form of a bridge for the REST API: written for the list, get and
// create answers, read from the body of a create request. Only the id, the
// name and per end the protocol, ports, tls_enabled, bind address (and the
// forward hosts) travel; everything else keeps the defaults of a fresh
// BridgeConfig. Stateless; any thread.
// Outside input: request bodies, already parsed by nlohmann json.
#include <nlohmann/json.hpp>

#include "quibio/gateway/bridge_config.h"

namespace quibio::gateway {

namespace bridge_tags {
inline constexpr const char* ID_TAG = "id";
inline constexpr const char* NAME_TAG = "name";
inline constexpr const char* LOCAL_TAG = "local";
inline constexpr const char* FORWARD_TAG = "forward";
}  // namespace bridge_tags

// "quib", "tcp" or "udp"; an unknown value writes "quib".
void to_json(nlohmann::json& json, const Protocol& protocol);
// Exactly "quib", "tcp" or "udp" (case-sensitive). Any other value is
// logged and refused with std::invalid_argument "Unsupported protocol: <word>"
// (a value that is no string is named by its JSON text).
void from_json(const nlohmann::json& json, Protocol& protocol);

void to_json(nlohmann::json& json, const LocalAbutmentConfig& local);
void to_json(nlohmann::json& json, const ForwardAbutmentConfig& forward);
void to_json(nlohmann::json& json, const BridgeConfig& config);

// Readers fill records that start as freshly built ones. They throw
// nlohmann::json exceptions for a missing member or a wrong JSON type,
// std::invalid_argument for an unknown protocol word and std::runtime_error
// (from ParsePorts) for a port text it refuses.
void from_json(const nlohmann::json& json, LocalAbutmentConfig& local);
void from_json(const nlohmann::json& json, ForwardAbutmentConfig& forward);
void from_json(const nlohmann::json& json, BridgeConfig& config);

}  // namespace quibio::gateway
