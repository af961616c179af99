#!/usr/bin/env python3
"""Hand-made tar archives for the engine's tests.

mktar.py base256 OUT [SIZE] a member "big256" whose size is base-256 (SIZE, default
                           5 with its 5 bytes of data), then "next"
mktar.py negative OUT      "first", a member with a negative base-256 size, then "after"
mktar.py size OUT FIELD    a member whose size field is FIELD (octal text), 2 KB in all
mktar.py names OUT         members named ../../x and /etc/passwd
mktar.py gnusparse OUT     a GNU sparse member "s" of six 100-byte segments (its map
                           continued in a block of its own), then "after"
mktar.py paxsparse OUT     the same as a pax sparse member of format 1.0, then "after"
"""
import struct
import sys


def header(name, size_field, typeflag=b"0", fill=None):
    h = bytearray(512)
    h[0:len(name)] = name
    h[100:108] = b"0000644\0"
    h[108:116] = b"0000000\0"
    h[116:124] = b"0000000\0"
    h[124:136] = size_field
    h[136:148] = b"14000000000\0"
    h[148:156] = b" " * 8
    h[156:157] = typeflag
    h[257:263] = b"ustar\0"
    h[263:265] = b"00"
    if fill:
        fill(h)
    h[148:156] = b"%06o\0 " % sum(h)
    return bytes(h)


def octal(n):
    return b"%011o\0" % n


def member(name, data):
    pad = (512 - len(data) % 512) % 512
    return header(name, octal(len(data))) + data + b"\0" * pad


SEGMENTS = [(i * 4096 + 512, bytes([65 + i]) * 100) for i in range(6)]
REAL_SIZE = 6 * 4096


def padded(data):
    return data + b"\0" * ((512 - len(data) % 512) % 512)


def gnusparse():
    def fill(h):
        h[257:265] = b"ustar  \0"
        for i, (offset, data) in enumerate(SEGMENTS[:4]):
            h[386 + 24 * i:386 + 24 * i + 24] = b"%011o\0%011o\0" % (offset, len(data))
        h[482] = 1
        h[483:495] = octal(REAL_SIZE)
    stored = b"".join(d for _, d in SEGMENTS)
    extension = bytearray(512)
    for i, (offset, data) in enumerate(SEGMENTS[4:]):
        extension[24 * i:24 * i + 24] = b"%011o\0%011o\0" % (offset, len(data))
    return header(b"s", octal(len(stored)), b"S", fill) + bytes(extension) + padded(stored)


def paxsparse():
    records = b""
    for key, value in ((b"GNU.sparse.major", b"1"), (b"GNU.sparse.minor", b"0"), (b"GNU.sparse.name", b"s"),
                       (b"GNU.sparse.realsize", b"%d" % REAL_SIZE)):
        body = b" " + key + b"=" + value + b"\n"
        n = len(body) + 1
        while len(b"%d" % n) + len(body) > n:
            n += 1
        records += b"%d" % n + body
    text = b"%d\n" % len(SEGMENTS) + b"".join(b"%d\n%d\n" % (o, len(d)) for o, d in SEGMENTS)
    stored = padded(text) + b"".join(d for _, d in SEGMENTS)
    return (header(b"./PaxHeaders/s", octal(len(records)), b"x") + padded(records) +
            header(b"./GNUSparseFile.0/s", octal(len(stored))) + padded(stored))


def main():
    kind, out = sys.argv[1], sys.argv[2]
    end = b"\0" * 1024
    if kind == "base256":
        size = int(sys.argv[3]) if len(sys.argv) > 3 else 5
        field = bytes([0x80]) + struct.pack(">Q", size).rjust(11, b"\0")
        body = header(b"big256", field) + b"hello" + b"\0" * 507 + member(b"next", b"world\n") + end
    elif kind == "negative":
        field = b"\xff" * 12
        body = member(b"first", b"one\n") + header(b"neg", field) + member(b"after", b"hidden\n") + end
    elif kind == "size":
        field = sys.argv[3].encode().rjust(11, b"0") + b"\0"
        body = header(b"huge", field) + b"x" * 512 + end
        body = body[:2048]
    elif kind == "gnusparse":
        body = gnusparse() + member(b"after", b"after\n") + end
    elif kind == "paxsparse":
        body = paxsparse() + member(b"after", b"after\n") + end
    elif kind == "names":
        body = member(b"../../x", b"outside\n") + member(b"/etc/passwd", b"root::0:0\n") + end
    else:
        sys.exit("unknown kind " + kind)
    with open(out, "wb") as f:
        f.write(body)


if __name__ == "__main__":
    main()
