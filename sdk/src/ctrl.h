/*
 * ctrl.h - the control channel of a session: one timer bundles the due
 * sub-messages (net-tick request, rate parameters update and ack, rate
 * adaptation, virtual links, keepalive, progress) into a control PDU 'S';
 * the peer's PDUs are parsed and each sub-message handed to its owner.
 * Rate negotiation over it is in ctrl_rate.cpp.
 *
 * Runs under the socket mutex: the timer on the send thread, parsing on the
 * receive thread, start/stop and the schedulers from packet handlers or
 * API calls. PDUs are the network's: lengths are checked, stale ones
 * (freshness counter) dropped.
 */
#ifndef QUIBIO_CTRL_H
#define QUIBIO_CTRL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#include "mgr.h"
#include "opts.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qio_sock;
struct quib_tx;
struct quib_rx;
struct cmn_dg;
struct cmn_dg_list;

#define CTRL_F_STARTED 0x1
#define CTRL_F_STOPPED 0x2

#define CTRL_HDR_LEN 16
#define CTRL_PDU_MAX 202
#define CTRL_MAX_INTERVAL 1000000u /* us */

/* Sub-message flags of the PDU header. */
#define CTRL_M_NTICK_REQ 0x001
#define CTRL_M_RATEPARAMS 0x004
#define CTRL_M_RATEADAPT 0x008
#define CTRL_M_RATEACK 0x020
#define CTRL_M_KEEPALIVE 0x040
#define CTRL_M_VLINK 0x080
#define CTRL_M_PROGRESS 0x400

/* One periodic or immediate sub-message kind. */
typedef struct ctrl_sched {
  uint32_t period;     /* us; 0: not periodic */
  struct timeval last; /* last sending (manager's round time) */
  uint8_t immediate;
} ctrl_sched;

/* An application's rate request (option 6, QIO_OPT_RATE), host order. */
typedef struct quib_rate_req {
  uint32_t flags;    /* 1 policy and priority, 2 target, 4 minimum */
  uint32_t policy;   /* 0 fixed, 1 adaptive, 2 low */
  uint64_t target;   /* bits/s */
  uint64_t min;      /* bits/s */
  uint32_t priority; /* 1 high, 2 fair */
} quib_rate_req;

typedef struct quib_ctrl {
  struct qio_sock* s;
  struct quib_tx* tx;
  struct quib_rx* rx;
  uint32_t flags; /* CTRL_F_* */
  uint8_t rx_policy, tx_policy;
  uint32_t seq;        /* last PDU sent */
  uint32_t peer_seq;   /* last PDU received */
  uint32_t peer_fresh; /* last freshness accepted */
  uint32_t fresh;      /* last freshness sent */
  /* Rate negotiation (ctrl_rate.cpp). */
  quib_rate_req saved_req; /* flags 0: none */
  uint32_t phase;          /* 2 request, 5 answer, 0 concluded */
  uint32_t own_seq, ack_seq, rcvd_seq, rcvd_ack;
  uint32_t neg_state; /* 0..7 */
  uint32_t requests, negotiated;
  /* Net ticks. */
  uint16_t ntick_req;  /* last request value sent */
  uint16_t peer_ntick; /* last request value received */
  uint8_t peer_ntick_seen;
  struct timeval peer_ntick_time;
  uint16_t ntick_rsp; /* last response value computed by the sender */
  uint32_t keepalive; /* last sent */
  ctrl_sched ntick_req_s, rateparams_s, rateack_s, rateadapt_s, vlink_s, keepalive_s, prog_s;
  uint32_t ntick_rsp_period; /* us */
  uint32_t ntick_rsp_immediate;
  uint8_t ntick_rsp_always;
  struct timeval ntick_rsp_last;
  uint32_t max_interval; /* us */
  struct timeval next_due;
  qio_timer timer;         /* "CTRL" */
  uint64_t sent, received; /* PDUs */
  uint32_t rp_sent, rp_rcvd, ack_sent, ack_rcvd, ra_sent, ra_rcvd;
  uint32_t vl_sent, vl_rcvd, ka_sent, ka_rcvd, stale;
} quib_ctrl;

/* Binds the "CTRL" timer and the sender and receiver records. */
void ctrl_init(quib_ctrl* c, struct qio_sock* s, struct quib_tx* tx, struct quib_rx* rx);
/* Starts the channel (once) with the receive and transmit policy bytes. */
void ctrl_start(quib_ctrl* c, uint8_t rx_policy, uint8_t tx_policy);
/* Marks stopped; a running channel's timer is disarmed. */
void ctrl_stop(quib_ctrl* c);
/* A new attempt on the same socket: disarms the timer and puts every field
 * back as ctrl_init leaves it (sequences, negotiation, schedules, counts),
 * keeping the sender and receiver links. The timer keeps its binding. */
void ctrl_reset(quib_ctrl* c);
/* Request side (net-tick requests, rate adaptation) and response side
 * (always answer net ticks) after a policy change. */
void ctrl_set_policy(quib_ctrl* c, uint32_t request_side, uint32_t response_side);
/* The "CTRL" timer: builds and queues a PDU when anything is due. */
void ctrl_handle_tmr(void* c, struct cmn_dg_list* replies, qio_timer* t);
/* A control PDU 'S' (the dispatcher calls it only while running): 1 when
 * it moved the peer's freshness (newer than any before, body parsed), else
 * 0 (a repeat at the same freshness, or refused). */
int ctrl_handle_pkt(quib_ctrl* c, struct cmn_dg* dg);
/* Writes the due sub-messages into buf (at least CTRL_PDU_MAX bytes);
 * returns their flags (0: no PDU) and the length in *len. */
uint32_t ctrl_msg_build(quib_ctrl* c, uint8_t* buf, size_t space, size_t* len, uint64_t tick,
                        const struct timeval* now);
/* Parses one whole PDU that arrived at `at`. 0, or -1 (runt, stale, bad). */
int ctrl_msg_parse(quib_ctrl* c, const struct timeval* at, const uint8_t* pdu, size_t len);

/* Schedulers (immediate ones arm the timer now; before the start they only
 * set the flag and log). */
void ctrl_sched_immediate(quib_ctrl* c);
void ctrl_net_tick_req_set_period(quib_ctrl* c, uint32_t period);
void ctrl_net_tick_req_sched_immed(quib_ctrl* c, uint8_t value);
void ctrl_net_tick_rsp_set_period(quib_ctrl* c, uint32_t period);
void ctrl_net_tick_rsp_sched_immed(quib_ctrl* c, uint32_t count);
void ctrl_net_tick_rsp_sched_always(quib_ctrl* c, uint8_t flag);
void ctrl_rateparams_update_set_period(quib_ctrl* c, uint32_t period);
void ctrl_rateparams_update_sched_immed(quib_ctrl* c, uint8_t value);
void ctrl_rateadapt_update_set_period(quib_ctrl* c, uint32_t period);
int ctrl_rateadapt_update_sched_immed(quib_ctrl* c, uint8_t value);
void ctrl_vlink_update_set_period(quib_ctrl* c, uint32_t period);
void ctrl_vlink_update_sched_immed(quib_ctrl* c, uint8_t value);
void ctrl_rateparams_ack_sched_immed(quib_ctrl* c, uint8_t value);
void ctrl_keepalive_sched_immed(quib_ctrl* c, uint8_t value);
void ctrl_prog_ack_set_period(quib_ctrl* c, uint32_t period);
void ctrl_prog_ack_sched_immed(quib_ctrl* c, uint8_t value);

/* ---- Rate negotiation (ctrl_rate.cpp) ---- */

/* Applies an application's request (option 6); 0. */
int ctrl_set_rate(quib_ctrl* c, const quib_rate_req* req);
/* Advances the negotiation; prev_rx/prev_tx are the parameters before a
 * received update was applied (null for local requests). */
void ctrl_rate_neg(quib_ctrl* c, const quib_flow_params* prev_rx, const quib_flow_params* prev_tx);
/* Keeps the locked fields (from prev_rx/prev_tx) and caps both directions
 * to the administrative caps: what a peer's update wrote, in any state. */
void ctrl_rate_bound_peer(quib_ctrl* c, const quib_flow_params* prev_rx, const quib_flow_params* prev_tx);
/* Caps one direction ("rx" or "tx") to the administrative caps. */
void _ctrl_rate_neg_flow(const char* prefix, const char* dir, quib_flow_params* p,
                         const quib_flow_params* cap);
/* Restores the locked fields of p from prev. */
void _ctrl_rate_neg_lock(const char* prefix, quib_flow_params* p, const quib_flow_params* prev);
/* Policy code on the wire (0 fixed, 3 high, 4 fair, 5 low) and back. */
uint32_t ctrl_policy_code(uint8_t policy, uint32_t priority);
/* Name of a policy code: "fixed", "high", "fair", "low", "unknown". */
const char* ctrl_policy_name(uint32_t code);

static inline bool ctrl_running(const quib_ctrl* c) {
  return (c->flags & (CTRL_F_STARTED | CTRL_F_STOPPED)) == CTRL_F_STARTED;
}
static inline bool ctrl_stopped(const quib_ctrl* c) { return (c->flags & CTRL_F_STOPPED) != 0; }

#ifdef __cplusplus
}
#endif

#endif
