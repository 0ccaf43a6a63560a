#pragma once
// Byte sizes and bit rates of the bridge settings, written in configuration
// as a number and a unit word ("5 MB", "100 Mbps"). Plain values, no state;
// any thread. Outside input: the setting texts of gateway.toml and REST bodies.
#include <cstdint>
#include <istream>
#include <optional>
#include <string_view>

namespace quibio::asio {

// Byte multipliers, steps of 1024.
enum class DataUnit : std::uint64_t {
  B = 1,
  KB = 1024,
  MB = 1048576,
  GB = 1073741824,
  TB = 1099511627776,
};

// Bit-rate multipliers, steps of 1000.
enum class SpeedUnit : std::uint32_t {
  bps = 1,
  Kbps = 1000,
  Mbps = 1000000,
  Gbps = 1000000000,
};

// A byte count.
struct DataSize {
  std::uint64_t value = 0;
  friend constexpr bool operator==(DataSize, DataSize) = default;
};

// A rate in bits per second.
struct BitRate {
  std::uint64_t value = 0;
  friend constexpr bool operator==(BitRate, BitRate) = default;
};

// Reads one whitespace-delimited word and, when the whole word is B, KB, MB,
// GB or TB (case-sensitive), stores its multiplier. Any other word, or no
// word at all, sets failbit and leaves `unit` unchanged.
std::istream& operator>>(std::istream& in, DataUnit& unit);

// The same for bps/b/s, Kbps/Kb/s, Mbps/Mb/s and Gbps/Gb/s.
std::istream& operator>>(std::istream& in, SpeedUnit& unit);

// A number (decimals allowed) followed by a unit word, e.g. "1.5 KB" or
// "5MB": the number times the multiplier, truncated to whole bytes; words
// after the unit are ignored. Returns nothing for a missing number, a missing
// or unknown unit, a negative number, or a product that does not fit in
// 64 bits; the caller reports which setting was wrong.
std::optional<DataSize> ParseDataSize(std::string_view text);

// The same for a rate, e.g. "2.5 Mbps" or "1 Gb/s".
std::optional<BitRate> ParseBitRate(std::string_view text);

}  // namespace quibio::asio
