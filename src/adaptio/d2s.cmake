# The datagram adapter (adaptio::d2s): sources of the adaptio library and its
# tests. Included by this folder's CMakeLists.txt before the library is made.
list(APPEND ADAPTIO_D2S_SOURCES
  quibio/adaptio/d2s/framing.cpp
  quibio/adaptio/d2s/partial_datagram_tracker.cpp)

if(QUIBIO_BUILD_TESTS)
  quibio_add_gtest(adaptio_d2s_framing_tests
    SOURCES tests/d2s_framing_tests.cpp
    LIBS adaptio)
  quibio_add_gtest(adaptio_d2s_socket_tests
    SOURCES tests/d2s_socket_tests.cpp
    LIBS adaptio
    TIMEOUT 120)
  quibio_add_gtest(adaptio_d2s_acceptor_tests
    SOURCES tests/d2s_acceptor_tests.cpp
    LIBS adaptio
    TIMEOUT 120)
  quibio_add_gtest(adaptio_d2s_session_tests
    SOURCES tests/d2s_session_tests.cpp
    LIBS adaptio quibio_test_headers
    TIMEOUT 120)
  # The daemon as a black box on UDP bridges, with real UDP and TCP peers.
  quibio_add_gtest(adaptio_d2s_bridge_blackbox_tests
    SOURCES tests/d2s_bridge_blackbox_tests.cpp
    LIBS adaptio quibio_test_support fmt::fmt
    LABELS bridges
    TIMEOUT 120)
endif()
