// Configuration error texts, the logged-exception helper and the TOML
// path and value helpers.
#include "quibio/gateway/config_errors.h"

#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "quibio/gateway/load_config.h"

namespace quibio::gateway {
namespace {

// Pins the exact texts and return values that the start-up helpers produce, so a changed wording
// or escape shows up as a failed comparison. The larger tests run a table of inputs and expected
// results through one loop, and the TOML tests parse a small inline document first and then query
// it by key. The one piece of shared state is the process-wide default logger: CapturedDefaultLog
// replaces it for the length of a scope, so a test must create the capture before the calls whose
// output it reads.
TEST(StartupValidationException, TextNamesWhereAndWhat) {
  struct Case {
    ValidationException error;
    const char* text;
  };
  // An empty first part leaves nothing before the bracket, and a side is joined to the key with a
  // dot. Parts are plain data, so "{0}" must not be expanded as a format field. The string_view
  // carries an explicit length of 6 because its second byte is NUL, where a plain literal would
  // end. The literal before "evil" is split because the letter e is a hex digit and would
  // otherwise extend the \xae escape.
  const Case cases[] = {
      {{"", "id", "is not a valid bridge-level config key"}, "[id]: is not a valid bridge-level config key"},
      {{"b1", AbutmentType::local, "port", "is a required config key"},
       "b1[local.port]: is a required config key"},
      {{"b1", AbutmentType::forward, "host", "x"}, "b1[forward.host]: x"},
      {{"", AbutmentType::local, "port", "x"}, "[local.port]: x"},
      {{"admin", "port", "is {not} {}"}, "admin[port]: is {not} {}"},  // braces kept
      {{"{0}", "{}", "{:d}"}, "{0}[{}]: {:d}"},
      // Control characters of any part are escaped: the text goes to the log.
      {{std::string_view("b\0\x1b[2J", 6), AbutmentType::local, "k\x7f", "a\r\nb \xc2\x85 \xc3\xa4"},
       "b\\x00\\x1b[2J[local.k\\x7f]: a\\x0d\\x0ab \\u0085 \xc3\xa4"},
      // So are format and separator characters, which reorder or break a
      // line (U+202E, U+2028, a tag U+E0041); a cut sequence stays as it is.
      {{"b\xe2\x80\xae"
        "evil",
        "name", "x\xe2\x80\xa8y \xf3\xa0\x81\x81 \xe2\x80"},
       "b\\u202eevil[name]: x\\u2028y \\U000e0041 \xe2\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(c.error.what(), c.text);
  }
  EXPECT_EQ(FindControlCharacter("good.test"), std::string_view::npos);
  // U+00A0 is the first code point past the control range 0x80 to 0x9F, so it checks the upper
  // edge of that range.
  EXPECT_EQ(FindControlCharacter("p\xc3\xa4ss \xc2\xa0"), std::string_view::npos);  // UTF-8 letters, NBSP
  // The length 14 counts nine bytes of "good.test", the NUL and four bytes of "evil"; the NUL is
  // therefore at offset 9.
  EXPECT_EQ(DescribeControlCharacter(std::string_view("good.test\0evil", 14), 9), "0x00 at byte 9");
  // The position is that of the lead byte, not of the byte that looks like a control. C2 9B
  // decodes to 2 * 64 + 27 = 155, which is U+009B, and the description below names this code point
  // rather than the raw bytes.
  EXPECT_EQ(FindControlCharacter("ab\xc2\x9b"), 2u);
  EXPECT_EQ(DescribeControlCharacter("ab\xc2\x9b", 2), "U+009B at byte 2");
  EXPECT_EQ(FindControlCharacter("tab\there"), 3u);
  // Caught as the standard types the start-up path catches.
  EXPECT_THROW(throw ValidationException("a", "b", "c"), std::runtime_error);
}

TEST(StartupAbutmentType, PrintsAsStringField) {
  EXPECT_EQ(fmt::format("{}|{}", AbutmentType::local, AbutmentType::forward), "local|forward");
  EXPECT_EQ(fmt::format("{:>7}", AbutmentType::local), "  local");
  // The bar after the field makes the trailing padding visible: seven letters and two spaces fill
  // the width of 9.
  EXPECT_EQ(fmt::format("{:<9}|", AbutmentType::forward), "forward  |");
  EXPECT_EQ(fmt::format("{:.3}", AbutmentType::forward), "for");
  // The runtime wrapper postpones the check of the format string to the call; a constant string
  // would be checked during compilation and could not throw here.
  EXPECT_THROW((void)fmt::format(fmt::runtime("{:d}"), AbutmentType::local), fmt::format_error);
}

// Every specification of a string field applies to the name; a type letter of
// another kind gives the string field's own error, the other options that a
// string field does not take are refused too.
TEST(StartupAbutmentType, FormatSpecificationsOfAStringField) {
  struct Case {
    const char* spec;
    AbutmentType type;
    const char* text;  // null: refused with the type-letter error
  };
  // Precision cuts before width pads: "{:6.3s}" shortens "local" to "loc" and then adds three
  // spaces to reach 6. In "{:*^9}" the four fill characters are split two and two around the five
  // letters. The rows "{:>7d}" and "{:.2f}" show that a valid width or precision does not rescue a
  // wrong type letter.
  const Case cases[] = {
      {"{}", AbutmentType::local, "local"},         {"{:s}", AbutmentType::forward, "forward"},
      {"{:?}", AbutmentType::local, "\"local\""},   {"{:>7}", AbutmentType::local, "  local"},
      {"{:*^9}", AbutmentType::local, "**local**"}, {"{:<9}|", AbutmentType::forward, "forward  |"},
      {"{:.3}", AbutmentType::forward, "for"},      {"{:6.3s}|", AbutmentType::local, "loc   |"},
      {"{:d}", AbutmentType::local, nullptr},       {"{:x}", AbutmentType::forward, nullptr},
      {"{:X}", AbutmentType::local, nullptr},       {"{:b}", AbutmentType::local, nullptr},
      {"{:o}", AbutmentType::local, nullptr},       {"{:c}", AbutmentType::local, nullptr},
      {"{:p}", AbutmentType::local, nullptr},       {"{:f}", AbutmentType::local, nullptr},
      {"{:e}", AbutmentType::local, nullptr},       {"{:g}", AbutmentType::local, nullptr},
      {"{:a}", AbutmentType::local, nullptr},       {"{:>7d}", AbutmentType::local, nullptr},
      {"{:.2f}", AbutmentType::local, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    // Both outcomes are handled by hand, because a row expects either a text or an error with a
    // certain message. A result of the wrong kind is reported with what was produced, and the loop
    // goes on to the next row.
    try {
      const std::string text = fmt::format(fmt::runtime(c.spec), c.type);
      if (c.text == nullptr) {
        ADD_FAILURE() << "accepted as " << text;
      } else {
        EXPECT_EQ(text, c.text);
      }
    } catch (const fmt::format_error& e) {
      if (c.text != nullptr) {
        ADD_FAILURE() << "refused: " << e.what();
      } else {
        EXPECT_STREQ(e.what(), "The type option contains an invalid value for a string formatting argument");
      }
    }
  }
  // Here just the exception type is checked, since these options need not share the message of the
  // type letters.
  for (const char* spec : {"{:+}", "{:#}", "{:08}", "{:L}", "{:z}"}) {
    SCOPED_TRACE(spec);
    EXPECT_THROW((void)fmt::format(fmt::runtime(spec), AbutmentType::local), fmt::format_error);
  }
}

// Captures what the default logger writes while it lives.
class CapturedDefaultLog {
 public:
  // The old logger is saved before it is replaced. The sink keeps a reference to stream_, which is
  // already constructed when this body runs. The pattern leaves out time and logger name, so an
  // entry reads "error|text" and can be compared exactly.
  CapturedDefaultLog() : previous_(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    auto logger = std::make_shared<spdlog::logger>("captured", sink);
    logger->set_pattern("%l|%v");
    spdlog::set_default_logger(logger);
  }
  // Runs before the members are destroyed, so the default logger no longer points at the sink when
  // stream_ goes away.
  ~CapturedDefaultLog() { spdlog::set_default_logger(previous_); }
  std::string text() const { return stream_.str(); }

 private:
  std::shared_ptr<spdlog::logger> previous_;
  std::ostringstream stream_;
};

TEST(StartupLogged, LogsAtErrorAndReturnsSameText) {
  CapturedDefaultLog log;
  const std::string id = "7";
  auto error = Logged<std::invalid_argument>("A bridge with id {} already exists", id);
  // The helper returns the exception by value and does not throw it; the caller decides when to
  // throw. The exact type matters, because a base type would change which handler catches it.
  static_assert(std::is_same_v<decltype(error), std::invalid_argument>);
  EXPECT_STREQ(error.what(), "A bridge with id 7 already exists");
  auto fips = Logged<std::runtime_error>("Failed to set FIPS mode");
  EXPECT_STREQ(fips.what(), "Failed to set FIPS mode");
  // Arguments are data: braces in them are not read as fields.
  auto braces = Logged<std::runtime_error>("Error in command line: {}", std::string{"{} {0}"});
  EXPECT_STREQ(braces.what(), "Error in command line: {} {0}");
  // Comparing the whole capture also proves that a call logs one line, not two, and that the lines
  // keep call order.
  EXPECT_EQ(log.text(),
            "error|A bridge with id 7 already exists\n"
            "error|Failed to set FIPS mode\n"
            "error|Error in command line: {} {0}\n");
}

TEST(StartupGetFsPath, RelativeBelowBaseAbsoluteAndEmptyUnchanged) {
  auto table = string_to_toml(R"(
    relative = "certs/key.pem"
    absolute = "/opt/key.pem"
    number = 5
    empty = ""
    [general]
    logging_config = "sub/log.toml"
  )");
  struct Case {
    std::string base, key, fallback, expected;
  };
  // A missing key and a value of the wrong type both take the fallback, which is put below the
  // base like a configured path. A present empty string is different: it stays empty and takes
  // neither fallback nor base, and an empty fallback does the same. A dotted key reaches into a
  // table. With the base "conf" the result remains relative, as the working directory is not
  // added.
  const Case cases[] = {
      {"/etc/quibio-gateway", "relative", "", "/etc/quibio-gateway/certs/key.pem"},
      {"/etc/quibio-gateway", "absolute", "", "/opt/key.pem"},
      {"/etc/quibio-gateway", "missing", "logging.toml", "/etc/quibio-gateway/logging.toml"},
      {"/etc/quibio-gateway", "missing", "", ""},
      {"/etc/quibio-gateway", "number", "x.pem", "/etc/quibio-gateway/x.pem"},
      {"/etc/quibio-gateway", "empty", "x.pem", ""},
      {"/etc/quibio-gateway", "general.logging_config", "", "/etc/quibio-gateway/sub/log.toml"},
      {"", "relative", "", "certs/key.pem"},  // no directory: stays relative
      {"conf", "relative", "", "conf/certs/key.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " below '" + c.base + "'");
    EXPECT_EQ(GetFsPath(table, c.base, c.key, c.fallback).string(), c.expected);
  }
}

TEST(StartupIsQualified, PresentValueMustBeOfTypeAndAllowed) {
  auto table = string_to_toml(R"(
    lower = "udp"
    upper = "UDP"
    number = 3
    empty = ""
    [local]
    protocol = "quib"
  )");
  const std::vector<std::string> allowed{"tcp", "quib", "udp"};
  // Absence passes, also inside an existing table, so this check does not replace one for required
  // keys. A present value fails when it has another type, as with the number and the table
  // "local", or when it is not in the list; the comparison is case-sensitive, so "UDP" does not
  // match "udp".
  const std::pair<const char*, bool> cases[] = {
      {"absent", true}, {"lower", true},          {"upper", false}, {"number", false},
      {"empty", false}, {"local.protocol", true}, {"local", false}, {"local.absent", true},
  };
  for (const auto& [key, expected] : cases) {
    EXPECT_EQ(is_qualified_of_type_and_values<std::string>(table, key, allowed), expected) << key;
  }
  // An empty string is an ordinary value: it failed above because the list lacked it, and passes
  // once listed.
  EXPECT_TRUE(is_qualified_of_type_and_values<std::string>(table, "empty", {"", "x"}));
}

}  // namespace
}  // namespace quibio::gateway
