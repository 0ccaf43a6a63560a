/*
 * rex.cpp - the retransmission table: missing blocks on a timing wheel of
 * 10-ms slots, entries drawn from 64-KiB pages and recycled through a free
 * list, and the REX and OOO RTT estimators.
 *
 * Runs under the owning socket's mutex (receive thread adds and removes,
 * send thread collects). Block numbers and retransmission indexes come from
 * the peer; a removal probes one entry per page, and the entry limit bounds
 * what a forged block number can make the receiver register.
 */
#include "rex.h"

#include <stdlib.h>
#include <string.h>

#include "log.h"
#include "tv_time.h"

namespace {

static_assert(sizeof(rex_page) == REX_PAGE_BYTES, "a page is one 64-KiB allocation");

constexpr uint64_t kNone = ~0ULL;

void list_init(rex_link* h) { h->next = h->prev = h; }

bool list_empty(const rex_link* h) { return h->next == h; }

void list_unlink(rex_link* l) {
  l->prev->next = l->next;
  l->next->prev = l->prev;
  l->next = l->prev = l;
}

void list_add_tail(rex_link* h, rex_link* l) {
  l->prev = h->prev;
  l->next = h;
  h->prev->next = l;
  h->prev = l;
}

void list_add_head(rex_link* h, rex_link* l) {
  l->next = h->next;
  l->prev = h;
  h->next->prev = l;
  h->next = l;
}

rex_entry* entry_of(rex_link* l) {
  return reinterpret_cast<rex_entry*>(reinterpret_cast<char*>(l) - offsetof(rex_entry, link));
}

// Pages are aligned to their size, so an entry finds its page (and thus its
// retransmission index) from its own address.
rex_page* page_new() {
  void* mem = aligned_alloc(REX_PAGE_BYTES, REX_PAGE_BYTES);
  if (!mem) return nullptr;
  rex_page* p = static_cast<rex_page*>(mem);
  p->next = nullptr;
  p->fresh = REX_PAGE_ENTRIES;
  for (rex_entry& e : p->e) {
    e.block = kNone;
    list_init(&e.link);
  }
  return p;
}

uint16_t index_of(const rex_entry* e) {
  auto* p = reinterpret_cast<const rex_page*>(reinterpret_cast<uintptr_t>(e) &
                                              ~static_cast<uintptr_t>(REX_PAGE_BYTES - 1));
  return static_cast<uint16_t>(e - p->e + 1);
}

uint64_t now10(const quib_rex_table* t) { return t->time() / 10; }

void free_entry(quib_rex_table* t, rex_entry* e) {
  list_unlink(&e->link);
  list_add_head(&t->free_list, &e->link);
  e->block = kNone;
  t->count--;
  t->wheel_count--;
}

// Wheel slot i. Slots start zeroed and are made empty lists on first use,
// so a table that never holds an entry never touches the wheel's pages.
rex_link* slot(quib_rex_table* t, uint32_t i) {
  rex_link* h = &t->slots[i];
  if (h->next == nullptr) list_init(h);
  return h;
}

// Slot for a due time, counted from the wheel's current time; due times
// before it go into the current slot.
uint32_t slot_for(const quib_rex_table* t, uint64_t due) {
  uint64_t ahead = due > t->cur ? due - t->cur : 0;
  return static_cast<uint32_t>((t->cursor + ahead) % t->n);
}

// Reschedules an output entry one REX RTO after now10.
void reschedule(quib_rex_table* t, rex_entry* e, uint64_t n10) {
  int32_t rto = rex2_get_rex_rto(t);
  uint64_t step = rto >= 11 ? static_cast<uint64_t>(rto + 9) / 10 : 1;
  uint64_t due = n10 + step;
  if (due > t->cur + t->n - 1) due = t->cur + t->n - 1;
  if (due < t->cur) due = t->cur;
  list_unlink(&e->link);
  list_add_tail(slot(t, slot_for(t, due)), &e->link);
}

// Allocates the first page and the wheel when the table has none yet; the
// empty wheel's time catches up with now. False (logged) without memory.
bool ensure_tables(quib_rex_table* t) {
  if (!t->pages) {
    t->pages = page_new();
    if (!t->pages) {
      QIO_LOG(1, "%srex failed to create rex table (insufficient memory)", QIO_PFX(t->prefix));
      return false;
    }
  }
  if (!t->slots) {
    t->slots = static_cast<rex_link*>(calloc(t->n, sizeof(rex_link)));
    if (!t->slots) {
      QIO_LOG(1, "%srex failed to create rex timer table (insufficient memory)", QIO_PFX(t->prefix));
      return false;
    }
    t->cursor = 0;
    uint64_t n10 = now10(t);
    if (t->cur < n10) t->cur = n10;
  }
  return true;
}

}  // namespace

extern "C" {

int rex2_init(quib_rex_table* t, const char* prefix, uint32_t size_ms, uint32_t base_rtt_ms,
              rex_time_fn time) {
  memset(t, 0, sizeof *t);
  t->prefix = prefix;
  t->time = time ? time : tv_time_tick;
  t->n = size_ms ? size_ms / 10 : REX_DEFAULT_SLOTS;
  if (t->n == 0) t->n = 1;
  t->limit = REX_DEFAULT_LIMIT;
  list_init(&t->free_list);
  // The first page and the wheel come with the first missing block: a
  // session that loses nothing never pays for them.
  t->cur = now10(t);
  rtt_init(&t->rex, RTT_KIND_REX, base_rtt_ms, prefix);
  rtt_init(&t->ooo, RTT_KIND_OOO, base_rtt_ms, prefix);
  return 0;
}

void rex2_fini(quib_rex_table* t) {
  rex_page* p = t->pages;
  while (p) {
    rex_page* next = p->next;
    free(p);
    p = next;
  }
  t->pages = nullptr;
  free(t->slots);
  t->slots = nullptr;
  t->count = t->wheel_count = 0;
  list_init(&t->free_list);
}

void rex2_set_limit(quib_rex_table* t, uint32_t entries) { t->limit = entries ? entries : 1; }

uint32_t rex2_limit_for_budget(uint64_t budget_bytes, uint32_t block_size) {
  if (block_size == 0) block_size = 1;
  uint64_t n = budget_bytes / block_size;
  if (n < 1) n = 1;
  return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

int rex2_add(quib_rex_table* t, uint64_t block, uint32_t flag) {
  if (block == kNone) return REX_INVALID;
  if (t->count >= t->limit || !ensure_tables(t)) return REX_FULL;
  uint64_t n10 = now10(t);
  uint64_t m = 0;
  int32_t ooo = rex2_get_ooo_rto(t), rex = rex2_get_rex_rto(t);
  if (!(flag & 1) && ooo > rex) m = static_cast<uint64_t>(ooo - rex) / 10;
  uint64_t due = n10 + m;
  if (due >= t->cur + t->n) {
    if (n10 >= t->last_overflow_warn + 500) {
      t->last_overflow_warn = n10;
      QIO_LOG(3, "%srex Warning: rex timer overflow auto-adjusted crt_tick=%llu rex_timer crt/max=%llu/%llu",
              QIO_PFX(t->prefix), static_cast<unsigned long long>(due),
              static_cast<unsigned long long>(t->cur), static_cast<unsigned long long>(t->cur + t->n));
    }
    due = t->cur + t->n - 1;
  }
  rex_entry* e;
  if (!list_empty(&t->free_list)) {
    e = entry_of(t->free_list.next);
    list_unlink(&e->link);
  } else {
    if (t->pages->fresh == 0) {
      rex_page* p = page_new();
      if (!p) return REX_FULL;
      p->next = t->pages;
      t->pages = p;
    }
    e = &t->pages->e[--t->pages->fresh];
  }
  e->block = block;
  list_add_tail(slot(t, slot_for(t, due)), &e->link);
  t->count++;
  t->wheel_count++;
  return REX_OK;
}

int rex2_remove(quib_rex_table* t, uint64_t block, uint32_t index) {
  if (index < 1 || index > REX_PAGE_ENTRIES || block == kNone) return REX_INVALID;
  for (rex_page* p = t->pages; p; p = p->next) {
    rex_entry* e = &p->e[index - 1];
    if (e->block == block) {
      free_entry(t, e);
      return REX_OK;
    }
  }
  return REX_INVALID;
}

int rex2_tick_if(quib_rex_table* t, rex_filter_fn filter, void* arg, uint64_t* blocks, uint16_t* indexes,
                 uint32_t max, uint32_t flag) {
  if (!t->slots) return 0;
  uint64_t n10 = now10(t);
  if (t->count == 0) {
    if (t->cur < n10) t->cur = n10;
    return 0;
  }
  if (max == 0) return 0;
  uint32_t k = 0;

  if (flag & 1) {
    // Looks ahead over every slot without moving the wheel's time.
    for (uint32_t i = 0; i < t->n && k < max; i++) {
      rex_link* h = slot(t, (t->cursor + i) % t->n);
      rex_link* l = h->next;
      while (l != h && k < max) {
        rex_link* next = l->next;
        rex_entry* e = entry_of(l);
        if (filter && filter(arg, e->block)) {
          free_entry(t, e);
        } else if (t->cur + i <= n10) {
          blocks[k] = e->block;
          indexes[k] = index_of(e);
          k++;
        }
        l = next;
      }
    }
    return static_cast<int>(k);
  }

  if (n10 <= t->cur) return 0;
  // Each pass outputs, frees or advances the wheel one slot, so the loop
  // ends within n + count passes even when the wheel lags far behind.
  while (k < t->count) {
    rex_link* h = slot(t, t->cursor);
    if (list_empty(h)) {
      if (n10 <= t->cur) return static_cast<int>(k);
      t->cursor = (t->cursor + 1) % t->n;
      t->cur++;
      if (n10 <= t->cur) return static_cast<int>(k);
      continue;
    }
    rex_entry* e = entry_of(h->next);
    if (filter && filter(arg, e->block)) {
      free_entry(t, e);
      if (!(n10 > t->cur)) return static_cast<int>(k);
      continue;
    }
    blocks[k] = e->block;
    indexes[k] = index_of(e);
    reschedule(t, e, n10);
    k++;
    if (n10 <= t->cur || k >= max) return static_cast<int>(k);
  }
  return static_cast<int>(k);
}

uint32_t rex2_remove_range(quib_rex_table* t, uint64_t low, uint64_t high) {
  uint32_t removed = 0;
  for (rex_page* p = t->pages; p; p = p->next) {
    for (uint64_t i = p->fresh; i < REX_PAGE_ENTRIES; i++) {
      rex_entry* e = &p->e[i];
      if (e->block != kNone && e->block >= low && e->block <= high) {
        free_entry(t, e);
        removed++;
      }
    }
  }
  return removed;
}

uint64_t rex2_get_min(quib_rex_table* t) {
  uint64_t min = kNone;
  uint32_t seen = 0;
  for (uint32_t i = 0; t->slots && i < t->n; i++) {
    rex_link* h = slot(t, i);
    for (rex_link* l = h->next; l != h; l = l->next) {
      uint64_t b = entry_of(l)->block;
      if (b < min) min = b;
      seen++;
    }
  }
  if (seen != t->wheel_count)
    QIO_LOG(1, "%srex c:%d, rex_timer_elems:%u", QIO_PFX(t->prefix), static_cast<int>(seen), t->wheel_count);
  return min;
}

void rex2_update_rex_rtt(quib_rex_table* t, uint32_t sample_ms) { rtt_update(&t->rex, sample_ms); }

void rex2_update_ooo_rtt(quib_rex_table* t, uint32_t sample_ms) { rtt_update(&t->ooo, sample_ms); }

int32_t rex2_get_rex_rto(const quib_rex_table* t) { return rtt_get(&t->rex); }

int32_t rex2_get_ooo_rto(const quib_rex_table* t) { return rtt_get(&t->ooo); }

}  // extern "C"
