#pragma once
// One direction buffer of a relay session: `size` bytes mapped from the
// system on their own, never filled in advance. A page costs memory only once
// a read has put bytes in it. When a session ends, its mapping goes to a bounded
// process-wide pool of mappings of that size, with everything past its first
// few pages handed back to the system; the next session takes it from there.
// Mapping and unmapping per connection cost more than the whole relay of a
// short connection (page-table set-up, and a TLB flush on every core that runs
// an event-loop thread); a bounded pool keeps what stays behind small.
// A reused mapping may hold an earlier session's bytes in its first pages: the
// relay only ever writes out what a read has just put there.
// The owner reports how far its reads wrote (Written): a buffer never written
// past its first pages, which is every short connection's, goes back to the
// pool without a system call, since handing pages back costs a TLB flush on
// every core that runs a thread of the process even when none is resident.
// Threads: owned by one session; touched only by that session's pump. The
// pool takes its own lock. Outside input: none (the peers' bytes land in it,
// unparsed).
#include <cstddef>
#include <cstdint>

namespace adaptio::s2s {

class RelayBuffer {
 public:
  // Most mappings kept for reuse per size: enough for a burst of sessions
  // ending at once. The first kWarmPooled keep their first kKeptBytes
  // resident while they wait, the others one page; the rest reads as zero
  // again. Mappings past the first kWarmPooled that no session took between
  // two of the daemon's periodic memory releases (tv_mem_release) are
  // unmapped then.
  static constexpr std::size_t kMaxPooled = 4096;
  static constexpr std::size_t kWarmPooled = 128;
  static constexpr std::size_t kKeptBytes = 16 * 1024;
  static constexpr std::size_t kColdKeptBytes = 4096;

  // Maps `size` bytes (none for 0), or takes a pooled mapping of that size.
  // Throws std::bad_alloc when the system refuses the mapping.
  explicit RelayBuffer(std::size_t size);
  // Pools the mapping, or unmaps it when the pool of its size is full.
  ~RelayBuffer();
  RelayBuffer(RelayBuffer&& other) noexcept;
  RelayBuffer& operator=(RelayBuffer&&) = delete;
  RelayBuffer(const RelayBuffer&) = delete;
  RelayBuffer& operator=(const RelayBuffer&) = delete;

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

  // Records that bytes [0, n) may have been written since the buffer was
  // taken (n is capped at size()). Whoever writes into data() reports it
  // before the buffer is released: what lies past the reported extent is
  // taken to be untouched and is not handed back to the system.
  void Written(std::size_t n) {
    if (n > written_) written_ = n < size_ ? n : size_;
  }

  // Mappings of `size` bytes waiting in the pool.
  static std::size_t Pooled(std::size_t size);
  // Unmaps the pooled mappings past the first kWarmPooled of each size that
  // no session took since the previous call (what tv_mem_release runs).
  static void TrimPool();

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t written_ = 0;  // bytes from the start that may hold data; the owner's thread
};

}  // namespace adaptio::s2s
