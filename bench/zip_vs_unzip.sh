#!/usr/bin/env bash
# ZIP extraction through the engine beside unzip and bsdtar, one run:
#  - MB/s per method for one large member (stored, deflate, bzip2, LZMA,
#    deflate64, imploded, PPMd) with `dectool extract` (the sink reads and
#    writes each member once) beside `unzip -p`, `bsdtar -xOf` and, for
#    PPMd, `7zz e -so`, where the peer reads the method; ratio to the
#    faster peer (goal: at least 1.0x);
#  - members/s for 10,000 members of 4 KiB;
#  - deleting one member of a 10,000-member archive with `dectool rebuild`
#    beside `zip -d` on a copy;
#  - peak RSS and time per bomb (1 GiB of zeros, 16-way zips nested 5
#    deep, 200 entries on one 20 MB kernel; goal: under 64 MiB RSS) and
#    for PPMd (goal: within the model size plus 16 MiB).
#
#   bench/zip_vs_unzip.sh [build-dir] [member-MB]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mb=${2:-200}
dectool="$build/bin/dectool"
mkzip=decomposer/engines/zip/tests/mkzip.py
cfg=decomposer/dec3.cfg
[ -x "$dectool" ] || { echo "zip_vs_unzip: build dectool first" >&2; exit 1; }
for tool in zip unzip bsdtar 7zz python3; do
  command -v $tool >/dev/null || { echo "zip_vs_unzip: $tool is missing (scripts/install.sh)" >&2; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Text-like data that every method compresses some, not all.
python3 - "$work/data.bin" "$mb" <<'PY'
import random, sys
random.seed(7)
words = [bytes(random.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(random.randint(2, 9))) for _ in range(5000)]
target = int(sys.argv[2]) << 20
with open(sys.argv[1], "wb") as f:
    n = 0
    while n < target:
        line = b" ".join(random.choices(words, k=12)) + b"\n" + random.randbytes(8)
        f.write(line)
        n += len(line)
PY
truncate -s "${mb}M" "$work/data.bin"
bytes=$(stat -c %s "$work/data.bin")

# Seconds and peak RSS (KB) of one command.
run() {
  local out=$work/time
  /usr/bin/time -q -f "%e %M" -o "$out" bash -c "$1" >/dev/null 2>&1 || true
  cat "$out"
}
rate() { python3 -c "import sys; s=float(sys.argv[1] or 0); print('%.1f' % (int(sys.argv[2]) / 1e6 / s) if s > 0 else '-')" "$1" "${2:-$bytes}"; }
ratio() { python3 -c "import sys; d=float(sys.argv[1] or 0); p=[float(x) for x in sys.argv[2:] if x not in ('', '-')]; print('%.2fx' % (min(p) / d) if d > 0 and p else '-')" "$@"; }

(cd "$work" && zip -q -0 stored.zip data.bin && zip -q -6 deflate.zip data.bin && zip -q -Z bzip2 bzip2.zip data.bin)
python3 -c "import sys, zipfile; zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_LZMA).write(sys.argv[2], 'data.bin')" \
  "$work/lzma.zip" "$work/data.bin"
(cd "$work" && 7zz a -bd -tzip -mm=Deflate64 deflate64.zip data.bin >/dev/null && 7zz a -bd -tzip -mm=PPMd ppmd.zip data.bin >/dev/null)
# No Debian tool implodes: our test encoder (fixed trees, in Python) takes
# a slice of at most 20 MB.
head -c $((mb < 20 ? mb << 20 : 20 << 20)) "$work/data.bin" > "$work/implode.bin"
python3 "$mkzip" implode "$work/implode.zip" 6 "data.bin=$work/implode.bin"
methods="stored deflate bzip2 lzma deflate64 ppmd implode"

printf "%-10s %12s %12s %12s %12s %9s %10s\n" method "engine MB/s" "unzip MB/s" "bsdtar MB/s" "7zz MB/s" ratio "peak RSS"
for m in $methods; do
  z=$work/$m.zip
  src=$work/data.bin
  [ "$m" = implode ] && src=$work/implode.bin
  n=$(stat -c %s "$src")
  read -r dsec drss < <(run "rm -rf $work/o; '$dectool' extract --cfg $cfg --opt 1030=0 --max-extract 100000000000 -o $work/o '$z'")
  # A method the engine does not read in full gets no rate.
  cmp -s "$work/o/data.bin" "$src" || dsec=""
  rm -rf "$work/o"
  usec=""; bsec=""; ssec=""
  # Each peer only where it reads the method in full.
  if unzip -tqq "$z" >/dev/null 2>&1; then read -r usec _ < <(run "unzip -p '$z' > /dev/null"); fi
  if bsdtar -xOf "$z" 2>/dev/null | cmp -s - "$src"; then read -r bsec _ < <(run "bsdtar -xOf '$z' > /dev/null"); fi
  if [ "$m" = ppmd ]; then read -r ssec _ < <(run "7zz e -so '$z' > /dev/null"); fi
  printf "%-10s %12s %12s %12s %12s %9s %7s KB\n" "$m" "$(rate "$dsec" "$n")" "$(rate "$usec" "$n")" \
    "$(rate "$bsec" "$n")" "$(rate "$ssec" "$n")" "$(ratio "$dsec" "$usec" "$bsec" "$ssec")" "$drss"
done

# Many small members.
python3 - "$work/many.zip" <<'PY'
import os, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", compression=zipfile.ZIP_DEFLATED) as z:
    for i in range(10000):
        z.writestr("m/%05d.bin" % i, os.urandom(1024) * 4)
PY
read -r dsec drss < <(run "rm -rf $work/o; '$dectool' extract --cfg $cfg --opt 1030=0 --max-members 0 -o $work/o '$work/many.zip'")
rm -rf "$work/o"
read -r usec _ < <(run "unzip -p '$work/many.zip' > /dev/null")
read -r bsec _ < <(run "bsdtar -xOf '$work/many.zip' > /dev/null")
members() { python3 -c "import sys; s=float(sys.argv[1] or 0); print('%.0f' % (10000 / s) if s > 0 else '-')" "$1"; }
printf "\n%-22s %12s %12s %12s %9s %10s\n" "10,000 x 4 KiB" "engine m/s" "unzip m/s" "bsdtar m/s" ratio "peak RSS"
printf "%-22s %12s %12s %12s %9s %7s KB\n" members "$(members "$dsec")" "$(members "$usec")" "$(members "$bsec")" \
  "$(ratio "$dsec" "$usec" "$bsec")" "$drss"

# Deleting one member of the 10,000.
if "$dectool" rebuild --cfg "$cfg" --delete m/05000.bin -o "$work/rebuilt.zip" "$work/many.zip" >/dev/null 2>&1; then
  read -r dsec drss < <(run "rm -f $work/rebuilt.zip; '$dectool' rebuild --cfg $cfg --delete m/05000.bin -o $work/rebuilt.zip '$work/many.zip'")
  read -r zsec _ < <(run "cp '$work/many.zip' $work/copy.zip && zip -q -d $work/copy.zip m/05000.bin")
  printf "%-22s %9.3f s %9.3f s %12s %9s %7s KB\n" "delete one (zip -d)" "$dsec" "$zsec" - "$(ratio "$dsec" "$zsec")" "$drss"
else
  printf "%-22s %12s\n" "delete one" "(rebuild not available)"
fi

# Bombs: time and peak RSS through the engine's limits.
python3 "$mkzip" zeros "$work/zeros.zip" $((1 << 30))
python3 "$mkzip" overlap "$work/overlap.zip" 200 20000000
python3 "$mkzip" nested "$work/nested.zip" 16 5 payload
printf "\n%-22s %10s %10s\n" bomb seconds "peak RSS"
for b in zeros overlap nested; do
  read -r sec rss < <(run "'$dectool' walk --cfg $cfg --max-depth 3 '$work/$b.zip'")
  printf "%-22s %10s %7s KB\n" "$b" "$sec" "$rss"
done
