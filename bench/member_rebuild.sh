#!/usr/bin/env bash
# A ZIP of about 106 MB holding 5,236 documents and one EICAR member, opened
# in the watched tree of the product as the demo starts it (real-time actions
# Clean then Quarantine, "ZipFile" on): wardend walks it, removes the test
# file and replaces the archive by its rebuild. Measured from wardend's own
# trace (its scan-status lines, GScanStatus): the rebuild step alone, from
# the end of the walk to the rebuilt archive in place, split into the ZIP
# engine's rebuild and the copy-back, with the container's backup (made in
# between, as "BackupToQuarantine" is on) shown apart; beside `zip -d` of
# the same member on a copy of the same archive (goal: the rebuild step
# within 2x of zip -d). Medians of ROUNDS runs (default 3), each on a fresh
# copy.
#
#   bench/member_rebuild.sh [build-dir]
#
# The product runs inside the test sandbox (build/bin/korsandbox), on a tmpfs.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
here=$(pwd)
source "$here/bench/productsandbox.sh"
enter_korsandbox "$0" "$build"
command -v zip >/dev/null || { echo "member_rebuild: zip is missing (scripts/install.sh)" >&2; exit 77; }
rounds=${ROUNDS:-3}
home=/var/log/vel
work=/var/tmp/member-rebuild
program=/opt/Korvalis/korvalis_antivirus
mkdir -p "$home" "$program" "$work"
mount -t tmpfs -o size=2g,mode=0755 tmpfs /opt/protected 2>/dev/null || mkdir -p /opt/protected
mount -t tmpfs -o size=2g,mode=0700 tmpfs "$work"

# 5,236 documents of about 20 KB that deflate hardly shrinks (office files
# are compressed already), and the test file.
python3 - "$work/docs" <<'PY'
import os, random, sys
random.seed(5236)
root = sys.argv[1]
os.makedirs(root)
for i in range(5236):
    with open(os.path.join(root, "doc%04d.docx" % i), "wb") as f:
        f.write(random.randbytes(20000 + random.randint(0, 500)))
PY
printf '%s%s\n' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR' '-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' > "$work/docs/eicar.com"
(cd "$work/docs" && zip -q -r "$work/docs.zip" .)
rm -rf "$work/docs"
bytes=$(stat -c %s "$work/docs.zip")

seed_product_with_eicar_defs
koregd -- --watch /opt/protected
(cd "$program" && wardend /debug=logging,GScanStatus english)
wait_for 'koregctl state | grep -q "^waiting readers: 10$"'

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
: > "$work/rebuilt"; : > "$work/backup"; : > "$work/copy"; : > "$work/zipd"
for round in $(seq "$rounds"); do
  cp "$work/docs.zip" "$work/peer.zip"
  t0=$(date +%s.%N)
  zip -q -d "$work/peer.zip" eicar.com
  t1=$(date +%s.%N)
  python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$t0" "$t1" >> "$work/zipd"

  cp "$work/docs.zip" "/opt/protected/docs$round.zip"
  lines=$(grep -c "Rebuilt container" "$program/qvdebug.log" 2>/dev/null || true)
  cat "/opt/protected/docs$round.zip" >/dev/null 2>&1 || true
  wait_for "[ \$(grep -c 'Rebuilt container' '$program/qvdebug.log') -gt ${lines:-0} ]"
  line=$(grep "Rebuilt container /opt/protected/docs$round.zip" "$program/qvdebug.log" | tail -1)
  case $line in *"copied back ("*) ;; *) echo "member_rebuild: not rebuilt: $line" >&2; exit 1 ;; esac
  sed -E 's/.*rebuilt ([0-9.]+) s after.*/\1/' <<< "$line" >> "$work/rebuilt"
  sed -E 's/.*backed up in ([0-9.]+) s.*/\1/' <<< "$line" >> "$work/backup"
  sed -E 's/.*copied back in ([0-9.]+) s.*/\1/' <<< "$line" >> "$work/copy"
  [ "$(unzip -Z1 "/opt/protected/docs$round.zip" | wc -l)" = 5236 ] || { echo "member_rebuild: wrong members" >&2; exit 1; }
  rm -f "/opt/protected/docs$round.zip"
done
rebuilt=$(median < "$work/rebuilt"); backup=$(median < "$work/backup")
copy=$(median < "$work/copy"); zipd=$(median < "$work/zipd")
python3 - "$bytes" "$rebuilt" "$copy" "$backup" "$zipd" <<'PY'
import sys
size, rebuilt, copy, backup, zipd = int(sys.argv[1]), *map(float, sys.argv[2:])
step = rebuilt + copy
print("archive: %.1f MB, 5,236 documents and one EICAR member" % (size / 1e6))
print("wardend rebuild step: %.3f s (engine rebuild %.3f s + copy-back %.3f s); backup of the archive %.3f s"
      % (step, rebuilt, copy, backup))
print("zip -d: %.3f s; rebuild step / zip -d: %.2fx (goal: within 2x)" % (zipd, step / zipd))
PY
wardend -k shutdown >/dev/null 2>&1 || true
koregd -k shutdown >/dev/null 2>&1 || true
korcfgd -k shutdown >/dev/null 2>&1 || true
