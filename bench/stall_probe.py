#!/usr/bin/python3
"""Stall probe: how long the program's UI thread leaves the window manager
without an answer, measured from outside, so that the same probe measures
any build.

The probe runs each build under its own Xvfb with openbox (the e2e tests'
Session, tests/e2e/e2e_lib.py), finds the main window and, every 20 ms, sends
it a _NET_WM_PING client message (the window lists _NET_WM_PING in its
WM_PROTOCOLS). The toolkit answers on the UI thread by sending the message
back to the root window, where the probe listens. For each scenario it
reports:
  worst gap: the longest time with no answer from the window (between two
             answers, or from the scenario's start to the first answer, or from
             the last answer to the scenario's end);
  p99:       the 99th percentile of the delay between a ping and its answer
             (a ping never answered counts until the scenario's end).
Scenarios are driven with xdotool; each one ends when its error box shows, or
at its cap, whichever comes first.

Scenarios, in order (each build runs all of them before the next build):
  idle-dbf     the sample table (samples/TEST.dbf, copied to a temp folder), 5 s idle
  dbf-hang-*   a dBASE table of 2000 records (made by ogr2ogr from a CSV file) whose
               file reads hang: a preloaded library (bench/stall_shim.c, built here
               with cc) makes every pread of TEST.dbf wait while a trigger file exists
               (a network share that stopped answering):
    dbf-hang-idle    reads hanging, 5 s idle (the live view's check of the file)
    dbf-hang-last    reads hanging, the navigator's Last (rows beyond those held), 5 s
    dbf-hang-escape  then Escape, 3 s; then the reads answer again
  pictures-run       a dBASE table of 8 records whose pictures are new 12 MP JPEGs
                     (made by ImageMagick, kept in /tmp/pt_stall_pictures), "Run" for 10 s
  viewer-100mp       a record whose PICT1 is a 100 MP JPEG (12000 x 8400): a double-click on tile 1
                     opens the viewer; until its title shows, then 2 s
  pg-*         a PostgreSQL server of its own (tests/e2e/pg_server.py), a table of
               400 rows, reached over TCP on 127.0.0.1 through a forwarder that,
               dropped, stops moving bytes but keeps every socket open:
    pg-up-idle       link up, 5 s idle
    pg-dead-idle     link dead, 5 s idle (the live view's poll)
    pg-dead-last     link dead, the navigator's Last (rows beyond those held)
    pg-dead-edit     link dead, the navigator's Edit (the row lock)
    pg-dead-post     link up, Edit, a value typed into the record's NAME cell and
                     the cell left (the value is taken); link dead, Post
    pg-dead-insert   link dead, the navigator's Insert, then Post of the blank
                     record (measured from the Insert click)
  pg-stopped-edit    link up, the server stopped (pg_ctl stop -m fast), then Edit
  open-no-answer     the program started on 127.0.0.1:PORT whose listener never
                     accepts and whose backlog is full (connect_timeout=10); the
                     time until the window first shows is reported beside it
  open-name-hangs    the program started on a host name whose lookup answers only
                     after 30 s, with a temporary failure (the preloaded library
                     holds getaddrinfo for that name, as a resolver whose server
                     never answers does); reported as open-no-answer
After each failed action the error box is closed (its text is kept in the
note), the link restored and the program given 3 s to settle; after the idle
and Last scenarios a Refresh with the link up follows, so that a failure the
poll kept is not what the next action reports. Every socket is on 127.0.0.1.

Run (not from ctest: it is a benchmark):
  bench/stall_probe.py base=/path/to/base/picturetable main=build/src/app/picturetable
  [--cap SECONDS] (default 40: the base build holds the window for up to 35 s)
  [--only SUBSTRING] (only the scenarios whose name holds it)
  [--shots DIR] (a screenshot of the screen 2 s into each action, to see what it did;
                 the screenshots themselves hold the X server, so figures taken
                 with them are not comparable)
Needs Xvfb, openbox, xdotool, xwininfo, python3-xlib, cc, ogr2ogr, ImageMagick's
convert and a PostgreSQL server under /usr/lib/postgresql."""

import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))

from e2e_lib import TILES, Session  # noqa: E402
from pg_server import LinkProxy, PgServer  # noqa: E402
from Xlib import X, display, protocol  # noqa: E402

PING_EVERY = 0.020
PICTURES = "/tmp/pt_stall_pictures"  # the generated JPEGs, kept between runs
HANG_NAME = "hangs.stall-probe.test"  # the name whose lookup the shim holds
ID_CELL = (40, 65)  # the grid's first cell of the first row
SHOTS = None  # a folder for a screenshot 2 s into each action (--shots)
ROWS = 400
TABLE = """
drop table if exists pictures cascade;
create table pictures (id serial primary key, name varchar(20), pict1 varchar(60), pict2 varchar(60));
insert into pictures (name, pict1, pict2)
  select 'row ' || i, (array['red.bmp','green.JPG','purple.emf'])[1 + i %% 3],
         (array['blue.jpg','orange.wmf','yellow.ico'])[1 + i %% 3]
  from generate_series(1, %d) i;
""" % ROWS


def build_shim():
    """The preloaded library (bench/stall_shim.c), built into a temp folder."""
    out = os.path.join(tempfile.mkdtemp(prefix="pt_shim_"), "stall_shim.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", out, os.path.join(HERE, "stall_shim.c"), "-ldl"],
                   check=True)
    return out


def make_dbf(folder, rows):
    """TEST.dbf in `folder` with the sample table's layout (NAME C(20), PICT1
    C(30), PICT2 C(30)), made by ogr2ogr from a CSV file of `rows`
    (name, pict1, pict2)."""
    with open(os.path.join(folder, "t.csv"), "w") as f:
        f.write("NAME,PICT1,PICT2\n")
        for r in rows:
            f.write(",".join(r) + "\n")
    with open(os.path.join(folder, "t.csvt"), "w") as f:
        f.write('"String(20)","String(30)","String(30)"\n')
    for ext in (".dbf", ".cpg", ".DBF", ".CPG"):
        p = os.path.join(folder, "TEST" + ext)
        if os.path.exists(p):
            os.remove(p)
    subprocess.run(["ogr2ogr", "-f", "ESRI Shapefile", "TEST.dbf", "t.csv"], cwd=folder, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for f in ("t.csv", "t.csvt"):
        os.remove(os.path.join(folder, f))


def make_pictures():
    """Eight 12 MP JPEGs (photo1..8.jpg, 4000 x 3000, noise over a gradient,
    each in its own hue, about 12 MB each) and one of 100 MP (big100.jpg,
    12000 x 8400), made once by ImageMagick and kept."""
    os.makedirs(PICTURES, exist_ok=True)

    def make(name, args):
        path = os.path.join(PICTURES, name)
        if not os.path.exists(path):
            subprocess.run(["convert", *args, "-quality", "92", path + ".tmp.jpg"], check=True)
            os.rename(path + ".tmp.jpg", path)
        return path

    base = make("base12.jpg", ["-size", "4000x3000", "gradient:red-blue", "+noise", "Gaussian"])
    for i in range(1, 9):
        make("photo%d.jpg" % i, [base, "-modulate", "100,100,%d" % (i * 22)])
    # Tiled from the first: one image of 100 MP fits the memory ImageMagick's
    # policy allows, several do not.
    make("big100.jpg", ["-size", "12000x8400", "tile:" + base])


class Prober:
    """Pings one window every 20 ms from a thread of its own, on a display
    connection of its own, and keeps each ping's send and answer times."""

    def __init__(self, dispname):
        self.d = display.Display(dispname)
        self.root = self.d.screen().root
        # The toolkit answers to the root window with StructureNotify |
        # SubstructureRedirect (the window manager holds the latter).
        self.root.change_attributes(event_mask=X.StructureNotifyMask | X.SubstructureNotifyMask)
        self.WM_PROTOCOLS = self.d.intern_atom("WM_PROTOCOLS")
        self.PING = self.d.intern_atom("_NET_WM_PING")
        self.lock = threading.Lock()
        self.sent = {}  # id -> send time
        self.answered = {}  # id -> answer time
        self.window = None
        self.next_id = 0x50000000  # far from any server time openbox may use
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def target(self, wid):
        with self.lock:
            self.window = int(wid, 0) if isinstance(wid, str) else wid

    def _send(self):
        with self.lock:
            wid = self.window
        if wid is None:
            return
        self.next_id += 1
        w = self.d.create_resource_object("window", wid)
        ev = protocol.event.ClientMessage(window=w, client_type=self.WM_PROTOCOLS,
                                          data=(32, [self.PING, self.next_id, wid, 0, 0]))
        try:
            w.send_event(ev, event_mask=X.NoEventMask)
            self.d.flush()
        except Exception:  # noqa: BLE001 - the window may be gone
            return
        with self.lock:
            self.sent[self.next_id] = time.monotonic()

    def _loop(self):
        due = time.monotonic()
        fd = self.d.fileno()
        while not self.stopping.is_set():
            now = time.monotonic()
            if now >= due:
                self._send()
                due += PING_EVERY
                if due < now:
                    due = now + PING_EVERY
            select.select([fd], [], [], max(0.0, due - time.monotonic()))
            while self.d.pending_events():
                ev = self.d.next_event()
                if ev.type != X.ClientMessage or ev.client_type != self.WM_PROTOCOLS:
                    continue
                fmt, data = ev.data
                if data[0] != self.PING or ev.window.id != self.root.id:
                    continue
                with self.lock:
                    if data[1] in self.sent and data[1] not in self.answered:
                        self.answered[data[1]] = time.monotonic()

    def close(self):
        self.stopping.set()
        self.thread.join()
        self.d.close()

    def figures(self, t0, t1):
        """Worst gap and p99 (seconds) of the pings sent in [t0, t1]."""
        with self.lock:
            pings = [(s, self.answered.get(i)) for i, s in self.sent.items() if t0 <= s <= t1]
        if not pings:
            return None
        delays = sorted(((a if a is not None and a <= t1 else t1) - s) for s, a in pings)
        p99 = delays[min(len(delays) - 1, int(0.99 * len(delays)))]
        answers = sorted(a for _, a in pings if a is not None and a <= t1)
        marks = [t0] + answers + [t1]
        gap = max(b - a for a, b in zip(marks, marks[1:]))
        return gap, p99, len(pings), len(answers)


class Run:
    """One build's scenarios, with its figures."""

    def __init__(self, name, binary, cap, only):
        self.name, self.binary, self.cap, self.only = name, binary, cap, only
        self.results = {}  # scenario -> (gap, p99, pings, answers, note)

    def wanted(self, scenario):
        return not self.only or self.only in scenario

    def record(self, scenario, prober, t0, t1, note=""):
        f = prober.figures(t0, t1)
        if f is None:
            self.results[scenario] = (None, None, 0, 0, note or "no window to ping")
        else:
            self.results[scenario] = f + (note,)
        r = self.results[scenario]
        print("  %-6s %-16s worst gap %s  p99 %s  (%d pings, %d answered) %s" % (
            self.name, scenario, ms(r[0]), ms(r[1]), r[2], r[3], r[4]), flush=True)

    def session(self):
        s = Session(self.binary)
        prober = Prober(s.env["DISPLAY"])
        return s, prober

    def start_on(self, s, prober, args, env=None):
        s.log = open(os.path.join(s.dir, "program.log"), "w")
        s.app = subprocess.Popen([s.exe, *args], cwd=s.dir, env=dict(s.env, **(env or {})), stdout=s.log,
                                 stderr=s.log)
        s.window = s.wait_window("Thread")
        s.sync_origin()
        prober.target(s.window)

    def act_until_box(self, s, prober, scenario, action, cap=None):
        """Does `action`, then measures until an error box shows (or the cap);
        closes the box."""
        cap = cap or self.cap
        t0 = time.monotonic()
        action()
        note = "no box within the cap (%.0f s)" % cap
        shot = False
        while time.monotonic() - t0 < cap:
            if SHOTS and not shot and time.monotonic() - t0 > 2:
                shot = True
                s.root_shot(os.path.join(SHOTS, "%s-%s.png" % (self.name, scenario)))
            if s.windows("^picturetable$"):
                t1 = time.monotonic()
                note = "box after %.1f s" % (t1 - t0)
                try:
                    text = " ".join(s.error_box_text(timeout=5).split())
                    note += ": " + (text[:90] + "…" if len(text) > 90 else text)
                except Exception:  # noqa: BLE001 - the text is only a note
                    pass
                self.record(scenario, prober, t0, t1, note)
                self.close_boxes(s)
                return
            time.sleep(0.1)
        self.record(scenario, prober, t0, time.monotonic(), note)
        self.close_boxes(s)

    def close_boxes(self, s):
        end = time.time() + 10
        while time.time() < end:
            boxes = s.windows("^picturetable$")
            if not boxes:
                return
            s.x("xdotool", "windowactivate", "--sync", boxes[-1])
            s.x("xdotool", "key", "Return")
            time.sleep(0.3)

    def idle(self, s, prober, scenario, seconds=5):
        t0 = time.monotonic()
        time.sleep(seconds)
        self.record(scenario, prober, t0, time.monotonic())

    def run_dbf(self):
        if not self.wanted("idle-dbf"):
            return
        s, prober = self.session()
        try:
            self.start_on(s, prober, [])
            time.sleep(2)
            self.idle(s, prober, "idle-dbf")
        finally:
            prober.close()
            s.finish()

    def measure(self, s, prober, scenario, action, seconds):
        """Does `action`, then measures for `seconds` (a screenshot 2 s in)."""
        t0 = time.monotonic()
        action()
        while time.monotonic() - t0 < seconds:
            if SHOTS and time.monotonic() - t0 > 2:
                s.root_shot(os.path.join(SHOTS, "%s-%s.png" % (self.name, scenario)))
                time.sleep(max(0.0, seconds - (time.monotonic() - t0)))
                break
            time.sleep(0.1)
        self.record(scenario, prober, t0, time.monotonic())

    def run_dbf_hang(self, shim):
        names = ["dbf-hang-idle", "dbf-hang-last", "dbf-hang-escape"]
        if not any(self.wanted(n) for n in names):
            return
        s, prober = self.session()
        trigger = s.dir + ".hang"  # beside the folder: its presence holds the reads
        pict1 = ["red.bmp", "green.JPG", "purple.emf"]
        pict2 = ["blue.jpg", "orange.wmf", "yellow.ico"]
        make_dbf(s.dir, [("row %d" % i, pict1[i % 3], pict2[i % 3]) for i in range(1, 2001)])
        try:
            self.start_on(s, prober, [], env={"LD_PRELOAD": shim, "PT_SHIM_HANG_FILE": "TEST.dbf",
                                              "PT_SHIM_HANG_TRIGGER": trigger})
            s.wait_tiles("green.JPG", "orange.wmf")  # row 1: 1 % 3 = 1
            time.sleep(1)
            open(trigger, "w").close()
            if self.wanted("dbf-hang-idle"):
                self.idle(s, prober, "dbf-hang-idle")
            if self.wanted("dbf-hang-last"):
                self.measure(s, prober, "dbf-hang-last", lambda: s.nav("last"), 5)
            if self.wanted("dbf-hang-escape"):
                self.measure(s, prober, "dbf-hang-escape", lambda: s.key("Escape"), 3)
        finally:
            if os.path.exists(trigger):
                os.remove(trigger)
            prober.close()
            s.finish()

    def run_pictures(self):
        if not (self.wanted("pictures-run") or self.wanted("viewer-100mp")):
            return
        make_pictures()
        s, prober = self.session()
        # Copied afresh into the session's folder: new files, never read before.
        for i in range(1, 9):
            shutil.copy(os.path.join(PICTURES, "photo%d.jpg" % i), os.path.join(s.dir, "photo%d.jpg" % i))
        shutil.copy(os.path.join(PICTURES, "big100.jpg"), os.path.join(s.dir, "big100.jpg"))
        rows = [("photos %d" % i, "photo%d.jpg" % i, "photo%d.jpg" % (9 - i)) for i in range(1, 9)]
        rows.append(("big", "big100.jpg", "red.bmp"))
        make_dbf(s.dir, rows)
        try:
            self.start_on(s, prober, [])
            time.sleep(5)  # the first record's pictures decoded
            if self.wanted("pictures-run"):
                self.measure(s, prober, "pictures-run", lambda: s.button("Run"), 10)
                s.button("Run")  # Stop
                time.sleep(2)
            if self.wanted("viewer-100mp"):
                s.nav("last")
                time.sleep(8)  # the tiles' own (fitted) decodes of the big picture done

                def viewer_shown():
                    for w in s.windows(""):
                        if s.x("xdotool", "getwindowname", w).startswith("big100.jpg ("):
                            return True
                    return False

                t0 = time.monotonic()
                s.click(TILES[0][0] + 68, TILES[0][1] + 64, double=True)
                note = "no viewer within the cap"
                while time.monotonic() - t0 < self.cap:
                    if viewer_shown():
                        note = "viewer titled after %.1f s" % (time.monotonic() - t0)
                        break
                    time.sleep(0.1)
                time.sleep(2)
                if SHOTS:
                    s.root_shot(os.path.join(SHOTS, "%s-viewer-100mp.png" % self.name))
                self.record("viewer-100mp", prober, t0, time.monotonic(), note)
        finally:
            prober.close()
            s.finish()

    def run_pg(self, server):
        names = ["pg-up-idle", "pg-dead-idle", "pg-dead-last", "pg-dead-edit", "pg-dead-post", "pg-dead-insert",
                 "pg-stopped-edit"]
        if not any(self.wanted(n) for n in names):
            return
        server.psql(TABLE)
        s, prober = self.session()
        link = LinkProxy(server)

        def settle(refresh=False):
            self.close_boxes(s)
            link.dropped.clear()
            time.sleep(3)
            self.close_boxes(s)
            if refresh:
                # A failure a poll met may be kept and reported by the next
                # action without trying (the base build does): a Refresh with
                # the link up takes it, so that the next action is measured
                # on its own.
                s.nav("refresh")
                time.sleep(2)
                self.close_boxes(s)

        try:
            self.start_on(s, prober, ["postgresql://postgres@127.0.0.1:%d/test?connect_timeout=10" % link.port,
                                      "pictures"])
            s.wait_tiles("green.JPG", "orange.wmf")  # row 1: 1 % 3 = 1
            time.sleep(1)
            if self.wanted("pg-up-idle"):
                self.idle(s, prober, "pg-up-idle")
            if self.wanted("pg-dead-idle"):
                link.dropped.set()
                self.idle(s, prober, "pg-dead-idle")
                settle(refresh=True)
            if self.wanted("pg-dead-last"):
                link.dropped.set()
                self.act_until_box(s, prober, "pg-dead-last", lambda: s.nav("last"))
                settle(refresh=True)
                s.nav("first")
                time.sleep(1)
            if self.wanted("pg-dead-edit"):
                link.dropped.set()
                self.act_until_box(s, prober, "pg-dead-edit", lambda: s.nav("edit"))
                settle()
                s.key("Escape")
            if self.wanted("pg-dead-post"):
                s.nav("edit")
                time.sleep(1)
                self.close_boxes(s)
                # The first record's ID cell, Tab to NAME, a value typed,
                # Tab again: the grid hands the value to the record, which
                # the server checks while the link is still up.
                s.click(*ID_CELL)
                s.key("Tab")
                s.type("posted")
                s.key("Tab")
                time.sleep(1)
                self.close_boxes(s)
                link.dropped.set()
                self.act_until_box(s, prober, "pg-dead-post", lambda: s.nav("post"))
                settle()
                s.nav("cancel")
                time.sleep(1)
                self.close_boxes(s)
            if self.wanted("pg-dead-insert"):
                link.dropped.set()

                def insert_and_post():
                    # Insert alone asks nothing of the server (a blank row is
                    # added locally); its Post is what writes.
                    s.nav("insert")
                    s.nav("post")

                self.act_until_box(s, prober, "pg-dead-insert", insert_and_post)
                settle()
                s.nav("cancel")
                time.sleep(1)
                self.close_boxes(s)
            if self.wanted("pg-stopped-edit"):
                server.psql("select 1")
                server._run([os.path.join(server.bin, "pg_ctl"), "-D", server.data, "-m", "fast", "-w", "stop"])
                try:
                    self.act_until_box(s, prober, "pg-stopped-edit", lambda: s.nav("edit"))
                finally:
                    server.start()
        finally:
            prober.close()
            link.close()
            s.finish()

    def run_no_answer(self, shim):
        if self.wanted("open-no-answer"):
            # A listener that never accepts, its backlog filled: a connect to
            # it is never answered.
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.bind(("127.0.0.1", 0))
            listener.listen(0)
            port = listener.getsockname()[1]
            fillers = []
            for _ in range(3):
                c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                c.setblocking(False)
                c.connect_ex(("127.0.0.1", port))
                fillers.append(c)
            try:
                self.open_until_box("open-no-answer",
                                    "postgresql://postgres@127.0.0.1:%d/test?connect_timeout=10" % port, {})
            finally:
                for c in fillers:
                    c.close()
                listener.close()
        if self.wanted("open-name-hangs"):
            self.open_until_box("open-name-hangs", "postgresql://postgres@%s:5432/test?connect_timeout=10" % HANG_NAME,
                                {"LD_PRELOAD": shim, "PT_SHIM_HANG_NAME": HANG_NAME, "PT_SHIM_HANG_SECONDS": "30"})

    def open_until_box(self, scenario, uri, env):
        """Starts the program on `uri` and measures until its error box shows
        (or the cap), counting the time before its window showed as silence."""
        s, prober = self.session()
        try:
            s.log = open(os.path.join(s.dir, "program.log"), "w")
            t0 = time.monotonic()
            s.app = subprocess.Popen([s.exe, uri, "pictures"], cwd=s.dir, env=dict(s.env, **env), stdout=s.log,
                                     stderr=s.log)
            shown = None
            box = None
            while time.monotonic() - t0 < self.cap:
                w = s.windows("Thread")
                if w and shown is None:
                    shown = time.monotonic() - t0
                    prober.target(w[-1])
                if s.windows("^picturetable$"):
                    box = time.monotonic() - t0
                    break
                if s.app.poll() is not None:
                    break
                time.sleep(0.05)
            note = "window after %s, box after %s" % (
                "%.1f s" % shown if shown is not None else "never",
                "%.1f s" % box if box is not None else "never")
            if box is not None:
                try:
                    text = " ".join(s.error_box_text(timeout=5).split())
                    note += ": " + (text[:90] + "…" if len(text) > 90 else text)
                except Exception:  # noqa: BLE001 - the text is only a note
                    pass
            t1 = t0 + box if box is not None else time.monotonic()
            self.record(scenario, prober, t0, t1, note)
            if shown is None:
                # Nothing to ping: the silence is the whole wait.
                self.results[scenario] = (t1 - t0, None, 0, 0, note)
            elif shown > 0:
                r = self.results[scenario]
                # Before its window showed, the program answered nothing.
                self.results[scenario] = (max(r[0], shown),) + r[1:]
            print("  %-6s %-16s counted with the wait for the window: worst gap %s" % (
                self.name, scenario, ms(self.results[scenario][0])), flush=True)
        finally:
            prober.close()
            s.finish()


def ms(v):
    return "   -   " if v is None else "%7.0f ms" % (1000 * v) if v < 10 else "%7.1f s " % v


def main(argv):
    builds = []
    cap, only = 40.0, None
    args = iter(argv)
    for a in args:
        if a == "--cap":
            cap = float(next(args))
        elif a == "--shots":
            global SHOTS
            SHOTS = os.path.abspath(next(args))
            os.makedirs(SHOTS, exist_ok=True)
        elif a == "--only":
            only = next(args)
        elif "=" in a:
            name, path = a.split("=", 1)
            builds.append((name, os.path.abspath(path)))
        else:
            sys.exit(__doc__)
    if not builds:
        sys.exit(__doc__)
    runs = [Run(name, path, cap, only) for name, path in builds]
    shim = build_shim()
    with PgServer() as server:
        for r in runs:
            print("== %s: %s" % (r.name, r.binary), flush=True)
            r.run_dbf()
            r.run_dbf_hang(shim)
            r.run_pictures()
            r.run_pg(server)
            r.run_no_answer(shim)
    scenarios = []
    for r in runs:
        scenarios += [k for k in r.results if k not in scenarios]
    print("\n| scenario | " + " | ".join("%s worst gap / p99" % r.name for r in runs) + " |")
    print("|---|" + "---|" * len(runs))
    for sc in scenarios:
        cells = []
        for r in runs:
            v = r.results.get(sc)
            if v is None:
                cells.append("-")
            else:
                cell = "%s / %s" % (ms(v[0]).strip(), ms(v[1]).strip())
                cells.append(cell + (" (%s)" % v[4] if v[4] else ""))
        print("| %s | %s |" % (sc, " | ".join(cells)))


if __name__ == "__main__":
    main(sys.argv[1:])
