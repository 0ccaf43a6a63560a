# The REST administration server: routes, authentication, the OAuth2 token
# route, JWT handling and the JSON form of bridges.
find_package(restinio REQUIRED)
list(APPEND GATEWAY_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/quibio/gateway/bridge_json.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/quibio/gateway/rest_api.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/quibio/gateway/rest_auth.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/quibio/gateway/rest_handlers.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/quibio/gateway/rest_jwt.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/quibio/gateway/rest_oauth2.cpp)
# The library target is made after this file is read.
cmake_language(DEFER CALL target_link_libraries quibio_gateway PUBLIC restinio::restinio nlohmann_json::nlohmann_json)
cmake_language(DEFER CALL target_compile_definitions quibio_gateway PUBLIC RESTINIO_USE_BOOST_ASIO)
