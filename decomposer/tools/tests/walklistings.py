#!/usr/bin/env python3
"""`dectool walk` listings of whole sets of files, compared with the listings
committed beside this script, so that work on the engines that must change no
answer shows every answer it changed.

  walklistings.py [--update] [--opt ID=V]... DECTOOL CFG SET...

SET is one of
  fixtures   the engines' committed fuzz seeds and the mail fixtures the
             text engine's tests write (made here the same way on every run)
  corpus     every file of the public corpus (KOR_CORPUS, else shared/corpus
             beside the project); skipped when it is absent
  changelog  a gzip'd git log, which is plain text: at most one member
             below it and nothing below that (no listing; a check of its own)

Each file's walk is written under a name relative to its set, with the
program's exit status. --update writes the listings in place of comparing.
Exit status: 0 all as listed, 1 a difference (printed), 77 every set asked
for was skipped, 2 a usage error.
"""
import base64
import concurrent.futures
import difflib
import gzip
import io
import os
import random
import runpy
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DECOMPOSER = os.path.dirname(os.path.dirname(HERE))
PROJECT = os.path.dirname(DECOMPOSER)
LISTINGS = os.path.join(HERE, "listings")

# The anti-virus test file, kept split so that no scanner takes this script
# for it.
EICAR = (b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + b"EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*")


def run_generator(script, args):
    """Runs one of the tests' fixture writers in this process with a fixed
    seed: python's email package draws its boundaries at random."""
    saved = sys.argv
    random.seed(94)
    sys.argv = [script] + args
    try:
        runpy.run_path(script, run_name="__main__")
    except SystemExit as e:
        if e.code:
            raise
    finally:
        sys.argv = saved


def received_mail():
    """A message behind 3.2 KiB of Received: lines with a base64 attachment,
    written byte for byte (no boundary drawn at random)."""
    out = io.BytesIO()
    for i in range(24):
        out.write(b"Received: from relay%02d.example.net (relay%02d.example.net [192.0.2.%d])\r\n"
                  b"\tby mx%02d.example.org with ESMTPS id %08X; Mon, 1 Jan 2024 00:%02d:00 +0000\r\n"
                  % (i, i, i + 1, i + 1, 0x1000 + i, i))
    out.write(b"From: a@example.com\r\nTo: b@example.com\r\nSubject: report\r\n"
              b"Date: Mon, 1 Jan 2024 00:30:00 +0000\r\nMIME-Version: 1.0\r\n"
              b"Content-Type: multipart/mixed; boundary=\"part-boundary\"\r\n\r\n"
              b"--part-boundary\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n"
              b"The report is attached.\r\n\r\n"
              b"--part-boundary\r\nContent-Type: application/octet-stream; name=\"eicar.com\"\r\n"
              b"Content-Transfer-Encoding: base64\r\n"
              b"Content-Disposition: attachment; filename=\"eicar.com\"\r\n\r\n")
    out.write(base64.encodebytes(EICAR).replace(b"\n", b"\r\n"))
    out.write(b"\r\n--part-boundary--\r\n")
    return out.getvalue()


def git_log(commits):
    """Plain text as `git log` writes it: a block of Author: and Date: lines
    and an indented message per commit."""
    out = io.StringIO()
    for i in range(commits):
        out.write("Author: Developer %d <dev%d@example.org>\n" % (i % 7, i % 7))
        out.write("Date:   Mon Jan %d 10:%02d:00 2023 +0100\n\n" % (i % 28 + 1, i % 60))
        out.write("    Change %d: fix the handling of case %d\n    \n" % (i, i * 3))
        out.write("    Signed-off-by: Developer %d <dev%d@example.org>\n\n" % (i % 7, i % 7))
    return out.getvalue().encode()


def make_fixtures(root):
    """Writes the generated fixtures below root; (relative name, path) of
    every fixture, committed ones included."""
    mkmail = os.path.join(DECOMPOSER, "engines/text/tests/mkmail.py")
    mkhostile = os.path.join(HERE, "mkhostile.py")
    mail = os.path.join(root, "mail")
    os.makedirs(mail)
    payload = os.path.join(root, "eicar.com")
    with open(payload, "wb") as f:
        f.write(EICAR)
    for eol in ("lf", "crlf", "cr"):
        run_generator(mkmail, ["full", os.path.join(mail, "full-%s.eml" % eol), os.path.join(root, "expect-" + eol),
                               eol])
    for enc in ("base64", "qp", "7bit"):
        run_generator(mkmail, ["attach", os.path.join(mail, "attach-%s.eml" % enc), "eicar.com", payload, enc])
    run_generator(mkmail, ["mbox", os.path.join(mail, "mbox-5.mbx"), payload, "5", "3"])
    for verb in ("HELO", "EHLO"):
        run_generator(mkmail, ["smtp", os.path.join(mail, "smtp-%s.txt" % verb.lower()), verb, payload])
    for kind, n in (("boundaries", 40), ("emptyparts", 20), ("nested", 12), ("nested822", 8), ("nested822qp", 6),
                    ("headername", 300), ("namevalue", 300), ("delimiter", 100), ("sections", 40),
                    ("mboxmany", 30), ("b64junk", 1), ("qpjunk", 1), ("headerlines", 1), ("logtext", 1)):
        run_generator(mkmail, ["hostile", os.path.join(mail, "hostile-%s.eml" % kind), kind, str(n)])
    run_generator(mkhostile, ["mimeparts", os.path.join(mail, "mimeparts-30.eml"), "30"])
    run_generator(mkhostile, ["mimenest", os.path.join(mail, "mimenest-10.eml"), "10"])
    with open(os.path.join(mail, "received-long.eml"), "wb") as f:
        f.write(received_mail())
    files = [("generated/" + name, os.path.join(mail, name)) for name in sorted(os.listdir(mail))]
    engines = os.path.join(DECOMPOSER, "engines")
    for dirpath, dirnames, filenames in os.walk(engines):
        dirnames.sort()
        if "/fuzz/corpus" not in dirpath.replace(os.sep, "/") + "/":
            continue
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            files.append(("engines/" + os.path.relpath(path, engines), path))
    return files


def corpus_root():
    root = os.environ.get("KOR_CORPUS") or os.path.join(os.path.dirname(PROJECT), "shared", "corpus")
    return root if os.path.isdir(root) else None


def corpus_files(root):
    files = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            if os.path.isfile(path) and not os.path.islink(path):
                files.append((os.path.relpath(path, root), path))
    return files


def walk(dectool, cfg, opts, name, path):
    argv = [dectool, "walk", "--cfg", cfg] + opts + [path]
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
    # The file's own path stands at depth 0 and, for a compressed file, its
    # folder in its member's name: the listing holds names relative to the set.
    text = r.stdout.replace(path.encode(), name.encode())
    folder, named = os.path.dirname(path) + "/", os.path.dirname(name)
    text = text.replace(folder.encode(), (named + "/" if named else "").encode())
    return b"== %s (exit %d)\n" % (name.encode(), r.returncode) + text


def listing(dectool, cfg, opts, files):
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(6, os.cpu_count() or 1)) as pool:
        parts = pool.map(lambda f: walk(dectool, cfg, opts, f[0], f[1]), files)
        return b"".join(parts)


def listed_files(text):
    """How many files a listing holds (each begins with its "== " line)."""
    return text.count(b"\n== ") + text.startswith(b"== ")


def compare(set_name, text, update):
    path = os.path.join(LISTINGS, set_name + ".txt")
    if update:
        os.makedirs(LISTINGS, exist_ok=True)
        with open(path, "wb") as f:
            f.write(text)
        print("%s: %s written (%d files)" % (set_name, path, listed_files(text)))
        return True
    try:
        with open(path, "rb") as f:
            expected = f.read()
    except OSError as e:
        print("%s: %s: %s" % (set_name, path, e.strerror))
        return False
    if expected == text:
        print("%s: as listed (%d files)" % (set_name, listed_files(text)))
        return True
    print("%s: the walks differ from %s:" % (set_name, path))
    diff = difflib.unified_diff(expected.decode("latin-1").splitlines(), text.decode("latin-1").splitlines(),
                                "listed", "walked", lineterm="", n=1)
    for line in diff:
        print(line)
    return False


def check_changelog(dectool, cfg, opts, root):
    path = os.path.join(root, "changelog.gz")
    with open(path, "wb") as f:
        with gzip.GzipFile(filename="changelog", mode="wb", fileobj=f, mtime=0) as g:
            g.write(git_log(400))
    text = walk(dectool, cfg, opts + ["--max-depth", "16"], "changelog.gz", path).decode("latin-1")
    lines = text.splitlines()
    # The .gz holds the log; the log, at most one member (its text read as
    # a message's body) and nothing below that, no depth limit reached.
    depths = [int(l.split()[0][6:]) for l in lines if l.startswith("depth=")]
    inside = [d for d in depths if d >= 2]
    if depths[:2] == [0, 1] and len(inside) <= 1 and max(depths) <= 2 and "child error" not in text and \
            "(exit 0)" in lines[0]:
        print("changelog: %d member below the log, nothing deeper" % len(inside))
        return True
    print("changelog: a git log read as more than one text:\n" + text)
    return False


def main(argv):
    update = False
    opts = []
    args = []
    i = 1
    while i < len(argv):
        if argv[i] == "--update":
            update = True
        elif argv[i] == "--opt" and i + 1 < len(argv):
            opts += ["--opt", argv[i + 1]]
            i += 1
        else:
            args.append(argv[i])
        i += 1
    if len(args) < 3 or any(s not in ("fixtures", "corpus", "changelog") for s in args[2:]):
        sys.stderr.write(__doc__)
        return 2
    dectool, cfg = args[0], args[1]
    ok = True
    ran = False
    with tempfile.TemporaryDirectory(prefix="walklistings.") as root:
        for set_name in args[2:]:
            if set_name == "fixtures":
                ok &= compare(set_name, listing(dectool, cfg, opts, make_fixtures(os.path.join(root, "fx"))), update)
            elif set_name == "corpus":
                croot = corpus_root()
                if not croot:
                    print("corpus: skipped, the public corpus is missing (set KOR_CORPUS)")
                    continue
                ok &= compare(set_name, listing(dectool, cfg, opts, corpus_files(croot)), update)
            else:
                ok &= check_changelog(dectool, cfg, opts, root)
            ran = True
    if not ran:
        return 77
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
