# Start-up: configuration errors, configuration and logging-file loading
# (unit tests) and the daemon's command line and run (black-box tests).
quibio_add_gtest(gateway_startup_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/startup_config_errors_tests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/startup_load_config_tests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/startup_logging_config_tests.cpp
  LIBS quibio_gateway)

quibio_add_gtest(gateway_startup_blackbox_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup_blackbox_tests.cpp
  LIBS quibio_test_support fmt::fmt
  TIMEOUT 120)
if(TARGET gateway_startup_blackbox_tests)
  target_compile_definitions(gateway_startup_blackbox_tests PRIVATE
    QUIBIO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
