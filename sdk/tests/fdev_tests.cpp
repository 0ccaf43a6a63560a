// Tests of the readiness descriptor: each mark change shows at the
// application end as poll sees it.
#include "fdev.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <thread>

namespace {

struct PollState {
  bool readable;
  bool writable;
};

PollState poll_app(const fdev_rec& d) {
  pollfd p{d.app_fd, POLLIN | POLLOUT, 0};
  EXPECT_GE(poll(&p, 1, 0), 0);
  return {(p.revents & POLLIN) != 0, (p.revents & POLLOUT) != 0};
}

int pending_at_app(const fdev_rec& d) {
  int n = 0;
  EXPECT_EQ(ioctl(d.app_fd, FIONREAD, &n), 0);
  return n;
}

class Fdev : public ::testing::Test {
 protected:
  void SetUp() override {
    fdev_init(&d);
    ASSERT_EQ(fdev_open(&d), 0);
  }
  void TearDown() override { fdev_fini(&d); }
  fdev_rec d{};
};

TEST_F(Fdev, NewDescriptorIsNeitherReadableNorWritable) {
  PollState s = poll_app(d);
  EXPECT_FALSE(s.readable);
  EXPECT_FALSE(s.writable);
  EXPECT_EQ(d.readable, 0);
  EXPECT_EQ(d.writable, 0);
}

TEST_F(Fdev, ReadableMarkIsOneMarkerAndIdempotent) {
  ASSERT_EQ(fdev_set_r(&d), 0);
  ASSERT_EQ(fdev_set_r(&d), 0);
  EXPECT_TRUE(poll_app(d).readable);
  EXPECT_EQ(pending_at_app(d), FDEV_MARK_SIZE);
  ASSERT_EQ(fdev_clr_r(&d), 0);
  EXPECT_FALSE(poll_app(d).readable);
  EXPECT_EQ(d.readable, 0);
  // Clearing again is a no-op and does not block.
  EXPECT_EQ(fdev_clr_r(&d), 0);
}

TEST_F(Fdev, WritableFollowsSetAndClear) {
  ASSERT_EQ(fdev_set_w(&d), 0);
  EXPECT_TRUE(poll_app(d).writable);
  EXPECT_EQ(d.writable, 1);
  EXPECT_EQ(fdev_set_w(&d), 0);  // second call does nothing
  EXPECT_TRUE(poll_app(d).writable);
  ASSERT_EQ(fdev_clr_w(&d), 0);
  EXPECT_FALSE(poll_app(d).writable);
  ASSERT_EQ(fdev_set_w(&d), 0);
  EXPECT_TRUE(poll_app(d).writable);
}

// Unwritable costs a marker or two, not a default-sized buffer's worth:
// the application end's small send buffer is what bounds the fill.
TEST_F(Fdev, ClearingWritabilityFillsOnlyTheSmallBuffer) {
  int queued = 0;
  ASSERT_EQ(ioctl(d.lib_fd, FIONREAD, &queued), 0);
  EXPECT_GE(queued, FDEV_MARK_SIZE);
  EXPECT_LE(queued, 4 * FDEV_MARK_SIZE);
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(fdev_set_w(&d), 0);
    EXPECT_TRUE(poll_app(d).writable);
    ASSERT_EQ(fdev_clr_w(&d), 0);
    ASSERT_EQ(ioctl(d.lib_fd, FIONREAD, &queued), 0);
    EXPECT_LE(queued, 4 * FDEV_MARK_SIZE);
    EXPECT_FALSE(poll_app(d).writable);
  }
}

// The table of states: every combination of the two marks is what poll
// reports, reached from every other one.
TEST_F(Fdev, EveryCombinationOfMarksPollsAsMarked) {
  const PollState states[] = {{false, false}, {true, false}, {false, true}, {true, true},
                              {false, false}, {true, true},  {false, true}, {true, false}};
  for (const PollState& want : states) {
    ASSERT_EQ(want.readable ? fdev_set_r(&d) : fdev_clr_r(&d), 0);
    ASSERT_EQ(want.writable ? fdev_set_w(&d) : fdev_clr_w(&d), 0);
    PollState got = poll_app(d);
    EXPECT_EQ(got.readable, want.readable) << want.readable << want.writable;
    EXPECT_EQ(got.writable, want.writable) << want.readable << want.writable;
  }
}

TEST(FdevLifecycle, FiniOfUnopenedRecordDoesNothingAndFiniClosesBoth) {
  fdev_rec d{};
  fdev_init(&d);
  fdev_fini(&d);
  EXPECT_EQ(d.app_fd, -1);
  EXPECT_EQ(d.lib_fd, -1);

  ASSERT_EQ(fdev_open(&d), 0);
  int app = d.app_fd;
  fdev_fini(&d);
  EXPECT_EQ(d.app_fd, -1);
  EXPECT_EQ(d.lib_fd, -1);
  EXPECT_EQ(fcntl(app, F_GETFD), -1);  // closed
}

// A listener's close sets the mark under its stream's lock while an accept
// clears it under the socket's: whatever the interleaving, the mark ends as
// the descriptor shows it, with at most one marker pending.
TEST_F(Fdev, ReadableMarkSetAndClearedFromTwoThreadsStaysTrue) {
  constexpr int kRounds = 20000;
  std::thread setter([&] {
    for (int i = 0; i < kRounds; ++i) EXPECT_EQ(fdev_set_r(&d), 0);
  });
  for (int i = 0; i < kRounds; ++i) EXPECT_EQ(fdev_clr_r(&d), 0);
  setter.join();
  EXPECT_EQ(poll_app(d).readable, fdev_is_readable(&d));
  EXPECT_EQ(pending_at_app(d), fdev_is_readable(&d) ? FDEV_MARK_SIZE : 0);
}

TEST(FdevLifecycle, BrokenPairReportsFailureAndClearsMarks) {
  fdev_rec d{};
  fdev_init(&d);
  ASSERT_EQ(fdev_open(&d), 0);
  close(d.lib_fd);
  d.lib_fd = -1;
  EXPECT_EQ(fdev_set_r(&d), -1);
  EXPECT_EQ(d.readable, 0);
  EXPECT_EQ(fdev_set_w(&d), -1);
  fdev_fini(&d);
}

}  // namespace
