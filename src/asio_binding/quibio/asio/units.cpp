// Unit words and the number-and-unit readers of the size and rate settings.
// Stateless; any thread. Outside input: setting texts from configuration and
// REST bodies, checked here in full before a value is made.
#include "quibio/asio/units.h"

#include <sstream>
#include <string>

namespace quibio::asio {
namespace {

// Multiplier of a prefix letter, or 0 when the letter is not one of `letters`.
std::uint64_t PrefixMultiplier(char letter, std::string_view letters, std::uint64_t step) {
  std::uint64_t multiplier = step;
  for (char candidate : letters) {
    if (candidate == letter) return multiplier;
    multiplier *= step;
  }
  return 0;
}

// "B" or one of K, M, G, T followed by "B".
std::uint64_t DataUnitOf(std::string_view word) {
  if (word == "B") return 1;
  if (word.size() == 2 && word[1] == 'B') return PrefixMultiplier(word[0], "KMGT", 1024);
  return 0;
}

// Optional K, M or G, then "b", then "p" or "/", then "s".
std::uint64_t SpeedUnitOf(std::string_view word) {
  std::uint64_t multiplier = 1;
  if (word.size() == 4) {
    multiplier = PrefixMultiplier(word[0], "KMG", 1000);
    word.remove_prefix(1);
  }
  if (multiplier == 0 || word.size() != 3) return 0;
  if (word[0] != 'b' || (word[1] != 'p' && word[1] != '/') || word[2] != 's') return 0;
  return multiplier;
}

template <typename Unit, typename Match>
std::istream& ReadUnit(std::istream& in, Unit& unit, Match match) {
  std::string word;
  in >> word;
  if (in.fail()) return in;
  std::uint64_t multiplier = match(word);
  if (multiplier == 0) {
    in.setstate(std::ios::failbit);
  } else {
    unit = static_cast<Unit>(multiplier);
  }
  return in;
}

template <typename Unit>
std::optional<std::uint64_t> ParseQuantity(std::string_view text) {
  std::istringstream in{std::string(text)};
  double number = 0;
  Unit unit = static_cast<Unit>(1);
  in >> number >> unit;
  if (in.fail()) return std::nullopt;
  // Words after the unit are ignored ("5 MB and more" is 5 MB): configuration
  // files written that way keep working.
  // Negative numbers (and NaN) have no byte count; 2^64 and above do not fit.
  if (!(number >= 0)) return std::nullopt;
  long double product =
      static_cast<long double>(number) * static_cast<long double>(static_cast<std::uint64_t>(unit));
  if (product >= 18446744073709551616.0L) return std::nullopt;
  return static_cast<std::uint64_t>(product);
}

}  // namespace

std::istream& operator>>(std::istream& in, DataUnit& unit) { return ReadUnit(in, unit, DataUnitOf); }

std::istream& operator>>(std::istream& in, SpeedUnit& unit) { return ReadUnit(in, unit, SpeedUnitOf); }

std::optional<DataSize> ParseDataSize(std::string_view text) {
  auto count = ParseQuantity<DataUnit>(text);
  if (!count) return std::nullopt;
  return DataSize{*count};
}

std::optional<BitRate> ParseBitRate(std::string_view text) {
  auto count = ParseQuantity<SpeedUnit>(text);
  if (!count) return std::nullopt;
  return BitRate{*count};
}

}  // namespace quibio::asio
