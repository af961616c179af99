#!/usr/bin/env bash
# Prints the identification's answers over a corpus made by mkcorpus.sh:
# dectool ident in modes 4, 1 and 3 (deep scans of 20 KiB), the 3 GB files
# under a FileSizeLimit of 4, and the typer's answers (dectool type). The
# end-to-end test diffs this with corpus.expected.
#   identtable.sh DECTOOL CFG DIR
set -uo pipefail
dectool=$1 cfg=$2 dir=$3
cd "$dir" || exit 1
list=$(mktemp)
trap 'rm -f "$list"' EXIT
find . -type f | sed 's|^\./||' | LC_ALL=C sort > "$list"
for mode in 4 1 3; do
  echo "# mode $mode"
  extra=()
  [ "$mode" = 3 ] && extra=(--opt 1032=20480)
  "$dectool" ident --cfg "$cfg" --mode "$mode" "${extra[@]}" -f "$list"
done
echo "# FileSizeLimit 4"
"$dectool" ident --cfg "$cfg" --opt 1037=4 big.tar big.bin
echo "# typer"
xargs -d '\n' "$dectool" type < "$list"
exit 0
