#!/usr/bin/python3
"""Test front end of the server daemon's control socket (abstract name
"mvtessarui"), written apart from the daemon's code: it builds and checks
every frame itself with struct, in the host's byte order.

    ui_frontend.py SCENARIO [--emu USBEMU_CONTROL_PATH]

Each scenario talks to a running daemon, prints what it checks and exits
0 when everything held, 1 on the first failed check, 2 on a usage error.
Every wait is bounded in time.
"""

import errno
import os
import select
import socket
import struct
import sys
import time

NAME = b"\0mvtessarui"
MAGIC, VERSION = 0x7A716A6E, 5

(SET_NOTIFICATION, LIST, DEVINFO, DEVSTATE, SHARE, UNSHARE, IMPORT, EXPORT,
 ADD_CB, GET_CB_ID, REMOVE_CB, LIST_CB, GET_CB_PROP, GET_CB_STATE) = range(14)
OK, FAILED, NOT_FOUND, EXISTS, FORBIDDEN = range(5)
# The reason byte of a refused import or export: the file is beyond the
# requester's own rights.
FILE_REFUSED = 1
ARRIVED, GONE, STATE, CBC_ADDED, CBC_REMOVED, CBC_STATE = range(1, 7)
NOTE_SIZE = {ARRIVED: 4, GONE: 4, STATE: 10, CBC_ADDED: 4, CBC_REMOVED: 4, CBC_STATE: 5}
UNSHARED, SHARED, CONNECTED = range(3)
NO_ADDRESS = b"\xff\xff\xff\xff"


class Failed(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failed(what)
    print("ok:", what, flush=True)


def u32(v):
    return struct.pack("=I", v)


def str8(b):
    return bytes([len(b)]) + b


class Conn:
    """One control connection: sends tagged requests, keeps notifications."""

    def __init__(self, timeout=20.0):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.settimeout(timeout)
        self.s.connect(NAME)
        self.buf = b""
        self.tag = 0
        self.notes = []
        self.eof = False
        hello = self.read_exact(8, timeout)
        if hello is None or struct.unpack("=II", hello) != (MAGIC, VERSION):
            raise Failed("hello: %r" % (hello,))

    def close(self):
        self.s.close()

    def fill(self, deadline):
        """Reads what is there; False on time-out or end of stream."""
        left = deadline - time.monotonic()
        if left <= 0 or self.eof:
            return False
        r, _, _ = select.select([self.s], [], [], left)
        if not r:
            return False
        try:
            data = self.s.recv(65536)
        except ConnectionResetError:
            data = b""
        if not data:
            self.eof = True
            return False
        self.buf += data
        return True

    def read_exact(self, n, timeout):
        deadline = time.monotonic() + timeout
        while len(self.buf) < n:
            if not self.fill(deadline):
                return None
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def frame(self, timeout=5.0):
        """(command word, tag, payload), or None on time-out / end."""
        deadline = time.monotonic() + timeout
        while True:
            if len(self.buf) >= 12:
                cmd, tag, size = struct.unpack("=III", self.buf[:12])
                if len(self.buf) >= 12 + size:
                    payload = self.buf[12:12 + size]
                    self.buf = self.buf[12 + size:]
                    return cmd, tag, payload
            if not self.fill(deadline):
                return None

    def send(self, cmd, payload=b"", tag=None, size=None):
        if tag is None:
            self.tag += 1
            tag = self.tag
        self.s.sendall(struct.pack("=III", cmd, tag, len(payload) if size is None else size) + payload)
        return tag

    def response(self, tag, timeout=20.0):
        """(status, data) of the response with this tag; notifications that
        come first are kept."""
        deadline = time.monotonic() + timeout
        while True:
            f = self.frame(max(0.0, deadline - time.monotonic()))
            if f is None:
                raise Failed("no response to tag %d (eof=%s)" % (tag, self.eof))
            cmd, t, payload = f
            if cmd != 0:
                self.keep_note(cmd, t, payload)
                continue
            if t != tag:
                raise Failed("response tag %d, expected %d" % (t, tag))
            if len(payload) < 1:
                raise Failed("response without status")
            return payload[0], payload[1:]

    def request(self, cmd, payload=b""):
        return self.response(self.send(cmd, payload))

    def keep_note(self, kind, tag, payload):
        if tag != 0:
            raise Failed("notification %d with tag %d" % (kind, tag))
        if kind in NOTE_SIZE and len(payload) != NOTE_SIZE[kind]:
            raise Failed("notification %d of size %d" % (kind, len(payload)))
        self.notes.append((kind, payload))

    def note(self, kind, dev_id=None, timeout=10.0):
        """Waits for a notification of this kind (and id); returns its payload."""
        deadline = time.monotonic() + timeout
        while True:
            for i, (k, p) in enumerate(self.notes):
                if k == kind and (dev_id is None or struct.unpack_from("=I", p)[0] == dev_id):
                    del self.notes[i]
                    return p
            f = self.frame(max(0.0, deadline - time.monotonic()))
            if f is None:
                raise Failed("no notification %d for %s (got %r)" % (kind, dev_id, self.notes))
            cmd, t, payload = f
            if cmd == 0:
                raise Failed("unexpected response (tag %d)" % t)
            self.keep_note(cmd, t, payload)

    def quiet(self, timeout=0.5):
        """The notifications that arrive within timeout (kept as well)."""
        deadline = time.monotonic() + timeout
        first = len(self.notes)
        while True:
            f = self.frame(max(0.0, deadline - time.monotonic()))
            if f is None:
                return self.notes[first:]
            if f[0] == 0:
                raise Failed("unexpected response (tag %d)" % f[1])
            self.keep_note(*f)

    def closed_without_reply(self, timeout=5.0):
        """True when the daemon ends the connection and sends no response."""
        deadline = time.monotonic() + timeout
        while not self.eof:
            f = self.frame(max(0.0, deadline - time.monotonic()))
            if f is None:
                break
            if f[0] == 0:
                return False
        return self.eof


def subscribe(c, on=1):
    st, data = c.request(SET_NOTIFICATION, bytes([on]))
    check(st == OK and data == b"", "notifications %s" % ("on" if on else "off"))


def device_ids(c):
    st, data = c.request(LIST)
    if st != OK or len(data) < 4:
        raise Failed("list: status %d size %d" % (st, len(data)))
    n = struct.unpack_from("=I", data)[0]
    if len(data) != 4 + 4 * n:
        raise Failed("list: %d ids in %d bytes" % (n, len(data)))
    return list(struct.unpack_from("=%dI" % n, data, 4))


def wait_devices(c, count, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ids = device_ids(c)
        if len(ids) >= count:
            return ids
        time.sleep(0.1)
    raise Failed("fewer than %d devices after %.0f s" % (count, timeout))


def parse_devinfo(data):
    vid, pid, bcd, bus = struct.unpack_from("=HHHB", data)
    ports = list(data[7:14])
    off = 14
    strs = []
    for _ in range(4):
        n = data[off]
        strs.append(data[off + 1:off + 1 + n])
        off += 1 + n
    n = data[off]
    entries = [tuple(data[off + 1 + 4 * i:off + 5 + 4 * i]) for i in range(n)]
    if off + 1 + 4 * n != len(data):
        raise Failed("device information: %d bytes, fields end at %d" % (len(data), off + 1 + 4 * n))
    return dict(vid=vid, pid=pid, bcd=bcd, bus=bus, ports=ports, serial=strs[0],
                product=strs[1], override_serial=strs[2], override_name=strs[3], entries=entries)


def state_of(c, dev_id):
    st, data = c.request(DEVSTATE, u32(dev_id))
    check(st == OK and len(data) == 6, "state of device %d answered" % dev_id)
    return data[0], data[1], data[2:6]


DB = "/etc/mvtessar.db"


def db_rows(sql):
    import sqlite3
    con = sqlite3.connect("file:%s?mode=ro" % DB, uri=True)
    try:
        return con.execute(sql).fetchall()
    finally:
        con.close()


def share_req(dev_id, intf=255, password=b""):
    return u32(dev_id) + bytes([intf]) + str8(password)


def emu(path, line, timeout=10.0):
    """One usbemu control command; the data lines (Failed on 'error')."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect(path)
    s.sendall(line.encode() + b"\n")
    data = b""
    lines = []
    while True:
        chunk = s.recv(4096)
        if not chunk:
            raise Failed("usbemu closed during %r" % line)
        data += chunk
        while b"\n" in data:
            ln, data = data.split(b"\n", 1)
            ln = ln.decode()
            if ln == "ok":
                s.close()
                return lines
            if ln.startswith("error"):
                raise Failed("usbemu %r: %s" % (line, ln))
            lines.append(ln)


# ---- scenarios ---------------------------------------------------------------

def scenario_commands(args):
    """Every command with its statuses, on a daemon with one loop device."""
    c = Conn()
    other = Conn()
    subscribe(other)
    ids = wait_devices(c, 1)
    check(len(ids) == 1, "one device listed")
    dev = ids[0]

    st, data = c.request(DEVINFO, u32(dev))
    check(st == OK, "device information")
    info = parse_devinfo(data)
    check((info["vid"], info["pid"]) == (0x1209, 0x0d05), "vid:pid 1209:0d05")
    check(info["serial"] == b"L1", "serial L1")
    check(info["bus"] == 1 and info["ports"] == [1, 0, 0, 0, 0, 0, 0], "location 1-1")
    check(info["override_serial"] == b"" and info["override_name"] == b"", "no overrides")
    check(info["entries"][0][0] == 255 and len(info["entries"]) >= 2,
          "device-level entry first, then the interfaces")
    check(info["entries"][1][1] == 0xff, "vendor class interface")

    check(state_of(c, dev) == (UNSHARED, 255, NO_ADDRESS), "unshared at first")

    for cmd in (DEVINFO, DEVSTATE, UNSHARE):
        check(c.request(cmd, u32(0xbeef))[0] == NOT_FOUND, "command %d: unknown device" % cmd)
    check(c.request(SHARE, share_req(0xbeef))[0] == NOT_FOUND, "share: unknown device")

    # Share: the requester learns it from the response, the other
    # subscribed front end from a notification.
    subscribe(c)
    check(c.request(SHARE, share_req(dev))[0] == OK, "share")
    p = other.note(STATE, dev)
    check(p[4:] == bytes([SHARED, 255]) + NO_ADDRESS, "state notification: shared, no holder")
    check(state_of(c, dev) == (SHARED, 255, NO_ADDRESS), "shared, no client holds it")
    check(all(k != STATE for k, _ in c.quiet(0.3)), "no state notification to the requester")

    # Sharing again answers OK and notifies again.
    check(c.request(SHARE, share_req(dev, 2, b"p" * 127))[0] == OK, "share again, 127-byte password")
    other.note(STATE, dev)
    check(c.request(SHARE, share_req(dev, 255, b"p" * 128))[0] == FAILED, "128-byte password refused")
    rows = db_rows("SELECT flags, password FROM tab_dev WHERE serial = 'L1'")
    check(len(rows) == 1 and rows[0][0] & 1 and rows[0][1] == "p" * 127,
          "the share and its password are in the settings database")

    check(c.request(UNSHARE, u32(dev))[0] == OK, "unshare")
    p = other.note(STATE, dev)
    check(p[4] == UNSHARED, "state notification: unshared")
    check(c.request(UNSHARE, u32(dev))[0] == OK, "unshare an unshared device")
    other.note(STATE, dev)

    # Pipelined requests: responses in order, each with its tag.
    t1 = c.send(DEVSTATE, u32(dev))
    t2 = c.send(LIST)
    t3 = c.send(DEVINFO, u32(0xbeef))
    check(c.response(t1)[0] == OK and c.response(t2)[0] == OK and c.response(t3)[0] == NOT_FOUND,
          "three requests back to back, three responses in order")

    # Bytes beyond the fields a command reads are ignored.
    check(c.request(DEVSTATE + 0, u32(dev))[0] == OK, "state again")
    tag = c.send(SHARE, share_req(dev) + b"extra")
    check(c.response(tag)[0] == OK, "trailing payload bytes ignored")
    other.note(STATE, dev)
    check(c.request(UNSHARE, u32(dev))[0] == OK, "unshare")
    other.note(STATE, dev)

    rows = db_rows("SELECT flags FROM tab_dev WHERE serial = 'L1'")
    check(len(rows) == 1 and not rows[0][0] & 1, "unshared in the settings database")

    # A settings database that cannot be written: the command fails and the
    # device stays as it was.
    os.rename(DB, DB + ".aside")
    os.mkdir(DB)
    try:
        check(c.request(SHARE, share_req(dev))[0] == FAILED, "share fails when the settings cannot be written")
        check(state_of(c, dev)[0] == UNSHARED, "and the device stays unshared")
        check(c.request(UNSHARE, u32(dev))[0] == FAILED, "unshare fails too")
    finally:
        os.rmdir(DB)
        os.rename(DB + ".aside", DB)
    check(other.quiet(0.3) == [], "no state notification for failed commands")

    # Import and export from root: an empty path fails.
    check(c.request(IMPORT, struct.pack("=H", 0))[0] == FAILED, "import with an empty path fails")
    check(c.request(EXPORT, struct.pack("=H", 0))[0] == FAILED, "export with an empty path fails")

    # Export and import from root.
    path = b"/tmp/ui-export.conf"
    check(c.request(EXPORT, struct.pack("=H", len(path)) + path)[0] == OK, "export")
    st = os.stat(path)
    check(st.st_mode & 0o777 == 0o600, "exported file readable by its owner only")
    missing = b"/tmp/no-such.conf"
    check(c.request(IMPORT, struct.pack("=H", len(missing)) + missing)[0] == NOT_FOUND,
          "import of a missing file: not found")
    nodir = b"/tmp/no-such-dir/x.conf"
    check(c.request(EXPORT, struct.pack("=H", len(nodir)) + nodir)[0] == NOT_FOUND,
          "export into a missing directory: not found")
    check(c.request(EXPORT, struct.pack("=H", 6) + b"/tmp/\0x")[0] == FAILED,
          "a path with a zero byte fails")
    c.quiet(0.2)
    c.notes.clear()
    check(c.request(IMPORT, struct.pack("=H", len(path)) + path)[0] == OK, "import")
    c.note(STATE, dev)
    other.note(STATE, dev)
    check(True, "after an import every subscribed front end, the requester too, hears each device's state")
    with open("/tmp/ui-bad.conf", "w") as f:
        f.write("[section\nthis is not a configuration\n")
    bad = b"/tmp/ui-bad.conf"
    check(c.request(IMPORT, struct.pack("=H", len(bad)) + bad)[0] == FAILED, "import of a broken file fails")

    # Callback connections: none configured.
    st, data = c.request(LIST_CB)
    check(st == OK and data == u32(0), "no callback connections")
    check(c.request(GET_CB_PROP, u32(1))[0] == NOT_FOUND, "callback properties: unknown id")
    check(c.request(GET_CB_STATE, u32(1))[0] == NOT_FOUND, "callback state: unknown id")
    check(c.request(REMOVE_CB, u32(1))[0] == NOT_FOUND, "remove callback: unknown id")
    check(c.request(GET_CB_ID, str8(b"nohost"))[0] == NOT_FOUND, "callback id: unknown host")

    # Notifications off again: nothing more arrives.
    subscribe(other, 0)
    check(c.request(SHARE, share_req(dev))[0] == OK, "share once more")
    check(other.quiet(0.5) == [], "no notification after turning them off")
    check(c.request(UNSHARE, u32(dev))[0] == OK, "unshare")
    c.close()
    other.close()


def scenario_sizes(args):
    """Frames that break the size rules end that connection, without reply."""
    bad = [
        ("tag 0", lambda c: c.send(LIST, tag=0)),
        ("command 14", lambda c: c.send(14)),
        ("command 0xffffffff", lambda c: c.send(0xffffffff)),
        ("list with a payload", lambda c: c.send(LIST, b"x")),
        ("state with 3 bytes", lambda c: c.send(DEVSTATE, b"abc")),
        ("notification flag with 2 bytes", lambda c: c.send(SET_NOTIFICATION, b"\x01\x01")),
        ("share of 5 bytes", lambda c: c.send(SHARE, b"12345")),
        ("share pl=10 in 15 bytes", lambda c: c.send(SHARE, u32(1) + b"\xff\x0a" + b"p" * 9)),
        ("import path longer than the frame", lambda c: c.send(IMPORT, struct.pack("=H", 9) + b"/tmp/x")),
        ("callback host longer than the frame", lambda c: c.send(ADD_CB, b"\x09abc\x00\x00\x00")),
        ("callback password longer than the frame",
         lambda c: c.send(ADD_CB, str8(b"h") + struct.pack("=H", 1) + b"\x05pw")),
        ("callback id host too long", lambda c: c.send(GET_CB_ID, b"\x05abc")),
        # Over the cap: announced only, the daemon does not wait for it.
        ("share frame over its size cap", lambda c: c.send(SHARE, b"", size=1 << 20)),
        ("import frame over its size cap", lambda c: c.send(IMPORT, b"", size=1 << 30)),
    ]
    good = Conn()
    for what, fn in bad:
        c = Conn()
        fn(c)
        check(c.closed_without_reply(), "closed without a response: " + what)
        c.close()
        check(good.request(LIST)[0] == OK, "another connection goes on")
    # The largest legitimate frames pass.
    c = Conn()
    check(c.request(SHARE, share_req(0xbeef, 255, b"p" * 255))[0] == NOT_FOUND,
          "share with a 255-byte password is read")
    check(c.request(IMPORT, struct.pack("=H", 65535) + b"/" * 65535)[0] in (FAILED, NOT_FOUND, OK),
          "import with a 65535-byte path is read")
    # A request cut in two arrives whole.
    c.s.sendall(struct.pack("=III", LIST, 77, 0)[:5])
    time.sleep(0.05)
    c.s.sendall(struct.pack("=III", LIST, 77, 0)[5:])
    check(c.response(77)[0] == OK, "a header in two pieces")
    c.close()
    good.close()


def scenario_root_only(args):
    """Run as a user other than root: import and export are forbidden."""
    check(os.getuid() != 0, "running as uid %d" % os.getuid())
    c = Conn()
    st, _ = c.request(IMPORT, struct.pack("=H", 9) + b"/tmp/x.db")
    check(st == FORBIDDEN, "import forbidden")
    st, _ = c.request(EXPORT, struct.pack("=H", 9) + b"/tmp/x.db")
    check(st == FORBIDDEN, "export forbidden")
    check(not os.path.exists("/tmp/x.db"), "no file written")
    check(c.request(LIST)[0] == OK, "other commands allowed")
    c.close()


def scenario_hotplug(args):
    """Notifications when an emulated device is plugged and unplugged."""
    c = Conn()
    subscribe(c)
    before = set(device_ids(c))
    emu(args.emu, "plug loop:port=3,serial=HP3,id=hp3")
    p = c.note(ARRIVED, timeout=20.0)
    dev = struct.unpack("=I", p)[0]
    check(dev not in before, "arrived: a new id")
    check(dev in device_ids(c), "listed after it arrived")
    st, data = c.request(DEVINFO, u32(dev))
    check(st == OK and parse_devinfo(data)["serial"] == b"HP3", "its information")
    emu(args.emu, "unplug hp3")
    c.note(GONE, dev, timeout=20.0)
    check(dev not in device_ids(c), "gone from the list")
    check(c.request(DEVINFO, u32(dev))[0] == NOT_FOUND, "its id is unknown now")
    c.close()


def scenario_stalled(args):
    """A front end that never reads is disconnected; the others go on."""
    good = Conn()
    subscribe(good)
    stalled = Conn()
    subscribe(stalled)
    ids = wait_devices(good, 1)
    dev = ids[0]
    if args.emu:
        # Devices churn meanwhile: the stalled front end hears of them too.
        emu(args.emu, "plug loop:port=4,serial=CH4,id=ch4")
        churned = struct.unpack("=I", good.note(ARRIVED, timeout=20.0))[0]
    # Requests without reading a single response: the daemon's queue for
    # this front end grows until it is disconnected.
    stalled.s.setblocking(False)
    req = struct.pack("=III", DEVINFO, 1, 4) + u32(dev)
    batch = req * 256
    deadline = time.monotonic() + 30
    sent = 0
    gone = False
    pending = b""
    while time.monotonic() < deadline and not gone:
        if not pending:
            pending = batch
        _, w, _ = select.select([], [stalled.s], [], 0.2)
        if not w:
            # Meanwhile the well-behaved front end is served.
            st, _ = good.request(DEVSTATE, u32(dev))
            if st != OK:
                raise Failed("state request failed while another front end stalls")
            continue
        try:
            n = stalled.s.send(pending)
            pending = pending[n:]
            sent += n
        except (BrokenPipeError, ConnectionResetError):
            gone = True
        except BlockingIOError:
            pass
    check(gone, "the stalled front end was disconnected (%d bytes of requests sent)" % sent)
    if args.emu:
        emu(args.emu, "unplug ch4 surprise")
        good.note(GONE, churned, timeout=20.0)
        check(True, "plug and unplug heard by the other front end")
    check(good.request(LIST)[0] == OK, "the other front end is still served")
    check(good.request(SHARE, share_req(dev))[0] == OK, "share")
    check(good.request(UNSHARE, u32(dev))[0] == OK, "unshare")
    good.close()


# ---- the client daemon's side of a callback connection -------------------------

PROTO_VERSION = 0x00050102
OPT_PASSWORD = 0x80
PKT_DEVICE_LIST_END, PKT_CLOSE_GRACEFULLY = 4, 8


def recv_exact(s, n, timeout=10.0):
    s.settimeout(timeout)
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise Failed("peer closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def sha1_answer(challenge, secret):
    import hashlib
    d = hashlib.sha1(challenge + secret).digest()
    # Five state words, each little-endian.
    return b"".join(d[i:i + 4][::-1] for i in range(0, 20, 4))


def accept_call(listener, options=0, timeout=15.0):
    """Accepts the server's call, checks its pre-handshake, answers the
    handshake; the socket and the granted options."""
    listener.settimeout(timeout)
    s, _ = listener.accept()
    pre = recv_exact(s, 520)
    prot_id = struct.unpack_from("<I", pre)[0]
    text = pre[8:].decode("utf-16-le").rstrip("\0")
    check(pre[4:8] == b"\x7f\x00\x00\x01", "pre-handshake carries the server's address")
    check(text.startswith("Please"), "pre-handshake carries the request text")
    s.sendall(struct.pack(">I", PROTO_VERSION) + b"test client".ljust(32, b"\0") +
              struct.pack("<I", options))
    reply = recv_exact(s, 40)
    return s, prot_id, struct.unpack_from("<I", reply, 36)[0]


def verdict(s, prot_id, allowed):
    s.sendall(struct.pack("<II", prot_id, 1 if allowed else 2))


def cbc_state(c, cid):
    st, data = c.request(GET_CB_STATE, u32(cid))
    check(st == OK and len(data) == 1, "callback state answered")
    return data[0]


def add_cb(c, host, port, password=b""):
    return c.request(ADD_CB, str8(host) + struct.pack("=H", port) + str8(password))


def scenario_callback(args):
    """Callback connections against a listener that plays the client."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    port = listener.getsockname()[1]
    c = Conn()
    subscribe(c)

    st, data = add_cb(c, b"127.0.0.1", port)
    check(st == OK and len(data) == 4, "callback connection added")
    cid = struct.unpack("=I", data)[0]
    c.note(CBC_ADDED, cid)
    st, data = c.request(LIST_CB)
    check(st == OK and data == u32(1) + u32(cid), "listed")
    check(c.request(GET_CB_ID, str8(b"127.0.0.1")) == (OK, u32(cid)), "found by its host")
    check(add_cb(c, b"127.0.0.1", port + 1)[0] == EXISTS, "same host text again: exists")
    st, data = c.request(GET_CB_PROP, u32(cid))
    check(st == OK and data == str8(b"127.0.0.1") + struct.pack("=H", port) + str8(b""),
          "its properties")
    check(db_rows("SELECT host, port FROM tab_cbc WHERE id = %d" % cid) == [("127.0.0.1", port)],
          "stored in the settings database")

    # Allowed: the data phase starts with the device list.
    s, prot_id, granted = accept_call(listener)
    check(prot_id == 0xffffffff, "first call: no number of the client yet")
    check(not granted & OPT_PASSWORD, "no password without one")
    verdict(s, 41, True)
    p = c.note(CBC_STATE, cid)
    check(p[4] == 1, "state notification: connected")
    check(cbc_state(c, cid) == 1, "connected")
    hdr = recv_exact(s, 8)
    check(struct.unpack("<II", hdr) == (PKT_DEVICE_LIST_END, 8), "device list end")
    check(db_rows("SELECT prot_id FROM tab_cbc WHERE id = %d" % cid) == [(41,)],
          "the client's number is stored")

    # Graceful close by the client: removed for good.
    s.sendall(struct.pack("<II", PKT_CLOSE_GRACEFULLY, 8))
    c.note(CBC_REMOVED, cid)
    check(c.request(LIST_CB)[1] == u32(0), "gone from the list")
    check(db_rows("SELECT id FROM tab_cbc") == [], "gone from the settings database")
    s.close()

    # Password and denial: the server answers the challenge; a denial
    # closes the connection, and removal ends the retries.
    st, data = add_cb(c, b"127.0.0.1", port, b"cbpw")
    check(st == OK, "callback connection with a password")
    cid = struct.unpack("=I", data)[0]
    c.note(CBC_ADDED, cid)
    st, data = c.request(GET_CB_PROP, u32(cid))
    check(st == OK and data.endswith(str8(b"cbpw")), "root sees the password")
    s, prot_id, granted = accept_call(listener, OPT_PASSWORD)
    check(granted & OPT_PASSWORD, "password granted")
    challenge = os.urandom(20)
    s.sendall(challenge)
    check(recv_exact(s, 20) == sha1_answer(challenge, b"cbpw"), "the challenge is answered with the password")
    s.sendall(b"\0")
    verdict(s, 5, False)
    s.settimeout(10)
    check(s.recv(1) == b"", "denied: the server closes")
    s.close()
    check(cbc_state(c, cid) == 0, "not connected")
    check(c.request(REMOVE_CB, u32(cid))[0] == OK, "removed")
    c.note(CBC_REMOVED, cid)
    check(c.request(REMOVE_CB, u32(cid))[0] == NOT_FOUND, "removed twice: not found")
    check(db_rows("SELECT id FROM tab_cbc") == [], "its row is gone")

    # Removed in the middle of the set-up: the connection just ends.
    st, data = add_cb(c, b"127.0.0.1", port)
    cid = struct.unpack("=I", data)[0]
    listener.settimeout(15)
    s, _ = listener.accept()
    recv_exact(s, 520)
    check(c.request(REMOVE_CB, u32(cid))[0] == OK, "removed during the set-up")
    s.settimeout(10)
    check(s.recv(1) == b"", "and its connection closed")
    s.close()

    # A host that does not resolve stays listed and is retried.
    st, data = add_cb(c, b"no-such-host.invalid", 20005)
    check(st == OK, "unresolvable host accepted")
    cid = struct.unpack("=I", data)[0]
    check(c.request(LIST_CB)[1] == u32(1) + u32(cid), "and listed")
    check(c.request(REMOVE_CB, u32(cid))[0] == OK, "and removed")
    check(add_cb(c, b"", 20005)[0] == FAILED, "empty host fails")
    check(add_cb(c, b"127.0.0.1", 0)[0] == FAILED, "port 0 fails")
    listener.close()
    c.close()


def scenario_callback_retry(args):
    """A refused call is made again 30 s later; a client that is gone is
    called again too."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    port = listener.getsockname()[1]
    c = Conn()
    subscribe(c)
    st, data = add_cb(c, b"127.0.0.1", port)
    check(st == OK, "callback connection added")
    cid = struct.unpack("=I", data)[0]
    s, _, _ = accept_call(listener)
    verdict(s, 9, False)
    s.settimeout(10)
    check(s.recv(1) == b"", "denied: the server closes")
    closed = time.monotonic()
    s.close()
    s, prot_id, _ = accept_call(listener, timeout=45.0)
    waited = time.monotonic() - closed
    check(28.5 <= waited <= 45, "called again after %.1f s" % waited)
    verdict(s, 10, True)
    check(c.note(CBC_STATE, cid)[4] == 1, "connected on the second call")
    # The client goes away without a word: the state drops, the record stays.
    s.close()
    check(c.note(CBC_STATE, cid)[4] == 0, "lost: state notification")
    check(c.request(LIST_CB)[1] == u32(1) + u32(cid), "still listed")
    check(c.request(REMOVE_CB, u32(cid))[0] == OK, "removed while waiting to call again")
    listener.settimeout(0.5)
    try:
        listener.accept()
        raise Failed("called after removal")
    except socket.timeout:
        pass
    listener.close()
    c.close()


def scenario_callback_tls(args):
    """The daemon has a certificate: TLS is granted on a callback connection
    and the server starts it, as the TLS server, right after the handshake;
    the challenge and the verdict travel inside it."""
    import ssl
    OPT_SSL = 0x1
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    port = listener.getsockname()[1]
    c = Conn()
    subscribe(c)
    st, data = add_cb(c, b"127.0.0.1", port, b"tlspw")
    check(st == OK, "callback connection added")
    cid = struct.unpack("=I", data)[0]
    raw, _, granted = accept_call(listener, OPT_SSL | OPT_PASSWORD)
    check(granted & OPT_SSL and granted & OPT_PASSWORD, "TLS and password granted")
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    raw.settimeout(10)
    s = ctx.wrap_socket(raw)
    check(s.version() is not None, "TLS up (%s)" % s.version())
    challenge = os.urandom(20)
    s.sendall(challenge)
    check(recv_exact(s, 20) == sha1_answer(challenge, b"tlspw"), "challenge answered inside TLS")
    s.sendall(b"\0")
    verdict(s, 3, True)
    check(c.note(CBC_STATE, cid)[4] == 1, "connected")
    check(struct.unpack("<II", recv_exact(s, 8)) == (PKT_DEVICE_LIST_END, 8), "device list end inside TLS")
    check(c.request(REMOVE_CB, u32(cid))[0] == OK, "removed")
    check(struct.unpack("<II", recv_exact(s, 8)) == (PKT_CLOSE_GRACEFULLY, 8),
          "a connected callback is closed gracefully on removal")
    s.close()
    listener.close()
    c.close()


STORED_PORT = 33999


def scenario_callback_store(args):
    """Adds a callback connection, called on a port nobody listens on yet."""
    c = Conn()
    st, data = add_cb(c, b"127.0.0.1", STORED_PORT, b"kept")
    check(st == OK, "callback connection added")
    print("id", struct.unpack("=I", data)[0], flush=True)
    c.close()


def scenario_callback_reload(args):
    """After a restart: the stored callback connection is back and calls."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", STORED_PORT))
    listener.listen(4)
    c = Conn()
    st, data = c.request(LIST_CB)
    check(st == OK and len(data) == 8 and struct.unpack_from("=I", data)[0] == 1,
          "one callback connection after the restart")
    cid = struct.unpack_from("=I", data, 4)[0]
    st, data = c.request(GET_CB_PROP, u32(cid))
    check(st == OK and data == str8(b"127.0.0.1") + struct.pack("=H", STORED_PORT) + str8(b"kept"),
          "with its host, port and password")
    # It calls within one retry period.
    s, _, _ = accept_call(listener, timeout=40.0)
    s.close()
    listener.close()
    c.close()


def scenario_callback_user(args):
    """A peer that is not root (an administrator) gets a callback's
    properties without the password."""
    check(os.getuid() != 0, "running as uid %d" % os.getuid())
    c = Conn()
    st, data = add_cb(c, b"127.0.0.1", 1, b"secret")
    if st == FAILED:
        # The settings database cannot be written by this user's daemon
        # peer only when the daemon itself cannot: not the case here.
        raise Failed("add failed")
    cid = struct.unpack("=I", data)[0]
    st, data = c.request(GET_CB_PROP, u32(cid))
    check(st == OK and data == str8(b"127.0.0.1") + struct.pack("=H", 1) + str8(b""),
          "host and port, no password")
    check(c.request(REMOVE_CB, u32(cid))[0] == OK, "removed")
    c.close()


def scenario_access(args):
    """Run as a user other than root (--user): the commands that change the
    sharing, the callback connections or the settings are refused to a user
    outside the administrators' group and nothing changes; an administrator
    is served, and reaches only the files their own rights reach. --expect
    says which."""
    check(os.getuid() != 0, "running as uid %d, groups %s" % (os.getuid(), os.getgroups()))
    allowed = args.expect == "allowed"
    c = Conn()
    subscribe(c)
    dev = wait_devices(c, 1)[0]
    check(state_of(c, dev) == (UNSHARED, 255, NO_ADDRESS), "unshared at first")
    # What every local user may do.
    check(c.request(DEVINFO, u32(dev))[0] == OK, "device information")
    check(c.request(LIST_CB)[0] == OK, "callback list")
    check(c.request(GET_CB_ID, str8(b"127.0.0.1"))[0] == NOT_FOUND, "callback look-up")
    if not allowed:
        refused = [
            ("share", SHARE, share_req(dev)),
            ("share with an empty password", SHARE, share_req(dev, 0)),
            ("unshare", UNSHARE, u32(dev)),
            ("add a callback", ADD_CB, str8(b"127.0.0.1") + struct.pack("=H", 1) + str8(b"")),
            ("remove a callback", REMOVE_CB, u32(1)),
            ("import", IMPORT, struct.pack("=H", 9) + b"/tmp/x.db"),
            ("export", EXPORT, struct.pack("=H", 9) + b"/tmp/x.db"),
            ("share an unknown device", SHARE, share_req(0xbeef)),
        ]
        for what, cmd, payload in refused:
            st, data = c.request(cmd, payload)
            check(st == FORBIDDEN and data == b"", "%s: refused" % what)
        check(state_of(c, dev) == (UNSHARED, 255, NO_ADDRESS), "still unshared")
        st, data = c.request(LIST_CB)
        check(st == OK and data == u32(0), "no callback connection")
        check(not os.path.exists("/tmp/x.db"), "no file written")
        check(c.quiet(0.5) == [], "no notification")
        c.close()
        return
    check(c.request(SHARE, share_req(dev, 255, b"pw"))[0] == OK, "share")
    check(state_of(c, dev)[0] == SHARED, "shared")
    st, data = add_cb(c, b"127.0.0.1", 1)
    check(st == OK and len(data) == 4, "callback added")
    cid = struct.unpack("=I", data)[0]
    check(c.request(REMOVE_CB, u32(cid))[0] == OK, "callback removed")
    # Files with the administrator's own rights.
    mine = b"/tmp/admin-export.conf"
    check(c.request(EXPORT, struct.pack("=H", len(mine)) + mine)[0] == OK, "export to a file of mine")
    check(os.stat(mine).st_uid == os.getuid(), "the exported file is mine")
    check(c.request(IMPORT, struct.pack("=H", len(mine)) + mine)[0] == OK, "import of a file of mine")
    # What their own rights do not reach is refused as such (the reason
    # byte: the file, not the requester).
    for path in (b"/etc/admin-export.conf", b"/root/admin-export.conf"):
        st, data = c.request(EXPORT, struct.pack("=H", len(path)) + path)
        check(st == FORBIDDEN and data == bytes([FILE_REFUSED]) and not os.path.exists(path),
              "no export to %s (status %d, %r)" % (path.decode(), st, data))
    st, data = c.request(IMPORT, struct.pack("=H", 11) + b"/etc/shadow")
    check(st == FORBIDDEN and data == bytes([FILE_REFUSED]),
          "no import of a file only root reads (status %d, %r)" % (st, data))
    check(c.request(UNSHARE, u32(dev))[0] == OK, "unshare")
    check(state_of(c, dev)[0] == UNSHARED, "unshared")
    c.close()


def scenario_ui_flood(args):
    """Opens --count control connections as this user and holds those the
    daemon keeps until /tmp/ui-flood-done appears (at most 60 s); prints how
    many got the hello and how many were closed at once."""
    count = int(args.count)
    socks, hello, closed = [], 0, 0
    for _ in range(count):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(10.0)
        s.connect(NAME)
        try:
            data = b""
            while len(data) < 8:
                chunk = s.recv(8 - len(data))
                if not chunk:
                    break
                data += chunk
        except (ConnectionResetError, socket.timeout):
            data = b""
        if len(data) == 8:
            hello += 1
            socks.append(s)
        else:
            closed += 1
            s.close()
    print("control connections: %d kept, %d closed at once" % (hello, closed), flush=True)
    print("HOLDING", flush=True)
    deadline = time.monotonic() + 60
    while not os.path.exists("/tmp/ui-flood-done") and time.monotonic() < deadline:
        time.sleep(0.05)
    for s in socks:
        s.close()


def export_text(c, path):
    p = path.encode()
    check(c.request(EXPORT, struct.pack("=H", len(p)) + p)[0] == OK, "export to %s" % path)
    with open(path) as f:
        return f.read()


def scenario_interfaces(args):
    """Share requests naming one interface: a number of 32 or more, or one
    that the device does not have, is refused and changes nothing (state,
    settings database, export); an interface the device has is shared."""
    c = Conn()
    ids = wait_devices(c, 2)
    by_pid = {}
    for dev in ids:
        st, data = c.request(DEVINFO, u32(dev))
        check(st == OK, "device information of %d" % dev)
        by_pid[parse_devinfo(data)["pid"]] = dev
    loop, msc = by_pid[0x0d05], by_pid[0x0d01]
    # The loop-back device has interfaces 0, 1 and 2; mass storage only 0.
    check(c.request(SHARE, share_req(loop, 1, b"pw"))[0] == OK, "share interface 1 of the loop device")
    cases = [
        (loop, 0x99, "0x99: modulo 32 would be interface 25"),
        (loop, 32, "32: the first number past the mask"),
        (loop, 33, "33: modulo 32 would be interface 1, which the device has"),
        (loop, 254, "254: the largest number below 'all interfaces'"),
        (loop, 7, "7: below 32, but the device has no such interface"),
        (loop, 31, "31: the last bit of the mask, not an interface of the device"),
        (msc, 1, "1 of a device with one interface"),
    ]
    for dev, intf, what in cases:
        before = (state_of(c, dev), db_rows("SELECT * FROM tab_dev ORDER BY id"),
                  export_text(c, "/tmp/before.conf"))
        st = c.request(SHARE, share_req(dev, intf, b"other"))[0]
        check(st == FAILED, "interface %s refused (status %d)" % (what, st))
        after = (state_of(c, dev), db_rows("SELECT * FROM tab_dev ORDER BY id"),
                 export_text(c, "/tmp/after.conf"))
        check(after == before, "interface %s: state, database and export unchanged" % what)
    check(c.request(SHARE, share_req(msc, 0))[0] == OK, "interface 0 of mass storage shared")
    check(state_of(c, msc)[0] == SHARED, "mass storage shared")
    check(c.request(SHARE, share_req(loop, 2))[0] == OK, "interface 2 of the loop device shared")
    text = export_text(c, "/tmp/after.conf")
    check(text.count("share-interface=0x00\n") == 1 and text.count("share-interface=0x02\n") == 1
          and "share-interface=0x01" not in text, "the export holds interface 0 and interface 2:\n" + text)
    c.close()


def scenario_import_special(args):
    """Imports of files that are not regular files (a FIFO nobody writes, a
    character device, a directory) are refused within seconds, the settings
    stay as they were and the daemon goes on serving."""
    c = Conn()
    ids = wait_devices(c, 1)
    check(c.request(SHARE, share_req(ids[0], 255, b"pw"))[0] == OK, "share")
    before = (db_rows("SELECT * FROM tab_dev ORDER BY id"), export_text(c, "/tmp/before.conf"))
    fifo = "/tmp/settings.fifo"
    if os.path.exists(fifo):
        os.unlink(fifo)
    os.mkfifo(fifo)
    for path in (fifo, "/dev/zero", "/tmp"):
        p = path.encode()
        start = time.monotonic()
        st, _ = c.response(c.send(IMPORT, struct.pack("=H", len(p)) + p), timeout=5.0)
        took = time.monotonic() - start
        check(st == FAILED, "import of %s refused (status %d, %.1f s)" % (path, st, took))
        after = (db_rows("SELECT * FROM tab_dev ORDER BY id"), export_text(c, "/tmp/after.conf"))
        check(after == before, "import of %s: settings unchanged" % path)
        check(state_of(c, ids[0])[0] == SHARED, "the device is still shared")
    other = Conn(timeout=5.0)
    check(len(device_ids(other)) == len(ids), "a new front end is served")
    other.close()
    os.unlink(fifo)
    c.close()


SCENARIOS = {
    "ui-flood": scenario_ui_flood,
    "access": scenario_access,
    "callback": scenario_callback,
    "callback-user": scenario_callback_user,
    "callback-retry": scenario_callback_retry,
    "callback-tls": scenario_callback_tls,
    "callback-store": scenario_callback_store,
    "callback-reload": scenario_callback_reload,
    "commands": scenario_commands,
    "interfaces": scenario_interfaces,
    "import-special": scenario_import_special,
    "sizes": scenario_sizes,
    "root-only": scenario_root_only,
    "hotplug": scenario_hotplug,
    "stalled": scenario_stalled,
}


class Args:
    emu = None
    expect = None
    count = 0


def drop_to(user):
    """--user UID:GID[:G1,G2...]: becomes that user before talking."""
    parts = user.split(":")
    groups = [int(g) for g in parts[2].split(",") if g] if len(parts) > 2 else []
    os.setgroups(groups)
    os.setgid(int(parts[1]))
    os.setuid(int(parts[0]))


def main(argv):
    if len(argv) < 2 or argv[1] not in SCENARIOS:
        print("usage: %s %s [--emu PATH]" % (argv[0], "|".join(SCENARIOS)), file=sys.stderr)
        return 2
    args = Args()
    if "--emu" in argv:
        args.emu = argv[argv.index("--emu") + 1]
    if "--expect" in argv:
        args.expect = argv[argv.index("--expect") + 1]
    if "--count" in argv:
        args.count = argv[argv.index("--count") + 1]
    if "--user" in argv:
        drop_to(argv[argv.index("--user") + 1])
    try:
        SCENARIOS[argv[1]](args)
    except Failed as e:
        print("FAILED:", e, flush=True)
        return 1
    except OSError as e:
        print("FAILED: %s" % e, flush=True)
        return 1
    print("PASS", argv[1], flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
