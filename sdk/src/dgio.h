/*
 * dgio.h - the datagram endpoint: the UDP socket a transfer-library socket
 * sends and receives on, its role on it (listener, responder, connector,
 * child sharing its listener's socket), its fixed peer, and the tally of
 * receive errors; plus the address-text parser of the option layer.
 *
 * Receiving runs on the manager's receive thread, sending on its send
 * thread, bind/connect/close in API calls under the socket mutex; one UDP
 * socket needs no lock for receiving and sending from two threads. Every
 * received datagram is the network's: a truncated one is dropped here.
 */
#ifndef QUIBIO_DGIO_H
#define QUIBIO_DGIO_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "common.h"
#include "quib_errno.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qio_sock;

/* Endpoint flags */
#define DG_F_BOUND 0x01
#define DG_F_LISTENER 0x02
#define DG_F_CONNECTED 0x04 /* peer fixed: the kernel takes only its datagrams from then on */
#define DG_F_RESPONDER 0x08 /* server side of one session */
#define DG_F_CHILD 0x10     /* descriptor is the listener's: never closed here */
#define DG_F_DONTFRAG 0x20  /* path-MTU discovery requested */
#define DG_F_KSTAMP 0x40    /* the kernel stamps this socket's arrivals */
#define DG_F_LOCAL 0x80     /* bound to a wildcard address: arrivals carry the local address they came to */

#define DG_SND_MAX_DEFAULT 0x1400000 /* 20 MiB */
#define DG_RCV_MAX_DEFAULT 0x2800000 /* 40 MiB */

typedef struct dg_endpoint {
  struct qio_sock* owner;
  const char* prefix; /* the owner's log prefix */
  uint32_t refused;   /* ECONNREFUSED seen (receive or send), io_mutex */
  int32_t fd;         /* the UDP socket; -1 when none */
  uint32_t flags;     /* DG_F_*: atomic (dg_flags), threads change different bits */
  int32_t snd_min, snd_max, rcv_min, rcv_max;
  uint32_t truncated;           /* datagrams dropped as cut short (MSG_TRUNC) */
  struct sockaddr_storage peer; /* the fixed peer while DG_F_CONNECTED, as the kernel holds it */
  uint8_t no_gso;               /* segmentation offload refused here (set by the send thread; atomic) */
  cmn_dg_local local;           /* a child's: the address its client sends to (family 0: none) */
  uint64_t refused_first;       /* ticks of the first and the latest refusal, io_mutex */
  uint64_t refused_last;
  uint8_t heard; /* the peer moved the set-up on since the refusals were reset (socket mutex) */
  /* The descriptor's don't-fragment state as the send thread last set it
   * (on the endpoint that owns the descriptor; 0: not known yet). */
  uint8_t out_family; /* AF_INET or AF_INET6 */
  uint8_t out_v4;     /* DG_V4_* */
  uint8_t out_v6;     /* 1: IPv6 datagrams may be fragmented unless they ask otherwise */
} dg_endpoint;

/* The endpoint's flags. The receive thread sets some of them under the
 * io_mutex, API calls others under the socket mutex, each with an atomic
 * read-modify-write: every read goes through here. */
static inline uint32_t dg_flags(const dg_endpoint* d) { return __atomic_load_n(&d->flags, __ATOMIC_RELAXED); }

/* Zeroes d; owner and prefix set, fd -1, buffer maxima 20 and 40 MiB. */
void dg_init(dg_endpoint* d, struct qio_sock* owner, const char* prefix);
/* Creates the UDP socket bound within [port, port + range] at addr (null:
 * IPv4 any), with address and port reuse on the final socket either way.
 * 0 or the error recorded in ctx. */
int dg_bind(quib_error_ctx* ctx, dg_endpoint* d, const struct sockaddr_storage* addr, uint16_t range,
            int reuse, int32_t snd_min, int32_t snd_max, int32_t rcv_min, int32_t rcv_max);
/* An unbound UDP socket of family unless already bound. 0 or error. */
int dg_setup_connector(quib_error_ctx* ctx, dg_endpoint* d, int family, int32_t snd_min, int32_t snd_max,
                       int32_t rcv_min, int32_t rcv_max);
/* listener | responder; bound to a wildcard address, also DG_F_LOCAL. */
void dg_setup_listener(dg_endpoint* d);
/* responder; a socket of its own bound to a wildcard address (inline
 * accept) also DG_F_LOCAL. */
void dg_setup_responder(dg_endpoint* d);
/* Connects the UDP socket to peer; on success the owner's destination
 * becomes peer and it gets QIO_F_CONNECTED, and d->peer is the peer as the
 * kernel holds it (a wildcard address becomes the one the kernel chose).
 * 0 or error (code 8 in ctx). */
int dg_connect(quib_error_ctx* ctx, dg_endpoint* d, const struct sockaddr_storage* peer);
/* A socket of its own on a wildcard address (DG_F_LOCAL, neither listener
 * nor child) about to take one peer: replaces it, at the same descriptor
 * number, by one bound to local at the same port, so that connecting it
 * keeps the address the peer sent to (a connect from a wildcard address
 * takes the one routing picks, and hears only there). 1 when replaced
 * (its watchers must take the new one), 0 when nothing is to do, else a
 * negated error, the socket kept as it was. */
int dg_pin_local(dg_endpoint* d, const cmn_dg_local* local);
/* child shares listener's socket (never closed by the child), fixed peer. */
void dg_set_child(dg_endpoint* child, const dg_endpoint* listener, const struct sockaddr_storage* peer);
/* The address a child's datagrams leave from: the one its client's first
 * datagram came to (used only under DG_F_LOCAL). */
void dg_set_local(dg_endpoint* child, const cmn_dg_local* local);
/* Room for the control message of dg_local_cmsg. */
#define DG_LOCAL_CMSG_ROOM CMSG_SPACE(20)
/* Writes the control message that makes a datagram leave from local into
 * buf (aligned for a cmsghdr); its length, or 0 when local names none or
 * room is short. */
size_t dg_local_cmsg(const cmn_dg_local* local, void* buf, size_t room);
/* Receives one datagram at dg->wpos (free space up to dg->end) with the
 * kernel's arrival stamp (tv_sock_recv_udp_ts); the source goes to
 * dg->addr, connected or not: what the kernel queued before the connect
 * came from anyone (dg_is_peer tells). The arrival time (dg->rx_time, on
 * tv_time_getmonotime's clock) and tick are the reading time set back by
 * the stamp's age on the time of day (not set back without a stamp, or for
 * one from the future or more than 10 s old).
 * Datagrams cut short are counted and skipped, never returned. 0, or the
 * error (EAGAIN ends a batch; ECONNREFUSED is tallied). */
int dg_recv_ts(dg_endpoint* d, cmn_dg* dg, int flags);
/* dg_recv_ts: every receive reads the kernel's stamp where it has one. */
int dg_recv(dg_endpoint* d, cmn_dg* dg, int flags);
/* The same with an explicit source buffer (null: none). */
int dg_recvfrom(dg_endpoint* d, cmn_dg* dg, int flags, struct sockaddr_storage* addr);
/* Receives up to n datagrams in one call (recvmmsg) into dgs[]; *got is
 * how many arrived. Same per-datagram rules, sources and stamps as
 * dg_recv_ts, except that a listener's endpoint takes datagrams up to
 * DG_LISTENER_READ_MAX bytes whatever its buffers hold: one that does not
 * fit moves to a buffer of its own size (dgs[i] is then replaced). Under
 * DG_F_LOCAL each also gets the local address it came to (dg->local).
 * 0 or error. */
int dg_recv_batch(dg_endpoint* d, cmn_dg** dgs, unsigned n, unsigned* got);
/* The largest datagram any session may use: a listener reads for all of
 * its sessions, whatever their sizes. */
#define DG_LISTENER_READ_MAX 10000u
/* The receive-timestamp level of the endpoint's socket: 1 when the kernel
 * stamps arrivals, else 3 (also without a socket). */
int dg_timer_level(dg_endpoint* d);
/* Sends start..wpos to dg->addr (family 0: unaddressed) and frees dg.
 * 0 or the error (not logged; EMSGSIZE means larger than the path). */
int dg_send(dg_endpoint* d, cmn_dg* dg);
/* Sends to addr (null: unaddressed) and frees dg. 0 or the error. */
int dg_sendto(dg_endpoint* d, cmn_dg* dg, int flags, const struct sockaddr_storage* addr);
/* Sends through tv_sock_send_udp_ts at timer level `level` (1: to addr,
 * null unaddressed; other levels: on the connected socket, addr unused)
 * and frees dg. 0 or the error. */
int dg_sendto_ts(dg_endpoint* d, cmn_dg* dg, int flags, const struct sockaddr_storage* addr, int level);
/* Closes the socket (a child only forgets it); fd -1 afterwards. */
void dg_close(dg_endpoint* d);
/* Reads and drops every datagram the kernel holds for the socket now (a
 * retry that keeps its port must not read what came for the attempt it
 * gave up). The caller holds the owner's io_mutex. */
void dg_discard_pending(dg_endpoint* d);

/* Refusals: the kernel's ECONNREFUSED on a connected socket, the answer to
 * a datagram that met a closed port (ICMP port-unreachable). */
/* Forgets them and what was heard: a new peer (io_mutex and socket mutex). */
void dg_refusals_reset(dg_endpoint* d);
/* Tallies one, with its tick (io_mutex). */
void dg_note_refused(dg_endpoint* d);
/* Nothing of the peer's heard, and refused again at least
 * DG_REFUSED_SPAN_MS after the first refusal: retries a second apart met a
 * closed port, not one stray or forged port-unreachable (io_mutex). */
bool dg_refused_persistently(const dg_endpoint* d);
/* The handshake's retries and DTLS's first retransmission come within it
 * (timers round to the tick, hence not a full second). */
#define DG_REFUSED_SPAN_MS 900u
/* True when src is the endpoint's fixed peer (false without one): the same
 * address and port, an IPv4 address and its v4-mapped IPv6 form being one;
 * IPv6 flow labels are not compared, scope ids only when both carry one.
 * A source of family 0 (none read) is not the peer. */
bool dg_is_peer(const dg_endpoint* d, const struct sockaddr_storage* src);
int dg_name(const dg_endpoint* d, struct sockaddr_storage* addr);
int dg_peer(const dg_endpoint* d, struct sockaddr_storage* addr);
/* Family of the local address; 0 when it cannot be read. */
int dg_addr_family(const dg_endpoint* d);
/* Local address as text; EINVAL for a null text or size 0. */
int dg_name_s(const dg_endpoint* d, char* text, size_t size);
/* Connected peer as text; EINVAL for a null text or size 0. */
int dg_peer_s(const dg_endpoint* d, char* text, size_t size);
/* Don't-fragment for the session's own datagrams on (its set-up: a datagram
 * larger than the path fails, EMSGSIZE where the kernel knows the path) or
 * off (its data: the kernel fragments what the path no longer takes). Only
 * recorded: the send thread applies it per datagram (dg_out_*), since a
 * listener's children share one descriptor, each in its own phase. */
void dg_dontfragment(dg_endpoint* d, int on);

/* A datagram (cmn_dg flag) that leaves in a send of its own, never in a
 * segmented run: a path may pass the one and not the other (a link whose
 * far end takes segmented sends above its MTU). */
#define DG_OUT_F_ALONE 0x20000000u

/* Don't-fragment per datagram, on the send thread. `fdd` is the endpoint
 * that owns the descriptor (a child's listener). A datagram leaves with it
 * when it is a probe (CMN_DG_F_DONTFRAG) or its session asked for it. */
bool dg_out_dontfrag(const dg_endpoint* d, const struct cmn_dg* dg);
/* The descriptor's rule an IPv4 datagram follows: Linux has none per
 * datagram, so the descriptor is switched between runs of datagrams. */
#define DG_V4_ANY 0  /* not an IPv4 datagram: either will do */
#define DG_V4_FRAG 1 /* fragmentation allowed */
#define DG_V4_DF 2   /* don't fragment */
/* What a datagram of len bytes to `to` (null: the connected peer) needs of
 * the descriptor: DG_V4_DF or DG_V4_FRAG for IPv4 (a v4-mapped peer of an
 * IPv6 socket included, and a peer not known), DG_V4_ANY for IPv6, which
 * carries its own (dg_out_cmsg), and for one that is no probe and fits
 * every IPv4 path (DG_V4_WHOLE), which nothing fragments either way. */
int dg_out_v4(dg_endpoint* fdd, const struct sockaddr_storage* to, const struct cmn_dg* dg, bool df);
/* The largest datagram every IPv4 path carries whole (576-byte packets). */
#define DG_V4_WHOLE (576u - 28u)
/* Sets the descriptor for datagrams that need `v4` (DG_V4_ANY: nothing),
 * with a system call only when it changes; an IPv6 socket's own rule is
 * set to fragmentation allowed once. 0 or the error (logged). */
int dg_out_prepare(dg_endpoint* fdd, int v4);
/* Room for the control message of dg_out_cmsg. */
#define DG_DONTFRAG_CMSG_ROOM CMSG_SPACE(sizeof(int))
/* Writes the control message that keeps an IPv6 datagram of fdd's socket
 * whole (IPV6_DONTFRAG) into buf (aligned for a cmsghdr): its length, or 0
 * when df is false, the socket is not IPv6 or room is short. */
size_t dg_out_cmsg(dg_endpoint* fdd, bool df, void* buf, size_t room);

/* Parses text into addr, using addr's family as a hint (0: IPv4, then
 * IPv6; "0" is the IPv4 wildcard; AF_UNIX takes the text as path). The
 * port is left as it was. 0, EINVAL, ENOMEM. */
int tv_sockaddr_set_addr(struct sockaddr_storage* addr, const char* text);

#ifdef __cplusplus
}
#endif

#endif
