// Fuzz target: the base64, base64url and base16 codecs. The first byte sets
// the output buffer size for the decoders (so that too-small buffers are
// exercised); the rest is decoded as text by each decoder and encoded as
// bytes by each encoder, and every encoding must decode back to its bytes.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fuzz_log.h"
#include "tv_string.h"

namespace {

using Decoder = int (*)(const char*, size_t, void*, size_t, size_t*);

// A decode into `room` bytes either succeeds within them or refuses.
void decode_into(Decoder dec, const char* text, size_t len, size_t room) {
  std::vector<uint8_t> out(room + 1, 0xA5);
  size_t got = 0;
  if (dec(text, len, out.data(), room, &got) == 0 && got > room) abort();
  if (out[room] != 0xA5) abort();  // written past the size given
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzlog::quiet_platform_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t room = data[0];
  const char* text = reinterpret_cast<const char*>(data + 1);
  const size_t len = size - 1;

  decode_into(tv_str_base64_to_buf, text, len, room);
  decode_into(tv_str_base64url_to_buf, text, len, room);
  decode_into(tv_str_base16_to_buf, text, len, room);
  // Decoding into ample room: what the standard decoder accepts, it keeps.
  std::vector<uint8_t> big(len + 4);
  size_t got = 0;
  if (tv_str_base64_to_buf(text, len, big.data(), big.size(), &got) == 0 && got > 3 * (len / 4 + 1)) abort();

  // Round trips of the bytes.
  std::vector<char> enc(4 * (len / 3 + 2) + 1);
  size_t elen = 0;
  if (tv_str_buf_to_base64_with_len(data + 1, len, enc.data(), enc.size(), &elen) != 0) abort();
  if (elen != strlen(enc.data())) abort();
  std::vector<uint8_t> back(len + 3);
  got = 0;
  if (len > 0) {
    if (tv_str_base64_to_buf(enc.data(), elen, back.data(), back.size(), &got) != 0 || got != len ||
        memcmp(back.data(), data + 1, len) != 0)
      abort();
  }

  std::vector<char> url(tv_str_base64url_rqlen(len));
  elen = 0;
  if (tv_str_buf_to_base64url_with_len(data + 1, len, url.data(), url.size(), &elen) != 0) abort();
  if (url.size() > 1 && tv_str_buf_to_base64url(data + 1, len, url.data(), url.size() - 1) == 0) abort();
  tv_str_buf_to_base64url_with_len(data + 1, len, url.data(), url.size(), &elen);
  got = 0;
  if (len > 0) {
    if (tv_str_base64url_to_buf(url.data(), elen, back.data(), back.size(), &got) != 0 || got != len ||
        memcmp(back.data(), data + 1, len) != 0)
      abort();
  }

  std::vector<char> hex(2 * len + 1);
  if (tv_str_buf_to_base16(data + 1, len, hex.data(), hex.size()) != 0) abort();
  if (len > 0) {
    got = 0;
    if (tv_str_base16_to_buf(hex.data(), 2 * len, back.data(), back.size(), &got) != 0 || got != len ||
        memcmp(back.data(), data + 1, len) != 0)
      abort();
  }
  return 0;
}
