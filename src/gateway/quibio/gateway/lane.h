#pragma once
// A lane: one listening endpoint (one local port) of a bridge. It owns the
// acceptor, runs the accept loop, answers HTTP CONNECT on proxy lanes, builds
// one relay session per accepted connection (resolving the forward hosts each
// time) and hands it to the bridge's session manager.
//
// Threads: the acceptor lives on a strand of its own; accept completions,
// CONNECT exchanges and the cancels of Stop all run on that strand. Every
// connection gets a strand of its own on the event loop, beside the lane's,
// so sessions run in parallel: they share only the session manager and the
// metrics series, which guard themselves. Handlers reach the lane
// only through a shared anchor whose mutex the lane's destructor takes to
// retire it, so a handler still queued when its bridge is deleted finds the
// lane gone instead of freed memory. Forward hosts are resolved with that
// mutex released, so neither the destructor (a REST handler deleting the
// bridge) nor a stop ever waits for name resolution. Session hooks capture
// only shared state.
//
// Outside input: connecting clients (and their CONNECT requests); forward host
// names from the configuration or the REST API, resolved per connection.
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "quibio/adaptio/d2s/adapter.h"
#include "quibio/adaptio/s2s/session.h"
#include "quibio/adaptio/s2s/session_impl.h"
#include "quibio/adaptio/s2s/session_secure_impl.h"
#include "quibio/asio/logger.h"
#include "quibio/gateway/bridge_config.h"
#include "quibio/gateway/http_proxy.h"
#include "quibio/gateway/logger.h"

namespace quibio::gateway {

template <class L, class F>
class BridgeImpl;
template <class L, class F>
class Lane;

// Whether a transport type is the quib transport (its protection is DTLS
// inside the transfer library, never a TLS stream on the downstream side).
// The quib transport specialises it to true.
template <class T>
inline constexpr bool kIsQuib = false;

// Whether a transport type is the datagram adapter over UDP, on which no TLS
// stream is ever layered.
template <class T>
inline constexpr bool kIsDatagram = false;
template <>
inline constexpr bool kIsDatagram<adaptio::d2s::adapter<boost::asio::ip::udp>> = true;

// Per-transport set-up and accept of a lane's acceptor. A transport that can
// be a local end (TCP here; quib and UDP add theirs) specialises this with:
//   static void Configure(acceptor&, const LocalAbutmentConfig&, const endpoint&);
//   static void AsyncAccept(acceptor&, any_io_executor connection, Handler&&);
template <class L>
struct LaneTransport;

template <>
struct LaneTransport<boost::asio::ip::tcp> {
  using acceptor = boost::asio::ip::tcp::acceptor;

  static void Configure(acceptor& a, const LocalAbutmentConfig&, const boost::asio::ip::tcp::endpoint& ep) {
    a.open(ep.protocol());
    a.set_option(boost::asio::socket_base::reuse_address(true));
    a.bind(ep);
    a.listen(128);
  }

  template <class Handler>
  static void AsyncAccept(acceptor& a, boost::asio::any_io_executor connection, Handler&& handler) {
    a.async_accept(connection, std::forward<Handler>(handler));
  }
};

// A UDP lane's one-peer acceptor: its reads frame datagrams unless the
// local side turns `dgp_enabled` off.
template <>
struct LaneTransport<boost::asio::ip::udp> {
  using acceptor = adaptio::d2s::adapter<boost::asio::ip::udp>::acceptor;

  static void Configure(acceptor& a, const LocalAbutmentConfig& local,
                        const boost::asio::ip::udp::endpoint& ep) {
    a.open(ep.protocol());
    a.set_option(boost::asio::socket_base::reuse_address(true));
    a.set_option(adaptio::d2s::dgp_option(local.dgp_enabled));
    a.bind(ep);
    a.listen();
  }

  template <class Handler>
  static void AsyncAccept(acceptor& a, boost::asio::any_io_executor connection, Handler&& handler) {
    a.async_accept(connection, std::forward<Handler>(handler));
  }
};
template <>
struct LaneTransport<adaptio::d2s::adapter<boost::asio::ip::udp>> : LaneTransport<boost::asio::ip::udp> {};

// Opens, configures, binds and listens; every failure is a
// boost::system::system_error ("open", "set_option", "bind", "listen").
template <class Acceptor, class Endpoint>
void ConfigureAcceptor(Acceptor& acceptor, const LocalAbutmentConfig& local, const Endpoint& endpoint) {
  LaneTransport<typename Endpoint::protocol_type>::Configure(acceptor, local, endpoint);
}

// A forward host that did not resolve; already logged where it was raised.
class ForwardResolutionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {

// Accept errors after which the lane tries again instead of going idle.
inline bool IsTransientAcceptError(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED: return true;
    default: return false;
  }
}

inline constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

}  // namespace detail

template <class L, class F>
class Lane : private Logger {
 public:
  using Bridge = BridgeImpl<L, F>;
  using local_endpoint = typename L::endpoint;
  using forward_endpoint = typename F::endpoint;
  using acceptor_type = typename LaneTransport<L>::acceptor;
  using local_socket = typename L::socket;
  using forward_socket = typename F::socket;

  Lane(Bridge* bridge, boost::asio::io_context& io, const local_endpoint& endpoint,
       const std::optional<forward_endpoint>& forward_bind_endpoint, std::uint16_t forward_port)
      : Logger(quibio::asio::GetLogger("gateway")),
        bridge_(bridge),
        io_executor_(io.get_executor()),
        acceptor_(boost::asio::make_strand(io)),
        forward_bind_endpoint_(forward_bind_endpoint),
        forward_port_(forward_port),
        retry_timer_(acceptor_.get_executor()),
        anchor_(std::make_shared<Anchor>()) {
    LaneTransport<L>::Configure(acceptor_, bridge_->config().local, endpoint);
    anchor_->lane = this;
  }

  Lane(Lane&& other) noexcept
      : Logger(std::move(other)),
        bridge_(other.bridge_),
        io_executor_(other.io_executor_),
        acceptor_(std::move(other.acceptor_)),
        forward_bind_endpoint_(std::move(other.forward_bind_endpoint_)),
        forward_port_(other.forward_port_),
        retry_timer_(std::move(other.retry_timer_)),
        anchor_(std::move(other.anchor_)) {
    if (anchor_) {
      std::lock_guard lock(anchor_->mutex);
      anchor_->lane = this;
    }
  }
  Lane& operator=(Lane&&) = delete;

  ~Lane() {
    if (!anchor_) return;
    // Waits for a handler that is using the lane right now; later ones find it gone.
    std::lock_guard lock(anchor_->mutex);
    anchor_->lane = nullptr;
    anchor_->accepting = false;
  }

  // Arms the accept loop (on the lane's strand). Any thread.
  void Start() {
    {
      std::lock_guard lock(anchor_->mutex);
      anchor_->accepting = true;
    }
    boost::asio::post(acceptor_.get_executor(), [anchor = anchor_] {
      std::lock_guard lock(anchor->mutex);
      if (anchor->lane && anchor->accepting) anchor->lane->DoAccept();
    });
  }

  // Stops accepting: from return on, no new session is handed to the manager.
  // The pending accept and CONNECT exchanges are cancelled on the lane's
  // strand; the acceptor stays open and bound. Any thread.
  void Stop() {
    {
      std::lock_guard lock(anchor_->mutex);
      anchor_->accepting = false;
    }
    boost::asio::post(acceptor_.get_executor(), [anchor = anchor_] {
      std::lock_guard lock(anchor->mutex);
      for (auto& exchange : anchor->exchanges) exchange.emit(boost::asio::cancellation_type::terminal);
      Lane* lane = anchor->lane;
      if (!lane) return;
      boost::system::error_code ignored;
      lane->retry_timer_.cancel();
      if (lane->acceptor_.is_open()) lane->acceptor_.cancel(ignored);
    });
  }

  local_endpoint local_endpoint_bound() const { return acceptor_.local_endpoint(); }

  // Arms one accept whose connection gets a strand of its own on the event
  // loop, not nested in the lane's, so connections run in parallel. Lane
  // strand only.
  void DoAccept() {
    auto connection = boost::asio::any_io_executor(boost::asio::make_strand(io_executor_));
    LaneTransport<L>::AsyncAccept(acceptor_, connection,
                                  [anchor = anchor_, name = bridge_->name()](
                                      const boost::system::error_code& ec, local_socket socket) mutable {
                                    std::optional<Connection> connection;
                                    {
                                      std::lock_guard lock(anchor->mutex);
                                      if (!anchor->lane) return;
                                      connection = anchor->lane->HandleAccept(ec, std::move(socket), name);
                                    }
                                    if (connection) StartOnItsStrand(anchor, std::move(*connection));
                                  });
  }

  // Resolves every forward host with `port`, hosts in list order, each host's
  // results in the resolver's order. Blocks the calling thread: never call it
  // with the anchor's mutex held. Throws ForwardResolutionError (a
  // std::runtime_error) on the first failure; `name` is the bridge's.
  static std::vector<forward_endpoint> ResolveForwardEndpoints(const boost::asio::any_io_executor& executor,
                                                               const std::vector<std::string>& hosts,
                                                               std::uint16_t port, const std::string& name) {
    typename F::resolver resolver(executor);
    std::vector<forward_endpoint> endpoints;
    const std::string service = std::to_string(port);
    for (const auto& host : hosts) {
      boost::system::error_code ec;
      auto results = resolver.resolve(host, service, ec);
      if (ec) {
        std::string text =
            fmt::format("{}: {}. forward.host={} forward.port={}", name, ec.message(), host, port);
        spdlog::default_logger_raw()->error(text);
        throw ForwardResolutionError(text);
      }
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
    return endpoints;
  }

  // Opens the upstream socket on the connection's strand and builds the
  // session that fits both ends (not started). `endpoints` are the resolved
  // forward hosts.
  std::shared_ptr<adaptio::s2s::Session> CreateSession(local_socket socket,
                                                       std::vector<forward_endpoint> endpoints) {
    const BridgeConfig& config = bridge_->config();
    // The validator guarantees a forward host, and a resolved host has an address.
    assert(!endpoints.empty());
    forward_socket upstream(socket.get_executor(), endpoints.front().protocol());

    const bool down_tls = !kIsQuib<L> && config.local.tls_enabled;
    const bool up_tls = config.forward.tls_enabled && (!kIsQuib<F> || down_tls);
    using namespace adaptio::s2s;
    using ssl_down = boost::asio::ssl::stream<local_socket>;
    using ssl_up = boost::asio::ssl::stream<forward_socket>;

    // The bridge refuses TLS on a UDP side, so no TLS stream is ever built
    // over a datagram socket.
    if constexpr (!kIsQuib<L> && !kIsDatagram<L>) {
      if constexpr (!kIsDatagram<F>) {
        if (down_tls && up_tls) {
          return Make<SessionSecureImpl<ssl_down, ssl_up>>(
              ssl_down(std::move(socket), bridge_->local_context()),
              ssl_up(std::move(upstream), bridge_->forward_context()), std::move(endpoints));
        }
      }
      if (down_tls) {
        return Make<SessionSecureImpl<ssl_down, forward_socket>>(
            ssl_down(std::move(socket), bridge_->local_context()), std::move(upstream), std::move(endpoints));
      }
    }
    if constexpr (!kIsDatagram<F>) {
      if (up_tls) {
        return Make<SessionSecureImpl<local_socket, ssl_up>>(
            std::move(socket), ssl_up(std::move(upstream), bridge_->forward_context()), std::move(endpoints));
      }
    }
    return Make<SessionImpl<local_socket, forward_socket>>(std::move(socket), std::move(upstream),
                                                           std::move(endpoints));
  }

  // CreateSession, hooks, then the manager starts it. Throws what
  // CreateSession throws; nothing is registered then.
  void StartSession(local_socket socket, std::vector<forward_endpoint> endpoints) {
    auto session = CreateSession(std::move(socket), std::move(endpoints));
    SetHandlers(session);
    bridge_->manager().Start(session);
  }

  // Installs the error, state and metrics hooks. They capture only the shared
  // logger and values: sessions may outlive the lane.
  void SetHandlers(const std::shared_ptr<adaptio::s2s::Session>& session) {
    session->error_handler = [log = logger_](const std::shared_ptr<adaptio::s2s::Session>& s,
                                             const boost::system::error_code& ec) {
      const auto& sys = boost::system::system_category();
      if (ec == boost::system::error_code(EPIPE, sys) || ec == boost::system::error_code(ECANCELED, sys)) {
        log->warn("{}:Session error: {}", s->uid, ec.message());
        return;
      }
      log->error("{}:Session error: {}", s->uid, ec.message());
      if (kIsQuib<F> && ec == boost::system::error_code(EINVAL, sys))
        log->error("Invalid QUIB configuration");
    };
    session->state_handler = [log = logger_](const std::shared_ptr<adaptio::s2s::Session>& s) {
      log->debug("{}:Session state change: state={}", s->uid, s->state.load());
    };
    session->metrics_handler = bridge_->metrics_handler();
  }

 private:
  // An accepted connection waiting for its forward hosts to be resolved,
  // with copies of what resolving needs.
  struct Connection {
    local_socket socket;
    std::vector<std::string> hosts;
    std::uint16_t port;
    std::string name;  // the bridge's
  };

  // What handlers hold instead of the lane.
  struct Anchor {
    std::mutex mutex;      // held while a handler uses the lane
    Lane* lane = nullptr;  // null once the lane is destroyed
    bool accepting = false;
    // Cancellation of the CONNECT exchanges in progress; lane strand only.
    std::list<boost::asio::cancellation_signal> exchanges;
  };

  // Every session kind takes the same arguments; each copies what it needs.
  // A quib upstream with TLS configured is protected by DTLS options, which
  // get a copy of the forward end's TLS settings, unless TLS runs over it
  // (never both: the peer lane expects one or the other).
  template <class SessionType, class Down, class Up>
  std::shared_ptr<adaptio::s2s::Session> Make(Down&& down, Up&& up,
                                              std::vector<forward_endpoint>&& endpoints) {
    const BridgeConfig& config = bridge_->config();
    std::optional<ForwardAbutmentConfig> forward_dtls;
    if (kIsQuib<F> && config.forward.tls_enabled && !adaptio::s2s::is_tls_stream_v<std::decay_t<Up>>)
      forward_dtls = config.forward;
    return std::allocate_shared<SessionType>(
        std::allocator<SessionType>(), bridge_->manager(), std::forward<Down>(down), std::forward<Up>(up),
        forward_bind_endpoint_, std::move(endpoints), config.session, std::move(forward_dtls));
  }

  // Accept completion; lane strand, anchor mutex held. Returns the connection
  // whose session is to be started, once the caller has released the mutex.
  std::optional<Connection> HandleAccept(const boost::system::error_code& ec, local_socket socket,
                                         const std::string& name) {
    if (ec) {
      if (ec == boost::asio::error::operation_aborted) return std::nullopt;
      logger_->error("{}:HandleAccept: ec={}", name, ec.message());
      if (kIsQuib<L> && ec == boost::system::error_code(EINVAL, boost::system::system_category())) {
        logger_->error("Invalid QUIB configuration");
      }
      // Running out of descriptors or memory passes; try again shortly.
      if (detail::IsTransientAcceptError(ec) && anchor_->accepting) ScheduleRetry();
      return std::nullopt;
    }
    if (!anchor_->accepting) return std::nullopt;  // stopped while this completion was queued
    logger_->debug("{}:Accepted new connection!", name);
    const auto& local = bridge_->config().local;
    if (local.http_proxy_enabled) {
      logger_->debug("{}: Handling HTTP Proxy request", bridge_->id());
      if constexpr (std::is_same_v<L, boost::asio::ip::tcp>) {
        SpawnProxy(std::move(socket));
      } else {
        logger_->error("{}: HTTP Proxy is only supported with TCP", bridge_->id());
      }
      DoAccept();
      return std::nullopt;
    }
    DoAccept();
    return PendingConnection(std::move(socket));
  }

  Connection PendingConnection(local_socket socket) const {
    return Connection{std::move(socket), bridge_->config().forward.hosts, forward_port_, bridge_->name()};
  }

  // Resolves the connection's forward hosts with no lock held, then starts its
  // session unless the lane was stopped or destroyed meanwhile. A connection
  // whose session cannot be built is closed; the lane goes on.
  static void ResolveAndStart(const std::shared_ptr<Anchor>& anchor, Connection connection) {
    std::vector<forward_endpoint> endpoints;
    try {
      endpoints = ResolveForwardEndpoints(connection.socket.get_executor(), connection.hosts, connection.port,
                                          connection.name);
    } catch (const ForwardResolutionError&) {
      return;  // logged where it was raised
    }
    std::lock_guard lock(anchor->mutex);
    Lane* lane = anchor->lane;
    if (!lane || !anchor->accepting) return;
    try {
      lane->StartSession(std::move(connection.socket), std::move(endpoints));
    } catch (const std::exception& e) {
      lane->logger_->error("{}: Could not start session: {}", connection.name, e.what());
    }
  }

  // Hands the connection to its own strand for resolution and start, so the
  // lane's strand goes back to accepting at once and connections of one lane
  // are resolved in parallel. The session's Start then runs in place.
  static void StartOnItsStrand(const std::shared_ptr<Anchor>& anchor, Connection connection) {
    auto executor = connection.socket.get_executor();
    boost::asio::post(executor, [anchor, connection = std::move(connection)]() mutable {
      ResolveAndStart(anchor, std::move(connection));
    });
  }

  void ScheduleRetry() {
    retry_timer_.expires_after(detail::kAcceptRetryDelay);
    retry_timer_.async_wait([anchor = anchor_](const boost::system::error_code& ec) {
      if (ec) return;
      std::lock_guard lock(anchor->mutex);
      if (anchor->lane && anchor->accepting) anchor->lane->DoAccept();
    });
  }

  // Starts the CONNECT exchange on the lane's strand; the lane keeps
  // accepting meanwhile. Stop cancels it through its signal.
  void SpawnProxy(local_socket socket) {
    auto signal = anchor_->exchanges.emplace(anchor_->exchanges.end());
    boost::asio::co_spawn(acceptor_.get_executor(), DoProxy(anchor_, std::move(socket), bridge_->id()),
                          boost::asio::bind_cancellation_slot(
                              signal->slot(), [anchor = anchor_, signal](const std::exception_ptr&) {
                                // Lane strand; the anchor outlives the lane.
                                anchor->exchanges.erase(signal);
                              }));
  }

  // Answers the client's HTTP request and, for CONNECT, starts its session.
  // Holds only the anchor while it waits.
  static boost::asio::awaitable<void> DoProxy(std::shared_ptr<Anchor> anchor, local_socket socket,
                                              std::string bridge_id) {
    auto [ec, stream] = co_await HandleHTTPProxy(std::move(socket));
    std::optional<Connection> connection;
    {
      std::lock_guard lock(anchor->mutex);
      Lane* lane = anchor->lane;
      if (!lane) co_return;
      if (ec) {
        lane->logger_->error("{}: HTTP Proxy error: {}", bridge_id, ec.message());
        co_return;
      }
      if (!anchor->accepting) co_return;
      lane->logger_->debug("{}: Successfully handled Proxy request", bridge_id);
      connection = lane->PendingConnection(std::move(stream));
    }
    StartOnItsStrand(anchor, std::move(*connection));
  }

  Bridge* bridge_;
  boost::asio::io_context::executor_type io_executor_;  // connection strands are made over it
  acceptor_type acceptor_;
  std::optional<forward_endpoint> forward_bind_endpoint_;
  std::uint16_t forward_port_;
  boost::asio::steady_timer retry_timer_;  // back-off after a transient accept error
  std::shared_ptr<Anchor> anchor_;
};

}  // namespace quibio::gateway
