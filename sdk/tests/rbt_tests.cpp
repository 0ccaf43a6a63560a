// White-box tests of the ordered tree of retransmission requests.
#include "rbt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

// Lets Tree release its tree through qio_rbt_free, also when an ASSERT leaves a test early.
struct TreeFree {
  void operator()(qio_rbt* t) const { qio_rbt_free(t); }
};
using Tree = std::unique_ptr<qio_rbt, TreeFree>;

// Uses EXPECT_NE because gtest's fatal ASSERT macros need a function that returns void.
Tree make(uint32_t capacity) {
  Tree t(qio_rbt_init("3:", capacity));
  EXPECT_NE(t, nullptr);
  return t;
}

// Checks the red-black rules and the cached minimum; returns the black
// height of the subtree (-1 on a violation).
int check(const qio_rbt* t, const qio_rbt_node* n, uint64_t lo, uint64_t hi, uint32_t* count) {
  // A missing child or an empty tree is a link to this tree's own sentinel, not a null pointer.
  const qio_rbt_node* nil = &t->rbt_sentinel;
  if (n == nil) return 1;
  (*count)++;
  // Both bounds are inclusive and narrow on the way down: under a root with key 8 the left side
  // may hold 1 to 7 and the right side 9 upwards, so an equal key fails as well.
  if (n->key < lo || n->key > hi || n->in_use != 1) return -1;
  // A red node without children passes because the sentinel is black; expect_valid asserts that
  // before it calls this.
  if (n->colour == QIO_RBT_RED && (n->left->colour == QIO_RBT_RED || n->right->colour == QIO_RBT_RED))
    return -1;
  // The sentinel's own parent link is left out: it stands in for many leaves, so it has no single
  // right parent.
  if ((n->left != nil && n->left->parent != n) || (n->right != nil && n->right->parent != n)) return -1;
  int l = check(t, n->left, lo, n->key - 1, count);
  int r = check(t, n->right, n->key + 1, hi, count);
  if (l < 0 || r < 0 || l != r) return -1;
  // Red nodes add nothing to the height. The sentinel counts 1, so a lone black root gives 2.
  return l + (n->colour == QIO_RBT_BLACK ? 1 : 0);
}

void expect_valid(const qio_rbt* t) {
  uint32_t count = 0;
  ASSERT_EQ(t->rbt_sentinel.colour, static_cast<uint32_t>(QIO_RBT_BLACK));
  ASSERT_TRUE(t->root == &t->rbt_sentinel || t->root->colour == QIO_RBT_BLACK);
  // The lower bound is 1 because a block is stored under key block + 1, which leaves key 0 unused.
  // An empty tree yields 1 here, so only a violation fails.
  ASSERT_GT(check(t, t->root, 1, ~0ULL, &count), 0);
  // Catches nodes that are counted but can no longer be reached from the root.
  ASSERT_EQ(count, t->count);
  if (t->count) {
    const qio_rbt_node* m = t->root;
    while (m->left != &t->rbt_sentinel) m = m->left;
    ASSERT_EQ(m, t->min);
  } else {
    ASSERT_EQ(t->min, &t->rbt_sentinel);
  }
}

TEST(Rbt, DuplicateKeepsIndexAndTakesTheNewTick) {
  Tree t = make(16);
  EXPECT_EQ(qio_rbt_insert(t.get(), 7, 11, 100), QIO_RBT_OK);
  EXPECT_EQ(qio_rbt_insert(t.get(), 7, 12, 200), QIO_RBT_DUP);
  EXPECT_EQ(t->count, 1u);
  uint64_t b;
  uint16_t ix, tick;
  ASSERT_EQ(qio_rbt_getmin(t.get(), &b, &ix, &tick), QIO_RBT_OK);
  EXPECT_EQ(b, 7u);
  EXPECT_EQ(ix, 11);
  EXPECT_EQ(tick, 200);
  // The first qio_rbt_getmin also removed the node it reported, so the tree is now empty.
  EXPECT_EQ(qio_rbt_getmin(t.get(), &b, &ix, &tick), QIO_RBT_ABSENT);
}

TEST(Rbt, RefusalsAndLookups) {
  Tree t = make(2);
  // Block + 1 would wrap to key 0 for this block.
  EXPECT_EQ(qio_rbt_insert(t.get(), ~0ULL, 1, 1), QIO_RBT_BADKEY);
  EXPECT_EQ(qio_rbt_insert(t.get(), 5, 1, 1), QIO_RBT_OK);
  EXPECT_EQ(qio_rbt_insert(t.get(), 0, 2, 1), QIO_RBT_OK);
  EXPECT_EQ(qio_rbt_insert(t.get(), 9, 3, 1), QIO_RBT_FULL);
  EXPECT_EQ(qio_rbt_insert(t.get(), 5, 3, 9), QIO_RBT_DUP);  // a full tree still refreshes
  EXPECT_EQ(t->count, 2u);

  uint32_t in_use = 0;
  // Lookup and deletion take the key, not the block: 6 finds block 5, while 5 would be block 4,
  // which was not inserted.
  EXPECT_EQ(qio_find(t.get(), 6, &in_use), QIO_RBT_OK);
  EXPECT_EQ(in_use, 1u);
  EXPECT_EQ(qio_find(t.get(), 5, &in_use), QIO_RBT_ABSENT);
  uint64_t key = 0;
  EXPECT_EQ(qio_find_min(t.get(), &key, &in_use), QIO_RBT_OK);
  EXPECT_EQ(key, 1u);
  qio_rbt_node* n = nullptr;
  EXPECT_EQ(qio_find_min_node(t->root, &n), QIO_RBT_OK);
  EXPECT_EQ(n, t->min);
  EXPECT_EQ(qio_find_min_node(&t->rbt_sentinel, &n), QIO_RBT_ABSENT);

  EXPECT_EQ(qio_delte(t.get(), 6), QIO_RBT_OK);
  EXPECT_EQ(qio_delte(t.get(), 6), QIO_RBT_ABSENT);
  EXPECT_EQ(qio_rbt_insert(t.get(), 9, 3, 1), QIO_RBT_OK);  // the node came back
  expect_valid(t.get());
}

TEST(Rbt, RandomInsertsAndDeletesKeepOrderAndBalance) {
  const uint32_t cap = 5760;
  Tree t = make(cap);
  std::mt19937_64 rng(42);
  // Maps each block to its index and tick. Being ordered by block, its first entry is the minimum
  // the tree must return.
  std::map<uint64_t, std::pair<uint16_t, uint16_t>> model;
  for (int round = 0; round < 20000; round++) {
    uint64_t b = rng() % 8000;
    int op = static_cast<int>(rng() % 4);
    if (op < 2) {
      int st = qio_rbt_insert(t.get(), b, static_cast<uint16_t>(round), static_cast<uint16_t>(b));
      // Duplicates are tested before fullness, since a known block is refreshed even at capacity.
      // Only the tick changes in the model; the index stays that of the first insertion.
      if (model.count(b)) {
        EXPECT_EQ(st, QIO_RBT_DUP);
        model[b].second = static_cast<uint16_t>(b);
      } else if (model.size() == cap) {
        EXPECT_EQ(st, QIO_RBT_FULL);
      } else {
        EXPECT_EQ(st, QIO_RBT_OK);
        model[b] = {static_cast<uint16_t>(round), static_cast<uint16_t>(b)};
      }
    } else if (op == 2) {
      int st = qio_delte(t.get(), b + 1);
      // The erase updates the model and, by returning 0 or 1, also gives the expected status.
      EXPECT_EQ(st, model.erase(b) ? QIO_RBT_OK : QIO_RBT_ABSENT);
    } else if (!model.empty()) {
      uint64_t got;
      uint16_t ix, tick;
      ASSERT_EQ(qio_rbt_getmin(t.get(), &got, &ix, &tick), QIO_RBT_OK);
      auto first = model.begin();
      EXPECT_EQ(got, first->first);
      EXPECT_EQ(ix, first->second.first);
      EXPECT_EQ(tick, first->second.second);
      model.erase(first);
    }
    if (round % 997 == 0) expect_valid(t.get());
  }
  expect_valid(t.get());
  uint64_t prev = 0, got;
  uint16_t ix, tick;
  bool any = false;
  while (qio_rbt_getmin(t.get(), &got, &ix, &tick) == QIO_RBT_OK) {
    // Block 0 is a valid first result, so the comparison with prev starts only at the second one.
    EXPECT_TRUE(!any || got > prev);
    prev = got;
    any = true;
    model.erase(got);
  }
  EXPECT_TRUE(model.empty());
  EXPECT_EQ(t->count, 0u);
  expect_valid(t.get());
}

TEST(Rbt, TreesOfDifferentSessionsShareNoNode) {
  // Deletion writes the sentinel's parent link; two sessions' send threads
  // work on their own trees at the same time.
  auto churn = [](qio_rbt* t) {
    for (int r = 0; r < 2000; r++) {
      // 97 is prime, so the 64 blocks of a round are distinct and fit the capacity of 128. Round 0
      // starts 0, 37, 74, 14, and r shifts the sequence.
      for (uint64_t b = 0; b < 64; b++) qio_rbt_insert(t, (b * 37 + r) % 97, 1, 1);
      uint64_t got;
      uint16_t ix, tick;
      uint64_t prev = 0;
      bool any = false;
      while (qio_rbt_getmin(t, &got, &ix, &tick) == QIO_RBT_OK) {
        // Reports disorder through the return value, which the main thread checks after both
        // joins.
        if (any && got <= prev) return false;
        prev = got;
        any = true;
      }
    }
    return true;
  };
  Tree a = make(128), b = make(128);
  EXPECT_NE(&a->rbt_sentinel, &b->rbt_sentinel);
  bool ok_a = false, ok_b = false;
  std::thread ta([&] { ok_a = churn(a.get()); });
  std::thread tb([&] { ok_b = churn(b.get()); });
  ta.join();
  tb.join();
  EXPECT_TRUE(ok_a);
  EXPECT_TRUE(ok_b);
  expect_valid(a.get());
  expect_valid(b.get());
}

// A session's tree costs nothing until a retransmission request arrives;
// the capacity holds all the same, and given-back nodes are reused before
// fresh ones.
TEST(Rbt, PoolComesWithTheFirstInsertionAndKeepsItsCapacity) {
  Tree t = make(3);
  EXPECT_EQ(t->pool, nullptr);
  uint64_t b;
  uint16_t ix, tick;
  EXPECT_EQ(qio_rbt_getmin(t.get(), &b, &ix, &tick), QIO_RBT_ABSENT);
  EXPECT_EQ(t->pool, nullptr);
  ASSERT_EQ(qio_rbt_insert(t.get(), 30, 1, 1), QIO_RBT_OK);
  ASSERT_NE(t->pool, nullptr);
  ASSERT_EQ(qio_rbt_insert(t.get(), 10, 2, 1), QIO_RBT_OK);
  ASSERT_EQ(qio_rbt_getmin(t.get(), &b, &ix, &tick), QIO_RBT_OK);
  EXPECT_EQ(b, 10u);
  // With 30 still held, 20 and 40 fill the capacity of three, so one of them must take the node
  // that 10 gave back.
  for (uint64_t k : {20, 40}) ASSERT_EQ(qio_rbt_insert(t.get(), k, 3, 1), QIO_RBT_OK) << k;
  EXPECT_EQ(qio_rbt_insert(t.get(), 50, 4, 1), QIO_RBT_FULL);
  expect_valid(t.get());
  for (uint64_t want : {20, 30, 40}) {
    ASSERT_EQ(qio_rbt_getmin(t.get(), &b, &ix, &tick), QIO_RBT_OK);
    EXPECT_EQ(b, want);
  }
  // A capacity of 0 still gives a tree, but one that refuses even its first insertion.
  Tree none = make(0);
  EXPECT_EQ(qio_rbt_insert(none.get(), 1, 1, 1), QIO_RBT_FULL);
}

}  // namespace
