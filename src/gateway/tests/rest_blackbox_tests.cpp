// The daemon with an [admin] table, run as a black box and driven by curl
// over HTTPS: start-up, basic authentication, a bridge created through the
// API showing in the metrics, a clean stop; and a refused admin port.
#include <csignal>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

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

quibio::test::RunResult Curl(std::vector<std::string> args) {
  std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "-k", "--max-time", "5", "-w", "\n%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  return quibio::test::RunProgram(argv, 10s);
}

std::string Code(const quibio::test::RunResult& result) { return result.out.substr(result.out.rfind('\n') + 1); }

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
  const auto created = Curl({"-u", "admin:pw", "-H", "Content-Type: application/json", "--data-binary", body,
                             base + "/bridges"});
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
    EXPECT_EQ(gateway->Wait(10s), 255) << port;
    EXPECT_NE(gateway->Stderr().find("Error: "), std::string::npos) << port << gateway->Stderr();
  }
}

}  // namespace
}  // namespace quibio::gateway
