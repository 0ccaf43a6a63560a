// The built daemon as a black box: command line, exit statuses, the
// configuration and logging files, FIPS set-up, threads and signals.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quibio/test/support.h"

namespace quibio::test {
namespace {

// Runs the gateway binary as a child process and checks what can be seen from outside: exit
// status, stdout, stderr, log files and terminal state. Commands that end by themselves go through
// Gateway(), which returns once the program has finished. Daemon runs are started with a
// configuration in a temporary directory and then either awaited, when start-up should fail, or
// passed to RunUntilSignal(), which needs a ready daemon before it stops it. Expected texts are
// compared literally, so a new version number has to be changed here and in the start-up log lines
// expected further down.
const std::string kVersionLine = "Orvan Tovask quibio Gateway 1.3.5 (650)\n";

// How long the daemon may take to get ready, to stop or to exit: every wait
// ends at the event, and a sanitized build on a loaded 2-core machine can
// take many seconds to start (10 s was seen to run out).
constexpr auto kPatience = 60s;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Takes args by value because the program path is inserted in front, which leaves the callers'
// case tables untouched. With the default empty input the child finds nothing to read on standard
// input, which the digest error test relies on.
RunResult Gateway(std::vector<std::string> args, std::string_view input = {}) {
  args.insert(args.begin(), GatewayPath());
  return RunProgram(std::move(args), kPatience, input);
}

TEST(StartupCommandLine, VersionReadsNoConfiguration) {
  // The third case names a missing configuration file. Without -v that path ends with status 255,
  // so a 0 here shows the file is not opened.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"-v"}, {"-v", "--config", "/nonexistent/gateway.toml"}}) {
    auto result = Gateway(args);
    EXPECT_EQ(result.status, 0) << result.err;
    // rfind with position 0 can match only at the start, so it is a prefix test that does not
    // search the rest of the text.
    EXPECT_EQ(result.out.rfind(kVersionLine, 0), 0u) << result.out;
    // The version line brings one newline, so exactly one more line must follow it; its text is
    // left open.
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 2);
    EXPECT_EQ(result.err, "");
  }
}

TEST(StartupCommandLine, HelpPrintsWholeUsage) {
  // In the last case both options are given and help wins, which the check for the missing version
  // line confirms.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"-?"}, {"--version", "--help"}}) {
    auto result = Gateway(args);
    EXPECT_EQ(result.status, 0);
    for (const char* part :
         {"-?,-h,--help", "Display usage information.", "-v,--version", "display the version", "-c,--config",
          "config filename (default: /etc/quibio-gateway/gateway.toml)", "digest",
          "Creates a password digest"}) {
      EXPECT_TRUE(Contains(result.out, part)) << part << "\n" << result.out;
    }
    EXPECT_FALSE(Contains(result.out, "Orvan Tovask"));
  }
}

TEST(StartupCommandLine, DigestHelpPrintsOnlyTheCommand) {
  auto result = Gateway({"digest", "--help"});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(Contains(result.out, "-p,--password"));
  EXPECT_TRUE(Contains(result.out, "User password. If empty, the password is requested interactively."));
  // A global option must not show up in the help of the subcommand, and the absence of
  // password_digest shows that asking for help does not create a digest.
  EXPECT_FALSE(Contains(result.out, "--config"));
  EXPECT_FALSE(Contains(result.out, "password_digest"));
}

// True when `text` is `prefix`, then password_digest = "$sha-512$<hash>$<salt>"
// with non-empty base64 hash and salt, and a line end.
bool IsDigestOutput(const std::string& text, const std::string& prefix) {
  const std::string head = prefix + "password_digest = \"$sha-512$";
  if (text.rfind(head, 0) != 0 || !text.ends_with("\"\n")) return false;
  // Cuts off the head and the two closing characters, quote and newline. The head ends in '$', so
  // it cannot overlap them and the length cannot go below zero. For example, a text ending in
  // $sha-512$QUJD$REVG"\n leaves the body QUJD$REVG.
  const std::string body = text.substr(head.size(), text.size() - head.size() - 2);
  const auto dollar = body.find('$');
  // In QUJD$REVG the separator is at 4 and the size is 9, so both parts are non-empty. A '$' at 0
  // means an empty hash, and one at the last position an empty salt.
  if (dollar == std::string::npos || dollar == 0 || dollar + 1 == body.size()) return false;
  // '$' is not in this set, so a second separator inside the salt fails the check below. Padding
  // is accepted at any position.
  const std::string base64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  return body.substr(0, dollar).find_first_not_of(base64) == std::string::npos &&
         body.substr(dollar + 1).find_first_not_of(base64) == std::string::npos;
}

TEST(StartupCommandLine, DigestWithPasswordNamesAbsoluteConfigPath) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string config;
  };
  // The second case expects the printed path without "a/..", although neither the directory a nor
  // the file exists: a digest can be made before there is a configuration. The third shows that
  // digest takes precedence over --version.
  const Case cases[] = {
      {{"digest", "-p", "s3cret"}, "/etc/quibio-gateway/gateway.toml"},
      {{"-c", (dir.path() / "a/../missing.toml").string(), "digest", "--password", "s3cret"},
       (dir.path() / "missing.toml").string()},
      {{"--version", "digest", "-p", "s3cret"}, "/etc/quibio-gateway/gateway.toml"},
  };
  for (const auto& c : cases) {
    auto result = Gateway(c.args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(IsDigestOutput(
        result.out, "\n\nAdd the following to the [admin.basic_auth] section in " + c.config + ":\n"))
        << result.out;
    EXPECT_FALSE(Contains(result.out, "s3cret"));
  }
}

TEST(StartupCommandLine, DigestPromptsWhenPasswordEmpty) {
  // Leaving out -p and giving it an empty value must both lead to the prompt. The input has a
  // second line, which must not disturb the output.
  for (const auto& args : std::vector<std::vector<std::string>>{{"digest"}, {"digest", "-p", ""}}) {
    auto result = Gateway(args, "typed secret\nnext line\n");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(IsDigestOutput(result.out,
                               "Enter the password: \n\nAdd the following to the "
                               "[admin.basic_auth] section in /etc/quibio-gateway/gateway.toml:\n"))
        << result.out;
    EXPECT_FALSE(Contains(result.out, "typed secret"));
  }
}

TEST(StartupCommandLine, DigestWithoutInputIsAnError) {
  auto result = Gateway({"digest"});
  EXPECT_EQ(result.status, 255);
  // The prompt goes to stdout even when no answer comes, while the reason for the failure goes to
  // stderr.
  EXPECT_EQ(result.out, "Enter the password: ");
  EXPECT_EQ(result.err, "Error: No password read from standard input\n");
}

// A signal at the password prompt, where echo is off, still ends the
// program, but gives the terminal its echo back: the shell it returns to
// would show nothing typed after it.
TEST(StartupCommandLine, DigestPromptEndedBySignalLeavesTheTerminalEchoing) {
  for (int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    int terminal = -1;
    // forkpty makes the new terminal the child's controlling terminal and its standard streams, so
    // the prompt has a real echo setting to switch off. A pipe would have none.
    const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    // The child must not return into the test framework, so it leaves through _exit if the exec
    // fails.
    if (pid == 0) {
      const std::string path = GatewayPath();
      ::execl(path.c_str(), path.c_str(), "digest", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Reads the settings through the master side, which on Linux reports those of the child's
    // terminal. The parent can therefore watch echo from outside.
    const auto echoing = [&] {
      termios t{};
      return ::tcgetattr(terminal, &t) == 0 && (t.c_lflag & ECHO) != 0;
    };
    std::string shown;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    // Waits for both the prompt and echo being off, since a signal sent before echo is off would
    // prove nothing about restoring it. Switching echo makes no data readable, so poll gets a
    // short timeout of 10 ms and the setting is looked at again on each turn.
    while (std::chrono::steady_clock::now() < deadline && !(Contains(shown, "password") && !echoing())) {
      pollfd p{terminal, POLLIN, 0};
      if (::poll(&p, 1, 10) == 1) {
        char buf[256];
        const ssize_t n = ::read(terminal, buf, sizeof buf);
        if (n > 0) shown.append(buf, static_cast<std::size_t>(n));
      }
    }
    ASSERT_FALSE(echoing()) << shown;
    ::kill(pid, signal);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The child has to die from the signal itself, not exit with a status of its own, so that a
    // parent such as a shell can tell it was interrupted.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    // The master side stays open until after this check, because the settings are read through it.
    EXPECT_TRUE(echoing());
    ::close(terminal);
  }
}

// What the commands print is their result: a digest, version or usage that
// could not be written (a full disk, a closed pipe) is a failure, not a
// success with nothing to show.
TEST(StartupCommandLine, OutputThatCannotBeWrittenIsAnError) {
  TempDir dir;
  const std::vector<std::string> cases[] = {
      {"digest", "-p", "s3cret"}, {"--version"}, {"--help"}, {"digest", "--help"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front() + " " + args.back());
    const auto err = dir.path() / "stderr";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Every write to /dev/full fails with "no space left", which imitates a full disk without
      // filling one.
      const int full = ::open("/dev/full", O_WRONLY);
      const int log = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // 126 for failed set-up and 127 for a failed exec both differ from the expected 255, so
      // neither can pass for the program's own error.
      if (full < 0 || log < 0 || ::dup2(full, 1) < 0 || ::dup2(log, 2) < 0) ::_exit(126);
      std::vector<std::string> argv{GatewayPath()};
      argv.insert(argv.end(), args.begin(), args.end());
      std::vector<char*> raw;
      // The pointers are taken once argv is complete, because growing it could move the strings.
      // execv needs the null pointer at the end of the list.
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      ::execv(raw[0], raw.data());
      ::_exit(127);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    // Polls without blocking so that a child that hangs cannot hold up the test run past the
    // deadline.
    while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    // A child that had to be killed for hanging ended by a signal, so it fails here before its
    // exit status is looked at.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_EQ(ReadFile(err), "Error: Could not write to standard output\n");
  }
}

TEST(StartupCommandLine, ErrorsExitWith255) {
  // The first four entries are prefixes, because the parser's own wording follows them. The
  // newline count below keeps the whole message to a single line, with no usage text after it.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--bogus"}, "Error: Error in command line: "},
      {{"extra"}, "Error: Error in command line: "},
      {{"--config"}, "Error: Error in command line: "},
      {{"digest", "--bogus"}, "Error: Error in command line: "},
      {{"--config", "/nonexistent/gateway.toml"},
       "Error: /nonexistent/gateway.toml could not be opened for parsing\n"},
  };
  for (const auto& [args, error] : cases) {
    auto result = Gateway(args);
    EXPECT_EQ(result.status, 255) << args.front();
    EXPECT_EQ(result.err.rfind(error, 0), 0u) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  }
}

// A logging file that sends the "gateway" logger, at trace level, to a file.
std::string TraceLogging(const TempDir& dir) {
  // The pattern writes level and message as "info|text", the form the tests search for. Trace
  // level is needed because the thread enter and exit lines are logged at that level. The caller
  // still has to write the returned text to a file.
  return fmt::format(R"(
global_pattern = "%l|%v"
[[sink]]
name = "file"
type = "basic_file_sink_mt"
filename = "{}"
[[logger]]
name = "gateway"
sinks = ["file"]
level = "trace"
)",
                     (dir.path() / "gateway.log").string());
}

// Runs the daemon until it is ready, stops it with `signal` and returns its status.
int RunUntilSignal(Process& daemon, int signal = SIGTERM) {
  // A signal that arrives before its handler is installed would kill the process by default
  // action, and the orderly exit would go untested.
  if (!daemon.WaitForSignalHandler(signal, kPatience)) {
    ADD_FAILURE() << "not ready: " << daemon.Stdout() << daemon.Stderr();
    // -1 differs from the 0 that callers expect, so their own check fails too and prints their
    // details.
    return -1;
  }
  return daemon.Stop(signal, kPatience);
}

TEST(StartupCommandLine, NoArgumentsLoadsDefaultConfiguration) {
  // With a real file at the default path the daemon would start and keep running instead of ending
  // with the expected error.
  if (std::filesystem::exists("/etc/quibio-gateway/gateway.toml")) {
    GTEST_SKIP() << "a gateway is configured on this machine";
  }
  auto result = Gateway({});
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err, "Error: /etc/quibio-gateway/gateway.toml could not be opened for parsing\n");
}

TEST(StartupRun, ThreadCountSetsEventLoopThreads) {
  // No setting gives two loops, numbered 0 and 1. Both 0 and 1 give a single loop, and a quoted
  // "4" is not taken as a number but falls back to the default of two.
  const std::pair<std::string, std::set<int>> cases[] = {
      {"", {0, 1}},
      {"thread_count = 0", {0}},
      {"thread_count = 1", {0}},
      {"thread_count = 4", {0, 1, 2, 3}},
      {"thread_count = \"4\"", {0, 1}},
  };
  for (const auto& [setting, threads] : cases) {
    SCOPED_TRACE(setting);
    // A new directory for each case keeps thread lines of an earlier run out of the log that is
    // read below.
    TempDir dir;
    dir.Write("logging.toml", TraceLogging(dir));
    auto daemon = StartGateway(dir, "[general]\n" + setting + "\n");
    EXPECT_EQ(RunUntilSignal(*daemon), 0) << daemon->Stderr();
    const std::string log = ReadFile(dir.path() / "gateway.log");
    // Lines "trace|ThreadMain[<i>](0x<hex>): enter" and "...: exit".
    std::set<int> entered, exited;
    std::istringstream lines{log};
    for (std::string line; std::getline(lines, line);) {
      const std::string head = "trace|ThreadMain[";
      if (line.rfind(head, 0) != 0) continue;
      std::size_t end = 0;
      // For "trace|ThreadMain[3](0x7f): enter" the head is 17 characters long, stoi reads 3 and
      // sets end to 1, and rest becomes "](0x7f): enter".
      const int index = std::stoi(line.substr(head.size()), &end);
      const std::string rest = line.substr(head.size() + end);
      if (rest.rfind("](0x", 0) != 0) continue;
      if (rest.ends_with("): enter")) entered.insert(index);
      if (rest.ends_with("): exit")) exited.insert(index);
    }
    // Sets are compared because threads may log in any order. Equality also rules out extra
    // threads, and the same set for exits shows that each loop that was entered has ended before
    // the process did.
    EXPECT_EQ(entered, threads) << log;
    EXPECT_EQ(exited, threads) << log;
  }
}

TEST(StartupRun, ThreadCountOutOfRangeIsRefused) {
  // One value below and one above the range 0 to 65535. Unlike the quoted number, which falls back
  // to the default, an integer out of range stops start-up.
  const std::pair<const char*, const char*> cases[] = {
      {"-1", "Error: general[thread_count]: is not an integer between 0 and 65535\n"},
      {"70000", "Error: general[thread_count]: is not an integer between 0 and 65535\n"},
  };
  for (const auto& [value, error] : cases) {
    TempDir dir;
    auto daemon = StartGateway(dir, fmt::format("[general]\nthread_count = {}\n", value));
    EXPECT_EQ(daemon->Wait(kPatience), 255);
    EXPECT_EQ(daemon->Stderr(), error);
  }
}

TEST(StartupRun, SigintAndSigtermEndWithZero) {
  for (int signal : {SIGINT, SIGTERM}) {
    TempDir dir;
    // Two threads mean that stopping has to end more than one loop, and the unknown key must be
    // accepted without a word on stderr.
    auto daemon = StartGateway(dir, "[general]\nthread_count = 2\nunknown_key = 1\n");
    EXPECT_EQ(RunUntilSignal(*daemon, signal), 0) << daemon->Stderr();
    EXPECT_EQ(daemon->Stderr(), "");
  }
}

TEST(StartupRun, SyntaxErrorInConfiguration) {
  TempDir dir;
  auto daemon = StartGateway(dir, "[general\n");
  EXPECT_EQ(daemon->Wait(kPatience), 255);
  EXPECT_EQ(daemon->Stderr().rfind("Error: ", 0), 0u);
}

TEST(StartupLogging, WithoutLoggingFileDefaultPattern) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "logdir");
  // The file is looked for next to the configuration by default, a relative name is resolved
  // against that same directory, and an absolute one is used as it is. The second case names an
  // existing directory, which counts as no file found.
  const std::pair<std::string, std::string> cases[] = {
      {"", (dir.path() / "logging.toml").string()},
      {"[general]\nlogging_config = \"logdir\"\n", (dir.path() / "logdir").string()},
      {"[general]\nlogging_config = \"/nonexistent/log.toml\"\n", "/nonexistent/log.toml"},
  };
  for (const auto& [config, logging] : cases) {
    auto daemon = StartGateway(dir, config);
    EXPECT_EQ(RunUntilSignal(*daemon), 0);
    const std::string out = daemon->Stdout();
    EXPECT_TRUE(
        Contains(out, "[info] No logging config file found at " + logging + ". Using default config\n"))
        << out;
    EXPECT_TRUE(Contains(out, "[info] Gateway version: 1.3.5 (650)\n")) << out;
    EXPECT_TRUE(Contains(out, "[info] Gateway config : " + (dir.path() / "gateway.toml").string()));
    // This label belongs to a logging file that was loaded, so it must be absent when the defaults
    // are in use.
    EXPECT_FALSE(Contains(out, "Logging config :"));
  }
}

TEST(StartupLogging, RelativeConfigPathUsesWorkingDirectory) {
  TempDir dir;
  dir.Write("gateway.toml", "");
  // The configuration is given without a directory, so the message is expected to show the bare
  // name logging.toml, not an absolute path.
  Process daemon{{GatewayPath(), "-c", "gateway.toml"}, {}, dir.path()};
  EXPECT_EQ(RunUntilSignal(daemon), 0);
  EXPECT_TRUE(Contains(daemon.Stdout(), "No logging config file found at logging.toml.")) << daemon.Stdout();
}

TEST(StartupLogging, FileSinkReceivesStartupLines) {
  TempDir dir;
  dir.Write("conf/logging.toml", TraceLogging(dir));
  dir.Write("conf/gateway.toml", "[general]\nthread_count = 1\n");
  Process daemon{{GatewayPath(), "--config", (dir.path() / "conf/gateway.toml").string()}};
  EXPECT_EQ(RunUntilSignal(daemon), 0) << daemon.Stderr();
  // This line is expected on stdout, not in gateway.log, because the file's own sinks take over
  // only after it has been loaded.
  EXPECT_TRUE(Contains(daemon.Stdout(),
                       "[info] Loading logging config file: " + (dir.path() / "conf/logging.toml").string()));
  const std::string log = ReadFile(dir.path() / "gateway.log");
  for (const std::string& line :
       {std::string{"info|Gateway version: 1.3.5 (650)\n"},
        "info|Gateway config : " + (dir.path() / "conf/gateway.toml").string() + "\n",
        "info|Logging config : " + (dir.path() / "conf/logging.toml").string() + "\n"}) {
    EXPECT_TRUE(Contains(log, line)) << line << "\n" << log;
  }
}

TEST(StartupLogging, InvalidLoggingFileStopsStartup) {
  TempDir dir;
  // The logger refers to a sink that no [[sink]] table declares.
  dir.Write("logging.toml", "[[logger]]\nname = \"gateway\"\nsinks = [\"missing\"]\n");
  auto daemon = StartGateway(dir, "");
  EXPECT_EQ(daemon->Wait(kPatience), 255);
  EXPECT_TRUE(Contains(daemon->Stderr(), "names an undeclared sink 'missing'")) << daemon->Stderr();
}

TEST(StartupFips, MissingOpensslConfigNamesAbsolutePath) {
  TempDir dir;
  // Without openssl_config the name openssl.cnf is looked up beside the configuration file.
  auto daemon = StartGateway(dir, "[general]\nfips_enabled = true\n");
  EXPECT_EQ(daemon->Wait(kPatience), 255);
  const std::string error = "Failed to read " + (dir.path() / "openssl.cnf").string();
  EXPECT_EQ(daemon->Stderr(), "Error: " + error + "\n");
  EXPECT_TRUE(Contains(daemon->Stdout(), "[error] " + error)) << "logged as it arises";
}

TEST(StartupFips, ProviderUnavailableFailsStartup) {
  TempDir dir;
  dir.Write("ssl/openssl.cnf", "# no FIPS provider here\n");
  auto daemon = StartGateway(dir, "[general]\nfips_enabled = true\nopenssl_config = \"ssl/openssl.cnf\"\n");
  EXPECT_EQ(daemon->Wait(kPatience), 255);
  const std::string err = daemon->Stderr();
  // Which of the two steps fails depends on the OpenSSL installed on the machine, so either
  // message is accepted.
  EXPECT_TRUE(err == "Error: Failed to load FIPS module\n" || err == "Error: Failed to set FIPS mode\n")
      << err;
  const std::string out = daemon->Stdout();
  // These lines must be logged even though start-up then fails, so that the log shows which
  // configuration and module were tried.
  EXPECT_TRUE(Contains(out, "[info] OpenSSL config : " + (dir.path() / "ssl/openssl.cnf").string()));
  EXPECT_TRUE(Contains(out, "[info] FIPS mode      : Enabled\n"));
  EXPECT_TRUE(Contains(out, "[info] FIPS module    : "));
}

// Read as off, a non-boolean would run the daemon without FIPS while the
// file asks for it.
TEST(StartupFips, NonBooleanSettingIsRefused) {
  // Even "false" in quotes is refused: the type decides, not what the text seems to say.
  for (const std::string value : {"\"true\"", "\"false\"", "1"}) {
    SCOPED_TRACE(value);
    TempDir dir;
    auto daemon = StartGateway(dir, "[general]\nfips_enabled = " + value + "\n");
    EXPECT_EQ(daemon->Wait(kPatience), 255);
    EXPECT_EQ(daemon->Stderr(), "Error: general[fips_enabled]: fips_enabled must be of type bool\n");
    // The refusal has to come before the FIPS state is logged.
    EXPECT_FALSE(Contains(daemon->Stdout(), "FIPS mode"));
  }
}

TEST(StartupFips, FalseLeavesFipsOff) {
  TempDir dir;
  auto daemon = StartGateway(dir, "[general]\nfips_enabled = false\n");
  EXPECT_EQ(RunUntilSignal(*daemon), 0);
  EXPECT_FALSE(Contains(daemon->Stdout(), "FIPS"));
}

TEST(StartupExample, ExampleConfigurationRuns) {
  // The source directory macro must expand to a string literal, as it is joined with the path at
  // compile time.
  Process daemon{{GatewayPath(), "--config", QUIBIO_SOURCE_DIR "/examples/gateway.toml"}};
  EXPECT_EQ(RunUntilSignal(daemon), 0) << daemon.Stdout() << daemon.Stderr();
  // Shows that the example's logging file was found and loaded too, not replaced by the defaults.
  EXPECT_TRUE(Contains(daemon.Stdout(), "Logging config : ")) << daemon.Stdout();
}

}  // namespace
}  // namespace quibio::test
