// pki.h - certificates made in memory for TLS and DTLS tests: PEM texts of
// certificates and keys, and certificates issued by a test CA.
#ifndef QUIBIO_TEST_PKI_H
#define QUIBIO_TEST_PKI_H

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quibio::test {

// Builds P-256 certificates with OpenSSL, self-signed or signed by an earlier result, and turns
// them into PEM text. issue fills in a certificate, adds its extensions through add_ext and signs
// it; Issued::pem then writes certificate and key through pem_text. Issued holds raw pointers and
// has no destructor, so the caller must call free once for each certificate, and copies share the
// same objects.
struct Pem {
  std::string cert, key;
};

// What a PEM writer puts into a memory BIO.
template <typename Write>
std::string pem_text(Write write) {
  BIO* b = BIO_new(BIO_s_mem());
  write(b);
  char* p = nullptr;
  // The pointer refers to the BIO's own buffer, so the text is copied by length before BIO_free
  // releases it.
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

inline std::string pem_of(X509* x) {
  return pem_text([x](BIO* b) { PEM_write_bio_X509(b, x); });
}

inline std::string pem_of(EVP_PKEY* k) {
  // No cipher or passphrase is given, so the key is written unencrypted.
  return pem_text([k](BIO* b) { PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); });
}

inline void add_ext(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(nullptr, e);
  // The certificate takes a copy, appended at the end (-1), so the extension is still freed here.
  X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
}

struct Issued {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  Pem pem() const { return {pem_of(cert), pem_of(key)}; }
  // Frees the certificate and its key.
  void free() const {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// A certificate for cn, signed by issuer (itself when null), valid from
// `from` to `to` seconds around now.
inline Issued issue(const char* cn, const Issued* issuer, bool ca, long from = -3600, long to = 86400,
                    const char* dns = "localhost", const std::vector<const char*>& policies = {}) {
  Issued out;
  out.key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x),
                   static_cast<long>(RAND_bytes(nullptr, 0) + random() % 1000000 + 1));
  X509_gmtime_adj(X509_getm_notBefore(x), from);
  // Both offsets count from the current time, so a `to` of -60 gives a certificate that expired a
  // minute ago.
  X509_gmtime_adj(X509_getm_notAfter(x), to);
  X509_set_pubkey(x, out.key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // A self-signed certificate copies its own subject as issuer, so the name must be set before
  // this.
  X509* signer = issuer ? issuer->cert : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  if (ca) {
    add_ext(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(x, signer, NID_basic_constraints, "CA:FALSE");
    std::string san = std::string("DNS:") + dns;
    add_ext(x, signer, NID_subject_alt_name, san.c_str());
  }
  // The identifier is a hash of the public key, which must already be set.
  add_ext(x, signer, NID_subject_key_identifier, "hash");
  if (!policies.empty()) {
    CERTIFICATEPOLICIES* pols = sk_POLICYINFO_new_null();
    for (const char* oid : policies) {
      POLICYINFO* pi = POLICYINFO_new();
      ASN1_OBJECT_free(pi->policyid);
      pi->policyid = OBJ_txt2obj(oid, 1);
      sk_POLICYINFO_push(pols, pi);
    }
    // This encodes a copy, so the list is still freed below.
    X509_add1_ext_i2d(x, NID_certificate_policies, pols, 0, X509V3_ADD_DEFAULT);
    sk_POLICYINFO_pop_free(pols, POLICYINFO_free);
  }
  // The signature covers all the fields and extensions, so signing comes last.
  X509_sign(x, issuer ? issuer->key : out.key, EVP_sha256());
  out.cert = x;
  return out;
}

}  // namespace quibio::test

#endif
