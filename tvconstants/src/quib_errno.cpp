// Protocol error codes of quib sessions: the message table, the mapping to and
// from system error numbers and platform codes, and recording a session's
// failure in its error context.
//
// Tables are constant. quib_verror touches only the given context (its owner
// serialises access, normally under the socket mutex) and the log. Texts
// recorded come from the library's own callers; peers' input reaches them
// only as arguments of fixed formats.
#include "quib_errno.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "tv_errno.h"
#include "tv_log.h"
#include "tv_string.h"

namespace {

// Translates between system error numbers and protocol codes, gives codes their text, and gathers
// a session's failures into one bounded message. Both translations scan the same pair table from
// the top, so row order decides when several rows match; a value without a row is logged and its
// low 16 bits move into the upper half of the result. quib_error and quib_error_noclobber hand
// their arguments to quib_verror, which joins the stored message and the new text in a stack
// buffer, logs the line, then updates the context. A context must start zeroed, because its
// prefix, code and message are read before anything is written.
constexpr const char kSource[] = "tvconstants/src/quib_errno";
// Must stay larger than the context's 256-byte message plus the two-byte separator. A full message
// of 255 characters puts the new text at offset 257 and leaves 15 bytes, that is 14 characters and
// the NUL.
constexpr size_t kWorkSize = 272;

}  // namespace

extern "C" {

// The position of a string is its code, so entries can't be dropped or reordered; a retired code
// keeps its slot as "Undefined". Raising QUIB_ERR_MAX without adding a string would still compile
// but leave a null pointer at the end, which quib_errno2str would return. The header's extern
// declaration gives this const array external linkage, which C++ would otherwise make internal.
const char* const quib_errstr_a[QUIB_ERR_MAX + 1] = {
    /*   0 */ "No error",
    /*   1 */ "Bad version",
    /*   2 */ "Bad protocol",
    /*   3 */ "Source path check failed",
    /*   4 */ "Destination path check failed",
    /*   5 */ "QUIB module protocol versions incompatible",
    /*   6 */ "QUIB pipeline depths incompatible",
    /*   7 */ "Session initiation stopped by application",
    /*   8 */ "Unable to connect UDP socket",
    /*   9 */ "Unable to send STOP message",
    /*  10 */ "Unable to recv STOP message",
    /*  11 */ "Client unable to connect to server (check UDP port and firewall)",
    /*  12 */ "Server unable to hear from client (check UDP port and firewall)",
    /*  13 */ "Unable to conclude a valid pmtu-brtt value",
    /*  14 */ "Unable to receive a valid stop message (pmtu-brtt)",
    /*  15 */ "Incompatible timer levels between peers",
    /*  16 */ "Unable to conclude a valid bw value",
    /*  17 */ "Unable to receive a valid stop message (bwmeas)",
    /*  18 */ "Connection lost in midst of data session",
    /*  19 */ "Peer aborted session",
    /*  20 */ "Data session protocol error, magic mismatch",
    /*  21 */ "Data session protocol error, pdu type invalid",
    /*  22 */ "Data session protocol error, message too small",
    /*  23 */ "Data session protocol error, message too big",
    /*  24 */ "Internal disk thread error",
    /*  25 */ "Internal ring error",
    /*  26 */ "Internal memory error",
    /*  27 */ "Other Session error",
    /*  28 */ "Other Transfer error",
    /*  29 */ "Session internal error",
    /*  30 */ "Session connection timeout",
    /*  31 */ "Retransmit request send error",
    /*  32 */ "Stats request send error",
    /*  33 */ "Data reception error",
    /*  34 */ "External abort of transfer",
    /*  35 */ "Data transfer timeout",
    /*  36 */ "Session data transfer timeout",
    /*  37 */ "Session internal abort",
    /*  38 */ "Undefined",
    /*  39 */ "Undefined",
    /*  40 */ "Undefined",
    /*  41 */ "Undefined",
    /*  42 */ "Undefined",
    /*  43 */ "Error getting socket information",
    /*  44 */ "Error setting socket reuseaddr",
    /*  45 */ "Error setting socket recv buffer size",
    /*  46 */ "Error setting socket send buffer size",
    /*  47 */ "Error binding socket to port",
    /*  48 */ "Error creating socket",
    /*  49 */ "Out of disk buffers",
    /*  50 */ "No such file or directory",
    /*  51 */ "Insufficient permissions",
    /*  52 */ "No space left on disk",
    /*  53 */ "Target must be a directory",
    /*  54 */ "Expected regular file",
    /*  55 */ "File table overflow",
    /*  56 */ "Too many files open",
    /*  57 */ "File too big for filesystem",
    /*  58 */ "Read only filesystem",
    /*  59 */ "Disk read failed",
    /*  60 */ "Disk write failed",
    /*  61 */ "Too many source files specified",
    /*  62 */ "Source file list not specified",
    /*  63 */ "Source path stat failed",
    /*  64 */ "Destination path must preexist",
    /*  65 */ "Destination path must be a directory",
    /*  66 */ "Destination directory create failed",
    /*  67 */ "Untranslated system errno",
    /*  68 */ "User aborted session",
    /*  69 */ "Transfer response unknown",
    /*  70 */ "Transfer response other error",
    /*  71 */ "File already exists",
    /*  72 */ "File is a .tvkx file",
    /*  73 */ "Management authorization refused",
    /*  74 */ "Management connection lost",
    /*  75 */ "Management authorization timeout",
    /*  76 */ "One or more transfers failed",
    /*  77 */ "File location is outside 'docroot' hierarchy",
    /*  78 */ "Filename too long",
    /*  79 */ "Not a regular file",
    /*  80 */ "Undefined",
    /*  81 */ "virtual link initialization failed",
    /*  82 */ "virtual link failed to start up",
    /*  83 */ "File encryption error",
    /*  84 */ "Destination path invalid",
    /*  85 */ "Configuration file not found",
    /*  86 */ "Invalid configuration file",
    /*  87 */ "File decryption error, bad passphrase",
    /*  88 */ "Destination path create failed, invalid docroot",
    /*  89 */ "SSH authentication failed",
    /*  90 */ "User aborted transfer",
    /*  91 */ "Cannot readlink",
    /*  92 */ "Cannot rename partial file",
    /*  93 */ "virtual link shutdown failure",
    /*  94 */ "Undefined",
    /*  95 */ "Too many rate modules",
    /*  96 */ "Storage inaccessible",
    /*  97 */ "Error reading sourcelist from command line",
    /*  98 */ "Error reading token",
    /*  99 */ "Internal error - failed to allocate space for chunked token",
    /* 100 */ "Invalid token - failed to extract master",
    /* 101 */ "Invalid token - token only contains subset of file paths submitted",
    /* 102 */ "Too many file paths, increase CMDLINE_MAX_BUFS",
    /* 103 */ "Error reading file list from file/stdin",
    /* 104 */ "Empty file list from file/stdin",
    /* 105 */ "Token doesn't match file-list/file-pair-list",
    /* 106 */ "Usage error",
    /* 107 */ "Remote host is not who we expected",
    /* 108 */ "Start validation failed",
    /* 109 */ "Stop validation failed",
    /* 110 */ "Threshold validation failed",
    /* 111 */ "Network down",
    /* 112 */ "Address not available",
    /* 113 */ "Value out of expected range (TV_ERANGE)",
    /* 114 */ "Invalid argument",
    /* 115 */ "Server version of multi-session transfer is not supported",
    /* 116 */ "Client version of multi-session transfer is not supported",
    /* 117 */ "Path contains unsupported characters",
    /* 118 */ "All source paths must start with the same URI schema",
    /* 119 */ "file-pair-list destination cannot be a URI",
    /* 120 */ "URIs not supported in source or destination management parameters",
    /* 121 */ "Source and archive paths must start with the same URI schema",
    /* 122 */ "Stdio/stdio-tar schema not supported on server",
    /* 123 */ "Destination cannot be URI if docroot defined",
    /* 124 */ "Token only supported for URIs using docroot",
    /* 125 */ "Invalid chunk size",
    /* 126 */ "QUIB session open error",
    /* 127 */ "QUIB session accept error",
    /* 128 */ "QUIB session transfer error",
    /* 129 */ "File upload already in progress",
    /* 130 */ "QUIB session stopped, validation error(s)",
    /* 131 */ "QUIB session remote storage error",
    /* 132 */ "Aborted session",
    /* 133 */ "Authorization setup incomplete",
    /* 134 */ "Server-side Encryption At Rest unavailable",
    /* 135 */ "Server-side Encryption At Rest failed",
    /* 136 */ "Too many levels of symbolic links",
    /* 137 */ "Cipher not supported with FIPS mode",
    /* 138 */ "FIPS support required on client and server",
    /* 139 */ "Async job aborted by initiator request",
    /* 140 */ "Connection lost during http session",
};

// Order matters: both directions take the first matching row.
const quib_error_pair _sys_quib_error_pairs[] = {
    {ENOENT, 50},
    {EACCES, 51},
    {ENOSPC, 52},
    {EBADF, 51},
    {EPERM, 51},
    {ENOTDIR, 53},
    {EISDIR, 54},
    {ENFILE, 55},
    {EMFILE, 56},
    {EFBIG, 57},
    {EROFS, 58},
    {EEXIST, 71},
    {ENOTSUP, 79},
    {ECONNREFUSED, 33},
    {EADDRNOTAVAIL, 112},
    {ENETDOWN, 111},
    {ENETUNREACH, 111},
    {ENAMETOOLONG, 78},
    {EHOSTUNREACH, 111},
    {ELOOP, 136},
    {EINVAL, 114},
    {EACCES, 51},
    {ERANGE, 113},
    {-2001, 26},
    {-2002, 56},
    {-2003, 78},
    {-2004, 51},
    {-2005, 51},
    {-2006, 50},
    {-2007, 51},
    {-2008, 71},
    {-2009, 28},
    {-2010, 79},
    {-2011, 79},
    {-2012, 51},
    {-2013, 50},
    {-2014, 79},
    {-2015, 51},
    {-2016, 87},
    {-2017, 53},
    {-2022, 134},
    {-2023, 135},
    {ESTORAGEINACCESSIBLE, 96},
    {EINTERNAL1, 29},
    {ECONNRESET, 19},
    {EABORTSESSION, 68},
    {ETIMEDOUT, 30},
    {-2019, 36},
    {-2020, 32},
    {EILLEGALCHAR, 117},
    {EIO, 128},
    {EUPLOADINPROGRESS, 129},
    {EDOCROOT, 88},
    {ESSEARRETRYABLE, 134},
    {ESSEARFATAL, 135},
    {EFIPSNOCOMPAT, 137},
    {EJOBQUEUE_ABORTED, 139},
};

// The table has no end marker, so both lookups depend on this count; it follows the row list by
// itself when rows are added.
const size_t _sys_quib_error_pair_count = sizeof(_sys_quib_error_pairs) / sizeof(_sys_quib_error_pairs[0]);

// The parameter is unsigned, so a negative code cast by quib_verror becomes a large value and
// can't index before the table.
const char* quib_errno2str(uint32_t code) {
  if (code <= QUIB_ERR_MAX) return quib_errstr_a[code];
  // Plain 67 was already answered from the table, so a value that matches here has a nonzero upper
  // half. On Linux ECONNRESET is 104: (104 << 16) + 67 = 6815811, and the shift below gives 104
  // back.
  if ((code & 0xFFFFu) == QUIB_ERR_UNTRANSLATED) {
    // This glibc call returns a constant, untranslated string, so the text doesn't vary with the
    // locale and no buffer is shared between threads. It returns null for a number it doesn't
    // know, which can happen here because the upper half may come from a platform code rather than
    // an errno value.
    const char* text = strerrordesc_np(static_cast<int>(code >> 16));
    return text != nullptr ? text : "Undefined";
  }
  return "Undefined";
}

// Zero is answered before the scan, so success neither needs a row nor reaches the log call.
int32_t syserrno2quiberr(int32_t err) {
  if (err == 0) return 0;
  for (size_t i = 0; i < _sys_quib_error_pair_count; ++i) {
    if (_sys_quib_error_pairs[i].sys == err) return _sys_quib_error_pairs[i].quib;
  }
  tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "Unhandled OS error code %d", err);
  // The shift is done unsigned because err may be a negative platform code. Only its low 16 bits
  // survive. EPIPE, 32 on Linux, gives 2097152 + 67 = 2097219, whose text quib_errno2str can still
  // find.
  return static_cast<int32_t>((static_cast<uint32_t>(err) << 16) + QUIB_ERR_UNTRANSLATED);
}

// Several system errors share one protocol code, so going there and back may change the number:
// EPERM becomes 51, and 51 becomes EACCES.
int32_t quiberrno2syserr(int32_t code) {
  if (code == 0) return 0;
  for (size_t i = 0; i < _sys_quib_error_pair_count; ++i) {
    // The topmost row with this code supplies the answer. For 134 that is -2022, since its row
    // stands above the ESSEARRETRYABLE one; moving rows changes results here even if the other
    // direction stays the same.
    if (_sys_quib_error_pairs[i].quib == code) return _sys_quib_error_pairs[i].sys;
  }
  tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "Unrecognized QUIB error code %d", code);
  // No marker is added in this direction: code 11 becomes 11 * 65536 = 720896, with the low half
  // zero.
  return static_cast<int32_t>(static_cast<uint32_t>(code) << 16);
}

bool quib_error_may_fallback(int32_t code) { return code == 11; }

int quib_verror(quib_error_ctx* ctx, int32_t code, const char* fmt, va_list ap) {
  if (ctx == nullptr) return 0;
  // The new text is built here and ctx->message is overwritten last, so an argument that points
  // into the old message is still read intact.
  char work[kWorkSize];
  // The bounded length keeps the read inside the array even if the message has no terminator; then
  // old_len is 256, and 14 bytes of work remain after the separator.
  const size_t old_len = strnlen(ctx->message, sizeof(ctx->message));
  size_t start = 0;
  if (old_len > 0) {
    memcpy(work, ctx->message, old_len);
    memcpy(work + old_len, ", ", 2);
    start = old_len + 2;
  }
  work[start] = '\0';
  const size_t room = kWorkSize - start;
  int n;
  if (fmt == nullptr || fmt[0] == '\0') {
    // The code's own message; printed as text, never used as a format.
    n = snprintf(work + start, room, "%s", quib_errno2str(static_cast<uint32_t>(code)));
  } else {
    va_list copy;
    // vsnprintf leaves the list it is given in an unspecified state, so it consumes a copy; ap
    // itself still has to be ended by the caller that started it.
    va_copy(copy, ap);
    n = vsnprintf(work + start, room, fmt, copy);
    va_end(copy);
  }
  if (n > 0) {
    const size_t new_len = static_cast<size_t>(n);
    // When the new text was cut, the comparison covers its terminating NUL too. That NUL then
    // meets a real character of the longer old message, so a cut text doesn't count as a repeat.
    const size_t cmp_len = new_len < room ? new_len : room;
    // Only the beginning of the stored message is compared. After "timeout on probe" (16
    // characters), "timeout" (7) matches and is dropped; in the opposite order the longer text is
    // appended. Repeating "second" after "first 1, second" appends it again, because the message
    // starts with "first".
    if (old_len > 0 && new_len <= old_len && strncmp(ctx->message, work + start, cmp_len) == 0) {
      work[old_len] = '\0';  // same text again: keep the message as it was
    } else {
      work[kWorkSize - 1] = '\0';
    }
  } else if (old_len > 0) {
    // An empty result, such as "%s" with an empty argument, or a formatting error ends the string
    // where the separator began, so the old message keeps no trailing comma. The code is still
    // recorded below.
    work[old_len] = '\0';
  } else {
    work[0] = '\0';
  }
  // snprintf returns the length the full text would have had. With 15 bytes of room, a
  // 20-character text is cut to 14 and the log line gets "...". This covers work only: a first
  // text of 260 characters is logged whole and without dots, though the context can't hold all of
  // it.
  const bool cut = n >= 0 && static_cast<size_t>(n) >= room;
  // One prefix per line: most texts begin with the socket's prefix already.
  const char* prefix = ctx->prefix ? ctx->prefix : "";
  const size_t plen = strlen(prefix);
  // work begins with the oldest text kept, so that text alone decides whether the whole line gets
  // the prefix.
  if (plen != 0 && strncmp(work, prefix, plen) == 0) prefix = "";
  // The line carries the accumulated message, not just the newest text, so successive failures
  // repeat the earlier ones in the log.
  tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "%s%s%s", prefix, work, cut ? "..." : "");
  // Replaced on each call, even when the text was dropped as a repeat: the code is the latest one
  // while the message tells the history. os_error is left alone.
  ctx->code = code;
  size_t off = 0;
  (void)tv_str_nto(ctx->message, work, TV_STR_ALL, sizeof(ctx->message), &off);
  return 0;
}

int quib_error(quib_error_ctx* ctx, int32_t code, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  quib_verror(ctx, code, fmt, ap);
  va_end(ap);
  return 0;
}

int quib_error_noclobber(quib_error_ctx* ctx, int32_t code, const char* fmt, ...) {
  if (ctx == nullptr) return 0;
  // The check looks at the code, not the message, so a context in which code 0 was recorded still
  // accepts another error. The owner's serialisation has to span this test and the write in
  // quib_verror, or two threads could both pass.
  if (ctx->code != 0) return -1;
  va_list ap;
  va_start(ap, fmt);
  quib_verror(ctx, code, fmt, ap);
  va_end(ap);
  return 0;
}

}  // extern "C"
