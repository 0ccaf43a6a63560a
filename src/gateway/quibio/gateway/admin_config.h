#pragma once
// The `admin` table of gateway.toml: where the administration server listens,
// which route groups it serves (REST API, metrics), their authentication and
// TLS. Loaded once on the start-up thread, then owned and only read by the
// REST server. Outside input: the parsed TOML table and the key files named
// in it (their existence is checked).
#include <filesystem>
#include <memory>
#include <string>

#include <cpptoml.h>

namespace quibio::gateway {

inline constexpr const char* DEFAULT_HOST = "127.0.0.1";
inline constexpr const char* DEFAULT_PORT = "8080";
inline constexpr const char* DEFAULT_PROMETHEUS_AUTH = "basic";
inline constexpr const char* DEFAULT_REST_API_AUTH = "oauth2";

struct BasicAuthConfig {
  std::string username;
  std::string password_digest;  // "$sha-512$<hash>$<salt>", see password_digest.h
};

struct OAuth2Config {
  std::string client_id;
  bool jwt_grant_enabled = false;
  std::filesystem::path jwt_verification_key;
  std::filesystem::path jwt_signing_key;
};

struct AdminConfig {
  std::string bind_address;
  std::string port;  // text; checked to lie in 0..65535 when it is a number
  bool prometheus_enabled = false;
  std::string prometheus_auth;  // "basic" or "none"
  bool rest_api_enabled = false;
  std::string rest_api_auth;  // "basic", "none" or "oauth2"
  BasicAuthConfig basic_auth;
  OAuth2Config oauth2;
  bool tls_enabled = true;
  std::filesystem::path cert_chain;

  // Some enabled route group authenticates with user name and password.
  bool IsBasicActive() const;
  // The REST API authenticates with OAuth2 bearer tokens.
  bool IsOauth2Active() const;
};

// Validates and loads the `admin` table; `directory` resolves relative key
// paths, `section` names the table in messages ("admin"). Throws
// ValidationException, the TOML library's range errors for an integer port
// outside 0..65535, or std::filesystem::filesystem_error when a key file
// cannot be queried.
AdminConfig LoadAdminConfig(const std::shared_ptr<cpptoml::table>& table,
                            const std::filesystem::path& directory, const std::string& section);

void ValidateAdminTOML(const std::shared_ptr<cpptoml::table>& table, const std::string& section);
void ValidateBasicAuthTOML(const std::shared_ptr<cpptoml::table>& table, const std::string& section);
void ValidateOAuth2TOML(const std::shared_ptr<cpptoml::table>& table, const std::string& section);

void LoadBasicAuthConfig(BasicAuthConfig& config, const std::shared_ptr<cpptoml::table>& table,
                         const std::string& section);
void LoadOAuth2Config(OAuth2Config& config, const std::shared_ptr<cpptoml::table>& table,
                      const std::filesystem::path& directory, const std::string& section);

}  // namespace quibio::gateway
