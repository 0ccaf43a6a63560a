# Codec, identifier, socket, basics and crypto modules of the platform library,
# and their tests. Included by tvplatform/CMakeLists.txt into the one target.
list(APPEND TVPLATFORM_SOURCES
  ${TV_ROOT}/tvplatform/src/tvhash.cpp
  ${TV_ROOT}/tvplatform/src/tvuuid.cpp
  ${TV_ROOT}/tvplatform/src/tvutf8.cpp
  ${TV_ROOT}/tvplatform/src/tvtlv.cpp
  ${TV_ROOT}/tvplatform/src/tvplatform.cpp
  ${TV_ROOT}/tvplatform/src/tvsocket.cpp
  ${TV_ROOT}/tvcrypto/src/tvcrypto.cpp
)

quibio_add_gtest(tvplatform_hash_tests
  SOURCES ${TV_ROOT}/tvplatform/tests/tv_hash_tests.cpp
  LIBS tvplatform LABELS unit TIMEOUT 60)
quibio_add_gtest(tvplatform_uuid_tests
  SOURCES ${TV_ROOT}/tvplatform/tests/tv_uuid_tests.cpp
  LIBS tvplatform LABELS unit TIMEOUT 60)
quibio_add_gtest(tvcrypto_tests
  SOURCES ${TV_ROOT}/tvcrypto/tests/tvcrypto_tests.cpp
  LIBS tvplatform LABELS unit TIMEOUT 120)
quibio_add_gtest(tvplatform_tlv_tests
  SOURCES ${TV_ROOT}/tvplatform/tests/tv_tlv_tests.cpp
  LIBS tvplatform LABELS unit TIMEOUT 60)
quibio_add_gtest(tvplatform_basics_tests
  SOURCES ${TV_ROOT}/tvplatform/tests/tv_basics_tests.cpp
  LIBS tvplatform LABELS unit TIMEOUT 60)
quibio_add_gtest(tvplatform_sock_tests
  SOURCES ${TV_ROOT}/tvplatform/tests/tv_sock_tests.cpp
  LIBS tvplatform LABELS unit TIMEOUT 60)
