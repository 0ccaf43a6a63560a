/*
 * common.h - small shared pieces of the transfer library: the 64-bit block
 * numbers that travel as 32 bits.
 *
 * A block-number state belongs to one direction of one session and is used
 * only under that session's socket mutex. Decoding takes 32-bit values
 * straight from the network.
 */
#ifndef QUIBIO_COMMON_H
#define QUIBIO_COMMON_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* H: highest block number encoded or decoded so far. */
typedef struct quib_blockno {
    uint64_t high;
} quib_blockno;

/* A block number may be at most this far from H to be encoded. */
#define QUIB_BLOCKNO_WINDOW 0x40000000ULL

void quib_blockno_init(quib_blockno *b);
void quib_blockno_fini(quib_blockno *b);
/* Writes the low 32 bits of n big-endian into out[4]; raises H.
 * ERANGE (nothing written) when n is more than 2^30 away from H. */
int quib_blockno_encode(quib_blockno *b, uint8_t *out, uint64_t n);
/* Widens the big-endian 32-bit value at in[4] to the block number nearest
 * to H; raises H when the result is above it. Never fails. */
int quib_blockno_decode(quib_blockno *b, const uint8_t *in, uint64_t *n);
/* The same for a host-order value. */
uint64_t quib_blockno_calc(quib_blockno *b, uint32_t v);

#ifdef __cplusplus
}
#endif

#endif
