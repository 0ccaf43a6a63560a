#pragma once
// Name lookups of bridges, kept off the event-loop threads: a name server
// that is slow or down must not stall the sessions, accepts and admin
// requests those threads run. A few lookup threads of their own (started on
// first use) take the names from a queue; a request for a name already being
// looked up waits for that lookup instead of queueing another, so a flood of
// connections to a name whose server does not answer costs one thread.
//
// One request carries every name one connection (or one bridge being built)
// needs and is answered once, when the last of them is back. A connection's
// request holds one of the waiting places whatever the length of its list,
// and each bridge's connections hold at most a share of them, so one bridge's
// flood leaves the other bridges room. The threads take queued names from
// the bridges in turn, so a bridge with a long list of dead names holds up
// another bridge's names by at most a lookup per thread. A request over a
// bound is answered at once, its names with ForwardResolverError::busy.
//
// Threads: Resolve from any thread; answers are posted to the requester's
// executor. The lookup threads only call the system resolver and post. The
// main loop's shutdown drops the requests still waiting (their handlers are
// destroyed, never called); a lookup still running then ends on its own.
// Outside input: host names from the configuration or the REST API, handed
// to the system resolver as they stand.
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
  struct Answer {
    boost::system::error_code error;
    std::vector<boost::asio::ip::address> addresses;
  };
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
  // One lookup, run on a lookup thread.
  using Lookup = std::function<Answer(const std::string& host, Hints hints)>;

  // Who waits. A connection holds a client's descriptor while it waits, so
  // connections are bounded; a bridge being built holds none and is not.
  enum class Waiter { connection, bridge };

  // Names come from the configuration, so threads for as many names as a
  // few dead name servers' worth of bridges keep one dead name from holding
  // up another; each waiting connection holds a client's descriptor, so one
  // bridge's flood must leave room to the others' and the sessions'.
  struct Limits {
    std::size_t threads = 16;            // lookups running at once
    std::size_t waiting = 1024;          // connections waiting for their answers
    std::size_t per_bridge = 256;        // of which of one bridge
    std::size_t per_bridge_threads = 4;  // lookups of one bridge running at once
  };
  // The default bounds, the waiting ones cut to this process's descriptor
  // limit: a quarter of it at most, a quarter of that for one bridge.
  static Limits SystemLimits();

  // Looks names up with the system resolver (getaddrinfo through Asio's
  // synchronous resolver, so errors read as they always have).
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
  // Answers the names of the request that are still out with
  // ForwardResolverError::given_up at once (its handler runs as usual); the
  // lookups themselves go on for their other waiters. Nothing when the
  // request is answered already. Any thread.
  void GiveUp(const Ticket& ticket);

  // The same, waiting for the answers on the calling thread, which must run
  // no loop's handlers. Throws std::runtime_error when the owning loop shuts
  // down first.
  Answers ResolveNow(std::vector<Name> names, const std::string& bridge, Waiter waiter);

  // The system lookup: Asio's synchronous resolver, no flags, any family.
  // The empty name is this host's loopback addresses, as it always was for
  // a bind address.
  static Answer SystemLookup(const std::string& host, Hints hints);

 private:
  struct State;
  struct Request;
  // Answers the request's literals, then queues its names or finishes it.
  void Submit(const std::shared_ptr<Request>& request, Waiter waiter);
  void shutdown() override;

  std::shared_ptr<State> state_;
};

}  // namespace quibio::gateway

template <>
struct boost::system::is_error_code_enum<quibio::gateway::ForwardResolverError> : std::true_type {};
