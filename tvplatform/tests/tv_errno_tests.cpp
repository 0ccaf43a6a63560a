// Tests of the platform error codes: symbolic names, texts and the bounded
// text copy of tv_platform_errstr. System texts are checked against
// Python's os.strerror on this platform.
#include "tv_errno.h"

#include <errno.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(TvErrno, SystemPlatformAndOwnNames) {
  struct Case {
    int err;
    const char* name;
  };
  const Case cases[] = {
      {0, "OK"},
      {EPERM, "EPERM"},
      {ENOENT, "ENOENT"},
      {EINTR, "EINTR"},
      {EINVAL, "EINVAL"},
      {ENOTSUP, "ENOTSUP"},
      {ECONNRESET, "ECONNRESET"},
      {ETIMEDOUT, "ETIMEDOUT"},
      {ECONNREFUSED, "ECONNREFUSED"},
      {ENOTEMPTY, "ENOTEMPTY"},
      {EBUSY, "ENOTREADY"},
      {EAGAIN, "EWOULDBLOCK"},
      {ENAMETOOLONG, "EPATHMAX"},
      {EDOCROOT, "EDOCROOT"},
      {EBUFFER, "EBUFFER"},
      {EEND, "EEND"},
      {EJOBQUEUE_REATTEMPT, "EJOBQUEUE_REATTEMPT"},
      {ERR_END, "ERR_END"},
      {EPIPE, "Broken pipe"},  // no name of its own: the system's text
      {0x7017, "TV_UNKNOWN_ERRNO"},
      {-5, "TV_UNKNOWN_ERRNO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_STREQ(tv_errno2str(c.err), c.name);
  }
  EXPECT_TRUE(tv_err_is_eintr(EINTR));
  EXPECT_FALSE(tv_err_is_eintr(EAGAIN));
}

TEST(TvErrno, TableShape) {
  EXPECT_EQ(g_tv_err_count, 46);
  EXPECT_STREQ(g_tv_err_table[0], "Invalid doc root path");
  EXPECT_STREQ(g_tv_err_table[EBUFFER - 0x7000], "Insufficient buffer space");
  EXPECT_EQ(g_tv_err_table[0x17], nullptr);
  EXPECT_EQ(g_tv_err_table[0x18], nullptr);
  EXPECT_STREQ(g_tv_err_table[45], "Queued job being reattempted");
}

TEST(TvErrno, PlatformErrstrCutsAndPassesThrough) {
  char small[8];
  EXPECT_EQ(tv_platform_errstr(EEND, small, sizeof(small)), 0);
  EXPECT_STREQ(small, "Reached");
  EXPECT_EQ(tv_platform_errstr(EEND, nullptr, 8), EINVAL);
  EXPECT_EQ(tv_platform_errstr(EEND, small, 0), EINVAL);

  char buf[64] = "untouched";
  EXPECT_EQ(tv_platform_errstr(0x7017, buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "untouched");
  EXPECT_EQ(tv_platform_errstr(ECONNRESET, buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "Connection reset by peer");
  EXPECT_EQ(tv_platform_errstr(ECONNRESET, small, sizeof(small)), ERANGE);

  EXPECT_STREQ(tv_platform_errstr_inline(EBUFFER, buf, sizeof(buf)), "Insufficient buffer space");
  EXPECT_STREQ(tv_platform_errstr_inline(EBUFFER, nullptr, 0), "Could not retrieve error message");
  // A code without text must not hand back whatever was in the buffer.
  strcpy(buf, "stale");
  EXPECT_STREQ(tv_platform_errstr_inline(0x7018, buf, sizeof(buf)), "");
}

}  // namespace
