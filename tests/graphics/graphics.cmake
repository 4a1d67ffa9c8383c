# Container, registry, bitmaps, icons and JPEG; the fuzz corpora replayed.
pt_add_test(NAME graphics_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/graphics_picture_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/graphics_render_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/graphics_damage_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/graphics_jpeg_test.cpp
  LIBS pt_graphics LABELS graphics QT)
