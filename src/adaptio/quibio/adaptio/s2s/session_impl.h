#pragma once
// The relay engine: one accepted stream (downstream, towards the client) joined
// to a stream the session connects (upstream), with one fixed buffer per
// direction, writes capped at max_transfer_size, half-close (with a bounded
// wait for a UDP server's answers after the client's end), stop and the
// socket options of both sides.
//
// Threads and lifetime, the idiom of every asynchronous object here: each
// handler captures shared_from_this(), so the session lives until its last
// handler has run; every handler and Stop run on the connection's strand (the
// executor of the accepted stream, which the upstream shares; RequestStop
// dispatches a stop from elsewhere onto it), so `stopped` and the sockets need
// no lock. Outside input: the bytes of both peers, which are copied through
// unchanged and never parsed.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "quibio/adaptio/d2s/framing.h"
#include "quibio/adaptio/logger.h"
#include "quibio/adaptio/s2s/relay_buffer.h"
#include "quibio/adaptio/s2s/session.h"
#include "quibio/adaptio/s2s/stream_traits.h"
#include "quibio/adaptio/s2s/tcp_transport.h"
#include "quibio/adaptio/s2s/udp_transport.h"
#include "quibio/asio/format.h"
#include "quibio/asio/transfer_condition.h"
#include "quibio/gateway/bridge_config.h"

namespace adaptio::s2s {

// After the client has ended its stream, a session with a UDP upstream goes on
// passing the server's datagrams to the client until the server has sent
// nothing for this long, then ends. UDP has no end of stream to wait for, and
// a client that closed fully ends its stream just as one that only
// half-closed to wait for its answer: this bounds how long the first kind
// keeps its session.
inline constexpr std::chrono::seconds kDatagramReplySilence{5};

// A failed upstream connect names at most this many of the endpoints it
// tried (the last one always among them): a long forward list stays one
// readable line.
inline constexpr std::size_t kNamedConnectAttempts = 8;

// A completion handler of one of the two pumps. Each pump step is started by
// the completion of the step before it, so Asio may run it on the thread that
// finished that step instead of waking another: the bytes just read are still
// in that core's cache when they are written, and no thread handoff is paid.
template <class Handler>
struct PumpStep {
  Handler handler;

  void operator()(const boost::system::error_code& ec, std::size_t n) { handler(ec, n); }

  friend bool asio_handler_is_continuation(PumpStep*) { return true; }
};

template <class Handler>
PumpStep(Handler) -> PumpStep<Handler>;

// Holds the session's "s2s" logger.
class Logger {
 public:
  explicit Logger(std::shared_ptr<spdlog::logger> logger) : logger(std::move(logger)) {}

 protected:
  std::shared_ptr<spdlog::logger> logger;
};

template <class Down, class Up>
class SessionImpl : public Session, protected Logger {
 public:
  using endpoint_type = endpoint_t<Up>;
  using down_transport = transport<protocol_t<Down>>;
  using up_transport = transport<protocol_t<Up>>;
  static constexpr bool kDatagramSide = std::is_same_v<protocol_t<Down>, boost::asio::ip::udp> ||
                                        std::is_same_v<protocol_t<Up>, boost::asio::ip::udp>;

  // `upstream` is open (family of the first endpoint) on the executor of
  // `downstream` but unconnected. `config` has passed the bridge validator
  // (sizes above 0, room for a datagram on a UDP side). `forward_dtls` is the
  // forward end's TLS settings for a quib upstream protected by DTLS, empty
  // otherwise. The session keeps copies: nothing of the bridge is referenced.
  // SessionSecureImpl takes the same arguments.
  SessionImpl(SessionManager& manager, Down downstream, Up upstream,
              std::optional<endpoint_type> bind_endpoint, std::vector<endpoint_type> endpoints,
              SessionConfig config,
              std::optional<quibio::gateway::ForwardAbutmentConfig> forward_dtls = std::nullopt)
      : Session(manager),
        Logger(adaptio::GetLogger("s2s")),
        downstream(std::move(downstream)),
        upstream(std::move(upstream)),
        bind_endpoint(std::move(bind_endpoint)),
        endpoints(std::move(endpoints)),
        config(std::move(config)),
        forward_dtls(std::move(forward_dtls)),
        downstream_buffer(this->config.session_buffer_size.value),
        upstream_buffer(this->config.session_buffer_size.value) {
    // The pumps could make no progress with these (they would spin or drop
    // bytes); a datagram side reads only into room for a whole datagram.
    assert(this->config.session_buffer_size.value > 0 && this->config.max_transfer_size.value > 0);
    assert(!kDatagramSide || this->config.session_buffer_size.value >= adaptio::kMinDatagramReadRoom);
    logger->debug("{}:SessionImpl() - config={}", uid, this->config);
    downstream_options_error = SetSocketOptions(this->downstream.lowest_layer(), false);
  }

  void Start() override {
    RunOnStrand([this] {
      Session::Start();
      logger->debug("{}:Start", uid);
      if (RefuseUnusable()) return;
      ConnectUpstream();
    });
  }

  // Closes both sides (no half-close, no TLS alert), writes the statistics
  // line and moves to Closed. Acts once; later calls only log. Session strand
  // only: others go through RequestStop.
  void Stop() override {
    logger->debug("{}:Stop", uid);
    if (std::exchange(stopped, true)) return;
    if (silence_timer) silence_timer->cancel();
    if (state.load() == State::Closed) {
      // Not yet connecting (a TLS handshake with the client may be running):
      // closing ends that handshake, which would otherwise outlive the stop.
      boost::system::error_code ignored;
      if (down_transport::IsOpen(downstream.lowest_layer()))
        down_transport::Close(downstream.lowest_layer(), ignored);
      if (up_transport::IsOpen(upstream.lowest_layer()))
        up_transport::Close(upstream.lowest_layer(), ignored);
      return;
    }
    logger->debug("{}:Close", uid);
    if (abort_on_stop) {
      if (down_transport::IsOpen(downstream.lowest_layer()))
        down_transport::AbortOnClose(downstream.lowest_layer());
      if (up_transport::IsOpen(upstream.lowest_layer())) up_transport::AbortOnClose(upstream.lowest_layer());
    }
    boost::system::error_code ec;
    if (down_transport::IsOpen(downstream.lowest_layer())) {
      down_transport::Close(downstream.lowest_layer(), ec);
      if (ec) logger->error("{}:Error closing downstream: error={}({})", uid, ec.message(), ec.value());
    }
    ec.clear();
    if (up_transport::IsOpen(upstream.lowest_layer())) {
      up_transport::Close(upstream.lowest_layer(), ec);
      if (ec) logger->error("{}:Error closing upstream: error={}({})", uid, ec.message(), ec.value());
    }
    logger->debug("{}:Closed", uid);
    logger->info(
        "{}:Stats downstream_received={}, upstream_sent={}, upstream_received={}, downstream_sent={}", uid,
        downstream_stats.received.load(), upstream_stats.sent.load(), upstream_stats.received.load(),
        downstream_stats.sent.load());
    ChangeState(State::Closed);
  }

  // Where the endpoints after `endpoints` come from, when they are not all
  // known at the start (forward hosts still being looked up): called on the
  // strand once every endpoint so far has failed, it calls its argument
  // once, on the strand, with the next ones, or with none when there are
  // no more. Let go of once the upstream is connected or has failed. Set
  // before Start.
  std::function<void(std::function<void(std::vector<endpoint_type>)>)> more_endpoints;

  void RequestStop() override {
    auto self = shared_from_this();
    boost::asio::dispatch(downstream.get_executor(), [self] { self->Stop(); });
  }

 protected:
  // Runs `step` on the session's strand (in place when already there) unless
  // the session was stopped meanwhile. The lane calls Start from its accept
  // handler, which runs on the acceptor's strand, not the connection's.
  template <class Step>
  void RunOnStrand(Step step) {
    auto self = shared_from_this();
    boost::asio::dispatch(downstream.get_executor(), [this, self, step = std::move(step)] {
      if (!stopped) step();
    });
  }

  // Ends the session when the downstream's options failed. True when the
  // session was ended.
  bool RefuseUnusable() {
    if (!downstream_options_error) return false;
    HandleError(downstream_options_error);
    return true;
  }

  void ConnectUpstream() {
    if (stopped) return;
    auto self = shared_from_this();
    ChangeState(State::Connecting);
    auto& socket = upstream.lowest_layer();
    // A failed bind or connect option must end this session, not escape into
    // the event loop and end its thread.
    boost::system::error_code ec;
    try {
      if (bind_endpoint) {
        logger->debug("{}: Binding Upstream socket to {}", uid, *bind_endpoint);
        socket.bind(*bind_endpoint);
      }
      logger->debug("{}: Setting Upstream socket options:", uid);
      ec = SetSocketOptions(socket, true);
      if (!ec) up_transport::PrepareConnect(socket, Options(true));
    } catch (const boost::system::system_error& e) {
      ec = e.code();
      logger->debug("{}:ConnectUpstream: error={}({})", uid, ec.message(), ec.value());
    } catch (const std::exception& e) {
      ec = boost::asio::error::invalid_argument;
      logger->debug("{}:ConnectUpstream: error={}", uid, e.what());
    }
    if (ec) {
      HandleError(ec);
      return;
    }
    if (endpoints.empty()) {
      boost::asio::post(socket.get_executor(), [this, self] {
        HandleUpstreamConnect(boost::asio::error::not_found, endpoint_type{});
      });
      return;
    }
    ConnectAttempt(0);
  }

  virtual void OnUpstreamConnected(const endpoint_type& endpoint) {
    logger->debug("{}:Connected! endpoint={}", uid, endpoint);
    ChangeState(State::Open);
    ReadUpstream();
    ReadDownstream();
  }

  virtual void UpstreamShutdown() {
    logger->debug("{}:UpstreamShutdown", uid);
    const bool last = downstream_stats.shut;
    if (!last || !closes_like_half_close<up_transport>) up_transport::HalfClose(upstream.lowest_layer());
    upstream_stats.shut = true;
    if (last) return StopThroughManager();
    ChangeState(State::HalfClosed);
    // A datagram upstream never reports an end of its own: its answers are
    // passed on until it falls silent.
    if constexpr (!up_transport::carries_end_of_stream) AwaitUpstreamSilence();
  }

  virtual void DownstreamShutdown() {
    logger->debug("{}:DownstreamShutdown", uid);
    const bool last = upstream_stats.shut;
    if (!last || !closes_like_half_close<down_transport>)
      down_transport::HalfClose(downstream.lowest_layer());
    downstream_stats.shut = true;
    if (last)
      StopThroughManager();
    else
      ChangeState(State::HalfClosed);
  }

  void ReadUpstream() {
    auto self = shared_from_this();
    upstream.async_read_some(boost::asio::buffer(upstream_buffer.data(), upstream_buffer.size()),
                             PumpStep{[this, self](const boost::system::error_code& ec, std::size_t n) {
                               HandleUpstreamRead(ec, n);
                             }});
  }

  void ReadDownstream() {
    auto self = shared_from_this();
    downstream.async_read_some(boost::asio::buffer(downstream_buffer.data(), downstream_buffer.size()),
                               PumpStep{[this, self](const boost::system::error_code& ec, std::size_t n) {
                                 HandleDownstreamRead(ec, n);
                               }});
  }

  void WriteDownstream(std::size_t n) {
    writing_downstream = true;
    Write(downstream, upstream_buffer, n, &SessionImpl::HandleDownstreamWrite);
  }

  void WriteUpstream(std::size_t n) {
    Write(upstream, downstream_buffer, n, &SessionImpl::HandleUpstreamWrite);
  }

  // Writes the first `n` bytes of `buffer` to `stream`, then calls `done`
  // with the bytes written.
  template <class Stream>
  void Write(Stream& stream, RelayBuffer& buffer, std::size_t n,
             void (SessionImpl::*done)(const boost::system::error_code&, std::size_t)) {
    n = std::min(n, buffer.size());
    boost::system::error_code ec;
    const std::size_t sent = SendInPlace(stream, buffer.data(), n, ec);
    if (ec || sent == n) return (this->*done)(ec, sent);
    auto self = shared_from_this();
    boost::asio::async_write(
        stream, boost::asio::buffer(buffer.data() + sent, n - sent),
        quibio::asio::transfer_all_with_max_transfer_size_t{config.max_transfer_size.value},
        PumpStep{[this, self, sent, done](const boost::system::error_code& ec, std::size_t written) {
          (this->*done)(ec, sent + written);
        }});
  }

  // Sends what a plain TCP side takes at once, at most one capped write;
  // other stream kinds take nothing here. The pump then goes on in the
  // handler that read the bytes, where a completion would have been queued
  // behind another poll of the reactor. Returns the bytes sent; `ec` is set
  // on failure, not when the socket has no room.
  template <class Stream>
  std::size_t SendInPlace(Stream& stream, const std::uint8_t* data, std::size_t n,
                          boost::system::error_code& ec) {
    if constexpr (std::is_same_v<Stream, boost::asio::ip::tcp::socket>) {
      const auto sent =
          ::send(stream.native_handle(), data, std::min<std::size_t>(n, config.max_transfer_size.value),
                 MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent >= 0) return static_cast<std::size_t>(sent);
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        ec.assign(errno, boost::system::system_category());
    }
    return 0;
  }

  // Applies the options of the socket's kind, then logs the buffer sizes in
  // force. A refused option closes the socket and returns the error to report;
  // success returns an empty code.
  template <class Socket>
  boost::system::error_code SetSocketOptions(Socket& socket, bool is_upstream) {
    using kind = transport<typename Socket::protocol_type>;
    const OptionTarget target = Options(is_upstream);
    boost::system::error_code result;
    try {
      kind::SetOptions(socket, target);
      LogOptions(socket);
      return result;
    } catch (const boost::system::system_error& e) {
      result = e.code();
      ReportOptionFailure(socket, e.what());
    } catch (const std::bad_alloc& e) {
      result = make_error_code(boost::system::errc::not_enough_memory);
      ReportOptionFailure(socket, e.what());
    } catch (const std::exception& e) {
      result = make_error_code(boost::system::errc::invalid_argument);
      ReportOptionFailure(socket, e.what());
    }
    return result;
  }

  OptionTarget Options(bool is_upstream) {
    return OptionTarget{uid, *logger, config, forward_dtls ? &*forward_dtls : nullptr, is_upstream};
  }

  // Reading the sizes back costs two system calls per socket on every
  // connection: skipped only when no line, not even one for a failed read,
  // would be written.
  template <class Socket>
  void LogOptions(const Socket& socket) {
    if (!logger->should_log(spdlog::level::err)) return;
    using kind = transport<typename Socket::protocol_type>;
    int rcv = 0, snd = 0;
    boost::system::error_code rcv_ec, snd_ec;
    kind::ReadBufferSizes(socket, rcv, rcv_ec, snd, snd_ec);
    constexpr const char* format = "{}:socket buffer-sizes for recv={}, send={}";
    if (!rcv_ec && !snd_ec)
      logger->debug(format, uid, rcv, snd);
    else if (rcv_ec && !snd_ec)
      logger->warn(format, uid, rcv_ec, snd);
    else if (!rcv_ec && snd_ec)
      logger->warn(format, uid, rcv, snd_ec);
    else
      logger->error(format, uid, rcv_ec, snd_ec);
  }

  bool is_stopped() const { return stopped; }  // strand only

  Down downstream;
  Up upstream;
  std::optional<endpoint_type> bind_endpoint;
  std::vector<endpoint_type> endpoints;
  SessionConfig config;
  const std::optional<quibio::gateway::ForwardAbutmentConfig> forward_dtls;
  RelayBuffer downstream_buffer;  // downstream reads, upstream writes
  RelayBuffer upstream_buffer;    // upstream reads, downstream writes

 private:
  template <class Socket>
  void ReportOptionFailure(Socket& socket, const char* what) {
    using kind = transport<typename Socket::protocol_type>;
    boost::system::error_code ignored;
    kind::Close(socket, ignored);
    logger->error("{}: Could not set option: {}", uid, what);
    std::fprintf(stderr, "%s\n", what);
  }

  // Tells the buffer how far a completed read may have written into it. A
  // read that failed other than by end of stream or cancellation may have
  // placed bytes it does not count (a datagram cut short, frames before an
  // error), so the whole buffer is taken as written.
  static void NoteWritten(RelayBuffer& buffer, const boost::system::error_code& ec, std::size_t n) {
    if (!ec)
      buffer.Written(n);
    else if (ec != boost::asio::error::eof && ec != boost::asio::error::operation_aborted)
      buffer.Written(buffer.size());
  }

  // Tries endpoints[i], then the next ones. Each attempt leaves from a socket
  // carrying the bind endpoint and the upstream options: kinds whose failed
  // connect spoils the socket get a fresh one, configured the same way.
  void ConnectAttempt(std::size_t i) {
    auto self = shared_from_this();
    auto& socket = upstream.lowest_layer();
    const endpoint_type endpoint = endpoints[i];
    if constexpr (up_transport::reopen_per_attempt) {
      if (i > 0 || !socket.is_open()) {
        boost::system::error_code ec;
        socket.close(ec);
        up_transport::Open(socket, endpoint.protocol(), ec);
        if (!ec && bind_endpoint) socket.bind(*bind_endpoint, ec);
        if (!ec) ec = SetSocketOptions(socket, true);
        if (ec) {
          NoteFailedAttempt(endpoint, ec);
          boost::asio::post(socket.get_executor(),
                            [this, self, ec] { HandleUpstreamConnect(ec, endpoint_type{}); });
          return;
        }
      }
    }
    up_transport::AsyncConnect(
        socket, endpoint, [this, self, i, endpoint](const boost::system::error_code& ec) {
          if (!ec) return HandleUpstreamConnect(ec, endpoint);
          NoteFailedAttempt(endpoint, ec);
          if (ec != boost::asio::error::operation_aborted && !stopped && i + 1 < endpoints.size())
            return ConnectAttempt(i + 1);
          if (ec != boost::asio::error::operation_aborted && !stopped && more_endpoints)
            return AskMoreEndpoints(i + 1, ec);
          HandleUpstreamConnect(ec, endpoint_type{});
        });
  }

  // Every endpoint so far failed: waits for the next ones, tried from
  // endpoints[i] on; none left ends the connect with `ec`. The session is
  // held only by its manager meanwhile, so a stop ends it.
  void AskMoreEndpoints(std::size_t i, const boost::system::error_code& ec) {
    const auto ask = more_endpoints;  // may be let go of while it runs
    ask([this, weak = weak_from_this(), i, ec](std::vector<endpoint_type> more) {
      const auto self = weak.lock();
      if (!self || stopped) return;
      if (more.empty()) return HandleUpstreamConnect(ec, endpoint_type{});
      endpoints.insert(endpoints.end(), more.begin(), more.end());
      ConnectAttempt(i);
    });
  }

  void HandleUpstreamConnect(const boost::system::error_code& ec, const endpoint_type& endpoint) {
    more_endpoints = nullptr;
    if (!ec) {
      if (stopped) return;
      OnUpstreamConnected(endpoint);
      return;
    }
    logger->debug("{}:HandleUpstreamConnect: error={}({})", uid, ec.message(), ec.value());
    // The error the hooks get is the last attempt's alone: say which
    // endpoints were tried and how each failed. A stop is no failed connect.
    if (ec != boost::asio::error::operation_aborted && !stopped) {
      if (failed_attempts == 0) {
        logger->error("{}:Upstream connect failed: no endpoint to try ({})", uid, ec.message());
      } else if (failed_attempts < kNamedConnectAttempts) {
        logger->error("{}:Upstream connect failed: {}", uid, attempts_named);
      } else if (failed_attempts == kNamedConnectAttempts) {
        logger->error("{}:Upstream connect failed: {}, {}", uid, attempts_named, last_attempt);
      } else {
        logger->error("{}:Upstream connect failed: {}, {} more, the last {}", uid, attempts_named,
                      failed_attempts - kNamedConnectAttempts, last_attempt);
      }
    }
    HandleError(ec);
  }

  // Keeps the text of a failed attempt for the line of HandleUpstreamConnect;
  // costs nothing on a connect whose first endpoint answers.
  void NoteFailedAttempt(const endpoint_type& endpoint, const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    last_attempt = fmt::format("{} ({})", endpoint, ec.message());
    // The last named place is left to the final attempt.
    if (++failed_attempts < kNamedConnectAttempts)
      attempts_named += (failed_attempts > 1 ? ", " : "") + last_attempt;
  }

  // Ends the session once the upstream has been silent for
  // kDatagramReplySilence, counted from the client's end of stream and from
  // each datagram passed on since. A write to the client still under way
  // (a slow reader) is not silence.
  void AwaitUpstreamSilence() {
    last_upstream_activity = std::chrono::steady_clock::now();
    silence_timer.emplace(downstream.get_executor());
    ArmSilenceTimer(last_upstream_activity + kDatagramReplySilence);
  }

  void ArmSilenceTimer(std::chrono::steady_clock::time_point at) {
    auto self = shared_from_this();
    silence_timer->expires_at(at);
    silence_timer->async_wait([this, self](const boost::system::error_code& ec) {
      if (ec || stopped) return;
      const auto now = std::chrono::steady_clock::now();
      if (writing_downstream) return ArmSilenceTimer(now + kDatagramReplySilence);
      const auto due = last_upstream_activity + kDatagramReplySilence;
      if (now < due) return ArmSilenceTimer(due);
      logger->debug("{}:Upstream silent for {} s after the client's end of stream", uid,
                    kDatagramReplySilence.count());
      StopThroughManager();
    });
  }

  void NoteUpstreamActivity() {
    if (silence_timer) last_upstream_activity = std::chrono::steady_clock::now();
  }

  void HandleUpstreamRead(const boost::system::error_code& ec, std::size_t n) {
    NoteWritten(upstream_buffer, ec, n);
    if (!ec) {
      if (stopped) return;
      NoteUpstreamActivity();
      UpdateUpstreamReceived(n);
      WriteDownstream(n);
    } else if (ec == boost::asio::error::operation_aborted) {
      logger->debug("{}:HandleUpstreamRead: operation_aborted", uid);
    } else if (ec == boost::asio::error::eof) {
      logger->debug("{}:HandleUpstreamRead: EOF(upstream_received={}, downstream_sent={})", uid,
                    upstream_stats.received.load(), downstream_stats.sent.load());
      if (!stopped) DownstreamShutdown();
    } else {
      logger->debug("{}:HandleUpstreamRead: error={}({})", uid, ec.message(), ec.value());
      HandleError(ec);
    }
  }

  void HandleDownstreamRead(const boost::system::error_code& ec, std::size_t n) {
    NoteWritten(downstream_buffer, ec, n);
    if (!ec) {
      if (stopped) return;
      UpdateDownstreamReceived(n);
      WriteUpstream(n);
    } else if (ec == boost::asio::error::eof) {
      logger->debug("{}:HandleDownstreamRead: EOF (downstream_received={}, upstream_sent={})", uid,
                    downstream_stats.received.load(), upstream_stats.sent.load());
      if (!stopped) UpstreamShutdown();
    } else if (ec == boost::asio::error::broken_pipe || ec == boost::asio::error::connection_reset) {
      logger->debug("{}:HandleDownstreamRead: Client closed connection abruptly. error={}({})", uid,
                    ec.message(), ec.value());
      abort_on_stop = true;
      StopThroughManager();
    } else if (ec == boost::asio::error::operation_aborted) {
      logger->debug("{}:HandleDownstreamRead: Operation cancelled", uid);
    } else {
      logger->debug("{}:HandleDownstreamRead: error={}({})", uid, ec.message(), ec.value());
      HandleError(ec);
    }
  }

  void HandleDownstreamWrite(const boost::system::error_code& ec, std::size_t written) {
    writing_downstream = false;
    if (!ec) {
      NoteUpstreamActivity();
      UpdateDownstreamSent(written);
      if (!stopped) ReadUpstream();
    } else if (ec == boost::asio::error::broken_pipe || ec == boost::asio::error::operation_aborted) {
      logger->debug("{}:{}: Treat client error as EOF. error={}({})", uid, "WriteDownstream::handler",
                    ec.message(), ec.value());
      StopThroughManager();
    } else {
      logger->debug("{}:{}: error={}({})", uid, "WriteDownstream::handler", ec.message(), ec.value());
      HandleError(ec);
    }
  }

  void HandleUpstreamWrite(const boost::system::error_code& ec, std::size_t written) {
    if (!ec) {
      UpdateUpstreamSent(written);
      if (!stopped) ReadDownstream();
    } else {
      logger->debug("{}:{}: error={}({})", uid, "WriteUpstream::handler", ec.message(), ec.value());
      HandleError(ec);
    }
  }

  // Set once by the first Stop; handlers that succeed afterwards start
  // nothing. Strand only.
  bool stopped = false;
  boost::system::error_code downstream_options_error;
  // Counting the upstream's silence after the client's end of stream (a
  // datagram upstream only); strand only.
  std::optional<boost::asio::steady_timer> silence_timer;
  std::chrono::steady_clock::time_point last_upstream_activity;
  bool writing_downstream = false;
  // The upstream connect's failed attempts: how many, the first
  // kNamedConnectAttempts - 1 as "endpoint (reason)" joined by commas, and the
  // latest alone. Strand only.
  std::size_t failed_attempts = 0;
  std::string attempts_named;
  std::string last_attempt;
};

}  // namespace adaptio::s2s
