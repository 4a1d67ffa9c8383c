# The metafile player: fixtures against inkscape's renderings, header facts,
# damaged files, and the fuzz corpora replayed.
pt_add_test(NAME metafile_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/metafile_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/metafile_damage_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/metafile_testbed_test.cpp
  LIBS pt_graphics LABELS graphics QT)
# EMF+ records: libuemf-written files against LibreOffice's renderings.
pt_add_test(NAME metafile_emfplus_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/metafile_emfplus_test.cpp
  LIBS pt_graphics LABELS graphics QT)
