// The `admin` table with its basic_auth and oauth2 sub-tables: defaults,
// every validation message, the route rules and the key file checks.
#include "quibio/gateway/admin_config.h"
#include "quibio/gateway/config_errors.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "config_test_util.h"

namespace quibio::gateway {
namespace {

using test::ErrorOf;
using test::ParseToml;

namespace fs = std::filesystem;

// Feeds small TOML texts to LoadAdminConfig and checks either the loaded fields or the text of the
// refusal. Each test works in its own temporary directory with two tiny key files, which SetUp
// builds before the test body and TearDown removes after it. Load places the text under an [admin]
// header and hands over that directory as the base for relative paths, while Error wraps Load and
// turns a refusal into its message. Most texts begin with tls_enabled = false, because TLS is on
// by default and then demands a cert_chain.
class AdminConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together make the path unique, so test processes running
    // side by side never delete each other's files.
    dir_ = fs::temp_directory_path() / ("quibio-admin-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "keys");
    // The content is no real PEM, yet the tests load these files successfully: loading the
    // configuration looks for the file and does not parse the key. The unnamed stream closes at
    // the end of the statement, so the file is complete before the test body runs.
    std::ofstream(dir_ / "keys/verify.pem") << "x";
    std::ofstream(dir_ / "keys/sign.pem") << "x";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The text starts inside [admin], so plain admin keys have to come before any sub-table header
  // in it. A key placed after [admin.basic_auth] would belong to that sub-table instead.
  AdminConfig Load(const std::string& text) {
    return LoadAdminConfig(ParseToml("[admin]\n" + text)->get_table("admin"), dir_, "admin");
  }
  std::string Error(const std::string& text) {
    return ErrorOf([&] { Load(text); });
  }

  fs::path dir_;
};

// Ends with its table still open, which the cases use: "extra = 1" appended here becomes a key of
// basic_auth and is reported as basic_auth[extra].
constexpr const char* kBasic = "[admin.basic_auth]\nusername = \"ops\"\npassword_digest = \"$sha-512$h$s\"\n";
// Also left open for appended keys. The two relative paths name the files SetUp creates, so they
// resolve only against dir_.
constexpr const char* kOAuth2 =
    "[admin.oauth2]\nclient_id = \"c\"\njwt_verification_key = \"keys/verify.pem\"\n"
    "jwt_signing_key = \"keys/sign.pem\"\n";

TEST_F(AdminConfigTest, TlsOffAloneGivesTheDefaults) {
  const auto config = Load("tls_enabled = false\n");
  EXPECT_EQ(config.bind_address, "127.0.0.1");
  // The port is kept as text even when the file gives an integer, hence the comparison with a
  // string.
  EXPECT_EQ(config.port, "8080");
  EXPECT_FALSE(config.prometheus_enabled);
  EXPECT_EQ(config.prometheus_auth, "basic");
  EXPECT_FALSE(config.rest_api_enabled);
  EXPECT_EQ(config.rest_api_auth, "oauth2");
  EXPECT_FALSE(config.tls_enabled);
  EXPECT_EQ(config.cert_chain, fs::path{});
  // Neither scheme is active although the two auth fields already name "basic" and "oauth2": a
  // route has to be enabled before its scheme counts.
  EXPECT_FALSE(config.IsBasicActive());
  EXPECT_FALSE(config.IsOauth2Active());
}

TEST_F(AdminConfigTest, LoadsEveryField) {
  // No tls_enabled here, so the default of true is what the later check sees. The order of the
  // pieces matters: jwt_grant_enabled follows kOAuth2 and so lands in [admin.oauth2].
  const auto config = Load(
      "bind_address = \"0.0.0.0\"\nport = 9090\ncert_chain = \"certs/chain.pem\"\n"
      "prometheus_enabled = true\nrest_api_enabled = true\n" +
      std::string(kBasic) + kOAuth2 + "jwt_grant_enabled = true\n");
  EXPECT_EQ(config.bind_address, "0.0.0.0");
  EXPECT_EQ(config.port, "9090");
  EXPECT_TRUE(config.tls_enabled);
  // This file is never created, so the test also shows that cert_chain is resolved against the
  // directory without a check that it exists, unlike the two JWT keys.
  EXPECT_EQ(config.cert_chain, dir_ / "certs/chain.pem");
  EXPECT_TRUE(config.IsBasicActive());
  EXPECT_TRUE(config.IsOauth2Active());
  EXPECT_EQ(config.basic_auth.username, "ops");
  EXPECT_EQ(config.basic_auth.password_digest, "$sha-512$h$s");
  EXPECT_EQ(config.oauth2.client_id, "c");
  EXPECT_TRUE(config.oauth2.jwt_grant_enabled);
  EXPECT_EQ(config.oauth2.jwt_verification_key, dir_ / "keys/verify.pem");
  EXPECT_EQ(config.oauth2.jwt_signing_key, dir_ / "keys/sign.pem");
}

TEST_F(AdminConfigTest, PortForms) {
  // Text that is not a number is kept as written and gets no range message.
  EXPECT_EQ(Load("tls_enabled = false\nport = \"abc\"\n").port, "abc");
  EXPECT_EQ(Load("tls_enabled = false\nport = \"8443\"\n").port, "8443");
  // Zero is the lowest accepted port, and the integer comes back as the text "0".
  EXPECT_EQ(Load("tls_enabled = false\nport = 0\n").port, "0");
  // Out of range, an integer gets the message of the same number as text.
  for (const char* port : {"70000", "-1", "\"70000\""}) {
    try {
      // The value is pasted in as raw TOML, so 70000 and -1 arrive as integers while the entry
      // with its own quotes arrives as a string.
      Load(std::string("tls_enabled = false\nport = ") + port + "\n");
      // Reached when Load accepts the port. The failure is not fatal, so the remaining values are
      // still tried.
      ADD_FAILURE() << port;
    } catch (const ValidationException& e) {
      EXPECT_STREQ(e.what(), "admin[port]: is not a port number between 0 and 65535") << port;
    }
  }
}

TEST_F(AdminConfigTest, EachFaultGivesItsMessage) {
  const std::string off = "tls_enabled = false\n";
  const std::string type_message =
      "admin[port]: is not defined as an integer (i.e port = 8080) or string (i.e. port = "
      "\"8080\")";
  const std::string range_message = "admin[port]: is not a port number between 0 and 65535";
  // Some cases pin less obvious rules. A tls_enabled of "no" is not a boolean and leaves TLS on,
  // so cert_chain is demanded. " -1" with its leading space, and a number too long for 64 bits,
  // still count as numbers and get the range message. With both key files missing, the
  // verification key is reported first. A directory given as a key file counts as not found.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {off + "colour = 1\n", "admin[colour]: is not a valid admin-level config key"},
      {off + "bind_address = 1\n", "admin[bind_address]: is not defined as a string"},
      {off + "port = 80.5\n", type_message},
      {off + "port = true\n", type_message},
      {off + "port = \"70000\"\n", range_message},
      {off + "port = \" -1\"\n", range_message},
      {off + "port = \"99999999999999999999\"\n", range_message},
      {"prometheus_enabled = false\nrest_api_enabled = false\n", "admin[cert_chain]: has to be defined"},
      {"tls_enabled = \"no\"\n", "admin[cert_chain]: has to be defined"},
      {off + "prometheus_enabled = true\n",
       "admin[basic_auth]: has to be defined if prometheus_auth=\"basic\""},
      {off + "prometheus_enabled = true\nprometheus_auth = \"oauth2\"\n",
       "admin[prometheus_auth]: is not defined as a string (i.e prometheus_auth = \"basic\")"},
      {off + "prometheus_enabled = true\nprometheus_auth = 1\n",
       "admin[prometheus_auth]: is not defined as a string (i.e prometheus_auth = \"basic\")"},
      {off + "rest_api_enabled = true\n", "admin[oauth2]: has to be defined if rest_api_auth=\"oauth2\""},
      {off + "rest_api_enabled = true\nrest_api_auth = \"basic\"\n",
       "admin[basic_auth]: has to be defined if rest_api_auth=\"basic\""},
      {off + "rest_api_enabled = true\nrest_api_auth = \"BASIC\"\n",
       "admin[rest_api_auth]: is not defined as a string (i.e rest_api_auth = \"oauth2\")"},
      {off + "prometheus_enabled = true\nbasic_auth = \"ops:secret\"\n",
       "admin[basic_auth]: is not defined as a table"},
      {off + "rest_api_enabled = true\noauth2 = 5\n", "admin[oauth2]: is not defined as a table"},
      {off + "prometheus_enabled = true\n" + kBasic + "extra = 1\n",
       "basic_auth[extra]: is not a valid basic_auth-level config key"},
      {off + "prometheus_enabled = true\n[admin.basic_auth]\nusername = \"\"\npassword_digest = \"d\"\n",
       "basic_auth[username]: has to be defined"},
      {off + "prometheus_enabled = true\n[admin.basic_auth]\nusername = 7\npassword_digest = \"d\"\n",
       "basic_auth[username]: has to be defined"},
      {off + "prometheus_enabled = true\n[admin.basic_auth]\nusername = \"u\"\n",
       "basic_auth[password_digest]: has to be defined"},
      {off + "rest_api_enabled = true\n" + kOAuth2 + "scope = \"x\"\n",
       "oauth2[scope]: is not a valid oauth2-level config key"},
      {off + "rest_api_enabled = true\n[admin.oauth2]\njwt_verification_key = \"a\"\n",
       "oauth2[client_id]: has to be defined"},
      {off + "rest_api_enabled = true\n[admin.oauth2]\nclient_id = \"c\"\njwt_signing_key = \"a\"\n",
       "oauth2[jwt_verification_key]: has to be defined"},
      {off + "rest_api_enabled = true\n[admin.oauth2]\nclient_id = \"c\"\njwt_verification_key = \"a\"\n",
       "oauth2[jwt_signing_key]: has to be defined"},
      {off + "rest_api_enabled = true\n[admin.oauth2]\nclient_id = \"c\"\n"
             "jwt_verification_key = \"missing.pem\"\njwt_signing_key = \"missing.pem\"\n",
       "oauth2[jwt_verification_key]: could not be found"},
      {off + "rest_api_enabled = true\n[admin.oauth2]\nclient_id = \"c\"\n"
             "jwt_verification_key = \"keys/verify.pem\"\njwt_signing_key = \"keys\"\n",
       "oauth2[jwt_signing_key]: could not be found"},
      {off + "rest_api_enabled = true\n[admin.oauth2]\nclient_id = \"c\"\n"
             "jwt_verification_key = \"keys/verify.pem\"\njwt_signing_key = \"nodir/sign.pem\"\n",
       "oauth2[jwt_signing_key]: could not be found"},
  };
  for (const auto& [toml, message] : cases) EXPECT_EQ(Error(toml), message) << toml;
}

TEST_F(AdminConfigTest, SubTablesAreReadOnlyWhenARouteUsesThem) {
  const std::string off = "tls_enabled = false\n";
  // Not in use: neither checked nor loaded.
  auto config = Load(off + "prometheus_enabled = \"yes\"\n" + kBasic + "extra = 1\n");
  // A prometheus_enabled of "yes" is not a boolean and reads as off, so the unknown key "extra" in
  // basic_auth raises no error.
  EXPECT_FALSE(config.prometheus_enabled);
  EXPECT_EQ(config.basic_auth.username, "");
  // With "none" the route is on but needs no sub-table. The integers would be refused as "not
  // defined as a table" if either one were looked at.
  config = Load(off + "rest_api_enabled = true\nrest_api_auth = \"none\"\nbasic_auth = 1\noauth2 = 2\n");
  EXPECT_TRUE(config.rest_api_enabled);
  EXPECT_FALSE(config.IsBasicActive());
  EXPECT_FALSE(config.IsOauth2Active());
  // Absolute key paths stay as written.
  const auto verify = (dir_ / "keys/verify.pem").string();
  config = Load(off +
                "rest_api_enabled = true\n[admin.oauth2]\nclient_id = \"c\"\n"
                "jwt_verification_key = \"" +
                verify + "\"\njwt_signing_key = \"keys/sign.pem\"\n");
  // The same loader call mixes an absolute and a relative path; the absolute one must come back
  // without dir_ put in front a second time.
  EXPECT_EQ(config.oauth2.jwt_verification_key, verify);
  EXPECT_FALSE(config.oauth2.jwt_grant_enabled);
}

}  // namespace
}  // namespace quibio::gateway
