#!/usr/bin/env bash
# Builds every libFuzzer target with clang (AddressSanitizer and UBSan) in
# build-fuzz and runs each one briefly over its seed corpus, the files in a
# directory named after the target under some */fuzz/corpus/. A target
# without seeds, or with a finding, fails. Ends with the line
# "fuzz targets: N passed, N failed" and writes one line per target
# ("<name> ok|failed <why>") to build-fuzz/results. CMAKE_BUILD_PARALLEL_LEVEL=N
# limits the parallel jobs of the build and of the runs.
#   scripts/fuzz-smoke.sh            20 seconds per target
#   FUZZ_SECONDS=60 scripts/fuzz-smoke.sh
#   FUZZ_SEED=0 scripts/fuzz-smoke.sh  random mutations instead of the fixed
#                                       seed 1 (a fresh clone then runs the same
#                                       inputs on every machine, so a finding
#                                       can be reproduced)
#   FUZZ_OPT=-O0 scripts/fuzz-smoke.sh    builds at -O0 (half the compile
#                                       time, slower runs; the test command's
#                                       short check uses it), default -O1
#   FUZZ_STEP=build scripts/fuzz-smoke.sh  only builds the targets;
#   FUZZ_STEP=run scripts/fuzz-smoke.sh    only runs them (already built)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-20}
seed=${FUZZ_SEED:-1}
step=${FUZZ_STEP:-all}
dir=build-fuzz
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.ccache}
# Depend mode takes the compiler's own dependency list instead of running
# the preprocessor once more on every miss.
export CCACHE_DEPEND=${CCACHE_DEPEND:-1}
# The fuzz programs read a precompiled header, which ccache caches only when
# told that its macros and time macros need no check of their own.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros}

cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKOR_FUZZ=ON -DKOR_SANITIZE=address -DKOR_SANITIZE_OPT="${FUZZ_OPT:--O1}" -DKOR_BUILD_BENCH=OFF -DKOR_PRODUCT_PCH=ON >/dev/null
mapfile -t targets < <(ninja -C "$dir" -t targets all | sed -n 's/^\([A-Za-z0-9_]*_fuzz\): .*/\1/p' |
  grep -v '^cmake_' | sort -u)
if ((${#targets[@]} == 0)); then
  echo "no fuzz targets" >&2
  exit 1
fi
if [ "$step" != run ]; then
  cmake --build "$dir" --target "${targets[@]}" -- -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
fi
if [ "$step" = build ]; then
  echo "fuzz targets: ${#targets[@]} built"
  exit 0
fi

results="$dir/results"
: >"$results"
rm -rf "$dir/results.d"
mkdir -p "$dir/results.d"
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

# fuzz_one <name> <seeds>: one target over its corpus; its report is printed
# in one piece when it ends, its result line goes to results.d/<name>.
fuzz_one() {
  local name=$1 seeds=$2 out="$dir/results.d/$1"
  if ! "$dir/bin/$name" -max_total_time="$seconds" -seed="$seed" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$dir/" \
      "$dir/corpus/$name" >"$dir/$name.log" 2>&1; then
    { echo "$name: finding, see $dir/$name.log"; tail -n 40 "$dir/$name.log"; } >&2
    echo "$name failed finding (see $dir/$name.log)" >"$out"
  else
    echo "$name: $(tail -n 1 "$dir/$name.log")"
    echo "$name ok $seeds seeds" >"$out"
  fi
}

# The targets run side by side, as many at a time as the build's jobs: each
# gets its full time, and two cores finish them in half the wall time.
running=0
for name in "${targets[@]}"; do
  corpus="$dir/corpus/$name"
  mkdir -p "$corpus"  # kept between runs: what libFuzzer found last time is reused
  seeds=0
  while IFS= read -r found; do
    for f in "$found"/*; do
      [ -f "$f" ] || continue
      cp -n "$f" "$corpus/"
      seeds=$((seeds + 1))
    done
  done < <(find . -path ./build\* -prune -o -type d -path "*/fuzz/corpus/$name" -print)
  if ((seeds == 0)); then
    echo "$name: no seeds: add a few files to <dir>/fuzz/corpus/$name/" >&2
    echo "$name failed no seed corpus" >"$dir/results.d/$name"
    continue
  fi
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  echo "== $name: ${seconds}s over $seeds seeds ($(ls "$corpus" | wc -l) inputs)"
  fuzz_one "$name" "$seeds" &
  running=$((running + 1))
done
wait || true

passed=0
failed=0
for name in "${targets[@]}"; do
  line=$(cat "$dir/results.d/$name" 2>/dev/null || echo "$name failed no result")
  echo "$line" >>"$results"
  case $line in
    "$name ok "*) passed=$((passed + 1)) ;;
    *) failed=$((failed + 1)) ;;
  esac
done
echo "fuzz targets: $passed passed, $failed failed"
((failed == 0))
