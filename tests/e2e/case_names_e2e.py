#!/usr/bin/env python3
"""A table and pictures brought over from Windows, where letter case in file
names does not matter: the program starts in a folder holding TEST.DBF and
its memo TEST.DBT, and pictures named in other case than the table stores
them. Usage: case_names_e2e.py BINARY [TABLE MEMO]
(TABLE and MEMO default to TEST.DBF and TEST.DBT.)

The table is python3-dbf's dBASE III table with a memo from the dBASE
fixtures; its first record names red.bmp and blue.jpg."""

import os
import shutil
import sys

from e2e_lib import SOURCE_DIR, check, run

FIXTURES = os.path.join(SOURCE_DIR, "tests", "fixtures", "dbf")
TABLE, MEMO = (sys.argv[2], sys.argv[3]) if len(sys.argv) > 3 else ("TEST.DBF", "TEST.DBT")


def session_with(new_session, pictures):
    """A session whose folder holds the memo table under TABLE and MEMO, and
    the sample pictures renamed as `pictures` says (sample name -> names on
    disk); other samples keep their names."""
    s = new_session(table=False)
    shutil.copy(os.path.join(FIXTURES, "py_db3memo.dbf"), os.path.join(s.dir, TABLE))
    shutil.copy(os.path.join(FIXTURES, "py_db3memo.dbt"), os.path.join(s.dir, MEMO))
    for sample, names in pictures.items():
        for name in names:
            shutil.copy(os.path.join(s.dir, sample), os.path.join(s.dir, name))
        os.remove(os.path.join(s.dir, sample))
    return s


def test_pictures_named_in_other_case_show(new_session):
    s = session_with(new_session, {"red.bmp": ["RED.BMP"], "blue.jpg": ["Blue.JPG"]})
    s.start()
    s.wait_colours("red", "blue")
    check(s.edit_text() == s.dir, "edit box shows %r" % s.edit_text())
    s.close_promptly()


def test_two_names_differing_only_in_case_match_nothing(new_session):
    # red.bmp is missing as written, and two files differ from it only in case.
    s = session_with(new_session, {"red.bmp": ["RED.bmp", "Red.BMP"], "blue.jpg": ["BLUE.jpg"]})
    s.start()
    s.wait_colours("blank", "blue")
    s.close_promptly()


if __name__ == "__main__":
    run([test_pictures_named_in_other_case_show,
         test_two_names_differing_only_in_case_match_nothing], sys.argv[1])
