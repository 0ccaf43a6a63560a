# Bridges, lanes, the HTTP CONNECT exchange and the bridge registry.
list(APPEND GATEWAY_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/quibio/gateway/bridge.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/quibio/gateway/bridge_factory.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/quibio/gateway/http_proxy.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/quibio/gateway/self_forward.cpp)
