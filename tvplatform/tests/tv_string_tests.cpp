// Tests of the string module: bounded and growing text buffers, the base64,
// base64url and base16 codecs (expected values computed with Python's base64
// module), number parsing, matching, tokenizing and list splitting.
#include "tv_string.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"

namespace {

using tvtest::LogCapture;

// Capture is installed once for the suite and drained before each test, so a log check cannot be
// satisfied by a line from an earlier test.
class TvStrings : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { LogCapture::Install(); }
  void SetUp() override { LogCapture::Take(); }
};

// A buffer surrounded by guard bytes, to catch writes past the given size.
struct Guarded {
  static constexpr size_t kGuard = 16;
  // The layout is 16 guard bytes, the buffer, and 16 guard bytes, all filled with 0xAA. The buffer
  // is therefore not terminated at the start, and a call that forgets the terminator shows up.
  explicit Guarded(size_t size) : size(size), store(size + 2 * kGuard, '\xAA') {}
  // Points into store, which must not be resized while the pointer is in use.
  char* buf() { return store.data() + kGuard; }
  bool guards_intact() const {
    for (size_t i = 0; i < kGuard; ++i) {
      // For a size of 6 this checks the bytes 0 to 15 and 22 to 37, so it catches writes before
      // the buffer as well as after it.
      if (store[i] != '\xAA' || store[kGuard + size + i] != '\xAA') return false;
    }
    return true;
  }
  size_t size;
  std::string store;
};

// ----------------------------------------------------------------- bounded text

TEST_F(TvStrings, NtoAppendsAndCuts) {
  // max limits the bytes taken from the text, while size is that of the whole buffer with its
  // terminator. Cutting because of max is success; cutting because of size is EBUFFER.
  struct Case {
    const char* prefix;
    const char* text;
    size_t max;
    size_t size;
    int rc;
    const char* want;
  };
  // "hello" needs 6 bytes; with 5 the result is "hell", still terminated. With a size of 6 there
  // is room for 5 bytes of text, so of two three-byte characters the second would have two bytes
  // and is dropped whole.
  const Case cases[] = {
      {"", "hello", TV_STR_ALL, 16, 0, "hello"},
      {"ab", "cd", TV_STR_ALL, 16, 0, "abcd"},
      {"", "hello", 3, 16, 0, "hel"},
      {"", "hello", 0, 16, 0, ""},
      {"", "", TV_STR_ALL, 16, 0, ""},
      {"", "hello", TV_STR_ALL, 6, 0, "hello"},
      {"", "hello", TV_STR_ALL, 5, EBUFFER, "hell"},
      {"abc", "hello", TV_STR_ALL, 6, EBUFFER, "abche"},
      {"abcde", "x", TV_STR_ALL, 6, EBUFFER, "abcde"},
      // A cut never leaves the first byte of a multi-byte character.
      {"", "h\xC3\xA9llo", TV_STR_ALL, 3, EBUFFER, "h"},
      {"", "h\xC3\xA9llo", TV_STR_ALL, 4, EBUFFER, "h\xC3\xA9"},
      {"", "\xE2\x82\xAC\xE2\x82\xAC", TV_STR_ALL, 6, EBUFFER, "\xE2\x82\xAC"},
      {"", "a\xF0\x9F\x98\x80", TV_STR_ALL, 5, EBUFFER, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + "+" + c.text + " size " + std::to_string(c.size));
    Guarded g(c.size);
    strcpy(g.buf(), c.prefix);
    size_t off = strlen(c.prefix);
    EXPECT_EQ(tv_str_nto(g.buf(), c.text, c.max, c.size, &off), c.rc);
    EXPECT_STREQ(g.buf(), c.want);
    // The offset ends at the length of the whole text, prefix included, also when the text was
    // cut. The next append can go on from there.
    EXPECT_EQ(off, strlen(c.want));
    EXPECT_TRUE(g.guards_intact());
  }
}

TEST_F(TvStrings, NtoRefusesBadArguments) {
  char buf[8] = "abc";
  size_t off = 3;
  EXPECT_EQ(tv_str_nto(nullptr, "x", TV_STR_ALL, 8, &off), EINVAL);
  EXPECT_EQ(tv_str_nto(buf, nullptr, TV_STR_ALL, 8, &off), EINVAL);
  EXPECT_STREQ(buf, "abc");  // a NUL was written at the offset
  // An offset equal to the size points past the buffer, where not even a terminator could go.
  off = 8;
  EXPECT_EQ(tv_str_nto(buf, "x", TV_STR_ALL, 8, &off), EINVAL);
  // Take empties the capture, so the lines have to be examined in the same step.
  EXPECT_TRUE(LogCapture::Contains(LogCapture::Take(), "Warning: tv_str_to failure"));
  // A null offset pointer means offset 0.
  EXPECT_EQ(tv_str_nto(buf, "xy", TV_STR_ALL, 8, nullptr), 0);
  EXPECT_STREQ(buf, "xy");
}

TEST_F(TvStrings, PrintfToFitsExactlyAndCutsAtCharacters) {
  Guarded g(8);
  size_t off = 0;
  EXPECT_EQ(tv_str_printf_to(g.buf(), 8, &off, "%s-%d", "abc", 123), 0);  // 7 characters
  EXPECT_STREQ(g.buf(), "abc-123");
  EXPECT_EQ(off, 7u);

  // Starting at 2 replaces everything after "ab". Of the 7 usable bytes "abxy" takes 4 and the
  // first accented character 2; the second one needs 2 more and just 1 is left, so the text ends
  // at 6.
  off = 2;
  EXPECT_EQ(tv_str_printf_to(g.buf(), 8, &off, "%s", "xy\xC3\xA9\xC3\xA9"), EBUFFER);
  EXPECT_STREQ(g.buf(), "abxy\xC3\xA9");
  EXPECT_EQ(off, 6u);
  EXPECT_TRUE(g.guards_intact());

  off = 8;
  EXPECT_EQ(tv_str_printf_to(g.buf(), 8, &off, "x"), EINVAL);
  // With an unusable offset the text is emptied from the start, so a caller who ignores the error
  // does not print stale text.
  EXPECT_EQ(g.buf()[0], '\0');
}

TEST_F(TvStrings, GrowingBuffersGrowAndKeepText) {
  // A null pointer with size 0 is a valid start. The functions take the address of the pointer
  // because growing may move the buffer.
  char* buf = nullptr;
  size_t size = 0;
  size_t off = 0;
  const std::string big(3000, 'z');
  ASSERT_EQ(tv_str_to_resize(&buf, "head:", &size, &off), 0);
  EXPECT_EQ(size, 1024u);
  ASSERT_EQ(tv_str_printf_to_resize(&buf, &size, &off, "%s|%d", big.c_str(), 42), 0);
  // The text needs 5 + 3000 + 3 bytes and a terminator, 3009 in all, which no longer fits in 1024
  // and is given 4096.
  EXPECT_EQ(size, 4096u);
  EXPECT_EQ(std::string(buf), "head:" + big + "|42");
  EXPECT_EQ(off, 5 + big.size() + 3);
  // This variant takes no offset and appends at the end of the present text. 3008 + 3000 bytes and
  // a terminator exceed 4096, so it has to grow once more.
  ASSERT_EQ(tv_str_ncat_resize(&buf, big.c_str(), &size), 0);
  EXPECT_EQ(strlen(buf), off + big.size());
  free(buf);
  EXPECT_EQ(tv_str_to_resize(nullptr, "x", &size, &off), EINVAL);
}

TEST_F(TvStrings, TrimmedNcatMultiAndDup) {
  char buf[16] = "";
  size_t off = 0;
  EXPECT_EQ(tv_trimmed_str_to(buf, "  \tab c \n", sizeof(buf), &off), 0);
  // Blanks are removed at both ends; the one inside the text stays.
  EXPECT_STREQ(buf, "ab c");
  EXPECT_EQ(tv_str_ncat(buf, "!", sizeof(buf)), 0);
  EXPECT_STREQ(buf, "ab c!");
  char full[4] = "abc";
  // Three characters and the terminator already fill the four bytes.
  EXPECT_EQ(tv_str_ncat(full, "d", sizeof(full)), EBUFFER);

  char multi[16] = "";
  off = 0;
  EXPECT_EQ(tv_str_multito(multi, sizeof(multi), &off, "a", "bc", "d"), 0);
  EXPECT_STREQ(multi, "abcd");
  // Appends after the existing text without an offset, so off still says 4 while the text is 6
  // long.
  EXPECT_EQ(tv_str_multicat(multi, sizeof(multi), "e", "f"), 0);
  EXPECT_STREQ(multi, "abcdef");
  // Ten pieces are more than one call accepts, and it fails rather than leave some out.
  EXPECT_EQ(tv_str_multito(multi, sizeof(multi), &off, "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"),
            EINVAL);

  char* d = tv_str_ndup("hello", 3);
  EXPECT_STREQ(d, "hel");
  free(d);
  d = tv_str_ndup(nullptr, 3);
  // A null string yields an allocated empty string, not null, so the caller can free the result in
  // either case.
  EXPECT_STREQ(d, "");
  free(d);
  EXPECT_TRUE(LogCapture::Contains(LogCapture::Take(), "tv_str_ndup() called with null string"));
  EXPECT_TRUE(tv_str_is_blank(nullptr));
  EXPECT_TRUE(tv_str_is_blank(""));
  // Blank here means null or empty; a space is text.
  EXPECT_FALSE(tv_str_is_blank(" "));
}

// ------------------------------------------------------------------- base64

struct Vector {
  // A std::string because the data may contain zero bytes; those rows also give the length, as the
  // literal would end at the first zero.
  std::string bytes;
  const char* b64;
  const char* b64url;
};

// Expected texts from Python: base64.b64encode / base64.urlsafe_b64encode
// without padding.
const std::vector<Vector>& Vectors() {
  // The lengths 0 to 6 cover the three possible remainders of a group of three bytes. "f" is
  // 01100110: the first six bits are 25, "Z", and the other two filled up with zeros are 32, "g",
  // so "Zg" needs two padding characters. The last rows produce the characters in which the two
  // alphabets differ.
  static const std::vector<Vector> v = {
      {std::string(""), "", ""},
      {std::string("f"), "Zg==", "Zg"},
      {std::string("fo"), "Zm8=", "Zm8"},
      {std::string("foo"), "Zm9v", "Zm9v"},
      {std::string("foob"), "Zm9vYg==", "Zm9vYg"},
      {std::string("fooba"), "Zm9vYmE=", "Zm9vYmE"},
      {std::string("foobar"), "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe\xfd", 4), "AP/+/Q==", "AP_-_Q"},
      {std::string("\xf8\xf9\xfa\xfb\xfc\xfd\xfe\xff", 8), "+Pn6+/z9/v8=", "-Pn6-_z9_v8"},
      {std::string("\xfb\xff", 2), "+/8=", "-_8"},
  };
  return v;
}

TEST_F(TvStrings, Base64BothWaysMatchPython) {
  for (const auto& v : Vectors()) {
    SCOPED_TRACE(v.b64);
    char text[64];
    // Starts at 99 so that a call which leaves it alone does not pass, not even for the empty row.
    size_t len = 99;
    ASSERT_EQ(tv_str_buf_to_base64_with_len(v.bytes.data(), v.bytes.size(), text, sizeof(text), &len), 0);
    EXPECT_STREQ(text, v.b64);
    EXPECT_EQ(len, strlen(v.b64));

    unsigned char out[64];
    size_t n = 99;
    ASSERT_EQ(tv_str_base64_to_buf(v.b64, strlen(v.b64), out, sizeof(out), &n), 0);
    // Decoded data has no terminator, so the string is built from the reported length.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), v.bytes);

    ASSERT_EQ(tv_str_buf_to_base64url(v.bytes.data(), v.bytes.size(), text, sizeof(text)), 0);
    EXPECT_STREQ(text, v.b64url);
    n = 99;
    ASSERT_EQ(tv_str_base64url_to_buf(v.b64url, strlen(v.b64url), out, sizeof(out), &n), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), v.bytes);
  }
}

TEST_F(TvStrings, Base64EncodeNeedsRoomForTerminator) {
  char text[8];
  // Three bytes become four characters, so 4 is one too small and 5 is the least that works.
  EXPECT_EQ(tv_str_buf_to_base64("foo", 3, text, 4), EBUFFER);
  EXPECT_EQ(tv_str_buf_to_base64("foo", 3, text, 5), 0);
  // Even the empty text needs a terminator, so a size of 0 is refused.
  EXPECT_EQ(tv_str_buf_to_base64("", 0, text, 0), EINVAL);
  // Without padding, 1, 2 and 3 bytes take 2, 3 and 4 characters; the terminator adds one.
  EXPECT_EQ(tv_str_base64url_rqlen(1), 3u);
  EXPECT_EQ(tv_str_base64url_rqlen(2), 4u);
  EXPECT_EQ(tv_str_base64url_rqlen(3), 5u);
  EXPECT_EQ(tv_str_buf_to_base64url("fo", 2, text, 3), EBUFFER);
  EXPECT_EQ(tv_str_buf_to_base64url("fo", 2, text, 4), 0);
  EXPECT_STREQ(text, "Zm8");
}

TEST_F(TvStrings, Base64DecodeCases) {
  struct Case {
    std::string text;
    size_t size;
    int rc;
    std::string want;
  };
  // White space is skipped. Padding alone decodes to nothing and extra padding after a full group
  // is accepted, but data after padding is not. A 3-byte buffer is refused even for "QQ==", whose
  // one byte would fit, whereas the 6 bytes of "ABCABC" may fill their buffer exactly.
  const Case cases[] = {
      {"QUJD", 8, 0, "ABC"},    {"QUI=", 8, 0, "AB"},         {"QQ==", 8, 0, "A"},
      {"Q===", 8, EINVAL, ""},  {"QUI=QUJD", 8, EINVAL, ""},  {"QU JD\r\n", 8, 0, "ABC"},
      {"\tQUJD ", 8, 0, "ABC"}, {"QQ==", 3, EBUFFER, ""},     {"QUJD", 3, EBUFFER, ""},
      {"====", 8, 0, ""},       {"QUJD====", 8, 0, "ABC"},    {"", 8, 0, ""},
      {"QUJ", 8, EINVAL, ""},   {"QU*D", 8, EINVAL, ""},      {std::string("QU\0D", 4), 8, EINVAL, ""},
      {"QQ=A", 8, EINVAL, ""},  {"QUJDQUJD", 6, 0, "ABCABC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " into " + std::to_string(c.size));
    unsigned char out[16];
    memset(out, 0x55, sizeof(out));
    size_t n = 99;
    EXPECT_EQ(tv_str_base64_to_buf(c.text.data(), c.text.size(), out, c.size, &n), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.want);
    } else {
      // On failure the count is 0 and the first byte is cleared, so a partly decoded result cannot
      // be taken for a valid one.
      EXPECT_EQ(n, 0u);
      EXPECT_EQ(out[0], 0);
    }
    // The largest size is 8 and the array has 16 bytes, so the byte after the given size can
    // always be inspected.
    EXPECT_EQ(out[c.size], 0x55);  // nothing written past the size
  }
  EXPECT_TRUE(LogCapture::Contains(LogCapture::Take(), "tv_str_base64_to_buf: illegal input char"));
}

TEST_F(TvStrings, Base64DecodeThatWouldDropBytesReportsBuffer) {
  // Six decoded bytes into four: the decoder used to keep four and say 0.
  unsigned char out[4];
  size_t n = 99;
  EXPECT_EQ(tv_str_base64_to_buf("QUJDQUJD", 8, out, sizeof(out), &n), EBUFFER);
  EXPECT_EQ(n, 0u);
  // Here the padding leaves 5 bytes, still one too many for 4. The buffer of exactly 5 below must
  // work, so the decoder has to count the padding and may not demand room for a full last group.
  EXPECT_EQ(tv_str_base64_to_buf("QUJDQUI=", 8, out, sizeof(out), &n), EBUFFER);
  unsigned char exact[5];
  EXPECT_EQ(tv_str_base64_to_buf("QUJDQUI=", 8, exact, sizeof(exact), &n), 0);
  EXPECT_EQ(n, 5u);
}

TEST_F(TvStrings, Base64UrlDecodeCases) {
  struct Case {
    const char* text;
    size_t size;
    int rc;
    std::string want;
  };
  // This decoder is stricter: padding, white space and the "+" and "/" of the other alphabet are
  // errors. In "QUJDR" the last character carries 6 bits, too few for a byte, and is ignored; "Q"
  // by itself is refused.
  const Case cases[] = {
      {"QUJD", 8, 0, "ABC"},   {"QUI", 8, 0, "AB"},      {"QQ", 8, 0, "A"},          {"QUJDR", 8, 0, "ABC"},
      {"Q", 8, EINVAL, ""},    {"QUI=", 8, EINVAL, ""},  {"QU+D", 8, EINVAL, ""},    {"QU/D", 8, EINVAL, ""},
      {"QU D", 8, EINVAL, ""}, {"QUJD", 2, EBUFFER, ""}, {"QUJDQQ", 5, EBUFFER, ""}, {"", 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    unsigned char out[16];
    memset(out, 0x55, sizeof(out));
    size_t n = 99;
    EXPECT_EQ(tv_str_base64url_to_buf(c.text, strlen(c.text), out, c.size, &n), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.want);
    }
    EXPECT_EQ(out[c.size], 0x55);
  }
}

TEST_F(TvStrings, Base64DecodersSurviveRandomInput) {
  // A fixed seed repeats the same inputs in each run, so a failure can be reproduced.
  std::mt19937 rng(12345);
  const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/-_= \r\n\t";
  for (int round = 0; round < 20000; ++round) {
    const size_t len = rng() % 40;
    std::string text(len, '\0');
    // Even rounds use arbitrary bytes and mostly test rejection. Odd rounds draw from the two
    // alphabets, padding and white space, so that more inputs get past the character check.
    const bool raw = round % 2 == 0;
    for (auto& ch : text) {
      // The size of the array includes its terminator, which is left out of the draw.
      ch = raw ? static_cast<char>(rng() & 0xFF) : alphabet[rng() % (sizeof(alphabet) - 1)];
    }
    const size_t size = rng() % 36;
    // One byte more than the decoder is told about; it serves as the guard checked after each
    // call.
    std::vector<unsigned char> out(size + 1, 0x55);
    size_t n = 0;
    // A size of 0 goes together with a null buffer, which must not be written to.
    unsigned char* buf = size == 0 ? nullptr : out.data();
    if (tv_str_base64_to_buf(text.data(), text.size(), buf, size, &n) == 0) {
      ASSERT_LE(n, size);
      // What decodes must survive a round trip unchanged.
      char again[64];
      // Up to 39 characters decode to at most 29 bytes, and those encode to 40 characters and a
      // terminator, so both arrays are large enough.
      unsigned char back[48];
      size_t m = 0;
      ASSERT_EQ(tv_str_buf_to_base64(out.data(), n, again, sizeof(again)), 0);
      ASSERT_EQ(tv_str_base64_to_buf(again, strlen(again), back, sizeof(back), &m), 0);
      ASSERT_EQ(m, n);
      ASSERT_EQ(memcmp(back, out.data(), n), 0);
    }
    EXPECT_EQ(out[size], 0x55);
    n = 0;
    if (tv_str_base64url_to_buf(text.data(), text.size(), buf, size, &n) == 0) {
      // The bytes are not compared here. This decoder accepts a leftover last character, so the
      // input text need not come back the same.
      ASSERT_LE(n, size);
    }
    EXPECT_EQ(out[size], 0x55);
  }
  // Drops the lines logged for the rejected inputs before the next part starts.
  LogCapture::Take();
  // Random binary data survives a round trip through both codecs.
  for (int round = 0; round < 2000; ++round) {
    // At most 49 bytes, which become 68 characters in base64 and so fit in text.
    std::string data(rng() % 50, '\0');
    for (auto& ch : data) ch = static_cast<char>(rng() & 0xFF);
    char text[128];
    unsigned char back[64];
    size_t n = 0;
    ASSERT_EQ(tv_str_buf_to_base64(data.data(), data.size(), text, sizeof(text)), 0);
    ASSERT_EQ(tv_str_base64_to_buf(text, strlen(text), back, sizeof(back), &n), 0);
    ASSERT_EQ(std::string(reinterpret_cast<char*>(back), n), data);
    ASSERT_EQ(tv_str_buf_to_base64url(data.data(), data.size(), text, sizeof(text)), 0);
    n = 0;
    ASSERT_EQ(tv_str_base64url_to_buf(text, strlen(text), back, sizeof(back), &n), 0);
    ASSERT_EQ(std::string(reinterpret_cast<char*>(back), n), data);
  }
}

TEST_F(TvStrings, Base16BothWays) {
  char text[16];
  const unsigned char bytes[] = {0x00, 0x1F, 0xAB, 0xFF};
  // Two characters per byte and a terminator: four bytes need 9.
  EXPECT_EQ(tv_str_buf_to_base16(bytes, 4, text, 8), EBUFFER);
  ASSERT_EQ(tv_str_buf_to_base16(bytes, 4, text, 9), 0);
  EXPECT_STREQ(text, "001FABFF");
  unsigned char out[4];
  size_t n = 0;
  // Digits are written in upper case but read in either case. TV_STR_ALL stands for the whole text
  // up to its terminator.
  ASSERT_EQ(tv_str_base16_to_buf("001fABff", TV_STR_ALL, out, sizeof(out), &n), 0);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(memcmp(out, bytes, 4), 0);
  EXPECT_EQ(tv_str_base16_to_buf("abc", TV_STR_ALL, out, sizeof(out), &n), EINVAL);
  EXPECT_EQ(tv_str_base16_to_buf("0011223344", TV_STR_ALL, out, sizeof(out), &n), EBUFFER);
  // On a short buffer the count says how many bytes are needed, 5 here, unlike the base64 decoder,
  // which reports 0.
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(tv_str_base16_to_buf("0g", TV_STR_ALL, out, sizeof(out), &n), EINVAL);
  EXPECT_TRUE(LogCapture::Contains(LogCapture::Take(), "Invalid char in hex string: 'g' (0x67)"));
}

// ------------------------------------------------------------------- numbers

TEST_F(TvStrings, AhtollReadsPrefixedIntegers) {
  struct Case {
    const char* text;
    int rc;
    int64_t value;
    size_t end;
  };
  // The prefix selects the base: "0x" is hex, a leading zero octal and "%" binary, so "017" is 15
  // and "%101" is 5. Parsing stops at the first character that does not belong, as in "-12abc". At
  // least one digit must follow the prefix: "09" is an error and not 0 with a rest, because 9 is
  // not octal. A plus sign is refused.
  const Case cases[] = {
      {"0x1F", 0, 31, 4},
      {"017", 0, 15, 3},
      {"%101", 0, 5, 4},
      {"-12abc", 0, -12, 3},
      {"  42", 0, 42, 4},
      {"0", 0, 0, 1},
      {"9223372036854775807", 0, INT64_MAX, 19},
      {"-9223372036854775808", 0, INT64_MIN, 20},
      {"9223372036854775808", ERANGE, 0, 0},
      {"-9223372036854775809", ERANGE, 0, 0},
      {"+5", EINVAL, 0, 0},
      {"", EINVAL, 0, 0},
      {"0x", EINVAL, 0, 0},
      {"09", EINVAL, 0, 0},
      {"%2", EINVAL, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t v = 777;
    const char* end = nullptr;
    EXPECT_EQ(tv_str_ahtoll_err(c.text, &v, &end), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(v, c.value);
      // The end is measured from the start of the text, so the skipped blanks of "  42" count and
      // give 4.
      EXPECT_EQ(static_cast<size_t>(end - c.text), c.end);
    } else {
      // A failed call must leave the caller's value as it was, so a default set beforehand
      // survives.
      EXPECT_EQ(v, 777);
    }
  }
  int32_t i32 = 5;
  // 0x80000000 is 2^31, one above the largest 32-bit value. With a minus sign it is the smallest
  // one and fits, so the range has to be checked after the sign is applied.
  EXPECT_EQ(tv_str_ahtoi_err("0x80000000", &i32, nullptr), ERANGE);
  EXPECT_EQ(i32, 5);
  EXPECT_EQ(tv_str_ahtoi_err("-0x80000000", &i32, nullptr), 0);
  EXPECT_EQ(i32, INT32_MIN);
  uint32_t u32 = 5;
  EXPECT_EQ(tv_str_ahtou_err("0xFFFFFFFF", &u32, nullptr), 0);
  EXPECT_EQ(u32, 0xFFFFFFFFu);
  EXPECT_EQ(tv_str_ahtou_err("-1", &u32, nullptr), ERANGE);
  // Without an error code, junk and a real "0" look the same to the caller.
  EXPECT_EQ(tv_str_ahtoi("junk"), 0);
  EXPECT_EQ(tv_str_ahtoll("0x10"), 16);
}

TEST_F(TvStrings, SiBinaryAndUnsignedParsing) {
  struct Case {
    const char* text;
    int rc;
    uint64_t value;
  };
  // Each suffix is a power of 1024 and must directly follow the digits; in "4 k" the space ends
  // the number and the result is 4. "8e" would be 8 * 2^60 = 2^63, which an unsigned 64-bit value
  // could hold but the function refuses, so the limit is that of a signed one.
  const Case si[] = {
      {"4k", 0, 4096},       {"4 k", 0, 4},     {"4kb", EINVAL, 0}, {"2M", 0, 2u << 20},
      {"1e", 0, 1ull << 60}, {"8e", ERANGE, 0}, {"0", 0, 0},        {"x", EINVAL, 0},
      {"", EINVAL, 0},       {"4q", EINVAL, 0}, {"7", 0, 7},
  };
  for (const auto& c : si) {
    SCOPED_TRACE(c.text);
    uint64_t v = 9;
    EXPECT_EQ(tv_str_to_si_binary(c.text, &v), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(v, c.value);
    }
  }
  // Leading zeros have an error of their own, ENOENT, and the single "0" is fine. The last row is
  // 2^64, one too large.
  const Case uns[] = {
      {"0", 0, 0},
      {"123", 0, 123},
      {"007", ENOENT, 0},
      {"12a", EINVAL, 0},
      {"-1", EINVAL, 0},
      {"", EINVAL, 0},
      {"18446744073709551616", ERANGE, 0},
  };
  for (const auto& c : uns) {
    SCOPED_TRACE(c.text);
    uint64_t v = 9;
    EXPECT_EQ(tv_str_parse_unsigned_integer(c.text, &v), c.rc);
    // Unlike the parsers above, this one sets the value to 0 on failure, so it is compared in the
    // failing rows too.
    EXPECT_EQ(v, c.value);
  }
  EXPECT_TRUE(tv_str_is_valid_numeric_id("12"));
  // An id has to be positive; 0 parses as a number but is not valid.
  EXPECT_FALSE(tv_str_is_valid_numeric_id("0"));
  unsigned long long ull = 0;
  EXPECT_EQ(tv_str_to_ull("abc", nullptr, 10, &ull), EINVAL);
  EXPECT_EQ(tv_str_to_ull("0x20", nullptr, 16, &ull), 0);
  EXPECT_EQ(ull, 32u);
  EXPECT_EQ(tv_str_to_ull("99999999999999999999", nullptr, 10, &ull), ERANGE);
}

TEST_F(TvStrings, IsTrueWords) {
  struct Case {
    const char* text;
    size_t length;
    bool want;
  };
  // The length bounds the text, and the word must match as a whole: "truex" is not true. With
  // length 0 the result is true whatever the text says, but an empty text with length 1 and a null
  // text are false.
  const Case cases[] = {
      {"t", 1, true},  {"Y", 1, true},     {"1", 1, true},   {"0", 1, false},     {"f", 1, false},
      {"N", 1, false}, {"TRUE", 4, true},  {"yes", 3, true}, {"false", 5, false}, {"truex", 5, false},
      {"", 1, false},  {"maybe", 0, true}, {"no", 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tv_str_is_true(c.text, c.length), c.want);
  }
  EXPECT_FALSE(tv_str_is_true(nullptr, 1));
}

// -------------------------------------------------------- matching and lists

TEST_F(TvStrings, WildcardMatching) {
  struct Case {
    const char* pattern;
    const char* text;
    int want;
  };
  // The result follows strcmp: 0 is a match and 1 is not. In "*a**" against "ba" the first star
  // takes "b" and the "a" matches, but the two stars at the end need one more character, so it
  // fails; "bab" supplies it.
  const Case cases[] = {
      {"a*c", "abbc", 0},
      {"a?c", "abc", 0},
      {"a\\*", "a*", 0},
      {"a\\*", "ab", 1},
      {"a**", "a", 1},
      {"a*", "a", 0},
      {"*", "", 0},
      {"abc", "abc", 0},
      {"abc", "abd", 1},
      {"a*b*c", "aXbYc", 0},
      {"a*b", "acbd", 1},
      {"?", "", 1},
      // Empty pattern or text.
      {"", "", 0},
      {"", "a", 1},
      {"a", "", 1},
      {"*b", "", 1},
      {"?*", "", 1},
      {"*?", "", 1},
      // Stars at the start, in the middle, at the end.
      {"*", "abc", 0},
      {"*c", "abc", 0},
      {"*c", "abd", 1},
      {"*bc", "bc", 0},
      {"a*", "abc", 0},
      {"*a*b", "aab", 0},
      {"*ab", "aab", 0},
      {"*aab", "aaab", 0},
      {"a*b*c", "abcbc", 0},
      {"*a?c", "abac", 1},
      // Consecutive stars: one in the middle, at least one character at the end.
      {"a**c", "ac", 0},
      {"a**c", "abxc", 0},
      {"**", "", 1},
      {"**", "a", 0},
      {"***", "ab", 0},
      {"a**", "ab", 0},
      {"*a*", "ba", 0},
      {"*a**", "ba", 1},
      {"*a**", "bab", 0},
      // One character for "?"; case counts.
      {"?", "a", 0},
      {"??", "a", 1},
      {"a?", "a", 1},
      {"*?", "a", 0},
      {"ABC", "abc", 1},
      {"a*C", "abc", 1},
      // Escapes; a backslash at the end is literal.
      {"\\?", "?", 0},
      {"\\?", "a", 1},
      {"a\\\\b", "a\\b", 0},
      {"ab\\", "ab\\", 0},
      {"\\a", "a", 0},
      {"\\**", "*x", 0},
      {"\\**", "x*", 1},
      {"a*", "a*", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.text);
    EXPECT_EQ(tv_str_wildcard_strcmp(c.pattern, c.text), c.want);
  }
  EXPECT_EQ(tv_str_wildcards_present("ab*"), 1);
  // An escaped star does not count as a wildcard, nor does a lone backslash at the end.
  EXPECT_EQ(tv_str_wildcards_present("ab\\*"), 0);
  EXPECT_EQ(tv_str_wildcards_present("a?"), 1);
  EXPECT_EQ(tv_str_wildcards_present("abc\\"), 0);
}

// The matching rules read literally: every split of the text at every star is
// tried. Exponential in the number of stars, so only for short inputs.
int WildcardByEverySplit(const char* pattern, const char* text) {
  for (;;) {
    if (*pattern == '\0') return *text == '\0' ? 0 : 1;
    // When the text is used up, exactly one remaining star still matches. Two do not, which is why
    // "a**" refuses "a" but accepts "ab".
    if (*text == '\0') return strcmp(pattern, "*") == 0 ? 0 : 1;
    if (*pattern == '*') {
      if (pattern[1] == '\0') return 0;
      // Tries the remaining pattern at each later position of the text, starting with the star
      // taking nothing. The loop stops before the terminator, which loses no match: a star that is
      // not the last needs something after it.
      for (const char* t = text; *t != '\0'; ++t) {
        if (WildcardByEverySplit(pattern + 1, t) == 0) return 0;
      }
      return 1;
    }
    if (*pattern == '\\' && pattern[1] != '\0') {
      // Steps over the backslash and falls through to the literal comparison, so an escaped star
      // or question mark is an ordinary character. A backslash at the very end fails the test
      // above and is compared as itself.
      ++pattern;
    } else if (*pattern == '?') {
      ++pattern;
      ++text;
      continue;
    }
    if (*pattern != *text) return 1;
    ++pattern;
    ++text;
  }
}

// Every string over the symbols up to the length.
std::vector<std::string> AllStrings(const std::string& symbols, size_t max_length) {
  // Builds the list one length at a time: the range from begin to end holds the strings of the
  // previous length, and each is extended by every symbol. For "ab" and length 2 the order is "",
  // a, b, aa, ab, ba, bb.
  std::vector<std::string> all{""};
  for (size_t begin = 0, length = 0; length < max_length; ++length) {
    // Fixed before the inner loop appends; otherwise the loop would run into its own additions and
    // never stop.
    const size_t end = all.size();
    for (size_t i = begin; i < end; ++i) {
      for (char c : symbols) all.push_back(all[i] + c);
    }
    begin = end;
  }
  return all;
}

TEST_F(TvStrings, WildcardMatchingAgreesWithEverySplitOnShortInputs) {
  // Four symbols would miss the escapes, so the backslash is included. There are 3906 patterns and
  // 781 texts, about three million pairs, which is still cheap for strings this short.
  const auto patterns = AllStrings("ab*?\\", 5);
  const auto texts = AllStrings("ab*?\\", 4);
  int disagreements = 0;
  for (const auto& pattern : patterns) {
    for (const auto& text : texts) {
      const int want = WildcardByEverySplit(pattern.c_str(), text.c_str());
      // The counter goes up on a difference and not otherwise, because the second condition is
      // evaluated after the first. Ten cases are printed, but all are counted, so a broken matcher
      // does not flood the output.
      if (tv_str_wildcard_strcmp(pattern.c_str(), text.c_str()) != want && ++disagreements <= 10) {
        ADD_FAILURE() << "pattern \"" << pattern << "\" text \"" << text << "\" want " << want;
      }
    }
  }
  EXPECT_EQ(disagreements, 0);
}

TEST_F(TvStrings, WildcardMatchingOfManyStarsTakesPolynomialTime) {
  std::string stars_and_a;
  for (int i = 0; i < 12; ++i) stars_and_a += "*a";
  const std::string forty_a(40, 'a');
  std::string long_pattern;
  for (int i = 0; i < 200; ++i) long_pattern += "*a";
  const std::string long_text(20000, 'a');
  const auto start = std::chrono::steady_clock::now();
  // Twelve stars can be spread over 40 letters in more than five billion ways, and the missing "b"
  // makes each of them fail. A matcher that tries them all would not finish in time; one that goes
  // back to the latest star does little work.
  EXPECT_EQ(tv_str_wildcard_strcmp((stars_and_a + "b").c_str(), forty_a.c_str()), 1);
  EXPECT_EQ(tv_str_wildcard_strcmp((stars_and_a + "b").c_str(), (forty_a + "b").c_str()), 0);
  // The same at a larger scale: 200 stars over 20000 letters make about four million steps if the
  // cost is the product of the two.
  EXPECT_EQ(tv_str_wildcard_strcmp((long_pattern + "b").c_str(), long_text.c_str()), 1);
  // The two stars at the end need at least one letter; the 200 before them leave plenty.
  EXPECT_EQ(tv_str_wildcard_strcmp((long_pattern + "**").c_str(), long_text.c_str()), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(TvStrings, TokenizeHonoursQuotes) {
  char** tokens = nullptr;
  int count = -1;
  // A closing quote ends the token, so 'it''s' gives two tokens and not one with a quote inside.
  // The quotes themselves are removed, and the blanks within them are kept.
  ASSERT_EQ(tv_str_tokenize("  cmd \"two words\" 'it''s' last ", &tokens, &count), 0);
  ASSERT_EQ(count, 5);
  EXPECT_STREQ(tokens[0], "cmd");
  EXPECT_STREQ(tokens[1], "two words");
  EXPECT_STREQ(tokens[2], "it");
  EXPECT_STREQ(tokens[3], "s");
  EXPECT_STREQ(tokens[4], "last");
  tv_str_tokcleanup(tokens);

  EXPECT_EQ(tv_str_tokenize("a \"open", &tokens, &count), ETOKENIZER);
  EXPECT_EQ(count, 0);
  // After an error there is nothing to clean up: the count is 0 and the pointer null, although it
  // held an array before.
  EXPECT_EQ(tokens, nullptr);
  EXPECT_EQ(tv_str_tokenize("   ", &tokens, &count), 0);
  EXPECT_EQ(count, 0);

  std::string many;
  // 999 tokens is the most that is accepted; the extra "y" makes the thousandth and the whole call
  // fails.
  for (int i = 0; i < 999; ++i) many += "x ";
  ASSERT_EQ(tv_str_tokenize(many.c_str(), &tokens, &count), 0);
  EXPECT_EQ(count, 999);
  tv_str_tokcleanup(tokens);
  many += "y";
  EXPECT_EQ(tv_str_tokenize(many.c_str(), &tokens, &count), ETOKENIZER);
  tv_str_tokcleanup(nullptr);
}

TEST_F(TvStrings, SeparatedListsAndArrays) {
  char** array = nullptr;
  size_t count = 0;
  // Empty fields are dropped, so the double comma and the one at the end add nothing. A limit of 0
  // means that there is none.
  ASSERT_EQ(tv_str_csv_list_to_array("a,,b,c,", &array, 0, &count), 0);
  ASSERT_EQ(count, 3u);
  EXPECT_STREQ(array[0], "a");
  EXPECT_STREQ(array[2], "c");
  char** copy = nullptr;
  ASSERT_EQ(tv_str_duplicate_array(array, count, &copy), 0);
  EXPECT_STREQ(copy[1], "b");
  // Freeing takes the address so that it can set the pointer to null. The copy has strings of its
  // own, and the original is freed separately below.
  tv_str_free_array(&copy, count);
  EXPECT_EQ(copy, nullptr);
  tv_str_free_array(&array, count);

  // One entry above the limit fails the whole call; the caller does not get the first two.
  EXPECT_EQ(tv_str_csv_list_to_array("a,b,c", &array, 2, &count), EBUFFER);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(array, nullptr);
  std::string long_list;
  // Long enough that the array must hold far more entries than the earlier lists; the colon after
  // the last number adds no entry.
  for (int i = 0; i < 70; ++i) long_list += std::to_string(i) + ":";
  ASSERT_EQ(tv_str_character_separated_list_to_array(long_list.c_str(), ':', &array, 0, &count), 0);
  EXPECT_EQ(count, 70u);
  EXPECT_STREQ(array[69], "69");
  tv_str_free_array(&array, count);
  EXPECT_EQ(tv_str_csv_list_to_array(",,", &array, 0, &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(tv_str_duplicate_array(nullptr, 1, &copy), EINVAL);
}

TEST_F(TvStrings, SmallHelpers) {
  EXPECT_EQ(tv_str_nlen("hello", 3), 3u);
  EXPECT_EQ(tv_str_nlen(nullptr, 3), 0u);
  EXPECT_EQ(tv_str_nspn("aabxa", 5, "ab"), 3u);
  EXPECT_EQ(tv_str_tail_cmp("file.log", ".log"), 0);
  // A text shorter than the tail cannot end with it, and must not be read before its start.
  EXPECT_EQ(tv_str_tail_cmp("log", ".log"), 1);
  EXPECT_EQ(tv_str_cntchr("a.b.c", '.'), 2u);
  char rep[] = "a.b.c";
  // Looks at the first three characters: the dot at index 1 is replaced and the one at index 3 is
  // left.
  EXPECT_EQ(tv_str_repchr(rep, 3, '.', '/'), 1u);
  EXPECT_STREQ(rep, "a/b.c");
  // The largest possible length is refused and nothing is replaced, although a dot is still there.
  EXPECT_EQ(tv_str_repchr(rep, static_cast<size_t>(-1), '.', '/'), 0u);
  char* low = tv_str_tolower("AbC");
  EXPECT_STREQ(low, "abc");
  // The returned text is not a second allocation, so the single free below is enough.
  EXPECT_STREQ(tv_str_upperize(low), "ABC");
  free(low);
  const char* args[] = {"a", "b", nullptr};
  // Counts up to the null entry, which has to end the array.
  EXPECT_EQ(tv_str_arg_count(args), 2u);
  EXPECT_EQ(tv_str_arg_count(nullptr), 0u);
}

TEST_F(TvStrings, HexCanonicalDumpLinesAndTheirCut) {
  std::string data = "0123456789abcdef\x01\x7f Z";
  char buf[256];
  size_t off = 0;
  ASSERT_EQ(tv_str_hex_canonical_to(buf, sizeof buf, &off, data.data(), data.size()), 0);
  // Each line shows 16 bytes. The number in front is the offset in decimal, so the second line
  // starts with 16 and not with hex 10. Bytes that cannot be printed appear as dots, and a short
  // line is padded so that the text column stays aligned.
  const std::string want =
      "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
      "00000016  01 7f 20 5a                                       |.. Z|\n";
  EXPECT_EQ(std::string(buf), want);
  EXPECT_EQ(off, want.size());

  // Appended at the offset; a text that fills up is cut and says so.
  Guarded g(60);
  // Six bytes, to copy the terminator along with the five characters.
  memcpy(g.buf(), "dump:", 6);
  off = 5;
  EXPECT_EQ(tv_str_hex_canonical_to(g.buf(), g.size, &off, data.data(), data.size()), EBUFFER);
  std::string got(g.buf());
  EXPECT_EQ(got.size(), g.size - 1);
  EXPECT_EQ(off, g.size - 1);
  EXPECT_EQ(got.substr(0, 14), "dump:00000000 ");
  // The mark replaces the last characters that would fit, so the text is exactly 59 long with the
  // terminator in the last byte, and the offset agrees with it.
  EXPECT_EQ(got.substr(got.size() - 4), " ...");
  EXPECT_TRUE(g.guards_intact());

  off = 0;
  // A null pointer is accepted as long as there are no bytes to read from it.
  EXPECT_EQ(tv_str_hex_canonical_to(buf, sizeof buf, &off, nullptr, 0), 0);
  EXPECT_EQ(off, 0u);
  EXPECT_EQ(tv_str_hex_canonical_to(buf, sizeof buf, &off, nullptr, 3), EINVAL);
  EXPECT_EQ(tv_str_hex_canonical_to(nullptr, 8, nullptr, "x", 1), EINVAL);
}

TEST_F(TvStrings, DupCopiesOrGivesNull) {
  // The zero in the middle shows that the copy goes by length and does not stop as a string copy
  // would.
  const char bytes[] = {'a', 0, 'b'};
  void* copy = tv_dup(bytes, sizeof bytes);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, static_cast<const void*>(bytes));
  EXPECT_EQ(memcmp(copy, bytes, sizeof bytes), 0);
  free(copy);
  EXPECT_EQ(tv_dup(nullptr, 4), nullptr);
  // Zero bytes give null rather than an empty allocation, so null does not always mean that memory
  // ran out.
  EXPECT_EQ(tv_dup(bytes, 0), nullptr);
}

TEST_F(TvStrings, GetoptArgumentIsTheOneWordItPrefixes) {
  // The null entry ends the list. "high" stands before "hi" so that taking the first prefix match
  // would give the wrong index.
  const char* const words[] = {"fixed", "fair", "high", "hi", "low", nullptr};
  // Case is ignored and a unique prefix is enough. "f" fits two words, and the empty value is a
  // prefix of all, so both are ambiguous. "fixedly" is longer than the word it begins with and
  // matches nothing.
  struct Case {
    const char* value;
    int index;
    const char* err;
  } cases[] = {
      {"fix", 0, ""},
      {"FAIR", 1, ""},
      {"lo", 4, ""},
      {"hi", 3, ""},  // exact, though also a prefix of "high"
      {"f", -1, "ambiguous argument to --policy; need {fixed|fair|high|hi|low}"},
      {"", -1, "ambiguous argument to --policy; need {fixed|fair|high|hi|low}"},
      {"medium", -1, "bad argument to --policy; need {fixed|fair|high|hi|low}"},
      {"fixedly", -1, "bad argument to --policy; need {fixed|fair|high|hi|low}"},
      {nullptr, -1, "bad argument to --policy; need {fixed|fair|high|hi|low}"},
  };
  for (const auto& c : cases) {
    char err[128] = "";
    EXPECT_EQ(tv_getopt_check_arg(err, sizeof err, "policy", c.value, words), c.index)
        << (c.value ? c.value : "(null)");
    // On success the error text must stay empty, so it is compared in those rows as well.
    EXPECT_STREQ(err, c.err) << (c.value ? c.value : "(null)");
  }
  // A short error buffer holds the start of the text, terminated.
  Guarded g(12);
  EXPECT_EQ(tv_getopt_check_arg(g.buf(), g.size, "policy", "x", words), -1);
  // Twelve bytes hold eleven characters and the terminator.
  EXPECT_STREQ(g.buf(), "bad argumen");
  EXPECT_TRUE(g.guards_intact());
}

}  // namespace
