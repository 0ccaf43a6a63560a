// Texts of the size and rate units. Stateless; any thread.
#include "quibio/asio/format.h"

namespace quibio::asio {

// Turns byte counts and bit rates into short log texts. The overloads for values pick a unit,
// divide by its enumerator's number and append the label from the overloads for units. Each
// enumerator is thus both divisor and label key, so a changed value must also be changed in the
// literals compared here.
std::string_view ToString(DataUnit unit) {
  const auto m = static_cast<std::int64_t>(unit);
  if (m <= 1048575) return m == 1 ? "B" : "KB";
  if (m == 1048576) return "MB";
  if (m == 1073741824) return "GB";
  return "TB";
}

std::string_view ToString(SpeedUnit unit) {
  const auto m = static_cast<std::int32_t>(unit);
  if (m <= 999999) return m == 1 ? "b/s" : "Kb/s";
  return m == 1000000 ? "Mb/s" : "Gb/s";
}

std::string ToString(DataSize size) {
  const std::uint64_t n = size.value;
  DataUnit unit = DataUnit::B;
  // Tested from the largest down, so the first match is the largest unit that fits; 0 matches
  // none, keeps B and gives "0.00 B".
  if (n >= static_cast<std::uint64_t>(DataUnit::TB)) {
    unit = DataUnit::TB;
  } else if (n >= static_cast<std::uint64_t>(DataUnit::GB)) {
    unit = DataUnit::GB;
  } else if (n >= static_cast<std::uint64_t>(DataUnit::MB)) {
    unit = DataUnit::MB;
  } else if (n >= static_cast<std::uint64_t>(DataUnit::KB)) {
    unit = DataUnit::KB;
  }
  const double quotient = static_cast<double>(n) / static_cast<double>(static_cast<std::uint64_t>(unit));
  return fmt::format("{:.2f} {}", quotient, ToString(unit));
}

std::string ToString(BitRate rate) {
  const std::uint64_t n = rate.value;
  SpeedUnit unit = SpeedUnit::bps;
  if (n >= static_cast<std::uint64_t>(SpeedUnit::Gbps)) {
    unit = SpeedUnit::Gbps;
  } else if (n >= static_cast<std::uint64_t>(SpeedUnit::Mbps)) {
    unit = SpeedUnit::Mbps;
  } else if (n >= static_cast<std::uint64_t>(SpeedUnit::Kbps)) {
    unit = SpeedUnit::Kbps;
  }
  // The unit is chosen before rounding, so 999999999 stays in Mbps and prints as "1000.00 Mb/s".
  const double quotient = static_cast<double>(n) / static_cast<double>(static_cast<std::uint32_t>(unit));
  return fmt::format("{:.2f} {}", quotient, ToString(unit));
}

}  // namespace quibio::asio
