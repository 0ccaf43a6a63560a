// The manager: protocol timers and the socket references they hold, the
// callbacks' thread and lock, skipped callbacks of ended sockets, and the
// disposal rule.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "session_helpers.h"
#include "sock.h"

using namespace sdktest;

namespace {

int32_t refs(qio_sock* s) {
  tv_mutex_acquire(&s->mgr->ref_mutex);
  int32_t r = s->refs;
  tv_mutex_release(&s->mgr->ref_mutex);
  return r;
}

bool eventually(const std::function<bool()>& f, int ms = 3000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return f();
}

struct Probe {
  std::atomic<int> fired{0};
  std::atomic<bool> held{false};  // the owner's mutex was held by the caller
  int rearm = 0;                  // re-arms left (socket mutex)
};

void probe_cb(void* arg, cmn_dg_list*, qio_timer* t) {
  auto* p = static_cast<Probe*>(arg);
  // Error-checking mutex: the send thread holds it, so a try-lock from
  // the same thread fails.
  p->held = tv_mutex_acquire_nb(&t->owner->mutex) != 0;
  if (!p->held) tv_mutex_release(&t->owner->mutex);
  if (p->rearm > 0) {
    --p->rearm;
    cmn_timer_add_imminent(t->owner->mgr, t);
  }
  ++p->fired;
}

class Mgr : public LibFixture {};

TEST_F(Mgr, AnArmedTimerHoldsOneReferenceUntilItFiresOrIsRemoved) {
  QIO_SOCKET s = qio_socket(AF_INET, SOCK_STREAM, 6);
  Probe p;
  qio_timer t;
  qio_timer_init(&t, s, &p, "TEST", probe_cb);
  qio_mgr* m = s->mgr;
  EXPECT_EQ(refs(s), 0);
  qio_timer_add(m, &t, mgr_tick(m) + 60000);
  EXPECT_TRUE(qio_timer_armed(m, &t));
  EXPECT_EQ(refs(s), 1);
  qio_timer_add(m, &t, mgr_tick(m) + 50000);  // moved, not a second reference
  EXPECT_EQ(refs(s), 1);
  EXPECT_TRUE(qio_timer_del(m, &t));
  EXPECT_EQ(refs(s), 0);
  EXPECT_FALSE(qio_timer_del(m, &t));
  EXPECT_EQ(refs(s), 0);

  // Fired on the send thread under the socket mutex; a callback that
  // re-arms takes a new reference, and the last firing leaves none.
  tv_mutex_acquire(&s->mutex);
  p.rearm = 2;
  tv_mutex_release(&s->mutex);
  cmn_timer_add_imminent(m, &t);
  ASSERT_TRUE(eventually([&] { return p.fired == 3 && refs(s) == 0; }));
  EXPECT_TRUE(p.held);
  EXPECT_FALSE(qio_timer_armed(m, &t));
  qio_close(s);
}

TEST_F(Mgr, AnEndedSocketsTimersAreSkippedButReleaseTheirReference) {
  QIO_SOCKET s = qio_socket(AF_INET, SOCK_STREAM, 6);
  Probe p;
  qio_timer t;
  qio_timer_init(&t, s, &p, "TEST", probe_cb);
  qio_flag_set(s, QIO_F_ENDED);
  cmn_timer_add_imminent(s->mgr, &t);
  ASSERT_TRUE(eventually([&] { return refs(s) == 0 && !qio_timer_armed(s->mgr, &t); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(p.fired, 0);
  qio_close(s);
}

TEST_F(Mgr, TheDisposalRuleWaitsForEndChildrenAndReferences) {
  QIO_SOCKET s = qio_socket(AF_INET, SOCK_STREAM, 6);
  uint8_t saved = qio_flags(s);
  struct Case {
    const char* what;
    uint8_t flags;
    int32_t refs;
    int children;  // -1: no table
    bool disposable;
  } cases[] = {
      {"open", 0, 0, -1, false},
      {"closed", QIO_F_CLOSED, 0, -1, true},
      {"closed, referenced", QIO_F_CLOSED, 1, -1, false},
      {"closed, connected", QIO_F_CLOSED | QIO_F_CONNECTED, 0, -1, false},
      {"closed, connected, ended", QIO_F_CLOSED | QIO_F_CONNECTED | QIO_F_ENDED, 0, -1, true},
      {"closed, disposing", QIO_F_CLOSED | QIO_F_DISPOSING, 0, -1, false},
      {"closed listener with a child", QIO_F_CLOSED, 0, 1, false},
      {"closed listener, no child", QIO_F_CLOSED, 0, 0, true},
      {"closed connected listener, no child", QIO_F_CLOSED | QIO_F_CONNECTED, 0, 0, true},
  };
  qio_childinfo* table = qio_new_childinfo();
  // The manager must not see these states: hold the list mutex, under
  // which its threads apply the rule.
  tv_mutex_acquire(&s->mgr->list_mutex);
  for (const auto& c : cases) {
    __atomic_store_n(&s->flags, c.flags, __ATOMIC_RELEASE);
    tv_mutex_acquire(&s->mgr->ref_mutex);
    s->refs = c.refs;
    tv_mutex_release(&s->mgr->ref_mutex);
    table->count = c.children < 0 ? 0 : (uint32_t)c.children;
    s->children = c.children < 0 ? nullptr : table;
    EXPECT_EQ(qio_can_dispose(s), c.disposable) << c.what;
  }
  s->children = nullptr;
  tv_mutex_acquire(&s->mgr->ref_mutex);
  s->refs = 0;
  tv_mutex_release(&s->mgr->ref_mutex);
  __atomic_store_n(&s->flags, saved, __ATOMIC_RELEASE);
  tv_mutex_release(&s->mgr->list_mutex);
  table->count = 0;
  qio_dispose_childinfo(table);
  qio_close(s);
}

}  // namespace
