#!/usr/bin/env bash
# Archive walks on real text of this machine: TARs of 10,000 slices of 4 KiB
# of the Python library's sources, of /usr/share/doc's copyright files and
# of random bytes, a tar.gz of 50,000 files and a solid 7z of 40,000 cut
# from both texts, each walk with identification beside tar -xOf and
# bsdtar -xOf (and 7zz x -so).
# The rows are bench/all.sh's, the one runner and timing of every archive
# row (each side doing the same work, CPU time medians, tools taking turns
# on one processor); this runs its rows named by ROWS (default below).
#
#   bench/archives_real_text.sh [build-dir]     (REPS, CPU as for all.sh)
exec env ROWS="${ROWS:-^tar 10,000 x 4 KiB (Python|English|random)|real text files}" "$(dirname "$0")/all.sh" "$@"
