/*
 * Crypto helpers over OpenSSL: salted SHA-512 password digests (the gateway's
 * digest command and its basic-auth check), one-shot digests, the AES-GCM
 * wrappers that seal and open every protected packet, AES-CTR and CFB-C,
 * random bytes, secure zeroing and file checksums.
 * Threads: all re-entrant; a cipher context is used by one thread at a time.
 * Input: passwords from users, digests and salts from the configuration,
 * packets from peers (through the GCM wrappers), files (checksums).
 */
#include "tvcrypto.h"

#include "tv_errno.h"
#include "tv_log.h"
#include "tv_string.h"

#include <cpuid.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

// Turns OpenSSL's results into plain error numbers, with an optional error text from the digest
// and salt functions. A password is kept as two base64 texts, which the generate function makes
// and the verify function decodes again; both hash through tv_digest_hash. The AES wrappers create
// no context: the caller brings one that already holds cipher and key, and a call adds the IV, or
// for CFB-C the IV and a running mask. The checksum code picks its digest from
// tvcrypto_hash_methods by type number.
#define TVCRYPTO_SRC "tvcrypto/src/tvcrypto"

extern "C" {

const uint8_t tvcrypto_magic_1[4] = {0xB1, 0x0B, 0xB1, 0x0B};
const uint8_t tvcrypto_magic_2[4] = {0xB2, 0x0B, 0xB2, 0x0B};

// Indexed by hash type. Types 0 and 3 have no digest function, so md must be checked for null
// before it is called; type 3 still carries a magic.
const tvcrypto_hash_method tvcrypto_hash_methods[7] = {
    {nullptr, nullptr, 0},
    {EVP_md5, tvcrypto_magic_1, 16},
    {EVP_sha1, tvcrypto_magic_2, 20},
    {nullptr, tvcrypto_magic_2, 0},
    {EVP_sha256, tvcrypto_magic_2, 32},
    {EVP_sha384, tvcrypto_magic_2, 48},
    {EVP_sha512, tvcrypto_magic_2, 64},
};

}  // extern "C"

namespace {

/* Added to every mask byte after each CFB-C block. */
constexpr uint8_t CFBC_MASK_STEP = 0x9E;

constexpr size_t SHA512_BYTES = 64;
constexpr size_t CSUM_CHUNK = 65536;
// Equals 80 chunks of 65,536 bytes. Checksum mode 4 reads at most 80 chunks, so a file up to this
// size is still read whole.
constexpr uint64_t CSUM_SAMPLE_FLOOR = 5242880;

void clear_errtext(const char** errtext) {
  if (errtext) *errtext = nullptr;
}

uint32_t usec_now() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return (uint32_t)tv.tv_usec;
}

// CFB with a running mask. The register is encrypted and XORed with the mask to give the
// keystream, and the mask for the next block is derived from that keystream. Both directions run
// the cipher forwards, so ctx must be keyed for encryption. Bytes after the last whole 16-byte
// block are left untouched. The updated mask goes back to the caller, and the result points at the
// last ciphertext block, or at iv when no block was done.
const uint8_t* cfbc(const uint8_t* in, uint8_t* out, const uint8_t* iv, uint8_t* mask, uint32_t len,
                    EVP_CIPHER_CTX* ctx, bool encrypt) {
  uint8_t r[16], m[16];
  memcpy(r, iv, 16);
  memcpy(m, mask, 16);
  const uint8_t* last = iv;
  for (uint32_t off = 0; off + 16 <= len; off += 16) {
    int n = 0;
    if (EVP_EncryptUpdate(ctx, r, &n, r, 16) != 1 || n != 16) break;
    const uint8_t* c = encrypt ? out + off : in + off;
    /* Decrypting in place overwrites the ciphertext the register needs. */
    uint8_t cblk[16];
    if (!encrypt) memcpy(cblk, c, 16);
    for (int i = 0; i < 16; ++i) {
      uint8_t s = r[i] ^ m[i];
      out[off + i] = in[off + i] ^ s;
      // The sum wraps at 8 bits: a keystream byte of 0x70 gives 0x10E, so the next mask byte is
      // 0x0E.
      m[i] = (uint8_t)(s + CFBC_MASK_STEP);
    }
    // The ciphertext block feeds the register in both directions; that is what lets decryption
    // rebuild the same keystream. When encrypting, c points into out, which the loop above has
    // just filled.
    memcpy(r, encrypt ? c : cblk, 16);
    last = c;
  }
  memcpy(mask, m, 16);
  OPENSSL_cleanse(r, sizeof r);
  OPENSSL_cleanse(m, sizeof m);
  return last;
}

}  // namespace

extern "C" {

// Hashes data and then, if given, extra, as one message. The order is part of the result: password
// digests depend on the password coming first and the salt second. out needs room for the full
// digest of md.
int tv_digest_hash(const void* data, size_t len, const void* extra, size_t extra_len, const EVP_MD* md,
                   uint8_t* out, const char** errtext) {
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  clear_errtext(errtext);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return ENOMEM;
  int rc = 0;
  if (EVP_DigestInit_ex(ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx, data, len) != 1 ||
      (extra && extra_len && EVP_DigestUpdate(ctx, extra, extra_len) != 1) ||
      EVP_DigestFinal_ex(ctx, out, nullptr) != 1) {
    rc = EINVAL;
    unsigned long e;
    // Empties this thread's error queue, so that a later failure does not report an old cause. The
    // text kept is that of the last entry; it lies in OpenSSL's own buffer, must not be freed, and
    // is overwritten by the next such call.
    while ((e = ERR_get_error()) != 0)
      if (errtext) *errtext = ERR_error_string(e, nullptr);
  }
  EVP_MD_CTX_free(ctx);
  return rc;
}

// Makes a fresh random salt, hashes password plus salt and writes both as base64. The output texts
// are zeroed before the arguments are checked, so a refused call leaves empty strings rather than
// old values.
int tvcrypto_sha512_hash_generate(const void* password, size_t password_len, char* salt_text,
                                  size_t salt_size, char* hash_text, size_t hash_size, const char** errtext) {
  clear_errtext(errtext);
  if (salt_text && salt_size) memset(salt_text, 0, salt_size);
  if (hash_text && hash_size) memset(hash_text, 0, hash_size);
  if (!salt_text || !hash_text || !password || password_len == 0) return EINVAL;
  if (salt_size < TVCRYPTO_SALT_TEXT_SIZE || hash_size < TVCRYPTO_HASH_TEXT_SIZE) return EBUFFER;

  uint8_t salt[TVCRYPTO_SALT_BYTES], digest[SHA512_BYTES];
  int rc = 0;
  if (RAND_bytes(salt, sizeof salt) != 1) {
    if (errtext) *errtext = ERR_error_string(ERR_peek_error(), nullptr);
    rc = EINTERNAL1;
  }
  if (rc == 0) rc = tv_str_buf_to_base64(salt, sizeof salt, salt_text, salt_size);
  if (rc == 0) rc = tv_digest_hash(password, password_len, salt, sizeof salt, EVP_sha512(), digest, errtext);
  if (rc == 0) rc = tv_str_buf_to_base64(digest, sizeof digest, hash_text, hash_size);
  // A failure halfway could leave a salt without its hash. Both are cleared, so the caller sees a
  // complete pair or none.
  if (rc != 0) {
    memset(salt_text, 0, salt_size);
    memset(hash_text, 0, hash_size);
  }
  OPENSSL_cleanse(digest, sizeof digest);
  OPENSSL_cleanse(salt, sizeof salt);
  return rc;
}

// Decodes the stored hash and salt, repeats the digest and compares. A wrong password is not an
// error: the result is 0 and *match stays 0, so callers have to test both. A nonzero result means
// unusable arguments or a failed digest.
int tvcrypto_sha512_hash_verify(const void* password, size_t password_len, const char* hash_text,
                                size_t hash_len, const char* salt_text, size_t salt_len, int* match,
                                const char** errtext) {
  clear_errtext(errtext);
  if (!match) return EINVAL;
  *match = 0;
  // A password whose first byte is NUL counts as empty, whatever password_len says.
  if (!password || password_len == 0 || !*(const char*)password) return EINVAL;
  if (tv_str_is_blank(hash_text) || hash_len == 0) return EINVAL;
  if (salt_len < 23 || tv_str_is_blank(salt_text)) return EINVAL;

  uint8_t want[SHA512_BYTES], salt[TVCRYPTO_SALT_BYTES], got[SHA512_BYTES];
  size_t n = 0;
  int rc = tv_str_base64_to_buf(hash_text, hash_len, want, sizeof want, &n);
  // The decoded length must be exactly 64 bytes. A shorter text would leave the end of want unset,
  // and the comparison would read it.
  if (rc == 0 && n != sizeof want) rc = EINVAL;
  if (rc == 0) {
    rc = tv_str_base64_to_buf(salt_text, salt_len, salt, sizeof salt, &n);
    if (rc == 0 && n != sizeof salt) rc = EINVAL;
  }
  if (rc == 0) rc = tv_digest_hash(password, password_len, salt, sizeof salt, EVP_sha512(), got, errtext);
  /* Constant time: the comparison must not tell how many bytes matched. */
  if (rc == 0 && CRYPTO_memcmp(got, want, sizeof got) == 0) *match = 1;
  OPENSSL_cleanse(got, sizeof got);
  OPENSSL_cleanse(want, sizeof want);
  OPENSSL_cleanse(salt, sizeof salt);
  return rc;
}

// Writes raw salt bytes, not text. size must match TVCRYPTO_SALT_BYTES exactly; a larger buffer is
// refused as well.
int tvcrypto_sha512_generate_salt(uint8_t* out, size_t size, const char** errtext) {
  clear_errtext(errtext);
  if (!out) return EINVAL;
  if (size != TVCRYPTO_SALT_BYTES) return EBUFFER;
  memset(out, 0, size);
  if (RAND_bytes(out, (int)size) != 1) {
    if (errtext) *errtext = ERR_error_string(ERR_peek_error(), nullptr);
    return EINTERNAL1;
  }
  return 0;
}

// Fills out with len characters from the 62 letters and digits and adds no terminating NUL; a
// caller that wants a string has to add it.
int tvcrypto_sha512_salt_generate_insecure(char* out, size_t len, const char** errtext) {
  static const char salt_chars[] = "1234567890abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  clear_errtext(errtext);
  if (!out || len < 1 || len > 128) return EINVAL;
  uint8_t r[128];
  if (RAND_bytes(r, (int)len) != 1) {
    if (errtext) *errtext = ERR_error_string(ERR_peek_error(), nullptr);
    return EINTERNAL1;
  }
  // The remainder picks the character: a random byte of 250 gives 250 - 4 * 62 = 2, which is '3'.
  for (size_t i = 0; i < len; ++i) out[i] = salt_chars[r[i] % 62];
  OPENSSL_cleanse(r, sizeof r);
  return 0;
}

// Encrypts under the cipher and key already in ctx; the null arguments of the init call keep those
// and replace just the IV. With GCM an IV must not be used twice under one key, and that is up to
// the caller.
int aes_encrypt_gcm_aad(const uint8_t* in, uint8_t* out, const uint8_t* iv, const uint8_t* aad, uint8_t* tag,
                        uint32_t len, uint32_t aad_len, EVP_CIPHER_CTX* ctx) {
  int n = 0;
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) != 1) return EINVAL;
  // A null output tells OpenSSL that these bytes are authenticated but not encrypted. They have to
  // be given before the text.
  if (EVP_EncryptUpdate(ctx, nullptr, &n, aad, (int)aad_len) != 1) return EINVAL;
  if (len != 0 && EVP_EncryptUpdate(ctx, out, &n, in, (int)len) != 1) return EINVAL;
  if (EVP_EncryptFinal_ex(ctx, nullptr, &n) != 1) return EINVAL;
  // The tag exists only after the final call, so this order must stay.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, TVCRYPTO_GCM_TAG_BYTES, tag) != 1) return EINVAL;
  return 0;
}

// The counterpart of aes_encrypt_gcm_aad; aad must be the same bytes as on the sending side.
// Plaintext reaches out before the tag has been checked by the final call, so out must not be used
// unless the result is 0.
int aes_decrypt_gcm_aad(const uint8_t* in, uint8_t* out, const uint8_t* iv, const uint8_t* aad,
                        const uint8_t* tag, int32_t len, int32_t aad_len, EVP_CIPHER_CTX* ctx) {
  int n = 0;
  if (len < 0 || aad_len < 0) return EINVAL;
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) != 1) return EINVAL;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, TVCRYPTO_GCM_TAG_BYTES, const_cast<uint8_t*>(tag)) != 1)
    return EINVAL;
  if (EVP_DecryptUpdate(ctx, nullptr, &n, aad, aad_len) != 1) return EINVAL;
  if (len != 0 && EVP_DecryptUpdate(ctx, out, &n, in, len) != 1) return EINVAL;
  if (EVP_DecryptFinal_ex(ctx, nullptr, &n) != 1) return EINVAL;
  return 0;
}

int aes_encrypt_gcm(const uint8_t* in, uint8_t* out, const uint8_t* iv, uint8_t* tag, uint32_t len,
                    EVP_CIPHER_CTX* ctx) {
  int n = 0;
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) != 1 ||
      EVP_EncryptUpdate(ctx, out, &n, in, (int)len) != 1 || EVP_EncryptFinal_ex(ctx, nullptr, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, TVCRYPTO_GCM_TAG_BYTES, tag) != 1)
    return EINVAL;
  return 0;
}

int aes_decrypt_gcm(const uint8_t* in, uint8_t* out, const uint8_t* iv, const uint8_t* tag, int32_t len,
                    EVP_CIPHER_CTX* ctx) {
  int n = 0;
  if (len < 0) return EINVAL;
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, TVCRYPTO_GCM_TAG_BYTES, const_cast<uint8_t*>(tag)) !=
          1 ||
      EVP_DecryptUpdate(ctx, out, &n, in, len) != 1 || EVP_DecryptFinal_ex(ctx, nullptr, &n) != 1)
    return EINVAL;
  return 0;
}

// CTR turns the cipher into a keystream, so output and input have the same length and no padding
// is added. There is no tag: a 0 result says nothing about whether the data was changed.
int aes_encrypt_ctr(const uint8_t* in, uint8_t* out, const uint8_t* iv, uint32_t len, EVP_CIPHER_CTX* ctx) {
  int n = 0;
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) != 1 ||
      EVP_EncryptUpdate(ctx, out, &n, in, (int)len) != 1 || EVP_EncryptFinal_ex(ctx, out + n, &n) != 1)
    return EINVAL;
  return 0;
}

int aes_decrypt_ctr(const uint8_t* in, uint8_t* out, const uint8_t* iv, uint32_t len, EVP_CIPHER_CTX* ctx) {
  int n = 0;
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) != 1 ||
      EVP_DecryptUpdate(ctx, out, &n, in, (int)len) != 1 || EVP_DecryptFinal_ex(ctx, out + n, &n) != 1)
    return EINVAL;
  return 0;
}

const uint8_t* aes_encrypt_cfbc(const uint8_t* in, uint8_t* out, const uint8_t* iv, uint8_t* mask,
                                uint32_t len, EVP_CIPHER_CTX* ctx) {
  return cfbc(in, out, iv, mask, len, ctx, true);
}

// in and out may be the same buffer, because cfbc saves a ciphertext block before overwriting it.
// iv and mask must be those the encryption started from.
const uint8_t* aes_decrypt_cfbc(const uint8_t* in, uint8_t* out, const uint8_t* iv, uint8_t* mask,
                                uint32_t len, EVP_CIPHER_CTX* ctx) {
  return cfbc(in, out, iv, mask, len, ctx, false);
}

// Type 0 stands for MD5 here, as type 1 does. Types from 7 up give null, while type 3 gives an
// entry whose md is null.
const tvcrypto_hash_method* tvcrypto_method_for_hash(uint32_t type) {
  if (type == 0) return &tvcrypto_hash_methods[1];
  return type < 7 ? &tvcrypto_hash_methods[type] : nullptr;
}

int tvcrypto_calc_csum(int fd, uint64_t size, int mode, char* out, int* err) {
  return tvcrypto_calc_csum_ex(fd, size, mode, out, err, 1);
}

// Hashes the first size bytes of fd, or samples of them, and writes lower-case hex without a
// terminating NUL. out needs two characters per digest byte: 32 for MD5, 64 for SHA-256. The low
// byte of mode selects sampling: 4 reads at most 80 spread chunks, 2 skips size / 79 bytes between
// chunks, and other values read everything. The file position is moved.
int tvcrypto_calc_csum_ex(int fd, uint64_t size, int mode, char* out, int* err, uint32_t type) {
  auto fail = [err](int e) {
    if (err) *err = e;
    return -1;
  };
  uint8_t* work = static_cast<uint8_t*>(malloc(CSUM_CHUNK * 2));
  if (!work) {
    tv_log_msg(1, TVCRYPTO_SRC, __LINE__, "Checksum error: can't allocate workspace ");
    return fail(ENOMEM);
  }
  // Errors found from here on leave 32 '0' characters in out until a digest replaces them.
  memset(out, '0', 32);
  // Type 0 is refused here, unlike in tvcrypto_method_for_hash, because its table entry has no
  // digest.
  const tvcrypto_hash_method* m = type < 7 ? &tvcrypto_hash_methods[type] : nullptr;
  if (!m || !m->md) {
    free(work);
    tv_log_msg(1, TVCRYPTO_SRC, __LINE__, "Checksum error: invalid hash type: %d", (int)type);
    return fail(EINVAL);
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) {
    free(work);
    return fail(ENOMEM);
  }
  int rc = 0;
  if (EVP_DigestInit_ex(ctx, m->md(), nullptr) != 1) {
    rc = fail(EINVAL);
    goto done;
  }
  if (lseek(fd, 0, SEEK_SET) < 0) {
    int e = errno;
    tv_log_msg(1, TVCRYPTO_SRC, __LINE__, "Checksum error: can't seek to beginning of file (error=%d)", e);
    rc = fail(e);
    goto done;
  }
  {
    // These variables sit in a block of their own because C++ does not allow the gotos above to
    // jump past initialisations in the same scope. For mode 4 and a size of 10,485,760 the stride
    // is 5,242,880 / 79 = 66,365, so chunks start 131,901 bytes apart.
    bool mode4 = (mode & 0xFF) == 4;
    uint64_t stride = 0;
    if (mode4 && size > CSUM_SAMPLE_FLOOR)
      stride = (size - CSUM_SAMPLE_FLOOR) / 79;
    else if ((mode & 0xFF) == 2)
      stride = size / 79;
    uint64_t pos = 0;
    unsigned chunks = 0;
    while (pos < size && !(mode4 && chunks == 80)) {
      size_t want = (size_t)(size - pos < CSUM_CHUNK ? size - pos : CSUM_CHUNK);
      size_t got = 0;
      // read may return less than asked for, so a chunk is collected until it is full or the file
      // ends. Interrupted reads are repeated.
      while (got < want) {
        ssize_t r = read(fd, work + got, want - got);
        if (r < 0) {
          if (errno == EINTR) continue;
          int e = errno;
          tv_log_msg(1, TVCRYPTO_SRC, __LINE__, "Checksum error: can't read file (error=%d)", e);
          rc = fail(e);
          goto done;
        }
        if (r == 0) break;
        got += (size_t)r;
      }
      if (EVP_DigestUpdate(ctx, work, got) != 1) {
        rc = fail(EINVAL);
        goto done;
      }
      ++chunks;
      uint64_t end = pos + got;
      // A file shorter than size is logged but is not a failure: the digest covers what was read
      // and the result stays 0.
      if (got < want) {
        tv_log_msg(1, TVCRYPTO_SRC, __LINE__,
                   "Checksum calculation error: requested size is larger than the file "
                   "%llu>%llu",
                   (unsigned long long)size, (unsigned long long)end);
        break;
      }
      uint64_t next = end;
      if (stride) {
        next = end + stride;
        // A skip past the end becomes a last chunk that ends exactly at size, if a whole chunk
        // still fits. Otherwise reading goes straight on: with size 7,900,000 in mode 2, a chunk
        // ending at 7,845,728 leaves 54,272 bytes, which are read next.
        if (next > size) next = end + CSUM_CHUNK <= size ? size - CSUM_CHUNK : end;
        if (next != end && lseek(fd, (off_t)next, SEEK_SET) < 0) {
          int e = errno;
          tv_log_msg(1, TVCRYPTO_SRC, __LINE__, "Checksum error: can't seek to %llu (error=%d)",
                     (unsigned long long)next, e);
          rc = fail(e);
          goto done;
        }
      }
      pos = next;
    }
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned dlen = 0;
    if (EVP_DigestFinal_ex(ctx, digest, &dlen) != 1) {
      rc = fail(EINVAL);
      goto done;
    }
    for (unsigned i = 0; i < dlen; ++i) {
      out[2 * i] = tv_str_hex_lc_chars[digest[i] >> 4];
      out[2 * i + 1] = tv_str_hex_lc_chars[digest[i] & 0x0F];
    }
  }
done:
  EVP_MD_CTX_free(ctx);
  free(work);
  return rc;
}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
// again.
void tvcrypto_secure_zero(void* buf, size_t len) {
  if (buf && len) OPENSSL_cleanse(buf, len);
}

// buf must come from malloc, and len should cover all that was secret in it, since no more than
// len bytes are wiped.
void tvcrypto_secure_free(void* buf, size_t len) {
  tvcrypto_secure_zero(buf, len);
  free(buf);
}

// CPUID leaf 1 reports AES instructions in bit 25 of ECX. A processor without that leaf counts as
// having none.
int tvcrypto_has_aesni(void) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
  return (c >> 25) & 1;
}

// The last argument of RAND_add is an entropy estimate in bytes. Half the length is claimed,
// rounded down: 9 bytes count as 4. Without data, the microsecond clock is mixed in and counted as
// 2.
void tvcrypto_seed_random(const void* data, int len) {
  if (len > 0 && data) {
    RAND_add(data, len, (double)(len / 2));
    return;
  }
  uint32_t us = usec_now();
  RAND_add(&us, sizeof us, 2.0);
}

// Returns 1 in every case and blocks until the generator delivers. A null buffer or a count below
// 1 also gives 1, with nothing written.
int tvcrypto_generate_random_bytes(void* buf, int count) {
  /* The generator refuses negative counts forever: do not retry those. */
  if (!buf || count <= 0) return 1;
  while (RAND_bytes(static_cast<unsigned char*>(buf), count) != 1) {
    while (RAND_status() != 1) {
      // One round credits 13 * 2.49145, about 32.4 bytes of entropy, and pauses a millisecond
      // between samples so that the clock value changes.
      for (int i = 0; i < 13; ++i) {
        uint32_t us = usec_now();
        RAND_add(&us, sizeof us, 2.49145);
        struct timespec ms = {0, 1000000};
        nanosleep(&ms, nullptr);
      }
    }
  }
  return 1;
}

// The caller owns *out and releases it with tvcrypto_destroy_random_bytes. Size 0 still allocates
// one byte, so success comes with a non-null pointer.
int tvcrypto_create_random_bytes(uint8_t** out, int size) {
  if (!out || size < 0) return EINVAL;
  *out = static_cast<uint8_t*>(malloc(size ? (size_t)size : 1));
  if (!*out) return ENOMEM;
  tvcrypto_generate_random_bytes(*out, size);
  return 0;
}

void tvcrypto_destroy_random_bytes(uint8_t* buf, int size) {
  if (buf && size > 0) OPENSSL_cleanse(buf, (size_t)size);
  free(buf);
}

}  // extern "C"
