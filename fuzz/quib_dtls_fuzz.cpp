// Fuzz target: DTLS sessions from the first datagram on: the DTLS
// handshake, the exchange of the negotiation records over it and the
// probing, through a network the input controls (see quib_net.h), with
// datagrams of the input's own (records, plain cookie echoes, probes) in
// the peer's name or a third party's. Whatever arrives, an application on
// a DTLS socket reads only what its peer wrote. The first byte picks
// whether the network is cut at the end (bit 1).
#include "quib_net.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quibnet::init_once();
  quibnet::Conf conf;
  conf.dtls = true;
  quibnet::write_seeds("dtls", conf, {0}, quibnet::inject_op);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  quibnet::Conf conf;
  conf.dtls = true;
  quibnet::Net net(conf);
  quibnet::Input in{data + 1, size - 1};
  // 14 n n: the server side, once accepted, writes n bytes.
  net.run(in, [&](uint8_t op, quibnet::Input& more) {
    if (op % 16 == 14) net.write(quibnet::kServer, more.u16());
  });
  if (net.establish(2000)) {
    net.write(quibnet::kClient, 3000);
    net.write(quibnet::kServer, 3000);
    net.advance(500);
    net.read(quibnet::kClient);
    net.read(quibnet::kServer);
  }
  net.finish(data[0] & 2);
  return 0;
}
