#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Extracts the kernel's ELF image (vmlinux) from an x86 bzImage.

    vmlinux.py BZIMAGE OUTPUT

The bzImage carries the kernel compressed (xz, gzip, or zstd as 6.12 has it,
unpacked by the zstd program):
each place where a compressed stream's magic appears is tried until one
unpacks to an ELF file, as the kernel's own extract-vmlinux does. qemu boots
the ELF image directly through its PVH entry, without the firmware.
"""
import gzip
import lzma
import subprocess
import sys
import zlib


def unzstd(data):
    # Data after the frame makes zstd fail once the frame is written out.
    return subprocess.run(["zstd", "-dcq"], input=data, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, check=False).stdout


FORMATS = (
    (b"\xfd7zXZ\x00", lambda data: lzma.LZMADecompressor().decompress(data)),
    (b"\x1f\x8b\x08", lambda data: zlib.decompressobj(16 + zlib.MAX_WBITS).decompress(data)),
    (b"\x28\xb5\x2f\xfd", unzstd),
)


def main():
    image, output = sys.argv[1], sys.argv[2]
    with open(image, "rb") as source:
        data = source.read()
    for magic, unpack in FORMATS:
        at = data.find(magic)
        while at >= 0:
            try:
                elf = unpack(data[at:])
            except (lzma.LZMAError, zlib.error, gzip.BadGzipFile, EOFError):
                elf = b""
            if elf.startswith(b"\x7fELF"):
                with open(output, "wb") as out:
                    out.write(elf)
                return
            at = data.find(magic, at + 1)
    sys.exit(f"vmlinux.py: no compressed ELF image found in {image}")


if __name__ == "__main__":
    main()
