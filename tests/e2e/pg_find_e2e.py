#!/usr/bin/env python3
"""Finding, filtering and sorting in the real program on a table of a
PostgreSQL server that the script starts itself (pg_server.py), with real
keys and clicks: Ctrl+F, typing and Enter bring the record found into the
tiles; Filter by Selection keeps only the matching records (title, count
line, Last) until Remove Filter; a click on a column header sorts, and Last
shows the last record in that order; Escape during a find that scans
millions of rows without an index ends the wait at once, and the server
ends the statement. The count line, the wait line and the header cells are
read as a screen reader reads them, over AT-SPI in a D-Bus session of the
script's own. Usage: pg_find_e2e.py BINARY"""

import os
import subprocess
import sys
import time

# A session bus of our own, which the program and pyatspi share; pyatspi
# comes with the system's Python (python3-pyatspi).
if "PT_A11Y_SESSION" not in os.environ:
    os.environ["PT_A11Y_SESSION"] = "1"
    try:
        import pyatspi  # noqa: F401
        python = sys.executable
    except ImportError:
        python = "/usr/bin/python3"
    os.execvp("dbus-run-session", ["dbus-run-session", "--", python] + sys.argv)

import pyatspi  # noqa: E402 - only inside the session

from e2e_lib import PATIENCE, check, no_error_box_for, run  # noqa: E402
from pg_server import PgServer  # noqa: E402

SERVER = None
A11Y = {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"}
TITLE = "Thread \u986f\u793a\u5143\u4ef6 Demo"
FIRST_CELL = (40, 65)  # the first row's id cell; then name, pict1, pict2
# The table's own order (by its key) differs from the order by name both
# ways, and two rows share PICT1 red.bmp.
TABLE = """
drop table if exists pictures cascade;
create table pictures (id serial primary key, name varchar(20), pict1 varchar(60), pict2 varchar(60));
insert into pictures (name, pict1, pict2) values
  ('delta', 'red.bmp', 'blue.jpg'), ('alpha', 'green.JPG', 'orange.wmf'),
  ('charlie', 'red.bmp', 'yellow.ico'), ('bravo', 'purple.emf', 'magenta.jpeg');
"""
# Millions of rows, no index but the key's: a "contains" find for text that
# no row holds reads them all, which takes seconds.
BIG_ROWS = 4000000
BIG_TABLE = """
drop table if exists big cascade;
create table big (id serial primary key, name text, pict1 varchar(60), pict2 varchar(60));
insert into big (name, pict1, pict2)
  select md5(g::text) || ' ' || md5((g + 1)::text), case when g = 1 then 'red.bmp' else 'green.JPG' end,
         case when g = 1 then 'blue.jpg' else 'orange.wmf' end
  from generate_series(1, %d) g;
analyze big;
""" % BIG_ROWS
NOWHERE = "no row holds this"


def start(s, table):
    """Starts the program on a table of the server, in the session's folder
    (which holds the sample pictures)."""
    s.log = open(os.path.join(s.dir, "program.log"), "w")
    s.app = subprocess.Popen([s.exe, SERVER.uri(), table], cwd=s.dir, env=s.env, stdout=s.log, stderr=s.log)
    s.window = s.wait_window("Thread")
    s.sync_origin()


def title(s):
    return s.x("xdotool", "getwindowname", s.window).strip()


def wait_for(cond, message):
    end = time.time() + PATIENCE
    while not cond():
        check(time.time() < end, message() if callable(message) else message)
        time.sleep(0.1)


def find_frame(s):
    end = time.time() + PATIENCE
    while time.time() < end:
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.name == "picturetable":
                for frame in app:
                    if frame is not None and frame.name == TITLE:
                        return frame
        time.sleep(0.2)
    raise AssertionError("the window is not on the accessibility bus")


def shown_names(node, depth=0):
    """The names of everything showing under `node`."""
    out = []
    for child in node:
        if child is None:
            continue
        if child.getState().contains(pyatspi.STATE_SHOWING):
            out.append(child.name)
            if depth < 3:
                out += shown_names(child, depth + 1)
    return out


def count_line(frame):
    """The count line's text as a screen reader says it, or None when it is
    not showing."""
    lines = [n for n in shown_names(frame) if n.startswith("Records shown")]
    check(len(lines) <= 1, "several count lines: %s" % lines)
    return lines[0] if lines else None


def wait_line(frame):
    """The wait line's text, or None when it is not showing."""
    shown = [n for n in shown_names(frame) if n.startswith("Waiting for ")]
    if not shown:
        return None
    texts = [n for n in shown if n.endswith("(Esc to cancel)")]
    return texts[0] if texts else shown[0]


def click_header(s, frame, column):
    """Clicks the header of the grid's column named `column`, found where a
    screen reader finds it."""
    table = [c for c in frame if c is not None and c.getRoleName() == "table"][0].queryTable()
    headers = [table.getColumnHeader(i) for i in range(table.nColumns)]
    names = [h.name for h in headers]
    check(column in names, "the grid's headers: %s" % names)
    x, y, w, h = headers[names.index(column)].queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    s.click_abs(x + w // 2, y + h // 2)
    return headers[names.index(column)]


def program_statements():
    """The statements of the program's connections the server is running."""
    out = SERVER.psql("select coalesce(string_agg(query, ' | '), '') from pg_stat_activity "
                      "where application_name = 'picturetable' and state = 'active' and pid <> pg_backend_pid()",
                      db="postgres")
    return out


def cancelled_in_log():
    """How many statements the server's log says were cancelled on a
    client's request."""
    with open(os.path.join(SERVER.dir, "log"), errors="replace") as f:
        return f.read().count("canceling statement due to user request")


def test_find_shows_the_record_found(new_session):
    SERVER.psql(TABLE)
    s = new_session(extra_env=A11Y)
    start(s, "pictures")
    s.wait_tiles("red.bmp", "blue.jpg")
    s.key("ctrl+f")
    s.type("charl")  # in NAME only: "charlie", the third record
    s.key("Return")
    s.wait_tiles("red.bmp", "yellow.ico")
    s.key("ctrl+a")
    s.type("purple")  # in PICT1 only: the fourth
    s.key("Return")
    s.wait_tiles("purple.emf", "magenta.jpeg")
    s.key("Escape")
    s.nav("prior")  # the record found is current: its neighbour is the third
    s.wait_tiles("red.bmp", "yellow.ico")
    check(no_error_box_for(s, 0.5), "a message box showed")
    s.close_promptly()


def test_filter_by_selection_then_remove_filter(new_session):
    SERVER.psql(TABLE)
    s = new_session(extra_env=A11Y)
    start(s, "pictures")
    s.wait_tiles("red.bmp", "blue.jpg")
    frame = find_frame(s)
    plain = title(s)
    check(not plain.endswith("(filtered)"), "title before the filter: %r" % plain)
    check(count_line(frame) is None, "a count line before the filter: %r" % count_line(frame))
    s.click(*FIRST_CELL)
    s.key("Tab", "Tab")  # the first row's PICT1: red.bmp
    s.key("ctrl+shift+l")
    wait_for(lambda: title(s) == plain + " (filtered)", lambda: "the title is %r" % title(s))
    # Counted or estimated, as the engine tells.
    wait_for(lambda: count_line(frame) in ("Records shown: 2 of 4", "Records shown: ~2 of ~4"),
             lambda: "the count line: %r" % count_line(frame))
    # Last stays within the filter: the third record, not the fourth.
    s.nav("last")
    s.wait_tiles("red.bmp", "yellow.ico")
    s.nav("first")
    s.wait_tiles("red.bmp", "blue.jpg")
    s.nav("next")
    s.wait_tiles("red.bmp", "yellow.ico")
    s.key("ctrl+shift+r")
    wait_for(lambda: title(s) == plain, lambda: "the title is %r" % title(s))
    wait_for(lambda: count_line(frame) is None, lambda: "the count line: %r" % count_line(frame))
    s.nav("last")
    s.wait_tiles("purple.emf", "magenta.jpeg")
    check(SERVER.psql("select count(*) from pictures") == "4", "the filter changed the table")
    check(no_error_box_for(s, 0.5), "a message box showed")
    s.close_promptly()


def test_a_header_click_sorts_and_last_follows(new_session):
    SERVER.psql(TABLE)
    s = new_session(extra_env=A11Y)
    start(s, "pictures")
    s.wait_tiles("red.bmp", "blue.jpg")
    frame = find_frame(s)
    # (header state after the click, First's pictures, Last's pictures)
    steps = [("Sorted ascending", ("green.JPG", "orange.wmf"), ("red.bmp", "blue.jpg")),  # alpha .. delta
             ("Sorted descending", ("red.bmp", "blue.jpg"), ("green.JPG", "orange.wmf")),  # delta .. alpha
             ("", ("red.bmp", "blue.jpg"), ("purple.emf", "magenta.jpeg"))]  # by key again
    for state, first, last in steps:
        header = click_header(s, frame, "name")
        wait_for(lambda: header.description == state, lambda: "name's header says %r" % header.description)
        s.nav("last")
        s.wait_tiles(*last)
        s.nav("first")
        s.wait_tiles(*first)
        time.sleep(0.6)  # the next click on the header is no double click
    check(no_error_box_for(s, 0.5), "a message box showed")
    s.close_promptly()


def test_escape_cancels_a_find_that_scans_millions_of_rows(new_session):
    t0 = time.time()
    SERVER.psql(BIG_TABLE)
    print("  %d rows made in %.1f s" % (BIG_ROWS, time.time() - t0), flush=True)
    s = new_session(extra_env=A11Y)
    start(s, "big")
    s.wait_tiles("red.bmp", "blue.jpg")
    frame = find_frame(s)
    s.key("ctrl+f")
    s.type(NOWHERE)
    t0 = time.time()
    s.key("Return")
    wait_for(lambda: (wait_line(frame) or "").endswith("(Esc to cancel)"),
             lambda: "the wait line during the find: %r" % wait_line(frame))
    line = wait_line(frame)
    shown = time.time() - t0
    running = program_statements()
    check(" like " in running, "the server runs no statement of the program during the find")
    print("  the wait line showed after %.1f s: %r; the server runs: %s" % (shown, line, running), flush=True)
    cancelled = cancelled_in_log()
    t0 = time.time()
    s.key("Escape")
    wait_for(lambda: wait_line(frame) is None, "the wait line stayed after Escape")
    print("  the wait line went %.2f s after Escape" % (time.time() - t0), flush=True)
    # The window answers: a move shows the next record.
    s.nav("next")
    s.wait_tiles("green.JPG", "orange.wmf")
    check(no_error_box_for(s, 1), "a message box showed")
    wait_for(lambda: program_statements() == "",
             lambda: "the server still runs the program's statements: %s" % program_statements())
    print("  the server ran no statement of the program %.1f s after Escape" % (time.time() - t0), flush=True)
    # Ended by the server on the program's cancel request, not run to its end.
    wait_for(lambda: cancelled_in_log() > cancelled, "the server's log tells of no cancelled statement")
    s.close_promptly()


if __name__ == "__main__":
    with PgServer() as server:
        SERVER = server
        run([test_find_shows_the_record_found, test_filter_by_selection_then_remove_filter,
             test_a_header_click_sorts_and_last_follows, test_escape_cancels_a_find_that_scans_millions_of_rows],
            sys.argv[1])
