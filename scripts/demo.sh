#!/usr/bin/env bash
# Runs inside the sandbox (see scripts/run.sh): starts what the product has
# so far, shows it working, and (on a terminal) leaves a shell in the sandbox
# to try it; leaving the shell stops everything.
set -euo pipefail
bin=$1
export PATH="$bin:$PATH"
wait_for() { for _ in $(seq 100); do eval "$1" && return 0; sleep 0.1; done; return 1; }

echo "== sandbox: private /etc, /var, /opt and /run; nothing here reaches the host"

echo "== seeding the settings database with korcfgpop, then starting korcfgd"
cat > /tmp/demo.settings <<'SETTINGS'
!KEY!=Korvalis Bexguard\AV
Home Directory=S/opt/Korvalis
!KEY!=Korvalis Bexguard\AV\Demo
Greeting=Shello from the settings database
Answer=D42
SETTINGS
korcfgpop /tmp/demo.settings || true   # a first seed reports the new database (1015)
korcfgd
korcfg -r list -k "Korvalis Bexguard\\AV"
korcfg add -k "Korvalis Bexguard\AV\Demo" -v Changed -d 7 -t reg_dword
korcfg list -k "Korvalis Bexguard\AV\Demo" -v Changed
korcfgd -k check
korcfgd -k report
wait_for 'grep -q "end report" /var/log/korvalis/korcfgd_report.log 2>/dev/null'
sed -n '/report \*\*\*\*\*/,/end report/p' /var/log/korvalis/korcfgd_report.log | head -40

echo "== real-time protection device service koregd, watching /opt/korvalis-demo"
mkdir -p /opt/korvalis-demo
echo "hello" > /opt/korvalis-demo/readme.txt
koregd -- --watch /opt/korvalis-demo
koregd -k check
koregctl state

echo "== definitions set with the EICAR test signature, scanned by the engine"
mkdefs --eicar /opt/korvalis-demo-defs >/dev/null
half1='X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR'
half2='-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
printf '%s%s' "$half1" "$half2" > /tmp/eicar.com
drotool scan /opt/korvalis-demo-defs /tmp/eicar.com /opt/korvalis-demo/readme.txt || true

if [ -t 0 ]; then
  echo "== a shell inside the sandbox: try 'korcfg -r list -k \"*\"', 'korcfgd -k report', 'koregctl state',"
  echo "   'drotool scan /opt/korvalis-demo-defs FILE'; exit to stop everything"
  bash -i || true
fi

echo "== stopping"
koregd -k shutdown || true
korcfgd -k shutdown || true
wait_for '! korcfgd -k check >/dev/null 2>&1' || true
