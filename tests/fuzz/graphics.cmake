# Bitmaps, icons and JPEG headers (seeds: corpus/bmp, corpus/ico, corpus/jpeg).
pt_add_fuzzer(jpeg_header_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/jpeg_header_fuzz.cpp)
target_link_libraries(jpeg_header_fuzz PRIVATE pt_graphics)
pt_add_fuzzer(bmp_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/bmp_fuzz.cpp)
target_link_libraries(bmp_fuzz PRIVATE pt_graphics)
pt_add_fuzzer(ico_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/ico_fuzz.cpp)
target_link_libraries(ico_fuzz PRIVATE pt_graphics)
