/*
 * Checks digests, AES modes, salts, random bytes and file checksums against published vectors and
 * against results computed by python3. The helpers turn hex text into bytes, capture a command's
 * output and build keyed cipher contexts for the tests. Two OpenSSL digest calls are wrapped here,
 * so a test can arm a counter and make the next such call fail. The checksum tests share a fixture
 * that owns one temporary file at a time and holds a Python model of which chunks are read.
 * Running them needs python3 on the path and a writable /tmp.
 */
#include "tvcrypto.h"

#include "tv_errno.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

// Digest steps that fail: while g_update_fail or g_final_fail is set, the
// next call of that step fails (the library is linked in, so its calls come
// here first).
static int g_update_fail = 0;
static int g_final_fail = 0;

// This definition is found before the library's, and RTLD_NEXT looks up the library's own function
// once, on the first call. The counter drops before returning, so arming it with 1 fails one call
// and later ones pass through. OpenSSL reports failure as 0.
extern "C" int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* data, size_t count) {
  using Fn = int (*)(EVP_MD_CTX*, const void*, size_t);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "EVP_DigestUpdate"));
  if (g_update_fail > 0) {
    --g_update_fail;
    return 0;
  }
  return real(ctx, data, count);
}

// Works like the wrapper above with its own counter. An injected failure leaves md and size
// unwritten, so a caller that ignores the result would format whatever its buffer held.
extern "C" int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* size) {
  using Fn = int (*)(EVP_MD_CTX*, unsigned char*, unsigned int*);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "EVP_DigestFinal_ex"));
  if (g_final_fail > 0) {
    --g_final_fail;
    return 0;
  }
  return real(ctx, md, size);
}

namespace {

// Reads two digits per byte. Testing i + 1 against the size gives an empty vector for empty text,
// where size() - 1 would wrap, and drops an odd last digit.
std::vector<uint8_t> hex(const std::string& s) {
  std::vector<uint8_t> v;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    v.push_back((uint8_t)strtoul(s.substr(i, 2).c_str(), nullptr, 16));
  return v;
}

// Returns standard output alone. The exit status is dropped, so a failing command shows up as text
// that does not match what the test expects.
std::string run(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Lets a context be freed when its owner leaves scope, including when a failed ASSERT returns
// early from the test.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Sets cipher and key but passes a null IV, because the calls under test supply one per packet. A
// 32-byte key selects AES-256; other lengths are taken as AES-128. The direction is fixed here, so
// encrypting and decrypting need a context each.
Ctx gcm_ctx(const std::vector<uint8_t>& key, bool enc) {
  Ctx c(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* cipher = key.size() == 32 ? EVP_aes_256_gcm() : EVP_aes_128_gcm();
  if (enc)
    EVP_EncryptInit_ex(c.get(), cipher, nullptr, key.data(), nullptr);
  else
    EVP_DecryptInit_ex(c.get(), cipher, nullptr, key.data(), nullptr);
  return c;
}

TEST(TvcryptoSha512, DigestVerifiesInPythonAndHere) {
  // Base64 turns 16 salt bytes into 24 characters and 64 digest bytes into 88, plus a NUL for
  // each. Both lengths leave one byte over a multiple of three, hence the "==" endings checked
  // below.
  char salt[25], hash[89];
  // Starts non-null so that the null check shows a successful call clears it.
  const char* err = "x";
  ASSERT_EQ(tvcrypto_sha512_hash_generate("s3cret pass", 11, salt, sizeof salt, hash, sizeof hash, &err), 0);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(strlen(salt), 24u);
  EXPECT_EQ(strlen(hash), 88u);
  EXPECT_EQ(std::string(salt + 22), "==");
  EXPECT_EQ(std::string(hash + 86), "==");

  // Recomputes SHA-512 over the password followed by the decoded salt bytes, not the salt's base64
  // text. The decoded length is printed first, which gives the "16 " in the expected string.
  std::string py = std::string("python3 -c \"import hashlib,base64,sys; s=base64.b64decode('") + salt +
                   "'); sys.stdout.write(str(len(s)) + ' ' + base64.b64encode(" +
                   "hashlib.sha512(b's3cret pass' + s).digest()).decode())\"";
  EXPECT_EQ(run(py), std::string("16 ") + hash);

  // Starts at a value that is neither answer, so the call must have written it.
  int match = -1;
  EXPECT_EQ(tvcrypto_sha512_hash_verify("s3cret pass", 11, hash, 88, salt, 24, &match, &err), 0);
  EXPECT_EQ(match, 1);
  // A wrong password is not an error: the call still returns 0 and reports the mismatch through
  // match alone.
  EXPECT_EQ(tvcrypto_sha512_hash_verify("s3cret pasS", 11, hash, 88, salt, 24, &match, &err), 0);
  EXPECT_EQ(match, 0);
  // The length bounds what is digested.
  EXPECT_EQ(tvcrypto_sha512_hash_verify("s3cret password", 11, hash, 88, salt, 24, &match, &err), 0);
  EXPECT_EQ(match, 1);
}

// Covers the opposite direction: salt and digest are made outside the library, with the fixed salt
// bytes 0 to 15, and must be accepted here.
TEST(TvcryptoSha512, PythonMadeDigestVerifies) {
  std::string out =
      run("python3 -c \"import hashlib,base64,sys; s=bytes(range(16)); "
          "sys.stdout.write(base64.b64encode(s).decode() + ' ' + "
          "base64.b64encode(hashlib.sha512(b'admin' + s).digest()).decode())\"");
  // Base64 contains no spaces, so the first one separates salt from digest.
  size_t sp = out.find(' ');
  ASSERT_NE(sp, std::string::npos) << out;
  std::string salt = out.substr(0, sp), hash = out.substr(sp + 1);
  int match = 0;
  EXPECT_EQ(tvcrypto_sha512_hash_verify("admin", 5, hash.c_str(), hash.size(), salt.c_str(), salt.size(),
                                        &match, nullptr),
            0);
  EXPECT_EQ(match, 1);
}

TEST(TvcryptoSha512, GenerateRefusesBadBuffersAndLeavesThemZeroed) {
  char salt[25], hash[89];
  // Filled with a non-zero byte so that the zero checks prove the refused call cleared the
  // buffers.
  memset(salt, 'x', sizeof salt);
  memset(hash, 'x', sizeof hash);
  // 24 bytes hold the salt text but not its NUL. The hash buffer is large enough, yet it must be
  // cleared too. The salt check stops at 24 because that is the size the call was given.
  EXPECT_EQ(tvcrypto_sha512_hash_generate("pw", 2, salt, 24, hash, sizeof hash, nullptr), EBUFFER);
  for (int i = 0; i < 24; ++i) ASSERT_EQ(salt[i], 0);
  for (char c : hash) ASSERT_EQ(c, 0);
  EXPECT_EQ(tvcrypto_sha512_hash_generate("pw", 2, salt, 25, hash, 88, nullptr), EBUFFER);
  EXPECT_EQ(tvcrypto_sha512_hash_generate("pw", 0, salt, 25, hash, 89, nullptr), EINVAL);
  EXPECT_EQ(tvcrypto_sha512_hash_generate(nullptr, 2, salt, 25, hash, 89, nullptr), EINVAL);
  EXPECT_EQ(tvcrypto_sha512_hash_generate("pw", 2, nullptr, 25, hash, 89, nullptr), EINVAL);
}

TEST(TvcryptoSha512, VerifyRefusesUnusableInput) {
  char salt[25], hash[89];
  ASSERT_EQ(tvcrypto_sha512_hash_generate("pw", 2, salt, sizeof salt, hash, sizeof hash, nullptr), 0);
  // 84 characters and "=" decode to 63 bytes.
  std::string short_hash = std::string(hash, 84) + "A==";
  std::string bad_char = std::string(hash, 87) + "!";
  // Lengths are stored apart from the texts so that a row can pass a length that disagrees with
  // its string, such as an empty salt said to be 24 long.
  struct Case {
    const char* pw;
    const char* hash;
    size_t hash_len;
    const char* salt;
    size_t salt_len;
    int result;
  } cases[] = {
      {"pw", hash, 88, salt, 22, EINVAL},
      {"pw", hash, 88, nullptr, 24, EINVAL},
      {"pw", hash, 88, "", 24, EINVAL},
      {"", hash, 88, salt, 24, EINVAL},
      {"pw", "", 88, salt, 24, EINVAL},
      {"pw", hash, 0, salt, 24, EINVAL},
      {"pw", short_hash.c_str(), short_hash.size(), salt, 24, EINVAL},
      {"pw", bad_char.c_str(), bad_char.size(), salt, 24, EINVAL},
      {"pw", hash, 88, "QUJDQUJDQUJDQUJDQUJD   ", 23, EINVAL},  // salt decodes to 15 bytes
  };
  for (const auto& c : cases) {
    // Starting at 7 shows that a refused call still sets match to 0, so a caller reading only
    // match sees no match.
    int match = 7;
    EXPECT_EQ(tvcrypto_sha512_hash_verify(c.pw, c.pw ? strlen(c.pw) : 0, c.hash, c.hash_len, c.salt,
                                          c.salt_len, &match, nullptr),
              c.result)
        << c.hash << " / " << (c.salt ? c.salt : "(null)") << " " << c.salt_len;
    EXPECT_EQ(match, 0);
  }
  // Without a place to store the answer the call is refused, even though the password and digest
  // agree.
  EXPECT_EQ(tvcrypto_sha512_hash_verify("pw", 2, hash, 88, salt, 24, nullptr, nullptr), EINVAL);
}

TEST(TvcryptoDigest, MatchesKnownSha256AndExtraData) {
  uint8_t out[64];
  // SHA-256("abc"), FIPS 180-2 example.
  ASSERT_EQ(tv_digest_hash("ab", 2, "c", 1, EVP_sha256(), out, nullptr), 0);
  // The two pieces are hashed back to back, so "ab" and "c" give the digest of "abc".
  EXPECT_EQ(std::vector<uint8_t>(out, out + 32),
            hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  // A null second piece counts as absent even with length 5, so this is again the digest of "abc".
  ASSERT_EQ(tv_digest_hash("abc", 3, nullptr, 5, EVP_sha256(), out, nullptr), 0);
  EXPECT_EQ(out[0], 0xba);
}

TEST(TvcryptoGcm, NistVectorsAndTamperedTags) {
  struct Case {
    std::string key, iv, pt, aad, ct, tag;
  } cases[] = {
      {"00000000000000000000000000000000", "000000000000000000000000", "", "", "",
       "58e2fccefa7e3061367f1d57a4e7455a"},
      {"00000000000000000000000000000000", "000000000000000000000000", "00000000000000000000000000000000", "",
       "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
      {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
       "49a6b525b16aedf5aa0de657ba637b39",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5a"
       "ac84aa051ba30b396a0aac973d58e091",
       "5bc94fbc3221a5db94fae95ae7121a47"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
       "49a6b525b16aedf5aa0de657ba637b39",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
       "56828838c5f61e6393ba7a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
      // Additional data alone: the tag still covers it.
      {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2", "", "346434fd51d5cd0c5887ec63e39b907a"},
  };
  // Vectors are decoded afresh for each case, so changing aad further down does not affect later
  // cases.
  for (const auto& c : cases) {
    auto key = hex(c.key), iv = hex(c.iv), pt = hex(c.pt), aad = hex(c.aad);
    auto want_ct = hex(c.ct), want_tag = hex(c.tag);
    Ctx enc = gcm_ctx(key, true), dec = gcm_ctx(key, false);
    // The spare byte keeps data() non-null when the plaintext is empty. Comparisons below
    // therefore cover pt.size() bytes, not the whole vector.
    std::vector<uint8_t> ct(pt.size() + 1), tag(16), back(pt.size() + 1);
    // Two packets through one context: only the IV is reset per call.
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(
          aes_encrypt_gcm_aad(pt.empty() ? nullptr : pt.data(), pt.empty() ? nullptr : ct.data(), iv.data(),
                              aad.data(), tag.data(), (uint32_t)pt.size(), (uint32_t)aad.size(), enc.get()),
          0);
      EXPECT_EQ(std::vector<uint8_t>(ct.begin(), ct.begin() + (long)pt.size()), want_ct) << c.ct;
      EXPECT_EQ(tag, want_tag) << c.tag;
      EXPECT_EQ(aes_decrypt_gcm_aad(ct.data(), back.data(), iv.data(), aad.data(), tag.data(),
                                    (int32_t)pt.size(), (int32_t)aad.size(), dec.get()),
                0);
      EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + (long)pt.size()), pt);
    }
    // Flips one bit in the first, a middle and the last tag byte. Bit 77 is byte 9 (77 / 8) with
    // mask 0x20 (77 % 8 = 5), so a comparison that stops early would be caught.
    for (int bit : {0, 77, 127}) {
      auto bad = tag;
      bad[bit / 8] ^= (uint8_t)(1u << (bit % 8));
      EXPECT_EQ(aes_decrypt_gcm_aad(ct.data(), back.data(), iv.data(), aad.data(), bad.data(),
                                    (int32_t)pt.size(), (int32_t)aad.size(), dec.get()),
                EINVAL)
          << bit;
    }
    // With the correct tag, one changed bit in the additional data must also be refused.
    if (!aad.empty()) {
      aad[0] ^= 1;
      EXPECT_EQ(aes_decrypt_gcm_aad(ct.data(), back.data(), iv.data(), aad.data(), tag.data(),
                                    (int32_t)pt.size(), (int32_t)aad.size(), dec.get()),
                EINVAL);
    }
    if (aad.empty()) {
      // The plain forms give the same results without additional data.
      ASSERT_EQ(aes_encrypt_gcm(pt.data(), ct.data(), iv.data(), tag.data(), (uint32_t)pt.size(), enc.get()),
                0);
      EXPECT_EQ(tag, want_tag);
      // The same context has just refused three bad tags, so success here shows that a failed
      // check does not spoil it for the next packet.
      EXPECT_EQ(aes_decrypt_gcm(ct.data(), back.data(), iv.data(), tag.data(), (int32_t)pt.size(), dec.get()),
                0);
    }
  }
}

TEST(TvcryptoCtr, MatchesSp80038aVector) {
  // AES-128-CTR, SP 800-38A F.5.1 first block.
  auto key = hex("2b7e151628aed2a6abf7158809cf4f3c");
  auto iv = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  auto pt = hex("6bc1bee22e409f96e93d7e117393172a");
  Ctx c(EVP_CIPHER_CTX_new());
  EVP_EncryptInit_ex(c.get(), EVP_aes_128_ctr(), nullptr, key.data(), nullptr);
  std::vector<uint8_t> ct(16), back(16);
  ASSERT_EQ(aes_encrypt_ctr(pt.data(), ct.data(), iv.data(), 16, c.get()), 0);
  EXPECT_EQ(ct, hex("874d6191b620e3261bef6864990db6ce"));
  // CTR XORs the same keystream in both directions, so the encrypting context also decrypts.
  // Passing the IV again restarts the counter.
  ASSERT_EQ(aes_decrypt_ctr(ct.data(), back.data(), iv.data(), 16, c.get()), 0);
  EXPECT_EQ(back, pt);
}

TEST(TvcryptoCfbc, RoundTripsAcrossCallsAndLeavesTailAlone) {
  auto key = hex("000102030405060708090a0b0c0d0e0f");
  Ctx c(EVP_CIPHER_CTX_new());
  // ECB supplies the bare block cipher; the chaining state travels in the IV and mask arguments.
  // Both directions are given this one encrypting context.
  EVP_EncryptInit_ex(c.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(c.get(), 0);
  // The 70 bytes are handled as 32 + 38, and 38 is two blocks plus 6 bytes, so offsets 64 to 69
  // stay unprocessed. The differing fill values make any write there visible.
  std::vector<uint8_t> pt(70), ct(70, 0xEE), back(70, 0xDD);
  for (size_t i = 0; i < pt.size(); ++i) pt[i] = (uint8_t)i;
  uint8_t iv[16] = {}, mask_e[16] = {}, mask_d[16] = {};
  const uint8_t* next = aes_encrypt_cfbc(pt.data(), ct.data(), iv, mask_e, 32, c.get());
  // The result points at the last ciphertext block, 16 bytes into the 32, which serves as the IV
  // of the next call. It points into the buffer, so those bytes must stay intact until then.
  EXPECT_EQ(next, ct.data() + 16);
  aes_encrypt_cfbc(pt.data() + 32, ct.data() + 32, next, mask_e, 38, c.get());
  EXPECT_EQ(ct[68], 0xEE);  // 6-byte tail untouched
  next = aes_decrypt_cfbc(ct.data(), back.data(), iv, mask_d, 32, c.get());
  // When decrypting, the pointer refers to the input, since the chain continues from ciphertext
  // and not from the recovered text.
  EXPECT_EQ(next, ct.data() + 16);
  aes_decrypt_cfbc(ct.data() + 32, back.data() + 32, next, mask_d, 38, c.get());
  EXPECT_TRUE(std::equal(pt.begin(), pt.begin() + 64, back.begin()));
  // Equal masks show that both sides advanced their running state alike over the two calls.
  EXPECT_EQ(memcmp(mask_e, mask_d, 16), 0);
  EXPECT_NE(memcmp(ct.data(), ct.data() + 16, 16), 0);
}

TEST(TvcryptoMisc, MethodTableSaltsAndRandom) {
  // Id 0 is an alias for the entry at index 1, compared by address.
  EXPECT_EQ(tvcrypto_method_for_hash(0), &tvcrypto_hash_methods[1]);
  EXPECT_EQ(tvcrypto_method_for_hash(6)->size, 64u);
  // Id 3 has an entry without a digest, while id 7 has no entry at all. Callers must therefore
  // test both the pointer and its md.
  EXPECT_EQ(tvcrypto_method_for_hash(3)->md, nullptr);
  EXPECT_EQ(tvcrypto_method_for_hash(7), nullptr);
  EXPECT_EQ(memcmp(tvcrypto_method_for_hash(1)->magic, "\xB1\x0B\xB1\x0B", 4), 0);

  uint8_t salt[16];
  EXPECT_EQ(tvcrypto_sha512_generate_salt(salt, 15, nullptr), EBUFFER);
  EXPECT_EQ(tvcrypto_sha512_generate_salt(salt, 16, nullptr), 0);
  char s[129];
  EXPECT_EQ(tvcrypto_sha512_salt_generate_insecure(s, 0, nullptr), EINVAL);
  EXPECT_EQ(tvcrypto_sha512_salt_generate_insecure(s, 129, nullptr), EINVAL);
  ASSERT_EQ(tvcrypto_sha512_salt_generate_insecure(s, 128, nullptr), 0);
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(isalnum((unsigned char)s[i]));

  // The library allocates this block, and it goes back through the matching destroy call with the
  // same length.
  uint8_t* r = nullptr;
  ASSERT_EQ(tvcrypto_create_random_bytes(&r, 32), 0);
  tvcrypto_seed_random(r, 32);
  tvcrypto_seed_random(nullptr, 0);
  tvcrypto_destroy_random_bytes(r, 32);
  uint8_t one = 0;
  EXPECT_EQ(tvcrypto_generate_random_bytes(&one, -1), 1);  // returns instead of retrying forever
  EXPECT_EQ(tvcrypto_generate_random_bytes(&one, 0), 1);
  (void)tvcrypto_has_aesni();
}

// Holds the temporary file of the current case; fd_ is -1 while none is open.
class TvcryptoCsum : public ::testing::Test {
 protected:
  // Extending with ftruncate leaves holes that read as zeros, so even the 100 MiB case writes
  // little. The size should be a multiple of 65,536 or at least 8 bytes past one, or the last
  // marker would lengthen the file.
  void make(uint64_t size) {
    snprintf(path_, sizeof path_, "/tmp/tvcrypto_csum_%d_XXXXXX", (int)getpid());
    fd_ = mkstemp(path_);
    ASSERT_GE(fd_, 0);
    ASSERT_EQ(ftruncate(fd_, (off_t)size), 0);
    // A marker every 64 KiB so that the chunks chosen decide the digest.
    for (uint64_t off = 0; off < size; off += 65536) {
      uint64_t v = off * 2654435761u;
      ASSERT_EQ(pwrite(fd_, &v, sizeof v, (off_t)off), (ssize_t)sizeof v);
    }
  }
  // Runs after each test and is also called between cases. That caller must reset fd_ to -1, or
  // the descriptor would be closed twice.
  void TearDown() override {
    if (fd_ >= 0) {
      close(fd_);
      unlink(path_);
    }
  }
  // Prints the MD5 and the number of 64 KiB chunks read. Mode 2 skips size / 79 bytes between
  // chunks; mode 4 stops at 80 chunks, and above 5,242,880 bytes (80 chunks) spreads the remainder
  // over 79 gaps. A skip past the end moves to the final 64 KiB if a whole chunk still fits. For
  // 10,485,760 bytes in mode 2 the gap is 132,731: 53 chunks start 198,267 apart, and the final
  // one makes 54.
  std::string python_md5(uint64_t size, int mode) {
    std::string py =
        "python3 -c \"import hashlib,sys\n"
        "f=open(sys.argv[1],'rb'); size=int(sys.argv[2]); mode=int(sys.argv[3])\n"
        "st=(size-5242880)//79 if mode==4 and size>5242880 else (size//79 if mode==2 else 0)\n"
        "h=hashlib.md5(); pos=0; n=0\n"
        "while pos<size and not (mode==4 and n==80):\n"
        "  f.seek(pos); c=f.read(min(size-pos,65536)); h.update(c); n+=1; e=pos+len(c)\n"
        "  if len(c)<min(size-pos,65536): break\n"
        "  nx=e\n"
        "  if st:\n"
        "    nx=e+st\n"
        "    if nx>size: nx=size-65536 if e+65536<=size else e\n"
        "  pos=nx\n"
        "sys.stdout.write(h.hexdigest()+' '+str(n))\" ";
    return run(py + path_ + " " + std::to_string(size) + " " + std::to_string(mode));
  }
  char path_[128] = {};
  int fd_ = -1;
};

TEST_F(TvcryptoCsum, SampledDigestsMatchAReferenceModel) {
  struct Case {
    uint64_t size;
    int mode;
    // Compared with the count the Python model prints, so it pins the model itself and not just
    // the digest.
    const char* chunks;
  } cases[] = {{10485760, 2, "54"}, {104857600, 4, "80"}, {300000, 0, "5"}, {10485760, 4, "80"}};
  for (const auto& c : cases) {
    make(c.size);
    char out[33] = {};
    int err = 0;
    ASSERT_EQ(tvcrypto_calc_csum(fd_, c.size, c.mode, out, &err), 0);
    EXPECT_EQ(std::string(out) + " " + c.chunks, python_md5(c.size, c.mode)) << c.size;
    TearDown();
    fd_ = -1;
  }
}

TEST_F(TvcryptoCsum, ShortFileAndErrors) {
  make(1000);
  char out[65] = {};
  int err = 0;
  // The file has 1,000 bytes although 5,000 are announced; reaching its end early is no error, and
  // the digest covers what exists. The last argument, 4, selects SHA-256.
  ASSERT_EQ(tvcrypto_calc_csum_ex(fd_, 5000, 0, out, &err, 4), 0);
  EXPECT_EQ(strlen(out), 64u);
  EXPECT_EQ(std::string(out), run(std::string("python3 -c \"import hashlib,sys; "
                                              "sys.stdout.write(hashlib.sha256(open('") +
                                  path_ + "','rb').read()).hexdigest())\""));
  EXPECT_EQ(tvcrypto_calc_csum_ex(fd_, 1000, 0, out, &err, 3), -1);
  EXPECT_EQ(err, EINVAL);
  // The digest id is valid here, so the error comes from the descriptor.
  EXPECT_EQ(tvcrypto_calc_csum_ex(-1, 1000, 0, out, &err, 1), -1);
  EXPECT_EQ(err, EBADF);
}

// A digest step that fails is an error, not the checksum "000...".
TEST_F(TvcryptoCsum, FailedDigestIsAnError) {
  make(200000);
  struct Case {
    const char* what;
    int* step;
  } cases[] = {{"update", &g_update_fail}, {"final", &g_final_fail}};
  // Each counter is set back to 0 after its call, so a failure that was not used up cannot leak
  // into the next case.
  for (const auto& c : cases) {
    char out[33] = {};
    int err = 0;
    *c.step = 1;
    EXPECT_EQ(tvcrypto_calc_csum(fd_, 200000, 0, out, &err), -1) << c.what;
    *c.step = 0;
    EXPECT_EQ(err, EINVAL) << c.what;
  }
}

}  // namespace
