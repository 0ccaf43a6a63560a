// Two daemons joined by quib, as a black box: gateway X takes TCP (or UDP)
// on loopback and forwards over quib to gateway Y, which forwards to an
// echo server. Byte-exact bulk both ways, plain and with DTLS on both quib
// sides; TLS carried over the quib stream; UDP datagrams kept whole; a dead
// first forward host; the metrics of both daemons; deleting the bridge
// under traffic; 500 concurrent sessions past 1,024 descriptors.
// QUIBIO_TUNNEL_BYTES sets the bulk size (default 64M; 1G for the full run).
// QUIBIO_TUNNEL_VIA=tcp runs the same cases over a TCP tunnel, a baseline
// for telling a fault of the quib rows from one of the test.
#include <gtest/gtest.h>

#include <csignal>

#include "quib_tunnel_test_util.h"

namespace {

using namespace tunnel_test;

// Relay buffers small enough for many sessions under the sanitizers, large
// enough to keep a bulk exchange moving.
constexpr const char* kBulkSession = "session_buffer_size = \"1MB\"\nmax_transfer_size = \"256KB\"";
constexpr const char* kSmallSession = "session_buffer_size = \"64KB\"\nmax_transfer_size = \"16KB\"";

// X (`in` in, quib out) and Y (quib in, `out` out towards `target`).
struct Tunnel {
  std::uint16_t x_port = FreePort();
  std::uint16_t y_port = FreePort();
  std::uint16_t x_admin = FreePort();
  std::uint16_t y_admin = FreePort();
  std::unique_ptr<Daemon> y, x;

  struct Options {
    std::string in = "tcp", out = "tcp";
    std::string x_local_tls, x_forward_tls, y_local_tls;  // extra keys of those tables
    std::string x_hosts = "\"127.0.0.1\"";
    std::string session = kBulkSession;
    std::optional<std::uint16_t> via_port;  // X's quib peer when not Y itself (a proxy)
  };

  Tunnel(std::uint16_t target, const Options& o) {
    y = std::make_unique<Daemon>(GeneralToml(y_admin) + BridgeToml("y", {Via(), y_port, o.y_local_tls},
                                                                   "\"127.0.0.1\"", {o.out, target, ""},
                                                                   o.session));
    x = std::make_unique<Daemon>(
        GeneralToml(x_admin) + BridgeToml("x", {o.in, x_port, o.x_local_tls}, o.x_hosts,
                                          {Via(), o.via_port.value_or(y_port), o.x_forward_tls}, o.session));
  }
  bool Ready() { return y->Ready() && x->Ready(); }
  std::string Output() const { return "--- X:\n" + x->Output() + "\n--- Y:\n" + y->Output(); }
};

std::vector<std::string> Labels(const char* type, const char* direction) {
  return {fmt::format("type=\"{}\"", type), fmt::format("direction=\"{}\"", direction)};
}

// Waits until the bridge `name` of the daemon at `admin` has counted `bytes`
// in each of its four byte series; returns the last scrape.
std::string WaitBytesCounted(std::uint16_t admin, const std::string& name, std::uint64_t bytes) {
  std::string text;
  const std::string bridge = fmt::format("bridge=\"{}\"", name);
  for (auto end = Clock::now() + 60s; Clock::now() < end; std::this_thread::sleep_for(200ms)) {
    text = Scrape(admin);
    bool all = true;
    for (const char* type : {"downstream", "upstream"}) {
      for (const char* direction : {"snd", "rcv"}) {
        auto labels = Labels(type, direction);
        labels.push_back(bridge);
        const auto v = MetricValue(text, "quibio_gateway_bytes_observed", labels);
        all = all && v && static_cast<std::uint64_t>(*v) >= bytes;
      }
    }
    if (all) break;
  }
  return text;
}

class QuibTunnel : public ::testing::TestWithParam<bool> {};  // parameter: DTLS on both quib sides

TEST_P(QuibTunnel, RelaysBulkByteExactBothWaysAndBothDaemonsCountIt) {
  const bool dtls = GetParam();
  if (dtls && Via() != "quib") GTEST_SKIP() << "DTLS is a quib option";
  EchoServer echo;
  Tunnel::Options o;
  if (dtls) {
    o.x_forward_tls = Keys("client");
    o.y_local_tls = Keys("server");
  }
  Tunnel t(echo.port(), o);
  ASSERT_TRUE(t.Ready()) << t.Output();
  const std::uint64_t bytes = BulkBytes(64ull << 20);
  const auto start = Clock::now();
  const Transfer r = StreamEcho(t.x_port, bytes, dtls ? 2 : 1);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  RecordProperty("bytes", std::to_string(bytes));
  RecordProperty("seconds", fmt::format("{:.2f}", seconds));
  RecordProperty("mbit_each_way", fmt::format("{:.1f}", bytes * 8 / seconds / 1e6));
  EXPECT_TRUE(r.ok(bytes)) << "sent " << r.sent << " received " << r.received << " mismatch at "
                           << r.mismatch_at << (r.timed_out ? " (stalled)" : "") << "\n"
                           << t.Output();
  // Each daemon saw every byte in each of its four series (the readiness
  // probe adds none).
  for (const auto& [admin, name] : {std::pair{t.x_admin, "x"}, std::pair{t.y_admin, "y"}}) {
    const std::string text = WaitBytesCounted(admin, name, bytes);
    for (const char* type : {"downstream", "upstream"}) {
      for (const char* direction : {"snd", "rcv"}) {
        auto labels = Labels(type, direction);
        labels.push_back(fmt::format("bridge=\"{}\"", name));
        const auto v = MetricValue(text, "quibio_gateway_bytes_observed", labels);
        ASSERT_TRUE(v.has_value()) << name << " " << type << " " << direction << "\n" << text;
        EXPECT_EQ(static_cast<std::uint64_t>(*v), bytes) << name << " " << type << " " << direction;
      }
    }
  }
  if (dtls) {
    // The quib side of X's series carries the transport's label.
    EXPECT_NE(Scrape(t.x_admin).find("protocol=\"QUIB\""), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndDtls, QuibTunnel, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Dtls" : "Plain"; });

TEST(QuibTunnelDtls, DtlsSideRefusesAPeerWithoutDtls) {
  if (Via() != "quib") GTEST_SKIP() << "DTLS is a quib option";
  EchoServer echo;
  Tunnel::Options o;
  o.y_local_tls = Keys("server");  // X speaks plain quib to a DTLS-only lane
  o.session = kSmallSession;
  Tunnel t(echo.port(), o);
  ASSERT_TRUE(t.Ready()) << t.Output();
  const Transfer r = StreamEcho(t.x_port, 4096, 3, 15s);
  EXPECT_EQ(r.received, 0u) << t.Output();
  EXPECT_EQ(echo.accepted(), 0) << "a plain peer reached the server behind a DTLS lane";
}

// TLS 1.3 end to end over the quib stream: openssl s_client -> X (TLS lane,
// TLS client over quib with the forward keys) -> Y (plain quib lane) ->
// openssl s_server, which demands a client certificate. A server whose
// certificate no configured CA signed is refused by X.
TEST(QuibTunnelTls, TlsOverQuibVerifiesBothEnds) {
  if (Via() != "quib") GTEST_SKIP() << "TLS over a TCP tunnel is the bridges tests' case";
  quibio::test::TempDir dir;
  quibio::test::RunProgram(
      {"/bin/sh", "-c",
       fmt::format("cd '{}' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                   "-keyout rogue.key -out rogue.pem -days 2 -subj /CN=localhost 2>/dev/null",
                   dir.path().string())});
  struct Case {
    const char* name;
    std::string cert, key;
    bool relays;
  };
  const Case cases[] = {
      {"trusted", Pki().Path("server.pem"), Pki().Path("server.key"), true},
      {"rogue", (dir.path() / "rogue.pem").string(), (dir.path() / "rogue.key").string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto server_port = FreePort();
    Process server({"/usr/bin/openssl", "s_server", "-rev", "-accept", std::to_string(server_port), "-cert",
                    c.cert, "-key", c.key, "-CAfile", Pki().Path("ca.pem"), "-Verify", "1", "-tls1_3"});
    ASSERT_TRUE(server.WaitForOutput("ACCEPT"));
    Tunnel::Options o;
    o.x_local_tls = Keys("server");
    o.x_forward_tls = Keys("client");
    o.session = kSmallSession;
    Tunnel t(server_port, o);
    ASSERT_TRUE(t.Ready()) << t.Output();
    // The client stays connected (the end of its input is ignored) until X
    // closes: it waits for the answer however long the handshakes take.
    Process client({"/usr/bin/openssl", "s_client", "-quiet", "-connect",
                    fmt::format("127.0.0.1:{}", t.x_port), "-CAfile", Pki().Path("ca.pem"), "-cert",
                    Pki().Path("client.pem"), "-key", Pki().Path("client.key")},
                   "over quib\n");
    if (c.relays) {
      EXPECT_TRUE(client.WaitForOutput("biuq revo", 120s))
          << client.Stdout() << client.Stderr() << t.Output();
    } else {
      // X refuses the server and closes the client's connection.
      EXPECT_FALSE(client.WaitForOutput("biuq revo", 120s)) << client.Stdout();
      EXPECT_TRUE((*t.x)->WaitForOutput("Session error:", 60s)) << t.Output();
    }
  }
}

TEST(QuibTunnelUdp, DatagramsCrossBothGatewaysWhole) {
  UdpEchoServer echo;
  Tunnel::Options o;
  o.in = o.out = "udp";
  o.session = kSmallSession;
  Tunnel t(echo.port(), o);
  ASSERT_TRUE(t.Ready()) << t.Output();
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto to = Loopback(t.x_port);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // Sizes around the framing's 2-byte length and the quib datagram size.
  const std::size_t sizes[] = {1, 2, 255, 256, 1200, 1400, 1500, 9000, 32768, 65000, 3};
  int seed = 100;
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string sent(size, '\0');
    FillPattern(static_cast<std::uint64_t>(++seed), 0, sent.data(), size);
    std::string got(65536, '\0');
    bool echoed = false;
    // The first datagram also opens both sessions; resend every few seconds
    // while none came back (UDP may drop one), for a generous while. Late
    // copies of an earlier resent datagram are passed over.
    for (auto end = Clock::now() + 90s; !echoed && Clock::now() < end;) {
      ASSERT_EQ(::send(fd, sent.data(), size, 0), static_cast<ssize_t>(size));
      for (auto resend = Clock::now() + 3s; !echoed && Clock::now() < resend;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) != 1) continue;
        const ssize_t n = ::recv(fd, got.data(), got.size(), 0);
        echoed = n == static_cast<ssize_t>(size) && got.compare(0, size, sent) == 0;
      }
    }
    ASSERT_TRUE(echoed) << t.Output();
  }
  // A burst keeps its datagrams apart and in order (a late copy of the
  // datagrams above is no burst datagram's size).
  const std::size_t burst_size = fmt::format("datagram {:03}", 0).size();
  for (int i = 0; i < 50; ++i) {
    const std::string d = fmt::format("datagram {:03}", i);
    ::send(fd, d.data(), d.size(), 0);
  }
  for (int i = 0; i < 50;) {
    char buf[65536];
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1) << i;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n >= 0 && static_cast<std::size_t>(n) != burst_size) continue;
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
              fmt::format("datagram {:03}", i));
    ++i;
  }
  ::close(fd);
}

TEST(QuibTunnelHosts, DeadFirstForwardHostFallsOverToTheNext) {
  EchoServer echo;
  Tunnel::Options o;
  // Nothing listens on 127.0.0.2 (Y binds 127.0.0.1 alone).
  o.x_hosts = "[\"127.0.0.2\", \"127.0.0.1\"]";
  o.session = kSmallSession;
  Tunnel t(echo.port(), o);
  ASSERT_TRUE(t.Ready()) << t.Output();
  // The refused attempt ends once its retries a second apart are refused
  // too, then the session connects to the second host.
  const Transfer r = StreamEcho(t.x_port, 64 * 1024, 10, 60s);
  EXPECT_TRUE(r.ok(64 * 1024)) << "received " << r.received << "\n" << t.Output();
  EXPECT_TRUE((*t.x)->WaitForOutput("Data reception error")) << t.Output();
}

TEST(QuibTunnelAdmin, DeletingTheBridgeUnderTrafficEndsItsSessionsCleanly) {
  EchoServer echo;
  Tunnel t(echo.port(), {});
  ASSERT_TRUE(t.Ready()) << t.Output();
  constexpr int kSessions = 3;
  std::vector<std::atomic<std::uint64_t>> progress(kSessions);
  std::vector<Transfer> results(kSessions);
  std::vector<std::thread> clients;
  for (int i = 0; i < kSessions; ++i) {
    clients.emplace_back(
        [&, i] { results[i] = StreamEcho(t.x_port, 1ull << 40, 20 + i, 20s, &progress[i]); });
  }
  // Delete once every session carries traffic.
  for (auto end = Clock::now() + 30s; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
    bool all = true;
    for (auto& p : progress) all = all && p > 1024 * 1024;
    if (all) break;
  }
  const auto deleted = Curl({"-X", "DELETE", fmt::format("http://127.0.0.1:{}/bridges/1", t.x_admin)});
  EXPECT_EQ(HttpCode(deleted), "204") << deleted.out << deleted.err;
  for (auto& c : clients) c.join();
  for (int i = 0; i < kSessions; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(results[i].peer_closed) << "session not ended by the deletion";
    EXPECT_FALSE(results[i].timed_out);
    EXPECT_LT(results[i].mismatch_at, 0) << "corrupted before the end";
  }
  // X no longer listens; Y ends the far halves; both keep serving.
  EXPECT_LT(ConnectTcp(t.x_port), 0);
  EXPECT_TRUE(echo.WaitLive(0, 15s)) << echo.live() << " server connections left\n" << t.Output();
  EXPECT_EQ(HttpCode(Curl({fmt::format("http://127.0.0.1:{}/ping", t.x_admin)})), "200");
  const auto listed = Curl({fmt::format("http://127.0.0.1:{}/bridges", t.x_admin)});
  EXPECT_EQ(listed.out, "[]\n200");
  const auto y_active = [&] {
    return MetricValue(Scrape(t.y_admin), "quibio_gateway_active_sessions", {"bridge=\"y\""}).value_or(-1);
  };
  double active = y_active();
  for (auto end = Clock::now() + 60s; active != 0 && Clock::now() < end; active = y_active()) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(active, 0) << t.Output();
  // Y still takes a new tunnel session from a second X.
  const auto x2_port = FreePort();
  Daemon x2(GeneralToml() +
            BridgeToml("x2", {"tcp", x2_port, ""}, "\"127.0.0.1\"", {Via(), t.y_port, ""}, kSmallSession));
  ASSERT_TRUE(x2.Ready());
  EXPECT_TRUE(StreamEcho(x2_port, 65536, 30).ok(65536)) << x2.Output() << t.Output();
}

// One client of the scale test: its connection to X and what came back.
struct ScaleClient {
  int index = 0;
  std::uint64_t seed = 0;
  int fd = -1;
  Clock::time_point connected{};
  std::size_t echoed = 0;
  bool intact = true;  // every byte echoed so far was the one sent
};

// Connects `c` to `port` and sends its `bytes` of pattern; false when
// either fails.
bool OpenScaleClient(ScaleClient& c, std::uint16_t port, std::size_t bytes) {
  c.fd = ConnectTcp(port);
  if (c.fd < 0) return false;
  c.connected = Clock::now();
  c.echoed = 0;
  c.intact = true;
  std::vector<char> buf(bytes);
  FillPattern(c.seed, 0, buf.data(), bytes);
  return ::send(c.fd, buf.data(), bytes, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes);
}

TEST(QuibTunnelScale, FiveHundredConcurrentSessionsRelayAndLeaveNothingBehind) {
  ASSERT_GT(RaiseDescriptorLimit(), 4096u) << "needs a hard descriptor limit above 4096";
  EchoServer echo;
  Tunnel::Options o;
  o.session = kSmallSession;
  Tunnel t(echo.port(), o);
  ASSERT_TRUE(t.Ready()) << t.Output();
  // Baselines after one session came and went (lazy set-up counted out).
  ASSERT_TRUE(StreamEcho(t.x_port, 4096, 1).ok(4096)) << t.Output();
  ASSERT_TRUE(echo.WaitLive(0, 15s));
  std::this_thread::sleep_for(1s);
  const pid_t pids[] = {(*t.x)->pid(), (*t.y)->pid()};
  long fds[2], threads[2];
  for (int i = 0; i < 2; ++i) {
    fds[i] = OpenDescriptors(pids[i]);
    threads[i] = StatusField(pids[i], "Threads:");
  }

  constexpr int kSessions = 500;
  constexpr std::size_t kBytes = 16 * 1024;
  // The shortest time after which the transport gives up setting a session
  // up (path probing; the handshake allows 30 s).
  constexpr auto kShortestSetUpDeadline = 10s;
  std::vector<ScaleClient> clients(kSessions);
  for (int i = 0; i < kSessions; ++i) {
    clients[i].index = i;
    clients[i].seed = static_cast<std::uint64_t>(1000 + i);
    ASSERT_TRUE(OpenScaleClient(clients[i], t.x_port, kBytes)) << i;
  }
  // On a starved machine some of 500 set-ups at once may miss their
  // deadline. X must then close that client's connection, after the
  // deadline and before echoing anything, and the client connects again as
  // a real one would. Any other close, a wrong byte, or a session that
  // neither echoes nor closes fails the test. The deadline bounds a hang
  // only: under the sanitizers on a loaded machine the last sessions take
  // minutes.
  const auto opened = Clock::now();
  int echoed = 0, reconnects = 0;
  std::vector<std::string> faults;
  std::vector<char> buf(kBytes), want(kBytes);
  for (auto end = opened + 360s; echoed < kSessions && faults.empty() && Clock::now() < end;) {
    std::vector<pollfd> polled;
    std::vector<ScaleClient*> owner;
    for (auto& c : clients) {
      if (c.echoed == kBytes) continue;
      polled.push_back({c.fd, POLLIN, 0});
      owner.push_back(&c);
    }
    if (::poll(polled.data(), polled.size(), 200) <= 0) continue;
    for (std::size_t k = 0; k < polled.size(); ++k) {
      if (polled[k].revents == 0) continue;
      ScaleClient& c = *owner[k];
      const ssize_t n = ::recv(c.fd, buf.data(), kBytes - c.echoed, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n > 0) {
        FillPattern(c.seed, c.echoed, want.data(), static_cast<std::size_t>(n));
        c.intact = c.intact && std::memcmp(buf.data(), want.data(), static_cast<std::size_t>(n)) == 0;
        c.echoed += static_cast<std::size_t>(n);
        if (c.echoed < kBytes) continue;
        if (!c.intact) faults.push_back(fmt::format("client {}: echo differs from what it sent", c.index));
        ++echoed;
        continue;
      }
      // End of stream or reset before the whole echo.
      const double after = std::chrono::duration<double>(Clock::now() - c.connected).count();
      if (c.echoed > 0 || Clock::now() - c.connected < kShortestSetUpDeadline) {
        faults.push_back(fmt::format("client {}: closed after {:.1f} s with {} of {} bytes echoed{}", c.index,
                                     after, c.echoed, kBytes, c.intact ? "" : " (corrupted)"));
        continue;
      }
      ::close(c.fd);
      ++reconnects;
      if (!OpenScaleClient(c, t.x_port, kBytes))
        faults.push_back(fmt::format("client {}: reconnect failed", c.index));
    }
  }
  RecordProperty("open_seconds",
                 fmt::format("{:.1f}", std::chrono::duration<double>(Clock::now() - opened).count()));
  RecordProperty("reconnects", reconnects);
  std::string listed;
  for (const auto& f : faults) listed += f + "\n";
  ASSERT_TRUE(faults.empty()) << listed << t.Output();
  ASSERT_EQ(echoed, kSessions) << "sessions still without their echo after " << reconnects << " reconnects\n"
                               << t.Output();
  // Every session open at once, and no far half of a failed set-up left at
  // the server (Y ends one after a minute without its peer).
  ASSERT_TRUE(echo.WaitLive(kSessions, 90s)) << echo.live() << " server connections\n" << t.Output();
  // Both daemons hold more than 1,024 descriptors (a quib session holds
  // more than one; a TCP one just fewer).
  if (Via() == "quib") {
    EXPECT_GT(OpenDescriptors(pids[0]), 1024);
    EXPECT_GT(OpenDescriptors(pids[1]), 1024);
  }
  for (const auto& c : clients) ::close(c.fd);
  EXPECT_TRUE(echo.WaitLive(0, 60s)) << echo.live() << " server connections left";
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "X" : "Y");
    EXPECT_LE(SettlesAtMost([&] { return OpenDescriptors(pids[i]); }, fds[i], 60s), fds[i]);
    EXPECT_LE(SettlesAtMost([&] { return StatusField(pids[i], "Threads:"); }, threads[i], 30s), threads[i]);
  }
}

}  // namespace
