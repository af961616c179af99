#!/usr/bin/env bash
# The system calls a scanned file costs: `trayctl scan --wait` of trees of
# FILES and 2 x FILES files of 4 KiB (random bytes) against wardend, traced
# by `strace -f -c`; the difference between the two scans, divided by
# FILES, cancels what a scan costs whatever its size (the request, the
# settings, the end record). It prints the calls a file by name, then the
# total, and the wardend CPU a file of the untraced scan of 2 x FILES.
#
#   bench/scan_syscalls.sh [build-dir]
#       (FILES=1000; PIN=2,3: the CPUs wardend is pinned to, "" for none;
#        ZIP=0: the scans look inside no container, "ZipFile" 0)
set -euo pipefail
cd "$(dirname "$0")/.."
here=$(pwd)
source "$here/bench/productsandbox.sh"
enter_korsandbox "$0" "${1:-build}"
home=/var/log/vel
files=${FILES:-1000}
pin=${PIN-2,3}
pinned() { if [ -n "$pin" ]; then taskset -c "$pin" "$@"; else "$@"; fi; }
cpu() { sed 's/.*) //' "/proc/$1/stat" | awk -v hz="$(getconf CLK_TCK)" '{ print ($12 + $13) / hz }'; }
command -v strace >/dev/null || { echo "strace is missing (Debian package strace)"; exit 1; }

mkdir -p "$home" /opt/Korvalis/korvalis_antivirus
seed_product_with_eicar_defs
defaults='Korvalis Bexguard\AV\LocalScans\CustomTaskDefaults'
korcfg add -k "$defaults" -v ZipFile -d "${ZIP:-1}" -t reg_dword >/dev/null
koregd -- --watch /opt/protected
(cd /opt/Korvalis/korvalis_antivirus && pinned wardend english)
wait_for 'koregctl state | grep -q "^waiting readers: 10$"'
ward_pid=$(pgrep -o -x wardend)

for n in "$files" $((files * 2)); do
  mkdir -p "/var/tmp/calls/$n"
  head -c $((n * 4096)) /dev/urandom | (cd "/var/tmp/calls/$n" && split -a 6 -d -b 4096 - f)
  trayctl scan "/var/tmp/calls/$n" --wait >/dev/null 2>&1 || true
done

# One traced scan of the tree of $1 files: "name count" lines, then "total N".
traced() {
  local out=/var/tmp/calls/strace.$1
  strace -f -c -U name,calls -o "$out" -p "$ward_pid" 2>/dev/null &
  local tracer=$!
  # strace says nothing once it has attached: wardend's main thread shows its tracer.
  wait_for 'grep -q "^TracerPid:[[:space:]]*[1-9]" /proc/'"$ward_pid"'/status'
  sleep 0.5
  trayctl scan "/var/tmp/calls/$1" --wait >/dev/null 2>&1 || true
  kill -INT "$tracer"
  wait "$tracer" 2>/dev/null || true
  awk 'NF == 2 && $2 ~ /^[0-9]+$/ { print $1, $2 }' "$out"
}

traced "$files" >/var/tmp/calls/small
traced $((files * 2)) >/var/tmp/calls/large
echo "system calls a file (scan of $((files * 2)) files less the scan of $files, / $files):"
awk -v n="$files" 'NR == FNR { small[$1] = $2; next } { large[$1] = $2 }
  END {
    for (name in large) if (name != "total") {
      d = (large[name] - small[name]) / n
      if (d >= 0.05) printf "  %-20s %6.2f\n", name, d
    }
    printf "  %-20s %6.2f\n", "total", (large["total"] - small["total"]) / n
  }' /var/tmp/calls/small /var/tmp/calls/large | sort -k2 -n -r
c0=$(cpu "$ward_pid")
pinned trayctl scan "/var/tmp/calls/$((files * 2))" --wait >/dev/null 2>&1 || true
c1=$(cpu "$ward_pid")
awk -v a="$c0" -v b="$c1" -v n=$((files * 2)) 'BEGIN { printf "wardend CPU, untraced: %.1f µs a file\n", (b - a) * 1e6 / n }'

pkill -TERM -x wardend || true
wait_for '! pgrep -x wardend >/dev/null' || true
koregd -k shutdown || true
korcfgd -k shutdown || true
