// The `general` table readers and the install-layout helpers.
#include "quibio/gateway/config_errors.h"
#include "quibio/gateway/load_config.h"
#include "quibio/gateway/toml_file.h"

#include <unistd.h>

#include <stdexcept>

#include <gtest/gtest.h>

namespace quibio::gateway {
namespace {

// Feeds short TOML texts, paths and environment variables to the start-up readers and compares
// what comes back. The readers differ in how they treat a bad value: some fall back to a default,
// others throw, and the tables fix which case does which. The nesting test works on raw text first
// and on the parser afterwards, since the scan has to turn down deep input before the parser
// descends into it.
TEST(StartupGeneralTable, ThreadCount) {
  // Zero is passed through as given and is not replaced by the default of 2. The default stands in
  // for a missing table, a missing key and a value that is not an integer.
  const std::pair<const char*, int> cases[] = {
      {"", 2},
      {"[general]\n", 2},
      {"[general]\nthread_count = 0\n", 0},
      {"[general]\nthread_count = 4\n", 4},
      {"[general]\nthread_count = 65535\n", 65535},
      {"[general]\nthread_count = \"4\"\n", 2},  // not an integer: default
      {"[general]\nthread_count = 1.5\n", 2},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(GetNbThreads(string_to_toml(text)), expected) << text;
  }
  // An integer out of range is an error, unlike a value of the wrong type, which quietly gives the
  // default above.
  for (const char* text : {"[general]\nthread_count = -1\n", "[general]\nthread_count = 70000\n"}) {
    try {
      GetNbThreads(string_to_toml(text));
      ADD_FAILURE() << text;
    } catch (const ValidationException& e) {
      EXPECT_STREQ(e.what(), "general[thread_count]: is not an integer between 0 and 65535");
    }
  }
}

// Nesting is counted over arrays, inline tables and key parts together;
// brackets, braces and dots inside strings and comments do not count.
TEST(StartupTomlText, NestingBeyondTheBoundIsRefusedBeforeParsing) {
  // A depth of 3 gives "x = [[[]]]".
  auto nested = [](int depth) { return "x = " + std::string(depth, '[') + std::string(depth, ']') + "\n"; };
  // The count is of key parts, so dotted(3) is "k.k.k" with two dots.
  auto dotted = [](int parts) {
    std::string key = "k";
    for (int i = 1; i < parts; ++i) key += ".k";
    return key;
  };
  // A depth of 2 gives "x = {a = {a = 1}}".
  auto inline_tables = [](int depth) {
    std::string text = "x = ";
    for (int i = 0; i < depth; ++i) text += "{a = ";
    return text + "1" + std::string(depth, '}') + "\n";
  };
  // The bound is 100 levels. The last part of a key holds the value and adds no level, so 101
  // parts count 100, but in a table header each part counts. A header of 60 with a key of 42 parts
  // makes 60 + 41 = 101 and is refused; 41 parts make 100. The inline table row adds 1 brace, 49
  // for the key and 51 brackets, again 101. In the last row 1 + 60 + 41 = 102 brackets are open
  // across line breaks.
  const std::pair<std::string, bool> cases[] = {
      {nested(100), true},
      {nested(101), false},
      {inline_tables(100), true},
      {inline_tables(101), false},
      {dotted(101) + " = 1\n", true},
      {dotted(102) + " = 1\n", false},
      {"[" + dotted(101) + "]\n", false},
      {"[" + dotted(60) + "]\n" + dotted(42) + " = 1\n", false},
      {"[" + dotted(60) + "]\n" + dotted(41) + " = 1\n", true},
      {"x = { " + dotted(50) + " = " + nested(51).substr(4), false},
      {"x = \"" + std::string(500, '[') + "\"\n", true},
      {"x = '" + std::string(500, '{') + "'\n", true},
      {"x = \"\\\"" + std::string(500, '[') + "\"\n", true},
      {"x = \"\"\"\n" + std::string(500, '[') + "\n\"\"\"\n", true},
      {"x = '''\n" + std::string(500, '[') + "'''\n", true},
      {"# " + std::string(500, '[') + "\nx = 1\n", true},
      {"x = 1.5\ny = \"a.b\"\n\"" + std::string(200, '.') + "\" = 1\n", true},
      {"x = [\n" + std::string(60, '[') + "\n" + std::string(41, '[') + std::string(101, ']') + "]\n", false},
  };
  for (const auto& [text, accepted] : cases) {
    if (accepted) {
      EXPECT_NO_THROW(CheckTomlNesting(text)) << text.substr(0, 120);
    } else {
      EXPECT_THROW(CheckTomlNesting(text), std::runtime_error) << text.substr(0, 120);
    }
  }
  // What the scan admits, the parser reads.
  EXPECT_NO_THROW(string_to_toml(nested(100)));
  EXPECT_NO_THROW(string_to_toml(inline_tables(100)));
  // The refusal must arrive as an exception: running out of stack would end the test process
  // instead of reaching this expectation.
  EXPECT_THROW(string_to_toml(nested(50000)), std::runtime_error);
}

TEST(StartupGeneralTable, FipsEnabledOnlyAsTrueBoolean) {
  const std::pair<const char*, bool> cases[] = {
      {"", false},
      {"[general]\nfips_enabled = true\n", true},
      {"[general]\nfips_enabled = false\n", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(IsFIPSEnabled(string_to_toml(text)), expected) << text;
  }
  // Any other value is refused rather than read as off.
  for (const char* text : {"[general]\nfips_enabled = \"true\"\n", "[general]\nfips_enabled = 1\n"}) {
    // A quoted "true" or a 1 must stop the start, because reading it as false would leave FIPS
    // mode off for someone who asked for it.
    EXPECT_THROW(IsFIPSEnabled(string_to_toml(text)), ValidationException) << text;
  }
}

TEST(StartupPaths, PrefixPathIfRelative) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"/etc/q", "logging.toml", "/etc/q/logging.toml"},
      {"/etc/q", "a/b.toml", "/etc/q/a/b.toml"},
      {"/etc/q", "/abs/b.toml", "/abs/b.toml"},
      {"", "b.toml", "b.toml"},
  };
  for (const auto& [base, path, expected] : cases) {
    std::filesystem::path value{path};
    // The path is changed in place, hence the named copy made for each row. An absolute path or an
    // empty base leaves it as it was.
    PrefixPathIfRelative(base, value);
    EXPECT_EQ(value.string(), expected);
  }
}

TEST(StartupPaths, ExecutableAndInstallDirectory) {
  char self[4096] = {};
  // readlink writes no terminating NUL; the zeroed buffer and the size reduced by one supply it.
  // It returns -1 on failure, and then the path below would be meaningless, so the test stops.
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::filesystem::path exe{self};
  EXPECT_EQ(GetExeDirectory(), exe.parent_path());
  // The install directory is one level above the executable's directory: for /opt/q/bin/x it is
  // /opt/q.
  EXPECT_EQ(GetInstallDirectory(), exe.parent_path().parent_path());
  EXPECT_EQ(GetDefaultConfigDirectory(), "/etc/quibio-gateway");
}

TEST(StartupPaths, MakeAbsoluteNormalisesMissingFiles) {
  const auto cwd = std::filesystem::current_path();
  // The expected side is made canonical too, so the test also holds when the working directory is
  // reached through a symbolic link. The directory "missing" need not exist for ".." to cancel it.
  EXPECT_EQ(MakeAbsolute("missing/../x.toml"), std::filesystem::weakly_canonical(cwd / "x.toml"));
  EXPECT_EQ(MakeAbsolute("/nonexistent/a/./b/../c"), "/nonexistent/a/c");
}

TEST(StartupEnvironment, SetOverwritesAndGetReadsBack) {
  // Unset and set-to-empty look the same to a caller, as both give an empty string.
  EXPECT_EQ(GetEnv("QUIBIO_STARTUP_TEST_UNSET"), "");
  EXPECT_EQ(SetEnv("QUIBIO_STARTUP_TEST_VAR", "one"), 0);
  // The second call must replace the value; a setter that kept an existing one would read back
  // "one".
  EXPECT_EQ(SetEnv("QUIBIO_STARTUP_TEST_VAR", "two"), 0);
  EXPECT_EQ(GetEnv("QUIBIO_STARTUP_TEST_VAR"), "two");
  ::unsetenv("QUIBIO_STARTUP_TEST_VAR");
}

TEST(StartupTomlText, SyntaxErrorsThrow) {
  // Malformed text surfaces as the parser's own exception type, while an empty text is valid and
  // gives an empty table.
  EXPECT_THROW(string_to_toml("[general\n"), cpptoml::parse_exception);
  EXPECT_TRUE(string_to_toml("")->empty());
}

}  // namespace
}  // namespace quibio::gateway
