# Core runtime modules of the platform library (strings, errors, log and
# backtraces, time, threads and locks, timer wheel, bits) and their tests.
# Included by tvplatform/CMakeLists.txt into the one target.
list(APPEND TVPLATFORM_SOURCES
  ${TV_ROOT}/tvplatform/src/tvstring.cpp
  ${TV_ROOT}/tvplatform/src/tverrno.cpp
  ${TV_ROOT}/tvconstants/src/quib_errno.cpp
  ${TV_ROOT}/tvplatform/src/tvlog.cpp
  ${TV_ROOT}/tvplatform/src/tvbtrace.cpp
  ${TV_ROOT}/tvplatform/src/tvtime.cpp
  ${TV_ROOT}/tvplatform/src/tvsynchron.cpp
  ${TV_ROOT}/tvplatform/src/tvthread.cpp
  ${TV_ROOT}/tvplatform/src/tvtimer.cpp
  ${TV_ROOT}/tvplatform/src/tvbits.cpp
  ${TV_ROOT}/tvplatform/src/tvlatency_tab.cpp
)

tvplatform_add_test(tvplatform_strings_tests ${TV_ROOT}/tvplatform/tests/tv_string_tests.cpp)
tvplatform_add_test(tvplatform_errno_tests
  ${TV_ROOT}/tvplatform/tests/tv_errno_tests.cpp
  ${TV_ROOT}/tvconstants/tests/quib_errno_tests.cpp)
tvplatform_add_test(tvplatform_log_tests ${TV_ROOT}/tvplatform/tests/tv_log_tests.cpp)
tvplatform_add_test(tvplatform_time_tests ${TV_ROOT}/tvplatform/tests/tv_time_tests.cpp)
tvplatform_add_test(tvplatform_thread_tests ${TV_ROOT}/tvplatform/tests/tv_thread_tests.cpp)
tvplatform_add_test(tvplatform_timer_tests ${TV_ROOT}/tvplatform/tests/tv_timer_tests.cpp)
tvplatform_add_test(tvplatform_bits_tests ${TV_ROOT}/tvplatform/tests/tv_bits_tests.cpp)
