/*
 * tv_idle_pool.h - a stack of free blocks of one size that pools of pages
 * keep for reuse (C++). It remembers the fewest blocks it held since the
 * last trim: those at the bottom were not taken meanwhile, so a trim run
 * from tv_mem_release gives back what a burst left and nothing later
 * sessions used. No lock: the owner's lock guards every call.
 */
#ifndef TV_IDLE_POOL_H
#define TV_IDLE_POOL_H

#ifdef __cplusplus

#include <cstddef>
#include <vector>

class tv_idle_pool {
 public:
  explicit tv_idle_pool(std::size_t max) : max_(max) { free_.reserve(max); }

  std::size_t size() const { return free_.size(); }
  bool full() const { return free_.size() >= max_; }

  // The block last put back, or null when none waits.
  void* take() {
    if (free_.empty()) return nullptr;
    void* block = free_.back();
    free_.pop_back();
    if (free_.size() < low_) low_ = free_.size();
    return block;
  }

  // Keeps block; false (and nothing kept) when full.
  bool put(void* block) {
    if (full()) return false;
    free_.push_back(block);
    return true;
  }

  // Moves into out the blocks past the first `kept` that waited through
  // every take since the last trim; the caller frees them.
  void trim(std::size_t kept, std::vector<void*>& out) {
    if (low_ > kept) {
      const auto from = free_.begin() + static_cast<std::ptrdiff_t>(kept);
      const auto to = free_.begin() + static_cast<std::ptrdiff_t>(low_);
      out.insert(out.end(), from, to);
      free_.erase(from, to);
    }
    low_ = free_.size();
  }

 private:
  std::vector<void*> free_;
  std::size_t max_;
  std::size_t low_ = 0;
};

#endif /* __cplusplus */
#endif /* TV_IDLE_POOL_H */
