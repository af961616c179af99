#!/usr/bin/env python3
"""Writes RTF documents with embedded objects for the RTF engine's tests.

  mkrtf.py package OUT LABEL FILE   a Package object carrying FILE as LABEL
  mkrtf.py packages OUT LABEL=FILE...  one Package object per file, text between
  mkrtf.py ole OUT CLASS DATA...    one OLE1 object per DATA (chained in one objdata)
  mkrtf.py junk OUT LABEL FILE      a Package object with ignorable groups inside its data
  mkrtf.py named OUT CLASS TOPIC DATA...  as ole, each object with that topic and item name
  mkrtf.py link OUT HEXDATA         a linked object whose data is HEXDATA
  mkrtf.py html OUT                 RTF encapsulating HTML
"""
import struct
import sys


def ole1(class_name, native, topic=b"", item=b""):
    version = 0x501
    name = class_name.encode("latin-1") + b"\0"
    return (struct.pack("<III", version, 2, len(name)) + name + struct.pack("<I", len(topic)) + topic +
            struct.pack("<I", len(item)) + item + struct.pack("<I", len(native)) + native)


def package_record(label, data):
    label_b = label.encode("latin-1") + b"\0"
    source = ("C:\\tmp\\" + label).encode("latin-1") + b"\0"
    temp = ("C:\\temp\\" + label).encode("latin-1") + b"\0"
    return (struct.pack("<H", 2) + label_b + source + struct.pack("<HH", 0, 3) + struct.pack("<I", len(temp)) + temp +
            struct.pack("<I", len(data)) + data)


def hexlines(data):
    text = data.hex()
    return "\r\n".join(text[i:i + 78] for i in range(0, len(text), 78))


def document(body):
    return "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Times;}}\r\n" + body + "\r\n\\par after}\r\n"


def objgroup(data_hex, extra=""):
    return ("{\\object\\objemb" + extra + "{\\*\\objclass Package}\\objw100\\objh100{\\*\\objdata \r\n" + data_hex +
            "\r\n}}")


def main(argv):
    kind, out = argv[1], argv[2]
    if kind == "package":
        with open(argv[4], "rb") as f:
            data = f.read()
        text = document("before " + objgroup(hexlines(ole1("Package", package_record(argv[3], data)))))
    elif kind == "packages":
        groups = []
        for item in argv[3:]:
            label, path = item.split("=", 1)
            with open(path, "rb") as f:
                groups.append(objgroup(hexlines(ole1("Package", package_record(label, f.read())))))
        text = document("before " + "\r\n\\par between ".join(groups))
    elif kind == "ole":
        blob = b"".join(ole1(argv[3], d.encode("latin-1")) for d in argv[4:])
        text = document("{\\object\\objemb{\\*\\objname doc}{\\*\\objdata " + hexlines(blob) + "}}")
    elif kind == "junk":
        # Ignorable destinations inside the data, as Word skips them: one
        # with hex digits, one nesting a group, an escaped brace and \bin.
        with open(argv[4], "rb") as f:
            data = f.read()
        text = hexlines(ole1("Package", package_record(argv[3], data)))
        junk = ["{\\*\\datastore 4142}", "{\\*\\x {\\y 00ff} \\} 12\\bin2 }} 34}"]
        pieces = [text[i:i + 40] for i in range(0, len(text), 40)]
        body = "".join(p + junk[n % 2] for n, p in enumerate(pieces))
        text = document("before " + objgroup(body))
    elif kind == "named":
        name = argv[4].encode("latin-1") + b"\0"
        blob = b"".join(ole1(argv[3], d.encode("latin-1"), name, name) for d in argv[5:])
        text = document("{\\object\\objemb{\\*\\objdata " + hexlines(blob) + "}}")
    elif kind == "link":
        text = document("{\\object\\objlink{\\*\\objdata " + argv[3] + "}}")
    elif kind == "html":
        text = ("{\\rtf1\\ansi\\fromhtml1{\\fonttbl{\\f0 Arial;}}\r\n{\\*\\htmltag64 <html>}\r\n"
                "{\\*\\htmltag <body>}hello\\par world{\\*\\htmltag </body></html>}}")
    else:
        sys.exit(__doc__)
    with open(out, "wb") as f:
        f.write(text.encode("latin-1"))


if __name__ == "__main__":
    main(sys.argv)
