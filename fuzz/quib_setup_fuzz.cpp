// Fuzz target: the handshake and the probing of a client connecting to a
// listener, from the first datagram on, through a network the input
// controls (see quib_net.h), with datagrams of the input's own going to
// the listener and the client from the peer's address or a third party's.
// Once the client has ended, a child that nobody holds must be freed by
// the end of a silence past every deadline, the listener still open.
#include "quib_net.h"

namespace {

const quibnet::Conf kSetup{false, 0, true};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quibnet::init_once();
  quibnet::write_seeds("setup", kSetup, {0}, quibnet::inject_op);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quibnet::fuzz_one(data, size, kSetup, false);
  return 0;
}
