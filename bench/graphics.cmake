# Pictures: a 4000 x 3000 JPEG into a tile, against djpeg and QImageReader.
add_executable(bench_graphics ${CMAKE_CURRENT_LIST_DIR}/graphics_jpeg_bench.cpp)
target_link_libraries(bench_graphics PRIVATE pt_graphics)
target_compile_definitions(bench_graphics PRIVATE PT_BENCH_DIR="${CMAKE_CURRENT_BINARY_DIR}")
