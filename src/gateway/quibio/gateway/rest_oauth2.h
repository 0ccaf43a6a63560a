#pragma once
// The OAuth2 JWT-bearer grant of the admin API: the token request record,
// its JSON and form readers, verification of the client's assertion and
// signing of access tokens. Stateless; any event-loop thread.
// Outside input: token request bodies; key files named by the configuration.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <restinio/all.hpp>

namespace quibio::gateway {

namespace oauth2_tags {
inline constexpr const char* CLIENT_ID = "client_id";
inline constexpr const char* GRANT_TYPE = "grant_type";
inline constexpr const char* ASSERTION = "assertion";
}  // namespace oauth2_tags

inline constexpr const char* JWT_BEARER_GRANT_TYPE = "urn:ietf:params:oauth:grant-type:jwt-bearer";
// Lifetime of an issued access token.
inline constexpr int ACCESS_TOKEN_LIFETIME_HOURS = 1;

struct OAuth2TokenRequest {
  enum class FieldIs { required, optional };

  std::string client_id;  // read, but the configured client id decides
  std::string grant_type;
  std::string assertion;

  // Fills the record from decoded form fields. Throws std::logic_error
  // "query parameter '<name>' missing" for a missing required field.
  static void from_query_params(const restinio::query_string_params_t& params, OAuth2TokenRequest& request);
  static void from_query_params(const restinio::query_string_params_t& params, const char* name,
                                std::string& target, FieldIs field_is);
};

// Throws nlohmann::json exceptions for a value that is not an object, a
// missing "grant_type" or "assertion", or a member that is not a string.
void from_json(const nlohmann::json& json, OAuth2TokenRequest& request);

// Read the body into `request`; empty on success, else the status to answer
// (422 for a malformed body, 500 for anything unexpected).
std::optional<restinio::http_status_line_t> GetRequestBodyInJson(const restinio::request_handle_t& req,
                                                                 OAuth2TokenRequest& request);
std::optional<restinio::http_status_line_t> GetRequestBodyInUrl(const restinio::request_handle_t& req,
                                                                OAuth2TokenRequest& request);

// True when the assertion verifies with the key in `verification_key` and
// names `client_id`; logs the reason and returns false otherwise.
bool ValidateJwtAssertion(const OAuth2TokenRequest& request, const std::filesystem::path& verification_key,
                          const std::string& client_id);

// An access token for `client_id`, valid `lifetime_hours`, signed with the
// key in `signing_key`. Throws when the key cannot be read or used.
std::string CreateSignedJwt(const std::filesystem::path& signing_key, const std::string& client_id,
                            int lifetime_hours);

}  // namespace quibio::gateway
