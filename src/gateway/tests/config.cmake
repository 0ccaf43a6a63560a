# Tests of the bridge and admin configuration, TLS contexts and digests.
quibio_add_gtest(gateway_config_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/config_bridge_tests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/config_ports_tests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/config_admin_tests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/config_tls_tests.cpp
  LIBS quibio_gateway
  LABELS unit
  TIMEOUT 60)
