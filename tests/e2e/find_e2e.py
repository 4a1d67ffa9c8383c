#!/usr/bin/env python3
"""Finding, filtering and sorting in the real program on the sample dBASE
table, with real keys and clicks: Ctrl+F, typing and Enter bring the record
found into the tiles; Filter by Selection keeps only the matching records
until Remove Filter; a click on a column header sorts, and Last then shows
the last record in that order. Usage: find_e2e.py BINARY"""

import sys
import time

from e2e_lib import GRID_PICT1_CELL, PATIENCE, check, run

NAME_HEADER = (40, 50)  # the NAME column's header, over the first row's NAME cell


def title(s):
    return s.x("xdotool", "getwindowname", s.window).strip()


def wait_title(s, pred, what):
    end = time.time() + PATIENCE
    while not pred(title(s)):
        check(time.time() < end, "the title is %r, expected %s" % (title(s), what))
        time.sleep(0.1)


def test_find_shows_the_record_found(new_session):
    s = new_session()
    s.start()
    s.wait_tiles("red.bmp", "blue.jpg")
    height = s.client_size[1]
    s.key("ctrl+f")
    s.type("purple")
    s.key("Return")
    s.wait_tiles("purple.emf", "yellow.ico")
    s.sync_origin()
    check(s.client_size[1] > height, "the window did not grow for the find bar: %s" % (s.client_size,))
    # Escape closes the bar, and the window is as it was.
    s.key("Escape")
    end = time.time() + PATIENCE
    while True:
        s.sync_origin()
        if s.client_size[1] == height:
            break
        check(time.time() < end, "the window kept the bar's room: %s" % (s.client_size,))
        time.sleep(0.1)
    s.wait_tiles("purple.emf", "yellow.ico")
    check(not s.windows("^picturetable$"), "a message box showed")


def test_filter_by_selection_then_remove_filter(new_session):
    s = new_session()
    s.start()
    s.wait_tiles("red.bmp", "blue.jpg")
    plain = title(s)
    s.click(*GRID_PICT1_CELL)  # PICT1 of "Red and blue": red.bmp
    s.key("ctrl+shift+l")
    wait_title(s, lambda t: t.endswith("(filtered)"), "one ending in (filtered)")
    # The only record whose PICT1 is red.bmp: Last stays on it.
    s.nav("last")
    time.sleep(0.3)
    s.wait_tiles("red.bmp", "blue.jpg")
    s.key("ctrl+shift+r")
    wait_title(s, lambda t: t == plain, repr(plain))
    s.nav("last")
    s.wait_tiles("blue.jpg", "green.JPG")


def test_a_header_click_sorts_and_last_follows(new_session):
    s = new_session()
    s.start()
    s.wait_tiles("red.bmp", "blue.jpg")
    s.click(*NAME_HEADER)  # by NAME, ascending: "Red and blue" comes last
    s.nav("last")
    s.wait_tiles("red.bmp", "blue.jpg")
    s.nav("first")  # "Blank and red"
    s.wait_tiles("", "red.bmp")
    s.click(*NAME_HEADER)  # descending: "Blank and red" comes last
    s.nav("first")
    s.wait_tiles("red.bmp", "blue.jpg")
    s.nav("last")
    s.wait_tiles("", "red.bmp")
    s.click(*NAME_HEADER)  # the table's own order again
    s.nav("last")
    s.wait_tiles("blue.jpg", "green.JPG")


if __name__ == "__main__":
    run([test_find_shows_the_record_found, test_filter_by_selection_then_remove_filter,
         test_a_header_click_sorts_and_last_follows], sys.argv[1])
