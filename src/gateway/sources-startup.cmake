list(APPEND GATEWAY_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/quibio/gateway/placeholder.cpp)
