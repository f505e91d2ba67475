#!/usr/bin/python3
"""client-gui as a person uses it: a real window under Xvfb on a client host
(mqtessard on the kernel-link stand-in vhcemu), linked to a server host
(mvtessard with emulated devices under usbemu), driven through the
accessibility tree (dogtail over AT-SPI) and photographed at each main state.

Run as the command of a test host whose peer is the server host:

    build/bin/tshost --timeout 420 \\
        --peer "/usr/bin/python3 tests/client-ui/client_gui_test.py --server build/bin build/gui-artifacts/client" \\
        -- dbus-run-session -- \\
        /usr/bin/python3 tests/client-ui/client_gui_test.py build/bin build/gui-artifacts/client

The two halves talk through files in the output folder (the build tree is
seen the same from both hosts): the client half asks the server half to
start its daemon and to call the client back. Everything each half starts
is its own child, stopped by pid at the end. Screenshots (PNG), the window's
standard error and the daemons' logs land in the output folder. With
--docs PATH the main window with a connected device is also saved to PATH
(scripts/gui-screenshot.sh). Exit status 0 when every check passed.
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server-ui"))
from gui_harness import (accessibility, app, cached, check, check_stderr, children, clean_env, conclude,  # noqa: E402
                         find_all, frame, gui_env, log, read, screenshot, setup, showing, start, start_xvfb, stop,
                         stop_all, text_of, usable, wait_for)

SERVER_HALF = len(sys.argv) > 1 and sys.argv[1] == "--server"
args = sys.argv[2:] if SERVER_HALF else sys.argv[1:]
BIN = os.path.abspath(args[0])
OUT = os.path.abspath(args[1])
SCRIPTED = "--scripted" in args[2:]
DOCS = None
if len(args) > 3 and args[2] == "--docs":
    DOCS = os.path.abspath(args[3])

setup(OUT, "server" if SERVER_HALF else "gui-test")


def flag(name):
    return os.path.join(OUT, name)


# A line separator, a right-to-left override and a typed escape; as shown.
MOUSE_NAME = "M\u2028o\u202e\\x1b[31m"
# The card reader's password: a blank, ";" and "#", which the client's
# settings file cannot carry, work like any other text.
CARD_PW = "dev pw;#1"
MOUSE_SHOWN = "M\\u{2028}o\\u{202e}\\\\x1b[31m"


# ---------------------------------------------------------------------------
# The server host: usbemu with three devices, sharing rules (the card reader
# with a device password), mvtessard once the client half asks for it, and a
# callback entry to the client once asked again.
# ---------------------------------------------------------------------------
if SERVER_HALF:
    # Flags a run stopped half-way may have left; the client half needs
    # seconds before it asks for anything.
    for f in ("server.go", "callback.go", "done"):
        if os.path.exists(flag(f)):
            os.unlink(flag(f))
    rules = ("CREATE TABLE IF NOT EXISTS tab_dev (id INTEGER, name TEXT, vid INTEGER, pid INTEGER, rev INTEGER, "
             "serial TEXT, location INTEGER, cls INTEGER, subcls INTEGER, prot INTEGER, flags INTEGER, "
             "override_serial TEXT, override_name TEXT, password TEXT, \"interface\" INTEGER);\n")
    # The mouse is shared under a name that breaks its line, reverses what
    # follows and types an escape: shown escaped, in one row.
    for n, (pid, pw, name) in enumerate(((0x0d05, "", ""), (0x0d02, "", ""), (0x0d01, CARD_PW, ""),
                                         (0x0d03, "", MOUSE_NAME)), 1):
        rules += ("INSERT INTO tab_dev VALUES (%d, 'dev', %d, %d, -1, '', 0, 65535, 65535, 65535, %d, '', '%s', "
                  "'%s', -1);\n" % (n, 0x1209, pid, 81 if name else 65, name, pw))
    r = subprocess.run(["sqlite3", "/etc/mvtessar.db"], input=rules, capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        sys.exit("sqlite3: " + r.stderr)
    if not wait_for("the client half", lambda: os.path.exists(flag("server.go")), timeout=240):
        sys.exit(1)
    emu_sock = "/tmp/server-emu.sock"
    start([BIN + "/usbemu", "--control", emu_sock, "--timeout", "400",
           "--device", "loop:port=1,serial=LOOP1,product=Loop-back Test Device",
           # The keyboard's name carries a line break and a bell: shown escaped.
           "--device", "kbd:port=2,product=USB Keyboard%0d%0a%07",
           "--device", "msc:port=3.2,serial=CARD0001,product=USB 2.0 High Speed Card Reader Writer",
           "--device", "mouse:port=4",
           "--", BIN + "/mvtessard", "-v", "debug"], env=clean_env(), out=OUT + "/mvtessard.log")
    if not wait_for("the server daemon", lambda: "entering the main loop" in read(OUT + "/mvtessard.log")):
        stop_all()
        sys.exit("mvtessard did not start")
    open(flag("server.up"), "w").close()
    log("server daemon up")
    deadline = time.monotonic() + 400
    while time.monotonic() < deadline and not os.path.exists(flag("done")):
        if os.path.exists(flag("callback.go")) and not os.path.exists(flag("callback.sent")):
            r = subprocess.run([BIN + "/server-cli", "callback", "add", os.environ["TSHOST_PEER"] + ":33001"],
                               capture_output=True, text=True, timeout=30)
            log("server-cli callback add:", r.returncode, r.stdout, r.stderr)
            open(flag("callback.sent"), "w").close()
        time.sleep(0.2)
    stop_all()
    sys.exit(0)

# ---------------------------------------------------------------------------
# The client host.
# ---------------------------------------------------------------------------
for f in ("server.go", "server.up", "callback.go", "callback.sent", "done"):
    if os.path.exists(flag(f)):
        os.unlink(flag(f))
SERVER = os.environ.get("TSHOST_PEER", "")
DISPLAY = ":9"

try:
    if SCRIPTED:
        FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_client_daemon.py")
        FAKE_LOG = OUT + "/fake-daemon.log"
        start(["/usr/bin/python3", FAKE], env=clean_env(), out=FAKE_LOG)
        if not wait_for("the scripted daemon", lambda: "listening" in read(FAKE_LOG)):
            sys.exit("the scripted daemon did not start: " + read(FAKE_LOG))
    else:
        VHC_CTL = "/tmp/vhc.ctl"  # the host's own /tmp: short enough for a socket name
        if os.path.exists(VHC_CTL):
            os.unlink(VHC_CTL)
        start([BIN + "/vhcemu", "--control", VHC_CTL, "--timeout", "420", "--auto-enumerate", "--", "/bin/sleep", "415"],
              env=clean_env(), out=OUT + "/vhcemu.log")
        if not wait_for("vhcemu", lambda: os.path.exists(VHC_CTL)):
            sys.exit("vhcemu did not start: " + read(OUT + "/vhcemu.log"))

        def vhc(*a, timeout=30):
            r = subprocess.run([BIN + "/vhcemu", "ctl", VHC_CTL] + list(a), capture_output=True, text=True,
                               timeout=timeout)
            return r.stdout

        daemon_env = clean_env()
        for line in vhc("env").splitlines():
            k, _, v = line.partition("=")
            if k and v:
                daemon_env[k] = v
        with open(OUT + "/client.conf", "w") as f:
            f.write("callback 0.0.0.0:33001 confirm UI\n")

        daemon_runs = 0

        def start_daemon(first):
            global daemon_runs
            daemon_runs += 1
            logf = "%s/mqtessard-%d.log" % (OUT, daemon_runs)
            argv = [BIN + "/mqtessard", "-D", "-v", "debug"] + (["-i", OUT + "/client.conf"] if first else [])
            p = start(argv, env=daemon_env, out=logf)
            if not wait_for("the client daemon's socket", lambda: os.path.exists("/tmp/mvsrv.sock")):
                sys.exit("mqtessard did not start: " + read(logf))
            return p

    start_xvfb(DISPLAY, "1000x640x24")

    # The window comes up before the daemon runs.
    GUI_ERR = OUT + "/client-gui.stderr"
    gui = start([BIN + "/client-gui"], env=gui_env(DISPLAY), out=GUI_ERR)
    accessibility(DISPLAY)

    def shot(name, copy_to=None):
        # The main window is 780 x 450.
        return screenshot(name, copy_to, (780, 450))

    def window():
        return frame("client-gui", "Tessary Client")

    def dialog(title):
        a = app("client-gui")
        if not a:
            return None
        for w in a.children:
            if w.name == title and showing(w):
                return w
        return None

    def alert(part):
        """The shown message dialog whose text holds part."""
        a = app("client-gui")
        if not a:
            return None
        for w in a.children:
            if w.roleName == "alert" and showing(w):
                if any(part in (l.name or "") for l in find_all(w, "label")):
                    return w
        return None

    def server_tree():
        return cached("tree", lambda: (find_all(window(), "tree table") or [None])[0])

    def row_cells():
        """(child index, row text) of the tree's rows: a row is a cell
        holding a picture cell and a text cell."""
        t = server_tree()
        rows = []
        for i, c in enumerate(t.children if t else []):
            if c.roleName == "table cell" and c.childCount:
                rows.append((i, "".join(k.name or "" for k in c.children)))
        return rows

    def tree_rows():
        return [name for _, name in row_cells()]

    def added_servers():
        """The rows under the Servers group (up to the next group)."""
        rows = tree_rows()
        if "Servers" not in rows:
            return None
        after = rows[rows.index("Servers") + 1:]
        return after[:next((i for i, r in enumerate(after) if r.endswith("Servers")), len(after))]

    def select_row(name):
        for i, n in row_cells():
            if n == name:
                return server_tree().querySelection().selectChild(i)
        return False

    def device_view():
        def find():
            for p in find_all(window(), "layered pane"):
                return p
            return None

        return cached("devices", find)

    def items():
        v = device_view()
        return [text_of(c) for c in v.children] if v else []

    def select_item(part):
        for i, t in enumerate(items()):
            if part in t:
                return device_view().querySelection().selectChild(i)
        return False

    def button(label, where=None):
        for b in find_all(where or window(), "push button", label, 8):
            if showing(b):
                return b
        return None

    def click(label, where=None):
        b = wait_for("button " + label, lambda: usable(button(label, where)))
        if b:
            b.doActionNamed("click")
        return b is not None

    def statusbar_text():
        w = window()
        labels = [l for l in find_all(w, "label") if (l.name or "").count("\n") >= 2]
        return labels[0].name if labels else ""

    def gui_alive():
        return gui.poll() is None

    def fake_log():
        return [l[5:] for l in read(FAKE_LOG).splitlines() if l.startswith("log: ")]

    def scripted_scenario():
        """Against the scripted daemon: answers that act on their own
        request only, settings the dialog does not show kept, and a refused
        request told as one message while the window stays as it is."""
        # A calling server asks as soon as the window listens; No refuses it.
        q = wait_for("callback question", lambda: alert("New callback connection from: caller.example."))
        check(q is not None, "the callback question names the caller")
        if q:
            shot("s01-callback-question")
            click("No", q)
        check(wait_for("refused", lambda: "allow 6 0" in fake_log()), "No refuses the caller: %r" % fake_log())
        check(wait_for("rows", lambda: tree_rows() == ["Servers", "10.0.0.1", "dead", "Discovered Servers",
                                                       "10.0.0.7"]), "the daemon's servers: %r" % tree_rows())

        # A device password: a wrong one asks again; Cancel sends nothing.
        select_row("10.0.0.1")
        check(wait_for("four devices", lambda: len(items()) == 4), "four devices: %r" % items())
        check(select_item("Loop"), "select the device with a password")
        check(click("Connect"), "Connect")
        d = wait_for("password dialog", lambda: dialog("Enter Device Password"))
        check(d is not None, "the password is asked for")
        if d:
            (find_all(d, "password text") or find_all(d, "text"))[0].queryEditableText().setTextContents("bad")
            click("OK", d)
        check(wait_for("asked again", lambda: any(l.name == "USB device authentication failed." for l in
                                                  find_all(dialog("Enter Device Password"), "label"))),
              "a wrong password asks again")
        d = dialog("Enter Device Password")
        if d:
            click("Cancel", d)
        check(wait_for("closed", lambda: not dialog("Enter Device Password")), "Cancel closes the dialog")
        time.sleep(1)  # nothing more may come; give it the chance
        connects = [l for l in fake_log() if l.startswith("connect 1 14")]
        check(connects == ["connect 1 14 pw=none", "connect 1 14 pw=bad"], "Cancel sends nothing: %r" % connects)

        # Editing a connected server: the question, then the change with what
        # the dialog does not show kept (ISO cache time 50).
        select_row("10.0.0.1")
        check(click("Server Properties"), "Server Properties")
        d = wait_for("properties dialog", lambda: dialog("USB Server Properties"))
        if d:
            pw = find_all(d, "password text")
            check(pw and text_of(pw[0]) == "", "the password entry starts empty")
            checks = find_all(d, "check box", "Use authentication")
            check(checks and checks[0].checked, "authentication is on for a server with a password")
            if pw:
                pw[0].queryEditableText().setTextContents("secret")
            click("OK", d)
        q = wait_for("connected question", lambda: alert("This server is connected."))
        check(q is not None, "changing a connected server asks first")
        if q:
            click("Yes", q)
        check(wait_for("set with force", lambda: any(l.startswith("set 1 force=1 ") for l in fake_log())),
              "the change is sent again with force")
        sets = [l for l in fake_log() if l.startswith("set 1 ")]
        check(sets == ["set 1 force=0 host=10.0.0.1 port=33000 auto=0 pwflag=1 pw=secret iso=50",
                       "set 1 force=1 host=10.0.0.1 port=33000 auto=0 pwflag=1 pw=secret iso=50"],
              "host, port and password as typed, ISO cache time kept: %r" % sets)
        d = None

        def add_server_refused(host, message):
            """Add Server for host; the error dialog the daemon's refusal
            brings (None when it does not come)."""
            select_row("Servers")
            check(click("Add Server"), "Add Server for " + host)
            d = wait_for("add dialog", lambda: dialog("Add Remote USB Server"))
            if d:
                find_all(d, "text")[0].queryEditableText().setTextContents(host)
                click("OK", d)
            return wait_for("refusal", lambda: alert(message))

        # A request the daemon could not carry out: one message, the window
        # stays as it is and the session goes on.
        a = add_server_refused("refused", "Unable to add the server")
        check(a is not None, "the refusal is shown")
        shot("s02-refused")
        check("10.0.0.1" in tree_rows(), "the window keeps its rows: %r" % tree_rows())
        if a:
            click("OK", a)
        check(read(GUI_ERR).count("Connected to the daemon") == 1, "the session was not restarted")

        # A request the user lacks the rights for: the error dialog says so
        # and who has them.
        a = add_server_refused("noright", "You lack the rights to add a server")
        check(a is not None, "the refusal for lack of rights is shown")
        if a:
            check(any("root and the members of the control group" in (l.name or "") for l in find_all(a, "label")),
                  "it names who has the rights")
        shot("s03-no-rights")
        if a:
            click("OK", a)
        check(wait_for("rights dialog gone", lambda: not alert("You lack the rights")), "OK closes it")
        err = read(GUI_ERR)
        check("Unknown command" not in err and "Command failed" not in err,
              "no command number on standard error (the callback answer included)")

        # Removing a busy server asks; No leaves it.
        select_row("10.0.0.1")
        check(click("Remove Server"), "Remove Server")
        q = wait_for("busy question", lambda: alert("All devices from this server will be disconnected."))
        if q:
            click("No", q)
        check(wait_for("question gone", lambda: not alert("All devices from this server")), "No closes it")
        time.sleep(1)
        removes = [l for l in fake_log() if l.startswith("remove ")]
        check(removes == ["remove 1 force=0"], "No sends nothing more: %r" % removes)
        check("10.0.0.1" in tree_rows(), "the server stays")

        check_stderr(read(GUI_ERR))
        check(gui_alive(), "the window is still running")

    w = wait_for("the main window", window)
    if not w:
        shot("no-window")
        sys.exit("the window did not come up; stderr:\n" + read(GUI_ERR))
    if SCRIPTED:
        scripted_scenario()
    else:
        check(wait_for("the Servers group", lambda: tree_rows() == ["Servers"]),
              "only the Servers group while no daemon runs: %r" % tree_rows())
        check(click("Add Server"), "Add Server without a daemon")
        a = wait_for("no-daemon error", lambda: alert("No connection to the daemon"))
        check(a is not None, "Add Server without a daemon says there is no connection")
        if a:
            click("OK", a)
            wait_for("error dialog gone", lambda: not alert("No connection to the daemon"))

        daemon = start_daemon(True)
        check(wait_for("connected to the daemon", lambda: "Connected to the daemon" in read(GUI_ERR)),
              "the window connects to the client daemon once it runs")
        # (A discovered server may be listed already, in its own group.)
        check(added_servers() == [], "no server configured at first: %r" % tree_rows())

        # An empty host is refused; the dialog stays open for a correction.
        check(click("Add Server"), "Add Server")
        d = wait_for("the add-server dialog", lambda: dialog("Add Remote USB Server"))
        check(d is not None, "the add-server dialog opens empty")
        if d:
            find_all(d, "text")[0].queryEditableText().setTextContents("")
            click("OK", d)
            a = wait_for("blank-host error", lambda: alert("can not be blank"))
            check(a is not None, "an empty host is refused")
            shot("01-blank-host")
            if a:
                click("OK", a)
            check(wait_for("dialog still open", lambda: not alert("can not be blank") and
                           dialog("Add Remote USB Server")), "the add-server dialog stays open")
            click("Cancel", d)
            check(wait_for("dialog closed", lambda: not dialog("Add Remote USB Server")), "Cancel closes it")
        check(added_servers() == [], "nothing was added: %r" % tree_rows())
        shot("01-empty")

        # The server daemon starts; its announcement lists it as discovered.
        open(flag("server.go"), "w").close()
        check(wait_for("discovered server", lambda: "Discovered Servers" in tree_rows() and SERVER in tree_rows(),
                       timeout=150), "the server is listed under Discovered Servers: %r" % tree_rows())
        select_row(SERVER)
        check(wait_for("discovered pane", lambda: any(l.name == "Server on " + SERVER and showing(l)
                                                      for l in find_all(window(), "label"))),
              "the pane invites to add the discovered server")
        shot("02-discovered")

        # Added from the discovered list: the dialog comes filled in.
        click("   Add...   ")
        d = wait_for("the add-server dialog", lambda: dialog("Add Remote USB Server"))
        check(d is not None, "the add-server dialog opens")
        if d:
            entries = find_all(d, "text")
            check(entries and text_of(entries[0]) == SERVER, "host filled in from the discovered server: %r" %
                  [text_of(e) for e in entries])
            spins = find_all(d, "spin button")
            check(spins and int(spins[0].queryValue().currentValue) == 33000, "port filled in")
            shot("03-add-dialog")
            click("OK", d)
        check(wait_for("server row", lambda: "Discovered Servers" not in tree_rows() and SERVER in tree_rows()),
              "the server moves to Servers: %r" % tree_rows())
        select_row(SERVER)
        check(wait_for("devices listed", lambda: len(items()) == 4, timeout=90),
              "the server's four devices are shown: %r" % items())
        check(wait_for("texts", lambda: any(t.startswith("Loop-back Test Device\nS/n: LOOP1\nReady for connection")
                                            for t in items())), "loop-back device text: %r" % items())
        check(any(t.startswith("USB 2.0 High Speed Card\nReader Writer\nS/n: CARD0001\nAuthentication required")
                  for t in items()), "card reader text (long name broken, password needed): %r" % items())
        keyboard = "USB Keyboard\\x0d\\x0a\\x07"
        check(any(t.startswith(keyboard + "\nS/n: ") and t.endswith("\nReady for connection") for t in items()),
              "keyboard text, its name escaped: %r" % items())
        check(select_item(keyboard), "select the keyboard")
        check(wait_for("keyboard in the status bar", lambda: statusbar_text().startswith(keyboard + "\nSerial number: ")),
              "the status bar shows the escaped name: %r" % statusbar_text())
        shot("04-devices")
        check(any(t.startswith(MOUSE_SHOWN + "\nS/n: mouse-1-4\n") for t in items()),
              "mouse text, its name escaped in one row: %r" % items())
        check(select_item(MOUSE_SHOWN), "select the mouse")
        check(wait_for("mouse in the status bar", lambda: statusbar_text().startswith(MOUSE_SHOWN + "\nSerial number: ")),
              "the status bar shows the escaped name: %r" % statusbar_text())
        shot("04b-mouse-name")

        # Connect the loop-back device from the toolbar.
        check(select_item("Loop-back"), "select the loop-back device")
        check(wait_for("status bar", lambda: "Device is shared on the server, not connected" in statusbar_text()),
              "status bar shows the full text: %r" % statusbar_text())
        check(click("Connect"), "Connect is offered")
        check(wait_for("loop connected", lambda: any("Loop-back" in t and "\nConnected" in t for t in items()),
                       timeout=90), "the loop-back device is connected: %r" % items())
        check(wait_for("Disconnect offered", lambda: usable(button("Disconnect"))), "Disconnect is offered")

        # The card reader asks for its password; a wrong one asks again.
        check(select_item("Card"), "select the card reader")
        check(click("Connect"), "Connect is offered for the card reader")
        d = wait_for("password dialog", lambda: dialog("Enter Device Password"))
        check(d is not None, "the device password dialog opens")
        if d:
            check(any(l.name == "USB device requires password authentication." for l in find_all(d, "label")),
                  "it says a password is required")
            e = find_all(d, "password text") or find_all(d, "text")
            # One the request cannot carry (256 bytes) is refused in words
            # and sends nothing; the dialog stays for another one.
            e[0].queryEditableText().setTextContents("x" * 256)
            click("OK", d)
            a = wait_for("too long", lambda: alert("Password is too long"))
            check(a is not None, "a password of 256 bytes is refused: Password is too long")
            if a:
                shot("05-password-too-long")
                click("OK", a)
            check(wait_for("no alert", lambda: alert("Password is too long") is None), "the message goes")
            d = dialog("Enter Device Password")
            check(d is not None, "the password dialog stays open")
            e = find_all(d, "password text") or find_all(d, "text")
            e[0].queryEditableText().setTextContents("wrong")
            shot("05-device-password")
            click("OK", d)
            d = wait_for("password dialog again", lambda: any(
                l.name == "USB device authentication failed." for l in find_all(dialog("Enter Device Password"), "label")),
                timeout=60) and dialog("Enter Device Password")
            check(d, "a wrong password brings the dialog back")
            if d:
                e = find_all(d, "password text") or find_all(d, "text")
                check(text_of(e[0]) == "", "the password entry is empty again")
                click("Cancel", d)
            check(wait_for("closed", lambda: not dialog("Enter Device Password")), "Cancel closes the dialog")
            # The refused password was forgotten: the next Connect asks again.
            check(click("Connect"), "Connect is offered again for the card reader")
            d = wait_for("password dialog after the refusal", lambda: any(
                l.name == "USB device requires password authentication."
                for l in find_all(dialog("Enter Device Password"), "label"))) and dialog("Enter Device Password")
            check(d, "Connect after a refused password shows the password dialog")
            # While the dialog is open, another user (client-cli as nobody)
            # gives wrong passwords for the card reader one after the other;
            # each waits the server's delay for the host, longer after each.
            listing = subprocess.run([BIN + "/client-cli", "show"], capture_output=True, text=True,
                                     timeout=30).stdout
            card = next((l.split()[0] for l in listing.splitlines() if "CARD0001" in l), "")
            check(card != "", "the card reader is listed by client-cli: %r" % listing)
            other_log = OUT + "/client-cli-nobody.log"
            script = "".join('"$0" device connect -p other%d %s %s 2>&1; echo rc=$?\n' % (i, SERVER, card)
                             for i in range(1, 8))
            with open(other_log, "wb") as f:
                other = subprocess.Popen(["/bin/bash", "-c", script, BIN + "/client-cli"], stdout=f,
                                         stderr=subprocess.STDOUT, user=65534, group=65534, cwd="/",
                                         env=clean_env(), start_new_session=True)
            children.append(other)
            check(wait_for("five of the other user's refused", lambda: read(other_log).count("rc=") >= 5,
                           timeout=120), "the other user's first wrong passwords are refused: %r" % read(other_log))
            # The window's own password while the other user's next one
            # waits at the server: the refusal of that one is not the
            # window's, which asks nothing and connects with its own.
            d = dialog("Enter Device Password")
            check(d, "the password dialog is still open")
            if d:
                e = find_all(d, "password text") or find_all(d, "text")
                e[0].queryEditableText().setTextContents(CARD_PW)
                shot("05a-password-while-another-user-tries")
                click("OK", d)
            asked_again = []

            def connected_without_asking():
                if any(l.name == "USB device authentication failed." for l in
                       find_all(dialog("Enter Device Password"), "label")):
                    asked_again.append(True)
                return any("Card" in t and "\nConnected" in t for t in items())

            check(wait_for("card connected", connected_without_asking, timeout=90),
                  "the card reader is connected with the window's password: %r" % items())
            check(not asked_again, "another user's refused password does not ask the window again")
            shot("05b-other-user-refused")
            check(wait_for("the other user's runs", lambda: other.poll() is not None, timeout=90),
                  "the other user's runs end: %r" % read(other_log))
            told = [l for l in read(other_log).splitlines() if not l.startswith("rc=")]
            check(len(told) == 7 and all(t in ("authentication failed", "done", "device is connected already")
                                         for t in told) and told.count("authentication failed") >= 5,
                  "the other user is told about their own requests only: %r" % told)
            check("a connect request of uid 0 waits its turn" in read(OUT + "/mqtessard-1.log"),
                  "the window's request waited its turn behind the other user's")
        check(wait_for("card connected", lambda: any("Card" in t and "\nConnected" in t for t in items()), timeout=90),
              "the card reader is connected with its password: %r" % items())
        select_item("Loop-back")
        wait_for("loop-back in the status bar", lambda: statusbar_text().startswith("Loop-back Test Device\n"))
        shot("06-connected", DOCS)

        # The loop-back device works for a libusb program on the client host.
        r = subprocess.run([BIN + "/usbemu", "--remote", VHC_CTL, "--timeout", "120", "--", BIN + "/usbcheck", "echo",
                            "1209:0d05", "64"], capture_output=True, text=True, timeout=150, env=clean_env())
        check(r.returncode == 0 and "echo 65536 bytes equal" in r.stdout,
              "usbcheck echoes through the connected device:\n" + r.stdout + r.stderr)

        # The server's properties: host and port shown, the password never.
        select_row(SERVER)
        check(click("Server Properties"), "Server Properties is offered for a server")
        d = wait_for("properties dialog", lambda: dialog("USB Server Properties"))
        check(d is not None, "the properties dialog opens")
        if d:
            entries = find_all(d, "text")
            check(entries and text_of(entries[0]) == SERVER, "it shows the server's host")
            pw = find_all(d, "password text")
            check(not pw or text_of(pw[0]) == "", "the password entry is empty")
            click("Cancel", d)
            check(wait_for("properties closed", lambda: not dialog("USB Server Properties")), "Cancel closes it")

        # The client daemon restarts: the window empties, then comes back the same.
        check(stop(daemon, 30) == 0, "the client daemon stops cleanly")
        check(wait_for("window emptied", lambda: tree_rows() == ["Servers"] and items() == []),
              "the window empties while the daemon is away: %r %r" % (tree_rows(), items()))
        shot("07-daemon-gone")
        daemon = start_daemon(False)
        check(wait_for("reconnected", lambda: SERVER in tree_rows(), timeout=90),
              "the server row comes back: %r" % tree_rows())
        select_row("Servers")
        check(wait_for("devices back", lambda: len(items()) == 4 and
                       sum("\nConnected" in t for t in items()) == 2, timeout=120),
              "the devices come back, both connected again: %r" % items())
        shot("08-reconnected")

        # The server calls in: the question names it; Yes lets it in.
        open(flag("callback.go"), "w").close()
        q = wait_for("callback question", lambda: alert("New callback connection from: "), timeout=90)
        check(q is not None, "the callback question is shown")
        if q:
            shot("09-callback-question")
            check(click("Yes", q), "answer Yes")
        check(wait_for("callback server", lambda: "Callback Servers" in tree_rows(), timeout=60),
              "the calling server is listed under Callback Servers: %r" % tree_rows())
        rows = tree_rows()
        check(rows.index("Callback Servers") == rows.index("Servers") + 2 if "Callback Servers" in rows else False,
              "Callback Servers follows the Servers group: %r" % rows)
        shot("10-callback")

        # Removing the server with devices in use asks first.
        select_row(SERVER)
        check(click("Remove Server"), "Remove Server is offered")
        q = wait_for("remove question", lambda: alert("All devices from this server will be disconnected."))
        check(q is not None, "removing a server with devices in use asks first")
        if q:
            click("Yes", q)
        # (It stays on the network, so it comes back as a discovered server.)
        check(wait_for("server removed", lambda: added_servers() == [], timeout=60),
              "the server is removed from Servers: %r" % tree_rows())
        shot("11-removed")

        # As many servers as the settings take, the server first and 9,999
        # made-up ones under names of 248 bytes, imported while the window
        # is up: it lists every one, with the server's devices, and is not
        # disconnected (what it is sent goes out as it reads).
        many = OUT + "/many-servers.conf"
        names = ["%s.%06d.test" % ("a" * 236, i) for i in range(9999)]
        with open(many, "w") as f:
            f.write("server %s:33000 auto\n" % SERVER)
            f.writelines("server %s:%d manual\n" % (n, i + 1) for i, n in enumerate(names))
        started = time.monotonic()
        r = subprocess.run([BIN + "/client-cli", "import", many], capture_output=True, text=True, timeout=120)
        check(r.returncode == 0, "10,000 servers imported: %r" % r.stderr)

        def row_name(i):
            """The text of the tree's row i (rows are read one by one: the
            whole tree would take long through the accessibility bus)."""
            c = server_tree().getChildAtIndex(i)
            return "".join(k.name or "" for k in c.children) if c and c.childCount else None

        def servers_group():
            return next((i for i in range(8) if row_name(i) == "Servers"), None)

        def all_listed():
            g = servers_group()
            return g is not None and server_tree().childCount > g + 10000 and \
                [row_name(g + 1), row_name(g + 5000), row_name(g + 10000)] == [SERVER, names[4998], names[9998]]

        check(wait_for("10,000 servers", all_listed, timeout=180),
              "the window lists the 10,000 servers in order: %r" % [row_name(i) for i in range(4)])
        log("10,000 servers listed %.1f s after the import" % (time.monotonic() - started))
        check(wait_for("the server's devices", lambda: len(items()) == 4, timeout=90),
              "the server's four devices are shown again: %r" % items())
        shot("12-many-servers")

        # The window's standard error: every picture loaded, nothing critical.
        err = read(GUI_ERR)
        check_stderr(err)
        check(err.count("Connected to the daemon") == 2, "connected twice (before and after the restart)")
        check("Unknown command" not in err, "the answer to the callback question is taken as one")
        check(gui_alive(), "the window is still running")
        log("client-gui standard error:\n" + err)
finally:
    for f in ("server.go", "callback.go"):
        if os.path.exists(flag(f)):
            os.unlink(flag(f))
    open(flag("done"), "w").close()
    stop_all()

conclude()
