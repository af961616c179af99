#!/usr/bin/env bash
# What a hostile container costs: the time to verdict of one on-access open
# of the nested ZIP bomb of three levels of 16 with 1 MiB leaves (4 GiB
# inflated; wardend with the product's settings, ZipDepth 3), of ten such
# opens at once (the slowest of them) and of an EICAR file opened while
# they run; then `dectool extract` of a ZIP of 100,000 empty members of one
# name (member budget off) and the members it wrote.
#
#   bench/container_budget.sh [build-dir]
#
# Run it with the build of an older tree to compare: the fixtures come from
# this tree's decomposer/tools/tests/mkhostile.py, the programs from the
# build given. A figure shows "timeout" when the device answered for the
# daemon (its 30 s wait).
set -euo pipefail
cd "$(dirname "$0")/.."
here=$PWD

if [ "${1:-}" = "--inside" ]; then
  bin=$2
  export PATH="$bin:$PATH"
  work=$(mktemp -d /var/tmp/kor-budget-bench-XXXXXX)
  dir=/opt/protected
  cleanup() {
    [ -n "${wardend_pid:-}" ] && kill "$wardend_pid" 2>/dev/null || true
    koregd -k shutdown >/dev/null 2>&1 || true
    korcfgd -k shutdown >/dev/null 2>&1 || true
    rm -rf "$work"
  }
  trap cleanup EXIT
  # shellcheck source=bench/productsandbox.sh
  . "$here/bench/productsandbox.sh"
  mkhostile() { python3 "$here/decomposer/tools/tests/mkhostile.py" "$@"; }
  seconds() { date +%s.%N; }
  elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

  mkdir -p "$dir"
  half1='X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR'
  half2='-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
  printf '%s%s' "$half1" "$half2" > "$dir/eicar.com"
  for i in $(seq 0 10); do mkhostile bomb "$dir/bomb$i.zip" 3 1; done
  seed_product_with_eicar_defs
  koregd -- --watch "$dir"
  mkdir -p /opt/Korvalis/work
  (cd /opt/Korvalis/work && exec wardend -F) >"$work/wardend.out" 2>&1 &
  wardend_pid=$!
  denied() { ! head -c1 "$dir/eicar.com" >/dev/null 2>&1; }
  wait_for denied || { echo "wardend never denied the test file" >&2; exit 1; }

  timed_open() {  # timed_open FILE -> seconds (or "timeout" past 29 s)
    local start end
    start=$(seconds)
    head -c1 "$1" >/dev/null 2>&1 || true
    end=$(seconds)
    awk -v a="$start" -v b="$end" 'BEGIN { d = b - a; if (d >= 29) print "timeout"; else printf "%.2f\n", d }'
  }
  one=$(timed_open "$dir/bomb0.zip")
  echo "one open of the bomb: $one" >&2
  opens=()
  for i in $(seq 1 10); do
    (timed_open "$dir/bomb$i.zip" > "$work/open$i") &
    opens+=("$!")
  done
  sleep 1
  eicar_start=$(seconds)
  if denied; then eicar="denied"; else eicar="READ"; fi
  eicar_time=$(elapsed "$eicar_start" "$(seconds)")
  wait "${opens[@]}"
  slowest=$(cat "$work"/open* | sort -g | tail -1)
  grep -qx timeout "$work"/open* && slowest=timeout
  timeouts=$(koregctl state 2>/dev/null | sed -n 's/^timeouts: //p')

  mkhostile many "$work/same.zip" 100000 same
  start=$(seconds)
  status=0
  timeout 600 dectool extract --cfg "$here/decomposer/dec3.cfg" --max-members 0 -o "$work/out" "$work/same.zip" \
    >"$work/extract.out" 2>&1 || status=$?
  extract_time=$(elapsed "$start" "$(seconds)")
  written=$(find "$work/out" -maxdepth 1 -type f | wc -l)

  unit() { if [ "$1" = timeout ]; then echo timeout; else echo "$1 s"; fi; }
  printf '\n%-52s %s\n' "one on-access open of the 3-level 1 MiB bomb" "$(unit "$one")"
  printf '%-52s %s\n' "slowest of ten such opens at once" "$(unit "$slowest")"
  printf '%-52s %s\n' "EICAR opened 1 s into them" "$eicar in $eicar_time s"
  printf '%-52s %s\n' "device time-outs (koregctl state)" "${timeouts:-?}"
  printf '%-52s %s\n' "dectool extract, 100,000 members named same" "$extract_time s, exit $status, $written written"
  exit 0
fi

# shellcheck source=bench/productsandbox.sh
. "$here/bench/productsandbox.sh"
bin=$(built_programs "${1:-build}" korsandbox korcfgpop korcfgd koregd koregctl mkdefs wardend dectool)
exec "$bin/korsandbox" -- bash "$here/bench/container_budget.sh" --inside "$bin"
