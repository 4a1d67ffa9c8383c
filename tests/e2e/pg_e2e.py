#!/usr/bin/env python3
"""The real program on a table of a PostgreSQL server that the script starts
in a temporary folder (pg_server.py): the tiles, "Open Picture" read back with
psql, two programs editing one row, changes made with psql, the server
stopped and started under the open window, the network dropped under it (a
forwarder on 127.0.0.1), a password in the URI, and a table imported from
the sample dBASE table by GDAL's ogr2ogr.
Usage: pg_e2e.py BINARY"""

import os
import shutil
import subprocess
import sys
import time

from e2e_lib import CLOSE_LIMIT, EDIT1, PATIENCE, SAMPLES, check, no_error_box_for, run
from pg_server import LinkProxy, PgServer

SERVER = None
PASSWORD = "Zq8-secret-Pw"
FIRST_CELL = (40, 65)  # the first column's cell of the first row: id, then name, pict1, pict2
TABLE = """
drop table if exists pictures cascade;
create table pictures (id serial primary key, name varchar(20), pict1 varchar(60), pict2 varchar(60));
insert into pictures (name, pict1, pict2) values
  ('one', 'red.bmp', 'blue.jpg'), ('two', 'green.JPG', 'orange.wmf'), ('three', 'purple.emf', 'yellow.ico');
"""
TRIGGER = """
create or replace function picturetable_notify() returns trigger language plpgsql as $$
begin perform pg_notify('picturetable', tg_table_schema || '.' || tg_table_name); return null; end $$;
create trigger pictures_notify after insert or update or delete on pictures
  for each statement execute function picturetable_notify();
"""


def start(s, uri, table="pictures", *extra):
    """Starts the program on a table of the server, in the session's folder
    (which holds the sample pictures)."""
    s.log = open(os.path.join(s.dir, "program.log"), "w")
    s.app = subprocess.Popen([s.exe, *extra, uri, table], cwd=s.dir, env=s.env, stdout=s.log, stderr=s.log)
    s.window = s.wait_window("Thread")
    s.sync_origin()


def title(s):
    return s.x("xdotool", "getwindowname", s.window).strip()


def editor_text(s):
    s.x("xdotool", "windowactivate", "--sync", s.window)
    time.sleep(0.3)
    return s.copy("ctrl+a", "ctrl+c")


def pick(s, button, path):
    s.button(button)
    s.dialog()
    s.type(path)
    s.key("Return")
    time.sleep(0.5)


def row_free(id):
    """Whether psql can lock the row at once."""
    try:
        SERVER.psql("begin; select 1 from pictures where id = %d for update nowait; rollback" % id)
        return True
    except subprocess.CalledProcessError:
        return False


def wait_for(cond, message):
    """Waits until `cond()` holds: the server and the program act on their own
    time."""
    end = time.time() + PATIENCE
    while not cond():
        check(time.time() < end, message)
        time.sleep(0.2)


def grid_rows(s):
    """The pixels of the grid's first three rows, for telling a change."""
    img = s.shot()
    return [img.pixel(x, y) for y in range(52, 100) for x in range(20, 400)]


def test_tiles_show_record_one_and_open_picture_stores_the_bare_name(new_session):
    SERVER.psql(TABLE)
    s = new_session()
    os.mkdir(os.path.join(s.dir, "other"))
    os.rename(os.path.join(s.dir, "magenta.jpeg"), os.path.join(s.dir, "other", "pick.jpeg"))
    shutil.copy(os.path.join(s.dir, "orange.wmf"), os.path.join(s.dir, "other"))
    start(s, SERVER.uri())
    s.wait_tiles("red.bmp", "blue.jpg")
    check(s.edit_text() == s.dir, "the picture folder is the working folder: %r" % s.edit_text())
    pick(s, "Open Picture", os.path.join(s.dir, "other", "pick.jpeg"))
    s.wait_colours("magenta", "blank")  # blue.jpg is not in the picked file's folder
    row = SERVER.psql("select pict1 || '|' || pict2 from pictures where id = 1")
    check(row == "pick.jpeg|blue.jpg", "the server holds %r" % row)
    s.nav("next")
    s.wait_colours("blank", "orange")
    s.close_promptly()


def test_the_second_programs_edit_is_refused_then_both_edits_are_kept(new_session):
    SERVER.psql(TABLE)
    a, b = new_session(), new_session()
    start(a, SERVER.uri())
    start(b, SERVER.uri())
    a.wait_tiles("red.bmp", "blue.jpg")
    b.wait_tiles("red.bmp", "blue.jpg")
    a.nav("edit")
    b.nav("edit")
    text = b.error_box_text()
    check(text.startswith("Record locked by another user"), "b's error box: %r" % text)
    # b stays browsing: its next edit starts once a has posted.
    pick(a, "Open Picture", os.path.join(a.dir, "magenta.jpeg"))
    a.wait_colours("magenta", "blue")
    pick(b, "Open Picture 2", os.path.join(b.dir, "yellow.ico"))
    b.wait_colours("magenta", "yellow")  # b's edit read a's value under its lock
    row = SERVER.psql("select pict1 || '|' || pict2 from pictures where id = 1")
    check(row == "magenta.jpeg|yellow.ico", "the server holds %r" % row)
    check(no_error_box_for(a, 0.5) and no_error_box_for(b, 0.5), "an error box")
    # a program killed in the middle of an edit gives its lock up (once its
    # server process has seen the connection go and ended).
    a.nav("edit")
    wait_for(lambda: not row_free(1), "a's edit holds no lock on the row")
    a.app.kill()
    a.app.wait()
    wait_for(lambda: row_free(1), "the killed program's lock is still held")
    pick(b, "Open Picture", os.path.join(b.dir, "green.JPG"))
    b.wait_colours("green", "yellow")
    check(no_error_box_for(b, 0.5), "b's edit after a was killed was refused")
    check(row_free(1), "the row is still locked")
    row = SERVER.psql("select pict1 from pictures where id = 1")
    check(row == "green.JPG", "the server holds %r" % row)


def test_insert_then_delete_with_its_question(new_session):
    SERVER.psql(TABLE)
    s = new_session()
    start(s, SERVER.uri())
    s.wait_tiles("red.bmp", "blue.jpg")
    s.nav("last")
    s.wait_tiles("purple.emf", "yellow.ico")
    s.nav("insert")
    pick(s, "Open Picture", os.path.join(s.dir, "magenta.jpeg"))  # stores PICT1 and posts the new row
    s.wait_colours("magenta", "blank")
    rows = SERVER.psql("select count(*) || ' ' || count(*) filter (where pict1 = 'magenta.jpeg') from pictures")
    check(rows == "4 1", "the server holds %r" % rows)
    # The new row is current: deleting it asks first; Cancel keeps it.
    s.nav("delete")
    box = s.wait_window("^Confirm$")
    s.x("xdotool", "windowactivate", "--sync", box)
    s.key("Escape")
    time.sleep(0.5)
    check(SERVER.psql("select count(*) from pictures") == "4", "Cancel deleted the row")
    s.nav("delete")
    box = s.wait_window("^Confirm$")
    s.x("xdotool", "windowactivate", "--sync", box)
    s.key("Return")
    end = time.time() + PATIENCE
    while SERVER.psql("select count(*) from pictures") != "3" and time.time() < end:
        time.sleep(0.1)
    rows = SERVER.psql("select string_agg(pict1, ',' order by id) from pictures")
    check(rows == "red.bmp,green.JPG,purple.emf", "the server holds %r" % rows)
    s.wait_tiles("purple.emf", "yellow.ico")  # its neighbour is current
    check(no_error_box_for(s, 0.5), "an error box")


def test_a_value_changed_with_psql_shows_without_any_action(new_session):
    for notified in (False, True):
        SERVER.psql(TABLE + (TRIGGER if notified else ""))
        s = new_session()
        start(s, SERVER.uri())
        s.wait_tiles("red.bmp", "blue.jpg")
        before = grid_rows(s)
        SERVER.psql("update pictures set pict1 = 'green.JPG' where id = 1; update pictures set name = 'deux' where id = 2")
        t0 = time.time()
        s.wait_tiles("green.JPG", "blue.jpg")
        print("  the tiles showed the change after %.1f s (notified: %s)" % (time.time() - t0, notified), flush=True)
        wait_for(lambda: grid_rows(s) != before, "the grid still shows the old values (notified: %s)" % notified)
        # A row inserted with psql becomes the last one, once the view has
        # taken it in: until then "last" goes to the third row.
        SERVER.psql("insert into pictures (name, pict1, pict2) values ('four', 'magenta.jpeg', 'red.bmp')")

        def last_is_the_new_row():
            s.nav("last")
            return s.tiles() == ["magenta" if i % 2 == 0 else "red" for i in range(10)]

        wait_for(last_is_the_new_row, "the row inserted with psql is not the last one (notified: %s)" % notified)
        s.close_promptly()


def test_the_server_stopped_and_started_under_the_window(new_session):
    SERVER.psql(TABLE + "do $$ begin if not exists (select from pg_roles where rolname = 'pwuser') then "
                "create role pwuser login password '%s'; end if; end $$; grant all on pictures, pictures_id_seq "
                "to pwuser;" % PASSWORD)
    s = new_session()
    uri = "postgresql://pwuser:%s@/test?host=%s" % (PASSWORD, SERVER.dir)
    start(s, uri)
    s.wait_tiles("red.bmp", "blue.jpg")
    # An edit under way (its lock taken) when the server goes.
    s.click(*FIRST_CELL)
    s.key("Tab", "Tab")
    s.type("typed.bmp")
    SERVER.stop()
    try:
        # Quiet while nobody acts, and the tiles still follow the picture folder.
        check(no_error_box_for(s, 2.5), "an error box before any action")
        os.remove(os.path.join(s.dir, "red.bmp"))
        s.wait_colours("blank", "blue")
        # One action, one clear error naming the server; the typed value stays.
        s.nav("post")
        text = s.error_box_text()
        check("Server: %s:5432/test" % SERVER.dir in text, "the error names no server: %r" % text)
        check(no_error_box_for(s, 2.5), "a second error box")
        check(editor_text(s) == "typed.bmp", "the cell editor holds %r" % s.clipboard())
    finally:
        SERVER.start()
    # Back: the same post goes through on a new connection.
    s.nav("post")
    end = time.time() + PATIENCE
    while time.time() < end and SERVER.psql("select pict1 from pictures where id = 1") != "typed.bmp":
        time.sleep(0.2)
    check(SERVER.psql("select pict1 from pictures where id = 1") == "typed.bmp", "the post did not reach the server")
    check(no_error_box_for(s, 1), "an error box after the server came back")
    shutil.copy(os.path.join(SAMPLES, "red.bmp"), os.path.join(s.dir, "typed.bmp"))
    s.wait_tiles("red.bmp", "blue.jpg")
    s.nav("next")
    s.wait_tiles("green.JPG", "orange.wmf")
    # The password shows nowhere: title, edit box, error box, log, and the
    # command line other users see.
    with open("/proc/%d/cmdline" % s.app.pid) as f:
        cmdline = f.read()
    check("pwuser:" in cmdline, "command line: %r" % cmdline)
    for where, shown in (("title", title(s)), ("edit box", s.edit_text()), ("error box", text),
                         ("log", s.program_log()), ("command line", cmdline)):
        check(PASSWORD not in shown, "the password shows in the %s: %r" % (where, shown))


def test_the_network_dropped_under_the_window(new_session):
    SERVER.psql(TABLE)
    s = new_session()
    with LinkProxy(SERVER) as link:
        # Statements time out on the server after 2 s, so that the client
        # gives up on one after 7 s; a connect after 10 s.
        start(s, "postgresql://postgres@127.0.0.1:%d/test?connect_timeout=10"
                 "&options=-c%%20statement_timeout%%3D2000" % link.port)
        s.wait_tiles("red.bmp", "blue.jpg")

        def typed_and_read_back(word):
            """Types `word` into the edit box and reads it back; returns what
            it held and the seconds that took."""
            t0 = time.time()
            s.click(EDIT1[0] + 100, EDIT1[1] + 10)
            s.key("ctrl+a")
            s.type(word)
            return s.edit_text(), time.time() - t0

        # The same with the link up, on this machine as busy as it is now.
        _, usual = typed_and_read_back(s.dir)
        link.drop()
        # The live view's polls fail quietly, and none holds the window: the
        # edit box takes typing and gives it back while the reconnect goes on
        # in the background. A failing poll may hold the window for its short
        # deadline (2 s); a connect attempt that held it would add up to the
        # 10 s connect timeout, again and again, attempt after attempt.
        time.sleep(3)
        limit = 2 * usual + 4
        for word in ("/no/such/folder/one", "/no/such/folder/two", s.dir):
            got, took = typed_and_read_back(word)
            print("  typed and read back in %.1f s (%.1f s with the link up)" % (took, usual), flush=True)
            check(got == word, "the edit box holds %r, typed %r" % (got, word))
            check(took < limit, "the window did not answer for %.1f s while the link was down (%.1f s with it up)"
                  % (took, usual))
        s.key("Return")
        check(no_error_box_for(s, 1), "an error box before any action")
        # A move within the rows held asks nothing of the server: it happens,
        # and the polls' failure is not reported by it.
        s.nav("next")
        s.wait_tiles("green.JPG", "orange.wmf")
        check(no_error_box_for(s, 1), "an error box for a move within the rows held")
        # An edit needs the server: it waits with the window alive, and
        # Escape ends the wait at once, without a box, still browsing.
        s.nav("edit")
        time.sleep(1)
        s.key("Escape")
        check(no_error_box_for(s, 1.5), "an error box after Escape")
        # Waited out, one action gives one clear error naming the server.
        s.nav("edit")
        text = s.error_box_text()
        check("Server: 127.0.0.1:%d/test" % link.port in text, "the error names no server: %r" % text)
        check(no_error_box_for(s, 2.5), "a second error box")
        # Back: work goes on, and the live view follows psql's change again.
        link.restore()
        s.nav("prior")
        s.wait_tiles("red.bmp", "blue.jpg")
        check(no_error_box_for(s, 1), "an error box after the link came back")
        SERVER.psql("update pictures set pict2 = 'yellow.ico' where id = 1")
        s.wait_tiles("red.bmp", "yellow.ico")
        s.close_promptly()


def test_a_table_without_primary_key_is_browsed_read_only(new_session):
    SERVER.psql("drop table if exists loose; create table loose (pict1 text, pict2 text);"
                "insert into loose values ('red.bmp', 'blue.jpg'), ('green.JPG', 'orange.wmf')")
    s = new_session()
    start(s, SERVER.uri(), "loose")
    s.wait_tiles("red.bmp", "blue.jpg")
    check(title(s).endswith("(read-only: no primary key)"), "title: %r" % title(s))
    s.nav("edit")  # disabled: nothing happens
    s.nav("next")
    s.wait_tiles("green.JPG", "orange.wmf")
    check(no_error_box_for(s, 0.5), "an error box")


def test_the_table_ogr2ogr_made_from_the_sample_table_opens(new_session):
    SERVER.psql("drop table if exists pictures cascade")
    subprocess.run(["ogr2ogr", "-f", "PostgreSQL", "PG:dbname=test host=%s user=postgres" % SERVER.dir,
                    os.path.join(SAMPLES, "TEST.dbf"), "-nln", "pictures"], check=True, capture_output=True)
    check(SERVER.psql("select count(*) > 0 from pictures") == "t", "ogr2ogr imported nothing")
    s = new_session()
    start(s, SERVER.uri(), "public.pictures")
    s.wait_tiles("red.bmp", "blue.jpg")
    s.nav("next")
    s.wait_tiles("green.JPG", "orange.wmf")
    s.close_promptly()


def test_closing_while_an_edit_waits_on_a_dead_link(new_session):
    SERVER.psql(TABLE)
    s = new_session()
    with LinkProxy(SERVER) as link:
        start(s, "postgresql://postgres@127.0.0.1:%d/test?connect_timeout=10"
                 "&options=-c%%20statement_timeout%%3D2000" % link.port)
        s.wait_tiles("red.bmp", "blue.jpg")
        link.drop()
        s.nav("edit")  # waits for the lock, for up to 7 s
        time.sleep(1)
        # The close cancels the wait; the program ends within a second, and
        # cleanly.
        took = s.close()
        print("  closed in %.2f s" % took, flush=True)
        check(took < 2 * CLOSE_LIMIT + 0.3, "closing took %.2f s" % took)  # xdotool's start-up included
        check(s.app.returncode == 0, "exit code %s: %s" % (s.app.returncode, s.program_log()))


def test_opening_on_a_host_that_does_not_answer(new_session):
    SERVER.psql(TABLE)
    s = new_session()
    with LinkProxy(SERVER) as link:
        link.drop()
        t0 = time.time()
        # The window appears while the connect still waits.
        start(s, "postgresql://postgres@127.0.0.1:%d/test?connect_timeout=10" % link.port)
        shown = time.time() - t0
        print("  the window appeared after %.1f s" % shown, flush=True)
        check(shown < 8, "the window appeared only after %.1f s" % shown)
        # The connect's own deadline still holds: one box naming the server.
        text = s.error_box_text()
        check("Cannot connect" in text and "127.0.0.1:%d/test" % link.port in text, "the error: %r" % text)
        s.close_promptly()


if __name__ == "__main__":
    with PgServer() as server:
        SERVER = server
        run([test_tiles_show_record_one_and_open_picture_stores_the_bare_name,
             test_the_second_programs_edit_is_refused_then_both_edits_are_kept,
             test_insert_then_delete_with_its_question,
             test_a_value_changed_with_psql_shows_without_any_action,
             test_the_server_stopped_and_started_under_the_window,
             test_the_network_dropped_under_the_window,
             test_closing_while_an_edit_waits_on_a_dead_link,
             test_opening_on_a_host_that_does_not_answer,
             test_a_table_without_primary_key_is_browsed_read_only,
             test_the_table_ogr2ogr_made_from_the_sample_table_opens], sys.argv[1])
