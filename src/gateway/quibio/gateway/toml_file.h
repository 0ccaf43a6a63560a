#pragma once
// Reading the daemon's TOML files (gateway.toml and the logging file) before
// cpptoml sees them. cpptoml parses nested arrays and inline tables by
// recursion and builds dotted keys into chains of tables, so a crafted file
// could exhaust the stack; and it reads whatever the path names, so a device
// or a pipe could stall start-up for good. Main thread, start-up only.
// Outside input: the files' text.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <cpptoml.h>

namespace quibio::gateway {

// Deepest nesting a file may have: arrays, inline tables and the parts of
// dotted keys and table headers, counted together.
inline constexpr std::size_t TOML_MAX_NESTING = 100;

// Reads and parses `file`. Throws std::runtime_error "<file> could not be
// opened for parsing" when it cannot be opened, "<file>: is not a regular
// file" for anything but a regular file (or a link to one), "<file>: ..."
// from CheckTomlNesting, and cpptoml's parse_exception for syntax errors.
std::shared_ptr<cpptoml::table> ReadTomlFile(const std::filesystem::path& file);

// Throws std::runtime_error "nesting deeper than 100 levels at line N" when
// `text` nests deeper than TOML_MAX_NESTING. Brackets and dots inside
// strings and comments do not count. Never recurses.
void CheckTomlNesting(std::string_view text);

}  // namespace quibio::gateway
