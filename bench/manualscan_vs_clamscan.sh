#!/usr/bin/env bash
# Manual-scan throughput of wardend (StartManualScanNow over a generated
# tree, timed from the request to the "Scan Complete" line of the day's log)
# beside `clamscan -r` with the same one-signature database (the EICAR test
# signature) and beside the `cat` I/O floor, for 20,000 files of 4 KiB and
# for 8 files of 64 MiB, each tree RUNS times in a row (default 2). Besides
# the wall-clock rates it gives each side's CPU time (wardend's and
# korcfgd's from /proc, clamscan's user and system time) and the rates per
# CPU second, which a loaded machine disturbs less. Goal: at least
# clamscan's files/s and MB/s.
#
#   bench/manualscan_vs_clamscan.sh [build-dir]
#       (RUNS=2; PIN=2,3: the CPUs wardend, korcfgd and clamscan are pinned
#        to, "" for none)
#
# The product runs inside the test sandbox (build/bin/korsandbox); clamscan
# comes from Debian's clamav package and is left out when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bin=$(cd "$build/bin" && pwd)
if [ -z "${KOR_IN_SANDBOX:-}" ]; then
  exec env KOR_IN_SANDBOX=1 "$bin/korsandbox" -- "$0" "$build"
fi
export PATH="$bin:$PATH"
here=$(pwd)
source "$here/bench/productsandbox.sh"
now() { date +%s.%N; }
home=/var/log/vel
runs=${RUNS:-2}
pin=${PIN-2,3}
pinned() { if [ -n "$pin" ]; then taskset -c "$pin" "$@"; else "$@"; fi; }
# CPU time (user + system, seconds) of a process, its ended threads included.
cpu() { sed 's/.*) //' "/proc/$1/stat" | awk -v hz="$(getconf CLK_TCK)" '{ print ($12 + $13) / hz }'; }

mkdir -p "$home" /opt/Korvalis/korvalis_antivirus
seed_product_with_eicar_defs
koregd -- --watch /opt/protected
(cd /opt/Korvalis/korvalis_antivirus && pinned wardend english)
wait_for 'koregctl state | grep -q "^waiting readers: 10$"'
ward_pid=$(pgrep -o -x wardend)
cfg_pid=$(pgrep -o -x korcfgd)
[ -n "$pin" ] && taskset -pc "$pin" "$cfg_pid" >/dev/null

# The EICAR signature for clamscan, as an MD5-free body signature.
eicar_hex=$(printf '%s%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR' '-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' | od -An -v -tx1 | tr -d ' \n')
echo "Eicar.Bench:0:*:$eicar_hex" > /var/tmp/eicar.ndb
have_clam=0
command -v clamscan >/dev/null && have_clam=1

mskey='Korvalis Bexguard\AV\LocalScans\ManualScan'
korcfg add -k "$mskey" -v ScanAllDrives -d 0 -t reg_dword >/dev/null
korcfg add -k "$mskey" -v FirstAction -d 4 -t reg_dword >/dev/null
korcfg add -k "$mskey" -v SecondAction -d 4 -t reg_dword >/dev/null

run() {  # name directory run
  local name=$1 dir=$2 round=$3 files bytes t0 t1 ward w0 w1 k0 k1 clam=- clamcpu=- catt
  files=$(find "$dir" -type f | wc -l)
  bytes=$(du -sb "$dir" | cut -f1)
  korcfg add -k "$mskey\\Directories" -v "$dir" -d 1 -t reg_dword >/dev/null
  cat "$dir"/* > /dev/null  # every tool reads from the page cache
  local before
  before=$(cat "$home"/Logs/*.log 2>/dev/null | grep -c 'Scan Complete' || true)
  w0=$(cpu "$ward_pid"); k0=$(cpu "$cfg_pid")
  t0=$(now)
  korcfg add -k 'Korvalis Bexguard\AV\ProductControl' -v StartManualScanNow -d 1 -t reg_dword >/dev/null
  wait_for "[ \$(cat $home/Logs/*.log | grep -c 'Scan Complete') -gt $before ]"
  t1=$(now)
  w1=$(cpu "$ward_pid"); k1=$(cpu "$cfg_pid")
  ward=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
  korcfg delete -k "$mskey\\Directories" -v "$dir" >/dev/null 2>&1 || echo "(the next scan walks $dir again)"

  t0=$(now); cat "$dir"/* > /dev/null; t1=$(now)
  catt=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
  if [ "$have_clam" = 1 ]; then
    local TIMEFORMAT='%R %U %S' times
    times=$( { time pinned clamscan --no-summary -d /var/tmp/eicar.ndb -r "$dir" >/dev/null 2>&1; } 2>&1 ) || true
    read -r clam cu cs <<<"$times"
    clamcpu=$(awk -v u="$cu" -v s="$cs" 'BEGIN { print u + s }')
  fi
  awk -v n="$name" -v r="$round" -v f="$files" -v b="$bytes" -v w="$ward" -v wc="$(awk -v a="$w0" -v b="$w1" 'BEGIN { print b - a }')" \
      -v kc="$(awk -v a="$k0" -v b="$k1" 'BEGIN { print b - a }')" -v c="$clam" -v cc="$clamcpu" -v k="$catt" 'BEGIN {
    printf "%-14s %s | wardend %8.0f files/s %7.1f MB/s, CPU %6.2f s + korcfgd %5.2f s", n, r, f / w, b / w / 1e6, wc, kc
    if (c != "-") printf " | clamscan %8.0f files/s %7.1f MB/s, CPU %6.2f s", f / c, b / c / 1e6, cc
    printf " | cat %7.1f MB/s\n", b / k / 1e6
    if (c != "-") printf "%-14s %s | wall x %.2f, CPU x %.2f (clamscan / wardend, the CPU against wardend + korcfgd; above 1 wardend is ahead)\n", "", "", c / w, (wc + kc > 0 ? cc / (wc + kc) : 0) }'
}

mkdir -p /var/tmp/small /var/tmp/large
head -c $((20000 * 4096)) /dev/urandom | (cd /var/tmp/small && split -a 5 -d -b 4096 - f)
for i in $(seq 1 8); do head -c $((64 << 20)) /dev/urandom > /var/tmp/large/f$i; done
for round in $(seq "$runs"); do
  run "20000 x 4 KiB" /var/tmp/small "$round"
  run "8 x 64 MiB" /var/tmp/large "$round"
done
echo "(load average $(cut -d' ' -f1-3 /proc/loadavg), $(nproc --all) CPUs, pinned to ${pin:-none})"

pkill -TERM -x wardend || true
wait_for '! pgrep -x wardend >/dev/null' || true
koregd -k shutdown || true
korcfgd -k shutdown || true
