#pragma once
// Name lookups of forward hosts, kept off the event-loop threads: a name
// server that is slow or down must not stall the sessions and accepts those
// threads run. A few lookup threads of their own (started on first use) take
// the names from a queue; requests for a name already being looked up wait
// for that lookup instead of queueing another, so a flood of connections to
// a name whose server does not answer costs one thread. The queue and the
// waiting requests are bounded; a request over a bound is answered at once
// with ForwardResolverError::busy.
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

enum class ForwardResolverError { busy = 1 };  // "Too many name lookups pending"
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
  using Handler = std::function<void(std::shared_ptr<const Answer>)>;
  // One lookup, run on a lookup thread.
  using Lookup = std::function<Answer(const std::string& host, Hints hints)>;

  // Names come from the configuration, so threads for as many names as
  // a few dead name servers' worth of bridges keep one dead name from
  // holding up another; each waiting request holds a client's descriptor,
  // so one name's flood must leave room to the others' and the sessions'.
  struct Limits {
    std::size_t threads = 16;    // lookups running at once
    std::size_t names = 64;      // distinct names running or queued
    std::size_t waiting = 1024;  // requests waiting for an answer
    std::size_t per_name = 256;  // of which for one name
  };
  // The default bounds, the waiting ones cut to this process's descriptor
  // limit: a quarter of it at most, a quarter of that for one name.
  static Limits SystemLimits();

  // Looks names up with the system resolver (getaddrinfo through Asio's
  // synchronous resolver, so errors read as they always have).
  explicit ForwardResolver(boost::asio::execution_context& context);
  // With another lookup and other bounds (tests).
  ForwardResolver(boost::asio::execution_context& context, Lookup lookup, Limits limits);
  ~ForwardResolver() override;

  // Looks `host` up with `hints`. `handler` runs once on `executor` with the
  // answer, never inside this call; it is destroyed uncalled if the owning
  // loop shuts down first. Any thread.
  void Resolve(const std::string& host, Hints hints, const boost::asio::any_io_executor& executor,
               Handler handler);

  // The system lookup: Asio's synchronous resolver, no flags, any family.
  static Answer SystemLookup(const std::string& host, Hints hints);

 private:
  struct State;
  void shutdown() override;

  std::shared_ptr<State> state_;
};

}  // namespace quibio::gateway

template <>
struct boost::system::is_error_code_enum<quibio::gateway::ForwardResolverError> : std::true_type {};
