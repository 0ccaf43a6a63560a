/*
 * dtls_mbio.h - the two OpenSSL BIO kinds under the DTLS engine: a queue
 * of datagram buffers (one BIO reads received datagrams, one collects the
 * datagrams the engine writes) and a log BIO that turns OpenSSL's error
 * text into log lines.
 *
 * The methods are process-wide, created once at library start. A queue
 * belongs to one DTLS record and is used under its socket's mutex. The
 * datagrams on a read queue are the network's and the dispatcher's: the
 * queue never frees them.
 */
#ifndef QUIBIO_DTLS_MBIO_H
#define QUIBIO_DTLS_MBIO_H

#include <stdint.h>
#include <sys/socket.h>

#include "common.h"

#ifdef __cplusplus
extern "C" {
#endif

struct bio_st;

/* One queue BIO's state. */
typedef struct dtls_mbio {
  const char* prefix; /* log prefix, borrowed */
  void* owner;        /* stamped into the datagrams written */
  uint32_t hdr_size;  /* IP+UDP header bytes (MTU answers) */
  int read_side;      /* 1: read queue (writes refused) */
  int connected;      /* peer set by set-connected */
  int close_flag;
  int empty_result;             /* what a read of an empty queue returns (-1) */
  struct sockaddr_storage peer; /* family 0 when none */
  cmn_dg_list q;
  uint32_t count; /* datagrams on q */
} dtls_mbio;

/* Create / free both methods (type 1025, "dg_buf queue"). 0 or ENOMEM. */
int dtls_mbio_module_init(void);
void dtls_mbio_module_fini(void);
int dtls_mbio_ready(void);

/* A new queue BIO; null when the methods are missing or memory is short.
 * Freeing the BIO frees what a write queue holds and unlinks (never
 * frees) what a read queue holds. */
struct bio_st* dtls_mbio_new(const char* prefix, void* owner, uint32_t hdr_size, int read_side);
/* The queue of an engine read or write BIO from dtls_mbio_new. */
dtls_mbio* dtls_mbio_of(struct bio_st* b);
/* Read queue: appends a received datagram (it stays the caller's). */
void dtls_mbio_push(dtls_mbio* m, cmn_dg* dg);
/* Unlinks dg when it is still queued on m (the engine did not read it). */
void dtls_mbio_forget(dtls_mbio* m, cmn_dg* dg);
/* Write queue: moves every datagram to `out`. */
void dtls_mbio_drain(dtls_mbio* m, cmn_dg_list* out);
/* Peer address of the queue (set-connected when connect is 1, else
 * set-peer only); null clears it. */
void dtls_mbio_set_peer(dtls_mbio* m, const struct sockaddr_storage* peer, int connect);
/* Length of a family's address as the queue stores it; 0 for others. */
socklen_t dtls_mbio_addr_len(int family);

/* A log BIO: every write is one level-3 line (prefix first, trailing
 * newlines cut, at most 2,047 characters). Null on failure. */
struct bio_st* dtls_lbio_new(const char* prefix);

#ifdef __cplusplus
}
#endif

#endif
