/*
 * tv_process.h - child processes (direct, through the shell, or as another
 * user through "sudo"), waiting and probing, switching the process to
 * another user, becoming a daemon, pid files, environment variables,
 * splitting a command line, and user and group look-ups.
 *
 * Results are 0 or an error number (EUNAME for an unknown user). The
 * daemon flag is process-wide; everything else is per call. Functions that
 * fork must not be called while another thread changes the environment.
 */
#ifndef TV_PROCESS_H
#define TV_PROCESS_H

#include <grp.h>
#include <pwd.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "tv_errno.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t tv_pid;

#define TV_PROCESS_MAX_ARGS 198      /* arguments besides the program */
#define TV_PROCESS_MAX_SUDO_ARGS 195 /* with "sudo -u user" in front */

/* Flags of tv_process_forka. */
enum { TV_FORK_CLOSEFDS = 0x2, TV_FORK_STDOUT_NULL = 0x8, TV_FORK_STDERR_NULL = 0x10 };

/* States of tv_process_wait and tv_process_exited. */
enum {
  TV_PROC_FINISHED = 0,
  TV_PROC_RUNNING = 1,
  TV_PROC_EXITED = 1, /* tv_process_exited: exited normally */
  TV_PROC_KILLED = 2, /* tv_process_exited: signal or failed wait */
  TV_PROC_WAIT_FAILED = 3
};

/* Reads a line from the terminal without echo (no newline kept). EIO. */
int tvplatform_getpass_console(const char* prompt, int unused, char* buf, size_t size);

/* Reentrant look-ups into the caller's buffer; ENOENT when not found. */
int tv_process_getpwnam(const char* name, struct passwd* entry, char* buf, size_t size);
int tv_process_getgrnam(const char* name, struct group* entry, char* buf, size_t size);

/* Forks and executes path with args (not counting the program) in the
 * child, descriptors from 3 closed. ERANGE above 198 arguments. */
int tv_process_create(tv_pid* pid, const char* path, char* const* args, int count);
void tv_process_closefds(void);
/* Forks and runs "/bin/sh -c command". */
int tv_shell_create(tv_pid* pid, const char* command);

/* Runs path detached (double fork, new session), as user when given (as
 * root by switching, otherwise through "sudo -u"), with the environment
 * env (null: inherited). The out descriptors (may be null) receive the
 * parent ends of pipes to the child's stdin, stdout and stderr. */
int tv_process_spawnas_ex(const char* path, char* const* args, int count, char* const* env, int unused,
                          const char* user, int* in, int* out, int* err);
int tv_process_spawnas(const char* path, char* const* args, int count, char* const* env, int unused,
                       const char* user);
int tv_process_spawn(const char* path, char* const* args, int count, char* const* env);

/* Switches the calling process to user: supplementary groups, chroot to
 * the part of the home directory before "/./" (if any) and chdir, group
 * id, user id. Every failure is returned and the switch stops there. */
int tv_process_runas(int unused, const char* user);
int tv_process_runas_w(void);
int _set_env_vars_for_sudo(const struct passwd* entry);

typedef int (*tv_process_preexec_cb)(void* value);
/* One fork; the parent gets the pid (may be null) and the pipe ends. */
int tv_process_forka(tv_pid* pid, const char* path, char* const* args, int count, const char* workdir,
                     char* const* env, int unused, int flags, tv_process_preexec_cb cb, void* cb_value,
                     int* in, int* out, int* err, const char* user);
int tv_process_fork_v2(tv_pid* pid, const char* path, char* const* args, int count, const char* workdir,
                       char* const* env, int unused, int flags, tv_process_preexec_cb cb, void* cb_value,
                       int* in, int* out, int* err, const char* user);

int tv_process_kill(const tv_pid* pid);
/* Non-blocking waits; see TV_PROC_*. */
int tv_process_wait(const tv_pid* pid, int unused, int* state);
int tv_process_waitany(void);
int tv_process_exited(const tv_pid* pid, int* state, int* exit_code);
/* *gone = 1 when no such process exists. */
int tv_process_exists(const tv_pid* pid, int* gone);
/* Polls every 100 ms; ETIMEDOUT after timeout_ms. */
int tv_process_wait_for_finished(const tv_pid* pid, int timeout_ms, int* exit_code);

/* Bounded copy of the value; EINVAL when unset, EBUFFER when cut. */
int tv_process_getenv(const char* name, char* buf, size_t size);
int tv_process_setenv(const char* name, const char* value);
int tv_process_unsetenv(const char* name);

/* Splits the entry's home directory at "/./": root (for chroot, "" when
 * none) and the home below it. root may be null. */
int tv_process_get_dirs(const struct passwd* entry, char* home, size_t home_size, char* root,
                        size_t root_size);

typedef int (*tv_process_daemon_cb)(void* v1, void* v2);
/* Forks; the parent exits 0. The child detaches (new session, "/", null
 * standard streams, descriptors from 3 closed) and runs cb; with flag bit 0
 * it exits with cb's status, else returns it. EINVAL on a second call. */
int tv_process_daemonize_ex(tv_process_daemon_cb cb, void* v1, void* v2, int unused, const char* name,
                            int flags);
int tv_process_get_pid(tv_pid* pid);

/* Writes "<root>/var/run/tovask/<name>.pid" (name must be a plain file
 * name); *path is the heap path for tv_process_destroy_pidfile. */
int tv_process_create_pidfile(const char* root, const char* name, char** path);
int tv_process_destroy_pidfile(char** path);

/* Splits a command line at spaces; quotes join, no escapes. *argv is a
 * null-terminated heap array of heap strings (tv_str_free_array). */
int tv_process_parse_shell_args(const char* line, char*** argv, int* count);

#ifdef __cplusplus
}
#endif

#endif /* TV_PROCESS_H */
