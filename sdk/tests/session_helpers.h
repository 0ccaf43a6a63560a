// session_helpers.h - test helpers for sessions over loopback: a fixture
// that starts and stops the library (checking that no descriptor or thread
// is left behind), listeners on kernel-chosen ports, readiness waits and a
// UDP relay's sockets.
#ifndef SDK_TESTS_SESSION_HELPERS_H
#define SDK_TESTS_SESSION_HELPERS_H

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "mgr.h"
#include "quibio.h"
#include "quibio_pkt_handler.h"
#include "sock.h"

namespace sdktest {

inline int count_dir(const char* path) {
  int n = 0;
  DIR* d = opendir(path);
  if (!d) return -1;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}
inline int open_fds() { return count_dir("/proc/self/fd") - 1; }  // less the DIR's own
inline int threads() { return count_dir("/proc/self/task"); }

inline sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A UDP socket bound to a free loopback port, which goes to *port.
inline int udp_on_loopback(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = loopback(0);
  bind(fd, (sockaddr*)&a, sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, (sockaddr*)&a, &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A UDP port nobody listens on (bound, then closed).
inline uint16_t closed_udp_port() {
  uint16_t port = 0;
  close(udp_on_loopback(&port));
  return port;
}

// Waits until fd polls for events; false on time-out.
inline bool wait_fd(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, ms) == 1 && (p.revents & events);
}

inline short poll_now(int fd) {
  pollfd p{fd, POLLIN | POLLOUT, 0};
  return poll(&p, 1, 0) == 1 ? p.revents : 0;
}

// Sends text from one session end and reads it at the other, waiting on
// the readiness descriptors; what arrived (empty on time-out).
inline std::string pass_text(QIO_SOCKET from, QIO_SOCKET to, const std::string& text, int ms = 5000) {
  if (!wait_fd(qio_system_fd(from), POLLOUT, ms)) return "";
  if (qio_send(from, text.data(), (int)text.size()) != (int)text.size()) return "";
  std::string got;
  char buf[256];
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (got.size() < text.size() && std::chrono::steady_clock::now() < end) {
    if (!wait_fd(qio_system_fd(to), POLLIN, 100)) continue;
    int n = qio_recv(to, buf, sizeof buf);
    if (n > 0) got.append(buf, (size_t)n);
  }
  return got;
}

// The UDP address socket s sends from, read under its mutex (port 0 while
// it has none yet). s must be open.
inline sockaddr_in udp_name(QIO_SOCKET s) {
  sockaddr_in a{};
  unsigned len = sizeof a;
  tv_mutex_acquire(&s->mutex);
  if (qio_getname(s, (sockaddr*)&a, &len) != 0 || a.sin_family != AF_INET) a = sockaddr_in{};
  tv_mutex_release(&s->mutex);
  return a;
}

// Binds s to a free loopback port (so that a relay can know it before s
// sends): its address.
inline sockaddr_in bind_loopback(QIO_SOCKET s) {
  sockaddr_in a = loopback(0);
  EXPECT_EQ(qio_bind(s, (sockaddr*)&a, sizeof a), 0) << qio_errno();
  return udp_name(s);
}

// The two sockets of a relay in front of a server: front faces the client
// on a loopback port, back is connected to the server. Only the client's
// datagrams are relayed: a port the relay binds may be one that a session
// of another process still sends to. Until the test names its client (a
// bound socket's address before it connects, or the address a connect
// gave it) the relay holds what arrives; then it relays the client's held
// datagrams in order and keeps the others' out. A new name (a retry from a
// fresh port) moves the relay to that address and, as a NAT maps each
// inside port to an outside port of its own, to a new back socket.
struct RelayPorts {
  explicit RelayPorts(uint16_t server_port) : server_port_(server_port) {
    front = udp_on_loopback(&port);
    back = open_back();
  }
  ~RelayPorts() {
    close(front);
    close(back);
  }
  RelayPorts(const RelayPorts&) = delete;
  RelayPorts& operator=(const RelayPorts&) = delete;
  // The client's address from now on.
  void client(const sockaddr_in& a) {
    std::lock_guard<std::mutex> g(client_mutex_);
    client_ = a;
    ++client_gen_;
  }
  // The client is socket s: waits until s has its UDP address (a connect
  // gives it one), at most ms; whether it had one in time.
  bool client_of(QIO_SOCKET s, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const sockaddr_in a = udp_name(s);
      if (a.sin_port != 0) {
        client(a);
        return true;
      }
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Datagrams from other senders than the client, dropped or still held.
  int strangers() const { return strangers_ + held_; }
  // Until a client is named, the first sender is taken for it (a weaker
  // guard, for callers that cannot name theirs).
  bool learn_first = false;

  // Relays until stop: a datagram from the client goes to `up` (which may
  // change it) and on to the server when up returns true; one from the
  // server goes to `down` and on to the client likewise.
  template <typename Up, typename Down>
  void pump(const std::atomic<bool>& stop, Up up, Down down) {
    pump(stop, up, down, [](const sockaddr_storage&, socklen_t) {});
  }
  // The same, calling idle(client, its length; 0 while unknown) at least
  // every 20 ms, so that the relay can send datagrams of its own (to the
  // server through back, to the client through front).
  template <typename Up, typename Down, typename Idle>
  void pump(const std::atomic<bool>& stop, Up up, Down down, Idle idle) {
    struct Held {
      sockaddr_in from;
      std::vector<uint8_t> bytes;
    };
    std::deque<Held> held;
    sockaddr_in me{};
    bool known = false;
    unsigned gen = 0;
    sockaddr_storage client{};
    socklen_t clen = 0;
    std::vector<uint8_t> buf(70000);
    auto same = [](const sockaddr_in& a, const sockaddr_in& b) {
      return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
    };
    auto relay_up = [&](uint8_t* b, ssize_t n) {
      if (up(b, n)) send(back, b, (size_t)n, 0);
    };
    auto take = [&](const sockaddr_in& a) {
      if (known && !same(a, me)) {
        close(back);
        back = open_back();
      }
      me = a;
      known = true;
      memcpy(&client, &me, sizeof me);
      clen = sizeof me;
      // The client's held datagrams go on in order; the others stay held.
      for (auto it = held.begin(); it != held.end();) {
        if (same(it->from, me)) {
          relay_up(it->bytes.data(), (ssize_t)it->bytes.size());
          it = held.erase(it);
        } else {
          ++it;
        }
      }
      held_ = (int)held.size();
    };
    while (!stop) {
      {
        std::unique_lock<std::mutex> g(client_mutex_);
        if (client_gen_ != gen) {
          gen = client_gen_;
          const sockaddr_in a = client_;
          g.unlock();
          take(a);
        }
      }
      pollfd p[2] = {{front, POLLIN, 0}, {back, POLLIN, 0}};
      if (poll(p, 2, 20) > 0) {
        if (p[0].revents & POLLIN) {
          sockaddr_in from{};
          socklen_t flen = sizeof from;
          ssize_t n = recvfrom(front, buf.data(), buf.size(), 0, (sockaddr*)&from, &flen);
          if (n > 0 && !known && learn_first) take(from);
          if (n > 0 && known && same(from, me)) {
            relay_up(buf.data(), n);
          } else if (n > 0) {
            held.push_back({from, std::vector<uint8_t>(buf.data(), buf.data() + n)});
            if (held.size() > 256) {
              held.pop_front();
              ++strangers_;
            }
            held_ = (int)held.size();
          }
        }
        if (p[1].revents & POLLIN) {
          ssize_t n = recv(back, buf.data(), buf.size(), 0);
          if (n > 0 && known && down(buf.data(), n))
            sendto(front, buf.data(), (size_t)n, 0, (sockaddr*)&client, clen);
        }
      }
      idle(client, clen);
    }
  }
  int front = -1, back = -1;
  uint16_t port = 0;

  // Relays until stop through the two delay lines (lossy: each datagram
  // may be dropped while it is set).
  template <typename Line>
  void pump_delayed(const std::atomic<bool>& stop, Line& up, Line& down,
                    const std::atomic<bool>* lossy = nullptr) {
    auto loses = [lossy] { return lossy != nullptr && lossy->load(); };
    pump(
        stop,
        [&](const uint8_t* b, ssize_t n) {
          up.push(b, n, loses());
          return false;
        },
        [&](const uint8_t* b, ssize_t n) {
          down.push(b, n, loses());
          return false;
        },
        [&](const sockaddr_storage& to, socklen_t tolen) {
          up.release([&](const std::vector<uint8_t>& d) { send(back, d.data(), d.size(), 0); });
          if (tolen)
            down.release([&](const std::vector<uint8_t>& d) {
              sendto(front, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), tolen);
            });
        });
  }

 private:
  int open_back() const {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in srv = loopback(server_port_);
    connect(fd, (sockaddr*)&srv, sizeof srv);
    return fd;
  }
  const uint16_t server_port_;
  std::mutex client_mutex_;
  sockaddr_in client_{};
  unsigned client_gen_ = 0;
  std::atomic<int> strangers_{0}, held_{0};
};

// One direction of a relayed path: every datagram waits out the one-way
// delay and, while lossy, is dropped with probability 1/2 (drawn from
// seed). The pump's thread only.
struct DelayLine {
  struct Item {
    std::chrono::steady_clock::time_point due;
    std::vector<uint8_t> bytes;
  };
  std::deque<Item> q;
  std::chrono::steady_clock::duration one_way;
  std::mt19937 rng;
  explicit DelayLine(std::chrono::steady_clock::duration delay, uint32_t seed = 0)
      : one_way(delay), rng(seed) {}
  void push(const uint8_t* b, ssize_t n, bool lossy = false) {
    if (lossy && rng() % 2 == 0) return;
    q.push_back({std::chrono::steady_clock::now() + one_way, std::vector<uint8_t>(b, b + n)});
  }
  template <typename Send>
  void release(Send send) {
    const auto now = std::chrono::steady_clock::now();
    for (; !q.empty() && q.front().due <= now; q.pop_front()) send(q.front().bytes);
  }
};

// Sockets on the manager's lists: records the library still keeps.
inline size_t sockets_listed() {
  qio_mgr* m = qio_global_mgr();
  size_t n = 0;
  tv_mutex_acquire(&m->list_mutex);
  for (qio_link* head : {&m->active, &m->inactive, &m->dispose})
    for (qio_link* l = head->next; l != head; l = l->next) ++n;
  tv_mutex_release(&m->list_mutex);
  return n;
}

// A relay in front of a server that passes a set-up until `cut` accepts a
// datagram from the client (that one still passes). From then on nothing
// either side sends is delivered. At the server's first datagram after the
// cut (its answer), the relay sends the server, from the client's address,
// the datagrams `inject` makes of the cut one: once, or every `every` when
// that is not 0.
class CutRelay {
 public:
  using Cut = std::function<bool(const uint8_t*, size_t)>;
  using Inject = std::function<std::vector<std::vector<uint8_t>>(const std::vector<uint8_t>&)>;
  CutRelay(uint16_t server_port, Cut cut, Inject inject,
           std::chrono::milliseconds every = std::chrono::milliseconds(0))
      : ports_(server_port), cut_(std::move(cut)), inject_(std::move(inject)), every_(every) {
    ports_.learn_first = true;
    thread_ = std::thread([this] { run(); });
  }
  ~CutRelay() {
    stop_ = true;
    thread_.join();
  }
  CutRelay(const CutRelay&) = delete;
  CutRelay& operator=(const CutRelay&) = delete;
  uint16_t port() const { return ports_.port; }
  // The client is socket s (see RelayPorts::client_of); until then the
  // first sender is taken for it.
  bool client_of(QIO_SOCKET s, int ms = 5000) { return ports_.client_of(s, ms); }
  int strangers() const { return ports_.strangers(); }
  // Times the injected datagrams were sent.
  int injections() const { return injections_; }

 private:
  void run() {
    std::vector<uint8_t> last;
    auto next = std::chrono::steady_clock::time_point::max();
    auto inject = [&] {
      // Counted once made (what `inject_` wrote is then the test's to read)
      // and before they leave: the server may act on them, and the test read
      // the count, before this thread runs again.
      const auto datagrams = inject_(last);
      ++injections_;
      for (const auto& d : datagrams) send(ports_.back, d.data(), d.size(), 0);
      next = every_.count() ? std::chrono::steady_clock::now() + every_
                            : std::chrono::steady_clock::time_point::max();
    };
    ports_.pump(
        stop_,
        [&](uint8_t* b, ssize_t n) {
          if (cut_done_) return false;
          if (cut_(b, (size_t)n)) {
            last.assign(b, b + n);
            cut_done_ = true;
          }
          return true;
        },
        [&](uint8_t*, ssize_t) {
          if (!cut_done_) return true;
          if (injections_ == 0) inject();
          return false;
        },
        [&](const sockaddr_storage&, socklen_t) {
          if (injections_ > 0 && std::chrono::steady_clock::now() >= next) inject();
        });
  }
  RelayPorts ports_;
  Cut cut_;
  Inject inject_;
  const std::chrono::milliseconds every_;
  std::atomic<bool> stop_{false}, cut_done_{false};
  std::atomic<int> injections_{0};
  std::thread thread_;
};

// Waits until `returned` is set (by a thread blocked in a set-up call on
// s) or `end` passes; in the latter case ends s's session so that the call
// returns. Whether it had returned by itself.
inline bool wait_returned(const std::atomic<bool>& returned, std::chrono::steady_clock::time_point end,
                          QIO_SOCKET s) {
  while (!returned && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (returned) return true;
  tv_mutex_acquire(&s->mutex);
  qio_session_fail(s, 37, "the test gave up");
  tv_mutex_release(&s->mutex);
  return false;
}

// The log prefixes of the children in listener l's table.
inline std::vector<std::string> child_prefixes(QIO_SOCKET l) {
  std::vector<std::string> out;
  qio_for_each_child(
      l->children,
      [](qio_sock* k, void* v) { static_cast<std::vector<std::string>*>(v)->push_back(k->prefix); }, &out);
  return out;
}

// Waits until listener l's table holds no child and the process holds at
// most `fds` descriptors: the milliseconds that took, or -1 when `ms`
// passed first.
inline long long wait_children_freed(QIO_SOCKET l, int fds, int ms) {
  const auto t0 = std::chrono::steady_clock::now();
  for (;;) {
    const long long took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    if (child_prefixes(l).empty() && open_fds() <= fds) return took;
    if (took > ms) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Agrees a session out of band: client c's proposal to server srv, srv's
// offer back to c, through the option calls (clear: both configured for
// no cipher first).
inline void agree_out_of_band(QIO_SOCKET c, QIO_SOCKET srv, bool clear = false) {
  if (clear) {
    int32_t none = 0;
    for (QIO_SOCKET s : {c, srv}) ASSERT_EQ(qio_setsockopt(s, QIO_SOL_QUIB, QIO_OPT_CIPHER, &none, 4), 0);
  }
  std::vector<char> rec(4096);
  int len = (int)rec.size();
  ASSERT_EQ(qio_getsockopt(c, QIO_SOL_QUIB, QIO_OPT_PROPOSAL, rec.data(), &len), 0);
  ASSERT_EQ(qio_setsockopt(srv, QIO_SOL_QUIB, QIO_OPT_PROPOSAL, rec.data(), (unsigned)len), 0);
  len = (int)rec.size();
  ASSERT_EQ(qio_getsockopt(srv, QIO_SOL_QUIB, QIO_OPT_OFFER, rec.data(), &len), 0);
  ASSERT_EQ(qio_setsockopt(c, QIO_SOL_QUIB, QIO_OPT_OFFER, rec.data(), (unsigned)len), 0);
}

// Starts the library per test; at the end every socket must be closed, and
// qio_lib_fini must leave no descriptor and no thread behind.
class LibFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    log.clear();
    tv_log_set_level(4);
    // Sanitizer runtimes start a helper thread with the first thread:
    // let that happen before counting.
    std::thread([] {}).join();
    fds_before = open_fds();
    threads_before = threads();
    ASSERT_EQ(qio_lib_init(), 0);
  }
  void TearDown() override {
    auto t0 = std::chrono::steady_clock::now();
    qio_lib_fini();
    fini_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    qio_test_set_deadline_scale(1, 1);
    // Closed sessions end in the next cycles; nothing waits for a
    // protocol deadline.
    EXPECT_LT(fini_ms, fini_budget_ms) << log.all();
    EXPECT_EQ(open_fds(), fds_before);
    // A joined thread can stay listed in /proc for a moment after its exit,
    // here and when SetUp counted (so fewer now is no leak).
    for (int i = 0; i < 100 && threads() > threads_before; ++i) usleep(10000);
    EXPECT_LE(threads(), threads_before);
  }

  // A listener on 127.0.0.1 at a kernel-chosen port.
  QIO_SOCKET listener(uint16_t* port) {
    QIO_SOCKET l = qio_socket(AF_INET, SOCK_STREAM, 6);
    EXPECT_NE(l, QIO_INVALID_SOCKET);
    sockaddr_in a = loopback(0);
    EXPECT_EQ(qio_bind(l, (sockaddr*)&a, sizeof a), 0) << qio_errno();
    EXPECT_EQ(qio_listen(l), 0) << qio_errno();
    sockaddr_in got{};
    unsigned len = sizeof got;
    EXPECT_EQ(qio_getname(l, (sockaddr*)&got, &len), 0);
    *port = ntohs(got.sin_port);
    return l;
  }

  // A listener, a client connected to it (blocking) and the accepted child.
  void connected_pair(QIO_SOCKET* l, QIO_SOCKET* c, QIO_SOCKET* child) {
    uint16_t port = 0;
    *l = listener(&port);
    *c = qio_socket(AF_INET, SOCK_STREAM, 6);
    sockaddr_in to = loopback(port);
    ASSERT_EQ(qio_connect(*c, (sockaddr*)&to, sizeof to), 0) << qio_errno();
    *child = accept_one(*l);
    ASSERT_NE(*child, QIO_INVALID_SOCKET);
  }

  // Accepts one child, waiting for the listener's descriptor.
  QIO_SOCKET accept_one(QIO_SOCKET l, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (!wait_fd(qio_system_fd(l), POLLIN, 100)) continue;
      QIO_SOCKET c = qio_accept(l, nullptr, nullptr);
      if (c) return c;
    }
    return QIO_INVALID_SOCKET;
  }

  LogCapture log;
  int fds_before = 0;
  int threads_before = 0;
  long long fini_ms = 0;
  long long fini_budget_ms = 2000;
};

}  // namespace sdktest

#endif
