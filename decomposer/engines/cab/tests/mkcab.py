#!/usr/bin/env python3
"""Hand-made cabinet files for the engine's tests.

mkcab.py OUT [--files N] [--size BYTES] [--reserve R] [--type T] [--mszip] [--flags F]
  one folder holding BYTES of zeros (stored, or MSZIP with --mszip), and N
  files that all claim that whole range; R bytes of header reserve; T the
  folder's compression type word; F the header flags (1 previous, 2 next).
"""
import argparse
import struct
import zlib


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("--files", type=int, default=1)
    p.add_argument("--size", type=int, default=1000)
    p.add_argument("--reserve", type=int, default=-1)
    p.add_argument("--type", type=int, default=-1)
    p.add_argument("--mszip", action="store_true")
    p.add_argument("--flags", type=int, default=0)
    a = p.parse_args()

    blocks = []
    left = a.size
    while left > 0:
        n = min(left, 32768)
        raw = b"\0" * n
        if a.mszip:
            c = zlib.compressobj(9, zlib.DEFLATED, -15)
            data = b"CK" + c.compress(raw) + c.flush()
        else:
            data = raw
        blocks.append(struct.pack("<IHH", 0, len(data), n) + data)
        left -= n
    comp = a.type if a.type >= 0 else (1 if a.mszip else 0)
    flags = a.flags | (4 if a.reserve >= 0 else 0)
    header_len = 36 + (4 + a.reserve if a.reserve >= 0 else 0)
    if a.flags & 1:
        header_len += 4  # empty previous cabinet and disk names
    if a.flags & 2:
        header_len += 4
    folder_len = 8
    files = b""
    for i in range(a.files):
        files += struct.pack("<IIHHHH", a.size, 0, 0, 0x5021, 0, 0x20) + b"f%04d.bin\0" % i
    coff_files = header_len + folder_len
    data_start = coff_files + len(files)
    body = b"".join(blocks)
    total = data_start + len(body)
    out = b"MSCF" + struct.pack("<IIIIIBBHHHHH", 0, total, 0, coff_files, 0, 3, 1, 1, a.files, flags, 0x1234, 0)
    if a.reserve >= 0:
        out += struct.pack("<HBB", a.reserve, 0, 0) + b"\0" * a.reserve
    if a.flags & 1:
        out += b"p\0p\0"
    if a.flags & 2:
        out += b"n\0n\0"
    out += struct.pack("<IHH", data_start, len(blocks), comp)
    out += files + body
    with open(a.out, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
