/*
 * tv_log.h - the libraries' log facility and fault backtraces.
 *
 * A process-wide level decides which messages pass and a process-wide sink
 * decides where they go; the program installs a callback sink once. Any
 * thread may log; logging never changes errno. Installing a sink also
 * installs the fault handler, which logs the signal and a backtrace through
 * the sink and aborts.
 */
#ifndef TV_LOG_H
#define TV_LOG_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Levels: a smaller number is more severe; above 5 are deeper traces. */
typedef enum tv_log_level {
  TV_LOG_OFF = -1,
  TV_LOG_CRIT = 0,
  TV_LOG_ERR = 1,
  TV_LOG_WARN = 2,
  TV_LOG_INFO = 3,
  TV_LOG_DEBUG = 4,
  TV_LOG_TRACE = 5
} tv_log_level;

/* Sink kinds. */
typedef enum tv_log_kind {
  TV_LOG_KIND_NONE = 0,
  TV_LOG_KIND_SYSLOG = 1,
  TV_LOG_KIND_FILE = 2,
  TV_LOG_KIND_CALLBACK = 3
} tv_log_kind;

/* Callback sink: level, source file (may be null), line (-1 unknown),
 * printf format and its arguments. Called from any thread, concurrently,
 * and from inside the fault handler. */
typedef void (*tv_log_vmsg_func)(int level, const char* file, int line, const char* fmt, va_list ap);

/* ---- level and sink ---- */
int tv_log_set_level(int level); /* negative becomes -1; returns the level */
int tv_log_get_level(void);
int tv_log_set(bool on);   /* level 3 or -1 */
bool tv_log_get(void);     /* level is not -1 */
int tv_dbg_set(bool on);   /* level 4 or 3 */
bool tv_dbg_get(void);     /* level above 3 */
int tv_dbg_set_all(int n); /* level n + 3 (3 for n <= 0); returns n + 3 */
bool tv_log_is_default_level(void);
int tv_log_is_init(void); /* the sink kind, 0 when none */

/* Installs the callback sink and the fault handler. 0 (also when a sink is
 * installed already, which is kept); ERANGE for a null callback. */
int tv_log_init_function(tv_log_vmsg_func fn);

int _tv_set_logtype(int kind); /* EINVAL for kind 3, else sets kind 2 */
int tv_syslog_init(void);      /* does nothing; 0 */
int tv_log_set_echo(int level);

/* Removes the sink (the level is kept) and frees pending lines. */
void tv_log_cleanup(void);

/* ---- writing ---- */
void tv_log_msg(int level, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void tv_log_vmsg(int level, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
/* Level test and dispatch to the sink kind; 0, or EINVAL for a kind above 3. */
int tv_log_vmsg_local(int kind, int level, const char* file, int line, const char* fmt, va_list ap)
    __attribute__((format(printf, 5, 0)));
int tv_log_pending(int kind, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void tv_log_flush(void);
int tv_log_last_error(void); /* logs "err=<name>" of errno; returns errno */
void tv_log_btrace(void);

/* Pending lines: kept until a sink exists, then replayed. */
int tv_log_enable_pending_log_lines(void);
int tv_log_add_pending_log_line_va_list(int level, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
int add_pending_log_line(int level, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
int dump_pending_log_lines(int kind);

/* ---- backtraces ---- */
#define TV_BTRACE_MAX_FRAMES 66

/* Installs the fault handler for SIGSEGV, SIGILL, SIGFPE, SIGBUS, SIGQUIT
 * once per process (until tv_btrace_cleanup); returns 0. */
int tv_btrace_init(void);
void tv_btrace_cleanup(void);

/* Fills frames with the current call stack; returns the count (0 when
 * none) and, when hash is not null, the stack's 32-bit hash. */
int tv_btrace(void** frames, int max, uint32_t* hash);
int _tv_btrace(void** frames, int max, uint32_t* hash);

/* Logs the current stack at level 1, one message per line. */
void tv_btrace_log(void);

/* Appends the current stack as text, lines ended by "\n"; EINVAL for a null
 * buf, else 0. */
int tv_btrace_to(char* buf, size_t size, size_t* offset);

/* Builds the backtrace text of frames in buf and calls line_cb(buf, size,
 * offset) after each line (line_cb may reset the offset). */
typedef void (*tv_btrace_line_cb)(char* buf, size_t size, size_t* offset);
void _tv_btrace_to(void* const* frames, int count, uint32_t hash, tv_btrace_line_cb line_cb, char* buf,
                   size_t size, size_t* offset);
void _tvb_log_cb(char* buf, size_t size, size_t* offset);
void _tv_btrace_fault_handler(int sig);

#ifdef __cplusplus
}
#endif

#endif /* TV_LOG_H */
