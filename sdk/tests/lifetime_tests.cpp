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
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

// Thread t runs on one CPU only, and only when nothing else wants it.
void run_when_idle(pthread_t t, int cpu) {
  pin_to(t, cpu);
  sched_param p{};
  pthread_setschedparam(t, SCHED_IDLE, &p);
}

// Thread t runs as any other again, on any of the CPUs: a loaded machine
// must not starve it.
void run_normally(pthread_t t, const cpu_set_t& cpus) {
  sched_param p{};
  pthread_setschedparam(t, SCHED_OTHER, &p);
  pthread_setaffinity_np(t, sizeof cpus, &cpus);
}

class Lifetime : public LibFixture {};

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

// A close from another thread ends a blocking connect that waits for its
// peer: a closed port, a silent one, or a live listener (where the connect
// may have succeeded first). The call returns at once with ECONNABORTED,
// and the record stays until the call has left it. Once the call waits,
// its thread is moved to the closer's CPU and runs only when that CPU is
// idle; the closer keeps it busy for a while after its close: the
// manager's sweeps of closed sockets get every chance to come before the
// call leaves.
TEST_F(Lifetime, CloseEndsABlockingConnectThatOutlivesNoRecord) {
  // A child its client left after its read direction came up closes with
  // the listener through a close exchange that runs out (3 s).
  fini_budget_ms = 5000;
  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);
  uint16_t silent_port = 0;
  const int silent = udp_on_loopback(&silent_port);  // reads nothing, answers nothing
  const struct {
    const char* what;
    uint16_t port;
    bool may_connect;
  } targets[] = {
      {"closed port", closed_udp_port(), false},
      {"silent port", silent_port, false},
      {"live listener", port, true},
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
      sockaddr_in to = loopback(t.port);
      std::atomic<bool> returned{false};
      int rc = -2, err = 0;
      Clock::time_point closed_at{}, returned_at{};
      std::thread connector([&] {
        rc = qio_connect(c, (sockaddr*)&to, sizeof to);
        err = errno;
        returned_at = Clock::now();
        returned = true;
      });
      std::thread closer([&] {
        pin_to(pthread_self(), cpu);
        wait_for([&] { return returned || in_setup(c); }, 5000);
        // The call waits for the outcome once it has let go of the mutex.
        tv_mutex_acquire(&c->mutex);
        tv_mutex_release(&c->mutex);
        run_when_idle(connector.native_handle(), cpu);
        closed_at = Clock::now();
        qio_close(c);
        while (ms_since(closed_at) < 120) {
        }
        run_normally(connector.native_handle(), cpus);
      });
      closer.join();
      // Touched again only when the call is still inside.
      const bool in_time = wait_returned(returned, closed_at + std::chrono::seconds(1), c);
      connector.join();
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
  EXPECT_GE(aborted, 2 * kRounds);
  close(silent);
  qio_close(l);
}

// A relay in front of a server that passes everything except the datagrams
// from the server that `drop_down` picks.
class FilterRelay {
 public:
  using Pick = std::function<bool(const uint8_t*, ssize_t)>;
  FilterRelay(uint16_t server_port, Pick drop_down) : ports_(server_port), drop_(std::move(drop_down)) {
    thread_ = std::thread([this] {
      ports_.pump(
          stop_, [](uint8_t*, ssize_t) { return true; },
          [&](uint8_t* b, ssize_t n) {
            if (!drop_(b, n)) return true;
            ++dropped_;
            return false;
          });
    });
  }
  ~FilterRelay() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return ports_.port; }
  int dropped() const { return dropped_; }

 private:
  RelayPorts ports_;
  Pick drop_;
  std::atomic<bool> stop_{false};
  std::atomic<int> dropped_{0};
  std::thread thread_;
};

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
    // A loaded machine may not bring every set-up that far in time: what
    // counts is that some connects failed while data arrived.
    int receiving = 0;
    for (const auto& c : clients) {
      EXPECT_TRUE(wait_returned(c->returned, Clock::now(), c->s));
      c->connector.join();
      EXPECT_EQ(c->rc, -1);
      EXPECT_EQ(c->err, ECONNRESET);
      tv_mutex_acquire(&c->s->mutex);
      const uint64_t blocks = c->s->rx_counters.bl_total;
      tv_mutex_release(&c->s->mutex);
      if (has_line(std::string(c->s->prefix) + "rx start") && blocks > 0 && c->relay->dropped() > 0)
        ++receiving;
      qio_close(c->s);
    }
    EXPECT_GT(receiving, 0) << children.size() << " children" << log.all().substr(0, 4000);
    for (QIO_SOCKET k : children) qio_close(k);
    clients.clear();
    qio_close(l);
  }
}

// A client whose read direction came up (the server's stop reached it) but
// whose write direction did not (the server's stop-ack is lost) has sent
// nothing of its application's: closed, it is freed at once, not when its
// probing runs out (10 s). Its descriptor's copy hangs up once the record
// is gone.
TEST_F(Lifetime, AClientClosedWithOnlyItsReadDirectionUpIsFreedAtOnce) {
  // The child is up both ways and closes with its listener in order: its
  // close exchange with the gone client runs out (3 s).
  fini_budget_ms = 5000;
  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);
  FilterRelay relay(port, [](const uint8_t* b, ssize_t) { return b[0] == 'I'; });
  QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
  ASSERT_EQ(qio_fcntl(c, F_SETFL, O_NONBLOCK), 0);
  sockaddr_in to = loopback(relay.port());
  ASSERT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), -1);
  const std::string prefix = c->prefix;
  ASSERT_TRUE(wait_for([&] { return has_line(prefix + "rx start") && relay.dropped() > 0; }, 5000))
      << log.all().substr(0, 4000);
  const int watch = fcntl(qio_system_fd(c), F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(watch, 0);
  const auto t0 = Clock::now();
  qio_close(c);
  EXPECT_TRUE(wait_fd(watch, POLLHUP, 1000)) << "still there after " << ms_since(t0) << " ms";
  close(watch);
  qio_close(l);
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

}  // namespace
