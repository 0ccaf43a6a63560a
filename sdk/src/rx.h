/*
 * rx.h - the receiver of a session: decodes data datagrams, checks them
 * against the end of the stream, lets the I/O adapter keep them, registers
 * gaps in first transmissions in the retransmission table, turns due
 * entries into retransmission requests 'R' (REX timer), and keeps the
 * receive rate from the rate modules (network, I/O) within [min, target].
 *
 * Runs under the socket mutex (datagrams on the receive thread, timers on
 * the send thread, forced rate updates in qio_recv). Block numbers are the
 * peer's: losses are registered only inside the adapter's bounded window.
 */
#ifndef QUIBIO_RX_H
#define QUIBIO_RX_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/time.h>

#include "common.h"
#include "mgr.h"
#include "opts.h"
#include "rex.h"
#include "rtt.h"
#include "tv_bits.h"
#include "vlink.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qio_sock;
struct qio_io_adapter;
struct quib_ctrl;
struct cmn_dg;
struct cmn_dg_list;
struct quib_rx_rc;

/* Receiver counters (session logs, statistics, close results). */
typedef struct quib_rx_counters {
  uint64_t bl_total; /* data datagrams handled past the end checks */
  uint64_t blk_drp;  /* blocks not accepted */
  uint64_t byt_tot;
  uint64_t byte_used;
  uint64_t bl_orig;                /* first transmissions accepted */
  uint64_t bl_rex;                 /* retransmitted blocks received */
  uint64_t rex_rqs;                /* retransmission requests sent */
  uint64_t xfer_bytes, file_bytes; /* the adapter's received / delivered bytes */
  uint32_t srtt;                   /* ms */
  uint64_t start_tick, done_tick;
  uint32_t ooo; /* first transmissions older than the highest seen */
  uint32_t spare1;
  uint32_t add_fail, already, entries_req;
  uint64_t losses, dup_blks, dup_last_blks;
  uint32_t table_full, spare2, spare3;
  uint32_t beyond_final, dup_final;
  uint32_t rex_rtt_min, rex_rtt_max, net_rtt_min, net_rtt_max, ooo_rtt_min, ooo_rtt_max;
  uint32_t brtt_resets;
} quib_rx_counters;

/* An RTT histogram that a congested sample switches on: filled while on,
 * printed by the PERIODIC timer, off again after RX_HIST_PRINTS prints. */
typedef struct quib_rx_hist {
  tv_latency_freqtab tab; /* samples in us, resolution 100 ms */
  uint8_t on;
  uint16_t left; /* prints left before recording stops; 0 before the first */
} quib_rx_hist;

#define RX_HIST_LARGE_MS 5001 /* a sample this large switches recording on */
#define RX_HIST_PRINTS 3

#define RX_F_INIT 0x1
#define RX_F_STARTED 0x2
#define RX_F_STOPPED 0x4

#define RX_REQ_MAX_ENTRIES 240
#define RX_REQ_HDR 12

/* One of the lowest missing blocks asked for: its table index (to ask for
 * it out of turn), how often it was asked for and when last (tick). */
#define RX_HOL_ENTRIES 8
typedef struct rx_hol_entry {
  uint64_t block;
  uint64_t tick;
  uint16_t idx;
  uint16_t asks;
} rx_hol_entry;

typedef struct quib_rx {
  uint8_t flags; /* RX_F_* */
  struct qio_sock* s;
  quib_blockno blockno;
  uint64_t end_mark;     /* one past the final block; all ones until known */
  uint8_t end_local;     /* the application ended the receive direction */
  uint8_t full_log;      /* "rex buffer full" events modulo 256 */
  uint64_t high_mark;    /* one past the highest first transmission */
  uint64_t low_mark;     /* every block below it is received */
  rtt_estimator net_rtt; /* kind 2 */
  uint64_t peer_sent;    /* the peer sender's bl_total (progress ack) */
  uint32_t malformed;    /* data datagrams dropped: payload longer than the block size */
  quib_rx_counters* counters;
  struct qio_io_adapter* io;
  quib_opts* opts;
  struct quib_ctrl* ctrl;
  quib_flow_params params; /* resolved receiving rate settings */
  quib_flow_params caps;
  uint64_t rate; /* bits per second */
  quib_rex_table rex;
  uint8_t rex_ready; /* the table was initialised */
  uint32_t poll_us, per_poll;
  qio_timer rex_timer;      /* "REX" */
  qio_timer periodic_timer; /* "PERIODIC" */
  uint32_t req_seq;
  struct timeval last_req;
  uint64_t last_blk_tick;
  uint64_t acked_low; /* low mark at the last periodic progress ack */
  uint32_t base_rtt_ms;
  uint8_t done;
  struct quib_rx_rc* rc; /* rate modules and their inputs; null until start */
  quib_vlink vl_local;   /* counts what this side receives */
  quib_vlink vl_remote;  /* the peer's sending link: its reported queue */
  quib_rx_hist rex_hist; /* "REX RTT": retransmission tick echoes */
  quib_rx_hist net_hist; /* "NET RTT": net-tick responses */
  /* The lowest missing blocks asked for so far, ascending: under heavy
   * loss the window waits on them. */
  rx_hol_entry hol[RX_HOL_ENTRIES];
  uint32_t hol_n;
} quib_rx;

void rx_init(quib_rx* rx, struct qio_sock* s);
/* Starts receiving with the base RTT from probing: 0, -1 (an error is
 * already recorded) or EINTERNAL1 (no memory for the table). A stopped
 * receiver stays stopped until rx_reset: 0, and nothing starts. */
int rx_start(quib_rx* rx, uint32_t base_rtt_ms);
/* rx_handle_pkt's result bits. */
#define RX_PKT_KEPT 0x1  /* the adapter kept the datagram: the caller must not free it */
#define RX_PKT_TAKEN 0x2 /* a block the window did not hold yet was taken */
/* A data datagram: RX_PKT_* bits, 0 for a block refused (duplicate, past
 * the end, too long, no room). */
int rx_handle_pkt(quib_rx* rx, struct cmn_dg_list* replies, struct cmn_dg* dg);
/* The REX and PERIODIC timers' callback. */
void rx_handle_tmr(void* rx, struct cmn_dg_list* replies, qio_timer* t);
/* Ends the receive direction at block (when below the end mark). */
void rx_set_end(quib_rx* rx, uint64_t block);
/* Rate update; force from qio_recv when the window drained to half. */
void rx_update_rate(quib_rx* rx, int force);
/* Poll interval and entries per poll from the receive target. */
void rx_calc_rex_poll_int(quib_rx* rx);
/* True once every block below the end mark is in (latched). */
bool rx_is_done(quib_rx* rx);
/* Stops receiving for good; both timers leave the wheel, whatever the
 * flags say. */
void rx_stop(quib_rx* rx);
void rx_fini(quib_rx* rx);
/* A new attempt on the same socket: disarms both timers, releases what the
 * record holds (rx_fini: rate modules, retransmission table) and puts every
 * field back as rx_init leaves it, keeping the counters, adapter, options
 * and control links. The timers keep their binding. */
void rx_reset(quib_rx* rx);
static inline bool rx_started(const quib_rx* rx) { return (rx->flags & RX_F_STARTED) != 0; }
static inline bool rx_stopped(const quib_rx* rx) { return (rx->flags & RX_F_STOPPED) != 0; }
uint64_t rx_rate(const quib_rx* rx);

/* Rate-control core, driven with an explicit time (the receiver passes the
 * manager's cycle time; white-box tests inject it). Setup creates the
 * network module (rx->params.rc_module), the base-RTT validation window
 * (on unless the options turn it off) and, when the adapter reports
 * occupancy, the I/O module: 0, or EINTERNAL1 (logged; nothing left).
 * wire_bytes = IP/UDP header + block (+ seal trailer). */
int rx_rate_setup(quib_rx* rx, uint32_t base_rtt_ms, uint32_t wire_bytes, const struct timeval* now);
/* One rate update at now; true when rx->rate changed. Never leaves
 * [params.min, params.target]. */
bool rx_rate_step(quib_rx* rx, const struct timeval* now, int force);
/* Frees the modules and the validation window; safe when never set up. */
void rx_rate_free(quib_rx* rx);

#ifdef __cplusplus
}
#endif

#endif
