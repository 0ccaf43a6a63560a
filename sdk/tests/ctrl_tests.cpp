// Tests of the control channel and rate negotiation: the PDU layout
// against the independent encoder, freshness, sub-message handling, the
// schedules of a fixed policy, and negotiations between two channels
// driven by hand.
#include "ctrl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "golden.h"
#include "log_capture.h"
#include "quibio.h"
#include "rx.h"
#include "sock.h"
#include "tv_time.h"
#include "tx.h"

namespace {

using Bytes = std::vector<uint8_t>;

class LibEnv : public ::testing::Environment {
 public:
  void SetUp() override { qio_lib_init(); }
  void TearDown() override { qio_lib_fini(); }
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new LibEnv);

quib_flow_params flow(uint8_t policy, uint64_t target, uint64_t min) {
  quib_flow_params p{};
  p.policy = policy;
  p.priority = 2;
  p.target = target;
  p.min = min;
  return p;
}

// One side's control channel, driven by hand under its socket mutex (the
// manager skips an ended socket's timers).
struct Side {
  explicit Side(bool server, uint8_t rx_policy = RC_POLICY_ADAPTIVE, uint8_t tx_policy = RC_POLICY_ADAPTIVE) {
    s = qio_socket(AF_INET, SOCK_STREAM, 6);
    EXPECT_NE(s, nullptr);
    qio_flag_set(s, QIO_F_ENDED);
    if (server) qio_flag_set(s, QIO_F_SERVER);
    tv_mutex_acquire(&s->mutex);
    c = &s->ctrl;
    s->rx.params = flow(rx_policy, 100000000, 0);
    s->tx.params = flow(tx_policy, 100000000, 0);
    s->rx.caps = flow(RC_POLICY_UNSET, ~0ULL, ~0ULL);
    s->tx.caps = flow(RC_POLICY_UNSET, ~0ULL, ~0ULL);
    ctrl_start(c, rx_policy, tx_policy);
    tv_time_gettimeofday(&now, nullptr);
  }
  ~Side() {
    ctrl_stop(c);
    tv_mutex_release(&s->mutex);
    qio_close(s);
  }
  // Builds the PDU that is due `advance_us` later (empty: none).
  Bytes build(uint32_t advance_us = 0, uint64_t tick = 0x12345) {
    tv_time_tv_incr(&now, advance_us);
    uint8_t buf[256];
    size_t len = 0;
    uint32_t flags = ctrl_msg_build(c, buf, sizeof buf, &len, tick, &now);
    return flags ? Bytes(buf, buf + len) : Bytes();
  }
  int parse(const Bytes& pdu) { return ctrl_msg_parse(c, &now, pdu.data(), pdu.size()); }
  // One exchange step: this side's due PDU goes to the peer.
  bool send_to(Side& peer, uint32_t advance_us = 0) {
    Bytes pdu = build(advance_us);
    if (pdu.empty()) return false;
    EXPECT_EQ(peer.parse(pdu), 0);
    return true;
  }
  qio_sock* s = nullptr;
  quib_ctrl* c = nullptr;
  timeval now{};
};

Bytes header(uint32_t seq, uint32_t flags, uint32_t fresh) {
  Bytes b(16, 0);
  b[0] = 'S';
  cmn_put_u32(b.data() + 4, seq);
  cmn_put_u32(b.data() + 8, flags);
  cmn_put_u32(b.data() + 12, fresh);
  return b;
}

TEST(CtrlLayout, PduMatchesTheIndependentEncoder) {
  auto g = sdktest::pkt_cases();
  ASSERT_FALSE(g.empty()) << "golden_pkt.py did not run";
  Side a(false);
  a.s->tx_counters.bl_total = 7;
  a.s->rx.end_mark = ~0ULL;
  a.s->rx.high_mark = 100;
  a.s->rx.low_mark = 90;
  a.s->rx_counters.xfer_bytes = 5000;
  a.s->rx_counters.file_bytes = 4000;
  a.s->rx_counters.srtt = 12;
  a.c->rateadapt_s.immediate = 1;
  a.c->keepalive_s.immediate = 1;
  a.c->ntick_req_s.immediate = 1;
  a.c->prog_s.immediate = 1;
  Bytes pdu = a.build(0, 0x12345);
  EXPECT_EQ(pdu, g["S"]);
  EXPECT_EQ(a.c->ntick_req, 0x2345);
}

TEST(Ctrl, FreshnessDropsOldAndFarAheadPdus) {
  Side a(false);
  a.c->peer_fresh = 50;
  const struct {
    uint32_t fresh;
    int rc;
  } cases[] = {{49, -1}, {50 + 1000001, -1}, {50, 0}, {51, 0}, {51 + 1000000, 0}};
  for (const auto& k : cases) {
    uint32_t before = a.c->peer_fresh;
    EXPECT_EQ(a.parse(header(1, 0, k.fresh)), k.rc) << k.fresh;
    EXPECT_EQ(a.c->peer_fresh, k.rc == 0 ? k.fresh : before);
  }
  EXPECT_EQ(a.c->stale, 2u);
  sdktest::LogCapture logs;
  EXPECT_EQ(a.parse(Bytes(15, 'S')), -1);
  EXPECT_TRUE(logs.has("ctrl  runt pdu len 15", 1));
}

TEST(Ctrl, NetTickRequestAloneNeedsNoTlvParsing) {
  Side a(false);
  Bytes pdu = header(1, CTRL_M_NTICK_REQ, 1);
  pdu.insert(pdu.end(), {0x60, 0x04, 0xAB, 0xCD});
  EXPECT_EQ(a.parse(pdu), 0);
  EXPECT_EQ(a.c->peer_ntick, 0xABCD);
  EXPECT_EQ(a.c->peer_ntick_time.tv_sec, a.now.tv_sec);
}

TEST(Ctrl, FixedReceivePolicySendsNoNetTicksNorRateAdaptation) {
  Side a(false, RC_POLICY_FIXED, RC_POLICY_FIXED);
  Bytes pdu = a.build(2000000);
  ASSERT_FALSE(pdu.empty());  // the progress ack is still periodic
  uint32_t flags = cmn_get_u32(pdu.data() + 8);
  EXPECT_EQ(flags & CTRL_M_NTICK_REQ, 0u);
  EXPECT_EQ(flags & CTRL_M_RATEADAPT, 0u);
  EXPECT_EQ(flags & CTRL_M_PROGRESS, unsigned(CTRL_M_PROGRESS));

  Side b(false);
  pdu = b.build(2000000);
  flags = cmn_get_u32(pdu.data() + 8);
  EXPECT_EQ(flags & (CTRL_M_NTICK_REQ | CTRL_M_RATEADAPT), unsigned(CTRL_M_NTICK_REQ | CTRL_M_RATEADAPT));
}

// A PDU with one rate adaptation update 0x65.
Bytes rate_adapt(uint32_t fresh, uint64_t rate) {
  Bytes pdu = header(fresh, CTRL_M_RATEADAPT, fresh);
  pdu.insert(pdu.end(), {0x65, 10});
  Bytes v(8);
  cmn_put_u64(v.data(), rate);
  pdu.insert(pdu.end(), v.begin(), v.end());
  return pdu;
}

TEST(Ctrl, RateAdaptationIsClampedToTheTransmitRange) {
  Side a(false);
  a.s->tx.params = flow(RC_POLICY_ADAPTIVE, 50000000, 1000000);
  const struct {
    uint64_t sent, want;
  } cases[] = {{80000000, 50000000}, {500, 1000000}, {20000000, 20000000}};
  uint32_t fresh = 1;
  for (const auto& k : cases) {
    EXPECT_EQ(a.parse(rate_adapt(fresh++, k.sent)), 0);
    EXPECT_EQ(a.s->tx.rate, k.want) << k.sent;
  }
}

// Before the peer's receiver has set a rate, the sender paces at the rate
// control's start rate, not at the transmit target (the built-in target is
// far above most paths): the receiver's first rate may be lost, or arrive
// before the sender starts, and is kept then.
TEST(Ctrl, SenderPacesItsStartUntilThePeersFirstRate) {
  const uint64_t kBuiltIn = 5000000000ULL;
  const struct {
    const char* what;
    uint8_t policy;
    uint64_t target, min;
    uint64_t before;  // rate adaptation before the sender starts (0: none)
    uint64_t want;
  } cases[] = {
      {"adaptive: the start rate", RC_POLICY_ADAPTIVE, kBuiltIn, 0, 0, QUIB_RATE_START_MAX},
      {"low policy alike", RC_POLICY_LOW, kBuiltIn, 0, 0, QUIB_RATE_START_MAX},
      {"a target below it", RC_POLICY_ADAPTIVE, 2000000, 0, 0, 2000000},
      {"a minimum above it", RC_POLICY_ADAPTIVE, kBuiltIn, 50000000, 0, 50000000},
      {"fixed: the target", RC_POLICY_FIXED, 300000000, 0, 0, 300000000},
      {"a rate that came first stays", RC_POLICY_ADAPTIVE, kBuiltIn, 0, 30000000, 30000000},
  };
  for (const auto& k : cases) {
    Side a(false);
    a.s->tx.params = flow(k.policy, k.target, k.min);
    uint32_t fresh = 1;
    if (k.before) {
      EXPECT_EQ(a.parse(rate_adapt(fresh++, k.before)), 0);
    }
    ASSERT_EQ(tx_start(&a.s->tx, 1500), 0);
    EXPECT_EQ(a.s->tx.rate, k.want) << k.what;
    if (k.policy == RC_POLICY_FIXED) continue;
    // The receiver's rate, when it comes, is the rate.
    EXPECT_EQ(a.parse(rate_adapt(fresh++, 200000000)), 0);
    EXPECT_EQ(a.s->tx.rate, std::min<uint64_t>(200000000, k.target)) << k.what;
  }
}

// A receiver with a fixed policy sends no rate: after a rate period and a
// round trip of silence the sender paces at the target.
TEST(Ctrl, SenderWithoutAnyRatePacesAtTheTargetAfterAPeriod) {
  Side a(false);
  a.s->tx.params = flow(RC_POLICY_ADAPTIVE, 300000000, 0);
  // The manager's tick runs on: the period counts from no earlier than here.
  const uint64_t started = mgr_tick(a.s->mgr);
  ASSERT_EQ(tx_start(&a.s->tx, 1500), 0);
  EXPECT_EQ(a.s->tx.rate, QUIB_RATE_START_MAX);
  EXPECT_GE(a.s->tx.rate_wait_until, started + 1000);
  // An adapter with nothing to send: the rounds only look at the rate.
  qio_io_adapter idle{};
  idle.flags = QIO_IO_F_NOTIFIES;
  idle.tx_read = [](qio_io_adapter*, cmn_dg*, uint64_t) { return EAGAIN; };
  qio_io_adapter* own = a.s->tx.io;
  a.s->tx.io = &idle;
  cmn_dg_list replies;
  cmn_dg_list_init(&replies);
  tx_handle_tmr(&a.s->tx, &replies, nullptr);  // still within the period
  EXPECT_EQ(a.s->tx.rate, QUIB_RATE_START_MAX);
  a.s->tx.rate_wait_until = mgr_tick(a.s->mgr);
  tx_handle_tmr(&a.s->tx, &replies, nullptr);
  EXPECT_EQ(a.s->tx.rate, 300000000u);
  EXPECT_TRUE(cmn_dg_list_empty(&replies));
  a.s->tx.io = own;
}

TEST(Ctrl, UnknownSubMessagesAreConsumedWithoutEffect) {
  Side a(false);
  a.s->tx.params = flow(RC_POLICY_ADAPTIVE, 50000000, 0);
  Bytes pdu = header(1, CTRL_M_RATEADAPT | CTRL_M_KEEPALIVE, 1);
  pdu.insert(pdu.end(), {0x6a, 0x04, 0x00, 0x01});                       // no effect
  pdu.insert(pdu.end(), {0x70, 0x05, 0x01, 0x02, 0x03});                 // unknown
  pdu.insert(pdu.end(), {0x65, 0x0a, 0, 0, 0, 0, 0, 0x98, 0x96, 0x80});  // 10 Mbit/s
  pdu.insert(pdu.end(), {0x66, 0x06, 0, 0, 0, 9});
  EXPECT_EQ(a.parse(pdu), 0);
  EXPECT_EQ(a.s->tx.rate, 10000000u);
  EXPECT_EQ(a.c->ka_rcvd, 1u);
  // A broken entry ends the parse with the codec's reason.
  sdktest::LogCapture logs;
  Bytes bad = header(2, CTRL_M_RATEADAPT, 2);
  bad.insert(bad.end(), {0x65, 0x30, 0, 0});
  EXPECT_EQ(a.parse(bad), -1);
  EXPECT_TRUE(logs.has("ctrl parse:", 1));
}

// A forged PDU far ahead whose body does not parse moves no freshness: the
// genuine PDU after it is taken and applied. One that parses moves it (the
// window is the protocol's), and one beyond the window is stale itself.
TEST(Ctrl, OnlyAPduWhoseBodyParsedMovesTheFreshness) {
  const uint32_t genuine = 51, ahead = 50 + 1000000;
  Bytes broken = header(9, CTRL_M_RATEADAPT, ahead);
  broken.insert(broken.end(), {0x65, 0x30, 0, 0});  // longer than the PDU
  Bytes short_entry = header(9, CTRL_M_KEEPALIVE, ahead);
  short_entry.insert(short_entry.end(), {0x66, 0x01});  // length below its header
  Bytes no_tick = header(9, CTRL_M_NTICK_REQ, ahead);   // no room for the net tick
  const struct {
    const char* what;
    Bytes forged;
    int rc;
    bool genuine_taken;
  } cases[] = {
      {"entry past the end", broken, -1, true},
      {"entry shorter than its header", short_entry, -1, true},
      {"net tick flagged, none there", no_tick, -1, true},
      {"beyond the window", header(9, 0, 50 + 1000001), -1, true},
      {"parsed, within the window", header(9, 0, ahead), 0, false},
  };
  for (const auto& k : cases) {
    Side a(false);
    a.c->peer_fresh = 50;
    a.s->tx.params = flow(RC_POLICY_ADAPTIVE, 50000000, 0);
    const uint64_t received = a.c->received;
    {
      sdktest::LogCapture quiet;
      EXPECT_EQ(a.parse(k.forged), k.rc) << k.what;
    }
    EXPECT_EQ(a.c->peer_fresh, k.rc == 0 ? ahead : 50u) << k.what;
    EXPECT_EQ(a.c->received, received + (k.rc == 0 ? 1 : 0)) << k.what;
    // The genuine peer's next PDU: a rate adaptation of 10 Mbit/s.
    EXPECT_EQ(a.parse(rate_adapt(genuine, 10000000)), k.genuine_taken ? 0 : -1) << k.what;
    EXPECT_EQ(a.s->tx.rate == 10000000u, k.genuine_taken) << k.what;
    EXPECT_EQ(a.c->peer_fresh, k.genuine_taken ? genuine : ahead) << k.what;
  }
}

TEST(Ctrl, ProgressAckMovesThePeersMarksWithinWhatWasSent) {
  Side a(false), b(false);
  a.s->tx_counters.bl_total = 40;
  b.s->tx.next_blk = 35;
  const uint64_t kNone = ~0ULL;
  const struct {
    const char* what;
    uint64_t low, high, end;                 // a's receive marks
    uint64_t want_low, want_high, want_end;  // b's view of them
  } cases[] = {
      {"within what was sent", 20, 30, kNone, 20, 30, kNone},
      {"both beyond: ignored", 500, 600, kNone, 20, 30, kNone},
      // A forged block raised the high mark: it is refused alone, the low
      // and end marks still free the data and end the send.
      {"high mark beyond", 35, 600, 35, 35, 35, 35},
  };
  for (const auto& k : cases) {
    a.s->rx.low_mark = k.low;
    a.s->rx.high_mark = k.high;
    a.s->rx.end_mark = k.end;
    a.c->prog_s.immediate = 1;
    ASSERT_TRUE(a.send_to(b)) << k.what;
    EXPECT_EQ(b.s->rx.peer_sent, 40u) << k.what;
    EXPECT_EQ(b.s->tx.peer_low, k.want_low) << k.what;
    EXPECT_EQ(b.s->tx.peer_high, k.want_high) << k.what;
    EXPECT_EQ(b.s->tx.peer_end, k.want_end) << k.what;
  }
}

// The peer's rate adaptation may bring the sender down to a crawl and back:
// the wait computed at the crawl must not outlast the recovery.
TEST(Ctrl, RateBackFromACrawlEndsTheLongWait) {
  Side a(false);
  quib_tx* tx = &a.s->tx;
  tx->ipd_const = 1500ULL * 8000000ULL;
  tx->wire_block = 1500;
  a.s->tx.params = flow(RC_POLICY_ADAPTIVE, 50000000, 0);
  const uint64_t rates[] = {1, 20000000};
  uint32_t fresh = 1;
  for (uint64_t r : rates) {
    ASSERT_EQ(a.parse(rate_adapt(fresh++, r)), 0);
    if (r == 1) tx->sleep = tx->batch_period;  // the round sent at the crawl: over an hour to the next
  }
  EXPECT_EQ(tx->rate, 20000000u);
  EXPECT_LE(tx->sleep, tx->batch_period);
  EXPECT_LT(tx->sleep, 1000000u);
}

// Once the end is known, a high mark a forged block raised beyond it
// comes back to the end: acks stay within what the peer sent.
TEST(Ctrl, EndOfTheReceiveDirectionBoundsItsHighMark) {
  Side a(false);
  a.s->rx.high_mark = 5000;
  rx_set_end(&a.s->rx, 40);
  EXPECT_EQ(a.s->rx.high_mark, 40u);
  rx_set_end(&a.s->rx, 30);
  EXPECT_EQ(a.s->rx.high_mark, 30u);
}

// tv moved by us microseconds, either way.
void shift(timeval* tv, int64_t us) {
  int64_t t = (int64_t)tv->tv_sec * 1000000 + tv->tv_usec + us;
  tv->tv_sec = t / 1000000;
  tv->tv_usec = (suseconds_t)(t % 1000000);
}

// The sender answers the peer's last net-tick request with its tick
// advanced by the time the request waited here.
TEST(CtrlNetTick, ResponseIsTheRequestTickAdvancedByItsWait) {
  Side a(false);
  quib_tx* tx = &a.s->tx;
  ASSERT_EQ(tx->ctrl, a.c);
  EXPECT_EQ(_net_tick_rsp_set_val(tx), 0) << "no request yet";

  const struct {
    uint16_t req;
    uint32_t waited_ms;
  } cases[] = {{1000, 30}, {0xFFF0, 40}, {7, 0}};
  for (const auto& k : cases) {
    timeval now;
    mgr_time(a.s->mgr, &now);
    a.c->peer_ntick = k.req;
    a.c->peer_ntick_seen = 1;
    a.c->peer_ntick_time = now;
    shift(&a.c->peer_ntick_time, -(int64_t)k.waited_ms * 1000);
    uint16_t v = _net_tick_rsp_set_val(tx);
    // The manager's cycle clock moves on while the test runs.
    uint16_t advanced = (uint16_t)(v - k.req);
    EXPECT_GE(advanced, k.waited_ms) << k.req;
    EXPECT_LE(advanced, k.waited_ms + 20) << k.req;
    EXPECT_EQ(a.c->ntick_rsp, v);
  }
  // A request stamped after the round began waited nothing, not minus.
  timeval now;
  mgr_time(a.s->mgr, &now);
  a.c->peer_ntick = 500;
  a.c->peer_ntick_time = now;
  shift(&a.c->peer_ntick_time, 3000);
  EXPECT_EQ(_net_tick_rsp_set_val(tx), 500);
}

TEST(CtrlNetTick, WithoutAlwaysRespondOnlyDueOrOwedResponsesAreGiven) {
  Side a(false, RC_POLICY_ADAPTIVE, RC_POLICY_FIXED);
  quib_tx* tx = &a.s->tx;
  EXPECT_EQ(a.c->ntick_rsp_always, 0);
  timeval now;
  mgr_time(a.s->mgr, &now);
  a.c->peer_ntick = 100;
  a.c->peer_ntick_seen = 1;
  a.c->peer_ntick_time = now;
  a.c->ntick_rsp_last = now;
  shift(&a.c->ntick_rsp_last, 10000000);  // answered "in the future"
  EXPECT_EQ(_net_tick_rsp_set_val(tx), 0) << "period not over";
  a.c->ntick_rsp_immediate = 2;
  EXPECT_NE(_net_tick_rsp_set_val(tx), 0);
  EXPECT_EQ(a.c->ntick_rsp_immediate, 1u);
  a.c->ntick_rsp_period = 0;
  a.c->ntick_rsp_immediate = 0;
  a.c->ntick_rsp_last = now;
  shift(&a.c->ntick_rsp_last, -10000000);
  EXPECT_EQ(_net_tick_rsp_set_val(tx), 0) << "period 0: only owed responses";
  a.c->ntick_rsp_period = 1000;
  EXPECT_NE(_net_tick_rsp_set_val(tx), 0) << "a period has passed";
  EXPECT_EQ(_net_tick_rsp_set_val(tx), 0) << "and just restarted";
}

// ---- Rate negotiation ----

TEST(CtrlRate, RequestIsNegotiatedAndCappedByThePeer) {
  sdktest::LogCapture logs;
  Side a(false), b(true);
  b.s->rx.caps.target = 40000000;  // b receives at most 40 Mbit/s
  quib_rate_req r{2, 0, 80000000, 0, 0};
  ASSERT_EQ(ctrl_set_rate(a.c, &r), 0);
  EXPECT_EQ(a.c->neg_state, 2u);
  EXPECT_EQ(a.c->own_seq % 2, 1u);  // a client's sequences are odd
  ASSERT_TRUE(a.send_to(b));        // request (phase 2)
  EXPECT_EQ(b.c->neg_state, 0u);    // evaluated and answered
  EXPECT_EQ(b.c->own_seq % 2, 0u);  // a server's are even
  EXPECT_EQ(b.s->rx.params.target, 40000000u);
  EXPECT_EQ(b.s->tx.params.target, 80000000u);
  EXPECT_TRUE(logs.has("Peer requested rate params adopted,  target 40000000/80000000", 3));
  ASSERT_TRUE(b.send_to(a));  // answer (phase 5) and ack
  EXPECT_EQ(a.c->neg_state, 0u);
  EXPECT_EQ(a.s->tx.params.target, 40000000u);  // what the peer can take
  EXPECT_EQ(a.s->rx.params.target, 80000000u);
  EXPECT_TRUE(logs.has("Negotiated rate params,  target 80000000/40000000", 3));
  ASSERT_TRUE(a.send_to(b));  // a's ack stops b's repeats
  EXPECT_EQ(b.c->rateparams_s.period, 0u);
  EXPECT_EQ(a.c->rateparams_s.period, 0u);
}

TEST(CtrlRate, RequestsDuringANegotiationAreSavedLastOneWins) {
  Side a(false), b(true);
  quib_rate_req r1{2, 0, 10000000, 0, 0}, r2{2, 0, 20000000, 0, 0}, r3{2, 0, 30000000, 0, 0};
  ctrl_set_rate(a.c, &r1);
  ctrl_set_rate(a.c, &r2);
  ctrl_set_rate(a.c, &r3);
  EXPECT_EQ(a.c->saved_req.target, 30000000u);
  ASSERT_TRUE(a.send_to(b));
  ASSERT_TRUE(b.send_to(a));  // concludes the first; the saved one starts
  EXPECT_EQ(a.c->saved_req.flags, 0u);
  EXPECT_EQ(a.c->neg_state, 2u);
  EXPECT_EQ(a.s->rx.params.target, 30000000u);
  ASSERT_TRUE(a.send_to(b));
  ASSERT_TRUE(b.send_to(a));
  EXPECT_EQ(a.c->neg_state, 0u);
  EXPECT_EQ(b.s->tx.params.target, 30000000u);
}

TEST(CtrlRate, LockedTargetIsKeptAndRepeatsAreAcknowledgedAgain) {
  sdktest::LogCapture logs;
  Side a(false), b(true);
  b.s->tx.params.target_lock = 1;  // b sends at 100 Mbit/s, whatever a asks
  quib_rate_req r{2, 0, 5000000, 0, 0};
  ctrl_set_rate(a.c, &r);
  Bytes req = a.build();
  ASSERT_EQ(b.parse(req), 0);
  EXPECT_EQ(b.s->tx.params.target, 100000000u);
  EXPECT_TRUE(logs.has("Target rate locked, reject change request 5000Kbps", 3));
  uint32_t seq = b.c->own_seq, acks = b.c->ack_sent;
  b.build();                     // b's answer goes out (and is lost)
  ASSERT_EQ(b.parse(req), 0);    // a repeats its request
  EXPECT_EQ(b.c->own_seq, seq);  // no new negotiation
  EXPECT_TRUE(b.c->rateack_s.immediate);
  b.build();
  EXPECT_EQ(b.c->ack_sent, acks + 2);
}

TEST(CtrlRate, FixedPolicyRequestSetsTheCurrentRatesAtOnce) {
  Side a(false);
  quib_rate_req r{1 | 2, RC_POLICY_FIXED, 25000000, 0, 2};
  ASSERT_EQ(ctrl_set_rate(a.c, &r), 0);
  EXPECT_EQ(a.s->tx.rate, 25000000u);
  EXPECT_EQ(a.s->rx.rate, 25000000u);
  // And the channel stops asking for net ticks.
  EXPECT_EQ(a.c->ntick_req_s.period, 0u);
}

// A rate parameters update 0x63 as a peer writes it: both directions with
// one target, fixed policy.
Bytes rate_update(uint32_t seq, uint32_t fresh, uint32_t phase, uint64_t target) {
  Bytes pdu = header(fresh, CTRL_M_RATEPARAMS, fresh);
  Bytes v(68, 0);
  cmn_put_u32(v.data(), seq);
  cmn_put_u32(v.data() + 8, phase);
  for (int dir = 0; dir < 2; ++dir) {
    cmn_put_u64(v.data() + 12 + 28 * dir, target);
    cmn_put_u64(v.data() + 32 + 28 * dir, target);
  }
  pdu.push_back(0x63);
  pdu.push_back(70);
  pdu.insert(pdu.end(), v.begin(), v.end());
  return pdu;
}

// Whatever state a peer's update leads to (a request, an answer, an
// unknown phase, a repeat of the current sequence), its values pass the
// local caps and locks, and the idle path never runs at an uncapped rate.
TEST(CtrlRate, PeerUpdatesAreCappedAndLockedInEveryState) {
  constexpr uint64_t kCap = 32000001, kHuge = (1ULL << 63) - 1;
  const struct {
    const char* what;
    uint32_t phase;
    bool repeat;
  } cases[] = {{"request", 2, false},
               {"answer", 5, false},
               {"unknown phase", 7, false},
               {"phase 0", 0, false},
               {"repeat", 2, true}};
  for (const auto& k : cases) {
    Side a(true, RC_POLICY_FIXED, RC_POLICY_FIXED);
    a.s->rx.caps.target = a.s->tx.caps.target = kCap;
    a.s->rx.params.min_lock = 1;  // the receive minimum (0) is locked
    const uint32_t seq = k.repeat ? a.c->own_seq : 7;
    ASSERT_EQ(a.parse(rate_update(seq, 1, k.phase, kHuge)), 0) << k.what;
    EXPECT_LE(a.s->tx.params.target, kCap) << k.what;
    EXPECT_LE(a.s->rx.params.target, kCap) << k.what;
    EXPECT_EQ(a.s->rx.params.min, 0u) << k.what;
    EXPECT_LE(a.s->tx.rate, kCap) << k.what;
    EXPECT_LE(a.s->rx.rate, kCap) << k.what;
  }
}

// A rate adaptation behind the update in the same PDU clamps to the capped
// target, not to what the peer asked for.
TEST(CtrlRate, RateAdaptationBehindAnUpdateKeepsTheCap) {
  constexpr uint64_t kCap = 32000001, kHuge = (1ULL << 63) - 1;
  Side a(true);
  a.s->rx.caps.target = a.s->tx.caps.target = kCap;
  Bytes pdu = rate_update(7, 1, 2, kHuge);
  cmn_put_u32(pdu.data() + 8, CTRL_M_RATEPARAMS | CTRL_M_RATEADAPT);
  Bytes adapt = rate_adapt(1, kHuge);
  pdu.insert(pdu.end(), adapt.begin() + 16, adapt.end());
  ASSERT_EQ(a.parse(pdu), 0);
  EXPECT_LE(a.s->tx.params.target, kCap);
  EXPECT_LE(a.s->tx.rate, kCap);
}

// Poll sizing from a target no cap lowered: the product saturates
// instead of wrapping to an empty poll.
TEST(CtrlRate, RetransmissionPollOfAHugeTargetDoesNotWrap) {
  Side a(false);
  a.s->in_block = 1000;
  a.s->rx.params.target = (1ULL << 62) + 1;
  rx_calc_rex_poll_int(&a.s->rx);
  EXPECT_EQ(a.s->rx.per_poll, unsigned(RX_REQ_MAX_ENTRIES));
  EXPECT_EQ(a.s->rx.poll_us, 10000u);
}

TEST(CtrlRate, PolicyIsCappedToTheAdministrativeLimit) {
  quib_flow_params p = flow(RC_POLICY_ADAPTIVE, 10, 0);
  p.priority = 1;  // high
  quib_flow_params cap = flow(RC_POLICY_LOW, ~0ULL, ~0ULL);
  _ctrl_rate_neg_flow("", "tx", &p, &cap);
  EXPECT_EQ(p.policy, RC_POLICY_LOW);
  EXPECT_EQ(p.priority, 2u);
  EXPECT_EQ(ctrl_policy_code(RC_POLICY_ADAPTIVE, 1), 3u);
  EXPECT_EQ(ctrl_policy_code(RC_POLICY_ADAPTIVE, 2), 4u);
  EXPECT_STREQ(ctrl_policy_name(5), "low");
}

}  // namespace
