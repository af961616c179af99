#!/usr/bin/env bash
# The scan-log pipeline as a whole program: `sblogctl drain` (null event
# log, Count 100) over one generated 100,000-line wardend daily log, beside
# `mlr --icsv --implicit-csv-header cat` (miller) and `cat` (the I/O floor)
# on the same file, in one run: lines/s and MB/s of CPU time (user + sys,
# the machine is shared). Then sblog_bench's pass that picks the single new
# line from a 100 MB daily log. Goals: at least 0.5x miller's lines/s; the
# one-line pass under 5 ms.
#
#   bench/sblog_vs_mlr.sh [build-dir] [LINES]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
lines=${2:-100000}
sblogctl="$build/bin/sblogctl"
[ -x "$sblogctl" ] || { echo "sblog_vs_mlr: build sblogctl first" >&2; exit 1; }
command -v mlr >/dev/null || { echo "sblog_vs_mlr: miller (mlr) is missing: scripts/install.sh" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work/12152026.log" "$lines" <<'PY'
import sys
with open(sys.argv[1], "w") as out:
    for n in range(int(sys.argv[2])):
        f = [""] * 64
        f[0] = "380B0F0C%02X%02X" % (n // 60 % 60, n % 60)
        f[1] = "19" if n % 10 else "5"
        f[6] = "EICAR-Test-File"
        f[7] = "/srv/data/user%d/file%d.bin" % (n % 1000, n)
        f[10] = "4"
        f[13] = "Threat found"
        f[17] = "a\tb\tc\td\te\tf\tg\t"
        f[19] = "1"
        f[56] = "{5B0C6D32-1F00-4E8A-9C3B-%012d}" % (n // 100)
        out.write(",".join(f) + "\n")
PY
bytes=$(stat -c %s "$work/12152026.log")
now=$(TZ=UTC date -d "2026-12-15 12:00" +%s)
cpu() {  # user + sys seconds of one run, output thrown away
  /usr/bin/time -f "%U %S" -o "$work/time" "$@" >/dev/null 2>&1 || true
  awk '{ t = $1 + $2 } END { printf "%.3f", t }' "$work/time"
}
rate() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.0f", (s > 0 ? n / s : 0) }'; }
mbs() { awk -v n="$bytes" -v s="$1" 'BEGIN { printf "%.1f", (s > 0 ? n / s / 1048576 : 0) }'; }
ours=$(TZ=UTC cpu "$sblogctl" drain "$work" --now "$now" --count 100 --period 0 --quiet)
rm -f "$work/serialize.dat"
mlrs=$(cpu mlr --icsv --implicit-csv-header cat "$work/12152026.log")
cats=$(cpu cat "$work/12152026.log")
echo "daily log: $lines lines, $bytes bytes"
echo "sblogctl drain: $(rate "$lines" "$ours") lines/s, $(mbs "$ours") MB/s (${ours} s CPU)"
echo "mlr cat:        $(rate "$lines" "$mlrs") lines/s, $(mbs "$mlrs") MB/s (${mlrs} s CPU)"
echo "cat:            $(rate "$lines" "$cats") lines/s, $(mbs "$cats") MB/s (${cats} s CPU)"
awk -v a="$ours" -v b="$mlrs" 'BEGIN { printf "sblogctl/mlr lines/s: %.2fx (goal 0.5x)\n", (a > 0 ? b / a : 0) }'
if [ -x "$build/bin/sblog_bench" ]; then
  "$build/bin/sblog_bench" --benchmark_filter=OneNewLine 2>/dev/null | grep OneNewLine || true
  echo "(goal for the one-line pass: under 5 ms)"
fi
