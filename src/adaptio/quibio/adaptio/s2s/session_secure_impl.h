#pragma once
// The relay engine with TLS on one or both sides: the client side handshakes
// in the server role before the upstream is connected, the forward side in
// the client role after it; each TLS side sends its close alert and waits for
// the peer's before its sending direction is half-closed.
//
// A TLS side over TCP is a tls_tcp_stream (OpenSSL on the descriptor); over
// quib it is Asio's TLS stream. Both take the same calls here.
//
// Threads: as SessionImpl; TLS operations start only from Start or from
// completions on the session's strand. Outside input: the peers' TLS records,
// handled by OpenSSL with the bridge's contexts (the session sets nothing on
// them).
#include <boost/asio/ssl/stream.hpp>

#include "quibio/adaptio/s2s/session_impl.h"
#include "quibio/adaptio/s2s/tls_tcp_stream.h"

namespace adaptio::s2s {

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

  void DownstreamHandshake() {
    auto self = this->shared_from_this();
    this->downstream.async_handshake(
        boost::asio::ssl::stream_base::server, [this, self](const boost::system::error_code& ec) {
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
    this->upstream.async_handshake(
        boost::asio::ssl::stream_base::client, [this, self, endpoint](const boost::system::error_code& ec) {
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
};

}  // namespace adaptio::s2s
