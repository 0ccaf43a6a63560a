// The `general` table readers and the install-layout helpers.
#include "quibio/gateway/load_config.h"

#include <unistd.h>

#include <stdexcept>

#include <gtest/gtest.h>

namespace quibio::gateway {
namespace {

TEST(StartupGeneralTable, ThreadCount) {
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
  EXPECT_THROW(GetNbThreads(string_to_toml("[general]\nthread_count = -1\n")), std::underflow_error);
  EXPECT_THROW(GetNbThreads(string_to_toml("[general]\nthread_count = 70000\n")),
               std::overflow_error);
}

TEST(StartupGeneralTable, FipsEnabledOnlyAsTrueBoolean) {
  const std::pair<const char*, bool> cases[] = {
      {"", false},
      {"[general]\nfips_enabled = true\n", true},
      {"[general]\nfips_enabled = false\n", false},
      {"[general]\nfips_enabled = \"true\"\n", false},
      {"[general]\nfips_enabled = 1\n", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(IsFIPSEnabled(string_to_toml(text)), expected) << text;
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
    PrefixPathIfRelative(base, value);
    EXPECT_EQ(value.string(), expected);
  }
}

TEST(StartupPaths, ExecutableAndInstallDirectory) {
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::filesystem::path exe{self};
  EXPECT_EQ(GetExeDirectory(), exe.parent_path());
  EXPECT_EQ(GetInstallDirectory(), exe.parent_path().parent_path());
  EXPECT_EQ(GetDefaultConfigDirectory(), "/etc/quibio-gateway");
}

TEST(StartupPaths, MakeAbsoluteNormalisesMissingFiles) {
  const auto cwd = std::filesystem::current_path();
  EXPECT_EQ(MakeAbsolute("missing/../x.toml"), std::filesystem::weakly_canonical(cwd / "x.toml"));
  EXPECT_EQ(MakeAbsolute("/nonexistent/a/./b/../c"), "/nonexistent/a/c");
}

TEST(StartupEnvironment, SetOverwritesAndGetReadsBack) {
  EXPECT_EQ(GetEnv("QUIBIO_STARTUP_TEST_UNSET"), "");
  EXPECT_EQ(SetEnv("QUIBIO_STARTUP_TEST_VAR", "one"), 0);
  EXPECT_EQ(SetEnv("QUIBIO_STARTUP_TEST_VAR", "two"), 0);
  EXPECT_EQ(GetEnv("QUIBIO_STARTUP_TEST_VAR"), "two");
  ::unsetenv("QUIBIO_STARTUP_TEST_VAR");
}

TEST(StartupTomlText, SyntaxErrorsThrow) {
  EXPECT_THROW(string_to_toml("[general\n"), cpptoml::parse_exception);
  EXPECT_TRUE(string_to_toml("")->empty());
}

}  // namespace
}  // namespace quibio::gateway
