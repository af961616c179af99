#!/usr/bin/env bash
# What hostile containers cost on access: the time to verdict of one open of
# the nested ZIP bomb of three levels of 16 with 1 MiB leaves (4 GiB
# inflated; wardend with the product's settings, ZipDepth 3); then, with the
# byte budget lifted ("WalkBudgetMB=0", so that each walk runs to its time
# budget), rounds of N such opens at once (N = 10, 40 and 200 unless given),
# with an EICAR file and a small ZIP holding one opened 1 s into each round:
# the time each of those two waits for its verdict (goal: under 1 s, denied),
# the slowest of the N opens, and the device's time-outs of the round (goal:
# 0); last, `dectool extract` of a ZIP of 100,000 empty members of one name
# (member budget off) and the members it wrote.
#
#   bench/container_budget.sh [build-dir] [N...]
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
  shift 2
  counts=("$@")
  [ ${#counts[@]} -gt 0 ] || counts=(10 40 200)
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
  timeouts() { koregctl state 2>/dev/null | sed -n 's/^timeouts: //p'; }

  max=0
  for n in "${counts[@]}"; do [ "$n" -gt "$max" ] && max=$n; done
  mkdir -p "$dir"
  half1='X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR'
  half2='-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
  mkhostile bomb "$dir/bomb0.zip" 3 1
  for i in $(seq 1 "$max"); do cp "$dir/bomb0.zip" "$dir/bomb$i.zip"; done
  seed_product_with_eicar_defs
  koregd -- --watch "$dir"
  mkdir -p /opt/Korvalis/work
  (cd /opt/Korvalis/work && exec wardend -F) >"$work/wardend.out" 2>&1 &
  wardend_pid=$!
  # One EICAR file and one small ZIP holding one, fresh for each open (a
  # file opened once is quarantined by the product's settings).
  plant() {  # plant NAME
    printf '%s%s' "$half1" "$half2" > "$dir/$1.com"
    (cd "$work" && rm -f inner.com "$1.zip" && printf '%s%s' "$half1" "$half2" > inner.com &&
      zip -q -9 "$dir/$1.zip" inner.com)
  }
  denied() { { head -c1 "$1" 2>&1 >/dev/null || true; } | grep -q "Operation not permitted"; }
  plant warmup
  wait_for "denied $dir/warmup.com" || { echo "wardend never denied the test file" >&2; exit 1; }

  timed_open() {  # timed_open FILE -> seconds (or "timeout" past 29 s)
    local start end
    start=$(seconds)
    head -c1 "$1" >/dev/null 2>&1 || true
    end=$(seconds)
    awk -v a="$start" -v b="$end" 'BEGIN { d = b - a; if (d >= 29) print "timeout"; else printf "%.2f\n", d }'
  }
  timed_verdict() {  # timed_verdict FILE -> "denied in S s" or "READ in S s"
    local start verdict
    start=$(seconds)
    if denied "$1"; then verdict=denied; else verdict=READ; fi
    echo "$verdict in $(elapsed "$start" "$(seconds)") s"
  }
  unit() { if [ "$1" = timeout ]; then echo timeout; else echo "$1 s"; fi; }

  one=$(timed_open "$dir/bomb0.zip")
  echo "one open of the bomb: $one" >&2

  # The rounds: every walk to its time budget (the options file is read when
  # wardend starts its decomposers).
  kill "$wardend_pid"
  wait "$wardend_pid" || true
  echo "WalkBudgetMB=0" >> /etc/korvalis/bex/dec3.cfg
  (cd /opt/Korvalis/work && exec wardend -F) >>"$work/wardend.out" 2>&1 &
  wardend_pid=$!
  plant again
  wait_for "denied $dir/again.com" || { echo "wardend never denied the test file again" >&2; exit 1; }
  rows=()
  for n in "${counts[@]}"; do
    plant "eicar$n"
    before=$(timeouts)
    rm -f "$work"/open*
    opens=()
    for i in $(seq 1 "$n"); do
      (timed_open "$dir/bomb$i.zip" > "$work/open$i") &
      opens+=("$!")
    done
    sleep 1
    eicar=$(timed_verdict "$dir/eicar$n.com")
    small=$(timed_verdict "$dir/eicar$n.zip")
    wait "${opens[@]}"
    slowest=$(cat "$work"/open* | sort -g | tail -1)
    grep -qx timeout "$work"/open* && slowest=timeout
    after=$(timeouts)
    rows+=("$(printf '%-4s %-22s %-22s %-12s %s' "$n" "$eicar" "$small" "$(unit "$slowest")" \
      "$((${after:-0} - ${before:-0}))")")
    echo "round of $n: EICAR $eicar, small ZIP $small" >&2
  done

  mkhostile many "$work/same.zip" 100000 same
  start=$(seconds)
  status=0
  timeout 600 dectool extract --cfg "$here/decomposer/dec3.cfg" --max-members 0 -o "$work/out" "$work/same.zip" \
    >"$work/extract.out" 2>&1 || status=$?
  extract_time=$(elapsed "$start" "$(seconds)")
  written=$(find "$work/out" -maxdepth 1 -type f | wc -l)

  printf '\n%-52s %s\n' "one on-access open of the 3-level 1 MiB bomb" "$(unit "$one")"
  printf '\nWith the byte budget lifted, N such opens at once; 1 s in, an EICAR file and a small ZIP holding one:\n'
  printf '%-4s %-22s %-22s %-12s %s\n' "N" "EICAR file" "ZIP holding EICAR" "slowest open" "device time-outs"
  for row in "${rows[@]}"; do echo "$row"; done
  printf '\n%-52s %s\n' "dectool extract, 100,000 members named same" "$extract_time s, exit $status, $written written"
  exit 0
fi

# shellcheck source=bench/productsandbox.sh
. "$here/bench/productsandbox.sh"
build=${1:-build}
[ $# -gt 0 ] && shift
bin=$(built_programs "$build" korsandbox korcfgpop korcfgd koregd koregctl mkdefs wardend dectool)
exec "$bin/korsandbox" -- bash "$here/bench/container_budget.sh" --inside "$bin" "$@"
