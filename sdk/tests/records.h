// records.h - test helper: encodes a negotiation record into bytes and
// builds the socket addresses the record tests put into and read from one.
#ifndef SDK_TESTS_RECORDS_H
#define SDK_TESTS_RECORDS_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdint>
#include <vector>

#include "quib_tlv.h"

namespace sdktest {

// The record in format fmt; a failed encode fails the calling test.
inline std::vector<uint8_t> encode(quib_tlv* t, int fmt = QUIB_TLV_FMT_RAW) {
  int32_t len = quib_tlv_encode_rqsz(t, fmt);
  std::vector<uint8_t> out(static_cast<size_t>(len));
  EXPECT_EQ(quib_tlv_encode(t, fmt, out.data(), &len), 0);
  out.resize(static_cast<size_t>(len));
  return out;
}

inline sockaddr_storage v4(const char* a, uint16_t port) {
  sockaddr_storage ss{};
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  inet_pton(AF_INET, a, &in->sin_addr);
  return ss;
}

inline sockaddr_storage v6(const char* a, uint16_t port) {
  sockaddr_storage ss{};
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  inet_pton(AF_INET6, a, &in6->sin6_addr);
  return ss;
}

}  // namespace sdktest

#endif
