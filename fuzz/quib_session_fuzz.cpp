// Fuzz target: an established quib session, data both ways, through a
// network the input controls (see quib_net.h for the operations and what
// the first byte picks).
#include "quib_net.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quibnet::init_once();
  // Both sides write, time passes, both read.
  quibnet::write_seeds("session", {}, {0, 1, 0, 0x10, 0x00, 1, 1, 0x08, 0x00, 0, 50}, quibnet::inject_op);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quibnet::fuzz_one(data, size, {}, true);
  return 0;
}
