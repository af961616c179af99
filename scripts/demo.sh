#!/usr/bin/env bash
# Runs inside the sandbox (see scripts/run.sh): starts the product (the
# settings service korcfgd, the protection device service koregd watching a
# demo directory, and the scanning daemon wardend with a definitions set that
# detects the EICAR test file), shows on-access protection at work, and (on a
# terminal) leaves a shell in the sandbox to try it; leaving the shell stops
# everything.
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
export PATH="$bin:$PATH"
wait_for() { for _ in $(seq 300); do eval "$1" && return 0; sleep 0.1; done; return 1; }
demo=/opt/korvalis-demo
# The directories named in product.settings.
home=/var/log/vel
veldir=/opt/Korvalis/korvalis_antivirus
rtkey='Korvalis Bexguard\AV\Storages\FileSystem\RealTimeScan'

echo "== sandbox: private /etc, /var, /opt and /run; nothing here reaches the host"

echo "== seeding the settings database with korcfgpop, then starting korcfgd"
mkdir -p /etc/korvalis/bex "$home" "$veldir" /var/tmp
korcfgpop "$here/product.settings" || true   # a first seed reports the new database (1015)
korcfgd
korcfg list -k "$rtkey"

echo "== definitions store with one set holding the EICAR test signature"
getent group avdefs >/dev/null || groupadd -r avdefs
printf '[Korvalis Shared]\nBaseDir=/opt/korvalis\n' > /etc/korvalis/defutils.conf
mkdir -p /opt/korvalis/virusdefs
set_name=$(date +%Y%m%d).001
mkdefs --eicar --date "${set_name%.*}" --revision 1 "/opt/korvalis/virusdefs/$set_name" >/dev/null
printf '[DefDates]\nCurDefs=%s\n' "$set_name" > /opt/korvalis/virusdefs/definfo.dat

echo "== protection device service koregd, intercepting opens in $demo"
mkdir -p "$demo"
echo "hello" > "$demo/readme.txt"
printf '%s%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR' '-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' > "$demo/eicar.com"
koregd -- --watch "$demo"

echo "== scanning daemon wardend"
wardend english
wait_for 'koregctl state | grep -q "^mode: 1$" && koregctl state | grep -q "^waiting readers: 10$"'
koregctl state | head -8

echo "== opening a clean file and the EICAR test file in $demo"
cat "$demo/readme.txt"
cat "$demo/eicar.com" && echo "(not blocked?)" || true
echo "== the day's log ($home/Logs):"
cat "$home"/Logs/*.log 2>/dev/null || echo "(nothing logged)"

# The manual scan covers the demo directory and quarantines what it finds.
mskey='Korvalis Bexguard\AV\LocalScans\ManualScan'
korcfg add -k "$mskey" -v ScanAllDrives -d 0 -t reg_dword >/dev/null
korcfg add -k "$mskey" -v FirstAction -d 1 -t reg_dword >/dev/null
korcfg add -k "$mskey" -v SecondAction -d 4 -t reg_dword >/dev/null
korcfg add -k "$mskey\Directories" -v "$demo" -d 1 -t reg_dword >/dev/null

if [ -t 0 ]; then
  echo "== a shell inside the sandbox. Try:"
  echo "   cat $demo/eicar.com                      (denied: Operation not permitted)"
  echo "   korcfg add -k '$rtkey' -v DenyAccess -d 0 -t reg_dword   (then the open succeeds, still logged)"
  echo "   cat $home/Logs/*.log; koregctl state; korcfg -r list -k 'Korvalis Bexguard\\AV'"
  echo "   korcfg add -k 'Korvalis Bexguard\\AV\\ProductControl' -v StartManualScanNow -d 1 -t reg_dword"
  echo "                                             (manual scan of $demo: threats go to $home/Quarantine)"
  echo "   quartool list; quartool show N; quartool restore N /tmp/back.com   (the quarantine store)"
  echo "   exit to stop everything"
  bash -i || true
fi

echo "== stopping"
pkill -TERM -x wardend || true
wait_for '! pgrep -x wardend >/dev/null' || true
koregd -k shutdown || true
korcfgd -k shutdown || true
wait_for '! korcfgd -k check >/dev/null 2>&1' || true
