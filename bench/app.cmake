# The whole window under load: ten tiles of 4000 x 3000 JPEGs.
add_executable(bench_window ${CMAKE_CURRENT_LIST_DIR}/app_window_bench.cpp)
target_link_libraries(bench_window PRIVATE pt_app)
