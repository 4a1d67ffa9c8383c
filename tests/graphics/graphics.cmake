# Container, registry, bitmaps, icons and JPEG; the fuzz corpora replayed
# through the fuzz targets' entry functions.
pt_add_test(NAME graphics_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/graphics_picture_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/graphics_render_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/graphics_damage_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/graphics_jpeg_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/graphics_corpus_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/graphics_filewatch_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/graphics_orientation_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/fuzz/jpeg_header_fuzz.cpp
    ${CMAKE_SOURCE_DIR}/tests/fuzz/bmp_fuzz.cpp
    ${CMAKE_SOURCE_DIR}/tests/fuzz/ico_fuzz.cpp
  LIBS pt_graphics LABELS graphics QT)
target_compile_definitions(graphics_tests PRIVATE PT_FUZZ_NO_ENTRY)
