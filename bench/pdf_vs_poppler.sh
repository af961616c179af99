#!/usr/bin/env bash
# Engine 31 (dectool extract, whole program) beside poppler's own tools on
# the same files, in one run: a document holding one attachment of SIZE MB
# (default 200), one holding 5,000 small attachments, and one holding 20,000
# scripts, against `pdfdetach -saveall` and `pdfinfo -js`; CPU seconds (user
# + system) and the ratios are printed. Goal: at least parity with each.
#
#   bench/pdf_vs_poppler.sh [build-dir] [SIZE-MB]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
size=${2:-200}
dectool="$build/bin/dectool"
[ -x "$dectool" ] || { echo "pdf_vs_poppler: build dectool first" >&2; exit 1; }
work=$(mktemp -d /dev/shm/pdfbench.XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$work"' EXIT
mk=decomposer/engines/pdf/tests/mkpdf.py
python3 "$mk" base "$work/base.pdf"
head -c $((size << 20)) /dev/urandom > "$work/big.bin"
qpdf "$work/base.pdf" --add-attachment "$work/big.bin" -- "$work/big.pdf"
mkdir -p "$work/small"
python3 - "$work/small" <<'PY'
import sys
for i in range(5000):
    open("%s/f%04d.txt" % (sys.argv[1], i), "w").write("small attachment %d\n" % i * 20)
PY
args=()
for f in "$work"/small/*.txt; do args+=(--add-attachment "$f" --); done
qpdf "$work/base.pdf" "${args[@]}" "$work/many.pdf"
python3 - "$work/scripts.pdf" <<'PY'
import sys, zlib
n = 20000
objs = [b"<< /Type /Catalog /Pages 2 0 R /OpenAction 4 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R >>"]
for i in range(n):
    nxt = b" /Next %d 0 R" % (5 + i) if i + 1 < n else b""
    objs.append(b"<< /S /JavaScript /JS (var v%d = app.viewerVersion;)%s >>" % (i, nxt))
parts, offs, at = [b"%PDF-1.7\n"], [], 9
for i, o in enumerate(objs, 1):
    offs.append(at)
    parts.append(b"%d 0 obj\n" % i + o + b"\nendobj\n")
    at += len(parts[-1])
body = b"".join(parts)
xref = b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1) + b"".join(b"%010d 00000 n \n" % o for o in offs)
open(sys.argv[1], "wb").write(body + xref + b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, len(body)))
PY
run() {  # CPU seconds (user + system) of one run, output thrown away: the
  # machine may be shared, wall time is not comparable
  /usr/bin/time -q -f "%U %S" -o "$work/time" "$@" >/dev/null 2>&1 || true
  awk '{ printf "%.3f", $1 + $2 }' "$work/time"
}
engine() { rm -rf "$work/out"; run "$dectool" extract --cfg decomposer/dec3.cfg --opt 1030=0 -o "$work/out" "$1"; }
report() {  # name, engine seconds, peer name, peer seconds
  awk -v n="$1" -v e="$2" -v p="$3" -v s="$4" \
    'BEGIN { printf "%s: engine %.2f s, %s %.2f s (peer/engine %.2f x)\n", n, e, p, s, (e > 0 ? s / e : 0) }'
}
e=$(engine "$work/big.pdf"); rm -rf "$work/det"; mkdir "$work/det"
p=$(run pdfdetach -saveall -o "$work/det" "$work/big.pdf")
report "one ${size} MB attachment" "$e" "pdfdetach -saveall" "$p"
e=$(engine "$work/many.pdf"); rm -rf "$work/det"; mkdir "$work/det"
p=$(run pdfdetach -saveall -o "$work/det" "$work/many.pdf")
report "5,000 attachments" "$e" "pdfdetach -saveall" "$p"
e=$(engine "$work/scripts.pdf")
p=$(run pdfinfo -js "$work/scripts.pdf")
report "20,000 scripts" "$e" "pdfinfo -js" "$p"
