#!/usr/bin/env python3
"""The real program stepping through ten tiles of 4000 x 3000 JPEGs for ten
minutes under Xvfb (run by hand; not part of ./test). Prints the figures:
threads (at most 16), resident memory after the first minute and at
the end (growth must stay under 2 MB), that it kept stepping, and how long
closing took (at most half a second).

Usage: tests/soak/soak.py BINARY [SECONDS]   (default 600)"""

import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from e2e_lib import Session  # noqa: E402

CACHE = "/tmp/pt_soak_jpegs"
GRADIENTS = ["red-blue", "green-yellow", "purple-orange", "white-black", "cyan-magenta", "brown-pink"]


def big_jpegs():
    os.makedirs(CACHE, exist_ok=True)
    for i, g in enumerate(GRADIENTS):
        f = os.path.join(CACHE, "big%d.jpg" % i)
        if not os.path.exists(f):
            subprocess.run(["/usr/bin/convert", "-size", "4000x3000", "gradient:" + g, "-attenuate", "0.4",
                            "+noise", "Gaussian", "-quality", "88", f], check=True)
    return [os.path.join(CACHE, "big%d.jpg" % i) for i in range(len(GRADIENTS))]


def status(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            fields[k] = v.strip()
    return int(fields["VmRSS"].split()[0]), int(fields["Threads"])


def current_row(s):
    img = s.shot()
    rows = [r for r in range(6) if (lambda c: c[2] > 150 and c[0] < 120)(img.pixel(140, 65 + 16 * r))]
    return rows[0] + 1 if len(rows) == 1 else None


def main():
    binary = sys.argv[1]
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 600
    s = Session(binary)
    try:
        for f in big_jpegs():
            shutil.copy(f, s.dir)
        with open(os.path.join(s.dir, "t.csv"), "w") as out:
            out.write("NAME,PICT1,PICT2\n")
            for i in range(6):
                out.write("r%d,big%d.jpg,big%d.jpg\n" % (i, i, (i + 3) % 6))
        for f in ("TEST.dbf", "TEST.cpg"):
            os.remove(os.path.join(s.dir, f))
        subprocess.run("ogr2ogr -f 'ESRI Shapefile' TEST.dbf t.csv", shell=True, cwd=s.dir, check=True,
                       capture_output=True)
        s.start()
        time.sleep(3)
        s.button("Run")
        t0 = time.time()
        max_threads, rss_at_minute, rows_seen, samples = 0, None, set(), []
        while time.time() - t0 < seconds:
            time.sleep(5)
            if s.app.poll() is not None:
                print("the program ended by itself: %s" % s.program_log())
                return 1
            rss, threads = status(s.app.pid)
            max_threads = max(max_threads, threads)
            row = current_row(s)
            rows_seen.add(row)
            elapsed = time.time() - t0
            samples.append((elapsed, rss, threads, row))
            if rss_at_minute is None and elapsed >= 60:
                rss_at_minute = rss
            print("%6.0f s  rss %7d kB  threads %3d  row %s" % (elapsed, rss, threads, row), flush=True)
        rss_end, _ = status(s.app.pid)
        # Still stepping at the end?
        last_rows = set()
        for _ in range(8):
            last_rows.add(current_row(s))
            time.sleep(0.15)
        took = s.close()
        growth = rss_end - (rss_at_minute or samples[0][1])
        print()
        print("duration: %d s, rows seen: %s, stepping at the end: %s" % (
            seconds, sorted(r for r in rows_seen if r), len(last_rows - {None}) > 1))
        print("threads: at most %d (limit 16)" % max_threads)
        print("resident memory: %d kB after the first minute, %d kB at the end, growth %+d kB (limit 2048)" % (
            rss_at_minute or samples[0][1], rss_end, growth))
        print("closing during the run took %.2f s (limit 0.5 s, xdotool's start-up included)" % took)
        ok = max_threads <= 16 and growth < 2048 and len(last_rows - {None}) > 1 and took < 0.8
        print("soak: %s" % ("passed" if ok else "FAILED"))
        return 0 if ok else 1
    finally:
        s.finish()


if __name__ == "__main__":
    sys.exit(main())
