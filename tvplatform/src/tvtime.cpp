// Time: the millisecond tick on the monotonic clock, time-of-day records and
// their arithmetic, calendar conversions and text forms with "%L", and
// stopwatches (plain and nested under a mutex).
//
// The time base is written once by tv_time_init before the library's threads
// start; everything else keeps no state and runs on any thread. Formats come
// from the library's callers.
#include "tv_time.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "tv_log.h"
#include "tv_string.h"
#include "tv_thread.h"

namespace {

// Reads clocks, does arithmetic on second and microsecond records, formats calendar text and
// measures laps. Clock reads first look for an installed test clock in the tick, time-of-day and
// monotonic functions, and otherwise fall through to the system, where a test offset may shift the
// time of day. Text goes from seconds to calendar fields, then through a widened copy of the
// format into strftime. A stopwatch pulls its readings from a source function and moves through
// ready, running and stopped; the nested form keeps one stopwatch per level and picks it by the
// number of open starts.
constexpr const char kSource[] = "tvplatform/src/tvtime";
constexpr int64_t kUsecPerSec = 1000000;

// Raw nanosecond reading taken by tv_time_init, the zero point of the tick.
std::atomic<uint64_t> start_ticks{0};
// Points at a millisecond count owned by the test, which must stay valid while installed. Null
// selects the system clocks.
std::atomic<const uint64_t*> test_clock{nullptr};
// The test clock's time of day at its tick 0 (2023-11-14 22:13:20 UTC).
constexpr time_t kTestEpoch = 1700000000;
// Stays 0 until tv_time_init runs, which makes the tick read 0 before then.
std::atomic<double> timebase_factor{0.0};
// Added to every reading of the time of day (a test's clock step).
std::atomic<int64_t> wall_offset_us{0};

// The monotonic clock's raw reading; its unit is the nanosecond here, so the
// factor to nanoseconds is 1.
uint64_t raw_clock() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The seconds are widened before the multiplication, so the product is computed in 64 bits: 5 s
  // and 20 ns give 5000000020.
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

int64_t usec_of(const struct timeval& tv) {
  return static_cast<int64_t>(tv.tv_sec) * kUsecPerSec + tv.tv_usec;
}

struct timeval tv_of(int64_t usec) {
  struct timeval tv;
  tv.tv_sec = static_cast<time_t>(usec / kUsecPerSec);
  tv.tv_usec = static_cast<suseconds_t>(usec % kUsecPerSec);
  // Division truncates toward zero, so a negative time leaves a negative remainder. Borrowing a
  // second brings tv_usec back into 0..999999: -1500000 first gives -1 s and -500000 us, then -2 s
  // and 500000 us.
  if (tv.tv_usec < 0) {
    tv.tv_sec -= 1;
    tv.tv_usec += kUsecPerSec;
  }
  return tv;
}

// The test clock's time at clock_ms, moved by offset_us (a test's step of
// the time of day).
struct timeval test_time(uint64_t clock_ms, int64_t offset_us) {
  // A clock of 1500 ms with no offset gives one second and 500000 us after kTestEpoch.
  return tv_of(static_cast<int64_t>(kTestEpoch) * kUsecPerSec + static_cast<int64_t>(clock_ms) * 1000 +
               offset_us);
}

// The system's time of day with the test offset: 0 or errno.
int system_tod(struct timeval* tv, struct timezone* tz) {
  if (gettimeofday(tv, tz) != 0) return errno;
  const int64_t off = wall_offset_us.load(std::memory_order_relaxed);
  // The sum is made in plain microseconds and split again, so an offset of either sign leaves a
  // normalised record.
  if (off != 0) *tv = tv_of(usec_of(*tv) + off);
  return 0;
}

// The monotonic clock in microseconds, moved once into the time of day's
// range: the time of day when first read, and from then on only the
// monotonic clock's progress. It never steps with the time of day.
int64_t mono_usec() {
  // The static is initialised once, even when several threads arrive together. If the time of day
  // is 1000 s while the raw clock reads 40 s, the anchor is 960 s; at a raw 45 s the result is
  // 1005 s, whatever happened to the time of day meanwhile.
  static const int64_t anchor = [] {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return usec_of(tv) - static_cast<int64_t>(raw_clock() / 1000);
  }();
  return anchor + static_cast<int64_t>(raw_clock() / 1000);
}

// Either end of the range counts as infinite, judged by the seconds alone.
bool is_infinite_secs(time_t secs) { return secs == INT64_MAX || secs == INT64_MIN; }

// Shared body of the elapsed-time functions; name only labels the log line. Once the clock has
// been read, now_out is filled even if the start then proves to be later than now.
int usec_since(const struct timeval* start, struct timeval* now_out, uint64_t* usec, const char* name) {
  if (start == nullptr || usec == nullptr) return EINVAL;
  struct timeval now = {0, 0};
  const int rc = system_tod(&now, nullptr);
  if (rc != 0) return rc;
  if (now_out) *now_out = now;
  *usec = 0;
  // A start later than now, as after a backward clock step, is refused with *usec at 0, because
  // the unsigned result cannot be negative. Past this test a smaller tv_usec is fine: from
  // 10.900000 to 12.100000 is 2000000 - 800000 = 1200000.
  if (now.tv_sec < start->tv_sec || (now.tv_sec == start->tv_sec && now.tv_usec < start->tv_usec)) {
    tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "%s (start ticks %lld): big old %lld.%lld > %lld.%lld", name,
               0LL, static_cast<long long>(start->tv_sec), static_cast<long long>(start->tv_usec),
               static_cast<long long>(now.tv_sec), static_cast<long long>(now.tv_usec));
    return EINVAL;
  }
  *usec = static_cast<uint64_t>((now.tv_sec - start->tv_sec) * kUsecPerSec + now.tv_usec - start->tv_usec);
  return 0;
}

// Copies fmt with every "%L" replaced by three digits of ms ("%%" is kept as
// it is, so a literal "%L" survives). The caller frees the result.
int widen_format(const char* fmt, unsigned ms, char** out) {
  const size_t len = strlen(fmt);
  // Each "%L" grows from two bytes to three, so twice the length plus the terminator is enough
  // room: "%L%L" needs seven bytes and gets nine.
  const size_t cap = 2 * len + 1;
  char* wide = static_cast<char*>(calloc(cap, 1));
  if (wide == nullptr) return ENOMEM;
  size_t off = 0;
  (void)tv_str_nto(wide, fmt, TV_STR_ALL, cap, &off);
  // Room for three digits and the terminator; the clamp to 999 keeps the text from growing wider.
  char digits[4];
  snprintf(digits, sizeof(digits), "%03u", ms > 999 ? 999 : ms);
  for (size_t i = 0; wide[i] != '\0'; ++i) {
    if (wide[i] != '%') continue;
    if (wide[i + 1] == '%') {
      // Steps over the second percent sign, which would otherwise pair with a following L.
      ++i;
    } else if (wide[i + 1] == 'L') {
      const size_t rest = strlen(wide + i + 2);
      // The tail moves one place right, terminator included, before the digits overwrite the gap.
      // In "%S.%L!" with ms = 7, the "!" goes from index 5 to 6 and the result is "%S.007!".
      memmove(wide + i + 3, wide + i + 2, rest + 1);
      memcpy(wide + i, digits, 3);
      // Together with the loop's own step this continues just after the digits.
      i += 2;
    }
  }
  *out = wide;
  return 0;
}

int format_tm(char* buf, size_t size, const char* fmt, const struct tm* tm, unsigned ms) {
  if (buf == nullptr || size == 0 || fmt == nullptr || tm == nullptr) return EINVAL;
  char* wide = nullptr;
  const int rc = widen_format(fmt, ms, &wide);
  if (rc != 0) return rc;
  const size_t n = strftime(buf, size, wide, tm);
  free(wide);
  // strftime returns 0 when the text does not fit, but also when the text is empty, so an empty
  // format yields ERANGE as well. The buffer content should not be used after that.
  return n == 0 ? ERANGE : 0;
}

int format_secs(char* buf, size_t size, const char* fmt, time_t secs, unsigned ms, bool local) {
  struct tm tm;
  const int rc = local ? tv_time_localtime(&secs, &tm) : tv_time_gmtime(&secs, &tm);
  if (rc != 0) return rc;
  return format_tm(buf, size, fmt, &tm, ms);
}

// Accepts a watch that may be read. A finished one fails here until it is initialised or reset.
bool sw_valid(const tv_stopwatch* sw) {
  return sw != nullptr && (sw->state == TV_STOPWATCH_READY || sw->state == TV_STOPWATCH_RUNNING ||
                           sw->state == TV_STOPWATCH_STOPPED);
}

}  // namespace

// Watches are used as a stack: those below level belong to open starts, and watches[level] is the
// next to start. level stays within 0..size, and size does not change after creation.
struct tv_conc_stopwatch {
  tv_stopwatch* watches; /* one per level */
  tv_mutex mutex;        /* guards level and the watches */
  uint32_t size;         /* number of levels */
  uint32_t level;        /* levels started and not yet stopped */
};

extern "C" {

// ---------------------------------------------------------------------- clock

int tv_time_init(void) {
  timebase_factor.store(1.0);
  // Calling this again restarts the tick from 0, so it must not run while other threads rely on
  // earlier ticks.
  start_ticks.store(raw_clock());
  return 0;
}

uint64_t tv_time_tick(void) {
  if (const uint64_t* t = test_clock.load(std::memory_order_acquire)) return *t;
  const double factor = timebase_factor.load(std::memory_order_relaxed);
  const uint64_t elapsed = raw_clock() - start_ticks.load(std::memory_order_relaxed);
  // Nanoseconds to whole milliseconds, rounded down: 2500000 ns gives 2. A test clock is returned
  // above as it stands, without the start being subtracted.
  return static_cast<uint64_t>(static_cast<double>(elapsed) * factor / 1000000.0);
}

uint64_t _tv_unit_test_start_ticks(void) { return 0; }

// The release store pairs with the acquire loads of the readers, so a count written before this
// call is visible to a thread that sees the pointer. Null goes back to the system clocks.
void _tv_time_test_clock(const uint64_t* clock_ms) { test_clock.store(clock_ms, std::memory_order_release); }

// Replaces the earlier offset instead of adding to it; 0 removes the step.
void _tv_time_test_wall_offset(int64_t usec) { wall_offset_us.store(usec, std::memory_order_relaxed); }

// The test offset is left out on both paths, so a simulated step of the time of day does not show
// here.
int tv_time_getmonotime(struct timeval* tv) {
  if (tv == nullptr) return EINVAL;
  if (const uint64_t* t = test_clock.load(std::memory_order_acquire)) {
    *tv = test_time(*t, 0);
    return 0;
  }
  *tv = tv_of(mono_usec());
  return 0;
}

// Asks the system directly, past both the test clock and the test offset.
int tv_time_getrealtime(struct timeval* tv) {
  if (tv == nullptr) return EINVAL;
  return gettimeofday(tv, nullptr) == 0 ? 0 : errno;
}

void tv_time_print(void) {}

// ---------------------------------------------------------------- time of day

const struct timeval tv_time_infinite = {INT64_MAX, 999999};

int tv_time_gettimeofday(struct timeval* tv, struct timezone* tz) {
  if (tv == nullptr) return EINVAL;
  // Under a test clock tz is left untouched.
  if (const uint64_t* t = test_clock.load(std::memory_order_acquire)) {
    *tv = test_time(*t, wall_offset_us.load(std::memory_order_relaxed));
    return 0;
  }
  return system_tod(tv, tz);
}

int tv_time_getsystimeofday(struct timeval* tv, struct timezone* tz) { return tv_time_gettimeofday(tv, tz); }

int tv_time_get_usec_since(const struct timeval* start, uint64_t* usec) {
  return usec_since(start, nullptr, usec, "get_usec_since");
}

int tv_time_get_usec_since_small(const struct timeval* start, uint64_t* usec) {
  return usec_since(start, nullptr, usec, "get_usec_since_small");
}

int tv_time_getnstore_usec_since(const struct timeval* start, struct timeval* now, uint64_t* usec) {
  // The reading is the purpose of this variant, so unlike the other two it insists on a place to
  // store it.
  if (now == nullptr) return EINVAL;
  return usec_since(start, now, usec, "getnstore_usec_since");
}

// Signed result of a minus b: 5.100000 against 5.300000 gives -200000. Both pointers must be
// valid.
int64_t tv_time_get_usec_diff(const struct timeval* a, const struct timeval* b) {
  return (static_cast<int64_t>(a->tv_sec) - static_cast<int64_t>(b->tv_sec)) * kUsecPerSec + a->tv_usec -
         b->tv_usec;
}

void tv_time_tv_incr(struct timeval* tv, uint64_t usec) {
  if (tv == nullptr) return;
  // The largest value stands for an infinite step. It is tested first, so it turns even minus
  // infinity into plus infinity.
  if (usec == UINT64_MAX) {
    *tv = tv_time_infinite;
    return;
  }
  if (is_infinite_secs(tv->tv_sec)) {
    tv_log_msg(TV_LOG_TRACE, kSource, __LINE__, "Ignoring request to increment infinite time value");
    return;
  }
  // Whole seconds at full width; past the end of time is infinity.
  const uint64_t secs = usec / kUsecPerSec;
  int64_t sum;
  if (secs > static_cast<uint64_t>(INT64_MAX) ||
      __builtin_add_overflow(static_cast<int64_t>(tv->tv_sec), static_cast<int64_t>(secs), &sum)) {
    *tv = tv_time_infinite;
    return;
  }
  tv->tv_sec = sum;
  tv->tv_usec += static_cast<suseconds_t>(usec % kUsecPerSec);
  if (tv->tv_usec >= kUsecPerSec) {
    // The leftover microseconds may carry: 1.900000 plus 2300000 first gives 3 s and 1200000 us,
    // then 4.200000.
    tv->tv_sec += tv->tv_usec / kUsecPerSec;
    tv->tv_usec %= kUsecPerSec;
  }
}

void tv_time_tv_add(struct timeval* a, const struct timeval* b) {
  if (a == nullptr || b == nullptr) return;
  // An infinite a wins over any b, including the opposite infinity.
  if (is_infinite_secs(a->tv_sec)) {
    tv_log_msg(TV_LOG_TRACE, kSource, __LINE__, "Ignoring request to increment infinite time value");
    return;
  }
  // Infinities are copied rather than added, since adding the extreme values could overflow the
  // seconds.
  if (b->tv_sec == INT64_MIN) {
    tv_log_msg(TV_LOG_TRACE, kSource, __LINE__,
               "Decrementing time by infinity.  Setting result to minus infinity.");
    *a = *b;
    return;
  }
  if (b->tv_sec == INT64_MAX) {
    tv_log_msg(TV_LOG_TRACE, kSource, __LINE__,
               "Incrementing time by infinity.  Setting result to infinity.");
    *a = *b;
    return;
  }
  a->tv_sec += b->tv_sec;
  a->tv_usec += b->tv_usec;
  // Carries upward only, so both records should come in with tv_usec in 0..999999.
  if (a->tv_usec >= kUsecPerSec) {
    a->tv_sec += a->tv_usec / kUsecPerSec;
    a->tv_usec %= kUsecPerSec;
  }
}

void tv_time_tv_dec(struct timeval* tv, uint32_t usec) {
  if (tv == nullptr) return;
  // At most one second is taken off per call. With a normalised record, a single borrow below is
  // then enough: 5.200000 less 300000 is 4.900000.
  const suseconds_t d = usec > kUsecPerSec ? kUsecPerSec : static_cast<suseconds_t>(usec);
  tv->tv_usec -= d;
  if (tv->tv_usec < 0) {
    tv->tv_usec += kUsecPerSec;
    tv->tv_sec -= 1;
  }
}

// Computes x minus y and returns 1 when the seconds of the result are negative. yy is a copy, so
// the caller's y is not changed by the borrowing. result must not be x, because the last test
// reads x->tv_sec after result was written.
int tv_time_val_subtract(struct timeval* result, const struct timeval* x, const struct timeval* y) {
  struct timeval yy = *y;
  if (x->tv_usec < yy.tv_usec) {
    // Borrows whole seconds until the microseconds can be subtracted: for 5.200000 minus 3.700000,
    // n is 1 and yy becomes 4 s and -300000 us, which gives 1.500000.
    const suseconds_t n = (yy.tv_usec - x->tv_usec) / kUsecPerSec + 1;
    yy.tv_usec -= kUsecPerSec * n;
    yy.tv_sec += n;
  }
  if (x->tv_usec - yy.tv_usec > kUsecPerSec) {
    // Excess microseconds in x move into seconds: with 2500000 against 0, n is 2, leaving 500000
    // us and two more seconds in the result.
    const suseconds_t n = (x->tv_usec - yy.tv_usec) / kUsecPerSec;
    yy.tv_usec += kUsecPerSec * n;
    yy.tv_sec -= n;
  }
  result->tv_sec = x->tv_sec - yy.tv_sec;
  result->tv_usec = x->tv_usec - yy.tv_usec;
  return x->tv_sec < yy.tv_sec ? 1 : 0;
}

// Matches the plus infinity record exactly; minus infinity and null give 0.
int tv_time_is_infinite(const struct timeval* tv) {
  return tv != nullptr && tv->tv_sec == tv_time_infinite.tv_sec && tv->tv_usec == tv_time_infinite.tv_usec
             ? 1
             : 0;
}

// ------------------------------------------------------------ calendar, text

int tv_time_gmtime(const time_t* secs, struct tm* out) {
  if (secs == nullptr || out == nullptr) return EINVAL;
  // Cleared so that a stale value is not reported as the cause; a failure that sets nothing
  // becomes EOVERFLOW.
  errno = 0;
  if (gmtime_r(secs, out) == nullptr) return errno != 0 ? errno : EOVERFLOW;
  return 0;
}

int tv_time_localtime(const time_t* secs, struct tm* out) {
  if (secs == nullptr || out == nullptr) return EINVAL;
  errno = 0;
  if (localtime_r(secs, out) == nullptr) return errno != 0 ? errno : EOVERFLOW;
  return 0;
}

int tv_time_timegm(struct tm* tm, time_t* out) {
  if (tm == nullptr || out == nullptr) return EINVAL;
  const time_t t = timegm(tm);
  // -1 is the library's error value but also the second before the epoch, so 1969-12-31 23:59:59
  // UTC is refused too. The call may normalise the fields of tm in place.
  if (t == static_cast<time_t>(-1)) return EINVAL;
  *out = t;
  return 0;
}

int tv_time_mktime(struct tm* tm, time_t* out) {
  if (tm == nullptr || out == nullptr) return EINVAL;
  // Reads the fields as local time, and like timegm may adjust them in place.
  const time_t t = mktime(tm);
  if (t == static_cast<time_t>(-1)) return EINVAL;
  *out = t;
  return 0;
}

int tv_time_convert_epoch(time_t* out, time_t secs) {
  if (out != nullptr) *out = secs;
  return 0;
}

int tv_time_strftime(char* buf, size_t size, const char* fmt, const struct tm* tm) {
  // A calendar record holds no fraction, so "%L" prints 000.
  return format_tm(buf, size, fmt, tm, 0);
}

int tv_time_strftime_sec(char* buf, size_t size, const char* fmt, const time_t* secs) {
  if (buf == nullptr || size == 0 || fmt == nullptr || secs == nullptr) return EINVAL;
  return format_secs(buf, size, fmt, *secs, 0, false);
}

int tv_time_strftime_sec_local(char* buf, size_t size, const char* fmt, const time_t* secs) {
  if (buf == nullptr || size == 0 || fmt == nullptr || secs == nullptr) return EINVAL;
  return format_secs(buf, size, fmt, *secs, 0, true);
}

int tv_time_strftime_usec(char* buf, size_t size, const char* fmt, const struct timeval* tv) {
  if (buf == nullptr || size == 0 || fmt == nullptr || tv == nullptr) return EINVAL;
  // Microseconds are cut, not rounded, to milliseconds: 1999 prints as 001 and 999999 as 999.
  return format_secs(buf, size, fmt, tv->tv_sec, static_cast<unsigned>(tv->tv_usec / 1000), false);
}

int tv_time_strftime_usec_local(char* buf, size_t size, const char* fmt, const struct timeval* tv) {
  if (buf == nullptr || size == 0 || fmt == nullptr || tv == nullptr) return EINVAL;
  return format_secs(buf, size, fmt, tv->tv_sec, static_cast<unsigned>(tv->tv_usec / 1000), true);
}

// ---------------------------------------------------------------- stopwatches

int tv_stopwatch_default_function(uint64_t, uint64_t* now) {
  struct timeval tv;
  // The default source counts microseconds of the time of day, so clock steps show in the laps.
  const int rc = tv_time_gettimeofday(&tv, nullptr);
  if (rc != 0) return rc;
  *now = static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
  return 0;
}

int tv_stopwatch_mock_function(uint64_t user, uint64_t* now) {
  *now = *reinterpret_cast<const uint64_t*>(static_cast<uintptr_t>(user));
  return 0;
}

int tv_stopwatch_init_ex(tv_stopwatch* sw, uint64_t user, tv_stopwatch_source_fn source) {
  if (sw == nullptr) return EINVAL;
  // Wipes totals, laps and epoch without looking at the old state, so a running watch loses its
  // lap.
  memset(sw, 0, sizeof(*sw));
  sw->source = source != nullptr ? source : tv_stopwatch_default_function;
  sw->user = user;
  sw->state = TV_STOPWATCH_READY;
  return 0;
}

int tv_stopwatch_init(tv_stopwatch* sw) { return tv_stopwatch_init_ex(sw, 0, nullptr); }

int tv_stopwatch_reset(tv_stopwatch* sw) {
  if (sw == nullptr) return EINVAL;
  // user and source are passed by value, so they survive the wipe inside the call. The watch must
  // have been initialised before.
  return tv_stopwatch_init_ex(sw, sw->user, sw->source);
}

void tv_stopwatch_fini(tv_stopwatch* sw) {
  // Nothing is freed; the state alone blocks further reads and starts, and a reset makes the watch
  // usable again.
  if (sw != nullptr) sw->state = TV_STOPWATCH_FINISHED;
}

int tv_stopwatch_source(tv_stopwatch* sw, uint64_t* now) {
  if (sw == nullptr || now == nullptr || sw->source == nullptr) return EINVAL;
  return sw->source(sw->user, now);
}

int tv_stopwatch_start_ex(tv_stopwatch* sw, uint64_t* start) {
  if (sw == nullptr || (sw->state != TV_STOPWATCH_READY && sw->state != TV_STOPWATCH_STOPPED)) {
    return EINVAL;
  }
  uint64_t now = 0;
  (void)tv_stopwatch_source(sw, &now);
  // The epoch is fixed by the first start and kept through later laps, which is what the era is
  // measured from.
  if (sw->state == TV_STOPWATCH_READY) sw->epoch = now;
  sw->start = now;
  sw->state = TV_STOPWATCH_RUNNING;
  // Counted at the start, so a lap still running is already included.
  ++sw->count;
  if (start) *start = now;
  return 0;
}

int tv_stopwatch_read(tv_stopwatch* sw, uint64_t* total, uint64_t* lap) {
  if (!sw_valid(sw)) return EINVAL;
  uint64_t t = sw->total;
  uint64_t l = sw->stop - sw->start;
  if (sw->state == TV_STOPWATCH_RUNNING) {
    uint64_t now = 0;
    const int rc = tv_stopwatch_source(sw, &now);
    if (rc != 0) return rc;
    // total holds finished laps only, so the open lap is added: total 300, start 1000 and now 1050
    // give 350, with a lap of 50.
    t = now + sw->total - sw->start;
    l = now - sw->start;
  }
  if (total) *total = t;
  if (lap) *lap = l;
  return 0;
}

int tv_stopwatch_read_ex(tv_stopwatch* sw, uint64_t* elapsed, uint64_t* start, uint64_t* now) {
  // At least one output is required; the others may be null.
  if (!sw_valid(sw) || (elapsed == nullptr && start == nullptr && now == nullptr)) return EINVAL;
  uint64_t e = sw->total;
  uint64_t n = sw->stop;
  if (sw->state == TV_STOPWATCH_RUNNING) {
    const int rc = tv_stopwatch_source(sw, &n);
    if (rc != 0) return rc;
    e = n + sw->total - sw->start;
  }
  if (elapsed) *elapsed = e;
  if (start) *start = sw->start;
  if (now) *now = n;
  return 0;
}

int tv_stopwatch_stop_ex(tv_stopwatch* sw, uint64_t* elapsed, uint64_t* start, uint64_t* stop) {
  if (sw == nullptr || sw->state != TV_STOPWATCH_RUNNING) return EINVAL;
  uint64_t now = 0;
  const int rc = tv_stopwatch_source(sw, &now);
  // A failed reading leaves the watch running with its totals unchanged, so the stop can be tried
  // again.
  if (rc != 0) return rc;
  sw->total += now - sw->start;
  sw->stop = now;
  sw->state = TV_STOPWATCH_STOPPED;
  if (elapsed) *elapsed = sw->total;
  if (start) *start = sw->start;
  if (stop) *stop = now;
  return 0;
}

int tv_stopwatch_epoch(tv_stopwatch* sw, uint64_t* out) {
  // A watch that is ready has no first start yet, hence no epoch to give.
  if (sw == nullptr || out == nullptr ||
      (sw->state != TV_STOPWATCH_RUNNING && sw->state != TV_STOPWATCH_STOPPED)) {
    return EINVAL;
  }
  *out = sw->epoch;
  return 0;
}

// Span from the first start to now or to the last stop, pauses included: laps of 100 and 200
// between epoch 1000 and stop 1600 give an era of 600, against a total of 300.
int tv_stopwatch_era(tv_stopwatch* sw, uint64_t* out) {
  if (!sw_valid(sw) || out == nullptr) return EINVAL;
  if (sw->state == TV_STOPWATCH_READY) {
    *out = 0;
  } else if (sw->state == TV_STOPWATCH_RUNNING) {
    uint64_t now = 0;
    const int rc = tv_stopwatch_source(sw, &now);
    if (rc != 0) return rc;
    *out = now - sw->epoch;
  } else {
    *out = sw->stop - sw->epoch;
  }
  return 0;
}

int tv_stopwatch_report(tv_stopwatch* sw, tv_stopwatch_stats* out) {
  if (!sw_valid(sw) || out == nullptr) return EINVAL;
  memset(out, 0, sizeof(*out));
  out->count = sw->count;
  // Leaves the remaining fields at zero and keeps the division for the mean away from a zero
  // count.
  if (sw->count == 0) return 0;
  uint64_t elapsed = sw->total;
  uint64_t now_or_stop = sw->stop;
  if (sw->state == TV_STOPWATCH_RUNNING) {
    const int rc = tv_stopwatch_source(sw, &now_or_stop);
    if (rc != 0) return rc;
    elapsed = sw->total + now_or_stop - sw->start;
  }
  out->start = sw->start;
  out->epoch = sw->epoch;
  out->now_or_stop = now_or_stop;
  out->elapsed = elapsed;
  out->era = now_or_stop - sw->epoch;
  // The open lap counts in both parts: 300 from one finished lap plus 100 so far, over a count of
  // 2, gives 200.
  out->mean = elapsed / sw->count;
  return 0;
}

int tv_stopwatch_count(tv_stopwatch* sw, uint64_t* out) {
  if (!sw_valid(sw) || out == nullptr) return EINVAL;
  *out = sw->count;
  return 0;
}

int tv_conc_stopwatch_create_ex(tv_conc_stopwatch** out, uint32_t levels, uint64_t user,
                                tv_stopwatch_source_fn source) {
  if (out == nullptr || levels == 0) return EINVAL;
  auto* cs = static_cast<tv_conc_stopwatch*>(calloc(1, sizeof(tv_conc_stopwatch)));
  if (cs == nullptr) return ENOMEM;
  cs->watches = static_cast<tv_stopwatch*>(calloc(levels, sizeof(tv_stopwatch)));
  if (cs->watches == nullptr) {
    free(cs);
    return ENOMEM;
  }
  // All levels share the same user value and source.
  for (uint32_t i = 0; i < levels; ++i) tv_stopwatch_init_ex(&cs->watches[i], user, source);
  // The mutex comes last, so a failure has only the two allocations to give back, and *out is not
  // touched.
  const int rc = tv_mutex_init(&cs->mutex);
  if (rc != 0) {
    free(cs->watches);
    free(cs);
    return rc;
  }
  cs->size = levels;
  *out = cs;
  return 0;
}

int tv_conc_stopwatch_create(tv_conc_stopwatch** out, uint32_t levels) {
  return tv_conc_stopwatch_create_ex(out, levels, 0, nullptr);
}

// Needs no lock because size is fixed at creation.
uint32_t tv_conc_stopwatch_size(const tv_conc_stopwatch* cs) { return cs ? cs->size : 0; }

int64_t tv_conc_stopwatch_level(const tv_conc_stopwatch* cs) {
  // -1 marks a null pointer, since 0 is a real level.
  return cs != nullptr ? static_cast<int64_t>(cs->level) : -1;
}

// Starts the watch at the current level and moves the level up. Threads share the levels, so watch
// i runs while more than i starts are open.
int tv_conc_stopwatch_start(tv_conc_stopwatch* cs) {
  if (cs == nullptr) return EINVAL;
  tv_mutex_acquire(&cs->mutex);
  int rc = 0;
  if (cs->level >= cs->size) {
    tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "tv_conc_stopwatch_start(): Timers exceeded. Cannot start.");
    rc = EINVAL;
  } else {
    tv_stopwatch* sw = &cs->watches[cs->level];
    if (sw->state == TV_STOPWATCH_READY || sw->state == TV_STOPWATCH_STOPPED) {
      rc = tv_stopwatch_start_ex(sw, nullptr);
    }
    ++cs->level;
  }
  tv_mutex_release(&cs->mutex);
  return rc;
}

// Stops the highest open level, whichever thread started it. If A starts, then B, and A stops
// first, the watch that B's call started is the one that ends. A stop without an open start
// returns EINVAL.
int tv_conc_stopwatch_stop(tv_conc_stopwatch* cs) {
  if (cs == nullptr) return EINVAL;
  tv_mutex_acquire(&cs->mutex);
  int rc = EINVAL;
  if (cs->level > 0) {
    // Lowered before the access, because level points one past the last started watch.
    --cs->level;
    tv_stopwatch* sw = &cs->watches[cs->level];
    if (sw->state == TV_STOPWATCH_RUNNING) rc = tv_stopwatch_stop_ex(sw, nullptr, nullptr, nullptr);
  }
  tv_mutex_release(&cs->mutex);
  return rc;
}

int tv_conc_stopwatch_log(tv_conc_stopwatch* cs) {
  if (cs == nullptr) return EINVAL;
  tv_mutex_acquire(&cs->mutex);
  for (uint32_t i = 0; i < cs->size; ++i) {
    tv_stopwatch_stats st;
    // Levels fill from 0 upward, so the first one without a start means that the rest are unused
    // as well.
    if (tv_stopwatch_report(&cs->watches[i], &st) != 0 || st.count == 0) break;
    tv_log_msg(TV_LOG_INFO, kSource, __LINE__, "level:%u era:%llu elapsed:%llu count:%u mean:%llu\n", i,
               static_cast<unsigned long long>(st.era), static_cast<unsigned long long>(st.elapsed), st.count,
               static_cast<unsigned long long>(st.mean));
  }
  tv_mutex_release(&cs->mutex);
  return 0;
}

int tv_conc_stopwatch_report(tv_conc_stopwatch* cs, tv_stopwatch_stats* stats) {
  if (cs == nullptr || stats == nullptr) return EINVAL;
  // stats must have room for one entry per level. Clearing all of them first makes the entries
  // after the early break read as count 0.
  memset(stats, 0, sizeof(*stats) * cs->size);
  tv_mutex_acquire(&cs->mutex);
  for (uint32_t i = 0; i < cs->size; ++i) {
    if (tv_stopwatch_report(&cs->watches[i], &stats[i]) != 0 || stats[i].count == 0) break;
  }
  tv_mutex_release(&cs->mutex);
  return 0;
}

void tv_conc_stopwatch_dispose(tv_conc_stopwatch** cs) {
  if (cs == nullptr || *cs == nullptr) return;
  // No other thread may still use the object here. The watches are freed before the struct that
  // holds their pointer.
  tv_mutex_destroy(&(*cs)->mutex);
  for (uint32_t i = 0; i < (*cs)->size; ++i) tv_stopwatch_fini(&(*cs)->watches[i]);
  free((*cs)->watches);
  free(*cs);
  *cs = nullptr;
}

}  // extern "C"
