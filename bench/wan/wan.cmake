# WAN benchmark: quib against iperf3 TCP (CUBIC, BBR) on a path emulated by
# our own impairment relay between network namespaces. Needs root.
#   cmake --build <build> --target bench_wan      (use a Release build)
add_executable(impair_relay ${CMAKE_CURRENT_SOURCE_DIR}/wan/impair_relay.cpp)
target_link_libraries(impair_relay PRIVATE Threads::Threads)
add_executable(wan_quib ${CMAKE_CURRENT_SOURCE_DIR}/wan/wan_quib.cpp)
target_link_libraries(wan_quib PRIVATE quibio_sdk Threads::Threads)
# --vlink reads the library's virtual-link record.
target_include_directories(wan_quib PRIVATE ${PROJECT_SOURCE_DIR}/sdk/src)
add_custom_target(bench_wan
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/wan/run-wan-bench --bin $<TARGET_FILE_DIR:wan_quib>
  DEPENDS impair_relay wan_quib USES_TERMINAL)
