# Bridge metrics. The module is compiled into its test directly so the test
# does not wait on the rest of the gateway library; the relay case uses the
# session tests' loopback lane.
quibio_add_gtest(gateway_metrics_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bridge_metrics_tests.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/../quibio/gateway/bridge_metrics.cpp
  LIBS adaptio prometheus-cpp::core quibio_test_headers
  TIMEOUT 60)
if(TARGET gateway_metrics_tests)
  target_include_directories(gateway_metrics_tests PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/.. ${CMAKE_CURRENT_SOURCE_DIR}/../../adaptio/tests)
endif()
