// Parsing of port specifications. The text is scanned by hand rather than by
// a backtracking regular expression, whose recursion grows with the input and
// could exhaust a thread's stack on a long text from a REST request.
// Stateless; any thread. Outside input: port texts from gateway.toml and REST.
#include "quibio/gateway/ports.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "quibio/gateway/config_errors.h"

namespace quibio::gateway {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A word is a run of digits or a run of letters; returns its length at `pos`.
std::size_t WordLength(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  bool (*same_kind)(char) = IsDigit(text[pos]) ? IsDigit : IsAlpha(text[pos]) ? IsAlpha : nullptr;
  if (!same_kind) return 0;
  std::size_t end = pos;
  while (end < text.size() && same_kind(text[end])) ++end;
  return end - pos;
}

struct PortSpec {
  std::string first;
  std::optional<std::string> range_end;  // "first-end"
  std::optional<std::string> list_rest;  // ",w, w..." after the first word
};

// Whole-text match of: word ( "" | "-" word | ( "," [one blank] word )* ).
std::optional<PortSpec> Scan(std::string_view text) {
  PortSpec spec;
  std::size_t length = WordLength(text, 0);
  if (length == 0) return std::nullopt;
  spec.first = text.substr(0, length);
  std::size_t pos = length;
  if (pos == text.size()) return spec;
  if (text[pos] == '-') {
    std::size_t end_length = WordLength(text, pos + 1);
    if (end_length == 0 || pos + 1 + end_length != text.size()) return std::nullopt;
    spec.range_end = std::string(text.substr(pos + 1));
    return spec;
  }
  const std::size_t rest_start = pos;
  while (pos < text.size()) {
    if (text[pos] != ',') return std::nullopt;
    ++pos;
    if (pos < text.size() && IsSpace(text[pos])) ++pos;
    std::size_t item_length = WordLength(text, pos);
    if (item_length == 0) return std::nullopt;
    pos += item_length;
  }
  spec.list_rest = std::string(text.substr(rest_start));
  return spec;
}

}  // namespace

std::vector<std::uint16_t> ParsePorts(const std::string& specification) {
  std::optional<PortSpec> spec;
  if (specification.size() <= PORTS_SPEC_MAX_LENGTH) spec = Scan(specification);
  if (!spec) {
    // The text comes from the file or a request: no raw control byte goes to the log.
    throw Logged<std::runtime_error>("{} is not a valid port or port range or port list definition",
                                     EscapeControlCharacters(specification));
  }
  const std::uint16_t first = ResolvePort(spec->first);
  if (spec->range_end) return BuildPortRange(first, ResolvePort(*spec->range_end));
  if (spec->list_rest) return BuildPortList(first, *spec->list_rest);
  return {first};
}

std::vector<std::uint16_t> BuildPortRange(std::uint16_t first, std::uint16_t last) {
  if (last < first) {
    throw Logged<std::runtime_error>("port range end ({}) cannot be lower than port range start ({})", last,
                                     first);
  }
  const int size = last - first + 1;
  if (size > PORTS_MAX_SIZE) {
    throw Logged<std::runtime_error>("port range size ({}) is bigger than the max size ({})", size,
                                     PORTS_MAX_SIZE);
  }
  std::vector<std::uint16_t> ports;
  ports.reserve(size);
  for (int port = first; port <= last; ++port) ports.push_back(static_cast<std::uint16_t>(port));
  return ports;
}

std::vector<std::uint16_t> BuildPortList(std::uint16_t first, const std::string& rest) {
  std::vector<std::uint16_t> ports{first};
  std::size_t pos = 0;
  while (pos < rest.size()) {
    std::size_t length = WordLength(rest, pos);
    if (length == 0) {
      ++pos;
      continue;
    }
    ports.push_back(ResolvePort(rest.substr(pos, length)));
    pos += length;
  }
  if (ports.size() > static_cast<std::size_t>(PORTS_MAX_SIZE)) {
    throw Logged<std::runtime_error>("port list size ({}) is bigger than the max size ({})", ports.size(),
                                     PORTS_MAX_SIZE);
  }
  return ports;
}

std::uint16_t ResolvePort(const std::string& text) {
  auto unresolved = [&text] {
    return Logged<std::runtime_error>("service name ({}) could not be resolved into a port",
                                      EscapeControlCharacters(text));
  };
  // Decimal texts are taken as numbers: the system lookup would silently
  // truncate one above 65535 to another port.
  if (!text.empty() && std::all_of(text.begin(), text.end(), IsDigit)) {
    unsigned long value = 0;
    for (char c : text) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) throw unresolved();
    }
    return static_cast<std::uint16_t>(value);
  }
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto results = resolver.resolve("", text, ec);
  if (ec || results.empty()) throw unresolved();
  return results.begin()->endpoint().port();
}

}  // namespace quibio::gateway
