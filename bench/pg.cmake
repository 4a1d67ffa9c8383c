# The window on a table of 10,000,000 rows on a PostgreSQL server that the
# benchmark starts itself (tests/support/pg_server.h).
add_executable(bench_pg ${CMAKE_CURRENT_LIST_DIR}/pg_window_bench.cpp)
target_link_libraries(bench_pg PRIVATE pt_app)
target_include_directories(bench_pg PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(bench_pg PRIVATE PT_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

# Finding, filtering and sorting in the PostgreSQL engine on 10,000,000 rows,
# through the engine directly.
add_executable(bench_pg_view ${CMAKE_CURRENT_LIST_DIR}/pg_view_bench.cpp)
target_link_libraries(bench_pg_view PRIVATE pt_data_pg pt_data pt_core)
target_include_directories(bench_pg_view PRIVATE ${CMAKE_SOURCE_DIR}/tests)
