#!/usr/bin/env python3
"""acewrite: small ACE archives for the tests (stored members only).

usage: acewrite.py OUT.ace [options] NAME=FILE ...
  --stub N          N bytes of self-extractor stub before the archive
  --type1           file records with 32-bit sizes (type 1)
  --creator TEXT    creator string (default "*UNREGISTERED VERSION*")
  --checked         set the creator-verified flag, with a matching word
  --bad-check2      ... with a wrong second check word
  --bad-check1      a first check word that does not match the creator
  --time HH:MM:SS   member time (default 12:34:56)
  --bad-crc K       member K (from 1) gets a wrong header CRC
  --wrong-data-crc K member K stores a wrong data CRC
  --packed K:N      member K declares N packed bytes (data written as is)
  --size K:N        member K declares N uncompressed bytes
  --flags K:F       member K gets extra file flags F (e.g. 0x2000)
  --method K:M      member K declares method M
  --dir NAME        a directory record
  --solid / --volume N / --oversize (a record whose size field is 32780)
A NAME may contain backslashes; FILE '-' means empty data.
"""
import struct
import sys
import zlib


def crc_reg(data, reg=0xFFFFFFFF):
    return ~zlib.crc32(data, ~reg & 0xFFFFFFFF) & 0xFFFFFFFF


def record(body, bad=False):
    crc = crc_reg(body) & 0xFFFF
    if bad:
        crc ^= 0x5A5A
    return struct.pack('<HH', crc, len(body)) + body


def dos_time(hms):
    h, m, s = (int(x) for x in hms.split(':'))
    date = ((2020 - 1980) << 9) | (6 << 5) | 15
    return (date << 16) | (h << 11) | (m << 5) | (s // 2)


def main_header(opts):
    flags = 0
    if opts['checked']:
        flags |= 0x1000
    if opts['solid']:
        flags |= 0x8000
    if opts['stub']:
        flags |= 0x0200
    creator = opts['creator'].encode('latin-1')
    t = dos_time('10:00:00')
    check1 = (crc_reg(creator) ^ t) & 0xFFFF
    if opts['bad_check1']:
        check1 ^= 1
    check2 = (check1 ^ (t >> 12)) & 0xFFFF
    if opts['bad_check2']:
        check2 ^= 1
    body = struct.pack('<BH', 0, flags) + b'**ACE**' + struct.pack(
        '<BBBBIHHIB', 20, 20, 2, opts['volume'], t, check1, check2, 0, len(creator)) + creator
    return record(body)


def file_record(name, data, k, opts, attributes=0x20):
    flags = 0x0001 | opts['flags'].get(k, 0)
    size = opts['size'].get(k, len(data))
    packed = opts['packed'].get(k, len(data))
    crc = crc_reg(data)
    if k in opts['wrong_crc']:
        crc ^= 1
    method = opts['method'].get(k, 0)
    tail = struct.pack('<IIIBBHHH', dos_time(opts['time']), attributes, crc, method, 0, 0, 0, len(name)) + name
    if opts['type1']:
        body = struct.pack('<BHII', 1, flags, packed & 0xFFFFFFFF, size & 0xFFFFFFFF) + tail
    else:
        body = struct.pack('<BHQQ', 3, flags | 0x0004, packed, size) + tail
    return record(body, k in opts['bad_crc']) + data


def main(argv):
    out = argv[0]
    opts = dict(stub=0, type1=False, creator='*UNREGISTERED VERSION*', checked=False, bad_check1=False,
                bad_check2=False, time='12:34:56', bad_crc=set(), wrong_crc=set(), packed={}, size={},
                flags={}, method={}, solid=False, volume=0, oversize=False)
    members = []
    it = iter(argv[1:])
    for a in it:
        if a == '--stub':
            opts['stub'] = int(next(it))
        elif a in ('--type1', '--checked', '--bad-check1', '--bad-check2', '--solid', '--oversize'):
            opts[a[2:].replace('-', '_')] = True
        elif a == '--creator':
            opts['creator'] = next(it)
        elif a == '--time':
            opts['time'] = next(it)
        elif a == '--volume':
            opts['volume'] = int(next(it))
        elif a == '--bad-crc':
            opts['bad_crc'].add(int(next(it)))
        elif a == '--wrong-data-crc':
            opts['wrong_crc'].add(int(next(it)))
        elif a in ('--packed', '--size', '--flags', '--method'):
            k, v = next(it).split(':')
            opts[a[2:]][int(k)] = int(v, 0)
        elif a == '--dir':
            members.append(('dir', next(it), None))
        else:
            name, path = a.split('=', 1)
            members.append(('file', name, path))
    blob = b'\0MZ-stub\0' * (opts['stub'] // 9) + b'\0' * (opts['stub'] % 9)
    blob += main_header(opts)
    k = 0
    for kind, name, path in members:
        raw = name.encode('latin-1')
        if kind == 'dir':
            blob += file_record(raw, b'', 0, opts, attributes=0x10)
            continue
        k += 1
        data = b'' if path == '-' else open(path, 'rb').read()
        blob += file_record(raw, data, k, opts)
    if opts['oversize']:
        blob += struct.pack('<HH', 0, 32780) + b'\0' * 32780
    with open(out, 'wb') as f:
        f.write(blob)


if __name__ == '__main__':
    main(sys.argv[1:])
