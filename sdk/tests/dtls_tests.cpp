// DTLS negotiation: two engines (and a listener with its children) talk
// to each other in memory with an injected clock. Certificates are made
// here at test time.
#include "dtls.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "log_capture.h"
#include "quibio/test/pki.h"
#include "quibio_pkt_handler.h"
#include "session_helpers.h"
#include "shutdown.h"
#include "sock.h"

namespace {

uint64_t g_tick = 1000;
uint64_t fake_clock() { return g_tick; }

// ---- certificates ----

using quibio::test::issue;
using quibio::test::Issued;
using quibio::test::Pem;
using quibio::test::pem_of;

struct Pki {
  Issued ca, other_ca, inter;
  Pem server, server_ip, expired, selfsigned, foreign, client, client_expired, via_inter, with_policies;
  std::string inter_pem;
  Pki() {
    ca = issue("Test Root", nullptr, true);
    other_ca = issue("Other Root", nullptr, true);
    inter = issue("Test Intermediate", &ca, true);
    inter_pem = pem_of(inter.cert);
    auto keep = [](Issued i) {
      Pem p = i.pem();
      i.free();
      return p;
    };
    server = keep(issue("server", &ca, false));
    server_ip = keep(issue("server-ip", &ca, false, -3600, 86400, "localhost,IP:127.0.0.1"));
    expired = keep(issue("expired", &ca, false, -7200, -3600));
    selfsigned = keep(issue("selfsigned", nullptr, false));
    foreign = keep(issue("foreign", &other_ca, false));
    client = keep(issue("client", &ca, false));
    client_expired = keep(issue("client-expired", &ca, false, -7200, -3600));
    via_inter = keep(issue("server-via-intermediate", &inter, false));
    with_policies =
        keep(issue("server-policies", &ca, false, -3600, 86400, "localhost", {"1.2.3.4", "1.2.3.5"}));
  }
  std::string ca_pem() const { return pem_of(ca.cert); }
  ~Pki() {
    for (Issued* i : {&ca, &other_ca, &inter}) i->free();
  }
};

const Pki& pki() {
  static Pki p;
  return p;
}

// ---- in-memory peers ----

sockaddr_storage addr4(uint16_t port) {
  sockaddr_storage ss{};
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ss;
}

struct Peer {
  std::string prefix;
  quib_error_ctx err{};
  qio_dtls d{};
  dtls_env env{};
  explicit Peer(const std::string& p) : prefix(p) {
    err.prefix = prefix.c_str();
    env.prefix = prefix.c_str();
    env.err = &err;
    env.clock = fake_clock;
    env.hdr_size = 28;
  }
  ~Peer() { dtls_fini(&d); }
};

struct List {
  cmn_dg_list l;
  List() { cmn_dg_list_init(&l); }
  ~List() { cmn_dg_list_free(&l); }
  size_t size() const {
    size_t n = 0;
    for (const cmn_dg_link* k = l.head.next; k != &l.head; k = k->next) n++;
    return n;
  }
};

struct DtlsTest : ::testing::Test {
  // Idempotent; a session test's qio_lib_fini may have released them.
  static void SetUpTestSuite() { ASSERT_EQ(0, dtls_module_init()); }
  const sockaddr_storage server_addr = addr4(33001);
  const sockaddr_storage client_addr = addr4(40000);
  dtls_conf server_conf{};
  dtls_conf client_conf{};
  std::string ca;
  void SetUp() override {
    ASSERT_EQ(0, dtls_module_init());
    g_tick = 1000;
    ca = pki().ca_pem();
    server_conf.cert = pki().server.cert.c_str();
    server_conf.key = pki().server.key.c_str();
    client_conf.ca = ca.c_str();
  }

  // Hands every datagram of `from` to `to` as arriving from `src`; whether
  // any of them moved the set-up on.
  static bool deliver(List& from, qio_dtls* to, List& replies, const sockaddr_storage& src) {
    bool moved = false;
    while (cmn_dg* dg = cmn_dg_list_pop(&from.l)) {
      dg->addr = src;
      moved = dtls_handle_pkt(to, &replies.l, dg) || moved;
      cmn_dg_free(dg);
    }
    return moved;
  }
  // Fires the timers that are due.
  static void fire(qio_dtls* d, List& out) {
    if ((d->flags & DTLS_F_TMR_ARMED) && d->tmr_due <= g_tick) dtls_handle_tmr(d, &out.l, &d->tmr);
    if ((d->flags & DTLS_F_TKT_ARMED) && d->tkt_due <= g_tick) dtls_handle_tmr(d, &out.l, &d->tkt_tmr);
  }

  // Datagrams in flight between one client and its child.
  struct Wire {
    List c_out, k_out;
  };

  // Client start through the listener's cookie exchange to a child that
  // holds the engine. Returns false when no child was asked for.
  bool open_child(Peer& c, Peer& l, Peer& k, const sockaddr_storage& caddr, Wire& w) {
    List l_out;
    dtls_start(&c.d);
    dtls_flush(&c.d, &w.c_out.l);
    for (int round = 0; round < 4; round++) {
      while (cmn_dg* dg = cmn_dg_list_pop(&w.c_out.l)) {
        dg->addr = caddr;
        dtls_handle_pkt(&l.d, &l_out.l, dg);
        if (dtls_take_report(&l.d, DTLS_R_CHILD)) {
          EXPECT_EQ(0, dtls_init_child_env(&k.d, &k.env, &l.d));
          dtls_start(&k.d);
          dtls_handle_pkt(&k.d, &w.k_out.l, dg);
          cmn_dg_free(dg);
          return true;
        }
        cmn_dg_free(dg);
      }
      deliver(l_out, &c.d, w.c_out, server_addr);
    }
    return false;
  }
  bool open_child(Peer& c, Peer& l, Peer& k, const sockaddr_storage& caddr) {
    Wire w;
    if (!open_child(c, l, k, caddr, w)) return false;
    pump(c, k, caddr, w);
    return true;
  }

  // Runs client and child until neither has anything to send.
  void pump(Peer& c, Peer& k, const sockaddr_storage& caddr, Wire& w, int rounds = 20) {
    for (int i = 0; i < rounds; i++) {
      fire(&c.d, w.c_out);
      fire(&k.d, w.k_out);
      if (w.c_out.size() == 0 && w.k_out.size() == 0) return;
      deliver(w.c_out, &k.d, w.k_out, caddr);
      deliver(w.k_out, &c.d, w.c_out, server_addr);
    }
  }
  void pump(Peer& c, Peer& k, const sockaddr_storage& caddr, int rounds = 20) {
    Wire w;
    pump(c, k, caddr, w, rounds);
  }

  int listen(Peer& l, const dtls_conf& conf) {
    int rc = dtls_init_env(&l.d, &l.env, 1, nullptr, nullptr, &conf);
    if (rc == 0) dtls_start(&l.d);
    return rc;
  }
  int connect(Peer& c, const dtls_conf& conf) {
    return dtls_init_env(&c.d, &c.env, 0, reinterpret_cast<const sockaddr*>(&server_addr), nullptr, &conf);
  }
};

const std::string kProposal = "proposal:SECRETKEY-0123456789abcdef";
const std::string kOffer = "offer:accepted";

TEST_F(DtlsTest, HandshakeCarriesProposalAndOffer) {
  sdktest::LogCapture logs;
  Peer c("1:"), l("2:"), k("3:");
  ASSERT_EQ(0, listen(l, server_conf));
  ASSERT_EQ(0, connect(c, client_conf));
  ASSERT_TRUE(open_child(c, l, k, client_addr));
  pump(c, k, client_addr);
  ASSERT_TRUE(c.d.flags & DTLS_F_HS_DONE) << logs.all();
  ASSERT_TRUE(k.d.flags & DTLS_F_HS_DONE);
  EXPECT_EQ(0, c.err.code);
  EXPECT_EQ(0, k.err.code);

  ASSERT_TRUE(dtls_take_report(&c.d, DTLS_R_PROPOSAL));
  EXPECT_FALSE(dtls_take_report(&c.d, DTLS_R_PROPOSAL));
  ASSERT_EQ(0, dtls_write_tkt(&c.d, kProposal.data(), static_cast<uint32_t>(kProposal.size())));
  pump(c, k, client_addr, 1);
  uint32_t len = 0;
  const uint8_t* t = dtls_take_ticket(&k.d, &len);
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(kProposal, std::string(reinterpret_cast<const char*>(t), len));
  EXPECT_EQ(nullptr, dtls_take_ticket(&k.d, &len));

  // The client repeats its proposal until the offer arrives; the repeat
  // is read and ignored.
  g_tick += DTLS_TKT_INTERVAL_MS;
  pump(c, k, client_addr, 1);
  EXPECT_EQ(nullptr, dtls_take_ticket(&k.d, &len));

  ASSERT_EQ(0, dtls_write_tkt(&k.d, kOffer.data(), static_cast<uint32_t>(kOffer.size())));
  pump(c, k, client_addr, 2);
  t = dtls_take_ticket(&c.d, &len);
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(kOffer, std::string(reinterpret_cast<const char*>(t), len));
  EXPECT_FALSE(c.d.flags & DTLS_F_TKT_ARMED) << "client stops resending once the offer is in";
  EXPECT_TRUE(k.d.flags & DTLS_F_TKT_ARMED) << "server resends until the client moves on";
  dtls_conclude(&k.d);
  EXPECT_FALSE(k.d.flags & DTLS_F_TKT_ARMED);

  // Nothing secret reaches the log, even at trace level.
  std::string all = logs.all();
  EXPECT_EQ(std::string::npos, all.find("SECRETKEY")) << all;
  EXPECT_EQ(std::string::npos, all.find("PRIVATE KEY"));
  std::string key_line = pki().server.key.substr(pki().server.key.find('\n') + 1, 40);
  EXPECT_EQ(std::string::npos, all.find(key_line));
  char hex[2 * DTLS_COOKIE_SECRET_LEN + 1];
  for (int i = 0; i < DTLS_COOKIE_SECRET_LEN; i++) snprintf(hex + 2 * i, 3, "%02x", l.d.cookie_secret[i]);
  EXPECT_EQ(std::string::npos, all.find(hex));
  EXPECT_TRUE(logs.has("dtls handshake CIPHERS:", 4));
}

TEST_F(DtlsTest, ConnectedClientStillCountsAsConversedAfterFini) {
  Peer c("1:"), l("2:"), k("3:");
  ASSERT_EQ(0, listen(l, server_conf));
  ASSERT_EQ(0, connect(c, client_conf));
  EXPECT_FALSE(dtls_conversed(&c.d));
  ASSERT_TRUE(open_child(c, l, k, client_addr));
  pump(c, k, client_addr);
  ASSERT_TRUE(dtls_conversed(&c.d));
  dtls_stop(&c.d);
  dtls_fini(&c.d);
  // A probe after connect: the dispatcher still sees a DTLS session, and
  // concluding a finalised record is harmless.
  EXPECT_TRUE(dtls_conversed(&c.d));
  dtls_conclude(&c.d);
  List out;
  cmn_dg* dg = cmn_dg_alloc_raw(nullptr, 0, 16);
  cmn_dg_put(dg, "\x17\xfe\xfd", 3);
  dtls_handle_pkt(&c.d, &out.l, dg);
  cmn_dg_free(dg);
  EXPECT_EQ(0u, out.size());
}

struct VerifyCase {
  const char* what;
  const Pem* server;
  const char* chain_extra;  // appended intermediate: serve a chain
  const char* host;
  const Pem* client;
  bool server_has_ca;
  bool ok;
};

TEST_F(DtlsTest, PeerCertificatesAreVerifiedAsOpenSslDecides) {
  const Pki& p = pki();
  std::string chain = p.via_inter.cert + p.inter_pem;
  const VerifyCase cases[] = {
      {"signed by the CA", &p.server, nullptr, nullptr, nullptr, false, true},
      {"expired", &p.expired, nullptr, nullptr, nullptr, false, false},
      {"unknown self-signed", &p.selfsigned, nullptr, nullptr, nullptr, false, false},
      {"other CA", &p.foreign, nullptr, nullptr, nullptr, false, false},
      {"host name matches", &p.server, nullptr, "localhost", nullptr, false, true},
      {"wrong host name", &p.server, nullptr, "other.example", nullptr, false, false},
      {"address matches", &p.server_ip, nullptr, "127.0.0.1", nullptr, false, true},
      {"address not in the certificate", &p.server, nullptr, "127.0.0.1", nullptr, false, false},
      {"chain with intermediate", &p.via_inter, "chain", nullptr, nullptr, false, true},
      {"client certificate from the CA", &p.server, nullptr, nullptr, &p.client, true, true},
      {"expired client certificate", &p.server, nullptr, nullptr, &p.client_expired, true, false},
  };
  for (const auto& vc : cases) {
    SCOPED_TRACE(vc.what);
    Peer c("1:"), l("2:"), k("3:");
    dtls_conf sc{};
    if (vc.chain_extra) {
      sc.chain = chain.c_str();
      sc.key = vc.server->key.c_str();
    } else {
      sc.cert = vc.server->cert.c_str();
      sc.key = vc.server->key.c_str();
    }
    if (vc.server_has_ca) sc.ca = ca.c_str();
    dtls_conf cc = client_conf;
    cc.verify_host = vc.host;
    if (vc.client) {
      cc.cert = vc.client->cert.c_str();
      cc.key = vc.client->key.c_str();
    }
    ASSERT_EQ(0, listen(l, sc));
    ASSERT_EQ(0, connect(c, cc));
    ASSERT_TRUE(open_child(c, l, k, client_addr));
    pump(c, k, client_addr);
    bool done = (c.d.flags & DTLS_F_HS_DONE) && (k.d.flags & DTLS_F_HS_DONE);
    EXPECT_EQ(vc.ok, done);
    if (!vc.ok) {
      // The refusing side records a refused connection and ends.
      Peer& refuser = vc.client ? k : c;
      EXPECT_TRUE(refuser.d.flags & DTLS_F_FAILED);
      EXPECT_EQ(syserrno2quiberr(ECONNREFUSED), refuser.err.code);
    }
  }
}

// Policies are logged when the verification parameters ask for policy
// checking; OpenSSL's verdict stands either way.
TEST_F(DtlsTest, CertificatePoliciesAreLoggedWhenPolicyCheckingIsOn) {
  const Pki& p = pki();
  const unsigned long kNotify = X509_V_FLAG_POLICY_CHECK | X509_V_FLAG_NOTIFY_POLICY;
  const unsigned long kExplicit = kNotify | X509_V_FLAG_EXPLICIT_POLICY;
  struct Case {
    const char* what;
    const Pem* server;
    unsigned long flags;
    const char* user_policy;  // the client's acceptable policy, when set
    bool ok;
    std::vector<std::string> lines;  // policy lines, in order
  } cases[] = {
      {"checking off", &p.with_policies, 0, nullptr, true, {}},
      {"two policies",
       &p.with_policies,
       kNotify,
       nullptr,
       true,
       {"DTLS Require explicit Policy: False", "DTLS Authority Policies: 1.2.3.4 1.2.3.5",
        "DTLS User Policies: <empty>"}},
      {"no policies",
       &p.server,
       kNotify,
       nullptr,
       true,
       {"DTLS Require explicit Policy: False", "DTLS Authority Policies: <empty>",
        "DTLS User Policies: <empty>"}},
      {"explicit policy required and accepted",
       &p.with_policies,
       kExplicit,
       "1.2.3.4",
       true,
       {"DTLS Require explicit Policy: True", "DTLS Authority Policies: 1.2.3.4 1.2.3.5",
        "DTLS User Policies: 1.2.3.4"}},
      // Error 43: logged with the policies, and refused as OpenSSL decides.
      {"explicit policy required, not the acceptable one",
       &p.with_policies,
       kExplicit,
       "1.2.3.9",
       false,
       {"DTLS Require explicit Policy: True", "DTLS Authority Policies: 1.2.3.4 1.2.3.5",
        "DTLS User Policies: <empty>"}},
      {"explicit policy required, none in the certificate",
       &p.server,
       kExplicit,
       "1.2.3.4",
       false,
       {"DTLS Require explicit Policy: True", "DTLS Authority Policies: <empty>",
        "DTLS User Policies: <empty>"}},
  };
  for (const auto& pc : cases) {
    SCOPED_TRACE(pc.what);
    sdktest::LogCapture logs;
    Peer c("1:"), l("2:"), k("3:");
    dtls_conf sc{};
    sc.cert = pc.server->cert.c_str();
    sc.key = pc.server->key.c_str();
    ASSERT_EQ(0, listen(l, sc));
    ASSERT_EQ(0, connect(c, client_conf));
    X509_VERIFY_PARAM* param = SSL_get0_param(c.d.ssl);
    if (pc.flags) X509_VERIFY_PARAM_set_flags(param, pc.flags);
    if (pc.user_policy) X509_VERIFY_PARAM_add0_policy(param, OBJ_txt2obj(pc.user_policy, 1));
    ASSERT_TRUE(open_child(c, l, k, client_addr));
    pump(c, k, client_addr);
    EXPECT_EQ(pc.ok, (c.d.flags & DTLS_F_HS_DONE) != 0) << logs.all();
    std::vector<std::string> got;
    for (const auto& line : sdktest::log_lines())
      if (line.text.find("Polic") != std::string::npos) {
        EXPECT_EQ(line.level, 1) << line.text;
        got.push_back(line.text);
      }
    EXPECT_EQ(got, pc.lines) << logs.all();
    if (!pc.ok) {
      EXPECT_TRUE(logs.has("1:dtls verify certificate error 43 at 0 depth", 1)) << logs.all();
    }
  }
}

TEST_F(DtlsTest, ConfigurationErrorsFailInit) {
  const Pki& p = pki();
  std::string garbage = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* what;
    bool client;
    dtls_conf conf;
    const char* message;
  } cases[] = {
      {"client without a CA", true, {}, "DTLS client without a CA"},
      {"unreadable certificate",
       false,
       {nullptr, garbage.c_str(), p.server.key.c_str(), nullptr, nullptr, nullptr},
       "DTLS certificate parse error"},
      {"key of another certificate",
       false,
       {nullptr, p.server.cert.c_str(), p.client.key.c_str(), nullptr, nullptr, nullptr},
       "DTLS private key/cert mismatch"},
      {"certificate without its key",
       false,
       {nullptr, p.server.cert.c_str(), nullptr, nullptr, nullptr, nullptr},
       "DTLS private key parse error"},
      {"chain without a certificate",
       false,
       {nullptr, nullptr, p.server.key.c_str(), "junk", nullptr, nullptr},
       "Certificate chain parse error"},
      {"cipher list nobody knows",
       false,
       {"NO-SUCH-CIPHER", p.server.cert.c_str(), p.server.key.c_str(), nullptr, nullptr, nullptr},
       "ERROR could not select a cipher suite set"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    sdktest::LogCapture logs;
    Peer x("9:");
    int rc = tc.client ? connect(x, tc.conf) : dtls_init_env(&x.d, &x.env, 1, nullptr, nullptr, &tc.conf);
    EXPECT_EQ(EINVAL, rc);
    EXPECT_TRUE(logs.has(tc.message, 1)) << logs.all();
    EXPECT_NE(0, x.err.code);
    EXPECT_FALSE(x.d.flags & DTLS_F_INIT);
    EXPECT_EQ(std::string::npos, logs.all().find("PRIVATE KEY"));
  }
}

TEST_F(DtlsTest, SpoofedClientHellosCreateNoChild) {
  Peer c("1:"), l("2:");
  ASSERT_EQ(0, listen(l, server_conf));
  ASSERT_EQ(0, connect(c, client_conf));
  dtls_start(&c.d);
  List hello;
  dtls_flush(&c.d, &hello.l);
  ASSERT_EQ(1u, hello.size());
  cmn_dg* ch = cmn_dg_list_pop(&hello.l);

  // The same ClientHello from 100,000 sources: each gets a stateless
  // HelloVerifyRequest, none a child.
  List replies;
  size_t answered = 0;
  for (uint32_t i = 0; i < 100000; i++) {
    ch->addr = addr4(static_cast<uint16_t>(1024 + i % 60000));
    reinterpret_cast<sockaddr_in*>(&ch->addr)->sin_addr.s_addr = htonl(0x7f000001 + i / 60000);
    dtls_handle_pkt(&l.d, &replies.l, ch);
    ASSERT_FALSE(dtls_take_report(&l.d, DTLS_R_CHILD));
    ASSERT_EQ(nullptr, l.d.pending);
    answered += replies.size();
    if (i + 1 < 100000) cmn_dg_list_free(&replies.l);
  }
  EXPECT_EQ(100000u, answered);
  cmn_dg_list_free(&replies.l);
  ch->addr = addr4(20000);
  dtls_handle_pkt(&l.d, &replies.l, ch);
  ASSERT_EQ(1u, replies.size());
  cmn_dg_free(ch);

  // Nor does anything else that looks like a DTLS record, and the log
  // does not grow with the flood.
  sdktest::LogCapture logs;
  List ignored;
  uint8_t junkbytes[300];
  for (int i = 0; i < 2000; i++) {
    RAND_bytes(junkbytes, sizeof junkbytes);
    junkbytes[0] = static_cast<uint8_t>(19 + i % 46);
    if (i % 2) memcpy(junkbytes, "\x16\xfe\xfd\0\0", 5);
    cmn_dg* junk = cmn_dg_alloc_raw(nullptr, 0, sizeof junkbytes);
    cmn_dg_put(junk, junkbytes, 1 + static_cast<uint32_t>(i % sizeof junkbytes));
    junk->addr = addr4(5000);
    dtls_handle_pkt(&l.d, &ignored.l, junk);
    cmn_dg_free(junk);
    ASSERT_FALSE(dtls_take_report(&l.d, DTLS_R_CHILD));
    cmn_dg_list_free(&ignored.l);
  }
  EXPECT_LE(logs.count("", 1) + logs.count("", 2) + logs.count("", 3), 40) << logs.all().substr(0, 3000);

  // A valid cookie is bound to its source: replayed from elsewhere it
  // earns another HelloVerifyRequest, not a child.
  List from_l, c_out;
  cmn_dg* hvr = cmn_dg_list_pop(&replies.l);
  cmn_dg_list_append(&from_l.l, hvr);
  deliver(from_l, &c.d, c_out, server_addr);
  ASSERT_LE(1u, c_out.size());
  // The last datagram is the ClientHello that carries the cookie.
  cmn_dg* with_cookie = cmn_dg_of(c_out.l.head.prev);
  with_cookie->link.prev->next = &c_out.l.head;
  c_out.l.head.prev = with_cookie->link.prev;
  with_cookie->link.next = with_cookie->link.prev = &with_cookie->link;
  cmn_dg_list_free(&c_out.l);
  List r2;
  sdktest::LogCapture refusals;
  for (uint16_t port = 30000; port < 31000; port++) {
    with_cookie->addr = addr4(port);
    dtls_handle_pkt(&l.d, &r2.l, with_cookie);
    ASSERT_FALSE(dtls_take_report(&l.d, DTLS_R_CHILD));
    ASSERT_EQ(1u, r2.size());
    cmn_dg_list_free(&r2.l);
  }
  // Refusals are logged at the 1st, 2nd, 4th, ... only.
  EXPECT_EQ(10, refusals.count("dtls rejected cookie", 1)) << refusals.all().substr(0, 2000);
  // From the address it was made for, it passes.
  with_cookie->addr = addr4(20000);
  dtls_handle_pkt(&l.d, &r2.l, with_cookie);
  EXPECT_TRUE(dtls_take_report(&l.d, DTLS_R_CHILD));
  cmn_dg_free(with_cookie);
  // A child the dispatcher did not take is let go with the next datagram.
  cmn_dg* junk = cmn_dg_alloc_raw(nullptr, 0, 8);
  cmn_dg_put(junk, "\x16\xfe\xfd\0\0", 5);
  junk->addr = addr4(1);
  dtls_handle_pkt(&l.d, &r2.l, junk);
  cmn_dg_free(junk);
  EXPECT_EQ(nullptr, l.d.pending);
}

TEST_F(DtlsTest, CookieSecretRotates) {
  Peer c("1:"), l("2:");
  ASSERT_EQ(0, listen(l, server_conf));
  ASSERT_EQ(0, connect(c, client_conf));
  dtls_start(&c.d);
  List c_out, l_out;
  dtls_flush(&c.d, &c_out.l);
  deliver(c_out, &l.d, l_out, client_addr);
  deliver(l_out, &c.d, c_out, server_addr);
  ASSERT_EQ(1u, c_out.size());
  cmn_dg* with_cookie = cmn_dg_list_pop(&c_out.l);
  with_cookie->addr = client_addr;
  uint8_t first[DTLS_COOKIE_SECRET_LEN];
  memcpy(first, l.d.cookie_secret, sizeof first);

  // One rotation later the cookie still counts ...
  g_tick += DTLS_SECRET_ROTATE_MS;
  dtls_handle_pkt(&l.d, &l_out.l, with_cookie);
  EXPECT_NE(0, memcmp(first, l.d.cookie_secret, sizeof first));
  EXPECT_TRUE(dtls_take_report(&l.d, DTLS_R_CHILD));
  // ... two rotations later it does not.
  g_tick += DTLS_SECRET_ROTATE_MS;
  dtls_handle_pkt(&l.d, &l_out.l, with_cookie);
  EXPECT_FALSE(dtls_take_report(&l.d, DTLS_R_CHILD));
  cmn_dg_free(with_cookie);
}

TEST_F(DtlsTest, TwoPeersGetTwoChildrenSharingTheListenerSecret) {
  Peer c1("1:"), c2("2:"), l("3:"), k1("4:"), k2("5:");
  ASSERT_EQ(0, listen(l, server_conf));
  ASSERT_EQ(0, connect(c1, client_conf));
  ASSERT_EQ(0, connect(c2, client_conf));
  ASSERT_TRUE(open_child(c1, l, k1, addr4(40001)));
  ASSERT_TRUE(open_child(c2, l, k2, addr4(40002)));
  pump(c1, k1, addr4(40001));
  pump(c2, k2, addr4(40002));
  EXPECT_TRUE(c1.d.flags & DTLS_F_HS_DONE);
  EXPECT_TRUE(c2.d.flags & DTLS_F_HS_DONE);
  EXPECT_EQ(0, memcmp(k1.d.cookie_secret, k2.d.cookie_secret, DTLS_COOKIE_SECRET_LEN));
  EXPECT_EQ(0, memcmp(k1.d.cookie_secret, l.d.cookie_secret, DTLS_COOKIE_SECRET_LEN));
}

// Only a record that moves the set-up on counts as progress: each flight of
// the handshake and the peer's first ticket, not a junk record with the
// application-data type, a flight sent again, nor a repeated ticket.
TEST_F(DtlsTest, OnlyRecordsThatMoveTheSetUpOnCountAsProgress) {
  Peer c("1:"), l("2:"), k("3:");
  ASSERT_EQ(0, listen(l, server_conf));
  ASSERT_EQ(0, connect(c, client_conf));
  Wire w;
  ASSERT_TRUE(open_child(c, l, k, client_addr, w));
  std::vector<std::vector<uint8_t>> client_flights;
  for (int round = 0; round < 10 && !(c.d.flags & k.d.flags & DTLS_F_HS_DONE); ++round) {
    if (w.k_out.size()) {
      EXPECT_TRUE(deliver(w.k_out, &c.d, w.c_out, server_addr)) << "round " << round;
    }
    for (cmn_dg_link* n = w.c_out.l.head.next; n != &w.c_out.l.head; n = n->next)
      client_flights.emplace_back(cmn_dg_of(n)->start, cmn_dg_of(n)->wpos);
    if (w.c_out.size()) {
      EXPECT_TRUE(deliver(w.c_out, &k.d, w.k_out, client_addr)) << "round " << round;
    }
  }
  ASSERT_TRUE(c.d.flags & DTLS_F_HS_DONE);
  ASSERT_TRUE(k.d.flags & DTLS_F_HS_DONE);
  deliver(w.k_out, &c.d, w.c_out, server_addr);

  auto one = [&](Peer& to, const std::vector<uint8_t>& bytes, const sockaddr_storage& from) {
    List in, out;
    cmn_dg* dg = cmn_dg_alloc_raw(nullptr, 0, static_cast<uint32_t>(bytes.size()));
    cmn_dg_put(dg, bytes.data(), static_cast<uint32_t>(bytes.size()));
    cmn_dg_list_append(&in.l, dg);
    return deliver(in, &to.d, out, from);
  };
  std::vector<uint8_t> junk = {23, 0xFE, 0xFD, 0, 1, 0, 0, 0, 0, 0, 9, 0, 32};
  junk.resize(junk.size() + 32, 0x5A);
  EXPECT_FALSE(one(k, junk, client_addr)) << "junk record";
  ASSERT_FALSE(client_flights.empty());
  EXPECT_FALSE(one(k, client_flights.back(), client_addr)) << "the client's last flight again";
  EXPECT_EQ(0, k.err.code);

  ASSERT_EQ(0, dtls_write_tkt(&c.d, kProposal.data(), static_cast<uint32_t>(kProposal.size())));
  List tkt;
  fire(&c.d, tkt);
  ASSERT_EQ(1u, tkt.size());
  const cmn_dg* t = cmn_dg_of(tkt.l.head.next);
  const std::vector<uint8_t> ticket(t->start, t->wpos);
  EXPECT_TRUE(one(k, ticket, client_addr)) << "first ticket";
  uint32_t len = 0;
  EXPECT_NE(nullptr, dtls_take_ticket(&k.d, &len));
  EXPECT_FALSE(one(k, ticket, client_addr)) << "the same ticket again";
  g_tick += DTLS_TKT_INTERVAL_MS;
  List again;
  fire(&c.d, again);
  EXPECT_FALSE(deliver(again, &k.d, w.k_out, client_addr)) << "the ticket resent";
  EXPECT_FALSE(one(c, junk, server_addr)) << "junk at the client";
}

TEST_F(DtlsTest, TicketSizeAndTiming) {
  Peer c("1:"), l("2:"), k("3:");
  ASSERT_EQ(0, connect(c, client_conf));
  EXPECT_EQ(EINVAL, dtls_write_tkt(&c.d, "x", 1)) << "no ticket before the handshake";
  ASSERT_EQ(0, listen(l, server_conf));
  ASSERT_TRUE(open_child(c, l, k, client_addr));
  pump(c, k, client_addr);
  ASSERT_TRUE(k.d.flags & DTLS_F_HS_DONE);
  std::string big(DTLS_TICKET_MAX + 1, 'x');
  EXPECT_EQ(EMSGSIZE, dtls_write_tkt(&c.d, big.data(), static_cast<uint32_t>(big.size())));
  big.pop_back();
  ASSERT_EQ(0, dtls_write_tkt(&c.d, big.data(), static_cast<uint32_t>(big.size())));
  EXPECT_TRUE(c.d.flags & DTLS_F_TKT_ARMED);
  EXPECT_EQ(g_tick, c.d.tkt_due);
  List out;
  fire(&c.d, out);
  EXPECT_EQ(g_tick + DTLS_TKT_INTERVAL_MS, c.d.tkt_due) << "resent every 100 ms";
  List k_out;
  deliver(out, &k.d, k_out, client_addr);
  uint32_t len = 0;
  ASSERT_NE(nullptr, dtls_take_ticket(&k.d, &len));
  EXPECT_EQ(static_cast<uint32_t>(DTLS_TICKET_MAX), len);
  dtls_stop(&c.d);
  EXPECT_FALSE(c.d.flags & (DTLS_F_TKT_ARMED | DTLS_F_TMR_ARMED | DTLS_F_STARTED));
}

TEST_F(DtlsTest, InlineAcceptRunsItsOwnCookieExchange) {
  // A server of one session (no listener) answers the first ClientHello
  // statelessly too, then handshakes on the same engine.
  Peer c("1:"), k("2:");
  ASSERT_EQ(0, dtls_init_env(&k.d, &k.env, 0, nullptr, nullptr, &server_conf));
  dtls_start(&k.d);
  ASSERT_EQ(0, connect(c, client_conf));
  dtls_start(&c.d);
  Wire w;
  dtls_flush(&c.d, &w.c_out.l);
  deliver(w.c_out, &k.d, w.k_out, client_addr);
  EXPECT_FALSE(k.d.flags & DTLS_F_LISTEN_DONE);
  EXPECT_EQ(1u, w.k_out.size()) << "HelloVerifyRequest";
  deliver(w.k_out, &c.d, w.c_out, server_addr);
  pump(c, k, client_addr, w);
  EXPECT_TRUE(k.d.flags & DTLS_F_LISTEN_DONE);
  EXPECT_TRUE(c.d.flags & DTLS_F_HS_DONE);
  EXPECT_TRUE(k.d.flags & DTLS_F_HS_DONE);
  EXPECT_FALSE(dtls_take_report(&k.d, DTLS_R_CHILD));
}

TEST_F(DtlsTest, LostFirstFlightIsSentAgainByTheTimer) {
  Peer c("1:");
  ASSERT_EQ(0, connect(c, client_conf));
  dtls_start(&c.d);
  EXPECT_TRUE(c.d.flags & DTLS_F_TMR_ARMED);
  EXPECT_EQ(g_tick, c.d.tmr_due) << "armed at once";
  List lost, out;
  fire(&c.d, lost);
  ASSERT_EQ(1u, lost.size()) << "the first flight leaves with the first timer run";
  ASSERT_TRUE(c.d.flags & DTLS_F_TMR_ARMED);
  EXPECT_GT(c.d.tmr_due, g_tick) << "then the engine's retransmission timeout";
  // The engine keeps its own clock: let its first timeout (1 s) pass.
  usleep(1100 * 1000);
  g_tick = c.d.tmr_due;
  fire(&c.d, out);
  ASSERT_EQ(1u, out.size());
  cmn_dg *a = cmn_dg_of(lost.l.head.next), *b = cmn_dg_of(out.l.head.next);
  EXPECT_EQ(cmn_dg_len(a), cmn_dg_len(b));
  EXPECT_EQ(0, memcmp(&b->addr, &server_addr, sizeof(sockaddr_in)));
  // Nothing fires while the session holds a protocol error.
  c.err.code = 30;
  usleep(1100 * 1000);
  g_tick = c.d.tmr_due;
  List none;
  fire(&c.d, none);
  EXPECT_EQ(0u, none.size());
}

TEST_F(DtlsTest, InitWithoutModuleOrChildWithoutPeerFails) {
  Peer l("2:"), k("3:");
  ASSERT_EQ(0, listen(l, server_conf));
  EXPECT_EQ(EINVAL, dtls_init_child_env(&k.d, &k.env, &l.d));
  EXPECT_NE(0, k.err.code);
}

// ---- sessions through the socket API over loopback ----

class DtlsSession : public sdktest::LibFixture {
 protected:
  void set_text(QIO_SOCKET s, int id, const std::string& v) {
    ASSERT_EQ(0, qio_setsockopt(s, QIO_SOL_QUIB, id, v.c_str(), static_cast<unsigned>(v.size())));
  }
  void enable(QIO_SOCKET s) {
    int on = 1;
    ASSERT_EQ(0, qio_setsockopt(s, QIO_SOL_QUIB, QIO_OPT_DTLS_ENABLED, &on, sizeof on));
  }
  QIO_SOCKET dtls_listener(const Pem& id, uint16_t* port) {
    QIO_SOCKET l = qio_socket(AF_INET, SOCK_STREAM, 6);
    EXPECT_NE(l, QIO_INVALID_SOCKET);
    enable(l);
    set_text(l, QIO_OPT_DTLS_CERTIFICATE, id.cert);
    set_text(l, QIO_OPT_DTLS_KEY, id.key);
    sockaddr_in a = sdktest::loopback(0);
    EXPECT_EQ(qio_bind(l, (sockaddr*)&a, sizeof a), 0) << qio_errno();
    EXPECT_EQ(qio_listen(l), 0) << qio_errno();
    sockaddr_in got{};
    unsigned len = sizeof got;
    EXPECT_EQ(qio_getname(l, (sockaddr*)&got, &len), 0);
    *port = ntohs(got.sin_port);
    return l;
  }
  QIO_SOCKET dtls_client(const std::string& ca) {
    QIO_SOCKET c = qio_socket(AF_INET, SOCK_STREAM, 6);
    EXPECT_NE(c, QIO_INVALID_SOCKET);
    enable(c);
    if (!ca.empty()) set_text(c, QIO_OPT_DTLS_CA, ca);
    return c;
  }
};

// Every form a key could take in a log line: hex either case, base64 and
// base64url.
std::vector<std::string> printed_forms(const uint8_t* b, size_t n) {
  std::string lo, up;
  char h[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(h, sizeof h, "%02x", b[i]);
    lo += h;
    snprintf(h, sizeof h, "%02X", b[i]);
    up += h;
  }
  std::string b64(4 * ((n + 2) / 3) + 1, '\0');
  b64.resize(static_cast<size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&b64[0]), b, static_cast<int>(n))));
  // The last quantum depends on padding; its body is enough to find it.
  std::string body = b64.substr(0, b64.size() - 4);
  std::string url = body;
  for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return {lo, up, body, url};
}

TEST_F(DtlsSession, SealedSessionReachesDuplexAndLogsNoSecret) {
  // The highest level there is: trace plus every extra trace level.
  qio_set_extra_trace_level(4);
  qio_set_log_level(5);
  qio_set_extra_trace_level(0);
  uint16_t port = 0;
  QIO_SOCKET l = dtls_listener(pki().server, &port);
  QIO_SOCKET c = dtls_client(pki().ca_pem());
  sockaddr_in to = sdktest::loopback(port);
  ASSERT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), 0) << qio_errno() << log.all();
  QIO_SOCKET child = accept_one(l);
  ASSERT_NE(child, QIO_INVALID_SOCKET);
  ASSERT_TRUE(sdktest::wait_fd(qio_system_fd(child), POLLOUT, 5000));

  auto* cs = reinterpret_cast<qio_sock*>(c);
  auto* ks = reinterpret_cast<qio_sock*>(child);
  EXPECT_TRUE(qio_flag_test(cs, QIO_F_ENCRYPTED));
  EXPECT_TRUE(qio_flag_test(ks, QIO_F_ENCRYPTED));
  EXPECT_EQ(0, memcmp(cs->opts.sec.key, ks->opts.sec.key, cs->opts.sec.key_len));
  // Sealed probes still fill the 1492-byte path; blocks leave room for
  // the trailer.
  EXPECT_GE(log.count("connini write-ready pmtu=1492B"), 2) << log.all();
  int st[2] = {0, 0};
  ASSERT_EQ(qio_stat(c, st), 0);
  EXPECT_EQ(st[0], 1452 - QUIB_SEC_TRAILER_LEN);
  EXPECT_EQ(st[1], 1452 - QUIB_SEC_TRAILER_LEN);
  // The client counts from 0, the server from the top half.
  EXPECT_LT(cs->opts.sec.send_counter, QUIB_SEC_SERVER_BASE);
  EXPECT_GE(ks->opts.sec.send_counter, QUIB_SEC_SERVER_BASE);
  // The engine is gone from the connected client, its record remembers.
  EXPECT_FALSE(cs->dtls.flags & DTLS_F_INIT);
  EXPECT_TRUE(dtls_conversed(&cs->dtls));
  const std::vector<uint8_t> session_key(cs->opts.sec.key, cs->opts.sec.key + cs->opts.sec.key_len);
  // Data, the close and the disposal are logged too.
  const char msg[] = "hello over a sealed path";
  ASSERT_EQ(qio_send(c, msg, sizeof msg), (int)sizeof msg);
  ASSERT_TRUE(sdktest::wait_fd(qio_system_fd(child), POLLIN, 5000));
  char got[64];
  EXPECT_EQ(qio_recv(child, got, sizeof got), (int)sizeof msg);
  EXPECT_EQ(qio_close(c), 0);
  EXPECT_EQ(qio_close(child), 0);
  EXPECT_EQ(qio_close(l), 0);
  qio_lib_fini();  // final statistics and disposal lines

  std::string all = log.all();
  EXPECT_GT(log.count("dtls"), 10);
  std::vector<std::vector<std::string>> secrets = {printed_forms(session_key.data(), session_key.size())};
  // The server's private key: every line of its PEM body.
  const std::string& key = pki().server.key;
  std::vector<std::string> pem_lines;
  for (size_t at = key.find('\n') + 1, nl; (nl = key.find('\n', at)) != std::string::npos; at = nl + 1)
    if (key.compare(at, 5, "-----") != 0) pem_lines.push_back(key.substr(at, std::min<size_t>(nl - at, 32)));
  secrets.push_back(pem_lines);
  for (const auto& forms : secrets)
    for (const auto& f : forms) {
      ASSERT_GE(f.size(), 16u);
      EXPECT_EQ(std::string::npos, all.find(f)) << f;
    }
  EXPECT_EQ(std::string::npos, all.find("PRIVATE KEY"));
}

TEST_F(DtlsSession, UntrustedServersAreRefused) {
  const Pki& p = pki();
  struct Case {
    const char* what;
    const Pem* server;
    std::string ca;
  } cases[] = {
      {"expired certificate", &p.expired, p.ca_pem()},
      {"unknown self-signed", &p.selfsigned, p.ca_pem()},
      {"wrong CA", &p.server, pem_of(p.other_ca.cert)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    uint16_t port = 0;
    QIO_SOCKET l = dtls_listener(*tc.server, &port);
    QIO_SOCKET c = dtls_client(tc.ca);
    sockaddr_in to = sdktest::loopback(port);
    EXPECT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), -1);
    EXPECT_EQ(qio_errno(), ECONNREFUSED);
    EXPECT_EQ(qio_close(c), 0);
    EXPECT_EQ(qio_close(l), 0);
  }
}

// The host check set through the option: the server's certificate names
// "localhost"; any other name refuses the connect like an untrusted CA.
TEST_F(DtlsSession, VerifyHostOptionChecksTheServerName) {
  struct Case {
    const char* host;
    int rc, err;
  } cases[] = {{"localhost", 0, 0}, {"gw.example.net", -1, ECONNREFUSED}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.host);
    uint16_t port = 0;
    QIO_SOCKET l = dtls_listener(pki().server, &port);
    QIO_SOCKET c = dtls_client(pki().ca_pem());
    set_text(c, QIO_OPT_DTLS_VERIFY_HOST, tc.host);
    sockaddr_in to = sdktest::loopback(port);
    EXPECT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), tc.rc) << qio_errno();
    if (tc.rc != 0) {
      EXPECT_EQ(qio_errno(), tc.err);
    } else {
      QIO_SOCKET child = accept_one(l);
      EXPECT_NE(child, QIO_INVALID_SOCKET);
      if (child != QIO_INVALID_SOCKET) qio_close(child);
    }
    EXPECT_EQ(qio_close(c), 0);
    EXPECT_EQ(qio_close(l), 0);
  }
}

TEST_F(DtlsSession, ClientWithoutCaFailsAtConnect) {
  uint16_t port = 0;
  QIO_SOCKET l = dtls_listener(pki().server, &port);
  QIO_SOCKET c = dtls_client("");
  sockaddr_in to = sdktest::loopback(port);
  EXPECT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), -1);
  EXPECT_EQ(qio_errno(), EINVAL);
  EXPECT_TRUE(log.has("DTLS client without a CA"));
  EXPECT_EQ(qio_close(c), 0);
  EXPECT_EQ(qio_close(l), 0);
}

// A UDP relay between client and server that flips one bit in every
// `every`-th data datagram from the client (0: none), after they were
// sealed. With an `mtu`, it drops every datagram whose IPv4 packet would
// be larger, like a path with that MTU. Notes the largest datagram it
// passed each way.
class FlipRelay {
 public:
  FlipRelay(uint16_t server_port, int every, int mtu = 0) : ports_(server_port), every_(every), mtu_(mtu) {
    thread_ = std::thread([this] { run(); });
  }
  ~FlipRelay() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return ports_.port; }
  // Only this client's datagrams are relayed (see RelayPorts).
  void client(const sockaddr_in& a) { ports_.client(a); }
  bool client_of(QIO_SOCKET s) { return ports_.client_of(s); }
  int flipped() const { return flipped_; }
  int max_up() const { return max_up_; }
  int max_down() const { return max_down_; }
  // Waits until nothing crossed for quiet_ms (at most budget_ms).
  void settle(int quiet_ms, int budget_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms);
    while (std::chrono::steady_clock::now() < end) {
      int seen = crossed_;
      std::this_thread::sleep_for(std::chrono::milliseconds(quiet_ms));
      if (seen == crossed_) return;
    }
  }

 private:
  bool fits(ssize_t n) const { return mtu_ == 0 || n + 28 <= mtu_; }
  void run() {
    int data = 0;
    ports_.pump(
        stop_,
        [&](uint8_t* buf, ssize_t n) {
          if (fits(n) && n > max_up_) max_up_ = static_cast<int>(n);
          if (every_ && n >= 40 && (buf[0] & 0xD8) == 0x58 && ++data % every_ == 0) {
            buf[n / 2] ^= 0x10;
            flipped_++;
          }
          return fits(n) && ++crossed_ > 0;
        },
        [&](uint8_t*, ssize_t n) {
          if (fits(n) && n > max_down_) max_down_ = static_cast<int>(n);
          return fits(n) && ++crossed_ > 0;
        });
  }
  sdktest::RelayPorts ports_;
  int every_, mtu_;
  std::atomic<bool> stop_{false};
  std::atomic<int> flipped_{0};
  std::atomic<int> crossed_{0};
  std::atomic<int> max_up_{0}, max_down_{0};
  std::thread thread_;
};

// Moves `up` from a to b and `down` back until both ends saw end of
// stream, or the budget runs out.
bool transfer(QIO_SOCKET a, QIO_SOCKET b, const std::vector<uint8_t>& up, const std::vector<uint8_t>& down,
              std::vector<uint8_t>& got_up, std::vector<uint8_t>& got_down, int budget_ms) {
  struct Side {
    QIO_SOCKET s;
    const std::vector<uint8_t>* out;
    std::vector<uint8_t>* in;
    size_t sent = 0;
    bool shut = false, eof = false;
  } sides[2] = {{a, &up, &got_down}, {b, &down, &got_up}};
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms);
  std::vector<uint8_t> buf(256 * 1024);
  while (!(sides[0].eof && sides[1].eof && sides[0].shut && sides[1].shut)) {
    if (std::chrono::steady_clock::now() > end) return false;
    pollfd p[2];
    for (int i = 0; i < 2; ++i)
      p[i] = {qio_system_fd(sides[i].s), (short)((sides[i].eof ? 0 : POLLIN) | (sides[i].shut ? 0 : POLLOUT)),
              0};
    poll(p, 2, 50);
    for (Side& x : sides) {
      while (!x.shut) {
        size_t left = x.out->size() - x.sent;
        if (left == 0) {
          qio_shutdown(x.s, 1);
          x.shut = true;
          break;
        }
        int n = qio_send(x.s, x.out->data() + x.sent, (int)std::min<size_t>(left, 64 * 1024));
        if (n < 0) break;
        x.sent += (size_t)n;
      }
      while (!x.eof) {
        int n = qio_recv(x.s, buf.data(), (int)buf.size());
        if (n > 0)
          x.in->insert(x.in->end(), buf.begin(), buf.begin() + n);
        else if (n == 0)
          x.eof = true;
        else
          break;
      }
    }
  }
  return true;
}

TEST_F(DtlsSession, FlippedBitIsDroppedAsDecryptErrorWhileTheTransferCompletes) {
  fini_budget_ms = 10000;
  uint16_t port = 0;
  QIO_SOCKET l = dtls_listener(pki().server, &port);
  {
    FlipRelay relay(port, 97);
    QIO_SOCKET c = dtls_client(pki().ca_pem());
    relay.client(sdktest::bind_loopback(c));
    sockaddr_in to = sdktest::loopback(relay.port());
    ASSERT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), 0) << qio_errno();
    QIO_SOCKET child = accept_one(l);
    ASSERT_NE(child, QIO_INVALID_SOCKET);

    std::mt19937 g(7);
    std::vector<uint8_t> up(4 * 1024 * 1024 + 333), down(512 * 1024 + 5), got_up, got_down;
    for (auto& b : up) b = (uint8_t)g();
    for (auto& b : down) b = (uint8_t)g();
    ASSERT_TRUE(transfer(c, child, up, down, got_up, got_down, 60000))
        << got_up.size() << "/" << up.size() << " " << got_down.size() << "/" << down.size();
    EXPECT_TRUE(got_up == up);
    EXPECT_TRUE(got_down == down);
    EXPECT_GT(relay.flipped(), 0);
    EXPECT_GE(reinterpret_cast<qio_sock*>(child)->pp_counters.other, 1u);
    EXPECT_TRUE(log.has("decrypt error")) << log.all().substr(0, 4000);
    qio_close(c);
    qio_close(child);
    // The close exchange crosses the relay too.
    relay.settle(300, 5000);
  }
  qio_close(l);
}

// A relay that passes the DTLS exchange until the server has answered the
// client's second flight (the server's session then exists), then cuts the
// client off and sends the server plain cookie-handshake packets from the
// client's address, noting the type of everything the server sends back.
class InjectRelay {
 public:
  InjectRelay(uint16_t server_port, std::vector<std::vector<uint8_t>> inject)
      : ports_(server_port), inject_(std::move(inject)) {
    thread_ = std::thread([this] { run(); });
  }
  ~InjectRelay() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return ports_.port; }
  // Only this client's datagrams are relayed (see RelayPorts).
  void client(const sockaddr_in& a) { ports_.client(a); }
  bool client_of(QIO_SOCKET s) { return ports_.client_of(s); }
  bool injected() const { return injected_; }
  // Types of the server's datagrams after the injection, other than DTLS.
  std::string plain_after() {
    std::lock_guard<std::mutex> g(mu_);
    return plain_after_;
  }

 private:
  void run() {
    int from_server = 0;
    ports_.pump(
        stop_, [&](uint8_t*, ssize_t) { return !injected_; },
        [&](uint8_t* buf, ssize_t) {
          if (injected_ && !(buf[0] >= 19 && buf[0] <= 64)) {
            std::lock_guard<std::mutex> g(mu_);
            plain_after_ += static_cast<char>(buf[0]);
          }
          // The first answer is the listener's cookie request; the second
          // comes from the server's session.
          if (++from_server == 2 && !injected_) {
            for (const auto& b : inject_) send(ports_.back, b.data(), b.size(), 0);
            injected_ = true;
          }
          return true;
        });
  }
  sdktest::RelayPorts ports_;
  std::vector<std::vector<uint8_t>> inject_;
  std::atomic<bool> stop_{false}, injected_{false};
  std::mutex mu_;
  std::string plain_after_;
  std::thread thread_;
};

// Plain cookie-handshake packets: an init, and a cookie-echo whose empty
// cookie and empty proposal would agree a session with no protection.
const std::vector<std::vector<uint8_t>> kPlainSetUp = {{'B', 0, 0, 0, 0, 0, 0, 0},
                                                       {'D', 0, 0, 0, 0, 0, 0, 0}};

// While DTLS negotiates, a plain cookie-echo must not start the session in
// clear on either side.
TEST_F(DtlsSession, PlainCookieEchoDoesNotStartANegotiatingSession) {
  tv_log_set_level(5);
  qio_test_set_deadline_scale(1, 10);
  uint16_t port = 0;
  QIO_SOCKET l = dtls_listener(pki().server, &port);
  {
    SCOPED_TRACE("server side");
    InjectRelay relay(port, kPlainSetUp);
    QIO_SOCKET c = dtls_client(pki().ca_pem());
    int on = 1;
    ASSERT_EQ(0, qio_ioctl(c, FIONBIO, &on));
    sockaddr_in to = sdktest::loopback(relay.port());
    qio_connect(c, (sockaddr*)&to, sizeof to);
    EXPECT_TRUE(relay.client_of(c));
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!relay.injected() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(relay.injected());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(relay.plain_after(), "") << log.all();
    EXPECT_FALSE(log.has("handshake received cookie-echo"));
    EXPECT_TRUE(log.has("Non-DTLS handshake packet from 127.0.0.1:"));
    qio_close(c);
  }
  {
    SCOPED_TRACE("client side");
    // The client's peer answers its first DTLS flight with plain packets.
    int peer = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = sdktest::loopback(0);
    bind(peer, (sockaddr*)&a, sizeof a);
    socklen_t al = sizeof a;
    getsockname(peer, (sockaddr*)&a, &al);
    QIO_SOCKET c = dtls_client(pki().ca_pem());
    int on = 1;
    ASSERT_EQ(0, qio_ioctl(c, FIONBIO, &on));
    qio_connect(c, (sockaddr*)&a, sizeof a);
    uint8_t buf[2048];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ASSERT_TRUE(sdktest::wait_fd(peer, POLLIN, 3000));
    ASSERT_GT(recvfrom(peer, buf, sizeof buf, 0, (sockaddr*)&from, &fl), 0);
    EXPECT_EQ(buf[0], 22);  // a DTLS handshake record
    for (const auto& b : kPlainSetUp) sendto(peer, b.data(), b.size(), 0, (sockaddr*)&from, fl);
    std::string plain;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < end) {
      if (!sdktest::wait_fd(peer, POLLIN, 50)) continue;
      ssize_t n = recv(peer, buf, sizeof buf, 0);
      if (n > 0 && !(buf[0] >= 19 && buf[0] <= 64)) plain += static_cast<char>(buf[0]);
    }
    EXPECT_EQ(plain, "") << log.all();
    EXPECT_FALSE(qio_flag_test(reinterpret_cast<qio_sock*>(c), QIO_F_ENCRYPTED));
    EXPECT_EQ(reinterpret_cast<qio_sock*>(c)->hs.plain_on_dtls, 2u);
    qio_close(c);
    close(peer);
  }
  qio_close(l);
}

// A relay that passes the DTLS handshake but none of the client's tickets
// (its application-data records): the server's session completes its
// handshake and then waits for a proposal that never comes. Once asked to,
// it sends the server a junk record of the application-data type from the
// client's address every `every`.
class TicketlessRelay {
 public:
  TicketlessRelay(uint16_t server_port, std::chrono::milliseconds every)
      : ports_(server_port), every_(every) {
    thread_ = std::thread([this] { run(); });
  }
  ~TicketlessRelay() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return ports_.port; }
  // Only this client's datagrams are relayed (see RelayPorts).
  void client(const sockaddr_in& a) { ports_.client(a); }
  bool client_of(QIO_SOCKET s) { return ports_.client_of(s); }
  void start_junk() { junk_ = true; }
  int junk_sent() const { return sent_; }

 private:
  void run() {
    auto next = std::chrono::steady_clock::now();
    ports_.pump(
        // Neither the client's ticket (application data) nor its alert: a
        // client whose own set-up bound comes first would tell the server.
        stop_, [](uint8_t* b, ssize_t) { return b[0] != 23 && b[0] != 21; },
        [](uint8_t*, ssize_t) { return true; },
        [&](const sockaddr_storage&, socklen_t) {
          const auto now = std::chrono::steady_clock::now();
          if (!junk_ || now < next) return;
          // Epoch 1, a fresh sequence number, 32 bytes that open under no key.
          std::vector<uint8_t> rec = {23, 0xFE, 0xFD, 0, 1, 0, 0, 0, 0, 0, (uint8_t)(200 + sent_ % 50),
                                      0,  32};
          for (int i = 0; i < 32; ++i) rec.push_back((uint8_t)(i * 37 + sent_));
          send(ports_.back, rec.data(), rec.size(), 0);
          ++sent_;
          next = now + every_;
        });
  }
  sdktest::RelayPorts ports_;
  const std::chrono::milliseconds every_;
  std::atomic<bool> stop_{false}, junk_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

// A server session that finished its DTLS handshake and waits for the
// client's ticket ends at its (scaled) 50-s set-up bound, however often
// junk records with a DTLS content type reach it from the client's address.
TEST_F(DtlsSession, AServerSessionWaitingForItsTicketEndsAtItsBoundDespiteJunk) {
  // Bound 5 s (room for a loaded machine to finish the handshake), watchdog
  // 6 s; junk every 4 s of the unscaled clock.
  qio_test_set_deadline_scale(1, 10);
  uint16_t port = 0;
  QIO_SOCKET l = dtls_listener(pki().server, &port);
  {
    TicketlessRelay relay(port, std::chrono::milliseconds(400));
    QIO_SOCKET c = dtls_client(pki().ca_pem());
    int on = 1;
    ASSERT_EQ(0, qio_ioctl(c, FIONBIO, &on));
    sockaddr_in to = sdktest::loopback(relay.port());
    ASSERT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), -1);
    EXPECT_TRUE(relay.client_of(c));
    std::string child;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      const std::vector<std::string> children = sdktest::child_prefixes(l);
      if (children.size() == 1 && log.has(children[0] + "dtls handshake CIPHERS:")) {
        child = children[0];
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(child.empty()) << log.all().substr(0, 4000);
    relay.start_junk();
    const std::string line = child + "Session not set up within 5 seconds";
    end = std::chrono::steady_clock::now() + std::chrono::seconds(25);
    while (!log.has(line) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(log.has(line)) << log.all().substr(0, 4000);
    EXPECT_GE(relay.junk_sent(), 1);
    qio_close(c);
  }
  qio_close(l);
}

// A DTLS ClientHello that carries the listener's cookie: the one that
// creates a server session.
bool hello_with_cookie(const uint8_t* b, size_t n) {
  const size_t sid = 13 + 12 + 2 + 32;  // record and handshake headers, version, random
  if (n <= sid || b[0] != 22 || b[13] != 1) return false;
  const size_t cookie = sid + 1 + b[sid];
  return n > cookie && b[cookie] != 0;
}

// An unsealed close from the client's address right after the cookie-checked
// ClientHello, before any certificate check, is refused: the server session
// goes on with its handshake (which hears nothing more) and is freed at its
// (scaled) set-up bound, long before the listener closes.
TEST_F(DtlsSession, AnUnsealedCloseBeforeTheSessionStartsIsRefusedAndTheSessionFreed) {
  qio_test_set_deadline_scale(1, 10);  // bound 5 s
  uint16_t port = 0;
  QIO_SOCKET l = dtls_listener(pki().server, &port);
  {
    sdktest::CutRelay relay(port, hello_with_cookie, [](const std::vector<uint8_t>&) {
      std::vector<uint8_t> close(SHUT_PKT_LEN, 0);
      close[0] = 'F';
      return std::vector<std::vector<uint8_t>>{close};
    });
    const int fds = sdktest::open_fds();  // before the client came
    QIO_SOCKET c = dtls_client(pki().ca_pem());
    int on = 1;
    ASSERT_EQ(0, qio_ioctl(c, FIONBIO, &on));
    sockaddr_in to = sdktest::loopback(relay.port());
    EXPECT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), -1);
    EXPECT_TRUE(relay.client_of(c));
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!relay.injections() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(relay.injections(), 1) << log.all().substr(0, 4000);
    const std::vector<std::string> children = sdktest::child_prefixes(l);
    ASSERT_EQ(children.size(), 1u);
    qio_close(c);  // only the server session is left
    const long long took = sdktest::wait_children_freed(l, fds, 20000);
    EXPECT_GE(took, 0) << sdktest::child_prefixes(l).size() << " children, " << sdktest::open_fds()
                       << " descriptors (" << fds << " before)";
    EXPECT_TRUE(log.has(children[0] + "Dropped 1 packets received before ready."))
        << log.all().substr(0, 4000);
    EXPECT_TRUE(log.has(children[0] + "Session not set up within 5 seconds"));
    EXPECT_FALSE(log.has(children[0] + "shutdown begin"));
  }
  qio_close(l);
}

// A socket in inline accept with DTLS sets a session up with a client; a
// client whose handshake fails there (a fatal alert from its address right
// after its cookie-checked ClientHello) makes the accept fail, and the
// socket stays the application's until it closes it.
TEST_F(DtlsSession, InlineAcceptServesASessionOrFailsWithTheSocketStillHeld) {
  qio_test_set_deadline_scale(1, 4);
  for (bool alert : {false, true}) {
    SCOPED_TRACE(alert ? "fatal alert" : "healthy");
    QIO_SOCKET srv = qio_socket(AF_INET, SOCK_STREAM, 6);
    enable(srv);
    set_text(srv, QIO_OPT_DTLS_CERTIFICATE, pki().server.cert);
    set_text(srv, QIO_OPT_DTLS_KEY, pki().server.key);
    sockaddr_in at = sdktest::loopback(0);
    ASSERT_EQ(qio_bind(srv, (sockaddr*)&at, sizeof at), 0);
    unsigned len = sizeof at;
    ASSERT_EQ(qio_getname(srv, (sockaddr*)&at, &len), 0);
    std::unique_ptr<sdktest::CutRelay> relay;
    if (alert) {
      relay = std::make_unique<sdktest::CutRelay>(
          ntohs(at.sin_port), hello_with_cookie, [](const std::vector<uint8_t>&) {
            // Epoch 0, a fresh sequence number, fatal unexpected_message.
            return std::vector<std::vector<uint8_t>>{{21, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 100, 0, 2, 2, 10}};
          });
      at.sin_port = htons(relay->port());
    }
    int served = -2, err = 0;
    const auto t0 = std::chrono::steady_clock::now();
    long long took_ms = -1;
    std::thread server([&] {
      served = qio_accept_inline(srv);
      err = qio_errno();
      took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                    .count();
    });
    QIO_SOCKET c = dtls_client(pki().ca_pem());
    if (alert) {
      int on = 1;
      ASSERT_EQ(0, qio_ioctl(c, FIONBIO, &on));
      EXPECT_EQ(qio_connect(c, (sockaddr*)&at, sizeof at), -1);
      EXPECT_TRUE(relay->client_of(c));
    } else {
      EXPECT_EQ(qio_connect(c, (sockaddr*)&at, sizeof at), 0) << qio_errno() << log.all().substr(0, 4000);
    }
    server.join();
    if (alert) {
      // Failed by the alert, not by the set-up bound (12.5 s here).
      EXPECT_EQ(served, -1);
      EXPECT_EQ(err, ECONNREFUSED);
      EXPECT_LT(took_ms, 2500);
      EXPECT_EQ(relay->injections(), 1);
      // Still the application's: its flags can be read and it closes.
      EXPECT_FALSE(qio_flag_test(reinterpret_cast<qio_sock*>(srv), QIO_F_CLOSED));
    } else {
      ASSERT_EQ(served, 0) << err << log.all().substr(0, 4000);
      EXPECT_EQ(sdktest::pass_text(c, srv, "to the responder"), "to the responder");
      EXPECT_EQ(sdktest::pass_text(srv, c, "and back"), "and back");
    }
    qio_close(c);
    qio_close(srv);
    relay.reset();
  }
}

// A relay between one DTLS client and its listener. It holds the
// listener's first answer (the cookie request) until release() and drops
// whatever the server sends after it, so the client stays before its
// ChangeCipherSpec. It notes what the client sends, in order: 'h' a
// ClientHello, 'H' one with the cookie, 'A' an alert, '.' anything else.
class HelloRelay {
 public:
  explicit HelloRelay(uint16_t server_port) : ports_(server_port) {
    thread_ = std::thread([this] { run(); });
  }
  ~HelloRelay() {
    stop_ = true;
    thread_.join();
  }
  HelloRelay(const HelloRelay&) = delete;
  HelloRelay& operator=(const HelloRelay&) = delete;
  uint16_t port() const { return ports_.port; }
  // Only this client's datagrams are relayed (see RelayPorts).
  void client(const sockaddr_in& a) { ports_.client(a); }
  bool client_of(QIO_SOCKET s) { return ports_.client_of(s); }
  bool holding() const { return held_; }
  void release() { release_ = true; }
  bool delivered() const { return delivered_; }
  std::string from_client() {
    std::lock_guard<std::mutex> g(mu_);
    return from_client_;
  }

 private:
  void run() {
    std::vector<uint8_t> answer;
    ports_.pump(
        stop_,
        [&](uint8_t* b, ssize_t n) {
          const char k = hello_with_cookie(b, static_cast<size_t>(n)) ? 'H'
                         : b[0] == 22 && n > 13 && b[13] == 1         ? 'h'
                         : b[0] == 21                                 ? 'A'
                                                                      : '.';
          std::lock_guard<std::mutex> g(mu_);
          from_client_ += k;
          return true;
        },
        [&](uint8_t* b, ssize_t n) {
          if (answer.empty()) {
            answer.assign(b, b + n);
            held_ = true;
          }
          return false;
        },
        [&](const sockaddr_storage& client, socklen_t len) {
          if (release_ && held_ && !delivered_) {
            sendto(ports_.front, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&client),
                   len);
            delivered_ = true;
          }
        });
  }
  sdktest::RelayPorts ports_;
  std::atomic<bool> stop_{false}, held_{false}, release_{false}, delivered_{false};
  std::mutex mu_;
  std::string from_client_;
  std::thread thread_;
};

bool readable(QIO_SOCKET s) { return sdktest::poll_now(s->dg.fd) & POLLIN; }

// Holds s's mutex and sends its UDP port a DTLS-typed datagram: once the
// receive thread has read it, the thread waits for that mutex, before it
// hands on the replies of the sockets it served in the same wake-up.
void hold_and_poke(QIO_SOCKET s, int udp) {
  tv_mutex_acquire(&s->mutex);
  sockaddr_in to{};
  unsigned len = sizeof to;
  ASSERT_EQ(qio_getname(s, (sockaddr*)&to, &len), 0);
  const uint8_t junk[13] = {22, 0xFE, 0xFD};
  sendto(udp, junk, sizeof junk, 0, (sockaddr*)&to, sizeof to);
}

// Waits until cond holds (5 s at most); whether it holds.
bool wait_until(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!cond() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return cond();
}

// A DTLS client closed before its ChangeCipherSpec sends the server a
// fatal alert, which ends the server's session. The alert must not be
// overtaken by the cookie-checked ClientHello the client made just before
// the close: that hello, still on its way from the receive thread to the
// send thread when the close queued the alert, would reach the listener
// after the alert and start a server session for nobody, which lived to
// its set-up bound. Whether the hello left before the close or not, no
// server session is left 300 ms after it.
TEST_F(DtlsSession, NoServerSessionOutlivesAClientClosedWithItsCookieHelloStillQueued) {
  qio_test_set_deadline_scale(1, 10);  // set-up bound 5 s
  struct Case {
    const char* what;
    bool queued;  // the receive thread still holds the client's cookie hello at the close
  } cases[] = {
      {"cookie hello sent before the close", false},
      {"cookie hello still queued at the close", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    log.clear();
    uint16_t port = 0, other_port = 0;
    QIO_SOCKET l = dtls_listener(pki().server, &port);
    // Another socket of the same manager, to hold the receive thread at
    // while the client's cookie request reaches the client.
    QIO_SOCKET other = listener(&other_port);
    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    {
      HelloRelay relay(port);
      const int fds = sdktest::open_fds();  // before the client came
      QIO_SOCKET c = dtls_client(pki().ca_pem());
      int on = 1;
      ASSERT_EQ(0, qio_ioctl(c, FIONBIO, &on));
      sockaddr_in to = sdktest::loopback(relay.port());
      EXPECT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), -1);
      EXPECT_TRUE(relay.client_of(c));
      ASSERT_TRUE(wait_until([&] { return relay.holding(); })) << log.all().substr(0, 4000);
      if (!k.queued) {
        relay.release();
        EXPECT_TRUE(wait_until([&] { return !sdktest::child_prefixes(l).empty(); })) << relay.from_client();
        qio_close(c);
      } else {
        // The receive thread waits at the other socket while the cookie
        // request reaches the client and then a datagram the listener. In
        // its next wake-up the client comes first (epoll reports in the
        // order of readiness): it answers with its cookie hello, and the
        // thread then waits at the listener with that hello not yet
        // handed to the send thread.
        hold_and_poke(other, udp);
        EXPECT_TRUE(wait_until([&] { return !readable(other); }));
        relay.release();
        EXPECT_TRUE(wait_until([&] { return relay.delivered(); }));
        EXPECT_TRUE(wait_until([&] { return readable(c); }));
        hold_and_poke(l, udp);
        EXPECT_TRUE(wait_until([&] { return readable(l); }));
        tv_mutex_release(&other->mutex);
        EXPECT_TRUE(wait_until([&] { return !readable(l) && !readable(c); }))
            << "the receive thread did not come to the listener";
        qio_close(c);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        tv_mutex_release(&l->mutex);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const std::string sent = relay.from_client();
      EXPECT_NE(sent.find('A'), std::string::npos) << "the client told its peer: " << sent;
      EXPECT_EQ(sent.find("AH"), std::string::npos) << "a cookie hello after the alert: " << sent;
      EXPECT_TRUE(sdktest::child_prefixes(l).empty()) << "server sessions 300 ms after the close";
      EXPECT_GE(sdktest::wait_children_freed(l, fds, 700), 0)
          << sdktest::child_prefixes(l).size() << " server sessions, " << sdktest::open_fds()
          << " descriptors (" << fds << " before)";
    }
    close(udp);
    qio_close(other);
    qio_close(l);
  }
}

// Sealed probes fill the path exactly and no sealed datagram exceeds it:
// on a path of 1006 bytes a probe sealed past its size would be lost and
// the session would settle on the next smaller size.
TEST_F(DtlsSession, SealedDatagramsFillThePathMtuExactly) {
  fini_budget_ms = 10000;
  for (int path : {1492, 1006}) {
    SCOPED_TRACE(path);
    uint16_t port = 0;
    QIO_SOCKET l = dtls_listener(pki().server, &port);
    {
      FlipRelay relay(port, 0, path);
      QIO_SOCKET c = dtls_client(pki().ca_pem());
      relay.client(sdktest::bind_loopback(c));
      sockaddr_in to = sdktest::loopback(relay.port());
      ASSERT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), 0) << qio_errno();
      QIO_SOCKET child = accept_one(l);
      ASSERT_NE(child, QIO_INVALID_SOCKET);
      ASSERT_TRUE(sdktest::wait_fd(qio_system_fd(child), POLLOUT, 5000));
      // Before any data: only the probing has used full-size datagrams.
      EXPECT_EQ(relay.max_up(), path - 28);
      EXPECT_EQ(relay.max_down(), path - 28);
      EXPECT_GE(log.count("write-ready pmtu=" + std::to_string(path) + "B"), 2) << log.all().substr(0, 3000);

      std::vector<uint8_t> up(512 * 1024, 0x5a), down(128 * 1024, 0xa5), got_up, got_down;
      ASSERT_TRUE(transfer(c, child, up, down, got_up, got_down, 30000));
      EXPECT_TRUE(got_up == up && got_down == down);
      EXPECT_EQ(relay.max_up(), path - 28);
      EXPECT_EQ(relay.max_down(), path - 28);
      qio_close(c);
      qio_close(child);
      relay.settle(300, 5000);
    }
    qio_close(l);
  }
}

// Position-determined bytes, so the two ends agree on a stream of any
// length without holding it.
struct Pattern {
  uint64_t seed;
  uint64_t pos = 0;
  uint8_t at(uint64_t i) const {
    uint64_t x = (i / 8) * 0x9E3779B97F4A7C15ULL ^ seed;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 29;
    return static_cast<uint8_t>(x >> (8 * (i % 8)));
  }
  void fill(uint8_t* p, size_t n) {
    for (size_t k = 0; k < n; k++) p[k] = at(pos + k);
  }
};

struct Digest {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Digest() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(ctx); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void add(const void* p, size_t n) { EVP_DigestUpdate(ctx, p, n); }
  std::string hex() {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, md, &n);
    std::string s;
    char h[3];
    for (unsigned i = 0; i < n; i++) {
      snprintf(h, sizeof h, "%02x", md[i]);
      s += h;
    }
    return s;
  }
};

// A long sealed transfer in both directions, streamed and checked by
// SHA-256 on each end. QUIB_TEST_DTLS_MIB sets the size of the upward
// stream (the downward one is an eighth of it); 24 MiB by default.
TEST_F(DtlsSession, LongTransferArrivesWithMatchingChecksums) {
  fini_budget_ms = 10000;
  const char* env = getenv("QUIB_TEST_DTLS_MIB");
  const uint64_t up_bytes = (env ? strtoull(env, nullptr, 10) : 24) << 20;
  const uint64_t down_bytes = up_bytes / 8 + 7;
  uint16_t port = 0;
  QIO_SOCKET l = dtls_listener(pki().server, &port);
  QIO_SOCKET c = dtls_client(pki().ca_pem());
  sockaddr_in to = sdktest::loopback(port);
  ASSERT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), 0) << qio_errno();
  QIO_SOCKET child = accept_one(l);
  ASSERT_NE(child, QIO_INVALID_SOCKET);

  struct End {
    End(QIO_SOCKET sock, uint64_t n, uint64_t seed) : s(sock), total(n), pat{seed} {}
    QIO_SOCKET s;
    uint64_t total;  // bytes this end sends
    Pattern pat;
    Digest sent, got;
    uint64_t received = 0;
    bool shut = false, eof = false;
  } ends[2] = {{c, up_bytes, 1}, {child, down_bytes, 2}};
  std::vector<uint8_t> out(256 * 1024), in(256 * 1024);
  const auto t0 = std::chrono::steady_clock::now();
  const auto end = t0 + std::chrono::milliseconds(60000 + (up_bytes >> 20) * 500);
  while (!(ends[0].eof && ends[1].eof)) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << ends[1].received << "/" << up_bytes;
    pollfd p[2];
    for (int i = 0; i < 2; ++i)
      p[i] = {qio_system_fd(ends[i].s), (short)((ends[i].eof ? 0 : POLLIN) | (ends[i].shut ? 0 : POLLOUT)),
              0};
    poll(p, 2, 50);
    for (End& e : ends) {
      while (!e.shut) {
        uint64_t left = e.total - e.pat.pos;
        if (left == 0) {
          qio_shutdown(e.s, 1);
          e.shut = true;
          break;
        }
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, out.size()));
        e.pat.fill(out.data(), n);
        int w = qio_send(e.s, out.data(), static_cast<int>(n));
        if (w <= 0) break;
        e.sent.add(out.data(), static_cast<size_t>(w));
        e.pat.pos += static_cast<uint64_t>(w);
      }
      while (!e.eof) {
        int r = qio_recv(e.s, in.data(), static_cast<int>(in.size()));
        if (r > 0) {
          e.got.add(in.data(), static_cast<size_t>(r));
          e.received += static_cast<uint64_t>(r);
        } else if (r == 0) {
          e.eof = true;
        } else {
          break;
        }
      }
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(ends[1].received, up_bytes);
  EXPECT_EQ(ends[0].received, down_bytes);
  const std::string up_sent = ends[0].sent.hex(), up_got = ends[1].got.hex();
  const std::string down_sent = ends[1].sent.hex(), down_got = ends[0].got.hex();
  EXPECT_EQ(up_sent, up_got);
  EXPECT_EQ(down_sent, down_got);
  printf("sealed transfer: %llu + %llu bytes in %.1f s (%.0f Mbit/s up), sha256 up %s down %s\n",
         static_cast<unsigned long long>(up_bytes), static_cast<unsigned long long>(down_bytes), secs,
         up_bytes * 8 / secs / 1e6, up_got.c_str(), down_got.c_str());
  EXPECT_TRUE(qio_flag_test(reinterpret_cast<qio_sock*>(c), QIO_F_ENCRYPTED));
  qio_close(c);
  qio_close(child);
  qio_close(l);
}

}  // namespace
