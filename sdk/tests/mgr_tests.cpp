// The manager: protocol timers and the socket references they hold, the
// callbacks' thread and lock, skipped callbacks of ended sockets, and the
// disposal rule.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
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

// A manager of the application's own runs beside the library's: its two
// threads serve a session on it, and disposing of it leaves no thread and
// no descriptor behind.
TEST_F(Mgr, ASecondManagerServesItsSessionAndLeavesNothingBehind) {
  qio_mgr_dispose(nullptr);  // nothing to do
  qio_mgr* none = nullptr;
  qio_mgr_dispose(&none);
  const int threads0 = threads(), fds0 = open_fds();
  qio_mgr* m = qio_mgr_create();
  ASSERT_NE(m, nullptr);
  qio_mgr_start(m);
  EXPECT_EQ(threads(), threads0 + 2);

  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);  // on the library's manager
  QIO_SOCKET c = qio_create_socket(m);
  ASSERT_NE(c, QIO_INVALID_SOCKET);
  EXPECT_EQ(c->mgr, m);
  sockaddr_in to = loopback(port);
  ASSERT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), 0) << qio_errno();
  QIO_SOCKET child = accept_one(l);
  ASSERT_NE(child, QIO_INVALID_SOCKET);
  EXPECT_NE(child->mgr, m);
  EXPECT_EQ(pass_text(c, child, "from the second manager"), "from the second manager");
  EXPECT_EQ(pass_text(child, c, "to it"), "to it");

  qio_close(c);
  qio_close(child);
  qio_close(l);
  qio_mgr_dispose(&m);
  EXPECT_EQ(m, nullptr);
  EXPECT_FALSE(log.has("Mgr destroyed with")) << log.all();
  EXPECT_TRUE(eventually([&] { return threads() == threads0; })) << threads() << " vs " << threads0;
  // The listener and its child live on the library's manager, which frees
  // their records from its own thread a little later.
  EXPECT_TRUE(eventually([&] { return open_fds() == fds0; }, 2000)) << open_fds() << " vs " << fds0;
}

// Without its threads, a manager's due timers are taken one at a time at
// its cycle tick; one due later stays.
TEST_F(Mgr, TimersExpireOneAtATimeAtTheCycleTick) {
  qio_mgr* m = qio_mgr_create();  // not started
  ASSERT_NE(m, nullptr);
  QIO_SOCKET s = qio_create_socket(m);
  ASSERT_NE(s, QIO_INVALID_SOCKET);
  Probe p;
  qio_timer a, b, later;
  qio_timer_init(&a, s, &p, "A", probe_cb);
  qio_timer_init(&b, s, &p, "B", probe_cb);
  qio_timer_init(&later, s, &p, "LATER", probe_cb);
  cmn_timer_add_imminent(m, &a);
  cmn_timer_add_imminent(m, &b);
  qio_timer_add(m, &later, mgr_tick(m) + 60000);
  EXPECT_EQ(refs(s), 3);
  std::vector<std::string> got;
  while (qio_timer* t = mgr_timers_expire(m)) {
    got.push_back(t->name);
    mgr_unref(m, t->owner);  // the caller's part once it has run
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(refs(s), 1);
  EXPECT_TRUE(qio_timer_armed(m, &later));
  EXPECT_TRUE(qio_timer_del(m, &later));
  EXPECT_EQ(p.fired, 0);  // taken, not run
  // No thread will dispose of it: this one is the manager's thread now.
  qio_dispose(&s);
  qio_mgr_dispose(&m);
}

// A timer the send thread has taken off the wheel, but not run yet, may
// meet a stop of its sub-protocol (which holds the socket mutex the run
// waits for): the stopped sub-protocol, or the one reset for a new
// attempt, must not see that run. A run nobody disarmed goes ahead; either
// way the reference is dropped.
TEST_F(Mgr, ARunTakenOffTheWheelIsSkippedWhenItsTimerIsDisarmedMeanwhile) {
  qio_mgr* m = qio_mgr_create();  // not started: this thread runs the timers
  ASSERT_NE(m, nullptr);
  QIO_SOCKET s = qio_create_socket(m);
  ASSERT_NE(s, QIO_INVALID_SOCKET);
  for (bool disarmed : {true, false}) {
    SCOPED_TRACE(disarmed ? "disarmed meanwhile" : "left alone");
    Probe p;
    qio_timer t;
    qio_timer_init(&t, s, &p, "T", probe_cb);
    cmn_timer_add_imminent(m, &t);
    qio_timer* due = mgr_timers_expire(m);
    ASSERT_EQ(due, &t);
    if (disarmed) {
      tv_mutex_acquire(&s->mutex);
      EXPECT_FALSE(qio_timer_del(m, &t));  // not armed: in the run's hands
      tv_mutex_release(&s->mutex);
    }
    cmn_dg_list replies;
    cmn_dg_list_init(&replies);
    mgr_run_timer(m, due, &replies);
    EXPECT_EQ(p.fired, disarmed ? 0 : 1);
    EXPECT_EQ(refs(s), 0);
    // The next arming runs as usual.
    cmn_timer_add_imminent(m, &t);
    mgr_run_timer(m, mgr_timers_expire(m), &replies);
    EXPECT_EQ(p.fired, disarmed ? 1 : 2);
    EXPECT_EQ(refs(s), 0);
  }
  qio_dispose(&s);
  qio_mgr_dispose(&m);
}

// The receive thread watches the descriptor a socket has now: a connect
// retried in another family replaces it while the socket stays active.
TEST_F(Mgr, ARetriedConnectIsWatchedOnItsNewDescriptor) {
  SilentPort silent;
  QIO_SOCKET c = connect_nonblocking(silent.port);  // active, IPv4
  QIO_SOCKET l = qio_socket(AF_INET6, SOCK_STREAM, 6);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  ASSERT_EQ(qio_bind(l, (sockaddr*)&a, sizeof a), 0);
  ASSERT_EQ(qio_listen(l), 0);
  unsigned len = sizeof a;
  ASSERT_EQ(qio_getname(l, (sockaddr*)&a, &len), 0);
  ASSERT_EQ(qio_fcntl(c, F_SETFL, 0), 0);
  ASSERT_EQ(qio_connect(c, (sockaddr*)&a, sizeof a), 0) << qio_errno() << log.all();
  EXPECT_EQ(dg_addr_family(&c->dg), AF_INET6);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = c;
  EXPECT_EQ(epoll_ctl(c->mgr->epoll_fd, EPOLL_CTL_MOD, c->dg.fd, &ev), 0) << "not in the epoll set";
  QIO_SOCKET child = accept_one(l);
  ASSERT_NE(child, QIO_INVALID_SOCKET);
  EXPECT_EQ(pass_text(c, child, "over IPv6"), "over IPv6");
  for (QIO_SOCKET s : {c, child, l}) qio_close(s);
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
