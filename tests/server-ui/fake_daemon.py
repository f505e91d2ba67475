#!/usr/bin/python3
"""A scripted stand-in for the server daemon's control socket, for
server-cli's output: devices held by a client, devices that vanish while
the list is gathered, callback connections, and statuses the real daemon
gives only in situations a test cannot set up. Prints "listening" once the
abstract name "mvtessarui" is held; serves one connection after the other.
Numbers in host order, as on the real socket."""
import struct

from fake_mvui import EXISTS, FAILED, NOT_FOUND, OK, devinfo, serve_forever, str8, u32

DEVICES = {
    1: devinfo(0x1209, 0x0d01, 1, [2], b"S1", b"Disk", [(255, 0, 0, 0), (0, 8, 6, 0x50)], oname=b"Backup disk"),
    3: devinfo(0x1209, 0x0d02, 1, [1, 4, 2], b"", b"Keyboard", [(255, 0, 0, 0), (0, 3, 1, 1), (1, 3, 0, 0)]),
}
STATES = {1: bytes([2, 255, 10, 1, 2, 3]), 3: bytes([1, 255, 255, 255, 255, 255])}
CALLBACKS = {5: (b"client-a", 33001, b"pw"), 6: (b"10.0.0.9", 4000, b"")}
CB_STATE = {5: 1, 6: 0}


def answer(cmd, payload):
    """(status, data), or None to close the connection without a reply."""
    idv = struct.unpack_from("=I", payload)[0] if len(payload) >= 4 else 0
    if cmd == 0 and payload[0]:
        # Notifications for wait, then the daemon goes away.
        notes = [
            (3, u32(1) + bytes([2, 255, 10, 1, 2, 3])),
            (3, u32(3) + bytes([1, 2, 255, 255, 255, 255])),
            (4, u32(5)),
        ]
        return OK, b"", notes, True
    if cmd == 0:
        return OK, b""
    if cmd == 1:
        ids = [1, 2, 3]  # 2 vanishes before its information is read
        return OK, u32(len(ids)) + b"".join(u32(i) for i in ids)
    if cmd == 2:
        return (OK, DEVICES[idv]) if idv in DEVICES else (NOT_FOUND, b"")
    if cmd == 3:
        return (OK, STATES[idv]) if idv in STATES else (NOT_FOUND, b"")
    if cmd == 4:
        return 9, b""
    if cmd == 5:
        return None
    if cmd == 6:
        return FAILED, b""
    if cmd == 7:
        return NOT_FOUND, b""
    if cmd == 8:
        hl = payload[0]
        host = payload[1:1 + hl]
        port = struct.unpack_from("=H", payload, 1 + hl)[0]
        pl = payload[3 + hl]
        pw = payload[4 + hl:4 + hl + pl]
        if host == b"dup":
            return EXISTS, b""
        return (OK, u32(9)) if (host, port, pw) == (b"newhost", 4000, b"pw") else (FAILED, b"")
    if cmd == 9:
        host = payload[1:1 + payload[0]]
        for k, v in CALLBACKS.items():
            if v[0] == host:
                return OK, u32(k)
        return NOT_FOUND, b""
    if cmd == 10:
        return (OK, b"") if idv == 5 else (NOT_FOUND, b"")
    if cmd == 11:
        ids = [5, 6, 7]  # 7 vanishes before its properties are read
        return OK, u32(len(ids)) + b"".join(u32(i) for i in ids)
    if cmd == 12:
        if idv not in CALLBACKS:
            return NOT_FOUND, b""
        h, p, pw = CALLBACKS[idv]
        return OK, str8(h) + struct.pack("=H", p) + str8(pw)
    if cmd == 13:
        return (OK, bytes([CB_STATE[idv]])) if idv in CB_STATE else (NOT_FOUND, b"")
    return FAILED, b""


serve_forever(answer)
