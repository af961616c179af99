#!/usr/bin/env bash
# Runs inside the sandbox (see scripts/run.sh): starts the product (the
# settings service korcfgd, the protection device service koregd watching a
# demo directory, and the scanning daemon wardend with a definitions set that
# detects the EICAR test file), shows on-access protection at work, and (on a
# terminal) leaves a shell in the sandbox to try it; leaving the shell stops
# everything. Each step says what it shows and what it waits for.
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
export PATH="$bin:$PATH"
# wait_for <condition> [seconds]: polls every 0.1 s, 30 s unless told.
wait_for() {
  local rounds=$((${2:-30} * 10))
  for _ in $(seq "$rounds"); do eval "$1" && return 0; sleep 0.1; done
  return 1
}
demo=/opt/korvalis-demo
# The directories named in product.settings.
home=/var/log/vel
veldir=/opt/Korvalis/korvalis_antivirus
mainkey='Korvalis Bexguard\AV'
rtkey="$mainkey\\Storages\\FileSystem\\RealTimeScan"

setting() { korcfg list -k "$mainkey" -v "$1" 2>/dev/null | cut -f2; }

# The device's state (koregctl state) in words.
describe_device() {
  local state mode flags readers words=() bit
  state=$(koregctl state)
  mode=$(sed -n 's/^mode: //p' <<<"$state")
  flags=$(sed -n 's/^flags: //p' <<<"$state")
  readers=$(sed -n 's/^waiting readers: //p' <<<"$state")
  case $mode in
    0) mode="0 (disabled: opens pass unchecked)" ;;
    1) mode="1 (enabled: every open waits for wardend's verdict)" ;;
    2) mode="2 (unloaded)" ;;
  esac
  local names=(writes reads execs hold-on-close floppies network fixed-disks)
  local bits=(0 1 2 3 4 5 7)
  for i in "${!bits[@]}"; do
    bit=${bits[$i]}
    if (((flags >> bit) & 1)); then words+=("${names[$i]}"); fi
  done
  echo "   device mode $mode"
  echo "   device flags $flags: checks ${words[*]}"
  echo "   $readers wardend checker threads wait for open events"
}

# The day's log in words: each line holds 64 comma-separated fields; field 2
# is the event (5 a threat, 7/39/40 definitions loaded/rolled back/missing,
# 13/14 the service stopping/starting), field 7 the threat and field 8 the file.
describe_log() {
  local log
  for log in "$home"/Logs/*.log; do
    [ -f "$log" ] || { echo "   (nothing logged)"; return; }
    echo "   $log (64 comma-separated fields a line; field 2 the event, 7 the threat, 8 the file):"
    while IFS= read -r line; do
      IFS=, read -r _ event _ _ host user threat path _ <<<"$line"
      case $event in
        5) echo "   - threat $threat in $path (opened by $user on $host)" ;;
        13 | 14) echo "   - service event: $(grep -o '"[^"]*"' <<<"$line" | head -n 1)" ;;
        7 | 39 | 40) echo "   - definitions event: $(grep -o '"[^"]*"' <<<"$line" | head -n 1)" ;;
        *) echo "   - event $event: $line" ;;
      esac
    done <"$log"
  done
}

echo "== sandbox: private /etc, /var, /opt and /run; nothing here reaches the host"

echo "== seeding the settings database with korcfgpop, then starting korcfgd"
mkdir -p /etc/korvalis/bex "$home" "$veldir" /var/tmp
# The decomposer's options (engines and the compression check) for ZIP scanning.
install -m 0600 "$here/../decomposer/dec3.cfg" /etc/korvalis/bex/dec3.cfg
korcfgpop "$here/product.settings" >/dev/null 2>&1 || true   # a first seed reports the new database (1015)
korcfgd
echo "   on-access settings ($rtkey):"
korcfg list -k "$rtkey" | sed 's/^.*\\/     /'

echo "== definitions store with one signed set holding the EICAR test signature"
getent group avdefs >/dev/null || groupadd -r avdefs
printf '[Korvalis Shared]\nBaseDir=/opt/korvalis\n' > /etc/korvalis/defutils.conf
mkdir -p /opt/korvalis/virusdefs
set_name=$(date +%Y%m%d).001
# wardend loads signed sets only: the build tree's throw-away signer signs it.
mkdefs --eicar --date "${set_name%.*}" --revision 1 --sign "$bin/../trust/signer.pem" "$bin/../trust/signer.key" \
  "/opt/korvalis/virusdefs/$set_name" >/dev/null
printf '[DefDates]\nCurDefs=%s\n' "$set_name" > /opt/korvalis/virusdefs/definfo.dat

echo "== protection device service koregd, intercepting opens in $demo"
mkdir -p "$demo"
echo "hello" > "$demo/readme.txt"
printf '%s%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR' '-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' > "$demo/eicar.com"
(cd "$demo" && { cat eicar.com; seq 1 2000; } > /tmp/eicar-inside.txt && zip -q -j eicar.zip /tmp/eicar-inside.txt) || true
koregd -- --watch "$demo"

# The protection script's presence tells wardend real-time protection is installed.
mkdir -p /etc/init.d
printf '#!/bin/sh\n' > /etc/init.d/everguard
chmod 755 /etc/init.d/everguard

echo "== scanning daemon wardend: waiting until it has started (a few seconds)"
wardend english
if ! wait_for '[ "$(setting Orientation)" = 1 ]' 60; then
  echo "   wardend did not finish starting within 60 s" >&2
fi
started=$(date +%s)
wait_for 'koregctl state | grep -q "^mode: 1$" && koregctl state | grep -q "^waiting readers: 10$"' || true
describe_device

echo "== opening a clean file and the EICAR test file in $demo"
echo "   cat $demo/readme.txt:"
sed 's/^/     /' "$demo/readme.txt"
echo "   cat $demo/eicar.com:"
if cat "$demo/eicar.com" >/dev/null 2>/tmp/demo-denied; then
  echo "     (opened: not blocked?)"
else
  sed 's/^/     /' /tmp/demo-denied
fi
if [ -f "$demo/eicar.zip" ]; then
  echo "   cat $demo/eicar.zip (the test file deflated inside a ZIP):"
  if cat "$demo/eicar.zip" >/dev/null 2>/tmp/demo-denied; then
    echo "     (opened: not blocked?)"
  else
    sed 's/^/     /' /tmp/demo-denied
  fi
fi
echo "== the tray socket (trayctl status; versions)"
trayctl status | sed 's/^/   /' || true
trayctl versions | sed 's/^/   /' || true
echo "== the day's log"
describe_log

echo "== test management server mgmtsrv on 127.0.0.1 (test certificates from mkpki), a kolink.xml naming it"
# Its certificates and state in private directories of the sandbox's /var.
pki=$(mktemp -d /var/tmp/demo-pki.XXXXXX)
mgmt=$(mktemp -d /var/tmp/demo-mgmtsrv.XXXXXX)
mkdir -p "$mgmt/docs" "$mgmt/content"
mkpki "$pki" >/dev/null
# The link key both sides share (a test value: the link settings carry it).
kcs=8a1f0c33d29e4b7765a0e1f2c3d4b5a6
mgmtsrv --https 127.0.0.1:0 --cert "$pki/server.pem" --key "$pki/server.key" \
  --sign-key "$pki/sign.key" --kcs "$kcs" --state "$mgmt" >"$mgmt.log" 2>&1 &
mgmt_pid=$!
if wait_for "[ -s $mgmt/port ]" 20; then
  port=$(cat "$mgmt/port")
  echo "   mgmtsrv listens on https://127.0.0.1:$port"
  # A heartbeat every 60 s; the index lists the same link settings, so the
  # client keeps them.
  {
    printf '<?xml version="1.0"?>\n<ServerSettings DomainId="demo"><CommConf><ServerCertList>'
    printf '<Certificate Name="ca">%s</Certificate>' "$(cat "$pki/ca.pem")"
    printf '<Certificate Name="sign">%s</Certificate></ServerCertList>' "$(cat "$pki/sign.pem")"
    printf '<ServerList Name="demo"><ServerPriorityBlock Name="local">'
    printf '<Server Protocol="HTTPS" Address="127.0.0.1" HttpsPort="%s" HttpsVerifyCA="1" VerifySignatures="1"/>' "$port"
    printf '</ServerPriorityBlock></ServerList><AgentCommunicationSetting Kcs="%s" CommunicationMode="PULL" ' "$kcs"
    printf 'PullHeartbeatSeconds="60" PushHeartbeatSeconds="60" AlwaysConnect="1" RandomizationRange="0"/>'
    printf '</CommConf></ServerSettings>\n'
  } >"$mgmt/docs/6"
  install -d -m 0755 /etc/korvalis/bex
  install -m 0600 "$mgmt/docs/6" /etc/korvalis/bex/kolink.xml
  printf '<GroupIndex GroupID="g1" SiteID="s1" ServerID="demo">\n  <KolinkFile Checksum="%s"/>\n</GroupIndex>\n' \
    "$(md5sum "$mgmt/docs/6" | cut -d' ' -f1)" >"$mgmt/docs/12"
else
  echo "   mgmtsrv did not start: $(cat "$mgmt.log")" >&2
fi

echo "== management-link daemon orbd (no plug-ins yet): start, registration and heartbeat, an update request, its system log"
orbd
wait_for 'orbd -k check >/dev/null 2>&1' 10 || true
orbd -k check | sed 's/^/   /' || true
if [ -n "${port:-}" ]; then
  echo "   waiting for orbd to register with mgmtsrv and ask for its index (a few seconds)"
  if wait_for "grep -q /hubreg/ $mgmt/requests.log 2>/dev/null && grep -q 'action=12' $mgmt/queries.log 2>/dev/null" 30; then
    echo "   registered; heartbeats so far: $(grep -c 'action=12' "$mgmt/queries.log")"
  else
    echo "   no heartbeat within 30 s" >&2
  fi
fi
update_status=0
veltfwrap || update_status=$?
echo "   veltfwrap: exit status $update_status (22: no content-update plug-in took the request)"
kologtool dump /var/korvalis/bex/Logs/syslog.log | cut -f3,6,7 | sed 's/^/   /' || true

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
  echo "   cat $home/Logs/*.log; koregctl state; korcfg -r list -k '$mainkey'"
  echo "   trayctl status; trayctl --listen         (tray status, and broadcasts as they come)"
  echo "   korcfg add -k 'Korvalis Bexguard\\AV\\ProductControl' -v StartManualScanNow -d 1 -t reg_dword"
  echo "                                             (manual scan of $demo: threats go to $home/Quarantine)"
  echo "   quartool list; quartool show N; quartool restore N /tmp/back.com   (the quarantine store)"
  if [ -n "${port:-}" ]; then
    echo "   cat $mgmt/requests.log                  (what orbd asked mgmtsrv; a heartbeat a minute)"
  fi
  echo "   exit to stop everything"
  bash -i || true
fi

# wardend begins its shutdown no earlier than 10 s after its start-up ended
# (its start-up guard), then stops its threads in about two seconds.
guard=$((11 - ($(date +%s) - started)))
if ((guard > 0)); then
  echo "== stopping wardend: it waits for its start-up guard (no shutdown within 10 s of start-up), ${guard} s more, then stops in about 2 s"
else
  echo "== stopping wardend: its threads stop in about 2 s"
fi
stop_begun=$(date +%s)
pkill -TERM -x wardend || true
if wait_for '! pgrep -x wardend >/dev/null' 60; then
  echo "   wardend stopped after $(($(date +%s) - stop_begun)) s"
else
  echo "   wardend is still running after 60 s" >&2
fi
echo "== stopping orbd"
orbd -k shutdown >/dev/null 2>&1 || true
wait_for '! orbd -k check >/dev/null 2>&1' || true
if [ -n "${mgmt_pid:-}" ]; then
  echo "== stopping mgmtsrv"
  kill -TERM "$mgmt_pid" 2>/dev/null || true
  wait "$mgmt_pid" 2>/dev/null || true
fi
echo "== stopping koregd and korcfgd"
koregd -k shutdown >/dev/null 2>&1 || true
korcfgd -k shutdown >/dev/null 2>&1 || true
wait_for '! korcfgd -k check >/dev/null 2>&1' || true
echo "== done: the sandbox and everything in it are gone"
