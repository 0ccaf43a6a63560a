/*
 * sock.h - the socket record `qio_sock` (private): one allocation per
 * session or listener holding every sub-record of the session, its flags,
 * lists, references and mutex; the library-wide state.
 *
 * The socket mutex guards the protocol sub-records. Flags are read by the
 * manager threads under the list mutex as well, so they change only
 * through the atomic helpers below. References change under the manager's
 * reference mutex, list links under its list mutex.
 */
#ifndef QUIBIO_SOCK_H
#define QUIBIO_SOCK_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/socket.h>

#include "chunker.h"
#include "common.h"
#include "connini.h"
#include "ctrl.h"
#include "dgio.h"
#include "dtls.h"
#include "fdev.h"
#include "handshake.h"
#include "mgr.h"
#include "opts.h"
#include "platform.h"
#include "pprocess.h"
#include "quib_errno.h"
#include "quibio.h"
#include "quibio_pkt_handler.h"
#include "rx.h"
#include "shutdown.h"
#include "stream.h"
#include "tv_thread.h"
#include "tx.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Flags */
#define QIO_F_SERVER 0x01    /* server side of a session, or a listener */
#define QIO_F_ENCRYPTED 0x02 /* datagrams carry the protection trailer */
#define QIO_F_CONNECTED 0x04 /* the session has a peer */
#define QIO_F_ENDED 0x08     /* the session is over */
#define QIO_F_CLOSED 0x10    /* the application has let go of it */
#define QIO_F_DISPOSING 0x20 /* disposal under way */
#define QIO_F_ACCEPTED 0x40  /* a child handed out by qio_accept */
/* A set-up given up, or a child whose address a new child took: of its
 * datagrams only an abort still leaves. */
#define QIO_F_CANCELLED 0x80

/* State bits */
#define QIO_S_RATES_APPLIED 0x01
#define QIO_S_LISTENING 0x02
#define QIO_S_DTLS_INVALID 0x04

/* Which manager list a socket is on. */
#define QIO_LIST_NONE 0
#define QIO_LIST_INACTIVE 1
#define QIO_LIST_ACTIVE 2
#define QIO_LIST_DISPOSE 3

#define QIO_SA_LEN 128
#define QIO_HDR_IPV4 28
#define QIO_HDR_IPV6 48

typedef struct qio_sock {
  struct qio_mgr* mgr;
  struct qio_sock* owner; /* the record itself; stamped into datagrams */
  quib_vlinks* vlinks;    /* the manager's virtual-link registry */
  quib_error_ctx err;
  struct sockaddr_storage dest;    /* where unaddressed datagrams go */
  int32_t family;                  /* of the path to the peer (qio_set_path_family) */
  uint32_t hdr_size;               /* IP + UDP header bytes of that path */
  uint32_t in_payload, in_block;   /* set at read-ready (payloads: atomic) */
  uint32_t out_payload, out_block; /* set at write-ready */
  uint8_t flags;                   /* QIO_F_*: atomic helpers only */
  char prefix[23];                 /* "%u:" */
  int32_t id;
  int32_t nonblocking; /* atomic (qio_nonblocking): the option calls take no mutex */
  uint8_t state;       /* QIO_S_*: socket mutex */
  quib_opts opts;
  qio_childinfo* children; /* listeners only */
  uint32_t proto[4];       /* session, UDP, bandwidth, data words */
  quib_pp pp;
  quib_pp_counters pp_counters;
  dg_endpoint dg;
  qio_io_adapter io;
  qio_stream stream;       /* idle while a chunked adapter is installed */
  struct qio_chunked* cnk; /* option 37's adapter, kept across connects */
  uint8_t io_ready;        /* atomic: io and stream initialised */
  fdev_rec fdev;
  uint16_t inactivity_warnings;
  uint8_t end_signalled; /* the end was handed to the stream */
  int32_t end_errno;     /* a failed session's errno for send/recv */
  struct sockaddr_storage peer_addr;
  qio_dtls dtls; /* zero-filled until DTLS is set up */
  quib_handshake hs;
  quib_connini connini;
  quib_shutdown close;
  quib_rx rx;
  quib_tx tx;
  quib_ctrl ctrl;
  quib_rx_counters rx_counters;
  quib_tx_counters tx_counters;
  qio_timer stats_timer;      /* "STATS" */
  qio_timer inactivity_timer; /* "INACTIVITY" */
  uint64_t last_rx;           /* manager tick of the last datagram the session used */
  uint64_t setup_start;       /* manager tick the set-up bound counts from */
  uint64_t setup_deadline;    /* manager tick by which both directions must be up */
  struct qio_sock* parent;    /* a child's listener */
  qio_link mgr_link;          /* inactive, active or dispose list */
  uint8_t on_list;            /* QIO_LIST_*: list mutex */
  qio_link accept_link;       /* a child on its listener's accept list */
  qio_link accept_list;       /* a listener's children ready to accept */
  int32_t refs;               /* armed timers and queued datagrams */
  int32_t calls;              /* API calls inside it: atomic */
  int32_t waits;              /* of them, those waiting for a set-up (connect, inline accept): atomic */
  uint8_t closing;            /* qio_close has begun: set under the socket mutex, atomic */
  uint8_t linger_abort;       /* SO_LINGER on with 0 s: qio_close resets the session; socket mutex */
  uint8_t aborted;            /* closed while a call waited for a set-up not yet up: socket mutex */
  /* A session closed during its set-up whose peer may be up: the manager
   * tick by which it starts its close exchange (0: none). Socket mutex. */
  uint64_t close_by;
  /* Atomic: counts the socket's connect attempts. A datagram carries the
   * count it was made under; one made for an earlier attempt never leaves
   * (its keys, sequence and data belong to a session that is gone). */
  uint32_t attempt;
  tv_cond cond;   /* signalled when established */
  tv_mutex mutex; /* the socket mutex (error-checking) */
  /* Held by the send thread while it seals and sends a run of this
   * socket's datagrams and by the receive thread while it reads the
   * descriptor; a retried connect replaces the descriptor and a starting
   * session sets its sealing parameters only under it (after the socket
   * mutex). A descriptor closed under a running send could be taken by
   * another socket before the send. */
  tv_mutex io_mutex;
} qio_sock;

static inline void qio_flag_set(qio_sock* s, uint8_t f) { __atomic_fetch_or(&s->flags, f, __ATOMIC_ACQ_REL); }
static inline void qio_flag_clr(qio_sock* s, uint8_t f) {
  __atomic_fetch_and(&s->flags, (uint8_t)~f, __ATOMIC_ACQ_REL);
}
static inline bool qio_flag_test(const qio_sock* s, uint8_t f) {
  return (__atomic_load_n(&s->flags, __ATOMIC_ACQUIRE) & f) != 0;
}
static inline uint8_t qio_flags(const qio_sock* s) { return __atomic_load_n(&s->flags, __ATOMIC_ACQUIRE); }

/* Set by qio_fcntl and qio_ioctl on the application's thread without the
 * socket mutex, read by a connect and the dispatch under it. */
static inline bool qio_nonblocking(const qio_sock* s) {
  return __atomic_load_n(&s->nonblocking, __ATOMIC_RELAXED) != 0;
}
static inline void qio_set_nonblocking(qio_sock* s, bool on) {
  __atomic_store_n(&s->nonblocking, on ? 1 : 0, __ATOMIC_RELAXED);
}

/* The family and IP/UDP header size of the path to peer: an IPv4 peer of
 * an IPv6 socket (a dual-stack listener's child, a client connecting to
 * ::ffff:a.b.c.d) travels in IPv4 packets, and both ends must size blocks
 * and probes for the same header. */
static inline void qio_set_path_family(qio_sock* s, const struct sockaddr_storage* peer) {
  s->family = tv_sockaddr_path_family(peer);
  s->hdr_size = tv_sockaddr_hdr_size(s->family);
}

static inline qio_sock* qio_sock_of_mgr_link(qio_link* l) {
  return (qio_sock*)((char*)l - offsetof(qio_sock, mgr_link));
}
static inline qio_sock* qio_sock_of_accept_link(qio_link* l) {
  return (qio_sock*)((char*)l - offsetof(qio_sock, accept_link));
}

/* A datagram buffer for socket s, initialised for type; len 0 means the
 * larger of the session's inbound and outbound payload sizes (1492 while
 * both are 0). Null ("dgb alloc err") when out of memory. */
cmn_dg* cmn_dg_alloc(qio_sock* s, uint8_t type, uint32_t len);

/* ---- Library internals (quibio.cpp) ---- */

/* The global manager; null while the library is not initialised. */
struct qio_mgr* qio_global_mgr(void);
/* Creates a socket on mgr (the global one when null) with defaults' options
 * (the manager's defaults when null). Null with errno EINVAL (library not
 * initialised), ENOMEM, or the readiness descriptor's error. */
qio_sock* qio_create(struct qio_mgr* mgr, const quib_opts* defaults);
/* Frees the record and everything it holds; *ps becomes null. Manager
 * threads only (or a test that owns the socket alone). */
void qio_dispose(qio_sock** ps);
/* Initialises the I/O adapter and marks it in use: the chunked adapter
 * when option 37 holds callbacks, else the byte stream; 0 or error. */
int qio_usr_init(qio_sock* s);
/* Points the packet processor at the session's sealing parameters, made
 * from the options (io_mutex taken here); 0 or the processor's error. */
int qio_setup_sealing(qio_sock* s);
/* True when the session moves data through option 37's callbacks. */
bool qio_is_chunked(const qio_sock* s);
/* True when the disposal rule holds (caller holds the list mutex). */
bool qio_can_dispose(qio_sock* s);
/* The DTLS settings of the socket's options. */
dtls_conf qio_dtls_conf(qio_sock* s);
/* "Session internal abort": a session the library's stop ended. */
#define QIO_CODE_ABORT 37
/* "Data reception error": the peer refused (reported as ECONNREFUSED). */
#define QIO_CODE_REFUSED 33
/* "Session data transfer timeout": the path no longer passes the
 * session's data. */
#define QIO_CODE_DATA_TIMEOUT 36
/* The library's reply to a protocol error code: 30 and 36 ETIMEDOUT,
 * 33 ECONNREFUSED, any other nonzero code ECONNRESET, 0 for 0. */
int qio_code_to_errno(int32_t code);
/* The set-up bound (ms): a session without both directions up this long
 * after its start ends, whatever arrives. The handshake's 30 s, the
 * probing's 10 s, and one more 10 s for the probing's restart when a peer
 * lost the cookie-ack and repeats its echo. */
#define QIO_SETUP_BOUND_MS 50000u
/* Starts the set-up bound now (scaled by the deadline hook): at a client's
 * connect and a child's creation. The INACTIVITY timer enforces it. */
void qio_start_setup_bound(qio_sock* s);
/* Arms the INACTIVITY timer at once / the STATS timer after the interval. */
void qio_arm_inactivity(qio_sock* s);
void qio_arm_stats(qio_sock* s);
/* Stops every sub-protocol's timers of a session that is over (socket
 * mutex held): they would only hold its disposal back. */
void qio_stop_all(qio_sock* s);
/* Marks an unaccepted child closed so it reaches disposal (its listener is
 * closing, and alone decides this once it stopped listening). Takes the
 * child's mutex. */
void qio_close_unaccepted(qio_sock* child);

#ifdef __cplusplus
}
#endif

#endif
