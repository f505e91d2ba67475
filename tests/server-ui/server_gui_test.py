#!/usr/bin/python3
"""server-gui as a person uses it: a real window under Xvfb against the real
mvtessard with emulated devices, driven through the accessibility tree
(dogtail over AT-SPI) and photographed at each main state.

Run inside a test host and a private D-Bus session, for instance:

    build/bin/tshost --timeout 300 -- dbus-run-session -- \\
        /usr/bin/python3 tests/server-ui/server_gui_test.py build/bin build/gui-artifacts

Everything it starts (usbemu, Xvfb, the daemon, the window) is its own child,
stopped by pid at the end. Screenshots (PNG), the window's standard error and
the daemon's log land in the output folder. With --docs PATH the main window
with a shared device is also saved to PATH (scripts/gui-screenshot.sh). Exit status 0 when every check
passed.
"""
import os
import signal
import subprocess
import sys
import time

BIN = os.path.abspath(sys.argv[1])
OUT = os.path.abspath(sys.argv[2])
DOCS = None
if len(sys.argv) > 4 and sys.argv[3] == "--docs":
    DOCS = os.path.abspath(sys.argv[4])

DISPLAY = ":7"
EMU_SOCK = "/tmp/gui-emu.sock"
# Generous bounds: the machine may be loaded.
WAIT = 60.0

os.makedirs(OUT, exist_ok=True)
children = []
failures = []


def log(*args):
    print("[gui-test %6.1f]" % (time.monotonic() - T0), *args, flush=True)


T0 = time.monotonic()


def wait_for(what, fn, timeout=WAIT, interval=0.2):
    """Polls fn until it returns something true; that value, or None."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            v = fn()
        except Exception as e:  # the tree changes under our feet
            v = None
            last = e
        if v:
            return v
        if time.monotonic() >= deadline:
            log("timed out waiting for", what)
            return None
        time.sleep(interval)


def check(cond, what):
    if cond:
        log("ok:", what)
    else:
        log("FAILED:", what)
        failures.append(what)
    return cond


def start(argv, env=None, out=None):
    f = open(out, "wb") if out else subprocess.DEVNULL
    p = subprocess.Popen(argv, env=env, stdout=f, stderr=subprocess.STDOUT if out else subprocess.DEVNULL,
                         start_new_session=True)
    children.append(p)
    return p


def stop(p, timeout=10):
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(5)
    return p.returncode


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "UMOCKDEV_DIR")}
    env.update(extra)
    return env


# --- the host's pieces -------------------------------------------------------

emu = start([BIN + "/usbemu", "--control", EMU_SOCK, "--timeout", "400",
             "--device", "kbd:port=1,serial=K1,product=USB Keyboard",
             "--device", "msc:port=2.3,serial=M1,product=USB 2.0 High Speed Card Reader Writer",
             "--", "sleep", "390"], env=clean_env(), out=OUT + "/usbemu.log")
if not wait_for("usbemu control socket", lambda: os.path.exists(EMU_SOCK)):
    sys.exit("usbemu did not start: " + read(OUT + "/usbemu.log"))
emu_env = clean_env()
for line in subprocess.run([BIN + "/usbemu", "ctl", EMU_SOCK, "env"], capture_output=True, text=True,
                           timeout=30).stdout.splitlines():
    k, _, v = line.partition("=")
    emu_env[k] = v


def usbemu_ctl(*args):
    r = subprocess.run([BIN + "/usbemu", "ctl", EMU_SOCK] + list(args), capture_output=True, text=True, timeout=30)
    return r.returncode == 0


xvfb = start(["Xvfb", DISPLAY, "-screen", "0", "900x560x24", "-nolisten", "tcp"], env=clean_env(),
             out=OUT + "/xvfb.log")
if not wait_for("the X server", lambda: os.path.exists("/tmp/.X11-unix/X" + DISPLAY[1:])):
    sys.exit("Xvfb did not start: " + read(OUT + "/xvfb.log"))

daemon_runs = 0


def start_daemon():
    global daemon_runs
    daemon_runs += 1
    logf = "%s/mvtessard-%d.log" % (OUT, daemon_runs)
    p = start([BIN + "/mvtessard", "-B", "-v", "debug"], env=emu_env, out=logf)
    if not wait_for("the daemon's main loop", lambda: "entering the main loop" in read(logf)):
        sys.exit("mvtessard did not start: " + read(logf))
    return p


daemon = start_daemon()

GUI_ERR = OUT + "/server-gui.stderr"
gui = start([BIN + "/server-gui"], env=clean_env(DISPLAY=DISPLAY, G_DEBUG="fatal-criticals",
                                                 GDK_BACKEND="x11", NO_AT_BRIDGE="0"),
            out=GUI_ERR)

# --- the accessibility tree ----------------------------------------------------

os.environ["DISPLAY"] = DISPLAY
from dogtail.config import config  # noqa: E402

config.checkForA11y = False
config.logDebugToFile = False
config.searchCutoffCount = 5
config.defaultDelay = 0.2
from dogtail import tree  # noqa: E402
from dogtail.predicate import GenericPredicate  # noqa: E402

import gi  # noqa: E402

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402


def screenshot(name, copy_to=None):
    root = Gdk.get_default_root_window()
    pb = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
    path = "%s/%s.png" % (OUT, name)
    pb.savev(path, "png", [], [])
    log("screenshot", path)
    if copy_to:
        # The main window alone (it sits at the top left, 800 x 450).
        pb.new_subpixbuf(0, 0, 800, 450).savev(copy_to, "png", [], [])
        log("copied to", copy_to)
    return path


def app():
    for a in tree.root.children:
        if a.name == "server-gui":
            return a
    return None


def find_all(node, role, name_part=None, depth_limit=12):
    found = []

    def walk(n, depth):
        if depth > depth_limit:
            return
        try:
            kids = n.children
        except Exception:
            return
        for c in kids:
            try:
                if c.roleName == role and (name_part is None or name_part in (c.name or "")):
                    found.append(c)
            except Exception:
                continue
            walk(c, depth + 1)

    walk(node, 0)
    return found


def showing(n):
    try:
        return n.showing
    except Exception:
        return False


def text_of(n):
    try:
        return n.queryText().getText(0, -1)
    except Exception:
        return ""


nodes = {}


def window():
    a = app()
    if not a:
        return None
    for w in a.children:
        if w.roleName == "frame" and w.name == "Tessary Server":
            return w
    return None


def cached(key, fn):
    """A node found once (the window's widgets stay for its life)."""
    if key not in nodes:
        v = fn()
        if not v:
            return None
        nodes[key] = v
    return nodes[key]


def device_view():
    def find():
        w = window()
        for t in find_all(w, "toggle button", "Devices", 3):
            if t.name == "Devices":
                panes = find_all(t, "layered pane", None, 3)
                return panes[0] if panes else None
        return None

    return cached("devices", find)


def items():
    v = device_view()
    return [text_of(c) for c in v.children] if v else []


def item_index(part):
    for i, t in enumerate(items()):
        if part in t:
            return i
    return None


def button(label):
    def find():
        for b in find_all(window(), "push button", label, 4):
            if b.name == label:
                return b
        return None

    return cached("button " + label, find)


def select_item(part):
    i = item_index(part)
    if i is None:
        return False
    device_view().querySelection().selectChild(i)
    return True


def statusbar_text():
    def find():
        for f in window().children[0].children:
            if f.roleName == "filler":
                labels = find_all(f, "label", None, 2)
                if labels:
                    return labels[0]
        return None

    label = cached("statusbar", find)
    return label.name if label else ""


def usable(b):
    return b if b and b.sensitive and showing(b) else None


w = wait_for("the main window", window)
if not w:
    screenshot("no-window")
    sys.exit("the window did not come up; stderr:\n" + read(GUI_ERR))

check(wait_for("both devices listed", lambda: len([n for n in items() if "Ready for sharing" in n]) == 2),
      "both devices are listed, ready for sharing: %r" % items())
check(any(n.startswith("USB Keyboard\nUSB Port: 1-1\n") for n in items()), "keyboard text: %r" % items())
check(any(n.startswith("USB 2.0 High Speed Card Reader\nWriter\nUSB Port: 1-2.3\n") for n in items()),
      "long name broken at a space, port path behind a hub: %r" % items())
screenshot("01-devices")

# Share the keyboard from the toolbar.
check(select_item("USB Keyboard"), "select the keyboard")
check(wait_for("keyboard in the status bar", lambda: statusbar_text().startswith("USB Keyboard\n")),
      "the status bar follows the selection: %r" % statusbar_text())
share = wait_for("Share Device button", lambda: usable(button("Share Device")))
check(share is not None, "Share Device is offered for an unshared device")
check("Status: Ready for sharing" in statusbar_text(), "status bar: %r" % statusbar_text())
if share:
    share.doActionNamed("click")
check(wait_for("keyboard shared", lambda: any("USB Keyboard" in n and "Shared, not connected" in n for n in items())),
      "the keyboard is shared: %r" % items())
unshare = wait_for("Stop Sharing button", lambda: usable(button("Stop Sharing")))
check(unshare is not None, "Stop Sharing is offered for a shared device")
check(not showing(button("Share Device")), "Share Device is hidden")
screenshot("02-shared", DOCS)

# The daemon agrees (server-cli in the same host).
cli = subprocess.run([BIN + "/server-cli", "list"], capture_output=True, text=True, timeout=30)
check(any("Shared" in l and "USB Keyboard" in l and "Unshared" not in l for l in cli.stdout.splitlines()),
      "the daemon lists the keyboard as shared:\n" + cli.stdout)

if unshare:
    unshare.doActionNamed("click")
check(wait_for("keyboard unshared", lambda: any("USB Keyboard" in n and "Ready for sharing" in n for n in items())),
      "the keyboard is unshared again: %r" % items())

# A device plugged while the window is open appears without a restart.
check(usbemu_ctl("plug", "mouse:port=3,serial=MO1,product=Mouse"), "plug a mouse")
check(wait_for("the mouse", lambda: any(n.startswith("Mouse\n") for n in items())),
      "the plugged mouse appears: %r" % items())
screenshot("03-plugged")

# The daemon restarted: the views empty, then the window reconnects.
check(stop(daemon, 20) == 0, "the daemon stops cleanly")
check(wait_for("views emptied", lambda: items() == []), "the device view is emptied: %r" % items())
screenshot("05-daemon-gone")
daemon = start_daemon()
check(wait_for("reconnected", lambda: len([n for n in items() if "Ready for sharing" in n]) == 3, timeout=WAIT),
      "the window reconnects and lists the three devices: %r" % items())
screenshot("06-reconnected")

# The window's standard error: every picture loaded, nothing critical.
err = read(GUI_ERR)
check("Unable to load icon" not in err, "every icon loaded")
check("CRITICAL" not in err and "Gtk-WARNING" not in err, "no GTK critical or warning on standard error")
check(err.count("Connected to the daemon") >= 2, "connected twice (before and after the restart)")
check(gui.poll() is None, "the window is still running")

log("server-gui standard error:\n" + read(GUI_ERR))
for p in reversed(children):
    stop(p)
if failures:
    log("%d check(s) failed" % len(failures))
    sys.exit(1)
log("all checks passed")
