#!/usr/bin/env bash
# Latency of a server scan command through the scan broker, from the host's
# new-command callback to wardend's op-10 reply (sbcmd_bench, p50 and p99),
# with the forwarder's pass interval scaled from 5 s to 100 ms
# (KOR_TIME_SCALE=50). Goal: p99 at most one pass interval plus 20 ms.
# No outside peer takes part: the documented pass sets the pace, so the
# latency is the wait for the next pass plus the command's own work.
#
#   bench/sbcmd_latency.sh [build-dir] [SAMPLES]      (default 200 samples)
#
# The product (korcfgd with scripts/product.settings, koregd, wardend with a
# mkdefs --eicar set) runs inside the test sandbox (build/bin/korsandbox);
# each command scans one directory of 300 small clean files.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
samples=${2:-200}
bin=$(cd "$build/bin" && pwd)
plugin=$(cd "$build/lib/plugins" && pwd)/ScanBroker.plg
for tool in sbcmd_bench korsandbox korcfgd korcfgpop korcfg koregd koregctl wardend mkdefs; do
  [ -x "$bin/$tool" ] || { echo "sbcmd_latency: build $tool first" >&2; exit 1; }
done
[ -f "$plugin" ] || { echo "sbcmd_latency: build libScanBroker first" >&2; exit 1; }
if [ -z "${KOR_IN_BENCH_SANDBOX:-}" ]; then
  exec env KOR_IN_BENCH_SANDBOX=1 "$bin/korsandbox" -- "$0" "$build" "$samples"
fi
export PATH="$bin:$PATH"
here=$(pwd)
source "$here/bench/productsandbox.sh"
home=/var/log/vel
veldir=/opt/Korvalis/korvalis_antivirus
scandir=/var/tmp/sbcmd-scan

mkdir -p "$home/Logs" "$veldir" "$scandir"
# A system logger, as every server has: without /dev/log each of wardend's
# syslog lines (one per scanned file) goes to the console, which on a serial
# console costs milliseconds a line and holds the daemon's threads back.
rm -f /dev/log
python3 -c '
import os, socket
sink = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
sink.bind("/dev/log")
os.chmod("/dev/log", 0o666)
while True:
    sink.recv(65536)
' &
syslog_sink=$!
wait_for 'test -S /dev/log'
seed_product_with_eicar_defs
# The plug-in's daemon check runs the program found in "VEL Directory".
install -m 0755 "$bin/wardend" "$veldir/wardend"
for i in $(seq 1 300); do printf 'clean file %d\n' "$i" > "$scandir/f$i"; done

key='Korvalis Bexguard\AV\LocalScans\Default CustomScan Options'
korcfg add -k "$key" -v ScanAllDrives -d 0 -t reg_dword >/dev/null
korcfg add -k "$key" -v FirstAction -d 4 -t reg_dword >/dev/null
korcfg add -k "$key" -v SecondAction -d 4 -t reg_dword >/dev/null
korcfg add -k "$key\\Directories" -v "$scandir" -d 1 -t reg_dword >/dev/null

koregd -- --watch /opt/protected
(cd "$veldir" && KOR_TIME_SCALE=50 wardend english)
wait_for 'koregctl state | grep -q "^waiting readers: 10$"'

KOR_TIME_SCALE=50 sbcmd_bench --plugin "$plugin" --samples "$samples" --benchmark_counters_tabular=true

kill "$syslog_sink" 2>/dev/null || true
koregd -k shutdown >/dev/null 2>&1 || true
korcfgd -k shutdown >/dev/null 2>&1 || true
