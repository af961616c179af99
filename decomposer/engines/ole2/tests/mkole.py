#!/usr/bin/env python3
"""Writes compound files for the tests: a tree of storages and streams laid
out in version 3 or 4, with contiguous or interleaved chains, and hostile
variants made by patching the result.

  mkole.py KIND OUT        writes OUT and OUT.manifest
  mkole.py --list          the kinds

The manifest has one line per stream: path (storages joined by '/'), size
and seed; stream bytes are pattern(seed, size) below, so a reader can check
every byte without a copy.
"""
import struct
import sys

ENDOFCHAIN, FREESECT, FATSECT, DIFSECT, NOSTREAM = 0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFFD, 0xFFFFFFFC, 0xFFFFFFFF


def pattern(seed, size):
    return bytes(((seed * 31 + i * 7 + (i >> 8)) & 0xFF) for i in range(size))


class Node:
    def __init__(self, name, kind, data=b"", seed=None, clsid=b"\0" * 16, regular=False):
        self.name, self.kind, self.data, self.seed = name, kind, data, seed
        self.children, self.clsid, self.regular = [], clsid, regular
        self.sid = None

    def add(self, node):
        self.children.append(node)
        return node


def stream(name, size=None, seed=0, data=None, regular=False):
    if data is None:
        data = pattern(seed, size)
    return Node(name, 2, data, seed, regular=regular)


def storage(name, clsid=b"\0" * 16):
    return Node(name, 1, clsid=clsid)


def name_key(n):
    return (len(n.name), n.name.upper())


class Writer:
    def __init__(self, version=3, interleave=False):
        self.version = version
        self.ss = 512 if version == 3 else 4096
        self.interleave = interleave

    def build(self, root):
        ss = self.ss
        # Directory order: breadth of the tree, root first.
        order = [root]
        i = 0
        while i < len(order):
            order.extend(sorted(order[i].children, key=name_key))
            i += 1
        for sid, n in enumerate(order):
            n.sid = sid
        links = {n.sid: [NOSTREAM, NOSTREAM, NOSTREAM] for n in order}

        def tree(nodes):
            if not nodes:
                return NOSTREAM
            mid = len(nodes) // 2
            n = nodes[mid]
            links[n.sid][0] = tree(nodes[:mid])
            links[n.sid][1] = tree(nodes[mid + 1:])
            return n.sid

        for n in order:
            if n.kind in (1, 5):
                links[n.sid][2] = tree(sorted(n.children, key=name_key))

        streams = [n for n in order if n.kind == 2]
        small = [n for n in streams if len(n.data) < 4096 and not n.regular]
        big = [n for n in streams if n not in small]

        # Mini stream.
        mini = bytearray()
        minifat = []
        start = {}
        for n in small:
            if not n.data:
                start[n.sid] = ENDOFCHAIN
                continue
            first = len(mini) // 64
            count = (len(n.data) + 63) // 64
            start[n.sid] = first
            for k in range(count):
                minifat.append(first + k + 1 if k + 1 < count else ENDOFCHAIN)
            mini += n.data + b"\0" * (count * 64 - len(n.data))

        self.sectors = []   # bytes of each sector
        self.fat = []

        def alloc_chain(payloads):
            first = len(self.sectors)
            for k, p in enumerate(payloads):
                self.sectors.append(p + b"\0" * (ss - len(p)))
                self.fat.append(first + k + 1 if k + 1 < len(payloads) else ENDOFCHAIN)
            return first if payloads else ENDOFCHAIN

        def chunks(data):
            return [bytes(data[i:i + ss]) for i in range(0, len(data), ss)]

        if self.interleave and len(big) >= 2:
            # Sectors of all big streams alternate: every chain has gaps.
            parts = [chunks(n.data) for n in big]
            pos = [None] * len(big)
            prev = [None] * len(big)
            k = 0
            while any(parts):
                for j, p in enumerate(parts):
                    if not p:
                        continue
                    s = len(self.sectors)
                    self.sectors.append(p.pop(0).ljust(ss, b"\0"))
                    self.fat.append(ENDOFCHAIN)
                    if prev[j] is None:
                        pos[j] = s
                    else:
                        self.fat[prev[j]] = s
                    prev[j] = s
                k += 1
            for j, n in enumerate(big):
                start[n.sid] = pos[j] if pos[j] is not None else ENDOFCHAIN
        else:
            for n in big:
                start[n.sid] = alloc_chain(chunks(n.data)) if n.data else ENDOFCHAIN

        mini_start = alloc_chain(chunks(mini)) if mini else ENDOFCHAIN
        mf = b"".join(struct.pack("<I", v) for v in minifat)
        mf += struct.pack("<I", FREESECT) * ((-len(minifat)) % (ss // 4))
        minifat_start = alloc_chain(chunks(mf)) if minifat else ENDOFCHAIN
        minifat_count = len(mf) // ss if minifat else 0

        d = bytearray()
        for n in order:
            name = n.name.encode("utf-16-le")
            e = bytearray(128)
            e[0:len(name)] = name
            struct.pack_into("<HBB", e, 64, len(name) + 2, n.kind, 1)
            struct.pack_into("<III", e, 68, *links[n.sid])
            e[80:96] = n.clsid
            if n.kind == 5:
                struct.pack_into("<IQ", e, 116, mini_start, len(mini))
            elif n.kind == 2:
                struct.pack_into("<IQ", e, 116, start[n.sid], len(n.data))
            d += e
        while len(d) % ss:
            e = bytearray(128)
            struct.pack_into("<III", e, 68, NOSTREAM, NOSTREAM, NOSTREAM)
            d += e
        dir_start = alloc_chain(chunks(d))

        # FAT and DIFAT sectors: enough to describe every sector including themselves.
        per = ss // 4
        data_count = len(self.sectors)
        nfat, ndif = 0, 0
        while True:
            need_fat = (data_count + nfat + ndif + per - 1) // per
            need_dif = 0 if need_fat <= 109 else (need_fat - 109 + per - 2) // (per - 1)
            if need_fat == nfat and need_dif == ndif:
                break
            nfat, ndif = need_fat, need_dif
        fat_secs = list(range(data_count, data_count + nfat))
        dif_secs = list(range(data_count + nfat, data_count + nfat + ndif))
        fat = self.fat + [FATSECT] * nfat + [DIFSECT] * ndif
        fat += [FREESECT] * (nfat * per - len(fat))
        for k in range(nfat):
            self.sectors.append(b"".join(struct.pack("<I", v) for v in fat[k * per:(k + 1) * per]))
        rest = fat_secs[109:]
        for k in range(ndif):
            vals = rest[k * (per - 1):(k + 1) * (per - 1)]
            vals += [FREESECT] * (per - 1 - len(vals))
            vals.append(dif_secs[k + 1] if k + 1 < ndif else ENDOFCHAIN)
            self.sectors.append(b"".join(struct.pack("<I", v) for v in vals))

        h = bytearray(512)
        h[0:8] = bytes.fromhex("D0CF11E0A1B11AE1")
        struct.pack_into("<HHHHH", h, 24, 0x3E, self.version, 0xFFFE, 9 if self.version == 3 else 12, 6)
        struct.pack_into("<IIIIIIII", h, 40, 0, nfat, dir_start, 0, 4096, minifat_start, minifat_count,
                         dif_secs[0] if dif_secs else ENDOFCHAIN)
        struct.pack_into("<I", h, 72, ndif)
        head = fat_secs[:109] + [FREESECT] * (109 - min(109, nfat))
        struct.pack_into("<109I", h, 76, *head)
        if self.version == 4:
            h += b"\0" * (ss - 512)
        self.header = h
        return bytes(h) + b"".join(self.sectors)


def manifest(root):
    lines = []

    def walk(n, prefix):
        for c in sorted(n.children, key=name_key):
            path = prefix + c.name
            if c.kind == 2:
                lines.append("%s\t%d\t%d" % (path, len(c.data), c.seed if c.seed is not None else -1))
            else:
                walk(c, path + "/")
    walk(root, "")
    return "\n".join(lines) + "\n"


def tree_basic():
    root = Node("Root Entry", 5)
    root.add(stream("Small", 100, 1))
    root.add(stream("Edge4095", 4095, 2))
    root.add(stream("Edge4096", 4096, 3))
    root.add(stream("Empty", 0, 4))
    sub = root.add(storage("Sub"))
    sub.add(stream("Inner", 700, 5))
    sub.add(stream("Big", 70000, 6))
    return root


def kind_many(version):
    root = Node("Root Entry", 5)
    for k in range(5000):
        root.add(stream("S%05d" % k, (k * 37) % 300, k))
    return Writer(version), root


def kinds():
    table = {}
    table["v3"] = lambda: (Writer(3), tree_basic())
    table["v4"] = lambda: (Writer(4), tree_basic())
    table["gaps"] = lambda: (Writer(3, interleave=True), gaps_tree())
    table["many"] = lambda: kind_many(3)
    table["bigfat"] = lambda: (Writer(3), bigfat_tree())
    table["long"] = lambda: (Writer(3), long_tree())
    table["tiny"] = lambda: (Writer(3), tiny_tree())
    table["write"] = lambda: (Writer(3), write_tree())
    table["write4"] = lambda: (Writer(4), write_tree())
    table["fat109"] = lambda: (Writer(3), fat109_tree())
    table["tiny4"] = lambda: (Writer(4), tiny_tree())
    handler_kinds(table)
    hostile_kinds(table)
    ole1_kinds(table)
    ppt_kinds(table)
    embedded_kinds(table)
    table["bench5000"] = bench_tree
    table["bench-rebuild"] = bench_rebuild_tree
    table["bench-ppt200"] = lambda: ppt([(embedded_object(k), k % 2 == 1, 0) for k in range(200)])
    return table


def write_tree():
    root = Node("Root Entry", 5)
    root.add(stream("G5000", 5000, 21))
    root.add(stream("T10000", 10000, 22))
    root.add(stream("Mini", 1000, 23))
    sub = root.add(storage("Sub"))
    for k, name in enumerate(["A", "B", "C", "D", "E", "F", "G"]):
        sub.add(stream(name, 100 + k, 30 + k))
    return root


def fat109_tree():
    # 109 FAT sectors, the header DIFAT full: one more needs a DIFAT sector.
    root = Node("Root Entry", 5)
    root.add(stream("Huge", 13800 * 512, 24))
    return root


def gaps_tree():
    root = Node("Root Entry", 5)
    root.add(stream("A", 300 * 512 + 17, 7))
    root.add(stream("B", 280 * 512, 8))
    root.add(stream("C", 5000, 9))
    return root


def tiny_tree():
    root = Node("Root Entry", 5)
    root.add(stream("One", 70, 1))
    sub = root.add(storage("Sub"))
    sub.add(stream("Two", 130, 2))
    root.add(stream("Three", 4100, 3))
    return root


def long_tree():
    root = Node("Root Entry", 5)
    root.add(stream("Long", 600 * 512 + 1, 10))
    return root


def bigfat_tree():
    # Over 109 FAT sectors in version 3: more than 109 * 128 sectors.
    root = Node("Root Entry", 5)
    root.add(stream("Huge", 14200 * 512, 11))
    root.add(stream("Tail", 5000, 12))
    return root


EICAR = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"


def ole10native(label, temp_path, data, path_len=None, kind=2, marker=3):
    """An OLE1 native stream: size, type, label, source path, two u16s, the
    temporary path with its length, then the data with its size."""
    t = temp_path.encode("latin-1")
    body = struct.pack("<H", kind) + label.encode() + b"\0" + b"C:\\src\\" + label.encode() + b"\0"
    body += struct.pack("<HH", 0, marker)
    body += struct.pack("<I", len(t) if path_len is None else path_len) + t
    body += struct.pack("<I", len(data)) + data
    return struct.pack("<I", len(body)) + body


def data_record(name, payload, lcb=None):
    """A Word picture record carrying a file: a 68-byte header, then a block
    of length L holding the name marker and the name, then 77 bytes, then
    the file's data."""
    wname = ("C:\\pics\\" + name).encode("utf-16-le") + b"\0\0"
    block = bytearray(8) + b"\xFF\x01\x00\x00\x08\x00" + wname
    struct.pack_into("<I", block, 4, len(block))
    body = bytes(block) + b"\0" * 77 + payload
    rec = bytearray(68)
    struct.pack_into("<IHH", rec, 0, 68 + len(body) if lcb is None else lcb, 68, 100)
    return bytes(rec) + body


def single(name, data, version=3):
    root = Node("Root Entry", 5)
    root.add(stream(name, data=data))
    return Writer(version), root


def handler_kinds(table):
    table["zlib5"] = lambda: single("Zipped", bytes([5, 0, 0, 0]) + __import__("zlib").compress(b"hello"))
    table["zlibbad"] = lambda: single("Zipped", bytes([5, 0, 0, 0, 0x78, 0x9C]) + b"not a zlib stream at all")
    table["zlibbyte3"] = lambda: single("Zipped", bytes([5, 0, 0, 1]) + __import__("zlib").compress(b"hello"))
    table["zlibbomb"] = lambda: single("Zipped", bytes([0xFF, 0xFF, 0xFF, 0]) +
                                       __import__("zlib").compress(b"\0" * (64 << 20), 6))
    table["zlibeicar"] = lambda: single("Zipped", struct.pack("<I", len(EICAR)) + __import__("zlib").compress(EICAR))
    table["eicar"] = lambda: single("Plain", b"head " + EICAR + b" tail")
    for n in (4095, 4096):
        table["native%d" % n] = (lambda n=n: single("\x01Ole10Native", ole10native(
            "lab.txt", "C:\\Temp\\" + "p" * (n - 12) + ".txt", b"native data " * 30,
            path_len=n if n > 4095 else None)))
    table["native"] = lambda: single("\x01Ole10Native", ole10native("label.txt", "C:\\Temp\\dropped.com", EICAR))
    table["nativeup"] = lambda: single("\x01Ole10Native", ole10native("x", "..\\..\\x", b"up"))
    table["nativeabs"] = lambda: single("\x01Ole10Native", ole10native("x", "/etc/x", b"abs"))
    table["data"] = lambda: single("Data", data_record("one.bin", b"first payload") +
                                   data_record("two.bin", b"second payload!"))
    table["datawrap"] = lambda: single("Data", data_record("one.bin", b"first payload") +
                                       data_record("wrap.bin", b"x" * 200, lcb=0xFFFFFFF0))
    word = bytearray(64)
    word[11] = 1
    table["word-enc"] = lambda: single("WordDocument", bytes(word))
    table["word11"] = lambda: single("WordDocument", b"\0" * 10 + b"\x01")
    book = bytearray(64)
    struct.pack_into("<HH", book, 20, 0x86, 0)
    struct.pack_into("<H", book, 24, 0x2F)
    table["workbook-enc"] = lambda: single("Workbook", bytes(book))
    cu = bytearray(40)
    cu[12:16] = b"\xDF\xC4\xD1\xF3"
    table["curuser-enc"] = lambda: single("Current User", bytes(cu))
    table["encpkg"] = lambda: single("EncryptedPackage", b"\x10\0\0\0\0\0\0\0" + b"E" * 100)


class RawWriter:
    def __init__(self, data):
        self.data = data

    def build(self, root):
        return self.data


def ole1_object(class_name=b"Package", label=b"label.txt", path=b"C:\\src\\label.txt",
                data_path=b"C:\\Temp\\dropped.com\0", data=b"", kind=3 << 16, d=None, topic=b""):
    """An OLE 1.0 embedded object whose native data is a Packager stream."""
    native = struct.pack("<H", 2) + label + b"\0" + path + b"\0" + struct.pack("<I", kind)
    native += struct.pack("<I", len(data_path) if d is None else d) + data_path
    native += struct.pack("<I", len(data)) + data
    obj = struct.pack("<III", 0x501, 2, len(class_name) + 1) + class_name + b"\0"
    obj += struct.pack("<I", len(topic)) + topic + struct.pack("<I", len(topic)) + topic
    obj += struct.pack("<I", len(native)) + native
    return obj


def ole1_kinds(table):
    def raw(data):
        return lambda: (RawWriter(data), Node("Root Entry", 5))
    table["ole1"] = raw(ole1_object(data=EICAR))
    for cls in (b"PACKAGE", b"pAcKaGe", b"Packager", b"Pack"):
        table["ole1-" + cls.decode()] = raw(ole1_object(class_name=cls, data=b"class " + cls))
    table["ole1-d4095"] = raw(ole1_object(data_path=b"C:\\" + b"d" * 4087 + b".txt\0", data=b"long path"))
    table["ole1-d4096"] = raw(ole1_object(data_path=b"C:\\" + b"d" * 4088 + b".txt\0", data=b"too long"))
    table["ole1-60000"] = raw(ole1_object(data=pattern(1, 60000)))
    table["ole1-70000"] = raw(ole1_object(data=pattern(2, 70000)))
    table["ole1-empty"] = raw(ole1_object(data=b""))
    table["ole1-topic"] = raw(ole1_object(data=b"named topic", topic=b"a topic\0"))
    table["ole1-two"] = raw(ole1_object(data=b"first") +
                            ole1_object(data_path=b"C:\\Temp\\second.txt\0", data=b"second"))
    table["ole1-noversion"] = raw(b"\0" * 4 + ole1_object(data=b"x")[4:])
    table["ole1-up"] = raw(ole1_object(data_path=b"../../x\0", data=b"up"))
    table["ole1-abs"] = raw(ole1_object(data_path=b"/etc/x\0", data=b"abs"))


def rec(rtype, data, inst=0, ver=0):
    return struct.pack("<HHI", (inst << 4) | ver, rtype, len(data)) + data


def ppt(objects, loop_edits=False, dir_overrun=False, macro=False):
    """A presentation: "Current User" and "PowerPoint Document" with a
    Document whose ExObjList lists the objects, each (bytes, compressed,
    embed type), kept in object storage records reached through the persist
    directory of the one user edit."""
    embeds = b""
    for k, (_, _, etype) in enumerate(objects):
        atom = struct.pack("<IIIIII", 1, etype, k + 1, 0, k + 2, 0)
        embeds += rec(0x0FCC, rec(0x0FC3, atom), ver=0xF)
    vba_id = len(objects) + 2
    lst = rec(0x03FF, rec(0x0400, struct.pack("<III", vba_id, 1, 2)), ver=0xF) if macro else b""
    doc = rec(0x03E8, rec(0x07D0, lst, ver=0xF) + rec(0x0409, rec(0x040A, b"\0" * 8) + embeds, ver=0xF), ver=0xF)
    if macro:
        # A slide whose shape runs the macro "Macro1" when clicked, its
        # text range after it.
        info = rec(0x0FF2, rec(0x0FF3, bytes([0] * 8 + [1] + [0] * 4)) + rec(0x0FBA, "Macro1".encode("utf-16-le"),
                                                                            inst=0), ver=0xF)
        doc += rec(0x03EE, rec(0x03F2, b"\0" * 4) + info + rec(0x0FDF, b"\0" * 8), ver=0xF)
    stream_bytes = bytearray(doc)
    offsets = [0]
    for data, compressed, _ in objects:
        offsets.append(len(stream_bytes))
        if compressed:
            body = struct.pack("<I", len(data)) + __import__("zlib").compress(data)
            stream_bytes += rec(0x1011, body, inst=1)
        else:
            stream_bytes += rec(0x1011, data)
    if macro:
        offsets.append(len(stream_bytes))
        vba = Writer(3).build(single("VBA", b"Attribute VB_Name")[1])
        stream_bytes += rec(0x1011, struct.pack("<I", len(vba)) + __import__("zlib").compress(vba), inst=1)
    pdir = len(stream_bytes)
    count = len(offsets) + (1000 if dir_overrun else 0)
    stream_bytes += rec(0x1772, struct.pack("<I", 1 | (count << 20)) + b"".join(struct.pack("<I", o) for o in offsets))
    edit = len(stream_bytes)
    last = edit if loop_edits else 0
    doc_ref = 999 if loop_edits else 1
    stream_bytes += rec(0x0FF5, struct.pack("<IHBBIIIIHH", 0, 0, 0, 3, last, pdir, doc_ref, len(offsets), 1, 0))
    cu = rec(0x0FF6, struct.pack("<IIIHHBBH", 20, 0xE391C05F, edit, 0, 0x3F4, 3, 0, 0))
    root = Node("Root Entry", 5)
    root.add(stream("Current User", data=cu))
    root.add(stream("PowerPoint Document", data=bytes(stream_bytes)))
    return Writer(3), root


def embedded_object(seed, payload=None):
    root = Node("Root Entry", 5)
    root.add(stream("Contents", 300, seed))
    if payload is not None:
        root.add(stream("Payload", data=payload))
    return Writer(3).build(root)


def ppt_kinds(table):
    table["ppt3"] = lambda: ppt([(embedded_object(1), False, 0), (embedded_object(2), True, 0),
                                 (embedded_object(3), False, 0)])
    table["pptlinked"] = lambda: ppt([(embedded_object(1), False, 1), (embedded_object(2), False, 0)])
    table["ppteicar"] = lambda: ppt([(embedded_object(4, EICAR), True, 0)])
    table["pptbomb"] = lambda: ppt([(b"\0" * (64 << 20), True, 0)])
    table["pptsmall"] = lambda: ppt([(b"object one", False, 0), (b"object two " * 20, True, 0)])
    table["pptloop"] = lambda: ppt([(embedded_object(1), False, 0)], loop_edits=True)
    table["pptoverrun"] = lambda: ppt([(embedded_object(1), False, 0)], dir_overrun=True)
    table["pptmacro"] = lambda: ppt([(embedded_object(1), False, 0)], macro=True)


def clsid(text):
    """A CLSID in its binary form from its usual text form."""
    p = text.strip("{}").split("-")
    return struct.pack("<IHH", int(p[0], 16), int(p[1], 16), int(p[2], 16)) + bytes.fromhex(p[3] + p[4])


EXCEL = clsid("00020820-0000-0000-C000-000000000046")
WORD = clsid("00020906-0000-0000-C000-000000000046")


def compobj(user_type, length=None):
    """A CompObj stream: header, CLSID, then the user type, clipboard format
    and program id, each with its length (the zero byte counted)."""
    def text(t):
        return struct.pack("<I", len(t) + 1) + t + b"\0"
    u = struct.pack("<I", len(user_type) + 1 if length is None else length) + user_type + b"\0"
    return (b"\x01\x00\xfe\xff\x03\x0a\x00\x00\xff\xff\xff\xff" + b"\0" * 16 + u + text(b"Biff8") +
            text(b"Excel.Sheet.8") + b"\xf4\x39\xb2\x71" + b"\0" * 12)


def obj_storage(name, user_type, streams, cls=b"\0" * 16):
    s = storage(name, cls)
    if user_type is not None:
        s.add(stream("\x01CompObj", data=compobj(user_type)))
    for n, d in streams:
        s.add(stream(n, data=d))
    return s


def small_zip():
    import io
    import zipfile
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        z.writestr("sheet.xml", "<sheet/>" * 10)
        z.writestr("other.xml", "<other/>")
    return out.getvalue()


def objpool_tree(payload=b"workbook data " * 20, package=None):
    """A word-processing document whose ObjectPool holds a workbook kept
    whole, a spreadsheet package, a slide (dropped) and an OLE1 package."""
    root = Node("Root Entry", 5)
    root.add(stream("WordDocument", data=b"\xec\xa5" + b"\0" * 200))
    root.add(stream("1Table", 300, 41))
    pool = root.add(storage("ObjectPool"))
    pool.add(obj_storage("_1000000001", b"Microsoft Excel Worksheet",
                         [("Workbook", payload), ("\x03ObjInfo", b"\0" * 6)], EXCEL))
    pool.add(obj_storage("_1000000002", b"Microsoft Excel Worksheet",
                         [("Package", package or b"PK\x03\x04" + pattern(42, 500))], EXCEL))
    pool.add(obj_storage("_1000000003", b"Microsoft PowerPoint Slide", [("Slide", pattern(43, 200))]))
    pool.add(obj_storage("_1000000004", b"Package",
                         [("\x01Ole10Native", ole10native("pkg.txt", "C:\\Temp\\pkg.txt", b"package text"))]))
    return root


def mbd_tree(payload):
    """A workbook with an embedded Word document kept in an MBD storage."""
    root = Node("Root Entry", 5)
    root.add(stream("Workbook", 600, 44))
    root.add(obj_storage("MBD0001A2B3", b"Microsoft Word Document",
                         [("WordDocument", payload), ("Notes", pattern(45, 5000))], WORD))
    return root


def embedded_kinds(table):
    table["objpool"] = lambda: (Writer(3), objpool_tree())
    table["objpool-zip"] = lambda: (Writer(3), objpool_tree(package=small_zip()))
    table["mbd"] = lambda: (Writer(3), mbd_tree(b"\0" * 12 + pattern(46, 900)))
    table["mbd-eicar"] = lambda: (Writer(3), mbd_tree(b"\0" * 12 + EICAR))
    table["mbd-empty"] = lambda: (Writer(3), mbd_tree(b""))

    def objpool_eicar():
        # The OLE1 package of the ObjectPool carries the test file.
        root = objpool_tree()
        pool = [n for n in root.children if n.name == "ObjectPool"][0]
        package = sorted(pool.children, key=name_key)[3]
        native = [n for n in package.children if n.name == "\x01Ole10Native"][0]
        native.data = ole10native("eicar.com", "C:\\Temp\\eicar.com", EICAR)
        return Writer(3), root
    table["objpool-eicar"] = objpool_eicar

    def bare():
        root = Node("Root Entry", 5)
        root.add(stream("\x01CompObj", data=compobj(b"Package")))
        root.add(stream("\x01Ole10Native", data=ole10native("bare.txt", "C:\\Temp\\bare.txt", b"bare package")))
        return Writer(3), root
    table["olebare"] = bare

    def badlen():
        root = Node("Root Entry", 5)
        root.add(obj_storage("MBD0001", None, [("\x01CompObj", compobj(b"Microsoft Excel Worksheet", 40)),
                                                ("Workbook", b"x" * 10)]))
        return Writer(3), root
    table["mbd-badlen"] = badlen

    def shared(w, root, d):
        # The package object's stream links to a stream of the workbook
        # object, collected before it.
        pool = [n for n in root.children if n.name == "ObjectPool"][0]
        objs = sorted(pool.children, key=name_key)
        book = [n for n in objs[0].children if n.name == "Workbook"][0]
        native = [n for n in objs[3].children if n.name == "\x01Ole10Native"][0]
        struct.pack_into("<I", d, entry_at(w, d, native.sid) + 72, book.sid)
    table["objshared"] = patched("objpool", shared)

    def empties():
        root = Node("Root Entry", 5)
        for name in ("E1", "E2", "E3"):
            root.add(stream(name, data=b""))
        return Writer(3), root
    table["empties"] = empties
    table["rootonly"] = lambda: (Writer(3), Node("Root Entry", 5))
    # One stream of 127 sectors and one directory sector: 128 sectors
    # before the FAT is placed.
    table["fill128"] = lambda: single("Fill", pattern(47, 127 * 512))


def bench_tree():
    # About 200 MB in 5,000 streams of 40,000 bytes, quick to make.
    block = bytes(range(256)) * 157
    root = Node("Root Entry", 5)
    for k in range(5000):
        root.add(stream("B%05d" % k, data=block[k % 256:k % 256 + 40000], regular=True))
    return Writer(3), root


def bench_rebuild_tree():
    # The 200 MB tree with a word-processing document's ObjectPool holding
    # two workbooks: one is deleted by the rebuild benchmark.
    writer, root = bench_tree()
    pool = root.add(storage("ObjectPool"))
    for k in (1, 2):
        pool.add(obj_storage("_100000000%d" % k, b"Microsoft Excel Worksheet",
                             [("Workbook", pattern(50 + k, 20000))], EXCEL))
    return writer, root


def patched(kind, patch):
    def make():
        writer, root = kinds()[kind]()
        return PatchedWriter(writer, patch), root
    return make


class PatchedWriter:
    def __init__(self, writer, patch):
        self.writer, self.patch = writer, patch

    def build(self, root):
        data = bytearray(self.writer.build(root))
        self.patch(self.writer, root, data)
        return bytes(data)


def fat_set(w, data, sector, value):
    ss = w.ss
    fat_sector = struct.unpack_from("<I", w.header, 76 + 4 * (sector // (ss // 4)))[0]
    struct.pack_into("<I", data, (fat_sector + 1) * ss + 4 * (sector % (ss // 4)), value)


def entry_at(w, data, sid):
    ss = w.ss
    dir_start = struct.unpack_from("<I", w.header, 48)[0]
    return (dir_start + 1) * ss + 128 * sid   # directories here fit their first sectors


def hostile_kinds(table):
    def loop(w, root, d):
        s = [n for n in root.children if n.name == "Long"][0]
        fat_set(w, d, 5, 5)
    table["h-fatself"] = patched("long", loop)
    table["h-fatback"] = patched("long", lambda w, r, d: fat_set(w, d, 300, 0))
    table["h-fatspecial"] = patched("long", lambda w, r, d: fat_set(w, d, 7, FATSECT))
    table["h-fatpastend"] = patched("long", lambda w, r, d: fat_set(w, d, 7, 0x00FFFFFF))
    # The chain broken later: inside the copy's first run of 256 sectors,
    # and inside its second.
    table["h-fatlate"] = patched("long", lambda w, r, d: fat_set(w, d, 100, FATSECT))
    table["h-fatrun2"] = patched("long", lambda w, r, d: fat_set(w, d, 300, FATSECT))

    def short_difat(w, root, d):
        struct.pack_into("<I", d, 72, 0)
    table["h-shortdifat"] = patched("bigfat", short_difat)

    def dirloop(w, root, d):
        dir_start = struct.unpack_from("<I", w.header, 48)[0]
        fat_set(w, d, dir_start, dir_start)
    table["h-dirloop"] = patched("tiny", dirloop)

    def sibling_cycle(w, root, d):
        # Root's tree: every node's right link points back to the tree root.
        for n in root.children:
            struct.pack_into("<I", d, entry_at(w, d, n.sid) + 72, root.children[0].sid)
    table["h-siblingcycle"] = patched("tiny", sibling_cycle)

    def second_root(w, root, d):
        d[entry_at(w, d, 1) + 66] = 5
    table["h-secondroot"] = patched("tiny", second_root)

    def many_entries():
        root = Node("Root Entry", 5)
        for k in range(16400):
            root.add(stream("E%05d" % k, data=b"x"))
        return Writer(3), root
    table["h-entries"] = many_entries


def main(argv):
    table = kinds()
    if argv[1:2] == ["--list"]:
        print("\n".join(sorted(table)))
        return 0
    if len(argv) != 3 or argv[1] not in table:
        sys.stderr.write("usage: mkole.py KIND OUT | --list\n")
        return 2
    writer, root = table[argv[1]]()
    data = writer.build(root)
    with open(argv[2], "wb") as f:
        f.write(data)
    with open(argv[2] + ".manifest", "w") as f:
        f.write(manifest(root))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
