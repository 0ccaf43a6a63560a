// The TCP-to-TCP relay through real loopback sockets: bulk data both ways at
// once, half-close in both orders, connect over an endpoint list, resets,
// refused settings, and stopping a manager full of busy sessions.
#include "quibio/adaptio/s2s/session_impl.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quibio/adaptio/s2s/fresh_socket.h"
#include "quibio/adaptio/s2s/quib_transport.h"
#include "quibio/adaptio/s2s/tcp_options.h"
#include "relay_fixture.h"

namespace adaptio::s2s::test {
namespace {

using Plain = SessionImpl<tcp::socket, tcp::socket>;

SessionConfig Config(std::uint64_t buffer = 5u << 20, std::uint64_t cap = 1u << 20) {
  SessionConfig c;
  c.session_buffer_size = quibio::asio::DataSize{buffer};
  c.max_transfer_size = quibio::asio::DataSize{cap};
  return c;
}

// `fresh`: the upstream is made as the lanes make it (fresh_socket.h).
TestLane::MakeSession MakePlain(std::vector<tcp::endpoint> endpoints, SessionConfig config = Config(),
                                std::optional<tcp::endpoint> bind = std::nullopt, bool fresh = false) {
  return [=](tcp::socket&& accepted, SessionManager& manager) -> std::shared_ptr<Session> {
    const tcp protocol = endpoints.empty() ? tcp::v4() : endpoints.front().protocol();
    tcp::socket upstream(accepted.get_executor());
    boost::system::error_code ec;
    if (fresh)
      upstream = OpenFreshSocket(accepted.get_executor(), protocol, ec);
    else
      upstream.open(protocol, ec);
    if (ec) throw boost::system::system_error(ec);
    return std::allocate_shared<Plain>(std::allocator<Plain>(), manager, std::move(accepted),
                                       std::move(upstream), bind, endpoints, config, std::nullopt);
  };
}

class S2sRelayTest : public ::testing::Test {
 protected:
  void SetUp() override { S2sLog(); }
  Loop loop;
};

// Writes are capped: a fake stream records the size of every write-some.
struct RecordingStream {
  using executor_type = boost::asio::any_io_executor;
  executor_type executor;
  std::vector<std::size_t> writes;
  executor_type get_executor() { return executor; }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& b, Handler&& h) {
    std::size_t n = boost::asio::buffer_size(b);
    writes.push_back(n);
    boost::asio::post(executor, [h = std::move(h), n]() mutable { h(boost::system::error_code{}, n); });
  }
};

TEST(S2sTransferConditionTest, WritesInPiecesOfAtMostTheCap) {
  struct Case {
    std::size_t n, cap;
    std::vector<std::size_t> pieces;
  };
  const Case cases[] = {{5, 2, {2, 2, 1}}, {4, 4, {4}}, {3, 10, {3}}, {3, 0, {0}}};
  for (const auto& c : cases) {
    boost::asio::io_context io;
    RecordingStream s{io.get_executor(), {}};
    std::vector<char> data(c.n);
    std::size_t total = 99;
    boost::asio::async_write(s, boost::asio::buffer(data),
                             quibio::asio::transfer_all_with_max_transfer_size_t{c.cap},
                             [&](const boost::system::error_code&, std::size_t t) { total = t; });
    io.run();
    EXPECT_EQ(s.writes, c.pieces) << c.n << "/" << c.cap;
    EXPECT_EQ(total, c.cap == 0 ? 0 : c.n);
  }
  EXPECT_EQ(quibio::asio::transfer_all_with_max_transfer_size_t{7}(boost::asio::error::broken_pipe, 0), 0u);
}

TEST_F(S2sRelayTest, RelaysBulkDataBothWaysAtOnceByteExact) {
  constexpr std::size_t kBytes = 64u << 20;
  Checksum server_got;
  BlockingServer server([&](tcp::socket& s) {
    std::thread writer([&] {
      SendPattern(s, 2, kBytes);
      s.shutdown(tcp::socket::shutdown_send);
    });
    server_got = ReceiveAll(s);
    writer.join();
  });
  TestLane lane(loop.io, MakePlain({server.endpoint()}));

  auto client = Connect(lane.endpoint());
  std::thread writer([&] {
    SendPattern(client, 1, kBytes);
    client.shutdown(tcp::socket::shutdown_send);
  });
  Checksum client_got = ReceiveAll(client);
  writer.join();

  EXPECT_EQ(client_got, PatternChecksum(2, kBytes));
  EXPECT_EQ(server_got, PatternChecksum(1, kBytes));
  ASSERT_TRUE(WaitFor([&] { return lane.LiveSessions() == 0; }));
  auto uid = lane.Uids().at(0);
  EXPECT_EQ(CountLines(uid,
                       "Stats downstream_received=67108864, upstream_sent=67108864, "
                       "upstream_received=67108864, downstream_sent=67108864$"),
            1);
  EXPECT_EQ(lane.record->StatesOf(uid),
            (std::vector<State>{State::Connecting, State::Open, State::HalfClosed, State::Closed}));
  EXPECT_EQ(lane.record->Metric(Metric::DownstreamReceived), static_cast<long long>(kBytes));
  EXPECT_EQ(lane.record->Metric(Metric::UpstreamSent), static_cast<long long>(kBytes));
  EXPECT_EQ(lane.record->Metric(Metric::UpstreamReceived), static_cast<long long>(kBytes));
  EXPECT_EQ(lane.record->Metric(Metric::DownstreamSent), static_cast<long long>(kBytes));
  EXPECT_EQ(lane.record->Metric(Metric::ActiveSessions), 0);
  EXPECT_EQ(lane.record->active_peak, 1);
  EXPECT_EQ(lane.record->Metric(Metric::Errors), 0);
}

// A session tells its buffers how far its reads filled them: after a relay of
// more than a buffer's first pages each way, both buffers wait in the pool
// with everything past those pages handed back (it reads as zero again), so
// no earlier session's bytes linger there and the pool stays small.
TEST_F(S2sRelayTest, BuffersFilledPastTheirFirstPagesArePooledWithTheRestReturned) {
  constexpr std::size_t kSize = (3u << 20) + (5u << 12);  // a size no other test uses
  constexpr std::size_t kBytes = 2u << 20;
  BlockingServer server([&](tcp::socket& s) {
    std::thread writer([&] {
      SendPattern(s, 4, kBytes);
      s.shutdown(tcp::socket::shutdown_send);
    });
    ReceiveAll(s);
    writer.join();
  });
  {
    TestLane lane(loop.io, MakePlain({server.endpoint()}, Config(kSize)));
    auto client = Connect(lane.endpoint());
    std::thread writer([&] {
      SendPattern(client, 3, kBytes);
      client.shutdown(tcp::socket::shutdown_send);
    });
    EXPECT_EQ(ReceiveAll(client).bytes, kBytes);
    writer.join();
  }
  ASSERT_TRUE(WaitFor([&] { return RelayBuffer::Pooled(kSize) == 2; }));
  RelayBuffer a(kSize), b(kSize);
  for (const RelayBuffer* buffer : {&a, &b}) {
    const std::uint8_t* tail = buffer->data() + RelayBuffer::kKeptBytes;
    EXPECT_EQ(std::count(tail, buffer->data() + kSize, std::uint8_t{0}),
              static_cast<long>(kSize - RelayBuffer::kKeptBytes));
  }
}

// Whichever side ends first, the other direction keeps flowing until that
// side ends too; the session then stops once. Each peer sees a clean end of
// stream, the one whose side is closed last included. A server that speaks
// first is heard on an upstream whose first read waits for readiness too.
TEST_F(S2sRelayTest, HalfCloseCarriesAnswersAfterEndOfStreamBothWays) {
  const std::pair<bool, bool> cases[] = {{true, false}, {false, false}, {true, true}, {false, true}};
  for (const auto& [client_first, fresh] : cases) {
    SCOPED_TRACE(client_first ? "client ends first" : "server ends first");
    SCOPED_TRACE(fresh ? "fresh upstream" : "upstream opened by Asio");
    std::string server_got;
    boost::system::error_code server_end;
    {
      BlockingServer server([&](tcp::socket& s) {
        if (client_first) {
          server_got = ReadToEnd(s, server_end);
          boost::asio::write(s, boost::asio::buffer(std::string("answer after eof")));
          s.shutdown(tcp::socket::shutdown_send);
        } else {
          boost::asio::write(s, boost::asio::buffer(std::string("server first")));
          s.shutdown(tcp::socket::shutdown_send);
          server_got = ReadToEnd(s, server_end);
        }
      });
      TestLane lane(loop.io, MakePlain({server.endpoint()}, Config(), std::nullopt, fresh));
      auto client = Connect(lane.endpoint());
      if (client_first) {
        boost::asio::write(client, boost::asio::buffer(std::string("question")));
        client.shutdown(tcp::socket::shutdown_send);
        boost::system::error_code client_end;
        EXPECT_EQ(ReadToEnd(client, client_end), "answer after eof");
        EXPECT_EQ(client_end, boost::asio::error::eof);
      } else {
        EXPECT_EQ(ReadToEnd(client), "server first");
        boost::asio::write(client, boost::asio::buffer(std::string("client late")));
        client.shutdown(tcp::socket::shutdown_send);
      }
      ASSERT_TRUE(WaitFor([&] { return lane.LiveSessions() == 0; }));
      auto uid = lane.Uids().at(0);
      EXPECT_EQ(CountLines(uid, "UpstreamShutdown$"), 1);
      EXPECT_EQ(CountLines(uid, "DownstreamShutdown$"), 1);
      EXPECT_EQ(CountLines(uid, "Close$"), 1);
      EXPECT_EQ(CountLines(uid, "Stats "), 1);
      EXPECT_EQ(lane.record->StatesOf(uid),
                (std::vector<State>{State::Connecting, State::Open, State::HalfClosed, State::Closed}));
      EXPECT_EQ(lane.record->Metric(Metric::Errors), 0);
    }
    EXPECT_EQ(server_got, client_first ? "question" : "client late");
    EXPECT_EQ(server_end, boost::asio::error::eof);
  }
}

// The error hook gets the last attempt's error alone; one line before it
// names every endpoint tried with its reason, up to a bound.
TEST_F(S2sRelayTest, ConnectFailuresEndTheSessionThroughTheErrorHook) {
  std::vector<RefusingPort> refusing(10);
  std::vector<tcp::endpoint> all;
  std::vector<std::string> named;
  for (const auto& r : refusing) {
    all.push_back(r.endpoint());
    named.push_back(fmt::format("127.0.0.1:{} (Connection refused)", r.endpoint().port()));
  }
  struct Case {
    const char* name;
    std::vector<tcp::endpoint> endpoints;
    std::optional<tcp::endpoint> bind;
    boost::system::error_code expected;
    std::string line;  // after "<uid>:Upstream connect failed: "; "" for no such line
  };
  const Case cases[] = {
      {"empty list",
       {},
       std::nullopt,
       boost::asio::error::not_found,
       "no endpoint to try (" + boost::system::error_code(boost::asio::error::not_found).message() + ")"},
      {"all refuse",
       {all[0], all[1]},
       std::nullopt,
       boost::asio::error::connection_refused,
       named[0] + ", " + named[1]},
      {"eight refuse",
       {all.begin(), all.begin() + 8},
       std::nullopt,
       boost::asio::error::connection_refused,
       fmt::format("{}", fmt::join(named.begin(), named.begin() + 8, ", "))},
      {"ten refuse", all, std::nullopt, boost::asio::error::connection_refused,
       fmt::format("{}, 2 more, the last {}", fmt::join(named.begin(), named.begin() + 7, ", "), named[9])},
      // A bind that fails must end the session, not the event-loop thread.
      {"bind fails",
       {all[0]},
       tcp::endpoint(boost::asio::ip::make_address("192.0.2.1"), 0),
       boost::system::error_code(EADDRNOTAVAIL, boost::system::system_category()),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestLane lane(loop.io, MakePlain(c.endpoints, Config(), c.bind));
    auto client = Connect(lane.endpoint());
    EXPECT_EQ(ReadToEnd(client), "");
    ASSERT_TRUE(WaitFor([&] { return lane.LiveSessions() == 0; }));
    auto uid = lane.Uids().at(0);
    EXPECT_EQ(CountLines(uid, "Upstream connect failed: "), c.line.empty() ? 0 : 1);
    if (!c.line.empty()) {
      EXPECT_EQ(CountLines(uid, "Upstream connect failed: " + c.line + "$"), 1);
    }
    EXPECT_EQ(lane.record->ErrorsOf(uid), std::vector<boost::system::error_code>{c.expected});
    EXPECT_EQ(lane.record->Metric(Metric::Errors), 1);
    EXPECT_EQ(lane.record->Metric(Metric::ActiveSessions), 0);
    EXPECT_EQ(lane.record->active_peak, 0);
    EXPECT_EQ(lane.record->StatesOf(uid), (std::vector<State>{State::Connecting, State::Closed}));
  }
}

TEST_F(S2sRelayTest, SecondEndpointIsTriedFromABoundConfiguredSocket) {
  RefusingPort refusing;
  tcp::endpoint peer_seen;
  BlockingServer server([&](tcp::socket& s) {
    peer_seen = s.remote_endpoint();
    boost::asio::write(s, boost::asio::buffer(std::string("hi")));
    s.shutdown(tcp::socket::shutdown_send);
    ReadToEnd(s);
  });
  // The bind port is fixed so the server can see that the second attempt used it.
  RefusingPort bind_probe;
  tcp::endpoint bind(boost::asio::ip::address_v4::loopback(), 0);
  auto config = Config();
  config.send_buffer_size = quibio::asio::DataSize{1u << 20};
  TestLane lane(loop.io, MakePlain({refusing.endpoint(), server.endpoint()}, config, bind));
  auto client = Connect(lane.endpoint());
  EXPECT_EQ(ReadToEnd(client), "hi");
  client.shutdown(tcp::socket::shutdown_send);
  ASSERT_TRUE(WaitFor([&] { return lane.LiveSessions() == 0; }));
  auto uid = lane.Uids().at(0);
  EXPECT_EQ(CountLines(uid, "Connected! endpoint=" + server.endpoint().address().to_string() + ":" +
                                std::to_string(server.endpoint().port()) + "$"),
            1);
  // Options are applied to the fresh socket of the second attempt too.
  EXPECT_EQ(CountLines(uid, "Set socket TCP_NODELAY"), 3);  // downstream + two attempts
  EXPECT_EQ(CountLines(uid, "Set socket send buffer size: 1.00 MB"), 3);
  EXPECT_EQ(peer_seen.address(), boost::asio::ip::address_v4::loopback());
  EXPECT_EQ(lane.record->Metric(Metric::Errors), 0);
}

// A client reset ends the session quietly; the same reset from the server is
// an error. Either reaches the other side as a reset, never as an end of
// stream: a relayed stream cut short must not read as a whole one.
TEST_F(S2sRelayTest, ResetsOfTheClientAreQuietAndOfTheServerAreErrorsAndReachTheOtherSide) {
  for (bool client_resets : {true, false}) {
    SCOPED_TRACE(client_resets ? "client resets" : "server resets");
    std::promise<boost::system::error_code> server_end;
    BlockingServer server([&](tcp::socket& s) {
      if (!client_resets) {
        s.set_option(boost::asio::socket_base::linger(true, 0));
        s.close();
        return;
      }
      boost::system::error_code end;
      ReadToEnd(s, end);
      server_end.set_value(end);
    });
    TestLane lane(loop.io, MakePlain({server.endpoint()}));
    auto client = Connect(lane.endpoint());
    if (client_resets) {
      ASSERT_TRUE(WaitFor([&] { return lane.record->Metric(Metric::ActiveSessions) == 1; }));
      client.set_option(boost::asio::socket_base::linger(true, 0));
      client.close();
      auto end = server_end.get_future();
      ASSERT_EQ(end.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      EXPECT_EQ(end.get(), boost::asio::error::connection_reset);
    } else {
      boost::system::error_code end;
      ReadToEnd(client, end);
      EXPECT_EQ(end, boost::asio::error::connection_reset) << end.message();
    }
    ASSERT_TRUE(WaitFor([&] { return lane.LiveSessions() == 0; }));
    EXPECT_EQ(lane.record->Metric(Metric::Errors), client_resets ? 0 : 1);
  }
}

// Both peers write and read nothing, so both of the gateway's writes get
// stuck; then the client resets. The write to the client fails, which ends
// the session with its error; the write to the server, cancelled by that
// stop, completes after it. The session's error counts once.
TEST_F(S2sRelayTest, WriteThatFailsAfterTheStopCountsNoSecondError) {
  BlockingServer server([](tcp::socket& s) {
    std::vector<char> chunk(1 << 16, 's');
    boost::system::error_code ec;
    while (!ec) boost::asio::write(s, boost::asio::buffer(chunk), ec);  // until the gateway closes
  });
  TestLane lane(loop.io, MakePlain({server.endpoint()}, Config(1u << 20, 1u << 18)));
  auto client = Connect(lane.endpoint());
  client.non_blocking(true);
  std::vector<char> chunk(1 << 16, 'c');
  // Stuck: in each direction the session holds bytes it has read and not
  // yet written, and nothing moves any more.
  auto snapshot = [&] {
    auto m = [&](Metric metric) { return lane.record->Metric(metric); };
    return std::array{m(Metric::DownstreamReceived), m(Metric::UpstreamSent), m(Metric::UpstreamReceived),
                      m(Metric::DownstreamSent)};
  };
  auto last = snapshot();
  int still = 0;
  EXPECT_TRUE(WaitFor(
      [&] {
        boost::system::error_code ec;
        while (!ec) client.write_some(boost::asio::buffer(chunk), ec);
        std::this_thread::sleep_for(50ms);
        auto now = snapshot();
        still = now == last && now[0] > now[1] && now[2] > now[3] ? still + 1 : 0;
        last = now;
        return still >= 5;
      },
      30s));
  client.set_option(boost::asio::socket_base::linger(true, 0));
  client.close();
  ASSERT_TRUE(WaitFor([&] { return lane.LiveSessions() == 0; }));
  auto uid = lane.Uids().at(0);
  EXPECT_EQ(lane.record->ErrorsOf(uid),
            std::vector<boost::system::error_code>{boost::asio::error::connection_reset});
  EXPECT_EQ(lane.record->Metric(Metric::Errors), 1);
  EXPECT_EQ(CountLines(uid, "WriteUpstream::handler: error="), 1);
}

// With no buffer or no write cap the pumps could only spin or drop bytes.
// Sizes with which the pumps could make no progress are refused by the bridge
// validator; a session built with them anyway is a broken invariant (asserted
// in debug builds).
TEST(S2sRelayDeathTest, UnusableSizesAreABrokenInvariant) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (auto config : {Config(0, 1u << 20), Config(1u << 16, 0)}) {
    EXPECT_DEBUG_DEATH(
        {
          boost::asio::io_context io;
          SessionManager manager;
          Plain session(manager, tcp::socket(io), tcp::socket(io), std::nullopt, std::vector<tcp::endpoint>{},
                        config);
        },
        "max_transfer_size.value > 0");
  }
}

TEST_F(S2sRelayTest, OptionsAreLoggedForEveryTcpSocket) {
  // The pacing rate and a built-in algorithm are applied on Linux; an
  // algorithm the kernel does not know is refused and only the warning says so.
  struct Case {
    const char* algorithm;
    int refusals;
  } cases[] = {{"reno", 0}, {"no-such-algorithm", 2}};
  for (const auto& c : cases) {
    BlockingServer server([](tcp::socket& s) {
      ReadToEnd(s);
      s.shutdown(tcp::socket::shutdown_send);
    });
    auto config = Config();
    config.max_pacing_rate = quibio::asio::BitRate{1000000000};
    config.tcp_congestion = c.algorithm;
    config.receive_buffer_size = quibio::asio::DataSize{256u << 10};
    TestLane lane(loop.io, MakePlain({server.endpoint()}, config));
    auto client = Connect(lane.endpoint());
    client.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(ReadToEnd(client), "");
    ASSERT_TRUE(WaitFor([&] { return lane.LiveSessions() == 0; }));
    auto uid = lane.Uids().at(0);
    const std::string congestion = fmt::format("Set socket TCP_CONGESTION=\"{}\"$", c.algorithm);
    // Once for the downstream socket, once for the upstream socket.
    const std::pair<std::string, int> lines[] = {
        {"Set socket TCP_NODELAY$", 2},
        {"Set socket SO_KEEPALIVE$", 2},
        {"Set socket SO_MAX_PACING_RATE=1.00 Gb/s$", 2},
        {" Not able to set SO_MAX_PACING_RATE on this platform$", 0},
        {congestion, 2},
        {" Not able to set TCP_CONGESTION on this platform$", c.refusals},
        {"Set socket receive buffer size: 256.00 KB$", 2},
        {"Set socket send buffer size", 0},
        {"socket buffer-sizes for recv=", 2},
    };
    for (const auto& [text, n] : lines) EXPECT_EQ(CountLines(uid, text), n) << c.algorithm << ": " << text;
  }
}

// The kernel holds what the setters asked for: the rate in bytes per second
// (never 0, which would mean no pacing) and the algorithm's name.
TEST(TcpOptions, PacingRateAndAlgorithmReachTheSocket) {
  boost::asio::io_context io;
  struct Case {
    std::uint64_t bits_per_second;
    std::uint64_t bytes_per_second;
  } cases[] = {{1000000000, 125000000}, {8, 1}, {7, 1}};
  for (const auto& c : cases) {
    tcp::socket socket(io, tcp::v4());
    ASSERT_FALSE(adaptio::s2s::SetTcpPacingRate(socket.native_handle(), c.bits_per_second));
    std::uint64_t rate = 0;
    socklen_t length = sizeof rate;
    ASSERT_EQ(::getsockopt(socket.native_handle(), SOL_SOCKET, SO_MAX_PACING_RATE, &rate, &length), 0);
    EXPECT_EQ(rate, c.bytes_per_second) << c.bits_per_second;
  }
  tcp::socket socket(io, tcp::v4());
  ASSERT_FALSE(adaptio::s2s::SetTcpCongestion(socket.native_handle(), "reno"));
  char name[16] = {};
  socklen_t length = sizeof name;
  ASSERT_EQ(::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CONGESTION, name, &length), 0);
  EXPECT_STREQ(name, "reno");
  EXPECT_EQ(adaptio::s2s::SetTcpCongestion(socket.native_handle(), "no-such-algorithm").value(), ENOENT);
}

// An accepted socket marked as carrying the listener's TCP options has them
// in force without the session setting them again; an unmarked one gets them
// from the session. The log lines are the same either way.
TEST(TcpOptions, AcceptedSocketsCarryWhatTheirListenerGaveThem) {
  auto sink = S2sLog();
  auto logger = spdlog::get("s2s");
  boost::asio::io_context io;
  struct Case {
    std::uint32_t uid;
    bool listener_prepared;
  } cases[] = {{9201, true}, {9202, false}};
  for (const auto& c : cases) {
    tcp::acceptor listener(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    if (c.listener_prepared) {
      ASSERT_TRUE(transport<tcp>::GiveAcceptedSocketsOptions(listener));
    }
    listener.non_blocking(true);
    tcp::socket client(io, tcp::v4());
    client.connect(listener.local_endpoint());
    boost::system::error_code ec;
    int fd = -1;
    for (int i = 0; i < 500 && fd < 0; ++i) {
      fd = AcceptFreshDescriptor(listener.native_handle(), ec);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(fd, 0) << ec.message();
    tcp::socket accepted = AdoptFreshSocket(io.get_executor(), tcp::v4(), fd, c.listener_prepared);
    EXPECT_EQ(CarriesSessionTcpOptions(accepted), c.listener_prepared);
    auto config = Config();
    transport<tcp>::SetOptions(accepted, OptionTarget{c.uid, *logger, config, nullptr, false});
    boost::asio::ip::tcp::no_delay no_delay;
    accepted.get_option(no_delay);
    boost::asio::socket_base::keep_alive keep_alive;
    accepted.get_option(keep_alive);
    EXPECT_TRUE(no_delay.value()) << c.uid;
    EXPECT_TRUE(keep_alive.value()) << c.uid;
    EXPECT_EQ(CountLines(c.uid, "Set socket TCP_NODELAY$"), 1);
    EXPECT_EQ(CountLines(c.uid, "Set socket SO_KEEPALIVE$"), 1);
    // The mark goes with the descriptor it describes.
    accepted.close();
    EXPECT_FALSE(CarriesSessionTcpOptions(accepted));
  }
}

// A configured pacing rate is the rate target a quib upstream proposes, locked
// so that the peer can lower it but not raise it; an accepted quib socket, whose rates its handshake settled,
// only reports it.
TEST(QuibOptions, PacingRateIsTheUpstreamRateTarget) {
  auto sink = S2sLog();
  auto logger = spdlog::get("s2s");
  boost::asio::io_context io;
  struct Case {
    std::uint32_t uid;
    bool upstream;
    std::optional<std::uint64_t> rate;
    bool applied;
    int info, warning;
  } cases[] = {
      {9101, true, 100000000, true, 1, 0},
      {9102, false, 100000000, false, 0, 1},
      {9103, true, std::nullopt, false, 0, 0},
  };
  for (const auto& c : cases) {
    auto config = Config();
    if (c.rate) config.max_pacing_rate = quibio::asio::BitRate{*c.rate};
    quibio::asio::quib::socket socket(io, quibio::asio::quib::v4());
    transport<quibio::asio::quib>::SetOptions(socket,
                                              OptionTarget{c.uid, *logger, config, nullptr, c.upstream});
    std::uint64_t target = 0;
    int length = sizeof target;
    // An option never set reads back as ENOENT.
    const int r = qio_getsockopt(socket.native_handle(), QIO_SOL_QUIB, QIO_OPT_RATE_TARGET, &target, &length);
    EXPECT_EQ(r, c.applied ? 0 : ENOENT) << c.uid;
    if (c.applied) {
      EXPECT_EQ(target, *c.rate) << c.uid;
    }
    // Locked, the target is a ceiling the far side cannot raise.
    int lock = 0;
    length = sizeof lock;
    const int l =
        qio_getsockopt(socket.native_handle(), QIO_SOL_QUIB, QIO_OPT_RATE_TARGET_LOCK, &lock, &length);
    EXPECT_EQ(l, c.applied ? 0 : ENOENT) << c.uid;
    if (c.applied) {
      EXPECT_EQ(lock, 1) << c.uid;
    }
    EXPECT_EQ(CountLines(c.uid, "Set socket rate target=100.00 Mb/s$"), c.info) << c.uid;
    EXPECT_EQ(CountLines(c.uid, " max_pacing_rate applies to the quib sessions this gateway connects"),
              c.warning)
        << c.uid;
  }
}

// The TCP connect reads its outcome after the wake-up for writing, on
// sockets made non-blocking by the kernel and on sockets Asio opened, and
// never reports inside the call.
TEST(TcpConnect, OutcomeComesFromTheWakeUpNeverInsideTheCall) {
  boost::asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const tcp::endpoint listening = listener.local_endpoint();
  // Bound but not listening: connects to it are refused.
  tcp::acceptor bound(io, tcp::v4());
  bound.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const tcp::endpoint closed = bound.local_endpoint();
  struct Case {
    bool fresh;
    bool to_listener;
  } cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  for (const auto& c : cases) {
    boost::system::error_code open_ec;
    tcp::socket socket =
        c.fresh ? OpenFreshSocket(io.get_executor(), tcp::v4(), open_ec) : tcp::socket(io, tcp::v4());
    ASSERT_FALSE(open_ec);
    std::optional<boost::system::error_code> outcome;
    transport<tcp>::AsyncConnect(socket, c.to_listener ? listening : closed,
                                 [&outcome](const boost::system::error_code& ec) { outcome = ec; });
    EXPECT_FALSE(outcome) << "reported inside the call";
    io.restart();
    for (int i = 0; i < 500 && !outcome; ++i) io.run_one_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(outcome) << c.fresh << c.to_listener;
    if (c.to_listener) {
      EXPECT_FALSE(*outcome) << outcome->message();
      boost::system::error_code ec;
      EXPECT_EQ(socket.remote_endpoint(ec), listening);
    } else {
      EXPECT_EQ(*outcome, boost::asio::error::connection_refused) << c.fresh;
    }
  }
}

// A socket that refuses its options ends the session through the error hook
// instead of relaying on a closed socket.
TEST_F(S2sRelayTest, RefusedOptionEndsTheSessionThroughTheErrorHook) {
  SessionManager manager;
  auto strand = boost::asio::make_strand(loop.io);
  tcp::socket never_opened(strand);
  tcp::socket up(strand);
  up.open(tcp::v4());
  auto session = std::make_shared<Plain>(manager, std::move(never_opened), std::move(up), std::nullopt,
                                         std::vector<tcp::endpoint>{}, Config(), std::nullopt);
  std::mutex mutex;
  std::vector<boost::system::error_code> errors;
  session->error_handler = [&](const std::shared_ptr<Session>&, const boost::system::error_code& ec) {
    std::lock_guard lock(mutex);
    errors.push_back(ec);
  };
  auto uid = session->uid;
  std::weak_ptr<Session> weak = session;
  boost::asio::post(strand, [&manager, s = std::move(session)] { manager.Start(s); });
  ASSERT_TRUE(WaitFor([&] { return weak.expired(); }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(errors, std::vector<boost::system::error_code>{boost::asio::error::bad_descriptor});
  EXPECT_EQ(CountLines(uid, " Could not set option: "), 1);
  EXPECT_EQ(CountLines(uid, "Connected!"), 0);
}

// A stop while the upstream connect is still pending closes the session with
// an all-zero statistics line; the cancelled connect is counted as an error.
TEST_F(S2sRelayTest, StopWhileConnectingReportsTheCancelledConnect) {
  // A listener whose accept queue is full: further connects stay pending.
  boost::asio::io_context io;
  tcp::acceptor full(io);
  full.open(tcp::v4());
  full.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  full.listen(0);
  std::vector<tcp::socket> fillers;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    auto to = full.local_endpoint();
    (void)::connect(fd, to.data(), static_cast<socklen_t>(to.size()));
    fillers.emplace_back(io, tcp::v4(), fd);
  }
  TestLane lane(loop.io, MakePlain({full.local_endpoint()}));
  auto client = Connect(lane.endpoint());
  ASSERT_TRUE(WaitFor([&] {
    auto s = lane.Latest();
    return s && s->state.load() == State::Connecting;
  }));
  std::this_thread::sleep_for(50ms);  // the connect is pending, not failed
  auto uid = lane.Uids().at(0);
  ASSERT_EQ(lane.record->StatesOf(uid), std::vector<State>{State::Connecting});
  lane.manager.StopAll();
  ASSERT_TRUE(WaitFor([&] { return lane.LiveSessions() == 0; }));
  EXPECT_EQ(CountLines(
                uid, "Stats downstream_received=0, upstream_sent=0, upstream_received=0, downstream_sent=0$"),
            1);
  EXPECT_EQ(lane.record->StatesOf(uid), (std::vector<State>{State::Connecting, State::Closed}));
  EXPECT_EQ(lane.record->ErrorsOf(uid),
            std::vector<boost::system::error_code>{boost::asio::error::operation_aborted});
  EXPECT_EQ(lane.record->active_peak, 0);
}

// Peers that write and read as fast as they can until their socket fails.
class Chatter : public std::enable_shared_from_this<Chatter> {
 public:
  explicit Chatter(tcp::socket s) : socket_(std::move(s)), out_(16384, 'x'), in_(16384) {}
  void Run() {
    Write();
    Read();
  }

 private:
  void Write() {
    boost::asio::async_write(socket_, boost::asio::buffer(out_),
                             [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                               if (!ec) self->Write();
                             });
  }
  void Read() {
    socket_.async_read_some(boost::asio::buffer(in_),
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                              if (!ec) self->Read();
                            });
  }
  tcp::socket socket_;
  std::vector<char> out_, in_;
};

TEST_F(S2sRelayTest, StoppingManyBusySessionsLeavesNothingBehind) {
  constexpr int kSessions = 100;
  Loop peers(2);
  tcp::acceptor server(peers.io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  std::function<void()> accept = [&] {
    server.async_accept(boost::asio::make_strand(peers.io), [&](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      std::make_shared<Chatter>(std::move(s))->Run();
      accept();
    });
  };
  accept();
  {
    TestLane lane(loop.io, MakePlain({server.local_endpoint()}, Config(1u << 16, 1u << 14)));
    for (int i = 0; i < kSessions; ++i) {
      tcp::socket c(boost::asio::make_strand(peers.io));
      c.connect(lane.endpoint());
      std::make_shared<Chatter>(std::move(c))->Run();
    }
    ASSERT_TRUE(WaitFor([&] { return lane.record->Metric(Metric::ActiveSessions) == kSessions; }));
    ASSERT_TRUE(WaitFor([&] { return lane.record->Metric(Metric::UpstreamSent) > (8 << 20); }));
    lane.manager.StopAll();
    ASSERT_TRUE(WaitFor([&] { return lane.LiveSessions() == 0; }));
    EXPECT_EQ(lane.record->Metric(Metric::ActiveSessions), 0);
    EXPECT_EQ(lane.manager.size(), 0u);
    int stats = 0;
    for (auto uid : lane.Uids()) stats += CountLines(uid, "Stats ");
    EXPECT_EQ(stats, kSessions);
  }
  std::promise<void> closed;
  boost::asio::post(server.get_executor(), [&] {
    server.close();
    closed.set_value();
  });
  closed.get_future().wait();
}

}  // namespace
}  // namespace adaptio::s2s::test

// A socket kind whose buffer-size reads fail as each case asks; a socket of
// the system fails them only when closed, and then both at once.
namespace adaptio::s2s {
namespace test {
struct FlakyReadBack {
  struct Socket {
    using protocol_type = FlakyReadBack;
    bool receive_fails = false;
    bool send_fails = false;
  };
};
}  // namespace test

template <>
struct transport<test::FlakyReadBack> {
  static void ReadBufferSizes(const test::FlakyReadBack::Socket& s, int& rcv,
                              boost::system::error_code& rcv_ec, int& snd,
                              boost::system::error_code& snd_ec) {
    rcv = 111;
    snd = 222;
    if (s.receive_fails) rcv_ec = boost::asio::error::bad_descriptor;
    if (s.send_fails) snd_ec = boost::asio::error::bad_descriptor;
  }
};
}  // namespace adaptio::s2s

namespace adaptio::s2s::test {
namespace {

class OptionLogProbe : public Plain {
 public:
  using Plain::LogOptions;
  using Plain::Plain;
};

// A failed read-back is reported at its own level (warning for one, error
// for both), also when the "s2s" logger is above debug; the line with both
// sizes stays at debug.
TEST_F(S2sRelayTest, FailedBufferSizeReadsAreLoggedAtTheirOwnLevel) {
  auto logger = spdlog::get("s2s");
  ASSERT_TRUE(logger);
  auto sink = std::make_shared<CaptureSink>("%l %v");
  logger->sinks().push_back(sink);
  logger->set_level(spdlog::level::info);
  struct Restore {
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<CaptureSink> sink;
    ~Restore() {
      std::erase(logger->sinks(), sink);
      logger->set_level(spdlog::level::debug);
    }
  } restore{logger, sink};

  SessionManager manager;
  tcp::socket down(loop.io, tcp::v4()), up(loop.io, tcp::v4());
  auto probe = std::make_shared<OptionLogProbe>(manager, std::move(down), std::move(up), std::nullopt,
                                                std::vector<tcp::endpoint>{}, Config(), std::nullopt);
  const boost::system::error_code bad = boost::asio::error::bad_descriptor;
  const std::string head = fmt::format("{}:socket buffer-sizes for ", probe->uid);
  struct Case {
    bool receive_fails, send_fails;
    std::string line;  // "" for none at info level
  } cases[] = {
      {false, false, ""},
      {true, false, fmt::format("warning {}recv={}, send=222", head, bad)},
      {false, true, fmt::format("warning {}recv=111, send={}", head, bad)},
      {true, true, fmt::format("error {}recv={}, send={}", head, bad, bad)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    sink->Clear();
    probe->LogOptions(FlakyReadBack::Socket{c.receive_fails, c.send_fails});
    EXPECT_EQ(sink->Lines(), c.line.empty() ? std::vector<std::string>{} : std::vector{c.line});
  }
  // A closed socket of the system: both reads fail.
  sink->Clear();
  tcp::socket closed(loop.io);
  probe->LogOptions(closed);
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_EQ(sink->Lines()[0].rfind("error " + head + "recv=", 0), 0u) << sink->Lines()[0];
}

}  // namespace
}  // namespace adaptio::s2s::test
