# Bridge metrics: the Prometheus registry and the per-bridge series.
list(APPEND GATEWAY_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/quibio/gateway/bridge_metrics.cpp)
