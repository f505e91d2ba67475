"""What the window tests of server-gui and client-gui share: children started
and stopped by pid, bounded waits, checks, Xvfb, the window's environment,
the accessibility tree (dogtail over AT-SPI) and screenshots.

A test script calls setup() first, then start_xvfb(), start(...) for its
window and accessibility() before it looks at the tree; it ends with
conclude(), which stops every child and exits 0 when every check passed.
"""
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# Generous bounds: the machine may be loaded.
WAIT = 60.0
T0 = time.monotonic()
children = []
failures = []
OUT = None
PREFIX = "gui-test"
tree = None


def setup(out, prefix="gui-test"):
    """The output folder (made if missing) and the tag of the log lines."""
    global OUT, PREFIX
    OUT = out
    PREFIX = prefix
    os.makedirs(OUT, exist_ok=True)


def log(*a):
    print("[%s %6.1f]" % (PREFIX, time.monotonic() - T0), *a, flush=True)


def wait_for(what, fn, timeout=WAIT, interval=0.2):
    """Polls fn until it returns something true; that value, or None."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            v = fn()
        except Exception:  # the tree changes under our feet
            v = None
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


def start(argv, env=None, out=None, cwd=None):
    """A child in a session of its own, its output to the file out, in the
    folder cwd (default: ours)."""
    f = open(out, "wb") if out else subprocess.DEVNULL
    p = subprocess.Popen(argv, env=env, stdout=f, stderr=subprocess.STDOUT if out else subprocess.DEVNULL,
                         start_new_session=True, cwd=cwd)
    children.append(p)
    return p


def stop(p, timeout=15):
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(5)
    return p.returncode


def stop_all():
    for p in reversed(children):
        stop(p)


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


def start_xvfb(display, size):
    """Xvfb on display with one screen of size ("WxHxD"), up and listening."""
    p = start(["Xvfb", display, "-screen", "0", size, "-nolisten", "tcp"], env=clean_env(), out=OUT + "/xvfb.log")
    if not wait_for("the X server", lambda: os.path.exists("/tmp/.X11-unix/X" + display[1:])):
        sys.exit("Xvfb did not start: " + read(OUT + "/xvfb.log"))
    return p


def gui_env(display, whole_stacks=False):
    """The window's environment: GTK criticals fatal, the accessibility
    bridge on. In a sanitizer build the desktop libraries' own caches are
    not leaks of ours. With whole_stacks, for a window whose leaks are
    checked when it ends on its own, every allocation's stack is unwound
    whole through the libraries built without frame pointers, so that the
    suppressions find the library it came from; that costs most of the
    window's time (about 8 times as long for a window that lists 10,000
    servers), so a window stopped by a signal, which is checked for no
    leak, is left with the sanitizer's fast unwinding."""
    lsan = ":".join(filter(None, [os.environ.get("LSAN_OPTIONS"), "suppressions=" + HERE + "/gui-lsan.supp"]))
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "fast_unwind_on_malloc=0" if whole_stacks else ""]))
    return clean_env(DISPLAY=display, G_DEBUG="fatal-criticals", GDK_BACKEND="x11", NO_AT_BRIDGE="0",
                     LSAN_OPTIONS=lsan, ASAN_OPTIONS=asan)


def check_stderr(err):
    """The window's standard error: every picture loaded, nothing critical,
    no sanitizer report."""
    check("Unable to load icon" not in err, "every icon loaded")
    warnings = [l for l in err.splitlines() if ("CRITICAL" in l or "WARNING" in l)
                # A menu opened through the accessibility tree has no pointer event.
                and "no trigger event for menu popup" not in l]
    check(not warnings, "no GTK critical or warning on standard error: %r" % warnings)
    check("ERROR: AddressSanitizer" not in err and "runtime error:" not in err, "no sanitizer report")


def conclude():
    """Stops every child; exit status 0 when every check passed."""
    stop_all()
    if failures:
        log("%d check(s) failed" % len(failures))
        sys.exit(1)
    log("all checks passed")
    sys.exit(0)


# --- the accessibility tree ----------------------------------------------------

def accessibility(display):
    """dogtail's tree of the session's applications on display."""
    global tree
    os.environ["DISPLAY"] = display
    from dogtail.config import config

    config.checkForA11y = False
    config.logDebugToFile = False
    config.searchCutoffCount = 5
    config.defaultDelay = 0.2
    # On a loaded machine the accessibility registry may not answer the
    # first time; dogtail asks it at import.
    deadline = time.monotonic() + WAIT
    while tree is None:
        try:
            from dogtail import tree as t
            tree = t
        except Exception as e:
            sys.modules.pop("dogtail.tree", None)
            if time.monotonic() >= deadline:
                sys.exit("the accessibility registry does not answer: %s" % e)
            log("accessibility registry not ready:", e)
            time.sleep(1)
    return tree


def app(name):
    for a in tree.root.children:
        if a.name == name:
            return a
    return None


def frame(app_name, title):
    """The program's main window."""
    a = app(app_name)
    if not a:
        return None
    for w in a.children:
        if w.roleName == "frame" and w.name == title:
            return w
    return None


def find_all(node, role, name=None, depth_limit=14, part=None):
    """Nodes of role below node: named name, or whose name holds part."""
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
                if c.roleName == role and (name is None or c.name == name) and \
                        (part is None or part in (c.name or "")):
                    found.append(c)
            except Exception:
                continue
            walk(c, depth + 1)

    if node is not None:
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


def usable(b):
    return b if b and b.sensitive and showing(b) else None


nodes = {}


def cached(key, fn):
    """A node found once (the window's widgets stay for its life)."""
    if key not in nodes:
        v = fn()
        if not v:
            return None
        nodes[key] = v
    return nodes[key]


def screenshot(name, copy_to=None, window=(800, 450)):
    """The whole screen to <out>/<name>.png; with copy_to, the main window
    alone (at the top left, of size window) to that path as well."""
    import gi

    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk

    root = Gdk.get_default_root_window()
    pb = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
    path = "%s/%s.png" % (OUT, name)
    pb.savev(path, "png", [], [])
    log("screenshot", path)
    if copy_to:
        pb.new_subpixbuf(0, 0, window[0], window[1]).savev(copy_to, "png", [], [])
        log("copied to", copy_to)
    return path
