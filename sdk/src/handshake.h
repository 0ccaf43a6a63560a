/*
 * handshake.h - the stateless cookie handshake: init 'B', init-ack 'C'
 * (with a 32-byte cookie: timestamp, lifetime, HMAC-SHA1 over both and the
 * client's address under a rotating secret), cookie-echo 'D' (cookie and
 * the client's proposal), cookie-ack 'E' (the server's offer).
 *
 * One record per socket: a client uses its retry timer, a listener its
 * cookie store and rotation timer, a server session only its state. Every
 * function runs with the socket mutex held (packet handlers on the receive
 * thread, timers on the send thread, start/stop in API calls). All packet
 * bytes are the network's: lengths are checked before every read.
 */
#ifndef QUIBIO_HANDSHAKE_H
#define QUIBIO_HANDSHAKE_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/socket.h>

#include "common.h"
#include "mgr.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qio_sock;

/* Handshake states */
#define HS_IDLE 0
#define HS_INIT_SENT 1
#define HS_ECHO_SENT 2
#define HS_ESTABLISHED 3

#define HS_HDR_LEN 8
#define HS_COOKIE_LEN 32
#define HS_COOKIE_BUF 256
#define HS_COOKIE_LIFETIME 60000u /* ms; the age limit whatever the field says */
#define HS_SECRET_LEN 16
#define HS_ROTATE_MS 120000u
#define HS_RETRY_FIRST 100u
#define HS_RETRY_STEP 500u
#define HS_E_BUF 1024u /* an 'E' with its offer fits in this */
/* Answers to packets anyone can send, so nobody turns the socket into an
 * amplifier: a listener's init-acks (40 bytes for an 8-byte init from any
 * source) and a session's repeated cookie-acks. */
/* 10,000 init-acks a second (at most 3.2 Mbit/s of answers) leaves room
 * for thousands of genuine sessions set up a second. */
#define HS_INIT_ACK_BURST 4000u
#define HS_INIT_ACK_COUNT 10u
#define HS_INIT_ACK_EVERY_MS 1u
#define HS_COOKIE_ACK_BURST 4u
#define HS_COOKIE_ACK_COUNT 1u
#define HS_COOKIE_ACK_EVERY_MS 100u

/* A token bucket: `tokens` answers may go now; one more every interval
 * since `last` (manager ticks), up to the burst. */
typedef struct quib_hs_gate {
  uint64_t last;
  uint32_t tokens;
  uint32_t held; /* answers not sent for the rate */
} quib_hs_gate;

/* One cookie secret. */
typedef struct quib_cks_slot {
  uint64_t created; /* manager tick */
  uint8_t secret[HS_SECRET_LEN];
} quib_cks_slot;

/* A listener's cookie store. */
typedef struct quib_cks {
  quib_cks_slot slot[2];
  quib_cks_slot* cur;
  quib_cks_slot* prev;
  uint64_t base; /* E: wall clock (ms) at cks_init */
} quib_cks;

typedef struct quib_handshake {
  uint32_t state; /* HS_* */
  struct qio_sock* sock;
  uint32_t echo_attempts; /* cookie-echoes sent */
  uint32_t retry_ms;      /* 100, +500 per arming */
  qio_timer retry_timer;  /* "HANDSHAKE" */
  uint64_t deadline;      /* manager tick */
  quib_cks cks;
  qio_timer rotate_timer; /* "HS_SECRET" */
  uint8_t* cookie;        /* HS_COOKIE_BUF bytes, client only */
  uint8_t cookie_len;
  uint32_t wrong_source;    /* set-up replies dropped for their source */
  uint32_t plain_on_dtls;   /* 'B'..'E' dropped by a socket negotiating with DTLS */
  quib_hs_gate init_acks;   /* listener: 'C' answers */
  quib_hs_gate cookie_acks; /* server session: 'E' answers */
} quib_handshake;

/* Zeroes hs and binds both timers to s. The cookie store stays without a
 * secret (it verifies nothing) until the listener starts or answers its
 * first packet: only a listener uses it. */
void handshake_init(quib_handshake* hs, struct qio_sock* s);
/* Client: deadline = tick + timeout_ms, first init at the next timer round. */
void handshake_client_start(quib_handshake* hs, uint64_t timeout_ms);
/* Listener (or inline responder): rotate now, then every 120 s. */
void handshake_server_start(quib_handshake* hs);
/* The "HANDSHAKE" timer: sends 'B' or 'D' until the deadline, then ends
 * the socket with code 33 (a refused receive was seen) or 30. */
void handshake_client_handle_tmr(void* hs, struct cmn_dg_list* replies, qio_timer* t);
/* The "HS_SECRET" timer: rotates and re-arms. */
void handshake_server_handle_tmr(void* hs, struct cmn_dg_list* replies, qio_timer* t);
/* Listener's stateless answer to 'B' (a 'C' with a cookie) and check of
 * 'D'. True only for a 'D' whose cookie verified: the caller creates the
 * server session, which then handles the same 'D' with handshake_handle_pkt. */
bool handshake_listener_handle_pkt(quib_handshake* hs, struct cmn_dg_list* replies, cmn_dg* dg);
/* A session's handling of 'C', 'D', 'E'. True when consumed; the caller
 * then looks at hs->state (HS_ESTABLISHED: connect the endpoint, set up
 * protection, start connection initiation). A client drops replies whose
 * source is not the address it connects to (false, counted). */
bool handshake_handle_pkt(quib_handshake* hs, struct cmn_dg_list* replies, cmn_dg* dg);
/* Cookie-less init-ack: an 8-byte 'C' (byte 1 = sessid) to dg's source,
 * from a socket whose endpoint has no fixed peer. */
void handshake_send_cookieless_ack(quib_handshake* hs, struct cmn_dg_list* replies, const cmn_dg* dg,
                                   uint8_t sessid);
/* State 3; from state 2 frees the cookie and disarms the retry timer. */
void _handshake_established(quib_handshake* hs);
/* Disarms both timers, state 0. */
void handshake_stop(quib_handshake* hs);
/* handshake_stop and frees the cookie buffer. */
void handshake_fini(quib_handshake* hs);
/* A new attempt on the same socket: handshake_fini, then every field back
 * as handshake_init leaves it (state, deadline, counts, rate gates). Both
 * timers keep their binding. */
void handshake_reset(quib_handshake* hs);

/* Starts g full (burst tokens) at tick now. */
void hs_gate_init(quib_hs_gate* g, uint32_t burst, uint64_t now);
/* Takes a token at tick now (after refilling count per every_ms, up to
 * burst): true when the answer may go; false counts it in g->held. */
bool hs_gate_pass(quib_hs_gate* g, uint32_t burst, uint32_t count, uint32_t every_ms, uint64_t now);

/* Cookie store. cks_vfy_cookie returns NULL when the cookie is good, else
 * the reason: "bad arg" (also a store without a secret), "bad size", "invalid timestamp", "expired",
 * "bad value". */
void cks_init(quib_cks* c, uint64_t tick);
void cks_rotate(quib_cks* c, uint64_t tick);
void cks_gen_cookie(const quib_cks* c, uint64_t tick, uint8_t out[HS_COOKIE_LEN],
                    const struct sockaddr_storage* peer);
const char* cks_vfy_cookie(const quib_cks* c, uint64_t tick, const uint8_t* cookie, uint32_t len,
                           const struct sockaddr_storage* peer);

/* Packet builders (no socket needed): 8-byte header; 'C' with cookie;
 * 'D' = header + cookie + proposal; 'E' = header + offer. The 'E' is
 * written with a bound check: ENOBUFS when the offer does not fit. */
void hs_put_hdr(uint8_t* p, uint8_t type, uint8_t sessid, uint8_t cookie_len, uint32_t attempt);
int hs_build_d(cmn_dg* dg, const uint8_t* cookie, uint8_t cookie_len, uint32_t attempt,
               const uint8_t* proposal, uint32_t proposal_len);
int hs_build_e(cmn_dg* dg, const uint8_t* offer, uint32_t offer_len);

#ifdef __cplusplus
}
#endif

#endif
