#!/usr/bin/env python3
"""Writes TNEF streams for the tests.

mktnef.py OUT [--body-rtf FILE] [--attach ATTACHMENT]... [--trailing BYTES]
ATTACHMENT: comma-separated key=value: file=PATH (required), title=SHORT,
long=LONG (PR_ATTACH_LONG_FILENAME), utf16=1 (the long name as UTF-16),
obj=1 (the data as PR_ATTACH_DATA_OBJ instead of attAttachData).
--lzfu-only-literals is the default compression: every byte a literal.
"""
import struct
import sys
import zlib

SIGNATURE = 0x223E9F78


def attribute(level, atype, aid, value):
    return (struct.pack('<BII', level, (atype << 16) | aid, len(value)) + value +
            struct.pack('<H', sum(value) & 0xFFFF))


def pad4(b):
    return b + b'\0' * (-len(b) % 4)


def prop_long(pid, v):
    return struct.pack('<HHI', 0x0003, pid, v)


def prop_var(ptype, pid, value):
    return struct.pack('<HHII', ptype, pid, 1, len(value)) + pad4(value)


def prop_list(props):
    return struct.pack('<I', len(props)) + b''.join(props)


def lzfu_literals(raw):
    out = bytearray()
    for i in range(0, len(raw), 8):
        chunk = raw[i:i + 8]
        out.append(0)
        out += chunk
    if not raw:
        out.append(0)
    crc = (~zlib.crc32(bytes(out), 0xFFFFFFFF)) & 0xFFFFFFFF
    return struct.pack('<IIII', len(out) + 12, len(raw), 0x75465A4C, crc) + bytes(out)


# Fillers so that the properties that matter stand before a list's last
# 16 bytes, as in the lists mail programs write.
FILLER = [prop_long(0x370B, 0xFFFFFFFF), prop_long(0x3714, 0), prop_long(0x0E21, 1), prop_long(0x7FFE, 0)]


def main(argv):
    out = argv[1]
    body = None
    attachments = []
    trailing = b''
    i = 2
    while i < len(argv):
        if argv[i] == '--body-rtf':
            body = open(argv[i + 1], 'rb').read()
        elif argv[i] == '--attach':
            attachments.append(dict(kv.split('=', 1) for kv in argv[i + 1].split(',')))
        elif argv[i] == '--trailing':
            trailing = argv[i + 1].encode().decode('unicode_escape').encode('latin-1')
        else:
            raise SystemExit('mktnef: unknown argument ' + argv[i])
        i += 2

    s = struct.pack('<IH', SIGNATURE, 0x0001)
    s += attribute(1, 0x0008, 0x9006, struct.pack('<I', 0x00010000))
    s += attribute(1, 0x0006, 0x9007, struct.pack('<II', 1252, 0))
    s += attribute(1, 0x0007, 0x8008, b'IPM.Microsoft Mail.Note\0')
    if body is not None:
        props = [prop_var(0x0102, 0x1009, lzfu_literals(body))] + FILLER
        s += attribute(1, 0x0006, 0x9003, prop_list(props))
    for n, a in enumerate(attachments):
        data = open(a['file'], 'rb').read()
        s += attribute(2, 0x0006, 0x9002, struct.pack('<HIHHI', 1, n, 0, 0, 0))
        if 'title' in a:
            s += attribute(2, 0x0001, 0x8010, a['title'].encode() + b'\0')
        if a.get('obj') != '1':
            s += attribute(2, 0x0006, 0x800F, data)
        props = [prop_long(0x3705, 6 if a.get('obj') == '1' else 1)]
        if 'long' in a:
            if a.get('utf16') == '1':
                props.append(prop_var(0x001F, 0x3707, (a['long'] + '\0').encode('utf-16-le')))
            else:
                props.append(prop_var(0x001E, 0x3707, a['long'].encode() + b'\0'))
        if a.get('obj') == '1':
            iid = bytes.fromhex('0b0d020000000000c000000000000046')
            props.append(prop_var(0x000D, 0x3701, iid + data))
        s += attribute(2, 0x0006, 0x9005, prop_list(props + FILLER))
    s += trailing
    open(out, 'wb').write(s)


if __name__ == '__main__':
    main(sys.argv)
