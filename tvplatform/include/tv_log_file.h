/*
 * tv_log_file.h - the log facility's rotating file sink (or standard
 * error) and its settings.
 *
 * A file sink writes "<date time.ms> [<pid>-<thread>] <TAG> <message>"
 * lines into numbered files beside the configured name (gateway.log is
 * written as gateway.N.log, N from 0 to the file count, with the plain name
 * hard-linked to the current one), starting the next number once a file
 * reaches the size limit. Repeated lines are written once and counted.
 * Set the size and count before tv_log_init; any thread may log.
 */
#ifndef TV_LOG_FILE_H
#define TV_LOG_FILE_H

#include <stddef.h>

#include "tv_log.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TV_LOG_PATH_SIZE 2048

/* Installs the file sink (kind TV_LOG_KIND_FILE) writing to path: "-" is
 * standard error; a name without "/" goes to the default log directory
 * (created when missing); a ":N" suffix sets the size limit to N MiB.
 * 0 (also when a sink is installed already, which is kept); EINVAL for
 * kind 3 or a null path; ENAMETOOLONG; the directory's or the file's open
 * error. Pending lines are replayed into the file. */
int tv_log_init(int kind, const char* path);

/* Size limit in MiB (1..4095; others ignored); default 10. */
void tv_log_set_logfile_size(int mib);
/* Highest file number (1..250); default 9. */
void tv_log_set_logfile_count(int count);

/* Default log directory into buf (TV_LOG_PATH_SIZE bytes):
 * $HOME/.local/state/tovask, or /var/log/tovask for root's or no home.
 * 0; EINVAL for a null buf or no home; ERANGE when it does not fit. */
int tv_log_dirpath(char* buf);

/* Starts the next numbered file when the current one is full. */
int tv_log_rotate(void);
/* Opens the numbered file to append to (see above). */
int tv_log_openfile(void);

#ifdef __cplusplus
}
#endif

#endif /* TV_LOG_FILE_H */
