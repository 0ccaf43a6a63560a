/*
 * quibio.h - public interface of the quib transfer library.
 *
 * Owns the option ids of protocol level 6 and the configuration record
 * `quibio_conf` that an application hands over whole as QIO_OPT_CONF.
 * The socket calls (qio_socket, qio_connect, ...) join this header as they
 * are built. Plain C types only: the header is usable from C and C++.
 */
#ifndef QUIBIO_H
#define QUIBIO_H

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
    QIO_OPT_UUID = 1,                /* session UUID text */
    QIO_OPT_CIPHER = 3,              /* 0 none, 1 aes-128, 2 aes-192, 3 aes-256 */
    QIO_OPT_BIND_PORT = 4,           /* 1..65535 */
    QIO_OPT_DGRAM_SIZE = 5,          /* 296..10000 bytes */
    QIO_OPT_RATE = 6,                /* rate request of a running session */
    QIO_OPT_RATE_TARGET = 7,         /* u64 bits per second */
    QIO_OPT_RATE_TARGET_LOCK = 8,
    QIO_OPT_RATE_MIN = 9,            /* u64 bits per second */
    QIO_OPT_RATE_MIN_LOCK = 10,
    QIO_OPT_RATE_POLICY = 11,        /* effective policy 0, 3, 4 or 5 */
    QIO_OPT_RATE_POLICY_LOCK = 12,
    QIO_OPT_RATE_AGGRESSIVENESS = 13,
    QIO_OPT_RATE_TARGET_QUEUE = 14,
    QIO_OPT_RATE_RTT_PREDICTOR = 15, /* 0 unset .. 5 ets */
    QIO_OPT_BWMEAS = 16,
    QIO_OPT_CONF = 18,               /* a whole quibio_conf */
    QIO_OPT_BINDADDR = 19,           /* text */
    QIO_OPT_PROPOSAL = 20,           /* encoded negotiation record */
    QIO_OPT_OFFER = 21,              /* encoded negotiation record */
    QIO_OPT_PROBE_RATE = 22,         /* kbps */
    QIO_OPT_PORT_RANGE = 23,
    QIO_OPT_PORT_REUSE = 24,
    QIO_OPT_LOG_STATS_INTERVAL = 25, /* seconds, 1..3600 */
    QIO_OPT_ROLE = 26,               /* 1 server, 2 client */
    QIO_OPT_BINFMT = 27,             /* 0 raw, 1 base64url */
    QIO_OPT_DTLS_ENABLED = 28,
    QIO_OPT_DTLS_CERTIFICATE = 29,   /* texts 29..33 */
    QIO_OPT_DTLS_KEY = 30,
    QIO_OPT_DTLS_CIPHERS = 31,
    QIO_OPT_DTLS_CERT_CHAIN = 32,
    QIO_OPT_DTLS_CA = 33,
    QIO_OPT_DELAY = 34,              /* simulated delay, ms, 0..2000 */
    QIO_OPT_RX_LOSS = 35,            /* simulated loss, percent 0..99 */
    QIO_OPT_TX_LOSS = 36,
    QIO_OPT_VIOS = 37,               /* pair of I/O callbacks, 16 bytes */
    QIO_OPT_FILE_PASS_STRENGTH = 38, /* 5 bytes */
    QIO_OPT_RATE_CURRENT = 39,       /* read only */
    QIO_OPT_STATS = 40               /* read only */
};

#define QIO_OPT_MAX 40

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
    uint32_t rate_policy_cap;          /* 0 none, 3 high, 4 fair, 5 low */
    uint32_t rate_policy;              /* 0 fixed, 3 high, 4 fair, 5 low */
    uint8_t rate_policy_lock;
    uint8_t rate_priority_lock;
    double rate_aggressiveness_cap;
    double rate_aggressiveness;        /* used times 1000 */
    uint16_t rc_module;                /* 1 delay, 2 queue, 3 alpha, 4 laq */
    uint8_t rate_tcp_fair;
    uint8_t rtt_predictor;             /* 0 unset */
    uint8_t target_queue_mode;
    union {
        uint32_t rex_timer_sz;         /* receive block */
        uint8_t disable_batching;      /* transmit block */
    };
    uint32_t tx_batch_sz;              /* transmit block only */
    uint32_t rtt_histlen;              /* receive block; unused in transmit */
    double rtt_variation_index;        /* receive block only */
    uint8_t rtt_estimate_skew;         /* receive block only */
    uint8_t rtt_show_dist_on_congestion; /* receive block only */
} quibio_rate_conf;

/* Virtual-link settings of one direction. The capacity text is used in
 * place of the 50 Mbit/s default when both capacity selectors are set. */
typedef struct quibio_vlink_block {
    char *name;                /* owned */
    uint16_t id;
    uint8_t enabled;
    uint8_t mode;              /* copied into the link record */
    uint8_t capacity_set;      /* capacity selector */
    char capacity_kbps[24];    /* decimal kilobits per second */
    uint32_t capacity_src;     /* capacity selector */
    char *addr;                /* owned; first address text */
    char *addr2;               /* owned; second address text */
    uint16_t port;             /* port of the second address */
    uint16_t tag;              /* copied into the link record */
    uint32_t qmax;             /* ms of capacity; 0 means 100 */
    uint32_t qmin;
    double k_in;
    double k_out;
    double factor;             /* 0 means 1.2 */
} quibio_vlink_block;

/* The library's configuration record. Every socket's option store embeds
 * one; QIO_OPT_CONF replaces it whole (the value must be exactly
 * sizeof(quibio_conf)). Texts are owned copies. */
typedef struct quibio_conf {
    quibio_rate_conf rx;       /* receiving direction */
    quibio_rate_conf tx;       /* sending direction */
    char *bindaddr;            /* owned; used when QIO_OPT_BINDADDR is unset */
    char *text2;               /* owned; not read */
    uint16_t server_port;      /* 33001 */
    uint8_t server_port_reuse;
    uint32_t udp_buf_max;      /* 0: 20 MiB send, 40 MiB receive */
    uint32_t udp_buf_min;
    uint32_t log_stats_interval; /* seconds, 20 */
    quibio_vlink_block vlink_rx;
    quibio_vlink_block vlink_tx;
} quibio_conf;

/* The built-in defaults. */
extern const quibio_conf CONF_DFT;

/* Copies CONF_DFT into c (texts null). */
void quibio_conf_init(quibio_conf *c);
/* Frees the owned texts and nulls their pointers. */
void quibio_conf_fini(quibio_conf *c);
/* dst = src with private copies of the texts; dst's old texts are not
 * freed (finish dst first when it owns any). */
void quibio_conf_copy(quibio_conf *dst, const quibio_conf *src);
/* dst's text pointers become copies of src's (null stays null). */
void quibio_conf_dup_dynamic(quibio_conf *dst, const quibio_conf *src);
/* Frees the texts, then copies CONF_DFT. */
void quibio_conf_reset(quibio_conf *c);

#ifdef __cplusplus
}
#endif

#endif /* QUIBIO_H */
