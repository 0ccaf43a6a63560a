// Unit words and the number-and-unit readers of size and rate settings.
#include "quibio/asio/units.h"

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace quibio::asio {
namespace {

struct UnitCase {
  std::string input;
  bool ok;
  std::uint64_t multiplier;  // when ok
};

TEST(AsioUnitsDataUnitRead, WordsAndRefusals) {
  const UnitCase cases[] = {
      {"B", true, 1},
      {"KB", true, 1024},
      {"MB", true, 1048576},
      {"GB", true, 1073741824},
      {"TB", true, 1099511627776},
      {"   MB", true, 1048576},  // leading blanks skipped
      {"KB rest", true, 1024},   // one word only
      {"b", false, 0},
      {"kB", false, 0},
      {"kb", false, 0},
      {"Kb", false, 0},
      {"KiB", false, 0},
      {"MBx", false, 0},  // the whole word must match
      {"PB", false, 0},
      {"K B", false, 0},  // first word is K
      {"", false, 0},
      {"   ", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input '" + c.input + "'");
    std::istringstream in{c.input};
    DataUnit unit = DataUnit::MB;
    in >> unit;
    EXPECT_EQ(!in.fail(), c.ok);
    // A failed read leaves the unit as it was.
    EXPECT_EQ(static_cast<std::uint64_t>(unit), c.ok ? c.multiplier : 1048576u);
  }
}

TEST(AsioUnitsSpeedUnitRead, WordsAndRefusals) {
  const UnitCase cases[] = {
      {"bps", true, 1},           {"b/s", true, 1},
      {"Kbps", true, 1000},       {"Kb/s", true, 1000},
      {"Mbps", true, 1000000},    {"Mb/s", true, 1000000},
      {"Gbps", true, 1000000000}, {"Gb/s", true, 1000000000},
      {"Tbps", false, 0},  // no tera rate unit
      {"Kbs", false, 0},          {"Kb/", false, 0},
      {"Kb s", false, 0},         {"kbps", false, 0},
      {"KBps", false, 0},         {"Kbpsx", false, 0},
      {"bpss", false, 0},         {"", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input '" + c.input + "'");
    std::istringstream in{c.input};
    SpeedUnit unit = SpeedUnit::Mbps;
    in >> unit;
    EXPECT_EQ(!in.fail(), c.ok);
    EXPECT_EQ(static_cast<std::uint64_t>(unit), c.ok ? c.multiplier : 1000000u);
  }
}

struct QuantityCase {
  std::string text;
  std::optional<std::uint64_t> value;
};

TEST(AsioUnitsParseDataSize, NumbersUnitsAndRefusals) {
  const QuantityCase cases[] = {
      {"5 MB", 5242880},
      {"1.5 KB", 1536},
      {"0.1 KB", 102},  // truncated toward zero
      {"5MB", 5242880},
      {"  7 B  ", 7},
      {"5 MB and more", 5242880},  // words after the unit are ignored
      {"0 B", 0},
      {"1 TB", 1099511627776},
      {"16777215 TB", 16777215ull * 1099511627776ull},
      // Refused rather than turned into a default or 0.
      {"", std::nullopt},
      {"5", std::nullopt},   // no unit
      {"MB", std::nullopt},  // no number
      {"5 mb", std::nullopt},
      {"five MB", std::nullopt},
      {"-1 KB", std::nullopt},        // negative
      {"16777216 TB", std::nullopt},  // exactly 2^64
      {"1e30 B", std::nullopt},
      {"1e400 B", std::nullopt},  // not a finite double
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text '" + c.text + "'");
    auto size = ParseDataSize(c.text);
    ASSERT_EQ(size.has_value(), c.value.has_value());
    if (size) {
      EXPECT_EQ(size->value, *c.value);
    }
  }
}

TEST(AsioUnitsParseBitRate, NumbersUnitsAndRefusals) {
  const QuantityCase cases[] = {
      {"2.5 Mbps", 2500000},
      {"1 Gb/s", 1000000000},
      {"100 Mbps", 100000000},
      {"999 bps", 999},
      {"18446744073 Gbps", 18446744073000000000ull},
      {"100", std::nullopt},
      {"100 MB", std::nullopt},
      {"1 Tbps", std::nullopt},
      {"-5 Kbps", std::nullopt},
      {"18446744074 Gbps", std::nullopt},  // beyond 64 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text '" + c.text + "'");
    auto rate = ParseBitRate(c.text);
    ASSERT_EQ(rate.has_value(), c.value.has_value());
    if (rate) {
      EXPECT_EQ(rate->value, *c.value);
    }
  }
}

}  // namespace
}  // namespace quibio::asio
