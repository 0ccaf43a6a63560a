// Quib stream sockets and acceptors on the event loop, over the transfer
// library on loopback: accept and connect, the range connect's fall-over and
// failures, waits ended by close and cancel, and the descriptor's reactor
// registration.
#include "quibio/asio/quib.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "quib_test_util.h"

namespace quibio::asio {
namespace {

using quibtest::Capture;
using quibtest::CountLines;
using quibtest::Loopback;
using quibtest::RunUntil;
using namespace std::chrono_literals;

using Endpoints = std::vector<quib::endpoint>;

struct ConnectResult {
  bool done = false;
  boost::system::error_code ec;
  quib::endpoint endpoint{boost::asio::ip::make_address("192.0.2.1"), 9};
};

// Starts a range connect whose result lands in `result`.
void StartConnect(quib::socket& socket, const Endpoints& endpoints, ConnectResult& result) {
  initiate_async_range_connect{}(
      [&result](const boost::system::error_code& ec, const quib::endpoint& endpoint) {
        result.done = true;
        result.ec = ec;
        result.endpoint = endpoint;
      },
      &socket, endpoints, boost::asio::detail::default_connect_condition{});
}

struct Accepted {
  int calls = 0;
  boost::system::error_code ec;
  std::optional<quib::socket> socket;
};

class QuibSockets : public ::testing::Test {
 protected:
  void SetUp() override {
    Capture();
    acceptor.open(quib::v4());
    acceptor.set_option(reuse_address(true));
    acceptor.bind(Loopback(0));
    acceptor.listen(128);
    listen_endpoint = acceptor.local_endpoint();
    ASSERT_NE(listen_endpoint.port(), 0);
  }

  void Accept(Accepted& into) {
    acceptor.async_accept(accept_strand, [&into](const boost::system::error_code& ec, quib::socket s) {
      ++into.calls;
      into.ec = ec;
      into.socket.emplace(std::move(s));
    });
  }

  // A loopback port with nothing behind it.
  static quib::endpoint ClosedPort() {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    auto port = probe.local_endpoint().port();
    return Loopback(port);
  }

  // Declared first: it outlives the event loop, whose end waits for the
  // library's closed sessions to end.
  quibtest::ShortDeadlines short_deadlines;
  boost::asio::io_context io;
  boost::asio::strand<boost::asio::any_io_executor> accept_strand{
      boost::asio::make_strand(io.get_executor())};
  quib::acceptor acceptor{io};
  quib::endpoint listen_endpoint;
};

TEST_F(QuibSockets, ConnectAndAcceptOnLoopback) {
  Accepted accepted;
  Accept(accepted);
  quib::socket client(io, quib::v4());
  ConnectResult result;
  StartConnect(client, {listen_endpoint}, result);
  EXPECT_FALSE(result.done);  // never inside the initiating call
  ASSERT_TRUE(RunUntil(io, [&] { return result.done && accepted.calls == 1; }));
  EXPECT_FALSE(result.ec) << result.ec.message();
  EXPECT_EQ(result.endpoint, listen_endpoint);
  EXPECT_FALSE(accepted.ec) << accepted.ec.message();
  ASSERT_TRUE(accepted.socket);
  EXPECT_TRUE(accepted.socket->is_open());
  // The new socket runs on the strand given to the accept.
  EXPECT_TRUE(accepted.socket->get_executor() == boost::asio::any_io_executor(accept_strand));
}

TEST_F(QuibSockets, ClosedPortIsRefusedThroughTheHandler) {
  quib::socket client(io, quib::v4());
  ConnectResult result;
  StartConnect(client, {ClosedPort()}, result);
  EXPECT_FALSE(result.done);
  ASSERT_TRUE(RunUntil(io, [&] { return result.done; }));
  EXPECT_EQ(result.ec, boost::system::error_code(ECONNREFUSED, boost::system::system_category()));
  EXPECT_EQ(result.endpoint, quib::endpoint());
}

// A first host that refuses: the next endpoint is tried on the same library
// socket, which keeps its options.
TEST_F(QuibSockets, EndpointListFallsOverOnOneLibrarySocket) {
  Accepted accepted;
  Accept(accepted);
  quib::socket client(io, quib::v4());
  client.set_option(dgram_size(1200));
  QIO_SOCKET handle = client.native_handle();
  ConnectResult result;
  StartConnect(client, {ClosedPort(), listen_endpoint}, result);
  ASSERT_TRUE(RunUntil(io, [&] { return result.done && accepted.calls == 1; }));
  EXPECT_FALSE(result.ec) << result.ec.message();
  EXPECT_EQ(result.endpoint, listen_endpoint);
  EXPECT_EQ(client.native_handle(), handle);
  dgram_size size;
  client.get_option(size);
  EXPECT_EQ(size.value(), 1200);
}

TEST_F(QuibSockets, ClosedSocketIsOpenedForTheFirstEndpoint) {
  Accepted accepted;
  Accept(accepted);
  quib::socket client(io);
  ASSERT_FALSE(client.is_open());
  ConnectResult result;
  StartConnect(client, {listen_endpoint}, result);
  EXPECT_TRUE(client.is_open());
  ASSERT_TRUE(RunUntil(io, [&] { return result.done; }));
  EXPECT_FALSE(result.ec) << result.ec.message();
}

TEST_F(QuibSockets, EmptyEndpointListIsNotFoundFromAPostedCall) {
  quib::socket client(io, quib::v4());
  ConnectResult result;
  StartConnect(client, {}, result);
  EXPECT_FALSE(result.done);
  ASSERT_TRUE(RunUntil(io, [&] { return result.done; }));
  EXPECT_EQ(result.ec, boost::system::error_code(boost::asio::error::not_found));
  EXPECT_EQ(result.endpoint, quib::endpoint());
}

// Attempts the library refuses at once (a DTLS client without CA) go to the
// next endpoint and finally report the last error, never inside the
// initiating call.
TEST_F(QuibSockets, ImmediateLibraryRefusalsAreReportedAfterTheInitiatingCall) {
  quib::socket client(io, quib::v4());
  client.set_option(dtls_enabled(1));
  ConnectResult result;
  StartConnect(client, {listen_endpoint, listen_endpoint}, result);
  EXPECT_FALSE(result.done);
  ASSERT_TRUE(RunUntil(io, [&] { return result.done; }));
  EXPECT_EQ(result.ec, boost::system::error_code(EINVAL, boost::system::system_category()));
  EXPECT_EQ(result.endpoint, quib::endpoint());
}

// A peer that never answers: the connect must not hold the event loop, and
// closing the socket still completes it.
TEST_F(QuibSockets, ConnectToSilentPeerNeverBlocksTheLoopAndCloseCompletesIt) {
  boost::asio::ip::udp::socket silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  quib::socket client(io, quib::v4());
  ConnectResult result;
  auto t0 = std::chrono::steady_clock::now();
  StartConnect(client, {Loopback(silent.local_endpoint().port())}, result);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

  bool timer_fired = false;
  boost::asio::steady_timer timer(io, 50ms);
  timer.async_wait([&](const boost::system::error_code&) { timer_fired = true; });
  ASSERT_TRUE(RunUntil(
      io, [&] { return timer_fired; }, 2s));
  EXPECT_FALSE(result.done);

  Capture()->Clear();
  client.close();
  ASSERT_TRUE(RunUntil(io, [&] { return result.done; }));
  EXPECT_EQ(result.ec, boost::system::error_code(boost::asio::error::operation_aborted));
  EXPECT_EQ(result.endpoint, quib::endpoint());
  EXPECT_EQ(CountLines("quibio-cpp", spdlog::level::err, "async_connect signal_handler error="), 1u);
}

// One-endpoint connects, as a relay session makes them in turn: a refusal
// leaves the library socket (and its options) for the next attempt, a closed
// socket is opened first, and a close during the wait completes the handler
// with operation_aborted.
TEST_F(QuibSockets, SingleConnectAttemptsShareOneLibrarySocket) {
  struct Outcome {
    int calls = 0;
    boost::system::error_code ec;
  };
  auto record = [](Outcome& o) {
    return [&o](const boost::system::error_code& ec) {
      ++o.calls;
      o.ec = ec;
    };
  };
  Accepted accepted;
  Accept(accepted);
  quib::socket client(io, quib::v4());
  client.set_option(dgram_size(1100));
  QIO_SOCKET handle = client.native_handle();
  Outcome refused, connected;
  client.async_connect(ClosedPort(), record(refused));
  EXPECT_EQ(refused.calls, 0);
  ASSERT_TRUE(RunUntil(io, [&] { return refused.calls == 1; }));
  EXPECT_EQ(refused.ec, boost::system::error_code(ECONNREFUSED, boost::system::system_category()));
  client.async_connect(listen_endpoint, record(connected));
  ASSERT_TRUE(RunUntil(io, [&] { return connected.calls == 1 && accepted.calls == 1; }));
  EXPECT_FALSE(connected.ec) << connected.ec.message();
  EXPECT_EQ(client.native_handle(), handle);
  dgram_size size;
  client.get_option(size);
  EXPECT_EQ(size.value(), 1100);

  Accepted second;
  Accept(second);
  quib::socket fresh(io);
  Outcome opened;
  fresh.async_connect(listen_endpoint, record(opened));
  EXPECT_TRUE(fresh.is_open());
  ASSERT_TRUE(RunUntil(io, [&] { return opened.calls == 1; }));
  EXPECT_FALSE(opened.ec) << opened.ec.message();

  boost::asio::ip::udp::socket silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  quib::socket waiting(io, quib::v4());
  Outcome aborted;
  waiting.async_connect(Loopback(silent.local_endpoint().port()), record(aborted));
  boost::asio::steady_timer timer(io, 50ms);
  bool fired = false;
  timer.async_wait([&](const boost::system::error_code&) { fired = true; });
  ASSERT_TRUE(RunUntil(
      io, [&] { return fired; }, 2s));
  EXPECT_EQ(aborted.calls, 0);
  waiting.close();
  ASSERT_TRUE(RunUntil(io, [&] { return aborted.calls == 1; }));
  EXPECT_EQ(aborted.ec, boost::system::error_code(boost::asio::error::operation_aborted));
}

// The library's own failure (the handshake's deadline) arrives through the
// connection status read after the wait.
TEST_F(QuibSockets, SilentPeerTimesOutThroughTheHandler) {
  boost::asio::ip::udp::socket silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  quib::socket client(io, quib::v4());
  ConnectResult result;
  StartConnect(client, {Loopback(silent.local_endpoint().port())}, result);
  ASSERT_TRUE(RunUntil(
      io, [&] { return result.done; }, 20s));
  EXPECT_EQ(result.ec, boost::system::error_code(ETIMEDOUT, boost::system::system_category()));
  EXPECT_EQ(result.endpoint, quib::endpoint());
}

// Several accepts pending on one readiness: one session goes to exactly one
// of them; the other waits again instead of completing without a socket.
TEST_F(QuibSockets, AcceptWithNoSessionQueuedWaitsAgain) {
  Accepted first, second;
  Accept(first);
  Accept(second);
  quib::socket a(io, quib::v4());
  ConnectResult ra;
  StartConnect(a, {listen_endpoint}, ra);
  ASSERT_TRUE(RunUntil(io, [&] { return ra.done && first.calls + second.calls == 1; }));
  // Give a wrongly completed second accept the time to show.
  RunUntil(
      io, [] { return false; }, 200ms);
  EXPECT_EQ(first.calls + second.calls, 1);
  Accepted& got = first.calls ? first : second;
  EXPECT_FALSE(got.ec);
  EXPECT_TRUE(got.socket && got.socket->is_open());

  quib::socket b(io, quib::v4());
  ConnectResult rb;
  StartConnect(b, {listen_endpoint}, rb);
  ASSERT_TRUE(RunUntil(io, [&] { return rb.done && first.calls == 1 && second.calls == 1; }));
  EXPECT_FALSE(first.ec);
  EXPECT_FALSE(second.ec);
  EXPECT_TRUE(first.socket->is_open());
  EXPECT_TRUE(second.socket->is_open());
}

TEST_F(QuibSockets, CancelledAcceptEndsWithoutItsHandler) {
  Accepted accepted;
  Accept(accepted);
  Capture()->Clear();
  boost::system::error_code ec;
  acceptor.cancel(ec);
  EXPECT_FALSE(ec);
  ASSERT_TRUE(RunUntil(
      io, [&] { return CountLines("quibio-cpp", spdlog::level::debug, "async_accept wait_read ec=") == 1; }));
  EXPECT_EQ(accepted.calls, 0);
  // The acceptor stays open and accepts again.
  Accept(accepted);
  quib::socket client(io, quib::v4());
  ConnectResult result;
  StartConnect(client, {listen_endpoint}, result);
  ASSERT_TRUE(RunUntil(io, [&] { return accepted.calls == 1; }));
  EXPECT_FALSE(accepted.ec);
}

// Whether a UDP socket can bind 127.0.0.1:`port` (without SO_REUSEADDR).
bool UdpPortFree(unsigned short port) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket probe(io, boost::asio::ip::udp::v4());
  boost::system::error_code ec;
  probe.bind({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// async_close completes once the library has let go of the listener's UDP
// port, so it can be bound again at once; a session the listener accepted
// holds the port until it has ended, and the wait then gives up at its limit.
TEST_F(QuibSockets, AsyncCloseCompletesOnceThePortCanBeBoundAgain) {
  struct Closed {
    int calls = 0;
    boost::system::error_code ec;
  };
  {
    quib::acceptor idle(io);
    idle.open(quib::v4());
    idle.bind(Loopback(0));
    idle.listen(128);
    const auto port = idle.local_endpoint().port();
    Closed closed;
    idle.async_close(10s, [&](const boost::system::error_code& ec) {
      ++closed.calls;
      closed.ec = ec;
    });
    EXPECT_EQ(closed.calls, 0);  // never inside the call
    EXPECT_FALSE(idle.is_open());
    ASSERT_TRUE(RunUntil(io, [&] { return closed.calls == 1; }));
    EXPECT_FALSE(closed.ec) << closed.ec.message();
    EXPECT_TRUE(UdpPortFree(port));
  }

  Accepted accepted;
  Accept(accepted);
  quib::socket client(io, quib::v4());
  ConnectResult result;
  StartConnect(client, {listen_endpoint}, result);
  ASSERT_TRUE(RunUntil(io, [&] { return result.done && accepted.calls == 1; }));
  Closed closed;
  acceptor.async_close(300ms, [&](const boost::system::error_code& ec) {
    ++closed.calls;
    closed.ec = ec;
  });
  ASSERT_TRUE(RunUntil(io, [&] { return closed.calls == 1; }));
  EXPECT_EQ(closed.ec, boost::asio::error::timed_out);
  EXPECT_FALSE(UdpPortFree(listen_endpoint.port()));
}

// An acceptor that holds no library socket holds no port: its async_close
// completes at once with success, whatever errno last held.
TEST(QuibAcceptor, AsyncCloseOfAnAcceptorWithoutSocketCompletesAtOnce) {
  Capture();
  boost::asio::io_context io;
  for (const int stale : {0, ENOENT}) {
    quib::acceptor acceptor(io);
    int calls = 0;
    boost::system::error_code got{boost::asio::error::eof};
    errno = stale;
    acceptor.async_close(10s, [&](const boost::system::error_code& ec) {
      ++calls;
      got = ec;
    });
    EXPECT_EQ(calls, 0);
    ASSERT_TRUE(RunUntil(
        io, [&] { return calls == 1; }, 2s))
        << "errno " << stale;
    EXPECT_FALSE(got) << "errno " << stale << ": " << got.message();
  }
}

TEST(QuibAcceptor, AcceptOnNeverOpenedAcceptorLogsBadDescriptor) {
  Capture();
  boost::asio::io_context io;
  quib::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.cancel(ec);
  EXPECT_EQ(ec, boost::system::error_code(boost::asio::error::bad_descriptor));
  Capture()->Clear();
  int calls = 0;
  acceptor.async_accept(boost::asio::make_strand(io),
                        [&](boost::system::error_code, quib::socket) { ++calls; });
  ASSERT_TRUE(RunUntil(
      io, [&] { return CountLines("quibio-cpp", spdlog::level::err, "async_accept wait_read ec=") == 1; }));
  EXPECT_EQ(calls, 0);
}

// The pair of a connected client and its accepted session.
class QuibSession : public QuibSockets {
 protected:
  void SetUp() override {
    QuibSockets::SetUp();
    ConnectPair(io.get_executor());
  }

  // A client on the given executor, connected, and its accepted session.
  void ConnectPair(const boost::asio::any_io_executor& client_executor) {
    Accepted accepted;
    Accept(accepted);
    client.emplace(client_executor, quib::v4());
    ConnectResult result;
    StartConnect(*client, {listen_endpoint}, result);
    ASSERT_TRUE(RunUntil(io, [&] { return result.done && accepted.calls == 1; }));
    ASSERT_FALSE(result.ec) << result.ec.message();
    ASSERT_FALSE(accepted.ec) << accepted.ec.message();
    server.emplace(std::move(*accepted.socket));
  }

  std::optional<quib::socket> client;
  std::optional<quib::socket> server;
};

TEST_F(QuibSession, CloseWhileReadingAbortsTheRead) {
  std::array<char, 64> buffer{};
  bool done = false;
  boost::system::error_code got;
  server->async_read_some(boost::asio::buffer(buffer),
                          [&](const boost::system::error_code& ec, std::size_t n) {
                            done = true;
                            got = ec;
                            EXPECT_EQ(n, 0u);
                          });
  RunUntil(
      io, [] { return false; }, 50ms);
  EXPECT_FALSE(done);
  server->close();
  ASSERT_TRUE(RunUntil(io, [&] { return done; }));
  EXPECT_EQ(got, boost::system::error_code(boost::asio::error::operation_aborted));
  EXPECT_FALSE(server->is_open());
  server->close();  // a second close does nothing
}

// Close deregisters the descriptor from the reactor while the library still
// owns it, so nothing of the socket stays in the reactor.
TEST_F(QuibSession, CloseDeregistersTheDescriptorFromTheReactor) {
  const int fd = qio_system_fd(server->native_handle());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(quibtest::EpollTargets().count(fd), 1u);
  server->close();
  EXPECT_EQ(quibtest::EpollTargets().count(fd), 0u);
}

TEST_F(QuibSession, MovedSocketLeavesItsSourceClosed) {
  QIO_SOCKET handle = server->native_handle();
  quib::socket moved(std::move(*server));
  EXPECT_FALSE(server->is_open());
  EXPECT_EQ(server->native_handle(), QIO_INVALID_SOCKET);
  EXPECT_TRUE(moved.is_open());
  EXPECT_EQ(moved.native_handle(), handle);
  server.reset();  // destroying the source does nothing
  EXPECT_TRUE(moved.is_open());
}

// Counts the single writes a composed write makes on a quib stream.
struct CountingStream {
  quib::socket& socket;
  std::vector<std::size_t>& pieces;
  using executor_type = quib::socket::executor_type;
  executor_type get_executor() { return socket.get_executor(); }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    pieces.push_back(boost::asio::buffer_size(buffers));
    socket.async_write_some(buffers, std::forward<Handler>(handler));
  }
};

TEST_F(QuibSession, CappedWriteHandsTheLibraryOnePiecePerCap) {
  std::string data(250 * 1024, 'q');
  std::vector<std::size_t> pieces;
  CountingStream stream{*client, pieces};
  bool done = false;
  boost::system::error_code got{boost::asio::error::eof};
  std::size_t written = 0;
  boost::asio::async_write(stream, boost::asio::buffer(data),
                           transfer_all_with_max_transfer_size_t{100 * 1024},
                           [&](const boost::system::error_code& ec, std::size_t n) {
                             done = true;
                             got = ec;
                             written = n;
                           });
  EXPECT_FALSE(done);
  ASSERT_TRUE(RunUntil(io, [&] { return done; }));
  EXPECT_FALSE(got) << got.message();
  EXPECT_EQ(written, data.size());
  EXPECT_EQ(pieces, (std::vector<std::size_t>{100 * 1024, 100 * 1024, 50 * 1024}));
}

// The peer reads nothing, so its window and then the send queue fill and the
// next piece waits for writability; a close then ends the composed write
// with the bytes written so far. On a slow host the queue may not be full
// yet: a piece whose predecessor's completion was still queued at the close
// then starts on a closed socket, which Asio answers with bad_descriptor.
TEST_F(QuibSession, CloseWhileWriteWaitsEndsTheComposedWrite) {
  constexpr std::size_t cap = 1024 * 1024;
  std::string data(64 * cap, 'w');
  bool done = false;
  boost::system::error_code got;
  std::size_t written = 0;
  boost::asio::async_write(*client, boost::asio::buffer(data), transfer_all_with_max_transfer_size_t{cap},
                           [&](const boost::system::error_code& ec, std::size_t n) {
                             done = true;
                             got = ec;
                             written = n;
                           });
  RunUntil(
      io, [] { return false; }, 1s);
  ASSERT_FALSE(done) << "the library took all " << written << " bytes";
  client->close();
  ASSERT_TRUE(RunUntil(io, [&] { return done; }));
  EXPECT_TRUE(got == boost::asio::error::operation_aborted || got == boost::asio::error::bad_descriptor)
      << got.message();
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, data.size());
  EXPECT_EQ(written % cap, 0u);
}

// Reads from `socket` until `want` bytes or an error; the bytes land in `into`.
struct Reader {
  Reader(quib::socket& socket, std::string& into, std::size_t want, std::size_t chunk)
      : socket(socket), into(into), want(want), buffer(chunk) {}

  quib::socket& socket;
  std::string& into;
  std::size_t want;
  std::vector<char> buffer;
  boost::system::error_code ec;
  bool done = false;
  std::size_t reads = 0;

  void Start() {
    socket.async_read_some(boost::asio::buffer(buffer),
                           [this](const boost::system::error_code& e, std::size_t n) {
                             ++reads;
                             into.append(buffer.data(), n);
                             if (e || into.size() >= want) {
                               ec = e;
                               done = true;
                               return;
                             }
                             Start();
                           });
  }
};

// Work handed to an executor of `io` waits in `queued` while `held`: a test
// can then act between a wait's readiness and its completion, as another
// handler of a session's strand running on another thread would.
struct Gate {
  bool held = false;
  std::vector<std::function<void()>> queued;

  void Release() {
    held = false;
    auto work = std::move(queued);
    queued.clear();
    for (auto& f : work) f();
  }
};

struct GatedExecutor {
  boost::asio::io_context::executor_type inner;
  std::shared_ptr<Gate> gate;
  bool never = false;

  boost::asio::io_context& query(boost::asio::execution::context_t) const noexcept { return inner.context(); }
  boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
    return never ? boost::asio::execution::blocking_t(boost::asio::execution::blocking.never)
                 : boost::asio::execution::blocking_t(boost::asio::execution::blocking.possibly);
  }
  GatedExecutor require(boost::asio::execution::blocking_t::never_t) const {
    GatedExecutor e = *this;
    e.never = true;
    return e;
  }
  GatedExecutor require(boost::asio::execution::blocking_t::possibly_t) const {
    GatedExecutor e = *this;
    e.never = false;
    return e;
  }
  template <class F>
  void execute(F&& f) const {
    if (gate->held) {
      auto work = std::make_shared<std::decay_t<F>>(std::forward<F>(f));
      gate->queued.emplace_back([work] { std::move (*work)(); });
    } else if (never) {
      boost::asio::require(inner, boost::asio::execution::blocking.never).execute(std::forward<F>(f));
    } else {
      inner.execute(std::forward<F>(f));
    }
  }
  friend bool operator==(const GatedExecutor& a, const GatedExecutor& b) noexcept {
    return a.inner == b.inner && a.gate == b.gate && a.never == b.never;
  }
  friend bool operator!=(const GatedExecutor& a, const GatedExecutor& b) noexcept { return !(a == b); }
};

// A client on a gated executor, connected to an accepted session.
class QuibGatedSession : public QuibSession {
 protected:
  void SetUp() override {
    QuibSockets::SetUp();
    ConnectPair(boost::asio::any_io_executor(GatedExecutor{io.get_executor(), gate}));
  }

  // Holds the gate until the client's completion is queued, closes the
  // client, then lets the completion run.
  void CloseBetweenReadinessAndCompletion(const std::function<void()>& make_ready) {
    gate->held = true;
    make_ready();
    ASSERT_TRUE(RunUntil(io, [&] { return !gate->queued.empty(); }));
    client->close();
    gate->Release();
  }

  // Runs what is ready until nothing is: a piece of a write still in flight
  // then waits for writability in the reactor, not in the loop's queue.
  void RunReady() {
    io.restart();
    while (io.poll() > 0) {
    }
  }

  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

// The single writes of a composed write on a quib stream: how many started,
// and each one's result as it completed.
struct TracedStream {
  explicit TracedStream(quib::socket& socket) : socket(socket) {}

  quib::socket& socket;
  std::size_t started = 0;
  std::vector<std::pair<boost::system::error_code, std::size_t>> completed;
  using executor_type = quib::socket::executor_type;
  executor_type get_executor() { return socket.get_executor(); }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    ++started;
    socket.async_write_some(buffers, [this, h = std::forward<Handler>(handler)](
                                         const boost::system::error_code& ec, std::size_t n) mutable {
      completed.emplace_back(ec, n);
      std::move(h)(ec, n);
    });
  }
};

// A close after the descriptor turned readable, before the read's completion
// ran, still completes the read, as aborted.
TEST_F(QuibGatedSession, CloseBetweenReadinessAndCompletionAbortsTheRead) {
  std::array<char, 64> buffer{};
  int calls = 0;
  boost::system::error_code got;
  client->async_read_some(boost::asio::buffer(buffer),
                          [&](const boost::system::error_code& ec, std::size_t n) {
                            ++calls;
                            got = ec;
                            EXPECT_EQ(n, 0u);
                          });
  const std::string data = "ready";
  CloseBetweenReadinessAndCompletion([&] {
    server->async_write_some(boost::asio::buffer(data), [](const boost::system::error_code&, std::size_t) {});
  });
  ASSERT_TRUE(RunUntil(
      io, [&] { return calls > 0; }, 2s));
  EXPECT_EQ(got, boost::system::error_code(boost::asio::error::operation_aborted));
  RunUntil(
      io, [] { return false; }, 50ms);
  EXPECT_EQ(calls, 1);
}

// The same for a write that waited for the peer to make room: the composed
// write ends, aborted, with what the library took before. The library may
// still be moving its queue into the peer's window after the first second, so
// a piece may just have been taken at once with its completion queued; what
// is ready runs first, so that the gate holds the waiting piece's completion
// and not that one (the next piece would then start on the closed socket).
TEST_F(QuibGatedSession, CloseBetweenWritabilityAndCompletionAbortsTheWrite) {
  constexpr std::size_t cap = 1024 * 1024;
  std::string data(64 * cap, 'w');
  TracedStream stream(*client);
  int calls = 0;
  boost::system::error_code got;
  std::size_t written = 0;
  boost::asio::async_write(stream, boost::asio::buffer(data), transfer_all_with_max_transfer_size_t{cap},
                           [&](const boost::system::error_code& ec, std::size_t n) {
                             ++calls;
                             got = ec;
                             written = n;
                           });
  RunUntil(
      io, [] { return false; }, 1s);
  RunReady();
  ASSERT_EQ(calls, 0) << "the library took all " << written << " bytes";
  ASSERT_EQ(stream.started, stream.completed.size() + 1) << "no piece waits for writability";
  const std::size_t taken = stream.completed.size();
  std::string received;
  Reader reader(*server, received, data.size(), cap);
  CloseBetweenReadinessAndCompletion([&] { reader.Start(); });
  ASSERT_TRUE(RunUntil(
      io, [&] { return calls > 0; }, 2s));
  EXPECT_EQ(got, boost::system::error_code(boost::asio::error::operation_aborted));
  EXPECT_EQ(written, taken * cap);
  EXPECT_EQ(stream.started, taken + 1);
  ASSERT_EQ(stream.completed.size(), taken + 1);
  EXPECT_EQ(stream.completed.back().first, boost::system::error_code(boost::asio::error::operation_aborted));
  EXPECT_EQ(stream.completed.back().second, 0u);
  RunUntil(
      io, [] { return false; }, 50ms);
  EXPECT_EQ(calls, 1);
  server->close();
  ASSERT_TRUE(RunUntil(io, [&] { return reader.done; }));
}

// A close after the library took a piece at once, before that piece's
// completion ran: the piece still counts, and the next one starts on the
// closed socket, which ends the composed write with bad_descriptor.
TEST_F(QuibGatedSession, CloseBetweenAPieceTakenAtOnceAndItsCompletionFailsTheNextPiece) {
  const int fd = qio_system_fd(client->native_handle());
  ASSERT_TRUE(RunUntil(io, [&] {
    pollfd p{fd, POLLOUT, 0};
    return poll(&p, 1, 0) == 1;
  }));
  constexpr std::size_t cap = 16 * 1024;
  std::string data(3 * cap, 'w');
  TracedStream stream(*client);
  int calls = 0;
  boost::system::error_code got;
  std::size_t written = 0;
  gate->held = true;
  boost::asio::async_write(stream, boost::asio::buffer(data), transfer_all_with_max_transfer_size_t{cap},
                           [&](const boost::system::error_code& ec, std::size_t n) {
                             ++calls;
                             got = ec;
                             written = n;
                           });
  // The loop has not run: a queued completion is that of a piece taken at
  // once, not of a wait.
  ASSERT_EQ(gate->queued.size(), 1u);
  client->close();
  gate->Release();
  ASSERT_TRUE(RunUntil(
      io, [&] { return calls > 0; }, 2s));
  EXPECT_EQ(got, boost::system::error_code(boost::asio::error::bad_descriptor));
  EXPECT_EQ(written, cap);
  using Result = std::pair<boost::system::error_code, std::size_t>;
  EXPECT_EQ(stream.completed, (std::vector<Result>{{boost::system::error_code{}, cap},
                                                   {boost::asio::error::bad_descriptor, 0}}));
  EXPECT_EQ(stream.started, 2u);
}

// A piece the library takes at once is handed over without a wait on the
// descriptor (the reactor never watches it for writability) and still
// completes through the executor, never inside the call.
TEST_F(QuibSession, WriteTheLibraryTakesAtOnceDoesNotWaitForWritability) {
  const int fd = qio_system_fd(server->native_handle());
  ASSERT_NE(quibtest::EpollEvents(fd), 0u);
  // An accepted session's sender may start a moment after the accept: a
  // write before that waits, as it must.
  ASSERT_TRUE(RunUntil(io, [&] {
    pollfd p{fd, POLLOUT, 0};
    return poll(&p, 1, 0) == 1;
  }));
  const std::string data = "at once";
  bool done = false;
  boost::system::error_code got{boost::asio::error::eof};
  std::size_t written = 0;
  server->async_write_some(boost::asio::buffer(data),
                           [&](const boost::system::error_code& ec, std::size_t n) {
                             done = true;
                             got = ec;
                             written = n;
                           });
  EXPECT_FALSE(done);
  EXPECT_EQ(quibtest::EpollEvents(fd) & EPOLLOUT, 0u);
  ASSERT_TRUE(RunUntil(io, [&] { return done; }));
  EXPECT_FALSE(got) << got.message();
  EXPECT_EQ(written, data.size());
  EXPECT_EQ(quibtest::EpollEvents(fd) & EPOLLOUT, 0u);
  std::string received;
  Reader reader(*client, received, data.size(), 64);
  reader.Start();
  ASSERT_TRUE(RunUntil(io, [&] { return reader.done; }));
  EXPECT_EQ(received, data);
}

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return s;
}

// Bytes cross the session both ways, byte for byte, in capped writes; a
// shut send side then reads as end of stream after the data.
TEST_F(QuibSession, BytesCrossBothWaysAndEndOfStreamFollowsTheData) {
  const std::string up = Pattern(3 * 1024 * 1024 + 17);
  bool wrote = false;
  boost::system::error_code write_ec;
  boost::asio::async_write(*client, boost::asio::buffer(up),
                           transfer_all_with_max_transfer_size_t{1024 * 1024},
                           [&](const boost::system::error_code& ec, std::size_t n) {
                             wrote = true;
                             write_ec = ec;
                             EXPECT_EQ(n, up.size());
                           });
  std::string got_up;
  Reader server_reader{*server, got_up, up.size(), 256 * 1024};
  server_reader.Start();
  ASSERT_TRUE(RunUntil(
      io, [&] { return wrote && server_reader.done; }, 30s))
      << got_up.size() << " of " << up.size();
  EXPECT_FALSE(write_ec) << write_ec.message();
  EXPECT_FALSE(server_reader.ec) << server_reader.ec.message();
  EXPECT_TRUE(got_up == up);

  const std::string down = Pattern(100 * 1000).substr(7);
  boost::asio::async_write(*server, boost::asio::buffer(down),
                           transfer_all_with_max_transfer_size_t{64 * 1024},
                           [&](const boost::system::error_code& ec, std::size_t) {
                             EXPECT_FALSE(ec) << ec.message();
                             // Half-close once everything is queued.
                             EXPECT_EQ(qio_shutdown(server->native_handle(), 1), 0);
                           });
  std::string got_down;
  Reader client_reader{*client, got_down, SIZE_MAX, 64 * 1024};
  client_reader.Start();
  ASSERT_TRUE(RunUntil(
      io, [&] { return client_reader.done; }, 30s))
      << got_down.size();
  EXPECT_EQ(client_reader.ec, boost::system::error_code(boost::asio::error::eof));
  EXPECT_TRUE(got_down == down) << got_down.size() << " of " << down.size();
}

// Both directions at once, through the relay's pattern (capped writes,
// reads into a large buffer), with 1% of the client's datagrams lost each
// way: every byte arrives, in order.
TEST_F(QuibSockets, FullDuplexTransferSurvivesLoss) {
  using loss = boost::asio::detail::socket_option::integer<QIO_SOL_QUIB, QIO_OPT_TX_LOSS>;
  using rx_loss = boost::asio::detail::socket_option::integer<QIO_SOL_QUIB, QIO_OPT_RX_LOSS>;
  Accepted accepted;
  Accept(accepted);
  quib::socket client(io, quib::v4());
  client.set_option(loss(1));
  client.set_option(rx_loss(1));
  ConnectResult result;
  StartConnect(client, {listen_endpoint}, result);
  ASSERT_TRUE(RunUntil(io, [&] { return result.done && accepted.calls == 1; }));
  ASSERT_FALSE(result.ec) << result.ec.message();
  quib::socket& server = *accepted.socket;

  const std::string up = Pattern(8 * 1024 * 1024 + 3);
  const std::string down = Pattern(8 * 1024 * 1024 - 5).substr(1);
  constexpr std::size_t cap = 1024 * 1024;
  int writes = 0;
  boost::asio::async_write(client, boost::asio::buffer(up), transfer_all_with_max_transfer_size_t{cap},
                           [&](const boost::system::error_code& ec, std::size_t n) {
                             EXPECT_FALSE(ec) << ec.message();
                             EXPECT_EQ(n, up.size());
                             ++writes;
                           });
  boost::asio::async_write(server, boost::asio::buffer(down), transfer_all_with_max_transfer_size_t{cap},
                           [&](const boost::system::error_code& ec, std::size_t n) {
                             EXPECT_FALSE(ec) << ec.message();
                             EXPECT_EQ(n, down.size());
                             ++writes;
                           });
  std::string got_up, got_down;
  Reader server_reader(server, got_up, up.size(), 5 * 1024 * 1024);
  Reader client_reader(client, got_down, down.size(), 5 * 1024 * 1024);
  server_reader.Start();
  client_reader.Start();
  ASSERT_TRUE(RunUntil(
      io, [&] { return writes == 2 && server_reader.done && client_reader.done; }, 120s))
      << got_up.size() << " of " << up.size() << " up, " << got_down.size() << " of " << down.size()
      << " down";
  EXPECT_FALSE(server_reader.ec) << server_reader.ec.message();
  EXPECT_FALSE(client_reader.ec) << client_reader.ec.message();
  EXPECT_TRUE(got_up == up);
  EXPECT_TRUE(got_down == down);
}

// Two reads wake on one readiness: the first takes the bytes, the second
// finds none, warns and waits again until more arrive.
TEST_F(QuibSession, ReadWokenWithoutDataWarnsAndWaitsAgain) {
  std::array<char, 64> first{}, second{};
  std::size_t first_n = 0, second_n = 0;
  int calls = 0;
  client->async_read_some(boost::asio::buffer(first),
                          [&](const boost::system::error_code& ec, std::size_t n) {
                            EXPECT_FALSE(ec) << ec.message();
                            first_n = n;
                            ++calls;
                          });
  client->async_read_some(boost::asio::buffer(second),
                          [&](const boost::system::error_code& ec, std::size_t n) {
                            EXPECT_FALSE(ec) << ec.message();
                            second_n = n;
                            ++calls;
                          });
  Capture()->Clear();
  const std::string one = "one";
  server->async_write_some(boost::asio::buffer(one), [](const boost::system::error_code&, std::size_t) {});
  ASSERT_TRUE(RunUntil(io, [&] { return calls == 1; }));
  RunUntil(
      io, [] { return false; }, 100ms);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(first_n, 3u);
  EXPECT_EQ(CountLines("quibio-cpp", spdlog::level::warn, "async_receive(1): Unexpected error, No data and "),
            1u);

  const std::string two = "second";
  server->async_write_some(boost::asio::buffer(two), [](const boost::system::error_code&, std::size_t) {});
  ASSERT_TRUE(RunUntil(io, [&] { return calls == 2; }));
  EXPECT_EQ(second_n, two.size());
  EXPECT_EQ(std::string(second.data(), second_n), two);
}

// The peer writes and closes: the reader gets the bytes, then the end of the
// stream in a receive of its own.
TEST_F(QuibSession, PeerCloseReadsAsEndOfStreamAfterTheData) {
  std::string got;
  Reader reader{*client, got, SIZE_MAX, 64};
  reader.Start();
  const std::string last = "last words";
  server->async_write_some(boost::asio::buffer(last),
                           [&](const boost::system::error_code& ec, std::size_t n) {
                             EXPECT_FALSE(ec) << ec.message();
                             EXPECT_EQ(n, last.size());
                             server->close();
                           });
  ASSERT_TRUE(RunUntil(
      io, [&] { return reader.done; }, 20s))
      << got;
  EXPECT_EQ(reader.ec, boost::system::error_code(boost::asio::error::eof));
  EXPECT_EQ(got, last);
  EXPECT_GE(reader.reads, 2u);
}

// The peer writes, then closes with linger on and 0 s: the reader gets a
// prefix of the bytes, then connection_reset, never the end of stream.
TEST_F(QuibSession, PeerCloseWithLingerZeroReadsAsAResetAfterTheData) {
  std::string got;
  Reader reader{*client, got, SIZE_MAX, 64 * 1024};
  reader.Start();
  const std::string data(512 * 1024, 'r');
  server->set_option(linger(true, 0));
  linger set;
  server->get_option(set);
  EXPECT_TRUE(set.enabled());
  EXPECT_EQ(set.timeout(), 0);
  boost::asio::async_write(*server, boost::asio::buffer(data),
                           [&](const boost::system::error_code& ec, std::size_t n) {
                             EXPECT_FALSE(ec) << ec.message();
                             EXPECT_EQ(n, data.size());
                             server->close();
                           });
  ASSERT_TRUE(RunUntil(
      io, [&] { return reader.done; }, 20s))
      << got.size();
  EXPECT_EQ(reader.ec, boost::system::error_code(boost::asio::error::connection_reset))
      << reader.ec.message();
  EXPECT_LE(got.size(), data.size());
  EXPECT_EQ(got, data.substr(0, got.size()));
  // A time above 0 is refused: no close waits.
  boost::system::error_code refused;
  client->set_option(linger(true, 5), refused);
  EXPECT_EQ(refused, boost::system::error_code(boost::asio::error::invalid_argument));
}

// Many sessions at once on one event loop, their descriptors past 1024: each
// carries its bytes, and closing them all leaves no descriptor behind.
TEST_F(QuibSockets, ManyConcurrentSessionsCarryTheirBytesAndLeaveNothingBehind) {
  constexpr int kSessions = 60;
  // Many handshakes at once on a busy machine need the library's full
  // deadlines.
  qio_test_set_deadline_scale(1, 1);
  const int fds_before = quibtest::OpenDescriptors();
  // Push the sessions' descriptors past 1024.
  std::vector<int> filler;
  while (quibtest::OpenDescriptors() < 1100) {
    int fd = ::dup(0);
    ASSERT_GE(fd, 0);
    filler.push_back(fd);
  }
  struct Pair {
    std::optional<quib::socket> client;
    std::string sent;
    bool connected = false;
  };
  std::vector<std::unique_ptr<Pair>> pairs;
  // Each accepted session reads at once what its client wrote.
  std::vector<std::unique_ptr<quib::socket>> accepted;
  std::vector<std::string> got(kSessions);
  std::vector<std::array<char, 64>> buffers(kSessions);
  int reads_done = 0;
  std::function<void()> accept_next = [&] {
    acceptor.async_accept(accept_strand, [&](const boost::system::error_code& ec, quib::socket s) {
      ASSERT_FALSE(ec) << ec.message();
      const std::size_t i = accepted.size();
      EXPECT_GT(qio_system_fd(s.native_handle()), 1024);
      accepted.push_back(std::make_unique<quib::socket>(std::move(s)));
      accepted[i]->async_read_some(boost::asio::buffer(buffers[i]),
                                   [&, i](const boost::system::error_code& e, std::size_t n) {
                                     EXPECT_FALSE(e) << e.message();
                                     got[i].assign(buffers[i].data(), n);
                                     ++reads_done;
                                   });
      if (accepted.size() < kSessions) accept_next();
    });
  };
  accept_next();
  for (int i = 0; i < kSessions; ++i) {
    auto p = std::make_unique<Pair>();
    p->client.emplace(io, quib::v4());
    p->sent = "session " + std::to_string(i);
    Pair* raw = p.get();
    initiate_async_range_connect{}(
        [raw](const boost::system::error_code& ec, const quib::endpoint&) {
          EXPECT_FALSE(ec) << ec.message();
          raw->connected = !ec;
          if (ec) return;
          boost::asio::async_write(
              *raw->client, boost::asio::buffer(raw->sent),
              [](const boost::system::error_code& e, std::size_t) { EXPECT_FALSE(e) << e.message(); });
        },
        &*p->client, Endpoints{listen_endpoint}, boost::asio::detail::default_connect_condition{});
    pairs.push_back(std::move(p));
  }
  ASSERT_TRUE(RunUntil(
      io, [&] { return reads_done == kSessions; }, 90s))
      << accepted.size() << " accepted, " << reads_done << " read";
  std::multiset<std::string> expected, received(got.begin(), got.end());
  for (const auto& p : pairs) expected.insert(p->sent);
  EXPECT_TRUE(expected == received);
  for (int fd : filler) ::close(fd);

  for (auto& s : accepted) s->close();
  for (auto& p : pairs) p->client->close();
  accepted.clear();
  pairs.clear();
  acceptor.close();
  // The library lets go of the descriptors as it disposes of the sessions.
  EXPECT_TRUE(RunUntil(
      io, [&] { return quibtest::OpenDescriptors() <= fds_before + 2; }, 30s))
      << quibtest::OpenDescriptors() << " open, " << fds_before << " before";
}

TEST(QuibStream, OperationsOnNeverOpenedSocket) {
  Capture();
  boost::asio::io_context io;
  quib::socket socket(io);
  std::array<char, 8> buffer{};
  int calls = 0;
  boost::system::error_code read_ec, write_ec, empty_ec{boost::asio::error::eof};
  std::size_t empty_n = 99;
  socket.async_read_some(boost::asio::buffer(buffer), [&](const boost::system::error_code& ec, std::size_t) {
    ++calls;
    read_ec = ec;
  });
  socket.async_write_some(boost::asio::buffer(buffer), [&](const boost::system::error_code& ec, std::size_t) {
    ++calls;
    write_ec = ec;
  });
  socket.async_read_some(boost::asio::mutable_buffer(),
                         [&](const boost::system::error_code& ec, std::size_t n) {
                           ++calls;
                           empty_ec = ec;
                           empty_n = n;
                         });
  EXPECT_EQ(calls, 0);  // never inside the initiating calls
  ASSERT_TRUE(RunUntil(io, [&] { return calls == 3; }));
  EXPECT_EQ(read_ec, boost::system::error_code(boost::asio::error::bad_descriptor));
  EXPECT_EQ(write_ec, boost::system::error_code(boost::asio::error::bad_descriptor));
  EXPECT_FALSE(empty_ec);
  EXPECT_EQ(empty_n, 0u);
}

TEST(QuibStream, CappedWriteWithCapZeroWritesNothing) {
  Capture();
  boost::asio::io_context io;
  quib::socket socket(io, quib::v4());
  std::string data(1000, 'q');
  bool done = false;
  boost::system::error_code got{boost::asio::error::eof};
  std::size_t written = 99;
  boost::asio::async_write(socket, boost::asio::buffer(data), transfer_all_with_max_transfer_size_t{0},
                           [&](const boost::system::error_code& ec, std::size_t n) {
                             done = true;
                             got = ec;
                             written = n;
                           });
  EXPECT_FALSE(done);
  ASSERT_TRUE(RunUntil(io, [&] { return done; }));
  EXPECT_FALSE(got);
  EXPECT_EQ(written, 0u);
}

TEST(QuibStream, BindAndOpenFailuresThrowTheirWord) {
  Capture();
  boost::asio::io_context io;
  quib::acceptor first(io);
  first.open(quib::v4());
  first.bind(Loopback(0));
  quib::acceptor second(io);
  second.open(quib::v4());
  try {
    second.bind(first.local_endpoint());
    FAIL() << "second bind succeeded";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::system::error_code(EADDRINUSE, boost::system::system_category()));
    EXPECT_NE(std::string(e.what()).find("bind"), std::string::npos);
  }
  quib::socket v6(io, quib::v6());
  EXPECT_TRUE(v6.is_open());
}

TEST(QuibResolver, ResolvesAsTcpDoes) {
  boost::asio::io_context io;
  quib::resolver resolver(io);
  boost::asio::ip::tcp::resolver tcp(io);
  std::vector<std::string> quib_addresses, tcp_addresses;
  for (const auto& r : resolver.resolve("localhost", "4433")) {
    quib_addresses.push_back(r.endpoint().address().to_string());
    EXPECT_EQ(r.endpoint().port(), 4433);
    EXPECT_EQ(r.endpoint().protocol().type(), SOCK_STREAM);
    EXPECT_EQ(r.endpoint().protocol().protocol(), 6);
  }
  for (const auto& r : tcp.resolve("localhost", "4433")) {
    tcp_addresses.push_back(r.endpoint().address().to_string());
  }
  EXPECT_FALSE(quib_addresses.empty());
  EXPECT_EQ(quib_addresses, tcp_addresses);
}

// A TLS stream runs over a quib stream socket: its handshake writes through
// the socket (here one without a library socket, which answers
// bad_descriptor).
TEST(QuibTls, TlsStreamUsesTheQuibSocketAsNextLayer) {
  Capture();
  boost::asio::io_context io;
  boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
  boost::asio::ssl::stream<quib::socket> stream(quib::socket(io), tls);
  EXPECT_FALSE(stream.lowest_layer().is_open());
  bool done = false;
  boost::system::error_code got;
  stream.async_handshake(boost::asio::ssl::stream_base::client, [&](const boost::system::error_code& ec) {
    done = true;
    got = ec;
  });
  EXPECT_FALSE(done);
  ASSERT_TRUE(RunUntil(io, [&] { return done; }));
  EXPECT_EQ(got, boost::system::error_code(boost::asio::error::bad_descriptor));
}

TEST(QuibIpv6, ConnectAndAcceptOnIpv6Loopback) {
  Capture();
  quibtest::ShortDeadlines short_deadlines;
  boost::asio::io_context io;
  quib::acceptor acceptor(io);
  acceptor.open(quib::v6());
  try {
    acceptor.bind({boost::asio::ip::make_address("::1"), 0});
  } catch (const boost::system::system_error& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  acceptor.listen(0);  // the backlog is not used
  int accepted = 0;
  acceptor.async_accept(boost::asio::make_strand(io),
                        [&](const boost::system::error_code& ec, quib::socket s) {
                          EXPECT_FALSE(ec) << ec.message();
                          EXPECT_TRUE(s.is_open());
                          ++accepted;
                        });
  quib::socket client(io);
  ConnectResult result;
  StartConnect(client, {acceptor.local_endpoint()}, result);
  ASSERT_TRUE(RunUntil(io, [&] { return result.done && accepted == 1; }));
  EXPECT_FALSE(result.ec) << result.ec.message();
  EXPECT_EQ(result.endpoint, acceptor.local_endpoint());
}

}  // namespace
}  // namespace quibio::asio
