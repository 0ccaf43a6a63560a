// Fuzz target: the reading side of the encrypted file format. The first byte
// chooses how the rest is used: with bit 0 clear the rest is the buffer as it
// stands (a hostile body and blob); with bit 0 set it describes a file that
// is encrypted here (plaintext length, key slots) followed by (offset, xor)
// edits applied to it. Every buffer is then parsed, opened and decrypted from
// memory in pieces whose sizes come from bits of the first byte, read as a
// file, given a new passphrase, and read as an external-key header. An
// unedited file must read back as its plaintext; whatever the input, a read
// never delivers more than the plaintext size.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../tvcrypto/tests/encrypted_header.h"
#include "fuzz_log.h"
#include "tv_string.h"
#include "tvcrypto_dec.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char kPass[] = "pw";

// [body][header][slots] for the plaintext, opened by "pw" and by "pw1".."pwN".
Bytes encrypt(const Bytes& plain, int slots, int hash_type) {
  const uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const uint8_t key[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                           0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
  const uint8_t iv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  tvcrypto_enc_state es;
  if (file_encryption_init_ex(kPass, 0, salt, &es, key, hash_type) != 0) abort();
  Bytes padded(plain);
  padded.resize((plain.size() + 127) / 128 * 128, 0);
  Bytes out(padded.size());
  if (!padded.empty())
    file_encrypt_block(es.ctx, iv, 0, padded.data(), out.data(), static_cast<uint32_t>(padded.size()));
  out.resize(plain.size());
  const size_t h0 = out.size();
  out.resize(h0 + TVCRYPTO_HEADER_SIZE, 0);
  WriteMainHeader(out.data() + h0, plain.size(), iv, salt, es, hash_type);
  file_encryption_cleanup(&es);
  Bytes blob(out.begin() + static_cast<long>(h0), out.end());
  for (int i = 0; i < slots; ++i) {
    const std::string pass = "pw" + std::to_string(i + 1);
    uint64_t len = blob.size();
    blob.resize(len + TVCRYPTO_SLOT_SIZE);
    if (tvcrypto_file_change_protection(kPass, pass.c_str(), 0, blob.data(), &len, blob.size()) != 0) abort();
    blob.resize(len);
  }
  out.resize(h0);
  out.insert(out.end(), blob.begin(), blob.end());
  return out;
}

// Decrypts a buffer that ends with its blob; the body's first bytes are
// given in up to 64 pieces of `piece` bytes, then the kept tail finishes it.
bool read_memory(const Bytes& buf, const char* pass, uint64_t piece, uint64_t out_size, Bytes* plain) {
  tvcrypto_state* st = tvcrypto_file_decrypt_init();
  if (st == nullptr) abort();
  bool ok = false;
  uint64_t pos = 0;
  uint64_t plain_size = 0;
  if (tvcrypto_buf_decrypt_open(pass, nullptr, buf.data(), buf.size(), st) == 0 &&
      tvcrypto_buf_decrypt_true_size(st, &plain_size) == 0 &&
      tvcrypto_get_blob_size(buf.data(), buf.size(), nullptr, nullptr) == 0) {
    tvcrypto_extract_blob_mem(nullptr, buf.data(), buf.size(), nullptr, &pos, nullptr, nullptr, nullptr);
    Bytes out(out_size);
    ok = true;
    uint64_t given = 0;
    for (int calls = 0; calls < 65536; ++calls) {
      uint64_t n = 0;
      const uint64_t take = calls < 64 ? std::min<uint64_t>(piece, pos - given) : 0;
      const int rc = tvcrypto_buf_decrypt_some(st, take ? buf.data() + given : nullptr, take, out.data(),
                                               out.size(), &n);
      if (rc != 0) {
        ok = false;
        break;
      }
      if (n > out.size()) abort();
      given += take;
      plain->insert(plain->end(), out.begin(), out.begin() + static_cast<long>(n));
      if (plain->size() > plain_size) abort();  // more than the file holds
      if (n == 0 && take == 0) break;
    }
  }
  tvcrypto_buf_decrypt_close(&st);
  return ok;
}

// Reads the buffer as a file (a memfd, opened by its /proc path).
bool read_file(const Bytes& buf, uint64_t out_size, Bytes* plain) {
  const int fd = memfd_create("enc", 0);
  if (fd < 0) return false;
  if (!buf.empty() && write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) abort();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  tvcrypto_state* st = tvcrypto_file_decrypt_init();
  if (st == nullptr) abort();
  int err = 0;
  bool ok = tvcrypto_file_decrypt_open(kPass, path.c_str(), st, &err) == 0;
  uint64_t plain_size = 0;
  tvcrypto_buf_decrypt_true_size(st, &plain_size);
  Bytes out(out_size);
  for (int calls = 0; ok && calls < 4096; ++calls) {
    uint64_t n = 0;
    if (tvcrypto_file_decrypt_some(st, out.data(), out.size(), &n) != 0) {
      ok = false;
      break;
    }
    if (n > out.size()) abort();
    if (n == 0) break;
    plain->insert(plain->end(), out.begin(), out.begin() + static_cast<long>(n));
    if (plain->size() > plain_size) abort();
  }
  tvcrypto_file_decrypt_close(&st);
  close(fd);
  tvcrypto_file_is_protected(path.c_str(), &err);
  return ok;
}

int unwrap(void* user, const char* wrapped, char* key_text, size_t key_size, char* rewrapped,
           size_t rewrapped_size) {
  (void)wrapped;
  snprintf(key_text, key_size, "%s", static_cast<const char*>(user));
  snprintf(rewrapped, rewrapped_size, "r");
  return 0;
}

void read_external_key(const Bytes& buf) {
  tv_ear_byok byok{};
  byok.enabled = 1;
  char key_text[] = "ECEyQ1RldoeYqbrL3O3+Dw==";
  byok.user = key_text;
  byok.unwrap_key = unwrap;
  tvcrypto_state* st = tvcrypto_file_decrypt_init();
  if (st == nullptr) abort();
  if (tvcrypto_buf_decrypt_open(nullptr, &byok, buf.data(), buf.size(), st) == 0) {
    Bytes out(256);
    uint64_t n = 0;
    tvcrypto_buf_decrypt_some(st, buf.data(), buf.size(), out.data(), out.size(), &n);
  }
  tvcrypto_buf_decrypt_close(&st);
}

// A new passphrase either fits the room given or is refused; when it is
// added, it opens the blob.
void change_protection(const Bytes& buf, bool remove) {
  Bytes blob(buf);
  uint64_t len = blob.size();
  blob.resize(len + TVCRYPTO_SLOT_SIZE, 0xEE);
  const int rc =
      tvcrypto_file_change_protection(kPass, "new", remove ? 1 : 0, blob.data(), &len, blob.size());
  if (len > blob.size()) abort();
  if (rc == 0) {
    uint64_t pos = 0;
    if (tvcrypto_extract_blob_mem(nullptr, blob.data(), len, nullptr, &pos, nullptr, nullptr, nullptr) != 0)
      abort();
    tvcrypto_state* st = tvcrypto_file_decrypt_init();
    if (st == nullptr) abort();
    if (tvcrypto_extract_blob_mem(st, blob.data(), len, "new", &pos, nullptr, nullptr, nullptr) != 0) abort();
    tvcrypto_file_decrypt_close(&st);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzlog::quiet_platform_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 70000) return 0;
  const uint8_t mode = data[0];
  const uint64_t piece = 1 + ((mode >> 1) & 7) * 97;        // 1 .. 680 bytes per call
  const uint64_t out_size = 128 + ((mode >> 4) & 3) * 200;  // 128 .. 728
  const bool remove = (mode & 0x40) != 0;
  Bytes buf;
  Bytes plain;
  bool edited = false;
  if ((mode & 1) == 0) {
    buf.assign(data + 1, data + size);
  } else {
    if (size < 4) return 0;
    // Now and then (one input in 32: they are slow) a body far larger than
    // an output and the I/O buffer.
    const size_t plain_len = ((data[1] << 8) | data[2]) % 3000 * ((data[3] & 0x7C) == 0x40 ? 64 : 1);
    const int slots = data[3] % 4;
    const int hash_type = (data[3] & 0x80) ? 1 : 4;
    plain.resize(plain_len);
    uint32_t x = 0x9E3779B9u ^ plain_len;
    for (auto& b : plain) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<uint8_t>(x);
    }
    buf = encrypt(plain, slots, hash_type);
    for (size_t i = 4; i + 2 < size; i += 3) {
      const size_t at = ((data[i] << 8) | data[i + 1]) % buf.size();
      if (data[i + 2] != 0) edited = true;
      buf[at] ^= data[i + 2];
    }
  }

  Bytes got;
  const bool mem_ok = read_memory(buf, kPass, piece, out_size, &got);
  if ((mode & 1) && !edited && (!mem_ok || got != plain)) abort();
  Bytes from_file;
  const bool file_ok = read_file(buf, out_size, &from_file);
  if ((mode & 1) && !edited && (!file_ok || from_file != plain)) abort();
  change_protection(buf, remove);
  read_external_key(buf);
  uint64_t blob_size = 0;
  uint64_t plain_size = 0;
  if (tvcrypto_get_blob_size(buf.data(), buf.size(), &blob_size, &plain_size) == 0 && blob_size > buf.size())
    abort();
  return 0;
}
