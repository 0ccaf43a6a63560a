/*
 * security.h - a session's packet-security parameters: cipher, key, the two
 * seeds carried in the negotiation, and the AES-GCM contexts.
 *
 * One record per socket, inside its option store; initialised under the
 * socket mutex when the parameters are first needed. Key material comes
 * from the random generator or from the peer's negotiation record.
 */
#ifndef QUIBIO_SECURITY_H
#define QUIBIO_SECURITY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Cipher ids of the negotiation. */
#define QUIB_CIPHER_NONE 0u
#define QUIB_CIPHER_AES128_GCM 41256u
#define QUIB_CIPHER_AES192_GCM 41362u
#define QUIB_CIPHER_AES256_GCM 41558u

#define QUIB_SEC_KEY_MAX 32
#define QUIB_SEC_TAG_LEN 16

typedef struct quib_sec_params {
    uint64_t reserved;      /* zeroed by every initialisation */
    uint32_t cipher;        /* QUIB_CIPHER_* */
    uint32_t key_len;       /* 16, 24 or 32 by cipher */
    uint32_t tag_len;       /* 16 */
    uint32_t seed_send;     /* carried as SESS_SEQ_NUM_SEND */
    uint32_t seed_recv;     /* carried as SESS_SEQ_NUM_RECV */
    uint8_t key[QUIB_SEC_KEY_MAX];
    void *enc_ctx;          /* EVP_CIPHER_CTX, owned */
    void *dec_ctx;          /* EVP_CIPHER_CTX, owned */
    uint64_t send_counter;  /* datagrams sealed so far */
    uint32_t nonce_prefix;  /* first 4 bytes of the raw session UUID */
} quib_sec_params;

/* Key length of a cipher id: 24 for AES-192, 32 for AES-256, else 16. */
uint32_t quib_sec_key_len(uint32_t cipher);

/* Mixes the time of day into the random pool. */
void quib_sec_lib_init(void);
/* Frees existing contexts; copies src when given, else draws a fresh key
 * and the two seeds; then sets key and tag lengths and creates the cipher
 * contexts. A failure logs, frees the contexts and sets cipher 0. */
void quib_sec_init(quib_sec_params *p, const quib_sec_params *src);
/* Frees both contexts. */
void quib_sec_fini(quib_sec_params *p);
/* 24 when a cipher is set, else 0. */
uint32_t quib_sec_trailer_len(const quib_sec_params *p);

#ifdef __cplusplus
}
#endif

#endif
