/*
 * dtls.h - DTLS 1.2 negotiation of a session: the handshake that carries
 * the client's proposal and the server's offer as one application-data
 * message each (tickets), so the session key never crosses the network in
 * clear. OpenSSL runs the protocol entirely over in-memory queues
 * (dtls_mbio); it never touches a socket.
 *
 * One record per socket, embedded in qio_sock. Every call runs under the
 * owning socket's mutex (receive thread for datagrams, send thread for the
 * two timers, the application's thread for init/start/stop/fini). Every
 * DTLS datagram is the network's; a listener answers unknown peers
 * statelessly (cookie exchange) and asks for a child only once a
 * ClientHello carried a valid cookie.
 */
#ifndef QUIBIO_DTLS_H
#define QUIBIO_DTLS_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/socket.h>

#include "common.h"
#include "mgr.h"
#include "quib_errno.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qio_sock;
struct ssl_ctx_st;
struct ssl_st;
struct bio_st;
struct dtls_mbio;

#define DTLS_COOKIE_SECRET_LEN 16
/* A ticket must fit one DTLS record. */
#define DTLS_TICKET_MAX 2048
/* Cookie secrets of a listener are replaced this often (ms); a cookie made
 * under the previous secret is still accepted. */
#define DTLS_SECRET_ROTATE_MS 120000u
/* Ticket resend interval (ms). */
#define DTLS_TKT_INTERVAL_MS 100u

/* flags */
#define DTLS_F_LISTENER 0x001u    /* answers unknown peers, never handshakes */
#define DTLS_F_ADDR_FINAL 0x002u  /* queue addresses are fixed */
#define DTLS_F_HS_DONE 0x004u     /* handshake complete */
#define DTLS_F_QUEUEING 0x008u    /* server side of one session */
#define DTLS_F_LISTEN_DONE 0x010u /* cookie exchange passed */
#define DTLS_F_STARTED 0x020u
#define DTLS_F_CHILD 0x040u      /* a listener's child (fixed peer) */
#define DTLS_F_INIT 0x080u       /* engine set up (dtls_fini undoes it) */
#define DTLS_F_CONVERSED 0x100u  /* a handshake completed; kept after fini */
#define DTLS_F_FAILED 0x200u     /* handshake failed: the session is over */
#define DTLS_F_FIRST_HELD 0x400u /* child: its first datagram is already inside the engine */
#define DTLS_F_TMR_ARMED 0x800u  /* "DTLS" armed (due in tmr_due) */
#define DTLS_F_TKT_ARMED 0x1000u /* "DTLS_TKT" armed (due in tkt_due) */

/* reports (second flags), each cleared by the dispatcher that acts on it */
#define DTLS_R_PROPOSAL 0x1u /* client: handshake done, send the proposal */
#define DTLS_R_CHILD 0x2u    /* listener: a cookie-verified peer wants a child */

/* What the record needs from its socket; filled by dtls_init from the
 * socket, or by a test. Pointers are borrowed and outlive the record. */
typedef struct dtls_env {
  struct qio_sock* sock;   /* back-pointer; null in tests */
  void* owner;             /* stamped into every datagram produced */
  const char* prefix;      /* log prefix */
  quib_error_ctx* err;     /* failures are recorded here */
  qio_mgr* mgr;            /* arms the timers; null: due ticks only */
  uint64_t (*clock)(void); /* tick source when mgr is null */
  uint32_t hdr_size;       /* IP+UDP header bytes of the socket's family */
} dtls_env;

/* Options 28..33 as texts, any of them null, plus the safety settings. */
typedef struct dtls_conf {
  const char* ciphers;     /* OpenSSL cipher list */
  const char* cert;        /* PEM certificate (may hold the key too) */
  const char* key;         /* PEM private key */
  const char* chain;       /* PEM chain: leaf first */
  const char* ca;          /* PEM CA certificates and CRLs */
  const char* verify_host; /* client: name the server's certificate must carry; null: no name check */
} dtls_conf;

typedef struct qio_dtls {
  dtls_env env;
  struct ssl_ctx_st* ctx;
  struct ssl_st* ssl;
  struct dtls_mbio* rq;  /* read side: datagrams received, waiting for the engine */
  struct dtls_mbio* sq;  /* write side: datagrams the engine produced */
  struct bio_st* lbio;   /* OpenSSL error text into log lines */
  uint32_t flags;        /* DTLS_F_* */
  uint32_t reports;      /* DTLS_R_* */
  uint32_t tkt_received; /* 1 once the peer's ticket is held in tkt_in */
  qio_timer tmr;         /* "DTLS": handshake retransmission */
  qio_timer tkt_tmr;     /* "DTLS_TKT": ticket resending */
  uint64_t tmr_due;      /* tick "DTLS" is armed for (DTLS_F_TMR_ARMED) */
  uint64_t tkt_due;      /* tick "DTLS_TKT" is armed for (DTLS_F_TKT_ARMED) */
  cmn_dg* tkt_out;       /* ticket to write (owned) */
  cmn_dg* tkt_in;        /* first application-data message read (owned) */
  uint8_t cookie_secret[DTLS_COOKIE_SECRET_LEN];
  uint8_t cookie_prev[DTLS_COOKIE_SECRET_LEN];
  uint8_t has_prev;       /* cookie_prev is valid */
  uint64_t secret_tick;   /* tick of the last rotation */
  struct ssl_st* pending; /* listener: engine that passed the cookie exchange, for the child */
  uint64_t rejects;       /* cookies refused and failed listen steps (logged at powers of two) */
  char* verify_host;      /* owned copy */
} qio_dtls;

/* Create / free the process-wide BIO methods. Library start and end only;
 * 0 or ENOMEM. */
int dtls_module_init(void);
void dtls_module_fini(void);

/* Sets the record up for socket s: listener (answers unknown peers),
 * client (peer given: connects towards it), or server of one session
 * (neither: inline accept). cookie_secret: 16 bytes or null (random).
 * Texts are options 29..33 and 31; a client without a CA is refused, as
 * is any unreadable or mismatched certificate or key. 0, or an error
 * number recorded in the socket's error context (EINVAL for every
 * configuration error). A record that s set up before (a retried connect)
 * keeps its two timer records, disarmed: a run of the previous engine's
 * timer that the send thread already took off the wheel stays skipped. */
int dtls_init(qio_dtls* d, struct qio_sock* s, int listener, const struct sockaddr* peer,
              const uint8_t* cookie_secret, const dtls_conf* conf);
/* dtls_init with an explicit environment instead of a socket. */
int dtls_init_env(qio_dtls* d, const dtls_env* env, int listener, const struct sockaddr* peer,
                  const uint8_t* cookie_secret, const dtls_conf* conf);
/* Child of a listener whose record reported DTLS_R_CHILD: takes over the
 * engine that verified the peer's cookie (it already holds that
 * ClientHello) and the listener's secrets. Call dtls_start, then hand the
 * same datagram to dtls_handle_pkt (it is not queued twice). 0, or EINVAL
 * when the listener has no such engine. */
int dtls_init_child(qio_dtls* d, struct qio_sock* s, qio_dtls* listener);
int dtls_init_child_env(qio_dtls* d, const dtls_env* env, qio_dtls* listener);

/* Server: accept state. Client: connect state, first flight queued for
 * the next dtls_handle_pkt/tmr (or dtls_flush) and "DTLS" armed now. */
void dtls_start(qio_dtls* d);
/* One received DTLS datagram (dg stays the caller's). Replies go on
 * `replies`, addressed. Afterwards check the reports and tickets. True
 * when the record moved the set-up on: the cookie exchange passed, the
 * handshake took a step or completed, or the peer's first ticket came;
 * false for a listener's datagrams, repeats and records the engine
 * dropped. */
bool dtls_handle_pkt(qio_dtls* d, cmn_dg_list* replies, cmn_dg* dg);
/* Timer callback of both timers (qio_timer_fn; arg is the record). */
void dtls_handle_tmr(void* arg, cmn_dg_list* replies, qio_timer* t);
/* Moves what the engine produced to `replies` (after dtls_start). */
void dtls_flush(qio_dtls* d, cmn_dg_list* replies);
/* Keeps a copy of the ticket (at most DTLS_TICKET_MAX bytes) and arms
 * "DTLS_TKT" now: it goes out every 100 ms until the peer's ticket
 * arrives or dtls_conclude. 0, EMSGSIZE, ENOMEM or EINVAL (no handshake). */
int dtls_write_tkt(qio_dtls* d, const void* tkt, uint32_t len);
/* A client gives its set-up up: tells the server where the protocol lets
 * it (a close_notify once the handshake is done, a plaintext fatal alert
 * before its own ChangeCipherSpec) by appending the datagram to `out`;
 * nothing in between. No datagram the engine made before may leave after
 * it: a cookie-checked ClientHello behind the alert would start a server
 * session for nobody. */
void dtls_abort(qio_dtls* d, cmn_dg_list* out);
/* The peer moved on to connection initiation: stop resending. */
void dtls_conclude(qio_dtls* d);
/* Disarms both timers; clears started. */
void dtls_stop(qio_dtls* d);
/* Releases the engine, queues and tickets. The record keeps
 * DTLS_F_CONVERSED, so a connected client still answers its peer. */
void dtls_fini(qio_dtls* d);

/* True once a handshake completed on this record, also after fini: a
 * client keeps answering probes after qio_connect dropped the engine. */
bool dtls_conversed(const qio_dtls* d);
/* Clears and returns a report (DTLS_R_*). */
bool dtls_take_report(qio_dtls* d, uint32_t report);
/* The peer's ticket when one was received and not yet taken: returns it
 * (bytes and length, valid until dtls_fini) and clears tkt_received. */
const uint8_t* dtls_take_ticket(qio_dtls* d, uint32_t* len);

#ifdef __cplusplus
}
#endif

#endif
