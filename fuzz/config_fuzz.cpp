// Fuzz target: gateway.toml as the daemon reads it at start-up: the text is
// parsed (with the nesting guard), the deprecated key is moved, and the
// general settings, the admin table and every bridge are loaded and
// checked. Key and certificate paths resolve under a directory that does
// not exist, so nothing named by the input is opened.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>

#include <cpptoml.h>

#include "fuzz_spdlog.h"
#include "quibio/gateway/admin_config.h"
#include "quibio/gateway/bridge_config_checks.h"
#include "quibio/gateway/bridge_config_loader.h"
#include "quibio/gateway/load_config.h"

using namespace quibio::gateway;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzlog::quiet_spdlog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path dir = "/nonexistent-fuzz-config-dir";
  std::shared_ptr<cpptoml::table> root;
  try {
    root = string_to_toml(text);
    HandleDeprecatedLocalHost(root);
    (void)GetNbThreads(root);
    (void)IsFIPSEnabled(root);
  } catch (const std::exception&) {
    return 0;
  }
  if (auto admin = root->get_table("admin")) {
    try {
      (void)LoadAdminConfig(admin, dir, "admin");
    } catch (const std::exception&) {
    }
  }
  if (auto bridges = root->get_table_array("bridge")) {
    for (const auto& table : *bridges) {
      try {
        BridgeConfig config = LoadBridgeConfig(table, dir);
        ValidateBridgeConfig(config);
      } catch (const std::exception&) {
      }
    }
  }
  return 0;
}
