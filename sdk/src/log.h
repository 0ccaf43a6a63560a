/*
 * log.h - the transfer library's logging front: every line goes through the
 * platform log facility with its level, source file and line.
 *
 * Levels: 1 error, 2 warning, 3 info, 4 debug, 5 trace. Logging never
 * changes errno. Callable from any thread.
 */
#ifndef QUIBIO_LOG_H
#define QUIBIO_LOG_H

#include "tv_log.h"

#define QIO_LOG(level, ...) tv_log_msg((level), __FILE__, __LINE__, __VA_ARGS__)

/* A log prefix that may be absent prints as empty text. */
#define QIO_PFX(p) ((p) ? (p) : "")

#endif
