/*
 * TLV codec over a caller's buffer with a sticky cursor status.
 * Threads: a cursor and its buffer belong to one thread at a time.
 * Input: buffers read here come from peers (negotiation records); no read
 * touches a byte at or beyond the buffer's size.
 */
#include "tv_tlv.h"

#include "tv_errno.h"
#include "tv_string.h"

#include <errno.h>
#include <string.h>

namespace {

// Packs and unpacks type-length-value entries in one buffer, either whole or piece by piece. An
// offset moves through the buffer, and the status decides what may happen next: 0 means ready for
// an entry, EINPROGRESS means one is open, and other values are errors that later calls hand back.
// Whole-entry calls check the bounds, touch the bytes and move the offset past the entry.
// Piecewise calls must run in order: header, then append or extract, then the matching end call,
// with entry_end marking where the open value stops. Reading and writing share these fields, so
// one cursor has one entry open at a time.
constexpr unsigned SHORT_HDR = 2;
constexpr unsigned LONG_HDR = 4;

// Keeps a null name from reaching a %s in the error messages.
const char* name_of(const char* n) { return n ? n : ""; }

// Formats a message into the cursor's errtext, starting at offset 0. The sizeof applies to the
// whole expression (t)->errtext, not to the pointer t. It does not touch the status; callers pair
// it with keep or return the code.
#define TLV_ERR(t, ...)                                                     \
  do {                                                                      \
    size_t off_ = 0;                                                        \
    tv_str_printf_to((t)->errtext, sizeof(t)->errtext, &off_, __VA_ARGS__); \
  } while (0)

// Stores the code and returns it, so a failing path can record its error and leave in one
// statement. A stored nonzero code is what makes the later calls return early.
int keep(tv_tlv* t, int rc) {
  t->status = rc;
  return rc;
}

// The length byte counts the two header bytes too, so 253 is the longest value that fits: 253 + 2
// = 255. Types below 128 leave the top bit of the first byte clear, and readers use that bit to
// tell the two forms apart.
bool short_form(uint32_t type, uint64_t len) { return type < 128 && len < 254; }

// Writes the header at the offset and moves the offset to where the value starts. It checks no
// bounds, so check_write must have passed first. For type 300 and length 10 the long form is 0x81,
// 0x2C, 0x00, 0x0E: the flag bit with the high type bits, the low type byte, then 14 as the
// big-endian total.
void put_header(tv_tlv* t, uint32_t type, uint64_t len) {
  uint8_t* p = t->data + t->offset;
  if (short_form(type, len)) {
    p[0] = (uint8_t)type;
    p[1] = (uint8_t)(len + SHORT_HDR);
    t->offset += SHORT_HDR;
  } else {
    uint64_t total = len + LONG_HDR;
    p[0] = (uint8_t)(0x80 | (type >> 8));
    p[1] = (uint8_t)(type & 0xFF);
    p[2] = (uint8_t)(total >> 8);
    p[3] = (uint8_t)(total & 0xFF);
    t->offset += LONG_HDR;
  }
}

/* Checks shared by tv_tlv_write and tv_tlv_write_hdr; 0 when the entry fits. */
int check_write(tv_tlv* t, uint32_t type, const char* name, uint64_t len, bool hdr_only) {
  unsigned short ty = (unsigned short)type;
  if (type > TV_TLV_MAX_TYPE) {
    TLV_ERR(t, "TLV Error (ERANGE) writing invalid type %s:%hx", name_of(name), ty);
    return ERANGE;
  }
  if (len > TV_TLV_MAX_VALUE_LEN) {
    TLV_ERR(t, "TLV Error (ERANGE) writing type %s:%hx with invalid len %u", name_of(name), ty,
            (unsigned)len);
    return ERANGE;
  }
  // Must come before the space test below, where size - offset would wrap around if the offset
  // were past the size. The hdr_only flag only picks the wording of this message.
  if (t->offset >= t->size) {
    TLV_ERR(t,
            hdr_only ? "TLV Error (EBUFFER) attempt to write type %s:%hx with len %u past end "
                       "of buffer at offset %u/%u"
                     : "TLV Error (EBUFFER) attempt to write type %s:%hx with len %u at past "
                       "end of buffer at offset %u/%u",
            name_of(name), ty, (unsigned)len, (unsigned)t->offset, (unsigned)t->size);
    return EBUFFER;
  }
  // The length is already bounded here, so adding the header cannot overflow. With size 10, offset
  // 4, type 7 and length 5, need is 7 but only 6 bytes are left, so the entry is refused before a
  // byte is written.
  uint64_t need = len + (short_form(type, len) ? SHORT_HDR : LONG_HDR);
  if (need > t->size - t->offset) {
    TLV_ERR(t,
            "TLV Error (EBUFFER) insufficient space to write type %s:%hx with len %u at "
            "offset %u/%u",
            name_of(name), ty, (unsigned)len, (unsigned)t->offset, (unsigned)t->size);
    return EBUFFER;
  }
  return 0;
}

// A decoded entry, filled by read_primitive once its bounds are checked. Positions are offsets
// from the start of the buffer, so a caller can move the cursor by assigning end.
struct entry {
  uint16_t type;
  uint16_t len;   /* value length */
  uint64_t value; /* offset of the value */
  uint64_t end;   /* offset just past the entry */
};

// Reads the byte at the offset, so the caller must first know that the offset is below the size.
unsigned header_size_at(const tv_tlv* t) { return (t->data[t->offset] & 0x80) ? LONG_HDR : SHORT_HDR; }

/* Decodes the header at the offset (enough bytes must be left for it).
 * Returns the whole length field; below the header size it is invalid. */
unsigned length_field(const tv_tlv* t, unsigned hdr, uint16_t* type) {
  const uint8_t* p = t->data + t->offset;
  if (hdr == SHORT_HDR) {
    *type = p[0];
    return p[1];
  }
  *type = (uint16_t)(((p[0] & 0x7F) << 8) | p[1]);
  return (unsigned)((p[2] << 8) | p[3]);
}

/* The entry at the offset for tv_tlv_read and tv_tlv_readp; no state change. */
int read_primitive(tv_tlv* t, entry* e) {
  if (t->offset >= t->size) return EEND;
  unsigned hdr = header_size_at(t);
  if (t->size - t->offset < hdr) {
    TLV_ERR(t, "TLV Error (EINVAL) insufficient space to read hdr of len %u at offset %u/%u", hdr,
            (unsigned)t->offset, (unsigned)t->size);
    return EINVAL;
  }
  uint16_t type;
  unsigned L = length_field(t, hdr, &type);
  // The length must cover its own header, or L - hdr would wrap, and must not pass the bytes left.
  // For bytes 05 06 at offset 0, the type is 5, the value is 4 bytes at offset 2, and the entry
  // ends at 6.
  if (L < hdr || L > t->size - t->offset) {
    // When the length is below the header size there is no usable value length, so the message
    // shows 65535 for both the length and the type.
    bool bad = L < hdr;
    TLV_ERR(t,
            "TLV Error (EINVAL) insufficient space to read body of len %hu at offset %u/%u for "
            "type %hu",
            (unsigned short)(bad ? 65535 : L - hdr), (unsigned)t->offset, (unsigned)t->size,
            (unsigned short)(bad ? 65535 : type));
    return EINVAL;
  }
  *e = {type, (uint16_t)(L - hdr), t->offset + hdr, t->offset + L};
  return 0;
}

}  // namespace

extern "C" {

// The buffer is borrowed, not copied, and must outlive the cursor's use. A null buffer gets size
// 0, so reads report EEND and otherwise valid writes fail with EBUFFER instead of touching memory.
int tv_tlv_init(tv_tlv* t, void* buf, uint64_t size) {
  memset(t, 0, sizeof *t);
  t->data = static_cast<uint8_t*>(buf);
  t->size = buf ? size : 0;
  return 0;
}

void tv_tlv_fini(tv_tlv*) {}

// Writes a complete entry in one call. All checks run before the header goes out, so a refused
// entry leaves the buffer and the offset as they were.
int tv_tlv_write(tv_tlv* t, uint32_t type, const char* type_name, uint64_t len, const void* value) {
  if (t->status) return t->status;
  /* A missing value would put stale buffer bytes on the wire. */
  if (!value && len) {
    TLV_ERR(t, "TLV Error (EINVAL) writing type %s:%hx with len %u without a value", name_of(type_name),
            (unsigned short)type, (unsigned)len);
    return keep(t, EINVAL);
  }
  int rc = check_write(t, type, type_name, len, false);
  if (rc) return keep(t, rc);
  put_header(t, type, len);
  // put_header has already moved the offset, so the value lands right after the header. The length
  // test keeps a null value, allowed for an empty entry, away from memcpy.
  if (len) memcpy(t->data + t->offset, value, len);
  t->offset += len;
  return 0;
}

// Opens an entry whose value follows through tv_tlv_append. The space check covers the full
// promised length, so the appends only need to compare against entry_end. Until tv_tlv_write_end
// succeeds, EINPROGRESS makes the other write calls return early.
int tv_tlv_write_hdr(tv_tlv* t, uint32_t type, const char* type_name, uint64_t len) {
  if (t->status) return t->status;
  int rc = check_write(t, type, type_name, len, true);
  if (rc) return keep(t, rc);
  put_header(t, type, len);
  t->status = EINPROGRESS;
  t->entry_end = t->offset + len;
  t->type = (uint16_t)type;
  t->type_name = type_name;
  return 0;
}

int tv_tlv_append(tv_tlv* t, const void* bytes, uint32_t count) {
  if (t->status == 0) {
    TLV_ERR(t,
            "TLV Error (EINVAL) attempt to append value with len %u without writing header "
            "at offset %u/%u",
            count, (unsigned)t->offset, (unsigned)t->size);
    return keep(t, EINVAL);
  }
  if (t->status != EINPROGRESS) return t->status;
  // Tested before count is looked at, so even an empty append fails once the value is full. An
  // entry of length 0 therefore goes straight from header to end.
  if (t->offset >= t->entry_end) {
    TLV_ERR(t, "TLV Error (EBUFFER) attempt to append len %hu past end of buffer at offset %u/%u",
            (unsigned short)count, (unsigned)t->offset, (unsigned)t->size);
    return keep(t, EBUFFER);
  }
  // With a promised length of 10, two appends of 4 leave 2, and a third of 3 fails with EBUFFER.
  // That error sticks, so tv_tlv_write_end returns it too.
  if (count > t->entry_end - t->offset) {
    TLV_ERR(t, "TLV Error (EBUFFER) insufficient space to append with len %hu at offset %u/%u",
            (unsigned short)count, (unsigned)t->offset, (unsigned)t->entry_end);
    return keep(t, EBUFFER);
  }
  if (!bytes && count) {
    TLV_ERR(t, "TLV Error (EINVAL) attempt to append len %u without bytes at offset %u/%u", count,
            (unsigned)t->offset, (unsigned)t->size);
    return keep(t, EINVAL);
  }
  if (count) memcpy(t->data + t->offset, bytes, count);
  t->offset += count;
  return 0;
}

// The header already carries the promised length, so the entry closes only when exactly that many
// bytes were appended; a shorter one would make readers take stale bytes as value. Calling it with
// no entry open is an error that sticks.
int tv_tlv_write_end(tv_tlv* t) {
  if (t->status == EINPROGRESS) {
    if (t->offset == t->entry_end) return keep(t, 0);
    TLV_ERR(t,
            "TLV Error (TV_EINVAL) Trying to close a tlv entry when haven't written enough "
            "bytes.");
    return keep(t, EINVAL);
  }
  if (t->status == 0) {
    TLV_ERR(t, "TLV Error (EINVAL) Trying to close a tlv entry when not in progress.");
    return keep(t, EINVAL);
  }
  return t->status;
}

// Writes a string with its terminator as one entry, and shortens the string to fit the room
// instead of failing. A null text stores EINVAL without a message.
int tv_tlv_writestr_to(tv_tlv* t, uint32_t type, const char* type_name, const char* text,
                       uint64_t* text_off) {
  if (t->status) return t->status;
  if (!text) return keep(t, EINVAL);
  uint64_t start = text_off ? *text_off : 0;
  const char* s = text + start;
  uint64_t n = strlen(s) + 1;
  if (n > TV_TLV_MAX_VALUE_LEN) n = TV_TLV_MAX_VALUE_LEN;
  unsigned short ty = (unsigned short)type;
  if (type > TV_TLV_MAX_TYPE) {
    TLV_ERR(t, "TLV Error (ERANGE) writing invalid type %s:%hx", name_of(type_name), ty);
    return keep(t, ERANGE);
  }
  if (t->offset >= t->size) {
    TLV_ERR(t,
            "TLV Error (EBUFFER) attempt to write type %s:%hx with len %u at past end of "
            "buffer at offset %u/%u",
            name_of(type_name), ty, (unsigned)n, (unsigned)t->offset, (unsigned)t->size);
    return keep(t, EBUFFER);
  }
  uint64_t room = t->size - t->offset;
  // The least useful entry is a header plus the terminator: 4 + 1 bytes for types from 128 up, 2 +
  // 1 below. This also keeps n at 1 or more, so n - 1 further down cannot wrap.
  if (room < (type >= 128 ? 5u : 3u)) {
    TLV_ERR(t,
            "TLV Error (EBUFFER) insufficient space to write type %s:%hx with len %u at "
            "offset %u/%u",
            name_of(type_name), ty, (unsigned)n, (unsigned)t->offset, (unsigned)t->size);
    return keep(t, EBUFFER);
  }
  uint8_t* p = t->data + t->offset;
  unsigned hdr = short_form(type, n) ? SHORT_HDR : LONG_HDR;
  bool long_hdr = hdr == LONG_HDR;
  if (hdr + n > room) {
    // Picks the form that carries more text in the room left. At 257 bytes both forms hold 253, so
    // the long one pays off only beyond that: with room 300 and a longer string, n becomes 296.
    // With type 7 and room 8, n is 6, five characters and the terminator.
    if (type >= 128 || room > 257) {
      long_hdr = true;
      n = room - LONG_HDR;
    } else {
      long_hdr = false;
      n = room - SHORT_HDR < 253 ? room - SHORT_HDR : 253;
    }
  }
  if (long_hdr) {
    uint64_t total = n + LONG_HDR;
    p[0] = (uint8_t)(0x80 | (type >> 8));
    p[1] = (uint8_t)(type & 0xFF);
    p[2] = (uint8_t)(total >> 8);
    p[3] = (uint8_t)(total & 0xFF);
    hdr = LONG_HDR;
  } else {
    p[0] = (uint8_t)type;
    p[1] = (uint8_t)(n + SHORT_HDR);
    hdr = SHORT_HDR;
  }
  // The terminator is written separately because a shortened string has no zero byte at that
  // position.
  memcpy(p + hdr, s, n - 1);
  p[hdr + n - 1] = '\0';
  t->offset += hdr + n;
  if (text_off) *text_off += n;
  return 0;
}

// Decodes the header without moving the offset, so the same entry can still be read or skipped
// afterwards. Null output pointers are allowed. Reaching the end stores EEND.
int tv_tlv_peek2(tv_tlv* t, uint16_t* type, uint16_t* len, const uint8_t** value) {
  if (t->status) return t->status;
  if (t->offset >= t->size) return keep(t, EEND);
  unsigned hdr = header_size_at(t);
  if (t->size - t->offset < hdr) {
    TLV_ERR(t, "TLV Error (EINVAL) insufficient space to peek header of len %u at offset %u/%u", hdr,
            (unsigned)t->offset, (unsigned)t->size);
    return keep(t, EINVAL);
  }
  uint16_t ty;
  unsigned L = length_field(t, hdr, &ty);
  if (L < hdr) return keep(t, EINVAL);
  if (type) *type = ty;
  if (len) *len = (uint16_t)(L - hdr);
  if (value) *value = t->data + t->offset + hdr;
  return keep(t, 0);
}

int tv_tlv_peek(tv_tlv* t, uint16_t* type, uint16_t* len) { return tv_tlv_peek2(t, type, len, nullptr); }

// Copies the first dst_size bytes and then steps over the whole entry, so a 4-byte read of an
// 8-byte value drops the other 4. Asking for more than the value holds is an error and leaves dst
// and the offset unchanged. The type is not returned; peek first if it matters.
int tv_tlv_read(tv_tlv* t, void* dst, uint64_t dst_size) {
  if (t->status) return t->status;
  entry e;
  int rc = read_primitive(t, &e);
  if (rc) return keep(t, rc);
  if (dst_size > e.len) {
    TLV_ERR(t, "TLV Error (EINVAL) buffer supplied to large (%u>%hu) at offset %u/%u for type %hu",
            (unsigned)dst_size, e.len, (unsigned)t->offset, (unsigned)t->size, e.type);
    return keep(t, EINVAL);
  }
  if (dst_size) memcpy(dst, t->data + e.value, dst_size);
  t->offset = e.end;
  t->entry_end = e.end;
  return 0;
}

// Hands out a pointer into the cursor's buffer, not a copy, so it is good only while that buffer
// lives and is not overwritten.
int tv_tlv_readp(tv_tlv* t, uint16_t* type, uint16_t* len, const uint8_t** value) {
  if (t->status) return t->status;
  entry e;
  int rc = read_primitive(t, &e);
  if (rc) return keep(t, rc);
  if (type) *type = e.type;
  if (len) *len = e.len;
  if (value) *value = t->data + e.value;
  t->offset = e.end;
  t->entry_end = e.end;
  return 0;
}

int tv_tlv_skip(tv_tlv* t) {
  if (t->status) return t->status;
  if (t->offset >= t->size) return keep(t, EEND);
  unsigned hdr = header_size_at(t);
  if (t->size - t->offset < hdr) {
    TLV_ERR(t, "TLV Error (EINVAL) insufficient space to read hdr of len %u at offset %u/%u", hdr,
            (unsigned)t->offset, (unsigned)t->size);
    return keep(t, EINVAL);
  }
  uint16_t ty;
  unsigned L = length_field(t, hdr, &ty);
  // Refusing lengths below the header size also guarantees progress: a length of 0 would leave the
  // offset in place and a skipping loop would never end.
  if (L < hdr) {
    TLV_ERR(t,
            hdr == SHORT_HDR ? "TLV Error (EINVAL) invalid length in tlv header %u<2 at offset %u/%u"
                             : "TLV Error (EINVAL) invalid length in tlv header %u<4 at offset %u/%u",
            L, (unsigned)t->offset, (unsigned)t->size);
    return keep(t, EINVAL);
  }
  if (L > t->size - t->offset) {
    TLV_ERR(t, "TLV Error (EINVAL) insufficient space in tlv buffer to skip len %u at offset %u/%u", L,
            (unsigned)t->offset, (unsigned)t->size);
    return keep(t, EINVAL);
  }
  t->offset += L;
  t->entry_end = t->offset;
  return 0;
}

// Opens an entry for tv_tlv_extract and leaves the offset at its value. A second call before
// tv_tlv_read_end is an error that sticks.
int tv_tlv_read_hdr(tv_tlv* t, uint16_t* type, uint16_t* len) {
  if (t->status == EINPROGRESS) {
    TLV_ERR(t, "TLV Error (EINVAL) Double header read.");
    return keep(t, EINVAL);
  }
  if (t->status) return t->status;
  if (t->offset >= t->size) return keep(t, EEND);
  unsigned hdr = header_size_at(t);
  if (t->size - t->offset < hdr) {
    TLV_ERR(t, "TLV Error (EINVAL) Insufficient space in tlv to read header.");
    return keep(t, EINVAL);
  }
  uint16_t ty;
  unsigned L = length_field(t, hdr, &ty);
  if (L < hdr) return keep(t, EINVAL);
  /* A value running past the buffer is refused here, so extract never
   * reads beyond it. */
  if (L > t->size - t->offset) {
    TLV_ERR(t,
            "TLV Error (EINVAL) insufficient space to read body of len %hu at offset %u/%u for "
            "type %hu",
            (unsigned short)(L - hdr), (unsigned)t->offset, (unsigned)t->size, ty);
    return keep(t, EINVAL);
  }
  if (type) *type = ty;
  if (len) *len = (uint16_t)(L - hdr);
  // The offset moves past the header first, because entry_end is computed from the start of the
  // value.
  t->offset += hdr;
  t->entry_end = t->offset + (L - hdr);
  t->status = EINPROGRESS;
  return 0;
}

int tv_tlv_extract(tv_tlv* t, void* dst, uint32_t count) {
  // With no entry open, EINVAL is returned but not stored, so the cursor stays usable.
  if (t->status == 0 || t->status == EEND) return EINVAL;
  if (t->status != EINPROGRESS) return t->status;
  if (count == 0) return 0;
  // Here EEND means the end of this value, not of the buffer, and tv_tlv_read_end clears it. After
  // 8 of 10 bytes, asking for 4 gives a sticky EINVAL instead, while asking for 2 succeeds and the
  // next request gets EEND.
  if (t->offset >= t->entry_end) return keep(t, EEND);
  uint64_t left = t->entry_end - t->offset;
  if (count > left) {
    TLV_ERR(t, "TLV Error (EINVAL) insufficient space to read value (%u>%u) at offset %u/%u", count,
            (unsigned)left, (unsigned)t->offset, (unsigned)t->entry_end);
    return keep(t, EINVAL);
  }
  memcpy(dst, t->data + t->offset, count);
  t->offset += count;
  return 0;
}

// Jumps to entry_end, so a caller may stop early and leave the rest of a value unread. EEND is
// accepted because extract sets it once a value is used up. Unlike tv_tlv_write_end, a call with
// no open entry does not store its error.
int tv_tlv_read_end(tv_tlv* t) {
  if (t->status == EINPROGRESS || t->status == EEND) {
    t->offset = t->entry_end;
    return keep(t, 0);
  }
  if (t->status == 0) return EINVAL;
  return t->status;
}

}  // extern "C"
