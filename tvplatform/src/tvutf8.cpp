/*
 * UTF-8 / UTF-16 helpers and URI scheme checks.
 * Threads: any; no shared state.
 * Input: texts from peers and users; no function reads past a NUL or past
 * the byte count it is given.
 */
#include "tv_utf8.h"

#include "tv_errno.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace {

using u8 = unsigned char;

/* Sequence length announced by a lead byte (no validation). */
size_t lead_len(u8 c) {
  // A stray continuation byte (0x80 to 0xBF) counts as length 1, so code that steps by this value
  // moves on by one byte. 0xFE and 0xFF fall through to 6; decode_one turns them away before it
  // asks for a length.
  if (c < 0xC0) return 1;
  if (c < 0xE0) return 2;
  if (c < 0xF0) return 3;
  if (c < 0xF8) return 4;
  if (c < 0xFC) return 5;
  return 6;
}

bool is_cont(u8 c) { return c >= 0x80 && c <= 0xBF; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

/* Steps over one character by its lead byte, never past a NUL. */
const char* step_char(const char* p) {
  // A NUL has length 1 too, so stepping from the terminator would land behind it. Callers test *p
  // before they call.
  size_t n = lead_len((u8)*p);
  // The loop looks for a NUL from the second byte on, so a cut sequence such as E2 82 NUL is
  // stepped as two bytes and leaves the caller on the NUL.
  size_t i = 1;
  while (i < n && p[i]) ++i;
  return p + i;
}

/* Structural decode of one sequence for the converters: lead-byte length,
 * continuation bytes, no overlong forms. Surrogates and values above
 * U+10FFFF are returned for the caller to judge. Returns the byte count, or
 * 0 for a malformed sequence. */
size_t decode_one(const u8* p, uint32_t* cp) {
  u8 c = p[0];
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  // 0x80 to 0xBF cannot start a sequence, and 0xFE and 0xFF announce no length.
  if (c < 0xC0 || c >= 0xFE) return 0;
  size_t n = lead_len(c);
  // Keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, down to 0x01 for
  // six.
  uint32_t v = c & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    // The terminating NUL is no continuation byte, so a sequence cut by the end of the text fails
    // here before a later byte is read.
    if (!is_cont(p[i])) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    v = (v << 6) | (p[i] & 0x3F);
  }
  // Smallest value that needs each length, indexed by n. C0 80 decodes to 0, below 0x80, so it is
  // refused and cannot pass as a hidden NUL.
  static const uint32_t min_for_len[7] = {0, 0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
  if (v < min_for_len[n]) return 0;
  *cp = v;
  return n;
}

size_t utf8_units(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// Writes no terminator and checks no room; the caller sizes the buffer with utf8_units first.
// U+20AC becomes E2 82 AC.
size_t put_utf8(uint32_t cp, char* out) {
  size_t n = utf8_units(cp);
  if (n == 1) {
    out[0] = (char)cp;
  } else if (n == 2) {
    out[0] = (char)(0xC0 | (cp >> 6));
    out[1] = (char)(0x80 | (cp & 0x3F));
  } else if (n == 3) {
    out[0] = (char)(0xE0 | (cp >> 12));
    out[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
    out[2] = (char)(0x80 | (cp & 0x3F));
  } else {
    out[0] = (char)(0xF0 | (cp >> 18));
    out[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
    out[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
    out[3] = (char)(0x80 | (cp & 0x3F));
  }
  return n;
}

}  // namespace

extern "C" {

int tv_uri_valid_scheme(const char* text, size_t len) {
  // A NUL inside len belongs to none of the accepted classes, so a len that is too large still
  // stops at the terminator.
  if (!text || len == 0 || !is_alpha(text[0])) return 0;
  for (size_t i = 1; i < len; ++i) {
    char c = text[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 1;
}

int tv_uri_valid_scheme_term(const char* text) { return text ? tv_uri_valid_scheme(text, strlen(text)) : 0; }

int tv_uri_valid_uri(const char* text) {
  if (!text) return 0;
  const char* colon = strchr(text, ':');
  // The tests run left to right, so for "http:" the NUL in colon[1] ends them before colon[2] is
  // read.
  if (!colon || colon[1] != '/' || colon[2] != '/') return 0;
  size_t n = (size_t)(colon - text);
  /* A one-letter scheme is a drive letter; '/' cannot pass the scheme test. */
  return n >= 2 && tv_uri_valid_scheme(text, n);
}

size_t tv_utf8_len(const char* text) { return text ? strlen(text) : 0; }

size_t tv_utf16_len(const uint16_t* text) {
  size_t n = 0;
  if (text)
    while (text[n]) ++n;
  return n;
}

// Counts by lead bytes without validating: a truncated sequence is one character, and a stray
// continuation byte is one as well.
size_t tv_utf8_charlength(const char* text) {
  size_t n = 0;
  if (text)
    for (const char* p = text; *p; p = step_char(p)) ++n;
  return n;
}

// If n exceeds the character count, the result points at the terminating NUL. Empty text gives
// nullptr, not text, so callers that subtract pointers must exclude it first.
const char* tv_utf8_jump_to_char(const char* text, size_t n) {
  if (!text || !*text) return nullptr;
  const char* p = text;
  for (size_t i = 0; i < n && *p; ++i) p = step_char(p);
  return p;
}

// Checks only the sequence at pos. The result is nullptr if it is well formed, otherwise the last
// byte of the rejected part, so a caller resumes one byte after it. For E2 82 41 that is the 82,
// and the 'A' survives.
const char* tv_utf8c_find_invalid_byte(const char* pos, size_t avail) {
  const u8* p = (const u8*)pos;
  if (avail == 0) return pos;
  u8 c = p[0];
  if (c < 0x80) return nullptr;
  // C0 and C1 could only start overlong forms, and F5 upwards would exceed U+10FFFF.
  if (c < 0xC2 || c > 0xF4) return pos;
  size_t n = lead_len(c);
  // Four lead bytes narrow the range of the second byte: E0 and F0 to bar overlong forms, ED to
  // bar surrogates (ED A0 80 would be U+D800), F4 to stay within U+10FFFF.
  u8 lo = 0x80, hi = 0xBF;
  if (c == 0xE0)
    lo = 0xA0;
  else if (c == 0xED)
    hi = 0x9F;
  else if (c == 0xF0)
    lo = 0x90;
  else if (c == 0xF4)
    hi = 0x8F;
  for (size_t i = 1; i < n; ++i) {
    // The avail test comes first, so a sequence cut by the byte limit counts as invalid without
    // reading beyond it.
    bool ok = i < avail && p[i] >= (i == 1 ? lo : 0x80) && p[i] <= (i == 1 ? hi : 0xBF);
    if (!ok) return pos + (i == 1 ? 0 : i - 1);
  }
  return nullptr;
}

size_t tv_utf8_well_formed_length(const char* text, size_t max) {
  if (!text) return 0;
  size_t pos = 0;
  while (pos < max && text[pos]) {
    // Passing the remaining bytes makes a character that straddles max end the prefix, so the step
    // below cannot carry pos past max.
    if (tv_utf8c_find_invalid_byte(text + pos, max - pos)) break;
    pos += lead_len((u8)text[pos]);
  }
  return pos;
}

int tv_utf8_is_valid(const char* text, size_t max) {
  if (!text) return 0;
  // Valid means that the well-formed prefix reaches the NUL or max, whichever comes first. Empty
  // text is therefore valid.
  return tv_utf8_well_formed_length(text, max) == strnlen(text, max);
}

int tv_utf8_replace_invalid_sequence(char* out, const char* text, size_t* size, const char* repl,
                                     size_t repl_len) {
  // On entry *size is the capacity of out including the NUL; on return it is the length without
  // it.
  if (!out || !text || !size || *size == 0) return EINVAL;
  if (!repl) {
    repl = "\xEF\xBF\xBD";
    repl_len = 3;
  }
  size_t room = *size, o = 0, left = strlen(text);
  bool replaced = false, short_out = false;
  const char* p = text;
  while (left > 0) {
    const char* bad = tv_utf8c_find_invalid_byte(p, left);
    const char* src = bad ? repl : p;
    size_t n = bad ? repl_len : lead_len((u8)*p);
    // Keeps one byte for the NUL and copies whole characters or whole replacements only, so a
    // short buffer never ends in a partial one.
    if (o + n + 1 > room) {
      short_out = true;
      break;
    }
    memcpy(out + o, src, n);
    o += n;
    // The whole rejected part becomes one replacement: for E2 82 41, bad is p + 1, two bytes are
    // consumed and the 'A' is copied next.
    size_t used = bad ? (size_t)(bad - p) + 1 : n;
    p += used;
    left -= used;
    replaced |= bad != nullptr;
  }
  out[o] = '\0';
  *size = o;
  // A replacement takes precedence over a short buffer when both happened.
  if (replaced) return EILLUTFSTR;
  return short_out ? EBUFFER : 0;
}

int tv_utf8_trim_trailing_partial(char* text, size_t* len) {
  if (!text) return EINVAL;
  size_t L = len ? *len : strlen(text);
  if (L == 0) return 0;
  u8 last = (u8)text[L - 1];
  if (last < 0x80) return 0;
  // A lead byte at the very end has none of its continuation bytes, so it alone is dropped.
  if (last >= 0xC0) {
    text[L - 1] = '\0';
    L -= 1;
  } else {
    size_t i = L - 1, count = 0;
    while (is_cont((u8)text[i])) {
      ++count;
      if (i == 0) return EINVAL;
      --i;
    }
    if ((u8)text[i] < 0x80) return EINVAL;
    // For 'a' E2 82, one continuation byte was counted but E2 announces three bytes in all; 2 !=
    // 3, so the text is cut to "a". A complete last character leaves the text as it is.
    if (count + 1 != lead_len((u8)text[i])) {
      text[i] = '\0';
      L = i;
    }
  }
  if (len) *len = L;
  return 0;
}

// Sizes are in bytes, not units. ERANGE reports the bytes needed including the terminator, while
// success reports them without it. A null out with *size 0 thus asks for the size.
int tv_utf8_to_utf16(const char* text, int lenient, uint16_t* out, size_t* size) {
  if (!text || !size || (!out && *size != 0)) return EINVAL;
  size_t units = 0;
  // The first pass validates and measures, the second writes, so out stays untouched on any error.
  for (int pass = 0; pass < 2; ++pass) {
    const u8* p = (const u8*)text;
    size_t w = 0;
    for (;;) {
      uint32_t cp;
      size_t n = decode_one(p, &cp);
      if (n == 0) return EINVAL;
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        // Lenient mode only replaces surrogates and values above U+10FFFF; malformed bytes have
        // already failed above.
        if (!lenient) return EINVAL;
        cp = 0xFFFD;
      }
      if (pass == 1) {
        if (cp > 0xFFFF) {
          // U+1F600 gives v = 0xF600 and the pair D83D DE00.
          uint32_t v = cp - 0x10000;
          out[w] = (uint16_t)(0xD800 | (v >> 10));
          out[w + 1] = (uint16_t)(0xDC00 | (v & 0x3FF));
        } else {
          out[w] = (uint16_t)cp;
        }
      }
      w += cp > 0xFFFF ? 2 : 1;
      // The NUL is converted and counted before the loop ends, so units is at least 1 and the
      // subtraction at the end cannot wrap.
      if (cp == 0) break;
      p += n;
    }
    if (pass == 0) {
      units = w;
      if (*size < 2 * units) {
        *size = 2 * units;
        return ERANGE;
      }
    }
  }
  *size = 2 * (units - 1);
  return 0;
}

// Start and count are in UTF-16 units and are not checked against the text's end. The output gets
// no NUL, and *size does not count one.
int tv_utf16_substr_to_utf8(const uint16_t* text, size_t start, long count, int lenient, char* out,
                            size_t* size) {
  if (!text || !size || (!out && *size != 0)) return EINVAL;
  if (count <= 0) return 0;
  const uint16_t* u = text + start;
  size_t n = (size_t)count, need = 0;
  for (int pass = 0; pass < 2; ++pass) {
    size_t w = 0;
    for (size_t i = 0; i < n; ++i) {
      uint32_t cp = u[i];
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        // A high surrogate as the last unit of the range is refused in lenient mode too. The test
        // also keeps u[i + 1] inside the range.
        if (i + 1 == n) return EINVAL;
        if (u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
          // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (u[i + 1] - 0xDC00);
          ++i;
        } else if (!lenient) {
          return EINVAL;
        }
      } else if (cp >= 0xDC00 && cp <= 0xDFFF && !lenient) {
        return EINVAL;
      }
      // In lenient mode a lone surrogate reaches this point unchanged and is written as three
      // bytes.
      if (pass == 1) put_utf8(cp, out + w);
      w += utf8_units(cp);
    }
    if (pass == 0) {
      need = w;
      if (*size < need) {
        *size = need;
        return ERANGE;
      }
    }
  }
  *size = need;
  return 0;
}

int tv_utf16_to_utf8(const uint16_t* text, int lenient, char* out, size_t* size) {
  return tv_utf16_substr_to_utf8(text, 0, text ? (long)tv_utf16_len(text) : 0, lenient, out, size);
}

// max counts characters, not bytes, so a caller's out needs up to 4 * max + 1 bytes. With a null
// out the result comes from malloc and the caller frees it. A negative mode keeps the end of the
// text, a positive one the start, zero both.
char* tv_utf8_compress_string_with_ellipsis(const char* text, char* out, size_t max, int mode) {
  // The validity check has to come first: the counting and jumping below rely on lead bytes alone.
  if (!text || !*text || max <= 2 || !tv_utf8_is_valid(text, SIZE_MAX)) return nullptr;
  size_t chars = tv_utf8_charlength(text), len = strlen(text);
  if (chars <= max) {
    char* dst = out ? out : static_cast<char*>(malloc(len + 1));
    if (dst) memcpy(dst, text, len + 1);
    return dst;
  }
  size_t head = 0, tail = 0;
  if (mode < 0)
    tail = max - 3;
  else if (mode > 0)
    head = max - 3;
  else {
    // The two parts add up to max - 3: max 10 gives 3 and 4, max 9 gives 3 and 3.
    head = (max - 3) / 2;
    tail = (max - 2) / 2;
  }
  size_t head_bytes = (size_t)(tv_utf8_jump_to_char(text, head) - text);
  // chars exceeds max here, so the subtraction cannot wrap. A tail of 0 jumps to the NUL and
  // copies nothing.
  const char* tail_at = tv_utf8_jump_to_char(text, chars - tail);
  size_t tail_bytes = len - (size_t)(tail_at - text);
  char* dst = out ? out : static_cast<char*>(malloc(head_bytes + 3 + tail_bytes + 1));
  if (!dst) return nullptr;
  memcpy(dst, text, head_bytes);
  memcpy(dst + head_bytes, "...", 3);
  memcpy(dst + head_bytes + 3, tail_at, tail_bytes);
  dst[head_bytes + 3 + tail_bytes] = '\0';
  return dst;
}

}  // extern "C"
