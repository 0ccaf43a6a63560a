// Fuzz target: the handshake and the probing of a client connecting to a
// listener, from the first datagram on, through a network the input
// controls (see quib_net.h), with datagrams of the input's own going to
// the listener and the client from the peer's address or a third party's.
// The first byte picks the datagram size (bit 0: 296 bytes) and whether
// the network is cut at the end (bit 1).
#include "quib_net.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quibnet::init_once();
  quibnet::write_seeds("setup", {}, {0}, quibnet::inject_op);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  quibnet::Conf conf;
  conf.dgram_size = (data[0] & 1) ? 296 : 0;
  quibnet::Net net(conf);
  quibnet::Input in{data + 1, size - 1};
  net.run(in, [](uint8_t, quibnet::Input&) {});
  net.establish(2000);
  net.finish(data[0] & 2);
  return 0;
}
