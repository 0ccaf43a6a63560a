# Quib session set-up time on loopback: median of 20 connects against 4 UDP
# round trips (measured in the same run) plus 10 ms of timer granularity.
#   cmake --build <build> --target bench_qio_setup     (use a Release build)
add_executable(qio_setup_bench ${CMAKE_CURRENT_SOURCE_DIR}/qio_setup_bench.cpp)
target_link_libraries(qio_setup_bench PRIVATE quibio_sdk Threads::Threads)
add_custom_target(bench_qio_setup COMMAND qio_setup_bench DEPENDS qio_setup_bench USES_TERMINAL)
