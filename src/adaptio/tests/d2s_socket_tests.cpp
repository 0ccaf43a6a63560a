// The datagram socket over real loopback UDP sockets (and a datagram socket
// pair for a full send queue): reads framed into the stream, writes cut back
// into datagrams, frames split across writes, and the socket's own options,
// modes and log lines.
#include "quibio/adaptio/d2s/socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>

#include "d2s_test_support.h"
#include "quibio/asio/transfer_condition.h"

namespace {

using boost::asio::ip::udp;
using D2sSocket = adaptio::d2s::socket<udp>;
using namespace d2s_test;

// What a completion handler reported for one read or write. Tests run the io_context until `done`
// is set. `n` counts stream bytes, so a framed read or write includes the two length bytes.
struct Outcome {
  bool done = false;
  // True when the handler ran before the initiating call had returned, which shows whether an
  // operation completed in place or through the io_context.
  bool inline_completion = false;
  boost::system::error_code ec;
  std::size_t n = 0;
};

// One io_context drives the socket under test, while `peer` is used with plain synchronous calls.
// Member order matters: `peer` is built on `io`, and the log capture is declared first so that it
// outlives both.
class D2sSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer.open(udp::v4());
    // Port 0 lets the system choose a free port. Tests read it back through local_endpoint(), so
    // parallel runs do not collide.
    peer.bind(udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  }

  // A socket connected to `peer`, and `peer` connected back to it.
  D2sSocket Connected(bool dgp = true) {
    D2sSocket s(io.get_executor(), udp::v4());
    // Binding first gives the socket a definite address, which `peer` needs below for connecting
    // back. Tests that call this in a loop simply point the same `peer` at the newest socket, as a
    // UDP socket may be connected again.
    s.bind(udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    s.connect(peer.local_endpoint());
    peer.connect(s.local_endpoint());
    if (!dgp) s.set_option(adaptio::d2s::dgp_option(false));
    return s;
  }

  // Each element leaves as its own datagram, and an empty element as a zero-length one. `peer`
  // must already be connected, because send() names no destination.
  void PeerSends(const std::vector<Bytes>& datagrams) {
    for (const auto& d : datagrams) peer.send(boost::asio::buffer(d));
  }

  // Every datagram that reached the peer, in order.
  std::vector<Bytes> PeerReceived() {
    std::vector<Bytes> out;
    // Non-blocking mode is what ends the loop below: an empty queue gives would-block instead of a
    // wait. The mode stays on for `peer` afterwards.
    peer.non_blocking(true);
    // Larger than the biggest IPv4 UDP payload of 65507 bytes, so no datagram is truncated.
    Bytes buffer(70000);
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = peer.receive(boost::asio::buffer(buffer), 0, ec);
      if (ec) break;
      // A zero-length datagram arrives as n = 0 without an error and is kept as an empty element,
      // so tests can tell it from no datagram at all.
      out.emplace_back(buffer.begin(), buffer.begin() + n);
    }
    return out;
  }

  // Performs a single async_read_some and runs the loop until it completes. The buffer keeps its
  // full size afterwards, so only the first `n` bytes are data and the rest are zeros.
  Outcome Read(D2sSocket& s, std::size_t buffer_size, Bytes& into) {
    into.assign(buffer_size, std::byte{0});
    Outcome o;
    bool returned = false;
    s.async_read_some(boost::asio::buffer(into), [&](const boost::system::error_code& ec, std::size_t n) {
      // `returned` is still false if the handler runs inside the initiating call, which is how an
      // inline completion is recognised.
      o = {true, !returned, ec, n};
    });
    returned = true;
    EXPECT_TRUE(RunUntil(io, [&] { return o.done; }));
    return o;
  }

  // Performs a single async_write_some, which may take fewer bytes than offered; a caller that
  // needs the whole piece sent must offer the rest again. The piece is passed by reference and has
  // to outlive the operation, so the loop is run to completion here.
  Outcome Write(D2sSocket& s, const Bytes& piece) {
    Outcome o;
    bool returned = false;
    s.async_write_some(boost::asio::buffer(piece), [&](const boost::system::error_code& ec, std::size_t n) {
      o = {true, !returned, ec, n};
    });
    returned = true;
    EXPECT_TRUE(RunUntil(io, [&] { return o.done; }));
    return o;
  }

  LogCapture log;
  boost::asio::io_context io;
  udp::socket peer{io};
};

// Passing a protocol opens the descriptor at once, while an executor alone leaves the socket
// closed. Framing is on in both cases. The trace lines show which constructor ran.
TEST_F(D2sSocketTest, ConstructionOpensForwardSocketsOnly) {
  D2sSocket forward(io.get_executor(), udp::v4());
  EXPECT_TRUE(forward.is_open());
  EXPECT_TRUE(forward.is_dgp_enabled());
  EXPECT_TRUE(log.Has("trace d2s_socket/3"));

  D2sSocket inner(io.get_executor());
  EXPECT_FALSE(inner.is_open());
  EXPECT_TRUE(inner.is_dgp_enabled());
  EXPECT_TRUE(log.Has("trace d2s_socket/1"));
}

TEST_F(D2sSocketTest, OptionsDgpIsStoredAndSystemOptionsReachTheDescriptor) {
  D2sSocket s(io.get_executor(), udp::v4());
  s.set_option(adaptio::d2s::dgp_option(false));
  EXPECT_FALSE(s.is_dgp_enabled());
  EXPECT_TRUE(log.Has("debug d2s_socket::set_option: value=false, name=2"));
  EXPECT_TRUE(log.Has("debug d2s_socket::set_option: dgp_enabled=false"));

  s.set_option(boost::asio::socket_base::reuse_address(true));
  boost::asio::socket_base::reuse_address reuse;
  // Reading the value back from the system shows that the option reached the descriptor and was
  // not just logged.
  s.get_option(reuse);
  EXPECT_TRUE(reuse.value());
  EXPECT_TRUE(log.Has("debug d2s_socket::set_option: value=true, name=" + std::to_string(SO_REUSEADDR)));

  D2sSocket closed(io.get_executor());
  try {
    closed.set_option(boost::asio::socket_base::reuse_address(true));
    FAIL() << "no throw";
  } catch (const boost::system::system_error& e) {
    // rfind with position 0 can match only at the very start, so a result of 0 means the message
    // begins with "set_option".
    EXPECT_EQ(0u, std::string(e.what()).rfind("set_option", 0)) << e.what();
  }
}

struct ReadCase {
  const char* name;
  std::vector<Bytes> datagrams;
  bool dgp;
  std::size_t buffer_size;
  std::vector<Bytes> reads;  // what each successive read yields
};

TEST_F(D2sSocketTest, ReadsFrameWaitingDatagrams) {
  const Bytes ten = Filled(10, 0xA1), twenty = Filled(20, 0xB2);
  const Bytes largest = Filled(65507, 0xC3);
  // Small datagrams share one read while there is room: 61 62 63 and 64 65 become 2+3+2+2 = 9
  // bytes. A zero-length datagram is consumed without producing a 00 00 frame: it closes the batch
  // before it, or yields a successful read of 0 bytes when it comes first. With a 65535-byte
  // buffer, the 12-byte frame of `ten` leaves 65523 bytes, too little room for another datagram,
  // so `twenty` waits for the next read. FF E3 is 65507 in big-endian order.
  const std::vector<ReadCase> cases = {
      {"two datagrams, one batch",
       {Hex("61 62 63"), Hex("64 65")},
       true,
       1 << 20,
       {Hex("00 03 61 62 63 00 02 64 65")}},
      {"without length prefixes", {Hex("61 62 63"), Hex("64 65")}, false, 1 << 20, {Hex("61 62 63 64 65")}},
      {"zero-length datagram ends a batch",
       {ten, Bytes{}, twenty},
       true,
       1 << 20,
       {Frame(ten), Frame(twenty)}},
      {"zero-length datagram first", {Bytes{}, ten}, true, 1 << 20, {Bytes{}, Frame(ten)}},
      {"buffer of 65535 takes one datagram", {ten, twenty}, true, 65535, {Frame(ten), Frame(twenty)}},
      {"largest IPv4 datagram", {largest}, true, 1 << 20, {Concat({Hex("FF E3"), largest})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    D2sSocket s = Connected(c.dgp);
    // Everything is sent before the first read, so the batch limits decide how the datagrams are
    // grouped, not their arrival times.
    PeerSends(c.datagrams);
    for (const auto& expected : c.reads) {
      Bytes buffer;
      const Outcome o = Read(s, c.buffer_size, buffer);
      // Even with data already waiting, the handler must not run inside the initiating call.
      EXPECT_FALSE(o.inline_completion);
      EXPECT_FALSE(o.ec) << o.ec.message();
      // Fatal on mismatch, since after a wrong split the later reads would be compared with the
      // wrong expectations.
      ASSERT_EQ(expected.size(), o.n);
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
    }
  }
}

// One byte less than the required room gives success with 0 bytes rather than a truncated
// datagram. The datagram is not consumed: the second read returns it as 2+3 = 5 bytes.
TEST_F(D2sSocketTest, ReadBufferBelowOneDatagramTakesNothing) {
  D2sSocket s = Connected();
  PeerSends({Hex("61 62 63")});
  Bytes buffer;
  const Outcome small = Read(s, 65534, buffer);
  EXPECT_FALSE(small.ec);
  EXPECT_EQ(0u, small.n);
  const Outcome enough = Read(s, 65535, buffer);
  EXPECT_EQ(5u, enough.n) << "the datagram stayed queued";
}

// Reading a batch and writing frames may need the descriptor in non-blocking mode, so both caller
// settings are tried and must be found unchanged after each operation.
TEST_F(D2sSocketTest, ReadKeepsTheCallersNonBlockingMode) {
  for (bool mode : {false, true}) {
    D2sSocket s = Connected();
    s.non_blocking(mode);
    PeerSends({Hex("61")});
    Bytes buffer;
    Read(s, 1 << 17, buffer);
    EXPECT_EQ(mode, s.non_blocking());
    const Outcome w = Write(s, Hex("00 01 61"));
    EXPECT_EQ(3u, w.n);
    EXPECT_EQ(mode, s.non_blocking());
  }
  // The buffer still has room after the one small datagram, so the read tries again and meets an
  // empty queue. That would-block ends the batch and is traced, not reported as an error.
  EXPECT_GE(log.CountPrefix("trace d2s_socket::async_read_some::hndlr: would_block, or try_again"), 1u);
}

TEST_F(D2sSocketTest, ReadReportsRefusedPeer) {
  D2sSocket s = Connected();
  // Saved before the close, because a closed socket can no longer report its endpoint.
  const auto gone = peer.local_endpoint();
  peer.close();
  // The ICMP answer to this datagram becomes the socket's pending error.
  s.send(boost::asio::buffer(Hex("61")));
  Bytes buffer;
  const Outcome o = Read(s, 1 << 17, buffer);
  EXPECT_EQ(boost::asio::error::connection_refused, o.ec) << o.ec.message() << " to " << gone;
  EXPECT_EQ(0u, o.n);
}

// The read is started by hand because the Read helper would run the loop until completion, and
// here nothing ever arrives. `buffer` and `o` must stay alive until the aborted handler has run.
TEST_F(D2sSocketTest, CloseWhileWaitingAbortsTheRead) {
  D2sSocket s = Connected();
  Bytes buffer(1 << 17);
  Outcome o;
  s.async_read_some(boost::asio::buffer(buffer), [&](const boost::system::error_code& ec, std::size_t n) {
    o = {true, false, ec, n};
  });
  // restart() clears a possible stopped state, without which poll() would return at once. poll()
  // then runs whatever is ready, leaving the read waiting when close() cancels it.
  io.restart();
  io.poll();
  s.close();
  ASSERT_TRUE(RunUntil(io, [&] { return o.done; }));
  EXPECT_EQ(boost::asio::error::operation_aborted, o.ec);
  EXPECT_EQ(0u, o.n);
}

// `taken` covers both bytes sent and bytes kept back for a later write, so a cut frame still
// counts as accepted. `pending_after` is that kept part, including its length bytes.
struct WriteCase {
  const char* name;
  Bytes piece;
  std::size_t taken;
  bool inline_completion;
  std::vector<Bytes> datagrams;
  Bytes pending_after;
};

// In the "frame and a cut one" case, 5 bytes leave as a datagram and 4 are stored, so 9 are
// reported. Pieces that complete no frame send nothing and finish inline, while every piece with a
// complete frame finishes through the loop. A 00 00 frame is complete and leaves as a zero-length
// datagram.
TEST_F(D2sSocketTest, WriteSendsCompleteFramesAndKeepsTheCutOne) {
  const std::vector<WriteCase> cases = {
      {"empty piece", {}, 0, true, {}, {}},
      {"one frame", Hex("00 03 61 62 63"), 5, false, {Hex("61 62 63")}, {}},
      {"two frames", Hex("00 03 61 62 63 00 02 64 65"), 9, false, {Hex("61 62 63"), Hex("64 65")}, {}},
      {"frame and a cut one",
       Hex("00 03 61 62 63 00 04 64 65"),
       9,
       false,
       {Hex("61 62 63")},
       Hex("00 04 64 65")},
      {"frame and one length byte", Hex("00 03 61 62 63 00"), 6, false, {Hex("61 62 63")}, Hex("00")},
      {"one byte", Hex("00"), 1, true, {}, Hex("00")},
      {"length field only", Hex("00 05"), 2, true, {}, Hex("00 05")},
      {"short frame", Hex("00 05 61 62"), 4, true, {}, Hex("00 05 61 62")},
      {"empty frame alone", Hex("00 00"), 2, false, {Bytes{}}, {}},
      {"empty frame between others",
       Hex("00 01 61 00 00 00 01 62"),
       8,
       false,
       {Hex("61"), Bytes{}, Hex("62")},
       {}},
      {"empty frame then a cut byte", Hex("00 01 61 00 00 62"), 6, false, {Hex("61"), Bytes{}}, Hex("62")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    D2sSocket s = Connected();
    const Outcome o = Write(s, c.piece);
    EXPECT_FALSE(o.ec) << o.ec.message();
    EXPECT_EQ(c.taken, o.n);
    EXPECT_EQ(c.inline_completion, o.inline_completion);
    EXPECT_TRUE(SameDatagrams(c.datagrams, PeerReceived()));
    EXPECT_EQ(c.pending_after, s.partial_datagram().pending);
  }
}

// Switching the option off affects reads only: the write side still expects length fields and
// strips them.
TEST_F(D2sSocketTest, WriteParsesFramesWhateverTheReadFraming) {
  D2sSocket s = Connected(false);
  EXPECT_EQ(5u, Write(s, Hex("00 03 61 62 63")).n);
  EXPECT_EQ(std::vector<Bytes>{Hex("61 62 63")}, PeerReceived());
}

// When a cut frame is pending, the first write_some takes only the bytes that finish it. After 00
// 05, the piece 61 62 63 64 65 00 01 7A reports 5, and the remaining 3 bytes go in a second call.
struct SplitCase {
  const char* name;
  std::vector<Bytes> writes;
  std::vector<std::size_t> first_counts;  // what the first write_some of each write reports
  std::vector<Bytes> datagrams;
};

// Each write is handed over like a composed write does: the bytes after the
// reported count go again until the write is taken whole.
TEST_F(D2sSocketTest, FramesSplitAcrossWritesLeaveAsOneDatagram) {
  const Bytes kilo = Filled(1000, 0x5A);
  // The stream is 1002 + 8 = 1010 bytes. Four pieces of 250 leave the big frame 2 bytes short, so
  // the first count of the last 10-byte piece is 2, and the other 8 bytes form the second frame.
  const Bytes kilo_stream = Concat({Frame(kilo), Frame(Hex("01 02 03 04 05 06"))});
  auto piece = [&](std::size_t from, std::size_t n) {
    return Bytes(kilo_stream.begin() + from, kilo_stream.begin() + from + n);
  };
  const std::vector<SplitCase> cases = {
      {"length field, then payload and more",
       {Hex("00 05"), Hex("61 62 63 64 65 00 01 7A")},
       {2, 5},
       {Hex("61 62 63 64 65"), Hex("7A")}},
      {"high byte, then the rest", {Hex("00"), Hex("05 61 62 63 64 65")}, {1, 6}, {Hex("61 62 63 64 65")}},
      {"payload on both sides",
       {Hex("00 05 AA BB"), Hex("CC DD EE 00 01 FF")},
       {4, 3},
       {Hex("AA BB CC DD EE"), Hex("FF")}},
      {"short frame, then its end", {Hex("00 05 61 62"), Hex("63 64 65")}, {4, 3}, {Hex("61 62 63 64 65")}},
      {"one byte, then a short frame", {Hex("00"), Hex("02 64 65")}, {1, 3}, {Hex("64 65")}},
      {"two single bytes, then payload", {Hex("00"), Hex("02"), Hex("64 65")}, {1, 1, 2}, {Hex("64 65")}},
      {"empty frame across the cut",
       {Hex("00"), Hex("00"), Hex("00 01 61")},
       {1, 1, 3},
       {Bytes{}, Hex("61")}},
      {"1000-byte frame in five writes",
       {piece(0, 250), piece(250, 250), piece(500, 250), piece(750, 250), piece(1000, 10)},
       {250, 250, 250, 250, 2},
       {kilo, Hex("01 02 03 04 05 06")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    D2sSocket s = Connected();
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
      Bytes rest = c.writes[i];
      bool first = true;
      while (!rest.empty()) {
        const Outcome o = Write(s, rest);
        ASSERT_FALSE(o.ec) << o.ec.message();
        // Without progress the loop would offer the same bytes forever, so a count of zero ends
        // the test.
        ASSERT_GT(o.n, 0u);
        if (first) {
          EXPECT_EQ(c.first_counts[i], o.n) << "write " << i;
        }
        first = false;
        rest.erase(rest.begin(), rest.begin() + o.n);
      }
    }
    EXPECT_TRUE(SameDatagrams(c.datagrams, PeerReceived()));
    EXPECT_TRUE(s.partial_datagram().pending.empty());
  }
}

// Relay sessions write through Boost.Asio's composed write, capped per
// single write; every cap must yield exactly the framed datagrams.
TEST_F(D2sSocketTest, ComposedWritesOfAnyCapYieldTheSameDatagrams) {
  // The framed stream is 3 + 60002 + 2 + 1236 + 4 = 61247 bytes. A cap of 1 splits every length
  // field and payload, while the two largest caps exceed the stream and offer it whole.
  const std::vector<Bytes> payloads = {Hex("61"), Filled(60000, 0x42), Bytes{}, Filled(1234, 0x43),
                                       Hex("62 63")};
  Bytes stream;
  for (const auto& p : payloads) stream = Concat({stream, Frame(p)});
  for (std::size_t cap :
       {std::size_t{1}, std::size_t{3}, std::size_t{1000}, std::size_t{65537}, std::size_t{1} << 20}) {
    SCOPED_TRACE(cap);
    D2sSocket s = Connected();
    // The 60000-byte datagram has to fit the send buffer. The receive buffer has to hold all
    // payloads at once, because the peer is drained only after the write has finished and UDP
    // drops what does not fit.
    s.set_option(boost::asio::socket_base::send_buffer_size(1 << 20));
    peer.set_option(boost::asio::socket_base::receive_buffer_size(1 << 20));
    Outcome o;
    boost::asio::async_write(s, boost::asio::buffer(stream),
                             quibio::asio::transfer_all_with_max_transfer_size_t{cap},
                             [&](const boost::system::error_code& ec, std::size_t n) {
                               o = {true, false, ec, n};
                             });
    ASSERT_TRUE(RunUntil(io, [&] { return o.done; }));
    EXPECT_FALSE(o.ec) << o.ec.message();
    EXPECT_EQ(stream.size(), o.n);
    EXPECT_TRUE(SameDatagrams(payloads, PeerReceived()));
  }
}

TEST_F(D2sSocketTest, OversizedFrameFailsWithTheSystemsError) {
  D2sSocket s = Connected();
  // The first frame takes 3 bytes and is sent. The second has a valid length field but exceeds
  // what UDP can carry, so the error comes with n = 3, the bytes sent before it. The log agrees:
  // the payload starts at 3+2 = 5, and 2+65535 = 65537 bytes are left.
  const Outcome o = Write(s, Concat({Frame(Hex("61")), Frame(Filled(65535, 0x44))}));
  EXPECT_EQ(boost::asio::error::message_size, o.ec);
  EXPECT_EQ(3u, o.n);
  EXPECT_EQ(std::vector<Bytes>{Hex("61")}, PeerReceived());
  EXPECT_EQ(
      1u, log.CountPrefix("error d2s_socket::async_write_some::await::hndlr:send failed: dgm_#=2, dgm_loc=5, "
                          "dgm_len=65535. bytes_sent=0, bytes_left=65537, accum_sent=1"));

  // The same frame completed by a later write fails in the first-datagram send.
  D2sSocket t = Connected();
  const Bytes big = Frame(Filled(65535, 0x44));
  // The frame has 65537 bytes; without its last one it is still incomplete, so all 65536 are
  // stored and no send is tried yet.
  EXPECT_EQ(65536u, Write(t, Bytes(big.begin(), big.end() - 1)).n);
  EXPECT_EQ(65536u, t.partial_datagram().pending.size());
  const Outcome last = Write(t, Bytes(big.end() - 1, big.end()));
  EXPECT_EQ(boost::asio::error::message_size, last.ec);
  // The finishing byte counts as taken although the send failed, and the stored frame is dropped,
  // so it is not tried again by the next write.
  EXPECT_EQ(1u, last.n);
  EXPECT_TRUE(t.partial_datagram().pending.empty());
  EXPECT_EQ(1u, log.CountPrefix("error d2s_socket::async_write_some: error="));
}

// The stored half of a frame is part of the socket's state: it moves along with the descriptor,
// leaves the source empty, and is completed by a write on the new socket.
TEST_F(D2sSocketTest, MovedSocketCarriesItsCutFrame) {
  D2sSocket a = Connected();
  EXPECT_EQ(4u, Write(a, Hex("00 05 61 62")).n);
  D2sSocket b(std::move(a));
  EXPECT_TRUE(a.partial_datagram().pending.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(3u, Write(b, Hex("63 64 65")).n);
  EXPECT_EQ(std::vector<Bytes>{Hex("61 62 63 64 65")}, PeerReceived());
}

TEST_F(D2sSocketTest, SpecialErrorsAndModeRestoreAreReportedNotThrown) {
  D2sSocket s(io.get_executor(), udp::v4());
  struct Case {
    boost::system::error_code in;
    boost::system::error_code out;
    bool logged;
  };
  const std::vector<Case> cases = {
      {boost::asio::error::would_block, {}, true},
      {boost::asio::error::connection_refused, boost::asio::error::connection_refused, false},
      {{}, {}, false},
  };
  for (const auto& c : cases) {
    // The log keeps growing over the cases, so each one is judged by the increase and not by the
    // total.
    const std::size_t before = log.CountPrefix("trace lbl: would_block, or try_again");
    auto ec = c.in;
    s.reset_special_errors(ec, "lbl");
    EXPECT_EQ(c.out, ec);
    EXPECT_EQ(before + (c.logged ? 1 : 0), log.CountPrefix("trace lbl: would_block, or try_again"));
  }

  D2sSocket closed(io.get_executor());
  // Changing the mode of a closed socket fails. The helper must turn that into an error line, as
  // an exception escaping here would fail the test.
  closed.restore_nonblocking(&closed, false, "lbl");
  EXPECT_EQ(1u, log.CountPrefix("error lbl: except caught - non_blocking"));
}

// A datagram receiver whose queue is full, with two senders: the socket
// under test and a filler. The filler takes back the one free slot after the
// socket was told it may write and before it sends, so the batch meets
// would-block on its first frame. Every frame must still arrive once the
// receiver drains, in order, and the composed write must report the whole
// stream.
TEST_F(D2sSocketTest, WouldBlockWaitsForRoomAndLosesNothing) {
  // The stream is 100 frames of 1002 bytes. The large cap offers all 100200 bytes at once; with
  // 1500, the first write holds one whole frame and 498 bytes of the next, so waiting for room is
  // combined with cut frames.
  for (std::size_t cap : {std::size_t{1} << 20, std::size_t{1500}}) {
    SCOPED_TRACE(cap);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "d2s-would-block-" + std::to_string(::getpid()) + "-" + std::to_string(cap);
    std::memcpy(address.sun_path + 1, name.data(), name.size());  // abstract name: nothing on disk
    // An abstract name is delimited by the address length, not by a terminator. The length
    // therefore covers the leading zero byte and the name exactly; any further bytes would become
    // part of the name.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    const int receiver = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    ASSERT_EQ(0, ::bind(receiver, reinterpret_cast<sockaddr*>(&address), length));
    const int writer = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    const int filler = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    ASSERT_EQ(0, ::connect(writer, reinterpret_cast<sockaddr*>(&address), length));
    ASSERT_EQ(0, ::connect(filler, reinterpret_cast<sockaddr*>(&address), length));
    const char f = 'f';
    // Fills the receiver's queue with one-byte datagrams until a send fails. The filler is
    // non-blocking, so a full queue ends the loop instead of hanging it.
    while (::send(filler, &f, 1, 0) == 1) {
    }
    D2sSocket s(io.get_executor());
    // The socket takes over the descriptor here, which is why only `filler` and `receiver` are
    // closed by hand at the end of the round.
    s.assign(udp::v4(), writer);

    std::vector<Bytes> payloads;
    Bytes stream;
    for (int i = 0; i < 100; ++i) {
      payloads.push_back(Filled(1000, static_cast<unsigned char>(i)));
      stream = Concat({stream, Frame(payloads.back())});
    }
    Outcome o;
    boost::asio::async_write(s, boost::asio::buffer(stream),
                             quibio::asio::transfer_all_with_max_transfer_size_t{cap},
                             [&](const boost::system::error_code& ec, std::size_t n) {
                               o = {true, false, ec, n};
                             });
    io.restart();
    io.poll();
    ASSERT_FALSE(o.done) << "the receiver's queue is full";

    char one[8];
    // Taking out one filler datagram frees the single slot that makes the writer writable.
    ASSERT_EQ(1, ::recv(receiver, one, sizeof one, 0));
    // Queued ahead of the writability completion that the free slot causes.
    boost::asio::post(io, [&] { EXPECT_EQ(1, ::send(filler, &f, 1, 0)); });
    const std::string would_block = "trace d2s_socket::async_write_some";
    EXPECT_TRUE(RunUntil(io, [&] { return log.CountPrefix(would_block) > 0; }));

    std::vector<Bytes> received;
    Bytes buffer(2000);
    EXPECT_TRUE(RunUntil(
        io,
        [&] {
          // Draining happens inside the condition, so each check also makes room for the writer to
          // go on. Reading only after completion would deadlock, as the queue cannot hold all
          // frames.
          for (;;) {
            const ssize_t n = ::recv(receiver, buffer.data(), buffer.size(), 0);
            if (n < 0) break;
            // Filler datagrams are one byte long and payloads 1000, so the size is enough to leave
            // the filler out.
            if (n > 1) received.emplace_back(buffer.begin(), buffer.begin() + n);
          }
          // Both parts are needed: the write can complete while its last datagrams are still
          // queued, and the last datagram can be read before the handler has run.
          return o.done && received.size() >= payloads.size();
        },
        std::chrono::seconds(3)));
    EXPECT_FALSE(o.ec) << o.ec.message();
    EXPECT_EQ(stream.size(), o.n);
    EXPECT_TRUE(SameDatagrams(payloads, received));
    s.close();
    ::close(filler);
    ::close(receiver);
  }
}

}  // namespace
