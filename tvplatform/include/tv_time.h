/*
 * tv_time.h - the millisecond tick on the monotonic clock, time-of-day
 * records and their arithmetic, calendar and text forms with the
 * millisecond extension "%L", and stopwatches.
 *
 * tv_time_init runs once before the library's threads start; everything
 * else is safe on any thread. A tv_stopwatch has no lock (one thread at a
 * time); a tv_conc_stopwatch locks itself.
 */
#ifndef TV_TIME_H
#define TV_TIME_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- clock ---- */
int tv_time_init(void);                   /* sets the time base; 0 */
uint64_t tv_time_tick(void);              /* ms since tv_time_init; 0 before it */
uint64_t _tv_unit_test_start_ticks(void); /* 0 */
void tv_time_print(void);
/* Test hook: with a non-null clock, tv_time_tick reads *clock_ms and the
 * time of day is a fixed epoch plus *clock_ms, so a single-threaded
 * harness moves time itself; null restores the system clocks. */
void _tv_time_test_clock(const uint64_t* clock_ms);
/* Test hook: adds usec (either sign; 0 restores) to every reading of the
 * time of day, as a step of the system's clock would, and to nothing on
 * the monotonic clock (tick, tv_time_getmonotime). Any thread. */
void _tv_time_test_wall_offset(int64_t usec);

/* The monotonic clock as a timeval, for durations: it reads like the time
 * of day when it was first read and from then on moves only with the
 * monotonic clock, never with a step of the time of day (NTP, a resumed
 * VM). Take only differences of its readings, never a date. With the test
 * clock it is that clock's time of day. 0, or EINVAL for null. */
int tv_time_getmonotime(struct timeval* tv);
/* The system's time of day as the kernel's socket timestamps read it
 * (without the test offset): for the age of such a stamp. */
int tv_time_getrealtime(struct timeval* tv);

/* ---- time of day ---- */
extern const struct timeval tv_time_infinite; /* {INT64_MAX, 999999} */

int tv_time_gettimeofday(struct timeval* tv, struct timezone* tz);
int tv_time_getsystimeofday(struct timeval* tv, struct timezone* tz);

/* Microseconds from start until now; EINVAL (with a log line and *usec 0)
 * for null arguments or a start in the future. */
int tv_time_get_usec_since(const struct timeval* start, uint64_t* usec);
int tv_time_get_usec_since_small(const struct timeval* start, uint64_t* usec);
int tv_time_getnstore_usec_since(const struct timeval* start, struct timeval* now, uint64_t* usec);

/* (a - b) in microseconds, unchecked. */
int64_t tv_time_get_usec_diff(const struct timeval* a, const struct timeval* b);

/* tv += usec with carry; UINT64_MAX makes tv infinite; infinite tv kept. */
void tv_time_tv_incr(struct timeval* tv, uint64_t usec);
/* a += b with carry and infinity rules. */
void tv_time_tv_add(struct timeval* a, const struct timeval* b);
/* tv -= min(usec, 1000000) with borrow. */
void tv_time_tv_dec(struct timeval* tv, uint32_t usec);
/* result = x - y normalised; 1 when negative, else 0. */
int tv_time_val_subtract(struct timeval* result, const struct timeval* x, const struct timeval* y);
int tv_time_is_infinite(const struct timeval* tv);

/* ---- calendar and text ---- */
int tv_time_gmtime(const time_t* secs, struct tm* out);
int tv_time_localtime(const time_t* secs, struct tm* out);
int tv_time_timegm(struct tm* tm, time_t* out);
int tv_time_mktime(struct tm* tm, time_t* out);
int tv_time_convert_epoch(time_t* out, time_t secs);
/* strftime with "%L" as three digits of milliseconds ("000" where the time
 * has none). EINVAL, ENOMEM, ERANGE (result does not fit), or the errno of
 * a failed conversion. */
int tv_time_strftime(char* buf, size_t size, const char* fmt, const struct tm* tm);
int tv_time_strftime_sec(char* buf, size_t size, const char* fmt, const time_t* secs);
int tv_time_strftime_sec_local(char* buf, size_t size, const char* fmt, const time_t* secs);
int tv_time_strftime_usec(char* buf, size_t size, const char* fmt, const struct timeval* tv);
int tv_time_strftime_usec_local(char* buf, size_t size, const char* fmt, const struct timeval* tv);

/* ---- stopwatches ---- */
typedef enum tv_stopwatch_state {
  TV_STOPWATCH_FINISHED = 0,
  TV_STOPWATCH_READY = 1,
  TV_STOPWATCH_RUNNING = 2,
  TV_STOPWATCH_STOPPED = 3
} tv_stopwatch_state;

/* Time source: stores now (in its own unit) and returns 0 or an error. */
typedef int (*tv_stopwatch_source_fn)(uint64_t user, uint64_t* now);

typedef struct tv_stopwatch {
  int32_t state; /* tv_stopwatch_state */
  tv_stopwatch_source_fn source;
  uint64_t user;  /* passed to source */
  uint64_t epoch; /* first start after init or reset */
  uint64_t start; /* last start */
  uint64_t stop;  /* last stop */
  uint64_t total; /* running time of completed runs */
  uint32_t count; /* number of starts */
} tv_stopwatch;

typedef struct tv_stopwatch_stats {
  uint64_t epoch;
  uint64_t era; /* now (or stop when stopped) - epoch */
  uint64_t start;
  uint64_t now_or_stop;
  uint64_t elapsed; /* total plus the current run */
  uint64_t mean;    /* elapsed / count, 0 when count is 0 */
  uint32_t count;
} tv_stopwatch_stats;

/* Default source: time of day in microseconds. */
int tv_stopwatch_default_function(uint64_t user, uint64_t* now);
/* Test source: user is a pointer to a uint64_t holding "now". */
int tv_stopwatch_mock_function(uint64_t user, uint64_t* now);

int tv_stopwatch_init(tv_stopwatch* sw);
int tv_stopwatch_init_ex(tv_stopwatch* sw, uint64_t user, tv_stopwatch_source_fn source);
int tv_stopwatch_reset(tv_stopwatch* sw);
void tv_stopwatch_fini(tv_stopwatch* sw);
int tv_stopwatch_source(tv_stopwatch* sw, uint64_t* now);
int tv_stopwatch_start_ex(tv_stopwatch* sw, uint64_t* start);
int tv_stopwatch_read(tv_stopwatch* sw, uint64_t* total, uint64_t* lap);
int tv_stopwatch_read_ex(tv_stopwatch* sw, uint64_t* elapsed, uint64_t* start, uint64_t* now);
int tv_stopwatch_stop_ex(tv_stopwatch* sw, uint64_t* elapsed, uint64_t* start, uint64_t* stop);
int tv_stopwatch_epoch(tv_stopwatch* sw, uint64_t* out);
int tv_stopwatch_era(tv_stopwatch* sw, uint64_t* out);
int tv_stopwatch_report(tv_stopwatch* sw, tv_stopwatch_stats* out);
int tv_stopwatch_count(tv_stopwatch* sw, uint64_t* out);

/* Nested stopwatches, one per level, under one mutex. */
typedef struct tv_conc_stopwatch tv_conc_stopwatch;
int tv_conc_stopwatch_create_ex(tv_conc_stopwatch** out, uint32_t levels, uint64_t user,
                                tv_stopwatch_source_fn source);
int tv_conc_stopwatch_create(tv_conc_stopwatch** out, uint32_t levels);
uint32_t tv_conc_stopwatch_size(const tv_conc_stopwatch* cs);
int64_t tv_conc_stopwatch_level(const tv_conc_stopwatch* cs); /* -1 for null */
int tv_conc_stopwatch_start(tv_conc_stopwatch* cs);
int tv_conc_stopwatch_stop(tv_conc_stopwatch* cs);
int tv_conc_stopwatch_log(tv_conc_stopwatch* cs);
/* stats: one entry per level. */
int tv_conc_stopwatch_report(tv_conc_stopwatch* cs, tv_stopwatch_stats* stats);
void tv_conc_stopwatch_dispose(tv_conc_stopwatch** cs);

#ifdef __cplusplus
}
#endif

#endif /* TV_TIME_H */
