/*
 * opts.h - the option store of a socket (and of the manager's defaults):
 * validated options, the configuration record, the two negotiation records
 * and the packet-security parameters; the accessors that derive every
 * session setting from them; the proposal and the offer.
 *
 * A store has no lock of its own: a socket's store is used under that
 * socket's mutex. Values applied as options 20 and 21 are a peer's bytes.
 */
#ifndef QUIBIO_OPTS_H
#define QUIBIO_OPTS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "quib_errno.h"
#include "quib_rate_api.h" /* RC_POLICY_*: the rate policy of quib_flow_params */
#include "quib_tlv.h"
#include "quibio.h"
#include "security.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Effective policies (policy and priority in one number). */
#define QIO_EFF_FIXED 0
#define QIO_EFF_HIGH 3
#define QIO_EFF_FAIR 4
#define QIO_EFF_LOW 5

/* nego_flags */
#define QIO_NEGO_PROPOSAL 0x1
#define QIO_NEGO_OFFER 0x2
#define QIO_NEGO_SEC_PEER 0x4
#define QIO_NEGO_UUID_PEER 0x8

#define QIO_UUID_LEN 36
#define QIO_DGRAM_DEFAULT 1492u
#define QIO_DGRAM_MIN 296
#define QIO_DGRAM_MAX 10000
/* Statistics log period, seconds: option 25 and the configuration record. */
#define QIO_STATS_INTERVAL_MIN 1
#define QIO_STATS_INTERVAL_MAX 3600

/* One direction's rate settings (also the layout of the caps). */
typedef struct quib_flow_params {
  uint16_t rc_module; /* 1 delay, 2 queue, 3 alpha, 4 laq */
  uint8_t policy;     /* RC_POLICY_* */
  uint8_t tcp_fair;
  uint8_t policy_lock;
  uint8_t priority_lock;
  uint8_t min_lock;
  uint8_t target_lock;
  uint8_t rtt_predictor; /* 0 unset, 1 none, 2 ab, 3 fd31, 4 bezier, 5 ets */
  uint8_t target_queue_mode;
  uint64_t target; /* bits per second; all ones unlimited */
  uint64_t min;    /* bits per second */
  uint32_t target_percent;
  uint32_t min_percent;
  uint16_t queue_weight;
  uint32_t priority;       /* 0 unset, 1 high, 2 fair */
  uint32_t aggressiveness; /* thousandths */
} quib_flow_params;

/* One virtual link's configuration as the link machinery takes it. */
typedef struct quib_vlink_conf {
  uint16_t id;
  uint8_t enabled;
  uint32_t locality;  /* 1 local, 2 remote */
  uint32_t direction; /* 1 sending, 2 receiving */
  uint64_t capacity;  /* bits per second */
  uint32_t policy;    /* always 1 */
  float k_in;
  float k_out;
  uint32_t ten;  /* always 10 */
  uint32_t qmax; /* ms of capacity */
  uint32_t qmin;
  float factor; /* 1.2 when unset */
  uint16_t tag; /* from the configuration; 0 for remote links */
  struct sockaddr_storage addr;
  struct sockaddr_storage addr2;
  uint32_t mode; /* from the configuration; 0 for remote links */
} quib_vlink_conf;

typedef struct quib_opts {
  const char* prefix; /* not owned; "" when null */
  int32_t udp_send_min, udp_send_max, udp_recv_min, udp_recv_max;
  char* cookie;                  /* no option sets it */
  uint8_t bwmeas;                /* option 16 */
  char* user;                    /* no option sets it */
  uint8_t rtt_autocorrect;       /* 1 */
  uint8_t file_pass_strength[5]; /* option 38 */
  quib_sec_params sec;
  quib_tlv* proposal;               /* owned */
  quib_tlv* offer;                  /* owned */
  quib_flow_params rate;            /* options 7..15 */
  uint32_t probe_rate_kbps;         /* option 22 */
  char* bindaddr;                   /* owned, option 19 */
  uint32_t dgram_sz;                /* option 5 */
  uint16_t bind_port;               /* option 4 */
  uint8_t cipher;                   /* option 3 */
  char uuid[QIO_UUID_LEN + 1];      /* option 1, or the peer's, or generated */
  uint16_t port_range;              /* option 23 */
  uint8_t port_reuse;               /* option 24 */
  uint32_t log_stats_interval;      /* option 25, seconds */
  quibio_conf conf;                 /* option 18 */
  uint32_t role;                    /* option 26 */
  uint32_t binfmt;                  /* option 27 */
  uint32_t delay, rx_loss, tx_loss; /* options 34..36 */
  void* vios[2];                    /* option 37 */
  uint8_t nego_flags;               /* QIO_NEGO_* */
  uint8_t dtls_enabled;             /* option 28 */
  char *dtls_key, *dtls_certificate, *dtls_ciphers, *dtls_cert_chain, *dtls_ca; /* 29..33 */
  char* dtls_verify_host;                                                       /* 41 */
  uint64_t set_mask;                                                            /* bit n: option n set */
} quib_opts;

/* ---- Store (lifecycle, set and get) ---- */

/* Zero-fills the store; clones src when given, else sets the initial
 * values and CONF_DFT. */
void opts_init(quib_opts* o, const quib_opts* src, const char* prefix);
/* dst becomes a copy of src (which holds no records) with its own texts. */
int opts_clone_to(const quib_opts* src, quib_opts* dst, const char* prefix);
/* Frees everything the store owns. */
void opts_fini(quib_opts* o);
quib_opts* opts_create(void);
void opts_dispose(quib_opts** o);
/* Role option when set, else client. */
uint32_t opts_role(const quib_opts* o);
/* True for a server's store (role set and not client). */
int opts_is_server(const quib_opts* o);
/* Gives a socket whose role was never set the server role, also once it
 * holds a peer's proposal: the role is the socket's own and never part of
 * a record. The side that makes an offer is the server. */
void opts_take_server_role(quib_opts* o);
/* Forgets the proposal and offer a set-up negotiated in band (cookie
 * handshake or DTLS), so that a new attempt negotiates afresh: kept, the
 * old offer would pass for one given out of band, and the options a
 * set-up sets would be refused. The UUID goes too unless the application
 * set it: the new session has its own, and with it its own session-id
 * byte, which keeps out what the old session's peer still sends. */
void opts_forget_negotiation(quib_opts* o);
/* True when option id has been set. */
int opts_isset(const quib_opts* o, int id);

/* Validates, logs and stores one option; 0 or an error number. A refusal
 * after the proposal or offer is recorded in ctx (may be null). */
int opts_set(quib_error_ctx* ctx, quib_opts* o, int id, const void* value, int32_t len);
/* Reads one option; *len as the option's Get rule says. */
int opts_get(quib_opts* o, int id, void* value, int32_t* len);
/* 0 when every field of the configuration record c lies in the range that
 * its own option, or the code that reads it, accepts; else EINVAL after a
 * level-1 line naming the first such field and its value. Option 18 takes
 * a record only after this check. */
int quibio_conf_check(const quibio_conf* c, const char* prefix);

void policy_expand(uint32_t eff, uint8_t* policy, uint32_t* priority);
uint32_t policy_effective(uint8_t policy, uint32_t priority);
const char* quib_eff_policy2str(uint32_t eff);

/* ---- Derived settings ---- */

uint32_t opts_log_stats_interval(quib_opts* o); /* ms */
uint32_t opts_dgram_sz(quib_opts* o, uint32_t fallback);
uint32_t opts_cipher(quib_opts* o);
uint16_t opts_port_range(quib_opts* o);
uint8_t opts_port_reuse(quib_opts* o);
uint16_t opts_bind_port(quib_opts* o);
const char* opts_bindaddr_str(quib_opts* o);
int32_t opts_udp_send_min(quib_opts* o);
int32_t opts_udp_recv_min(quib_opts* o);
int32_t opts_udp_send_max(quib_opts* o);
int32_t opts_udp_recv_max(quib_opts* o);
uint32_t opts_negotiation_binfmt(quib_opts* o);
uint32_t opts_probe_rate_kbps(quib_opts* o);
/* The peer's OS or version text, bounded and terminated, or NULL. */
const char* opts_peer_os(quib_opts* o);
/* This host's "<sysname> <release> <version>" as offered to peers (at most
 * 40 characters), read once per process. */
const char* opts_local_os(void);
const char* opts_peer_version(quib_opts* o);
quibio_conf* opts_conf(quib_opts* o);

uint8_t opts_dtls_enabled(quib_opts* o);
const char* opts_dtls_certificate(quib_opts* o);
const char* opts_dtls_key(quib_opts* o);
const char* opts_dtls_ciphers(quib_opts* o);
const char* opts_dtls_cert_chain(quib_opts* o);
const char* opts_dtls_ca(quib_opts* o);
/* Host name the server's certificate must match (option 41), or NULL. */
const char* opts_dtls_verify_host(quib_opts* o);
uint32_t opts_delay(quib_opts* o);
uint32_t opts_rx_loss(quib_opts* o);
uint32_t opts_tx_loss(quib_opts* o);
uint8_t opts_disable_batching(quib_opts* o);
uint32_t opts_tx_batch_sz(quib_opts* o);
uint32_t opts_rex_timer_sz(quib_opts* o);
uint32_t opts_rtt_histlen(quib_opts* o);
double opts_rtt_variation_index(quib_opts* o);
uint8_t opts_rtt_estimate_skew(quib_opts* o);
uint8_t opts_rtt_show_dist_on_congestion(quib_opts* o);

/* Bind address (128 bytes out); 0 or the parser's error. */
int opts_bindaddr(struct sockaddr_storage* out, quib_opts* o);
/* Peer address completed with the offer's and the configuration's port. */
struct sockaddr_storage* opts_connect_peer(struct sockaddr_storage* out, quib_opts* o,
                                           const struct sockaddr* addr, socklen_t len);
/* Session UUID text (resolved, possibly generated). */
const char* opts_uuid_str(quib_opts* o);
/* The store's security parameters, resolved. */
quib_sec_params* opts_security_params(quib_opts* o);

quib_vlink_conf* opts_vlink_tx_local(quib_vlink_conf* out, quib_opts* o);
quib_vlink_conf* opts_vlink_rx_local(quib_vlink_conf* out, quib_opts* o);
quib_vlink_conf* opts_vlink_tx_remote(quib_vlink_conf* out, quib_opts* o);
quib_vlink_conf* opts_vlink_rx_remote(quib_vlink_conf* out, quib_opts* o);

/* ---- Proposal and offer ---- */

/* The store's proposal, built on first call; NULL when it cannot be. */
quib_tlv* opts_proposal(quib_opts* o);
/* The store's offer, built on first call with the local address; NULL for
 * a family other than AF_UNIX, AF_INET, AF_INET6. */
quib_tlv* opts_offer(quib_opts* o, const struct sockaddr* local);
quib_flow_params* opts_tx_rate_params(quib_flow_params* out, quib_opts* o);
quib_flow_params* opts_rx_rate_params(quib_flow_params* out, quib_opts* o);
quib_flow_params* opts_tx_rate_caps(quib_flow_params* out, quib_opts* o);
quib_flow_params* opts_rx_rate_caps(quib_flow_params* out, quib_opts* o);
/* Lowers s to the caps c, logging each change. */
void cac_flow_cap(const char* prefix, const char* dir, const quib_flow_params* c, quib_flow_params* s);
/* Applies a peer's encoded record as the store's proposal (20) or offer
 * (21). 0, or the error with the store unchanged. */
int opts_apply_record(quib_opts* o, int id, const void* value, int32_t len);

#ifdef __cplusplus
}
#endif

#endif
