#pragma once
// A UDP socket that a relay session drives as a connected byte stream: a read
// lays the waiting datagrams into the caller's buffer, each behind its 2-byte
// big-endian length (or bare when `dgp_enabled` is off); a write parses the
// caller's bytes as such frames and sends each complete frame as one
// datagram, carrying a frame cut between writes in its tracker.
//
// Threads: no lock. All operations of one socket run on its executor, a
// strand for every socket the gateway makes; a read and a write may be
// outstanding together, and their completions never overlap.
// Outside input: datagrams from the UDP peer (framed, never parsed) and the
// stream written to the socket (its length fields are parsed and bounded by
// what is present).
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/spdlog.h>
#include <boost/asio/async_result.hpp>
#include <boost/asio/basic_datagram_socket.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "quibio/adaptio/d2s/framing.h"
#include "quibio/adaptio/d2s/partial_datagram_tracker.h"
#include "quibio/adaptio/logger.h"
#include "quibio/asio/format.h"

namespace adaptio::d2s {

// Holds the shared "d2s" logger of a socket or an acceptor.
class Logger {
 public:
  Logger() : logger(adaptio::GetLogger("d2s")) {}
  Logger(Logger&&) noexcept = default;
  Logger& operator=(Logger&&) noexcept = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

 protected:
  std::shared_ptr<spdlog::logger> logger;
};

// Whether reads put a length before each datagram. Applied only through the
// datagram socket's set_option; it never reaches the operating system (it has
// no level, data or size, so a plain socket cannot take it).
class dgp_option {
 public:
  static constexpr int kName = 2;

  constexpr dgp_option() = default;
  constexpr explicit dgp_option(bool value) : value_(value) {}
  constexpr bool value() const { return value_; }
  template <class Protocol>
  constexpr int name(const Protocol&) const {
    return kName;
  }

 private:
  bool value_ = false;
};

// True for the codes of a call that found no datagram or no send room.
inline bool IsWouldBlock(const boost::system::error_code& ec) {
  return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

template <class Protocol, class Executor = boost::asio::any_io_executor>
class socket : public boost::asio::basic_datagram_socket<Protocol, Executor>, public Logger {
 public:
  using base_type = boost::asio::basic_datagram_socket<Protocol, Executor>;
  using executor_type = Executor;
  using protocol_type = Protocol;
  using endpoint_type = typename Protocol::endpoint;

  static constexpr std::string_view labl = "d2s_socket";
  static constexpr std::string_view kReadLabel = "d2s_socket::async_read_some::hndlr";
  static constexpr std::string_view kWriteLabel = "d2s_socket::async_write_some";
  static constexpr std::string_view kAwaitLabel = "d2s_socket::async_write_some::await::hndlr";

  // Closed; the acceptor opens it.
  explicit socket(const Executor& executor) : base_type(executor) { logger->trace("{}/1", labl); }

  // Open for the protocol's family; throws boost::system::system_error
  // ("open") when the system refuses.
  socket(const Executor& executor, const Protocol& protocol) : base_type(executor, protocol) {
    logger->trace("{}/3", labl);
  }

  socket(socket&& other) noexcept
      : base_type(std::move(other)),
        Logger(std::move(other)),
        tracker(std::move(other.tracker)),
        dgp_enabled(other.dgp_enabled),
        only_from(std::move(other.only_from)) {
    other.tracker.pending.clear();
  }

  socket& operator=(socket&& other) noexcept {
    base_type::operator=(std::move(other));
    Logger::operator=(std::move(other));
    tracker = std::move(other.tracker);
    other.tracker.pending.clear();
    dgp_enabled = other.dgp_enabled;
    only_from = std::move(other.only_from);
    return *this;
  }

  ~socket() = default;

  // Takes over `other`'s descriptor, write state and `dgp_enabled`, keeping
  // this socket's own executor. `other` is left closed. On failure `ec` is
  // set and `other` keeps what it held when the descriptor could not be
  // released.
  void take_over(socket& other, const Protocol& protocol, boost::system::error_code& ec) {
    auto native = other.release(ec);
    if (ec) return;
    this->assign(protocol, native, ec);
    if (ec) {
      ::close(native);
      return;
    }
    tracker = std::move(other.tracker);
    other.tracker.pending.clear();
    dgp_enabled = other.dgp_enabled;
  }

  // An ordinary socket option: logged, then set on the descriptor. Throws
  // boost::system::system_error ("set_option") when the system refuses.
  template <class Option>
  void set_option(const Option& option) {
    logger->debug("{}::set_option: value={}, name={}", labl, option.value(), option.name(Protocol::v4()));
    boost::system::error_code ec;
    base_type::set_option(option, ec);
    if (ec) throw boost::system::system_error(ec, "set_option");
  }

  // Stored in the socket only; cannot fail.
  void set_option(const dgp_option& option) {
    logger->debug("{}::set_option: value={}, name={}", labl, option.value(), dgp_option::kName);
    logger->debug("{}::set_option: dgp_enabled={}", labl, option.value());
    dgp_enabled = option.value();
  }

  bool is_dgp_enabled() const { return dgp_enabled; }

  // Reads take only datagrams from `peer`. Connecting a UDP socket stops
  // other senders' datagrams from being queued, but not those queued before
  // it, which a socket adopted by an acceptor may still hold.
  void receive_only_from(const endpoint_type& peer) { only_from = peer; }
  const PartialDatagramTracker& partial_datagram() const { return tracker; }

  // Takes the datagrams already waiting; when none waits, waits until one
  // does first. Takes datagrams while at least kMinDatagramReadRoom bytes of
  // the first buffer are free. Completes with (success, bytes placed), (wait
  // error, 0), or (receive error, bytes of the frames before it). Never
  // reports end of stream; a buffer below kMinDatagramReadRoom completes with
  // (success, 0) and takes nothing. The handler runs through the socket's
  // executor, never inside this call; the buffer must live until it runs.
  // Taking what waits at once spares a pump a round through the event loop
  // (and a hand-over to another thread) per batch, which is what lets it
  // keep up with a fast sender.
  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer buffer) {
          if (this->is_open()) {
            std::size_t count = 0;
            boost::system::error_code result;
            bool taken = false;
            do_read_some(buffer, count, result, kReadLabel, &taken);
            if (result || taken) {
              complete_soon(std::move(handler), result, count);
              return;
            }
          }
          this->async_wait(base_type::wait_read, [this, buffer, handler = std::move(handler)](
                                                     boost::system::error_code ec) mutable {
            ec = after_wait(ec);
            if (ec) {
              std::move(handler)(ec, std::size_t{0});
              return;
            }
            std::size_t count = 0;
            boost::system::error_code result;
            do_read_some(buffer, count, result, kReadLabel);
            std::move(handler)(result, count);
          });
        },
        token, first_buffer<boost::asio::mutable_buffer>(buffers));
  }

  // Sends the complete frames of the first buffer as datagrams and keeps an
  // incomplete last frame for the next write. Completes with the bytes
  // taken (sent or kept). An empty piece, or one that only adds to a cut
  // frame, completes inside this call; every other outcome through the
  // socket's executor. A non-empty piece never completes with (success, 0):
  // when the system has no send room, the write waits for it. The buffer
  // must live until the handler runs; one write at a time.
  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return boost::asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::const_buffer piece) { start_write(piece, std::move(handler)); },
        token, first_buffer<boost::asio::const_buffer>(buffers));
  }

  // The synchronous core of a read, inside the non-blocking bracket. `count`
  // (0 on entry) and `ec` (success on entry) receive the outcome; `taken`,
  // when given, whether any datagram was taken (a zero-length one places no
  // bytes).
  void do_read_some(boost::asio::mutable_buffer buffer, std::size_t& count, boost::system::error_code& ec,
                    std::string_view lm, bool* taken = nullptr) {
    NonBlockingScope scope(*this, lm, ec);
    if (ec) return;
    auto* const start = static_cast<std::byte*>(buffer.data());
    const std::size_t prefix = dgp_enabled ? kFrameHeaderSize : 0;
    std::size_t room = buffer.size();
    endpoint_type sender;
    while (!ec && room >= kMinDatagramReadRoom) {
      const auto into = boost::asio::buffer(start + count + prefix, room - prefix);
      const std::size_t n = only_from ? this->receive_from(into, sender, 0, ec) : this->receive(into, 0, ec);
      if (!ec && only_from && sender != *only_from) {
        logger->debug("{}: datagram from {} dropped, the peer is {}", lm, sender, *only_from);
        continue;
      }
      if (!ec && taken) *taken = true;
      // A zero-length datagram is taken and ends the batch with nothing.
      if (ec || n == 0) break;
      if (prefix != 0) {
        try {
          adaptio::CheckDatagramLength(n);
        } catch (const std::logic_error& e) {
          logger->error("{}: {}", lm, e.what());
          ec = boost::asio::error::message_size;
          break;
        }
        WriteFrameLength(start + count, n);
      }
      count += n + prefix;
      room -= n + prefix;
    }
    reset_special_errors(ec, lm);
  }

  // The synchronous batch of a write whose first frame is complete and
  // nothing is pending. `count` (0 on entry) receives the bytes taken, `ec`
  // (success on entry) the outcome; running out of send room ends the
  // batch with success. Complete frames go to the system up to kSendBatch
  // at a time, each still its own datagram.
  void do_write_some(boost::asio::const_buffer piece, std::size_t& count, boost::system::error_code& ec,
                     std::string_view lm) {
    NonBlockingScope scope(*this, lm, ec);
    if (ec) return;
    const auto* const p = static_cast<const std::byte*>(piece.data());
    const std::size_t size = piece.size();
    std::size_t dgm_no = 1;
    std::size_t bytes_left = size;
    std::size_t accum_sent = 0;
    std::array<mmsghdr, kSendBatch> msgs;
    std::array<iovec, kSendBatch> iov;
    while (!ec && count < size) {
      // The complete frames from `count` on.
      std::size_t frames = 0;
      for (std::size_t at = count; frames < kSendBatch && at < size;) {
        const std::size_t rest = size - at;
        const std::size_t length = rest >= kFrameHeaderSize ? ReadFrameLength(p + at) : 0;
        if (rest < kFrameHeaderSize || length > rest - kFrameHeaderSize) break;
        iov[frames] = {const_cast<std::byte*>(p + at + kFrameHeaderSize), length};
        msgs[frames] = {};
        msgs[frames].msg_hdr.msg_iov = &iov[frames];
        msgs[frames].msg_hdr.msg_iovlen = 1;
        ++frames;
        at += kFrameHeaderSize + length;
      }
      if (frames == 0) {
        // Only the last frame of a piece can be cut; the next write ends it.
        tracker.pending.assign(p + count, p + size);
        count = size;
        break;
      }
      const int sent_frames =
          ::sendmmsg(this->native_handle(), msgs.data(), static_cast<unsigned>(frames), 0);
      if (sent_frames < 0) {
        ec = boost::system::error_code(errno, boost::asio::error::get_system_category());
        if (!IsWouldBlock(ec)) {
          logger->error(
              "{}:send failed: dgm_#={}, dgm_loc={}, dgm_len={}. bytes_sent={}, bytes_left={}, accum_sent={}",
              lm, dgm_no, count + kFrameHeaderSize, iov[0].iov_len, 0, bytes_left, accum_sent);
        }
        break;
      }
      // Frames the system did not take are tried again, and their error (or
      // the lack of room) is then reported by the call that fails.
      for (int i = 0; i < sent_frames; ++i) {
        const std::size_t length = iov[i].iov_len;
        const std::size_t sent = msgs[i].msg_len;
        if (sent != length) {
          logger->warn("{}: dgm_#={}, dgm_loc={}, dgm_len={}. bytes_sent={}, bytes_left={}, accum_sent={}",
                       lm, dgm_no, count + kFrameHeaderSize, length, sent, bytes_left, accum_sent);
        }
        count += length + kFrameHeaderSize;
        bytes_left -= length + kFrameHeaderSize;
        accum_sent += sent;
        ++dgm_no;
      }
    }
    reset_special_errors(ec, lm);
  }

  // Turns a would-block ending into success, with a trace line.
  void reset_special_errors(boost::system::error_code& ec, std::string_view lm) {
    if (!IsWouldBlock(ec)) return;
    logger->trace("{}: would_block, or try_again", lm);
    ec.clear();
  }

  // A wait that completed before a close on the same strand still runs its
  // handler with success; the closed socket then ends the operation as aborted.
  boost::system::error_code after_wait(const boost::system::error_code& ec) const {
    if (!ec && !this->is_open()) return boost::asio::error::operation_aborted;
    return ec;
  }

  // Puts the user non-blocking mode back; a failure is logged, never thrown.
  void restore_nonblocking(base_type* s, bool mode, std::string_view lm) {
    boost::system::error_code ec;
    s->non_blocking(mode, ec);
    if (ec)
      logger->error("{}: except caught - {}", lm, boost::system::system_error(ec, "non_blocking").what());
  }

 private:
  // Switches the user non-blocking mode on for the synchronous calls of one
  // read or write batch and puts the caller's mode back on every way out. A
  // failure to switch is reported through `ec`.
  class NonBlockingScope {
   public:
    NonBlockingScope(socket& s, std::string_view lm, boost::system::error_code& ec)
        : s_(s), lm_(lm), saved_(s.base_type::non_blocking()) {
      s.base_type::non_blocking(true, ec);
    }
    ~NonBlockingScope() { s_.restore_nonblocking(&s_, saved_, lm_); }
    NonBlockingScope(const NonBlockingScope&) = delete;
    NonBlockingScope& operator=(const NonBlockingScope&) = delete;

   private:
    socket& s_;
    std::string_view lm_;
    bool saved_;
  };

  // The first buffer of a sequence; a write or read of part of what was
  // offered is what *_some promises.
  template <class Buffer, class Sequence>
  static Buffer first_buffer(const Sequence& buffers) {
    auto it = boost::asio::buffer_sequence_begin(buffers);
    if (it == boost::asio::buffer_sequence_end(buffers)) return Buffer();
    return Buffer(*it);
  }

  // Pieces that end inside a cut frame complete inline, and a composed
  // write hands over its next piece from inside that completion. Past this
  // depth the completion is posted, so tiny pieces cannot exhaust the stack.
  static constexpr int kMaxInlineCompletions = 16;
  // Datagrams handed to the system per call.
  static constexpr std::size_t kSendBatch = 64;
  static inline thread_local int inline_depth = 0;

  template <class Handler>
  void complete_now(Handler&& handler, std::size_t n) {
    if (inline_depth < kMaxInlineCompletions) {
      ++inline_depth;
      struct Unnest {
        ~Unnest() { --inline_depth; }
      } unnest;
      std::move(handler)(boost::system::error_code(), n);
      return;
    }
    boost::asio::post(this->get_executor(), [handler = std::move(handler), n]() mutable {
      std::move(handler)(boost::system::error_code(), n);
    });
  }

  // Runs the handler through the socket's executor as a continuation of the
  // running handler: after it, on the same thread, with no other woken.
  template <class Handler>
  void complete_soon(Handler&& handler, const boost::system::error_code& ec, std::size_t n) {
    boost::asio::defer(this->get_executor(),
                       [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
  }

  template <class Handler>
  void start_write(boost::asio::const_buffer piece, Handler&& handler) {
    if (piece.size() == 0) {
      complete_now(std::move(handler), 0);
      return;
    }
    tracker.data = static_cast<const std::byte*>(piece.data());
    tracker.size = piece.size();
    tracker.consumed = 0;
    if (!tracker.is1stDatagramComplete()) {
      complete_now(std::move(handler), piece.size());
      return;
    }
    if (tracker.pending.empty()) {
      // Sends at once what the system has room for; waits only when it has none.
      if (this->is_open()) {
        std::size_t count = 0;
        boost::system::error_code result;
        do_write_some(piece, count, result, kAwaitLabel);
        if (result || count > 0) {
          complete_soon(std::move(handler), result, count);
          return;
        }
      }
      await_writable(piece, std::move(handler));
      return;
    }
    const auto datagram = tracker.first_datagram();
    tracker.consumed = datagram.consumed;
    await_first_datagram(datagram, std::move(handler));
  }

  // Batch path when the system had no room: one writability wait, then every
  // complete frame.
  template <class Handler>
  void await_writable(boost::asio::const_buffer piece, Handler&& handler) {
    this->async_wait(base_type::wait_write,
                     [this, piece, handler = std::move(handler)](boost::system::error_code ec) mutable {
                       ec = after_wait(ec);
                       if (ec) {
                         std::move(handler)(ec, std::size_t{0});
                         return;
                       }
                       std::size_t count = 0;
                       boost::system::error_code result;
                       do_write_some(piece, count, result, kAwaitLabel);
                       // No room even for the first frame: reporting (success, 0) would end
                       // the caller's write with the rest of its bytes dropped.
                       if (!result && count == 0) {
                         await_writable(piece, std::move(handler));
                         return;
                       }
                       std::move(handler)(result, count);
                     });
  }

  // Pending path: the one datagram that this write completes, sent from the
  // pending bytes and the caller's buffer without copying. `pending` stays
  // untouched until the handler is due.
  template <class Handler>
  void await_first_datagram(const PartialDatagramTracker::FirstDatagram& datagram, Handler&& handler) {
    this->async_wait(base_type::wait_write,
                     [this, datagram, handler = std::move(handler)](boost::system::error_code ec) mutable {
                       ec = after_wait(ec);
                       if (!ec) {
                         const std::array<boost::asio::const_buffer, 2> pieces{
                             boost::asio::buffer(datagram.head, datagram.head_size),
                             boost::asio::buffer(datagram.tail, datagram.tail_size)};
                         {
                           NonBlockingScope scope(*this, kWriteLabel, ec);
                           if (!ec) this->send(pieces, 0, ec);
                         }
                         if (IsWouldBlock(ec)) {
                           logger->trace("{}: would_block, or try_again", kWriteLabel);
                           await_first_datagram(datagram, std::move(handler));
                           return;
                         }
                       }
                       if (ec) logger->error("{}: error={}, ec={}", kWriteLabel, ec.message(), ec.value());
                       tracker.pending.clear();
                       std::move(handler)(ec, datagram.consumed);
                     });
  }

  PartialDatagramTracker tracker;
  bool dgp_enabled = true;
  std::optional<endpoint_type> only_from;
};

}  // namespace adaptio::d2s
