// Tests of the close exchange: the 'F'/'G' layout against the independent
// encoder, two sides closing at once, a lost close-ack, the peer's figures
// taken once, the timeout, a close while data is still missing, and the
// late start of a set-up's close.
#include "shutdown.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "golden.h"
#include "log_capture.h"
#include "quibio.h"
#include "send_pass.h"
#include "sock.h"

namespace {

using Bytes = std::vector<uint8_t>;

quib_close_results sample_results() {
  quib_close_results r{};
  r.rtt_ms = 17;
  r.rto_ms = 230;
  uint64_t* v[] = {&r.rx_rex_rqs, &r.rx_blk_tot, &r.rx_blk_drp, &r.rx_byt_tot,   &r.rx_byt_use,
                   &r.tx_rex_rqs, &r.tx_blk_tot, &r.tx_blk_rex, &r.tx_byt_org,   &r.tx_blk_dup,
                   &r.tx_byt_tot, &r.tx_byt_rex, &r.ctrl_sent,  &r.ctrl_received};
  for (uint64_t i = 0; i < 14; i++) *v[i] = i * 0x0101010101ULL + 1;
  return r;
}

class LibEnv : public ::testing::Environment {
 public:
  void SetUp() override { qio_lib_init(); }
  void TearDown() override { qio_lib_fini(); }
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new LibEnv);

// One side of a close exchange, driven by hand under its socket mutex (the
// manager skips an ended socket's timers).
struct Side {
  explicit Side(bool server) {
    s = qio_socket(AF_INET, SOCK_STREAM, 6);
    EXPECT_NE(s, nullptr);
    qio_flag_set(s, QIO_F_ENDED);
    if (server) qio_flag_set(s, QIO_F_SERVER);
    s->rx.end_mark = 0;  // nothing to receive: the direction is complete
    cmn_dg_list_init(&out);
    tv_mutex_acquire(&s->mutex);
    c = &s->close;
  }
  ~Side() {
    shutdown_stop(c);
    tv_mutex_release(&s->mutex);
    cmn_dg_list_free(&out);
    qio_close(s);
  }
  void tick() { shutdown_handle_tmr(c, &out, &c->timer); }
  // Hands every queued datagram to the other side; returns their types.
  std::string deliver_to(Side& peer, bool drop = false) {
    std::string types;
    while (cmn_dg* dg = cmn_dg_list_pop(&out)) {
      types += static_cast<char>(dg->start[0]);
      if (!drop) shutdown_handle_pkt(peer.c, &peer.out, dg);
      cmn_dg_free(dg);
    }
    return types;
  }
  qio_sock* s = nullptr;
  quib_shutdown* c = nullptr;
  cmn_dg_list out;
};

TEST(CloseLayout, CloseAndCloseAckMatchTheIndependentEncoder) {
  auto g = sdktest::pkt_cases();
  ASSERT_FALSE(g.empty()) << "golden_pkt.py did not run";
  Side a(false);
  a.c->local = sample_results();
  a.c->seq = 0;
  shutdown_start(a.c, 3000);
  a.tick();
  ASSERT_FALSE(cmn_dg_list_empty(&a.out));
  cmn_dg* f = cmn_dg_of(a.out.head.next);
  EXPECT_EQ(Bytes(f->start, f->wpos), g["F"]);
  EXPECT_GE(f->end - f->wpos, 24);  // room for sealing
  cmn_dg_list_free(&a.out);

  a.c->seq = 5;
  Bytes peer_f = g["F"];
  cmn_dg* in = cmn_dg_alloc_raw(a.s, 0, 1024);
  cmn_dg_put(in, peer_f.data(), static_cast<uint32_t>(peer_f.size()));
  shutdown_handle_pkt(a.c, &a.out, in);
  cmn_dg_free(in);
  cmn_dg* gk = cmn_dg_of(a.out.head.next);
  EXPECT_EQ(Bytes(gk->start, gk->wpos), g["G"]);
  // The peer's figures read back as they were written.
  quib_close_results want = sample_results();
  EXPECT_EQ(memcmp(&a.c->peer, &want, sizeof want), 0);
}

TEST(CloseExchange, BothSidesClosingAtOnceComplete) {
  sdktest::LogCapture logs;
  Side a(false), b(true);
  shutdown_start(a.c, 3000);
  shutdown_start(b.c, 3000);
  a.tick();
  b.tick();
  EXPECT_EQ(a.deliver_to(b), "F");   // b answers with G
  EXPECT_EQ(b.deliver_to(a), "FG");  // a answers b's F, and takes b's G
  EXPECT_TRUE(a.c->flags & SHUT_F_FINISHED);
  EXPECT_EQ(a.deliver_to(b), "G");
  EXPECT_TRUE(b.c->flags & SHUT_F_FINISHED);
  for (Side* x : {&a, &b}) {
    EXPECT_EQ(x->c->finished, 1);
    EXPECT_EQ(x->c->final_stats_due, 1);
    EXPECT_TRUE(x->c->flags & SHUT_F_STOPPED);
    EXPECT_TRUE(qio_flag_test(x->s, QIO_F_ENDED));
    EXPECT_EQ(x->s->stream.error, 0);  // an orderly end
  }
  EXPECT_TRUE(logs.has("shutdown PEER tx(blk_tot:"));
  EXPECT_TRUE(logs.has("shutdown LOCL tx(blk_tot:"));
}

TEST(CloseExchange, LostCloseAckIsAnsweredAgainAndPeerFiguresAreTakenOnce) {
  Side a(false), b(true);
  shutdown_start(a.c, 3000);
  shutdown_start(b.c, 3000);
  b.c->local = sample_results();
  b.tick();
  EXPECT_EQ(b.deliver_to(a), "F");
  quib_close_results first = a.c->peer;
  a.tick();                                         // a's F; it has no ack yet
  EXPECT_EQ(a.deliver_to(b, /*drop=*/true), "GF");  // both lost
  b.c->local.rtt_ms = 999;                          // later figures differ
  b.tick();                                         // b repeats its F
  EXPECT_EQ(b.deliver_to(a), "F");
  EXPECT_EQ(a.c->closes_rcvd, 2u);
  EXPECT_EQ(a.c->acks_sent, 2u);
  EXPECT_EQ(memcmp(&a.c->peer, &first, sizeof first), 0);
  EXPECT_EQ(a.deliver_to(b), "G");  // b: ack received, but no close yet
  EXPECT_FALSE(b.c->flags & SHUT_F_FINISHED);
  a.tick();
  EXPECT_EQ(a.deliver_to(b), "F");
  EXPECT_TRUE(b.c->flags & SHUT_F_FINISHED);
  EXPECT_EQ(b.deliver_to(a), "G");  // answered also once done
  EXPECT_TRUE(a.c->flags & SHUT_F_FINISHED);
}

TEST(CloseExchange, VanishedPeerEndsAtTheDeadlineNamingTheSide) {
  sdktest::LogCapture logs;
  for (bool server : {false, true}) {
    Side a(server);
    shutdown_start(a.c, 3000);
    a.c->deadline = mgr_tick(a.s->mgr) - 1;
    a.tick();
    EXPECT_TRUE(cmn_dg_list_empty(&a.out));
    EXPECT_TRUE(a.c->flags & SHUT_F_FINISHED);
    EXPECT_EQ(a.c->finished, 1);
    EXPECT_TRUE(logs.has(std::string("shutdown finished (timeout ") + (server ? "S" : "C") + ")", 4));
  }
}

// A close that starts while blocks are still missing is a reset.
TEST(CloseExchange, CloseWithTheReceiveDirectionIncompleteIsAReset) {
  Side a(false);
  ASSERT_EQ(qio_usr_init(a.s), 0);
  a.s->rx.end_mark = ~0ULL;  // the end is not even known
  shutdown_start(a.c, 3000);
  char buf[16];
  int flag = 0;
  EXPECT_EQ(stream_read(&a.s->stream, buf, sizeof buf, &flag), -ECONNRESET);

  Side b(false);
  ASSERT_EQ(qio_usr_init(b.s), 0);
  shutdown_start(b.c, 3000);  // everything received (end mark 0)
  EXPECT_EQ(b.s->stream.error, 0);
}

// A session closed during its set-up, whose peer may be up, starts its
// close exchange when its INACTIVITY timer runs at the moment the close
// named (close_by); the whole close keeps the exchange's 3 s, counted from
// the close (1 s of them before close_by). A run that comes later than
// that (a stalled process) still tells the peer: one close, and one resend
// interval for its answer.
TEST(CloseExchange, ALateCloseOfASetUpStillTellsThePeer) {
  struct Case {
    uint64_t late;  // ms after close_by
    int closes;     // 'F' sent before the exchange ends
    uint64_t ends;  // ms after close_by
  } cases[] = {
      {0, 21, 2100},  // F at 0, 100, ..., 2000
      {1999, 2, 2199},
      {2500, 2, 2700},
      {30000, 2, 30200},
  };
  sdktest::LogCapture logs;
  qio_mgr* m = qio_mgr_create();  // not started: this thread runs the passes
  ASSERT_NE(m, nullptr);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.late);
    QIO_SOCKET s = qio_create_socket(m);
    ASSERT_NE(s, QIO_INVALID_SOCKET);
    s->rx.end_mark = 0;  // nothing to receive: the direction is complete
    int closes = 0;
    auto pass = [&](uint64_t tick) {
      sdktest::send_pass(m, tick, [&](const cmn_dg* dg) { closes += dg->start[0] == 'F' ? 1 : 0; });
    };
    const uint64_t close_by = mgr_tick(m) + 1000;
    tv_mutex_acquire(&s->mutex);
    s->close_by = close_by;
    qio_timer_add(m, &s->inactivity_timer, close_by);
    tv_mutex_release(&s->mutex);
    uint64_t tick = close_by + k.late;
    for (; tick < close_by + k.late + 3000 && !qio_flag_test(s, QIO_F_ENDED); ++tick)
      for (int i = 0; i < 2; i++) pass(tick);
    EXPECT_TRUE(shutdown_started(&s->close));
    EXPECT_EQ(closes, k.closes);
    EXPECT_TRUE(qio_flag_test(s, QIO_F_ENDED));
    EXPECT_EQ(tick - 1, close_by + k.ends);  // the pass that ended it
    tv_mutex_acquire(&m->ref_mutex);
    EXPECT_EQ(s->refs, 0);
    tv_mutex_release(&m->ref_mutex);
    qio_dispose(&s);
  }
  EXPECT_EQ(logs.count("shutdown finished (timeout C)", 4), 4);
  qio_mgr_dispose(&m);
}

}  // namespace
