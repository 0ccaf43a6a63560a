// Checks and loading of `bridge` tables: every validation message, the
// bridge-level rules, sizes and rates, TLS paths and the local.host migration.
#include "quibio/gateway/bridge_config_loader.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "config_test_util.h"
#include "quibio/gateway/bridge_config_checks.h"

namespace quibio::gateway {
namespace {

using test::ErrorOf;
using test::ParseToml;

// A valid bridge named b1; each case appends or replaces a few lines.
constexpr const char* kName = "name = \"b1\"\n";
// The header is [local] and not [bridge.local], because the parsed text is itself the bridge table
// given to the loader. The trailing newline lets a case append keys, which then belong to the
// local end.
constexpr const char* kLocal = "[local]\nprotocol = \"tcp\"\nport = 8000\nbind_address = \"0.0.0.0\"\n";
// One port here and one in kLocal, so the port counts match unless a case replaces either end.
constexpr const char* kForward = "[forward]\nprotocol = \"tcp\"\nport = 9000\nhost = \"127.0.0.1\"\n";

// Puts the pieces in the one order TOML allows: name and bridge-level keys first, as anything
// after [local] belongs to an end. local_extra must therefore stand between the two end tables.
std::string Bridge(const std::string& top, const std::string& local_extra, const std::string& forward_extra) {
  return std::string(kName) + top + kLocal + local_extra + kForward + forward_extra;
}

// The directory is the base for relative TLS paths. It need not exist, since the loader resolves
// these paths without looking for the files.
BridgeConfig Load(const std::string& text, const std::filesystem::path& dir = "/etc/quibio-gateway") {
  return LoadBridgeConfig(ParseToml(text), dir);
}

// The label is printed when a case fails, and the message is compared in full.
struct ErrorCase {
  const char* label;
  std::string toml;
  std::string message;
};

TEST(BridgeConfigTest, EachFaultGivesItsMessage) {
  // Deliberately without bind_address, so that a case can add a faulty one or leave it missing.
  const std::string local_tcp = "[local]\nprotocol = \"tcp\"\nport = 8000\n";
  const std::string forward_ok = kForward;
  // Some cases fix an order or a limit. A faulty local end is reported before a missing forward
  // end. An empty host array normally gives "has to be defined", but with host_verify_enabled the
  // message about the name check wins. The buffer of a bridge with a UDP side must hold 65535
  // bytes: "65534 B" is one short, and "63 KB" is 63 * 1024 = 64512, so "64 KB" would be the first
  // whole KB to pass. A tls_enabled of "false" on a UDP end is refused for its type, not read as
  // off.
  const std::vector<ErrorCase> cases = {
      {"id is not a bridge key", Bridge("id = \"7\"\n", "", ""),
       "[id]: is not a valid bridge-level config key"},
      {"datagram size not an integer", Bridge("udp_datagram_size = \"1200\"\n", "", ""),
       "[udp_datagram_size]: datagram_size must be of type =uint16"},
      {"local host and bind_address", Bridge("", "host = \"1.2.3.4\"\n", ""),
       "b1[local.host]: cannot be used with \"local.bind_address\" also, please only use "
       "\"local.bind_address\""},
      {"unknown local key", Bridge("", "colour = \"red\"\n", ""),
       "b1[local.colour]: is not a valid config key"},
      {"unknown forward key", Bridge("", "", "dgp_enabled = true\n"),
       "b1[forward.dgp_enabled]: is not a valid config key"},
      {"local lacks bind_address and port first reports bind_address",
       std::string(kName) + "[local]\nprotocol = \"tcp\"\n" + forward_ok,
       "b1[local.bind_address]: is a required config key"},
      {"forward lacks host", std::string(kName) + kLocal + "[forward]\nprotocol = \"tcp\"\nport = 1\n",
       "b1[forward.host]: is a required config key"},
      {"forward lacks protocol", std::string(kName) + kLocal + "[forward]\nport = 1\nhost = \"h\"\n",
       "b1[forward.protocol]: is a required config key"},
      {"bind_address not a string", std::string(kName) + local_tcp + "bind_address = 1\n" + forward_ok,
       "b1[local.bind_address]: is not defined as a string"},
      {"port neither integer nor string",
       std::string(kName) + "[local]\nprotocol = \"tcp\"\nport = 80.5\nbind_address = \"a\"\n" + forward_ok,
       "b1[local.port]: is not defined as an integer (i.e port = 12345) or string (i.e. port = "
       "\"http\")"},
      {"protocol in capitals",
       std::string(kName) + kLocal + "[forward]\nprotocol = \"TCP\"\nport = 1\nhost = \"h\"\n",
       "b1[forward.protocol]: is not defined as a string (i.e proto = \"tcp\")"},
      {"protocol not a string",
       std::string(kName) + kLocal + "[forward]\nprotocol = 1\nport = 1\nhost = \"h\"\n",
       "b1[forward.protocol]: is not defined as a string (i.e proto = \"tcp\")"},
      {"TLS on a UDP local end",
       std::string(kName) +
           "[local]\nprotocol = \"udp\"\nport = 1\nbind_address = \"a\"\ntls_enabled = true\n" +
           "cert_chain = \"c.pem\"\n" + forward_ok,
       "b1[local.tls_enabled]: cannot be used with UDP"},
      {"TLS on a UDP forward end",
       std::string(kName) + kLocal +
           "[forward]\nprotocol = \"udp\"\nport = 1\nhost = \"h\"\ntls_enabled = true\n",
       "b1[forward.tls_enabled]: cannot be used with UDP"},
      {"TLS without cert_chain", Bridge("", "", "tls_enabled = true\n"),
       "b1[forward.cert_chain]: has to be defined"},
      {"dgp_enabled not a boolean",
       std::string(kName) + "[local]\nprotocol = \"udp\"\nport = 1\nbind_address = \"a\"\ndgp_enabled = 1\n" +
           forward_ok,
       "b1[local.dgp_enabled]: dgp_enabled must be of type bool"},
      {"dgp_enabled false on TCP", Bridge("", "dgp_enabled = false\n", ""),
       "b1[local.dgp_enabled]: dgp_enabled may only be used with proto =\"udp\""},
      {"http_proxy_enabled not a boolean", Bridge("", "http_proxy_enabled = \"yes\"\n", ""),
       "b1[local.http_proxy_enabled]: http_proxy_enabled must be of type bool"},
      {"host an array of integers",
       std::string(kName) + kLocal + "[forward]\nprotocol = \"tcp\"\nport = 1\nhost = [1, 2]\n",
       "b1[forward.host]: is not defined as a string or array of strings"},
      {"no local and no forward", kName, "b1[local]: Missing (bridge.local) definition"},
      {"no forward", std::string(kName) + kLocal, "b1[forward]: Missing (bridge.forward) definition"},
      {"faulty local and no forward", std::string(kName) + local_tcp,
       "b1[local.bind_address]: is a required config key"},
      {"local not a table", std::string(kName) + "local = \"x\"\n" + forward_ok,
       "b1[local]: is not defined as a table"},
      {"two forward ports for three local ports",
       std::string(kName) + "[local]\nprotocol = \"tcp\"\nport = \"8000-8002\"\nbind_address = \"a\"\n" +
           "[forward]\nprotocol = \"tcp\"\nport = \"9000,9001\"\nhost = \"h\"\n",
       "b1[port]: Number of ports forwarded (2) does not match the number of local ports (3)"},
      {"three forward ports for one local port",
       std::string(kName) + kLocal + "[forward]\nprotocol = \"tcp\"\nport = \"9000,9001,9002\"\n" +
           "host = \"h\"\n",
       "b1[port]: Number of ports forwarded (3) does not match the number of local ports (1)"},
      {"bad port text",
       std::string(kName) + "[local]\nprotocol = \"tcp\"\nport = \"80-90,100\"\nbind_address = \"a\"\n" +
           forward_ok,
       "b1[local.port]: 80-90,100 is not a valid port or port range or port list definition"},
      {"decimal port above 65535",
       std::string(kName) + "[local]\nprotocol = \"tcp\"\nport = \"65536\"\nbind_address = \"a\"\n" +
           forward_ok,
       "b1[local.port]: service name (65536) could not be resolved into a port"},
      {"empty port text",
       std::string(kName) + "[local]\nprotocol = \"tcp\"\nport = \"\"\nbind_address = \"a\"\n" + forward_ok,
       "b1[local.port]:  is not a valid port or port range or port list definition"},
      {"empty host array",
       std::string(kName) + kLocal + "[forward]\nprotocol = \"tcp\"\nport = 1\nhost = []\n",
       "b1[forward.host]: has to be defined"},
      {"zero session buffer", Bridge("session_buffer_size = \"0 MB\"\n", "", ""),
       "b1[session_buffer_size]: must be greater than 0"},
      {"zero write size", Bridge("max_transfer_size = \"0 B\"\n", "", ""),
       "b1[max_transfer_size]: must be greater than 0"},
      {"local UDP side with a buffer below one datagram",
       std::string(kName) + "session_buffer_size = \"63 KB\"\n" +
           "[local]\nprotocol = \"udp\"\nport = 8000\nbind_address = \"0.0.0.0\"\n" + kForward,
       "b1[session_buffer_size]: must be at least 65535 bytes on a bridge with a UDP side"},
      {"forward UDP side with a buffer below one datagram",
       std::string(kName) + "session_buffer_size = \"65534 B\"\n" + kLocal +
           "[forward]\nprotocol = \"udp\"\nport = 9000\nhost = \"127.0.0.1\"\n",
       "b1[session_buffer_size]: must be at least 65535 bytes on a bridge with a UDP side"},
      {"size given as an integer", Bridge("session_buffer_size = 1024\n", "", ""),
       "b1[session_buffer_size]: is not defined as a size with a unit (i.e. session_buffer_size = "
       "\"5 MB\")"},
      {"size without unit", Bridge("send_buffer_size = \"1024\"\n", "", ""),
       "b1[send_buffer_size]: is not defined as a size with a unit (i.e. send_buffer_size = \"5 "
       "MB\")"},
      {"size in KiB", Bridge("receive_buffer_size = \"10 KiB\"\n", "", ""),
       "b1[receive_buffer_size]: is not defined as a size with a unit (i.e. receive_buffer_size = "
       "\"5 MB\")"},
      {"rate in lower case", Bridge("max_pacing_rate = \"5 mbps\"\n", "", ""),
       "b1[max_pacing_rate]: is not defined as a rate with a unit (i.e. max_pacing_rate = \"100 "
       "Mbps\")"},
      {"tls_enabled given as a string", Bridge("", "tls_enabled = \"yes\"\ncert_chain = \"c.pem\"\n", ""),
       "b1[local.tls_enabled]: tls_enabled must be of type bool"},
      {"tls_enabled \"false\" on a UDP end",
       std::string(kName) +
           "[local]\nprotocol = \"udp\"\nport = 1\nbind_address = \"a\"\ntls_enabled = \"false\"\n" +
           forward_ok,
       "b1[local.tls_enabled]: tls_enabled must be of type bool"},
      {"host_verify_enabled given as a string", Bridge("", "", "host_verify_enabled = \"true\"\n"),
       "b1[forward.host_verify_enabled]: host_verify_enabled must be of type bool"},
      {"CA file given as an array",
       Bridge("", "", "tls_enabled = true\ncert_chain = \"c.pem\"\nverify = [\"ca.pem\"]\n"),
       "b1[forward.verify]: is not defined as a string"},
      {"key file given as an integer",
       Bridge("", "tls_enabled = true\ncert_chain = \"c.pem\"\ncert_key = 1\n", ""),
       "b1[local.cert_key]: is not defined as a string"},
      {"chain given as a boolean", Bridge("", "tls_enabled = true\ncert_chain = true\n", ""),
       "b1[local.cert_chain]: is not defined as a string"},
      {"cipher list given as an array",
       Bridge("", "tls_enabled = true\ncert_chain = \"c.pem\"\ncipher_list = [\"ECDH+AESGCM\"]\n", ""),
       "b1[local.cipher_list]: is not defined as a string"},
      {"unframed UDP lane toward a UDP forward side",
       std::string(kName) +
           "[local]\nprotocol = \"udp\"\nport = 1\nbind_address = \"a\"\ndgp_enabled = false\n" +
           "[forward]\nprotocol = \"udp\"\nport = 9000\nhost = \"127.0.0.1\"\n",
       "b1[local.dgp_enabled]: dgp_enabled = false cannot be used with a UDP forward side"},
      {"host name check without a host",
       std::string(kName) + kLocal +
           "[forward]\nprotocol = \"tcp\"\nport = 1\nhost = []\nhost_verify_enabled = true\n",
       "b1[forward.host_verify_enabled]: needs at least one host to verify"},
  };
  for (const auto& c : cases) {
    // An empty result would mean that the text was accepted, so a check that has been dropped
    // fails here just as a changed message does.
    EXPECT_EQ(ErrorOf([&] { Load(c.toml); }), c.message) << c.label;
  }
}

// Out of range, an integer is refused naming its key; a port gets the message
// of the same number written as text.
TEST(BridgeConfigTest, IntegersOutsideSixteenBitsNameTheirKey) {
  // Narrowed to 16 bits, 70000 would become 70000 - 65536 = 4464, a believable size. The test
  // makes sure that the loader refuses the value and does not wrap it.
  EXPECT_EQ(ErrorOf([] { Load(Bridge("udp_datagram_size = 70000\n", "", "")); }),
            "[udp_datagram_size]: datagram_size must be of type =uint16");
  // The minus sign makes the text no valid port definition, so it is refused before any lookup as
  // a service name.
  EXPECT_EQ(ErrorOf([] {
              Load(std::string(kName) + "[local]\nprotocol = \"tcp\"\nport = -1\nbind_address = \"a\"\n" +
                   kForward);
            }),
            "b1[local.port]: -1 is not a valid port or port range or port list definition");
  // Written as text, 85620 is all digits but above 65535, and so ends as an unknown service name.
  // Wrapped to 16 bits it would have been port 20084.
  EXPECT_EQ(ErrorOf([] {
              Load(std::string(kName) + "[local]\nprotocol = \"tcp\"\nport = 85620\nbind_address = \"a\"\n" +
                   kForward);
            }),
            "b1[local.port]: service name (85620) could not be resolved into a port");
}

// `code` in UTF-8 (the file's strings are taken as written; TOML's own
// escapes are not relied on here).
std::string Utf8(char32_t code) {
  // Builds one to four bytes, depending on the size of the code. The value is not checked, so
  // callers must pass a real code point.
  std::string out;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    // The first byte carries the upper bits behind a marker for the length, and each later byte
    // carries six bits. U+00E9 gives 0xC0 | 3 = C3 and 0x80 | 0x29 = A9.
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    // Three bytes, the form of most characters in the test below: U+202E becomes E2 80 AE. That is
    // why one such character moves a reported byte offset by three.
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    // Four bytes for codes from 0x10000 up: U+1F309 becomes F0 9F 8C 89.
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
  return out;
}

// Names in any script, with spaces of any width, are kept; a format or
// separator character anywhere in the name is refused with its code point
// and byte offset (the file and API tests cover the message's escaping).
TEST(BridgeConfigTest, NamesInAnyScriptAreKeptAndFormatOrSeparatorCharactersRefused) {
  // Names are given as raw bytes, while refused holds only the part of the message after the key.
  struct Case {
    std::string name;
    const char* refused;  // the message's tail, or null when the name is kept
  };
  // Offsets count bytes from zero, not characters: the letter U+05D0 takes two bytes, so the mark
  // after it is at byte 2, and "ok" plus the three bytes of U+2027 puts U+202A at byte 5. U+2027
  // itself is kept, being the last code before the separators U+2028 and U+2029. The name ending
  // in two of the three bytes of U+202E is kept too, because a cut-off sequence forms no character
  // to refuse.
  const Case cases[] = {
      {"caf" + Utf8(0xE9), nullptr},
      {Utf8(0x43C) + Utf8(0x43E) + Utf8(0x441) + Utf8(0x442) + "-1", nullptr},
      {Utf8(0x6865) + " " + Utf8(0x645) + Utf8(0x631) + Utf8(0x62D), nullptr},
      {"bay " + Utf8(0x1F309), nullptr},
      {"no" + Utf8(0xA0) + "break " + Utf8(0x3000) + "wide", nullptr},  // spaces (Zs)
      {"ok" + Utf8(0x2027), nullptr},                                   // punctuation beside the range
      {"cut " + Utf8(0x202E).substr(0, 2), nullptr},                    // no whole character
      {Utf8(0x5D0) + Utf8(0x200E), "holds the format character U+200E at byte 2"},
      {Utf8(0x2066) + "isolated" + Utf8(0x2069), "holds the format character U+2066 at byte 0"},
      {"x" + Utf8(0x600), "holds the format character U+0600 at byte 1"},
      {"m" + Utf8(0x180E), "holds the format character U+180E at byte 1"},
      {"word" + Utf8(0x2060) + "joiner", "holds the format character U+2060 at byte 4"},
      {"h" + Utf8(0x13439), "holds the format character U+13439 at byte 1"},
      {"n" + Utf8(0x1D17A), "holds the format character U+1D17A at byte 1"},
      {"end" + Utf8(0xE007F), "holds the format character U+E007F at byte 3"},
      {"ok" + Utf8(0x2027) + Utf8(0x202A), "holds the format character U+202A at byte 5"},
  };
  for (const auto& c : cases) {
    const std::string error = ErrorOf([&] { Load("name = \"" + c.name + "\"\n" + kLocal + kForward); });
    // A null pointer marks a name that must load without any error; the continue keeps it away
    // from the search below, which would need a text.
    if (!c.refused) {
      EXPECT_EQ(error, "") << c.name;
      continue;
    }
    // Searches instead of comparing, because the message begins with a form of the name that this
    // test leaves to others.
    EXPECT_NE(error.find(std::string("[name]: ") + c.refused), std::string::npos) << c.name << ": " << error;
  }
}

TEST(BridgeConfigTest, LoadsEveryField) {
  // Uses valid values that differ from the defaults where there is one, so a field that was never
  // read would show. dgp_enabled = false is allowed on this UDP end because the forward side is
  // not UDP.
  const auto config = Load(
      "name = \"b1\"\nsession_buffer_size = \"1.5 MB\"\nmax_transfer_size = \"1 MB\"\n"
      "send_buffer_size = \"2 MB\"\nreceive_buffer_size = \"1 GB\"\nmax_pacing_rate = \"0.5 Gb/s\"\n"
      "tcp_congestion = \"bbr\"\nudp_datagram_size = 1400\n"
      "[local]\nprotocol = \"udp\"\nport = \"8000-8002\"\nbind_address = \"::\"\ndgp_enabled = false\n"
      "[forward]\nprotocol = \"quib\"\nport = 9000\nhost = [\"a\", \"b\"]\nbind_address = \"10.0.0.1\"\n");
  // No key fills the id: the loader refuses "id" in a bridge table, so it stays empty after
  // loading.
  EXPECT_EQ(config.id, "");
  EXPECT_EQ(config.name, "b1");
  // Sizes count in steps of 1024 and may have a fraction: 1.5 * 1048576 = 1572864.
  EXPECT_EQ(config.session.session_buffer_size.value, 1572864u);
  EXPECT_EQ(config.session.max_transfer_size.value, 1048576u);
  EXPECT_EQ(config.session.send_buffer_size->value, 2097152u);
  EXPECT_EQ(config.session.receive_buffer_size->value, 1073741824u);
  // Rates count in steps of 1000, unlike sizes: 0.5 Gb/s is 500,000,000 bits per second.
  EXPECT_EQ(config.session.max_pacing_rate->value, 500000000u);
  EXPECT_EQ(config.session.tcp_congestion, "bbr");
  EXPECT_EQ(config.session.udp_datagram_size, 1400);
  EXPECT_EQ(config.local.protocol, Protocol::udp);
  // The range includes both of its ends, so "8000-8002" opens three ports. They all share the
  // single forward port 9000, which the count rule permits.
  EXPECT_EQ(config.local.ports, (std::vector<std::uint16_t>{8000, 8001, 8002}));
  EXPECT_EQ(config.local.bind_address, "::");
  EXPECT_FALSE(config.local.dgp_enabled);
  EXPECT_FALSE(config.local.http_proxy_enabled);
  EXPECT_EQ(config.forward.protocol, Protocol::quib);
  EXPECT_EQ(config.forward.ports, std::vector<std::uint16_t>{9000});
  // An array keeps its order; a plain string, as in the defaults test, becomes a list with one
  // entry.
  EXPECT_EQ(config.forward.hosts, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(config.forward.bind_address, "10.0.0.1");
  EXPECT_FALSE(config.forward.host_verify_enabled);
}

TEST(BridgeConfigTest, AbsentKeysKeepTheirDefaults) {
  // Leaves out even the name. The loader accepts that and yields an empty one.
  const auto config = Load(std::string(kLocal) + kForward);
  EXPECT_EQ(config.name, "");
  // 5 MB, that is 5 * 1048576. The two sizes with a default hold a plain value, while the settings
  // below stay unset.
  EXPECT_EQ(config.session.session_buffer_size.value, 5242880u);
  EXPECT_EQ(config.session.max_transfer_size.value, 1048576u);
  // Unset is a state of its own and not a size of zero, so code that uses these fields has to test
  // them before reading a value.
  EXPECT_FALSE(config.session.send_buffer_size);
  EXPECT_FALSE(config.session.receive_buffer_size);
  EXPECT_FALSE(config.session.max_pacing_rate);
  EXPECT_FALSE(config.session.tcp_congestion);
  EXPECT_FALSE(config.session.udp_datagram_size);
  // True even though this end is TCP, where writing the key in the file would be refused. The
  // field alone therefore does not tell that the end is UDP.
  EXPECT_TRUE(config.local.dgp_enabled);
  EXPECT_FALSE(config.forward.bind_address);
  EXPECT_EQ(config.forward.hosts, std::vector<std::string>{"127.0.0.1"});
  EXPECT_FALSE(config.local.tls_enabled);
  // The default cipher list is filled in when TLS is on; here TLS is off and the field stays
  // empty.
  EXPECT_EQ(config.local.cipher_list, "");
}

TEST(BridgeConfigTest, AcceptedVariants) {
  struct Case {
    const char* label;
    std::string toml;
  };
  // The checks after the loop pick entries 0 and 3 by position, so a new case belongs at the end,
  // or those numbers must change with it.
  const std::vector<Case> cases = {
      {"port as a string", std::string(kName) +
                               "[local]\nprotocol = \"tcp\"\nport = \"8000\"\nbind_address = \"a\"\n" +
                               kForward},
      {"one forward port for many local ports",
       std::string(kName) + "[local]\nprotocol = \"tcp\"\nport = \"8000-8002\"\nbind_address = \"a\"\n" +
           kForward},
      {"paired forward list",
       std::string(kName) + "[local]\nprotocol = \"tcp\"\nport = \"8000-8002\"\nbind_address = \"a\"\n" +
           "[forward]\nprotocol = \"tcp\"\nport = \"9000,9001,9002\"\nhost = \"h\"\n"},
      {"TLS keys of another type on an end without TLS are not read",
       Bridge("", "cert_chain = 1\nverify = [\"ca.pem\"]\n", "")},
      {"unframed UDP lane toward a TCP forward side",
       std::string(kName) +
           "[local]\nprotocol = \"udp\"\nport = 1\nbind_address = \"a\"\ndgp_enabled = false\n" + kForward},
      {"dgp_enabled on a UDP end",
       std::string(kName) +
           "[local]\nprotocol = \"udp\"\nport = 1\nbind_address = \"a\"\ndgp_enabled = true\n" + kForward},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf([&] { Load(c.toml); }), "") << c.label;
  // A port written as "8000" must give the same list as the integer 8000.
  EXPECT_EQ(Load(cases[0].toml).local.ports, Load(Bridge("", "", "")).local.ports);
  // This end has an integer and an array where file names belong. With TLS off neither is looked
  // at, so no type error arises and verify stays empty.
  EXPECT_FALSE(Load(cases[3].toml).local.tls_enabled);
  EXPECT_EQ(Load(cases[3].toml).local.verify, "");
}

TEST(BridgeConfigTest, TlsPathsResolveBelowTheConfigDirectory) {
  // The members after keys are filled by position in the order declared here, so the paths in each
  // case must follow that order.
  struct Case {
    const char* label;
    std::string keys;
    std::string cert_key, certificate, cert_chain, verify, cipher_list;
  };
  // Ends in a slash so that the expected paths can be joined as text; Load passes the same
  // directory without it.
  const std::string dir = "/etc/quibio-gateway/";
  // The three cases walk through the fallback for the private key: cert_key if given, otherwise
  // the file named by certificate, otherwise the chain. An absolute path such as /opt/key.pem is
  // kept as it is.
  const std::vector<Case> cases = {
      {"all files, relative and absolute",
       "cert_chain = \"certs/chain.pem\"\ncert_key = \"/opt/key.pem\"\nverify = \"ca.pem\"\n"
       "cipher_list = \"ECDH+AESGCM\"\n",
       "/opt/key.pem", "", dir + "certs/chain.pem", dir + "ca.pem", "ECDH+AESGCM"},
      {"key taken from the certificate", "cert_chain = \"chain.pem\"\ncertificate = \"cert.pem\"\n",
       dir + "cert.pem", dir + "cert.pem", dir + "chain.pem", "", DEFAULT_TLS_CIPHER_LIST},
      {"key taken from the chain", "cert_chain = \"chain.pem\"\n", dir + "chain.pem", "", dir + "chain.pem",
       "", DEFAULT_TLS_CIPHER_LIST},
  };
  for (const auto& c : cases) {
    const auto config = Load(Bridge("", "tls_enabled = true\n" + c.keys, ""));
    const auto& end = config.local;
    EXPECT_TRUE(end.tls_enabled) << c.label;
    EXPECT_EQ(end.cert_key, c.cert_key) << c.label;
    // When the key falls back to the chain, certificate itself stays empty: the fallback fills
    // cert_key alone.
    EXPECT_EQ(end.certificate, c.certificate) << c.label;
    EXPECT_EQ(end.cert_chain, c.cert_chain) << c.label;
    // An absent verify must stay empty and not turn into the bare directory, which joining the
    // directory with an empty name would give.
    EXPECT_EQ(end.verify, c.verify) << c.label;
    EXPECT_EQ(end.cipher_list, c.cipher_list) << c.label;
  }
  // TLS off: no path and no cipher list is read.
  const auto off = Load(Bridge("", "cert_chain = \"c.pem\"\ncipher_list = \"X\"\n", ""));
  EXPECT_EQ(off.local.cert_chain, "");
  EXPECT_EQ(off.local.cipher_list, "");
}

TEST(BridgeConfigTest, DeprecatedLocalHostIsMigrated) {
  // Each [bridge.local] header attaches to the latest [[bridge]], so this makes three bridges: one
  // to migrate properly, one whose host has the wrong type, and one whose local is no table at
  // all.
  auto root = ParseToml(
      "[[bridge]]\nname = \"b1\"\n[bridge.local]\nprotocol = \"tcp\"\nport = 1\nhost = \"0.0.0.0\"\n"
      "[bridge.forward]\nprotocol = \"tcp\"\nport = 2\nhost = \"h\"\n"
      "[[bridge]]\nname = \"b2\"\n[bridge.local]\nprotocol = \"tcp\"\nport = 1\nhost = 5\n"
      "[bridge.forward]\nprotocol = \"tcp\"\nport = 2\nhost = \"h\"\n"
      "[[bridge]]\nname = \"b3\"\nlocal = 3\n");
  // Changes the parsed tree in place and must run before LoadBridgeConfig, which would otherwise
  // report the missing bind_address. The third bridge has to be passed over without an exception.
  HandleDeprecatedLocalHost(root);
  auto bridges = root->get_table_array("bridge");
  auto it = bridges->begin();
  EXPECT_EQ(LoadBridgeConfig(*it, "").local.bind_address, "0.0.0.0");
  // The old key must be gone and not just copied, since the loader refuses host and bind_address
  // together.
  EXPECT_FALSE((*it)->get_table("local")->contains("host"));
  ++it;
  // The value moves over with its type unchecked. The integer 5 is therefore caught by the loader
  // afterwards, under the new name of the key.
  EXPECT_EQ(ErrorOf([&] { LoadBridgeConfig(*it, ""); }),
            "b2[local.bind_address]: is not defined as a string");
  // A file without any bridge array must pass through quietly. Nothing is compared; an exception
  // would fail the test.
  HandleDeprecatedLocalHost(ParseToml("general = {}\n"));
}

TEST(BridgeConfigTest, ProtocolTextsAndFormatting) {
  // from_string ignores case, whereas the protocol key of a bridge table refuses "TCP". That
  // strictness lies in the table checks and cannot be left to this function.
  EXPECT_EQ(from_string("TCP"), Protocol::tcp);
  EXPECT_EQ(from_string("Udp"), Protocol::udp);
  EXPECT_EQ(from_string("quib"), Protocol::quib);
  // The message shows the text after it was turned to lower case, not as it was passed in.
  EXPECT_EQ(ErrorOf([] { from_string("SCTP"); }), "Unsupported protocol: sctp");
  // Width and alignment must apply to the name as they do to a string: three letters and six
  // spaces fill the nine columns. Log lines in columns depend on this.
  EXPECT_EQ(fmt::format("{:<9}|", Protocol::udp), "UDP      |");
  EXPECT_EQ(fmt::format("{:>9}", Protocol::tcp), "      TCP");
  EXPECT_EQ(fmt::format("{}", Protocol::quib), "QUIB");
  // fmt::runtime puts off the check of the format text until the call. As a plain literal, a
  // specifier invalid for this type would be refused when compiling, and the exception could not
  // be tested.
  EXPECT_THROW((void)fmt::format(fmt::runtime("{:d}"), Protocol::tcp), fmt::format_error);

  adaptio::s2s::SessionConfig session;
  // The two sizes with defaults print their values, and each unset setting prints null.
  EXPECT_EQ(fmt::format("{}", session),
            "{session_buffer_size: 5.00 MB, max_transfer_size: 1.00 MB, send_buffer_size: null, "
            "receive_buffer_size: null, max_pacing_rate: null, tcp_congestion: null, "
            "udp_datagram_size: null}");
  // 1536 / 1024 gives 1.50 KB, while the rate on the next line is divided by 1000 at each step:
  // 2,500,000,000 becomes 2.50 Gb/s.
  session.send_buffer_size = quibio::asio::DataSize{1536};
  session.max_pacing_rate = quibio::asio::BitRate{2500000000};
  // Text is printed without quotes, so a setting that really holds "null" looks the same as an
  // unset one. The expected line below fixes this.
  session.tcp_congestion = "null";
  session.udp_datagram_size = 1400;
  EXPECT_EQ(fmt::format("{}", session),
            "{session_buffer_size: 5.00 MB, max_transfer_size: 1.00 MB, send_buffer_size: 1.50 KB, "
            "receive_buffer_size: null, max_pacing_rate: 2.50 Gb/s, tcp_congestion: null, "
            "udp_datagram_size: 1400}");
}

}  // namespace
}  // namespace quibio::gateway
