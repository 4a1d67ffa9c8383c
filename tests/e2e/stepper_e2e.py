#!/usr/bin/env python3
"""The record stepper on the real program: Run walks the sample table in
order, a navigator click during the run, the picture dialog during the run,
Stop, closing during the run. Usage: stepper_e2e.py BINARY"""

import os
import shutil
import subprocess
import sys
import time

from e2e_lib import check, run

# The sample records as the tiles show them (PICT1 colour, PICT2 colour).
RECORDS = {("red", "blue"): 1, ("green", "orange"): 2, ("purple", "yellow"): 3,
           ("magenta", "blank"): 4, ("blank", "red"): 5, ("blue", "green"): 6}
GRID_ROW0_Y, GRID_ROW_HEIGHT, GRID_NAME_X = 65, 16, 140


def record_of(s, img):
    """(record by the tiles, record by the grid's current row), None where unclear."""
    tiles = s.tiles(img)
    pict1, pict2 = set(tiles[0::2]), set(tiles[1::2])
    by_tiles = RECORDS.get((pict1.pop(), pict2.pop())) if len(pict1) == 1 and len(pict2) == 1 else None
    rows = [r for r in range(6)
            if (lambda c: c[2] > 150 and c[0] < 120)(img.pixel(GRID_NAME_X, GRID_ROW0_Y + GRID_ROW_HEIGHT * r))]
    by_grid = rows[0] + 1 if len(rows) == 1 else None
    return by_tiles, by_grid


def watch(s, seconds, every=0.1):
    """Screenshots about every `every` s: a list of (time, by_tiles, by_grid)."""
    out = []
    end = time.time() + seconds
    while time.time() < end:
        t = time.time()
        out.append((t,) + record_of(s, s.shot()))
        time.sleep(max(0, every - (time.time() - t)))
    return out


def runs(samples, which):
    """Collapses samples into [record, first seen, last seen] runs (unclear shots skipped)."""
    out = []
    for sample in samples:
        t, rec = sample[0], sample[which]
        if rec is None:
            continue
        if out and out[-1][0] == rec:
            out[-1][2] = t
        else:
            out.append([rec, t, t])
    return out


def check_cyclic(seq, what):
    for a, b in zip(seq, seq[1:]):
        check(b == a % 6 + 1, "%s went %s" % (what, seq))


def test_run_walks_the_table_in_order_and_stop_halts_it(new_session):
    s = new_session()
    s.start()
    s.wait_tiles("red.bmp", "blue.jpg")
    s.button("Run")
    samples = watch(s, 4.2)
    for which, what in ((1, "the tiles"), (2, "the grid's current row")):
        r = runs(samples, which)
        seq = [x[0] for x in r]
        check_cyclic(seq, what)
        check(set(seq) == set(range(1, 7)), "%s showed only %s" % (what, seq))
    # The last record stays for two intervals, every other for one.
    r = runs(samples, 1)
    inner = r[1:-1]  # whole runs only
    six = [b - a for rec, a, b in inner if rec == 6]
    others = sorted(b - a for rec, a, b in inner if rec != 6)
    check(six and others, "runs: %s" % r)
    check(six[0] > others[len(others) // 2] + 0.1, "record 6 lasted %.2f s, the others %s" % (six[0], others))
    s.button("Run")  # now "Stop"
    time.sleep(0.5)
    after = [x[1] for x in watch(s, 1.2)]
    check(len(set(after)) == 1, "still stepping after Stop: %s" % after)


def test_a_navigator_click_during_the_run_continues_from_there(new_session):
    s = new_session()
    s.start()
    s.wait_tiles("red.bmp", "blue.jpg")
    s.button("Run")
    while record_of(s, s.shot())[1] not in (4, 5):
        time.sleep(0.05)
    s.nav("first")
    t_click = time.time()
    samples = watch(s, 1.5)
    seq = [x[0] for x in runs(samples, 2)]
    # Without the click the walk would go on to 5 or 6; from the first record
    # it reaches at most 3 before the first screenshot, even on a busy machine.
    check(seq and seq[0] in (1, 2, 3), "after First the grid went %s" % seq)
    check_cyclic(seq, "the grid")
    check(time.time() - t_click < 3, "slow")


def test_the_picture_dialog_during_the_run_keeps_the_steps_going(new_session):
    s = new_session()
    os.mkdir(os.path.join(s.dir, "p"))
    shutil.copy(os.path.join(s.dir, "magenta.jpeg"), os.path.join(s.dir, "p", "pick.jpeg"))
    s.start()
    s.wait_tiles("red.bmp", "blue.jpg")
    s.button("Run")
    s.button("Open Picture")
    s.dialog()
    samples = watch(s, 1.6)
    seq = [x[0] for x in runs(samples, 2)]
    check(len(seq) >= 4, "while the dialog was open the grid went only %s" % seq)
    s.type(os.path.join(s.dir, "p", "pick.jpeg"))
    before = record_of(s, s.shot())[1]
    s.key("Return")
    after = record_of(s, s.shot())[1]
    time.sleep(0.3)
    s.button("Run")  # Stop
    time.sleep(0.4)
    out = subprocess.run(["ogrinfo", "-q", "-al", os.path.join(s.dir, "TEST.dbf")],
                         capture_output=True, text=True).stdout
    picked = [i + 1 for i, chunk in enumerate(out.split("OGRFeature(TEST):")[1:]) if "pick.jpeg" in chunk]
    check(len(picked) == 1, "records holding the pick: %s" % picked)
    # The record current when the dialog closed: seen just before or after.
    check(picked[0] in (before, after, (before or 0) % 6 + 1), "stored in %s, current %s/%s" % (picked, before, after))


def test_closing_during_the_run_ends_within_half_a_second(new_session):
    s = new_session()
    s.start()
    s.wait_tiles("red.bmp", "blue.jpg")
    s.button("Run")
    time.sleep(1.3)
    s.close_promptly()


if __name__ == "__main__":
    run([test_run_walks_the_table_in_order_and_stop_halts_it,
         test_a_navigator_click_during_the_run_continues_from_there,
         test_the_picture_dialog_during_the_run_keeps_the_steps_going,
         test_closing_during_the_run_ends_within_half_a_second], sys.argv[1])
