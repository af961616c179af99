#!/usr/bin/env python3
"""Reads one log upload pack as the management server would and prints what
it holds, or exits 1 with the reason it refuses the pack.

Output lines: "flags 0xNN", then "sys <count>" and one "sysrec <event id>
<text>" per system-log record, then "ext <count>" and one "extrec <data hex>"
per extension record."""
import re
import struct
import sys

HEADER = 140
SIGNATURE = b"\xfa\xfbtarvanelog"


def fail(why):
    print("refused: " + why)
    sys.exit(1)


def entry(pack, offset):
    return struct.unpack_from("<III", pack, len(pack) - HEADER + offset)


def main():
    pack = open(sys.argv[1], "rb").read()
    if len(pack) <= HEADER:
        fail("too short")
    size, sections, flags = struct.unpack_from("<III", pack, len(pack) - HEADER)
    if size != HEADER:
        fail("header size %d" % size)
    if sections != len(pack) - HEADER:
        fail("sections size %d of %d" % (sections, len(pack) - HEADER))
    if pack[len(pack) - HEADER + 108:len(pack) - HEADER + 120] != SIGNATURE:
        fail("signature")
    if flags & ~0x41:
        fail("flags 0x%x" % flags)
    for spare in (12, 36, 48, 60, 72, 84, 96):
        if entry(pack, spare) != (0xFFFFFFFF, 0, 0):
            fail("spare entry at %d" % spare)
    print("flags 0x%02x" % flags)
    sys_entry = entry(pack, 24)
    ext_entry = entry(pack, 128)
    if flags & 0x01:
        off, length, count = sys_entry
        text = pack[off:off + length].decode("latin-1")
        lines = text.split("\r\n")
        if lines[-1] != "":
            fail("system section does not end with CR LF")
        lines = lines[:-1]
        if len(lines) != count:
            fail("system count %d, lines %d" % (count, len(lines)))
        print("sys %d" % count)
        for line in lines:
            if not line.startswith("%$$SY&~USN$$%`"):
                fail("system line start")
            if line.count("`") != 26 or "\r" in line or "\n" in line:
                fail("system line has %d backquotes" % line.count("`"))
            fields = line.split("`")
            if fields[6] != "YY>$&LOGTU%}/":
                fail("event marker")
            if not re.fullmatch(r"[0-9A-F]{32}", fields[26]):
                fail("record identifier " + fields[26])
            if fields[18:26] != [""] * 8 or fields[17] not in ("0", "1"):
                fail("tail fields")
            print("sysrec %s %s" % (fields[7], fields[15]))
    elif sys_entry != (0xFFFFFFFF, 0, 0):
        fail("system entry without its flag")
    if flags & 0x40:
        off, length, count = ext_entry
        text = pack[off:off + length].decode("latin-1")
        if not text.startswith("0001 0027 0001 ScanBroker\r\n"):
            fail("extension header line")
        m = re.match(r"0001 0021 0000 (\d{4})\r\n", text[27:])
        if not m or int(m.group(1)) != count:
            fail("extension count line")
        lines = text[48:].split("\r\n")
        if lines[-1] != "":
            fail("extension section does not end with CR LF")
        lines = lines[:-1]
        if len(lines) != count:
            fail("extension count %d, lines %d" % (count, len(lines)))
        print("ext %d" % count)
        for line in lines:
            fields = line.split("\t")
            if len(fields) != 11:
                fail("extension line has %d fields" % len(fields))
            print("extrec %s" % fields[10])
    elif ext_entry != (0xFFFFFFFF, 0, 0):
        fail("extension entry without its flag")
    if flags & 0x41 == 0x41 and ext_entry[0] != sys_entry[1]:
        fail("extension offset")


main()
