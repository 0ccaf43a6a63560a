/*
 * pprocess.h - packet pre- and post-processing of one socket: the common
 * 2-byte header (type, session-id byte), the table of packet types with
 * their names and smallest lengths, the checks every received datagram
 * passes before dispatch, and the stamping and sealing of outgoing ones.
 *
 * pprocess_in runs on the receive thread under the socket mutex;
 * pprocess_out on the send thread under the socket's io_mutex. Both only
 * read the session-id byte and the security parameters, which are set
 * under both mutexes. Every byte of a received
 * datagram is the network's.
 */
#ifndef QUIBIO_PPROCESS_H
#define QUIBIO_PPROCESS_H

#include <stdbool.h>
#include <stdint.h>

#include "security.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qio_sock;
struct cmn_dg;

/* Common header of every datagram but DTLS records. */
typedef struct quib_pkt_hdr {
  uint8_t type;
  uint8_t sessid;
} quib_pkt_hdr;

#define QUIB_PKT_DTLS_MIN 19
#define QUIB_PKT_DTLS_MAX 64
/* Data datagrams: (type & 0xD8) == 0x58; the final block when
 * (type & 0xF8) == 0x78. */
static inline bool quib_pkt_is_data(uint8_t t) { return (t & 0xD8) == 0x58; }
static inline bool quib_pkt_is_final(uint8_t t) { return (t & 0xF8) == 0x78; }
static inline bool quib_pkt_is_dtls(uint8_t t) { return t >= QUIB_PKT_DTLS_MIN && t <= QUIB_PKT_DTLS_MAX; }

/* Name of a type byte as logged ("init", "data", "dtls", "unknown", ...). */
const char* quib_pkt_type_name(uint8_t t);
/* Smallest accepted length of a protocol type (after protection is
 * removed); -1 for a type that is rejected as unrecognised. DTLS: 0. */
int quib_pkt_min_len(uint8_t t);

/* Rejection counters of a socket. */
typedef struct quib_pp_counters {
  uint32_t bad_sessid;   /* wrong session-id byte */
  uint32_t before_ready; /* for a sub-protocol not running yet */
  uint32_t other;        /* runts, unknown types, decrypt errors, foreign peers */
  uint32_t refused;      /* passed the checks, but nothing here takes them (dispatch) */
} quib_pp_counters;

typedef struct quib_pp {
  struct qio_sock* owner;
  quib_sec_params* sec; /* null until set up */
  quib_pp_counters* counters;
  uint8_t sessid;       /* 0: not compared, not stamped */
  uint64_t rejects;     /* drives the power-of-two log */
  uint64_t seal_errors; /* outgoing datagrams dropped unsealed (send thread) */
} quib_pp;

void pprocess_init(quib_pp* pp, struct qio_sock* owner, quib_pp_counters* counters);
void pprocess_fini(quib_pp* pp);
/* Stores the security parameters and the session-id byte (XOR of the
 * first eight characters of the UUID text). Parameters that name a cipher
 * set the owner's QIO_F_ENCRYPTED. Returns 0, or EPROTONOSUPPORT when they
 * name a cipher and packet sealing is not available: the caller must end
 * the session rather than send unprotected. */
int pprocess_setup_sec(quib_pp* pp, const char* uuid, quib_sec_params* params);
/* Checks one received datagram (length, type, session-id byte,
 * protection) and sets its payload pointer. 0, or EINVAL when rejected
 * (counted; logged at the 1st, 2nd, 4th, ... rejection). */
int pprocess_in(quib_pp* pp, struct cmn_dg* dg);
/* Stamps the session-id byte and seals an outgoing datagram. 0, or an
 * error when it cannot be sealed (the datagram must not be sent). */
int pprocess_out(quib_pp* pp, struct cmn_dg* dg);
/* Counts one rejection for `reason` and logs it at powers of two. */
void pprocess_reject(quib_pp* pp, const struct cmn_dg* dg, const char* reason);

#ifdef __cplusplus
}
#endif

#endif
