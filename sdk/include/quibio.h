/*
 * quibio.h - public interface of the quib transfer library.
 *
 * Owns the option ids of protocol level 6 and the configuration record
 * `quibio_conf` that an application hands over whole as QIO_OPT_CONF.
 * and the socket calls (qio_socket, qio_connect, ...). Plain C types only: the header is usable from C and
 * C++.
 */
#ifndef QUIBIO_H
#define QUIBIO_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Protocol level of the library's own options (qio_setsockopt level). */
#define QIO_SOL_QUIB 6

/* Option ids at level QIO_SOL_QUIB. Values are in host byte order; numeric
 * options take 32 bits unless noted. */
enum qio_opt_id {
  QIO_OPT_UUID = 1,        /* session UUID text */
  QIO_OPT_CIPHER = 3,      /* 0 none, 1 aes-128, 2 aes-192, 3 aes-256 */
  QIO_OPT_BIND_PORT = 4,   /* 1..65535 */
  QIO_OPT_DGRAM_SIZE = 5,  /* 296..10000 bytes */
  QIO_OPT_RATE = 6,        /* rate request of a running session */
  QIO_OPT_RATE_TARGET = 7, /* u64 bits per second */
  QIO_OPT_RATE_TARGET_LOCK = 8,
  QIO_OPT_RATE_MIN = 9, /* u64 bits per second */
  QIO_OPT_RATE_MIN_LOCK = 10,
  QIO_OPT_RATE_POLICY = 11, /* effective policy 0, 3, 4 or 5 */
  QIO_OPT_RATE_POLICY_LOCK = 12,
  QIO_OPT_RATE_AGGRESSIVENESS = 13,
  QIO_OPT_RATE_TARGET_QUEUE = 14,
  QIO_OPT_RATE_RTT_PREDICTOR = 15, /* 0 unset .. 5 ets */
  QIO_OPT_BWMEAS = 16,
  QIO_OPT_CONF = 18,       /* a whole quibio_conf */
  QIO_OPT_BINDADDR = 19,   /* text */
  QIO_OPT_PROPOSAL = 20,   /* encoded negotiation record */
  QIO_OPT_OFFER = 21,      /* encoded negotiation record */
  QIO_OPT_PROBE_RATE = 22, /* kbps */
  QIO_OPT_PORT_RANGE = 23,
  QIO_OPT_PORT_REUSE = 24,
  QIO_OPT_LOG_STATS_INTERVAL = 25, /* seconds, 1..3600 */
  QIO_OPT_ROLE = 26,               /* 1 server, 2 client */
  QIO_OPT_BINFMT = 27,             /* 0 raw, 1 base64url */
  QIO_OPT_DTLS_ENABLED = 28,
  QIO_OPT_DTLS_CERTIFICATE = 29, /* texts 29..33 */
  QIO_OPT_DTLS_KEY = 30,
  QIO_OPT_DTLS_CIPHERS = 31,
  QIO_OPT_DTLS_CERT_CHAIN = 32,
  QIO_OPT_DTLS_CA = 33,
  QIO_OPT_DELAY = 34,   /* simulated delay, ms, 0..2000 */
  QIO_OPT_RX_LOSS = 35, /* simulated loss, percent 0..99 */
  QIO_OPT_TX_LOSS = 36,
  QIO_OPT_VIOS = 37,               /* pair of I/O callbacks, 16 bytes */
  QIO_OPT_FILE_PASS_STRENGTH = 38, /* 5 bytes */
  QIO_OPT_RATE_CURRENT = 39,       /* read only */
  QIO_OPT_STATS = 40,              /* read only */
  /* Text: the host name (or address) the DTLS server's certificate must
   * match; client side; unset means no name check. */
  QIO_OPT_DTLS_VERIFY_HOST = 41
};

#define QIO_OPT_MAX 41

#define QIO_ROLE_SERVER 1
#define QIO_ROLE_CLIENT 2

/* Default UDP port of a server. */
#define QIO_DEFAULT_SERVER_PORT 33001

/* Rate defaults of one direction. Rates are bits per second; all ones
 * means "no cap". */
typedef struct quibio_rate_conf {
  uint64_t rate_target_cap;
  uint64_t rate_target;
  uint8_t rate_target_lock;
  uint64_t rate_min_cap;
  uint64_t rate_min;
  uint8_t rate_min_lock;
  uint32_t rate_policy_cap; /* 0 none, 3 high, 4 fair, 5 low */
  uint32_t rate_policy;     /* 0 fixed, 3 high, 4 fair, 5 low */
  uint8_t rate_policy_lock;
  uint8_t rate_priority_lock;
  double rate_aggressiveness_cap;
  double rate_aggressiveness; /* used times 1000 */
  uint16_t rc_module;         /* 1 delay, 2 queue, 3 alpha, 4 laq */
  uint8_t rate_tcp_fair;
  uint8_t rtt_predictor; /* 0 unset */
  uint8_t target_queue_mode;
  union {
    uint32_t rex_timer_sz;    /* receive block */
    uint8_t disable_batching; /* transmit block */
  };
  uint32_t tx_batch_sz;                /* transmit block only */
  uint32_t rtt_histlen;                /* receive block; unused in transmit */
  double rtt_variation_index;          /* receive block only */
  uint8_t rtt_estimate_skew;           /* receive block only */
  uint8_t rtt_show_dist_on_congestion; /* receive block only */
} quibio_rate_conf;

/* Virtual-link settings of one direction. The capacity text is used in
 * place of the 50 Mbit/s default when both capacity selectors are set. */
typedef struct quibio_vlink_block {
  char* name; /* owned */
  uint16_t id;
  uint8_t enabled;
  uint8_t mode;           /* copied into the link record */
  uint8_t capacity_set;   /* capacity selector */
  char capacity_kbps[24]; /* decimal kilobits per second */
  uint32_t capacity_src;  /* capacity selector */
  char* addr;             /* owned; first address text */
  char* addr2;            /* owned; second address text */
  uint16_t port;          /* port of the second address */
  uint16_t tag;           /* copied into the link record */
  uint32_t qmax;          /* ms of capacity; 0 means 100 */
  uint32_t qmin;
  double k_in;
  double k_out;
  double factor; /* 0 means 1.2 */
} quibio_vlink_block;

/* The library's configuration record. Every socket's option store embeds
 * one; QIO_OPT_CONF replaces it whole (the value must be exactly
 * sizeof(quibio_conf)). Texts are owned copies. A record with a field out
 * of the range its own option takes (statistics interval 1..3600 s, a
 * policy other than 0, 3, 4, 5, a rate module other than 1..4, port 0, a
 * UDP buffer minimum above a non-zero maximum, ...) is refused whole with
 * EINVAL, a level-1 log line naming the field; the socket keeps its
 * previous record. Zero fields whose zero means the default (UDP buffer
 * bounds, virtual-link factors) are taken; a zero-filled record is not
 * (its port and statistics interval are 0). */
typedef struct quibio_conf {
  quibio_rate_conf rx;  /* receiving direction */
  quibio_rate_conf tx;  /* sending direction */
  char* bindaddr;       /* owned; used when QIO_OPT_BINDADDR is unset */
  char* text2;          /* owned; not read */
  uint16_t server_port; /* 33001 */
  uint8_t server_port_reuse;
  uint32_t udp_buf_max; /* 0: 20 MiB send, 40 MiB receive */
  uint32_t udp_buf_min;
  uint32_t log_stats_interval; /* seconds, 20 */
  quibio_vlink_block vlink_rx;
  quibio_vlink_block vlink_tx;
} quibio_conf;

/* The built-in defaults. */
extern const quibio_conf CONF_DFT;

/* Copies CONF_DFT into c (texts null). */
void quibio_conf_init(quibio_conf* c);
/* Frees the owned texts and nulls their pointers. */
void quibio_conf_fini(quibio_conf* c);
/* dst = src with private copies of the texts; dst's old texts are not
 * freed (finish dst first when it owns any). */
void quibio_conf_copy(quibio_conf* dst, const quibio_conf* src);
/* dst's text pointers become copies of src's (null stays null). */
void quibio_conf_dup_dynamic(quibio_conf* dst, const quibio_conf* src);
/* Frees the texts, then copies CONF_DFT. */
void quibio_conf_reset(quibio_conf* c);

/* ---- Sockets ----
 * One socket is one quib session (a reliable two-way byte stream to one
 * peer over UDP) or a listener that turns every new peer on its UDP port
 * into a child socket. Every call runs on the caller's thread and returns
 * at once, except qio_connect, qio_connect_by_name and qio_accept_inline,
 * which wait until the session is set up or has failed; a qio_close from
 * another thread, or qio_lib_fini, ends such a wait at any point of the
 * call with ECONNABORTED. Failures return -1 (or QIO_INVALID_SOCKET) with
 * the reason in the calling thread's errno (qio_errno); the option and
 * control calls return the error number itself. */

struct sockaddr;
struct sockaddr_storage;
struct qio_sock;
struct qio_mgr;
typedef struct qio_sock* QIO_SOCKET;
#define QIO_INVALID_SOCKET ((QIO_SOCKET)0)

/* Starts the library: socket ids, time base, the manager's send and
 * receive threads. Call once, from one thread, before any other call;
 * does nothing when already started. Returns 0 or an error number. */
int qio_lib_init(void);
/* Stops the library's threads and frees the manager. A call still waiting
 * on a socket returns -1 with ECONNABORTED; fini returns once every such
 * call has left and every closed socket is disposed of (a closed session
 * lingers until it has ended, at most 5 s). Sockets the application never
 * closed are then left open and must not be used any more. Call once, from
 * the thread that called init. */
void qio_lib_fini(void);
/* The library's version text. */
const char* qio_lib_version(void);

/* A new socket: family AF_INET or AF_INET6 (else EAFNOSUPPORT), type
 * SOCK_STREAM (else EPROTOTYPE), protocol 6 (else EPROTONOSUPPORT); EINVAL
 * before qio_lib_init. The caller owns the handle until qio_close. */
QIO_SOCKET qio_socket(int family, int type, int protocol);
/* Binds the socket's UDP endpoint to addr (len <= 128; EINVAL above); a
 * null addr (or len 0) binds from the options (bind address and port,
 * defaulting to the server port 33001) and makes the socket a server.
 * 0, or -1 with the bind error (EADDRINUSE, ...). */
int qio_bind(QIO_SOCKET s, const struct sockaddr* addr, unsigned len);
/* Makes a bound socket a listener: new peers become child sockets that
 * qio_accept hands out; its readiness descriptor is readable while one
 * waits. 0, or -1: EBADF (null), EDESTADDRREQ (not bound), EINVAL (the
 * role option says client), ENOMEM. */
int qio_listen(QIO_SOCKET s);
/* The oldest child ready to accept, or QIO_INVALID_SOCKET (errno untouched)
 * when none waits; never blocks. EINVAL when s is not listening. The peer
 * address is copied into addr (min(*len, family length) bytes) and *len set
 * to the family length. The caller owns the child until qio_close. */
QIO_SOCKET qio_accept(QIO_SOCKET s, struct sockaddr* addr, unsigned* len);
/* Sets the session up towards addr (len at least the family's address
 * length, else EINVAL): cookie handshake, then path-MTU and base-RTT
 * probing. Waits until both directions are ready (0) or the session failed
 * (-1: ETIMEDOUT after the handshake's 30 s, ECONNREFUSED when the peer's
 * port is closed, ECONNRESET otherwise; ECONNABORTED when qio_close from
 * another thread or qio_lib_fini came first or ended the wait, though a
 * session up both ways before the close answers 0). A set-up that fails
 * once the server may hold a session for it tells the server (one close),
 * so that the server's session ends too. A failed socket may connect
 * again (from a new UDP port unless the application bound it), as may one
 * whose set-up still runs: the retry gives that attempt up, first telling
 * its server from the old port, and nothing the old attempt's peer sends
 * reaches the new one (a retry that negotiates afresh takes a new UUID
 * unless the application set one). From its connect on, the socket takes
 * datagrams only from its peer, also those that reached a port the
 * application bound before the connect. A retry that cannot start (EACCES for
 * a broadcast peer, another family than a bound socket's, no route) gives
 * nothing up; once it has given the attempt up, that attempt has
 * ended when the retry returns, whatever it answers. A call still waiting
 * on a given-up attempt returns -1 with ECANCELED at once, and the socket
 * is the retry's. One whose session is up answers EISCONN, and so do
 * a listener, its children and an inline responder. Non-blocking mode: -1
 * EINPROGRESS at once, readiness through the descriptor. */
int qio_connect(QIO_SOCKET s, const struct sockaddr* addr, unsigned len);
/* Makes a bound socket (else EDESTADDRREQ) the server of one session on
 * its own port and waits until a client has set it up: 0, or -1 with the
 * failure (ECONNABORTED when qio_close from another thread or qio_lib_fini
 * came first or ended the wait). A listener, its child, a client that
 * connects and a responder whose peer is fixed answer EISCONN, a socket
 * that another call waits on EALREADY, and nothing changes. The client connects to the socket's
 * address with qio_connect; it may skip the handshake with an offer
 * fetched here (QIO_OPT_OFFER) and a proposal set here (QIO_OPT_PROPOSAL)
 * beforehand. Without a client it waits until one of those ends it; a
 * client that closes or fails during the set-up ends it at once
 * (ECONNRESET). Datagrams from other senders, before the client's first
 * cookie echo (agreed out of band: its first probe; with DTLS: its
 * cookie-checked ClientHello) or after it, also those that reached the
 * port before it, neither end the wait nor take the session. */
int qio_accept_inline(QIO_SOCKET s);
/* qio_connect to a "host", "host:port" or "[v6]:port" text, resolved first;
 * -1 with the resolver's error when it cannot be ("Error resolving
 * peer."), or ECONNABORTED when a close or qio_lib_fini came during the
 * resolution: the call does not wait for a slow resolver to answer. A port
 * that is not a number 0..65535 (an empty one too) is refused at once
 * (EINVAL), nothing sent; a numeric address needs no resolution and never
 * waits for one. At most 4 resolutions run at once, a resolver whose call has
 * ended holding its place until it answers: a call beyond them fails at
 * once with EAGAIN. */
int qio_connect_by_name(QIO_SOCKET s, const char* name);
/* Forms of bind, connect, accept and the address calls over a 128-byte
 * address record, its length taken from its family. A null record binds
 * from the options, is refused by connect (EINVAL), and is not filled in
 * by the others. qio_getname_sas returns 0 or errno; qio_getpeer_sas 0. */
int qio_bind_sas(QIO_SOCKET s, const struct sockaddr_storage* addr);
int qio_connect_sas(QIO_SOCKET s, const struct sockaddr_storage* addr);
QIO_SOCKET qio_accept_sas(QIO_SOCKET s, struct sockaddr_storage* addr);
int qio_getname_sas(QIO_SOCKET s, struct sockaddr_storage* addr);
int qio_getpeer_sas(QIO_SOCKET s, struct sockaddr_storage* addr);
/* Queues a copy of len bytes on the stream; never blocks. len, or -1:
 * EAGAIN (send window full), ETIMEDOUT/ECONNREFUSED/ECONNRESET (the
 * session failed), ECONNRESET (write side shut), ENOMEM. */
int qio_send(QIO_SOCKET s, const void* buf, int len);
/* Copies up to len received bytes in order; never blocks. The count, 0 at
 * end of stream, or -1: EAGAIN (nothing yet), or the session's failure
 * (ETIMEDOUT, ECONNREFUSED, ECONNRESET). */
int qio_recv(QIO_SOCKET s, void* buf, int len);
/* Shuts the receive (0), send (1) or both (2) directions. 0; -1 for how
 * above 2 (nothing changes). */
int qio_shutdown(QIO_SOCKET s, int how);
/* Lets go of the socket (null: 0). The library disposes of it once the
 * session has ended; the handle must not be used afterwards. A call
 * waiting on it in another thread returns -1 with ECONNABORTED, and the
 * record lives until that call has left. A client closed during its
 * set-up ends at once while its peer's session cannot be up yet, else
 * through the close exchange (within 3 s). Closing a listener also closes
 * the children nobody accepted. Returns 0.
 * Ordinarily the bytes queued still go out and the peer reads them, then
 * the end of stream. With SO_LINGER on and 0 s the close is abortive, as a
 * TCP reset is: what is queued is dropped and the close exchange starts at
 * once, so the peer's reads fail with ECONNRESET once it arrives (what the
 * peer received but had not read yet goes with it), and so do its writes; a
 * peer that had already received this side's end of stream keeps it.
 * Either way nothing waits. */
int qio_close(QIO_SOCKET s);
/* The calling thread's errno. */
int qio_errno(void);
/* The socket's readiness descriptor: readable when qio_recv or qio_accept
 * has something to return, writable when qio_send will take data. Watch it
 * with poll/epoll; never read or write it. Valid until qio_close. */
int qio_system_fd(QIO_SOCKET s);
/* The UDP endpoint's local address / the session's peer. 0 or errno. */
int qio_getname(QIO_SOCKET s, struct sockaddr* addr, unsigned* len);
int qio_getpeername(QIO_SOCKET s, struct sockaddr* addr, unsigned* len);

/* ---- Options and control calls (return the error number, 0 on success) ----
 * Levels: 0 (IPPROTO_IP) goes to the UDP socket; QIO_SOL_QUIB (6) the
 * library's options above; SOL_SOCKET: SO_REUSEADDR, SO_SNDBUF, SO_RCVBUF
 * accepted and ignored when set; SO_ERROR read (once) gives the session's
 * failure as ETIMEDOUT, ECONNREFUSED or ECONNRESET; SO_SNDBUF/SO_RCVBUF
 * read 20 MiB; SO_LINGER (a struct linger, set and read) on with 0 s makes
 * qio_close abortive, off (the default) ordinary; on with a time above 0
 * is refused (EINVAL): no close waits. An accepted socket does not take
 * its listener's SO_LINGER. Calls from the thread that owns the socket. */
int qio_setsockopt(QIO_SOCKET s, int level, int id, const void* value, unsigned len);
int qio_getsockopt(QIO_SOCKET s, int level, int id, void* value, int* len);
/* Text and boolean forms of qio_setsockopt (EINVAL for null). */
int qio_setopt_str(QIO_SOCKET s, int level, int id, const char* text);
int qio_setopt_bool(QIO_SOCKET s, int level, int id, int on);
/* Non-blocking mode (only qio_connect looks at it): F_GETFL / F_SETFL with
 * O_NONBLOCK or 0; FIONBIO. EINVAL for anything else. */
int qio_fcntl(QIO_SOCKET s, int cmd, ...);
int qio_ioctl(QIO_SOCKET s, unsigned long request, ...);
/* out[0] = outbound block size, out[1] = inbound block size (0 until the
 * direction is ready). 0, or EINVAL for a null out. */
int qio_stat(QIO_SOCKET s, int out[2]);
/* Sets an option in the manager's defaults, copied into sockets created
 * afterwards (mgr null: the library's manager). */
int qio_mgr_setopt(struct qio_mgr* mgr, int level, int id, const void* value, unsigned len);

/* ---- Managers of the application's own ----
 * A manager runs its sockets' network work on two threads of its own; the
 * library has one (started by qio_lib_init). create: a new manager, not
 * started (null with errno when it cannot be). start: its two threads.
 * stop: ends them; returns once every socket on it has been closed and
 * disposed of (or, after a bounded wait, the closed ones ended). dispose:
 * stops it, frees it and nulls *mgr (null: nothing). Sockets go on it
 * through qio_create_socket. Call these from one thread. */
struct qio_mgr* qio_mgr_create(void);
void qio_mgr_start(struct qio_mgr* mgr);
void qio_mgr_stop(struct qio_mgr* mgr);
void qio_mgr_dispose(struct qio_mgr** mgr);
/* qio_socket on a given manager (null: the library's), with no argument
 * checks; the socket's option defaults come from that manager. */
QIO_SOCKET qio_create_socket(struct qio_mgr* mgr);

/* ---- Log ----
 * The library's lines go to one sink, installed once (the first wins;
 * 34 for a null sink); levels 1 error .. 5 trace. */
typedef void (*qio_log_sink_fn)(int level, const char* file, int line, const char* fmt, va_list ap);
int qio_set_log_sink(qio_log_sink_fn fn);
/* Level 5 becomes 5 plus the extra trace level; others as given. */
void qio_set_log_level(int level);
int qio_get_log_level(void);
void qio_set_extra_trace_level(int n);

#ifdef __cplusplus
}
#endif

#endif /* QUIBIO_H */
