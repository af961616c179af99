#!/usr/bin/env bash
# A scan asked of the running daemon, client to client: `trayctl scan DIR
# --wait` against wardend beside `clamdscan DIR` against clamd, on the same
# trees, both daemons with a database of one signature (the EICAR test
# string) and both pinned to the same CPUs. For each tree and run it prints
# the clients' wall time, each daemon's CPU time (user + system, read from
# /proc before and after) and the ratios; korcfgd's CPU is shown beside
# wardend's, since the daemon's settings reads cost it too.
#
#   bench/trayscan_vs_clamdscan.sh [build-dir]
#       (RUNS=2: runs of each tree in a row; PIN=2,3: the CPUs both
#        daemons and both clients are pinned to, "" for none;
#        FILES=20000: files of the random and text trees; REAL=0 leaves
#        the real tree out; UNCACHED=0 leaves out the random tree against
#        clamd with "DisableCache yes"; TEXT=0 leaves the text tree out;
#        PER_DIR=N puts the random tree's files N a directory, 0 (the
#        default) all in one; TREES=/var/tmp/trees: where the trees are
#        made, an overlay on the sandbox's tmpfs: a directory of /tmp puts
#        them on the host's own file system; KEEP=1 keeps the random tree
#        there and a later run with the same FILES and PER_DIR reuses it;
#        UNCACHED_WARMUP=0 leaves out the untimed scan before the
#        "DisableCache yes" rows, after which both sides start from the
#        page cache alone)
#
# Trees: FILES files of 4 KiB of random bytes, FILES small text files, and
# an empty directory, each scanned once untimed before the runs; then the
# machine's own mixed files (a copy of /usr/share/doc and of the Python
# library: text, compressed changelogs, sources, byte code) against clamd
# as it runs by default, whose cache of clean files answers every file of
# the untimed round again, and against clamd with "DisableCache yes",
# which reads each file as wardend does (wardend's own cache is the
# on-access one; an on-demand scan reads every file). clamdscan sends clamd its default request (CONTSCAN:
# one walk, as trayctl's scan is one); clamd runs with MaxThreads 2.
# The product runs inside the test sandbox (build/bin/korsandbox). clamd and
# clamdscan come from Debian's clamav-daemon and clamdscan packages; when
# either is missing only the product's side is measured.
set -euo pipefail
cd "$(dirname "$0")/.."
here=$(pwd)
source "$here/bench/productsandbox.sh"
enter_korsandbox "$0" "${1:-build}"
now() { date +%s.%N; }
home=/var/log/vel
runs=${RUNS:-2}
files=${FILES:-20000}
pin=${PIN-2,3}
pinned() { if [ -n "$pin" ]; then taskset -c "$pin" "$@"; else "$@"; fi; }

# CPU time (user + system, in seconds) of a process and of its threads,
# those that ended included.
cpu() { sed 's/.*) //' "/proc/$1/stat" | awk -v hz="$(getconf CLK_TCK)" '{ print ($12 + $13) / hz }'; }

mkdir -p "$home" /opt/Korvalis/korvalis_antivirus
seed_product_with_eicar_defs
# Custom scans leave what they find alone.
defaults='Korvalis Bexguard\AV\LocalScans\CustomTaskDefaults'
korcfg add -k "$defaults" -v FirstAction -d 4 -t reg_dword >/dev/null
korcfg add -k "$defaults" -v SecondAction -d 4 -t reg_dword >/dev/null
koregd -- --watch /opt/protected
(cd /opt/Korvalis/korvalis_antivirus && pinned wardend english)
wait_for 'koregctl state | grep -q "^waiting readers: 10$"'
ward_pid=$(pgrep -o -x wardend)
cfg_pid=$(pgrep -o -x korcfgd)

have_clam=0
if command -v clamd >/dev/null && command -v clamdscan >/dev/null; then
  have_clam=1
  clam=/var/tmp/clam
  mkdir -p "$clam/db" "$clam/tmp"
  half1='X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR'
  half2='-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
  echo "Bench.Eicar:0:*:$(printf '%s%s' "$half1" "$half2" | od -An -v -tx1 | tr -d ' \n')" > "$clam/db/bench.ndb"
  cat > "$clam/clamd.conf" <<CONF
Foreground yes
User root
LocalSocket $clam/clamd.sock
PidFile $clam/clamd.pid
LogFile $clam/clamd.log
DatabaseDirectory $clam/db
TemporaryDirectory $clam/tmp
Bytecode no
MaxThreads 2
CONF
  # Started directly (taskset execs clamd): $! is clamd itself.
  ${pin:+taskset -c "$pin"} clamd -c "$clam/clamd.conf" >"$clam/clamd.out" 2>&1 &
  clam_pid=$!
  wait_for '[ -S "$clam/clamd.sock" ]' || { echo "clamd did not start: $(tail -3 "$clam/clamd.out")"; have_clam=0; }
else
  echo "clamd or clamdscan missing (packages clamav-daemon, clamdscan): wardend only"
fi

trees=${TREES:-/var/tmp/trees}
per_dir=${PER_DIR:-0}
random_tree=$trees/random-$files-$per_dir
mkdir -p "$trees/text" "$trees/empty"
cleanup_trees() {
  rm -rf "$trees/text" "$trees/empty" "$trees/real"
  [ "${KEEP:-0}" = 1 ] || rm -rf "$random_tree" "$random_tree.complete"
}
trap cleanup_trees EXIT
# The random tree is made once: a million files take minutes to write.
if [ ! -f "$random_tree.complete" ]; then
  rm -rf "$random_tree"
  mkdir -p "$random_tree"
  if [ "$per_dir" -gt 0 ]; then
    dirs=$(((files + per_dir - 1) / per_dir))
    width=${#dirs}
    for ((d = 0; d < dirs; d++)); do
      n=$((files - d * per_dir < per_dir ? files - d * per_dir : per_dir))
      sub=$(printf '%s/d%0*d' "$random_tree" "$width" "$d")
      mkdir "$sub"
      head -c $((n * 4096)) /dev/urandom | (cd "$sub" && split -a ${#per_dir} -d -b 4096 - f)
    done
  else
    head -c $((files * 4096)) /dev/urandom | (cd "$random_tree" && split -a 7 -d -b 4096 - f)
  fi
  touch "$random_tree.complete"
fi
if [ "${TEXT:-1}" = 1 ]; then
  # Text of a few hundred bytes a file: lines of base64.
  head -c $((files * 300)) /dev/urandom | base64 | (cd "$trees/text" && split -a 7 -d -l 5 --additional-suffix=.txt - t)
fi

# One measured run: wall time of the client, CPU of the daemons.
# Prints "wall cpu [cpu2]".
measure() {  # daemon-pid second-pid-or-"" command...
  local pid=$1 second=$2 t0 t1 c0 c1 s0=0 s1=0
  shift 2
  c0=$(cpu "$pid"); [ -n "$second" ] && s0=$(cpu "$second")
  t0=$(now)
  "$@" >/var/tmp/client.out 2>&1 || true
  t1=$(now)
  c1=$(cpu "$pid"); [ -n "$second" ] && s1=$(cpu "$second")
  awk -v a="$t0" -v b="$t1" -v c0="$c0" -v c1="$c1" -v s0="$s0" -v s1="$s1" \
    'BEGIN { printf "%.3f %.2f %.2f\n", b - a, c1 - c0, s1 - s0 }'
}

printf '%-16s %3s | %9s %9s %9s %8s | %9s %9s %8s | %6s %6s\n' tree run "tray wall" "wardend" "korcfgd" "µs/file" \
  "clamd wall" "clamd" "µs/file" "wall x" "cpu x"
row() {  # name directory run
  local name=$1 dir=$2 run=$3 n tw tc kc cw=- cc=- wf cf scanned
  # Both sides read from the page cache: one walk reads every file first.
  n=$(find "$dir" -type f | wc -l)
  find "$dir" -type f -print0 | xargs -0 -r cat >/dev/null 2>&1 || true
  read -r tw tc kc < <(measure "$ward_pid" "$cfg_pid" pinned trayctl scan "$dir" --wait)
  # The members of containers (the real tree's compressed files) count too.
  scanned=$(sed -n 's/^Scanned files: //p' /var/tmp/client.out)
  [ "${scanned:-0}" -ge "$n" ] || { echo "trayctl did not scan $n files:"; cat /var/tmp/client.out; }
  if [ "$have_clam" = 1 ]; then
    read -r cw cc _ < <(measure "$clam_pid" "" pinned clamdscan -c "$clam/clamd.conf" --no-summary "$dir")
    grep -q "FOUND\|ERROR" /var/tmp/client.out && { echo "clamdscan:"; head -3 /var/tmp/client.out; }
  fi
  awk -v name="$name" -v run="$run" -v n="$n" -v tw="$tw" -v tc="$tc" -v kc="$kc" -v cw="$cw" -v cc="$cc" 'BEGIN {
    per = n ? sprintf("%8.1f", tc * 1e6 / n) : sprintf("%8s", "-")
    printf "%-16s %3s | %8.3fs %8.2fs %8.2fs %s |", name, run, tw, tc, kc, per
    if (cw == "-") { printf " %9s %9s %8s | %6s %6s\n", "-", "-", "-", "-", "-"; exit }
    cper = n ? sprintf("%8.1f", cc * 1e6 / n) : sprintf("%8s", "-")
    cpux = tc + kc > 0 ? sprintf("%6.2f", cc / (tc + kc)) : sprintf("%6s", "-")
    printf " %8.3fs %8.2fs %s | %6.2f %s\n", cw, cc, cper, cw / tw, cpux }'
}

# One untimed round first: the first scans after the daemons start fault
# in their engines' and caches' memory, which no later scan pays again.
text=${TEXT:-1}
row warm-up "$random_tree" 0 >/dev/null
[ "$text" = 1 ] && row warm-up "$trees/text" 0 >/dev/null
row warm-up "$trees/empty" 0 >/dev/null
for run in $(seq "$runs"); do
  row "$files x 4 KiB" "$random_tree" "$run"
  [ "$text" = 1 ] && row "$(find "$trees/text" -type f | wc -l) text files" "$trees/text" "$run"
  row "empty tree" "$trees/empty" "$run"
done

clam_uncached=0
# clamd started again with "DisableCache yes", beside the one with its cache.
restart_clamd_uncached() {
  [ "$have_clam" = 1 ] && [ "$clam_uncached" = 0 ] || return 0
  clam_uncached=1
  kill "$clam_pid" 2>/dev/null || true
  wait "$clam_pid" 2>/dev/null || true
  rm -f "$clam/clamd.sock"
  { cat "$clam/clamd.conf"; echo "DisableCache yes"; } >"$clam/nocache.conf"
  ${pin:+taskset -c "$pin"} clamd -c "$clam/nocache.conf" >"$clam/clamd.out" 2>&1 &
  clam_pid=$!
  wait_for '[ -S "$clam/clamd.sock" ]' || { echo "clamd did not start: $(tail -3 "$clam/clamd.out")"; have_clam=0; }
}

if [ "${REAL:-1}" = 1 ] && [ -d /usr/share/doc ]; then
  real=$trees/real
  mkdir -p "$real"
  cp -r /usr/share/doc "$real/doc"
  cp -r "$(python3 -c 'import sysconfig; print(sysconfig.get_paths()["stdlib"])')" "$real/python"
  # Regular files only: both clients count those.
  find "$real" ! -type f ! -type d -delete
  count=$(find "$real" -type f | wc -l)
  row warm-up "$real" 0 >/dev/null
  for run in $(seq "$runs"); do row "real, clamd cache" "$real" "$run"; done
  if [ "$have_clam" = 1 ]; then
    restart_clamd_uncached
    row warm-up "$real" 0 >/dev/null
    for run in $(seq "$runs"); do row "real, no cache" "$real" "$run"; done
  fi
  echo "(real: $count files of /usr/share/doc and the Python library;" \
    "\"clamd cache\": clamd's clean-file cache answers for files it saw, \"no cache\": DisableCache yes)"
fi
# The small files against clamd reading each file as wardend does
# (UNCACHED=0 leaves these rows out).
if [ "${UNCACHED:-1}" = 1 ] && [ "$have_clam" = 1 ]; then
  restart_clamd_uncached
  [ "${UNCACHED_WARMUP:-1}" = 1 ] && row warm-up "$random_tree" 0 >/dev/null
  for run in $(seq "$runs"); do
    row "$files x 4K, no cache" "$random_tree" "$run"
    row "empty, no cache" "$trees/empty" "$run"
  done
fi

echo "(wall x: clamdscan's wall time / trayctl's, cpu x: clamd's CPU / wardend's and korcfgd's; above 1 wardend is ahead;" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg), $(nproc --all) CPUs, pinned to ${pin:-none})"

[ "$have_clam" = 1 ] && kill "$clam_pid" 2>/dev/null || true
pkill -TERM -x wardend || true
wait_for '! pgrep -x wardend >/dev/null' || true
koregd -k shutdown || true
korcfgd -k shutdown || true
