// Strings: bounded text building into fixed and growing buffers, base64,
// base64url and base16 codecs, number parsing, wildcard matching, the
// command-line tokenizer and list splitting.
//
// No state: every function works on the caller's buffers and is safe on any
// thread. Decoders and parsers see outside input (negotiation records from
// peers, configuration words); they check every byte and never write past
// the size they are given.
#include "tv_string.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/types.h>

#include <array>

#include "tv_log.h"
#include "tv_utf8.h"

namespace {

constexpr const char kSource[] = "tvplatform/src/tvstring";
// Used when the caller hands in a size of zero; grow_double then takes it to 2048, 4096 and so on.
constexpr size_t kDefaultGrowSize = 1024;
constexpr int kMaxTokens = 1000;  // a 1000th token is refused
constexpr size_t kListChunk = 32;

constexpr const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr const char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Lies outside the digit ranges 0..63 and 0..15, so a table entry can't be both a digit value and
// this marker.
constexpr unsigned char kInvalid = 255;

// The padded decoder reads filter first to drop white space and refuse foreign bytes, then val for
// the six-bit digits. url_val has no entry for '=' or white space, so the URL-safe decoder refuses
// both.
struct Tables {
  unsigned char filter[256];   // 0 skipped white space, 1 alphabet or '=', 255 other
  unsigned char val[256];      // standard alphabet, '=' reads as 0
  unsigned char url_val[256];  // URL-safe alphabet only
};

// The order matters: everything is first marked invalid, then the alphabets, '=' and white space
// overwrite their own entries. Left zeroed, filter would treat unknown bytes as white space and
// val would read them as 'A'.
constexpr Tables make_tables() {
  Tables t{};
  for (int i = 0; i < 256; ++i) {
    t.filter[i] = kInvalid;
    t.val[i] = kInvalid;
    t.url_val[i] = kInvalid;
  }
  for (int i = 0; i < 64; ++i) {
    const auto c = static_cast<unsigned char>(kBase64[i]);
    t.filter[c] = 1;
    t.val[c] = static_cast<unsigned char>(i);
    t.url_val[static_cast<unsigned char>(kBase64Url[i])] = static_cast<unsigned char>(i);
  }
  t.filter[static_cast<unsigned char>('=')] = 1;
  // Padding adds zero bits when a group is assembled. 'A' reads as 0 too, so code that must tell
  // data from padding has to test for '=' itself.
  t.val[static_cast<unsigned char>('=')] = 0;
  t.filter[static_cast<unsigned char>('\t')] = 0;
  t.filter[static_cast<unsigned char>('\n')] = 0;
  t.filter[static_cast<unsigned char>('\r')] = 0;
  t.filter[static_cast<unsigned char>(' ')] = 0;
  return t;
}

constexpr Tables kTables = make_tables();

constexpr std::array<unsigned char, 256> make_base16() {
  std::array<unsigned char, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<unsigned char>(i);
  for (int i = 0; i < 6; ++i) {
    t['A' + i] = static_cast<unsigned char>(10 + i);
    t['a' + i] = static_cast<unsigned char>(10 + i);
  }
  return t;
}

constexpr std::array<unsigned char, 256> kBase16 = make_base16();

// Digit value of c for the prefixed integer parser; -1 when none.
int digit_value(unsigned char c) {
  // Letters run up to 35 ('z'), whatever the base, so the caller must still compare the result
  // with its base.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return -1;
}

// Fixed set of characters, unlike isspace(), whose answer can change with the locale.
bool is_c_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Cuts a trailing partial UTF-8 character off buf[0..*off) and terminates.
void trim_partial(char* buf, size_t* off) {
  size_t len = *off;
  // A failed call or an unchanged length leaves the cut where it was; the text can only get
  // shorter here, so the terminator written next stays inside the buffer.
  if (tv_utf8_trim_trailing_partial(buf, &len) == 0 && len < *off) *off = len;
  buf[*off] = '\0';
}

}  // namespace

extern "C" {

const char tv_str_hex_chars[] = "0123456789ABCDEF";
const char tv_str_hex_lc_chars[] = "0123456789abcdef";
// A plain array can't be initialised from a std::array, so the macros spell out its 256 entries in
// steps of 64 and 8. The table keeps C linkage and the values are written in one place,
// make_base16().
const unsigned char _tv_str_base16_lookup[256] = {
#define B16(i) kBase16[i]
#define B16_8(i) B16(i), B16(i + 1), B16(i + 2), B16(i + 3), B16(i + 4), B16(i + 5), B16(i + 6), B16(i + 7)
#define B16_64(i)                                                                                    \
  B16_8(i), B16_8(i + 8), B16_8(i + 16), B16_8(i + 24), B16_8(i + 32), B16_8(i + 40), B16_8(i + 48), \
      B16_8(i + 56)
    B16_64(0), B16_64(64), B16_64(128), B16_64(192)
#undef B16_64
#undef B16_8
#undef B16
};

// ---------------------------------------------------------------- bounded text

int tv_str_nto(char* buf, const char* text, size_t max, size_t size, size_t* offset) {
  // offset is read as the place to append and written back as the new end of the text; a null
  // offset means start at 0. size counts the terminator. With size 8 and offset 5, room is 2, so
  // appending "abc" stores "ab", terminates at index 7 and returns EBUFFER.
  size_t off = offset ? *offset : 0;
  // An offset equal to size leaves no byte for the terminator, so it is refused like a null
  // pointer. This check also keeps the subtraction for room from wrapping.
  if (buf == nullptr || text == nullptr || off >= size) {
    tv_log_msg(TV_LOG_INFO, kSource, __LINE__, "Warning: tv_str_to failure, args %p %p %zu %zu '%s'",
               static_cast<void*>(buf), static_cast<const void*>(text), size, off, text ? text : "(nil)");
    if (buf != nullptr && text == nullptr && off < size) buf[off] = '\0';
    return EINVAL;
  }
  const size_t room = size - off - 1;
  // strnlen() stops at max, so text needs no terminator when it holds at least max bytes. A max of
  // zero appends nothing and succeeds.
  const size_t n = max == 0 ? 0 : strnlen(text, max);
  const size_t copy = n < room ? n : room;
  // memmove() lets text lie inside buf, where memcpy() would be undefined for overlapping ranges.
  memmove(buf + off, text, copy);
  off += copy;
  buf[off] = '\0';
  int rc = 0;
  // Only cut text is trimmed. The shortened length goes back through offset, so it points at the
  // terminator and not past a removed partial character.
  if (n > room) {
    trim_partial(buf, &off);
    rc = EBUFFER;
  }
  if (offset) *offset = off;
  return rc;
}

int tv_str_vprintf_to(char* buf, size_t size, size_t* offset, const char* fmt, va_list ap) {
  size_t off = offset ? *offset : 0;
  if (buf == nullptr || fmt == nullptr || off >= size) {
    // Unlike tv_str_nto(), a refused call empties the whole buffer and not just the part from the
    // offset on.
    if (buf != nullptr && size != 0) buf[0] = '\0';
    return EINVAL;
  }
  const size_t room = size - off;
  va_list copy;
  // The first attempt works on a copy because formatting uses up a va_list, and ap is needed
  // intact if the text has to be formatted a second time.
  va_copy(copy, ap);
  errno = 0;
  const int n = vsnprintf(buf + off, room, fmt, copy);
  va_end(copy);
  if (n < 0) {
    const int err = errno != 0 ? errno : EINVAL;
    buf[off] = '\0';
    return err;
  }
  // n leaves out the terminator while room includes it: with room 8, seven characters fit and
  // eight don't.
  if (static_cast<size_t>(n) <= room - 1) {
    if (offset) *offset = off + static_cast<size_t>(n);
    return 0;
  }
  // vsnprintf cut the text anywhere; format again and cut at a character
  // boundary instead.
  char* tmp = static_cast<char*>(malloc(room + 1));
  if (tmp == nullptr) {
    buf[off] = '\0';
    return ENOMEM;
  }
  errno = 0;
  // One byte more than the destination has makes tmp hold at least one character too many, so
  // tv_str_nto() is sure to see an overflow, trim at a character boundary and return EBUFFER. With
  // room 8 and 20 characters of output, tmp keeps 8 and the destination takes at most 7.
  const int m = vsnprintf(tmp, room + 1, fmt, ap);
  if (m < 0) {
    const int err = errno != 0 ? errno : EINVAL;
    free(tmp);
    buf[off] = '\0';
    return err;
  }
  const int rc = tv_str_nto(buf, tmp, TV_STR_ALL, size, &off);
  free(tmp);
  if (offset) *offset = off;
  return rc;
}

int tv_str_printf_to(char* buf, size_t size, size_t* offset, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int rc = tv_str_vprintf_to(buf, size, offset, fmt, ap);
  va_end(ap);
  return rc;
}

char* tv_str_ndup(const char* text, size_t max) {
  // A null text yields an empty heap string, so a null result means that memory ran out. The
  // caller frees the result in either case.
  if (text == nullptr) {
    tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "tv_str_ndup() called with null string");
    return strdup("");
  }
  const size_t n = max == 0 ? 0 : strnlen(text, max);
  char* copy = static_cast<char*>(malloc(n + 1));
  if (copy == nullptr) return nullptr;
  memcpy(copy, text, n);
  copy[n] = '\0';
  return copy;
}

bool tv_str_is_blank(const char* text) { return text == nullptr || text[0] == '\0'; }

bool tv_str_is_present(const char* text) { return text != nullptr && text[0] != '\0'; }

int tv_trimmed_str_to(char* buf, const char* text, size_t size, size_t* offset) {
  const size_t off = offset ? *offset : 0;
  if (buf == nullptr || off >= size) {
    tv_log_msg(TV_LOG_INFO, kSource, __LINE__, "tv_trimmed_str_to failure, args %p %p %zu %zu %p",
               static_cast<void*>(buf), static_cast<const void*>(text), size, off,
               static_cast<void*>(offset));
    if (buf != nullptr && size != 0) buf[0] = '\0';
    return EINVAL;
  }
  // Handing the null on gives the same logging, terminator and EINVAL as a direct call to
  // tv_str_nto().
  if (text == nullptr) return tv_str_nto(buf, text, TV_STR_ALL, size, offset);
  const char* begin = text;
  while (*begin != '\0' && isspace(static_cast<unsigned char>(*begin))) ++begin;
  const char* end = begin + strlen(begin);
  while (end > begin && isspace(static_cast<unsigned char>(end[-1]))) --end;
  // The length is passed on as max, which is what leaves the trailing white space out; text itself
  // is not modified. "  ab " gives begin at 'a' and n = 2.
  const size_t n = static_cast<size_t>(end - begin);
  if (n == 0) {
    // Nothing to append; keep the terminator where the text ends.
    buf[off] = '\0';
    return 0;
  }
  return tv_str_nto(buf, begin, n, size, offset);
}

int tv_str_ncat(char* buf, const char* text, size_t size) {
  if (buf == nullptr || text == nullptr || size == 0) return EINVAL;
  // Without a terminator in the first size bytes this returns size, and the check for a full
  // buffer below turns that into EBUFFER. Empty text is accepted before that check, so it succeeds
  // even on a full buffer.
  size_t off = strnlen(buf, size);
  if (text[0] == '\0') return 0;
  if (off >= size - 1) return EBUFFER;
  return tv_str_nto(buf, text, TV_STR_ALL, size, &off);
}

int _tv_str_multito_IMPL(char* buf, size_t size, size_t* offset, const char* t1, const char* t2,
                         const char* t3, const char* t4, const char* t5, const char* t6, const char* t7,
                         const char* t8, const char* t9, const char* terminator) {
  // The last argument must be null, or nothing is written at all.
  if (terminator != nullptr) return EINVAL;
  const char* texts[] = {t1, t2, t3, t4, t5, t6, t7, t8, t9};
  int rc = 0;
  for (const char* t : texts) {
    // The list ends at the first null, so texts after a gap are ignored. The first append that
    // fails stops the loop, and what was written before it stays in buf.
    if (t == nullptr) break;
    rc = tv_str_nto(buf, t, TV_STR_ALL, size, offset);
    if (rc != 0) break;
  }
  return rc;
}

int _tv_str_multicat_IMPL(char* buf, size_t size, const char* t1, const char* t2, const char* t3,
                          const char* t4, const char* t5, const char* t6, const char* t7, const char* t8,
                          const char* t9, const char* terminator) {
  if (terminator != nullptr) return EINVAL;
  // A buffer with no terminator gives an offset equal to size, which tv_str_nto() then refuses; a
  // null buffer is refused there too.
  size_t off = buf != nullptr ? strnlen(buf, size) : 0;
  return _tv_str_multito_IMPL(buf, size, &off, t1, t2, t3, t4, t5, t6, t7, t8, t9, nullptr);
}

// ------------------------------------------------------------- growing buffers

namespace {

// Prepares a growing buffer: EINVAL, ENOMEM or 0.
int grow_prepare(char** buf, size_t* size) {
  if (buf == nullptr || size == nullptr) return EINVAL;
  // grow_double() relies on a nonzero size, since doubling zero would never make progress and the
  // retry loops would not end.
  if (*size == 0) *size = kDefaultGrowSize;
  if (*buf == nullptr) {
    *buf = static_cast<char*>(malloc(*size));
    if (*buf == nullptr) return ENOMEM;
    (*buf)[0] = '\0';
  }
  return 0;
}

// Doubles the buffer; on failure the old one stays and *size is unchanged.
int grow_double(char** buf, size_t* size) {
  const size_t bigger = *size * 2;
  // Doubling a size whose top bit is set wraps to a smaller number, which is reported as out of
  // memory.
  if (bigger < *size) return ENOMEM;
  // The result goes to a local first: realloc() leaves the old block valid on failure, and
  // overwriting *buf at once would lose the only pointer to it.
  char* p = static_cast<char*>(realloc(*buf, bigger));
  if (p == nullptr) return ENOMEM;
  *buf = p;
  *size = bigger;
  return 0;
}

}  // namespace

int tv_str_nto_resize(char** buf, const char* text, size_t max, size_t* size, size_t* offset) {
  if (text == nullptr) return EINVAL;
  int rc = grow_prepare(buf, size);
  if (rc != 0) return rc;
  // Each attempt starts again from the entry offset, because a failed one has already stored cut
  // text and moved its own off. With size 1024, offset 1000 and 100 characters, the first try
  // stores 23; after growing to 2048 all 100 are written again from 1000.
  const size_t entry = offset ? *offset : 0;
  for (;;) {
    size_t off = entry;
    rc = tv_str_nto(*buf, text, max, *size, &off);
    // EBUFFER alone is cured by growing. Other errors, such as an offset at or past the size, go
    // straight back. If growing fails, the caller's offset is unchanged and *buf still belongs to
    // the caller.
    if (rc != EBUFFER) {
      if (offset) *offset = off;
      return rc;
    }
    if (grow_double(buf, size) != 0) return ENOMEM;
  }
}

int tv_str_to_resize(char** buf, const char* text, size_t* size, size_t* offset) {
  return tv_str_nto_resize(buf, text, TV_STR_ALL, size, offset);
}

int tv_str_ncat_resize(char** buf, const char* text, size_t* size) {
  if (text == nullptr) return EINVAL;
  int rc = grow_prepare(buf, size);
  if (rc != 0) return rc;
  // The append position comes from the existing text, so callers need not track an offset.
  size_t off = strnlen(*buf, *size);
  if (off == *size) {
    // No terminator inside the buffer: make room for one first.
    if (grow_double(buf, size) != 0) return ENOMEM;
    (*buf)[off] = '\0';
  }
  return tv_str_nto_resize(buf, text, TV_STR_ALL, size, &off);
}

int tv_str_vprintf_to_resize(char** buf, size_t* size, size_t* offset, const char* fmt, va_list ap) {
  if (fmt == nullptr) return EINVAL;
  int rc = grow_prepare(buf, size);
  if (rc != 0) return rc;
  const size_t entry = offset ? *offset : 0;
  for (;;) {
    size_t off = entry;
    va_list copy;
    // Formatting consumes the argument list, so each round of the loop needs a fresh copy of ap.
    va_copy(copy, ap);
    rc = tv_str_vprintf_to(*buf, *size, &off, fmt, copy);
    va_end(copy);
    if (rc != EBUFFER) {
      if (offset) *offset = off;
      return rc;
    }
    if (grow_double(buf, size) != 0) return ENOMEM;
  }
}

int tv_str_printf_to_resize(char** buf, size_t* size, size_t* offset, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int rc = tv_str_vprintf_to_resize(buf, size, offset, fmt, ap);
  va_end(ap);
  return rc;
}

// ---------------------------------------------------------------------- base64

namespace {

void encode_groups(const unsigned char* in, size_t count, char* out, const char* alphabet, bool pad,
                   size_t* len) {
  // No bounds are checked here: callers must first make sure that out holds the whole encoding
  // plus its terminator.
  size_t o = 0;
  size_t i = 0;
  for (; i + 3 <= count; i += 3) {
    // Three bytes form 24 bits that are cut into four digits, highest first. "Man" is 0x4D616E,
    // which gives 19, 22, 5, 46 and so "TWFu".
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out[o++] = alphabet[(v >> 18) & 63];
    out[o++] = alphabet[(v >> 12) & 63];
    out[o++] = alphabet[(v >> 6) & 63];
    out[o++] = alphabet[v & 63];
  }
  // A single leftover byte needs two digits (8 of 12 bits used) and two leftover bytes need three
  // (16 of 18); the unused low bits are zero. Padding fills the group to four characters where the
  // caller wants it.
  const size_t rest = count - i;
  if (rest == 1) {
    const uint32_t v = uint32_t{in[i]} << 16;
    out[o++] = alphabet[(v >> 18) & 63];
    out[o++] = alphabet[(v >> 12) & 63];
    if (pad) {
      out[o++] = '=';
      out[o++] = '=';
    }
  } else if (rest == 2) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    out[o++] = alphabet[(v >> 18) & 63];
    out[o++] = alphabet[(v >> 12) & 63];
    out[o++] = alphabet[(v >> 6) & 63];
    if (pad) out[o++] = '=';
  }
  out[o] = '\0';
  *len = o;
}

}  // namespace

int tv_str_buf_to_base64_with_len(const void* bytes, size_t count, char* buf, size_t size, size_t* len) {
  if (buf == nullptr || size == 0) return EINVAL;
  // Checked before bytes, so a null pointer with a zero count is a valid way to encode nothing.
  if (count == 0) {
    buf[0] = '\0';
    if (len) *len = 0;
    return 0;
  }
  if (bytes == nullptr) return EINVAL;
  // Keeps the length calculation below from wrapping for huge counts, which would let a small
  // buffer pass the check.
  if (count > (SIZE_MAX / 4) * 3 - 3) return EBUFFER;
  // Each started group of three bytes takes four characters: 4 bytes need 8. The buffer must be
  // larger than that, so 9 is the smallest size accepted here.
  const size_t need = 4 * ((count + 2) / 3);
  if (size <= need) return EBUFFER;
  size_t n = 0;
  encode_groups(static_cast<const unsigned char*>(bytes), count, buf, kBase64, true, &n);
  if (len) *len = n;
  return 0;
}

int tv_str_buf_to_base64(const void* bytes, size_t count, char* buf, size_t size) {
  return tv_str_buf_to_base64_with_len(bytes, count, buf, size, nullptr);
}

int tv_str_base64_to_buf(const char* text, size_t length, void* buf, size_t size, size_t* decoded) {
  // Works in two passes: white space is stripped into a scratch copy, then that copy is decoded in
  // groups of four, so line breaks may fall anywhere, even inside a group. On failure *decoded
  // stays 0 and the first output byte is zero.
  if (decoded) *decoded = 0;
  if (buf == nullptr || size == 0) return EBUFFER;
  auto* out = static_cast<unsigned char*>(buf);
  out[0] = 0;
  if (text == nullptr && length != 0) return EINVAL;
  // Also guarantees that length + 1 in the allocation can't wrap.
  if (length > SIZE_MAX / 2) return ENOMEM;

  char* scratch = static_cast<char*>(malloc(length + 1));
  if (scratch == nullptr) {
    tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "%s: malloc failed", "tv_str_base64_to_buf");
    return ENOMEM;
  }
  size_t n = 0;
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const unsigned char f = kTables.filter[c];
    if (f == 0) continue;
    if (f == kInvalid) {
      tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "%s: illegal input char %c", "tv_str_base64_to_buf", c);
      free(scratch);
      return EINVAL;
    }
    scratch[n++] = static_cast<char>(c);
  }

  int rc = 0;
  size_t o = 0;
  size_t i = 0;
  if (n == 0) {
    // Text that is empty or holds nothing but white space decodes to zero bytes successfully,
    // whatever the size of buf.
    rc = 0;
  } else if (size < 4) {
    // Any other text needs an output buffer of at least 4 bytes, even if it decodes to a single
    // byte.
    rc = EBUFFER;
  } else if (n % 4 != 0) {
    rc = EINVAL;
  } else if (3 * (n / 4) > size + 2) {
    // The allowance of 2 covers padding, which isn't known yet at this point. "QUJDRA==" counts as
    // up to 6 bytes but decodes to 4, so a buffer of 4 must pass; the exact check is made group by
    // group in the loop.
    rc = EBUFFER;
  } else {
    for (; i < n; i += 4) {
      const char* g = scratch + i;
      if (g[0] == '=') {
        i += 4;  // a group of padding ends the data
        break;
      }
      // Padding may only close a group, as in "xx==" or "xxx=". A '=' in second place, or one
      // followed by a data character, is refused.
      if (g[1] == '=' || (g[2] == '=' && g[3] != '=')) {
        rc = EINVAL;
        break;
      }
      // Each '=' takes one byte off the group. "TWE=" assembles to 0x4D6100 with one pad, so two
      // bytes, 0x4D and 0x61, are kept.
      const int pads = (g[3] == '=') + (g[2] == '=');
      const uint32_t v = (uint32_t{kTables.val[static_cast<unsigned char>(g[0])]} << 18) |
                         (uint32_t{kTables.val[static_cast<unsigned char>(g[1])]} << 12) |
                         (uint32_t{kTables.val[static_cast<unsigned char>(g[2])]} << 6) |
                         uint32_t{kTables.val[static_cast<unsigned char>(g[3])]};
      const unsigned char bytes[3] = {static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 8),
                                      static_cast<unsigned char>(v)};
      const int take = 3 - pads;
      if (o + static_cast<size_t>(take) > size) {
        // Never drop decoded bytes quietly: the caller must know.
        rc = EBUFFER;
        break;
      }
      memcpy(out + o, bytes, static_cast<size_t>(take));
      o += static_cast<size_t>(take);
      if (pads != 0) {
        i += 4;
        break;
      }
    }
    // A loop that runs to its end leaves i equal to n, and the exits on padding step past their
    // group first. So i below n means that more characters followed the padding.
    if (rc == 0 && i < n) rc = EINVAL;  // padding in the middle
  }
  free(scratch);
  if (rc != 0) {
    out[0] = 0;
    return rc;
  }
  if (decoded) *decoded = o;
  return 0;
}

size_t tv_str_base64url_rqlen(size_t count) {
  // Exact size with terminator and without padding: 3 bytes need 5, 4 bytes need 7 (six digits), 5
  // bytes need 8.
  const size_t rest = count % 3;
  return 4 * (count / 3) + rest + (rest != 0 ? 1 : 0) + 1;
}

int tv_str_buf_to_base64url_with_len(const void* bytes, size_t count, char* buf, size_t size, size_t* len) {
  if (buf == nullptr || size == 0) return EINVAL;
  if (count == 0) {
    buf[0] = '\0';
    return 0;
  }
  if (bytes == nullptr) return EINVAL;
  if (count > (SIZE_MAX / 4) * 3 - 3) return EBUFFER;
  // encode_groups() trusts its caller for room, and this is the check it depends on.
  if (size < tv_str_base64url_rqlen(count)) return EBUFFER;
  size_t n = 0;
  encode_groups(static_cast<const unsigned char*>(bytes), count, buf, kBase64Url, false, &n);
  if (len) *len = n;
  return 0;
}

int tv_str_buf_to_base64url(const void* bytes, size_t count, char* buf, size_t size) {
  return tv_str_buf_to_base64url_with_len(bytes, count, buf, size, nullptr);
}

int tv_str_base64url_to_buf(const char* text, size_t length, void* buf, size_t size, size_t* decoded) {
  if (length == 0) {
    if (decoded) *decoded = 0;
    return 0;
  }
  // A single character carries six bits, too few for a byte, so it is refused when it stands
  // alone.
  if (text == nullptr || length == 1) return EINVAL;
  // Each started group that can yield a byte is counted as three, so the writes below need no
  // checks of their own. Six characters decode to 4 bytes but need a buffer of 6; five need only
  // 3, because the lone last character adds nothing.
  if (buf == nullptr || size < 3 * ((length + 2) / 4)) return EBUFFER;
  auto* out = static_cast<unsigned char*>(buf);
  size_t o = 0;
  size_t i = 0;
  for (; i < length; i += 4) {
    const size_t chunk = length - i < 4 ? length - i : 4;
    uint32_t v = 0;
    // A short last group fills only the upper bits of v. The character of a group of one is still
    // checked against the alphabet before it is dropped.
    for (size_t k = 0; k < chunk; ++k) {
      const unsigned char d = kTables.url_val[static_cast<unsigned char>(text[i + k])];
      if (d == kInvalid) return EINVAL;
      v |= uint32_t{d} << (18 - 6 * k);
    }
    if (chunk == 1) break;  // six bits make no byte
    // Two characters give one byte, three give two and four give three. *decoded is set only once
    // the whole text has been accepted.
    const size_t take = chunk - 1;
    out[o++] = static_cast<unsigned char>(v >> 16);
    if (take > 1) out[o++] = static_cast<unsigned char>(v >> 8);
    if (take > 2) out[o++] = static_cast<unsigned char>(v);
  }
  if (decoded) *decoded = o;
  return 0;
}

int tv_str_buf_to_base16(const void* bytes, size_t count, char* buf, size_t size) {
  if (buf == nullptr || (bytes == nullptr && count != 0)) return EINVAL;
  // The first half keeps 2 * count + 1 from wrapping, so it has to be tested before the comparison
  // with size.
  if (count > (SIZE_MAX - 1) / 2 || size < 2 * count + 1) return EBUFFER;
  const auto* in = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < count; ++i) {
    buf[2 * i] = tv_str_hex_chars[in[i] >> 4];
    buf[2 * i + 1] = tv_str_hex_chars[in[i] & 15];
  }
  buf[2 * count] = '\0';
  return 0;
}

int tv_str_base16_to_buf(const char* text, size_t length, void* buf, size_t size, size_t* decoded) {
  if (text == nullptr) return EINVAL;
  if (length == TV_STR_ALL) length = strlen(text);
  if (length % 2 != 0) return EINVAL;
  const size_t n = length / 2;
  // Set before the buffer is checked, so a caller can pass a null buf and learn the needed size
  // along with EBUFFER. It is therefore also set when a bad digit makes the call fail later.
  if (decoded) *decoded = n;
  if (buf == nullptr || size < n) return EBUFFER;
  auto* out = static_cast<unsigned char*>(buf);
  for (size_t i = 0; i < n; ++i) {
    const auto hi = static_cast<unsigned char>(text[2 * i]);
    const auto lo = static_cast<unsigned char>(text[2 * i + 1]);
    if (_tv_str_base16_lookup[hi] == kInvalid || _tv_str_base16_lookup[lo] == kInvalid) {
      // Reports the first bad character of the pair, the high digit when both are bad.
      const unsigned char bad = _tv_str_base16_lookup[hi] == kInvalid ? hi : lo;
      tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "Invalid char in hex string: '%c' (0x%02X)", bad, bad);
      return EINVAL;
    }
    out[i] = static_cast<unsigned char>((_tv_str_base16_lookup[hi] << 4) | _tv_str_base16_lookup[lo]);
  }
  return 0;
}

bool tv_str_base64_valid_char(char c) { return strchr(kBase64, c) != nullptr; }

int tv_str_base64_next_char(char* c, const char** cursor, const char* end, bool skip) {
  if (c == nullptr || cursor == nullptr || *cursor == nullptr) return EINVAL;
  // With skip, padding and characters outside the alphabet are stepped over. Without it they are
  // handed out as they stand, and tv_str_base64_chars_to_buf() has to refuse the foreign ones.
  if (skip) {
    while (*cursor < end && **cursor != '\0' &&
           (**cursor == '=' || kTables.val[static_cast<unsigned char>(**cursor)] == kInvalid)) {
      ++*cursor;
    }
  }
  // The end of the text yields '=' and success without moving the cursor, so a short last group is
  // padded to four: "TWE" comes out as 'T', 'W', 'E', '='. The caller has to watch the cursor to
  // know when to stop.
  if (*cursor >= end || **cursor == '\0') {
    *c = '=';
    return 0;
  }
  *c = **cursor;
  ++*cursor;
  return 0;
}

int tv_str_base64_next_chars(char group[4], const char** cursor, const char* end, bool skip) {
  if (group == nullptr) return EINVAL;
  for (int k = 0; k < 4; ++k) {
    const int rc = tv_str_base64_next_char(&group[k], cursor, end, skip);
    if (rc != 0) return rc;
  }
  return 0;
}

int tv_str_base64_chars_to_buf(const char group[4], unsigned char** out, const unsigned char* out_end,
                               bool strict) {
  if (group == nullptr || out == nullptr || *out == nullptr) return EINVAL;
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    const unsigned char d = kTables.val[static_cast<unsigned char>(group[k])];
    if (d == kInvalid) return EINVAL;
    v |= uint32_t{d} << (18 - 6 * k);
  }
  // Padding is tested here because the table reads '=' as 0, just like 'A'. A '=' in third place
  // means one byte, one only in fourth place means two.
  const int take = group[2] == '=' ? 1 : (group[3] == '=' ? 2 : 3);
  const unsigned char bytes[3] = {static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 8),
                                  static_cast<unsigned char>(v)};
  for (int k = 0; k < take; ++k) {
    // When the output is full, strict callers get EBUFFER and others get success with the
    // remaining bytes dropped. *out has moved past what was stored in both cases.
    if (*out >= out_end) return strict ? EBUFFER : 0;
    *(*out)++ = bytes[k];
  }
  return 0;
}

// --------------------------------------------------------------------- numbers

size_t tv_str_nlen(const char* text, size_t max) {
  if (text == nullptr || max == 0) return 0;
  return strnlen(text, max);
}

int tv_str_to_ull(const char* text, char** end, int base, unsigned long long* value) {
  if (text == nullptr || value == nullptr) return EINVAL;
  // strtoull() reports overflow through errno and does not clear it on success, so a stale value
  // would look like a failure. errno is left at 0 afterwards, whatever it held on entry.
  errno = 0;
  char* e = nullptr;
  const unsigned long long v = strtoull(text, &e, base);
  const int err = errno;
  errno = 0;
  if (end) *end = e;
  if (err != 0) return err;
  // strtoull() returns 0 when it finds no number, so a zero counts as parsed only if the text
  // itself begins with '0'. *value is untouched on failure, while *end has already been set.
  if (v == 0 && text[0] != '0') return EINVAL;
  *value = v;
  return 0;
}

int tv_str_to_si_binary(const char* text, uint64_t* value) {
  if (text == nullptr || text[0] == '\0' || value == nullptr) return EINVAL;
  *value = 0;
  errno = 0;
  char* e = nullptr;
  const unsigned long long v = strtoull(text, &e, 10);
  const int err = errno;
  errno = 0;
  if (err != 0) return err;
  if (v == 0 && text[0] != '0') return EINVAL;
  int shift = 0;
  const auto c = static_cast<unsigned char>(*e);
  // The suffix must follow the digits directly, in either case, and each step is a factor of 1024:
  // "10k" is 10240. Text after white space is ignored.
  if (c != '\0' && !isspace(c)) {
    switch (tolower(c)) {
      case 'k': shift = 10; break;
      case 'm': shift = 20; break;
      case 'g': shift = 30; break;
      case 't': shift = 40; break;
      case 'p': shift = 50; break;
      case 'e': shift = 60; break;
      default: return EINVAL;
    }
    const auto after = static_cast<unsigned char>(e[1]);
    // Only one suffix letter is allowed, so "10kb" is refused while "10k b" gives 10240.
    if (after != '\0' && !isspace(after)) return EINVAL;
  }
  // Compares before shifting, so no bits can be lost: the result must stay below 2^63. For 'e' the
  // limit is 2^63 >> 60 = 8, which accepts "7e" and refuses "8e".
  if (v >= ((uint64_t{1} << 63) >> shift)) return ERANGE;
  *value = static_cast<uint64_t>(v) << shift;
  return 0;
}

int tv_str_atoi(const char* text) { return atoi(text); }
long tv_str_atol(const char* text) { return atol(text); }
long long tv_str_atoll(const char* text) { return atoll(text); }
double tv_str_atof(const char* text) { return atof(text); }

int tv_str_ahtoll_err(const char* text, int64_t* value, const char** end) {
  if (text == nullptr) return EINVAL;
  const char* p = text;
  while (is_c_space(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  int base = 10;
  // The prefix picks the base after an optional minus: "%101" is 5, "0x1F" is 31 and "017" is 15.
  // Octal needs a digit after the zero, so a plain "0" stays decimal. A plus sign is not accepted.
  if (*p == '%') {
    base = 2;
    ++p;
  } else if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  } else if (p[0] == '0' && p[1] >= '0' && p[1] <= '9') {
    base = 8;
    ++p;
  }
  int d = digit_value(static_cast<unsigned char>(*p));
  // At least one digit of the chosen base must follow the prefix, so "0x" and "08" fail here with
  // end at the character that didn't fit.
  if (d < 0 || d >= base) {
    if (end) *end = p;
    return EINVAL;
  }
  // Accumulate as a negative number so that INT64_MIN is reachable.
  int64_t acc = 0;
  // Stops at the first character that is no digit in this base and still succeeds, so callers that
  // care about trailing text must look at end. "12ab" gives 12 with end at 'a'.
  while ((d = digit_value(static_cast<unsigned char>(*p))) >= 0 && d < base) {
    int64_t next;
    // Multiplying and subtracting are checked separately because either can overflow. On failure
    // end points at the digit that did not fit and *value is untouched.
    if (__builtin_mul_overflow(acc, static_cast<int64_t>(base), &next) ||
        __builtin_sub_overflow(next, static_cast<int64_t>(d), &next)) {
      if (end) *end = p;
      return ERANGE;
    }
    acc = next;
    ++p;
  }
  if (end) *end = p;
  if (!negative) {
    // INT64_MIN has no positive counterpart, so negating it would overflow. "-9223372036854775808"
    // is valid, while the same digits without the minus are out of range.
    if (acc == INT64_MIN) return ERANGE;
    acc = -acc;
  }
  if (value) *value = acc;
  return 0;
}

int tv_str_ahtoi_err(const char* text, int32_t* value, const char** end) {
  int64_t v = 0;
  const int rc = tv_str_ahtoll_err(text, &v, end);
  if (rc != 0) return rc;
  // The number was parsed in 64 bits, so end already lies past its digits when this range check
  // fails.
  if (v < INT32_MIN || v > INT32_MAX) return ERANGE;
  if (value) *value = static_cast<int32_t>(v);
  return 0;
}

int tv_str_ahtou_err(const char* text, uint32_t* value, const char** end) {
  int64_t v = 0;
  const int rc = tv_str_ahtoll_err(text, &v, end);
  if (rc != 0) return rc;
  // The cast turns a negative number into a huge one, so a single comparison refuses both ends of
  // the range: -1 becomes 2^64 - 1.
  if (static_cast<uint64_t>(v) > 0xFFFFFFFFu) return ERANGE;
  if (value) *value = static_cast<uint32_t>(v);
  return 0;
}

int32_t tv_str_ahtoi(const char* text) {
  // A failed parse and a parsed zero look the same to the caller; tv_str_ahtoi_err() tells them
  // apart.
  int32_t v = 0;
  return tv_str_ahtoi_err(text, &v, nullptr) == 0 ? v : 0;
}

int64_t tv_str_ahtoll(const char* text) {
  int64_t v = 0;
  return tv_str_ahtoll_err(text, &v, nullptr) == 0 ? v : 0;
}

int tv_str_parse_unsigned_integer(const char* text, uint64_t* value) {
  if (value) *value = 0;
  // Requiring a digit in front rules out the white space and signs that strtoull() would accept.
  if (text == nullptr || text[0] < '0' || text[0] > '9') return EINVAL;
  // Extra leading zeros get their own code, ENOENT, so "007" can be told from plain garbage. A
  // lone "0" returns here with the zero stored above; "0x1" goes on and fails on the 'x' after the
  // number.
  if (text[0] == '0') {
    if (text[1] >= '0' && text[1] <= '9') return ENOENT;
    if (text[1] == '\0') return 0;
  }
  errno = 0;
  char* e = nullptr;
  const unsigned long long v = strtoull(text, &e, 10);
  const int err = errno;
  errno = 0;
  if (err != 0) return err;
  if (*e != '\0') return EINVAL;
  if (value) *value = v;
  return 0;
}

bool tv_str_is_unsigned_integer(const char* text) {
  return tv_str_parse_unsigned_integer(text, nullptr) == 0;
}

bool tv_str_is_valid_numeric_id(const char* text) {
  // Zero parses as an unsigned integer but is not accepted as an id, hence the separate
  // comparison.
  return tv_str_is_present(text) && strcmp(text, "0") != 0 && tv_str_is_unsigned_integer(text);
}

bool tv_str_is_true(const char* text, size_t length) {
  if (text == nullptr || text[0] == '\0') return false;
  if (length != 0 && strnlen(text, length) > 4) return false;
  const auto is = [&](const char* word) { return strncasecmp(text, word, length) == 0; };
  if (is("t") || is("y") || is("1")) return true;
  if (is("0") || is("f") || is("n")) return false;
  return is("true") || is("yes");
}

// ---------------------------------------------------------- small text helpers

size_t tv_str_nspn(const char* bytes, size_t count, const char* set) {
  if (bytes == nullptr || set == nullptr) return 0;
  // Leaves out the terminator of set, so a zero byte in bytes ends the run. bytes itself needs no
  // terminator, since count bounds the scan.
  const size_t set_len = strlen(set);
  size_t n = 0;
  while (n < count && memchr(set, bytes[n], set_len) != nullptr) ++n;
  return n;
}

char* tv_str_tolower(const char* text) {
  if (text == nullptr) return nullptr;
  // The result is a heap copy that the caller frees, while tv_str_lowerize() changes the text in
  // place. Null comes back for a null text or when memory runs out.
  char* copy = strdup(text);
  return copy ? tv_str_lowerize(copy) : nullptr;
}

char* tv_str_toupper(const char* text) {
  if (text == nullptr) return nullptr;
  char* copy = strdup(text);
  return copy ? tv_str_upperize(copy) : nullptr;
}

char* tv_str_lowerize(char* text) {
  if (text == nullptr) return nullptr;
  // tolower() is defined for unsigned char values and EOF only, so a plain char with its high bit
  // set must be cast first.
  for (char* p = text; *p; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
  return text;
}

char* tv_str_upperize(char* text) {
  if (text == nullptr) return nullptr;
  for (char* p = text; *p; ++p) *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
  return text;
}

int tv_str_tail_cmp(const char* text, const char* tail) {
  // Answers only equal (0) or different (1), with no ordering, and null counts as different. An
  // empty tail matches any text that isn't null.
  if (text == nullptr || tail == nullptr) return 1;
  const size_t n = strlen(text);
  const size_t t = strlen(tail);
  if (t > n) return 1;
  return memcmp(text + n - t, tail, t) == 0 ? 0 : 1;
}

namespace {

// Pattern elements: "*", "?", a backslash and the character it makes literal
// (a backslash at the very end is itself literal), or one literal character.
size_t WildcardElementLength(const char* p) { return p[0] == '\\' && p[1] != '\0' ? 2 : 1; }

// Stars are handled by WildcardMatch() before it calls this. An escaped one lands here and matches
// a literal '*', just as "\?" matches only a question mark.
bool WildcardElementMatches(const char* p, char c) {
  if (p[0] == '?') return true;
  if (p[0] == '\\' && p[1] != '\0') return p[1] == c;
  return p[0] == c;
}

// Whether pattern[0, plen) matches all of text[0, tlen), a star taking any
// run of characters, none included. On a mismatch only the last star seen
// takes one more character and matching resumes after it: an earlier star
// never needs to, as the last one can take up whatever it would have. So at
// most plen x tlen steps, where trying every split at every star is
// exponential in the number of stars.
bool WildcardMatch(const char* pattern, size_t plen, const char* text, size_t tlen) {
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t p = 0;
  size_t t = 0;
  // star and star_text are the point to fall back to. For "a*bc" against "abxbc", the star first
  // takes nothing and 'b' matches, then 'c' fails on 'x'. The star grows to "b", fails again,
  // grows to "bx", and the final "bc" matches.
  size_t star = kNone;
  size_t star_text = 0;
  while (t < tlen) {
    // Tested before literal matching, as otherwise a '*' in the text would be matched by the
    // pattern's star as an ordinary character.
    if (p < plen && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (p < plen && WildcardElementMatches(pattern + p, text[t])) {
      p += WildcardElementLength(pattern + p);
      ++t;
    } else if (star != kNone) {
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < plen && pattern[p] == '*') ++p;
  // The text is used up here and trailing stars have been skipped, so any pattern element still
  // left has nothing to match.
  return p == plen;
}

}  // namespace

int tv_str_wildcard_strcmp(const char* pattern, const char* text) {
  if (pattern == nullptr || text == nullptr) return 1;
  const size_t plen = strlen(pattern);
  const size_t tlen = strlen(text);
  // A pattern that ends in two or more stars needs at least one character
  // for them (at the end of the text only a single star matches the rest).
  // That run stands for "?*": the pattern up to its first star must then
  // match the text without its last character.
  size_t run_start = 0;
  size_t run = 0;
  // Steps by whole elements so that an escaped star is not taken for part of a run. After the
  // loop, run is the length of the run of stars that ends the pattern, or 0.
  for (size_t p = 0; p < plen; p += WildcardElementLength(pattern + p)) {
    if (pattern[p] != '*') {
      run = 0;
    } else if (run++ == 0) {
      run_start = p;
    }
  }
  // run_start + 1 keeps one star of the run. "ab**" against "abc" becomes "ab*" against "ab" and
  // matches; against "ab" it becomes "ab*" against "a" and doesn't. As with strcmp(), 0 means a
  // match.
  if (run >= 2) return tlen > 0 && WildcardMatch(pattern, run_start + 1, text, tlen - 1) ? 0 : 1;
  return WildcardMatch(pattern, plen, text, tlen) ? 0 : 1;
}

int tv_str_wildcards_present(const char* pattern) {
  if (pattern == nullptr) return 0;
  for (const char* p = pattern; *p != '\0'; ++p) {
    // Skips the escaped character, so "\*" is no wildcard. A backslash at the very end has nothing
    // to escape, and the scan stops before stepping past the terminator.
    if (*p == '\\') {
      if (p[1] == '\0') return 0;
      ++p;
      continue;
    }
    if (*p == '*' || *p == '?') return 1;
  }
  return 0;
}

char* tv_str_tok(char* text, const char* delimiters, char** state) {
  // strtok_r() writes terminators into text, so it must be writable and the tokens point into it.
  return strtok_r(text, delimiters, state);
}

size_t tv_str_cntchr(const char* text, char c) {
  if (text == nullptr) return 0;
  size_t n = 0;
  for (const char* p = text; *p != '\0'; ++p) n += *p == c;
  return n;
}

size_t tv_str_repchr(char* buf, size_t length, char from, char to) {
  // The signed view refuses lengths with the top bit set, such as a negative number passed as
  // size_t, rather than treating them as huge.
  if (buf == nullptr || buf[0] == '\0' || static_cast<ssize_t>(length) <= 0) return 0;
  size_t n = 0;
  // The end test runs on the next character and not the one just replaced, so a terminator works
  // as the replacement: ',' to '\0' in "a,b,c" changes both commas.
  for (size_t i = 0; i < length && buf[i] != '\0'; ++i) {
    if (buf[i] == from) {
      buf[i] = to;
      ++n;
    }
  }
  return n;
}

size_t tv_str_arg_count(const char* const* array) {
  if (array == nullptr) return 0;
  size_t n = 0;
  while (array[n] != nullptr) ++n;
  return n;
}

int tv_str_hex_canonical_to(char* buf, size_t size, size_t* offset, const void* data, size_t len) {
  size_t off = offset ? *offset : 0;
  if (buf == nullptr || off >= size || (data == nullptr && len != 0)) return EINVAL;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  constexpr char kMore[] = " ...";
  int rc = 0;
  for (size_t at = 0; at < len && rc == 0; at += 16) {
    // A full line takes 79 characters while the position has 8 digits, and 91 with the 20 digits
    // of the largest 64-bit value, so the unchecked writes below stay inside the array.
    char line[96];
    size_t n = static_cast<size_t>(snprintf(line, sizeof line, "%08zu ", at));
    for (size_t i = 0; i < 16; ++i) {
      if (i == 8) line[n++] = ' ';
      if (at + i < len) {
        n += static_cast<size_t>(snprintf(line + n, sizeof line - n, " %02x", p[at + i]));
      } else {
        memcpy(line + n, "   ", 3);  // keeps the character column aligned
        n += 3;
      }
    }
    memcpy(line + n, "  |", 3);
    n += 3;
    for (size_t i = 0; i < 16 && at + i < len; ++i) line[n++] = isprint(p[at + i]) ? (char)p[at + i] : '.';
    line[n++] = '|';
    line[n++] = '\n';
    // Strictly greater, because the terminator needs a byte after the line. Only whole lines are
    // added here; the first one that doesn't fit ends the dump.
    if (size - off > n) {
      memcpy(buf + off, line, n);
      off += n;
      continue;
    }
    // What does not fit is cut, and the cut is marked.
    rc = EBUFFER;
    size_t keep = size - off - 1;
    memcpy(buf + off, line, keep);
    off += keep;
    // sizeof kMore is 5, terminator included. The marker is moved back to end right before the
    // last byte: with size 20 it fills 15 to 18 and the terminator goes to 19. A buffer of 5 bytes
    // or less gets no marker.
    if (size > sizeof kMore) {
      size_t at_more = off > size - sizeof kMore ? size - sizeof kMore : off;
      memcpy(buf + at_more, kMore, sizeof kMore - 1);
      off = at_more + sizeof kMore - 1;
    }
  }
  buf[off] = '\0';
  if (offset) *offset = off;
  return rc;
}

void* tv_dup(const void* src, size_t size) {
  // An empty source gives null as well, so callers can't take null alone to mean that memory ran
  // out.
  if (src == nullptr || size == 0) return nullptr;
  void* copy = malloc(size);
  if (copy != nullptr) memcpy(copy, src, size);
  return copy;
}

int tv_getopt_check_arg(char* err, size_t size, const char* option, const char* value,
                        const char* const* words) {
  int found = -1, matches = 0;
  if (value != nullptr && words != nullptr) {
    const size_t n = strlen(value);
    for (int i = 0; words[i] != nullptr; ++i) {
      // value may be any prefix of a word, in either case. Given "on" and "only", "onl" picks
      // index 1, "o" fits both and is ambiguous, and "on" picks index 0 because a full match
      // returns at once.
      if (strncasecmp(words[i], value, n) != 0) continue;
      if (words[i][n] == '\0') return i;
      found = i;
      ++matches;
    }
  }
  if (matches == 1) return found;
  if (err != nullptr && size != 0) {
    // off carries the end of the text from piece to piece, giving for instance "bad argument to
    // --mode; need {on|off}". A small err just receives a cut message, as the results are not
    // checked.
    size_t off = 0;
    tv_str_printf_to(err, size, &off, "%s argument to --%s; need ", matches > 1 ? "ambiguous" : "bad",
                     option ? option : "");
    for (int i = 0; words != nullptr && words[i] != nullptr; ++i)
      tv_str_printf_to(err, size, &off, "%s%s", i == 0 ? "{" : "|", words[i]);
    tv_str_printf_to(err, size, &off, "}");
  }
  return -1;
}

// ------------------------------------------------------------ tokens and lists

int tv_str_tokenize(const char* line, char*** tokens, int* count) {
  // Outputs are cleared before anything can fail, so after an error or a blank line the caller
  // holds a null array and a count of 0.
  if (count) *count = 0;
  if (tokens) *tokens = nullptr;
  if (line == nullptr || tokens == nullptr || count == nullptr) return EINVAL;
  const size_t len = strlen(line);
  // One block holds every token with its terminator; never longer than the line.
  char* block = static_cast<char*>(malloc(len + 1));
  if (block == nullptr) return ENOMEM;
  int n = 0;
  size_t w = 0;
  const char* p = line;
  for (;;) {
    while (*p == ' ') ++p;
    if (*p == '\0') break;
    if (n + 1 >= kMaxTokens) {
      free(block);
      return ETOKENIZER;
    }
    // A quote counts only at the start of a token and has no escapes inside: "a b" in quotes is
    // one token, while a quote in the middle of a word is an ordinary character. An empty pair
    // gives an empty token, and a missing closing quote fails the whole line.
    if (*p == '"' || *p == '\'') {
      const char quote = *p++;
      const char* close = strchr(p, quote);
      if (close == nullptr) {
        free(block);
        return ETOKENIZER;
      }
      memcpy(block + w, p, static_cast<size_t>(close - p));
      w += static_cast<size_t>(close - p);
      p = close + 1;
    } else {
      // Only a space ends an unquoted token; tabs and newlines become part of it.
      const char* stop = p;
      while (*stop != '\0' && *stop != ' ') ++stop;
      memcpy(block + w, p, static_cast<size_t>(stop - p));
      w += static_cast<size_t>(stop - p);
      p = stop;
    }
    block[w++] = '\0';
    ++n;
  }
  if (n == 0) {
    free(block);
    return 0;
  }
  char** array = static_cast<char**>(malloc(sizeof(char*) * static_cast<size_t>(n)));
  if (array == nullptr) {
    free(block);
    return ENOMEM;
  }
  // Tokens lie back to back and hold no zero bytes of their own, so each strlen() finds the start
  // of the next. The tokens a and b c are stored as "a\0b c\0", with pointers at 0 and 2.
  size_t r = 0;
  for (int i = 0; i < n; ++i) {
    array[i] = block + r;
    r += strlen(block + r) + 1;
  }
  *tokens = array;
  *count = n;
  return 0;
}

void tv_str_tokcleanup(char** tokens) {
  if (tokens == nullptr) return;
  // The first token is the start of the shared block, so this one call releases the text of all
  // tokens. Tokens must not be freed singly, and tokens[0] must still hold its original pointer.
  free(tokens[0]);
  free(tokens);
}

void tv_str_free_array(char*** array, size_t count) {
  if (array == nullptr || *array == nullptr) return;
  // Here each string is its own allocation, unlike the tokenizer's arrays, so the two cleanup
  // functions can't be swapped. Clearing the caller's pointer makes a second call do nothing.
  for (size_t i = 0; i < count; ++i) free((*array)[i]);
  free(*array);
  *array = nullptr;
}

int tv_str_duplicate_array(const char* const* strings, size_t count, char*** out) {
  if (out) *out = nullptr;
  if (strings == nullptr || count == 0 || out == nullptr) return EINVAL;
  char** copy = static_cast<char**>(calloc(count, sizeof(char*)));
  if (copy == nullptr) return ENOMEM;
  for (size_t i = 0; i < count; ++i) {
    // A null entry becomes an empty string, so the copy has no null pointers inside.
    copy[i] = strdup(strings[i] ? strings[i] : "");
    if (copy[i] == nullptr) {
      // Exactly i strings exist at this point; the failed one is null and is not counted.
      tv_str_free_array(&copy, i);
      return ENOMEM;
    }
  }
  *out = copy;
  return 0;
}

int tv_str_character_separated_list_to_array(const char* text, char sep, char*** out, size_t max,
                                             size_t* count) {
  if (count) *count = 0;
  if (out) *out = nullptr;
  if (text == nullptr || out == nullptr || count == nullptr) return EINVAL;
  if (text[0] == '\0') return 0;
  char* work = strdup(text);
  if (work == nullptr) return ENOMEM;
  // strtok_r() treats a run of separators as one and drops those at either end, so ",a,,b" gives
  // two fields and no empty ones.
  const char delim[2] = {sep, '\0'};
  char** array = nullptr;
  size_t cap = 0;
  size_t n = 0;
  int rc = 0;
  char* state = nullptr;
  for (char* field = strtok_r(work, delim, &state); field != nullptr;
       field = strtok_r(nullptr, delim, &state)) {
    // A max of zero means no limit. One field too many fails the whole call, and the caller gets
    // no partial list.
    if (max != 0 && n >= max) {
      rc = EBUFFER;
      break;
    }
    if (n == cap) {
      char** bigger = static_cast<char**>(realloc(array, sizeof(char*) * (cap + kListChunk)));
      if (bigger == nullptr) {
        rc = ENOMEM;
        break;
      }
      array = bigger;
      cap += kListChunk;
    }
    // Fields point into work, which is freed below, so each needs its own copy.
    array[n] = strdup(field);
    if (array[n] == nullptr) {
      rc = ENOMEM;
      break;
    }
    ++n;
  }
  free(work);
  // n counts only the strings stored so far, so the cleanup is right after a failure at any step.
  // A text of nothing but separators also comes here, with rc 0 and no array allocated.
  if (rc != 0 || n == 0) {
    tv_str_free_array(&array, n);
    return rc;
  }
  *out = array;
  *count = n;
  return 0;
}

int tv_str_csv_list_to_array(const char* text, char*** out, size_t max, size_t* count) {
  return tv_str_character_separated_list_to_array(text, ',', out, max, count);
}

}  // extern "C"
