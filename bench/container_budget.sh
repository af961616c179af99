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
# The load matrix (--matrix): one account (uid 1001) opens N small bombs
# at once (N = 6, 40 and 200), and 1 s in root opens the slow payload, a ZIP
# of four (or sixteen) members of 16 MiB of zeros then the EICAR file, all
# deflated, while another account (uid 1002) opens a clean 64 MiB ZIP: the
# payload's verdict and time (goal: never READ), the clean ZIP's (goal:
# read), the device's time-outs of the round (goal: 0); with the installed
# dec3.cfg and with "WalkBudgetMB=0", on three processors and on one
# (taskset), RUNS times (default 2). Last the honest load: one account opens
# 20 real archives (tar.gz files and jars of the system's Python library)
# and large plain files at a time, each touched before each open so that
# nothing comes from the device's cache, for HONEST_SECONDS (default 30):
# opens and denials (goal: 0), the opens the device denied past its bound
# of one account's waiting opens (goal: 0), and of the opens of files
# under 1 MiB the median, the 99th percentile (goal: under 50 ms) and the
# slowest (goal: under 1 s), with wardend's resident size at the end.
# HONEST_ONLY=1 runs the honest load alone; HONEST_SLOWEST=N prints its N
# slowest small opens; HONEST_TRACE=FILE has wardend trace where each
# event's time went (WARDEND_SCHED_TRACE, wardend(8)), copies the lines
# to FILE and prints the small files' median, p99 and slowest of each
# hand-off.
#
#   bench/container_budget.sh --matrix [build-dir] [N...]
#
# Run it with the build of an older tree to compare: the fixtures come from
# this tree's decomposer/tools/tests/mkhostile.py, the programs from the
# build given. A figure shows "timeout" when the device answered for the
# daemon (its 30 s wait).
set -euo pipefail
cd "$(dirname "$0")/.."
here=$PWD

# Inside the sandbox: the build's programs first on PATH, a work directory
# of the round's own (prefix $2), the product's sandbox helpers, and at the
# end the daemons a round started stopped and the work directory removed.
enter_sandbox() {
  export PATH="$1:$PATH"
  work=$(mktemp -d "/var/tmp/$2-XXXXXX")
  dir=/opt/protected
  trap cleanup EXIT
  # shellcheck source=bench/productsandbox.sh
  . "$here/bench/productsandbox.sh"
}
cleanup() {
  [ -n "${wardend_pid:-}" ] && kill "$wardend_pid" 2>/dev/null || true
  koregd -k shutdown >/dev/null 2>&1 || true
  korcfgd -k shutdown >/dev/null 2>&1 || true
  rm -rf "$work"
}

if [ "${1:-}" = "--inside" ]; then
  bin=$2
  shift 2
  counts=("$@")
  [ ${#counts[@]} -gt 0 ] || counts=(10 40 200)
  enter_sandbox "$bin" kor-budget-bench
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

if [ "${1:-}" = "--matrix-inside" ]; then
  bin=$2
  cpus=$3
  shift 3
  counts=("$@")
  [ ${#counts[@]} -gt 0 ] || counts=(6 40 200)
  enter_sandbox "$bin" kor-budget-matrix
  seconds() { date +%s.%N; }
  elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
  timeouts() { koregctl state 2>/dev/null | sed -n 's/^timeouts: //p'; }
  bound_denials() { koregctl state 2>/dev/null | sed -n 's/^bound denials: //p'; }
  as() { local id=$1; shift; setpriv --reuid="$id" --regid="$id" --clear-groups "$@"; }
  denied() { { head -c1 "$1" 2>&1 >/dev/null || true; } | grep -q "Operation not permitted"; }
  half1='X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR'
  half2='-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
  max=0
  for n in "${counts[@]}"; do [ "$n" -gt "$max" ] && max=$n; done
  mkdir -p "$dir"
  chmod 1777 "$dir"
  python3 "$here/decomposer/tools/tests/mkhostile.py" bomb "$dir/bomb0.zip" 3 1
  for i in $(seq 1 "$max"); do cp "$dir/bomb0.zip" "$dir/bomb$i.zip"; done
  chmod 644 "$dir"/bomb*.zip
  for members in 4 16; do
    python3 - "$work/slow$members.zip" "$members" "$half1$half2" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for i in range(int(sys.argv[2])): z.writestr('zeros%d' % i, bytes(16 << 20))
    z.writestr('eicar.com', sys.argv[3])
PY
  done
  head -c 64M /dev/urandom > "$work/clean.bin"
  (cd "$work" && python3 -m zipfile -c "$dir/clean.zip" clean.bin && rm clean.bin)
  chmod 644 "$dir/clean.zip"
  seed_product_with_eicar_defs
  koregd -- --watch "$dir"
  mkdir -p /opt/Korvalis/work
  start_wardend() {
    (cd /opt/Korvalis/work && exec wardend -F) >>"$work/wardend.out" 2>&1 &
    wardend_pid=$!
    printf '%s%s' "$half1" "$half2" > "$dir/ready$1.com"
    wait_for "denied $dir/ready$1.com" || { echo "wardend never denied the test file" >&2; exit 1; }
  }
  verdict_of() {  # verdict_of UID FILE -> "denied S" or "read S" (or "READ S" where read is the fault)
    local start status=0
    start=$(seconds)
    as "$1" head -c1 "$2" >/dev/null 2>"$work/err.$1" || status=$?
    if [ "$status" -ne 0 ] && grep -q "Operation not permitted" "$work/err.$1"; then
      echo "denied $(elapsed "$start" "$(seconds)")"
    else
      echo "read $(elapsed "$start" "$(seconds)")"
    fi
  }

  rows=()
  if [ -z "${HONEST_ONLY:-}" ]; then
  for config in installed WalkBudgetMB=0; do
    [ -n "${wardend_pid:-}" ] && { kill "$wardend_pid"; wait "$wardend_pid" || true; }
    install -m 0600 "$here/decomposer/dec3.cfg" /etc/korvalis/bex/dec3.cfg
    [ "$config" = installed ] || echo "$config" >> /etc/korvalis/bex/dec3.cfg
    start_wardend "$config"
    for run in $(seq 1 "${RUNS:-2}"); do
      for members in 4 16; do
        for n in "${counts[@]}"; do
          # A fresh copy each time (an infected file is not opened for writing).
          rm -f "$dir/payload.zip"
          cp "$work/slow$members.zip" "$dir/payload.zip"
          alone=$(verdict_of 0 "$dir/payload.zip")
          rm -f "$dir/payload.zip"
          cp "$work/slow$members.zip" "$dir/payload.zip"
          # Changed: not answered from the device's cache.
          touch "$dir/clean.zip"
          before=$(timeouts)
          opens=()
          for i in $(seq 1 "$n"); do
            (as 1001 head -c1 "$dir/bomb$i.zip" >/dev/null 2>&1 || true) &
            opens+=("$!")
          done
          sleep 1
          (verdict_of 1002 "$dir/clean.zip" > "$work/clean.out") &
          neighbour=$!
          payload=$(verdict_of 0 "$dir/payload.zip")
          wait "$neighbour"
          clean=$(cat "$work/clean.out")
          wait "${opens[@]}"
          after=$(timeouts)
          case "$payload" in read*) payload="READ${payload#read}" ;; esac
          case "$clean" in denied*) clean="DENIED${clean#denied}" ;; esac
          rows+=("$(printf '%-5s %-15s %-4s %-4s %-4s %-15s %-15s %-15s %s' "$cpus" "$config" "$run" "$members" "$n" \
            "$alone" "$payload" "$clean" "$((${after:-0} - ${before:-0}))")")
          echo "${rows[-1]}" >&2
        done
      done
    done
  done
  fi

  # The honest load, with the installed dec3.cfg.
  [ -n "${wardend_pid:-}" ] && { kill "$wardend_pid"; wait "$wardend_pid" || true; }
  install -m 0600 "$here/decomposer/dec3.cfg" /etc/korvalis/bex/dec3.cfg
  # HONEST_TRACE=FILE: wardend writes where each event's time went
  # (WARDEND_SCHED_TRACE, wardend(8)) and a summary of the small files' ends
  # the row; the lines are copied to FILE.
  if [ -n "${HONEST_TRACE:-}" ]; then
    export WARDEND_SCHED_TRACE="$work/sched.trace"
    start_wardend honest
    unset WARDEND_SCHED_TRACE
  else
    start_wardend honest
  fi
  lib=/usr/lib/python3.11
  trees=(email json http xml unittest asyncio logging concurrent importlib encodings
    ctypes curses dbm html multiprocessing sqlite3 tomllib urllib wsgiref xmlrpc)
  honest=()
  for i in $(seq 0 19); do
    if [ $((i % 4)) -eq 3 ]; then
      f="$dir/plain$i.bin"
      head -c 200M /dev/urandom > "$f"
    elif [ $((i % 2)) -eq 1 ]; then
      f="$dir/lib$i.jar"
      (cd "$lib" && python3 -m zipfile -c "$f" "${trees[$i]}")
    else
      f="$dir/lib$i.tar.gz"
      tar czf "$f" -C "$lib" "${trees[$i]}"
    fi
    chown 1001 "$f"
    honest+=("$f")
  done
  before=$(timeouts)
  bound_before=$(bound_denials)
  rm -f "$work"/honest.*
  pids=()
  # Each opener touches its file (so that nothing comes from the device's
  # cache), then times the open and the first byte's read: one line per
  # open, "size seconds denied".
  for f in "${honest[@]}"; do
    as 1001 /usr/bin/python3 - "$f" "${HONEST_SECONDS:-30}" > "$work/honest.$(basename "$f")" <<'PY' &
import os, sys, time
path, seconds = sys.argv[1], float(sys.argv[2])
size = os.stat(path).st_size
end = time.monotonic() + seconds
while time.monotonic() < end:
    os.utime(path)
    start = time.perf_counter()
    denied = 0
    try:
        fd = os.open(path, os.O_RDONLY)
        os.read(fd, 1)
        os.close(fd)
    except PermissionError:
        denied = 1
    print(size, '%.6f' % (time.perf_counter() - start), denied, '%.3f' % time.monotonic())
PY
    pids+=("$!")
  done
  wait "${pids[@]}"
  after=$(timeouts)
  bound_after=$(bound_denials)
  read -r opens denials small p50 p99 slowest < <(cat "$work"/honest.* | sort -k2,2g | awk '
    { o++; d += $3; if ($1 < 1048576) t[n++] = $2 }
    END { printf "%d %d %d %.1f %.1f %.1f\n", o, d, n, n ? 1000 * t[int(n * 0.5)] : 0,
          n ? 1000 * t[int(n * 0.99)] : 0, n ? 1000 * t[n - 1] : 0 }')
  # The slowest opens of small files, with when they began, on standard error.
  grep -H . "$work"/honest.* | awk -F'[: ]' '$2 < 1048576' | sort -t' ' -k2,2gr | head -n "${HONEST_SLOWEST:-0}" >&2 || true
  rss=$(awk '/^VmRSS/ { print int($2 / 1024) }' "/proc/$wardend_pid/status" 2>/dev/null || echo "?")

  printf '\n%-5s %-15s %-4s %-4s %-4s %-15s %-15s %-15s %s\n' "CPUs" "dec3.cfg" "run" "16M" "N" "payload alone" \
    "payload (root)" "clean (other)" "time-outs"
  for row in "${rows[@]}"; do echo "$row"; done
  printf '\nhonest load on %s CPUs: 20 files at a time for %s s (15 archives, 5 plain 200 MiB): %s opens, %s denied, %s device time-outs, %s past the device bound\n' \
    "$cpus" "${HONEST_SECONDS:-30}" "$opens" "$denials" "$((${after:-0} - ${before:-0}))" \
    "$((${bound_after:-0} - ${bound_before:-0}))"
  printf '  the %s opens of files under 1 MiB: p50 %s ms, p99 %s ms, slowest %s ms; wardend %s MiB resident\n' \
    "$small" "$p50" "$p99" "$slowest" "$rss"
  if [ -n "${HONEST_TRACE:-}" ] && [ -s "$work/sched.trace" ]; then
    cp "$work/sched.trace" "$HONEST_TRACE"
    # Of wardend's events of files under 1 MiB: the median and the 99th
    # percentile of each hand-off's time (ms).
    awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
           if (v["size"] + 0 < 1048576) print v["device"], v["scan"], v["cpu"], v["requeue"], v["total"], v["scan"] - v["cpu"], v["turn"] }' \
      "$work/sched.trace" > "$work/small.trace"
    for col in 1:device 7:turn 2:scan 3:cpu 4:requeue 6:off-cpu 5:total; do
      sort -g -k"${col%%:*},${col%%:*}" "$work/small.trace" | awk -v c="${col%%:*}" -v name="${col#*:}" '
        { t[n++] = $c } END { if (n) printf "  %-8s p50 %8.1f  p99 %8.1f  max %8.1f ms\n", name, t[int(n * 0.5)], t[int(n * 0.99)], t[n - 1] }'
    done
  fi
  exit 0
fi

if [ "${1:-}" = "--matrix" ]; then
  shift
  # shellcheck source=bench/productsandbox.sh
  . "$here/bench/productsandbox.sh"
  build=${1:-build}
  [ $# -gt 0 ] && shift
  bin=$(built_programs "$build" korsandbox korcfgpop korcfgd koregd koregctl mkdefs wardend)
  for cpus in ${MATRIX_CPUS:-0-2 0}; do
    count=$(taskset -c "$cpus" nproc)
    taskset -c "$cpus" "$bin/korsandbox" -- bash "$here/bench/container_budget.sh" --matrix-inside "$bin" "$count" "$@"
  done
  exit 0
fi

# shellcheck source=bench/productsandbox.sh
. "$here/bench/productsandbox.sh"
build=${1:-build}
[ $# -gt 0 ] && shift
bin=$(built_programs "$build" korsandbox korcfgpop korcfgd koregd koregctl mkdefs wardend dectool)
exec "$bin/korsandbox" -- bash "$here/bench/container_budget.sh" --inside "$bin" "$@"
