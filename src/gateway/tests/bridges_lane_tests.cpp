// Bridges and lanes over real loopback sockets: the factory's choices, the
// bridge line, port pairing, stop and start, forward resolution failures, the
// lifetime of a bridge deleted while its handlers are still queued and the
// deadline of the sessions' TLS handshakes.
#include "quibio/gateway/bridge_factory.h"

#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>

#include "bridges_test_util.h"
#include "config_test_certs.h"
#include "quibio/adaptio/logger.h"
#include "quibio/adaptio/s2s/session_secure_impl.h"
#include "quibio/asio/quib.h"
#include "quibio/gateway/bridge_config_checks.h"
#include "quibio/gateway/bridge_impl.h"
#include "quibio/gateway/bridge_metrics.h"

// TCP whose next accepts fail with a chosen error, for the accept loop's
// error handling.
struct FlakyTcp {
  using endpoint = boost::asio::ip::tcp::endpoint;
  using resolver = boost::asio::ip::tcp::resolver;
  using socket = boost::asio::ip::tcp::socket;
  static inline std::atomic<int> failures{0};
  static inline int error = 0;
};

template <>
struct quibio::gateway::LaneTransport<FlakyTcp> {
  using acceptor = boost::asio::ip::tcp::acceptor;
  static void Configure(acceptor& a, const LocalAbutmentConfig& local, const FlakyTcp::endpoint& ep) {
    LaneTransport<boost::asio::ip::tcp>::Configure(a, local, ep);
  }
  template <class Handler>
  static void AsyncAccept(acceptor& a, boost::asio::any_io_executor connection, Handler&& handler) {
    if (FlakyTcp::failures > 0) {
      --FlakyTcp::failures;
      boost::asio::post(a.get_executor(), [h = std::forward<Handler>(handler), connection]() mutable {
        h(boost::system::error_code(FlakyTcp::error, boost::system::system_category()),
          FlakyTcp::socket(connection));
      });
      return;
    }
    a.async_accept(connection, std::forward<Handler>(handler));
  }
  static constexpr auto Close = &LaneTransport<boost::asio::ip::tcp>::Close;
};

namespace {

using namespace bridges_test;
using quibio::gateway::BridgeConfig;
using quibio::gateway::DoCreateBridge;
using quibio::gateway::Protocol;

std::unique_ptr<quibio::gateway::Bridge> Create(Loop& loop, BridgeConfig config) {
  return DoCreateBridge(loop.io, std::move(config), {});
}

TEST(BridgeFactory, RefusesUnknownTransports) {
  struct Case {
    int local;
    int forward;
    std::string message;
  } cases[] = {
      {3, 1, "Unsupported local Protocol"},   {3, 9, "Unsupported local Protocol"},
      {1, 3, "Unsupported forward Protocol"}, {0, 7, "Unsupported forward Protocol"},
      {2, 4, "Unsupported forward Protocol"},
  };
  Loop loop;
  for (const auto& c : cases) {
    auto config = TcpBridge("b", {FreePort()}, {1});
    config.local.protocol = static_cast<Protocol>(c.local);
    config.forward.protocol = static_cast<Protocol>(c.forward);
    try {
      Create(loop, std::move(config));
      ADD_FAILURE() << c.local << "/" << c.forward << " was accepted";
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.message) << c.local << "/" << c.forward;
    }
  }
}

// No TLS stream is ever layered over a datagram socket: the validator every
// bridge passes before it is built refuses it (the bridge only asserts).
TEST(BridgeFactory, RefusesTlsOnAUdpSide) {
  for (const bool local_tls : {true, false}) {
    auto config = TcpBridge("b", {FreePort()}, {1});
    config.local.protocol = local_tls ? Protocol::udp : Protocol::tcp;
    config.forward.protocol = local_tls ? Protocol::tcp : Protocol::udp;
    (local_tls ? config.local.tls_enabled : config.forward.tls_enabled) = true;
    try {
      quibio::gateway::ValidateBridgeConfig(config);
      ADD_FAILURE() << "accepted, local_tls=" << local_tls;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(local_tls ? "b[local.tls_enabled]: cannot be used with UDP"
                             : "b[forward.tls_enabled]: cannot be used with UDP",
                   e.what());
    }
  }
}

TEST(BridgeSelfForward, WhichTargetsReachAListener) {
  using boost::asio::ip::make_address;
  struct Case {
    const char* listener;
    std::uint16_t listener_port;
    const char* target;
    std::uint16_t target_port;
    bool reaches;
  };
  const Case cases[] = {
      {"127.0.0.1", 8000, "127.0.0.1", 8000, true},
      {"127.0.0.1", 8000, "127.0.0.1", 8001, false},
      {"127.0.0.1", 8000, "127.0.0.2", 8000, false},
      {"127.0.0.1", 8000, "0.0.0.0", 8000, true},  // connecting to the wildcard reaches loopback
      {"127.0.0.1", 8000, "::ffff:127.0.0.1", 8000, true},
      {"0.0.0.0", 8000, "127.9.9.9", 8000, true},
      {"0.0.0.0", 8000, "0.0.0.0", 8000, true},
      {"0.0.0.0", 8000, "::1", 8000, false},        // an IPv4 wildcard takes no IPv6
      {"0.0.0.0", 8000, "192.0.2.1", 8000, false},  // not an address of this host
      {"::", 8000, "127.0.0.1", 8000, true},
      {"::", 8000, "::1", 8000, true},
      {"::1", 8000, "127.0.0.1", 8000, false},
      {"::1", 8000, "::", 8000, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quibio::gateway::ReachesListener(make_address(c.listener), c.listener_port,
                                               make_address(c.target), c.target_port),
              c.reaches)
        << c.listener << " " << c.target;
  }
}

TEST(BridgeSelfForward, RefusedAtCreationNamingTheBridge) {
  Loop loop;
  const auto port = FreePort();
  try {
    Create(loop, TcpBridge("loop", {port}, {port}));
    ADD_FAILURE() << "created";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              fmt::format("loop: forward endpoint 127.0.0.1:{0} (forward.host=127.0.0.1) is the bridge's own "
                          "listening endpoint 127.0.0.1:{0}",
                          port));
  }
  // Nothing was left listening.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor again(io, {boost::asio::ip::make_address("127.0.0.1"), port});
}

TEST(BridgeLine, PortsText) {
  using quibio::gateway::PortsText;
  EXPECT_EQ(PortsText({8000}), "8000");
  EXPECT_EQ(PortsText({8000, 9000, 8500}), "8000-8500");
  EXPECT_EQ(PortsText({8000, 8001}), "8000-8001");
}

TEST(BridgeLine, LoggedExactlyBeforeTlsLoading) {
  LogCapture log;
  Loop loop;
  auto p = FreePort();
  auto config = TcpBridge("Line", {p}, {7001, 7002}, {"127.0.0.1", "localhost"});
  auto bridge = Create(loop, std::move(config));
  EXPECT_TRUE(log->Contains(
      fmt::format("Line: 127.0.0.1:{}       TCP -> TCP       [127.0.0.1, localhost]:7001-7002", p)));

  // A TLS end whose files do not load still gets its line, then fails.
  auto tls = TcpBridge("Tls", {FreePort()}, {7001});
  tls.local.tls_enabled = true;
  tls.local.cert_chain = "/nonexistent/chain.pem";
  EXPECT_ANY_THROW(Create(loop, std::move(tls)));
  EXPECT_TRUE(log->Contains("  TCP+tls -> TCP       [127.0.0.1]:7001"));
}

TEST(BridgeConfigure, BindFailuresAndResolution) {
  LogCapture log;
  Loop loop;
  auto p = FreePort();
  auto first = Create(loop, TcpBridge("First", {p}, {1}));
  try {
    Create(loop, TcpBridge("Second", {p}, {1}));
    ADD_FAILURE() << "second bind succeeded";
  } catch (const boost::system::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("bind"), std::string::npos) << e.what();
  }

  auto bad = TcpBridge("Bad", {FreePort()}, {1});
  bad.local.bind_address = "no-such-host.invalid";
  EXPECT_THROW(Create(loop, std::move(bad)), std::runtime_error);
  EXPECT_TRUE(log->Contains("Bad: ") &&
              log->Contains(". local.bind_address=no-such-host.invalid local.port="));

  auto bad_forward = TcpBridge("BadFwd", {FreePort()}, {1});
  bad_forward.forward.bind_address = "no-such-host.invalid";
  EXPECT_THROW(Create(loop, std::move(bad_forward)), std::runtime_error);
  EXPECT_TRUE(log->Contains(". forward.bind_address=no-such-host.invalid"));
}

// Port texts that name no port are refused where they are parsed; a bridge
// built without ports anyway is refused in every build (a Release build used
// to read past the empty list).
TEST(BridgeConfigure, AnEmptyPortListIsRefused) {
  struct Case {
    std::vector<std::uint16_t> local;
    std::vector<std::uint16_t> forward;
    std::string message;
  } cases[] = {
      {{}, {1}, "NoPorts[local.port]: has to name at least one port"},
      {{FreePort()}, {}, "NoPorts[forward.port]: has to name at least one port"},
      {{}, {}, "NoPorts[local.port]: has to name at least one port"},
  };
  for (const auto& k : cases) {
    Loop loop;
    try {
      Create(loop, TcpBridge("NoPorts", k.local, k.forward));
      ADD_FAILURE() << k.message << ": no exception";
    } catch (const quibio::gateway::ValidationException& e) {
      EXPECT_EQ(std::string(e.what()), k.message);
    }
  }
}

TEST(BridgeRelay, ForwardPortsPairWithLocalPortsOrShareOne) {
  TagServer s1("one\n"), s2("two\n"), s3("three\n");
  Loop loop;
  const std::uint16_t a = FreePort(), b = FreePort(), c = FreePort();
  auto paired = Create(loop, TcpBridge("Paired", {a, b, c}, {s1.port(), s2.port(), s3.port()}));
  paired->Start();
  const std::uint16_t d = FreePort(), e = FreePort(), f = FreePort();
  auto shared = Create(loop, TcpBridge("Shared", {d, e, f}, {s2.port()}));
  shared->Start();

  struct Case {
    std::uint16_t port;
    std::string tag;
  } cases[] = {{a, "one\n"}, {b, "two\n"}, {c, "three\n"}, {d, "two\n"}, {e, "two\n"}, {f, "two\n"}};
  for (const auto& k : cases) {
    Client client(k.port);
    ASSERT_TRUE(client.connected()) << k.port;
    EXPECT_EQ(client.Receive(k.tag.size()), k.tag) << k.port;
    ASSERT_TRUE(client.Send("ping"));
    EXPECT_EQ(client.Receive(4), "ping");
  }
  paired->Stop();
  shared->Stop();
}

TEST(BridgeRelay, Ipv6BindAddressOpensIpv6Lanes) {
  int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_loopback;
  const bool v6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
  if (probe >= 0) ::close(probe);
  if (!v6) GTEST_SKIP() << "no IPv6 loopback";

  LogCapture log;
  TagServer server("six\n");
  Loop loop;
  const auto a = FreePort(), b = FreePort();
  auto config = TcpBridge("V6", {a, b}, {server.port()});
  config.local.bind_address = "::1";
  auto bridge = Create(loop, std::move(config));
  bridge->Start();
  EXPECT_TRUE(log->Contains(fmt::format("V6: ::1:{}-{}       TCP -> TCP", a, b)));
  for (auto port : {a, b}) {
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 to = any;
    to.sin6_port = htons(port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << port;
    char buf[4] = {};
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::recv(fd, buf, 4, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(buf, 4), "six\n");
    ::close(fd);
  }
  bridge->Stop();
}

TEST(BridgeStartStop, RestartsOnTheSameListeningSockets) {
  LogCapture log;
  TagServer server("hi\n");
  Loop loop;
  const auto port = FreePort();
  auto bridge = Create(loop, TcpBridge("Restart", {port}, {server.port()}));
  bridge->Stop();  // not started: nothing
  EXPECT_FALSE(bridge->started());
  bridge->Start();
  bridge->Start();
  EXPECT_TRUE(bridge->started());
  {
    Client client(port);
    EXPECT_EQ(client.Receive(3), "hi\n");
    bridge->Stop();
    EXPECT_TRUE(client.WaitClosed()) << "live session survived Stop";
  }
  EXPECT_FALSE(bridge->started());
  // While stopped the socket stays bound: a connection waits in the backlog
  // and is served once the bridge starts again.
  Client waiting(port);
  ASSERT_TRUE(waiting.connected());
  EXPECT_EQ(waiting.Receive(3, 200ms), "");
  bridge->Start();
  EXPECT_EQ(waiting.Receive(3), "hi\n");
  bridge->Stop();
  EXPECT_FALSE(log->Contains("HandleAccept")) << "a cancelled accept was logged";
}

// Connections queued before the lane starts, more than it takes in one pass,
// are all served: the lane comes back for the rest without a new arrival.
TEST(BridgeAccept, ABacklogLongerThanOnePassIsServedWhole) {
  TagServer server("hi\n");
  Loop loop;
  const auto port = FreePort();
  auto bridge = Create(loop, TcpBridge("Backlog", {port}, {server.port()}));
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3 * quibio::gateway::detail::kAcceptBatch; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(clients.back()->connected()) << i;
  }
  bridge->Start();
  for (std::size_t i = 0; i < clients.size(); ++i) EXPECT_EQ(clients[i]->Receive(3), "hi\n") << i;
  bridge->Stop();
}

TEST(BridgeRelay, UnresolvableForwardHostClosesOnlyThatConnection) {
  LogCapture log;
  TagServer server("ok\n");
  Loop loop;
  const auto bad_port = FreePort(), good_port = FreePort();
  auto bad = Create(loop, TcpBridge("Unresolvable", {bad_port}, {4242}, {"no-such-host.invalid"}));
  auto good = Create(loop, TcpBridge("Good", {good_port}, {server.port()}));
  bad->Start();
  good->Start();
  for (int i = 0; i < 3; ++i) {
    Client client(bad_port);
    EXPECT_TRUE(client.WaitClosed()) << "connection " << i << " was kept";
    Client other(good_port);
    EXPECT_EQ(other.Receive(3), "ok\n");
  }
  EXPECT_TRUE(log->Contains(". forward.host=no-such-host.invalid forward.port=4242"));
  EXPECT_TRUE(log->Contains("Unresolvable: "));
  EXPECT_EQ(bad->manager().size(), 0u);
  bad->Stop();
  good->Stop();
}

TEST(BridgeAccept, TransientErrorsRetryOthersLeaveTheLaneIdle) {
  struct Case {
    int error;
    bool retried;
  } cases[] = {{EMFILE, true},       {ENFILE, true}, {ENOBUFS, true}, {ENOMEM, true},
               {ECONNABORTED, true}, {EPERM, false}, {EINVAL, false}};
  // Made before the loop's threads and dropped after them: sessions log from
  // those threads until they are joined. Each case's line names its own error.
  LogCapture log;
  TagServer server("up\n");
  Loop loop;
  for (const auto& c : cases) {
    FlakyTcp::error = c.error;
    FlakyTcp::failures = 2;
    const auto port = FreePort();
    quibio::gateway::BridgeImpl<FlakyTcp, boost::asio::ip::tcp> bridge(
        loop.io, TcpBridge("Flaky", {port}, {server.port()}), {}, quibio::gateway::BridgeNames());
    bridge.Start();
    Client client(port);
    const std::string expected = fmt::format("Flaky:HandleAccept: ec={}", std::strerror(c.error));
    EXPECT_TRUE(log->WaitFor(expected)) << expected;
    EXPECT_EQ(client.Receive(3, c.retried ? 2000ms : 400ms), c.retried ? "up\n" : "") << c.error;
    if (!c.retried) {
      // Idle until its bridge is stopped and started again.
      FlakyTcp::failures = 0;
      bridge.Stop();
      bridge.Start();
      EXPECT_EQ(client.Receive(3), "up\n") << c.error;
    }
    bridge.Stop();
  }
}

// The main oracle is the sanitizer build: a queued accept, CONNECT or session
// handler that reached a deleted lane would fail it. What the test checks
// itself: every client, plain or held in an unfinished CONNECT, is closed.
TEST(BridgeLifetime, DeletingABridgeWithQueuedHandlersIsSafe) {
  TagServer server("x\n");
  Loop loop;
  for (int round = 0; round < 8; ++round) {
    const auto port = FreePort(), proxy_port = FreePort();
    auto bridge = Create(loop, TcpBridge("Gone", {port}, {server.port()}));
    auto proxy_config = TcpBridge("GoneProxy", {proxy_port}, {server.port()});
    proxy_config.local.http_proxy_enabled = true;
    auto proxy = Create(loop, std::move(proxy_config));
    bridge->Start();
    proxy->Start();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 4; ++i) {
      clients.push_back(std::make_unique<Client>(port));
      clients.push_back(std::make_unique<Client>(proxy_port));
      clients.back()->Send("CONNECT a:1 HTTP/1.1\r\n");  // head left incomplete
    }
    if (round % 2) clients.front()->Receive(2);
    bridge->Stop();
    proxy->Stop();
    bridge.reset();
    proxy.reset();
    int closed = 0;
    for (auto& c : clients) {
      c->Send("late bytes\r\n\r\n");
      closed += c->WaitClosed() ? 1 : 0;
      c->Close();
    }
    EXPECT_EQ(closed, static_cast<int>(clients.size())) << "round " << round;
  }
  std::this_thread::sleep_for(50ms);
}

// A TLS handshake that is not finished in time ends its session, on the lane
// (a client that never sends its ClientHello) and on the forward side (a
// server that takes the connection and never answers), and the bridge counts
// one error for it.
TEST(BridgeTls, HandshakesNotFinishedInTimeEndWithOneError) {
  struct Deadline {
    Deadline() { adaptio::s2s::TestSetHandshakeDeadlineScale(1, 15); }  // 2 s
    ~Deadline() { adaptio::s2s::TestSetHandshakeDeadlineScale(1, 1); }
  } deadline;
  quibio::gateway::test::TestPki pki("handshake-deadline");
  TagServer server("tag\n");
  // Its backlog completes the connections; nothing ever answers on them.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  Loop loop;
  for (bool on_the_lane : {true, false}) {
    const std::string name = on_the_lane ? "silent-client" : "silent-server";
    SCOPED_TRACE(name);
    const std::uint16_t port = FreePort();
    auto config = TcpBridge(name, {port}, {on_the_lane ? server.port() : silent.local_endpoint().port()});
    auto& end = on_the_lane ? static_cast<quibio::gateway::AbutmentConfig&>(config.local)
                            : static_cast<quibio::gateway::AbutmentConfig&>(config.forward);
    end.tls_enabled = true;
    end.cert_chain = pki.Path("server.pem");
    end.cert_key = pki.Path("server.key");
    end.verify = pki.Path("ca.pem");
    end.cipher_list = quibio::gateway::DEFAULT_TLS_CIPHER_LIST;
    if (on_the_lane) config.local.verify.clear();  // no client certificate asked for
    auto metrics = quibio::gateway::CreateMetricsHandler(config);
    auto bridge = DoCreateBridge(loop.io, BridgeConfig(config), std::move(metrics));
    bridge->Start();
    Client client(port);
    ASSERT_TRUE(client.connected());
    EXPECT_TRUE(client.WaitClosed(30s));
    const std::string errors = "\nquibio_gateway_errors{bridge=\"" + name + "\"} ";
    auto counted = [&](const char* n) {
      return quibio::gateway::CollectMetrics().find(errors + n + "\n") != std::string::npos;
    };
    for (auto end = std::chrono::steady_clock::now() + 10s;
         !counted("1") && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(counted("1")) << quibio::gateway::CollectMetrics();
    EXPECT_EQ(server.accepted(), 0);
    bridge->Stop();
    EXPECT_TRUE(counted("1")) << "counted again after the session ended";
  }
}

// A quib peer that takes its session, reads until the stream ends and never
// sends a byte. Its handlers run on the accepted socket's strand; the test
// thread reads the results under the mutex.
class SilentQuibEnd : public std::enable_shared_from_this<SilentQuibEnd> {
 public:
  void Take(quibio::asio::quib::socket s) {
    std::lock_guard lock(mutex_);
    socket_.emplace(std::move(s));
    ReadLocked();
  }
  void Close() {
    std::lock_guard lock(mutex_);
    boost::system::error_code ignored;
    if (socket_) socket_->close(ignored);
  }
  bool Ended() {
    std::lock_guard lock(mutex_);
    return end_.failed();
  }
  std::vector<std::uint8_t> Received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void ReadLocked() {
    socket_->async_read_some(boost::asio::buffer(buffer_),
                             [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                               std::lock_guard lock(self->mutex_);
                               self->received_.insert(self->received_.end(), self->buffer_.begin(),
                                                      self->buffer_.begin() + static_cast<std::ptrdiff_t>(n));
                               if (ec)
                                 self->end_ = ec;
                               else if (self->socket_->is_open())
                                 self->ReadLocked();
                             });
  }

  std::mutex mutex_;
  std::optional<quibio::asio::quib::socket> socket_;
  std::array<std::uint8_t, 4096> buffer_{};
  std::vector<std::uint8_t> received_;
  boost::system::error_code end_;
};

// TLS over a quib stream (TLS on both ends of a TCP-to-quib bridge): a far end
// that takes the quib session and never answers the ClientHello ends the
// session at the deadline, with one error, both connections closed and every
// descriptor back.
TEST(BridgeTls, HandshakeOverAQuibStreamNotFinishedInTimeEndsWithOneError) {
  struct Deadline {
    Deadline() { adaptio::s2s::TestSetHandshakeDeadlineScale(1, 15); }  // 2 s
    ~Deadline() { adaptio::s2s::TestSetHandshakeDeadlineScale(1, 1); }
  } deadline;
  const auto limit = adaptio::s2s::TlsHandshakeDeadline();
  using quibio::asio::quib;
  using Clock = std::chrono::steady_clock;
  const auto wait_for = [](auto done, Clock::duration within) {
    for (const auto end = Clock::now() + within; !done(); std::this_thread::sleep_for(10ms))
      if (Clock::now() > end) return done();
    return true;
  };
  quibio::gateway::test::TestPki pki("quib-handshake-deadline");
  // Made before the loop's threads and dropped after them.
  quibio::test::LogCapture log({quibio::asio::GetLogger("gateway"), adaptio::GetLogger("s2s")});
  Loop loop;
  const std::uint16_t port = FreePort(), quib_port = FreePort();
  const auto loopback = boost::asio::ip::make_address("127.0.0.1");

  // The far end reads what arrives and never sends a byte.
  quib::acceptor far(loop.io);
  far.open(quib::v4());
  far.bind({loopback, quib_port});
  far.listen();
  auto far_end = std::make_shared<SilentQuibEnd>();
  far.async_accept(boost::asio::make_strand(loop.io),
                   [far_end](boost::system::error_code ec, quib::socket s) {
                     if (!ec) far_end->Take(std::move(s));
                   });
  // Whatever happens below, the socket the test holds is closed.
  struct Closer {
    std::shared_ptr<SilentQuibEnd> end;
    ~Closer() { end->Close(); }
  } closer{far_end};

  const std::string name = "tls-over-silent-quib";
  auto config = TcpBridge(name, {port}, {quib_port});
  config.forward.protocol = Protocol::quib;
  for (auto* end : {static_cast<quibio::gateway::AbutmentConfig*>(&config.local),
                    static_cast<quibio::gateway::AbutmentConfig*>(&config.forward)}) {
    const std::string certificate = end == &config.local ? "server" : "client";
    end->tls_enabled = true;
    end->cert_chain = pki.Path(certificate + ".pem");
    end->cert_key = pki.Path(certificate + ".key");
    end->verify = pki.Path("ca.pem");
    end->cipher_list = quibio::gateway::DEFAULT_TLS_CIPHER_LIST;
  }
  auto bridge = DoCreateBridge(loop.io, BridgeConfig(config), quibio::gateway::CreateMetricsHandler(config));
  bridge->Start();
  // A failed assertion must not leave the session running.
  struct Stopper {
    quibio::gateway::Bridge& bridge;
    ~Stopper() { bridge.Stop(); }
  } stopper{*bridge};

  boost::asio::io_context io;
  boost::asio::ssl::context context = ClientTlsContext(pki);
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> client(io, context);
  client.lowest_layer().open(boost::asio::ip::tcp::v4());
  // Counted with the client's socket and the far end's listener, before the
  // lane's session exists.
  const long descriptors = quibio::test::OpenDescriptors(::getpid());
  client.lowest_layer().connect({loopback, port});
  // The lane's own handshake ends before the gateway connects over quib, so
  // the one that times out is the forward one. The client then waits for the
  // end of its connection.
  boost::system::error_code handshake_ec, end_ec;
  std::size_t got = 0;
  bool ended_yet = false;
  Clock::time_point handshaken, ended;
  char byte;
  client.async_handshake(boost::asio::ssl::stream_base::client, [&](boost::system::error_code hs) {
    handshaken = Clock::now();
    handshake_ec = hs;
    if (hs) {
      ended_yet = true;
      return;
    }
    client.async_read_some(boost::asio::buffer(&byte, 1), [&](boost::system::error_code e, std::size_t n) {
      ended = Clock::now();
      end_ec = e;
      got = n;
      ended_yet = true;
    });
  });
  io.run_for(limit + 30s);
  ASSERT_TRUE(ended_yet) << log->Text();
  ASSERT_FALSE(handshake_ec) << handshake_ec.message() << "\n" << log->Text();
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(end_ec == boost::asio::ssl::error::stream_truncated || end_ec == boost::asio::error::eof ||
              end_ec == boost::asio::error::connection_reset)
      << end_ec.message() << "\n"
      << log->Text();
  EXPECT_GE(ended - handshaken, limit);
  EXPECT_LT(ended - handshaken, limit + 20s) << log->Text();
  ASSERT_TRUE(wait_for([&] { return bridge->manager().size() == 0; }, 10s));

  // The far end took the session and the ClientHello (a TLS handshake
  // record), then saw the stream end.
  EXPECT_TRUE(wait_for([&] { return far_end->Ended(); }, 10s)) << log->Text();
  const auto received = far_end->Received();
  ASSERT_FALSE(received.empty()) << log->Text();
  EXPECT_EQ(received[0], 0x16);

  const std::string errors = "\nquibio_gateway_errors{bridge=\"" + name + "\"} ";
  auto counted = [&](const char* n) {
    return quibio::gateway::CollectMetrics().find(errors + n + "\n") != std::string::npos;
  };
  EXPECT_TRUE(wait_for([&] { return counted("1"); }, 10s)) << quibio::gateway::CollectMetrics();
  std::size_t hooks = 0;
  for (const auto& line : log->Lines())
    if (line.find(":Session error: ") != std::string::npos) {
      ++hooks;
      EXPECT_NE(line.find(":Session error: Connection timed out"), std::string::npos) << line;
    }
  EXPECT_EQ(hooks, 1u) << log->Text();
  EXPECT_TRUE(log->Contains("UpstreamHandshake: TLS handshake with the server 127.0.0.1:" +
                            std::to_string(quib_port) + " not finished within 2 s"))
      << log->Text();
  EXPECT_TRUE(
      log->Contains(":Stats downstream_received=0, upstream_sent=0, upstream_received=0, "
                    "downstream_sent=0"))
      << log->Text();

  // The far end's socket is the test's to close; then the process holds no
  // more descriptors than before the client connected.
  far_end->Close();
  EXPECT_TRUE(wait_for([&] { return quibio::test::OpenDescriptors(::getpid()) <= descriptors; }, 15s))
      << quibio::test::OpenDescriptors(::getpid()) << " open, " << descriptors << " before";
  bridge->Stop();
  EXPECT_TRUE(counted("1")) << "counted again after the session ended";
  far.close();
}

}  // namespace
