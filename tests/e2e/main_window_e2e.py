#!/usr/bin/env python3
"""The main window as a user meets it: start-up, navigator, grid editing,
a missing table, files changing on disk, closing. Usage: main_window_e2e.py BINARY"""

import os
import shutil
import subprocess
import sys
import time

from e2e_lib import GRID_PICT1_CELL, check, run


def ogr_value(session, record, field):
    out = subprocess.run(["ogrinfo", "-q", "-al", os.path.join(session.dir, "TEST.dbf")],
                         capture_output=True, text=True).stdout
    feature = out.split("OGRFeature(TEST):%d" % record)[1].split("OGRFeature")[0]
    for line in feature.splitlines():
        if line.strip().startswith(field + " "):
            return line.split("=", 1)[1].strip()
    return ""


def test_starts_on_the_first_record_and_follows_the_navigator(new_session):
    s = new_session()
    s.start()
    check(s.frame_position() == (192, 107), "window frame at %s, designed at 192,107" % (s.frame_position(),))
    check(s.client_size == (701, 539), "client area %s" % (s.client_size,))
    s.wait_tiles("red.bmp", "blue.jpg")
    check(s.edit_text() == s.dir, "edit box shows %r" % s.edit_text())
    s.nav("next")
    s.wait_tiles("green.JPG", "orange.wmf")
    s.nav("next")
    s.wait_tiles("purple.emf", "yellow.ico")
    s.nav("next")
    s.wait_tiles("magenta.jpeg", "")  # PICT2 names no file
    s.nav("next")
    s.wait_tiles("", "red.bmp")  # PICT1 blank
    s.nav("first")
    s.wait_tiles("red.bmp", "blue.jpg")


def test_editing_a_pict1_cell_and_posting_changes_the_pict1_tiles(new_session):
    s = new_session()
    s.start()
    s.wait_tiles("red.bmp", "blue.jpg")
    s.click(*GRID_PICT1_CELL)
    s.type("magenta.jpeg")
    s.key("Return")
    s.nav("post")
    s.wait_tiles("magenta.jpeg", "blue.jpg")
    check(ogr_value(s, 0, "PICT1") == "magenta.jpeg", "file holds %r" % ogr_value(s, 0, "PICT1"))
    check(ogr_value(s, 0, "PICT2") == "blue.jpg", "PICT2 changed")


def test_a_missing_table_gives_one_message_then_an_empty_window(new_session):
    s = new_session(table=False)
    s.launch()
    text = s.error_box_text()
    check("TEST.dbf" in text, "message box text: %r" % text)
    s.window = s.wait_window("Thread")
    s.sync_origin()
    time.sleep(1.5)
    check(not s.windows("^picturetable$"), "a second message box")
    s.wait_tiles("", "")
    check(s.edit_text() == s.dir, "edit box shows %r" % s.edit_text())
    s.nav("next")  # disabled: nothing happens, nothing breaks
    check(s.app.poll() is None, "the program ended")


def test_a_picture_replaced_on_disk_shows_without_any_action(new_session):
    s = new_session()
    s.start()
    s.wait_tiles("red.bmp", "blue.jpg")
    shutil.copy(os.path.join(s.dir, "magenta.jpeg"), os.path.join(s.dir, "blue.jpg"))
    t0 = time.time()
    s.wait_tiles("red.bmp", "magenta.jpeg")
    print("  the tiles showed the replaced picture after %.1f s" % (time.time() - t0), flush=True)
    os.remove(os.path.join(s.dir, "red.bmp"))
    s.wait_tiles("", "magenta.jpeg")


def test_closing_during_refresh_ends_within_half_a_second(new_session):
    s = new_session()
    s.start()
    s.wait_tiles("red.bmp", "blue.jpg")
    for _ in range(3):
        s.nav("next")
    s.close_promptly()


if __name__ == "__main__":
    run([test_starts_on_the_first_record_and_follows_the_navigator,
         test_editing_a_pict1_cell_and_posting_changes_the_pict1_tiles,
         test_a_missing_table_gives_one_message_then_an_empty_window,
         test_a_picture_replaced_on_disk_shows_without_any_action,
         test_closing_during_refresh_ends_within_half_a_second], sys.argv[1])
