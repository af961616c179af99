#!/usr/bin/env python3
"""Hostile containers for the walk budgets and the reported ceilings, each
written in well under a second: compressed data is made once and copied.

  mkhostile.py bomb OUT LEVELS LEAF_MIB [WIDTH]
      nested ZIPs: the top holds WIDTH (16) ZIPs, each WIDTH more, LEVELS
      deep; the innermost hold WIDTH leaves of LEAF_MIB MiB of zeros
  mkhostile.py overlap OUT ENTRIES MIB
      one deflated run of MIB MiB of zeros that ENTRIES central directory
      entries all point at (overlapping entries)
  mkhostile.py many OUT COUNT [NAME]
      a ZIP of COUNT empty members, each NAME when given (ZIP64 past 65,535)
  mkhostile.py mimeparts OUT COUNT
      a multipart message of COUNT small text parts
  mkhostile.py mimenest OUT LEVELS
      an attachment (att.bin, base64) at the bottom of LEVELS nested multiparts
  mkhostile.py pdfnames OUT LEVELS
      a PDF whose embedded file sits below LEVELS levels of name-tree /Kids
  mkhostile.py bigmember OUT MIB
      a TAR whose one member is MIB MiB of zeros, left as a hole on disk
  mkhostile.py table DIR
      the files of the table test in DIR, in one run
"""
import struct
import sys
import zlib


def zip_bytes(entries):
    """entries: (name, method, crc, usize, data). ZIP64 records when needed."""
    out = bytearray()
    central = bytearray()
    for name, method, crc, usize, data in entries:
        name = name.encode()
        offset = len(out)
        out += struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, method, 0, 0x21, crc, len(data), usize, len(name), 0)
        out += name + data
        central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, method, 0, 0x21, crc, len(data), usize,
                               len(name), 0, 0, 0, 0, 0, offset)
        central += name
    return finish_zip(out, central, len(entries))


def finish_zip(out, central, count):
    cd_offset = len(out)
    out += central
    if count > 0xFFFF:
        z64 = len(out)
        out += struct.pack('<IQHHIIQQQQ', 0x06064b50, 44, 45, 45, 0, 0, count, count, len(central), cd_offset)
        out += struct.pack('<IIQI', 0x07064b50, 0, z64, 1)
        out += struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 0xFFFF, 0xFFFF, len(central), cd_offset, 0)
    else:
        out += struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, count, count, len(central), cd_offset, 0)
    return bytes(out)


def deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def zeros_member(mib):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = b'\0' * (1 << 20)
    parts = [c.compress(block) for _ in range(mib)]
    parts.append(c.flush())
    crc = 0
    for _ in range(mib):
        crc = zlib.crc32(block, crc)
    return b''.join(parts), crc & 0xFFFFFFFF


def bomb(out, levels, leaf_mib, width=16):
    data, crc = zeros_member(leaf_mib)
    layer = zip_bytes([('leaf%d.bin' % i, 8, crc, leaf_mib << 20, data) for i in range(width)])
    for level in range(2, levels + 1):
        packed = deflate(layer)
        crc = zlib.crc32(layer) & 0xFFFFFFFF
        layer = zip_bytes([('l%d-%d.zip' % (level - 1, i), 8, crc, len(layer), packed) for i in range(width)])
    open(out, 'wb').write(layer)


def overlap(out, entries, mib):
    data, crc = zeros_member(mib)
    name = b'run.bin'
    body = bytearray(struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 8, 0, 0x21, crc, len(data), mib << 20,
                                 len(name), 0))
    body += name + data
    central = bytearray()
    for i in range(entries):
        n = ('o%d.bin' % i).encode()
        central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, 8, 0, 0x21, crc, len(data), mib << 20,
                               len(n), 0, 0, 0, 0, 0, 0)
        central += n
    open(out, 'wb').write(finish_zip(body, central, entries))


def many(out, count, name=None):
    entries = [(name or 'e%d' % i, 0, 0, 0, b'') for i in range(count)]
    open(out, 'wb').write(zip_bytes(entries))


HEAD = b'From: a@example.com\r\nSubject: x\r\nMIME-Version: 1.0\r\n'


def mimeparts(out, count):
    with open(out, 'wb') as f:
        f.write(HEAD + b'Content-Type: multipart/mixed; boundary=b\r\n\r\n')
        for i in range(count):
            f.write(b'--b\r\nContent-Type: text/plain\r\n\r\npart %d\r\n' % i)
        f.write(b'--b--\r\n')


def mimenest(out, levels):
    import base64
    with open(out, 'wb') as f:
        f.write(HEAD + b'Content-Type: multipart/mixed; boundary=b0\r\n\r\n')
        for i in range(1, levels):
            f.write(b'--b%d\r\nContent-Type: multipart/mixed; boundary=b%d\r\n\r\n' % (i - 1, i))
        f.write(b'--b%d\r\nContent-Type: application/octet-stream\r\n'
                b'Content-Disposition: attachment; filename="att.bin"\r\n'
                b'Content-Transfer-Encoding: base64\r\n\r\n' % (levels - 1))
        f.write(base64.encodebytes(b'deep attachment\n').replace(b'\n', b'\r\n'))
        for i in range(levels - 1, -1, -1):
            f.write(b'--b%d--\r\n' % i)


def pdfnames(out, levels):
    objs = [b'<< /Type /Catalog /Pages 2 0 R /Names << /EmbeddedFiles 4 0 R >> >>',
            b'<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
            b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>']
    first = len(objs) + 1
    for i in range(levels):
        objs.append(b'<< /Kids [%d 0 R] >>' % (first + i + 1))
    leaf = first + levels
    objs.append(b'<< /Names [(att) %d 0 R] >>' % (leaf + 1))
    objs.append(b'<< /Type /Filespec /F (deep.txt) /EF << /F %d 0 R >> >>' % (leaf + 2))
    data = b'deep embedded file\n'
    objs.append(b'<< /Type /EmbeddedFile /Length %d >>\nstream\n' % len(data) + data + b'\nendstream')
    parts = [b'%PDF-1.7\n']
    at = len(parts[0])
    offsets = []
    for i, o in enumerate(objs, 1):
        offsets.append(at)
        parts.append(b'%d 0 obj\n' % i + o + b'\nendobj\n')
        at += len(parts[-1])
    body = b''.join(parts)
    xref = len(body)
    body += b'xref\n0 %d\n0000000000 65535 f \n' % (len(objs) + 1)
    body += b''.join(b'%010d 00000 n \n' % o for o in offsets)
    body += b'trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n' % (len(objs) + 1, xref)
    open(out, 'wb').write(body)


def bigmember(out, mib):
    size = mib << 20
    header = bytearray(512)
    header[0:7] = b'big.bin'
    header[100:108] = b'0000644\0'
    header[108:116] = b'0000000\0'
    header[116:124] = b'0000000\0'
    header[124:136] = b'%011o\0' % size
    header[136:148] = b'00000000000\0'
    header[156:157] = b'0'
    header[257:263] = b'ustar\0'
    header[263:265] = b'00'
    header[148:156] = b' ' * 8
    header[148:156] = b'%06o\0 ' % sum(header)
    with open(out, 'wb') as f:
        f.write(header)
        # The member's bytes and the two closing blocks stay a hole.
        f.truncate(512 + size + 1024)


def table(out):
    bomb(out + '/bomb3x1.zip', 3, 1)
    bomb(out + '/bomb4x1.zip', 4, 1)
    bomb(out + '/bomb3x20.zip', 3, 20)
    bomb(out + '/bomb4x20.zip', 4, 20)
    overlap(out + '/overlap.zip', 1000, 20)
    many(out + '/many.zip', 100000)
    mimeparts(out + '/parts.eml', 50000)
    mimenest(out + '/nest1025.eml', 1025)
    mimenest(out + '/nest1024.eml', 1024)
    pdfnames(out + '/names256.pdf', 256)
    pdfnames(out + '/names255.pdf', 255)
    bigmember(out + '/big.tar', 500)


def main(argv):
    kind, out, args = argv[1], argv[2], [int(a) if a.isdigit() else a for a in argv[3:]]
    {'bomb': bomb, 'overlap': overlap, 'many': many, 'mimeparts': mimeparts, 'mimenest': mimenest,
     'pdfnames': pdfnames, 'bigmember': bigmember, 'table': table}[kind](out, *args)


if __name__ == '__main__':
    main(sys.argv)
