// The logging-file loader: sinks, patterns, loggers and the refusals.
#include "quibio/gateway/logging_config.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <cpptoml.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/async_logger.h>
#include <spdlog/spdlog.h>

namespace quibio::gateway {
namespace {

namespace fs = std::filesystem;

// Checks LoadLoggingConfig by its effects: each test writes TOML text to a file, loads it, then
// looks at spdlog's registry, the log files or the exception. The fixture gives each test a
// directory of its own, named by process id and test name, so parallel runs do not meet. Write and
// Read pass text through files, and TearDown removes the directory with all that was logged there.
// The spdlog registry is shared by the whole process, so a test that registers a logger drops it
// by name at its end.
class StartupLoggingConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quibio-logging-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path Write(const std::string& text) {
    const auto file = dir_ / "logging.toml";
    // The temporary stream closes at the end of this statement, so the text is complete before the
    // loader opens the file. A second call in the same test replaces the earlier text.
    std::ofstream{file} << text;
    return file;
  }
  static std::string Read(const fs::path& file) {
    // A file that cannot be opened reads as an empty string, which looks the same to the caller as
    // an empty file.
    std::ifstream in{file};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
};

TEST_F(StartupLoggingConfig, FileSinkPatternAndLevel) {
  // The test does not create the logs directory, so the line can be read back only if loading or
  // logging creates it.
  const auto log_file = dir_ / "logs" / "out.log";
  const auto config = Write(R"(
    [[sink]]
    name = "file"
    type = "basic_file_sink_mt"
    filename = ")" + log_file.string() +
                            R"("
    [[sink]]
    name = "quiet"
    type = "null_sink_st"
    level = "off"
    [[pattern]]
    name = "short"
    value = "%n:%l:%v"
    [[logger]]
    name = "t-file"
    sinks = ["file", "quiet"]
    pattern = "short"
    level = "debug"
  )");
  LoadLoggingConfig(config);
  auto logger = spdlog::get("t-file");
  ASSERT_TRUE(logger);
  // Trace ranks below the logger's debug level, so only the next call may reach the file.
  logger->trace("hidden");
  logger->debug("shown {}", 1);
  // The file sink buffers its writes; without the flush the line might not be there when Read
  // opens the file.
  logger->flush();
  EXPECT_EQ(Read(log_file), "t-file:debug:shown 1\n");
  spdlog::drop("t-file");
}

TEST_F(StartupLoggingConfig, AsyncLoggerWritesThroughThePool) {
  const auto log_file = dir_ / "async.log";
  LoadLoggingConfig(Write(R"(
    [global_thread_pool]
    queue_size = 128
    num_threads = 1
    [[sink]]
    name = "file"
    type = "rotating_file_sink_mt"
    base_filename = ")" + log_file.string() +
                          R"("
    max_size = "1M"
    max_files = 2
    [[pattern]]
    name = "bare"
    value = "%v"
    [[logger]]
    name = "t-async"
    type = "async"
    sinks = ["file"]
    pattern = "bare"
  )"));
  auto logger = spdlog::get("t-async");
  // The cast also gives null for a missing logger, so this one check covers both the registration
  // and the async type.
  ASSERT_TRUE(std::dynamic_pointer_cast<spdlog::async_logger>(logger));
  logger->warn("queued");
  logger->flush();
  std::string text;
  // The queue's thread writes it; generous, as it only bounds a hang.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       text.empty() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = Read(log_file);
  }
  EXPECT_EQ(text, "queued\n");
  spdlog::drop("t-async");
}

TEST_F(StartupLoggingConfig, RefusalsRegisterNothing) {
  // In TOML a key belongs to the last table header above it. Cases about a sink therefore put this
  // entry after the sink, while cases about the logger append their key to it: adding level =
  // "verbose" sets the level of t-refused.
  const std::string logger = "[[logger]]\nname = \"t-refused\"\n";
  // Each pair is a configuration and a part of the message expected for it. Every text declares
  // t-refused, so the registry check after the load has something to find if a refusal comes too
  // late.
  const std::pair<std::string, std::string> cases[] = {
      {"[[sink]]\nname = \"s\"\ntype = \"teleport_sink_mt\"\n" + logger,
       "sink 's' has an unknown type 'teleport_sink_mt'"},
      {"[[sink]]\nname = \"s\"\ntype = \"stdout_sink\"\n" + logger, "unknown type 'stdout_sink'"},
      {"[[sink]]\ntype = \"stdout_sink_mt\"\n" + logger, "a [[sink]] entry has no string 'name'"},
      {"[[sink]]\nname = \"s\"\ntype = \"basic_file_sink_mt\"\n" + logger,
       "a [[sink]] entry has no string 'filename'"},
      {"[[sink]]\nname = \"s\"\ntype = \"rotating_file_sink_mt\"\nbase_filename = \"x\"\n"
       "max_size = \"1X\"\nmax_files = 1\n" +
           logger,
       "sink 's' has an invalid max_size '1X'"},
      {"[[sink]]\nname = \"s\"\ntype = \"daily_file_sink_mt\"\nbase_filename = \"x\"\n"
       "rotation_hour = 24\nrotation_minute = 0\n" +
           logger,
       "rotation_hour 0..23"},
      {"[[sink]]\nname = \"s\"\ntype = \"null_sink_mt\"\nlevel = \"loud\"\n" + logger,
       "sink 's' has an unknown level 'loud'"},
      {"[[sink]]\nname = \"s\"\ntype = \"null_sink_mt\"\n[[sink]]\nname = \"s\"\n"
       "type = \"null_sink_mt\"\n" +
           logger,
       "sink 's' is declared twice"},
      {logger + "sinks = [\"nowhere\"]\n", "logger 't-refused' names an undeclared sink 'nowhere'"},
      {logger + "sinks = \"s\"\n", "needs 'sinks' as an array"},
      {logger + "pattern = \"nope\"\n", "logger 't-refused' names an undeclared pattern 'nope'"},
      {logger + "level = \"verbose\"\n", "logger 't-refused' has an unknown level 'verbose'"},
      {logger + "type = \"lazy\"\n", "logger 't-refused' has an unknown type 'lazy'"},
      {logger + logger, "logger 't-refused' is declared twice"},
      {logger + "type = \"async\"\n[global_thread_pool]\nnum_threads = 0\n", "[global_thread_pool] needs"},
  };
  for (const auto& [text, fragment] : cases) {
    SCOPED_TRACE(text);
    const auto file = Write(text);
    try {
      LoadLoggingConfig(file);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string{error.what()}.find(fragment), std::string::npos) << error.what();
      // With position 0, rfind matches only at the start, so the message must begin with the path,
      // not merely contain it.
      EXPECT_EQ(std::string{error.what()}.rfind(file.string(), 0), 0u) << "names the file";
    }
    EXPECT_FALSE(spdlog::get("t-refused"));
  }
}

// A refused file leaves the files its sinks name as they were: an entry that
// fails its check after a truncating file sink must not have emptied the log
// that would tell what went wrong, nor made files for sinks never used.
TEST_F(StartupLoggingConfig, RefusalsLeaveTheSinksFilesAlone) {
  const fs::path kept = dir_ / "kept.log";
  const fs::path absent = dir_ / "absent.log";
  // The first sink asks for truncation, and a rotating sink creates its file when constructed, so
  // building either one would leave a change that the checks below see.
  const std::string sinks = fmt::format(
      "[[sink]]\nname = \"kept\"\ntype = \"basic_file_sink_mt\"\nfilename = \"{}\"\ntruncate = true\n"
      "[[sink]]\nname = \"absent\"\ntype = \"rotating_file_sink_st\"\nbase_filename = \"{}\"\n"
      "max_size = \"1M\"\nmax_files = 2\n",
      kept.string(), absent.string());
  const std::string logger = "[[logger]]\nname = \"t-refused\"\nsinks = [\"kept\", \"absent\"]\n";
  // The two valid sinks come first in every text and the fault follows them, so a loader that
  // opened sinks as it read them would be caught.
  const std::string refusals[] = {
      sinks + logger + "pattern = \"nope\"\n",
      sinks + logger + "level = \"verbose\"\n",
      sinks + "[[sink]]\nname = \"late\"\ntype = \"teleport_sink_mt\"\n" + logger,
      sinks + logger + "type = \"async\"\n[global_thread_pool]\nnum_threads = 0\n",
  };
  for (const auto& text : refusals) {
    SCOPED_TRACE(text);
    // Written anew each round, so a file emptied by one refusal cannot affect the next.
    std::ofstream{kept} << "earlier lines\n";
    EXPECT_THROW(LoadLoggingConfig(Write(text)), std::runtime_error);
    EXPECT_EQ(Read(kept), "earlier lines\n");
    EXPECT_FALSE(fs::exists(absent));
    EXPECT_FALSE(spdlog::get("t-refused"));
  }
}

TEST_F(StartupLoggingConfig, SyntaxErrorIsTheTomlReadersError) {
  // The header lacks its second closing bracket. parse_exception derives from std::runtime_error,
  // so a plain runtime_error would not satisfy this check.
  EXPECT_THROW(LoadLoggingConfig(Write("[[sink]\n")), cpptoml::parse_exception);
}

}  // namespace
}  // namespace quibio::gateway
