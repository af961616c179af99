#!/usr/bin/env python3
"""acewrite: small ACE archives for the tests (stored and LZ77 members).

usage: acewrite.py OUT.ace [options] NAME=FILE ...
  --stub N          N bytes of self-extractor stub before the archive
  --pe-stub         a small Windows program image (two sections ending at
                    0x600) before the archive, as a self-extractor has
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
  --blocked K:SEGS  member K with the blocked method, its data cut into
                    segments MODE:LEN[:ARG...] (LEN 'rest' for the remainder):
                    lz:LEN, exe:LEN:FLAG, delta:LEN:DIST, sound:LEN:MODE (3-6),
                    pic:LEN:WIDTH:PLANES[:INTERPLANE] (LEN whole rows)
  --encrypt PASS    members encrypted with PASS (stored data padded to 8)
  --same-as-previous K  member K (equal to member K-1) sent as LZ77 matches
                    into the member before it (for solid archives)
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
            if run >= 4 and prev == 0:
                # A run writes raw zeros: they stay zero lengths only
                # after a zero length.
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


def distance_bits(mcode, d):
    if d < 2:
        return mcode[260 + d]
    k = d.bit_length()
    return mcode[260 + k] + format(d - (1 << (k - 1)), '0%db' % (k - 1))


def lz77(data, previous=None):
    """Literals and runs of the previous byte (distance 0), one code block
    per 30000 symbols; a member equal to `previous` (the member before it
    in a solid archive) is sent as matches into it."""
    main_lengths = [9] * 257 + [0] * 3 + [9] * 23
    length_lengths = [8] * 256
    mcode = codes_for(main_lengths, TABLE_BITS)
    lcode = codes_for(length_lengths, TABLE_BITS)
    symbols = []
    i = 0
    if previous is not None:
        assert previous == data and data
        d = len(data) - 1
        base = 2 if d < 256 else 3 if d <= 8191 else 4
        while i < len(data):
            n = min(base + 255, len(data) - i)
            if n < base:
                symbols.append(mcode[data[i]])
                i += 1
                continue
            symbols.append(distance_bits(mcode, d) + lcode[n - base])
            i += n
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


# ---------------------------------------------------------------- blocked method

MAIN_BLOCKED = [9] * 257 + [0] * 3 + [9] + [0] * 22 + [9]  # literals, distance code 0, mode change


def lz_symbols(data, mcode, lcode):
    """Literals and runs of the previous byte, as bit strings."""
    out = []
    i = 0
    while i < len(data):
        if i > 0:
            run = 0
            while i + run < len(data) and data[i + run] == data[i - 1] and run < 257:
                run += 1
            if run >= 2:
                out.append(mcode[260] + lcode[run - 2])
                i += run
                continue
        out.append(mcode[data[i]])
        i += 1
    return out


def mode_bits(mode, arg):
    bits = format(mode, '08b')
    if mode == 1:
        bits += format(arg[0], '08b') + format(arg[1], '017b')
    elif mode == 2:
        bits += format(arg[0], '08b')
    return bits


def exe_forward(data, start, flag):
    """Call and jump operands made relative to their position in the member,
    walking as the decoder does (never within the last four bytes)."""
    b = bytearray(data)
    i = 0
    while i + 4 < len(b):
        at = start + i
        if b[i] == 0xE8 and flag:
            v = (struct.unpack_from('<I', b, i + 1)[0] + at) & 0xFFFFFFFF
            struct.pack_into('<I', b, i + 1, v)
            i += 5
        elif b[i] in (0xE8, 0xE9):
            v = (struct.unpack_from('<H', b, i + 1)[0] + at) & 0xFFFF
            struct.pack_into('<H', b, i + 1, v)
            i += 3
        else:
            i += 1
    return bytes(b)


def delta_forward(data, dist, running):
    """Bytes stored column by column (rows of `dist`), as differences."""
    rows = (len(data) // dist if dist else 0) or len(data)
    order = [k for t in range(rows) for k in range(t, len(data), rows)]
    sums = bytearray(len(data))
    for pos, k in enumerate(order):
        sums[k] = data[pos]
    out = bytearray()
    prev = running
    for v in sums:
        out.append((v - prev) & 0xFF)
        prev = v
    return bytes(out), prev


def bitlen(v):
    return v.bit_length()


def s8(v):
    v &= 0xFF
    return v - 256 if v >= 128 else v


def mag_cost(v):
    v &= 0xFF
    return bitlen(v if v <= 128 else 256 - v)


def signed_cost(v):
    s = s8(v)
    return bitlen(2 * s if s >= 0 else -2 * s - 1)


SOUND_CHANNELS = [[0, 0, 0, 0], [0, 1, 0, 1], [0, 1, 0, 2], [1, 0, 2, 0]]


class SoundChannel:
    def __init__(self):
        self.a0 = self.a1 = self.s0 = self.s1 = 0
        self.h = [0] * 4
        self.w = [0] * 4
        self.e = [0] * 9
        self.n = 0
        self.last = 0

    def raw(self):
        return (sum(w * h for w, h in zip(self.w, self.h)) + 8 * self.last) >> 3

    def predict(self):
        return self.raw() & 0xFF if self.a0 <= self.a1 else self.last & 0xFF

    def update(self, byte):
        n = self.n
        self.n += 1
        b = s8(byte)
        e = s8(self.raw() - b)
        m = 8 * e
        h = self.h
        terms = [m - h[0], h[0] + m, m - h[1], h[1] + m, m - h[2], h[2] + m, m - h[3], h[3] + m, m]
        for k in range(9):
            self.e[k] += abs(terms[k])
        self.a0 += mag_cost(e)
        self.a1 += mag_cost(self.last - b)
        last_delta = s8(b - self.last)
        self.last = b
        if n % 32 == 31:
            best = min(range(9), key=lambda k: (self.e[k], k))
            self.e = [0] * 9
            if best != 8:
                if best & 1:
                    if self.w[best // 2] <= 16:
                        self.w[best // 2] += 1
                elif self.w[best // 2] >= -16:
                    self.w[best // 2] -= 1
            if self.n & 0xFF == 0:
                self.a0 -= self.s0
                self.s0 = self.a0
                self.a1 -= self.s1
                self.s1 = self.a1
        h[3] = h[2]
        h[2] = h[1]
        h[1] = last_delta - h[0]
        h[0] = last_delta


def sound_bits(data, mode, end_bits):
    """Sound symbols without runs: every delta as symbol value + 32, all
    codes the same, a block per 30000 symbols; `end_bits` (a mode change)
    closes the segment."""
    config = mode - 3
    ncodes = [3, 6, 9, 9][config]
    lengths = [9] * 290
    code = codes_for(lengths, 10)
    chans = [SoundChannel() for _ in range(3)]
    syms = []
    for i, byte in enumerate(data):
        ch = chans[SOUND_CHANNELS[config][i % 4]]
        d = (byte - ch.predict()) & 0xFF
        v = 2 * d if d < 128 else 2 * (255 - d) + 1
        syms.append(code[v + 32])
        ch.update(byte)
    if end_bits is not None:
        syms.append(code[288] + end_bits)
    out = []
    for start in range(0, len(syms), 30000):
        block = syms[start:start + 30000]
        for _ in range(ncodes):
            send_code(out, lengths, 289)
        out.append(format(len(block), '015b'))
        out.extend(block)
    return out


def quant(d):
    for limit, q in ((-21, -4), (-7, -3), (-3, -2), (-1, -1), (0, 0), (2, 1), (6, 2), (20, 3)):
        if d <= limit:
            return q
    return 4


def picture_bits(data, width, planes, inter, end_bits):
    out = [format(width & 4095, '012b') + '1' * (width >> 12) + '0',
           format(planes & 3, '02b') + '1' * (planes >> 2) + '0']
    models = [[[0, 0, 4, [0, 0, 0, 0]] for _ in range(365)] for _ in range(2)]
    prev = bytearray(width + 2 * planes)
    P = planes

    def adjust(mode, value, before):
        if mode == 1:
            return (value - (before + 128)) & 0xFF
        if mode == 2:
            return (value - (((s8(before) * 11) >> 4) + 128)) & 0xFF
        return value

    for r in range(len(data) // width):
        row = data[r * width:(r + 1) * width]
        cur = bytearray(width + 2 * P)
        out.append('1')
        for k in range(P):
            mset = models[0 if k == 0 else 1]
            mode = 0 if k == 0 else inter
            if k:
                out.append(format(mode, '02b'))
            ne = adjust(mode, prev[P + k], prev[P + k - 1])
            x = nw = w = n = 128 if mode in (1, 2) else 0
            for p in range(k, width, P):
                nw, n, w = n, ne, x
                ne = adjust(mode, prev[P + p + P], prev[P + p + P - 1])
                ctx = abs(9 * quant(s8(n) - s8(nw)) + 81 * quant(s8(ne) - s8(n)) + quant(s8(nw) - s8(w)))
                rec = mset[ctx]
                target = row[p]
                if mode == 1:
                    x = (target - cur[P + p - 1] + 128) & 0xFF
                elif mode == 2:
                    x = (target - ((s8(cur[P + p - 1]) * 11) >> 4) + 128) & 0xFF
                else:
                    x = target
                rec[0] += 1
                kk = bitlen(abs(int(rec[2] / rec[0])))
                p2 = (s8(n) + s8(w)) >> 1
                p3 = w + n - nw
                preds = [n, w, p2, p3]
                e = s8(x - preds[rec[1]])
                assert -64 <= e <= 63, 'picture error out of range'
                d = 2 * e if e >= 0 else -2 * e - 1
                out.append((format(d & ((1 << kk) - 1), '0%db' % kk) if kk else '') + '1' * (d >> kk) + '0')
                costs = rec[3]
                for i, pr in enumerate(preds):
                    costs[i] = (costs[i] + signed_cost(x - pr)) & 0xFF
                best = 0
                for i in range(1, 4):
                    if costs[i] < costs[best]:
                        best = i
                rec[1] = best
                if any(c >= 128 for c in costs):
                    rec[3] = [c >> 1 for c in costs]
                rec[2] += abs(e)
                if rec[0] >= 128:
                    rec[0] = 64
                    rec[2] >>= 1
                cur[P + p] = target
        prev = cur
    if end_bits is not None:
        out.append('0' + end_bits)
    return out


def blocked(data, segs):
    """The blocked method's stream for `data` cut into segments."""
    mcode = codes_for(MAIN_BLOCKED, TABLE_BITS)
    lcode = codes_for([8] * 256, TABLE_BITS)
    parts = []
    pos = 0
    for seg in segs.split(','):
        f = seg.split(':')
        n = len(data) - pos if f[1] == 'rest' else int(f[1])
        parts.append((f[0], data[pos:pos + n], [int(x) for x in f[2:]], pos))
        pos += n
    assert pos == len(data), 'segments do not cover the member'
    mode_of = {'lz': 0, 'exe': 2, 'delta': 1}

    def entry(i):
        kind, chunk, arg, _ = parts[i]
        if kind == 'exe':
            return mode_bits(2, [arg[0]])
        if kind == 'delta':
            return mode_bits(1, [arg[0], len(chunk)])
        if kind == 'sound':
            return mode_bits(arg[0], [])
        if kind == 'pic':
            return mode_bits(7, [])
        return mode_bits(0, [])

    def lz_block(out, syms, end):
        block = syms + ([mcode[283] + end] if end is not None else [])
        for start in range(0, max(len(block), 1), 30000):
            piece = block[start:start + 30000]
            send_code(out, MAIN_BLOCKED, 284)
            send_code(out, [8] * 256, 255)
            out.append(format(len(piece), '015b'))
            out.extend(piece)

    out = []
    running = 0
    if parts and parts[0][0] not in ('lz',):
        lz_block(out, [], entry(0))
    for i, (kind, chunk, arg, start) in enumerate(parts):
        end = entry(i + 1) if i + 1 < len(parts) else None
        if kind in ('lz', 'exe'):
            body = exe_forward(chunk, start, arg[0]) if kind == 'exe' else chunk
            lz_block(out, lz_symbols(body, mcode, lcode), end)
        elif kind == 'delta':
            body, running = delta_forward(chunk, arg[0], running)
            # The delta data always ends with a mode change.
            lz_block(out, lz_symbols(body, mcode, lcode), end if end is not None else mode_bits(0, []))
        elif kind == 'sound':
            out.extend(sound_bits(chunk, arg[0], end))
        elif kind == 'pic':
            out.extend(picture_bits(chunk, arg[0], arg[1], arg[2] if len(arg) > 2 else 0, end))
    bits = ''.join(out)
    bits += '0' * (-len(bits) % 32 + 64)
    return b''.join(struct.pack('<I', int(bits[k:k + 32], 2)) for k in range(0, len(bits), 32))


# ---------------------------------------------------------------- encryption

def encrypt(data, password):
    """Blowfish-CBC under the format's key from the password hash."""
    h = ace_hash(password.encode('latin-1')[:56])
    key = b''.join(struct.pack('>I', x) for x in h)
    data = data + b'\0' * (-len(data) % 8)
    be = b''.join(struct.pack('>II', *struct.unpack_from('<II', data, k)) for k in range(0, len(data), 8))
    out = bytearray()
    chain = b'\0' * 8
    # CBC over little-endian halves: swap each half to the cipher's order.
    for k in range(0, len(be), 8):
        block = bytes(a ^ b for a, b in zip(be[k:k + 8], chain))
        chain = blowfish_ecb(key, block)
        out += chain
    return b''.join(struct.pack('<II', *struct.unpack_from('>II', out, k)) for k in range(0, len(out), 8))


_CIPHERS = {}


def blowfish_ecb(key, block):
    """One Blowfish block through nettle (the library the extractor uses
    is the cipher, the format's keying is ours)."""
    import ctypes
    import ctypes.util
    if key not in _CIPHERS:
        lib = ctypes.CDLL(ctypes.util.find_library('nettle') or 'libnettle.so.8')
        ctx = ctypes.create_string_buffer(4 * 256 * 4 + 18 * 4)
        lib.nettle_blowfish_set_key(ctx, ctypes.c_size_t(len(key)), key)
        _CIPHERS[key] = (lib, ctx)
    lib, ctx = _CIPHERS[key]
    out = ctypes.create_string_buffer(len(block))
    lib.nettle_blowfish_encrypt(ctx, ctypes.c_size_t(len(block)), out, block)
    return out.raw


def ace_hash(pw):
    """SHA-1's rounds over little-endian words, the expansion without its
    rotation."""
    block = bytearray(64)
    block[:len(pw)] = pw
    block[len(pw)] = 0x80
    struct.pack_into('<I', block, 60, len(pw) * 8)
    w = list(struct.unpack('<16I', block))
    for t in range(16, 80):
        w.append(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16])

    def rotl(x, n):
        return ((x << n) | (x >> (32 - n))) & 0xFFFFFFFF
    h = [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0]
    a, b, c, d, e = h
    for t in range(80):
        if t < 20:
            f, k = (b & c) | (~b & d), 0x5A827999
        elif t < 40:
            f, k = b ^ c ^ d, 0x6ED9EBA1
        elif t < 60:
            f, k = (b & c) | (b & d) | (c & d), 0x8F1BBCDC
        else:
            f, k = b ^ c ^ d, 0xCA62C1D6
        temp = (rotl(a, 5) + (f & 0xFFFFFFFF) + e + w[t] + k) & 0xFFFFFFFF
        a, b, c, d, e = temp, a, rotl(b, 30), c, d
    return [(x + y) & 0xFFFFFFFF for x, y in zip(h, (a, b, c, d, e))]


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


def pe_image():
    """MZ header, PE headers and two 512-byte sections (.text at 0x200,
    .data at 0x400): the image ends at 0x600, where the archive follows."""
    f = bytearray(0x600)
    struct.pack_into('<2sHH', f, 0, b'MZ', 0x90, 1)
    struct.pack_into('<I', f, 60, 0x80)
    f[0x80:0x84] = b'PE\0\0'
    struct.pack_into('<HHIIIHH', f, 0x84, 0x14C, 2, 0, 0, 0, 224, 0x0102)
    opt = 0x98
    struct.pack_into('<H', f, opt, 0x10B)
    for at, value in ((16, 0x1000), (28, 0x400000), (32, 0x1000), (36, 0x200), (56, 0x4000), (60, 0x200),
                      (92, 16)):
        struct.pack_into('<I', f, opt + at, value)
    struct.pack_into('<H', f, opt + 68, 2)  # a windowed program
    at = opt + 224
    for name, va, raw in ((b'.text', 0x1000, 0x200), (b'.data', 0x2000, 0x400)):
        f[at:at + 8] = name.ljust(8, b'\0')
        struct.pack_into('<IIII', f, at + 8, 0x200, va, 0x200, raw)
        at += 40
    f[0x200] = 0xC3  # ret
    return bytes(f)


def main_header(opts):
    flags = 0
    if opts['checked']:
        flags |= 0x1000
    if opts['solid']:
        flags |= 0x8000
    if opts['stub'] or opts['pe_stub']:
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


def file_record(name, data, k, opts, attributes=0x20, previous=None):
    flags = 0x0001 | opts['flags'].get(k, 0)
    size = opts['size'].get(k, len(data))
    packed = opts['packed'].get(k, len(data))
    crc = crc_reg(data)
    if k in opts['wrong_crc']:
        crc ^= 1
    blocked_segs = opts['blocked'].get(k)
    method = opts['method'].get(k, 2 if blocked_segs else 1 if opts['lz77'] else 0)
    parameters = opts['params'].get(k, 5 if method in (1, 2) else 0)
    if blocked_segs:
        data = blocked(data, blocked_segs)
        packed = opts['packed'].get(k, len(data))
    elif opts['lz77'] and method == 1:
        data = lz77(data, previous if k in opts['same'] else None)
        packed = opts['packed'].get(k, len(data))
    if opts['encrypt'] is not None:
        data = encrypt(data, opts['encrypt'])
        flags |= 0x4000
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
                bad_check2=False, pe_stub=False, time='12:34:56', bad_crc=set(), wrong_crc=set(), packed={}, size={},
                flags={}, method={}, params={}, solid=False, volume=0, oversize=False, lz77=False,
                blocked={}, encrypt=None, same=set())
    members = []
    it = iter(argv[1:])
    for a in it:
        if a == '--stub':
            opts['stub'] = int(next(it))
        elif a in ('--type1', '--checked', '--bad-check1', '--bad-check2', '--solid', '--oversize', '--lz77',
                   '--pe-stub'):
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
        elif a == '--blocked':
            k, v = next(it).split(':', 1)
            opts['blocked'][int(k)] = v
        elif a == '--encrypt':
            opts['encrypt'] = next(it)
        elif a == '--same-as-previous':
            opts['same'].add(int(next(it)))
        elif a == '--dir':
            members.append(('dir', next(it), None))
        else:
            name, path = a.split('=', 1)
            members.append(('file', name, path))
    blob = b'\0MZ-stub\0' * (opts['stub'] // 9) + b'\0' * (opts['stub'] % 9)
    if opts['pe_stub']:
        blob += pe_image()
    blob += main_header(opts)
    k = 0
    previous = None
    for kind, name, path in members:
        raw = name.encode('latin-1')
        if kind == 'dir':
            blob += file_record(raw, b'', 0, opts, attributes=0x10)
            continue
        k += 1
        data = b'' if path == '-' else open(path, 'rb').read()
        blob += file_record(raw, data, k, opts, previous=previous)
        previous = data
    if opts['oversize']:
        blob += struct.pack('<HH', 0, 32780) + b'\0' * 32780
    with open(out, 'wb') as f:
        f.write(blob)


if __name__ == '__main__':
    main(sys.argv[1:])
