#!/usr/bin/env bash
# ZIP: one large member per method (stored, deflate, bzip2, LZMA, deflate64,
# PPMd, imploded), 10,000 members of 4 KiB and deleting one of them, beside
# unzip, bsdtar, 7zz and zip -d: the ZIP rows of bench/all.sh, the one
# runner and timing of every archive row (each side doing the same work,
# CPU time medians, tools taking turns on one processor). Then the bombs,
# which have no peer: time and peak RSS of each walk through the engine's
# limits (1 GiB of zeros, 16-way zips nested 5 deep, 200 entries on one
# 20 MB kernel; goal: under 64 MiB RSS).
#
#   bench/zip_vs_unzip.sh [build-dir]     (MB, REPS, CPU as for all.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
ROWS="${ROWS:-^ZIP}" bench/all.sh "$build"

dectool="$build/bin/dectool"
mkzip=decomposer/engines/zip/tests/mkzip.py
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$mkzip" zeros "$work/zeros.zip" $((1 << 30))
python3 "$mkzip" overlap "$work/overlap.zip" 200 20000000
python3 "$mkzip" nested "$work/nested.zip" 16 5 payload
printf "\n%-22s %10s %10s\n" bomb "CPU s" "peak RSS"
for b in zeros overlap nested; do
  /usr/bin/time -q -f "%U %S %M" -o "$work/time" "$dectool" walk --cfg decomposer/dec3.cfg --max-depth 3 \
    "$work/$b.zip" >/dev/null 2>&1 || true
  read -r user sys rss <"$work/time"
  printf "%-22s %10s %7s KB\n" "$b" "$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')" "$rss"
done
