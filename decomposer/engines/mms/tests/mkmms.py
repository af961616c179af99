#!/usr/bin/env python3
"""Writes encoded MMS messages (OMA MMS encapsulation, WSP encodings) for
the MMS engine's tests; no Debian tool writes them.

  mkmms.py mixed OUT NAME=FILE...      multipart/mixed (short form 0xA3)
  mkmms.py related OUT NAME=FILE...    multipart/related with type and start
  mkmms.py KIND OUT                    KIND one of: empty (no part), related1
        (one parameter only), notification (m-notification-ind), textplain,
        qname (a part named =?windows-1252?Q?=41=42?=), bigvar (a Uintvar
        above 2^32 - 1), past (a part running past the end), noloc (a part
        header that is not one we know)
  mkmms.py many OUT COUNT              COUNT parts of one byte each
  mkmms.py sized OUT BYTES...          parts p0.bin... of those sizes
"""
import sys


def uintvar(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


def text(s):
    return (s.encode() if isinstance(s, str) else s) + b'\0'


def header(message_type=0x84):
    h = bytes([0x8C, message_type]) + b'\x98' + text('T1') + bytes([0x8D, 0x92])
    h += b'\x89' + bytes([1 + len('+123/TYPE=PLMN') + 1, 0x80]) + text('+123/TYPE=PLMN')
    h += b'\x96' + text('hello') + b'\x85' + bytes([4, 0x5F, 0x00, 0x00, 0x01])
    return h


def part(name, data, ctype=None):
    if ctype is None:
        ctype = bytes([0x9E]) if name.endswith('.jpg') else bytes([0x03, 0x83, 0x81, 0xEA])
    headers = ctype + (b'\x8E' + text(name) if name is not None else b'')
    return uintvar(len(headers)) + uintvar(len(data)) + headers + data


def mixed(parts, count=None):
    return header() + b'\x84\xA3' + bytes([len(parts) if count is None else count]) + b''.join(parts)


def related(parts, params=2):
    ps = b'\x89' + text('application/smil')
    if params == 2:
        ps += b'\x8A' + text('<s>')
    value = b'\xB3' + ps
    return header() + b'\x84' + bytes([0x1F]) + uintvar(len(value)) + value + bytes([len(parts)]) + b''.join(parts)


def files(args):
    out = []
    for a in args:
        name, path = a.split('=', 1)
        with open(path, 'rb') as f:
            out.append(part(name, f.read()))
    return out


def main(argv):
    kind, out = argv[1], argv[2]
    if kind == 'mixed':
        blob = mixed(files(argv[3:]))
    elif kind == 'related':
        blob = related(files(argv[3:]))
    elif kind == 'empty':
        blob = mixed([], 0)
    elif kind == 'related1':
        blob = related([part('a.txt', b'x')], params=1)
    elif kind == 'notification':
        blob = header() + b"\x8C\x82" + b"\x84\xA3\x00"
    elif kind == 'textplain':
        blob = header() + b'\x84\x83' + b'just text'
    elif kind == 'qname':
        blob = mixed([part('=?windows-1252?Q?=41=42?=', b'q data')])
    elif kind == 'bigvar':
        blob = mixed([part('ok.txt', b'first'), b'\x9F\xFF\xFF\xFF\x7F' + uintvar(1) + b'\x83\x8Ebig\0x'])
    elif kind == 'past':
        blob = mixed([part('ok.txt', b'first'), uintvar(5) + uintvar(1000) + b'\x83\x8Ep\0' + b'short'])
    elif kind == 'noloc':
        blob = mixed([uintvar(2) + uintvar(1) + b'\x83\x01x'])
    elif kind == 'many':
        blob = mixed([part('p%d.txt' % i, bytes([65 + i % 26])) for i in range(int(argv[3]))])
    elif kind == 'sized':
        blob = mixed([part('p%d.bin' % i, b'z' * int(n)) for i, n in enumerate(argv[3:])])
    else:
        sys.exit(__doc__)
    with open(out, 'wb') as f:
        f.write(blob)


if __name__ == '__main__':
    main(sys.argv)
