/*
 * rbt.cpp - red-black tree of pending retransmission requests, keyed by
 * block number + 1, over a node pool of fixed capacity; the leftmost node is
 * cached so the sender takes the lowest request in constant time.
 *
 * Runs under the owning socket's mutex. Keys come from the peer's requests
 * (already checked against what was sent); a full pool refuses insertion.
 */
#include "rbt.h"

#include <stdlib.h>
#include <string.h>

#include "log.h"

namespace {

// Leaves are recognised by address, and the sentinel is embedded in the record, so a tree must
// stay where it was allocated: copying the struct would leave its links pointing at the old
// sentinel.
qio_rbt_node* nil(qio_rbt* t) { return &t->rbt_sentinel; }

// Lifts x's right child y into x's place, with x as its left child. Key order is unchanged, and y
// must be a real node.
void rotate_left(qio_rbt* t, qio_rbt_node* x) {
  qio_rbt_node* y = x->right;
  x->right = y->left;
  // The sentinel's parent must not be overwritten here: delete_fixup may be climbing from the
  // sentinel and reads that link again after a rotation.
  if (y->left != nil(t)) y->left->parent = x;
  y->parent = x->parent;
  if (x->parent == nil(t))
    t->root = y;
  else if (x == x->parent->left)
    x->parent->left = y;
  else
    x->parent->right = y;
  y->left = x;
  x->parent = y;
}

void rotate_right(qio_rbt* t, qio_rbt_node* x) {
  qio_rbt_node* y = x->left;
  x->left = y->right;
  if (y->right != nil(t)) y->right->parent = x;
  y->parent = x->parent;
  if (x->parent == nil(t))
    t->root = y;
  else if (x == x->parent->right)
    x->parent->right = y;
  else
    x->parent->left = y;
  y->right = x;
  x->parent = y;
}

// Repairs a red node z under a red parent. The loop stops at the root at the latest, because the
// root's parent is the black sentinel; a red parent is therefore never the root, and gp is a real
// node.
void insert_fixup(qio_rbt* t, qio_rbt_node* z) {
  while (z->parent->colour == QIO_RBT_RED) {
    qio_rbt_node* gp = z->parent->parent;
    if (z->parent == gp->left) {
      qio_rbt_node* y = gp->right;
      // With a red uncle, recolouring keeps the black count of each path, but gp turns red and may
      // now clash with its own parent, so the repair resumes two levels up.
      if (y->colour == QIO_RBT_RED) {
        z->parent->colour = QIO_RBT_BLACK;
        y->colour = QIO_RBT_BLACK;
        gp->colour = QIO_RBT_RED;
        z = gp;
      } else {
        // An inner grandchild is first rotated to the outside; otherwise the rotation at gp would
        // only move the red pair to the other side.
        if (z == z->parent->right) {
          z = z->parent;
          rotate_left(t, z);
        }
        z->parent->colour = QIO_RBT_BLACK;
        z->parent->parent->colour = QIO_RBT_RED;
        rotate_right(t, z->parent->parent);
      }
    } else {
      qio_rbt_node* y = gp->left;
      if (y->colour == QIO_RBT_RED) {
        z->parent->colour = QIO_RBT_BLACK;
        y->colour = QIO_RBT_BLACK;
        gp->colour = QIO_RBT_RED;
        z = gp;
      } else {
        if (z == z->parent->left) {
          z = z->parent;
          rotate_right(t, z);
        }
        z->parent->colour = QIO_RBT_BLACK;
        z->parent->parent->colour = QIO_RBT_RED;
        rotate_left(t, z->parent->parent);
      }
    }
  }
  t->root->colour = QIO_RBT_BLACK;
}

// Paths through x are one black node short. The loop either moves that shortage up a level or ends
// it by rotating at the parent.
void delete_fixup(qio_rbt* t, qio_rbt_node* x) {
  while (x != t->root && x->colour == QIO_RBT_BLACK) {
    if (x == x->parent->left) {
      qio_rbt_node* w = x->parent->right;
      // A red sibling is rotated above the parent, so that the new sibling is black and the cases
      // below apply.
      if (w->colour == QIO_RBT_RED) {
        w->colour = QIO_RBT_BLACK;
        x->parent->colour = QIO_RBT_RED;
        rotate_left(t, x->parent);
        w = x->parent->right;
      }
      // Turning w red makes both sides equally short, so the shortage passes to the parent.
      if (w->left->colour == QIO_RBT_BLACK && w->right->colour == QIO_RBT_BLACK) {
        w->colour = QIO_RBT_RED;
        x = x->parent;
      } else {
        // The far child must be red for the final rotation, so a red near child is rotated into
        // that position first.
        if (w->right->colour == QIO_RBT_BLACK) {
          w->left->colour = QIO_RBT_BLACK;
          w->colour = QIO_RBT_RED;
          rotate_right(t, w);
          w = x->parent->right;
        }
        w->colour = x->parent->colour;
        x->parent->colour = QIO_RBT_BLACK;
        w->right->colour = QIO_RBT_BLACK;
        rotate_left(t, x->parent);
        // The tree is balanced by now; setting x to the root ends the loop.
        x = t->root;
      }
    } else {
      qio_rbt_node* w = x->parent->left;
      if (w->colour == QIO_RBT_RED) {
        w->colour = QIO_RBT_BLACK;
        x->parent->colour = QIO_RBT_RED;
        rotate_right(t, x->parent);
        w = x->parent->left;
      }
      if (w->right->colour == QIO_RBT_BLACK && w->left->colour == QIO_RBT_BLACK) {
        w->colour = QIO_RBT_RED;
        x = x->parent;
      } else {
        if (w->left->colour == QIO_RBT_BLACK) {
          w->right->colour = QIO_RBT_BLACK;
          w->colour = QIO_RBT_RED;
          rotate_left(t, w);
          w = x->parent->left;
        }
        w->colour = x->parent->colour;
        x->parent->colour = QIO_RBT_BLACK;
        w->left->colour = QIO_RBT_BLACK;
        rotate_right(t, x->parent);
        x = t->root;
      }
    }
  }
  // A red x makes up for the missing black by turning black.
  x->colour = QIO_RBT_BLACK;
}

qio_rbt_node* leftmost(qio_rbt* t, qio_rbt_node* n) {
  while (n->left != nil(t)) n = n->left;
  return n;
}

qio_rbt_node* lookup(qio_rbt* t, uint64_t key) {
  qio_rbt_node* x = t->root;
  while (x != nil(t) && x->key != key) x = key < x->key ? x->left : x->right;
  return x;
}

}  // namespace

extern "C" {

qio_rbt* qio_rbt_init(const char* prefix, uint32_t capacity) {
  qio_rbt* t = static_cast<qio_rbt*>(calloc(1, sizeof *t));
  if (!t) {
    QIO_LOG(1, "RBT cannot allocate memory");
    return nullptr;
  }
  t->prefix = prefix;
  qio_rbt_node* s = nil(t);
  s->left = s->right = s->parent = s;
  s->colour = QIO_RBT_BLACK;
  // Zero here is what stops the descent in qio_find_min_node, which has no tree to compare
  // addresses with.
  s->in_use = 0;
  // The pool comes with the first insertion, and its nodes are handed out
  // in pool order rather than chained up front: a session that never sees
  // a retransmission request never pays for it.
  t->capacity = capacity;
  t->fresh = capacity;
  t->root = t->min = s;
  return t;
}

void qio_rbt_free(qio_rbt* t) {
  if (!t) return;
  free(t->pool);
  free(t);
}

int qio_rbt_insert(qio_rbt* t, uint64_t block, uint16_t index, uint16_t tick) {
  // Adding 1 to this block number would wrap the key to 0.
  if (block == ~0ULL) return QIO_RBT_BADKEY;
  uint64_t key = block + 1;
  qio_rbt_node* y = nil(t);
  qio_rbt_node* x = t->root;
  while (x != nil(t)) {
    y = x;
    if (key == x->key) {
      // The index first stored stays, as does the node's place in the order.
      x->tick = tick;
      return QIO_RBT_DUP;
    }
    x = key < x->key ? x->left : x->right;
  }
  qio_rbt_node* z;
  // Returned nodes are reused before untouched ones.
  if (t->free) {
    z = t->free;
    t->free = z->right;
  } else if (t->fresh > 0) {
    if (!t->pool) {
      t->pool = static_cast<qio_rbt_node*>(calloc(t->capacity, sizeof(qio_rbt_node)));
      if (!t->pool) {
        QIO_LOG(1, "%sRBT memory allocation failure", QIO_PFX(t->prefix));
        // fresh is still unchanged, so a later insertion tries the allocation again.
        return QIO_RBT_FULL;
      }
    }
    // With capacity 4 and fresh 4 this yields pool[0] and leaves fresh at 3; the next call yields
    // pool[1].
    z = &t->pool[t->capacity - t->fresh--];
  } else {
    return QIO_RBT_FULL;
  }
  z->left = z->right = nil(t);
  z->parent = y;
  z->colour = QIO_RBT_RED;
  z->key = key;
  z->index = index;
  z->tick = tick;
  z->in_use = 1;
  if (y == nil(t))
    t->root = z;
  else if (key < y->key)
    y->left = z;
  else
    y->right = z;
  insert_fixup(t, z);
  // Rotations relink nodes without moving their contents, so the cached pointer stays valid and
  // only a smaller key replaces it.
  if (t->min == nil(t) || key < t->min->key) t->min = z;
  t->count++;
  return QIO_RBT_OK;
}

int qio_rbt_getmin(qio_rbt* t, uint64_t* block, uint16_t* index, uint16_t* tick) {
  qio_rbt_node* m = t->min;
  if (m == nil(t)) return QIO_RBT_ABSENT;
  *block = m->key - 1;
  *index = m->index;
  *tick = m->tick;
  if (m->left != nil(t))
    QIO_LOG(1, "%srbt internal error: rbt_getmin failed to find minimum", QIO_PFX(t->prefix));
  qio_delte_node(t, m);
  return QIO_RBT_OK;
}

void qio_delte_node(qio_rbt* t, qio_rbt_node* z) {
  // Done before the splice, while z's links are intact. For the last node the parent is the
  // sentinel, which marks the tree empty.
  if (z == t->min) {
    // The minimum has no left child; its successor is the leftmost node
    // of its right subtree, else its parent. Neither moves on splicing.
    t->min = z->right != nil(t) ? leftmost(t, z->right) : z->parent;
  }
  // y is the node actually unlinked: z itself if it has a free side, otherwise its successor,
  // which has no left child.
  qio_rbt_node* y = (z->left == nil(t) || z->right == nil(t)) ? z : leftmost(t, z->right);
  qio_rbt_node* x = y->left != nil(t) ? y->left : y->right;
  // x may be the sentinel: its parent link is what the fix-up climbs from.
  x->parent = y->parent;
  if (y->parent == nil(t))
    t->root = x;
  else if (y == y->parent->left)
    y->parent->left = x;
  else
    y->parent->right = x;
  // Deleting key 5 with children 3 and 8 writes 8 into z and frees the node that held 8, so a
  // pointer kept to the successor goes stale.
  if (y != z) {
    z->key = y->key;
    z->index = y->index;
    z->tick = y->tick;
    z->in_use = y->in_use;
  }
  // Removing a red node changes no path's black count.
  if (y->colour == QIO_RBT_BLACK) delete_fixup(t, x);
  t->rbt_sentinel.parent = nil(t);
  y->in_use = 0;
  y->left = y->parent = nullptr;
  y->right = t->free;
  t->free = y;
  t->count--;
}

// Takes the stored key, not the block: block 7 is removed with key 8.
int qio_delte(qio_rbt* t, uint64_t key) {
  qio_rbt_node* z = lookup(t, key);
  if (z == nil(t)) return QIO_RBT_ABSENT;
  qio_delte_node(t, z);
  return QIO_RBT_OK;
}

int qio_find(qio_rbt* t, uint64_t key, uint32_t* in_use) {
  qio_rbt_node* z = lookup(t, key);
  if (z == nil(t)) return QIO_RBT_ABSENT;
  if (in_use) *in_use = z->in_use;
  return QIO_RBT_OK;
}

// Walks down from the root instead of using the cached minimum, and reports the stored key, one
// above the block qio_rbt_getmin would give.
int qio_find_min(qio_rbt* t, uint64_t* key, uint32_t* in_use) {
  if (t->root == nil(t)) return QIO_RBT_ABSENT;
  qio_rbt_node* m = leftmost(t, t->root);
  if (key) *key = m->key;
  if (in_use) *in_use = m->in_use;
  return QIO_RBT_OK;
}

int qio_find_min_node(qio_rbt_node* node, qio_rbt_node** out) {
  if (!node || node->in_use == 0) return QIO_RBT_ABSENT;
  while (node->left->in_use) node = node->left;
  *out = node;
  return QIO_RBT_OK;
}

}  // extern "C"
