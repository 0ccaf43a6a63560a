#pragma once
// One direction buffer of a relay session: `size` bytes mapped from the
// system on their own, never filled in advance. A page costs memory only once
// a read has put bytes in it, and the whole mapping goes back to the system
// when the session ends, so idle sessions stay cheap and a burst of sessions
// leaves nothing behind in the allocator.
// Threads: owned by one session; touched only by that session's pump.
// Outside input: none (the peers' bytes land in it, unparsed).
#include <cstddef>
#include <cstdint>

namespace adaptio::s2s {

class RelayBuffer {
 public:
  // Maps `size` bytes (none for 0). Throws std::bad_alloc when the system
  // refuses the mapping.
  explicit RelayBuffer(std::size_t size);
  ~RelayBuffer();
  RelayBuffer(RelayBuffer&& other) noexcept;
  RelayBuffer& operator=(RelayBuffer&&) = delete;
  RelayBuffer(const RelayBuffer&) = delete;
  RelayBuffer& operator=(const RelayBuffer&) = delete;

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace adaptio::s2s
