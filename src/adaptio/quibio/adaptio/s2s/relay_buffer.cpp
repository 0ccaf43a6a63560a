// Direction buffers mapped whole from the system and pooled per size (see
// relay_buffer.h). Anonymous private mappings are zero pages that the kernel
// backs only when written; MADV_DONTNEED gives written pages back and makes
// them read as zero, without unmapping (so no page tables are torn down).
#include "quibio/adaptio/s2s/relay_buffer.h"

#include <sys/mman.h>

#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "tv_basics.h"
#include "tv_idle_pool.h"

namespace adaptio::s2s {
namespace {

// Free mappings of one size.
struct SizePool {
  std::size_t size;
  tv_idle_pool free{RelayBuffer::kMaxPooled};
};

// Free mappings by size. Sessions of one bridge share a size, so a handful
// of sizes at most; a linear search is enough.
struct Pool {
  std::mutex mutex;
  std::vector<SizePool> sizes;

  tv_idle_pool& Of(std::size_t size) {
    for (auto& p : sizes)
      if (p.size == size) return p.free;
    return sizes.emplace_back(SizePool{size}).free;
  }
};

void Trim();

Pool& ThePool() {
  static auto* pool = [] {
    tv_mem_release_add(Trim);
    return new Pool;  // never destroyed: buffers may be released during exit
  }();
  return *pool;
}

// Unmaps what waited unused since the last trim beyond the warm part, so a
// burst of sessions ending leaves the pool as it was within two rounds of the
// daemon's periodic memory release, without costing the burst itself a
// system call (and a TLB flush on every core) per buffer.
void Trim() {
  std::vector<std::pair<std::vector<void*>, std::size_t>> gone;
  {
    Pool& pool = ThePool();
    std::lock_guard lock(pool.mutex);
    for (auto& p : pool.sizes) {
      gone.emplace_back(std::vector<void*>{}, p.size);
      p.free.trim(RelayBuffer::kWarmPooled, gone.back().first);
    }
  }
  for (auto& [mappings, size] : gone)
    for (void* data : mappings) ::munmap(data, size);
}

}  // namespace

RelayBuffer::RelayBuffer(std::size_t size) : size_(size) {
  if (size == 0) return;
  {
    Pool& pool = ThePool();
    std::lock_guard lock(pool.mutex);
    if (void* data = pool.Of(size).take()) {
      data_ = static_cast<std::uint8_t*>(data);
      return;
    }
  }
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<std::uint8_t*>(p);
}

RelayBuffer::~RelayBuffer() {
  if (!data_) return;
  Pool& pool = ThePool();
  std::size_t keep = 0;
  {
    std::lock_guard lock(pool.mutex);
    auto& p = pool.Of(size_);
    if (!p.full()) {
      keep = p.size() < kWarmPooled ? kKeptBytes : kColdKeptBytes;
      if (keep > size_) keep = size_;
      if (written_ <= keep && p.put(data_)) return;
    }
  }
  // What was written past the kept pages reads as zero again and costs no
  // memory while the mapping waits in the pool.
  if (keep && ::madvise(data_ + keep, size_ - keep, MADV_DONTNEED) == 0) {
    std::lock_guard lock(pool.mutex);
    if (pool.Of(size_).put(data_)) return;
  }
  ::munmap(data_, size_);
}

RelayBuffer::RelayBuffer(RelayBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      written_(std::exchange(other.written_, 0)) {}

std::size_t RelayBuffer::Pooled(std::size_t size) {
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mutex);
  return pool.Of(size).size();
}

void RelayBuffer::TrimPool() { Trim(); }

}  // namespace adaptio::s2s
