// Encrypted file format: round trips through files and memory, wrong
// passphrases, damaged blobs, side files, key slots and their changes,
// and the external key variant. The files are written here with the
// library's key and block functions.
#include "tvcrypto_dec.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "encrypted_header.h"
#include "tv_file.h"
#include "tv_string.h"

// Cipher contexts that cannot be made: after g_ctx_skip more successful
// calls, the next g_ctx_fail calls of EVP_CIPHER_CTX_new fail (the library
// is linked in, so its calls come here first).
static int g_ctx_skip = 0;
static int g_ctx_fail = 0;

extern "C" EVP_CIPHER_CTX* EVP_CIPHER_CTX_new(void) {
  using Fn = EVP_CIPHER_CTX* (*)(void);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "EVP_CIPHER_CTX_new"));
  if (g_ctx_fail > 0) {
    if (g_ctx_skip == 0) {
      --g_ctx_fail;
      return nullptr;
    }
    --g_ctx_skip;
  }
  return real();
}

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Random(size_t n) {
  Bytes b(n);
  if (n > 0) RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// A body and its blob, written the way the format lays them out.
struct Encrypted {
  Bytes body;
  Bytes blob;
  Bytes file_key;
  Bytes salt;
  Bytes iv;
  Bytes All() const {
    Bytes all(body);
    all.insert(all.end(), blob.begin(), blob.end());
    return all;
  }
};

Encrypted Encrypt(const Bytes& plain, const char* passphrase, int hash_type = 4) {
  Encrypted e;
  e.salt = Random(16);
  e.iv = Random(16);
  tvcrypto_enc_state es;
  EXPECT_EQ(file_encryption_init_ex(passphrase, 0, e.salt.data(), &es, nullptr, hash_type), 0);
  e.file_key.assign(es.file_key, es.file_key + 16);
  Bytes padded(plain);
  padded.resize((plain.size() + 127) / 128 * 128, 0);
  Bytes cipher(padded.size());
  if (!padded.empty()) {
    EXPECT_EQ(file_encrypt_block(es.ctx, e.iv.data(), 0, padded.data(), cipher.data(),
                                 static_cast<uint32_t>(padded.size())),
              static_cast<int>(padded.size()));
  }
  e.body.assign(cipher.begin(), cipher.begin() + static_cast<long>(plain.size()));
  e.blob.assign(TVCRYPTO_HEADER_SIZE, 0);
  WriteMainHeader(e.blob.data(), plain.size(), e.iv.data(), e.salt.data(), es, hash_type);
  file_encryption_cleanup(&es);
  return e;
}

// Adds a passphrase through the library (a new key slot).
void AddPassphrase(Encrypted* e, const char* old_pass, const char* new_pass) {
  uint64_t len = e->blob.size();
  e->blob.resize(len + TVCRYPTO_SLOT_SIZE);
  ASSERT_EQ(tvcrypto_file_change_protection(old_pass, new_pass, 0, e->blob.data(), &len, e->blob.size()), 0);
  e->blob.resize(len);
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tvcrypt-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { EXPECT_EQ(tv_dir_delete(dir_.c_str(), true), 0); }
  std::string Write(const std::string& name, const Bytes& data) {
    const std::string path = dir_ + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (!data.empty()) {
      EXPECT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
    }
    fclose(f);
    return path;
  }
  std::string dir_;
};

// Reads the whole plaintext with outputs of out_size bytes.
int ReadAll(tvcrypto_state* st, size_t out_size, Bytes* plain) {
  Bytes out(out_size);
  for (;;) {
    uint64_t n = 0;
    const int rc = tvcrypto_file_decrypt_some(st, out.data(), out.size(), &n);
    if (rc != 0) return rc;
    if (n == 0) return 0;
    plain->insert(plain->end(), out.begin(), out.begin() + static_cast<long>(n));
  }
}

// The file reader decrypts its I/O buffer in place: the register must take
// the ciphertext before the block is overwritten.
TEST(TvcryptoCfbc, DecryptInPlaceMatchesSeparateBuffers) {
  const Bytes key = Random(16);
  const Bytes iv = Random(16);
  const Bytes plain = Random(96);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes cipher(plain.size());
  uint8_t mask[16] = {};
  aes_encrypt_cfbc(plain.data(), cipher.data(), iv.data(), mask, 96, ctx);
  Bytes in_place(cipher);
  uint8_t mask2[16] = {};
  aes_decrypt_cfbc(in_place.data(), in_place.data(), iv.data(), mask2, 96, ctx);
  EXPECT_EQ(in_place, plain);
  EVP_CIPHER_CTX_free(ctx);
}

// A context the cipher refuses (not set up for encryption, or not set up at
// all) must fail the block transform, not leave the output as it was and
// report it done: encrypting in place would then store the plaintext.
TEST(TvcryptoCfbc, BlockTransformReportsACipherThatFails) {
  const Bytes key = Random(16);
  const Bytes iv = Random(16);
  const Bytes plain = Random(256);
  EVP_CIPHER_CTX* decrypting = EVP_CIPHER_CTX_new();
  ASSERT_EQ(EVP_DecryptInit_ex(decrypting, EVP_aes_128_ecb(), nullptr, key.data(), nullptr), 1);
  EVP_CIPHER_CTX* blank = EVP_CIPHER_CTX_new();
  struct Case {
    const char* what;
    EVP_CIPHER_CTX* ctx;
  } cases[] = {{"decryption context", decrypting}, {"context without a cipher", blank}};
  for (const auto& c : cases) {
    Bytes buf(plain);
    EXPECT_EQ(file_encrypt_block(c.ctx, iv.data(), 0, buf.data(), buf.data(), 256), -1) << c.what;
    Bytes out(256);
    EXPECT_EQ(file_decrypt_block(c.ctx, iv.data(), 128, plain.data(), out.data(), 200), EINVAL) << c.what;
    EXPECT_EQ(file_decrypt_block(c.ctx, iv.data(), 0, plain.data() + 1, out.data(), 128), EINVAL) << c.what;
  }
  EVP_CIPHER_CTX_free(decrypting);
  EVP_CIPHER_CTX_free(blank);
  ERR_clear_error();
}

TEST_F(TempDir, FileRoundTripAndWrongPassphrase) {
  const Bytes plain = Random(200000);  // three reads, a partial unit at the end
  for (int hash_type : {4, 1}) {
    const Encrypted e = Encrypt(plain, "secret", hash_type);
    const std::string path = Write("data.enc", e.All());
    for (size_t out_size : {size_t{4096}, size_t{200}, size_t{70000}}) {
      tvcrypto_state* st = tvcrypto_file_decrypt_init();
      ASSERT_NE(st, nullptr);
      int err = 0;
      ASSERT_EQ(tvcrypto_file_decrypt_open("secret", path.c_str(), st, &err), 0)
          << tvcrypto_file_decrypt_error(st);
      Bytes got;
      ASSERT_EQ(ReadAll(st, out_size, &got), 0);
      EXPECT_EQ(got, plain) << "hash type " << hash_type << ", output " << out_size;
      tvcrypto_file_decrypt_close(&st);
      EXPECT_EQ(st, nullptr);
    }
    tvcrypto_state* st = tvcrypto_file_decrypt_init();
    EXPECT_EQ(tvcrypto_file_decrypt_open("wrong", path.c_str(), st, nullptr), TVCRYPTO_BAD_PASSPHRASE);
    EXPECT_STREQ(tvcrypto_file_decrypt_error(st), "Passphrase doesn't match");
    tvcrypto_file_decrypt_close(&st);
  }
}

TEST_F(TempDir, ShortPlaintextAndOutputLimits) {
  const Bytes plain = Random(100);
  const std::string path = Write("small.enc", Encrypt(plain, "pw").All());
  tvcrypto_state* st = tvcrypto_file_decrypt_init();
  ASSERT_EQ(tvcrypto_file_decrypt_open("pw", path.c_str(), st, nullptr), 0);
  uint8_t out[128];
  uint64_t n = 0;
  EXPECT_EQ(tvcrypto_file_decrypt_some(st, out, 127, &n), TVCRYPTO_BAD_ARGUMENT);
  ASSERT_EQ(tvcrypto_file_decrypt_some(st, out, sizeof(out), &n), 0);
  EXPECT_EQ(n, 100u);
  EXPECT_EQ(Bytes(out, out + 100), plain);
  ASSERT_EQ(tvcrypto_file_decrypt_some(st, out, sizeof(out), &n), 0);
  EXPECT_EQ(n, 0u);
  tvcrypto_file_decrypt_close(&st);
  tvcrypto_file_decrypt_close(&st);  // a null pointer is a no-op
  tvcrypto_file_decrypt_close(nullptr);
}

// The last read's plaintext is decrypted as whole 16-byte blocks; an output
// that holds the plaintext but not its rounding gets the plaintext only.
TEST_F(TempDir, OutputBetweenTheEndAndItsBlockRounding) {
  const Bytes plain = Random(1000);  // decrypted as 1008 bytes
  const std::string path = Write("end.enc", Encrypt(plain, "pw").All());
  for (size_t out_size : {size_t{999}, size_t{1000}, size_t{1001}, size_t{1007}, size_t{1008}}) {
    tvcrypto_state* st = tvcrypto_file_decrypt_init();
    ASSERT_EQ(tvcrypto_file_decrypt_open("pw", path.c_str(), st, nullptr), 0);
    Bytes got;
    ASSERT_EQ(ReadAll(st, out_size, &got), 0);
    EXPECT_EQ(got, plain) << "output " << out_size;
    tvcrypto_file_decrypt_close(&st);
  }
}

TEST_F(TempDir, SeeksOnlyToUnitBoundaries) {
  const Bytes plain = Random(5000);
  const std::string path = Write("seek.enc", Encrypt(plain, "pw").All());
  tvcrypto_state* st = tvcrypto_file_decrypt_init();
  ASSERT_EQ(tvcrypto_file_decrypt_open("pw", path.c_str(), st, nullptr), 0);
  EXPECT_EQ(tvcrypto_state_set_offset(st, 1000), 1);
  EXPECT_EQ(tvcrypto_state_set_offset(st, 5120), 1);  // past the end
  ASSERT_EQ(tvcrypto_state_set_offset(st, 1024), 0);
  Bytes got;
  ASSERT_EQ(ReadAll(st, 4096, &got), 0);
  EXPECT_EQ(got, Bytes(plain.begin() + 1024, plain.end()));
  // A duplicate reads independently from the same position data.
  ASSERT_EQ(tvcrypto_state_set_offset(st, 0), 0);
  tvcrypto_state* dup = tvcrypto_file_decrypt_dupe(st);
  ASSERT_NE(dup, nullptr);
  got.clear();
  ASSERT_EQ(ReadAll(st, 4096, &got), 0);
  EXPECT_EQ(got, plain);
  tvcrypto_file_decrypt_close(&dup);
  tvcrypto_file_decrypt_close(&st);
}

TEST_F(TempDir, DamagedBlobsAndSideFiles) {
  const Bytes plain = Random(3000);
  const Encrypted e = Encrypt(plain, "pw");
  int err = 0;

  const std::string plain_file = Write("plain.txt", plain);
  EXPECT_EQ(tvcrypto_file_is_protected(plain_file.c_str(), &err), TVCRYPTO_NOT_PROTECTED);
  tvcrypto_state* st = tvcrypto_file_decrypt_init();
  EXPECT_EQ(tvcrypto_file_decrypt_open("pw", plain_file.c_str(), st, nullptr), TVCRYPTO_NO_BLOB);
  EXPECT_STREQ(tvcrypto_file_decrypt_error(st), "Input file is corrupt");

  err = 0;
  const std::string missing = dir_ + "/missing";
  EXPECT_EQ(tvcrypto_file_decrypt_open("pw", missing.c_str(), st, &err), TVCRYPTO_FILE_ERROR);
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(std::string(tvcrypto_file_decrypt_error(st)).rfind("Cannot open file: ", 0), 0u);
  EXPECT_EQ(tvcrypto_file_is_protected(missing.c_str(), &err), TVCRYPTO_FILE_ERROR);

  // The blob in a side file beside a bare body.
  const std::string body = Write("side.enc", e.body);
  Write("side.enc" TVCRYPTO_SIDE_SUFFIX, e.blob);
  EXPECT_EQ(tvcrypto_file_is_protected(body.c_str(), &err), 0);
  ASSERT_EQ(tvcrypto_file_decrypt_open("pw", body.c_str(), st, nullptr), 0);
  Bytes got;
  ASSERT_EQ(ReadAll(st, 4096, &got), 0);
  EXPECT_EQ(got, plain);

  // Damage that must end in "no blob" or "no match", never a bad read.
  struct Case {
    const char* what;
    size_t offset_from_end;  // byte to change, counted back from the end
    uint8_t value;
    int code;
  } cases[] = {
      {"magic", 1, 0x00, TVCRYPTO_NO_BLOB},
      {"length larger than the file", 6, 0x7F, TVCRYPTO_NO_BLOB},
      {"length zero", 5, 0x00, TVCRYPTO_NO_BLOB},
      {"tag", 7, 0x07, TVCRYPTO_NO_BLOB},
      {"key check", 120 - 40, 0x55, TVCRYPTO_BAD_PASSPHRASE},
  };
  for (const auto& c : cases) {
    Bytes all = e.All();
    uint8_t& b = all[all.size() - c.offset_from_end];
    b = b == c.value ? static_cast<uint8_t>(c.value + 1) : c.value;
    if (c.offset_from_end == 5) all[all.size() - 6] &= 0x80;  // whole length 0
    const std::string path = Write("damaged.enc", all);
    EXPECT_EQ(tvcrypto_file_decrypt_open("pw", path.c_str(), st, nullptr), c.code) << c.what;
  }
  // A truncated body is reported, not padded.
  const std::string cut_path = Write("cut.enc", Bytes(e.body.begin(), e.body.begin() + 100));
  EXPECT_EQ(tvcrypto_file_decrypt_open("pw", cut_path.c_str(), st, nullptr), TVCRYPTO_NO_BLOB);
  tvcrypto_file_decrypt_close(&st);

  uint64_t blob_size = 0;
  uint64_t plain_size = 0;
  const Bytes all = e.All();
  ASSERT_EQ(tvcrypto_get_blob_size(all.data(), all.size(), &blob_size, &plain_size), 0);
  EXPECT_EQ(blob_size, static_cast<uint64_t>(TVCRYPTO_HEADER_SIZE));
  EXPECT_EQ(plain_size, plain.size());

  // Records that end the buffer but lead to no header give no sizes.
  Bytes slots_only;
  for (int i = 0; i < 5; ++i) {
    Bytes slot(TVCRYPTO_SLOT_SIZE, 0xC3);
    slot[18] = 0x81;
    slot[19] = 0x07;
    slot[20] = 0x80;
    slot[21] = TVCRYPTO_SLOT_SIZE;
    memcpy(slot.data() + 22, tvcrypto_magic_2, 4);
    slots_only.insert(slots_only.end(), slot.begin(), slot.end());
  }
  Bytes header_tag_elsewhere(all);
  header_tag_elsewhere[all.size() - 7] = 0x09;  // the header's own tag
  for (const Bytes* b : {&slots_only, &header_tag_elsewhere}) {
    plain_size = 0;
    EXPECT_EQ(tvcrypto_get_blob_size(b->data(), b->size(), &blob_size, &plain_size), TVCRYPTO_NO_BLOB);
    EXPECT_EQ(plain_size, 0u);
  }
}

// A header whose plaintext size reaches past the body: the reader must not
// take the blob's bytes as body, whether the blob ends the file or sits in
// its side file.
TEST_F(TempDir, BodyShorterThanItsSizeIsAReadError) {
  const Bytes plain = Random(1000);
  struct Case {
    const char* what;
    uint64_t extra;  // bytes claimed beyond the body
    bool side_file;
  } cases[] = {
      {"within the blob", 50, false},    {"all of the blob", TVCRYPTO_HEADER_SIZE, false},
      {"beyond the file", 5000, false},  {"side file, a little", 50, true},
      {"side file, beyond", 5000, true},
  };
  for (const auto& c : cases) {
    Encrypted e = Encrypt(plain, "pw");
    PutBe64(e.blob.data(), plain.size() + c.extra);
    std::string path;
    if (c.side_file) {
      path = Write("short.enc", e.body);
      Write("short.enc" TVCRYPTO_SIDE_SUFFIX, e.blob);
    } else {
      path = Write("short.enc", e.All());
      remove((path + TVCRYPTO_SIDE_SUFFIX).c_str());
    }
    for (size_t out_size : {size_t{128}, size_t{4096}}) {
      tvcrypto_state* st = tvcrypto_file_decrypt_init();
      ASSERT_EQ(tvcrypto_file_decrypt_open("pw", path.c_str(), st, nullptr), 0) << c.what;
      Bytes got;
      EXPECT_EQ(ReadAll(st, out_size, &got), TVCRYPTO_FILE_ERROR) << c.what << ", output " << out_size;
      EXPECT_LE(got.size(), plain.size()) << c.what;
      EXPECT_STREQ(tvcrypto_file_decrypt_error(st), "Read failed") << c.what;
      tvcrypto_file_decrypt_close(&st);
    }
  }
}

// A state whose open failed holds nothing of the file read before it: no
// key, no position, nothing to deliver.
TEST_F(TempDir, FailedOpenLeavesNothingToRead) {
  const Bytes plain = Random(3000);
  const Encrypted first = Encrypt(plain, "pw");
  const Encrypted other = Encrypt(Random(3000), "other");
  const std::string first_path = Write("first.enc", first.All());
  const std::string other_path = Write("other.enc", other.All());
  Bytes out(4096);
  uint64_t n = 0;

  tvcrypto_state* st = tvcrypto_file_decrypt_init();
  ASSERT_EQ(tvcrypto_file_decrypt_open("pw", first_path.c_str(), st, nullptr), 0);
  ASSERT_EQ(tvcrypto_file_decrypt_some(st, out.data(), 128, &n), 0);
  ASSERT_EQ(n, 128u);
  EXPECT_EQ(tvcrypto_file_decrypt_open("pw", other_path.c_str(), st, nullptr), TVCRYPTO_BAD_PASSPHRASE);
  EXPECT_EQ(tvcrypto_file_decrypt_some(st, out.data(), out.size(), &n), 0);
  EXPECT_EQ(n, 0u) << "delivered after a failed open";
  tvcrypto_file_decrypt_close(&st);

  st = tvcrypto_file_decrypt_init();
  const Bytes first_all = first.All();
  const Bytes other_all = other.All();
  ASSERT_EQ(tvcrypto_buf_decrypt_open("pw", nullptr, first_all.data(), first_all.size(), st), 0);
  ASSERT_EQ(tvcrypto_buf_decrypt_some(st, first.body.data(), 256, out.data(), out.size(), &n), 0);
  ASSERT_EQ(n, 256u);
  EXPECT_EQ(tvcrypto_buf_decrypt_open("pw", nullptr, other_all.data(), other_all.size(), st),
            TVCRYPTO_BAD_PASSPHRASE);
  tvcrypto_buf_decrypt_some(st, other.body.data(), other.body.size(), out.data(), out.size(), &n);
  EXPECT_EQ(n, 0u) << "delivered after a failed open";
  tvcrypto_buf_decrypt_some(st, nullptr, 0, out.data(), out.size(), &n);
  EXPECT_EQ(n, 0u) << "kept tail delivered after a failed open";
  tvcrypto_buf_decrypt_close(&st);
}

TEST(TvcryptoKeys, SlotsOpenAndChange) {
  const Bytes plain = Random(300);
  Encrypted e = Encrypt(plain, "one");
  AddPassphrase(&e, "one", "two");
  AddPassphrase(&e, "two", "three");
  ASSERT_EQ(e.blob.size(), static_cast<uint64_t>(TVCRYPTO_HEADER_SIZE + 2 * TVCRYPTO_SLOT_SIZE));

  // Each passphrase opens; the list holds the last slot first and the
  // header's key last, and the header's key is tried first.
  struct Case {
    const char* pass;
    int matched;
  } cases[] = {{"one", 2}, {"two", 1}, {"three", 0}};
  const Bytes all = e.All();
  for (const auto& c : cases) {
    tvcrypto_state* st = tvcrypto_file_decrypt_init();
    std::vector<const uint8_t*> keys(TVCRYPTO_MAX_KEY_SLOTS);
    int count = 0, matched = -1, type = 0;
    uint64_t pos = 0;
    ASSERT_EQ(tvcrypto_extract_blob_mem_ex(st, all.data(), all.size(), c.pass, &pos, keys.data(), &count,
                                           &matched, &type),
              0)
        << c.pass;
    EXPECT_EQ(count, 3);
    EXPECT_EQ(matched, c.matched) << c.pass;
    EXPECT_EQ(type, 4);
    EXPECT_EQ(pos, plain.size());
    tvcrypto_file_decrypt_close(&st);
  }

  // Removing "two" zeroes exactly its slot; adding "four" reuses it.
  Bytes before = e.blob;
  uint64_t len = e.blob.size();
  ASSERT_EQ(tvcrypto_file_change_protection("two", nullptr, 1, e.blob.data(), &len, e.blob.size()), 0);
  EXPECT_EQ(len, before.size());
  const size_t two_slot = TVCRYPTO_HEADER_SIZE;  // the first slot after the header
  for (size_t i = 0; i < e.blob.size(); ++i) {
    if (i >= two_slot && i < two_slot + 16) {
      EXPECT_EQ(e.blob[i], 0) << i;
    } else {
      EXPECT_EQ(e.blob[i], before[i]) << i;
    }
  }
  ASSERT_EQ(tvcrypto_file_change_protection("one", "four", 0, e.blob.data(), &len, e.blob.size()), 0);
  EXPECT_EQ(len, before.size());
  const Bytes again = e.All();
  for (const char* pass : {"one", "three", "four"}) {
    tvcrypto_state* st = tvcrypto_file_decrypt_init();
    EXPECT_EQ(tvcrypto_buf_decrypt_open(pass, nullptr, again.data(), again.size(), st), 0) << pass;
    tvcrypto_file_decrypt_close(&st);
  }
  tvcrypto_state* st = tvcrypto_file_decrypt_init();
  EXPECT_EQ(tvcrypto_buf_decrypt_open("two", nullptr, again.data(), again.size(), st),
            TVCRYPTO_BAD_PASSPHRASE);
  tvcrypto_file_decrypt_close(&st);

  // No free slot and no room for one: refused, blob unchanged.
  before = e.blob;
  EXPECT_EQ(tvcrypto_file_change_protection("one", "five", 0, e.blob.data(), &len, e.blob.size()),
            TVCRYPTO_BAD_ARGUMENT);
  EXPECT_EQ(e.blob, before);
  EXPECT_EQ(tvcrypto_file_change_protection("nope", "five", 0, e.blob.data(), &len, e.blob.size()),
            TVCRYPTO_BAD_PASSPHRASE);
  // Replacing: the new key takes the old one's place.
  ASSERT_EQ(tvcrypto_file_change_protection("three", "six", 1, e.blob.data(), &len, e.blob.size()), 0);
  EXPECT_EQ(len, before.size());
}

// Without memory for its cipher context the encryption set-up fails and
// keeps no file key.
TEST(TvcryptoKeys, EncryptionSetUpWithoutCipherContextKeepsNoKey) {
  const Bytes salt = Random(16);
  const Bytes key = Random(16);
  tvcrypto_enc_state es;
  g_ctx_skip = 0;
  g_ctx_fail = 1;
  EXPECT_EQ(file_encryption_init_ex("pw", 0, salt.data(), &es, key.data(), 4), ENOMEM);
  g_ctx_fail = 0;
  EXPECT_EQ(Bytes(es.file_key, es.file_key + 16), Bytes(16, 0));
  EXPECT_EQ(es.ctx, nullptr);
}

// A change of protection that cannot lock the new passphrase (no memory for
// a cipher context) leaves the blob as it was.
TEST(TvcryptoKeys, FailedChangeLeavesTheBlobAsItWas) {
  Encrypted e = Encrypt(Random(300), "one");
  AddPassphrase(&e, "one", "two");
  e.blob.resize(e.blob.size() + TVCRYPTO_SLOT_SIZE);
  const uint64_t full = e.blob.size() - TVCRYPTO_SLOT_SIZE;
  struct Case {
    const char* what;
    int remove;
  } cases[] = {{"replace", 1}, {"add", 0}};
  for (const auto& c : cases) {
    Bytes blob = e.blob;
    uint64_t len = full;
    // Opening "one" takes two contexts (MD5 is tried first); locking the
    // new passphrase takes the third.
    g_ctx_skip = 2;
    g_ctx_fail = 1;
    EXPECT_EQ(tvcrypto_file_change_protection("one", "three", c.remove, blob.data(), &len, blob.size()),
              TVCRYPTO_NO_MEMORY)
        << c.what;
    g_ctx_skip = 0;
    g_ctx_fail = 0;
    EXPECT_EQ(len, full) << c.what;
    EXPECT_EQ(blob, e.blob) << c.what;
  }
}

TEST(TvcryptoMemory, DecryptInPiecesWithKeptTail) {
  const Bytes plain = Random(1000);
  const Encrypted e = Encrypt(plain, "pw");
  // The caller holds the file's last 300 bytes of body with the blob.
  const size_t tail = 300;
  Bytes last(e.body.end() - tail, e.body.end());
  last.insert(last.end(), e.blob.begin(), e.blob.end());
  tvcrypto_state* st = tvcrypto_file_decrypt_init();
  ASSERT_EQ(tvcrypto_buf_decrypt_open("pw", nullptr, last.data(), last.size(), st), 0);
  uint64_t size = 0;
  ASSERT_EQ(tvcrypto_buf_decrypt_true_size(st, &size), 0);
  EXPECT_EQ(size, plain.size());
  // The first 700 body bytes in odd pieces; the tail finishes the body.
  Bytes got;
  Bytes out(256);
  uint64_t n = 0;
  for (size_t pos = 0; pos < plain.size() - tail; pos += 175) {
    ASSERT_EQ(tvcrypto_buf_decrypt_some(st, e.body.data() + pos, 175, out.data(), out.size(), &n), 0);
    got.insert(got.end(), out.begin(), out.begin() + static_cast<long>(n));
  }
  for (int i = 0; i < 20 && got.size() < plain.size(); ++i) {
    ASSERT_EQ(tvcrypto_buf_decrypt_some(st, nullptr, 0, out.data(), out.size(), &n), 0);
    got.insert(got.end(), out.begin(), out.begin() + static_cast<long>(n));
  }
  EXPECT_EQ(got, plain);
  EXPECT_EQ(tvcrypto_buf_decrypt_some(st, e.body.data(), 1, out.data(), out.size(), &n), TVCRYPTO_EOF);
  EXPECT_EQ(tvcrypto_buf_decrypt_some(st, nullptr, 0, out.data(), out.size(), &n), 0);
  tvcrypto_buf_decrypt_close(&st);

  // The kept tail is the body's end: before the body up to it is given, a
  // call without input delivers only what was given, never the tail.
  for (size_t given : {size_t{0}, size_t{600}}) {
    st = tvcrypto_file_decrypt_init();
    ASSERT_EQ(tvcrypto_buf_decrypt_open("pw", nullptr, last.data(), last.size(), st), 0);
    got.clear();
    if (given > 0) {
      ASSERT_EQ(tvcrypto_buf_decrypt_some(st, e.body.data(), given, out.data(), out.size(), &n), 0);
      got.insert(got.end(), out.begin(), out.begin() + static_cast<long>(n));
    }
    ASSERT_EQ(tvcrypto_buf_decrypt_some(st, nullptr, 0, out.data(), out.size(), &n), 0);
    got.insert(got.end(), out.begin(), out.begin() + static_cast<long>(n));
    ASSERT_EQ(tvcrypto_buf_decrypt_some(st, e.body.data() + given, plain.size() - tail - given, out.data(),
                                        out.size(), &n),
              0);
    got.insert(got.end(), out.begin(), out.begin() + static_cast<long>(n));
    for (int i = 0; i < 20 && got.size() < plain.size(); ++i) {
      ASSERT_EQ(tvcrypto_buf_decrypt_some(st, nullptr, 0, out.data(), out.size(), &n), 0);
      if (n == 0) break;
      got.insert(got.end(), out.begin(), out.begin() + static_cast<long>(n));
    }
    EXPECT_EQ(got, plain) << "given first " << given;
    tvcrypto_buf_decrypt_close(&st);
  }

  // Without a blob: key and IV given directly.
  st = tvcrypto_file_decrypt_init();
  ASSERT_EQ(tvcrypto_buf_decrypt_open_micro(e.file_key.data(), e.iv.data(), plain.size(), st), 0);
  Bytes big(2048);
  ASSERT_EQ(tvcrypto_buf_decrypt_some(st, e.body.data(), e.body.size(), big.data(), big.size(), &n), 0);
  EXPECT_EQ(n, plain.size());
  EXPECT_EQ(Bytes(big.begin(), big.begin() + static_cast<long>(n)), plain);
  tvcrypto_buf_decrypt_close(&st);
  EXPECT_EQ(tvcrypto_buf_decrypt_open_micro(e.file_key.data(), e.iv.data(), 1, nullptr),
            TVCRYPTO_BAD_ARGUMENT);
}

// The whole file in memory: the kept tail holds all of the body, far more
// than one output, and no-input calls deliver it output by output.
TEST(TvcryptoMemory, KeptTailLargerThanAnOutput) {
  const Bytes plain = Random(200000);
  const Encrypted e = Encrypt(plain, "pw");
  const Bytes all = e.All();
  for (size_t out_size : {size_t{128}, size_t{4096}, size_t{70000}}) {
    tvcrypto_state* st = tvcrypto_file_decrypt_init();
    ASSERT_EQ(tvcrypto_buf_decrypt_open("pw", nullptr, all.data(), all.size(), st), 0);
    Bytes got;
    Bytes out(out_size);
    for (int i = 0; i < 5000 && got.size() < plain.size(); ++i) {
      uint64_t n = 0;
      ASSERT_EQ(tvcrypto_buf_decrypt_some(st, nullptr, 0, out.data(), out.size(), &n), 0)
          << "output " << out_size << ", after " << got.size() << ": " << tvcrypto_file_decrypt_error(st);
      if (n == 0) break;
      got.insert(got.end(), out.begin(), out.begin() + static_cast<long>(n));
    }
    EXPECT_EQ(got.size(), plain.size()) << "output " << out_size;
    EXPECT_TRUE(got == plain) << "output " << out_size;
    tvcrypto_buf_decrypt_close(&st);
  }
}

// Input beyond what one call takes is refused and changes nothing: the kept
// tail still finishes the body afterwards.
TEST(TvcryptoMemory, RefusedInputKeepsTheTail) {
  const Bytes plain = Random(70000);
  const Encrypted e = Encrypt(plain, "pw");
  const Bytes all = e.All();
  tvcrypto_state* st = tvcrypto_file_decrypt_init();
  ASSERT_EQ(tvcrypto_buf_decrypt_open("pw", nullptr, all.data(), all.size(), st), 0);
  Bytes out(4096);
  uint64_t n = 0;
  EXPECT_EQ(tvcrypto_buf_decrypt_some(st, e.body.data(), e.body.size(), out.data(), 128, &n),
            TVCRYPTO_BAD_ARGUMENT);
  EXPECT_EQ(n, 0u);
  Bytes got;
  for (int i = 0; i < 100 && got.size() < plain.size(); ++i) {
    ASSERT_EQ(tvcrypto_buf_decrypt_some(st, nullptr, 0, out.data(), out.size(), &n), 0);
    if (n == 0) break;
    got.insert(got.end(), out.begin(), out.begin() + static_cast<long>(n));
  }
  EXPECT_TRUE(got == plain) << got.size() << " of " << plain.size() << " bytes";
  tvcrypto_buf_decrypt_close(&st);
}

// External key service stand-in: hands out the key text it was given.
struct FakeService {
  std::string key_text;
  int result = 0;
};

int Unwrap(void* user, const char* wrapped, char* key_text, size_t key_size, char* rewrapped,
           size_t rewrapped_size) {
  auto* svc = static_cast<FakeService*>(user);
  if (svc->result != 0) return svc->result;
  if (strcmp(wrapped, "wrapped-by-service") != 0) return EINVAL;
  snprintf(key_text, key_size, "%s", svc->key_text.c_str());
  snprintf(rewrapped, rewrapped_size, "rewrapped");
  return 0;
}

TEST(TvcryptoByok, ExternalKeyHeader) {
  const Bytes plain = Random(500);
  const Encrypted e = Encrypt(plain, "unused");
  const std::string wrapped = "wrapped-by-service";
  Bytes buf(24, 0);
  memcpy(buf.data(), "EarMagic", 8);
  Bytes h(122 + wrapped.size(), 0);
  PutBe64(h.data(), plain.size());
  memcpy(h.data() + 8, e.iv.data(), 16);
  uint8_t check[64];
  ASSERT_EQ(tv_digest_hash(e.salt.data(), 16, e.file_key.data(), 16, EVP_sha256(), check, nullptr), 0);
  memcpy(h.data() + 24, check, 32);
  memcpy(h.data() + 56, e.salt.data(), 16);
  PutBe16(h.data() + 104, 4);
  PutBe16(h.data() + 110, 2);
  h[112] = 0x81;
  h[113] = 0x06;
  PutBe16(h.data() + 114, static_cast<uint16_t>(122 + wrapped.size()));
  memcpy(h.data() + 116, tvcrypto_magic_2, 4);
  PutBe16(h.data() + 120, static_cast<uint16_t>(wrapped.size()));
  memcpy(h.data() + 122, wrapped.data(), wrapped.size());
  buf.insert(buf.end(), h.begin(), h.end());

  char key_text[25];
  ASSERT_EQ(tv_str_buf_to_base64(e.file_key.data(), 16, key_text, sizeof(key_text)), 0);
  FakeService svc{key_text};
  tv_ear_byok byok{};
  byok.enabled = 1;
  byok.user = &svc;
  byok.unwrap_key = Unwrap;

  tvcrypto_state* st = tvcrypto_file_decrypt_init();
  ASSERT_EQ(tvcrypto_buf_decrypt_open(nullptr, &byok, buf.data(), buf.size(), st), 0)
      << tvcrypto_file_decrypt_error(st);
  EXPECT_TRUE(tv_ear_byok_rewrapped_key_is_set(&byok));
  Bytes out(1024);
  uint64_t n = 0;
  ASSERT_EQ(tvcrypto_buf_decrypt_some(st, e.body.data(), e.body.size(), out.data(), out.size(), &n), 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(n)), plain);
  tvcrypto_file_decrypt_close(&st);

  struct Case {
    int service_result;
    std::string key;
    int code;
  } cases[] = {{EAGAIN, key_text, TVCRYPTO_UNWRAP_AGAIN},
               {EIO, key_text, TVCRYPTO_UNWRAP_FAILED},
               {0, "AAAAAAAAAAAAAAAAAAAAAA==", TVCRYPTO_UNWRAP_FAILED},  // wrong key
               {0, "AAAA", TVCRYPTO_UNWRAP_FAILED}};                     // not 16 bytes
  for (const auto& c : cases) {
    svc.result = c.service_result;
    svc.key_text = c.key;
    st = tvcrypto_file_decrypt_init();
    EXPECT_EQ(tvcrypto_buf_decrypt_open(nullptr, &byok, buf.data(), buf.size(), st), c.code);
    tvcrypto_file_decrypt_close(&st);
  }

  // A wrapped key longer than the format allows is refused before copying.
  Bytes bad(buf);
  PutBe16(bad.data() + 24 + 120, 7000);
  st = tvcrypto_file_decrypt_init();
  EXPECT_EQ(tvcrypto_buf_decrypt_open(nullptr, &byok, bad.data(), bad.size(), st), TVCRYPTO_NO_BLOB);
  EXPECT_STREQ(tvcrypto_file_decrypt_error(st), "Input file is invalid");
  tvcrypto_file_decrypt_close(&st);

  // A key text that fails to decode leaves no decoded key bytes behind.
  for (const char* text : {"QUJDREVGR0hJSktMTUE=AAAA", "QUJDREVGR0hJSktMTU5PUFE=", "AAAA"}) {
    tv_ear_byok k{};
    snprintf(k.key_text, sizeof(k.key_text), "%s", text);
    k.key_text_len = strlen(text);
    uint8_t key[32];
    memset(key, 0x5A, sizeof(key));
    EXPECT_NE(tv_ear_byok_decode_base64_key_to_buf(&k, key, sizeof(key)), 0) << text;
    EXPECT_EQ(Bytes(key, key + sizeof(key)), Bytes(sizeof(key), 0)) << text;
  }

  uint8_t header[131] = {};  // 122 + strlen("rewrapped")
  ASSERT_EQ(tv_ear_byok_key_rotate(&byok, header, sizeof(header)), 0);
  EXPECT_EQ(header[121], strlen("rewrapped"));
  EXPECT_EQ(memcmp(header + 122, "rewrapped", 8), 0);
  EXPECT_EQ(tv_ear_byok_key_rotate(&byok, header, 130), EBUFFER);
}

}  // namespace
