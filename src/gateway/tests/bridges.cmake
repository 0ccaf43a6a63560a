# Bridges, lanes and the HTTP CONNECT exchange over loopback sockets.
quibio_add_gtest(gateway_bridges_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/bridges_lane_tests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/bridges_proxy_tests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/bridges_registry_tests.cpp
  LIBS quibio_gateway quibio_test_support
  LABELS bridges
  TIMEOUT 120)

# The daemon as a black box with real peers (curl, openssl s_client/s_server).
quibio_add_gtest(gateway_bridges_blackbox_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bridges_blackbox_tests.cpp
  LIBS quibio_gateway quibio_test_support
  LABELS bridges
  TIMEOUT 120)
