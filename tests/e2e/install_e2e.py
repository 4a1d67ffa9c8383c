#!/usr/bin/env python3
"""The installed program as a user meets it: started in place from an
installed tree (an unpacked .deb or a DESTDIR install), on a table named on
the command line, from the menu with no argument, and asked for --help,
--version or with a wrong option. Usage: install_e2e.py ROOT/usr/bin/picturetable"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

from e2e_lib import SAMPLES, Session, check, run

BINARY = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else ""
PICTURES = ["red.bmp", "blue.jpg", "green.JPG", "magenta.jpeg", "yellow.ico", "orange.wmf", "purple.emf"]


class InstalledSession(Session):
    """The installed executable, run where it lies, with the arguments and
    the working folder a test gives; a private, empty data folder."""

    def __init__(self, binary, args=(), cwd="/"):
        self.user = None
        self.dir = tempfile.mkdtemp(prefix="pt_e2e_install_")
        os.chmod(self.dir, 0o755)
        self.exe = binary
        self.args = list(args)
        self.cwd = cwd
        self.env = dict(os.environ)
        self.env.pop("QT_QPA_PLATFORM", None)
        self.env["XDG_DATA_HOME"] = os.path.join(self.dir, "xdg")
        runtime = os.path.join(self.dir, "runtime")
        os.mkdir(runtime, 0o700)
        self.env["XDG_RUNTIME_DIR"] = runtime
        self.procs = []
        self.app = None
        self._open_display()

    def launch(self):
        self.log = open(os.path.join(self.dir, "program.log"), "w")
        self.app = subprocess.Popen([self.exe] + self.args, cwd=self.cwd, env=self.env,
                                    stdout=self.log, stderr=self.log)


def snapshot(folder):
    out = {}
    for dirpath, dirnames, filenames in os.walk(folder):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            out[path] = (st.st_size, st.st_mtime_ns, st.st_mode)
    return out


def test_a_table_on_the_command_line_shows_its_pictures(new_session):
    s = new_session()
    # A table of another name, in a folder with a space and non-ASCII letters,
    # named relative to the working folder.
    folder = os.path.join(s.dir, "Meine Bilder", "圖片")
    os.makedirs(folder)
    shutil.copy(os.path.join(SAMPLES, "TEST.dbf"), os.path.join(folder, "Katalog.DBF"))
    shutil.copy(os.path.join(SAMPLES, "TEST.cpg"), os.path.join(folder, "Katalog.cpg"))
    for p in PICTURES:
        shutil.copy(os.path.join(SAMPLES, p), folder)
    s.args, s.cwd = [os.path.join("Meine Bilder", "圖片", "Katalog.DBF")], s.dir
    s.start()
    s.wait_tiles("red.bmp", "blue.jpg")
    check(s.edit_text() == folder, "edit box shows %r" % s.edit_text())
    s.nav("next")
    s.wait_tiles("green.JPG", "orange.wmf")
    shot = os.environ.get("PT_E2E_SCREENSHOT")
    if shot:
        s.nav("first")
        s.wait_tiles("red.bmp", "blue.jpg")
        s.root_shot(shot)
    check(not os.path.exists(s.env["XDG_DATA_HOME"]), "a data folder was made")
    s.close_promptly()


def test_a_table_that_does_not_exist_is_reported_and_nothing_is_made(new_session):
    s = new_session()
    before = snapshot(s.dir)
    missing = os.path.join(s.dir, "no such table.dbf")
    s.args = [missing]
    s.launch()
    text = s.error_box_text()
    check(missing in text, "message box text: %r" % text)
    s.window = s.wait_window("Thread")
    s.sync_origin()
    s.wait_tiles("", "")
    check(s.edit_text() == s.dir, "edit box shows %r" % s.edit_text())
    s.close_promptly()
    after = {k: v for k, v in snapshot(s.dir).items() if os.path.basename(k) != "program.log"}
    check(after == before, "the disk changed: %s" % sorted(set(after) ^ set(before)))


def test_the_menu_launch_seeds_the_data_folder_and_shows_the_samples(new_session):
    s = new_session()
    data = os.path.join(s.env["XDG_DATA_HOME"], "picturetable")
    s.start()
    s.wait_tiles("red.bmp", "blue.jpg")
    for f in ["TEST.dbf", "TEST.cpg"] + PICTURES:
        with open(os.path.join(SAMPLES, f), "rb") as a, open(os.path.join(data, f), "rb") as b:
            check(a.read() == b.read(), "%s in the data folder differs from the sample" % f)
    check(s.edit_text() == data, "edit box shows %r" % s.edit_text())
    s.close_promptly()

    # Started again after the user has removed a picture: the table is there,
    # so nothing is copied again.
    os.remove(os.path.join(data, "red.bmp"))
    s.start()
    s.wait_tiles("", "blue.jpg")
    check(not os.path.exists(os.path.join(data, "red.bmp")), "red.bmp came back")
    s.close_promptly()


def test_help_version_and_a_wrong_option(new_session):
    s = new_session()
    env = dict(s.env)
    for args, code, stream, start in [
            (["--help"], 0, "stdout", "Usage: picturetable [OPTION]... [TABLE]\n"),
            (["--version"], 0, "stdout", "picturetable 1.0.0\n"),
            (["--bogus"], 2, "stderr", "picturetable: unrecognized option '--bogus'"),
            (["-style", "fusion", "--bogus"], 2, "stderr", "picturetable: unrecognized option '--bogus'"),
            (["a.dbf", "b.dbf"], 2, "stderr", "picturetable: extra operand 'b.dbf'")]:
        r = subprocess.run([s.exe] + args, env=env, capture_output=True, text=True, timeout=30)
        out = getattr(r, stream)
        check(r.returncode == code, "%s: exit code %d" % (args, r.returncode))
        check(out.startswith(start), "%s: %s was %r" % (args, stream, out))
        if code == 2:
            check(r.stdout == "" and out.count("\n") == 1, "%s: not one line: %r" % (args, out))
        check(not s.windows("Thread"), "%s opened a window" % args)
    # --help and --version need no display.
    env.pop("DISPLAY", None)
    r = subprocess.run([s.exe, "--help"], env=env, capture_output=True, text=True, timeout=30)
    check(r.returncode == 0 and r.stdout.startswith("Usage:"), "--help without a display: %r" % (r,))
    check(not os.path.exists(s.env["XDG_DATA_HOME"]), "a data folder was made")


if __name__ == "__main__":
    import e2e_lib
    e2e_lib.Session = InstalledSession  # the runner's sessions run the installed copy in place
    run([test_a_table_on_the_command_line_shows_its_pictures,
         test_a_table_that_does_not_exist_is_reported_and_nothing_is_made,
         test_the_menu_launch_seeds_the_data_folder_and_shows_the_samples,
         test_help_version_and_a_wrong_option], BINARY)
