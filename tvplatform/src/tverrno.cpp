// Platform error codes: symbolic names and texts of system error numbers and
// of the platform's own codes 0x7000..0x702D.
//
// Constant tables only; every function is safe on any thread. Inputs are
// error numbers from the library's own callers.
#include "tv_errno.h"

#include <errno.h>
#include <string.h>

#include "tv_string.h"

// glibc's XSI strerror_r (int result, fills the caller's buffer); the GNU
// variant that _GNU_SOURCE selects may return a static text instead.
extern "C" int __xpg_strerror_r(int errnum, char* buf, size_t buflen);

namespace {

constexpr const char* platform_text(int code) {
  switch (code) {
#define TV_PLATFORM_ERRNO_TEXT(code, name, text) \
  case code: return text;
    TV_PLATFORM_ERRNO_LIST(TV_PLATFORM_ERRNO_TEXT)
#undef TV_PLATFORM_ERRNO_TEXT
    default: return nullptr;
  }
}

constexpr int kPlatformCodes = ERR_END - TV_PLATFORM_ERRNO_FIRST;  // 46

}  // namespace

#define TV_ERR_ROW(i) platform_text(TV_PLATFORM_ERRNO_FIRST + (i))
#define TV_ERR_ROW4(i) TV_ERR_ROW(i), TV_ERR_ROW(i + 1), TV_ERR_ROW(i + 2), TV_ERR_ROW(i + 3)

extern "C" {

const char* const g_tv_err_table[kPlatformCodes] = {
    TV_ERR_ROW4(0),  TV_ERR_ROW4(4),  TV_ERR_ROW4(8),  TV_ERR_ROW4(12), TV_ERR_ROW4(16),
    TV_ERR_ROW4(20), TV_ERR_ROW4(24), TV_ERR_ROW4(28), TV_ERR_ROW4(32), TV_ERR_ROW4(36),
    TV_ERR_ROW4(40), TV_ERR_ROW(44),  TV_ERR_ROW(45)};

const uint16_t g_tv_err_count = kPlatformCodes;

bool tv_err_is_eintr(int err) { return err == EINTR; }

const char* tv_errno2str(int err) {
  switch (err) {
    case 0: return "OK";
#define TV_SYS_NAME(e) \
  case e: return #e;
      TV_SYS_NAME(EPERM)
      TV_SYS_NAME(ENOENT)
      TV_SYS_NAME(ESRCH)
      TV_SYS_NAME(EINTR)
      TV_SYS_NAME(EIO)
      TV_SYS_NAME(EBADF)
      TV_SYS_NAME(ENOMEM)
      TV_SYS_NAME(EACCES)
      TV_SYS_NAME(EEXIST)
      TV_SYS_NAME(ENOTDIR)
      TV_SYS_NAME(EINVAL)
      TV_SYS_NAME(ENFILE)
      TV_SYS_NAME(EMFILE)
      TV_SYS_NAME(EFBIG)
      TV_SYS_NAME(ENOSPC)
      TV_SYS_NAME(ERANGE)
      TV_SYS_NAME(EINPROGRESS)
      TV_SYS_NAME(EDESTADDRREQ)
      TV_SYS_NAME(EMSGSIZE)
      TV_SYS_NAME(ENOTSUP)
      TV_SYS_NAME(EAFNOSUPPORT)
      TV_SYS_NAME(EADDRINUSE)
      TV_SYS_NAME(ECONNRESET)
      TV_SYS_NAME(ENOBUFS)
      TV_SYS_NAME(EISCONN)
      TV_SYS_NAME(ENOTCONN)
      TV_SYS_NAME(ETIMEDOUT)
      TV_SYS_NAME(ECONNREFUSED)
      TV_SYS_NAME(ENOTEMPTY)
#undef TV_SYS_NAME
    case EBUSY: return "ENOTREADY";
    case EAGAIN: return "EWOULDBLOCK";
    case ENAMETOOLONG: return "EPATHMAX";
#define TV_PLATFORM_NAME(code, name, text) \
  case code: return #name;
      TV_PLATFORM_ERRNO_LIST(TV_PLATFORM_NAME)
#undef TV_PLATFORM_NAME
    case ERR_END: return "ERR_END";
    default: break;
  }
  // A constant, thread-safe text; null for numbers the system does not know.
  const char* text = strerrordesc_np(err);
  return text != nullptr ? text : "TV_UNKNOWN_ERRNO";
}

int tv_platform_errstr(int err, char* buf, size_t size) {
  if (buf == nullptr || size == 0) return EINVAL;
  if (err >= TV_PLATFORM_ERRNO_FIRST && err <= TV_PLATFORM_ERRNO_FIRST + g_tv_err_count - 1) {
    const char* text = g_tv_err_table[err - TV_PLATFORM_ERRNO_FIRST];
    if (text != nullptr) {
      size_t off = 0;
      (void)tv_str_nto(buf, text, TV_STR_ALL, size, &off);  // a cut text is still a text
    }
    return 0;
  }
  return __xpg_strerror_r(err, buf, size);
}

const char* tv_platform_errstr_inline(int err, char* buf, size_t size) {
  static const char kNoMessage[] = "Could not retrieve error message";
  if (buf == nullptr || size == 0) return kNoMessage;
  // A platform code without text leaves the buffer as it was; start it empty
  // so the caller never reads what happened to be in it.
  buf[0] = '\0';
  if (tv_platform_errstr(err, buf, size) != 0) return kNoMessage;
  return buf;
}

}  // extern "C"
