#pragma once
// Port specifications of bridge ends: a port number or service name, a range
// ("8000-8010") or a list ("80,443" or "80, 443"), at most PORTS_MAX_SIZE ports.
// Stateless; runs on the start-up thread and on REST handler threads.
// Outside input: port texts from gateway.toml and from REST request bodies.
// Every failure is logged at error level and thrown as std::runtime_error.
#include <cstdint>
#include <string>
#include <vector>

namespace quibio::gateway {

inline constexpr int PORTS_MAX_SIZE = 50;
// Longer specification texts are refused before they are parsed.
inline constexpr std::size_t PORTS_SPEC_MAX_LENGTH = 1024;

// The ports of `specification`, in the order written, duplicates kept.
std::vector<std::uint16_t> ParsePorts(const std::string& specification);

// first, first + 1, ..., last; refuses last < first and more than 50 ports.
std::vector<std::uint16_t> BuildPortRange(std::uint16_t first, std::uint16_t last);

// `first` followed by every word of `rest` (the ", word" items of a list).
std::vector<std::uint16_t> BuildPortList(std::uint16_t first, const std::string& rest);

// A decimal port (0..65535) or a TCP service name of the system's service
// database. Blocks the calling thread for the lookup of a name.
std::uint16_t ResolvePort(const std::string& text);

}  // namespace quibio::gateway
