#pragma once
// A lane: one listening endpoint (one local port) of a bridge. It owns the
// acceptor, runs the accept loop, answers HTTP CONNECT on proxy lanes, builds
// one relay session per accepted connection (resolving the forward hosts each
// time) and hands it to the bridge's session manager.
//
// Threads and lifetime, the idiom of every asynchronous object here: the lane
// is a shared core that every handler holds through shared_from_this; the
// acceptor, the accept completions, the CONNECT exchanges, the stop and the
// retirement all run on the lane's strand, so its flags need no lock. A TCP
// lane of a daemon with connection loops (event_loops.h) also accepts on each
// loop, through a duplicate of its listening descriptor with state of its own
// on that loop, and a connection runs where it was accepted: no hand-over
// between loops. Otherwise every connection runs on a connection loop, or a
// strand of its own where the loop has none. The core copies the bridge's
// settings and never refers to the bridge, so a handler still queued when the
// bridge is deleted finds everything it uses alive. Sessions run in parallel:
// they share only the session manager and the metrics series, which guard
// themselves. The manager also decides, under its own
// lock, whether a connection accepted before a stop may still start: a stop
// opens a new generation of the manager and sessions of an older one are
// refused. Forward host names are looked up through the forward resolver
// (forward_resolver.h), never on a loop: their answers come back to the
// connection's executor, host by host (forward_walk.h). Session hooks capture only shared state.
//
// Outside input: connecting clients (and their CONNECT requests); forward host
// names from the configuration or the REST API, resolved per connection.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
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
#include <openssl/err.h>
#include <openssl/ssl.h>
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
#include "quibio/adaptio/s2s/fresh_socket.h"
#include "quibio/adaptio/s2s/session.h"
#include "quibio/adaptio/s2s/session_impl.h"
#include "quibio/adaptio/s2s/session_secure_impl.h"
#include "quibio/adaptio/s2s/tcp_transport.h"
#include "quibio/adaptio/s2s/udp_transport.h"
#include "quibio/asio/logger.h"
#include "quibio/gateway/bridge_config.h"
#include "quibio/gateway/event_loops.h"
#include "quibio/gateway/forward_resolver.h"
#include "quibio/gateway/forward_walk.h"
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

// Per-transport set-up, accept and close of a lane's acceptor. A transport
// that can be a local end (TCP here; quib and UDP add theirs) specialises
// this with:
//   static void Configure(acceptor&, const LocalAbutmentConfig&, const endpoint&);
//   static void AsyncAccept(acceptor&, any_io_executor connection, Handler&&);
//   // Destroys the acceptor (lane strand) and lets go of `hold` once its
//   // port can be bound again; `name` is the bridge's, for the log.
//   static void Close(std::optional<acceptor>&, const any_io_executor& strand,
//                     std::shared_ptr<void> hold, const std::string& name);
// TCP has no AsyncAccept: the lane accepts its connections itself.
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
    // The lane takes connections with accept4 until none is left (Lane::AcceptPending).
    a.non_blocking(true);
  }

  // The port is free once the socket is closed.
  static void Close(std::optional<acceptor>& a, const boost::asio::any_io_executor&, std::shared_ptr<void>,
                    const std::string&) {
    a.reset();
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
    // Datagrams queue here from the first one on, before any session exists.
    a.set_option(boost::asio::socket_base::receive_buffer_size(adaptio::s2s::kDatagramReceiveBufferRequest));
    a.bind(ep);
    a.listen();
  }

  template <class Handler>
  static void AsyncAccept(acceptor& a, boost::asio::any_io_executor connection, Handler&& handler) {
    a.async_accept(connection, std::forward<Handler>(handler));
  }

  // With an accept pending, the acceptor closes its socket in a handler it
  // queues on the lane's strand: the share goes with a handler queued after.
  static void Close(std::optional<acceptor>& a, const boost::asio::any_io_executor& strand,
                    std::shared_ptr<void> hold, const std::string&) {
    a.reset();
    boost::asio::post(strand, [hold = std::move(hold)] {});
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

// Connections a TCP lane starts in one pass before letting its loop run other
// handlers.
inline constexpr int kAcceptBatch = 16;

// Connections a TCP lane takes from the listener's queue at a time: more than
// its backlog, so one drain empties it.
inline constexpr int kAcceptDrain = 256;

// While accepted connections wait for their start, the listener's queue is
// emptied again once this long has passed since it last was: a burst of
// costly starts must not let the backlog overflow.
inline constexpr std::chrono::microseconds kRedrainAfter{500};

}  // namespace detail

template <class L, class F>
class Lane {
 public:
  using Bridge = BridgeImpl<L, F>;
  using local_endpoint = typename L::endpoint;
  using forward_endpoint = typename F::endpoint;

  // Configures the listening socket (throws what ConfigureAcceptor throws)
  // and copies what the lane's sessions need from `bridge`, which the lane
  // never touches again.
  Lane(Bridge* bridge, boost::asio::io_context& io, const local_endpoint& endpoint,
       const std::optional<forward_endpoint>& forward_bind_endpoint, std::uint16_t forward_port)
      : core_(std::make_shared<Core>(*bridge, io, endpoint, forward_bind_endpoint, forward_port)) {}

  Lane(Lane&&) noexcept = default;
  Lane& operator=(Lane&&) = delete;

  // Refuses every connection not yet handed to the manager and closes the
  // listening socket's handles where they are used (at once when the event
  // loop has stopped); the lane's share in the bridge's ports goes once the
  // port can be bound again. Never waits for a handler.
  ~Lane() {
    if (core_) Core::Retire(std::move(core_));
  }

  // Arms the accept loops (where each runs). Any thread.
  void Start() { core_->Start(); }

  // Stops accepting: from return on, no new session is handed to the manager.
  // The pending accepts and CONNECT exchanges are cancelled where they run;
  // the listening socket stays open and bound. Any thread.
  void Stop() { core_->Stop(); }

  local_endpoint local_endpoint_bound() const { return core_->LocalEndpoint(); }

  // Turns the forward hosts into endpoints on the spot when every one is an
  // address literal (hosts in list order, with `port`): true then. False at
  // the first name, which needs a lookup; `endpoints` is then partly filled.
  static bool LiteralEndpoints(const std::vector<std::string>& hosts, std::uint16_t port,
                               std::vector<forward_endpoint>& endpoints) {
    for (const auto& host : hosts) {
      boost::system::error_code ec;
      const auto address = boost::asio::ip::make_address(host, ec);
      if (ec) return false;
      endpoints.emplace_back(address, port);
    }
    return true;
  }

 private:
  using acceptor_type = typename LaneTransport<L>::acceptor;
  using local_socket = typename L::socket;
  using forward_socket = typename F::socket;

  // A TLS context of the bridge, shared through OpenSSL's own reference count
  // so that sessions built after the bridge is gone still have it.
  struct SslContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  };
  using SslContextRef = std::unique_ptr<SSL_CTX, SslContextFree>;

  static SslContextRef ShareContext(boost::asio::ssl::context& context) {
    SSL_CTX_up_ref(context.native_handle());
    return SslContextRef(context.native_handle());
  }

  // A new TLS connection object on `context`, owned by the stream it is
  // given to. Throws boost::system::system_error when OpenSSL refuses.
  static SSL* NewSsl(const SslContextRef& context) {
    SSL* ssl = SSL_new(context.get());
    if (!ssl) {
      throw boost::system::system_error(boost::system::error_code(static_cast<int>(ERR_get_error()),
                                                                  boost::asio::error::get_ssl_category()),
                                        "SSL_new");
    }
    return ssl;
  }

  // The lane itself: every handler holds it through shared_from_this, and
  // each accepting place's loop, stop and retirement run on that place's
  // executor (the lane's strand or a connection loop), so its flags need no
  // lock. It keeps copies of the bridge's settings, a handle on the
  // bridge's session set and references to its TLS contexts, never the
  // bridge.
  class Core : public std::enable_shared_from_this<Core>, private Logger {
   public:
    Core(Bridge& bridge, boost::asio::io_context& io, const local_endpoint& endpoint,
         const std::optional<forward_endpoint>& forward_bind_endpoint, std::uint16_t forward_port)
        : Logger(quibio::asio::GetLogger("gateway")),
          io_(io),
          strand_(boost::asio::make_strand(io)),
          local_protocol_(endpoint.protocol()),
          config_(bridge.config()),
          manager_(bridge.manager()),
          metrics_handler_(bridge.metrics_handler()),
          port_hold_(bridge.port_hold()),
          forward_bind_endpoint_(forward_bind_endpoint),
          forward_port_(forward_port) {
      places_.push_back(std::make_unique<Place>(strand_, nullptr));
      auto& acceptor = places_.front()->acceptor;
      acceptor.emplace(strand_);
      LaneTransport<L>::Configure(*acceptor, config_.local, endpoint);
      if constexpr (std::is_same_v<L, boost::asio::ip::tcp>) {
        accepted_carry_options_ =
            adaptio::s2s::transport<boost::asio::ip::tcp>::GiveAcceptedSocketsOptions(*acceptor);
        // CONNECT exchanges stay on the lane's strand.
        if (!config_.local.http_proxy_enabled) AddLoopPlaces();
      }
      if (!kIsQuib<L> && config_.local.tls_enabled) local_context_ = ShareContext(bridge.local_context());
      if (config_.forward.tls_enabled && (!kIsQuib<F> || local_context_))
        forward_context_ = ShareContext(bridge.forward_context());
    }

    void Start() {
      const std::uint64_t generation = manager_.generation();
      for (auto& place : places_) {
        boost::asio::post(place->executor, [self = this->shared_from_this(), p = place.get(), generation] {
          p->generation = generation;
          p->accepting = true;
          self->DoAccept(*p);
        });
      }
    }

    void Stop() {
      manager_.NewGeneration();
      CloseWaiting();
      for (auto& place : places_)
        boost::asio::post(place->executor,
                          [self = this->shared_from_this(), p = place.get()] { self->Cancel(*p); });
    }

    // The lane's end. The listening socket goes with the last handler that
    // holds the core; the handlers on the accepting places only make that
    // prompt. The port is free once every place has closed its descriptor.
    static void Retire(std::shared_ptr<Core> core) {
      core->manager_.NewGeneration();
      // With the loop stopped no thread can be running the lane's handlers;
      // the queued ones are destroyed with the loop.
      if (core->io_.stopped()) return;
      core->CloseWaiting();
      for (std::size_t i = 1; i < core->places_.size(); ++i) {
        Place* p = core->places_[i].get();
        boost::asio::post(p->executor, [core, p] {
          core->Cancel(*p);
          p->acceptor.reset();
          p->port_hold.reset();
        });
      }
      auto strand = core->strand_;
      boost::asio::post(strand, [core = std::move(core)] {
        core->retired_ = true;
        Place& p = *core->places_.front();
        core->Cancel(p);
        LaneTransport<L>::Close(p.acceptor, core->strand_, std::move(core->port_hold_), core->config_.name);
      });
    }

    // Lane strand only, or in ~Lane's Retire once nothing runs: the bound
    // endpoint read from the owning thread while the handle lives.
    local_endpoint LocalEndpoint() const { return places_.front()->acceptor->local_endpoint(); }

   private:
    // An accepted connection waiting for its session.
    struct Connection {
      local_socket socket;
      std::uint64_t generation;  // the manager's, when it was accepted
      // A share in the bridge's ports when the socket is the lane's own (UDP).
      std::shared_ptr<void> port_hold;
    };

    // Where the lane accepts: its strand on the main loop and, for a TCP lane
    // of a daemon with connection loops, each of those loops on a duplicate
    // of the listening descriptor, so a connection is run by the loop that
    // took it with no hand-over between loops, and a loop that is busy leaves
    // the queue to the others. Its members are used on its executor only.
    struct Place {
      Place(const boost::asio::any_io_executor& ex, std::shared_ptr<void> hold)
          : executor(ex), retry_timer(ex), port_hold(std::move(hold)) {}
      boost::asio::any_io_executor executor;  // the lane's strand, or a connection loop's
      std::optional<acceptor_type> acceptor;
      boost::asio::steady_timer retry_timer;  // back-off after a transient accept error
      std::shared_ptr<void> port_hold;        // a connection loop's: until its descriptor is closed
      bool accepting = false;
      std::uint64_t generation = 0;  // the manager's at the last Start
      // TCP: accepted connections waiting for their start, in order.
      std::deque<Connection> pending;
      std::chrono::steady_clock::time_point drained;  // TCP: when the queue was last found empty
      bool waiting = false;                           // TCP: a readiness wait is armed
      bool pass_queued = false;                       // TCP: a pass is posted
      bool backing_off = false;                       // the retry timer runs
    };

    bool IsMain(const Place& p) const { return &p == places_.front().get(); }

    // One place per connection loop, each with its own handle on the
    // listening socket (same backlog, options and bound port).
    void AddLoopPlaces() {
      if (!boost::asio::has_service<EventLoops>(io_)) return;
      auto& loops = boost::asio::use_service<EventLoops>(io_);
      const int listener = places_.front()->acceptor->native_handle();
      for (std::size_t i = 0; i < loops.size(); ++i) {
        auto place = std::make_unique<Place>(loops.Executor(i), port_hold_);
        const int fd = ::fcntl(listener, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) throw boost::system::system_error(errno, boost::system::system_category(), "dup");
        place->acceptor.emplace(place->executor);
        boost::system::error_code ec;
        place->acceptor->assign(local_protocol_, fd, ec);
        if (ec) {
          ::close(fd);
          throw boost::system::system_error(ec, "assign");
        }
        places_.push_back(std::move(place));
      }
    }

    // Ends the place's accepting, its retry wait and the connections it has
    // not started; on the lane's strand every CONNECT exchange too. The
    // place's executor.
    void Cancel(Place& p) {
      p.accepting = false;
      if (IsMain(p))
        for (auto& exchange : exchanges_) exchange.emit(boost::asio::cancellation_type::terminal);
      p.retry_timer.cancel();
      p.pending.clear();
      boost::system::error_code ignored;
      if (p.acceptor && p.acceptor->is_open()) p.acceptor->cancel(ignored);
    }

    // Arms one accept (TCP: takes what is queued). A connection runs on a
    // connection loop of its own, or a strand of its own, so connections run
    // in parallel. The place's executor.
    void DoAccept(Place& p) {
      if (!p.accepting || !p.acceptor) return;
      if constexpr (std::is_same_v<L, boost::asio::ip::tcp>) {
        AcceptPending(p);
      } else {
        LaneTransport<L>::AsyncAccept(*p.acceptor, EventLoops::NextConnectionExecutor(io_),
                                      [self = this->shared_from_this(), place = &p](
                                          const boost::system::error_code& ec, local_socket socket) mutable {
                                        if (ec) {
                                          self->AcceptFailed(*place, ec);
                                        } else if (self->TakeAccepted(*place, std::move(socket))) {
                                          self->DoAccept(*place);
                                        }
                                      });
      }
    }

    // Whether connections accepted at `p` start in the accept pass, on the
    // executor that accepted them: those a connection loop accepts, and the
    // lane strand's beside connection loops (the main loop's share, serial
    // like each loop's). Otherwise each has a strand or loop of its own.
    bool StartsInPlace(const Place& p) const { return !IsMain(p) || places_.size() > 1; }

    // The executor a connection accepted at `p` runs on.
    boost::asio::any_io_executor ConnectionExecutor(const Place& p) {
      if (StartsInPlace(p)) return p.executor;
      return EventLoops::NextConnectionExecutor(io_);
    }

    enum class Drained { empty, more, failed };

    // TCP: takes the listener's queued connections into the place's pending
    // list, each non-blocking from the kernel and registered once, with the
    // loop that will run it; arms the readiness wait once the queue is empty.
    // The place's executor.
    Drained Drain(Place& p) {
      for (int i = 0; i < detail::kAcceptDrain; ++i) {
        if (!p.accepting || !p.acceptor) return Drained::failed;
        boost::system::error_code ec;
        const int fd = adaptio::s2s::AcceptFreshDescriptor(p.acceptor->native_handle(), ec);
        if (ec == boost::asio::error::would_block) {
          p.drained = std::chrono::steady_clock::now();
          if (!p.waiting) ArmWait(p);
          return Drained::empty;
        }
        local_socket socket(p.executor);
        if (!ec) {
          try {
            socket = adaptio::s2s::AdoptFreshSocket(ConnectionExecutor(p), local_protocol_, fd,
                                                    accepted_carry_options_);
          } catch (const boost::system::system_error& e) {
            ec = e.code();
          }
        }
        if (ec) {
          AcceptFailed(p, ec);
          return Drained::failed;
        }
        TakeAccepted(p, std::move(socket));
      }
      return Drained::more;
    }

    void ArmWait(Place& p) {
      p.waiting = true;
      p.acceptor->async_wait(acceptor_type::wait_read, [self = this->shared_from_this(),
                                                        place = &p](const boost::system::error_code& ec) {
        place->waiting = false;
        // A cancelled wait may find the place started again meanwhile.
        if (!ec || ec == boost::asio::error::operation_aborted)
          self->DoAccept(*place);
        else
          self->AcceptFailed(*place, ec);
      });
    }

    // TCP: empties the listener's queue, then starts up to a batch of the
    // accepted connections in order, emptying the queue again whenever a
    // slow start has let it fill; what is left waits for the next pass.
    // Connections handed to executors of their own go together when the pass
    // ends: one wake-up per executor and pass. The place's executor.
    void AcceptPending(Place& p) {
      if (!p.accepting || !p.acceptor) return;
      Drained drained = p.backing_off ? Drained::failed : Drain(p);
      const bool in_place = StartsInPlace(p);
      if (!in_place) batching_ = true;
      struct HandOver {
        Core& core;
        bool in_place;
        ~HandOver() {
          if (!in_place) core.HandOverBatch();
        }
      } hand_over{*this, in_place};
      for (int i = 0; i < detail::kAcceptBatch && !p.pending.empty(); ++i) {
        Connection connection = std::move(p.pending.front());
        p.pending.pop_front();
        if (in_place)
          StartSession(std::move(connection));
        else
          StartOnItsExecutor(std::move(connection));
        if (drained != Drained::failed && !p.backing_off &&
            std::chrono::steady_clock::now() - p.drained >= detail::kRedrainAfter)
          drained = Drain(p);
      }
      if ((!p.pending.empty() || drained == Drained::more) && !p.pass_queued && p.accepting) {
        p.pass_queued = true;
        boost::asio::post(p.executor, [self = this->shared_from_this(), place = &p] {
          place->pass_queued = false;
          self->AcceptPending(*place);
        });
      }
    }

    // A failed accept: logged; running out of descriptors or memory passes,
    // so the place tries again shortly. The place's executor.
    void AcceptFailed(Place& p, const boost::system::error_code& ec) {
      if (ec == boost::asio::error::operation_aborted) return;
      logger_->error("{}:HandleAccept: ec={}", config_.name, ec.message());
      if (kIsQuib<L> && ec == boost::system::error_code(EINVAL, boost::system::system_category())) {
        logger_->error("Invalid QUIB configuration");
      }
      if (detail::IsTransientAcceptError(ec) && p.accepting) ScheduleRetry(p);
    }

    // One accepted connection: answers its CONNECT request first on a proxy
    // lane, else starts it (TCP: queues it on the place). True when the
    // place goes on accepting. The place's executor.
    bool TakeAccepted(Place& p, local_socket socket) {
      const std::string& name = config_.name;
      if (!p.accepting) return false;  // stopped while this completion was queued
      logger_->debug("{}:Accepted new connection!", name);
      if (config_.local.http_proxy_enabled) {
        logger_->debug("{}: Handling HTTP Proxy request", config_.id);
        if constexpr (std::is_same_v<L, boost::asio::ip::tcp>) {
          SpawnProxy(std::move(socket));
        } else {
          logger_->error("{}: HTTP Proxy is only supported with TCP", config_.id);
        }
        return true;
      }
      std::shared_ptr<void> hold;
      if constexpr (kIsDatagram<L>) hold = port_hold_;
      Connection connection{std::move(socket), p.generation, std::move(hold)};
      if constexpr (std::is_same_v<L, boost::asio::ip::tcp>)
        p.pending.push_back(std::move(connection));
      else
        StartOnItsExecutor(std::move(connection));
      return true;
    }

    // Hands the connection to its own executor for resolution and start, so
    // the lane's strand goes back to accepting at once and connections of one
    // lane are resolved in parallel. The session's Start then runs in place.
    void StartOnItsExecutor(Connection connection) {
      if (batching_) {
        batch_.push_back(std::move(connection));
        return;
      }
      auto executor = connection.socket.get_executor();
      boost::asio::post(executor,
                        [self = this->shared_from_this(), connection = std::move(connection)]() mutable {
                          self->StartSession(std::move(connection));
                        });
    }

    // Posts the connections of an accept pass, one handler per executor that
    // starts its connections in the order they were accepted. Lane strand.
    void HandOverBatch() {
      batching_ = false;
      while (!batch_.empty()) {
        const auto executor = batch_.front().socket.get_executor();
        std::vector<Connection> group, rest;
        for (auto& connection : batch_)
          (connection.socket.get_executor() == executor ? group : rest).push_back(std::move(connection));
        batch_ = std::move(rest);
        boost::asio::post(executor, [self = this->shared_from_this(), group = std::move(group)]() mutable {
          for (auto& connection : group) self->StartSession(std::move(connection));
        });
      }
    }

    // Starts one accepted connection's session: resolves the forward hosts,
    // builds the session, installs the hooks and hands it to the manager,
    // unless the lane was stopped or retired since the accept (the manager
    // refuses a session of an older generation). Address literals are taken
    // on the spot; names are looked up through the forward resolver and the
    // session is built once the first host with an answer is known, so a
    // slow name server holds up only this connection, and only as far as
    // its hosts before the first that answers. The connection's executor,
    // reached through StartOnItsExecutor or HandOverBatch, or in the accept
    // pass itself.
    void StartSession(Connection connection) {
      if (manager_.generation() != connection.generation) return;
      std::vector<forward_endpoint> endpoints;
      if (LiteralEndpoints(config_.forward.hosts, forward_port_, endpoints))
        BuildSession(std::move(connection), std::move(endpoints), nullptr);
      else
        ResolveForwardEndpoints(std::move(connection));
    }

    using Walk = ForwardWalk<forward_endpoint>;

    struct Waiting;

    // The lane's connections waiting for names, so that a stop closes them at
    // once instead of leaving them to their lookups. Any thread, under `lock`.
    struct WaitingSet {
      std::mutex lock;
      std::list<std::weak_ptr<Waiting>> entries;
    };

    // A waiting connection's entry in the set, gone with the connection.
    struct Registration {
      std::shared_ptr<WaitingSet> set;
      typename std::list<std::weak_ptr<Waiting>>::iterator entry;
      Registration() = default;
      Registration(const Registration&) = delete;
      Registration& operator=(const Registration&) = delete;
      ~Registration() {
        if (!set) return;
        const std::lock_guard guard(set->lock);
        set->entries.erase(entry);
      }
    };

    // A connection waiting for the answer of its first usable host; the
    // walk holds it, not the other way round. Its connection, walk and flag
    // are used on the connection's executor only.
    struct Waiting {
      // (spelt out: clang takes no parenthesised aggregate initialisation)
      Waiting(Connection c, std::weak_ptr<Walk> w, boost::asio::any_io_executor e)
          : connection(std::move(c)), walk(std::move(w)), executor(std::move(e)) {}
      Connection connection;
      std::weak_ptr<Walk> walk;
      const boost::asio::any_io_executor executor;  // the connection's
      bool done = false;
      Registration registration;
    };

    // Puts `waiting` in the lane's set; false when the lane was stopped since
    // the connection was accepted (the stop's sweep may have missed it).
    bool Register(const std::shared_ptr<Waiting>& waiting) {
      {
        const std::lock_guard guard(waiting_->lock);
        waiting->registration.entry = waiting_->entries.insert(waiting_->entries.end(), waiting);
      }
      waiting->registration.set = waiting_;
      return manager_.generation() == waiting->connection.generation;
    }

    // Closes every connection still waiting for names, each on its own
    // executor, and gives up its lookups. Any thread.
    void CloseWaiting() {
      std::vector<std::shared_ptr<Waiting>> found;
      {
        const std::lock_guard guard(waiting_->lock);
        for (const auto& entry : waiting_->entries)
          if (auto waiting = entry.lock()) found.push_back(std::move(waiting));
      }
      for (auto& waiting : found) {
        const auto executor = waiting->executor;
        boost::asio::post(executor, [waiting = std::move(waiting)] { Drop(waiting); });
      }
    }

    // Ends a waiting connection: its lookups are dropped, its place is free
    // and its descriptor closed. The connection's executor.
    static void Drop(const std::shared_ptr<Waiting>& waiting) {
      if (waiting->done) return;
      waiting->done = true;
      if (const auto walk = waiting->walk.lock()) walk->Abandon();
      Connection dropped = std::move(waiting->connection);
    }

    // Looks the forward hosts up, each name as its own lookup of this
    // bridge's, and builds the session over the first hosts whose answers
    // are in; the later hosts follow as the session asks for them. A
    // connection whose hosts all fail is closed (each failure is logged).
    // The connection's executor.
    void ResolveForwardEndpoints(Connection connection) {
      constexpr auto hints =
          kIsDatagram<F> ? ForwardResolver::Hints::datagram : ForwardResolver::Hints::stream;
      const auto executor = connection.socket.get_executor();
      auto walk =
          std::make_shared<Walk>(boost::asio::use_service<ForwardResolver>(io_), executor,
                                 config_.forward.hosts, hints, forward_port_, config_.name, config_.id);
      walk->Start(kForwardLookupLimit);
      auto endpoints = walk->TakeReady();
      if (!endpoints.empty())
        return BuildSession(std::move(connection), std::move(endpoints), std::move(walk));
      if (walk->Over()) return;
      auto waiting = std::make_shared<Waiting>(std::move(connection), walk, executor);
      if (!Register(waiting)) return Drop(waiting);
      WatchClient(waiting);
      walk->Await([self = this->shared_from_this(), waiting](std::vector<forward_endpoint> endpoints) {
        auto walk = waiting->walk.lock();  // alive while it calls
        waiting->done = true;
        if constexpr (std::is_same_v<L, boost::asio::ip::tcp>) {
          boost::system::error_code ignored;
          waiting->connection.socket.cancel(ignored);  // the watch
        }
        if (endpoints.empty()) return;  // each host's failure is logged
        if (self->manager_.generation() != waiting->connection.generation) return;
        self->BuildSession(std::move(waiting->connection), std::move(endpoints), std::move(walk));
      });
    }

    // A TCP client that leaves while its hosts are looked up (a reset or an
    // error) gives up its place and descriptor at once. An end of stream
    // before any byte is a half-close as `nc -N` or a client of a server
    // that speaks first sends: it stays in the socket for the session to
    // pass on, and only a later reset or error ends the wait. A client that
    // has sent bytes is not watched further: its socket stays readable.
    static void WatchClient(const std::shared_ptr<Waiting>& waiting, bool half_closed = false) {
      if constexpr (std::is_same_v<L, boost::asio::ip::tcp>) {
        auto& socket = waiting->connection.socket;
        // After the end of stream the socket stays readable: only an error
        // or a hang-up wakes the wait.
        const auto wait =
            half_closed ? boost::asio::socket_base::wait_error : boost::asio::socket_base::wait_read;
        socket.async_wait(wait, [waiting, half_closed](const boost::system::error_code& ec) {
          if (ec || waiting->done) return;
          if (half_closed) return Drop(waiting);
          char byte;
          const auto n =
              ::recv(waiting->connection.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n > 0) return;
          if (n == 0) return WatchClient(waiting, true);
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return WatchClient(waiting);
          Drop(waiting);
        });
      }
    }

    // Builds the session over `endpoints`, installs its hooks and hands it to
    // the manager; `walk`, when set, gives the endpoints of the later hosts.
    // A connection whose session cannot be built is closed; the lane goes
    // on. The connection's executor.
    void BuildSession(Connection connection, std::vector<forward_endpoint> endpoints,
                      std::shared_ptr<Walk> walk) {
      try {
        auto session = CreateSession(std::move(connection.socket), std::move(endpoints), std::move(walk));
        SetHandlers(session, std::move(connection.port_hold));
        manager_.Start(session, connection.generation);
      } catch (const std::exception& e) {
        logger_->error("{}: Could not start session: {}", config_.name, e.what());
      }
    }

    // Opens the upstream socket on the connection's executor and builds the
    // session that fits both ends (not started).
    std::shared_ptr<adaptio::s2s::Session> CreateSession(local_socket socket,
                                                         std::vector<forward_endpoint> endpoints,
                                                         std::shared_ptr<Walk> walk) {
      // The validator guarantees a forward host, and a resolved host has an address.
      assert(!endpoints.empty());
      forward_socket upstream = OpenForward(socket.get_executor(), endpoints.front().protocol());

      const bool down_tls = static_cast<bool>(local_context_);
      const bool up_tls = config_.forward.tls_enabled && (!kIsQuib<F> || down_tls);
      using namespace adaptio::s2s;
      using ssl_down = tls_stream_t<local_socket>;
      using ssl_up = tls_stream_t<forward_socket>;

      // The bridge refuses TLS on a UDP side, so no TLS stream is ever built
      // over a datagram socket.
      if constexpr (!kIsQuib<L> && !kIsDatagram<L>) {
        if constexpr (!kIsDatagram<F>) {
          if (down_tls && up_tls) {
            return Make<SessionSecureImpl<ssl_down, ssl_up>>(
                ssl_down(std::move(socket), NewSsl(local_context_)),
                ssl_up(std::move(upstream), NewSsl(forward_context_)), std::move(endpoints), std::move(walk));
          }
        }
        if (down_tls) {
          return Make<SessionSecureImpl<ssl_down, forward_socket>>(
              ssl_down(std::move(socket), NewSsl(local_context_)), std::move(upstream), std::move(endpoints),
              std::move(walk));
        }
      }
      if constexpr (!kIsDatagram<F>) {
        if (up_tls) {
          return Make<SessionSecureImpl<local_socket, ssl_up>>(
              std::move(socket), ssl_up(std::move(upstream), NewSsl(forward_context_)), std::move(endpoints),
              std::move(walk));
        }
      }
      return Make<SessionImpl<local_socket, forward_socket>>(std::move(socket), std::move(upstream),
                                                             std::move(endpoints), std::move(walk));
    }

    // The session's upstream socket, open and unconnected; TCP's made
    // non-blocking by the kernel. Throws boost::system::system_error ("open").
    static forward_socket OpenForward(const boost::asio::any_io_executor& executor,
                                      const typename F::endpoint::protocol_type& protocol) {
      if constexpr (std::is_same_v<F, boost::asio::ip::tcp>) {
        boost::system::error_code ec;
        forward_socket socket = adaptio::s2s::OpenFreshSocket(executor, protocol, ec);
        if (ec) throw boost::system::system_error(ec, "open");
        return socket;
      } else {
        return forward_socket(executor, protocol);
      }
    }

    // Every session kind takes the same arguments; each copies what it needs.
    // A quib upstream with TLS configured is protected by DTLS options, which
    // get a copy of the forward end's TLS settings, unless TLS runs over it
    // (never both: the peer lane expects one or the other).
    template <class SessionType, class Down, class Up>
    std::shared_ptr<adaptio::s2s::Session> Make(Down&& down, Up&& up,
                                                std::vector<forward_endpoint>&& endpoints,
                                                std::shared_ptr<Walk> walk) {
      std::optional<ForwardAbutmentConfig> forward_dtls;
      if (kIsQuib<F> && config_.forward.tls_enabled && !adaptio::s2s::is_tls_stream_v<std::decay_t<Up>>)
        forward_dtls = config_.forward;
      auto session = std::allocate_shared<SessionType>(
          std::allocator<SessionType>(), manager_, std::forward<Down>(down), std::forward<Up>(up),
          forward_bind_endpoint_, std::move(endpoints), config_.session, std::move(forward_dtls));
      if (walk && !walk->Over()) session->more_endpoints = Walk::Source(std::move(walk));
      return session;
    }

    // Installs the error, state and metrics hooks. They capture only the
    // shared logger and values: sessions may outlive the lane. The state hook
    // keeps `port_hold` (if any) until the session and its sockets are gone.
    void SetHandlers(const std::shared_ptr<adaptio::s2s::Session>& session, std::shared_ptr<void> port_hold) {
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
      session->state_handler =
          [log = logger_, port_hold = std::move(port_hold)](const std::shared_ptr<adaptio::s2s::Session>& s) {
            log->debug("{}:Session state change: state={}", s->uid, s->state.load());
          };
      session->metrics_handler = metrics_handler_;
    }

    void ScheduleRetry(Place& p) {
      p.backing_off = true;
      p.retry_timer.expires_after(detail::kAcceptRetryDelay);
      p.retry_timer.async_wait(
          [self = this->shared_from_this(), place = &p](const boost::system::error_code& ec) {
            place->backing_off = false;
            if (!ec) self->DoAccept(*place);
          });
    }

    // Starts the CONNECT exchange on the lane's strand; the lane keeps
    // accepting meanwhile. Cancel ends it through its signal.
    void SpawnProxy(local_socket socket) {
      auto signal = exchanges_.emplace(exchanges_.end());
      boost::asio::co_spawn(
          strand_, DoProxy(this->shared_from_this(), std::move(socket), places_.front()->generation),
          boost::asio::bind_cancellation_slot(
              signal->slot(), [self = this->shared_from_this(), signal](const std::exception_ptr&) {
                self->exchanges_.erase(signal);  // lane strand
              }));
    }

    // Answers the client's HTTP request and, for CONNECT, starts its session.
    static boost::asio::awaitable<void> DoProxy(std::shared_ptr<Core> self, local_socket socket,
                                                std::uint64_t generation) {
      auto [ec, stream] = co_await HandleHTTPProxy(std::move(socket));
      if (self->retired_) co_return;
      if (ec) {
        self->logger_->error("{}: HTTP Proxy error: {}", self->config_.id, ec.message());
        co_return;
      }
      if (!self->places_.front()->accepting) co_return;
      self->logger_->debug("{}: Successfully handled Proxy request", self->config_.id);
      self->StartOnItsExecutor(Connection{std::move(stream), generation, nullptr});
    }

    boost::asio::io_context& io_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;  // the lane's
    const decltype(std::declval<local_endpoint>().protocol()) local_protocol_;
    const BridgeConfig config_;             // the bridge's, copied
    adaptio::s2s::SessionManager manager_;  // the bridge's sessions
    const MetricsHandler metrics_handler_;
    SslContextRef local_context_;      // set when the local end is a TLS stream
    SslContextRef forward_context_;    // set when a TLS client stream is built over the forward end
    std::shared_ptr<void> port_hold_;  // the bridge's, until the listening socket is closed; lane strand
    const std::optional<forward_endpoint> forward_bind_endpoint_;
    const std::uint16_t forward_port_;
    // The listener passes the sessions' TCP options on to what it accepts.
    bool accepted_carry_options_ = false;
    // Within an accept pass, the connections accepted so far; lane strand.
    bool batching_ = false;
    std::vector<Connection> batch_;
    bool retired_ = false;  // the lane's handle is gone; lane strand
    // Filled by the constructor and never changed; the first is the lane
    // strand's, which also holds the listener's own descriptor.
    std::vector<std::unique_ptr<Place>> places_;
    // Cancellation of the CONNECT exchanges in progress; lane strand.
    std::list<boost::asio::cancellation_signal> exchanges_;
    const std::shared_ptr<WaitingSet> waiting_ = std::make_shared<WaitingSet>();
  };

  std::shared_ptr<Core> core_;
};

}  // namespace quibio::gateway
