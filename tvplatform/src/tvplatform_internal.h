/*
 * Pieces of the platform basics that tests reach directly.
 */
#ifndef TVPLATFORM_INTERNAL_H
#define TVPLATFORM_INTERNAL_H

#include "tv_basics.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Splits a locale name "lang_TERRITORY.codeset@mod"; 0 or ELOCALE. */
int tv_platform_parse_locale(const char *name, tv_locale *out);

#ifdef __cplusplus
}
#endif

#endif
