# Connection cost: daemon memory per idle relayed connection, set-up rate
# against socat, memory after the connections close.
#   cmake --build <build> --target bench_conn     (use a Release build)
if(TARGET quibio-gateway)
  add_executable(conn_bench ${CMAKE_CURRENT_SOURCE_DIR}/conn_bench.cpp)
  target_compile_definitions(conn_bench PRIVATE QUIBIO_GATEWAY_PATH="$<TARGET_FILE:quibio-gateway>")
  target_link_libraries(conn_bench PRIVATE Threads::Threads)
  add_dependencies(conn_bench quibio-gateway)
  add_custom_target(bench_conn COMMAND conn_bench DEPENDS conn_bench USES_TERMINAL)
endif()
