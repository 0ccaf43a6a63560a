# Start-up: command line, configuration loading, logging and FIPS set-up,
# configuration errors, the version and the event-loop threads.
list(APPEND GATEWAY_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/quibio/gateway/config_errors.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/quibio/gateway/gateway.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/quibio/gateway/gateway_main.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/quibio/gateway/load_config.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/quibio/gateway/logging_config.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/quibio/gateway/toml_file.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/quibio/gateway/version.cpp)
