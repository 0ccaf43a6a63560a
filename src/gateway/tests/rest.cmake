# Tests of the REST administration API.
quibio_add_gtest(gateway_rest_model_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rest_model_tests.cpp
  LIBS quibio_gateway quibio_test_support
  LABELS unit
  TIMEOUT 60)

# The server in process, on loopback, driven by curl.
quibio_add_gtest(gateway_rest_server_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rest_server_tests.cpp
  LIBS quibio_gateway quibio_test_support
  LABELS blackbox
  TIMEOUT 120)

# The daemon with an [admin] table, as a black box.
quibio_add_gtest(gateway_rest_blackbox_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rest_blackbox_tests.cpp
  LIBS quibio_gateway quibio_test_support fmt::fmt
  LABELS blackbox
  TIMEOUT 120)
