// Fuzz target: an established session whose datagrams are sealed (keys
// from its DTLS handshake), data both ways, through a network the input
// controls (see quib_net.h): altered, replayed and reflected datagrams
// must never open, nor change what the applications read.
#include "quib_net.h"

namespace {

const quibnet::Conf kDtls{true, 0};

void sealed(quibnet::Net& net) {
  if (!qio_flag_test(net.client(), QIO_F_ENCRYPTED) || !qio_flag_test(net.server(), QIO_F_ENCRYPTED))
    quibnet::violation("a DTLS session without sealed datagrams");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quibnet::init_once();
  quibnet::write_seeds("sealed", kDtls, {0, 1, 0, 0x10, 0x00, 1, 1, 0x08, 0x00, 8, 8, 0, 50},
                       quibnet::inject_op);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quibnet::Hooks h;
  h.ready = sealed;
  quibnet::fuzz_one(data, size, kDtls, true, h);
  return 0;
}
