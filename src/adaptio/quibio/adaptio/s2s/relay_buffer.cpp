// Direction buffers mapped whole from the system (see relay_buffer.h).
// Anonymous private mappings are zero pages that the kernel backs only when
// written, and munmap returns them at once: no allocator keeps them.
#include "quibio/adaptio/s2s/relay_buffer.h"

#include <sys/mman.h>

#include <new>
#include <utility>

namespace adaptio::s2s {

RelayBuffer::RelayBuffer(std::size_t size) : size_(size) {
  if (size == 0) return;
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<std::uint8_t*>(p);
}

RelayBuffer::~RelayBuffer() {
  if (data_) ::munmap(data_, size_);
}

RelayBuffer::RelayBuffer(RelayBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

}  // namespace adaptio::s2s
