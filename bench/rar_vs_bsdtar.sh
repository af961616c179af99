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
# The archives of the filtered, 5.0 and overhead classes take a few
# milliseconds each, mostly process start-up, and one run of them varies by
# a tenth from one repeat to the next: a pass runs each of them ROUNDS times
# (default 10) and counts the sum, so that a measurement lasts long enough
# for the median to hold still.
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
rounds=${ROUNDS:-10}
declare -A times=([filtered29]=$rounds [rar50]=$rounds [overhead]=$rounds)
tools="dectool bsdtar bsdtarx"
command -v unar >/dev/null && tools="$tools unar"

# timed OUT CMD...: runs CMD with its output thrown away and appends its own
# CPU seconds (user and system, to the microsecond, from wait4) to OUT. The
# command is started by posix_spawn: a child forked from Python would first
# touch its copy of the interpreter's pages, and those faults (tens of
# milliseconds where a virtual machine traps each one) would count as the
# command's own time. A run still going after 30 s is killed (bsdtar may
# loop).
timed() {
  python3 - "$@" <<'TIMED'
import os, signal, sys
out, argv = sys.argv[1], sys.argv[2:]
quiet = [(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0), (os.POSIX_SPAWN_DUP2, 1, 2)]
pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=quiet)
signal.signal(signal.SIGALRM, lambda *_: os.kill(pid, signal.SIGKILL))
signal.alarm(30)
_, _, ru = os.wait4(pid, 0)
with open(out, "a") as f:
    f.write("%.6f %.6f\n" % (ru.ru_utime, ru.ru_stime))
TIMED
}

# peak OUT CMD...: appends CMD's peak RSS (KB) to OUT, measured by GNU time,
# whose own small process is all the child starts from (a child of Python
# would report the interpreter's pages).
peak() {
  local out=$1
  shift
  if [ -x /usr/bin/time ]; then
    timeout 30 /usr/bin/time -f "%M" -o "$work/peak" "$@" >/dev/null 2>&1 || true
    cat "$work/peak" >>"$out" 2>/dev/null || true
  fi
}

# run TOOL ARCHIVE [wrapper...]: one run of TOOL on ARCHIVE under the
# wrapper (timed or peak with its output file).
run() {
  local tool=$1 f=$2
  shift 2
  rm -rf "$work/o"
  mkdir -p "$work/o"
  case $tool in
    dectool) "$@" "$dectool" extract --cfg "$cfg" --opt 1030=0 -o "$work/o/x" "$f" ;;
    bsdtar) "$@" bsdtar -xOf "$f" ;;
    bsdtarx) "$@" bsdtar -xf "$f" -C "$work/o" ;;
    unar) "$@" unar -q -o "$work/o" "$f" ;;
  esac
}

# pass TOOL CLASS: one run of TOOL over every archive of CLASS (each taken
# times[CLASS] times, default once); appends the summed CPU seconds to
# $work/r.CLASS.TOOL.
pass() {
  local tool=$1 c=$2 f k one=$work/one
  : >"$one"
  for f in ${class[$c]}; do
    for k in $(seq "${times[$c]:-1}"); do run "$tool" "$f" timed "$one"; done
  done
  awk '{ u += $1; s += $2 } END { printf "%.6f %.6f %.6f\n", u + s, u, s }' "$one" >>"$work/r.$c.$tool"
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
# Peak RSS of dectool, apart from the timed runs.
for c in $classes; do
  : >"$work/m.$c"
  for f in ${class[$c]}; do run dectool "$f" peak "$work/m.$c"; done
done
rm -rf "$work/o"

printf "%-11s %12s %12s %12s %12s %9s %9s %9s\n" class "dectool MB/s" "bsdtar MB/s" "bsdtar -x" "unar MB/s" \
  "ratio" "ratio -x" "peak RSS"
for c in $classes; do
  python3 - "$c" "$(bytes_of "${class[$c]}")" "${times[$c]:-1}" "$work" $tools <<'EOF'
import statistics, sys
c, size, times, work, tools = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5:]
med, split, rss = {}, {}, 0
for t in ["dectool", "bsdtar", "bsdtarx", "unar"]:
    if t not in tools:
        continue
    rows = [[float(v) for v in line.split()] for line in open(f"{work}/r.{c}.{t}")]
    med[t] = statistics.median(r[0] for r in rows) / times
    split[t] = (statistics.median(r[1] for r in rows) / times, statistics.median(r[2] for r in rows) / times)
rss = max([int(line) for line in open(f"{work}/m.{c}") if line.strip().isdigit()] or [0])
def rate(t):
    if t not in med or med[t] <= 0:
        return "-"
    if c == "overhead":
        return "%.1f ms" % (1000 * med[t])
    return "%.1f" % (size / 1e6 / med[t])
def ratio(t):
    d = med.get("dectool", 0)
    return "%.2fx" % (med[t] / d) if t in med and d > 0 else "-"
print("%-11s %12s %12s %12s %12s %9s %9s %6s KB" % (c, rate("dectool"), rate("bsdtar"), rate("bsdtarx"),
      rate("unar"), ratio("bsdtar"), ratio("bsdtarx"), rss or "-"))
with open(f"{work}/split", "a") as f:
    f.write("%-11s %s\n" % (c, "  ".join("%s %.2f+%.2f" % (t, 1000 * split[t][0], 1000 * split[t][1]) for t in split)))
EOF
done
# CPU time of one pass over the class's archives (one round each), the
# medians of the user and the system part apart.
echo
echo "user + system ms per pass:"
cat "$work/split"
