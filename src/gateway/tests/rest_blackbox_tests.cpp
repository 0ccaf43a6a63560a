// The daemon with an [admin] table, run as a black box and driven by curl
// over HTTPS: start-up, basic authentication, a bridge created through the
// API showing in the metrics, a clean stop; and a refused admin port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "address_check_cases.h"
#include "name_server_test_util.h"
#include "port_test_util.h"
#include "quibio/gateway/gateway.h"
#include "quibio/gateway/password_digest.h"
#include "quibio/test/support.h"
#include "rest_test_keys.h"

namespace quibio::gateway {
namespace {

using namespace std::chrono_literals;

std::string AdminToml(const std::string& port, const std::string& digest) {
  return fmt::format(R"(
[general]
thread_count = 2
[admin]
bind_address = "127.0.0.1"
port = "{}"
rest_api_enabled = true
rest_api_auth = "basic"
prometheus_enabled = true
cert_chain = "server.chain.pem"
[admin.basic_auth]
username = "admin"
password_digest = "{}"
)",
                     port, digest);
}

// Generous bounds: they only stop a hang (a loaded machine answers late).
quibio::test::RunResult Curl(std::vector<std::string> args) {
  std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "-k", "--max-time", "60", "-w", "\n%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  return quibio::test::RunProgram(argv, 90s);
}

std::string Code(const quibio::test::RunResult& result) {
  return result.out.substr(result.out.rfind('\n') + 1);
}

TEST(RestDaemon, ServesTheApiOverHttpsAndStopsCleanly) {
  quibio::test::TempDir dir;
  testing::MakeTestKeys(dir, "server");
  const auto port = quibio::test::FreePort();
  const auto bridge_port = quibio::test::FreePort();
  auto gateway = quibio::test::StartGateway(dir, AdminToml(std::to_string(port), GenerateSHA512Digest("pw")));
  ASSERT_TRUE(gateway->WaitForSignalHandler(SIGTERM)) << gateway->Stderr();
  const std::string base = fmt::format("https://127.0.0.1:{}", port);

  EXPECT_EQ(Code(Curl({base + "/bridges"})), "401");
  const auto listed = Curl({"-u", "admin:pw", base + "/bridges"});
  EXPECT_EQ(listed.out, "[]\n200");
  const std::string body = fmt::format(
      R"({{"name":"api-bridge","local":{{"protocol":"tcp","tls_enabled":false,"port":"{}","bind_address":"127.0.0.1"}},)"
      R"("forward":{{"protocol":"tcp","tls_enabled":false,"port":"9","host":"127.0.0.1"}}}})",
      bridge_port);
  const auto created = Curl(
      {"-u", "admin:pw", "-H", "Content-Type: application/json", "--data-binary", body, base + "/bridges"});
  EXPECT_EQ(Code(created), "201") << created.out << created.err;
  const auto metrics = Curl({"-u", "admin:pw", base + "/metrics"});
  EXPECT_EQ(Code(metrics), "200");
  EXPECT_NE(metrics.out.find("api-bridge"), std::string::npos) << metrics.out;
  // Plain HTTP to the TLS port gets no HTTP answer.
  EXPECT_NE(Code(Curl({fmt::format("http://127.0.0.1:{}/ping", port)})), "200");

  EXPECT_EQ(gateway->Stop(SIGTERM), 0) << gateway->Stderr();
}

TEST(RestDaemon, RefusesToStartOnAnUnusableAdminPort) {
  quibio::test::TempDir dir;
  testing::MakeTestKeys(dir, "server");
  for (const char* port : {"70000", "admin"}) {
    auto gateway = quibio::test::StartGateway(dir, AdminToml(port, GenerateSHA512Digest("pw")));
    EXPECT_EQ(gateway->Wait(60s), 255) << port;
    EXPECT_NE(gateway->Stderr().find("Error: "), std::string::npos) << port << gateway->Stderr();
  }
}

// Plain HTTP without authentication: the admin server alone.
std::string PlainAdminToml(std::uint16_t port) {
  return fmt::format(R"(
[general]
thread_count = 2
[admin]
bind_address = "127.0.0.1"
port = {}
tls_enabled = false
rest_api_enabled = true
rest_api_auth = "none"
)",
                     port);
}

// A loopback TCP connection that has sent `text` and then stalls.
class StalledClient {
 public:
  StalledClient(std::uint16_t port, const std::string& text) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                 ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  ~StalledClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  // What the server sends until `text` holds the end of an answer's head
  // ("\r\n\r\n"), the server closes, or `limit` passes.
  std::string Answer(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string text;
    char buf[4096];
    while (text.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) break;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
  }
  // True when the server closes the connection within `limit`.
  bool ClosedWithin(std::chrono::seconds limit) {
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Clients that never finish their request head cannot lock the admin server:
// others are answered at once, and the stalled ones are closed in seconds.
TEST(RestDaemon, StalledClientsLeavePingAnswering) {
  quibio::test::TempDir dir;
  const auto port = quibio::test::FreePort();
  auto gateway = quibio::test::StartGateway(dir, PlainAdminToml(port));
  ASSERT_TRUE(gateway->WaitForSignalHandler(SIGTERM)) << gateway->Stderr();
  const std::string ping = fmt::format("http://127.0.0.1:{}/ping", port);

  std::vector<std::unique_ptr<StalledClient>> stalled;
  for (int i = 0; i < 200; ++i) {
    // Half a head, or nothing at all.
    stalled.push_back(
        std::make_unique<StalledClient>(port, i % 2 ? "GET /ping HTTP/1.1\r\nHost: x\r\n" : ""));
    ASSERT_TRUE(stalled.back()->connected()) << i;
  }
  // Timed from this process (starting curl on a loaded machine takes longer
  // than the answer); curl then checks the answer from outside. A server
  // held by the stalled clients would answer only once it sheds them
  // (REST_READ_TIMELIMIT, 5 s); the bound leaves a loaded machine most of
  // that.
  const auto start = std::chrono::steady_clock::now();
  StalledClient probe(port, "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(probe.connected());
  const std::string head = probe.Answer(60s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  const auto answer = quibio::test::RunProgram(
      {"/usr/bin/curl", "-sS", "--max-time", "60", "-o", "/dev/null", "-w", "%{http_code}", ping}, 90s);
  EXPECT_EQ(answer.out, "200") << answer.err;
  // Accepted one after another, so once the first is shed the others follow.
  for (std::size_t i = 0; i < stalled.size(); ++i) EXPECT_TRUE(stalled[i]->ClosedWithin(i ? 15s : 60s)) << i;
  EXPECT_EQ(gateway->Stop(SIGTERM), 0) << gateway->Stderr();
}

// Over HTTPS a client that never finishes its TLS handshake (no ClientHello,
// or half of one) is closed too, and others are served meanwhile.
TEST(RestDaemon, StalledTlsHandshakesAreClosed) {
  quibio::test::TempDir dir;
  testing::MakeTestKeys(dir, "server");
  const auto port = quibio::test::FreePort();
  auto gateway = quibio::test::StartGateway(dir, AdminToml(std::to_string(port), GenerateSHA512Digest("pw")));
  ASSERT_TRUE(gateway->WaitForSignalHandler(SIGTERM)) << gateway->Stderr();
  // A TLS record header that announces a ClientHello which never comes.
  const std::string half_hello("\x16\x03\x01\x00\x40\x01", 6);
  std::vector<std::unique_ptr<StalledClient>> stalled;
  for (int i = 0; i < 20; ++i) {
    stalled.push_back(std::make_unique<StalledClient>(port, i % 2 ? half_hello : ""));
    ASSERT_TRUE(stalled.back()->connected()) << i;
  }
  const auto served = Curl({"-u", "admin:pw", fmt::format("https://127.0.0.1:{}/ping", port)});
  EXPECT_EQ(Code(served), "200") << served.err;
  // All started together, so once the first is closed the others follow.
  for (std::size_t i = 0; i < stalled.size(); ++i) EXPECT_TRUE(stalled[i]->ClosedWithin(i ? 15s : 60s)) << i;
  EXPECT_EQ(gateway->Stop(SIGTERM), 0) << gateway->Stderr();
}

// Admin connections still open at the stop (a kept-alive one that was
// answered, one in the middle of its head) are torn down before the server
// that counts them: the daemon ends cleanly.
TEST(RestDaemon, StopsCleanlyWithAdminConnectionsOpen) {
  quibio::test::TempDir dir;
  const auto port = quibio::test::FreePort();
  auto gateway = quibio::test::StartGateway(dir, PlainAdminToml(port));
  ASSERT_TRUE(gateway->WaitForSignalHandler(SIGTERM)) << gateway->Stderr();
  StalledClient kept(port, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(kept.connected());
  EXPECT_EQ(kept.Answer(60s).rfind("HTTP/1.1 200", 0), 0u);
  // The half head's connection is stopped once the server holds it.
  const long descriptors = quibio::test::OpenDescriptors(gateway->pid());
  StalledClient half(port, "GET /ping HTTP/1.1\r\n");
  ASSERT_TRUE(half.connected());
  for (auto end = std::chrono::steady_clock::now() + 60s;
       quibio::test::OpenDescriptors(gateway->pid()) <= descriptors &&
       std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(gateway->Stop(SIGTERM), 0) << gateway->Stderr();
  EXPECT_EQ(gateway->Stderr(), "");
}

// Clients that keep connecting while the daemon stops: an accept that has
// just completed must not race the close of the listening socket. Each round
// ends with a clean exit and nothing on stderr (the sanitizers write there).
TEST(RestDaemon, StopsCleanlyWhileClientsKeepConnecting) {
  quibio::test::TempDir dir;
  testing::MakeTestKeys(dir, "server");
  for (int round = 0; round < 3; ++round) {
    const auto port = quibio::test::FreePort();
    auto gateway =
        quibio::test::StartGateway(dir, AdminToml(std::to_string(port), GenerateSHA512Digest("pw")));
    ASSERT_TRUE(gateway->WaitForSignalHandler(SIGTERM)) << gateway->Stderr();
    std::atomic<bool> done{false};
    std::atomic<int> connected{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
      clients.emplace_back([&] {
        while (!done) {
          // Each accept over TLS sets up a handshake before the next accept.
          if (StalledClient(port, "").connected()) ++connected;
        }
      });
    }
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (connected < 200 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(gateway->Stop(SIGTERM), 0) << round << gateway->Stderr();
    done = true;
    for (auto& client : clients) client.join();
    EXPECT_GE(connected.load(), 200) << round;
    EXPECT_EQ(gateway->Stderr(), "") << round;
  }
}

// A bridge that would forward into its own listening endpoint is refused
// through the API too; the log says which bridge and why.
TEST(RestDaemon, RefusesABridgeThatForwardsToItself) {
  quibio::test::TempDir dir;
  const auto port = quibio::test::FreePort();
  auto gateway = quibio::test::StartGateway(dir, PlainAdminToml(port));
  ASSERT_TRUE(gateway->WaitForSignalHandler(SIGTERM)) << gateway->Stderr();
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  const auto lane = quibio::test::FreePort();
  for (const char* bind : {"127.0.0.1", "0.0.0.0"}) {
    const std::string body = fmt::format(
        R"({{"name":"loop","local":{{"protocol":"tcp","tls_enabled":false,"port":"{0}","bind_address":"{1}"}},)"
        R"("forward":{{"protocol":"tcp","tls_enabled":false,"port":"{0}","host":"127.0.0.1"}}}})",
        lane, bind);
    const auto created =
        Curl({"-H", "Content-Type: application/json", "--data-binary", body, base + "/bridges"});
    EXPECT_EQ(Code(created), "500") << bind << created.out;
    EXPECT_EQ(Curl({base + "/bridges"}).out, "[]\n200") << bind;
  }
  EXPECT_TRUE(gateway->WaitForOutput(fmt::format(
      "loop: forward endpoint 127.0.0.1:{0} (forward.host=127.0.0.1) is the bridge's own listening "
      "endpoint 0.0.0.0:{0}",
      lane)))
      << gateway->Stdout();
  EXPECT_NE(gateway->Stdout().find(fmt::format("is the bridge's own listening endpoint 127.0.0.1:{}", lane)),
            std::string::npos);
  EXPECT_EQ(gateway->Stop(SIGTERM), 0) << gateway->Stderr();
}

// A bridge with an empty forward host, or a control character in a host,
// bind address or name, is refused with 400 and never listed; the log names
// the key and shows no control byte of the body.
TEST(RestDaemon, RefusesUnusableHostsAndBindAddresses) {
  using quibio::test::Quoted;
  quibio::test::TempDir dir;
  const auto port = quibio::test::FreePort();
  auto gateway = quibio::test::StartGateway(dir, PlainAdminToml(port));
  ASSERT_TRUE(gateway->WaitForSignalHandler(SIGTERM)) << gateway->Stderr();
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  const auto lane = quibio::test::FreePort();
  for (const auto& c : quibio::test::RefusedAddressCases()) {
    const std::string forward_bind = c.forward_bind ? ",\"bind_address\":" + Quoted(*c.forward_bind) : "";
    const std::string body = fmt::format(
        R"({{"name":{},"local":{{"protocol":"tcp","tls_enabled":false,"port":"{}","bind_address":{}}},)"
        R"("forward":{{"protocol":"tcp","tls_enabled":false,"port":"9","host":{}{}}}}})",
        Quoted(c.name), lane, Quoted(c.local_bind), quibio::test::QuotedList(c.hosts), forward_bind);
    const auto created =
        Curl({"-H", "Content-Type: application/json", "--data-binary", body, base + "/bridges"});
    EXPECT_EQ(Code(created), "400") << c.message << "\n" << created.out;
    EXPECT_EQ(Curl({base + "/bridges"}).out, "[]\n200") << c.message;
    EXPECT_TRUE(gateway->WaitForOutput(c.message)) << c.message << "\n" << gateway->Stdout();
  }
  EXPECT_FALSE(quibio::test::HoldsRawControlByte(gateway->Stdout() + gateway->Stderr())) << gateway->Stdout();
  EXPECT_EQ(gateway->Stop(SIGTERM), 0) << gateway->Stderr();
}

// Creations whose names are looked up at creation (one transport on both
// ends: the forward hosts too) against a name server that never answers
// dead*.test: the daemon started with a private resolver whose lookups give
// up after kLookup.
constexpr auto kLookup = 4s;
struct CreationDaemon {
  quibio::test::TestNameServer dns;
  quibio::test::TempDir dir;
  std::uint16_t admin = quibio::test::FreePort();
  std::unique_ptr<quibio::test::Process> process;
  std::string base = fmt::format("http://127.0.0.1:{}", admin);

  explicit CreationDaemon(const std::string& bridges = "") {
    process = quibio::test::StartGatewayWithResolver(
        dir, PlainAdminToml(admin) + bridges, dns,
        quibio::test::ResolverFiles(static_cast<int>(std::chrono::seconds(kLookup).count()), 1));
  }
  bool Ready() { return process->WaitForSignalHandler(SIGTERM); }
  std::string Output() const { return process->Stdout() + process->Stderr(); }

  static std::string Body(const std::string& name, std::uint16_t port, const std::string& host) {
    return fmt::format(
        R"({{"name":"{}","local":{{"protocol":"tcp","tls_enabled":false,"port":"{}","bind_address":"127.0.0.1"}},)"
        R"("forward":{{"protocol":"tcp","tls_enabled":false,"port":"9","host":"{}"}}}})",
        name, port, host);
  }
  quibio::test::RunResult Post(const std::string& body, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"-H", "Content-Type: application/json", "--data-binary", body};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(base + "/bridges");
    return Curl(args);
  }
  // A POST answered later, from another thread.
  std::future<quibio::test::RunResult> PostLater(const std::string& body) const {
    return std::async(std::launch::async, [this, body] { return Post(body); });
  }
  // Until the name server has been asked for `host`: the creation is then
  // waiting for it.
  bool WaitAsked(const std::string& host) const {
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(10ms))
      if (dns.Queries(host) > 0) return true;
    return false;
  }
  std::string List() const { return Curl({base + "/bridges"}).out; }
};

int Occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A DELETE of a creation that still waits for its names, by its name (all
// its client knows until the POST is answered) or by its id, cancels it at
// once: 204, the POST is answered 409, and the bridge never appears, not
// even once its lookups end. A client that merely gives up on its POST
// still gets its bridge.
TEST(RestDaemon, DeleteCancelsACreationWaitingForItsNames) {
  SKIP_WITHOUT_PRIVATE_RESOLVER();
  CreationDaemon d;
  ASSERT_TRUE(d.Ready()) << d.Output();
  struct Case {
    std::string name, host, key;
  };
  // The first creation takes the id 1; a cancelled one keeps its number.
  const std::vector<Case> cases = {{"by-name", "dead1.test", "by-name"}, {"by-id", "dead2.test", "2"}};
  std::vector<std::uint16_t> ports;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ports.push_back(quibio::test::FreePort());
    auto posted = d.PostLater(CreationDaemon::Body(c.name, ports.back(), c.host));
    ASSERT_TRUE(d.WaitAsked(c.host)) << d.dns.Log();
    const auto start = std::chrono::steady_clock::now();
    const auto deleted = Curl({"-X", "DELETE", d.base + "/bridges/" + c.key});
    EXPECT_EQ(Code(deleted), "204") << deleted.out;
    EXPECT_LT(std::chrono::steady_clock::now() - start, kLookup / 2) << "the DELETE waited for the lookup";
    const auto post = posted.get();
    EXPECT_EQ(Code(post), "409") << post.out;
    EXPECT_EQ(d.List(), "[]\n200");
    EXPECT_EQ(Code(Curl({"-X", "DELETE", d.base + "/bridges/" + c.key})), "404");
  }
  const auto gave_up_port = quibio::test::FreePort();
  const auto gave_up =
      d.Post(CreationDaemon::Body("gave-up", gave_up_port, "dead3.test"), {"--max-time", "1"});
  EXPECT_NE(Code(gave_up), "201");
  // Past every lookup's end.
  std::this_thread::sleep_for(kLookup + 2s);
  const auto listed = d.List();
  EXPECT_EQ(Occurrences(listed, R"("name":)"), 1) << listed;
  EXPECT_NE(listed.find(R"("name":"gave-up")"), std::string::npos) << listed;
  for (const auto port : ports) EXPECT_TRUE(quibio::test::LoopbackPortBindable(SOCK_STREAM, port)) << port;
  const auto out = d.Output();
  EXPECT_EQ(Occurrences(out, "Bridge not created: Bridge (by-name) cancelled by a delete"), 1) << out;
  EXPECT_EQ(Occurrences(out, "Unknown error creating bridge"), 0) << out;
  EXPECT_EQ(d.process->Stop(SIGTERM), 0) << d.Output();
}

// What a refused POST is answered, with one log line each: a name taken by a
// bridge or by a creation still waiting for its names 409, an unreadable
// port text 400, a port taken by another program 500; the bridge limit
// (pending creations count) 503 until a creation is cancelled.
TEST(RestDaemon, RefusedCreationsAnswerTheirOwnStatus) {
  SKIP_WITHOUT_PRIVATE_RESOLVER();
  // With "dup" below, one short of the limit.
  const int configured = BRIDGES_MAX_SIZE - 2;
  const std::uint16_t first = quibio::test::FreePortRange(configured);
  std::string bridges;
  for (int i = 0; i < configured; ++i) {
    bridges += fmt::format(
        "[[bridge]]\n[bridge.local]\nprotocol = \"tcp\"\nbind_address = \"127.0.0.1\"\nport = {}\n"
        "[bridge.forward]\nprotocol = \"tcp\"\nhost = \"127.0.0.1\"\nport = 9\n",
        first + i);
  }
  CreationDaemon d(bridges);
  ASSERT_TRUE(d.Ready()) << d.Output();
  const auto body = [](const std::string& name, const std::string& host = "127.0.0.1") {
    return CreationDaemon::Body(name, quibio::test::FreePort(), host);
  };
  EXPECT_EQ(Code(d.Post(body("dup"))), "201");

  // A port a listener of this test holds.
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &length);
  std::string bad_port = body("bad-port");
  const std::string port_key = R"("port":")";
  bad_port.insert(bad_port.find(port_key) + port_key.size(), R"(1\u001b)");

  std::future<quibio::test::RunResult> pending;
  struct Case {
    std::string what, body, status, line;
  };
  const std::vector<Case> cases = {
      {"port taken", CreationDaemon::Body("taken", ntohs(a.sin_port), "127.0.0.1"), "500",
       "Bridge not created: "},
      {"name of a bridge", body("dup"), "409", "A bridge named dup already exists"},
      {"port text", bad_port, "400", "1\\x1b"},
      // From here on the pending creation holds the last place.
      {"name of a pending creation", body("pending"), "409", "A bridge named pending already exists"},
      {"limit", body("one-too-many"), "503",
       "Unable to add bridge (one-too-many) as the maximum number of bridges (50) has already been reached"},
  };
  for (const auto& c : cases) {
    if (c.what == "name of a pending creation") {
      pending = d.PostLater(body("pending", "dead.test"));
      ASSERT_TRUE(d.WaitAsked("dead.test")) << d.dns.Log();
    }
    const auto before = d.Output();
    const auto answer = d.Post(c.body);
    EXPECT_EQ(Code(answer), c.status) << c.what << "\n" << answer.out;
    ASSERT_TRUE(d.process->WaitForOutput(c.line)) << c.what << "\n" << d.Output();
    const auto lines = d.Output().substr(before.size());
    EXPECT_EQ(Occurrences(lines, "[error]"), 1) << c.what << "\n" << lines;
  }
  ::close(taken);
  EXPECT_EQ(Code(Curl({"-X", "DELETE", d.base + "/bridges/pending"})), "204");
  EXPECT_EQ(Code(pending.get()), "409");
  EXPECT_EQ(Code(d.Post(body("last"))), "201");
  EXPECT_EQ(Occurrences(d.Output(), "Unknown error creating bridge"), 0) << d.Output();
  EXPECT_FALSE(quibio::test::HoldsRawControlByte(d.Output())) << d.Output();
  EXPECT_EQ(d.process->Stop(SIGTERM), 0) << d.Output();
}

}  // namespace
}  // namespace quibio::gateway
