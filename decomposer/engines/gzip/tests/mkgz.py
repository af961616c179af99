#!/usr/bin/env python3
"""Writes the gzip engine's fixtures that no Debian program writes.

  mkgz.py headers DIR        gzip headers with FEXTRA, FCOMMENT, FHCRC and a
                             5,000-character FNAME
  mkgz.py lzw IN OUT [BITS]  compress data without block mode (LZW, 12 bits)
  mkgz.py lzh IN OUT         1F A0 LZH of literal-only blocks
  mkgz.py strip LHA OUT      the -lh5- data of an LHA archive's first member
                             behind 1F A0
  mkgz.py bad DIR            damaged heads
"""
import os
import struct
import sys
import zlib

DATA = b"".join(b"line %d of the member\n" % i for i in range(3000))


def deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def gzip_member(data, flags=0, extra=b"", name=b"", comment=b"", method=8):
    head = bytes([0x1F, 0x8B, method, flags]) + struct.pack("<I", 0) + b"\x00\x03"
    if flags & 0x04:
        head += struct.pack("<H", len(extra)) + extra
    if flags & 0x08:
        head += name + b"\0"
    if flags & 0x10:
        head += comment + b"\0"
    if flags & 0x02:
        head += struct.pack("<H", zlib.crc32(head) & 0xFFFF)
    return head + deflate(data) + struct.pack("<II", zlib.crc32(data), len(data) & 0xFFFFFFFF)


def headers(directory):
    w = lambda n, d: open(os.path.join(directory, n), "wb").write(d)
    w("extra.gz", gzip_member(DATA, 0x04, extra=b"AB\x04\x00wxyz"))
    w("comment.gz", gzip_member(DATA, 0x10, comment=b"a comment"))
    w("hcrc.gz", gzip_member(DATA, 0x02 | 0x08, name=b"named.txt"))
    w("all.gz", gzip_member(DATA, 0x1E, extra=b"xy\x00\x00", name=b"all.txt", comment=b"c"))
    w("longname.gz", gzip_member(DATA, 0x08, name=b"n" * 5000))


def lzw(data, maxbits=12):
    """compress's LZW without block mode, codes grouped per width."""
    table = {bytes([i]): i for i in range(256)}
    next_code, codes, w = 256, [], b""
    for c in data:
        wc = w + bytes([c])
        if wc in table:
            w = wc
            continue
        codes.append(table[w])
        if next_code < (1 << maxbits):
            table[wc] = next_code
            next_code += 1
        w = bytes([c])
    if w:
        codes.append(table[w])
    acc, nbits, out, width, used = 0, 0, bytearray([0x1F, 0x9D, maxbits]), 9, 0

    def put(value, n):
        nonlocal acc, nbits, used
        acc |= value << nbits
        nbits += n
        used += n
        while nbits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            nbits -= 8

    for k, code in enumerate(codes):
        free = min(256 + max(0, k - 1), 1 << maxbits)  # the decoder's next free code
        max_code = (1 << maxbits) if width == maxbits else (1 << width) - 1
        if free > max_code:
            group = width * 8
            put(0, (group - used % group) % group)
            used = 0
            width += 1
        put(code, width)
    if nbits:
        out.append(acc & 0xFF)
    return bytes(out)


def lzh(data):
    """1F A0 and blocks whose character code gives every byte 8 bits."""
    bits = []

    def put(value, n):
        bits.extend((value >> (n - 1 - i)) & 1 for i in range(n))

    for at in range(0, len(data), 65535):
        block = data[at:at + 65535]
        put(len(block), 16)
        put(0, 5), put(10, 5)   # table code: the single symbol 10 (length 8)
        put(256, 9)             # 256 character lengths, each 0 bits
        put(0, 4), put(0, 4)    # position code: the single symbol 0
        for b in block:
            put(b, 8)
    put(0, 16)
    bits.extend([0] * (-len(bits) % 8))
    return b"\x1f\xa0" + bytes(int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))


def strip(lha):
    """The compressed data of the first -lh5- member of an LHA archive
    (header levels 0 to 2), behind 1F A0."""
    at = 0
    while at + 21 < len(lha) and lha[at] != 0:
        level, method = lha[at + 20], lha[at + 2:at + 7]
        packed = struct.unpack("<I", lha[at + 7:at + 11])[0]
        if level == 2:
            data = at + struct.unpack("<H", lha[at:at + 2])[0]
        else:
            data = at + lha[at] + 2
            if level == 1:  # extended headers count in the packed size
                while True:
                    nxt = struct.unpack("<H", lha[data - 2:data])[0]
                    if nxt == 0:
                        break
                    packed -= nxt
                    data += nxt
        if method == b"-lh5-":
            return b"\x1f\xa0" + lha[data:data + packed]
        at = data + packed
    raise SystemExit("no -lh5- member")


def bad(directory):
    w = lambda n, d: open(os.path.join(directory, n), "wb").write(d)
    w("flags20.gz", gzip_member(DATA, 0x20))
    w("method7.gz", gzip_member(DATA, method=7))
    w("b8.Z", b"\x1f\x9d\x88" + lzw(DATA)[3:])
    w("b17.Z", b"\x1f\x9d\x91" + lzw(DATA)[3:])
    w("code300.Z", b"\x1f\x9d\x10" + struct.pack("<H", 300) + b"\x00" * 16)
    # An LZH block whose table-code count (25) passes its 19 entries.
    bits = "{:016b}".format(1) + "{:05b}".format(25) + "0" * 64
    bits += "0" * (-len(bits) % 8)
    w("count25.lzh", b"\x1f\xa0" + bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8)))
    w("pack.z", b"\x1f\x1e\x00\x00\x00\x05" + b"abcde" * 8)


if __name__ == "__main__":
    what = sys.argv[1]
    if what == "headers":
        headers(sys.argv[2])
    elif what == "lzw":
        bits = int(sys.argv[4]) if len(sys.argv) > 4 else 12
        open(sys.argv[3], "wb").write(lzw(open(sys.argv[2], "rb").read(), bits))
    elif what == "lzh":
        open(sys.argv[3], "wb").write(lzh(open(sys.argv[2], "rb").read()))
    elif what == "strip":
        open(sys.argv[3], "wb").write(strip(open(sys.argv[2], "rb").read()))
    elif what == "bad":
        bad(sys.argv[2])
