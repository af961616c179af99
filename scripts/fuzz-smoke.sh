#!/usr/bin/env bash
# Builds every libFuzzer target with clang (AddressSanitizer and UBSan) in
# build-fuzz and runs each one briefly over its seed corpus, the files in a
# directory named after the target under some */fuzz/corpus/. Fails on any
# finding.
#   scripts/fuzz-smoke.sh            20 seconds per target
#   FUZZ_SECONDS=60 scripts/fuzz-smoke.sh
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-20}
dir=build-fuzz
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.ccache}

cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKOR_FUZZ=ON -DKOR_SANITIZE=address -DKOR_BUILD_BENCH=OFF >/dev/null
mapfile -t targets < <(ninja -C "$dir" -t targets all | sed -n 's/^\([A-Za-z0-9_]*_fuzz\): .*/\1/p' | sort -u)
if ((${#targets[@]} == 0)); then
  echo "no fuzz targets" >&2
  exit 1
fi
cmake --build "$dir" --target "${targets[@]}" -- -j"$(nproc)"

status=0
for bin in "$dir"/bin/*_fuzz; do
  name=$(basename "$bin")
  corpus="$dir/corpus/$name"
  mkdir -p "$corpus"
  while IFS= read -r seeds; do
    cp -n "$seeds"/* "$corpus"/ 2>/dev/null || true
  done < <(find . -path ./build\* -prune -o -type d -path "*/fuzz/corpus/$name" -print)
  echo "== $name: ${seconds}s over $(ls "$corpus" | wc -l) inputs"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$dir/" "$corpus" \
      >"$dir/$name.log" 2>&1; then
    echo "$name: finding, see $dir/$name.log" >&2
    tail -n 40 "$dir/$name.log" >&2
    status=1
  else
    tail -n 2 "$dir/$name.log"
  fi
done
exit "$status"
