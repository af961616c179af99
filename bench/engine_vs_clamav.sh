#!/usr/bin/env bash
# The engine (drotool over libumbrlodrlin, one thread) beside ClamAV's
# clamscan, on the same generated corpus with the same random 16-byte
# patterns (a mkdefs list for the engine, an .ndb hex signature file for
# clamscan), in one run. For each pattern count it prints:
#   - scan throughput, both timed as whole programs over the corpus (loading
#     the signatures is part of the time for each);
#   - peak resident memory of that run (GNU time's maximum RSS);
#   - load time: the same program over one empty file, best of three.
#
#   bench/engine_vs_clamav.sh [build-dir] [pattern-count...]
#       (default counts 10000 100000 1000000; CORPUS_MB=256 by default)
#
# clamscan comes from Debian's clamav package; when it is missing the script
# installs it if it can (root with apt-get), else reports the engine alone.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(10000 100000 1000000)
bin=$(cd "$build/bin" && pwd)
for tool in mkdefs drotool; do
  [ -x "$bin/$tool" ] || { echo "build first: $bin/$tool is missing" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "GNU time (/usr/bin/time, package time: scripts/install.sh) is needed for the memory figures" >&2; exit 1; }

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
mkdir -p "$work/corpus" "$work/empty"
: > "$work/empty/empty.bin"
for i in $(seq 1 "$files"); do
  head -c $((4 << 20)) /dev/urandom > "$work/corpus/f$i.bin"
done
# One file carries the first pattern, so both scanners must report exactly it.
planted=$(printf 'KORV-BENCH-PLANT' | od -An -v -tx1 | tr -d ' \n')
{ head -c 100000 /dev/urandom; printf 'KORV-BENCH-PLANT'; head -c 100000 /dev/urandom; } > "$work/corpus/planted.bin"
bytes=$(du -sb "$work/corpus" | cut -f1)

now() { date +%s.%N; }
mbps() { awk -v b="$bytes" -v t="$1" 'BEGIN { printf "%.3g", b / t / 1e6 }'; }
# run OUT CMD...: runs a program, leaving its output in OUT; prints
# "seconds peak-RSS-MB".
run() {
  local out=$1; shift
  local t0 t1
  t0=$(now)
  /usr/bin/time -f '%M' -o "$work/rss" "$@" > "$out" 2>&1 || true
  t1=$(now)
  awk -v a="$t0" -v b="$t1" -v k="$(tail -n1 "$work/rss")" 'BEGIN { printf "%.3f %.1f\n", b - a, k / 1024 }'
}
# Load time: the program over one empty file, best of three.
load_time() {
  local best=
  for _ in 1 2 3; do
    local r
    r=$(run "$work/load.out" "$@")
    best=$(awk -v a="${best:-1e9}" -v b="${r%% *}" 'BEGIN { print (b < a) ? b : a }')
  done
  echo "$best"
}

printf '%-9s | %9s %9s %6s | %8s %8s | %8s %8s | %s\n' patterns "eng MB/s" "clam MB/s" ratio \
  "eng RSS" "clam RSS" "eng load" "clam load" "detections (engine/clamscan)"
for n in "${counts[@]}"; do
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

  read -r engine_time engine_rss < <(run "$work/engine.out" "$bin/drotool" scan --threads 1 "$work/set" "$work/corpus")
  engine_found=$(grep -c ': FOUND ' "$work/engine.out" || true)
  engine_rate=$(mbps "$engine_time")
  engine_load=$(load_time "$bin/drotool" scan --threads 1 "$work/set" "$work/empty")

  if [ "$have_clam" = 1 ]; then
    read -r clam_time clam_rss < <(run "$work/clam.out" clamscan --no-summary --infected -d "$work/sigs.ndb" -r "$work/corpus")
    clam_found=$(grep -c ' FOUND$' "$work/clam.out" || true)
    clam_rate=$(mbps "$clam_time")
    clam_load=$(load_time clamscan --no-summary --infected -d "$work/sigs.ndb" "$work/empty")
    ratio=$(awk -v e="$engine_time" -v c="$clam_time" 'BEGIN { printf "%.1f", c / e }')
  else
    clam_rate=- ; clam_rss=- ; clam_load=- ; ratio=- ; clam_found=-
  fi
  printf '%-9s | %9s %9s %6s | %8s %8s | %8s %8s | %s/%s\n' "$n" "$engine_rate" "$clam_rate" "$ratio" \
    "$engine_rss" "$clam_rss" "$engine_load" "$clam_load" "$engine_found" "$clam_found"
done
echo "corpus: $bytes bytes in $((files + 1)) files; ratio = engine / clamscan;" \
  "RSS in MB (peak of the scan run); load = seconds over one empty file"
