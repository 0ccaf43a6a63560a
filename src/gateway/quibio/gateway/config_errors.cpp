// Configuration errors and TOML path lookup. Stateless; any thread.
// Outside input: configuration keys and values, copied into texts as data.
#include "quibio/gateway/config_errors.h"

namespace quibio::gateway {

std::string_view ToString(AbutmentType type) { return type == AbutmentType::local ? "local" : "forward"; }

ValidationException::ValidationException(std::string_view section, std::string_view key,
                                         std::string_view message)
    : std::runtime_error(fmt::format("{}[{}]: {}", section, key, message)) {}

ValidationException::ValidationException(std::string_view section, AbutmentType type, std::string_view key,
                                         std::string_view message)
    : std::runtime_error(fmt::format("{}[{}.{}]: {}", section, ToString(type), key, message)) {}

std::filesystem::path GetFsPath(const std::shared_ptr<cpptoml::table>& table,
                                const std::filesystem::path& base, const std::string& key,
                                const std::string& default_text) {
  std::filesystem::path path{table->get_qualified_as<std::string>(key).value_or(default_text)};
  if (!path.empty() && !path.has_root_directory()) return base / path;
  return path;
}

}  // namespace quibio::gateway
