// JSON conversions of bridge configurations (their cross-field rules are
// ValidateBridgeConfig's). Stateless; runs on REST handler threads. Outside
// input: JSON request bodies.
#include "quibio/gateway/bridge_json.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "quibio/gateway/bridge_config_checks.h"
#include "quibio/gateway/config_errors.h"
#include "quibio/gateway/ports.h"

namespace quibio::gateway {

using nlohmann::json;

// Converts bridge records through to_json and from_json overloads that nlohmann finds by argument
// type, so a BridgeConfig pulls in its ends and each end its protocol. WriteCommon and ReadCommon
// handle the members both ends share. The two directions differ in form: ports are written as a
// list but read as text for ParsePorts, and hosts are written as a list but read as one string or
// a list.
void to_json(json& j, const Protocol& protocol) {
  switch (protocol) {
    case Protocol::tcp: j = "tcp"; return;
    case Protocol::udp: j = "udp"; return;
    case Protocol::quib: break;
  }
  j = "quib";
}

void from_json(const json& j, Protocol& protocol) {
  // Comparing with a literal also works for a value that is no string; it is just unequal, so 5 or
  // null falls through to the throw.
  if (j == "quib") {
    protocol = Protocol::quib;
  } else if (j == "tcp") {
    protocol = Protocol::tcp;
  } else if (j == "udp") {
    protocol = Protocol::udp;
  } else {
    // A typo must not open a port running another transport than asked.
    // Arrays and objects are named by their type: a body may nest them as
    // deep as it is long, too deep to write out.
    throw Logged<std::invalid_argument>(
        "Unsupported protocol: {}",
        j.is_string() ? j.get<std::string>() : (j.is_structured() ? j.type_name() : j.dump()));
  }
}

namespace {

void WriteCommon(json& j, const AbutmentConfig& end) {
  j[abutment_tags::PROTOCOL_TAG] = end.protocol;
  j[abutment_tags::PORT_TAG] = end.ports;
  j[abutment_tags::TLS_ENABLED_TAG] = end.tls_enabled;
}

void ReadCommon(const json& j, AbutmentConfig& end) {
  end.protocol = j.at(abutment_tags::PROTOCOL_TAG).get<Protocol>();
  end.tls_enabled = j.at(abutment_tags::TLS_ENABLED_TAG).get<bool>();
  end.ports = ParsePorts(j.at(abutment_tags::PORT_TAG).get<std::string>());
}

}  // namespace

void to_json(json& j, const LocalAbutmentConfig& local) {
  j = json::object();
  WriteCommon(j, local);
  j[abutment_tags::BIND_ADDRESS_TAG] = local.bind_address;
}

void to_json(json& j, const ForwardAbutmentConfig& forward) {
  j = json::object();
  WriteCommon(j, forward);
  j[abutment_tags::HOST_TAG] = forward.hosts;
  // The key is left out when no address is set, and the reader takes its absence the same way.
  if (forward.bind_address) j[abutment_tags::BIND_ADDRESS_TAG] = *forward.bind_address;
}

void to_json(json& j, const BridgeConfig& config) {
  j = json::object();
  j[bridge_tags::ID_TAG] = config.id;
  j[bridge_tags::NAME_TAG] = config.name;
  j[bridge_tags::LOCAL_TAG] = LocalAbutmentConfig(config.local);
  j[bridge_tags::FORWARD_TAG] = ForwardAbutmentConfig(config.forward);
}

void from_json(const json& j, LocalAbutmentConfig& local) {
  // Filling a fresh record and moving it in at the end leaves the caller's record untouched if a
  // read throws, and resets to defaults what the body does not carry.
  LocalAbutmentConfig fresh;
  ReadCommon(j, fresh);
  fresh.bind_address = j.at(abutment_tags::BIND_ADDRESS_TAG).get<std::string>();
  local = std::move(fresh);
}

void from_json(const json& j, ForwardAbutmentConfig& forward) {
  ForwardAbutmentConfig fresh;
  ReadCommon(j, fresh);
  if (j.contains(abutment_tags::BIND_ADDRESS_TAG)) {
    fresh.bind_address = j.at(abutment_tags::BIND_ADDRESS_TAG).get<std::string>();
  }
  const json& host = j.at(abutment_tags::HOST_TAG);
  if (host.is_string()) {
    fresh.hosts = {host.get<std::string>()};
  } else {
    fresh.hosts = host.get<std::vector<std::string>>();
  }
  forward = std::move(fresh);
}

void from_json(const json& j, BridgeConfig& config) {
  // Here members are assigned in place: a throw while forward is read leaves name and local
  // already replaced. The id and the session settings are not read and stay as the caller had
  // them.
  config.name = j.at(bridge_tags::NAME_TAG).get<std::string>();
  config.local = j.at(bridge_tags::LOCAL_TAG).get<LocalAbutmentConfig>();
  config.forward = j.at(bridge_tags::FORWARD_TAG).get<ForwardAbutmentConfig>();
}

}  // namespace quibio::gateway
