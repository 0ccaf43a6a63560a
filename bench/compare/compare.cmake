# The gateway next to HAProxy, nginx (stream), socat and stunnel: connection
# rate, bulk streams, TLS termination, UDP over TCP.
#   bench/compare/run-compare     (installs the relays, builds Release, runs)
if(TARGET quibio-gateway)
  add_executable(compare_bench ${CMAKE_CURRENT_SOURCE_DIR}/compare/compare_bench.cpp)
  target_compile_definitions(compare_bench PRIVATE QUIBIO_GATEWAY_PATH="$<TARGET_FILE:quibio-gateway>")
  target_link_libraries(compare_bench PRIVATE OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
  add_dependencies(compare_bench quibio-gateway)
  add_custom_target(bench_compare COMMAND compare_bench DEPENDS compare_bench USES_TERMINAL)
endif()
