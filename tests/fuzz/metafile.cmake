# The metafile player, one target per format. Seeds and every crash found
# live in corpus/wmf and corpus/emf (replayed by metafile_tests). To run:
#   cd <build-fuzz>/tests/fuzz && mkdir -p work && cp <src>/tests/fuzz/corpus/emf/* work/
#   LSAN_OPTIONS=suppressions=<src>/tests/fuzz/wmf_emf_lsan.supp QT_QPA_PLATFORM=offscreen \
#     nice ./emf_fuzz -max_total_time=600 -timeout=10 -rss_limit_mb=2048 work
# and to minimise the corpus back into the source tree:
#   ./emf_fuzz -merge=1 <src>/tests/fuzz/corpus/emf-new work
pt_add_fuzzer(wmf_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/metafile_fuzz.cpp)
target_compile_definitions(wmf_fuzz PRIVATE PT_FUZZ_ENHANCED=0)
target_link_libraries(wmf_fuzz PRIVATE pt_graphics)
pt_add_fuzzer(emf_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/metafile_fuzz.cpp)
target_compile_definitions(emf_fuzz PRIVATE PT_FUZZ_ENHANCED=1)
target_link_libraries(emf_fuzz PRIVATE pt_graphics)
