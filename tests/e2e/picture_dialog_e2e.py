#!/usr/bin/env python3
"""Picture assignment and the display toggle, on the real program: the
picture dialog typed into and clicked, its preview, Cancel, the table file
read back by ogrinfo. Usage: picture_dialog_e2e.py BINARY"""

import os
import shutil
import subprocess
import sys
import time

from e2e_lib import PATIENCE, check, nearest, run

# Client coordinates inside the picture dialog (Qt's own file dialog with
# our preview panel on its right).
ROW0 = (150, 70)        # the first file of the list
ROW_HEIGHT = 18
PREVIEW = (537, 220)    # the middle of the preview box


def table(session):
    """Every record of TEST.dbf as a dict, read by GDAL's ogrinfo."""
    out = subprocess.run(["ogrinfo", "-q", "-al", os.path.join(session.dir, "TEST.dbf")],
                         capture_output=True, text=True).stdout
    records = []
    for chunk in out.split("OGRFeature(TEST):")[1:]:
        rec = {}
        for line in chunk.splitlines()[1:]:
            if "=" in line:
                key, value = line.split("=", 1)
                rec[key.split("(")[0].strip()] = value.strip()
        records.append(rec)
    return records


def pick_typed(s, button, path):
    s.button(button)
    s.dialog()
    s.type(path)
    s.key("Return")
    time.sleep(0.5)


def preview_colour(s, dialog, want=None, timeout=PATIENCE):
    """The colour in the middle of the preview box (waiting up to `timeout` for `want`)."""
    x, y, _, _ = s.window_origin(dialog)
    end = time.time() + timeout
    while True:
        img = s.root_image()
        bg = img.median(x + 620 - 30, y + 390 - 30, 10, 10)
        got = nearest(img.median(x + PREVIEW[0] - 10, y + PREVIEW[1] - 10, 20, 20), bg)
        if want is None or got == want or time.time() > end:
            return got
        time.sleep(0.2)


def test_open_picture_typed_from_another_folder(new_session):
    s = new_session()
    os.mkdir(os.path.join(s.dir, "other"))
    shutil.copy(os.path.join(s.dir, "magenta.jpeg"), os.path.join(s.dir, "other", "pick.jpg"))
    s.start()
    s.wait_tiles("red.bmp", "blue.jpg")
    pick_typed(s, "Open Picture", os.path.join(s.dir, "other", "pick.jpg"))
    s.wait_colours("magenta", "blank")  # blue.jpg does not lie in the new folder
    rec = table(s)[0]
    check(rec.get("PICT1") == "pick.jpg", "PICT1 holds %r" % rec.get("PICT1"))
    check(rec.get("PICT2") == "blue.jpg", "PICT2 holds %r" % rec.get("PICT2"))
    check(s.edit_text() == os.path.join(s.dir, "other"), "edit box: %r" % s.edit_text())


def test_open_picture_2_by_clicking_with_preview(new_session):
    s = new_session()
    s.start()
    s.wait_tiles("red.bmp", "blue.jpg")
    s.button("Open Picture 2")
    d = s.dialog()
    x, y, _, _ = s.window_origin(d)
    check(preview_colour(s, d) == "blank", "preview before a pick: %s" % preview_colour(s, d))
    # blue.jpg, green.JPG, magenta.jpeg, orange.wmf, purple.emf, red.bmp, yellow.ico
    for row, colour in [(0, "blue"), (5, "red"), (3, "orange"), (4, "purple"), (6, "yellow")]:
        s.click_abs(x + ROW0[0], y + ROW0[1] + ROW_HEIGHT * row)
        got = preview_colour(s, d, colour)
        check(got == colour, "preview of row %d shows %s, expected %s" % (row, got, colour))
    s.key("Return")  # yellow.ico is selected
    s.wait_tiles("red.bmp", "yellow.ico")
    rec = table(s)[0]
    check(rec.get("PICT2") == "yellow.ico" and rec.get("PICT1") == "red.bmp", "record: %s" % rec)


def test_a_file_in_the_root_folder_gives_the_folder_slash(new_session):
    if os.geteuid() != 0:
        print("  (skipped: writing a picture into / needs root)")
        return
    s = new_session()
    name = "pt_e2e_%d.jpg" % os.getpid()
    root_file = os.path.join("/", name)
    shutil.copy(os.path.join(s.dir, "blue.jpg"), root_file)
    try:
        s.start()
        s.wait_tiles("red.bmp", "blue.jpg")
        pick_typed(s, "Open Picture", root_file)
        s.wait_colours("blue", "blank")  # blue.jpg (PICT2) does not lie in /
        check(s.edit_text() == "/", "edit box: %r" % s.edit_text())
        check(table(s)[0].get("PICT1") == name, "record: %s" % table(s)[0])
    finally:
        os.remove(root_file)


def test_cancel_changes_nothing(new_session):
    s = new_session()
    s.start()
    s.wait_tiles("red.bmp", "blue.jpg")
    before = table(s)
    s.button("Open Picture")
    s.dialog()
    s.type(os.path.join(s.dir, "green.JPG"))
    s.key("Escape")  # closes the name completion's list
    if s.windows("^Open$"):
        s.key("Escape")  # and this the dialog
    end = time.time() + PATIENCE
    while s.windows("^Open$"):
        check(time.time() < end, "the dialog is still open")
        time.sleep(0.2)
    s.wait_tiles("red.bmp", "blue.jpg")
    check(table(s) == before, "the table changed")
    check(s.edit_text() == s.dir, "edit box: %r" % s.edit_text())


def test_show_picture_blanks_every_tile_and_a_second_click_brings_them_back(new_session):
    s = new_session()
    s.start()
    s.wait_tiles("red.bmp", "blue.jpg")
    s.button("Show Picture")
    s.wait_tiles("", "")
    s.nav("next")
    time.sleep(0.5)
    s.wait_tiles("", "")
    s.button("Show Picture")
    s.wait_tiles("green.JPG", "orange.wmf")


def test_a_pick_on_an_empty_table_inserts_one_record(new_session):
    s = new_session()
    os.remove(os.path.join(s.dir, "TEST.dbf"))
    with open(os.path.join(s.dir, "t.csv"), "w") as f:
        f.write("NAME,PICT1,PICT2\n")
    subprocess.run("ogr2ogr -f 'ESRI Shapefile' TEST.dbf t.csv", shell=True, cwd=s.dir, check=True,
                   capture_output=True)
    check(table(s) == [], "the table is not empty")
    s.start()
    pick_typed(s, "Open Picture", os.path.join(s.dir, "blue.jpg"))
    s.wait_tiles("blue.jpg", "")
    recs = table(s)
    check(len(recs) == 1, "records: %s" % recs)
    check(recs[0].get("PICT1") == "blue.jpg", "record: %s" % recs[0])
    check(all(v in ("", "(null)") for k, v in recs[0].items() if k != "PICT1"), "other values: %s" % recs[0])


def test_a_read_only_table_moves_the_folder_then_says_so(new_session):
    s = new_session(user="nobody")
    os.mkdir(os.path.join(s.dir, "other"))
    shutil.copy(os.path.join(s.dir, "green.JPG"), os.path.join(s.dir, "other", "g.JPG"))
    os.chmod(os.path.join(s.dir, "TEST.dbf"), 0o444)
    before = table(s)
    s.start()
    s.wait_tiles("red.bmp", "blue.jpg")
    pick_typed(s, "Open Picture", os.path.join(s.dir, "other", "g.JPG"))
    text = s.error_box_text()
    check(text == "Table1: Cannot modify a read-only dataset.", "message: %r" % text)
    check(s.edit_text() == os.path.join(s.dir, "other"), "edit box: %r" % s.edit_text())
    check(table(s) == before, "the table changed")


def test_a_long_name_is_cut_to_the_field_without_splitting_a_character(new_session):
    s = new_session()
    name = "a" + "\u8a31\u529f\u84cb" * 4 + ".jpg"  # 1 + 36 bytes + 4: the cut falls inside a character
    shutil.copy(os.path.join(s.dir, "blue.jpg"), os.path.join(s.dir, name))
    s.start()
    s.wait_tiles("red.bmp", "blue.jpg")
    s.button("Open Picture")
    d = s.dialog()
    x, y, _, _ = s.window_origin(d)
    s.click_abs(x + ROW0[0], y + ROW0[1])  # the long name sorts first
    s.key("Return")
    s.wait_tiles("", "blue.jpg")  # the cut name names no file
    stored = table(s)[0].get("PICT1")
    check(stored == "a" + "\u8a31\u529f\u84cb" * 3, "stored %r (%d bytes)" % (stored, len(stored.encode())))


if __name__ == "__main__":
    run([test_open_picture_typed_from_another_folder,
         test_open_picture_2_by_clicking_with_preview,
         test_a_file_in_the_root_folder_gives_the_folder_slash,
         test_cancel_changes_nothing,
         test_show_picture_blanks_every_tile_and_a_second_click_brings_them_back,
         test_a_pick_on_an_empty_table_inserts_one_record,
         test_a_read_only_table_moves_the_folder_then_says_so,
         test_a_long_name_is_cut_to_the_field_without_splitting_a_character], sys.argv[1])
