// The admin server in process on loopback, over HTTP and HTTPS, driven by
// curl: routes, statuses, headers, authentication (Basic and OAuth2 bearer),
// the token route, path tricks that must not slip past authentication, and a
// bridge created, used and deleted through the API.
#include "quibio/gateway/rest_api.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <cpptoml.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>
#include <restinio/transforms/zlib.hpp>

#include "port_test_util.h"
#include "quibio/gateway/bridge_json.h"
#include "quibio/gateway/forward_resolver.h"
#include "quibio/gateway/gateway.h"
#include "quibio/gateway/password_digest.h"
#include "quibio/gateway/rest_jwt.h"
#include "quibio/gateway/rest_oauth2.h"
#include "quibio/gateway/version.h"
#include "quibio/test/log_capture.h"
#include "quibio/test/support.h"
#include "rest_test_keys.h"

// A lookup that is slow for one made-up name: it waits until the test
// releases it, then answers 127.0.0.1. Every other name is not found.
namespace slow_resolver {
constexpr const char* kName = "slow-resolver.invalid";
std::mutex mutex;
std::condition_variable changed;
bool waiting = false;
bool released = false;

// Installs the lookup on `io`, before anything there looks a name up.
void Install(boost::asio::io_context& io) {
  using quibio::gateway::ForwardResolver;
  boost::asio::make_service<ForwardResolver>(
      io,
      [](const std::string& host, ForwardResolver::Hints, std::function<void(ForwardResolver::Answer)> done) {
        if (host != kName) return done({boost::asio::error::host_not_found, {}});
        std::thread([done = std::move(done)] {
          {
            std::unique_lock lock(mutex);
            waiting = true;
            changed.notify_all();
            changed.wait(lock, [] { return released; });
          }
          done({{}, {boost::asio::ip::make_address("127.0.0.1")}});
        }).detach();
      },
      ForwardResolver::Limits{});
}
}  // namespace slow_resolver

namespace quibio::gateway {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  std::string head;  // status line and header fields
  std::string body;

  // Value of the first header field `name` (case-insensitive), if any.
  std::optional<std::string> Header(const std::string& name) const {
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
      const std::size_t end = head.find("\r\n", pos + 2);
      const std::string line =
          head.substr(pos + 2, end == std::string::npos ? std::string::npos : end - pos - 2);
      const auto colon = line.find(':');
      if (colon != std::string::npos && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
          colon == name.size()) {
        return line.substr(colon + 2);
      }
      pos = end;
    }
    return std::nullopt;
  }
  // Names of the header fields in order, without the two that the HTTP
  // library itself writes first.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
      const std::size_t end = head.find("\r\n", pos + 2);
      const std::string line = head.substr(pos + 2, end - pos - 2);
      const std::string name = line.substr(0, line.find(':'));
      if (name != "Connection" && name != "Content-Length") names.push_back(name);
      pos = end;
    }
    return names;
  }
};

class RestServer : public ::testing::Test {
 protected:
  void StartServer(AdminConfig config) {
    port_ = quibio::test::FreePort();
    config.bind_address = "127.0.0.1";
    config.port = std::to_string(port_);
    tls_ = config.tls_enabled;
    io_.restart();  // a stopped server stopped the loop
    gateway_.emplace(io_, cpptoml::make_table(), dir_.path());
    api_.emplace(std::move(config), *gateway_);
    api_->Start(io_);
  }

  // Destroying the server stops the loop and joins the pool itself.
  void TearDown() override {
    api_.reset();
    gateway_.reset();
  }

  std::string Url(const std::string& path) const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
  }

  // curl with `args` (method, headers, body options) against `path`,
  // given up after `limit` (generous: it only stops a hang).
  Reply Curl(const std::string& method, const std::string& path, std::vector<std::string> args = {},
             std::chrono::seconds limit = 60s) const {
    std::vector<std::string> argv = {"/usr/bin/curl",
                                     "-sS",
                                     "-i",
                                     "-k",
                                     "--http1.1",
                                     "--path-as-is",
                                     "--max-time",
                                     std::to_string(limit.count()),
                                     "-X",
                                     method};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(Url(path));
    const auto result = quibio::test::RunProgram(argv, limit + 30s);
    Reply reply;
    const auto split = result.out.find("\r\n\r\n");
    reply.head = result.out.substr(0, split);
    reply.body = split == std::string::npos ? "" : result.out.substr(split + 4);
    if (reply.head.size() > 12) reply.status = std::stoi(reply.head.substr(9, 3));
    return reply;
  }

  static AdminConfig PlainConfig(const std::string& rest_auth, const std::string& prometheus_auth = "none") {
    AdminConfig config;
    config.tls_enabled = false;
    config.rest_api_enabled = true;
    config.rest_api_auth = rest_auth;
    config.prometheus_enabled = true;
    config.prometheus_auth = prometheus_auth;
    return config;
  }

  quibio::test::TempDir dir_;
  boost::asio::io_context io_;
  std::optional<Gateway> gateway_;
  std::optional<RestAPI> api_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
};

const std::string BRIDGE_BODY_FORMAT =
    R"({"name":"%s","local":{"protocol":"tcp","tls_enabled":false,"port":"%u","bind_address":"127.0.0.1"},)"
    R"("forward":{"protocol":"tcp","tls_enabled":false,"port":"%u","host":"127.0.0.1"}})";

std::string BridgeBody(const std::string& name, unsigned local, unsigned forward) {
  char text[512];
  std::snprintf(text, sizeof text, BRIDGE_BODY_FORMAT.c_str(), name.c_str(), local, forward);
  return text;
}

TEST_F(RestServer, AnswersEveryRouteWithItsStatusAndBody) {
  StartServer(PlainConfig("none"));
  const std::vector<std::string> json_type = {"-H", "Content-Type: application/json"};

  const Reply list = Curl("GET", "/bridges");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "[]");
  EXPECT_EQ(list.Header("Content-Type"), "application/json");
  EXPECT_EQ(list.Names().at(0), "Server");
  EXPECT_EQ(list.Header("Server"), "quibio Gateway/" + Version::ToString(false));
  // No credentials are asked for, so no page of another origin may use it.
  EXPECT_FALSE(list.Header("Access-Control-Allow-Origin"));

  const Reply ping = Curl("GET", "/ping");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, "{}");
  EXPECT_EQ(ping.Header("Cache-Control"), "no-cache");

  EXPECT_EQ(Curl("OPTIONS", "/bridges/7").status, 204);
  EXPECT_EQ(Curl("GET", "/bridges/7?verbose=1").status, 404);
  EXPECT_EQ(Curl("DELETE", "/bridges/9").status, 404);

  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> creates = {
      {"text/plain", {"-H", "Content-Type: text/plain", "--data-binary", BridgeBody("a", 1, 2)}, 415},
      {"not JSON", {"-H", "Content-Type: application/json", "--data-binary", "{oops"}, 422},
      {"no name", {"-H", "Content-Type:", "--data-binary", "{}"}, 422},
      {"bad port text",
       {"-H", "Content-Type: Application/JSON; charset=utf-8", "--data-binary",
        R"({"name":"x","local":{"protocol":"tcp","tls_enabled":false,"port":"9-1","bind_address":"127.0.0.1"},"forward":{"protocol":"tcp","tls_enabled":false,"port":"1","host":"h"}})"},
       400},
      // A configuration the checks refuse is the client's fault.
      {"no forward host",
       {"-H", "Content-Type: application/json", "--data-binary",
        R"({"name":"x","local":{"protocol":"tcp","tls_enabled":false,"port":"1","bind_address":"127.0.0.1"},"forward":{"protocol":"tcp","tls_enabled":false,"port":"1","host":[]}})"},
       400},
  };
  for (const auto& c : creates) {
    const Reply reply = Curl("POST", "/bridges", c.args);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.body, "") << c.what;
  }
  EXPECT_EQ(Curl("GET", "/bridges").body, "[]");

  const Reply update = Curl("PUT", "/bridges/1", {"--data-binary", "{}"});
  EXPECT_EQ(update.status, 501);
  EXPECT_EQ(update.Header("Content-Type"), "application/json");
  EXPECT_EQ(Curl("PUT", "/bridges/1").status, 500);
}

TEST_F(RestServer, UnroutedRequestsGetTheBare501) {
  StartServer(PlainConfig("none"));
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"PATCH", "/bridges"},   {"GET", "/bridges/1/x"}, {"GET", "/Bridges"},
      {"GET", "/bridges/"},    {"GET", "/metrics/"},    {"GET", "/METRICS"},
      {"POST", "/auth/token"}, {"OPTIONS", "/metrics"}, {"GET", "/nothing"}};
  for (const auto& [method, path] : cases) {
    const Reply reply = Curl(method, path);
    EXPECT_EQ(reply.status, 501) << method << " " << path;
    EXPECT_FALSE(reply.Header("Server")) << method << " " << path;
    EXPECT_EQ(reply.Header("Connection"), "close") << method << " " << path;
  }
}

TEST_F(RestServer, MetricsAreGzippedOnlyWhenAsked) {
  StartServer(PlainConfig("none"));
  const Reply plain = Curl("GET", "/metrics");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_FALSE(plain.Header("Content-Encoding"));
  for (const char* accept : {"gzip, deflate", "gzip;q=0"}) {
    const Reply zipped = Curl("GET", "/metrics", {"-H", std::string("Accept-Encoding: ") + accept});
    EXPECT_EQ(zipped.Header("Content-Encoding"), "gzip") << accept;
    EXPECT_EQ(restinio::transforms::zlib::gzip_decompress(zipped.body), plain.body) << accept;
  }
  for (const char* accept : {"identity", "GZIP"}) {
    const Reply reply = Curl("GET", "/metrics", {"-H", std::string("Accept-Encoding: ") + accept});
    EXPECT_FALSE(reply.Header("Content-Encoding")) << accept;
    EXPECT_EQ(reply.body, plain.body) << accept;
  }
}

TEST_F(RestServer, BasicAuthOverHttpsGuardsBridgesAndMetrics) {
  const auto keys = testing::MakeTestKeys(dir_, "server");
  AdminConfig config = PlainConfig("basic", "basic");
  config.tls_enabled = true;
  config.cert_chain = keys.cert_chain;
  config.basic_auth = {"admin", GenerateSHA512Digest("s3cret:x")};
  StartServer(std::move(config));
  const std::vector<std::string> good = {"-u", "admin:s3cret:x"};

  const Reply refused = Curl("GET", "/bridges");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.Header("WWW-Authenticate"), R"(Basic realm="quibio Gateway API", charset="utf-8")");
  EXPECT_EQ(refused.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused.body, "");
  const std::vector<std::string> common = {"Server",
                                           "Date",
                                           "Access-Control-Allow-Origin",
                                           "Access-Control-Allow-Methods",
                                           "Access-Control-Allow-Headers",
                                           "Access-Control-Max-Age"};
  const auto names = refused.Names();
  ASSERT_GE(names.size(), common.size());
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 6), common);

  const std::vector<std::vector<std::string>> wrong = {{"-u", "admin:s3cret"},
                                                       {"-u", "Admin:s3cret:x"},
                                                       {"-u", ":s3cret:x"},
                                                       {"-H", "Authorization: Basic !!"},
                                                       {"-H", "Authorization: Bearer abc"}};
  for (const auto& args : wrong) EXPECT_EQ(Curl("GET", "/bridges", args).status, 401) << args.back();
  EXPECT_EQ(Curl("GET", "/bridges", {"-H", "Authorization: BASIC YWRtaW46czNjcmV0Ong="}).status, 200);
  EXPECT_EQ(Curl("GET", "/bridges", good).status, 200);
  EXPECT_EQ(Curl("GET", "/metrics?x=1").status, 401);
  EXPECT_EQ(Curl("GET", "/metrics", good).status, 200);
  EXPECT_EQ(Curl("OPTIONS", "/bridges").status, 204);
  EXPECT_EQ(Curl("GET", "/ping").status, 200);

  // Spellings the router might map to a guarded handler never get in
  // without credentials.
  for (const char* path : {"/Bridges", "/%62ridges", "/bridges/", "/BRIDGES/1", "/%62ridges/1", "/metrics/",
                           "/METRICS", "/%6Detrics", "/bridges%2F1"}) {
    const int status = Curl("GET", path).status;
    EXPECT_TRUE(status == 401 || status == 501) << path << " answered " << status;
  }
  EXPECT_EQ(Curl("GET", "/%62ridges", good).status, 200);
}

TEST_F(RestServer, RefusesOversizedRequestsBeforeAnyHandler) {
  StartServer(PlainConfig("none"));
  json big = json::parse(BridgeBody("big", 1, 2));
  big["padding"] = std::string(REST_MAX_BODY_SIZE + 1, 'x');
  const auto body_file = dir_.Write("big.json", big.dump());
  const Reply body =
      Curl("POST", "/bridges",
           {"-H", "Content-Type: application/json", "--data-binary", "@" + body_file.string()});
  EXPECT_TRUE(body.status == 0 || body.status == 413) << body.status;
  const Reply header = Curl("GET", "/ping", {"-H", "X-Big: " + std::string(REST_MAX_FIELD_SIZE + 1, 'y')});
  EXPECT_TRUE(header.status == 0 || header.status == 431) << header.status;
  EXPECT_EQ(Curl("GET", "/ping").status, 200);
}

TEST_F(RestServer, FullRegistryAnswers503AndRegistersNothing) {
  StartServer(PlainConfig("none"));
  for (int i = 0; i < BRIDGES_MAX_SIZE; ++i) {
    BridgeConfig config = json::parse(BridgeBody("", 0, 9)).get<BridgeConfig>();
    gateway_->AddBridge(std::move(config));
  }
  const Reply reply =
      Curl("POST", "/bridges",
           {"-H", "Content-Type: application/json", "--data-binary", BridgeBody("one-too-many", 0, 9)});
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(json::parse(Curl("GET", "/bridges").body).size(), static_cast<std::size_t>(BRIDGES_MAX_SIZE));
}

// A name from the configuration file that is not UTF-8 (the file loader
// takes its bytes as they are) is written with its bad bytes replaced:
// failing to write it would fail the list route for every client.
TEST_F(RestServer, ANameThatIsNotUtf8IsListedWithItsBadBytesReplaced) {
  StartServer(PlainConfig("none"));
  BridgeConfig config = json::parse(BridgeBody("x", 0, 9)).get<BridgeConfig>();
  config.name = "caf\xe9";
  const std::string id = gateway_->AddBridge(std::move(config))->id();
  for (const std::string& path : {std::string("/bridges"), "/bridges/" + id}) {
    const Reply reply = Curl("GET", path);
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_NE(reply.body.find("\"name\":\"caf\xef\xbf\xbd\""), std::string::npos)
        << path << ": " << reply.body;
  }
}

// A "%" that starts no escape is the client's error, on every route and with
// or without authentication, not a failure of the server.
TEST_F(RestServer, PathsWithABrokenEscapeAreBadRequests) {
  StartServer(PlainConfig("none"));
  for (const char* path : {"/%zz", "/bridges/%zz", "/ping%", "/%6", "/metrics%g1"}) {
    const Reply reply = Curl("GET", path);
    EXPECT_EQ(reply.status, 400) << path;
    EXPECT_EQ(reply.body, "") << path;
  }
  EXPECT_EQ(Curl("GET", "/%70ing").status, 200);
}

TEST_F(RestServer, StopClosesTheServerAndStopsTheSharedLoop) {
  StartServer(PlainConfig("none"));
  EXPECT_EQ(Curl("GET", "/ping").status, 200);
  api_->Stop();
  api_->Stop();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!io_.stopped() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(io_.stopped());
  EXPECT_EQ(Curl("GET", "/ping").status, 0);
}

// A blocking HTTP/1.1 client on one kept-alive connection; every read gives
// up after 60 s (only a hang reaches that).
class KeptAliveClient {
 public:
  explicit KeptAliveClient(std::uint16_t port) : socket_(io_) {
    boost::system::error_code ec;
    socket_.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
    connected_ = !ec;
    const timeval timeout{60, 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  // Asks GET /ping without waiting for the answer.
  bool SendPing() {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(std::string("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n")),
                       ec);
    return connected_ && !ec;
  }
  // Asks GET /ping and returns the answer's status (0 without one); the
  // connection stays open.
  int Ping() {
    if (!SendPing()) return 0;
    std::string head;
    char byte;
    boost::system::error_code ec;
    while (head.find("\r\n\r\n") == std::string::npos && socket_.read_some(boost::asio::buffer(&byte, 1), ec))
      head += byte;
    return head.size() > 12 ? std::stoi(head.substr(9, 3)) : 0;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  bool connected_ = false;
};

// A stopped server's connections are held by handlers still queued on the
// shared loop, or by reads pending on it; they end when the loop runs again,
// here under the next server started on it, and report their end to the
// connection counter of the server they came from, which used to be freed
// with that server (seen in a cold CI run). Kept-alive clients that close
// only after the restart, and clients that keep connecting and asking while
// the server stops.
TEST_F(RestServer, ConnectionsOfAStoppedServerEndUnderTheNextOne) {
  for (int round = 0; round < 3; ++round) {
    StartServer(PlainConfig("none"));
    std::vector<std::unique_ptr<KeptAliveClient>> idle;
    for (int i = 0; i < 8; ++i) {
      idle.push_back(std::make_unique<KeptAliveClient>(port_));
      EXPECT_EQ(idle.back()->Ping(), 200);
    }
    std::atomic<bool> done{false};
    std::vector<std::thread> load;
    for (int t = 0; t < 4; ++t) {
      load.emplace_back([&done, port = port_] {
        while (!done) KeptAliveClient(port).SendPing();
      });
    }
    std::this_thread::sleep_for(50ms);
    TearDown();
    done = true;
    for (auto& t : load) t.join();

    StartServer(PlainConfig("none"));
    idle.clear();  // the old server's connections see the end now
    EXPECT_EQ(KeptAliveClient(port_).Ping(), 200);
    EXPECT_EQ(Curl("GET", "/ping").status, 200);
    TearDown();
  }
}

TEST_F(RestServer, RefusesAnAdminPortOutsideTheRange) {
  for (const char* port : {"70000", "-1", "http"}) {
    AdminConfig config = PlainConfig("none");
    config.port = port;
    gateway_.emplace(io_, cpptoml::make_table(), dir_.path());
    RestAPI api(std::move(config), *gateway_);
    EXPECT_ANY_THROW(api.Start(io_)) << port;
  }
}

class RestOAuth2 : public RestServer {
 protected:
  void SetUp() override {
    client_ = testing::MakeTestKeys(dir_, "client");
    gateway_keys_ = testing::MakeTestKeys(dir_, "gateway");
  }
  AdminConfig OAuthConfig(bool grant = true) const {
    AdminConfig config = PlainConfig("oauth2");
    config.oauth2 = {"client-1", grant, client_.public_pem, gateway_keys_.private_pem};
    return config;
  }
  static long long Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  std::string Assertion(json claims = {}) const {
    json payload = {{"iss", "client-1"}, {"sub", "client-1"}, {"exp", Now() + 60}};
    for (auto& [key, value] : claims.items()) payload[key] = value;
    return SignJwt(JwtHeader(), payload, client_.PrivateText());
  }
  Reply Token(const std::string& assertion, const std::string& grant = JWT_BEARER_GRANT_TYPE) const {
    const json body = {{"grant_type", grant}, {"assertion", assertion}, {"client_id", "someone"}};
    return Curl("POST", "/auth/token",
                {"-H", "Content-Type: application/json", "--data-binary", body.dump()});
  }

  testing::TestKeys client_;
  testing::TestKeys gateway_keys_;
};

TEST_F(RestOAuth2, AssertionBuysATokenThatOpensTheBridges) {
  StartServer(OAuthConfig());
  EXPECT_EQ(Curl("GET", "/bridges").status, 401);

  const Reply granted = Token(Assertion());
  ASSERT_EQ(granted.status, 200) << granted.head;
  EXPECT_EQ(granted.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(granted.Header("Content-Type"), "application/json");
  const json body = json::parse(granted.body);
  EXPECT_EQ(body["expires_in"], 3600);
  EXPECT_EQ(body["token_type"], "Bearer");
  const std::string token = body["access_token"];
  EXPECT_EQ(token.find('='), std::string::npos);
  EXPECT_NO_THROW(VerifyJwt(token, {}, gateway_keys_.PrivateText(), "client-1"));

  const Reply opened = Curl("GET", "/bridges", {"-H", "Authorization: Bearer " + token});
  EXPECT_EQ(opened.status, 200);
  EXPECT_TRUE(opened.Header("Access-Control-Allow-Origin"));

  // The form encoding works as well.
  const Reply form = Curl("POST", "/auth/token",
                          {"--data-urlencode", std::string("grant_type=") + JWT_BEARER_GRANT_TYPE,
                           "--data-urlencode", "assertion=" + Assertion()});
  EXPECT_EQ(form.status, 200) << form.head;

  // Bearer tokens the gateway did not issue, or no longer accepts.
  std::string tampered = token;
  tampered[token.find('.') + 2] ^= 1;
  const std::vector<std::pair<const char*, std::string>> bad_tokens = {
      {"tampered", tampered},
      {"client-signed", Assertion()},
      {"expired", SignJwt(JwtHeader(), {{"iss", "client-1"}, {"sub", "client-1"}, {"exp", Now() - 30}},
                          gateway_keys_.PrivateText())},
      {"other issuer", SignJwt(JwtHeader(), {{"iss", "x"}, {"sub", "client-1"}, {"exp", Now() + 30}},
                               gateway_keys_.PrivateText())},
      {"empty", ""}};
  for (const auto& [what, bad] : bad_tokens) {
    const Reply reply = Curl("GET", "/bridges", {"-H", "Authorization: Bearer " + bad});
    EXPECT_EQ(reply.status, 401) << what;
    EXPECT_EQ(reply.Header("WWW-Authenticate"), R"(Bearer realm="Bridges", charset="utf-8")") << what;
    EXPECT_FALSE(reply.Header("Content-Type")) << what;
  }
}

TEST_F(RestOAuth2, RefusesBadTokenRequests) {
  StartServer(OAuthConfig());
  struct Case {
    const char* what;
    Reply reply;
    int status;
  };
  const std::vector<Case> cases = {
      {"tampered", Token(Assertion() + "x"), 401},
      {"expired", Token(Assertion({{"exp", Now() - 30}})), 401},
      {"future iat", Token(Assertion({{"iat", Now() + 300}})), 401},
      {"future nbf", Token(Assertion({{"nbf", Now() + 300}})), 401},
      {"wrong issuer", Token(Assertion({{"iss", "client-2"}})), 401},
      {"wrong algorithm",
       Token(SignJwt({{"alg", "PS256"}, {"typ", "JWT"}},
                     {{"iss", "client-1"}, {"sub", "client-1"}, {"exp", Now() + 60}}, client_.PrivateText())),
       401},
      {"grant type case", Token(Assertion(), "URN:ietf:params:oauth:grant-type:jwt-bearer"), 400},
      {"empty assertion", Token(""), 400},
      {"array body",
       Curl("POST", "/auth/token", {"-H", "Content-Type: application/json", "--data-binary", "[]"}), 422},
      {"form without content type",
       Curl("POST", "/auth/token", {"-H", "Content-Type:", "--data-binary", "grant_type=x&assertion=y"}),
       422},
      {"form without assertion", Curl("POST", "/auth/token", {"--data-binary", "grant_type=x"}), 422},
      {"xml", Curl("POST", "/auth/token", {"-H", "Content-Type: text/xml", "--data-binary", "<a/>"}), 415},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status, c.status) << c.what;
    EXPECT_EQ(c.reply.body, "") << c.what;
  }
}

// A token request that does not parse is logged without the text the
// parser stopped in: that text may be the client's whole assertion.
TEST_F(RestOAuth2, AMalformedBodyKeepsTheAssertionOutOfTheLog) {
  // The capture's sink comes and goes while no server thread logs.
  quibio::test::LogCapture log({spdlog::default_logger()});
  StartServer(OAuthConfig());
  const std::string assertion = Assertion();
  // A raw line break inside the string ends the parse right behind it.
  const std::string body =
      std::string(R"({"grant_type":")") + JWT_BEARER_GRANT_TYPE + R"(","assertion":")" + assertion + "\n\"}";
  const Reply reply =
      Curl("POST", "/auth/token", {"-H", "Content-Type: application/json", "--data-binary", body});
  EXPECT_EQ(reply.status, 422);
  EXPECT_TRUE(log->WaitFor("JSON parse error: ")) << log->Text();
  EXPECT_FALSE(log->Contains(assertion.substr(assertion.rfind('.') + 1))) << log->Text();
  TearDown();
}

TEST_F(RestOAuth2, GrantSwitchedOffOrSigningKeyMissing) {
  {
    StartServer(OAuthConfig(false));
    EXPECT_EQ(Token(Assertion()).status, 401);
    TearDown();
  }
  AdminConfig config = OAuthConfig();
  config.oauth2.jwt_signing_key = dir_.path() / "missing.pem";
  StartServer(std::move(config));
  EXPECT_EQ(Token(Assertion()).status, 500);
  EXPECT_EQ(Curl("GET", "/bridges", {"-H", "Authorization: Bearer " + Assertion()}).status, 401);
}

// A blocking echo server for one connection on its own thread. Its
// destructor ends that thread whether or not anything connected, and with
// a connection still open: shutting the sockets down wakes the blocked
// accept or read.
class EchoServer {
 public:
  EchoServer() : acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}), socket_(io_) {
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      acceptor_.accept(socket_, ec);
      {
        std::lock_guard lock(mutex_);
        accepted_ = !ec;
        if (stopping_) return;
      }
      char buffer[4096];
      while (!ec) {
        const std::size_t n = socket_.read_some(boost::asio::buffer(buffer), ec);
        if (!ec) boost::asio::write(socket_, boost::asio::buffer(buffer, n), ec);
      }
    });
  }
  ~EchoServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      // A listening socket that is shut down fails a pending or later
      // accept at once; closing it alone would not wake the thread.
      ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
      if (accepted_) ::shutdown(socket_.native_handle(), SHUT_RDWR);
    }
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::socket socket_;
  std::thread thread_;
  std::mutex mutex_;
  bool accepted_ = false;
  bool stopping_ = false;
};

// The helper's destructor returns (a hang here ends in the test timeout)
// when nothing connected and when its client is still connected.
TEST(EchoServerHelper, EndsWithOrWithoutAClient) {
  { EchoServer unused; }
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket client(io);
  std::optional<EchoServer> echo(std::in_place);
  client.connect({boost::asio::ip::address_v4::loopback(), echo->port()});
  boost::asio::write(client, boost::asio::buffer(std::string("x")));
  char byte = 0;
  boost::asio::read(client, boost::asio::buffer(&byte, 1));
  EXPECT_EQ(byte, 'x');
  echo.reset();
}

TEST_F(RestServer, CreatedBridgeRelaysAndIsDeletedWhileInUse) {
  StartServer(PlainConfig("none"));
  EchoServer echo;
  const std::uint16_t local = quibio::test::FreePort();
  const Reply created =
      Curl("POST", "/bridges",
           {"-H", "Content-Type: application/json", "--data-binary", BridgeBody("", local, echo.port())});
  ASSERT_EQ(created.status, 201) << created.head;
  const json answer = json::parse(created.body);
  ASSERT_TRUE(answer.is_array());
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0]["id"], "1");
  EXPECT_EQ(answer[0]["name"], "Bridge-1");
  EXPECT_EQ(json::parse(Curl("GET", "/bridges/1").body), answer[0]);

  boost::asio::io_context client_io;
  boost::asio::ip::tcp::socket client(client_io);
  client.connect({boost::asio::ip::address_v4::loopback(), local});
  const timeval timeout{60, 0};
  setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  boost::asio::write(client, boost::asio::buffer(std::string("hello")));
  std::string echoed(5, '\0');
  boost::asio::read(client, boost::asio::buffer(echoed));
  EXPECT_EQ(echoed, "hello");

  const Reply deleted = Curl("DELETE", "/bridges/1");
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.Header("Content-Type"), "application/json");
  EXPECT_EQ(Curl("GET", "/bridges").body, "[]");
  // The stopped session closes the client's connection.
  char byte;
  boost::system::error_code ec;
  client.read_some(boost::asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec);
}

TEST_F(RestServer, BridgeBeingBuiltBlocksNoOtherRequest) {
  {
    std::lock_guard lock(slow_resolver::mutex);  // a repeated run starts afresh
    slow_resolver::waiting = slow_resolver::released = false;
  }
  slow_resolver::Install(io_);
  StartServer(PlainConfig("none"));
  // Nothing connects through the bridges: their forward ports stay unused.
  const std::uint16_t local = quibio::test::FreePort();
  std::string body = BridgeBody("slow", local, quibio::test::FreePort());
  body.replace(body.find("127.0.0.1"), 9, slow_resolver::kName);
  const std::vector<std::string> json_type = {"-H", "Content-Type: application/json", "--data-binary"};
  auto args = [&](const std::string& data) {
    auto a = json_type;
    a.push_back(data);
    return a;
  };
  // This request is held until the others are answered: on a loaded
  // machine that takes longer than one request's usual limit.
  Reply created;
  std::thread creator([&] { created = Curl("POST", "/bridges", args(body), 60s); });
  {
    std::unique_lock lock(slow_resolver::mutex);
    EXPECT_TRUE(slow_resolver::changed.wait_for(lock, 10s, [] { return slow_resolver::waiting; }));
  }
  // While the first bridge resolves its address, the registry answers; its
  // id and name are taken, but it is not listed yet.
  EXPECT_EQ(Curl("GET", "/bridges").body, "[]");
  EXPECT_EQ(Curl("GET", "/ping").status, 200);
  EXPECT_EQ(Curl("POST", "/bridges", args(BridgeBody("slow", quibio::test::FreePort(), 1))).status, 409);
  const Reply other = Curl("POST", "/bridges", args(BridgeBody("", quibio::test::FreePort(), 1)));
  EXPECT_EQ(other.status, 201) << other.head;
  if (other.status == 201) {
    EXPECT_EQ(json::parse(other.body)[0]["id"], "2");
  }
  {
    std::lock_guard lock(slow_resolver::mutex);
    slow_resolver::released = true;
  }
  slow_resolver::changed.notify_all();
  creator.join();
  ASSERT_EQ(created.status, 201) << created.head;
  EXPECT_EQ(json::parse(created.body)[0]["id"], "1");
  const json listed = json::parse(Curl("GET", "/bridges").body);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["name"], "Bridge-2");
  EXPECT_EQ(listed[1]["name"], "slow");
  EXPECT_EQ(Curl("DELETE", "/bridges/1").status, 204);
}

// Whether nothing of ours holds 127.0.0.1:`port`, on TCP or UDP.
bool PortIsFree(std::uint16_t port) {
  return quibio::test::LoopbackPortBindable(SOCK_STREAM, port) &&
         quibio::test::LoopbackPortBindable(SOCK_DGRAM, port);
}

// A protocol word that is none of the three is refused as the configuration
// file refuses it, on either end, and never read as another transport: no
// port is bound.
TEST_F(RestServer, UnknownProtocolWordsAreRefusedAndBindNothing) {
  // The capture's sink comes and goes while no server thread logs.
  quibio::test::LogCapture log({spdlog::default_logger()});
  StartServer(PlainConfig("none"));
  const std::uint16_t port = quibio::test::FreePort();
  const std::vector<std::pair<json, std::string>> words = {
      {"tpc", "tpc"}, {"TCP", "TCP"}, {"", ""}, {5, "5"}, {nullptr, "null"}};
  for (const auto& [word, shown] : words) {
    for (const char* end : {"local", "forward"}) {
      json body = json::parse(BridgeBody("typo", port, 9));
      body[end]["protocol"] = word;
      const Reply reply =
          Curl("POST", "/bridges", {"-H", "Content-Type: application/json", "--data-binary", body.dump()});
      EXPECT_EQ(reply.status, 400) << end << " " << word.dump();
      EXPECT_TRUE(log->Has("Unsupported protocol: " + shown)) << end << " " << word.dump() << "\n"
                                                              << log->Text();
      EXPECT_TRUE(PortIsFree(port)) << end << " " << word.dump();
      log->Clear();
    }
  }
  EXPECT_EQ(Curl("GET", "/bridges").body, "[]");
  TearDown();
}

// DELETE answers once every port of the bridge is free again, whatever the
// transport (a quib lane's UDP socket is closed by the transfer library on
// its own threads), so the same bridge can be created again at once. One
// curl run creates and deletes in turn on one connection, with no pause.
TEST_F(RestServer, DeletedBridgeCanBeCreatedAgainAtOnce) {
  StartServer(PlainConfig("none"));
  const std::uint16_t port = quibio::test::FreePort();
  int next_id = 1;  // the registry numbers bridges 1, 2, ... and never reuses one
  for (const auto& [protocol, rounds] : {std::pair{"quib", 50}, {"udp", 10}, {"tcp", 10}}) {
    json body = json::parse(BridgeBody("again", port, 9));
    body["local"]["protocol"] = protocol;
    std::vector<std::string> argv = {"/usr/bin/curl", "--http1.1", "--max-time", "60"};
    for (int i = 0; i < rounds; ++i) {
      const std::vector<std::string> create = {"-s",
                                               "-o",
                                               "/dev/null",
                                               "-w",
                                               "%{http_code}\n",
                                               "-H",
                                               "Content-Type: application/json",
                                               "--data-binary",
                                               body.dump(),
                                               Url("/bridges"),
                                               "--next"};
      const std::vector<std::string> remove = {"-s",
                                               "-o",
                                               "/dev/null",
                                               "-w",
                                               "%{http_code}\n",
                                               "-X",
                                               "DELETE",
                                               Url("/bridges/" + std::to_string(next_id++))};
      argv.insert(argv.end(), create.begin(), create.end());
      argv.insert(argv.end(), remove.begin(), remove.end());
      if (i + 1 < rounds) argv.push_back("--next");
    }
    const auto result = quibio::test::RunProgram(argv, 90s);
    std::string expected;
    for (int i = 0; i < rounds; ++i) expected += "201\n204\n";
    EXPECT_EQ(result.out, expected) << protocol << ": " << result.err;
    EXPECT_TRUE(PortIsFree(port)) << protocol;
    EXPECT_EQ(Curl("GET", "/bridges").body, "[]") << protocol;
  }
}

// A UDP lane hands its socket to its one session: DELETE also waits until
// the stopped session has let go of it.
TEST_F(RestServer, DeletedUdpBridgeInUseFreesItsPortBeforeTheAnswer) {
  StartServer(PlainConfig("none"));
  boost::asio::io_context client_io;
  using udp = boost::asio::ip::udp;
  udp::socket server(client_io, {boost::asio::ip::address_v4::loopback(), quibio::test::FreePort()});
  const timeval timeout{60, 0};
  setsockopt(server.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  const std::uint16_t port = quibio::test::FreePort();
  json body = json::parse(BridgeBody("udp-in-use", port, server.local_endpoint().port()));
  body["local"]["protocol"] = "udp";
  body["forward"]["protocol"] = "udp";
  ASSERT_EQ(
      Curl("POST", "/bridges", {"-H", "Content-Type: application/json", "--data-binary", body.dump()}).status,
      201);
  udp::socket client(client_io, udp::v4());
  client.send_to(boost::asio::buffer(std::string("hi")), {boost::asio::ip::address_v4::loopback(), port});
  std::string received(16, '\0');
  udp::endpoint from;
  boost::system::error_code ec;
  received.resize(server.receive_from(boost::asio::buffer(received), from, 0, ec));
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(received, "hi");  // relayed: the session holds the lane's socket

  EXPECT_EQ(Curl("DELETE", "/bridges/1").status, 204);
  EXPECT_TRUE(PortIsFree(port));
}

}  // namespace
}  // namespace quibio::gateway
