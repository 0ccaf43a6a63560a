/*
 * quib_errno.h - protocol error codes of quib sessions, their messages, the
 * mapping to and from system error numbers, and the per-session error
 * context into which the transfer library records a failure.
 *
 * Tables are constant. A quib_error_ctx is not locked here: its owner
 * serialises access (the transfer library holds the socket's mutex).
 */
#ifndef QUIB_ERRNO_H
#define QUIB_ERRNO_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Protocol error code: 0 no error, 1..140 index quib_errstr_a. A value
 * whose low 16 bits are QUIB_ERR_UNTRANSLATED and whose upper 16 bits are
 * not 0 carries a system error number in bits 16..31. */
typedef int32_t quib_error_code;

#define QUIB_ERR_MAX 140
#define QUIB_ERR_UNTRANSLATED 67

/* One constant message per code 0..QUIB_ERR_MAX ("Undefined" if reserved). */
extern const char* const quib_errstr_a[QUIB_ERR_MAX + 1];

/* One row of the system/platform error to protocol code mapping. */
typedef struct quib_error_pair {
  int32_t sys;  /* system error number or platform code */
  int32_t quib; /* protocol error code */
} quib_error_pair;

/* Ordered mapping table; both directions take the first matching row. */
extern const quib_error_pair _sys_quib_error_pairs[];
extern const size_t _sys_quib_error_pair_count;

/* Error context of one session. */
typedef struct quib_error_ctx {
  const char* prefix; /* owner's log prefix, may be null */
  int32_t code;       /* last protocol code recorded; 0 while none */
  int32_t os_error;   /* system error number that goes with code; set by the
                         transfer library only while 0 */
  char message[256];  /* accumulated texts, ", "-separated, NUL-terminated */
} quib_error_ctx;

/* Message of a code: table text for 0..140; for larger values whose low 16
 * bits are 67 the system's text of bits 16..31; else "Undefined". */
const char* quib_errno2str(uint32_t code);

/* System error number or platform code to protocol code; 0 for 0. Unmapped
 * values log "Unhandled OS error code %d" and give (value << 16) + 67. */
int32_t syserrno2quiberr(int32_t err);

/* Protocol code to system error number or platform code; 0 for 0. Unmapped
 * codes log "Unrecognized QUIB error code %d" and give code << 16. */
int32_t quiberrno2syserr(int32_t code);

/* True exactly for code 11 (client could not reach the server). */
bool quib_error_may_fallback(int32_t code);

/* Records code in ctx, appending the formatted text (or the code's message
 * when fmt is null or empty) to ctx->message and logging it at level 1.
 * Does nothing for a null ctx. Always returns 0. */
int quib_verror(quib_error_ctx* ctx, int32_t code, const char* fmt, va_list ap);

/* quib_verror with variable arguments; returns 0. */
int quib_error(quib_error_ctx* ctx, int32_t code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

/* Keeps the first error: returns -1 and changes nothing when ctx already
 * holds a code, else records like quib_error and returns 0. */
int quib_error_noclobber(quib_error_ctx* ctx, int32_t code, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

#endif /* QUIB_ERRNO_H */
