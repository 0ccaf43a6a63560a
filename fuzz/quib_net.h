// quib_net.h - an in-process network for fuzzing quib sessions: a listener
// and a client of the transfer library, joined by a queue of datagrams in
// flight that the fuzz input drops, repeats, reorders, alters, reflects
// and adds to. No library thread runs: the harness fires the manager's
// timers on a clock it moves itself, seals and routes what the sockets
// queue, and hands received datagrams to the dispatch the receive thread
// would run. The kernel sockets the library opens carry nothing, except
// what a retried connect sends from its old port before that port goes
// (the notice to a peer that may hold the given-up attempt's session):
// the harness takes that from the listener's socket.
//
// Invariants checked (abort on violation, so the fuzzer keeps the input):
//   - no timer fires again and again at one instant: none is re-armed by
//     its own run for that instant or earlier, and none runs more than
//     kRunsPerInstant times at one instant;
//   - every socket can be disposed of once closed and its deadlines passed;
//   - (Conf::free_unheld) a child nobody holds is freed once the network
//     was quiet past its deadlines, the listener still open;
//   - the memory held stays within the sessions' receive budgets;
//   - a sealed datagram never opens at its own sender;
//   - what an application reads is what its peer wrote (on a DTLS socket
//     whatever the network does; without sealing until a datagram forged
//     in the peer's name reached the session);
//   - (Conf::retries) a client that connected again either comes up, not
//     with a session of an attempt it gave up, or ends within the set-up
//     bound; over a network that did nothing else since, it comes up, and
//     the session of the attempt it gave up ends within kToldMs; a
//     given-up attempt's session that the application accepted ends by
//     its deadlines.
//
// The input is a list of operations (see Net::run); the first byte picks
// the set-up where the target leaves a choice.
#ifndef QUIBIO_FUZZ_QUIB_NET_H
#define QUIBIO_FUZZ_QUIB_NET_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <cerrno>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// The heap check needs the address sanitizer's allocator (g++ and clang).
#if defined(__SANITIZE_ADDRESS__)
#define QUIB_NET_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUIB_NET_HEAP 1
#endif
#endif
#ifdef QUIB_NET_HEAP
// From the sanitizer runtime (g++ ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

#include "common.h"
#include "ctrl.h"
#include "dgio.h"
#include "fuzz_log.h"
#include "mgr.h"
#include "platform.h"
#include "pprocess.h"
#include "quib_dispatch.h"
#include "quibio.h"
#include "quibio_pkt_handler.h"
#include "sock.h"
#include "stream.h"
#include "tv_time.h"
#include "tv_timer.h"

namespace quibnet {

// The clock the library reads (ms); each input starts far from 0 and from
// a 16-bit boundary, like a machine that has been up a while.
constexpr uint64_t kStartMs = 86400000 + 12345;
inline uint64_t g_clock_ms = kStartMs;

[[noreturn]] inline void violation(const char* what) {
  fprintf(stderr, "quib_net: invariant violated: %s\n", what);
  abort();
}

// Once per process: the test clock, quiet logs, the library with its
// manager's threads stopped (the harness does their work).
inline void init_once() {
  static bool done = false;
  if (done) return;
  done = true;
  _tv_time_test_clock(&g_clock_ms);
  fuzzlog::quiet_platform_log();
  if (qio_lib_init() != 0) abort();
  mgr_stop(qio_global_mgr());
}

// A self-signed certificate and key (PEM) for DTLS sessions, made once.
struct Identity {
  std::string cert, key;
};
inline const Identity& identity() {
  static Identity id = [] {
    Identity out;
    EVP_PKEY* k = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 10L * 365 * 86400);
    X509_set_pubkey(x, k);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    if (X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE")) {
      X509_add_ext(x, e, -1);
      X509_EXTENSION_free(e);
    }
    X509_sign(x, k, EVP_sha256());
    auto pem = [](auto write) {
      BIO* b = BIO_new(BIO_s_mem());
      write(b);
      char* p = nullptr;
      long n = BIO_get_mem_data(b, &p);
      std::string s(p, static_cast<size_t>(n));
      BIO_free(b);
      return s;
    };
    out.cert = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
    out.key = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(x);
    EVP_PKEY_free(k);
    return out;
  }();
  return id;
}

// Reads the fuzz input.
struct Input {
  const uint8_t* p;
  size_t n;
  size_t at = 0;
  bool more() const { return at < n; }
  uint8_t u8() { return at < n ? p[at++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() << 8 | u8()); }
  uint32_t u32() { return static_cast<uint32_t>(u16()) << 16 | u16(); }
  std::vector<uint8_t> bytes(size_t len) {
    len = std::min(len, n - at);
    std::vector<uint8_t> b(p + at, p + at + len);
    at += len;
    return b;
  }
};

enum Side { kClient = 0, kServer = 1 };

// One datagram in flight, sealed as it left its sender.
struct Packet {
  Side to;
  std::vector<uint8_t> bytes;
  // The client's end of it as the server side sees it: where a datagram
  // to the server came from, where one to the client goes. A retry on an
  // unbound client moves that end to a new port.
  sockaddr_storage addr{};
  bool reflected = false;  // back at its sender
};

// What happens to the next datagram sent whose type byte is `type` (0:
// any): the operation code of Net::run and its arguments.
struct Action {
  uint8_t op, type, a, b;
};

struct Conf {
  bool dtls = false;
  uint32_t dgram_size = 0;  // 0: the default
  // After the client's end, the network goes quiet past every deadline
  // while the listener stays open: every child that nobody holds (neither
  // accepted nor on the accept list) must have been freed by then.
  bool free_unheld = false;
  // The client's application may connect again (operation 12 with op&16),
  // and the first byte's bit 2 binds the client before its first connect.
  bool retries = false;
  bool bind_client = false;
};

// How long a closed session may take to end while its peer answers and
// both directions run at usable rates (at least kUsableBps).
constexpr uint64_t kCloseBoundMs = 20000;
constexpr uint64_t kUsableBps = 1000000;
// The longest a closed socket may take to be disposed of: that, then the
// inactivity watchdog's 60 s on a network gone quiet and the close
// exchange's 3 s, with room to spare.
constexpr uint64_t kEndBoundMs = kCloseBoundMs + 70000;
// Quiet long enough for every deadline of a child: the set-up bound's
// 50 s, the watchdog's 60 s, the close exchange's 3 s, with room.
constexpr uint64_t kSilenceMs = 200000;
// Heap a run may hold beyond the sessions' receive budgets: records,
// sender queues, tables.
constexpr uint64_t kHeapSlack = 48ULL << 20;
// Runs of one timer at one instant, over all rounds (datagrams delivered
// between rounds may arm a timer for the current tick again): far more
// than any exchange asks for.
constexpr uint32_t kRunsPerInstant = 1000;
// A pooled receive buffer and its record, at the largest datagram.
constexpr uint64_t kOneBuffer = sizeof(cmn_dg) + 16384;
// A retried client has come up or ended this long after its connect: the
// set-up bound, with room for the watchdog's run.
inline uint64_t retry_bound_ms() { return qio_deadline_ms(QIO_SETUP_BOUND_MS) + 1000; }
// The session of an attempt a retry gives up hears of it at once and ends
// (one that was up, through its close exchange), with room.
constexpr uint64_t kToldMs = QIO_CLOSE_DEADLINE_MS + 1000;

class Net {
 public:
  explicit Net(const Conf& conf) : conf_(conf), m_((init_once(), qio_global_mgr())) {
    // Every input starts at the same time (the previous one left no timer).
    tv_mutex_acquire(&m_->timer_mutex);
    tv_timers_fini(&m_->timers);
    tv_timers_init(&m_->timers, kStartMs);
    tv_mutex_release(&m_->timer_mutex);
    set_clock(kStartMs);
#ifdef QUIB_NET_HEAP
    heap0_ = __sanitizer_get_current_allocated_bytes();
#endif
    l_ = make_socket(true);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (l_ == nullptr || qio_bind(l_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || qio_listen(l_) != 0)
      abort();
    unsigned len = sizeof la_;
    qio_getname(l_, reinterpret_cast<sockaddr*>(&la_), &len);
    c_ = make_socket(false);
    if (c_ == nullptr) abort();
    // A bound client keeps its port when it connects again.
    if (conf_.bind_client && qio_bind(c_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) abort();
    qio_connect(c_, reinterpret_cast<const sockaddr*>(&la_), sizeof(sockaddr_in));
    len = sizeof ca_;
    qio_getname(c_, reinterpret_cast<sockaddr*>(&ca_), &len);
    auto* x = reinterpret_cast<sockaddr_in*>(&xa_);
    x->sin_family = AF_INET;
    x->sin_port = htons(9);
    x->sin_addr.s_addr = htonl(0x7F000002);
  }

  ~Net() { finish(false); }

  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  qio_sock* socket_of(Side s) const { return s == kClient ? c_ : sv_; }
  qio_sock* client() const { return c_; }
  qio_sock* server() const { return sv_; }
  qio_sock* listener() const { return l_; }
  bool sealed() const { return conf_.dtls; }
  // Datagrams the library sent so far (sealed), for seeds.
  const std::vector<Packet>& sent() const { return sent_; }
  void keep_sent(bool on) { keep_sent_ = on; }

  // Moves the clock up to ms later, firing timers and delivering what is
  // in flight at each step (unless the network is cut).
  void advance(uint64_t ms) {
    const uint64_t end = now() + ms;
    for (Packet& p : late_) flight_.push_back(std::move(p));
    late_.clear();
    for (int guard = 0; guard < 200000; ++guard) {
      closes_due();
      if (retry_.pending && !retry_.on_read && now() >= retry_.at) reconnect();
      route();
      fire();
      // The receive thread frees what may go between its waits: an ended
      // child so gives its peer's address back to the listener.
      dispose_ready();
      check_retry();
      if (now() >= end) return;  // what the last timers sent stays in flight
      uint64_t next = end;
      // A timer that the round's callbacks armed for now or earlier runs
      // in the next round at the same instant, as the send thread's next
      // pass would take it: timers that keep arming each other so run up
      // to the bound of runs at one instant.
      bool due = false;
      tv_mutex_acquire(&m_->timer_mutex);
      if (tv_timer* t = tv_timers_next(&m_->timers)) {
        due = t->expiry <= now();
        next = std::min(end, std::max(t->expiry, now() + 1));
      }
      tv_mutex_release(&m_->timer_mutex);
      for (uint64_t at : close_at_)
        if (at > now()) next = std::min(next, at);
      if (retry_.pending && !retry_.on_read && retry_.at > now()) next = std::min(next, retry_.at);
      if ((flight_.empty() || cut_) && !due) set_clock(next);
    }
  }

  // The application of side s closes its socket ms from now, when the
  // clock gets there (in a later advance).
  void close_after(Side s, uint64_t ms) {
    if (!closed_[s]) close_at_[s] = now() + ms;
  }

  // Everything side s sends from now on is lost, or no longer (a network
  // that fails one way).
  void lose_from(Side s, bool on) { lost_from_[s] = on; }
  bool losing_from(Side s) const { return lost_from_[s]; }

  // The application stops accepting: the listener's children wait on its
  // accept list.
  void stop_accepting() {
    accepting_ = false;
    calm_ = false;
  }

  // The application closes the listener (its children not accepted yet
  // are closed with it).
  void close_listener() {
    if (l_ == nullptr || listener_closed_) return;
    if (debug()) fprintf(stderr, "quib_net: %llu the listener closes\n", (unsigned long long)now());
    listener_closed_ = true;
    calm_ = false;
    qio_close(l_);
  }

  // Runs the clock on for ms in steps of `step`, the network as the input
  // left it (pending drops and alterations apply), both applications
  // reading after each step: past every deadline, a session set up or
  // not must have ended or be moving.
  void run_on(uint64_t ms, uint64_t step) {
    for (uint64_t t = 0; t < ms; t += step) {
      advance(step);
      read(kClient);
      read(kServer);
    }
  }

  // Up to ms until the client and the accepted server session can both
  // move data; false when they never could.
  bool establish(uint64_t ms = 20000) {
    for (uint64_t waited = 0; waited <= ms; waited += 10) {
      if (ready(c_) && ready(sv_)) return true;
      advance(10);
    }
    return false;
  }

  // Runs the operations of the input:
  //   0 n        advance (n+1)*8 ms
  //   1 s n n    the application of side s&1 writes n bytes (at most 64 KiB)
  //   2 s        the application of side s&1 reads all it can
  //   3 t n      drop the next n%8+1 datagrams sent whose type byte is t
  //              (t 0: any type); so for the t of 4, 5, 6, 8, 10:
  //   4 t        duplicate the next datagram sent
  //   5 t        hold the next datagram sent back until the next advance
  //   6 t o x    xor its byte o with x
  //   7 f n ...  a datagram of n bytes to the server (f&1) or the client
  //              side, from the peer (f&2 clear) or a third party; f&4
  //              stamps the session-id byte of the socket it reaches
  //   8 t        send the next datagram back to its sender
  //   9 k        the k-th datagram sent so far, again
  //   10 t n     the next datagram, then n%64+1 copies of it, each with
  //              its block number one higher (a flood of data beyond what
  //              was sent)
  //   11         cut or mend the network
  //   12 s       the application of side s&1 closes its socket
  //   12|16 f n n  (Conf::retries) the client's application connects
  //              again, non-blocking, to the listener (f&1: to a host that
  //              does not answer): at once (n 0), or when the clock gets n
  //              ms from now; f&2: at the first datagram the client reads
  //              from then on, between its read and its dispatch (f&4:
  //              and the send thread's round at that instant runs before
  //              the dispatch, sending what the retry started)
  //   13 ...     a rate request on side s (option 6)
  // Other codes are handed to `extra` (target-specific operations).
  template <class Extra>
  void run(Input& in, Extra extra) {
    while (in.more()) {
      const uint8_t op = in.u8();
      switch (op % 16) {
        case 0: advance((in.u8() + 1u) * 8u); break;
        case 1: {
          Side s = static_cast<Side>(in.u8() & 1);
          write(s, in.u16());
          break;
        }
        case 2: read(static_cast<Side>(in.u8() & 1)); break;
        case 3: {
          const uint8_t t = in.u8();
          actions_.push_back(Action{3, t, static_cast<uint8_t>(in.u8() % 8 + 1), 0});
          break;
        }
        case 4:
        case 5:
        case 8: actions_.push_back(Action{static_cast<uint8_t>(op % 16), in.u8(), 0, 0}); break;
        case 6: {
          const uint8_t t = in.u8(), o = in.u8();
          actions_.push_back(Action{6, t, o, in.u8()});
          break;
        }
        case 7: {
          const uint8_t f = in.u8();
          std::vector<uint8_t> b = in.bytes(in.u8());
          qio_sock* s = receiver(static_cast<Side>(f & 1), f & 2);
          if ((f & 4) && b.size() >= 2 && s) b[1] = s->pp.sessid;
          inject(static_cast<Side>(f & 1), b, f & 2);
          break;
        }
        case 9: {
          const uint8_t k = in.u8();
          if (!sent_.empty()) flight_.push_back(sent_[k % sent_.size()]);
          break;
        }
        case 10: {
          const uint8_t t = in.u8();
          actions_.push_back(Action{10, t, static_cast<uint8_t>(in.u8() % 64 + 1), 0});
          break;
        }
        case 11: cut_ = !cut_; break;
        case 12: {
          const uint8_t a = in.u8();
          if ((op & 16) && conf_.retries)
            reconnect_at(a, in.u16());
          else
            close(static_cast<Side>(a & 1));
          break;
        }
        case 13: {
          Side s = static_cast<Side>(in.u8() & 1);
          quib_rate_req r{in.u8() & 7u, in.u8() % 3u, 0, 0, in.u8() % 2u + 1};
          r.target = static_cast<uint64_t>(in.u32()) << (in.u8() % 33);
          r.min = static_cast<uint64_t>(in.u32()) << (in.u8() % 33);
          if (qio_sock* k = socket_of(s)) {
            ++requests_[s];
            qio_setsockopt(k, QIO_SOL_QUIB, QIO_OPT_RATE, &r, sizeof r);
          }
          break;
        }
        default: extra(op, in); break;
      }
      // Anything but the applications' writes, reads and connects changes
      // what a retry meets.
      if (op % 16 > 2 && op % 16 != 12) calm_ = false;
      collect();
      check_heap();
    }
  }

  // A datagram of the input's own to side s, in the peer's name or a
  // third party's.
  void inject(Side s, const std::vector<uint8_t>& bytes, bool third_party) {
    if (third_party) {
      deliver(Packet{s, bytes, ca_}, xa_);
      return;
    }
    forged(s);
    deliver(Packet{s, bytes, ca_}, s == kClient ? la_ : ca_);
  }

  // Rate requests (option 6) the application of side s made.
  uint32_t requests(Side s) const { return requests_[s]; }

  // The application of side s writes n bytes of its stream.
  void write(Side s, size_t n) {
    qio_sock* k = socket_of(s);
    if (k == nullptr || closed_[s] || n == 0) return;
    std::vector<uint8_t> buf(n);
    for (size_t i = 0; i < n; ++i) buf[i] = pattern(s, wrote_[s] + i);
    int r = qio_send(k, buf.data(), static_cast<int>(n));
    if (r > 0) wrote_[s] += static_cast<uint64_t>(r);
  }

  // The application of side s reads all it can; every byte must be the
  // peer's.
  void read(Side s) {
    if (s == kServer) read_given_up();
    qio_sock* k = socket_of(s);
    if (k == nullptr || closed_[s]) return;
    const Side from = s == kClient ? kServer : kClient;
    uint8_t buf[16384];
    for (;;) {
      int r = qio_recv(k, buf, sizeof buf);
      if (r <= 0) return;
      for (int i = 0; i < r; ++i) {
        if (buf[i] != pattern(from, read_[s] + static_cast<uint64_t>(i)) && !tainted_[s])
          violation(conf_.dtls ? "unsealed data read on a DTLS socket" : "stream integrity");
      }
      read_[s] += static_cast<uint64_t>(r);
      if (read_[s] > wrote_[from] && !tainted_[s]) violation("read more than the peer wrote");
    }
  }

  // The server's application reads the sessions of given-up attempts it
  // accepted, and closes each once it has ended. What one reads is a
  // stream the client wrote in an earlier attempt.
  void read_given_up() {
    uint8_t buf[16384];
    for (GivenUp& g : given_up_) {
      while (!g.closed) {
        const int r = qio_recv(g.s, buf, sizeof buf);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (r <= 0) {
          g.closed = true;
          qio_close(g.s);
          break;
        }
        if (g.ours && !tainted_[kServer]) {
          for (int i = 0; i < r; ++i)
            if (buf[i] != pattern(kClient, g.read + static_cast<uint64_t>(i)))
              violation(conf_.dtls ? "unsealed data read on a DTLS socket" : "stream integrity");
          if (g.read + static_cast<uint64_t>(r) > given_up_wrote_) violation("read more than the peer wrote");
        }
        g.read += static_cast<uint64_t>(r);
      }
    }
  }

  void close(Side s) {
    close_at_[s] = 0;
    qio_sock* k = socket_of(s);
    if (k == nullptr || closed_[s]) return;
    if (s == kServer) calm_ = false;
    if (debug())
      fprintf(stderr, "quib_net: %llu the %s closes\n", (unsigned long long)now(),
              s == kClient ? "client" : "server");
    closed_[s] = true;
    qio_close(k);
  }

  // The client's application connects again (operation 12|16, `how` as
  // there): at once, or once the clock is ms from now.
  void reconnect_at(uint8_t how, uint16_t ms) {
    retry_ = Retry{true, (how & 1) != 0, (how & 2) != 0, (how & 4) != 0, now() + ms};
    if (ms == 0 && !retry_.on_read) reconnect();
  }

  // The client's application connects again, non-blocking. A refused call
  // changes nothing. A new attempt moves an unbound client to a new port
  // (the kernel closes the old one: what is in flight to it is lost, what
  // left it still arrives from it), leaves what the server side holds of
  // the given-up attempt to end on its own, and starts the client's stream
  // afresh.
  void reconnect() {
    const bool dead_host = retry_.dead_host;
    retry_.pending = false;
    qio_sock* k = c_;
    if (k == nullptr || closed_[kClient] || finished_) return;
    // An action still pending may take the retry's notice to the old
    // server (reflect, drop, hold it): then the network did something.
    const bool quiet = actions_.empty() && late_.empty();
    const uint32_t attempt = __atomic_load_n(&k->attempt, __ATOMIC_ACQUIRE);
    const bool under_way = !qio_flag_test(k, QIO_F_ENDED);
    sockaddr_storage old_port{};
    unsigned len = sizeof old_port;
    qio_getname(k, reinterpret_cast<sockaddr*>(&old_port), &len);
    errno = 0;
    const int r =
        qio_connect(k, reinterpret_cast<const sockaddr*>(dead_host ? &xa_ : &la_), sizeof(sockaddr_in));
    const int e = errno;
    const bool started = __atomic_load_n(&k->attempt, __ATOMIC_ACQUIRE) != attempt;
    if (debug())
      fprintf(stderr, "quib_net: %llu the client connects again to %s: %d (%s)%s\n",
              (unsigned long long)now(), dead_host ? "a host that does not answer" : "the listener", r,
              strerror(e), started ? "" : ", nothing changed");
    if (!started) return;
    // The given-up attempt's session on the server side, if it has one,
    // hears of the retry (a bound client's address may still name a
    // session of an attempt before).
    told_.clear();
    if (under_way && l_ != nullptr && l_->children)
      if (qio_sock* old = qio_get_child(l_->children, &ca_))
        if (!qio_flag_test(old, QIO_F_ENDED) && stale_.count(old) == 0) told_.insert(old);
    ports_.push_back(Port{old_port, ca_});
    if (!conf_.bind_client) {
      closed_ports_.push_back(ca_);
      ca_ = moved_client_address();
    }
    notices();
    // The server side's sessions so far belong to attempts given up.
    if (l_ != nullptr && l_->children)
      qio_for_each_child(
          l_->children,
          [](qio_sock* c, void* arg) { static_cast<std::unordered_set<const qio_sock*>*>(arg)->insert(c); },
          &stale_);
    if (sv_ != nullptr) {
      stale_.insert(sv_);
      given_up_.push_back(GivenUp{sv_, read_[kServer], closed_[kServer], true});
      sv_ = nullptr;
    }
    closed_[kServer] = false;
    given_up_wrote_ = std::max(given_up_wrote_, wrote_[kClient]);
    wrote_[kClient] = read_[kClient] = wrote_[kServer] = read_[kServer] = 0;
    dead_host_ = dead_host;
    // A call that failed outright leaves nothing under way to check.
    retried_ = r == 0 || e == EINPROGRESS;
    retried_at_ = now();
    came_up_ = false;
    calm_ = quiet && actions_.empty() && late_.empty() && !cut_ && !lost_from_[kClient] &&
            !lost_from_[kServer] && accepting_ && !listener_closed_ && requests_[kClient] == 0;
    collect();
  }

  // Closes everything and lets the clock run: every socket must be
  // disposable within the end bound, with the network working or cut.
  void finish(bool cut) {
    if (finished_) return;
    finished_ = true;
    cut_ = cut;
    actions_.clear();
    close_at_[kClient] = close_at_[kServer] = 0;
    retry_.pending = false;
    lost_from_[kClient] = lost_from_[kServer] = false;
    // The client closes first while the server's application still reads:
    // with both directions at usable rates the client's session must end
    // on its own; a rate brought near 0 (by an application or a forged
    // update), or a stream a forger wrote into (no sealing), may hold it
    // until the network goes quiet and the deadlines end it.
    close(kClient);
    for (uint64_t t = 0; t <= kEndBoundMs && c_ != nullptr; t += 500) {
      if (t == kCloseBoundMs && (crawling() || tainted_[kClient] || tainted_[kServer])) cut_ = true;
      advance(500);
      read(kServer);
      dispose_ready();
    }
    if (c_ != nullptr) {
      dump(c_);
      dump(sv_);
      violation("a closed client session left undisposable after its deadlines");
    }
    if (conf_.free_unheld && !listener_closed_) check_unheld_children();
    close(kServer);
    for (GivenUp& g : given_up_)
      if (!g.closed) {
        g.closed = true;
        qio_close(g.s);
      }
    close_listener();
    for (uint64_t t = 0; t <= kEndBoundMs && dispose_ready(); t += 500) advance(500);
    if (dispose_ready()) violation("socket left undisposable after its deadlines");
    actions_.clear();
    late_.clear();
    if (getenv("QUIB_NET_DEBUG"))
      fprintf(stderr, "quib_net: wrote %llu/%llu read %llu/%llu tainted %d/%d clock %llu\n",
              (unsigned long long)wrote_[0], (unsigned long long)wrote_[1], (unsigned long long)read_[0],
              (unsigned long long)read_[1], tainted_[0], tainted_[1], (unsigned long long)now());
    flight_.clear();
  }

  // The network cut past every deadline, the listener open: a child the
  // application accepted, or may still accept, is held; any other must be
  // gone, or it keeps its peer's entry in the table and its descriptors
  // until the listener closes.
  void check_unheld_children() {
    const bool was_cut = cut_;
    cut_ = true;
    advance(kSilenceMs);
    dispose_ready();
    cut_ = was_cut;
    // An accepted session of a given-up attempt has ended by now, and so
    // its application has closed it.
    read_given_up();
    for (const GivenUp& g : given_up_)
      if (!g.closed) {
        dump(g.s);
        violation("a session of a given-up connect attempt outlived its deadlines");
      }
    if (l_ == nullptr) return;
    std::vector<qio_sock*> children;
    // The table's mutex is held during the walk: look at each child after it.
    qio_for_each_child(
        l_->children, [](qio_sock* c, void* arg) { static_cast<std::vector<qio_sock*>*>(arg)->push_back(c); },
        &children);
    for (qio_sock* c : children) {
      tv_mutex_acquire(&l_->mutex);
      const bool held = qio_flag_test(c, QIO_F_ACCEPTED) || !qio_link_empty(&c->accept_link);
      tv_mutex_release(&l_->mutex);
      if (!held) {
        dump(c);
        violation("a child nobody holds outlived its deadlines");
      }
    }
  }

  // The applications' closes that are due.
  void closes_due() {
    for (Side s : {kClient, kServer})
      if (close_at_[s] != 0 && now() >= close_at_[s]) close(s);
  }

  // Whether either session was asked to move data slower than 1 Mbit/s.
  bool crawling() const {
    for (qio_sock* s : {c_, sv_}) {
      if (s == nullptr) continue;
      for (const quib_flow_params* p : {&s->tx.params, &s->rx.params})
        if (p->target < kUsableBps) return true;
      if (s->tx.rate < kUsableBps || s->rx.rate < kUsableBps) return true;
    }
    return false;
  }

  // QUIB_NET_DEBUG set: each datagram delivered, and what a socket waits
  // for when an invariant fails.
  static bool debug() {
    static const bool on = getenv("QUIB_NET_DEBUG") != nullptr;
    return on;
  }

  // What a socket waits for (QUIB_NET_DEBUG set), when an invariant fails.
  void dump(qio_sock* s) const {
    if (s == nullptr || !debug()) return;
    fprintf(
        stderr,
        "%s flags 0x%x refs %d hs %u close 0x%x | tx started %d done %d next %llu final %llu peer low %llu "
        "high %llu end %llu | rx low %llu high %llu end %llu done %d\n",
        s->prefix, (unsigned)qio_flags(s), s->refs, (unsigned)s->hs.state, (unsigned)s->close.flags,
        tx_started(&s->tx), s->tx.done, (unsigned long long)s->tx.next_blk,
        (unsigned long long)s->tx.final_blk, (unsigned long long)s->tx.peer_low,
        (unsigned long long)s->tx.peer_high, (unsigned long long)s->tx.peer_end,
        (unsigned long long)s->rx.low_mark, (unsigned long long)s->rx.high_mark,
        (unsigned long long)s->rx.end_mark, s->rx.done);
    fprintf(
        stderr, "  stream shut %u tx_next %llu tx_acked %llu | tx rate %llu target %llu min %llu sleep %u\n",
        (unsigned)s->stream.shut, (unsigned long long)s->stream.tx_next,
        (unsigned long long)s->stream.tx_acked, (unsigned long long)s->tx.rate,
        (unsigned long long)s->tx.params.target, (unsigned long long)s->tx.params.min, (unsigned)s->tx.sleep);
    for (qio_timer* t : {&s->connini.timer, &s->ctrl.timer, &s->dtls.tmr, &s->dtls.tkt_tmr,
                         &s->hs.retry_timer, &s->hs.rotate_timer, &s->rx.rex_timer, &s->rx.periodic_timer,
                         &s->close.timer, &s->stats_timer, &s->inactivity_timer, &s->tx.timer})
      if (t->name && qio_timer_armed(m_, t))
        fprintf(stderr, "  timer %s armed, due %llu (now %llu)\n", t->name,
                (unsigned long long)t->node.expiry, (unsigned long long)now());
  }

  static uint8_t pattern(Side s, uint64_t i) {
    return static_cast<uint8_t>(i * 131 + (i >> 9) * 7 + (s == kServer ? 0x5A : 0xA5));
  }

 private:
  uint64_t now() const { return g_clock_ms; }

  void set_clock(uint64_t t) {
    g_clock_ms = t;
    timeval tv;
    tv_time_getmonotime(&tv);
    __atomic_store_n(&m_->cycle_usec,
                     static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec),
                     __ATOMIC_RELEASE);
    __atomic_store_n(&m_->cycle_tick, t, __ATOMIC_RELEASE);
  }

  qio_sock* make_socket(bool server) {
    qio_sock* s = qio_socket(AF_INET, SOCK_STREAM, 6);
    if (s == nullptr) return nullptr;
    qio_fcntl(s, F_SETFL, O_NONBLOCK);
    if (conf_.dgram_size) qio_setsockopt(s, QIO_SOL_QUIB, QIO_OPT_DGRAM_SIZE, &conf_.dgram_size, 4);
    if (conf_.dtls) {
      uint32_t aes128 = 1;
      qio_setsockopt(s, QIO_SOL_QUIB, QIO_OPT_CIPHER, &aes128, sizeof aes128);
      int on = 1;
      qio_setsockopt(s, QIO_SOL_QUIB, QIO_OPT_DTLS_ENABLED, &on, sizeof on);
      const Identity& id = identity();
      if (server) {
        qio_setopt_str(s, QIO_SOL_QUIB, QIO_OPT_DTLS_CERTIFICATE, id.cert.c_str());
        qio_setopt_str(s, QIO_SOL_QUIB, QIO_OPT_DTLS_KEY, id.key.c_str());
      } else {
        qio_setopt_str(s, QIO_SOL_QUIB, QIO_OPT_DTLS_CA, id.cert.c_str());
      }
    }
    return s;
  }

  // Both directions started, the negotiated rates applied.
  static bool ready(qio_sock* s) {
    return s && __atomic_load_n(&s->io_ready, __ATOMIC_ACQUIRE) && tx_started(&s->tx) && rx_started(&s->rx) &&
           (s->state & QIO_S_RATES_APPLIED);
  }

  // The socket a datagram to side s reaches, from the peer or a third
  // party: on the server side the listener's child for that address, else
  // the accepted session.
  qio_sock* receiver(Side s, bool third_party) const {
    if (s == kClient || l_ == nullptr || l_->children == nullptr) return socket_of(s);
    if (qio_sock* c = qio_get_child(l_->children, third_party ? &xa_ : &ca_)) return c;
    return sv_;
  }

  // A datagram forged in the peer's name reached side s: without DTLS it
  // may change the stream (a DTLS socket never takes data unsealed).
  void forged(Side s) {
    if (!conf_.dtls) tainted_[s] = true;
  }

  // One round of the send thread: every timer due now leaves the wheel,
  // then each runs, and what they queued goes into flight. The clock does
  // not move while they run, so a timer that its own run re-arms for that
  // instant or earlier is a send thread that would take it again and
  // again without end: a finding, as is one timer run more often at one
  // instant (over rounds, datagrams delivered in between) than any
  // exchange needs.
  void fire() {
    cmn_dg_list replies;
    cmn_dg_list_init(&replies);
    if (now() != runs_at_) {
      runs_at_ = now();
      runs_.clear();
    }
    std::vector<qio_timer*> due;
    while (qio_timer* t = mgr_timers_expire_at(m_, now())) due.push_back(t);
    for (qio_timer* t : due) {
      if (++runs_[t] > kRunsPerInstant)
        timer_spins(t, "ran more often at that instant than any exchange needs");
      // Re-armed for now by an earlier callback of the round: not its own doing.
      const uint64_t before = armed_at(t);
      mgr_run_timer(m_, t, &replies);
      const uint64_t after = armed_at(t);
      if (before > now() && after <= now()) {
        char why[96];
        snprintf(why, sizeof why, "re-armed itself for %llu ms, that instant or earlier",
                 (unsigned long long)after);
        timer_spins(t, why);
      }
    }
    collect();
  }

  // When t is due (all ones while idle).
  uint64_t armed_at(qio_timer* t) const {
    tv_mutex_acquire(&m_->timer_mutex);
    const uint64_t at = tv_timer_is_init(&t->node) ? UINT64_MAX : t->node.expiry;
    tv_mutex_release(&m_->timer_mutex);
    return at;
  }

  [[noreturn]] void timer_spins(const qio_timer* t, const char* why) const {
    fprintf(stderr, "quib_net: timer %s of socket %s ran at %llu ms (run %u at that instant) and %s\n",
            t->name ? t->name : "?", t->owner ? t->owner->prefix : "?", (unsigned long long)now(),
            runs_.count(t) ? runs_.at(t) : 0u, why);
    dump(t->owner);
    violation("a timer fires again and again at one instant, the clock standing still");
  }

  // Delivers everything in flight, and the answers it gets, unless the
  // network is cut; the readers get what their streams gathered and the
  // application accepts the server session as soon as it is there.
  void route() {
    collect();
    notices();
    if (cut_) flight_.clear();
    for (int guard = 0; guard < 4096 && !flight_.empty(); ++guard) {
      Packet p = std::move(flight_.front());
      flight_.pop_front();
      if (p.reflected)
        reflect(p);
      else
        deliver(p, p.to == kClient ? la_ : p.addr);
      collect();
    }
    std::vector<qio_sock*> readers = {c_, sv_};
    for (const GivenUp& g : given_up_) readers.push_back(g.s);
    for (qio_sock* s : readers)
      if (s && __atomic_load_n(&s->io_ready, __ATOMIC_ACQUIRE) && s->io.rx_batch &&
          stream_rx_pending(&s->stream))
        s->io.rx_batch(&s->io);
    // Once the client has retried, the application accepts every session:
    // those of given-up attempts too.
    while ((sv_ == nullptr || retried_) && l_ != nullptr && accepting_ && !listener_closed_ && !finished_) {
      qio_sock* k = qio_accept(l_, nullptr, nullptr);
      if (k == nullptr) break;
      qio_fcntl(k, F_SETFL, O_NONBLOCK);
      const bool ours = tv_sockaddr_cmp(&k->dest, &ca_) == 0 || port_closed(k->dest);
      if (sv_ == nullptr && stale_.count(k) == 0 && !port_closed(k->dest))
        sv_ = k;
      else
        given_up_.push_back(GivenUp{k, 0, false, ours});
    }
  }

  // The outbound queue, sealed, into flight.
  void collect() {
    for (;;) {
      tv_mutex_acquire(&m_->ref_mutex);
      cmn_dg* dg = cmn_dg_list_pop(&m_->outbound);
      tv_mutex_release(&m_->ref_mutex);
      if (dg == nullptr) return;
      auto* s = static_cast<qio_sock*>(dg->owner);
      // The send thread drops what was made for an earlier connect attempt,
      // and all but the abort of a cancelled socket.
      if (mgr_dg_may_leave(s, dg) && pprocess_out(&s->pp, dg) == 0) {
        Packet p{s == c_ ? kServer : kClient, std::vector<uint8_t>(dg->start, dg->wpos)};
        if (s == c_)
          p.addr = ca_;
        else if ((dg_flags(&s->dg) & DG_F_CHILD) || dg->addr.ss_family == 0)
          p.addr = s->dest;
        else
          p.addr = dg->addr;
        if (s != c_ || !dead_host_) emit(std::move(p));  // nobody answers at that host
      }
      cmn_dg_free(dg);
      mgr_unref(m_, s);
    }
  }

  // A datagram leaves for the network.
  void emit(Packet p) {
    if (keep_sent_ && sent_.size() < 4096) sent_.push_back(p);
    send(std::move(p));
  }

  // What a retry sent from the client's old port (its notice to a peer
  // that may hold the given-up attempt's session) went through the kernel
  // to the listener's socket: into flight, from the address the server
  // side knows that port by. Loopback delivers it during the send; one the
  // kernel delivers later is taken at a later route.
  void notices() {
    if (ports_.empty() || l_ == nullptr || l_->dg.fd < 0) return;
    kbuf_.resize(65536);
    for (int guard = 0; guard < 4096; ++guard) {
      sockaddr_storage from{};
      socklen_t fl = sizeof from;
      const ssize_t n = recvfrom(l_->dg.fd, kbuf_.data(), kbuf_.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        continue;
      }
      for (auto it = ports_.rbegin(); it != ports_.rend(); ++it)
        if (tv_sockaddr_cmp(&from, &it->real) == 0) {
          emit(Packet{kServer, std::vector<uint8_t>(kbuf_.data(), kbuf_.data() + n), it->label});
          break;
        }
    }
  }

  // An unbound client's address after its next retry: a port below the
  // kernel's ephemeral range, so no other socket's, and the same in every
  // run of the input (the kernel's choice is not).
  sockaddr_storage moved_client_address() {
    sockaddr_storage a = ca_;
    reinterpret_cast<sockaddr_in*>(&a)->sin_port = htons(static_cast<uint16_t>(1024 + moves_++ % 30000));
    return a;
  }

  // An address the client had before a retry moved it.
  bool port_closed(const sockaddr_storage& a) const {
    if (tv_sockaddr_cmp(&a, &ca_) == 0) return false;
    for (const sockaddr_storage& c : closed_ports_)
      if (tv_sockaddr_cmp(&a, &c) == 0) return true;
    return false;
  }

  // After a retry the client comes up, and not with a session of an
  // attempt it gave up, or ends within the set-up bound (unless its
  // application closed it: that has checks of its own).
  void check_retry() {
    if (!retried_ || c_ == nullptr || closed_[kClient]) return;
    const bool ended = qio_flag_test(c_, QIO_F_ENDED);
    const bool up = connini_duplex(&c_->connini);
    if (up) came_up_ = true;
    if (!up && !ended && now() > retried_at_ + retry_bound_ms()) {
      dump(c_);
      violation("a retried connect neither came up nor ended within the set-up bound");
    }
    // Whatever of the given-up attempt is still on its way, a retry to the
    // listener over a network that has done nothing else since comes up.
    if (calm_ && !dead_host_ && !came_up_ && ended) {
      dump(c_);
      violation("a retried connect failed on a network that lost, held and added nothing");
    }
    if (calm_ && now() >= retried_at_ + kToldMs) {
      for (const qio_sock* old : told_)
        if (!qio_flag_test(old, QIO_F_ENDED)) {
          dump(const_cast<qio_sock*>(old));
          violation("the session of the attempt a retry gave up outlived it on a network that lost nothing");
        }
      told_.clear();
    }
    // The child the listener keeps for the client's address is the only
    // server session that reaches it.
    if (up && !ended && !tainted_[kClient] && l_ != nullptr && l_->children) {
      qio_sock* peer = qio_get_child(l_->children, &ca_);
      if (peer != nullptr && stale_.count(peer) != 0) {
        dump(c_);
        dump(peer);
        violation("a retried connect came up with a session of the attempt it gave up");
      }
    }
  }

  // A datagram the library sent goes into flight, unless the first
  // pending action for its type changes that.
  void send(Packet p) {
    if (lost_from_[p.to == kClient ? kServer : kClient]) return;
    auto it = actions_.begin();
    while (it != actions_.end() && it->type != 0 && (p.bytes.empty() || it->type != p.bytes[0])) ++it;
    if (it == actions_.end()) {
      flight_.push_back(std::move(p));
      return;
    }
    Action a = *it;
    actions_.erase(it);
    switch (a.op) {
      case 3:
        if (a.a > 1) actions_.push_back(Action{3, a.type, static_cast<uint8_t>(a.a - 1), 0});
        break;
      case 4:
        flight_.push_back(p);
        flight_.push_back(std::move(p));
        break;
      case 5: late_.push_back(std::move(p)); break;
      case 6:
        if (!p.bytes.empty() && a.b != 0) {
          p.bytes[a.a % p.bytes.size()] ^= a.b;
          forged(p.to);
        }
        flight_.push_back(std::move(p));
        break;
      case 8:
        p.to = p.to == kClient ? kServer : kClient;
        p.reflected = true;
        flight_.push_back(std::move(p));
        break;
      case 10:
        flight_.push_back(p);
        if (p.bytes.size() >= 8) {
          forged(p.to);
          const uint32_t b = cmn_get_u32(p.bytes.data() + 4);
          for (uint32_t k = 1; k <= a.a; ++k) {
            cmn_put_u32(p.bytes.data() + 4, b + k);
            flight_.push_back(p);
          }
        }
        break;
      default: break;
    }
  }

  // A datagram back at the side that sealed it: it must not open there.
  void reflect(const Packet& p) {
    const Side back = p.to;
    qio_sock* s = back == kClient ? c_ : sv_;
    if (conf_.dtls && s && p.bytes.size() >= 1 && !quib_pkt_is_dtls(p.bytes[0]) &&
        qio_flag_test(s, QIO_F_ENCRYPTED)) {
      tv_mutex_acquire(&s->mutex);
      cmn_dg* dg = cmn_dg_alloc(s, 0, 0);
      bool opened = false;
      if (dg && p.bytes.size() <= static_cast<size_t>(dg->end - dg->start)) {
        cmn_dg_put(dg, p.bytes.data(), static_cast<uint32_t>(p.bytes.size()));
        opened = pprocess_in(&s->pp, dg) == 0;
      }
      cmn_dg_free(dg);
      tv_mutex_release(&s->mutex);
      // A client still opens counters of its own range until the server's
      // first datagram shows the peer counts from the server's base (a peer
      // may count both directions from 0).
      const bool strict = back == kServer || (s->pp.sec && s->pp.sec->peer_high);
      if (opened && strict) violation("a sealed datagram opened at its own sender");
      return;
    }
    forged(back);
    deliver(p, back == kClient ? la_ : ca_);
  }

  // The receive thread's handling of one datagram.
  void deliver(const Packet& p, const sockaddr_storage& from) {
    qio_sock* s = p.to == kClient ? c_ : l_;
    if (s == nullptr) return;
    const bool lost = p.to == kClient && port_closed(p.addr);
    if (debug() && !p.bytes.empty()) {
      const char* how = "";
      if (lost)
        how = " to a port the client closed";
      else if (p.to == kServer && port_closed(from))
        how = " from the client's earlier port";
      else if (tv_sockaddr_cmp(&from, p.to == kClient ? &la_ : &ca_) != 0)
        how = " from a third party";
      fprintf(stderr, "quib_net: %llu %s '%c' (%zu bytes)%s\n", (unsigned long long)now(),
              p.to == kClient ? "to client" : "to server",
              p.bytes[0] >= 0x20 && p.bytes[0] < 0x7f ? p.bytes[0] : '?', p.bytes.size(), how);
    }
    if (lost) return;
    // The kernel gives a connected UDP socket only its peer's datagrams.
    if ((dg_flags(&s->dg) & DG_F_CONNECTED) && tv_sockaddr_cmp(&from, &s->dg.peer) != 0) return;
    cmn_dg* dg = quibfuzz::read(s, p.bytes.data(), p.bytes.size(), from);
    if (dg == nullptr) return;
    // The application may connect again while the receive thread holds a
    // datagram it has read for the attempt before.
    if (s == c_ && retry_.pending && retry_.on_read && now() >= retry_.at) {
      const bool send_first = retry_.send_first;
      reconnect();
      if (send_first) fire();
    }
    quibfuzz::dispatch_read(s, dg, [this](cmn_dg_list* replies) { mgr_queue_replies(m_, replies); });
  }

  // Disposes of every socket the rule allows (children before their
  // listener); true while any socket is left.
  bool dispose_ready() {
    for (bool any = true; any;) {
      any = false;
      tv_mutex_acquire(&m_->list_mutex);
      for (qio_link* head : {&m_->inactive, &m_->active, &m_->dispose}) {
        for (qio_link* l = head->next; l != head;) {
          qio_link* next = l->next;
          qio_sock* s = qio_sock_of_mgr_link(l);
          if (qio_can_dispose(s)) {
            forget(s);
            if (s->on_list == QIO_LIST_ACTIVE) --m_->active_count;
            qio_link_remove(&s->mgr_link);
            s->on_list = QIO_LIST_NONE;
            qio_dispose(&s);
            any = true;
          }
          l = next;
        }
      }
      tv_mutex_release(&m_->list_mutex);
    }
    tv_mutex_acquire(&m_->list_mutex);
    bool left =
        !qio_link_empty(&m_->inactive) || !qio_link_empty(&m_->active) || !qio_link_empty(&m_->dispose);
    tv_mutex_release(&m_->list_mutex);
    return left;
  }

  void forget(qio_sock* s) {
    if (s == c_) c_ = nullptr;
    if (s == sv_) sv_ = nullptr;
    if (s == l_) l_ = nullptr;
    stale_.erase(s);
    told_.erase(s);
    given_up_.erase(
        std::remove_if(given_up_.begin(), given_up_.end(), [s](const GivenUp& g) { return g.s == s; }),
        given_up_.end());
  }

  // A receive window keeps at most its budget (and the one buffer its
  // reader waits for); the heap as a whole grows by no more than the
  // budgets and the records.
  void check_heap() {
    std::vector<qio_sock*> sessions = {c_, sv_};
    for (const GivenUp& g : given_up_) sessions.push_back(g.s);
    for (qio_sock* s : sessions) {
      if (s == nullptr) continue;
      tv_mutex_acquire(&s->stream.mutex);
      const bool over = s->stream.rx_held > s->stream.rx_budget + kOneBuffer;
      tv_mutex_release(&s->stream.mutex);
      if (over) violation("a receive window holds more than its budget");
    }
#ifdef QUIB_NET_HEAP
    uint64_t budget = kHeapSlack;
    for (qio_sock* s : sessions)
      if (s) budget += s->stream.rx_budget;
    const uint64_t held = __sanitizer_get_current_allocated_bytes();
    if (held > heap0_ && held - heap0_ > budget) violation("memory beyond the sessions' budgets");
#endif
  }

  Conf conf_;
  qio_mgr* m_;
  qio_sock* l_ = nullptr;
  qio_sock* c_ = nullptr;
  qio_sock* sv_ = nullptr;
  sockaddr_storage la_{}, ca_{}, xa_{};
  std::deque<Packet> flight_;
  std::vector<Packet> late_;
  std::deque<Action> actions_;
  std::vector<Packet> sent_;
  bool keep_sent_ = false;
  bool cut_ = false;
  bool finished_ = false;
  bool closed_[2] = {false, false};
  uint64_t close_at_[2] = {0, 0};  // close_after's moment (0: none)
  bool accepting_ = true;
  bool lost_from_[2] = {false, false};
  bool listener_closed_ = false;
  bool tainted_[2] = {false, false};
  uint64_t wrote_[2] = {0, 0};
  uint64_t read_[2] = {0, 0};
  uint32_t requests_[2] = {0, 0};
  uint64_t heap0_ = 0;
  // Runs of each timer record at the instant runs_at_.
  uint64_t runs_at_ = 0;
  std::unordered_map<const qio_timer*, uint32_t> runs_;
  // The client's retry that the input asked for and that is not made yet:
  // to a host that does not answer, at the first read from `at` on (the
  // send thread's round first, then that read's dispatch).
  struct Retry {
    bool pending = false, dead_host = false, on_read = false, send_first = false;
    uint64_t at = 0;
  } retry_;
  bool retried_ = false;  // a retry left a set-up under way
  uint64_t retried_at_ = 0;
  bool came_up_ = false;  // the client came up since
  // Since the retry nothing was lost, held, altered or added, the listener
  // accepts, and the applications only wrote and read; the client's
  // application asked for no rate of its own.
  bool calm_ = false;
  // The server session of the attempt the last retry gave up, while it
  // was under way: told of the retry, it has ended kToldMs after it.
  std::unordered_set<const qio_sock*> told_;
  bool dead_host_ = false;  // the client's attempt goes to a host that does not answer
  // A server session the application accepted that is not the current
  // attempt's: read until it ends, then closed. `ours`: its peer is the
  // client (at an address of any attempt).
  struct GivenUp {
    qio_sock* s;
    uint64_t read;
    bool closed, ours;
  };
  std::vector<GivenUp> given_up_;
  uint64_t given_up_wrote_ = 0;  // the most the client wrote in one given-up attempt
  // The server side's sessions when the client last retried.
  std::unordered_set<const qio_sock*> stale_;
  // The client's kernel ports before its retries, and the addresses the
  // server side knows them by; the addresses a retry moved it from.
  struct Port {
    sockaddr_storage real, label;
  };
  std::vector<Port> ports_;
  std::vector<sockaddr_storage> closed_ports_;
  uint32_t moves_ = 0;         // retries that moved the client
  std::vector<uint8_t> kbuf_;  // notices()'s receive buffer
};

// One input through the usual steps: the set-up its first byte picks (bit
// 0: 296-byte datagrams; bit 1: the network cut at the end; bit 2, with
// Conf::retries: the client bound before it connects), the session
// established first when `established` asks for it, `ready` on it, the
// operations (`extra` gets the codes Net::run leaves to the target),
// `after`, both applications reading what came, the end.
struct Hooks {
  void (*ready)(Net&) = nullptr;
  void (*extra)(Net&, uint8_t, Input&) = nullptr;
  void (*after)(Net&) = nullptr;
};
inline void fuzz_one(const uint8_t* data, size_t size, Conf conf, bool established, const Hooks& h = {}) {
  if (size < 1) return;
  conf.dgram_size = (data[0] & 1) ? 296 : 0;
  conf.bind_client = conf.retries && (data[0] & 4);
  Net net(conf);
  if (established && !net.establish()) violation("a clean network did not establish the session");
  if (h.ready) h.ready(net);
  Input in{data + 1, size - 1};
  net.run(in, [&](uint8_t op, Input& more) {
    if (h.extra) h.extra(net, op, more);
  });
  if (h.after) h.after(net);
  if (net.establish(2000)) {
    net.read(kClient);
    net.read(kServer);
  }
  net.finish(data[0] & 2);
}

// The operations that add datagram p (operation 7; nothing when longer
// than it takes).
inline std::vector<uint8_t> inject_op(const Packet& p) {
  if (p.bytes.size() > 255) return {};
  std::vector<uint8_t> op = {7, static_cast<uint8_t>(p.to == kServer ? 1 : 0),
                             static_cast<uint8_t>(p.bytes.size())};
  op.insert(op.end(), p.bytes.begin(), p.bytes.end());
  return op;
}

// Seeds from the library's own datagrams: when QUIB_NET_SEEDS names a
// folder, a clean session runs once and each kind of datagram it sent is
// written there as an input: the prefix, the operations `as_op` makes of
// the datagram, a wait and both applications reading.
template <class AsOp>
void write_seeds(const char* name, const Conf& conf, const std::vector<uint8_t>& prefix, AsOp as_op) {
  const char* dir = getenv("QUIB_NET_SEEDS");
  if (dir == nullptr) return;
  std::vector<Packet> seen;
  {
    Net net(conf);
    net.keep_sent(true);
    net.establish();
    net.write(kClient, 20000);
    net.write(kServer, 20000);
    net.advance(2000);
    net.read(kClient);
    net.read(kServer);
    net.close(kClient);
    net.advance(500);
    seen = net.sent();
  }
  bool kinds[256] = {};
  int n = 0;
  for (const Packet& p : seen) {
    if (p.bytes.empty() || kinds[p.bytes[0]]) continue;
    std::vector<uint8_t> op = as_op(p);
    if (op.empty()) continue;
    kinds[p.bytes[0]] = true;
    std::vector<uint8_t> in = prefix;
    in.insert(in.end(), op.begin(), op.end());
    in.insert(in.end(), {0, 100, 2, 0, 2, 1});
    std::string path = std::string(dir) + "/" + name + "-" + std::to_string(n++);
    if (FILE* f = fopen(path.c_str(), "wb")) {
      fwrite(in.data(), 1, in.size(), f);
      fclose(f);
    }
  }
  exit(0);
}

}  // namespace quibnet

#endif
