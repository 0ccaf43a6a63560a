// Tests of the option store, the derived settings and the proposal/offer
// negotiation between a client store and a server store.
#include "opts.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "golden.h"
#include "log_capture.h"
#include "records.h"
#include "tv_errno.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sdktest::encode;
using sdktest::v4;
constexpr uint64_t kAllOnes = ~0ULL;

// A store with RAII, optionally with a role.
class Store {
 public:
  explicit Store(int role = 0, const char* prefix = "1:") {
    opts_init(&o, nullptr, prefix);
    if (role) {
      EXPECT_EQ(set32(QIO_OPT_ROLE, role), 0);
    }
  }
  ~Store() { opts_fini(&o); }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  int set32(int id, int32_t v, quib_error_ctx* ctx = nullptr) { return opts_set(ctx, &o, id, &v, 4); }
  int set64(int id, uint64_t v) { return opts_set(nullptr, &o, id, &v, 8); }
  int set_text(int id, const std::string& s) {
    return opts_set(nullptr, &o, id, s.data(), int32_t(s.size()));
  }
  int set_bytes(int id, const Bytes& b, quib_error_ctx* ctx = nullptr) {
    return opts_set(ctx, &o, id, b.data(), int32_t(b.size()));
  }
  int get32(int id, uint32_t* v) {
    int32_t len = 4;
    return opts_get(&o, id, v, &len);
  }

  quib_opts o;
};

const sockaddr* sa(const sockaddr_storage& s) { return reinterpret_cast<const sockaddr*>(&s); }

std::string to_hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// A peer record built by hand, encoded in format 0.
struct Record {
  Record() { EXPECT_EQ(quib_tlv_create(&t, nullptr, nullptr, 0), 0); }
  ~Record() { quib_tlv_dispose(&t); }
  Bytes bytes() { return encode(t); }
  quib_tlv* t = nullptr;
};

constexpr const char* kUuid = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";

TEST(OptsSet, ValuesRangesAndLines) {
  sdktest::LogCapture log;
  struct Case {
    int id;
    int32_t value;
    int rc;
    const char* line;  // expected line, or null for "no setopt line"
    int level;
  } cases[] = {
      {QIO_OPT_DGRAM_SIZE, 295, EINVAL, "1:setopt rejected dgram-size:295 < MIN:296", 1},
      {QIO_OPT_DGRAM_SIZE, 10001, EINVAL, "1:setopt rejected dgram-size:10001 > MAX:10000", 1},
      {QIO_OPT_DGRAM_SIZE, 296, 0, nullptr, 0},
      {QIO_OPT_DGRAM_SIZE, 10000, 0, nullptr, 0},
      {QIO_OPT_CIPHER, 4, EINVAL, "1:setopt rejected cipher:4", 1},
      {QIO_OPT_CIPHER, 3, 0, "1:setopt cipher:aes-256", 4},
      {QIO_OPT_BIND_PORT, 0, EINVAL, "1:setopt rejected port:0", 1},
      {QIO_OPT_BIND_PORT, 65536, EINVAL, "1:setopt rejected port:65536", 1},
      {QIO_OPT_BIND_PORT, 4000, 0, "1:setopt bind_port:4000", 4},
      {QIO_OPT_RATE_POLICY, 1, EINVAL, "1:setopt rejected rate-policy:1", 1},
      {QIO_OPT_RATE_POLICY, 2, EINVAL, "1:setopt rejected rate-policy:2", 1},
      {QIO_OPT_RATE_RTT_PREDICTOR, 6, EINVAL, "1:setopt rejected rate-rtt_predictor:6", 1},
      {QIO_OPT_RATE_RTT_PREDICTOR, 4, 0, "1:setopt rate-rtt_predictor:bezier", 4},
      {QIO_OPT_BWMEAS, 3, EINVAL, "1:setopt rejected bwmeas:3", 1},
      {QIO_OPT_BWMEAS, 2, 0, "1:setopt bwmeas:recv", 1},
      {QIO_OPT_PROBE_RATE, 0, EINVAL, "1:setopt rejected probe rate:0kbps", 1},
      {QIO_OPT_PROBE_RATE, 250, 0, "1:setopt probe_rate:250kbps", 4},
      {QIO_OPT_PORT_RANGE, -1, EINVAL, "1:setopt rejected port range < 0:-1", 1},
      {QIO_OPT_PORT_RANGE, 10001, EINVAL, "1:setopt rejected port range > MAX=10000:10001", 1},
      {QIO_OPT_PORT_RANGE, 10000, 0, "1:setopt port_range:10000", 4},
      {QIO_OPT_LOG_STATS_INTERVAL, 0, EINVAL, "1:setopt rejected log stats interval:0", 1},
      {QIO_OPT_LOG_STATS_INTERVAL, 3601, EINVAL, "1:setopt rejected log stats interval:3601", 1},
      {QIO_OPT_LOG_STATS_INTERVAL, 60, 0, "1:setopt log_stats_interval:60", 4},
      {QIO_OPT_ROLE, 3, EINVAL, "1:setopt rejected role \"3\"", 1},
      {QIO_OPT_BINFMT, 2, EINVAL, "1:setopt rejected binfmt \"2\"", 1},
      {QIO_OPT_BINFMT, 1, 0, "1:setopt binfmt:base64url(1)", 4},
      {QIO_OPT_DELAY, -1, EINVAL, "1:setopt rejected delay:-1 valid range(0<=delay<=2000)", 1},
      {QIO_OPT_DELAY, 2001, EINVAL, "1:setopt rejected delay:2001 valid range", 1},
      {QIO_OPT_DELAY, 2000, 0, "1:setopt delay:2000", 4},
      {QIO_OPT_RX_LOSS, 100, EINVAL, "1:setopt rejected rx loss:100", 1},
      {QIO_OPT_RX_LOSS, 99, 0, "1:setopt rx_loss:99%", 4},
      {QIO_OPT_TX_LOSS, -5, EINVAL, "1:setopt rejected tx loss:-5", 1},
      {QIO_OPT_RATE, 1, EUNIMPL, nullptr, 0},
      {17, 1, EUNIMPL, nullptr, 0},
      {2, 1, EINVAL, nullptr, 0},
      {QIO_OPT_RATE_CURRENT, 1, EINVAL, nullptr, 0},
      {QIO_OPT_STATS, 1, EINVAL, nullptr, 0},
      {QIO_OPT_MAX + 1, 1, EINVAL, nullptr, 0},
      {-3, 1, EINVAL, nullptr, 0},
  };
  for (const auto& c : cases) {
    Store s;
    log.clear();
    EXPECT_EQ(s.set32(c.id, c.value), c.rc) << c.id << "=" << c.value;
    if (c.line) {
      EXPECT_TRUE(log.has(c.line, c.level)) << c.id << "=" << c.value << "\n" << log.all();
    } else {
      EXPECT_EQ(log.count("setopt"), 0) << log.all();
    }
    EXPECT_EQ(opts_isset(&s.o, c.id), c.rc == 0) << c.id;
    if (c.rc != 0) {
      EXPECT_EQ(s.o.set_mask, 0u);
    }
  }
}

TEST(OptsSet, RatePolicyPairsAndReadBack) {
  Store s;
  uint32_t v = 99;
  ASSERT_EQ(s.set32(QIO_OPT_RATE_POLICY, QIO_EFF_LOW), 0);
  EXPECT_EQ(s.o.rate.policy, RC_POLICY_LOW);
  EXPECT_EQ(s.o.rate.priority, 2u);
  EXPECT_EQ(s.get32(QIO_OPT_RATE_POLICY, &v), 0);
  EXPECT_EQ(v, 5u);

  Store h;
  ASSERT_EQ(h.set32(QIO_OPT_RATE_POLICY, QIO_EFF_HIGH), 0);
  EXPECT_EQ(h.o.rate.policy, RC_POLICY_ADAPTIVE);
  EXPECT_EQ(h.o.rate.priority, 1u);
  ASSERT_EQ(h.set32(QIO_OPT_RATE_POLICY, QIO_EFF_FIXED), 0);
  EXPECT_EQ(h.o.rate.policy, RC_POLICY_FIXED);
  EXPECT_EQ(h.o.rate.priority, 2u);
  EXPECT_EQ(h.get32(QIO_OPT_RATE_POLICY, &v), 0);
  EXPECT_EQ(v, 0u);

  EXPECT_STREQ(quib_eff_policy2str(3), "high");
  EXPECT_STREQ(quib_eff_policy2str(2), "unknown");
  EXPECT_EQ(policy_effective(RC_POLICY_ADAPTIVE, 7), 4u);
}

TEST(OptsSet, PredictorZeroUnsets) {
  sdktest::LogCapture log;
  Store s;
  ASSERT_EQ(s.set32(QIO_OPT_RATE_RTT_PREDICTOR, 2), 0);
  EXPECT_TRUE(opts_isset(&s.o, QIO_OPT_RATE_RTT_PREDICTOR));
  ASSERT_EQ(s.set32(QIO_OPT_RATE_RTT_PREDICTOR, 0), 0);
  EXPECT_TRUE(log.has("1:setopt rate-rtt_predictor:unset"));
  uint32_t v;
  EXPECT_EQ(s.get32(QIO_OPT_RATE_RTT_PREDICTOR, &v), ENOENT);
}

TEST(OptsSet, BadArgumentsAndShortValues) {
  sdktest::LogCapture log;
  Store s;
  int32_t v = 1;
  EXPECT_EQ(opts_set(nullptr, &s.o, QIO_OPT_CIPHER, nullptr, 4), EINVAL);
  EXPECT_EQ(opts_set(nullptr, &s.o, QIO_OPT_CIPHER, &v, 0), EINVAL);
  EXPECT_TRUE(log.has("1:setopt bad argument", 1));
  // A numeric value shorter than its width is refused, not read past.
  uint8_t one = 1;
  EXPECT_EQ(opts_set(nullptr, &s.o, QIO_OPT_CIPHER, &one, 1), EINVAL);
  EXPECT_EQ(opts_set(nullptr, &s.o, QIO_OPT_RATE_TARGET, &v, 4), EINVAL);
  EXPECT_EQ(s.o.set_mask, 0u);
  EXPECT_EQ(s.set64(QIO_OPT_RATE_TARGET, 123456789012ULL), 0);
  uint64_t t = 0;
  int32_t len = 7;
  EXPECT_EQ(opts_get(&s.o, QIO_OPT_RATE_TARGET, &t, &len), EINVAL);
  len = 8;
  EXPECT_EQ(opts_get(&s.o, QIO_OPT_RATE_TARGET, &t, &len), 0);
  EXPECT_EQ(t, 123456789012ULL);
}

TEST(OptsSet, TextsAndSizedValues) {
  sdktest::LogCapture log;
  Store s;
  ASSERT_EQ(s.set_text(QIO_OPT_BINDADDR, "10.1.2.3"), 0);
  EXPECT_TRUE(log.has("1:setopt bindaddr:10.1.2.3"));
  char buf[16];
  int32_t len = 8;  // exactly the text, no room for the NUL
  EXPECT_EQ(opts_get(&s.o, QIO_OPT_BINDADDR, buf, &len), EBUFFER);
  len = 9;
  EXPECT_EQ(opts_get(&s.o, QIO_OPT_BINDADDR, buf, &len), 0);
  EXPECT_EQ(len, 9);
  EXPECT_STREQ(buf, "10.1.2.3");
  ASSERT_EQ(s.set_text(QIO_OPT_BINDADDR, "::1"), 0);
  EXPECT_STREQ(s.o.bindaddr, "::1");

  // The DTLS key text never reaches a log.
  log.clear();
  const std::string pem = "-----BEGIN PRIVATE KEY-----MIIsecret";
  ASSERT_EQ(s.set_text(QIO_OPT_DTLS_KEY, pem), 0);
  EXPECT_TRUE(log.has("1:setopt dtls.key:<redacted, 36 bytes>")) << log.all();
  EXPECT_EQ(log.all().find("MIIsecret"), std::string::npos);
  // A certificate or chain with its key in the same text is redacted too; a plain one is shown.
  const std::string combined = "-----BEGIN CERTIFICATE-----MIIcert\n" + pem;
  ASSERT_EQ(s.set_text(QIO_OPT_DTLS_CERTIFICATE, combined), 0);
  ASSERT_EQ(s.set_text(QIO_OPT_DTLS_CERT_CHAIN, combined), 0);
  EXPECT_TRUE(log.has("1:setopt dtls_certificate:<redacted, 71 bytes>")) << log.all();
  EXPECT_TRUE(log.has("1:setopt dtls.cert_chain:<redacted, 71 bytes>")) << log.all();
  EXPECT_EQ(log.all().find("MIIsecret"), std::string::npos);
  ASSERT_EQ(s.set_text(QIO_OPT_DTLS_CERTIFICATE, "/etc/cert.pem"), 0);
  EXPECT_TRUE(log.has("1:setopt dtls_certificate:/etc/cert.pem"));
  ASSERT_EQ(s.set_text(QIO_OPT_DTLS_CA, "/etc/ca.pem"), 0);
  EXPECT_TRUE(log.has("1:setopt dtls.ca:/etc/ca.pem"));
  char ca[6];
  len = sizeof ca;
  EXPECT_EQ(opts_get(&s.o, QIO_OPT_DTLS_CA, ca, &len), EBUFFER);
  EXPECT_STREQ(ca, "/etc/");

  // Sized values.
  quibio_conf conf;
  quibio_conf_init(&conf);
  conf.server_port = 4001;
  char addr[] = "192.0.2.1";
  conf.bindaddr = addr;
  EXPECT_EQ(opts_set(nullptr, &s.o, QIO_OPT_CONF, &conf, sizeof conf - 1), EINVAL);
  EXPECT_TRUE(log.has("setopt rejected conf (wrong size, expect="));
  ASSERT_EQ(opts_set(nullptr, &s.o, QIO_OPT_CONF, &conf, sizeof conf), 0);
  EXPECT_EQ(s.o.conf.server_port, 4001);
  EXPECT_NE(s.o.conf.bindaddr, addr);
  EXPECT_STREQ(s.o.conf.bindaddr, "192.0.2.1");
  int32_t dummy = 0;
  len = 4;
  EXPECT_EQ(opts_get(&s.o, QIO_OPT_CONF, &dummy, &len), EINVAL);

  void* vios[3] = {};
  EXPECT_EQ(opts_set(nullptr, &s.o, QIO_OPT_VIOS, vios, 24), EINVAL);
  EXPECT_TRUE(log.has("setopt rejected vios (wrong size expected=16, TAG(opts), got=24)"));
  EXPECT_EQ(opts_set(nullptr, &s.o, QIO_OPT_VIOS, vios, 16), 0);

  const uint8_t fps[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(opts_set(nullptr, &s.o, QIO_OPT_FILE_PASS_STRENGTH, fps, 4), EINVAL);
  EXPECT_EQ(opts_set(nullptr, &s.o, QIO_OPT_FILE_PASS_STRENGTH, fps, 5), 0);
  uint8_t back[5];
  len = 4;
  EXPECT_EQ(opts_get(&s.o, QIO_OPT_FILE_PASS_STRENGTH, back, &len), EINVAL);
  len = 5;
  EXPECT_EQ(opts_get(&s.o, QIO_OPT_FILE_PASS_STRENGTH, back, &len), 0);
  EXPECT_EQ(memcmp(back, fps, 5), 0);
}

TEST(OptsSet, UuidOption) {
  sdktest::LogCapture log;
  Store s;
  EXPECT_EQ(s.set_text(QIO_OPT_UUID, "not-a-uuid"), EINVAL);
  EXPECT_TRUE(log.has("setopt rejected uuid:\"not-a-uuid\"", 1));
  EXPECT_EQ(s.set_text(QIO_OPT_UUID, "6ba7b810"), ERANGE);
  // Longer than the field: refused like an unparsable text.
  EXPECT_EQ(s.set_text(QIO_OPT_UUID, std::string(kUuid) + "0000"), EINVAL);
  EXPECT_EQ(s.o.uuid[0], '\0');
  ASSERT_EQ(s.set_text(QIO_OPT_UUID, kUuid), 0);
  EXPECT_STREQ(s.o.uuid, kUuid);

  char buf[64];
  int32_t len = 0;
  EXPECT_EQ(opts_get(&s.o, QIO_OPT_UUID, buf, &len), 0);
  EXPECT_EQ(len, 0);
  len = sizeof buf;
  EXPECT_EQ(opts_get(&s.o, QIO_OPT_UUID, buf, &len), 0);
  EXPECT_EQ(len, 36);
  EXPECT_STREQ(buf, kUuid);
}

TEST(OptsGet, UnsetAndUnreadable) {
  Store s;
  uint32_t v;
  EXPECT_EQ(s.get32(QIO_OPT_CIPHER, &v), ENOENT);
  EXPECT_EQ(s.get32(0, &v), ENOENT);
  EXPECT_EQ(s.get32(QIO_OPT_STATS, &v), ENOENT);
  EXPECT_EQ(s.get32(QIO_OPT_MAX + 1, &v), EINVAL);
  ASSERT_EQ(s.set32(QIO_OPT_BWMEAS, 1), 0);
  EXPECT_EQ(s.get32(QIO_OPT_BWMEAS, &v), EUNIMPL);
  ASSERT_EQ(s.set32(QIO_OPT_LOG_STATS_INTERVAL, 5), 0);
  EXPECT_EQ(s.get32(QIO_OPT_LOG_STATS_INTERVAL, &v), EINVAL);
  ASSERT_EQ(s.set32(QIO_OPT_PORT_REUSE, 7), 0);
  EXPECT_EQ(s.get32(QIO_OPT_PORT_REUSE, &v), 0);
  EXPECT_EQ(v, 1u);
  int32_t len = 3;
  EXPECT_EQ(opts_get(&s.o, QIO_OPT_PORT_REUSE, &v, &len), EINVAL);
}

TEST(OptsStore, CloneCopiesOptionsAndTexts) {
  Store mgr(QIO_ROLE_SERVER, "MGR");
  ASSERT_EQ(mgr.set_text(QIO_OPT_DTLS_CERTIFICATE, "/c.pem"), 0);
  ASSERT_EQ(mgr.set32(QIO_OPT_DGRAM_SIZE, 9000), 0);
  quib_opts child;
  opts_init(&child, &mgr.o, "2:");
  EXPECT_STREQ(child.prefix, "2:");
  EXPECT_EQ(child.set_mask, mgr.o.set_mask);
  EXPECT_EQ(child.dgram_sz, 9000u);
  EXPECT_EQ(opts_role(&child), uint32_t(QIO_ROLE_SERVER));
  ASSERT_NE(child.dtls_certificate, nullptr);
  EXPECT_NE(child.dtls_certificate, mgr.o.dtls_certificate);
  EXPECT_STREQ(child.dtls_certificate, "/c.pem");
  opts_fini(&child);
  EXPECT_EQ(child.dtls_certificate, nullptr);
  EXPECT_STREQ(mgr.o.dtls_certificate, "/c.pem");

  quib_opts* heap = opts_create();
  ASSERT_NE(heap, nullptr);
  EXPECT_EQ(heap->rate.policy, RC_POLICY_UNSET);
  EXPECT_EQ(heap->conf.server_port, 33001);
  EXPECT_EQ(opts_role(heap), uint32_t(QIO_ROLE_CLIENT));
  opts_dispose(&heap);
  EXPECT_EQ(heap, nullptr);
  opts_dispose(&heap);
}

// The host name a DTLS client verifies: a text like the other DTLS texts,
// cloned with the store, never empty (that would silently mean "no check").
TEST(OptsSet, DtlsVerifyHost) {
  sdktest::LogCapture log;
  Store s;
  uint32_t v;
  EXPECT_EQ(s.get32(QIO_OPT_DTLS_VERIFY_HOST, &v), ENOENT);
  EXPECT_EQ(opts_dtls_verify_host(&s.o), nullptr);
  EXPECT_EQ(opts_set(nullptr, &s.o, QIO_OPT_DTLS_VERIFY_HOST, "\0x", 2), EINVAL);
  EXPECT_TRUE(log.has("1:setopt rejected dtls.verify_host: empty", 1)) << log.all();
  EXPECT_FALSE(opts_isset(&s.o, QIO_OPT_DTLS_VERIFY_HOST));

  // No terminator needed; the length bounds the copy.
  ASSERT_EQ(opts_set(nullptr, &s.o, QIO_OPT_DTLS_VERIFY_HOST, "gw.example.netXXX", 14), 0);
  EXPECT_TRUE(log.has("1:setopt dtls.verify_host:gw.example.net", 4)) << log.all();
  EXPECT_STREQ(opts_dtls_verify_host(&s.o), "gw.example.net");
  char buf[32];
  int32_t len = sizeof buf;
  ASSERT_EQ(opts_get(&s.o, QIO_OPT_DTLS_VERIFY_HOST, buf, &len), 0);
  EXPECT_STREQ(buf, "gw.example.net");
  ASSERT_EQ(s.set_text(QIO_OPT_DTLS_VERIFY_HOST, "192.0.2.7"), 0);
  EXPECT_STREQ(opts_dtls_verify_host(&s.o), "192.0.2.7");

  quib_opts copy;
  opts_init(&copy, &s.o, "2:");
  ASSERT_NE(copy.dtls_verify_host, nullptr);
  EXPECT_NE(copy.dtls_verify_host, s.o.dtls_verify_host);
  EXPECT_STREQ(copy.dtls_verify_host, "192.0.2.7");
  opts_fini(&copy);
  EXPECT_EQ(copy.dtls_verify_host, nullptr);

  // Frozen with the rest once the proposal exists.
  ASSERT_NE(opts_proposal(&s.o), nullptr);
  EXPECT_EQ(s.set_text(QIO_OPT_DTLS_VERIFY_HOST, "other.example"), EINVAL);
  EXPECT_STREQ(opts_dtls_verify_host(&s.o), "192.0.2.7");
}

TEST(OptsStore, FreezeAfterProposalAndOffer) {
  Store client;
  quib_error_ctx ctx{};
  ASSERT_NE(opts_proposal(&client.o), nullptr);
  EXPECT_EQ(client.set64(QIO_OPT_RATE_TARGET, 1), EINVAL);
  EXPECT_EQ(client.set32(QIO_OPT_CIPHER, 1, &ctx), EINVAL);
  EXPECT_NE(std::string(ctx.message).find("Cannot set additional options (3) after retrieving proposal"),
            std::string::npos)
      << ctx.message;
  EXPECT_NE(ctx.code, 0);
  EXPECT_EQ(ctx.os_error, EINVAL);

  Store server(QIO_ROLE_SERVER);
  ASSERT_EQ(server.set_bytes(QIO_OPT_PROPOSAL, encode(client.o.proposal)), 0);
  auto local = v4("127.0.0.1", 33001);
  quib_tlv* offer = opts_offer(&server.o, sa(local));
  ASSERT_NE(offer, nullptr);
  ASSERT_EQ(client.set_bytes(QIO_OPT_OFFER, encode(offer)), 0);

  quib_error_ctx ctx2{};
  EXPECT_EQ(client.set_bytes(QIO_OPT_OFFER, encode(offer), &ctx2), EINVAL);
  EXPECT_NE(std::string(ctx2.message).find("Cannot set additional options (21) after retrieving offer"),
            std::string::npos)
      << ctx2.message;
}

TEST(OptsSettings, DatagramSize) {
  sdktest::LogCapture log;
  {
    Store s;
    EXPECT_EQ(opts_dgram_sz(&s.o, 0), 1492u);
    EXPECT_TRUE(log.has("1:fall back to default datagram size of 1492dgB", 1));
    log.clear();
    EXPECT_EQ(opts_dgram_sz(&s.o, 1400), 1400u);
    EXPECT_EQ(log.count("fall back"), 0);
  }
  struct Case {
    int role;
    int32_t option;       // 0: unset
    int64_t offer_dgram;  // -1: no entry
    uint32_t want;
  } cases[] = {
      {QIO_ROLE_CLIENT, 9000, -1, 9000}, {QIO_ROLE_CLIENT, 9000, 1200, 1200},
      {QIO_ROLE_CLIENT, 9000, 0, 1400},   // zero in the record: the fallback
      {QIO_ROLE_SERVER, 9000, -1, 1400},  // a server never uses option 5
      {QIO_ROLE_SERVER, 0, 1300, 1300},
  };
  for (const auto& c : cases) {
    Store s(c.role);
    if (c.option) {
      ASSERT_EQ(s.set32(QIO_OPT_DGRAM_SIZE, c.option), 0);
    }
    if (c.offer_dgram >= 0 || c.role == QIO_ROLE_SERVER) {
      Record r;
      quib_tlv_write_str_(r.t, SESS_UUID, kUuid);
      if (c.offer_dgram >= 0) quib_tlv_write_32_(r.t, SESS_DGRAM_SZ, uint32_t(c.offer_dgram));
      ASSERT_EQ(s.set_bytes(c.role == QIO_ROLE_SERVER ? QIO_OPT_PROPOSAL : QIO_OPT_OFFER, r.bytes()), 0);
    }
    EXPECT_EQ(opts_dgram_sz(&s.o, 1400), c.want) << c.role << " " << c.option << " " << c.offer_dgram;
  }
}

TEST(OptsSettings, FallbacksFromConfiguration) {
  Store s;
  EXPECT_EQ(opts_udp_recv_max(&s.o), 0x2800000);
  EXPECT_EQ(opts_udp_send_max(&s.o), 0x1400000);
  EXPECT_EQ(opts_udp_send_min(&s.o), 0);
  s.o.conf.udp_buf_max = 4000000;
  EXPECT_EQ(opts_udp_recv_max(&s.o), 4000000);
  EXPECT_EQ(opts_udp_send_max(&s.o), 4000000);
  EXPECT_EQ(opts_log_stats_interval(&s.o), 20000u);
  EXPECT_EQ(opts_probe_rate_kbps(&s.o), 100u);
  EXPECT_EQ(opts_negotiation_binfmt(&s.o), 0u);
  EXPECT_EQ(opts_cipher(&s.o), QUIB_CIPHER_AES128_GCM);
  ASSERT_EQ(s.set32(QIO_OPT_CIPHER, 0), 0);
  EXPECT_EQ(opts_cipher(&s.o), QUIB_CIPHER_NONE);
  EXPECT_EQ(opts_bind_port(&s.o), 0);
  EXPECT_EQ(opts_rtt_show_dist_on_congestion(&s.o), 1);

  Store srv(QIO_ROLE_SERVER);
  EXPECT_EQ(opts_bind_port(&srv.o), 33001);
  srv.o.conf.server_port_reuse = 1;
  EXPECT_EQ(opts_port_reuse(&srv.o), 1);
  ASSERT_EQ(srv.set32(QIO_OPT_PORT_REUSE, 0), 0);
  EXPECT_EQ(opts_port_reuse(&srv.o), 0);
}

TEST(OptsSettings, Addresses) {
  Store srv(QIO_ROLE_SERVER);
  sockaddr_storage out{};
  ASSERT_EQ(opts_bindaddr(&out, &srv.o), 0);
  auto want = v4("0.0.0.0", 33001);
  EXPECT_EQ(memcmp(&out, &want, sizeof(sockaddr_in)), 0);

  ASSERT_EQ(srv.set_text(QIO_OPT_BINDADDR, "fe80::1%eth0"), 0);
  ASSERT_EQ(srv.set32(QIO_OPT_BIND_PORT, 5000), 0);
  ASSERT_EQ(opts_bindaddr(&out, &srv.o), 0);
  EXPECT_EQ(out.ss_family, AF_INET6);
  EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in6*>(&out)->sin6_port), 5000);

  Store bad;
  ASSERT_EQ(bad.set_text(QIO_OPT_BINDADDR, "no.such.literal"), 0);
  EXPECT_EQ(opts_bindaddr(&out, &bad.o), EINVAL);

  Store cli;
  auto peer = v4("198.51.100.9", 0);
  opts_connect_peer(&out, &cli.o, sa(peer), sizeof(sockaddr_in));
  auto want_peer = v4("198.51.100.9", 33001);
  EXPECT_EQ(memcmp(&out, &want_peer, sizeof(sockaddr_in)), 0);

  // An offer applied out of band gives the server's port.
  Record r;
  auto server_local = v4("203.0.113.5", 4444);
  quib_tlv_write_sockaddr_(r.t, SESS_LOCAL_IP, sa(server_local));
  ASSERT_EQ(cli.set_bytes(QIO_OPT_OFFER, r.bytes()), 0);
  opts_connect_peer(&out, &cli.o, sa(peer), sizeof(sockaddr_in));
  EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(&out)->sin_port), 4444);
  ASSERT_EQ(opts_bindaddr(&out, &cli.o), 0);
  EXPECT_EQ(out.ss_family, AF_INET);
}

TEST(OptsSettings, UuidResolution) {
  sdktest::LogCapture log;
  Store cli;
  std::string first = opts_uuid_str(&cli.o);
  EXPECT_EQ(first.size(), 36u);
  EXPECT_EQ(log.count("generated uuid"), 1);
  EXPECT_EQ(std::string(opts_uuid_str(&cli.o)), first);
  EXPECT_EQ(log.count("generated uuid"), 1);

  // A server that set its own UUID keeps it.
  Store srv(QIO_ROLE_SERVER);
  const char* own = "00112233-4455-6677-8899-aabbccddeeff";
  ASSERT_EQ(srv.set_text(QIO_OPT_UUID, own), 0);
  Record r;
  quib_tlv_write_str_(r.t, SESS_UUID, kUuid);
  ASSERT_EQ(srv.set_bytes(QIO_OPT_PROPOSAL, r.bytes()), 0);
  EXPECT_STREQ(opts_uuid_str(&srv.o), own);

  Store srv2(QIO_ROLE_SERVER);
  ASSERT_EQ(srv2.set_bytes(QIO_OPT_PROPOSAL, r.bytes()), 0);
  EXPECT_STREQ(opts_uuid_str(&srv2.o), kUuid);
  EXPECT_TRUE(srv2.o.nego_flags & QIO_NEGO_UUID_PEER);
}

// A new attempt forgets what its set-up negotiated, and a generated UUID
// with it: the new session's own UUID gives it its own session-id byte,
// so what the given-up session's peer still sends (to a port the
// application kept) is not taken for the new one's. A UUID the
// application set stays.
TEST(OptsSettings, ANewAttemptHasItsOwnUuidUnlessTheApplicationSetOne) {
  const char* own = "00112233-4455-6677-8899-aabbccddeeff";
  for (const bool set : {false, true}) {
    SCOPED_TRACE(set ? "set by the application" : "generated");
    Store cli(QIO_ROLE_CLIENT);
    if (set) {
      ASSERT_EQ(cli.set_text(QIO_OPT_UUID, own), 0);
    }
    const std::string first = opts_uuid_str(&cli.o);
    ASSERT_NE(opts_proposal(&cli.o), nullptr);
    opts_forget_negotiation(&cli.o);
    EXPECT_EQ(cli.o.proposal, nullptr);
    const std::string next = opts_uuid_str(&cli.o);
    EXPECT_EQ(next.size(), 36u);
    if (set) {
      EXPECT_EQ(next, own);
    } else {
      EXPECT_NE(next, first);
    }
  }
}

TEST(OptsSettings, PeerTextsAreBounded) {
  Store srv(QIO_ROLE_SERVER);
  Record r;
  quib_tlv_write_str_(r.t, SESS_TV_VERSION, "1.0.0.434");
  quib_tlv_write_str_(r.t, SESS_TV_OS, std::string(1000, 'o').c_str());
  ASSERT_EQ(srv.set_bytes(QIO_OPT_PROPOSAL, r.bytes()), 0);
  EXPECT_STREQ(opts_peer_version(&srv.o), "1.0.0.434");
  EXPECT_EQ(opts_peer_os(&srv.o), nullptr);
  Store cli;
  EXPECT_EQ(opts_peer_os(&cli.o), nullptr);
}

// The record of a peer is logged entry by entry when it is applied: its
// texts must not break the log into lines of the peer's making.
TEST(OptsSettings, PeerTextsAreEscapedInTheRecordDump) {
  sdktest::LogCapture log;
  Store srv(QIO_ROLE_SERVER);
  Record r;
  quib_tlv_write_str_(r.t, SESS_TV_OS, "Linux\n2026-12-15 [error] forged\x1b[2J");
  quib_tlv_write_str_(r.t, SESS_TV_VERSION, "1.0\r\nforged too");
  ASSERT_EQ(srv.set_bytes(QIO_OPT_PROPOSAL, r.bytes()), 0);
  std::vector<std::string> dump;
  {
    std::lock_guard<std::mutex> g(sdktest::log_mutex());
    for (const auto& l : sdktest::log_lines())
      if (l.text.find("TV_OS") != std::string::npos || l.text.find("TV_VERSION") != std::string::npos)
        dump.push_back(l.text);
  }
  ASSERT_EQ(dump.size(), 2u) << log.all();
  for (const auto& line : dump) {
    for (char c : line) EXPECT_GE(static_cast<unsigned char>(c), 0x20u) << line;
  }
  EXPECT_TRUE(log.has("Linux\\x0A2026-12-15 [error] forged\\x1B[2J")) << log.all();
  EXPECT_TRUE(log.has("1.0\\x0D\\x0Aforged too")) << log.all();
  // What the session reads back is the peer's text as it came.
  EXPECT_STREQ(opts_peer_version(&srv.o), "1.0\r\nforged too");
}

TEST(OptsSettings, VirtualLinks) {
  Store cli;
  cli.o.conf.vlink_tx.enabled = 1;
  cli.o.conf.vlink_tx.id = 7;
  cli.o.conf.vlink_tx.capacity_set = 1;
  cli.o.conf.vlink_tx.capacity_src = 1;
  strcpy(cli.o.conf.vlink_tx.capacity_kbps, "100000");
  cli.o.conf.vlink_tx.port = 9999;
  quib_vlink_conf v;
  opts_vlink_tx_local(&v, &cli.o);
  EXPECT_EQ(v.enabled, 1);
  EXPECT_EQ(v.id, 7);
  EXPECT_EQ(v.capacity, 100000000u);
  EXPECT_EQ(v.qmax, 100u);
  EXPECT_FLOAT_EQ(v.k_in, 500.0f);
  EXPECT_FLOAT_EQ(v.k_out, 1000.0f);
  EXPECT_FLOAT_EQ(v.factor, 1.2f);
  EXPECT_EQ(v.addr2.ss_family, AF_INET);
  EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(&v.addr2)->sin_port), 9999);

  // A link whose direction resolves to the fixed policy is disabled.
  ASSERT_EQ(cli.set32(QIO_OPT_RATE_POLICY, QIO_EFF_FIXED), 0);
  opts_vlink_tx_local(&v, &cli.o);
  EXPECT_EQ(v.enabled, 0);

  // Peer links: capacity 0 or qmax not above qmin disable the link.
  struct Case {
    uint64_t speed;
    uint32_t qmax, qmin;
    uint8_t want;
  } cases[] = {{50000000, 100, 0, 1}, {0, 100, 0, 0}, {50000000, 10, 10, 0}, {50000000, 5, 20, 0}};
  for (const auto& c : cases) {
    Store srv(QIO_ROLE_SERVER);
    Record r;
    quib_tlv_write_8_(r.t, SESS_TX_VLINK_ENABLED, 1);
    quib_tlv_write_64_(r.t, SESS_TX_VLINK_SPEED, c.speed);
    quib_tlv_write_32_(r.t, SESS_TX_VLINK_QMAX, c.qmax);
    quib_tlv_write_32_(r.t, SESS_TX_VLINK_QMIN, c.qmin);
    quib_tlv_write_8_(r.t, SESS_RX_VLINK_ENABLED, 1);
    quib_tlv_write_64_(r.t, SESS_RX_VLINK_SPEED, c.speed);
    ASSERT_EQ(srv.set_bytes(QIO_OPT_PROPOSAL, r.bytes()), 0);
    opts_vlink_rx_remote(&v, &srv.o);
    EXPECT_EQ(v.enabled, c.want) << c.speed << " " << c.qmax << " " << c.qmin;
    EXPECT_EQ(v.locality, 2u);
    opts_vlink_tx_remote(&v, &srv.o);
    EXPECT_EQ(v.enabled, c.speed != 0) << c.speed;
  }
}

// ---- Configuration record (option 18) ----

// A record that differs from CONF_DFT in one place.
struct ConfCase {
  const char* name;
  void (*edit)(quibio_conf*);
  const char* line;  // refused: the rejection line; accepted: null
};

void set_capacity(quibio_vlink_block* b, const char* kbps) {
  b->capacity_set = 1;
  b->capacity_src = 1;
  memset(b->capacity_kbps, 0, sizeof b->capacity_kbps);
  memcpy(b->capacity_kbps, kbps, strnlen(kbps, sizeof b->capacity_kbps));
}

// A record is taken only when every field is in the range that its own
// option, or the code that reads it, accepts. A refused record names the
// field, and the store keeps what it held; bounds, CONF_DFT and the zero
// fields that mean "the default" are still taken.
TEST(OptsConf, AFieldOutOfRangeRefusesTheWholeRecord) {
  sdktest::LogCapture log;
  const ConfCase cases[] = {
      {"zero-filled record", [](quibio_conf* c) { memset(c, 0, sizeof *c); },
       "1:setopt rejected conf rx.rc_module:0"},
      {"stats interval 0", [](quibio_conf* c) { c->log_stats_interval = 0; },
       "1:setopt rejected conf log_stats_interval:0"},
      {"stats interval 3601", [](quibio_conf* c) { c->log_stats_interval = 3601; },
       "1:setopt rejected conf log_stats_interval:3601"},
      {"stats interval wrapping in ms", [](quibio_conf* c) { c->log_stats_interval = 536870912; },
       "1:setopt rejected conf log_stats_interval:536870912"},
      {"server port 0", [](quibio_conf* c) { c->server_port = 0; }, "1:setopt rejected conf server_port:0"},
      {"buffer max past int32", [](quibio_conf* c) { c->udp_buf_max = 0x80000000u; },
       "1:setopt rejected conf udp_buf_max:2147483648"},
      {"buffer min past int32", [](quibio_conf* c) { c->udp_buf_min = 0xFFFFFFFFu; },
       "1:setopt rejected conf udp_buf_min:4294967295"},
      {"buffer min above max",
       [](quibio_conf* c) {
         c->udp_buf_max = 4000;
         c->udp_buf_min = 5000;
       },
       "1:setopt rejected conf udp_buf_min:5000 (above udp_buf_max 4000)"},
      {"policy 1", [](quibio_conf* c) { c->rx.rate_policy = 1; }, "1:setopt rejected conf rx.rate_policy:1"},
      {"policy 6", [](quibio_conf* c) { c->tx.rate_policy = 6; }, "1:setopt rejected conf tx.rate_policy:6"},
      {"policy cap 2", [](quibio_conf* c) { c->tx.rate_policy_cap = 2; },
       "1:setopt rejected conf tx.rate_policy_cap:2"},
      {"module 0", [](quibio_conf* c) { c->tx.rc_module = 0; }, "1:setopt rejected conf tx.rc_module:0"},
      {"module 5", [](quibio_conf* c) { c->rx.rc_module = 5; }, "1:setopt rejected conf rx.rc_module:5"},
      {"predictor 6", [](quibio_conf* c) { c->rx.rtt_predictor = 6; },
       "1:setopt rejected conf rx.rtt_predictor:6"},
      {"negative aggressiveness", [](quibio_conf* c) { c->tx.rate_aggressiveness = -1; },
       "1:setopt rejected conf tx.rate_aggressiveness:-1"},
      {"aggressiveness past 32 bits", [](quibio_conf* c) { c->rx.rate_aggressiveness = 4294968; },
       "1:setopt rejected conf rx.rate_aggressiveness:4.29497e+06"},
      {"aggressiveness NaN", [](quibio_conf* c) { c->rx.rate_aggressiveness = NAN; },
       "1:setopt rejected conf rx.rate_aggressiveness:nan"},
      {"aggressiveness cap infinite", [](quibio_conf* c) { c->tx.rate_aggressiveness_cap = INFINITY; },
       "1:setopt rejected conf tx.rate_aggressiveness_cap:inf"},
      {"link k_in negative", [](quibio_conf* c) { c->vlink_tx.k_in = -0.5; },
       "1:setopt rejected conf vlink_tx.k_in:-0.5"},
      {"link k_out past 32 bits", [](quibio_conf* c) { c->vlink_rx.k_out = 5e6; },
       "1:setopt rejected conf vlink_rx.k_out:5e+06"},
      {"link factor NaN", [](quibio_conf* c) { c->vlink_tx.factor = NAN; },
       "1:setopt rejected conf vlink_tx.factor:nan"},
      {"link factor negative", [](quibio_conf* c) { c->vlink_rx.factor = -1; },
       "1:setopt rejected conf vlink_rx.factor:-1"},
      {"link factor past float", [](quibio_conf* c) { c->vlink_rx.factor = 1e39; },
       "1:setopt rejected conf vlink_rx.factor:1e+39"},
      {"capacity with a unit", [](quibio_conf* c) { set_capacity(&c->vlink_rx, "50k"); },
       "1:setopt rejected conf vlink_rx.capacity_kbps:\"50k\""},
      {"capacity empty", [](quibio_conf* c) { set_capacity(&c->vlink_tx, ""); },
       "1:setopt rejected conf vlink_tx.capacity_kbps:\"\""},
      {"capacity negative", [](quibio_conf* c) { set_capacity(&c->vlink_tx, "-5"); },
       "1:setopt rejected conf vlink_tx.capacity_kbps:\"-5\""},
      {"capacity past 64 bits in bit/s",
       [](quibio_conf* c) { set_capacity(&c->vlink_rx, "18446744073709552"); },
       "1:setopt rejected conf vlink_rx.capacity_kbps:\"18446744073709552\""},
      {"capacity filling the field",
       [](quibio_conf* c) { set_capacity(&c->vlink_rx, "111111111111111111111111"); },
       "1:setopt rejected conf vlink_rx.capacity_kbps:\"111111111111111111111111\""},
      // Accepted.
      {"CONF_DFT", [](quibio_conf*) {}, nullptr},
      {"stats interval 1", [](quibio_conf* c) { c->log_stats_interval = 1; }, nullptr},
      {"stats interval 3600", [](quibio_conf* c) { c->log_stats_interval = 3600; }, nullptr},
      {"server port 1", [](quibio_conf* c) { c->server_port = 1; }, nullptr},
      {"server port 65535", [](quibio_conf* c) { c->server_port = 65535; }, nullptr},
      {"buffer max 0 (default) under a minimum",
       [](quibio_conf* c) {
         c->udp_buf_max = 0;
         c->udp_buf_min = 4000000;
       },
       nullptr},
      {"buffer min equal to max at int32",
       [](quibio_conf* c) { c->udp_buf_max = c->udp_buf_min = 0x7FFFFFFF; }, nullptr},
      {"policies fixed and low, no policy cap",
       [](quibio_conf* c) {
         c->rx.rate_policy = 0;
         c->tx.rate_policy = 5;
         c->rx.rate_policy_cap = 0;
         c->tx.rate_policy_cap = 3;
       },
       nullptr},
      {"modules 1 and 4, predictors 0 and 5",
       [](quibio_conf* c) {
         c->rx.rc_module = 1;
         c->tx.rc_module = 4;
         c->rx.rtt_predictor = 0;
         c->tx.rtt_predictor = 5;
       },
       nullptr},
      {"aggressiveness at its 32-bit bound",
       [](quibio_conf* c) {
         c->rx.rate_aggressiveness = 4294967.0;
         c->tx.rate_aggressiveness_cap = 0.25;
       },
       nullptr},
      {"rates and caps at their extremes",
       [](quibio_conf* c) {
         c->rx.rate_target = 0;
         c->tx.rate_min = ~0ULL;
       },
       nullptr},
      {"link with default k, factor and queue range",
       [](quibio_conf* c) {
         c->vlink_rx.enabled = 1;
         c->vlink_rx.k_in = c->vlink_rx.k_out = c->vlink_rx.factor = 0;
         c->vlink_rx.qmax = 10;
         c->vlink_rx.qmin = 20;  // the link code carries on with an empty range
         set_capacity(&c->vlink_rx, "0");
       },
       nullptr},
      {"link capacity at its 64-bit bound",
       [](quibio_conf* c) { set_capacity(&c->vlink_tx, "18446744073709551"); }, nullptr},
      {"capacity text unread without both selectors",
       [](quibio_conf* c) {
         set_capacity(&c->vlink_tx, "fast");
         c->vlink_tx.capacity_src = 0;
       },
       nullptr},
  };
  char addr[] = "192.0.2.1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    const int want = c.line ? EINVAL : 0;
    {
      Store s, untouched;
      quibio_conf conf = CONF_DFT;
      c.edit(&conf);
      EXPECT_EQ(opts_set(nullptr, &s.o, QIO_OPT_CONF, &conf, sizeof conf), want);
      EXPECT_EQ(opts_isset(&s.o, QIO_OPT_CONF) != 0, !c.line);
      if (c.line) {
        EXPECT_EQ(memcmp(&s.o.conf, &untouched.o.conf, sizeof conf), 0);
        EXPECT_EQ(log.count(c.line, 1), 1) << log.all();
      } else {
        EXPECT_EQ(s.o.conf.udp_buf_min, conf.udp_buf_min);
        EXPECT_EQ(s.o.conf.log_stats_interval, conf.log_stats_interval);
        EXPECT_EQ(log.count("setopt rejected conf"), 0) << log.all();
      }
    }
    if (!c.line) continue;
    // A store holding an earlier record keeps it, texts included.
    Store s;
    quibio_conf good = CONF_DFT;
    good.server_port = 4001;
    good.bindaddr = addr;
    ASSERT_EQ(opts_set(nullptr, &s.o, QIO_OPT_CONF, &good, sizeof good), 0);
    char* kept = s.o.conf.bindaddr;
    quibio_conf conf = CONF_DFT;
    c.edit(&conf);
    EXPECT_EQ(opts_set(nullptr, &s.o, QIO_OPT_CONF, &conf, sizeof conf), EINVAL);
    EXPECT_EQ(s.o.conf.server_port, 4001);
    EXPECT_EQ(s.o.conf.log_stats_interval, 20u);
    EXPECT_EQ(s.o.conf.bindaddr, kept);
    EXPECT_STREQ(s.o.conf.bindaddr, "192.0.2.1");
  }
}

// The statistics period in ms never wraps in 32 bits and never reaches 0,
// whatever the stored record holds: 0 re-armed the STATS timer for the
// moment it ran, and 536,870,912 s wrapped to 0 ms.
TEST(OptsSettings, StatsIntervalIsBoundedLikeItsOption) {
  struct Case {
    uint32_t seconds;
    uint32_t ms;
  } cases[] = {{0, 1000},       {1, 1000},          {20, 20000},          {3600, 3600000},
               {3601, 3600000}, {4294968, 3600000}, {536870912, 3600000}, {0xFFFFFFFFu, 3600000}};
  for (const auto& c : cases) {
    Store s;
    s.o.conf.log_stats_interval = c.seconds;
    EXPECT_EQ(opts_log_stats_interval(&s.o), c.ms) << c.seconds;
  }
  Store s;
  ASSERT_EQ(s.set32(QIO_OPT_LOG_STATS_INTERVAL, 3600), 0);
  s.o.conf.log_stats_interval = 0;
  EXPECT_EQ(opts_log_stats_interval(&s.o), 3600000u);
}

// ---- Proposal and offer ----

struct Negotiation {
  Store client{0, "10:"};
  Store server{QIO_ROLE_SERVER, "20:"};
  sockaddr_storage local = v4("192.0.2.7", 33001);

  // Proposal to the server, offer back to the client.
  void run() {
    quib_tlv* p = opts_proposal(&client.o);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(server.set_bytes(QIO_OPT_PROPOSAL, encode(p)), 0);
    quib_tlv* o = opts_offer(&server.o, sa(local));
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(client.set_bytes(QIO_OPT_OFFER, encode(o, QUIB_TLV_FMT_B64URL)), 0);
  }
};

TEST(OptsNegotiation, BothSidesAgree) {
  sdktest::LogCapture log;
  Negotiation n;
  ASSERT_EQ(n.client.set32(QIO_OPT_CIPHER, 3), 0);
  ASSERT_EQ(n.client.set64(QIO_OPT_RATE_TARGET, 2000000000ULL), 0);
  ASSERT_EQ(n.server.set64(QIO_OPT_RATE_TARGET, 800000000ULL), 0);
  n.run();

  EXPECT_STREQ(opts_uuid_str(&n.client.o), opts_uuid_str(&n.server.o));
  quib_sec_params* cs = opts_security_params(&n.client.o);
  quib_sec_params* ss = opts_security_params(&n.server.o);
  EXPECT_EQ(cs->cipher, QUIB_CIPHER_AES256_GCM);
  EXPECT_EQ(ss->cipher, QUIB_CIPHER_AES256_GCM);
  EXPECT_EQ(cs->key_len, 32u);
  EXPECT_EQ(memcmp(cs->key, ss->key, 32), 0);
  EXPECT_EQ(cs->seed_send, ss->seed_recv);
  EXPECT_EQ(cs->seed_recv, ss->seed_send);
  EXPECT_EQ(cs->nonce_prefix, ss->nonce_prefix);
  EXPECT_NE(cs->enc_ctx, nullptr);
  EXPECT_NE(ss->dec_ctx, nullptr);

  // Mirrored per-direction settings.
  quib_flow_params ctx_, crx, stx, srx;
  opts_tx_rate_params(&ctx_, &n.client.o);
  opts_rx_rate_params(&crx, &n.client.o);
  opts_tx_rate_params(&stx, &n.server.o);
  opts_rx_rate_params(&srx, &n.server.o);
  EXPECT_EQ(ctx_.target, srx.target);
  EXPECT_EQ(crx.target, stx.target);
  EXPECT_EQ(srx.target, 2000000000ULL);  // the client's wish for its sending
  EXPECT_EQ(stx.target, 2000000000ULL);
  EXPECT_EQ(ctx_.rtt_predictor, srx.rtt_predictor);
  EXPECT_EQ(crx.target_queue_mode, stx.target_queue_mode);
  EXPECT_EQ(policy_effective(ctx_.policy, ctx_.priority), policy_effective(srx.policy, srx.priority));

  // Key material never reaches the log, whatever the level.
  const std::string all = log.all();
  EXPECT_EQ(all.find(to_hex(cs->key, 32)), std::string::npos);
  EXPECT_NE(all.find("SEC_KEY"), std::string::npos);
  EXPECT_NE(all.find("<redacted, 32 bytes>"), std::string::npos);
}

// Checks both records of a finished negotiation against the independent
// encoder; extra holds the JSON fields beyond the ones every record has.
void expect_golden(Negotiation& n, const std::string& extra) {
  const quib_sec_params& sec = n.client.o.sec;
  char os[64] = {};
  ASSERT_EQ(quib_tlv_read_str_(n.client.o.proposal, SESS_TV_OS, os, sizeof os), 0);
  std::string json = std::string("{\"uuid\":\"") + kUuid + "\",\"os\":\"" + os +
                     "\",\"cipher\":" + std::to_string(sec.cipher) + ",\"key\":\"" +
                     to_hex(sec.key, sec.key_len) + "\",\"seed_send\":" + std::to_string(sec.seed_send) +
                     ",\"seed_recv\":" + std::to_string(sec.seed_recv) + extra +
                     ",\"local\":\"192.0.2.7\",\"port\":33001}";
  auto [want_p, want_o] = sdktest::golden_pair(json);
  ASSERT_FALSE(want_p.empty());
  EXPECT_EQ(encode(n.client.o.proposal), want_p);
  EXPECT_EQ(encode(n.server.o.offer), want_o);
}

TEST(OptsNegotiation, GoldenProposalAndOffer) {
  Negotiation n;
  ASSERT_EQ(n.client.set_text(QIO_OPT_UUID, kUuid), 0);
  n.run();
  expect_golden(n, "");
}

TEST(OptsNegotiation, GoldenWithDatagramSizeAndTarget) {
  Negotiation n;
  ASSERT_EQ(n.client.set_text(QIO_OPT_UUID, kUuid), 0);
  ASSERT_EQ(n.client.set32(QIO_OPT_DGRAM_SIZE, 1400), 0);
  ASSERT_EQ(n.client.set64(QIO_OPT_RATE_TARGET, 10000000000ULL), 0);
  n.run();
  expect_golden(n,
                ",\"dgram\":1400,\"target\":10000000000,\"client_rx_target\":10000000000"
                ",\"client_tx_target\":10000000000");
}

TEST(OptsNegotiation, TargetsInRecords) {
  Negotiation n;
  n.run();
  uint64_t v;
  EXPECT_EQ(quib_tlv_read_64_(n.client.o.proposal, SESS_TX_RATE_TARGET, &v), ENOENT);
  EXPECT_EQ(quib_tlv_read_64_(n.client.o.proposal, SESS_RX_RATE_TARGET, &v), ENOENT);
  EXPECT_EQ(quib_tlv_read_64_(n.server.o.offer, SESS_TX_RATE_TARGET, &v), 0);
  EXPECT_EQ(quib_tlv_read_64_(n.server.o.offer, SESS_RX_RATE_TARGET, &v), 0);
  uint32_t d;
  EXPECT_EQ(quib_tlv_read_32_(n.server.o.offer, SESS_DGRAM_SZ, &d), ENOENT);
  size_t len = 5;
  uint8_t fps[5];
  EXPECT_EQ(quib_tlv_read_(n.server.o.offer, SESS_FILE_PASS_STRENGTH, fps, &len), ENOENT);
  // With the laq module and no predictor anywhere, both resolve fd31.
  quib_flow_params p;
  EXPECT_EQ(opts_tx_rate_params(&p, &n.client.o)->rtt_predictor, 3);
  EXPECT_EQ(opts_rx_rate_params(&p, &n.server.o)->rtt_predictor, 3);
}

TEST(OptsNegotiation, ServerCapsTheClientsWishes) {
  sdktest::LogCapture log;
  Negotiation n;
  ASSERT_EQ(n.client.set32(QIO_OPT_RATE_POLICY, QIO_EFF_HIGH), 0);
  // The client asks to receive at 10 Gbit/s.
  Record r;
  quib_tlv_write_str_(r.t, SESS_UUID, kUuid);
  quib_tlv_write_64_(r.t, SESS_RX_RATE_TARGET, 10000000000ULL);
  quib_tlv_write_64_(r.t, SESS_TX_RATE_TARGET, 3000000ULL);
  n.server.o.conf.tx.rate_target_cap = 1000000000ULL;
  n.server.o.conf.tx.rate_policy_cap = QIO_EFF_FAIR;
  n.server.o.conf.tx.rate_min = 2000000000ULL;     // above the capped target
  n.server.o.conf.tx.rate_min_cap = 500000000ULL;  // and lowered again by its cap
  n.server.o.conf.rx.rate_min = 5000000ULL;
  ASSERT_EQ(n.server.set32(QIO_OPT_RATE_POLICY, QIO_EFF_HIGH), 0);
  ASSERT_EQ(n.server.set_bytes(QIO_OPT_PROPOSAL, r.bytes()), 0);
  auto local = v4("127.0.0.1", 1);
  quib_tlv* offer = opts_offer(&n.server.o, sa(local));
  ASSERT_NE(offer, nullptr);

  quib_flow_params tx;
  opts_tx_rate_params(&tx, &n.server.o);
  EXPECT_EQ(tx.target, 1000000000ULL);
  EXPECT_EQ(tx.min, 500000000ULL);
  EXPECT_EQ(tx.policy, RC_POLICY_ADAPTIVE);
  EXPECT_EQ(tx.priority, 2u);
  EXPECT_TRUE(log.has("20:Transfer tx policy requested by peer: high, cap to administrative limit: fair", 3))
      << log.all();
  EXPECT_TRUE(
      log.has("20:Minimum tx rate requested by peer: 1000000000, cap to administrative limit: 500000000", 3))
      << log.all();
  EXPECT_EQ(log.count("Target tx rate requested by peer"), 0);
  uint64_t v;
  ASSERT_EQ(quib_tlv_read_64_(offer, SESS_TX_RATE_TARGET, &v), 0);
  EXPECT_EQ(v, 1000000000ULL);
  uint8_t pol;
  uint32_t prio;
  ASSERT_EQ(quib_tlv_read_8_(offer, SESS_TX_RATE_POLICY, &pol), 0);
  ASSERT_EQ(quib_tlv_read_32_(offer, SESS_TX_RATE_PRIORITY, &prio), 0);
  EXPECT_EQ(pol, RC_POLICY_ADAPTIVE);
  EXPECT_EQ(prio, 2u);

  // The receiving direction: the minimum above the target comes down to it.
  quib_flow_params rx;
  opts_rx_rate_params(&rx, &n.server.o);
  EXPECT_EQ(rx.target, 3000000ULL);
  EXPECT_EQ(rx.min, 3000000ULL);
}

// A client's locked target is a ceiling on both directions: an offer may
// lower it, never raise it, and it is the client's cap for later updates.
// Without the lock the offer's targets stand and nothing caps a client.
TEST(OptsNegotiation, ALockedClientTargetIsACeiling) {
  constexpr uint64_t kCeiling = 100000000, kMore = 10000000000ULL, kLess = 20000000;
  const struct {
    const char* what;
    bool lock;
    uint64_t offered, want, cap;
  } cases[] = {
      {"locked, offered more", true, kMore, kCeiling, kCeiling},
      {"locked, offered less", true, kLess, kLess, kCeiling},
      {"unlocked, offered more", false, kMore, kMore, kAllOnes},
  };
  for (const auto& k : cases) {
    sdktest::LogCapture log;
    Store client(2);
    ASSERT_EQ(client.set64(QIO_OPT_RATE_TARGET, kCeiling), 0);
    ASSERT_EQ(client.set32(QIO_OPT_RATE_TARGET_LOCK, k.lock ? 1 : 0), 0);
    ASSERT_NE(opts_proposal(&client.o), nullptr);
    Record offer;
    quib_tlv_write_str_(offer.t, SESS_UUID, kUuid);
    quib_tlv_write_64_(offer.t, SESS_TX_RATE_TARGET, k.offered);
    quib_tlv_write_64_(offer.t, SESS_RX_RATE_TARGET, k.offered);
    ASSERT_EQ(client.set_bytes(QIO_OPT_OFFER, offer.bytes()), 0) << k.what;
    quib_flow_params tx, rx, tx_cap, rx_cap;
    EXPECT_EQ(opts_tx_rate_params(&tx, &client.o)->target, k.want) << k.what;
    EXPECT_EQ(opts_rx_rate_params(&rx, &client.o)->target, k.want) << k.what;
    EXPECT_EQ(opts_tx_rate_caps(&tx_cap, &client.o)->target, k.cap) << k.what;
    EXPECT_EQ(opts_rx_rate_caps(&rx_cap, &client.o)->target, k.cap) << k.what;
    EXPECT_EQ(tx_cap.min, k.cap) << k.what;
    EXPECT_EQ(rx_cap.min, k.cap) << k.what;
    EXPECT_EQ(
        log.count("Target tx rate requested by peer: 10000000000, cap to administrative limit: 100000000"),
        k.lock && k.offered > kCeiling ? 1 : 0)
        << k.what << log.all();
  }
}

TEST(OptsNegotiation, OfferIsBuiltOnce) {
  sdktest::LogCapture log;
  Negotiation n;
  n.run();
  auto other = v4("10.9.9.9", 1);
  EXPECT_EQ(opts_offer(&n.server.o, sa(other)), n.server.o.offer);
  sockaddr_storage zero{};
  EXPECT_EQ(opts_offer(&n.server.o, sa(zero)), nullptr);
  EXPECT_TRUE(log.has("Internal error. Attempt to encode bad address family in offer.", 1));
  sockaddr_storage got{};
  ASSERT_EQ(quib_tlv_read_sockaddr_(n.server.o.offer, SESS_LOCAL_IP, &got), 0);
  EXPECT_EQ(memcmp(&got, &n.local, sizeof(sockaddr_in)), 0);
  EXPECT_EQ(opts_proposal(&n.client.o), n.client.o.proposal);
}

TEST(OptsNegotiation, PeerRecordsThatAreRefused) {
  sdktest::LogCapture log;
  struct Case {
    const char* name;
    const char* uuid;  // null: no entry
    uint32_t cipher;   // 0xFFFFFFFF: no entry
    size_t key_len;    // 0: no entry
    int rc;
  } cases[] = {
      {"valid aes-256", kUuid, QUIB_CIPHER_AES256_GCM, 32, 0},
      {"no uuid, no cipher", nullptr, 0xFFFFFFFF, 0, 0},
      {"cipher none", kUuid, QUIB_CIPHER_NONE, 0, 0},
      {"uuid does not parse", "zz-not-a-uuid", QUIB_CIPHER_AES128_GCM, 16, EINVAL},
      {"uuid too long", "6ba7b810-9dad-41d1-80b4-00c04fd430c8-ffff", QUIB_CIPHER_AES128_GCM, 16, EINVAL},
      {"short key for aes-256", kUuid, QUIB_CIPHER_AES256_GCM, 16, EINVAL},
      {"cipher without key", kUuid, QUIB_CIPHER_AES128_GCM, 0, EINVAL},
  };
  for (const auto& c : cases) {
    Store srv(QIO_ROLE_SERVER);
    Record r;
    if (c.uuid) quib_tlv_write_str_(r.t, SESS_UUID, c.uuid);
    if (c.cipher != 0xFFFFFFFF) quib_tlv_write_32_(r.t, SESS_SEC_CIPHER, c.cipher);
    if (c.key_len) {
      Bytes key(c.key_len, 0x42);
      quib_tlv_write_(r.t, SESS_SEC_KEY, key.data(), key.size());
    }
    EXPECT_EQ(srv.set_bytes(QIO_OPT_PROPOSAL, r.bytes()), c.rc) << c.name;
    EXPECT_EQ(srv.o.proposal != nullptr, c.rc == 0) << c.name;
    EXPECT_EQ(opts_isset(&srv.o, QIO_OPT_PROPOSAL), c.rc == 0) << c.name;
    if (c.rc == 0 && c.key_len) {
      quib_sec_params* sp = opts_security_params(&srv.o);
      EXPECT_EQ(sp->cipher, c.cipher);
      EXPECT_EQ(sp->key[0], 0x42);
    }
  }
  // Bytes that are no record at all.
  Store srv(QIO_ROLE_SERVER);
  const uint8_t junk[] = {2, 0, 0, 9};
  EXPECT_EQ(opts_set(nullptr, &srv.o, QIO_OPT_PROPOSAL, junk, sizeof junk), EINVAL);
  EXPECT_EQ(srv.o.proposal, nullptr);
}

TEST(OptsNegotiation, ClientKeyIsGeneratedOnceAndKept) {
  Negotiation n;
  ASSERT_NE(opts_proposal(&n.client.o), nullptr);
  quib_sec_params* before = opts_security_params(&n.client.o);
  uint8_t key[32];
  memcpy(key, before->key, sizeof key);
  EXPECT_EQ(before->cipher, QUIB_CIPHER_AES128_GCM);
  EXPECT_EQ(before->key_len, 16u);
  n.run();
  quib_sec_params* after = opts_security_params(&n.client.o);
  EXPECT_EQ(memcmp(after->key, key, 16), 0);
  EXPECT_TRUE(n.client.o.nego_flags & QIO_NEGO_SEC_PEER);
}

// Mutated proposals and offers through the store and every accessor that
// reads them. The sanitizers are the oracle.
TEST(OptsNegotiation, FuzzPeerRecords) {
  tv_log_set_level(-1);
  Negotiation n;
  ASSERT_EQ(n.client.set32(QIO_OPT_DGRAM_SIZE, 1400), 0);
  n.run();
  const Bytes proposal = encode(n.client.o.proposal);
  const Bytes offer = encode(n.server.o.offer);
  std::mt19937 rng(7);
  int accepted = 0;
  for (int round = 0; round < 600; round++) {
    const bool to_server = round % 2 == 0;
    Bytes in = to_server ? proposal : offer;
    int flips = 1 + int(rng() % 4);
    for (int i = 0; i < flips; i++) in[4 + rng() % (in.size() - 4)] = uint8_t(rng());
    Store s(to_server ? QIO_ROLE_SERVER : QIO_ROLE_CLIENT);
    if (s.set_bytes(to_server ? QIO_OPT_PROPOSAL : QIO_OPT_OFFER, in) != 0) continue;
    accepted++;
    quib_flow_params p;
    quib_vlink_conf v;
    sockaddr_storage out{};
    opts_tx_rate_params(&p, &s.o);
    opts_rx_rate_params(&p, &s.o);
    opts_vlink_tx_remote(&v, &s.o);
    opts_vlink_rx_remote(&v, &s.o);
    opts_dgram_sz(&s.o, 0);
    opts_uuid_str(&s.o);
    opts_security_params(&s.o);
    if (const char* t = opts_peer_os(&s.o)) {
      EXPECT_LE(strlen(t), 255u);
    }
    opts_peer_version(&s.o);
    opts_bindaddr(&out, &s.o);
    auto peer = v4("127.0.0.1", 0);
    opts_connect_peer(&out, &s.o, sa(peer), sizeof(sockaddr_in));
    if (to_server) {
      auto local = v4("127.0.0.1", 9);
      if (quib_tlv* o = opts_offer(&s.o, sa(local))) encode(o, QUIB_TLV_FMT_B64URL);
    }
  }
  EXPECT_GT(accepted, 0);
  tv_log_set_level(3);
}

}  // namespace
