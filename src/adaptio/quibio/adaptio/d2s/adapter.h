#pragma once
// The types a bridge or lane takes for a UDP side in place of a protocol:
// the datagram socket, its one-peer acceptor, and the protocol's endpoint and
// resolver. Compile-time only.
#include "quibio/adaptio/d2s/acceptor.h"
#include "quibio/adaptio/d2s/socket.h"

namespace adaptio::d2s {

template <class Protocol>
struct adapter {
  using protocol_type = Protocol;
  using socket = d2s::socket<Protocol>;
  using acceptor = d2s::acceptor<Protocol>;
  using endpoint = typename Protocol::endpoint;
  using resolver = typename Protocol::resolver;
};

}  // namespace adaptio::d2s
