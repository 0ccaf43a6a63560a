// Fuzz target: the handshake and the probing of a client connecting to a
// listener, from the first datagram on, through a network the input
// controls (see quib_net.h), with datagrams of the input's own going to
// the listener and the client from the peer's address or a third party's.
// After the input's operations the clock runs on past every deadline of a
// set-up and of a close (handshake 30 s, probing 10 s, set-up bound 50 s,
// inactivity 60 s, close exchange 3 s) with the network as the input left
// it; the input may have the application close the client at a moment of
// its choosing, also during that run, or connect it again (operation
// 12|16 of quib_net.h: a retry, with the given-up attempt's datagrams
// still in flight; the first byte's bit 2 binds the client, which then
// keeps its port). Once the client has ended, a child that nobody holds
// must be freed by the end of a silence past every deadline, the listener
// still open (unless the input closed it).
#include "quib_net.h"

namespace {

const quibnet::Conf kSetup{false, 0, true, true};

// Past the longest of those deadlines, counted from the input's end.
constexpr uint64_t kRunOnMs = 70000;

// The run's steps (ms): the applications read after each.
uint64_t g_step = 500;

// The target's own operations:
//   14 k n n   k%4 0: the application closes the client n+1 ms from now
//              (when the clock gets there, during a later advance or the
//              run on); 1: the run on moves in steps of (n%256+1)*8 ms;
//              2: the application stops accepting; 3: it closes the
//              listener
//   15         what the client (op&16: the server) sends is lost from now
//              on, or no longer (a network that fails one way)
void extra(quibnet::Net& net, uint8_t op, quibnet::Input& in) {
  if (op % 16 == 15) {
    const quibnet::Side s = (op & 16) ? quibnet::kServer : quibnet::kClient;
    net.lose_from(s, !net.losing_from(s));
    return;
  }
  if (op % 16 != 14) return;
  const uint8_t k = in.u8();
  const uint16_t n = in.u16();
  switch (k % 4) {
    case 0: net.close_after(quibnet::kClient, n + 1u); break;
    case 1: g_step = (n % 256 + 1u) * 8u; break;
    case 2: net.stop_accepting(); break;
    default: net.close_listener(); break;
  }
}

void after(quibnet::Net& net) { net.run_on(kRunOnMs, g_step); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quibnet::init_once();
  quibnet::write_seeds("setup", kSetup, {0}, quibnet::inject_op);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_step = 500;
  quibnet::Hooks hooks;
  hooks.extra = extra;
  hooks.after = after;
  quibnet::fuzz_one(data, size, kSetup, false, hooks);
  return 0;
}
