// Timer wheel: 7 levels of 32 slots over a millisecond tick, with intrusive
// timer nodes, an occupancy map to skip empty stretches, and cascades that
// move timers down a level as the cursor reaches their slot's boundary.
//
// No lock and no clock here: the owner (the transfer library's manager)
// holds its timer mutex around every call and passes every time. Nothing
// from outside the process reaches this file.
#include "tv_timer.h"

#include <stddef.h>

#include "tv_bits.h"
#include "tv_log.h"

namespace {

constexpr const char kSource[] = "tvplatform/src/tvtimer";
constexpr int kLevelBits = 5;
constexpr int kNoLevel = TV_TIMER_LEVELS;  // returned when the map is empty

tv_timer* timer_of(tv_timer_link* link) { return reinterpret_cast<tv_timer*>(link); }

void link_self(tv_timer_link* l) { l->next = l->prev = l; }

bool list_empty(const tv_timer_link* head) { return head->next == head; }

void list_append(tv_timer_link* head, tv_timer_link* node) {
  node->prev = head->prev;
  node->next = head;
  head->prev->next = node;
  head->prev = node;
}

void list_unlink(tv_timer_link* node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  link_self(node);
}

int floor_log2(uint64_t v) { return 63 - __builtin_clzll(v); }

void bit_set(tv_timers* w, int level, int slot) {
  const int b = TV_TIMER_SLOTS * level + slot;
  w->occupancy[b / 64] |= uint64_t{1} << (b % 64);
}

void bit_clear(tv_timers* w, int level, int slot) {
  const int b = TV_TIMER_SLOTS * level + slot;
  w->occupancy[b / 64] &= ~(uint64_t{1} << (b % 64));
}

// Lowest level whose map holds a set bit, or kNoLevel.
int lowest_level(const tv_timers* w) {
  for (int word = 0; word < 4; ++word) {
    const int f = tv_ffs64(w->occupancy[word]);
    if (f != 0) return (word * 64 + f - 1) / TV_TIMER_SLOTS;
  }
  return kNoLevel;
}

void level_and_slot(uint64_t expiry, uint64_t cursor, int* level, int* slot) {
  if (expiry <= cursor) {
    *level = 0;
    *slot = static_cast<int>(cursor % TV_TIMER_SLOTS);
    return;
  }
  const uint64_t d = expiry - cursor;
  const int l = d < 2 ? 0 : floor_log2(d) / kLevelBits;
  if (l == 0) {
    *level = 0;
    *slot = static_cast<int>(expiry % TV_TIMER_SLOTS);
    return;
  }
  *level = l < TV_TIMER_LEVELS - 1 ? l : TV_TIMER_LEVELS - 1;
  *slot = static_cast<int>(((expiry >> (kLevelBits * *level)) - 1) % TV_TIMER_SLOTS);
}

// Links t into the slot its expiry calls for; count is the caller's job.
void place(tv_timers* w, tv_timer* t) {
  int level = 0;
  int slot = 0;
  level_and_slot(t->expiry, w->cursor, &level, &slot);
  bit_set(w, level, slot);
  list_append(&w->slots[level][slot], &t->link);
  if (w->earliest != nullptr && t->expiry < w->earliest->expiry) w->earliest = t;
}

// The timer with the smallest expiry in a non-empty slot (first of equals).
tv_timer* slot_min(tv_timer_link* head) {
  tv_timer* best = nullptr;
  for (tv_timer_link* l = head->next; l != head; l = l->next) {
    tv_timer* t = timer_of(l);
    if (best == nullptr || t->expiry < best->expiry) best = t;
  }
  return best;
}

int first_slot(const tv_timers* w, int level) {
  if (level == 0) return static_cast<int>((w->cursor + 1) % TV_TIMER_SLOTS);
  return static_cast<int>((w->cursor >> (kLevelBits * level)) % TV_TIMER_SLOTS);
}

void cascade(tv_timers* w, uint64_t boundary) {
  const int f = tv_ffs64(boundary);
  int top = f / kLevelBits;
  if (top > TV_TIMER_LEVELS - 1) top = TV_TIMER_LEVELS - 1;
  for (int n = top; n >= 1; --n) {
    const int slot = static_cast<int>(((boundary >> (kLevelBits * n)) - 1) % TV_TIMER_SLOTS);
    tv_timer_link* head = &w->slots[n][slot];
    bit_clear(w, n, slot);
    if (list_empty(head)) continue;
    // Splice the whole slot out, then place each timer again.
    tv_timer_link moved;
    moved.next = head->next;
    moved.prev = head->prev;
    moved.next->prev = &moved;
    moved.prev->next = &moved;
    link_self(head);
    while (!list_empty(&moved)) {
      tv_timer_link* l = moved.next;
      list_unlink(l);
      place(w, timer_of(l));
    }
  }
}

}  // namespace

extern "C" {

void tv_timers_init(tv_timers* w, uint64_t start) {
  w->count = 0;
  w->start = start;
  w->cursor = start;
  w->earliest = nullptr;
  w->late_warnings = 0;
  for (auto& level : w->slots) {
    for (auto& head : level) link_self(&head);
  }
  for (auto& word : w->occupancy) word = 0;
}

void tv_timers_fini(tv_timers*) {}

bool tv_timers_empty(const tv_timers* w) { return w->count == 0; }

void tv_timer_init(tv_timer* t) {
  link_self(&t->link);
  t->expiry = UINT64_MAX;
}

bool tv_timer_is_init(const tv_timer* t) { return t->link.next == &t->link && t->link.prev == &t->link; }

void tv_timer_add(tv_timers* w, tv_timer* t, uint64_t expiry) {
  t->expiry = expiry;
  place(w, t);
  ++w->count;
}

bool tv_timer_del(tv_timers* w, tv_timer* t) {
  if (tv_timer_is_init(t)) return false;
  if (w->earliest == t) w->earliest = nullptr;
  list_unlink(&t->link);
  --w->count;
  return true;
}

tv_timer* tv_timers_next(tv_timers* w) {
  if (w->count == 0) return nullptr;
  if (w->earliest != nullptr) return w->earliest;
  tv_timer_link* due = &w->slots[0][w->cursor % TV_TIMER_SLOTS];
  if (!list_empty(due)) {
    w->earliest = timer_of(due->next);
    return w->earliest;
  }
  tv_timer* candidate = nullptr;
  for (int level = lowest_level(w); level < TV_TIMER_LEVELS && candidate == nullptr; ++level) {
    const int start = first_slot(w, level);
    for (int i = 0; i < TV_TIMER_SLOTS; ++i) {
      const int slot = (start + i) % TV_TIMER_SLOTS;
      if (list_empty(&w->slots[level][slot])) continue;
      // Past the cursor's slot, a level-0 slot holds one tick's timers: its
      // first is as early as any (no walk over every session's timer).
      tv_timer_link* head = &w->slots[level][slot];
      tv_timer* t = level == 0 ? timer_of(head->next) : slot_min(head);
      if (candidate == nullptr || t->expiry < candidate->expiry) candidate = t;
      // The top level wraps more than once (timers over 2^35 ticks away), so
      // its slot order is not expiry order: look at every slot there.
      if (level < TV_TIMER_LEVELS - 1) break;
    }
    if (candidate == nullptr) continue;
    // A candidate at or past the next boundary of a higher level may be
    // beaten by that level's next slot to cascade; later slots cannot.
    for (int up = level + 1; up < TV_TIMER_LEVELS; ++up) {
      const int shift = kLevelBits * up;
      const uint64_t boundary = ((w->cursor >> shift) + 1) << shift;
      if (candidate->expiry < boundary) break;
      tv_timer_link* head = &w->slots[up][first_slot(w, up)];
      if (!list_empty(head)) {
        tv_timer* t = slot_min(head);
        if (t->expiry < candidate->expiry) candidate = t;
      }
    }
  }
  w->earliest = candidate;
  return candidate;
}

tv_timer* tv_timers_expired(tv_timers* w) {
  tv_timer_link* head = &w->slots[0][w->cursor % TV_TIMER_SLOTS];
  return list_empty(head) ? nullptr : timer_of(head->next);
}

tv_timer* tv_timers_expire(tv_timers* w, uint64_t now) {
  if (now < w->cursor) {
    if (w->late_warnings == 0) {
      tv_log_msg(TV_LOG_WARN, kSource, __LINE__, "timers_expire now(%llu) < cursor(%llu) by %llu",
                 static_cast<unsigned long long>(now), static_cast<unsigned long long>(w->cursor),
                 static_cast<unsigned long long>(w->cursor - now));
      ++w->late_warnings;
    }
    return nullptr;
  }
  w->late_warnings = 0;
  if (w->count == 0) {
    w->cursor = now;
    return nullptr;
  }
  for (;;) {
    const int slot = static_cast<int>(w->cursor % TV_TIMER_SLOTS);
    tv_timer_link* head = &w->slots[0][slot];
    if (!list_empty(head)) {
      tv_timer* t = timer_of(head->next);
      if (w->earliest == t) w->earliest = nullptr;
      list_unlink(&t->link);
      --w->count;
      if (list_empty(head)) bit_clear(w, 0, slot);
      return t;
    }
    bit_clear(w, 0, slot);
    if (w->cursor == now) return nullptr;
    const int level = lowest_level(w);
    const int shift = kLevelBits * level;
    const uint64_t step = uint64_t{1} << shift;
    const uint64_t boundary = (w->cursor + step) & ~(step - 1);
    if (now < boundary) {
      w->cursor = now;
      continue;
    }
    w->cursor = boundary;
    cascade(w, boundary);
  }
}

}  // extern "C"
