#!/usr/bin/env bash
# RAR extraction speed per class of the public corpus (2.9 LZ, 2.9 PPMd,
# 2.9 filtered, 5.0, stored): `dectool extract` beside `bsdtar -xOf`
# (members to /dev/null), `bsdtar -x` (members written as files, as dectool
# writes them) and `unar` where they read the class, repeated over the same
# archives in one run. Each process's own CPU time (user + system) is
# counted, never the shell's or the clean-up's; the tools take turns within
# every repeat and the median repeat is reported: output MB per CPU second,
# per-archive overhead (an archive of one 1-byte member), peak RSS and the
# ratios to bsdtar. Goal: at least 1.0x bsdtar.
#
#   [CLASSES="ppmd29 stored"] bench/rar_vs_bsdtar.sh [build-dir] [repeats]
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
# One 1-byte member: bsdtar 3.6 loops for ever on an archive whose only
# member is empty, so the overhead is measured on the smallest one it ends.
"$rarwrite" --format 50 "$work/tiny.rar" "tiny=:x"

declare -A class=(
  [lz29]="$corpus/libarchive/test_read_format_rar_multi_lzss_blocks.rar $corpus/libarchive/test_read_format_rar_compress_normal.rar"
  [ppmd29]="$corpus/libarchive/test_read_format_rar_ppmd_lzss_conversion.rar"
  [filtered29]="$corpus/libarchive/test_read_format_rar_filter.rar"
  [rar50]="$corpus/libarchive/test_read_format_rar5_multiple_files.rar $corpus/libarchive/test_read_format_rar5_arm.rar"
  [stored]="$work/stored.rar"
  [overhead]="$work/tiny.rar"
)
classes=${CLASSES:-"lz29 ppmd29 filtered29 rar50 stored overhead"}
tools="dectool bsdtar bsdtarx"
command -v unar >/dev/null && tools="$tools unar"

# timed OUT CMD...: runs CMD with its output thrown away and appends its own
# CPU seconds (user + system, to the microsecond, from wait4) and peak RSS
# (KB) to OUT. A run still going after 30 s is killed (bsdtar may loop).
timed() {
  python3 - "$@" <<'TIMED'
import os, signal, sys
out, argv = sys.argv[1], sys.argv[2:]
pid = os.fork()
if pid == 0:
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.dup2(null, 2)
    try:
        os.execvp(argv[0], argv)
    finally:
        os._exit(127)
signal.signal(signal.SIGALRM, lambda *_: os.kill(pid, signal.SIGKILL))
signal.alarm(30)
_, _, ru = os.wait4(pid, 0)
with open(out, "a") as f:
    f.write("%.6f %d\n" % (ru.ru_utime + ru.ru_stime, ru.ru_maxrss))
TIMED
}

# pass TOOL CLASS: one run of TOOL over every archive of CLASS; appends the
# run's summed CPU seconds and largest RSS to $work/r.CLASS.TOOL.
pass() {
  local tool=$1 c=$2 f one=$work/one
  : >"$one"
  for f in ${class[$c]}; do
    rm -rf "$work/o"
    mkdir -p "$work/o"
    case $tool in
      dectool) timed "$one" "$dectool" extract --cfg "$cfg" --opt 1030=0 -o "$work/o/x" "$f" ;;
      bsdtar) timed "$one" bsdtar -xOf "$f" ;;
      bsdtarx) timed "$one" bsdtar -xf "$f" -C "$work/o" ;;
      unar) timed "$one" unar -q -o "$work/o" "$f" ;;
    esac
  done
  awk '{ s += $1; if ($2 > m) m = $2 } END { printf "%.6f %d\n", s, m }' "$one" >>"$work/r.$c.$tool"
}

bytes_of() {
  local total=0 f
  for f in $1; do total=$((total + $(timeout 5 bsdtar -xOf "$f" 2>/dev/null | wc -c))); done
  echo "$total"
}

for i in $(seq "$repeats"); do
  for c in $classes; do
    for t in $tools; do pass "$t" "$c"; done
  done
done
rm -rf "$work/o"

printf "%-11s %12s %12s %12s %12s %9s %9s %9s\n" class "dectool MB/s" "bsdtar MB/s" "bsdtar -x" "unar MB/s" \
  "ratio" "ratio -x" "peak RSS"
for c in $classes; do
  python3 - "$c" "$(bytes_of "${class[$c]}")" "$work" $tools <<'EOF'
import statistics, sys
c, size, work, tools = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
med, rss = {}, 0
for t in ["dectool", "bsdtar", "bsdtarx", "unar"]:
    if t not in tools:
        continue
    rows = [line.split() for line in open(f"{work}/r.{c}.{t}")]
    med[t] = statistics.median(float(r[0]) for r in rows)
    if t == "dectool":
        rss = max(int(r[1]) for r in rows)
def rate(t):
    if t not in med or med[t] <= 0:
        return "-"
    if c == "overhead":
        return "%.1f ms" % (1000 * med[t])
    return "%.1f" % (size / 1e6 / med[t])
def ratio(t):
    d = med.get("dectool", 0)
    return "%.2fx" % (med[t] / d) if t in med and d > 0 else "-"
print("%-11s %12s %12s %12s %12s %9s %9s %6d KB" % (c, rate("dectool"), rate("bsdtar"), rate("bsdtarx"),
      rate("unar"), ratio("bsdtar"), ratio("bsdtarx"), rss))
EOF
done
