#!/usr/bin/env python3
"""Writes toy containers for the decomposer's tests.

A toy container is b"KORTOY1\\n" followed by records: a member name line, a
length line in decimal, then that many bytes.

  mktoy.py nested OUT            3 levels, 6 members
  mktoy.py deep N OUT            N nested levels, one member each
  mktoy.py many N OUT            N empty members
  mktoy.py names OUT             hostile member names
  mktoy.py limits OUT            a declared 2^40-byte member and a cut-off one
  mktoy.py sizes COUNT SIZE [COUNT SIZE]... OUT
"""
import sys


def record(name, data):
    if isinstance(name, str):
        name = name.encode()
    return name + b"\n" + str(len(data)).encode() + b"\n" + data


def container(members):
    return b"KORTOY1\n" + b"".join(record(n, d) for n, d in members)


def nested():
    inner = container([("d", b"dddd")])
    middle = container([("c", b"cc"), ("inner.toy", inner)])
    return container([("a", b"aaa"), ("b", b"bbbbbbbb"), ("middle.toy", middle)])


def deep(levels):
    data = b"bottom"
    for level in range(levels, 0, -1):
        data = container([("level%d" % level, data)])
    return data


def write_sizes(out, pairs):
    with open(out, "wb") as f:
        f.write(b"KORTOY1\n")
        index = 0
        for count, size in pairs:
            block = bytes((i * 7) & 0xFF for i in range(65536))
            for _ in range(count):
                f.write(("m%d\n%d\n" % (index, size)).encode())
                left = size
                while left:
                    n = min(left, len(block))
                    f.write(block[:n])
                    left -= n
                index += 1


def main(argv):
    kind = argv[1]
    if kind == "sizes":
        numbers = [int(x) for x in argv[2:-1]]
        write_sizes(argv[-1], list(zip(numbers[0::2], numbers[1::2])))
        return 0
    if kind == "nested":
        data = nested()
    elif kind == "deep":
        data = deep(int(argv[2]))
    elif kind == "many":
        data = b"KORTOY1\n" + b"".join(b"e%d\n0\n" % i for i in range(int(argv[2])))
    elif kind == "names":
        data = container([("../x", b"1"), ("/etc/passwd", b"2"), ("a/../../y", b"3"),
                          ("back\\slash", b"4"), (b"ctl\x01\x1bname", b"5"), ("planted", b"6"),
                          ("..", b"7")])
    elif kind == "limits":
        inner = b"KORTOY1\n" + record("ok", b"fine") + b"huge\n1099511627776\nxyz"
        cut = b"KORTOY1\n" + record("ok2", b"fine") + b"cut\n100\nonly a few"
        data = container([("first", b"1"), ("huge.toy", inner), ("cut.toy", cut), ("last", b"L")])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[-1], "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
