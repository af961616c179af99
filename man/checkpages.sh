#!/bin/sh
# Renders each manual page given with man, as an administrator's `man -l`
# does, and fails when groff warns about any of them or one is missing.
#   checkpages.sh MANDIR PAGE...
set -u
dir=$1
shift
failed=0
for page in "$@"; do
  if [ ! -s "$page" ]; then
    echo "checkpages: $page: missing" >&2
    failed=1
    continue
  fi
  warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    echo "checkpages: $page:" >&2
    echo "$warnings" >&2
    failed=1
  fi
done
echo "checkpages: $# pages in $dir rendered"
exit $failed
