// Keys of the encrypted file format: derivation and locking of the file
// key, the per-unit block transform, the encryption-side set-up, changes
// of passphrase protection, and the external key service context.
//
// No shared state but a once-per-process log flag; any thread. Blobs
// passed to tvcrypto_file_change_protection come from files and are
// parsed by the bounded walker of the reading side first. Key material is
// cleansed from the stack before returning.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "tv_errno.h"
#include "tv_log.h"
#include "tv_string.h"
#include "tvcrypto_dec.h"
#include "tvcrypto_dec_internal.h"

namespace {

constexpr const char kSource[] = "tvcrypto/src/tvcrypto_filekey";
constexpr int kHashMd5 = 1;
constexpr int kHashSha256 = 4;
std::atomic<bool> g_unaligned_logged{false};

// Returns null both for a type with no entry and for an entry without a digest, so callers must
// test the result before hashing.
const EVP_MD* digest_of(int hash_type) {
  const tvcrypto_hash_method* m = tvcrypto_method_for_hash(static_cast<uint32_t>(hash_type));
  return (m != nullptr && m->md != nullptr) ? m->md() : nullptr;
}

// AES-128-ECB of one 16-byte block, padding off.
int ecb_block(const uint8_t* key, const uint8_t* in, uint8_t* out, bool encrypt) {
  // The context lives for this one call. Failures other than its allocation come back as EINVAL.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return ENOMEM;
  int rc = EINVAL;
  int n = 0;
  // Padding has to be off for decryption: with it on, OpenSSL holds back the last block,
  // EVP_CipherUpdate would report 0 bytes and the n == 16 test would fail. With it off the single
  // update yields the whole block and no final call is needed.
  if (EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_CipherUpdate(ctx, out, &n, in, 16) == 1 && n == 16) {
    rc = 0;
  }
  EVP_CIPHER_CTX_free(ctx);
  return rc;
}

// First 16 bytes of H(a || b) into out16.
int digest16(const uint8_t* a, size_t alen, const void* b, size_t blen, const EVP_MD* md, uint8_t* out16) {
  // The digest may be longer than 16 bytes, so it goes to a scratch buffer of the largest size and
  // out16 receives only the start. On failure out16 is left unwritten. The scratch is wiped
  // because its first bytes can be a key that locks the file key.
  uint8_t full[EVP_MAX_MD_SIZE];
  const int rc = tv_digest_hash(a, alen, b, blen, md, full, nullptr);
  if (rc == 0) memcpy(out16, full, 16);
  OPENSSL_cleanse(full, sizeof(full));
  return rc;
}

// Tries one hash type: opens locked into file_key and checks it.
bool try_open(const char* passphrase, const uint8_t* salt, const uint8_t* locked, const uint8_t* check,
              uint8_t* file_key, const EVP_MD* md) {
  uint8_t lock[16];
  uint8_t fk[16];
  uint8_t got[16];
  // A null passphrase counts as the empty one, as in lock_key, so a key locked with null opens
  // with either.
  const char* pass = passphrase != nullptr ? passphrase : "";
  // Each step feeds the next: H(salt || passphrase) gives the lock key, which decrypts the locked
  // file key, and H(salt || file key) must then match the stored check value in its first 16
  // bytes. A wrong passphrase still decrypts to 16 bytes, so only this last comparison tells it
  // from the right one.
  bool ok = digest16(salt, 16, pass, strlen(pass), md, lock) == 0 &&
            ecb_block(lock, locked, fk, false) == 0 && digest16(salt, 16, fk, 16, md, got) == 0 &&
            CRYPTO_memcmp(got, check, 16) == 0;
  // file_key is written only on a match, so the caller can try another digest with the same
  // buffer.
  if (ok) memcpy(file_key, fk, 16);
  OPENSSL_cleanse(lock, sizeof(lock));
  OPENSSL_cleanse(fk, sizeof(fk));
  return ok;
}

// One unit's register: IV bytes 0..7 XOR the unit number, then IV 8..15.
void unit_register(const uint8_t* iv, uint64_t unit, uint8_t* r) {
  memcpy(r, iv, 16);
  // The unit number is XORed in with its highest byte first. Unit 0x0102 changes only r[6] (by
  // 0x01) and r[7] (by 0x02), and unit 0 leaves the IV as it is.
  for (int i = 0; i < 8; ++i) r[i] ^= static_cast<uint8_t>(unit >> (56 - 8 * i));
}

// aes_*_cfbc stop at a block the cipher refuses and still return the last
// block done: a unit went through only if that is its last whole block.
bool unit_done(const uint8_t* last, const uint8_t* blocks, const uint8_t* r, uint32_t n) {
  // blocks is the ciphertext in both directions: the output when encrypting, the input when
  // decrypting. For n = 40 there are two whole blocks, so the pointer must be blocks + 16. Below
  // 16 bytes there is no whole block and the register itself is expected.
  return last == (n < 16 ? r : blocks + (n / 16 - 1) * 16);
}

// An all-zero key marks a free slot: tvcrypto_file_change_protection zeroes a removed key and
// later reuses such a slot for a new one.
bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

}  // namespace

// The null argument selects OpenSSL's default library context.
bool tvcrypto_fips_mode(void) { return EVP_default_properties_is_fips_enabled(nullptr) == 1; }

extern "C" {

// The reverse of try_open: the same lock key, H(salt || passphrase) cut to 16 bytes, encrypts the
// file key. Both must derive it alike or locked keys no longer open. Returns 0, ENOMEM or EINVAL.
int lock_key(const char* passphrase, const uint8_t* salt, const uint8_t* file_key, uint8_t* locked,
             int hash_type) {
  if (salt == nullptr || file_key == nullptr || locked == nullptr) return EINVAL;
  const EVP_MD* md = digest_of(hash_type);
  int rc = EINVAL;
  if (md != nullptr) {
    const char* pass = passphrase != nullptr ? passphrase : "";
    uint8_t lock[16];
    rc = digest16(salt, 16, pass, strlen(pass), md, lock);
    if (rc == 0) rc = ecb_block(lock, file_key, locked, true);
    // Digest failures can carry other codes; they are folded into EINVAL so that callers meet just
    // the two error values.
    if (rc != 0 && rc != ENOMEM) rc = EINVAL;
    OPENSSL_cleanse(lock, sizeof(lock));
  }
  unsigned long e;
  // Empties the calling thread's OpenSSL error queue, on success too, so entries left by earlier
  // calls are also logged here under this name.
  while ((e = ERR_get_error()) != 0) {
    char text[256];
    ERR_error_string_n(e, text, sizeof(text));
    tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "%s: %s", "lock_key", text);
  }
  return rc;
}

// On success es owns a cipher context and holds the file key in the clear, so the caller must end
// with file_encryption_cleanup. A null file_key asks for a random one. With no_lock set, the
// passphrase is not used and locked_key stays zero.
int file_encryption_init_ex(const char* passphrase, int no_lock, const uint8_t* salt, tvcrypto_enc_state* es,
                            const uint8_t* file_key, int hash_type) {
  if (salt == nullptr || es == nullptr) return EINVAL;
  // Type 0 stands for MD5, the same reading tvcrypto_file_change_protection gives a zero type in
  // the header.
  if (hash_type == 0) hash_type = kHashMd5;
  if (hash_type < 0 || hash_type > 6) return EINVAL;
  const EVP_MD* md = digest_of(hash_type);
  if (md == nullptr) return EINVAL;
  // Arguments are checked before this point, so a refused call leaves es as it was. The old
  // contents are overwritten without being freed: es must not still own a context from an earlier
  // set-up.
  memset(es, 0, sizeof(*es));
  es->md = md;
  if (file_key != nullptr) {
    memcpy(es->file_key, file_key, 16);
  } else {
    tvcrypto_generate_random_bytes(es->file_key, 16);
  }
  es->ctx = EVP_CIPHER_CTX_new();
  if (es->ctx == nullptr) {
    file_encryption_cleanup(es);  // the file key must not outlive the failure
    return ENOMEM;
  }
  if (EVP_EncryptInit_ex(es->ctx, EVP_aes_128_ecb(), nullptr, es->file_key, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(es->ctx, 0) != 1) {
    file_encryption_cleanup(es);
    return ENOMEM;
  }
  memcpy(es->salt, salt, 16);
  // The check value is the whole digest of salt and file key, not cut to 16 bytes. The passphrase
  // path later compares its first 16 bytes, the external key path up to 32.
  int rc = tv_digest_hash(es->salt, 16, es->file_key, 16, md, es->key_check, nullptr);
  if (rc == 0 && !no_lock) rc = lock_key(passphrase, es->salt, es->file_key, es->locked_key, hash_type);
  if (rc != 0) file_encryption_cleanup(es);
  return rc;
}

int file_encryption_init(const char* passphrase, const uint8_t* salt, tvcrypto_enc_state* es,
                         const uint8_t* file_key) {
  // The short form always locks the key and uses SHA-256.
  return file_encryption_init_ex(passphrase, 0, salt, es, file_key, kHashSha256);
}

void file_encryption_cleanup(tvcrypto_enc_state* es) {
  if (es == nullptr) return;
  // Freeing a null context is allowed, and the pointer is reset, so this also serves half-finished
  // set-ups and repeated calls. Salt, check value and locked key are kept.
  EVP_CIPHER_CTX_free(es->ctx);
  es->ctx = nullptr;
  OPENSSL_cleanse(es->file_key, sizeof(es->file_key));
}

// The mask starts at zero for every unit; the step constant of the mask
// chain is the one aes_encrypt_cfbc/aes_decrypt_cfbc use.
int file_encrypt_block(EVP_CIPHER_CTX* ctx, const uint8_t* iv, uint64_t offset, const uint8_t* in,
                       uint8_t* out, uint32_t len) {
  if (ctx == nullptr || iv == nullptr || in == nullptr || out == nullptr) return -1;
  // Encryption works on whole units: a len one byte over a unit covers two. in must be readable
  // and out writable for the rounded size, which is also the return value; a len of 0 gives 0.
  const uint32_t covered = (len + TVCRYPTO_UNIT - 1) / TVCRYPTO_UNIT * TVCRYPTO_UNIT;
  // The remainder is dropped, so offset should be the start of a unit. The unit number must be the
  // same when decrypting, as it goes into the register.
  uint64_t unit = offset / TVCRYPTO_UNIT;
  for (uint32_t pos = 0; pos < covered; pos += TVCRYPTO_UNIT, ++unit) {
    uint8_t r[16];
    uint8_t mask[16] = {};
    unit_register(iv, unit, r);
    const uint8_t* last = aes_encrypt_cfbc(in + pos, out + pos, r, mask, TVCRYPTO_UNIT, ctx);
    // Units finished before the failure are already in out, so the output is unusable as a whole
    // after -1.
    if (!unit_done(last, out + pos, r, TVCRYPTO_UNIT)) return -1;
  }
  return static_cast<int>(covered);
}

// Returns 0 or an errno value, not a byte count as file_encrypt_block does. Register and mask
// start afresh for each unit, so reading can begin at any unit boundary without the data before
// it.
int file_decrypt_block(EVP_CIPHER_CTX* ctx, const uint8_t* iv, uint64_t offset, const uint8_t* in,
                       uint8_t* out, uint32_t len) {
  if (ctx == nullptr || iv == nullptr || in == nullptr || out == nullptr) return EINVAL;
  const bool unaligned = reinterpret_cast<uintptr_t>(in) % 8 != 0;
  // The exchange runs only for unaligned input and returns the former value, so just one thread in
  // the process logs the message.
  if (unaligned && !g_unaligned_logged.exchange(true)) {
    tv_log_msg(TV_LOG_INFO, kSource, __LINE__, "Efficiency warning: non-aligned decryption");
  }
  uint64_t unit = offset / TVCRYPTO_UNIT;
  for (uint32_t pos = 0; pos < len; pos += TVCRYPTO_UNIT, ++unit) {
    // Unlike encryption, the last unit may be short. For len = TVCRYPTO_UNIT + 20 the second round
    // has n = 20: one whole block and a tail of 4 bytes.
    const uint32_t n = len - pos < TVCRYPTO_UNIT ? len - pos : TVCRYPTO_UNIT;
    uint8_t r[16];
    uint8_t mask[16] = {};
    unit_register(iv, unit, r);
    alignas(8) uint8_t copy[TVCRYPTO_UNIT];
    const uint8_t* src = in + pos;
    // Unaligned input is decrypted from an aligned copy. The check below must be given src, not in
    // + pos, because the returned pointer lies in the buffer the cipher actually read.
    if (unaligned) {
      memcpy(copy, in + pos, n);
      src = copy;
    }
    const uint8_t* last = aes_decrypt_cfbc(src, out + pos, r, mask, n, ctx);
    if (!unit_done(last, src, r, n)) return EINVAL;
  }
  return 0;
}

int file_extract_key_ex(const char* passphrase, const uint8_t* salt, const uint8_t* locked,
                        const uint8_t* check, uint8_t* file_key, int* hash_type) {
  if (salt == nullptr || locked == nullptr || check == nullptr || file_key == nullptr) return -1;
  int found = 0;
  // The digest is found by trying, since the caller does not name it. MD5 is skipped in FIPS mode,
  // so a key locked with it then fails just as with a wrong passphrase.
  if (!tvcrypto_fips_mode() && try_open(passphrase, salt, locked, check, file_key, EVP_md5())) {
    found = kHashMd5;
  } else if (try_open(passphrase, salt, locked, check, file_key, EVP_sha256())) {
    found = kHashSha256;
  }
  if (found == 0) return -1;
  // Reports 1 for MD5 or 4 for SHA-256; on failure the caller's variable is not written.
  if (hash_type != nullptr) *hash_type = found;
  return 0;
}

int file_extract_key(const char* passphrase, const uint8_t* salt, const uint8_t* locked, const uint8_t* check,
                     uint8_t* file_key) {
  return file_extract_key_ex(passphrase, salt, locked, check, file_key, nullptr);
}

int file_byok_blob_extract_key(tv_ear_byok* byok, const uint8_t* salt, const uint8_t* check, int hash_type,
                               uint8_t* file_key) {
  if (byok == nullptr || salt == nullptr || check == nullptr || file_key == nullptr) {
    return TVCRYPTO_UNWRAP_FAILED;
  }
  const int rc = tv_ear_byok_unwrap_key(byok);
  // EAGAIN from the key service gets its own result, so callers can tell a key that is not ready
  // yet from a refused one.
  if (rc == EAGAIN) return TVCRYPTO_UNWRAP_AGAIN;
  if (rc != 0) return TVCRYPTO_UNWRAP_FAILED;
  // Larger than the 16-byte key because the decoder refuses buffers under 19 bytes. When it fails
  // after writing, it wipes the buffer itself, so the early return leaves no key here.
  uint8_t key[32];
  if (tv_ear_byok_decode_base64_key_to_buf(byok, key, sizeof(key)) != 0) return TVCRYPTO_UNWRAP_FAILED;
  const tvcrypto_hash_method* m = tvcrypto_method_for_hash(static_cast<uint32_t>(hash_type));
  uint8_t digest[EVP_MAX_MD_SIZE];
  int result = TVCRYPTO_UNWRAP_FAILED;
  if (m != nullptr && m->md != nullptr && tv_digest_hash(salt, 16, key, 16, m->md(), digest, nullptr) == 0) {
    // Compares the full digest up to 32 bytes, where a passphrase check uses 16: a size of 16
    // compares 16, a size of 64 compares 32. check must hold that many bytes.
    const size_t n = m->size < 32 ? m->size : 32;
    if (CRYPTO_memcmp(digest, check, n) == 0) {
      memcpy(file_key, key, 16);
      result = 0;
    }
  }
  OPENSSL_cleanse(key, sizeof(key));
  OPENSSL_cleanse(digest, sizeof(digest));
  return result;
}

// Only the locked copies of the file key change, never the file key, so the encrypted body stays
// valid. remove alone clears the slot the old passphrase opened, a new passphrase alone adds a
// slot, and both together replace that slot in place.
int tvcrypto_file_change_protection(const char* old_passphrase, const char* new_passphrase, int remove,
                                    uint8_t* blob, uint64_t* blob_len, uint64_t blob_size) {
  if (blob == nullptr || blob_len == nullptr || *blob_len > blob_size) return TVCRYPTO_BAD_ARGUMENT;
  tvcrypto_state* st = tvcrypto_file_decrypt_init();
  if (st == nullptr) return TVCRYPTO_NO_MEMORY;
  std::vector<const uint8_t*> keys(TVCRYPTO_MAX_KEY_SLOTS);
  uint64_t header_pos = 0;
  int count = 0;
  int matched = -1;
  int opened_type = 0;
  int rc = tvcrypto_extract_blob_mem_ex(st, blob, *blob_len, old_passphrase, &header_pos, keys.data(), &count,
                                        &matched, &opened_type);
  uint8_t locked[16];
  // The new key is locked before the blob is touched: a refused change
  // leaves the blob as it was.
  if (rc == 0 && new_passphrase != nullptr &&
      lock_key(new_passphrase, st->salt, st->file_key, locked, opened_type) != 0) {
    rc = TVCRYPTO_NO_MEMORY;
  }
  // With neither a removal nor a new passphrase, the call only tests whether the old passphrase
  // opens the blob.
  if (rc == 0 && (remove || new_passphrase != nullptr)) {
    uint8_t* header = blob + header_pos;
    // The type is stored high byte first: bytes 0x00 0x04 give 4. It selects the magic of an
    // appended slot below.
    int slot_type = (header[104] << 8) | header[105];
    if (slot_type == 0) slot_type = kHashMd5;
    // The key list points into blob; these casts write where it points.
    uint8_t* target = remove ? const_cast<uint8_t*>(keys[matched]) : nullptr;
    if (new_passphrase != nullptr && target == nullptr) {
      // A cleared slot is reused before the blob grows.
      for (int i = 0; i < count && target == nullptr; ++i) {
        if (all_zero(keys[i], TVCRYPTO_KEY_BYTES)) target = const_cast<uint8_t*>(keys[i]);
      }
      if (target == nullptr) {
        // Checked before anything is written: without room for another slot, blob and *blob_len
        // stay unchanged.
        if (*blob_len + TVCRYPTO_SLOT_SIZE > blob_size) {
          rc = TVCRYPTO_BAD_ARGUMENT;
        } else {
          uint8_t* slot = blob + *blob_len;
          memset(slot, 0, TVCRYPTO_SLOT_SIZE);
          slot[17] = 1;
          slot[18] = 0x81;
          slot[19] = 0x07;
          slot[20] = 0x80;
          slot[21] = TVCRYPTO_SLOT_SIZE;
          memcpy(slot + 22, slot_type == kHashMd5 ? tvcrypto_magic_1 : tvcrypto_magic_2, 4);
          target = slot;
          *blob_len += TVCRYPTO_SLOT_SIZE;
        }
      }
    }
    // Reached with rc 0, target is set: a new passphrase has found, appended or taken over a slot,
    // and without one remove must be true.
    if (rc == 0) {
      header[110] = 0;
      header[111] = 1;  // passphrase keys from now on
      if (new_passphrase != nullptr) {
        memcpy(target, locked, TVCRYPTO_KEY_BYTES);
      } else {
        memset(target, 0, TVCRYPTO_KEY_BYTES);
      }
    }
  }
  OPENSSL_cleanse(locked, sizeof(locked));
  tvcrypto_file_decrypt_close(&st);
  return rc;
}

int tv_ear_byok_is_enabled(const tv_ear_byok* b) { return b != nullptr ? b->enabled : 0; }

// Needs both text and length, so tv_ear_byok_unwrap_key can invalidate a key by zeroing the length
// alone.
int tv_ear_byok_ear_key_base64_is_set(const tv_ear_byok* b) {
  return b != nullptr && b->key_text[0] != '\0' && b->key_text_len != 0;
}

int tv_ear_byok_ciphertext_blob_is_set(const tv_ear_byok* b) {
  return b != nullptr && b->wrapped_key[0] != '\0' && b->wrapped_key_len != 0;
}

int tv_ear_byok_key_is_set(const tv_ear_byok* b) {
  return tv_ear_byok_ear_key_base64_is_set(b) && tv_ear_byok_ciphertext_blob_is_set(b);
}

int tv_ear_byok_rewrapped_key_is_set(const tv_ear_byok* b) {
  return b != nullptr && b->rewrapped_key[0] != '\0' && b->rewrapped_key_len != 0;
}

int tv_ear_byok_get_key(tv_ear_byok* b) {
  if (b == nullptr) return EINVAL;
  // A complete pair of plain and wrapped key is kept and the service is not asked again; if either
  // is missing, both are fetched.
  if (tv_ear_byok_key_is_set(b)) return 0;
  if (b->fetch_key == nullptr) return EINVAL;
  const int rc =
      b->fetch_key(b->user, b->key_text, sizeof(b->key_text), b->wrapped_key, sizeof(b->wrapped_key));
  if (rc != 0) return rc;
  // The callback may have filled the buffers to the last byte, so the terminators are forced
  // before strlen runs over them.
  b->key_text[sizeof(b->key_text) - 1] = '\0';
  b->wrapped_key[sizeof(b->wrapped_key) - 1] = '\0';
  b->key_text_len = strlen(b->key_text);
  b->wrapped_key_len = strlen(b->wrapped_key);
  return 0;
}

int tv_ear_byok_unwrap_key(tv_ear_byok* b) {
  if (b == nullptr || !tv_ear_byok_ciphertext_blob_is_set(b) || b->unwrap_key == nullptr) return EINVAL;
  // Old keys are wiped and their lengths zeroed before the service is called. If the call fails,
  // the key therefore counts as unset, even if the callback wrote part of it, and no earlier key
  // is used by mistake.
  if (tv_ear_byok_ear_key_base64_is_set(b)) OPENSSL_cleanse(b->key_text, sizeof(b->key_text));
  if (tv_ear_byok_rewrapped_key_is_set(b)) OPENSSL_cleanse(b->rewrapped_key, sizeof(b->rewrapped_key));
  b->key_text_len = 0;
  b->rewrapped_key_len = 0;
  const int rc = b->unwrap_key(b->user, b->wrapped_key, b->key_text, sizeof(b->key_text), b->rewrapped_key,
                               sizeof(b->rewrapped_key));
  // The callback's code is passed on unchanged; file_byok_blob_extract_key relies on this to see
  // EAGAIN.
  if (rc != 0) return rc;
  b->key_text[sizeof(b->key_text) - 1] = '\0';
  b->rewrapped_key[sizeof(b->rewrapped_key) - 1] = '\0';
  b->key_text_len = strlen(b->key_text);
  b->rewrapped_key_len = strlen(b->rewrapped_key);
  return 0;
}

int tv_ear_byok_key_rotate(const tv_ear_byok* b, uint8_t* header, uint64_t header_size) {
  if (b == nullptr || header == nullptr) return EINVAL;
  const uint64_t len = b->rewrapped_key_len;
  if (len > TVCRYPTO_BYOK_WRAPPED_MAX) return EINVAL;
  // The header needs 122 bytes plus the key text: 300 bytes of text need 422.
  if (header_size < 122 + len) return EBUFFER;
  // The length is stored high byte first: 300 is 0x012C, giving 0x01 and 0x2C. The text follows
  // without a terminator, and bytes left from a longer earlier key are not cleared, so readers
  // must go by the length.
  header[120] = static_cast<uint8_t>(len >> 8);
  header[121] = static_cast<uint8_t>(len);
  memcpy(header + 122, b->rewrapped_key, len);
  return 0;
}

int tv_ear_byok_decode_base64_key_to_buf(const tv_ear_byok* b, uint8_t* buf, uint64_t size) {
  if (b == nullptr || buf == nullptr || !tv_ear_byok_ear_key_base64_is_set(b)) return EINVAL;
  if (size < 19) return EBUFFER;
  size_t decoded = 0;
  int rc = tv_str_base64_to_buf(b->key_text, b->key_text_len, buf, size, &decoded);
  // Only a text that decodes to exactly 16 bytes, the size of an AES-128 key, is accepted.
  if (rc == 0 && decoded != 16) rc = EINVAL;
  // The decoder may have written part of the key before it refused.
  if (rc != 0) OPENSSL_cleanse(buf, size);
  return rc;
}

}  // extern "C"
