# The dBASE header and record parser.
pt_add_fuzzer(dbf_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/dbf_fuzz.cpp)
target_link_libraries(dbf_fuzz PRIVATE pt_dbf)
