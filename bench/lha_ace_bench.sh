#!/usr/bin/env bash
# LHA archives (-lh5-, -lh7-) beside lha, lhasa and 7zz; the rebuild that
# replaces the member; ACE (no program here reads it: no peer).
# The rows are bench/all.sh's, the one runner and timing of every archive
# row (each side doing the same work, CPU time medians, tools taking turns
# on one processor); this runs its rows named by ROWS (default below).
#
#   bench/lha_ace_bench.sh [build-dir]     (MB, REPS, CPU as for all.sh)
exec env ROWS="${ROWS:-^(LHA|ACE)}" "$(dirname "$0")/all.sh" "$@"
