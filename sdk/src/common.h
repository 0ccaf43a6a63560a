/*
 * common.h - small shared pieces of the transfer library: the 64-bit block
 * numbers that travel as 32 bits, and the datagram buffer (cmn_dg) in which
 * every datagram is built, received, queued and sent.
 *
 * A block-number state belongs to one direction of one session and is used
 * only under that session's socket mutex. Decoding takes 32-bit values
 * straight from the network. A datagram buffer belongs to one thread or one
 * list at a time (reply list, outbound queue, stream slot); its bytes are
 * the peer's when it was received.
 */
#ifndef QUIBIO_COMMON_H
#define QUIBIO_COMMON_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* H: highest block number encoded or decoded so far. */
typedef struct quib_blockno {
  uint64_t high;
} quib_blockno;

/* A block number may be at most this far from H to be encoded. */
#define QUIB_BLOCKNO_WINDOW 0x40000000ULL

void quib_blockno_init(quib_blockno* b);
void quib_blockno_fini(quib_blockno* b);
/* Writes the low 32 bits of n big-endian into out[4]; raises H.
 * ERANGE (nothing written) when n is more than 2^30 away from H. */
int quib_blockno_encode(quib_blockno* b, uint8_t* out, uint64_t n);
/* Widens the big-endian 32-bit value at in[4] to the block number nearest
 * to H; raises H when the result is above it. Never fails. */
int quib_blockno_decode(quib_blockno* b, const uint8_t* in, uint64_t* n);
/* The same for a host-order value. */
uint64_t quib_blockno_calc(quib_blockno* b, uint32_t v);

/* ---- Datagram buffers ---- */

/* Circular list links; a head or an unlinked buffer points to itself. */
typedef struct cmn_dg_link {
  struct cmn_dg_link* next;
  struct cmn_dg_link* prev;
} cmn_dg_link;

/* A list of datagram buffers (reply list, outbound queue, slot list). */
typedef struct cmn_dg_list {
  cmn_dg_link head;
} cmn_dg_list;

/* An address of this host that a datagram arrived at, or is to leave from
 * (family 0: none known, routing picks the source). Only a socket bound to
 * a wildcard address keeps it: there the two may differ. */
typedef struct cmn_dg_local {
  uint16_t family;  /* AF_INET or AF_INET6 */
  uint8_t addr[16]; /* the first 4 bytes for AF_INET */
} cmn_dg_local;

/* cmn_dg flags */
#define CMN_DG_F_TRUNC 0x1u    /* arrived cut short (MSG_TRUNC): never parse */
#define CMN_DG_F_DONTFRAG 0x2u /* leaves with don't-fragment whatever its socket's setting (a probe) */

typedef struct cmn_dg {
  uint8_t* start;     /* first byte of the data area (packet header) */
  uint8_t* payload;   /* first byte after the packet header */
  uint8_t* wpos;      /* end of the bytes written so far */
  uint8_t* end;       /* end of the data area (capacity) */
  uint8_t* hdr;       /* the type byte (== start) */
  uint8_t* claim_ptr; /* application buffer of a chunked claim */
  uint64_t claim_len;
  uint64_t rx_tick;  /* manager tick (ms) of arrival */
  uint64_t blockno;  /* set by rx_write */
  uint64_t consumed; /* payload bytes already read by the stream */
  cmn_dg_link link;  /* membership of one datagram list */
  void* owner;       /* the socket (its owner field), set by cmn_dg_alloc */
  /* Receive path and endpoint. */
  struct timeval rx_time; /* arrival, on the monotonic clock */
  int64_t result;         /* bytes of the last send/receive, or -errno */
  uint32_t flags;         /* CMN_DG_F_* */
  uint32_t cap;           /* data bytes the buffer holds when it is a pooled one; else 0 */
  /* The owner's connect attempt when the datagram was made (cmn_dg_stamp):
   * the send thread drops one of an earlier attempt. */
  uint32_t attempt;
  /* Source of a received datagram; destination of an outgoing one
   * (family 0: none, send unaddressed). */
  struct sockaddr_storage addr;
  /* Where it arrived; where an answer leaves from (a wildcard-bound
   * socket's datagrams only). */
  cmn_dg_local local;
} cmn_dg;

/* Fixed header bytes of a packet type: data 12, 'B'..'E' 8, 'F' 'G' 128,
 * 'H' 'I' 14, 'R' 12, 'S' 16, 'a' 'c' 20, any other 0. */
uint32_t cmn_dg_hdr_size(uint8_t type);

/* Bytes written from start to wpos (the datagram's length). */
static inline uint32_t cmn_dg_len(const cmn_dg* dg) { return (uint32_t)(dg->wpos - dg->start); }
/* Bytes written after the header. */
static inline uint32_t cmn_dg_payload_len(const cmn_dg* dg) {
  return dg->payload ? (uint32_t)(dg->wpos - dg->payload) : 0;
}

/* True at the 1st, 2nd, 4th, 8th, ... of a count: outside input that is
 * refused is logged only then, so a flood cannot fill the log. */
static inline bool cmn_is_pow2(uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

/* Bytes of memory the buffer takes: its record and its whole data area (a
 * pooled buffer's full size, whatever part of it was asked for). */
static inline uint64_t cmn_dg_footprint(const cmn_dg* dg) {
  return sizeof(cmn_dg) + (dg->cap ? dg->cap : (uint64_t)(dg->end - dg->start));
}

/* Initialises dg over data[len]: clears everything but keeps nothing (owner
 * too); with a non-zero type zeroes the type's header, stores the type and
 * puts payload and wpos after the header (which must fit in len). */
void cmn_dg_init(cmn_dg* dg, uint8_t type, uint8_t* data, uint32_t len);
/* cmn_dg_init over the same data area; owner and attempt are kept. */
void cmn_dg_reinit(cmn_dg* dg, uint8_t type);
/* One allocation of the record and a len-byte data area (len 0: 1492),
 * initialised for type and stamped with owner. NULL and "dgb alloc err"
 * on failure. Sockets use cmn_dg_alloc (sock.h) which sizes len 0 from
 * the session's payload sizes. */
cmn_dg* cmn_dg_alloc_raw(void* owner, uint8_t type, uint32_t len);
/* What cmn_dg_footprint says of a buffer cmn_dg_alloc_raw makes for len. */
uint64_t cmn_dg_alloc_footprint(uint32_t len);
/* Stamps dg with socket s's current connect attempt (atomic read). Socket
 * code that makes a datagram otherwise than by cmn_dg_alloc (the DTLS
 * engine's queues) stamps it before it joins a reply list. */
struct qio_sock;
void cmn_dg_stamp(cmn_dg* dg, const struct qio_sock* s);
/* Frees a buffer from cmn_dg_alloc*; unlinks it first. NULL: nothing. */
void cmn_dg_free(cmn_dg* dg);

/* Appends n bytes at wpos; ENOBUFS (nothing written) when they do not fit. */
int cmn_dg_put(cmn_dg* dg, const void* src, uint32_t n);

void cmn_dg_list_init(cmn_dg_list* l);
int cmn_dg_list_empty(const cmn_dg_list* l);
/* Appends dg (unlinked first) at the tail. */
void cmn_dg_list_append(cmn_dg_list* l, cmn_dg* dg);
/* Unlinks dg from the list that holds it. */
void cmn_dg_list_remove(cmn_dg* dg);
/* Unlinks and returns the head; NULL when empty. */
cmn_dg* cmn_dg_list_pop(cmn_dg_list* l);
/* Moves every buffer of src to the tail of dst; src ends empty. */
void cmn_dg_list_splice(cmn_dg_list* dst, cmn_dg_list* src);
/* Frees every buffer of the list. */
void cmn_dg_list_free(cmn_dg_list* l);
/* The buffer of a link (a list's links are the buffers' link members). */
static inline cmn_dg* cmn_dg_of(cmn_dg_link* l) { return (cmn_dg*)((char*)l - offsetof(cmn_dg, link)); }

/* Big-endian field access for packet layouts. */
static inline void cmn_put_u16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
}
static inline void cmn_put_u32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}
static inline void cmn_put_u64(uint8_t* p, uint64_t v) {
  cmn_put_u32(p, (uint32_t)(v >> 32));
  cmn_put_u32(p + 4, (uint32_t)v);
}
static inline uint16_t cmn_get_u16(const uint8_t* p) { return (uint16_t)((p[0] << 8) | p[1]); }
static inline uint32_t cmn_get_u32(const uint8_t* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
static inline uint64_t cmn_get_u64(const uint8_t* p) {
  return ((uint64_t)cmn_get_u32(p) << 32) | cmn_get_u32(p + 4);
}

#ifdef __cplusplus
}
#endif

#endif
