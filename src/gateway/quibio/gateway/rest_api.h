#pragma once
// The administration server: HTTP/1.1 over TLS 1.3 or plain TCP on the
// gateway's own event loop, serving the bridge routes, ping, the OAuth2 token
// route and the Prometheus metrics route. Every request passes the
// authentication step, then the router.
//
// Threads: built and started on the start-up thread; Start adds two pool
// threads that run the shared event loop. Handlers run on any event-loop
// thread, several at once; they only read the configuration and the router
// and take the Gateway's registry lock for their work on bridges. The object
// is destroyed on the main thread after the loop ended (it joins the pool).
// Outside input: every HTTP request on the admin port.
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <restinio/all.hpp>

#include "quibio/gateway/admin_config.h"

namespace quibio::gateway {

class Gateway;

// Handle of a running server, whatever its socket type.
class RunningServerInstance {
 public:
  virtual ~RunningServerInstance() = default;
  // Ends listening, refuses further connections and requests, and stops the
  // shared event loop; returns at once. The listening socket is closed when
  // the instance is destroyed; the server's objects stay until the last of
  // its connections (held by handlers still queued on the loop) is gone.
  virtual void stop() = 0;
  // Joins the server's threads; call once the shared loop has been stopped.
  virtual void wait() = 0;
};

// Bounds on what an unauthenticated client can make the server hold.
inline constexpr std::size_t REST_MAX_URL_SIZE = 8 * 1024;
inline constexpr std::size_t REST_MAX_FIELD_SIZE = 8 * 1024;
inline constexpr std::size_t REST_MAX_FIELD_COUNT = 64;
inline constexpr std::size_t REST_MAX_BODY_SIZE = 64 * 1024;
// A connection slot is held only while a request arrives in time (below), so
// clients that stall are shed within seconds; the bound keeps the admin
// server from taking the descriptors the bridges need.
inline constexpr std::size_t REST_MAX_CONNECTIONS = 512;
// Time a connection gets to deliver a whole request (head and body), counted
// from its accept or its previous answer; then it is closed.
inline constexpr std::chrono::seconds REST_READ_TIMELIMIT{5};
// Time a request may take to be answered: a bridge's creation waits for its
// names, 10 s for one whose name server does not answer and longer behind
// others'. Past it the connection is closed.
inline constexpr std::chrono::seconds REST_HANDLE_TIMELIMIT{60};
// Threads the server adds to the shared event loop.
inline constexpr std::size_t REST_THREAD_POOL_SIZE = 2;

class RestAPI {
 public:
  using Request = restinio::request_handle_t;
  using Params = restinio::router::route_params_t;
  using Status = restinio::request_handling_status_t;

  // Takes over the configuration, keeps the gateway reference and registers
  // the routes the configuration enables. The handlers refer to this object:
  // construct it in place; it never moves.
  RestAPI(AdminConfig&& config, Gateway& gateway);
  RestAPI(const RestAPI&) = delete;
  RestAPI& operator=(const RestAPI&) = delete;
  // Stops the shared event loop and joins the pool threads when running.
  ~RestAPI();

  // Opens the server on `io` and starts the pool; returns once the socket
  // listens. Throws std::invalid_argument / std::out_of_range for a port text
  // that is no number in 0..65535, boost::system::system_error for an
  // unusable cert_chain, and the error of opening the socket.
  void Start(boost::asio::io_context& io);
  // Closes the listening socket and stops the shared event loop, later, on
  // the loop; returns at once. Nothing when not running.
  void Stop();
  // Joins the server's two threads once the loop has stopped (after Stop);
  // nothing when no server runs. Not from one of those threads.
  void Join();

  // The first step of every request: answers 401 itself, or passes the
  // request on (not handled).
  Status Authenticate(const Request& req) const;

  Status GetBridges(const Request& req, Params params);
  Status GetBridge(const Request& req, Params params);
  Status CreateBridge(const Request& req, Params params);
  Status UpdateBridge(const Request& req, Params params);
  Status DestroyBridge(const Request& req, Params params);
  Status Ping(const Request& req, Params params);
  Status GetMetrics(const Request& req, Params params);
  Status CreateAccessToken(const Request& req) const;
  Status PreFlight(const Request& req, Params params);

 private:
  using Router = restinio::router::express_router_t<>;

  // CORS headers go on the answers of the bridge routes only when those
  // routes demand credentials.
  bool RestCors() const;

  AdminConfig config_;
  Gateway& gateway_;
  boost::asio::io_context* io_ = nullptr;  // the shared event loop, from Start
  std::shared_ptr<Router> router_;
  std::unique_ptr<RunningServerInstance> server_;
};

}  // namespace quibio::gateway
