// Salted SHA-512 password digests of the admin server's basic authentication,
// over the platform's digest helpers. Stateless: verification runs on REST
// handler threads concurrently. Outside input: passwords of requests (never
// logged) and the digest text of the configuration.
#include "quibio/gateway/password_digest.h"

#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "tvcrypto.h"

namespace quibio::gateway {

namespace {

constexpr std::string_view kPrefix = "$sha-512$";

}  // namespace

std::string GenerateSHA512Digest(const std::string& password) {
  char salt[25] = {};
  char hash[89] = {};
  const char* error = nullptr;
  if (tvcrypto_sha512_hash_generate(password.data(), password.size(), salt, sizeof salt, hash, sizeof hash,
                                    &error) != 0) {
    throw std::runtime_error(fmt::format("failed to hash secret. SSL error={}", error ? error : ""));
  }
  return fmt::format("$sha-512${}${}", hash, salt);
}

bool VerifySHA512Digest(const std::string& password, const std::string& digest) {
  // "$sha-512$<hash>$<salt>": the last "$" separates hash and salt, and no
  // part may hold a line break. Matched by hand so that a long text cannot
  // drive a backtracking matcher deep into the stack.
  const std::string_view text(digest);
  const auto separator = text.rfind('$');
  if (!text.starts_with(kPrefix) || separator < kPrefix.size() ||
      text.find_first_of("\r\n") != std::string_view::npos) {
    throw std::runtime_error("invalid secret_hash");
  }
  const std::string_view hash = text.substr(kPrefix.size(), separator - kPrefix.size());
  const std::string_view salt = text.substr(separator + 1);
  int match = 0;
  const char* error = nullptr;
  // The result only says whether the texts were usable; an unusable digest
  // simply does not match.
  (void)tvcrypto_sha512_hash_verify(password.data(), password.size(), hash.data(), hash.size(), salt.data(),
                                    salt.size(), &match, &error);
  if (error) throw std::runtime_error(fmt::format("failed to verify secret. SSL error={}", error));
  return match == 1;
}

}  // namespace quibio::gateway
