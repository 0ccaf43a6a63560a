# Rate-control simulator: prints the default module's figures on a simulated
# 100 Mbit/s, 50 ms bottleneck against a Reno-style baseline in the same run,
# and on the gateway's paths (20 Mbit/s to 1 Gbit/s, one-BDP queues, random
# loss) with the built-in target.
#   cmake --build <build> --target bench_rate
add_executable(rate_sim ${CMAKE_CURRENT_SOURCE_DIR}/rate_sim.cpp)
target_link_libraries(rate_sim PRIVATE quibrc)
add_custom_target(bench_rate COMMAND rate_sim DEPENDS rate_sim USES_TERMINAL)
