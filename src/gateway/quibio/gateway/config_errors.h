#pragma once
// Configuration errors and the small TOML value helpers every configuration
// loader uses. ValidationException names where in gateway.toml a fault lies;
// Logged logs an error at the moment it arises and returns the exception to
// throw. Stateless; callable from any thread (start-up and REST handlers).
// Outside input: key names, messages and values from configuration files and
// REST bodies; they are inserted as arguments, never used as format strings.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <cpptoml.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "quibio/asio/format.h"

namespace quibio::gateway {

// One end of a bridge.
enum class AbutmentType : std::uint8_t { local = 0, forward = 1 };

// "local" or "forward".
std::string_view ToString(AbutmentType type);

// Control characters: the bytes 0x00-0x1F and 0x7F, and the C1 controls
// U+0080-U+009F written in UTF-8 (0xC2 0x80-0x9F). No host name, address or
// key holds one; in a log line they would pass as terminal commands or
// forge a line of their own.

// The byte offset of the first control character in `text`, or npos.
std::size_t FindControlCharacter(std::string_view text);

// Where and which control character starts at `offset` of `text` (as found
// by FindControlCharacter), without the character itself:
// "0x1B at byte 9", "U+0085 at byte 3".
std::string DescribeControlCharacter(std::string_view text, std::size_t offset);

// Unicode format characters (general category Cf: bidirectional overrides
// and isolates, zero-width characters, tags) and the line and paragraph
// separators (Zl, Zp). In a log line they reorder, hide or break the text
// around them as control characters do.
struct FormatCharacter {
  char32_t code;
  std::size_t at;    // byte offset
  std::size_t size;  // bytes
};
// The first format or separator character of UTF-8 `text`, or nullopt.
std::optional<FormatCharacter> FindFormatOrSeparator(std::string_view text);

// `text` with every control, format and separator character written as an
// escape (\x1b, \u0085, \u202e, \U000e0001); everything else unchanged.
std::string EscapeControlCharacters(std::string_view text);

// A fault in a configuration table. The text says where ("<section>[<key>]"
// or "<section>[<end>.<key>]") and then what is wrong. Not logged when built.
// Control characters of the parts are escaped: names and keys come from the
// file or a request body, and the text goes to the log.
class ValidationException : public std::runtime_error {
 public:
  ValidationException(std::string_view section, std::string_view key, std::string_view message);
  ValidationException(std::string_view section, AbutmentType type, std::string_view key,
                      std::string_view message);
};

// Formats the message, writes it at error level to spdlog's current default
// logger and returns an E carrying the same text; the caller throws it:
//   throw Logged<std::invalid_argument>("A bridge with id {} already exists", id);
template <typename E, typename... Args>
E Logged(fmt::format_string<Args...> format, Args&&... args) {
  std::string message = fmt::format(format, std::forward<Args>(args)...);
  spdlog::default_logger_raw()->log(spdlog::source_loc{}, spdlog::level::err, std::string_view{message});
  return E(message);
}

// The path under `key` (dotted keys name nested tables), or `default_text`
// when the key is absent or not a string. A non-empty relative path is taken
// below `base`; an empty or absolute one is returned unchanged. Touches no
// file and throws nothing of its own.
std::filesystem::path GetFsPath(const std::shared_ptr<cpptoml::table>& table,
                                const std::filesystem::path& base, const std::string& key,
                                const std::string& default_text);

// True when `key` is absent, or holds a T equal to one of `values` (compared
// exactly, so case matters); false when it holds anything else.
template <typename T>
bool is_qualified_of_type_and_values(const std::shared_ptr<cpptoml::table>& table, const std::string& key,
                                     std::vector<T> values) {
  if (!table->contains_qualified(key)) return true;
  auto value = table->get_qualified_as<T>(key);
  if (!value) return false;
  for (const auto& allowed : values) {
    if (*value == allowed) return true;
  }
  return false;
}

}  // namespace quibio::gateway

// AbutmentType prints as a string field: fill, alignment, width and precision
// apply; a type letter of another kind is refused as for every other name.
template <>
struct fmt::formatter<quibio::gateway::AbutmentType> : quibio::asio::StringFieldFormatter {
  auto format(quibio::gateway::AbutmentType type, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quibio::gateway::ToString(type), ctx);
  }
};
