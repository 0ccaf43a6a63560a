// The one-peer UDP acceptor over real loopback sockets: set-up, adoption of
// the first sender, the second peer, cancel and re-accept, and deletion
// while an accept waits.
#include "quibio/adaptio/d2s/acceptor.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>

#include "d2s_test_support.h"
#include "quibio/adaptio/d2s/adapter.h"

namespace {

using boost::asio::ip::udp;
using Adapter = adaptio::d2s::adapter<udp>;
using D2sAcceptor = Adapter::acceptor;
using D2sSocket = Adapter::socket;
using namespace d2s_test;

class D2sAcceptorTest : public ::testing::Test {
 protected:
  // Set up as a lane does: open, reuse, dgp, bind, listen.
  std::unique_ptr<D2sAcceptor> Lane(bool dgp = true) {
    auto a = std::make_unique<D2sAcceptor>(lane_strand);
    const udp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), 0);
    a->open(endpoint.protocol());
    a->set_option(boost::asio::socket_base::reuse_address(true));
    a->set_option(adaptio::d2s::dgp_option(dgp));
    a->bind(endpoint);
    a->listen();
    return a;
  }

  udp::socket Peer() {
    udp::socket s(io);
    s.open(udp::v4());
    s.bind(udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    return s;
  }

  struct Accepted {
    int calls = 0;
    boost::system::error_code ec;
    std::optional<D2sSocket> socket;
  };

  void Accept(D2sAcceptor& a, Accepted& out) {
    a.async_accept(connection_strand, [&out](const boost::system::error_code& ec, D2sSocket s) {
      ++out.calls;
      out.ec = ec;
      out.socket.emplace(std::move(s));
    });
  }

  LogCapture log;
  boost::asio::io_context io;
  boost::asio::any_io_executor lane_strand = boost::asio::make_strand(io);
  boost::asio::any_io_executor connection_strand = boost::asio::make_strand(io);
};

TEST_F(D2sAcceptorTest, SetUpLogsEachStepAndBinds) {
  auto a = Lane(false);
  EXPECT_TRUE(a->is_open());
  EXPECT_NE(0, a->local_endpoint().port());
  const std::string reuse = std::to_string(SO_REUSEADDR);
  const std::vector<std::string> expected = {
      "debug d2s_acceptor/1",
      "debug d2s_acceptor::open",
      "debug d2s_acceptor::set_option: value=true, name=" + reuse,
      "debug d2s_socket::set_option: value=true, name=" + reuse,
      "debug d2s_acceptor::set_option: value=false, name=2",
      "debug d2s_socket::set_option: value=false, name=2",
      "debug d2s_socket::set_option: dgp_enabled=false",
      "trace d2s_acceptor::bind",
      "debug d2s_acceptor::listen",
  };
  auto lines = log.Lines();
  // The inner socket's construction line comes first.
  ASSERT_EQ("trace d2s_socket/1", lines.at(0));
  EXPECT_EQ(expected, std::vector<std::string>(lines.begin() + 1, lines.end()));

  D2sAcceptor taken(lane_strand);
  taken.open(udp::v4());
  EXPECT_THROW(taken.bind(a->local_endpoint()), boost::system::system_error) << "port in use without reuse";
}

// A second lane on a port in use, set up as every lane is (with address
// reuse), is refused: sharing the port would give it the first lane's
// datagrams, or leave it none, with both bridges reported started.
TEST_F(D2sAcceptorTest, PortInUseIsRefusedAlsoWithAddressReuse) {
  auto a = Lane();
  D2sAcceptor second(lane_strand);
  second.open(udp::v4());
  second.set_option(boost::asio::socket_base::reuse_address(true));
  try {
    second.bind(a->local_endpoint());
    ADD_FAILURE() << "second lane bound the port in use";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(boost::asio::error::address_in_use, e.code());
    EXPECT_EQ(0, std::string(e.what()).rfind("bind", 0)) << e.what();
  }
  // The wildcard address of the same port is in use too.
  D2sAcceptor wildcard(lane_strand);
  wildcard.open(udp::v4());
  wildcard.set_option(boost::asio::socket_base::reuse_address(true));
  EXPECT_THROW(wildcard.bind(udp::endpoint(udp::v4(), a->local_endpoint().port())),
               boost::system::system_error);
  // Once the first lane's socket is gone the port is free again.
  const auto endpoint = a->local_endpoint();
  a.reset();
  D2sAcceptor after(lane_strand);
  after.open(udp::v4());
  after.set_option(boost::asio::socket_base::reuse_address(true));
  EXPECT_NO_THROW(after.bind(endpoint));
}

// The first sender becomes the one connection; its datagram, peeked, is the
// first thing the session reads. A second sender is never delivered, and a
// second accept only logs the limitation.
TEST_F(D2sAcceptorTest, AdoptsTheFirstSenderOnly) {
  auto a = Lane(false);
  auto first = Peer();
  auto second = Peer();
  Accepted got;
  io.restart();
  boost::asio::post(lane_strand, [&] { Accept(*a, got); });
  first.send_to(boost::asio::buffer(Hex("61 62 63")), a->local_endpoint());
  ASSERT_TRUE(RunUntil(io, [&] { return got.calls == 1; }));
  EXPECT_FALSE(got.ec);
  D2sSocket& s = *got.socket;
  EXPECT_FALSE(a->is_open());
  EXPECT_EQ(first.local_endpoint(), s.remote_endpoint());
  EXPECT_EQ(a->local_endpoint(), s.local_endpoint());
  EXPECT_FALSE(s.is_dgp_enabled()) << "the lane's setting travels with the socket";
  EXPECT_TRUE(s.get_executor() == connection_strand) << "the session gets a strand of its own";
  EXPECT_TRUE(log.Has("trace d2s_acceptor::async_accept: completion"));
  EXPECT_TRUE(log.Has("debug Accepted! local=" + fmt::format("{}", a->local_endpoint()) +
                      " remote=" + fmt::format("{}", first.local_endpoint())));

  second.send_to(boost::asio::buffer(Hex("7A")), a->local_endpoint());
  first.send_to(boost::asio::buffer(Hex("64 65")), a->local_endpoint());
  Bytes buffer(1 << 17);
  bool read = false;
  std::size_t n = 0;
  s.async_read_some(boost::asio::buffer(buffer), [&](const boost::system::error_code& ec, std::size_t count) {
    EXPECT_FALSE(ec);
    n = count;
    read = true;
  });
  ASSERT_TRUE(RunUntil(io, [&] { return read; }));
  EXPECT_EQ(Hex("61 62 63 64 65"), Bytes(buffer.begin(), buffer.begin() + n));

  // Sends go to the adopted peer.
  s.send(boost::asio::buffer(Hex("78")));
  Bytes back(16);
  EXPECT_EQ(1u, first.receive(boost::asio::buffer(back)));

  Accepted again;
  boost::asio::post(lane_strand, [&] { Accept(*a, again); });
  RunUntil(
      io, [] { return false; }, std::chrono::milliseconds(30));
  EXPECT_EQ(0, again.calls);
  EXPECT_TRUE(log.Has(
      "warning d2s_acceptor::async_accept: UDP acceptor can only accept one connection (Limitation)"));
}

// Datagrams that other senders got into the queue before the first peer was
// adopted are not relayed as that peer's: only its own reach the session.
TEST_F(D2sAcceptorTest, OtherSendersQueuedBeforeTheHandOverAreNotRead) {
  for (const bool dgp : {false, true}) {
    SCOPED_TRACE(dgp ? "framed" : "unframed");
    auto a = Lane(dgp);
    auto first = Peer();
    auto second = Peer();
    first.send_to(boost::asio::buffer(Hex("61")), a->local_endpoint());
    second.send_to(boost::asio::buffer(Hex("7A 7A")), a->local_endpoint());
    second.send_to(boost::asio::buffer(Bytes{}), a->local_endpoint());
    first.send_to(boost::asio::buffer(Hex("62 63")), a->local_endpoint());
    Accepted got;
    boost::asio::post(lane_strand, [&] { Accept(*a, got); });
    ASSERT_TRUE(RunUntil(io, [&] { return got.calls == 1; }));
    EXPECT_EQ(first.local_endpoint(), got.socket->remote_endpoint());

    Bytes buffer(1 << 17);
    Bytes stream;
    const Bytes expected = dgp ? Hex("00 01 61 00 02 62 63") : Hex("61 62 63");
    for (int i = 0; i < 4 && stream.size() < expected.size(); ++i) {
      bool read = false;
      got.socket->async_read_some(boost::asio::buffer(buffer),
                                  [&](const boost::system::error_code& ec, std::size_t n) {
                                    EXPECT_FALSE(ec);
                                    stream.insert(stream.end(), buffer.begin(), buffer.begin() + n);
                                    read = true;
                                  });
      ASSERT_TRUE(RunUntil(io, [&] { return read; }));
    }
    EXPECT_EQ(expected, stream);
    // Sends still go to the adopted peer.
    got.socket->send(boost::asio::buffer(Hex("78")));
    Bytes back(16);
    EXPECT_EQ(1u, first.receive(boost::asio::buffer(back)));
  }
}

TEST_F(D2sAcceptorTest, ZeroLengthFirstDatagramIsAccepted) {
  auto a = Lane();
  auto peer = Peer();
  Accepted got;
  boost::asio::post(lane_strand, [&] { Accept(*a, got); });
  peer.send_to(boost::asio::buffer(Bytes{}), a->local_endpoint());
  ASSERT_TRUE(RunUntil(io, [&] { return got.calls == 1; }));
  EXPECT_EQ(peer.local_endpoint(), got.socket->remote_endpoint());
  EXPECT_TRUE(got.socket->is_dgp_enabled());
}

TEST_F(D2sAcceptorTest, CancelEndsTheWaitAndAcceptingAgainWorks) {
  auto a = Lane();
  Accepted got;
  boost::asio::post(lane_strand, [&] { Accept(*a, got); });
  RunUntil(
      io, [] { return false; }, std::chrono::milliseconds(20));
  boost::system::error_code ec = boost::asio::error::fault;
  a->cancel(ec);
  EXPECT_FALSE(ec);
  ASSERT_TRUE(RunUntil(io, [&] { return log.Has("debug async_accept wait_read ec=Operation canceled"); }));
  EXPECT_EQ(0, got.calls);
  EXPECT_TRUE(log.Has("debug d2s_acceptor::cancel(ec)"));

  auto peer = Peer();
  boost::asio::post(lane_strand, [&] { Accept(*a, got); });
  peer.send_to(boost::asio::buffer(Hex("61")), a->local_endpoint());
  ASSERT_TRUE(RunUntil(io, [&] { return got.calls == 1; }));
  EXPECT_EQ(peer.local_endpoint(), got.socket->remote_endpoint());
}

// The lane is deleted while its accept waits; the pending completion keeps
// what it uses alive (the sanitizer build catches a use after free).
TEST_F(D2sAcceptorTest, DeletingTheAcceptorWhileItWaits) {
  auto a = Lane();
  const auto endpoint = a->local_endpoint();
  Accepted got;
  boost::asio::post(lane_strand, [&] { Accept(*a, got); });
  RunUntil(
      io, [] { return false; }, std::chrono::milliseconds(20));
  a.reset();
  ASSERT_TRUE(RunUntil(io, [&] { return log.Has("debug async_accept wait_read ec=Operation canceled"); }));
  EXPECT_EQ(0, got.calls);
  // The port is free again.
  auto b = std::make_unique<D2sAcceptor>(lane_strand);
  b->open(udp::v4());
  EXPECT_NO_THROW(b->bind(endpoint));
}

TEST_F(D2sAcceptorTest, ExceptionFromTheLaneHandlerIsContained) {
  auto a = Lane();
  auto peer = Peer();
  bool called = false;
  boost::asio::post(lane_strand, [&] {
    a->async_accept(connection_strand, [&](const boost::system::error_code&, D2sSocket) {
      called = true;
      throw std::runtime_error("forward host did not resolve");
    });
  });
  peer.send_to(boost::asio::buffer(Hex("61")), a->local_endpoint());
  ASSERT_TRUE(RunUntil(io, [&] { return called; }));
  EXPECT_TRUE(log.Has("error d2s_acceptor::async_accept: except caught - forward host did not resolve"));
}

}  // namespace
