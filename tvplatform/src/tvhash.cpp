/*
 * Chained hash tables and sets, prime sizing on a mod-210 wheel, FNV-1a and
 * the key-type hash, compare and copy helpers.
 * Threads: a table belongs to one thread at a time; no shared state.
 * Input: keys and values come from the caller through its own functions.
 */
#include "tv_hash.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <utility>

namespace {

// Maps keys to values, or holds keys alone, in a prime number of buckets with a linked list in
// each. The caller's hash, compare, copy and free functions are kept in the table, and inserts and
// lookups work through them. Both insert paths go through raw_insert, and a load above 0.7 makes
// resize build a second table, swap contents and free the old ones. A non-null bucket holds at
// least one entry; the walking code relies on this. The leading 0 here makes tv_next_prime(0)
// return 0.
const uint32_t SMALL_PRIMES[48] = {0,   2,   3,   5,   7,   11,  13,  17,  19,  23,  29,  31,
                                   37,  41,  43,  47,  53,  59,  61,  67,  71,  73,  79,  83,
                                   89,  97,  101, 103, 107, 109, 113, 127, 131, 137, 139, 149,
                                   151, 157, 163, 167, 173, 179, 181, 191, 193, 197, 199, 211};

/* Residues modulo 210 that are coprime to 210. */
const uint32_t INDICES[48] = {1,   11,  13,  17,  19,  23,  29,  31,  37,  41,  43,  47,  53,  59,  61,  67,
                              71,  73,  79,  83,  89,  97,  101, 103, 107, 109, 113, 121, 127, 131, 137, 139,
                              143, 149, 151, 157, 163, 167, 169, 173, 179, 181, 187, 191, 193, 197, 199, 209};

// Trial division for numbers that tv_next_prime takes from the wheel. These are already free of
// the factors 2, 3, 5 and 7, so testing starts at 11, index 5 of the table.
bool is_prime_candidate(uint64_t c) {
  for (int i = 5; i < 48; ++i) { /* from 11 up */
    uint64_t d = SMALL_PRIMES[i];
    // A composite number has a factor no larger than its square root, so passing that point proves
    // c prime. For 223, the divisors 11 and 13 fail and 17 * 17 = 289 ends the test.
    if (d * d > c) return true;
    if (c % d == 0) return false;
  }
  // Beyond the table, divisors come from the wheel too. Some are composite, which costs time but
  // cannot change the answer.
  for (uint64_t j = 1;; ++j) {
    for (int i = 0; i < 48; ++i) {
      uint64_t d = 210 * j + INDICES[i];
      if (d * d > c) return true;
      if (c % d == 0) return false;
    }
  }
}

// Tells an equal key already there from a failed allocation; both leave the table unchanged.
enum class ins_status { inserted, present, failed };

struct ins_result {
  ins_status status;
  void* ptr; /* stored value (table), stored key (set) or the present one */
};

// Keys that compare equal must hash equal, or lookups search the wrong chain. The bucket count
// cannot be 0, because table creation and resize refuse that value.
uint64_t bucket_of(const tv_hash_table* t, const void* key) { return t->hash(key) % t->nbuckets; }

// Returns the first match in the chain. New entries go in at the front, so the newest is met
// first.
tv_hash_entry* find_entry(const tv_hash_table* t, const void* key) {
  const tv_hash_bucket* b = t->buckets[bucket_of(t, key)];
  for (tv_hash_entry* e = b ? b->first : nullptr; e; e = e->next)
    if (t->cmp(e->key, key) == 0) return e;
  return nullptr;
}

/* Insert steps 1 to 4. A set treats any equal key as present: its entries
 * never carry values, so skipping null values would store duplicates. */
ins_result raw_insert(tv_hash_table* t, const void* key, const void* val, bool is_set) {
  tv_hash_bucket* b = t->buckets[bucket_of(t, key)];
  for (tv_hash_entry* e = b ? b->first : nullptr; e; e = e->next) {
    if (t->cmp(e->key, key) != 0) continue;
    if (is_set) return {ins_status::present, e->key};
    if (e->val) return {ins_status::present, e->val};
  }
  // The copies are made before the table is touched, so a failure from here on has only these to
  // release. A copy function that returns null is taken as out of memory.
  void* k = t->key_dup(key);
  if (!k) return {ins_status::failed, nullptr};
  void* v = nullptr;
  if (val) {
    v = t->val_dup(val);
    if (!v) {
      t->key_free(k);
      return {ins_status::failed, nullptr};
    }
  }
  auto* e = static_cast<tv_hash_entry*>(malloc(sizeof(tv_hash_entry)));
  if (!e) {
    if (v) t->val_free(v);
    t->key_free(k);
    return {ins_status::failed, nullptr};
  }
  uint64_t idx = bucket_of(t, k);
  // The bucket comes last among the allocations, so a failure cannot leave an empty bucket in the
  // array.
  if (!t->buckets[idx]) {
    t->buckets[idx] = static_cast<tv_hash_bucket*>(calloc(1, sizeof(tv_hash_bucket)));
    if (!t->buckets[idx]) {
      if (v) t->val_free(v);
      t->key_free(k);
      free(e);
      return {ins_status::failed, nullptr};
    }
  }
  e->key = k;
  e->val = v;
  e->next = t->buckets[idx]->first;
  t->buckets[idx]->first = e;
  t->buckets[idx]->count++;
  t->count++;
  return {ins_status::inserted, is_set ? k : v};
}

// With 11 buckets the eighth entry gives 8 / 11 = 0.727 and triggers a resize to 22, which becomes
// 23 buckets. The result is ignored: if growing fails, the old table goes on working with longer
// chains.
void grow_if_loaded(tv_hash_table* t, bool is_set) {
  if ((double)t->count / (double)t->nbuckets > 0.7) {
    if (is_set)
      tv_hash_set_resize(t, t->nbuckets * 2);
    else
      tv_hash_table_resize(t, t->nbuckets * 2);
  }
}

// Only the function pointers are read from fns, which may be a live table or a temporary. calloc
// leaves the buckets null, the count 0 and the cursor unset.
tv_hash_table* new_table(uint64_t nbuckets, const tv_hash_table* fns) {
  auto* t = static_cast<tv_hash_table*>(calloc(1, sizeof(tv_hash_table)));
  if (!t) return nullptr;
  t->buckets = static_cast<tv_hash_bucket**>(calloc(nbuckets, sizeof(tv_hash_bucket*)));
  if (!t->buckets) {
    free(t);
    return nullptr;
  }
  t->nbuckets = nbuckets;
  t->hash = fns->hash;
  t->cmp = fns->cmp;
  t->key_dup = fns->key_dup;
  t->val_dup = fns->val_dup;
  t->key_free = fns->key_free;
  t->val_free = fns->val_free;
  return t;
}

// Gives the smallest prime not below size - 1: 10 gives 11, and 8 gives 7. Sizes 0 and 1 give 2.
uint64_t bucket_count_for(uint64_t size) {
  if (size < 2) return tv_next_prime(1);
  uint64_t n = size - 1;
  // The clamp stops a large size from wrapping to a small one in the cast. The clamped value makes
  // tv_next_prime return 0, which callers treat as failure.
  return tv_next_prime(n > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)n);
}

// Fills a second table through the normal insert path and swaps only when each entry has arrived,
// so a failure leaves t as it was. An empty table is not resized. Success frees the old entries
// and resets the built-in cursor, so iterators taken before must not be used.
bool resize(tv_hash_table* t, uint64_t n, bool is_set) {
  if (t->count == 0) return false;
  uint64_t nb = bucket_count_for(n);
  if (nb == 0) return false;
  tv_hash_table* nt = new_table(nb, t);
  if (!nt) return false;
  bool ok = true;
  for (uint64_t i = 0; ok && i < t->nbuckets; ++i) {
    for (tv_hash_entry* e = t->buckets[i] ? t->buckets[i]->first : nullptr; e; e = e->next) {
      // A table entry without a value ends the attempt; for a set null values are normal.
      if (!is_set && !e->val) {
        ok = false;
        break;
      }
      ins_result r = raw_insert(nt, e->key, is_set ? nullptr : e->val, is_set);
      if (r.status != ins_status::inserted || !r.ptr) {
        ok = false;
        break;
      }
    }
  }
  if (ok) {
    // The function pointers are not swapped, since both tables have the same ones. After this nt
    // holds the old contents, and freeing it below removes them.
    std::swap(t->buckets, nt->buckets);
    std::swap(t->count, nt->count);
    std::swap(t->nbuckets, nt->nbuckets);
    std::swap(t->cur_bucket, nt->cur_bucket);
    std::swap(t->cur_entry, nt->cur_entry);
  }
  /* Shared (uncopied) pointers must be freed once, by their owner. */
  if (nt->key_dup == tv_dup_nop) nt->key_free = tv_free_nop;
  // With tv_dup_nop both tables hold the same pointers. Freeing them through nt would leave t with
  // dead ones, so only the entries and buckets are released.
  if (nt->val_dup == tv_dup_nop) nt->val_free = tv_free_nop;
  tv_hash_table_free(nt);
  return ok;
}

uint64_t fnv_of(const void* p, size_t n) { return tv_fnv_hash(p, n); }

template <typename T>
int diff_cmp(const void* a, const void* b) {
  // Used for types of at most 16 bits, whose difference fits in int.
  return (int)*static_cast<const T*>(a) - (int)*static_cast<const T*>(b);
}

template <typename T>
int wrap32_cmp(const void* a, const void* b) {
  // Subtracts as unsigned because signed overflow is undefined. The result is 0 exactly when the
  // values are equal, which is what the table code tests; its sign gives the order only while the
  // values are less than 2^31 apart.
  uint32_t d = (uint32_t) * static_cast<const T*>(a) - (uint32_t) * static_cast<const T*>(b);
  return (int32_t)d;
}

/* A difference would be cut to int and could read 0 for unequal values. */
template <typename T>
int order_cmp(const void* a, const void* b) {
  T x = *static_cast<const T*>(a), y = *static_cast<const T*>(b);
  return (x > y) - (x < y);
}

template <typename T>
void* dup_of(const void* p) {
  // A null result on failed allocation is what raw_insert and tv_hash_table_set check for.
  void* c = malloc(sizeof(T));
  if (c) memcpy(c, p, sizeof(T));
  return c;
}

}  // namespace

extern "C" {

// Reads len bytes, zero bytes included; a length of 0 returns the start value.
uint64_t tv_fnv_hash(const void* bytes, size_t len) {
  const auto* p = static_cast<const signed char*>(bytes);
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < len; ++i) {
    // Bytes are sign-extended before the xor, so 0x80 goes in as 0xFFFFFFFFFFFFFF80. Changing this
    // would change the hash of any data with bytes above 0x7F.
    h ^= (uint64_t)(int64_t)p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

// Returns the smallest prime not below n, from the table up to 211 and from the wheel above. For
// 212 it starts at 221, which 13 divides, and then returns 223.
uint32_t tv_next_prime(uint32_t n) {
  if (n <= 211) {
    for (uint32_t p : SMALL_PRIMES)
      if (p >= n) return p;
  }
  // 0xFFFFFFFB is the largest prime below 2^32, so there is no 32-bit answer above it and 0
  // reports that.
  if (n > 0xFFFFFFFBu) return 0;
  uint64_t k = n / 210, r = n % 210;
  // r is at most 209, the last residue in the table, so this search stops inside it.
  int i = 0;
  while (INDICES[i] < r) ++i;
  for (;;) {
    uint64_t c = 210 * k + INDICES[i];
    if (is_prime_candidate(c)) return (uint32_t)c;
    // After the last residue the search moves on to the next block of 210.
    if (++i == 48) {
      i = 0;
      ++k;
    }
  }
}

// Stores the caller's pointer itself. resize compares against this very function to detect shared
// pointers, so another function that also returns its argument would not be recognised.
void* tv_dup_nop(const void* p) { return const_cast<void*>(p); }
void tv_free_nop(void*) {}

// The functions are gathered in a temporary table so that new_table can serve both creation and
// resize. Returns null when memory runs out or the size has no usable prime.
tv_hash_table* tv_hash_table_alloc(uint64_t size, tv_hash_func hash, tv_cmp_func cmp, tv_dup_func key_dup,
                                   tv_dup_func val_dup, tv_free_func key_free, tv_free_func val_free) {
  tv_hash_table fns{};
  fns.hash = hash;
  fns.cmp = cmp;
  fns.key_dup = key_dup;
  fns.val_dup = val_dup;
  fns.key_free = key_free;
  fns.val_free = val_free;
  uint64_t nb = bucket_count_for(size);
  return nb ? new_table(nb, &fns) : nullptr;
}

int tv_hash_table_create(tv_hash_table** out, uint64_t size, tv_hash_func hash, tv_cmp_func cmp,
                         tv_dup_func key_dup, tv_dup_func val_dup, tv_free_func key_free,
                         tv_free_func val_free) {
  if (!out) return EINVAL;
  *out = tv_hash_table_alloc(size, hash, cmp, key_dup, val_dup, key_free, val_free);
  return *out ? 0 : ENOMEM;
}

// A set is a table whose values stay null. It must be filled and resized with the set functions,
// since the table versions treat null values differently.
tv_hash_table* tv_hash_set_alloc(uint64_t size, tv_hash_func hash, tv_cmp_func cmp, tv_dup_func key_dup,
                                 tv_free_func key_free) {
  return tv_hash_table_alloc(size, hash, cmp, key_dup, tv_dup_nop, key_free, tv_free_nop);
}

// Does not replace: if the key already has a value, that value comes back with flag 0.
// tv_hash_table_set is the function that overwrites.
tv_hash_result tv_hash_table_insert(tv_hash_table* t, const void* key, const void* val) {
  ins_result r = raw_insert(t, key, val, false);
  if (r.status == ins_status::present) return {r.ptr, 0};
  if (r.status == ins_status::inserted && r.ptr) grow_if_loaded(t, false);
  return {r.ptr, 1};
}

tv_hash_result tv_hash_set_insert(tv_hash_table* t, const void* key) {
  ins_result r = raw_insert(t, key, nullptr, true);
  if (r.status == ins_status::present) return {r.ptr, 0};
  if (r.status == ins_status::inserted && r.ptr) grow_if_loaded(t, true);
  return {r.ptr, 1};
}

// Replaces the value of an existing key and keeps its stored key, or inserts a new entry. The flag
// is 1 if the value was stored and 0 if memory ran out.
tv_hash_result tv_hash_table_set(tv_hash_table* t, const void* key, const void* val) {
  tv_hash_entry* e = find_entry(t, key);
  if (e) {
    void* v = nullptr;
    if (val) {
      // Copied before the old value is freed, so a failed copy leaves the entry intact.
      v = t->val_dup(val);
      if (!v) return {e->val, 0};
    }
    if (e->val) t->val_free(e->val);
    e->val = v;
    return {v, 1};
  }
  ins_result r = raw_insert(t, key, val, false);
  if (r.status != ins_status::inserted) return {nullptr, 0};
  grow_if_loaded(t, false);
  return {r.ptr, 1};
}

// Null means either no such key or a key without a value; tv_hash_table_key_find tells the two
// apart.
void* tv_hash_table_find(const tv_hash_table* t, const void* key) {
  tv_hash_entry* e = find_entry(t, key);
  return e ? e->val : nullptr;
}

void* tv_hash_table_key_find(const tv_hash_table* t, const void* key) {
  tv_hash_entry* e = find_entry(t, key);
  return e ? e->key : nullptr;
}

// If the key is absent, the result is the end iterator, recognised by its null entry.
void tv_hash_table_ifind(tv_hash_table_iterator* out, tv_hash_table* t, const void* key) {
  uint64_t idx = bucket_of(t, key);
  const tv_hash_bucket* b = t->buckets[idx];
  for (tv_hash_entry* e = b ? b->first : nullptr; e; e = e->next) {
    if (t->cmp(e->key, key) == 0) {
      *out = {t, idx, e};
      return;
    }
  }
  tv_hash_table_end(out, t);
}

// Returns 1 if an entry was removed and 0 if the key was not there. The array does not shrink.
int tv_hash_table_erase(tv_hash_table* t, const void* key) {
  uint64_t idx = bucket_of(t, key);
  tv_hash_bucket* b = t->buckets[idx];
  if (!b) return 0;
  // Walks the links rather than the entries, so removing the first entry needs no special case.
  for (tv_hash_entry** pp = &b->first; *pp; pp = &(*pp)->next) {
    tv_hash_entry* e = *pp;
    if (t->cmp(e->key, key) != 0) continue;
    if (e->val) t->val_free(e->val);
    t->key_free(e->key);
    *pp = e->next;
    // The built-in cursor must not point at freed memory. The walk ends here, as
    // tv_hash_table_inext returns 0 without a current entry. Separate iterators are not adjusted.
    if (t->cur_entry == e) t->cur_entry = nullptr;
    free(e);
    t->count--;
    // Drops the bucket with its last entry, which keeps the rule that a non-null bucket has a
    // first entry.
    if (--b->count == 0) {
      free(b);
      t->buckets[idx] = nullptr;
    }
    return 1;
  }
  return 0;
}

// Removes the entries but keeps the bucket array, so the capacity stays and the table can be
// filled again.
void tv_hash_table_clear(tv_hash_table* t) {
  for (uint64_t i = 0; i < t->nbuckets; ++i) {
    tv_hash_bucket* b = t->buckets[i];
    if (!b) continue;
    for (tv_hash_entry* e = b->first; e;) {
      // Read before the entry is freed, because the link is part of it.
      tv_hash_entry* next = e->next;
      if (e->val) t->val_free(e->val);
      t->key_free(e->key);
      free(e);
      e = next;
    }
    free(b);
    t->buckets[i] = nullptr;
  }
  t->count = 0;
  t->cur_bucket = 0;
  t->cur_entry = nullptr;
}

void tv_hash_table_free(tv_hash_table* t) {
  if (!t) return;
  tv_hash_table_clear(t);
  free(t->buckets);
  free(t);
}

tv_hash_bool tv_hash_table_resize(tv_hash_table* t, uint64_t n) { return resize(t, n, false); }
tv_hash_bool tv_hash_set_resize(tv_hash_table* t, uint64_t n) { return resize(t, n, true); }

// Exchanges everything, function pointers included. An iterator stores the address of its table,
// so after a swap its table and entry no longer belong together.
void tv_hash_table_swap(tv_hash_table* a, tv_hash_table* b) { std::swap(*a, *b); }
uint64_t tv_hash_table_size(const tv_hash_table* t) { return t->count; }
tv_hash_bool tv_hash_table_empty(const tv_hash_table* t) { return t->count == 0; }
uint64_t tv_hash_table_capacity(const tv_hash_table* t) { return t->nbuckets; }

// Returns a new record that the caller must free, or null for an empty table or when memory runs
// out. With 8 entries in 5 of 11 buckets, load is 0.727, bucket use 0.455 and the mean chain 1.6.
tv_hash_table_stats* tv_hash_table_stat(const tv_hash_table* t) {
  if (t->count == 0) return nullptr;
  auto* s = static_cast<tv_hash_table_stats*>(calloc(1, sizeof(tv_hash_table_stats)));
  if (!s) return nullptr;
  uint64_t used = 0, total = 0;
  // Starts at the top so that the first used bucket lowers it; a non-empty table has at least one.
  s->shortest_chain = UINT64_MAX;
  for (uint64_t i = 0; i < t->nbuckets; ++i) {
    const tv_hash_bucket* b = t->buckets[i];
    if (!b) continue;
    used++;
    total += b->count;
    if (b->count > s->longest_chain) s->longest_chain = b->count;
    if (b->count < s->shortest_chain) s->shortest_chain = b->count;
  }
  s->load_factor = (double)t->count / (double)t->nbuckets;
  s->bucket_use = (double)used / (double)t->nbuckets;
  s->mean_chain = used ? (double)total / (double)used : 0.0;
  return s;
}

// Puts the cursor stored in the table on the first entry, so only one such walk can run at a time.
// Read with tv_hash_table_ikey and tv_hash_table_ival, then advance with tv_hash_table_inext until
// it returns 0.
void tv_hash_table_ibeg(tv_hash_table* t) {
  for (uint64_t i = 0; i < t->nbuckets; ++i) {
    if (t->buckets[i]) {
      t->cur_bucket = i;
      t->cur_entry = t->buckets[i]->first;
      return;
    }
  }
  t->cur_bucket = t->nbuckets;
  t->cur_entry = nullptr;
}

// Finishes the current chain, then looks for the next used bucket. The order follows the hash
// values and changes when the table is resized.
int tv_hash_table_inext(tv_hash_table* t) {
  if (!t->cur_entry) return 0;
  if (t->cur_entry->next) {
    t->cur_entry = t->cur_entry->next;
    return 1;
  }
  for (uint64_t i = t->cur_bucket + 1; i < t->nbuckets; ++i) {
    if (t->buckets[i]) {
      t->cur_bucket = i;
      t->cur_entry = t->buckets[i]->first;
      return 1;
    }
  }
  t->cur_bucket = t->nbuckets;
  t->cur_entry = nullptr;
  return 0;
}

void* tv_hash_table_ikey(const tv_hash_table* t) { return t->cur_entry ? t->cur_entry->key : nullptr; }
void* tv_hash_table_ival(const tv_hash_table* t) { return t->cur_entry ? t->cur_entry->val : nullptr; }

// The end is marked by the null entry alone; the bucket number 0 has no meaning there.
void tv_hash_table_end(tv_hash_table_iterator* out, tv_hash_table* t) { *out = {t, 0, nullptr}; }

void tv_hash_table_begin(tv_hash_table_iterator* out, tv_hash_table* t) {
  for (uint64_t i = 0; i < t->nbuckets; ++i) {
    if (t->buckets[i]) {
      *out = {t, i, t->buckets[i]->first};
      return;
    }
  }
  tv_hash_table_end(out, t);
}

// Takes the iterator by value, so out may point to the very variable that was passed. Advancing an
// end iterator gives the end again.
void tv_hash_table_iterator_next(tv_hash_table_iterator* out, tv_hash_table_iterator it) {
  if (!it.entry) {
    tv_hash_table_end(out, it.table);
    return;
  }
  if (it.entry->next) {
    *out = {it.table, it.bucket, it.entry->next};
    return;
  }
  for (uint64_t i = it.bucket + 1; i < it.table->nbuckets; ++i) {
    if (it.table->buckets[i]) {
      *out = {it.table, i, it.table->buckets[i]->first};
      return;
    }
  }
  tv_hash_table_end(out, it.table);
}

// Reads the entry without a null test, unlike tv_hash_table_ikey, so the iterator must not be at
// the end.
void* tv_hash_table_iterator_key(tv_hash_table_iterator it) { return it.entry->key; }
void* tv_hash_table_iterator_val(tv_hash_table_iterator it) { return it.entry->val; }

// Stops at the terminator, so keys need one; tv_str_cmp and tv_str_dup rest on the same rule.
uint64_t tv_str_hash(const void* p) { return fnv_of(p, strlen(static_cast<const char*>(p))); }
// The fixed-width hashes below read this many bytes at the key, so the key must point to a whole
// value of that type, not to a narrower one.
uint64_t tv_char_hash(const void* p) { return fnv_of(p, 1); }
uint64_t tv_int8_hash(const void* p) { return fnv_of(p, 1); }
uint64_t tv_short_hash(const void* p) { return fnv_of(p, 2); }
uint64_t tv_int16_hash(const void* p) { return fnv_of(p, 2); }
uint64_t tv_int_hash(const void* p) { return fnv_of(p, 4); }
uint64_t tv_int32_hash(const void* p) { return fnv_of(p, 4); }
uint64_t tv_bool_hash(const void* p) { return fnv_of(p, 4); }
uint64_t tv_long_hash(const void* p) { return fnv_of(p, 8); }
uint64_t tv_longlong_hash(const void* p) { return fnv_of(p, 8); }
uint64_t tv_sizet_hash(const void* p) { return fnv_of(p, 8); }
uint64_t tv_int64_hash(const void* p) { return fnv_of(p, 8); }

int tv_str_cmp(const void* a, const void* b) {
  return strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}
int tv_char_cmp(const void* a, const void* b) { return diff_cmp<char>(a, b); }
int tv_int8_cmp(const void* a, const void* b) { return diff_cmp<int8_t>(a, b); }
int tv_uint8_cmp(const void* a, const void* b) { return diff_cmp<uint8_t>(a, b); }
int tv_short_cmp(const void* a, const void* b) { return diff_cmp<short>(a, b); }
int tv_int16_cmp(const void* a, const void* b) { return diff_cmp<int16_t>(a, b); }
int tv_ushort_cmp(const void* a, const void* b) { return diff_cmp<unsigned short>(a, b); }
int tv_uint16_cmp(const void* a, const void* b) { return diff_cmp<uint16_t>(a, b); }
int tv_int_cmp(const void* a, const void* b) { return wrap32_cmp<int>(a, b); }
int tv_uint_cmp(const void* a, const void* b) { return wrap32_cmp<unsigned>(a, b); }
int tv_int32_cmp(const void* a, const void* b) { return wrap32_cmp<int32_t>(a, b); }
int tv_uint32_cmp(const void* a, const void* b) { return wrap32_cmp<uint32_t>(a, b); }
int tv_bool_cmp(const void* a, const void* b) { return wrap32_cmp<tv_hash_bool>(a, b); }
int tv_long_cmp(const void* a, const void* b) { return order_cmp<long>(a, b); }
int tv_ulong_cmp(const void* a, const void* b) { return order_cmp<unsigned long>(a, b); }
int tv_longlong_cmp(const void* a, const void* b) { return order_cmp<long long>(a, b); }
int tv_ulonglong_cmp(const void* a, const void* b) { return order_cmp<unsigned long long>(a, b); }
int tv_ssizet_cmp(const void* a, const void* b) { return order_cmp<ssize_t>(a, b); }
int tv_sizet_cmp(const void* a, const void* b) { return order_cmp<size_t>(a, b); }
int tv_int64_cmp(const void* a, const void* b) { return order_cmp<int64_t>(a, b); }
int tv_uint64_cmp(const void* a, const void* b) { return order_cmp<uint64_t>(a, b); }

// The copy comes from malloc, so the matching free function has to release it with free.
void* tv_str_dup(const void* p) { return strdup(static_cast<const char*>(p)); }
void* tv_char_dup(const void* p) { return dup_of<char>(p); }
void* tv_int8_dup(const void* p) { return dup_of<int8_t>(p); }
void* tv_short_dup(const void* p) { return dup_of<short>(p); }
void* tv_int16_dup(const void* p) { return dup_of<int16_t>(p); }
void* tv_int_dup(const void* p) { return dup_of<int>(p); }
void* tv_int32_dup(const void* p) { return dup_of<int32_t>(p); }
void* tv_bool_dup(const void* p) { return dup_of<tv_hash_bool>(p); }
void* tv_long_dup(const void* p) { return dup_of<long>(p); }
void* tv_longlong_dup(const void* p) { return dup_of<long long>(p); }
void* tv_sizet_dup(const void* p) { return dup_of<size_t>(p); }
void* tv_int64_dup(const void* p) { return dup_of<int64_t>(p); }

}  // extern "C"
