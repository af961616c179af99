#!/usr/bin/env bash
# Engine 31 (dectool extract, whole program) beside poppler's own tools on
# the same files, in one run: a document holding one attachment of SIZE MB
# (default 200), one holding 5,000 small attachments, and one holding 20,000
# scripts, against `pdfdetach -saveall` and `pdfinfo -js`; the medians of
# RUNS (default 5) CPU seconds (user + system) and the ratios are printed,
# after checking both sides gave every attachment and script. Goal: at least
# parity with each.
#
#   bench/pdf_vs_poppler.sh [build-dir] [SIZE-MB] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
size=${2:-200}
runs=${3:-5}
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
# The scripts sit in the document's JavaScript name tree (200 leaves of 100),
# where `pdfinfo -js` finds them too.
python3 - "$work/scripts.pdf" <<'PY'
import sys
n, per = 20000, 100
leaves, first_leaf, first_action = n // per, 5, 5 + n // per
objs = [b"<< /Type /Catalog /Pages 2 0 R /Names << /JavaScript 4 0 R >> >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>", b"<< /Type /Page /Parent 2 0 R >>",
        b"<< /Kids [" + b" ".join(b"%d 0 R" % (first_leaf + i) for i in range(leaves)) + b"] >>"]
for l in range(leaves):
    lo, hi = l * per, l * per + per - 1
    pairs = b" ".join(b"(s%05d) %d 0 R" % (i, first_action + i) for i in range(lo, hi + 1))
    objs.append(b"<< /Limits [(s%05d) (s%05d)] /Names [%s] >>" % (lo, hi, pairs))
for i in range(n):
    objs.append(b"<< /S /JavaScript /JS (var v%d = app.viewerVersion;) >>" % i)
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
  awk '{ printf "%.3f\n", $1 + $2 }' "$work/time"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
engine() { rm -rf "$work/out"; run "$dectool" extract --cfg decomposer/dec3.cfg --opt 1030=0 -o "$work/out" "$1"; }
detach() { rm -rf "$work/det"; mkdir "$work/det"; run pdfdetach -saveall -o "$work/det" "$1"; }
# Engine and peer runs alternate, so a change in the machine's load falls on
# both; the medians of RUNS pairs are compared.
compare() {  # name, file, peer name, peer command...
  local name=$1 file=$2 peer=$3
  shift 3
  : > "$work/e"; : > "$work/p"
  for ((i = 0; i < runs; i++)); do
    engine "$file" >> "$work/e"
    "$@" "$file" >> "$work/p"
  done
  awk -v n="$name" -v e="$(median < "$work/e")" -v p="$peer" -v s="$(median < "$work/p")" -v r="$runs" \
    'BEGIN { printf "%s: engine %.2f s, %s %.2f s (peer/engine %.2f x, medians of %d)\n", n, e, p, s, (e > 0 ? s / e : 0), r }'
}
compare "one ${size} MB attachment" "$work/big.pdf" "pdfdetach -saveall" detach
cmp "$work/big.bin" "$work/out/big.bin"
compare "5,000 attachments" "$work/many.pdf" "pdfdetach -saveall" detach
[ "$(ls "$work/out" | wc -l)" = 5000 ] && [ "$(ls "$work/det" | wc -l)" = 5000 ]
compare "20,000 scripts" "$work/scripts.pdf" "pdfinfo -js" run pdfinfo -js
# Both sides saw every script.
[ "$(grep -c viewerVersion "$work/out/javaScriptFile.js")" = 20000 ]
[ "$(pdfinfo -js "$work/scripts.pdf" | grep -c viewerVersion)" = 20000 ]
