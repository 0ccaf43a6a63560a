# Bridges, lanes and the HTTP CONNECT exchange over loopback sockets.
quibio_add_gtest(gateway_bridges_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/bridges_lane_tests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/bridges_proxy_tests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/bridges_registry_tests.cpp
  LIBS quibio_gateway
  TIMEOUT 120)
