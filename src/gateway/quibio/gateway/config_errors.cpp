// Configuration errors and TOML path lookup. Stateless; any thread.
// Outside input: configuration keys and values, copied into texts as data.
#include "quibio/gateway/config_errors.h"

#include <algorithm>
#include <array>

namespace quibio::gateway {

namespace {

// UTF-8 writes U+0080 to U+00BF as 0xC2 followed by a byte equal to the code itself, so the second
// byte can be tested and printed as the code point.
constexpr unsigned char kC1Lead = 0xC2;

bool IsC0OrDel(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

// True when a C1 control (0xC2 0x80-0x9F) starts at `offset`.
bool IsC1At(std::string_view text, std::size_t offset) {
  // The size test comes first, so a text ending in a lone 0xC2 is never read past its end.
  if (offset + 1 >= text.size() || static_cast<unsigned char>(text[offset]) != kC1Lead) return false;
  const auto next = static_cast<unsigned char>(text[offset + 1]);
  return next >= 0x80 && next <= 0x9F;
}

// The format (Cf) and separator (Zl, Zp) characters of Unicode 15.1.
struct CodeRange {
  char32_t first, last;
};
// Both ends of a range are inclusive. The range from 0x2028 covers the two separators and the
// bidirectional controls after them.
constexpr std::array<CodeRange, 21> kFormatOrSeparator = {{
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
}};

bool IsFormatOrSeparator(char32_t code) {
  return std::any_of(kFormatOrSeparator.begin(), kFormatOrSeparator.end(),
                     [code](const CodeRange& r) { return code >= r.first && code <= r.last; });
}

// The UTF-8 sequence at `at` of `text`, decoded; nullopt for an ASCII byte
// or a byte that starts no whole sequence.
std::optional<FormatCharacter> DecodeAt(std::string_view text, std::size_t at) {
  // Needs `at` below the size of `text`; the callers' loops ensure it.
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t size = 0;
  char32_t code = 0;
  // 0xC0 and 0xC1 could only begin overlong forms, and leads above 0xF4 only codes past U+10FFFF,
  // so both fall through to nullopt.
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    code = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (at + size > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < size; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E2 80 AE goes from 0x2 to 0x80 to 0x202E.
    code = (code << 6) | (next & 0x3F);
  }
  return FormatCharacter{code, at, size};
}

}  // namespace

std::string_view ToString(AbutmentType type) { return type == AbutmentType::local ? "local" : "forward"; }

std::size_t FindControlCharacter(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Scanning byte by byte cannot misfire inside a longer character: its continuation bytes are
    // 0x80 to 0xBF, neither C0, DEL nor 0xC2.
    if (IsC0OrDel(static_cast<unsigned char>(text[i])) || IsC1At(text, i)) return i;
  }
  return std::string_view::npos;
}

// `offset` must lie inside `text`; npos from a search that found nothing must not be passed on.
std::string DescribeControlCharacter(std::string_view text, std::size_t offset) {
  if (IsC1At(text, offset)) {
    return fmt::format("U+{:04X} at byte {}", static_cast<unsigned char>(text[offset + 1]), offset);
  }
  return fmt::format("0x{:02X} at byte {}", static_cast<unsigned char>(text[offset]), offset);
}

std::optional<FormatCharacter> FindFormatOrSeparator(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = DecodeAt(text, i);
    if (decoded && IsFormatOrSeparator(decoded->code)) return decoded;
    // Skips a decoded character whole. An ASCII or malformed byte advances by one, so the search
    // resumes at the very next byte.
    i += decoded ? decoded->size : 1;
  }
  return std::nullopt;
}

std::string EscapeControlCharacters(std::string_view text) {
  std::string escaped;
  // Only a starting size: each escape is longer than the bytes it replaces.
  escaped.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (IsC0OrDel(byte)) {
      escaped += fmt::format("\\x{:02x}", byte);
    } else if (IsC1At(text, i)) {
      // Steps onto the second byte, which is the code; the loop's own increment then leaves the
      // pair behind.
      escaped += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[++i]));
    } else if (const auto found = DecodeAt(text, i); found && IsFormatOrSeparator(found->code)) {
      const auto code = static_cast<std::uint32_t>(found->code);
      // Four digits hold codes up to 0xFFFF; a larger one such as 0x1D173 becomes \U0001d173.
      escaped += code > 0xFFFF ? fmt::format("\\U{:08x}", code) : fmt::format("\\u{:04x}", code);
      // One less than the size, because the loop adds the last step.
      i += found->size - 1;
    } else {
      // Backslashes and malformed bytes pass through too, so escaping twice changes nothing more,
      // but the result cannot be decoded back unambiguously.
      escaped += text[i];
    }
  }
  return escaped;
}

// The finished text is escaped as a whole, so a line break in `message` also comes out as \x0a.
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
  // A relative default goes below `base` as well. Empty is kept apart because joining it would
  // yield `base` itself, hiding that no path was set.
  if (!path.empty() && !path.has_root_directory()) return base / path;
  return path;
}

}  // namespace quibio::gateway
