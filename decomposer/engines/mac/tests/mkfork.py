#!/usr/bin/env python3
"""Writes AppleSingle (RFC 1740, version 2) and MacBinary II/III files for
the fork engines' tests; no Debian tool writes either format.

  mkfork.py as OUT NAME|- DATA RSRC [ORDER]   entries in ORDER (ids, e.g.
        9,3,2,1; '-' as the name leaves entry 3 out; RSRC '-' leaves entry 2
        out); entry 9 holds 32 bytes of Finder info
  mkfork.py asbad OUT KIND        KIND: double (AppleDouble magic), many (50
        entries), past (an entry past the end), sum (lengths above the size)
  mkfork.py mb VERSION OUT NAME DATA RSRC [TRAIL [SECONDARY [BADCRC]]]
        VERSION 2 or 3; TRAIL extra bytes at the end; SECONDARY a secondary
        header of that many bytes (0x5A); BADCRC 1 spoils the CRC
  mkfork.py mbhead OUT RSRCLEN NAMELEN    a header whose resource length and
        name length are given, forks of zeros
"""
import binascii
import struct
import sys


def read(path):
    if path == '-':
        return None
    with open(path, 'rb') as f:
        return f.read()


def applesingle(name, data, rsrc, order):
    entries = {1: data or b'', 9: bytes(range(32))}
    if name is not None:
        entries[3] = name
    if rsrc is not None:
        entries[2] = rsrc
    ids = [i for i in order if i in entries]
    offset = 26 + 12 * len(ids)
    table = b''
    body = b''
    for i in ids:
        table += struct.pack('>III', i, offset + len(body), len(entries[i]))
        body += entries[i]
    return struct.pack('>II16sH', 0x00051600, 0x00020000, b'korvalis test   ', len(ids)) + table + body


def pad(b):
    return b + b'\0' * (-len(b) % 128)


def macbinary(version, name, data, rsrc, trail=0, secondary=0, badcrc=False):
    h = bytearray(128)
    h[1] = len(name)
    h[2:2 + len(name)] = name
    h[65:69] = b'TEXT'
    h[69:73] = b'KORV'
    struct.pack_into('>II', h, 83, len(data), len(rsrc))
    struct.pack_into('>H', h, 120, secondary)
    h[122] = 130 if version == 3 else 129
    h[123] = 129
    if version == 3:
        h[102:106] = b'mBIN'
    crc = binascii.crc_hqx(bytes(h[:124]), 0)
    if badcrc:
        crc ^= 0x5555
    struct.pack_into('>H', h, 124, crc)
    return bytes(h) + pad(b'\x5a' * secondary) + pad(data) + pad(rsrc) + b'\x01' * trail


def main(argv):
    kind = argv[1]
    if kind == 'as':
        out, name, data, rsrc = argv[2:6]
        order = [int(x) for x in (argv[6] if len(argv) > 6 else '9,3,2,1').split(',')]
        blob = applesingle(None if name == '-' else name.encode(), read(data), read(rsrc), order)
    elif kind == 'asbad':
        out, what = argv[2:4]
        blob = bytearray(applesingle(b'n', b'data', b'rsrc', [3, 2, 1]))
        if what == 'double':
            blob[3] = 7
        elif what == 'many':
            blob = bytearray(struct.pack('>II16sH', 0x00051600, 0x00020000, b'', 50))
            for i in range(50):
                blob += struct.pack('>III', 100 + i, 26 + 600, 0)
            blob += b'x' * 16
        elif what == 'past':
            struct.pack_into('>I', blob, 26 + 12 * 2 + 4, len(blob) - 2)
        elif what == 'sum':
            struct.pack_into('>I', blob, 26 + 12 * 2 + 4, 26)
            struct.pack_into('>I', blob, 26 + 12 * 2 + 8, len(blob) - 30)
            struct.pack_into('>I', blob, 26 + 4, 26)
            struct.pack_into('>I', blob, 26 + 8, len(blob) - 30)
        blob = bytes(blob)
    elif kind == 'mb':
        version, out, name, data, rsrc = argv[2:7]
        extra = [int(x) for x in argv[7:]] + [0, 0, 0]
        blob = macbinary(int(version), name.encode(), read(data), read(rsrc), extra[0], extra[1], extra[2] == 1)
    elif kind == 'mbhead':
        out, rsrclen, namelen = argv[2], int(argv[3], 0), int(argv[4])
        h = bytearray(128)
        h[1] = namelen
        h[2:2 + min(namelen, 63)] = b'n' * min(namelen, 63)
        struct.pack_into('>II', h, 83, 0, rsrclen)
        struct.pack_into('>H', h, 124, binascii.crc_hqx(bytes(h[:124]), 0))
        blob = bytes(h) + b'\0' * ((rsrclen + 127) // 128 * 128 if rsrclen < (1 << 24) else 0)
    else:
        sys.exit(__doc__)
    with open(out, 'wb') as f:
        f.write(blob)


if __name__ == '__main__':
    main(sys.argv)
