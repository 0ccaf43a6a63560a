// RS256 JWT signing and verification over OpenSSL EVP, and key file reading.
// Stateless; any thread. Outside input: tokens from HTTP requests, which are
// only split, decoded and parsed before their signature is checked.
#include "quibio/gateway/rest_jwt.h"

#include <strings.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "tv_string.h"

namespace quibio::gateway {

namespace {

using json = nlohmann::json;

// Deleter so that a Pkey gives back its one reference when it goes out of scope, including when a
// JwtError is thrown halfway through LoadKey.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Encodes into a buffer of the size the library asks for, then cuts it to the length really
// written, so that no spare NUL bytes end up inside a token.
std::string Base64Url(std::string_view bytes) {
  std::string text(tv_str_base64url_rqlen(bytes.size()), '\0');
  std::size_t length = 0;
  if (tv_str_buf_to_base64url_with_len(bytes.data(), bytes.size(), text.data(), text.size(), &length) != 0) {
    throw JwtError("base64url encoding failed");
  }
  text.resize(length);
  return text;
}

std::string FromBase64Url(std::string_view text, const char* what) {
  // Four characters carry three bytes; the extra 3 covers the rounding down. The 342 characters of
  // an unpadded 256-byte signature give 342 * 3 / 4 + 3 = 259. The resize below drops the unused
  // tail, which would otherwise make the signature too long to verify.
  std::string bytes(text.size() * 3 / 4 + 3, '\0');
  std::size_t length = 0;
  if (tv_str_base64url_to_buf(text.data(), text.size(), bytes.data(), bytes.size(), &length) != 0) {
    throw JwtError(fmt::format("invalid base64url in the token {}", what));
  }
  bytes.resize(length);
  return bytes;
}

json ParseObject(const std::string& text, const char* what) {
  // With exceptions switched off, malformed text gives a discarded value, for which is_object() is
  // false. Broken JSON and valid JSON of another kind, such as an array, therefore both end in the
  // JwtError below, and callers can look up members without a type check.
  json value = json::parse(text, nullptr, false);
  if (!value.is_object()) throw JwtError(fmt::format("the token {} is not a JSON object", what));
  return value;
}

// Picks the private key when there is one, else the public key or certificate. The BIO only reads
// from the caller's string and does not copy it, so that string must stay unchanged until this
// returns; the returned key no longer depends on it.
Pkey LoadKey(const std::string& public_key, const std::string& private_key) {
  const std::string& pem = private_key.empty() ? public_key : private_key;
  if (pem.empty()) throw JwtError("no key given");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  if (!bio) throw JwtError("out of memory");
  Pkey key;
  if (!private_key.empty()) {
    key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  } else {
    key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key) {
      // The failed public key attempt has read through the text. Without this rewind the
      // certificate reader would start at the end and find nothing.
      BIO_reset(bio.get());
      std::unique_ptr<X509, decltype(&X509_free)> cert(
          PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
      // X509_get_pubkey hands out a reference of its own, so the key outlives the certificate
      // freed at the end of this block.
      if (cert) key.reset(X509_get_pubkey(cert.get()));
    }
  }
  if (!key) throw JwtError("the key does not load");
  // The EVP calls follow the type of the key they are given. Without this check an EC key would
  // sign or verify ECDSA under a header that says RS256.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) throw JwtError("the key is not an RSA key");
  return key;
}

// False covers both a mismatch and an error during the check, since only a result of 1 counts as
// verified. A setup that fails throws instead. No padding is set, so OpenSSL's default for RSA
// keys applies, PKCS #1 v1.5, which is what RS256 means.
bool VerifySignature(EVP_PKEY* key, std::string_view signed_part, const std::string& signature) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
    throw JwtError("signature verification could not start");
  }
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(signed_part.data()),
                          signed_part.size()) == 1;
}

// The type is tested before get_ref, which would throw a JSON exception rather than a JwtError for
// a claim that is, say, a number.
void RequireClientClaim(const json& payload, const char* claim, const std::string& client_id) {
  const auto it = payload.find(claim);
  if (it == payload.end() || !it->is_string() || it->get_ref<const std::string&>() != client_id) {
    throw JwtError(fmt::format("the \"{}\" claim is missing or does not name the client", claim));
  }
}

double TimeClaim(const json& value, const char* claim) {
  if (!value.is_number()) throw JwtError(fmt::format("the \"{}\" claim is not a number", claim));
  return value.get<double>();
}

}  // namespace

void VerifyJwt(const std::string& token, const std::string& public_key, const std::string& private_key,
               const std::string& client_id) {
  const auto first = token.find('.');
  // When there is no first dot the search is skipped, because npos + 1 wraps to 0 and would start
  // again from the beginning. For "a.b.c" first is 1 and second is 3, so the parts are "a", "b"
  // and "c" and the signed part is "a.b".
  const auto second = first == std::string::npos ? first : token.find('.', first + 1);
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) {
    throw JwtError("the token is not three dot-separated parts");
  }
  const std::string_view view(token);
  const json header = ParseObject(FromBase64Url(view.substr(0, first), "header"), "header");
  const json payload =
      ParseObject(FromBase64Url(view.substr(first + 1, second - first - 1), "payload"), "payload");
  const std::string signature = FromBase64Url(view.substr(second + 1), "signature");
  // Has to come before payload["exp"] is read below: operator[] on a const object requires the key
  // to exist.
  if (!payload.contains("exp")) throw JwtError("the token has no \"exp\" claim");

  const Pkey key = LoadKey(public_key, private_key);
  // VerifySignature uses SHA-256 with an RSA key whatever the header says, so the token cannot
  // choose its own method; a header naming another one is refused here. The comparison is
  // case-sensitive, and a value that is not a string never equals the text.
  const auto alg = header.find("alg");
  if (alg == header.end() || *alg != "RS256") throw JwtError("the token's algorithm is not RS256");
  // The signature covers the first two parts exactly as received, with the dot between them.
  // Encoding the parsed JSON again could change spacing or member order and break the match.
  if (!VerifySignature(key.get(), view.substr(0, second), signature)) {
    throw JwtError("the token's signature does not verify");
  }

  RequireClientClaim(payload, "iss", client_id);
  RequireClientClaim(payload, "sub", client_id);
  const auto typ = header.find("typ");
  if (typ == header.end() || !typ->is_string() ||
      strcasecmp(typ->get_ref<const std::string&>().c_str(), "JWT") != 0) {
    throw JwtError("the token's type is not JWT");
  }
  const double now = static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // With "exp" 1000 the token still passes at 1010 and is refused at 1011.
  if (now > TimeClaim(payload["exp"], "exp") + JWT_EXP_LEEWAY_SECONDS)
    throw JwtError("the token has expired");
  // These two get no leeway: at 1000 a claim of 1000 passes and 1001 is refused, so a signer whose
  // clock runs ahead is turned away until this clock catches up.
  for (const char* claim : {"iat", "nbf"}) {
    if (payload.contains(claim) && TimeClaim(payload[claim], claim) > now) {
      throw JwtError(fmt::format("the token's \"{}\" lies in the future", claim));
    }
  }
}

std::string SignJwt(const json& header, const json& payload, const std::string& private_key) {
  const Pkey key = LoadKey({}, private_key);
  const std::string signed_part = Base64Url(header.dump()) + "." + Base64Url(payload.dump());
  MdCtx ctx(EVP_MD_CTX_new());
  std::size_t length = 0;
  // Asked with a null buffer, EVP_DigestSign signs nothing and only reports the largest signature
  // size, 256 bytes for a 2048-bit key. The second call fills the buffer and sets length to the
  // size used, hence the resize before encoding.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(signed_part.data()),
                     signed_part.size()) != 1) {
    throw JwtError("signing failed");
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) != 1) {
    throw JwtError("signing failed");
  }
  signature.resize(length);
  return signed_part + "." + Base64Url(signature);
}

// An empty file is no error here: it gives an empty string, which LoadKey then refuses with "no
// key given". The exception for a file that does not open is a plain runtime_error, so catching
// JwtError alone would miss it.
std::string ReadKeyFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error(fmt::format("Could not find key at: {}", path.string()));
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace quibio::gateway
