/*
 * security.cpp - creation and release of a session's packet-security
 * parameters: key and seeds from the random generator, AES-GCM contexts.
 *
 * Runs under the owning socket's mutex. The key is a secret: it is never
 * logged.
 */
#include "security.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/time.h>

#include <cstring>

#include "log.h"

namespace {

const EVP_CIPHER *cipher_of(uint32_t id)
{
    switch (id) {
    case QUIB_CIPHER_AES192_GCM: return EVP_aes_192_gcm();
    case QUIB_CIPHER_AES256_GCM: return EVP_aes_256_gcm();
    default: return EVP_aes_128_gcm();
    }
}

void free_ctx(quib_sec_params *p)
{
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX *>(p->enc_ctx));
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX *>(p->dec_ctx));
    p->enc_ctx = nullptr;
    p->dec_ctx = nullptr;
}

EVP_CIPHER_CTX *make_ctx(const EVP_CIPHER *c, const uint8_t *key, bool enc)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        return nullptr;
    int ok = enc ? EVP_EncryptInit_ex(ctx, c, nullptr, key, nullptr)
                 : EVP_DecryptInit_ex(ctx, c, nullptr, key, nullptr);
    if (ok != 1 || EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

} // namespace

extern "C" {

uint32_t quib_sec_key_len(uint32_t cipher)
{
    switch (cipher) {
    case QUIB_CIPHER_AES192_GCM: return 24;
    case QUIB_CIPHER_AES256_GCM: return 32;
    default: return 16;
    }
}

void quib_sec_lib_init(void)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    uint32_t mix = static_cast<uint32_t>(tv.tv_usec) ^ (static_cast<uint32_t>(tv.tv_sec) << 24);
    RAND_add(&mix, sizeof mix, 2.0);
}

void quib_sec_init(quib_sec_params *p, const quib_sec_params *src)
{
    free_ctx(p);
    bool ok = true;
    if (src) {
        // The source's contexts are not ours to share.
        *p = *src;
        p->enc_ctx = nullptr;
        p->dec_ctx = nullptr;
    } else {
        quib_sec_lib_init();
        uint32_t kl = quib_sec_key_len(p->cipher);
        ok = RAND_bytes(p->key, static_cast<int>(kl)) == 1 &&
             RAND_bytes(reinterpret_cast<uint8_t *>(&p->seed_send), 4) == 1 &&
             RAND_bytes(reinterpret_cast<uint8_t *>(&p->seed_recv), 4) == 1;
    }
    p->reserved = 0;
    p->key_len = quib_sec_key_len(p->cipher);
    p->tag_len = QUIB_SEC_TAG_LEN;
    if (ok) {
        const EVP_CIPHER *c = cipher_of(p->cipher);
        p->enc_ctx = make_ctx(c, p->key, true);
        p->dec_ctx = make_ctx(c, p->key, false);
        ok = p->enc_ctx && p->dec_ctx;
    }
    if (!ok) {
        QIO_LOG(1, "Failed to create AES EVP cipher contexts\n");
        free_ctx(p);
        p->cipher = QUIB_CIPHER_NONE;
    }
}

void quib_sec_fini(quib_sec_params *p)
{
    if (p)
        free_ctx(p);
}

uint32_t quib_sec_trailer_len(const quib_sec_params *p)
{
    return p && p->cipher != QUIB_CIPHER_NONE ? 8 + QUIB_SEC_TAG_LEN : 0;
}

} // extern "C"
