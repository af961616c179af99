#!/usr/bin/env python3
"""acewrite: small ACE archives for the tests (stored and LZ77 members).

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
  --params K:P      member K declares method parameters P (dictionary exponent - 10)
  --dir NAME        a directory record
  --solid / --volume N / --oversize (a record whose size field is 32780)
  --lz77            members compressed with LZ77 (literals and runs)
A NAME may contain backslashes; FILE '-' means empty data.
"""
import struct
import sys
import zlib

TABLE_BITS = 11
PRE_BITS = 7


def sort_by_length(ln, sym, left, right):
    """The decoder's quick-sort, longest first; equal lengths end up in the
    order that decides the code, so it is followed step by step."""
    while True:
        pivot = ln[right]
        i, j = left, right
        while True:
            while ln[i] > pivot:
                i += 1
            while ln[j] < pivot:
                j -= 1
            if i > j:
                break
            ln[i], ln[j] = ln[j], ln[i]
            sym[i], sym[j] = sym[j], sym[i]
            i += 1
            j -= 1
            if i >= j:
                break
        if left < j:
            if j - 1 > left:
                sort_by_length(ln, sym, left, j)
            elif ln[j] > ln[left]:
                ln[j], ln[left] = ln[left], ln[j]
                sym[j], sym[left] = sym[left], sym[j]
        if i < right:
            if right - 1 > i:
                left = i
                continue
            if ln[right] > ln[i]:
                ln[right], ln[i] = ln[i], ln[right]
                sym[right], sym[i] = sym[i], sym[right]
        return


def codes_for(lengths, bits):
    """The bit string of every used symbol, as the decoder's table gives it."""
    n = len(lengths) - 1
    ln = list(lengths)
    sym = list(range(n + 1))
    if n > 0:
        sort_by_length(ln, sym, 0, n)
    count = 0
    while count <= n and ln[count] != 0:
        count += 1
    assert count >= 2
    codes = {}
    pos = 0
    for k in range(count - 1, -1, -1):
        entries = 1 << (bits - ln[k])
        assert pos + entries <= (1 << bits)
        codes[sym[k]] = format(pos >> (bits - ln[k]), '0%db' % ln[k])
        pos += entries
    return codes


def send_code(out, lengths, max_symbol):
    """A code whose used lengths are all equal: pre-code symbols 0 and 1
    give the running value 1 (mod 2), 2 starts a run of zero lengths."""
    n = len(lengths) - 1
    assert n <= max_symbol
    value = [x for x in lengths if x]
    assert value and all(x == value[0] for x in value)
    offset = value[0] - 1
    pre_lengths = [1, 2, 2]
    pre = codes_for(pre_lengths, PRE_BITS)
    out.append(format(n, '09b') + format(offset, '04b') + format(2, '04b'))
    out.append(''.join(format(x, '03b') for x in pre_lengths))
    # The decoder keeps (raw + previous) mod 2: 1 for a used symbol.
    prev = 0
    i = 0
    while i <= n:
        if lengths[i] == 0:
            run = 0
            while i + run <= n and lengths[i + run] == 0 and run < 19:
                run += 1
            if run >= 4:
                out.append(pre[2] + format(run - 4, '04b'))
                i += run
                prev = 0
                continue
            raw = (0 - prev) % 2
            out.append(pre[raw])
            prev = 0
        else:
            raw = (1 - prev) % 2
            out.append(pre[raw])
            prev = 1
        i += 1


def lz77(data):
    """Literals and runs of the previous byte (distance 0), one code block
    per 30000 symbols."""
    main_lengths = [9] * 257 + [0] * 3 + [9]
    length_lengths = [8] * 256
    mcode = codes_for(main_lengths, TABLE_BITS)
    lcode = codes_for(length_lengths, TABLE_BITS)
    symbols = []
    i = 0
    while i < len(data):
        if i > 0:
            run = 0
            while i + run < len(data) and data[i + run] == data[i - 1] and run < 257:
                run += 1
            if run >= 2:
                symbols.append(mcode[260] + lcode[run - 2])
                i += run
                continue
        symbols.append(mcode[data[i]])
        i += 1
    out = []
    for start in range(0, max(len(symbols), 1), 30000):
        block = symbols[start:start + 30000]
        send_code(out, main_lengths, 284)
        send_code(out, length_lengths, 255)
        out.append(format(len(block), '015b'))
        out.extend(block)
    bits = ''.join(out)
    bits += '0' * (-len(bits) % 32)
    return b''.join(struct.pack('<I', int(bits[k:k + 32], 2)) for k in range(0, len(bits), 32))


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
    method = opts['method'].get(k, 1 if opts['lz77'] else 0)
    parameters = opts['params'].get(k, 5 if method == 1 else 0)
    if opts['lz77']:
        data = lz77(data)
        packed = opts['packed'].get(k, len(data))
    tail = struct.pack('<IIIBBHHH', dos_time(opts['time']), attributes, crc, method, 0, parameters, 0,
                       len(name)) + name
    if opts['type1']:
        body = struct.pack('<BHII', 1, flags, packed & 0xFFFFFFFF, size & 0xFFFFFFFF) + tail
    else:
        body = struct.pack('<BHQQ', 3, flags | 0x0004, packed, size) + tail
    return record(body, k in opts['bad_crc']) + data


def main(argv):
    out = argv[0]
    opts = dict(stub=0, type1=False, creator='*UNREGISTERED VERSION*', checked=False, bad_check1=False,
                bad_check2=False, time='12:34:56', bad_crc=set(), wrong_crc=set(), packed={}, size={},
                flags={}, method={}, params={}, solid=False, volume=0, oversize=False, lz77=False)
    members = []
    it = iter(argv[1:])
    for a in it:
        if a == '--stub':
            opts['stub'] = int(next(it))
        elif a in ('--type1', '--checked', '--bad-check1', '--bad-check2', '--solid', '--oversize', '--lz77'):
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
        elif a in ('--packed', '--size', '--flags', '--method', '--params'):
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
