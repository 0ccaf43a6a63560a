# Codec, identifier, socket, basics and crypto modules of the platform library,
# and their tests. Included by tvplatform/CMakeLists.txt into the one target.
list(APPEND TVPLATFORM_SOURCES
  ${TV_ROOT}/tvplatform/src/tvhash.cpp
)

quibio_add_gtest(tvplatform_hash_tests
  SOURCES ${TV_ROOT}/tvplatform/tests/tv_hash_tests.cpp
  LIBS tvplatform LABELS unit TIMEOUT 60)
