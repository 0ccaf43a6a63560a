// Tests of the protocol error codes: messages, both directions of the
// mapping, and how the error context accumulates texts.
#include "quib_errno.h"

#include <errno.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "tv_errno.h"

namespace {

using tvtest::LogCapture;

// Checks the message table, the two translation directions and the error context against fixed
// expectations, including what gets logged. Log capture is installed once for the suite, and
// captured lines are discarded before each test, so checks for an empty log or an exact line count
// see only the test's own output. Within a test, taking the lines also clears them for the next
// check.
class QuibErrno : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { LogCapture::Install(); }
  void SetUp() override { LogCapture::Take(); }
};

TEST_F(QuibErrno, Messages) {
  struct Case {
    uint32_t code;
    const char* text;
  };
  // The cases sit on the borders of the lookup: 140 is the last table entry and 141 the first
  // value past it. (5 << 16) + 68 has a nonzero upper half but the wrong low half, so it must not
  // be read as a system error.
  const Case cases[] = {
      {0, "No error"},
      {11, "Client unable to connect to server (check UDP port and firewall)"},
      {38, "Undefined"},
      {67, "Untranslated system errno"},
      {113, "Value out of expected range (TV_ERANGE)"},
      {140, "Connection lost during http session"},
      {141, "Undefined"},
      {(static_cast<uint32_t>(ECONNRESET) << 16) + 67, "Connection reset by peer"},
      {(5u << 16) + 68, "Undefined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(quib_errno2str(c.code), c.text);
  }
  int undefined = 0;
  // Visits each slot up to the maximum; giving a reserved slot a real message means lowering the
  // expected 7 (five, plus one, plus one).
  for (int i = 0; i <= QUIB_ERR_MAX; ++i) undefined += strcmp(quib_errstr_a[i], "Undefined") == 0;
  EXPECT_EQ(undefined, 7);  // 38..42, 80, 94 are reserved
  EXPECT_TRUE(quib_error_may_fallback(11));
  EXPECT_FALSE(quib_error_may_fallback(12));
}

TEST_F(QuibErrno, SystemToProtocol) {
  struct Case {
    int32_t sys;
    int32_t quib;
  };
  const Case cases[] = {
      {0, 0},
      {ENOENT, 50},
      {EACCES, 51},
      {EPERM, 51},
      {EBADF, 51},
      {ENOTSUP, 79},
      {ECONNREFUSED, 33},
      {ECONNRESET, 19},
      {ETIMEDOUT, 30},
      {EHOSTUNREACH, 111},
      {ELOOP, 136},
      {EINVAL, 114},
      {EIO, 128},
      {-2022, 134},
      {EABORTSESSION, 68},
      {EJOBQUEUE_ABORTED, 139},
      {ESTORAGEINACCESSIBLE, 96},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sys);
    EXPECT_EQ(syserrno2quiberr(c.sys), c.quib);
  }
  // Mapped values and zero must not log. Taking the lines here also ensures that the next check
  // finds only the EPIPE line.
  EXPECT_TRUE(LogCapture::Take().empty());
  EXPECT_EQ(syserrno2quiberr(EPIPE), (EPIPE << 16) + 67);
  EXPECT_TRUE(LogCapture::Contains(LogCapture::Take(), "Unhandled OS error code " + std::to_string(EPIPE)));
  // A platform code without a row is packed like an errno value: 0x7005 becomes 0x70050043. Adding
  // a row for EBUFFER or EPIPE would break these expectations.
  EXPECT_EQ(syserrno2quiberr(EBUFFER), static_cast<int32_t>((static_cast<uint32_t>(EBUFFER) << 16) + 67));
}

TEST_F(QuibErrno, ProtocolToSystemTakesFirstRow) {
  struct Case {
    int32_t quib;
    int32_t sys;
  };
  // Codes such as 51, 111, 134 and 135 occur in several rows, so these values pin the row order as
  // well as the mapping.
  const Case cases[] = {
      {0, 0},        {51, EACCES},        {111, ENETDOWN},    {134, -2022},
      {135, -2023},  {30, ETIMEDOUT},     {33, ECONNREFUSED}, {19, ECONNRESET},
      {79, ENOTSUP}, {68, EABORTSESSION}, {88, EDOCROOT},     {36, -2019},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quib);
    EXPECT_EQ(quiberrno2syserr(c.quib), c.sys);
  }
  EXPECT_TRUE(LogCapture::Take().empty());
  EXPECT_EQ(quiberrno2syserr(11), 720896);
  EXPECT_TRUE(LogCapture::Contains(LogCapture::Take(), "Unrecognized QUIB error code 11"));
  // Every mapped system error comes back to a system error with its code.
  for (size_t i = 0; i < _sys_quib_error_pair_count; ++i) {
    const auto& row = _sys_quib_error_pairs[i];
    // Starts from the protocol code because the system side doesn't survive a round trip. A later
    // row that reused EACCES for code 73 would fail here: 73 gives EACCES, which gives 51.
    EXPECT_EQ(syserrno2quiberr(quiberrno2syserr(row.quib)), row.quib);
  }
}

TEST_F(QuibErrno, ContextAccumulatesTexts) {
  quib_error_ctx ctx{};
  quib_error(&ctx, 30, "first %d", 1);
  // "second" is shorter than "first 1", so it is compared with its first six characters, differs,
  // and is appended.
  quib_error(&ctx, 33, "second");
  EXPECT_STREQ(ctx.message, "first 1, second");
  EXPECT_EQ(ctx.code, 33);

  quib_error_ctx rep{};
  quib_error(&rep, 30, "timeout on probe");
  // The text matches the start of the stored one and is dropped, yet the code still moves from 30
  // to 19.
  quib_error(&rep, 19, "timeout");
  EXPECT_STREQ(rep.message, "timeout on probe");
  EXPECT_EQ(rep.code, 19);

  quib_error_ctx msg{};
  quib_error(&msg, 30, nullptr);
  const char* empty = "";  // an empty format also means "the code's message"
  quib_error(&msg, 19, empty);
  EXPECT_STREQ(msg.message, "Session connection timeout, Peer aborted session");

  // The refusal must leave both code and message as they were, which the next two checks confirm.
  EXPECT_EQ(quib_error_noclobber(&msg, 12, "later"), -1);
  EXPECT_EQ(msg.code, 19);
  EXPECT_STREQ(msg.message, "Session connection timeout, Peer aborted session");
  quib_error_ctx fresh{};
  EXPECT_EQ(quib_error_noclobber(&fresh, 12, "first"), 0);
  EXPECT_EQ(fresh.code, 12);
  EXPECT_EQ(quib_error(nullptr, 1, "x"), 0);
}

TEST_F(QuibErrno, ContextLogsWithPrefixAndStaysBounded) {
  quib_error_ctx ctx{};
  ctx.prefix = "QIO 7: ";
  LogCapture::Take();
  quib_error(&ctx, 18, "lost");
  auto lines = LogCapture::Take();
  ASSERT_EQ(lines.size(), 1u);
  // The prefix appears in the log line only; the context keeps plain "lost", and the length
  // arithmetic below relies on that.
  EXPECT_EQ(lines[0].text, "QIO 7: lost");
  EXPECT_EQ(lines[0].level, 1);
  EXPECT_EQ(lines[0].file, "tvconstants/src/quib_errno");
  // A text that begins with the prefix (the usual "%s..." with it) is not
  // prefixed again.
  quib_error_ctx own{};
  own.prefix = "2:";
  quib_error(&own, 36, "%sPath no longer passes", own.prefix);
  lines = LogCapture::Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "2:Path no longer passes");

  // Long texts: the message stays at most 255 characters and is never cut
  // inside a UTF-8 character.
  std::string euros;
  // Each euro sign takes three bytes, 300 in total. After "lost, " only 266 bytes of the work
  // buffer are left, so the text is cut and the log line must show "...".
  for (int i = 0; i < 100; ++i) euros += "\xE2\x82\xAC";
  for (int i = 0; i < 3; ++i) quib_error(&ctx, 18, "%s", euros.c_str());
  const size_t len = strlen(ctx.message);
  EXPECT_LE(len, 255u);
  // Past the six bytes of "lost, " there may only be three-byte characters, so a remainder would
  // reveal a split one. At most 83 of them fit in the 249 bytes left.
  EXPECT_EQ((len - strlen("lost, ")) % 3, 0u);
  EXPECT_TRUE(LogCapture::Contains(LogCapture::Take(), "..."));
}

}  // namespace
