// The admin API's pieces without a server: the JSON form of bridges and its
// cross-field checks, RS256 token verification, the choice of the
// authentication check and the Basic credential check.
#include "quibio/gateway/bridge_config_checks.h"
#include "quibio/gateway/bridge_json.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quibio/gateway/password_digest.h"
#include "quibio/gateway/rest_auth.h"
#include "quibio/gateway/rest_jwt.h"
#include "rest_test_keys.h"
#include "tv_string.h"

namespace quibio::gateway {
namespace {

using nlohmann::json;

json ValidBridge() {
  return json::parse(R"({"name":"b","local":{"protocol":"tcp","tls_enabled":false,"port":"7000",
    "bind_address":"127.0.0.1"},"forward":{"protocol":"tcp","tls_enabled":false,"port":"7100","host":"127.0.0.1"}})");
}

TEST(RestBridgeJson, ReadsDefaultsAndWritesSortedCompactForm) {
  json body = ValidBridge();
  body["id"] = "99";
  body["session_buffer_size"] = "1 MB";
  body["local"]["port"] = "7000-7002";
  body["forward"]["host"] = json::array({"127.0.0.1"});
  body["forward"]["cipher_list"] = "NULL";
  BridgeConfig config = body.get<BridgeConfig>();
  EXPECT_EQ(config.id, "");
  EXPECT_EQ(config.local.ports, (std::vector<std::uint16_t>{7000, 7001, 7002}));
  EXPECT_EQ(config.local.protocol, Protocol::tcp);
  EXPECT_EQ(config.session.session_buffer_size.value, 0x500000u);
  EXPECT_EQ(config.session.max_transfer_size.value, 0x100000u);
  EXPECT_TRUE(config.local.dgp_enabled);
  EXPECT_EQ(config.forward.cipher_list, "");
  EXPECT_FALSE(config.forward.bind_address);
  config.id = "3";
  EXPECT_EQ(
      json(config).dump(),
      R"({"forward":{"host":["127.0.0.1"],"port":[7100],"protocol":"tcp","tls_enabled":false},"id":"3",)"
      R"("local":{"bind_address":"127.0.0.1","port":[7000,7001,7002],"protocol":"tcp","tls_enabled":false},)"
      R"("name":"b"})");
  config.forward.bind_address = "127.0.0.2";
  EXPECT_EQ(json(config)["forward"]["bind_address"], "127.0.0.2");
}

TEST(RestBridgeJson, ProtocolWordsAreExact) {
  const std::vector<std::pair<json, Protocol>> known = {
      {"tcp", Protocol::tcp}, {"udp", Protocol::udp}, {"quib", Protocol::quib}};
  for (const auto& [value, expected] : known) EXPECT_EQ(value.get<Protocol>(), expected) << value.dump();
  // Anything else would silently open a port running another transport.
  for (const json& value : {json("TCP"), json("tpc"), json(""), json(1), json(nullptr), json::array()}) {
    EXPECT_THROW(value.get<Protocol>(), std::invalid_argument) << value.dump();
  }
  // A refused value is named by its type, not written out: a request body may
  // nest arrays as deep as it is long.
  const std::string nested = std::string(30000, '[') + std::string(30000, ']');
  try {
    (void)json::parse(nested).get<Protocol>();
    ADD_FAILURE() << "a nested array was accepted as a protocol";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unsupported protocol: array");
  }
}

TEST(RestBridgeJson, RefusesBadMembers) {
  struct Case {
    const char* what;
    json body;
    int json_error;  // nlohmann error id, 0 for std::runtime_error of ParsePorts
  };
  std::vector<Case> cases;
  cases.push_back({"array body", json::array(), 304});
  cases.push_back({"empty object", json::object(), 403});
  cases.push_back({"only a name", json{{"name", "x"}}, 403});
  json numeric_port = ValidBridge();
  numeric_port["local"]["port"] = 7000;
  cases.push_back({"numeric port", numeric_port, 302});
  json null_bind = ValidBridge();
  null_bind["forward"]["bind_address"] = nullptr;
  cases.push_back({"null forward bind_address", null_bind, 302});
  json bad_host = ValidBridge();
  bad_host["forward"]["host"] = json::array({1});
  cases.push_back({"host element not a string", bad_host, 302});
  json backwards = ValidBridge();
  backwards["local"]["port"] = "7005-7000";
  cases.push_back({"backwards range", backwards, 0});
  for (const auto& c : cases) {
    try {
      (void)c.body.get<BridgeConfig>();
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const json::exception& e) {
      EXPECT_EQ(e.id, c.json_error) << c.what << ": " << e.what();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.json_error, 0) << c.what << ": " << e.what();
    }
  }
}

TEST(RestBridgeJson, CrossFieldChecksOfCreatedBridges) {
  struct Case {
    const char* what;
    const char* end;  // member of the valid body to change
    json changes;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"valid", "local", json::object(), true},
      {"one forward port for many local", "local", {{"port", "7000-7002"}}, true},
      {"forward port count mismatch", "forward", {{"port", "7100-7101"}}, false},
      {"empty host list", "forward", {{"host", json::array()}}, false},
      {"TLS on a UDP local end", "local", {{"protocol", "udp"}, {"tls_enabled", true}}, false},
      {"TLS on a UDP forward end", "forward", {{"protocol", "udp"}, {"tls_enabled", true}}, false},
  };
  for (const auto& c : cases) {
    json body = ValidBridge();
    body[c.end].update(c.changes);
    const BridgeConfig config = body.get<BridgeConfig>();
    if (c.accepted) {
      EXPECT_NO_THROW(ValidateBridgeConfig(config)) << c.what;
    } else {
      EXPECT_THROW(ValidateBridgeConfig(config), std::runtime_error) << c.what;
    }
  }
}

class RestJwt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new quibio::test::TempDir;
    keys_ = new testing::TestKeys(testing::MakeTestKeys(*dir_, "client"));
    other_ = new testing::TestKeys(testing::MakeTestKeys(*dir_, "other"));
  }
  static void TearDownTestSuite() {
    delete other_;
    delete keys_;
    delete dir_;
  }
  static long long Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  static json Claims() { return {{"iss", "client"}, {"sub", "client"}, {"exp", Now() + 60}}; }
  static std::string Base64Url(const std::string& text) {
    std::string out(tv_str_base64url_rqlen(text.size()), '\0');
    std::size_t length = 0;
    tv_str_buf_to_base64url_with_len(text.data(), text.size(), out.data(), out.size(), &length);
    out.resize(length);
    return out;
  }
  // The token with its header part replaced.
  static std::string WithHeader(const std::string& token, const json& header) {
    return Base64Url(header.dump()) + token.substr(token.find('.'));
  }

  static quibio::test::TempDir* dir_;
  static testing::TestKeys* keys_;
  static testing::TestKeys* other_;
};
quibio::test::TempDir* RestJwt::dir_ = nullptr;
testing::TestKeys* RestJwt::keys_ = nullptr;
testing::TestKeys* RestJwt::other_ = nullptr;

TEST_F(RestJwt, VerifiesOnlyTokensThatKeepEveryRule) {
  struct Case {
    const char* what;
    json claims;
    bool accepted;
  };
  const auto with = [](json claims, const char* key, json value) {
    if (value.is_null()) {
      claims.erase(key);
    } else {
      claims[key] = value;
    }
    return claims;
  };
  const std::vector<Case> cases = {
      {"valid", Claims(), true},
      {"exp 5 s past (leeway)", with(Claims(), "exp", Now() - 5), true},
      {"exp 11 s past", with(Claims(), "exp", Now() - 11), false},
      {"no exp", with(Claims(), "exp", nullptr), false},
      {"exp not a number", with(Claims(), "exp", "soon"), false},
      {"iat in the future", with(Claims(), "iat", Now() + 30), false},
      {"nbf in the future", with(Claims(), "nbf", Now() + 30), false},
      {"iat now", with(Claims(), "iat", Now()), true},
      {"other issuer", with(Claims(), "iss", "intruder"), false},
      {"other subject", with(Claims(), "sub", "intruder"), false},
      {"no subject", with(Claims(), "sub", nullptr), false},
  };
  for (const auto& c : cases) {
    const std::string token = SignJwt(JwtHeader(), c.claims, keys_->PrivateText());
    if (c.accepted) {
      EXPECT_NO_THROW(VerifyJwt(token, keys_->PublicText(), {}, "client")) << c.what;
      EXPECT_NO_THROW(VerifyJwt(token, {}, keys_->PrivateText(), "client")) << c.what;
    } else {
      EXPECT_THROW(VerifyJwt(token, keys_->PublicText(), {}, "client"), JwtError) << c.what;
    }
  }
}

TEST_F(RestJwt, RefusesForgedAndMalformedTokens) {
  const std::string token = SignJwt(JwtHeader(), Claims(), keys_->PrivateText());
  std::string tampered = token;
  tampered[token.find('.') + 3] ^= 1;
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"payload changed", tampered},
      {"signed with another key", SignJwt(JwtHeader(), Claims(), other_->PrivateText())},
      {"alg HS256", WithHeader(token, {{"alg", "HS256"}, {"typ", "JWT"}})},
      {"alg none", WithHeader(token, {{"alg", "none"}, {"typ", "JWT"}})},
      {"no signature", token.substr(0, token.rfind('.') + 1)},
      {"two parts", token.substr(0, token.rfind('.'))},
      {"four parts", token + ".x"},
      {"empty", ""},
      {"dots only", ".."},
      {"header not JSON", Base64Url("{{") + token.substr(token.find('.'))},
  };
  for (const auto& [what, bad] : cases) {
    EXPECT_THROW(VerifyJwt(bad, keys_->PublicText(), {}, "client"), JwtError) << what;
  }
  EXPECT_THROW(VerifyJwt(token, {}, {}, "client"), JwtError);
  EXPECT_THROW(VerifyJwt(token, "not a key", {}, "client"), JwtError);
}

TEST_F(RestJwt, HeaderRulesApplyToSignedHeaders) {
  const std::vector<std::tuple<const char*, json, bool>> cases = {
      {"typ jwt", {{"alg", "RS256"}, {"typ", "jwt"}}, true},
      {"no typ", {{"alg", "RS256"}}, false},
      {"typ JOSE", {{"alg", "RS256"}, {"typ", "JOSE"}}, false},
      {"alg RS512", {{"alg", "RS512"}, {"typ", "JWT"}}, false},
      {"alg rs256", {{"alg", "rs256"}, {"typ", "JWT"}}, false},
      {"no alg", {{"typ", "JWT"}}, false},
  };
  for (const auto& [what, header, accepted] : cases) {
    const std::string token = SignJwt(header, Claims(), keys_->PrivateText());
    if (accepted) {
      EXPECT_NO_THROW(VerifyJwt(token, keys_->PublicText(), {}, "client")) << what;
    } else {
      EXPECT_THROW(VerifyJwt(token, keys_->PublicText(), {}, "client"), JwtError) << what;
    }
  }
}

TEST(RestJwtKeys, ReadKeyFileNamesAMissingPath) {
  try {
    (void)ReadKeyFile("/nonexistent/key.pem");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Could not find key at: /nonexistent/key.pem");
  }
}

TEST(RestAuthChoice, DecidesOnMethodPathAndGroupSettings) {
  AdminConfig config;
  config.prometheus_enabled = true;
  config.prometheus_auth = "basic";
  config.rest_api_enabled = true;
  config.rest_api_auth = "oauth2";
  const auto get = restinio::http_method_get();
  struct Case {
    restinio::http_method_id_t method;
    const char* path;
    AuthCheck check;
  };
  const std::vector<Case> cases = {
      {restinio::http_method_options(), "/bridges", AuthCheck::none},
      {get, "/metrics", AuthCheck::basic},
      {get, "/metrics/", AuthCheck::none},
      {get, "/bridges", AuthCheck::bearer},
      {get, "/bridges/7", AuthCheck::bearer},
      {get, "/bridgesX", AuthCheck::bearer},
      {get, "/Bridges", AuthCheck::none},
      {get, "/ping", AuthCheck::none},
      {restinio::http_method_post(), "/auth/token", AuthCheck::none},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooseAuthCheck(c.method, c.path, config), c.check) << c.path;
  config.rest_api_auth = "basic";
  EXPECT_EQ(ChooseAuthCheck(get, "/bridges", config), AuthCheck::basic);
  config.rest_api_auth = "none";
  EXPECT_EQ(ChooseAuthCheck(get, "/bridges", config), AuthCheck::none);
  config.rest_api_auth = "oauth2";
  config.rest_api_enabled = false;
  EXPECT_EQ(ChooseAuthCheck(get, "/bridges", config), AuthCheck::none);
  config.prometheus_auth = "none";
  EXPECT_EQ(ChooseAuthCheck(get, "/metrics", config), AuthCheck::none);
}

TEST(RestAuthChoice, RoutePathDecodesWhatTheRouterDecodes) {
  EXPECT_EQ(RoutePath("/%62ridges"), "/bridges");
  EXPECT_EQ(RoutePath("/%6Detrics"), "/metrics");
  EXPECT_EQ(RoutePath("/bridges/%2F"), "/bridges/%2F");
  EXPECT_EQ(RoutePath("/ping"), "/ping");
}

TEST(RestBasicCredentials, NeedsExactNameAndPassword) {
  BasicAuthConfig config{"admin", GenerateSHA512Digest("pa:ss")};
  EXPECT_TRUE(CheckBasicCredentials("admin", "pa:ss", config));
  EXPECT_FALSE(CheckBasicCredentials("Admin", "pa:ss", config));
  EXPECT_FALSE(CheckBasicCredentials("admin", "pa", config));
  EXPECT_FALSE(CheckBasicCredentials("", "", config));
  config.password_digest = "broken";
  EXPECT_FALSE(CheckBasicCredentials("admin", "pa:ss", config));
}

}  // namespace
}  // namespace quibio::gateway
