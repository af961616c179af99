#!/usr/bin/env bash
# OLE2 compound files (5,000 streams; 200 embedded objects; the rebuild
# after one object is deleted) beside 7zz and gsf createole.
# The rows are bench/all.sh's, the one runner and timing of every archive
# row (each side doing the same work, CPU time medians, tools taking turns
# on one processor); this runs its rows named by ROWS (default below).
#
#   bench/ole2_vs_7zz.sh [build-dir]     (MB, REPS, CPU as for all.sh)
exec env ROWS="${ROWS:-^OLE2}" "$(dirname "$0")/all.sh" "$@"
