#!/usr/bin/env bash
# RAR extraction speed per class of the public corpus (2.9 LZ, 2.9 PPMd,
# 2.9 filtered, 5.0, stored): `dectool extract`
# beside `bsdtar -xOf` and `unar` where they read the class, repeated over
# the same archives, in one run: output MB/s per CPU second, per-archive overhead (an
# empty stored archive), peak RSS and the ratio to bsdtar. Goal: at least
# 1.0x bsdtar.
#
#   bench/rar_vs_bsdtar.sh [build-dir] [repeats]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
repeats=${2:-20}
dectool="$build/bin/dectool"
rarwrite="$build/bin/rarwrite"
corpus=${KOR_CORPUS:-../shared/corpus}/rar
[ -x "$dectool" ] && [ -x "$rarwrite" ] || { echo "rar_vs_bsdtar: build dectool and rarwrite first" >&2; exit 1; }
[ -d "$corpus" ] || { echo "rar_vs_bsdtar: corpus not found at $corpus (set KOR_CORPUS)" >&2; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cfg=decomposer/dec3.cfg

head -c 8000000 /dev/urandom > "$work/random.bin"
"$rarwrite" --format 50 "$work/stored.rar" "random.bin=$work/random.bin"
"$rarwrite" --format 50 "$work/empty.rar" "empty=:"

declare -A class=(
  [lz29]="$corpus/libarchive/test_read_format_rar_multi_lzss_blocks.rar $corpus/libarchive/test_read_format_rar_compress_normal.rar"
  [ppmd29]="$corpus/libarchive/test_read_format_rar_ppmd_lzss_conversion.rar"
  [filtered29]="$corpus/libarchive/test_read_format_rar_filter.rar"
  [rar50]="$corpus/libarchive/test_read_format_rar5_multiple_files.rar $corpus/libarchive/test_read_format_rar5_arm.rar"
  [stored]="$work/stored.rar"
  [overhead]="$work/empty.rar"
)

# Runs one command over every archive of a class `repeats` times; prints
# CPU seconds (user + system: the machine may be shared) and peak RSS (KB).
run() {
  local out=$work/time
  # -q: a peer that fails on an archive must not put its exit note first.
  /usr/bin/time -q -f "%U %S %M" -o "$out" bash -c "$1" >/dev/null 2>&1 || true
  awk '{ printf "%.2f %s\n", $1 + $2, $3 }' "$out"
}

bytes_of() {
  local total=0 f
  for f in $1; do total=$((total + $(timeout 5 bsdtar -xOf "$f" 2>/dev/null | wc -c))); done
  echo "$total"
}

printf "%-11s %12s %12s %12s %9s %10s\n" class "dectool MB/s" "bsdtar MB/s" "unar MB/s" ratio "peak RSS"
for c in lz29 ppmd29 filtered29 rar50 stored overhead; do
  files=${class[$c]}
  bytes=$(bytes_of "$files")
  dec_cmd="for i in \$(seq $repeats); do for f in $files; do rm -rf $work/o; '$dectool' extract --cfg $cfg --opt 1030=0 -o $work/o \"\$f\"; done; done"
  # bsdtar 3.6 loops for ever on an archive whose only member is empty: each
  # of its runs is cut off after 5 s (the overhead row then shows the cut).
  bsd_cmd="for i in \$(seq $repeats); do for f in $files; do timeout 5 bsdtar -xOf \"\$f\"; done; done"
  read -r dsec drss < <(run "$dec_cmd")
  read -r bsec _ < <(run "$bsd_cmd")
  usec=""
  if command -v unar >/dev/null; then
    unar_cmd="for i in \$(seq $repeats); do for f in $files; do rm -rf $work/u; unar -q -o $work/u \"\$f\"; done; done"
    read -r usec _ < <(run "$unar_cmd")
  fi
  mb=$(python3 -c "print($bytes * $repeats / 1e6)")
  rate() { python3 -c "import sys; s=float(sys.argv[1] or 0); print('%.1f' % ($mb / s) if s > 0 else '-')" "$1"; }
  ratio=$(python3 -c "d=float('$dsec'); b=float('$bsec'); print('%.2fx' % (b / d) if d > 0 else '-')")
  if [ "$c" = overhead ]; then
    printf "%-11s %9.1f ms %9.1f ms %12s %9s %7s KB\n" "$c" "$(python3 -c "print(1000*$dsec/$repeats)")" \
      "$(python3 -c "print(1000*$bsec/$repeats)")" - "$ratio" "$drss"
  else
    printf "%-11s %12s %12s %12s %9s %7s KB\n" "$c" "$(rate "$dsec")" "$(rate "$bsec")" "$(rate "$usec")" "$ratio" "$drss"
  fi
done
