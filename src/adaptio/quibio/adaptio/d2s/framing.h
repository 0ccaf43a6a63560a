#pragma once
// The record format of a datagram carried in a byte stream: a 2-byte
// big-endian payload length, then the payload. Pure functions; any thread.
// Outside input: the length fields of the stream written to a UDP side.
#include <cstddef>
#include <cstdint>

namespace adaptio {

// Longest payload a reading socket frames. The field could carry 65,535,
// but no UDP payload the system delivers comes near either value.
inline constexpr std::size_t kMaxDatagramLength = 65534;

// Room a read needs before it takes the next datagram: a length field plus
// a payload of any size, so a datagram is never truncated.
inline constexpr std::size_t kMinDatagramReadRoom = 65535;

// Returns for lengths up to kMaxDatagramLength; throws std::logic_error
// "datagram too long, length=<n>" above it.
void CheckDatagramLength(std::size_t length);

namespace d2s {

inline constexpr std::size_t kFrameHeaderSize = 2;

inline std::size_t ReadFrameLength(std::byte high, std::byte low) {
  return (std::to_integer<std::size_t>(high) << 8) | std::to_integer<std::size_t>(low);
}

inline std::size_t ReadFrameLength(const std::byte* p) { return ReadFrameLength(p[0], p[1]); }

inline void WriteFrameLength(std::byte* p, std::size_t length) {
  p[0] = static_cast<std::byte>((length >> 8) & 0xFF);
  p[1] = static_cast<std::byte>(length & 0xFF);
}

}  // namespace d2s
}  // namespace adaptio
