// The admin server's life: route table, handler chain, the TLS or plain
// server on the shared event loop, its stop, and the parking of a stopped
// server until its last connection is gone. Start runs on the start-up
// thread; Stop on an event-loop thread (the signal handler); the chain steps
// on any event-loop thread. Outside input: every request on the admin port.

// libstdc++'s std::regex (the router's engine) trips a false
// -Wmaybe-uninitialized under the sanitizer build's -O1.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "quibio/gateway/rest_api.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <restinio/sync_chain/growable_size.hpp>
#include <restinio/tls.hpp>

#include "quibio/gateway/rest_auth.h"
#include "quibio/gateway/rest_response.h"
#include "quibio/gateway/rest_tls_socket.h"

namespace quibio::gateway {

namespace {

using Chain = restinio::sync_chain::growable_size_chain_t<>;

// Whether a server still takes connections and requests; its stop closes it.
// Shared by the server's handle, its connection factory and its handler
// chain (a connection of a stopped server may still read a request when the
// loop runs again, after the RestAPI it was built for is gone).
using Gate = std::atomic<bool>;

// Keeps a stopped server's restinio objects until its last connection is
// gone. Each connection reports its end, when it is destroyed, to the
// connection-count limiter inside the server's acceptor through a plain
// pointer, and the handlers that hold a connection may stay queued on the
// shared loop after the server stopped: they run when the loop runs again
// (for a next server on it) or are destroyed with the loop.
class ServerKeeper {
 public:
  // Takes the stopped server; it goes with the last share in this keeper.
  void Park(std::shared_ptr<void> server) { server_ = std::move(server); }

 private:
  std::shared_ptr<void> server_;
};

// restinio's Asio timer manager whose per-connection guard also holds a share
// in the server's keeper: every connection has exactly one guard, destroyed
// after the connection's report to the limiter.
class AdminTimerManager {
 public:
  AdminTimerManager(boost::asio::io_context& io, std::chrono::steady_clock::duration check_period,
                    std::weak_ptr<void> keeper)
      : timers_(io, check_period), keeper_(std::move(keeper)) {}

  class timer_guard_t {
   public:
    timer_guard_t(restinio::asio_timer_manager_t::timer_guard_t guard, std::shared_ptr<void> share)
        : share_(std::move(share)), guard_(std::move(guard)) {}
    void schedule(restinio::tcp_connection_ctx_weak_handle_t connection) {
      guard_.schedule(std::move(connection));
    }
    void cancel() noexcept { guard_.cancel(); }

   private:
    std::shared_ptr<void> share_;  // declared first: goes after the timer
    restinio::asio_timer_manager_t::timer_guard_t guard_;
  };

  // Connections are made only while the server's handle holds the keeper
  // (the gate refuses them after the stop), so the share is never empty.
  timer_guard_t create_timer_guard() const { return {timers_.create_timer_guard(), keeper_.lock()}; }
  void start() const noexcept {}
  void stop() const noexcept {}

  struct factory_t {
    explicit factory_t(std::weak_ptr<void> keeper) : keeper(std::move(keeper)) {}
    std::shared_ptr<AdminTimerManager> create(boost::asio::io_context& io) const {
      return std::make_shared<AdminTimerManager>(io, std::chrono::seconds(1), keeper);
    }
    std::weak_ptr<void> keeper;
  };

 private:
  restinio::asio_timer_manager_t timers_;
  std::weak_ptr<void> keeper_;
};

template <typename Socket>
struct ServerTraits : restinio::traits_t<AdminTimerManager, restinio::null_logger_t, Chain,
                                         boost::asio::strand<boost::asio::any_io_executor>, Socket> {
  static constexpr bool use_connection_count_limiter = true;
};
using PlainTraits = ServerTraits<boost::asio::ip::tcp::socket>;
// TLS with a time limit on the handshake (rest_tls_socket.h).
using TlsTraits = ServerTraits<AdminTlsSocket>;

template <typename Traits>
class RunningServerInstanceImpl final : public RunningServerInstance {
 public:
  RunningServerInstanceImpl(restinio::running_server_handle_t<Traits> handle, boost::asio::io_context& io,
                            boost::asio::ip::tcp::acceptor& acceptor, std::shared_ptr<ServerKeeper> keeper,
                            std::shared_ptr<Gate> gate)
      : handle_(std::move(handle)),
        io_(io),
        acceptor_(acceptor),
        listener_(acceptor.native_handle()),
        keeper_(std::move(keeper)),
        gate_(std::move(gate)) {}

  // Runs once nothing runs the loop but the server's own threads (the
  // daemon joins its threads first): after the join below no handler of
  // this server runs. Its connections may still be held by handlers queued
  // on the loop, so the server is parked in its keeper, and goes with the
  // last of them (at once when there is none).
  ~RunningServerInstanceImpl() override {
    stop();
    handle_->wait();
    // Closed here, where no accept can be armed on it at the same time; a
    // server that goes later on a loop thread finds it closed.
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    keeper_->Park(std::shared_ptr<void>(std::move(handle_)));
  }

  // restinio's own stop closes the listening socket on one pool thread while
  // an accept that has just completed on another arms the next accept on it
  // (its accepts do not run on the strand its close runs on): a race on
  // Asio's state of the socket. So the stop only ends listening (new clients
  // are refused at once), closes the gate and stops the loop; the socket is
  // closed when the server is destroyed, after its threads have been joined.
  void stop() override {
    if (stopped_.exchange(true)) return;
    *gate_ = false;
    ::shutdown(listener_, SHUT_RD);
    io_.stop();
  }
  void wait() override { handle_->wait(); }

 private:
  restinio::running_server_handle_t<Traits> handle_;
  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor& acceptor_;  // inside the server's acceptor
  const int listener_;
  std::shared_ptr<ServerKeeper> keeper_;
  std::shared_ptr<Gate> gate_;
  std::atomic<bool> stopped_{false};
};

template <typename Path>
boost::asio::ssl::context CreateTLSContext(const Path& cert_chain) {
  boost::asio::ssl::context context(boost::asio::ssl::context::tlsv13_server);
  context.use_certificate_chain_file(cert_chain.string());
  context.use_private_key_file(cert_chain.string(), boost::asio::ssl::context::pem);
  return context;
}

// Besides the given settings: `acceptor` is set, by the pool thread that
// opens the socket, to the server's listening socket; connections get their
// share in `keeper` through the timer manager; a closed `gate` refuses
// accepted connections.
template <typename Traits>
restinio::server_settings_t<Traits> ServerSettings(const std::string& address, const int& port,
                                                   Chain::builder_t& builder,
                                                   boost::asio::ip::tcp::acceptor*& acceptor,
                                                   const std::shared_ptr<ServerKeeper>& keeper,
                                                   const std::shared_ptr<Gate>& gate) {
  restinio::server_settings_t<Traits> settings;
  settings.address(address)
      .port(static_cast<std::uint16_t>(port))
      .acceptor_post_bind_hook([&acceptor](auto& listening) { acceptor = &listening; })
      .socket_options_setter([gate](restinio::socket_options_t&) {
        // Thrown inside restinio's accept, which then closes the socket.
        if (!*gate) throw std::runtime_error("the admin server is stopped");
      })
      .timer_manager(std::weak_ptr<void>(keeper))
      .request_handler(builder.release())
      .incoming_http_msg_limits(restinio::incoming_http_msg_limits_t{}
                                    .max_url_size(REST_MAX_URL_SIZE)
                                    .max_field_name_size(REST_MAX_FIELD_SIZE)
                                    .max_field_value_size(REST_MAX_FIELD_SIZE)
                                    .max_field_count(REST_MAX_FIELD_COUNT)
                                    .max_body_size(REST_MAX_BODY_SIZE))
      .max_parallel_connections(REST_MAX_CONNECTIONS)
      .read_next_http_message_timelimit(REST_READ_TIMELIMIT)
      .handle_request_timeout(REST_HANDLE_TIMELIMIT);
  return settings;
}

int ParseAdminPort(const std::string& text) {
  const int port = std::stoi(text, nullptr, 10);
  if (port < 0 || port > 65535) {
    throw std::out_of_range(fmt::format("admin port {} is outside 0..65535", port));
  }
  return port;
}

// Answers 500 when a step fails unexpectedly: nothing may escape into the
// server's threads.
template <typename Step>
restinio::request_handling_status_t Guarded(const restinio::request_handle_t& req, bool cors, Step&& step) {
  try {
    return step();
  } catch (const std::exception& e) {
    spdlog::default_logger_raw()->error("Failure answering {} {}: {}", req->header().method().c_str(),
                                        req->header().path(), e.what());
  } catch (...) {
    spdlog::default_logger_raw()->error("Failure answering {} {}", req->header().method().c_str(),
                                        req->header().path());
  }
  try {
    auto resp = InitResp(req->create_response(restinio::status_internal_server_error()), cors);
    return resp.done();
  } catch (...) {
    return restinio::request_rejected();
  }
}

}  // namespace

RestAPI::RestAPI(AdminConfig&& config, Gateway& gateway)
    : config_(std::move(config)), gateway_(gateway), router_(std::make_shared<Router>()) {
  // Routes match exactly: letter case counts and no trailing "/" is allowed,
  // so the authentication step sees every path a handler can be reached by.
  const auto options = restinio::path2regex::options_t{}.sensitive(true).strict(true);
  const auto route = [this, &options](auto method, const char* path, auto handler) {
    router_->add_handler(method, path, options, [this, handler](const Request& req, Params params) {
      return Guarded(req, RestCors(), [&] { return (this->*handler)(req, std::move(params)); });
    });
  };
  if (config_.rest_api_enabled) {
    route(restinio::http_method_get(), "/bridges/:id", &RestAPI::GetBridge);
    route(restinio::http_method_delete(), "/bridges/:id", &RestAPI::DestroyBridge);
    route(restinio::http_method_put(), "/bridges/:id", &RestAPI::UpdateBridge);
    route(restinio::http_method_get(), "/bridges", &RestAPI::GetBridges);
    route(restinio::http_method_post(), "/bridges", &RestAPI::CreateBridge);
    route(restinio::http_method_get(), "/ping", &RestAPI::Ping);
    if (config_.rest_api_auth == "oauth2") {
      router_->add_handler(restinio::http_method_post(), "/auth/token", options,
                           [this](const Request& req, Params) {
                             return Guarded(req, RestCors(), [&] { return CreateAccessToken(req); });
                           });
    }
    route(restinio::http_method_options(), "/bridges", &RestAPI::PreFlight);
    route(restinio::http_method_options(), "/bridges/:id", &RestAPI::PreFlight);
    route(restinio::http_method_options(), "/ping", &RestAPI::PreFlight);
  }
  if (config_.prometheus_enabled) {
    router_->add_handler(restinio::http_method_get(), "/metrics", options,
                         [this](const Request& req, Params params) {
                           return Guarded(req, true, [&] { return GetMetrics(req, std::move(params)); });
                         });
  }
}

RestAPI::~RestAPI() { server_.reset(); }

bool RestAPI::RestCors() const { return config_.rest_api_auth != "none"; }

void RestAPI::Start(boost::asio::io_context& io) {
  io_ = &io;
  const int port = ParseAdminPort(config_.port);
  auto keeper = std::make_shared<ServerKeeper>();
  auto gate = std::make_shared<Gate>(true);
  Chain::builder_t builder;
  // A connection of a stopped server gets no further than this.
  builder.add([gate](const Request&) {
    return *gate ? restinio::request_not_handled() : restinio::request_rejected();
  });
  builder.add([this](const Request& req) { return Guarded(req, true, [&] { return Authenticate(req); }); });
  builder.add(
      [router = router_](const Request& req) { return Guarded(req, true, [&] { return (*router)(req); }); });
  // Set by the pool thread that opens the socket, before run_async returns.
  boost::asio::ip::tcp::acceptor* acceptor = nullptr;
  if (config_.tls_enabled) {
    auto context = CreateTLSContext(config_.cert_chain);
    auto settings = ServerSettings<TlsTraits>(config_.bind_address, port, builder, acceptor, keeper, gate);
    settings.tls_context(std::move(context));
    auto handle = restinio::run_async<TlsTraits>(restinio::external_io_context(io), std::move(settings),
                                                 REST_THREAD_POOL_SIZE);
    server_ = std::make_unique<RunningServerInstanceImpl<TlsTraits>>(std::move(handle), io, *acceptor,
                                                                     std::move(keeper), std::move(gate));
  } else {
    auto handle = restinio::run_async<PlainTraits>(
        restinio::external_io_context(io),
        ServerSettings<PlainTraits>(config_.bind_address, port, builder, acceptor, keeper, gate),
        REST_THREAD_POOL_SIZE);
    server_ = std::make_unique<RunningServerInstanceImpl<PlainTraits>>(std::move(handle), io, *acceptor,
                                                                       std::move(keeper), std::move(gate));
  }
}

void RestAPI::Stop() {
  if (server_) server_->stop();
}

void RestAPI::Join() {
  if (server_) server_->wait();
}

RestAPI::Status RestAPI::Authenticate(const Request& req) const {
  // The router decodes escaped unreserved characters before it matches; the
  // decision is taken on that same text.
  std::string path;
  try {
    path = RoutePath(req->header().path());
  } catch (const restinio::exception_t&) {
    // A "%" that starts no escape: the client's error, and no route matches.
    return InitResp(req->create_response(restinio::status_bad_request())).done();
  }
  switch (ChooseAuthCheck(req->header().method(), path, config_)) {
    case AuthCheck::basic: return BasicAuthHandler(req, config_.basic_auth);
    case AuthCheck::bearer:
      return BearerTokenAuthHandler(req, config_.oauth2.jwt_signing_key, config_.oauth2.client_id);
    case AuthCheck::none: break;
  }
  return restinio::request_not_handled();
}

RestAPI::Status RestAPI::PreFlight(const Request& req, Params) {
  return InitResp(req->create_response(restinio::status_no_content()), RestCors()).done();
}

}  // namespace quibio::gateway
