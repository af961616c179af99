#!/usr/bin/env bash
# Decompression speed of engine 7 (dectool extract into a memory file
# directory on tmpfs) on one text-like file of SIZE MB (default 200) as
# .gz, .Z and LZH (1F A0, from the test writer), beside `gzip -dc`,
# `pigz -dc` (installed when missing) and ncompress's `compress -dc` on the
# same files, in one run: MB/s of output and the ratios. Goal: at least
# gzip -dc's speed on each format and compress -dc's on .Z.
#
#   bench/gzip_vs_gzip.sh [build-dir] [SIZE-MB]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
size=${2:-200}
dectool="$build/bin/dectool"
[ -x "$dectool" ] || { echo "gzip_vs_gzip: build dectool first" >&2; exit 1; }
if ! command -v pigz >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q pigz >/dev/null 2>&1 || echo "pigz could not be installed" >&2
fi
work=$(mktemp -d /dev/shm/gzbench.XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work/data" "$size" <<'PY'
import random, sys
rnd = random.Random(3)
words = [("%x" % rnd.getrandbits(rnd.randint(8, 40))) for _ in range(5000)]
# 4 MiB of random word lines, repeated: further apart than any window of
# the three formats, so the repeats compress like new text.
chunk = []
size = 0
while size < 4 << 20:
    line = " ".join(rnd.choice(words) for _ in range(12)) + "\n"
    chunk.append(line)
    size += len(line)
chunk = "".join(chunk)
with open(sys.argv[1], "w") as out:
    for _ in range(max(1, (int(sys.argv[2]) << 20) // len(chunk))):
        out.write(chunk)
PY
gzip -6 -c "$work/data" > "$work/data.gz"
compress -c "$work/data" > "$work/data.Z"
python3 decomposer/engines/gzip/tests/mkgz.py lzh "$work/data" "$work/data.lzh"
bytes=$(stat -c %s "$work/data")
run() {  # seconds of one run of the command, output thrown away
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || true
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}
mbs() { awk -v n="$bytes" -v s="$1" 'BEGIN { printf "%.0f", (s > 0 ? n / s / 1048576 : 0) }'; }
engine() { rm -rf "$work/out"; run "$dectool" extract --cfg decomposer/dec3.cfg --opt 1030=0 -o "$work/out" "$1"; }
for f in data.gz data.Z data.lzh; do
  e=$(engine "$work/$f")
  g=$(run sh -c "gzip -dc < '$work/$f'")
  line="$f: engine $(mbs "$e") MB/s, gzip -dc $(mbs "$g") MB/s"
  ratio=$(awk -v a="$e" -v b="$g" 'BEGIN { printf "%.2f", (a > 0 ? b / a : 0) }')
  line="$line (engine/gzip $ratio x)"
  if [ "$f" = data.gz ] && command -v pigz >/dev/null; then
    p=$(run sh -c "pigz -dc < '$work/$f'")
    line="$line, pigz -dc $(mbs "$p") MB/s"
  fi
  if [ "$f" = data.Z ]; then
    c=$(run sh -c "compress -dc < '$work/$f'")
    line="$line, compress -dc $(mbs "$c") MB/s (engine/compress $(awk -v a="$e" -v b="$c" 'BEGIN { printf "%.2f", (a > 0 ? b / a : 0) }') x)"
  fi
  echo "$line"
done
