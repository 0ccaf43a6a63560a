/*
 * UUIDs: 16 random bytes with the version-4 and variant bits, their text
 * form, parsing and validation.
 * Threads: any; the generator (the kernel's random source) is thread-safe.
 * Input: UUID texts parsed here come from peers.
 */
#include "tv_uuid.h"

#include "tv_errno.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" {

int tv_uuid_init(tv_uuid* u) {
  if (!u) return EINVAL;
  arc4random_buf(u->bytes, sizeof u->bytes);
  // Only the upper four bits change: 0xAB becomes 0x4B, so the text form has a '4' at index 14.
  u->bytes[6] = (uint8_t)((u->bytes[6] & 0x0F) | 0x40); /* version 4: random */
  // The top two bits become 10, so the digit at index 19 is 8, 9, a or b.
  u->bytes[8] = (uint8_t)((u->bytes[8] & 0x3F) | 0x80); /* RFC 4122 variant */
  return 0;
}

int tv_uuid_string(const tv_uuid* u, char* buf, size_t size) {
  if (!u || !buf || size == 0) return EINVAL;
  const uint8_t* b = u->bytes;
  snprintf(buf, size, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
           b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return 0;
}

int tv_uuid_to(char* buf, size_t size, size_t* offset) {
  size_t off = offset ? *offset : 0;
  if (!buf) return EINVAL;
  // Testing off against size first keeps size - off from wrapping.
  if (off >= size || size - off < TV_UUID_STR_LEN + 1) return EBUFFER;
  tv_uuid u;
  tv_uuid_init(&u);
  tv_uuid_string(&u, buf + off, size - off);
  // The offset ends on the NUL, so the next append overwrites it.
  if (offset) *offset = off + TV_UUID_STR_LEN;
  return 0;
}

int tv_uuid_destroy(tv_uuid* u) {
  if (u) memset(u, 0, sizeof *u);
  return 0;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int tv_uuid_extract_raw(const char* text, uint8_t raw[16]) {
  if (!text || !raw) return EINVAL;
  if (!*text) return ERANGE;
  size_t digits = 0;
  // Dashes are skipped wherever they stand, and reading ends at the 32nd digit, so later text is
  // not examined. On an error raw may already be partly written.
  for (const char* p = text; *p && digits < 32; ++p) {
    if (*p == '-') continue;
    int v = hex_value(*p);
    if (v < 0) return EINVAL;
    // The high digit assigns and the low one is or-ed in, so raw needs no clearing: "4b" gives
    // 0x40, then 0x4B.
    if (digits % 2 == 0)
      raw[digits / 2] = (uint8_t)(v << 4);
    else
      raw[digits / 2] |= (uint8_t)v;
    ++digits;
  }
  return digits < 32 ? ERANGE : 0;
}

int tv_uuid_is_valid(const char* text, size_t max) {
  // strnlen stops at max, so with max equal to TV_UUID_STR_LEN the text needs no NUL.
  if (!text || !*text || strnlen(text, max) != TV_UUID_STR_LEN) return 0;
  for (size_t i = 0; i < TV_UUID_STR_LEN; ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : hex_value(text[i]) < 0) return 0;
  }
  return 1;
}

}  // extern "C"
