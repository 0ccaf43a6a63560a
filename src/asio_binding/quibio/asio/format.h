#pragma once
// fmt formatters of the types that log lines print: sizes and rates with
// their units, optional settings, IP addresses, endpoints of any IP protocol
// (TCP, UDP, quib) and error codes. Stateless; any thread.
//
// Every formatter takes the specification of a string field. Names (see
// StringFieldFormatter) apply fill, alignment, width and precision; the other
// formatters accept such a specification and print their fixed text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/basic_endpoint.hpp>
#include <boost/system/error_code.hpp>

#include "quibio/asio/units.h"

namespace quibio::asio {

// Base of the formatters: parses a string field's specification and refuses
// a presentation type of another kind (d, x, f, c, p, ...).
struct StringFieldFormatter : fmt::formatter<std::string_view> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto close = ctx.begin();
    while (close != ctx.end() && *close != '}') ++close;
    if (close != ctx.begin() &&
        std::string_view{"bBcdoxXpaAeEfFgG"}.find(*(close - 1)) != std::string_view::npos) {
      throw fmt::format_error("The type option contains an invalid value for a string formatting argument");
    }
    return fmt::formatter<std::string_view>::parse(ctx);
  }
};

// "B", "KB", "MB", "GB", "TB".
std::string_view ToString(DataUnit unit);
// "b/s", "Kb/s", "Mb/s", "Gb/s".
std::string_view ToString(SpeedUnit unit);

// The size in the largest unit not above it, two decimals: "1.50 KB".
std::string ToString(DataSize size);
// The rate in the largest decimal unit not above it: "2.50 Gb/s".
std::string ToString(BitRate rate);

}  // namespace quibio::asio

template <>
struct fmt::formatter<quibio::asio::DataUnit> : quibio::asio::StringFieldFormatter {
  auto format(quibio::asio::DataUnit unit, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", quibio::asio::ToString(unit));
  }
};

template <>
struct fmt::formatter<quibio::asio::SpeedUnit> : quibio::asio::StringFieldFormatter {
  auto format(quibio::asio::SpeedUnit unit, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", quibio::asio::ToString(unit));
  }
};

template <>
struct fmt::formatter<quibio::asio::DataSize> : quibio::asio::StringFieldFormatter {
  auto format(quibio::asio::DataSize size, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", quibio::asio::ToString(size));
  }
};

template <>
struct fmt::formatter<quibio::asio::BitRate> : quibio::asio::StringFieldFormatter {
  auto format(quibio::asio::BitRate rate, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", quibio::asio::ToString(rate));
  }
};

// Optional settings print their value, or "null" when unset.
template <>
struct fmt::formatter<std::optional<quibio::asio::DataSize>> : quibio::asio::StringFieldFormatter {
  auto format(const std::optional<quibio::asio::DataSize>& size, format_context& ctx) const {
    if (!size) return fmt::format_to(ctx.out(), "null");
    return fmt::format_to(ctx.out(), "{}", *size);
  }
};

template <>
struct fmt::formatter<std::optional<quibio::asio::BitRate>> : quibio::asio::StringFieldFormatter {
  auto format(const std::optional<quibio::asio::BitRate>& rate, format_context& ctx) const {
    if (!rate) return fmt::format_to(ctx.out(), "null");
    return fmt::format_to(ctx.out(), "{}", *rate);
  }
};

template <>
struct fmt::formatter<std::optional<std::string>> : quibio::asio::StringFieldFormatter {
  auto format(const std::optional<std::string>& text, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", text ? std::string_view{*text} : "null");
  }
};

template <>
struct fmt::formatter<std::optional<std::uint16_t>> : quibio::asio::StringFieldFormatter {
  auto format(const std::optional<std::uint16_t>& number, format_context& ctx) const {
    if (!number) return fmt::format_to(ctx.out(), "null");
    return fmt::format_to(ctx.out(), "{}", *number);
  }
};

// Dotted IPv4, or IPv6 text with "%scope" when the scope id is set.
template <>
struct fmt::formatter<boost::asio::ip::address> : quibio::asio::StringFieldFormatter {
  auto format(const boost::asio::ip::address& address, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", address.to_string());
  }
};

// "1.2.3.4:80" or "[::1]:80", the same for every IP protocol.
template <typename Protocol>
struct fmt::formatter<boost::asio::ip::basic_endpoint<Protocol>> : quibio::asio::StringFieldFormatter {
  auto format(const boost::asio::ip::basic_endpoint<Protocol>& endpoint, format_context& ctx) const {
    const auto address = endpoint.address();
    if (address.is_v6()) {
      return fmt::format_to(ctx.out(), "[{}]:{}", address.to_string(), endpoint.port());
    }
    return fmt::format_to(ctx.out(), "{}:{}", address.to_string(), endpoint.port());
  }
};

// "<category>:<value>", e.g. "system:111" or "asio.misc:2".
template <>
struct fmt::formatter<boost::system::error_code> : quibio::asio::StringFieldFormatter {
  auto format(const boost::system::error_code& code, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", code.to_string());
  }
};
