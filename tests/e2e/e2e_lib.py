"""Drives the real picturetable executable in a real X session (Xvfb with
openbox), as a user would: clicks and keys with xdotool, screenshots with
xwd, the clipboard with xclip. Used by the end-to-end test scripts."""

import os
import shutil
import subprocess
import sys
import tempfile
import time

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLES = os.path.join(SOURCE_DIR, "samples")

# The sample pictures' colours (see samples/README.md).
COLOURS = {
    "red": (255, 0, 0), "blue": (0, 0, 255), "green": (0, 160, 0), "magenta": (255, 0, 255),
    "yellow": (255, 255, 0), "orange": (255, 128, 0), "purple": (128, 0, 128),
}
SAMPLE_COLOUR = {
    "red.bmp": "red", "blue.jpg": "blue", "green.JPG": "green", "magenta.jpeg": "magenta",
    "yellow.ico": "yellow", "orange.wmf": "orange", "purple.emf": "purple", "": "blank",
}

# Client coordinates of the controls, as the window lays them out.
TILES = [(8 + 138 * (i % 5), 200 + 130 * (i // 5)) for i in range(10)]  # top-left of tiles 1..10
NAV_BUTTONS = ["first", "prior", "next", "last", "insert", "delete", "edit", "post", "cancel", "refresh"]
BUTTONS = {"Open Picture": (8, 472), "Open Picture 2": (88, 472), "Show Picture": (168, 472), "Run": (248, 472)}
EDIT1 = (8, 504, 353, 21)


# How long, in seconds, a scenario waits for something the program does on
# its own time (a window, a repaint, a refresh) before calling it a fault: long
# enough that only a fault reaches it, on however slow or busy a machine.
PATIENCE = 30

# How long closing may take: half a second, measured on the plain build.
CLOSE_LIMIT = 5.0 if os.environ.get("PT_E2E_SANITIZED") else 0.5


class Failure(Exception):
    pass


def check(cond, message):
    if not cond:
        raise Failure(message)


def no_error_box_for(s, seconds):
    """Whether no message box of the program shows within `seconds`."""
    end = time.time() + seconds
    while time.time() < end:
        if s.windows("^picturetable$"):
            return False
        time.sleep(0.2)
    return True


class Image:
    """A screenshot as RGB rows (from a binary PPM)."""

    def __init__(self, ppm):
        parts = []
        i = 0
        while len(parts) < 4:  # magic, width, height, maxval
            while ppm[i:i + 1].isspace():
                i += 1
            if ppm[i:i + 1] == b"#":
                i = ppm.index(b"\n", i)
                continue
            j = i
            while not ppm[j:j + 1].isspace():
                j += 1
            parts.append(ppm[i:j])
            i = j
        self.width, self.height = int(parts[1]), int(parts[2])
        self.data = ppm[i + 1:]

    def pixel(self, x, y):
        o = 3 * (y * self.width + x)
        return tuple(self.data[o:o + 3])

    def median(self, x, y, w, h):
        """Median colour of a box, channel by channel."""
        px = [self.pixel(xx, yy) for yy in range(y, y + h) for xx in range(x, x + w)]
        return tuple(sorted(p[c] for p in px)[len(px) // 2] for c in range(3))


class XwdImage(Image):
    """A screenshot straight from xwd's 24/32-bit TrueColor dump."""

    def __init__(self, xwd):
        import struct
        f = struct.unpack(">25I", xwd[:100])
        header_size, width, height = f[0], f[4], f[5]
        byte_order, bits_per_pixel, bytes_per_line, ncolors = f[7], f[11], f[12], f[19]
        check(bits_per_pixel in (24, 32), "xwd gave %d bits per pixel" % bits_per_pixel)
        self.bpp = bits_per_pixel // 8
        self.width, self.height = width, height
        self.stride = bytes_per_line
        self.pixels = xwd[header_size + 12 * ncolors:]
        self.lsb = byte_order == 0

    def pixel(self, x, y):
        o = y * self.stride + self.bpp * x
        b = self.pixels[o:o + self.bpp]
        return (b[2], b[1], b[0]) if self.lsb else tuple(b[-3:])


def nearest(colour, background):
    table = dict(COLOURS, blank=background)
    name, dist = min(((n, sum((a - b) ** 2 for a, b in zip(c, colour))) for n, c in table.items()),
                     key=lambda t: t[1])
    return name if dist < 60 ** 2 else "other%s" % (colour,)


class Session:
    """A fresh folder with the program and the samples, and an X display."""

    def __init__(self, binary, table=True, extra_env=None, user=None):
        self.user = user  # run the program as this user (root may write any file)
        self.dir = tempfile.mkdtemp(prefix="pt_e2e_")
        os.chmod(self.dir, 0o755)
        self.exe = os.path.join(self.dir, "picturetable")
        shutil.copy2(binary, self.exe)
        for f in os.listdir(SAMPLES):
            if f.endswith((".md", ".sh")):
                continue
            if not table and f.startswith("TEST."):
                continue
            shutil.copy2(os.path.join(SAMPLES, f), self.dir)
        self.env = dict(os.environ)
        self.env.pop("QT_QPA_PLATFORM", None)
        self.env.update(extra_env or {})
        self.procs = []
        self.app = None
        self._open_display()

    def _open_display(self):
        """Starts the X server and the window manager. Nothing may outlive a
        session that could not start: an X server left running keeps the
        test's output open, and whoever reads it waits on it."""
        self.wm_log = self.dir + ".openbox.log"  # beside the folder, whose files some tests compare
        try:
            self._start_display()
        except BaseException:
            self.finish()
            raise

    def _start_display(self):
        r, w = os.pipe()
        # Its output goes nowhere, so that even an X server left behind holds
        # no caller's pipe open.
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                                pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(xvfb)
        os.close(w)
        num = b""
        while not num.endswith(b"\n"):
            chunk = os.read(r, 16)
            check(chunk, "Xvfb did not start")
            num += chunk
        os.close(r)
        self.env["DISPLAY"] = ":" + num.decode().strip()
        # A window mapped before the window manager runs is neither framed
        # nor placed by it: wait until it has announced itself on the root
        # window (the EWMH check window), which it does once it manages. One
        # that ended first (it did once, on a busy machine) is started again.
        end = time.time() + PATIENCE
        wm = None
        while "window id #" not in self.x("xprop", "-root", "_NET_SUPPORTING_WM_CHECK"):
            check(time.time() < end, "openbox did not start")
            if wm is None or wm.poll() is not None:
                if wm is not None:
                    with open(self.wm_log) as log:
                        print("  openbox ended (%s), starting it again: %s" % (wm.returncode, log.read()[-2000:]),
                              flush=True)
                with open(self.wm_log, "w") as log:
                    wm = subprocess.Popen(["openbox"], env=self.env, stdout=log, stderr=log)
                self.procs.append(wm)
            time.sleep(0.05)

    def x(self, *args, capture=True):
        return subprocess.run(list(args), env=self.env, capture_output=capture, text=True, timeout=30).stdout

    def start(self):
        self.launch()
        self.window = self.wait_window("Thread")
        self.sync_origin()

    def launch(self):
        """Starts the program without waiting for its window."""
        self.log = open(os.path.join(self.dir, "program.log"), "w")
        kw = {}
        if self.user:
            import pwd
            pw = pwd.getpwnam(self.user)
            kw = dict(user=pw.pw_uid, group=pw.pw_gid, extra_groups=[])
        self.app = subprocess.Popen([self.exe], cwd="/", env=self.env, stdout=self.log, stderr=self.log, **kw)

    def wait_window(self, name, timeout=PATIENCE):
        end = time.time() + timeout
        while time.time() < end:
            out = self.x("xdotool", "search", "--onlyvisible", "--name", name).split()
            if out:
                return out[-1]
            check(self.app is None or self.app.poll() is None, "the program ended: " + self.program_log())
            time.sleep(0.1)
        raise Failure("no window named %r" % name)

    def windows(self, name):
        return self.x("xdotool", "search", "--onlyvisible", "--name", name).split()

    def sync_origin(self):
        """Screen position of the main window's client area."""
        info = self.x("xwininfo", "-id", self.window)
        get = lambda key: int(info.split(key)[1].split()[0])
        self.origin = (get("Absolute upper-left X:"), get("Absolute upper-left Y:"))
        self.client_size = (get("Width:"), get("Height:"))

    def frame_position(self):
        """Screen position of the window's outer frame (with the decoration)."""
        info = self.x("xwininfo", "-id", self.window)
        get = lambda key: int(info.split(key)[1].split()[0])
        return (get("Absolute upper-left X:") - get("Relative upper-left X:"),
                get("Absolute upper-left Y:") - get("Relative upper-left Y:"))

    def shot(self):
        """The main window's client area; pixels in client coordinates. The
        X server may refuse a window's picture for a moment (while another
        window is placed over it, say): xwd then gives none, and is asked
        again."""
        end = time.time() + PATIENCE
        while True:
            r = subprocess.run(["xwd", "-id", self.window, "-silent"], env=self.env, capture_output=True, timeout=30)
            if len(r.stdout) >= 100:
                return XwdImage(r.stdout)
            why = r.stderr.decode(errors="replace").strip()
            check(time.time() < end, "xwd gave no picture of the window: %s" % why)
            print("  xwd gave no picture of the window (%s); asking again" % why, flush=True)
            time.sleep(0.05)

    def save_shot(self, path):
        self.root_shot(path)

    def click(self, cx, cy, button=1, double=False):
        x, y = self.origin[0] + cx, self.origin[1] + cy
        self.x("xdotool", "mousemove", str(x), str(y))
        time.sleep(0.05)
        self.x("xdotool", "click", "--repeat", "2" if double else "1", str(button))
        time.sleep(0.15)

    def key(self, *keys):
        self.x("xdotool", "key", "--delay", "40", *keys)
        time.sleep(0.15)

    def type(self, text):
        self.x("xdotool", "type", "--delay", "30", text)
        time.sleep(0.15)

    def nav(self, name):
        k = NAV_BUTTONS.index(name)
        self.click(8 + 24 * k + 12, 8 + 12)

    def button(self, caption):
        x, y = BUTTONS[caption]
        self.click(x + 37, y + 12)

    def background(self, img):
        """The window's own colour, just right of the edit box."""
        return img.median(600, 500, 20, 10)

    def tiles(self, img=None):
        img = img or self.shot()
        bg = self.background(img)
        out = []
        for (tx, ty) in TILES:
            c = img.median(tx + 48, ty + 44, 40, 40)
            out.append(nearest(c, bg))
        return out

    def wait_tiles(self, pict1, pict2, timeout=PATIENCE):
        self.wait_colours(SAMPLE_COLOUR[pict1], SAMPLE_COLOUR[pict2], timeout)

    def wait_colours(self, colour1, colour2, timeout=PATIENCE):
        """Waits until the PICT1 tiles show colour1 and the PICT2 tiles colour2."""
        want = [colour1 if i % 2 == 0 else colour2 for i in range(10)]
        end = time.time() + timeout
        while True:
            got = self.tiles()
            if got == want:
                return
            if time.time() > end:
                raise Failure("tiles show %s, expected %s" % (got, want))
            time.sleep(0.2)

    def root_shot(self, path):
        """The whole screen, dialogs included, as a file (PNG)."""
        subprocess.run(["import", "-window", "root", path], env=self.env, timeout=30)

    def root_image(self):
        tmp = os.path.join(self.dir, "root.ppm")
        subprocess.run(["import", "-window", "root", "-depth", "8", tmp], env=self.env, timeout=30)
        with open(tmp, "rb") as f:
            return Image(f.read())

    def dialog(self, name="^Open$", left=0, top=640):
        """Waits for the picture dialog and moves it off the tiles; returns its id."""
        d = self.wait_window(name)
        self.x("xdotool", "windowmove", "--sync", d, str(left), str(top))
        self.x("xdotool", "windowactivate", "--sync", d)
        time.sleep(0.4)
        return d

    def window_origin(self, wid):
        info = self.x("xwininfo", "-id", wid)
        get = lambda key: int(info.split(key)[1].split()[0])
        return get("Absolute upper-left X:"), get("Absolute upper-left Y:"), get("Width:"), get("Height:")

    def click_abs(self, x, y, double=False):
        self.x("xdotool", "mousemove", str(x), str(y))
        time.sleep(0.05)
        self.x("xdotool", "click", "--repeat", "2" if double else "1", "1")
        time.sleep(0.2)

    def clipboard(self):
        return self.x("xclip", "-o", "-selection", "clipboard", "-t", "UTF8_STRING")

    def copy(self, *keys):
        """Presses `keys` (ending in a copy) and returns what they put on the
        clipboard. The program takes the keys on its own time: the clipboard
        first holds a marker, and the copy has arrived once it holds
        something else."""
        marker = "pt-e2e: nothing copied yet"
        subprocess.run(["xclip", "-i", "-selection", "clipboard"], input=marker, text=True, env=self.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        self.key(*keys)
        end = time.time() + PATIENCE
        while True:
            text = self.clipboard()
            if text != marker:
                return text
            check(time.time() < end, "%s copied nothing" % "+".join(keys))
            time.sleep(0.1)

    def error_box_text(self, timeout=PATIENCE):
        """Waits for the error box, copies its text as a user would (Ctrl+C),
        closes it with Return and waits until it is gone."""
        box = self.wait_window("^picturetable$", timeout=timeout)
        time.sleep(0.3)
        self.x("xdotool", "windowactivate", "--sync", box)
        text = self.copy("ctrl+c")
        self.key("Return")
        end = time.time() + PATIENCE
        while self.windows("^picturetable$"):
            check(time.time() < end, "the error box did not close")
            time.sleep(0.1)
        return text

    def edit_text(self):
        """The edit box's text, read as a user would: select all, copy."""
        self.x("xdotool", "windowactivate", "--sync", self.window)
        time.sleep(0.2)
        self.click(EDIT1[0] + 100, EDIT1[1] + 10)
        return self.copy("ctrl+a", "ctrl+c")

    def program_log(self):
        try:
            with open(os.path.join(self.dir, "program.log")) as f:
                return f.read()[-3000:]
        except OSError:
            return ""

    def close(self, timeout=0.5):
        """Closes the main window as a user would; returns the seconds it took to end."""
        self.x("xdotool", "windowactivate", "--sync", self.window)
        time.sleep(0.2)
        t0 = time.time()
        self.x("xdotool", "key", "alt+F4")
        try:
            self.app.wait(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            self.app.kill()
            raise Failure("the program did not end after its window was closed")
        return time.time() - t0

    def close_promptly(self):
        """Closes the window and checks that the program ended in time and cleanly
        (a sanitizer report would make the exit code non-zero)."""
        took = self.close()
        print("  closed in %.2f s" % took, flush=True)
        check(took < CLOSE_LIMIT + 0.3, "closing took %.2f s" % took)  # xdotool's own start-up is included
        check(self.app.returncode == 0, "exit code %s: %s" % (self.app.returncode, self.program_log()))

    def finish(self):
        if self.app and self.app.poll() is None:
            self.app.kill()
            self.app.wait()
        for p in reversed(self.procs):
            p.terminate()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(self.dir, ignore_errors=True)
        if os.path.exists(getattr(self, "wm_log", "")):
            os.remove(self.wm_log)


def run(tests, binary):
    """Runs each test function with a fresh session factory; prints a closing line."""
    passed = failed = 0
    only = os.environ.get("E2E_ONLY")
    for test in tests:
        if only and only not in test.__name__:
            continue
        sessions = []

        def new_session(**kw):
            s = Session(binary, **kw)
            sessions.append(s)
            return s

        t0 = time.time()
        try:
            test(new_session)
            passed += 1
            print("PASS %s (%.1f s)" % (test.__name__, time.time() - t0), flush=True)
        except Exception as e:  # noqa: BLE001 - any failure of a test is reported
            failed += 1
            print("FAIL %s: %s" % (test.__name__, e), flush=True)
            for s in sessions:
                keep = os.path.join(tempfile.gettempdir(), "pt_e2e_fail_%s.png" % test.__name__)
                try:
                    s.save_shot(keep)
                    print("  screenshot: %s\n  program log: %s" % (keep, s.program_log()), flush=True)
                except Exception:  # noqa: BLE001
                    pass
        finally:
            for s in sessions:
                s.finish()
    print("%d passed, %d failed" % (passed, failed))
    sys.exit(1 if failed else 0)

# Client position of the PICT1 cell of the first row (indicator, NAME, PICT1
# columns; set once the grid's geometry is known).
GRID_PICT1_CELL = (240, 65)
