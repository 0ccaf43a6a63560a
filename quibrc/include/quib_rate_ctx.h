/*
 * Contexts the virtual-link and I/O rate modules read. Both are owned by the
 * transfer library (the virtual link and the stream adapter) and borrowed by
 * the module for its lifetime; they are read under the socket mutex.
 */
#ifndef QUIBRC_QUIB_RATE_CTX_H
#define QUIBRC_QUIB_RATE_CTX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The leading part of a virtual-link record, embedded there as it stands. */
typedef struct vlink_rate_ctx {
  uint16_t swarm_size;      /* sessions on the link; 0 is read as 1 */
  const uint64_t* capacity; /* link capacity (bps); null: module's own */
  float queue;              /* current queue, ms (not read by the module) */
  float ql;                 /* smoothed queue, ms */
  float fill;               /* 0 empty .. 1 full */
  float e1, e2;             /* exponents applied to the fill */
} vlink_rate_ctx;

/* Occupancy of the receive window: fills *occupied and *max (blocks) and,
 * for the long form only, *queue (ms). */
typedef void (*quib_rate_io_occupancy_fn)(void* user, float* occupied, float* max, float* queue);

/* Receive window size the I/O context is built around (bytes). */
#define QUIB_RATE_IO_WINDOW_BYTES 0xC00000ULL

typedef struct quib_rate_io_ctx {
  uint64_t block_size;                 /* bytes */
  float threshold;                     /* blocks above which the module acts */
  float target_occupancy;              /* blocks aimed at */
  quib_rate_io_occupancy_fn occupancy; /* null unless the adapter gives one */
  void* user;                          /* argument of the callback */
} quib_rate_io_ctx;

#ifdef __cplusplus
}
#endif

#endif
