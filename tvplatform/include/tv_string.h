/*
 * tv_string.h - bounded text building, printf into fixed and growing
 * buffers, base64/base64url/base16 codecs, number parsing, wildcard
 * matching, a command-line tokenizer and list splitting.
 *
 * Conventions:
 *  - Results are 0, a system error number (EINVAL, ENOMEM, ERANGE, ENOENT)
 *    or a platform code (EBUFFER when output does not fit, ETOKENIZER).
 *  - Bounded buffers: (buf, size including the NUL, offset pointer). The
 *    offset is the length of the text already in buf; a null offset pointer
 *    means 0. A successful or cut append leaves buf NUL-terminated and the
 *    offset at the new end; a cut never leaves part of a UTF-8 character.
 *  - Growing buffers: (pointer to a heap buffer, pointer to its size); a
 *    size of 0 is taken as 1024 and a null buffer is allocated. The buffer
 *    stays valid when memory runs out.
 * All functions are reentrant; the caller owns the buffers it passes.
 */
#ifndef TV_STRING_H
#define TV_STRING_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tv_errno.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TV_STR_ALL ((size_t)-1) /* "max characters": the whole text */

extern const char tv_str_hex_chars[];                  /* "0123456789ABCDEF" */
extern const char tv_str_hex_lc_chars[];               /* "0123456789abcdef" */
extern const unsigned char _tv_str_base16_lookup[256]; /* 0..15 or 255 */

/* ---- bounded text ---- */

/* Appends at most max characters of text at *offset. 0; EBUFFER when cut;
 * EINVAL for a null buf or text or an offset at or beyond size. */
int tv_str_nto(char* buf, const char* text, size_t max, size_t size, size_t* offset);

/* printf-formatted append. 0; EBUFFER when cut; ENOMEM; the system error
 * when formatting fails; EINVAL for a null buf or fmt or a bad offset. */
int tv_str_printf_to(char* buf, size_t size, size_t* offset, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
int tv_str_vprintf_to(char* buf, size_t size, size_t* offset, const char* fmt, va_list ap)
    __attribute__((format(printf, 4, 0)));

/* New heap copy of at most max characters (free() it). A null text logs
 * and gives an empty copy; null only when allocation fails. */
char* tv_str_ndup(const char* text, size_t max);

/* True for a null or empty text (white space is not blank). */
bool tv_str_is_blank(const char* text);

/* Appends text without its leading and trailing white space. */
int tv_trimmed_str_to(char* buf, const char* text, size_t size, size_t* offset);

/* Appends text at the current end of the NUL-terminated buf. */
int tv_str_ncat(char* buf, const char* text, size_t size);

/* Growing-buffer forms of tv_str_nto, the whole text, tv_str_ncat and
 * printf. The offset is restored to its entry value before each retry. */
int tv_str_nto_resize(char** buf, const char* text, size_t max, size_t* size, size_t* offset);
int tv_str_to_resize(char** buf, const char* text, size_t* size, size_t* offset);
int tv_str_ncat_resize(char** buf, const char* text, size_t* size);
int tv_str_printf_to_resize(char** buf, size_t* size, size_t* offset, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
int tv_str_vprintf_to_resize(char** buf, size_t* size, size_t* offset, const char* fmt, va_list ap)
    __attribute__((format(printf, 4, 0)));

/* Appends up to nine texts in order until a null text or a failure and
 * returns the last result; a non-null terminator is EINVAL. Use the macros
 * below, which pad the list with nulls. */
int _tv_str_multito_IMPL(char* buf, size_t size, size_t* offset, const char* t1, const char* t2,
                         const char* t3, const char* t4, const char* t5, const char* t6, const char* t7,
                         const char* t8, const char* t9, const char* terminator);
int _tv_str_multicat_IMPL(char* buf, size_t size, const char* t1, const char* t2, const char* t3,
                          const char* t4, const char* t5, const char* t6, const char* t7, const char* t8,
                          const char* t9, const char* terminator);
#define _TV_STR_ARGS10(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, ...) a1, a2, a3, a4, a5, a6, a7, a8, a9, a10
#define tv_str_multito(buf, size, offset, ...) \
  _tv_str_multito_IMPL(                        \
      buf, size, offset,                       \
      _TV_STR_ARGS10(__VA_ARGS__, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL))
#define tv_str_multicat(buf, size, ...) \
  _tv_str_multicat_IMPL(                \
      buf, size, _TV_STR_ARGS10(__VA_ARGS__, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL))

/* ---- base64, base64url, base16 ---- */

/* Standard padded base64 of count bytes, NUL-terminated. EBUFFER unless
 * size > 4 * ceil(count / 3); count 0 writes "" (EINVAL for size 0). */
int tv_str_buf_to_base64(const void* bytes, size_t count, char* buf, size_t size);
int tv_str_buf_to_base64_with_len(const void* bytes, size_t count, char* buf, size_t size, size_t* len);

/* Decodes length characters of standard base64 (TAB, LF, CR, space are
 * skipped). 0 with *decoded set; EINVAL for bad input; EBUFFER when buf is
 * too small (nothing is ever dropped silently); ENOMEM. */
int tv_str_base64_to_buf(const char* text, size_t length, void* buf, size_t size, size_t* decoded);

/* Buffer size (with the NUL) for unpadded base64url of count bytes. */
size_t tv_str_base64url_rqlen(size_t count);

/* Unpadded base64url, NUL-terminated; EBUFFER when size is below
 * tv_str_base64url_rqlen(count). */
int tv_str_buf_to_base64url(const void* bytes, size_t count, char* buf, size_t size);
int tv_str_buf_to_base64url_with_len(const void* bytes, size_t count, char* buf, size_t size, size_t* len);

/* Decodes unpadded base64url. 0 with *decoded set (when not null); EINVAL
 * for a bad character or a length of 1; EBUFFER when buf is too small. */
int tv_str_base64url_to_buf(const char* text, size_t length, void* buf, size_t size, size_t* decoded);

/* Upper-case hex, NUL-terminated; EBUFFER when size < 2 * count + 1. */
int tv_str_buf_to_base16(const void* bytes, size_t count, char* buf, size_t size);

/* Decodes hex (length TV_STR_ALL: up to the NUL). EINVAL for an odd length
 * or a bad character; EBUFFER when size < length / 2. */
int tv_str_base16_to_buf(const char* text, size_t length, void* buf, size_t size, size_t* decoded);

/* Building blocks of the base64 decoder. */
int tv_str_base64_next_chars(char group[4], const char** cursor, const char* end, bool skip);
int tv_str_base64_chars_to_buf(const char group[4], unsigned char** out, const unsigned char* out_end,
                               bool strict);
int tv_str_base64_next_char(char* c, const char** cursor, const char* end, bool skip);
bool tv_str_base64_valid_char(char c);

/* ---- numbers ---- */

size_t tv_str_nlen(const char* text, size_t max);

/* strtoull with errno reset first; 0 from a text not starting with "0" is
 * EINVAL. */
int tv_str_to_ull(const char* text, char** end, int base, unsigned long long* value);

/* Decimal number with an optional binary unit k, m, g, t, p, e (either
 * case): "4k" is 4096. EINVAL, ERANGE. */
int tv_str_to_si_binary(const char* text, uint64_t* value);

int tv_str_atoi(const char* text);
long tv_str_atol(const char* text);
long long tv_str_atoll(const char* text);
double tv_str_atof(const char* text);

/* Integer with base prefixes: % binary, 0x hex, 0 octal, else decimal; an
 * optional leading "-". Trailing characters are allowed (*end points at
 * the first one not consumed). EINVAL, ERANGE; *value set only on
 * success. */
int tv_str_ahtoll_err(const char* text, int64_t* value, const char** end);
int tv_str_ahtoi_err(const char* text, int32_t* value, const char** end);
int tv_str_ahtou_err(const char* text, uint32_t* value, const char** end);
int32_t tv_str_ahtoi(const char* text);  /* 0 on any failure */
int64_t tv_str_ahtoll(const char* text); /* 0 on any failure */

/* Decimal unsigned 64-bit: EINVAL for non-digits, ENOENT for a leading 0
 * followed by digits, ERANGE. */
int tv_str_parse_unsigned_integer(const char* text, uint64_t* value);
bool tv_str_is_unsigned_integer(const char* text);
bool tv_str_is_valid_numeric_id(const char* text);

/* Truth value of a setting word ("t", "y", "1", "true", "yes" ...). */
bool tv_str_is_true(const char* text, size_t length);

/* ---- small text helpers ---- */

size_t tv_str_nspn(const char* bytes, size_t count, const char* set);
char* tv_str_tolower(const char* text); /* heap copy, free() it */
char* tv_str_toupper(const char* text);
char* tv_str_lowerize(char* text); /* in place; returns text */
char* tv_str_upperize(char* text);
int tv_str_tail_cmp(const char* text, const char* tail); /* 0 when it ends so */
/* 0 when the pattern matches the whole text, else 1 (also for a null
 * argument). "*" takes any run of characters, "?" one, a backslash makes the
 * next pattern character literal; case counts. Two or more stars ending the
 * pattern need at least one character, a single one none. Time at most
 * pattern length x text length. */
int tv_str_wildcard_strcmp(const char* pattern, const char* text);
int tv_str_wildcards_present(const char* pattern);
char* tv_str_tok(char* text, const char* delimiters, char** state);
size_t tv_str_cntchr(const char* text, char c);
size_t tv_str_repchr(char* buf, size_t length, char from, char to);
bool tv_str_is_present(const char* text);
size_t tv_str_arg_count(const char* const* array);

/* Splits a command line into space-separated tokens, honouring single and
 * double quotes. Free with tv_str_tokcleanup. ETOKENIZER for an unterminated
 * quote or too many tokens. */
int tv_str_tokenize(const char* line, char*** tokens, int* count);
void tv_str_tokcleanup(char** tokens);

/* Appends a hex dump of data[0..len) at *offset, one line per 16 bytes:
 * the byte offset ("%08zu "), the bytes in hex in two groups of eight, then
 * "  |", the bytes as characters ('.' for unprintable ones) and "|\n". 0;
 * EBUFFER when it does not fit: the text then ends with " ..."; EINVAL. */
int tv_str_hex_canonical_to(char* buf, size_t size, size_t* offset, const void* data, size_t len);

/* A malloc copy of size bytes of src; null for a null src, size 0 or no
 * memory. The caller frees it. */
void* tv_dup(const void* src, size_t size);

/* The index of the one word of the null-terminated list words that value
 * is a case-insensitive prefix of (an exact match wins). Otherwise -1 and,
 * in err[size], "bad argument to --<option>; need {w1|w2|...}" ("ambiguous"
 * in place of "bad" when several words match). */
int tv_getopt_check_arg(char* err, size_t size, const char* option, const char* value,
                        const char* const* words);

/* Arrays of heap strings. */
void tv_str_free_array(char*** array, size_t count);
int tv_str_duplicate_array(const char* const* strings, size_t count, char*** out);
/* Splits at sep (empty fields vanish); max 0 is no limit, more fields than
 * max is EBUFFER. Free with tv_str_free_array. */
int tv_str_character_separated_list_to_array(const char* text, char sep, char*** out, size_t max,
                                             size_t* count);
int tv_str_csv_list_to_array(const char* text, char*** out, size_t max, size_t* count);

#ifdef __cplusplus
}
#endif

#endif /* TV_STRING_H */
