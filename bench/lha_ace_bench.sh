#!/usr/bin/env bash
# LHA engine beside its peers: extraction MB/s of a 64 MiB member written by
# jlha ("-lh5-" and "-lh7-") through dectool (engine 12), `lha -pq` (the
# machine's lha, jlha on Debian), `lhasa -pq` and `7zz x -so`, with the ratio
# to the best peer; the time of a rebuild that replaces the member; peak
# resident memory of each run. Rates are per CPU second (user + system: the
# machine may be shared); the runs interleave, RUNS times each (5 by
# default), and the figures are medians.
# ACE engine: extraction MB/s of members of our writer (acewrite, LZ77 and
# the blocked method) through dectool (engine 30) and peak memory; no
# program on this machine reads ACE 2.0, so there is no peer ratio.
#
#   bench/lha_ace_bench.sh [build-dir]      (SIZE_MB=64, ACE_MB=8, RUNS=5)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
size_mb=${SIZE_MB:-64}
dectool="$build/bin/dectool"
cfg=decomposer/dec3.cfg
[ -x "$dectool" ] || { echo "build first: $dectool is missing" >&2; exit 1; }
runs=${RUNS:-5}
for tool in jlha lha lhasa /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is needed (scripts/install.sh)" >&2; exit 1; }
done
work=$(mktemp -d /tmp/lha-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

# Compressible input: words from a small vocabulary, some random runs.
python3 - "$work/input.bin" "$size_mb" <<'PY'
import random, sys
random.seed(7)
words = [bytes(random.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(random.randint(2, 9))) for _ in range(4000)]
out = open(sys.argv[1], "wb")
total = int(sys.argv[2]) << 20
written = 0
while written < total:
    chunk = b" ".join(random.choice(words) for _ in range(20000)) + b"\n"
    if random.random() < 0.05:
        chunk += random.randbytes(4096)
    chunk = chunk[: total - written]
    out.write(chunk)
    written += len(chunk)
PY

# CPU seconds (user + system: the machine may be shared) and peak RSS; the
# last line holds the figures (a failing command adds a line before it).
seconds() {
  /usr/bin/time -f "%U %S %M" -o "$work/time" "$@" >/dev/null 2>&1 || true
  tail -n 1 "$work/time" | awk '{ printf "%.2f %s\n", $1 + $2, $3 }'
}
mbps() { python3 -c "import sys; t=max(float(sys.argv[2]),0.001); print(f'{int(sys.argv[1])/t:.1f}')" "$size_mb" "$1"; }

# median <values...>: the middle value (the lower middle of an even count).
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

peers=("lha -pq" "lhasa -pq")
command -v 7zz >/dev/null && peers+=("7zz x -so")
for method in 5 7; do
  (cd "$work" && jlha "a2o$method" "lh$method.lzh" input.bin >/dev/null 2>&1)
  archive="$work/lh$method.lzh"
  ours_t=() ours_m=()
  declare -A peer_t=() peer_m=()
  for ((run = 0; run < runs; ++run)); do
    rm -rf "$work/out$method"
    mkdir -p "$work/out$method"
    read -r t m < <(seconds "$dectool" extract --cfg "$cfg" -o "$work/out$method" "$archive")
    ours_t+=("$t") ours_m+=("$m")
    for peer in "${peers[@]}"; do
      # shellcheck disable=SC2086 # the peer's command and options split on purpose
      read -r t m < <(seconds $peer "$archive")
      peer_t[$peer]+="$t " peer_m[$peer]+="$m "
    done
  done
  cmp -s "$work/input.bin" "$work/out$method/input.bin" || echo "lh$method: extracted member differs!" >&2
  ours=$(median "${ours_t[@]}")
  line="-lh$method- ${size_mb} MiB, median of $runs: dectool $(mbps "$ours") MB/s ($(median "${ours_m[@]}") KB)"
  best=""
  best_name=""
  for peer in "${peers[@]}"; do
    # shellcheck disable=SC2086
    t=$(median ${peer_t[$peer]})
    # shellcheck disable=SC2086
    line+=", ${peer%% *} $(mbps "$t") MB/s ($(median ${peer_m[$peer]}) KB)"
    if [ -z "$best" ] || python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) < float(sys.argv[2]) else 1)" "$t" "$best"; then
      best=$t best_name=${peer%% *}
    fi
  done
  ratio=$(python3 -c "import sys; print(f'{float(sys.argv[2])/max(float(sys.argv[1]),0.001):.2f}')" "$ours" "$best")
  echo "$line; ratio to the best peer ($best_name) ${ratio}x"
  unset peer_t peer_m
  head -c 1000000 "$work/input.bin" >"$work/new.bin"
  read -r rebuild rebuild_rss < <(seconds "$dectool" rebuild --cfg "$cfg" --replace "input.bin=$work/new.bin" -o "$work/rebuilt$method.lzh" "$archive")
  echo "-lh$method- rebuild replacing the member: ${rebuild} s (${rebuild_rss} KB)"
done

# ACE: the writer is a Python test tool, so the members are smaller.
ace_mb=${ACE_MB:-8}
head -c $((ace_mb << 20)) "$work/input.bin" >"$work/ace.bin"
writer=decomposer/engines/ace/tests/acewrite.py
python3 "$writer" "$work/lz.ace" ace.bin="$work/ace.bin" --lz77
python3 "$writer" "$work/blocked.ace" ace.bin="$work/ace.bin" \
  --blocked "1:lz:$((ace_mb << 19)),exe:$((ace_mb << 18)):1,lz:rest"
for form in lz blocked; do
  rm -rf "$work/ace-$form"
  read -r ours ours_rss < <(seconds "$dectool" extract --cfg "$cfg" --opt 1001=1 -o "$work/ace-$form" "$work/$form.ace")
  cmp -s "$work/ace.bin" "$work/ace-$form/ace.bin" || echo "ACE $form: extracted member differs!" >&2
  echo "ACE $form ${ace_mb} MiB: dectool $(python3 -c "import sys; print(f'{int(sys.argv[1])/max(float(sys.argv[2]),0.001):.1f}')" "$ace_mb" "$ours") MB/s (${ours_rss} KB)"
done
