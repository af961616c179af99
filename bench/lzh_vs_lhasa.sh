#!/usr/bin/env bash
# Extraction speed of the stand-alone LZH reader (lzhx) beside `lhasa x` on
# the same archives of one SIZE MiB text-like file (default 128), made by
# jlha as -lh5- (o5) and stored -lh0- (z), in one run: MB/s of output and
# the ratio. Goal: at least 0.9x lhasa.
#
#   bench/lzh_vs_lhasa.sh [build-dir] [SIZE-MB]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
size=${2:-128}
lzhx="$build/bin/lzhx"
[ -x "$lzhx" ] || { echo "lzh_vs_lhasa: build lzhx first" >&2; exit 1; }
for tool in jlha lhasa; do
  command -v "$tool" >/dev/null || { echo "lzh_vs_lhasa: $tool is missing (scripts/install.sh)" >&2; exit 1; }
done
work=$(mktemp -d /dev/shm/lzhbench.XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work/data.txt" "$size" <<'PY'
import random, sys
rnd = random.Random(7)
words = [("%x" % rnd.getrandbits(rnd.randint(8, 40))) for _ in range(5000)]
chunk, n = [], 0
while n < 4 << 20:
    line = " ".join(rnd.choice(words) for _ in range(12)) + "\n"
    chunk.append(line)
    n += len(line)
chunk = "".join(chunk)
with open(sys.argv[1], "w") as out:
    for _ in range(max(1, (int(sys.argv[2]) << 20) // len(chunk))):
        out.write(chunk)
PY
(cd "$work" && jlha ao5 lh5.lzh data.txt >/dev/null 2>&1 && jlha az lh0.lzh data.txt >/dev/null 2>&1)
bytes=$(stat -c %s "$work/data.txt")
run() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || true
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}
mbs() { awk -v n="$bytes" -v s="$1" 'BEGIN { printf "%.0f", (s > 0 ? n / s / 1048576 : 0) }'; }
for a in lh5.lzh lh0.lzh; do
  rm -rf "$work/ours" "$work/theirs"
  ours=$(run "$lzhx" "$work/$a" "$work/ours" --max-bytes 0)
  theirs=$(run lhasa xqw="$work/theirs" "$work/$a")
  cmp -s "$work/ours/data.txt" "$work/data.txt" || echo "$a: lzhx output differs" >&2
  ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", (a > 0 ? b / a : 0) }')
  echo "$a: lzhx $(mbs "$ours") MB/s, lhasa x $(mbs "$theirs") MB/s (lzhx/lhasa $ratio x, goal 0.9 x)"
done
