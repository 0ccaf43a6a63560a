// Two daemons joined by quib across a real link whose MTU drops under them:
// gateway X (TCP in, quib out) in one network namespace of the test's own,
// gateway Y (quib in, TCP out to a pattern server) in another, joined by a
// veth pair. Both ends of the link go from 1500 to a smaller MTU while a
// download (Y sends) or an upload (X sends) runs, IPv4 and IPv6, plain and
// DTLS: the kernel learns the smaller size and fragments what the session
// already cut, so the transfer completes byte-exact, as TCP does on the same
// link. A session idle across the drop answers with a large reply after it;
// a link of 1000 bytes, below all but the smallest probing sizes, still
// carries a download. When only the receiving end shrinks (segmented sends
// still cross, single full-size datagrams not), idle sessions that then
// download complete or end with the reason. Needs root (skipped without
// namespaces).
#include <gtest/gtest.h>

#include <endian.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "netns_test_util.h"
#include "quib_tunnel_test_util.h"

namespace {

using namespace tunnel_test;
using netns_test::NetnsPair;

constexpr std::uint16_t kXPort = 18090, kYPort = 18091, kServerPort = 18092;
constexpr const char* kSession = "session_buffer_size = \"256KB\"\nmax_transfer_size = \"64KB\"";

// Keys whose server certificate names Y's link addresses.
const quibio::gateway::test::TestPki& LinkPki() {
  static const quibio::gateway::test::TestPki pki("mtu",
                                                  "DNS:localhost,IP:127.0.0.1,IP:10.81.0.2,IP:fd81::2");
  return pki;
}
std::string LinkKeys(const std::string& who) {
  const auto& p = LinkPki();
  return fmt::format("tls_enabled = true\ncert_chain = \"{}\"\ncert_key = \"{}\"\nverify = \"{}\"\n",
                     p.Path(who + ".pem"), p.Path(who + ".key"), p.Path("ca.pem"));
}

bool SendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Reads up to n bytes, waiting at most `idle` for each piece; the count.
std::size_t ReadSome(int fd, char* p, std::size_t n, std::chrono::milliseconds idle) {
  pollfd q{fd, POLLIN, 0};
  if (::poll(&q, 1, static_cast<int>(idle.count())) <= 0) return 0;
  const ssize_t r = ::recv(fd, p, n, 0);
  return r > 0 ? static_cast<std::size_t>(r) : 0;
}

// TCP server on 127.0.0.1 of the namespace it is made in. A connection
// asks with one letter and a 64-bit length (big-endian): 'D' gets that
// many bytes of the pattern and the end of stream; 'U' sends that many,
// checked against the pattern, and gets '1' (all whole) or '0'.
class PatternServer {
 public:
  explicit PatternServer(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = Loopback(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error("pattern server cannot listen");
    acceptor_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++accepted_;
        std::lock_guard lock(mutex_);
        workers_.emplace_back([this, c] { Serve(c); });
      }
    });
  }
  ~PatternServer() {
    stop_ = true;
    acceptor_.join();
    ::close(fd_);
    std::lock_guard lock(mutex_);
    for (auto& w : workers_) w.join();
  }
  int accepted() const { return accepted_; }

 private:
  void Serve(int c) {
    char req[9];
    std::size_t got = 0;
    for (auto end = Clock::now() + 120s; got < sizeof req && !stop_ && Clock::now() < end;)
      got += ReadSome(c, req + got, sizeof req - got, 100ms);
    std::uint64_t len = 0;
    std::memcpy(&len, req + 1, 8);
    len = be64toh(len);
    std::vector<char> buf(64 * 1024), want(64 * 1024);
    if (got == sizeof req && req[0] == 'D') {
      for (std::uint64_t off = 0; off < len && !stop_;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), len - off));
        FillPattern(len, off, buf.data(), n);
        if (!SendAll(c, buf.data(), n)) break;
        off += n;
      }
      ::shutdown(c, SHUT_WR);
      // The client's end of stream, then close: no reset over unread bytes.
      for (auto end = Clock::now() + 120s; !stop_ && Clock::now() < end;) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 100) > 0 && ::recv(c, buf.data(), buf.size(), 0) <= 0) break;
      }
    } else if (got == sizeof req && req[0] == 'U') {
      std::uint64_t off = 0;
      bool whole = true;
      for (auto last = Clock::now(); off < len && !stop_ && Clock::now() - last < 60s;) {
        const std::size_t n = ReadSome(c, buf.data(), std::min<std::uint64_t>(buf.size(), len - off), 100ms);
        if (n == 0) continue;
        last = Clock::now();
        FillPattern(len, off, want.data(), n);
        whole = whole && std::memcmp(buf.data(), want.data(), n) == 0;
        off += n;
      }
      const char answer = whole && off == len ? '1' : '0';
      SendAll(c, &answer, 1);
      ::shutdown(c, SHUT_WR);
    }
    ::close(c);
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::list<std::thread> workers_;
};

// One request through X: a download of `bytes` checked against the pattern,
// or an upload of them that the server found whole. `progress` counts the
// bytes moved so far; ends when nothing moved for `idle`. With `before`, the
// connection waits for it (the session up and idle) before asking.
struct Moved {
  std::uint64_t bytes = 0;
  bool whole = false;
  bool ended = false;  // end of stream or reset before the end
};
Moved Request(char op, std::uint64_t bytes, std::chrono::milliseconds idle,
              std::atomic<std::uint64_t>* progress, const std::function<void()>& before = {}) {
  Moved m;
  const int fd = ConnectTcp(kXPort);
  if (fd < 0) return m;
  if (before) before();
  char req[9] = {op};
  const std::uint64_t be = htobe64(bytes);
  std::memcpy(req + 1, &be, 8);
  std::vector<char> buf(64 * 1024), want(64 * 1024);
  if (SendAll(fd, req, sizeof req) && op == 'D') {
    m.whole = true;
    for (auto last = Clock::now(); m.bytes < bytes && Clock::now() - last < idle;) {
      pollfd q{fd, POLLIN, 0};
      if (::poll(&q, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) {
        m.ended = true;
        break;
      }
      last = Clock::now();
      FillPattern(bytes, m.bytes, want.data(), static_cast<std::size_t>(n));
      m.whole = m.whole && std::memcmp(buf.data(), want.data(), static_cast<std::size_t>(n)) == 0;
      m.bytes += static_cast<std::uint64_t>(n);
      if (progress) *progress = m.bytes;
    }
    m.whole = m.whole && m.bytes == bytes;
  } else if (op == 'U') {
    bool sent = true;
    for (std::uint64_t off = 0; sent && off < bytes;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), bytes - off));
      FillPattern(bytes, off, buf.data(), n);
      sent = SendAll(fd, buf.data(), n);
      off += n;
      m.bytes = off;
      if (progress) *progress = off;
    }
    char answer = 0;
    m.whole = sent && ReadSome(fd, &answer, 1, idle) == 1 && answer == '1';
    m.ended = !m.whole;
  }
  ::close(fd);
  return m;
}

// X and Y on the two sides of a fresh link, the pattern server beside Y.
struct Tunnel {
  NetnsPair net;
  std::unique_ptr<PatternServer> server;
  std::unique_ptr<Daemon> y, x;
  std::unique_ptr<NetnsPair::Enter> in_x;  // the test's thread, from Start on
  // Starts them; false (with the reason in `why`) when the link or a
  // daemon is not there.
  bool Start(bool v6, bool dtls, std::string* why) {
    if (!net.Ok()) {
      *why = "no network namespaces here";
      return false;
    }
    const std::string y_addr = NetnsPair::Address('y', v6);
    {
      NetnsPair::Enter in_y(net, 'y');
      if (!in_y.Ok()) {
        *why = "cannot enter the namespace";
        return false;
      }
      server = std::make_unique<PatternServer>(kServerPort);
      y = std::make_unique<Daemon>(GeneralToml() +
                                   BridgeToml("y", {"quib", kYPort, dtls ? LinkKeys("server") : "", y_addr},
                                              "\"127.0.0.1\"", {"tcp", kServerPort, ""}, kSession));
    }
    in_x = std::make_unique<NetnsPair::Enter>(net, 'x');
    x = std::make_unique<Daemon>(GeneralToml() + BridgeToml("x", {"tcp", kXPort, ""}, "\"" + y_addr + "\"",
                                                            {"quib", kYPort, dtls ? LinkKeys("client") : ""},
                                                            kSession));
    if (!y->Ready() || !x->Ready()) {
      *why = "daemons not ready\n" + Output();
      return false;
    }
    return true;
  }
  std::string Output() const {
    return "--- X:\n" + (x ? x->Output() : "") + "\n--- Y:\n" + (y ? y->Output() : "");
  }
  ~Tunnel() {
    x.reset();
    in_x.reset();
    y.reset();
    server.reset();
  }
};

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct DropCase {
  const char* name;
  bool v6;
  bool dtls;
  char op;  // 'D' download (Y sends), 'U' upload (X sends)
  int mtu;
};
void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

// A tunnel on a fresh link for each case (skipped without namespaces).
class LinkTest : public ::testing::TestWithParam<DropCase> {
 protected:
  void SetUp() override {
    std::string why;
    if (t.Start(GetParam().v6, GetParam().dtls, &why)) return;
    if (!t.net.Ok()) GTEST_SKIP() << why;
    FAIL() << why;
  }
  Tunnel t;
};

class MtuDrop : public LinkTest {};

// 4 MiB move at 1500 bytes, then both ends of the link shrink; the rest
// moves in fragments of what was cut before, whole and in order.
TEST_P(MtuDrop, TheTransferCarriesOnByteExact) {
  const DropCase& c = GetParam();
  const std::uint64_t bytes = 48ULL << 20;
  std::atomic<std::uint64_t> progress{0};
  Moved m;
  std::thread client([&] { m = Request(c.op, bytes, 30s, &progress); });
  const auto start = Clock::now();
  while (progress < (4u << 20) && SecondsSince(start) < 60) std::this_thread::sleep_for(10ms);
  const std::uint64_t before = progress;
  ASSERT_TRUE(t.net.SetMtu(c.mtu));
  const auto dropped = Clock::now();
  client.join();
  RecordProperty("after_drop_s", fmt::format("{:.1f}", SecondsSince(dropped)));
  RecordProperty("moved", fmt::format("{} of {}", m.bytes, bytes));
  ASSERT_GE(before, 4u << 20) << "the transfer never got going\n" << t.Output();
  EXPECT_TRUE(m.whole) << m.bytes << " of " << bytes << " bytes, ended " << m.ended << "\n" << t.Output();
  EXPECT_EQ(CountOf(t.Output(), "Path no longer passes"), 0) << t.Output();
}

INSTANTIATE_TEST_SUITE_P(Links, MtuDrop,
                         ::testing::Values(DropCase{"V4PlainDownload1400", false, false, 'D', 1400},
                                           DropCase{"V4PlainDownload1280", false, false, 'D', 1280},
                                           DropCase{"V4PlainUpload1280", false, false, 'U', 1280},
                                           DropCase{"V4DtlsDownload1400", false, true, 'D', 1400},
                                           DropCase{"V4DtlsUpload1400", false, true, 'U', 1400},
                                           DropCase{"V6PlainDownload1280", true, false, 'D', 1280},
                                           DropCase{"V6PlainUpload1400", true, false, 'U', 1400},
                                           DropCase{"V6DtlsDownload1280", true, true, 'D', 1280},
                                           DropCase{"V6DtlsUpload1280", true, true, 'U', 1280},
                                           // Below all but the smallest probing sizes.
                                           DropCase{"V4PlainDownload1000", false, false, 'D', 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

class IdleAcrossDrop : public LinkTest {};

// A connection idle while the link shrinks: its first large reply after
// the drop comes whole (before: nothing, and a reset 8 s later).
TEST_P(IdleAcrossDrop, ItsNextLargeReplyComesWhole) {
  const DropCase& c = GetParam();
  bool dropped = false;
  const auto idle_then_drop = [&] {
    // The session is up once Y's side reached the server.
    for (auto end = Clock::now() + 20s; t.server->accepted() < 1 && Clock::now() < end;)
      std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(500ms);
    dropped = t.net.SetMtu(c.mtu);
    std::this_thread::sleep_for(2s);
  };
  const std::uint64_t bytes = 4ULL << 20;
  const Moved m = Request(c.op, bytes, 20s, nullptr, idle_then_drop);
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(m.whole) << m.bytes << " of " << bytes << " bytes, ended " << m.ended << "\n" << t.Output();
}

INSTANTIATE_TEST_SUITE_P(Links, IdleAcrossDrop,
                         ::testing::Values(DropCase{"V4Plain1280", false, false, 'D', 1280},
                                           DropCase{"V4Dtls1400", false, true, 'D', 1400},
                                           DropCase{"V6Plain1400", true, false, 'D', 1400},
                                           DropCase{"V6Dtls1280", true, true, 'D', 1280}),
                         [](const auto& info) { return std::string(info.param.name); });

class ReceivingEndDrop : public LinkTest {};

// Only X's end of the link shrinks to 1400 (a container's link, say),
// under sessions that are up and idle: the link still takes segmented
// sends of full-size datagrams, but no full-size datagram sent alone (a
// retransmission, the last of a burst). Then each session downloads: it
// completes byte-exact, or it ends (a reset reaching the client) within 60
// s with the reason logged; before, downloads stopped for good with
// nothing logged.
TEST_P(ReceivingEndDrop, EachDownloadCompletesOrEndsWithTheReason) {
  const DropCase& c = GetParam();
  constexpr int kSessions = 3;
  std::atomic<int> up{0};
  std::atomic<bool> dropped{false}, go{false};
  const auto wait_for_drop = [&] {
    ++up;
    while (!go) std::this_thread::sleep_for(10ms);
  };
  const std::uint64_t bytes = 8ULL << 20;
  std::vector<Moved> moved(kSessions);
  std::vector<std::thread> clients;
  for (int i = 0; i < kSessions; ++i)
    clients.emplace_back([&, i] { moved[i] = Request(c.op, bytes, 30s, nullptr, wait_for_drop); });
  // The sessions are up once Y's side reached the server for each.
  for (auto end = Clock::now() + 30s;
       (t.server->accepted() < kSessions || up < kSessions) && Clock::now() < end;)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(500ms);
  dropped = t.net.SetMtu(c.mtu, 'x');
  std::this_thread::sleep_for(1s);
  const auto asked = Clock::now();
  go = true;
  for (auto& th : clients) th.join();
  const double all = SecondsSince(asked);
  ASSERT_TRUE(dropped);
  RecordProperty("seconds", fmt::format("{:.1f}", all));
  int whole = 0;
  for (int i = 0; i < kSessions; ++i) {
    SCOPED_TRACE(i);
    if (moved[i].whole) {
      ++whole;
      continue;
    }
    EXPECT_TRUE(moved[i].ended) << moved[i].bytes << " of " << bytes << " bytes, stalled\n" << t.Output();
  }
  RecordProperty("whole", fmt::format("{} of {}", whole, kSessions));
  EXPECT_LT(all, 60.0);
  if (whole == kSessions) return;
  // The daemons write their logs out once a second.
  constexpr const char* kReason = "Path no longer passes 1492-byte datagrams sent one by one";
  for (auto end = Clock::now() + 10s; CountOf(t.Output(), kReason) == 0 && Clock::now() < end;)
    std::this_thread::sleep_for(100ms);
  EXPECT_GE(CountOf(t.Output(), kReason), 1) << t.Output();
}

INSTANTIATE_TEST_SUITE_P(Links, ReceivingEndDrop,
                         ::testing::Values(DropCase{"V4Plain1400", false, false, 'D', 1400},
                                           DropCase{"V6Dtls1400", true, true, 'D', 1400}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
