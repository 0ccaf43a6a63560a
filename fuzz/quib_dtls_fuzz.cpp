// Fuzz target: DTLS sessions from the first datagram on: the DTLS
// handshake, the exchange of the negotiation records over it and the
// probing, through a network the input controls (see quib_net.h), with
// datagrams of the input's own (records, plain cookie echoes, probes) in
// the peer's name or a third party's, and retries of the client (operation
// 12|16 of quib_net.h). Whatever arrives, an application on a DTLS socket
// reads only what its peer wrote, and a child that nobody holds is freed
// once the network is quiet past its deadlines.
//   14 n n   the server side, once accepted, writes n bytes
#include "quib_net.h"

namespace {

const quibnet::Conf kDtls{true, 0, true, true};

void server_writes(quibnet::Net& net, uint8_t op, quibnet::Input& in) {
  if (op % 16 == 14) net.write(quibnet::kServer, in.u16());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quibnet::init_once();
  quibnet::write_seeds("dtls", kDtls, {0}, quibnet::inject_op);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quibnet::Hooks h;
  h.extra = server_writes;
  quibnet::fuzz_one(data, size, kDtls, false, h);
  return 0;
}
