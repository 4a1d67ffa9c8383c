# The data layer over a 1,000,000-record table: open, First/Next to the end
# reading two fields, random moves; next to ogr2ogr -f CSV of the same file.
add_executable(bench_data ${CMAKE_CURRENT_LIST_DIR}/data_bench.cpp)
target_link_libraries(bench_data PRIVATE pt_data)

# Finding, filtering and sorting in the dBASE engine on the same table, beside
# GNU sort of the sorted column.
add_executable(bench_dbf_view ${CMAKE_CURRENT_LIST_DIR}/dbf_view_bench.cpp)
target_link_libraries(bench_dbf_view PRIVATE pt_data)
