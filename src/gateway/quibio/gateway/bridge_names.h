#pragma once
// The addresses of the names a bridge is built from (its local bind address,
// its forward bind address and its forward hosts), looked up through the
// forward resolver before the bridge is built, so that building it never
// waits on a name server: each distinct name once per creation, all of them
// at once, each ending within one lookup time.
//
// Threads: LookUpBridgeNames from any thread, its handler on the given
// executor; LookUpBridgeNamesNow waits on the calling thread, which must
// run no loop's handlers (the start-up thread, tests). A BridgeNames is a
// plain value.
// Outside input: names from the configuration file or the REST API.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include "quibio/gateway/bridge_config.h"
#include "quibio/gateway/forward_resolver.h"

namespace quibio::gateway {

class BridgeNames {
 public:
  using Answer = ForwardResolver::Answer;
  using Hints = ForwardResolver::Hints;
  using Name = ForwardResolver::Name;

  // The hints of an end: datagram for UDP, stream for TCP and quib.
  static Hints HintsOf(Protocol protocol) {
    return protocol == Protocol::udp ? Hints::datagram : Hints::stream;
  }
  // Every name building the bridge of `config` needs: the local bind address
  // with the local end's hints, the forward bind address (when set) and, on
  // a bridge with one transport on both ends (checked against forwarding
  // into its own listeners), the forward hosts, with the forward end's.
  static std::vector<Name> Of(const BridgeConfig& config);

  BridgeNames() = default;
  BridgeNames(std::vector<Name> names, ForwardResolver::Answers answers);

  // What `host` resolved to with `hints`: an address literal is its own
  // answer; a name that was not looked up answers "Host not found".
  std::shared_ptr<const Answer> Find(const std::string& host, Hints hints) const;

 private:
  std::vector<Name> names_;
  ForwardResolver::Answers answers_;  // one per name
};

// Looks up the names of every bridge of `configs` through `io`'s resolver;
// `done` runs on `executor` (through a strand of its own) once every answer is back, or once `limit` has
// passed (the names still out then answer "Name lookup given up"), never
// inside this call, and is dropped uncalled when `io` shuts down first.
void LookUpBridgeNames(boost::asio::io_context& io, const std::vector<const BridgeConfig*>& configs,
                       const boost::asio::any_io_executor& executor, std::function<void(BridgeNames)> done,
                       std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);

// The same, waiting for the answers on the calling thread. Throws
// std::runtime_error when `io` shut down before they came.
BridgeNames LookUpBridgeNamesNow(boost::asio::io_context& io,
                                 const std::vector<const BridgeConfig*>& configs);

}  // namespace quibio::gateway
