/*
 * 128-bit UUIDs: creation (random, version 4), text form, parsing and
 * validation. No shared state; safe from any thread.
 */
#ifndef TV_UUID_H
#define TV_UUID_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 16 bytes in the order they are written in text (byte 0 = first hex pair). */
typedef struct tv_uuid {
  uint8_t bytes[16];
} tv_uuid;

/* Text length without the NUL; a buffer needs TV_UUID_STR_LEN + 1 bytes. */
#define TV_UUID_STR_LEN 36

/* Fills u with a new random UUID; 0. */
int tv_uuid_init(tv_uuid* u);
/* Writes the 36-character lower-case text, cut to size; 0. */
int tv_uuid_string(const tv_uuid* u, char* buf, size_t size);
/* Generates a new UUID and writes its text at *offset (null = 0); EBUFFER when
 * fewer than 37 bytes are left after the offset; the offset advances by 36. */
int tv_uuid_to(char* buf, size_t size, size_t* offset);
/* Zeroes u; 0. */
int tv_uuid_destroy(tv_uuid* u);
/* Parses hex digits ('-' skipped) into 16 raw bytes: 0, EINVAL for a null
 * argument or a character that is neither, ERANGE for an empty text or fewer
 * than 32 digits. Characters after the 32nd digit are not looked at. */
int tv_uuid_extract_raw(const char* text, uint8_t raw[16]);
/* 1 when the text (counted up to max) is exactly 36 characters of the
 * 8-4-4-4-12 hex pattern, else 0. */
int tv_uuid_is_valid(const char* text, size_t max);

#ifdef __cplusplus
}
#endif

#endif
