#!/usr/bin/env bash
# The delta library's decoders beside the reference programs, in one run:
# random files of 16, 128 and 512 MiB with about 5 % changed (runs of new
# bytes spread through the file); `mdtool delta vcdiff` beside
# `xdelta3 -d -s` on the same xdelta3 delta, and (16 and 128 MiB)
# `mdtool delta bsdiff` beside `bspatch`. Each side runs RUNS times (default
# 5); the median wall time and the peak RSS of each are printed with the
# ratios (ours / theirs). Goal: at most 1.0x in time. mdtool loads
# libKorDltCl from the product library directory, so the script runs itself
# inside the test sandbox (korsandbox), where the libraries are installed.
# Files live in /dev/shm when it has room, so little disk is measured.
#
#   bench/delta_vs_xdelta3.sh [build-dir]     (SIZES="16 128" picks the sizes)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bin=$(cd "$build/bin" && pwd)
lib=$(cd "$build/lib" && pwd)
for tool in mdtool korsandbox; do
  [ -x "$bin/$tool" ] || { echo "build first: $bin/$tool is missing" >&2; exit 1; }
done
for tool in xdelta3 bsdiff bspatch python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install.sh installs it)" >&2; exit 1; }
done
if [ -z "${KOR_IN_BENCH_SANDBOX:-}" ]; then
  exec env KOR_IN_BENCH_SANDBOX=1 "$bin/korsandbox" -- "$0" "$@"
fi
runs=${RUNS:-5}
sizes=${SIZES:-16 128 512}

libdir=/opt/Korvalis/lib
mkdir -p "$libdir"
for l in libfoundry.so libKorDltCl.so; do install -m 0755 "$lib/$l" "$libdir/$l"; done

tmp=/dev/shm
[ "$(df -Pk "$tmp" 2>/dev/null | awk 'NR==2 {print $4}')" -gt $((3 * 1024 * 1024)) ] 2>/dev/null || tmp=/tmp
work=$(mktemp -d "$tmp/kor-delta-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# median of the "seconds rss" lines: prints "seconds rss_kb"
median() { sort -n | awk '{ t[NR] = $1; r[NR] = $2 } END { m = int((NR + 1) / 2); printf "%s %s\n", t[m], r[m] }'; }
measure() {  # measure OUT CMD...: RUNS runs, median wall time and peak RSS
  local out=$1
  shift
  for _ in $(seq "$runs"); do
    rm -f "$out"
    /usr/bin/time -f "%e %M" "$@" 2>&1 >/dev/null | tail -n 1
  done | median
}

printf '%-8s %-7s %10s %10s %10s %10s %7s %7s\n' size kind ours_s theirs_s ours_MB theirs_MB time mem
for mib in $sizes; do
  python3 - "$work/old" "$work/new" "$mib" <<'PY'
import os, random, sys
old, new, mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
size = mib << 20
random.seed(mib)
data = bytearray(os.urandom(size))
with open(old, "wb") as f:
    f.write(data)
# About 5 % changed: runs of 4 KiB of new bytes every 80 KiB.
for at in range(0, size - 4096, 80 * 1024):
    data[at:at + 4096] = os.urandom(4096)
with open(new, "wb") as f:
    f.write(data)
PY
  xdelta3 -e -f -s "$work/old" "$work/new" "$work/delta.vcdiff"
  read -r ot om < <(measure "$work/out" "$bin/mdtool" delta vcdiff "$work/old" "$work/delta.vcdiff" "$work/out")
  cmp -s "$work/out" "$work/new" || { echo "mdtool delta vcdiff: wrong output at $mib MiB" >&2; exit 1; }
  read -r tt tm < <(measure "$work/ref" xdelta3 -d -f -s "$work/old" "$work/delta.vcdiff" "$work/ref")
  printf '%-8s %-7s %10s %10s %10.1f %10.1f %6.2fx %6.2fx\n' "${mib}MiB" vcdiff "$ot" "$tt" \
    "$(echo "$om / 1024" | bc -l)" "$(echo "$tm / 1024" | bc -l)" "$(echo "$ot / $tt" | bc -l)" "$(echo "$om / $tm" | bc -l)"
  if [ "$mib" -le 128 ]; then
    bsdiff "$work/old" "$work/new" "$work/delta.bsdiff"
    read -r ot om < <(measure "$work/out" "$bin/mdtool" delta bsdiff "$work/old" "$work/delta.bsdiff" "$work/out")
    cmp -s "$work/out" "$work/new" || { echo "mdtool delta bsdiff: wrong output at $mib MiB" >&2; exit 1; }
    read -r tt tm < <(measure "$work/ref" bspatch "$work/old" "$work/ref" "$work/delta.bsdiff")
    printf '%-8s %-7s %10s %10s %10.1f %10.1f %6.2fx %6.2fx\n' "${mib}MiB" bsdiff "$ot" "$tt" \
      "$(echo "$om / 1024" | bc -l)" "$(echo "$tm / 1024" | bc -l)" "$(echo "$ot / $tt" | bc -l)" "$(echo "$om / $tm" | bc -l)"
  fi
  rm -f "$work"/delta.* "$work/out" "$work/ref"
done
