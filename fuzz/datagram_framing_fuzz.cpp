// Fuzz target: the framing of datagrams in a relayed byte stream and the
// tracker of a frame cut between writes. The input is a stream of frames
// (2-byte length, payload) and the sizes of the writes it arrives in; the
// write side is driven as a datagram socket drives it, and the datagrams
// it produces must be the stream's frames, in order, whatever the cuts,
// with the unfinished last frame left pending.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quibio/adaptio/d2s/framing.h"
#include "quibio/adaptio/d2s/partial_datagram_tracker.h"

namespace {

using Bytes = std::vector<std::byte>;
using adaptio::d2s::kFrameHeaderSize;
using adaptio::d2s::ReadFrameLength;

// One write of `piece`, as the socket's start_write and its synchronous
// batch do it; returns the bytes the write took.
size_t write_some(adaptio::d2s::PartialDatagramTracker& t, const std::byte* p, size_t size,
                  std::vector<Bytes>& sent) {
  t.data = p;
  t.size = size;
  t.consumed = 0;
  if (!t.is1stDatagramComplete()) return size;
  if (t.pending.empty()) {
    size_t count = 0;
    while (count < size) {
      const size_t rest = size - count;
      const size_t length = rest >= kFrameHeaderSize ? ReadFrameLength(p + count) : 0;
      if (rest < kFrameHeaderSize || length > rest - kFrameHeaderSize) {
        t.pending.assign(p + count, p + size);
        count += rest;
        break;
      }
      const std::byte* payload = p + count + kFrameHeaderSize;
      sent.emplace_back(payload, payload + length);
      count += length + kFrameHeaderSize;
    }
    return count;
  }
  const auto d = t.first_datagram();
  if (d.consumed < 1 || d.consumed > size || d.head_size + d.tail_size != d.length) abort();
  Bytes datagram(d.head, d.head + d.head_size);
  datagram.insert(datagram.end(), d.tail, d.tail + d.tail_size);
  sent.push_back(std::move(datagram));
  t.pending.clear();
  return d.consumed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t ncuts = data[0] % 16;
  if (size < 1 + ncuts) return 0;
  std::vector<size_t> cuts;
  for (size_t i = 0; i < ncuts; ++i) cuts.push_back(1 + data[1 + i] % 64);
  if (cuts.empty()) cuts.push_back(size);
  const auto* stream = reinterpret_cast<const std::byte*>(data + 1 + ncuts);
  const size_t len = size - 1 - ncuts;

  // The frames and the unfinished tail, read straight from the stream.
  std::vector<Bytes> want;
  size_t at = 0;
  while (len - at >= kFrameHeaderSize) {
    const size_t l = ReadFrameLength(stream + at);
    if (l > len - at - kFrameHeaderSize) break;
    want.emplace_back(stream + at + kFrameHeaderSize, stream + at + kFrameHeaderSize + l);
    at += kFrameHeaderSize + l;
  }
  const Bytes tail(stream + at, stream + len);

  adaptio::d2s::PartialDatagramTracker t;
  std::vector<Bytes> sent;
  size_t pos = 0, ci = 0;
  while (pos < len) {
    size_t piece = std::min(cuts[ci++ % cuts.size()], len - pos);
    // A write goes on until its whole piece is taken, like async_write.
    while (piece > 0) {
      const size_t took = write_some(t, stream + pos, piece, sent);
      if (took == 0 || took > piece) abort();
      pos += took;
      piece -= took;
    }
  }
  if (sent != want || t.pending != tail) abort();
  return 0;
}
