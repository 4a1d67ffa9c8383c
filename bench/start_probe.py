#!/usr/bin/python3
"""Start probe: the time from starting the program to record 1 painted on all
ten tiles, measured from outside, so that the same probe measures any build.

Each build runs under its own Xvfb with openbox (the e2e tests' Session,
tests/e2e/e2e_lib.py) on the sample table beside its executable, started as
./run starts it (no arguments, the table found beside the program). The
probe notes the time just before it starts the process, then looks every
millisecond on a display connection of its own: for the window in the
window manager's client list, and then at the middle pixel of each of the
ten tiles. It reports per run:
  window: the main window first listed by the window manager and viewable;
  tiles:  every tile shows its picture of record 1 (PICT1 red.bmp in the odd
          tiles, PICT2 blue.jpg in the even ones).
Builds are interleaved run by run (a, b, a, b, ...) on a machine shared with
other work; the figures to compare are the medians.

Run (not from ctest: it is a benchmark):
  bench/start_probe.py [--runs N] NAME=/path/to/picturetable [NAME=...]
Needs Xvfb, openbox and python3-xlib."""

import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))

from e2e_lib import PATIENCE, TILES, Session  # noqa: E402
from Xlib import X, Xatom, display  # noqa: E402

RED, BLUE = (255, 0, 0), (0, 0, 255)
WANT = [RED if i % 2 == 0 else BLUE for i in range(10)]


def close_to(got, want):
    return sum((a - b) ** 2 for a, b in zip(got, want)) < 60 ** 2


class Watcher:
    def __init__(self, env):
        self.d = display.Display(env["DISPLAY"])
        self.root = self.d.screen().root
        self.client_list = self.d.intern_atom("_NET_CLIENT_LIST")
        self.pid_atom = self.d.intern_atom("_NET_WM_PID")

    def window_of(self, pid):
        prop = self.root.get_full_property(self.client_list, Xatom.WINDOW)
        for wid in (prop.value if prop else []):
            w = self.d.create_resource_object("window", wid)
            p = w.get_full_property(self.pid_atom, Xatom.CARDINAL)
            if p and p.value and p.value[0] == pid and w.get_attributes().map_state == X.IsViewable:
                return w
        return None

    def pixel(self, w, x, y):
        raw = w.get_image(x, y, 1, 1, X.ZPixmap, 0xFFFFFFFF).data
        return (raw[2], raw[1], raw[0])

    def tiles_done(self, w):
        for (tx, ty), want in zip(TILES, WANT):
            if not close_to(self.pixel(w, tx + 68, ty + 64), want):
                return False
        return True


def one_run(session, watcher):
    t0 = time.monotonic()
    app = subprocess.Popen([session.exe], cwd="/", env=session.env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    try:
        window_at = tiles_at = None
        w = None
        end = t0 + PATIENCE
        while tiles_at is None:
            if time.monotonic() > end or app.poll() is not None:
                raise RuntimeError("no window with its tiles painted (program %s)" %
                                   ("ended" if app.poll() is not None else "running"))
            try:
                if w is None:
                    w = watcher.window_of(app.pid)
                    if w is not None:
                        window_at = time.monotonic()
                if w is not None and watcher.tiles_done(w):
                    tiles_at = time.monotonic()
            except Exception:  # the window went away or was not ready for GetImage yet
                w = None if window_at is None else w
            time.sleep(0.001)
        return window_at - t0, tiles_at - t0
    finally:
        app.terminate()
        app.wait()


def main():
    args = sys.argv[1:]
    runs = 9
    if args[:1] == ["--runs"]:
        runs, args = int(args[1]), args[2:]
    builds = [a.split("=", 1) for a in args]
    sessions = {name: Session(path) for name, path in builds}
    try:
        watchers = {name: Watcher(s.env) for name, s in sessions.items()}
        results = {name: [] for name, _ in builds}
        for name, _ in builds:  # one start each first, to warm the page cache
            one_run(sessions[name], watchers[name])
        for i in range(runs):
            for name, _ in builds:
                win, tiles = one_run(sessions[name], watchers[name])
                results[name].append((win, tiles))
                print("run %d %-8s window %6.1f ms  tiles %6.1f ms" % (i + 1, name, 1000 * win, 1000 * tiles),
                      flush=True)
                time.sleep(0.3)
        print()
        for name, _ in builds:
            wins = [r[0] * 1000 for r in results[name]]
            tiles = [r[1] * 1000 for r in results[name]]
            print("%-8s start to window: median %.1f ms (min %.1f, max %.1f); to record 1 on ten tiles: "
                  "median %.1f ms (min %.1f, max %.1f)" %
                  (name, statistics.median(wins), min(wins), max(wins), statistics.median(tiles), min(tiles),
                   max(tiles)))
    finally:
        for s in sessions.values():
            s.finish()


if __name__ == "__main__":
    main()
