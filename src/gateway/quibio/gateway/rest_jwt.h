#pragma once
// RS256 JSON Web Tokens of the admin API: verification of bearer tokens and
// of OAuth2 assertions, signing of access tokens, and reading of the PEM key
// files. Signatures go through OpenSSL's EVP interface; JSON through nlohmann.
// Stateless; any thread, concurrently. Outside input: tokens from request
// headers and bodies (never trusted before the signature verifies), key
// files named by the configuration.
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace quibio::gateway {

// Every refusal of a token or key; the text says why.
class JwtError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Seconds a token stays acceptable after its "exp".
inline constexpr int JWT_EXP_LEEWAY_SECONDS = 10;

// Returns when `token` is a compact JWT whose header names alg "RS256" and
// typ "JWT" (any case), whose signature verifies with the key, whose "iss"
// and "sub" both equal `client_id`, whose "exp" is present and not more than
// JWT_EXP_LEEWAY_SECONDS past, and whose "iat" and "nbf", when present, are
// not in the future. The key: the PEM private key when `private_key` is not
// empty (its public half verifies), else the PEM public key or certificate in
// `public_key`. Throws JwtError otherwise.
void VerifyJwt(const std::string& token, const std::string& public_key, const std::string& private_key,
               const std::string& client_id);

// The header of the tokens this gateway signs.
inline const nlohmann::json& JwtHeader() {
  static const nlohmann::json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  return header;
}

// A compact JWT of `header` and `payload`, signed RS256 with the PEM RSA
// private key `private_key` (whatever the header says). Throws JwtError.
std::string SignJwt(const nlohmann::json& header, const nlohmann::json& payload,
                    const std::string& private_key);

// The whole content of the file. Throws std::runtime_error
// "Could not find key at: <path>" when it cannot be opened.
std::string ReadKeyFile(const std::filesystem::path& path);

}  // namespace quibio::gateway
