#!/usr/bin/env bash
# A definitions update on the whole road, timed from `veltfwrap` to the
# first open that the new set denies: orbd's update plug-in runs vel, whose
# session (the update engine stand-in's) fetches the package from a loopback
# mgmtsrv --http and drives the definitions callback, which installs the set
# through the definitions utilities (and libmendkit, libKorDltCl for a
# patch); wardend then checks the new set and brings the engine up on it.
# Two kinds: a full set of SIGS signatures (default 100,000), and a
# micro-definitions patch (mdwrite --engine xdelta, direct deltas) that
# changes 1 % of them. Beside them: `xdelta3 -d -s` of the same delta plus
# a signature check of the new set (`openssl cms -verify` of its guard file,
# `sha256sum` of its files); for the full set, its files fetched from the
# same server with `curl` plus the signature check.
# Each kind runs RUNS times (default 3), each with a newer set; medians are
# printed. The time to the denied open includes the scanning engine bringing
# the new set up (its signatures compiled for matching), which is timed apart
# (`drotool info` of the set: the engine's load in a process of its own);
# the update's own work is the rest, and its ratio to the peer's is printed.
# Goal: the update's own work within 2x of the delta apply plus a signature
# check.
#
#   bench/update_vs_xdelta3.sh [build-dir]      (SIGS=N, RUNS=N)
#
# The product runs inside the test sandbox (build/bin/korsandbox).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bin=$(cd "$build/bin" && pwd)
lib=$(cd "$build/lib" && pwd)
for tool in korsandbox korcfgd korcfgpop koregd koregctl wardend orbd veltfwrap vel mkdefs dutool mdwrite tfxctl mgmtsrv drotool; do
  [ -x "$bin/$tool" ] || { echo "update_vs_xdelta3: build $tool first" >&2; exit 1; }
done
[ -f "$lib/plugins/TfMan.plg" ] || { echo "update_vs_xdelta3: build TfMan first" >&2; exit 1; }
for tool in xdelta3 openssl python3 sha256sum; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install.sh installs it)" >&2; exit 1; }
done
if [ -z "${KOR_IN_BENCH_SANDBOX:-}" ]; then
  exec env KOR_IN_BENCH_SANDBOX=1 "$bin/korsandbox" -- "$0" "$build"
fi
export PATH="$bin:$PATH"
here=$(pwd)
source "$here/bench/productsandbox.sh"
sigs=${SIGS:-100000}
runs=${RUNS:-3}
base=/opt/korvalis
tidefetch=$base/Tidefetch
product=$base/korvalis_antivirus
watched=/opt/protected
work=$(mktemp -d /var/tmp/kor-update-bench-XXXXXX)
trust="$bin/../trust"

# The product: settings, korcfgd, the libraries of the update road, vel
# where wardend and the update plug-in start it, the plug-in itself.
mkdir -p /etc/korvalis/bex /var/tmp "$watched" /var/log/vel/Logs "$tidefetch" "$product/plugins" \
  /opt/Korvalis/lib /opt/Korvalis/korvalis_antivirus
chmod 0700 "$tidefetch"
install -m 0600 "$here/decomposer/dec3.cfg" /etc/korvalis/bex/dec3.cfg
korcfgpop "$here/scripts/product.settings" >/dev/null 2>&1 || true
korcfgd
getent group avdefs >/dev/null || groupadd -r avdefs
printf '[Korvalis Shared]\nBaseDir=%s\n' "$base" > /etc/Korvalis.conf
printf '[Korvalis Shared]\nBaseDir=%s\n' "$base" > /etc/korvalis/defutils.conf
for l in libfoundry.so libtfx.so libpivexcallback.so libmendkit.so libKorDltCl.so; do
  install -m 0755 "$lib/$l" /opt/Korvalis/lib/$l
done
for d in "$product" /opt/Korvalis/korvalis_antivirus; do install -m 0755 "$bin/vel" "$d/vel"; done
install -m 0755 "$lib/plugins/TfMan.plg" "$product/plugins/TfMan.plg"

# Signature lists: SIGS random byte patterns; each micro step replaces 1 %.
python3 - "$work" "$sigs" "$runs" <<'PY'
import os, random, sys
work, sigs, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
random.seed(7)
pattern = lambda: os.urandom(24).hex()
base = [(1000 + i, pattern()) for i in range(sigs)]
def write(name, rows, markers):
    with open(f"{work}/{name}.list", "w") as f:
        for sid, hexa in rows:
            f.write(f"{sid} Bench.Sig.{sid} 1 - {hexa}\n")
        for n, text in enumerate(markers):
            f.write(f"{500 + n} Bench.Marker.{n} 1 - {text.encode().hex()}\n")
write("A", base, [])
for i in range(1, runs + 1):
    write(f"F{i}", base, [f"KORVALIS-UPDATE-BENCH-FULL-{i:04d}"])
rows = list(base)
markers = [f"KORVALIS-UPDATE-BENCH-FULL-{runs:04d}"]
for i in range(1, runs + 1):
    for at in random.sample(range(sigs), sigs // 100):
        rows[at] = (rows[at][0], pattern())
    markers.append(f"KORVALIS-UPDATE-BENCH-MICRO-{i:04d}")
    write(f"M{i}", rows, markers)
PY
defs() { mkdefs --eicar --list "$work/$1.list" --date "$2" --sign "$trust/signer.pem" "$trust/signer.key" "$work/$1" >/dev/null; }
defs A 20240201
dutool install -a "$work/A" >/dev/null
for i in $(seq "$runs"); do defs "F$i" "202402$((10 + i))"; done
for i in $(seq "$runs"); do defs "M$i" "202403$((10 + i))"; done

# The content server, the engine's first stored server.
mkdir -p "$work/srv/content"
mgmtsrv --http 127.0.0.1:0 --state "$work/srv" >"$work/mgmtsrv.log" 2>&1 &
wait_for "test -s $work/srv/port"
tfxctl add-server "$tidefetch" 127.0.0.1 "$(cat "$work/srv/port")" --path /content >/dev/null

koregd -- --watch "$watched"
(cd /opt/Korvalis/korvalis_antivirus && KOR_TIME_SCALE=20 wardend english)
wait_for 'koregctl state | grep -q "^waiting readers: 10$"'
orbd
wait_for 'orbd -k check >/dev/null 2>&1'

# Seconds from veltfwrap to the first denied open of a file holding $1.
timed_update() {
  local file="$watched/marker-$RANDOM"
  printf '%s\n' "$1" > "$file"
  cat "$file" >/dev/null
  local start end
  start=$(date +%s.%N)
  veltfwrap >/dev/null 2>&1 &
  for _ in $(seq 30000); do cat "$file" >/dev/null 2>&1 || break; sleep 0.005; done
  end=$(date +%s.%N)
  ! cat "$file" >/dev/null 2>&1 || { echo "the update did not arrive" >&2; exit 1; }
  wait
  echo "$end - $start" | bc -l
}
# Seconds of the signature check of a set: its guard file's signature and
# the digests of its files.
sigcheck() {
  local start end
  start=$(date +%s.%N)
  openssl cms -verify -binary -inform DER -in "$1/defs.sig" -content "$1/defs.grd" -CAfile "$trust/CA3.pem" \
    -purpose any -out /dev/null 2>/dev/null
  sha256sum "$1/virscan1.dat" "$1/catalog.dat" >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
# Seconds of the engine's load of a set.
engineload() {
  local start end
  start=$(date +%s.%N)
  drotool info "$1" >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
# Seconds to fetch a published full set's files with curl, then check it.
fetchcheck() {
  local start end f
  start=$(date +%s.%N)
  for f in "$1"/*; do
    curl -sf -o "$work/fetched" "http://127.0.0.1:$(cat "$work/srv/port")/content/virusdefs/$(basename "$1")/$(basename "$f")"
  done
  end=$(date +%s.%N)
  echo "$end - $start + $(sigcheck "$2")" | bc -l
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

full=() fullengine=() fullpeer=() micro=() microengine=() micropeer=()
for i in $(seq "$runs"); do
  tfxctl publish "$work/srv/content" full "$work/F$i" >/dev/null
  full+=("$(timed_update "KORVALIS-UPDATE-BENCH-FULL-$(printf %04d "$i")")")
  fullengine+=("$(engineload "$work/F$i")")
  fullpeer+=("$(fetchcheck "$work/srv/content/virusdefs/202402$((10 + i)).001.full" "$work/F$i")")
done
prev="$work/F$runs"
for i in $(seq "$runs"); do
  mdwrite --engine xdelta "$prev" "$work/M$i" "$work/P$i" >/dev/null
  tfxctl publish "$work/srv/content" micro "$prev" "$work/M$i" "$work/P$i" >/dev/null
  micro+=("$(timed_update "KORVALIS-UPDATE-BENCH-MICRO-$(printf %04d "$i")")")
  microengine+=("$(engineload "$work/M$i")")
  start=$(date +%s.%N)
  xdelta3 -d -f -s "$prev/virscan1.dat" "$work/P$i/virscan1.xd" "$work/applied.dat"
  end=$(date +%s.%N)
  cmp -s "$work/applied.dat" "$work/M$i/virscan1.dat" || { echo "xdelta3 -d: wrong output" >&2; exit 1; }
  micropeer+=("$(echo "$end - $start + $(sigcheck "$work/M$i")" | bc -l)")
  prev="$work/M$i"
done
grep -q "package micro" "$product/vel.log" || { echo "no micro-definitions package was used" >&2; exit 1; }

printf '%-32s %8s %9s %8s %8s %7s\n' update total_s engine_s own_s peer_s ratio
report() {
  local total engine peer
  total=$(printf '%s\n' "${!2}" | median)
  engine=$(printf '%s\n' "${!3}" | median)
  peer=$(printf '%s\n' "${!4}" | median)
  printf '%-32s %8.3f %9.3f %8.3f %8.3f %6.2fx\n' "$1" "$total" "$engine" "$(echo "$total - $engine" | bc -l)" "$peer" \
    "$(echo "($total - $engine) / $peer" | bc -l)"
}
report "full set, $sigs signatures" 'full[@]' 'fullengine[@]' 'fullpeer[@]'
report "micro-definitions, 1 % changed" 'micro[@]' 'microengine[@]' 'micropeer[@]'
printf 'set size: %s bytes (virscan1.dat); patch: %s bytes\n' "$(stat -c %s "$work/A/virscan1.dat")" \
  "$(stat -c %s "$work/P1/virscan1.xd")"

orbd -k shutdown >/dev/null 2>&1 || true
wardend -k shutdown >/dev/null 2>&1 || true
koregd -k shutdown >/dev/null 2>&1 || true
korcfgd -k shutdown >/dev/null 2>&1 || true
rm -rf "$work"
