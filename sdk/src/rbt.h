/*
 * rbt.h - the sender's ordered tree of pending retransmission requests: a
 * red-black tree keyed by block number over a node pool of fixed capacity,
 * from which the lowest block is always served first.
 *
 * No lock: a tree is used under its socket's mutex (requests are inserted on
 * the receive thread, taken on the send thread). Each tree has its own
 * sentinel, so trees of different sockets never share a written node.
 */
#ifndef QUIBIO_RBT_H
#define QUIBIO_RBT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Statuses. */
#define QIO_RBT_OK 0
#define QIO_RBT_FULL 17   /* no free node */
#define QIO_RBT_DUP 18    /* key present: its tick was replaced */
#define QIO_RBT_ABSENT 19 /* empty tree or key not found */
#define QIO_RBT_BADKEY 20 /* block all ones */

#define QIO_RBT_RED 1
#define QIO_RBT_BLACK 0

typedef struct qio_rbt_node {
  struct qio_rbt_node *left, *right, *parent;
  uint32_t colour; /* QIO_RBT_RED or QIO_RBT_BLACK */
  uint64_t key;    /* block number + 1 */
  uint16_t index;  /* retransmission index of the request */
  uint16_t tick;   /* the request's tick */
  uint32_t in_use; /* 1 while in the tree */
} qio_rbt_node;

typedef struct qio_rbt {
  const char* prefix; /* log prefix, borrowed */
  uint32_t count;
  qio_rbt_node* min; /* cached leftmost node; the sentinel when empty */
  qio_rbt_node* root;
  qio_rbt_node* free;        /* nodes given back, chained through right */
  qio_rbt_node* pool;        /* capacity nodes, allocated by the first insertion */
  uint32_t fresh;            /* nodes never handed out: pool[capacity - fresh ..] */
  uint32_t capacity;         /* most nodes the tree holds */
  qio_rbt_node rbt_sentinel; /* the black leaf every leaf link points to */
} qio_rbt;

/* A tree with room for capacity nodes, or null (logged) without memory for
 * the record. The node pool is allocated by the first insertion; without
 * memory for it that insertion is refused as QIO_RBT_FULL (logged). */
qio_rbt* qio_rbt_init(const char* prefix, uint32_t capacity);
/* Frees the pool and the record; null is ignored. */
void qio_rbt_free(qio_rbt* t);
/* Inserts (block, index, tick): QIO_RBT_OK; QIO_RBT_DUP when the block is
 * pending already (only its tick is replaced); QIO_RBT_FULL;
 * QIO_RBT_BADKEY for block all ones. */
int qio_rbt_insert(qio_rbt* t, uint64_t block, uint16_t index, uint16_t tick);
/* Takes the lowest pending block out of the tree: QIO_RBT_OK with its
 * block, index and tick, or QIO_RBT_ABSENT when empty. */
int qio_rbt_getmin(qio_rbt* t, uint64_t* block, uint16_t* index, uint16_t* tick);
/* Removes a node of the tree and returns it to the free list. */
void qio_delte_node(qio_rbt* t, qio_rbt_node* z);
/* Removes the node with the key (block + 1): QIO_RBT_OK or QIO_RBT_ABSENT. */
int qio_delte(qio_rbt* t, uint64_t key);
/* Looks a key up: QIO_RBT_OK with its in-use field, or QIO_RBT_ABSENT. */
int qio_find(qio_rbt* t, uint64_t key, uint32_t* in_use);
/* The leftmost key and its in-use field, or QIO_RBT_ABSENT when empty. */
int qio_find_min(qio_rbt* t, uint64_t* key, uint32_t* in_use);
/* The leftmost node below node, or QIO_RBT_ABSENT when node is a sentinel
 * (the one node of a tree whose in-use field is 0). */
int qio_find_min_node(qio_rbt_node* node, qio_rbt_node** out);

#ifdef __cplusplus
}
#endif

#endif
