#!/usr/bin/env bash
# Manual-scan throughput of wardend (StartManualScanNow over a generated
# tree, timed from the request to the "Scan Complete" line of the day's log)
# beside `clamscan -r` with the same one-signature database (the EICAR test
# signature) and beside the `cat` I/O floor, for 20,000 files of 4 KiB and
# for 8 files of 64 MiB, in one run. Goal: at least half of clamscan's
# files/s and at least its MB/s. The scan body ends with a fixed one-second
# pause, which is taken off wardend's time.
#
#   bench/manualscan_vs_clamscan.sh [build-dir]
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

mkdir -p "$home" /opt/Korvalis/korvalis_antivirus
seed_product_with_eicar_defs
koregd -- --watch /opt/protected
(cd /opt/Korvalis/korvalis_antivirus && wardend english)
wait_for 'koregctl state | grep -q "^waiting readers: 10$"'

# The EICAR signature for clamscan, as an MD5-free body signature.
eicar_hex=$(printf '%s%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR' '-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' | od -An -v -tx1 | tr -d ' \n')
echo "Eicar.Bench:0:*:$eicar_hex" > /var/tmp/eicar.ndb
have_clam=0
command -v clamscan >/dev/null && have_clam=1

mskey='Korvalis Bexguard\AV\LocalScans\ManualScan'
korcfg add -k "$mskey" -v ScanAllDrives -d 0 -t reg_dword >/dev/null
korcfg add -k "$mskey" -v FirstAction -d 4 -t reg_dword >/dev/null
korcfg add -k "$mskey" -v SecondAction -d 4 -t reg_dword >/dev/null

run() {  # name directory
  local name=$1 dir=$2 files bytes t0 t1 ward clam catt
  files=$(find "$dir" -type f | wc -l)
  bytes=$(du -sb "$dir" | cut -f1)
  korcfg add -k "$mskey\\Directories" -v "$dir" -d 1 -t reg_dword >/dev/null
  cat "$dir"/* > /dev/null  # every tool reads from the page cache
  local before
  before=$(cat "$home"/Logs/*.log 2>/dev/null | grep -c 'Scan Complete' || true)
  t0=$(now)
  korcfg add -k 'Korvalis Bexguard\AV\ProductControl' -v StartManualScanNow -d 1 -t reg_dword >/dev/null
  wait_for "[ \$(cat $home/Logs/*.log | grep -c 'Scan Complete') -gt $before ]"
  t1=$(now)
  ward=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a - 1 }')
  korcfg delete -k "$mskey\\Directories" -v "$dir" >/dev/null 2>&1 || echo "(the next scan walks $dir again)"

  t0=$(now); cat "$dir"/* > /dev/null; t1=$(now)
  catt=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
  clam=-
  if [ "$have_clam" = 1 ]; then
    t0=$(now); clamscan --no-summary -d /var/tmp/eicar.ndb -r "$dir" >/dev/null 2>&1 || true; t1=$(now)
    clam=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
  fi
  awk -v n="$name" -v f="$files" -v b="$bytes" -v w="$ward" -v c="$clam" -v k="$catt" 'BEGIN {
    printf "%-14s wardend %9.0f files/s %8.1f MB/s", n, f / w, b / w / 1e6
    if (c != "-") printf " | clamscan %9.0f files/s %8.1f MB/s", f / c, b / c / 1e6
    printf " | cat %8.1f MB/s\n", b / k / 1e6 }'
}

mkdir -p /var/tmp/small /var/tmp/large
head -c $((20000 * 4096)) /dev/urandom | (cd /var/tmp/small && split -a 5 -d -b 4096 - f)
for i in $(seq 1 8); do head -c $((64 << 20)) /dev/urandom > /var/tmp/large/f$i; done
run "20000 x 4 KiB" /var/tmp/small
run "8 x 64 MiB" /var/tmp/large

pkill -TERM -x wardend || true
wait_for '! pgrep -x wardend >/dev/null' || true
koregd -k shutdown || true
korcfgd -k shutdown || true
