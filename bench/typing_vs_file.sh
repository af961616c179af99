#!/usr/bin/env bash
# Typing many small files: `dectool ident -f LIST` (the decomposer with the
# identification as engine 0, one process for the whole list) beside
# `file -b --mime-type -f LIST` on the same 20,000 files of 4 KiB (heads of
# archives, documents, pictures, text and noise), in one run: files/s, peak
# RSS and the ratio. Goal: dectool at 3x file's files/s.
#
#   bench/typing_vs_file.sh [build-dir] [count]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
count=${2:-20000}
dectool="$build/bin/dectool"
[ -x "$dectool" ] || { echo "typing_vs_file: build dectool first ($dectool)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work" "$count" <<'PY'
import os, random, sys, zlib
work, count = sys.argv[1], int(sys.argv[2])
rnd = random.Random(7)
heads = [
    b"PK\x03\x04\x14\x00\x00\x00\x08\x00", b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03",
    b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n", b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR",
    b"\xff\xd8\xff\xe0\x00\x10JFIF\x00", b"GIF89a\x10\x00\x10\x00\x80\x00\x00",
    b"RIFF\x24\x10\x00\x00WAVEfmt ", b"Rar!\x1a\x07\x00", b"BZh91AY&SY",
    b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", b"MZ\x90\x00\x03\x00\x00\x00", b"\x7fELF\x02\x01\x01\x00",
]
text = b"The quick brown fox jumps over the lazy dog; a line of a plain text file.\n" * 60
with open(os.path.join(work, "list"), "w") as listing:
    for i in range(count):
        kind = i % (len(heads) + 2)
        if kind < len(heads):
            data = heads[kind] + bytes(rnd.getrandbits(8) for _ in range(64))
        elif kind == len(heads):
            data = text
        else:
            data = zlib.compress(bytes(rnd.getrandbits(8) for _ in range(256)))
        data = (data + bytes(4096))[:4096]
        path = os.path.join(work, "f%05d" % i)
        with open(path, "wb") as out:
            out.write(data)
        listing.write(path + "\n")
PY

measure() {  # prints "seconds peak-KiB"
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>&1 || true
  cat "$work/time"
}
read -r d_s d_kb < <(measure "$dectool" ident --cfg decomposer/dec3.cfg -f "$work/list")
read -r f_s f_kb < <(measure file -b --mime-type -f "$work/list")
rate() { awk -v n="$count" -v s="$1" 'BEGIN { printf "%.0f", (s > 0 ? n / s : 0) }'; }
d_rate=$(rate "$d_s")
f_rate=$(rate "$f_s")
printf '%-28s %10s files/s  peak RSS %6s KiB\n' "dectool ident -f" "$d_rate" "$d_kb"
printf '%-28s %10s files/s  peak RSS %6s KiB\n' "file -b --mime-type -f" "$f_rate" "$f_kb"
awk -v a="$d_rate" -v b="$f_rate" 'BEGIN { printf "ratio dectool/file %.2f x (goal 3 x)\n", (b > 0 ? a / b : 0) }'
