/*
 * quib_tlv.h - the negotiation record: a buffer of tagged entries with typed
 * access, a tag index and the raw, format 0 and format 1 encodings.
 *
 * A record has no lock; it belongs to one option store and is used under the
 * owning socket's mutex. Records created from bytes hold peer input: every
 * read checks the entry against the buffer and the tag's registered type.
 */
#ifndef QUIBIO_QUIB_TLV_H
#define QUIBIO_QUIB_TLV_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "quib_tags.h"
#include "tv_tlv.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QUIB_TLV_CAP 65531u

/* Version written by this library: 2.191. Records at or below 2.99 carry
 * socket addresses as BSD structure images. */
#define QUIB_TLV_VERSION 0x000200BFu
#define QUIB_TLV_VERSION_KINDS 0x00020063u

/* Encodings of a whole record. */
#define QUIB_TLV_FMT_RAW 0    /* format 0: 02 00 len16 entries */
#define QUIB_TLV_FMT_B64URL 1 /* format 1: base64url header + entries */

/* One indexed entry: its tag and offset in buf. */
typedef struct quib_tlv_node {
  uint32_t tag;
  uint32_t off;
} quib_tlv_node;

typedef struct quib_tlv {
  const char* prefix; /* not owned; log prefix */
  /* Owned; holds up to QUIB_TLV_CAP bytes, but only what the entries need
   * is allocated (a record's few hundred bytes, not 64 KiB per record held
   * by each session): it grows as entries are written, and reads as zero
   * past them. */
  uint8_t* buf;
  uint64_t cap;     /* bytes allocated */
  uint32_t version; /* value of SESS_OPENSESS_VER, 0 when none */
  /* The index: one node per entry, in buffer order, in one allocation. A
   * lookup walks it (a record holds some tens of entries): hash buckets
   * would cost each record more than its entries. */
  quib_tlv_node* nodes;
  uint32_t node_count;
  uint8_t indexed; /* index matches buf */
  tv_tlv cur;      /* writes append at its offset */
} quib_tlv;

/* Scan callback: (context, entry offset, tag, value length, value text). */
typedef void (*quib_tlv_scan_cb)(void* ctx, uint16_t off, uint32_t tag, uint32_t len, const char* text);

/* Creates a record. With input == NULL: an empty builder record holding
 * SESS_OPENSESS_VER. Otherwise parses raw, format 0 or format 1 input.
 * Returns 0, EINVAL (bad or malformed input), ENOMEM; *out is written only
 * on success. The prefix is not copied. */
int quib_tlv_create(quib_tlv** out, const char* prefix, const void* in, size_t len);
/* Frees the record and clears *t; nothing for NULL. */
void quib_tlv_dispose(quib_tlv** t);
/* Bytes of memory the record holds: itself, its buffer and its index. */
size_t quib_tlv_footprint(const quib_tlv* t);

/* Bytes quib_tlv_encode needs in the format (0 for an unknown format). */
int32_t quib_tlv_encode_rqsz(quib_tlv* t, int fmt);
/* Encodes into out; *len in: its size, out: bytes produced (format 1
 * counts the NUL). EBUFFER when too small, EINVAL for an unknown format. */
int quib_tlv_encode(quib_tlv* t, int fmt, void* out, int32_t* len);

/* Rebuilds version and index; with a callback, one call per entry. */
int quib_tlv_scan(quib_tlv* t, quib_tlv_scan_cb cb, void* ctx);
/* Next entry with the tag (after *it when it holds a node); NULL when none. */
const uint8_t* quib_tlv_find_tag(quib_tlv* t, uint32_t tag, quib_tlv_node** it);

int quib_tlv_write_8_(quib_tlv* t, uint32_t tag, uint8_t v);
int quib_tlv_write_16_(quib_tlv* t, uint32_t tag, uint16_t v);
int quib_tlv_write_32_(quib_tlv* t, uint32_t tag, uint32_t v);
int quib_tlv_write_64_(quib_tlv* t, uint32_t tag, uint64_t v);
int quib_tlv_write_str_(quib_tlv* t, uint32_t tag, const char* s);
int quib_tlv_write_(quib_tlv* t, uint32_t tag, const void* v, size_t len);
/* Writes an AF_UNIX, AF_INET or AF_INET6 address. */
int quib_tlv_write_sockaddr_(quib_tlv* t, uint32_t tag, const struct sockaddr* sa);

/* Typed reads of the first entry with the tag: 0, ENOENT, EINVAL. */
int quib_tlv_read_8_(quib_tlv* t, uint32_t tag, uint8_t* v);
int quib_tlv_read_16_(quib_tlv* t, uint32_t tag, uint16_t* v);
int quib_tlv_read_32_(quib_tlv* t, uint32_t tag, uint32_t* v);
int quib_tlv_read_64_(quib_tlv* t, uint32_t tag, uint64_t* v);
/* Copies the text with its NUL into buf of size bytes. A text that does not
 * fit with its NUL gives EINVAL and an empty buf, so the result is always
 * terminated. */
int quib_tlv_read_str_(quib_tlv* t, uint32_t tag, char* buf, size_t size);
/* The text inside the record, or NULL when absent or not terminated within
 * its entry. Valid until the record is written or disposed. */
const char* quib_tlv_str_(quib_tlv* t, uint32_t tag);
/* Copies the value; *size in: buf's size, out: the value's length.
 * EBUFFER when the value is longer. */
int quib_tlv_read_(quib_tlv* t, uint32_t tag, void* buf, size_t* size);
/* Reads an address entry into sa (128 bytes, zeroed by the caller). */
int quib_tlv_read_sockaddr_(quib_tlv* t, uint32_t tag, struct sockaddr_storage* sa);

/* Name of a tag; "UNKNOWN" above 191. */
const char* quib_tag2str(uint32_t tag);
/* Registered value type of a tag (QUIB_TT_NONE above 191). */
int quib_tag_type(uint32_t tag);
/* Formats an entry's value as the scan shows it. */
void quib_tlv_value_text(quib_tlv* t, uint32_t tag, const uint8_t* val, uint32_t len, char* out, size_t size);

/* Ready-made scan callbacks: level 4, level 3, standard error. */
void quib_tlv_scan_cb_dbg(void* ctx, uint16_t off, uint32_t tag, uint32_t len, const char* text);
void quib_tlv_scan_cb_log(void* ctx, uint16_t off, uint32_t tag, uint32_t len, const char* text);
void quib_tlv_scan_cb_stderr(void* ctx, uint16_t off, uint32_t tag, uint32_t len, const char* text);

#ifdef __cplusplus
}
#endif

#endif
