#pragma once
// Turns one entry of the `bridge` array of tables of gateway.toml into a
// BridgeConfig: runs the checks, reads sizes, rates and session settings,
// loads both ends and enforces the rules that span the bridge. Runs on the
// start-up thread. Outside input: the parsed TOML tables; TLS paths in them
// are taken relative to the configuration directory. Every fault throws.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <cpptoml.h>

#include "quibio/gateway/bridge_config.h"
#include "quibio/gateway/config_errors.h"

namespace quibio::gateway {

// Throws ValidationException (and, for ports out of 0..65535 given as TOML
// integers, the TOML library's range errors).
BridgeConfig LoadBridgeConfig(const std::shared_ptr<cpptoml::table>& table,
                              const std::filesystem::path& directory);

// Load one end; `name` is the bridge's name, used as section in messages.
void LoadAbutmentConfig(LocalAbutmentConfig& local, const std::shared_ptr<cpptoml::table>& table,
                        const std::string& name, const std::filesystem::path& directory);
void LoadAbutmentConfig(ForwardAbutmentConfig& forward, const std::shared_ptr<cpptoml::table>& table,
                        const std::string& name, const std::filesystem::path& directory);

// The part common to both ends: ports, protocol and the TLS settings.
void LoadBaseAbutmentConfig(AbutmentConfig& end, const std::shared_ptr<cpptoml::table>& table,
                            AbutmentType type, const std::string& name,
                            const std::filesystem::path& directory);

// A string gives a list of that one string; an array of T gives its elements;
// anything else gives an empty option.
template <typename T>
cpptoml::option<std::vector<T>> get_qualified_array_or_val_of(const std::shared_ptr<cpptoml::table>& table,
                                                              const std::string& key) {
  if (auto value = table->get_qualified_as<T>(key)) return std::vector<T>{*value};
  return table->get_qualified_array_of<T>(key);
}

}  // namespace quibio::gateway
