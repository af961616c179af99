#!/usr/bin/env bash
# The gzip engine's compressors (.gz, .Z, LZH 1F A0) beside gzip -dc, pigz -dc and
# compress -dc.
# The rows are bench/all.sh's, the one runner and timing of every archive
# row (each side doing the same work, CPU time medians, tools taking turns
# on one processor); this runs its rows named by ROWS (default below).
#
#   bench/gzip_vs_gzip.sh [build-dir]     (MB, REPS, CPU as for all.sh)
exec env ROWS="${ROWS:-^(\.gz|\.Z|LZH \(1F A0\))}" "$(dirname "$0")/all.sh" "$@"
