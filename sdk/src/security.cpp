/*
 * security.cpp - a session's packet-security parameters (key and seeds from
 * the random generator, AES-GCM contexts) and the sealing and opening of
 * datagrams with them.
 *
 * Set-up runs under the owning socket's mutex; sealing on the send thread,
 * opening (and the replay window) on the receive thread, each with its own
 * cipher context. Opened datagrams are the network's. The key is a secret:
 * it is never logged.
 */
#include "security.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "common.h"
#include "log.h"
#include "tvcrypto.h"

namespace {

const EVP_CIPHER* cipher_of(uint32_t id) {
  switch (id) {
    case QUIB_CIPHER_AES192_GCM: return EVP_aes_192_gcm();
    case QUIB_CIPHER_AES256_GCM: return EVP_aes_256_gcm();
    default: return EVP_aes_128_gcm();
  }
}

void free_ctx(quib_sec_params* p) {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(p->enc_ctx));
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(p->dec_ctx));
  p->enc_ctx = nullptr;
  p->dec_ctx = nullptr;
}

EVP_CIPHER_CTX* make_ctx(const EVP_CIPHER* c, const uint8_t* key, bool enc) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return nullptr;
  int ok = enc ? EVP_EncryptInit_ex(ctx, c, nullptr, key, nullptr)
               : EVP_DecryptInit_ex(ctx, c, nullptr, key, nullptr);
  if (ok != 1 || EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

constexpr uint32_t kHdr = 2;
constexpr uint32_t kWindowWords = QUIB_SEC_REPLAY_WINDOW / 64;

void nonce_of(uint8_t nonce[12], uint32_t prefix, const uint8_t counter_be[8]) {
  memcpy(nonce, &prefix, 4);
  memcpy(nonce + 4, counter_be, 8);
}

bool window_bit(const quib_sec_params* p, uint64_t c) {
  uint64_t i = c % QUIB_SEC_REPLAY_WINDOW;
  return (p->rx_seen[i / 64] >> (i % 64)) & 1;
}

// A counter may be opened once, and only while it is within the window
// behind the highest one opened. Checked before the tag, recorded after.
bool replayed(const quib_sec_params* p, uint64_t c) {
  if (p->rx_next == 0 || c >= p->rx_next) return false;
  if (p->rx_next - c > QUIB_SEC_REPLAY_WINDOW) return true;
  return window_bit(p, c);
}

void window_record(quib_sec_params* p, uint64_t c) {
  if (p->rx_next == 0 || c >= p->rx_next) {
    // Slots between the old top and c are counters not seen yet.
    uint64_t from = p->rx_next == 0 ? c : p->rx_next;
    if (c - from >= QUIB_SEC_REPLAY_WINDOW) {
      memset(p->rx_seen, 0, sizeof p->rx_seen);
    } else {
      for (uint64_t k = from; k < c; k++) {
        uint64_t i = k % QUIB_SEC_REPLAY_WINDOW;
        p->rx_seen[i / 64] &= ~(1ULL << (i % 64));
      }
    }
    p->rx_next = c + 1;
  }
  uint64_t i = c % QUIB_SEC_REPLAY_WINDOW;
  p->rx_seen[i / 64] |= 1ULL << (i % 64);
}

// Whether counter c may be the peer's. Both sides share the key and the
// nonce prefix: a datagram sent back to its sender would open there.
bool peer_counter(const quib_sec_params* p, uint64_t c) {
  if (p->server) return c < QUIB_SEC_SERVER_BASE;
  return c >= QUIB_SEC_SERVER_BASE || !p->peer_high;
}

void reset_state(quib_sec_params* p) {
  p->failed = 0;
  p->server = 0;
  p->peer_high = 0;
  p->foreign = 0;
  p->rx_next = 0;
  memset(p->rx_seen, 0, sizeof p->rx_seen);
  p->replays = 0;
}

}  // namespace

static_assert(kWindowWords * 64 == QUIB_SEC_REPLAY_WINDOW, "window is whole words");

extern "C" {

uint32_t quib_sec_key_len(uint32_t cipher) {
  switch (cipher) {
    case QUIB_CIPHER_AES192_GCM: return 24;
    case QUIB_CIPHER_AES256_GCM: return 32;
    default: return 16;
  }
}

void quib_sec_lib_init(void) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  uint32_t mix = static_cast<uint32_t>(tv.tv_usec) ^ (static_cast<uint32_t>(tv.tv_sec) << 24);
  RAND_add(&mix, sizeof mix, 2.0);
}

int quib_sec_init(quib_sec_params* p, const quib_sec_params* src) {
  free_ctx(p);
  bool ok = true;
  if (src) {
    // The source's contexts are not ours to share.
    *p = *src;
    p->enc_ctx = nullptr;
    p->dec_ctx = nullptr;
    p->send_counter = 0;
    // A cipher keyed with a short key would use bytes nobody agreed on.
    if (p->cipher != QUIB_CIPHER_NONE && p->key_len != quib_sec_key_len(p->cipher)) ok = false;
  } else {
    // Key, then sending seed, then receiving seed, from one draw: each call
    // into the generator takes its lock. The pool is not
    // stirred again here (the library's start did): with OpenSSL 3 every
    // stir reseeds the shared generator under its lock and from the
    // system, which the threads that open sessions then queue on, while a
    // time of day adds nothing the system's entropy lacks.
    const uint32_t kl = quib_sec_key_len(p->cipher);
    uint8_t drawn[QUIB_SEC_KEY_MAX + 8];
    ok = RAND_bytes(drawn, static_cast<int>(kl + 8)) == 1;
    if (ok) {
      memcpy(p->key, drawn, kl);
      memcpy(&p->seed_send, drawn + kl, 4);
      memcpy(&p->seed_recv, drawn + kl + 4, 4);
    }
    OPENSSL_cleanse(drawn, sizeof drawn);
  }
  reset_state(p);
  p->reserved = 0;
  p->key_len = quib_sec_key_len(p->cipher);
  p->tag_len = QUIB_SEC_TAG_LEN;
  // A session without a cipher never seals: contexts would cost it memory
  // and set-up time for nothing.
  if (ok && p->cipher != QUIB_CIPHER_NONE) {
    const EVP_CIPHER* c = cipher_of(p->cipher);
    p->enc_ctx = make_ctx(c, p->key, true);
    p->dec_ctx = make_ctx(c, p->key, false);
    ok = p->enc_ctx && p->dec_ctx;
  }
  if (!ok) {
    QIO_LOG(1, "Failed to create AES EVP cipher contexts\n");
    free_ctx(p);
    // The cipher stays named: sealing refuses, so nothing leaves in clear.
    p->failed = 1;
    return EINVAL;
  }
  return 0;
}

void quib_sec_fini(quib_sec_params* p) {
  if (!p) return;
  free_ctx(p);
  // The record's owner frees it as it stands: the key must not outlive it.
  OPENSSL_cleanse(p->key, sizeof p->key);
}

uint32_t quib_sec_trailer_len(const quib_sec_params* p) {
  return p && p->cipher != QUIB_CIPHER_NONE ? 8 + QUIB_SEC_TAG_LEN : 0;
}

bool quib_sec_failed(const quib_sec_params* p) {
  return p && p->cipher != QUIB_CIPHER_NONE && (p->failed || !p->enc_ctx || !p->dec_ctx);
}

void quib_sec_set_server(quib_sec_params* p) {
  if (p == nullptr) return;
  p->server = 1;
  if (p->send_counter < QUIB_SEC_SERVER_BASE) p->send_counter += QUIB_SEC_SERVER_BASE;
}

int quib_sec_encrypt(quib_sec_params* p, cmn_dg* dg) {
  if (!p || p->cipher == QUIB_CIPHER_NONE) return 0;
  if (quib_sec_failed(p)) return EINVAL;
  uint32_t len = cmn_dg_len(dg);
  if (len < kHdr) return EINVAL;
  if (static_cast<size_t>(dg->end - dg->wpos) < QUIB_SEC_TRAILER_LEN) return ENOBUFS;
  uint8_t* b = dg->start;
  uint64_t counter = p->send_counter++;
  cmn_put_u64(b + len, counter);
  uint8_t nonce[12];
  nonce_of(nonce, p->nonce_prefix, b + len);
  int rc = aes_encrypt_gcm_aad(b + kHdr, b + kHdr, nonce, b, b + len + 8, len - kHdr, kHdr,
                               static_cast<EVP_CIPHER_CTX*>(p->enc_ctx));
  if (rc != 0) return rc;
  dg->wpos += QUIB_SEC_TRAILER_LEN;
  return 0;
}

int quib_sec_decrypt(quib_sec_params* p, cmn_dg* dg) {
  if (!p || p->cipher == QUIB_CIPHER_NONE) return 0;
  if (quib_sec_failed(p)) return EINVAL;
  uint32_t len = cmn_dg_len(dg);
  if (len < kHdr + QUIB_SEC_TRAILER_LEN) return EINVAL;
  uint8_t* b = dg->start;
  uint32_t clen = len - QUIB_SEC_TRAILER_LEN;
  uint64_t counter = cmn_get_u64(b + clen);
  if (!peer_counter(p, counter)) {
    p->foreign++;
    return EXDEV;
  }
  if (replayed(p, counter)) {
    p->replays++;
    return EALREADY;
  }
  uint8_t nonce[12];
  nonce_of(nonce, p->nonce_prefix, b + clen);
  int rc = aes_decrypt_gcm_aad(b + kHdr, b + kHdr, nonce, b, b + clen + 8, static_cast<int32_t>(clen - kHdr),
                               kHdr, static_cast<EVP_CIPHER_CTX*>(p->dec_ctx));
  if (rc != 0) return EINVAL;
  if (counter >= QUIB_SEC_SERVER_BASE) p->peer_high = 1;
  window_record(p, counter);
  dg->wpos -= QUIB_SEC_TRAILER_LEN;
  return 0;
}

}  // extern "C"
