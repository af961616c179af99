#!/usr/bin/env python3
"""Writes, field by field, the identification fixtures no free program
writes: LHA -lh0- archives of header levels 0 to 2, RAR, ACE, TNEF,
AppleSingle, MacBinary, MMS, InstallShield, OLE2 and package heads, a PNG
behind a 241-byte header, gzip-family heads, and DOS, PE and NE
self-extractors around an archive given on the command line.

  mkheads.py DIR ZIP ARJ SEVENZIP
  mkheads.py hostile DIR
"""
import os
import struct
import sys


def crc16_arc(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def crc16_ccitt(data):
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


def lha(level, name=b"hello.txt", data=b"hello from a stored LHA member\n"):
    crc = crc16_arc(data)
    method = b"-lh0-"
    if level == 0:
        body = method + struct.pack("<IIIBB", len(data), len(data), 0x4A210000, 0x20, 0)
        body += bytes([len(name)]) + name + struct.pack("<H", crc)
        return bytes([len(body), sum(body) & 0xFF]) + body + data + b"\0"
    if level == 1:
        ext = b""  # no extended headers: the next-size word is 0
        body = method + struct.pack("<IIIBB", len(data) + len(ext), len(data), 0x4A210000, 0x20, 1)
        body += bytes([len(name)]) + name + struct.pack("<H", crc) + b"U" + struct.pack("<H", 0)
        return bytes([len(body), sum(body) & 0xFF]) + body + ext + data + b"\0"
    # Level 2: the whole header's size first, extended headers for the name.
    name_ext = struct.pack("<H", 3 + len(name)) + b"\x01" + name
    fixed = 24
    total = fixed + len(name_ext) + 2
    head = struct.pack("<H", total) + method + struct.pack("<IIIBB", len(data), len(data), 0x5FD00000, 0x20, 2)
    head += struct.pack("<H", crc) + b"U" + name_ext + struct.pack("<H", 0)
    assert len(head) == total
    return head + data + b"\0"


def le16(v):
    return struct.pack("<H", v)


def le32(v):
    return struct.pack("<I", v)


def put(buf, at, data):
    if len(buf) < at + len(data):
        buf.extend(b"\0" * (at + len(data) - len(buf)))
    buf[at:at + len(data)] = data


def dos(last_page, pages, new_header):
    f = bytearray(64)
    put(f, 0, b"MZ")
    put(f, 2, le16(last_page))
    put(f, 4, le16(pages))
    put(f, 60, le32(new_header))
    return f


NEW = 0x80


def pe(sections, alignment=0x200, headers=0x200, debug=(0, 0)):
    """sections: (name, virtual address, raw size, raw pointer)."""
    f = dos(0x90, 1, NEW)
    put(f, NEW, b"PE\0\0")
    put(f, NEW + 4, le16(0x14C) + le16(len(sections)) + le32(0) * 3 + le16(224) + le16(0x0102))
    opt = NEW + 24
    put(f, opt, le16(0x10B))
    put(f, opt + 16, le32(0x1000))
    put(f, opt + 28, le32(0x400000))
    put(f, opt + 32, le32(0x1000))
    put(f, opt + 36, le32(alignment))
    put(f, opt + 56, le32(0x4000))
    put(f, opt + 60, le32(headers))
    put(f, opt + 92, le32(16))
    put(f, opt + 144, le32(debug[0]) + le32(debug[1]))
    at = opt + 224
    for name, va, raw_size, raw in sections:
        put(f, at, name.ljust(8, b"\0")[:8] + le32(raw_size) + le32(va) + le32(raw_size) + le32(raw))
        at += 40
    for name, va, raw_size, raw in sections:
        put(f, raw + raw_size - 1, b"\0")
    return f


def ne(description):
    f = dos(0x90, 1, NEW)
    put(f, NEW, b"NE" + b"\x05\x0a")
    put(f, NEW + 0x0C, le16(0x0302))  # program flags: a Windows application
    put(f, NEW + 0x36, b"\x02")  # target: Windows
    put(f, NEW + 0x3E, le16(0x030A))  # expected Windows version 3.10
    put(f, NEW + 44, le32(0xC0))
    put(f, 0xC0, bytes([len(description)]) + description)
    put(f, 0x1FF, b"\0")
    return f


def write(directory, name, data):
    with open(os.path.join(directory, name), "wb") as out:
        out.write(bytes(data))


def main():
    directory, zip_path, arj_path, sevenzip_path = sys.argv[1:5]
    archive = open(zip_path, "rb").read()
    arj = open(arj_path, "rb").read()
    sevenzip = open(sevenzip_path, "rb").read()
    w = lambda name, data: write(directory, name, data)

    for level in range(3):
        w("lh0-level%d.lzh" % level, lha(level))
    w("rar15.rar", b"Rar!\x1a\x07\x00" + le16(0x90CF) + b"\x73" + le16(0) + le16(13) + b"\0" * 6 + b"\0" * 40)
    w("rar50.rar", b"Rar!\x1a\x07\x01\x00" + b"\x33\x92\xb5\xe5\x0a\x01\x05\x06\x00\x05\x01\x01\x80\x80\x00")
    ace = bytearray(64)
    put(ace, 2, le16(31))
    put(ace, 7, b"**ACE**")
    put(ace, 14, b"\x14\x14\x02")
    w("main.ace", ace)
    w("winmail.dat", b"\x78\x9f\x3e\x22" + le16(0x0001) + b"\x01\x06\x90\x08\x00\x04\x00\x00\x00" + b"\0" * 32)
    w("apple.as", b"\x00\x05\x16\x00\x00\x02\x00\x00" + b"\0" * 16 + le16(0) + b"\0" * 32)
    mac = bytearray(128)
    put(mac, 1, bytes([9]) + b"hello.txt")
    put(mac, 65, b"TEXTttxt")
    put(mac, 83, struct.pack(">I", 12))
    put(mac, 124, struct.pack(">H", crc16_ccitt(bytes(mac[:124]))))
    w("mac.bin", mac + b"hello, mac!\n" + b"\0" * 116)
    mac_bad = bytearray(mac)
    put(mac_bad, 101, b"\1")  # the CRC no longer holds and byte 101 is set
    w("mac-twin.bin", mac_bad + b"hello, mac!\n" + b"\0" * 116)
    w("message.mms", b"\x8c\x84\x98T1\x00\x8d\x90\x89\x01\x81" + b"\0" * 20)
    w("setup.cab", b"ISc(" + le32(0x01000004) + b"\0" * 56)
    w("doc.ole", b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + b"\0" * 16 + le16(0x3E) + le16(3) + le16(0xFFFE) + b"\0" * 478)
    w("package1.pkg", b"SMFF" + b"\0" * 60)
    kind2 = bytearray(96)
    put(kind2, 0, b"\x09\0\0\0\x01\0\0\0")
    put(kind2, 52, b"\x14")
    put(kind2, 80, b"\x11")
    w("package2.pkg", kind2)
    png = open(os.path.join(directory, "image.png"), "rb").read() if os.path.exists(
        os.path.join(directory, "image.png")) else b"\x89PNG\r\n\x1a\n" + b"\0" * 40
    behind = bytearray(241) + png
    put(behind, 0, le32(len(behind)))
    w("png-behind.bin", behind)
    twin = bytearray(behind)
    put(twin, 0, le32(len(behind) + 1))  # the size word one off
    w("png-behind-twin.bin", twin)
    w("pack.z", b"\x1f\x1e" + b"\x00\x00\x00\x05" + b"\x61\x62\x63\x64\x65" * 4)
    w("stored1.Z", b"\x1F\x9D\xAC\x44\x39\x02\x06\x6C\xA0\x40\x06\x0C\x18\x33\x60\xD8" + b"\x11" * 32)
    w("stored2.gz", b"\x1F\x8B\x03\x00\x44\x00\x64\x00\x00\x00\x00\x00\x00\x00\x08\x00" + b"\x11" * 32)
    w("stored3.lzh", b"\x1F\xA0\x49\x2D\x2B\xB6\x4F\x47\xBC\x02\x94\x61\xF4\xF0\x6E\x4E" + b"\x11" * 32)
    w("pk-alone", b"PK\x03\x04")
    w("seven-behind-text.bin", b"x" * 99 + b"\n" + sevenzip)
    # A ZIP header at 5000 in 20 KB of text: found only by the deep scan.
    text = (b"lorem ipsum dolor sit amet, consectetur adipiscing elit\n" * 400)[:20480]
    w("zip-in-text.txt", text[:5000] + archive + text[5000 + len(archive):])

    # Executables. A PE whose sections end at 0x600, with the zip behind.
    two = [(b".text", 0x1000, 0x200, 0x200), (b".data", 0x2000, 0x200, 0x400)]
    w("pe-zip.exe", pe(two) + archive)
    w("pe-winzip.exe", pe([(b".text", 0x1000, 0x200, 0x200), (b"_winzip_", 0x2000, 0x200, 0x400)]) + archive)
    # The resource path RCDATA / 0x800001A8 / 1033 names the data at 0x500.
    rsrc = pe([(b".text", 0x1000, 0x200, 0x200), (b".rsrc", 0x2000, 0x100, 0x400)])
    r = 0x400
    put(rsrc, r, le32(0) * 3 + le16(0) + le16(1) + le32(10) + le32(0x80000018))
    put(rsrc, r + 0x18, le32(0) * 3 + le16(1) + le16(0) + le32(0x800001A8) + le32(0x80000030))
    put(rsrc, r + 0x30, le32(0) * 3 + le16(0) + le16(1) + le32(1033) + le32(0x48))
    put(rsrc, r + 0x48, le32(0x2100) + le32(len(archive)))
    w("pe-rsrc.exe", rsrc[:0x500] + archive)
    # A debug entry ending at 0x1234 with file alignment 0x200: the archive
    # starts at 0x1400.
    dbg = pe([(b".text", 0x1000, 0x200, 0x200), (b".rdata", 0x2000, 0x200, 0x400)], debug=(0x2000, 28))
    put(dbg, 0x400 + 16, le32(0x234) + le32(0) + le32(0x1000))
    put(dbg, 0x13FF, b"\0")
    w("pe-debug.exe", dbg + archive)
    # The stub mark 2254 bytes behind the image's end moves the start by n.
    stub = pe(two)
    put(stub, 0x600 + 2254, b"MPV2" + le16(3) + le16(100))
    put(stub, 0x600 + 2254 + 99, b"\0")
    w("pe-mpv2.exe", stub + archive)
    w("ne-winzip.exe", ne(b"WinZip Self-Extractor"))
    w("ne-pksfx.exe", ne(b"PKSFX\xae for Windows (c) 1997"))
    # DOS images of 25600 and 25601 bytes with an ARJ archive behind: the
    # ARJ search reaches only the first.
    w("dos-25600.exe", dos(0, 50, 0) + bytearray(25600 - 64) + arj)
    d1 = dos(1, 51, 0)
    w("dos-25601.exe", d1 + bytearray(25601 - 64) + arj)


def hostile(directory):
    """Short, cut and hostile heads: each must end quickly with offset 0 or
    its own type."""
    w = lambda name, data: write(directory, name, data)
    w("h-empty", b"")
    for n in range(1, 5):
        w("h-%d-bytes" % n, b"MZ\x90\x00"[:n])
    two = [(b".text", 0x1000, 0x200, 0x200), (b".data", 0x2000, 0x200, 0x400)]
    whole = {"pe": pe(two) + bytearray(0x200), "ne": ne(b"WinZip Self-Extractor"), "dos": dos(0, 50, 0)}
    cuts = [1, 2, 4, 60, 63, 64, 0x80, 0x84, 0x98, 0x80 + 24, 0x80 + 247, 0x80 + 248, 0x80 + 288, 0x80 + 328, 0xC0,
            0xC1, 0x200, 0x400, 0x5FF]
    for kind, data in whole.items():
        for cut in cuts:
            if cut < len(data):
                w("h-%s-cut-%d" % (kind, cut), data[:cut])
    # 65,535 section headers, each aligned and ending inside the file.
    many = pe([(b".s", 0x1000, 0x200, 0x200)] * 65535)
    w("h-pe-65535-sections", many[:0x200 + 40 * 65535 + 0x400])
    # An LX head announcing 0xFFFFFFFF objects, in 4 KiB.
    lx = dos(0x90, 1, NEW)
    put(lx, NEW, b"LX")
    put(lx, NEW + 20, le32(3))
    put(lx, NEW + 44, le32(9))
    put(lx, NEW + 68, le32(0xFFFFFFFF))
    put(lx, NEW + 128, le32(0x200))
    put(lx, 4095, b"\0")
    w("h-lx-objects", lx)
    # Resource roots of 31 and 32 ID entries (the walk reads at most 31).
    for count in (31, 32):
        f = pe([(b".text", 0x1000, 0x200, 0x200), (b".rsrc", 0x2000, 0x200, 0x400)])
        r = 0x400
        put(f, r, le32(0) * 3 + le16(0) + le16(count))
        for i in range(count):
            put(f, r + 16 + 8 * i, le32(10 if i == count - 1 else 3) + le32(0x80000000 | 0x140))
        put(f, r + 0x140, le32(0) * 3 + le16(1) + le16(0) + le32(0x800001A8) + le32(0x80000158))
        put(f, r + 0x158, le32(0) * 3 + le16(0) + le16(1) + le32(1033) + le32(0x170))
        put(f, r + 0x170, le32(0x2010))
        w("h-rsrc-%d-entries" % count, f)
    # An ARJ main header whose extended-header chain runs off the head.
    arj = bytearray(64)
    put(arj, 0, le16(0xEA60) + le16(34))
    put(arj, 7, b"\x02")
    put(arj, 10, b"\x02")
    put(arj, 34 + 8, le16(0x7000))
    w("h-arj-chain", arj)


if __name__ == "__main__":
    if sys.argv[1] == "hostile":
        hostile(sys.argv[2])
    else:
        main()
