#!/usr/bin/env python3
"""Writes BinHex 4.0 text for the tests.

mkhqx.py OUT NAME DATAFILE [RSRCFILE] [--no-rle] [--bad-crc] [--version V]
"""
import binascii
import struct
import sys

ALPHABET = b"!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr"


def rle(data):
    out = bytearray()
    i = 0
    while i < len(data):
        b = data[i]
        run = 1
        while i + run < len(data) and data[i + run] == b and run < 255:
            run += 1
        out.append(b)
        if b == 0x90:
            out.append(0)
        if run >= 3:
            out += bytes([0x90, run])
        elif run == 2:
            out.append(b)
            if b == 0x90:
                out.append(0)
        i += run
    return bytes(out)


def escape(data):
    return data.replace(b"\x90", b"\x90\x00")


def main(argv):
    args = [a for a in argv[1:] if not a.startswith('--')]
    flags = [a for a in argv[1:] if a.startswith('--')]
    out, name, data_path = args[0], args[1], args[2]
    data = open(data_path, 'rb').read()
    rsrc = open(args[3], 'rb').read() if len(args) > 3 else b''
    version = 0
    if '--version' in argv:
        version = int(argv[argv.index('--version') + 1])
    code = rle if '--no-rle' not in flags else escape
    header = bytes([len(name)]) + name.encode('latin-1') + bytes([version]) + b'TEXTttxt' + struct.pack(
        '>HII', 0, len(data), len(rsrc))
    hcrc = binascii.crc_hqx(header, 0)
    if '--bad-crc' in flags:
        hcrc ^= 1
    stream = code(header) + escape(struct.pack('>H', hcrc))
    stream += code(data) + escape(struct.pack('>H', binascii.crc_hqx(data, 0)))
    stream += code(rsrc) + escape(struct.pack('>H', binascii.crc_hqx(rsrc, 0)))
    while len(stream) % 3:
        stream += b'\0'
    chars = bytearray()
    for i in range(0, len(stream), 3):
        a, b, c = stream[i:i + 3]
        for v in (a >> 2, (a & 3) << 4 | b >> 4, (b & 15) << 2 | c >> 6, c & 63):
            chars.append(ALPHABET[v])
    text = b':' + bytes(chars) + b':'
    lines = [text[i:i + 64] for i in range(0, len(text), 64)]
    body = b'(This file must be converted with BinHex 4.0)\n\n' + b'\n'.join(lines) + b'\n'
    open(out, 'wb').write(body)


if __name__ == '__main__':
    main(sys.argv)
