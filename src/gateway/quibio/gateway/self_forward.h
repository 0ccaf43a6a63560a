#pragma once
// Whether a bridge would forward into one of its own listening endpoints: one
// accepted connection would then open another on the same lane, and so on
// until memory or descriptors run out. Called when a bridge is created (from
// the file or the REST API), on that thread; stateless.
// Outside input: the bridge's addresses and ports, already resolved.
#include <cstdint>

#include <boost/asio/ip/address.hpp>

namespace quibio::gateway {

// True when a connection to target:target_port of a transport would arrive
// at a socket of the same transport listening on listener:listener_port. A
// wildcard listener (0.0.0.0, or :: which also takes IPv4) is reached through
// every address of this host: loopback, the wildcard itself and the
// addresses of its interfaces. IPv4-mapped IPv6 addresses count as IPv4.
bool ReachesListener(const boost::asio::ip::address& listener, std::uint16_t listener_port,
                     const boost::asio::ip::address& target, std::uint16_t target_port);

}  // namespace quibio::gateway
