#!/usr/bin/env bash
# A mailbox and a message with a large base64 attachment, every part written
# as a file, beside ripmime and munpack.
# The rows are bench/all.sh's, the one runner and timing of every archive
# row (each side doing the same work, CPU time medians, tools taking turns
# on one processor); this runs its rows named by ROWS (default below).
#
#   bench/mail_vs_ripmime.sh [build-dir]     (MB, REPS, CPU as for all.sh)
exec env ROWS="${ROWS:-^mail}" "$(dirname "$0")/all.sh" "$@"
