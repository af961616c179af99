#!/usr/bin/env python3
"""Rewrites one field of a 7z archive made with `7zz -mhc=off` (plain
header) and redoes the header CRCs, for the engine's hostile cases.

  patch7z.py IN OUT ppmd-mem HEX        PPMd memory size of the first coder
  patch7z.py IN OUT lzma-dict HEX       LZMA dictionary size of the first coder
  patch7z.py IN OUT num-files N         the file count
  patch7z.py IN OUT unpack-size N       the first folder's unpack size
  patch7z.py IN OUT num-folders N       the folder count
  patch7z.py IN OUT file-crc FILE       the stored CRC of the item whose bytes are FILE's
"""
import struct
import sys
import zlib


def number(value):
    """The 7z variable-length number."""
    for extra in range(9):
        if extra == 8 or value < (1 << (7 * (extra + 1))):
            break
    if extra == 8:
        return bytes([0xFF]) + struct.pack('<Q', value)
    high = value >> (8 * extra)
    first = (0xFF00 >> extra) & 0xFF | high
    return bytes([first]) + value.to_bytes(8, 'little')[:extra]


def read_number(data, at):
    first = data[at]
    mask, value = 0x80, 0
    for i in range(8):
        if not first & mask:
            return value | ((first & (mask - 1)) << (8 * i)), at + 1 + i
        value |= data[at + 1 + i] << (8 * i)
        mask >>= 1
    return value, at + 9


def main():
    src, dst, field, value = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
    data = bytearray(open(src, 'rb').read())
    next_offset, next_size = struct.unpack_from('<QQ', data, 12)
    at = 32 + next_offset
    header = bytearray(data[at:at + next_size])
    if header[0] != 0x01:
        sys.exit('the header is encoded: make the archive with -mhc=off')
    if field == 'file-crc':
        crc = struct.pack('<I', zlib.crc32(open(value, 'rb').read()))
        pos = header.find(crc)
        if pos < 0 or header.find(crc, pos + 1) >= 0:
            sys.exit('the CRC is not found once in the header')
        header[pos:pos + 4] = bytes(b ^ 0xFF for b in crc)
    elif field in ('ppmd-mem', 'lzma-dict'):
        coder = b'\x23\x03\x04\x01\x05' if field == 'ppmd-mem' else b'\x23\x03\x01\x01\x05'
        pos = header.find(coder)
        if pos < 0:
            sys.exit('coder not found')
        struct.pack_into('<I', header, pos + len(coder) + 1, int(value, 16))
    else:
        marker = {'num-files': b'\x05', 'unpack-size': b'\x0c', 'num-folders': b'\x0b'}[field]
        # The record id is followed by the number: the last occurrence in
        # the header's record order is found by walking from the ids that
        # precede it.
        anchor = {'num-files': 0, 'unpack-size': 0, 'num-folders': 0}[field]
        pos = header.find(marker, anchor)
        if field == 'num-files':
            pos = header.rfind(b'\x05', 0, len(header) - 1)
            while pos > 0 and header[pos + 1] > 0x7F:
                pos = header.rfind(b'\x05', 0, pos)
        if pos < 0:
            sys.exit('record not found')
        _, end = read_number(header, pos + 1)
        header[pos + 1:end] = number(int(value))
    data = data[:at] + header
    struct.pack_into('<QQI', data, 12, next_offset, len(header), zlib.crc32(header))
    struct.pack_into('<I', data, 8, zlib.crc32(bytes(data[12:32])))
    open(dst, 'wb').write(data)


if __name__ == '__main__':
    main()
