# The metafile player: loading, and playing each fixture into a 137 x 129 tile.
add_executable(bench_metafile ${CMAKE_CURRENT_LIST_DIR}/metafile_bench.cpp)
target_link_libraries(bench_metafile PRIVATE pt_graphics benchmark::benchmark Qt6::Gui)
target_compile_definitions(bench_metafile PRIVATE PT_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures")
