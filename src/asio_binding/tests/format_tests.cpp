// Texts of sizes, rates, optional settings, addresses, endpoints and error codes.
#include "quibio/asio/format.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace quibio::asio {
namespace {

// The unit is picked from the exact byte count, and only then is the quotient rounded to two
// decimals. 1048575 is one byte short of 1 MB, so it stays in KB: 1048575 / 1024 = 1023.999, which
// prints as "1024.00 KB" and not as "1.00 MB". TB is the largest unit, so the number grows
// instead: 2^64 - 1 over 2^40 rounds to 16777216.00.
TEST(AsioFormatDataSize, UnitChosenBeforeRounding) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0.00 B"},
      {1023, "1023.00 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {1048575, "1024.00 KB"},
      {5242880, "5.00 MB"},
      {1073741824, "1.00 GB"},
      {1099511627776, "1.00 TB"},
      {std::numeric_limits<std::uint64_t>::max(), "16777216.00 TB"},
  };
  for (const auto& [bytes, text] : cases) {
    // The streamed count names the failing row, since every row shares this one expectation.
    EXPECT_EQ(fmt::format("{}", DataSize{bytes}), text) << bytes;
  }
}

// Steps are 1000 here, with the same order of choosing and rounding: 999999 / 1000 = 999.999 stays
// in Kb/s and rounds to 1000.00. Nothing lies above Gb/s, so 10^12 prints as 1000.00 Gb/s.
TEST(AsioFormatBitRate, DecimalUnits) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0.00 b/s"},
      {999, "999.00 b/s"},
      {1000, "1.00 Kb/s"},
      {999999, "1000.00 Kb/s"},
      {1000000, "1.00 Mb/s"},
      {2500000000, "2.50 Gb/s"},
      {1000000000000, "1000.00 Gb/s"},
  };
  for (const auto& [bps, text] : cases) {
    EXPECT_EQ(fmt::format("{}", BitRate{bps}), text) << bps;
  }
}

TEST(AsioFormatUnits, Names) {
  EXPECT_EQ(
      fmt::format("{} {} {} {} {}", DataUnit::B, DataUnit::KB, DataUnit::MB, DataUnit::GB, DataUnit::TB),
      "B KB MB GB TB");
  // Rates print in the slash form although the enumerators are spelled with a "p". The unit reader
  // accepts both spellings, so printed units can be read back.
  EXPECT_EQ(fmt::format("{} {} {} {}", SpeedUnit::bps, SpeedUnit::Kbps, SpeedUnit::Mbps, SpeedUnit::Gbps),
            "b/s Kb/s Mb/s Gb/s");
}

// An empty optional prints "null" whatever it holds; a full one prints just as its value would
// alone, so 2048 bytes still become "2.00 KB".
TEST(AsioFormatOptional, ValueOrNull) {
  EXPECT_EQ(fmt::format("{}", std::optional<DataSize>{}), "null");
  EXPECT_EQ(fmt::format("{}", std::optional<DataSize>{DataSize{2048}}), "2.00 KB");
  EXPECT_EQ(fmt::format("{}", std::optional<BitRate>{}), "null");
  EXPECT_EQ(fmt::format("{}", std::optional<BitRate>{BitRate{1000}}), "1.00 Kb/s");
  EXPECT_EQ(fmt::format("{}", std::optional<std::string>{}), "null");
  EXPECT_EQ(fmt::format("{}", std::optional<std::string>{"bbr"}), "bbr");
  EXPECT_EQ(fmt::format("{}", std::optional<std::uint16_t>{}), "null");
  EXPECT_EQ(fmt::format("{}", std::optional<std::uint16_t>{1400}), "1400");
}

TEST(AsioFormatAddressAndEndpoint, SameTextForEveryProtocol) {
  namespace ip = boost::asio::ip;
  const auto v4 = ip::make_address("192.0.2.7");
  const auto v6 = ip::make_address("2001:db8::1");
  EXPECT_EQ(fmt::format("{}", v4), "192.0.2.7");
  EXPECT_EQ(fmt::format("{}", v6), "2001:db8::1");
  EXPECT_EQ(fmt::format("{}", ip::tcp::endpoint(v4, 443)), "192.0.2.7:443");
  EXPECT_EQ(fmt::format("{}", ip::udp::endpoint(v4, 5000)), "192.0.2.7:5000");
  // IPv6 addresses are bracketed so that the colon before the port cannot be taken for one of the
  // address's own.
  EXPECT_EQ(fmt::format("{}", ip::tcp::endpoint(v6, 80)), "[2001:db8::1]:80");
  auto scoped = ip::make_address_v6("fe80::1");
  scoped.scope_id(7);
  // Only the first nine characters, up to and including "%", are compared: what follows for a
  // link-local scope may be an interface name or a number, depending on the machine.
  EXPECT_EQ(fmt::format("{}", ip::udp::endpoint(scoped, 9)).substr(0, 9), "[fe80::1%");
}

TEST(AsioFormatErrorCode, CategoryAndValue) {
  EXPECT_EQ(fmt::format("{}", boost::system::error_code{}), "system:0");
  EXPECT_EQ(fmt::format("{}", boost::system::error_code(boost::asio::error::eof)), "asio.misc:2");
  // The expected numbers are built from the errno macros because their values differ between
  // platforms.
  EXPECT_EQ(fmt::format("{}", boost::system::error_code(ECONNRESET, boost::system::system_category())),
            fmt::format("system:{}", ECONNRESET));
  // A std::error_code converted to Boost's type keeps its origin in the category name, hence the
  // "std:" prefix.
  EXPECT_EQ(fmt::format("{}", boost::system::error_code(std::make_error_code(std::errc::timed_out))),
            fmt::format("std:generic:{}", ETIMEDOUT));
}

TEST(AsioFormatSpecification, StringFieldOnly) {
  // Accepted and without effect on fixed texts.
  EXPECT_EQ(fmt::format("{:>12}", DataSize{1024}), "1.00 KB");
  // Each of these asks for a non-string presentation. The specifications go through fmt::runtime
  // so that a bad one throws here; a literal could be rejected while compiling.
  for (const char* spec : {"{:d}", "{:x}", "{:f}", "{:c}", "{:p}", "{:>5d}"}) {
    SCOPED_TRACE(spec);
    try {
      (void)fmt::format(fmt::runtime(spec), DataSize{1});
      // ADD_FAILURE records the failure and carries on, so the remaining specifications are still
      // tried.
      ADD_FAILURE() << "accepted";
    } catch (const fmt::format_error& e) {
      EXPECT_STREQ(e.what(), "The type option contains an invalid value for a string formatting argument");
    }
  }
  EXPECT_THROW((void)fmt::format(fmt::runtime("{:+}"), BitRate{1}), fmt::format_error);
}

}  // namespace
}  // namespace quibio::asio
