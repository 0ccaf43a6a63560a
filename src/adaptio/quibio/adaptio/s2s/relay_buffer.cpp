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

namespace adaptio::s2s {
namespace {

// Free mappings by size. Sessions of one bridge share a size, so a handful
// of sizes at most; a linear search is enough.
struct Pool {
  std::mutex mutex;
  std::vector<std::pair<std::size_t, std::vector<std::uint8_t*>>> free;

  std::vector<std::uint8_t*>& Of(std::size_t size) {
    for (auto& [s, list] : free)
      if (s == size) return list;
    return free.emplace_back(size, std::vector<std::uint8_t*>{}).second;
  }
};

Pool& ThePool() {
  static auto* pool = new Pool;  // never destroyed: buffers may be released during exit
  return *pool;
}

}  // namespace

RelayBuffer::RelayBuffer(std::size_t size) : size_(size) {
  if (size == 0) return;
  {
    Pool& pool = ThePool();
    std::lock_guard lock(pool.mutex);
    auto& list = pool.Of(size);
    if (!list.empty()) {
      data_ = list.back();
      list.pop_back();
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
  const bool tail_written = written_ > kKeptBytes;
  bool room = false;
  {
    std::lock_guard lock(pool.mutex);
    auto& list = pool.Of(size_);
    room = list.size() < kMaxPooled;
    if (room && !tail_written) {
      list.push_back(data_);
      return;
    }
  }
  // What was written past the first pages reads as zero again and costs no
  // memory while the mapping waits in the pool.
  if (room && ::madvise(data_ + kKeptBytes, size_ - kKeptBytes, MADV_DONTNEED) == 0) {
    std::lock_guard lock(pool.mutex);
    auto& list = pool.Of(size_);
    if (list.size() < kMaxPooled) {
      list.push_back(data_);
      return;
    }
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

}  // namespace adaptio::s2s
