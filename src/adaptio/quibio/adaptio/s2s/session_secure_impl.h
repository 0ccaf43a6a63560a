#pragma once
// The relay engine with TLS on one or both sides: the client side handshakes
// in the server role before the upstream is connected, the forward side in
// the client role after it; each TLS side sends its close alert and waits for
// the peer's before its sending direction is half-closed.
//
// A TLS side over TCP is a tls_tcp_stream (OpenSSL on the descriptor); over
// quib it is Asio's TLS stream. Both take the same calls here.
//
// Each handshake has a deadline: a peer that connects and never finishes one
// would otherwise hold the session, its descriptors and its TLS state for
// good.
//
// Threads: as SessionImpl; TLS operations start only from Start or from
// completions on the session's strand. Outside input: the peers' TLS records,
// handled by OpenSSL with the bridge's contexts (the session sets nothing on
// them).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include "quibio/adaptio/s2s/session_impl.h"
#include "quibio/adaptio/s2s/tls_tcp_stream.h"

namespace adaptio::s2s {

// How long each TLS handshake of a session may take, counted from its start;
// the same bound as an HTTP CONNECT request's. A handshake still running then
// ends its session as failed with timed_out. Sessions past their handshakes
// are never ended by it.
inline constexpr std::chrono::seconds kTlsHandshakeDeadline{30};

namespace detail {
inline std::atomic<std::uint32_t> handshake_deadline_num{1};
inline std::atomic<std::uint32_t> handshake_deadline_den{1};
}  // namespace detail

// Test hook: multiplies the deadline of every TLS handshake started
// afterwards by num/den; 1/1 restores it. Tests only.
inline void TestSetHandshakeDeadlineScale(std::uint32_t num, std::uint32_t den) {
  detail::handshake_deadline_num = num ? num : 1;
  detail::handshake_deadline_den = den ? den : 1;
}

// kTlsHandshakeDeadline as scaled by the test hook.
inline std::chrono::steady_clock::duration TlsHandshakeDeadline() {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(kTlsHandshakeDeadline) *
         detail::handshake_deadline_num.load() / detail::handshake_deadline_den.load();
}

template <class Down, class Up>
class SessionSecureImpl : public SessionImpl<Down, Up> {
  using Base = SessionImpl<Down, Up>;

 public:
  using typename Base::endpoint_type;
  static constexpr bool downstream_secured = is_tls_stream_v<Down>;
  static constexpr bool upstream_secured = is_tls_stream_v<Up>;
  static_assert(downstream_secured || upstream_secured, "use SessionImpl for plain pairs");

  // The arguments of SessionImpl.
  SessionSecureImpl(SessionManager& manager, Down downstream, Up upstream,
                    std::optional<endpoint_type> bind_endpoint, std::vector<endpoint_type> endpoints,
                    SessionConfig config,
                    std::optional<quibio::gateway::ForwardAbutmentConfig> forward_dtls = std::nullopt)
      : Base(manager, std::move(downstream), std::move(upstream), std::move(bind_endpoint),
             std::move(endpoints), std::move(config), std::move(forward_dtls)) {
    this->logger->debug("{}:SessionSecureImpl() - config={}, downstream_secured={}, upstream_secured={}",
                        this->uid, this->config, downstream_secured, upstream_secured);
  }

  void Start() override {
    this->RunOnStrand([this] {
      Session::Start();
      this->logger->debug("{}:Start", this->uid);
      if (this->RefuseUnusable()) return;
      if constexpr (downstream_secured)
        DownstreamHandshake();
      else
        this->ConnectUpstream();
    });
  }

  // Also ends a TLS close that waits for the peer's alert while no read of
  // that side is under way any more: it waits on no socket, so the close of
  // the sockets alone would leave it (and the session) pending for good.
  void Stop() override {
    Base::Stop();
    handshaking = false;
    if (handshake_timer) handshake_timer->cancel();  // lets go of the session at once
    CancelClose(this->downstream);
    CancelClose(this->upstream);
  }

 protected:
  void OnUpstreamConnected(const endpoint_type& endpoint) override {
    this->logger->debug("{}:Transport Connected! endpoint={}", this->uid, endpoint);
    if constexpr (upstream_secured)
      UpstreamHandshake(endpoint);
    else
      Base::OnUpstreamConnected(endpoint);
  }

  void UpstreamShutdown() override {
    this->logger->debug("{}:UpstreamShutdown", this->uid);
    if constexpr (upstream_secured)
      UpstreamSecureShutdown();
    else
      Base::UpstreamShutdown();
  }

  void DownstreamShutdown() override {
    this->logger->debug("{}:DownstreamShutdown", this->uid);
    if constexpr (downstream_secured)
      DownstreamSecureShutdown();
    else
      Base::DownstreamShutdown();
  }

 private:
  template <class Stream>
  static void CancelClose(Stream& stream) {
    if constexpr (requires { stream.cancel_close(); }) stream.cancel_close();
  }

  // Ends the session unless the handshake just started finishes (or fails)
  // within the deadline. `step` and `peer` name it in the log.
  void ArmHandshakeDeadline(const char* step, std::string peer) {
    auto self = this->shared_from_this();
    if (!handshake_timer) handshake_timer.emplace(this->downstream.get_executor());
    handshaking = true;
    const auto deadline = TlsHandshakeDeadline();
    handshake_timer->expires_after(deadline);
    // A wait of an earlier handshake that expired just as it finished may
    // still be queued: `round` tells it apart.
    handshake_timer->async_wait([this, self, step, peer = std::move(peer), deadline,
                                 round = ++handshake_round](const boost::system::error_code& ec) {
      if (ec || !handshaking || round != handshake_round || this->is_stopped()) return;
      handshaking = false;
      this->logger->debug("{}:{}: TLS handshake with {} not finished within {:g} s", this->uid, step, peer,
                          std::chrono::duration<double>(deadline).count());
      // The stop closes the sockets beneath, which ends the handshake.
      this->HandleError(boost::asio::error::timed_out);
    });
  }

  // The handshake ended, in whatever way: its deadline no longer applies.
  void HandshakeEnded() {
    handshaking = false;
    if (handshake_timer) handshake_timer->cancel();
  }

  std::string ClientAddress() {
    boost::system::error_code ec;
    const auto peer = this->downstream.lowest_layer().remote_endpoint(ec);
    return ec ? std::string("the client") : fmt::format("the client {}", peer);
  }

  void DownstreamHandshake() {
    auto self = this->shared_from_this();
    ArmHandshakeDeadline("DownstreamHandshake", ClientAddress());
    this->downstream.async_handshake(
        boost::asio::ssl::stream_base::server, [this, self](const boost::system::error_code& ec) {
          HandshakeEnded();
          if (ec) {
            this->logger->debug("{}:DownstreamHandshake: error={}({})", this->uid, ec.message(), ec.value());
            this->HandleError(ec);
            return;
          }
          this->logger->debug("{}:DownstreamHandshake: TLS Handshake successful", this->uid);
          // A stop that raced the handshake's completion already closed the
          // sockets; ConnectUpstream then does nothing.
          this->ConnectUpstream();
        });
  }

  void UpstreamHandshake(const endpoint_type& endpoint) {
    auto self = this->shared_from_this();
    ArmHandshakeDeadline("UpstreamHandshake", fmt::format("the server {}", endpoint));
    this->upstream.async_handshake(
        boost::asio::ssl::stream_base::client, [this, self, endpoint](const boost::system::error_code& ec) {
          HandshakeEnded();
          if (ec) {
            this->logger->debug("{}:UpstreamHandshake: error={}({})", this->uid, ec.message(), ec.value());
            this->HandleError(ec);
            return;
          }
          this->logger->debug("{}:UpstreamHandshake: TLS Handshake successful", this->uid);
          if (this->is_stopped()) return;
          Base::OnUpstreamConnected(endpoint);
        });
  }

  void UpstreamSecureShutdown() {
    auto self = this->shared_from_this();
    this->upstream.async_shutdown([this, self](const boost::system::error_code& ec) {
      if (ec) {
        this->logger->debug("{}:UpstreamSecureShutdown: error={}({})", this->uid, ec.message(), ec.value());
        this->HandleError(ec);
        return;
      }
      this->logger->debug("{}:UpstreamSecureShutdown: TLS shutdown successful", this->uid);
      if (!this->is_stopped()) Base::UpstreamShutdown();
    });
  }

  void DownstreamSecureShutdown() {
    auto self = this->shared_from_this();
    this->downstream.async_shutdown([this, self](const boost::system::error_code& ec) {
      if (ec) {
        this->logger->debug("{}:DownstreamSecureShutdown: error={}({})", this->uid, ec.message(), ec.value());
        this->HandleError(ec);
        return;
      }
      this->logger->debug("{}:DownstreamSecureShutdown: TLS shutdown successful", this->uid);
      if (!this->is_stopped()) Base::DownstreamShutdown();
    });
  }

  // The deadline of the handshake under way; strand only.
  std::optional<boost::asio::steady_timer> handshake_timer;
  bool handshaking = false;
  std::uint64_t handshake_round = 0;
};

}  // namespace adaptio::s2s
