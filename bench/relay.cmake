# Relay throughput: one loopback TCP stream direct, through socat and through
# a TCP-to-TCP bridge of the daemon, with the ratios to direct.
#   cmake --build <build> --target bench_relay     (use a Release build)
if(TARGET quibio-gateway)
  add_executable(relay_bench ${CMAKE_CURRENT_SOURCE_DIR}/relay_bench.cpp)
  target_compile_definitions(relay_bench PRIVATE QUIBIO_GATEWAY_PATH="$<TARGET_FILE:quibio-gateway>")
  target_link_libraries(relay_bench PRIVATE Threads::Threads)
  add_dependencies(relay_bench quibio-gateway)
  add_custom_target(bench_relay COMMAND relay_bench DEPENDS relay_bench USES_TERMINAL)
endif()
