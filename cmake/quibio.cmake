# Shared build settings: compiler cache, warnings, sanitizers, dependencies
# and the test helper every library's tests/ folder uses.

find_program(QUIBIO_CCACHE ccache)
if(QUIBIO_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${QUIBIO_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QUIBIO_CCACHE})
endif()

add_compile_options(-Wall -Wextra)
# CI (scripts/run-tests) builds with warnings as errors.
if(QUIBIO_WERROR)
  add_compile_options(-Werror)
endif()
add_compile_definitions(_GNU_SOURCE)
# Backtraces name the executable's own functions through dladdr.
add_link_options(-rdynamic)
# lld links the sanitizer builds' test executables several times faster than
# GNU ld; the link steps are much of a cold build's serial tail.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld QUIBIO_HAVE_LLD)
if(QUIBIO_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

if(QUIBIO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -O1 -g1)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QUIBIO_TSAN)
  # Line tables are all a race report needs; full debug info (variable
  # tracking) is slower to compile.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -O1 -g1 -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()
# libFuzzer build (clang): coverage for the fuzzer on everything; the fuzz
# targets link the fuzzer's main (fuzz/CMakeLists.txt). clang 14's function
# check fails to assemble the Asio-heavy gateway units ("Cannot represent a
# difference across sections"), so that one check is off.
if(QUIBIO_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                      -fno-sanitize-recover=undefined -fno-omit-frame-pointer -O1 -g)
  add_link_options(-fsanitize=address,undefined)
endif()

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS system context coroutine)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CLI11 REQUIRED)
find_package(prometheus-cpp REQUIRED)
find_package(cpptoml REQUIRED)
find_package(restinio REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)

# quibio_add_gtest(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>]
#                  [TIMEOUT s] [COST s])
# One GoogleTest executable, registered with CTest test by test.
function(quibio_add_gtest name)
  if(NOT QUIBIO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "SERIAL" "TIMEOUT;COST" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  # Test code is drivers and fixtures around the libraries (which keep -O1);
  # under the sanitizers -O1 made it the bulk of the build's compile time.
  if(QUIBIO_SANITIZE)
    target_compile_options(${name} PRIVATE -O0)
  endif()
  # An empty LABELS value would vanish from the list and shift the properties.
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  # COST: seconds one of its tests may take. A cold run has no timing
  # history, so without it the longest tests would start last.
  if(T_COST)
    list(APPEND props COST ${T_COST})
  endif()
  # SERIAL: its tests run alone, for rates they measure against the path's
  # (a loaded machine, not the code, would make them miss).
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    DISCOVERY_TIMEOUT 120
    PROPERTIES ${props})
endfunction()

# quibio_unity_build(<target> [BATCH n] [SKIP <sources...>]): compiles the
# target's sources n to a translation unit (default 4), so the Asio, Beast and
# spdlog code they share is parsed and generated once per batch. SKIP names
# sources whose file-local names clash with another's; they build alone.
function(quibio_unity_build target)
  if(NOT TARGET ${target})
    return()
  endif()
  cmake_parse_arguments(U "" "BATCH" "SKIP" ${ARGN})
  if(NOT U_BATCH)
    set(U_BATCH 4)
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${U_BATCH})
  if(U_SKIP)
    set_source_files_properties(${U_SKIP} TARGET_DIRECTORY ${target}
      PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()
