#!/usr/bin/env python3
"""Writes the ZIP fixtures no Debian archiver makes: LZMA members, hostile
names, bombs. Usage: mkzip.py KIND OUT [ARGS]."""
import struct
import sys
import zipfile
import zlib


def lzma(out, src):
    with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_LZMA) as z:
        z.write(src, "data.bin")
        z.writestr("small.txt", b"hello lzma\n" * 10)


def names(out):
    with zipfile.ZipFile(out, "w") as z:
        z.writestr("../x", b"outside?\n")
        z.writestr("/etc/passwd", b"not the real one\n")
        z.writestr("ok.txt", b"fine\n")


def zeros(out, size):
    # A deflated member of `size` zero bytes, written in pieces.
    with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        with z.open("zeros.bin", "w", force_zip64=True) as f:
            chunk = bytes(1 << 20)
            left = size
            while left:
                n = min(left, len(chunk))
                f.write(chunk[:n])
                left -= n


def overlap(out, count, size):
    # One deflated kernel under `count` directory entries.
    data = bytes(size)
    packed = zlib.compressobj(9, zlib.DEFLATED, -15)
    body = packed.compress(data) + packed.flush()
    crc = zlib.crc32(data)
    name = b"kernel"
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0x21, crc, len(body), size, len(name), 0) + name
    directory = b""
    for i in range(count):
        n = b"m%04d" % i
        directory += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0x21, crc, len(body), size,
                                 len(n), 0, 0, 0, 0, 0, 0) + n
    start = len(local) + len(body)
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(directory), start, 0)
    with open(out, "wb") as f:
        f.write(local + body + directory + end)


def nested(out, width, depth, payload):
    # `width` members per level, each a zip of the level below.
    inner = payload
    for level in range(depth):
        import io
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", compression=zipfile.ZIP_DEFLATED) as z:
            for i in range(width):
                z.writestr("l%d_%02d.zip" % (level, i) if level else "p%02d.bin" % i, inner)
        inner = buf.getvalue()
    with open(out, "wb") as f:
        f.write(inner)


class _Bits:
    """Bits least significant first."""

    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def put(self, value, count):
        self.acc |= value << self.n
        self.n += count
        while self.n >= 8:
            self.out.append(self.acc & 0xFF)
            self.acc >>= 8
            self.n -= 8

    def code(self, symbol, length):
        # Shannon-Fano code of a tree with all lengths equal: the symbol's
        # bits inverted, most significant first.
        inverted = ~symbol & ((1 << length) - 1)
        for i in range(length - 1, -1, -1):
            self.put((inverted >> i) & 1, 1)

    def done(self):
        if self.n:
            self.out.append(self.acc & 0xFF)
        return bytes(self.out)


def implode_data(data, big, literal_tree):
    """Implodes with fixed trees: 6-bit length and distance codes, literals
    raw or 8-bit coded; greedy matching on 3-byte prefixes."""
    bits = _Bits()
    if literal_tree:
        bits.put(15, 8)
        for _ in range(16):
            bits.put(0xF7, 8)
    for _ in range(2):
        bits.put(3, 8)
        for _ in range(4):
            bits.put(0xF5, 8)
    low = 7 if big else 6
    window = 8192 if big else 4096
    minimum = 3 if literal_tree else 2
    longest = minimum + 63 + 255
    last = {}
    i, n = 0, len(data)
    while i < n:
        best, where = 0, 0
        key = data[i:i + 3]
        j = last.get(key) if len(key) == 3 else None
        if j is not None and i - j <= window:
            length = 0
            while i + length < n and length < longest and data[j + length] == data[i + length]:
                length += 1
            if length >= minimum:
                best, where = length, j
        if len(key) == 3:
            last[key] = i
        if best:
            distance = i - where - 1
            bits.put(0, 1)
            bits.put(distance & ((1 << low) - 1), low)
            bits.code(distance >> low, 6)
            code = best - minimum
            bits.code(min(code, 63), 6)
            if code >= 63:
                bits.put(code - 63, 8)
            for k in range(i + 1, min(i + best, n - 2)):
                last[data[k:k + 3]] = k
            i += best
        else:
            bits.put(1, 1)
            if literal_tree:
                bits.code(data[i], 8)
            else:
                bits.put(data[i], 8)
            i += 1
    return bits.done()


def implode(out, members):
    """members: (name, data, big, literal_tree); a ZIP of imploded members."""
    body = bytearray()
    central = bytearray()
    for name, data, big, literal_tree in members:
        packed = implode_data(data, big, literal_tree)
        flags = (2 if big else 0) | (4 if literal_tree else 0)
        crc = zlib.crc32(data)
        raw = name.encode()
        offset = len(body)
        body += struct.pack("<IHHHHHIIIHH", 0x04034B50, 10, flags, 6, 0, 0x21, crc, len(packed), len(data),
                            len(raw), 0) + raw + packed
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 10, 10, flags, 6, 0, 0x21, crc, len(packed),
                               len(data), len(raw), 0, 0, 0, 0, 0, offset) + raw
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(members), len(members), len(central), len(body), 0)
    with open(out, "wb") as f:
        f.write(bytes(body) + bytes(central) + end)


def understated(out, descriptor, members):
    """Deflated members, the last one's directory record saying its
    compressed size is 1 byte; its local header (or, with `descriptor`, the
    data descriptor after its data) has the true size."""
    body = bytearray()
    central = bytearray()
    for index, (name, data) in enumerate(members):
        packer = zlib.compressobj(6, zlib.DEFLATED, -15)
        packed = packer.compress(data) + packer.flush()
        crc = zlib.crc32(data)
        raw = name.encode()
        flags = 8 if descriptor else 0
        offset = len(body)
        if descriptor:
            body += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, 8, 0, 0x21, 0, 0, 0, len(raw), 0) + raw
            body += packed + struct.pack("<IIII", 0x08074B50, crc, len(packed), len(data))
        else:
            body += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, 8, 0, 0x21, crc, len(packed), len(data),
                                len(raw), 0) + raw + packed
        told = 1 if index == len(members) - 1 else len(packed)
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, flags, 8, 0, 0x21, crc, told, len(data),
                               len(raw), 0, 0, 0, 0, 0, offset) + raw
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(members), len(members), len(central), len(body), 0)
    with open(out, "wb") as f:
        f.write(bytes(body) + bytes(central) + end)


def _end(data):
    at = data.rindex(b"PK\x05\x06")
    count, size, offset = struct.unpack("<HII", data[at + 10:at + 20])
    return at, count, size, offset


def _records(data, offset, size):
    # The central records as (position, bytes).
    out, at = [], offset
    while at < offset + size:
        n, e, c = struct.unpack("<HHH", data[at + 28:at + 34])
        out.append((at, data[at:at + 46 + n + e + c]))
        at += 46 + n + e + c
    return out


def directory(out, how, members):
    # A deflated ZIP of `members` whose directory is then changed: "count"
    # makes the end record's count one short of the records; "comment" ends
    # the archive comment with a second end record naming the last record
    # only; "shared" adds a record SHARED.dup naming the first member's
    # local header.
    import io
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression=zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            z.writestr(name, data)
    data = buf.getvalue()
    at, count, size, offset = _end(data)
    records = _records(data, offset, size)
    if how == "count":
        data = data[:at + 8] + struct.pack("<HH", count - 1, count - 1) + data[at + 12:]
    elif how == "comment":
        last_at, last = records[-1]
        fake = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(last), last_at, 0)
        data = data[:at + 20] + struct.pack("<H", len(fake)) + fake
    elif how == "shared":
        first = bytearray(records[0][1])
        n = struct.unpack("<H", first[28:30])[0]
        dup = bytes(first[:28]) + struct.pack("<H", n + 4) + bytes(first[30:46 + n]) + b".dup" + bytes(first[46 + n:])
        central = b"".join(r for _, r in records) + dup
        end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count + 1, count + 1, len(central), offset, 0)
        data = data[:offset] + central + end
    else:
        sys.exit("unknown directory change " + how)
    with open(out, "wb") as f:
        f.write(data)


def read_members(items):
    """NAME=FILE arguments as (name, bytes of FILE) pairs."""
    members = []
    for item in items:
        name, path = item.split("=", 1)
        with open(path, "rb") as f:
            members.append((name, f.read()))
    return members


kind, out = sys.argv[1], sys.argv[2]
if kind == "lzma":
    lzma(out, sys.argv[3])
elif kind == "names":
    names(out)
elif kind == "zeros":
    zeros(out, int(sys.argv[3]))
elif kind == "implode":
    # implode OUT FLAGS NAME=FILE...: FLAGS is 0, 2, 4 or 6 (bit 1: 8 KiB
    # dictionary, bit 2: literal tree).
    flags = int(sys.argv[3])
    implode(out, [(name, data, bool(flags & 2), bool(flags & 4)) for name, data in read_members(sys.argv[4:])])
elif kind == "overlap":
    overlap(out, int(sys.argv[3]), int(sys.argv[4]))
elif kind == "understated":
    # understated OUT DESCRIPTOR NAME=FILE...: DESCRIPTOR 1 gives every
    # member a data descriptor.
    understated(out, sys.argv[3] == "1", read_members(sys.argv[4:]))
elif kind == "directory":
    # directory OUT HOW NAME=FILE...
    directory(out, sys.argv[3], read_members(sys.argv[4:]))
elif kind == "nested":
    nested(out, int(sys.argv[3]), int(sys.argv[4]), sys.argv[5].encode())
else:
    sys.exit("unknown kind " + kind)
