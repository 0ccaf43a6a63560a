// Fuzz target: the negotiation record codec. Any bytes are parsed as a raw,
// format 0 or format 1 record; an accepted record is scanned, read through
// every typed accessor and encoded in both formats, and each encoding must
// parse back to a record that encodes to the same bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "quib_tlv.h"

namespace {

void ignore_entry(void*, uint16_t, uint32_t, uint32_t, const char*) {}

std::vector<uint8_t> encode(quib_tlv* t, int fmt) {
  int32_t need = quib_tlv_encode_rqsz(t, fmt);
  if (need <= 0) abort();
  std::vector<uint8_t> out(static_cast<size_t>(need));
  int32_t len = need;
  if (quib_tlv_encode(t, fmt, out.data(), &len) != 0 || len < 0 || len > need) abort();
  out.resize(static_cast<size_t>(len));
  // A buffer one byte short must be refused, never overrun.
  if (need > 1) {
    std::vector<uint8_t> small(static_cast<size_t>(need - 1));
    int32_t slen = need - 1;
    if (quib_tlv_encode(t, fmt, small.data(), &slen) == 0 && slen > need - 1) abort();
  }
  return out;
}

void read_everything(quib_tlv* t) {
  for (uint32_t tag = 0; tag < 200; ++tag) {
    uint8_t v8;
    uint16_t v16;
    uint32_t v32;
    uint64_t v64;
    quib_tlv_read_8_(t, tag, &v8);
    quib_tlv_read_16_(t, tag, &v16);
    quib_tlv_read_32_(t, tag, &v32);
    quib_tlv_read_64_(t, tag, &v64);
    char text[64];
    if (quib_tlv_read_str_(t, tag, text, sizeof text) == 0 && memchr(text, '\0', sizeof text) == nullptr)
      abort();
    if (const char* s = quib_tlv_str_(t, tag)) (void)strlen(s);
    uint8_t raw[32];
    size_t size = sizeof raw;
    if (quib_tlv_read_(t, tag, raw, &size) == 0 && size > sizeof raw) abort();
    sockaddr_storage sa{};
    quib_tlv_read_sockaddr_(t, tag, &sa);
    quib_tlv_node* it = nullptr;
    int guard = 0;
    while (quib_tlv_find_tag(t, tag, &it) != nullptr && ++guard < 70000) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quib_tlv* t = nullptr;
  if (quib_tlv_create(&t, "fuzz ", data, size) != 0) return 0;
  quib_tlv_scan(t, ignore_entry, nullptr);
  read_everything(t);
  for (int fmt : {QUIB_TLV_FMT_RAW, QUIB_TLV_FMT_B64URL}) {
    std::vector<uint8_t> once = encode(t, fmt);
    quib_tlv* back = nullptr;
    if (quib_tlv_create(&back, "fuzz ", once.data(), once.size()) != 0) abort();
    if (encode(back, fmt) != once) abort();
    quib_tlv_dispose(&back);
  }
  // Appending to a parsed record stays within its capacity.
  quib_tlv_write_str_(t, 1, "fuzz");
  quib_tlv_write_64_(t, 2, 1);
  quib_tlv_dispose(&t);
  return 0;
}
