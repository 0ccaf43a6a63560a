// The built daemon as a black box on real configuration files: each bridge
// and admin fault ends start-up with its message and status 255, the
// deprecated local.host is migrated, TLS contexts log their files or refuse a
// bad cipher list, and the digest command's output verifies independently.
#include <sys/stat.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "address_check_cases.h"
#include "config_test_certs.h"
#include "quibio/test/support.h"

namespace quibio::test {
namespace {

// Starts the built daemon as a child process on configuration files in temporary directories and
// judges it by exit status and output. Faulty configurations mostly go as pairs of text and
// message through ExpectStartupFails, which starts them all before it waits for the first.
// Configurations that should work are started with StartGateway, awaited until the SIGTERM handler
// is installed, then stopped and expected to end with status 0. The digest tests pass the
// command's result to a Python script, so that the daemon does not check its own work.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Runs the daemon on `config` until it ends (a faulty configuration ends it).
RunResult RunGateway(const TempDir& dir, const std::string& config) {
  // The directory holding the file is also the base for relative key paths in it, so a test can
  // place key files in the same TempDir.
  const auto path = dir.Write("gateway.toml", config);
  return RunProgram({GatewayPath(), "--config", path.string()}, 20s);
}

// Ends in a newline, as kForward does, so a case can append further keys to the same end table.
const std::string kLocal = "protocol = \"tcp\"\nport = 1\nbind_address = \"127.0.0.1\"\n";
const std::string kForward = "protocol = \"tcp\"\nport = 9\nhost = \"127.0.0.1\"\n";

// One bridge named b1 with the given bridge-level keys and end tables.
std::string Bridge(const std::string& top, const std::string& local = kLocal,
                   const std::string& forward = kForward) {
  // The bridge-level keys must stand before the [bridge.local] header; after it, TOML would count
  // them as keys of the local end.
  return "[[bridge]]\nname = \"b1\"\n" + top + "[bridge.local]\n" + local + "[bridge.forward]\n" + forward;
}

// The message is stored without the "Error: " prefix and the final newline, which
// ExpectStartupFails adds before comparing.
struct FaultCase {
  std::string config;
  std::string message;
};

// Starts every case at once (each in its own directory), then checks that
// each ended with status 255 and exactly its message on standard error, and
// that no control byte of the file reached either output.
void ExpectStartupFails(const std::vector<FaultCase>& cases) {
  // Declared before the processes, so it is destroyed after them: no directory disappears while a
  // daemon may still be reading from it.
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::unique_ptr<Process>> runs;
  for (const auto& c : cases) {
    dirs.push_back(std::make_unique<TempDir>());
    const auto path = dirs.back()->Write("gateway.toml", c.config);
    runs.push_back(
        std::make_unique<Process>(std::vector<std::string>{GatewayPath(), "--config", path.string()}));
  }
  // The processes run while the first is awaited, so the whole loop takes about as long as the
  // slowest start-up rather than the sum of them all.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Waiting comes first, so the output below is compared once the process has ended and can
    // write nothing more.
    EXPECT_EQ(runs[i]->Wait(20s), 255) << cases[i].config;
    // Compares the whole of standard error, so a second message or a stray warning fails the case
    // as well.
    EXPECT_EQ(runs[i]->Stderr(), "Error: " + cases[i].message + "\n") << cases[i].config;
    EXPECT_FALSE(HoldsRawControlByte(runs[i]->Stdout() + runs[i]->Stderr())) << cases[i].config;
  }
}

TEST(ConfigBlackbox, BridgeFaultsEndStartup) {
  // A UDP local end, for the rules that depend on the protocol: TLS is refused there, and
  // dgp_enabled gets as far as its type check.
  const std::string udp_local = "protocol = \"udp\"\nport = 1\nbind_address = \"127.0.0.1\"\n";
  ExpectStartupFails({
      {Bridge("id = \"1\"\n"), "[id]: is not a valid bridge-level config key"},
      {Bridge("udp_datagram_size = \"x\"\n"), "[udp_datagram_size]: datagram_size must be of type =uint16"},
      {Bridge("", kLocal + "host = \"127.0.0.1\"\n"),
       "b1[local.host]: cannot be used with \"local.bind_address\" also, please only use "
       "\"local.bind_address\""},
      {Bridge("", kLocal + "colour = 1\n"), "b1[local.colour]: is not a valid config key"},
      {Bridge("", "protocol = \"tcp\"\nport = 1\n"), "b1[local.bind_address]: is a required config key"},
      {Bridge("", kLocal, kForward + "bind_address = 7\n"),
       "b1[forward.bind_address]: is not defined as a string"},
      {Bridge("", kLocal, "protocol = \"tcp\"\nport = true\nhost = \"h\"\n"),
       "b1[forward.port]: is not defined as an integer (i.e port = 12345) or string (i.e. port = "
       "\"http\")"},
      {Bridge("", kLocal, "protocol = \"TCP\"\nport = 9\nhost = \"h\"\n"),
       "b1[forward.protocol]: is not defined as a string (i.e proto = \"tcp\")"},
      {Bridge("", udp_local + "tls_enabled = true\ncert_chain = \"c.pem\"\n"),
       "b1[local.tls_enabled]: cannot be used with UDP"},
      {Bridge("", kLocal + "tls_enabled = true\n"), "b1[local.cert_chain]: has to be defined"},
      {Bridge("", udp_local + "dgp_enabled = \"no\"\n"),
       "b1[local.dgp_enabled]: dgp_enabled must be of type bool"},
      {Bridge("", kLocal + "dgp_enabled = true\n"),
       "b1[local.dgp_enabled]: dgp_enabled may only be used with proto =\"udp\""},
      {Bridge("", kLocal + "http_proxy_enabled = 1\n"),
       "b1[local.http_proxy_enabled]: http_proxy_enabled must be of type bool"},
      {Bridge("", kLocal, "protocol = \"tcp\"\nport = 9\nhost = [1]\n"),
       "b1[forward.host]: is not defined as a string or array of strings"},
      {Bridge("", kLocal, "protocol = \"tcp\"\nport = 9\nhost = []\nhost_verify_enabled = true\n"),
       "b1[forward.host_verify_enabled]: needs at least one host to verify"},
      {"[[bridge]]\nname = \"b1\"\n[bridge.forward]\n" + kForward,
       "b1[local]: Missing (bridge.local) definition"},
      {"[[bridge]]\nname = \"b1\"\n[bridge.local]\n" + kLocal,
       "b1[forward]: Missing (bridge.forward) definition"},
      {Bridge("", "protocol = \"tcp\"\nport = \"8000-8002\"\nbind_address = \"127.0.0.1\"\n",
              "protocol = \"tcp\"\nport = \"9000,9001\"\nhost = \"h\"\n"),
       "b1[port]: Number of ports forwarded (2) does not match the number of local ports (3)"},
      // Forwarding into its own listening endpoint would multiply sessions.
      {Bridge("", kLocal, "protocol = \"tcp\"\nport = 1\nhost = [\"localhost\"]\n"),
       "b1: forward endpoint 127.0.0.1:1 (forward.host=localhost) is the bridge's own listening endpoint "
       "127.0.0.1:1"},
      {Bridge("", "protocol = \"udp\"\nport = \"8000-8002\"\nbind_address = \"0.0.0.0\"\n",
              "protocol = \"udp\"\nport = \"9000,9001,8002\"\nhost = \"127.0.0.2\"\n"),
       "b1: forward endpoint 127.0.0.2:8002 (forward.host=127.0.0.2) is the bridge's own listening endpoint "
       "0.0.0.0:8002"},
  });
}

// An empty forward host, or a control character in a host, bind address or
// bridge name, ends start-up with the key named and the character
// described, not shown.
TEST(ConfigBlackbox, UnusableHostsAndBindAddressesEndStartup) {
  // Built up in a loop because the refused addresses come from a shared table, with the admin case
  // added at the end.
  std::vector<FaultCase> cases;
  for (const auto& c : RefusedAddressCases()) {
    std::string forward = "protocol = \"tcp\"\nport = 9\nhost = " + QuotedList(c.hosts) + "\n";
    // The key is written when the case has a value for it; otherwise the forward end has no
    // bind_address at all, which differs from an empty one.
    if (c.forward_bind) forward += "bind_address = " + Quoted(*c.forward_bind) + "\n";
    cases.push_back({"[[bridge]]\nname = " + Quoted(c.name) +
                         "\n[bridge.local]\nprotocol = \"tcp\"\nport = 1\n" +
                         "bind_address = " + Quoted(c.local_bind) + "\n[bridge.forward]\n" + forward,
                     c.message});
  }
  cases.push_back({"[admin]\ntls_enabled = false\nbind_address = \"127.0.0.1\\u001b[2J\"\n",
                   "admin[bind_address]: holds the control character 0x1B at byte 9"});
  ExpectStartupFails(cases);
}

TEST(ConfigBlackbox, PortAndSizeFaultsEndStartup) {
  // The port is pasted in as raw TOML: callers bring their own quotes for a string, and a bare
  // number becomes an integer.
  auto with_port = [](const std::string& port) {
    return fmt::format(
        "[[bridge]]\nname = \"b1\"\n[bridge.local]\nprotocol = \"tcp\"\nport = {}\n"
        "bind_address = \"127.0.0.1\"\n"
        "[bridge.forward]\nprotocol = \"tcp\"\nport = 9\nhost = \"127.0.0.1\"\n",
        port);
  };
  // Starts at one entry and the loop adds 2 to 51, giving 51 ports, one more than the limit of 50.
  std::string list51 = "1";
  for (int port = 2; port <= 51; ++port) list51 += "," + std::to_string(port);
  // The cases show the order in which a port text is tried. "65536" is all digits but no port, so
  // it ends up as a service name that cannot be resolved, while "-1" and "80 ,443" already fail as
  // definitions. Both ends of a range count: 8000-8050 is 51 ports, one too many.
  ExpectStartupFails({
      {with_port("\"80 ,443\""),
       "b1[local.port]: 80 ,443 is not a valid port or port range or port list definition"},
      {with_port("\"nosuchservice\""),
       "b1[local.port]: service name (nosuchservice) could not be resolved into a port"},
      {with_port("\"65536\""), "b1[local.port]: service name (65536) could not be resolved into a port"},
      {with_port("\"9000-8000\""),
       "b1[local.port]: port range end (8000) cannot be lower than port range start (9000)"},
      {with_port("\"8000-8050\""), "b1[local.port]: port range size (51) is bigger than the max size (50)"},
      {with_port("\"" + list51 + "\""),
       "b1[local.port]: port list size (51) is bigger than the max size (50)"},
      {Bridge("max_transfer_size = \"0 MB\"\n"), "b1[max_transfer_size]: must be greater than 0"},
      {Bridge("session_buffer_size = 1024\n"),
       "b1[session_buffer_size]: is not defined as a size with a unit (i.e. session_buffer_size = "
       "\"5 MB\")"},
      {Bridge("max_pacing_rate = \"fast\"\n"),
       "b1[max_pacing_rate]: is not defined as a rate with a unit (i.e. max_pacing_rate = \"100 "
       "Mbps\")"},
      // Integers out of range read as their decimal text, with its message.
      {with_port("70000"), "b1[local.port]: service name (70000) could not be resolved into a port"},
      {with_port("-1"), "b1[local.port]: -1 is not a valid port or port range or port list definition"},
      {Bridge("", kLocal, "protocol = \"tcp\"\nport = 85620\nhost = \"127.0.0.1\"\n"),
       "b1[forward.port]: service name (85620) could not be resolved into a port"},
      {Bridge("udp_datagram_size = 70000\n"), "[udp_datagram_size]: datagram_size must be of type =uint16"},
      {"[general]\nthread_count = 70000\n", "general[thread_count]: is not an integer between 0 and 65535"},
  });
}

TEST(ConfigBlackbox, AdminFaultsEndStartup) {
  // Turns TLS off so that a case reaches its own fault; the bare "[admin]" case leaves this out
  // and is refused for the missing cert_chain.
  const std::string off = "[admin]\ntls_enabled = false\n";
  // Several texts hold more than one fault and so fix which is reported. The oauth2 table with
  // client_id and scope lacks both key files, yet the unknown key scope is named. With
  // jwt_signing_key alone, client_id is named before the missing verification key. A change in the
  // order of the checks therefore shows up here even when each check still works.
  ExpectStartupFails({
      {off + "colour = 1\n", "admin[colour]: is not a valid admin-level config key"},
      {off + "bind_address = 1\n", "admin[bind_address]: is not defined as a string"},
      {off + "port = 1.5\n",
       "admin[port]: is not defined as an integer (i.e port = 8080) or string (i.e. port = "
       "\"8080\")"},
      {off + "port = \"70000\"\n", "admin[port]: is not a port number between 0 and 65535"},
      {off + "port = 70000\n", "admin[port]: is not a port number between 0 and 65535"},
      {off + "port = 85620\n", "admin[port]: is not a port number between 0 and 65535"},
      {off + "port = -1\n", "admin[port]: is not a port number between 0 and 65535"},
      {off + "prometheus_enabled = true\nprometheus_auth = \"oauth2\"\n",
       "admin[prometheus_auth]: is not defined as a string (i.e prometheus_auth = \"basic\")"},
      {off + "prometheus_enabled = true\n",
       "admin[basic_auth]: has to be defined if prometheus_auth=\"basic\""},
      {off + "rest_api_enabled = true\nrest_api_auth = \"token\"\n",
       "admin[rest_api_auth]: is not defined as a string (i.e rest_api_auth = \"oauth2\")"},
      {off + "rest_api_enabled = true\n", "admin[oauth2]: has to be defined if rest_api_auth=\"oauth2\""},
      {off + "rest_api_enabled = true\nrest_api_auth = \"basic\"\n",
       "admin[basic_auth]: has to be defined if rest_api_auth=\"basic\""},
      {"[admin]\n", "admin[cert_chain]: has to be defined"},
      {off + "prometheus_enabled = true\nbasic_auth = \"ops\"\n",
       "admin[basic_auth]: is not defined as a table"},
      {off + "prometheus_enabled = true\n[admin.basic_auth]\nusername = \"ops\"\n"
             "password_digest = \"d\"\nrole = 1\n",
       "basic_auth[role]: is not a valid basic_auth-level config key"},
      {off + "prometheus_enabled = true\n[admin.basic_auth]\nusername = \"\"\npassword_digest = \"d\"\n",
       "basic_auth[username]: has to be defined"},
      {off + "prometheus_enabled = true\n[admin.basic_auth]\nusername = \"ops\"\n",
       "basic_auth[password_digest]: has to be defined"},
      {off + "rest_api_enabled = true\n[admin.oauth2]\nclient_id = \"c\"\nscope = 1\n",
       "oauth2[scope]: is not a valid oauth2-level config key"},
      {off + "rest_api_enabled = true\n[admin.oauth2]\njwt_signing_key = \"k\"\n",
       "oauth2[client_id]: has to be defined"},
      {off + "rest_api_enabled = true\n[admin.oauth2]\nclient_id = \"c\"\njwt_signing_key = \"k\"\n",
       "oauth2[jwt_verification_key]: has to be defined"},
      {off + "rest_api_enabled = true\n[admin.oauth2]\nclient_id = \"c\"\n"
             "jwt_verification_key = \"k\"\n",
       "oauth2[jwt_signing_key]: has to be defined"},
      {off + "rest_api_enabled = true\n[admin.oauth2]\nclient_id = \"c\"\n"
             "jwt_verification_key = \"missing.pem\"\njwt_signing_key = \"missing.pem\"\n",
       "oauth2[jwt_verification_key]: could not be found"},
  });
  // Stands apart from the table because it needs a second file: the verification key must exist,
  // or the check would stop there and never reach the signing key.
  TempDir dir;
  dir.Write("keys/verify.pem", "x");
  // The signing key points at "keys", which exists but is a directory, so being present is not
  // enough to count as a key file.
  const auto result =
      RunGateway(dir, off +
                          "rest_api_enabled = true\n[admin.oauth2]\nclient_id = \"c\"\n"
                          "jwt_verification_key = \"keys/verify.pem\"\njwt_signing_key = \"keys\"\n");
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err, "Error: oauth2[jwt_signing_key]: could not be found\n");
}

// Files an attacker or a slip of the hand could offer: nesting that would
// exhaust the parser's stack, and paths that are not regular files, each end
// start-up with an "Error:" line naming the file, never a crash or a hang.
TEST(ConfigBlackbox, HostileFilesEndStartupWithAnError) {
  // Every bracket is closed, so the depth is the only thing wrong with the text and a plain syntax
  // error cannot be what ends start-up.
  const std::string deep_array = "x = " + std::string(50000, '[') + std::string(50000, ']') + "\n";
  std::string deep_inline = "x = ";
  // Opens 20,000 inline tables, each the value of the one before; the next statement puts a 1 in
  // the innermost and closes them all.
  for (int i = 0; i < 20000; ++i) deep_inline += "{a = ";
  deep_inline += "1" + std::string(20000, '}') + "\n";
  std::string dotted = "a";
  // Gives 50,001 key parts. Each part but the last stands for a table inside the previous one, so
  // a single line without any bracket nests just as deep. The text serves once as a key and once
  // as a table header.
  for (int i = 0; i < 50000; ++i) dotted += ".a";
  struct Case {
    std::string what;
    std::string gateway_toml;
    std::string logging_toml;  // beside gateway.toml when not empty
    std::string bad_file;      // the file the message names
  };
  // The last case has a sound gateway.toml, so the daemon goes on to logging.toml, and the message
  // must name that file instead.
  const std::vector<Case> cases = {
      {"arrays", "[general]\n" + deep_array, "", "gateway.toml"},
      {"inline tables", deep_inline, "", "gateway.toml"},
      {"dotted key", dotted + " = 1\n", "", "gateway.toml"},
      {"table header", "[" + dotted + "]\n", "", "gateway.toml"},
      {"logging file", "[general]\nthread_count = 1\n", deep_array, "logging.toml"},
  };
  // Repeats the start-all-then-wait scheme of ExpectStartupFails, which does not fit here: a case
  // may write two files, and the message is compared in part.
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::unique_ptr<Process>> runs;
  for (const auto& c : cases) {
    dirs.push_back(std::make_unique<TempDir>());
    const auto path = dirs.back()->Write("gateway.toml", c.gateway_toml);
    // Left out for the other cases, so that their one file is the only possible cause of the
    // refusal.
    if (!c.logging_toml.empty()) dirs.back()->Write("logging.toml", c.logging_toml);
    runs.push_back(
        std::make_unique<Process>(std::vector<std::string>{GatewayPath(), "--config", path.string()}));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(runs[i]->Wait(20s), 255) << cases[i].what;
    // The message carries the full path, which differs per run, so the expected text is put
    // together from the case's own directory.
    const std::string file = (dirs[i]->path() / cases[i].bad_file).string();
    // Stops before the line number, and standard error is searched rather than compared whole, so
    // the test fixes the file and the limit of 100 levels but not the position.
    EXPECT_TRUE(Contains(runs[i]->Stderr(), "Error: " + file + ": nesting deeper than 100 levels at line "))
        << cases[i].what << ": " << runs[i]->Stderr();
  }

  // Only regular files are read: a device, a directory and a pipe with no
  // writer are refused at once.
  TempDir dir;
  // A plain open of a named pipe for reading waits until someone opens it for writing. Nobody does
  // here, so a daemon that opened the path that way before checking its type would hang until the
  // time limit.
  const auto fifo = dir.path() / "fifo.toml";
  // Fatal on failure, since without the pipe the loop below would test a missing file instead.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // /dev/zero never reaches an end of file, so reading it whole would not finish; the directory
  // and the pipe cover the other kinds.
  for (const std::string& path : {std::string("/dev/zero"), dir.path().string(), fifo.string()}) {
    const auto result = RunProgram({GatewayPath(), "--config", path}, 20s);
    EXPECT_EQ(result.status, 255) << path;
    EXPECT_EQ(result.err, "Error: " + path + ": is not a regular file\n") << path;
  }
  // A path that does not exist gets its own message, apart from the one for paths of the wrong
  // kind.
  const auto missing = (dir.path() / "missing.toml").string();
  const auto result = RunProgram({GatewayPath(), "--config", missing}, 20s);
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err, "Error: " + missing + " could not be opened for parsing\n");
}

TEST(ConfigBlackbox, DeprecatedLocalHostIsMigrated) {
  TempDir dir;
  const auto port = FreePort();
  // The local end has the old key host and no bind_address. Without the migration this would be
  // refused for the missing required key, so a daemon that comes up at all has moved the value.
  const auto config = fmt::format(
      "[general]\nthread_count = 1\n"
      "[[bridge]]\nname = \"old\"\n[bridge.local]\nprotocol = \"tcp\"\nport = {}\n"
      "host = \"127.0.0.1\"\n"
      "[bridge.forward]\nprotocol = \"tcp\"\nport = {}\nhost = \"127.0.0.1\"\n",
      port, FreePort());
  auto gateway = StartGateway(dir, config);
  // Not fatal: if the notice is missing, the test still goes on to check that the daemon runs and
  // stops properly.
  EXPECT_TRUE(gateway->WaitForOutput(
      "[local.host] is deprecated, please update your config to use [local.bind_address] "
      "instead"))
      << gateway->Stdout() << gateway->Stderr();
  // The signal may be sent only once the handler is in place. Before that, SIGTERM has its default
  // effect and kills the process, and the status of 0 expected below could not come about.
  ASSERT_TRUE(gateway->WaitForSignalHandler(SIGTERM)) << gateway->Stdout() << gateway->Stderr();
  EXPECT_EQ(gateway->Stop(SIGTERM), 0) << gateway->Stderr();
}

TEST(ConfigBlackbox, TlsContextsLogTheirFilesOrRefuseACipherList) {
  gateway::test::TestPki pki("blackbox");
  // The extra text is inserted before the [bridge.forward] header, so a cipher_list passed in
  // belongs to the local end. Every call also asks for a fresh forward port.
  auto tls_bridge = [&](std::uint16_t port, const std::string& extra) {
    return fmt::format(
        "[general]\nthread_count = 1\n"
        "[[bridge]]\nname = \"tls\"\n[bridge.local]\nprotocol = \"tcp\"\nport = {}\n"
        "bind_address = \"127.0.0.1\"\ntls_enabled = true\ncert_chain = \"{}\"\n"
        "cert_key = \"{}\"\nverify = \"{}\"\n{}"
        "[bridge.forward]\nprotocol = \"tcp\"\nport = {}\nhost = \"127.0.0.1\"\n",
        port, pki.Path("server.pem"), pki.Path("server.key"), pki.Path("ca.pem"), extra, FreePort());
  };
  // The three daemons run side by side: on a busy host each waits for a
  // processor far longer than it works.
  TempDir good_dir;
  // One directory per daemon, since each writes its own gateway.toml and they run at the same
  // time.
  TempDir cipher_dir;
  TempDir no_key_dir;
  auto no_key = tls_bridge(FreePort(), "");
  // Swaps the key path inside the finished text, using the length of the old path so that the
  // closing quote stays. The search must succeed, which it does because tls_bridge has just
  // written that path.
  no_key.replace(no_key.find(pki.Path("server.key")), pki.Path("server.key").size(), pki.Path("missing.key"));
  auto good = StartGateway(good_dir, tls_bridge(FreePort(), ""));
  auto bad_cipher = StartGateway(cipher_dir, tls_bridge(FreePort(), "cipher_list = \"NO-SUCH-CIPHER\"\n"));
  auto missing_key = StartGateway(no_key_dir, no_key);

  // The two daemons that should fail are awaited first, which gives the good one time to come up
  // meanwhile.
  EXPECT_EQ(bad_cipher->Wait(20s), 255);
  EXPECT_EQ(bad_cipher->Stderr(), "Error: Could not set cipher list: NO-SUCH-CIPHER\n");

  EXPECT_EQ(missing_key->Wait(20s), 255);
  // Only the start is compared; what follows the prefix is left open.
  EXPECT_TRUE(missing_key->Stderr().starts_with("Error: use_private_key_file: ")) << missing_key->Stderr();
  // The path must be logged although loading it fails, so the log tells a user which file was
  // tried.
  EXPECT_TRUE(Contains(missing_key->Stdout(), "local.cert_key   = " + pki.Path("missing.key")))
      << missing_key->Stdout();

  ASSERT_TRUE(good->WaitForSignalHandler(SIGTERM)) << good->Stdout() << good->Stderr();
  // Read after the handler is in place, by which time the lines about the TLS files are expected
  // to be out.
  const auto out = good->Stdout();
  // The third entry is wrapped in std::string because the elements of the list must share one
  // type. The others are already strings through the +, and a bare literal among them would not
  // compile.
  for (const auto& line : {"tls: Loading   local.cert_chain = " + pki.Path("server.pem"),
                           "tls: Loading   local.cert_key   = " + pki.Path("server.key"),
                           std::string("tls: Adding default verify paths"),
                           "tls: Loading   local.verify     = " + pki.Path("ca.pem")}) {
    EXPECT_TRUE(Contains(out, line)) << line << "\n" << out;
  }
  // A clean stop with status 0 shows that the daemon was really running with these files and had
  // not merely logged them.
  EXPECT_EQ(good->Stop(SIGTERM), 0) << good->Stderr();
}

TEST(ConfigBlackbox, DigestVerifiesIndependently) {
  const std::string check = CONFIG_TESTS_DIR "/config_digest_check.py";
  // The second password has a space and two letters outside ASCII, given as UTF-8 bytes: c3 a4 and
  // c3 b6. It checks that the daemon and the script hash the same bytes. A hex escape in C++ runs
  // on for as long as hex digits follow; the letters "s" and "r" are none, so each escape ends
  // where it should.
  for (const std::string password : {"secret", "p\xc3\xa4ss w\xc3\xb6rd"}) {
    const auto result = RunProgram({GatewayPath(), "digest", "-p", password});
    ASSERT_EQ(result.status, 0) << result.err;
    // Fatal checks guard the next step: with no match, start would be npos and the substring would
    // be taken from a meaningless position.
    const auto start = result.out.find("password_digest = \"");
    ASSERT_NE(start, std::string::npos) << result.out;
    // The searched text `password_digest = "` is 19 characters long, so the digest begins at start
    // + 19. A fixed 122 characters are cut out; if the digest changed its length, this number
    // would have to follow, or the cut would take in the closing quote or lose the tail.
    const auto digest = result.out.substr(start + 19, 122);
    EXPECT_EQ(RunProgram({PYTHON3, check, "verify", password, digest}).status, 0) << digest;
    // The counter-check: with one letter added the script must answer 1. Without it, a script that
    // accepted everything would pass the test.
    EXPECT_EQ(RunProgram({PYTHON3, check, "verify", password + "x", digest}).status, 1);
  }
}

TEST(ConfigBlackbox, DigestPromptsWithEchoOff) {
  // The script gets the daemon's path and the password to enter, and its status is the verdict.
  // The two text checks below rely on it passing on what the daemon printed.
  const auto result = RunProgram(
      {PYTHON3, CONFIG_TESTS_DIR "/config_digest_check.py", "prompt", GatewayPath(), "s3cret!"}, 30s);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(Contains(result.out, "Enter the password: ")) << result.out;
  EXPECT_TRUE(Contains(result.out, "Add the following to the [admin.basic_auth] section in ")) << result.out;
}

}  // namespace
}  // namespace quibio::test
