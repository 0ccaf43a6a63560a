// Packet protection: sealing and opening datagrams with AES-GCM, the
// trailer, the two directions' counter ranges and the replay window.
#include "security.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "common.h"
#include "log_capture.h"

namespace {

struct DgFree {
  void operator()(cmn_dg* dg) const { cmn_dg_free(dg); }
};
using Dg = std::unique_ptr<cmn_dg, DgFree>;

Dg make_dg(const std::vector<uint8_t>& bytes, uint32_t room = QUIB_SEC_TRAILER_LEN) {
  Dg dg(cmn_dg_alloc_raw(nullptr, 0, static_cast<uint32_t>(bytes.size()) + room));
  EXPECT_TRUE(dg);
  if (!bytes.empty()) {
    EXPECT_EQ(0, cmn_dg_put(dg.get(), bytes.data(), static_cast<uint32_t>(bytes.size())));
  }
  return dg;
}

Dg copy_dg(const cmn_dg* src) {
  std::vector<uint8_t> b(src->start, src->wpos);
  return make_dg(b, 0);
}

std::vector<uint8_t> bytes_of(const cmn_dg* dg) { return {dg->start, dg->wpos}; }

// Both ends of one session: the same key and nonce prefix, as the
// negotiation leaves them.
struct Session {
  quib_sec_params client{};
  quib_sec_params server{};
  explicit Session(uint32_t cipher = QUIB_CIPHER_AES128_GCM) {
    client.cipher = cipher;
    EXPECT_EQ(0, quib_sec_init(&client, nullptr));
    client.nonce_prefix = 0x01020304;
    quib_sec_params src = client;
    src.enc_ctx = src.dec_ctx = nullptr;
    EXPECT_EQ(0, quib_sec_init(&server, &src));
    quib_sec_set_server(&server);
  }
  ~Session() {
    quib_sec_fini(&client);
    quib_sec_fini(&server);
  }
};

const std::vector<uint8_t> kPacket = {'S', 0x5a, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};

TEST(Sealing, RoundTripForEveryCipher) {
  for (uint32_t cipher : {QUIB_CIPHER_AES128_GCM, QUIB_CIPHER_AES192_GCM, QUIB_CIPHER_AES256_GCM}) {
    SCOPED_TRACE(cipher);
    Session s(cipher);
    EXPECT_EQ(quib_sec_key_len(cipher), s.client.key_len);
    Dg dg = make_dg(kPacket);
    ASSERT_EQ(0, quib_sec_encrypt(&s.client, dg.get()));
    ASSERT_EQ(kPacket.size() + 24, cmn_dg_len(dg.get()));
    // The header stays in clear, the rest does not.
    EXPECT_EQ(0, memcmp(dg->start, kPacket.data(), 2));
    EXPECT_NE(0, memcmp(dg->start + 2, kPacket.data() + 2, kPacket.size() - 2));
    ASSERT_EQ(0, quib_sec_decrypt(&s.server, dg.get()));
    EXPECT_EQ(kPacket, bytes_of(dg.get()));
  }
}

TEST(Sealing, DirectionsCountInDisjointRanges) {
  Session s;
  Dg a = make_dg(kPacket), b = make_dg(kPacket);
  ASSERT_EQ(0, quib_sec_encrypt(&s.client, a.get()));
  ASSERT_EQ(0, quib_sec_encrypt(&s.server, b.get()));
  // The counter travels in the trailer: the client's first is 0, the
  // server's first has the top bit set, so no nonce repeats under the key.
  EXPECT_EQ(0u, cmn_get_u64(a->start + kPacket.size()));
  EXPECT_EQ(QUIB_SEC_SERVER_BASE, cmn_get_u64(b->start + kPacket.size()));
  EXPECT_NE(0, memcmp(a->start + 2, b->start + 2, kPacket.size() - 2));
  EXPECT_EQ(0, quib_sec_decrypt(&s.server, a.get()));
  EXPECT_EQ(0, quib_sec_decrypt(&s.client, b.get()));
  // Setting the side twice does not move the counter back or further.
  quib_sec_set_server(&s.server);
  EXPECT_EQ(QUIB_SEC_SERVER_BASE + 1, s.server.send_counter);
}

TEST(Sealing, PeerCountingFromZeroOnBothSidesStillOpens) {
  // A server that counts both directions from 0 is opened all the same by
  // a client that has not seen the upper range from it.
  Session s;
  quib_sec_params peer{};
  quib_sec_params src = s.client;
  src.enc_ctx = src.dec_ctx = nullptr;
  ASSERT_EQ(0, quib_sec_init(&peer, &src));
  for (int i = 0; i < 3; i++) {
    Dg dg = make_dg(kPacket);
    ASSERT_EQ(0, quib_sec_encrypt(&peer, dg.get()));
    EXPECT_EQ(static_cast<uint64_t>(i), cmn_get_u64(dg->start + kPacket.size()));
    EXPECT_EQ(0, quib_sec_decrypt(&s.client, dg.get()));
  }
  quib_sec_fini(&peer);
}

// Both directions share key and nonce prefix: a datagram sent back to its
// sender must not open there, nor move the window the peer's datagrams
// pass through.
TEST(Sealing, ADatagramReflectedToItsSenderDoesNotOpen) {
  struct Case {
    const char* what;
    bool server_sends;
  } cases[] = {{"server's own datagram", true}, {"client's own datagram", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Session s;
    quib_sec_params* self = c.server_sends ? &s.server : &s.client;
    quib_sec_params* peer = c.server_sends ? &s.client : &s.server;
    // The client has seen its server's range, as it does once the first
    // datagram of a session from this system opened.
    Dg from_server = make_dg(kPacket);
    ASSERT_EQ(0, quib_sec_encrypt(&s.server, from_server.get()));
    ASSERT_EQ(0, quib_sec_decrypt(&s.client, copy_dg(from_server.get()).get()));
    Dg own = make_dg(kPacket);
    ASSERT_EQ(0, quib_sec_encrypt(self, own.get()));
    Dg reflected = copy_dg(own.get());
    EXPECT_EQ(EXDEV, quib_sec_decrypt(self, reflected.get()));
    EXPECT_EQ(1u, self->foreign);
    EXPECT_EQ(kPacket.size() + 24, cmn_dg_len(reflected.get()));  // left as it came
    // The genuine peer datagrams still open, the next one included.
    for (int i = 0; i < 3; ++i) {
      Dg genuine = make_dg(kPacket);
      ASSERT_EQ(0, quib_sec_encrypt(peer, genuine.get()));
      EXPECT_EQ(0, quib_sec_decrypt(self, genuine.get())) << i;
    }
    EXPECT_EQ(0, quib_sec_decrypt(peer, own.get()));
    EXPECT_EQ(0u, self->replays);
  }
}

TEST(Sealing, ShortestDatagrams) {
  Session s;
  Dg hdr = make_dg({'S', 0});
  ASSERT_EQ(0, quib_sec_encrypt(&s.client, hdr.get()));
  EXPECT_EQ(26u, cmn_dg_len(hdr.get()));
  EXPECT_EQ(0, quib_sec_decrypt(&s.server, hdr.get()));
  EXPECT_EQ(2u, cmn_dg_len(hdr.get()));

  std::vector<uint8_t> b25(25, 0x53);
  Dg shortdg = make_dg(b25);
  EXPECT_EQ(EINVAL, quib_sec_decrypt(&s.server, shortdg.get()));
  EXPECT_EQ(25u, cmn_dg_len(shortdg.get()));

  Dg one = make_dg({'S'});
  EXPECT_EQ(EINVAL, quib_sec_encrypt(&s.client, one.get()));
}

TEST(Sealing, AnyChangedByteFailsToOpen) {
  Session s;
  Dg sealed = make_dg(kPacket);
  ASSERT_EQ(0, quib_sec_encrypt(&s.client, sealed.get()));
  const uint32_t n = cmn_dg_len(sealed.get());
  struct Case {
    const char* what;
    uint32_t offset;
  } cases[] = {
      {"type byte", 0}, {"session-id byte", 1}, {"ciphertext", 5}, {"counter", n - 24 + 7}, {"tag", n - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Dg dg = copy_dg(sealed.get());
    dg->start[c.offset] ^= 0x01;
    EXPECT_EQ(EINVAL, quib_sec_decrypt(&s.server, dg.get()));
  }
  // A failed attempt takes nothing from the genuine datagram.
  EXPECT_EQ(0, quib_sec_decrypt(&s.server, sealed.get()));
  EXPECT_EQ(0u, s.server.replays);
}

TEST(Sealing, CipherNoneLeavesDatagramsAlone) {
  quib_sec_params none{};
  // Set up like a plain session's parameters: no cipher contexts held.
  ASSERT_EQ(0, quib_sec_init(&none, nullptr));
  EXPECT_EQ(nullptr, none.enc_ctx);
  EXPECT_EQ(nullptr, none.dec_ctx);
  EXPECT_FALSE(quib_sec_failed(&none));
  Dg dg = make_dg(kPacket);
  EXPECT_EQ(0, quib_sec_encrypt(&none, dg.get()));
  EXPECT_EQ(kPacket, bytes_of(dg.get()));
  EXPECT_EQ(0, quib_sec_decrypt(&none, dg.get()));
  EXPECT_EQ(kPacket, bytes_of(dg.get()));
  EXPECT_EQ(0, quib_sec_encrypt(nullptr, dg.get()));
  EXPECT_EQ(0, quib_sec_decrypt(nullptr, dg.get()));
  EXPECT_EQ(0u, quib_sec_trailer_len(&none));
}

TEST(Sealing, NoRoomForTrailerIsRefusedUnchanged) {
  Session s;
  Dg dg = make_dg(kPacket, 23);
  EXPECT_EQ(ENOBUFS, quib_sec_encrypt(&s.client, dg.get()));
  EXPECT_EQ(kPacket, bytes_of(dg.get()));
  EXPECT_EQ(0u, s.client.send_counter);
}

TEST(Sealing, ReplayedDatagramIsDroppedAndCounted) {
  Session s;
  std::vector<Dg> sealed;
  for (int i = 0; i < 5; i++) {
    Dg dg = make_dg(kPacket);
    ASSERT_EQ(0, quib_sec_encrypt(&s.client, dg.get()));
    sealed.push_back(std::move(dg));
  }
  // Out of order within the window is fine; each counter opens once.
  for (int i : {1, 0, 4, 2}) {
    Dg copy = copy_dg(sealed[i].get());
    EXPECT_EQ(0, quib_sec_decrypt(&s.server, copy.get())) << i;
  }
  for (int i : {0, 4, 1}) {
    Dg copy = copy_dg(sealed[i].get());
    EXPECT_EQ(EALREADY, quib_sec_decrypt(&s.server, copy.get())) << i;
  }
  EXPECT_EQ(3u, s.server.replays);
  Dg late = copy_dg(sealed[3].get());
  EXPECT_EQ(0, quib_sec_decrypt(&s.server, late.get()));
}

TEST(Sealing, CounterBehindTheWindowIsDropped) {
  Session s;
  Dg first = make_dg(kPacket);
  ASSERT_EQ(0, quib_sec_encrypt(&s.client, first.get()));
  s.client.send_counter = QUIB_SEC_REPLAY_WINDOW + 10;
  Dg far = make_dg(kPacket);
  ASSERT_EQ(0, quib_sec_encrypt(&s.client, far.get()));
  ASSERT_EQ(0, quib_sec_decrypt(&s.server, far.get()));
  EXPECT_EQ(EALREADY, quib_sec_decrypt(&s.server, first.get()));
  EXPECT_EQ(1u, s.server.replays);
}

TEST(Sealing, ForgedHighCounterDoesNotMoveTheWindow) {
  Session s;
  Dg genuine = make_dg(kPacket);
  ASSERT_EQ(0, quib_sec_encrypt(&s.client, genuine.get()));
  Dg forged = copy_dg(genuine.get());
  cmn_put_u64(forged->start + kPacket.size(), 1ULL << 40);
  EXPECT_EQ(EINVAL, quib_sec_decrypt(&s.server, forged.get()));
  EXPECT_EQ(0, quib_sec_decrypt(&s.server, genuine.get()));
}

TEST(Sealing, KeyOfWrongLengthFailsAndNothingGoesOutInClear) {
  sdktest::LogCapture logs;
  quib_sec_params src{};
  src.cipher = QUIB_CIPHER_AES256_GCM;
  src.key_len = 16;
  quib_sec_params p{};
  EXPECT_EQ(EINVAL, quib_sec_init(&p, &src));
  EXPECT_TRUE(quib_sec_failed(&p));
  EXPECT_EQ(QUIB_CIPHER_AES256_GCM, p.cipher);
  EXPECT_EQ(24u, quib_sec_trailer_len(&p));
  EXPECT_TRUE(logs.has("Failed to create AES EVP cipher contexts", 1));
  Dg dg = make_dg(kPacket);
  EXPECT_EQ(EINVAL, quib_sec_encrypt(&p, dg.get()));
  EXPECT_EQ(EINVAL, quib_sec_decrypt(&p, dg.get()));
  EXPECT_EQ(kPacket, bytes_of(dg.get()));
  quib_sec_fini(&p);
}

TEST(Sealing, FreshKeysDifferAndAreNeverLogged) {
  sdktest::LogCapture logs;
  Session a, b;
  EXPECT_NE(0, memcmp(a.client.key, b.client.key, 16));
  EXPECT_FALSE(quib_sec_failed(&a.client));
  char hex[33];
  for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", a.client.key[i]);
  EXPECT_FALSE(logs.has(hex)) << logs.all();
}

// The end of a session's parameters leaves no key behind in the record,
// which its owner then frees; a finished record seals nothing.
TEST(Sealing, FiniLeavesNoKeyBehind) {
  for (uint32_t cipher : {QUIB_CIPHER_AES128_GCM, QUIB_CIPHER_AES256_GCM}) {
    Session s(cipher);
    const uint8_t zero[QUIB_SEC_KEY_MAX] = {};
    ASSERT_NE(0, memcmp(s.server.key, zero, sizeof zero));
    quib_sec_fini(&s.server);
    EXPECT_EQ(0, memcmp(s.server.key, zero, sizeof zero)) << cipher;
    Dg dg = make_dg(kPacket);
    EXPECT_EQ(EINVAL, quib_sec_encrypt(&s.server, dg.get()));
    EXPECT_EQ(kPacket, bytes_of(dg.get()));
  }
}

}  // namespace
