/*
 * Checks the UUID functions and the UTF-8, UTF-16 and URI text helpers, mostly through tables of
 * inputs with their expected results. UUIDs are generated, turned into text, parsed back to 16 raw
 * bytes and compared, once with Python as an independent judge. In several text functions the size
 * argument works both ways: it holds the capacity or input length before the call and the
 * resulting length after it, so the tests set it again before each use.
 */
#include "tv_utf8.h"
#include "tv_uuid.h"

#include "tv_errno.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <set>
#include <string>

namespace {

TEST(TvUuid, TextAndRawFormsRoundTrip) {
  tv_uuid u;
  ASSERT_EQ(tv_uuid_init(&u), 0);
  EXPECT_EQ(u.bytes[6] >> 4, 4);       // version 4
  EXPECT_EQ(u.bytes[8] & 0xC0, 0x80);  // RFC 4122 variant
  // 36 characters and a NUL.
  char text[37];
  ASSERT_EQ(tv_uuid_string(&u, text, sizeof text), 0);
  EXPECT_EQ(strlen(text), 36u);
  EXPECT_EQ(tv_uuid_is_valid(text, 64), 1);

  uint8_t raw[16];
  ASSERT_EQ(tv_uuid_extract_raw(text, raw), 0);
  EXPECT_EQ(memcmp(raw, u.bytes, 16), 0);
  // Parsing must ignore case: the upper-case text has to give the same bytes.
  std::string upper(text);
  for (auto& c : upper) c = (char)toupper((unsigned char)c);
  ASSERT_EQ(tv_uuid_extract_raw(upper.c_str(), raw), 0);
  EXPECT_EQ(memcmp(raw, u.bytes, 16), 0);

  // Destroying wipes the value, so none of the random bytes remain in the caller's memory.
  EXPECT_EQ(tv_uuid_destroy(&u), 0);
  for (uint8_t b : u.bytes) EXPECT_EQ(b, 0);
}

TEST(TvUuid, KnownTextParsesToCanonicalBytes) {
  const uint8_t want[16] = {0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3,
                            0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};
  uint8_t raw[16];
  ASSERT_EQ(tv_uuid_extract_raw("123e4567-e89b-12d3-a456-426614174000", raw), 0);
  EXPECT_EQ(memcmp(raw, want, 16), 0);
  // Hyphens are optional and trailing characters past 32 digits are not read.
  ASSERT_EQ(tv_uuid_extract_raw("123e4567e89b12d3a456426614174000zz", raw), 0);
  EXPECT_EQ(memcmp(raw, want, 16), 0);

  // Too few digits give ERANGE, a character that is not hexadecimal gives EINVAL. The bad one is
  // tried as the last digit and as the first, to cover both ends of the scan.
  struct Case {
    const char* text;
    int result;
  } cases[] = {
      {"", ERANGE},
      {"123e4567-e89b-12d3-a456-42661417400", ERANGE},  // 31 digits
      {"123e4567-e89b-12d3-a456-42661417400g", EINVAL},
      {"g23e4567-e89b-12d3-a456-426614174000", EINVAL},
  };
  for (const auto& c : cases) EXPECT_EQ(tv_uuid_extract_raw(c.text, raw), c.result) << c.text;
  EXPECT_EQ(tv_uuid_extract_raw(nullptr, raw), EINVAL);
}

TEST(TvUuid, PythonAgreesOnGeneratedText) {
  char text[37];
  size_t off = 0;
  ASSERT_EQ(tv_uuid_to(text, sizeof text, &off), 0);
  // Python prints the version and the 32 hex digits it reads from the text; the same line is then
  // built from the bytes of our own parser. The test needs python3 on the path.
  std::string cmd = std::string("python3 -c \"import uuid,sys; u=uuid.UUID('") + text +
                    "'); sys.stdout.write('%d %s' % (u.version, u.bytes.hex()))\"";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char out[128] = {};
  size_t n = fread(out, 1, sizeof out - 1, p);
  pclose(p);
  uint8_t raw[16];
  ASSERT_EQ(tv_uuid_extract_raw(text, raw), 0);
  char hex[33];
  // Writes two digits and a NUL per byte; the next round overwrites that NUL, and the last one
  // falls on hex[32].
  for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", raw[i]);
  EXPECT_EQ(std::string(out, n), std::string("4 ") + hex);
}

TEST(TvUuid, ToBufferBoundsAndUniqueness) {
  char buf[80];
  size_t off = 0;
  // The text goes in at the offset and needs 37 bytes from there, but the offset advances by 36,
  // so it ends on the NUL and a further append would continue the string.
  EXPECT_EQ(tv_uuid_to(buf, 37, &off), 0);
  EXPECT_EQ(off, 36u);
  EXPECT_EQ(buf[36], '\0');
  off = 0;
  EXPECT_EQ(tv_uuid_to(buf, 36, &off), EBUFFER);
  EXPECT_EQ(off, 0u);
  off = 4;
  // From offset 4 the text needs 4 + 37 = 41 bytes: 40 are refused and 41 are just enough.
  EXPECT_EQ(tv_uuid_to(buf, 40, &off), EBUFFER);
  EXPECT_EQ(tv_uuid_to(buf, 41, &off), 0);
  EXPECT_EQ(off, 40u);

  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    // Without an offset the text is written at the start of the buffer, replacing the previous
    // one.
    ASSERT_EQ(tv_uuid_to(buf, sizeof buf, nullptr), 0);
    seen.insert(buf);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(TvUuid, Validation) {
  // The limit counts characters without the NUL, so 36 is enough and 35 is not. Unlike the parser,
  // this check insists on the hyphens: the fifth text also has 36 characters, but lacks the first
  // hyphen and has an extra digit instead.
  struct Case {
    const char* text;
    size_t max;
    int valid;
  } cases[] = {
      {"123e4567-e89b-12d3-a456-426614174000", 64, 1},
      {"123E4567-E89B-12D3-A456-426614174000", 36, 1},
      {"123e4567-e89b-12d3-a456-426614174000", 35, 0},
      {"123e4567-e89b-12d3-a456-4266141740000", 64, 0},
      {"123e4567e89b-12d3-a456-4266141740000", 64, 0},
      {"123e4567-e89b-12d3-a456-42661417400x", 64, 0},
      {"", 64, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(tv_uuid_is_valid(c.text, c.max), c.valid) << c.text;
  EXPECT_EQ(tv_uuid_is_valid(nullptr, 64), 0);
}

TEST(TvUtf8, TrimTrailingPartial) {
  // Only an unfinished character at the very end is removed: E2 announces three bytes, so E2 82
  // goes and E2 82 AC stays. If the trailing continuation bytes belong to no lead byte, the call
  // fails and leaves the text as it was.
  struct Case {
    std::string in;
    int result;
    std::string out;
  } cases[] = {
      {"abc\xE2\x82", 0, "abc"},
      {"abc\xE2\x82\xAC", 0, "abc\xE2\x82\xAC"},
      {"abc\xC3", 0, "abc"},
      {"abc", 0, "abc"},
      {"", 0, ""},
      {"ab\x82", EINVAL, "ab\x82"},      // continuation after ASCII
      {"\x82\x82", EINVAL, "\x82\x82"},  // no lead byte at all
      {"h\xC3\xA9\xF0\x9F\x98", 0, "h\xC3\xA9"},
  };
  for (const auto& c : cases) {
    std::string buf = c.in;
    size_t len = buf.size();
    EXPECT_EQ(tv_utf8_trim_trailing_partial(buf.data(), &len), c.result) << c.in;
    // Going through c_str() stops at the first NUL, which proves that the trimmed text was
    // terminated in place and not just given a smaller length.
    EXPECT_EQ(std::string(buf.c_str()), c.out) << c.in;
    if (c.result == 0) {
      EXPECT_EQ(len, c.out.size()) << c.in;
    }
  }
}

TEST(TvUtf8, WellFormedTable) {
  // wfl is the number of bytes before the first malformed sequence, so a text is valid exactly
  // when wfl equals its size. The limit of 100 exceeds each text, which leaves the NUL to end the
  // scan.
  struct Case {
    std::string text;
    size_t wfl;
  } cases[] = {
      {"plain", 5},
      {"\xC3\xA9x", 3},
      {"\xC0\x80", 0},       // overlong lead
      {"a\xE0\x9F\x80", 1},  // E0 needs A0..BF
      {"a\xED\xA0\x80", 1},  // surrogate
      {"\xF0\x9F\x98\x80!", 5},
      {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0},
      {"ab\xE2\x82", 2},  // cut at the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tv_utf8_well_formed_length(c.text.c_str(), 100), c.wfl) << c.text;
    EXPECT_EQ(tv_utf8_is_valid(c.text.c_str(), 100), c.wfl == c.text.size()) << c.text;
  }
  EXPECT_EQ(tv_utf8_charlength("h\xC3\xA9llo"), 5u);
  EXPECT_EQ(tv_utf8_charlength("\xE2"), 1u);  // never steps past the NUL
  // The position counts characters, not bytes: two characters take up three bytes here. Past the
  // end the result is the empty rest, but an empty text gives null even for position 0.
  EXPECT_STREQ(tv_utf8_jump_to_char("h\xC3\xA9llo", 2), "llo");
  EXPECT_STREQ(tv_utf8_jump_to_char("ab", 9), "");
  EXPECT_EQ(tv_utf8_jump_to_char("", 0), nullptr);
}

TEST(TvUtf8, ReplaceInvalidSequences) {
  char out[32];
  size_t size = sizeof out;
  // The literal is split because b and c are hex digits and would otherwise be read as part of the
  // escapes. A null replacement means U+FFFD (EF BF BD), and the cut-off pair E2 82 becomes one of
  // them, not two. The error code reports that something was replaced; the output is complete all
  // the same.
  EXPECT_EQ(tv_utf8_replace_invalid_sequence(out,
                                             "a\xFF"
                                             "b\xE2\x82"
                                             "c",
                                             &size, nullptr, 0),
            EILLUTFSTR);
  EXPECT_STREQ(out,
               "a\xEF\xBF\xBD"
               "b\xEF\xBF\xBD"
               "c");
  EXPECT_EQ(size, strlen(out));

  size = sizeof out;
  EXPECT_EQ(tv_utf8_replace_invalid_sequence(out, "ok \xC3\xA9", &size, "?", 1), 0);
  EXPECT_STREQ(out, "ok \xC3\xA9");

  // "ab" and the two-byte character need 5 bytes with the NUL. With 4, the character is left out
  // whole.
  size = 4;
  EXPECT_EQ(tv_utf8_replace_invalid_sequence(out, "ab\xC3\xA9", &size, nullptr, 0), EBUFFER);
  EXPECT_STREQ(out, "ab");  // never half a character
  size = 0;
  EXPECT_EQ(tv_utf8_replace_invalid_sequence(out, "x", &size, nullptr, 0), EINVAL);
}

TEST(TvUtf8, Utf16Conversions) {
  const char* smile = "a\xF0\x9F\x98\x80";
  size_t size = 0;
  // A null output asks for the size in bytes, terminator included: (1 + 2 + 1) * 2 = 8. After a
  // real conversion the size leaves the terminator out, hence the 6 below.
  EXPECT_EQ(tv_utf8_to_utf16(smile, 0, nullptr, &size), ERANGE);
  EXPECT_EQ(size, 8u);  // a, two surrogates, terminator
  uint16_t u16[4];
  size = sizeof u16;
  ASSERT_EQ(tv_utf8_to_utf16(smile, 0, u16, &size), 0);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(u16[0], 'a');
  // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, are added to 0xD800 and its lower
  // ten, 0x200, to 0xDC00.
  EXPECT_EQ(u16[1], 0xD83D);
  EXPECT_EQ(u16[2], 0xDE00);
  EXPECT_EQ(u16[3], 0);

  char back[16];
  size = sizeof back;
  ASSERT_EQ(tv_utf16_to_utf8(u16, 0, back, &size), 0);
  EXPECT_EQ(std::string(back, size), smile);
  size = 2;
  EXPECT_EQ(tv_utf16_to_utf8(u16, 0, back, &size), ERANGE);
  // One byte for the letter and four for the emoji. In this direction the needed size does not
  // include the NUL, so a caller has to add one.
  EXPECT_EQ(size, 5u);

  // Encoded surrogate: strict refuses, lenient substitutes U+FFFD.
  size = sizeof u16;
  EXPECT_EQ(tv_utf8_to_utf16("\xED\xA0\x80", 0, u16, &size), EINVAL);
  size = sizeof u16;
  EXPECT_EQ(tv_utf8_to_utf16("\xED\xA0\x80", 1, u16, &size), 0);
  EXPECT_EQ(u16[0], 0xFFFD);
  size = sizeof u16;
  EXPECT_EQ(tv_utf8_to_utf16("\xC3", 1, u16, &size), EINVAL);  // malformed in both modes

  const uint16_t lone_low[] = {'x', 0xDC00, 0};
  const uint16_t high_last[] = {'x', 0xD800, 0};
  size = sizeof back;
  EXPECT_EQ(tv_utf16_to_utf8(lone_low, 0, back, &size), EINVAL);
  size = sizeof back;
  // Leniently, a lone low surrogate is encoded as three bytes of its own instead of U+FFFD. A high
  // surrogate right before the terminator is refused in both modes.
  EXPECT_EQ(tv_utf16_to_utf8(lone_low, 1, back, &size), 0);
  EXPECT_EQ(std::string(back, size), "x\xED\xB0\x80");
  size = sizeof back;
  EXPECT_EQ(tv_utf16_to_utf8(high_last, 1, back, &size), EINVAL);
  size = sizeof back;
  EXPECT_EQ(tv_utf16_substr_to_utf8(u16, 1, 0, 0, back, &size), 0);
}

TEST(TvUtf8, EllipsisModes) {
  const char* t20 = "abcdefghijklmnopqrst";
  struct Case {
    int mode;
    const char* want;
  } cases[] = {{0, "abc...qrst"}, {1, "abcdefg..."}, {-1, "...nopqrst"}};
  for (const auto& c : cases) {
    // With a null output the function allocates the result, and the caller must free() it.
    char* s = tv_utf8_compress_string_with_ellipsis(t20, nullptr, 10, c.mode);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, c.want) << c.mode;
    free(s);
  }
  char out[32];
  EXPECT_STREQ(tv_utf8_compress_string_with_ellipsis("short", out, 10, 0), "short");
  // The limit counts characters: one two-byte letter and three dots make 4 characters in 5 bytes.
  EXPECT_STREQ(tv_utf8_compress_string_with_ellipsis("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", out, 4, 1),
               "\xC3\xA9...");
  // Two characters can't even hold the dots. Malformed input, as in the next call, gives null as
  // well.
  EXPECT_EQ(tv_utf8_compress_string_with_ellipsis(t20, out, 2, 0), nullptr);
  EXPECT_EQ(tv_utf8_compress_string_with_ellipsis("a\xFFzzzzzzzzzz", out, 5, 0), nullptr);
}

TEST(TvUri, SchemesAndUris) {
  struct Case {
    const char* text;
    int valid;
  } uris[] = {
      {"ab://x", 1},  {"https://host/p", 1}, {"c://x", 0},   {"http:/x", 0},
      {"a/b://x", 0}, {"1ab://x", 0},        {"nocolon", 0}, {"s+v.1-x://", 1},
  };
  for (const auto& c : uris) EXPECT_EQ(tv_uri_valid_uri(c.text), c.valid) << c.text;
  EXPECT_EQ(tv_uri_valid_uri(nullptr), 0);
  EXPECT_EQ(tv_uri_valid_scheme("http", 4), 1);
  EXPECT_EQ(tv_uri_valid_scheme("http", 0), 0);
  EXPECT_EQ(tv_uri_valid_scheme_term("ht_tp"), 0);
  EXPECT_EQ(tv_uri_valid_scheme_term("x"), 1);
}

}  // namespace
