/*
 * session_log.h - the session's report lines: the start line and the
 * parameter line, the per-direction statistics lines and the end-of-session
 * summaries, in the fixed text format that operators read and tools parse.
 *
 * The formatters work on plain "view" records, so every line can be checked
 * byte for byte; the socket entry points at the end fill the views from a
 * session under its socket mutex. Outside input: the peer's OS and version
 * texts, printed only with control characters, quotes and backslashes
 * escaped, and the peer's counters from its close results (any values).
 */
#ifndef QUIBIO_SESSION_LOG_H
#define QUIBIO_SESSION_LOG_H

#include <stddef.h>
#include <stdint.h>

#include "opts.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QUIB_LIB_VERSION "1.0.0.434"
#define QUIB_STATS_LINE_SIZE 1024

/* ---- Names and texts ---- */

/* Scales bits per second for "%0.2f%sbps": returns the value and sets
 * *letter to "", "k", "m", "g", "t", "p" or "e". */
double quib_rate_scale(uint64_t bps, const char** letter);
/* "fixed", "high", "fair", "low" from policy and priority (see the log for
 * unexpected values). */
const char* quib_policy_name(uint32_t policy, uint32_t priority);
const char* quib_module_name(uint32_t rc_module); /* "none" .. "laq", "unknown" */
const char* quib_cipher_name(uint32_t cipher);    /* "none", "aes-128", ... */
const char* quib_role_name(uint32_t role);        /* "server", "client", "unknown" */
/* Copies peer text for a quoted log field: control characters become \xHH,
 * quote and backslash are escaped; "-" for null. Cut to size (>= 1). */
void quib_escape_text(const char* in, char* out, size_t size);

/* ---- Views ---- */

typedef struct quib_sess_view {
  const char* prefix;
  const char* event; /* null: "-" */
  const char* uuid;
  uint32_t role;
  int32_t errcode;              /* 0: no status */
  const char *local, *peer;     /* address texts */
  const char* os;               /* this host */
  const char *peeros, *peerver; /* raw peer texts; null: "-" */
  uint32_t proto[4];            /* session, UDP, bandwidth, data */
  quib_flow_params rx, tx;      /* resolved rate settings */
  uint32_t cipher;
  size_t dgram_rx, dgram_tx; /* header + block (+ trailer) */
  uint8_t rtt_auto;
  const char* cookie;                                            /* null: "-" */
  uint64_t vl_local_rx, vl_local_tx, vl_remote_rx, vl_remote_tx; /* 0 unless enabled */
  const char* user;                                              /* debug line; null prints "(null)" */
  uint8_t bwmeas;
  uint32_t probe_rate_kbps;
} quib_sess_view;

/* Transfer time in ms: 0 before start; done - start once done is later;
 * else now - start (0 when now is before start). */
uint64_t quib_xfer_time(uint64_t start, uint64_t done, uint64_t now);

typedef struct quib_tx_stats_view {
  uint64_t blk_tot, blk_orig, blk_rex, blk_dup;
  uint32_t ctl_stale; /* control channel's stale requests */
  uint32_t req_entries;
  uint64_t rex_rqs;
  uint32_t tree_count;          /* entries in the request tree */
  uint64_t ott_q, ott_s, ott_n; /* one-way time: current - min, skew x 10^4, samples */
  uint64_t target, min, current;
  uint64_t peer_xfer_bytes, peer_file_bytes;
  uint64_t start_tick, done_tick, now;
  uint64_t peer_low, peer_high, peer_end; /* end all ones: unknown */
} quib_tx_stats_view;

typedef struct quib_rx_stats_view {
  uint64_t blk_tot, bl_orig, blk_rex, blk_drp, ts;
  uint32_t rex_l, rex_h, rex_s, rex_o;
  uint32_t ooo_l, ooo_h, ooo_s, ooo_o;
  uint32_t rtt_b, rtt_l, rtt_h, rtt_s, rtt_r;
  int32_t rtt_f;
  uint32_t ctl_stale;
  int32_t rex_n;
  uint32_t rex_s_cnt;
  uint64_t rex_q;
  uint32_t rex_v, rex_a, rex_r;
  uint64_t bl_l, bl_d;
  uint32_t bl_o, bl_r;
  uint64_t bl_dl;
  uint32_t bl_df;
  uint64_t target, min, current, net, vl, vr;
  uint64_t xfer_bytes, file_bytes;
  uint64_t start_tick, done_tick, now;
  uint64_t low, high;
} quib_rx_stats_view;

/* One side's close results. */
typedef struct quib_close_view {
  int32_t rtt, rex_rtt;
  uint64_t rx_rex_rqs, rx_blk_tot, rx_blk_drp, rx_byt_tot, rx_byt_use;
  uint64_t tx_rex_rqs, tx_blk_tot, tx_blk_rex, tx_byt_tot, tx_byt_rex, tx_byt_org, tx_blk_dup;
  uint64_t ctl_sent, ctl_rcvd;
} quib_close_view;

typedef struct quib_tx_summary_view {
  const char *prefix, *uuid;
  uint64_t blk_tot, blk_orig, blk_rex, blk_dup, byt_tot, byt_org;
  uint64_t start_tick, done_tick, now;
  uint64_t peer_file_bytes, peer_xfer_time; /* from the peer's progress acks */
  quib_close_view local, peer;
} quib_tx_summary_view;

typedef struct quib_rx_summary_view {
  const char *prefix, *uuid;
  int32_t delay, rex_delay, ooo_delay;
  uint64_t blk_tot, bl_orig, blk_rex, blk_drp, dup_blks, dup_last_blks, byt_tot, byt_use;
  uint64_t delivered;
  uint64_t start_tick, done_tick, now;
  quib_close_view local, peer;
} quib_rx_summary_view;

/* ---- Formatters (cut to size, NUL-terminated; return snprintf's count) ---- */

int quib_fmt_sess_line(char* buf, size_t size, const quib_sess_view* v);
int quib_fmt_param_line(char* buf, size_t size, const quib_sess_view* v);
int quib_fmt_dbg_line(char* buf, size_t size, const quib_sess_view* v);
int quib_fmt_tx_stats(char* buf, size_t size, const quib_tx_stats_view* v);
int quib_fmt_rx_stats(char* buf, size_t size, const quib_rx_stats_view* v);
/* Log the summary (the transfer-time line and any rate error at level 4,
 * the summary at level 3). */
void quib_log_tx_summary(const quib_tx_summary_view* v);
void quib_log_rx_summary(const quib_rx_summary_view* v);

/* ---- Socket entry points (caller holds the socket mutex) ---- */

struct qio_sock;
/* The session line and the parameter line at level 3; event may be null. */
void quib_sess_log(struct qio_sock* s, const char* event);
/* The debug session line at level 4. */
void quib_sess_dbg_log(struct qio_sock* s);
/* Statistics lines of one direction, cut to size. */
void quib_tx_stats_to_str(struct qio_sock* s, uint64_t now, char* buf, size_t size);
void quib_rx_stats_to_str(struct qio_sock* s, uint64_t now, char* buf, size_t size);
/* End-of-session summaries. */
void quib_rx_log_final_stats(struct qio_sock* s, uint64_t now);
void quib_tx_log_final_stats(struct qio_sock* s, uint64_t now);

/* QIO_OPT_STATS: six u64 and two u32 in host order. */
typedef struct quib_stats_record {
  uint64_t bl_total, bl_orig, c3, c4, c5, dgram;
  uint32_t rtt_ms, c8;
} __attribute__((packed)) quib_stats_record;

/* Writes the record of the busier direction; *len >= its size, else EINVAL.
 * Takes the socket mutex. 0 and *len = the record's size. */
int quib_stats_get(struct qio_sock* s, void* value, int* len);

#ifdef __cplusplus
}
#endif

#endif
