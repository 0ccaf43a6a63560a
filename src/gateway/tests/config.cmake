# Tests of the bridge and admin configuration, TLS contexts and digests.
quibio_add_gtest(gateway_config_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/config_bridge_tests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/config_ports_tests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/config_admin_tests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/config_tls_tests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/config_digest_tests.cpp
  LIBS quibio_gateway
  LABELS unit
  TIMEOUT 60)

# The daemon run as a black box on configuration files.
quibio_add_gtest(gateway_config_blackbox_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_blackbox_tests.cpp
  LIBS quibio_test_support fmt::fmt
  LABELS blackbox
  TIMEOUT 120)
if(TARGET gateway_config_blackbox_tests)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  target_compile_definitions(gateway_config_blackbox_tests PRIVATE
    CONFIG_TESTS_DIR="${CMAKE_CURRENT_LIST_DIR}" PYTHON3="${Python3_EXECUTABLE}")
endif()
