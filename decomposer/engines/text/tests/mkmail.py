#!/usr/bin/env python3
"""Writes the mail fixtures of the text engine's tests with python's email
package: messages of every structure and encoding with the parts they must
yield, mailboxes, S/MIME header variants and hostile inputs.

  mkmail.py full OUT EXPECTDIR EOL      EOL: lf, crlf or cr; EXPECTDIR gets
                                        every named part's bytes and a file
                                        "charsets" (name TAB number)
  mkmail.py attach OUT NAME FILE ENC    one attachment, ENC base64|qp|7bit
  mkmail.py mbox OUT FILE N K           N messages, FILE attached base64 to K
  mkmail.py smtp OUT HELO|EHLO FILE     an SMTP transcript carrying FILE
  mkmail.py hostile OUT KIND N          boundaries, emptyparts, nested,
                                        nested822, nested822qp, headername, namevalue,
                                        delimiter, sections, mboxmany, b64junk,
                                        qpjunk, headerlines, logtext
  mkmail.py settype IN OUT TYPE         the first Content-Type set to TYPE
"""
import base64
import os
import sys
from email import policy
from email.message import EmailMessage, MIMEPart


def eol_bytes(data, eol):
    data = data.replace(b"\r\n", b"\n")
    return data.replace(b"\n", {"lf": b"\n", "crlf": b"\r\n", "cr": b"\r"}[eol])


def text_part(body, subtype="plain", cte=None, charset="utf-8", name=None):
    p = MIMEPart(policy=policy.SMTP)
    p.set_content(body, subtype=subtype, charset=charset, cte=cte)
    if name:
        p.add_header("Content-Disposition", "attachment", filename=name)
    return p


RAW_HEADERS = {}


def raw_part(data, maintype, subtype, cte, header_name=None, raw_disposition=None):
    p = MIMEPart(policy=policy.SMTP)
    p["Content-Type"] = "%s/%s" % (maintype, subtype)
    if raw_disposition:
        # Written as given: the generator would re-encode the name.
        marker = "X-Raw-Header-%d" % len(RAW_HEADERS)
        RAW_HEADERS[marker.encode()] = raw_disposition.encode()
        p[marker] = "x"
    elif header_name:
        p.add_header("Content-Disposition", "attachment", filename=header_name)
    p["Content-Transfer-Encoding"] = cte
    if cte == "base64":
        p.set_payload(base64.encodebytes(data).decode())
    else:
        p.set_payload(data.decode("ascii", "surrogateescape"))
    return p


def full(out, expect, eol):
    os.makedirs(expect, exist_ok=True)
    parts = {}  # name -> (bytes, charset)
    nl = {"lf": b"\n", "crlf": b"\r\n", "cr": b"\r"}[eol]
    msg = EmailMessage(policy=policy.SMTP)
    msg["From"] = "sender@example.com"
    msg["To"] = "rcpt@example.com"
    msg["Subject"] = "fixture"
    msg["Date"] = "Mon, 15 Jun 2009 10:22:33 +0200"
    msg.make_mixed()
    msg.preamble = "This is the preamble.\n"
    msg.epilogue = "This is the epilogue.\n"

    alt = MIMEPart(policy=policy.SMTP)
    alt.make_alternative()
    alt.attach(text_part("plain text\n", name="plain.txt"))
    related = MIMEPart(policy=policy.SMTP)
    related.make_related()
    related.attach(text_part("<p>html</p>\n", subtype="html", name="page.html"))
    related.attach(raw_part(bytes(range(256)), "image", "png", "base64", header_name="image.png"))
    alt.attach(related)
    msg.attach(alt)
    parts["plain.txt"] = (b"plain text" + nl, 0)
    parts["page.html"] = (b"<p>html</p>" + nl, 0)
    parts["image.png"] = (bytes(range(256)), 0)

    qp = "caf\u00e9 = long line " + "x" * 100 + "\n"
    msg.attach(text_part(qp, cte="quoted-printable", name="qp.txt"))
    parts["qp.txt"] = (qp.replace("\n", "").encode("utf-8") + nl, 0)
    msg.attach(raw_part(b"seven bit\n", "text", "plain", "7bit", header_name="seven.txt"))
    parts["seven.txt"] = (b"seven bit" + nl, 0)
    msg.attach(raw_part(b"eight \xe9 bit\n", "text", "plain", "8bit", header_name="eight.txt"))
    parts["eight.txt"] = (b"eight \xe9 bit" + nl, 0)
    msg.attach(raw_part(b"bin\x00\x01\x02\xff", "application", "octet-stream", "binary", header_name="bin.dat"))
    parts["bin.dat"] = (b"bin\x00\x01\x02\xff", 0)
    # RFC 2047 names in a Q word (iso-8859-1) and a B word (utf-8).
    msg.attach(raw_part(b"q named\n", "application", "octet-stream", "base64",
                        raw_disposition='attachment; filename="=?iso-8859-1?Q?caf=E9?="'))
    parts[b"caf\xe9"] = (b"q named\n", 34)  # the name's bytes are in its charset
    msg.attach(raw_part(b"b named\n", "application", "octet-stream", "base64",
                        raw_disposition='attachment; filename="=?UTF-8?B?w6k=?="'))
    parts["\u00e9"] = (b"b named\n", 10)
    # RFC 2231 continuations with a charset.
    msg.attach(raw_part(b"sections\n", "application", "octet-stream", "base64",
                        raw_disposition="attachment; filename*0*=us-ascii'en'a%20b; filename*1=.txt"))
    parts["a b.txt"] = (b"sections\n", 0)
    msg.attach(raw_part(b"", "application", "octet-stream", "base64", header_name="empty.bin"))
    parts["empty.bin"] = (b"", 0)
    msg.attach(raw_part(b"Z", "application", "octet-stream", "base64", header_name="one.bin"))
    parts["one.bin"] = (b"Z", 0)
    msg.attach(raw_part(b"1", "application", "octet-stream", "7bit", header_name="onebyte.txt"))
    parts["onebyte.txt"] = (b"1", 0)

    inner = EmailMessage(policy=policy.SMTP)
    inner["From"] = "inner@example.com"
    inner["Subject"] = "inner"
    inner.make_mixed()
    inner.attach(raw_part(b"inner attachment\n", "application", "octet-stream", "base64",
                          header_name="inner.bin"))
    parts["inner.bin"] = (b"inner attachment\n", 0)
    wrapper = MIMEPart(policy=policy.SMTP)
    wrapper.set_content(inner)
    msg.attach(wrapper)

    data = msg.as_bytes()
    for marker, raw in RAW_HEADERS.items():
        data = data.replace(marker + b": x", b"Content-Disposition: " + raw)
    data = eol_bytes(data, eol)
    # A part whose delimiter follows its headers directly (no empty line).
    boundary = msg.get_boundary().encode()
    close = b"--" + boundary + b"--"
    data = data.replace(close, b"--" + boundary + nl + b"Content-Type: text/plain" + nl + close, 1)
    with open(out, "wb") as f:
        f.write(data)
    with open(os.path.join(expect, "charsets"), "wb") as f:
        for name, (content, charset) in parts.items():
            if isinstance(name, str):
                name = name.encode("utf-8")
            with open(os.path.join(os.fsencode(expect), name), "wb") as g:
                g.write(content)
            f.write(b"%s\t%d\n" % (name, charset))


def attach(out, name, path, enc):
    data = open(path, "rb").read()
    msg = EmailMessage(policy=policy.SMTP)
    msg["From"] = "a@example.com"
    msg["To"] = "b@example.com"
    msg["Subject"] = "attachment"
    msg.set_content("see attachment\n")
    if enc == "qp":
        p = MIMEPart(policy=policy.SMTP)
        p["Content-Type"] = "application/octet-stream"
        p.add_header("Content-Disposition", "attachment", filename=name)
        p["Content-Transfer-Encoding"] = "quoted-printable"
        import quopri
        p.set_payload(quopri.encodestring(data, quotetabs=True).decode("latin-1"))
        msg.make_mixed()
        msg.attach(p)
    elif enc == "7bit":
        msg.make_mixed()
        msg.attach(raw_part(data, "application", "octet-stream", "7bit", header_name=name))
    else:
        msg.add_attachment(data, maintype="application", subtype="octet-stream", filename=name)
    open(out, "wb").write(msg.as_bytes())


def one_message(i, payload):
    msg = EmailMessage(policy=policy.default)
    msg["From"] = "user%d@example.com" % i
    msg["Subject"] = "message %d" % i
    msg.set_content("body of message %d\nFrom inside the body\n" % i)
    if payload is not None:
        msg.add_attachment(payload, maintype="application", subtype="octet-stream", filename="eicar.com")
    return msg.as_bytes()


def mbox(out, path, n, k):
    payload = open(path, "rb").read() if path != "-" else None
    with open(out, "wb") as f:
        for i in range(1, n + 1):
            f.write(b"From user%d@example.com Mon Jan  1 00:00:%02d 2024\n" % (i, i))
            f.write(one_message(i, payload if i == k else None).replace(b"\nFrom ", b"\n>From "))
            f.write(b"\n")


def smtp(out, verb, path):
    data = open(path, "rb").read()
    msg = EmailMessage(policy=policy.SMTP)
    msg["From"] = "a@example.com"
    msg["To"] = "b@example.com"
    msg["Subject"] = "transcript"
    msg.set_content("hi\n")
    msg.add_attachment(data, maintype="application", subtype="octet-stream", filename="eicar.com")
    with open(out, "wb") as f:
        f.write(b"%s mail.example.com\r\n" % verb.encode())
        f.write(b"DATA\r\n")
        f.write(msg.as_bytes())


def hostile(out, kind, n):
    with open(out, "wb") as f:
        head = b"From: a@example.com\r\nSubject: x\r\nMIME-Version: 1.0\r\n"
        if kind == "boundaries":
            f.write(head)
            for i in range(n):
                f.write(b"Content-Type: multipart/mixed; boundary=b%d\r\n" % i)
            f.write(b"\r\n--b0\r\nContent-Type: text/plain\r\n\r\nx\r\n--b0--\r\n")
        elif kind == "emptyparts":
            f.write(head + b"Content-Type: multipart/mixed; boundary=b\r\n\r\n")
            f.write(b"--b\r\n\r\n" * n)
            f.write(b"--b--\r\n")
        elif kind == "nested":
            f.write(head + b"Content-Type: multipart/mixed; boundary=b0\r\n\r\n")
            for i in range(1, n):
                f.write(b"--b%d\r\nContent-Type: multipart/mixed; boundary=b%d\r\n\r\n" % (i - 1, i))
            f.write(b"--b%d\r\nContent-Type: text/plain\r\n\r\nleaf\r\n" % (n - 1))
            for i in range(n - 1, -1, -1):
                f.write(b"--b%d--\r\n" % i)
        elif kind == "nested822":
            for i in range(n):
                f.write(head + b"Content-Type: message/rfc822\r\n\r\n")
            f.write(head + b"\r\nleaf\r\n")
        elif kind == "nested822qp":
            # Each level a quoted-printable message part: a child of its own.
            for i in range(n):
                f.write(head + b"Content-Type: message/rfc822\r\n"
                        b"Content-Transfer-Encoding: quoted-printable\r\n\r\n")
            f.write(head + b"\r\nleaf\r\n")
        elif kind == "headername":
            f.write(head + b"X-" + b"a" * n + b": v\r\n\r\nbody\r\n")
        elif kind == "namevalue":
            f.write(head + b"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                    b"Content-Disposition: attachment; filename=\"" + b"n" * n + b"\"\r\n\r\nbody\r\n--b--\r\n")
        elif kind == "delimiter":
            f.write(head + b"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b" + b"x" * n +
                    b"\r\n\r\nbody\r\n--b--\r\n")
        elif kind == "sections":
            f.write(head + b"Content-Type: application/octet-stream")
            for i in range(n):
                f.write(b";\r\n name*%d=a" % i)
            f.write(b"\r\n\r\nbody\r\n")
        elif kind == "mboxmany":
            f.write(b"From a@b.c Mon Jan  1 00:00:00 2024\nab\n" * n)
        elif kind == "b64junk":
            f.write(head + b"Content-Type: multipart/mixed; boundary=b\r\n\r\n")
            for body in (b"QUJD\x01\x02REVG!!R0hJ\r\n", b"QU=JDREVG\r\n", b"QUJDRA\r\n"):
                f.write(b"--b\r\nContent-Transfer-Encoding: base64\r\n\r\n" + body)
            f.write(b"--b--\r\n")
        elif kind == "qpjunk":
            f.write(head + b"Content-Type: multipart/mixed; boundary=b\r\n\r\n")
            big = b"a" * 8191 + b"\r\n" + b"b" * 10
            for body in (b"=ZZ x\r\n", b"tail =", big):
                f.write(b"--b\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" + body + b"\r\n")
            f.write(b"--b--\r\n")
        elif kind == "headerlines":
            f.write(b"From: a@example.com\r\n")
            line = b"X-A: b\r\n" * 65536
            for _ in range(n):
                f.write(line)
        elif kind == "logtext":
            line = b"2024-01-01 00:00:00 service started, nothing to report\n" * 16384
            for _ in range(n):
                f.write(line)


def settype(src, out, new):
    data = open(src, "rb").read()
    for old in (b"application/pkcs7-mime", b"application/x-pkcs7-mime", b"application/pkcs7-signature"):
        if old in data:
            data = data.replace(old, new.encode(), 1)
            break
    open(out, "wb").write(data)


def main():
    cmd = sys.argv[1]
    a = sys.argv[2:]
    if cmd == "full":
        full(a[0], a[1], a[2])
    elif cmd == "attach":
        attach(a[0], a[1], a[2], a[3])
    elif cmd == "mbox":
        mbox(a[0], a[1], int(a[2]), int(a[3]))
    elif cmd == "smtp":
        smtp(a[0], a[1], a[2])
    elif cmd == "hostile":
        hostile(a[0], a[1], int(a[2]))
    elif cmd == "settype":
        settype(a[0], a[1], a[2])
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
