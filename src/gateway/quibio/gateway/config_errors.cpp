// Configuration errors and TOML path lookup. Stateless; any thread.
// Outside input: configuration keys and values, copied into texts as data.
#include "quibio/gateway/config_errors.h"

namespace quibio::gateway {

namespace {

constexpr unsigned char kC1Lead = 0xC2;

bool IsC0OrDel(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

// True when a C1 control (0xC2 0x80-0x9F) starts at `offset`.
bool IsC1At(std::string_view text, std::size_t offset) {
  if (offset + 1 >= text.size() || static_cast<unsigned char>(text[offset]) != kC1Lead) return false;
  const auto next = static_cast<unsigned char>(text[offset + 1]);
  return next >= 0x80 && next <= 0x9F;
}

}  // namespace

std::string_view ToString(AbutmentType type) { return type == AbutmentType::local ? "local" : "forward"; }

std::size_t FindControlCharacter(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (IsC0OrDel(static_cast<unsigned char>(text[i])) || IsC1At(text, i)) return i;
  }
  return std::string_view::npos;
}

std::string DescribeControlCharacter(std::string_view text, std::size_t offset) {
  if (IsC1At(text, offset)) {
    return fmt::format("U+{:04X} at byte {}", static_cast<unsigned char>(text[offset + 1]), offset);
  }
  return fmt::format("0x{:02X} at byte {}", static_cast<unsigned char>(text[offset]), offset);
}

std::string EscapeControlCharacters(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (IsC0OrDel(byte)) {
      escaped += fmt::format("\\x{:02x}", byte);
    } else if (IsC1At(text, i)) {
      escaped += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[++i]));
    } else {
      escaped += text[i];
    }
  }
  return escaped;
}

ValidationException::ValidationException(std::string_view section, std::string_view key,
                                         std::string_view message)
    : std::runtime_error(EscapeControlCharacters(fmt::format("{}[{}]: {}", section, key, message))) {}

ValidationException::ValidationException(std::string_view section, AbutmentType type, std::string_view key,
                                         std::string_view message)
    : std::runtime_error(
          EscapeControlCharacters(fmt::format("{}[{}.{}]: {}", section, ToString(type), key, message))) {}

std::filesystem::path GetFsPath(const std::shared_ptr<cpptoml::table>& table,
                                const std::filesystem::path& base, const std::string& key,
                                const std::string& default_text) {
  std::filesystem::path path{table->get_qualified_as<std::string>(key).value_or(default_text)};
  if (!path.empty() && !path.has_root_directory()) return base / path;
  return path;
}

}  // namespace quibio::gateway
