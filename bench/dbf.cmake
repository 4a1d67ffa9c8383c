# The dBASE engine: open, full scan and random reads on a generated table of
# 1,000,000 records, and the same scan by ogr2ogr for comparison.
add_executable(bench_dbf ${CMAKE_CURRENT_LIST_DIR}/dbf_bench.cpp)
target_link_libraries(bench_dbf PRIVATE pt_dbf benchmark::benchmark)
