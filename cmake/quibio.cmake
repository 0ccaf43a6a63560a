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

if(QUIBIO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -O1 -g1)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QUIBIO_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -O1 -g -Wno-tsan)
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

# quibio_add_gtest(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# One GoogleTest executable, registered with CTest test by test.
function(quibio_add_gtest name)
  if(NOT QUIBIO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  # An empty LABELS value would vanish from the list and shift the properties.
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    DISCOVERY_TIMEOUT 120
    PROPERTIES ${props})
endfunction()
