// Fuzz target: an established session whose datagrams are sealed (keys
// from its DTLS handshake), data both ways, through a network the input
// controls (see quib_net.h): altered, replayed and reflected datagrams
// must never open, nor change what the applications read. The first byte
// picks the datagram size (bit 0: 296 bytes) and whether the network is
// cut at the end (bit 1).
#include "quib_net.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quibnet::init_once();
  quibnet::Conf conf;
  conf.dtls = true;
  quibnet::write_seeds("sealed", conf, {0, 1, 0, 0x10, 0x00, 1, 1, 0x08, 0x00, 8, 8, 0, 50},
                       quibnet::inject_op);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  quibnet::Conf conf;
  conf.dtls = true;
  conf.dgram_size = (data[0] & 1) ? 296 : 0;
  quibnet::Net net(conf);
  if (!net.establish()) quibnet::violation("a clean network did not establish the session");
  if (!qio_flag_test(net.client(), QIO_F_ENCRYPTED) || !qio_flag_test(net.server(), QIO_F_ENCRYPTED))
    quibnet::violation("a DTLS session without sealed datagrams");
  quibnet::Input in{data + 1, size - 1};
  net.run(in, [](uint8_t, quibnet::Input&) {});
  net.read(quibnet::kClient);
  net.read(quibnet::kServer);
  net.finish(data[0] & 2);
  return 0;
}
