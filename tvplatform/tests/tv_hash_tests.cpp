/*
 * Checks a chained hash table and the set built on it, together with the hash, prime and key
 * helpers they rest on. Tables are built with callbacks for hashing, comparing, copying and
 * freeing, and a smart pointer releases each one when its test ends. Bucket counts are primes, so
 * the expected capacities follow from the prime search tested near the top. Insertions report
 * through a pair of pointer and flag, where the flag says whether the call stored something.
 */
#include "tv_hash.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <set>
#include <string>

namespace {

// Lets unique_ptr release the table, so that a test left early by a failing ASSERT does not leak
// it.
struct TableDeleter {
  void operator()(tv_hash_table* t) const { tv_hash_table_free(t); }
};
using Table = std::unique_ptr<tv_hash_table, TableDeleter>;

// Keys and values are both duplicated on insertion and released with free. Tests can therefore
// pass literals or short-lived strings and let go of them at once.
Table str_table(uint64_t size) {
  return Table(tv_hash_table_alloc(size, tv_str_hash, tv_str_cmp, tv_str_dup, tv_str_dup, free, free));
}

TEST(TvFnvHash, MatchesReferenceValuesWithSignExtendedBytes) {
  // Reference values from a Python model; "a" and "foobar" are the published FNV-1a figures.
  struct Case {
    std::string bytes;
    uint64_t hash;
  } cases[] = {
      {"", 0xcbf29ce484222325ull},
      {"a", 0xaf63dc4c8601ec8cull},
      {"foobar", 0x85944171f73967e8ull},
      {"\x80", 0x509c0cb379fdec5full},
      {std::string("\xff\x01\xc3\xa9"), 0x1b9a237810f24749ull},
  };
  // Each byte is sign-extended before the xor: 0x80 enters as 0xffffffffffffff80 and changes the
  // upper bits too. Bytes below 0x80 give the usual FNV-1a values, so only the last two cases tell
  // the variants apart.
  for (const auto& c : cases) EXPECT_EQ(tv_fnv_hash(c.bytes.data(), c.bytes.size()), c.hash) << c.bytes;
  // The unsigned variant would give 0xaf643d4c8602915f for 0x80.
  EXPECT_NE(tv_fnv_hash("\x80", 1), 0xaf643d4c8602915full);
  // The string form hashes the characters without the terminating zero, so it agrees with the form
  // that takes a length.
  EXPECT_EQ(tv_str_hash("foobar"), 0x85944171f73967e8ull);
}

// The result is the smallest prime not below n, so a prime returns itself. From 212 the search
// passes 221, which is 13 * 17, and stops at 223. 0xFFFFFFFB is the largest 32-bit prime; above
// it, and for 0, the result is 0.
TEST(TvNextPrime, SmallWheelAndLimits) {
  struct Case {
    uint32_t n, p;
  } cases[] = {{0, 0},          {1, 2},         {2, 2},         {3, 3},
               {4, 5},          {211, 211},     {212, 223},     {224, 227},
               {1000, 1009},    {44497, 44497}, {44498, 44501}, {0xFFFFFFFBu, 0xFFFFFFFBu},
               {0xFFFFFFFCu, 0}};
  for (const auto& c : cases) EXPECT_EQ(tv_next_prime(c.n), c.p) << c.n;
  // Cross-check a range against plain trial division.
  auto is_prime = [](uint32_t x) {
    if (x < 2) return false;
    for (uint32_t d = 2; d * d <= x; ++d)
      if (x % d == 0) return false;
    return true;
  };
  // The range starts at 1 because 0 gives 0, whereas the plain search would arrive at 2.
  for (uint32_t n = 1; n < 5000; ++n) {
    uint32_t p = n;
    while (!is_prime(p)) ++p;
    ASSERT_EQ(tv_next_prime(n), p) << n;
  }
}

// The initial count is the next prime for the requested size, with 2 as the minimum: 16 gives 17,
// and 0 still gives 2.
TEST(TvHashTable, InitialBucketCounts) {
  struct Case {
    uint64_t size, buckets;
  } cases[] = {{0, 2}, {1, 2}, {2, 2}, {16, 17}, {100, 101}};
  for (const auto& c : cases) EXPECT_EQ(tv_hash_table_capacity(str_table(c.size).get()), c.buckets) << c.size;
}

TEST(TvHashTable, InsertKeepsFirstAndSetReplaces) {
  Table t = str_table(16);
  tv_hash_result r = tv_hash_table_insert(t.get(), "k", "v1");
  ASSERT_NE(r.ptr, nullptr);
  EXPECT_EQ(r.flag, 1);
  EXPECT_STREQ((char*)r.ptr, "v1");
  // The key exists, so flag is 0 and ptr leads to the value already stored; "v2" is not taken
  // over.
  r = tv_hash_table_insert(t.get(), "k", "v2");
  EXPECT_EQ(r.flag, 0);
  EXPECT_STREQ((char*)r.ptr, "v1");
  EXPECT_EQ(tv_hash_table_size(t.get()), 1u);

  // For set the flag is 1 both when it replaces a value and when it adds a key, so it does not
  // tell the two apart.
  r = tv_hash_table_set(t.get(), "k", "v3");
  EXPECT_EQ(r.flag, 1);
  EXPECT_STREQ((char*)tv_hash_table_find(t.get(), "k"), "v3");
  r = tv_hash_table_set(t.get(), "new", "v4");
  EXPECT_EQ(r.flag, 1);
  EXPECT_EQ(tv_hash_table_size(t.get()), 2u);
  EXPECT_STREQ((char*)tv_hash_table_key_find(t.get(), "new"), "new");
  EXPECT_EQ(tv_hash_table_find(t.get(), "absent"), nullptr);
}

// With 17 buckets, 11 entries give a load of 0.65 and 12 give 0.71, so the twelfth insertion
// triggers the growth. With 2 buckets the second entry already does.
TEST(TvHashTable, GrowsWhenLoadPassesSevenTenths) {
  struct Case {
    uint64_t size, grow_at, before, after;
  } cases[] = {{2, 2, 2, 3}, {16, 12, 17, 37}};
  for (const auto& c : cases) {
    Table t = str_table(c.size);
    for (uint64_t i = 1; i <= c.grow_at; ++i) {
      // This is checked before the insertion, so the old capacity must last until the entry
      // numbered grow_at goes in.
      EXPECT_EQ(tv_hash_table_capacity(t.get()), c.before) << i;
      std::string k = "key" + std::to_string(i);
      tv_hash_table_insert(t.get(), k.c_str(), k.c_str());
    }
    EXPECT_EQ(tv_hash_table_capacity(t.get()), c.after);
    for (uint64_t i = 1; i <= c.grow_at; ++i) {
      std::string k = "key" + std::to_string(i);
      ASSERT_STREQ((char*)tv_hash_table_find(t.get(), k.c_str()), k.c_str());
    }
  }
}

TEST(TvHashTable, EraseFreesEmptyBucketAndCountsOnlyHits) {
  Table t = str_table(2);
  tv_hash_table_insert(t.get(), "a", "1");
  EXPECT_EQ(tv_hash_table_erase(t.get(), "zz"), 0);
  EXPECT_EQ(tv_hash_table_erase(t.get(), "a"), 1);
  EXPECT_TRUE(tv_hash_table_empty(t.get()));
  // Looks into the bucket array itself: a bucket that lost its last entry must be null again, not
  // an empty chain.
  for (uint64_t i = 0; i < tv_hash_table_capacity(t.get()); ++i) EXPECT_EQ(t->buckets[i], nullptr);
  // An empty table has no statistics, so callers must expect null.
  EXPECT_EQ(tv_hash_table_stat(t.get()), nullptr);
}

TEST(TvHashTable, IterationVisitsEveryEntryOnce) {
  Table t = str_table(4);
  std::set<std::string> want;
  for (int i = 0; i < 50; ++i) {
    std::string k = std::to_string(i * 7919);
    want.insert(k);
    tv_hash_table_insert(t.get(), k.c_str(), "x");
  }
  std::set<std::string> by_cursor, by_iter;
  // This cursor lives in the table itself, so a table can have only one such walk at a time. The
  // iterator below is held by the caller.
  for (tv_hash_table_ibeg(t.get()); tv_hash_table_ikey(t.get()); tv_hash_table_inext(t.get()))
    by_cursor.insert((char*)tv_hash_table_ikey(t.get()));
  tv_hash_table_iterator it;
  for (tv_hash_table_begin(&it, t.get()); it.entry; tv_hash_table_iterator_next(&it, it))
    by_iter.insert((char*)tv_hash_table_iterator_key(it));
  EXPECT_EQ(by_cursor, want);
  EXPECT_EQ(by_iter, want);

  tv_hash_table_ifind(&it, t.get(), "7919");
  ASSERT_NE(it.entry, nullptr);
  EXPECT_STREQ((char*)tv_hash_table_iterator_val(it), "x");
  // it still points at the entry found above, so the null shows that a miss resets it.
  tv_hash_table_ifind(&it, t.get(), "nope");
  EXPECT_EQ(it.entry, nullptr);

  tv_hash_table_stats* s = tv_hash_table_stat(t.get());
  ASSERT_NE(s, nullptr);
  EXPECT_DOUBLE_EQ(s->load_factor, 50.0 / (double)tv_hash_table_capacity(t.get()));
  EXPECT_GE(s->longest_chain, s->shortest_chain);
  // Growth at a load of 0.7 leaves more buckets than the 50 entries can fill. A minimum of 1
  // therefore means that empty buckets are not counted as chains.
  EXPECT_GE(s->shortest_chain, 1u);
  // The statistics are allocated for the caller, who has to free them.
  free(s);
}

TEST(TvHashSet, DuplicateKeyIsNotStoredTwice) {
  Table s(tv_hash_set_alloc(8, tv_int_hash, tv_int_cmp, tv_int_dup, free));
  int k = 42;
  tv_hash_result r = tv_hash_set_insert(s.get(), &k);
  EXPECT_EQ(r.flag, 1);
  ASSERT_NE(r.ptr, nullptr);
  EXPECT_EQ(*(int*)r.ptr, 42);
  r = tv_hash_set_insert(s.get(), &k);
  EXPECT_EQ(r.flag, 0);
  EXPECT_EQ(tv_hash_table_size(s.get()), 1u);
  // 42 is already in the set, so these 100 insertions add 99 keys and the size ends at 100. The
  // keys are copied, so passing the address of the loop variable is fine.
  for (int i = 0; i < 100; ++i) tv_hash_set_insert(s.get(), &i);
  EXPECT_EQ(tv_hash_table_size(s.get()), 100u);
  EXPECT_TRUE(tv_hash_set_resize(s.get(), 500));
  // A request for 500 gives 499, while ResizeAndSwap gets 101 from 100. The new capacity can thus
  // lie just below the request.
  EXPECT_EQ(tv_hash_table_capacity(s.get()), 499u);
  for (int i = 0; i < 100; ++i) EXPECT_NE(tv_hash_table_key_find(s.get(), &i), nullptr);
}

TEST(TvHashTable, ResizeAndSwap) {
  Table a = str_table(4), b = str_table(50);
  EXPECT_FALSE(tv_hash_table_resize(a.get(), 100));  // an empty table is never rebuilt
  tv_hash_table_insert(a.get(), "x", "1");
  EXPECT_TRUE(tv_hash_table_resize(a.get(), 100));
  EXPECT_EQ(tv_hash_table_capacity(a.get()), 101u);
  EXPECT_STREQ((char*)tv_hash_table_find(a.get(), "x"), "1");
  // The contents change places, buckets included, while each smart pointer keeps its own table
  // object. a ends up empty with the 53 buckets made for a size of 50.
  tv_hash_table_swap(a.get(), b.get());
  EXPECT_TRUE(tv_hash_table_empty(a.get()));
  EXPECT_EQ(tv_hash_table_capacity(a.get()), 53u);
  EXPECT_STREQ((char*)tv_hash_table_find(b.get(), "x"), "1");
}

TEST(TvHashCompare, KeyTypeFamilies) {
  // The two values differ by exactly 2^32, so a difference cut down to 32 bits would be 0 and make
  // them look equal. The 2^63 below checks the same for unsigned keys.
  long long a = 1, b = (1ll << 32) + 1;
  EXPECT_NE(tv_longlong_cmp(&a, &b), 0);
  EXPECT_EQ(tv_longlong_cmp(&a, &a), 0);
  uint64_t ua = 0, ub = 1ull << 63;
  EXPECT_NE(tv_uint64_cmp(&ua, &ub), 0);
  short s1 = 5, s2 = 3;
  // For the narrow types the result is the plain difference, here 5 - 3, and not just a sign.
  EXPECT_EQ(tv_short_cmp(&s1, &s2), 2);
  int i1 = 0, i2 = 1;
  EXPECT_EQ(tv_int_cmp(&i1, &i2), -1);
  unsigned char u1 = 200, u2 = 10;
  EXPECT_EQ(tv_uint8_cmp(&u1, &u2), 190);
  EXPECT_EQ(tv_str_cmp("a", "a"), 0);
  int64_t v = -7;
  void* copy = tv_int64_dup(&v);
  EXPECT_EQ(*(int64_t*)copy, -7);
  // The hash covers the 8 bytes of the value, not its address, so a copy hashes like the original.
  EXPECT_EQ(tv_int64_hash(copy), tv_fnv_hash(&v, 8));
  free(copy);
}

}  // namespace
