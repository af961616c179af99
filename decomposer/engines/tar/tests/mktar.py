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
mktar.py signed OUT FILE...  each FILE as a member; every header but the first holds a
                           byte past 0x7F (its user name), no magic and a chksum summed as signed,
                           the first one too when SIGNED_FIRST is set in the environment
mktar.py paxsize OUT VALUE FILE [COMMENT]  FILE under a pax header whose size record
                           is VALUE (after COMMENT bytes of a comment record), its ustar
                           size 0, then "after"
mktar.py sized OUT TYPE FILE  a header of TYPE (a link, a directory...) whose size
                           field says 600 bytes, then FILE, then "after"
mktar.py badsize OUT FILE  a member "bad" whose size field holds a stray byte after
                           its digits, then FILE, then "after"
mktar.py smuggle OUT       "a.txt", a pax header of 1.1 MiB of comment then size=1536,
                           "blob.bin" whose 1536 bytes begin with a tar header
                           "eicar.com" (its data the bytes of the file "eicar"), then
                           "z.txt"
"""
import os
import struct
import sys


def header(name, size_field, typeflag=b"0", fill=None, signed=False):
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
    if signed:
        # An old tar's header: no magic.
        h[257:265] = bytes(8)
        h[265:270] = b"\xe9\xe8\xff\xfe\x80"
        h[148:156] = b"%06o\0 " % sum(b - 256 if b > 127 else b for b in h)
    else:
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


def pax(records, name=b"./PaxHeaders/x"):
    text = b""
    for key, value in records:
        body = b" " + key + b"=" + value + b"\n"
        n = len(body) + 1
        while len(b"%d" % n) + len(body) > n:
            n += 1
        text += b"%d" % n + body
    return header(name, octal(len(text)), b"x") + padded(text)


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
    elif kind == "signed":
        body = b""
        for i, path in enumerate(sys.argv[3:]):
            data = open(path, "rb").read()
            signed = i > 0 or bool(os.environ.get("SIGNED_FIRST"))
            body += header(os.path.basename(path).encode(), octal(len(data)), signed=signed) + padded(data)
        body += end
    elif kind == "paxsize":
        value, path = sys.argv[3].encode(), sys.argv[4]
        comment = int(sys.argv[5]) if len(sys.argv) > 5 else 0
        data = open(path, "rb").read()
        records = ([(b"comment", b"c" * comment)] if comment else []) + [(b"size", value)]
        body = (pax(records) + header(os.path.basename(path).encode(), octal(0)) + padded(data) +
                member(b"after", b"after\n") + end)
    elif kind == "sized":
        path = sys.argv[4]

        def link(h):
            h[157:158] = b"x"
        body = (header(b"odd", octal(600), sys.argv[3].encode(), link) + member(os.path.basename(path).encode(),
                open(path, "rb").read()) + member(b"after", b"after\n") + end)
    elif kind == "badsize":
        path = sys.argv[3]
        body = (header(b"bad", b"0000000010x\0") + padded(b"x" * 8) + member(os.path.basename(path).encode(),
                open(path, "rb").read()) + member(b"after", b"after\n") + end)
    elif kind == "smuggle":
        eicar = open("eicar", "rb").read()
        blob = (header(b"eicar.com", octal(len(eicar))) + padded(eicar)).ljust(1536, b"\0")
        body = (member(b"a.txt", b"first\n") + pax([(b"comment", b"c" * (1100 << 10)), (b"size", b"1536")]) +
                header(b"blob.bin", octal(0)) + blob + member(b"z.txt", b"last\n") + end)
    elif kind == "names":
        body = member(b"../../x", b"outside\n") + member(b"/etc/passwd", b"root::0:0\n") + end
    else:
        sys.exit("unknown kind " + kind)
    with open(out, "wb") as f:
        f.write(body)


if __name__ == "__main__":
    main()
