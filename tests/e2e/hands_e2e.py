#!/usr/bin/env python3
"""The tiles by hand on the real program, with real X drags: a tile dragged
onto another; from another program (pt_drag_source), a drop refused, a photo
dropped on a tile, a table dropped on the window; a double-click that opens the viewer, 1:1, a record
move the viewer follows, Escape. Usage: hands_e2e.py BINARY DRAG_SOURCE"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

from e2e_lib import PATIENCE, TILES, check, run

DRAG_SOURCE = sys.argv[2] if len(sys.argv) > 2 else None
VIEWER_BACKGROUND = (0x30, 0x30, 0x30)


def records(table):
    """The table's records as dbview prints them, fields joined by '|'."""
    out = subprocess.run(["dbview", "-b", "-t", "-d", "|", table], capture_output=True, text=True).stdout
    return [line.rstrip("|") for line in out.splitlines() if line.strip()]


class Dragger:
    """pt_drag_source on the session's display, offering `files`."""

    def __init__(self, s, files, at=(900, 60)):
        self.s = s
        self.proc = subprocess.Popen([DRAG_SOURCE] + files, env=s.env, stdout=subprocess.PIPE, text=True,
                                     stderr=subprocess.DEVNULL)
        s.procs.append(self.proc)
        self.window = s.wait_window("^drag source$")
        s.x("xdotool", "windowmove", "--sync", self.window, str(at[0]), str(at[1]))
        time.sleep(0.3)
        self.origin = s.window_origin(self.window)

    def drag_to(self, x, y):
        """Presses on the source, moves in steps to the screen point (x, y), releases there;
        returns what the source heard: "accepted" or "refused". The target
        fetches the dragged data after the drop, on its own time: the source
        stays until close(), once the drop's effect has been seen."""
        sx, sy = self.origin[0] + 40, self.origin[1] + 40
        self.s.x("xdotool", "mousemove", str(sx), str(sy))
        time.sleep(0.1)
        self.s.x("xdotool", "mousedown", "1")
        time.sleep(0.2)
        for k in range(1, 13):
            self.s.x("xdotool", "mousemove", str(sx + (x - sx) * k // 12), str(sy + (y - sy) * k // 12))
            time.sleep(0.05)
        time.sleep(0.3)
        self.s.x("xdotool", "mouseup", "1")
        return self.proc.stdout.readline().strip()

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=PATIENCE)


def tile_centre(s, n):
    tx, ty = TILES[n - 1]
    return s.origin[0] + tx + 68, s.origin[1] + ty + 64


def wait_title(s, prefix, timeout=PATIENCE):
    end = time.time() + timeout
    while time.time() < end:
        for w in s.windows(""):
            name = s.x("xdotool", "getwindowname", w).strip()
            if name.startswith(prefix):
                return w, name
        time.sleep(0.1)
    raise AssertionError("no window titled %r..." % prefix)


def viewer_corner(s, viewer, want):
    """The colour of the viewer's top-left corner, once `want(colour)` holds
    (the viewer paints on its own time)."""
    x, y, w, h = s.window_origin(viewer)
    end = time.time() + PATIENCE
    while True:
        corner = s.root_image().pixel(x + 5, y + 5)
        if want(corner) or time.time() > end:
            return corner
        time.sleep(0.2)


def test_drops_and_the_viewer(new_session):
    s = new_session()
    elsewhere = tempfile.mkdtemp(prefix="pt_e2e_elsewhere_", dir=s.dir)
    # A 1600 x 1200 yellow photo made by ImageMagick, with the sample's
    # orange.wmf beside it.
    subprocess.run(["convert", "-size", "1600x1200", "xc:#ffff00", os.path.join(elsewhere, "photo.jpg")], check=True)
    shutil.copy(os.path.join(s.dir, "orange.wmf"), elsewhere)
    with open(os.path.join(elsewhere, "notes.txt"), "w") as f:
        f.write("not a picture")
    s.start()
    s.wait_tiles("red.bmp", "blue.jpg")
    table = os.path.join(s.dir, "TEST.dbf")

    # A tile dragged out gives its file's URL: dropped on a tile of the
    # other field, it goes there.
    x1, y1 = tile_centre(s, 1)
    x2, y2 = tile_centre(s, 2)
    s.x("xdotool", "mousemove", str(x1), str(y1))
    s.x("xdotool", "mousedown", "1")
    time.sleep(0.2)
    for k in range(1, 11):
        s.x("xdotool", "mousemove", str(x1 + (x2 - x1) * k // 10), str(y1))
        time.sleep(0.05)
    time.sleep(0.3)
    s.x("xdotool", "mouseup", "1")
    s.wait_colours("red", "red")
    check(records(table)[0] == "Red and blue|red.bmp|red.bmp", "stored %s" % records(table)[0])

    # A file the picture dialog would not list: refused, nothing written.
    before = records(table)
    dragger = Dragger(s, [os.path.join(elsewhere, "notes.txt")])
    answer = dragger.drag_to(*tile_centre(s, 2))
    dragger.close()
    check(answer == "refused", "a text file's drop was %r" % answer)
    check(records(table) == before, "a refused drop wrote %s" % records(table))

    # The photo dropped on tile 2 goes into PICT2 of the first record; the
    # picture folder moves to the photo's, where red.bmp is not.
    dragger = Dragger(s, [os.path.join(elsewhere, "photo.jpg")])
    answer = dragger.drag_to(*tile_centre(s, 2))
    check(answer == "accepted", "the photo's drop was %r" % answer)
    s.wait_colours("blank", "yellow")
    dragger.close()
    check(records(table)[0] == "Red and blue|red.bmp|photo.jpg", "stored %s" % records(table)[0])
    check(s.edit_text() == elsewhere, "the picture folder is %r" % s.edit_text())

    # A double-click opens the viewer, fitted: the window's dark background
    # shows around the photo. 1 shows it at its own size, which covers the
    # window.
    s.click(TILES[1][0] + 68, TILES[1][1] + 64, double=True)
    viewer, title = wait_title(s, "photo.jpg")
    check(title == "photo.jpg (1600 \u00d7 1200)", "viewer title %r" % title)
    s.x("xdotool", "windowactivate", "--sync", viewer)
    corner = viewer_corner(s, viewer, lambda c: c == VIEWER_BACKGROUND)
    check(corner == VIEWER_BACKGROUND, "the fitted viewer's corner is %s" % (corner,))
    s.key("1")
    yellow = lambda c: c[0] > 240 and c[1] > 240 and c[2] < 20  # noqa: E731
    corner = viewer_corner(s, viewer, yellow)
    check(yellow(corner), "at 1:1 the viewer's corner is %s" % (corner,))

    # A record move: the viewer shows the new record's PICT2.
    s.x("xdotool", "windowactivate", "--sync", s.window)
    s.nav("next")
    _, title = wait_title(s, "orange.wmf")
    check(title.startswith("orange.wmf ("), "viewer title %r" % title)
    s.x("xdotool", "windowactivate", "--sync", viewer)
    time.sleep(0.3)
    s.key("Escape")
    end = time.time() + PATIENCE
    while s.windows("orange.wmf"):
        check(time.time() < end, "Escape did not close the viewer")
        time.sleep(0.1)

    # A table dropped on the window's blank space opens in its own folder.
    other = tempfile.mkdtemp(prefix="pt_e2e_table_", dir=s.dir)
    shutil.copy(table, os.path.join(other, "Other.dbf"))
    shutil.copy(os.path.join(s.dir, "TEST.cpg"), os.path.join(other, "Other.cpg"))
    shutil.copy(os.path.join(s.dir, "green.JPG"), other)
    dragger = Dragger(s, [os.path.join(other, "Other.dbf")])
    answer = dragger.drag_to(s.origin[0] + 600, s.origin[1] + 100)
    check(answer == "accepted", "the table's drop was %r" % answer)
    s.wait_colours("blank", "blank")  # its first record: red.bmp and photo.jpg, not in its folder
    dragger.close()
    check(s.edit_text() == other, "the picture folder is %r" % s.edit_text())
    s.nav("next")
    s.wait_colours("green", "blank")
    s.close_promptly()


if __name__ == "__main__":
    run([test_drops_and_the_viewer], sys.argv[1])
