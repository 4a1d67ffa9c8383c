add_executable(bench_handover ${CMAKE_CURRENT_LIST_DIR}/core_handover_bench.cpp)
target_link_libraries(bench_handover PRIVATE pt_core)
