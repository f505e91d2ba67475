#!/usr/bin/python3
"""server-gui as a person uses it: a real window under Xvfb against the real
mvtessard with emulated devices, driven through the accessibility tree
(dogtail over AT-SPI) and photographed at each main state.

Run inside a test host (its /tmp is private), for instance:

    build/bin/tshost --timeout 560 -- \\
        /usr/bin/python3 tests/server-ui/server_gui_test.py build/bin build/gui-artifacts

It starts itself again in a private D-Bus session (dbus-run-session) with a
home and a runtime folder under the host's /tmp, so that the accessibility
bus of one run is never seen by another.

Everything it starts (usbemu, Xvfb, the daemon, the window) is its own child,
stopped by pid at the end. Screenshots (PNG), the window's standard error and
the daemon's log land in the output folder. With --docs PATH the main window
with a shared device and a callback connection is also saved to PATH
(scripts/gui-screenshot.sh). Exit status 0 when every check passed.
"""
import os
import subprocess
import sys
import time

BIN = os.path.abspath(sys.argv[1])
OUT = os.path.abspath(sys.argv[2])
DOCS = None
if len(sys.argv) > 4 and sys.argv[3] == "--docs":
    DOCS = os.path.abspath(sys.argv[4])
# --scripted: against tests/server-ui/gui_fake_daemon.py instead of the real
# daemon, for the refusals and odd records the real one gives only in
# situations a test cannot set up.
SCRIPTED = "--scripted" in sys.argv[3:]

DISPLAY = ":7"
EMU_SOCK = "/tmp/gui-emu.sock"
if os.environ.get("SERVER_GUI_TEST_SESSION") != "1":
    private = {"HOME": "/tmp/gui-test-home", "XDG_RUNTIME_DIR": "/tmp/gui-test-runtime"}
    for d in private.values():
        os.makedirs(d, mode=0o700, exist_ok=True)
    os.environ.update(private, SERVER_GUI_TEST_SESSION="1")
    for k in ("DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "XDG_CACHE_HOME", "XDG_CONFIG_HOME",
              "XDG_DATA_HOME"):
        os.environ.pop(k, None)
    os.execvp("dbus-run-session", ["dbus-run-session", "--", sys.executable] + sys.argv)

from gui_harness import (HERE, WAIT, accessibility, app, cached, check, check_stderr, clean_env,  # noqa: E402
                         conclude, find_all, frame, gui_env, log, read, screenshot, setup, showing, start,
                         start_xvfb, stop, text_of, usable, wait_for)

setup(OUT)


# --- the host's pieces -------------------------------------------------------

if not SCRIPTED:
    emu = start([BIN + "/usbemu", "--control", EMU_SOCK, "--timeout", "560",
                 "--device", "kbd:port=1,serial=K1,product=USB Keyboard",
                 "--device", "msc:port=2.3,serial=M1,product=USB 2.0 High Speed Card Reader Writer",
                 "--", "sleep", "550"], env=clean_env(), out=OUT + "/usbemu.log")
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


start_xvfb(DISPLAY, "900x560x24")

daemon_runs = 0


def start_daemon():
    global daemon_runs
    daemon_runs += 1
    if SCRIPTED:
        logf = "%s/fake-daemon.log" % OUT
        p = start(["/usr/bin/python3", HERE + "/gui_fake_daemon.py"], env=clean_env(), out=logf)
        if not wait_for("the scripted daemon", lambda: "listening" in read(logf)):
            sys.exit("the scripted daemon did not start: " + read(logf))
        return p
    logf = "%s/mvtessard-%d.log" % (OUT, daemon_runs)
    p = start([BIN + "/mvtessard", "-B", "-v", "debug"], env=emu_env, out=logf)
    if not wait_for("the daemon's main loop", lambda: "entering the main loop" in read(logf)):
        sys.exit("mvtessard did not start: " + read(logf))
    return p


# --- the accessibility tree ----------------------------------------------------

accessibility(DISPLAY)


def window():
    return frame("server-gui", "Tessary Server")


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


GUI_ERR = OUT + ("/server-gui-scripted.stderr" if SCRIPTED else "/server-gui.stderr")
# The window runs in a folder of files to import; Open starts there (GTK's
# own setting of the session's user, kept in the session's home), as a
# user's chooser does who starts the program where their files are.
FILES = "/tmp/gui-files"
os.makedirs(FILES, exist_ok=True)
BAD_CONF = FILES + "/bad.conf"
with open(BAD_CONF, "w") as f:
    f.write("[keyboard]\nhwid=zz\nshare=false\n")
KEYFILE = os.environ["HOME"] + "/.config/glib-2.0/settings/keyfile"
os.makedirs(os.path.dirname(KEYFILE), exist_ok=True)
with open(KEYFILE, "w") as f:
    f.write("[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n")
gui = start([BIN + "/server-gui"], env=dict(gui_env(DISPLAY, whole_stacks=True), GSETTINGS_BACKEND="keyfile"),
            out=GUI_ERR, cwd=FILES)


def cbc_view():
    def find():
        for t in find_all(window(), "toggle button", "Callback connections", 3):
            if t.name == "Callback connections":
                panes = find_all(t, "layered pane", None, 3)
                return panes[0] if panes else None
        return None

    return cached("callbacks", find)


def cbc_items():
    v = cbc_view()
    return [text_of(c) for c in v.children] if v and showing(v) else []


def cbc_section_shown():
    for t in find_all(window(), "toggle button", "Callback connections", 3):
        return showing(t)
    return False


def menu_item(label):
    """Opens Program and returns its item (activating an item of a closed
    menu through the accessibility tree is not what a person does)."""
    program = cached("menu Program", lambda: window().children[0].children[0].children[0])
    if not showing(program.children[0]):
        program.doActionNamed("click")
    for m in program.children:
        if m.name == label:
            return wait_for("menu item " + label, lambda: m if showing(m) else None, timeout=10)
    return None


def choose(label):
    m = menu_item(label)
    if not m:
        return False
    m.doActionNamed("click")
    return True


def top(title, role):
    """A shown top-level window of the program (the error dialog's
    accessible name is its text, so it is found by role alone)."""
    for d in app("server-gui").children:
        if (title is None or d.name == title) and d.roleName == role and showing(d):
            return d
    return None


def dialog_button(d, label):
    for b in find_all(d, "push button", None, 8):
        if b.name.replace("_", "") == label:
            return b
    return None


def press(d, label):
    b = dialog_button(d, label)
    if b:
        b.doActionNamed("click")
    return b is not None


def error_text():
    """The secondary text of the error dialog, once it is shown."""
    e = wait_for("the error dialog", lambda: top(None, "alert"))
    if not e:
        return None
    texts = [l.name for l in find_all(e, "label", None, 8) if l.name and l.name != "Tessary Server"]
    press(e, "OK")
    wait_for("the error dialog closes", lambda: top(None, "alert") is None, timeout=10)
    return "\n".join(texts)


def fill_callback_dialog(host, port=None, password=None):
    d = wait_for("the callback dialog", lambda: top("Add Callback USB Client", "dialog"))
    if not d:
        return None
    # The host entry sits beside its label (the message's text view is
    # inside a scroll pane).
    grid = find_all(d, "label", None, 8, part="Client IP address or computer name")[0].parent
    [c for c in grid.children if c.roleName == "text"][0].text = host
    if port is not None:
        spin = find_all(d, "spin button", None, 8)[0]
        spin.queryValue().currentValue = port
    check_box = find_all(d, "check box", None, 8, part="Use authentication")[0]
    if (password is not None) != check_box.checked:
        check_box.doActionNamed("click")
    if password is not None:
        find_all(d, "password text", None, 8)[0].text = password
    return d


w = wait_for("the main window", window)
if not w:
    screenshot("no-window")
    sys.exit("the window did not come up; stderr:\n" + read(GUI_ERR))



def export_through_chooser(conf, shot=None):
    """Program > Export Configuration..., the name typed into the chooser,
    OK."""
    check(choose("Export Configuration..."), "Program > Export Configuration...")
    fc = wait_for("Save As", lambda: top("Save As", "file chooser"))
    check(fc is not None, "the file chooser opens as Save As")
    if fc:
        name = [t for t in find_all(fc, "text", None, 12) if showing(t)]
        if name:
            name[0].text = conf
        # The chooser offers OK once it has taken the name in.
        ok = wait_for("Save As offers OK", lambda: usable(dialog_button(fc, "OK")))
        if shot:
            screenshot(shot)
        if ok:
            ok.doActionNamed("click")


def import_through_chooser(name, shot=None):
    """Program > Import Configuration..., the file of that name picked from
    the chooser's list (the window's folder), OK."""
    check(choose("Import Configuration..."), "Program > Import Configuration...")
    fc = wait_for("Open", lambda: top("Open", "file chooser"))
    check(fc is not None, "the file chooser opens as Open")
    if fc:
        cell = wait_for("the file in the list",
                        lambda: [c for c in find_all(fc, "table cell", None, 20) if c.name == name])
        check(bool(cell), "Open lists %s" % name)
        if cell:
            find_all(fc, "table", "Files", 20)[0].querySelection().selectChild(cell[0].indexInParent)
        ok = wait_for("Open offers OK", lambda: usable(dialog_button(fc, "OK")))
        if shot:
            screenshot(shot)
        if ok:
            ok.doActionNamed("click")


def failure_told(shot, want, cli_args, cli_want):
    """The error dialog's text (photographed) is want, and server-cli
    prints cli_want for the same file."""
    if wait_for("the error dialog", lambda: top(None, "alert")):
        screenshot(shot)
    msg = error_text()
    check(msg == want, "the window says why: %r" % msg)
    r = subprocess.run([BIN + "/server-cli"] + cli_args, capture_output=True, text=True, timeout=30)
    check(r.returncode == 1 and r.stderr == cli_want, "server-cli says the same: %r" % r.stderr)


def finish():
    err = read(GUI_ERR)
    check_stderr(err)
    log("server-gui standard error:\n" + err)
    conclude()


def scripted_scenario():
    start_daemon()
    # Device 2 vanished while the list was read: the other two are shown.
    check(wait_for("two devices", lambda: len(items()) == 2 and all(items())), "two devices listed: %r" % items())
    check(wait_for("the callback connection", lambda: cbc_items() == ["client-a:33001\nConnected"]),
          "the connected callback connection: %r" % cbc_items())
    check(any(t == "Backup Disk\nUSB Port: 1-2\nStatus: Shared, connected to..." for t in items()),
          "a device held by a client, its status line cut: %r" % items())
    check(select_item("Backup Disk"), "select the held device")
    check(wait_for("status bar", lambda: statusbar_text().endswith("Status: Shared, connected to 10.1.2.3")),
          "the status bar has the whole line: %r" % statusbar_text())
    screenshot("10-scripted")

    # Unshare refused: told to the user, nothing else changes.
    b = wait_for("Stop Sharing", lambda: usable(button("Stop Sharing")))
    if b:
        b.doActionNamed("click")
    msg = error_text()
    check(msg == "Unable to stop sharing the device", "a failed unshare is told to the user: %r" % msg)
    check(len(items()) == 2 and len(cbc_items()) == 1, "the views keep their items: %r" % items())

    # Removing the callback connection; the daemon then announces device 1
    # again: told to the user, the session goes on.
    cbc_view().querySelection().selectChild(0)
    b = wait_for("Remove Client", lambda: usable(button("Remove Client")))
    if b:
        b.doActionNamed("click")
    msg = error_text()
    check(msg == "The daemon announced device 0001, which is listed already",
          "a second announcement of a listed device is told to the user: %r" % msg)
    check(wait_for("callback removed", lambda: not cbc_section_shown()), "the callback connection is gone")
    check(len(items()) == 2, "the device view keeps its items: %r" % items())

    # Sharing a device that was unplugged meanwhile ("not found") removes it.
    check(select_item("Office Keyboard"), "select the keyboard")
    b = wait_for("Share Device", lambda: usable(button("Share Device")))
    if b:
        b.doActionNamed("click")
    check(wait_for("keyboard removed", lambda: len(items()) == 1 and "Office Keyboard" not in items()[0]),
          "the unplugged device's item is removed: %r" % items())
    check(wait_for("selection", lambda: statusbar_text().startswith("Backup Disk\n")),
          "the remaining device is selected: %r" % statusbar_text())
    # An export to a place the user's own rights do not reach: the daemon
    # refuses the file, and the window says why.
    export_through_chooser("/tmp/gui-refused.conf")
    if wait_for("the error dialog", lambda: top(None, "alert")):
        screenshot("11-export-refused")
    msg = error_text()
    check(msg == "Unable to export the configuration file: permission denied",
          "a file beyond the user's rights is told as such: %r" % msg)
    check(read(GUI_ERR).count("Connected to the daemon") == 1, "one connection all along")
    check(gui.poll() is None, "the window is still running")
    finish()


if SCRIPTED:
    scripted_scenario()

# Started before the daemon: an empty window that keeps trying.
check(items() == [], "no devices while the daemon is away")
check(not cbc_section_shown(), "the callback section is hidden while empty")
check(choose("Export Configuration..."), "Program > Export Configuration...")
check(error_text() == "No connection to the daemon", "export without a daemon is refused")
check(top("Save As", "file chooser") is None, "and no file chooser opens")
screenshot("00-no-daemon")
daemon = start_daemon()

check(wait_for("both devices listed", lambda: len([n for n in items() if "Ready for sharing" in n]) == 2),
      "the daemon started later: both devices are listed, ready for sharing: %r" % items())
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
screenshot("02-shared")

# The daemon agrees (server-cli in the same host).
cli = subprocess.run([BIN + "/server-cli", "list"], capture_output=True, text=True, timeout=30)
check(any("Shared" in l and "USB Keyboard" in l and "Unshared" not in l for l in cli.stdout.splitlines()),
      "the daemon lists the keyboard as shared:\n" + cli.stdout)

# A callback connection: an empty host is refused and the dialog stays open.
check(choose("Connect to Client"), "Program > Connect to Client")
d = fill_callback_dialog("")
check(d is not None, "the callback dialog opens")
if d:
    press(d, "OK")
    msg = error_text()
    check(msg == "Remote IP address or computer name\ncan not be blank", "an empty host is refused: %r" % msg)
    check(top("Add Callback USB Client", "dialog") is not None, "the callback dialog stays open")
    # With "Use authentication" and no password.
    fill_callback_dialog("127.0.0.1", 33999, "")
    press(d, "OK")
    msg = error_text()
    check(msg == "Password can not be blank", "an empty password is refused: %r" % msg)
    # A password typed, then the dialog cancelled: it is gone next time.
    fill_callback_dialog("127.0.0.1", 33999, "secret")
    press(d, "Cancel")
    wait_for("the callback dialog closes", lambda: top("Add Callback USB Client", "dialog") is None, timeout=10)
    choose("Connect to Client")
    d = wait_for("the callback dialog", lambda: top("Add Callback USB Client", "dialog"))
    pw = find_all(d, "password text", None, 8)[0] if d else None
    check(pw is not None and text_of(pw) == "", "the password field is empty when the dialog is shown again")
    # Nobody listens at 127.0.0.1:33999: the connection is listed as trying.
    fill_callback_dialog("127.0.0.1", 33999)
    press(d, "OK")
check(wait_for("the callback connection", lambda: any(t.startswith("127.0.0.1:33999\n") for t in cbc_items())),
      "the callback connection is listed: %r" % cbc_items())
check(cbc_section_shown(), "the callback section is shown")
check(any("Host unreachable, trying to reconnect" in t for t in cbc_items()), "not connected: %r" % cbc_items())
check(select_item("USB Keyboard"), "select the keyboard again")
screenshot("03-callback", DOCS)

# The same host again: the daemon refuses, the user is told, nothing empties.
choose("Connect to Client")
d = fill_callback_dialog("127.0.0.1", 33999)
if d:
    press(d, "OK")
msg = error_text()
check(msg == "A callback connection to this client exists already", "a duplicate is told to the user: %r" % msg)
time.sleep(0.5)  # would the window empty itself (it must not)?
check(len(items()) == 2 and len(cbc_items()) == 1, "the views keep their items: %r %r" % (items(), cbc_items()))

# Selecting the callback item unselects the device and offers Remove Client.
cbc_view().querySelection().selectChild(0)
remove = wait_for("Remove Client", lambda: usable(button("Remove Client")))
check(remove is not None, "Remove Client is offered")
check(not showing(button("Share Device")) and not showing(button("Stop Sharing")), "both share buttons hidden")
check(statusbar_text().startswith("Client on 127.0.0.1:33999\n"), "status bar: %r" % statusbar_text())
if remove:
    remove.doActionNamed("click")
check(wait_for("callback removed", lambda: not cbc_section_shown()), "removing the last one hides the section")
check(wait_for("a device selected again", lambda: statusbar_text().startswith("USB ")),
      "the first device is selected again: %r" % statusbar_text())

# Export through the file chooser.
conf = "/tmp/gui-export.conf"
export_through_chooser(conf, "03-save-as")
check(wait_for("the exported file", lambda: os.path.exists(conf) and os.path.getsize(conf) > 0),
      "the configuration is exported to " + conf)
check(top(None, "alert") is None, "without an error")

# An import of a file with a bad line: the window names the line and why,
# as server-cli does, and nothing changes.
import_through_chooser("bad.conf", "03b-open")
failure_told("03c-import-failed",
             "Unable to import the configuration file: line 2: Wrong definition of hardware id: hwid=zz",
             ["import", BAD_CONF], "2: Wrong definition of hardware id: hwid=zz\nfailed to parse configuration file\n")
check(any("USB Keyboard" in n and "Shared, not connected" in n for n in items()) and len(items()) == 2,
      "the keyboard is still shared: %r" % items())

# An export to a read-only file system: the window says why, as server-cli
# does.
os.makedirs("/tmp/gui-ro", exist_ok=True)
ro = subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,size=64k", "tmpfs", "/tmp/gui-ro"], capture_output=True,
                    text=True, timeout=30)
check(ro.returncode == 0, "a read-only file system at /tmp/gui-ro: %s" % ro.stderr)
export_through_chooser("/tmp/gui-ro/settings.conf")
failure_told("03d-export-failed",
             "Unable to export the configuration file: unable to create file /tmp/gui-ro/settings.conf: "
             "Read-only file system",
             ["export", "/tmp/gui-ro/settings.conf"],
             "unable to create file /tmp/gui-ro/settings.conf: Read-only file system\nfailed\n")
check(read(GUI_ERR).count("Connected to the daemon") == 1, "the window kept its connection")

# Unshare from the toolbar.
check(select_item("USB Keyboard"), "select the keyboard")
unshare = wait_for("Stop Sharing button", lambda: usable(button("Stop Sharing")))
if unshare:
    unshare.doActionNamed("click")
check(wait_for("keyboard unshared", lambda: any("USB Keyboard" in n and "Ready for sharing" in n for n in items())),
      "the keyboard is unshared again: %r" % items())

# A device plugged while the window is open appears without a restart. Its
# product string carries terminal controls and a line break: the item and
# the status bar show them escaped.
check(usbemu_ctl("plug", "mouse:port=3,serial=MO1,product=Mouse%1b[2J%0d%0aX"), "plug a mouse")
mouse = "Mouse\\x1b[2J\\x0d\\x0aX"
check(wait_for("the mouse", lambda: any(n.startswith(mouse + "\n") for n in items())),
      "the plugged mouse appears, its name escaped: %r" % items())
check(select_item(mouse), "select the mouse")
check(wait_for("mouse in the status bar", lambda: statusbar_text().startswith(mouse + "\nSerial: MO1\n")),
      "the status bar shows the escaped name: %r" % statusbar_text())
screenshot("04-plugged")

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
check_stderr(err)
check(err.count("Connected to the daemon") >= 2, "connected twice (before and after the restart)")
check(gui.poll() is None, "the window is still running")

# Program > Exit ends the program at once with 0.
choose("Exit")
try:
    rc = gui.wait(30)
except subprocess.TimeoutExpired:
    rc = None
check(rc == 0, "Exit ends the program with status 0 (got %r)" % rc)

log("server-gui standard error:\n" + read(GUI_ERR))
conclude()
