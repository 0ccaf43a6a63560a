// The manager: protocol timers and the socket references they hold, the
// callbacks' thread and lock, skipped callbacks of ended sockets, and the
// disposal rule.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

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

// A UDP port on loopback that never answers.
struct SilentPort {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  uint16_t port = 0;
  SilentPort() {
    sockaddr_in a = loopback(0);
    bind(fd, (sockaddr*)&a, sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr*)&a, &len);
    port = ntohs(a.sin_port);
  }
  ~SilentPort() { close(fd); }
};

QIO_SOCKET connect_nonblocking(uint16_t port) {
  QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
  EXPECT_EQ(qio_fcntl(c, F_SETFL, O_NONBLOCK), 0);
  sockaddr_in to = loopback(port);
  EXPECT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), -1);
  EXPECT_EQ(qio_errno(), EINPROGRESS);
  return c;
}

TEST_F(Mgr, AClientClosedWhileConnectingIsDisposedOfAtOnce) {
  SilentPort silent;
  const int fds = open_fds();
  QIO_SOCKET c = connect_nonblocking(silent.port);
  // Let the handshake send and arm its retry timer.
  ASSERT_TRUE(eventually([&] { return refs(c) > 0; }));
  qio_close(c);
  // Its descriptors go with the record, long before the 30-s deadline.
  EXPECT_TRUE(eventually([&] { return open_fds() == fds; }, 2000)) << open_fds() << " vs " << fds;
}

class MgrStop : public Mgr {
 protected:
  long long timed_fini() {
    auto t0 = std::chrono::steady_clock::now();
    qio_lib_fini();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
        .count();
  }
  // A blocking connect to a listener and the accepted child.
  void pair(QIO_SOCKET l, uint16_t port, QIO_SOCKET* c, QIO_SOCKET* child) {
    *c = qio_socket(AF_INET, SOCK_STREAM, 6);
    sockaddr_in to = loopback(port);
    ASSERT_EQ(qio_connect(*c, (sockaddr*)&to, sizeof to), 0) << qio_errno();
    *child = accept_one(l);
    ASSERT_NE(*child, QIO_INVALID_SOCKET);
  }
};

TEST_F(MgrStop, SocketsClosedInEveryStateAreGoneWithinTheBound) {
  SilentPort silent;
  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);
  QIO_SOCKET connecting = connect_nonblocking(silent.port);

  // Data queued one way and never read, sent and unread the other way.
  QIO_SOCKET a, a_child;
  ASSERT_NO_FATAL_FAILURE(pair(l, port, &a, &a_child));
  std::vector<char> buf(64 * 1024, 'x');
  EXPECT_TRUE(wait_fd(qio_system_fd(a_child), POLLOUT, 3000));
  EXPECT_EQ(qio_send(a, buf.data(), (int)buf.size()), (int)buf.size()) << qio_errno();
  EXPECT_EQ(qio_send(a_child, buf.data(), 4096), 4096) << qio_errno();

  // Half-closed: the sender shut its direction first.
  QIO_SOCKET b, b_child;
  ASSERT_NO_FATAL_FAILURE(pair(l, port, &b, &b_child));
  EXPECT_EQ(qio_send(b, buf.data(), 4096), 4096) << qio_errno();
  EXPECT_EQ(qio_shutdown(b, 1), 0);

  for (QIO_SOCKET s : {connecting, a, a_child, b, b_child, l}) qio_close(s);
  // Every one ends on its own: nothing waits for the bounded stop.
  EXPECT_LT(timed_fini(), 2000) << log.all();
  EXPECT_FALSE(log.has("Mgr stop:")) << log.all();
}

TEST_F(MgrStop, ASessionThatNeverEndsIsEndedAndDisposedOfAfterTheBound) {
  qio_test_set_deadline_scale(1, 10);
  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);
  QIO_SOCKET c, child;
  ASSERT_NO_FATAL_FAILURE(pair(l, port, &c, &child));
  // A reference nobody will drop: without the bound, stop would wait
  // forever.
  mgr_ref(child->mgr, child);
  qio_close(c);
  qio_close(child);
  qio_close(l);
  EXPECT_LT(timed_fini(), 2000) << log.all();
  EXPECT_TRUE(log.has("sockets not disposed of after 500 ms")) << log.all();
  EXPECT_TRUE(log.has("Mgr stop: ")) << log.all();
}

}  // namespace
