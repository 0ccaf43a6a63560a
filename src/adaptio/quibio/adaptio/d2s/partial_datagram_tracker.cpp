// Completeness rule and first-datagram layout of a frame split across
// writes. Runs on the writing socket's strand; the bytes are the relayed
// stream, so every length read here is checked against what is present.
#include "quibio/adaptio/d2s/partial_datagram_tracker.h"

#include <algorithm>
#include <cassert>

#include "quibio/adaptio/d2s/framing.h"

namespace adaptio::d2s {

namespace {

// The frame length once `pending` and the new buffer give both its bytes.
bool LengthKnown(const std::vector<std::byte>& pending, const std::byte* data, std::size_t size,
                 std::size_t& length) {
  const std::size_t n = pending.size();
  if (n + size < kFrameHeaderSize) return false;
  if (n >= 2)
    length = ReadFrameLength(pending.data());
  else if (n == 1)
    length = ReadFrameLength(pending[0], data[0]);
  else
    length = ReadFrameLength(data);
  return true;
}

}  // namespace

bool PartialDatagramTracker::is1stDatagramComplete() {
  assert(size >= 1);
  std::size_t length = 0;
  if (LengthKnown(pending, data, size, length) && pending.size() + size - kFrameHeaderSize >= length)
    return true;
  pending.insert(pending.end(), data, data + size);
  return false;
}

PartialDatagramTracker::FirstDatagram PartialDatagramTracker::first_datagram() const {
  assert(!pending.empty());
  const std::size_t n = pending.size();
  std::size_t length = 0;
  LengthKnown(pending, data, size, length);
  // Length bytes still to come from the new buffer, then payload bytes.
  const std::size_t header_from_data = n < kFrameHeaderSize ? kFrameHeaderSize - n : 0;
  const std::size_t head_size = n > kFrameHeaderSize ? n - kFrameHeaderSize : 0;
  const std::size_t total = length + kFrameHeaderSize - n;
  assert(total >= 1 && total <= size);
  FirstDatagram d{};
  d.length = length;
  d.head = pending.data() + std::min(n, kFrameHeaderSize);
  d.head_size = head_size;
  d.tail = data + header_from_data;
  d.tail_size = total - header_from_data;
  d.consumed = total;
  return d;
}

}  // namespace adaptio::d2s
