// Tests of the timer wheel: placement and cascades at the documented slots,
// the late-call warning, the earliest-timer search, and a long random run
// against a plain reference model (every timer exactly once, never early,
// never left behind once due), including large jumps of time.
#include "tv_timer.h"

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"

namespace {

using tvtest::LogCapture;

// The log is emptied before each test because some tests count the captured lines exactly.
class TvTimer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { LogCapture::Install(); }
  void SetUp() override { LogCapture::Take(); }
};

// "level/slot" of a pending timer, for failure messages.
std::string Where(const tv_timers& w, const tv_timer* t) {
  // Searches by link address through each slot's ring, which ends where it returns to its head. A
  // timer linked in no slot gives "none".
  for (int l = 0; l < TV_TIMER_LEVELS; ++l) {
    for (int s = 0; s < TV_TIMER_SLOTS; ++s) {
      const tv_timer_link* head = &w.slots[l][s];
      for (const tv_timer_link* n = head->next; n != head; n = n->next) {
        if (n == &t->link) return std::to_string(l) + "/" + std::to_string(s);
      }
    }
  }
  return "none";
}

bool Occupied(const tv_timers& w, int level, int slot) {
  // The bitmap packs 32 slots per level into 64-bit words, two levels to a word: level 1 slot 31
  // is bit 63 of word 0, and level 2 slot 0 is bit 0 of word 1.
  const int b = 32 * level + slot;
  return (w.occupancy[b / 64] >> (b % 64)) & 1u;
}

TEST_F(TvTimer, PlacementAndCascadeThroughLevelOne) {
  tv_timers w;
  tv_timers_init(&w, 0);
  tv_timer t;
  tv_timer_init(&t);
  EXPECT_TRUE(tv_timer_is_init(&t));
  // 40 ticks ahead is beyond the 32 slots of level 0. Level 1 takes it at slot (40 >> 5) - 1 = 0.
  tv_timer_add(&w, &t, 40);
  EXPECT_FALSE(tv_timer_is_init(&t));
  EXPECT_TRUE(Occupied(w, 1, 0));
  EXPECT_EQ(tv_timers_expire(&w, 39), nullptr);
  EXPECT_EQ(tv_timers_expire(&w, 40), &t);
  // A timer handed back by expire is already unlinked and reset, so it can be added again without
  // another init.
  EXPECT_TRUE(tv_timer_is_init(&t));
  EXPECT_EQ(tv_timers_expire(&w, 40), nullptr);
  EXPECT_EQ(w.cursor, 40u);
  EXPECT_TRUE(tv_timers_empty(&w));

  tv_timers w2;
  tv_timers_init(&w2, 1000);
  tv_timer u;
  tv_timer_init(&u);
  // 50 ticks ahead goes to level 1 again, at slot ((1050 >> 5) - 1) % 32 = 31.
  tv_timer_add(&w2, &u, 1050);
  EXPECT_TRUE(Occupied(w2, 1, 31));
  EXPECT_EQ(tv_timers_expire(&w2, 1024), nullptr);  // cascaded to level 0 here
  // 1024 is a multiple of 32, where level 1 hands its timers down. 1050 lies in the block from
  // 1024 to 1055 and lands in slot 26.
  EXPECT_TRUE(Occupied(w2, 0, 1050 % 32));
  EXPECT_EQ(tv_timers_expire(&w2, 1049), nullptr);
  EXPECT_EQ(tv_timers_expire(&w2, 1050), &u);
}

TEST_F(TvTimer, DueTimersAndSlotOrder) {
  tv_timers w;
  tv_timers_init(&w, 500);
  tv_timer a, b, c;
  for (tv_timer* t : {&a, &b, &c}) tv_timer_init(t);
  tv_timer_add(&w, &a, 100);  // already due
  tv_timer_add(&w, &b, 500);
  tv_timer_add(&w, &c, 400);
  // This only looks at the first due timer; the expire below still returns the same one. Due
  // timers come back in the order they were added, not by expiry, so b (500) precedes c (400).
  EXPECT_EQ(tv_timers_expired(&w), &a);
  EXPECT_EQ(tv_timers_expire(&w, 500), &a);
  EXPECT_EQ(tv_timers_expire(&w, 500), &b);
  EXPECT_EQ(tv_timers_expire(&w, 500), &c);
  EXPECT_EQ(tv_timers_expire(&w, 500), nullptr);

  // Timers that reach one level-0 slot by a cascade keep their order.
  tv_timer x, y;
  tv_timer_init(&x);
  tv_timer_init(&y);
  // From a cursor of 500, 600 is 100 ticks away and starts above level 0. The jump to 700 must
  // cascade both timers and expire them within one call sequence.
  tv_timer_add(&w, &x, 600);
  tv_timer_add(&w, &y, 600);
  EXPECT_EQ(tv_timers_expire(&w, 700), &x);
  EXPECT_EQ(tv_timers_expire(&w, 700), &y);

  // An empty wheel's expire moves the cursor straight to now.
  EXPECT_EQ(tv_timers_expire(&w, 123456789), nullptr);
  EXPECT_EQ(w.cursor, 123456789u);
}

TEST_F(TvTimer, LateCallWarnsOncePerEpisode) {
  tv_timers w;
  tv_timers_init(&w, 100);
  // A call behind the cursor warns once and then stays quiet, as at 95. Catching up at 100 ends
  // the episode, so 99 warns anew. The cursor never moves back.
  EXPECT_EQ(tv_timers_expire(&w, 90), nullptr);
  auto lines = LogCapture::Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "timers_expire now(90) < cursor(100) by 10");
  EXPECT_EQ(lines[0].level, 2);
  EXPECT_EQ(tv_timers_expire(&w, 95), nullptr);
  EXPECT_TRUE(LogCapture::Take().empty());
  EXPECT_EQ(tv_timers_expire(&w, 100), nullptr);
  EXPECT_EQ(tv_timers_expire(&w, 99), nullptr);
  EXPECT_EQ(LogCapture::Take().size(), 1u);
  EXPECT_EQ(w.cursor, 100u);
}

TEST_F(TvTimer, DeleteAndEarliest) {
  tv_timers w;
  tv_timers_init(&w, 0);
  tv_timer a, b, idle;
  for (tv_timer* t : {&a, &b, &idle}) tv_timer_init(t);
  EXPECT_EQ(tv_timers_next(&w), nullptr);
  // Deleting a timer that isn't pending is harmless and returns false.
  EXPECT_FALSE(tv_timer_del(&w, &idle));
  tv_timer_add(&w, &a, 5000);
  tv_timer_add(&w, &b, 70);
  EXPECT_EQ(tv_timers_next(&w), &b);
  // Removes the timer that the search just found, so the next search can't reuse that answer and
  // must arrive at a.
  EXPECT_TRUE(tv_timer_del(&w, &b));
  EXPECT_TRUE(tv_timer_is_init(&b));
  EXPECT_EQ(tv_timers_next(&w), &a);
  tv_timer_add(&w, &b, 10);  // earlier than the cached earliest
  EXPECT_EQ(tv_timers_next(&w), &b);
  // Looking up the earliest timer removes nothing: a and b are both still pending.
  EXPECT_EQ(w.count, 2);
}

TEST_F(TvTimer, FarTimerExpiresAtItsExactTick) {
  tv_timers w;
  tv_timers_init(&w, 7);
  tv_timer far;
  tv_timer_init(&far);
  // Level 6 slots are 2^30 ticks wide, so 32 of them span 2^35 ticks. This distance is more than
  // one full turn. when >> 30 is 64, which gives slot (64 - 1) % 32 = 31.
  const uint64_t when = 7 + (uint64_t{1} << 36) + 12345;
  tv_timer_add(&w, &far, when);
  EXPECT_TRUE(Occupied(w, 6, static_cast<int>(((when >> 30) - 1) % 32)));
  EXPECT_EQ(tv_timers_next(&w), &far);
  // The long jump passes the timer's slot before its time has come. The timer must be put back
  // rather than returned or lost, hence the count of 1.
  EXPECT_EQ(tv_timers_expire(&w, when - 1), nullptr);
  EXPECT_EQ(w.count, 1);
  EXPECT_EQ(tv_timers_expire(&w, when), &far);
}

// Random adds, deletes and expiries, compared with a map of pending timers.
class TvTimerModel : public TvTimer, public ::testing::WithParamInterface<uint64_t> {};

// The map pending mirrors the wheel: each add, delete and expiry is applied to both. The seed
// fixes the whole sequence, so a failing run can be repeated.
TEST_P(TvTimerModel, MatchesReferenceModel) {
  constexpr int kTimers = 300;
  std::mt19937_64 rng(GetParam());
  tv_timers w;
  uint64_t now = 1000;
  tv_timers_init(&w, now);
  std::vector<tv_timer> timers(kTimers);
  for (auto& t : timers) tv_timer_init(&t);
  std::map<tv_timer*, uint64_t> pending;
  auto index_of = [&](tv_timer* t) { return t - timers.data(); };

  // Mixes ranges so that timers start at different levels: below 32 stays at level 0, while
  // distances up to 2^40 exceed one turn of level 6.
  auto distance = [&]() -> uint64_t {
    switch (rng() % 6) {
      case 0: return 0;
      case 1: return rng() % 32;
      case 2: return rng() % 2048;
      case 3: return rng() % (uint64_t{1} << 20);
      case 4: return rng() % (uint64_t{1} << 32);
      default: return rng() % (uint64_t{1} << 40);
    }
  };
  // Expires until nothing is due at now. A failed ASSERT leaves only this lambda, so the caller
  // has to test HasFatalFailure() to stop the run.
  auto drain = [&]() {
    std::set<tv_timer*> seen;
    while (tv_timer* t = tv_timers_expire(&w, now)) {
      ASSERT_TRUE(pending.count(t)) << "timer " << index_of(t) << " returned but not pending";
      ASSERT_LE(pending[t], now) << "timer " << index_of(t) << " came back early";
      ASSERT_TRUE(seen.insert(t).second);
      ASSERT_TRUE(tv_timer_is_init(t));
      pending.erase(t);
    }
    // With returned timers erased from the map, whatever remains must lie strictly after now;
    // otherwise the wheel skipped a due timer.
    for (const auto& [t, when] : pending) {
      ASSERT_GT(when, now) << "timer " << index_of(t) << " due at " << when << " left behind at " << now;
    }
    ASSERT_EQ(w.count, static_cast<int>(pending.size()));
  };

  for (int step = 0; step < 20000; ++step) {
    // Out of ten: five adds, two deletes, one search for the earliest and two steps of time with a
    // drain.
    const int op = static_cast<int>(rng() % 10);
    tv_timer* t = &timers[rng() % kTimers];
    if (op < 5) {
      // A pending timer is already linked in the wheel and must not be added twice, so such a pick
      // is skipped.
      if (tv_timer_is_init(t)) {
        // Some expiries lie in the past: they are due at once.
        const uint64_t when = rng() % 8 == 0 ? now - rng() % 100 : now + distance();
        tv_timer_add(&w, t, when);
        pending[t] = when;
      }
    } else if (op < 7) {
      // Both sides act as well as compare: the wheel unlinks the timer and the map drops it, and
      // they must agree on whether it was pending.
      EXPECT_EQ(tv_timer_del(&w, t), pending.erase(t) == 1);
    } else if (op < 8) {
      if (tv_timer* next = tv_timers_next(&w)) {
        ASSERT_TRUE(pending.count(next));
        tv_timer* first = nullptr;
        for (const auto& [p, when] : pending) {
          if (first == nullptr || when < pending[first]) first = p;
        }
        // Timers already due are all equally next; otherwise next is exact.
        const uint64_t want = std::max(pending[first], w.cursor);
        // Raising both expiries to the cursor makes overdue timers equal: with the cursor at 500,
        // expiries of 100 and 400 both count as 500.
        ASSERT_EQ(std::max(pending[next], w.cursor), want)
            << "step " << step << " cursor " << w.cursor << ": next at " << Where(w, next) << ", earliest at "
            << Where(w, first);
      } else {
        ASSERT_TRUE(pending.empty());
      }
    } else {
      // Three steps in four are short, below 64 ticks; the rest may jump over many slots at once.
      now += rng() % 4 == 0 ? distance() : rng() % 64;
      drain();
      if (HasFatalFailure()) return;
    }
  }
  // Beyond any expiry: 20000 steps of less than 2^40 each stay far below 2^63, so this last drain
  // must empty the wheel.
  now = UINT64_MAX / 2;
  drain();
  EXPECT_TRUE(pending.empty());
}

INSTANTIATE_TEST_SUITE_P(Seeds, TvTimerModel,
                         ::testing::Values(20260101u, 1u, 77u, 4242u, 9u, 31337u, 123456789u, 5u));

}  // namespace
