#pragma once
// Checks of bridge configurations. The TOML checks look at a `bridge` table of
// gateway.toml and its `local` and `forward` sub-tables before they are loaded
// (allowed keys, required keys, value types); ValidateBridgeConfig holds every
// rule that ties the fields of a loaded bridge together, for the file and the
// REST API alike, so code downstream of it only asserts. Each check throws
// ValidationException at the first fault and changes nothing. Runs on the
// start-up thread and on REST handler threads; the key maps are built once,
// thread-safely, on first use.
// Outside input: the parsed TOML tables and the JSON-built records.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <cpptoml.h>

#include "quibio/gateway/bridge_config.h"
#include "quibio/gateway/config_errors.h"

namespace quibio::gateway {

namespace abutment_tags {
inline constexpr const char* PROTOCOL_TAG = "protocol";
inline constexpr const char* PORT_TAG = "port";
inline constexpr const char* BIND_ADDRESS_TAG = "bind_address";
inline constexpr const char* TLS_ENABLED_TAG = "tls_enabled";
inline constexpr const char* HOST_TAG = "host";
inline constexpr const char* TLS_CERT_CHAIN_TAG = "cert_chain";
inline constexpr const char* TLS_CERT_KEY_TAG = "cert_key";
inline constexpr const char* TLS_VERIFY_TAG = "verify";
inline constexpr const char* TLS_HOST_VERIFY_ENABLED_TAG = "host_verify_enabled";
}  // namespace abutment_tags

// Ordered (key, required) pairs describing the keys of an end's table.
using TagList = std::vector<std::pair<std::string, bool>>;
// Key to required flag.
using TagMap = std::map<std::string, bool>;

extern const TagList COMMON_TAGS;
extern const TagList LOCAL_SPECIFIC_TAGS;
extern const TagList FORWARD_SPECIFIC_TAGS;

// Entries of `first`, then of `second`; a key met twice keeps its first entry.
TagMap concat(const TagList& first, const TagList& second);

// True when `key` is absent, holds a T, or holds an array whose elements are
// all T (an empty array counts).
template <typename T>
bool is_qualified_array_or_value_of_type(const std::shared_ptr<cpptoml::table>& table,
                                         const std::string& key) {
  if (!table->contains(key)) return true;
  if (table->get_as<T>(key)) return true;
  auto array = table->get_array(key);
  if (!array) return false;
  for (const auto& element : *array) {
    if (!element->as<T>()) return false;
  }
  return true;
}

// Bridge-level keys; `section` prefixes the messages (empty for bridges).
void ValidateBridgeTOML(const std::shared_ptr<cpptoml::table>& table, std::string_view section);

// Checks common to both ends, against the end's key map.
void ValidateAbutmentTOML(const std::shared_ptr<cpptoml::table>& table, AbutmentType type,
                          std::string_view section, const TagMap& tags);

// Checks of one end; `section` is the bridge's name.
void ValidateLocalAbutmentTOML(const std::shared_ptr<cpptoml::table>& table, std::string_view section);
void ValidateForwardAbutmentTOML(const std::shared_ptr<cpptoml::table>& table, std::string_view section);

// The rules that span a bridge, in this order: no TLS on a UDP end (local,
// then forward), host verification needs a forward host, at least one forward
// host, no empty forward host and no control character in a forward host, a
// bind address (local, then forward) or the name, no Unicode format or
// separator character in the name, relay buffer and write
// size above 0, a relay buffer that holds a whole datagram when a side is
// UDP, unframed reads only toward a forward side that is not UDP, and a
// forward port count of 1 or the local count. Throws ValidationException at
// the first fault. Any thread.
void ValidateBridgeConfig(const BridgeConfig& config);

// Moves the deprecated `host` of each bridge's local table to `bind_address`
// (with a warning) when `bind_address` is absent. Call once on the root table,
// before any bridge is loaded.
void HandleDeprecatedLocalHost(const std::shared_ptr<cpptoml::table>& root);

}  // namespace quibio::gateway
