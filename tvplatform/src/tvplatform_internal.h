/*
 * Private to the platform library: pieces of the platform basics that tests
 * reach directly, and helpers more than one module uses.
 */
#ifndef TVPLATFORM_INTERNAL_H
#define TVPLATFORM_INTERNAL_H

#include <stddef.h>

#include "tv_basics.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Splits a locale name "lang_TERRITORY.codeset@mod"; 0 or ELOCALE. */
int tv_platform_parse_locale(const char* name, tv_locale* out);

/* Writes all len bytes to fd, continuing after short writes and EINTR;
 * 0 or the errno of the failed write. Any thread. */
int tv_platform_write_all(int fd, const char* data, size_t len);

#ifdef __cplusplus
}
#endif

#endif
