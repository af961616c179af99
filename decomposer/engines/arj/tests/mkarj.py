#!/usr/bin/env python3
"""Hand-made ARJ archives for the engine's tests.

mkarj.py pretable20 OUT    a method-1 item whose first block's pre-table has 20 entries,
                           then a stored item "after"
mkarj.py before OUT        a method-1 item whose first symbol is a match before the start
mkarj.py header2601 OUT    a stored item "first", then a header of 2601 bytes, then "hidden"
mkarj.py prefix OUT N ARJ  ARJ behind N bytes of a stub (a DOS header whose page counts
                           give an image of N bytes, then zeros)
"""
import struct
import sys
import zlib


def header(name, method=0, ftype=0, packed=0, size=0, crc=0, flags=0):
    basic = struct.pack("<BBBBBBBBIIIIHHH", 30, 11, 1, 2, flags, method, ftype, 0, 0x5A2B3C4D, packed, size, crc,
                        0, 0o644, 0)
    basic += name + b"\0" + b"\0"
    return b"\x60\xea" + struct.pack("<H", len(basic)) + basic + struct.pack("<I", zlib.crc32(basic)) + b"\0\0"


def bits_to_bytes(bits):
    bits += "0" * (-len(bits) % 8) + "0" * 32
    return bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))


def archive(items):
    out = header(b"test.arj", ftype=2)
    for name, method, data, size in items:
        out += header(name, method=method, packed=len(data), size=size) + data
    return out + b"\x60\xea\0\0"


def main():
    kind, out = sys.argv[1], sys.argv[2]
    if kind == "pretable20":
        data = bits_to_bytes("0000000000000001" + "10100")
        body = archive([(b"bad.bin", 1, data, 100), (b"after", 0, b"after\n", 6)])
    elif kind == "before":
        data = bits_to_bytes("0000000000000001" + "00000" + "00000" + "000000000" + "100000000" + "00000" + "00101" +
                             "0000")
        body = archive([(b"bad.bin", 1, data, 100)])
    elif kind == "header2601":
        first = header(b"first", packed=6, size=6, crc=zlib.crc32(b"first\n")) + b"first\n"
        basic = b"\0" * 2601
        big = b"\x60\xea" + struct.pack("<H", 2601) + basic + struct.pack("<I", zlib.crc32(basic)) + b"\0\0"
        hidden = header(b"hidden", packed=7, size=7, crc=zlib.crc32(b"hidden\n")) + b"hidden\n"
        body = header(b"test.arj", ftype=2) + first + big + hidden + b"\x60\xea\0\0"
    elif kind == "prefix":
        stub = bytearray(int(sys.argv[3]))
        stub[0:2] = b"MZ"
        last = len(stub) % 512
        struct.pack_into("<HH", stub, 2, last, len(stub) // 512 + (1 if last else 0))
        body = bytes(stub) + open(sys.argv[4], "rb").read()
    else:
        sys.exit("unknown kind " + kind)
    with open(out, "wb") as f:
        f.write(body)


if __name__ == "__main__":
    main()
