#!/usr/bin/env bash
# Scan throughput of the engine (drotool over libumbrlodrlin, one thread)
# beside ClamAV's clamscan, on the same generated corpus with the same 1,
# 1,000 and 10,000 random 16-byte patterns (a mkdefs list for the engine, an
# .ndb hex signature file for clamscan), in one run. Both are timed as whole
# programs: loading the signatures is part of the time for each.
#
#   bench/engine_vs_clamav.sh [build-dir]     (CORPUS_MB=256 by default)
#
# clamscan comes from Debian's clamav package; when it is missing the script
# installs it if it can (root with apt-get), else reports the engine alone.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bin=$(cd "$build/bin" && pwd)
for tool in mkdefs drotool; do
  [ -x "$bin/$tool" ] || { echo "build first: $bin/$tool is missing" >&2; exit 1; }
done

if ! command -v clamscan >/dev/null; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "installing clamav for the comparison"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends clamav >/dev/null ||
      echo "clamav could not be installed: engine only"
  else
    echo "clamscan not found: engine only"
  fi
fi
have_clam=0
command -v clamscan >/dev/null && have_clam=1

work=$(mktemp -d /tmp/kor-engine-vs-clamav-XXXXXX)
trap 'rm -rf "$work"' EXIT
corpus_mb=${CORPUS_MB:-256}
files=$(( corpus_mb / 4 ))
mkdir -p "$work/corpus"
for i in $(seq 1 "$files"); do
  head -c $((4 << 20)) /dev/urandom > "$work/corpus/f$i.bin"
done
# One file carries the first pattern, so both scanners must report exactly it.
planted=$(printf 'KORV-BENCH-PLANT' | od -An -v -tx1 | tr -d ' \n')
{ head -c 100000 /dev/urandom; printf 'KORV-BENCH-PLANT'; head -c 100000 /dev/urandom; } > "$work/corpus/planted.bin"
bytes=$(du -sb "$work/corpus" | cut -f1)

now() { date +%s.%N; }
mbps() { awk -v b="$bytes" -v t="$1" 'BEGIN { printf "%.1f", b / t / 1e6 }'; }

printf '%-9s %14s %14s %8s  %s\n' patterns "engine MB/s" "clamscan MB/s" ratio "detections (engine/clamscan)"
for n in 1 1000 10000; do
  {
    echo "$planted"
    head -c $(( (n - 1) * 16 )) /dev/urandom | od -An -v -tx1 | tr -d ' \n' | fold -w32
    echo
  } | grep -v '^$' > "$work/patterns.txt"
  awk '{ printf "%d Bench.%d 1 file %s\n", NR, NR, $1 }' "$work/patterns.txt" > "$work/sigs.txt"
  awk '{ printf "Bench.%d:0:*:%s\n", NR, $1 }' "$work/patterns.txt" > "$work/sigs.ndb"
  rm -rf "$work/set"
  "$bin/mkdefs" --list "$work/sigs.txt" "$work/set" >/dev/null
  cat "$work"/corpus/* > /dev/null  # both scanners read from the page cache

  t0=$(now)
  "$bin/drotool" scan --threads 1 "$work/set" "$work/corpus" > "$work/engine.out" || true
  t1=$(now)
  engine_time=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
  engine_found=$(grep -c ': FOUND ' "$work/engine.out" || true)
  engine_rate=$(mbps "$engine_time")

  if [ "$have_clam" = 1 ]; then
    t0=$(now)
    clamscan --no-summary --infected -d "$work/sigs.ndb" -r "$work/corpus" > "$work/clam.out" 2>&1 || true
    t1=$(now)
    clam_time=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
    clam_found=$(grep -c ' FOUND$' "$work/clam.out" || true)
    clam_rate=$(mbps "$clam_time")
    ratio=$(awk -v e="$engine_rate" -v c="$clam_rate" 'BEGIN { printf "%.2f", e / c }')
  else
    clam_rate=- ; ratio=- ; clam_found=-
  fi
  printf '%-9s %14s %14s %8s  %s/%s\n' "$n" "$engine_rate" "$clam_rate" "$ratio" "$engine_found" "$clam_found"
done
echo "corpus: $bytes bytes in $((files + 1)) files; ratio = engine / clamscan"
