#pragma once
// The program version, fixed at build time. Any thread.
#include <string>

namespace quibio::gateway {

struct Version {
  static constexpr int major = 1;
  static constexpr int minor = 3;
  static constexpr int patch = 5;
  static constexpr int build = 650;
  static constexpr const char* suffix = "";

  // "1.3.5 (650)". The argument is accepted for callers that pass one and
  // does not change the text.
  static std::string ToString(bool verbose = false);
};

}  // namespace quibio::gateway
