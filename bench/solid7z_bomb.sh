#!/usr/bin/env bash
# Solid 7z files whose first item is N MiB of zeros (420, 600 and 4,000
# unless given), then a ZIP holding the EICAR file, written by `7zz -mx1`
# from sparse files: for each, the file's size, how `dectool walk` ends on
# demand (the shipped options: the bomb bound, no byte budget) and with the
# on-access byte budget of 400 MiB ("--max-bytes 419430400"), its exit
# status and time. Goal: never an exit 0 without the member found (found,
# or a decompression bomb); on access (the budget) a bomb.
#
#   bench/solid7z_bomb.sh [build-dir] [MiB...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(420 600 4000)
dectool=$build/bin/dectool
cfg=$PWD/decomposer/dec3.cfg
work=$(mktemp -d /var/tmp/solid7z-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
printf '%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' > eicar.com
zip -q e.zip eicar.com
printf '%-8s %-10s %-22s %-42s %s\n' MiB bytes walk end exit/seconds
for n in "${sizes[@]}"; do
  truncate -s "${n}M" a_zeros
  7zz a -bd -mx1 -ms=64g "solid$n.7z" a_zeros e.zip >/dev/null
  rm a_zeros
  for budget in 0 419430400; do
    start=$(date +%s.%N)
    set +e
    out=$("$dectool" walk --cfg "$cfg" --max-bytes "$budget" "solid$n.7z" 2>/dev/null)
    status=$?
    set -e
    end=$(date +%s.%N)
    found=$(grep -c 'name=eicar.com' <<<"$out" || true)
    last=$(grep -m1 '^result' <<<"$out" || true)
    label=$([ "$budget" = 0 ] && echo "on demand" || echo "at 400 MiB budget")
    printf '%-8s %-10s %-22s %-42s %s/%.2f\n' "$n" "$(stat -c %s "solid$n.7z")" "$label" \
      "${last:-none}$([ "$found" -gt 0 ] && echo ', found')" "$status" "$(echo "$end - $start" | bc)"
  done
done
