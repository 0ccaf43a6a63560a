// Password digests: the text's shape, round trips, fresh salts, and digest
// texts that are refused or simply never match.
#include "quibio/gateway/password_digest.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "config_test_util.h"

namespace quibio::gateway {
namespace {

using test::ErrorOf;

// Checking a digest means calling VerifySHA512Digest, never comparing two texts: the two digests
// of "secret" made here differ, yet both verify. The near misses show that case and a trailing
// space count.
TEST(PasswordDigestTest, GeneratedDigestHasItsShapeAndVerifies) {
  const auto digest = GenerateSHA512Digest("secret");
  // 122 is 9 characters of "$sha-512$", 88 of hash, one "$" and 24 of salt. Padded base64 of the
  // 64 bytes of a SHA-512 value takes 88 characters.
  EXPECT_EQ(digest.size(), 122u);
  EXPECT_EQ(digest.rfind("$sha-512$", 0), 0u);
  // The search starts behind the prefix, so it finds the separator: 9 + 88 = 97.
  EXPECT_EQ(digest.find('$', 9), 97u);
  EXPECT_TRUE(VerifySHA512Digest("secret", digest));
  EXPECT_FALSE(VerifySHA512Digest("Secret", digest));
  EXPECT_FALSE(VerifySHA512Digest("secret ", digest));
  EXPECT_FALSE(VerifySHA512Digest("", digest));

  const auto again = GenerateSHA512Digest("secret");
  EXPECT_NE(again, digest);
  EXPECT_TRUE(VerifySHA512Digest("secret", again));
}

TEST(PasswordDigestTest, EmbeddedZeroBytesArePartOfThePassword) {
  // The explicit length keeps all three bytes. Built from the literal alone, the string would stop
  // at "a" and the last expectation would contradict the one before it.
  const std::string password("a\0b", 3);
  const auto digest = GenerateSHA512Digest(password);
  EXPECT_TRUE(VerifySHA512Digest(password, digest));
  EXPECT_FALSE(VerifySHA512Digest("a", digest));
}

TEST(PasswordDigestTest, EmptyPasswordCannotBeHashed) {
  EXPECT_EQ(ErrorOf([] { GenerateSHA512Digest(""); }), "failed to hash secret. SSL error=");
}

TEST(PasswordDigestTest, MalformedDigestTexts) {
  const auto digest = GenerateSHA512Digest("secret");
  // The hash fills positions 9 to 96 and the "$" is at 97, so the salt starts at 98.
  const auto hash = digest.substr(9, 88);
  const auto salt = digest.substr(98);
  // These texts make the verifier throw, while those in never_match make it return false, so a
  // caller has to handle both outcomes.
  const std::vector<std::string> invalid = {
      "",          "sha-512$" + hash + "$" + salt,         "$SHA-512$" + hash + "$" + salt,
      "$sha-512$", "$sha-512$" + hash + "$" + salt + "\n", "$sha-512$" + hash + "\r$" + salt,
  };
  for (const auto& text : invalid) {
    EXPECT_EQ(ErrorOf([&] { VerifySHA512Digest("secret", text); }), "invalid secret_hash") << text;
  }
  const std::vector<std::string> never_match = {
      "$sha-512$$",
      "$sha-512$" + hash + "$" + salt.substr(0, 22),  // salt without its padding
      "$sha-512$" + hash + "$" + salt + "$",          // the last "$" separates
      "$sha-512$" + hash.substr(4) + "$" + salt,
      "$sha-512$" + hash + "$" + salt + salt,
      "$sha-512$" + hash + "!$" + salt,
  };
  for (const auto& text : never_match) {
    EXPECT_FALSE(VerifySHA512Digest("secret", text)) << text;
  }
  // A long text is refused or fails to match; it never recurses deeply.
  EXPECT_FALSE(VerifySHA512Digest("secret", "$sha-512$" + std::string(200000, 'A') + "$" + salt));
}

}  // namespace
}  // namespace quibio::gateway
