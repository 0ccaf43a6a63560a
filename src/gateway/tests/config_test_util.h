#pragma once
// Helpers shared by the configuration tests: TOML text to a table, and the
// message of the exception a call throws.
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include <cpptoml.h>

namespace quibio::gateway::test {

inline std::shared_ptr<cpptoml::table> ParseToml(const std::string& text) {
  std::istringstream in(text);
  cpptoml::parser parser(in);
  return parser.parse();
}

// "" when `call` returns; else the what() of the std::exception it throws.
inline std::string ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace quibio::gateway::test
