#!/usr/bin/env python3
"""A file system that holds reads, for tests of work that waits on a file.

    stall_fs.py MOUNTPOINT SOURCE_DIR

Mounted at MOUNTPOINT through the kernel's FUSE device (the raw protocol,
no library; needs root), it serves the regular files of SOURCE_DIR with
their modes and owners, read-only. The first read of each open file is
held, as a slow or stalled file system would hold it, until the process
gets SIGUSR1, which answers every read held at that moment; later reads of
the same open file are answered at once. When the reader is killed, a held
read is given up (answered "interrupted"), unless the file's name starts
with "stuck": such a read keeps its reader inside the kernel until SIGUSR1.

Printed, one line each: "mounted", "held read of NAME pid=PID uid=UID"
(the reader's process id as this host sees it and its file-system user),
"interrupted read of NAME" (given up) or "interrupt ignored for NAME",
"released N".
"""
import ctypes
import errno
import os
import signal
import stat
import struct
import sys

LOOKUP, FORGET, GETATTR, OPEN, READ, RELEASE, FLUSH, INIT = 1, 2, 3, 14, 15, 18, 25, 26
INTERRUPT, BATCH_FORGET = 36, 42
FOPEN_DIRECT_IO = 1

IN_HEADER = struct.Struct("<IIQQIIIHH")  # len, opcode, unique, node, uid, gid, pid, extlen, pad
OUT_HEADER = struct.Struct("<IiQ")       # len, error, unique
ATTR = struct.Struct("<QQQQQQIIIIIIIIII")  # ino size blocks [amc]time [amc]timensec mode nlink uid gid rdev blksize flags


def main():
    mountpoint, source = sys.argv[1], sys.argv[2]
    names = sorted(n for n in os.listdir(source) if os.path.isfile(os.path.join(source, n)))
    node_of = {n: i + 2 for i, n in enumerate(names)}  # node 1 is the root
    fd = os.open("/dev/fuse", os.O_RDWR)
    libc = ctypes.CDLL(None, use_errno=True)
    options = "fd=%d,rootmode=40000,user_id=0,group_id=0,allow_other,default_permissions" % fd
    if libc.mount(b"stallfs", mountpoint.encode(), b"fuse", 0, options.encode()) != 0:
        print("mount failed: %s" % os.strerror(ctypes.get_errno()), flush=True)
        return 1
    print("mounted", flush=True)

    held = {}  # unique -> (node, size) of a held first read

    def reply(unique, error=0, data=b""):
        os.write(fd, OUT_HEADER.pack(OUT_HEADER.size + len(data), -error, unique) + data)

    def name_of(node):
        return names[node - 2]

    def answer_read(unique, node, offset, size):
        with open(os.path.join(source, name_of(node)), "rb") as f:
            f.seek(offset)
            reply(unique, 0, f.read(size))

    def release(*_):
        taken = list(held)
        for unique in taken:
            node, size = held.pop(unique)
            answer_read(unique, node, 0, size)
        print("released %d" % len(taken), flush=True)

    signal.signal(signal.SIGUSR1, release)

    def attr(node):
        if node == 1:
            st = os.stat(source)
            mode, size = stat.S_IFDIR | 0o755, 0
        else:
            st = os.stat(os.path.join(source, name_of(node)))
            mode, size = stat.S_IFREG | (st.st_mode & 0o7777), st.st_size
        return ATTR.pack(node, size, (size + 511) // 512, 0, 0, 0, 0, 0, 0, mode, 1, st.st_uid, st.st_gid, 0, 4096, 0)

    while True:
        try:
            request = os.read(fd, 1 << 18)
        except OSError as e:
            if e.errno == errno.ENODEV:  # unmounted
                return 0
            raise
        length, opcode, unique, node, uid, _gid, pid, _, _ = IN_HEADER.unpack_from(request)
        body = request[IN_HEADER.size:length]
        if opcode == INIT:
            readahead = struct.unpack_from("<III", body)[2]
            # major, minor, readahead, flags, background, congestion, max_write,
            # time granularity, max_pages, alignment, flags2, stack depth, unused
            reply(unique, 0, struct.pack("<IIIIHHIIHHII", 7, 31, readahead, 0, 16, 12, 65536, 1, 0, 0, 0, 0) +
                  bytes(24))
        elif opcode == LOOKUP:
            name = body.split(b"\0", 1)[0].decode(errors="replace")
            if node != 1 or name not in node_of:
                reply(unique, errno.ENOENT)
            else:
                child = node_of[name]
                reply(unique, 0, struct.pack("<QQQQII", child, 0, 0, 0, 0, 0) + attr(child))
        elif opcode == GETATTR:
            reply(unique, 0, struct.pack("<QII", 0, 0, 0) + attr(node))
        elif opcode == OPEN:
            reply(unique, 0, struct.pack("<QIi", 0, FOPEN_DIRECT_IO, 0))
        elif opcode == READ:
            _fh, offset, size = struct.unpack_from("<QQI", body)
            if offset == 0:
                held[unique] = (node, size)
                print("held read of %s pid=%d uid=%d" % (name_of(node), pid, uid), flush=True)
            else:
                answer_read(unique, node, offset, size)
        elif opcode == INTERRUPT:
            target = struct.unpack_from("<Q", body)[0]
            if target in held:
                name = name_of(held[target][0])
                if name.startswith("stuck"):
                    print("interrupt ignored for %s" % name, flush=True)
                else:
                    del held[target]
                    reply(target, errno.EINTR)
                    print("interrupted read of %s" % name, flush=True)
        elif opcode in (FORGET, BATCH_FORGET):
            pass
        elif opcode in (RELEASE, FLUSH):
            reply(unique)
        else:
            reply(unique, errno.ENOSYS)


if __name__ == "__main__":
    sys.exit(main())
