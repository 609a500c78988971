#!/usr/bin/env python3
"""Writes the S3 guest's initramfs: a newc cpio archive (uncompressed; the
kernel takes it so) holding Debian's static busybox as /bin/busybox and the
guest script as /init.

usage: make_initramfs.py BUSYBOX INIT_SCRIPT OUT
"""
import os
import sys


def entry(name, mode, data=b"", ino=1, rdev=(0, 0)):
    name_bytes = name.encode() + b"\0"
    fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(name_bytes), 0]
    header = b"070701" + b"".join(b"%08X" % f for f in fields)
    out = header + name_bytes
    out += b"\0" * (-len(out) % 4)
    out += data
    out += b"\0" * (-len(out) % 4)
    return out


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    busybox, init, out = sys.argv[1:]
    with open(busybox, "rb") as f:
        busybox_bytes = f.read()
    with open(init, "rb") as f:
        init_bytes = f.read()
    archive = b"".join([
        entry("bin", 0o040755, ino=1),
        entry("dev", 0o040755, ino=2),
        entry("dev/console", 0o020600, ino=3, rdev=(5, 1)),
        entry("bin/busybox", 0o100755, busybox_bytes, ino=4),
        entry("init", 0o100755, init_bytes, ino=5),
        entry("TRAILER!!!", 0, ino=0),
    ])
    tmp = out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(archive)
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
