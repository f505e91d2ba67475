#!/usr/bin/python3
"""A scripted stand-in for the server daemon's control socket, for
server-gui: a device held by a client, a device that vanishes while the list
is gathered, and the refusals and odd notifications the real daemon gives
only in situations a test cannot set up. Prints "listening" once the
abstract name "mvtessarui" is held and serves connections one after the
other; every connection stays open until the window closes it.

- share (any device): "not found", as for a device unplugged meanwhile;
- unshare: "failed";
- removing a callback connection: accepted, then the daemon announces
  device 1 a second time (it is listed already);
- export: refused, the file being beyond the user's own rights.
Numbers in host order, as on the real socket."""
import struct

from fake_mvui import FAILED, FORBIDDEN, FORBIDDEN_FILE, NOT_FOUND, OK, devinfo, serve_forever, str8, u32


DEVICES = {
    1: devinfo(0x1209, 0x0d01, 1, [2], b"S1", b"Backup Disk", [(255, 0, 0, 0), (0, 8, 6, 0x50)]),
    3: devinfo(0x1209, 0x0d02, 1, [1, 4], b"K3", b"Office Keyboard", [(255, 0, 0, 0), (0, 3, 1, 1)]),
}
# Device 1 is held by the client 10.1.2.3.
STATES = {1: bytes([2, 255, 10, 1, 2, 3]), 3: bytes([0, 255, 255, 255, 255, 255])}
CALLBACKS = {5: (b"client-a", 33001, b"")}


def answer(cmd, payload):
    """(status, data, notifications to send after it)."""
    idv = struct.unpack_from("=I", payload)[0] if len(payload) >= 4 else 0
    if cmd == 0:
        return OK, b"", []
    if cmd == 1:
        ids = [1, 2, 3]  # 2 vanishes before its information is read
        return OK, u32(len(ids)) + b"".join(u32(i) for i in ids), []
    if cmd == 2:
        return (OK, DEVICES[idv], []) if idv in DEVICES else (NOT_FOUND, b"", [])
    if cmd == 3:
        return (OK, STATES[idv], []) if idv in STATES else (NOT_FOUND, b"", [])
    if cmd == 4:
        return NOT_FOUND, b"", []
    if cmd == 5:
        return FAILED, b"", []
    if cmd == 7:
        return FORBIDDEN, bytes([FORBIDDEN_FILE]), []
    if cmd == 10:
        return OK, b"", [(5, u32(idv)), (1, u32(1))]
    if cmd == 11:
        ids = list(CALLBACKS)
        return OK, u32(len(ids)) + b"".join(u32(i) for i in ids), []
    if cmd == 12:
        if idv not in CALLBACKS:
            return NOT_FOUND, b"", []
        h, p, pw = CALLBACKS[idv]
        return OK, str8(h) + struct.pack("=H", p) + str8(pw), []
    if cmd == 13:
        return (OK, bytes([1]), []) if idv in CALLBACKS else (NOT_FOUND, b"", [])
    return FAILED, b"", []


serve_forever(answer)
