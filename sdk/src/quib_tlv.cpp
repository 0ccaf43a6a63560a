/*
 * quib_tlv.cpp - the negotiation record codec: tag registry, typed writes
 * and reads, the tag index, the three encodings and the readable form of
 * every entry.
 *
 * No locks: a record is used under its owning socket's mutex. Records
 * created from bytes hold a peer's input; the scan indexes only entries that
 * lie wholly inside the buffer, so every later read stays inside it.
 */
#include "quib_tlv.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <openssl/crypto.h>

#include "log.h"
#include "tv_basics.h"
#include "tv_errno.h"
#include "tv_sock.h"
#include "tv_string.h"

namespace {

// One row of the tag registry. The type decides which typed write and read accept the tag, and the
// name is what logs and dumps print.
struct tag_desc {
  int tag;
  int type;
  const char* name;
};

// Lookups index this table directly by tag number and never compare the tag field, so the included
// rows must stay in tag order without gaps. A row out of place would give its neighbours the wrong
// type and name.
const tag_desc k_desc[QUIB_TAG_COUNT] = {
#include "quib_tags.inc"
};

// Secrets are never shown in any log, whatever the level.
bool tag_is_secret(uint32_t tag) {
  // quib_tlv_value_text asks here before it formats anything, so a new tag that carries key
  // material has to be added to this list or its value goes into the scan output.
  return tag == SESS_SEC_HEADER_KEY || tag == SESS_SEC_KEY || tag == SESS_MAC_KEY ||
         tag == SESS_SEQ_NUM_SEND || tag == SESS_SEQ_NUM_RECV;
}

// Drops the "SESS_" prefix for the dump columns; a name without it, such as "UNKNOWN", comes back
// whole.
const char* short_name(uint32_t tag) {
  const char* n = quib_tag2str(tag);
  return strncmp(n, "SESS_", 5) == 0 ? n + 5 : n;
}

// One entry's header, parsed from bytes known to lie inside [0, span).
struct entry {
  // The low 15 bits of a long header's first two bytes, or the single byte of a short one, which
  // is then below 128.
  uint32_t tag;
  uint32_t hdr;   // 2 short, 4 long
  uint32_t lenf;  // length field: header + value
};

// False when the header does not fit before span.
bool parse_hdr(const uint8_t* buf, uint64_t span, uint64_t off, entry* e) {
  // Tested first because span - off is unsigned and would wrap if off lay past the span.
  if (off >= span) return false;
  // The high bit of the first byte selects the long form. For example 80 9A 00 08 is tag 154 with
  // a length field of 8, so 4 value bytes; 18 04 is tag 24 with 2 value bytes.
  if (buf[off] & 0x80) {
    if (span - off < 4) return false;
    e->tag = (static_cast<uint32_t>(buf[off] & 0x7F) << 8) | buf[off + 1];
    e->hdr = 4;
    e->lenf = (static_cast<uint32_t>(buf[off + 2]) << 8) | buf[off + 3];
  } else {
    if (span - off < 2) return false;
    e->tag = buf[off];
    e->hdr = 2;
    e->lenf = buf[off + 1];
  }
  return true;
}

// The bytes that count as the record. This can be less than the allocation: a bare raw input keeps
// its own length as the span.
uint64_t span_of(const quib_tlv* t) { return t->cur.size; }

// Drops the nodes and marks the index stale, so the next lookup scans again. The buffer and the
// cursor are not touched.
void index_clear(quib_tlv* t) {
  free(t->nodes);
  t->nodes = nullptr;
  t->node_count = 0;
  t->indexed = 0;
}

// The first node from k on with the tag; null when none.
const quib_tlv_node* node_from(const quib_tlv* t, uint32_t k, uint32_t tag) {
  // A linear search in buffer order, which is what makes the earliest of several entries with the
  // same tag win.
  for (; k < t->node_count; k++)
    if (t->nodes[k].tag == tag) return &t->nodes[k];
  return nullptr;
}

// Big-endian read of width bytes from a value of n bytes. With width 4, the value 01 02 gives
// 0x01020000, not 0x0102. Bytes past width are ignored, so a caller that must refuse a longer
// value checks that itself, as read_int does.
uint32_t be_read(const uint8_t* p, uint32_t n, uint32_t width, uint64_t* out) {
  // A short value fills the high-order bytes; the rest read as zero.
  uint64_t v = 0;
  for (uint32_t i = 0; i < width; i++) v = (v << 8) | (i < n ? p[i] : 0);
  *out = v;
  return 0;
}

// Walks the entries from the start of the span: stops at the span's end, at
// a zero byte where a header would start, or at the first entry that does
// not lie wholly inside the span. Returns the offset after the last entry.
template <typename Fn>
uint64_t walk(quib_tlv* t, Fn fn) {
  const uint64_t span = span_of(t);
  // The record's own cursor is moved along with the walk, so its write position is lost. Whoever
  // walks last must put it back with cursor_at.
  tv_tlv_init(&t->cur, t->buf, span);
  uint64_t off = 0;
  // A zero byte can mark the end because a short header never starts with tag 0. This is also why
  // the buffer is kept zeroed behind the last entry.
  while (off < span && t->buf[off] != 0) {
    entry e{};
    // A length below the header size would stall or confuse the walk, and one beyond span - off
    // would reach outside the span. Either ends the walk, and the entries before it still count.
    if (!parse_hdr(t->buf, span, off, &e) || e.lenf < e.hdr || e.lenf > span - off) break;
    if (tv_tlv_skip(&t->cur) != 0) break;
    fn(off, e);
    off += e.lenf;
  }
  return off;
}

// Leaves the write cursor after the last entry with a clean status.
void cursor_at(quib_tlv* t, uint64_t end) {
  tv_tlv_init(&t->cur, t->buf, span_of(t));
  // A walk may have stopped on a malformed entry, so the cursor is set up afresh first and only
  // then moved to the append position.
  t->cur.offset = end;
}

// The least allocation a record starts with or keeps.
constexpr uint64_t kMinCap = 256;

// Moves the buffer to an allocation of cap bytes, zero past what it held
// (which is how the whole 64-KiB buffer reads). A span that covered the
// whole buffer covers the new one; a parsed raw input's span stays. The
// cursor keeps its offset and status. ENOMEM leaves the record as it was.
// A record may carry the session key: a grown buffer leaves no copy behind.
int resize_buf(quib_tlv* t, uint64_t cap) {
  uint8_t* b;
  // Growing avoids realloc, which could free the old block with its contents still in it. Here the
  // old bytes are wiped before the block is released.
  if (cap > t->cap) {
    b = static_cast<uint8_t*>(malloc(cap));
    if (!b) return ENOMEM;
    if (t->cap) memcpy(b, t->buf, t->cap);
    memset(b + t->cap, 0, cap - t->cap);
    if (t->buf) OPENSSL_cleanse(t->buf, t->cap);
    free(t->buf);
  } else {
    // Shrinking keeps the first cap bytes only, so the caller makes sure that the entries end
    // before cap.
    b = static_cast<uint8_t*>(realloc(t->buf, cap));
    if (!b) return ENOMEM;
  }
  // Must run before t->cap changes, since equality with the old capacity is what tells a
  // whole-buffer span from a raw input's fixed one.
  if (t->cur.size == t->cap) t->cur.size = cap;
  t->buf = b;
  // The cursor holds its own pointer to the buffer and would otherwise keep writing to the old
  // block.
  t->cur.data = b;
  t->cap = cap;
  return 0;
}

// Room for an entry of len value bytes (and its longest header) behind
// the cursor, growing the buffer up to QUIB_TLV_CAP; past that the write
// itself reports the buffer full. Only a record whose span is its whole
// buffer grows.
int reserve(quib_tlv* t, size_t len) {
  // Counts the 4-byte header even when the short one will do. The sum cannot wrap, as write_entry
  // limits len beforehand and the address writer passes at most 106.
  const uint64_t need = t->cur.offset + 4 + len;
  if (need <= t->cap || t->cur.size != t->cap || t->cap >= QUIB_TLV_CAP) return 0;
  // Doubles, or jumps straight to the need when that is larger. At capacity 256 and offset 200, a
  // 100-byte value needs 304 and gets 512, while a 1000-byte value needs 1204 and gets exactly
  // that.
  uint64_t cap = t->cap * 2 > need ? t->cap * 2 : need;
  if (cap > QUIB_TLV_CAP) cap = QUIB_TLV_CAP;
  return resize_buf(t, cap);
}

// The gate in front of the integer, string and binary writes. The range test has to come before
// k_desc is indexed. The value must be written as exactly the registered type, so a u16 tag
// refuses a u32 write.
int check_write(quib_tlv* t, uint32_t tag, int type, const char* kind) {
  if (!t) return EINVAL;
  if (tag > 190) {
    QIO_LOG(1, "%squib_tlv [Internal] attempt to write unregistered tag 0x%.2x as %s", QIO_PFX(t->prefix),
            tag, kind);
    return EINVAL;
  }
  if (k_desc[tag].type != type) {
    QIO_LOG(1, "%squib_tlv [Internal] attempt to write incorrect tag-value 0x%.2x is not %s",
            QIO_PFX(t->prefix), tag, kind);
    return EINVAL;
  }
  return 0;
}

// Appends one entry at the cursor; an entry already there with the same tag is not replaced, and
// plain reads keep returning the earlier one.
int write_entry(quib_tlv* t, uint32_t tag, const void* v, size_t len) {
  if (len > QUIB_TLV_CAP) {
    QIO_LOG(1, "%serror writing tlv value %s e=%s(%d)", QIO_PFX(t->prefix), quib_tag2str(tag),
            tv_errno2str(ERANGE), ERANGE);
    return ERANGE;
  }
  // Comes before the write because growing swaps the buffer that the cursor points to.
  int rc = reserve(t, len);
  if (rc == 0) rc = tv_tlv_write(&t->cur, tag, quib_tag2str(tag), len, v);
  if (rc != 0) {
    QIO_LOG(1, "%serror writing tlv value %s e=%s(%d)", QIO_PFX(t->prefix), quib_tag2str(tag),
            tv_errno2str(rc), rc);
    return rc;
  }
  // The nodes do not know the new entry yet. The next lookup rescans, so a series of writes costs
  // a single scan.
  t->indexed = 0;
  return 0;
}

// Stores v as width big-endian bytes, whatever the host's byte order. For v = 0x0102 and width 2
// the shifts are 8 and 0, giving 01 02.
int write_int(quib_tlv* t, uint32_t tag, int type, const char* kind, uint64_t v, uint32_t width) {
  int rc = check_write(t, tag, type, kind);
  if (rc) return rc;
  uint8_t b[8];
  for (uint32_t i = 0; i < width; i++) b[i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
  rc = write_entry(t, tag, b, width);
  // The record's version selects the address layout in later sockaddr writes and reads, so it
  // follows a version entry as soon as that is written. Write the version before the addresses
  // that should use it.
  if (rc == 0 && tag == SESS_OPENSESS_VER) t->version = static_cast<uint32_t>(v);
  return rc;
}

// The scan's result is not needed here: if it runs out of memory the node list is empty, lookups
// find nothing, and the next call tries again.
void ensure_index(quib_tlv* t) {
  if (!t->indexed) quib_tlv_scan(t, nullptr, nullptr);
}

// The pointer leads into the node array, which the next scan frees. Use it before anything else is
// written to the record.
const quib_tlv_node* first_node(quib_tlv* t, uint32_t tag) {
  ensure_index(t);
  return node_from(t, 0, tag);
}

// The common first steps of every read: tag and type checks, then the
// first entry with the tag. ENOENT without a line when there is none.
int read_lookup(quib_tlv* t, uint32_t tag, bool (*type_ok)(int), const char* verb, const char* kind,
                const quib_tlv_node** node) {
  // The type test is a function so that address reads can accept two registered types where the
  // others accept one. Verb and kind only shape the log lines. A missing entry is an ordinary
  // answer, which is why it is not logged.
  if (!t) return EINVAL;
  if (tag > 190) {
    QIO_LOG(1, "%squib_tlv [Internal] attempt to %s unregistered tag %d as %s", QIO_PFX(t->prefix), verb,
            static_cast<int>(tag), kind);
    return EINVAL;
  }
  if (!type_ok(k_desc[tag].type)) {
    QIO_LOG(1, "%squib_tlv [Internal] attempt to %s incorrect tag-value %d is not %s", QIO_PFX(t->prefix),
            verb, static_cast<int>(tag), kind);
    return EINVAL;
  }
  *node = first_node(t, tag);
  return *node ? 0 : ENOENT;
}

// Turns a type constant into a plain function that read_lookup can take as a pointer.
template <int Type>
bool is_type(int ty) {
  return ty == Type;
}

// An address tag can be registered under either type; decode_sockaddr sorts out which layout the
// value has.
bool is_sockaddr_type(int ty) { return ty == QUIB_TT_SOCKADDR || ty == QUIB_TT_SOCKADDR6; }

// Value bytes and length of an indexed entry.
bool entry_value(quib_tlv* t, const quib_tlv_node* n, const uint8_t** val, uint32_t* vlen, uint32_t max) {
  // The index keeps only tag and offset, so the header is parsed again here. The value pointer
  // leads into the record's buffer, and max is used for the log line alone.
  entry e{};
  if (!parse_hdr(t->buf, span_of(t), n->off, &e) || e.lenf < e.hdr) {
    QIO_LOG(1, "%squib_tlv Bad length in TLV, L=%d N=%d", QIO_PFX(t->prefix), static_cast<int>(e.lenf),
            static_cast<int>(max));
    return false;
  }
  *val = t->buf + n->off + e.hdr;
  *vlen = e.lenf - e.hdr;
  return true;
}

// Shared body of the integer reads. The registered type must match exactly, a value longer than
// width is refused, and a shorter one is filled up on the right by be_read. The output is written
// only on success.
int read_int(quib_tlv* t, uint32_t tag, int type, const char* kind, uint32_t width, uint64_t* out) {
  const quib_tlv_node* n = nullptr;
  bool (*ok)(int) = nullptr;
  switch (type) {
    case QUIB_TT_U8: ok = is_type<QUIB_TT_U8>; break;
    case QUIB_TT_U16: ok = is_type<QUIB_TT_U16>; break;
    case QUIB_TT_U32: ok = is_type<QUIB_TT_U32>; break;
    // The callers pass just the four integer types, so what is left is u64.
    default: ok = is_type<QUIB_TT_U64>; break;
  }
  int rc = read_lookup(t, tag, ok, "read", kind, &n);
  if (rc) return rc;
  const uint8_t* val;
  uint32_t vlen;
  if (!entry_value(t, n, &val, &vlen, width)) return EINVAL;
  if (vlen > width) {
    QIO_LOG(1, "%squib_tlv TLV length exceeds buffer %d > %d", QIO_PFX(t->prefix), static_cast<int>(vlen),
            static_cast<int>(width));
    return EINVAL;
  }
  be_read(val, vlen, width, out);
  return 0;
}

uint16_t port_of(const uint8_t* p) {
  uint16_t v;
  // Copied bytewise because the port sits at an odd offset in the newer layout and cannot be read
  // through a uint16_t pointer.
  memcpy(&v, p, 2);  // network order, stored as is
  return v;
}

// Decodes one address value. Version above 2.99: kind byte and address;
// otherwise the image of the peer's BSD structure (length, family, port,
// address), whose family number is not ours and is not trusted.
int decode_sockaddr(quib_tlv* t, uint32_t tag, const uint8_t* val, uint32_t vlen, sockaddr_storage* sa) {
  // With no record at hand, the value is taken to be in the current layout.
  const uint32_t version = t ? t->version : QUIB_TLV_VERSION;
  if (version > QUIB_TLV_VERSION_KINDS) {
    // An empty value and an unknown kind return 0 and leave sa as it came in. Callers should pass
    // zeroed storage, as quib_tlv_value_text does, so that the family then reads as unspecified.
    if (vlen == 0) return 0;
    switch (val[0]) {
      case 1: {
        // One kind byte, two for the port and four for the address make 7; IPv6 has 16 address
        // bytes and so needs 19. Extra bytes are ignored.
        if (vlen < 7) return EINVAL;
        auto* in = reinterpret_cast<sockaddr_in*>(sa);
        in->sin_family = AF_INET;
        in->sin_port = port_of(val + 1);
        memcpy(&in->sin_addr, val + 3, 4);
        return 0;
      }
      case 2: {
        if (vlen < 19) return EINVAL;
        auto* in6 = reinterpret_cast<sockaddr_in6*>(sa);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = port_of(val + 1);
        memcpy(&in6->sin6_addr, val + 3, 16);
        return 0;
      }
      case 3: {
        uint32_t n = vlen - 1;  // path and its NUL
        auto* un = reinterpret_cast<sockaddr_un*>(sa);
        // At most 104 path bytes and the NUL, the same limit the writer applies. The sizeof test
        // covers systems whose sun_path is shorter than that.
        if (n < 1 || n > 105 || n > sizeof(un->sun_path)) {
          QIO_LOG(1, "Unix domain address path too long for local definition.");
          return EINVAL;
        }
        un->sun_family = AF_UNIX;
        memcpy(un->sun_path, val + 1, n);
        // The last byte becomes the terminator whatever the peer sent there, so the path always
        // ends inside sun_path.
        un->sun_path[n - 1] = '\0';
        return 0;
      }
      default: return 0;
    }
  }
  if (vlen > 128) {
    QIO_LOG(1, "%squib_tlv TLV length exceeds buffer %d > %d", QIO_PFX(t ? t->prefix : nullptr),
            static_cast<int>(vlen), 128);
    return EINVAL;
  }
  // The tag decides between the two structure images, because the family byte inside is not used.
  if (tag == SESS_LOCAL_IP6 || tag == SESS_PEER_IP6) {
    // Length, family, port, flow info and address end at byte 24. The scope id in bytes 24 to 27
    // may be absent, in which case sa keeps the scope it came with.
    if (vlen < 24) return EINVAL;
    auto* in6 = reinterpret_cast<sockaddr_in6*>(sa);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = port_of(val + 2);
    memcpy(&in6->sin6_flowinfo, val + 4, 4);
    memcpy(&in6->sin6_addr, val + 8, 16);
    if (vlen >= 28) memcpy(&in6->sin6_scope_id, val + 24, 4);
    return 0;
  }
  // Only the first 8 bytes matter; the padding that fills the IPv4 structure up to 16 is not
  // required.
  if (vlen < 8) return EINVAL;
  auto* in = reinterpret_cast<sockaddr_in*>(sa);
  in->sin_family = AF_INET;
  in->sin_port = port_of(val + 2);
  memcpy(&in->sin_addr, val + 4, 4);
  return 0;
}

// Appends to out; keeps it terminated whatever the size.
void put(char* out, size_t size, size_t* off, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
// Several calls build up one text: off carries the position from one to the next, so the caller
// starts it at 0 and passes the same variable throughout.
void put(char* out, size_t size, size_t* off, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  tv_str_vprintf_to(out, size, off, fmt, ap);
  va_end(ap);
}

// The index comes from a peer's value, so anything past the table yields the fallback name instead
// of a read outside it.
const char* pick(const char* const* names, size_t count, uint64_t v, const char* other) {
  return v < count ? names[v] : other;
}

}  // namespace

extern "C" {

const char* quib_tag2str(uint32_t tag) { return tag < QUIB_TAG_COUNT ? k_desc[tag].name : "UNKNOWN"; }

// A number outside the registry reports QUIB_TT_NONE, so callers can probe tags without checking
// the range first.
int quib_tag_type(uint32_t tag) { return tag < QUIB_TAG_COUNT ? k_desc[tag].type : QUIB_TT_NONE; }

// Makes a record in one of two ways. Without input it is a builder that starts with the version
// entry. With input, the first two bytes select base64url, framed raw or bare entries, and the
// result is scanned. On failure *out is not written. The prefix is kept as a pointer, so it must
// outlive the record.
int quib_tlv_create(quib_tlv** out, const char* prefix, const void* in, size_t len) {
  if (!out) return EINVAL;
  if (in && len == 0) {
    QIO_LOG(1, "quib_tlv_create bad arguments");
    return EINVAL;
  }
  auto* t = static_cast<quib_tlv*>(calloc(1, sizeof(quib_tlv)));
  if (!t) return ENOMEM;
  // Input is decoded and scanned in the whole buffer, then the buffer is
  // cut to the entries found; a builder starts small and grows.
  t->cap = in ? QUIB_TLV_CAP : kMinCap;
  // The zeroed buffer matters: for the framed formats the span is the whole buffer, and the zero
  // behind the decoded entries is what ends the walk.
  t->buf = static_cast<uint8_t*>(calloc(1, t->cap));
  if (!t->buf) {
    free(t);
    return ENOMEM;
  }
  t->prefix = prefix;
  const char* pfx = QIO_PFX(prefix);
  int rc = 0;

  if (!in) {
    tv_tlv_init(&t->cur, t->buf, t->cap);
    // Goes through the normal write so that t->version is set along with the entry.
    rc = quib_tlv_write_32_(t, SESS_OPENSESS_VER, QUIB_TLV_VERSION);
    if (rc == 0) {
      *out = t;
      return 0;
    }
    quib_tlv_dispose(&t);
    return rc;
  }

  const auto* bytes = static_cast<const uint8_t*>(in);
  uint64_t span = t->cap;
  // "Ag" is how the frame's leading bytes 02 00 look in base64url: A is 000000 and g is 100000,
  // which gives 00000010 and then four zero bits.
  if (len >= 2 && bytes[0] == 'A' && bytes[1] == 'g') {
    QIO_LOG(4, "%squib_tlv Parsing encapsulated base64url format.", pfx);
    const char* text = static_cast<const char*>(in);
    size_t n = len;
    // The length reported by quib_tlv_encode counts the terminating NUL, and text passed around
    // may pick up a line end. Neither is part of the encoding.
    while (n > 0 &&
           (text[n - 1] == '\0' || text[n - 1] == ' ' || text[n - 1] == '\n' || text[n - 1] == '\r' ||
            text[n - 1] == '\t' || text[n - 1] == '\v' || text[n - 1] == '\f'))
      n--;
    uint8_t hdr[6];
    size_t got = 0;
    uint32_t total = 0;
    // The 6-byte frame header was encoded on its own and fills exactly 8 characters, so it can be
    // decoded apart from the entries.
    if (n < 8 || tv_str_base64url_to_buf(text, 8, hdr, sizeof hdr, &got) != 0 || got != 6) {
      rc = EINVAL;
    } else {
      // The announced total counts the 8 header characters as well. Fewer characters than
      // announced means the text was cut short.
      total = (static_cast<uint32_t>(hdr[2]) << 24) | (static_cast<uint32_t>(hdr[3]) << 16) |
              (static_cast<uint32_t>(hdr[4]) << 8) | hdr[5];
      if (n < total) {
        QIO_LOG(1, "%squib_tlv Malformed input %zu != %u.", pfx, n, total);
        rc = EINVAL;
      }
    }
    // With exactly 8 characters there is only the header, and the record is left empty.
    if (rc == 0 && n > 8) {
      // The decoder wants room for whole groups; decode aside, then
      // check the real length against the buffer.
      size_t room = 3 * ((n - 8 + 2) / 4) + 3;
      auto* tmp = static_cast<uint8_t*>(malloc(room));
      size_t dec = 0;
      if (!tmp)
        rc = ENOMEM;
      else if (tv_str_base64url_to_buf(text + 8, n - 8, tmp, room, &dec) != 0 || dec > QUIB_TLV_CAP)
        rc = EINVAL;
      else
        memcpy(t->buf, tmp, dec);
      free(tmp);
    }
  } else if (len >= 2 && bytes[0] == 2 && bytes[1] == 0) {
    QIO_LOG(4, "%squib_tlv Parsing encapsulated raw format.", pfx);
    uint16_t hl = len >= 4 ? static_cast<uint16_t>((bytes[2] << 8) | bytes[3]) : 0;
    // The length field counts the 4 frame bytes too and must match exactly. Being 16 bits wide, it
    // also bounds the copy below to 65531 bytes.
    if (len < 4 || hl != len) {
      QIO_LOG(1, "%squib_tlv Malformed input. bsz(%zu) != ln(%hu)", pfx, len, hl);
      rc = EINVAL;
    } else {
      memcpy(t->buf, bytes + 4, len - 4);
    }
  } else {
    QIO_LOG(4, "%squib_tlv Parsing raw, un-encapsulated format.", pfx);
    if (len > QUIB_TLV_CAP) {
      QIO_LOG(1, "%squib_tlv Input buffer exceeds maximum size.", pfx);
      rc = EINVAL;
    } else {
      memcpy(t->buf, bytes, len);
      // Without a frame the input length is the only limit, so it becomes the span and an entry
      // that claims more ends the scan.
      span = len;
    }
  }
  if (rc != 0) {
    quib_tlv_dispose(&t);
    return rc;
  }
  tv_tlv_init(&t->cur, t->buf, span);
  // Also sets the version and puts the cursor after the last entry, which the next step relies on.
  // If the index cannot be allocated the cursor is still placed, and a later read scans again.
  quib_tlv_scan(t, nullptr, nullptr);
  // Keep the entries (and a raw input's whole span) and a zero byte; what
  // lay past the last whole entry was never part of the record.
  const uint64_t keep = span == t->cap ? t->cur.offset : span;
  memset(t->buf + keep, 0, t->cap - keep);
  const uint64_t cap = keep + 1 > kMinCap ? keep + 1 : kMinCap;
  // The nodes hold offsets, not pointers, so the index built above stays valid when the block
  // moves.
  if (cap < t->cap) resize_buf(t, cap);  // a failed shrink keeps the whole buffer
  *out = t;
  return 0;
}

// Accepts null and an already disposed record, and clears the caller's pointer so that a second
// call does nothing. The prefix belongs to the caller and is not freed.
void quib_tlv_dispose(quib_tlv** pt) {
  if (!pt || !*pt) return;
  quib_tlv* t = *pt;
  index_clear(t);
  // Covers the whole capacity, not just the entries, and has to come before the free.
  if (t->buf) OPENSSL_cleanse(t->buf, t->cap);  // may hold the session key
  free(t->buf);
  free(t);
  *pt = nullptr;
}

// Counts the record, its buffer at full capacity and the current nodes. The number grows after the
// first read that follows a write, when the index is rebuilt.
size_t quib_tlv_footprint(const quib_tlv* t) {
  if (!t) return 0;
  return sizeof *t + t->cap + t->node_count * sizeof(quib_tlv_node);
}

// Rebuilds the index in three walks: find the version, count the entries, then fill the nodes and
// report to cb. The callback must not read or write the record: it is not yet marked as indexed,
// so a lookup would start a nested scan and free the nodes being filled.
int quib_tlv_scan(quib_tlv* t, quib_tlv_scan_cb cb, void* ctx) {
  if (!t) return EINVAL;
  // The version is needed before the callback sees an address, and its entry may come later in the
  // buffer. If there are several, the last one sets t->version.
  walk(t, [&](uint64_t off, const entry& e) {
    if (e.tag == SESS_OPENSESS_VER) {
      uint64_t v;
      be_read(t->buf + off + e.hdr, e.lenf - e.hdr, 4, &v);
      t->version = static_cast<uint32_t>(v);
    }
  });
  index_clear(t);
  uint32_t count = 0;
  walk(t, [&](uint64_t, const entry&) { count++; });
  // Sized by the count just taken; the filling walk sees the same bytes and therefore the same
  // number of entries.
  if (count) t->nodes = static_cast<quib_tlv_node*>(malloc(count * sizeof(quib_tlv_node)));
  if (count && !t->nodes) {
    // Reads find nothing until a later scan succeeds; writes still append.
    cursor_at(t, walk(t, [](uint64_t, const entry&) {}));
    QIO_LOG(1, "%squib_tlv no memory for the index", QIO_PFX(t->prefix));
    return ENOMEM;
  }
  uint64_t end = walk(t, [&](uint64_t off, const entry& e) {
    t->nodes[t->node_count++] = quib_tlv_node{e.tag, static_cast<uint32_t>(off)};
    if (cb) {
      // The text lives on the stack and is reused for the next entry, so a callback that wants to
      // keep it has to copy it.
      char text[4096];
      uint32_t vlen = e.lenf - e.hdr;
      quib_tlv_value_text(t, e.tag, t->buf + off + e.hdr, vlen, text, sizeof text);
      cb(ctx, static_cast<uint16_t>(off), e.tag, vlen, text);
    }
  });
  // Undoes the cursor movement of the walks, so that the next write appends and quib_tlv_encode
  // sees the right length.
  cursor_at(t, end);
  t->indexed = 1;
  return 0;
}

// Returns the entry's header, not its value, as a pointer into the buffer that a later growing
// write invalidates. Start with *it null and pass it back to step through duplicates.
const uint8_t* quib_tlv_find_tag(quib_tlv* t, uint32_t tag, quib_tlv_node** it) {
  if (!t) return nullptr;
  ensure_index(t);
  // Continues behind the last hit: with matches at nodes 0 and 2, a second call starts at 1 and
  // finds 2. A write in between makes the index stale and the iterator unusable.
  const uint32_t from = it && *it ? static_cast<uint32_t>(*it - t->nodes) + 1 : 0;
  const quib_tlv_node* n = node_from(t, from, tag);
  // The iterator keeps its last hit when nothing more is found, so the null result is what ends a
  // loop.
  if (!n) return nullptr;
  if (it) *it = const_cast<quib_tlv_node*>(n);
  return t->buf + n->off;
}

int quib_tlv_write_8_(quib_tlv* t, uint32_t tag, uint8_t v) {
  return write_int(t, tag, QUIB_TT_U8, "u8", v, 1);
}

int quib_tlv_write_16_(quib_tlv* t, uint32_t tag, uint16_t v) {
  return write_int(t, tag, QUIB_TT_U16, "u16", v, 2);
}

int quib_tlv_write_32_(quib_tlv* t, uint32_t tag, uint32_t v) {
  return write_int(t, tag, QUIB_TT_U32, "u32", v, 4);
}

int quib_tlv_write_64_(quib_tlv* t, uint32_t tag, uint64_t v) {
  return write_int(t, tag, QUIB_TT_U64, "u64", v, 8);
}

// The terminator is stored as part of the value, which lets quib_tlv_str_ hand out the text
// without copying. Null is written as the empty string, one zero byte.
int quib_tlv_write_str_(quib_tlv* t, uint32_t tag, const char* s) {
  int rc = check_write(t, tag, QUIB_TT_STR, "string");
  if (rc) return rc;
  if (!s) s = "";
  return write_entry(t, tag, s, strlen(s) + 1);
}

int quib_tlv_write_(quib_tlv* t, uint32_t tag, const void* v, size_t len) {
  // A null pointer is fine for an empty value; the entry is then just a header.
  if (!v && len) return EINVAL;
  int rc = check_write(t, tag, QUIB_TT_BYTES, "binary");
  if (rc) return rc;
  return write_entry(t, tag, v, len);
}

// Writes the address in the layout that the record's version calls for, so the version must be
// settled first. Up to 2.99 it is a BSD structure image, and above that a kind byte, port and
// address, which is also the only form that can carry a Unix path.
int quib_tlv_write_sockaddr_(quib_tlv* t, uint32_t tag, const struct sockaddr* sa) {
  if (!t) return EINVAL;
  const char* pfx = QIO_PFX(t->prefix);
  if (tag > 190) {
    QIO_LOG(1, "%squib_tlv [Internal] attempt to write unregistered tag 0x%.2x as sockaddr", pfx, tag);
    return EINVAL;
  }
  // A null address becomes family -1 and is refused like an unknown family.
  int fam = sa ? sa->sa_family : -1;
  auto bad_family = [&]() {
    QIO_LOG(1, "%squib_tlv Attempt to write sockaddr with bad family 0x%.2x", pfx,
            static_cast<unsigned>(fam));
    QIO_LOG(1, "%serror writing sockaddr tlv value %s e=%s(%d)", pfx, quib_tag2str(tag), tv_errno2str(EINVAL),
            EINVAL);
    return EINVAL;
  };
  const bool old = t->version <= QUIB_TLV_VERSION_KINDS;
  if (fam != AF_UNIX && fam != AF_INET && fam != AF_INET6) return bad_family();
  if (old && fam == AF_UNIX) return bad_family();
  // The IPv6 tags pass the type test below although they may not be registered as plain sockaddr.
  // The newer layout names its kind, so it lets them carry another family too; the older one
  // insists on a match.
  const bool v6tag = tag == SESS_LOCAL_IP6 || tag == SESS_PEER_IP6;
  if (k_desc[tag].type != QUIB_TT_SOCKADDR && !v6tag) {
    QIO_LOG(1, "%squib_tlv [Internal] attempt to write incorrect tag-value 0x%.2x is not sockaddr", pfx, tag);
    return EINVAL;
  }

  // Zeroed so that the padding of the older IPv4 image goes out as zeros. The longest value is a
  // Unix path: 1 + 104 + 1 = 106 bytes.
  uint8_t val[128] = {};
  size_t n = 0;
  if (old) {
    // The BSD structure image an older peer expects, with its own
    // family numbers (2 for IPv4, 30 for IPv6).
    if (fam == AF_INET6) {
      if (!v6tag) {
        QIO_LOG(1, "%squib_tlv [Internal] attempt to write incorrect tag-value 0x%.2x is not sockaddr6", pfx,
                tag);
        return EINVAL;
      }
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
      // The image starts with its own length, 28 for IPv6 and 16 for IPv4, as BSD systems lay it
      // out. Port and address are already in network order and are copied as they are.
      val[0] = 28;
      val[1] = 30;
      memcpy(val + 2, &in6->sin6_port, 2);
      memcpy(val + 4, &in6->sin6_flowinfo, 4);
      memcpy(val + 8, &in6->sin6_addr, 16);
      memcpy(val + 24, &in6->sin6_scope_id, 4);
      n = 28;
    } else {
      if (v6tag) {
        QIO_LOG(1, "%squib_tlv [Internal] attempt to write incorrect tag-value 0x%.2x is not sockaddr", pfx,
                tag);
        return EINVAL;
      }
      auto* in = reinterpret_cast<const sockaddr_in*>(sa);
      val[0] = 16;
      val[1] = 2;
      memcpy(val + 2, &in->sin_port, 2);
      memcpy(val + 4, &in->sin_addr, 4);
      n = 16;
    }
  } else if (fam == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    val[0] = 1;
    memcpy(val + 1, &in->sin_port, 2);
    memcpy(val + 3, &in->sin_addr, 4);
    n = 7;
  } else if (fam == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    val[0] = 2;
    memcpy(val + 1, &in6->sin6_port, 2);
    memcpy(val + 3, &in6->sin6_addr, 16);
    n = 19;
  } else {
    auto* un = reinterpret_cast<const sockaddr_un*>(sa);
    // Bounded because sun_path need not contain a terminator when the path fills it.
    size_t plen = strnlen(un->sun_path, sizeof un->sun_path);
    if (plen > 104) return bad_family();
    val[0] = 3;
    memcpy(val + 1, un->sun_path, plen);
    val[1 + plen] = 0;
    // Kind byte, path and NUL. The reader takes n - 1 as the path with its NUL, so 104 characters
    // reach its limit of 105 exactly.
    n = plen + 2;
  }

  int rc = reserve(t, n);
  if (rc == 0) rc = tv_tlv_write_hdr(&t->cur, tag, quib_tag2str(tag), n);
  if (rc == 0) rc = tv_tlv_append(&t->cur, val, static_cast<uint32_t>(n));
  if (rc == 0) rc = tv_tlv_write_end(&t->cur);
  if (rc != 0) {
    QIO_LOG(1, "%serror writing sockaddr tlv value %s e=%s(%d)", pfx, quib_tag2str(tag), tv_errno2str(rc),
            rc);
    return rc;
  }
  t->indexed = 0;
  return 0;
}

// The output is set only when the read succeeds, so a caller can preset a default and ignore
// ENOENT. The 16-bit and 32-bit reads work the same way.
int quib_tlv_read_8_(quib_tlv* t, uint32_t tag, uint8_t* v) {
  uint64_t x;
  int rc = read_int(t, tag, QUIB_TT_U8, "u8", 1, &x);
  if (rc == 0) *v = static_cast<uint8_t>(x);
  return rc;
}

int quib_tlv_read_16_(quib_tlv* t, uint32_t tag, uint16_t* v) {
  uint64_t x;
  int rc = read_int(t, tag, QUIB_TT_U16, "u16", 2, &x);
  if (rc == 0) *v = static_cast<uint16_t>(x);
  return rc;
}

int quib_tlv_read_32_(quib_tlv* t, uint32_t tag, uint32_t* v) {
  uint64_t x;
  int rc = read_int(t, tag, QUIB_TT_U32, "u32", 4, &x);
  if (rc == 0) *v = static_cast<uint32_t>(x);
  return rc;
}

int quib_tlv_read_64_(quib_tlv* t, uint32_t tag, uint64_t* v) {
  return read_int(t, tag, QUIB_TT_U64, "u64", 8, v);
}

// Copies the text up to its first NUL, or the whole value if there is none, and fills the rest of
// buf with zeros. A text of 7 characters needs a size of at least 8. When the entry is missing,
// buf is not touched.
int quib_tlv_read_str_(quib_tlv* t, uint32_t tag, char* buf, size_t size) {
  const quib_tlv_node* n = nullptr;
  int rc = read_lookup(t, tag, is_type<QUIB_TT_STR>, "read", "str", &n);
  if (rc) return rc;
  const uint8_t* val;
  uint32_t vlen;
  entry e{};
  if (!parse_hdr(t->buf, span_of(t), n->off, &e) || e.lenf < e.hdr) {
    QIO_LOG(1, "%sInvalid TLV entry.", QIO_PFX(t->prefix));
    return EINVAL;
  }
  val = t->buf + n->off + e.hdr;
  vlen = e.lenf - e.hdr;
  // The stored length bounds the search, since a peer's value may lack the terminator.
  size_t textlen = strnlen(reinterpret_cast<const char*>(val), vlen);
  if (!buf || size == 0 || textlen >= size) {
    // A peer's text that does not fit is refused, never left unterminated.
    if (buf && size) buf[0] = '\0';
    QIO_LOG(1, "%sInvalid TLV entry.", QIO_PFX(t->prefix));
    return EINVAL;
  }
  memcpy(buf, val, textlen);
  memset(buf + textlen, 0, size - textlen);
  return 0;
}

// Gives the text in place instead of copying it. The pointer goes into the record's buffer, so it
// must not be kept across a write, which may move the buffer, or past quib_tlv_dispose. Null
// stands for every kind of failure.
const char* quib_tlv_str_(quib_tlv* t, uint32_t tag) {
  const quib_tlv_node* n = nullptr;
  if (read_lookup(t, tag, is_type<QUIB_TT_STR>, "access", "str", &n) != 0) return nullptr;
  const uint8_t* val;
  uint32_t vlen;
  if (!entry_value(t, n, &val, &vlen, 0)) return nullptr;
  // Without a NUL inside the value, a caller treating this as a C string would run on into the
  // next entry.
  if (vlen == 0 || memchr(val, 0, vlen) == nullptr) return nullptr;
  return reinterpret_cast<const char*>(val);
}

// On entry *size is the room in buf, and on success it becomes the value's length. If the value
// does not fit, EBUFFER is returned and neither buf nor *size changes.
int quib_tlv_read_(quib_tlv* t, uint32_t tag, void* buf, size_t* size) {
  const quib_tlv_node* n = nullptr;
  int rc = read_lookup(t, tag, is_type<QUIB_TT_BYTES>, "read", "binary", &n);
  if (rc) return rc;
  entry e{};
  if (!parse_hdr(t->buf, span_of(t), n->off, &e) || e.lenf < e.hdr) {
    QIO_LOG(1, "%squib_tlv Invalid TLV entry.", QIO_PFX(t->prefix));
    return EINVAL;
  }
  uint32_t vlen = e.lenf - e.hdr;
  // An empty value can be read with a null buf, which is also why the copy below is skipped for
  // it.
  if (!size || (!buf && vlen)) return EINVAL;
  if (vlen > *size) return EBUFFER;
  if (vlen) memcpy(buf, t->buf + n->off + e.hdr, vlen);
  *size = vlen;
  return 0;
}

// Zero sa before the call: an empty value or an unknown address kind succeeds without writing to
// it.
int quib_tlv_read_sockaddr_(quib_tlv* t, uint32_t tag, struct sockaddr_storage* sa) {
  const quib_tlv_node* n = nullptr;
  int rc = read_lookup(t, tag, is_sockaddr_type, "read", "sockaddr", &n);
  if (rc) return rc;
  const uint8_t* val;
  uint32_t vlen;
  if (!entry_value(t, n, &val, &vlen, 128)) return EINVAL;
  return decode_sockaddr(t, tag, val, vlen, sa);
}

// Formats a value for the dumps and checks no registered type, so the switch has to agree with the
// registry when a tag is added. The size must be at least 1, because the terminator is written at
// once.
void quib_tlv_value_text(quib_tlv* t, uint32_t tag, const uint8_t* val, uint32_t len, char* out,
                         size_t size) {
  static const char* const cipher[] = {"none", "aes-128", "aes-192", "aes-256"};
  static const char* const prio[] = {"unset", "fair", "regular"};
  static const char* const module[] = {"none", "delay", "queue", "alpha", "laq"};
  static const char* const alg[] = {"none", "md5", "sha1", "unknown", "sha2-256", "sha2-384", "sha2-512"};
  static const char* const op[] = {"none", "send", "recv"};
  static const char* const op5[] = {"none", "send", "recv", "invalid", "ctrl"};
  static const char* const pred[] = {"unset", "none", "ab", "fd31", "bezier", "ets"};

  size_t off = 0;
  out[0] = '\0';
  // The value is read at all four widths up front, and each case uses the one that fits its tag. A
  // value shorter than the width fills only the high-order bytes.
  uint64_t v8, v16, v32, v64;
  be_read(val, len, 1, &v8);
  be_read(val, len, 2, &v16);
  be_read(val, len, 4, &v32);
  be_read(val, len, 8, &v64);
  const char* pfx = QIO_PFX(t ? t->prefix : nullptr);

  // Must stay ahead of the switch, so that only the length of a secret ever reaches the text.
  if (tag_is_secret(tag)) {
    put(out, size, &off, "<redacted, %u bytes>", len);
    return;
  }
  switch (tag) {
    case 1:
    case 48:
    case 54:
    case 64:
    case 119:
      // The major number is in the upper half and the minor in the lowest byte: 0x00020063 prints
      // as 2.99.
      put(out, size, &off, "%u.%u", static_cast<unsigned>(v32 >> 16), static_cast<unsigned>(v32 & 0xFF));
      break;
    case 2:
    case 6:
    case 7:
    case 8:
    case 9:
    case 13:
    case 45:
    case 46:
    case 66:
    case 67:
    case 81:
    case 162:
    case 163:
    case 168:
    case 173:
    case 184:
    case 185: {
      // Leaves room for the terminator in out, and the next line caps the text whatever size the
      // caller gave.
      size_t n = len < size ? len : size - 1;
      if (n > 4095) n = 4095;
      memcpy(out, val, n);
      out[n] = '\0';
      // The last byte read is the terminator, whatever the peer put there.
      if (n > 0 && n == len) out[n - 1] = '\0';
      break;
    }
    case 3:
    case 71:
    case 72:
    case 78: put(out, size, &off, "0x%.2x", static_cast<unsigned>(v8)); break;
    case 4: put(out, size, &off, "%uB", static_cast<unsigned>(v8)); break;
    case 10: put(out, size, &off, "%s", pick(cipher, 4, v8, "unknown")); break;
    case 11:
    case 12: put(out, size, &off, "%uB", static_cast<unsigned>(v32)); break;
    case 14:
    case 26:
    case 27:
    case 28:
    case 29:
    case 31:
    case 49:
    case 62:
    case 68:
    case 90:
    case 106:
    case 107:
    case 108:
    case 109:
    case 120:
    case 126:
    case 144:
    case 152:
    case 171:
    case 175:
    case 176:
    case 177:
    case 181: put(out, size, &off, "%s(%u)", v8 ? "yes" : "no", static_cast<unsigned>(v8)); break;
    case 15:
      for (uint32_t i = 0; i < len; i++) put(out, size, &off, "%02x", val[i]);
      break;
    case 16:
    case 19:
    case 96:
    case 99: {
      const char* s = v8 == 255 ? "unset"
                      : v8 == 0 ? "fixed"
                      : v8 == 1 ? "fair"
                      : v8 == 2 ? "trickle"
                                : "invalid";
      put(out, size, &off, "%s(%u)", s, static_cast<unsigned>(v8));
      break;
    }
    case 17:
    case 18:
    case 20:
    case 21:
    case 97:
    case 98:
    case 100:
    case 101:
    case 122:
    case 146: {
      // All bits set stands for no limit and would otherwise print as a huge rate.
      if (v64 == ~0ULL) {
        put(out, size, &off, "unlimited");
        break;
      }
      static const struct {
        double div;
        const char* letter;
      } steps[] = {{1e18, "e"}, {1e15, "p"}, {1e12, "t"}, {1e9, "g"}, {1e6, "m"}, {1e3, "k"}};
      double d = static_cast<double>(v64);
      const char* letter = "";
      // The divisors go from large to small, so the first that fits is the right unit: 1500000
      // prints as 1.50mbps, and 999 matches none and prints as 999.00bps.
      for (const auto& s : steps) {
        if (d >= s.div) {
          d /= s.div;
          letter = s.letter;
          break;
        }
      }
      put(out, size, &off, "%0.2f%sbps", d, letter);
      break;
    }
    case 22:
    case 23:
    case 102:
    case 103: put(out, size, &off, "%u%%", static_cast<unsigned>(v32)); break;
    case 24:
    case 52:
    case 104:
    case 121:
    case 145: put(out, size, &off, "%u", static_cast<unsigned>(v16)); break;
    case 25:
    case 63:
    case 105:
    case 127:
      put(out, size, &off, "%s(%u)", pick(prio, 3, v32, "invalid"), static_cast<unsigned>(v32));
      break;
    case 30:
    // The value is in thousandths, so 1250 prints as 1.25.
    case 110: put(out, size, &off, "%.2f", static_cast<double>(v32) / 1000.0); break;
    case 32:
    case 125:
      put(out, size, &off, "%s(%hu)", pick(module, 5, v16, "unknown"), static_cast<unsigned short>(v16));
      break;
    case 33: put(out, size, &off, "%x", static_cast<unsigned>(v32)); break;
    case 57:
    case 58:
    case 59:
    case 60:
    case 73:
    case 74:
    case 76:
    case 77:
    case 80:
    case 147:
    case 148:
    case 149:
    case 150: put(out, size, &off, "%u", static_cast<unsigned>(v32)); break;
    case 39: put(out, size, &off, "%s", pick(alg, 7, v32, "unknown")); break;
    case 167: put(out, size, &off, "%s(%d)", pick(alg, 7, v8, "unknown"), static_cast<int>(v8)); break;
    case 50:
    case 51:
    case 118:
    case 153:
    case 154: {
      // Zeroed because decode_sockaddr can succeed without filling it in.
      sockaddr_storage ss{};
      if (decode_sockaddr(t, tag, val, len, &ss) == 0)
        tv_sockaddr_str_to(reinterpret_cast<const sockaddr*>(&ss), out, size, &off, 0);
      break;
    }
    case 53: put(out, size, &off, "%hus", static_cast<unsigned short>(v16)); break;
    case 55:
    case 56: put(out, size, &off, "%s", pick(op, 3, v8, "invalid")); break;
    case 61:
    case 178: put(out, size, &off, "%llu", static_cast<unsigned long long>(v64)); break;
    case 65: put(out, size, &off, "%s(%u)", pick(op5, 5, v8, "invalid"), static_cast<unsigned>(v8)); break;
    case 117:
    case 155:
    case 189:
    case 190: put(out, size, &off, "%u", static_cast<unsigned>(v8)); break;
    case 151: put(out, size, &off, "0x%.4x", static_cast<unsigned>(v32)); break;
    case 174: {
      // A set of ciphers, one per bit, printed with the bit's number counted from 1. The value
      // 0x05 gives 0x05:aes-128(1),aes-256(3).
      static const char* const bit[] = {"aes-128", "aes-192", "aes-256"};
      put(out, size, &off, "0x%.2x:", static_cast<unsigned>(v8));
      for (int b = 0; b < 7; b++) {
        if (!(v8 & (1u << b))) continue;
        // True when a higher bit is still to come, which decides on the comma. The top bit is
        // masked off because the loop never prints it.
        bool more = (v8 & 0x7F) >> (b + 1);
        put(out, size, &off, "%s(%d)%s", b < 3 ? bit[b] : "unknown", b + 1, more ? "," : "");
      }
      break;
    }
    case 187:
    case 188: put(out, size, &off, "%s(%u)", pick(pred, 6, v8, "unknown"), static_cast<unsigned>(v8)); break;
    case 0:
    case 5:
    case 128:
    case 129:
    case 130:
    case 131:
    case 132:
    case 133:
    case 134:
    case 135:
    case 136:
    case 137:
    case 138:
    case 139:
    case 140:
    case 141:
    case 142:
    case 143:
      QIO_LOG(1, "%squib_tlv Non-session tag value. Should not be here.", pfx);
      put(out, size, &off, "-*-");
      break;
    default: put(out, size, &off, "-*-"); break;
  }
}

// Callback for quib_tlv_scan that ignores ctx. The columns are offset, value length without the
// header, tag in hex, short name and text; the two callbacks below print the same columns
// elsewhere.
void quib_tlv_scan_cb_dbg(void*, uint16_t off, uint32_t tag, uint32_t len, const char* text) {
  QIO_LOG(4, "%5d %5d (%.2x) %-40s%s", off, static_cast<int>(len), tag, short_name(tag), text);
}

void quib_tlv_scan_cb_log(void*, uint16_t off, uint32_t tag, uint32_t len, const char* text) {
  QIO_LOG(3, "%5d %5d (%.2x) %-40s%s", off, static_cast<int>(len), tag, short_name(tag), text);
}

void quib_tlv_scan_cb_stderr(void*, uint16_t off, uint32_t tag, uint32_t len, const char* text) {
  fprintf(stderr, "%5d %5d (%.2x) %-40s%s\n", off, static_cast<int>(len), tag, short_name(tag), text);
}

// Bytes needed to encode the record: 4 for the raw frame, or 8 characters for the text header,
// plus the entries. It relies on the cursor standing behind the last entry, as creation and writes
// leave it. An unknown format gives 0.
int32_t quib_tlv_encode_rqsz(quib_tlv* t, int fmt) {
  if (!t) return 0;
  uint64_t n = t->cur.offset;
  if (fmt == QUIB_TLV_FMT_RAW) return static_cast<int32_t>(n + 4);
  if (fmt == QUIB_TLV_FMT_B64URL) return static_cast<int32_t>(tv_str_base64url_rqlen(n) + 8);
  return 0;
}

// On entry *len is the room in out, and on success the bytes used, including the terminating NUL
// for base64url. On EBUFFER *len is unchanged; quib_tlv_encode_rqsz tells the size to provide.
int quib_tlv_encode(quib_tlv* t, int fmt, void* out, int32_t* len) {
  if (!t || !len) return EINVAL;
  if (fmt != QUIB_TLV_FMT_RAW && fmt != QUIB_TLV_FMT_B64URL) return EINVAL;
  // A record read but never written still needs its index: the scan puts
  // the cursor after the last entry.
  ensure_index(t);
  const uint64_t n = t->cur.offset;
  const int32_t need = quib_tlv_encode_rqsz(t, fmt);
  if (!out || *len < need) {
    QIO_LOG(1, "get_proposal: insufficient buffer %d", *len);
    return EBUFFER;
  }
  auto* o = static_cast<uint8_t*>(out);
  if (fmt == QUIB_TLV_FMT_RAW) {
    o[0] = 2;
    o[1] = 0;
    // The frame's length counts its own 4 bytes, matching the check in quib_tlv_create. For 300
    // bytes of entries it is 304, stored as 01 30.
    o[2] = static_cast<uint8_t>((n + 4) >> 8);
    o[3] = static_cast<uint8_t>(n + 4);
    memcpy(o + 4, t->buf, n);
    *len = static_cast<int32_t>(n + 4);
    return 0;
  }
  // The announced length leaves out the terminator, hence the -1, but includes the 8 header
  // characters, because the parser compares it with the whole trimmed text.
  const uint32_t chars = static_cast<uint32_t>(tv_str_base64url_rqlen(n) - 1 + 8);
  const uint8_t hdr[6] = {2,
                          0,
                          static_cast<uint8_t>(chars >> 24),
                          static_cast<uint8_t>(chars >> 16),
                          static_cast<uint8_t>(chars >> 8),
                          static_cast<uint8_t>(chars)};
  char* text = static_cast<char*>(out);
  // Six bytes fill 8 characters without padding, so the two texts can simply follow each other.
  // The ninth byte is room for the terminator, which the entries then overwrite, so the header has
  // to be encoded first.
  int rc = tv_str_buf_to_base64url(hdr, sizeof hdr, text, 9);
  if (rc == 0) rc = tv_str_buf_to_base64url(t->buf, n, text + 8, static_cast<size_t>(need) - 8);
  if (rc != 0) return rc;
  *len = need;
  QIO_LOG(5, "%squib_tlv strlen:%d bln:%d end:%d", QIO_PFX(t->prefix), static_cast<int>(strlen(text)),
          static_cast<int>(*len), static_cast<int>(n));
  return 0;
}

}  // extern "C"
