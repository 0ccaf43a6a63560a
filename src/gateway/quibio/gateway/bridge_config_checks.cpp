// Checks of the `bridge` tables of gateway.toml, the cross-field rules of every
// bridge configuration and the migration of the deprecated `local.host` key.
// Runs on the start-up thread and (ValidateBridgeConfig) on REST handler
// threads. Outside input: the parsed TOML tables and JSON-built records.
#include "quibio/gateway/bridge_config_checks.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "quibio/adaptio/d2s/framing.h"

namespace quibio::gateway {

using namespace abutment_tags;

const TagList COMMON_TAGS = {
    {PROTOCOL_TAG, true},      {PORT_TAG, true},        {TLS_ENABLED_TAG, false}, {TLS_CERT_CHAIN_TAG, false},
    {TLS_CERT_KEY_TAG, false}, {TLS_VERIFY_TAG, false}, {"cipher_list", false},   {"certificate", false},
};
const TagList LOCAL_SPECIFIC_TAGS = {
    {BIND_ADDRESS_TAG, true}, {"dgp_enabled", false}, {"http_proxy_enabled", false}};
const TagList FORWARD_SPECIFIC_TAGS = {
    {BIND_ADDRESS_TAG, false}, {HOST_TAG, true}, {TLS_HOST_VERIFY_ENABLED_TAG, false}};

namespace {

const TagMap& LocalTags() {
  static const TagMap tags = concat(COMMON_TAGS, LOCAL_SPECIFIC_TAGS);
  return tags;
}

const TagMap& ForwardTags() {
  static const TagMap tags = concat(COMMON_TAGS, FORWARD_SPECIFIC_TAGS);
  return tags;
}

constexpr std::array<std::string_view, 10> VALID_KEYS = {"name",
                                                         "session_buffer_size",
                                                         "max_transfer_size",
                                                         "send_buffer_size",
                                                         "receive_buffer_size",
                                                         "tcp_congestion",
                                                         "max_pacing_rate",
                                                         "udp_datagram_size",
                                                         "local",
                                                         "forward"};

bool IsTrue(const std::shared_ptr<cpptoml::table>& table, const std::string& key) {
  auto value = table->get_as<bool>(key);
  return value && *value;
}

void RefuseControlCharacter(const std::string& name, AbutmentType type, const std::string& bind_address) {
  if (const auto at = FindControlCharacter(bind_address); at != std::string::npos) {
    throw ValidationException(name, type, BIND_ADDRESS_TAG,
                              "holds the control character " + DescribeControlCharacter(bind_address, at));
  }
}

}  // namespace

TagMap concat(const TagList& first, const TagList& second) {
  TagMap map;
  for (const auto& [key, required] : first) map.emplace(key, required);
  for (const auto& [key, required] : second) map.emplace(key, required);
  return map;
}

void ValidateBridgeTOML(const std::shared_ptr<cpptoml::table>& table, std::string_view section) {
  for (const auto& [key, value] : *table) {
    if (std::find(VALID_KEYS.begin(), VALID_KEYS.end(), key) == VALID_KEYS.end()) {
      throw ValidationException(section, key, "is not a valid bridge-level config key");
    }
  }
  // An integer outside 0..65535 is refused like a value of another type (the
  // TOML reader's own range error would name no key).
  auto datagram_size = table->get_as<std::int64_t>("udp_datagram_size");
  if (table->contains("udp_datagram_size") &&
      (!datagram_size || *datagram_size < 0 || *datagram_size > 65535)) {
    throw ValidationException(section, "udp_datagram_size", "datagram_size must be of type =uint16");
  }
}

void ValidateAbutmentTOML(const std::shared_ptr<cpptoml::table>& table, AbutmentType type,
                          std::string_view section, const TagMap& tags) {
  for (const auto& [key, value] : *table) {
    if (!tags.contains(key)) throw ValidationException(section, type, key, "is not a valid config key");
  }
  for (const auto& [key, required] : tags) {
    if (required && !table->contains(key)) {
      throw ValidationException(section, type, key, "is a required config key");
    }
  }
  if (table->contains(BIND_ADDRESS_TAG) && !table->get_as<std::string>(BIND_ADDRESS_TAG)) {
    throw ValidationException(section, type, BIND_ADDRESS_TAG, "is not defined as a string");
  }
  // An integer outside 0..65535 is read as its decimal text at load, which
  // refuses it with the message of the text form.
  if (table->contains(PORT_TAG) && !table->get_as<std::int64_t>(PORT_TAG) &&
      !table->get_as<std::string>(PORT_TAG)) {
    throw ValidationException(
        section, type, PORT_TAG,
        "is not defined as an integer (i.e port = 12345) or string (i.e. port = \"http\")");
  }
  if (!is_qualified_of_type_and_values<std::string>(table, PROTOCOL_TAG, {"tcp", "quib", "udp"})) {
    throw ValidationException(section, type, PROTOCOL_TAG,
                              "is not defined as a string (i.e proto = \"tcp\")");
  }
  // Read as anything but a boolean, a TLS switch would leave the end in
  // plain text while the file asks for TLS.
  if (table->contains(TLS_ENABLED_TAG) && !table->get_as<bool>(TLS_ENABLED_TAG)) {
    throw ValidationException(section, type, TLS_ENABLED_TAG, "tls_enabled must be of type bool");
  }
  // TLS on a UDP end is refused by ValidateBridgeConfig, whatever the paths.
  if (!IsTrue(table, TLS_ENABLED_TAG)) return;
  if (from_string(*table->get_as<std::string>(PROTOCOL_TAG)) == Protocol::udp) return;
  if (!table->contains(TLS_CERT_CHAIN_TAG)) {
    throw ValidationException(section, type, TLS_CERT_CHAIN_TAG, "has to be defined");
  }
  // A file or cipher list of another type would be read as none: a CA file
  // given as an array, say, would leave peers checked against the system's
  // CAs instead.
  for (const char* key :
       {TLS_CERT_CHAIN_TAG, TLS_CERT_KEY_TAG, TLS_VERIFY_TAG, "cipher_list", "certificate"}) {
    if (table->contains(key) && !table->get_as<std::string>(key)) {
      throw ValidationException(section, type, key, "is not defined as a string");
    }
  }
}

void ValidateLocalAbutmentTOML(const std::shared_ptr<cpptoml::table>& table, std::string_view section) {
  constexpr auto type = AbutmentType::local;
  if (table->contains(HOST_TAG) && table->contains(BIND_ADDRESS_TAG)) {
    throw ValidationException(
        section, type, HOST_TAG,
        "cannot be used with \"local.bind_address\" also, please only use \"local.bind_address\"");
  }
  ValidateAbutmentTOML(table, type, section, LocalTags());
  if (table->contains("dgp_enabled") && !table->get_as<bool>("dgp_enabled")) {
    throw ValidationException(section, type, "dgp_enabled", "dgp_enabled must be of type bool");
  }
  auto protocol = table->get_as<std::string>(PROTOCOL_TAG);
  if (table->contains("dgp_enabled") && !(protocol && *protocol == "udp")) {
    throw ValidationException(section, type, "dgp_enabled",
                              "dgp_enabled may only be used with proto =\"udp\"");
  }
  if (table->contains("http_proxy_enabled") && !table->get_as<bool>("http_proxy_enabled")) {
    throw ValidationException(section, type, "http_proxy_enabled", "http_proxy_enabled must be of type bool");
  }
}

void ValidateForwardAbutmentTOML(const std::shared_ptr<cpptoml::table>& table, std::string_view section) {
  constexpr auto type = AbutmentType::forward;
  ValidateAbutmentTOML(table, type, section, ForwardTags());
  if (!is_qualified_array_or_value_of_type<std::string>(table, HOST_TAG)) {
    throw ValidationException(section, type, HOST_TAG, "is not defined as a string or array of strings");
  }
  if (table->contains(TLS_HOST_VERIFY_ENABLED_TAG) && !table->get_as<bool>(TLS_HOST_VERIFY_ENABLED_TAG)) {
    throw ValidationException(section, type, TLS_HOST_VERIFY_ENABLED_TAG,
                              "host_verify_enabled must be of type bool");
  }
}

void ValidateBridgeConfig(const BridgeConfig& config) {
  // Every message names the bridge (escaped); the name is checked below.
  const std::string& name = config.name;
  if (config.local.tls_enabled && config.local.protocol == Protocol::udp) {
    throw ValidationException(name, AbutmentType::local, TLS_ENABLED_TAG, "cannot be used with UDP");
  }
  if (config.forward.tls_enabled && config.forward.protocol == Protocol::udp) {
    throw ValidationException(name, AbutmentType::forward, TLS_ENABLED_TAG, "cannot be used with UDP");
  }
  // Host name verification compares the certificate with the first host.
  if (config.forward.host_verify_enabled && config.forward.hosts.empty()) {
    throw ValidationException(name, AbutmentType::forward, TLS_HOST_VERIFY_ENABLED_TAG,
                              "needs at least one host to verify");
  }
  if (config.forward.hosts.empty()) {
    throw ValidationException(name, AbutmentType::forward, HOST_TAG, "has to be defined");
  }
  // An empty name fails every lookup; a control character would cut the
  // name at a NUL for the resolver while the list and the log show it whole.
  for (std::size_t i = 0; i < config.forward.hosts.size(); ++i) {
    const std::string& host = config.forward.hosts[i];
    if (host.empty()) {
      throw ValidationException(name, AbutmentType::forward, HOST_TAG,
                                fmt::format("entry {} is empty", i + 1));
    }
    if (const auto at = FindControlCharacter(host); at != std::string::npos) {
      throw ValidationException(
          name, AbutmentType::forward, HOST_TAG,
          fmt::format("entry {} holds the control character {}", i + 1, DescribeControlCharacter(host, at)));
    }
  }
  RefuseControlCharacter(name, AbutmentType::local, config.local.bind_address);
  if (config.forward.bind_address) {
    RefuseControlCharacter(name, AbutmentType::forward, *config.forward.bind_address);
  }
  // The name goes into log lines and the metrics' labels.
  if (const auto at = FindControlCharacter(config.name); at != std::string::npos) {
    throw ValidationException(name, "name",
                              "holds the control character " + DescribeControlCharacter(config.name, at));
  }
  if (const auto found = FindFormatOrSeparator(config.name)) {
    const bool separator = found->code == 0x2028 || found->code == 0x2029;
    throw ValidationException(
        name, "name",
        fmt::format("holds the {} character U+{:04X} at byte {}", separator ? "separator" : "format",
                    static_cast<std::uint32_t>(found->code), found->at));
  }
  // A relay buffer or write size of 0 would drop every byte or never finish.
  if (config.session.session_buffer_size.value == 0) {
    throw ValidationException(name, "session_buffer_size", "must be greater than 0");
  }
  if (config.session.max_transfer_size.value == 0) {
    throw ValidationException(name, "max_transfer_size", "must be greater than 0");
  }
  // A UDP side reads only into room for a whole datagram: a smaller buffer
  // would wake, read nothing and wait again forever.
  const bool udp_side = config.local.protocol == Protocol::udp || config.forward.protocol == Protocol::udp;
  if (udp_side && config.session.session_buffer_size.value < adaptio::kMinDatagramReadRoom) {
    throw ValidationException(
        name, "session_buffer_size",
        fmt::format("must be at least {} bytes on a bridge with a UDP side", adaptio::kMinDatagramReadRoom));
  }
  // A UDP forward side cuts its datagrams from frames: fed bare payloads it
  // would take their bytes for lengths and send nothing that was sent to it.
  if (config.local.protocol == Protocol::udp && !config.local.dgp_enabled &&
      config.forward.protocol == Protocol::udp) {
    throw ValidationException(name, AbutmentType::local, "dgp_enabled",
                              "dgp_enabled = false cannot be used with a UDP forward side");
  }
  const auto forwarded = config.forward.ports.size();
  const auto local = config.local.ports.size();
  if (forwarded > 1 && forwarded != local) {
    throw ValidationException(
        name, PORT_TAG,
        fmt::format("Number of ports forwarded ({}) does not match the number of local ports ({})", forwarded,
                    local));
  }
}

void HandleDeprecatedLocalHost(const std::shared_ptr<cpptoml::table>& root) {
  auto bridges = root->get_table_array("bridge");
  if (!bridges) return;
  for (const auto& bridge : *bridges) {
    auto local = bridge->get_table("local");
    if (!local) continue;
    if (local->contains(BIND_ADDRESS_TAG) || !local->contains(HOST_TAG)) continue;
    spdlog::warn(
        "[local.host] is deprecated, please update your config to use [local.bind_address] "
        "instead");
    local->insert(BIND_ADDRESS_TAG, local->get(HOST_TAG));
    local->erase(HOST_TAG);
  }
}

}  // namespace quibio::gateway
