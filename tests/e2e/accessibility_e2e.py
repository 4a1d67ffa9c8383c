#!/usr/bin/env python3
"""The window as a screen reader sees it, over AT-SPI (Qt's accessibility
bridge, at-spi2-core, pyatspi) in a D-Bus session of its own: the names and
roles of the controls, the tiles named by their field and file before and
after a record move, and the announcement of a tile's new picture.
Usage: accessibility_e2e.py BINARY [DRAG_SOURCE]"""

import os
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

from e2e_lib import PATIENCE, check, run  # noqa: E402

TITLE = "Thread \u986f\u793a\u5143\u4ef6 Demo"
NAV_HINTS = ["First record", "Prior record", "Next record", "Last record", "Insert record", "Delete record",
             "Edit record", "Post edit", "Cancel edit", "Refresh data"]


def find_app(timeout=PATIENCE):
    end = time.time() + timeout
    while time.time() < end:
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            if app is not None and app.name == "picturetable":
                for frame in app:
                    if frame is not None and frame.name == TITLE:
                        return frame
        time.sleep(0.2)
    seen = [(a.name, [f.name for f in a]) for a in pyatspi.Registry.getDesktop(0) if a is not None]
    raise AssertionError("picturetable's window is not on the accessibility bus: %s" % seen)


def controls(frame):
    """(role name, name) of the window's controls, and of the navigator's buttons."""
    out = []
    for child in frame:
        out.append((child.getRoleName(), child.name, child))
    return out


def tile_names(frame):
    return [c.name for c in frame if c.getRole() == pyatspi.ROLE_IMAGE]


def test_names_roles_and_tiles(new_session):
    s = new_session(extra_env={"QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"})
    s.start()
    s.wait_tiles("red.bmp", "blue.jpg")
    frame = find_app()
    check(frame.getRole() == pyatspi.ROLE_FRAME, "the window is a %s" % frame.getRoleName())

    found = controls(frame)
    for role, name, _ in found:
        check(name, "a %s without a name" % role)
    by_role = {}
    for role, name, node in found:
        by_role.setdefault(role, []).append(name)
    check(sorted(by_role.get("push button", [])) == ["Open Picture", "Open Picture 2", "Run", "Show Picture"],
          "push buttons: %s" % by_role.get("push button"))
    check(by_role.get("text") == ["Picture folder"], "texts: %s" % by_role.get("text"))
    check(by_role.get("table") == ["Records"], "tables: %s" % by_role.get("table"))
    check(by_role.get("tool bar") == ["Record navigator"], "tool bars: %s" % by_role.get("tool bar"))
    navigator = [node for role, _, node in found if role == "tool bar"][0]
    buttons = [(b.getRoleName(), b.name) for b in navigator]
    check(buttons == [("push button", h) for h in NAV_HINTS], "navigator buttons: %s" % buttons)

    want = ["PICT1: red.bmp", "PICT2: blue.jpg"] * 5
    check(tile_names(frame) == want, "tiles: %s" % tile_names(frame))

    # A record move: every tile says its new picture, and announces it. The
    # announcements travel over the bus on their own time: listen until all
    # ten have come, then a little longer for any that should not.
    heard, ending = [], []
    from gi.repository import GLib

    def on_name(event):
        if event.source is not None and event.source.getRole() == pyatspi.ROLE_IMAGE:
            heard.append(event.source.name)
            if not ending and heard.count("PICT1: green.JPG") >= 5 and heard.count("PICT2: orange.wmf") >= 5:
                ending.append(GLib.timeout_add(500, lambda: pyatspi.Registry.stop() and False))

    pyatspi.Registry.registerEventListener(on_name, "object:property-change:accessible-name")
    GLib.timeout_add(300, lambda: s.nav("next") and False)
    GLib.timeout_add(PATIENCE * 1000, lambda: pyatspi.Registry.stop() and False)
    pyatspi.Registry.start()
    pyatspi.Registry.deregisterEventListener(on_name, "object:property-change:accessible-name")

    s.wait_tiles("green.JPG", "orange.wmf")
    want = ["PICT1: green.JPG", "PICT2: orange.wmf"] * 5
    check(tile_names(frame) == want, "tiles after the move: %s" % tile_names(frame))
    check(heard.count("PICT1: green.JPG") == 5 and heard.count("PICT2: orange.wmf") == 5,
          "announced: %s" % heard)
    s.close_promptly()


def named(node, depth=0):
    """(role name, name) of everything under `node`."""
    out = []
    for child in node:
        if child is None:
            continue
        out.append((child.getRoleName(), child.name))
        if depth < 3:
            out += named(child, depth + 1)
    return out


def wait_for(what, pred):
    end = time.time() + PATIENCE
    while not pred():
        check(time.time() < end, what)
        time.sleep(0.2)


def test_find_bar_names_and_sorted_header(new_session):
    s = new_session(extra_env={"QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"})
    s.start()
    s.wait_tiles("red.bmp", "blue.jpg")
    frame = find_app()
    s.key("ctrl+f")
    bar = [c for c in frame if c is not None and c.name == "Find"]
    check(len(bar) == 1, "no find bar among %s" % [c.name for c in frame])
    want = {("text", "Text to find"), ("check box", "Match case"), ("push button", "Find Previous"), ("push button", "Find Next"),
            ("check box", "Show only matching records"), ("push button", "Remove Filter"),
            ("push button", "Close the find bar")}
    wait_for("the find bar's controls: %s" % named(bar[0]), lambda: want <= set(named(bar[0])))
    # Its combo boxes are named by their text, and labelled.
    labels = []
    for c in bar[0]:
        if c is not None and c.getRoleName() == "combo box":
            for r in c.getRelationSet():
                if r.getRelationType() == pyatspi.RELATION_LABELLED_BY:
                    labels.append((c.name, r.getTarget(0).name))
    check(labels == [("All fields", "In:"), ("contains", "Match:")], "combo boxes: %s" % labels)
    check(all(name for _, name in named(bar[0]) if _ in ("push button", "check box", "text")),
          "a control without a name: %s" % named(bar[0]))
    s.key("Escape")

    # A click on NAME's header sorts by it; the header cell says so.
    table = [c for c in frame if c is not None and c.getRoleName() == "table"][0].queryTable()
    s.click(40, 50)
    wait_for("NAME's header says %r" % table.getColumnHeader(0).description,
             lambda: table.getColumnHeader(0).description == "Sorted ascending")
    s.click(40, 50)  # soon after the first: a double click, which sorts on as a click
    wait_for("NAME's header says %r" % table.getColumnHeader(0).description,
             lambda: table.getColumnHeader(0).description == "Sorted descending")
    s.close_promptly()


if __name__ == "__main__":
    run([test_names_roles_and_tiles, test_find_bar_names_and_sorted_header], sys.argv[1])
