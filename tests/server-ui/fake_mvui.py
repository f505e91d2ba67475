"""What the scripted stand-ins for the server daemon's control socket share:
the records they answer with and the socket itself. A stand-in gives
serve_forever() its answer(cmd, payload); numbers in host order, as on the
real socket."""
import socket
import struct

MAGIC, VERSION = 0x7A716A6E, 5
OK, FAILED, NOT_FOUND, EXISTS, FORBIDDEN = 0, 1, 2, 3, 4
# The reason byte of a refused import or export: the file, not the user.
FORBIDDEN_FILE = 1


def str8(b):
    return bytes([len(b)]) + b


def u32(v):
    return struct.pack("=I", v)


def devinfo(vid, pid, bus, ports, serial, product, entries, bcd=0x0100, oserial=b"", oname=b""):
    ports = list(ports) + [0] * (7 - len(ports))
    d = struct.pack("=HHHB", vid, pid, bcd, bus) + bytes(ports)
    d += str8(serial) + str8(product) + str8(oserial) + str8(oname)
    d += bytes([len(entries)]) + b"".join(bytes(e) for e in entries)
    return d


def recv_exact(c, n):
    b = b""
    while len(b) < n:
        chunk = c.recv(n - len(b))
        if not chunk:
            return None
        b += chunk
    return b


def serve(c, answer):
    c.sendall(struct.pack("=II", MAGIC, VERSION))
    while True:
        h = recv_exact(c, 12)
        if h is None:
            return
        cmd, tag, size = struct.unpack("=III", h)
        payload = recv_exact(c, size) if size else b""
        if payload is None:
            return
        a = answer(cmd, payload)
        if a is None:
            return
        status, data, notes, close = (tuple(a) + ([], False))[:4]
        c.sendall(struct.pack("=III", 0, tag, 1 + len(data)) + bytes([status]) + data)
        c.sendall(b"".join(struct.pack("=III", k, 0, len(p)) + p for k, p in notes))
        if close:
            return


def serve_forever(answer):
    """Holds the abstract name "mvtessarui", prints "listening" and serves
    one connection after the other. answer(cmd, payload) gives None to close
    the connection without a reply, or (status, data[, notifications to send
    after it[, True to close the connection then]])."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(b"\0mvtessarui")
    s.listen(8)
    print("listening", flush=True)
    while True:
        c, _ = s.accept()
        try:
            serve(c, answer)
        except OSError:
            pass
        c.close()
