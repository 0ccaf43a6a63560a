/*
 * tvcrypto_dec.h - files encrypted at rest with a passphrase: the body is
 * AES-128 (CFB-C per 128-byte unit) under a random 16-byte file key; a
 * trailer ("blob") at the end of the file, or in the side file
 * "<path>.tvk-meta", holds the plaintext size, the IV, the salt, a key
 * check and the file key locked under one or more passphrases (or held by
 * an external key service).
 *
 * Reading functions return the TVCRYPTO_* codes below and keep a text in
 * the reading state; key functions return 0 or an error number. A reading
 * state belongs to one thread at a time; nothing else is shared.
 */
#ifndef TVCRYPTO_DEC_H
#define TVCRYPTO_DEC_H

#include <stddef.h>
#include <stdint.h>

#include <openssl/evp.h>

#include "tvcrypto.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the reading functions. */
enum {
  TVCRYPTO_OK = 0,
  TVCRYPTO_BAD_PASSPHRASE = 1,
  TVCRYPTO_NO_BLOB = 2,
  TVCRYPTO_FILE_ERROR = 3,
  TVCRYPTO_NOT_PROTECTED = 5,
  TVCRYPTO_BAD_ARGUMENT = 6, /* null state or output below 128 bytes */
  TVCRYPTO_NO_MEMORY = 7,
  TVCRYPTO_EOF = 8,
  TVCRYPTO_UNWRAP_FAILED = 9,
  TVCRYPTO_UNWRAP_AGAIN = 10
};

#define TVCRYPTO_UNIT 128 /* bytes per transform unit */
#define TVCRYPTO_HEADER_SIZE 120
#define TVCRYPTO_SLOT_SIZE 26
#define TVCRYPTO_KEY_BYTES 16
#define TVCRYPTO_IO_SIZE 65536
#define TVCRYPTO_MAX_KEY_SLOTS 1024 /* key list capacity (slots + header) */
#define TVCRYPTO_SIDE_SUFFIX ".tvk-meta"
#define TVCRYPTO_BYOK_KEY_TEXT 25
#define TVCRYPTO_BYOK_WRAPPED 6145
#define TVCRYPTO_BYOK_WRAPPED_MAX 6144

/* Opaque reading state. */
typedef struct tvcrypto_state tvcrypto_state;

/* External key service context, owned by its user. The callbacks fill the
 * NUL-terminated texts they are given (with their sizes). */
typedef struct tv_ear_byok {
  int32_t enabled;
  void* user;
  int (*fetch_key)(void* user, char* key_text, size_t key_size, char* wrapped, size_t wrapped_size);
  int (*unwrap_key)(void* user, const char* wrapped, char* key_text, size_t key_size, char* rewrapped,
                    size_t rewrapped_size);
  char key_text[TVCRYPTO_BYOK_KEY_TEXT]; /* base64 of the file key */
  uint64_t key_text_len;
  char wrapped_key[TVCRYPTO_BYOK_WRAPPED];
  uint64_t wrapped_key_len;
  char rewrapped_key[TVCRYPTO_BYOK_WRAPPED];
  uint64_t rewrapped_key_len;
} tv_ear_byok;

/* Encryption-side key material (file_encryption_init fills it). */
typedef struct tvcrypto_enc_state {
  const EVP_MD* md;
  uint8_t key_check[64]; /* H(salt, file key); the format stores 16 bytes */
  uint8_t locked_key[TVCRYPTO_KEY_BYTES];
  uint8_t salt[TVCRYPTO_KEY_BYTES];
  uint8_t file_key[TVCRYPTO_KEY_BYTES];
  EVP_CIPHER_CTX* ctx; /* AES-128-ECB encryption under the file key */
} tvcrypto_enc_state;

/* ---- reading files ---- */
tvcrypto_state* tvcrypto_file_decrypt_init(void);
/* Opens path, finds its blob (or the side file's) and opens the file key
 * with the passphrase. *err (may be null) gets the system error. */
int tvcrypto_file_decrypt_open(const char* passphrase, const char* path, tvcrypto_state* st, int* err);
/* Next plaintext bytes into out (size at least 128); *count 0 at the end. */
int tvcrypto_file_decrypt_some(tvcrypto_state* st, uint8_t* out, uint64_t out_size, uint64_t* count);
/* Moves the reading position (and the open file) to a multiple of 128, not
 * past the end. 1 otherwise. */
int tvcrypto_state_set_offset(tvcrypto_state* st, uint64_t offset);
const char* tvcrypto_file_decrypt_error(const tvcrypto_state* st);
tvcrypto_state* tvcrypto_file_decrypt_dupe(const tvcrypto_state* st);
void tvcrypto_file_decrypt_close(tvcrypto_state** st);
/* 0 when the file or its side file holds a valid blob, 3 on access
 * errors (*err set), 5 otherwise. */
int tvcrypto_file_is_protected(const char* path, int* err);
/* Parses the blob at the end of the state's open file. */
int tvcrypto_extract_blob(tvcrypto_state* st, const char* passphrase, int* err);
/* Parses the blob that ends buf and opens the file key. keys (may be null)
 * receives pointers to the locked keys (at most TVCRYPTO_MAX_KEY_SLOTS):
 * the key slots from the end of the blob towards the header, then the
 * header's own. With a null state only *header_pos is found. */
int tvcrypto_extract_blob_mem(tvcrypto_state* st, const uint8_t* buf, uint64_t len, const char* passphrase,
                              uint64_t* header_pos, const uint8_t** keys, int* key_count, int* matched);
int tvcrypto_extract_blob_mem_ex(tvcrypto_state* st, const uint8_t* buf, uint64_t len, const char* passphrase,
                                 uint64_t* header_pos, const uint8_t** keys, int* key_count, int* matched,
                                 int* hash_type);
int tvcrypto_get_blob_size(const uint8_t* buf, uint64_t len, uint64_t* blob_size, uint64_t* plain_size);
/* External-key header at the start of buf (after an optional 24-byte
 * "EarMagic" preamble). */
int tvcrypto_extract_byok_blob_mem(tvcrypto_state* st, const uint8_t* buf, uint64_t len, tv_ear_byok* byok,
                                   uint64_t* header_pos);

/* ---- reading memory ---- */
int tvcrypto_buf_decrypt_open(const char* passphrase, tv_ear_byok* byok, const uint8_t* buf, uint64_t len,
                              tvcrypto_state* st);
int tvcrypto_buf_decrypt_open_micro(const uint8_t* file_key, const uint8_t* iv, uint64_t plain_size,
                                    tvcrypto_state* st);
/* Decrypts the next part of the body given in memory; keep each call's
 * input within out_size + 65,536 bytes. */
int tvcrypto_buf_decrypt_some(tvcrypto_state* st, const uint8_t* in, uint64_t in_len, uint8_t* out,
                              uint64_t out_size, uint64_t* count);
int tvcrypto_buf_decrypt_true_size(const tvcrypto_state* st, uint64_t* size);
void tvcrypto_buf_decrypt_close(tvcrypto_state** st);

/* ---- keys and protection ---- */
int file_encryption_init(const char* passphrase, const uint8_t* salt, tvcrypto_enc_state* es,
                         const uint8_t* file_key);
int file_encryption_init_ex(const char* passphrase, int no_lock, const uint8_t* salt, tvcrypto_enc_state* es,
                            const uint8_t* file_key, int hash_type);
int lock_key(const char* passphrase, const uint8_t* salt, const uint8_t* file_key, uint8_t* locked,
             int hash_type);
void file_encryption_cleanup(tvcrypto_enc_state* es);
/* Block transform over whole units from the plaintext offset (a multiple
 * of 128). Encryption covers len rounded up to 128 (in and out must span
 * that) and returns it, -1 when the cipher fails; decryption covers whole
 * 16-byte blocks of len and returns 0, EINVAL when the cipher fails. */
int file_encrypt_block(EVP_CIPHER_CTX* ctx, const uint8_t* iv, uint64_t offset, const uint8_t* in,
                       uint8_t* out, uint32_t len);
int file_decrypt_block(EVP_CIPHER_CTX* ctx, const uint8_t* iv, uint64_t offset, const uint8_t* in,
                       uint8_t* out, uint32_t len);
/* 0 with the hash type that opened (1 MD5, 4 SHA-256), or -1. */
int file_extract_key(const char* passphrase, const uint8_t* salt, const uint8_t* locked, const uint8_t* check,
                     uint8_t* file_key);
int file_extract_key_ex(const char* passphrase, const uint8_t* salt, const uint8_t* locked,
                        const uint8_t* check, uint8_t* file_key, int* hash_type);
int file_byok_blob_extract_key(tv_ear_byok* byok, const uint8_t* salt, const uint8_t* check, int hash_type,
                               uint8_t* file_key);
/* Adds (new), replaces (remove + new) or removes (remove) a passphrase in
 * the blob held in blob[0..*blob_len); a new key slot needs 26 bytes of
 * room within blob_size (else 6). */
int tvcrypto_file_change_protection(const char* old_passphrase, const char* new_passphrase, int remove,
                                    uint8_t* blob, uint64_t* blob_len, uint64_t blob_size);

/* ---- external key context ---- */
int tv_ear_byok_is_enabled(const tv_ear_byok* b);
int tv_ear_byok_ear_key_base64_is_set(const tv_ear_byok* b);
int tv_ear_byok_key_is_set(const tv_ear_byok* b);
int tv_ear_byok_ciphertext_blob_is_set(const tv_ear_byok* b);
int tv_ear_byok_rewrapped_key_is_set(const tv_ear_byok* b);
int tv_ear_byok_get_key(tv_ear_byok* b);
int tv_ear_byok_unwrap_key(tv_ear_byok* b);
/* Writes the rewrapped key's length (16 bits) at offset 120 of header and
 * the key from offset 122; EBUFFER when header_size is too small. */
int tv_ear_byok_key_rotate(const tv_ear_byok* b, uint8_t* header, uint64_t header_size);
int tv_ear_byok_decode_base64_key_to_buf(const tv_ear_byok* b, uint8_t* buf, uint64_t size);

#ifdef __cplusplus
}
#endif

#endif /* TVCRYPTO_DEC_H */
