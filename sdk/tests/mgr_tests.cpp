// The manager: protocol timers and the socket references they hold, the
// callbacks' thread and lock, skipped callbacks of ended sockets, and the
// disposal rule.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dtls_mbio.h"
#include "quibio/test/pki.h"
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

// A datagram of socket s to `to` carrying text, made now.
cmn_dg* text_dg(QIO_SOCKET s, const sockaddr_in& to, const std::string& text) {
  cmn_dg* dg = cmn_dg_alloc(s, 0, 64);
  EXPECT_NE(dg, nullptr);
  EXPECT_EQ(cmn_dg_put(dg, text.data(), (uint32_t)text.size()), 0);
  memcpy(&dg->addr, &to, sizeof to);
  return dg;
}

void queue_one(qio_mgr* m, cmn_dg* dg) {
  cmn_dg_list l;
  cmn_dg_list_init(&l);
  cmn_dg_list_append(&l, dg);
  mgr_queue_replies(m, &l);
}

// The next datagram on a plain UDP socket ("" when none within ms).
std::string next_text(int fd, int ms) {
  if (!wait_fd(fd, POLLIN, ms)) return "";
  char buf[256];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

// Binds s to a free loopback port.
void bind_any(QIO_SOCKET s) {
  sockaddr_in a = loopback(0);
  EXPECT_EQ(qio_bind(s, (sockaddr*)&a, sizeof a), 0) << qio_errno();
}

long long timed_dispose(qio_mgr** m) {
  auto t0 = std::chrono::steady_clock::now();
  qio_mgr_dispose(m);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// A faulty timer: every run re-arms it for the current tick (or one
// before) and sends one datagram to a sink.
struct Faulty {
  qio_timer t;
  bool earlier = false;
  sockaddr_in sink{};
  std::atomic<int> runs{0};
  // Runs that found the previous run's datagram still queued: the send
  // thread ran the timer again without sending in between.
  std::atomic<int> back_to_back{0};
};

void faulty_cb(void* arg, cmn_dg_list* replies, qio_timer* t) {
  auto* f = static_cast<Faulty*>(arg);
  qio_mgr* m = t->owner->mgr;
  tv_mutex_acquire(&m->ref_mutex);
  for (cmn_dg_link* l = m->outbound.head.next; l != &m->outbound.head; l = l->next) {
    if (cmn_dg_of(l)->owner == t->owner) {
      ++f->back_to_back;
      break;
    }
  }
  tv_mutex_release(&m->ref_mutex);
  cmn_dg_list_append(replies, text_dg(t->owner, f->sink, "faulty"));
  const uint64_t now = mgr_tick(m);
  qio_timer_add(m, t, f->earlier ? now - 1 : now);
  ++f->runs;
}

// One callback that re-arms its timer for the moment it runs at (or
// earlier) must not hold the send thread in one pass: the other sockets'
// timers run and their datagrams leave, the faulty timer runs once per
// pass, and the manager's stop returns once it is disarmed.
TEST_F(Mgr, ATimerReArmedForNowRunsInTheNextPassAfterTheQueueIsSent) {
  for (bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "re-armed a tick before" : "re-armed at the tick");
    uint16_t peer_port = 0, sink_port = 0;
    const int peer = udp_on_loopback(&peer_port), sink = udp_on_loopback(&sink_port);
    qio_mgr* m = qio_mgr_create();
    ASSERT_NE(m, nullptr);
    qio_mgr_start(m);
    QIO_SOCKET bad = qio_create_socket(m), good = qio_create_socket(m);
    ASSERT_NE(bad, QIO_INVALID_SOCKET);
    ASSERT_NE(good, QIO_INVALID_SOCKET);
    bind_any(bad);
    bind_any(good);

    Faulty f;
    f.earlier = earlier;
    f.sink = loopback(sink_port);
    qio_timer_init(&f.t, bad, &f, "FAULTY", faulty_cb);
    cmn_timer_add_imminent(m, &f.t);
    ASSERT_TRUE(eventually([&] { return f.runs >= 3; }));

    Probe p;
    qio_timer other;
    qio_timer_init(&other, good, &p, "OTHER", probe_cb);
    qio_timer_add(m, &other, mgr_tick(m) + 5);
    queue_one(m, text_dg(good, loopback(peer_port), "healthy"));
    EXPECT_TRUE(eventually([&] { return p.fired == 1; }, 2000)) << "another socket's timer never ran";
    EXPECT_EQ(next_text(peer, 2000), "healthy") << "a queued datagram never left";
    const int runs = f.runs;
    EXPECT_TRUE(eventually([&] { return f.runs >= runs + 20; }, 2000)) << f.runs << " runs";
    EXPECT_EQ(f.back_to_back, 0);

    // Under the socket mutex no run is under way: one taken already is skipped.
    tv_mutex_acquire(&bad->mutex);
    qio_timer_del(m, &f.t);
    tv_mutex_release(&bad->mutex);
    EXPECT_TRUE(eventually([&] { return refs(bad) == 0; }, 2000)) << refs(bad);
    const int last = f.runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(f.runs, last);
    qio_close(bad);
    qio_close(good);
    EXPECT_LT(timed_dispose(&m), 2000);
    close(peer);
    close(sink);
  }
}

// The timers of one pass all leave the wheel before the first runs, so a
// callback may meet a timer taken with it: disarmed, its run is skipped;
// re-armed, its run goes ahead and the new arming waits for a later pass.
struct Neighbour {
  qio_timer t;
  qio_timer* other = nullptr;
  bool del = false, add = false;
  int fired = 0;  // socket mutex
};

void neighbour_cb(void* arg, cmn_dg_list*, qio_timer* t) {
  auto* n = static_cast<Neighbour*>(arg);
  qio_mgr* m = t->owner->mgr;
  if (n->other && n->del) qio_timer_del(m, n->other);
  if (n->other && n->add) cmn_timer_add_imminent(m, n->other);
  ++n->fired;
}

TEST_F(Mgr, ATimerTakenInAPassMeetsTheCallbacksOfTheOthersTakenWithIt) {
  qio_mgr* m = qio_mgr_create();  // not started: this thread runs the passes
  ASSERT_NE(m, nullptr);
  QIO_SOCKET s = qio_create_socket(m);
  ASSERT_NE(s, QIO_INVALID_SOCKET);
  struct Case {
    const char* what;
    bool del, add;
    int runs_in_pass;  // the neighbour's
    bool armed_after;
  } cases[] = {
      {"disarmed", true, false, 0, false},
      {"re-armed for now", false, true, 1, true},
      {"disarmed, then re-armed for now", true, true, 0, true},
  };
  cmn_dg_list replies;
  cmn_dg_list_init(&replies);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Neighbour a, b;
    a.other = &b.t;
    a.del = c.del;
    a.add = c.add;
    qio_timer_init(&a.t, s, &a, "A", neighbour_cb);
    qio_timer_init(&b.t, s, &b, "B", neighbour_cb);
    cmn_timer_add_imminent(m, &a.t);
    cmn_timer_add_imminent(m, &b.t);
    qio_timer* taken[4];
    ASSERT_EQ(mgr_timers_take_due(m, mgr_tick(m), taken, 4), 2u);
    EXPECT_FALSE(qio_timer_armed(m, &b.t));  // in the pass's hands
    mgr_run_timer(m, &a.t, &replies);
    mgr_run_timer(m, &b.t, &replies);
    EXPECT_EQ(a.fired, 1);
    EXPECT_EQ(b.fired, c.runs_in_pass);
    EXPECT_EQ(qio_timer_armed(m, &b.t), c.armed_after);
    EXPECT_EQ(refs(s), c.armed_after ? 1 : 0);
    // The next pass takes what was re-armed, and nothing else.
    const size_t n = mgr_timers_take_due(m, mgr_tick(m), taken, 4);
    ASSERT_EQ(n, c.armed_after ? 1u : 0u);
    if (n == 1) {
      EXPECT_EQ(taken[0], &b.t);
      mgr_run_timer(m, taken[0], &replies);
      EXPECT_EQ(b.fired, c.runs_in_pass + 1);
    }
    EXPECT_EQ(refs(s), 0);
  }
  qio_dispose(&s);
  qio_mgr_dispose(&m);
}

// A datagram made for an earlier connect attempt of its socket never
// leaves, wherever it was when the attempt count moved on (on the
// outbound queue, or in a reply list queued afterwards); one made after
// does.
TEST_F(Mgr, ADatagramOfAnEarlierAttemptNeverLeaves) {
  uint16_t peer_port = 0;
  const int peer = udp_on_loopback(&peer_port);
  const sockaddr_in to = loopback(peer_port);
  qio_mgr* m = qio_mgr_create();  // not started: the queue waits for the send thread
  ASSERT_NE(m, nullptr);
  QIO_SOCKET s = qio_create_socket(m);
  ASSERT_NE(s, QIO_INVALID_SOCKET);
  bind_any(s);

  queue_one(m, text_dg(s, to, "earlier, queued"));
  cmn_dg* held = text_dg(s, to, "earlier, queued after the retry");
  tv_mutex_acquire(&s->mutex);
  __atomic_add_fetch(&s->attempt, 1, __ATOMIC_ACQ_REL);  // as a retried connect does
  tv_mutex_release(&s->mutex);
  queue_one(m, held);
  queue_one(m, text_dg(s, to, "this attempt's"));
  EXPECT_EQ(refs(s), 3);

  qio_mgr_start(m);
  // One socket to one address on loopback: they would arrive in order.
  EXPECT_EQ(next_text(peer, 2000), "this attempt's");
  EXPECT_EQ(next_text(peer, 100), "");
  EXPECT_TRUE(eventually([&] { return refs(s) == 0; }, 2000)) << refs(s);
  qio_close(s);
  EXPECT_LT(timed_dispose(&m), 2000);
  close(peer);
}

// A set-up that failed left its notice to the peer queued (the send
// thread has not sent it yet: here it never runs before the retry) and the
// application retries at once. The notice still leaves, from the failed
// attempt's port, where the peer's session for it can see it; the send
// thread would otherwise drop it as an earlier attempt's, and the port is
// gone unless the application bound it.
TEST_F(Mgr, AFailedAttemptsNoticeLeavesFromItsOwnPortWhenTheApplicationRetriesAtOnce) {
  for (const bool bound : {false, true}) {
    SCOPED_TRACE(bound ? "bound by the application" : "not bound");
    uint16_t peer_port = 0;
    const int peer = udp_on_loopback(&peer_port);
    const sockaddr_in to = loopback(peer_port);
    qio_mgr* m = qio_mgr_create();  // not started: only the retry can send the notice
    ASSERT_NE(m, nullptr);
    QIO_SOCKET s = qio_create_socket(m);
    ASSERT_NE(s, QIO_INVALID_SOCKET);
    if (bound) bind_any(s);
    ASSERT_EQ(qio_fcntl(s, F_SETFL, O_NONBLOCK), 0);
    EXPECT_EQ(qio_connect(s, (const sockaddr*)&to, sizeof to), -1);
    EXPECT_EQ(qio_errno(), EINPROGRESS);
    const sockaddr_in first = udp_name(s);

    tv_mutex_acquire(&s->mutex);
    cmn_dg_list out;
    cmn_dg_list_init(&out);
    // Bytes 0 and 1 are a header's (the session-id byte is stamped at send).
    cmn_dg_list_append(&out, text_dg(s, to, "..notice"));
    mgr_queue_abort(m, s, &out);
    qio_session_fail(s, 30, "set-up failed (test)");
    tv_mutex_release(&s->mutex);

    EXPECT_EQ(qio_connect(s, (const sockaddr*)&to, sizeof to), -1);
    EXPECT_EQ(qio_errno(), EINPROGRESS);
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    char buf[64];
    ssize_t n =
        wait_fd(peer, POLLIN, 1000) ? recvfrom(peer, buf, sizeof buf, 0, (sockaddr*)&from, &flen) : -1;
    EXPECT_EQ(n > 2 ? std::string(buf + 2, (size_t)n - 2) : std::string(), "notice");
    EXPECT_EQ(ntohs(from.sin_port), ntohs(first.sin_port));
    EXPECT_EQ(udp_name(s).sin_port == first.sin_port, bound);

    qio_close(s);
    qio_mgr_start(m);
    EXPECT_LT(timed_dispose(&m), 2000);
    close(peer);
  }
}

// A retried connect initialises the DTLS record again while the send
// thread may hold a run of its timer taken off the wheel before the stop:
// that run must not reach the new engine (here it would send the new
// engine's first flight early), while the new arming runs as usual.
TEST_F(Mgr, ADtlsTimerRunTakenBeforeARetryDoesNotRunOnTheNewEngine) {
  qio_mgr* m = qio_mgr_create();  // not started: this thread runs the timers
  ASSERT_NE(m, nullptr);
  QIO_SOCKET s = qio_create_socket(m);
  ASSERT_NE(s, QIO_INVALID_SOCKET);
  quibio::test::Issued ca = quibio::test::issue("Test Root", nullptr, true);
  const std::string ca_pem = quibio::test::pem_of(ca.cert);
  ca.free();
  dtls_conf conf{};
  conf.ca = ca_pem.c_str();
  const sockaddr_in to = loopback(closed_udp_port());
  auto start = [&] {
    tv_mutex_acquire(&s->mutex);
    int rc = dtls_init(&s->dtls, s, 0, (const sockaddr*)&to, nullptr, &conf);
    if (rc == 0) dtls_start(&s->dtls);  // queues the first flight, arms "DTLS" now
    tv_mutex_release(&s->mutex);
    return rc;
  };
  auto queued = [&] {
    tv_mutex_acquire(&m->ref_mutex);
    size_t n = 0;
    for (cmn_dg_link* l = m->outbound.head.next; l != &m->outbound.head; l = l->next) ++n;
    tv_mutex_release(&m->ref_mutex);
    return n;
  };
  ASSERT_EQ(start(), 0) << log.all();
  qio_timer* due = mgr_timers_expire(m);
  ASSERT_EQ(due, &s->dtls.tmr);

  // The retry: what the reset of an attempt does to DTLS, then the new
  // attempt's set-up.
  tv_mutex_acquire(&s->mutex);
  dtls_stop(&s->dtls);
  dtls_fini(&s->dtls);
  s->dtls.flags = 0;
  __atomic_add_fetch(&s->attempt, 1, __ATOMIC_ACQ_REL);
  tv_mutex_release(&s->mutex);
  ASSERT_EQ(start(), 0) << log.all();

  cmn_dg_list replies;
  cmn_dg_list_init(&replies);
  mgr_run_timer(m, due, &replies);
  EXPECT_EQ(queued(), 0u) << "the earlier run sent the new engine's flight";
  ASSERT_NE(s->dtls.sq, nullptr);
  EXPECT_EQ(s->dtls.sq->count, 1u);
  EXPECT_EQ(refs(s), 1);  // the new arming's

  // The new arming runs: its flight leaves, stamped with this attempt.
  due = mgr_timers_expire(m);
  ASSERT_EQ(due, &s->dtls.tmr);
  mgr_run_timer(m, due, &replies);
  EXPECT_EQ(queued(), 1u);
  tv_mutex_acquire(&m->ref_mutex);
  while (cmn_dg* dg = cmn_dg_list_pop(&m->outbound)) {
    EXPECT_EQ(dg->attempt, s->attempt);
    --s->refs;
    cmn_dg_free(dg);
  }
  tv_mutex_release(&m->ref_mutex);
  tv_mutex_acquire(&s->mutex);
  dtls_stop(&s->dtls);
  dtls_fini(&s->dtls);
  tv_mutex_release(&s->mutex);
  EXPECT_EQ(refs(s), 0);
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
