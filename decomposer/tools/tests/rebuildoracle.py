#!/usr/bin/env python3
"""Rebuilds mutated ZIPs and TARs with dectool and holds each rebuilt copy
to Python's own readers: every member Python sees in the input, but the
ones acted on, is in the output with the same bytes.

Usage: rebuildoracle.py DECTOOL CFG WORKDIR [--mutants N] [--seed S]
Without --mutants only the seed archives and one mutant of each kind run
(a few seconds, for CI). Prints the counts and every violation; exits 1
when there is one."""
import io
import os
import random
import struct
import subprocess
import sys
import tarfile
import zipfile

# The test string, put together at run time.
EICAR = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + b"EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
ACTED = "eicar.com"


def members(rng):
    out = [("a.txt", b"hello\n"), (ACTED, EICAR), ("b.bin", bytes(rng.getrandbits(8) for _ in range(3000))),
           ("d/c.txt", b"line\n" * 400)]
    rng.shuffle(out)
    return out


def zip_seed(rng):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression=rng.choice([zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED])) as z:
        for name, data in members(rng):
            z.writestr(name, data)
    return buf.getvalue()


def tar_seed(rng):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=rng.choice([tarfile.USTAR_FORMAT, tarfile.PAX_FORMAT,
                                                                tarfile.GNU_FORMAT])) as t:
        for name, data in members(rng):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def mutate_zip(data, rng, kind):
    at = data.rfind(b"PK\x05\x06")  # the end record
    if at < 0:
        return data
    if kind == "count":
        count = struct.unpack("<H", data[at + 10:at + 12])[0]
        new = rng.choice([0, count - 1, count + 1, count + 65536, rng.randrange(65536)]) & 0xFFFF
        return data[:at + 8] + struct.pack("<HH", new, new) + data[at + 12:]
    if kind == "comment":
        comment = bytes(rng.getrandbits(8) for _ in range(rng.randrange(1, 200)))
        if rng.random() < 0.5:
            # A second end record at the comment's end, naming a later part
            # of the directory.
            size, offset = struct.unpack("<II", data[at + 12:at + 20])
            cut = rng.randrange(0, max(size, 1))
            comment += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, size - cut, offset + cut, 0)
        return data[:at + 20] + struct.pack("<H", len(comment)) + comment
    if kind == "prefix":
        return bytes(rng.getrandbits(8) for _ in range(rng.randrange(1, 3000))) + data
    return data


def mutate_tar(data, rng, kind):
    data = bytearray(data)
    headers = [i for i in range(0, len(data) - 512, 512) if data[i + 257:i + 262] == b"ustar"]
    if not headers:
        return bytes(data)
    h = rng.choice(headers)
    if kind == "checksum":
        # The sum of the header's bytes taken as signed, as old tars wrote it.
        block = data[h:h + 512]
        block[148:156] = b" " * 8
        block[rng.randrange(0, 100)] = 0xE9
        total = sum(b - 256 if b > 127 else b for b in block)
        block[148:156] = b"%06o\0 " % (total & 0o777777)
        data[h:h + 512] = block
    elif kind == "type":
        block = data[h:h + 512]
        block[156] = ord(rng.choice("V3467gxK"))
        block[148:156] = b" " * 8
        block[148:156] = b"%06o\0 " % sum(block)
        data[h:h + 512] = block
    elif kind == "pax":
        record = rng.choice([b"size= 9\n", b"comment=" + b"c" * rng.randrange(0, 600) + b"\n", b"path=x\n"])
        text = b"%d %s" % (len(record) + 3, record)
        info = tarfile.TarInfo("././@PaxHeader")
        info.type = tarfile.XHDTYPE
        info.size = len(text)
        pax = info.tobuf(tarfile.USTAR_FORMAT) + text + b"\0" * (-len(text) % 512)
        data[h:h] = pax
    return bytes(data)


def python_members(path, tar):
    """name -> list of byte strings, as Python reads the archive; None when
    Python does not read it whole."""
    out = {}
    try:
        if tar:
            with tarfile.open(path) as t:
                for m in t.getmembers():
                    if m.isfile():
                        out.setdefault(m.name, []).append(t.extractfile(m).read())
        else:
            with zipfile.ZipFile(path) as z:
                for i in z.infolist():
                    if not i.is_dir():
                        out.setdefault(i.filename, []).append(z.read(i))
    except Exception:
        return None
    return out


def run_one(dectool, cfg, work, name, data, tar):
    src = os.path.join(work, name)
    out = src + ".out"
    with open(src, "wb") as f:
        f.write(data)
    if os.path.exists(out):
        os.remove(out)
    r = subprocess.run([dectool, "rebuild", "--cfg", cfg, "--delete", ACTED, "-o", out, src],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    text = r.stdout.decode(errors="replace")
    errors = r.stderr.decode(errors="replace")
    # A sanitizer-built dectool reports what it found on its error output.
    if "Sanitizer" in errors or "runtime error:" in errors:
        return "VIOLATION: sanitizer report: " + errors.strip().splitlines()[0][:200]
    if "check ok" not in text or not os.path.exists(out):
        return "not rebuilt"
    before = python_members(src, tar)
    if before is None:
        return "rebuilt, unreadable to Python"
    after = python_members(out, tar)
    if after is None:
        return "VIOLATION: Python cannot read the rebuilt copy"
    for member, copies in before.items():
        if member == ACTED:
            continue
        for data_ in copies:
            if data_ not in after.get(member, []):
                return "VIOLATION: %s lost or changed" % member
    return "kept"


def main():
    args = sys.argv[1:]
    if len(args) < 3:
        sys.exit(__doc__)
    dectool, cfg, work = args[:3]
    mutants = None
    seed = 1
    rest = args[3:]
    while rest:
        if rest[0] == "--mutants":
            mutants = int(rest[1])
        elif rest[0] == "--seed":
            seed = int(rest[1])
        else:
            sys.exit("unknown argument " + rest[0])
        rest = rest[2:]
    os.makedirs(work, exist_ok=True)
    rng = random.Random(seed)
    kinds = {"zip": ["count", "comment", "prefix"], "tar": ["checksum", "type", "pax"]}
    counts = {}
    violations = []
    for family in ("zip", "tar"):
        tar = family == "tar"
        make = tar_seed if tar else zip_seed
        mutate = mutate_tar if tar else mutate_zip
        jobs = [("seed", make(rng))]
        n = mutants if mutants is not None else len(kinds[family])
        for i in range(n):
            kind = kinds[family][i % len(kinds[family])]
            jobs.append((kind, mutate(make(rng), rng, kind)))
        for i, (kind, data) in enumerate(jobs):
            outcome = run_one(dectool, cfg, work, "%s-%s-%d.%s" % (family, kind, i, family), data, tar)
            key = (family, outcome.split(":")[0])
            counts[key] = counts.get(key, 0) + 1
            if outcome.startswith("VIOLATION"):
                violations.append("%s %s #%d: %s" % (family, kind, i, outcome))
            if kind == "seed" and outcome != "kept":
                violations.append("%s seed: %s" % (family, outcome))
    for (family, outcome), n in sorted(counts.items()):
        print("%s %s: %d" % (family, outcome, n))
    for v in violations:
        print(v)
    sys.exit(1 if violations else 0)


if __name__ == "__main__":
    main()
