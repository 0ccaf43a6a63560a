/*
 * connini.h - connection initiation: path-MTU and base-RTT probing with
 * padded probes 'a' answered by acks 'c', then the stop exchange 'H'/'I'
 * that tells each side the other's result. Reports write-ready, read-ready
 * and duplex ready to the dispatcher.
 *
 * One record per socket; every function runs with the socket mutex held
 * (the timer on the send thread, packets on the receive thread). Packet
 * bytes are the network's: lengths and the session UUID are checked first.
 */
#ifndef QUIBIO_CONNINI_H
#define QUIBIO_CONNINI_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/time.h>

#include "common.h"
#include "mgr.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qio_sock;

#define CONNINI_SIZES 4
extern const uint32_t MTU_TABLE[CONNINI_SIZES]; /* 1492, 1006, 508, 296 */

#define CONNINI_RTT_NONE 10000000u
#define CONNINI_PROBE_HDR 20
#define CONNINI_UUID_FIELD 40
#define CONNINI_ACK_LEN 60 /* header + UUID field */
#define CONNINI_STOP_LEN 14
#define CONNINI_ACKS_TO_CONCLUDE 24
#define CONNINI_RUN 3 /* probes of one size in a row */
/* Until the peer answers a probe, the first round of sizes goes out this
 * many times faster than the probe rate. */
#define CONNINI_UNANSWERED_PACE 4u
#define CONNINI_STOP_RESEND_MS 300u
#define CONNINI_DEADLINE_MS 10000u
/* The largest base RTT taken from a peer's stop: no probe outlives the
 * probing deadline. */
#define CONNINI_PEER_BRTT_MAX_MS CONNINI_DEADLINE_MS

/* State flags */
#define CONNINI_F_INIT 0x1
#define CONNINI_F_RUNNING 0x2
#define CONNINI_F_STOPPED 0x4

/* Readiness reports, consumed and cleared by the dispatcher */
#define CONNINI_R_WRITE 0x1
#define CONNINI_R_READ 0x2
#define CONNINI_R_DUPLEX 0x4

typedef struct quib_connini {
  struct qio_sock* sock;
  const char* uuid;             /* 36-character session UUID text */
  uint32_t state;               /* CONNINI_F_* */
  uint32_t report;              /* CONNINI_R_* */
  int32_t probe_rate;           /* kbps */
  struct timeval last_big_time; /* arrival of the last 1492-byte probe */
  uint32_t last_big_tick;       /* the send tick it carried */
  uint32_t peer_pmtu;           /* largest received size, then the peer's stop */
  uint32_t peer_brtt;
  bool peer_stop_seen; /* read-ready latch */
  uint32_t best_rtt[CONNINI_SIZES];
  uint32_t probes_sent;
  uint32_t stops_sent;
  bool rewind;
  int32_t size_idx;
  int32_t run_pos;
  uint32_t pmtu; /* own result */
  uint32_t brtt;
  uint32_t acks;
  bool concluded;
  bool stop_acked;   /* write-ready latch */
  qio_timer timer;   /* "CONNINI" */
  uint64_t deadline; /* manager tick; 0 none */
  uint32_t pkts;
  uint64_t peer_probe_next;          /* one past the highest probe number received */
  uint32_t wrong_source;             /* packets dropped for their source */
  uint32_t rejects;                  /* malformed or foreign probes and acks */
  uint32_t sent_of[CONNINI_SIZES];   /* probes sent of each size */
  uint32_t after_run[CONNINI_SIZES]; /* number of the first probe after a run of the size; 0 none */
} quib_connini;

void connini_init(quib_connini* c, struct qio_sock* s);
/* Starts (or restarts: only the deadline moves and the timer becomes due)
 * probing at rate kbps, deadline deadline_ms from now (0 none). */
void connini_start(quib_connini* c, int32_t probe_rate_kbps, uint64_t deadline_ms, const char* uuid);
void connini_stop(quib_connini* c);
/* A new attempt on the same socket: stops the record and puts every field
 * back as connini_init leaves it (latches, results, deadline, counts).
 * The timer keeps its binding. */
void connini_reset(quib_connini* c);
/* The "CONNINI" timer: probes, stops, deadline. */
void connini_handle_tmr(void* c, struct cmn_dg_list* replies, qio_timer* t);
/* Handles 'a', 'c', 'H', 'I'; sets report bits. A client drops packets
 * whose source is not the address it connects to. True when the packet
 * moved the set-up on: a probe numbered above every probe received before
 * (while both directions are not yet up), an ack taken before the
 * conclusion, the first stop or the first stop-ack. */
bool connini_handle_pkt(quib_connini* c, struct cmn_dg_list* replies, cmn_dg* dg);

/* Both directions are up: the peer's stop was seen and ours acknowledged. */
static inline bool connini_duplex(const quib_connini* c) { return c->peer_stop_seen && c->stop_acked; }

/* Probe length on the wire before protection: size - header size (- 24
 * when encrypted). */
uint32_t connini_probe_len(uint32_t size, uint32_t hdr_size, bool encrypted);
/* Timer gap after a probe of size at rate kbps, ms; at least 1. */
uint32_t connini_probe_gap(uint32_t size, int32_t rate_kbps);
/* Round trip from an ack: ack tick - echo tick in modular 32-bit
 * arithmetic, 1 when both are the same tick; CONNINI_RTT_NONE for echo 0
 * or an echo from the future (a gap of 2^31 or more). */
uint32_t connini_rtt(uint32_t ack_tick, uint32_t echo_tick);

/* Packet builders: probe 'a' of len bytes (>= 60; it leaves with
 * don't-fragment, CMN_DG_F_DONTFRAG), ack 'c', 'H', 'I'. */
int connini_build_probe(cmn_dg* dg, uint32_t seq, uint32_t size, uint32_t send_tick, uint32_t own_pmtu,
                        const char* uuid, uint32_t len);
int connini_build_ack(cmn_dg* dg, const uint8_t* probe_4_12, uint32_t echo_tick, uint32_t reported,
                      const char* uuid);
int connini_build_stop(cmn_dg* dg, uint8_t type, uint32_t seq, uint32_t pmtu, uint32_t brtt);

#ifdef __cplusplus
}
#endif

#endif
