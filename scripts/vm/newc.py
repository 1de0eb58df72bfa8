#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes an initramfs (a cpio archive of the "newc" kind) to standard output.

Reads one entry a line from standard input, in the kernel's gen_init_cpio form:

    dir   PATH MODE
    file  PATH MODE SOURCE
    slink PATH TARGET
    nod   PATH MODE c|b MAJOR MINOR

Every entry belongs to root, so no privilege is needed to make device nodes.
"""
import stat
import sys


def header(out, ino, mode, size, name, rdev=(0, 0)):
    encoded = name.encode() + b"\0"
    fields = (ino, mode, 0, 0, 1, 0, size, 0, 0, rdev[0], rdev[1], len(encoded), 0)
    out.write(b"070701" + b"".join(b"%08x" % f for f in fields) + encoded)
    out.write(b"\0" * (-(110 + len(encoded)) % 4))


def main():
    out = sys.stdout.buffer
    ino = 1
    for line in sys.stdin:
        words = line.split()
        if not words or words[0].startswith("#"):
            continue
        kind, path = words[0], words[1].lstrip("/")
        data = b""
        rdev = (0, 0)
        if kind == "dir":
            mode = stat.S_IFDIR | int(words[2], 8)
        elif kind == "file":
            mode = stat.S_IFREG | int(words[2], 8)
            with open(words[3], "rb") as source:
                data = source.read()
        elif kind == "slink":
            mode = stat.S_IFLNK | 0o777
            data = words[2].encode()
        elif kind == "nod":
            mode = (stat.S_IFCHR if words[3] == "c" else stat.S_IFBLK) | int(words[2], 8)
            rdev = (int(words[4]), int(words[5]))
        else:
            sys.exit(f"newc.py: unknown entry kind {kind!r}")
        header(out, ino, mode, len(data), path, rdev)
        out.write(data + b"\0" * (-len(data) % 4))
        ino += 1
    header(out, ino, 0, 0, "TRAILER!!!")


if __name__ == "__main__":
    main()
