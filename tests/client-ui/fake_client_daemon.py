#!/usr/bin/python3
"""A scripted stand-in for the client daemon's control socket
"/tmp/mvsrv.sock" (run it inside a test host: its /tmp is private), for
client-cli's outcomes: every reply status, the state changes and the
verdict that follow a connect, a callback request, and replies that break the protocol (per host
name of server getid). Prints "listening" once the socket is bound; serves
one connection after the other and logs what the front end asked for
("log: ..." lines). Numbers in host order, as on the real socket.

--bad-hello: greets with a wrong version.
--vanish: device 0x14 is gone by the time its information is asked for."""
import os
import socket
import struct
import sys

PATH = "/tmp/mvsrv.sock"
MAGIC, VERSION = 0x7A716B77, 10
OK, FAILED, ALREADY, BUSY, NOT_FOUND, NOT_CONNECTED, AUTH = 0, 1, 2, 3, 4, 6, 11


def log(text):
    print("log: " + text, flush=True)


def str8(b):
    return bytes([len(b)]) + b


def devinfo(vid, pid, rev, loc, holder, flags, serial, name, classes, status):
    loc = bytes(loc) + bytes(8 - len(loc))
    d = struct.pack("=HHH", vid, pid, rev) + loc + bytes(holder) + struct.pack("=I", flags)
    d += str8(serial) + str8(name) + bytes([len(classes)])
    d += b"".join(bytes(c) for c in classes) + bytes([status])
    return d


NOBODY = [255, 255, 255, 255]
SERVERS = {
    1: dict(host=b"10.0.0.1", port=33000, auto=0, pw=2, iso=50, state=4, error=0, cb=0, devices={
        0x12: devinfo(0x1209, 0x0d01, 0x0100, [1, 2], NOBODY, 0, b"S1", b"Emulated Disk", [(8, 6, 0x50)], 0),
        0x13: devinfo(0x1209, 0x0d01, 0x0200, [1, 3], [10, 213, 0, 9], 1, b"S2", b"Emulated Disk", [(8, 6, 0x50)], 2),
        0x14: devinfo(0x1209, 0x0d05, 0x0100, [1, 4, 1], NOBODY, 2, b"", b"Loop", [(255, 0, 0)], 0),
        0x15: devinfo(0x1209, 0x0d02, 0x0100, [2, 1], NOBODY, 0, b"K1", b"Keyboard", [(3, 1, 1)], 1),
    }),
    2: dict(host=b"dead", port=4000, auto=1, pw=2, iso=50, state=3, error=6, cb=0, devices={}),
}
DISCOVERED = {3: (b"10.0.0.7", 33000, 0)}


def frame(kind, tag, payload):
    return struct.pack("=III", kind, tag, len(payload)) + payload


def reply(tag, status, body=b""):
    return frame(0, tag, bytes([status]) + body)


def u32(v):
    return struct.pack("=I", v)


def file_outcome(reason, left_out, listed):
    out = struct.pack("=H", len(reason)) + reason + struct.pack("=IH", left_out, len(listed))
    return out + b"".join(struct.pack("=H", len(t)) + t for t in listed)


def server_state_note(sid, state, error=0):
    return frame(4, 0, u32(sid) + bytes([state, error]))


def device_note(sid, did, state, error, status):
    return frame(5, 0, u32(sid) + u32(did) + bytes([state, error, status]))


def verdict(sid, did, tag, state, error):
    """The verdict on the connect request `tag`, to its front end alone."""
    return frame(14, 0, u32(sid) + u32(did) + u32(tag) + bytes([state, error]))


def props(s):
    return (str8(s["host"]) + struct.pack("=H", s["port"]) + bytes([s["auto"], s["pw"], 0]) +
            struct.pack("=I", s["iso"]))


def parse_props(p):
    hl = p[0]
    host = p[1:1 + hl]
    port, auto, pwf, pl = struct.unpack_from("=HBBB", p, 1 + hl)
    pw = p[6 + hl:6 + hl + pl]
    iso = struct.unpack_from("=I", p, 6 + hl + pl)[0]
    return host, port, auto, pwf, pw, iso


def answer(cmd, tag, p):
    """The bytes to write, or None to close the connection."""
    sid = struct.unpack_from("=I", p)[0] if len(p) >= 4 else 0
    s = SERVERS.get(sid)
    if cmd == 0:
        out = reply(tag, OK)
        if p[0]:
            # Calling servers ask as soon as somebody listens.
            out += frame(7, 0, u32(6) + str8(b"caller.example") + struct.pack("=H", 510) +
                         "hello".encode("utf-16-le").ljust(510, b"\0"))
        return out
    if cmd == 1:
        return reply(tag, OK, b"".join(u32(i) + bytes([v["cb"]]) for i, v in SERVERS.items()))
    if cmd == 2:
        host = p[1:1 + p[0]]
        port = struct.unpack_from("=H", p, 1 + p[0])[0]
        if host == b"short":
            return reply(tag, OK, b"\1\2\3")
        if host == b"empty":
            return frame(0, tag, b"")
        if host == b"wrongtag":
            return reply(tag + 1000, OK, u32(1))
        if host == b"huge":
            return struct.pack("=III", 0, tag, 0x6400001)
        if host == b"close":
            return None
        if host == b"failing":
            return reply(tag, FAILED)
        for i, v in SERVERS.items():
            if v["host"].lower() == host.lower() and v["port"] == port:
                return reply(tag, OK, u32(i))
        return reply(tag, NOT_FOUND)
    if cmd == 3:
        host, port, auto, pwf, pw, iso = parse_props(p)
        log("add host=%s port=%d auto=%d pwflag=%d pw=%s iso=%d" % (host.decode(), port, auto, pwf, pw.decode(), iso))
        if host == b"taken":
            return reply(tag, ALREADY)
        if host == b"refused":
            return reply(tag, FAILED)
        if host == b"noright":
            return reply(tag, AUTH)
        SERVERS[5] = dict(host=host, port=port, auto=auto, pw=2 if pwf else 0, iso=iso or 50, state=0, error=0,
                          cb=0, devices={})
        return reply(tag, OK, u32(5))
    if cmd == 4:
        log("remove %d force=%d" % (sid, p[4]))
        if not s:
            return reply(tag, NOT_FOUND)
        if sid == 1 and not p[4]:
            return reply(tag, BUSY)
        del SERVERS[sid]
        return reply(tag, OK)
    if cmd == 5:
        if not s:
            return reply(tag, NOT_FOUND)
        if s["state"] == 4:
            return reply(tag, ALREADY)
        out = reply(tag, OK)
        if sid == 2:
            # Connecting, then the server is down.
            s["state"], s["error"] = 1, 0
            out += server_state_note(sid, 1)
            s["final"] = (3, 6)
        else:
            s["state"] = 1
            out += server_state_note(sid, 1)
            s["final"] = (4, 0)
        return out
    if cmd == 6:
        log("disconnect %d force=%d" % (sid, p[4]))
        if not s:
            return reply(tag, NOT_FOUND)
        if s["state"] != 4:
            return reply(tag, ALREADY)
        if not p[4]:
            return reply(tag, BUSY)
        return reply(tag, OK)
    if cmd == 7:
        return reply(tag, OK, props(s)) if s else reply(tag, NOT_FOUND)
    if cmd == 8:
        if not s:
            return reply(tag, NOT_FOUND)
        host, port, auto, pwf, pw, iso = parse_props(p[5:])
        log("set %d force=%d host=%s port=%d auto=%d pwflag=%d pw=%s iso=%d" %
            (sid, p[4], host.decode(), port, auto, pwf, pw.decode(), iso))
        if s["state"] == 4 and not p[4]:
            return reply(tag, BUSY)
        return reply(tag, OK)
    if cmd == 9:
        if not s:
            return reply(tag, NOT_FOUND)
        out = reply(tag, OK, bytes([s["state"], s["error"]]))
        if s.get("final") and s["state"] == 1:
            # The next step of the connection.
            s["state"], s["error"] = s.pop("final")
            out += server_state_note(sid, s["state"], s["error"])
        return out
    if cmd == 10:
        if not s:
            return reply(tag, NOT_FOUND)
        return reply(tag, OK, b"".join(u32(d) for d in s["devices"]))
    if cmd == 11:
        did = struct.unpack_from("=I", p, 4)[0]
        if not s or did not in s["devices"] or (did == 0x14 and "--vanish" in sys.argv):
            return reply(tag, NOT_FOUND)
        return reply(tag, OK, s["devices"][did])
    if cmd in (12, 13):
        did = struct.unpack_from("=I", p, 4)[0]
        pw = p[8:].split(b"\0")[0] if len(p) > 8 else None
        log("%s %d %x pw=%s" % ("connect" if cmd == 12 else "disconnect", sid, did,
                                 "none" if pw is None else pw.decode()))
        if not s or did not in s["devices"]:
            return reply(tag, NOT_FOUND)
        if sid == 2:
            return reply(tag, NOT_CONNECTED)
        if cmd == 12:
            if did == 0x13:
                return reply(tag, BUSY)
            if did == 0x15:
                return reply(tag, ALREADY)
            if did == 0x14:
                if pw is None:
                    return reply(tag, AUTH)
                if pw == b"replaced":
                    return reply(tag, OK) + verdict(sid, did, tag, 1, 13)
                if pw == b"crowded":
                    return reply(tag, OK) + verdict(sid, did, tag, 3, 14)
                if pw == b"late":
                    # Waited while another user's request connected it.
                    return reply(tag, OK) + device_note(sid, did, 4, 0, 1) + verdict(sid, did, tag, 4, 15)
                if pw == b"replugged":
                    return reply(tag, OK) + verdict(sid, did, tag, 5, 16)
                if pw == b"others":
                    # Another user's request is refused first (seen by all
                    # as a state change, its verdict not this one's), then
                    # this one connects.
                    return (reply(tag, OK) + device_note(sid, did, 1, 0, 4) + device_note(sid, did, 3, 11, 0) +
                            verdict(sid, did, tag + 1000, 3, 11) + device_note(sid, did, 4, 0, 1) +
                            verdict(sid, did, tag, 4, 0))
                if pw != b"good":
                    return (reply(tag, OK) + device_note(sid, did, 1, 0, 4) + device_note(sid, did, 0, 0, 0) +
                            verdict(sid, did, tag, 3, 11))
            return (reply(tag, OK) + device_note(sid, did, 1, 0, 4) + device_note(sid, did, 4, 0, 1) +
                    verdict(sid, did, tag, 4, 0))
        if did == 0x15:
            return reply(tag, OK) + frame(6, 0, u32(sid) + u32(did))
        if did == 0x12:
            return reply(tag, ALREADY)
        return reply(tag, OK) + device_note(sid, did, 0, 0, 0)
    if cmd == 14:
        log("allow %d %d" % (sid, p[4]))
        return reply(tag, OK)
    if cmd in (16, 17):
        path = p[2:2 + struct.unpack_from("=H", p)[0]].decode()
        log("%s %s" % ("import" if cmd == 16 else "export", path))
        if path.endswith("/missing"):
            return reply(tag, NOT_FOUND)
        if path.endswith("/noperm"):
            return reply(tag, AUTH)
        if path.endswith("/fail"):
            return reply(tag, FAILED)
        # The outcome after the status: u16 reason length, reason, u32 left
        # out in all, u16 n, n times u16 length and text (texts come escaped).
        if path.endswith("/why"):
            return reply(tag, FAILED, file_outcome(b"line 2: unknown section: a\\x1bb", 0, []))
        if path.endswith("/partial"):
            return reply(tag, OK, file_outcome(b"", 40, [b"first entry: why", b"second entry: why"]))
        if path.endswith("/oneleft"):
            return reply(tag, OK, file_outcome(b"", 1, [b"the entry: why"]))
        return reply(tag, OK)
    if cmd == 18:
        return reply(tag, OK, b"".join(u32(i) for i in DISCOVERED))
    if cmd == 19:
        d = DISCOVERED.get(sid)
        return reply(tag, OK, str8(d[0]) + struct.pack("=HB", d[1], d[2])) if d else reply(tag, NOT_FOUND)
    if cmd in (20, 21):
        log("port %s %d %s" % ("connect" if cmd == 20 else "disconnect", sid, "-".join(str(b) for b in p[4:12])))
        if not s:
            return reply(tag, NOT_FOUND)
        if sid == 2:
            return reply(tag, NOT_CONNECTED)
        return reply(tag, OK)
    if cmd == 22:
        t, i = struct.unpack("=II", p)
        log("ping %d %d" % (t, i))
        return reply(tag, FAILED if t == 0 or i >= t else OK)
    if cmd == 23:
        addr, port, confirm, pwf, pl = struct.unpack_from("=IHBBB", p)
        log("callback enable addr=%08x port=%d confirm=%d pwflag=%d pw=%s" %
            (addr, port, confirm, pwf, p[9:9 + pl].decode()))
        return reply(tag, OK)
    if cmd == 24:
        log("callback disable")
        return reply(tag, OK)
    return None


def serve(conn, hello):
    conn.sendall(hello)
    buf = b""
    while True:
        data = conn.recv(65536)
        if not data:
            return
        buf += data
        while len(buf) >= 12:
            cmd, tag, size = struct.unpack_from("=III", buf)
            if len(buf) < 12 + size:
                break
            p, buf = buf[12:12 + size], buf[12 + size:]
            out = answer(cmd, tag, p)
            if out is None:
                return
            conn.sendall(out)


def main():
    hello = struct.pack("=II", MAGIC, VERSION + (1 if "--bad-hello" in sys.argv else 0))
    try:
        os.unlink(PATH)
    except FileNotFoundError:
        pass
    ls = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    ls.bind(PATH)
    os.chmod(PATH, 0o666)
    ls.listen(4)
    print("listening", flush=True)
    while True:
        conn, _ = ls.accept()
        try:
            serve(conn, hello)
        except (BrokenPipeError, ConnectionResetError):
            pass
        conn.close()


main()
