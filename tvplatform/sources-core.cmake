# Core runtime modules of the platform library (strings, errors, log, time,
# threads, timer wheel, bits) and their tests. Included by
# tvplatform/CMakeLists.txt into the one target.
list(APPEND TVPLATFORM_SOURCES
  ${TV_ROOT}/tvplatform/src/tvstring.cpp
  ${TV_ROOT}/tvplatform/src/tverrno.cpp
  ${TV_ROOT}/tvconstants/src/quib_errno.cpp
)
