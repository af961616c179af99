#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh [build-dir] [cmake options...]
# TARGETS="a b" builds only those targets; CMAKE_BUILD_PARALLEL_LEVEL=N
# limits the parallel jobs (default: every CPU this process may use).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.ccache}
# Depend mode takes the compiler's own dependency list instead of running
# the preprocessor once more on every miss.
export CCACHE_DEPEND=${CCACHE_DEPEND:-1}
# The test programs read a precompiled header, which ccache caches only when
# told that its macros and time macros need no check of their own.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros}
# Configure every time: new directories join the build only at configure time.
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
targets=()
for t in ${TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$dir" "${targets[@]}" -- -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
