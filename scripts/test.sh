#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build,
# the portability base again under ThreadSanitizer, and a short run of every
# fuzz target.
#   scripts/test.sh          all of it
#   scripts/test.sh --asan   also everything under AddressSanitizer + UBSan
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install.sh
jobs=$(nproc)

scripts/build.sh build
(cd build && ctest -j"$jobs" --output-on-failure --timeout 900)

# ThreadSanitizer needs an address space layout it knows: run without ASLR.
TARGETS="base_all_tests kortestd" scripts/build.sh build-tsan -DKOR_SANITIZE=thread
(cd build-tsan && setarch "$(uname -m)" -R ctest -j"$jobs" --output-on-failure -L '^base$' --timeout 900)

# Every fuzz target briefly over its seed corpus (clang, ASan + UBSan).
FUZZ_SECONDS=${FUZZ_SECONDS:-10} scripts/fuzz-smoke.sh

if [ "${1:-}" = "--asan" ]; then
  scripts/build.sh build-asan -DKOR_SANITIZE=address
  (cd build-asan && ctest -j"$jobs" --output-on-failure --timeout 900)
fi
