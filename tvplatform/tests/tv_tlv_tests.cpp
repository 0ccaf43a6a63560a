/*
 * Checks writing and reading of type-length-value entries through one cursor, tv_tlv, that holds a
 * buffer, an offset, a status and an error text. An entry is written or read whole, or piecewise
 * as header, parts and end, with the status at EINPROGRESS while a write is open. Errors from
 * writes, and the end of the data, stay in the status and make later calls fail until
 * tv_tlv_init() starts the cursor afresh, which is why the tests call it so often. The last test
 * drives the readers with random bytes in random order.
 */
#include "tv_tlv.h"

#include "tv_errno.h"

#include <gtest/gtest.h>

#include <errno.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The offset is also the number of bytes produced so far, so this copies the finished entries and
// none of the unused buffer.
Bytes written(const tv_tlv& t) { return Bytes(t.data, t.data + t.offset); }

TEST(TvTlv, ShortAndLongHeaderEncodings) {
  // The stored length includes the header. The short form has one byte each for type and length,
  // so 253 + 2 = 255 is its limit; 254 needs the long form, where 254 + 4 = 258 is stored as 01
  // 02. The long form sets the top bit of the first byte and keeps 15 bits of type, high byte
  // first.
  struct Case {
    uint32_t type;
    size_t len;
    Bytes header;
  } cases[] = {
      {1, 0, {0x01, 0x02}},
      {127, 253, {0x7F, 0xFF}},
      {127, 254, {0x80, 0x7F, 0x01, 0x02}},
      {128, 0, {0x80, 0x80, 0x00, 0x04}},
      {0x1234, 3, {0x92, 0x34, 0x00, 0x07}},
      {0x7FFF, 0xFFFB, {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    // Large enough for the longest entry in the table, 0xFFFB + 4 = 0xFFFF bytes.
    Bytes buf(0x10000), value(c.len, 0xAB);
    tv_tlv t;
    tv_tlv_init(&t, buf.data(), buf.size());
    ASSERT_EQ(tv_tlv_write(&t, c.type, "T", c.len, value.data()), 0) << c.type;
    Bytes out = written(t);
    ASSERT_EQ(out.size(), c.header.size() + c.len);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + (long)c.header.size()), c.header) << c.type;

    // Read back with each reader.
    tv_tlv r;
    // The reader is bounded by the bytes written, not by the whole buffer, so that the end is
    // found right after the single entry.
    tv_tlv_init(&r, out.data(), out.size());
    uint16_t ty = 0, len = 0;
    // Peeking does not move the cursor: the read below still gets this same entry.
    ASSERT_EQ(tv_tlv_peek(&r, &ty, &len), 0);
    EXPECT_EQ(ty, c.type);
    EXPECT_EQ(len, c.len);
    Bytes back(c.len);
    ASSERT_EQ(tv_tlv_read(&r, back.data(), back.size()), 0);
    EXPECT_EQ(back, value);
    EXPECT_EQ(tv_tlv_read(&r, back.data(), 0), EEND);
  }
}

TEST(TvTlv, RangeErrorsAreStickyAndWriteNothing) {
  struct Case {
    uint32_t type;
    // Each case is one past a limit: type 0x8000 needs a 16th bit, and 0xFFFC + 4 no longer fits
    // the 16-bit length.
    uint64_t len;
  } cases[] = {{0x8000, 0}, {1, 0xFFFC}};
  for (const auto& c : cases) {
    Bytes buf(16, 0xEE);
    tv_tlv t;
    tv_tlv_init(&t, buf.data(), buf.size());
    // The value pointer covers just 16 bytes while the second case claims 0xFFFC, so the range
    // check has to come before any copying.
    EXPECT_EQ(tv_tlv_write(&t, c.type, "bad", c.len, buf.data()), ERANGE);
    EXPECT_EQ(t.status, ERANGE);
    EXPECT_NE(std::string(t.errtext).find("TLV Error (ERANGE)"), std::string::npos);
    // This entry would be valid by itself; it fails with the stored error. The 0xEE fill then
    // shows that no byte was touched.
    EXPECT_EQ(tv_tlv_write(&t, 1, "ok", 0, nullptr), ERANGE);
    EXPECT_EQ(buf, Bytes(16, 0xEE));
  }
}

TEST(TvTlv, FullBufferRefusesAndStaysRefused) {
  uint8_t buf[3];
  tv_tlv t;
  tv_tlv_init(&t, buf, sizeof buf);
  uint8_t v = 0x42;
  // Two header bytes and one value byte fill the buffer exactly. Even an empty entry needs a
  // header, so the next write fails, with a text of its own for a cursor already at the end.
  ASSERT_EQ(tv_tlv_write(&t, 5, "a", 1, &v), 0);
  EXPECT_EQ(buf[0], 5);
  EXPECT_EQ(buf[1], 3);
  EXPECT_EQ(buf[2], 0x42);
  EXPECT_EQ(tv_tlv_write(&t, 5, "b", 0, nullptr), EBUFFER);
  EXPECT_STREQ(t.errtext,
               "TLV Error (EBUFFER) attempt to write type b:5 with len 0 at past end of buffer at "
               "offset 3/3");
  EXPECT_EQ(tv_tlv_write_hdr(&t, 5, "c", 0), EBUFFER);
  tv_tlv_init(&t, buf, sizeof buf);
  // Needs 2 + 2 = 4 bytes of 3. The empty entry after it would fit in 2 bytes, but the first error
  // still holds.
  EXPECT_EQ(tv_tlv_write(&t, 5, "d", 2, "xy"), EBUFFER);
  EXPECT_STREQ(t.errtext,
               "TLV Error (EBUFFER) insufficient space to write type d:5 with len 2 at offset 0/3");
  EXPECT_EQ(tv_tlv_write(&t, 5, "e", 0, nullptr), EBUFFER);
  tv_tlv_init(&t, buf, sizeof buf);
  EXPECT_EQ(tv_tlv_write(&t, 5, "f", 1, nullptr), EINVAL);  // a length needs a value
}

TEST(TvTlv, PiecewiseWriting) {
  uint8_t buf[32];
  tv_tlv t;
  tv_tlv_init(&t, buf, sizeof buf);
  // The full length goes into the header at once (10 + 2 = 12), so the appended parts must add up
  // to exactly 10 before the entry is closed.
  ASSERT_EQ(tv_tlv_write_hdr(&t, 9, "p", 10), 0);
  EXPECT_EQ(t.status, EINPROGRESS);
  EXPECT_EQ(tv_tlv_append(&t, "abcdef", 6), 0);
  EXPECT_EQ(tv_tlv_append(&t, "ghij", 4), 0);
  EXPECT_EQ(tv_tlv_write_end(&t), 0);
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(written(t), (Bytes{9, 12, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'}));

  // With 10 bytes declared: 6 leave the entry short, 6 + 5 run over, and once 10 are in, even an
  // append of 0 bytes is refused. An append without a header fails too.
  struct Case {
    const char* name;
    std::vector<uint32_t> appends;
    bool hdr;
    int end_result;
    int status;
  } cases[] = {
      {"short", {6}, true, EINVAL, EINVAL},
      {"overflow", {6, 5}, true, EBUFFER, EBUFFER},
      {"past", {10, 0}, true, EBUFFER, EBUFFER},
      {"noheader", {1}, false, EINVAL, EINVAL},
  };
  for (const auto& c : cases) {
    tv_tlv_init(&t, buf, sizeof buf);
    if (c.hdr) {
      ASSERT_EQ(tv_tlv_write_hdr(&t, 9, "p", 10), 0);
    }
    // The results are ignored on purpose: a failed append must still show up in tv_tlv_write_end()
    // and in the status.
    for (uint32_t n : c.appends) tv_tlv_append(&t, "0123456789", n);
    EXPECT_EQ(tv_tlv_write_end(&t), c.end_result) << c.name;
    EXPECT_EQ(t.status, c.status) << c.name;
  }
  tv_tlv_init(&t, buf, sizeof buf);
  EXPECT_EQ(tv_tlv_write_end(&t), EINVAL);
  EXPECT_STREQ(t.errtext, "TLV Error (EINVAL) Trying to close a tlv entry when not in progress.");
}

TEST(TvTlv, WriteStringCutsToRoom) {
  // The text is cut to what fits along with its NUL: 6 bytes less a 2-byte header leave 4, so
  // "hello" becomes "hel". text_off is the size of the stored value with its NUL, 3 for "hi" and 4
  // for "hel", and not a position in the buffer.
  struct Case {
    uint32_t type;
    size_t size;
    const char* text;
    Bytes want;
    uint64_t text_off;
  } cases[] = {
      {3, 16, "hi", {3, 5, 'h', 'i', 0}, 3},
      {3, 6, "hello", {3, 6, 'h', 'e', 'l', 0}, 4},
      {200, 8, "hello", {0x80, 0xC8, 0, 8, 'h', 'e', 'l', 0}, 4},
  };
  for (const auto& c : cases) {
    Bytes buf(c.size);
    tv_tlv t;
    tv_tlv_init(&t, buf.data(), buf.size());
    uint64_t off = 0;
    ASSERT_EQ(tv_tlv_writestr_to(&t, c.type, "s", c.text, &off), 0);
    EXPECT_EQ(written(t), c.want);
    EXPECT_EQ(off, c.text_off);
  }
  Bytes buf(4);
  tv_tlv t;
  tv_tlv_init(&t, buf.data(), buf.size());
  // Type 200 needs the long header, which takes all 4 bytes and leaves no room even for the NUL.
  EXPECT_EQ(tv_tlv_writestr_to(&t, 200, "s", "x", nullptr), EBUFFER);
}

TEST(TvTlv, ReadingTwoEntriesThenEndStaysEnd) {
  // A short entry of type 1 with 4 - 2 = 2 value bytes, then a long one of type 0x90 with 5 - 4 =
  // 1.
  const Bytes rec = {1, 4, 0xAA, 0xBB, 0x80, 0x90, 0x00, 0x05, 0xCC};
  tv_tlv t;
  tv_tlv_init(&t, (void*)rec.data(), rec.size());
  uint16_t ty, len;
  const uint8_t* val;
  ASSERT_EQ(tv_tlv_readp(&t, &ty, &len, &val), 0);
  EXPECT_EQ(ty, 1);
  EXPECT_EQ(len, 2);
  // tv_tlv_readp() copies nothing: the pointer leads into the record and is good only as long as
  // that memory is.
  EXPECT_EQ(val, rec.data() + 2);
  uint8_t one;
  ASSERT_EQ(tv_tlv_read(&t, &one, 1), 0);
  EXPECT_EQ(one, 0xCC);
  EXPECT_EQ(tv_tlv_read(&t, &one, 1), EEND);
  EXPECT_EQ(t.status, EEND);
  EXPECT_EQ(tv_tlv_peek(&t, &ty, &len), EEND);
  EXPECT_EQ(tv_tlv_skip(&t), EEND);

  // A smaller destination takes the value's first bytes; the cursor moves past the entry.
  tv_tlv_init(&t, (void*)rec.data(), rec.size());
  ASSERT_EQ(tv_tlv_read(&t, &one, 1), 0);
  EXPECT_EQ(one, 0xAA);
  // The whole entry is 4 bytes, so the next read starts at the second entry and the unread 0xBB is
  // skipped.
  EXPECT_EQ(t.offset, 4u);

  // A destination larger than the value is refused and the offset stays.
  tv_tlv_init(&t, (void*)rec.data(), rec.size());
  uint8_t big[8];
  EXPECT_EQ(tv_tlv_read(&t, big, 8), EINVAL);
  EXPECT_EQ(t.offset, 0u);
  EXPECT_STREQ(t.errtext, "TLV Error (EINVAL) buffer supplied to large (8>2) at offset 0/9 for type 1");
}

TEST(TvTlv, PiecewiseReading) {
  const Bytes rec = {7, 6, 'a', 'b', 'c', 'd', 2, 2};
  tv_tlv t;
  tv_tlv_init(&t, (void*)rec.data(), rec.size());
  uint16_t ty, len;
  char out[4] = {};
  // Extracting with no entry open is refused but not recorded: the status stays 0 and the header
  // read below works.
  EXPECT_EQ(tv_tlv_extract(&t, out, 1), EINVAL);  // no entry open
  EXPECT_EQ(t.status, 0);
  ASSERT_EQ(tv_tlv_read_hdr(&t, &ty, &len), 0);
  EXPECT_EQ(ty, 7);
  EXPECT_EQ(len, 4);
  EXPECT_EQ(tv_tlv_read_hdr(&t, &ty, &len), EINVAL);  // double header read
  tv_tlv_init(&t, (void*)rec.data(), rec.size());
  ASSERT_EQ(tv_tlv_read_hdr(&t, &ty, &len), 0);
  EXPECT_EQ(tv_tlv_extract(&t, out, 0), 0);
  EXPECT_EQ(tv_tlv_extract(&t, out, 2), 0);
  EXPECT_EQ(std::string(out, 2), "ab");
  ASSERT_EQ(tv_tlv_read_end(&t), 0);  // skips "cd"
  ASSERT_EQ(tv_tlv_read_hdr(&t, &ty, &len), 0);
  EXPECT_EQ(ty, 2);
  EXPECT_EQ(len, 0);
  // An open entry with nothing left answers EEND, and closing it still succeeds.
  EXPECT_EQ(tv_tlv_extract(&t, out, 1), EEND);
  EXPECT_EQ(tv_tlv_read_end(&t), 0);
  EXPECT_EQ(tv_tlv_read_hdr(&t, &ty, &len), EEND);
  EXPECT_EQ(tv_tlv_read_end(&t), 0);
  EXPECT_EQ(tv_tlv_read_end(&t), EINVAL);

  tv_tlv_init(&t, (void*)rec.data(), rec.size());
  ASSERT_EQ(tv_tlv_read_hdr(&t, &ty, &len), 0);
  // Five bytes from a value of four. Unlike the extract without an open entry, this error is kept
  // in the status.
  EXPECT_EQ(tv_tlv_extract(&t, out, 5), EINVAL);
  EXPECT_EQ(t.status, EINVAL);
}

TEST(TvTlv, MalformedHeadersAreRefused) {
  // Stored lengths include the header, so less than 2 (short) or 4 (long) is impossible. The
  // others claim 9 bytes where 3 exist, or announce a 4-byte header by the top bit and end after
  // 3.
  struct Case {
    const char* name;
    Bytes rec;
    const char* skip_text;
  } cases[] = {
      {"short length 1", {5, 1, 0}, "TLV Error (EINVAL) invalid length in tlv header 1<2 at offset 0/3"},
      {"long length 3", {0x80, 5, 0, 3}, "TLV Error (EINVAL) invalid length in tlv header 3<4 at offset 0/4"},
      {"runs past end",
       {5, 9, 0},
       "TLV Error (EINVAL) insufficient space in tlv buffer to skip len 9 at offset 0/3"},
      {"cut long header",
       {0x80, 5, 0},
       "TLV Error (EINVAL) insufficient space to read hdr of len 4 at offset 0/3"},
  };
  for (const auto& c : cases) {
    Bytes rec = c.rec;
    tv_tlv t;
    tv_tlv_init(&t, rec.data(), rec.size());
    EXPECT_EQ(tv_tlv_skip(&t), EINVAL) << c.name;
    EXPECT_STREQ(t.errtext, c.skip_text) << c.name;
    uint8_t b;
    tv_tlv_init(&t, rec.data(), rec.size());
    // A size of 0 asks for no value bytes, yet the header is still checked.
    EXPECT_EQ(tv_tlv_read(&t, &b, 0), EINVAL) << c.name;
    uint16_t ty, len;
    tv_tlv_init(&t, rec.data(), rec.size());
    EXPECT_EQ(tv_tlv_read_hdr(&t, &ty, &len), EINVAL) << c.name;
  }
}

// Random bytes through every reader: no read may leave the buffer (the
// sanitizer build checks), and the cursor never moves past the end.
TEST(TvTlv, FuzzReadersStayInsideTheBuffer) {
  std::mt19937 rng(20261214);
  for (int iter = 0; iter < 20000; ++iter) {
    size_t n = rng() % 40;
    // Allocated to the exact size, so that a sanitizer sees a read even one byte too far. For n =
    // 0 there is still a real address, but the cursor gets a length of 0.
    auto* buf = new uint8_t[n ? n : 1];
    // A quarter of the bytes are below 8, which makes plausible short lengths, and so readable
    // entries, more frequent than uniform bytes would.
    for (size_t i = 0; i < n; ++i) buf[i] = (uint8_t)(rng() % 4 == 0 ? (rng() % 8) : rng());
    tv_tlv t;
    tv_tlv_init(&t, buf, n);
    uint8_t dst[300];
    for (int op = 0; op < 12; ++op) {
      uint16_t ty, len;
      const uint8_t* val = nullptr;
      switch (rng() % 7) {
        case 0: tv_tlv_read(&t, dst, rng() % 8); break;
        case 1:
          if (tv_tlv_readp(&t, &ty, &len, &val) == 0) {
            ASSERT_LE(val + len, buf + n);
          }
          break;
        case 2: tv_tlv_skip(&t); break;
        case 3: tv_tlv_peek(&t, &ty, &len); break;
        case 4: tv_tlv_read_hdr(&t, &ty, &len); break;
        case 5: tv_tlv_extract(&t, dst, rng() % 6); break;
        default: tv_tlv_read_end(&t); break;
      }
      ASSERT_LE(t.offset, n);
      // After an error, half of the time the cursor starts over; otherwise the next calls run on
      // the failed cursor. EINPROGRESS marks an open entry, not an error.
      if (t.status != 0 && t.status != EINPROGRESS && rng() % 2) tv_tlv_init(&t, buf, n);
    }
    delete[] buf;
  }
}

}  // namespace
