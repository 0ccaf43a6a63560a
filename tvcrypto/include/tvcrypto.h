/*
 * Crypto helpers over OpenSSL: salted SHA-512 password digests, one-shot
 * digests, AES-GCM with additional data, AES-CTR and CFB-C, random bytes,
 * secure zeroing and file checksums.
 * Results: 0, EINVAL, ENOMEM, EBUFFER (0x7005) or EINTERNAL1 (0x7013); nothing
 * throws. An errtext out pointer, when given, is set to null on entry and to
 * OpenSSL's text of a failing error (a shared static buffer, valid until the
 * next such call anywhere in the process). Everything is re-entrant; a cipher
 * context is used by one thread at a time.
 */
#ifndef TVCRYPTO_H
#define TVCRYPTO_H

#include <stddef.h>
#include <stdint.h>

#include <openssl/evp.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TVCRYPTO_SALT_BYTES 16
#define TVCRYPTO_SALT_TEXT_SIZE 25 /* 24 base64 characters and the NUL */
#define TVCRYPTO_HASH_TEXT_SIZE 89 /* 88 base64 characters and the NUL */
#define TVCRYPTO_GCM_TAG_BYTES 16
#define TVCRYPTO_GCM_IV_BYTES 12

typedef const EVP_MD* (*tvcrypto_md_getter)(void);

typedef struct tvcrypto_hash_method {
  tvcrypto_md_getter md; /* null when the type has no digest */
  const uint8_t* magic;  /* 4 bytes, null for type 0 */
  uint32_t size;         /* digest size in bytes */
} tvcrypto_hash_method;

extern const uint8_t tvcrypto_magic_1[4];
extern const uint8_t tvcrypto_magic_2[4];
/* Indexed by hash type 0..6 (0 default, 1 MD5, 2 SHA-1, 3 none, 4 SHA-256,
 * 5 SHA-384, 6 SHA-512). */
extern const tvcrypto_hash_method tvcrypto_hash_methods[7];

/* New random salt and the digest of password || salt bytes, as base64 texts
 * (24 and 88 characters). Both buffers are zeroed on every failure. */
int tvcrypto_sha512_hash_generate(const void* password, size_t password_len, char* salt_text,
                                  size_t salt_size, char* hash_text, size_t hash_size, const char** errtext);
/* *match = 1 when SHA-512(password || decoded salt) equals the decoded hash,
 * compared in constant time. 0 whether or not it matches; EINVAL or the
 * decoder's result for unusable input. */
int tvcrypto_sha512_hash_verify(const void* password, size_t password_len, const char* hash_text,
                                size_t hash_len, const char* salt_text, size_t salt_len, int* match,
                                const char** errtext);
/* Digest of data || extra (extra skipped when null or empty) into out, which
 * holds the digest's size. 0, ENOMEM, EINVAL. */
int tv_digest_hash(const void* data, size_t len, const void* extra, size_t extra_len, const EVP_MD* md,
                   uint8_t* out, const char** errtext);

int tvcrypto_sha512_generate_salt(uint8_t* out, size_t size, const char** errtext);
/* len (1..128) characters of [0-9a-zA-Z]; not for secrets: the draw is biased. */
int tvcrypto_sha512_salt_generate_insecure(char* out, size_t len, const char** errtext);

/* ctx: caller-initialised AES-GCM context (key set, 12-byte IV length). Only
 * the IV is set here. len 0 encrypts nothing (in and out unused). 0 or EINVAL. */
int aes_encrypt_gcm_aad(const uint8_t* in, uint8_t* out, const uint8_t* iv, const uint8_t* aad, uint8_t* tag,
                        uint32_t len, uint32_t aad_len, EVP_CIPHER_CTX* ctx);
/* 0 only when the tag verifies, else EINVAL; on failure out holds
 * unauthenticated bytes the caller must discard. */
int aes_decrypt_gcm_aad(const uint8_t* in, uint8_t* out, const uint8_t* iv, const uint8_t* aad,
                        const uint8_t* tag, int32_t len, int32_t aad_len, EVP_CIPHER_CTX* ctx);
int aes_encrypt_gcm(const uint8_t* in, uint8_t* out, const uint8_t* iv, uint8_t* tag, uint32_t len,
                    EVP_CIPHER_CTX* ctx);
int aes_decrypt_gcm(const uint8_t* in, uint8_t* out, const uint8_t* iv, const uint8_t* tag, int32_t len,
                    EVP_CIPHER_CTX* ctx);
/* ctx: caller-initialised AES-CTR context. */
int aes_encrypt_ctr(const uint8_t* in, uint8_t* out, const uint8_t* iv, uint32_t len, EVP_CIPHER_CTX* ctx);
int aes_decrypt_ctr(const uint8_t* in, uint8_t* out, const uint8_t* iv, uint32_t len, EVP_CIPHER_CTX* ctx);
/* CFB-C over whole 16-byte blocks with an AES-128-ECB encryption context
 * (no padding); mask is carried between calls. Returns the last ciphertext
 * block processed (the IV of a following call), or iv when none was. */
const uint8_t* aes_encrypt_cfbc(const uint8_t* in, uint8_t* out, const uint8_t* iv, uint8_t* mask,
                                uint32_t len, EVP_CIPHER_CTX* ctx);
const uint8_t* aes_decrypt_cfbc(const uint8_t* in, uint8_t* out, const uint8_t* iv, uint8_t* mask,
                                uint32_t len, EVP_CIPHER_CTX* ctx);

/* Type 0 gives entry 1; 7 and above null. */
const tvcrypto_hash_method* tvcrypto_method_for_hash(uint32_t type);
/* Hex digest of all or a sample of the file's first size bytes (mode 2 and 4
 * sample); out holds twice the digest size, no NUL. 0, or -1 with *err set. */
int tvcrypto_calc_csum(int fd, uint64_t size, int mode, char* out, int* err);
int tvcrypto_calc_csum_ex(int fd, uint64_t size, int mode, char* out, int* err, uint32_t type);

void tvcrypto_secure_zero(void* buf, size_t len);
void tvcrypto_secure_free(void* buf, size_t len);
int tvcrypto_has_aesni(void);
void tvcrypto_seed_random(const void* data, int len);
/* Fills buf, retrying until the generator succeeds; returns 1. */
int tvcrypto_generate_random_bytes(void* buf, int count);
int tvcrypto_create_random_bytes(uint8_t** out, int size);
void tvcrypto_destroy_random_bytes(uint8_t* buf, int size);

#ifdef __cplusplus
}
#endif

#endif
