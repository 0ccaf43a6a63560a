// Fuzz target: control PDUs 'S' of the input's own, in the peer's name, to
// an established session whose server side has administrative rate caps
// and a locked sending target, mixed with the network operations of
// quib_net.h. Whatever the PDUs carry, the server's rates stay within its
// caps and its lock, and every session still ends.
//   14 s f f f f n ...  a PDU to side s&1: flags, n body bytes; its
//                       freshness the next the side accepts (s&2: one
//                       it has seen)
#include "quib_net.h"

namespace {

constexpr uint64_t kCap = 32000001;
constexpr uint64_t kLocked = 20000000;

std::vector<uint8_t> pdu(qio_sock* to, uint32_t flags, uint32_t fresh_back,
                         const std::vector<uint8_t>& body) {
  std::vector<uint8_t> b(16, 0);
  b[0] = 'S';
  b[1] = to->pp.sessid;
  cmn_put_u32(b.data() + 4, to->ctrl.peer_seq + 1);
  cmn_put_u32(b.data() + 8, flags);
  cmn_put_u32(b.data() + 12, to->ctrl.peer_fresh + 1 - fresh_back);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

void check(quibnet::Net& net) {
  qio_sock* s = net.server();
  if (s == nullptr || qio_flag_test(s, QIO_F_ENDED)) return;
  const quib_flow_params &tx = s->tx.params, &rx = s->rx.params;
  if (tx.target > kCap || rx.target > kCap || tx.min > kCap || rx.min > kCap)
    quibnet::violation("a peer's rate beyond the administrative cap");
  if (s->tx.rate > kCap || s->rx.rate > kCap) {
    if (getenv("QUIB_NET_DEBUG"))
      fprintf(stderr, "tx rate %llu target %llu min %llu policy %u | rx rate %llu target %llu min %llu\n",
              (unsigned long long)s->tx.rate, (unsigned long long)tx.target, (unsigned long long)tx.min,
              tx.policy, (unsigned long long)s->rx.rate, (unsigned long long)rx.target,
              (unsigned long long)rx.min);
    quibnet::violation("running beyond the administrative cap");
  }
  if (net.requests(quibnet::kServer) == 0 && tx.target != kLocked)
    quibnet::violation("a locked target changed by the peer");
}

// The server's caps and its locked sending target.
void cap_server(quibnet::Net& net) {
  qio_sock* s = net.server();
  tv_mutex_acquire(&s->mutex);
  for (quib_flow_params* p : {&s->tx.params, &s->rx.params}) {
    if (p->target > kCap) p->target = kCap;
    if (p->min > p->target) p->min = p->target;
  }
  s->tx.caps.target = s->rx.caps.target = kCap;
  s->tx.caps.min = s->rx.caps.min = kCap;
  s->tx.params.target = kLocked;
  s->tx.params.target_lock = 1;
  if (s->tx.rate > kCap) tx_set_rate(&s->tx, kCap);
  if (s->rx.rate > kCap) s->rx.rate = kCap;
  tv_mutex_release(&s->mutex);
}

void inject_pdu(quibnet::Net& net, uint8_t op, quibnet::Input& in) {
  if (op % 16 != 14) return;
  const uint8_t side = in.u8();
  const uint32_t flags = in.u32();
  std::vector<uint8_t> body = in.bytes(in.u8());
  if (qio_sock* to = net.socket_of(static_cast<quibnet::Side>(side & 1)))
    net.inject(static_cast<quibnet::Side>(side & 1), pdu(to, flags, (side & 2) ? 1 : 0, body), false);
  check(net);
}

// A library PDU becomes operation 14 (its flags and body), anything else
// operation 7.
std::vector<uint8_t> as_op(const quibnet::Packet& p) {
  if (p.bytes.size() < 16 || p.bytes[0] != 'S' || p.bytes.size() - 16 > 255) return quibnet::inject_op(p);
  std::vector<uint8_t> op = {14, static_cast<uint8_t>(p.to == quibnet::kClient ? 0 : 1)};
  op.insert(op.end(), p.bytes.begin() + 8, p.bytes.begin() + 12);
  op.push_back(static_cast<uint8_t>(p.bytes.size() - 16));
  op.insert(op.end(), p.bytes.begin() + 16, p.bytes.end());
  return op;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quibnet::init_once();
  quibnet::write_seeds("ctrl", {}, {0, 1, 0, 0x10, 0x00, 0, 20}, as_op);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quibnet::Hooks h;
  h.ready = cap_server;
  h.extra = inject_pdu;
  h.after = [](quibnet::Net& net) {
    net.advance(2000);
    check(net);
  };
  quibnet::fuzz_one(data, size, {}, true, h);
  return 0;
}
