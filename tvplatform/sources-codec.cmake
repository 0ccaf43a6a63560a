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

tvplatform_add_test(tvplatform_hash_tests ${TV_ROOT}/tvplatform/tests/tv_hash_tests.cpp)
tvplatform_add_test(tvplatform_uuid_tests ${TV_ROOT}/tvplatform/tests/tv_uuid_tests.cpp)
tvplatform_add_test(tvcrypto_tests ${TV_ROOT}/tvcrypto/tests/tvcrypto_tests.cpp TIMEOUT 120)
tvplatform_add_test(tvplatform_tlv_tests ${TV_ROOT}/tvplatform/tests/tv_tlv_tests.cpp)
tvplatform_add_test(tvplatform_basics_tests ${TV_ROOT}/tvplatform/tests/tv_basics_tests.cpp)
tvplatform_add_test(tvplatform_sock_tests ${TV_ROOT}/tvplatform/tests/tv_sock_tests.cpp)
