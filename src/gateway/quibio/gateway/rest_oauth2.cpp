// The token route of the admin API (JWT-bearer grant): reads the token
// request, verifies the client's assertion and answers a signed access token.
// Runs on event-loop threads; reads the fixed configuration and the two key
// files anew per request. Outside input: request bodies.
#include "quibio/gateway/rest_oauth2.h"

#include <chrono>
#include <exception>
#include <string_view>

#include <spdlog/spdlog.h>

#include "quibio/gateway/rest_api.h"
#include "quibio/gateway/rest_jwt.h"
#include "quibio/gateway/rest_response.h"

namespace quibio::gateway {

using nlohmann::json;

// Copies the value, because the parsed parameters are gone once GetRequestBodyInUrl returns. A
// missing optional field leaves the target as it was. A field that is present but empty counts as
// present: "assertion=" gets through here and is answered 400 by CreateAccessToken, while a body
// without it is answered 422.
void OAuth2TokenRequest::from_query_params(const restinio::query_string_params_t& params, const char* name,
                                           std::string& target, FieldIs field_is) {
  const auto value = params.get_param(name);
  if (value) {
    target = std::string(*value);
  } else if (field_is == FieldIs::required) {
    throw std::logic_error(std::string("query parameter '") + name + "' missing");
  }
}

void OAuth2TokenRequest::from_query_params(const restinio::query_string_params_t& params,
                                           OAuth2TokenRequest& request) {
  from_query_params(params, oauth2_tags::GRANT_TYPE, request.grant_type, FieldIs::required);
  from_query_params(params, oauth2_tags::ASSERTION, request.assertion, FieldIs::required);
  from_query_params(params, oauth2_tags::CLIENT_ID, request.client_id, FieldIs::optional);
}

// Found by nlohmann's get_to through its name and signature, so both must stay. The object test
// guards only the optional member; for a value that is not an object, at() throws a JSON
// exception, which GetRequestBodyInJson turns into 422. A "client_id" that is present but not a
// string fails the same way.
void from_json(const json& j, OAuth2TokenRequest& request) {
  if (j.is_object() && j.contains(oauth2_tags::CLIENT_ID)) {
    request.client_id = j.at(oauth2_tags::CLIENT_ID).get<std::string>();
  }
  request.grant_type = j.at(oauth2_tags::GRANT_TYPE).get<std::string>();
  request.assertion = j.at(oauth2_tags::ASSERTION).get<std::string>();
}

std::optional<restinio::http_status_line_t> GetRequestBodyInJson(const restinio::request_handle_t& req,
                                                                 OAuth2TokenRequest& request) {
  try {
    // Parsing and field reading share this try block, so broken JSON, a missing member and a
    // member of the wrong type all give 422.
    json::parse(req->body()).get_to(request);
    return std::nullopt;
  } catch (const json::exception& e) {
    // A parse error quotes the text it stopped in, which may be the client's
    // assertion, a credential: that part stays out of the log.
    const std::string_view text = e.what();
    // Messages without that marker, such as the one for a missing member, make find return npos,
    // and substr then keeps the whole text.
    spdlog::default_logger_raw()->error("JSON parse error: {}", text.substr(0, text.find("; last read:")));
    return restinio::status_unprocessable_entity();
  } catch (...) {
    spdlog::default_logger_raw()->error("Unknown error");
    return restinio::status_internal_server_error();
  }
}

// Form counterpart of GetRequestBodyInJson. The logic_error for a missing field and the parser's
// own exceptions both derive from std::exception, so both are answered 422.
std::optional<restinio::http_status_line_t> GetRequestBodyInUrl(const restinio::request_handle_t& req,
                                                                OAuth2TokenRequest& request) {
  try {
    const auto params =
        restinio::parse_query<restinio::parse_query_traits::x_www_form_urlencoded>(req->body());
    OAuth2TokenRequest::from_query_params(params, request);
    return std::nullopt;
  } catch (const std::exception& e) {
    spdlog::default_logger_raw()->error("Query parse error: {}", e.what());
    return restinio::status_unprocessable_entity();
  } catch (...) {
    spdlog::default_logger_raw()->error("Unknown error");
    return restinio::status_internal_server_error();
  }
}

bool ValidateJwtAssertion(const OAuth2TokenRequest& request, const std::filesystem::path& verification_key,
                          const std::string& client_id) {
  try {
    // The key file is read inside the try block, so a key that is missing or does not load also
    // counts as a failed assertion, and the client gets 401 rather than 500. The empty private key
    // makes VerifyJwt use the file as a public key or certificate. The id compared is the
    // configured one, not request.client_id.
    VerifyJwt(request.assertion, ReadKeyFile(verification_key), {}, client_id);
    return true;
  } catch (const std::exception& e) {
    spdlog::default_logger_raw()->error("Failed to verify assertion[{}]", e.what());
  } catch (...) {
    spdlog::default_logger_raw()->error("Unknown error while verifying assertion");
  }
  return false;
}

// Issuer and subject are both the client id, as VerifyJwt demands of a token. With a lifetime of 1
// hour, a token issued at 1000 gets "iat" 1000 and "exp" 1000 + 3600 = 4600, and VerifyJwt accepts
// it up to 4610. The clock is read once for each claim, so the two can be a second further apart.
std::string CreateSignedJwt(const std::filesystem::path& signing_key, const std::string& client_id,
                            int lifetime_hours) {
  const std::string key = ReadKeyFile(signing_key);
  const auto seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  json payload = json::object();
  payload["iss"] = client_id;
  payload["sub"] = client_id;
  payload["iat"] = seconds();
  // Widened to 64 bits before multiplying, so that a long lifetime does not overflow int.
  payload["exp"] = seconds() + std::int64_t{lifetime_hours} * 3600;
  return SignJwt(JwtHeader(), payload, key);
}

// Each step answers and returns on its own failure, so a token is signed only after the grant is
// enabled, the body has been read, the grant type matches and the assertion verifies.
RestAPI::Status RestAPI::CreateAccessToken(const Request& req) const {
  auto resp = InitResp(req->create_response(restinio::status_ok()), RestCors());
  const OAuth2Config& oauth2 = config_.oauth2;
  if (!oauth2.jwt_grant_enabled) return HandleError(resp, restinio::status_unauthorized());

  OAuth2TokenRequest request;
  std::optional<restinio::http_status_line_t> failure;
  // JSON has to be tried first: ValidateContentTypeHeader also returns true for a missing or
  // unparsable header, so such a body is read as JSON. If the form test came first, it would take
  // those requests instead.
  if (ValidateContentTypeHeader(req, "application/json")) {
    failure = GetRequestBodyInJson(req, request);
  } else if (ValidateContentTypeHeader(req, "application/x-www-form-urlencoded")) {
    failure = GetRequestBodyInUrl(req, request);
  } else {
    return HandleError(resp, restinio::status_unsupported_media_type());
  }
  if (failure) return HandleError(resp, *failure);
  // An empty assertion is turned away here as a bad request, before the key file is read.
  if (request.grant_type != JWT_BEARER_GRANT_TYPE || request.assertion.empty()) {
    return HandleError(resp, restinio::status_bad_request());
  }
  if (!ValidateJwtAssertion(request, oauth2.jwt_verification_key, oauth2.client_id)) {
    return HandleError(resp, restinio::status_unauthorized());
  }
  std::string token;
  try {
    // By now the client has proved itself, so a signing key that cannot be read or used is the
    // server's failure and is answered 500, not 401.
    token = CreateSignedJwt(oauth2.jwt_signing_key, oauth2.client_id, ACCESS_TOKEN_LIFETIME_HOURS);
  } catch (const std::exception& e) {
    spdlog::default_logger_raw()->error("Failed to sign access token: {}", e.what());
    return HandleError(resp, restinio::status_internal_server_error());
  }
  // "expires_in" is in seconds, 1 * 3600 = 3600, and comes from the same constant that sets the
  // token's "exp", so the two stay in step when the lifetime changes.
  const json body = {
      {"access_token", token}, {"expires_in", ACCESS_TOKEN_LIFETIME_HOURS * 3600}, {"token_type", "Bearer"}};
  resp.append_header(restinio::http_field::cache_control, "no-cache");
  resp.append_header(restinio::http_field::content_type, "application/json");
  resp.set_body(body.dump());
  return resp.done();
}

}  // namespace quibio::gateway
