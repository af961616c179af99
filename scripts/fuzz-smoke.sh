#!/usr/bin/env bash
# Builds every libFuzzer target with clang (AddressSanitizer and UBSan) in
# build-fuzz and runs each one briefly over its seed corpus, the files in a
# directory named after the target under some */fuzz/corpus/. A target
# without seeds, or with a finding, fails. Ends with the line
# "fuzz targets: N passed, N failed" and writes one line per target
# ("<name> ok|failed <why>") to build-fuzz/results.
#   scripts/fuzz-smoke.sh            20 seconds per target
#   FUZZ_SECONDS=60 scripts/fuzz-smoke.sh
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-20}
dir=build-fuzz
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.ccache}

cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKOR_FUZZ=ON -DKOR_SANITIZE=address -DKOR_BUILD_BENCH=OFF >/dev/null
mapfile -t targets < <(ninja -C "$dir" -t targets all | sed -n 's/^\([A-Za-z0-9_]*_fuzz\): .*/\1/p' |
  grep -v '^cmake_' | sort -u)
if ((${#targets[@]} == 0)); then
  echo "no fuzz targets" >&2
  exit 1
fi
cmake --build "$dir" --target "${targets[@]}" -- -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

results="$dir/results"
: >"$results"
passed=0
failed=0
for name in "${targets[@]}"; do
  bin="$dir/bin/$name"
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
    echo "$name failed no seed corpus" >>"$results"
    failed=$((failed + 1))
    continue
  fi
  echo "== $name: ${seconds}s over $seeds seeds ($(ls "$corpus" | wc -l) inputs)"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$dir/" "$corpus" \
      >"$dir/$name.log" 2>&1; then
    echo "$name: finding, see $dir/$name.log" >&2
    tail -n 40 "$dir/$name.log" >&2
    echo "$name failed finding (see $dir/$name.log)" >>"$results"
    failed=$((failed + 1))
  else
    tail -n 1 "$dir/$name.log"
    echo "$name ok $seeds seeds" >>"$results"
    passed=$((passed + 1))
  fi
done
echo "fuzz targets: $passed passed, $failed failed"
((failed == 0))
