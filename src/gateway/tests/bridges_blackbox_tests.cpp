// The daemon as a black box on real configuration files: TCP bridges on
// several ports, TLS on either or both ends against openssl s_client and
// s_server, the HTTP CONNECT lane through curl, unresolvable forward hosts,
// and 1,000 connections that must leave descriptors and memory flat.
// Keys and certificates are made by the test with openssl.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "bridges_test_util.h"
#include "quibio/test/support.h"

namespace {

using namespace bridges_test;
using quibio::test::OpenDescriptors;
using quibio::test::Process;
using quibio::test::RunProgram;
using quibio::test::StartGateway;
using quibio::test::TempDir;

// Bounds a wait for an answer that must come; only a hang reaches it (a
// sanitizer build on a loaded machine answers in seconds, not milliseconds).
constexpr auto kReply = 60s;

// Each call yields one complete [[bridge]] entry, so results can be concatenated into a file with
// several bridges. `hosts` goes in unquoted and must already be TOML, either a quoted string or an
// array, while the port arguments get their quotes here.
std::string TcpBridgeToml(const std::string& name, const std::string& local_ports, const std::string& hosts,
                          const std::string& forward_ports, const std::string& extra_local = "",
                          const std::string& extra_forward = "", const std::string& extra_bridge = "") {
  // The arguments follow the placeholders, not the parameter list: `extra_bridge` comes second
  // because its keys must stand before [bridge.local], or TOML would assign them to that table.
  // The other extras extend the table they follow.
  return fmt::format(R"(
[[bridge]]
name = "{}"
{}
[bridge.local]
protocol = "tcp"
bind_address = "127.0.0.1"
port = "{}"
{}
[bridge.forward]
protocol = "tcp"
host = {}
port = "{}"
{}
)",
                     name, extra_bridge, local_ports, extra_local, hosts, forward_ports, extra_forward);
}

// Daemon started on `toml`, stopped with SIGTERM (status 0) at the end.
class Daemon {
 public:
  Daemon(const TempDir& dir, const std::string& toml) : process_(StartGateway(dir, toml)) {}
  ~Daemon() {
    // Only a process still running is signalled and has its status checked, so a test may stop the
    // daemon early. EXPECT is used because a fatal assertion cannot return from a destructor.
    if (process_->Running()) {
      EXPECT_EQ(process_->Stop(SIGTERM, 60s), 0) << process_->Stdout();
    }
  }
  Process& operator*() { return *process_; }
  Process* operator->() { return process_.get(); }
  // Waits until `port` accepts; a started bridge then relays.
  bool Listening(std::uint16_t port) {
    // Generous: only bounds a hang (sanitizer builds start slowly on a loaded machine).
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      // A daemon that has already exited, for instance over a rejected configuration, ends the
      // wait at once instead of using up the 30 s.
      if (!process_->Running()) return false;
      // The probe is a real connection to the bridge and closes at the end of the iteration. Tests
      // that count sessions, errors or accepted connections therefore compare with a baseline
      // taken later.
      Client probe(port);
      if (probe.connected()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  std::unique_ptr<Process> process_;
};

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  // The search resumes one character after each match, so overlapping occurrences count
  // separately: "aa" is found twice in "aaa".
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Waits until `text` appears at least `n` times on the program's output.
bool WaitCount(Process& process, const std::string& text, int n, std::chrono::milliseconds deadline = 60s) {
  // The whole output is counted afresh on each pass. Success means "at least n", so a test that
  // needs an exact number must count again afterwards.
  for (auto end = std::chrono::steady_clock::now() + deadline; std::chrono::steady_clock::now() < end;) {
    if (Count(process.Stdout(), text) >= n) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Each server greets with its own tag, which shows where a local port leads. Three local ports
// with three forward ports pair up by position; three local ports with a single forward port all
// lead to it.
TEST(BridgesBlackBox, TcpBridgeOnThreePortsPairsOrSharesForwardPorts) {
  TagServer s1("one\n"), s2("two\n"), s3("three\n");
  TempDir dir;
  const auto paired = quibio::test::FreePortRange(3);
  const auto shared = quibio::test::FreePortRange(3);
  Daemon gateway(
      dir, TcpBridgeToml("paired", fmt::format("{},{},{}", paired, paired + 1, paired + 2), "\"127.0.0.1\"",
                         fmt::format("{},{},{}", s1.port(), s2.port(), s3.port())) +
               TcpBridgeToml("shared", fmt::format("{}-{}", shared, shared + 2), "[\"127.0.0.1\"]",
                             std::to_string(s3.port())));
  ASSERT_TRUE(gateway.Listening(shared + 2)) << gateway->Stdout();
  const std::pair<std::uint16_t, std::string> cases[] = {{paired, "one\n"},       {paired + 1, "two\n"},
                                                         {paired + 2, "three\n"}, {shared, "three\n"},
                                                         {shared + 1, "three\n"}, {shared + 2, "three\n"}};
  for (const auto& [port, tag] : cases) {
    Client client(port);
    // The tag comes before the client has sent anything and identifies the server; the echoed
    // "abc" then shows that the same session relays both ways.
    EXPECT_EQ(client.Receive(tag.size(), kReply), tag) << port;
    client.Send("abc");
    EXPECT_EQ(client.Receive(3, kReply), "abc") << port;
  }
  // The forward ports were given as a list, yet the expected line shows just its first and last,
  // s1 and s3, joined by a dash.
  EXPECT_TRUE(gateway->WaitForOutput(
      fmt::format("[info] paired: 127.0.0.1:{}-{}       TCP -> TCP       [127.0.0.1]:{}-{}", paired,
                  paired + 2, s1.port(), s3.port())))
      << gateway->Stdout();
  EXPECT_TRUE(gateway->WaitForOutput(
      fmt::format("[info] shared: 127.0.0.1:{}-{}       TCP -> TCP       [127.0.0.1]:{}", shared, shared + 2,
                  s3.port())));
}

TEST(BridgesBlackBox, UnresolvableForwardHostIsLoggedPerConnection) {
  TagServer server("ok\n");
  TempDir dir;
  // The .invalid domain is reserved and never resolves, so the lookup fails on any machine.
  const auto bad = quibio::test::FreePort(), good = quibio::test::FreePort();
  Daemon gateway(
      dir, TcpBridgeToml("bad", std::to_string(bad), "\"no-such-host.invalid\"", "4000") +
               TcpBridgeToml("good", std::to_string(good), "\"127.0.0.1\"", std::to_string(server.port())));
  ASSERT_TRUE(gateway.Listening(good));
  ASSERT_TRUE(gateway.Listening(bad));
  for (int i = 0; i < 3; ++i) {
    Client client(bad);
    // The bridge accepts the client although its forward host has no address, so the failure
    // reaches the client as a close. The connection to the other bridge in the same round shows
    // that it keeps serving meanwhile.
    EXPECT_TRUE(client.WaitClosed(kReply));
    Client other(good);
    EXPECT_EQ(other.Receive(3, kReply), "ok\n");
  }
  // Three connections (the readiness probe left before its answer).
  EXPECT_TRUE(WaitCount(
      *gateway, "bad: Host not found (authoritative). forward.host=no-such-host.invalid forward.port=4000",
      3))
      << gateway->Stdout();
}

TEST(BridgesBlackBox, HttpProxyLaneWithCurl) {
  TagServer server("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello", true);
  TempDir dir;
  const auto port = quibio::test::FreePort();
  Daemon gateway(dir, TcpBridgeToml("proxy", std::to_string(port), "\"127.0.0.1\"",
                                    std::to_string(server.port()), "http_proxy_enabled = true"));
  ASSERT_TRUE(gateway.Listening(port));
  const std::string proxy = fmt::format("http://127.0.0.1:{}", port);
  // With -p curl sends a CONNECT even for an http URL. The "hello" comes from the local server
  // although the URL names another host and port, so the bridge's configured forward host decides
  // the destination.
  auto tunnel = RunProgram(
      {"/usr/bin/curl", "-sS", "--max-time", "60", "-p", "-x", proxy, "http://somewhere.example:8080/"}, 90s);
  EXPECT_EQ(tunnel.status, 0) << tunnel.err;
  EXPECT_EQ(tunnel.out, "hello");
  // Taken after the tunnel, so the later comparison covers the GET alone.
  const int accepted = server.accepted();
  // Without -p curl sends the proxy an ordinary GET. The body is discarded and -w prints the
  // status code, so the output is exactly "405". Curl's own limit of 60 s ends before the 90 s
  // given to the process, which leaves curl time to report its error.
  auto get = RunProgram({"/usr/bin/curl", "-sS", "--max-time", "60", "-o", "/dev/null", "-w", "%{http_code}",
                         "-x", proxy, "http://somewhere.example/"},
                        90s);
  EXPECT_EQ(get.out, "405") << get.err;
  EXPECT_EQ(server.accepted(), accepted) << "a GET reached the forward host";
}

// One CA and two certificates signed by it, made once and shared by the tests through `dir_`. The
// helpers that name key files dereference that pointer, so they work only between suite setup and
// teardown.
class TlsBridges : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    // The script passes through fmt::format, so a literal brace would have to be doubled; that is
    // why it writes $n and not the braced form. $ec stays unquoted so that the shell splits it
    // into separate options. With set -e the first failing command gives the status checked below.
    auto result = RunProgram({"/bin/sh", "-c",
                              fmt::format(R"(set -e; cd '{}'
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 $ec -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA 2>/dev/null
for n in server client; do
  openssl req $ec -keyout $n.key -out $n.csr -subj /CN=localhost 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > $n.ext
  openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $n.pem -days 2 -extfile $n.ext 2>/dev/null
done
)",
                                          dir_->path().string())},
                             30s);
    ASSERT_EQ(result.status, 0) << result.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string File(const std::string& name) { return (dir_->path() / name).string(); }
  // The same certificate serves both ends: the gateway shows it to clients on the local end and to
  // the server on the forward end. Its extension file sets only alternative names, so no key usage
  // restricts it to one role.
  static std::string TlsKeys(bool host_verify = false) {
    return fmt::format("tls_enabled = true\ncert_chain = \"{}\"\ncert_key = \"{}\"\nverify = \"{}\"\n{}",
                       File("server.pem"), File("server.key"), File("ca.pem"),
                       host_verify ? "host_verify_enabled = true\n" : "");
  }
  // openssl s_client to `port` that sends `line` and stays connected (the
  // end of its input is ignored) until the far side closes; the caller
  // waits on its output for the answer it expects.
  static std::unique_ptr<Process> SClient(std::uint16_t port, bool with_certificate,
                                          const std::string& line) {
    // -quiet keeps session and certificate details off the output and makes s_client ignore the
    // end of its input, so the connection outlives the one line it sends.
    std::vector<std::string> argv = {
        "/usr/bin/openssl", "s_client",    "-quiet", "-connect", fmt::format("127.0.0.1:{}", port),
        "-CAfile",          File("ca.pem")};
    if (with_certificate) argv.insert(argv.end(), {"-cert", File("client.pem"), "-key", File("client.key")});
    return std::make_unique<Process>(argv, line);
  }
  // openssl s_server on `port` that answers each line reversed and demands a
  // client certificate from the CA.
  static std::unique_ptr<Process> SServer(std::uint16_t port) {
    // The capital -Verify makes the client certificate mandatory, where -verify would merely ask
    // for one. -rev answers when a line is complete, so what clients send must end in a newline.
    return std::make_unique<Process>(std::vector<std::string>{
        "/usr/bin/openssl", "s_server", "-rev", "-accept", std::to_string(port), "-cert", File("server.pem"),
        "-key", File("server.key"), "-CAfile", File("ca.pem"), "-Verify", "1", "-tls1_3"});
  }
  static TempDir* dir_;
};
TempDir* TlsBridges::dir_ = nullptr;

TEST_F(TlsBridges, LocalEndWithAndWithoutClientCertificate) {
  TagServer server("plain\n");
  TempDir dir;
  const auto port = quibio::test::FreePort();
  Daemon gateway(dir, TcpBridgeToml("tls-local", std::to_string(port), "\"127.0.0.1\"",
                                    std::to_string(server.port()), TlsKeys()));
  ASSERT_TRUE(gateway.Listening(port)) << gateway->Stdout();
  EXPECT_TRUE(gateway->WaitForOutput("tls-local: 127.0.0.1:" + std::to_string(port) + "   TCP+tls -> TCP"));
  auto with = SClient(port, true, "abc");
  // The server's tag followed by the echo, so one wait covers both directions through the TLS end.
  EXPECT_TRUE(with->WaitForOutput("plain\nabc", 60s)) << with->Stdout() << with->Stderr();
  // Both baselines are taken after the accepted client, so whatever the probe and that client
  // caused is not charged to the refused one.
  const int before = server.accepted();
  const int errors = Count(gateway->Stdout(), "Session error:");
  auto without = SClient(port, false, "abc");
  // Refused after the handshake: the client ends without the server's tag.
  EXPECT_FALSE(without->WaitForOutput("plain", 60s)) << without->Stdout();
  EXPECT_EQ(server.accepted(), before) << "an unauthenticated client reached the forward host";
  EXPECT_TRUE(WaitCount(*gateway, "Session error:", errors + 1)) << gateway->Stdout();
  // The wait above proves at least one new error. The pause gives a second line time to appear, so
  // the recount proves exactly one per refused client.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Count(gateway->Stdout(), "Session error:"), errors + 1) << gateway->Stdout();
}

TEST_F(TlsBridges, ForwardEndAndBothEndsAgainstOpensslServer) {
  TempDir dir;
  const auto server_port = quibio::test::FreePort();
  auto server = SServer(server_port);
  const auto forward = quibio::test::FreePort(), both = quibio::test::FreePort(),
             checked = quibio::test::FreePort();
  // Three bridges share one server: TLS on the forward end, TLS on both ends, and a forward end
  // that also checks the host name. The last uses "localhost", which the server certificate lists
  // among its names.
  Daemon gateway(dir, TcpBridgeToml("tls-forward", std::to_string(forward), "\"127.0.0.1\"",
                                    std::to_string(server_port), "", TlsKeys()) +
                          TcpBridgeToml("tls-both", std::to_string(both), "\"127.0.0.1\"",
                                        std::to_string(server_port), TlsKeys(), TlsKeys()) +
                          TcpBridgeToml("tls-host", std::to_string(checked), "\"localhost\"",
                                        std::to_string(server_port), "", TlsKeys(true)));
  ASSERT_TRUE(gateway.Listening(checked)) << gateway->Stdout();
  ASSERT_TRUE(server->WaitForOutput("ACCEPT"));
  {
    // s_server handles one connection at a time, so each client has a block of its own and closes
    // before the next one needs the server.
    Client client(forward);
    client.Send("hello\n");
    EXPECT_EQ(client.Receive(6, kReply), "olleh\n") << gateway->Stdout();
  }
  {
    Client client(checked);
    client.Send("named\n");
    EXPECT_EQ(client.Receive(6, kReply), "deman\n") << gateway->Stdout();
  }
  auto result = SClient(both, true, "both\n");
  EXPECT_TRUE(result->WaitForOutput("htob", 60s))
      << result->Stdout() << result->Stderr() << gateway->Stdout();
  EXPECT_TRUE(gateway->WaitForOutput("tls-host: ") && gateway->WaitForOutput("TLS host name verification"))
      << gateway->Stdout();
}

TEST_F(TlsBridges, ForwardEndRefusesAServerItCannotVerify) {
  TempDir dir;
  // A server whose certificate no configured CA signed.
  RunProgram(
      {"/bin/sh", "-c",
       fmt::format("cd '{}' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                   "-keyout rogue.key -out rogue.pem -days 2 -subj /CN=localhost 2>/dev/null",
                   dir.path().string())});
  const auto server_port = quibio::test::FreePort();
  // This server asks for no client certificate, and the host name check is off in the bridge
  // below, so the unknown signer is what remains to be refused.
  Process server({"/usr/bin/openssl", "s_server", "-rev", "-accept", std::to_string(server_port), "-cert",
                  (dir.path() / "rogue.pem").string(), "-key", (dir.path() / "rogue.key").string()});
  // This also covers the key generation above, whose status is not examined: without its files
  // s_server exits before it prints ACCEPT.
  ASSERT_TRUE(server.WaitForOutput("ACCEPT"));
  const auto port = quibio::test::FreePort();
  Daemon gateway(dir, TcpBridgeToml("rogue", std::to_string(port), "\"127.0.0.1\"",
                                    std::to_string(server_port), "", TlsKeys()));
  ASSERT_TRUE(gateway.Listening(port));
  Client client(port);
  client.Send("secret\n");
  // A relayed line would come back as the 7 bytes "terces\n". Silence alone could also mean a slow
  // server, so the logged error below confirms the refusal.
  EXPECT_EQ(client.Receive(7, 2000ms), "");
  EXPECT_TRUE(gateway->WaitForOutput("Session error:")) << gateway->Stdout();
}

long ReadStatus(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The key must match at the start of the line and include its colon, since std::stol throws on
    // a leading colon. It skips blanks and stops at the unit: "VmRSS:   5120 kB" gives 5120. An
    // unreadable file or absent key gives -1.
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

TEST(BridgesBlackBox, ThousandConnectionsLeaveDescriptorsAndMemoryFlat) {
  TagServer server("t\n");
  TempDir dir;
  const auto port = quibio::test::FreePort();
  // A small freed-memory quarantine, so the sanitizer build measures leaks
  // rather than its own bookkeeping.
  std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
  // Set before the daemon starts, because a child takes its environment at launch. Existing
  // options are kept in front, separated by a colon.
  setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=1").c_str(), 1);
  Daemon gateway(
      dir, TcpBridgeToml("churn", std::to_string(port), "\"127.0.0.1\"", std::to_string(server.port()), "",
                         "", "session_buffer_size = \"64KB\"\nmax_transfer_size = \"16KB\""));
  // Put back at once so that daemons of later tests start with the former options.
  setenv("ASAN_OPTIONS", asan.c_str(), 1);
  ASSERT_TRUE(gateway.Listening(port));
  auto cycle = [&](int count) {
    for (int i = 0; i < count; ++i) {
      Client client(port);
      // A fatal assertion here leaves only the lambda, not the test. Waiting for the tag makes
      // each connection reach the forward host before it closes.
      ASSERT_EQ(client.Receive(2, kReply), "t\n") << i;
    }
  };
  // The last sessions close after their clients: the count is taken once it
  // has stopped falling.
  const auto settled = [&] {
    // Two equal readings half a second apart end the wait: 14, 12, 12 returns 12. If the count
    // never rests, the last reading is returned after 60 s.
    long last = OpenDescriptors(gateway->pid());
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(500ms);
      const long now = OpenDescriptors(gateway->pid());
      if (now == last) break;
      last = now;
    }
    return last;
  };
  // A warm-up, so that memory and descriptors acquired once on first use are already in the
  // baseline.
  cycle(200);
  const long fds = settled();
  const long rss = ReadStatus(gateway->pid(), "VmRSS:");
  cycle(1000);
  EXPECT_EQ(settled(), fds);
  const long grown = ReadStatus(gateway->pid(), "VmRSS:") - rss;
  RecordProperty("descriptors", static_cast<int>(fds));
  RecordProperty("rss_growth_kb", static_cast<int>(grown));
  // The limit is 16384 kB over 1,000 connections, so a lasting growth of about 17 kB per
  // connection fails the test.
  EXPECT_LT(grown, 16 * 1024) << "kB grew";
}

TEST(BridgesBlackBox, SigtermEndsTheDaemonWithLiveSessionsAndPendingExchanges) {
  TagServer server("s\n");
  TempDir dir;
  const auto port = quibio::test::FreePort(), proxy = quibio::test::FreePort();
  // Started without the Daemon wrapper, since stopping it is the subject here and the test checks
  // the exit status itself.
  auto gateway = StartGateway(
      dir, TcpBridgeToml("live", std::to_string(port), "\"127.0.0.1\"", std::to_string(server.port())) +
               TcpBridgeToml("pending", std::to_string(proxy), "\"127.0.0.1\"", std::to_string(server.port()),
                             "http_proxy_enabled = true"));
  // Before its handler is installed, SIGTERM would kill the process by default action and the
  // status would not be 0.
  ASSERT_TRUE(gateway->WaitForSignalHandler(SIGTERM));
  Client live(port);
  ASSERT_EQ(live.Receive(2, kReply), "s\n");
  Client waiting(proxy);
  // The blank line that ends an HTTP header is never sent, so the exchange stays unfinished. The
  // pause lets the daemon read this part before the signal, and both clients remain open while it
  // stops.
  waiting.Send("CONNECT x:1 HTTP/1.1\r\n");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(gateway->Stop(SIGTERM, 60s), 0) << gateway->Stdout();
}

}  // namespace
