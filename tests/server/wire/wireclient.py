#!/usr/bin/env python3
"""Independent client of the server daemon's wire protocol, for end-to-end
tests. Written from the protocol description with Python's struct and
hashlib, sharing no code with the daemons.

    wireclient.py HOST PORT SCENARIO [ARG...]

Exit status 0 when the scenario's checks hold; a failed check prints its
reason and exits 1.
"""
import hashlib
import os
import socket
import ssl
import struct
import sys
import threading
import time

VERSION = 0x00050102
OPT_SSL, OPT_KEEPALIVE, OPT_PASSWORD, OPT_PING_OPTIONS = 0x1, 0x40, 0x80, 0x10000
CLIENT_OPTIONS = 0x3FE

PKT_PING, PKT_CONNECT, PKT_DISCONNECT, PKT_INFO, PKT_LIST_END = 0, 1, 2, 3, 4
PKT_URB, PKT_CLOSE, PKT_PING_OPTIONS, PKT_FEATURES = 6, 8, 19, 20

DEADLINE = 20.0
# A connection that let go of its last device with more unsent than one
# without a device may have is closed this long after it stops reading.
NET_OUTPUT_GRACE_S = 10
# The server's wait before judging a password answer from an address with
# wrong answers: 250 ms after the first, doubling up to 16 s.
FIRST_DELAY_S, MAX_DELAY_S = 0.25, 16.0
# Connect reply statuses for an answer that was not judged.
CONNECT_REPLACED, CONNECT_ANSWERS_WAITING = 8, 9
# The server keeps counts of their own for this many passwords of an
# address; the others share one.
OWN_PASSWORDS = 4


def delay_after(wrong):
    """The wait of an address's next answer after `wrong` wrong ones."""
    return 0.0 if wrong == 0 else min(FIRST_DELAY_S * 2 ** (wrong - 1), MAX_DELAY_S)


def verdicts_bound(seconds):
    """The most verdicts one address can get within `seconds` from a clean
    start: the first at once, each later one after the delay the wrong ones
    before it set, counted from the previous verdict."""
    n, t = 1, 0.0
    while t + delay_after(n) <= seconds:
        t += delay_after(n)
        n += 1
    return n


class Fail(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Fail(what)


class Conn:
    def __init__(self, host, port, source=None):
        self.sock = socket.create_connection((host, port), timeout=DEADLINE,
                                             source_address=(source, 0) if source else None)
        self.buf = b""
        self.nonces = {}  # device id -> the latest nonce the server sent

    def nonce(self, dev_id):
        return self.nonces[dev_id]

    def await_nonce_change(self, dev_id, old):
        """Reads packets until the device's nonce is no longer `old`."""
        deadline = time.monotonic() + DEADLINE
        while self.nonces.get(dev_id) == old:
            check(time.monotonic() < deadline, "no new nonce for device %x" % dev_id)
            self.packet_skip_pings()

    def send(self, data):
        self.sock.sendall(data)

    def recv_exact(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(max(65536, n - len(self.buf)))
            if not chunk:
                raise EOFError("peer closed after %d of %d bytes" % (len(self.buf), n))
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def closed_by_peer(self, timeout=DEADLINE):
        """True when the peer closes within timeout (data before it is dropped)."""
        self.sock.settimeout(timeout)
        try:
            while True:
                if not self.sock.recv(65536):
                    return True
        except socket.timeout:  # an OSError too: first
            return False
        except (ConnectionResetError, ssl.SSLError, OSError):
            return True

    # -- set-up --
    def handshake(self, version=VERSION, options=CLIENT_OPTIONS, text=b"6.2.0.5"):
        self.send(struct.pack(">I", version) + text.ljust(32, b"\0") + struct.pack("<I", options))
        r = self.recv_exact(40)
        return struct.unpack(">I", r[:4])[0], r[4:36].rstrip(b"\0"), struct.unpack("<I", r[36:])[0]

    def start_tls(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        check(not self.buf, "no plain bytes before TLS")
        self.sock = ctx.wrap_socket(self.sock)

    def answer_challenge(self, password):
        challenge = self.recv_exact(20)
        d = hashlib.sha1(challenge + password.encode()).digest()
        self.send(b"".join(d[i:i + 4][::-1] for i in range(0, 20, 4)))
        return self.recv_exact(1)[0]

    # -- data phase --
    def packet(self):
        t, size = struct.unpack("<II", self.recv_exact(8))
        check(size >= 8, "packet size %d" % size)
        body = self.recv_exact(size - 8)
        if t == PKT_INFO:
            info = parse_info(body)
            self.nonces[info["id"]] = info["nonce"]
        return t, body

    def packet_skip_pings(self):
        while True:
            t, body = self.packet()
            if t != PKT_PING:
                return t, body

    def initial(self):
        """Ping options (if any), device infos until LIST_END."""
        ping, devices = None, []
        while True:
            t, body = self.packet()
            if t == PKT_PING_OPTIONS:
                ping = struct.unpack("<II", body[:8])
            elif t == PKT_INFO:
                devices.append(parse_info(body))
            elif t == PKT_LIST_END:
                return ping, devices
            else:
                raise Fail("unexpected packet %d in the initial data" % t)

    def connect_device(self, dev_id, answer=b"\0" * 20):
        self.send(struct.pack("<III", PKT_CONNECT, 32, dev_id) + answer)
        while True:
            t, body = self.packet_skip_pings()
            if t == PKT_CONNECT:
                did, status = struct.unpack("<II", body[:8])
                check(did == dev_id, "reply for device %x" % did)
                return status, body[8:]
            if t == PKT_INFO:
                continue  # state broadcasts
            raise Fail("unexpected packet %d awaiting the connect reply" % t)

    def urb(self, dev_id, seq, function, flags, pipe, length, setup=b"\0" * 8, data=b""):
        body = struct.pack("<IIHIIIII", dev_id, seq, function, 0, 0, flags, pipe, length) + setup + data
        self.send(struct.pack("<II", PKT_URB, 8 + len(body)) + body)

    def urb_reply(self):
        while True:
            t, body = self.packet_skip_pings()
            if t == PKT_URB:
                dev_id, seq, func, status, status2, flags, pipe, length = struct.unpack("<IIHIIIII", body[:30])
                return dict(dev=dev_id, seq=seq, function=func, status=status, status_copy=status2,
                            flags=flags, pipe=pipe, length=length, setup=body[30:38], data=body[38:])
            if t == PKT_INFO:
                continue
            raise Fail("unexpected packet %d awaiting a completion" % t)


def parse_info(b):
    # offsets from the packet start, minus the 8 header bytes
    shared, dev_id, vid, pid, rev = struct.unpack("<IIHHH", b[0:14])
    location = b[14:22]
    holder, flags = struct.unpack("<II", b[22:30])
    subset = b[30]
    n = b[36]
    nonce = b[37:57]
    classes = [tuple(b[57 + 3 * i:60 + 3 * i]) for i in range(n)]
    rest = b[57 + 3 * n:]
    serial, rest = rest.split(b"\0", 1)
    name, rest = rest.split(b"\0", 1)
    mask = struct.unpack("<I", rest[:4])[0] if subset == 2 else None
    return dict(shared=shared, id=dev_id, vid=vid, pid=pid, rev=rev, location=location, holder=holder,
                flags=flags, subset=subset, classes=classes, nonce=nonce, serial=serial.decode(),
                name=name.decode(), mask=mask, size=8 + len(b))


def device_answer(nonce, password):
    d = hashlib.sha1(nonce + password.encode()).digest()
    return b"".join(d[i:i + 4][::-1] for i in range(0, 20, 4))


# ---- scenarios -------------------------------------------------------------

def sc_version(host, port):
    for version, accepted in ((0x00050102, True), (0x00050101, True), (0x00050103, False), (0x00050100, False)):
        c = Conn(host, port)
        v, text, opts = c.handshake(version=version, options=0x3FE)
        check(text == b"6.2.0.12", "server version text %r" % text)
        if accepted:
            check(v == version, "echoed version %x for %x" % (v, version))
            check(opts & ~(0x1037E | OPT_SSL | OPT_PASSWORD) == 0, "granted bits %x" % opts)
            c.initial()
        else:
            check(v == VERSION and opts == 0, "refusal %x %x" % (v, opts))
            check(c.closed_by_peer(), "refused connection closed")


def sc_grant(host, port):
    c = Conn(host, port)
    _, _, opts = c.handshake(options=0xFFFFFFFE)
    check(opts == 0x1037E, "grant of all bits: %x" % opts)
    ping, devices = c.initial()
    check(ping is not None, "ping options sent when granted")
    c = Conn(host, port)
    _, _, opts = c.handshake(options=0x2)
    check(opts == 0x2, "grant %x" % opts)
    ping, _ = c.initial()
    check(ping is None, "no ping options unless granted")


def sc_ssl_refused(host, port):
    c = Conn(host, port)
    _, _, opts = c.handshake(options=CLIENT_OPTIONS | OPT_SSL)
    check(not opts & OPT_SSL, "no OPT_SSL without a certificate")
    check(c.closed_by_peer(), "closed after the reply")


def sc_password(host, port, password):
    c = Conn(host, port)
    _, _, opts = c.handshake(options=CLIENT_OPTIONS | OPT_PASSWORD)
    check(opts & OPT_PASSWORD, "password granted")
    check(c.answer_challenge(password) == 0, "right password accepted")
    c.initial()
    c = Conn(host, port)
    c.handshake(options=CLIENT_OPTIONS | OPT_PASSWORD)
    check(c.answer_challenge(password + "x") == 1, "wrong password refused")
    check(c.closed_by_peer(), "closed after a wrong answer")
    c = Conn(host, port)
    _, _, opts = c.handshake(options=CLIENT_OPTIONS & ~OPT_PASSWORD)
    check(opts & OPT_PASSWORD, "password in the reply of a client that did not ask")
    check(c.closed_by_peer(), "closed without a password option")


def sc_tls(host, port, password=None):
    c = Conn(host, port)
    opts_req = CLIENT_OPTIONS | OPT_SSL | (OPT_PASSWORD if password else 0)
    _, _, opts = c.handshake(options=opts_req)
    check(opts & OPT_SSL, "OPT_SSL granted")
    c.start_tls()
    if password:
        check(c.answer_challenge(password) == 0, "password over TLS")
    ping, devices = c.initial()
    c.send(struct.pack("<II", PKT_PING, 8))
    c.send(struct.pack("<III", PKT_DISCONNECT, 12, 0xFFFF))  # unknown device: ignored, no reply
    c.send(struct.pack("<II", PKT_CLOSE, 8))  # ignored on an accepted connection
    c.urb(0x1234, 77, 0x0008, 1, 0x80, 8)
    r = c.urb_reply()
    check(r["seq"] == 77 and r["status"] == 0xC0001000, "refusal over TLS")


def sc_keepalive(host, port):
    # Daemon started with -t 3:1: pings every second, closes after 3 s of silence.
    c = Conn(host, port)
    c.handshake(options=CLIENT_OPTIONS | OPT_PING_OPTIONS)
    ping, _ = c.initial()
    check(ping == (1, 3), "ping options %r" % (ping,))
    t0 = time.monotonic()
    t, _ = c.packet()
    check(t == PKT_PING, "a ping arrives, got %d" % t)
    check(time.monotonic() - t0 < 10, "ping within the interval")
    check(c.closed_by_peer(timeout=15), "a silent client is closed")
    check(time.monotonic() - t0 >= 2, "not closed before the time-out")


def sc_setup_limit(host, port):
    # A connection that never sends its handshake is closed by the set-up limit.
    c = Conn(host, port)
    t0 = time.monotonic()
    check(c.closed_by_peer(timeout=45), "closed during set-up")
    check(time.monotonic() - t0 >= 25, "not before the limit")


def sc_malformed(host, port):
    c = Conn(host, port)
    c.handshake(options=CLIENT_OPTIONS)
    c.initial()
    # URB shorter than 46 bytes: ignored without an answer; then a bad size.
    c.send(struct.pack("<II", PKT_URB, 20) + b"\0" * 12)
    c.send(struct.pack("<II", 99, 12) + b"\0" * 4)  # unknown type: skipped
    # Isochronous request with 4 packets but 24 bytes of descriptors: refused.
    body = struct.pack("<IIHIIIII", 1, 5, 0x000A, 0, 0, 1, 0x181, 100) + struct.pack("<II", 0, 4) + b"\0" * 24
    c.send(struct.pack("<II", PKT_URB, 8 + len(body)) + body)
    r = c.urb_reply()
    check(r["seq"] == 5 and r["status"] == 0xC0001000 and r["length"] == 0 and not r["data"], "iso refusal")
    c.send(struct.pack("<II", PKT_PING, 4))  # size below 8: connection closed
    check(c.closed_by_peer(), "closed on a size below 8")
    c = Conn(host, port)
    c.handshake(options=CLIENT_OPTIONS)
    c.initial()
    c.send(struct.pack("<II", PKT_URB, 0x7FFFFFFF))  # beyond the largest packet
    check(c.closed_by_peer(), "closed on an oversized packet")


def sc_noise(host, port, count="2000", rounds="2"):
    """What a peer may repeat at will, count times each in every round (a
    round a little over a second after the one before): unknown packets,
    connects of a missing device, releases of a device not held and a close
    meant for callback connections on one connection; then connections
    refused at the handshake (a wrong version, SSL asked of a server
    without it). Every refused connect is still answered."""
    n = int(count)
    c = Conn(host, port)
    c.handshake(options=CLIENT_OPTIONS)
    c.initial()
    one = (struct.pack("<II", 99, 12) + b"\0" * 4 +
           struct.pack("<III", PKT_CONNECT, 32, 0x7777) + b"\0" * 20 +
           struct.pack("<III", PKT_DISCONNECT, 12, 0x7777) +
           struct.pack("<II", PKT_CLOSE, 8))
    for r in range(int(rounds)):
        if r:
            time.sleep(1.1)
        c.send(one * n)
        for i in range(n):
            t, body = c.packet_skip_pings()
            check(t == PKT_CONNECT, "packet %d awaiting connect reply %d" % (t, i))
            check(struct.unpack("<II", body[:8]) == (0x7777, 1), "a missing device answered %r" % body[:8])
        for i in range(min(n, 200)):
            refused = Conn(host, port)
            if i % 2:
                refused.handshake(version=0x00050100)
            else:
                refused.handshake(options=CLIENT_OPTIONS | OPT_SSL)
            check(refused.closed_by_peer(), "refused connection %d closed" % i)
    print("noise: %d of each sent in %s rounds" % (n, rounds))


def sc_list(host, port, expect_count):
    c = Conn(host, port)
    c.handshake()
    _, devices = c.initial()
    check(len(devices) == int(expect_count), "%d devices listed" % len(devices))
    for d in devices:
        check(d["shared"] == 1 and d["holder"] == 0xFFFFFFFF, "free shared device %r" % d)
        print("device %x %04x:%04x %s serial=%s classes=%s mask=%s" % (
            d["id"], d["vid"], d["pid"], d["name"], d["serial"], d["classes"], d["mask"]))



# ---- devices (rules: loop shared with takeaway and password "pw"; msc and
# audio shared; kbd not shared) ----------------------------------------------

VID = 0x1209
PID_MSC, PID_KBD, PID_AUDIO, PID_LOOP = 0x0d01, 0x0d02, 0x0d04, 0x0d05
FUNC_CONTROL, FUNC_BULK, FUNC_ISO, FUNC_SELECT_INTERFACE = 0x0008, 0x0009, 0x000A, 0x0101
IN, SHORT_OK = 0x1, 0x2


def ready_client(host, port, source=None):
    c = Conn(host, port, source)
    c.handshake()
    _, devices = c.initial()
    c.initial_devices = devices
    return c, {d["pid"]: d for d in devices}


def parse_blob(blob):
    """Blob for the client options 0x3FE: device, configs, strings, speed."""
    dd = blob[:18]
    at = 18
    configs = []
    nconf = blob[at]
    at += 1
    for _ in range(nconf):
        n = struct.unpack("<H", blob[at:at + 2])[0]
        configs.append(blob[at + 2:at + 2 + n])
        at += 2 + n
    strings = []
    count = blob[at]
    at += 1
    for _ in range(count):
        n = struct.unpack("<H", blob[at:at + 2])[0]
        strings.append((blob[at + 2], struct.unpack("<H", blob[at + 3:at + 5])[0], blob[at + 5:at + 2 + n]))
        at += 2 + n
    speed = struct.unpack("<I", blob[at:at + 4])[0]
    check(at + 4 == len(blob), "blob length %d, parsed %d" % (len(blob), at + 4))
    return dd, configs, strings, speed


def get_descriptor(c, dev_id, seq, dtype, index, length):
    setup = struct.pack("<BBHHH", 0x80, 6, (dtype << 8) | index, 0, length)
    c.urb(dev_id, seq, FUNC_CONTROL, IN | SHORT_OK, 0x80, length, setup, b"\0" * length)
    r = c.urb_reply()
    check(r["seq"] == seq, "seq %x" % r["seq"])
    return r


def bulk(c, dev_id, seq, ep, data=None, length=0):
    pipe = (2 << 8) | ep
    if data is not None:
        c.urb(dev_id, seq, FUNC_BULK, 0, pipe, len(data), b"\0" * 8, data)
    else:
        c.urb(dev_id, seq, FUNC_BULK, IN | SHORT_OK, pipe, length)
    r = c.urb_reply()
    check(r["seq"] == seq, "bulk seq %x, expected %x" % (r["seq"], seq))
    check(r["status"] == 0, "bulk status %x" % r["status"])
    return r


def loop_holder(host, port, source):
    """A client from `source`, sending without delay, that holds the
    loop-back device (password "pw"): the client, the loop-back device and
    the stick's id."""
    holder, devs = ready_client(host, port, source)
    holder.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    loop, stick = devs[PID_LOOP], devs[PID_MSC]["id"]
    check(holder.connect_device(loop["id"], device_answer(loop["nonce"], "pw"))[0] == 0, "the holder connects")
    return holder, loop, stick


def take_and_release_packets(dev_id):
    """A connect of the device and its release, back to back."""
    return struct.pack("<III", PKT_CONNECT, 32, dev_id) + b"\0" * 20 + struct.pack("<III", PKT_DISCONNECT, 12, dev_id)


def echo_round(c, dev_id, seq, unit):
    """`unit` out to the loop-back device and back (requests seq and
    seq + 1), checked."""
    bulk(c, dev_id, seq, 0x01, data=unit)
    got = bulk(c, dev_id, seq + 1, 0x81, length=len(unit))["data"]
    check(got == unit, "echo content")


def in_children(bodies):
    """Runs each body(ready_w, stop_r) in a child process of its own, which
    ends with it (status 0 when it returns, 1 when it raises); all share one
    ready pipe and one stop pipe. The children's pids, the end of the ready
    pipe to read (what they write on ready_w) and the end of the stop pipe
    to write or close (what they wait for on stop_r)."""
    ready_r, ready_w = os.pipe()
    stop_r, stop_w = os.pipe()
    children = []
    for body in bodies:
        child = os.fork()
        if child == 0:
            code = 1
            try:
                os.close(ready_r)
                os.close(stop_w)
                body(ready_w, stop_r)
                code = 0
            finally:
                os._exit(code)
        children.append(child)
    os.close(ready_w)
    os.close(stop_r)
    return children, ready_r, stop_w


def in_child(body):
    """in_children of one body: its pid, ready_r and stop_w."""
    children, ready_r, stop_w = in_children([body])
    return children[0], ready_r, stop_w


def sc_connect(host, port):
    a, devs = ready_client(host, port)
    check(sorted(devs) == [PID_MSC, PID_AUDIO, PID_LOOP], "shared devices %r" % sorted(devs))
    loop, msc = devs[PID_LOOP], devs[PID_MSC]
    check(loop["flags"] == 3 and msc["flags"] == 0, "flags %x %x" % (loop["flags"], msc["flags"]))
    check(loop["size"] == 67 + 3 * len(loop["classes"]) + len(loop["serial"]) + len(loop["name"]),
          "device info size %d" % loop["size"])
    check(a.connect_device(0xFFFF)[0] == 1, "unknown device")
    unshared = [i for i in range(1, 5) if i not in [d["id"] for d in devs.values()]]
    check(len(unshared) == 1, "one device is not shared: %r" % unshared)
    check(a.connect_device(unshared[0])[0] == 5, "not shared")
    check(a.connect_device(loop["id"], device_answer(a.nonce(loop["id"]), "wrong"))[0] == 4, "wrong device password")
    status, blob = a.connect_device(loop["id"], device_answer(a.nonce(loop["id"]), "pw"))
    check(status == 0, "connect %d" % status)
    dd, configs, strings, speed = parse_blob(blob)
    check(struct.unpack("<HH", dd[8:12]) == (VID, PID_LOOP), "device descriptor ids")
    check(speed == 3, "speed %d" % speed)
    check(len(configs) == dd[17] and configs[0][1] == 2, "configuration descriptors")
    check(any(s[2][1] == 3 for s in strings), "string descriptors")
    check(a.connect_device(loop["id"], device_answer(a.nonce(loop["id"]), "pw"))[0] == 2, "already owner")

    # GET_DESCRIPTOR and a bulk echo through the loop-back device.
    r = get_descriptor(a, loop["id"], 1, 1, 0, 18)
    check(r["status"] == 0 and r["data"] == dd[:8] + r["data"][8:] and len(r["data"]) == 18, "device descriptor")
    payload = os.urandom(65536)
    bulk(a, loop["id"], 2, 0x01, data=payload)
    got = b""
    seq = 3
    while len(got) < len(payload):
        got += bulk(a, loop["id"], seq, 0x81, length=len(payload) - len(got))["data"]
        seq += 1
    check(got == payload, "bulk echo of 64 KiB")

    # Another client: msc is free; then busy for the first one.
    b, _ = ready_client(host, port)
    check(b.connect_device(msc["id"])[0] == 0, "b connects msc")
    check(a.connect_device(msc["id"])[0] == 7, "msc busy for a")
    a.urb(msc["id"], 50, FUNC_CONTROL, IN, 0x80, 18, struct.pack("<BBHHH", 0x80, 6, 0x100, 0, 18))
    r = a.urb_reply()
    check(r["seq"] == 50 and r["status"] == 0xC0001000 and r["length"] == 0, "urb from a non-holder refused")

    # Take-away: b takes the loop device from a.
    check(b.connect_device(loop["id"], device_answer(b.nonce(loop["id"]), "wrong"))[0] == 4, "take-away needs the password")
    status, _ = b.connect_device(loop["id"], device_answer(b.nonce(loop["id"]), "pw"))
    check(status == 0, "take-away %d" % status)
    got_disconnect = got_state = False
    while not (got_disconnect and got_state):
        t, body = a.packet_skip_pings()
        if t == PKT_DISCONNECT:
            check(struct.unpack("<I", body[:4])[0] == loop["id"], "disconnect names the device")
            got_disconnect = True
        elif t == PKT_INFO:
            info = parse_info(body)
            if info["id"] == loop["id"] and info["holder"] == 0x7F000001:
                got_state = True
    # b releases it; then a may connect again.
    b.send(struct.pack("<III", PKT_DISCONNECT, 12, loop["id"]))
    deadline = time.monotonic() + DEADLINE
    while True:
        check(time.monotonic() < deadline, "state after release")
        t, body = a.packet_skip_pings()
        if t == PKT_INFO and parse_info(body)["id"] == loop["id"] and parse_info(body)["holder"] == 0xFFFFFFFF:
            break
    check(a.connect_device(loop["id"], device_answer(a.nonce(loop["id"]), "pw"))[0] == 0, "connect after release")


def sc_vanish(host, port):
    # A client holding the loop device with a request in flight disappears;
    # the device becomes free for the next client.
    a, devs = ready_client(host, port)
    loop = devs[PID_LOOP]
    check(a.connect_device(loop["id"], device_answer(loop["nonce"], "pw"))[0] == 0, "connect")
    a.urb(loop["id"], 1, FUNC_BULK, IN | SHORT_OK, (2 << 8) | 0x81, 4096)  # nothing to read: pending
    a.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    a.sock.close()
    b, _ = ready_client(host, port)
    deadline = time.monotonic() + DEADLINE
    while b.connect_device(loop["id"], device_answer(b.nonce(loop["id"]), "pw"))[0] != 0:
        check(time.monotonic() < deadline, "device free after the holder vanished")
        time.sleep(0.05)
    payload = b"after" * 100
    bulk(b, loop["id"], 2, 0x01, data=payload)
    check(bulk(b, loop["id"], 3, 0x81, length=4096)["data"] == payload, "echo for the new holder")


def sc_msc(host, port, mib="4"):
    """Write several MiB to the emulated disk through SCSI commands and read them back."""
    c, devs = ready_client(host, port)
    msc = devs[PID_MSC]
    check(c.connect_device(msc["id"])[0] == 0, "connect msc")
    size = int(mib) << 20
    blocks = size // 512
    seq = [100]

    def scsi(cdb, data_out=None, data_in=0):
        seq[0] += 1
        length = len(data_out) if data_out is not None else data_in
        cbw = struct.pack("<IIIBBB", 0x43425355, seq[0], length, 0x80 if data_in else 0, 0, len(cdb)) + cdb.ljust(16, b"\0")
        bulk(c, msc["id"], seq[0] * 4, 0x02, data=cbw)
        got = b""
        if data_out is not None:
            bulk(c, msc["id"], seq[0] * 4 + 1, 0x02, data=data_out)
        elif data_in:
            got = bulk(c, msc["id"], seq[0] * 4 + 1, 0x81, length=data_in)["data"]
        csw = bulk(c, msc["id"], seq[0] * 4 + 2, 0x81, length=13)["data"]
        check(len(csw) == 13 and csw[:4] == b"USBS" and csw[12] == 0, "CSW %r" % csw)
        return got

    data = os.urandom(size)
    scsi(struct.pack(">BBIBHB", 0x2A, 0, 0, 0, blocks, 0), data_out=data)
    back = scsi(struct.pack(">BBIBHB", 0x28, 0, 0, 0, blocks, 0), data_in=size)
    check(back == data, "read-back of %d bytes matches" % size)


def sc_iso(host, port):
    c, devs = ready_client(host, port)
    audio = devs[PID_AUDIO]
    check(c.connect_device(audio["id"])[0] == 0, "connect audio")
    c.urb(audio["id"], 1, FUNC_SELECT_INTERFACE, 0, 0, 0, bytes([1, 1]) + b"\0" * 6)
    r = c.urb_reply()
    check(r["status"] == 0, "select interface %x" % r["status"])
    n, plen = 8, 192
    total = 0
    for seq in range(2, 12):
        descs = b"".join(struct.pack("<II", plen, 0) for _ in range(n))
        c.urb(audio["id"], seq, FUNC_ISO, IN | SHORT_OK, (1 << 8) | 0x83, n * 8 + n * plen,
              struct.pack("<II", 0, n), descs)
        r = c.urb_reply()
        check(r["status"] == 0, "iso status %x" % r["status"])
        descs = [struct.unpack("<II", r["data"][8 * i:8 * i + 8]) for i in range(n)]
        data = r["data"][8 * n:]
        check(sum(d[0] for d in descs) == len(data), "packed iso data length")
        check(r["length"] == 8 * n + len(data), "iso transfer_length")
        total += len(data)
    check(total > 0, "isochronous data received")


def sc_unplug(host, port):
    """Holds the loop device with a request in flight, prints READY and waits
    for the server to report the device gone (the test unplugs it)."""
    a, devs = ready_client(host, port)
    loop = devs[PID_LOOP]
    check(a.connect_device(loop["id"], device_answer(loop["nonce"], "pw"))[0] == 0, "connect")
    a.urb(loop["id"], 1, FUNC_BULK, IN | SHORT_OK, (2 << 8) | 0x81, 4096)
    print("READY", flush=True)
    got_disconnect = False
    while True:
        t, body = a.packet_skip_pings()
        if t == PKT_DISCONNECT:
            got_disconnect = True
        elif t == PKT_URB:
            pass  # a completion of the pending request is allowed as well
        elif t == PKT_INFO and parse_info(body)["id"] == loop["id"] and parse_info(body)["shared"] == 0:
            check(parse_info(body)["holder"] == 0xFFFFFFFF, "unplugged device has no holder")
            break
    check(got_disconnect, "holder told of the disconnect")
    # The connection still works.
    check(a.connect_device(loop["id"])[0] == 1, "the device is gone")


# ---- benchmark (prints figures) ----------------------------------------------

def sc_bench(host, port, mib="16", rounds="2000"):
    """Through the daemon: 64 KiB bulk out+in echo on the loop-back device
    and vendor control round trips, as usbprobe's bench does with libusb."""
    c, devs = ready_client(host, port)
    loop = devs[PID_LOOP]
    check(c.connect_device(loop["id"], device_answer(loop["nonce"], "pw"))[0] == 0, "connect")
    c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    unit = bytes((i * 13) & 0xff for i in range(65536))
    chunks = int(mib) * 16
    seq = 1
    t0 = time.monotonic()
    for _ in range(chunks):
        bulk(c, loop["id"], seq, 0x01, data=unit)
        got = bulk(c, loop["id"], seq + 1, 0x81, length=len(unit))["data"]
        check(len(got) == len(unit), "echo length")
        seq += 2
    s = time.monotonic() - t0
    check(got == unit, "echo content")
    print("daemon bulk %d MiB out and in: %.3f s, %.1f MiB/s each way" % (int(mib), s, int(mib) / s))
    n = int(rounds)
    t0 = time.monotonic()
    for i in range(n):
        setup = struct.pack("<BBHHH", 0xc0, 0x03, i & 0xffff, 0, 8)
        c.urb(loop["id"], seq, FUNC_CONTROL, IN, 0x80, 8, setup, b"\0" * 8)
        r = c.urb_reply()
        check(r["status"] == 0 and len(r["data"]) == 8, "control %x" % r["status"])
        seq += 1
    s = time.monotonic() - t0
    print("daemon control %d round trips: %.3f s, %.1f us each" % (n, s, s * 1e6 / n))


def read_command(size, tag=1):
    """A SCSI READ(10) of `size` bytes from the stick's start, in its
    command block wrapper."""
    return struct.pack("<IIIBBB", 0x43425355, tag, size, 0x80, 0, 10) + \
        struct.pack(">BBIBHB", 0x28, 0, 0, 0, size // 512, 0).ljust(16, b"\0")


def stick_holder(host, port):
    """A client, sending without delay, that holds the stick once it is
    listed (in service): the client and the stick's information."""
    deadline = time.monotonic() + DEADLINE
    while True:
        c, devs = ready_client(host, port)
        if PID_MSC in devs:
            break
        c.sock.close()
        check(time.monotonic() < deadline, "the stick is listed")
        time.sleep(0.2)
    msc = devs[PID_MSC]
    check(c.connect_device(msc["id"])[0] == 0, "connect msc")
    c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return c, msc


def sc_window(host, port, windows="4,16,64", seconds="3"):
    """A holder reads the stick (at least 32 MiB) with W bulk IN transfers
    of 64 KiB in flight, for each W of `windows` in turn, about `seconds`
    each: SCSI READ(10) commands of 16 W transfers (511 at most), the next
    transfer sent as each one comes back. Prints "window W: X MB/s" for
    each."""
    c, msc = stick_holder(host, port)
    unit, pipe_in = 65536, (2 << 8) | 0x81
    seq = [1]

    def request(ep, length, data=None):
        # One transfer asked for; its seq.
        s = seq[0]
        seq[0] += 1
        if data is not None:
            c.urb(msc["id"], s, FUNC_BULK, 0, (2 << 8) | ep, len(data), b"\0" * 8, data)
        else:
            c.urb(msc["id"], s, FUNC_BULK, IN | SHORT_OK, pipe_in, length)
        return s

    for w in [int(x) for x in windows.split(",")]:
        transfers = min(16 * w, 511)
        moved, commands = 0, 0
        t0 = time.monotonic()
        while time.monotonic() - t0 < float(seconds):
            commands += 1
            size = transfers * unit
            cbw = read_command(size, commands)
            cbw_seq = request(0x02, len(cbw), cbw)
            first = seq[0]
            sent = 0
            while sent < min(w, transfers):
                request(0x81, unit)
                sent += 1
            # The status goes out behind the last data transfer; the next
            # command only after it came back (the stick takes no command
            # before).
            csw_seq, done, cbw_done = None, 0, False
            while True:
                r = c.urb_reply()
                check(r["status"] == 0, "transfer %d status %x" % (r["seq"], r["status"]))
                if r["seq"] == cbw_seq:
                    cbw_done = True
                    continue
                if r["seq"] == csw_seq:
                    csw = r["data"]
                    check(cbw_done and done == transfers, "the status after the command and its data")
                    check(len(csw) == 13 and csw[:4] == b"USBS" and csw[12] == 0, "CSW %r" % csw)
                    break
                check(r["seq"] == first + done, "data seq %d, expected %d" % (r["seq"], first + done))
                check(len(r["data"]) == unit, "data length %d" % len(r["data"]))
                done += 1
                moved += unit
                if sent < transfers:
                    request(0x81, unit)
                    sent += 1
                elif csw_seq is None:
                    csw_seq = request(0x81, 13)
        s = time.monotonic() - t0
        print("window %d: %.1f MB/s (%d MiB in %.2f s, %d commands)" % (w, moved / s / 1e6, moved >> 20, s, commands),
              flush=True)


def sc_tcp_pingpong(host, port, rounds="2000"):
    """Raw loopback TCP ping-pong of a 46-byte request and a 54-byte reply,
    the size of a control request and its completion."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)

    def echo():
        s, _ = srv.accept()
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while True:
            d = s.recv(46)
            if not d:
                return
            s.sendall(b"\0" * 54)
    t = threading.Thread(target=echo, daemon=True)
    t.start()
    c = socket.create_connection(srv.getsockname())
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    n = int(rounds)
    t0 = time.monotonic()
    for _ in range(n):
        c.sendall(b"\0" * 46)
        got = 0
        while got < 54:
            got += len(c.recv(54 - got))
    s = time.monotonic() - t0
    print("tcp ping-pong %d round trips: %.3f s, %.1f us each" % (n, s, s * 1e6 / n))

def release(c, dev_id):
    """Releases a held device and waits for the state broadcast."""
    c.send(struct.pack("<III", PKT_DISCONNECT, 12, dev_id))
    deadline = time.monotonic() + DEADLINE
    while True:
        check(time.monotonic() < deadline, "state after release")
        t, body = c.packet_skip_pings()
        if t == PKT_INFO and parse_info(body)["id"] == dev_id and parse_info(body)["holder"] == 0xFFFFFFFF:
            return


def sc_replay(host, port):
    """A device-password answer opens the device once, and only on the
    connection it was given on: each connection sees its own nonce, renewed
    by its own answers only."""
    a, devs = ready_client(host, port)
    loop = devs[PID_LOOP]["id"]
    b, devs_b = ready_client(host, port)
    first_nonce = a.nonce(loop)
    check(devs_b[PID_LOOP]["nonce"] != first_nonce, "each connection has its own nonce")
    captured = device_answer(first_nonce, "pw")
    check(b.connect_device(loop, captured)[0] == 4, "the answer given to another connection's nonce")
    check(a.nonce(loop) == first_nonce, "another connection's answer leaves the nonce as it was")
    check(a.connect_device(loop, captured)[0] == 0, "the answer opens the device on its own connection")
    release(a, loop)
    check(a.nonce(loop) != first_nonce, "a new nonce after the answer")
    check(a.connect_device(loop, captured)[0] == 4, "the captured answer replayed by its own client")
    check(b.connect_device(loop, device_answer(b.nonce(loop), "pw"))[0] == 0, "a fresh answer opens it")
    release(b, loop)


def sc_password_needed(host, port, password, mask):
    """The loop device (shared with the interface mask given) asks for the
    password given: its state says so, an answer without it is refused and
    the right one opens it."""
    a, devs = ready_client(host, port)
    loop = devs[PID_LOOP]
    check(loop["flags"] & 2, "the state says a password is needed (flags %x)" % loop["flags"])
    check(loop["mask"] == int(mask, 0), "interface mask %r" % loop["mask"])
    check(a.connect_device(loop["id"])[0] == 4, "an answer without the password refused")
    a.await_nonce_change(loop["id"], loop["nonce"])
    check(a.connect_device(loop["id"], device_answer(a.nonce(loop["id"]), password))[0] == 0,
          "the right password opens the device")
    release(a, loop["id"])


def sc_three_strikes(host, port):
    """Three wrong passwords for one device from a clean address: the first is
    judged at once, each later answer waits longer (250, then 500 ms), the
    connection and its other devices going on meanwhile. No answer is refused
    unchecked: the right answer on the same connection then connects after
    the address's delay (1 s), and a right answer starts the address over."""
    a, devs = ready_client(host, port)
    loop, msc = devs[PID_LOOP]["id"], devs[PID_MSC]["id"]
    check(a.connect_device(msc)[0] == 0, "the stick is connected")
    took = []
    seq = 1
    for i in range(3):
        start = time.monotonic()
        a.send(struct.pack("<III", PKT_CONNECT, 32, loop) + device_answer(a.nonce(loop), "wrong%d" % i))
        # The stick is served while the answer waits.
        setup = struct.pack("<BBHHH", 0x80, 6, 0x0100, 0, 18)
        a.urb(msc, seq, FUNC_CONTROL, IN | SHORT_OK, 0x80, 18, setup, b"\0" * 18)
        refusal = urb = None
        while refusal is None or urb is None:
            t, body = a.packet_skip_pings()
            if t == PKT_CONNECT:
                refusal = struct.unpack("<II", body[:8])
            elif t == PKT_URB:
                urb = struct.unpack("<IIHI", body[:14])
            else:
                check(t == PKT_INFO, "unexpected packet %d awaiting the refusal" % t)
        check(refusal == (loop, 4), "wrong answer %d refused" % (i + 1))
        check(urb[0] == msc and urb[1] == seq and urb[3] == 0, "stick read during wait %d" % (i + 1))
        seq += 1
        took.append(time.monotonic() - start)
    start = time.monotonic()
    check(a.connect_device(loop, device_answer(a.nonce(loop), "pw"))[0] == 0, "the right answer after three wrong")
    took.append(time.monotonic() - start)
    print("verdicts after %s s" % ", ".join("%.2f" % t for t in took), flush=True)
    check(took[1] >= 0.2 and took[2] >= 0.45 and took[3] >= 0.9, "growing waits")
    release(a, loop)
    check(get_descriptor(a, msc, seq, 1, 0, 18)["status"] == 0, "the stick still served")
    seq += 1
    # Started over: the wrong answer after it sets the shortest wait again.
    check(a.connect_device(loop, device_answer(a.nonce(loop), "wrong"))[0] == 4, "wrong again after a success")
    start = time.monotonic()
    check(a.connect_device(loop, device_answer(a.nonce(loop), "pw"))[0] == 0, "right again")
    check(time.monotonic() - start >= 0.2, "after the first wait")
    release(a, loop)


def sc_held(host, port):
    """Answers that wait for their turn: a newer answer for the same device
    takes the waiting one's place and only it is answered; a connection that
    closes takes its waiting answer with it; answers for several devices of
    one connection wait side by side."""
    a, devs = ready_client(host, port)
    loop, msc = devs[PID_LOOP]["id"], devs[PID_MSC]["id"]
    check(a.connect_device(loop, device_answer(a.nonce(loop), "typo"))[0] == 4, "a typo, judged at once")
    # The next answers for the device wait: a typo and the right answer
    # sent back to back, both to the nonce shown: the typo's request is
    # answered as replaced first, then the right one's.
    nonce = a.nonce(loop)
    a.send(struct.pack("<III", PKT_CONNECT, 32, loop) + device_answer(nonce, "typo2"))
    a.send(struct.pack("<III", PKT_CONNECT, 32, loop) + device_answer(nonce, "pw"))
    check(connect_replies(a, 2) == [(loop, CONNECT_REPLACED), (loop, 0)], "the replaced one's reply, then the newer's")
    release(a, loop)
    # No second reply follows: the next reply is the stick's.
    check(a.connect_device(msc)[0] == 0, "the next reply is the next request's")
    release(a, msc)
    # A waiting answer of a connection that closes goes with it.
    check(a.connect_device(loop, device_answer(a.nonce(loop), "typo3"))[0] == 4, "a typo")
    b, _ = ready_client(host, port)
    b.send(struct.pack("<III", PKT_CONNECT, 32, loop) + device_answer(b.nonce(loop), "pw"))
    b.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    b.sock.close()
    time.sleep(0.05)
    c, _ = ready_client(host, port)
    check(c.connect_device(loop, device_answer(c.nonce(loop), "pw"))[0] == 0, "the next connection's answer")
    release(c, loop)


def connect_replies(c, n, timed_from=None):
    """The next `n` connect replies on the connection, as (device, status),
    with the seconds since `timed_from` when given."""
    replies = []
    deadline = time.monotonic() + DEADLINE
    while len(replies) < n:
        check(time.monotonic() < deadline, "connect replies: %r" % replies)
        t, body = c.packet_skip_pings()
        if t == PKT_CONNECT:
            r = struct.unpack("<II", body[:8])
            replies.append(r if timed_from is None else r + (time.monotonic() - timed_from,))
        else:
            check(t == PKT_INFO, "unexpected packet %d awaiting connect replies" % t)
    return replies


def sc_held_cap(host, port, devices="9"):
    """One connection's answers for `devices` password devices sent back to
    back while each must wait (a typo for each of the first five before:
    four counted on their own, the fifth on the count the others share): at
    most 8 are held, the one past them is refused at once with its own
    status (never "wrong password"), and the held right answers all
    connect after their delays."""
    a, devs = ready_client(host, port)
    loops = sorted(d["id"] for d in a.initial_devices if d["pid"] == PID_LOOP)
    check(len(loops) == int(devices), "%d password devices" % len(loops))
    for dev in loops[:OWN_PASSWORDS + 1]:
        check(a.connect_device(dev, device_answer(a.nonce(dev), "typo"))[0] == 4, "a typo, judged at once")
    start = time.monotonic()
    for dev in loops:
        a.send(struct.pack("<III", PKT_CONNECT, 32, dev) + device_answer(a.nonce(dev), "pw"))
    replies = connect_replies(a, len(loops), start)
    print("replies %s" % ", ".join("%x:%d@%.2f" % r for r in replies), flush=True)
    check(replies[0][:2] == (loops[-1], CONNECT_ANSWERS_WAITING),
          "the answer past the cap refused as too many waiting: %r" % (replies[0],))
    check(sorted(r[:2] for r in replies[1:]) == [(d, 0) for d in loops[:-1]], "the held answers connect")
    check(min(r[2] for r in replies[1:]) >= 0.2, "after their delays")
    # The ones beyond the own counts wait one after the other, in order.
    shared = [r[0] for r in replies[1:] if r[0] in loops[OWN_PASSWORDS:]]
    check(shared == loops[OWN_PASSWORDS:-1], "the shared count's queue in order: %r" % shared)


def sc_replies(host, port):
    """Every connect request gets one reply, a device's replies in the order
    of its requests: answers that a newer one of the connection for the same
    device replaces are answered as replaced first, the newest one takes
    their place in the queue and gets the verdict; another device's request
    is answered meanwhile."""
    a, devs = ready_client(host, port)
    loop, msc = devs[PID_LOOP]["id"], devs[PID_MSC]["id"]
    check(a.connect_device(loop, device_answer(a.nonce(loop), "typo"))[0] == 4, "a typo, judged at once")
    nonce = a.nonce(loop)
    start = time.monotonic()
    for pw in ("typo2", "typo3", "pw"):
        a.send(struct.pack("<III", PKT_CONNECT, 32, loop) + device_answer(nonce, pw))
    a.send(struct.pack("<III", PKT_CONNECT, 32, msc) + b"\0" * 20)
    replies = connect_replies(a, 4, start)
    print("replies %s" % ", ".join("%x:%d@%.2f" % r for r in replies), flush=True)
    check([r[:2] for r in replies if r[0] == loop] == [(loop, CONNECT_REPLACED)] * 2 + [(loop, 0)],
          "the device's replies in request order: %r" % replies)
    check(replies[-1][:2] == (loop, 0) and replies[-1][2] >= 0.2, "the verdict after the delay: %r" % replies)
    check((msc, 0) in [r[:2] for r in replies[:-1]], "the other device served meanwhile: %r" % replies)
    release(a, loop)
    release(a, msc)
    # A replaced answer whose successor is wrong: replaced, then wrong.
    check(a.connect_device(loop, device_answer(a.nonce(loop), "typo4"))[0] == 4, "a typo, judged at once")
    nonce = a.nonce(loop)
    for pw in ("pw", "typo5"):
        a.send(struct.pack("<III", PKT_CONNECT, 32, loop) + device_answer(nonce, pw))
    check(connect_replies(a, 2) == [(loop, CONNECT_REPLACED), (loop, 4)], "replaced, then the newer one's verdict")


def password_client(host, port, password, source=None):
    """A connection through the server password, in the data phase."""
    c = Conn(host, port, source)
    c.handshake(options=CLIENT_OPTIONS | OPT_PASSWORD)
    check(c.answer_challenge(password) == 0, "the server password accepted")
    _, devices = c.initial()
    return c, {d["pid"]: d for d in devices}


def sc_typos(host, port, server_password, known):
    """The users of one host: three typos for the loop-back device's
    password, then, while the right answer for it waits its delay (1 s), the
    stick's password and the server password from the same host are judged
    at once (their verdicts come before the waiting one's), and the right
    answer connects."""
    a, devs = password_client(host, port, server_password)
    loop, msc = devs[PID_LOOP]["id"], devs[PID_MSC]["id"]
    for i in range(3):
        check(a.connect_device(loop, device_answer(a.nonce(loop), "typo%d" % i))[0] == 4, "typo %d" % (i + 1))
    start = time.monotonic()
    a.send(struct.pack("<III", PKT_CONNECT, 32, loop) + device_answer(a.nonce(loop), "pw"))
    a.send(struct.pack("<III", PKT_CONNECT, 32, msc) + device_answer(a.nonce(msc), known))
    b = Conn(host, port)
    b.handshake(options=CLIENT_OPTIONS | OPT_PASSWORD)
    check(b.answer_challenge(server_password) == 0, "the server password from the same host")
    server_took = time.monotonic() - start
    replies = connect_replies(a, 2, start)
    print("after three typos: stick %s s, server password %.2f s, the right answer %.2f s" % (
        ", ".join("%.2f" % r[2] for r in replies if r[0] == msc), server_took,
        [r[2] for r in replies if r[0] == loop][0]), flush=True)
    check([r[:2] for r in replies] == [(msc, 0), (loop, 0)], "the stick first, then the device: %r" % replies)
    check(server_took < replies[1][2], "the server password before the waiting answer")
    check(replies[1][2] >= 0.9, "the right answer after the delay of three typos")
    b.sock.close()


def sc_known_guesser(host, port, server_password, known, seconds="65", right_at="12"):
    """A guesser of the loop-back device's password that knows the server
    password and the stick's: one connection after another, each answering
    the server password and the stick's password rightly, then guessing
    once. The right password is guess number `right_at`. The guesses get no
    more verdicts than a plain guesser's (9 in the first minute), all wrong."""
    seconds, right_at = float(seconds), int(right_at)
    start = time.monotonic()
    end = start + seconds
    verdicts, n = [], 0
    while time.monotonic() < end:
        c, devs = password_client(host, port, server_password)
        loop, msc = devs[PID_LOOP]["id"], devs[PID_MSC]["id"]
        check(c.connect_device(msc, device_answer(c.nonce(msc), known))[0] == 0, "the known password")
        release(c, msc)
        guess = "pw" if n == right_at else "guess%d" % n
        n += 1
        c.send(struct.pack("<III", PKT_CONNECT, 32, loop) + device_answer(c.nonce(loop), guess))
        c.sock.settimeout(max(0.1, end - time.monotonic()))
        try:
            status = connect_replies(c, 1)[0][1]
            verdicts.append((time.monotonic() - start, status))
        except socket.timeout:
            pass
        c.sock.close()
    first_minute = [v for v in verdicts if v[0] <= 60.0]
    print("guesser knowing two passwords: %d guesses, %d verdicts in %.0f s, %d in the first minute (at %s s),"
          " statuses %s" % (n, len(verdicts), seconds, len(first_minute),
                            ", ".join("%.1f" % t for t, _ in verdicts), sorted(set(st for _, st in verdicts))),
          flush=True)
    check(all(st == 4 for _, st in verdicts), "only wrong verdicts: %r" % verdicts)
    check(len(first_minute) <= verdicts_bound(60.0), "%d verdicts in the first minute" % len(first_minute))


def sc_rivals(host, port, rounds="10", rival_source="127.0.0.2"):
    """Right answers while a connection from another address sends wrong ones
    as fast as it is answered: every right answer opens the device."""
    a, devs = ready_client(host, port)
    loop = devs[PID_LOOP]["id"]
    stop = threading.Event()
    errors = []

    def rival():
        try:
            r, _ = ready_client(host, port, rival_source)
            n = 0
            while not stop.is_set():
                r.connect_device(loop, device_answer(r.nonce(loop), "rival%d" % n))
                n += 1
        except Exception as e:  # the rival's failure is reported, not raised
            errors.append(repr(e))
    t = threading.Thread(target=rival, daemon=True)
    t.start()
    try:
        for i in range(int(rounds)):
            check(a.connect_device(loop, device_answer(a.nonce(loop), "pw"))[0] == 0, "right answer %d" % (i + 1))
            release(a, loop)
    finally:
        stop.set()
        t.join(DEADLINE)
    check(not errors, "rival: %r" % errors)


def sc_guess(host, port, seconds="5"):
    """Guesses device passwords on one connection as fast as the server
    answers, for a while; prints the rate."""
    end = time.monotonic() + float(seconds)
    tries = 0
    c = None
    start = time.monotonic()
    while time.monotonic() < end:
        if c is None:
            c, devs = ready_client(host, port)
            loop = devs[PID_LOOP]["id"]
        try:
            status = c.connect_device(loop, device_answer(c.nonce(loop), "guess%d" % tries))[0]
        except (EOFError, OSError):
            c = None
            continue
        check(status == 4, "guess %d refused" % tries)
        tries += 1
    spent = time.monotonic() - start
    print("device password guesses: %d in %.1f s, %.1f per second" % (tries, spent, tries / spent), flush=True)
    check(tries / spent < 2.0, "guessing is slowed down")


def sc_guess_server(host, port, seconds="5"):
    """Guesses the server password as fast as the server answers."""
    end = time.monotonic() + float(seconds)
    tries = 0
    start = time.monotonic()
    while time.monotonic() < end:
        c = Conn(host, port)
        c.handshake(options=CLIENT_OPTIONS | OPT_PASSWORD)
        check(c.answer_challenge("guess%d" % tries) == 1, "guess %d refused" % tries)
        c.sock.close()
        tries += 1
    spent = time.monotonic() - start
    print("server password guesses: %d in %.1f s, %.1f per second" % (tries, spent, tries / spent), flush=True)
    check(tries / spent < 2.0, "guessing is slowed down")


class Guess:
    """One try of a guesser: a new connection from `source`, one answer.
    kind "device": the loop-back device's password (right: "pw"); kind
    "server": the server password (right: `right`)."""

    def __init__(self, kind, host, port, source, password):
        """`password` may be a function: it is asked once the connection
        stands, right before the answer goes."""
        self.kind = kind
        self.conn = Conn(host, port, source)
        if kind == "device":
            self.conn.handshake()
            _, devices = self.conn.initial()
            self.dev = [d["id"] for d in devices if d["pid"] == PID_LOOP][0]
            password = password() if callable(password) else password
            self.conn.send(struct.pack("<III", PKT_CONNECT, 32, self.dev) +
                           device_answer(self.conn.nonce(self.dev), password))
        else:
            self.conn.handshake(options=CLIENT_OPTIONS | OPT_PASSWORD)
            challenge = self.conn.recv_exact(20)
            password = password() if callable(password) else password
            d = hashlib.sha1(challenge + password.encode()).digest()
            self.conn.send(b"".join(d[i:i + 4][::-1] for i in range(0, 20, 4)))

    def verdict(self, until, stop=None):
        """The verdict (device: the connect status; server: the status byte),
        or None when `until` passes or `stop` is set first."""
        import select as sel
        ping_at = time.monotonic() + 10
        while time.monotonic() < until and not (stop and stop.is_set()):
            if self.kind == "device" and time.monotonic() >= ping_at:
                self.conn.send(struct.pack("<II", PKT_PING, 8))  # keeps the connection alive
                ping_at += 10
            wait = max(0.0, min(0.2, until - time.monotonic()))
            if not self.conn.buf and not sel.select([self.conn.sock], [], [], wait)[0]:
                continue
            if self.kind == "server":
                return self.conn.recv_exact(1)[0]
            t, body = self.conn.packet()  # one at a time: the server's pings too
            if t == PKT_CONNECT:
                return struct.unpack("<II", body[:8])[1]
        return None

    def close(self):
        self.conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.conn.sock.close()


def right_answer_takes(kind, host, port, source, password, limit):
    """A right answer on a new connection from `source`: the seconds its
    verdict took (checked to be a success)."""
    start = time.monotonic()
    g = Guess(kind, host, port, source, password)
    status = g.verdict(start + limit)
    took = time.monotonic() - start
    check(status == 0, "the right password from %s: verdict %r after %.1f s" % (source, status, took))
    g.close()
    return took


def source_list(sources):
    """Comma-separated addresses, or "many:N": N loop-back addresses
    127.1.x.y (250 to each x)."""
    if sources.startswith("many:"):
        n = int(sources[5:])
        return ["127.1.%d.%d" % (1 + i // 250, 1 + i % 250) for i in range(n)]
    return sources.split(",")


def count_left(times, fade_s):
    """The count of wrong answers an address has left after wrong answers at
    `times`, one forgotten per `fade_s` without a new one (at most 7)."""
    count, last = 0, None
    for t in sorted(times):
        if last is not None:
            count = max(0, count - int((t - last) // fade_s))
        count, last = min(count + 1, 7), t
    if last is not None:
        count = max(0, count - int((time.monotonic() - last) // fade_s))
    return count


def sc_guessers(host, port, kind="device", threads="60", seconds="25", wait_s="30", sources="127.0.0.1",
                other="127.0.0.2", password="pw", right_after="3"):
    """`threads` guessers from the comma-separated `sources` (or "many:N"),
    each try from the next source in turn, each trying one password per new
    connection and waiting up to `wait_s` for its verdict, for `seconds`. The
    right password is among the guesses (the first try begun after
    `right_after` s sends it; none when it is negative). Checks that each
    address got no more verdicts than its delays allow and none of them a
    success; that meanwhile the right password from `other` connects at
    once; and that after the guessers stop the right password from the first
    source connects after its address's delay. Prints the figures."""
    threads, seconds, wait_s, right_after = int(threads), float(seconds), float(wait_s), float(right_after)
    srcs = source_list(sources)
    turn = [0]
    start = time.monotonic()
    end = start + seconds
    stop = threading.Event()
    lock = threading.Lock()
    counts = dict(tries=0, connections=0, refused=0, right_sent=0)
    verdicts = {s: [] for s in srcs}
    errors = []

    def guesser(index):
        while not stop.is_set() and time.monotonic() < end:
            with lock:
                src = srcs[turn[0] % len(srcs)]
                turn[0] += 1
            # The password is chosen once the connection stands (the caps
            # may refuse many before one gets through): the first try that
            # gets that far after right_after sends the right one.
            chosen = {}

            def choose():
                with lock:
                    n = counts["tries"]
                    chosen["right"] = not counts["right_sent"] and 0 <= right_after <= time.monotonic() - start
                    counts["right_sent"] += chosen["right"]
                return password if chosen["right"] else "guess%d" % n
            try:
                g = Guess(kind, host, port, src, choose)
            except (EOFError, OSError, IndexError):
                # Refused at a cap, or closed in set-up: try again shortly.
                with lock:
                    counts["refused"] += 1
                    counts["right_sent"] -= chosen.get("right", False)
                time.sleep(0.05)
                continue
            right = chosen["right"]
            with lock:
                counts["tries"] += 1
                counts["connections"] += 1
            try:
                status = g.verdict(min(end, time.monotonic() + wait_s), stop)
            except (EOFError, OSError) as e:
                status = None
                if kind == "device":
                    errors.append("try from %s: %r" % (src, e))
            g.close()
            if status is not None:
                with lock:
                    verdicts[src].append((time.monotonic() - start, status, right))

    workers = [threading.Thread(target=guesser, args=(i,), daemon=True) for i in range(threads)]
    for w in workers:
        w.start()
    # Meanwhile, from another address: judged at once.
    time.sleep(min(10.0, seconds / 2))
    other_took = right_answer_takes(kind, host, port, other, password, DEADLINE)
    while time.monotonic() < end:
        time.sleep(0.1)
    stop.set()
    for w in workers:
        w.join(DEADLINE)
    spent = time.monotonic() - start
    if len(srcs) <= 10:
        for src, got in sorted(verdicts.items()):
            print("%s guessers from %s: %d verdicts in %.1f s (at %s s), statuses %s" % (
                kind, src, len(got), spent, ", ".join("%.1f" % t for t, _, _ in got),
                sorted(set(st for _, st, _ in got))), flush=True)
    else:
        times = sorted(t for got in verdicts.values() for t, _, _ in got)
        most = max(verdicts.items(), key=lambda kv: len(kv[1]))
        print("%s guessers from %d addresses: %d verdicts in %.1f s; per minute: %s; at most %d from one address"
              " (%s); statuses %s" % (
                  kind, len(srcs), len(times), spent,
                  ", ".join("%d-%d s: %d" % (m, min(m + 60, spent), sum(1 for t in times if m <= t < m + 60))
                            for m in range(0, int(spent), 60)),
                  len(most[1]), most[0], sorted(set(st for got in verdicts.values() for _, st, _ in got))),
              flush=True)
    print("%s guessers: %d threads, %d tries, %d connections, %d refused at the caps, right password sent %d"
          " times" % (kind, threads, counts["tries"], counts["connections"], counts["refused"],
                      counts["right_sent"]), flush=True)
    print("right password from %s meanwhile: %.2f s" % (other, other_took), flush=True)
    check(not errors, "guessers: %r" % errors[:3])
    check(counts["right_sent"] == (right_after >= 0), "the right password was among the guesses")
    bound = verdicts_bound(spent)
    for src, got in verdicts.items():
        check(all(st == (1 if kind == "server" else 4) for _, st, _ in got),
              "only refusals from %s: %r" % (src, got))
        check(len(got) <= bound, "%d verdicts from %s in %.1f s (at most %d)" % (len(got), src, spent, bound))
    check(other_took < 5.0, "the right password from another address at once (%.2f s)" % other_took)
    # The guessers are gone: the right password from their address connects
    # after the address's delay.
    # Its count: what its verdicts left, one forgotten a minute (taken a
    # little early, as the server's clock may run ahead of these readings).
    wrong = count_left([start + t for t, _, _ in verdicts[srcs[0]]], 59.0)
    own_took = right_answer_takes(kind, host, port, srcs[0], password, MAX_DELAY_S + DEADLINE)
    print("right password from %s after the guessers: %.2f s (its delay after %d wrong: %.2f s)" % (
        srcs[0], own_took, wrong, delay_after(wrong)), flush=True)
    check(own_took >= delay_after(wrong) - 0.05, "waited the address's delay")


def sc_partial(host, port):
    """A device shared with interface 0 only: requests that would change the
    whole device are refused before they reach it; reading it still works."""
    a, devs = ready_client(host, port)
    loop = devs[PID_LOOP]
    check(loop["subset"] == 2 and loop["mask"] == 1, "interface 0 only (mask %r)" % loop["mask"])
    check(a.connect_device(loop["id"])[0] == 0, "connect")
    refused = [
        ("SET_CONFIGURATION", 0x00, 9, 1, 0),
        ("SET_CONFIGURATION 0", 0x00, 9, 0, 0),
        ("SET_ADDRESS", 0x00, 5, 9, 0),
        ("SET_FEATURE remote wake-up", 0x00, 3, 1, 0),
        ("SET_FEATURE test mode", 0x00, 3, 2, 0x0400),
        ("request to interface 1", 0x01, 11, 1, 1),
    ]
    seq = 1
    for what, rtype, req, value, index in refused:
        a.urb(loop["id"], seq, FUNC_CONTROL, 0, 0x00, 0, struct.pack("<BBHHH", rtype, req, value, index, 0))
        r = a.urb_reply()
        check(r["seq"] == seq and r["status"] != 0, "%s refused (status %x)" % (what, r["status"]))
        seq += 1
    r = get_descriptor(a, loop["id"], seq, 1, 0, 18)
    check(r["status"] == 0 and len(r["data"]) == 18, "device descriptor still read")


def rss_mib(pid):
    with open("/proc/%s/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    raise Fail("no VmRSS for pid %s" % pid)


def send_partial(c, dev_id, seq, announced, sent):
    """A bulk OUT URB announcing `announced` bytes of data, `sent` of them sent."""
    body = struct.pack("<IIHIIIII", dev_id, seq, FUNC_BULK, 0, 0, 0, (2 << 8) | 0x01, announced) + b"\0" * 8
    try:
        c.send(struct.pack("<II", PKT_URB, 8 + len(body) + announced) + body + b"\0" * sent)
    except (ConnectionResetError, BrokenPipeError):
        pass  # closed by the server while sending: what some cases expect


def sc_budget(host, port, pid, budget_mib):
    """Partly sent packets: a connection holding no device may not announce
    a large one; those of device holders are bounded by the daemon-wide
    budget (budget_mib), and released when they complete."""
    budget = int(budget_mib) << 20
    mib = 1 << 20
    before = rss_mib(pid)
    # 1. A flood of 64 MiB announcements from connections that hold nothing.
    flood = []
    for i in range(8):
        c, _ = ready_client(host, port)
        send_partial(c, 0xFFFF, 1, 64 * mib, mib)
        flood.append(c)
    for i, c in enumerate(flood):
        check(c.closed_by_peer(), "connection %d without a device closed" % i)
    after = rss_mib(pid)
    print("daemon memory: %.1f MiB before, %.1f MiB after 8 connections announcing 64 MiB packets"
          % (before, after), flush=True)
    check(after - before < 32, "memory stays bounded (%.1f -> %.1f MiB)" % (before, after))
    # 2. Holders: the first partial packet fits the budget, a second one that
    # would pass it closes its connection.
    a, devs = ready_client(host, port)
    check(a.connect_device(devs[PID_MSC]["id"])[0] == 0, "a holds the disk")
    b, _ = ready_client(host, port)
    check(b.connect_device(devs[PID_AUDIO]["id"])[0] == 0, "b holds the audio device")
    # Each announces 3/4 of the budget: whichever comes second would pass it.
    share = budget * 3 // 4
    for conn, seq in ((a, 7), (b, 8)):
        send_partial(conn, 0xFFFF, seq, share, mib)
    served = []
    for conn, seq in ((a, 7), (b, 8)):
        try:
            conn.send(b"\0" * (share - mib))
            r = conn.urb_reply()
            # A URB for a device the client does not hold: refused with a status.
            check(r["seq"] == seq and r["status"] != 0, "whole packet %d answered" % seq)
            served.append(seq)
        except (EOFError, ConnectionResetError, BrokenPipeError):
            pass
    check(len(served) == 1, "one of the two partial packets fits the budget, not both (%r)" % served)
    # The one served has left the budget: a new holder gets the same room.
    holder = a if served == [7] else b
    release(holder, devs[PID_MSC]["id"] if served == [7] else devs[PID_AUDIO]["id"])
    c, devs = ready_client(host, port)
    free = devs[PID_MSC]["id"] if served == [7] else devs[PID_AUDIO]["id"]
    deadline = time.monotonic() + DEADLINE
    while c.connect_device(free)[0] != 0:
        check(time.monotonic() < deadline, "the released device is free")
    send_partial(c, 0xFFFF, 9, share, mib)
    c.send(b"\0" * (share - mib))
    r = c.urb_reply()
    check(r["seq"] == 9, "the budget is free again")


def raw_connections(host, port, sources):
    """One TCP connection per source address, nothing sent."""
    socks = []
    for src in sources:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((src, 0))
        s.settimeout(DEADLINE)
        s.connect((host, port))
        s.setblocking(False)
        socks.append(s)
    return socks


def count_closed(socks, want, timeout=DEADLINE):
    """Waits until `want` of the sockets are closed by the peer (bounded);
    the number closed."""
    import select as sel
    closed = set()
    deadline = time.monotonic() + timeout
    while len(closed) < want and time.monotonic() < deadline:
        open_ = [s for s in socks if s not in closed]
        r, _, _ = sel.select(open_, [], [], max(0.0, deadline - time.monotonic()))
        for s in r:
            try:
                if not s.recv(65536):
                    closed.add(s)
            except (ConnectionResetError, BlockingIOError):
                closed.add(s)
    return len(closed)


def served(host, port, what):
    c, _ = ready_client(host, port, "127.0.0.2")
    c.sock.close()
    print("a real client is served %s" % what, flush=True)


def sc_flood(host, port, setup_cap, per_address_cap, total_cap):
    """Connection floods against the caps: from one address in set-up, from
    one address in the data phase, and from many addresses in set-up (one
    each, the last ones past the global cap); a real client from another
    address is served throughout."""
    setup_cap, per_address_cap, total_cap = int(setup_cap), int(per_address_cap), int(total_cap)
    served(host, port, "at first")
    # 1. Raw connections from one address: those past the set-up cap are
    # closed at once.
    n = 5 * setup_cap
    flood = raw_connections(host, port, ["127.0.0.1"] * n)
    closed = count_closed(flood, n - setup_cap)
    print("one address, %d connections in set-up: %d closed at once, %d held" % (n, closed, n - closed),
          flush=True)
    check(closed == n - setup_cap, "all but %d closed (%d)" % (setup_cap, closed))
    served(host, port, "during a set-up flood from one address")
    for s in flood:
        s.close()
    # 2. Data-phase connections from one address: the cap holds.
    ready, refused = [], 0
    for i in range(per_address_cap + 5):
        try:
            c, _ = ready_client(host, port, "127.0.0.3")
            ready.append(c)
        except (EOFError, OSError):
            refused += 1
    print("one address, %d data-phase connections: %d held, %d refused"
          % (per_address_cap + 5, len(ready), refused), flush=True)
    check(len(ready) == per_address_cap and refused == 5, "per-address cap of %d" % per_address_cap)
    served(host, port, "during a data-phase flood from one address")
    # 3. Raw connections from many addresses, one each, past the global cap:
    # the address with the ready connections is the busiest and gives way
    # down to one connection, as many as each of the others; then the
    # oldest of those that sent nothing make room.
    m = total_cap + 20
    many = raw_connections(host, port, ["127.0.1.%d" % (1 + i % 250) if i < 250 else "127.0.2.%d" % (i - 249)
                                        for i in range(m)])
    served(host, port, "during a set-up flood from %d addresses" % m)
    ready_closed = count_closed([c.sock for c in ready], per_address_cap - 1)
    closed = count_closed(many, m + 1 - total_cap)
    print("%d addresses in set-up with %d ready connections from one address and a cap of %d: %d of the ready "
          "ones and %d of the others closed" % (m, per_address_cap, total_cap, ready_closed, closed), flush=True)
    check(ready_closed == per_address_cap - 1, "the busiest address gave way down to one connection")
    check(closed >= m + 1 - total_cap, "the global cap holds")
    check(sum(1 for c in ready if not closed_now(c.sock)) == 1, "one ready connection stays")
    for s in many:
        s.close()
    for c in ready:
        c.sock.close()


def take_and_release(c, dev_id):
    """A real use of a free device: connect it, then release it (a connect
    of a missing device after it: its reply tells the release was done)."""
    check(c.connect_device(dev_id)[0] == 0, "device %x taken" % dev_id)
    c.send(struct.pack("<III", PKT_DISCONNECT, 12, dev_id))
    check(c.connect_device(0xFFFF)[0] == 1, "a missing device after the release")


def peer_closed(c):
    """True when the peer has closed the connection; what it sent before
    stays to be read."""
    c.sock.setblocking(False)
    try:
        while True:
            chunk = c.sock.recv(65536)
            if not chunk:
                return True
            c.buf += chunk
    except BlockingIOError:
        return False
    except OSError:
        return True
    finally:
        c.sock.settimeout(DEADLINE)


def conns_closed(conns, want, timeout=DEADLINE):
    """Waits until `want` of the connections are closed by the peer
    (bounded); the number closed."""
    import select as sel
    deadline = time.monotonic() + timeout
    while True:
        open_ = [c for c in conns if not peer_closed(c)]
        if len(conns) - len(open_) >= want or time.monotonic() >= deadline:
            return len(conns) - len(open_)
        sel.select([c.sock for c in open_], [], [], min(0.1, max(0.0, deadline - time.monotonic())))


def sc_fair(host, port, per_address, total):
    """The connection cap (`total`) filled from six addresses, `total`/6
    connections each (below the per-address cap `per_address`), every one
    having just taken and released the stick, the first one of 127.0.3.1
    holding the audio device. A newcomer from another address gets in three
    times, each time in place of a connection without a device of the
    busiest address (three addresses lose one each; the device holder
    stays). A newcomer from an address still the busiest is refused. After
    15 s without use, one connection that stayed unused, of another address
    as busy, gives way to a newcomer from that busiest address, ahead of the
    busy ones; one unused of a quieter address does not."""
    per_address, total = int(per_address), int(total)
    addrs = ["127.0.3.%d" % i for i in range(1, 7)]
    each = total // len(addrs)
    check(each * len(addrs) == total and each < per_address, "caps %d/%d" % (per_address, total))
    conns = {a: [] for a in addrs}
    holder, devs = ready_client(host, port, addrs[0])
    stick, audio = devs[PID_MSC]["id"], devs[PID_AUDIO]["id"]
    check(holder.connect_device(audio)[0] == 0, "the holder connects the audio device")
    conns[addrs[0]].append(holder)
    for i in range(total - 1):
        a = addrs[(i + 1) % len(addrs)]
        c, _ = ready_client(host, port, a)
        take_and_release(c, stick)
        conns[a].append(c)

    def open_count(a):
        return sum(1 for c in conns[a] if not peer_closed(c))
    strangers = [c for a in addrs for c in conns[a]]
    # A newcomer from a fifth address, three times.
    newcomers = []
    for i in range(3):
        c, _ = ready_client(host, port, "127.0.3.9")
        take_and_release(c, stick)
        newcomers.append(c)
        check(conns_closed(strangers, i + 1, 5.0) == i + 1, "one connection gave way for newcomer %d" % (i + 1))
    counts = {a: open_count(a) for a in addrs}
    print("after three newcomers from another address: %s" % counts, flush=True)
    check(sorted(counts.values()) == [each - 1] * 3 + [each] * 3, "one from each of three busiest: %r" % counts)
    check(not peer_closed(holder), "the device holder stays")
    # A newcomer from the busiest address: nothing to take the place of.
    busiest = [a for a in addrs if counts[a] == each][0]
    refused = Conn(host, port, busiest)
    try:
        refused.handshake()
        check(False, "a newcomer from the busiest address refused")
    except (EOFError, OSError):
        pass
    # 15 s later, all but two have used a device again: the unused one of
    # an address as busy gives way to a newcomer from the busiest address;
    # the unused one of a quieter address stays.
    refused.sock.close()
    idle_addr = [a for a in addrs[1:] if a != busiest and counts[a] == each][0]
    quieter_addr = [a for a in addrs[1:] if counts[a] == each - 1][0]
    idle = [c for c in conns[idle_addr] if not peer_closed(c)][-1]
    quieter = [c for c in conns[quieter_addr] if not peer_closed(c)][-1]
    time.sleep(15.5)
    for c in strangers + newcomers:
        if c is not idle and c is not quieter and c is not holder and not peer_closed(c):
            take_and_release(c, stick)
    late, _ = ready_client(host, port, busiest)
    check(conns_closed([idle], 1, 5.0) == 1, "the unused one gave way")
    check(not peer_closed(quieter), "the unused one of a quieter address stays")
    check(open_count(busiest) == each, "the busy ones stay")
    check(not peer_closed(holder), "the device holder stays")
    late.sock.close()
    for c in strangers + newcomers:
        c.sock.close()


def sc_pin(host, port, pid, count="200"):
    """A holder that never reads: queues `count` 1 MiB bulk IN requests on
    the loop-back device (nothing to read: they stay in flight), then feeds
    them with 1 MiB writes, never reading a reply. Prints the daemon's peak
    memory (figures only)."""
    count = int(count)
    mib = 1 << 20
    a, devs = ready_client(host, port)
    loop = devs[PID_LOOP]["id"]
    check(a.connect_device(loop, device_answer(a.nonce(loop), "pw"))[0] == 0, "connect")
    a.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    before = rss_mib(pid)
    peak = before
    seq = 1
    try:
        for i in range(count):
            a.urb(loop, seq, FUNC_BULK, IN | SHORT_OK, (2 << 8) | 0x81, mib)
            seq += 1
        peak = max(peak, rss_mib(pid))
        for i in range(count):
            a.urb(loop, seq, FUNC_BULK, 0, (2 << 8) | 0x01, mib, b"\0" * 8, b"\0" * mib)
            seq += 1
            if i % 8 == 0:
                peak = max(peak, rss_mib(pid))
    except (ConnectionResetError, BrokenPipeError, socket.timeout):
        pass
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        peak = max(peak, rss_mib(pid))
        time.sleep(0.05)
    print("holder that never reads: daemon memory %.1f MiB before, peak %.1f MiB" % (before, peak), flush=True)


def sc_many(host, port, count):
    """Holds `count` data-phase connections (more than 1024 descriptors'
    worth on the daemon's side), checks that a new client is still served,
    prints HOLDING and keeps them until /tmp/many-done appears (at most 60 s)."""
    import resource
    count = int(count)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, count + 256)), hard))
    held = []
    for i in range(count):
        c, _ = ready_client(host, port)
        held.append(c)
    print("%d data-phase connections held" % len(held), flush=True)
    served(host, port, "with %d connections open" % len(held))
    # The oldest ones still work: a ping round trip on the first and last.
    for c in (held[0], held[-1]):
        check(c.connect_device(0xFFFF)[0] == 1, "an old connection is still served")
    print("HOLDING", flush=True)
    deadline = time.monotonic() + 60
    while not os.path.exists("/tmp/many-done") and time.monotonic() < deadline:
        time.sleep(0.05)
    for c in held:
        c.sock.close()


def closed_now(sock):
    """True when the peer has closed (what it sent before is read)."""
    sock.setblocking(False)
    try:
        while sock.recv(65536):
            pass
        return True
    except BlockingIOError:
        return False
    except OSError:
        return True


def busy_packet(kind, other_dev):
    """One packet that changes nothing for the server: a packet of an
    unknown type, a ping, a connect to a device that does not exist, the
    release of a device another connection holds."""
    if kind == 0:
        return struct.pack("<III", 0x55, 12, 0xdeadbeef)
    if kind == 1:
        return struct.pack("<II", PKT_PING, 8)
    if kind == 2:
        return struct.pack("<III", PKT_CONNECT, 32, 0xFFFF) + b"\0" * 20
    return struct.pack("<III", PKT_DISCONNECT, 12, other_dev)


def sc_idle(host, port, count, sources, every="0"):
    """Fills the daemon with handshaken connections that then hold nothing:
    first one that connects the audio device (the oldest and longest silent
    of all), then `count` that hold nothing, spread over the comma-separated
    source addresses (round robin, the holder's address next after the
    last). With `every` > 0 they are busy strangers rather than silent: each
    sends, every `every` seconds, a packet that changes nothing (mostly
    packets of an unknown type, also pings, connects to a device that does
    not exist and releases of the holder's device). With `every` "use:S"
    each of them takes and releases the stick as it comes and then every S
    seconds (a connect and a release sent back to back), which is real use. Prints HOLDING and
    keeps them until /tmp/idle-done appears (at most 180 s); then checks that
    the device holder is still open and prints how many of the others the
    daemon closed."""
    import resource
    count = int(count)
    use = every.startswith("use:")
    every = float(every[4:] if use else every)
    srcs = sources.split(",")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, count + 256)), hard))
    holder, devs = ready_client(host, port, srcs[count % len(srcs)])
    audio = devs[PID_AUDIO]["id"]
    stick = devs[PID_MSC]["id"] if use else None
    check(holder.connect_device(audio)[0] == 0, "the holder connects the audio device")
    held = []
    for i in range(count):
        c, _ = ready_client(host, port, srcs[i % len(srcs)])
        if use:
            take_and_release(c, stick)
        held.append(c)
    print("HOLDING %d %s connections and one device holder" % (len(held), "busy" if every > 0 else "silent"),
          flush=True)
    deadline = time.monotonic() + 180
    next_round, rounds, sent, lost = time.monotonic(), 0, 0, set()
    while not os.path.exists("/tmp/idle-done") and time.monotonic() < deadline:
        if every > 0 and time.monotonic() >= next_round:
            for i, c in enumerate(held):
                if i in lost:
                    continue
                try:
                    c.sock.setblocking(False)
                    try:
                        while c.sock.recv(65536):  # replies and pings: not left to pile up
                            pass
                    except BlockingIOError:
                        pass
                    c.sock.setblocking(True)
                    if use:
                        c.send(take_and_release_packets(stick))
                    else:
                        c.send(busy_packet(0 if i % 4 else (i // 4 + rounds) % 4, audio))
                    sent += 1
                except OSError:
                    lost.add(i)
            rounds += 1
            next_round += every
        time.sleep(0.05)
    if every > 0:
        print("%d %s sent in %d rounds" % (sent, "takes and releases" if use else "packets", rounds), flush=True)
    check(not closed_now(holder.sock), "the connection holding a device is still open")
    closed = sum(1 for c in held if closed_now(c.sock))
    print("%d of the %d connections holding nothing were closed" % (closed, len(held)), flush=True)
    check(closed >= 1, "a connection holding nothing gave way")
    for c in held:
        c.sock.close()
    holder.sock.close()


def sc_storm(host, port, strangers="64", seconds="4"):
    """Strangers from four addresses take and release the free stick as fast
    as they can for `seconds`, each sending a connect and a release back to
    back without waiting for replies (from a process of their own, so that
    they share no interpreter with the others), while the holder of the
    loop-back device echoes bulk data and an observer only listens. The
    holder's echo goes on, a newcomer from another address is set up, and
    the observer is told the stick's state fewer times than the strangers
    sent connects (a change of holder is told once per turn of the daemon's
    loop, not once per packet). Once they stop, the stick serves its next
    holder. Prints PAIRS (connect and release pairs sent) and the figures."""
    import select as sel
    strangers, seconds = int(strangers), float(seconds)
    holder, loop, stick = loop_holder(host, port, "127.0.7.1")
    observer, _ = ready_client(host, port, "127.0.7.2")
    pair = take_and_release_packets(stick)

    def strangers_run(ready_w, stop_r):
        # The strangers: one loop over all their sockets, until told to stop.
        crowd = [ready_client(host, port, "127.0.7.%d" % (10 + i % 4))[0].sock for i in range(strangers)]
        for c in crowd:
            c.setblocking(False)
        os.write(ready_w, b"R")
        rest = {c: b"" for c in crowd}
        sent = 0
        while not sel.select([stop_r], [], [], 0)[0]:
            _, writable, _ = sel.select([], crowd, [], 0.05)
            for c in crowd:
                try:
                    while c.recv(1 << 20):
                        pass
                except BlockingIOError:
                    pass
            for c in writable:
                if not rest[c]:
                    rest[c] = pair
                    sent += 1
                try:
                    rest[c] = rest[c][c.send(rest[c]):]
                except BlockingIOError:
                    pass
        os.write(ready_w, struct.pack("<Q", sent))
    child, ready_r, stop_w = in_child(strangers_run)
    told = [0]
    done = threading.Event()

    def observe():
        observer.sock.settimeout(0.2)
        while not done.is_set():
            try:
                t, body = observer.packet()
            except socket.timeout:
                continue
            if t == PKT_INFO and parse_info(body)["id"] == stick:
                told[0] += 1
    watcher = threading.Thread(target=observe)
    pairs = 0
    try:
        check(sel.select([ready_r], [], [], DEADLINE)[0] and os.read(ready_r, 1) == b"R", "the strangers are set up")
        watcher.start()
        t0 = time.monotonic()
        rounds, seq = 0, 1
        unit = bytes(range(256)) * 2
        while time.monotonic() - t0 < seconds:
            echo_round(holder, loop["id"], seq, unit)
            rounds, seq = rounds + 1, seq + 2
        s = time.monotonic() - t0
        t1 = time.monotonic()
        ready_client(host, port, "127.0.7.3")[0].sock.close()
        setup = time.monotonic() - t1
    finally:
        os.close(stop_w)
        if sel.select([ready_r], [], [], DEADLINE)[0]:
            got = os.read(ready_r, 8)
            pairs = struct.unpack("<Q", got)[0] if len(got) == 8 else 0
        os.waitpid(child, 0)
        done.set()
        if watcher.is_alive():
            watcher.join()
    print("PAIRS %d" % pairs, flush=True)
    print("storm: %d strangers sent %d connect and release pairs in %.1f s; the holder echoed %.0f rounds a "
          "second meanwhile; a newcomer was set up in %.2f s; the observer was told the stick's state %d times"
          % (strangers, pairs, s, rounds / s, setup, told[0]), flush=True)
    check(rounds >= 1, "the holder's echo went on")
    check(pairs > 0 and told[0] < pairs, "state packets: %d for %d connects" % (told[0], pairs))
    # The stick serves its next holder once the strangers are gone.
    deadline = time.monotonic() + DEADLINE
    while True:
        c, _ = ready_client(host, port, "127.0.7.4")
        status = c.connect_device(stick)[0]
        if status == 0:
            break
        check(status == 7 and time.monotonic() < deadline, "the stick is free again (status %d)" % status)
        c.sock.close()
        time.sleep(0.1)
    r = get_descriptor(c, stick, 1, 1, 0, 18)
    check(r["status"] == 0 and r["data"][:2] == b"\x12\x01", "the stick's device descriptor")
    c.sock.close()
    holder.sock.close()
    observer.sock.close()


def churn_sources(churn, busy):
    """The addresses silent connections come from: "busy" (the strangers'
    own addresses), a number N (N fresh addresses), or "busy+N"."""
    out = []
    for part in churn.split("+"):
        if part == "busy":
            out += busy
        else:
            out += ["127.0.%d.%d" % (20 + i // 250, 1 + i % 250) for i in range(int(part))]
    return out


def churn_child(host, port, sources, password, ready_w, stop_r):
    """Opens connections from `sources` (round robin) as fast as it can
    until told to stop, 32 connects under way at a time: every other one
    sends nothing, the others half a set-up (half a handshake; with a
    server password, the whole handshake and no answer). Closes none of
    them before the daemon does (the last 600 are kept). Writes R once
    started and the number opened at the end."""
    import collections
    import errno
    import resource
    import selectors
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, 1024)), hard))
    hello = struct.pack(">I", VERSION) + b"6.2.0.5".ljust(32, b"\0") + \
        struct.pack("<I", CLIENT_OPTIONS | (OPT_PASSWORD if password else 0))
    half = hello if password else hello[:20]
    held = collections.deque()
    sel = selectors.DefaultSelector()
    sel.register(stop_r, selectors.EVENT_READ, None)
    opened, i, pending = 0, 0, 0
    os.write(ready_w, b"R")
    stop = False
    while not stop:
        while pending < 32:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            try:
                s.bind((sources[i % len(sources)], 0))
                rc = s.connect_ex((host, port))
            except OSError:
                s.close()
                break
            i += 1
            if rc not in (0, errno.EINPROGRESS):
                s.close()
                continue
            sel.register(s, selectors.EVENT_WRITE, time.monotonic())
            pending += 1
        for key, _ in sel.select(0.05):
            if key.data is None:
                stop = True
                continue
            s = key.fileobj
            sel.unregister(s)
            pending -= 1
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                s.close()
                continue
            opened += 1
            if opened % 2:
                try:
                    s.send(half)
                except OSError:
                    pass
            held.append(s)
            while len(held) > 600:
                held.popleft().close()
        # A connect the daemon's backlog left waiting is given up after 1 s.
        now = time.monotonic()
        for key in list(sel.get_map().values()):
            if key.data is not None and now - key.data > 1.0:
                sel.unregister(key.fileobj)
                key.fileobj.close()
                pending -= 1
    for s in held:
        s.close()
    os.write(ready_w, struct.pack("<Q", opened))


def slow_setup(host, port, source, password, late):
    """One set-up whose every step the client answers `late` seconds after
    it could: True when it reaches the data phase."""
    try:
        c = Conn(host, port, source)
    except OSError:
        return False
    try:
        time.sleep(late)
        c.handshake(options=CLIENT_OPTIONS | (OPT_PASSWORD if password else 0))
        if password:
            challenge = c.recv_exact(20)
            time.sleep(late)
            d = hashlib.sha1(challenge + password.encode()).digest()
            c.send(b"".join(d[i:i + 4][::-1] for i in range(0, 20, 4)))
            if c.recv_exact(1)[0] != 0:
                return False
        c.initial()
        return True
    except (EOFError, OSError, Fail):
        return False
    finally:
        c.sock.close()


def sc_churn(host, port, fill, sources, churn, tries="40", password="", seconds="60", workers="1"):
    """The connection cap (`fill`, the daemon's max-connections) filled with
    finished connections from the comma-separated `sources` (round robin),
    the first of them holding the audio device. Then, from a process of its
    own, connections that send nothing or half a set-up are opened as fast
    as they can be from `churn` (churn_sources), while a client from
    127.0.8.1, whose every set-up step comes 10 ms late (as over a slow
    link), tries `tries` times to get in (for `seconds` at most; with
    `password`, the server password). It gets in at least nine tries in ten,
    and the device holder stays. With `workers` > 1, as many processes
    churn, each from the addresses in its own order. Prints the figures."""
    import resource
    import select as sel
    fill, tries, seconds = int(fill), int(tries), float(seconds)
    busy = sources.split(",")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, fill + 256)), hard))
    connect = (lambda src: password_client(host, port, password, src)) if password else \
        (lambda src: ready_client(host, port, src))
    holder, devs = connect(busy[0])
    check(holder.connect_device(devs[PID_AUDIO]["id"])[0] == 0, "the holder connects the audio device")
    strangers = [connect(busy[i % len(busy)])[0] for i in range(1, fill)]
    refused = Conn(host, port, busy[0])
    check(refused.closed_by_peer(5.0), "the cap is full")
    refused.sock.close()

    def worker(w, ready_w, stop_r):
        for c in strangers + [holder]:
            c.sock.close()
        srcs = churn_sources(churn, busy)
        k = w * len(srcs) // int(workers)
        churn_child(host, port, srcs[k:] + srcs[:k], password, ready_w, stop_r)
    children, ready_r, stop_w = in_children(
        [lambda ready_w, stop_r, w=w: worker(w, ready_w, stop_r) for w in range(int(workers))])
    got, done, opened, trail = 0, 0, 0, []
    try:
        for _ in children:
            check(sel.select([ready_r], [], [], DEADLINE)[0] and os.read(ready_r, 1) == b"R", "the churn started")
        t0 = time.monotonic()
        while done < tries and time.monotonic() - t0 < seconds:
            ok = slow_setup(host, port, "127.0.8.1", password, 0.01)
            got += ok
            done += 1
            trail.append("+" if ok else "-")
        s = time.monotonic() - t0
    finally:
        os.close(stop_w)
        for child in children:
            if sel.select([ready_r], [], [], DEADLINE)[0]:
                data = os.read(ready_r, 8)
                opened += struct.unpack("<Q", data)[0] if len(data) == 8 else 0
            os.waitpid(child, 0)
    print("churn from %s: %d connections opened in %.1f s (%.0f a second); the slow client got in %d times in %d "
          "tries (%s)" % (churn, opened, s, opened / s, got, done, "".join(trail)), flush=True)
    check(opened > done, "the churn went on (%d opened)" % opened)
    check(got * 10 >= done * 9 and done >= min(tries, 10), "got in %d of %d tries" % (got, done))
    check(not peer_closed(holder), "the device holder stays")
    for c in strangers + [holder]:
        c.sock.close()
def stalled_strangers(host, port, sources, each, extra_every, ready_w, stop_r):
    """Keeps each[src] connections that send nothing open from every address
    of `sources`, opening one again as soon as the daemon closes one (at
    most one try per address every 20 ms); with `extra_every` > 0 also
    opens one more every `extra_every` seconds (round robin over the
    addresses; the last 16 kept). Writes R once all are open, and at the
    end how many it opened again, how many more it opened and how many of
    those got in (were not closed within 0.5 s)."""
    import resource
    import select as sel
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, 1024)), hard))

    def open_one(src):
        try:
            return raw_connections(host, port, [src])[0]
        except OSError:
            return None
    held = {src: [open_one(src) for _ in range(each[src])] for src in sources}
    extras = {}  # socket -> when it was opened; dropped once it got in or was closed
    last_try = {src: 0.0 for src in sources}
    reopened, extra_opened, extra_in, k = 0, 0, 0, 0
    next_extra = time.monotonic() + extra_every
    kept = []  # extras that got in, the last 16
    os.write(ready_w, b"R")
    while not sel.select([stop_r], [], [], 0)[0]:
        socks = [x for src in sources for x in held[src] if x is not None]
        r, _, _ = sel.select(socks + list(extras) + kept, [], [], 0.02)
        now = time.monotonic()
        for x in r:
            if not closed_now(x):
                continue
            x.close()
            extras.pop(x, None)
            if x in kept:
                kept.remove(x)
            for src in sources:
                held[src] = [None if y is x else y for y in held[src]]
        for x, t in list(extras.items()):
            if now - t >= 0.5:
                del extras[x]
                extra_in += 1
                kept.append(x)
                while len(kept) > 16:
                    kept.pop(0).close()
        for src in sources:
            if None in held[src] and now - last_try[src] >= 0.02:
                last_try[src] = now
                held[src][held[src].index(None)] = open_one(src)
                reopened += 1
        if extra_every > 0 and now >= next_extra:
            next_extra += extra_every
            x = open_one(sources[k % len(sources)])
            k += 1
            if x is not None:
                extra_opened += 1
                extras[x] = now
    for x in [y for src in sources for y in held[src] if y is not None] + list(extras) + kept:
        x.close()
    os.write(ready_w, struct.pack("<QQQ", reopened, extra_opened, extra_in))


def sc_stalled_cap(host, port, cap, strangers="7", tries="10"):
    """The connection cap `cap` held by a client of a quiet address
    (127.0.5.2, pinging, holding nothing), a host behind one address (a NAT,
    127.0.5.1: a device holder and five clients that ping and hold nothing)
    and `strangers` addresses that share the other places (as many each, or
    one more), with connections that send nothing, opened again as soon as
    the daemon closes them, and one more opened every 0.2 s. Once the
    strangers' connections have stalled and the
    honest clients have used nothing for 15 s, newcomers from the NAT try
    `tries` times to get in, one a second: every try gets in, in place of a
    stalled connection, and none of the honest connections is closed, not
    the quiet client, not the NAT's own. Prints the figures."""
    import select as sel
    import resource
    cap, strangers, tries = int(cap), int(strangers), int(tries)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, cap + 256)), hard))
    nat, quiet_addr = "127.0.5.1", "127.0.5.2"
    srcs = ["127.0.6.%d" % (1 + i) for i in range(strangers)]
    each = {src: (cap - 7) // strangers + (i < (cap - 7) % strangers) for i, src in enumerate(srcs)}
    # The quiet client first: of the idle ones, it has been unused the
    # longest.
    quiet = ready_client(host, port, quiet_addr)[0]
    holder, devs = ready_client(host, port, nat)
    check(holder.connect_device(devs[PID_AUDIO]["id"])[0] == 0, "the holder connects the audio device")
    honest = [ready_client(host, port, nat)[0] for _ in range(5)] + [quiet]
    child, ready_r, stop_w = in_child(
        lambda ready_w, stop_r: stalled_strangers(host, port, srcs, each, 0.2, ready_w, stop_r))
    got, trail, reopened, extra_opened, extra_in = 0, [], 0, 0, 0
    try:
        check(sel.select([ready_r], [], [], DEADLINE)[0] and os.read(ready_r, 1) == b"R", "the strangers are set up")
        t0 = time.monotonic()
        # The honest ones ping and read, and use nothing for 15 s.
        while time.monotonic() - t0 < 16.0:
            for c in honest + [holder]:
                if not peer_closed(c):
                    c.send(struct.pack("<II", PKT_PING, 8))
            time.sleep(2.0)
        for i in range(tries):
            t = time.monotonic()
            try:
                c, _ = ready_client(host, port, nat)
                time.sleep(0.5)
                ok = not peer_closed(c)
                c.sock.close()
            except (EOFError, OSError, Fail):
                ok = False
            got += ok
            trail.append("+" if ok else "-")
            time.sleep(max(0.0, 1.0 - (time.monotonic() - t)))
        closed = [i for i, c in enumerate(honest) if peer_closed(c)]
        holder_closed = peer_closed(holder)
    finally:
        os.close(stop_w)
        if sel.select([ready_r], [], [], DEADLINE)[0]:
            data = os.read(ready_r, 24)
            if len(data) == 24:
                reopened, extra_opened, extra_in = struct.unpack("<QQQ", data)
        os.waitpid(child, 0)
    print("stalled_cap: cap %d, strangers from %d addresses (%d to %d connections each); the NAT's newcomers got in "
          "%d times in %d tries (%s); honest connections closed: %d of 6 (the quiet client's %s); the strangers "
          "opened %d again and %d more, of which %d got in"
          % (cap, strangers, min(each.values()), max(each.values()), got, tries, "".join(trail), len(closed),
             "closed" if 5 in closed else "open", reopened, extra_opened, extra_in), flush=True)
    check(got == tries, "every newcomer from the NAT got in")
    check(not closed, "no honest connection was closed: %r" % closed)
    check(not holder_closed, "the device holder stays")
    for c in honest + [holder]:
        c.sock.close()


def server_connections(port):
    """The established connections of the server's port in this host: a
    list of (the peer's (address, port), the bytes the kernel holds unsent
    for it (tx_queue))."""
    out = []
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            local, remote, state, queues = fields[1], fields[2], fields[3], fields[4]
            if state == "01" and int(local.split(":")[1], 16) == port:
                ip, rport = remote.split(":")
                peer = (socket.inet_ntoa(struct.pack("<I", int(ip, 16))), int(rport, 16))
                out.append((peer, int(queues.split(":")[0], 16)))
    return out


def server_send_queues(port):
    """Bytes the kernel holds unsent on each established socket of the
    server's port in this host: a list."""
    return [queued for _, queued in server_connections(port)]


def read_until_reply(c, dev_id, states):
    """Sends a connect of the missing device dev_id and reads until its
    reply, keeping the last state of each device seen in `states`; the
    number of state packets read."""
    c.send(struct.pack("<III", PKT_CONNECT, 32, dev_id) + b"\0" * 20)
    n = 0
    while True:
        t, body = c.packet()
        if t == PKT_INFO:
            info = parse_info(body)
            states[info["id"]] = info
            n += 1
        elif t == PKT_CONNECT and struct.unpack("<I", body[:4])[0] == dev_id:
            return n


def quiet_client(host, port, source):
    """A client set up with the smallest receive buffer the kernel grants,
    so that what it does not read stays with the sender."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
    s.bind((source, 0))
    s.settimeout(DEADLINE)
    s.connect((host, port))
    c = Conn.__new__(Conn)
    c.sock, c.buf, c.nonces = s, b"", {}
    c.handshake()
    _, c.initial_devices = c.initial()
    return c


def sc_quiet(host, port, pid, peers="64", seconds="20", rss_growth_mib="-1", send_queue_kib="1024"):
    """`peers` clients finish their set-up and then read nothing, while a
    stranger takes and releases the free stick as fast as it can (from a
    process of its own) for `seconds`, and the holder of the loop-back
    device echoes bulk data. The daemon's resident memory grows by at most
    rss_growth_mib (not checked when negative) and the kernel holds at most
    send_queue_kib unsent for any one connection; the holder goes on in
    every part of the run. At the end the stranger keeps the stick; a quiet
    peer that reads late learns that, and that the loop-back device is the
    holder's. Prints the figures."""
    import select as sel
    peers, seconds = int(peers), float(seconds)
    rss_growth_mib, send_queue_kib = float(rss_growth_mib), int(send_queue_kib)
    holder, loop, stick = loop_holder(host, port, "127.0.9.1")
    t_setup = time.monotonic()
    quiet = [quiet_client(host, port, "127.0.9.%d" % (10 + i % 8)) for i in range(peers)]
    print("quiet: %d peers set up in %.1f s" % (peers, time.monotonic() - t_setup), flush=True)
    rss0 = rss_mib(pid)
    pair = take_and_release_packets(stick)

    def stranger_run(ready_w, stop_r):
        # The stranger: takes and releases the stick as fast as it can until
        # told to stop, then keeps it.
        st = ready_client(host, port, "127.0.9.2")[0]
        s = st.sock
        s.setblocking(False)
        os.write(ready_w, b"R")
        rest, sent, replies = b"", 0, 0

        def whole_packets():
            # Drops the whole packets read so far; counts the stick's
            # connect replies.
            n = 0
            while len(st.buf) >= 8:
                t, size = struct.unpack("<II", st.buf[:8])
                if len(st.buf) < size:
                    break
                if t == PKT_CONNECT and struct.unpack("<I", st.buf[8:12])[0] == stick:
                    n += 1
                st.buf = st.buf[size:]
            return n
        while not sel.select([stop_r], [], [], 0)[0]:
            readable, writable, _ = sel.select([s], [s] if sent - replies < 64 else [], [], 0.05)
            if readable:
                try:
                    while True:
                        chunk = s.recv(1 << 20)
                        if not chunk:
                            break
                        st.buf += chunk
                        replies += whole_packets()
                except BlockingIOError:
                    pass
            if writable and (rest or sent - replies < 64):  # at most 32 pairs unanswered
                if not rest:
                    rest, sent = pair, sent + 1
                try:
                    rest = rest[s.send(rest):]
                except BlockingIOError:
                    pass
        os.read(stop_r, 1)  # its last wait is for the close of the pipe
        # The last word: the stranger keeps the stick (its reply read).
        s.settimeout(DEADLINE)
        if rest:
            s.sendall(rest)
        s.sendall(struct.pack("<III", PKT_CONNECT, 32, stick) + b"\0" * 20)
        status = None
        while replies < sent + 1:
            t, body = st.packet()
            if t == PKT_CONNECT and struct.unpack("<I", body[:4])[0] == stick:
                replies += 1
                status = struct.unpack("<I", body[4:8])[0]
        os.write(ready_w, struct.pack("<QI", sent, status))
        sel.select([stop_r], [], [], DEADLINE * 3)  # kept open until told
    child, ready_r, stop_w = in_child(stranger_run)
    pairs, rss_max, queue_max, queue_total_max = 0, rss0, 0, 0
    windows = []
    try:
        check(sel.select([ready_r], [], [], DEADLINE)[0] and os.read(ready_r, 1) == b"R", "the stranger is set up")
        t0 = time.monotonic()
        seq, unit = 1, bytes(range(256)) * 2
        window_start, rounds = t0, 0
        while time.monotonic() - t0 < seconds:
            echo_round(holder, loop["id"], seq, unit)
            seq, rounds = seq + 2, rounds + 1
            now = time.monotonic()
            if now - window_start >= 1.0:
                if len(windows) % 10 == 9:
                    for c in quiet:  # alive, though reading nothing
                        c.send(struct.pack("<II", PKT_PING, 8))
                windows.append(rounds / (now - window_start))
                window_start, rounds = now, 0
                rss_max = max(rss_max, rss_mib(pid))
                queues = server_send_queues(port)
                queue_max = max([queue_max] + queues)
                queue_total_max = max(queue_total_max, sum(queues))
        os.write(stop_w, b"S")
        check(sel.select([ready_r], [], [], DEADLINE)[0], "the stranger stops")
        got = os.read(ready_r, 12)
        check(len(got) == 12, "the stranger's figures")
        pairs, last_status = struct.unpack("<QI", got)
        check(last_status == 0, "the stranger keeps the stick (status %d)" % last_status)
        rss_max = max(rss_max, rss_mib(pid))
        # A quiet peer reads at last: it is told where things stand.
        states = {d["id"]: d for d in quiet[0].initial_devices}
        late = read_until_reply(quiet[0], 0xFFFF, states)
        late += read_until_reply(quiet[0], 0xFFFF, states)
    finally:
        os.write(stop_w, b"S")
        os.close(stop_w)
        os.waitpid(child, 0)
    print("quiet: %d peers read nothing for %.0f s while a stranger sent %d connect and release pairs; "
          "daemon RSS %.1f MiB before, at most %.1f MiB (growth %.1f MiB); kernel send queue at most %d KiB "
          "for one connection, %d KiB for all; the holder echoed %.0f to %.0f rounds a second (per second); "
          "a late reader got %d state packets"
          % (peers, seconds, pairs, rss0, rss_max, rss_max - rss0, queue_max // 1024, queue_total_max // 1024,
             min(windows) if windows else 0, max(windows) if windows else 0, late), flush=True)
    check(pairs > 0, "the stranger took and released the stick")
    check(windows and min(windows) > 0, "the holder's echo went on in every second")
    check(queue_max <= send_queue_kib * 1024, "kernel send queue %d bytes" % queue_max)
    if rss_growth_mib >= 0:
        check(rss_max - rss0 <= rss_growth_mib, "RSS growth %.1f MiB" % (rss_max - rss0))
    stranger_addr = struct.unpack(">I", socket.inet_aton("127.0.9.2"))[0]
    holder_addr = struct.unpack(">I", socket.inet_aton("127.0.9.1"))[0]
    check(stick in states and states[stick]["holder"] == stranger_addr,
          "the late reader's last state of the stick: holder %x" % states.get(stick, {}).get("holder", 0))
    check(states[loop["id"]]["holder"] == holder_addr, "the late reader's last state of the loop-back device")
    for c in quiet:
        c.sock.close()
    holder.sock.close()


def sc_unread_refusals(host, port):
    """A peer that holds no device sends requests that are refused and never
    reads the replies: once they pass its bound it is closed, and another
    client is served meanwhile."""
    c, _ = ready_client(host, port, "127.0.9.20")
    c.sock.setblocking(False)
    req = struct.pack("<III", PKT_CONNECT, 32, 0xFFFF) + b"\0" * 20
    batch = req * 2048
    sent, closed = 0, False
    deadline = time.monotonic() + DEADLINE
    import select as sel
    while time.monotonic() < deadline and not closed:
        sel.select([], [c.sock], [], 0.2)
        try:
            n = c.sock.send(batch)
            sent += n
        except BlockingIOError:
            pass
        except OSError:
            closed = True
            break
        try:
            c.sock.recv(0)
        except BlockingIOError:
            pass
        if sent > (64 << 20):
            break
    if not closed:
        closed = c.closed_by_peer(DEADLINE)
    print("unread_refusals: %d bytes of requests sent before the close" % sent, flush=True)
    check(closed, "the peer that reads nothing is closed")
    other, devs = ready_client(host, port, "127.0.9.21")
    check(other.connect_device(0xFFFF)[0] == 1, "another client is served")
    other.sock.close()


def ask_unread(c, msc_id, size):
    """Asks the stick for `size` bytes from its start (the command block
    read back, the data not)."""
    bulk(c, msc_id, 4, 0x02, data=read_command(size))
    c.urb(msc_id, 5, FUNC_BULK, IN | SHORT_OK, (2 << 8) | 0x81, size)


def let_go_unread(host, port, source, size, peer):
    """A quiet client from `source` takes the free stick, asks it for `size`
    bytes, reads none of them and lets go of the stick once the stick has
    sent them all: the client and the stick's id."""
    import select as sel
    c = quiet_client(host, port, source)
    stick = {d["pid"]: d for d in c.initial_devices}[PID_MSC]["id"]
    check(c.connect_device(stick)[0] == 0, "peer %d takes the stick" % peer)
    ask_unread(c, stick, size)
    check(sel.select([c.sock], [], [], DEADLINE)[0], "the data comes")
    time.sleep(0.3)  # all of it is read from the stick meanwhile
    c.send(struct.pack("<III", PKT_DISCONNECT, 12, stick))
    return c, stick


def paced_reader(c, bytes_per_s, stop):
    """Reads from c at bytes_per_s until stop is set or the peer closes, in
    a thread of its own; the thread."""
    def run():
        c.sock.settimeout(0.5)
        t0, read = time.monotonic(), 0
        while not stop.is_set():
            if read > bytes_per_s * (time.monotonic() - t0):
                time.sleep(0.02)
                continue
            try:
                chunk = c.sock.recv(16384)
            except socket.timeout:
                continue
            except OSError:
                return
            if not chunk:
                return
            read += len(chunk)
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def sc_regrab(host, port, pid, peers="16", mib="8", limit_mib="16", seconds="30", rss_growth_mib="-1",
              read_kib_s="0"):
    """`peers` clients each take the free stick in turn, ask it for `mib`
    MiB, read none of it and let go; then, every 5 s, each takes and lets
    go of the stick again, still reading nothing. Each is closed within the
    grace time after its first let-go (earlier when those that let go with
    output unread pass their share, `limit_mib`, the daemon's client output
    limit), whatever it takes meanwhile, and the daemon's resident memory
    grows by at most rss_growth_mib (not checked when negative). With
    read_kib_s, each reads what it asked for at that pace from its let-go
    on: those that let go the longest ago are closed as the shares pass the
    limit, and no more stay open than the limit holds. Prints the
    figures."""
    peers, size, seconds = int(peers), int(mib) << 20, float(seconds)
    pace = int(read_kib_s) << 10
    stop = threading.Event()
    rss_growth_mib = float(rss_growth_mib)
    rss0 = rss_mib(pid)
    rss_max, open_max = rss0, 0
    conns, first_letgo, closed_at = [], {}, {}

    def look():
        nonlocal rss_max
        rss_max = max(rss_max, rss_mib(pid))
        live = {peer for peer, _ in server_connections(port)}
        now = time.monotonic()
        for i, c in enumerate(conns):
            if i not in closed_at and c.sock.getsockname() not in live:
                closed_at[i] = now
    t0 = time.monotonic()
    for i in range(peers):
        c, stick = let_go_unread(host, port, "127.0.9.%d" % (40 + i % 8), size, i)
        conns.append(c)
        first_letgo[i] = time.monotonic()
        if pace:
            paced_reader(c, pace, stop)
        look()
    next_round = time.monotonic()
    while time.monotonic() - t0 < seconds:
        if time.monotonic() >= next_round:
            next_round += 5.0
            for i, c in enumerate(conns):
                if i not in closed_at:
                    try:
                        c.send(take_and_release_packets(stick))
                    except OSError:
                        closed_at[i] = time.monotonic()
        time.sleep(0.2)
        look()
        open_max = max(open_max, sum(1 for i in range(len(conns)) if i not in closed_at))
    stop.set()
    late = {i: closed_at[i] - first_letgo[i] for i in closed_at}
    print("regrab: %d peers asked for %d MiB each and let go %s, then took and let go of the stick every 5 s; "
          "%d closed, each at most %.1f s after its first let-go; daemon RSS %.1f MiB before, at most %.1f MiB "
          "(growth %.1f MiB, client output limit %s MiB)"
          % (peers, size >> 20, "reading it at %s KiB a second" % read_kib_s if pace else "unread", len(closed_at),
             max(late.values()) if late else 0, rss0, rss_max, rss_max - rss0, limit_mib), flush=True)
    if pace:
        still = peers - len(closed_at)
        check(1 <= still <= int(limit_mib) // int(mib) + 1, "%d readers stay open" % still)
        check(all(i in closed_at for i in range(peers - still)), "those that let go the longest ago are closed")
    else:
        check(len(closed_at) == peers, "every peer that let go with output unread was closed: %d of %d"
              % (len(closed_at), peers))
        check(max(late.values()) <= NET_OUTPUT_GRACE_S + 3, "closed within the grace time after its first let-go")
    if rss_growth_mib >= 0:
        check(rss_max - rss0 <= rss_growth_mib, "RSS growth %.1f MiB" % (rss_max - rss0))
    for c in conns:
        c.sock.close()


def sc_late_holder(host, port, mib="2"):
    """The holder of the stick asks for `mib` MiB and reads none of it: as
    a holder it is not closed for that; once it lets go of the stick with
    the data still unsent it has the grace time to read, and is closed when
    it does not. Prints RELEASED when it let go, CLOSED when it finds
    itself closed."""
    import select as sel
    c = quiet_client(host, port, "127.0.9.30")
    msc = {d["pid"]: d for d in c.initial_devices}[PID_MSC]
    check(c.connect_device(msc["id"])[0] == 0, "connect msc")
    ask_unread(c, msc["id"], int(mib) << 20)
    check(sel.select([c.sock], [], [], DEADLINE)[0], "the data comes")
    # The completion is on its way; well past the time the holder is given
    # when it lets go, it is still served.
    time.sleep(NET_OUTPUT_GRACE_S + 2)
    check(not peer_closed_keep(c), "a holder with unread data it asked for stays")
    c.send(struct.pack("<III", PKT_DISCONNECT, 12, msc["id"]))
    print("RELEASED", flush=True)
    time.sleep(NET_OUTPUT_GRACE_S + 5)
    check(c.closed_by_peer(DEADLINE), "closed once the grace time is over")
    print("CLOSED", flush=True)


def drain(c, timeout):
    """Reads until the peer closes or `timeout` s pass: (closed, bytes)."""
    c.sock.settimeout(timeout)
    got = len(c.buf)
    c.buf = b""
    try:
        while True:
            chunk = c.sock.recv(1 << 20)
            if not chunk:
                return True, got
            got += len(chunk)
    except socket.timeout:
        return False, got
    except OSError:
        return True, got


def sc_slow_letgo(host, port, retake="1", stop_s="0", window="64", read_s="6"):
    """Over a slow link, a holder reads the stick with `window` transfers of
    64 KiB in flight for `read_s` s, sending a new one as each comes back;
    then it asks for no more and, at least 0.2 s later (what it asked for is
    done at the stick by then), lets go of the stick, and takes it again in
    the same write when `retake` is 1.
    stop_s 0: it reads on at the link's pace and is not closed: every
    completion it asked for comes, then the reply to its take, which
    succeeds, after which the stick answers a request (with `retake` 0, the
    reply to a request sent after the let-go). Reading that backlog takes
    longer than the grace time. Prints BACKLOG and the figures.
    stop_s > 0: it stops reading (and asking) stop_s s before it lets go and
    reads nothing after: it is closed, so what it asked for does not all
    come. Prints CLOSED and the figures."""
    retake, stop_s, window, read_s = retake == "1", float(stop_s), int(window), float(read_s)
    c, msc = stick_holder(host, port)
    msc = msc["id"]
    unit, pipe_in, transfers = 65536, (2 << 8) | 0x81, 511
    bulk(c, msc, 1, 0x02, data=read_command(transfers * unit))
    first = seq = 2
    sent = got = 0

    def completion(r):
        nonlocal got
        check(r["status"] == 0 and len(r["data"]) == unit, "transfer %d: status %x, %d bytes"
              % (r["seq"], r["status"], len(r["data"])))
        check(r["seq"] == first + got, "seq %d, expected %d" % (r["seq"], first + got))
        got += 1

    t0 = time.monotonic()
    while sent < min(window, transfers):
        c.urb(msc, seq, FUNC_BULK, IN | SHORT_OK, pipe_in, unit)
        seq, sent = seq + 1, sent + 1
    while time.monotonic() < t0 + read_s - stop_s:
        completion(c.urb_reply())
        if sent < transfers and time.monotonic() < t0 + read_s - stop_s:
            c.urb(msc, seq, FUNC_BULK, IN | SHORT_OK, pipe_in, unit)
            seq, sent = seq + 1, sent + 1
    time.sleep(max(0.2, t0 + read_s - time.monotonic()))
    outstanding = sent - got
    letgo = struct.pack("<III", PKT_DISCONNECT, 12, msc)
    if retake:
        letgo += struct.pack("<III", PKT_CONNECT, 32, msc) + b"\0" * 20
    elif not stop_s:
        letgo += struct.pack("<III", PKT_CONNECT, 32, 0xFFFF) + b"\0" * 20  # a device that is not there
    c.send(letgo)
    t_letgo = time.monotonic()
    print("read %d transfers in %.1f s, let go with %d (%.1f MiB) asked for and not read%s"
          % (got, t_letgo - t0, outstanding, outstanding * unit / 2 ** 20, ", taking the stick again" if retake else ""),
          flush=True)

    if stop_s:
        time.sleep(NET_OUTPUT_GRACE_S + 3)
        closed, read = drain(c, DEADLINE)
        check(closed, "closed once it had read nothing for the grace time")
        check(read < outstanding * unit, "%d bytes came of %d" % (read, outstanding * unit))
        print("CLOSED: %d of its %d bytes came before the close" % (read, outstanding * unit), flush=True)
        return

    backlog_s = None
    while True:
        t, body = c.packet_skip_pings()
        if t == PKT_URB:
            dev_id, rseq, func, status, status2, flags, pipe, length = struct.unpack("<IIHIIIII", body[:30])
            completion(dict(seq=rseq, status=status, data=body[38:]))
            if got == sent:
                backlog_s = time.monotonic() - t_letgo
        elif t == PKT_CONNECT:
            did, status = struct.unpack("<II", body[:8])
            if retake:
                check(did == msc and status == 0, "the take again: device %x, status %d" % (did, status))
            else:
                check(did == 0xFFFF and status != 0, "a device that is not there: %x, status %d" % (did, status))
            break
        elif t != PKT_INFO:
            raise Fail("unexpected packet %d after the let-go" % t)
    answered_s = time.monotonic() - t_letgo
    check(got == sent, "every completion came before the reply: %d of %d" % (got, sent))
    if retake:
        r = get_descriptor(c, msc, seq, 1, 0, 18)
        check(r["status"] == 0 and len(r["data"]) == 18, "the stick serves the holder again")
    check(backlog_s > NET_OUTPUT_GRACE_S, "the backlog outlasts the grace time: %.1f s" % backlog_s)
    print("BACKLOG: %d completions (%.1f MiB) read in %.1f s after the let-go (%.0f bytes a second), the reply "
          "after %.1f s" % (outstanding, outstanding * unit / 2 ** 20, backlog_s, outstanding * unit / backlog_s,
                            answered_s), flush=True)


def sc_share_readers(host, port, mib="7", read_kib_s="256"):
    """Three peers each take the free stick in turn, ask it for `mib` MiB
    and let go with it unread (their shares together pass the client output
    limit): the first reads its backlog at `read_kib_s` KiB a second, the
    second reads nothing, the third lets go 3 s after the second. The one
    that does not read is closed, the first and the third stay. Prints the
    figures."""
    size, pace = int(mib) << 20, int(read_kib_s) << 10
    peers, stop = [], threading.Event()
    for i in range(3):
        if i == 2:
            time.sleep(3)
        c, _ = let_go_unread(host, port, "127.0.9.%d" % (50 + i), size, i)
        peers.append(c)
        if i == 0:
            reader = paced_reader(c, pace, stop)
    deadline = time.monotonic() + 2
    live = set()
    while time.monotonic() < deadline:
        live = {peer for peer, _ in server_connections(port)}
        if peers[1].sock.getsockname() not in live:
            break
        time.sleep(0.1)
    stop.set()
    reader.join(5)
    names = ["the reader", "the one that does not read", "the newcomer"]
    open_ = [c.sock.getsockname() in live for c in peers]
    print("share_readers: %s" % ", ".join("%s %s" % (n, "open" if o else "closed") for n, o in zip(names, open_)),
          flush=True)
    check(open_ == [True, False, True], "the one that does not read is closed, the others stay: %r" % open_)
    for c in peers:
        c.sock.close()


def peer_closed_keep(c):
    """True when the connection was reset (nothing is read)."""
    try:
        c.sock.send(struct.pack("<II", PKT_PING, 8))
        return False
    except OSError:
        return True


SCENARIOS = {name[3:]: fn for name, fn in globals().items() if name.startswith("sc_")}


def main():
    if len(sys.argv) < 4 or sys.argv[3] not in SCENARIOS:
        print(__doc__)
        print("scenarios:", " ".join(sorted(SCENARIOS)))
        return 2
    host, port, name = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    try:
        SCENARIOS[name](host, port, *sys.argv[4:])
    except (Fail, EOFError, OSError) as e:
        print("FAIL %s: %s" % (name, e))
        return 1
    print("PASS %s" % name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
