#pragma once
// TLS over a TCP socket with OpenSSL reading and writing the non-blocking
// descriptor itself: each record crosses from the kernel straight into
// OpenSSL's record buffer and out again, with no staging buffer in between.
// An operation calls OpenSSL until it needs the socket (want read / want
// write) and only then waits for readiness on the socket's own event loop;
// a read takes every record that is ready, up to the caller's buffer.
//
// Same operations as boost::asio::ssl::stream where the relay sessions use
// them (read some, write some, handshake, close, lowest layer). Differences:
// only TCP beneath; a TLS close sends the close alert and then completes once
// this stream's reads have met the peer's alert (they go on meanwhile, so no
// byte the peer sent before its alert is lost), and `cancel_close` ends such a
// wait with operation_aborted.
//
// Threads: not safe for concurrent use; every operation is started on the
// socket's executor (the session's) and completes there, never inside the
// call that starts it. One read and one write may be pending together, and a
// close besides them. Outside input: the peer's TLS records, handled by
// OpenSSL with the connection's context.
#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "quibio/adaptio/s2s/stream_traits.h"

namespace adaptio::s2s {

namespace tls_detail {

// What an OpenSSL step needs next.
enum class Want { nothing, read, write };

struct StepResult {
  Want want = Want::nothing;
  boost::system::error_code ec;
  std::size_t bytes = 0;
};

// The connection's OpenSSL object, the socket it drives and what the
// operations share. Lives behind a pointer so that pending operations keep
// their reference when the stream is moved (it is never moved while one is).
struct Core {
  using socket_type = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::any_io_executor>;

  Core(socket_type socket, SSL* ssl);  // owns `ssl`; throws boost::system::system_error
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // The steps: each calls OpenSSL until it is done or needs the socket.
  StepResult Read(void* data, std::size_t size);
  StepResult Write(const void* data, std::size_t size);
  StepResult Handshake();
  StepResult SendClose();  // the close alert; done when it has been written
  void ClearErrors();

  // A read or handshake found the socket empty: the next one waits for
  // readability before asking OpenSSL.
  bool ReadBlocked() const { return read_blocked; }
  // A readiness wait for reading completed: the socket may hold data again.
  void Readable() { bio.drained = false; }

  // Parks a TLS close until the reads meet the peer's alert (or cancel_close).
  boost::asio::steady_timer& CloseWait();
  bool PeerClosed() const;

  // State of the socket BIO (tls_tcp_stream.cpp).
  struct BioState {
    Core* core = nullptr;
    bool drained = false;  // the last receive was short: the socket is empty
    bool eof = false;      // the peer ended its transport
    int error = 0;         // errno of the last failed receive or send
  };

  socket_type socket;
  SSL* ssl;
  BioState bio;
  bool read_blocked = false;
  // A read error met after some bytes were delivered: reported by the next read.
  boost::system::error_code deferred_read_error;
  std::optional<boost::asio::steady_timer> close_wait;
};

// The first non-empty buffer of a sequence, as Asio's own streams take it.
template <class Buffer, class Sequence>
Buffer FirstBuffer(const Sequence& buffers) {
  for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
       ++it) {
    Buffer b(*it);
    if (b.size() > 0) return b;
  }
  return Buffer();
}

// One operation: runs `step` until it is done, waiting for the socket in
// between. The first run happens in the starting call; a result found there
// is delivered through a post so that the handler never runs inside it.
// Completes with (error, bytes), or (error) when kBytes is false.
template <class Step, bool kBytes>
struct IoOp {
  Core* core;
  Step step;
  bool wait_first;  // the socket is known empty: wait before the first step
  enum { starting, running, delivering } phase = starting;
  StepResult result{};

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}) {
    if (phase == delivering) return Complete(self, result.ec, result.bytes);
    const bool in_start = phase == starting;
    phase = running;
    if (in_start && wait_first) return Wait(self, Want::read);
    if (ec) return Complete(self, ec, 0);  // the wait was cancelled or failed
    result = step(*core);
    if (result.want != Want::nothing) return Wait(self, result.want);
    if (in_start) {
      phase = delivering;
      return boost::asio::post(core->socket.get_executor(), std::move(self));
    }
    Complete(self, result.ec, result.bytes);
  }

  template <class Self>
  static void Complete(Self& self, const boost::system::error_code& ec, std::size_t bytes) {
    if constexpr (kBytes)
      self.complete(ec, bytes);
    else
      self.complete(ec);
  }

  template <class Self>
  void Wait(Self& self, Want want) {
    if (want == Want::read) {
      Core* c = core;
      c->socket.async_wait(boost::asio::socket_base::wait_read,
                           [c, self = std::move(self)](boost::system::error_code ec) mutable {
                             if (!ec) c->Readable();
                             self(ec);
                           });
    } else {
      core->socket.async_wait(boost::asio::socket_base::wait_write, std::move(self));
    }
  }
};

}  // namespace tls_detail

class tls_tcp_stream {
 public:
  using next_layer_type = tls_detail::Core::socket_type;
  using lowest_layer_type = next_layer_type::lowest_layer_type;
  using executor_type = boost::asio::any_io_executor;
  using native_handle_type = SSL*;

  // Takes `socket` (connected for a downstream, open for an upstream) and
  // `ssl`, a fresh connection object of the context, which it owns from here
  // on. Throws boost::system::system_error when OpenSSL refuses.
  tls_tcp_stream(next_layer_type socket, SSL* ssl);
  tls_tcp_stream(next_layer_type socket, boost::asio::ssl::context& context);
  tls_tcp_stream(tls_tcp_stream&&) noexcept;
  tls_tcp_stream& operator=(tls_tcp_stream&&) noexcept;
  ~tls_tcp_stream();

  executor_type get_executor() { return core_->socket.get_executor(); }
  next_layer_type& next_layer() { return core_->socket; }
  lowest_layer_type& lowest_layer() { return core_->socket; }
  const lowest_layer_type& lowest_layer() const { return core_->socket; }
  native_handle_type native_handle() { return core_->ssl; }

  // Decrypts every record ready on the socket into `buffers` (its first
  // non-empty buffer), at least one byte; the peer's close alert completes
  // with boost::asio::error::eof, an end of the transport without it with
  // boost::asio::ssl::error::stream_truncated. Handler: void(error_code, size_t).
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    auto b = tls_detail::FirstBuffer<boost::asio::mutable_buffer>(buffers);
    auto step = [b](tls_detail::Core& core) { return core.Read(b.data(), b.size()); };
    return Start(step, core_->ReadBlocked() && b.size() > 0, std::forward<Token>(token));
  }

  // Encrypts `buffers` (its first non-empty buffer) into records and writes
  // them, all of it unless the socket fills. Handler: void(error_code, size_t).
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    auto b = tls_detail::FirstBuffer<boost::asio::const_buffer>(buffers);
    auto step = [b](tls_detail::Core& core) { return core.Write(b.data(), b.size()); };
    return Start(step, false, std::forward<Token>(token));
  }

  // Handler: void(error_code).
  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
    if (type == boost::asio::ssl::stream_base::server)
      SSL_set_accept_state(core_->ssl);
    else
      SSL_set_connect_state(core_->ssl);
    auto step = [](tls_detail::Core& core) { return core.Handshake(); };
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        tls_detail::IoOp<decltype(step), false>{core_.get(), step, false, {}, {}}, token, core_->socket);
  }

  // Sends the close alert, then completes once a read of this stream has met
  // the peer's (at once when one already has). Handler: void(error_code).
  template <class Token>
  auto async_shutdown(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        CloseOp{core_.get(), CloseOp::starting, {}}, token, core_->socket);
  }

  // Ends a close that waits for the peer's alert: it completes with
  // boost::asio::error::operation_aborted. Closing the socket ends the other
  // operations; this one waits on no socket.
  void cancel_close() {
    if (core_ && core_->close_wait) core_->close_wait->cancel();
  }

 private:
  template <class Step, class Token>
  auto Start(Step step, bool wait_first, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        tls_detail::IoOp<Step, true>{core_.get(), std::move(step), wait_first, {}, {}}, token, core_->socket);
  }

  // Close alert written (waiting for writability as needed), then parked on
  // the core's timer until a read meets the peer's alert.
  struct CloseOp {
    tls_detail::Core* core;
    enum { starting, sending, parked, delivering } phase = starting;
    boost::system::error_code result{};

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      switch (phase) {
        case delivering: return self.complete(result);
        case parked:
          // Woken by the read that met the peer's alert, or cancelled.
          return self.complete(core->PeerClosed() ? boost::system::error_code()
                                                  : boost::asio::error::operation_aborted);
        case starting:
        case sending: break;
      }
      const bool in_start = phase == starting;
      phase = sending;
      if (ec) return self.complete(ec);
      auto r = core->SendClose();
      if (r.want == tls_detail::Want::write)
        return core->socket.async_wait(boost::asio::socket_base::wait_write, std::move(self));
      if (!r.ec && r.want == tls_detail::Want::nothing && !core->PeerClosed()) {
        phase = parked;
        return core->CloseWait().async_wait(std::move(self));
      }
      result = r.ec;
      if (in_start) {
        phase = delivering;
        return boost::asio::post(core->socket.get_executor(), std::move(self));
      }
      self.complete(result);
    }
  };

  std::unique_ptr<tls_detail::Core> core_;
};

template <>
struct is_tls_stream<tls_tcp_stream> : std::true_type {};

// The TLS stream a session side gets over `Socket`: OpenSSL on the
// descriptor for TCP; Asio's stream over the socket's own reads and writes
// for the kinds without one (quib).
template <class Socket>
struct tls_stream_for {
  using type = boost::asio::ssl::stream<Socket>;
};
template <>
struct tls_stream_for<tls_tcp_stream::next_layer_type> {
  using type = tls_tcp_stream;
};
template <class Socket>
using tls_stream_t = typename tls_stream_for<Socket>::type;

}  // namespace adaptio::s2s
