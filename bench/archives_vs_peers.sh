#!/usr/bin/env bash
# bzip2, MSZIP cabinet, TAR (10,000 members of 4 KiB; one large member), SZDD, ARJ
# and 7z (LZMA2, PPMd, BCJ2) beside bzip2, cabextract, tar, bsdtar, msexpand,
# arj and 7zz.
# The rows are bench/all.sh's, the one runner and timing of every archive
# row (each side doing the same work, CPU time medians, tools taking turns
# on one processor); this runs its rows named by ROWS (default below).
#
#   bench/archives_vs_peers.sh [build-dir]     (MB, REPS, CPU as for all.sh)
exec env ROWS="${ROWS:-^(bzip2|cabinet|tar|SZDD|ARJ|7z)}" "$(dirname "$0")/all.sh" "$@"
