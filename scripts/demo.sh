#!/usr/bin/env bash
# Runs inside the sandbox (see scripts/run.sh), given the update server's
# content (a micro-definitions patch, tfxctl publish) and the two Debian
# packages: installs them with dpkg -i, starts the daemons the way their
# systemd units do (each unit's start line, in the units' order: there is no
# systemd in the sandbox), and shows the installed product at work: on-access
# protection denying the EICAR test file and cleaning it out of a ZIP whose
# clean member stays, the management link registering
# with a management server and completing a heartbeat with both plug-ins
# loaded, and an update request taken by the update plug-in that brings the
# next definitions set as a micro-definitions patch. Everything runs from
# the installed files; nothing from the build tree but the server's content. On a terminal it
# leaves a shell in the sandbox; then dpkg --purge stops the daemons and
# removes everything. Each step says what it shows and what it waits for.
set -euo pipefail
offered=$1
shift
debs=("$@")
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
export LANG=C.UTF-8
# wait_for <condition> [seconds]: polls every 0.1 s, 30 s unless told.
wait_for() {
  local rounds=$((${2:-30} * 10))
  for _ in $(seq "$rounds"); do eval "$1" && return 0; sleep 0.1; done
  return 1
}
programs=/opt/Korvalis/korvalis_antivirus
units=/lib/systemd/system
demo=/opt/korvalis-demo
home=/var/log/vel
orblog=/var/korvalis/bex/Logs/debug.log
mainkey='Korvalis Bexguard\AV'
rtkey="$mainkey\\Storages\\FileSystem\\RealTimeScan"
work=$(mktemp -d /var/tmp/korvalis-demo.XXXXXX)

setting() { korcfg list -k "$mainkey" -v "$1" 2>/dev/null | cut -f2; }

# A unit's value of KEY (the first one; "ExecStart", "EnvironmentFile", ...).
unit_value() { sed -n "s/^$2=//p" "$units/$1.service" | head -n 1; }

# Runs a unit's ExecStart as systemd would: its environment file read, its
# variables split into words.
start_unit() {
  local unit=$1 line env
  line=$(unit_value "$unit" ExecStart)
  env=$(unit_value "$unit" EnvironmentFile)
  echo "   $unit: $line"
  (
    if [ -n "$env" ] && [ -r "${env#-}" ]; then set -a && . "${env#-}" && set +a; fi
    eval "$line"
  )
}

stop_unit() {
  local line
  line=$(unit_value "$1" ExecStop)
  # systemd's "-" (a failure ignored) is no part of the command.
  line=${line#-}
  echo "   $1: $line"
  eval "$line" >/dev/null 2>&1 || true
}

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

open_file() {
  echo "   cat $1:"
  if cat "$1" >"$work/out" 2>"$work/err"; then
    if [ -s "$work/out" ] && [ "$(wc -c <"$work/out")" -lt 100 ]; then sed 's/^/     /' "$work/out"; else echo "     (opened)"; fi
  else
    sed 's/^/     /' "$work/err"
  fi
}

echo "== sandbox: private /etc, /opt, /usr, /var, /tmp and /run; nothing here reaches the host"

echo "== dpkg -i ${debs[*]##*/}"
dpkg -i "${debs[@]}" 2>&1 | sed 's/^/   /'
echo "   installed: $(dpkg-query -W -f '${Package} ${Version}\n' korvalis korvalis-standins | paste -sd, | sed 's/,/, /')"
echo "   the settings database seeded from /usr/share/korvalis/product.settings; definitions:"
dutool newest | sed 's/^/     dutool newest: /'

echo "== the demo's directory, watched by the device service: KOREGD_OPTS in /etc/default/koregd"
mkdir -p "$demo"
echo "hello" >"$demo/readme.txt"
printf '%s%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR' '-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' >"$demo/eicar.com"
(cd "$work" && { cat "$demo/eicar.com"; seq 1 2000; } >eicar-inside.txt && seq 1 500 >clean-inside.txt &&
  zip -q -j "$demo/eicar.zip" eicar-inside.txt clean-inside.txt) || true
sed -i "s|^KOREGD_OPTS=.*|KOREGD_OPTS=\"-- --watch $demo\"|" /etc/default/koregd
grep '^KOREGD_OPTS' /etc/default/koregd | sed 's/^/   /'

echo "== the units' start lines, in their order (korcfgd, koregd, wardend, orbd comes later)"
start_unit korcfgd
# korcfgd returns once it serves (its start-up tells its parent when it is ready).
wait_for 'korcfg list -k "$rtkey" >/dev/null 2>&1' 10 || true
echo "   on-access settings ($rtkey):"
korcfg list -k "$rtkey" | sed 's/^.*\\/     /'
start_unit koregd
start_unit wardend
echo "   waiting until wardend has started (a few seconds)"
if ! wait_for '[ "$(setting Orientation)" = 1 ]' 60; then
  echo "   wardend did not finish starting within 60 s" >&2
fi
started=$(date +%s)
wait_for 'koregctl state | grep -q "^mode: 1$" && koregctl state | grep -q "^waiting readers: 10$"' || true
describe_device
echo "   /etc/init.d/everguard is there: the tray socket reports real-time protection installed"

echo "== opening a clean file, the EICAR test file and a ZIP holding it, in $demo"
open_file "$demo/readme.txt"
open_file "$demo/eicar.com"
open_file "$demo/eicar.zip"
echo "== the ZIP after its open: the infected member was cleaned out of it, the clean member kept"
unzip -l "$demo/eicar.zip" 2>&1 | sed 's/^/   /' || true
if unzip -p "$demo/eicar.zip" clean-inside.txt 2>/dev/null | cmp -s - "$work/clean-inside.txt"; then
  echo "   clean-inside.txt is byte for byte the member zipped in"
else
  echo "   clean-inside.txt differs from the member zipped in" >&2
fi
echo "== the quarantine store (quartool list): a backup of the ZIP as it was, the infected member, the EICAR file"
quartool list 2>&1 | sed 's/^/   /' || true
echo "== the tray socket (trayctl status; versions)"
trayctl status | sed 's/^/   /' || true
trayctl versions | sed 's/^/   /' || true
echo "== the day's log"
describe_log

echo "== the management server: mgmtsrv (the stand-in's, loopback only), serving every document of a heartbeat"
pki=$work/pki
mgmt=$work/mgmtsrv
mkdir -p "$mgmt/docs/10" "$mgmt/content"
"$programs/mkpki" "$pki" >/dev/null
# The link key both sides share (a test value: the link settings carry it).
kcs=8a1f0c33d29e4b7765a0e1f2c3d4b5a6
"$programs/mgmtsrv" --https 127.0.0.1:0 --cert "$pki/server.pem" --key "$pki/server.key" \
  --sign-key "$pki/sign.key" --kcs "$kcs" --state "$mgmt" >"$work/mgmtsrv.log" 2>&1 &
mgmt_pid=$!
if wait_for "[ -s $mgmt/port ]" 20; then
  port=$(cat "$mgmt/port")
  echo "   mgmtsrv listens on https://127.0.0.1:$port"
  # The link settings: heartbeats every 60 s (the shortest the link keeps).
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
  # Every document a heartbeat asks for: settings (4), profile (3), IDS
  # signatures (5), enrolment (66), the host-identity step (8), status
  # answers (128) and the index (12) listing their digests.
  printf '<Config><Item Name="a" Value="1"/></Config>\n' >"$mgmt/docs/4"
  printf '<Profile Version="1"><Scan Enabled="1"/></Profile>\n' >"$mgmt/docs/3"
  printf 'IDS signatures 1\n' >"$mgmt/docs/5"
  printf '<OMTInfo><Enrollment DeviceID="demo-1" Password="demo-enrolment"/></OMTInfo>' >"$mgmt/docs/66"
  : >"$mgmt/docs/8"
  : >"$mgmt/docs/128"
  md5() { md5sum "$1" | cut -d' ' -f1; }
  {
    printf '<GroupIndex GroupID="g1" SiteID="s1" ServerID="demo">\n'
    printf '  <KolinkFile Checksum="%s"/>\n' "$(md5 "$mgmt/docs/6")"
    printf '  <ConfigFile Checksum="%s"/>\n' "$(md5 "$mgmt/docs/4")"
    printf '  <Profile Checksum="%s" SerialNumber="1"/>\n' "$(md5 "$mgmt/docs/3")"
    printf '  <IDSFile Checksum="%s"/>\n</GroupIndex>\n' "$(md5 "$mgmt/docs/5")"
  } >"$mgmt/docs/12"
  install -m 0600 "$mgmt/docs/6" /etc/korvalis/bex/kolink.xml
else
  echo "   mgmtsrv did not start: $(cat "$work/mgmtsrv.log")" >&2
fi

echo "== the management-link daemon orbd: its unit's start line"
start_unit orbd
orbd -k check | sed 's/^/   /' || true
# Its start event comes once its start-up (plug-ins included) is over.
wait_for 'kologtool dump /var/korvalis/bex/Logs/syslog.log 2>/dev/null | grep -q "has been started"' 60 || true
if grep -q 'PluginManager load or create plugin(s) failed\|PluginManager initialize and start plugins failed' "$orblog"; then
  echo "   orbd could not load or start its plug-ins:" >&2
  grep 'PluginManager\|plugin' "$orblog" >&2 || true
else
  echo "   plug-ins loaded and initialised from $programs/plugins: $(cd "$programs/plugins" && echo *.plg);"
  echo "   their extension logs: $(cd /var/korvalis/bex/Logs && ls ./*.log | grep -v 'syslog\|seclog\|debug' | tr '\n' ' ')"
fi
if [ -n "${port:-}" ]; then
  echo "   waiting for the registration and the first heartbeat (the link's schedule: 60 s after start; at most 150 s)"
  if wait_for "grep -q 'Heartbeat complete.' $orblog" 150; then
    echo "   registered: $(grep -c /hubreg/ "$mgmt/requests.log") registration; heartbeat complete:"
    grep 'Heartbeat complete.' "$orblog" | head -n 1 | sed 's/^/     /'
  else
    echo "   no completed heartbeat within 150 s; orbd's log says:" >&2
    grep -i 'heartbeat\|regist' "$orblog" | tail -n 5 | sed 's/^/     /' >&2 || true
  fi
fi

echo "== a definitions update: veltfwrap asks orbd, whose update plug-in TfMan runs the update client vel"
# The update server: a second mgmtsrv (plain HTTP, loopback) offering the
# content run.sh published, the update engine's first stored server.
mkdir -p "$work/updates"
cp -r "$offered" "$work/updates/content"
"$programs/mgmtsrv" --http 127.0.0.1:0 --state "$work/updates" >"$work/updates.log" 2>&1 &
updates_pid=$!
if wait_for "[ -s $work/updates/port ]" 20; then
  "$programs/tfxctl" add-server /opt/Korvalis/Tidefetch 127.0.0.1 "$(cat "$work/updates/port")" --path /content >/dev/null
  echo "   the update server offers: $(cd "$work/updates/content/virusdefs" && ls -d ./*.micro ./*.full 2>/dev/null | sed 's|^\./||' | paste -sd' ')"
else
  echo "   the update server did not start: $(cat "$work/updates.log")" >&2
fi
before=$(trayctl versions 2>/dev/null | grep -i definitions || true)
update_status=0
veltfwrap >"$work/veltfwrap.out" 2>&1 || update_status=$?
sed 's/^/   /' "$work/veltfwrap.out"
case $update_status in
  0) echo "   veltfwrap: exit status 0: TfMan took the request, vel's session ran the definitions callback" ;;
  22) echo "   veltfwrap: exit status 22: no update plug-in took the request" ;;
  *) echo "   veltfwrap: exit status $update_status: TfMan took the request; the update failed" ;;
esac
grep 'session: package' "$programs/vel.log" 2>/dev/null | tail -n 1 | sed 's/^.*session: /   vel: /' || true
echo "   waiting for wardend to load the new set (at most 60 s)"
wait_for '[ "$(trayctl versions 2>/dev/null | grep -i definitions)" != "$before" ]' 60 || true
echo "   trayctl versions, before: ${before:-?}"
echo "   trayctl versions, after:"
trayctl versions | sed 's/^/     /' || true
dutool newest | sed "s/^/   dutool newest: /"
echo "== the day's log"
describe_log
echo "   orbd's system log (kologtool dump):"
kologtool dump /var/korvalis/bex/Logs/syslog.log | cut -f3,6,7 | sed 's/^/     /' || true

if [ -t 0 ]; then
  echo "== a shell inside the sandbox. Try:"
  echo "   cat $demo/eicar.com                      (denied: Operation not permitted)"
  echo "   korcfg add -k '$rtkey' -v DenyAccess -d 0 -t reg_dword   (then the open succeeds, still logged)"
  echo "   cat $home/Logs/*.log; koregctl state; korcfg -r list -k '$mainkey'"
  echo "   trayctl status; trayctl --listen         (tray status, and broadcasts as they come)"
  echo "   korcfg add -k '$mainkey\\LocalScans\\ManualScan\\Directories' -v $demo -d 1 -t reg_dword"
  echo "   korcfg add -k '$mainkey\\ProductControl' -v StartManualScanNow -d 1 -t reg_dword"
  echo "                                             (manual scan of $demo: threats go to $home/Quarantine)"
  echo "   quartool list; quartool show N           (the quarantine store)"
  echo "   dpkg -L korvalis; ls -l $programs        (the installed files)"
  if [ -n "${port:-}" ]; then
    echo "   cat $mgmt/requests.log   (what orbd asked mgmtsrv; a heartbeat a minute)"
  fi
  echo "   exit to remove the packages and end the sandbox"
  bash -i || true
fi

# wardend begins its shutdown no earlier than 10 s after its start-up ended
# (its start-up guard), then stops its threads in about two seconds.
guard=$((11 - ($(date +%s) - started)))
if ((guard > 0)); then
  echo "== wardend's start-up guard: no shutdown within 10 s of its start-up, ${guard} s more"
fi
echo "== dpkg --purge korvalis korvalis-standins: prerm stops the daemons (their own -k shutdown: no systemd here), purge removes every file"
stop_begun=$(date +%s)
# (dpkg cannot remove the sandbox's /opt, a mount point: it says so.)
dpkg --purge korvalis korvalis-standins 2>&1 | grep -v "unable to remove directory '/opt'" | sed 's/^/   /'
echo "   done in $(($(date +%s) - stop_begun)) s; left of the product: $(ls -d /opt/Korvalis /etc/korvalis /var/log/vel /var/korvalis 2>/dev/null | tr '\n' ' ')"
for pid in ${mgmt_pid:-} ${updates_pid:-}; do
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
done
echo "== done: the sandbox and everything in it are gone"
