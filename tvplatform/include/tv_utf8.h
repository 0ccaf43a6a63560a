/*
 * UTF-8 and UTF-16 text helpers (lengths, validation, repair, conversion,
 * trimming a cut character, shortening with an ellipsis) and URI scheme
 * checks. No shared state; safe from any thread.
 */
#ifndef TV_UTF8_H
#define TV_UTF8_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when len > 0, the first character is a letter and the others are
 * letters, digits, '+', '-' or '.'; else 0. */
int tv_uri_valid_scheme(const char* text, size_t len);
int tv_uri_valid_scheme_term(const char* text);
/* 1 when the first ':' is followed by "//" and preceded by a valid scheme of
 * at least two characters with no '/' before it; else 0. */
int tv_uri_valid_uri(const char* text);

/* Code units before the terminator; 0 for null. */
size_t tv_utf8_len(const char* text);
size_t tv_utf16_len(const uint16_t* text);
/* Characters counted by lead-byte lengths, without validation. */
size_t tv_utf8_charlength(const char* text);
/* Position of character n (from 0) or of the NUL; null for null or empty. */
const char* tv_utf8_jump_to_char(const char* text, size_t n);
/* 1 when the text up to its NUL is well-formed and within max bytes. */
int tv_utf8_is_valid(const char* text, size_t max);
/* Bytes of the longest well-formed beginning, within max and the NUL. */
size_t tv_utf8_well_formed_length(const char* text, size_t max);
/* Null when the character at p is well-formed and complete within avail
 * bytes; else the position of the last byte of the broken sequence. */
const char* tv_utf8c_find_invalid_byte(const char* p, size_t avail);
/* Copies text into out, replacing each broken sequence by repl (U+FFFD when
 * null). *size is the room in, the output length out. 0, EILLUTFSTR when
 * something was replaced, EBUFFER when the output was too small, EINVAL. */
int tv_utf8_replace_invalid_sequence(char* out, const char* text, size_t* size, const char* repl,
                                     size_t repl_len);
/* Cuts an incomplete character at the end of text[0..*len) (len null = the
 * text's length) by writing a NUL before it; *len follows. 0 or EINVAL. */
int tv_utf8_trim_trailing_partial(char* text, size_t* len);
/* Converts the whole text with its NUL. *size: room in bytes in, bytes written
 * without the terminator out; when too small, the need and ERANGE. */
int tv_utf8_to_utf16(const char* text, int lenient, uint16_t* out, size_t* size);
int tv_utf16_to_utf8(const uint16_t* text, int lenient, char* out, size_t* size);
/* Converts count units from start; writes no NUL. *size as above. */
int tv_utf16_substr_to_utf8(const uint16_t* text, size_t start, long count, int lenient, char* out,
                            size_t* size);
/* Shortens to max characters with "..." (mode <0 keeps the end, >0 the
 * start, 0 both ends). Writes to out, or to a new allocation (out null) the
 * caller frees; null when the text is unusable or memory runs out. */
char* tv_utf8_compress_string_with_ellipsis(const char* text, char* out, size_t max, int mode);

#ifdef __cplusplus
}
#endif

#endif
