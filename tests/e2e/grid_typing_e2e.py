#!/usr/bin/env python3
"""Typing into a cell of the real program a value the field cannot take: a
letter in a number, an impossible date. The error box shows once, the cell
keeps the typed text, the record does not move and the table file keeps its
bytes; Escape then gives the stored value back. Usage: grid_typing_e2e.py BINARY"""

import os
import shutil
import subprocess
import sys
import time

from e2e_lib import check, run

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "typed.dbf")
NAME_CELL = (40, 65)  # the NAME cell of the first row; QTY and BORN follow it


def ogr_dump(s):
    return subprocess.run(["ogrinfo", "-q", "-al", os.path.join(s.dir, "TEST.dbf")],
                          capture_output=True, text=True).stdout


def editor_text(s):
    """The text of the cell editor, which has the focus back: select all, copy."""
    s.x("xdotool", "windowactivate", "--sync", s.window)
    time.sleep(0.3)
    return s.copy("ctrl+a", "ctrl+c")


def test_a_bad_value_stays_in_the_cell_and_stops_the_move_or_post(new_session):
    s = new_session()
    shutil.copy(FIXTURE, os.path.join(s.dir, "TEST.dbf"))
    os.remove(os.path.join(s.dir, "TEST.cpg"))
    before = ogr_dump(s)
    check("QTY (Integer) = 12" in before, "fixture read by ogrinfo: %r" % before[:400])
    s.start()
    s.wait_tiles("red.bmp", "blue.jpg")
    cases = [  # tabs from NAME, typed text, the navigator button, the error's words
        (1, "12x", "next", "Not a valid number"),
        (2, "2001-02-30", "post", "Not a valid date"),
    ]
    for tabs, typed, button, words in cases:
        s.click(*NAME_CELL)
        s.key(*["Tab"] * tabs)
        s.type(typed)
        s.nav(button)
        text = s.error_box_text()
        check(words in text, "error box says %r" % text)
        check(not s.windows("^picturetable$"), "a second error box")
        check(editor_text(s) == typed, "the cell editor holds %r" % s.clipboard())
        check(ogr_dump(s) == before, "the table file changed:\n%s" % ogr_dump(s))
        # Escape drops the typing, Escape again the edit; the next record is
        # then the second, so the failed command had not moved.
        s.key("Escape")
        s.key("Escape")
        s.nav("next")
        s.wait_tiles("green.JPG", "orange.wmf")
        s.nav("first")
        s.wait_tiles("red.bmp", "blue.jpg")
    check(ogr_dump(s) == before, "the table file changed after Escape")
    check(s.app.poll() is None, "the program ended")


if __name__ == "__main__":
    run([test_a_bad_value_stays_in_the_cell_and_stops_the_move_or_post], sys.argv[1])
