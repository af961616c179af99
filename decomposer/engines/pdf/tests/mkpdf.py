#!/usr/bin/env python3
"""Writes PDF documents for the PDF engine's tests: small hand-made
documents (normalised by qpdf where the test wants a well-formed file) and
hostile ones written raw.

  mkpdf.py KIND OUT [ARGS]
    base                       one empty page
    annot FILE NAME            a FileAttachment annotation holding FILE (Flate)
    openjs TEXTFILE            an open action whose JS is a Flate stream of TEXTFILE
    order                      scripts in every place the engine walks
    strings                    the string conversions (see the tests)
    fields                     AcroForm Fields [a b a c], a field listing itself
    next                       an action whose Next array and chain give the order
    jslen N                    one open-action script string of N bytes
    pageloop, nameloop, deepkids, deepoutline, nextloop, lengthcycle,
    biglength, objstmself, bomb MB, deepnames    hostile documents
    farxref                    unclosed dictionaries, a stream and a
                               startxref past the end of the file
    filterchain N              an attachment behind N FlateDecode filters
    manystreams N              an open action holding an array of N streams
    oddplaces [noname]         attachments in the places pdfdetach also
                               reads (see the kind); noname adds one
                               whose file dictionary names no file
    update KB [FILE]           a page whose image is a Flate stream of KB KiB of
                               noise (its length a separate object), then an
                               incremental update starting right after the
                               first %%EOF that changes the page and, given
                               FILE, adds it as an EmbeddedFiles attachment
    bigcount table|size|header|index
                               a 33,000,000-object count in a table header,
                               an escaped /Size, a damaged file's object
                               header, an xref stream's /Index
"""
import sys
import zlib


class Doc:
    def __init__(self):
        self.objs = []

    def add(self, body):
        self.objs.append(body if isinstance(body, bytes) else body.encode('latin-1'))
        return len(self.objs)

    def set(self, num, body):
        self.objs[num - 1] = body if isinstance(body, bytes) else body.encode('latin-1')

    def stream(self, data, extra='', flate=True):
        if flate:
            data = zlib.compress(data)
            extra += ' /Filter /FlateDecode'
        return self.add(b'<< /Length %d %s >>\nstream\n' % (len(data), extra.encode()) + data + b'\nendstream')

    def write(self, path, root=1):
        parts = [b'%PDF-1.7\n%\xe2\xe3\xcf\xd3\n']
        at = len(parts[0])
        offs = []
        for i, o in enumerate(self.objs, 1):
            offs.append(at)
            parts.append(b'%d 0 obj\n' % i + o + b'\nendobj\n')
            at += len(parts[-1])
        out = b''.join(parts)
        x = len(out)
        out += b'xref\n0 %d\n0000000000 65535 f \n' % (len(self.objs) + 1)
        out += b''.join(b'%010d 00000 n \n' % o for o in offs)
        out += b'trailer\n<< /Size %d /Root %d 0 R >>\nstartxref\n%d\n%%%%EOF\n' % (len(self.objs) + 1, root, x)
        with open(path, 'wb') as f:
            f.write(out)


def skeleton(catalog_extra='', page_extra=''):
    d = Doc()
    d.add('<< /Type /Catalog /Pages 2 0 R %s >>' % catalog_extra)
    d.add('<< /Type /Pages /Kids [3 0 R] /Count 1 >>')
    d.add('<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] %s >>' % page_extra)
    return d


def js_action(d, js, nxt=''):
    return d.add('<< /Type /Action /S /JavaScript /JS %s %s >>' % (js, nxt))


def pdfstr(b):
    return '<' + b.hex() + '>'


def main(argv):
    kind, out = argv[1], argv[2]
    args = argv[3:]
    d = None
    if kind == 'base':
        d = skeleton()
    elif kind == 'annot':
        data = open(args[0], 'rb').read()
        d = skeleton(page_extra='/Annots [4 0 R]')
        d.add('<< /Type /Annot /Subtype /FileAttachment /Rect [0 0 10 10] /FS 5 0 R >>')
        d.add('<< /Type /Filespec /F %s /EF << /F 6 0 R >> >>' % pdfstr(args[1].encode()))
        d.stream(data, '/Type /EmbeddedFile')
    elif kind == 'openjs':
        d = skeleton('/OpenAction 4 0 R')
        d.add('<< /S /JavaScript /JS 5 0 R >>')
        d.stream(open(args[0], 'rb').read())
    elif kind == 'order':
        # page AA O, annotation AA E, link A, field AA F, document AA WC,
        # name tree, outline item A, open action: scripts p1 .. p8.
        d = Doc()
        d.add('<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [9 0 R] >> /AA << /WC 10 0 R >> '
              '/Names << /JavaScript << /Names [(k) 11 0 R] >> >> /Outlines 12 0 R /OpenAction 15 0 R >>')
        d.add('<< /Type /Pages /Kids [3 0 R] /Count 1 >>')
        d.add('<< /Type /Page /Parent 2 0 R /Annots [5 0 R 6 0 R] /AA << /O 4 0 R >> >>')
        js_action(d, '(p1)')
        d.add('<< /Type /Annot /Subtype /Widget /AA << /E 7 0 R >> >>')
        d.add('<< /Type /Annot /Subtype /Link /A 8 0 R >>')
        js_action(d, '(p2)')
        js_action(d, '(p3)')
        d.add('<< /FT /Tx /AA << /F 16 0 R >> >>')
        js_action(d, '(p5)')
        js_action(d, '(p6)')
        d.add('<< /Type /Outlines /First 13 0 R /Last 13 0 R >>')
        d.add('<< /Title (o) /Parent 12 0 R /A 14 0 R >>')
        js_action(d, '(p7)')
        js_action(d, '(p8)')
        js_action(d, '(p4)')
    elif kind == 'strings':
        d = skeleton('/OpenAction 4 0 R')
        nxt = '/Next [5 0 R 6 0 R 7 0 R 8 0 R 9 0 R]'
        js_action(d, pdfstr(bytes([0xFE, 0xFF, 0, 0x41, 0, 0x42])), nxt)
        js_action(d, pdfstr(b'\x80'))
        js_action(d, pdfstr(b'\xad'))
        js_action(d, pdfstr(bytes([0xFE, 0xFF, 0xD8, 0x3D, 0xDE, 0x00])))
        d.add('<< /S /JavaScript /JS 10 0 R >>')
        d.add('<< /S /JavaScript /JS (\\(x\\)) >>')
        d.stream(b'\xfeA')
    elif kind == 'fields':
        d = Doc()
        d.add('<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [4 0 R 5 0 R 4 0 R 6 0 R] >> >>')
        d.add('<< /Type /Pages /Kids [3 0 R] /Count 1 >>')
        d.add('<< /Type /Page /Parent 2 0 R >>')
        d.add('<< /AA << /F << /S /JavaScript /JS (a) >> >> >>')
        d.add('<< /Kids [5 0 R] /AA << /F << /S /JavaScript /JS (b) >> >> >>')
        d.add('<< /AA << /F << /S /JavaScript /JS (c) >> >> >>')
    elif kind == 'next':
        d = skeleton('/OpenAction 4 0 R')
        js_action(d, '(a)', '/Next [5 0 R 6 0 R]')
        js_action(d, '(n0)', '/Next 7 0 R')
        js_action(d, '(n1)')
        js_action(d, '(n0next)')
    elif kind == 'jslen':
        d = skeleton('/OpenAction 4 0 R')
        js_action(d, '(' + 'j' * int(args[0]) + ')')
    elif kind == 'pageloop':
        d = Doc()
        d.add('<< /Type /Catalog /Pages 2 0 R >>')
        d.add('<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>')
        d.add('<< /Type /Page /Parent 2 0 R >>')
        d.add('<< /Type /Pages /Kids [2 0 R 4 0 R 3 0 R] /Count 1 >>')
    elif kind == 'nameloop':
        d = skeleton('/Names << /EmbeddedFiles 4 0 R /JavaScript 4 0 R >>')
        d.add('<< /Kids [5 0 R] >>')
        d.add('<< /Kids [6 0 R] /Names [(x) 7 0 R] >>')
        d.add('<< /Kids [4 0 R 5 0 R] >>')
        d.add('<< /F (x.txt) /S /JavaScript /JS (s) /EF << /F 8 0 R >> >>')
        d.stream(b'looped attachment')
    elif kind in ('deepkids', 'deepoutline', 'deepnames'):
        n = 100000
        d = Doc()
        if kind == 'deepkids':
            d.add('<< /Type /Catalog /Pages 2 0 R >>')
            for i in range(2, n + 2):
                d.add('<< /Type /Pages /Kids [%d 0 R] /Count 1 >>' % (i + 1))
            d.add('<< /Type /Page >>')
        elif kind == 'deepoutline':
            d.add('<< /Type /Catalog /Pages 2 0 R /Outlines 4 0 R >>')
            d.add('<< /Type /Pages /Kids [3 0 R] /Count 1 >>')
            d.add('<< /Type /Page /Parent 2 0 R >>')
            for i in range(4, n + 4):
                d.add('<< /First %d 0 R /Last %d 0 R /A << /S /JavaScript /JS (o) >> >>' % (i + 1, i + 1))
            d.add('<< /Title (leaf) >>')
        else:
            d.add('<< /Type /Catalog /Pages 2 0 R /Names << /EmbeddedFiles 4 0 R >> >>')
            d.add('<< /Type /Pages /Kids [3 0 R] /Count 1 >>')
            d.add('<< /Type /Page /Parent 2 0 R >>')
            for i in range(4, n + 4):
                d.add('<< /Kids [%d 0 R] >>' % (i + 1))
            d.add('<< /Names [(deep) << /F (deep.txt) >>] >>')
    elif kind == 'nextloop':
        d = skeleton('/OpenAction 4 0 R')
        js_action(d, '(a)', '/Next [5 0 R 4 0 R]')
        js_action(d, '(b)', '/Next 4 0 R')
    elif kind == 'lengthcycle':
        d = skeleton('/OpenAction 4 0 R')
        d.add('<< /S /JavaScript /JS 5 0 R >>')
        d.add(b'<< /Length 6 0 R >>\nstream\napp.alert(1)\nendstream')
        d.add('7 0 R')
        d.add('6 0 R')
    elif kind == 'biglength':
        d = skeleton('/OpenAction 4 0 R')
        d.add('<< /S /JavaScript /JS 5 0 R >>')
        d.add(b'<< /Length 1073741824 >>\nstream\napp.alert(1)\nendstream')
    elif kind == 'objstmself':
        # Object 4 lives in object stream 5, which says it holds object 5.
        d = skeleton('/OpenAction 4 0 R')
        body = b'5 0 << /S /JavaScript /JS (x) >>'
        d.add(b'<< >>')
        d.add(b'<< /Type /ObjStm /N 1 /First 4 /Length %d >>\nstream\n' % len(body) + body + b'\nendstream')
        d.write(out)
        raw = open(out, 'rb').read()
        raw = raw.replace(b'trailer', b'trailer', 1)
        open(out, 'wb').write(raw)
        return
    elif kind == 'bomb':
        mb = int(args[0])
        inner = zlib.compress(b'\0' * (mb << 20), 9)
        data = zlib.compress(inner, 9)
        d = skeleton(page_extra='/Annots [4 0 R]')
        d.add('<< /Type /Annot /Subtype /FileAttachment /FS << /F (bomb.bin) /EF << /F 5 0 R >> >> >>')
        d.add(b'<< /Length %d /Filter [/FlateDecode /FlateDecode] >>\nstream\n' % len(data) + data + b'\nendstream')
    elif kind == 'farxref':
        data = zlib.compress(b'x')
        raw = (b'%%PDF-1.7\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [9 0 R] >\x02\x04> '
               b'/AA << /WC 10 0 R >> /Names << /JavaScript << /Names [(k)\n10 0 obj\n<< /Length %d '
               b'/Filter /FlateDecode >>\nstream\n' % len(data) + data + b'\nendstream\nendobj\n')
        raw += b'startxref\n%d\n%%%%EOF\n' % (len(raw) + 1000)
        open(out, 'wb').write(raw)
        return
    elif kind == 'filterchain':
        n = int(args[0])
        data = b'chained'
        for _ in range(n):
            data = zlib.compress(data)
        d = skeleton(page_extra='/Annots [4 0 R]')
        d.add('<< /Type /Annot /Subtype /FileAttachment /FS << /F (chain.txt) /EF << /F 5 0 R >> >> >>')
        d.add(b'<< /Length %d /Filter [%s] >>\nstream\n' % (len(data), b' '.join([b'/FlateDecode'] * n)) + data +
              b'\nendstream')
    elif kind == 'manystreams':
        one = b'<< /Length 1 /Filter /FlateDecode >>\nstream\nx\nendstream\n'
        d = skeleton('/OpenAction 4 0 R')
        d.add(b'<< /S /JavaScript /JS (x) /Junk [' + one * int(args[0]) + b'] >>')
    elif kind == 'bigcount':
        big = b'33000000'
        raw = (b'%PDF-1.7\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n'
               b'2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n')
        x = len(raw)
        if args[0] == 'table':
            raw += b'xref\n0 3\n0000000000 65535 f \n0000000009 00000 n \n0000000058 00000 n \n5 ' + big + b'\n'
            raw += b'trailer\n<< /Size 3 /Root 1 0 R >>\n'
        elif args[0] == 'size':
            raw += b'trailer\n<< /S#69ze ' + big + b' /Root 1 0 R >>\n'
        elif args[0] == 'header':
            raw += big + b' 0 obj\n<< >>\nendobj\n'
        else:
            x = len(raw)
            raw += (b'3 0 obj\n<< /Type /XRef /Size 3 /Root 1 0 R /Index [0 ' + big +
                    b'] /W [1 1 1] /Length 0 >>\nstream\n\nendstream\nendobj\n')
        raw += b'startxref\n%d\n%%%%EOF\n' % x
        open(out, 'wb').write(raw)
        return
    elif kind == 'oddplaces':
        # Files where pdfdetach finds them and a strict reading would not:
        # a file dictionary named by /UF alone, in an annotation and in the
        # tree; a page and a branch without /Type; a tree kid written in
        # place; an annotation whose file dictionary names no file at all.
        d = Doc()
        d.add('')
        d.add('<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>')

        def annot(name_entry, data):
            s = d.stream(data, '/Type /EmbeddedFile')
            return d.add('<< /Type /Annot /Subtype /FileAttachment /Rect [0 0 10 10] '
                         '/FS << /Type /Filespec %s /EF << /F %d 0 R >> >> >>' % (name_entry, s))
        d.add('')
        d.add('')
        d.add('')
        d.set(3, '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 9 9] /Annots [%d 0 R] >>'
              % annot('/UF (uf.dat)', b'in an annotation named by UF'))
        d.set(4, '<< /Parent 2 0 R /MediaBox [0 0 9 9] /Annots [%d 0 R] >>'
              % annot('/F (untyped.dat)', b'on a page without a type'))
        leaf = d.add('<< /Type /Page /MediaBox [0 0 9 9] /Annots [%d 0 R] >>'
                     % annot('/F (branch.dat)', b'below a branch without a type'))
        d.set(5, '<< /Kids [%d 0 R] /Count 1 >>' % leaf)
        kid = d.add('<< /Type /Filespec /F (kid.dat) /EF << /F %d 0 R >> >>'
                    % d.stream(b'in a tree kid written in place', '/Type /EmbeddedFile'))
        uf = d.add('<< /Type /Filespec /UF (treeuf.dat) /EF << /F %d 0 R >> >>'
                   % d.stream(b'in the tree named by UF', '/Type /EmbeddedFile'))
        d.set(1, '<< /Type /Catalog /Pages 2 0 R /Names << /EmbeddedFiles << /Kids [ 7 '
              '<< /Names [(k) %d 0 R] >> %d 0 R ] >> >> >>' % (kid, d.add('<< /Names [(u) %d 0 R] >>' % uf)))
        if args and args[0] == 'noname':
            page = d.add('<< /Type /Page /Parent 2 0 R /MediaBox [0 0 9 9] /Annots [%d 0 R] >>'
                         % annot('', b'in an annotation naming no file'))
            d.set(2, '<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R %d 0 R] /Count 4 >>' % page)
    elif kind == 'update':
        update(out, int(args[0]), args[1] if len(args) > 1 else None)
        return
    else:
        sys.exit(__doc__)
    d.write(out)


def update(out, kib, attach):
    """The shape an editor leaves (macOS Preview's "AppendMode"): the
    startxref of the original section, then at once the update's first
    object, whose number the original section's offset is followed by."""
    import random
    noise = zlib.compress(random.Random(kib).randbytes(kib * 1024), 0)
    d = Doc()
    d.add('<< /Type /Catalog /Pages 2 0 R >>')
    d.add('<< /Type /Pages /Kids [3 0 R] /Count 1 >>')
    d.add('<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im1 4 0 R >> >> >>')
    d.add(b'<< /Length 5 0 R /Type /XObject /Subtype /Image /Width 1024 /Height %d /ColorSpace /DeviceGray '
          b'/BitsPerComponent 8 /Filter /FlateDecode >>\nstream\n' % kib + noise + b'\nendstream')
    d.add('%d' % len(noise))
    d.write(out)
    with open(out, 'rb') as f:
        base = f.read()
    prev = int(base.rsplit(b'startxref\n', 1)[1].split(b'\n')[0])
    objs = [(3, b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Rotate 0 '
                b'/Resources << /XObject << /Im1 4 0 R >> >> >>')]
    if attach:
        with open(attach, 'rb') as f:
            data = f.read()
        objs.append((6, b'<< /Type /EmbeddedFile /Length %d >>\nstream\n' % len(data) + data + b'\nendstream'))
        name = attach.rsplit('/', 1)[-1].encode()
        objs.append((7, b'<< /Type /Filespec /F (%s) /UF (%s) /EF << /F 6 0 R >> >>' % (name, name)))
        objs.append((1, b'<< /Type /Catalog /Pages 2 0 R /Names << /EmbeddedFiles << /Names [(%s) 7 0 R] >> >> >>'
                     % name))
    parts, at, offs = [], len(base), {}
    for num, body in objs:
        offs[num] = at
        parts.append(b'%d 0 obj\n' % num + body + b'\nendobj\n')
        at += len(parts[-1])
    xref = b'xref\n0 1\n0000000000 65535 f \n'
    for num in sorted(offs):
        xref += b'%d 1\n%010d 00000 n \n' % (num, offs[num])
    size = max([5] + list(offs)) + 1
    tail = xref + b'trailer\n<< /Size %d /Root 1 0 R /Prev %d >>\nstartxref\n%d\n%%%%EOF\n' % (size, prev, at)
    with open(out, 'wb') as f:
        f.write(base + b''.join(parts) + tail)


if __name__ == '__main__':
    main(sys.argv)
