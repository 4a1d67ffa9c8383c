# The metafile player, one target per format (seeds: corpus/wmf, corpus/emf).
pt_add_fuzzer(wmf_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/wmf_fuzz.cpp)
target_link_libraries(wmf_fuzz PRIVATE pt_graphics)
pt_add_fuzzer(emf_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/emf_fuzz.cpp)
target_link_libraries(emf_fuzz PRIVATE pt_graphics)
