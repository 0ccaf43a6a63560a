// Tests of the cookie handshake: packet layouts against the independent
// encoder, the cookie store's age and rotation boundaries, the listener's
// and the session's packet handling, a client's retries against a silent
// peer, and an init-ack that meets a retry already taken off the wheel.
#include "handshake.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "golden.h"
#include "log_capture.h"
#include "platform.h"
#include "quibio.h"
#include "records.h"
#include "send_pass.h"
#include "sock.h"
#include "tv_time.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const cmn_dg* dg) { return Bytes(dg->start, dg->wpos); }

const Bytes kProposal = [] {
  Bytes b = {0x02, 0x00, 0x00, 0x0b};
  for (char ch : std::string("proposal!!!")) b.push_back(static_cast<uint8_t>(ch));
  return b;
}();
const Bytes kOffer = [] {
  Bytes b = {0x02, 0x00, 0x00, 0x07};
  for (char ch : std::string("offer!!")) b.push_back(static_cast<uint8_t>(ch));
  return b;
}();

// The store the golden cookie was made with: secret 00..0f, base E, the
// current secret made at tick 1000, the cookie at tick 5000.
quib_cks golden_store() {
  quib_cks c{};
  for (int i = 0; i < HS_SECRET_LEN; i++) c.slot[0].secret[i] = static_cast<uint8_t>(i);
  c.slot[0].created = 1000;
  c.cur = &c.slot[0];
  c.prev = &c.slot[1];
  c.base = 0x0000018C12345678ULL;
  return c;
}

TEST(HandshakeLayout, PacketsMatchTheIndependentEncoder) {
  auto g = sdktest::pkt_cases();
  ASSERT_FALSE(g.empty()) << "golden_pkt.py did not run";

  cmn_dg* dg = cmn_dg_alloc_raw(nullptr, 'B', HS_HDR_LEN);
  hs_put_hdr(dg->start, 'B', 0x5A, 0, 0);
  EXPECT_EQ(bytes_of(dg), g["B"]);
  cmn_dg_free(dg);

  quib_cks c = golden_store();
  sockaddr_storage peer = sdktest::v4("127.0.0.1", 40000);
  uint8_t cookie[HS_COOKIE_LEN];
  cks_gen_cookie(&c, 5000, cookie, &peer);
  dg = cmn_dg_alloc_raw(nullptr, 'C', HS_HDR_LEN + HS_COOKIE_LEN);
  hs_put_hdr(dg->start, 'C', 0x11, HS_COOKIE_LEN, 0);
  cmn_dg_put(dg, cookie, sizeof cookie);
  EXPECT_EQ(bytes_of(dg), g["C"]);
  cmn_dg_free(dg);

  dg = cmn_dg_alloc_raw(nullptr, 'C', HS_E_BUF);
  hs_put_hdr(dg->start, 'C', 0x22, 0, 0);
  EXPECT_EQ(bytes_of(dg), g["C_nocookie"]);
  cmn_dg_free(dg);

  dg = cmn_dg_alloc_raw(nullptr, 'D', 100);
  ASSERT_EQ(
      hs_build_d(dg, cookie, HS_COOKIE_LEN, 3, kProposal.data(), static_cast<uint32_t>(kProposal.size())), 0);
  EXPECT_EQ(bytes_of(dg), g["D"]);
  ASSERT_EQ(hs_build_d(dg, nullptr, 0, 0, kProposal.data(), static_cast<uint32_t>(kProposal.size())), 0);
  EXPECT_EQ(bytes_of(dg), g["D_nocookie"]);
  cmn_dg_free(dg);

  dg = cmn_dg_alloc_raw(nullptr, 'E', HS_E_BUF);
  ASSERT_EQ(hs_build_e(dg, kOffer.data(), static_cast<uint32_t>(kOffer.size())), 0);
  EXPECT_EQ(bytes_of(dg), g["E"]);
  cmn_dg_free(dg);
}

// The offer goes into a 1024-byte cookie-ack only when it fits.
TEST(HandshakeLayout, CookieAckIsWrittenWithABoundCheck) {
  cmn_dg* dg = cmn_dg_alloc_raw(nullptr, 'E', HS_E_BUF);
  Bytes fits(HS_E_BUF - HS_HDR_LEN, 0x5A), too_big(HS_E_BUF - HS_HDR_LEN + 1, 0x5A);
  EXPECT_EQ(hs_build_e(dg, fits.data(), static_cast<uint32_t>(fits.size())), 0);
  EXPECT_EQ(cmn_dg_len(dg), HS_E_BUF);
  EXPECT_EQ(hs_build_e(dg, too_big.data(), static_cast<uint32_t>(too_big.size())), ENOBUFS);
  cmn_dg_free(dg);
}

class CookieStore : public ::testing::Test {
 protected:
  void SetUp() override {
    cks_init(&c, 1000);
    cks_rotate(&c, 1000);  // as a started listener does
  }
  const char* verify(uint64_t tick, const uint8_t* ck, const sockaddr_storage& from,
                     uint32_t len = HS_COOKIE_LEN) {
    return cks_vfy_cookie(&c, tick, ck, len, &from);
  }
  quib_cks c{};
  sockaddr_storage peer = sdktest::v4("10.0.0.1", 5000);
};

TEST_F(CookieStore, AgeLimitHoldsAtItsBoundary) {
  uint8_t ck[HS_COOKIE_LEN];
  cks_gen_cookie(&c, 2000, ck, &peer);
  EXPECT_EQ(cmn_get_u64(ck), c.base + 2000);
  EXPECT_EQ(cmn_get_u32(ck + 8), HS_COOKIE_LIFETIME);
  EXPECT_EQ(verify(2000, ck, peer), nullptr);
  EXPECT_EQ(verify(62000, ck, peer), nullptr);
  EXPECT_STREQ(verify(62001, ck, peer), "expired");
}

TEST_F(CookieStore, PreviousSecretServesOneRotation) {
  uint8_t ck[HS_COOKIE_LEN];
  cks_gen_cookie(&c, 50000, ck, &peer);
  cks_rotate(&c, 50010);  // the cookie is now under the previous secret
  EXPECT_EQ(verify(50020, ck, peer), nullptr);
  cks_rotate(&c, 50030);  // and now under none
  EXPECT_STREQ(verify(50040, ck, peer), "expired");
}

TEST_F(CookieStore, TamperedOrForeignCookiesAreRefusedWithTheirReason) {
  uint8_t ck[HS_COOKIE_LEN];
  cks_gen_cookie(&c, 3000, ck, &peer);
  EXPECT_STREQ(verify(3000, ck, sdktest::v4("10.0.0.1", 5001)), "bad value");
  EXPECT_STREQ(verify(3000, ck, sdktest::v4("10.0.0.2", 5000)), "bad value");
  for (int i : {0, 7, 8, 11, 12, 31}) {
    uint8_t t[HS_COOKIE_LEN];
    memcpy(t, ck, sizeof t);
    t[i] ^= 0x01;
    const char* why = verify(3000, t, peer);
    ASSERT_NE(why, nullptr) << i;
    // A changed timestamp can also make it "expired" or too early.
    if (i >= 8) {
      EXPECT_STREQ(why, "bad value") << i;
    }
  }
  EXPECT_STREQ(verify(3000, ck, peer, 31), "bad size");
  EXPECT_STREQ(verify(3000, ck, peer, 33), "bad size");
  EXPECT_STREQ(cks_vfy_cookie(&c, 3000, nullptr, 32, &peer), "bad arg");
  EXPECT_STREQ(cks_vfy_cookie(&c, 3000, ck, 32, nullptr), "bad arg");
  uint8_t early[HS_COOKIE_LEN];
  memcpy(early, ck, sizeof early);
  cmn_put_u64(early, c.base - 1);
  EXPECT_STREQ(verify(3000, early, peer), "invalid timestamp");
}

TEST_F(CookieStore, RotationDrawsAFreshSecretEachTime) {
  uint8_t first[HS_SECRET_LEN];
  memcpy(first, c.cur->secret, sizeof first);
  cks_rotate(&c, 2000);
  EXPECT_NE(memcmp(first, c.cur->secret, sizeof first), 0);
  EXPECT_EQ(memcmp(first, c.prev->secret, sizeof first), 0);
  EXPECT_EQ(c.cur->created, 2000u);
}

// ---- Packet handling on real socket records ----

class LibEnv : public ::testing::Environment {
 public:
  void SetUp() override { qio_lib_init(); }
  void TearDown() override { qio_lib_fini(); }
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new LibEnv);

class HsSock : public ::testing::Test {
 protected:
  void SetUp() override {
    s = qio_socket(AF_INET, SOCK_STREAM, 6);
    ASSERT_NE(s, nullptr);
    cmn_dg_list_init(&replies);
  }
  void TearDown() override {
    cmn_dg_list_free(&replies);
    tv_mutex_acquire(&s->mutex);
    handshake_stop(&s->hs);
    tv_mutex_release(&s->mutex);
    qio_flag_set(s, QIO_F_ENDED);
    qio_close(s);
  }
  // A received datagram from `from` (family 0: none).
  cmn_dg* rx(const Bytes& b, const sockaddr_storage& from) {
    cmn_dg* dg = cmn_dg_alloc_raw(s, 0, 1492);
    cmn_dg_put(dg, b.data(), static_cast<uint32_t>(b.size()));
    dg->addr = from;
    return dg;
  }
  std::vector<Bytes> take_replies(std::vector<sockaddr_storage>* to = nullptr) {
    std::vector<Bytes> out;
    while (cmn_dg* dg = cmn_dg_list_pop(&replies)) {
      out.push_back(bytes_of(dg));
      if (to) to->push_back(dg->addr);
      cmn_dg_free(dg);
    }
    return out;
  }
  qio_sock* s = nullptr;
  cmn_dg_list replies;
  sdktest::LogCapture logs;
};

Bytes hdr(uint8_t type, uint8_t sessid, uint8_t clen, uint32_t attempt) {
  Bytes b(HS_HDR_LEN);
  hs_put_hdr(b.data(), type, sessid, clen, attempt);
  return b;
}

TEST_F(HsSock, ListenerAnswersInitStatelesslyAndChecksTheEcho) {
  tv_mutex_acquire(&s->mutex);
  const sockaddr_storage client = sdktest::v4("127.0.0.1", 40001);
  cmn_dg* init = rx(hdr('B', 0x33, 0, 0), client);
  EXPECT_FALSE(handshake_listener_handle_pkt(&s->hs, &replies, init));
  cmn_dg_free(init);
  std::vector<sockaddr_storage> to;
  auto out = take_replies(&to);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].size(), 40u);
  EXPECT_EQ(out[0][0], 'C');
  EXPECT_EQ(out[0][1], 0x33);
  EXPECT_EQ(out[0][2], 32);
  EXPECT_EQ(tv_sockaddr_cmp(&to[0], &client), 0);
  EXPECT_EQ(s->hs.state, HS_IDLE);  // nothing stored

  Bytes echo = hdr('D', 0, 32, 0);
  echo.insert(echo.end(), out[0].begin() + 8, out[0].end());
  echo.insert(echo.end(), kProposal.begin(), kProposal.end());
  cmn_dg* d = rx(echo, client);
  EXPECT_TRUE(handshake_listener_handle_pkt(&s->hs, &replies, d));
  cmn_dg_free(d);
  EXPECT_TRUE(logs.has("handshake accepted cookie-echo (sessid=0)", 5));

  d = rx(echo, sdktest::v4("127.0.0.1", 40002));  // replayed from elsewhere
  EXPECT_FALSE(handshake_listener_handle_pkt(&s->hs, &replies, d));
  cmn_dg_free(d);
  EXPECT_TRUE(logs.has("handshake rejected cookie-echo [bad value] (sessid=0)", 5));

  Bytes short_echo(echo.begin(), echo.begin() + 8 + 20);
  d = rx(short_echo, client);
  EXPECT_FALSE(handshake_listener_handle_pkt(&s->hs, &replies, d));
  cmn_dg_free(d);
  EXPECT_TRUE(logs.has("[malformed]", 5));

  for (uint8_t bad : {31, 33}) {
    Bytes e = echo;
    e[2] = bad;
    d = rx(e, client);
    EXPECT_FALSE(handshake_listener_handle_pkt(&s->hs, &replies, d));
    cmn_dg_free(d);
  }
  EXPECT_EQ(logs.count("[bad size]", 5), 2);
  EXPECT_TRUE(take_replies().empty());  // rejected echoes get no answer
  tv_mutex_release(&s->mutex);
}

// Only a listener uses the cookie store: a session's socket draws no secret,
// and a store without one refuses every cookie, also one made under the
// all-zero key its slots hold; starting to listen draws both slots.
TEST_F(HsSock, CookieSecretIsDrawnWhenListeningStarts) {
  tv_mutex_acquire(&s->mutex);
  EXPECT_EQ(s->hs.cks.cur, nullptr);
  const sockaddr_storage client = sdktest::v4("127.0.0.1", 40040);
  quib_cks zero = golden_store();
  memset(zero.slot[0].secret, 0, HS_SECRET_LEN);
  zero.slot[0].created = 0;
  zero.base = 0;
  uint8_t forged[HS_COOKIE_LEN];
  cks_gen_cookie(&zero, 10, forged, &client);
  EXPECT_STREQ(cks_vfy_cookie(&s->hs.cks, 10, forged, HS_COOKIE_LEN, &client), "bad arg");
  handshake_server_start(&s->hs);
  ASSERT_NE(s->hs.cks.cur, nullptr);
  ASSERT_NE(s->hs.cks.prev, nullptr);
  const uint8_t none[HS_SECRET_LEN] = {};
  EXPECT_NE(memcmp(s->hs.cks.cur->secret, none, HS_SECRET_LEN), 0);
  EXPECT_NE(memcmp(s->hs.cks.prev->secret, none, HS_SECRET_LEN), 0);
  EXPECT_NE(memcmp(s->hs.cks.cur->secret, s->hs.cks.prev->secret, HS_SECRET_LEN), 0);
  EXPECT_NE(cks_vfy_cookie(&s->hs.cks, mgr_tick(s->mgr), forged, HS_COOKIE_LEN, &client), nullptr);
  tv_mutex_release(&s->mutex);
}

// A client takes init-ack and cookie-ack only from the address it
// connects to, and a second init-ack once it has echoed.
TEST_F(HsSock, ClientTakesRepliesOnlyFromItsServer) {
  tv_mutex_acquire(&s->mutex);
  const sockaddr_storage server = sdktest::v4("127.0.0.1", 40010), other = sdktest::v4("127.0.0.1", 40011);
  s->dest = server;
  s->hs.state = HS_INIT_SENT;
  Bytes ack = hdr('C', 0, 32, 0);
  ack.resize(40, 0xAB);

  cmn_dg* c = rx(ack, other);
  EXPECT_TRUE(handshake_handle_pkt(&s->hs, &replies, c));
  cmn_dg_free(c);
  EXPECT_EQ(s->hs.state, HS_INIT_SENT);
  EXPECT_EQ(s->hs.wrong_source, 1u);
  EXPECT_TRUE(take_replies().empty());

  c = rx(Bytes(ack.begin(), ack.begin() + 30), server);  // cut short
  EXPECT_TRUE(handshake_handle_pkt(&s->hs, &replies, c));
  cmn_dg_free(c);
  EXPECT_EQ(s->hs.state, HS_INIT_SENT);

  c = rx(ack, server);
  EXPECT_TRUE(handshake_handle_pkt(&s->hs, &replies, c));
  cmn_dg_free(c);
  EXPECT_EQ(s->hs.state, HS_ECHO_SENT);
  std::vector<sockaddr_storage> to;
  auto out = take_replies(&to);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][0], 'D');
  EXPECT_EQ(out[0][2], 32);
  EXPECT_EQ(cmn_get_u32(out[0].data() + 4), 0u);  // first attempt
  EXPECT_EQ(Bytes(out[0].begin() + 8, out[0].begin() + 40), Bytes(ack.begin() + 8, ack.end()));
  EXPECT_GT(out[0].size(), 40u);  // the proposal follows
  EXPECT_EQ(tv_sockaddr_cmp(&to[0], &server), 0);

  c = rx(ack, server);  // a second init-ack is ignored
  EXPECT_TRUE(handshake_handle_pkt(&s->hs, &replies, c));
  cmn_dg_free(c);
  EXPECT_TRUE(take_replies().empty());

  cmn_dg* e = rx(hdr('E', 0, 0, 0), other);
  EXPECT_TRUE(handshake_handle_pkt(&s->hs, &replies, e));
  cmn_dg_free(e);
  EXPECT_EQ(s->hs.state, HS_ECHO_SENT);
  EXPECT_EQ(s->hs.wrong_source, 2u);
  EXPECT_EQ(s->pp_counters.other, 2u);

  e = rx(hdr('E', 0, 0, 0), server);
  EXPECT_TRUE(handshake_handle_pkt(&s->hs, &replies, e));
  cmn_dg_free(e);
  EXPECT_EQ(s->hs.state, HS_ESTABLISHED);
  EXPECT_EQ(s->hs.cookie, nullptr);

  // A duplicate cookie-ack changes nothing here (the dispatcher restarts
  // probing on it).
  e = rx(hdr('E', 0, 0, 0), server);
  EXPECT_TRUE(handshake_handle_pkt(&s->hs, &replies, e));
  cmn_dg_free(e);
  EXPECT_EQ(s->hs.state, HS_ESTABLISHED);
  EXPECT_TRUE(take_replies().empty());
  tv_mutex_release(&s->mutex);
}

// The cookie-echo's resend is due one retry interval after the echo went
// out, wherever the init's resend stood: a slow init-ack must not have its
// echo resent before an answer could be back.
TEST_F(HsSock, EchoResendIsARetryIntervalAfterTheEcho) {
  tv_mutex_acquire(&s->mutex);
  const sockaddr_storage server = sdktest::v4("127.0.0.1", 40030);
  s->dest = server;
  s->hs.state = HS_INIT_SENT;
  const uint64_t t0 = mgr_tick(s->mgr);
  s->hs.deadline = t0 + 30000;
  s->hs.retry_ms = HS_RETRY_FIRST + HS_RETRY_STEP;
  qio_timer_add(s->mgr, &s->hs.retry_timer, t0 + 20000);
  Bytes ack = hdr('C', 0, 32, 0);
  ack.resize(40, 0xCD);
  cmn_dg* c = rx(ack, server);
  EXPECT_TRUE(handshake_handle_pkt(&s->hs, &replies, c));
  cmn_dg_free(c);
  const uint64_t due = s->hs.retry_timer.node.expiry;
  EXPECT_EQ(s->hs.state, HS_ECHO_SENT);
  ASSERT_EQ(take_replies().size(), 1u);
  EXPECT_GE(due, t0 + HS_RETRY_FIRST);
  EXPECT_LE(due, mgr_tick(s->mgr) + HS_RETRY_FIRST);
  EXPECT_EQ(s->hs.retry_ms, HS_RETRY_FIRST + HS_RETRY_STEP);  // the series goes on from there
  s->hs.state = HS_ESTABLISHED;  // a timer already taken off the wheel sends nothing
  tv_mutex_release(&s->mutex);
}

// The send pass takes its due timers off the wheel before it runs any: an
// init-ack handled between the take and the run (the receive thread)
// sends the echo, and the taken run must not send it again at the same
// moment. The resend follows a retry interval later.
TEST(HandshakeClient, InitAckBetweenTakeAndRunOfTheRetrySendsOneEcho) {
  qio_mgr* m = qio_mgr_create();  // not started: this thread runs the passes
  ASSERT_NE(m, nullptr);
  QIO_SOCKET s = qio_create_socket(m);
  ASSERT_NE(s, QIO_INVALID_SOCKET);
  const sockaddr_storage server = sdktest::v4("127.0.0.1", 40050);
  cmn_dg_list replies;
  cmn_dg_list_init(&replies);
  std::string sent;  // type letters, in the order they were queued
  auto note = [&](const cmn_dg* dg) { sent += static_cast<char>(dg->start[0]); };
  auto take_queued = [&] { sdktest::take_queued(m, note); };
  auto run_pass = [&](uint64_t tick) { sdktest::send_pass(m, tick, note); };
  const uint64_t t0 = mgr_tick(m);
  tv_mutex_acquire(&s->mutex);
  s->dest = server;
  handshake_client_start(&s->hs, 30000);
  tv_mutex_release(&s->mutex);
  run_pass(t0);
  ASSERT_EQ(sent, "B");

  // The init's resend is taken at t0 + 100; the init-ack comes in before
  // it runs.
  const uint64_t t1 = t0 + HS_RETRY_FIRST;
  __atomic_store_n(&m->cycle_tick, t1, __ATOMIC_RELEASE);
  qio_timer* taken[4];
  ASSERT_EQ(mgr_timers_take_due(m, t1, taken, 4), 1u);
  ASSERT_EQ(taken[0], &s->hs.retry_timer);
  Bytes ack = hdr('C', 0, 32, 0);
  ack.resize(40, 0xEF);
  cmn_dg* c = cmn_dg_alloc_raw(s, 0, 1492);
  cmn_dg_put(c, ack.data(), static_cast<uint32_t>(ack.size()));
  c->addr = server;
  tv_mutex_acquire(&s->mutex);
  EXPECT_TRUE(handshake_handle_pkt(&s->hs, &replies, c));
  tv_mutex_release(&s->mutex);
  cmn_dg_free(c);
  EXPECT_EQ(s->hs.state, HS_ECHO_SENT);
  mgr_queue_replies(m, &replies);
  mgr_run_timer(m, taken[0], &replies);
  take_queued();
  EXPECT_EQ(sent, "BD") << "echoes at t0+100: " << s->hs.echo_attempts;

  run_pass(t1 + HS_RETRY_FIRST - 1);
  EXPECT_EQ(sent, "BD");
  run_pass(t1 + HS_RETRY_FIRST);
  EXPECT_EQ(sent, "BDD");  // the echo's resend

  tv_mutex_acquire(&s->mutex);
  handshake_stop(&s->hs);
  tv_mutex_release(&s->mutex);
  tv_mutex_acquire(&m->ref_mutex);
  EXPECT_EQ(s->refs, 0);
  tv_mutex_release(&m->ref_mutex);
  qio_dispose(&s);
  qio_mgr_dispose(&m);
}

// A server session answers a cookie-echo with its offer, and again when
// the echo repeats (the client lost the cookie-ack).
TEST_F(HsSock, ServerSessionAnswersEveryEchoWithItsOffer) {
  ASSERT_EQ(dg_setup_connector(&s->err, &s->dg, AF_INET, 0, 1 << 20, 0, 1 << 20), 0);
  tv_mutex_acquire(&s->mutex);
  qio_flag_set(s, QIO_F_SERVER);
  const sockaddr_storage client = sdktest::v4("127.0.0.1", 40020);
  Bytes echo = hdr('D', 0, 0, 0);
  echo.insert(echo.end(), kProposal.begin(), kProposal.end());
  for (int i = 0; i < 2; i++) {
    cmn_dg* d = rx(echo, client);
    EXPECT_TRUE(handshake_handle_pkt(&s->hs, &replies, d));
    cmn_dg_free(d);
    EXPECT_EQ(s->hs.state, HS_ESTABLISHED);
    std::vector<sockaddr_storage> to;
    auto out = take_replies(&to);
    ASSERT_EQ(out.size(), 1u) << i;
    EXPECT_EQ(out[0][0], 'E');
    EXPECT_GT(out[0].size(), 8u);
    EXPECT_LE(out[0].size(), HS_E_BUF);
    EXPECT_EQ(tv_sockaddr_cmp(&to[0], &client), 0);
  }
  // A client still waiting does not take a cookie-echo.
  s->hs.state = HS_ECHO_SENT;
  s->hs.retry_ms = 2100;
  cmn_dg* d = rx(echo, client);
  EXPECT_FALSE(handshake_handle_pkt(&s->hs, &replies, d));
  cmn_dg_free(d);
  EXPECT_EQ(s->hs.retry_ms, HS_RETRY_FIRST);
  s->hs.state = HS_ESTABLISHED;
  tv_mutex_release(&s->mutex);
  dg_close(&s->dg);
}

// A server session's repeated cookie echo through dispatch: during the
// set-up it is answered again and restarts the probing's deadline (the
// client lost the cookie-ack); once the close exchange has begun (an
// accepted session whose client is gone, say) it starts nothing: no
// cookie-ack, the probing's deadline and the handshake stay as they are.
// The close exchange leaves the handshake idle, where an echo used to be
// taken for a first one. On a manager whose threads are not started, so
// that the probing's timer stays on the wheel.
TEST(HandshakeServer, ARepeatedEchoRestartsProbingOnlyBeforeTheClose) {
  const struct {
    const char* what;
    bool closing;
  } cases[] = {{"during the set-up", false}, {"close exchange begun", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    qio_mgr* m = qio_mgr_create();
    ASSERT_NE(m, nullptr);
    QIO_SOCKET s = qio_create_socket(m);
    ASSERT_NE(s, QIO_INVALID_SOCKET);
    // The offer names the local address.
    ASSERT_EQ(dg_setup_connector(&s->err, &s->dg, AF_INET, 0, 1 << 20, 0, 1 << 20), 0);
    cmn_dg_list replies;
    cmn_dg_list_init(&replies);
    const sockaddr_storage client = sdktest::v4("127.0.0.1", 40060);
    Bytes echo = hdr('D', 0, 0, 0);
    echo.insert(echo.end(), kProposal.begin(), kProposal.end());
    auto feed = [&] {
      cmn_dg* d = cmn_dg_alloc_raw(s, 0, 1492);
      cmn_dg_put(d, echo.data(), static_cast<uint32_t>(echo.size()));
      d->addr = client;
      EXPECT_EQ(qio_handle_pkt(s, &replies, d), nullptr);
    };
    auto acks = [&] {
      size_t n = 0;
      while (cmn_dg* dg = cmn_dg_list_pop(&replies)) {
        n += dg->start[0] == 'E';
        cmn_dg_free(dg);
      }
      return n;
    };
    tv_mutex_acquire(&s->mutex);
    qio_flag_set(s, QIO_F_SERVER);
    feed();
    EXPECT_EQ(acks(), 1u);
    EXPECT_EQ(s->hs.state, HS_ESTABLISHED);
    EXPECT_TRUE(s->connini.state & CONNINI_F_RUNNING);
    if (k.closing) _shutdown_start(s);
    const uint64_t deadline = s->connini.deadline;
    const uint32_t hs_state = s->hs.state;
    // The deadline counts in whole ticks from the clock.
    const uint64_t t0 = tv_time_tick();
    while (tv_time_tick() < t0 + 2) usleep(500);
    feed();
    if (k.closing) {
      EXPECT_EQ(acks(), 0u);
      EXPECT_EQ(s->connini.deadline, deadline) << "the probing restarted";
      EXPECT_EQ(s->hs.state, hs_state);
    } else {
      EXPECT_EQ(acks(), 1u);
      EXPECT_GT(s->connini.deadline, deadline);
    }
    qio_stop_all(s);
    tv_mutex_release(&s->mutex);
    sdktest::take_queued(m);
    qio_dispose(&s);
    qio_mgr_dispose(&m);
  }
}

TEST(HandshakeGate, BurstThenAFixedCountPerInterval) {
  quib_hs_gate g;
  hs_gate_init(&g, 3, 1000);
  struct Step {
    uint64_t tick;
    bool pass;
  } steps[] = {
      {1000, true},  {1000, true}, {1000, true},
      {1000, false},                               // the burst
      {1099, false}, {1100, true}, {1100, false},  // one per 100 ticks
      {1350, true},  {1350, true}, {1350, false},  // two earned, part of a third kept
      {1400, true},                                // ... which completes here
      {9000, true},  {9000, true}, {9000, true},
      {9000, false},  // a long pause refills no more than the burst
      {500, false},   // a tick from the past earns nothing
  };
  uint32_t held = 0;
  for (const auto& st : steps) {
    EXPECT_EQ(hs_gate_pass(&g, 3, 1, 100, st.tick), st.pass) << st.tick;
    held += st.pass ? 0 : 1;
  }
  EXPECT_EQ(g.held, held);

  // Several answers a period: 10 a tick earn 10 tokens, never past the burst.
  hs_gate_init(&g, 25, 0);
  int passed = 0;
  for (int i = 0; i < 40; ++i) passed += hs_gate_pass(&g, 25, 10, 1, 0) ? 1 : 0;
  EXPECT_EQ(passed, 25);
  for (int i = 0; i < 40; ++i) passed += hs_gate_pass(&g, 25, 10, 1, 1) ? 1 : 0;
  EXPECT_EQ(passed, 35);
  for (int i = 0; i < 40; ++i) passed += hs_gate_pass(&g, 25, 10, 1, 100) ? 1 : 0;
  EXPECT_EQ(passed, 60);
}

// Answers to packets anyone can send are bounded in rate: a flood of
// 8-byte inits from spoofed sources gets at most the burst plus ten
// init-acks a millisecond, and a session answers repeated cookie-echoes
// at most the burst plus one each 100 ms.
TEST_F(HsSock, InitAcksAndRepeatedCookieAcksAreRateLimited) {
  tv_mutex_acquire(&s->mutex);
  // No refill during the flood (the gate's arithmetic has its own test), so
  // the count does not depend on how fast this machine hands packets over.
  s->hs.init_acks.last = UINT64_MAX;
  const int kInits = HS_INIT_ACK_BURST + 500;
  for (int i = 0; i < kInits; ++i) {
    cmn_dg* init = rx(hdr('B', 0, 0, 0), sdktest::v4("10.9.8.7", static_cast<uint16_t>(1000 + i)));
    EXPECT_FALSE(handshake_listener_handle_pkt(&s->hs, &replies, init));
    cmn_dg_free(init);
  }
  size_t acks = take_replies().size();
  EXPECT_EQ(acks, HS_INIT_ACK_BURST);
  EXPECT_EQ(s->hs.init_acks.held, kInits - acks);
  EXPECT_TRUE(logs.has("handshake rate limit: 1 init packets not answered", 2));
  tv_mutex_release(&s->mutex);

  ASSERT_EQ(dg_setup_connector(&s->err, &s->dg, AF_INET, 0, 1 << 20, 0, 1 << 20), 0);
  tv_mutex_acquire(&s->mutex);
  qio_flag_set(s, QIO_F_SERVER);
  Bytes echo = hdr('D', 0, 0, 0);
  echo.insert(echo.end(), kProposal.begin(), kProposal.end());
  uint64_t t0 = mgr_tick(s->mgr);
  const int kEchoes = 50;
  for (int i = 0; i < kEchoes; ++i) {
    cmn_dg* d = rx(echo, sdktest::v4("127.0.0.1", 40030));
    EXPECT_TRUE(handshake_handle_pkt(&s->hs, &replies, d));
    cmn_dg_free(d);
    EXPECT_EQ(s->hs.state, HS_ESTABLISHED);
  }
  uint64_t elapsed = mgr_tick(s->mgr) - t0;
  acks = take_replies().size();
  EXPECT_GE(acks, HS_COOKIE_ACK_BURST);
  EXPECT_LE(acks, HS_COOKIE_ACK_BURST + (elapsed / HS_COOKIE_ACK_EVERY_MS + 1) * HS_COOKIE_ACK_COUNT);
  EXPECT_EQ(s->hs.cookie_acks.held, kEchoes - acks);
  tv_mutex_release(&s->mutex);
  dg_close(&s->dg);
}

// The kernel's receive stamp of the next 'B' on fd, ms of the real-time
// clock; nullopt when nothing (else) is queued.
std::optional<double> next_init_stamp(int fd, int flags) {
  for (;;) {
    uint8_t buf[64];
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(timespec))];
    iovec iov{buf, sizeof buf};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof ctl;
    const ssize_t n = recvmsg(fd, &mh, flags);
    if (n < 0) return std::nullopt;
    if (n != 8 || buf[0] != 'B') continue;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec ts;
      memcpy(&ts, CMSG_DATA(c), sizeof ts);
      return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
    }
  }
}

// One connect against a peer that never answers: the arrival times (ms)
// of its inits, taken from the kernel's stamps so that a sink thread
// running late on a loaded machine does not move them.
struct SilentPeerRun {
  int rc = 0, err = 0;
  double took = 0;  // ms in qio_connect
  std::vector<double> at;
};

SilentPeerRun connect_to_silent_peer() {
  SilentPeerRun run;
  int silent = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_storage a = sdktest::v4("127.0.0.1", 0);
  EXPECT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in)), 0);
  sockaddr_storage there;
  tv_sock_name(silent, &there);
  int on = 1;
  EXPECT_EQ(setsockopt(silent, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on), 0);
  QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
  EXPECT_NE(c, QIO_INVALID_SOCKET);

  std::atomic<bool> connect_returned{false};
  std::thread sink([&] {
    pollfd p{silent, POLLIN, 0};
    while (!connect_returned.load()) {
      if (poll(&p, 1, 20) <= 0) continue;
      if (auto t = next_init_stamp(silent, MSG_DONTWAIT)) run.at.push_back(*t);
    }
    while (auto t = next_init_stamp(silent, MSG_DONTWAIT)) run.at.push_back(*t);
  });
  qio_test_set_deadline_scale(1, 10);  // 3 s instead of 30 s
  const auto t0 = std::chrono::steady_clock::now();
  run.rc = qio_connect(c, reinterpret_cast<sockaddr*>(&there), sizeof(sockaddr_in));
  run.err = qio_errno();
  run.took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  qio_test_set_deadline_scale(1, 1);
  connect_returned = true;
  sink.join();
  qio_close(c);
  close(silent);
  return run;
}

// Against a peer that never answers, inits leave at 0, 100, 700, 1800 ms
// and the connect fails with ETIMEDOUT at the (shortened) deadline.
TEST(HandshakeClient, RetriesAtGrowingGapsUntilTheDeadline) {
  const double gaps[] = {100, 600, 1100};
  // An init is never early; a loaded machine can run the timer thread
  // late (115 ms seen). A run with a late init is repeated: a wrong
  // schedule is wrong every time.
  for (int attempt = 1;; attempt++) {
    SCOPED_TRACE(attempt);
    const SilentPeerRun run = connect_to_silent_peer();
    EXPECT_EQ(run.rc, -1);
    EXPECT_EQ(run.err, ETIMEDOUT);
    // Never before the deadline; a loaded machine may return it late.
    EXPECT_GE(run.took, 2900.0);
    EXPECT_LT(run.took, 5000.0);
    // 0, 100, 700, 1800; the next (3400) is past the deadline.
    ASSERT_EQ(run.at.size(), 4u);
    bool late = false;
    for (int i = 0; i < 3; i++) {
      const double gap = run.at[i + 1] - run.at[i];
      EXPECT_GT(gap, gaps[i] - 40.0) << i;
      late |= gap >= gaps[i] + 40.0;
    }
    if (!late || attempt == 3) {
      for (int i = 0; i < 3; i++) EXPECT_NEAR(run.at[i + 1] - run.at[i], gaps[i], 40.0) << i;
      break;
    }
    printf("attempt %d: an init was late (gaps %.1f %.1f %.1f ms); again\n", attempt, run.at[1] - run.at[0],
           run.at[2] - run.at[1], run.at[3] - run.at[2]);
  }
}

}  // namespace
