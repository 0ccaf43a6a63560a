#pragma once
// Name lookups of bridges, kept off the event-loop threads: a name server
// that is slow or down must not stall the sessions, accepts and admin
// requests those threads run. The lookups run on an asynchronous DNS client
// (dns_client.h), all at once; a request for a name already being looked up
// waits for that lookup instead of starting another, so a flood of
// connections to a name whose server does not answer costs one query.
//
// A connection's request names its forward hosts and gets each answer as it
// comes in, so the connection can try its first host before a later host's
// lookup is back; a bridge being built gets all its answers at once. A
// connection waiting for answers holds a client's descriptor, so waiting
// connections are bounded: in all and per bridge, and when the places are
// taken a bridge with fewer waiting connections than the one with the most
// takes that one's oldest place, so a flood on dead names leaves the other
// bridges room. A request refused or pushed out gets
// ForwardResolverError::busy for the names still out. The places bound only
// what slow names hold: a connection takes one once its names have been out
// for a while (Limits::grace), and none once one of its hosts, in list
// order, is answered with addresses (it has something to connect to), so a
// burst to a name answered at once is never refused. A lookup nobody waits
// for any more is dropped.
//
// Threads: Resolve from any thread; answers are posted to the requester's
// executor. The DNS client's thread only looks names up and posts. The
// main loop's shutdown drops the requests still waiting (their handlers are
// destroyed, never called).
// Outside input: host names from the configuration or the REST API, handed
// to the DNS client as they stand.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include "quibio/gateway/dns_client.h"

namespace quibio::gateway {

enum class ForwardResolverError {
  busy = 1,      // "Too many name lookups pending"
  given_up = 2,  // "Name lookup given up": the waiter stopped waiting
};
boost::system::error_code make_error_code(ForwardResolverError e);

class ForwardResolver : public boost::asio::execution_context::service {
 public:
  using key_type = ForwardResolver;
  static inline boost::asio::execution_context::id id;

  // What a host name resolved to: its addresses in the resolver's order, or
  // the resolver's error.
  using Answer = DnsClient::Answer;
  // Stream hints for TCP and quib ends, datagram hints for UDP ends.
  enum class Hints { stream, datagram };
  // One name of a request. An address literal is answered on the spot.
  struct Name {
    std::string host;
    Hints hints;
    bool operator==(const Name&) const = default;
  };
  // One answer per name of the request, in its order.
  using Answers = std::vector<std::shared_ptr<const Answer>>;
  using Handler = std::function<void(Answers)>;
  // The answer to the request's name `index`.
  using EachHandler = std::function<void(std::size_t index, std::shared_ptr<const Answer>)>;
  // One lookup: `done` runs once with the answer, on any thread, never
  // inside this call with the resolver's lock held.
  using Lookup = std::function<void(const std::string& host, Hints hints, std::function<void(Answer)> done)>;

  // Who waits. A connection holds a client's descriptor while it waits, so
  // connections are bounded; a bridge being built holds none and is not.
  enum class Waiter { connection, bridge };

  // Each waiting connection holds a client's descriptor, so one bridge's
  // flood must leave room to the others' and the sessions'.
  struct Limits {
    std::size_t waiting = 1024;    // connections waiting for their answers
    std::size_t per_bridge = 256;  // of which of one bridge
    // How long a connection waits before it needs a place (zero: at once).
    std::chrono::milliseconds grace{1000};
  };
  // The default bounds, the waiting ones cut to this process's descriptor
  // limit: a quarter of it at most, a quarter of that for one bridge.
  static Limits SystemLimits();

  // Looks names up with the DNS client (started on first use).
  explicit ForwardResolver(boost::asio::execution_context& context);
  // With another lookup and other bounds (tests).
  ForwardResolver(boost::asio::execution_context& context, Lookup lookup, Limits limits);
  ~ForwardResolver() override;

  // Looks up every name of `names` for `waiter`, one of bridge `bridge`'s
  // connections or the bridge itself being built. `handler` runs once on
  // `executor` with every answer, never inside this call; it is destroyed
  // uncalled if the owning loop shuts down first. Any thread. The ticket
  // lets the caller give up waiting.
  using Ticket = std::weak_ptr<void>;
  Ticket Resolve(std::vector<Name> names, const std::string& bridge, Waiter waiter,
                 const boost::asio::any_io_executor& executor, Handler handler);
  // The same, `handler` running once per name as its answer comes in, in any
  // order; address literals (and the empty name) are answered first.
  Ticket ResolveEach(std::vector<Name> names, const std::string& bridge, Waiter waiter,
                     const boost::asio::any_io_executor& executor, EachHandler handler);
  // Answers the names of the request that are still out with
  // ForwardResolverError::given_up at once (its handler runs as usual); the
  // lookups themselves go on for their other waiters. Nothing when the
  // request is answered already. Any thread.
  void GiveUp(const Ticket& ticket);
  // Drops the request: its place is free at once and its handler is
  // destroyed without another call. Any thread.
  void Cancel(const Ticket& ticket);

  // The same, waiting for the answers on the calling thread, which must run
  // no loop's handlers. Throws std::runtime_error when the owning loop shuts
  // down first.
  Answers ResolveNow(std::vector<Name> names, const std::string& bridge, Waiter waiter);

  // The answer of a name that needs no lookup: an address literal (IPv4,
  // IPv6 with or without scope) or the empty name, which is this host's
  // loopback addresses, as it always was for a bind address. Null for a
  // name to look up.
  static std::shared_ptr<const Answer> Immediate(const std::string& host, Hints hints);

 private:
  struct State;
  struct Request;
  // Answers the request's literals, then starts its lookups or finishes it.
  void Submit(const std::shared_ptr<Request>& request, Waiter waiter);
  void shutdown() override;

  std::shared_ptr<State> state_;
  std::shared_ptr<DnsClient> dns_;  // the default lookup's; its thread ends with the resolver
};

}  // namespace quibio::gateway

template <>
struct boost::system::is_error_code_enum<quibio::gateway::ForwardResolverError> : std::true_type {};
