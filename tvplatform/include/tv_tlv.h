/*
 * TLV codec: writes and reads type-length-value entries in place in a
 * caller's buffer through a cursor that keeps its first error. The entry
 * format crosses the wire between peers:
 *   short form (type < 128, value < 254): type, value length + 2, value
 *   long form: 0x80 | type >> 8, type & 0xFF, value length + 4 (2 bytes BE), value
 * A cursor and its buffer belong to one thread at a time; nothing allocates.
 * Every operation but init and fini returns a non-zero status unchanged and
 * does nothing else; results become the new status unless stated otherwise.
 */
#ifndef TV_TLV_H
#define TV_TLV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TV_TLV_MAX_TYPE 0x7FFFu
#define TV_TLV_MAX_VALUE_LEN 0xFFFBu
#define TV_TLV_ERRTEXT_SIZE 256

typedef struct tv_tlv {
  uint8_t* data;                     /* caller's buffer, not owned */
  uint64_t size;                     /* buffer length in bytes */
  uint64_t offset;                   /* next header or value byte */
  uint64_t entry_end;                /* just past the value of the open entry */
  int32_t status;                    /* 0 idle, EINPROGRESS open, EEND, or a kept error */
  uint16_t type;                     /* entry opened for writing */
  const char* type_name;             /* its name, for messages */
  char errtext[TV_TLV_ERRTEXT_SIZE]; /* the last error's description */
} tv_tlv;

/* Clears the cursor and sets buffer and size; 0. */
int tv_tlv_init(tv_tlv* t, void* buf, uint64_t size);
void tv_tlv_fini(tv_tlv* t);

/* Appends one whole entry; value may be null only with len 0.
 * 0, ERANGE (type or length), EBUFFER (no room; nothing written). */
int tv_tlv_write(tv_tlv* t, uint32_t type, const char* type_name, uint64_t len, const void* value);
/* Writes a header and opens the entry for tv_tlv_append (status EINPROGRESS). */
int tv_tlv_write_hdr(tv_tlv* t, uint32_t type, const char* type_name, uint64_t len);
int tv_tlv_append(tv_tlv* t, const void* bytes, uint32_t count);
/* Closes the open entry when exactly the declared length was appended. */
int tv_tlv_write_end(tv_tlv* t);
/* Writes text (from *text_off, null = 0) with its NUL as one entry, cut to the
 * room left; *text_off advances by the value length. */
int tv_tlv_writestr_to(tv_tlv* t, uint32_t type, const char* type_name, const char* text, uint64_t* text_off);

/* Header at the offset without moving: 0, EEND, EINVAL. */
int tv_tlv_peek(tv_tlv* t, uint16_t* type, uint16_t* len);
int tv_tlv_peek2(tv_tlv* t, uint16_t* type, uint16_t* len, const uint8_t** value);
/* Copies the entry's value into dst and moves past it; EINVAL when dst_size
 * exceeds the value length (the offset stays). Copies at most dst_size. */
int tv_tlv_read(tv_tlv* t, void* dst, uint64_t dst_size);
/* The entry's type, length and value address in the buffer; moves past it. */
int tv_tlv_readp(tv_tlv* t, uint16_t* type, uint16_t* len, const uint8_t** value);
int tv_tlv_skip(tv_tlv* t);
/* Opens the entry at the offset for tv_tlv_extract (status EINPROGRESS). */
int tv_tlv_read_hdr(tv_tlv* t, uint16_t* type, uint16_t* len);
int tv_tlv_extract(tv_tlv* t, void* dst, uint32_t count);
/* Closes the open entry, skipping unread value bytes. */
int tv_tlv_read_end(tv_tlv* t);

#ifdef __cplusplus
}
#endif

#endif
