// Port specifications: single ports and service names, ranges, lists, their
// limits, and texts that must be refused without crashing.
#include "quibio/gateway/ports.h"

#include <gtest/gtest.h>

#include "config_test_util.h"

namespace quibio::gateway {
namespace {

using Ports = std::vector<std::uint16_t>;
using test::ErrorOf;

// Both ends are included, so Range(8000, 8049) holds 50 ports. The int counter lets a range ending
// at 65535 stop, where a 16-bit one would wrap to 0 and loop on.
Ports Range(int first, int last) {
  Ports ports;
  for (int port = first; port <= last; ++port) ports.push_back(static_cast<std::uint16_t>(port));
  return ports;
}

// List(3) gives "1,2,3". The text starts out as "1", so a count below 1 still yields one entry.
std::string List(int count) {
  std::string text = "1";
  for (int i = 2; i <= count; ++i) text += "," + std::to_string(i);
  return text;
}

TEST(ParsePortsTest, AcceptedSpecifications) {
  struct Case {
    std::string text;
    Ports ports;
  };
  // Entries come back in the order written and duplicates stay, as "80,80" shows. One space or tab
  // may follow a comma. The limit of 50 is inclusive for ranges and for lists.
  const std::vector<Case> cases = {
      {"8080", {8080}},
      {"0", {0}},
      {"65535", {65535}},
      {"008080", {8080}},
      {"http", {80}},
      {"https", {443}},
      {"8000-8049", Range(8000, 8049)},
      {"8080-8080", {8080}},
      {"80,443", {80, 443}},
      {"80, 443", {80, 443}},
      {"80,\t443", {80, 443}},
      {"80,80", {80, 80}},
      {"http,https, 8080", {80, 443, 8080}},
      {List(50), Range(1, 50)},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePorts(c.text), c.ports) << c.text;
}

TEST(ParsePortsTest, RefusedSpecifications) {
  const std::string invalid = " is not a valid port or port range or port list definition";
  // The order of the checks decides the message. A text of the wrong shape is quoted whole, and an
  // entry of the right shape that yields no port is reported as a service name, even when it is
  // all digits, like 65536. "http-alt" is read as a range from http to alt, so only "alt" is
  // named. Range sizes count both ends: http-443 is 443 - 80 + 1 = 364, and 0-65535 is 65536, a
  // size that no longer fits in 16 bits.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", invalid},
      {"80 ,443", "80 ,443" + invalid},
      {"80,  443", "80,  443" + invalid},
      {"80,,443", "80,,443" + invalid},
      {"80,", "80," + invalid},
      {"80-90,100", "80-90,100" + invalid},
      {"80-", "80-" + invalid},
      {"-80", "-80" + invalid},
      {"80a", "80a" + invalid},
      {" 80", " 80" + invalid},
      {"80 ", "80 " + invalid},
      {"http-alt", "service name (alt) could not be resolved into a port"},
      {"nosuchservice", "service name (nosuchservice) could not be resolved into a port"},
      {"65536", "service name (65536) could not be resolved into a port"},
      {"70000-70001", "service name (70000) could not be resolved into a port"},
      {"80,99999", "service name (99999) could not be resolved into a port"},
      {"184467440737095516161", "service name (184467440737095516161) could not be resolved into a port"},
      {"8000-8050", "port range size (51) is bigger than the max size (50)"},
      {"0-65535", "port range size (65536) is bigger than the max size (50)"},
      {"9000-8000", "port range end (8000) cannot be lower than port range start (9000)"},
      {"http-443", "port range size (364) is bigger than the max size (50)"},
      {List(51), "port list size (51) is bigger than the max size (50)"},
      // Control bytes of the text are escaped in the message, never logged raw.
      {"80\x1b[2J", "80\\x1b[2J" + invalid},
      {std::string("ht\0tp", 5), "ht\\x00tp" + invalid},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(ErrorOf([&] { ParsePorts(text); }), message) << text;
  }
}

TEST(ParsePortsTest, VeryLongTextIsRefusedWithoutExhaustingTheStack) {
  std::string text = "80";
  while (text.size() < 20000) text += ",80";
  // The loop stops at exactly 20000 characters, 2 + 3 * 6666, which makes 6667 entries. Although
  // that is far above 50, the expected message is the one for a bad shape and not the one for the
  // list size.
  EXPECT_EQ(ErrorOf([&] { ParsePorts(text); }),
            text + " is not a valid port or port range or port list definition");
}

// This text breaks two rules at once, with 51 entries and a last one that has no port. Counting
// before resolving would change the message users see.
TEST(ParsePortsTest, ListOfFiftyOneResolvesEveryEntryBeforeCounting) {
  // The unresolvable last entry is reported rather than the size.
  EXPECT_EQ(ErrorOf([] { ParsePorts(List(50) + ",nosuchservice"); }),
            "service name (nosuchservice) could not be resolved into a port");
}

}  // namespace
}  // namespace quibio::gateway
