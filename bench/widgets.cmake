# The picture viewer: a 12 MP JPEG fitted, against one libjpeg decode; a
# 100 MP JPEG's peak memory.
add_executable(bench_viewer ${CMAKE_CURRENT_LIST_DIR}/widgets_viewer_bench.cpp)
target_link_libraries(bench_viewer PRIVATE pt_widgets JPEG::JPEG)
target_compile_definitions(bench_viewer PRIVATE PT_BENCH_DIR="${CMAKE_CURRENT_BINARY_DIR}")
