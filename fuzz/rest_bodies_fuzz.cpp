// Fuzz target: the bodies of the admin API's requests. The first byte picks
// what the rest is: a bridge-create body (JSON read into a bridge record,
// checked, written back as the answer would be), a token request as JSON or
// as a form, a bearer token to verify, or the claims of a token that is
// signed here and then verified (so the checks behind the signature run).
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>
#include <restinio/all.hpp>

#include "fuzz_spdlog.h"
#include "quibio/gateway/bridge_config_checks.h"
#include "quibio/gateway/bridge_json.h"
#include "quibio/gateway/rest_jwt.h"
#include "quibio/gateway/rest_oauth2.h"

namespace {

using nlohmann::json;
using namespace quibio::gateway;

std::string g_private_pem, g_public_pem;

std::string pem_of(EVP_PKEY* key, bool priv) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (priv)
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  else
    PEM_write_bio_PUBKEY(bio, key);
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  std::string out(p, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

void bridge_body(const std::string& body) {
  try {
    BridgeConfig config;
    json::parse(body).get_to(config);
    ValidateBridgeConfig(config);
    json answer = json::array();
    answer.push_back(config);
    (void)answer.dump();
  } catch (const std::exception&) {
    // Every refusal is an exception the handler maps to a status.
  }
}

void token_json(const std::string& body) {
  try {
    OAuth2TokenRequest request;
    json::parse(body).get_to(request);
  } catch (const json::exception&) {
  }
}

void token_form(const std::string& body) {
  try {
    const auto params = restinio::parse_query<restinio::parse_query_traits::x_www_form_urlencoded>(body);
    OAuth2TokenRequest request;
    OAuth2TokenRequest::from_query_params(params, request);
  } catch (const std::exception&) {
  }
}

void verify(const std::string& token) {
  try {
    VerifyJwt(token, g_public_pem, "", "fuzz-client");
  } catch (const JwtError&) {
  }
}

// Claims from the input, signed with the test key: the signature holds, so
// the claim checks see the fuzzed values.
void sign_then_verify(const std::string& claims) {
  json payload = json::parse(claims, nullptr, false);
  if (payload.is_discarded()) return;
  std::string token;
  try {
    token = SignJwt(JwtHeader(), payload, g_private_pem);
  } catch (const JwtError&) {
    return;
  }
  verify(token);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzlog::quiet_spdlog();
  // A small key keeps signing fast; the code under test does not look at the size.
  EVP_PKEY* key = EVP_RSA_gen(1024);
  if (key == nullptr) abort();
  g_private_pem = pem_of(key, true);
  g_public_pem = pem_of(key, false);
  EVP_PKEY_free(key);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0: bridge_body(text); break;
    case 1: token_json(text); break;
    case 2: token_form(text); break;
    case 3: verify(text); break;
    default: sign_then_verify(text); break;
  }
  return 0;
}
