#!/usr/bin/env python3
"""Writes the ZIP fixtures no Debian archiver makes: LZMA members, hostile
names, bombs. Usage: mkzip.py KIND OUT [ARGS]."""
import struct
import sys
import zipfile
import zlib


def lzma(out, src):
    with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_LZMA) as z:
        z.write(src, "data.bin")
        z.writestr("small.txt", b"hello lzma\n" * 10)


def names(out):
    with zipfile.ZipFile(out, "w") as z:
        z.writestr("../x", b"outside?\n")
        z.writestr("/etc/passwd", b"not the real one\n")
        z.writestr("ok.txt", b"fine\n")


def zeros(out, size):
    # A deflated member of `size` zero bytes, written in pieces.
    with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        with z.open("zeros.bin", "w", force_zip64=True) as f:
            chunk = bytes(1 << 20)
            left = size
            while left:
                n = min(left, len(chunk))
                f.write(chunk[:n])
                left -= n


def overlap(out, count, size):
    # One deflated kernel under `count` directory entries.
    data = bytes(size)
    packed = zlib.compressobj(9, zlib.DEFLATED, -15)
    body = packed.compress(data) + packed.flush()
    crc = zlib.crc32(data)
    name = b"kernel"
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0x21, crc, len(body), size, len(name), 0) + name
    directory = b""
    for i in range(count):
        n = b"m%04d" % i
        directory += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0x21, crc, len(body), size,
                                 len(n), 0, 0, 0, 0, 0, 0) + n
    start = len(local) + len(body)
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(directory), start, 0)
    with open(out, "wb") as f:
        f.write(local + body + directory + end)


def nested(out, width, depth, payload):
    # `width` members per level, each a zip of the level below.
    inner = payload
    for level in range(depth):
        import io
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", compression=zipfile.ZIP_DEFLATED) as z:
            for i in range(width):
                z.writestr("l%d_%02d.zip" % (level, i) if level else "p%02d.bin" % i, inner)
        inner = buf.getvalue()
    with open(out, "wb") as f:
        f.write(inner)


kind, out = sys.argv[1], sys.argv[2]
if kind == "lzma":
    lzma(out, sys.argv[3])
elif kind == "names":
    names(out)
elif kind == "zeros":
    zeros(out, int(sys.argv[3]))
elif kind == "overlap":
    overlap(out, int(sys.argv[3]), int(sys.argv[4]))
elif kind == "nested":
    nested(out, int(sys.argv[3]), int(sys.argv[4]), sys.argv[5].encode())
else:
    sys.exit("unknown kind " + kind)
