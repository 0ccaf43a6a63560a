#pragma once
// Forward hosts, bind addresses and names that a bridge must be refused for, whether
// it comes from gateway.toml or from a REST body, with the message naming the
// key; shared by the file and the API black-box tests. Values are written
// with TOML/JSON escapes, so the raw bytes reach the daemon's parser intact.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace quibio::test {

struct RefusedAddressCase {
  std::string name = "b1";
  std::vector<std::string> hosts = {"127.0.0.1"};
  std::string local_bind = "127.0.0.1";
  std::optional<std::string> forward_bind = std::nullopt;
  std::string message;  // the ValidationException text
};

inline std::vector<RefusedAddressCase> RefusedAddressCases() {
  using namespace std::string_literals;
  return {
      {.hosts = {""}, .message = "b1[forward.host]: entry 1 is empty"},
      {.hosts = {"127.0.0.1", ""}, .message = "b1[forward.host]: entry 2 is empty"},
      {.hosts = {"good.test\0evil"s},
       .message = "b1[forward.host]: entry 1 holds the control character 0x00 at byte 9"},
      {.hosts = {"127.0.0.1", "h\x1b[2J"},
       .message = "b1[forward.host]: entry 2 holds the control character 0x1B at byte 1"},
      {.hosts = {"h\x7f"}, .message = "b1[forward.host]: entry 1 holds the control character 0x7F at byte 1"},
      {.hosts = {"h\nforged line"},
       .message = "b1[forward.host]: entry 1 holds the control character 0x0A at byte 1"},
      {.hosts = {"h\xc2\x85"},
       .message = "b1[forward.host]: entry 1 holds the control character U+0085 at byte 1"},
      {.local_bind = "127.0.0.1\0"s,
       .message = "b1[local.bind_address]: holds the control character 0x00 at byte 9"},
      {.forward_bind = "127.0.0.1\t",
       .message = "b1[forward.bind_address]: holds the control character 0x09 at byte 9"},
      // The name is part of the message: escaped, and refused after the
      // addresses.
      {.name = "b\x1b]0;x\x07", .hosts = {""}, .message = "b\\x1b]0;x\\x07[forward.host]: entry 1 is empty"},
      {.name = "b\rforged", .message = "b\\x0dforged[name]: holds the control character 0x0D at byte 1"},
      {.name = "cut\0here"s, .message = "cut\\x00here[name]: holds the control character 0x00 at byte 3"},
      {.name = "del\x7f", .message = "del\\x7f[name]: holds the control character 0x7F at byte 3"},
      {.name = "c1\xc2\x85", .message = "c1\\u0085[name]: holds the control character U+0085 at byte 2"},
      // Format and separator characters reorder, hide or break a log line
      // as control characters do: refused, and escaped in every message.
      {.name = "invoice\xe2\x80\xae"
               "fdp.exe",
       .message = "invoice\\u202efdp.exe[name]: holds the format character U+202E at byte 7"},
      {.name = "line\xe2\x80\xa8"
               "forged",
       .message = "line\\u2028forged[name]: holds the separator character U+2028 at byte 4"},
      {.name = "para\xe2\x80\xa9",
       .message = "para\\u2029[name]: holds the separator character U+2029 at byte 4"},
      {.name = "zw\xe2\x80\x8b"
               "sp",
       .message = "zw\\u200bsp[name]: holds the format character U+200B at byte 2"},
      {.name = "\xef\xbb\xbf"
               "bom",
       .message = "\\ufeffbom[name]: holds the format character U+FEFF at byte 0"},
      {.name = "soft\xc2\xad"
               "hyphen",
       .message = "soft\\u00adhyphen[name]: holds the format character U+00AD at byte 4"},
      {.name = "tag\xf3\xa0\x81\x81",
       .message = "tag\\U000e0041[name]: holds the format character U+E0041 at byte 3"},
      {.name = "b\xe2\x80\xae", .hosts = {""}, .message = "b\\u202e[forward.host]: entry 1 is empty"},
  };
}

// `raw` as a double-quoted TOML or JSON string: quotes, backslashes and
// control characters (C1 included) written as escapes.
inline std::string Quoted(std::string_view raw) {
  std::string out = "\"";
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto byte = static_cast<unsigned char>(raw[i]);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += raw[i];
    } else if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\u{:04x}", byte);
    } else if (byte == 0xC2 && i + 1 < raw.size() && static_cast<unsigned char>(raw[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(raw[i + 1]) <= 0x9F) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(raw[++i]));
    } else {
      out += raw[i];
    }
  }
  return out + "\"";
}

inline std::string QuotedList(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + Quoted(values[i]);
  return out + "]";
}

// True when `text` holds a control byte other than a line feed, or one of
// the format and separator characters of the cases above: a value that
// reached the log unescaped.
inline bool HoldsRawControlByte(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\n') || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F)
      return true;
  }
  using namespace std::string_view_literals;
  for (const auto character :
       {"\u202e"sv, "\u2028"sv, "\u2029"sv, "\u200b"sv, "\ufeff"sv, "\u00ad"sv, "\U000e0041"sv})
    if (text.find(character) != std::string_view::npos) return true;
  return false;
}

}  // namespace quibio::test
