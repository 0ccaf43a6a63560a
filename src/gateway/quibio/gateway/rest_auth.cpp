// Authentication step of the admin server: chooses the check from method and
// path and runs Basic or bearer authentication. Runs on event-loop threads;
// reads only the fixed configuration and the signing key file.
// Outside input: request paths and Authorization headers.
#include "quibio/gateway/rest_auth.h"

#include <array>
#include <exception>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>
#include <restinio/helpers/http_field_parsers/basic_auth.hpp>
#include <restinio/helpers/http_field_parsers/bearer_auth.hpp>
#include <restinio/utils/percent_encoding.hpp>

#include "quibio/gateway/password_digest.h"
#include "quibio/gateway/rest_jwt.h"
#include "quibio/gateway/rest_response.h"

namespace quibio::gateway {

namespace {

constexpr std::string_view BRIDGES_PREFIX = "/bridges";

using Sha256 = std::array<unsigned char, 32>;

// Brings a text of any length to 32 bytes, so that two user names can be compared as buffers of
// equal size. Passwords don't pass through here; they go to VerifySHA512Digest.
Sha256 Hash(const std::string& text) {
  Sha256 digest{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

}  // namespace

// Works in two passes: the first computes the decoded size, the second writes into a buffer of
// that size. "/%62ridges" (10 characters) becomes "/bridges" (8), so it meets the same check as
// the plain spelling. Escapes of reserved characters, such as "%2F", stay as they are.
std::string RoutePath(std::string_view path) {
  namespace normalization = restinio::utils::uri_normalization::unreserved_chars;
  const std::size_t size = normalization::estimate_required_capacity(path);
  // Each decoded escape shrinks three characters to one, so an equal size means there is nothing
  // to decode.
  if (size == path.size()) return std::string(path);
  std::string normalized(size, '\0');
  normalization::normalize_to(path, normalized.data());
  return normalized;
}

AuthCheck ChooseAuthCheck(restinio::http_method_id_t method, std::string_view path,
                          const AdminConfig& config) {
  // Browsers send CORS preflight requests without credentials; demanding them here would make
  // every preflight fail.
  if (method == restinio::http_method_options()) return AuthCheck::none;
  if (path == "/metrics" && config.prometheus_enabled && config.prometheus_auth == "basic") {
    return AuthCheck::basic;
  }
  // A prefix test, so "/bridges" and "/bridges/7" both need the check, while "/ping" and
  // "/auth/token" pass without one: a client has no token yet when it asks for one. substr
  // shortens itself for paths under eight characters.
  if (path.substr(0, BRIDGES_PREFIX.size()) != BRIDGES_PREFIX) return AuthCheck::none;
  // With the API disabled no bridge route is registered, so the router finds no match for the
  // request.
  if (!config.rest_api_enabled) return AuthCheck::none;
  if (config.rest_api_auth == "oauth2") return AuthCheck::bearer;
  if (config.rest_api_auth == "basic") return AuthCheck::basic;
  return AuthCheck::none;
}

bool CheckBasicCredentials(const std::string& username, const std::string& password,
                           const BasicAuthConfig& config) {
  // Hashing first makes the comparison independent of both lengths.
  const Sha256 sent = Hash(username);
  const Sha256 wanted = Hash(config.username);
  const bool name_ok = CRYPTO_memcmp(sent.data(), wanted.data(), sent.size()) == 0;
  bool password_ok = false;
  try {
    // Runs even when name_ok is false; returning early would make a wrong name answer faster than
    // a wrong password.
    password_ok = VerifySHA512Digest(password, config.password_digest);
  } catch (const std::runtime_error& e) {
    spdlog::default_logger_raw()->error("Failed to verify SHA512 digest: {}", e.what());
    return false;
  }
  return name_ok && password_ok;
}

restinio::request_handling_status_t BasicAuthHandler(const restinio::request_handle_t& req,
                                                     const BasicAuthConfig& config) {
  const auto params =
      restinio::http_field_parsers::basic_auth::try_extract_params(*req, restinio::http_field::authorization);
  // A missing or malformed header leaves params empty, and the test order keeps it from being
  // dereferenced.
  if (params && CheckBasicCredentials(params->username, params->password, config)) {
    return restinio::request_not_handled();
  }
  auto resp = InitResp(req->create_response(restinio::status_unauthorized()));
  resp.append_header(restinio::http_field::content_type, "text/plain; charset=utf-8");
  resp.append_header(restinio::http_field::www_authenticate,
                     R"(Basic realm="quibio Gateway API", charset="utf-8")");
  // Sending the answer ends the handler chain, so the router never sees this request.
  return resp.done();
}

restinio::request_handling_status_t BearerTokenAuthHandler(const restinio::request_handle_t& req,
                                                           const std::filesystem::path& signing_key,
                                                           const std::string& client_id) {
  const auto params = restinio::http_field_parsers::bearer_auth::try_extract_params(
      *req, restinio::http_field::authorization);
  if (!params || params->token.empty()) {
    spdlog::default_logger_raw()->error("Invalid/missing Authorization header");
  } else {
    try {
      // A failure is reported by exception, from reading the key as well as from verifying, and
      // leads to the 401 below.
      VerifyJwt(params->token, {}, ReadKeyFile(signing_key), client_id);
      return restinio::request_not_handled();
    } catch (const std::exception& e) {
      spdlog::default_logger_raw()->error("Failed to verify token[{}]", e.what());
    } catch (...) {
      spdlog::default_logger_raw()->error("Unknown error while verifying token");
    }
  }
  // Shared by all failures: the client gets the same answer each time, and the cause appears only
  // in the log.
  auto resp = InitResp(req->create_response(restinio::status_unauthorized()));
  resp.append_header(restinio::http_field::www_authenticate, R"(Bearer realm="Bridges", charset="utf-8")");
  return resp.done();
}

}  // namespace quibio::gateway
