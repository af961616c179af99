#!/usr/bin/env bash
# The carriers of attachments beside the programs that decode them, in one
# run on the same random file (SIZE_MB, default 100 MiB): `dectool extract`
# of the file uuencoded, BinHex'd, as a TNEF attachment and as a Package
# object's hex in RTF, against `uudecode`, `hexbin -d`, `tnef -C` and
# `xxd -r -p` of the same hex. Prints MB/s and peak RSS of each side and
# the ratio (ours / theirs in speed). Goal: at least 0.5x uudecode, at
# least 1.0x the other three.
#
#   bench/carriers_bench.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
dectool="$build/bin/dectool"
[ -x "$dectool" ] || { echo "carriers_bench: build dectool first" >&2; exit 1; }
size_mb=${SIZE_MB:-100}
work=$(mktemp -d /dev/shm/kor-carriers-XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$work"' EXIT
cfg=decomposer/dec3.cfg
banner='(This file must be converted with BinHex 4.0)'

head -c $((size_mb * 1048576)) /dev/urandom > "$work/r.bin"
(cd "$work" && uuencode r.bin r.bin > r.uue &&
  binhex -d r.bin | { echo "$banner"; tail -n +2; } > r.hqx &&
  python3 "$OLDPWD/decomposer/engines/tnef/tests/mktnef.py" r.dat --attach file=r.bin,title=R.BIN,long=r.bin &&
  python3 "$OLDPWD/decomposer/engines/rtf/tests/mkrtf.py" package r.rtf r.bin r.bin &&
  python3 -c "
import re, sys
t = open('r.rtf', 'rb').read()
i = t.index(b'objdata')
open('r.hex', 'wb').write(re.sub(rb'[^0-9a-fA-F]', b'', t[i + 7:t.index(b'}', i)]))")

run() {
  /usr/bin/time -f "%e %M" -o "$work/time" bash -c "$1" >/dev/null 2>&1 || true
  cat "$work/time"
}
ours() {
  echo "rm -rf $work/o; '$dectool' extract --cfg $cfg --opt 1030=0 --max-extract 2000000000 --max-depth 1 -o $work/o '$1'"
}

printf "%-8s %-12s %12s %12s %10s %10s %8s\n" file peer "ours MB/s" "peer MB/s" "ours RSS" "peer RSS" ratio
row() {
  local file=$1 peer=$2 cmd=$3 bytes=$4
  read -r osec orss < <(run "$(ours "$work/$file")")
  read -r psec prss < <(run "$cmd")
  python3 - "$file" "$peer" "$bytes" "$osec" "$psec" "$orss" "$prss" <<'PY'
import sys
f, peer, b, o, p, orss, prss = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]), sys.argv[6], sys.argv[7]
rate = lambda s: b / 1e6 / s if s > 0 else float("inf")
print("%-8s %-12s %12.1f %12.1f %7s KB %7s KB %7.2fx" % (f, peer, rate(o), rate(p), orss, prss, p / o if o > 0 else 0))
PY
}
bytes=$(stat -c %s "$work/r.bin")
mkdir -p "$work/p"
row r.uue "uudecode" "uudecode -o $work/p/u $work/r.uue" "$bytes"
row r.hqx "hexbin -d" "cd $work/p && hexbin -d $work/r.hqx" "$bytes"
row r.dat "tnef -C" "tnef -C $work/p $work/r.dat" "$bytes"
row r.rtf "xxd -r -p" "xxd -r -p $work/r.hex > $work/p/x" "$bytes"
