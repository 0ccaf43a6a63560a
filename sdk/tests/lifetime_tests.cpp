// When a socket record may go: a child its closing listener still works on,
// a set-up call that a close from another thread ends, a connect that fails
// while its peer's data keep arriving, a DTLS client closed before its
// session starts, and a child whose receiver fails to start. Each is freed
// once, after the last code that uses it, and no later than it needs to be.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quibio/test/pki.h"
#include "session_helpers.h"
#include "sock.h"

using namespace sdktest;
using quibio::test::issue;
using quibio::test::Issued;
using quibio::test::Pem;
using quibio::test::pem_of;
using Clock = std::chrono::steady_clock;

namespace {

long long ms_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Waits until cond holds or ms pass; whether it holds.
bool wait_for(const std::function<bool()>& cond, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The only child in listener l's table (null when there is none or more).
qio_sock* only_child(QIO_SOCKET l) {
  std::vector<qio_sock*> out;
  qio_for_each_child(
      l->children, [](qio_sock* k, void* v) { static_cast<std::vector<qio_sock*>*>(v)->push_back(k); }, &out);
  return out.size() == 1 ? out[0] : nullptr;
}

// A socket a set-up call has put on the active list (the call then waits
// for its outcome, or is about to).
bool in_setup(QIO_SOCKET s) {
  tv_mutex_acquire(&s->mgr->list_mutex);
  const bool on = s->on_list == QIO_LIST_ACTIVE;
  tv_mutex_release(&s->mgr->list_mutex);
  return on;
}

// The CPUs this process may run on.
cpu_set_t process_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  return set;
}

int last_cpu(const cpu_set_t& set) {
  int last = 0;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) last = i;
  return last;
}

void pin_to(pthread_t t, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(t, sizeof set, &set);
}

// Thread t runs on one CPU only, and only when nothing else wants it: 0,
// or the error of the move.
int run_when_idle(pthread_t t, int cpu) {
  pin_to(t, cpu);
  sched_param p{};
  return pthread_setschedparam(t, SCHED_IDLE, &p);
}

// Thread t runs as any other again, on any of the CPUs: a loaded machine
// must not starve it. 0, or the error of the move.
int run_normally(pthread_t t, const cpu_set_t& cpus) {
  sched_param p{};
  const int rc = pthread_setschedparam(t, SCHED_OTHER, &p);
  pthread_setaffinity_np(t, sizeof cpus, &cpus);
  return rc;
}

// Why a thread cannot be moved to the idle class and back here (empty: it
// can). Moving back needs root or a nice limit that allows it; a thread
// left idle on a busy machine would starve.
std::string idle_moves_refused() {
  int idle = 0, back = 0;
  std::thread probe([&] {
    idle = run_when_idle(pthread_self(), last_cpu(process_cpus()));
    back = run_normally(pthread_self(), process_cpus());
  });
  probe.join();
  if (idle == 0 && back == 0) return "";
  return std::string("moving a thread to SCHED_IDLE and back is not permitted here (") +
         strerror(idle ? idle : back) + "): run as root or raise RLIMIT_NICE";
}

// Waits until the library keeps at most `records` sockets and the process
// holds at most `fds` descriptors; whether that came within ms.
bool wait_freed(size_t records, int fds, int ms) {
  return wait_for([&] { return sockets_listed() <= records && open_fds() <= fds; }, ms);
}

// Whether the manager still lists s; s itself is read only when it is.
// `kept_by_calls` (optional): s is closed, and only a call inside it keeps
// it from disposal (no reference, no session still running).
bool listed(qio_sock* s, bool* kept_by_calls = nullptr) {
  qio_mgr* m = qio_global_mgr();
  bool on = false;
  tv_mutex_acquire(&m->list_mutex);
  for (qio_link* head : {&m->active, &m->inactive, &m->dispose})
    for (qio_link* l = head->next; l != head; l = l->next) on = on || qio_sock_of_mgr_link(l) == s;
  if (on && kept_by_calls != nullptr) {
    const uint8_t f = qio_flags(s);
    tv_mutex_acquire(&m->ref_mutex);
    const int32_t refs = s->refs;
    tv_mutex_release(&m->ref_mutex);
    *kept_by_calls = (f & QIO_F_CLOSED) && refs == 0 && (!(f & QIO_F_CONNECTED) || (f & QIO_F_ENDED));
  }
  tv_mutex_release(&m->list_mutex);
  return on;
}

// Runs `action` on the calling thread when a call on socket `s` reaches
// `point` of its first steps (the library's test hook), while it lives.
class CallHook {
 public:
  CallHook(QIO_SOCKET s, const char* point, std::function<void()> action) {
    // What the hook runs is in place before it can match a call.
    point_ = point;
    action_ = std::move(action);
    sock_ = s;
    qio_test_set_call_hook(&CallHook::reached);
  }
  ~CallHook() {
    qio_test_set_call_hook(nullptr);
    sock_ = nullptr;
  }
  CallHook(const CallHook&) = delete;
  CallHook& operator=(const CallHook&) = delete;

 private:
  static void reached(qio_sock* s, const char* point) {
    if (s == sock_.load() && strcmp(point, point_) == 0) action_();
  }
  static inline std::atomic<qio_sock*> sock_{nullptr};
  static inline const char* point_ = "";
  static inline std::function<void()> action_;
};

class Lifetime : public LibFixture {
 protected:
  // Client c's session is up at listener l: its child is accepted, and
  // text passes both ways; the child is closed again.
  void expect_up(QIO_SOCKET l, QIO_SOCKET c, const std::string& text) {
    QIO_SOCKET child = accept_one(l);
    ASSERT_NE(child, QIO_INVALID_SOCKET) << log.all().substr(0, 4000);
    EXPECT_EQ(pass_text(c, child, text), text);
    EXPECT_EQ(pass_text(child, c, text), text);
    qio_close(child);
  }
};

// A client's child waits, set up, on the listener's accept list. The
// listener's close takes its unaccepted children off that list and then
// waits for the listener's stream (another application thread holds it).
// Meanwhile the client closes and the child's close exchange ends in
// order: the child, which nobody owns now, ends. The listener's close must
// still find it when it goes on, and everything is freed afterwards.
TEST_F(Lifetime, AChildEndingWhileItsListenerClosesIsFreedOnceAfterTheClose) {
  const int fds = open_fds();
  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);
  QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
  sockaddr_in to = loopback(port);
  ASSERT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), 0) << qio_errno();
  ASSERT_TRUE(wait_fd(qio_system_fd(l), POLLIN, 5000));
  const std::vector<std::string> children = child_prefixes(l);
  ASSERT_EQ(children.size(), 1u);

  // Another application thread, inside a stream call, holds the stream.
  std::atomic<bool> held{false}, let_go{false};
  std::thread holder([&] {
    tv_mutex_acquire(&l->stream.mutex);
    held = true;
    while (!let_go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    tv_mutex_release(&l->stream.mutex);
  });
  ASSERT_TRUE(wait_for([&] { return held.load(); }, 5000));
  std::thread closer([&] { qio_close(l); });
  // The close has taken the child off the accept list (under the
  // listener's mutex, which it then let go) and waits for the stream.
  EXPECT_TRUE(wait_for(
      [&] {
        tv_mutex_acquire(&l->mutex);
        const bool empty = qio_link_empty(&l->accept_list);
        tv_mutex_release(&l->mutex);
        return empty;
      },
      5000));
  qio_close(c);
  // The child's close exchange ends in order (a close and a close-ack
  // from the client): on its own it would be freed now.
  EXPECT_TRUE(wait_for(
      [&] {
        return log.has(children[0] + "shutdown handle PROTOCOL_CLOSE (") &&
               log.has(children[0] + "shutdown handle PROTOCOL_CLOSE_ACK (");
      },
      5000))
      << log.all().substr(0, 4000);
  wait_for([&] { return child_prefixes(l).empty(); }, 1000);
  let_go = true;
  holder.join();
  closer.join();
  // The listener may be gone from here on: only the descriptors tell.
  EXPECT_TRUE(wait_for([&] { return open_fds() <= fds; }, 3000))
      << open_fds() << " descriptors, " << fds << " before";
}

// A close from another thread ends an inline accept that waits for a
// client: the call returns at once with ECONNABORTED.
TEST_F(Lifetime, CloseEndsAnInlineAcceptWaitingForAClient) {
  QIO_SOCKET s = qio_socket(AF_INET, SOCK_STREAM, 6);
  sockaddr_in at = loopback(0);
  ASSERT_EQ(qio_bind(s, (sockaddr*)&at, sizeof at), 0);
  std::atomic<bool> returned{false};
  int rc = -2, err = 0;
  std::thread server([&] {
    rc = qio_accept_inline(s);
    err = errno;
    returned = true;
  });
  ASSERT_TRUE(wait_for([&] { return in_setup(s); }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto t0 = Clock::now();
  qio_close(s);
  // The socket is touched again only when the call is still inside (then
  // its session is ended so that it returns).
  EXPECT_TRUE(wait_returned(returned, t0 + std::chrono::seconds(1), s)) << "still waiting after the close";
  server.join();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, ECONNABORTED);
}

// A close from another thread that meets a waiting call in its first
// steps: while connect by name resolves the name, or once a call holds the
// record but not yet its mutex. The close happens there and the call goes
// on only 300 ms later, when a record nothing held would have been freed.
// The call starts nothing (the listener sees no client) and returns
// ECONNABORTED; the record, its timers and its descriptors are gone within
// a second.
TEST_F(Lifetime, ACloseDuringAWaitingCallsFirstStepsEndsItAndStartsNothing) {
  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);
  enum Call { kConnect, kConnectByName, kAcceptInline };
  const struct {
    const char* what;
    Call call;
    const char* point;
  } cases[] = {
      {"connect by name, resolving the name", kConnectByName, "resolve"},
      {"connect by name, held before the mutex", kConnectByName, "held"},
      {"connect, held before the mutex", kConnect, "held"},
      {"inline accept, held before the mutex", kAcceptInline, "held"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const size_t records = sockets_listed();
    const int fds = open_fds();
    QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
    if (k.call == kAcceptInline) {
      sockaddr_in at = loopback(0);
      ASSERT_EQ(qio_bind(c, (sockaddr*)&at, sizeof at), 0);
    }
    const std::string prefix = c->prefix;
    std::atomic<bool> closed{false};
    Clock::time_point closed_at{};
    CallHook hook(c, k.point, [&] {
      std::thread([&] {
        closed_at = Clock::now();
        qio_close(c);
        closed = true;
      }).join();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    sockaddr_in to = loopback(port);
    const std::string name = "127.0.0.1:" + std::to_string(port);
    std::atomic<bool> returned{false};
    int rc = -2, err = 0;
    Clock::time_point returned_at{};
    std::thread caller([&] {
      switch (k.call) {
        case kConnect: rc = qio_connect(c, (sockaddr*)&to, sizeof to); break;
        case kConnectByName: rc = qio_connect_by_name(c, name.c_str()); break;
        case kAcceptInline: rc = qio_accept_inline(c); break;
      }
      err = errno;
      returned_at = Clock::now();
      returned = true;
    });
    const bool in_time = wait_returned(returned, Clock::now() + std::chrono::seconds(2), c);
    caller.join();
    EXPECT_TRUE(closed);
    EXPECT_TRUE(in_time);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, ECONNABORTED);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(returned_at - closed_at).count(), 1000);
    EXPECT_TRUE(wait_freed(records, fds, 1000))
        << sockets_listed() << " sockets listed (" << records << " before), " << open_fds()
        << " descriptors (" << fds << " before)";
    EXPECT_FALSE(log.has(prefix + "Connecting to")) << "a set-up started on the closed socket";
    EXPECT_TRUE(child_prefixes(l).empty()) << "the listener heard from the closed socket";
  }
  qio_close(l);
}

// A close from another thread ends a call that waits on the socket: a
// blocking connect to a closed port, a silent one, or a live listener
// (where the connect may have succeeded first), and an inline accept with
// no client. The call returns at once with ECONNABORTED, and the record
// stays until the call has left it. Once the call waits, its thread is
// moved to the closer's CPU and runs only when that CPU is idle; the
// closer keeps it busy for a while after its close; and once its wait is
// over the call pauses before it goes on: the manager's sweeps of closed
// sockets get every chance to come before the call leaves.
TEST_F(Lifetime, CloseEndsAWaitingCallThatOutlivesNoRecord) {
  const std::string refused = idle_moves_refused();
  if (!refused.empty()) GTEST_SKIP() << refused;
  // A child its client left after its read direction came up closes with
  // the listener through a close exchange that runs out (3 s).
  fini_budget_ms = 5000;
  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);
  uint16_t silent_port = 0;
  const int silent = udp_on_loopback(&silent_port);  // reads nothing, answers nothing
  const struct {
    const char* what;
    uint16_t port;  // 0: an inline accept, which no client comes to
    bool may_connect;
  } targets[] = {
      {"closed port", closed_udp_port(), false},
      {"silent port", silent_port, false},
      {"live listener", port, true},
      {"inline accept", 0, false},
  };
  // Handshake 3 s, probing 1 s: the children of connects closed during
  // their set-up end soon after.
  qio_test_set_deadline_scale(1, 10);
  const cpu_set_t cpus = process_cpus();
  const int cpu = last_cpu(cpus);
  constexpr int kRounds = 6;
  int aborted = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& t : targets) {
      SCOPED_TRACE(std::string(t.what) + ", round " + std::to_string(round));
      QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
      if (t.port == 0) {
        sockaddr_in at = loopback(0);
        ASSERT_EQ(qio_bind(c, (sockaddr*)&at, sizeof at), 0);
      }
      sockaddr_in to = loopback(t.port);
      std::atomic<bool> returned{false};
      int rc = -2, err = 0;
      Clock::time_point closed_at{}, returned_at{};
      CallHook pause(c, "left", [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); });
      std::thread caller([&] {
        rc = t.port ? qio_connect(c, (sockaddr*)&to, sizeof to) : qio_accept_inline(c);
        err = errno;
        returned_at = Clock::now();
        returned = true;
      });
      int moved = 0;
      std::thread closer([&] {
        pin_to(pthread_self(), cpu);
        wait_for([&] { return returned || in_setup(c); }, 5000);
        // The call waits for the outcome once it has let go of the mutex.
        tv_mutex_acquire(&c->mutex);
        tv_mutex_release(&c->mutex);
        moved = run_when_idle(caller.native_handle(), cpu);
        closed_at = Clock::now();
        qio_close(c);
        while (ms_since(closed_at) < 120) {
        }
        if (int back = run_normally(caller.native_handle(), cpus)) moved = back;
      });
      closer.join();
      // Touched again only when the call is still inside.
      const bool in_time = wait_returned(returned, closed_at + std::chrono::seconds(1), c);
      caller.join();
      // ESRCH: the call had left already.
      EXPECT_TRUE(moved == 0 || moved == ESRCH) << strerror(moved);
      EXPECT_TRUE(in_time);
      if (rc == 0) {
        EXPECT_TRUE(t.may_connect);
      } else {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err, ECONNABORTED);
        ++aborted;
      }
      EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(returned_at - closed_at).count(), 1000);
    }
  }
  EXPECT_GE(aborted, 3 * kRounds);
  close(silent);
  qio_close(l);
}

// A relay in front of a server that passes everything except the datagrams
// from the server that `drop_down` picks and those from the client that
// `drop_up` picks (none when empty); `tick`, when given, runs on the
// relay's thread at least every 20 ms with its sockets and the client's
// address, to send datagrams of its own. Only its client's datagrams
// cross (client_of, client).
class FilterRelay {
 public:
  using Pick = std::function<bool(const uint8_t*, ssize_t)>;
  using Tick = std::function<void(RelayPorts&, const sockaddr_storage&, socklen_t)>;
  FilterRelay(uint16_t server_port, Pick drop_down, Pick drop_up = nullptr, Tick tick = nullptr)
      : ports_(server_port),
        drop_(std::move(drop_down)),
        drop_up_(std::move(drop_up)),
        tick_(std::move(tick)) {
    thread_ = std::thread([this] {
      ports_.pump(
          stop_,
          [&](uint8_t* b, ssize_t n) {
            if (!drop_up_ || !drop_up_(b, n)) return true;
            ++dropped_up_;
            return false;
          },
          [&](uint8_t* b, ssize_t n) {
            if (!drop_(b, n)) return true;
            ++dropped_;
            return false;
          },
          [&](const sockaddr_storage& client, socklen_t clen) {
            if (tick_) tick_(ports_, client, clen);
          });
    });
  }
  ~FilterRelay() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return ports_.port; }
  bool client_of(QIO_SOCKET s) { return ports_.client_of(s); }
  void client(const sockaddr_in& a) { ports_.client(a); }
  int dropped() const { return dropped_; }
  int dropped_up() const { return dropped_up_; }
  int strangers() const { return ports_.strangers(); }

 private:
  RelayPorts ports_;
  Pick drop_, drop_up_;
  Tick tick_;
  std::atomic<bool> stop_{false};
  std::atomic<int> dropped_{0}, dropped_up_{0};
  std::thread thread_;
};

// Says how many datagrams a relay kept from its server because another
// sender than its client sent them (a session of another process still
// sending to the port): the test is safe from them, and a run with many
// copies at once shows how often it happens.
void note_strangers(int n) {
  if (n > 0) fprintf(stderr, "note: the relay dropped %d datagrams from other senders\n", n);
}

// Whether the log holds exactly this line.
bool has_line(const std::string& text) {
  std::lock_guard<std::mutex> g(log_mutex());
  for (const auto& l : log_lines())
    if (l.text == text) return true;
  return false;
}

// Blocking connects whose read direction came up (the server's stop
// reached them) but whose write direction never does (the server's
// stop-ack 'I' is lost) fail at the probing deadline, while their children,
// set up and accepted, keep sending: the receive thread marks a client's
// descriptor readable for the data it gathers while the failing connect
// takes that mark back. Several clients at once, a few rounds: each
// deadline is a chance for the two to meet.
TEST_F(Lifetime, ConnectsFailingWhileTheirPeersSendLeaveTheReadMarkConsistent) {
  fini_budget_ms = 5000;
  constexpr int kClients = 6;
  struct Client {
    std::unique_ptr<FilterRelay> relay;
    QIO_SOCKET s = QIO_INVALID_SOCKET;
    std::thread connector;
    std::atomic<bool> returned{false};
    int rc = -2, err = 0;
  };
  // A loaded machine may not bring every set-up that far in time (under
  // ThreadSanitizer, 8 copies at once: one round in 160 had none): what
  // counts is that some connects failed while data arrived.
  int receiving = 0;
  std::string last_round;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Probing 500 ms, handshake 1.5 s, bound 2.5 s.
    qio_test_set_deadline_scale(1, 20);
    uint16_t port = 0;
    QIO_SOCKET l = listener(&port);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) {
      auto c = std::make_unique<Client>();
      c->relay = std::make_unique<FilterRelay>(port, [](const uint8_t* b, ssize_t) { return b[0] == 'I'; });
      c->s = qio_socket(AF_INET, SOCK_STREAM, 6);
      Client* k = c.get();
      c->connector = std::thread([k] {
        sockaddr_in to = loopback(k->relay->port());
        k->rc = qio_connect(k->s, (sockaddr*)&to, sizeof to);
        k->err = errno;
        k->returned = true;
      });
      EXPECT_TRUE(c->relay->client_of(c->s));
      clients.push_back(std::move(c));
    }
    auto all_returned = [&] {
      for (const auto& c : clients)
        if (!c->returned) return false;
      return true;
    };
    // Accepts the children as they come and keeps them all sending.
    std::vector<QIO_SOCKET> children;
    std::vector<char> chunk(16 * 1024, 'd');
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (!all_returned() && Clock::now() < end) {
      if (poll_now(qio_system_fd(l)) & POLLIN)
        if (QIO_SOCKET k = qio_accept(l, nullptr, nullptr)) children.push_back(k);
      bool sent = false;
      for (QIO_SOCKET k : children)
        if ((poll_now(qio_system_fd(k)) & POLLOUT) && qio_send(k, chunk.data(), (int)chunk.size()) > 0)
          sent = true;
      if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (const auto& c : clients) {
      EXPECT_TRUE(wait_returned(c->returned, Clock::now(), c->s));
      c->connector.join();
      EXPECT_EQ(c->rc, -1);
      // The probing's deadline ends it (ECONNRESET); on a loaded machine
      // the handshake's or the set-up's bound may come first (ETIMEDOUT).
      EXPECT_TRUE(c->err == ECONNRESET || c->err == ETIMEDOUT) << c->err;
      tv_mutex_acquire(&c->s->mutex);
      const uint64_t blocks = c->s->rx_counters.bl_total;
      tv_mutex_release(&c->s->mutex);
      if (has_line(std::string(c->s->prefix) + "rx start") && blocks > 0 && c->relay->dropped() > 0)
        ++receiving;
      note_strangers(c->relay->strangers());
      qio_close(c->s);
    }
    last_round = std::to_string(children.size()) + " children\n" + log.all().substr(0, 4000);
    for (QIO_SOCKET k : children) qio_close(k);
    clients.clear();
    qio_close(l);
  }
  EXPECT_GT(receiving, 0) << last_round;
}

// A client closed while its set-up has brought the server's session up
// (the server's child has the client's stop and waits to be accepted; the
// client has the child's stop) but not its own write direction (the relay
// holds the child's stop-acks back): the client closes through the close
// exchange, which the accepted child hears of. When the held stop-acks
// come through after the close, the client's end of stream follows them
// and the child reads end of stream at once; when they are lost for good,
// the close exchange tells the child within the close's deadline (3 s) and
// its read fails. Either way the client's record is freed within that
// deadline. The close comes from the application's thread after a
// non-blocking connect, or from another thread while a blocking connect
// waits (which then returns ECONNABORTED). Held stop-acks pass only once
// the close has returned: earlier, they could bring the connect up first.
TEST_F(Lifetime, AClientClosedOnceItsPeerMayBeUpTellsItsPeer) {
  fini_budget_ms = 5000;
  const struct {
    const char* what;
    bool released;  // the held stop-acks pass once the client closed
    bool blocking;
  } cases[] = {
      {"stop-acks held until the close, non-blocking connect", true, false},
      {"stop-acks held until the close, blocking connect", true, true},
      {"stop-acks lost, non-blocking connect", false, false},
      {"stop-acks lost, blocking connect", false, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    uint16_t port = 0;
    QIO_SOCKET l = listener(&port);
    std::atomic<bool> closed{false}, stop{false};
    std::atomic<int> held_back{0};
    std::vector<std::vector<uint8_t>> held;  // the relay thread's alone
    RelayPorts ports(port);
    std::thread relay([&] {
      ports.pump(
          stop, [](uint8_t*, ssize_t) { return true; },
          [&](uint8_t* b, ssize_t n) {
            if (b[0] != 'I' || (k.released && closed)) return true;
            if (k.released) held.emplace_back(b, b + n);
            ++held_back;
            return false;
          },
          [&](const sockaddr_storage& client, socklen_t clen) {
            if (!closed || held.empty()) return;
            for (const auto& d : held)
              sendto(ports.front, d.data(), d.size(), 0, (const sockaddr*)&client, clen);
            held.clear();
          });
    });
    QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
    const std::string prefix = c->prefix;
    sockaddr_in to = loopback(ports.port);
    std::atomic<bool> returned{false};
    int rc = -2, err = 0;
    std::thread caller;
    if (k.blocking) {
      caller = std::thread([&] {
        rc = qio_connect(c, (sockaddr*)&to, sizeof to);
        err = errno;
        returned = true;
      });
    } else {
      ASSERT_EQ(qio_fcntl(c, F_SETFL, O_NONBLOCK), 0);
      ASSERT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), -1);
    }
    EXPECT_TRUE(ports.client_of(c));
    QIO_SOCKET child = accept_one(l);
    EXPECT_NE(child, QIO_INVALID_SOCKET);
    const bool staged =
        wait_for([&] { return has_line(prefix + "rx start") && held_back > 0 && !returned; }, 5000);
    EXPECT_TRUE(staged) << log.all().substr(0, 4000);
    const int watch = fcntl(qio_system_fd(c), F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(watch, 0);
    const auto t0 = Clock::now();
    qio_close(c);
    closed = true;
    if (k.blocking) {
      // Touched again only when the call is still inside.
      EXPECT_TRUE(wait_returned(returned, t0 + std::chrono::seconds(1), c));
      caller.join();
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(err, ECONNABORTED);
    }
    if (child != QIO_INVALID_SOCKET) {
      // What the child's application reads, and when.
      int got = -2, got_err = 0;
      const auto end = t0 + std::chrono::milliseconds(k.released ? 1000 : 3500);
      char buf[64];
      while (Clock::now() < end) {
        if (!wait_fd(qio_system_fd(child), POLLIN, 50)) continue;
        got = qio_recv(child, buf, sizeof buf);
        got_err = errno;
        if (got != -1 || got_err != EAGAIN) break;
      }
      if (k.released) {
        EXPECT_EQ(got, 0) << "errno " << got_err << " after " << ms_since(t0) << " ms";
      } else {
        EXPECT_EQ(got, -1) << "after " << ms_since(t0) << " ms";
        EXPECT_EQ(got_err, ECONNRESET);
      }
      qio_close(child);
    }
    EXPECT_TRUE(wait_fd(watch, POLLHUP, 3500 - (int)ms_since(t0)))
        << "the client's record still there after " << ms_since(t0) << " ms";
    close(watch);
    stop = true;
    relay.join();
    note_strangers(ports.strangers());
    qio_close(l);
  }
}

// A child whose receiver fails to start at its read-ready (the rate module
// refuses the child's parameters) ends, and as nobody accepted it, closes:
// it is freed at once, not when a statistics timer armed on it afterwards
// runs out (20 s). The relay holds the client's stop 'H' back until the
// child's write direction is up and the test has spoilt the parameters, so
// that the child's read-ready and both-directions-ready come together. The
// client never gets a stop-ack: its probing ends it (after 2 s).
TEST_F(Lifetime, AChildWhoseReceiverFailsToStartIsFreedAtOnce) {
  qio_test_set_deadline_scale(1, 5);
  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);
  std::atomic<bool> release{false};
  RelayPorts ports(port);
  std::atomic<bool> stop{false};
  std::thread relay([&] {
    ports.pump(
        stop, [&](uint8_t* b, ssize_t) { return b[0] != 'H' || release; },
        [](uint8_t* b, ssize_t) { return b[0] != 'I'; });
  });
  QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
  ASSERT_EQ(qio_fcntl(c, F_SETFL, O_NONBLOCK), 0);
  sockaddr_in to = loopback(ports.port);
  EXPECT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), -1);
  EXPECT_TRUE(ports.client_of(c));
  qio_sock* k = nullptr;
  const bool write_up = wait_for(
      [&] {
        k = only_child(l);
        if (k == nullptr) return false;
        tv_mutex_acquire(&k->mutex);
        const bool up = k->connini.stop_acked;
        tv_mutex_release(&k->mutex);
        return up;
      },
      5000);
  ASSERT_TRUE(write_up) << log.all().substr(0, 4000);
  const std::string prefix = k->prefix;
  tv_mutex_acquire(&k->mutex);
  k->rx.params.priority = 99;
  tv_mutex_release(&k->mutex);
  release = true;
  EXPECT_TRUE(wait_for([&] { return log.has(prefix + "rx failed to create NET rate module"); }, 5000))
      << log.all().substr(0, 4000);
  const auto t0 = Clock::now();
  EXPECT_GE(wait_children_freed(l, INT_MAX, 2000), 0)
      << child_prefixes(l).size() << " children after " << ms_since(t0) << " ms";
  qio_close(c);
  stop = true;
  relay.join();
  qio_close(l);
}

// The library's stop with calls still waiting on sockets the application
// never closed (a blocking connect to a silent port, an inline accept that
// no client comes to): the stop ends each call (-1 with ECONNABORTED) and
// returns only once they have left. The sockets stay open, as every socket
// the application never closed does: their handles are kept here for the
// rest of the process and never used again.
// No destructor: the records stay reachable to the leak check at exit.
QIO_SOCKET g_never_closed[2];

TEST(LibraryStop, EndsTheCallsStillWaitingAndReturnsOnceTheyLeft) {
  ASSERT_EQ(qio_lib_init(), 0);
  qio_test_set_deadline_scale(1, 10);  // the stop's wait for them: 0.5 s
  uint16_t silent_port = 0;
  const int silent = udp_on_loopback(&silent_port);
  struct Call {
    QIO_SOCKET s = QIO_INVALID_SOCKET;
    std::thread thread;
    std::atomic<bool> returned{false};
    int rc = -2, err = 0;
    Clock::time_point at{};
  };
  Call calls[2];
  for (int i = 0; i < 2; ++i) {
    Call& k = calls[i];
    k.s = qio_socket(AF_INET, SOCK_STREAM, 6);
    g_never_closed[i] = k.s;
    sockaddr_in a = loopback(i == 0 ? silent_port : 0);
    if (i == 1) {
      ASSERT_EQ(qio_bind(k.s, (sockaddr*)&a, sizeof a), 0);
    }
    k.thread = std::thread([&k, a, i] {
      k.rc = i == 0 ? qio_connect(k.s, (const sockaddr*)&a, sizeof a) : qio_accept_inline(k.s);
      k.err = errno;
      k.at = Clock::now();
      k.returned = true;
    });
  }
  for (Call& k : calls) EXPECT_TRUE(wait_for([&] { return in_setup(k.s); }, 5000));
  const auto t0 = Clock::now();
  qio_lib_fini();
  const auto done = Clock::now();
  qio_test_set_deadline_scale(1, 1);
  for (Call& k : calls) {
    SCOPED_TRACE(&k == &calls[0] ? "connect" : "inline accept");
    EXPECT_TRUE(k.returned) << "still waiting when the stop returned";
    if (!wait_for([&] { return k.returned.load(); }, 1000)) {
      k.thread.detach();  // it waits on a manager that is gone
      continue;
    }
    k.thread.join();
    EXPECT_EQ(k.rc, -1);
    EXPECT_EQ(k.err, ECONNABORTED);
    EXPECT_LE(k.at, done);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(k.at - t0).count(), 1000);
  }
  close(silent);
}

// ---- DTLS ----

// A root and a server certificate it signed, made once per process.
struct Pki {
  std::string ca;
  Pem server;
  Pki() {
    Issued root = issue("Lifetime Root", nullptr, true);
    Issued cert = issue("server", &root, false);
    ca = pem_of(root.cert);
    server = cert.pem();
    cert.free();
    root.free();
  }
};

const Pki& pki() {
  static Pki p;
  return p;
}

void set_text(QIO_SOCKET s, int id, const std::string& v) {
  ASSERT_EQ(0, qio_setsockopt(s, QIO_SOL_QUIB, id, v.c_str(), (unsigned)v.size()));
}

void enable_dtls(QIO_SOCKET s) {
  int on = 1;
  ASSERT_EQ(0, qio_setsockopt(s, QIO_SOL_QUIB, QIO_OPT_DTLS_ENABLED, &on, sizeof on));
}

// DTLS record content types (byte 0 of a datagram).
constexpr uint8_t kAlert = 21, kAppData = 23;

// A client whose DTLS handshake cannot finish, or whose session cannot
// start, is closed: it is freed at once, as a plain client is, and where
// it can it tells the server's session, which ends as well. The relay
// drops what the server sends from the stage on:
//  - everything: the client never hears from the listener;
//  - all but the listener's cookie request: the server's session exists,
//    the client waits for its first flight and has not sent its
//    ChangeCipherSpec; it sends a plaintext fatal user_canceled alert;
//  - the server's application-data records: both handshakes finished, the
//    server's offer ticket never arrives; the client sends a close_notify.
// Set-up bound 10 s, probing 2 s: only the close can free them within the
// second.
TEST_F(Lifetime, ADtlsClientClosedBeforeItsSessionStartsIsFreedAtOnceWithItsPeer) {
  fini_budget_ms = 10000;
  struct Case {
    const char* what;
    int pass_first;      // server datagrams passed before dropping
    bool app_data_only;  // drop only the server's application data
    int epoch;           // of the client's alert after its close (-1: not checked)
  } cases[] = {
      {"no answer from the server", 0, false, -1},
      {"server's first flight lost", 1, false, 0},
      {"server's ticket lost", 0, true, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    log.clear();
    qio_test_set_deadline_scale(1, 5);
    QIO_SOCKET l = qio_socket(AF_INET, SOCK_STREAM, 6);
    enable_dtls(l);
    set_text(l, QIO_OPT_DTLS_CERTIFICATE, pki().server.cert);
    set_text(l, QIO_OPT_DTLS_KEY, pki().server.key);
    sockaddr_in a = loopback(0);
    ASSERT_EQ(qio_bind(l, (sockaddr*)&a, sizeof a), 0);
    ASSERT_EQ(qio_listen(l), 0);
    unsigned alen = sizeof a;
    ASSERT_EQ(qio_getname(l, (sockaddr*)&a, &alen), 0);
    {
      std::atomic<bool> closed{false};
      std::atomic<int> from_server{0}, dropped{0};
      std::atomic<int> alerts{0}, alert_epoch{-1}, alert_level{-1}, alert_desc{-1};
      RelayPorts ports(ntohs(a.sin_port));
      std::atomic<bool> stop{false};
      std::thread relay([&] {
        ports.pump(
            stop,
            [&](uint8_t* b, ssize_t n) {
              if (closed && n >= 13 && b[0] == kAlert) {
                alert_epoch = (b[3] << 8) | b[4];
                if (n >= 15) {
                  alert_level = b[13];
                  alert_desc = b[14];
                }
                ++alerts;
              }
              return true;
            },
            [&](uint8_t* b, ssize_t) {
              const int i = from_server++;
              const bool drop = k.app_data_only ? b[0] == kAppData : i >= k.pass_first;
              if (drop) ++dropped;
              return !drop;
            });
      });
      const int fds = open_fds();  // before the client came
      QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
      enable_dtls(c);
      set_text(c, QIO_OPT_DTLS_CA, pki().ca);
      ASSERT_EQ(qio_fcntl(c, F_SETFL, O_NONBLOCK), 0);
      sockaddr_in to = loopback(ports.port);
      EXPECT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), -1);
      EXPECT_EQ(qio_errno(), EINPROGRESS);
      EXPECT_TRUE(ports.client_of(c));
      // The stage: something of the server's was dropped (with a server
      // session for the last two cases).
      const bool staged = wait_for(
          [&] {
            return dropped > 0 && ((k.pass_first == 0 && !k.app_data_only) || !child_prefixes(l).empty());
          },
          3000);
      EXPECT_TRUE(staged) << log.all().substr(0, 4000);
      if (staged) {
        closed = true;
        const auto t0 = Clock::now();
        qio_close(c);
        const long long took = wait_children_freed(l, fds, 1000);
        EXPECT_GE(took, 0) << child_prefixes(l).size() << " children, " << open_fds() << " descriptors ("
                           << fds << " before), after " << ms_since(t0) << " ms";
        if (k.epoch >= 0) {
          EXPECT_TRUE(wait_for([&] { return alerts > 0; }, 1000)) << "the client told its peer";
          EXPECT_EQ(alert_epoch, k.epoch);
          if (k.epoch == 0) {
            EXPECT_EQ(alert_level, 2);  // fatal
            EXPECT_EQ(alert_desc, 90);  // user_canceled
          }
        }
      } else {
        qio_close(c);
      }
      stop = true;
      relay.join();
    }
    qio_close(l);
  }
}

// ---- A new attempt on the same socket ----

// A blocking connect that failed leaves its socket to a new attempt: after
// each kind of failure, a connect on the same socket straight to a live
// listener comes up, carries data both ways and closes in order. The failed
// attempt may have got anywhere: nothing heard (a refused port, a silent
// one), the read direction up and the write direction never (the server's
// stop-ack 'I' lost: the probing's deadline) with the server's data in the
// client's stream, or a server's session that closes during the set-up
// (both stop-acks lost, so that its listener's close starts its close
// exchange at once). Nothing of the failed attempt reaches the new one.
TEST_F(Lifetime, ARetriedConnectComesUpAfterEachKindOfFailure) {
  // The children of the failed attempts close with their listeners through
  // close exchanges with a client that has moved on (3 s).
  fini_budget_ms = 5000;
  // Handshake 3 s, probing 1 s, set-up bound 5 s.
  qio_test_set_deadline_scale(1, 10);
  uint16_t live_port = 0;
  QIO_SOCKET live = listener(&live_port);
  enum class Fail { kRefused, kSilent, kProbing, kPeerClose };
  const struct {
    const char* what;
    Fail how;
    int err;
  } cases[] = {
      {"refused port", Fail::kRefused, ECONNREFUSED},
      {"handshake deadline", Fail::kSilent, ETIMEDOUT},
      {"probing deadline", Fail::kProbing, ECONNRESET},
      {"peer's close", Fail::kPeerClose, ECONNRESET},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
    const std::string prefix = c->prefix;
    int silent = -1;
    QIO_SOCKET server = QIO_INVALID_SOCKET;  // behind the relay
    uint16_t server_port = 0, port = 0;
    if (k.how == Fail::kProbing || k.how == Fail::kPeerClose) server = listener(&server_port);
    std::unique_ptr<RelayPorts> relay;
    std::atomic<bool> stop{false};
    std::thread pump;
    switch (k.how) {
      case Fail::kRefused: port = closed_udp_port(); break;
      case Fail::kSilent: silent = udp_on_loopback(&port); break;
      case Fail::kProbing:
      case Fail::kPeerClose:
        relay = std::make_unique<RelayPorts>(server_port);
        port = relay->port;
        pump = std::thread([&] {
          relay->pump(
              stop, [&](uint8_t* b, ssize_t) { return k.how != Fail::kPeerClose || b[0] != 'I'; },
              [](uint8_t* b, ssize_t) { return b[0] != 'I'; });
        });
        break;
    }
    std::atomic<bool> returned{false};
    int rc = -2, err = 0;
    std::thread connector([&] {
      sockaddr_in to = loopback(port);
      rc = qio_connect(c, (sockaddr*)&to, sizeof to);
      err = errno;
      returned = true;
    });
    if (relay) {
      EXPECT_TRUE(relay->client_of(c));
    }
    QIO_SOCKET stale = QIO_INVALID_SOCKET;  // the failed attempt's server session
    if (k.how == Fail::kPeerClose) {
      // The server's session is acceptable once its read direction is up;
      // nobody accepts it, so its listener's close closes it.
      EXPECT_TRUE(wait_fd(qio_system_fd(server), POLLIN, 5000)) << log.all().substr(0, 4000);
      qio_close(server);
      server = QIO_INVALID_SOCKET;
    } else if (k.how == Fail::kProbing) {
      // Up both ways, it sends to the client, whose read direction is up.
      stale = accept_one(server);
      EXPECT_NE(stale, QIO_INVALID_SOCKET);
      if (stale && wait_fd(qio_system_fd(stale), POLLOUT, 5000)) {
        EXPECT_EQ(qio_send(stale, "stale", 5), 5);
      }
      EXPECT_TRUE(wait_for(
          [&] {
            tv_mutex_acquire(&c->mutex);
            const bool got = c->rx_counters.bl_total > 0;
            tv_mutex_release(&c->mutex);
            return got || returned;
          },
          5000));
      tv_mutex_acquire(&c->mutex);
      EXPECT_GT(c->rx_counters.bl_total, 0u) << "the server's data never reached the client";
      tv_mutex_release(&c->mutex);
    }
    EXPECT_TRUE(wait_returned(returned, Clock::now() + std::chrono::seconds(10), c));
    connector.join();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, k.err);
    if (k.how == Fail::kPeerClose) {
      EXPECT_TRUE(log.has(prefix + "shutdown handle PROTOCOL_CLOSE (")) << "not ended by its peer's close";
    }
    if (stale) qio_close(stale);

    sockaddr_in to = loopback(live_port);
    const auto t0 = Clock::now();
    EXPECT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), 0) << "errno " << qio_errno() << "\n"
                                                            << log.all().substr(0, 4000);
    EXPECT_LT(ms_since(t0), 3000);
    if (QIO_SOCKET child = accept_one(live)) {
      const std::string child_prefix = child->prefix;
      EXPECT_EQ(pass_text(c, child, "there"), "there");
      EXPECT_EQ(pass_text(child, c, "and back"), "and back");
      tv_mutex_acquire(&c->mutex);
      EXPECT_TRUE(ctrl_running(&c->ctrl)) << "no control channel";
      tv_mutex_release(&c->mutex);
      qio_close(child);
      qio_close(c);
      // In order: each record goes once its close exchange has completed,
      // long before the exchange's deadline (3 s).
      EXPECT_TRUE(
          wait_for([&] { return has_line(prefix + "fini") && has_line(child_prefix + "fini"); }, 2000))
          << log.all().substr(0, 4000);
    } else {
      ADD_FAILURE() << "no child on the live listener";
      qio_close(c);
    }
    stop = true;
    if (pump.joinable()) pump.join();
    if (server) qio_close(server);
    if (silent >= 0) close(silent);
  }
  qio_close(live);
}

// ---- Set-ups that fail or close once the peer may hold a session ----

// Ends the process with a message when it is not disarmed within ms: a
// library that no longer runs would otherwise hold the test until the
// runner's own time-out, with nothing said.
class Deadman {
 public:
  Deadman(int ms, std::string what) : what_(std::move(what)) {
    thread_ = std::thread([this, ms] {
      std::unique_lock<std::mutex> g(mutex_);
      if (cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return disarmed_; })) return;
      fprintf(stderr, "FATAL: %s after %d ms; giving up\n", what_.c_str(), ms);
      fflush(stderr);
      _exit(1);
    });
  }
  ~Deadman() {
    {
      std::lock_guard<std::mutex> g(mutex_);
      disarmed_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Deadman(const Deadman&) = delete;
  Deadman& operator=(const Deadman&) = delete;

 private:
  std::string what_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool disarmed_ = false;
  std::thread thread_;
};

// What an accepted child's application reads by `end`: 0 (end of stream),
// or -1 with the errno; -2 when nothing came.
std::pair<int, int> read_outcome(QIO_SOCKET child, Clock::time_point end) {
  char buf[256];
  while (Clock::now() < end) {
    if (!wait_fd(qio_system_fd(child), POLLIN, 20)) continue;
    const int got = qio_recv(child, buf, sizeof buf);
    const int err = errno;
    if (got == 0 || (got < 0 && err != EAGAIN)) return {got, got < 0 ? err : 0};
  }
  return {-2, 0};
}

// A client in probing (its stop sent, its peer's seen, its own stop-acks
// lost) whose never-accepted child is closed with its listener: the
// child's close 'F' starts the client's close exchange, whose close-acks
// from the server are lost. 200 ms later the application closes the
// client. The library goes on: a fresh session comes up within 2 s (after
// the moment a late close of the first client would have been due), and
// the library's stop returns.
TEST_F(Lifetime, AClientClosedAfterItsPeersCloseLeavesTheLibraryRunning) {
  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);
  FilterRelay relay(port, [](const uint8_t* b, ssize_t) { return b[0] == 'I' || b[0] == 'G'; });
  QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
  const std::string prefix = c->prefix;
  ASSERT_EQ(qio_fcntl(c, F_SETFL, O_NONBLOCK), 0);
  sockaddr_in to = loopback(relay.port());
  ASSERT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), -1);
  EXPECT_TRUE(relay.client_of(c));
  // The child is acceptable (it has the client's stop), the client has the
  // child's stop, and a stop-ack of the child's was lost.
  const bool staged = wait_for(
      [&] {
        return (poll_now(qio_system_fd(l)) & POLLIN) && log.has(prefix + "rx start") && relay.dropped() > 0;
      },
      5000);
  ASSERT_TRUE(staged) << log.all().substr(0, 4000);
  qio_close(l);
  EXPECT_TRUE(wait_for([&] { return log.has(prefix + "shutdown handle PROTOCOL_CLOSE ("); }, 3000))
      << "the child's close did not reach the client\n"
      << log.all().substr(0, 4000);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  qio_close(c);
  // A late close of the client would be due 1 s after its close.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  {
    Deadman deadman(10000, "a fresh session and the library's stop did not finish");
    uint16_t port2 = 0;
    QIO_SOCKET l2 = listener(&port2);
    QIO_SOCKET c2 = qio_socket(AF_INET, SOCK_STREAM, 6);
    ASSERT_EQ(qio_fcntl(c2, F_SETFL, O_NONBLOCK), 0);
    sockaddr_in to2 = loopback(port2);
    const auto t0 = Clock::now();
    EXPECT_EQ(qio_connect(c2, (sockaddr*)&to2, sizeof to2), -1);
    QIO_SOCKET child2 = accept_one(l2, 2000);
    const bool up =
        child2 != QIO_INVALID_SOCKET && wait_fd(qio_system_fd(c2), POLLOUT, 2000 - (int)ms_since(t0));
    EXPECT_TRUE(up) << "no fresh session after " << ms_since(t0) << " ms\n" << log.all().substr(0, 4000);
    if (up) {
      EXPECT_EQ(pass_text(c2, child2, "fresh", 2000), "fresh");
    }
    if (child2) qio_close(child2);
    qio_close(c2);
    qio_close(l2);
    // The stop returns, bounded here: a stopped manager would hold it for
    // ever.
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      qio_lib_fini();
      stopped = true;
    });
    const bool in_time = wait_for([&] { return stopped.load(); }, 5000);
    if (!in_time) {
      fprintf(stderr, "FATAL: qio_lib_fini did not return within 5 s\n");
      fflush(stderr);
      _exit(1);
    }
    stopper.join();
  }
  note_strangers(relay.strangers());
}

// A client whose set-up fails once its peer may be up (its stop sent, the
// server's child set up and accepted) tells its peer: the child's
// application reads end of stream or a reset within 3.5 s of the connect's
// failure, not at its watchdog (5.8 s here). The ways a set-up fails
// there: the probing's deadline (the child's stop-acks lost); the set-up's
// bound (the stop-acks lost while repeated cookie-acks keep restarting the
// probing's deadline); the client's receiver failing to start at its
// read-ready (the child's stop held back until the client's stop went out
// and its receiver's parameters were spoilt), with the stop-acks lost or
// as the set-up's last step (the stop-acks passed: the client's write
// direction is up, and the child's both).
TEST_F(Lifetime, AClientWhoseSetUpFailsOnceItsPeerMayBeUpTellsItsPeer) {
  fini_budget_ms = 5000;
  enum class Fail { kProbing, kBound, kReceiver };
  const struct {
    const char* what;
    Fail how;
    bool acks_lost;  // the child's stop-acks 'I'
    int err;         // of the connect; 0: not checked
  } cases[] = {
      {"probing deadline", Fail::kProbing, true, ECONNRESET},
      {"set-up bound", Fail::kBound, true, ETIMEDOUT},
      {"receiver start, stop-acks lost", Fail::kReceiver, true, 0},
      {"receiver start as the last step", Fail::kReceiver, false, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Handshake 3 s, probing 1 s, set-up bound 5 s, watchdog 5.8 s.
    qio_test_set_deadline_scale(1, 10);
    uint16_t port = 0;
    QIO_SOCKET l = listener(&port);
    // The relay thread's alone.
    std::vector<uint8_t> ack;
    std::vector<std::vector<uint8_t>> held;
    Clock::time_point next_ack{};
    std::atomic<bool> client_stop{false}, release{false};
    auto drop_down = [&](const uint8_t* b, ssize_t n) {
      if (b[0] == 'E' && ack.empty()) ack.assign(b, b + n);
      if (k.how == Fail::kReceiver && b[0] == 'H' && !release) {
        held.emplace_back(b, b + n);
        return true;
      }
      return k.acks_lost && b[0] == 'I';
    };
    auto drop_up = [&](const uint8_t* b, ssize_t) {
      if (b[0] == 'H') client_stop = true;
      return false;
    };
    auto tick = [&](RelayPorts& ports, const sockaddr_storage& client, socklen_t clen) {
      if (!clen) return;
      if (k.how == Fail::kBound && client_stop && !ack.empty() && Clock::now() >= next_ack) {
        sendto(ports.front, ack.data(), ack.size(), 0, (const sockaddr*)&client, clen);
        next_ack = Clock::now() + std::chrono::milliseconds(300);
      }
      if (release && !held.empty()) {
        for (const auto& d : held) sendto(ports.front, d.data(), d.size(), 0, (const sockaddr*)&client, clen);
        held.clear();
      }
    };
    FilterRelay relay(port, drop_down, drop_up, tick);
    QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
    sockaddr_in to = loopback(relay.port());
    std::atomic<bool> returned{false};
    int rc = -2, err = 0;
    Clock::time_point failed_at{};
    std::thread connector([&] {
      rc = qio_connect(c, (sockaddr*)&to, sizeof to);
      err = errno;
      failed_at = Clock::now();
      returned = true;
    });
    EXPECT_TRUE(relay.client_of(c));
    // Acceptable once it has the client's stop.
    QIO_SOCKET child = accept_one(l);
    EXPECT_NE(child, QIO_INVALID_SOCKET) << log.all().substr(0, 4000);
    if (k.how == Fail::kReceiver) {
      EXPECT_TRUE(wait_for([&] { return client_stop.load() || returned; }, 5000));
      if (!k.acks_lost) {
        // The client's write direction is up first: the child's stop is
        // the last step.
        EXPECT_TRUE(wait_for(
            [&] {
              tv_mutex_acquire(&c->mutex);
              const bool up = c->connini.stop_acked;
              tv_mutex_release(&c->mutex);
              return up || returned;
            },
            5000));
      }
      tv_mutex_acquire(&c->mutex);
      c->rx.params.priority = 99;  // the rate module refuses it
      tv_mutex_release(&c->mutex);
      release = true;
    }
    EXPECT_TRUE(wait_returned(returned, Clock::now() + std::chrono::seconds(10), c));
    connector.join();
    EXPECT_EQ(rc, -1);
    if (k.err) {
      EXPECT_EQ(err, k.err);
    }
    if (k.how == Fail::kReceiver) {
      EXPECT_TRUE(log.has(std::string(c->prefix) + "rx failed to create NET rate module"))
          << log.all().substr(0, 4000);
    }
    if (child) {
      const auto [got, got_err] = read_outcome(child, failed_at + std::chrono::milliseconds(3500));
      EXPECT_TRUE(got == 0 || (got == -1 && got_err == ECONNRESET))
          << "read " << got << ", errno " << got_err << ", " << ms_since(failed_at)
          << " ms after the failure";
      qio_close(child);
    }
    qio_close(c);
    note_strangers(relay.strangers());
    qio_close(l);
  }
}

// A connect that failed through a path (the child's stop-acks lost, with
// the child accepted and still there) is retried on the same socket through
// the same relay, which then drops nothing and, as a NAT would, maps the
// retry's port (where it is new) to an outside port of its own. The retry
// comes up as a first connect would: within 3 s, with a second child, text
// both ways and a clean close; whether the failed attempt's notice 'F'
// reached the server or was lost.
TEST_F(Lifetime, ARetryThroughTheSamePathComesUpWhileTheFailedAttemptsChildExists) {
  fini_budget_ms = 5000;
  const struct {
    const char* what;
    bool notice_lost;
  } cases[] = {{"notice reached the server", false}, {"notice lost", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Handshake 3 s, probing 1 s, set-up bound 5 s.
    qio_test_set_deadline_scale(1, 10);
    uint16_t port = 0;
    QIO_SOCKET l = listener(&port);
    std::atomic<bool> retrying{false};
    std::atomic<int> notices{0};
    FilterRelay relay(
        port, [&](const uint8_t* b, ssize_t) { return !retrying && b[0] == 'I'; },
        [&](const uint8_t* b, ssize_t) {
          if (retrying || b[0] != 'F') return false;
          ++notices;
          return k.notice_lost;
        });
    QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
    const std::string prefix = c->prefix;
    sockaddr_in to = loopback(relay.port());
    std::atomic<bool> returned{false};
    int rc = -2, err = 0;
    std::thread connector([&] {
      rc = qio_connect(c, (sockaddr*)&to, sizeof to);
      err = errno;
      returned = true;
    });
    EXPECT_TRUE(relay.client_of(c));
    QIO_SOCKET stale = accept_one(l);
    EXPECT_NE(stale, QIO_INVALID_SOCKET) << log.all().substr(0, 4000);
    EXPECT_TRUE(wait_returned(returned, Clock::now() + std::chrono::seconds(10), c));
    connector.join();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, ECONNRESET);
    // The failed attempt's last datagrams have left.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GT(notices, 0) << "the failed attempt sent no close";
    retrying = true;
    ASSERT_EQ(qio_fcntl(c, F_SETFL, O_NONBLOCK), 0);
    const auto t0 = Clock::now();
    EXPECT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), -1);
    EXPECT_EQ(qio_errno(), EINPROGRESS);
    relay.client(udp_name(c));
    const bool up = wait_for(
        [&] {
          tv_mutex_acquire(&c->mutex);
          const bool duplex = connini_duplex(&c->connini) && !qio_flag_test(c, QIO_F_ENDED);
          tv_mutex_release(&c->mutex);
          return duplex;
        },
        3000);
    EXPECT_TRUE(up) << "the retry not up after " << ms_since(t0) << " ms, errno " << [&] {
      int v = 0;
      int len = sizeof v;
      qio_getsockopt(c, SOL_SOCKET, SO_ERROR, &v, &len);
      return v;
    }() << "\n" << log.all().substr(0, 4000);
    QIO_SOCKET child = up ? accept_one(l, 3000) : QIO_INVALID_SOCKET;
    if (child != QIO_INVALID_SOCKET && child != stale) {
      const std::string child_prefix = child->prefix;
      EXPECT_EQ(pass_text(c, child, "there"), "there");
      EXPECT_EQ(pass_text(child, c, "and back"), "and back");
      qio_close(child);
      qio_close(c);
      EXPECT_TRUE(
          wait_for([&] { return has_line(prefix + "fini") && has_line(child_prefix + "fini"); }, 2000))
          << log.all().substr(0, 4000);
    } else {
      if (up) ADD_FAILURE() << "no second child";
      qio_close(c);
    }
    if (stale) qio_close(stale);
    note_strangers(relay.strangers());
    qio_close(l);
  }
}

// A plain client closed after its cookie handshake and before its stop
// (the relay drops what the server sends in probing, so the client never
// concludes) tells its server, which its application does not hold yet:
// an inline accept waiting on another thread returns -1 within 1.5 s of
// the close, and a listener's child that never became acceptable is gone
// within 1.5 s; not at the probing's deadline (10 s).
TEST_F(Lifetime, APlainClientClosedBeforeItsStopTellsItsServer) {
  fini_budget_ms = 5000;
  for (bool inline_accept : {true, false}) {
    SCOPED_TRACE(inline_accept ? "inline accept" : "listener's child");
    uint16_t port = 0;
    QIO_SOCKET srv = inline_accept ? qio_socket(AF_INET, SOCK_STREAM, 6) : listener(&port);
    if (inline_accept) port = ntohs(bind_loopback(srv).sin_port);
    std::atomic<bool> returned{false};
    int served = -2, serve_err = 0;
    std::thread server;
    if (inline_accept) {
      server = std::thread([&] {
        served = qio_accept_inline(srv);
        serve_err = errno;
        returned = true;
      });
    }
    FilterRelay relay(port, [](const uint8_t* b, ssize_t) {
      return b[0] == 'a' || b[0] == 'c' || b[0] == 'H' || b[0] == 'I';
    });
    QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
    ASSERT_EQ(qio_fcntl(c, F_SETFL, O_NONBLOCK), 0);
    sockaddr_in to = loopback(relay.port());
    EXPECT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), -1);
    EXPECT_TRUE(relay.client_of(c));
    // The client probes after its handshake and has sent no stop; the
    // server's session probes too.
    auto probing = [](QIO_SOCKET s) {
      tv_mutex_acquire(&s->mutex);
      const bool on = (s->connini.state & CONNINI_F_RUNNING) && !(s->connini.state & CONNINI_F_STOPPED);
      tv_mutex_release(&s->mutex);
      return on;
    };
    const bool staged = wait_for(
        [&] {
          if (relay.dropped() == 0 || !probing(c)) return false;
          if (inline_accept) return probing(srv);
          qio_sock* k = only_child(srv);
          return k != nullptr && probing(k);
        },
        5000);
    tv_mutex_acquire(&c->mutex);
    const uint32_t hs = c->hs.state, stops = c->connini.stops_sent;
    tv_mutex_release(&c->mutex);
    EXPECT_TRUE(staged) << log.all().substr(0, 4000);
    EXPECT_EQ(hs, (uint32_t)HS_ESTABLISHED);
    EXPECT_EQ(stops, 0u);
    const auto t0 = Clock::now();
    qio_close(c);
    if (inline_accept) {
      EXPECT_TRUE(wait_returned(returned, t0 + std::chrono::milliseconds(1500), srv))
          << "still waiting " << ms_since(t0) << " ms after the client's close";
      server.join();
      EXPECT_EQ(served, -1);
    } else {
      EXPECT_GE(wait_children_freed(srv, INT_MAX, 1500), 0)
          << child_prefixes(srv).size() << " children " << ms_since(t0) << " ms after the client's close";
    }
    note_strangers(relay.strangers());
    qio_close(srv);
  }
}

// An init-ack the receive thread read for a connect attempt that the
// application then gives up: the retry (a new port; the same server) must
// not take it. Its cookie names the old port, so the server would refuse
// the echo and the retry would repeat it until the handshake's deadline.
// The receive thread is held between its read and its dispatch while the
// retry starts, the window in which a duplicating path meets a retry.
TEST_F(Lifetime, AnInitAckReadForAnAttemptGivenUpDoesNotReachTheRetry) {
  // Bound by the application, the client keeps its port: a second
  // init-ack, still in the kernel's buffer at the retry, must not reach
  // the retry either.
  for (const bool bound : {false, true}) {
    SCOPED_TRACE(bound ? "bound by the application" : "not bound");
    uint16_t srv_port = 0;
    const int srv = udp_on_loopback(&srv_port);
    const sockaddr_in to = loopback(srv_port);
    QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
    if (bound) bind_loopback(c);
    ASSERT_EQ(qio_fcntl(c, F_SETFL, O_NONBLOCK), 0);
    // The next datagram at the stand-in server (empty when none within ms).
    auto next = [&](int ms, sockaddr_in* from) {
      std::vector<uint8_t> b(2048);
      socklen_t flen = sizeof *from;
      ssize_t n =
          wait_fd(srv, POLLIN, ms) ? recvfrom(srv, b.data(), b.size(), 0, (sockaddr*)from, &flen) : -1;
      b.resize(n > 0 ? (size_t)n : 0);
      return b;
    };
    std::mutex m;
    std::condition_variable cv;
    bool read = false, go = false;
    CallHook held(c, "read", [&] {
      std::unique_lock<std::mutex> g(m);
      if (read) return;
      read = true;
      cv.notify_all();
      cv.wait_for(g, std::chrono::seconds(5), [&] { return go; });
    });
    EXPECT_EQ(qio_connect(c, (const sockaddr*)&to, sizeof to), -1);
    EXPECT_EQ(qio_errno(), EINPROGRESS);
    sockaddr_in first{};
    std::vector<uint8_t> init = next(2000, &first);
    ASSERT_GE(init.size(), 8u);
    ASSERT_EQ(init[0], 'B');
    // An init-ack with a cookie for the first port.
    std::vector<uint8_t> ack(8 + 32, 0x5a);
    ack[0] = 'C';
    ack[1] = init[1];
    ack[2] = 32;
    ack[3] = 0;
    memset(&ack[4], 0, 4);
    auto send_ack = [&] {
      return sendto(srv, ack.data(), ack.size(), 0, (const sockaddr*)&first, sizeof first) ==
             (ssize_t)ack.size();
    };
    ASSERT_TRUE(send_ack());
    {
      std::unique_lock<std::mutex> g(m);
      ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(5), [&] { return read; }));
    }
    ASSERT_TRUE(send_ack());  // stays in the kernel: the receive thread is held
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(qio_connect(c, (const sockaddr*)&to, sizeof to), -1);
    EXPECT_EQ(qio_errno(), EINPROGRESS);
    {
      std::lock_guard<std::mutex> g(m);
      go = true;
    }
    cv.notify_all();
    int echoes = 0, inits = 0;
    for (auto end = Clock::now() + std::chrono::milliseconds(600); Clock::now() < end;) {
      sockaddr_in from{};
      std::vector<uint8_t> d = next(50, &from);
      if (d.empty()) continue;
      if (d[0] == 'D') ++echoes;
      if (d[0] == 'B' && (bound || from.sin_port != first.sin_port)) ++inits;
    }
    EXPECT_EQ(echoes, 0) << "the retry echoed the given-up attempt's cookie";
    EXPECT_GT(inits, 0) << "the retry sent no init";
    EXPECT_TRUE(log.has("earlier attempt")) << log.all().substr(0, 4000);
    qio_close(c);
    close(srv);
  }
}

// Datagrams keep arriving at a client that retries its connect again and
// again (the application bound it, so its port stays): each retry sets the
// session's sealing parameters up anew while the receive thread opens
// what arrives with them. ThreadSanitizer reports it when the two meet
// outside the socket mutex.
TEST_F(Lifetime, RetriesDoNotRewriteTheSealingWhileTheReceiveThreadOpensADatagram) {
  uint16_t srv_port = 0;
  const int srv = udp_on_loopback(&srv_port);
  const sockaddr_in to = loopback(srv_port);
  QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
  const sockaddr_in at = bind_loopback(c);
  ASSERT_EQ(qio_fcntl(c, F_SETFL, O_NONBLOCK), 0);
  EXPECT_EQ(qio_connect(c, (const sockaddr*)&to, sizeof to), -1);
  uint8_t init[64] = {};
  ASSERT_TRUE(wait_fd(srv, POLLIN, 2000));
  ASSERT_GE(recv(srv, init, sizeof init, 0), 8);
  ASSERT_EQ(init[0], 'B');
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    // Control datagrams with the session's id byte: opened (protection
    // removed) before dispatch drops them, the control channel not running.
    std::vector<uint8_t> g(64, 0);
    g[0] = 'S';
    g[1] = init[1];
    while (!stop) {
      for (int i = 0; i < 32; ++i) sendto(srv, g.data(), g.size(), 0, (const sockaddr*)&at, sizeof at);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(qio_connect(c, (const sockaddr*)&to, sizeof to), -1);
    EXPECT_EQ(qio_errno(), EINPROGRESS);
  }
  stop = true;
  flood.join();
  qio_close(c);
  close(srv);
}

// A non-blocking connect whose cookie-acks are lost (the server's child,
// made on the echo, waits in its set-up) is retried straight to the
// listener: the retry tells the old child from the old port, which ends
// it at once, not at its own probing deadline (10 s). The retry comes up.
TEST_F(Lifetime, ARetryGivingUpAnAttemptUnderWayTellsTheOldPeer) {
  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);
  FilterRelay relay(port, [](const uint8_t* b, ssize_t) { return b[0] == 'E'; });
  QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
  ASSERT_EQ(qio_fcntl(c, F_SETFL, O_NONBLOCK), 0);
  sockaddr_in via = loopback(relay.port());
  EXPECT_EQ(qio_connect(c, (const sockaddr*)&via, sizeof via), -1);
  EXPECT_EQ(qio_errno(), EINPROGRESS);
  EXPECT_TRUE(relay.client_of(c));
  std::string old_child;
  ASSERT_TRUE(wait_for(
      [&] {
        std::vector<std::string> k = child_prefixes(l);
        if (k.size() == 1 && relay.dropped() > 0) old_child = k[0];
        return !old_child.empty();
      },
      5000))
      << log.all().substr(0, 4000);
  const auto t0 = Clock::now();
  sockaddr_in direct = loopback(port);
  EXPECT_EQ(qio_connect(c, (const sockaddr*)&direct, sizeof direct), -1);
  EXPECT_EQ(qio_errno(), EINPROGRESS);
  const bool gone = wait_for(
      [&] {
        for (const std::string& k : child_prefixes(l))
          if (k == old_child) return false;
        return true;
      },
      1000);
  EXPECT_TRUE(gone) << "the old child " << old_child << " still there " << ms_since(t0)
                    << " ms after the retry";
  QIO_SOCKET child = accept_one(l, 5000);
  ASSERT_NE(child, QIO_INVALID_SOCKET) << log.all().substr(0, 4000);
  EXPECT_NE(std::string(child->prefix), old_child);
  EXPECT_EQ(pass_text(c, child, "after the retry"), "after the retry");
  qio_close(child);
  qio_close(c);
  note_strangers(relay.strangers());
  qio_close(l);
}

// A connect on a socket that serves a peer (a listener, its child, whose
// descriptor is the listener's, or an inline responder) is refused before
// anything changes: no attempt starts, and everything is freed as usual.
TEST_F(Lifetime, AConnectOnASocketThatServesAPeerIsRefusedUpFront) {
  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);
  QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
  sockaddr_in to = loopback(port);
  ASSERT_EQ(qio_connect(c, (const sockaddr*)&to, sizeof to), 0) << qio_errno();
  QIO_SOCKET child = accept_one(l);
  ASSERT_NE(child, QIO_INVALID_SOCKET);
  // The child's session ends: its client closes.
  qio_close(c);
  char b[8];
  EXPECT_TRUE(wait_fd(qio_system_fd(child), POLLIN, 5000));
  EXPECT_EQ(qio_recv(child, b, sizeof b), 0);

  QIO_SOCKET responder = qio_socket(AF_INET, SOCK_STREAM, 6);
  bind_loopback(responder);
  std::thread server([&] { qio_accept_inline(responder); });
  ASSERT_TRUE(wait_for([&] { return in_setup(responder); }, 5000));

  const struct {
    const char* what;
    QIO_SOCKET s;
  } rows[] = {{"listener", l}, {"ended child", child}, {"waiting inline responder", responder}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    tv_mutex_acquire(&r.s->mutex);
    const uint32_t attempt = r.s->attempt, hs = r.s->hs.state;
    const int fd = r.s->dg.fd;
    tv_mutex_release(&r.s->mutex);
    EXPECT_EQ(qio_connect(r.s, (const sockaddr*)&to, sizeof to), -1);
    EXPECT_EQ(qio_errno(), EISCONN);
    tv_mutex_acquire(&r.s->mutex);
    EXPECT_EQ(r.s->attempt, attempt);
    EXPECT_EQ(r.s->hs.state, hs);
    EXPECT_EQ(r.s->dg.fd, fd);
    tv_mutex_release(&r.s->mutex);
  }
  qio_close(responder);
  server.join();
  qio_close(child);
  qio_close(l);
}

// ---- A call whose attempt another call gives up ----

// One thread's blocking connect waits on a port that never answers; a
// second thread connects the same socket again, to a live listener. The
// first call's attempt is gone: it ends at once with ECANCELED, never 0,
// and leaves the socket alone (with DTLS, the engine that the second call's
// set-up runs on). The second call comes up and owns the socket.
TEST_F(Lifetime, ACallWhoseAttemptAnotherCallGaveUpEndsAtOnceWithItsOwnError) {
  for (const bool dtls : {false, true}) {
    SCOPED_TRACE(dtls ? "DTLS" : "cookie handshake");
    uint16_t silent_port = 0;
    const int silent = udp_on_loopback(&silent_port);
    QIO_SOCKET l = qio_socket(AF_INET, SOCK_STREAM, 6);
    if (dtls) {
      enable_dtls(l);
      set_text(l, QIO_OPT_DTLS_CERTIFICATE, pki().server.cert);
      set_text(l, QIO_OPT_DTLS_KEY, pki().server.key);
    }
    sockaddr_in a = loopback(0);
    ASSERT_EQ(qio_bind(l, (sockaddr*)&a, sizeof a), 0);
    ASSERT_EQ(qio_listen(l), 0);
    const sockaddr_in live = udp_name(l);
    QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
    if (dtls) {
      enable_dtls(c);
      set_text(c, QIO_OPT_DTLS_CA, pki().ca);
    }
    const sockaddr_in nowhere = loopback(silent_port);
    std::atomic<int> first_rc{1}, first_err{0};
    std::atomic<long long> first_left_at{0};
    const auto t0 = Clock::now();
    std::thread first([&] {
      first_rc = qio_connect(c, (const sockaddr*)&nowhere, sizeof nowhere);
      first_err = qio_errno();
      first_left_at = ms_since(t0);
    });
    // The first call's datagrams reach the silent port: its attempt runs.
    ASSERT_TRUE(wait_fd(silent, POLLIN, 5000));
    const long long retry_at = ms_since(t0);
    EXPECT_EQ(qio_connect(c, (const sockaddr*)&live, sizeof live), 0) << qio_errno();
    first.join();
    EXPECT_EQ(first_rc, -1) << "the given-up call answered as the retry's session came up";
    EXPECT_EQ(first_err, ECANCELED);
    EXPECT_LT(first_left_at - retry_at, 1000) << "the given-up call waited for something else";
    sockaddr_in peer{};
    unsigned plen = sizeof peer;
    ASSERT_EQ(qio_getpeername(c, (sockaddr*)&peer, &plen), 0);
    EXPECT_EQ(peer.sin_port, live.sin_port);
    expect_up(l, c, "the retry's");
    qio_close(c);
    qio_close(l);
    close(silent);
  }
}

// A blocking connect fails (its port refuses) and leaves; between letting
// go of the socket and its last step, another thread connects the socket
// again. The leaving call must not take the new attempt off the polled
// list: the retry's answers would never be read, and it would time out.
TEST_F(Lifetime, AFailedCallLeavingDoesNotUnwatchARetryFromAnotherThread) {
  // Handshake 3 s: a retry whose answers are never read fails then.
  qio_test_set_deadline_scale(1, 10);
  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);
  const sockaddr_in live = loopback(port);
  QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
  std::atomic<int> retry_rc{1}, retry_err{0};
  std::atomic<bool> retried{false};
  std::thread retry;
  {
    // Also reached by the retry's own call as it leaves.
    CallHook left(c, "left", [&] {
      if (retried.exchange(true)) return;
      const uint32_t before = __atomic_load_n(&c->attempt, __ATOMIC_ACQUIRE);
      retry = std::thread([&] {
        retry_rc = qio_connect(c, (const sockaddr*)&live, sizeof live);
        retry_err = qio_errno();
      });
      // The retry has started its attempt and put the socket on the
      // polled list (or has already come up).
      wait_for([&] { return __atomic_load_n(&c->attempt, __ATOMIC_ACQUIRE) != before && in_setup(c); }, 5000);
    });
    const sockaddr_in refused = loopback(closed_udp_port());
    EXPECT_EQ(qio_connect(c, (const sockaddr*)&refused, sizeof refused), -1);
    EXPECT_EQ(qio_errno(), ECONNREFUSED);
  }
  ASSERT_TRUE(retried) << "the failed call never reached its last step";
  retry.join();
  EXPECT_EQ(retry_rc, 0) << "errno " << retry_err << "\n" << log.all().substr(0, 4000);
  expect_up(l, c, "watched");
  qio_close(c);
  qio_close(l);
}

// A retry that cannot start gives nothing up: the attempt under way (its
// cookie-acks held by a relay) goes on, and its waiting call comes up once
// they pass. One that fails only after it gave the attempt up (DTLS options
// its engine refuses) leaves that attempt ended: the waiting call leaves at
// once and the descriptor says so.
TEST_F(Lifetime, ARetryThatFailsAtOnceGivesNothingUpOrEndsWhatItGaveUp) {
  // Handshake 3 s, set-up bound 5 s.
  qio_test_set_deadline_scale(1, 10);
  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);
  enum class Way { kBroadcast, kOtherFamily, kBadDtls };
  const struct {
    const char* what;
    Way way;
    bool bound;
    int err;  // of the retry (0: any)
  } rows[] = {
      {"broadcast peer", Way::kBroadcast, false, EACCES},
      {"broadcast peer, bound socket", Way::kBroadcast, true, EACCES},
      {"another family than the bound socket's", Way::kOtherFamily, true, 0},
      {"DTLS options the engine refuses", Way::kBadDtls, false, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::atomic<bool> hold{true};
    FilterRelay relay(port, [&](const uint8_t* b, ssize_t) { return hold && b[0] == 'C'; });
    QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
    if (r.bound) bind_loopback(c);
    const sockaddr_in via = loopback(relay.port());
    std::atomic<int> first_rc{1}, first_err{0};
    std::atomic<bool> first_left{false};
    std::thread first([&] {
      first_rc = qio_connect(c, (const sockaddr*)&via, sizeof via);
      first_err = qio_errno();
      first_left = true;
    });
    ASSERT_TRUE(relay.client_of(c));
    ASSERT_TRUE(wait_for([&] { return relay.dropped() > 0; }, 5000)) << "no init-ack held";
    int rc = 0, err = 0;
    switch (r.way) {
      case Way::kBroadcast: {
        sockaddr_in b = loopback(port);
        b.sin_addr.s_addr = htonl(INADDR_BROADCAST);
        rc = qio_connect(c, (const sockaddr*)&b, sizeof b);
        err = qio_errno();
        break;
      }
      case Way::kOtherFamily: {
        sockaddr_in6 b{};
        b.sin6_family = AF_INET6;
        b.sin6_addr = in6addr_loopback;
        b.sin6_port = htons(port);
        rc = qio_connect(c, (const sockaddr*)&b, sizeof b);
        err = qio_errno();
        break;
      }
      case Way::kBadDtls:
        enable_dtls(c);
        set_text(c, QIO_OPT_DTLS_CIPHERS, "NO-SUCH-CIPHER");
        rc = qio_connect(c, (const sockaddr*)&via, sizeof via);
        err = qio_errno();
        break;
    }
    EXPECT_EQ(rc, -1);
    if (r.err != 0) {
      EXPECT_EQ(err, r.err);
    }
    if (r.way == Way::kBadDtls) {
      EXPECT_TRUE(wait_for([&] { return first_left.load(); }, 1000)) << "the given-up attempt still runs";
      EXPECT_EQ(first_rc, -1);
      EXPECT_EQ(first_err, ECANCELED);
      EXPECT_TRUE(poll_now(qio_system_fd(c)) & (POLLIN | POLLOUT)) << "the descriptor learnt nothing";
    } else {
      EXPECT_FALSE(first_left) << "the attempt under way was given up: errno " << first_err;
      hold = false;
      EXPECT_TRUE(wait_for([&] { return first_left.load(); }, 3000));
      EXPECT_EQ(first_rc, 0) << "errno " << first_err;
      expect_up(l, c, "went on");
    }
    // A call still waiting (the old code) is ended by the close.
    qio_close(c);
    first.join();
  }
  qio_close(l);
}

// A retry on a socket the application did not bind replaces its UDP
// descriptor (the old one is closed first), so it needs no descriptor
// beyond those the process holds: with none left free it still starts,
// and comes up.
TEST_F(Lifetime, AnUnboundRetryNeedsNoFreeDescriptor) {
  qio_test_set_deadline_scale(1, 10);
  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);
  uint16_t silent_port = 0;
  const int silent = udp_on_loopback(&silent_port);
  QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
  ASSERT_EQ(qio_fcntl(c, F_SETFL, O_NONBLOCK), 0);
  const sockaddr_in nowhere = loopback(silent_port), live = loopback(port);
  EXPECT_EQ(qio_connect(c, (const sockaddr*)&nowhere, sizeof nowhere), -1);
  EXPECT_EQ(qio_errno(), EINPROGRESS);
  ASSERT_TRUE(wait_fd(silent, POLLIN, 5000));
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  rlimit low = was;
  low.rlim_cur = (rlim_t)open_fds() + 8;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // Every descriptor the limit leaves taken.
  std::vector<int> filler;
  for (int fd; (fd = dup(0)) >= 0;) filler.push_back(fd);
  const int rc = qio_connect(c, (const sockaddr*)&live, sizeof live);
  const int err = qio_errno();
  for (int fd : filler) close(fd);
  setrlimit(RLIMIT_NOFILE, &was);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, EINPROGRESS) << "the retry was refused although it needs no new descriptor";
  if (err == EINPROGRESS) {
    ASSERT_TRUE(wait_fd(qio_system_fd(c), POLLOUT, 5000));
    expect_up(l, c, "room enough");
  }
  qio_close(c);
  qio_close(l);
  close(silent);
}

// An inline accept on a socket that a blocking connect is setting up
// (another thread of the application) is refused and changes nothing: it
// would make the connecting client a server under the waiting call.
TEST_F(Lifetime, AnInlineAcceptOnAConnectingSocketIsRefused) {
  qio_test_set_deadline_scale(1, 10);
  uint16_t silent_port = 0;
  const int silent = udp_on_loopback(&silent_port);
  QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
  bind_loopback(c);
  const sockaddr_in nowhere = loopback(silent_port);
  std::atomic<int> first_rc{1}, first_err{0};
  std::thread first([&] {
    first_rc = qio_connect(c, (const sockaddr*)&nowhere, sizeof nowhere);
    first_err = qio_errno();
  });
  ASSERT_TRUE(wait_fd(silent, POLLIN, 5000));
  std::atomic<int> acc_rc{1}, acc_err{0};
  std::atomic<bool> acc_left{false};
  std::thread acc([&] {
    acc_rc = qio_accept_inline(c);
    acc_err = qio_errno();
    acc_left = true;
  });
  EXPECT_TRUE(wait_for([&] { return acc_left.load(); }, 1000))
      << "the inline accept took the connecting socket";
  EXPECT_EQ(acc_rc, -1);
  EXPECT_EQ(acc_err, EISCONN);
  EXPECT_FALSE(qio_flag_test(c, QIO_F_SERVER)) << "the connecting client became a server";
  qio_close(c);
  first.join();
  acc.join();
  EXPECT_EQ(first_rc, -1);
  EXPECT_EQ(first_err, ECONNABORTED);
  close(silent);
}

// A second inline accept while the first waits is refused at once
// (EALREADY): it would wait beside the first and, with DTLS, set the
// engine up again over the first one's.
TEST_F(Lifetime, ASecondInlineAcceptIsRefused) {
  for (const bool dtls : {false, true}) {
    SCOPED_TRACE(dtls ? "DTLS" : "cookie handshake");
    QIO_SOCKET s = qio_socket(AF_INET, SOCK_STREAM, 6);
    if (dtls) {
      enable_dtls(s);
      set_text(s, QIO_OPT_DTLS_CERTIFICATE, pki().server.cert);
      set_text(s, QIO_OPT_DTLS_KEY, pki().server.key);
    }
    bind_loopback(s);
    std::atomic<int> first_rc{1}, first_err{0};
    std::thread first([&] {
      first_rc = qio_accept_inline(s);
      first_err = qio_errno();
    });
    ASSERT_TRUE(wait_for([&] { return in_setup(s); }, 3000));
    std::atomic<int> second_rc{1}, second_err{0};
    std::atomic<bool> second_left{false};
    std::thread second([&] {
      second_rc = qio_accept_inline(s);
      second_err = qio_errno();
      second_left = true;
    });
    EXPECT_TRUE(wait_for([&] { return second_left.load(); }, 1000)) << "the second waits beside the first";
    EXPECT_EQ(second_rc, -1);
    EXPECT_EQ(second_err, EALREADY);
    qio_close(s);
    first.join();
    second.join();
    EXPECT_EQ(first_rc, -1);
    EXPECT_EQ(first_err, ECONNABORTED);
  }
}

// Every call on a socket holds it while it runs: another thread closes the
// socket (in order, or with SO_LINGER 0 s) while a call is held inside the
// library at its first step, and the call goes on only once nothing but
// the call keeps the record (its session over, its references gone) and
// the manager has had its chance to free it. The call touches nothing
// freed (the sanitizers check), answers EBADF as a closed descriptor does,
// and the record and its descriptors are freed once it has left.
TEST_F(Lifetime, ACloseFromAnotherThreadFreesNothingUnderACallInsideIt) {
  fini_budget_ms = 5000;
  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);
  // What the call is made on: a client whose session is up, a listener of
  // its own, or a socket just created.
  enum On { kSession, kListener, kFresh };
  using Call = int (*)(QIO_SOCKET);  // the call's error (0: it succeeded)
  const struct {
    const char* point;
    On on;
    Call call;
  } cases[] = {
      {"qio_send", kSession,
       [](QIO_SOCKET s) {
         char b[1000] = {};
         return qio_send(s, b, sizeof b) < 0 ? errno : 0;
       }},
      {"qio_recv", kSession,
       [](QIO_SOCKET s) {
         char b[1000];
         return qio_recv(s, b, sizeof b) < 0 ? errno : 0;
       }},
      {"qio_shutdown", kSession, [](QIO_SOCKET s) { return qio_shutdown(s, 2) < 0 ? errno : 0; }},
      {"qio_getsockopt", kSession,
       [](QIO_SOCKET s) {
         int32_t v = 0;
         int len = sizeof v;
         return qio_getsockopt(s, SOL_SOCKET, SO_ERROR, &v, &len);
       }},
      {"qio_setsockopt", kSession,
       [](QIO_SOCKET s) {
         uint32_t v = 20;
         return qio_setsockopt(s, QIO_SOL_QUIB, QIO_OPT_LOG_STATS_INTERVAL, &v, sizeof v);
       }},
      {"qio_system_fd", kSession, [](QIO_SOCKET s) { return qio_system_fd(s) < 0 ? errno : 0; }},
      {"qio_getname", kSession,
       [](QIO_SOCKET s) {
         sockaddr_storage a{};
         unsigned len = sizeof a;
         return qio_getname(s, (sockaddr*)&a, &len);
       }},
      {"qio_getpeername", kSession,
       [](QIO_SOCKET s) {
         sockaddr_storage a{};
         unsigned len = sizeof a;
         return qio_getpeername(s, (sockaddr*)&a, &len);
       }},
      {"qio_getpeer_sas", kSession,
       [](QIO_SOCKET s) {
         sockaddr_storage a{};
         return qio_getpeer_sas(s, &a);
       }},
      {"qio_fcntl", kSession,
       [](QIO_SOCKET s) {
         int fl = 0;
         return qio_fcntl(s, F_GETFL, &fl);
       }},
      {"qio_ioctl", kSession,
       [](QIO_SOCKET s) {
         int on = 0;
         return qio_ioctl(s, FIONBIO, &on);
       }},
      {"qio_stat", kSession,
       [](QIO_SOCKET s) {
         int out[2];
         return qio_stat(s, out);
       }},
      {"qio_accept", kListener, [](QIO_SOCKET s) { return qio_accept(s, nullptr, nullptr) ? 0 : errno; }},
      {"qio_bind", kFresh,
       [](QIO_SOCKET s) {
         sockaddr_in at = loopback(0);
         return qio_bind(s, (sockaddr*)&at, sizeof at) < 0 ? errno : 0;
       }},
      {"qio_listen", kFresh, [](QIO_SOCKET s) { return qio_listen(s) < 0 ? errno : 0; }},
  };
  for (const auto& k : cases) {
    for (const bool abortive : {false, true}) {
      SCOPED_TRACE(std::string(k.point) + (abortive ? ", abortive close" : ", close"));
      const size_t records = sockets_listed();
      const int fds = open_fds();
      QIO_SOCKET s = qio_socket(AF_INET, SOCK_STREAM, 6);
      QIO_SOCKET child = nullptr;
      if (k.on == kSession) {
        sockaddr_in to = loopback(port);
        ASSERT_EQ(qio_connect(s, (sockaddr*)&to, sizeof to), 0) << qio_errno();
        child = accept_one(l);
        ASSERT_NE(child, QIO_INVALID_SOCKET);
        ASSERT_EQ(pass_text(s, child, "up"), "up");
      } else if (k.on == kListener) {
        sockaddr_in at = loopback(0);
        ASSERT_EQ(qio_bind(s, (sockaddr*)&at, sizeof at), 0);
        ASSERT_EQ(qio_listen(s), 0);
      }
      const linger lg{abortive ? 1 : 0, 0};
      ASSERT_EQ(qio_setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
      bool reached = false;
      CallHook hook(s, k.point, [&] {
        reached = true;
        std::thread([&] {
          qio_close(s);
          if (child) qio_close(child);
        }).join();
        bool kept = false;
        wait_for([&] { return !listed(s, &kept) || kept; }, 10000);
        // The manager frees a record nothing holds within its next
        // rounds: a record the call does not hold is gone by then.
        wait_for([&] { return !listed(s); }, 300);
      });
      const int err = k.call(s);
      EXPECT_TRUE(reached);
      EXPECT_EQ(err, EBADF) << strerror(err);
      EXPECT_TRUE(wait_freed(records, fds, 5000))
          << sockets_listed() << " sockets listed (" << records << " before), " << open_fds()
          << " descriptors (" << fds << " before)";
    }
  }
  qio_close(l);
}

}  // namespace
