#pragma once
// Salted SHA-512 password digests of the admin API's basic authentication.
// Text form: "$sha-512$" <base64 hash> "$" <base64 salt>.
#include <string>

namespace quibio::gateway {

// A new digest of `password` with a fresh random salt.
// Throws std::runtime_error when the platform's digest fails.
std::string GenerateSHA512Digest(const std::string& password);

// True when `password` matches `digest`; false for a wrong password.
// Throws std::runtime_error for a digest text of the wrong shape or a failure
// inside the digest computation. Thread-safe: touches no shared state.
bool VerifySHA512Digest(const std::string& password, const std::string& digest);

}  // namespace quibio::gateway
