/*
 * security.h - a session's packet-security parameters (cipher, key, the two
 * seeds carried in the negotiation, the AES-GCM contexts) and the sealing
 * and opening of datagrams with them.
 *
 * One record per socket, inside its option store; initialised under the
 * socket mutex when the parameters are first needed. Sealing runs on the
 * send thread, opening on the receive thread; each touches only its own
 * context and counters. Key material comes from the random generator or
 * from the peer's negotiation record; opened datagrams are the network's.
 */
#ifndef QUIBIO_SECURITY_H
#define QUIBIO_SECURITY_H

#include <stdbool.h>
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
/* Trailer of a sealed datagram: u64 BE counter, then the tag. */
#define QUIB_SEC_TRAILER_LEN 24
/* Counters opened are remembered this far behind the highest one. */
#define QUIB_SEC_REPLAY_WINDOW 4096
/* A server counts its datagrams from here, a client from 0, so the two
 * directions never seal under the same nonce. */
#define QUIB_SEC_SERVER_BASE 0x8000000000000000ULL

struct cmn_dg;

typedef struct quib_sec_params {
  uint64_t reserved;  /* zeroed by every initialisation */
  uint32_t cipher;    /* QUIB_CIPHER_* */
  uint32_t key_len;   /* 16, 24 or 32 by cipher */
  uint32_t tag_len;   /* 16 */
  uint32_t seed_send; /* carried as SESS_SEQ_NUM_SEND */
  uint32_t seed_recv; /* carried as SESS_SEQ_NUM_RECV */
  uint8_t key[QUIB_SEC_KEY_MAX];
  void* enc_ctx;         /* EVP_CIPHER_CTX, owned */
  void* dec_ctx;         /* EVP_CIPHER_CTX, owned */
  uint64_t send_counter; /* datagrams sealed so far */
  uint32_t nonce_prefix; /* first 4 bytes of the raw session UUID */
  /* Below: not part of the negotiation. */
  uint8_t failed;                                /* contexts or key unusable: nothing is sealed or opened */
  uint64_t rx_next;                              /* highest counter opened + 1; 0 before the first */
  uint64_t rx_seen[QUIB_SEC_REPLAY_WINDOW / 64]; /* bit c % WINDOW: counter c opened */
  uint64_t replays;                              /* replayed datagrams dropped (receive thread) */
  uint8_t server;    /* quib_sec_set_server was called: the peer counts below QUIB_SEC_SERVER_BASE */
  uint8_t peer_high; /* client: a peer counter from QUIB_SEC_SERVER_BASE on was opened */
  uint64_t foreign;  /* datagrams dropped for a counter outside the peer's range */
} quib_sec_params;

/* Key length of a cipher id: 24 for AES-192, 32 for AES-256, else 16. */
uint32_t quib_sec_key_len(uint32_t cipher);

/* Mixes the time of day into the random pool. */
void quib_sec_lib_init(void);
/* Frees existing contexts; copies src when given, else draws a fresh key
 * and the two seeds; then sets key and tag lengths and creates the cipher
 * contexts. A failure (or a source whose key length does not fit its
 * cipher) logs, frees the contexts and marks the record failed: the
 * cipher stays, so nothing goes out unsealed. 0 or EINVAL. */
int quib_sec_init(quib_sec_params* p, const quib_sec_params* src);
/* Frees both contexts and wipes the key; the record then seals and opens
 * nothing. */
void quib_sec_fini(quib_sec_params* p);
/* 24 when a cipher is set, else 0. */
uint32_t quib_sec_trailer_len(const quib_sec_params* p);
/* True when the parameters name a cipher but cannot seal: the session
 * must end instead of sending in clear. */
bool quib_sec_failed(const quib_sec_params* p);
/* The server side seals from QUIB_SEC_SERVER_BASE on and opens only the
 * counters below it. Call once the parameters are set up, before the first
 * datagram is sealed or opened (the counter never moves back). */
void quib_sec_set_server(quib_sec_params* p);

/* Seals dg in place: header (2 bytes) authenticated, the rest encrypted,
 * trailer appended (length + 24). Nothing to do without params or cipher.
 * 0; EINVAL when the parameters failed or dg is shorter than 2 bytes;
 * ENOBUFS when the trailer does not fit: the datagram must not be sent.
 * Send thread. */
int quib_sec_encrypt(quib_sec_params* p, struct cmn_dg* dg);
/* Opens dg in place (length - 24), only in the peer's direction: a server
 * opens counters below QUIB_SEC_SERVER_BASE; a client those from it on, and
 * also those below until it has opened one from it on (a peer that counts
 * both directions from 0). 0 without params or cipher. EINVAL for a
 * datagram under 26 bytes, a tag that does not verify or failed
 * parameters; EALREADY for a counter already opened or too far behind
 * (counted in p->replays); EXDEV for a counter of this side's own direction
 * (counted in p->foreign; the replay window does not move). On failure the
 * datagram must be dropped. Receive thread. */
int quib_sec_decrypt(quib_sec_params* p, struct cmn_dg* dg);

#ifdef __cplusplus
}
#endif

#endif
