/*
 * Chained hash tables and sets keyed by caller-supplied hash, compare, copy
 * and free functions, prime sizing, and the FNV-1a hash with key-type helpers.
 * A table belongs to one thread at a time; nothing here is locked.
 */
#ifndef TV_HASH_H
#define TV_HASH_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t (*tv_hash_func)(const void* key);
/* 0 means equal; the table only tests for 0. */
typedef int (*tv_cmp_func)(const void* a, const void* b);
/* Returns a new copy, or null on failure. */
typedef void* (*tv_dup_func)(const void* p);
typedef void (*tv_free_func)(void* p);

/* The component's boolean is 4 bytes wide. */
typedef int32_t tv_hash_bool;

typedef struct tv_hash_entry {
  void* key; /* the table's own copy */
  void* val; /* the table's own copy, or null */
  struct tv_hash_entry* next;
} tv_hash_entry;

typedef struct tv_hash_bucket {
  tv_hash_entry* first;
  uint64_t count; /* entries in this chain */
} tv_hash_bucket;

typedef struct tv_hash_table {
  tv_hash_bucket** buckets; /* one per bucket, null when empty */
  uint64_t count;           /* entries */
  uint64_t nbuckets;        /* always a prime from tv_next_prime */
  uint64_t cur_bucket;      /* embedded cursor (ibeg / inext) */
  tv_hash_entry* cur_entry;
  tv_hash_func hash;
  tv_cmp_func cmp;
  tv_dup_func key_dup;
  tv_dup_func val_dup;
  tv_free_func key_free;
  tv_free_func val_free;
} tv_hash_table;

typedef struct tv_hash_table_iterator {
  tv_hash_table* table;
  uint64_t bucket;
  tv_hash_entry* entry; /* null at the end */
} tv_hash_table_iterator;

typedef struct tv_hash_table_stats {
  double load_factor; /* entries / buckets */
  double bucket_use;  /* non-empty buckets / buckets */
  double mean_chain;  /* over non-empty buckets */
  uint64_t longest_chain;
  uint64_t shortest_chain; /* shortest non-empty chain */
} tv_hash_table_stats;

/* Result of insert and set: the stored pointer and the inserted/changed flag. */
typedef struct tv_hash_result {
  void* ptr;
  int flag;
} tv_hash_result;

/* 64-bit FNV-1a with each byte sign-extended before the XOR; logged backtrace
 * hashes depend on that, so it must not change. */
uint64_t tv_fnv_hash(const void* bytes, size_t len);

/* Smallest prime not below n; 0 for n = 0 and for n above 0xFFFFFFFB. */
uint32_t tv_next_prime(uint32_t n);

/* A new empty table with tv_next_prime(size - 1) buckets (2 below size 2);
 * null when memory runs out. */
tv_hash_table* tv_hash_table_alloc(uint64_t size, tv_hash_func hash, tv_cmp_func cmp, tv_dup_func key_dup,
                                   tv_dup_func val_dup, tv_free_func key_free, tv_free_func val_free);
/* The same through an out pointer; 0 or ENOMEM. */
int tv_hash_table_create(tv_hash_table** out, uint64_t size, tv_hash_func hash, tv_cmp_func cmp,
                         tv_dup_func key_dup, tv_dup_func val_dup, tv_free_func key_free,
                         tv_free_func val_free);
/* A set: a table whose values are never copied nor freed. */
tv_hash_table* tv_hash_set_alloc(uint64_t size, tv_hash_func hash, tv_cmp_func cmp, tv_dup_func key_dup,
                                 tv_free_func key_free);
void* tv_dup_nop(const void* p);
void tv_free_nop(void* p);

/* Adds copies of key and value unless the key is present with a value:
 * (stored value, 1) when added, (existing value, 0) when present, (null, 1)
 * when a copy or allocation failed. Grows the table past a load of 0.7. */
tv_hash_result tv_hash_table_insert(tv_hash_table* t, const void* key, const void* val);
/* The same for a set; the result carries the stored key. */
tv_hash_result tv_hash_set_insert(tv_hash_table* t, const void* key);
/* Adds or replaces the value: (new value, 1), or (old value, 0) when the copy
 * failed, (null, 0) when an insertion failed. */
tv_hash_result tv_hash_table_set(tv_hash_table* t, const void* key, const void* val);

void* tv_hash_table_find(const tv_hash_table* t, const void* key);
void* tv_hash_table_key_find(const tv_hash_table* t, const void* key);
void tv_hash_table_ifind(tv_hash_table_iterator* out, tv_hash_table* t, const void* key);
/* 1 when an entry was erased, else 0. */
int tv_hash_table_erase(tv_hash_table* t, const void* key);
void tv_hash_table_clear(tv_hash_table* t);
void tv_hash_table_free(tv_hash_table* t);
/* Rebuild with tv_next_prime(n - 1) buckets, copying every entry; true when done. */
tv_hash_bool tv_hash_table_resize(tv_hash_table* t, uint64_t n);
tv_hash_bool tv_hash_set_resize(tv_hash_table* t, uint64_t n);
void tv_hash_table_swap(tv_hash_table* a, tv_hash_table* b);
uint64_t tv_hash_table_size(const tv_hash_table* t);
tv_hash_bool tv_hash_table_empty(const tv_hash_table* t);
uint64_t tv_hash_table_capacity(const tv_hash_table* t);
/* A new statistics record the caller frees; null for an empty table. */
tv_hash_table_stats* tv_hash_table_stat(const tv_hash_table* t);

/* Embedded cursor: bucket order, then chain order. */
void tv_hash_table_ibeg(tv_hash_table* t);
int tv_hash_table_inext(tv_hash_table* t);
void* tv_hash_table_ikey(const tv_hash_table* t);
void* tv_hash_table_ival(const tv_hash_table* t);

void tv_hash_table_begin(tv_hash_table_iterator* out, tv_hash_table* t);
void tv_hash_table_end(tv_hash_table_iterator* out, tv_hash_table* t);
void tv_hash_table_iterator_next(tv_hash_table_iterator* out, tv_hash_table_iterator it);
/* The iterator must stand on an entry. */
void* tv_hash_table_iterator_key(tv_hash_table_iterator it);
void* tv_hash_table_iterator_val(tv_hash_table_iterator it);

/* Key-type helpers: FNV-1a over the value's bytes (text without its NUL). */
uint64_t tv_str_hash(const void* p);
uint64_t tv_char_hash(const void* p);
uint64_t tv_int8_hash(const void* p);
uint64_t tv_short_hash(const void* p);
uint64_t tv_int16_hash(const void* p);
uint64_t tv_int_hash(const void* p);
uint64_t tv_int32_hash(const void* p);
uint64_t tv_bool_hash(const void* p);
uint64_t tv_long_hash(const void* p);
uint64_t tv_longlong_hash(const void* p);
uint64_t tv_sizet_hash(const void* p);
uint64_t tv_int64_hash(const void* p);

/* 0 exactly when equal. */
int tv_str_cmp(const void* a, const void* b);
int tv_char_cmp(const void* a, const void* b);
int tv_int8_cmp(const void* a, const void* b);
int tv_uint8_cmp(const void* a, const void* b);
int tv_short_cmp(const void* a, const void* b);
int tv_int16_cmp(const void* a, const void* b);
int tv_ushort_cmp(const void* a, const void* b);
int tv_uint16_cmp(const void* a, const void* b);
int tv_int_cmp(const void* a, const void* b);
int tv_uint_cmp(const void* a, const void* b);
int tv_int32_cmp(const void* a, const void* b);
int tv_uint32_cmp(const void* a, const void* b);
int tv_bool_cmp(const void* a, const void* b);
int tv_long_cmp(const void* a, const void* b);
int tv_ulong_cmp(const void* a, const void* b);
int tv_longlong_cmp(const void* a, const void* b);
int tv_ulonglong_cmp(const void* a, const void* b);
int tv_ssizet_cmp(const void* a, const void* b);
int tv_sizet_cmp(const void* a, const void* b);
int tv_int64_cmp(const void* a, const void* b);
int tv_uint64_cmp(const void* a, const void* b);

/* New heap copies, freed with free(); null when allocation fails. */
void* tv_str_dup(const void* p);
void* tv_char_dup(const void* p);
void* tv_int8_dup(const void* p);
void* tv_short_dup(const void* p);
void* tv_int16_dup(const void* p);
void* tv_int_dup(const void* p);
void* tv_int32_dup(const void* p);
void* tv_bool_dup(const void* p);
void* tv_long_dup(const void* p);
void* tv_longlong_dup(const void* p);
void* tv_sizet_dup(const void* p);
void* tv_int64_dup(const void* p);

#ifdef __cplusplus
}
#endif

#endif
