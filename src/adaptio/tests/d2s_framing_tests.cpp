// Frame length limits and the split-frame tracker, byte for byte.
#include "quibio/adaptio/d2s/partial_datagram_tracker.h"

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quibio/adaptio/d2s/framing.h"

namespace {

using adaptio::d2s::PartialDatagramTracker;
using Bytes = std::vector<std::byte>;

// Splits the text at whitespace and parses each token in base 16, so the bytes must be spaced: "01
// 2C" gives two bytes, while "012C" would be a single token, cut down to 2C by the cast. A token
// that is not hex makes std::stoul throw, which fails the test.
Bytes Hex(const std::string& text) {
  Bytes out;
  std::istringstream in(text);
  std::string byte;
  while (in >> byte) out.push_back(static_cast<std::byte>(std::stoul(byte, nullptr, 16)));
  return out;
}

Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

Bytes Filled(std::size_t n, std::uint8_t value) { return Bytes(n, static_cast<std::byte>(value)); }

TEST(D2sFraming, CheckDatagramLengthAcceptsUpTo65534) {
  EXPECT_NO_THROW(adaptio::CheckDatagramLength(0));
  EXPECT_NO_THROW(adaptio::CheckDatagramLength(65534));
  // FAIL() records the failure and returns from the test; it throws no std::logic_error, so the
  // handler below can't mistake a missing throw for the expected one.
  try {
    adaptio::CheckDatagramLength(65535);
    FAIL() << "no throw";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "datagram too long, length=65535");
  }
}

// 300 is 1 * 256 + 44, hence 01 2C; 65507, the largest UDP payload over IPv4, is 255 * 256 + 227,
// hence FF E3. Swapped bytes would show in both.
TEST(D2sFraming, LengthFieldIsBigEndian) {
  std::byte field[2];
  adaptio::d2s::WriteFrameLength(field, 300);
  EXPECT_EQ(Hex("01 2C"), Bytes(field, field + 2));
  EXPECT_EQ(300u, adaptio::d2s::ReadFrameLength(field));
  adaptio::d2s::WriteFrameLength(field, 65507);
  EXPECT_EQ(Hex("FF E3"), Bytes(field, field + 2));
}

struct IncompleteCase {
  const char* name;
  Bytes pending;
  Bytes write;
};

// A write that does not finish the first frame joins `pending` whole.
TEST(D2sTracker, IncompleteWritesAreAppendedWhole) {
  const std::vector<IncompleteCase> cases = {
      {"lone high byte", {}, Hex("00")},
      {"lone length field", {}, Hex("12 34")},
      {"frame short of payload", {}, Hex("00 05 61 62")},
      {"low byte after high byte", Hex("00"), Hex("01")},
      {"low byte making a long frame", Hex("01"), Hex("00")},
      {"payload still short", Hex("00 05 AA"), Hex("BB")},
      {"length and partial payload", Hex("00"), Hex("05 61 62 63")},
  };
  // The tracker gets only a pointer and a size for the write, so the case's bytes have to outlive
  // it. The append happens inside is1stDatagramComplete(), which is why `pending` is compared
  // after the call.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PartialDatagramTracker t;
    t.pending = c.pending;
    t.data = c.write.data();
    t.size = c.write.size();
    EXPECT_FALSE(t.is1stDatagramComplete());
    EXPECT_EQ(Concat(c.pending, c.write), t.pending);
  }
}

struct CompleteCase {
  const char* name;
  Bytes pending;
  Bytes write;
  Bytes datagram;  // the payload the first-datagram send carries
  // Counted in bytes of `write`, including any length byte found there: 2 + payload length -
  // pending size. With 00 pending and a 5-byte payload that is 2 + 5 - 1 = 6.
  std::size_t consumed;
  // Leaves out the two length bytes: 00 05 AA BB pending gives 2.
  std::size_t head_size;  // payload bytes taken from `pending`
};

TEST(D2sTracker, FirstDatagramOfPendingFrame) {
  const Bytes kilo = Filled(998, 0x5A);
  // A frame of 65535 bytes with one still to come. The tracker completes it, although
  // CheckDatagramLength throws for that length.
  const Bytes max_pending = Concat(Hex("FF FF"), Filled(65534, 0x11));
  const std::vector<CompleteCase> cases = {
      {"length field pending", Hex("00 05"), Hex("61 62 63 64 65 00 01 7A"), Hex("61 62 63 64 65"), 5, 0},
      {"high byte pending", Hex("00"), Hex("05 61 62 63 64 65"), Hex("61 62 63 64 65"), 6, 0},
      {"payload pending, gather", Hex("00 05 AA BB"), Hex("CC DD EE 00 02"), Hex("AA BB CC DD EE"), 3, 2},
      {"frame ends with the write", Hex("00 03"), Hex("61 62 63"), Hex("61 62 63"), 3, 0},
      {"1000-byte frame, last two bytes", Concat(Hex("03 E8"), kilo), Filled(10, 0x5A), Filled(1000, 0x5A), 2,
       998},
      {"zero-length frame across the cut", Hex("00"), Hex("00 00 01 61"), Bytes{}, 1, 0},
      {"largest frame, last byte", max_pending, Hex("11 99"), Filled(65535, 0x11), 1, 65534},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PartialDatagramTracker t;
    t.pending = c.pending;
    t.data = c.write.data();
    t.size = c.write.size();
    // Must hold before first_datagram() is asked for; a failure here ends the whole test, not just
    // this case.
    ASSERT_TRUE(t.is1stDatagramComplete());
    EXPECT_EQ(c.pending, t.pending) << "a complete frame leaves pending as it was";
    const auto d = t.first_datagram();
    EXPECT_EQ(c.datagram.size(), d.length);
    EXPECT_EQ(c.consumed, d.consumed);
    EXPECT_EQ(c.head_size, d.head_size);
    // Head, then tail, is the order of the payload: AA BB from `pending`, CC DD EE from the write.
    // Bytes of the next frame, such as the trailing 00 02, must not show up.
    Bytes sent(d.head, d.head + d.head_size);
    sent.insert(sent.end(), d.tail, d.tail + d.tail_size);
    EXPECT_EQ(c.datagram, sent);
  }
}

TEST(D2sTracker, NothingPendingCompletesWhenTheFrameIsWhole) {
  const std::vector<std::pair<Bytes, bool>> cases = {
      {Hex("00 03 61 62 63"), true},
      {Hex("00 03 61 62 63 00"), true},
      {Hex("00 00"), true},  // an empty datagram needs no payload byte
      {Hex("00 00 61"), true},
      {Hex("00 03 61 62"), false},
      {Hex("00"), false},
      {Hex("FF FF"), false},
  };
  for (const auto& [write, complete] : cases) {
    PartialDatagramTracker t;
    t.data = write.data();
    t.size = write.size();
    EXPECT_EQ(complete, t.is1stDatagramComplete()) << ::testing::PrintToString(write);
    // Only an incomplete write is stored. Bytes after a whole first frame, like the last 00 in the
    // second case, stay out of `pending`.
    EXPECT_EQ(complete ? Bytes{} : write, t.pending);
  }
}

}  // namespace
