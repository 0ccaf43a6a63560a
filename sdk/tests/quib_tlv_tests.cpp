// Tests of the negotiation record codec: byte-exact encodings checked against
// an independent Python encoder, parsing of the three input forms, misuse of
// tags, the index, old-peer addresses, readable values and a fuzz pass.
#include "quib_tlv.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "golden.h"
#include "log_capture.h"
#include "records.h"
#include "tv_errno.h"
#include "tv_string.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sdktest::encode;
using sdktest::v4;
using sdktest::v6;

// The dispose call takes the address of a pointer, so the deleter passes the address of its own
// by-value copy; the unique_ptr has already given up its pointer by then.
struct TlvDeleter {
  void operator()(quib_tlv* t) const { quib_tlv_dispose(&t); }
};
using Tlv = std::unique_ptr<quib_tlv, TlvDeleter>;

// A failed create comes back as an empty Tlv, so callers test the pointer and read the error code
// through rc_out when they need it. With no input the record starts with just its version entry,
// which is why helpers skip 6 bytes.
Tlv make(const void* in = nullptr, size_t len = 0, int* rc_out = nullptr) {
  quib_tlv* t = nullptr;
  int rc = quib_tlv_create(&t, "7:", in, len);
  if (rc_out) *rc_out = rc;
  return Tlv(t);
}

Tlv make(const Bytes& b, int* rc = nullptr) { return make(b.data(), b.size(), rc); }

// The entries written after the version entry.
Bytes entries_after_version(quib_tlv* t) { return Bytes(t->buf + 6, t->buf + t->cur.offset); }

// Builds an entry by hand, apart from the codec under test. The length field counts the header
// too: a 4-byte value under tag 11 gives 0b 06 and then the value.
Bytes entry(uint32_t tag, const Bytes& v) {
  Bytes e;
  // The short form has one length byte, so the value may take at most 253 bytes: 253 + 2 = 255. A
  // tag of 128 or more would collide with the top bit that marks the long form.
  if (tag < 128 && v.size() < 254) {
    e = {uint8_t(tag), uint8_t(v.size() + 2)};
  } else {
    // The long form has a 4-byte header with big-endian tag and length. A 300-byte value gives
    // 304, written as 01 30.
    size_t l = v.size() + 4;
    e = {uint8_t(0x80 | (tag >> 8)), uint8_t(tag), uint8_t(l >> 8), uint8_t(l)};
  }
  e.insert(e.end(), v.begin(), v.end());
  return e;
}

// The value is big-endian with the major number in the upper half: 0x00020063 becomes 00 02 00 63,
// read as 2.99.
Bytes version_entry(uint32_t v) {
  return entry(SESS_OPENSESS_VER, {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The storage starts zeroed and strncpy copies at most one byte less than sun_path holds, so the
// path stays NUL-terminated even when it is cut.
sockaddr_storage local(const char* path) {
  sockaddr_storage ss{};
  auto* un = reinterpret_cast<sockaddr_un*>(&ss);
  un->sun_family = AF_UNIX;
  strncpy(un->sun_path, path, sizeof un->sun_path - 1);
  return ss;
}

TEST(QuibTlvGolden, EncodingsMatchIndependentEncoder) {
  std::map<std::string, Bytes> want = sdktest::golden_cases();
  // An empty map means the golden data was not loaded. Stopping here gives a clear failure instead
  // of an exception from at() below.
  ASSERT_FALSE(want.empty());

  Tlv empty = make();
  ASSERT_TRUE(empty);
  EXPECT_EQ(encode(empty.get(), QUIB_TLV_FMT_RAW), want.at("empty_fmt0"));
  EXPECT_EQ(encode(empty.get(), QUIB_TLV_FMT_B64URL), want.at("empty_fmt1"));

  using Writer = int (*)(quib_tlv*);
  // Each name is the key of the expected bytes in the golden map, so a new row needs a golden case
  // of the same name; at() throws without one. The lambdas capture nothing, which lets them
  // convert to the plain Writer pointer.
  const std::vector<std::pair<std::string, Writer>> writers = {
      {"u8_short", [](quib_tlv* t) { return quib_tlv_write_8_(t, SESS_CIPHER, 3); }},
      {"u8_long", [](quib_tlv* t) { return quib_tlv_write_8_(t, SESS_TX_VLINK_ENABLED, 1); }},
      {"u16_short", [](quib_tlv* t) { return quib_tlv_write_16_(t, SESS_TX_NET_RC_MODULE, 4); }},
      {"u16_long", [](quib_tlv* t) { return quib_tlv_write_16_(t, SESS_TX_VLINK_ID, 0xBEEF); }},
      {"u32_short", [](quib_tlv* t) { return quib_tlv_write_32_(t, SESS_DGRAM_SZ, 1492); }},
      {"u32_long", [](quib_tlv* t) { return quib_tlv_write_32_(t, SESS_TX_VLINK_QMAX, 0x01020304); }},
      {"u64_short", [](quib_tlv* t) { return quib_tlv_write_64_(t, SESS_TX_RATE_TARGET, 10000000000ULL); }},
      {"u64_long", [](quib_tlv* t) { return quib_tlv_write_64_(t, SESS_TX_VLINK_SPEED, 50000000); }},
      {"str_short", [](quib_tlv* t) { return quib_tlv_write_str_(t, SESS_TV_VERSION, "1.0.0.434"); }},
      {"str_long",
       [](quib_tlv* t) { return quib_tlv_write_str_(t, SESS_TV_OS, std::string(300, 'x').c_str()); }},
      {"bytes_short",
       [](quib_tlv* t) {
         const uint8_t v[] = {1, 2, 3, 4, 5};
         return quib_tlv_write_(t, SESS_FILE_PASS_STRENGTH, v, sizeof v);
       }},
      {"bytes_long",
       [](quib_tlv* t) {
         uint8_t v[300] = {};
         // The first 256 bytes run through each byte value once and the last 44 stay zero. At 300
         // bytes the value is also too long for a one-byte length.
         for (int i = 0; i < 256; i++) v[i] = uint8_t(i);
         return quib_tlv_write_(t, SESS_SEC_KEY, v, sizeof v);
       }},
      {"addr_ipv4",
       [](quib_tlv* t) {
         auto a = v4("192.0.2.7", 33001);
         return quib_tlv_write_sockaddr_(t, SESS_LOCAL_IP, reinterpret_cast<sockaddr*>(&a));
       }},
      {"addr_ipv6",
       [](quib_tlv* t) {
         auto a = v6("2001:db8::42", 443);
         return quib_tlv_write_sockaddr_(t, SESS_LOCAL_IP6, reinterpret_cast<sockaddr*>(&a));
       }},
      {"addr_local",
       [](quib_tlv* t) {
         auto a = local("/tmp/quib.sock");
         return quib_tlv_write_sockaddr_(t, SESS_PEER_IP, reinterpret_cast<sockaddr*>(&a));
       }},
  };
  for (const auto& [name, write] : writers) {
    // A fresh record per writer leaves exactly one entry after the version entry, so the
    // comparison covers that entry and nothing else.
    Tlv t = make();
    ASSERT_EQ(write(t.get()), 0) << name;
    EXPECT_EQ(entries_after_version(t.get()), want.at(name)) << name;
  }
}

// Writes one address of each kind, IPv4, IPv6 and local path, into a single record, encodes it,
// parses the bytes and compares the addresses read from the copy with the originals.
TEST(QuibTlvGolden, AddressKindsReadBack) {
  Tlv t = make();
  auto a4 = v4("192.0.2.7", 33001);
  auto a6 = v6("2001:db8::42", 443);
  auto au = local("/tmp/quib.sock");
  ASSERT_EQ(quib_tlv_write_sockaddr_(t.get(), SESS_LOCAL_IP, reinterpret_cast<sockaddr*>(&a4)), 0);
  ASSERT_EQ(quib_tlv_write_sockaddr_(t.get(), SESS_PEER_IP6, reinterpret_cast<sockaddr*>(&a6)), 0);
  ASSERT_EQ(quib_tlv_write_sockaddr_(t.get(), SESS_FORWARDED_FOR, reinterpret_cast<sockaddr*>(&au)), 0);
  // Through the wire and back.
  Bytes wire = encode(t.get(), QUIB_TLV_FMT_RAW);
  Tlv r = make(wire);
  ASSERT_TRUE(r);
  sockaddr_storage got{};
  ASSERT_EQ(quib_tlv_read_sockaddr_(r.get(), SESS_LOCAL_IP, &got), 0);
  // The comparison covers the whole structure, padding included, so it relies on got being zeroed
  // before the read. The same holds for the IPv6 check below.
  EXPECT_EQ(memcmp(&got, &a4, sizeof(sockaddr_in)), 0);
  got = {};
  ASSERT_EQ(quib_tlv_read_sockaddr_(r.get(), SESS_PEER_IP6, &got), 0);
  EXPECT_EQ(memcmp(&got, &a6, sizeof(sockaddr_in6)), 0);
  got = {};
  ASSERT_EQ(quib_tlv_read_sockaddr_(r.get(), SESS_FORWARDED_FOR, &got), 0);
  EXPECT_EQ(got.ss_family, AF_UNIX);
  EXPECT_STREQ(reinterpret_cast<sockaddr_un*>(&got)->sun_path, "/tmp/quib.sock");
}

// Feeds one record to create in its encapsulated raw, base64url and bare forms, plus damaged
// variants. The accepted forms must all yield the same value, version and re-encoded bytes.
TEST(QuibTlvCreate, InputForms) {
  sdktest::LogCapture log;
  Tlv base = make();
  quib_tlv_write_32_(base.get(), SESS_DGRAM_SZ, 1400);
  const Bytes f0 = encode(base.get(), QUIB_TLV_FMT_RAW);
  const Bytes f1 = encode(base.get(), QUIB_TLV_FMT_B64URL);
  // Dropping the 4-byte encapsulation header leaves the bare entries, which create must recognise
  // without any header to go by.
  const Bytes raw(f0.begin() + 4, f0.end());

  auto with = [](Bytes b, std::initializer_list<uint8_t> tail) {
    b.insert(b.end(), tail);
    return b;
  };
  // The header states the total size, so one byte too many is refused just like one byte too few.
  // The text form is more lenient and accepts a trailing newline and NULs.
  Bytes f0_long = with(f0, {0});
  Bytes f0_short(f0.begin(), f0.end() - 1);
  Bytes f1_text(f1.begin(), f1.end() - 1);  // without its NUL
  Bytes f1_trailing = with(f1_text, {'\n', 0, 0});
  Bytes f1_cut(f1_text.begin(), f1_text.end() - 1);

  struct Case {
    const char* name;
    Bytes in;
    int rc;
    const char* line;
  } cases[] = {
      {"format 0", f0, 0, "Parsing encapsulated raw format."},
      {"format 0 one byte long", f0_long, EINVAL, "bsz("},
      {"format 0 one byte short", f0_short, EINVAL, "bsz("},
      {"format 0 header only part", {2, 0, 0}, EINVAL, "bsz("},
      {"format 1 with NUL", f1, 0, "Parsing encapsulated base64url format."},
      {"format 1 newline and NULs", f1_trailing, 0, nullptr},
      {"format 1 last char removed", f1_cut, EINVAL, "Malformed input"},
      {"format 1 shorter than header", {'A', 'g', 'A', 'A'}, EINVAL, nullptr},
      {"raw", raw, 0, "Parsing raw, un-encapsulated format."},
  };
  for (const auto& c : cases) {
    // Clearing the log ties the expected line to this case; otherwise a line from an earlier row
    // could satisfy the check.
    log.clear();
    // Starting from -1 keeps a result that was never stored from passing as success.
    int rc = -1;
    Tlv t = make(c.in, &rc);
    EXPECT_EQ(rc, c.rc) << c.name;
    EXPECT_EQ(t != nullptr, c.rc == 0) << c.name;
    // A null line means that the row makes no claim about the log.
    if (c.line) {
      EXPECT_TRUE(log.has(c.line)) << c.name << "\n" << log.all();
    }
    if (t) {
      uint32_t v = 0;
      EXPECT_EQ(quib_tlv_read_32_(t.get(), SESS_DGRAM_SZ, &v), 0) << c.name;
      EXPECT_EQ(v, 1400u);
      EXPECT_EQ(t->version, QUIB_TLV_VERSION);
      // A parsed record encodes to the same bytes.
      EXPECT_EQ(encode(t.get(), QUIB_TLV_FMT_RAW), f0) << c.name;
    }
  }
}

// Pins the input limit from both sides: 65532 bytes are refused and 65531 accepted. With the
// 4-byte header of the encapsulated form the larger accepted size comes to 65535.
TEST(QuibTlvCreate, SizeLimitsAndBadArguments) {
  sdktest::LogCapture log;
  Bytes big(65532, 0x10);
  int rc = 0;
  EXPECT_FALSE(make(big, &rc));
  EXPECT_EQ(rc, EINVAL);
  EXPECT_TRUE(log.has("Input buffer exceeds maximum size."));
  // Read as entries, the filler is tag 16 with length 16, over and over. 65531 is 4095 * 16 + 11,
  // so the last entry is cut short, and create still succeeds: it does not demand that the entries
  // end exactly at the end of the input.
  big.resize(65531);
  EXPECT_TRUE(make(big, &rc));
  EXPECT_EQ(rc, 0);

  quib_tlv* t = nullptr;
  const uint8_t one = 1;
  EXPECT_EQ(quib_tlv_create(&t, nullptr, &one, 0), EINVAL);
  EXPECT_EQ(t, nullptr);
  EXPECT_TRUE(log.has("quib_tlv_create bad arguments"));
  // Disposing of a null record and of a null address must both be harmless; there is nothing to
  // compare, the calls just have to return.
  quib_tlv_dispose(&t);
  quib_tlv_dispose(nullptr);
}

// Checks that a write with an unregistered tag, a tag of another type or an unsupported address
// family returns EINVAL, logs the reason and leaves the write offset where it was. Reads with a
// wrong tag are refused the same way.
TEST(QuibTlvTags, MisuseIsRefusedAndNothingWritten) {
  sdktest::LogCapture log;
  Tlv t = make();
  // Taken before the table below, because the misuse calls run while the table is being
  // initialised and not in the loop that checks them.
  const uint64_t before = t->cur.offset;
  struct Case {
    const char* name;
    int rc;
    const char* line;
  } cases[] = {
      {"write 191", quib_tlv_write_32_(t.get(), 191, 1), "attempt to write unregistered tag 0xbf as u32"},
      {"write 200", quib_tlv_write_8_(t.get(), 200, 1), "attempt to write unregistered tag 0xc8 as u8"},
      {"u16 on u32 tag", quib_tlv_write_16_(t.get(), SESS_DGRAM_SZ, 1),
       "attempt to write incorrect tag-value 0x0b is not u16"},
      {"string on bytes tag", quib_tlv_write_str_(t.get(), SESS_SEC_KEY, "k"),
       "attempt to write incorrect tag-value 0x24 is not string"},
      {"sockaddr on u8 tag",
       [&] {
         auto a = v4("1.2.3.4", 1);
         return quib_tlv_write_sockaddr_(t.get(), SESS_CIPHER, reinterpret_cast<sockaddr*>(&a));
       }(),
       "is not sockaddr"},
      {"sockaddr bad family",
       [&] {
         sockaddr_storage a{};
         a.ss_family = AF_PACKET;
         return quib_tlv_write_sockaddr_(t.get(), SESS_LOCAL_IP, reinterpret_cast<sockaddr*>(&a));
       }(),
       "Attempt to write sockaddr with bad family"},
  };
  // By now every call in the table has run and logged, so the log must not be cleared between
  // rows.
  for (const auto& c : cases) {
    EXPECT_EQ(c.rc, EINVAL) << c.name;
    EXPECT_TRUE(log.has(c.line, 1)) << c.name << "\n" << log.all();
  }
  EXPECT_EQ(t->cur.offset, before);

  uint32_t v;
  EXPECT_EQ(quib_tlv_read_32_(t.get(), 191, &v), EINVAL);
  EXPECT_TRUE(log.has("attempt to read unregistered tag 191 as u32"));
  uint8_t b;
  EXPECT_EQ(quib_tlv_read_8_(t.get(), SESS_DGRAM_SZ, &b), EINVAL);
  EXPECT_TRUE(log.has("attempt to read incorrect tag-value 11 is not u8"));
  EXPECT_EQ(quib_tlv_str_(t.get(), SESS_DGRAM_SZ), nullptr);
  EXPECT_TRUE(log.has("attempt to access incorrect tag-value 11 is not str"));
  // Emptied so that the count below sees only the next read. A registered tag of the right type
  // that has no entry is an ordinary ENOENT and must log nothing, unlike misuse.
  log.clear();
  EXPECT_EQ(quib_tlv_read_32_(t.get(), SESS_DGRAM_SZ, &v), ENOENT);
  EXPECT_EQ(log.count("quib_tlv"), 0) << log.all();
}

TEST(QuibTlvRead, MalformedValuesAndTexts) {
  sdktest::LogCapture log;
  // Built by hand because the typed writers would not produce these values: a u32 of 5 bytes, a
  // text without its terminator and a u32 of 2 bytes.
  const Bytes rec = cat({version_entry(QUIB_TLV_VERSION), entry(SESS_DGRAM_SZ, {0, 0, 5, 0xdc, 9}),
                         entry(SESS_TV_OS, {'L', 'i', 'n', 'u', 'x'}),  // no NUL
                         entry(SESS_TV_VERSION, {'1', '2', '3', '4', '5', 0}),
                         entry(SESS_DATA_VER, {0x00, 0x04})});  // short value
  Tlv t = make(rec);
  ASSERT_TRUE(t);
  uint32_t v = 0;
  EXPECT_EQ(quib_tlv_read_32_(t.get(), SESS_DGRAM_SZ, &v), EINVAL);
  EXPECT_TRUE(log.has("TLV length exceeds buffer 5 > 4", 1)) << log.all();
  // A short value fills the high-order bytes.
  EXPECT_EQ(quib_tlv_read_32_(t.get(), SESS_DATA_VER, &v), 0);
  // The bytes 00 04 land at the top of the big-endian word and the rest is zero, giving 0x00040000
  // and not 4.
  EXPECT_EQ(v, 0x00040000u);

  // A text not terminated inside its entry is never handed out.
  EXPECT_EQ(quib_tlv_str_(t.get(), SESS_TV_OS), nullptr);
  char buf[16];
  // Copying works where the direct pointer is refused, because the copy gets its own terminator in
  // the caller's buffer.
  EXPECT_EQ(quib_tlv_read_str_(t.get(), SESS_TV_OS, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "Linux");
  EXPECT_STREQ(quib_tlv_str_(t.get(), SESS_TV_VERSION), "12345");
  // A text that does not fit with its NUL is refused, the buffer left empty.
  char small[5] = {'x', 'x', 'x', 'x', 'x'};
  EXPECT_EQ(quib_tlv_read_str_(t.get(), SESS_TV_VERSION, small, sizeof small), EINVAL);
  EXPECT_EQ(small[0], '\0');
  // Five characters and the NUL fill this buffer exactly, the smallest size that is accepted.
  char fits[6];
  EXPECT_EQ(quib_tlv_read_str_(t.get(), SESS_TV_VERSION, fits, sizeof fits), 0);
  EXPECT_STREQ(fits, "12345");

  // The size argument goes in as the capacity of the buffer and comes back as the length of the
  // value. Three bytes of room for a 4-byte key is EBUFFER, not a shortened key.
  size_t n = 3;
  uint8_t key[3];
  Tlv k = make();
  const uint8_t kv[4] = {1, 2, 3, 4};
  quib_tlv_write_(k.get(), SESS_SEC_KEY, kv, 4);
  EXPECT_EQ(quib_tlv_read_(k.get(), SESS_SEC_KEY, key, &n), EBUFFER);
  uint8_t key4[4];
  n = 4;
  EXPECT_EQ(quib_tlv_read_(k.get(), SESS_SEC_KEY, key4, &n), 0);
  EXPECT_EQ(n, 4u);
}

// Covers repeated tags and the index that reads build on demand: a plain read returns the first
// entry, find walks through the entries in buffer order, and a write makes the index stale until
// the next read.
TEST(QuibTlvIndex, DuplicatesBucketsAndLazyRebuild) {
  Tlv t = make();
  ASSERT_EQ(quib_tlv_write_32_(t.get(), SESS_DGRAM_SZ, 1000), 0);
  ASSERT_EQ(quib_tlv_write_32_(t.get(), SESS_DGRAM_SZ, 2000), 0);
  uint32_t v = 0;
  ASSERT_EQ(quib_tlv_read_32_(t.get(), SESS_DGRAM_SZ, &v), 0);
  EXPECT_EQ(v, 1000u);
  EXPECT_TRUE(t->indexed);

  // The iterator starts null and is carried from call to call. Each find continues after the
  // previous match, so the third call, after two entries, returns null.
  quib_tlv_node* it = nullptr;
  const uint8_t* e1 = quib_tlv_find_tag(t.get(), SESS_DGRAM_SZ, &it);
  const uint8_t* e2 = quib_tlv_find_tag(t.get(), SESS_DGRAM_SZ, &it);
  ASSERT_NE(e1, nullptr);
  ASSERT_NE(e2, nullptr);
  EXPECT_LT(e1, e2);
  // find returns the start of the entry, header included. With 2 header bytes and a 4-byte value,
  // index 5 is the lowest byte: 2000 is 0x07D0, so 0xD0.
  EXPECT_EQ(e2[5], 2000 & 0xFF);
  EXPECT_EQ(quib_tlv_find_tag(t.get(), SESS_DGRAM_SZ, &it), nullptr);
  // A tag without entries finds none.
  EXPECT_EQ(quib_tlv_find_tag(t.get(), 75, nullptr), nullptr);

  // A write after a read is seen by the next read.
  ASSERT_EQ(quib_tlv_write_8_(t.get(), SESS_CIPHER, 2), 0);
  // The write only drops the flag; the read that follows has to rebuild the index to see the new
  // entry.
  EXPECT_FALSE(t->indexed);
  uint8_t c = 0;
  EXPECT_EQ(quib_tlv_read_8_(t.get(), SESS_CIPHER, &c), 0);
  EXPECT_EQ(c, 2);
}

// The first write brings the record to 6 + 4 + 60000 = 60010 bytes. The second needs 6004 more,
// 66014 in all, which is over 64 KiB, so it must fail without harming what is already there.
TEST(QuibTlvIndex, FullBufferKeepsEarlierEntries) {
  sdktest::LogCapture log;
  Tlv t = make();
  std::vector<uint8_t> chunk(60000, 0x11);
  ASSERT_EQ(quib_tlv_write_(t.get(), SESS_SEC_KEY, chunk.data(), chunk.size()), 0);
  std::vector<uint8_t> more(6000, 0x22);
  EXPECT_EQ(quib_tlv_write_(t.get(), SESS_MAC_KEY, more.data(), more.size()), EBUFFER);
  EXPECT_TRUE(log.has("error writing tlv value SESS_MAC_KEY e=EBUFFER"));
  size_t n = chunk.size();
  std::vector<uint8_t> back(n);
  EXPECT_EQ(quib_tlv_read_(t.get(), SESS_SEC_KEY, back.data(), &n), 0);
  EXPECT_EQ(back, chunk);
  // The record still takes a small entry after the failed one.
  EXPECT_EQ(quib_tlv_write_8_(t.get(), SESS_CIPHER, 1), 0);
}

// A session keeps its proposal and offer: each holds about what its
// entries take, not the 64 KiB a record may grow to, built or parsed.
TEST(QuibTlvIndex, RecordHoldsAboutWhatItsEntriesTake) {
  Tlv t = make();
  for (uint32_t i = 0; i < 40; i++) ASSERT_EQ(quib_tlv_write_32_(t.get(), SESS_DGRAM_SZ, 1000 + i), 0);
  ASSERT_EQ(quib_tlv_write_str_(t.get(), SESS_UUID, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"), 0);
  uint32_t v = 0;
  // The read forces the index to be built, so the footprint measured below includes the index
  // nodes as well as the entries.
  ASSERT_EQ(quib_tlv_read_32_(t.get(), SESS_DGRAM_SZ, &v), 0);  // indexed
  const size_t entries = t->cur.offset;
  // The bound allows a buffer of twice the entry bytes, the nodes and 512 bytes of slack. The
  // version entry and the 40 numbers take 6 + 40 * 6 = 246 bytes, so a buffer allocated at full
  // size would break it by far.
  EXPECT_LT(quib_tlv_footprint(t.get()), sizeof(quib_tlv) + 2 * entries + 41 * sizeof(quib_tlv_node) + 512);
  Bytes raw = encode(t.get(), QUIB_TLV_FMT_RAW);
  Tlv back = make(raw);
  ASSERT_TRUE(back);
  ASSERT_EQ(quib_tlv_read_32_(back.get(), SESS_DGRAM_SZ, &v), 0);
  EXPECT_EQ(v, 1000u);
  EXPECT_LT(quib_tlv_footprint(back.get()),
            sizeof(quib_tlv) + 2 * entries + 41 * sizeof(quib_tlv_node) + 512);
  // The parsed record still grows to the full size when written.
  std::vector<uint8_t> chunk(60000, 0x11);
  ASSERT_EQ(quib_tlv_write_(back.get(), SESS_SEC_KEY, chunk.data(), chunk.size()), 0);
  // The growth is the chunk and its 4-byte long-form header; a 60000-byte value cannot use the
  // short form.
  EXPECT_EQ(encode(back.get(), QUIB_TLV_FMT_RAW).size(), raw.size() + 4 + chunk.size());
}

TEST(QuibTlvOldPeer, AddressesAsStructureImages) {
  // A peer at version 2.99 sends BSD images with its own family numbers.
  Bytes img4 = {16, 2, 0x80, 0xe9, 192, 0, 2, 7, 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes img6(28, 0);
  // The image starts with its own size, 28, and the BSD number for IPv6, 30. Then come the port,
  // 0x01bb or 443, and from offset 8 the 16 address bytes, the last one at offset 23.
  img6[0] = 28;
  img6[1] = 30;
  img6[2] = 0x01;
  img6[3] = 0xbb;
  img6[8] = 0x20;
  img6[9] = 0x01;
  img6[10] = 0x0d;
  img6[11] = 0xb8;
  img6[23] = 0x42;
  const Bytes rec = cat({version_entry(0x00020063), entry(SESS_LOCAL_IP, img4), entry(SESS_PEER_IP6, img6)});
  Tlv t = make(rec);
  ASSERT_TRUE(t);
  // The version comes from the record's own entry, not from the library, and decides how the
  // address values are laid out.
  EXPECT_EQ(t->version, 0x00020063u);
  sockaddr_storage got{};
  ASSERT_EQ(quib_tlv_read_sockaddr_(t.get(), SESS_LOCAL_IP, &got), 0);
  auto want4 = v4("192.0.2.7", 33001);
  // The read must give a native structure: the size byte is gone and the family is the local one.
  // The port 0x80e9 is 33001.
  EXPECT_EQ(memcmp(&got, &want4, sizeof(sockaddr_in)), 0);
  got = {};
  ASSERT_EQ(quib_tlv_read_sockaddr_(t.get(), SESS_PEER_IP6, &got), 0);
  auto want6 = v6("2001:db8::42", 443);
  EXPECT_EQ(memcmp(&got, &want6, sizeof(sockaddr_in6)), 0);

  // Writing into such a record produces the same images.
  // Encapsulated, so the record has room to grow (raw input does not).
  Tlv w = make(cat({{2, 0, 0, 10}, version_entry(0x00020063)}));
  // The header's last byte, 10, is the total size: 4 header bytes and the 6-byte version entry.
  ASSERT_TRUE(w);
  ASSERT_EQ(quib_tlv_write_sockaddr_(w.get(), SESS_LOCAL_IP, reinterpret_cast<sockaddr*>(&want4)), 0);
  ASSERT_EQ(quib_tlv_write_sockaddr_(w.get(), SESS_PEER_IP6, reinterpret_cast<sockaddr*>(&want6)), 0);
  // Both records hold the same version and the same two addresses in the same order, so the
  // encodings must agree byte for byte.
  EXPECT_EQ(encode(w.get(), QUIB_TLV_FMT_RAW), encode(t.get(), QUIB_TLV_FMT_RAW));
  // At this version an IPv6 address under the IPv4 tag is refused.
  auto a6 = v6("::1", 1);
  EXPECT_EQ(quib_tlv_write_sockaddr_(w.get(), SESS_LOCAL_IP, reinterpret_cast<sockaddr*>(&a6)), EINVAL);
}

TEST(QuibTlvRead, LocalPathBounds) {
  sdktest::LogCapture log;
  // With the kind byte in front and the NUL behind, the value is 108 bytes long, and the read must
  // refuse it. The other entry has kind 1, IPv4, but stops after one of the 6 port and address
  // bytes.
  Bytes path(106, 'p');
  Bytes val = {3};
  val.insert(val.end(), path.begin(), path.end());
  val.push_back(0);
  Tlv t =
      make(cat({version_entry(QUIB_TLV_VERSION), entry(SESS_PEER_IP, val), entry(SESS_LOCAL_IP, {1, 0})}));
  ASSERT_TRUE(t);
  sockaddr_storage sa{};
  EXPECT_EQ(quib_tlv_read_sockaddr_(t.get(), SESS_PEER_IP, &sa), EINVAL);
  EXPECT_TRUE(log.has("Unix domain address path too long for local definition."));
  // A truncated IPv4 value is refused rather than half read.
  EXPECT_EQ(quib_tlv_read_sockaddr_(t.get(), SESS_LOCAL_IP, &sa), EINVAL);
}

// Checks that the size query is exact for both formats: one byte less gives EBUFFER, and the
// stated size is used in full.
TEST(QuibTlvEncode, BufferSizes) {
  sdktest::LogCapture log;
  Tlv t = make();
  for (int i = 0; i < 7; i++) quib_tlv_write_8_(t.get(), SESS_CIPHER, uint8_t(i));
  const uint64_t n = t->cur.offset;
  for (int fmt : {QUIB_TLV_FMT_RAW, QUIB_TLV_FMT_B64URL}) {
    int32_t need = quib_tlv_encode_rqsz(t.get(), fmt);
    EXPECT_EQ(need, fmt == QUIB_TLV_FMT_RAW ? int32_t(n + 4) : int32_t(tv_str_base64url_rqlen(n) + 8));
    std::vector<char> out(static_cast<size_t>(need));
    // len carries the capacity in and the written length out, so it is set again before the second
    // call.
    int32_t len = need - 1;
    EXPECT_EQ(quib_tlv_encode(t.get(), fmt, out.data(), &len), EBUFFER);
    EXPECT_TRUE(log.has("get_proposal: insufficient buffer"));
    len = need;
    EXPECT_EQ(quib_tlv_encode(t.get(), fmt, out.data(), &len), 0);
    EXPECT_EQ(len, need);
    if (fmt == QUIB_TLV_FMT_B64URL) {
      EXPECT_EQ(out[0], 'A');
      EXPECT_EQ(out[1], 'g');
      // For the text form the stated size includes the NUL, so the string is one shorter. It
      // starts with "Ag" because the first header byte, 2, encodes that way in base64.
      EXPECT_EQ(strlen(out.data()), size_t(need - 1));
    }
  }
  // An unknown format has a required size of 0, and encoding to it is EINVAL even with plenty of
  // room.
  EXPECT_EQ(quib_tlv_encode_rqsz(t.get(), 7), 0);
  int32_t len = 100;
  char buf[100];
  EXPECT_EQ(quib_tlv_encode(t.get(), 7, buf, &len), EINVAL);
}

// Formats hand-made big-endian values and looks for the expected text in the result. For example
// 0x12A05F200 is 5000000000 and prints as 5.00gbps, 0x04D2 is 1234 and prints as 1.23, and mask
// 0x05 has bits 0 and 2 set, which name ciphers 1 and 3.
TEST(QuibTlvScan, ValueTexts) {
  struct Case {
    uint32_t tag;
    Bytes value;
    const char* text;
  } cases[] = {
      {SESS_OPENSESS_VER, {0, 2, 0, 0xBF}, "2.191"},
      {SESS_UUID, {'a', 'b', 0}, "ab"},
      {SESS_ID, {0x1f}, "0x1f"},
      {SESS_CIPHER, {2}, "aes-192"},
      {SESS_CIPHER, {9}, "unknown"},
      {SESS_DGRAM_SZ, {0, 0, 5, 0xD4}, "1492B"},
      {SESS_RTT_AUTOCORRECT, {1}, "yes(1)"},
      {SESS_TX_RATE_POLICY, {255}, "unset(255)"},
      {SESS_RX_RATE_POLICY, {2}, "trickle(2)"},
      {SESS_TX_RATE_TARGET, Bytes(8, 0xFF), "unlimited"},
      {SESS_TX_RATE_TARGET, {0, 0, 0, 1, 0x2A, 0x05, 0xF2, 0}, "5.00gbps"},
      {SESS_RX_RATE_MIN, {0, 0, 0, 0, 0, 0, 0x01, 0xF4}, "500.00bps"},
      {SESS_TX_RATE_TPERC, {0, 0, 0, 50}, "50%"},
      {SESS_TX_RATE_PRIORITY, {0, 0, 0, 2}, "regular(2)"},
      {SESS_TX_RATE_AGGRESSIVE, {0, 0, 0x04, 0xD2}, "1.23"},
      {SESS_RX_NET_RC_MODULE, {0, 4}, "laq(4)"},
      {SESS_SEC_CIPHER, {0, 0, 0xA1, 0x28}, "a128"},
      {SESS_CTRL_HMAC_ALG, {0, 0, 0, 6}, "sha2-512"},
      {SESS_RETRY_TIMEOUT, {0, 30}, "30s"},
      {SESS_BWMEAS_OP, {2}, "recv"},
      {SESS_DATA_OP, {4}, "ctrl(4)"},
      {SESS_XOPT_FLAGS, {0, 0, 0, 0x12}, "0x0012"},
      {SESS_SUPPORTED_UDP_CRYPTO, {0x05}, "0x05:aes-128(1),aes-256(3)"},
      {SESS_TX_PREDICTOR, {3}, "fd31(3)"},
      {SESS_FILE_PASS_STRENGTH, {0xde, 0xad, 0, 1, 2}, "dead000102"},
      {SESS_LOCAL_IP, {1, 0x80, 0xe9, 192, 0, 2, 7}, "192.0.2.7"},
      // Secrets never appear in a log.
      {SESS_SEC_KEY, Bytes(16, 0x5A), "<redacted, 16 bytes>"},
      {SESS_SEQ_NUM_SEND, {0xDE, 0xAD, 0xBE, 0xEF}, "<redacted, 4 bytes>"},
      {SESS_SEQ_NUM_RECV, {0xDE, 0xAD, 0xBE, 0xEF}, "<redacted, 4 bytes>"},
      {SESS_MAC_KEY, Bytes(20, 1), "<redacted, 20 bytes>"},
      {SESS_KEEPALIVE, {1}, "yes(1)"},
      {SESS_TOKEN, {'t', 'o', 'k', 0}, "tok"},
      {SESS_DATA_SRCLIST, {'x', 0}, "x"},
      {SESS_SERVER_SSH_PORT, {0, 22}, "-*-"},
  };
  for (const auto& c : cases) {
    Tlv t = make();
    char out[4096];
    quib_tlv_value_text(t.get(), c.tag, c.value.data(), uint32_t(c.value.size()), out, sizeof out);
    // A substring is enough here, since the output may carry more text around the value.
    EXPECT_NE(std::string(out).find(c.text), std::string::npos)
        << quib_tag2str(c.tag) << ": got \"" << out << "\" want \"" << c.text << "\"";
    // Redacted rows must match in full: a substring match would also pass if the secret were
    // printed next to the marker.
    if (std::string(c.text).rfind("<redacted", 0) == 0) {
      EXPECT_STREQ(out, c.text);
    }
  }
  EXPECT_STREQ(quib_tag2str(SESS_DGRAM_SZ), "SESS_DGRAM_SZ");
  EXPECT_STREQ(quib_tag2str(191), "END");
  // 34 is a gap inside the tag range and 192 lies just past the end marker at 191; both must get a
  // name and not a null pointer.
  EXPECT_STREQ(quib_tag2str(34), "UNKNOWN");
  EXPECT_STREQ(quib_tag2str(192), "UNKNOWN");
}

TEST(QuibTlvScan, CallbackSeesEveryEntryAndNoSecret) {
  sdktest::LogCapture log;
  Tlv t = make();
  const uint8_t key[16] = {0xC0, 0xFF, 0xEE, 0xC0, 0xFF, 0xEE, 0xC0, 0xFF,
                           0xEE, 0xC0, 0xFF, 0xEE, 1,    2,    3,    4};
  quib_tlv_write_(t.get(), SESS_SEC_KEY, key, sizeof key);
  quib_tlv_write_32_(t.get(), SESS_SEQ_NUM_SEND, 0x12345678);
  quib_tlv_write_str_(t.get(), SESS_TV_VERSION, "1.0.0.434");
  // The scan also visits the version entry that create wrote, which is why OPENSESS_VER is
  // expected though the test never writes it.
  EXPECT_EQ(quib_tlv_scan(t.get(), quib_tlv_scan_cb_log, nullptr), 0);
  EXPECT_TRUE(log.has("SEC_KEY", 3));
  EXPECT_TRUE(log.has("TV_VERSION", 3));
  EXPECT_TRUE(log.has("OPENSESS_VER", 3));
  const std::string all = log.all();
  // The key repeats c0 ff ee, so a hex dump of even its first bytes would show up here. The
  // sequence number 0x12345678 is searched for in hex and as 305419896.
  EXPECT_EQ(all.find("c0ffee"), std::string::npos) << all;
  EXPECT_EQ(all.find("305419896"), std::string::npos) << all;  // the seed in decimal
  EXPECT_EQ(all.find("12345678"), std::string::npos) << all;
}

// Random and mutated records through the parser, every typed read, find,
// the readable form and the encoders. The sanitizers are the oracle.
TEST(QuibTlvFuzz, RandomAndMutatedRecords) {
  // Malformed input makes the parser log heavily, so logging is turned down for the run and set
  // again at the end.
  tv_log_set_level(-1);
  // The fixed seed gives the same inputs on every run, so a failing round can be reproduced.
  std::mt19937 rng(20261214);
  Tlv seed = make();
  quib_tlv_write_str_(seed.get(), SESS_UUID, "0f0e0d0c-0b0a-0908-0706-050403020100");
  quib_tlv_write_32_(seed.get(), SESS_DGRAM_SZ, 1492);
  quib_tlv_write_64_(seed.get(), SESS_TX_VLINK_SPEED, 1);
  auto a = v6("::1", 9);
  quib_tlv_write_sockaddr_(seed.get(), SESS_LOCAL_IP6, reinterpret_cast<sockaddr*>(&a));
  auto l = local("/x");
  quib_tlv_write_sockaddr_(seed.get(), SESS_LOCAL_IP, reinterpret_cast<sockaddr*>(&l));
  const uint8_t k[4] = {1, 2, 3, 4};
  quib_tlv_write_(seed.get(), SESS_SEC_KEY, k, 4);
  const Bytes f0 = encode(seed.get(), QUIB_TLV_FMT_RAW);
  const Bytes f1 = encode(seed.get(), QUIB_TLV_FMT_B64URL);

  // Return codes are ignored on purpose: on damaged input either outcome is fine, as long as no
  // call touches memory outside its buffers.
  auto exercise = [](quib_tlv* t) {
    char text[512];
    uint8_t buf[64];
    // The range runs past the end marker at 191, so unregistered tags are tried as well.
    for (uint32_t tag = 0; tag < 200; tag++) {
      uint8_t v8;
      uint16_t v16;
      uint32_t v32;
      uint64_t v64;
      quib_tlv_read_8_(t, tag, &v8);
      quib_tlv_read_16_(t, tag, &v16);
      quib_tlv_read_32_(t, tag, &v32);
      quib_tlv_read_64_(t, tag, &v64);
      quib_tlv_read_str_(t, tag, text, sizeof text);
      // strlen walks the text up to its NUL, so a pointer to an unterminated text shows up as a
      // read out of bounds.
      if (const char* s = quib_tlv_str_(t, tag)) (void)strlen(s);
      size_t n = sizeof buf;
      quib_tlv_read_(t, tag, buf, &n);
      sockaddr_storage ss{};
      quib_tlv_read_sockaddr_(t, tag, &ss);
      quib_tlv_node* it = nullptr;
      // The loop ends only if each find moves the iterator forward, so an index whose chain loops
      // back would hang here.
      while (quib_tlv_find_tag(t, tag, &it)) {
      }
    }
    quib_tlv_scan(
        t, [](void*, uint16_t, uint32_t, uint32_t, const char* s) { (void)strlen(s); }, nullptr);
    for (int fmt : {0, 1}) {
      int32_t len = quib_tlv_encode_rqsz(t, fmt);
      // The buffer has exactly the size the query returned, so an encoder that writes one byte
      // more is caught.
      std::vector<char> out(static_cast<size_t>(len));
      quib_tlv_encode(t, fmt, out.data(), &len);
    }
  };

  // The 1500 rounds are split evenly, 375 for each case of the switch.
  for (int round = 0; round < 1500; round++) {
    Bytes in;
    switch (round % 4) {
      case 0: {
        // The size is at least 1, so this case does not produce empty input.
        in.resize(1 + rng() % 200);
        for (auto& b : in) b = uint8_t(rng());
        break;
      }
      case 1:
      case 2: {
        in = (round % 4 == 1) ? f0 : f1;
        int flips = 1 + int(rng() % 6);
        for (int i = 0; i < flips; i++) in[rng() % in.size()] = uint8_t(rng());
        // About one round in three also cuts the input to a length from 1 up to its current size,
        // which leaves headers that promise more than is there.
        if (rng() % 3 == 0) in.resize(1 + rng() % in.size());
        break;
      }
      default: {
        // Raw entries with random headers, including long ones.
        in = Bytes(f0.begin() + 4, f0.end());
        size_t pos = rng() % in.size();
        // If the position is the first byte of an entry, the set top bit turns it into a long form
        // whose tag and length come from the bytes that follow. Elsewhere it damages a length or a
        // value.
        in[pos] = uint8_t(0x80 | (rng() & 0xFF));
        break;
      }
    }
    int rc = 0;
    Tlv t = make(in, &rc);
    // Input that create refuses is a valid outcome, and there is no record to exercise.
    if (t) exercise(t.get());
  }
  tv_log_set_level(3);
}

}  // namespace
