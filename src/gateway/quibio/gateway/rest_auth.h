#pragma once
// Authentication of admin requests: which check a request needs, HTTP Basic
// authentication against the configured user name and password digest, and
// bearer tokens that this gateway issued at its token route.
// Stateless; any event-loop thread, concurrently. Outside input: the method,
// the path and the Authorization header of every request.
#include <filesystem>
#include <string>
#include <string_view>

#include <restinio/all.hpp>

#include "quibio/gateway/admin_config.h"

namespace quibio::gateway {

enum class AuthCheck { none, basic, bearer };

// The path as the router matches it: percent-escapes of unreserved
// characters decoded. Throws for a malformed escape, as the router does.
std::string RoutePath(std::string_view path);

// The check a request with this method and (router) path needs.
AuthCheck ChooseAuthCheck(restinio::http_method_id_t method, std::string_view path,
                          const AdminConfig& config);

// True when `username` and `password` match the configuration. The user name
// is compared in constant time and the digest is always verified, so the
// answer time does not tell whether the name exists. Logs and returns false
// when the stored digest cannot be checked.
bool CheckBasicCredentials(const std::string& username, const std::string& password,
                           const BasicAuthConfig& config);

// Not handled when the request's Basic credentials match; otherwise answers
// 401 with the Basic challenge and returns accepted.
restinio::request_handling_status_t BasicAuthHandler(const restinio::request_handle_t& req,
                                                     const BasicAuthConfig& config);

// Not handled when the request's bearer token verifies with the signing key
// read from `signing_key` (read anew per request) for `client_id`;
// otherwise answers 401 with the Bearer challenge and returns accepted.
restinio::request_handling_status_t BearerTokenAuthHandler(const restinio::request_handle_t& req,
                                                           const std::filesystem::path& signing_key,
                                                           const std::string& client_id);

}  // namespace quibio::gateway
