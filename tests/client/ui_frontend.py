#!/usr/bin/python3
"""Test front end of the client daemon's control socket "/tmp/mvsrv.sock",
written apart from the daemon's code: it builds and checks every frame
itself with struct, in the host's byte order.

    ui_frontend.py SCENARIO [ARG...]

Each scenario talks to a running mqtessard, prints what it checks and exits
0 when everything held, 1 on the first failed check, 2 on a usage error.
Every wait is bounded in time.
"""

import os
import select
import socket
import struct
import sys
import time

PATH = "/tmp/mvsrv.sock"
MAGIC, VERSION = 0x7A716B77, 10
MAX_PAYLOAD = 0x6400000

(SET_NOTIFICATION, SERVER_LIST, SERVER_GETID, SERVER_ADD, SERVER_REMOVE,
 SERVER_CONNECT, SERVER_DISCONNECT, SERVER_GET_PROP, SERVER_SET_PROP,
 SERVER_GET_STATE, DEVICE_LIST, DEVICE_GET_INFO, DEVICE_CONNECT,
 DEVICE_DISCONNECT, CB_ALLOW) = range(15)
CONFIG_IMPORT, CONFIG_EXPORT, DSCV_LIST, DSCV_INFO = 16, 17, 18, 19
PORT_CONNECT, PORT_DISCONNECT, SET_PING, CB_ENABLE, CB_DISABLE = 20, 21, 22, 23, 24

OK, FAILED, ALREADY, BUSY, NOT_FOUND, NOT_CONNECTED, AUTH = 0, 1, 2, 3, 4, 6, 11

(N_SERVER_ADDED, N_SERVER_REMOVED, N_PROP_CHANGED, N_SERVER_STATE,
 N_DEVICE_STATE, N_DEVICE_REMOVED, N_CB_REQUEST, N_DEVICE_ADDED,
 N_DEVICE_ID_CHANGED, N_DSCV_ADDED, N_DSCV_REMOVED, N_PORT_CONNECTED,
 N_PORT_DISCONNECTED, N_CONNECT_VERDICT) = range(1, 15)

S_IDLE, S_CONNECTING, S_HANDSHAKE, S_ERROR, S_CONNECTED, S_CB_CONFIRM = 0, 1, 2, 3, 4, 6
D_CONNECTED = 4


class Failed(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failed(what)
    print("ok:", what, flush=True)


def u8(v):
    return struct.pack("=B", v)


def u16(v):
    return struct.pack("=H", v)


def u32(v):
    return struct.pack("=I", v)


def str8(b):
    return bytes([len(b)]) + b


def prop_block(host, port, auto=0, pwflag=0, password=b"", iso=0):
    return str8(host) + u16(port) + u8(auto) + u8(pwflag) + str8(password) + u32(iso)


def parse_prop(b):
    hl = b[0]
    host = b[1:1 + hl]
    port, auto, pwflag, pl = struct.unpack_from("=HBBB", b, 1 + hl)
    password = b[6 + hl:6 + hl + pl]
    (iso,) = struct.unpack_from("=I", b, 6 + hl + pl)
    check(len(b) == hl + pl + 10, "properties block of %d bytes is %d + %d + 10" % (len(b), hl, pl))
    return host, port, auto, pwflag, password, iso


class Conn:
    """One control connection: sends tagged requests, keeps notifications."""

    def __init__(self, timeout=20.0, hello=True):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.settimeout(timeout)
        self.s.connect(PATH)
        self.buf = b""
        self.tag = 100
        self.notes = []
        self.timeout = timeout
        if hello:
            h = self._read_exact(8)
            check(struct.unpack("=II", h) == (MAGIC, VERSION), "hello: magic 0x7A716B77, version 10")

    def close(self):
        self.s.close()

    def _fill(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise Failed("timed out waiting for the daemon")
        r, _, _ = select.select([self.s], [], [], left)
        if not r:
            raise Failed("timed out waiting for the daemon")
        d = self.s.recv(65536)
        if not d:
            raise EOFError()
        self.buf += d

    def _read_exact(self, n):
        deadline = time.monotonic() + self.timeout
        while len(self.buf) < n:
            self._fill(deadline)
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def frame(self):
        kind, tag, size = struct.unpack("=III", self._read_exact(12))
        return kind, tag, self._read_exact(size)

    def send_raw(self, data):
        self.s.sendall(data)

    def send(self, cmd, payload=b""):
        self.tag += 1
        self.s.sendall(struct.pack("=III", cmd, self.tag, len(payload)) + payload)
        return self.tag

    def reply(self, tag):
        """The reply with that tag; notifications before it are kept."""
        while True:
            kind, t, p = self.frame()
            if kind == 0:
                check(t == tag, "reply tag %d in request order" % tag)
                check(len(p) >= 1, "reply has a status byte")
                return p[0], p[1:]
            check(t == 0, "notification %d has tag 0" % kind)
            self.notes.append((kind, p))

    def call(self, cmd, payload=b""):
        return self.reply(self.send(cmd, payload))

    def note(self, kind, pred=lambda p: True, timeout=20.0):
        """Waits for a notification of that kind (matching pred)."""
        deadline = time.monotonic() + timeout
        while True:
            for i, (k, p) in enumerate(self.notes):
                if k == kind and pred(p):
                    del self.notes[i]
                    return p
            if self.buf_frames(deadline):
                continue

    def buf_frames(self, deadline):
        while len(self.buf) < 12 or len(self.buf) < 12 + struct.unpack_from("=I", self.buf, 8)[0]:
            self._fill(deadline)
        kind, tag, p = self.frame()
        check(kind != 0, "no reply without a request")
        self.notes.append((kind, p))
        return True

    def no_note(self, kind, wait=0.5):
        """No notification of that kind arrives within wait seconds."""
        deadline = time.monotonic() + wait
        try:
            while time.monotonic() < deadline:
                r, _, _ = select.select([self.s], [], [], max(0, deadline - time.monotonic()))
                if r:
                    d = self.s.recv(65536)
                    if not d:
                        break
                    self.buf += d
                    while len(self.buf) >= 12 and len(self.buf) >= 12 + struct.unpack_from("=I", self.buf, 8)[0]:
                        k, t, p = self.frame()
                        self.notes.append((k, p))
        except EOFError:
            pass
        return all(k != kind for k, _ in self.notes)

    def closed_without_reply(self, timeout=10.0):
        """True when the daemon closes the connection and sends nothing."""
        deadline = time.monotonic() + timeout
        got = b""
        while time.monotonic() < deadline:
            r, _, _ = select.select([self.s], [], [], max(0, deadline - time.monotonic()))
            if not r:
                continue
            try:
                d = self.s.recv(65536)
            except ConnectionResetError:
                return got == b""
            if not d:
                return got == b""
            got += d
        return False


def notifying():
    c = Conn()
    st, body = c.call(SET_NOTIFICATION, u8(1))
    check(st == OK and body == b"", "notifications on")
    return c


def server_ids(c):
    st, body = c.call(SERVER_LIST)
    check(st == OK and len(body) % 5 == 0, "server list: entries of 5 bytes")
    return [struct.unpack_from("=IB", body, i) for i in range(0, len(body), 5)]


def add_server(c, host, port, **kw):
    st, body = c.call(SERVER_ADD, prop_block(host, port, **kw))
    if st != OK:
        return st, None
    check(len(body) == 4, "add: reply carries the new id")
    return st, struct.unpack("=I", body)[0]


# ---------------------------------------------------------------------------
# Scenarios.

def sc_commands(args):
    """Every command with its statuses; notifications on a second front end
    and not on the requester."""
    a, b = notifying(), notifying()
    st, body = a.call(SERVER_LIST)
    check(st == OK and body == b"", "server list of a daemon without servers: the status byte alone")
    st, body = a.call(DSCV_LIST)
    check(st == OK and body == b"", "no discovered servers")
    st, _ = a.call(DSCV_INFO, u32(7))
    check(st == NOT_FOUND, "discovered-server info of an unknown id: 4")

    # A server announces itself on the discovery port (password required).
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.sendto(struct.pack("<IIII", 33500, 0x00060200, 0x00050102, 1), ("127.0.0.1", 33001))
    u.close()
    p = b.note(N_DSCV_ADDED)
    did = struct.unpack("=I", p)[0]
    st, body = a.call(DSCV_LIST)
    check(st == OK and body == u32(did), "discovered list holds the announced server")
    st, body = a.call(DSCV_INFO, u32(did))
    check(st == OK and body == str8(b"127.0.0.1") + u16(33500) + u8(1),
          "discovered-server info: host, port, password required")
    st, dsid = add_server(a, b"127.0.0.1", 33500)
    check(st == OK, "the discovered server added")
    check(b.note(N_DSCV_REMOVED) == u32(did), "its discovered entry goes (notification 11)")
    st, body = a.call(DSCV_LIST)
    check(st == OK and body == b"", "discovered list empty again")
    st, _ = a.call(SERVER_REMOVE, u32(dsid) + u8(0))
    check(st == OK, "and removed")
    b.note(N_SERVER_ADDED)
    b.note(N_SERVER_REMOVED)

    st, sid = add_server(a, b"127.0.0.1", 1, auto=1, pwflag=1, password=b"s3cret", iso=0)
    check(st == OK, "add server: 0 with its id %r" % sid)
    p = b.note(N_SERVER_ADDED)
    check(p == u32(sid) + u8(0), "second front end: notification 1 with id and callback flag 0")
    check(a.no_note(N_SERVER_ADDED), "requester: no notification 1")
    check(server_ids(a) == [(sid, 0)], "server list holds the new server")

    st, _ = a.call(SERVER_ADD, prop_block(b"127.0.0.1", 1))
    check(st == ALREADY, "same host and port again: 2")
    st, _ = a.call(SERVER_ADD, prop_block(b"bad host", 1))
    check(st == FAILED, "a host the settings file cannot carry: 1")
    # A password is any text but a NUL byte (the server takes any), even
    # one the settings file cannot carry.
    st, sid_pw = add_server(a, b"h2", 1, pwflag=1, password=b"two words;#x\t")
    check(st == OK, "a password with blanks, ';' and '#': 0")
    b.note(N_SERVER_ADDED)
    st, _ = a.call(SERVER_SET_PROP, u32(sid_pw) + u8(0) + prop_block(b"h2", 1, 0, 1, b"p;w #2"))
    check(st == OK, "set properties to such a password: 0")
    b.note(N_PROP_CHANGED)
    st, _ = a.call(SERVER_SET_PROP, u32(sid_pw) + u8(0) + prop_block(b"h2", 1, 0, 1, b"p\x00w"))
    check(st == FAILED, "a password with a NUL byte: 1")
    st, _ = a.call(SERVER_REMOVE, u32(sid_pw) + u8(0))
    check(st == OK, "and removed")
    b.note(N_SERVER_REMOVED)
    st, _ = a.call(SERVER_ADD, prop_block(b"h2", 1, pwflag=1, password=b"p\x00w"))
    check(st == FAILED, "add with a password holding a NUL byte: 1")

    st, body = a.call(SERVER_GETID, str8(b"127.0.0.1") + u16(1) + b"trailing")
    check(st == OK and body == u32(sid), "get id tolerates trailing bytes")
    st, body = a.call(SERVER_GETID, str8(b"nowhere") + u16(1))
    check(st == NOT_FOUND and body == b"", "get id of an unknown server: 4")

    st, body = a.call(SERVER_GET_PROP, u32(sid))
    check(st == OK, "get properties: 0")
    host, port, auto, pwflag, password, iso = parse_prop(body)
    check((host, port, auto, pwflag, password, iso) == (b"127.0.0.1", 1, 1, 2, b"", 50),
          "properties: password flag 2, no password bytes, ISO cache time 0 became 50")
    st, _ = a.call(SERVER_GET_PROP, u32(9999))
    check(st == NOT_FOUND, "get properties of an unknown id: 4")

    st, body = a.call(SERVER_GET_STATE, u32(sid))
    check(st == OK and len(body) == 2, "get state: state and error bytes")
    st, body = a.call(DEVICE_LIST, u32(sid))
    check(st == OK and body == b"", "device list of a server without devices")
    st, _ = a.call(DEVICE_LIST, u32(9999))
    check(st == NOT_FOUND, "device list of an unknown server: 4")
    for cmd in (DEVICE_GET_INFO, DEVICE_CONNECT, DEVICE_DISCONNECT):
        st, _ = a.call(cmd, u32(sid) + u32(0x1234))
        check(st == NOT_FOUND, "command %d for an unknown device: 4" % cmd)

    # Edit only the ISO cache time, password flag set without a password
    # (as a front end sends after reading the properties): the stored
    # password stays.
    st, _ = a.call(SERVER_SET_PROP, u32(sid) + u8(0) + prop_block(b"127.0.0.1", 1, 1, 2, b"", 70))
    check(st == OK, "set properties keeping the password: 0")
    b.note(N_PROP_CHANGED, lambda p: p == u32(sid))
    check(a.no_note(N_PROP_CHANGED), "requester: no notification 3")
    st, body = a.call(SERVER_GET_PROP, u32(sid))
    check(parse_prop(body)[3] == 2 and parse_prop(body)[5] == 70, "password flag kept, ISO time 70")
    st, _ = a.call(SERVER_SET_PROP, u32(sid) + u8(1) + prop_block(b"", 1))
    check(st == FAILED, "set properties with an empty host: 1")
    st, sid2 = add_server(a, b"127.0.0.2", 1)
    check(st == OK, "second server added")
    b.note(N_SERVER_ADDED)
    st, _ = a.call(SERVER_SET_PROP, u32(sid2) + u8(1) + prop_block(b"127.0.0.1", 1))
    check(st == ALREADY, "set properties to another server's host and port: 2")
    # Moved to another host without a new password: the stored one goes.
    st, _ = a.call(SERVER_SET_PROP, u32(sid) + u8(1) + prop_block(b"127.0.0.3", 1, 0, 2, b"", 70))
    check(st == OK, "set properties moving the server: 0")
    b.note(N_PROP_CHANGED)
    st, body = a.call(SERVER_GET_PROP, u32(sid))
    check(parse_prop(body)[3] == 0, "a moved server drops its stored password")

    # Connect: the attempt starts, every front end sees the state change.
    st, _ = a.call(SERVER_CONNECT, u32(sid2))
    check(st in (OK, FAILED), "connect: started")
    b.note(N_SERVER_STATE, lambda p: p[:4] == u32(sid2))
    a.note(N_SERVER_STATE, lambda p: p[:4] == u32(sid2))
    check(True, "state notifications reach the requester too")
    st, _ = a.call(SERVER_CONNECT, u32(9999))
    check(st == NOT_FOUND, "connect an unknown server: 4")
    st, _ = a.call(SERVER_DISCONNECT, u32(sid2) + u8(0))
    check(st == OK, "disconnect: 0")
    st, _ = a.call(SERVER_DISCONNECT, u32(9999) + u8(0))
    check(st == NOT_FOUND, "disconnect an unknown server: 4")

    loc = bytes([1, 2, 3, 0, 0, 0, 0, 0])
    st, _ = a.call(PORT_CONNECT, u32(sid2) + loc)
    check(st == OK, "port connect: 0")
    check(b.note(N_PORT_CONNECTED) == u32(sid2) + loc, "second front end: notification 12 with the location")
    check(a.no_note(N_PORT_CONNECTED), "requester: no notification 12")
    st, _ = a.call(PORT_DISCONNECT, u32(sid2) + loc)
    check(st == OK and b.note(N_PORT_DISCONNECTED) == u32(sid2) + loc, "port disconnect: 0 and notification 13")
    st, _ = a.call(PORT_CONNECT, u32(9999) + loc)
    check(st == NOT_FOUND, "port connect for an unknown server: 4")

    for t, i, want in ((10, 0, OK), (3, 0, OK), (5, 5, FAILED), (0, 0, FAILED), (10, 3, OK)):
        st, _ = a.call(SET_PING, u32(t) + u32(i))
        check(st == want, "set ping %d/%d: %d" % (t, i, want))

    st, _ = a.call(CB_ENABLE, u32(0) + u16(33101) + u8(0) + u8(1) + str8(b""))
    check(st == OK, "callback enable: 0")
    st, _ = a.call(CB_ENABLE, u32(0) + u16(0) + u8(0) + u8(0) + str8(b""))
    check(st == FAILED, "callback enable on port 0: 1")
    st, _ = a.call(CB_DISABLE)
    check(st == OK, "callback disable: 0")

    st, _ = a.call(SERVER_REMOVE, u32(sid) + u8(0))
    check(st == OK, "remove server: 0")
    check(b.note(N_SERVER_REMOVED, lambda p: p == u32(sid)) == u32(sid), "second front end: notification 2")
    check(a.no_note(N_SERVER_REMOVED), "requester: no notification 2")
    st, _ = a.call(SERVER_REMOVE, u32(sid) + u8(0))
    check(st == NOT_FOUND, "remove an unknown server: 4")

    # Notifications off: nothing more arrives.
    st, _ = b.call(SET_NOTIFICATION, u8(0))
    check(st == OK, "notifications off")
    st, _ = a.call(SERVER_REMOVE, u32(sid2) + u8(1))
    check(st == OK, "second server removed")
    check(b.no_note(N_SERVER_REMOVED), "a front end with notifications off gets none")

    # Command 14 for a server that does not exist closes the connection.
    a.send(CB_ALLOW, u32(4242) + u8(1))
    check(a.closed_without_reply(), "callback allow for an unknown server closes the connection")


def sc_sizes(args):
    """Frames breaking the size rules close the connection without a reply."""
    cases = [
        ("set notification with 2 bytes", SET_NOTIFICATION, b"\x01\x00"),
        ("server list with a payload", SERVER_LIST, b"\x00"),
        ("remove with 4 bytes", SERVER_REMOVE, u32(1)),
        ("add with an empty host", SERVER_ADD, prop_block(b"", 1)),
        ("add one byte longer than its block", SERVER_ADD, prop_block(b"h", 1) + b"\x00"),
        ("set properties one byte short", SERVER_SET_PROP, (u32(1) + u8(0) + prop_block(b"h", 1))[:-1]),
        ("device info with 9 bytes", DEVICE_GET_INFO, u32(1) + u32(2) + b"\x00"),
        ("device connect of 265 bytes", DEVICE_CONNECT, u32(1) + u32(2) + b"x" * 256 + b"\x00"),
        ("device connect of 264 bytes without NUL", DEVICE_CONNECT, u32(1) + u32(2) + b"x" * 256),
        ("import whose path runs past the payload", CONFIG_IMPORT, u16(10) + b"/tmp"),
        ("callback enable one byte longer", CB_ENABLE, u32(0) + u16(1) + u8(0) + u8(0) + str8(b"ab") + b"\x00"),
        ("unknown command 15", 15, b""),
        ("unknown command 99", 99, b""),
    ]
    for what, cmd, payload in cases:
        c = Conn()
        c.send(cmd, payload)
        check(c.closed_without_reply(), what + ": closed without a reply")
        c.close()

    # A header announcing more than the limit closes at once, before any
    # payload arrives.
    c = Conn()
    c.send_raw(struct.pack("=III", DEVICE_CONNECT, 1, MAX_PAYLOAD + 1))
    check(c.closed_without_reply(), "payload of 104857601 bytes announced: closed at once")
    c = Conn()
    c.send_raw(struct.pack("=III", SERVER_ADD, 1, 4096))
    check(c.closed_without_reply(), "add announcing 4096 bytes: closed before the payload")

    # The longest device password fits: 255 characters and the NUL.
    c = Conn()
    st, _ = c.call(DEVICE_CONNECT, u32(1) + u32(2) + b"p" * 255 + b"\x00")
    check(st == NOT_FOUND, "device connect with a 255-character password is read (no such device: 4)")
    st, _ = c.call(DEVICE_DISCONNECT, u32(1) + u32(2) + b"ignored")
    check(st == NOT_FOUND, "device disconnect ignores bytes after the ids")
    st, body = c.call(SERVER_LIST)
    check(st == OK, "the connection still works")

    # A request trickled in byte by byte, then two requests in one write:
    # each answered once, in request order.
    frame = struct.pack("=III", SERVER_GET_STATE, 77, 4) + u32(4242)
    for i in range(len(frame)):
        c.send_raw(frame[i:i + 1])
        time.sleep(0.005)
    st, _ = c.reply(77)
    check(st == NOT_FOUND, "a request trickled byte by byte is answered")
    c.send_raw(struct.pack("=III", SERVER_LIST, 78, 0) + struct.pack("=III", DSCV_LIST, 79, 0))
    check(c.reply(78)[0] == OK and c.reply(79)[0] == OK, "two requests in one write: two replies in order")


def sc_root_config(args):
    """Import and export as root (run as root)."""
    d = args[0]
    a, b = notifying(), notifying()
    st, sid = add_server(a, b"10.9.9.9", 4000, pwflag=1, password=b"keepme")
    check(st == OK, "server added")
    b.note(N_SERVER_ADDED)
    out = os.path.join(d, "export.conf")
    with open(out, "w") as f:
        f.write("old\n")
    os.chmod(out, 0o644)
    st, _ = a.call(CONFIG_EXPORT, u16(len(out)) + out.encode())
    check(st == OK, "export as root: 0")
    check(os.stat(out).st_mode & 0o777 == 0o600, "an export over an existing file leaves it owner-only")
    text = open(out).read()
    check("server 10.9.9.9:4000" in text and "password keepme" in text, "export holds the server and its password")
    st, _ = a.call(CONFIG_EXPORT, u16(len("rel.conf")) + b"rel.conf")
    check(st == FAILED, "export to a relative path: 1")
    st, _ = a.call(CONFIG_IMPORT, u16(len("rel.conf")) + b"rel.conf")
    check(st == FAILED, "import from a relative path: 1")
    missing = os.path.join(d, "missing.conf")
    st, _ = a.call(CONFIG_IMPORT, u16(len(missing)) + missing.encode())
    check(st == NOT_FOUND, "import of a missing file: 4")

    src = os.path.join(d, "import.conf")
    with open(src, "w") as f:
        f.write("server 10.1.1.1:4001 manual\nserver 10.1.1.2:4002 manual\n")
    st, _ = a.call(CONFIG_IMPORT, u16(len(src)) + src.encode())
    check(st == OK, "import as root: 0")
    for c, who in ((a, "requester"), (b, "second front end")):
        c.note(N_SERVER_REMOVED, lambda p: p == u32(sid))
        c.note(N_SERVER_ADDED, lambda p: p == u32(0) + u8(0))
        c.note(N_SERVER_ADDED, lambda p: p == u32(1) + u8(0))
        check(True, "%s: notification 2 for the old server, 1 for each imported one" % who)
    check(sorted(server_ids(a)) == [(0, 0), (1, 0)], "the imported servers are the daemon's servers")


def sc_import_special(args):
    """Imports of files that are not regular files (a FIFO nobody writes, a
    character device, a directory) are refused within seconds; the settings
    stay as they were and the daemon goes on serving (run as root)."""
    d = args[0]
    a = Conn(timeout=5.0)
    st, _ = add_server(a, b"10.9.9.8", 4000)
    check(st == OK, "server added")
    before = os.path.join(d, "before.conf")
    st, _ = a.call(CONFIG_EXPORT, u16(len(before)) + before.encode())
    check(st == OK, "export")
    fifo = os.path.join(d, "settings.fifo")
    if os.path.exists(fifo):
        os.unlink(fifo)
    os.mkfifo(fifo)
    for path in (fifo, "/dev/zero", d):
        start = time.monotonic()
        st, _ = a.call(CONFIG_IMPORT, u16(len(path)) + path.encode())
        check(st == FAILED, "import of %s refused (status %d, %.1f s)" % (path, st, time.monotonic() - start))
        after = os.path.join(d, "after.conf")
        st, _ = a.call(CONFIG_EXPORT, u16(len(after)) + after.encode())
        check(st == OK and open(after).read() == open(before).read(), "import of %s: settings unchanged" % path)
    b = Conn(timeout=5.0)
    check(len(server_ids(b)) == 1, "a new front end is served and sees the one server")
    b.close()
    a.close()
    os.unlink(fifo)


def sc_unprivileged(args):
    """An ordinary local user: desktop commands work (disconnecting devices
    and ports and answering a calling-in server included), settings changes
    and import/export are refused (run as a user that is not root)."""
    d = args[0]
    c = Conn()
    st, _ = c.call(SERVER_LIST)
    check(st == OK, "server list: 0")
    path = os.path.join(d, "user-export.conf")
    st, _ = c.call(CONFIG_EXPORT, u16(len(path)) + path.encode())
    check(st == AUTH, "export by a user that is not root: 11")
    check(not os.path.exists(path), "no file written")
    st, _ = c.call(CONFIG_IMPORT, u16(len(path)) + path.encode())
    check(st == AUTH, "import by a user that is not root: 11")
    for what, cmd, payload in (
        ("add server", SERVER_ADD, prop_block(b"10.2.2.2", 5)),
        ("remove server", SERVER_REMOVE, u32(0) + u8(1)),
        ("set properties", SERVER_SET_PROP, u32(0) + u8(1) + prop_block(b"10.2.2.2", 5)),
        ("set ping", SET_PING, u32(10) + u32(0)),
        ("callback enable", CB_ENABLE, u32(0) + u16(33001) + u8(0) + u8(0) + str8(b"")),
        ("callback disable", CB_DISABLE, b""),
    ):
        st, _ = c.call(cmd, payload)
        check(st == AUTH, "%s by an ordinary user: 11" % what)
    # Open to every user: answered on their merits (no such device here).
    st, _ = c.call(DEVICE_DISCONNECT, u32(0) + u32(0xFFFF))
    check(st == NOT_FOUND, "device disconnect by an ordinary user: not refused (4 for a missing device)")
    want = args[1] if len(args) > 1 else None
    if want is not None:
        sid = int(want)
        # A server set up by root: connecting and disconnecting it, its
        # ports too, is a desktop user's business.
        st, _ = c.call(SERVER_CONNECT, u32(sid))
        check(st in (OK, FAILED), "connect by an ordinary user: allowed")
        st, _ = c.call(SERVER_DISCONNECT, u32(sid) + u8(0))
        check(st == OK, "disconnect by an ordinary user: 0")
        loc = bytes([1, 3, 0, 0, 0, 0, 0, 0])
        st, _ = c.call(PORT_CONNECT, u32(sid) + loc)
        check(st == OK, "port connect by an ordinary user: 0")
        st, _ = c.call(PORT_DISCONNECT, u32(sid) + loc)
        check(st == OK, "port disconnect by an ordinary user: 0")
        # The answer to a calling-in server is not refused for rights: for
        # a server that did not call in it ends the connection instead.
        a = Conn()
        a.send(CB_ALLOW, u32(sid) + u8(1))
        check(a.closed_without_reply(), "callback answer by an ordinary user: not refused for rights")


def sc_user_cap(args):
    """One user's connections are capped: the first `cap` are served, the
    next is closed before the hello; held until the file args[1] appears,
    then closed, and a new connection is served again."""
    cap, go = int(args[0]), args[1]
    held = [Conn() for _ in range(cap)]
    check(len(held) == cap, "%d connections of one user served" % cap)
    st, _ = held[-1].call(SERVER_LIST)
    check(st == OK, "the last of them answers")
    extra = Conn(hello=False)
    check(extra.closed_without_reply(), "connection %d of the same user closed without a hello" % (cap + 1))
    extra.close()
    print("holding", flush=True)
    deadline = time.monotonic() + 120
    while not os.path.exists(go) and time.monotonic() < deadline:
        time.sleep(0.05)
    check(os.path.exists(go), "told to let go")
    for c in held:
        c.close()
    # The daemon sees the ends in its own time: a new connection is served
    # once it has.
    deadline = time.monotonic() + 30
    served = False
    while not served and time.monotonic() < deadline:
        c = Conn(hello=False)
        try:
            h = c._read_exact(8)
            served = struct.unpack("=II", h) == (MAGIC, VERSION)
        except (EOFError, ConnectionResetError):
            time.sleep(0.05)
        c.close()
    check(served, "after letting go, a new connection of that user is served")


def sc_group_member(args):
    """A member of the group named in the settings may change them, but not
    import or export."""
    d = args[0]
    c = Conn()
    st, sid = add_server(c, b"10.3.3.3", 7)
    check(st == OK, "add server by a member of the control group: 0")
    st, _ = c.call(SET_PING, u32(10) + u32(0))
    check(st == OK, "set ping by a member: 0")
    st, _ = c.call(SERVER_REMOVE, u32(sid) + u8(0))
    check(st == OK, "remove server by a member: 0")
    path = os.path.join(d, "member.conf")
    st, _ = c.call(CONFIG_EXPORT, u16(len(path)) + path.encode())
    check(st == AUTH, "export by a member that is not root: 11")


def sc_add_root(args):
    """Root adds a server (for the unprivileged scenario); prints its id."""
    c = Conn()
    st, sid = add_server(c, b"127.0.0.1", 1)
    check(st == OK, "server added by root")
    print("id", sid)


def sc_slow_reader(args):
    """A front end that never reads its notifications is disconnected once
    its backlog is over the bound; another front end keeps working."""
    slow = Conn()
    st, _ = slow.call(SET_NOTIFICATION, u8(1))
    check(st == OK, "slow front end: notifications on, then it stops reading")
    other = notifying()
    a = Conn()
    st, sid = add_server(a, b"127.0.0.1", 1)
    check(st == OK, "server added")
    deadline = time.monotonic() + 120
    n = 0
    dropped = False
    while time.monotonic() < deadline and n < 200000:
        # Each connect attempt changes the server's state (notification 4).
        st, _ = a.call(SERVER_CONNECT, u32(sid))
        n += 1
        if n % 200 == 0:
            # The other front end reads what it gets.
            other.no_note(0, wait=0.01)
            other.notes.clear()
            if peer_closed(slow.s):
                dropped = True
                break
    check(dropped, "the front end that does not read is disconnected (after %d commands)" % n)
    st, body = other.call(SERVER_LIST)
    check(st == OK and (sid, 0) in [struct.unpack_from("=IB", body, i) for i in range(0, len(body), 5)],
          "the other front end still works")
    st, _ = a.call(SERVER_GET_STATE, u32(sid))
    check(st == OK, "the requesting front end still works")
    other.notes.clear()
    st, _ = a.call(SERVER_CONNECT, u32(sid))
    other.note(N_SERVER_STATE, lambda q: q[:4] == u32(sid))
    check(True, "the other front end still gets its notifications")
    # What the slow front end got is whole frames followed by the end.
    total = b""
    slow.s.settimeout(10)
    while True:
        d = slow.s.recv(1 << 20)
        if not d:
            break
        total += d
    check(len(total) > 8, "the slow front end's queued frames were %d bytes" % len(total))


def stuff(c, frame, limit=1000000):
    """Sends `frame` over and over and reads nothing, until the daemon takes
    no more for a second (or `limit` frames went); the number of frames
    sent whole."""
    c.s.setblocking(False)
    blob = frame * 256
    off = total = 0
    while total < limit * len(frame):
        _, w, _ = select.select([], [c.s], [], 1.0)
        if not w:
            break
        try:
            n = c.s.send(blob[off:])
        except BlockingIOError:
            continue
        total += n
        off = (off + n) % len(blob)
    return total // len(frame)


def sc_stalled_listing(args):
    """Front ends of one user (uid args[1], as many as the user may hold
    but one: args[0]) turn notifications on, ask for the server list over
    and over and never read. They are sent no more than the bound: once
    root's front end makes notifications, each is disconnected, while root's
    front end is served all along (run as root)."""
    n, uid, expected = int(args[0]), int(args[1]), int(args[2])
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        # The user: its connections, stuffed, then watched for their end.
        code = 1
        try:
            os.close(r)
            os.setgid(uid)
            os.setuid(uid)
            stalled = []
            for _ in range(n):
                c = Conn()
                st, _ = c.call(SET_NOTIFICATION, u8(1))
                check(st == OK, "notifications on")
                sent = stuff(c, struct.pack("=III", SERVER_LIST, 7, 0))
                check(sent > 100, "the daemon takes %d requests of a front end that does not read" % sent)
                stalled.append(c)
            print("stalled: %d front ends of uid %d" % (n, uid), flush=True)
            os.write(w, b"s")
            deadline = time.monotonic() + 150
            while time.monotonic() < deadline and not all(peer_closed(c.s) for c in stalled):
                time.sleep(0.1)
            check(all(peer_closed(c.s) for c in stalled), "every front end that does not read is disconnected")
            code = 0
        except Failed as e:
            print("FAILED:", e, flush=True)
        finally:
            os._exit(code)
    os.close(w)
    check(os.read(r, 1) == b"s", "the user's front ends are stalled")
    a = Conn()
    st, body = a.call(SERVER_LIST)
    check(st == OK and len(body) == 5 * expected, "root lists the %d servers meanwhile" % expected)
    sid = struct.unpack_from("=I", body, 0)[0]
    other = notifying()
    attempts = 0
    status = None
    deadline = time.monotonic() + 150
    while status is None and time.monotonic() < deadline:
        # Each connect attempt changes the server's state (notification 4);
        # root's other front end reads what it gets.
        for _ in range(100):
            a.call(SERVER_CONNECT, u32(sid))
            attempts += 1
        other.no_note(0, wait=0.001)
        other.notes.clear()
        done, st = os.waitpid(pid, os.WNOHANG)
        if done:
            status = st
    if status is None:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    print("notifications made by %d connect attempts" % attempts, flush=True)
    check(status is not None and os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0,
          "the user's front ends ended as they should")
    st, body = other.call(SERVER_LIST)
    check(st == OK and len(body) == 5 * expected, "root's front end that reads is still served")


def sc_stalled_requests(args):
    """A front end (notifications off) asks for the server list over and
    over, reading nothing, until the daemon takes no more of its requests;
    another front end is then served, the first prints "stalled" and waits
    for the file args[1]. Then it reads: every
    request sent is answered, in order, with the args[0] servers, and the
    front end is served after that."""
    expected, go = int(args[0]), args[1]
    c = Conn()
    c.s.setblocking(False)
    requests = 0
    while requests < 20000:
        try:
            # A frame this small is taken whole or not at all.
            n = c.s.send(struct.pack("=III", SERVER_LIST, requests + 1, 0))
        except BlockingIOError:
            _, w, _ = select.select([], [c.s], [], 1.0)
            if not w:
                break
            continue
        check(n == 12, "a request is taken whole")
        requests += 1
    check(requests < 20000, "the daemon stops taking the requests of a front end that does not read: %d" % requests)
    other = Conn()
    st, body = other.call(SERVER_LIST)
    check(st == OK and len(body) == 5 * expected, "another front end is served meanwhile")
    other.close()
    print("stalled: %d requests sent" % requests, flush=True)
    deadline = time.monotonic() + 60
    while not os.path.exists(go) and time.monotonic() < deadline:
        time.sleep(0.05)
    check(os.path.exists(go), "told to read")
    c.s.setblocking(True)
    c.s.settimeout(c.timeout)
    for tag in range(1, requests + 1):
        st, body = c.reply(tag)
        if st != OK or len(body) != 5 * expected:
            check(False, "request %d: status %d, %d bytes" % (tag, st, len(body)))
    st, body = c.call(SERVER_LIST)
    check(st == OK and len(body) == 5 * expected, "served after reading all")
    print("answered: %d requests, in order" % requests, flush=True)


def sc_gone_with_output(args):
    """Front ends that ask for the server list over and over, read nothing
    and shut their sending side while the daemon still holds their replies;
    right after each, a new front end connects and is served whole."""
    rounds, expected = int(args[0]), int(args[1])
    for i in range(rounds):
        c = Conn()
        for _ in range(20):
            c.send(SERVER_LIST)
        time.sleep(0.2)
        c.s.shutdown(socket.SHUT_WR)
        fresh = Conn()
        st, body = fresh.call(SERVER_LIST)
        if st != OK or len(body) != 5 * expected:
            check(False, "round %d: the next front end gets the %d servers" % (i, expected))
        fresh.close()
        c.close()
    check(True, "%d front ends went away with output queued; each next one was served" % rounds)


def peer_closed(s):
    """True when the daemon closed its end (POLLRDHUP), without reading."""
    import select as sel
    p = sel.poll()
    p.register(s, sel.POLLRDHUP | sel.POLLHUP)
    for _, ev in p.poll(0):
        if ev & (sel.POLLRDHUP | sel.POLLHUP):
            return True
    return False


def sc_callback(args):
    """A calling-in server that waits for confirmation is shown to the front
    ends (notification 7) and admitted by one of them (after the number of
    seconds given as the second argument, if any)."""
    expect_host = args[0].encode()
    delay = float(args[1]) if len(args) > 1 else 0.0
    a, b = notifying(), notifying()
    p = a.note(N_CB_REQUEST, timeout=60)
    sid = struct.unpack_from("=I", p)[0]
    hl = p[4]
    host = p[5:5 + hl]
    (tl,) = struct.unpack_from("=H", p, 5 + hl)
    check(host == expect_host, "notification 7 names the calling server %r" % host)
    check(tl == 510 and len(p) == 517 + hl, "notification 7 carries 510 bytes of text (%d bytes)" % len(p))
    b.note(N_CB_REQUEST, lambda q: q[:4] == u32(sid))
    check(True, "the second front end is shown the request too")
    st, body = a.call(SERVER_GET_STATE, u32(sid))
    check(st == OK and body[0] == S_CB_CONFIRM, "the calling server waits for confirmation (state 6)")
    check((sid, 1) in server_ids(a), "listed with its callback flag")
    if delay:
        time.sleep(delay)
        st, body = a.call(SERVER_GET_STATE, u32(sid))
        check(st == OK and body[0] == S_CB_CONFIRM, "still waiting after %g s" % delay)
    st, _ = a.call(CB_ALLOW, u32(sid) + u8(1))
    check(st == OK, "allowed by the first front end: 0")
    b.note(N_SERVER_ADDED, lambda q: q == u32(sid) + u8(1))
    check(True, "notification 1 with the callback flag")
    b.note(N_SERVER_STATE, lambda q: q[:4] == u32(sid) and q[4] == S_CONNECTED, timeout=30)
    check(True, "the calling server is connected")
    st, _ = b.call(CB_ALLOW, u32(sid) + u8(1))
    check(st == ALREADY, "allowing it again: 2")
    print("id", sid)
    return a, sid


def sc_callback_remove(args):
    """As "callback" (first argument the calling server's host), then the
    calling server is removed."""
    a, sid = sc_callback(args[:1])
    st, _ = a.call(SERVER_REMOVE, u32(sid) + u8(1))
    check(st == OK, "the calling server removed: 0")


def sc_e2e(args):
    """A server added, connected and its device connected, all through the
    socket."""
    host = args[0].encode()
    vid, pid = int(args[1], 16), int(args[2], 16)
    a, b = notifying(), notifying()
    st, sid = add_server(a, host, 33000)
    check(st == OK, "server added")
    st, _ = a.call(SERVER_CONNECT, u32(sid))
    check(st == OK, "connect started")
    b.note(N_SERVER_STATE, lambda q: q[:4] == u32(sid) and q[4] == S_CONNECTED, timeout=30)
    check(True, "the server is connected (notification 4 with state 4)")
    dev = None
    deadline = time.monotonic() + 30
    while dev is None and time.monotonic() < deadline:
        p = b.note(N_DEVICE_ADDED, lambda q: q[:4] == u32(sid), timeout=30)
        did = struct.unpack_from("=I", p, 4)[0]
        st, info = a.call(DEVICE_GET_INFO, u32(sid) + u32(did))
        check(st == OK, "device info: 0")
        v, pp, rev = struct.unpack_from("=HHH", info)
        sl = info[22]
        nl = info[23 + sl]
        n = info[24 + sl + nl]
        check(len(info) + 1 == 27 + sl + nl + 3 * n, "device information is 27 + sl + nl + 3n bytes")
        check(info[14:18] == b"\xff\xff\xff\xff", "nobody holds the device")
        if (v, pp) == (vid, pid):
            dev = did
    check(dev is not None, "the device %04x:%04x is listed" % (vid, pid))
    st, body = a.call(DEVICE_LIST, u32(sid))
    check(st == OK and u32(dev) in [body[i:i + 4] for i in range(0, len(body), 4)], "device list holds it")
    tag = a.send(DEVICE_CONNECT, u32(sid) + u32(dev))
    st, _ = a.reply(tag)
    check(st == OK, "device connect: 0")
    b.note(N_DEVICE_STATE, lambda q: q[:8] == u32(sid) + u32(dev) and q[8] == D_CONNECTED, timeout=30)
    check(True, "the device is connected (notification 5 with state 4)")
    p = a.note(N_CONNECT_VERDICT, lambda q: q[:8] == u32(sid) + u32(dev), timeout=30)
    check(p == u32(sid) + u32(dev) + u32(tag) + bytes([D_CONNECTED, 0]),
          "the requester is told its own verdict: notification 14 with its tag, state 4, error 0")
    check(b.no_note(N_CONNECT_VERDICT), "another front end is not told another's verdict")
    st, info = a.call(DEVICE_GET_INFO, u32(sid) + u32(dev))
    check(st == OK and info[-1] == 1, "device status: connected")
    print("device", sid, dev, flush=True)


def find_device(c, sid, vid, pid):
    st, body = c.call(DEVICE_LIST, u32(sid))
    check(st == OK, "device list: 0")
    for i in range(0, len(body), 4):
        did = struct.unpack_from("=I", body, i)[0]
        st, info = c.call(DEVICE_GET_INFO, u32(sid) + u32(did))
        if st == OK and struct.unpack_from("=HH", info) == (vid, pid):
            return did, struct.unpack_from("=I", info, 18)[0]
    raise Failed("device %04x:%04x not listed" % (vid, pid))


def sc_busy(args):
    """With a device in use: removing or editing the server needs force; a
    device that needs a password is refused without one (its rule is still
    remembered) and connected with it."""
    sid, dev = int(args[0]), int(args[1])
    pw_vid, pw_pid = int(args[2], 16), int(args[3], 16)
    password = args[4].encode()
    a, b = notifying(), notifying()
    st, _ = a.call(SERVER_REMOVE, u32(sid) + u8(0))
    check(st == BUSY, "remove a server with a connected device, no force: 3")
    st, _ = a.call(SERVER_DISCONNECT, u32(sid) + u8(0))
    check(st == BUSY, "disconnect a server with a connected device, no force: 3")
    st, body = a.call(SERVER_GET_PROP, u32(sid))
    host, port = parse_prop(body)[:2]
    st, _ = a.call(SERVER_SET_PROP, u32(sid) + u8(0) + prop_block(host, port, 0, 0, b"", 80))
    check(st == BUSY, "edit a connected server without force: 3")

    pdev, flags = find_device(a, sid, pw_vid, pw_pid)
    check(flags & 2, "the device needs a password (flags bit 1)")
    st, _ = a.call(DEVICE_CONNECT, u32(sid) + u32(pdev))
    check(st == AUTH, "connect a device that needs a password without one: 11")
    import sqlite3
    db = sqlite3.connect("file:/etc/mqtessar.db?mode=ro", uri=True)
    rows = db.execute("SELECT flags FROM devices4 WHERE server_id = ? AND vid = ? AND pid = ?",
                      (sid, pw_vid, pw_pid)).fetchall()
    db.close()
    check(rows == [(2,)], "its rule is remembered all the same")
    st, _ = a.call(DEVICE_CONNECT, u32(sid) + u32(pdev) + password + b"\0")
    check(st == OK, "connect it with its password: 0")
    b.note(N_DEVICE_STATE, lambda q: q[:8] == u32(sid) + u32(pdev) and q[8] == D_CONNECTED, timeout=30)
    check(True, "the device with a password is connected")

    st, _ = a.call(DEVICE_DISCONNECT, u32(sid) + u32(dev))
    check(st == OK, "device disconnect: 0")
    b.note(N_DEVICE_STATE, lambda q: q[:8] == u32(sid) + u32(dev) and q[8] != D_CONNECTED, timeout=30)
    check(True, "notification 5 for the disconnected device")

    # With force: disconnected and reconnected with the new values.
    st, _ = a.call(SERVER_SET_PROP, u32(sid) + u8(1) + prop_block(host, port, 0, 0, b"", 80))
    check(st == OK, "edit with force: 0")
    b.note(N_PROP_CHANGED, lambda q: q == u32(sid))
    b.note(N_SERVER_STATE, lambda q: q[:4] == u32(sid) and q[4] == S_CONNECTED, timeout=30)
    check(True, "the edited server is connected again")
    st, _ = a.call(SERVER_REMOVE, u32(sid) + u8(1))
    check(st == OK, "remove with force: 0")
    b.note(N_SERVER_REMOVED, lambda q: q == u32(sid))
    check(a.no_note(N_SERVER_REMOVED), "the requester gets no notification 2")


def sc_db_broken(args):
    """The settings database cannot be written: commands that store answer
    1 and change nothing."""
    a, b = notifying(), notifying()
    st, _ = a.call(SERVER_ADD, prop_block(b"10.4.4.4", 9))
    check(st == FAILED, "add server with the database unwritable: 1")
    check(server_ids(a) == [], "no server record is left behind")
    check(b.no_note(N_SERVER_ADDED), "and no notification 1")
    st, _ = a.call(CB_ENABLE, u32(0) + u16(33101) + u8(0) + u8(0) + str8(b""))
    check(st == FAILED, "callback enable with the database unwritable: 1")


def sc_port_flood(args):
    """Floods the daemon with port connects and disconnects of made-up
    locations of server args[0] over args[3] connections (default 16), each
    keeping 8 requests in flight: first args[1] connects, then connects and
    disconnects until args[2] seconds have passed since the start. Every
    request must be answered 0."""
    sid, connects, seconds = int(args[0]), int(args[1]), float(args[2])
    nconns = int(args[3]) if len(args) > 3 else 16
    window = 8
    conns = [Conn(timeout=60.0) for _ in range(nconns)]
    start = time.monotonic()
    hard = start + 150
    counter = [0, 0]  # connects, disconnects sent
    bad = []

    def location(k):
        return bytes([1, 1 + (k >> 16) % 250, 1 + (k >> 8) % 250, 1 + k % 250, 0, 0, 0, 0])

    def next_request():
        if counter[0] < connects or counter[0] <= counter[1]:
            counter[0] += 1
            return PORT_CONNECT, u32(sid) + location(counter[0])
        counter[1] += 1
        return PORT_DISCONNECT, u32(sid) + location(max(1, counter[0] - 3))

    def more():
        return counter[0] < connects or time.monotonic() - start < seconds

    pending = {c: 0 for c in conns}
    print("flooding", flush=True)
    for c in conns:
        for _ in range(window):
            c.send(*next_request())
            pending[c] += 1
    answered = 0
    while any(pending.values()):
        check(time.monotonic() < hard, "the flood ends in time")
        r, _, _ = select.select([c.s for c in conns if pending[c]], [], [], 10)
        for c in conns:
            if c.s not in r:
                continue
            d = c.s.recv(65536)
            if not d:
                raise EOFError()
            c.buf += d
            while len(c.buf) >= 12 and len(c.buf) >= 12 + struct.unpack_from("=I", c.buf, 8)[0]:
                kind, _, p = c.frame()
                if kind != 0:
                    continue
                pending[c] -= 1
                answered += 1
                if p[:1] != b"\0":
                    bad.append(p[:1])
                if more():
                    c.send(*next_request())
                    pending[c] += 1
    took = time.monotonic() - start
    print("flood %d port connects %d disconnects in %.1f s (%.0f requests/s)" %
          (counter[0], counter[1], took, answered / took), flush=True)
    check(not bad, "every request answered 0 (%d were not)" % len(bad))


def silent(c, wait):
    """True when nothing arrives on the connection within wait seconds."""
    r, _, _ = select.select([c.s], [], [], wait)
    return not r and c.buf == b""


def sc_settings_job(args):
    """An export held up by a lock on the settings database (run as root):
    the daemon's loop goes on meanwhile (a new front end gets its hello at
    once), every front end's requests wait for the export and are then
    served in order; a requester gone meanwhile leaves its export written
    and the others served; the daemon stops while one waits."""
    import signal
    import sqlite3
    d, db, pid = args[0], args[1], int(args[2])

    def threads():
        return len(os.listdir("/proc/%d/task" % pid))

    idle = threads()

    def started(what):
        """Waits until the command's own thread runs in the daemon."""
        deadline = time.monotonic() + 10
        while threads() <= idle:
            check(time.monotonic() < deadline, "%s runs on a thread of its own" % what)
            time.sleep(0.01)

    a, b = Conn(), Conn()
    st, sid = add_server(a, b"10.9.9.7", 4000)
    check(st == OK, "server added")
    listed = u32(sid) + u8(0)
    hold = sqlite3.connect(db, isolation_level=None, timeout=10)

    out = os.path.join(d, "held.conf")
    hold.execute("BEGIN EXCLUSIVE")
    # The export and a request behind it, in one write.
    a.tag += 1
    t_export = a.tag
    a.tag += 1
    t_after = a.tag
    a.send_raw(struct.pack("=III", CONFIG_EXPORT, t_export, 2 + len(out)) + u16(len(out)) + out.encode() +
               struct.pack("=III", SERVER_LIST, t_after, 0))
    started("the export")
    t_list = b.send(SERVER_LIST)
    start = time.monotonic()
    c = Conn(timeout=4.0)
    check(True, "a new front end gets its hello while the export waits (%.2f s)" % (time.monotonic() - start))
    t_c = c.send(SERVER_LIST)
    check(silent(a, 1.0) and silent(b, 0.1) and silent(c, 0.1), "no reply while the export waits for the database")
    hold.execute("COMMIT")
    st, _ = a.reply(t_export)
    check(st == OK and "server 10.9.9.7:4000" in open(out).read(), "the export ends once the database is free")
    for conn, tag in ((a, t_after), (b, t_list), (c, t_c)):
        st, body = conn.reply(tag)
        check(st == OK and body == listed, "the requests that waited are served after it")

    gone = os.path.join(d, "gone.conf")
    hold.execute("BEGIN EXCLUSIVE")
    a.send(CONFIG_EXPORT, u16(len(gone)) + gone.encode())
    started("an export")
    a.close()
    t_list = b.send(SERVER_LIST)
    time.sleep(0.3)
    hold.execute("COMMIT")
    st, body = b.reply(t_list)
    check(st == OK and body == listed, "a requester gone while its export waits: the others are served")
    check("server 10.9.9.7:4000" in open(gone).read(), "and its export is written")

    last = os.path.join(d, "last.conf")
    hold.execute("BEGIN EXCLUSIVE")
    b.send(CONFIG_EXPORT, u16(len(last)) + last.encode())
    started("an export")
    os.kill(pid, signal.SIGTERM)
    time.sleep(0.5)
    hold.execute("COMMIT")
    check(b.closed_without_reply(10.0), "the daemon stops while an export waits: its front end is closed")
    hold.close()


SCENARIOS = {
    "db-broken": sc_db_broken,
    "busy": sc_busy,
    "commands": sc_commands,
    "sizes": sc_sizes,
    "root-config": sc_root_config,
    "import-special": sc_import_special,
    "unprivileged": sc_unprivileged,
    "user-cap": sc_user_cap,
    "group-member": sc_group_member,
    "add-root": sc_add_root,
    "slow-reader": sc_slow_reader,
    "callback": sc_callback,
    "callback-remove": sc_callback_remove,
    "e2e": sc_e2e,
    "port-flood": sc_port_flood,
    "stalled-listing": sc_stalled_listing,
    "stalled-requests": sc_stalled_requests,
    "gone-with-output": sc_gone_with_output,
    "settings-job": sc_settings_job,
}


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in SCENARIOS:
        print("usage: ui_frontend.py SCENARIO [ARG...]; scenarios: " + " ".join(SCENARIOS), file=sys.stderr)
        return 2
    try:
        SCENARIOS[sys.argv[1]](sys.argv[2:])
    except Failed as e:
        print("FAILED:", e, flush=True)
        return 1
    except EOFError:
        print("FAILED: the daemon closed the connection", flush=True)
        return 1
    print("all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
