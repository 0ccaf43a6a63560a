// Fuzz target: the port specifications of bridge ends and the size and rate
// texts of bridge settings. The first byte picks the parser; the rest is
// the text, as a configuration file or a REST body would give it.

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

#include "fuzz_spdlog.h"
#include "quibio/asio/units.h"
#include "quibio/gateway/ports.h"

namespace {

bool all_digits(const std::string& s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

void check_ports(const std::string& text) {
  std::vector<std::uint16_t> ports;
  try {
    ports = quibio::gateway::ParsePorts(text);
  } catch (const std::runtime_error&) {
    return;
  }
  if (ports.empty() || ports.size() > static_cast<size_t>(quibio::gateway::PORTS_MAX_SIZE)) abort();
  // A numeric range gives exactly its ports.
  const auto dash = text.find('-');
  if (dash != std::string::npos && all_digits(text.substr(0, dash)) && all_digits(text.substr(dash + 1))) {
    const unsigned long first = std::stoul(text.substr(0, dash));
    const unsigned long last = std::stoul(text.substr(dash + 1));
    if (last < first || ports.size() != last - first + 1 || ports.front() != first || ports.back() != last)
      abort();
  }
  if (all_digits(text) && (ports.size() != 1 || ports[0] != std::stoul(text))) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzlog::quiet_spdlog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: check_ports(text); break;
    case 1: (void)quibio::asio::ParseDataSize(text); break;
    case 2: (void)quibio::asio::ParseBitRate(text); break;
    default: {
      std::istringstream a(text), b(text);
      quibio::asio::DataUnit du{};
      quibio::asio::SpeedUnit su{};
      a >> du;
      b >> su;
      break;
    }
  }
  return 0;
}
