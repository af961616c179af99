#!/usr/bin/env bash
# The archive engines beside the programs that read the same files, in one
# run on the same files: the decomposer against `bzip2 -dc` (bzip2),
# `cabextract -p` (MSZIP cabinet), `tar -xOf` and `bsdtar -xOf` (10,000
# members of 4 KiB; one member of BIG_MB, default 1024 MiB), `msexpand`
# (SZDD), `7zz e -so` (ARJ, method 1) and `7zz x -so` and `bsdtar -xOf` (7z:
# LZMA2, PPMd, BCJ2 with LZMA). Prints MB/s (per CPU second, user + system)
# and peak RSS of each side and the ratio (ours / theirs in speed). Goal: at
# least 1.0x. Peers that write the members to a pipe into /dev/null face
# `dectool walk`, which decomposes every member as a scan does (into a
# memory file, or a temporary file past the memory budget, each identified
# and looked into) and stores nothing; the "(files)" rows face
# `dectool extract`, which also writes every member as a file below -o, with
# the peer writing the members as files too.
#
#   bench/archives_vs_peers.sh [build-dir]      (BIG_MB=1024, REPS=3 by default)
#
# ROWS=REGEX runs only the rows whose "file peer" matches (grep -E), e.g.
# ROWS='many.tar|cab'.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
dectool="$build/bin/dectool"
[ -x "$dectool" ] || { echo "archives_vs_peers: build dectool first" >&2; exit 1; }
big=${BIG_MB:-1024}
work=$(mktemp -d /dev/shm/kor-archives-XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$work"' EXIT
cfg=decomposer/dec3.cfg

# The data: text-like and incompressible halves.
mkdir -p "$work/src/many"
{ seq 1 3000000; head -c 40000000 /dev/urandom; } > "$work/src/data.bin"
python3 -c "
import sys
block = open(sys.argv[1], 'rb').read(4096)
for i in range(1, 10001):
    open('%s/f%d' % (sys.argv[2], i), 'wb').write(block)" "$work/src/data.bin" "$work/src/many"
head -c $((big * 1048576)) /dev/zero | tr '\0' 'a' > "$work/src/big.bin"
(cd "$work/src" && bzip2 -k -c data.bin > ../data.bz2 && tar -cf ../many.tar many && tar -cf ../big.tar big.bin &&
  gcab -c -z ../data.cab data.bin && cp data.bin data.exe && mscompress data.exe && mv data.exe_ ../data.ex_ &&
  arj a -m1 -y ../data.arj data.bin >/dev/null && 7zz a -bd -m0=LZMA2 ../lzma2.7z data.bin >/dev/null &&
  7zz a -bd -m0=PPMd ../ppmd.7z data.bin >/dev/null &&
  7zz a -bd -m0=BCJ2 -m1=LZMA -m2=LZMA -m3=LZMA -mb0s0:1 -mb0s1:2 -mb0s2:3 ../bcj2.7z data.bin >/dev/null)

# Seconds of CPU (user + system, to the microsecond: the machine may be
# shared, wall time is not comparable) and peak RSS (KB) of one command. The
# command is started by posix_spawn under GNU time, which gives the peak RSS;
# the CPU time comes from wait4 (GNU time prints it to the hundredth only, a
# tenth of the shorter rows). A child forked from Python would first touch
# its copy of the interpreter's pages, and those faults would count as the
# command's own time.
run() {
  python3 - "$1" "$work/rss" <<'TIMED'
import os, sys
quiet = [(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0), (os.POSIX_SPAWN_DUP2, 1, 2)]
argv = ["time", "-q", "-f", "%M", "-o", sys.argv[2], "bash", "-c", sys.argv[1]]
pid = os.posix_spawn("/usr/bin/time", argv, os.environ, file_actions=quiet)
_, _, ru = os.wait4(pid, 0)
print("%.6f %s" % (ru.ru_utime + ru.ru_stime, open(sys.argv[2]).read().split()[-1]))
TIMED
}
# Without the walk's budget: the large member (BIG_MB) is past its 400 MiB.
ours() {
  case $2 in
    *"(files)"*) echo "'$dectool' extract --cfg $cfg --opt 1030=0 --max-bytes 0 -o $work/o '$1'" ;;
    *) echo "'$dectool' walk --cfg $cfg --opt 1030=0 --max-bytes 0 '$1'" ;;
  esac
}
# The outputs of the previous run are removed outside the timing.
clean() { rm -rf "$work/o" "$work/p"; mkdir "$work/p"; }

printf "%-12s %-18s %12s %12s %10s %10s %8s\n" file peer "ours MB/s" "peer MB/s" "ours RSS" "peer RSS" ratio
# REPS runs of each side, interleaved (ours, peer, ours, ...); the medians
# of CPU time and peak RSS are compared.
reps=${REPS:-3}
row() {
  local file=$1 peer=$2 cmd=$3 bytes=$4 i reps=${5:-$reps}
  if [ -n "${ROWS:-}" ] && ! grep -qE -- "$ROWS" <<<"$file $peer"; then return; fi
  : > "$work/ours.times"
  : > "$work/peer.times"
  for ((i = 0; i < reps; i++)); do
    clean
    run "$(ours "$work/$file" "$peer")" >> "$work/ours.times"
    clean
    run "$cmd" >> "$work/peer.times"
  done
  python3 - "$file" "$peer" "$bytes" "$work/ours.times" "$work/peer.times" <<'PY'
import statistics, sys
f, peer, b = sys.argv[1], sys.argv[2], int(sys.argv[3])
def med(path):
    rows = [l.split() for l in open(path) if l.strip()]
    return statistics.median(float(r[0]) for r in rows), int(statistics.median(int(r[1]) for r in rows))
(o, orss), (p, prss) = med(sys.argv[4]), med(sys.argv[5])
rate = lambda s: b / 1e6 / s if s > 0 else float("inf")
print("%-12s %-18s %12.1f %12.1f %7s KB %7s KB %7.2fx" % (f, peer, rate(o), rate(p), orss, prss, p / o if o > 0 else 0))
PY
}
size() { stat -c %s "$1"; }
row data.bz2 "bzip2 -dc" "bzip2 -dc < $work/data.bz2" "$(size "$work/src/data.bin")"
row data.cab "cabextract -p" "cabextract -p $work/data.cab" "$(size "$work/src/data.bin")"
row data.cab "cabextract (files)" "cabextract -q -d $work/p $work/data.cab" "$(size "$work/src/data.bin")"
row many.tar "tar -xOf" "tar -xOf $work/many.tar" $((10000 * 4096))
row many.tar "bsdtar -xOf" "bsdtar -xOf $work/many.tar" $((10000 * 4096))
row many.tar "tar -xf (files)" "tar -xf $work/many.tar -C $work/p" $((10000 * 4096))
row many.tar "bsdtar -xf (files)" "bsdtar -xf $work/many.tar -C $work/p" $((10000 * 4096))
row big.tar "tar -xOf" "tar -xOf $work/big.tar" "$(size "$work/src/big.bin")"
row big.tar "bsdtar -xOf" "bsdtar -xOf $work/big.tar" "$(size "$work/src/big.bin")"
row big.tar "tar -xf (files)" "tar -xf $work/big.tar -C $work/p" "$(size "$work/src/big.bin")"
# msexpand takes minutes on this file: one run each.
row data.ex_ "msexpand" "msexpand < $work/data.ex_" "$(size "$work/src/data.bin")" 1
row data.arj "7zz e -so" "7zz e -so $work/data.arj" "$(size "$work/src/data.bin")"
row data.arj "7zz e (files)" "7zz e -bd -y -o$work/p $work/data.arj" "$(size "$work/src/data.bin")"
for a in lzma2.7z ppmd.7z bcj2.7z; do
  row $a "7zz x -so" "7zz x -so $work/$a" "$(size "$work/src/data.bin")"
  row $a "bsdtar -xOf" "bsdtar -xOf $work/$a" "$(size "$work/src/data.bin")"
  row $a "7zz x (files)" "7zz x -bd -y -o$work/p $work/$a" "$(size "$work/src/data.bin")"
done
