#!/usr/bin/env bash
# Every stream of a 200 MB compound file of 5,000 streams, and every
# embedded object of a presentation with 200 of them, taken out by the OLE2
# engine (dectool extract) beside `7zz x` and `gsf cat`; and the same 200 MB
# tree rebuilt after one embedded object is deleted (dectool rebuild)
# beside `gsf createole` writing the tree anew. One run each, wall clock,
# with the ratios printed. Goal: at least parity with 7zz.
#   bench/ole2_vs_7zz.sh            (BUILD=build by default)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build}
dectool=$build/bin/dectool
cfg=$root/decomposer/dec3.cfg
mkole=$root/decomposer/engines/ole2/tests/mkole.py
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

seconds() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

/usr/bin/python3 "$mkole" bench5000 "$work/big.ole"
/usr/bin/python3 "$mkole" bench-ppt200 "$work/ppt.ole"

# gsf opens the whole file for every stream it prints: it is timed over the
# first 100 streams and scaled to all of them.
gsf_sample() {
  local file=$1
  gsf list "$file" | awk 'NR > 1 && $1 == "f" {print $3}' | head -n 100 | while read -r name; do
    gsf cat "$file" "$name"
  done
}

for case in big ppt; do
  file=$work/$case.ole
  ours=$(seconds "$dectool" extract --cfg "$cfg" --opt 1003=0 --max-depth 1 -o "$work/out-$case" "$file")
  rm -rf "$work/out-$case"
  sz=$(seconds 7zz x -y -o"$work/7z-$case" "$file")
  rm -rf "$work/7z-$case"
  streams=$(gsf list "$file" | awk 'NR > 1 && $1 == "f"' | wc -l)
  gsf=$(seconds gsf_sample "$file")
  python3 - "$case" "$ours" "$sz" "$gsf" "$streams" <<'PY'
import sys
case, ours, sz, gsf, streams = sys.argv[1], *map(int, sys.argv[2:])
gsf = gsf * streams // min(streams, 100)
print("%-4s dectool %6d ms  7zz x %6d ms  gsf cat %6d ms  7zz/dectool %.2f  gsf/dectool %.2f"
      % (case, ours, sz, gsf, sz / max(ours, 1), gsf / max(ours, 1)))
PY
done

# The rebuild: one object of the ObjectPool deleted, the rest copied.
/usr/bin/python3 "$mkole" bench-rebuild "$work/doc.ole"
ours=$(seconds "$dectool" rebuild --cfg "$cfg" --opt 1038=1 --max-depth 1 --delete _1000000001 -o "$work/rebuilt.ole" \
  "$work/doc.ole")
test -s "$work/rebuilt.ole"
rm -f "$work/rebuilt.ole"
7zz x -y -o"$work/tree" "$work/doc.ole" >/dev/null
rm -rf "$work/tree/ObjectPool/_1000000001"
gsf=$(cd "$work/tree" && seconds gsf createole "$work/gsf.ole" $(ls))
python3 - "$ours" "$gsf" <<'PY'
import sys
ours, gsf = map(int, sys.argv[1:])
print("rebuild dectool %6d ms  gsf createole %6d ms  gsf/dectool %.2f" % (ours, gsf, gsf / max(ours, 1)))
PY
