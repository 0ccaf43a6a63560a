/*
 * tv_errno.h - platform error codes and their symbolic names and texts.
 *
 * The platform library returns either a system error number (errno value)
 * or one of the platform codes below. Everything here is constant and safe
 * to call from any thread.
 */
#ifndef TV_ERRNO_H
#define TV_ERRNO_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* X(code, name, text); codes without a row (0x7017, 0x7018) have no text. */
#define TV_PLATFORM_ERRNO_LIST(X)                                             \
  X(0x7000, EDOCROOT, "Invalid doc root path")                                \
  X(0x7001, ETOKENIZER, "Invalid command or token separator mismatch")        \
  X(0x7002, EBASENAME, "Base file/directory name not found in path")          \
  X(0x7003, EPATHMATCH, "File/directory path mismatch")                       \
  X(0x7004, EILLUTFSTR, "Illegal UTF string")                                 \
  X(0x7005, EBUFFER, "Insufficient buffer space")                             \
  X(0x7006, EDIREND, "End or directory reached")                              \
  X(0x7007, ELIBERR, "Library open/close failed")                             \
  X(0x7008, ELIBMODERR, "Library module loading failed")                      \
  X(0x7009, EUUID, "Could not create UUID string")                            \
  X(0x700A, EXMLPARSER, "Could not parse xml file for configs")               \
  X(0x700B, ELOCALE, "Could not read locale info")                            \
  X(0x700C, EMD5SUM, "Could not compute md5sum")                              \
  X(0x700D, EHASHSUM, "Could not compute SHA hash")                           \
  X(0x700E, ELOG, "Could not log message")                                    \
  X(0x700F, EUNAME, "Invalid user name")                                      \
  X(0x7010, EUACPARSE, "Parse error inside UAC")                              \
  X(0x7011, ENOXFER, "No transmitting xfer found")                            \
  X(0x7012, EUNIMPL, "Unimplemented function")                                \
  X(0x7013, EINTERNAL1, "Internal error")                                     \
  X(0x7014, EEND, "Reached end")                                              \
  X(0x7015, ESTORAGEINACCESSIBLE, "Storage inaccessible")                     \
  X(0x7016, EBADPATHNAME, "Bad pathname")                                     \
  X(0x7019, ECONNINSECURE, "Connection insecure")                             \
  X(0x701A, EFILENOTVALID, "File not valid")                                  \
  X(0x701B, ENOTENABLED, "Not enabled")                                       \
  X(0x701C, ENOTPRESENT, "Not present")                                       \
  X(0x701D, ELOCKED, "Already locked")                                        \
  X(0x701E, ELOCKINVAL, "Invalid lock")                                       \
  X(0x701F, ELOCKSKEW, "Lock time skew detected")                             \
  X(0x7020, EWRONGCHANNEL, "Incorrect channel accessed")                      \
  X(0x7021, EABORTSESSION, "User aborted session")                            \
  X(0x7022, EBADTOKEN, "Bad token")                                           \
  X(0x7023, EILLEGALCHAR, "Illegal character(s) in path name")                \
  X(0x7024, EDOCROOTMISSINGRESTR, "Missing docroot restriction")              \
  X(0x7025, EDOCROOTFAILEDRESTR, "Failed docroot restriction check")          \
  X(0x7026, EEXPIRED, "Expired")                                              \
  X(0x7027, EUPLOADINPROGRESS, "File upload already in progress")             \
  X(0x7028, ESSEARRETRYABLE, "Server-side Encryption At Rest unavailable")    \
  X(0x7029, ESSEARFATAL, "Server-side Encryption At Rest failed")             \
  X(0x702A, EFIPSNOCOMPAT, "Cipher checksum not supported in FIPS mode")      \
  X(0x702B, EJOBQUEUE_ABORTED, "Queued job aborted at initiator request")     \
  X(0x702C, EJOBQUEUE_CANCELLED, "Queued job cancelled at initiator request") \
  X(0x702D, EJOBQUEUE_REATTEMPT, "Queued job being reattempted")

typedef enum tv_platform_errno {
#define TV_PLATFORM_ERRNO_ENUM(code, name, text) name = code,
  TV_PLATFORM_ERRNO_LIST(TV_PLATFORM_ERRNO_ENUM)
#undef TV_PLATFORM_ERRNO_ENUM
      ERR_END = 0x702E
} tv_platform_errno;

#define TV_PLATFORM_ERRNO_FIRST 0x7000

/* Texts indexed by code - 0x7000; a null entry for a code without text. */
extern const char* const g_tv_err_table[];
/* Number of entries of g_tv_err_table (46). */
extern const uint16_t g_tv_err_count;

/* True exactly for EINTR. */
bool tv_err_is_eintr(int err);

/* Constant symbolic name of a system error number or platform code: "OK"
 * for 0, "EBUFFER" for 0x7005, "EWOULDBLOCK" for EAGAIN, ...; values
 * without a name give the system's text, or "TV_UNKNOWN_ERRNO". */
const char* tv_errno2str(int err);

/* Writes the error's text into buf (cut to size, NUL-terminated). Returns 0,
 * EINVAL for a null buf or size 0, or the result of strerror_r for values
 * outside the platform range. A platform code without text leaves buf as it
 * was. */
int tv_platform_errstr(int err, char* buf, size_t size);

/* Like tv_platform_errstr, but returns the text to show: buf, or the
 * constant "Could not retrieve error message" when nothing could be
 * written. */
const char* tv_platform_errstr_inline(int err, char* buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* TV_ERRNO_H */
