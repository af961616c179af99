#!/usr/bin/env bash
# RAR per class of the public corpus (2.9 LZ, PPMd, filtered, 5.0, stored) and
# an archive of one byte (the per-archive overhead) beside bsdtar.
# The rows are bench/all.sh's, the one runner and timing of every archive
# row (each side doing the same work, CPU time medians, tools taking turns
# on one processor); this runs its rows named by ROWS (default below).
#
#   bench/rar_vs_bsdtar.sh [build-dir]     (MB, REPS, CPU as for all.sh)
exec env ROWS="${ROWS:-^RAR}" "$(dirname "$0")/all.sh" "$@"
