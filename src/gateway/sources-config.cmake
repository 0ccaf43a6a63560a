# Configuration of bridges and of the admin server, TLS contexts of bridge
# ends, password digests.
list(APPEND GATEWAY_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/quibio/gateway/admin_config.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/quibio/gateway/bridge_config_checks.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/quibio/gateway/bridge_config_loader.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/quibio/gateway/password_digest.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/quibio/gateway/ports.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/quibio/gateway/tls_context.cpp)
