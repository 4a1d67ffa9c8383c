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
  pg-*         a PostgreSQL server of its own (tests/e2e/pg_server.py), a table of
               400 rows, reached over TCP on 127.0.0.1 through a forwarder that,
               dropped, stops moving bytes but keeps every socket open:
    pg-up-idle       link up, 5 s idle
    pg-dead-idle     link dead, 5 s idle (the live view's poll)
    pg-dead-last     link dead, the navigator's Last (rows beyond those held)
    pg-dead-edit     link dead, the navigator's Edit (the row lock)
    pg-dead-post     link up, Edit, a value typed in the edit box; link dead, Post
    pg-dead-insert   link dead, the navigator's Insert, a value typed in the edit
                     box, Post (measured from the Insert click)
  pg-stopped-edit    link up, the server stopped (pg_ctl stop -m fast), then Edit
  open-no-answer     the program started on 127.0.0.1:PORT whose listener never
                     accepts and whose backlog is full (connect_timeout=10); the
                     time until the window first shows is reported beside it
After each failed action the error box is closed (its text is kept in the
note), the link restored and the program given 3 s to settle; after the idle
and Last scenarios a Refresh with the link up follows, so that a failure the
poll kept is not what the next action reports. Every socket is on 127.0.0.1.

Run (not from ctest: it is a benchmark):
  bench/stall_probe.py base=/path/to/base/picturetable main=build/src/app/picturetable
  [--cap SECONDS] (default 40: the base build holds the window for up to 35 s)
  [--only SUBSTRING] (only the scenarios whose name holds it)
  [--shots DIR] (a screenshot of the screen 2 s into each action, to see what it did)
Needs Xvfb, openbox, xdotool, xwininfo, python3-xlib and a PostgreSQL server
under /usr/lib/postgresql."""

import os
import select
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))

from e2e_lib import EDIT1, Session  # noqa: E402
from pg_server import LinkProxy, PgServer  # noqa: E402
from Xlib import X, display, protocol  # noqa: E402

PING_EVERY = 0.020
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

    def start_on(self, s, prober, args):
        s.log = open(os.path.join(s.dir, "program.log"), "w")
        s.app = subprocess.Popen([s.exe, *args], cwd=s.dir, env=s.env, stdout=s.log, stderr=s.log)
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
                s.click(EDIT1[0] + 100, EDIT1[1] + 10)
                s.key("ctrl+a")
                s.type("red.bmp")
                time.sleep(0.5)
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
                    s.click(EDIT1[0] + 100, EDIT1[1] + 10)
                    s.type("blue.jpg")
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

    def run_no_answer(self):
        if not self.wanted("open-no-answer"):
            return
        # A listener that never accepts, its backlog filled: a connect to it
        # is never answered.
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
        s, prober = self.session()
        try:
            s.log = open(os.path.join(s.dir, "program.log"), "w")
            t0 = time.monotonic()
            s.app = subprocess.Popen([s.exe, "postgresql://postgres@127.0.0.1:%d/test?connect_timeout=10" % port,
                                      "pictures"], cwd=s.dir, env=s.env, stdout=s.log, stderr=s.log)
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
            self.record("open-no-answer", prober, t0, time.monotonic(), note)
            if shown is None:
                # Nothing to ping: the silence is the whole wait.
                self.results["open-no-answer"] = (time.monotonic() - t0, None, 0, 0, note)
            elif shown > 0:
                r = self.results["open-no-answer"]
                # Before its window showed, the program answered nothing.
                self.results["open-no-answer"] = (max(r[0], shown),) + r[1:]
            print("  %-6s %-16s counted with the wait for the window: worst gap %s" % (
                self.name, "open-no-answer", ms(self.results["open-no-answer"][0])), flush=True)
        finally:
            prober.close()
            s.finish()
            for c in fillers:
                c.close()
            listener.close()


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
    with PgServer() as server:
        for r in runs:
            print("== %s: %s" % (r.name, r.binary), flush=True)
            r.run_dbf()
            r.run_pg(server)
            r.run_no_answer()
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
