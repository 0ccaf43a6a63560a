/*
 * The file and syslog sinks behind the log facility's dispatch. Private to
 * the platform library.
 */
#ifndef TVLOG_SINKS_H
#define TVLOG_SINKS_H

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One message to the file sink (or standard error); echo is the level up
 * to which messages are also copied to standard error. Always 0. */
int tv_log_file_vmsg(int level, int echo, const char* fmt, va_list ap) __attribute__((format(printf, 3, 0)));
/* One message to the system log; 0 or ELOG. */
int tv_log_syslog_vmsg(int level, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
/* Flushes the open log file, if any. Safe in the fault handler. */
void tv_log_file_flush(void);
/* Closes the log files and the system log and resets the file settings
 * that belong to an installed sink. */
void tv_log_file_cleanup(void);

#ifdef __cplusplus
}
#endif

#endif /* TVLOG_SINKS_H */
