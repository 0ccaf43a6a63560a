#pragma once
// The write-side state of a datagram socket: the one frame that earlier
// writes began and did not finish, and the buffer of the write in progress.
// Owned by its socket; touched only by the socket's one writer, on the
// socket's strand. Outside input: the frames of the stream being written.
#include <cstddef>
#include <vector>

namespace adaptio::d2s {

struct PartialDatagramTracker {
  // The write being started: its buffer (not owned) and how many of its
  // bytes the first-datagram send takes.
  const std::byte* data = nullptr;
  std::size_t consumed = 0;
  std::size_t size = 0;

  // Empty, or a proper prefix of exactly one frame: its high length byte,
  // its length field, or its length field and 1..L-1 payload bytes. Never a
  // complete frame, so never more than 65,536 bytes. Clearing keeps the
  // capacity.
  std::vector<std::byte> pending;

  // True when `pending` followed by [data, data + size) holds the whole
  // first frame (a zero-length frame is whole once its length field is).
  // Otherwise appends the whole buffer to `pending` and returns false.
  // Requires size >= 1.
  bool is1stDatagramComplete();

  // The frame that `pending` began and the current buffer completes: its
  // payload as the pending part (`head`) and the part taken from `data`
  // (`tail`), and `consumed`, the bytes of `data` up to the frame's end.
  // Requires that is1stDatagramComplete() answered true with `pending` not
  // empty; consumed is then at least 1.
  struct FirstDatagram {
    std::size_t length;
    const std::byte* head;
    std::size_t head_size;
    const std::byte* tail;
    std::size_t tail_size;
    std::size_t consumed;
  };
  FirstDatagram first_datagram() const;
};

}  // namespace adaptio::d2s
